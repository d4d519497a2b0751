#!/usr/bin/env bash
# Start-up benchmark: the launcher against a bare program of the same toolkit and web view, made by the
# launcher's own code for the web view's context and settings (a window of the same size loading a one-line
# page from the same custom scheme), side by side in one run under a private
# Xvfb display. Reports exec → page load event with a fresh profile and with a warm one (median of the runs,
# the two programs taking turns), and the idle PSS of each process tree.
#   bench/startup.sh            # 5 runs of each
#   STARTUP_RUNS=9 bench/startup.sh
#   STARTUP_BASELINE=/path/emberfield bench/startup.sh   # also another launcher build (say, before a change),
#                                                        # taking turns with the two in the same run
# Needs a demo build (the launcher reads its start-up probe only in builds with test hooks) and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${STARTUP_RUNS:-5}
BUILD=$ROOT/build/demo
[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset demo >/dev/null
cmake --build --preset demo -j2 --target emberfield ef_bare_view >/dev/null
LAUNCHER=$BUILD/emberfield
BARE=$BUILD/bench/ef_bare_view
BASELINE=${STARTUP_BASELINE:-}
KINDS=(bare launcher)
if [ -n "$BASELINE" ]; then
  [ -x "$BASELINE" ] || { echo "STARTUP_BASELINE is not an executable: $BASELINE" >&2; exit 1; }
  KINDS+=(baseline)
fi
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/deps.sh installs xvfb)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ef-startup-XXXXXX)
XVFB_PID=""
PROG_PID=""
cleanup() {
  if [ -n "$PROG_PID" ]; then kill "$PROG_PID" 2>/dev/null || true; wait "$PROG_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A display number nobody uses.
DISP=90
while [ -e "/tmp/.X11-unix/X$DISP" ] || [ -e "/tmp/.X$DISP-lock" ]; do DISP=$((DISP + 1)); done
Xvfb ":$DISP" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$DISP" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X$DISP" ] || { echo "Xvfb did not start" >&2; exit 1; }

# The launcher's start-up probe: the same figure the bare program prints, and a way to quit.
cat >"$WORK/probe.js" <<'JS'
(() => {
  const post = (o) => window.webkit.messageHandlers.efTest.postMessage(JSON.stringify(o));
  window.addEventListener('load', () => {
    const nav = performance.getEntriesByType('navigation')[0];
    post({ load: performance.timeOrigin + (nav ? nav.loadEventStart : performance.now()) });
    window.addEventListener('emberfield-test-quit', () => window.emberfield.shell.quit());
  });
})();
JS

now_ms() { date +%s%3N; }

# wait_for FILE PATTERN: until FILE holds PATTERN (60 s at most).
wait_for() {
  for _ in $(seq 1200); do
    if [ -f "$1" ] && grep -q "$2" "$1"; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for $2 in $1" >&2
  return 1
}

# start KIND PROFILE: starts the program on the profile folder; sets PROG_PID and EXEC_MS.
start() {
  local kind=$1 prof=$2
  mkdir -p "$prof"/{config,data,cache,runtime}
  chmod 700 "$prof/runtime"
  rm -f "$prof/state" "$prof/out" "$prof/quit"
  local envs=(PATH=/usr/bin:/bin HOME="$prof" DISPLAY=":$DISP" XDG_CONFIG_HOME="$prof/config"
    XDG_DATA_HOME="$prof/data" XDG_CACHE_HOME="$prof/cache" XDG_RUNTIME_DIR="$prof/runtime" NO_AT_BRIDGE=1)
  EXEC_MS=$(now_ms)
  if [ "$kind" = bare ]; then
    env -i "${envs[@]}" "$BARE" >"$prof/out" 2>/dev/null &
  else
    local exe=$LAUNCHER
    [ "$kind" = baseline ] && exe=$BASELINE
    env -i "${envs[@]}" EF_TEST_SCRIPT="$WORK/probe.js" EF_TEST_STATE="$prof/state" EF_TEST_QUIT_FILE="$prof/quit" \
      "$exe" >/dev/null 2>&1 &
  fi
  PROG_PID=$!
}

# load_ms KIND PROFILE: waits for the load event; prints exec → load event in milliseconds.
load_ms() {
  local kind=$1 prof=$2 at
  if [ "$kind" = bare ]; then
    wait_for "$prof/out" '[0-9]'
    at=$(head -n1 "$prof/out")
  else
    wait_for "$prof/state" '"load"'
    at=$(grep -m1 '"load"' "$prof/state" | sed 's/.*"load":\([0-9.]*\).*/\1/')
  fi
  python3 -c "print(round($at - $EXEC_MS))"
}

stop() {
  local kind=$1 prof=$2
  if [ "$kind" != bare ]; then
    : >"$prof/quit"
    for _ in $(seq 200); do kill -0 "$PROG_PID" 2>/dev/null || break; sleep 0.05; done
  fi
  kill "$PROG_PID" 2>/dev/null || true
  wait "$PROG_PID" 2>/dev/null || true
  PROG_PID=""
}

