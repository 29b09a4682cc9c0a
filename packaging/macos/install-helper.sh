#!/bin/sh
# Installs, repairs or updates Korvale's network helper. Run as root (the
# application runs it through osascript "with administrator privileges") with
# one argument: the decimal user id of the user who may use the helper.
#
# Everything comes from the application bundle this script lies in: the
# programs korvale-helper and sing-box from Contents/Helpers (code where a Mac
# expects code), the three rule-set files and the launchd job template from
# Contents/Resources, the script's own directory. Afterwards:
#   /Library/Application Support/Korvale/allowed-uid      the user id
#   /Library/Application Support/Korvale/bin/sing-box      the core
#   /Library/Application Support/Korvale/rule-sets/*.srs   the rule sets
#   /Library/PrivilegedHelperTools/com.korvale.helper      the helper
#   /Library/LaunchDaemons/com.korvale.helper.plist        its launchd job
#   /Library/Logs/Korvale                                   root:admin 0755, made
#                                                            by the helper
# and a freshly started helper listens on helper.sock. Nothing found in the
# data or log directory is trusted unless root wrote it (see own_dir). The job is always
# stopped and started again, so a helper that answers wrongly or not at all
# is replaced and restarted as well. What fail prints is shown to the user
# after "安装网络组件失败：", and nothing else is: the tools' own complaints
# (English, with paths) go to the null device.
set -eu
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
umask 022
exec 3>&2 2>/dev/null

LABEL=com.korvale.helper
DATA_DIR="/Library/Application Support/Korvale"
LOG_DIR="/Library/Logs/Korvale"
HELPER_DIR=/Library/PrivilegedHelperTools
HELPER="$HELPER_DIR/$LABEL"
PLIST="/Library/LaunchDaemons/$LABEL.plist"
SOCKET="$DATA_DIR/helper.sock"
RULE_SETS="geosite-category-ads-all.srs geosite-cn.srs geoip-cn.srs"
# Suffix of the temporary file beside each installed file.
NEW=".new.$$"

fail() {
  printf '%s\n' "$*" >&3
  exit 1
}

# A file of the bundle is missing: a partial download or copy, which only a
# fresh copy mends.
INCOMPLETE="安装文件不完整，请重新下载云梭"

[ "$#" -eq 1 ] || fail "用法：install-helper.sh 用户ID"
case "$1" in
  '' | *[!0-9]*) fail "用户ID无效：$1" ;;
esac
# Written without leading zeros (a shell would read 010 as octal); the helper
# accepts an unsigned 32-bit number only.
uid=$(printf '%s' "$1" | sed 's/^0*//')
uid=${uid:-0}
{ [ "${#uid}" -le 10 ] && [ "$uid" -le 4294967295 ]; } || fail "用户ID无效：$1"
[ "$(id -u)" -eq 0 ] || fail "需要管理员权限运行"

here=$(cd "$(dirname "$0")" && pwd -P) || fail "找不到安装文件所在目录"
programs=$(cd "$here/../Helpers" && pwd -P) || fail "$INCOMPLETE"
for f in "$programs/korvale-helper" "$programs/sing-box" "$here/$LABEL.plist.in"; do
  [ -f "$f" ] || fail "$INCOMPLETE"
done
for f in $RULE_SETS; do
  [ -f "$here/$f" ] || fail "$INCOMPLETE"
done

