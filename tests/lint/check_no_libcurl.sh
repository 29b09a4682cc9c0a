#!/usr/bin/env bash
# Fails when one of the given programs names libcurl among the libraries the
# dynamic loader maps at its start.
# Usage: check_no_libcurl.sh PROGRAM...
set -euo pipefail
bad=0
for program in "$@"; do
  if readelf -d "$program" | grep -E 'NEEDED.*libcurl' >/dev/null; then
    echo "$program: links libcurl; link korvale_core_curl instead, which opens it at the first request"
    bad=1
  fi
done
[ "$bad" = 0 ] && echo "libcurl is loaded at the first request by: $*"
exit "$bad"
