#!/usr/bin/env bash
# Measures the whole system in the demo world (demo/lib.sh) and keeps the
# output in bench/results/system.txt: connect-to-connected time (median of
# 10), resident memory and CPU of the helper and of the application with its
# web processes, idle and connected, and of the controller without a window
# (bench/controller_memory). Usage: bench/system.sh [BUILD_DIR]
# KV_BENCH_SECONDS and KV_BENCH_CONNECTS shorten a run while trying things;
# such a run is printed only, not kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=../demo/lib.sh
source "$root/demo/lib.sh"
work=$(mktemp -d /tmp/korvale-bench-XXXXXX)
trap 'world_down; rm -rf "$work"' EXIT
world_up "$work"
export KV_BUILD="$build" KORVALE_BINARY="$build/app/korvale" KORVALE_UI_ARTIFACTS="$work/artifacts"
out="$root/bench/results/system.txt"
if [ -n "${KV_BENCH_SECONDS:-}${KV_BENCH_CONNECTS:-}" ]; then out="$work/system.txt"; fi
{
  echo "# bench/system.sh on $(uname -srm), $(nproc) cores, $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "# build: $build ($(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2))"
  client_shell exec node "$root/bench/system/measure.js"
} | tee "$out.new"
mv "$out.new" "$out"
