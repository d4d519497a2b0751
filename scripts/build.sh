#!/usr/bin/env bash
# Configures and builds the demo preset into build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset demo >/dev/null
cmake --build --preset demo
