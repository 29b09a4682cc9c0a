#!/usr/bin/env bash
# The client side of the demo world (demo/lib.sh), run by client_shell inside
# the client's network namespace and a private mount namespace. It lays out
# the helper's fixed directories on a tmpfs over /Library, as the install
# script would on a Mac, then:
#
#   client.sh demo BUILD      starts the helper, a traffic source and the
#                             application window; returns when the window is
#                             closed, after stopping the helper
#   client.sh exec CMD...     runs CMD with the layout in place (the
#                             full-system tests); KV_* variables tell it where
#                             everything is
#
# Everything this starts ends with it; the tmpfs disappears with the namespace.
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
mkdir -p "$data/bin" "$data/rule-sets" /Library/Logs/Korvale
cp "$KV_SINGBOX" "$data/bin/sing-box"
# Small stand-ins for the three published rule sets (this machine cannot
# download them): an ads domain, a domestic domain and a domestic address range.
echo '{"version":2,"rules":[{"domain_suffix":["ads.test"]}]}' >"$KV_WORK/ads.json"
"$data/bin/sing-box" rule-set compile --output "$data/rule-sets/geosite-category-ads-all.srs" "$KV_WORK/ads.json"
echo '{"version":2,"rules":[{"domain_suffix":["cn.test"]}]}' >"$KV_WORK/cn.json"
"$data/bin/sing-box" rule-set compile --output "$data/rule-sets/geosite-cn.srs" "$KV_WORK/cn.json"
echo '{"version":2,"rules":[{"ip_cidr":["203.0.113.0/24"]}]}' >"$KV_WORK/geoip.json"
"$data/bin/sing-box" rule-set compile --output "$data/rule-sets/geoip-cn.srs" "$KV_WORK/geoip.json"
id -u >"$data/allowed-uid"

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
printf '{\n  "settings": {\n    "subscriptionURL": "%s",\n    "mode": "rule"\n  }\n}' "$KV_SUB_URL" \
  >"$home/.config/Korvale/state.json"
app_env=(env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u KORVALE_BUNDLE_RESOURCES -u WAYLAND_DISPLAY
  -u WEBKIT_INSPECTOR_SERVER -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state"
  XDG_RUNTIME_DIR="$home/run" GDK_BACKEND=x11 NO_AT_BRIDGE=1)
export KV_HOME="$home" KV_DATA="$data"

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

case "$mode" in
  demo)
    build=${1:?usage: client.sh demo BUILD}
    "$build/cmd/korvale-helper/korvale-helper" 2>/dev/null &
    helper=$!
    pids+=("$helper")
    wait_socket
    traffic_source >/dev/null 2>&1 &
    pids+=($!)
    if [ -z "${DISPLAY:-}" ]; then
      Xvfb :"$((90 + $$ % 9))" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      pids+=($!)
      export DISPLAY=:$((90 + $$ % 9))
      sleep 1
      echo "korvale-demo: no DISPLAY: the window runs on the private X server $DISPLAY" >&2
    fi
    echo "korvale-demo: 订阅链接（已填入）：$KV_SUB_URL" >&2
    echo "korvale-demo: the window is open; refresh, pick a node and connect. Ctrl-C ends the demo." >&2
    "${app_env[@]}" DISPLAY="$DISPLAY" "$build/app/korvale" || true
    # The window is closed: stop the helper, which restores the proxy settings.
    kill -TERM "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
    if cmp -s <(python3 -c 'import json,sys;d=json.load(open(sys.argv[1]));print(json.dumps(d["services"],sort_keys=True))' "$KV_WORK/networksetup.before.json") \
      <(python3 -c 'import json,sys;d=json.load(open(sys.argv[1]));print(json.dumps(d["services"],sort_keys=True))' "$KORVALE_NETWORKSETUP_STATE"); then
      echo "korvale-demo: the proxy settings are back as they were" >&2
    else
      echo "korvale-demo: the proxy settings differ from before (see $KORVALE_NETWORKSETUP_STATE)" >&2
    fi
    ;;
  exec)
    export KV_APP_ENV_HOME="$home"
    "$@"
    ;;
  *)
    echo "usage: client.sh demo BUILD | exec CMD..." >&2
    exit 2
    ;;
esac
