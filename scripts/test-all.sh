#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the C++ tests, then the page tests, then the Windows tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
status=0
ctest --preset demo || status=1
if [ -x frontend/run-tests.sh ]; then
  frontend/run-tests.sh || status=1
fi
# The core and the platform layer cross-built for Windows, their tests run under wine
# (EF_SKIP_WINDOWS_TESTS=1 leaves them out of a local run).
if [ "${EF_SKIP_WINDOWS_TESTS:-}" != 1 ]; then
  scripts/test-windows.sh || status=1
fi
exit $status
