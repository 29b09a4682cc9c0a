#!/usr/bin/env bash
# Runs connected.world.js (or the *.world.js file given) inside the demo
# world (demo/lib.sh: the test host with proxy and subscription servers, the
# client namespaces with the helper's layout).
# Usage: run-connected.sh BUILD_DIR [FILE.world.js]
set -euo pipefail
build=$(cd "${1:?usage: run-connected.sh BUILD_DIR [FILE.world.js]}" && pwd)
file=${2:-connected.world.js}
root=$(cd "$(dirname "$0")/../.." && pwd)
for f in app/korvale cmd/korvale-helper/korvale-helper cmd/korvale-helper/networksetup; do
  [ -x "$build/$f" ] || { echo "FAIL: $build/$f is missing (build it first)"; exit 1; }
done
# shellcheck source=../../demo/lib.sh
source "$root/demo/lib.sh"
work=$(mktemp -d /tmp/korvale-ui-connected-XXXXXX)
cleanup() {
  world_down
  rm -rf "$work"
}
trap cleanup EXIT
world_up "$work"
export KV_BUILD="$build" KORVALE_BINARY="$build/app/korvale"
export KORVALE_UI_ARTIFACTS="${KORVALE_UI_ARTIFACTS:-$build/ui-artifacts}"
client_shell exec node --test "$root/tests/ui/$file"
