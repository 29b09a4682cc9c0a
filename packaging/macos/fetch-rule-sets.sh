#!/usr/bin/env bash
# Puts the three rule sets of rule-sets.lock into OUT_DIR, each checked
# against its pinned SHA-256. Downloads come from the pinned commit of the
# "rule-set" branch of each repository and are cached by checksum under
# ${KORVALE_CACHE:-~/.cache/korvale}/rule-sets. An offline build can give the
# files in KORVALE_RULE_SETS_DIR instead; they are checked just the same.
#
#   fetch-rule-sets.sh OUT_DIR     fetch and verify (what the bundle build runs)
#   fetch-rule-sets.sh --update    pin the current upstream files in the lock
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lock="$here/rule-sets.lock"
cache="${KORVALE_CACHE:-$HOME/.cache/korvale}/rule-sets"
branch=rule-set
# The scratch directory of --update. Global, as the EXIT trap that removes it
# runs after update() has returned (a local would be unset by then).
update_tmp=""

sha256() {
  if command -v sha256sum >/dev/null; then sha256sum "$1" | cut -d' ' -f1; else shasum -a 256 "$1" | cut -d' ' -f1; fi
}

raw_url() { # repository commit file
  local repo=${1#https://github.com/}
  echo "https://raw.githubusercontent.com/$repo/$2/$3"
}

download() { # url dest
  curl --fail --silent --show-error --location --proto '=https' --tlsv1.2 \
    --retry 3 --max-time 120 -o "$2" "$1"
}

update() {
  local tmp out repo commit file sum line
  update_tmp=$(mktemp -d)
  trap 'rm -rf "$update_tmp"' EXIT
  tmp=$update_tmp
  out="$tmp/lock"
  while IFS= read -r line; do
    if [[ -z "$line" || "$line" == \#* ]]; then
      echo "$line" >>"$out"
      continue
    fi
    read -r repo commit file sum <<<"$line"
    commit=$(git ls-remote "$repo" "refs/heads/$branch" | cut -f1)
    [[ "$commit" =~ ^[0-9a-f]{40}$ ]] || { echo "fetch-rule-sets: no $branch branch in $repo" >&2; exit 1; }
    download "$(raw_url "$repo" "$commit" "$file")" "$tmp/$file"
    sum=$(sha256 "$tmp/$file")
    printf '%s  %s  %s  %s\n' "$repo" "$commit" "$file" "$sum" >>"$out"
    echo "fetch-rule-sets: $file pinned at $commit ($sum)"
  done <"$lock"
  mv "$out" "$lock"
}

fetch() { # out_dir
  local dir=$1 repo commit file sum line got
  mkdir -p "$dir" "$cache"
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    read -r repo commit file sum <<<"$line"
    if [[ ! "$sum" =~ ^[0-9a-f]{64}$ || ! "$commit" =~ ^[0-9a-f]{40}$ ]]; then
      echo "fetch-rule-sets: $file is not pinned in $lock; run $0 --update on a machine with network access and commit the lock" >&2
      exit 1
    fi
    local cached="$cache/$sum.srs"
    if [[ ! -f "$cached" || "$(sha256 "$cached")" != "$sum" ]]; then
      if [[ -n "${KORVALE_RULE_SETS_DIR:-}" ]]; then
        cp "$KORVALE_RULE_SETS_DIR/$file" "$cached.new"
      else
        download "$(raw_url "$repo" "$commit" "$file")" "$cached.new"
      fi
      got=$(sha256 "$cached.new")
      if [[ "$got" != "$sum" ]]; then
        rm -f "$cached.new"
        echo "fetch-rule-sets: $file has SHA-256 $got, the lock pins $sum; refusing it" >&2
        exit 1
      fi
      mv "$cached.new" "$cached"
    fi
    cp "$cached" "$dir/$file.new"
    mv "$dir/$file.new" "$dir/$file"
  done <"$lock"
}

case "${1:-}" in
  --update) update ;;
  "") echo "usage: fetch-rule-sets.sh OUT_DIR | --update" >&2; exit 2 ;;
  *) fetch "$1" ;;
esac
