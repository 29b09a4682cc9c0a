#!/usr/bin/env bash
# Builds the pinned sing-box release (cmake/singbox.env: version and build
# tags, the same the Linux set-up uses) for macOS on Intel and on Apple
# Silicon (two Go cross builds, no cgo), joins them with lipo into one
# universal program and copies it to OUT. Go 1.25 and later build for macOS
# 12 and later only: each slice records minimum 12.0. Cached by version under ${KORVALE_CACHE:-~/.cache/korvale}, so a second
# bundle build does not rebuild; a change of the tags in singbox.env does
# (the binary cannot report them on Linux, so the cache keeps them in a file
# beside it). Usage: build-singbox-darwin.sh OUT
set -euo pipefail
out=${1:?usage: build-singbox-darwin.sh OUT}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../cmake/singbox.env
source "$root/cmake/singbox.env"
cache="${KORVALE_CACHE:-$HOME/.cache/korvale}/sing-box-$SINGBOX_VERSION-darwin-universal"

if [ ! -x "$cache/sing-box" ] || [ "$(cat "$cache/tags" 2>/dev/null || true)" != "$SINGBOX_TAGS" ]; then
  command -v go >/dev/null || { echo "build-singbox-darwin: Go is needed to build sing-box $SINGBOX_VERSION" >&2; exit 1; }
  command -v lipo >/dev/null || { echo "build-singbox-darwin: lipo (Xcode) is needed" >&2; exit 1; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # `go install` puts a cross-compiled binary into GOPATH/bin/GOOS_GOARCH and
  # refuses a GOBIN; a GOPATH of our own with the usual module cache does it.
  # The native build lands in GOPATH/bin itself.
  modcache=$(go env GOMODCACHE)
  slices=()
  for goarch in amd64 arm64; do
    echo "build-singbox-darwin: building sing-box $SINGBOX_VERSION for darwin/$goarch (tags $SINGBOX_TAGS)"
    GOPATH="$tmp/$goarch" GOMODCACHE="$modcache" GOOS=darwin GOARCH=$goarch CGO_ENABLED=0 \
      GOFLAGS=-buildvcs=false go install -trimpath -tags "$SINGBOX_TAGS" \
      -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$SINGBOX_VERSION" \
      "github.com/sagernet/sing-box/cmd/sing-box@v$SINGBOX_VERSION"
    built="$tmp/$goarch/bin/darwin_$goarch/sing-box"
    [ -f "$built" ] || built="$tmp/$goarch/bin/sing-box"
    slices+=("$built")
  done
  mkdir -p "$cache"
  lipo -create "${slices[@]}" -output "$cache/sing-box.new"
  mv "$cache/sing-box.new" "$cache/sing-box"
  printf '%s\n' "$SINGBOX_TAGS" >"$cache/tags.new"
  mv "$cache/tags.new" "$cache/tags"
fi
# On a Mac the result must report the pinned version and tags; elsewhere it
# cannot run.
if [ "$(uname -s)" = Darwin ]; then
  reported=$("$cache/sing-box" version)
  [ "$(lipo -archs "$cache/sing-box")" = "x86_64 arm64" ] ||
    { echo "build-singbox-darwin: $cache/sing-box is not x86_64 and arm64" >&2; exit 1; }
  if ! grep -q "version $SINGBOX_VERSION" <<<"$reported" || ! grep -qx "Tags: $SINGBOX_TAGS" <<<"$reported"; then
    echo "build-singbox-darwin: $cache/sing-box is not sing-box $SINGBOX_VERSION with tags $SINGBOX_TAGS" >&2
    exit 1
  fi
fi
mkdir -p "$(dirname "$out")"
cp "$cache/sing-box" "$out.new"
chmod 0755 "$out.new"
mv "$out.new" "$out"
