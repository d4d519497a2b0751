#!/bin/sh
# Builds the page and runs its unit tests (Vitest on jsdom) and its page
# tests (Debian's Chromium headless shell driven by playwright-core). Safe to
# run again: it installs only what is missing. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")"

if [ -z "${EF_CHROMIUM:-}" ] && [ ! -x /usr/bin/chromium-headless-shell ]; then
  echo "Installing Debian's chromium-headless-shell…"
  # Another process may hold the package lock; wait for it.
  apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends chromium-headless-shell
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

npm run build
npm run test:unit
npm run test:page
