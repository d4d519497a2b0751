#!/usr/bin/env bash
# Runs a Windows program of the cross-build under wine, for ctest (the build's cross-compiling emulator).
# The program's exit status is passed through unchanged. Only when wine failed before the program printed
# anything at all (wine itself did not start it) is it started once more; a program that started and then
# failed or crashed is never run again, so a fault that shows one run in a few still fails the test.
set -uo pipefail
out="$(mktemp "${TMPDIR:-/tmp}/ef-wine-run-XXXXXX")"
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  wine "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ]; then
    exit "$status"
  fi
  echo "wine-run: wine ended with status $status before the program printed anything; starting it once more" >&2
done
