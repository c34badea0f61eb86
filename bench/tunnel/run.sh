#!/usr/bin/env bash
# Builds and runs the tunnel benchmark: one stream and 16 parallel streams
# through the agent and the test relay on loopback, each direction, against
# one plain TLS connection with the same settings; prints the ratios.
#   bench/tunnel/run.sh [MiB per run]     (default 512)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAV_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target tunnel_bench >/dev/null
"$build/bench/tunnel_bench" "${1:-512}"
