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
# With BASE=<commit>, the benchmark is also built from that commit, and the
# two builds take turns round by round (one round each, their order
# alternating) against the same server and file; their download speeds
# through the share and the ratio are printed instead. BASE_BUILD=<a build
# directory made already, of another tree> takes its bench/share_bench the
# same way, as it was built; BUILD_TYPE (Release by default) is this tree's,
# to match that build's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build-bench}
rounds=${1:-3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DKESTRAV_TESTS=OFF >/dev/null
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

if [[ -z "${BASE:-}" && -z "${BASE_BUILD:-}" ]]; then
  "$build/bench/share_bench" "$port" "$server" /small.txt /large.bin "$size" "$rounds"
  echo
  "$build/bench/backend_answer" 400
  exit 0
fi

if [[ -n "${BASE_BUILD:-}" ]]; then
  base_build=$BASE_BUILD
  BASE=$BASE_BUILD
else
  # The commit's sources, outside this tree, with a build directory of their own.
  base_src="$www/base"
  mkdir -p "$base_src"
  git archive "$BASE" | tar -x -C "$base_src"
  base_build="$base_src/$build"
  cmake -S "$base_src" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DKESTRAV_TESTS=OFF >/dev/null
  cmake --build "$base_build" -j 4 --target share_bench >/dev/null
fi

# MiB/s through the share in one round of a build's benchmark.
share_speed() {
  "$1/bench/share_bench" "$port" "$server" /small.txt /large.bin "$size" 1 |
    awk '/through the share/ {print $4}'
}
declare -a now base
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    now+=("$(share_speed "$build")")
    base+=("$(share_speed "$base_build")")
  else
    base+=("$(share_speed "$base_build")")
    now+=("$(share_speed "$build")")
  fi
  echo "round $r: this tree ${now[-1]} MiB/s, $BASE ${base[-1]} MiB/s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
m_now=$(median "${now[@]}")
m_base=$(median "${base[@]}")
ratios=()
for i in "${!now[@]}"; do ratios+=("$(awk -v a="${now[$i]}" -v b="${base[$i]}" 'BEGIN {printf "%.3f", a/b}')"); done
echo
echo "100 MiB download through the share, $rounds alternating rounds, medians:"
echo "  this tree  $m_now MiB/s"
echo "  $BASE  $m_base MiB/s"
echo "  this tree / $BASE: median $(median "${ratios[@]}") (per round: ${ratios[*]})"
