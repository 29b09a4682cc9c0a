#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for SECONDS
# (default 300) on its corpus in fuzz/corpus/NAME. Crashes are kept under
# fuzz/crashes/; add them to fuzz/regressions/NAME to keep them as tests.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKORVALE_FUZZ=ON -DKORVALE_TESTS=OFF \
  -DKORVALE_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
shopt -s nullglob
for bin in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$bin")
  corpus="fuzz/corpus/$name"
  mkdir -p "$corpus" fuzz/crashes
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -artifact_prefix=fuzz/crashes/ -print_final_stats=0 \
    "$work" "$corpus" fuzz/regressions/"$name" 2>&1 | tail -n 3
  rm -rf "$work"
done
