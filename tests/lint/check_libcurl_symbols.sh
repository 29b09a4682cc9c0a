#!/usr/bin/env bash
# Every libcurl function and option the programs use must exist in the oldest
# libcurl they run with: macOS 11 ships 7.64.1, and a newer function fails the
# start with "Symbol not found" while a newer option is silently ignored.
# A newer name is accepted only on a line that says "since libcurl X.Y.Z"
# (the version that brought it), where the code checks at run time that the
# running libcurl has it.
# Usage: check_libcurl_symbols.sh SOURCE_DIR [MIN_VERSION]
set -euo pipefail
src="${1:?usage: check_libcurl_symbols.sh SOURCE_DIR [MIN_VERSION]}"
min="${2:-7.64.1}"
table="$(dirname "$0")/libcurl-symbols.txt"

mapfile -t files < <(cd "$src" && find app internal cmd tools -type f \
  \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.mm' \) | sort)
cd "$src"
awk -v min="$min" '
function num(v,   p, n) {
  n = split(v, p, ".")
  return p[1] * 10000 + (n > 1 ? p[2] : 0) * 100 + (n > 2 ? p[3] : 0)
}
FNR == NR {
  if ($0 !~ /^#/ && NF >= 2) added[$1] = $2
  next
}
{
  line = $0
  sub(/\/\/.*/, "", line)  # names in comments are not uses
  rest = line
  while (match(rest, /(curl_[a-z_]+[ \t]*\(|CURL[A-Z]*_[A-Z0-9_]+)/)) {
    name = substr(rest, RSTART, RLENGTH)
    rest = substr(rest, RSTART + RLENGTH)
    sub(/[ \t]*\($/, "", name)
    if (!(name in added)) {
      printf "%s:%d: %s: not a libcurl name in libcurl-symbols.txt\n", FILENAME, FNR, name
      bad = 1
    } else if (num(added[name]) > num(min) && index($0, "since libcurl " added[name]) == 0) {
      printf "%s:%d: %s needs libcurl %s; the oldest supported is %s\n", FILENAME, FNR, name, added[name], min
      bad = 1
    }
  }
}
END { exit bad }
' "$table" "${files[@]}"
echo "libcurl: every name used exists in $min"
