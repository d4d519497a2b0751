#!/bin/sh
# Builds the page and runs its unit tests (Vitest on jsdom) and its page
# tests (Debian's Chromium driven by playwright-core). Safe to run again:
# it installs only what is missing. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")"

if [ ! -x /usr/bin/chromium ]; then
  echo "Installing Debian's chromium…"
  # Another process may hold the package lock; wait for it.
  apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y chromium
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

npm run build
npm run test:unit
npm run test:page
