#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs every test:
# the normal build (all tests, UI included) and the deliberate faults its
# tests must catch (scripts/mutants.sh), the macOS checks (libc++ 19, the Mac
# workflow's build configured for Darwin 12.0 on Intel and Apple Silicon and
# its test labels run in a Mac-like file system; the libcurl names are a lint
# test), ASan+UBSan
# and TSan builds (unit and integration tests), and short fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --for-tests
# One compiler cache for every stage, as scripts/build.sh sets it: the stages
# that run cmake themselves (the Darwin build) would otherwise use ccache's
# own default directory and hash absolute paths, so that a fresh clone (a CI
# runner) found nothing of theirs in the cache it restored.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/korvale/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
# Most tests wait on real processes and sockets, so twice the cores keeps the
# machine busy without starving the ones that measure time limits.
jobs=$(( $(nproc) * 2 ))

echo "== build: release"
scripts/build.sh build -DKORVALE_WERROR=ON
echo "== test: release"
since=$(date +%s)
# Every test has a time limit of its label (tests/CMakeLists.txt); --timeout
# only covers one that was given none.
(cd build && ctest --output-on-failure -j "$jobs" --timeout 60)
scripts/check-leftovers.sh build "$since"
echo "== mutants: deliberate faults the tests must catch"
since=$(date +%s)
mutants=${KORVALE_MUTANTS_DIR:-${TMPDIR:-/tmp}/korvale-mutants}
KORVALE_MUTANTS_DIR=$mutants scripts/mutants.sh
scripts/check-leftovers.sh "$mutants/build" "$since"

# The Mac's toolchain from here: its C++ library (libc++ 19) and its C
# library headers with deployment target 12.0 (through Zig).
echo "== macOS: libc++ 19 build and pure-code tests"
scripts/check-libcxx.sh build-libcxx
# scripts/check-macos-cross.sh (a quick check by hand) is not run here: the
# Darwin build below compiles the same sources with the same Zig toolchain
# for the same two targets, tests included, and links the helper too.
echo "== macOS: the workflow's targets built for Darwin, its labels run Mac-like"
scripts/check-darwin-build.sh build-darwin build

echo "== build: asan+ubsan"
# With clang: GCC's UBSan instrumentation doubles the compile time at -O0
# (the release build above is GCC's, so both compilers see every source).
scripts/build.sh build-asan -DKORVALE_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DKORVALE_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
echo "== test: asan+ubsan"
since=$(date +%s)
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 360 -LE 'ui|system|lint')
scripts/check-leftovers.sh build-asan "$since"

echo "== build: tsan"
# Only the suites whose code runs threads, and only their programs: the
# records, the core's configuration (its documents, and the real core run on
# them), the networksetup stand-in, the login item and the packaging scripts
# are single-threaded, and TSan finds nothing there that the other runs would
# not (the core-run suites alone start the real core over a hundred times, six
# times slower under TSan). The window (ui) is not run under the sanitizers.
tsan_labels=(base store latency subscription proxy shell helper link app)
scripts/build.sh build-tsan -DKORVALE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DKORVALE_BENCH=OFF \
  -- "${tsan_labels[@]/#/tests-}"
echo "== test: tsan"
since=$(date +%s)
# report_signal_unsafe=0: the application's fatal-signal handler logs the
# fault with a stack trace on its way out, which is signal-unsafe by nature.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0" \
  ctest --output-on-failure -j "$jobs" --timeout 360 \
  -L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$" -LE '^ui$' --no-tests=error)
scripts/check-leftovers.sh build-tsan "$since"

echo "== fuzz: short runs"
scripts/fuzz.sh 20

echo "== all tests passed"
