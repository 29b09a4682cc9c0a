#!/usr/bin/env bash
# packaging/macos/fetch-rule-sets.sh with stand-in git and curl: --update
# pins every file and exits 0, a fetch takes only files with the pinned
# checksum, and an unpinned lock is refused.
set -euo pipefail
src="${1:?usage: fetch_rule_sets_test.sh SOURCE_DIR}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The script pins the lock beside itself: a copy in a scratch directory.
mkdir -p "$work/pkg" "$work/bin" "$work/upstream" "$work/cache"
cp "$src/packaging/macos/fetch-rule-sets.sh" "$work/pkg/"
cat >"$work/pkg/rule-sets.lock" <<'LOCK'
# comment kept as it is
https://github.com/example/rules  -  a.srs  -
https://github.com/example/rules  -  b.srs  -
LOCK
echo "rules a" >"$work/upstream/a.srs"
echo "rules b" >"$work/upstream/b.srs"
commit=0123456789abcdef0123456789abcdef01234567
cat >"$work/bin/git" <<STUB
#!/bin/sh
printf '%s\trefs/heads/rule-set\n' $commit
STUB
# curl ... -o DEST URL: the file named by the URL's last part.
cat >"$work/bin/curl" <<STUB
#!/bin/sh
while [ \$# -gt 1 ]; do [ "\$1" = -o ] && dest=\$2; shift; done
cp "$work/upstream/\${1##*/}" "\$dest"
STUB
chmod +x "$work/bin/git" "$work/bin/curl"
export PATH="$work/bin:$PATH" KORVALE_CACHE="$work/cache"
script="$work/pkg/fetch-rule-sets.sh"

# Fetch before pinning: refused, nothing written.
if "$script" "$work/out0" 2>"$work/err"; then fail "an unpinned lock was accepted"; fi
grep -q "not pinned" "$work/err" || fail "no reason for the refusal: $(cat "$work/err")"

# --update: exits 0 (its clean-up runs after the function) and pins both.
"$script" --update >/dev/null || fail "--update exited $?"
grep -q '^# comment kept as it is$' "$work/pkg/rule-sets.lock" || fail "comment lost"
sum_a=$(sha256sum "$work/upstream/a.srs" | cut -d' ' -f1)
grep -q "a.srs  $sum_a\$" "$work/pkg/rule-sets.lock" || fail "a.srs not pinned"
grep -q "  $commit  b.srs  " "$work/pkg/rule-sets.lock" || fail "b.srs not pinned to the commit"

# Fetch: the pinned files arrive; a changed upstream file is refused.
"$script" "$work/out1" || fail "fetch of pinned files exited $?"
cmp -s "$work/out1/a.srs" "$work/upstream/a.srs" || fail "a.srs differs"
rm -rf "$work/cache"/*
echo "tampered" >"$work/upstream/b.srs"
if "$script" "$work/out2" 2>"$work/err"; then fail "a file with another checksum was accepted"; fi
grep -q "refusing it" "$work/err" || fail "no reason for the refusal: $(cat "$work/err")"
[ ! -e "$work/out2/b.srs" ] || fail "the refused file was written"
echo "fetch-rule-sets: ok"
