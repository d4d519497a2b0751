#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in build/fuzz and
# runs each for a short while (60 s by default), starting from the committed corpus in fuzz/corpus/<target>.
#   fuzz/run.sh [seconds] [target...]
# Prints the executions and the findings of every target. Findings (crash, leak, timeout, out-of-memory
# inputs) are kept in build/fuzz/findings/<target>/; copy a reproducer into fuzz/corpus/<target>/ to make it
# a regression test of the default test command. Exits 1 when anything was found.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/build/fuzz"

need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing ${need[*]}…"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi

CC=clang-16 CXX=clang++-16 cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

if [ $# -gt 0 ]; then targets=("$@"); else
  targets=()
  for f in "$root"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

declare -A maxlen=([zip_extract]=16384 [json_documents]=8192 [minisign]=4096)
status=0
rows=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"; found="$build/findings/$t"; log="$build/logs/$t.log"
  mkdir -p "$work" "$found" "$(dirname "$log")"
  rm -f "$found"/*
  echo "== $t: ${seconds}s"
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$t" "$work" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -max_len="${maxlen[$t]:-4096}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$found/" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  findings=$(find "$found" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$findings" -gt 0 ]; then
    status=1
    echo "   finding(s) in $found — see $log"
    grep -a -m 3 -E 'ERROR:|PROPERTY BROKEN|runtime error' "$log" || true
  fi
  rows+=("$(printf '%-16s %14s %9s' "$t" "${execs:-?}" "$findings")")
done

echo
printf '%-16s %14s %9s\n' target executions findings
printf '%s\n' "${rows[@]}"
exit $status
