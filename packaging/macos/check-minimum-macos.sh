#!/usr/bin/env bash
# Fails when any Mach-O file given (programs, universal or not, and static
# archives, member by member) records a minimum macOS above MIN: dyld refuses
# such a program on an older Mac, and code from a newer object may call what
# the older system lacks. Reads the load commands with otool on a Mac and
# llvm-objdump elsewhere (the Linux cross checks).
# Usage: check-minimum-macos.sh MIN FILE...
set -euo pipefail
min=${1:?usage: check-minimum-macos.sh MIN FILE...}
shift
if command -v otool >/dev/null; then
  headers() { otool -arch all -l "$1"; }
else
  headers() { llvm-objdump --macho --private-headers --arch=all "$1"; }
fi

# newer A B: true when version A is above version B.
newer() {
  [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}

status=0
for f in "$@"; do
  # Each object's minimum: `minos` of LC_BUILD_VERSION, or `version` of the
  # older LC_VERSION_MIN_MACOSX; the object's name precedes its commands.
  report=$(headers "$f" | awk '
    /^[^ \t].*:$/ { obj = $0; sub(/:$/, "", obj) }
    /cmd LC_BUILD_VERSION/ { want = "minos" }
    /cmd LC_VERSION_MIN_MACOSX/ { want = "version" }
    want != "" && $1 == want { print obj "\t" $2; want = "" }')
  if [ -z "$report" ]; then
    echo "check-minimum-macos: $f records no minimum macOS" >&2
    status=1
    continue
  fi
  highest=$min
  while IFS=$'\t' read -r obj version; do
    if newer "$version" "$min"; then
      echo "check-minimum-macos: $obj needs macOS $version, above $min" >&2
      status=1
    fi
    newer "$version" "$highest" && highest=$version
  done <<<"$report"
  echo "check-minimum-macos: $f: $(wc -l <<<"$report") objects, highest minimum $highest"
done
exit $status
