#!/usr/bin/env bash
# Builds the third-party code the programs link statically (libunistring and
# libidn2) for macOS 12.0 on Intel and Apple Silicon and joins each into one
# universal archive under OUT/lib (headers in OUT/include). Homebrew's bottles
# are built for the runner's own macOS, and the linker keeps their references
# to functions older systems lack (gettext's strchrnul, macOS 15.4), so dyld
# would kill the programs at launch there. The sources are the ones
# Homebrew's formulae pin, checksum included (`brew fetch`). NLS is off: the
# programs show no libidn2 message, and it would drag in gettext's libintl.
# Usage: build-static-deps.sh OUT   (macOS only)
set -euo pipefail
out=$(mkdir -p "${1:?usage: build-static-deps.sh OUT}" && cd "$1" && pwd)
min=12.0
jobs=$(sysctl -n hw.ncpu)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source_of() {  # the verified source tarball of a Homebrew formula
  brew fetch --quiet --build-from-source "$1" >/dev/null
  brew --cache --build-from-source "$1"
}

# build NAME ARCH [CONFIGURE ARGS]: configure, make, install into OUT/ARCH.
build() {
  local name=$1 arch=$2
  shift 2
  local dir="$work/$name-$arch"
  mkdir -p "$dir"
  tar -xf "$(source_of "$name")" -C "$dir" --strip-components 1
  local host=$arch
  [ "$arch" = arm64 ] && host=aarch64
  # ac_cv_func_*: configure links its probes against the runner's newer SDK;
  # these must come from gnulib's own code, not from macOS 15.
  (cd "$dir" &&
    CC="xcrun clang -arch $arch" CFLAGS="-O2 -mmacosx-version-min=$min" \
      LDFLAGS="-mmacosx-version-min=$min" ac_cv_func_strchrnul=no \
      ./configure --quiet --host="$host-apple-darwin" --prefix="$out/$arch" \
      --enable-static --disable-shared --disable-nls "$@" &&
    make -j "$jobs" >/dev/null && make install >/dev/null)
}

for arch in x86_64 arm64; do
  build libunistring "$arch"
  build libidn2 "$arch" --with-libunistring-prefix="$out/$arch" --disable-doc --without-libiconv-prefix
done
mkdir -p "$out/lib" "$out/include"
for lib in libunistring.a libidn2.a; do
  lipo -create "$out/x86_64/lib/$lib" "$out/arm64/lib/$lib" -output "$out/lib/$lib"
done
cp "$out/arm64/include/idn2.h" "$out/include/"
lipo -info "$out/lib/libidn2.a" "$out/lib/libunistring.a"
