#!/usr/bin/env bash
# The window's memory and CPU beside a bare WebKitGTK window, in one run on
# one X server inside the demo world (demo/lib.sh); see
# bench/footprint/measure.js for what is measured. The output is kept in
# bench/results/footprint.txt. Usage: bench/footprint.sh [BUILD_DIR] [steps|hidden]
# KV_BENCH_SECONDS (seconds per state) and KV_BENCH_STARTS (starts timed to
# the first paint) shorten a run while trying things; such a run is printed
# only, not kept. "steps" runs bench/footprint/steps.js instead (the web
# process's memory after each step of a connect), "hidden" runs
# bench/footprint/hidden.js (what wakes a hidden window, by thread and by
# page event); both printed only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for f in app/korvale bench/bare_window cmd/korvale-helper/korvale-helper; do
  [ -x "$build/$f" ] || { echo "footprint: $build/$f is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
done
# shellcheck source=../demo/lib.sh
source "$root/demo/lib.sh"
work=$(mktemp -d /tmp/korvale-footprint-XXXXXX)
trap 'world_down; rm -rf "$work"' EXIT
world_up "$work"
export KV_BUILD="$build"
script=measure.js
out="$root/bench/results/footprint.txt"
case "${2:-}" in steps | hidden) script=$2.js ;; esac
if [ -n "${KV_BENCH_SECONDS:-}${KV_BENCH_STARTS:-}" ] || [ "$script" != measure.js ]; then out="$work/footprint.txt"; fi
{
  echo "# bench/footprint.sh on $(uname -srm), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "# build: $build ($(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)), WebKitGTK $(pkg-config --modversion webkit2gtk-4.1)"
  echo "# window ${KV_BENCH_SECONDS:-30} s per state; PSS/USS/RSS summed over the program and its web and network processes"
  client_shell exec node "$root/bench/footprint/$script"
} | tee "$out.new"
mv "$out.new" "$out"
