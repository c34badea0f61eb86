#!/usr/bin/env bash
# Runs every benchmark in turn; each prints its own figures and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in bench/*/run.sh; do
  echo "== $b"
  bash "$b"
done
