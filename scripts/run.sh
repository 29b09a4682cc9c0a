#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/app/korvale
