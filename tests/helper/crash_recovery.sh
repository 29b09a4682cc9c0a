#!/usr/bin/env bash
# Crash recovery: the helper is killed (SIGKILL) while the real core runs and
# the system proxy points at it. The core must not outlive its helper (it is
# ended by the signal its helper's death sends it, within 3 s); the next
# helper must put every network service back as the user had it and remove
# the backup.
# Usage: crash_recovery.sh HELPER(test build) NETWORKSETUP HELPER-CALL SING-BOX
set -euo pipefail
helper=$1 standin=$2 call=$3 core=$4
if [ ! -x "$core" ]; then
  echo "FAIL: the pinned sing-box is missing at $core (scripts/setup-singbox.sh builds it)"
  exit 1
fi

work=$(mktemp -d /tmp/kt-crash-recovery-XXXXXX)
pids=()
core_pid=""
cleanup() {
  for p in "${pids[@]}" $core_pid; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- helper.log"; cat "$work/log/helper.log" 2>/dev/null || true
  exit 1
}

data=$work/data
mkdir -p "$data/bin"
ln -s "$core" "$data/bin/sing-box"
echo 0 >"$data/allowed-uid"
printf '{"dataDir":"%s","logDir":"%s","networksetup":"%s"}' "$data" "$work/log" "$standin" >"$work/layout.json"
export KORVALE_HELPER_LAYOUT=$work/layout.json
export KORVALE_NETWORKSETUP_STATE=$work/networksetup.json

ns() { "$standin" "$@"; }
# The user's own settings.
ns -setwebproxy Wi-Fi proxy.corp 8080 >/dev/null
ns -setsecurewebproxy Ethernet secure.corp 8443 >/dev/null
ns -setsecurewebproxystate Ethernet off >/dev/null
ns -setproxybypassdomains Wi-Fi '*.corp' 10.0.0.0/8 >/dev/null
# What the user sees: whether each proxy is on and, when on, its server and
# port (a restore leaves the host and port the helper set on a proxy that was
# off), and the bypass domains.
effective() { awk '/^Enabled:/ { on = ($2 == "Yes"); print; next } on { print }'; }
settings() {
  for s in Ethernet Wi-Fi; do
    for k in web secureweb socksfirewall; do ns "-get${k}proxy" "$s" | effective; done
    ns -getproxybypassdomains "$s"
  done
}
before=$(settings)

start_helper() {
  # A network namespace of its own, loopback up; exec keeps the pid.
  # shellcheck disable=SC2016  # $0 is expanded by the inner shell
  unshare -n sh -c 'ip link set lo up && exec "$0"' "$helper" 2>>"$work/helper-stderr.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -S "$data/helper.sock" ] && "$call" "$data/helper.sock" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the helper did not come up"
}
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

start_helper
first=${pids[-1]}
answer=$("$call" "$data/helper.sock" start) || fail "start: $answer"
core_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$answer")
"$call" "$data/helper.sock" proxy_on >/dev/null || fail "proxy_on"
[ -f "$data/proxy-backup.json" ] || fail "no backup after proxy_on"
[ "$(settings)" != "$before" ] || fail "proxy_on changed nothing"

kill -KILL "$first"
wait "$first" 2>/dev/null || true
for _ in $(seq 30); do
  alive "$core_pid" || break
  sleep 0.1
done
alive "$core_pid" && fail "the core $core_pid outlived its helper by 3 s"

start_helper
# The clean-up runs while the socket already answers.
for _ in $(seq 50); do
  [ -f "$data/proxy-backup.json" ] || break
  sleep 0.1
done
[ -f "$data/proxy-backup.json" ] && fail "the backup is still there"
[ "$(settings)" == "$before" ] || fail "settings differ from the user's: $(diff <(echo "$before") <(settings))"
if grep -E -q 'AddressSanitizer|ThreadSanitizer|runtime error:' "$work/helper-stderr.log"; then
  cat "$work/helper-stderr.log"
  fail "sanitizer report in the helper"
fi
echo "crash recovery: ok"
