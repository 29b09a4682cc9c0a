#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the product's own
# sources (internal/, app/, cmd/) as the build tree BUILD_DIR compiled them
# (its compile_commands.json). Prints every finding; fails when there is any.
set -euo pipefail
root=${1:?usage: clang_tidy.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: clang_tidy.sh SOURCE_DIR BUILD_DIR}
command -v run-clang-tidy >/dev/null || { echo "run-clang-tidy is not installed (scripts/setup.sh installs clang-tidy)" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The file pattern is a regular expression over absolute paths.
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "^$root/(internal|app|cmd)/" >"$log" 2>&1 || true
if grep -qE '(warning|error): ' "$log"; then
  grep -E -A3 '(warning|error): ' "$log" | sed 's/\x1b\[[0-9;]*m//g'
  echo "clang-tidy: $(grep -cE '(warning|error): ' "$log") finding(s)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
