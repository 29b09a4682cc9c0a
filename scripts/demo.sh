#!/usr/bin/env bash
# The whole flow on this machine: a test host with a proxy server and a
# subscription server in a network namespace, the helper (as root, with the
# networksetup stand-in) and the application window in a second one, and a
# ready subscription link. Refresh, pick a node, connect and watch the rates.
# Closing the window or Ctrl-C ends it and removes everything it made.
#
#   scripts/demo.sh [BUILD_DIR]     BUILD_DIR defaults to build
#
# Set KORVALE_KEEP_DEMO=1 to keep the work directory (logs) afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "demo: needs root (network namespaces, the helper)" >&2; exit 1; }
for f in app/korvale cmd/korvale-helper/korvale-helper cmd/korvale-helper/networksetup; do
  [ -x "$build/$f" ] || { echo "demo: $build/$f is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
done

# shellcheck source=../demo/lib.sh
source demo/lib.sh
work=$(mktemp -d /tmp/korvale-demo-XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  world_down
  if [ -n "${KORVALE_KEEP_DEMO:-}" ]; then
    echo "demo: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

world_up "$work"
echo "demo: test host up (proxy server $KV_HOST_ADDR:443 and :8443, web site $KV_TARGET_ADDR)" >&2
client_shell demo "$build"
