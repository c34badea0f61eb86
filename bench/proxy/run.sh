#!/usr/bin/env bash
# Proxy benchmark, one command: nginx serves a small static file and a
# 100 MiB file on loopback; wrk measures requests/s and p50/p99 latency
# straight to it, through the Kestrav proxy and through nginx set up as an
# equivalent reverse proxy (one request per connection on both sides); curl
# times the 100 MiB download straight and through Kestrav. Prints the ratios.
# The three targets are measured in alternation, ROUNDS times, and the median
# of each figure is reported, so that load from elsewhere on the machine
# falls on all of them alike.
#   bench/proxy/run.sh   (DURATION=10 ROUNDS=3 CONNECTIONS=64 THREADS=4 DOWNLOADS=5)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need curl; need python3
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
downloads=${DOWNLOADS:-5}
conns=${CONNECTIONS:-64}
threads=${THREADS:-4}

build_driver
up=$(free_port); kes=$(free_port); ngx=$(free_port)
start_upstream "$up"
start_driver "$kes" "$up"
start_nginx proxy "server {
    listen 127.0.0.1:$ngx backlog=4096;
    location / {
      proxy_pass http://127.0.0.1:$up;
      proxy_http_version 1.0;
      proxy_set_header Host \$host;
      proxy_set_header Connection close;
    }
  }"
wait_port "$ngx"

# to_ms TEXT: wrk's latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  python3 -c 'import sys,re
v,u=re.match(r"([\d.]+)(us|ms|s|m)",sys.argv[1]).groups()
print("%.3f"%(float(v)*{"us":0.001,"ms":1,"s":1000,"m":60000}[u]))' "$1"
}

# measure NAME PORT: prints "NAME rps p50 p99 errors".
measure() {
  local name=$1 port=$2 out
  local args=(-t"$threads" -c"$conns" --latency -H 'Connection: close' -H 'Host: bench.localhost')
  out=$(wrk "${args[@]}" -d"${duration}s" "http://127.0.0.1:$port/small.html")
  echo "$out" >>"$work/wrk-$name.txt"
  local rps p50 p99 errors non2xx
  rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")
  errors=$(awk '/Socket errors/{gsub(",","");print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/{print $NF}' <<<"$out")
  echo "$name ${rps:-0} $p50 $p99 $(( ${errors:-0} + ${non2xx:-0} ))"
}

# download NAME PORT: prints "NAME MiB/s" of one 100 MiB download.
download() {
  curl -s -o /dev/null -H 'Host: bench.localhost' -w "$1 %{speed_download}\n" \
    "http://127.0.0.1:$2/big.bin"
}

echo "wrk: $threads threads, $conns connections, ${duration}s x $rounds rounds, Connection: close;" \
  "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for port in "$up" "$kes" "$ngx"; do  # warm-up
  wrk -t"$threads" -c"$conns" -d2s -H 'Connection: close' -H 'Host: bench.localhost' \
    "http://127.0.0.1:$port/small.html" >/dev/null
done
results=$(for _ in $(seq "$rounds"); do
  measure direct "$up"; measure kestrav "$kes"; measure nginx "$ngx"
done)
dl=$(for _ in $(seq "$downloads"); do download direct "$up"; download kestrav "$kes"; done)

python3 - "$results" "$dl" <<'PY'
import statistics as st
import sys
runs, dls = {}, {}
for line in sys.argv[1].splitlines():
    name, *vals = line.split()
    runs.setdefault(name, []).append([float(v) for v in vals])
for line in sys.argv[2].splitlines():
    name, speed = line.split()
    dls.setdefault(name, []).append(float(speed) / 1048576)
med = {n: [st.median(col) for col in zip(*rows)] for n, rows in runs.items()}
print(f"{'median':10} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}   req/s per round")
for name in ("direct", "kestrav", "nginx"):
    rps, p50, p99, _ = med[name]
    err = sum(r[3] for r in runs[name])
    each = " ".join(f"{r[0]:.0f}" for r in runs[name])
    print(f"{name:10} {rps:10.0f} {p50:8.3f} {p99:8.3f} {int(err):7d}   {each}")
k, n, d = med["kestrav"], med["nginx"], med["direct"]
print(f"requests/s  kestrav/nginx  {k[0] / n[0]:.2f}   (goal >= 1.0)")
print(f"p99         kestrav/nginx  {k[2] / n[2]:.2f}   (goal <= 1.0)")
print(f"requests/s  kestrav/direct {k[0] / d[0]:.2f}")
dd, dk = st.median(dls["direct"]), st.median(dls["kestrav"])
print(f"100 MiB download (median of {len(dls['direct'])}): direct {dd:.0f} MiB/s, "
      f"kestrav {dk:.0f} MiB/s, ratio {dk / dd:.2f}   (goal >= 0.80)")
PY
