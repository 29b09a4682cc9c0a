#!/usr/bin/env bash
# What the Mac workflow's Build and Unit tests steps meet, found from Linux:
#
# 1. The whole project configured for Darwin (macOS 12.0, Intel and Apple
#    Silicon) with cmake/darwin-zig-toolchain.cmake, and every target the
#    workflow's Build step names built at -O0 as the workflow builds it: the
#    programs for both, the tests for Apple Silicon (its runner). There is no
#    Apple SDK here, so the AppKit shell (.mm) is left out and the application
#    is compiled but not linked; the third-party libraries are header copies
#    and link stubs made from the host's libraries (the symbols they export):
#    a call that macOS lacks, or a target that is not there, fails as on a Mac.
# 2. The Mac's test labels of the Linux build BUILD_DIR run in a file system
#    laid out like a Mac's where it matters to them: no /proc, and /tmp a
#    link to /private/tmp (needs root, as the rest of the tests).
#
# Usage: scripts/check-darwin-build.sh [OUT_DIR [BUILD_DIR]]
#        (defaults build-darwin and build)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out="$(realpath -m "${1:-build-darwin}")"
linux_build="$(realpath -m "${2:-build}")"
skip_run=${KORVALE_DARWIN_SKIP_RUN:-}  # set: only the Darwin build
workflow=.github/workflows/macos.yml
# shellcheck source=scripts/zig-env.sh
source scripts/zig-env.sh
multiarch=$(gcc -print-multiarch)
libdir=/usr/lib/$multiarch

# The targets and the test labels, as the workflow names them.
mapfile -t targets < <(sed -n '/- name: Build$/,/^$/p' "$workflow" | grep -e '--target ' |
  sed 's/.*--target //; s/ *[|&2]>.*//; s/ *|.*//' | tr ' ' '\n' | grep -E '^[A-Za-z_-]+$')
labels=$(sed -n 's/^ *MACOS_TEST_LABELS: *"\(.*\)"$/\1/p' "$workflow")
if [ "${#targets[@]}" -eq 0 ] || [ -z "$labels" ]; then
  echo "darwin: no targets or labels found in $workflow" >&2
  exit 1
fi

# --- the prefix: headers, link stubs, CMake packages -------------------------

# exported_symbols LIB: the names a Linux shared library exports, without
# their symbol versions.
exported_symbols() {
  nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRWVi]$/ {print $3}' | sed 's/@.*//' | sort -u
}

# write_tbd FILE INSTALL_NAME [LIB]: a text stub of a dylib (what the SDK
# ships for the system's libraries), exporting LIB's names.
write_tbd() {
  local symbols=""
  if [ -n "${3:-}" ]; then symbols=$(exported_symbols "$3" | sed 's/^/_/' | paste -sd, -); fi
  cat >"$1" <<EOF
--- !tapi-tbd
tbd-version: 4
targets: [ x86_64-macos, arm64-macos ]
install-name: '$2'
current-version: 1
compatibility-version: 1
exports:
  - targets: [ x86_64-macos, arm64-macos ]
    symbols: [ $symbols ]
...
EOF
}

# write_package DIR NAME TARGET [DEFINITIONS]: a CMake package whose one
# target is an interface on the prefix's headers.
write_package() {
  mkdir -p "$1/lib/cmake/$2"
  cat >"$1/lib/cmake/$2/$2Config.cmake" <<EOF
if(NOT TARGET $3)
  add_library($3 INTERFACE IMPORTED)
  set_target_properties($3 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$1/include"
    INTERFACE_COMPILE_DEFINITIONS "${4:-}")
endif()
EOF
  # Any version asked for is the one there.
  printf 'set(PACKAGE_VERSION 99)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' \
    >"$1/lib/cmake/$2/$2ConfigVersion.cmake"
}

