#!/usr/bin/env bash
# The node list with 89,241 nodes (an 8 MiB subscription) in the real window:
# tab switch and search times, measured in the page (bench/node_list/measure.js).
# Runs like a UI test: its own X server inside a network namespace with only
# loopback (tests/ui/run-isolated.sh; needs root). The output is kept in
# bench/results/node-list.txt. Usage: bench/node_list.sh [BUILD_DIR]
# KV_NODES and KV_RUNS change the list and the runs; such a run is printed
# only, not kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/app/korvale" ] || { echo "node_list: $build/app/korvale is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
[ -d "$root/tests/ui/node_modules" ] || { echo "node_list: tests/ui/node_modules is missing (npm ci --prefix tests/ui)" >&2; exit 1; }
out="$root/bench/results/node-list.txt"
if [ -n "${KV_NODES:-}${KV_RUNS:-}" ]; then out=$(mktemp /tmp/korvale-node-list-XXXXXX.txt); fi
export KORVALE_BINARY="$build/app/korvale"
{
  echo "# bench/node_list.sh on $(uname -srm), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "# build: $build ($(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)), WebKitGTK $(pkg-config --modversion webkit2gtk-4.1), window 430 x 800 on Xvfb"
  "$root/tests/ui/run-isolated.sh" node "$root/bench/node_list/measure.js"
} | tee "$out.new"
mv "$out.new" "$out"
