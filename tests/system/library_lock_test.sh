#!/usr/bin/env bash
# The shared /Library mount point of demo/lib.sh, on a directory of its own:
# runs use it side by side, the last one out removes it (only when a run made
# it and it is empty), and a run that has to wait says why.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
libdir=$tmp/Library mark=$tmp/made gate=$tmp/gate.lock
export KV_LIBRARY_DIR=$libdir KV_LIBRARY_MARK=$mark KV_LIBRARY_GATE=$gate KV_LIBRARY_USERS=$tmp/users.lock
fail() {
  echo "FAIL: $*"
  exit 1
}
wait_file() { # path: appears within 5 s
  local tries=100
  until [ -e "$1" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

# One run in the background: takes the mount point, writes NAME.up, holds it
# until NAME.go exists, then lets go; its messages go to NAME.err.
start_run() {
  (
    # shellcheck source=../../demo/lib.sh
    source "$root/demo/lib.sh"
    kv_library_mountpoint
    touch "$tmp/$1.up"
    until [ -e "$tmp/$1.go" ]; do sleep 0.05; done
    kv_library_release
  ) 2>"$tmp/$1.err" &
}
finish_run() { # name pid
  touch "$tmp/$1.go"
  wait "$2"
}

# Two runs at once: the second does not wait for the first to end.
start_run a
a=$!
wait_file "$tmp/a.up" || fail "the first run did not get the mount point"
start_run b
b=$!
wait_file "$tmp/b.up" || fail "a second run waited for the first one to end"
finish_run a "$a"
[ -d "$libdir" ] || fail "the first run out removed the directory another run still uses"
finish_run b "$b"
[ ! -e "$libdir" ] || fail "the last run out left the directory it made"
[ ! -e "$mark" ] || fail "the mark outlived the directory"

# A directory that was there before, and one a run left something in, stay.
rm -f "$tmp"/*.up "$tmp"/*.go
mkdir "$libdir"
start_run c
c=$!
wait_file "$tmp/c.up" || fail "no mount point with an existing directory"
finish_run c "$c"
[ -d "$libdir" ] || fail "removed a directory no run of ours made"
rmdir "$libdir"
start_run d
d=$!
wait_file "$tmp/d.up" || fail "no mount point"
touch "$libdir/left-behind"
finish_run d "$d"
[ -e "$libdir/left-behind" ] || fail "removed a directory that was not empty"
grep -q "not empty" "$tmp/d.err" || fail "no word about the directory left in place: $(cat "$tmp/d.err")"
rm -rf "$libdir" "$mark"

# A run that finds the gate held waits, and says so, until it is free.
# shellcheck disable=SC2016 # the script's own positional parameter
flock "$gate" bash -c 'touch "$1.held"; until [ -e "$1.free" ]; do sleep 0.05; done' - "$tmp/gate" &
holder=$!
wait_file "$tmp/gate.held" || fail "could not hold the gate"
start_run e
e=$!
sleep 0.5
[ ! -e "$tmp/e.up" ] || fail "took the mount point while another run was setting it up"
grep -q "waiting for another demo or test run" "$tmp/e.err" || fail "waited without saying why: $(cat "$tmp/e.err")"
touch "$tmp/gate.free"
wait "$holder"
wait_file "$tmp/e.up" || fail "still waiting after the gate was free"
finish_run e "$e"
echo "library lock: all cases passed"
