#!/usr/bin/env bash
# Runs a command (a UI test file, anything that starts the window) inside a
# network namespace of its own with only the loopback interface up: the
# window, its web engine, Xvfb and WebKitWebDriver reach each other over
# loopback, and nothing they do can leave this machine. An address that a
# test uses for "outside" (198.18.0.0/15, the test range) has no route there,
# so a regression fails at once instead of reaching the network.
# Usage: run-isolated.sh COMMAND [ARG...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: run-isolated.sh COMMAND [ARG...]" >&2; exit 2; }
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' run-isolated "$@"
