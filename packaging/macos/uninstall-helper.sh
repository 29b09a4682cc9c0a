#!/bin/sh
# Removes Korvale's network helper. Run as root with no arguments (the
# application runs it through osascript "with administrator privileges").
# Stopping the launchd job sends the helper SIGTERM, on which it stops the
# core and restores the system proxy; then the job, the helper and its files
# are removed. A proxy backup that the helper could not restore (another
# Network Location is current, networksetup did not answer) is something only
# a running helper retries: the helper is then started again and the
# uninstall refused, so the user's own proxy settings are never lost and
# never left for nothing to restore. What fail prints is
# shown to the user, and nothing else is: the tools' own complaints go to the
# null device.
set -eu
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
exec 3>&2 2>/dev/null

LABEL=com.korvale.helper
DATA_DIR="/Library/Application Support/Korvale"
LOG_DIR="/Library/Logs/Korvale"
HELPER="/Library/PrivilegedHelperTools/$LABEL"
PLIST="/Library/LaunchDaemons/$LABEL.plist"
BACKUP="$DATA_DIR/proxy-backup.json"

fail() {
  printf '%s\n' "$*" >&3
  exit 1
}

# True when $1 is a real directory (not a link) that root owns and nobody
# else may write.
trusted_dir() {
  [ -d "$1" ] && [ ! -L "$1" ] &&
    [ -n "$(find "$1" -maxdepth 0 -user 0 ! -perm -0020 ! -perm -0002)" ]
}

# Device and inode of the working directory, as the helper records them.
here_identity() {
  stat -c '%d %i' . || stat -f '%d %i' .
}

# Removes the log directory the helper made, whose device and inode are $1.
# Its parent is writable by administrators, who can exchange anything for the
# name at any moment, so nothing here acts on the path after looking at it:
# the script enters the directory and works on the one it entered, and only
# when that is the recorded one. Inside it (root:admin 0755) only root can
# change anything. The last step, rmdir by path, removes nothing but an
# empty directory.
remove_log_dir() {
  [ -n "$1" ] || return 0
  cd "$LOG_DIR" || return 0
  if [ "$(here_identity)" != "$1" ]; then
    cd /
    echo "注意：保留了不是网络组件创建的日志目录 $LOG_DIR"
    return 0
  fi
  find . -mindepth 1 -maxdepth 1 ! -type d -exec rm -f {} + || fail "无法删除 $LOG_DIR"
  cd /
  rmdir "$LOG_DIR" || true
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

# The stopped helper left settings it could not restore: it goes on retrying
# if it runs again. Right after a bootout launchd may refuse the bootstrap
# for a moment. Where it cannot run again, the backup stays for the next
# install's helper (below).
if [ -e "$BACKUP" ] && [ ! -L "$DATA_DIR" ] && [ -f "$PLIST" ]; then
  i=0
  until launchctl bootstrap system "$PLIST" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -le 5 ] || break
    sleep 0.5
  done
  [ "$i" -gt 5 ] ||
    fail "系统代理还未恢复为原来的设置，网络组件需继续运行以完成恢复：请回到原来的网络位置，或稍后再卸载"
fi

# Which log directory the helper made, read before its record goes; only
# from a data directory that nobody but root can have written.
log_record=
if trusted_dir "$(dirname "$DATA_DIR")" && trusted_dir "$DATA_DIR" &&
  [ -n "$(find "$DATA_DIR/log-dir" -type f -user 0 ! -perm -0022)" ]; then
  log_record=$(cat "$DATA_DIR/log-dir") || log_record=
fi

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
  if [ -e "$BACKUP" ]; then
    echo "注意：保留了未能恢复的系统代理备份 $BACKUP"
  else
    rmdir "$DATA_DIR" 2>/dev/null || true
  fi
fi
remove_log_dir "$log_record"
echo "网络组件已卸载"
