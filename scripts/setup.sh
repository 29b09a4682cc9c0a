#!/usr/bin/env bash
# Installs everything the build and the program need on a Debian 12 machine;
# with --for-tests also the packages only the tests use, from the npm
# registry (scripts/test.sh asks for them; scripts/run.sh does not, so the
# program runs on a machine that cannot reach that registry). Idempotent and
# quiet when everything is present already.
#
#   scripts/setup.sh [--for-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
for_tests=0
case "${1:-}" in
  "") ;;
  --for-tests) for_tests=1 ;;
  *)
    echo "usage: scripts/setup.sh [--for-tests]" >&2
    exit 2
    ;;
esac

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-format clang-tidy shellcheck
  clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev llvm
  nlohmann-json3-dev libcurl4-openssl-dev libfmt-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth x11-utils fonts-noto-cjk fonts-noto-color-emoji
  evilwm # the window manager of the demo's private X display (demo/client.sh)
  iproute2 nftables tcpdump procps psmisc curl ca-certificates librsvg2-bin python3 xdotool
  gdb # the window tests' stacks of a window that does not answer (tests/ui/lib/thread_dump.js)
)

# Node.js and npm (UI tests): any installed Node with npm will do; Debian's own
# packages only when there is none (they conflict with other Node builds).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  APT_PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned proxy core, built once per version.
scripts/setup-singbox.sh

# Front-end test packages (axe-core), for the tests only.
if [ "$for_tests" = 1 ] && [ -f tests/ui/package.json ]; then
  if [ ! -d tests/ui/node_modules ] || [ tests/ui/package.json -nt tests/ui/node_modules ]; then
    echo "setup: installing npm packages for the UI tests"
    (cd tests/ui && npm install --no-audit --no-fund --loglevel=error >/dev/null && touch node_modules)
  fi
fi
