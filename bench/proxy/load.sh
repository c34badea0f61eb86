#!/usr/bin/env bash
# Load test of the Kestrav proxy: 1000 connections at once through it to a
# slow upstream (nginx sending 16 KiB at 8 KiB/s, so all of them are open
# together), then wrk with 1000 connections for DURATION seconds against a
# small file. Checks that every connection succeeds and that afterwards the
# process has no more threads or descriptors than before; reports resident
# memory at idle, at the peak and after.
#   bench/proxy/load.sh   (CONNECTIONS=1000 DURATION=10 SETTLE=5)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need python3
conns=${CONNECTIONS:-1000}
duration=${DURATION:-10}
settle=${SETTLE:-5}

build_driver
up=$(free_port); kes=$(free_port)
start_upstream "$up"
start_driver "$kes" "$up"
sleep 1

report() {  # LABEL
  read -r t f rss hwm < <(proc_figures "$driver_pid")
  printf '%-28s threads %5s  fds %5s  VmRSS %7s KiB  VmHWM %7s KiB\n' "$1" "$t" "$f" "$rss" "$hwm"
}
report "idle"
# The traffic log keeps the newest 1000 exchanges: fill it with light
# traffic first, so that "after" compares with an idle process holding a
# full log.
wrk -t1 -c1 -d2s -H 'Connection: close' -H 'Host: bench.localhost' \
  "http://127.0.0.1:$kes/small.html" >/dev/null
sleep 3
report "idle, traffic log full"
read -r threads0 fds0 _ _ < <(proc_figures "$driver_pid")

# Sample the peak of threads and descriptors while the load runs.
sampler() {
  local max_t=0 max_f=0
  while kill -0 "$driver_pid" 2>/dev/null && [ ! -e "$work/stop" ]; do
    read -r t f _ _ < <(proc_figures "$driver_pid")
    (( t > max_t )) && max_t=$t
    (( f > max_f )) && max_f=$f
    sleep 0.05
  done
  echo "$max_t $max_f" >"$work/peak"
}
sampler &
sampler_pid=$!

status=0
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
read -r peak_t peak_f <"$work/peak"
report "peak (VmHWM = peak RSS)"
echo "                             threads $peak_t fds $peak_f at most during the load"
sleep "$settle"
report "after ${settle}s"
read -r threads1 fds1 _ _ < <(proc_figures "$driver_pid")
if (( threads1 > threads0 || fds1 > fds0 )); then
  echo "FAIL: threads $threads0 -> $threads1, fds $fds0 -> $fds1"
  status=1
fi
[ "$status" = 0 ] && echo "PASS" || echo "FAIL"
exit "$status"
