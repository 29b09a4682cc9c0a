#!/usr/bin/env bash
# How long a subscription's automatic choice takes to carry requests again
# after the server of its node in use stops, and what its tests cost: runs
# the real-core test AutoSelectWorld (tests/app/auto_select_real_test.cpp:
# the real helper and core, two Trojan servers on a test host) RUNS times and
# keeps the figures in bench/results/auto-select-failover.txt.
# Usage: bench/auto_select_failover.sh [BUILD_DIR]; needs root (namespaces).
# RUNS (default 5) repeats the failover; PROBE_SECONDS (default 180) is how
# long the last run keeps the connection in use before and after the stop,
# to count the group's test requests per node and minute (0 skips that).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tests="$build/tests/app/app_tests"
[ -x "$tests" ] || { echo "failover: $tests is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
runs=${RUNS:-5}
probe=${PROBE_SECONDS:-180}
work=$(mktemp -d /tmp/korvale-failover-XXXXXX)
trap 'rm -rf "$work"' EXIT
for i in $(seq "$runs"); do
  if [ "$i" -eq "$runs" ] && [ "$probe" -gt 0 ]; then export KORVALE_PROBE_COST_SECONDS="$probe"; fi
  KORVALE_FAILOVER_REPORT="$work/report.txt" "$tests" --gtest_filter='AutoSelectWorld.*' \
    >"$work/run-$i.log" 2>&1 || { cat "$work/run-$i.log" >&2; exit 1; }
done
out="$root/bench/results/auto-select-failover.txt"
{
  echo "# bench/auto_select_failover.sh on $(uname -srm), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "# $runs runs; time from stopping the node's server to the first request through the proxy that succeeds (a try every 200 ms, 3 s each)"
  grep '^failover_ms ' "$work/report.txt" | awk '{print "failover_ms", $2}'
  grep '^failover_ms ' "$work/report.txt" | awk '{s+=$2; if ($2>m) m=$2} END {printf "failover_ms_mean %.0f\nfailover_ms_max %d\n", s/NR, m}'
  if [ "$probe" -gt 0 ]; then
    echo "# the last run held the connection in use ${probe} s before and ${probe} s after the stop; test requests that reached the target"
    grep '^probe_' "$work/report.txt"
  fi
} | tee "$out"
