#!/usr/bin/env bash
# Load test of the Kestrav proxy: for each of 1,000 and 10,000 connections,
# that many connections at once through it to a slow upstream (nginx sending
# 16 KiB at 8 KiB/s, so all of them are open together), then wrk with as many
# connections for DURATION seconds against a small file. Checks that every
# connection succeeds; reports resident memory at idle, at the peak and
# SETTLE seconds after, with the traffic log's own bytes beside it (goal:
# within 5 MiB of idle plus the log), and checks that once the head deadline
# (10 s) has passed the process has no more threads or descriptors than at
# idle. Until then a few connections may remain whose clients vanished while
# the listen queue overflowed: the kernel completed them later, and nothing
# more ever arrives on them, so they wait out the deadline like any client
# that never sends its head.
#   bench/proxy/load.sh   (LOADS="1000 10000" DURATION=10 SETTLE=5)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need python3
loads=${LOADS:-1000 10000}
duration=${DURATION:-10}
settle=${SETTLE:-5}
# Each connection through the proxy holds two descriptors, and the clients
# and nginx theirs.
ulimit -n 65536 2>/dev/null || true

build_driver
up=$(free_port); kes=$(free_port)
start_upstream "$up"
start_driver "$kes" "$up"
sleep 1

log_kib() { echo $(( $(awk '/log_bytes/{print $2}' "$work/driver.stats" 2>/dev/null || echo 0) / 1024 )); }
stat_of() { awk -v k="$1" '$1==k{print $2}' "$work/driver.stats" 2>/dev/null || echo 0; }
report() {  # LABEL
  read -r t f rss hwm < <(proc_figures "$driver_pid")
  printf '%-30s threads %5s  fds %5s  VmRSS %7s KiB  VmHWM %7s KiB  log %6s KiB  trims %s\n' \
    "$1" "$t" "$f" "$rss" "$hwm" "$(log_kib)" "$(stat_of trims)"
}
report "idle"
read -r _ _ idle_rss _ < <(proc_figures "$driver_pid")
# The traffic log keeps the newest 1000 exchanges: fill it with light
# traffic first, so that "after" compares with an idle process holding a
# full log.
wrk -t1 -c1 -d2s -H 'Connection: close' -H 'Host: bench.localhost' \
  "http://127.0.0.1:$kes/small.html" >/dev/null
sleep 4
report "idle, traffic log full"
read -r threads0 fds0 _ _ < <(proc_figures "$driver_pid")

# Samples the peak of threads, descriptors and resident memory while a load
# runs (VmHWM keeps the peak since start; this keeps the peak of one load).
sampler() {
  local max_t=0 max_f=0 max_r=0
  while kill -0 "$driver_pid" 2>/dev/null && [ ! -e "$work/stop" ]; do
    read -r t f r _ < <(proc_figures "$driver_pid")
    (( t > max_t )) && max_t=$t
    (( f > max_f )) && max_f=$f
    (( r > max_r )) && max_r=$r
    sleep 0.05
  done
  echo "$max_t $max_f $max_r" >"$work/peak"
}

status=0
for conns in $loads; do
  rm -f "$work/stop"
  sampler &
  sampler_pid=$!
  echo "-- $conns concurrent connections, slow responses"
  python3 "$(dirname "$0")/load_client.py" "$kes" bench.localhost /slow/page.html 16384 "$conns" ||
    status=1
  echo "-- wrk, $conns connections, ${duration}s, Connection: close"
  out=$(wrk -t4 -c"$conns" -d"${duration}s" --timeout 10s -H 'Connection: close' \
    -H 'Host: bench.localhost' "http://127.0.0.1:$kes/small.html")
  grep -E "requests in|Requests/sec|Socket errors|Non-2xx" <<<"$out" || true
  if grep -qE "Socket errors|Non-2xx" <<<"$out"; then status=1; fi
  touch "$work/stop"
  wait "$sampler_pid"
  read -r peak_t peak_f peak_r <"$work/peak"
  echo "peak during this load:         threads $peak_t  fds $peak_f  VmRSS $peak_r KiB"
  sleep "$settle"
  report "${settle}s after"
  read -r _ _ rss1 _ < <(proc_figures "$driver_pid")
  after=$(( rss1 - idle_rss - $(log_kib) ))
  echo "after - idle - log = $after KiB   (goal <= 5120)"
  if (( settle < 11 )); then sleep $(( 11 - settle )); fi
  report "after the head deadline"
  read -r threads1 fds1 _ _ < <(proc_figures "$driver_pid")
  if (( threads1 > threads0 || fds1 > fds0 )); then
    echo "FAIL: threads $threads0 -> $threads1, fds $fds0 -> $fds1"
    status=1
  fi
done
[ "$status" = 0 ] && echo "PASS" || echo "FAIL"
exit "$status"
