#!/usr/bin/env bash
# Inspector page benchmark, one command: the request list at the traffic
# log's bound (1,000 rows) with 1,000-character paths holding a control
# every third character, which the page writes out, against the same number
# of plain paths of the same length, side by side in one headless Chromium
# (Debian's, driven by playwright-core), each set on a test host of its own,
# measured in alternation: the median frame while scrolling the list to the
# bottom and back, a filter keystroke (to the frame that shows it, and its
# script and layout) and the nodes the list holds. Prints the figures and
# the ratios of the marked set to the plain one.
# Needs a built tree with the page tests (cmake --build build) and their
# npm packages (scripts/setup.sh).
#   bench/ui/run.sh   (ROUNDS=3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build"
host="$build/tests/ui/kestrav_ui_host"
private="$build/tests/ui/kestrav_private_network"
for program in "$host" "$private"; do
  [ -x "$program" ] || { echo "missing $program: build the tree first" >&2; exit 1; }
done
# Its own network namespace: the hosts' ports and the browser see only each other.
KESTRAV_UI_HOST="$host" KESTRAV_SCREENSHOT_DIR="$build/screenshots/bench" \
  "$private" node "$here/inspector_rows.mjs" "${ROUNDS:-3}"
