# shellcheck shell=bash
# The little world the demo and the full-system tests run in, on this machine:
#
#   client namespace  (198.18.0.1)  the helper, the core it starts and the
#                                   application; a mount namespace of its own
#                                   puts a tmpfs over /Library, so the fixed
#                                   helper paths live there and nowhere else
#   test host         (198.18.0.2)  a sing-box proxy server (trojan+TLS on 443,
#                                   VLESS on 8443) and the subscription server
#                                   on 8000; a web site on 198.19.0.10:80 that
#                                   the client can reach only through a proxy,
#                                   and the delay tests' HTTPS address
#                                   (check.test, 198.19.0.10:443), whose
#                                   certificate the client trusts
#
# All addresses are in 198.18.0.0/15, which is neither private nor routed
# anywhere from here: nothing leaves the machine. Sourced by scripts/demo.sh
# and tests/system/run.sh; every function works on the variables below.
#
#   world_up WORK      build everything above; WORK is a fresh directory
#   world_down         stop and remove all of it (safe to call twice)
#   in_client CMD...   run CMD in the client's network namespace
#   client_shell CMD   run demo/client.sh in the client's namespaces

KV_ROOT=${KV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
KV_CLIENT_ADDR=198.18.0.1
KV_HOST_ADDR=198.18.0.2
KV_TARGET_ADDR=198.19.0.10
KV_SUB_PORT=8000
KV_NS_CLIENT=""
KV_NS_HOST=""
KV_WORK=""
KV_PIDS=()
KV_MADE_LIBRARY=0

kv_log() { printf 'korvale-demo: %s\n' "$*" >&2; }
kv_die() {
  kv_log "FAIL: $*"
  exit 1
}

# The pinned core; the set-up builds it.
kv_singbox() {
  local path
  path=$("$KV_ROOT/scripts/setup-singbox.sh" --print-path)
  [ -x "$path" ] || kv_die "the pinned sing-box is missing at $path (scripts/setup-singbox.sh builds it)"
  echo "$path"
}

in_client() { ip netns exec "$KV_NS_CLIENT" "$@"; }
in_host() { ip netns exec "$KV_NS_HOST" "$@"; }

kv_wait_port() { # netns-runner host port seconds
  local runner=$1 host=$2 port=$3 limit=$4 i=0
  until "$runner" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -le $((limit * 10)) ] || return 1
    sleep 0.1
  done
}

kv_network_up() {
  local tag=$1
  KV_NS_CLIENT="korvale-c-$tag"
  KV_NS_HOST="korvale-h-$tag"
  ip netns add "$KV_NS_CLIENT"
  ip netns add "$KV_NS_HOST"
  ip link add "kvc$tag" netns "$KV_NS_CLIENT" type veth peer name "kvh$tag" netns "$KV_NS_HOST"
  in_client ip link set lo up
  in_client ip addr add "$KV_CLIENT_ADDR/30" dev "kvc$tag"
  in_client ip link set "kvc$tag" up
  in_host ip link set lo up
  in_host ip addr add "$KV_HOST_ADDR/30" dev "kvh$tag"
  in_host ip addr add "$KV_TARGET_ADDR/32" dev lo
  in_host ip link set "kvh$tag" up
}

