#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing for packages already present.
# With the argument "windows": the packages of the Windows cross-build instead.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config ccache git
  libcurl4-openssl-dev libssl-dev libsodium-dev libzip-dev libjpeg-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth x11-utils xdotool dbus librsvg2-bin imagemagick zip unzip nodejs npm chromium-headless-shell
  libglib2.0-dev nginx-light fonts-noto-color-emoji desktop-file-utils appstream debootstrap
)
# The Windows cross-build and its test runner, installed only for the Windows tests (scripts/deps.sh windows):
# with the header-only libraries and GoogleTest's sources it builds for Windows, and the Linux commands its
# tests make their fixtures with.
# The last line is what scripts/windows-deps.sh builds the Windows libraries with.
windows_pkgs=(g++-mingw-w64-x86-64-posix wine wine64 cmake ccache nlohmann-json3-dev googletest libcpp-httplib-dev
              minisign openssl unzip jq
              libz-mingw-w64-dev dpkg-dev perl make pkg-config curl autoconf automake libtool)
if [ "${1:-}" = windows ]; then
  pkgs=("${windows_pkgs[@]}")
else
  # The demo game is a Windows program, cross-built with mingw-w64 and played through wine.
  pkgs+=("${windows_pkgs[@]}")
fi
missing=()
for p in "${pkgs[@]}"; do
  # Node.js packages that bring their own npm conflict with Debian's npm package.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
