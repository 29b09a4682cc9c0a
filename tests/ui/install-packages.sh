#!/usr/bin/env bash
# Makes sure the UI tests' npm packages (package-lock.json) are installed in
# tests/ui/node_modules; the test command installs them, the program never
# needs them. Quiet when they are present already; says how to get them when
# npm cannot.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.package-lock.json
if [ -f "$stamp" ] && [ ! package-lock.json -nt "$stamp" ] && [ -f node_modules/axe-core/axe.min.js ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "FAIL: the UI tests need their npm packages and npm is missing: install Node.js with npm" \
    "(scripts/setup.sh does), then run: npm ci --prefix tests/ui" >&2
  exit 1
fi
echo "installing the UI tests' npm packages into tests/ui/node_modules"
if ! npm ci --no-audit --no-fund --loglevel=error; then
  echo "FAIL: npm ci could not install the UI tests' packages (it needs the npm registry);" \
    "run it by hand: npm ci --prefix $(pwd)" >&2
  exit 1
fi
