#!/usr/bin/env bash
# The Windows tests: cross-builds the back end, the Windows shell (on the WebView2 SDK of
# scripts/webview2-sdk.sh), its test programs and the operators' tools with mingw-w64 (preset "windows", on
# the libraries of scripts/windows-deps.sh) and runs the tests under wine, in a wine
# prefix made for this run in a temporary folder and removed afterwards. Then the publisher's and the
# signatures' tests of the Linux build run against ef-publish.exe under wine, and ef-publish.exe publishes a
# release under wine that the Linux minisign command must accept and the Linux back end installs.
#
#   scripts/test-windows.sh          both steps
#   scripts/test-windows.sh build    the libraries and the cross-build only (scripts/test-all.sh runs this
#                                    beside the Linux tests, where the processor is often idle)
#   scripts/test-windows.sh test     the tests only, on the existing build
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"
case "$mode" in all|build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac

if [ "$mode" != test ]; then
  scripts/deps.sh windows
  # The Windows libraries (built once per machine; later runs find them at once) and the test server's header.
  EF_WINDOWS_DEPS_PREFIX="$(scripts/windows-deps.sh | tail -n1)"
  EF_HTTPLIB_INCLUDE="$(scripts/windows-httplib.sh | tail -n1)"
  export EF_WINDOWS_DEPS_PREFIX EF_HTTPLIB_INCLUDE
  # The WebView2 SDK of the Windows shell, restored with dotnet. Without it the shell and its tests are left
  # out and everything else still runs.
  if ! EF_WEBVIEW2_SDK="$(scripts/webview2-sdk.sh | tail -n1)"; then
    EF_WEBVIEW2_SDK=""
    echo "test-windows: *** the Windows shell and its tests are LEFT OUT: install the .NET SDK (dotnet)," \
         "which restores the WebView2 SDK (scripts/webview2-sdk.sh) ***" >&2
  fi
  export EF_WEBVIEW2_SDK
  cmake --preset windows -DEF_WINDOWS_DEPS_PREFIX="$EF_WINDOWS_DEPS_PREFIX" \
    -DEF_HTTPLIB_INCLUDE="$EF_HTTPLIB_INCLUDE" -DEF_WEBVIEW2_SDK="$EF_WEBVIEW2_SDK" >/dev/null
  nice -n 10 cmake --build --preset windows
  [ "$mode" = build ] && exit 0
fi
if [ ! -f build/windows/CMakeCache.txt ]; then
  echo "test-windows: nothing is built in build/windows (scripts/test-windows.sh build)" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/ef-wine-XXXXXX")"
export WINEPREFIX="$work/prefix"
# wine keeps its Recycle Bin (the desktop trash) and its menu entries under the XDG folders: here they
# stay inside the temporary folder.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
# wine offers a Recycle Bin only where the desktop's data folder exists; without it, recycling deletes.
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# wine names Unix files and passes command lines in the Unix locale's character set: UTF-8, whatever the
# calling environment has (the tests name folders outside ASCII, which the C locale cannot carry).
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh prefix takes some seconds to set up. Then one wine server stays up for the whole test run, so that
# each test program starts in a fraction of a second.
wineboot -i >/dev/null 2>&1 || true
wineserver -w
wineserver -p
# Starts wine's own services now, with no test's output streams attached to them.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

status=0
ctest --preset windows --output-on-failure || status=1
if ! grep -q '^EF_WEBVIEW2_SDK:PATH=..*' build/windows/CMakeCache.txt; then
  echo "test-windows: *** the Windows shell's tests were NOT run: this build has no WebView2 SDK (install the" \
       ".NET SDK, the dotnet command, and build again) ***"
fi

