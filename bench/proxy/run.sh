#!/usr/bin/env bash
# Proxy benchmark, one command. One nginx upstream serves a 1 KiB page, a
# 100 KiB binary file and a 100 MiB file; the upload sink takes uploads. In
# front of them, side by side in the same run and at the same core budget
# (Kestrav's event loops = nginx's workers = HAProxy's threads, LOOPS, by
# default one for every two CPUs):
#   kestrav    the Kestrav proxy (one exchange per client connection, the
#              request forced to Connection: close, every exchange recorded)
#   ngx-close  nginx closing every upstream connection (HTTP/1.0, Connection:
#              close), as Kestrav does
#   ngx-ka     nginx keeping upstream connections alive
#   haproxy    HAProxy in HTTP mode with its default keep-alive and reuse
# and straight to the upstream ("direct").
#
# wrk measures requests/s and p50/p99 latency for each body size with
# clients that send Connection: close and with keep-alive clients. Kestrav
# answers a keep-alive client once per connection by design (the server is
# told to close, and so is the client), so there its figure is that of a
# client reconnecting for every request: reported as it is. CPU per request
# and context switches come from /proc (no profiler is attached while
# measuring). curl times a 100 MiB download and a 50 MB upload through each.
# Every target is measured in alternation, in a rotating order, ROUNDS times;
# the medians are reported, with one table of Kestrav's ratios. Last, the
# traffic log's bytes after 1,000 exchanges of 1 KiB pages and after 1,000
# of 100 KiB binary bodies.
# BASE_DRIVER=<a kestrav_proxy_driver built from another commit> adds it as
# the target "before", measured alike.
# TARGETS and SCENARIOS narrow a run (direct and ngx-close are needed for
# the ratios).
#   bench/proxy/run.sh   (DURATION=5 ROUNDS=3 CONNECTIONS=64 THREADS=4 LOOPS=<nproc/2>)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk; need nginx; need haproxy; need curl; need python3
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNECTIONS:-64}
threads=${THREADS:-4}
budget=${LOOPS:-$(( $(nproc) / 2 ))}
(( budget >= 1 )) || budget=1
export LOOPS=$budget
ulimit -n 65536 2>/dev/null || true

build_driver
up=$(free_port); kes=$(free_port); ngc=$(free_port); ngk=$(free_port)
hap=$(free_port); sink=$(free_port)
start_upstream "$up"
start_sink "$sink"
start_driver "$kes" "$up" "sink=$sink"
kes_pid=$driver_pid
read -r -a targets <<<"${TARGETS:-direct kestrav ngx-close ngx-ka haproxy}"
if [ -n "${BASE_DRIVER:-}" ]; then
  before=$(free_port)
  DRIVER_BIN=$BASE_DRIVER STATS_NAME=before start_driver "$before" "$up" "sink=$sink"
  before_pid=$driver_pid
  targets+=(before)
fi

# nginx streams both ways, as the others do: no request buffering, no temp
# files, 64 KiB buffers (the size of a Kestrav loop's read buffer).
streaming="proxy_request_buffering off; client_max_body_size 0;
      proxy_buffers 16 64k; proxy_buffer_size 64k; proxy_max_temp_file_size 0;"
NGINX_WORKERS=$budget start_nginx proxy "
  upstream kept { server 127.0.0.1:$up; keepalive 256; }
  upstream sink_kept { server 127.0.0.1:$sink; keepalive 16; }
  server {
    listen 127.0.0.1:$ngc backlog=4096;
    location / {
      proxy_pass http://127.0.0.1:$up; $streaming
      proxy_http_version 1.0; proxy_set_header Host \$host; proxy_set_header Connection close;
    }
    location /upload {
      proxy_pass http://127.0.0.1:$sink; $streaming
      proxy_http_version 1.0; proxy_set_header Host \$host; proxy_set_header Connection close;
    }
  }
  server {
    listen 127.0.0.1:$ngk backlog=4096;
    location / {
      proxy_pass http://kept; $streaming
      proxy_http_version 1.1; proxy_set_header Host \$host; proxy_set_header Connection \"\";
    }
    location /upload {
      proxy_pass http://sink_kept; $streaming
      proxy_http_version 1.1; proxy_set_header Host \$host; proxy_set_header Connection \"\";
    }
  }"
ngx_master=$nginx_pid

mkdir -p "$work/haproxy"
cat >"$work/haproxy/haproxy.cfg" <<CONF
global
  nbthread $budget
  maxconn 8000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend fe
  bind 127.0.0.1:$hap
  use_backend sink if { path_beg /upload }
  default_backend up
backend up
  server up 127.0.0.1:$up
backend sink
  server sink 127.0.0.1:$sink
