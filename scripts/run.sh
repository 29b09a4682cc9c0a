#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the whole flow: the demo
# world of scripts/demo.sh with the application window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec scripts/demo.sh build