# Temporary files that were not moved into place are removed however the
# script ends.
cleanup() {
  rm -f "$DATA_DIR/allowed-uid$NEW" "$DATA_DIR/bin/sing-box$NEW" "$HELPER$NEW" "$PLIST$NEW"
  for f in $RULE_SETS; do
    rm -f "$DATA_DIR/rule-sets/$f$NEW"
  done
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# Gives the temporary file of dst owner root:wheel and the mode.
seal() {
  tmp=$1$NEW mode=$2
  chown root:wheel "$tmp" || fail "无法设置属主：$1"
  chmod "$mode" "$tmp" || fail "无法设置权限：$1"
  # Files copied out of a downloaded bundle carry the quarantine flag, which
  # would keep launchd from running the helper.
  xattr -d com.apple.quarantine "$tmp" 2>/dev/null || true
}

# Copies src to a complete temporary file beside dst.
stage() {
  rm -f "$2$NEW"
  cp "$1" "$2$NEW" || fail "无法复制 $1"
  seal "$2" "$3"
}

# Renames the temporary file of dst to dst: a running helper or core keeps its
# old file and nobody ever sees a half-written one.
place() {
  mv -f "$1$NEW" "$1" || fail "无法写入 $1"
}

# True when $1 is a real directory (not a link) that root owns and nobody
# else may write.
trusted_dir() {
  [ -d "$1" ] && [ ! -L "$1" ] &&
    [ -n "$(find "$1" -maxdepth 0 -user 0 ! -perm -0020 ! -perm -0002)" ]
}

# Makes $1 our directory, root:$2 0755. One that is a link, a file, another
# user's or writable by others is not ours: whatever is in it may have been
# planted (a backup that points the system proxy at someone's server, a link
# that makes root write elsewhere, a core to run as root), so it is removed
# (a link itself, never what it points to) and made anew. In one that is ours,
# an entry that is a link, another user's or writable by others goes too.
# Every step acts on the path again, so its parent must be one nobody but
# root can change: otherwise the name could be exchanged for a link between
# the check and the change.
own_dir() {
  trusted_dir "$(dirname "$1")" || fail "目录不安全：$(dirname "$1")"
  if [ -e "$1" ] || [ -L "$1" ]; then
    if ! trusted_dir "$1"; then
      echo "注意：替换了不可信的目录 $1"
      rm -rf "$1" || fail "无法删除 $1"
    fi
  fi
  [ -d "$1" ] || mkdir -m 0755 "$1" || fail "无法创建目录 $1"
  chown -h "root:$2" "$1" || fail "无法设置属主：$1"
  chmod 0755 "$1" || fail "无法设置权限：$1"
  find "$1" -mindepth 1 -maxdepth 1 \( -type l -o ! -user 0 -o -perm -0020 -o -perm -0002 \) \
    -exec rm -rf {} + || fail "无法清理 $1"
}

# Our directories; the data directory first, since the others are in it. The
# helper's own temporary file is never kept. The shared PrivilegedHelperTools
# is only created when missing.
for d in "$DATA_DIR" "$DATA_DIR/bin" "$DATA_DIR/rule-sets"; do
  own_dir "$d" wheel
done
rm -f "$DATA_DIR/proxy-backup.json.tmp"
if [ ! -d "$HELPER_DIR" ]; then
  mkdir -p "$HELPER_DIR" || fail "无法创建目录 $HELPER_DIR"
  chown root:wheel "$HELPER_DIR" || fail "无法设置属主：$HELPER_DIR"
  chmod 0755 "$HELPER_DIR" || fail "无法设置权限：$HELPER_DIR"
fi

# Every new file is written in full before the old helper is touched, so a
# failure up to here leaves the installed helper as it was.
printf '%s\n' "$uid" >"$DATA_DIR/allowed-uid$NEW" || fail "无法写入 allowed-uid"
seal "$DATA_DIR/allowed-uid" 0644
stage "$programs/sing-box" "$DATA_DIR/bin/sing-box" 0755
for f in $RULE_SETS; do
  stage "$here/$f" "$DATA_DIR/rule-sets/$f" 0644
done
stage "$programs/korvale-helper" "$HELPER" 0755
sed "s|@HELPER_PATH@|$HELPER|g" "$here/$LABEL.plist.in" >"$PLIST$NEW" || fail "无法写入 $PLIST"
seal "$PLIST" 0644

# Stop the old job first: its SIGTERM makes the helper stop the core and
# restore the system proxy before any of its files change. A helper that
# hangs is killed by launchd after the job's ExitTimeOut (20 s), which this
# wait outlasts.
launchctl bootout "system/$LABEL" >/dev/null 2>&1 || true
i=0
while launchctl print "system/$LABEL" >/dev/null 2>&1; do
  i=$((i + 1))
  [ "$i" -le 150 ] || fail "无法停止旧的网络组件（$LABEL）"
  sleep 0.2
done

place "$DATA_DIR/allowed-uid"
place "$DATA_DIR/bin/sing-box"
for f in $RULE_SETS; do
  place "$DATA_DIR/rule-sets/$f"
done
place "$HELPER"
place "$PLIST"

# The log directory is left to the helper. Its parent is writable by
# administrators, so whatever this script did there by path could be turned
# onto another file by a link exchanged in under the name; the helper works on
# descriptors, uses only the directory it made itself (it records which) and
# moves anything else found under the name aside.

# The user's text for a bootstrap that keeps failing with launchctl's output
# $1. From macOS 13 on, a user can switch the helper off under Login Items ›
# Allow in the Background; launchd then refuses it with error 5 however often
# it is asked, so a 5 that outlasts the retries is most likely that.
bootstrap_failure() {
  code=$(printf '%s\n' "$1" | sed -n 's/.*[Bb]ootstrap failed: \([0-9][0-9]*\).*/\1/p' | head -n 1)
  major=$(sw_vers -productVersion | cut -d. -f1) || major=
  case "$code:$major" in
    5:1[3-9] | 5:[2-9][0-9])
      echo "云梭的网络组件已被禁止在后台运行：请在「系统设置 › 通用 › 登录项」的「允许在后台」中打开云梭，然后重试"
      ;;
    *) echo "无法启动网络组件（launchctl 错误 ${code:-未知}），请重启电脑后重试" ;;
  esac
}

# A socket left behind by a helper that was killed would look like a live one.
rm -f "$SOCKET"
launchctl enable "system/$LABEL" >/dev/null 2>&1 || true
# Right after a bootout launchd may still be tearing the old job down and
# refuse the bootstrap for a moment ("Bootstrap failed: 5"); try a few times.
i=0
until out=$(launchctl bootstrap system "$PLIST" 2>&1); do
  i=$((i + 1))
  [ "$i" -le 10 ] || fail "$(bootstrap_failure "$out")"
  sleep 0.5
done

i=0
until [ -S "$SOCKET" ]; do
  i=$((i + 1))
  if [ "$i" -gt 75 ]; then
    reason=$(tail -n 3 "$LOG_DIR/helper.log" 2>/dev/null || true)
    fail "网络组件已安装但未能启动。${reason:+$reason}"
  fi
  sleep 0.2
done
echo "网络组件已安装：uid=$uid"
