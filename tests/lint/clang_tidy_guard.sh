#!/usr/bin/env bash
# The clang-tidy lint must not pass having checked nothing: without the tool
# on PATH, and with a source tree that the build's compile_commands.json does
# not name, it fails and says why.
set -euo pipefail
lint=${1:?usage: clang_tidy_guard.sh LINT BUILD_DIR}
build=${2:?usage: clang_tidy_guard.sh LINT BUILD_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

expect_failure() { # WHAT WANTED-TEXT COMMAND...
  local what=$1 wanted=$2
  shift 2
  local out
  if out=$("$@" 2>&1); then
    echo "FAIL: $what: the lint passed: $out"
    status=1
  elif ! grep -qF "$wanted" <<<"$out"; then
    echo "FAIL: $what: no \"$wanted\" in: $out"
    status=1
  else
    echo "ok: $what: $(tail -n 1 <<<"$out")"
  fi
}

# A PATH with python3 and ninja, and no clang-tidy (the interpreter itself,
# not a launcher script that would need a shell on PATH).
mkdir "$tmp/bin"
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$tmp/bin/python3"
ln -s "$(command -v ninja)" "$tmp/bin/ninja"
expect_failure "without clang-tidy" "clang-tidy is not installed" \
  env PATH="$tmp/bin" python3 "$lint" "$(dirname "$lint")/../.." "$build"

# A source tree whose product sources the build never compiled.
mkdir -p "$tmp/tree/internal"
: >"$tmp/tree/.clang-tidy"
: >"$tmp/tree/internal/lonely.cpp"
expect_failure "sources the build does not name" "compiles 0 of 1 product sources" \
  python3 "$lint" "$tmp/tree" "$build"
exit $status