# CPU time (user + system) of a process and all its descendants so far, in milliseconds: on a shared machine
# it varies far less than the wall time.
tree_cpu() {
  python3 - "$1" <<'PY'
import os, sys
root, tick = int(sys.argv[1]), os.sysconf("SC_CLK_TCK")
kids, cpu = {}, {}
for p in os.listdir("/proc"):
    if not p.isdigit(): continue
    try:
        f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        kids.setdefault(int(f[1]), []).append(int(p))
        cpu[int(p)] = int(f[11]) + int(f[12])
    except (OSError, IndexError, ValueError):
        pass
total, todo = 0, [root]
while todo:
    pid = todo.pop()
    todo += kids.get(pid, [])
    total += cpu.get(pid, 0)
print(total * 1000 // tick)
PY
}

# PSS of a process and all its descendants, in KiB.
tree_pss() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
kids = {}
for p in os.listdir("/proc"):
    if not p.isdigit(): continue
    try:
        stat = open(f"/proc/{p}/stat").read()
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(int(p))
    except OSError:
        pass
total, todo = 0, [root]
while todo:
    pid = todo.pop()
    todo += kids.get(pid, [])
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"): total += int(line.split()[1])
    except OSError:
        pass
print(total)
PY
}

: >"$WORK/figures"
# run KIND LABEL PROFILE [idle]: one start; appends "KIND LABEL ms cpu-ms [pss-KiB]" to the figures.
run() {
  local kind=$1 label=$2 prof=$3 idle=${4:-}
  start "$kind" "$prof"
  local ms cpu pss=""
  ms=$(load_ms "$kind" "$prof")
  cpu=$(tree_cpu "$PROG_PID")
  if [ -n "$idle" ]; then
    sleep 3   # let the page settle before the memory is read
    pss=$(tree_pss "$PROG_PID")
  fi
  stop "$kind" "$prof"
  echo "$kind $label $ms $cpu $pss" >>"$WORK/figures"
}

echo "Start-up: $RUNS runs of each, fresh and warm profile, the programs (${KINDS[*]}) taking turns ..."
for ((i = 0; i < RUNS; i++)); do
  for kind in "${KINDS[@]}"; do
    rm -rf "$WORK/fresh-$kind"
    run "$kind" fresh "$WORK/fresh-$kind"
  done
done
# Warm: one start first fills the profile; it is not counted.
for kind in "${KINDS[@]}"; do run "$kind" prime "$WORK/warm-$kind"; done
for ((i = 0; i < RUNS; i++)); do
  for kind in "${KINDS[@]}"; do run "$kind" warm "$WORK/warm-$kind"; done
done
for ((i = 0; i < 3; i++)); do
  for kind in "${KINDS[@]}"; do run "$kind" idle "$WORK/warm-$kind" idle; done
done

python3 - "$WORK/figures" "$RUNS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault((f[0], f[1]), []).append(f[2:])
def med(kind, label, col=0): return statistics.median(float(r[col]) for r in rows[(kind, label)])
print(f"\nexec -> page load event, median of {sys.argv[2]} (ms), measured in this run:")
print(f"  {'profile':<8} {'bare':>8} {'launcher':>9} {'launcher/bare':>14}  target <= 1.30")
for label in ("fresh", "warm"):
    b, l = med("bare", label), med("launcher", label)
    print(f"  {label:<8} {b:8.0f} {l:9.0f} {l / b:14.2f}")
if ("baseline", "fresh") in rows:
    print("  baseline (STARTUP_BASELINE), in the same run:")
    for label in ("fresh", "warm"):
        b, l = med("bare", label), med("baseline", label)
        print(f"  {label:<8} {b:8.0f} {l:9.0f} {l / b:14.2f}")
print(f"\nCPU time of the process tree (user + system) when the load event is seen, median of {sys.argv[2]} (ms):")
print(f"  {'profile':<8} {'bare':>8} {'launcher':>9} {'launcher/bare':>14}" + ("  baseline" if ("baseline", "fresh") in rows else ""))
for label in ("fresh", "warm"):
    b, l = med("bare", label, 1), med("launcher", label, 1)
    extra = f"  {med('baseline', label, 1):8.0f}" if ("baseline", label) in rows else ""
    print(f"  {label:<8} {b:8.0f} {l:9.0f} {l / b:14.2f}{extra}")
b, l = med("bare", "idle", 2) / 1024, med("launcher", "idle", 2) / 1024
print(f"\nIdle PSS of the process tree, median of 3 (MiB): bare {b:.1f}, launcher {l:.1f}, "
      f"launcher/bare {l / b:.2f}  target <= 1.10")
if ("baseline", "idle") in rows:
    print(f"  baseline {med('baseline', 'idle', 2) / 1024:.1f} MiB")
print("\nAll runs (kind profile ms CPU-ms [PSS KiB]):")
for (kind, label), rs in rows.items():
    print(f"  {kind:<8} {label:<6} " + "  ".join(" ".join(r) for r in rs))
print("\nLoad average at the end:", open("/proc/loadavg").read().split()[0], "on", __import__("os").cpu_count(), "cores")
PY
