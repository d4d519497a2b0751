#!/usr/bin/env bash
# The Windows tests: cross-builds the core and the platform layer with mingw-w64 (preset "windows") and runs
# their tests under wine, in a wine prefix made for this run in a temporary folder and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh windows

work="$(mktemp -d "${TMPDIR:-/tmp}/ef-wine-XXXXXX")"
export WINEPREFIX="$work/prefix"
# wine keeps its Recycle Bin (the desktop trash) and its menu entries under the XDG folders: here they
# stay inside the temporary folder.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh prefix takes some seconds to set up; it does so while the build runs. Then one wine server stays
# up for the whole test run, so that each test program starts in a fraction of a second.
(wineboot -i >/dev/null 2>&1; wineserver -w) &
boot=$!

cmake --preset windows >/dev/null
cmake --build --preset windows

wait "$boot" || true
wineserver -p
# Starts wine's own services now, with no test's output streams attached to them.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

ctest --preset windows --output-on-failure
