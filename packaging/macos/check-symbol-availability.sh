#!/usr/bin/env bash
# Fails when a program imports a C function or variable that the SDK's
# headers mark as newer than MIN (or unavailable): the linker keeps such a
# reference from a static library built elsewhere, and dyld kills the program
# at launch on an older Mac. Every imported C name of every slice is taken by
# address in a probe compiled for MIN with the availability warnings as
# errors; names no probed header declares are listed, not judged. macOS only.
# Usage: check-symbol-availability.sh MIN PROGRAM...
set -euo pipefail
min=${1:?usage: check-symbol-availability.sh MIN PROGRAM...}
shift
sdk=$(xcrun --show-sdk-path)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
headers="stdio.h stdlib.h string.h strings.h unistd.h pthread.h time.h sys/time.h
sys/socket.h sys/stat.h sys/mman.h sys/sysctl.h sys/event.h sys/un.h sys/ucred.h
sys/wait.h sys/resource.h sys/uio.h fcntl.h dirent.h dlfcn.h spawn.h signal.h errno.h
poll.h netdb.h arpa/inet.h net/if.h ifaddrs.h iconv.h locale.h xlocale.h langinfo.h
wchar.h wctype.h ctype.h math.h fenv.h setjmp.h termios.h pwd.h grp.h syslog.h
libproc.h mach/mach.h mach/mach_time.h mach-o/dyld.h os/log.h copyfile.h
malloc/malloc.h execinfo.h CoreFoundation/CoreFoundation.h"

status=0
for f in "$@"; do
  for arch in $(lipo -archs "$f"); do
    probe="$work/probe-$arch.c"
    for h in $headers; do echo "#include <$h>"; done >"$probe"
    # C names only (a C++ name's availability is checked when it is compiled).
    nm -u -arch "$arch" "$f" | sed -n 's/^_\([A-Za-z][A-Za-z0-9_]*\)$/\1/p' | sort -u |
      awk '{ printf "void *korvale_probe_%d = (void *)&%s;\n", NR, $1 }' >>"$probe"
    out=$(xcrun clang -arch "$arch" -isysroot "$sdk" -mmacosx-version-min="$min" -fsyntax-only \
      -ferror-limit=0 -Werror=unguarded-availability -Werror=unguarded-availability-new \
      -Wno-deprecated-declarations "$probe" 2>&1 || true)
    newer=$(grep -E 'only available on macOS|is unavailable|introduced in macOS' <<<"$out" || true)
    unknown=$(grep -c 'undeclared identifier' <<<"$out" || true)
    if [ -n "$newer" ]; then
      echo "::error::$f ($arch) imports what macOS $min lacks:"
      echo "$newer"
      status=1
    fi
    echo "check-symbol-availability: $f ($arch): $(grep -c korvale_probe_ "$probe") C names, $unknown not in the probed headers"
  done
done
exit $status
