#!/usr/bin/env bash
# The first command: installs what is missing, builds, publishes the demo content, starts the local demo
# service and then the launcher against it. The service stops when the launcher exits.
# Without a display the launcher runs under Xvfb, a screenshot is saved to test-artifacts/launcher.png,
# and both stop after it (set EF_HEADLESS_SECONDS to wait longer before the screenshot).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

tools=build/demo/tools
home=$(sed -n 's/^EF_DEMO_HOME:PATH=//p' build/demo/CMakeCache.txt)
[ -n "$home" ] || { echo "run-launcher: the demo build has no EF_DEMO_HOME" >&2; exit 1; }
"$tools/ef-demo" init --home "$home" >/dev/null

# Publish the demo content again (the launcher build may have changed), keeping the release that is live.
release=1.0.0
if [ -f "$home/site/manifest.json" ]; then
  live=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$home/site/manifest.json" | head -n 1)
  [ -n "$live" ] && release=$live
fi
"$tools/ef-demo" publish --home "$home" --release "$release" >"$home/publish.log" 2>&1 \
  || { cat "$home/publish.log" >&2; exit 1; }
echo "Published demo release $release from demo/ into $home/site"

log="$home/service.log"
"$tools/ef-demo" serve --home "$home" >"$log" 2>&1 &
service=$!
launcher=""
cleanup() {
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null || true
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$log" 2>/dev/null && break
  if ! kill -0 "$service" 2>/dev/null; then
    echo "run-launcher: the demo service did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "Demo service: $(grep '^listening on ' "$log") (log: $log)"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/demo/emberfield &
  launcher=$!
  wait "$launcher" || true
  launcher=""
  exit 0
fi

# No display: run the launcher under Xvfb long enough to show its window, and keep a screenshot of it.
mkdir -p test-artifacts
shot="$PWD/test-artifacts/launcher.png"
rm -f "$shot"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  build/demo/emberfield &
  pid=$!
  sleep "${EF_HEADLESS_SECONDS:-12}"
  import -window root "$1" || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' run-launcher "$shot"
if [ -f "$shot" ]; then
  echo "No display: the launcher ran under Xvfb; its window is in $shot"
else
  echo "run-launcher: no screenshot was taken" >&2
  exit 1
fi
