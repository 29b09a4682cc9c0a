#!/usr/bin/env bash
# Builds the shared library, the helper, the application's library and the
# pure-code tests with clang 19 and libc++ 19 (the C++ library of the Mac
# runner's default Xcode), without -fexperimental-library, then runs those
# tests. It fails on anything of the standard library that libc++ lacks or
# hides, such as std::jthread. fmt is header-only and GoogleTest is built
# from Debian's sources, as their installed libraries use libstdc++.
# Usage: scripts/check-libcxx.sh [BUILD_DIR]   (default build-libcxx)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-libcxx}"
# At -O0: what it finds is in the headers and in the tests' results, and an
# optimised build would double the compile time for nothing more.
CC=clang-19 CXX=clang++-19 scripts/build.sh "$dir" -DKORVALE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DKORVALE_FMT_HEADER_ONLY=ON -DKORVALE_GTEST_SOURCE=/usr/src/googletest -DKORVALE_BENCH=OFF \
  -- korvale_core_base korvale_core_model korvale_core_store korvale_core_subscription \
  korvale_core_coreconfig korvale_core_link korvale_core_latency korvale_core_launchagent \
  korvale_helper_lib korvale-helper korvale_app \
  base_tests model_tests store_tests config_tests
cd "$dir"
ctest --output-on-failure -j "$(nproc)" -L '^(base|model|store|coreconfig)$'
