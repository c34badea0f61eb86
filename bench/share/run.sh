#!/usr/bin/env bash
# Builds and runs the share benchmark: a development server (python's
# http.server) with a 100 MiB file, one public share of it through the
# benchmark's fast relay on loopback, the time until its first public
# request is answered, and the 100 MiB download through the share against
# one plain TLS stream and against the server itself, in alternating rounds
# (medians), with the CPU of every thread of agent, forwarder, relay and
# server during the share downloads.
# Then the account manager's resident memory while the backend sends a
# 400 MiB answer.
#   bench/share/run.sh [rounds]     (default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAV_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target share_bench backend_answer >/dev/null

www=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; rm -rf "$www"' EXIT
size=$((100 * 1024 * 1024))
head -c "$size" /dev/urandom > "$www/large.bin"
echo hello > "$www/small.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/small.txt" && break; sleep 0.05; done
"$build/bench/share_bench" "$port" "$server" /small.txt /large.bin "$size" "${1:-3}"
echo
"$build/bench/backend_answer" 400
