#!/usr/bin/env bash
# Proxy benchmark, one command: nginx serves a small static file, a 100 MiB
# file and an upload sink on loopback; wrk measures requests/s and p50/p99
# latency straight to it, through the Kestrav proxy and through nginx set up
# as an equivalent reverse proxy (one request per connection on both sides),
# while the CPU time, context switches and system calls of each proxy are
# counted; curl times a 100 MiB download and a 50 MB upload straight and
# through Kestrav. The targets are measured in alternation, ROUNDS times, and
# the median of each figure is reported, so that load from elsewhere on the
# machine falls on all of them alike.
#   bench/proxy/run.sh   (DURATION=10 ROUNDS=3 CONNECTIONS=64 THREADS=4 TRANSFERS=5)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need curl; need python3; need perf
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
transfers=${TRANSFERS:-5}
conns=${CONNECTIONS:-64}
threads=${THREADS:-4}

build_driver
up=$(free_port); kes=$(free_port); ngx=$(free_port); sink=$(free_port)
start_upstream "$up"
python3 "$(dirname "$0")/upload_sink.py" "$sink" &
pids+=("$!")
start_driver "$kes" "$up" "sink=$sink"
start_nginx proxy "server {
    listen 127.0.0.1:$ngx backlog=4096;
    location / {
      proxy_pass http://127.0.0.1:$up;
      proxy_http_version 1.0;
      proxy_set_header Host \$host;
      proxy_set_header Connection close;
    }
  }"
ngx_master=$nginx_pid
wait_port "$ngx"
wait_port "$sink"
ngx_workers=$(pgrep -P "$ngx_master" | paste -sd,)

# to_ms TEXT: wrk's latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  python3 -c 'import sys,re
v,u=re.match(r"([\d.]+)(us|ms|s|m)",sys.argv[1]).groups()
print("%.3f"%(float(v)*{"us":0.001,"ms":1,"s":1000,"m":60000}[u]))' "$1"
}

# cpu_ticks PIDS: user + system clock ticks of the comma-separated processes.
cpu_ticks() {
  local total=0 p
  for p in ${1//,/ }; do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# measure NAME PORT [PIDS]: prints "NAME rps p50 p99 errors cpu_us cs sys" per
# request (the last three 0 without PIDS).
measure() {
  local name=$1 port=$2 pids_=${3:-} out counts=""
  local args=(-t"$threads" -c"$conns" --latency -H 'Connection: close' -H 'Host: bench.localhost')
  local t0=0
  if [ -n "$pids_" ]; then
    t0=$(cpu_ticks "$pids_")
    perf stat -x, -e context-switches,raw_syscalls:sys_enter -p "$pids_" \
      -o "$work/perf-$name.txt" -- sleep "$duration" &
    local perf_pid=$!
  fi
  out=$(wrk "${args[@]}" -d"${duration}s" "http://127.0.0.1:$port/small.html")
  echo "$out" >>"$work/wrk-$name.txt"
  local requests rps p50 p99 errors non2xx cpu_us=0 cs=0 sys=0
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")
  errors=$(awk '/Socket errors/{gsub(",","");print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/{print $NF}' <<<"$out")
  if [ -n "$pids_" ]; then
    wait "$perf_pid" || true
    local ticks=$(( $(cpu_ticks "$pids_") - t0 ))
    cpu_us=$(python3 -c "print($ticks * 1e6 / $(getconf CLK_TCK) / $requests)")
    cs=$(awk -F, '/context-switches/{print $1 / '"$requests"'}' "$work/perf-$name.txt")
    sys=$(awk -F, '/sys_enter/{print $1 / '"$requests"'}' "$work/perf-$name.txt")
  fi
  echo "$name ${rps:-0} $p50 $p99 $(( ${errors:-0} + ${non2xx:-0} )) $cpu_us $cs $sys"
}

# transfer NAME PORT down|up: prints "NAME-down MiB/s" of one 100 MiB download
# or "NAME-up MiB/s" of one 50 MB upload.
transfer() {
  if [ "$3" = down ]; then
    curl -s -o /dev/null -H 'Host: bench.localhost' -w "$1-down %{speed_download}\n" \
      "http://127.0.0.1:$2/big.bin"
  else
    curl -s -o /dev/null -H 'Host: sink.localhost' -H 'Expect:' --data-binary "@$work/upload.bin" \
      -w "$1-up %{speed_upload}\n" "http://127.0.0.1:$2/upload"
  fi
}
head -c 50000000 /dev/urandom >"$work/upload.bin"

echo "wrk: $threads threads, $conns connections, ${duration}s x $rounds rounds, Connection: close;" \
  "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for port in "$up" "$kes" "$ngx"; do  # warm-up
  wrk -t"$threads" -c"$conns" -d2s -H 'Connection: close' -H 'Host: bench.localhost' \
    "http://127.0.0.1:$port/small.html" >/dev/null
done
results=$(for _ in $(seq "$rounds"); do
  measure direct "$up"; measure kestrav "$kes" "$driver_pid"; measure nginx "$ngx" "$ngx_workers"
done)
moved=$(for _ in $(seq "$transfers"); do
  transfer direct "$up" down; transfer kestrav "$kes" down
  transfer direct "$sink" up; transfer kestrav "$kes" up
done)

python3 - "$results" "$moved" <<'PY'
import statistics as st
import sys
runs, moved = {}, {}
for line in sys.argv[1].splitlines():
    name, *vals = line.split()
    runs.setdefault(name, []).append([float(v) for v in vals])
for line in sys.argv[2].splitlines():
    name, speed = line.split()
    moved.setdefault(name, []).append(float(speed) / 1048576)
med = {n: [st.median(col) for col in zip(*rows)] for n, rows in runs.items()}
print(f"{'median':8} {'req/s':>9} {'p50 ms':>7} {'p99 ms':>7} {'errors':>6} "
      f"{'CPU us':>7} {'ctx sw':>6} {'syscalls':>8}  (per request)   req/s per round")
for name in ("direct", "kestrav", "nginx"):
    rps, p50, p99, _, cpu, cs, sys_ = med[name]
    err = sum(r[3] for r in runs[name])
    each = " ".join(f"{r[0]:.0f}" for r in runs[name])
    extra = f"{cpu:7.1f} {cs:6.2f} {sys_:8.1f}" if name != "direct" else f"{'':7} {'':6} {'':8}"
    print(f"{name:8} {rps:9.0f} {p50:7.3f} {p99:7.3f} {int(err):6d} {extra}                  {each}")
k, n, d = med["kestrav"], med["nginx"], med["direct"]
print(f"requests/s  kestrav/nginx  {k[0] / n[0]:.2f}   (goal >= 1.15)")
print(f"p99         kestrav/nginx  {k[2] / n[2]:.2f}   (goal <= 0.90)")
print(f"CPU/request kestrav/nginx  {k[4] / n[4]:.2f}")
print(f"requests/s  kestrav/direct {k[0] / d[0]:.2f}")
for way, size in (("down", "100 MiB download"), ("up", "50 MB upload")):
    dd, dk = st.median(moved[f"direct-{way}"]), st.median(moved[f"kestrav-{way}"])
    print(f"{size} (median of {len(moved[f'direct-{way}'])}): direct {dd:.0f} MiB/s, "
          f"kestrav {dk:.0f} MiB/s, ratio {dk / dd:.2f}   (goal >= 0.90)")
PY
