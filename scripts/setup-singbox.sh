#!/usr/bin/env bash
# Builds the pinned sing-box release (cmake/singbox.env) from its Go module
# into ${KORVALE_CACHE:-~/.cache/korvale}/sing-box-VERSION/sing-box, once per
# version. Prints the binary's path with --print-path.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../cmake/singbox.env
source cmake/singbox.env
cache="${KORVALE_CACHE:-$HOME/.cache/korvale}"
dest="$cache/sing-box-$SINGBOX_VERSION"
if [ "${1:-}" = "--print-path" ]; then
  echo "$dest/sing-box"
  exit 0
fi
# A cached binary counts only when it reports both the pinned version and the
# pinned tags (a change of tags in singbox.env rebuilds it).
if [ -x "$dest/sing-box" ]; then
  reported=$("$dest/sing-box" version 2>/dev/null || true)
  if grep -qx "sing-box version $SINGBOX_VERSION" <<<"$reported" &&
    grep -qx "Tags: $SINGBOX_TAGS" <<<"$reported"; then
    exit 0
  fi
fi
if ! command -v go >/dev/null; then
  echo "setup: FATAL: Go is needed to build sing-box $SINGBOX_VERSION and is not installed" >&2
  exit 1
fi
echo "setup: building sing-box $SINGBOX_VERSION (tags $SINGBOX_TAGS), once per version"
mkdir -p "$dest"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
GOBIN="$tmp" GOFLAGS=-buildvcs=false go install -trimpath -tags "$SINGBOX_TAGS" \
  -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$SINGBOX_VERSION" \
  "github.com/sagernet/sing-box/cmd/sing-box@v$SINGBOX_VERSION"
mv "$tmp/sing-box" "$dest/sing-box.new"
mv "$dest/sing-box.new" "$dest/sing-box"
"$dest/sing-box" version | head -1
