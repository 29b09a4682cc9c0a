#!/usr/bin/env bash
# The whole flow on this machine: a test host with a proxy server and a
# subscription server in a network namespace, the helper (as root, with the
# networksetup stand-in) and the application window in a second one, and a
# ready subscription link. Refresh, pick a node, connect and watch the rates.
# Closing the window or Ctrl-C ends it and removes everything it made.
#
#   scripts/demo.sh [BUILD_DIR]     BUILD_DIR defaults to build
#
# The demo's own messages start with "korvale-demo:"; the window's log goes
# to BUILD_DIR/demo-logs/korvale.log and the helper's is copied beside it at
# the end (both named when the demo starts and ends).
# Set KORVALE_KEEP_DEMO=1 to keep the work directory afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
# shellcheck source=../demo/programs.sh
source demo/programs.sh
[ "$(id -u)" -eq 0 ] || { echo "korvale-demo: needs root (network namespaces, the helper)" >&2; exit 1; }
# What the demo runs: the window, the helper and the stand-ins of the Mac's
# tools (scripts/run.sh builds exactly these).
for f in $DEMO_PROGRAMS; do
  [ -x "$build/$f" ] || { echo "korvale-demo: $build/$f is missing; build first (scripts/run.sh)" >&2; exit 1; }
done
KV_DEMO_LOGS="$build/demo-logs"
mkdir -p "$KV_DEMO_LOGS"
export KV_DEMO_LOGS

# shellcheck source=../demo/lib.sh
source demo/lib.sh
work=$(mktemp -d /tmp/korvale-demo-XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  world_down
  if [ -n "${KORVALE_KEEP_DEMO:-}" ]; then
    echo "korvale-demo: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

world_up "$work"
echo "korvale-demo: test host up (proxy server $KV_HOST_ADDR:443 and :8443, web site $KV_TARGET_ADDR)" >&2
client_shell demo "$build"