CONF
haproxy -db -f "$work/haproxy/haproxy.cfg" >"$work/haproxy/out.log" 2>&1 &
hap_pid=$!
pids+=("$hap_pid")
for p in "$ngc" "$ngk" "$hap"; do wait_port "$p"; done
ngx_workers=$(pgrep -P "$ngx_master" | paste -sd,)

port_of() {
  case $1 in direct) echo "$up" ;; kestrav) echo "$kes" ;; ngx-close) echo "$ngc" ;;
    ngx-ka) echo "$ngk" ;; haproxy) echo "$hap" ;; before) echo "$before" ;; esac
}
pids_of() {
  case $1 in direct) echo "" ;; kestrav) echo "$kes_pid" ;; ngx-close | ngx-ka) echo "$ngx_workers" ;;
    haproxy) echo "$hap_pid" ;; before) echo "$before_pid" ;; esac
}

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

# switches PIDS: context switches, voluntary and not, of every thread.
switches() {
  local p
  for p in ${1//,/ }; do cat /proc/"$p"/task/*/status; done |
    awk '/ctxt_switches/{n += $2} END {print n + 0}'
}

# measure SCENARIO TARGET: prints "SCENARIO TARGET rps p50 p99 errors
# cpu_us ctx_sw" (the last two per request, 0 for direct).
measure() {
  local scenario=$1 target=$2 file close=()
  case $scenario in
    close-1k) file=1k.html close=(-H 'Connection: close') ;;
    close-100k) file=100k.bin close=(-H 'Connection: close') ;;
    ka-1k) file=1k.html ;;
    ka-100k) file=100k.bin ;;
  esac
  local pids_ t0=0 s0=0 out
  pids_=$(pids_of "$target")
  if [ -n "$pids_" ]; then t0=$(cpu_ticks "$pids_"); s0=$(switches "$pids_"); fi
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "${close[@]}" \
    -H 'Host: bench.localhost' "http://127.0.0.1:$(port_of "$target")/$file")
  echo "$out" >>"$work/wrk-$scenario-$target.txt"
  local requests rps p50 p99 errors non2xx cpu_us=0 cs=0
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")
  errors=$(awk '/Socket errors/{gsub(",","");print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/{print $NF}' <<<"$out")
  if [ -n "$pids_" ]; then
    local ticks=$(( $(cpu_ticks "$pids_") - t0 )) sw=$(( $(switches "$pids_") - s0 ))
    cpu_us=$(python3 -c "print($ticks * 1e6 / $(getconf CLK_TCK) / max($requests, 1))")
    cs=$(python3 -c "print($sw / max($requests, 1))")
  fi
  echo "$scenario $target ${rps:-0} $p50 $p99 $(( ${errors:-0} + ${non2xx:-0} )) $cpu_us $cs"
}

# transfer WAY TARGET: prints "WAY TARGET bytes/s" of one 100 MiB download
# or one 50 MB upload.
transfer() {
  local port
  port=$(port_of "$2")
  if [ "$1" = down ]; then
    curl -s -o /dev/null -H 'Host: bench.localhost' -w "down $2 %{speed_download}\n" \
      "http://127.0.0.1:$port/big.bin"
  else
    [ "$2" = direct ] && port=$sink
    curl -s -o /dev/null -H 'Host: sink.localhost' -H 'Expect:' --data-binary "@$work/upload.bin" \
      -w "up $2 %{speed_upload}\n" "http://127.0.0.1:$port/upload"
  fi
}
head -c 50000000 /dev/urandom >"$work/upload.bin"