make_prefix() {  # make_prefix DIR ARCH
  local dir=$1 arch=$2 zig_arch=$2
  [ "$arch" = arm64 ] && zig_arch=aarch64
  local target="$zig_arch-macos.12.0"
  mkdir -p "$dir/bin" "$dir/include/openssl" "$dir/lib/pkgconfig" "$dir/Frameworks"

  # Zig's copies of macOS's float.h and math.h shut each other out (the one
  # included second defines nothing), and Debian's GoogleTest 1.12 uses
  # FLT_MAX without including <cfloat>: math.h first, the two limits given.
  printf '#!/bin/sh\nexec %s cc -target %s "$@"\n' "$zig" "$target" >"$dir/bin/cc"
  printf '#!/bin/sh\nexec %s c++ -target %s -include cmath -DFLT_MAX=__FLT_MAX__ -DDBL_MAX=__DBL_MAX__ "$@"\n' \
    "$zig" "$target" >"$dir/bin/c++"
  printf '#!/bin/sh\nexec %s ar "$@"\n' "$zig" >"$dir/bin/ar"
  printf '#!/bin/sh\nexec %s ranlib "$@"\n' "$zig" >"$dir/bin/ranlib"
  chmod +x "$dir"/bin/*

  # Headers of the libraries (header-only, or platform-neutral declarations).
  local h
  for h in nlohmann fmt curl; do
    [ -e "/usr/include/$h" ] && ln -sfn "/usr/include/$h" "$dir/include/$h"
  done
  ln -sfn "/usr/include/$multiarch/curl" "$dir/include/curl"
  for h in idn2.h zlib.h zconf.h httplib.h; do ln -sfn "/usr/include/$h" "$dir/include/$h"; done
  for h in /usr/include/openssl/* "/usr/include/$multiarch/openssl/"*; do
    ln -sfn "$h" "$dir/include/openssl/"
  done
  write_package "$dir" nlohmann_json nlohmann_json::nlohmann_json
  write_package "$dir" fmt fmt::fmt-header-only FMT_HEADER_ONLY=1
  # Debian's cpp-httplib header declares only (its code is a Linux library):
  # the subscription tests are linked against a stub of the names they call.
  write_package "$dir" httplib httplib::httplib "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT"
  echo "set_property(TARGET httplib::httplib APPEND PROPERTY INTERFACE_LINK_LIBRARIES $dir/lib/libcpp-httplib.tbd)" \
    >>"$dir/lib/cmake/httplib/httplibConfig.cmake"

  # The system's libraries as the SDK has them, Homebrew's OpenSSL likewise.
  write_tbd "$dir/lib/libcurl.tbd" /usr/lib/libcurl.4.dylib "$libdir/libcurl.so.4"
  write_tbd "$dir/lib/libz.tbd" /usr/lib/libz.1.dylib "$libdir/libz.so.1"
  write_tbd "$dir/lib/libiconv.tbd" /usr/lib/libiconv.2.dylib
  write_tbd "$dir/lib/libssl.tbd" /usr/local/opt/openssl@3/lib/libssl.3.dylib "$libdir/libssl.so.3"
  write_tbd "$dir/lib/libcrypto.tbd" /usr/local/opt/openssl@3/lib/libcrypto.3.dylib "$libdir/libcrypto.so.3"
  mkdir -p "$dir/Frameworks/CoreFoundation.framework"
  write_tbd "$dir/Frameworks/CoreFoundation.framework/CoreFoundation.tbd" \
    /System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation
  # libidn2 and libunistring are linked statically on a Mac: archives of
  # empty functions with libidn2's names.
  exported_symbols "$libdir/libidn2.so.0" | sed 's/.*/void &(void) {}/' >"$dir/idn2_stub.c"
  echo 'void korvale_unistring_stub(void) {}' >"$dir/unistring_stub.c"
  for h in idn2 unistring; do
    "$dir/bin/cc" -c -O0 -w "$dir/${h}_stub.c" -o "$dir/${h}_stub.o"
    rm -f "$dir/lib/lib$h.a" && "$dir/bin/ar" rcs "$dir/lib/lib$h.a" "$dir/${h}_stub.o"
  done
}

