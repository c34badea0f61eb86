#!/usr/bin/env bash
# Builds and runs the tunnel benchmark: one stream and 16 parallel streams
# through the agent and the test relay on loopback, each direction, against
# one plain TLS connection with the same settings. Runs alternate between
# plain and tunnel in each round; the medians of the rounds' ratios are
# printed, with the agent's CPU time per GiB against the plain TLS peer.
#   bench/tunnel/run.sh [MiB per run] [rounds]     (defaults 512, 9)
# Further arguments go to the program (--dir=down|up, --only=...).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAV_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target tunnel_bench >/dev/null
"$build/bench/tunnel_bench" --mib="${1:-512}" --rounds="${2:-9}" "${@:3}"
