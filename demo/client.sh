#!/usr/bin/env bash
# The client side of the demo world (demo/lib.sh), run by client_shell inside
# the client's network namespace and a private mount namespace, with a tmpfs
# over /Library for the helper's fixed directories:
#
#   client.sh demo BUILD      lays out an application bundle, installs the
#                             helper from it with the real install script (as
#                             a user's first connect would), starts a traffic
#                             source and the application window with that
#                             bundle's resource directory, so that 安装, 卸载
#                             and 重新安装 run the real scripts; returns when
#                             the window is closed, after stopping the helper
#   client.sh exec CMD...     lays out the helper's directories as the install
#                             script would and runs CMD (the full-system
#                             tests); KV_* variables tell it where everything is
#
# Everything this starts ends with it; the tmpfs and every mount disappear
# with the namespace: nothing outside it is changed.
set -euo pipefail
: "${KV_ROOT:?}" "${KV_WORK:?}" "${KV_SINGBOX:?}" "${KV_SUB_URL:?}"
mode=${1:?usage: client.sh demo BUILD | exec CMD...}
shift

data="/Library/Application Support/Korvale"
pids=()
finish() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap finish EXIT

mount -t tmpfs -o mode=0755,size=256m korvale-demo /Library
# The delay tests' site is trusted here as a public site is by the system's
# roots: its certificate joins the bundle every program of this namespace
# reads (the cores included), in this mount namespace only.
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "${KV_CHECK_CERT:?}" >"$KV_WORK/ca-bundle.crt"
mount --bind "$KV_WORK/ca-bundle.crt" "$bundle"
# Small stand-ins for the three published rule sets (this machine cannot
# download them): an ads domain, a domestic domain and a domestic address range.
rule_sets="$KV_WORK/rule-sets"
mkdir -p "$rule_sets"
echo '{"version":2,"rules":[{"domain_suffix":["ads.test"]}]}' >"$KV_WORK/ads.json"
"$KV_SINGBOX" rule-set compile --output "$rule_sets/geosite-category-ads-all.srs" "$KV_WORK/ads.json"
echo '{"version":2,"rules":[{"domain_suffix":["cn.test"]}]}' >"$KV_WORK/cn.json"
"$KV_SINGBOX" rule-set compile --output "$rule_sets/geosite-cn.srs" "$KV_WORK/cn.json"
echo '{"version":2,"rules":[{"ip_cidr":["203.0.113.0/24"]}]}' >"$KV_WORK/geoip.json"
"$KV_SINGBOX" rule-set compile --output "$rule_sets/geoip-cn.srs" "$KV_WORK/geoip.json"