linux_tests=build/demo/tests/ef_tools_tests
# The tools' tests start the publisher as a program and compare what it writes with what minisign, unzip and
# sha256sum read from it; here the publisher they start is ef-publish.exe under wine.
if [ -x "$linux_tests" ]; then
  echo "ef-publish.exe: the Linux build's publisher and signature tests, run against it under wine"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "'$PWD/scripts/wine-exec.sh'" "'$PWD/build/windows/tools/ef-publish.exe'" \
    >"$work/ef-publish"
  chmod +x "$work/ef-publish"
  # They must have run and passed, none skipped.
  if ! EF_TEST_PUBLISH="$work/ef-publish" EF_TEST_PUBLISH_SEES_NO_LINKS=1 \
       "$linux_tests" --gtest_filter='Publisher.*:MinisignInterop.*' | tee "$work/tools.out" ||
     ! grep -q '^\[  PASSED  \] [1-9][0-9]* tests\?\.$' "$work/tools.out" ||
     grep -q '^\[  SKIPPED \]' "$work/tools.out"; then
    echo "ef-publish.exe: the publisher's tests FAILED against it (see above)"
    status=1
  fi
else
  echo "ef-publish.exe: the publisher's tests could NOT run against it: $linux_tests is not built (scripts/build.sh builds it)"
  status=1
fi

# ef-publish.exe signs a release under wine; the Linux minisign command checks the signed manifest, which
# names the files with forward slashes and their true hashes, and the archive holds the release's files.
# One folder and file are named outside ASCII, as a game's localised data is.
echo "ef-publish.exe: a release signed under wine, checked by minisign -V"
pub="$work/publish"
local_dir="Données"
local_file="Heronfold-Vyrn/Data/$local_dir/carte 地图.pak"
mkdir -p "$pub/release/Heronfold-Vyrn/Data/$local_dir"
printf 'game\r\n' >"$pub/release/Heronfold-Vyrn/Vyrn.exe"
head -c 200000 /dev/urandom >"$pub/release/Heronfold-Vyrn/Data/a.pak"
head -c 3000 /dev/urandom >"$pub/release/$local_file"
publish() { wine build/windows/tools/ef-publish.exe "$@" </dev/null; }
w() { winepath -w "$1"; }
if publish keygen --public "$(w "$pub/k.pub")" --secret "$(w "$pub/k.sec")" --unencrypted &&
   publish release --release "$(w "$pub/release")" --out "$(w "$pub/out")" --version 1.0.0 \
     --key "$(w "$pub/k.sec")" &&
   minisign -V -p "$pub/k.pub" -m "$pub/out/manifest.json" &&
   [ "$(jq -r '.client_files[].path' "$pub/out/manifest.json" | tr '\n' '|')" = \
     "$local_file|Heronfold-Vyrn/Data/a.pak|Heronfold-Vyrn/Vyrn.exe|" ] &&
   jq -r '.client_files[] | "\(.hash)  \(.path)"' "$pub/out/manifest.json" | (cd "$pub/release" && sha256sum -c --quiet) &&
   [ "$(unzip -Z1 "$pub/out/full-game.zip" | grep -v '/$' | LC_ALL=C sort | tr '\n' '|')" = \
     "$local_file|Heronfold-Vyrn/Data/a.pak|Heronfold-Vyrn/Vyrn.exe|" ] &&
   cmp "$pub/release/Heronfold-Vyrn/Data/a.pak" <(unzip -p "$pub/out/full-game.zip" Heronfold-Vyrn/Data/a.pak) &&
   cmp "$pub/release/$local_file" <(unzip -p "$pub/out/full-game.zip" "$local_file"); then
  echo "ef-publish.exe: passed"
  # The same release served over HTTPS to this system's back end, which fetches, installs and checks it.
  if [ -x "$linux_tests" ]; then
    echo "ef-publish.exe: the release installed by the Linux back end"
    # The test must have run and passed: a Linux test program built before it existed runs nothing.
    if ! EF_WINDOWS_RELEASE="$pub" "$linux_tests" --gtest_filter='ReleasePublishedOnWindows.*' | tee "$work/linux.out" ||
       ! grep -q '^\[  PASSED  \] 1 test\.$' "$work/linux.out"; then
      echo "ef-publish.exe: the Linux back end did NOT install the release (see above)"
      status=1
    fi
  else
    echo "ef-publish.exe: could NOT be installed by the Linux back end: $linux_tests is not built (scripts/build.sh builds it)"
    status=1
  fi
else
  echo "ef-publish.exe: FAILED"
  status=1
fi
exit "$status"
