#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the C++ tests, then the page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
status=0
ctest --preset demo || status=1
if [ -x frontend/run-tests.sh ]; then
  frontend/run-tests.sh || status=1
fi
exit $status
