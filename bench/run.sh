#!/usr/bin/env bash
# Game-file benchmark: the file check, the downloader and the ZIP extraction against the usual command-line
# tools, measured side by side in one run (warm page cache, the median of several runs each), with peak RSS.
#   bench/run.sh              # about 1 GiB per case
#   BENCH_MIB=256 bench/run.sh  # smaller, for a quick look
#   BENCH_DIR=/path KEEP=1      # where the data goes, and keep it afterwards
#   BENCH_ONLY=download         # one case only (check, scale, extract or download)
#   BENCH_SCALE_FILES=100000    # the many-files check: that many files of 4 KiB; with nginx, also the page's
#                               # round trip (FetchRemoteManifest, its answer back into CheckFiles) over them
#   BENCH_BASELINE=/path/ef_bench # also time the downloads and the many-files check with another build of
#                                 # ef_bench (say, before a change), in the same run as ours and the peers
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MIB=${BENCH_MIB:-1024}
REPS=${BENCH_REPS:-3}
WORK=${BENCH_DIR:-/tmp/ef-bench}
BUILD=$ROOT/build/demo
ONLY=${BENCH_ONLY:-}
want() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }

[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset demo >/dev/null
cmake --build --preset demo -j2 --target ef_bench ef_roundtrip_bench >/dev/null
BENCH=$BUILD/bench/ef_bench

mkdir -p "$WORK"
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

# measure NAME CMD... : one run; appends "NAME seconds peak-KiB user-s system-s" to $WORK/times.
measure() {
  local name=$1; shift
  local out
  out=$(/usr/bin/time -f '%e %M %U %S' "$@" 2>&1 >/dev/null | tail -n1) || { echo "failed: $*" >&2; exit 1; }
  echo "$name $out" >>"$WORK/times"
}

: >"$WORK/times"
FILES=$((MIB / 32)); [ "$FILES" -ge 2 ] || FILES=2
PER=$((MIB / FILES))

echo "Preparing ${MIB} MiB of data in $WORK ..."
want check && { [ -f "$WORK/tree.manifest.json" ] || "$BENCH" gen-tree "$WORK/tree" "$FILES" "$PER"; }
want extract && { [ -f "$WORK/game.zip" ] || "$BENCH" gen-zip "$WORK/game.zip" "$WORK" "$FILES" "$PER"; }

# --- file check ---
if want check; then
TREE_FILES=("$WORK"/tree/Data/*.bin)
cat "${TREE_FILES[@]}" >/dev/null   # warm the cache for everyone
for ((i = 0; i < REPS; i++)); do
  measure check "$BENCH" check "$WORK/tree" "$WORK/tree.manifest.json"
  measure sha256sum sha256sum "${TREE_FILES[@]}"
  measure openssl openssl dgst -sha256 "${TREE_FILES[@]}"
  # The check hashes on two threads: the same peers, two processes at a time, do equal work.
  measure sha256sum-p2 sh -c 'printf "%s\0" "$@" | xargs -0 -P2 -n "$(( ($# + 1) / 2 ))" sha256sum' sh "${TREE_FILES[@]}"
  measure openssl-p2 sh -c 'printf "%s\0" "$@" | xargs -0 -P2 -n "$(( ($# + 1) / 2 ))" openssl dgst -sha256' sh "${TREE_FILES[@]}"
done
fi

# --- file check over many small files ---
if want scale; then
SCALE_FILES=${BENCH_SCALE_FILES:-100000}
[ -f "$WORK/small.manifest.json" ] || "$BENCH" gen-small-tree "$WORK/small" "$SCALE_FILES" 4
find "$WORK/small/Data" -type f -print0 | xargs -0 cat >/dev/null   # warm the cache for everyone
for ((i = 0; i < REPS; i++)); do
  measure scale-check "$BENCH" check "$WORK/small" "$WORK/small.manifest.json"
  if [ -n "${BENCH_BASELINE:-}" ]; then measure scale-base "$BENCH_BASELINE" check "$WORK/small" "$WORK/small.manifest.json"; fi
  # Two digest processes at a time over the same files, as the check hashes on two threads.
  measure scale-openssl-p2 sh -c 'find "$1" -type f -print0 | xargs -0 -P2 -n 5000 openssl dgst -sha256' sh "$WORK/small/Data"
done
stat -c %s "$WORK/small.manifest.json" >"$WORK/scale-json-bytes"
echo "$SCALE_FILES" >"$WORK/scale-files"
fi

# --- extraction ---
if want extract; then
rm -rf "$WORK/x-ours" "$WORK/x-unzip"
cat "$WORK/game.zip" >/dev/null
for ((i = 0; i < REPS; i++)); do
  measure extract "$BENCH" extract "$WORK/game.zip" "$WORK/x-ours"
  measure unzip unzip -o -q "$WORK/game.zip" -d "$WORK/x-unzip"
done
# Equal work only if both produced the same tree, byte for byte.
diff -r "$WORK/x-ours" "$WORK/x-unzip" >/dev/null || { echo "extracted trees differ (ours vs unzip)" >&2; exit 1; }
echo "Extraction: our tree and unzip's are byte-identical."
rm -rf "$WORK/x-ours" "$WORK/x-unzip"
fi

# --- download over HTTPS from nginx on the loopback ---
HAVE_NET=0
if ! want download && ! want scale; then :; elif command -v nginx >/dev/null; then HAVE_NET=1; else echo "nginx not found: the download case and the round trip are skipped" >&2; fi
if [ "$HAVE_NET" = 1 ]; then
  mkdir -p "$WORK/www" "$WORK/nginx/logs" "$WORK/nginx/tmp"
  echo ready >"$WORK/www/ready.txt"
  if [ ! -f "$WORK/nginx/ca.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Bench CA" \
      -keyout "$WORK/nginx/ca.key" -out "$WORK/nginx/ca.pem" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
      -keyout "$WORK/nginx/leaf.key" -out "$WORK/nginx/leaf.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$WORK/nginx/ext"
    openssl x509 -req -in "$WORK/nginx/leaf.csr" -CA "$WORK/nginx/ca.pem" -CAkey "$WORK/nginx/ca.key" \
      -CAcreateserial -days 2 -extfile "$WORK/nginx/ext" -out "$WORK/nginx/leaf.pem" 2>/dev/null
  fi
  free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  PORT1=$(free_port)   # HTTP/1.1 only
  PORT2=$(free_port)   # HTTP/2 (over TLS, chosen by ALPN)
  cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  sendfile on;
  ssl_certificate $WORK/nginx/leaf.pem;
  ssl_certificate_key $WORK/nginx/leaf.key;
  server {
    listen 127.0.0.1:$PORT1 ssl;
    server_name localhost;
    root $WORK/www;
  }
  server {
    listen 127.0.0.1:$PORT2 ssl http2;
    server_name localhost;
    root $WORK/www;
  }
}
CONF
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/logs/error.log" &
  NGINX_PID=$!
  CA="$WORK/nginx/ca.pem"
  for _ in $(seq 50); do curl -sf -o /dev/null --cacert "$CA" "https://localhost:$PORT2/ready.txt" && break; sleep 0.1; done
  # Both servers answer in the protocol they are meant to.
  [ "$(curl -s -o /dev/null -w '%{http_version}' --cacert "$CA" "https://localhost:$PORT1/ready.txt")" = 1.1 ] || { echo "nginx: no HTTP/1.1 on $PORT1" >&2; exit 1; }
  [ "$(curl -s -o /dev/null -w '%{http_version}' --cacert "$CA" "https://localhost:$PORT2/ready.txt")" = 2 ] || { echo "nginx: no HTTP/2 on $PORT2" >&2; exit 1; }
fi

# --- the page's round trip over the many small files: the signed manifest from nginx (HTTP/2) ---
if [ "$HAVE_NET" = 1 ] && want scale; then
  if [ ! -f "$WORK/rt.pub" ]; then minisign -G -W -p "$WORK/rt.pub" -s "$WORK/rt.sec" >/dev/null; fi
  cp "$WORK/small.manifest.json" "$WORK/www/manifest.json"
  minisign -S -s "$WORK/rt.sec" -m "$WORK/www/manifest.json" -x "$WORK/www/manifest.json.minisig" >/dev/null
  PUB=$(sed -n 2p "$WORK/rt.pub")
  : >"$WORK/roundtrip"
  for ((i = 0; i < REPS; i++)); do
    # It prints the seconds of its two bound-method calls; time adds the process's wall, RSS and CPU.
    calls=$(/usr/bin/time -f '%e %M %U %S' -o "$WORK/rt-time" "$BUILD/bench/ef_roundtrip_bench" "$CA" "https://localhost:$PORT2" "$PUB" "$WORK/small") ||
      { echo "round trip failed" >&2; exit 1; }
    echo "$(tail -n1 "$WORK/rt-time") $calls" >>"$WORK/roundtrip"
  done
fi

if [ "$HAVE_NET" = 1 ] && want download; then
  [ -f "$WORK/www/big.bin" ] || "$BENCH" gen-file "$WORK/www/big.bin" "$MIB"
  HASH=$("$BENCH" hash "$WORK/www/big.bin")
  SIZE=$(stat -c %s "$WORK/www/big.bin")
  # The two parallel downloads of an update: two files of half the size.
  HALF=$((MIB / 2)); [ "$HALF" -ge 1 ] || HALF=1
  for f in half1 half2; do [ -f "$WORK/www/$f.bin" ] || "$BENCH" gen-file "$WORK/www/$f.bin" "$HALF"; done
  HHASH=$("$BENCH" hash "$WORK/www/half1.bin")
  HSIZE=$(stat -c %s "$WORK/www/half1.bin")
  cat "$WORK/www/big.bin" "$WORK/www/half1.bin" "$WORK/www/half2.bin" >/dev/null
  for ((i = 0; i < REPS; i++)); do
    # The digest alone, for the CPU budget of a download: curl's CPU plus this.
    measure sha256-openssl openssl dgst -sha256 "$WORK/www/big.bin"
    for v in 1 2; do
      port=PORT$v; base="https://localhost:${!port}"
      rm -f "$WORK"/dl-*
      measure "download-h$v" "$BENCH" download "$CA" "$base/big.bin" "$WORK/dl-ours" "$HASH" "$SIZE"
      if [ -n "${BENCH_BASELINE:-}" ]; then
        rm -f "$WORK/dl-ours"
        measure "base-h$v" "$BENCH_BASELINE" download "$CA" "$base/big.bin" "$WORK/dl-ours" "$HASH" "$SIZE"
      fi
      measure "curl-h$v" curl -s -o "$WORK/dl-curl" --cacert "$CA" "$base/big.bin"
      cmp -s "$WORK/dl-ours" "$WORK/www/big.bin" || { echo "downloaded file differs (HTTP/$v)" >&2; exit 1; }
      rm -f "$WORK"/dl-*
      measure "download2-h$v" "$BENCH" download "$CA" "$base/half1.bin" "$WORK/dl-ours1" "$HHASH" "$HSIZE" \
        "$base/half2.bin" "$WORK/dl-ours2" "$HHASH" "$HSIZE"
      if [ -n "${BENCH_BASELINE:-}" ]; then
        rm -f "$WORK"/dl-ours?
        measure "base2-h$v" "$BENCH_BASELINE" download "$CA" "$base/half1.bin" "$WORK/dl-ours1" "$HHASH" "$HSIZE" \
          "$base/half2.bin" "$WORK/dl-ours2" "$HHASH" "$HSIZE"
      fi
      measure "curl2-h$v" sh -c 'curl -s -o "$1" --cacert "$3" "$4" & curl -s -o "$2" --cacert "$3" "$5" & wait %1 && wait %2' \
        sh "$WORK/dl-curl1" "$WORK/dl-curl2" "$CA" "$base/half1.bin" "$base/half2.bin"
      cmp -s "$WORK/dl-ours1" "$WORK/www/half1.bin" && cmp -s "$WORK/dl-ours2" "$WORK/www/half2.bin" ||
        { echo "downloaded halves differ (HTTP/$v)" >&2; exit 1; }
    done
    measure sha256-openssl-halves openssl dgst -sha256 "$WORK/www/half1.bin" "$WORK/www/half2.bin"
  done
  rm -f "$WORK"/dl-*
fi

# --- report: median seconds, ratio, peak RSS ---
python3 - "$WORK/times" "$MIB" "$HAVE_NET" <<'PY'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, sec, kib, usr, sys_ = line.split()
    rows.setdefault(name, []).append((float(sec), int(kib), float(usr) + float(sys_)))
mib = int(sys.argv[2])
def med(n): return statistics.median(r[0] for r in rows[n])
def cpu(n): return statistics.median(r[2] for r in rows[n])
def rss(n): return max(r[1] for r in rows[n]) / 1024
def line(label, ours, theirs, target, better_is_lower=True):
    if ours not in rows: return
    a, b = med(ours), med(theirs)
    print(f"{label:<40} {a:7.2f} s vs {b:7.2f} s   ours/theirs {a/b:5.2f}  (theirs/ours {b/a:5.2f})  target {target}")
runs = len(next(iter(rows.values())))
print(f"\nData: {mib} MiB per case; median of {runs} runs; warm page cache.\n")
line("CheckFiles vs sha256sum", "check", "sha256sum", ">= 3.5x faster")
line("CheckFiles vs openssl dgst -sha256", "check", "openssl", "(one process; for reference)")
line("CheckFiles vs 2 x sha256sum (xargs -P2)", "check", "sha256sum-p2", "faster")
line("CheckFiles vs 2 x openssl dgst (xargs -P2)", "check", "openssl-p2", "no slower")
line("CheckFiles, many 4 KiB files, vs 2 x openssl", "scale-check", "scale-openssl-p2", "<= 1.10x")
line("baseline CheckFiles, many 4 KiB files, vs same", "scale-base", "scale-openssl-p2", "(before)")
if "scale-check" in rows:
    jb = int(open(os.path.join(os.path.dirname(sys.argv[1]), "scale-json-bytes")).read())
    print(f"  manifest JSON {jb / 1048576:.1f} MiB; check peak RSS {rss('scale-check'):.1f} MiB = "
          f"{rss('scale-check') * 1048576 / jb:.2f} x the JSON (target <= 3)")
rt = os.path.join(os.path.dirname(sys.argv[1]), "roundtrip")
if os.path.exists(rt) and os.path.getsize(rt):
    r = [list(map(float, l.split())) for l in open(rt)]
    n = int(open(os.path.join(os.path.dirname(sys.argv[1]), "scale-files")).read())
    wall, peak, fetch, chk = (statistics.median(x[i] for x in r) for i in (0, 1, 4, 5))
    per = 10000 / n
    print(f"Page round trip, {n} files (median of {len(r)}): FetchRemoteManifest {fetch:.2f} s, CheckFiles {chk:.2f} s "
          f"(process {wall:.2f} s, peak RSS {max(x[1] for x in r) / 1024:.1f} MiB)")
    print(f"  per 10,000 files: FetchRemoteManifest {fetch * per:.3f} s, CheckFiles {chk * per:.3f} s")
line("ExtractZip vs unzip -o", "extract", "unzip", "<= 1.10x")
if any(k.startswith("download") for k in rows):
    for v in ("1", "2"):
        line(f"DownloadFile vs curl -o, HTTP/{v}", f"download-h{v}", f"curl-h{v}", "<= 1.10x")
        line(f"2 x DownloadFile vs 2 x curl, HTTP/{v}", f"download2-h{v}", f"curl2-h{v}", "<= 1.10x")
        line(f"baseline DownloadFile vs curl, HTTP/{v}", f"base-h{v}", f"curl-h{v}", "(before)")
        line(f"baseline 2 x DownloadFile vs 2 x curl, HTTP/{v}", f"base2-h{v}", f"curl2-h{v}", "(before)")
    print("\nDownload CPU (user + system, median) against curl's CPU + the digest's (openssl dgst) + 10 %:")
    for v in ("1", "2"):
        for ours, theirs, dg, label in ((f"download-h{v}", f"curl-h{v}", "sha256-openssl", "one file"),
                                        (f"download2-h{v}", f"curl2-h{v}", "sha256-openssl-halves", "two at once"),
                                        (f"base-h{v}", f"curl-h{v}", "sha256-openssl", "before, one"),
                                        (f"base2-h{v}", f"curl2-h{v}", "sha256-openssl-halves", "before, two")):
            if ours not in rows: continue
            budget = (cpu(theirs) + cpu(dg)) * 1.10
            print(f"  HTTP/{v} {label:<12} ours {cpu(ours):6.2f} s   budget {budget:6.2f} s "
                  f"(curl {cpu(theirs):.2f} + digest {cpu(dg):.2f})   ours/budget {cpu(ours)/budget:5.2f}")
print("\nPeak RSS and CPU time (user + system, median) per command:")
for n in ["check", "scale-check", "scale-base", "scale-openssl-p2", "sha256sum", "openssl", "sha256sum-p2", "openssl-p2", "extract", "unzip",
          "download-h1", "base-h1", "curl-h1", "download2-h1", "base2-h1", "curl2-h1",
          "download-h2", "base-h2", "curl-h2", "download2-h2", "base2-h2", "curl2-h2",
          "sha256-openssl", "sha256-openssl-halves"]:
    if n in rows: print(f"  {n:<22} {rss(n):8.1f} MiB {cpu(n):8.2f} s CPU")
print("\nLoad average at the end:", open("/proc/loadavg").read().split()[0], "on", __import__("os").cpu_count(), "cores")
PY