# The httplib names the subscription tests' objects call, as a dylib stub.
write_httplib_stub() {  # write_httplib_stub BUILD_DIR PREFIX
  local objs
  mapfile -t objs < <(ninja -C "$1" -t query tests/subscription/subscription_tests |
    sed -n '/^  input:/,/^  outputs:/p' | grep -E '\.o$' | sed 's/^ *//')
  local symbols
  symbols=$(cd "$1" && llvm-nm-14 -u -j "${objs[@]}" 2>/dev/null | grep -E '7httplib' | sort -u | paste -sd, -)
  cat >"$2/lib/libcpp-httplib.tbd" <<EOF
--- !tapi-tbd
tbd-version: 4
targets: [ x86_64-macos, arm64-macos ]
install-name: '/usr/local/lib/libcpp-httplib.dylib'
current-version: 1
compatibility-version: 1
exports:
  - targets: [ x86_64-macos, arm64-macos ]
    symbols: [ $symbols ]
...
EOF
}

# --- 1. the Darwin build -------------------------------------------------------

echo "darwin: the workflow builds: ${targets[*]}"
echo "darwin: not here (needs Apple's SDK): app/shell/shell_darwin.mm (AppKit, WebKit), so korvale is compiled, not linked"
status=0
failed=()
test_arch=arm64
# The compilers are scripts written anew by each run: ccache knows them by
# their text (which names Zig's version and the target), not by their time.
export CCACHE_COMPILERCHECK=content
for arch in x86_64 arm64; do
  prefix="$out/prefix-$arch"
  tree="$out/$arch"
  make_prefix "$prefix" "$arch"
  [ -f "$prefix/lib/libcpp-httplib.tbd" ] || write_tbd "$prefix/lib/libcpp-httplib.tbd" /usr/local/lib/libcpp-httplib.dylib
  echo "darwin: configure $arch-macos 12.0"
  if ! cmake -G Ninja -S "$src" -B "$tree" --log-level=WARNING \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/darwin-zig-toolchain.cmake" \
      -DKORVALE_DARWIN_PREFIX="$prefix" -DKORVALE_DARWIN_ARCH="$arch" \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
      -DKORVALE_WERROR=ON -DKORVALE_BENCH=OFF -DKORVALE_GTEST_SOURCE=/usr/src/googletest \
      >"$out/configure-$arch.log" 2>&1; then
    cat "$out/configure-$arch.log"
    echo "darwin: $arch: configure failed" >&2
    status=1 failed+=("$arch:configure")
    continue
  fi
  build=()
  for t in "${targets[@]}"; do
    case "$t" in
      korvale) build+=(korvale_app app/CMakeFiles/korvale.dir/main.cpp.o) ;;
      korvale-helper) build+=("$t") ;;
      # The workflow builds its tests once, for the runner's own
      # architecture (Apple Silicon); only the programs are universal.
      *) [ "$arch" = "$test_arch" ] && [ "$t" != subscription_tests ] && build+=("$t") ;;
    esac
  done
  echo "darwin: build $arch: ${build[*]}"
  if ! ninja -C "$tree" -k 0 "${build[@]}" >"$out/build-$arch.log" 2>&1; then
    grep -E 'error|FAILED|undefined' "$out/build-$arch.log" | head -60 || true
    echo "darwin: $arch: build failed (whole log: $out/build-$arch.log)" >&2
    status=1 failed+=("$arch:build")
  fi
  if [ "$arch" = "$test_arch" ] && printf '%s\n' "${targets[@]}" | grep -qx subscription_tests; then
    mapfile -t sub_objs < <(ninja -C "$tree" -t query tests/subscription/subscription_tests |
      sed -n '/^  input:/,/^  outputs:/p' | grep -E '\.o$' | sed 's/^ *//')
    if ! ninja -C "$tree" -k 0 "${sub_objs[@]}" >"$out/build-$arch-subscription.log" 2>&1; then
      grep -E 'error|FAILED' "$out/build-$arch-subscription.log" | head -40 || true
      echo "darwin: $arch: subscription_tests does not compile" >&2
      status=1 failed+=("$arch:subscription_tests")
    else
      write_httplib_stub "$tree" "$prefix"
      if ! ninja -C "$tree" subscription_tests >>"$out/build-$arch-subscription.log" 2>&1; then
        grep -E 'error|FAILED|undefined' "$out/build-$arch-subscription.log" | head -40 || true
        echo "darwin: $arch: subscription_tests does not link" >&2
        status=1 failed+=("$arch:subscription_tests")
      fi
    fi
  fi
  # What every linked program and library records as its minimum (the
  # workflow's check of the bundle, here on what links without the SDK).
  mapfile -t machos < <(find "$tree" -path "$tree/googletest" -prune -o -type f \
    \( -name korvale-helper -o -name '*_tests' -o -name 'libkorvale_*.a' \) -print)
  if ! packaging/macos/check-minimum-macos.sh 12.0 "${machos[@]}" >"$out/minimum-$arch.log" 2>&1; then
    cat "$out/minimum-$arch.log"
    status=1 failed+=("$arch:minimum")
  fi
