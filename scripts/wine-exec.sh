#!/usr/bin/env bash
# Runs a Windows program under wine as a Linux test runs a command: standard input, output and error kept
# apart, the exit status passed through. On a loaded machine wine sometimes ends with a failure before the
# program has started at all; only then (a failure with nothing written to either stream) is it started
# once more. A program that wrote anything and failed is never run again.
set -uo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/ef-wine-exec-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cat >"$work/in"
for attempt in 1 2; do
  wine "$@" <"$work/in" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$work/out" ] || [ -s "$work/err" ] || [ "$attempt" -eq 2 ]; then
    cat "$work/out"
    cat "$work/err" >&2
    exit "$status"
  fi
  echo "wine-exec: wine ended with status $status before the program wrote anything; starting it once more" >&2
done
