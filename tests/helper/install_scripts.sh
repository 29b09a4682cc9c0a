#!/usr/bin/env bash
# The real install and uninstall scripts (packaging/macos), run as root in a
# sandbox that looks like a Mac to them: a private mount and network
# namespace with a tmpfs over /Library (as in the demo world), the groups
# wheel and admin, and the launchctl and networksetup stand-ins where the
# scripts' fixed PATH finds them. The job they install is the shipped helper,
# which runs with its fixed macOS paths inside the sandbox.
# Checked: the owner and mode of everything installed, refused user ids, the
# repair of a broken helper, the planted directories and files that nothing
# may trust, and an uninstall that leaves nothing behind.
# Usage: install_scripts.sh HELPER LAUNCHCTL NETWORKSETUP HELPER-CALL
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" != --inside ]; then
  helper=$1 launchctl=$2 networksetup=$3 call=$4
  # shellcheck source=../../demo/lib.sh
  source "$root/demo/lib.sh"
  work=$(mktemp -d /tmp/kt-install-scripts-XXXXXX)
  # shellcheck disable=SC2317  # run by the trap
  cleanup() {
    local f
    # A job the scripts failed to stop goes with the test.
    for f in "$work"/jobs/*.pid; do [ -f "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null; done
    world_down
    rm -rf "$work"
  }
  trap cleanup EXIT
  kv_library_mountpoint
  mkdir -p "$work/jobs"
  unshare --mount --net --propagation private \
    bash "$0" --inside "$work" "$helper" "$launchctl" "$networksetup" "$call"
  exit
fi

shift
work=$1 helper=$2 launchctl=$3 networksetup=$4 call=$5
LABEL=com.korvale.helper
DATA="/Library/Application Support/Korvale"
LOGS=/Library/Logs/Korvale
HELPER=/Library/PrivilegedHelperTools/$LABEL
PLIST=/Library/LaunchDaemons/$LABEL.plist
SOCKET=$DATA/helper.sock

# A helper of this sandbox runs: other tests run helpers at the same fixed
# path in namespaces of their own at the same time, so only one in this
# network namespace counts.
helper_running() {
  local pid ours
  ours=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -f "^$HELPER"); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$ours" ] && return 0
  done
  return 1
}

fail() {
  echo "FAIL: $*"
  echo "--- helper.log"
  cat "$LOGS/helper.log" 2>/dev/null || true
  exit 1
}

# A Mac's /Library, groups and tools, for this namespace only.
ip link set lo up
# Room for the sanitizer builds of the helper, several times its release size.
mount -t tmpfs -o mode=0755,size=512m kt-install /Library
{ cat /etc/group; echo "wheel:x:0:"; echo "admin:x:80:"; } >"$work/group"
mount --bind "$work/group" /etc/group
mkdir -p "/Library/Application Support" /Library/LaunchDaemons /Library/Logs
chown root:admin /Library/Logs
chmod 0775 /Library/Logs
mkdir -p "$work/sbin"
cp "$launchctl" "$networksetup" "$work/sbin/"
# sw_vers answers with the macOS version the test sets (14.5 unless told).
# shellcheck disable=SC2016  # expanded by the stand-in, not here
printf '#!/bin/sh\n[ "$1" = -productVersion ] && echo "${KT_MACOS_VERSION:-14.5}"\n' \
  >"$work/sbin/sw_vers"
chmod 0755 "$work/sbin/sw_vers"
mount -t overlay kt-sbin -o "lowerdir=$work/sbin:/usr/sbin" /usr/sbin
export KORVALE_LAUNCHCTL_JOBS=$work/jobs KORVALE_NETWORKSETUP_STATE=$work/networksetup.json
networksetup -setwebproxy Wi-Fi proxy.corp 8080 >/dev/null

# The application bundle: the programs in Contents/Helpers, the rest in
# Contents/Resources.
res=$work/Contents/Resources
progs=$work/Contents/Helpers
mkdir -p "$res" "$progs"
cp "$helper" "$progs/korvale-helper"
printf '#!/bin/sh\nexit 0\n' >"$progs/sing-box"
chmod 0755 "$progs/sing-box"
for f in geosite-category-ads-all.srs geosite-cn.srs geoip-cn.srs; do echo "$f" >"$res/$f"; done
cp "$root/packaging/macos/com.korvale.helper.plist.in" "$root/packaging/macos/install-helper.sh" \
  "$root/packaging/macos/uninstall-helper.sh" "$res/"

install() { "$res/install-helper.sh" "$@" >"$work/out" 2>&1; }
uninstall() { "$res/uninstall-helper.sh" >"$work/out" 2>&1 || fail "uninstall: $(cat "$work/out")"; }
# Mode and numeric owner:group (wheel is group 0, admin 80, as on a Mac).
facts() { stat -c '%a %u:%g' "$1"; }
expect_facts() { # path "mode owner:group"
  [ -e "$1" ] || fail "$1 is missing"
  [ ! -L "$1" ] || fail "$1 is a symbolic link"
  [ "$(facts "$1")" = "$2" ] || fail "$1 is $(facts "$1"), not $2"
}
answers() { "$call" "$SOCKET" ping 2>/dev/null | grep -q '"ok":true'; }
job_pid() { cat "$KORVALE_LAUNCHCTL_JOBS/$LABEL.pid" 2>/dev/null || true; }
web_proxy() { networksetup -getwebproxy Wi-Fi | tr '\n' ' '; }

# Refused user ids: nothing is installed.
for bad in "" abc -1 12a 4294967296 99999999999 "501 502"; do
  # shellcheck disable=SC2086  # "501 502" is two arguments on purpose
  if install $bad; then fail "install accepted the user id '$bad'"; fi
  grep -q -e "用户ID无效" -e "用法" "$work/out" || fail "no reason for '$bad': $(cat "$work/out")"
  [ ! -e "$DATA/allowed-uid" ] || fail "allowed-uid written for '$bad'"
done
if install; then fail "install ran without a user id"; fi

# A bundle with a file missing says so in the user's words, nothing else.
mv "$progs/sing-box" "$work/sing-box.aside"
if install 501; then fail "install without sing-box succeeded"; fi
[ "$(cat "$work/out")" = "安装文件不完整，请重新下载云梭" ] ||
  fail "incomplete bundle: $(cat "$work/out")"
mv "$work/sing-box.aside" "$progs/sing-box"

# A fresh install: every file with its owner and mode, the job answering.
install 0501 || fail "install: $(cat "$work/out")"
for d in "$DATA" "$DATA/bin" "$DATA/rule-sets"; do expect_facts "$d" "755 0:0"; done
expect_facts "$DATA/allowed-uid" "644 0:0"
[ "$(cat "$DATA/allowed-uid")" = 501 ] || fail "allowed-uid holds '$(cat "$DATA/allowed-uid")'"
expect_facts "$DATA/bin/sing-box" "755 0:0"
for f in geosite-category-ads-all.srs geosite-cn.srs geoip-cn.srs; do
  expect_facts "$DATA/rule-sets/$f" "644 0:0"
done
expect_facts "$HELPER" "755 0:0"
expect_facts "$PLIST" "644 0:0"
grep -q "<string>$HELPER</string>" "$PLIST" || fail "the job does not run $HELPER"
expect_facts "$LOGS" "755 0:80"
expect_facts "$LOGS/helper.log" "640 0:80"
answers || fail "the installed helper does not answer"
if find /Library -name '*.new.*' | grep -q .; then fail "temporary files left: $(find /Library -name '*.new.*')"; fi

# Repair: a helper that no longer answers is replaced and started again.
first=$(job_pid)
launchctl bootout "system/$LABEL"
# The stopped helper may take a while to exit on a loaded machine; its file
# cannot be written while it still runs.
for _ in $(seq 100); do helper_running || break; sleep 0.1; done
helper_running && fail "the booted-out helper still runs after 10 s"
printf '#!/bin/sh\nexec sleep 600\n' >"$HELPER"
launchctl bootstrap system "$PLIST"
answers && fail "the broken helper answers"
install 501 || fail "repair: $(cat "$work/out")"
answers || fail "the repaired helper does not answer"
cmp -s "$HELPER" "$progs/korvale-helper" || fail "the broken helper was not replaced"
[ "$(job_pid)" != "$first" ] || fail "the job was not restarted"

# The helper switched off under Login Items › Allow in the Background:
# launchd refuses its bootstrap with error 5 every time. From macOS 13 on the
# install says where to switch it on again; before, launchctl's error number.
touch "$KORVALE_LAUNCHCTL_JOBS/$LABEL.background-off"
for case in "14.5|云梭的网络组件已被禁止在后台运行：请在「系统设置 › 通用 › 登录项」的「允许在后台」中打开云梭，然后重试" \
  "12.7|无法启动网络组件（launchctl 错误 5），请重启电脑后重试"; do
  export KT_MACOS_VERSION=${case%%|*}
  if install 501; then fail "install succeeded with the helper switched off"; fi
  [ "$(cat "$work/out")" = "${case#*|}" ] ||
    fail "switched off on macOS $KT_MACOS_VERSION: $(cat "$work/out")"
done
unset KT_MACOS_VERSION
rm "$KORVALE_LAUNCHCTL_JOBS/$LABEL.background-off"
install 501 || fail "install once switched on again: $(cat "$work/out")"
answers || fail "the helper does not answer once switched on again"

# Uninstall leaves nothing behind.
uninstall
for p in "$HELPER" "$PLIST" "$DATA" "$LOGS"; do [ ! -e "$p" ] || fail "$p is left after uninstall"; done
launchctl print "system/$LABEL" 2>/dev/null && fail "the job is still loaded"
helper_running && fail "a helper still runs"

# Planted before an install, as another user (501) could while the log
# directory was group-writable or before the first install:
#  - the log directory as a link to /Library/LaunchDaemons,
#  - a data directory of that user's with a core of theirs in it,
#  - a backup of theirs pointing the system proxy at their server,
#  - the backup's temporary file as a link to a root-only file.
ln -s /Library/LaunchDaemons "$LOGS"
daemons_before=$(facts /Library/LaunchDaemons)
mkdir -p "$DATA/bin"
printf '#!/bin/sh\necho planted\n' >"$DATA/bin/sing-box"
printf '[{"service":"Wi-Fi","web":{"enabled":true,"server":"evil.example","port":8080},"secure":{"enabled":false,"server":"","port":0},"socks":{"enabled":false,"server":"","port":0},"bypass":null,"bypassKnown":false}]' \
  >"$DATA/proxy-backup.json"
echo "root only" >/Library/LaunchDaemons/victim.plist
chmod 0600 /Library/LaunchDaemons/victim.plist
ln -s /Library/LaunchDaemons/victim.plist "$DATA/proxy-backup.json.tmp"
chown -R -h 501:501 "$DATA"
proxy_before=$(web_proxy)
install 501 || fail "install over planted files: $(cat "$work/out")"
answers || fail "the helper does not answer after the install over planted files"
[ "$(facts /Library/LaunchDaemons)" = "$daemons_before" ] ||
  fail "/Library/LaunchDaemons became $(facts /Library/LaunchDaemons)"
[ ! -e /Library/LaunchDaemons/helper.log ] || fail "the helper logged into /Library/LaunchDaemons"
expect_facts "$LOGS" "755 0:80"
expect_facts "$DATA" "755 0:0"
cmp -s "$DATA/bin/sing-box" "$progs/sing-box" || fail "the planted core is still there"
[ ! -e "$DATA/proxy-backup.json" ] || fail "the planted backup is still there"
[ ! -L "$DATA/proxy-backup.json.tmp" ] || fail "the planted link is still there"
# The helper switches the proxy off for TUN mode through its temporary file.
"$call" "$SOCKET" proxy_off | grep -q '"ok":true' || fail "proxy_off failed"
"$call" "$SOCKET" proxy_off | grep -q '"ok":true' || fail "proxy_off (restore) failed"
sleep 0.5
[ "$(web_proxy)" = "$proxy_before" ] || fail "the system proxy became: $(web_proxy)"
[ "$(cat /Library/LaunchDaemons/victim.plist)" = "root only" ] || fail "the link's target was written"
expect_facts /Library/LaunchDaemons/victim.plist "600 0:0"

# A backup root wrote itself is kept: the next helper restores it.
networksetup -setwebproxystate Wi-Fi off >/dev/null
printf '[{"service":"Wi-Fi","web":{"enabled":true,"server":"proxy.corp","port":8080},"secure":{"enabled":false,"server":"","port":0},"socks":{"enabled":false,"server":"","port":0},"bypass":null,"bypassKnown":false}]' \
  >"$DATA/proxy-backup.json"
chmod 0600 "$DATA/proxy-backup.json"
install 501 || fail "reinstall: $(cat "$work/out")"
for _ in $(seq 50); do [ -e "$DATA/proxy-backup.json" ] || break; sleep 0.1; done
[ "$(web_proxy)" = "$proxy_before" ] || fail "root's own backup was not restored: $(web_proxy)"

# A link exchanged again and again with the log directory's name while
# installs run, as an administrator can (/Library/Logs is theirs to write),
# never makes root change what it points to: a root-only directory and file.
mkdir -m 0700 /Library/victim
echo secret >/Library/victim/file
chmod 0600 /Library/victim/file
python3 "$root/tests/helper/exchange_links.py" "$LOGS" /Library/victim "$work/exchange.stop" \
  >"$work/exchanges" &
exchanger=$!
for i in 1 2 3 4; do
  install 501 || fail "install $i during the link exchange: $(cat "$work/out")"
done
touch "$work/exchange.stop"
wait "$exchanger"
[ "$(cat "$work/exchanges")" -gt 0 ] || fail "no exchange was made"
expect_facts /Library/victim "700 0:0"
expect_facts /Library/victim/file "600 0:0"
rm -rf "$LOGS.swap"
[ -L "$LOGS" ] && rm -f "$LOGS"

# Settings the stopping helper could not restore (the backup belongs to
# another Network Location) keep it installed and running to retry: the
# uninstall is refused rather than leave a backup that nothing restores.
install 501 || fail "install before the unrestorable backup: $(cat "$work/out")"
printf '[{"service":"Wi-Fi","location":"Home","web":{"enabled":true,"server":"proxy.corp","port":8080},"secure":{"enabled":false,"server":"","port":0},"socks":{"enabled":false,"server":"","port":0},"bypass":null,"bypassKnown":false}]' \
  >"$DATA/proxy-backup.json"
chmod 0600 "$DATA/proxy-backup.json"
if "$res/uninstall-helper.sh" >"$work/out" 2>&1; then fail "uninstall left a backup nothing restores"; fi
[ "$(cat "$work/out")" = "系统代理还未恢复为原来的设置，网络组件需继续运行以完成恢复：请回到原来的网络位置，或稍后再卸载" ] ||
  fail "uninstall with an unrestorable backup: $(cat "$work/out")"
for _ in $(seq 50); do answers && break; sleep 0.1; done
answers || fail "the helper does not run on after the refused uninstall"
[ -e "$DATA/proxy-backup.json" ] || fail "the unrestored backup is gone"
[ -x "$HELPER" ] || fail "the helper was removed"
rm -f "$DATA/proxy-backup.json"

# Uninstall removes only the log directory the helper made. Another
# root-only directory exchanged in under its name, as an administrator can at
# any moment (/Library/Logs is theirs to write), is left as it is.
install 501 || fail "install before the exchanged log directory: $(cat "$work/out")"
expect_facts "$LOGS" "755 0:80"
mv "$LOGS" "$LOGS.made"
mkdir -m 0700 "$LOGS"
echo secret >"$LOGS/other.log"
uninstall
expect_facts "$LOGS" "700 0:0"
[ "$(cat "$LOGS/other.log")" = secret ] || fail "uninstall removed another directory's file"
grep -q "注意：保留了不是网络组件创建的日志目录" "$work/out" || fail "no word of the kept directory"
rm -rf "$LOGS" "$LOGS.made"
install 501 || fail "install after the exchanged log directory: $(cat "$work/out")"

# Uninstall with a link in place of the data directory removes only the link.
uninstall
mkdir -p /Library/elsewhere
echo keep >/Library/elsewhere/file
ln -s /Library/elsewhere "$DATA"
uninstall
[ ! -L "$DATA" ] || fail "the link in place of the data directory is left"
[ "$(cat /Library/elsewhere/file)" = keep ] || fail "uninstall followed the link"
echo "install scripts: ok"