# The proxy server on the test host: one sing-box with two inbounds.
kv_proxy_server_up() {
  local sb=$1 dir=$KV_WORK/host
  mkdir -p "$dir"
  (cd "$dir" && "$sb" generate tls-keypair proxy.test >keypair.txt)
  sed -n '/BEGIN PRIVATE KEY/,/END PRIVATE KEY/p' "$dir/keypair.txt" >"$dir/key.pem"
  sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' "$dir/keypair.txt" >"$dir/cert.pem"
  # The delay tests' site: its name is resolved by the proxy server alone.
  (cd "$dir" && "$sb" generate tls-keypair check.test >check-keypair.txt)
  sed -n '/BEGIN PRIVATE KEY/,/END PRIVATE KEY/p' "$dir/check-keypair.txt" >"$dir/check-key.pem"
  sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' "$dir/check-keypair.txt" >"$dir/check-cert.pem"
  KV_CHECK_CERT=$dir/check-cert.pem
  KV_CHECK_URL=https://check.test/generate_204
  KV_TROJAN_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  KV_VLESS_UUID=$(cat /proc/sys/kernel/random/uuid)
  cat >"$dir/server.json" <<EOF
{
  "log": {"level": "warn"},
  "inbounds": [
    {"type": "trojan", "tag": "trojan-in", "listen": "$KV_HOST_ADDR", "listen_port": 443,
     "users": [{"name": "demo", "password": "$KV_TROJAN_PASSWORD"}],
     "tls": {"enabled": true, "server_name": "proxy.test",
             "certificate_path": "$dir/cert.pem", "key_path": "$dir/key.pem"}},
    {"type": "vless", "tag": "vless-in", "listen": "$KV_HOST_ADDR", "listen_port": 8443,
     "users": [{"name": "demo", "uuid": "$KV_VLESS_UUID"}]}
  ],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"domain": ["check.test"], "action": "route-options",
                       "override_address": "$KV_TARGET_ADDR"}]}
}
EOF
  in_host "$sb" run -c "$dir/server.json" >"$dir/server.log" 2>&1 &
  KV_PIDS+=($!)
  kv_wait_port in_host "$KV_HOST_ADDR" 443 10 || kv_die "the proxy server did not start: $(cat "$dir/server.log")"
  kv_wait_port in_host "$KV_HOST_ADDR" 8443 10 || kv_die "the proxy server did not start: $(cat "$dir/server.log")"
}

# The subscription: two working nodes and one whose server does not answer.
kv_subscription_up() {
  local dir=$KV_WORK/host
  {
    echo "trojan://$KV_TROJAN_PASSWORD@$KV_HOST_ADDR:443?security=tls&sni=proxy.test&allowInsecure=1&type=tcp#%F0%9F%87%AD%F0%9F%87%B0%20%E9%A6%99%E6%B8%AF%2001%20%E6%BC%94%E7%A4%BA"
    echo "vless://$KV_VLESS_UUID@$KV_HOST_ADDR:8443?encryption=none&security=none&type=tcp#%F0%9F%87%AF%F0%9F%87%B5%20%E6%97%A5%E6%9C%AC%2002%20%E6%BC%94%E7%A4%BA"
    echo "trojan://$KV_TROJAN_PASSWORD@$KV_HOST_ADDR:9443?security=tls&sni=proxy.test&allowInsecure=1#%F0%9F%87%BA%F0%9F%87%B8%20%E7%BE%8E%E5%9B%BD%2003%20%E4%B8%8D%E5%8F%AF%E7%94%A8"
  } | base64 -w0 >"$dir/subscription.txt"
  KV_SUB_TOKEN=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
  KV_SUB_URL="http://$KV_HOST_ADDR:$KV_SUB_PORT/sub/$KV_SUB_TOKEN"
  in_host python3 "$KV_ROOT/demo/servers.py" --sub "$KV_HOST_ADDR:$KV_SUB_PORT" \
    --sub-body "$dir/subscription.txt" --target "$KV_TARGET_ADDR:80" --check "$KV_TARGET_ADDR:443" \
    --check-cert "$dir/check-cert.pem" --check-key "$dir/check-key.pem" >"$dir/servers.log" 2>&1 &
  KV_PIDS+=($!)
  kv_wait_port in_host "$KV_HOST_ADDR" "$KV_SUB_PORT" 10 || kv_die "the subscription server did not start: $(cat "$dir/servers.log")"
  kv_wait_port in_host "$KV_TARGET_ADDR" 80 10 || kv_die "the web site did not start: $(cat "$dir/servers.log")"
  kv_wait_port in_host "$KV_TARGET_ADDR" 443 10 || kv_die "the check site did not start: $(cat "$dir/servers.log")"
}

