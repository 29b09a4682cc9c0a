#!/usr/bin/env bash
# Compiles every C and C++ source that needs no Apple framework for macOS
# 12.0 on Intel and on Apple Silicon (the Zig toolchain's copy of macOS's C
# library headers and libc++), then links korvale-helper for each. It fails on
# a Linux-only call or header in shared code, before any Mac sees it.
# Usage: scripts/check-macos-cross.sh [OUT_DIR]   (default build-macos-cross)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build-macos-cross}")"
# The toolchain: the ziglang package, installed once per version.
# shellcheck source=scripts/zig-env.sh
source scripts/zig-env.sh

# Only the header-only or platform-neutral headers of the libraries, never
# the rest of the host's /usr/include.
inc="$out/include"
mkdir -p "$inc"
ln -sfn /usr/include/nlohmann "$inc/nlohmann"
ln -sfn /usr/include/fmt "$inc/fmt"
ln -sfn "/usr/include/$(gcc -print-multiarch)/curl" "$inc/curl"
ln -sfn /usr/include/idn2.h "$inc/idn2.h"
ln -sfn /usr/include/gtest "$inc/gtest"
ln -sfn /usr/include/gmock "$inc/gmock"

# What CMake gives the test programs (paths of the build; unused here).
test_defs='-DKORVALE_SOURCE_DIR=\"\" -DKORVALE_BINARY_DIR=\"\" -DKORVALE_TOOL=\"\"'

# What a Mac build compiles: no *_linux.cpp, no Objective-C++ (.mm), and of
# the tests the suites a Mac runs (compiled only).
mapfile -t sources < <(find app internal cmd tools/korvale-tool \
  tests/base tests/model tests/store tests/coreconfig -name '*.cpp' \
  ! -name '*_linux.cpp' | sort)

version=$(sed -n 's/^project(korvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
build_for() {  # build_for TARGET: objects and the helper in OUT/TARGET
  local target=$1 dir="$out/$1"
  mkdir -p "$dir"
  # -include cfloat: Debian's GoogleTest 1.12 uses FLT_MAX without including
  # it, which only libstdc++ happens to provide (the Mac's newer one is fixed).
  local flags="-target $target -std=c++20 -DFMT_HEADER_ONLY -I$PWD -isystem $inc -include cfloat"
  # -O0: only whether it compiles and links matters here, and it is the fastest.
  flags+=" -DKORVALE_VERSION=\\\"$version\\\" -Wall -Wextra -Werror -O0"

  # Ninja keeps it incremental (header dependencies included) and parallel.
  {
    echo "rule cxx"
    echo "  command = $zig c++ $flags -MD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "  description = macOS $target \$in"
    echo "rule cxxtest"
    echo "  command = $zig c++ $flags $test_defs -MD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "  description = macOS $target \$in"
    echo "rule ar"
    echo "  command = rm -f \$out && $zig ar rcs \$out \$in"
    echo "rule link"
    echo "  command = $zig c++ -target $target -o \$out \$in"
    local objs=() core=() helper=() src obj rule
    for src in "${sources[@]}"; do
      obj="obj/${src%.cpp}.o"
      case "$src" in
        internal/core/*) core+=("$obj") rule=cxx ;;
        internal/helper/* | cmd/korvale-helper/*) helper+=("$obj") rule=cxx ;;
        tests/*) rule=cxxtest ;;
        *) rule=cxx ;;
      esac
      echo "build $obj: $rule $PWD/$src"
      objs+=("$obj")
    done
    # The helper as the bundle links it: its own objects, then the shared
    # library as an archive, so only what it really calls is pulled in (and a
    # call into code that needs libcurl or libidn2 fails the link).
    echo "build libkorvale_core.a: ar ${core[*]}"
    echo "build korvale-helper: link ${helper[*]} libkorvale_core.a"
    echo "default korvale-helper ${objs[*]}"
  } >"$dir/build.ninja.new"
  mv "$dir/build.ninja.new" "$dir/build.ninja"
  echo "macos-cross: ${#sources[@]} sources for $target"
  ninja -C "$dir" -j "$(nproc)" --quiet
  echo "macos-cross: korvale-helper: $(file -b "$dir/korvale-helper")"
  # What dyld will load (the names in its load commands, as otool -L shows
  # them): only the system's libraries, which a user's Mac has.
  local dylibs lib
  mapfile -t dylibs < <(llvm-objdump --macho --dylibs-used "$dir/korvale-helper" |
    sed -n 's/^[[:space:]]*\([^ ]*\) (compatibility.*/\1/p')
  for lib in "${dylibs[@]}"; do
    case "$lib" in
      /usr/lib/* | /System/*) ;;
      *) echo "macos-cross: korvale-helper needs $lib, which is not part of macOS" >&2; exit 1 ;;
    esac
  done
  echo "macos-cross: korvale-helper loads ${dylibs[*]}"
}

for target in x86_64-macos.12.0 aarch64-macos.12.0; do
  build_for "$target"
done
