#!/usr/bin/env bash
# Fails, naming each one, when a test stage left a process behind: an orphan
# (its parent gone, so it now belongs to init) that started after the stage
# began and runs something of the tests: a program of the build tree, or
# anything from a test's temporary directory (a core started from a test
# helper's "bin", a server, a window).
# Usage: check-leftovers.sh BUILD_DIR SINCE   (SINCE: the stage's start, epoch seconds)
set -euo pipefail
build=$(cd "${1:?usage: check-leftovers.sh BUILD_DIR SINCE}" && pwd)
since=${2:?usage: check-leftovers.sh BUILD_DIR SINCE}
now=$(date +%s)
left=()
while read -r pid ppid age args; do
  [ "$ppid" = 1 ] || continue
  [ $((now - age)) -ge "$since" ] || continue
  case "$args" in
    *"$build/"* | */kt-* | */kfh-* | *korvale-system-* | *korvale-ui-*) left+=("pid $pid: $args") ;;
  esac
done < <(ps -eo pid=,ppid=,etimes=,args=)
if ((${#left[@]})); then
  echo "FAIL: the tests left these processes running:"
  printf '  %s\n' "${left[@]}"
  exit 1
fi