# /Library does not exist on Linux; the client's mount namespace needs a
# directory to put its tmpfs on. It is made empty here and removed again by
# world_down, and nothing is ever written into it outside that namespace.
# That directory is the only fixed thing runs share (namespaces, links, X
# displays and work directories are each run's own), so any number of demo,
# benchmark and system-test runs proceed side by side. Two locks:
#
#   KV_LIBRARY_USERS  held shared by every run for as long as it runs
#   KV_LIBRARY_GATE   held exclusive only while a run makes the directory or
#                     decides to remove it, so that no run starts using it
#                     between the last user's check and its rmdir
#
# The last run out (the only one that gets the users lock exclusive) removes
# the directory, and only if a run of ours made it and it is still empty.
# The paths can be moved (the lock's own test does), the mount point cannot.
KV_LIBRARY_DIR=${KV_LIBRARY_DIR:-/Library}
KV_LIBRARY_USERS=${KV_LIBRARY_USERS:-/run/lock/korvale-library.lock}
KV_LIBRARY_GATE=${KV_LIBRARY_GATE:-/run/lock/korvale-library.gate}
KV_LIBRARY_MARK=${KV_LIBRARY_MARK:-/run/lock/korvale-library.made}

# Takes the gate on fd 8, saying why when another run holds it (it does so
# for a moment only, unless that run is stuck).
kv_library_gate() {
  exec 8>>"$KV_LIBRARY_GATE"
  if ! flock -n 8; then
    kv_log "waiting for another demo or test run to finish setting up or removing $KV_LIBRARY_DIR ($KV_LIBRARY_GATE)"
    flock 8
  fi
}

kv_library_mountpoint() {
  kv_library_gate
  if [ ! -e "$KV_LIBRARY_DIR" ]; then
    mkdir "$KV_LIBRARY_DIR"
    touch "$KV_LIBRARY_MARK"
  fi
  exec 9>>"$KV_LIBRARY_USERS"
  flock -s 9 # never waits: the exclusive lock is taken only under the gate
  KV_MADE_LIBRARY=1
  exec 8>&-
}

# The other half: drops this run's share and removes the directory when this
# was the last run using it.
kv_library_release() {
  kv_library_gate
  # Upgrading without waiting succeeds only when no other run holds a share.
  if flock -n -x 9 && [ -e "$KV_LIBRARY_MARK" ]; then
    if rmdir "$KV_LIBRARY_DIR" 2>/dev/null; then
      rm -f "$KV_LIBRARY_MARK"
    else
      kv_log "left $KV_LIBRARY_DIR in place: it is not empty"
    fi
  fi
  exec 9>&- 8>&-
}

world_up() {
  KV_WORK=$1
  command -v python3 >/dev/null || kv_die "python3 is needed for the test host's web servers (scripts/setup.sh installs it)"
  local sb
  sb=$(kv_singbox)
  KV_SINGBOX=$sb
  kv_network_up "$$"
  kv_proxy_server_up "$sb"
  kv_subscription_up
  kv_library_mountpoint
  export KV_ROOT KV_WORK KV_SINGBOX KV_SUB_URL KV_NS_CLIENT KV_NS_HOST KV_TARGET_ADDR KV_HOST_ADDR \
    KV_CHECK_URL KV_CHECK_CERT
}

world_down() {
  local p
  for p in "${KV_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${KV_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  KV_PIDS=()
  # Whatever is still inside the client namespace (a core left by a crash test).
  if [ -n "$KV_NS_CLIENT" ]; then
    for p in $(ip netns pids "$KV_NS_CLIENT" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns delete "$KV_NS_CLIENT" 2>/dev/null || true
  fi
  if [ -n "$KV_NS_HOST" ]; then
    for p in $(ip netns pids "$KV_NS_HOST" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns delete "$KV_NS_HOST" 2>/dev/null || true
  fi
  KV_NS_CLIENT="" KV_NS_HOST=""
  if [ "$KV_MADE_LIBRARY" = 1 ]; then
    KV_MADE_LIBRARY=0
    kv_library_release
  fi
}

# Runs demo/client.sh MODE ARGS... in the client's network namespace and a
# private mount namespace of its own.
client_shell() {
  in_client unshare --mount --propagation private bash "$KV_ROOT/demo/client.sh" "$@"
}
