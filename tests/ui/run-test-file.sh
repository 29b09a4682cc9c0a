#!/usr/bin/env bash
# Runs one UI test file under node's test runner. KORVALE_UI_CASES, when set,
# is a pattern of the names of the cases to run (node's --test-name-pattern,
# which NODE_OPTIONS cannot carry): a check that needs only some cases of a
# file (scripts/mutants.sh) then does not wait for all of them.
# Usage: run-test-file.sh NODE FILE
set -euo pipefail
node=${1:?usage: run-test-file.sh NODE FILE} file=${2:?usage: run-test-file.sh NODE FILE}
exec "$node" --test ${KORVALE_UI_CASES:+"--test-name-pattern=$KORVALE_UI_CASES"} "$file"
