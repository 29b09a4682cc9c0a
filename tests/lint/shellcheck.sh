#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository: files ending in
# .sh and files whose first line names a shell, tracked by git (or, outside a
# git checkout, found under the source tree, build trees and node_modules left out).
set -euo pipefail
root=${1:?usage: shellcheck.sh SOURCE_DIR}
cd "$root"
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard | grep -v -e '^build' -e '/node_modules/')
else
  mapfile -t files < <(find . -type f -not -path './build*' -not -path '*/node_modules/*' -not -path './.git/*' | sed 's|^\./||')
fi
scripts=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in
    *.sh) scripts+=("$f") ;;
    *.*) ;;
    *) if head -n1 "$f" 2>/dev/null | grep -Eq '^#!.*(/|env )(ba|da|k)?sh( |$)'; then scripts+=("$f"); fi ;;
  esac
done
if [ "${#scripts[@]}" -eq 0 ]; then
  echo "no shell scripts found under $root" >&2
  exit 1
fi
echo "shellcheck: ${#scripts[@]} scripts"
shellcheck --external-sources --source-path=SCRIPTDIR "${scripts[@]}"
