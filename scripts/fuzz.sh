#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for SECONDS
# (default 300) on its corpus in fuzz/corpus/NAME. Crashes are kept under
# fuzz/crashes/; add them to fuzz/regressions/NAME to keep them as tests.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKORVALE_FUZZ=ON -DKORVALE_TESTS=OFF \
  -DKORVALE_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -- fuzz/all
shopt -s nullglob
for bin in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$bin")
  corpus="fuzz/corpus/$name"
  mkdir -p "$corpus" fuzz/crashes
  work=$(mktemp -d)
  dirs=("$work" "$corpus")
  if [ -d "fuzz/regressions/$name" ]; then dirs+=("fuzz/regressions/$name"); fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -artifact_prefix=fuzz/crashes/ "${dirs[@]}" \
    >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "fuzz: $name FAILED; the input is kept under fuzz/crashes/" >&2
    exit 1
  fi
  tail -n 1 "$work.log"
  rm -f "$work.log"
  rm -rf "$work"
done
