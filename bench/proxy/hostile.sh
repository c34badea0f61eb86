#!/usr/bin/env bash
# What hostile traffic costs the proxy: a thousand requests with heads of a
# mebibyte (resident memory at the peak and 10 s after, the traffic log's own
# bytes), a good client's latency while thousands of clients trickle their
# heads (against the same client alone), and requests for a route that points
# back at the proxy itself (answers, threads and descriptors).
#   bench/proxy/hostile.sh   (BIG=1000 BIG_CONCURRENCY=100 TRICKLERS=2000)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need python3
big=${BIG:-1000}
big_concurrency=${BIG_CONCURRENCY:-100}
tricklers=${TRICKLERS:-2000}
ulimit -n 65536 2>/dev/null || true
client="$(dirname "$0")/heads_client.py"

build_driver
up=$(free_port); kes=$(free_port)
start_upstream "$up"
start_driver "$kes" "$up" "self=$kes"
sleep 1
report() {  # LABEL
  read -r t f rss hwm < <(proc_figures "$driver_pid")
  local log_bytes
  log_bytes=$(awk '/log_bytes/{print $2}' "$work/driver.stats" 2>/dev/null || echo 0)
  printf '%-30s threads %4s  fds %5s  VmRSS %7s KiB  VmHWM %7s KiB  log %6s KiB\n' \
    "$1" "$t" "$f" "$rss" "$hwm" "$((log_bytes / 1024))"
}

echo "-- $big requests with 1 MiB heads, $big_concurrency at a time"
report "idle"
python3 "$client" big "$kes" bench.localhost "$big" "$big_concurrency" 1048576
report "after the heads (peak = VmHWM)"
sleep 10
report "10 s later"

# p50 p99 of a good client (wrk, 8 connections, 5 s) in milliseconds.
good_client() {
  wrk -t2 -c8 -d5s --latency -H 'Connection: close' -H 'Host: bench.localhost' \
    "http://127.0.0.1:$kes/small.html" |
    awk '$1=="50%"{p50=$2} $1=="99%"{p99=$2} /Requests\/sec/{rps=$2}
         END{print rps, p50, p99}'
}
echo "-- a good client alone, then beside $tricklers clients trickling their heads"
echo "alone:               req/s p50 p99 = $(good_client)"
python3 "$client" trickle "$kes" "$tricklers" 8 &
trickle_pid=$!
pids+=("$trickle_pid")
sleep 2
echo "beside the trickling: req/s p50 p99 = $(good_client)"
report "while they trickle"
wait "$trickle_pid" || true

echo "-- a route pointing at the proxy's own port, 5 s of wrk"
read -r t0 f0 _ _ < <(proc_figures "$driver_pid")
out=$(wrk -t2 -c8 -d5s -H 'Connection: close' -H 'Host: self.localhost' "http://127.0.0.1:$kes/")
grep -E "Requests/sec|Non-2xx|Socket errors" <<<"$out" || true
read -r t1 f1 _ _ < <(proc_figures "$driver_pid")
echo "threads $t0 -> $t1, fds $f0 -> $f1"
