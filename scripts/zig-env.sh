#!/usr/bin/env bash
# Sourced by the macOS cross checks: installs the pinned ziglang package once
# into ~/.cache/korvale and sets `zig` (the compiler driver's path) and Zig's
# cache directory.
zig_version=0.17.1
zig_cache="${XDG_CACHE_HOME:-$HOME/.cache}/korvale"
zig_dir="$zig_cache/ziglang-$zig_version"
if [ ! -f "$zig_dir/ziglang/__init__.py" ]; then
  echo "zig: installing ziglang $zig_version"
  python3 -m pip install --quiet --disable-pip-version-check --no-deps \
    --target "$zig_dir.tmp" "ziglang==$zig_version"
  rm -rf "$zig_dir" && mv "$zig_dir.tmp" "$zig_dir"
fi
export ZIG_GLOBAL_CACHE_DIR="$zig_cache/zig-cache"
# shellcheck disable=SC2034  # used by the scripts that source this one
zig="$zig_dir/ziglang/zig"
