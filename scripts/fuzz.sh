#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and runs
# each for FUZZ_SECONDS (default 300) seconds, in parallel.
#   scripts/fuzz.sh                 build and run every target
#   scripts/fuzz.sh --build-only    build only (CI)
#   scripts/fuzz.sh NAME...         run only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-300}

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRAV_FUZZ=ON -DKESTRAV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
[ "${1:-}" = "--build-only" ] && exit 0

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -executable -printf '%f\n' | sort)
fi
mkdir -p fuzz-corpus
pids=()
for t in "${targets[@]}"; do
  mkdir -p "fuzz-corpus/$t"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="fuzz-corpus/$t-" "fuzz-corpus/$t" "${seeds[@]}" \
    >"fuzz-corpus/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then r=ok; else r=FAILED; status=1; fi
  execs=$(grep -E '^stat::number_of_executed_units' "fuzz-corpus/${targets[$i]}.log" | awk '{print $2}')
  echo "${targets[$i]}: $r, ${execs:-?} executions (log: fuzz-corpus/${targets[$i]}.log)"
done
exit $status
