#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the C++ tests, then the page tests, then the Windows tests.
# Prints how long each phase took at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
phases=()
phase() {  # phase NAME CMD...: runs CMD, notes its time and outcome; the run goes on after a failure
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  phases+=("$(printf '%-28s %5d s  %s' "$name" $((SECONDS - start)) "$([ $rc = 0 ] && echo ok || echo "FAILED ($rc)")")")
  return $rc
}
report() {
  echo
  echo "Time per phase:"
  printf '  %s\n' "${phases[@]}"
}
trap report EXIT

phase "packages" scripts/deps.sh
phase "build" scripts/build.sh
status=0
phase "C++ tests" ctest --preset demo || status=1
if [ -x frontend/run-tests.sh ]; then
  phase "page tests" frontend/run-tests.sh || status=1
fi
# The core and the platform layer cross-built for Windows, their tests run under wine
# (EF_SKIP_WINDOWS_TESTS=1 leaves them out of a local run).
if [ "${EF_SKIP_WINDOWS_TESTS:-}" != 1 ]; then
  phase "Windows build and tests" scripts/test-windows.sh || status=1
fi
exit $status