# The helper's directories as the install script leaves them, for tests that
# start the helper themselves.
installed_layout() {
  mkdir -p "$data/bin" "$data/rule-sets" /Library/Logs/Korvale
  cp "$KV_SINGBOX" "$data/bin/sing-box"
  cp "$rule_sets"/*.srs "$data/rule-sets/"
  id -u >"$data/allowed-uid"
}

# The networksetup stand-in's services as the user had them before connecting:
# Wi-Fi already uses a company proxy, Ethernet none. Disconnecting must bring
# back exactly this.
export KORVALE_NETWORKSETUP_STATE="$KV_WORK/networksetup.json"
cat >"$KORVALE_NETWORKSETUP_STATE" <<'EOF'
{"services": [
  {"name": "Wi-Fi", "enabled": true,
   "web": {"enabled": true, "server": "proxy.corp.example", "port": 3128},
   "secure": {"enabled": true, "server": "proxy.corp.example", "port": 3128},
   "socks": {"enabled": false, "server": "", "port": 0},
   "bypass": ["*.local", "169.254/16", "corp.example"]},
  {"name": "Ethernet", "enabled": true,
   "web": {"enabled": false, "server": "", "port": 0},
   "secure": {"enabled": false, "server": "", "port": 0},
   "socks": {"enabled": false, "server": "", "port": 0},
   "bypass": []}
]}
EOF
cp "$KORVALE_NETWORKSETUP_STATE" "$KV_WORK/networksetup.before.json"

# The application's own files: a home of its own, XDG directories inside it,
# and a state file that already holds the demo's subscription link.
home="$KV_WORK/home"
mkdir -p "$home/.config/Korvale" "$home/.local/state" "$home/run"
chmod 0700 "$home/run"
printf '{\n  "settings": {\n    "subscriptionURL": "%s",\n    "mode": "rule",\n    "latencyTestURL": "%s"\n  }\n}' \
  "$KV_SUB_URL" "${KV_CHECK_URL:?}" >"$home/.config/Korvale/state.json"
app_env=(env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u KORVALE_BUNDLE_RESOURCES -u WAYLAND_DISPLAY
  -u WEBKIT_INSPECTOR_SERVER -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state"
  XDG_RUNTIME_DIR="$home/run" GDK_BACKEND=x11 NO_AT_BRIDGE=1)
# The caller's X cookie, found through the caller's home (the window gets a
# home of its own).
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY=$HOME/.Xauthority
fi
export KV_HOME="$home" KV_DATA="$data"

# shellcheck source=bundle.sh
source "$KV_ROOT/demo/bundle.sh"

# Traffic through whatever the client offers: the mixed port while connected
# in system-proxy mode, the TUN interface in TUN mode. One small download a
# second, to the test host's web site only, for as long as this runs.
traffic_source() {
  while :; do
    curl -s -o /dev/null --max-time 4 -x http://127.0.0.1:7890 "http://$KV_TARGET_ADDR/blob?kb=96" ||
      curl -s -o /dev/null --max-time 4 --noproxy '*' "http://$KV_TARGET_ADDR/blob?kb=96" || true
    sleep 1
  done
}

wait_socket() {
  local i=0
  until [ -S "$data/helper.sock" ]; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      echo "korvale-demo: FAIL: the helper did not start:" >&2
      cat /Library/Logs/Korvale/helper.log >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
}

# The window's X display: the caller's when this namespace can use it, else
# a private X server, which shows on no screen; then how to watch it is said.
use_display() {
  local why
  if [ -z "${DISPLAY:-}" ]; then
    why="there is no display (DISPLAY is not set)"
  elif ! xdpyinfo >/dev/null 2>&1; then
    why="the display $DISPLAY cannot be used from the demo's network namespace (a display forwarded over TCP, such as ssh -X gives, cannot)"
  else
    return 0
  fi
  # A display number with its lock file, so that no other X server, in this
  # namespace or another, takes it over: servers in other network namespaces
  # see none of this one's abstract socket and would replace the socket file
  # in /tmp/.X11-unix, through which it is watched from outside.
  local n xvfb tries found=""
  for n in $(seq 10 99); do
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    tries=100
    until [ -S "/tmp/.X11-unix/X$n" ] || ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -eq 0 ]; do
      tries=$((tries - 1))
      sleep 0.1
    done
    if kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then
      pids+=("$xvfb")
      found=:$n
      break
    fi
    kill "$xvfb" 2>/dev/null || true # another server won the number
  done
  [ -n "$found" ] || { echo "korvale-demo: FAIL: no private X server could start" >&2; exit 1; }
  export DISPLAY=$found
  # A window manager for the window's dialogs (the install prompt, the
  # uninstall and quit questions); evilwm is small, and the set-up installs
  # it. Its default font is not among the X server's own: "fixed" is.
  if command -v evilwm >/dev/null; then
    evilwm --display "$DISPLAY" --fn fixed >/dev/null 2>&1 &
    pids+=($!)
  else
    echo "korvale-demo: evilwm is missing (scripts/setup.sh installs it): the window's dialogs may show black" >&2
  fi
  cat >&2 <<EOT
korvale-demo: $why, so the window opens on a private X server, $DISPLAY,
korvale-demo: and shows on no screen. To watch it, from another terminal on this machine:
korvale-demo:   a picture:  xwd -root -silent -display $DISPLAY | convert xwd:- /tmp/korvale-demo.png
korvale-demo:               (apt-get install x11-apps imagemagick)
korvale-demo:   live:       x11vnc -display $DISPLAY -localhost -nopw -forever
korvale-demo:               (apt-get install x11vnc), then a VNC viewer on localhost:5900
korvale-demo:               (from another machine: ssh -L 5900:localhost:5900 THIS-MACHINE)
korvale-demo: or run the demo from a desktop session (with its DISPLAY and XAUTHORITY).
EOT
}

# Whether the networksetup stand-in's services are back as they were before
# connecting; said after the window has gone, however it went. As the user
# meets them: each proxy's switch, its host and port when it is on, and the
# bypass domains. A proxy that was off is switched off again and keeps the
# host and port it had while it pointed at the core (networksetup on a Mac
# does the same), so those two do not count for it.
report_proxy_settings() {
  local services='
import json, sys
def proxy(p):
    return {"enabled": True, "server": p["server"], "port": p["port"]} if p["enabled"] else {"enabled": False}
print(json.dumps([{"name": s["name"], "enabled": s["enabled"], "web": proxy(s["web"]), "secure": proxy(s["secure"]),
                   "socks": proxy(s["socks"]), "bypass": s["bypass"]} for s in json.load(open(sys.argv[1]))["services"]]))'
  if cmp -s <(python3 -c "$services" "$KV_WORK/networksetup.before.json") \
    <(python3 -c "$services" "$KORVALE_NETWORKSETUP_STATE"); then
    echo "korvale-demo: the proxy settings are back as they were" >&2
  else
    echo "korvale-demo: the proxy settings differ from before (see $KORVALE_NETWORKSETUP_STATE)" >&2
  fi
}

case "$mode" in
  demo)
    build=${1:?usage: client.sh demo BUILD}
    # Ctrl-C reaches the window, the program in the foreground (what runs in
    # the background ignores it); once the window has gone the same stop and
    # check run as after closing it.
    logs=${KV_DEMO_LOGS:?}
    interrupted=0
    trap 'interrupted=1' INT TERM
    mac_layout "$build"
    resources=$(bundle_resources "$build")
    install_helper "$resources"
    wait_socket
    echo "korvale-demo: the helper is installed from $resources (卸载 and 重新安装 in 设置 run the scripts there)" >&2
    traffic_source >/dev/null 2>&1 &
    pids+=($!)
    use_display
    if [ "$interrupted" = 0 ]; then
      echo "korvale-demo: 订阅链接（已填入）：$KV_SUB_URL" >&2
      echo "korvale-demo: the window's log: $logs/korvale.log" >&2
      echo "korvale-demo: the window is open on $DISPLAY; refresh, pick a node and connect. Closing it or Ctrl-C ends the demo." >&2
      status=0
      "${app_env[@]}" DISPLAY="$DISPLAY" KORVALE_BUNDLE_RESOURCES="$resources" "$build/app/korvale" \
        >"$logs/korvale.log" 2>&1 || status=$?
      [ "$status" -eq 0 ] || echo "korvale-demo: the window ended with status $status (see its log)" >&2
    fi
    # The window is closed: stop the helper, which restores the proxy settings.
    stop_helper
    cp /Library/Logs/Korvale/helper.log "$logs/helper.log" 2>/dev/null || true
    echo "korvale-demo: logs kept in $logs (korvale.log, helper.log)" >&2
    report_proxy_settings
    ;;
  exec)
    installed_layout
    export KV_APP_ENV_HOME="$home"
    "$@"
    ;;
  *)
    echo "usage: client.sh demo BUILD | exec CMD..." >&2
    exit 2
    ;;
esac
