#!/usr/bin/env bash
# Checks that every C++ source of the repository (.h, .cpp, .mm tracked by
# git; outside a git checkout, found under the source tree with build trees
# and node_modules left out) is formatted as the repository's .clang-format
# says. Prints each file that is not, with clang-format's complaints.
set -euo pipefail
root=${1:?usage: clang_format.sh SOURCE_DIR}
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp' '*.mm' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.mm' \) \
    -not -path './build*' -not -path '*/node_modules/*' -not -path './.git/*' | sed 's|^\./||' | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "no C++ sources found under $root" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files"
# One run over all files; clang-format names each file it would change.
if report=$(clang-format --dry-run -Werror --style=file "${files[@]}" 2>&1); then
  exit 0
fi
echo "not formatted (clang-format -i FILE formats one):" >&2
grep -oE '^[^:[:space:]]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
head -n 40 <<<"$report" >&2
exit 1