read -r -a scenarios <<<"${SCENARIOS:-close-1k close-100k ka-1k ka-100k}"
# rotated N: the targets, starting at the Nth.
rotated() {
  local n=$(( $1 % ${#targets[@]} ))
  echo "${targets[@]:$n}" "${targets[@]:0:$n}"
}

echo "wrk: $threads threads, $conns connections, ${duration}s, $rounds alternating rounds;" \
  "proxies on $budget loops/workers/threads; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for t in "${targets[@]}"; do  # warm-up
  wrk -t"$threads" -c"$conns" -d1s -H 'Host: bench.localhost' \
    "http://127.0.0.1:$(port_of "$t")/1k.html" >/dev/null
done
results=$(for r in $(seq "$rounds"); do
  for s in "${scenarios[@]}"; do
    for t in $(rotated "$r"); do measure "$s" "$t"; done
  done
  for way in down up; do
    for t in $(rotated "$r"); do transfer "$way" "$t"; done
  done
done)
# log_kib NAME: the traffic log's bytes of that driver, in KiB.
log_kib() {
  sleep 0.5  # the driver writes its figures every 200 ms
  echo $(( $(awk '/log_bytes/{print $2}' "$work/$1.stats") / 1024 ))
}
fill() { python3 "$(dirname "$0")/fill_log.py" "$1" bench.localhost "$2" 1000; }
memory="log kestrav $(fill "$kes" /1k.html; log_kib driver) $(fill "$kes" /100k.bin; log_kib driver)"
if [ -n "${BASE_DRIVER:-}" ]; then
  memory+=$'\n'"log before $(fill "$before" /1k.html; log_kib before) $(fill "$before" /100k.bin; log_kib before)"
fi
results+=$'\n'"$memory"
echo "$results" >"$work/results.txt"
if [ -n "${KEEP_RESULTS:-}" ]; then cp "$work/results.txt" "$KEEP_RESULTS"; fi

python3 - "$results" <<'PY'
import statistics as st
import sys
runs, moved, logs = {}, {}, {}
for line in sys.argv[1].splitlines():
    f = line.split()
    if f[0] == "log":
        logs[f[1]] = (int(f[2]), int(f[3]))
    elif f[0] in ("down", "up"):
        moved.setdefault((f[0], f[1]), []).append(float(f[2]) / 1048576)
    else:
        runs.setdefault((f[0], f[1]), []).append([float(v) for v in f[2:]])
med = {k: [st.median(col) for col in zip(*rows)] for k, rows in runs.items()}
targets = [t for t in ["direct", "kestrav", "ngx-close", "ngx-ka", "haproxy", "before"]
           if ("close-1k", t) in runs]
label = {"close-1k": "close, 1 KiB", "close-100k": "close, 100 KiB",
         "ka-1k": "keep-alive, 1 KiB", "ka-100k": "keep-alive, 100 KiB"}
label = {s: l for s, l in label.items() if (s, "kestrav") in runs}
print("\nmedians (per request: CPU us, context switches)   req/s of each round")
print(f"{'':20} {'target':10} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'CPU us':>7} {'ctx sw':>6} "
      f"{'errors':>6}")
for s in label:
    for t in targets:
        rows = runs[(s, t)]
        rps, p50, p99, _, cpu, cs = med[(s, t)]
        err = int(sum(r[3] for r in rows))
        each = " ".join(f"{r[0]:.0f}" for r in rows)
        cpu_s = f"{cpu:7.1f} {cs:6.2f}" if t != "direct" else f"{'':7} {'':6}"
        print(f"{label[s]:20} {t:10} {rps:9.0f} {p50:8.3f} {p99:8.3f} {cpu_s} {err:6d}   {each}")
for way, what in (("down", "100 MiB download"), ("up", "50 MB upload")):
    for t in targets:
        print(f"{what:20} {t:10} {st.median(moved[(way, t)]):9.0f} MiB/s   "
              + " ".join(f"{v:.0f}" for v in moved[(way, t)]))

others = [t for t in targets if t not in ("direct", "kestrav")]
print("\nKestrav / other, medians of the same run (req/s and MiB/s: higher is better; "
      "p99 and CPU per request: lower is better)")
head = " ".join(f"{o:>9}" for o in others)
print(f"{'':20} | req/s {head} {'direct':>9} | p99 {head} | CPU/req {head}")
for s in label:
    k = med[(s, "kestrav")]
    rps = " ".join(f"{k[0] / med[(s, o)][0]:9.2f}" for o in others)
    p99 = " ".join(f"{k[2] / med[(s, o)][2]:9.2f}" for o in others)
    cpu = " ".join(f"{k[4] / med[(s, o)][4]:9.2f}" for o in others)
    print(f"{label[s]:20} |       {rps} {k[0] / med[(s, 'direct')][0]:9.2f} |     {p99} |         {cpu}")
for way, what in (("down", "100 MiB download"), ("up", "50 MB upload")):
    k = st.median(moved[(way, "kestrav")])
    ratios = " ".join(f"{k / st.median(moved[(way, o)]):9.2f}" for o in others)
    print(f"{what:20} | MiB/s {ratios} {k / st.median(moved[(way, 'direct')]):9.2f} |")
print("keep-alive rows: Kestrav serves one exchange per client connection (designed), "
      "so its clients reconnect for every request; the others keep them open.")
for name, (page, binary) in logs.items():
    print(f"traffic log of {name}: {page} KiB after 1,000 exchanges of 1 KiB pages, {binary} KiB "
          f"after 1,000 of 100 KiB binary bodies: ratio {binary / page:.2f} (goal <= 2)")
if ("close-100k", "ngx-close") in med:
    k, n = med[("close-100k", "kestrav")], med[("close-100k", "ngx-close")]
    print(f"goals: close 100 KiB req/s {k[0] / n[0]:.2f} (>= 1.0), CPU/req {k[4] / n[4]:.2f} (<= 1.0)")
if ("close-1k", "ngx-close") in med:
    k, n = med[("close-1k", "kestrav")], med[("close-1k", "ngx-close")]
    print(f"goals: close 1 KiB req/s {k[0] / n[0]:.2f} (>= 1.15), p99 {k[2] / n[2]:.2f} (<= 0.90)")
PY
