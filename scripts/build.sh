#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh DIR [cmake args...] [-- ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
args=()
while (($#)) && [ "$1" != "--" ]; do args+=("$1"); shift; done
if (($#)); then shift; fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/korvale/ccache}"
# Paths below the tree are hashed relative to it, and not the build
# directory: a copy of the tree elsewhere (the mutation check's scratch copy)
# then finds what this tree compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
# Settings given again reach a tree that is already configured, too.
if [ ! -f "$dir/build.ninja" ] || ((${#args[@]})); then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
cmake --build "$dir" ${1:+--target "$@"}
