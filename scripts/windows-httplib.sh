#!/usr/bin/env bash
# The HTTPS test server of the Windows test programs: cpp-httplib as one header, from the Debian source
# package of the version installed for the Linux tests (Debian's own package splits the header and ships a
# compiled Linux library). Needs the source entries that scripts/windows-deps.sh adds.
# Kept in a cache folder named after the version; the last line printed is the folder holding httplib.h.
set -euo pipefail
cache="${EF_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/emberfield/windows-deps}"
version="$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)"
dir="$cache/cpp-httplib-$version"
if [ ! -f "$dir/httplib.h" ]; then
  echo "windows-httplib: fetching the cpp-httplib source $version" >&2
  work="$(mktemp -d "${TMPDIR:-/tmp}/ef-httplib-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source -q --only-source "cpp-httplib=$version" >/dev/null 2>"$work/log") ||
    { cat "$work/log" >&2; exit 1; }
  header="$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h | head -n1)"
  [ -n "$header" ] || { echo "windows-httplib: no httplib.h in the cpp-httplib source" >&2; exit 1; }
  mkdir -p "$dir"
  cp "$header" "$dir/httplib.h.tmp"
  mv "$dir/httplib.h.tmp" "$dir/httplib.h"
fi
echo "$dir"
