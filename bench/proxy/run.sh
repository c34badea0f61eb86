#!/usr/bin/env bash
# Proxy benchmark, one command: nginx serves a small static file and a
# 100 MiB file on loopback; wrk measures requests/s and p50/p99 latency
# straight to it, through the Kestrav proxy and through nginx set up as an
# equivalent reverse proxy (one request per connection on both sides); curl
# times the 100 MiB download straight and through Kestrav. Prints the ratios.
#   bench/proxy/run.sh            (DURATION=10 CONNECTIONS=64 THREADS=4)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need curl; need python3
duration=${DURATION:-10}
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
  wrk "${args[@]}" -d2s "http://127.0.0.1:$port/small.html" >/dev/null  # warm-up
  out=$(wrk "${args[@]}" -d"${duration}s" "http://127.0.0.1:$port/small.html")
  echo "$out" >"$work/wrk-$name.txt"
  local rps p50 p99 errors non2xx
  rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")
  errors=$(awk '/Socket errors/{gsub(",","");print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/{print $NF}' <<<"$out")
  echo "$name ${rps:-0} $p50 $p99 $(( ${errors:-0} + ${non2xx:-0} ))"
}

# download NAME PORT: median MiB/s of three 100 MiB downloads.
download() {
  local speeds=()
  for _ in 1 2 3; do
    speeds+=("$(curl -s -o /dev/null -H 'Host: bench.localhost' -w '%{speed_download}' \
      "http://127.0.0.1:$2/big.bin")")
  done
  python3 -c 'import sys; v=sorted(float(x) for x in sys.argv[2:]); print(sys.argv[1], "%.1f" % (v[1]/1048576))' "$1" "${speeds[@]}"
}

echo "wrk: $threads threads, $conns connections, ${duration}s, Connection: close; $(nproc) CPUs"
results=$(measure direct "$up"; measure kestrav "$kes"; measure nginx "$ngx")
dl=$(download direct "$up"; download kestrav "$kes")

python3 - "$results" "$dl" <<'PY'
import sys
rows = {l.split()[0]: l.split()[1:] for l in sys.argv[1].splitlines()}
dl = {l.split()[0]: float(l.split()[1]) for l in sys.argv[2].splitlines()}
print(f"{'':10} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}")
for name in ("direct", "kestrav", "nginx"):
    rps, p50, p99, err = rows[name]
    print(f"{name:10} {float(rps):10.0f} {float(p50):8.3f} {float(p99):8.3f} {int(err):7d}")
k, n, d = rows["kestrav"], rows["nginx"], rows["direct"]
print(f"requests/s  kestrav/nginx  {float(k[0]) / float(n[0]):.2f}   (goal >= 1.0)")
print(f"p99         kestrav/nginx  {float(k[2]) / float(n[2]):.2f}   (goal <= 1.0)")
print(f"requests/s  kestrav/direct {float(k[0]) / float(d[0]):.2f}")
print(f"100 MiB download: direct {dl['direct']:.1f} MiB/s, kestrav {dl['kestrav']:.1f} MiB/s, "
      f"ratio {dl['kestrav'] / dl['direct']:.2f}   (goal >= 0.80)")
PY
