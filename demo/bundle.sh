# shellcheck shell=bash
# The Mac around the helper's install, for the demo (demo/client.sh) and the
# tests that run the window as the demo does: an application bundle laid out
# as on a Mac with the real install and uninstall scripts, and what those
# scripts expect of the system. Sourced inside the client's private mount
# namespace (client_shell in demo/lib.sh): every mount is that namespace's
# own. Uses KV_ROOT, KV_WORK (with the compiled rule sets in
# KV_WORK/rule-sets) and KV_SINGBOX.
#
#   mac_layout BUILD         groups, /Library's directories, the launchctl and
#                            networksetup stand-ins on the scripts' PATH
#   bundle_resources BUILD   lays out KV_WORK/Korvale.app; prints the absolute
#                            path of its Contents/Resources
#   install_helper RES       runs RES/install-helper.sh for this user
#   stop_helper              stops the helper's job, if one is loaded

# What the install and uninstall scripts expect of a Mac, in this mount
# namespace only: the groups wheel and admin, /Library's directories, and
# launchctl and networksetup (our stand-ins) where the scripts' fixed PATH
# finds them. The launchctl stand-in runs the helper's job as launchd would
# and keeps its process id in KORVALE_LAUNCHCTL_JOBS.
mac_layout() {
  local build=$1 sbin="$KV_WORK/sbin"
  cp /etc/group "$KV_WORK/group"
  grep -q '^wheel:' /etc/group || echo "wheel:x:0:" >>"$KV_WORK/group"
  grep -q '^admin:' /etc/group || echo "admin:x:80:" >>"$KV_WORK/group"
  mount --bind "$KV_WORK/group" /etc/group
  mkdir -p "/Library/Application Support" /Library/LaunchDaemons /Library/Logs
  chown root:admin /Library/Logs
  chmod 0775 /Library/Logs
  mkdir -p "$sbin" "$KV_WORK/jobs"
  cp "$build/tools/launchctl" "$build/cmd/korvale-helper/networksetup" "$sbin/"
  mount -t overlay korvale-demo-sbin -o "lowerdir=$sbin:/usr/sbin" /usr/sbin
  export KORVALE_LAUNCHCTL_JOBS="$KV_WORK/jobs"
}

# The application bundle the window runs from, laid out as on a Mac: the
# helper and the core in Contents/Helpers, the real install and uninstall
# scripts (links to packaging/macos), the launchd job and the rule sets in
# Contents/Resources, whose absolute path is printed.
bundle_resources() {
  local build=$1 contents="$KV_WORK/Korvale.app/Contents" f
  mkdir -p "$contents/Helpers" "$contents/Resources"
  cp "$build/cmd/korvale-helper/korvale-helper" "$KV_SINGBOX" "$contents/Helpers/"
  for f in install-helper.sh uninstall-helper.sh com.korvale.helper.plist.in; do
    ln -s "$KV_ROOT/packaging/macos/$f" "$contents/Resources/$f"
  done
  cp "$KV_WORK/rule-sets"/*.srs "$contents/Resources/"
  echo "$contents/Resources"
}

# Installs the helper from the bundle with the real script, as the first
# connect does on a Mac (here without asking: the demo runs as root).
install_helper() {
  local res=$1 out
  if ! out=$("$res/install-helper.sh" "$(id -u)" 2>&1); then
    echo "korvale-demo: FAIL: the install script did not install the helper:" >&2
    printf '%s\n' "$out" | sed 's/^/korvale-demo:   /' >&2
    exit 1
  fi
}

# Stops the helper's job as launchd would at shutdown (SIGTERM: the helper
# stops the core and restores the proxy settings); nothing when the user
# uninstalled it.
stop_helper() {
  launchctl bootout system/com.korvale.helper >/dev/null 2>&1 || true
  local i=0
  while launchctl print system/com.korvale.helper >/dev/null 2>&1 && [ "$i" -lt 250 ]; do
    i=$((i + 1))
    sleep 0.1
  done
}
