# Shared pieces of the proxy benchmarks: a throw-away nginx (upstream or
# reverse proxy) with its own config in a temporary directory, the proxy
# driver and the upload sink, free ports and process figures. Sourced by
# run.sh and load.sh.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
work=$(mktemp -d /tmp/kestrav-bench.XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

need() { command -v "$1" >/dev/null || { echo "missing $1 (run scripts/setup.sh)" >&2; exit 1; }; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

build_driver() {
  cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j4 --target kestrav_proxy_driver kestrav_upload_sink >/dev/null
  driver="$build/bench/proxy/kestrav_proxy_driver"
  upload_sink="$build/bench/proxy/kestrav_upload_sink"
}

# start_nginx NAME SERVER_BLOCK: runs nginx in the foreground (as a child of
# this script) with a config holding SERVER_BLOCK; sets nginx_pid.
start_nginx() {
  local name=$1 server=$2 dir="$work/$1"
  mkdir -p "$dir"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes ${NGINX_WORKERS:-auto};
worker_rlimit_nofile 65536;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 30;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { text/html html; application/octet-stream bin; }
  $server
}
CONF
  nginx -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# start_upstream PORT: nginx serving $work/www: small.html (a 547-byte page),
# 1k.html (a 1 KiB page), 100k.bin (100 KiB of random bytes), big.bin
# (100 MiB of random bytes) and slow/page.html (16 KiB sent at 8 KiB/s).
start_upstream() {
  local port=$1
  mkdir -p "$work/www/slow"
  python3 - "$work/www" <<'PY'
import os, sys
root = sys.argv[1]
small = "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body>" + \
        "<p>" + "x" * 480 + "</p></body></html>\n"
open(os.path.join(root, "small.html"), "w").write(small)
open(os.path.join(root, "1k.html"), "w").write(small + "<!--" + "k" * (1024 - len(small) - 8) + "-->\n")
open(os.path.join(root, "100k.bin"), "wb").write(os.urandom(100 << 10))
open(os.path.join(root, "slow", "page.html"), "w").write("y" * 16384)
with open(os.path.join(root, "big.bin"), "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(100):
        f.write(chunk)
PY
  start_nginx upstream "server {
    listen 127.0.0.1:$port backlog=4096;
    root $work/www;
    location /slow/ { limit_rate 8k; }
    large_client_header_buffers 4 2m;
  }"
  upstream_pid=$nginx_pid
  wait_port "$port"
}

# start_driver PORT ROUTE_PORT [NAME=PORT...]: the Kestrav proxy ($driver, or
# DRIVER_BIN when set) with route bench -> ROUTE_PORT and any further routes
# (LOOPS sets its number of event loops); its traffic log figures go to
# $work/driver.stats (STATS_NAME.stats when set).
start_driver() {
  local port=$1 route=$2 extra=()
  shift 2
  for r in "$@"; do extra+=(--route "$r"); done
  "${DRIVER_BIN:-$driver}" --port "$port" --route "bench=$route" "${extra[@]}" \
    --stats-file "$work/${STATS_NAME:-driver}.stats" ${LOOPS:+--loops $LOOPS} \
    >"$work/${STATS_NAME:-driver}.out" 2>&1 &
  driver_pid=$!
  pids+=("$driver_pid")
  wait_port "$port"
}

# start_sink PORT: the upload sink.
start_sink() {
  "$upload_sink" "$1" &
  pids+=("$!")
  wait_port "$1"
}

proc_figures() {  # threads fds rss_kib hwm_kib of PID
  local pid=$1
  local threads fds rss hwm
  threads=$(ls "/proc/$pid/task" | wc -l)
  fds=$(ls "/proc/$pid/fd" | wc -l)
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
  hwm=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status")
  echo "$threads $fds $rss $hwm"
}
