#!/usr/bin/env bash
# Sets up the machine, builds what the demo runs (the window, the helper and
# the stand-ins of the Mac's tools; no tests or benchmarks) and runs the
# whole flow: the demo world of scripts/demo.sh with the application window.
# Its own messages start with "run:" (the build's) or "korvale-demo:".
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../demo/programs.sh
source demo/programs.sh
scripts/setup.sh
echo "run: building the demo's programs in build/ ($DEMO_TARGETS)" >&2
# shellcheck disable=SC2086  # one word per target
scripts/build.sh build -- $DEMO_TARGETS
exec scripts/demo.sh build
