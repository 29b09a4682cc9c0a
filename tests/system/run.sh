#!/usr/bin/env bash
# One full-system case: builds the demo world (demo/lib.sh: a test host with
# the proxy and subscription servers, the client namespaces with the helper's
# layout) and runs tests/system/cases.js CASE inside it.
# Usage: run.sh BUILD_DIR CASE
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR CASE}" && pwd)
case=${2:?usage: run.sh BUILD_DIR CASE}
root=$(cd "$(dirname "$0")/../.." && pwd)
for f in app/korvale cmd/korvale-helper/korvale-helper cmd/korvale-helper/networksetup; do
  [ -x "$build/$f" ] || { echo "FAIL: $build/$f is missing (build it first)"; exit 1; }
done
command -v node >/dev/null || { echo "FAIL: node is needed (scripts/setup.sh installs it)"; exit 1; }
command -v WebKitWebDriver >/dev/null || { echo "FAIL: WebKitWebDriver is needed (scripts/setup.sh installs it)"; exit 1; }

# shellcheck source=../../demo/lib.sh
source "$root/demo/lib.sh"
work=$(mktemp -d "/tmp/korvale-system-$case-XXXXXX")
cleanup() {
  world_down
  if [ -z "${KORVALE_KEEP_TMP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT
world_up "$work"
export KV_BUILD="$build" KORVALE_BINARY="$build/app/korvale"
export KORVALE_UI_ARTIFACTS="${KORVALE_UI_ARTIFACTS:-$build/system-artifacts}"
client_shell exec node "$root/tests/system/cases.js" "$case"