done
if [ -x "$out/x86_64/cmd/korvale-helper/korvale-helper" ] && [ -x "$out/arm64/cmd/korvale-helper/korvale-helper" ]; then
  llvm-lipo-14 -create "$out/x86_64/cmd/korvale-helper/korvale-helper" \
    "$out/arm64/cmd/korvale-helper/korvale-helper" -output "$out/korvale-helper"
  echo "darwin: universal korvale-helper: $(llvm-lipo-14 -archs "$out/korvale-helper")"
fi

# --- 2. the Mac's test labels in a Mac-like file system -----------------------

if [ -n "$skip_run" ]; then
  echo "darwin: Mac-like test run skipped"
elif [ ! -f "$linux_build/CTestTestfile.cmake" ]; then
  echo "darwin: no Linux build in $linux_build, Mac-like test run left out" >&2
  status=1 failed+=("mac-like-run")
else
  echo "darwin: labels $labels of $linux_build with no /proc and /tmp -> /private/tmp"
  root="$out/mac-root"
  # Cases whose Linux code path itself needs /proc (a script run from a
  # checked descriptor is read by its interpreter through /dev/fd, which
  # Linux serves from /proc); the Mac's code takes its own path.
  linux_only='^SpawnProcess\.RunsTheCheckedFileEvenWhenItsPathNowNamesAnother$'
  # shellcheck disable=SC2016  # the script's own variables, set from its arguments
  if ! unshare --mount --propagation private bash -euc '
      root=$1 build=$2 labels=$3 linux_only=$4
      mkdir -p "$root" && mount -t tmpfs korvale-mac-root "$root"
      for entry in /*; do
        name=${entry#/}
        case $name in proc | tmp | sys) continue ;; esac
        if [ -L "$entry" ] || [ -f "$entry" ]; then
          cp -P "$entry" "$root/$name"
        else
          mkdir "$root/$name" && mount --rbind "$entry" "$root/$name"
        fi
      done
      mkdir -p "$root/private/tmp" && chmod 1777 "$root/private/tmp"
      ln -s private/tmp "$root/tmp"
      cd "$build"
      exec chroot --userspec=0:0 "$root" /bin/sh -c "cd \"$build\" && TMPDIR=/tmp ctest --output-on-failure -j 4 -L \"$labels\" -E \"$linux_only\" --no-tests=error"
    ' _ "$root" "$linux_build" "$labels" "$linux_only" >"$out/mac-like-run.log" 2>&1; then
    grep -E 'Failed|Expected|Which is|Value of|actual|\*\*\*|tests passed' "$out/mac-like-run.log" | head -60 || true
    echo "darwin: the Mac's labels fail in a Mac-like file system (whole log: $out/mac-like-run.log)" >&2
    status=1 failed+=("mac-like-run")
  else
    tail -n 3 "$out/mac-like-run.log"
  fi
fi

if [ "$status" -ne 0 ]; then
  echo "darwin: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "darwin: the workflow's programs build for x86_64 and arm64 macOS 12.0, its tests for arm64; its labels pass Mac-like"
