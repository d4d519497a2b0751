#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the C++ tests, then the page tests, then the Windows tests.
# Prints how long each phase took at the end.
#
# The Windows libraries and the cross-build are made beside the Linux build and tests, at the lowest
# priority (and the package test's Debian root is fetched beside the build): the Linux build keeps the processor to itself, and the Windows build takes the time the Linux
# tests leave idle (waiting for windows, servers and the browser). The Windows tests run last, on their own.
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
winbuild=""
report() {
  [ -n "$winbuild" ] && kill -- "$winbuild" 2>/dev/null || true
  echo
  echo "Time per phase:"
  printf '  %s\n' "${phases[@]}"
}
trap report EXIT

phase "packages" scripts/deps.sh
windows=1
[ "${EF_SKIP_WINDOWS_TESTS:-}" = 1 ] && windows=0   # (EF_SKIP_WINDOWS_TESTS=1 leaves them out of a local run)
mkdir -p test-artifacts
if ((windows)); then
  winlog=test-artifacts/windows-build.log
  winstart=$SECONDS
  (exec nice -n 19 scripts/test-windows.sh build) >"$winlog" 2>&1 &
  winbuild=$!
fi
# The package test's fresh Debian root is mostly downloads: made beside the build (once per machine).
(exec nice -n 10 scripts/debian-root.sh) >test-artifacts/debian-root.log 2>&1 &
status=0
phase "build" scripts/build.sh || status=1
phase "C++ tests" ctest --preset demo || status=1
if [ -x frontend/run-tests.sh ]; then
  phase "page tests" frontend/run-tests.sh || status=1
fi
if ((windows)); then
  # The Windows build's own time is from its start beside the Linux phases to its end.
  winrc=0
  wait "$winbuild" || winrc=$?
  winbuild=""
  phases+=("$(printf '%-28s %5d s  %s' "Windows build (beside)" $((SECONDS - winstart)) \
    "$([ $winrc = 0 ] && echo ok || echo "FAILED ($winrc)")")")
  if ((winrc)); then
    echo "The Windows build FAILED; its log, $winlog, ends:"
    tail -n 60 "$winlog"
    status=1
  else
    phase "Windows tests" scripts/test-windows.sh test || status=1
  fi
fi
exit $status
