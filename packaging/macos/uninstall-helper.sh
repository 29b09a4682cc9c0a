#!/bin/sh
# Removes Korvale's network helper. Run as root with no arguments (the
# application runs it through osascript "with administrator privileges").
# Stopping the launchd job sends the helper SIGTERM, on which it stops the
# core and restores the system proxy; then the job, the helper and its files
# are removed. A proxy backup that the helper could not restore is kept, so
# the user's original proxy settings are never lost. Whatever this prints on
# failure is shown to the user.
set -eu
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

LABEL=com.korvale.helper
DATA_DIR="/Library/Application Support/Korvale"
LOG_DIR="/Library/Logs/Korvale"
HELPER="/Library/PrivilegedHelperTools/$LABEL"
PLIST="/Library/LaunchDaemons/$LABEL.plist"

fail() {
  printf '%s\n' "$*" >&2
  exit 1
}

[ "$#" -eq 0 ] || fail "用法：uninstall-helper.sh"
[ "$(id -u)" -eq 0 ] || fail "需要管理员权限运行"

# A helper that hangs is killed by launchd after the job's ExitTimeOut (20 s),
# which this wait outlasts.
launchctl bootout "system/$LABEL" >/dev/null 2>&1 || true
i=0
while launchctl print "system/$LABEL" >/dev/null 2>&1; do
  i=$((i + 1))
  [ "$i" -le 150 ] || fail "无法停止网络组件（$LABEL）"
  sleep 0.2
done

# The temporary files are those an install killed half-way left behind.
rm -f "$PLIST" "$HELPER" "$PLIST".new.* "$HELPER".new.* || fail "无法删除网络组件"
# A link in place of the data directory is not ours to follow: only the link
# itself goes.
if [ -L "$DATA_DIR" ]; then rm -f "$DATA_DIR" || fail "无法删除 $DATA_DIR"; fi
if [ -d "$DATA_DIR" ]; then
  rm -rf "${DATA_DIR:?}/bin" "${DATA_DIR:?}/rule-sets" || fail "无法删除 $DATA_DIR"
  rm -f "$DATA_DIR/helper.sock" "$DATA_DIR/allowed-uid" "$DATA_DIR/allowed-uid".new.* \
    "$DATA_DIR/config.json" "$DATA_DIR/sing-box.pid" "$DATA_DIR/proxy-backup.json.tmp" \
    "$DATA_DIR/log-dir" "$DATA_DIR/log-dir.tmp" ||
    fail "无法删除 $DATA_DIR"
  if [ -e "$DATA_DIR/proxy-backup.json" ]; then
    echo "注意：保留了未能恢复的系统代理备份 $DATA_DIR/proxy-backup.json"
  else
    rmdir "$DATA_DIR" 2>/dev/null || true
  fi
fi
rm -rf "$LOG_DIR" || true
echo "网络组件已卸载"
