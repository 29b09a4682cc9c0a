#!/usr/bin/env bash
# Builds the pinned sing-box release (cmake/singbox.env: version and build
# tags, the same the Linux set-up uses) for macOS on Intel and copies it to
# OUT. Cached by version under ${KORVALE_CACHE:-~/.cache/korvale}, so a second
# bundle build does not rebuild; a change of the tags in singbox.env does
# (the binary cannot report them on Linux, so the cache keeps them in a file
# beside it). Usage: build-singbox-darwin.sh OUT
set -euo pipefail
out=${1:?usage: build-singbox-darwin.sh OUT}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../cmake/singbox.env
source "$root/cmake/singbox.env"
cache="${KORVALE_CACHE:-$HOME/.cache/korvale}/sing-box-$SINGBOX_VERSION-darwin-amd64"

if [ ! -x "$cache/sing-box" ] || [ "$(cat "$cache/tags" 2>/dev/null || true)" != "$SINGBOX_TAGS" ]; then
  command -v go >/dev/null || { echo "build-singbox-darwin: Go is needed to build sing-box $SINGBOX_VERSION" >&2; exit 1; }
  echo "build-singbox-darwin: building sing-box $SINGBOX_VERSION for darwin/amd64 (tags $SINGBOX_TAGS)"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # `go install` puts a cross-compiled binary into GOPATH/bin/GOOS_GOARCH and
  # refuses a GOBIN; a GOPATH of our own with the usual module cache does it.
  # On an Intel Mac the build is native and lands in GOPATH/bin itself.
  modcache=$(go env GOMODCACHE)
  GOPATH="$tmp" GOMODCACHE="$modcache" GOOS=darwin GOARCH=amd64 CGO_ENABLED=0 GOFLAGS=-buildvcs=false \
    go install -trimpath -tags "$SINGBOX_TAGS" \
    -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$SINGBOX_VERSION" \
    "github.com/sagernet/sing-box/cmd/sing-box@v$SINGBOX_VERSION"
  mkdir -p "$cache"
  built="$tmp/bin/darwin_amd64/sing-box"
  [ -f "$built" ] || built="$tmp/bin/sing-box"
  mv "$built" "$cache/sing-box.new"
  mv "$cache/sing-box.new" "$cache/sing-box"
  printf '%s\n' "$SINGBOX_TAGS" >"$cache/tags.new"
  mv "$cache/tags.new" "$cache/tags"
fi
# On a Mac the result must report the pinned version and tags; elsewhere it
# cannot run.
if [ "$(uname -s)" = Darwin ]; then
  reported=$("$cache/sing-box" version)
  if ! grep -q "version $SINGBOX_VERSION" <<<"$reported" || ! grep -qx "Tags: $SINGBOX_TAGS" <<<"$reported"; then
    echo "build-singbox-darwin: $cache/sing-box is not sing-box $SINGBOX_VERSION with tags $SINGBOX_TAGS" >&2
    exit 1
  fi
fi
mkdir -p "$(dirname "$out")"
cp "$cache/sing-box" "$out.new"
chmod 0755 "$out.new"
mv "$out.new" "$out"
