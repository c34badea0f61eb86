#!/usr/bin/env bash
# Launcher figures, side by side in one run: the time from a dev server's
# listen() to its route answering through the proxy, and the launcher's own
# start-up cost (`kestrav-cli -V` against /bin/true).
# Needs a built tree (make build) and root or unprivileged user namespaces.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$here/../../build/bin"

# A private network namespace with loopback up: ports 4761 and 8080 are ours.
if [ "${KESTRAV_BENCH_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec "${ns[@]}" env KESTRAV_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

python3 "$here/listen_to_route.py"

out="$(mktemp)"
hyperfine -N --warmup 50 --runs 500 --export-json "$out" "$bin/kestrav-cli -V" "/bin/true" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = {x["command"].split("/")[-1]: x for x in json.load(open(sys.argv[1]))["results"]}
cli, true = r["kestrav-cli -V"], r["true"]
print(f"kestrav-cli -V: {cli['mean']*1e3:.2f} ms ± {cli['stddev']*1e3:.2f}; "
      f"/bin/true: {true['mean']*1e3:.2f} ms ± {true['stddev']*1e3:.2f}; "
      f"ratio {cli['mean']/true['mean']:.2f}")
PY
rm -f "$out"
