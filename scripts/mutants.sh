#!/usr/bin/env bash
# Deliberate faults in the behaviours that guard users, each applied in turn
# to a scratch copy of the tree, built (only the targets it touches, through
# ccache) and run against the tests that must catch it. A fault that no test
# catches is a hole in the tests: the script then fails and names it.
#
# Usage: scripts/mutants.sh [NAME...]      (default: every fault below)
# KORVALE_MUTANTS_DIR: the scratch copy and its build tree (default
# $TMPDIR/korvale-mutants; a fixed path, so that ccache serves a later run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${KORVALE_MUTANTS_DIR:-${TMPDIR:-/tmp}/korvale-mutants}
build=$scratch/build
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/korvale/ccache}"
jobs=$(($(nproc) * 2))

names=() files=() olds=() news=() targets=() tests=() cases=()
# fault NAME FILE TEXT REPLACEMENT "TARGETS" TESTS [CASES]: TEXT must occur
# exactly once in FILE; TESTS is a ctest -R expression; CASES, for a window
# test file, the pattern of its cases that must catch it (KORVALE_UI_CASES,
# tests/ui/run-test-file.sh), with the first case, which loads the page.
fault() {
  names+=("$1") files+=("$2") olds+=("$3") news+=("$4") targets+=("$5") tests+=("$6")
  cases+=("${7:-}")
}

helper_run="korvale-helper-test networksetup fake-sing-box helper_tests"
fault peer-check-by-group internal/helper/peer_linux.cpp \
  'static_cast<uint32_t>(cred.uid)' 'static_cast<uint32_t>(cred.gid)' \
  "$helper_run" '^Authorisation\.'
# shellcheck disable=SC2016  # the script's own text, not expanded here
fault allowed-uid-writable-by-all packaging/macos/install-helper.sh \
  'seal "$DATA_DIR/allowed-uid" 0644' 'seal "$DATA_DIR/allowed-uid" 0666' \
  'korvale-helper launchctl networksetup helper-call' '^helper\.install_scripts$'
fault install-takes-any-user-id packaging/macos/install-helper.sh \
  "'' | *[!0-9]*) fail" "'') fail" \
  'korvale-helper launchctl networksetup helper-call' '^helper\.install_scripts$'
fault node-name-as-markup frontend/app.js \
  'span.textContent = part;' 'span.innerHTML = part;' \
  'korvale' '^ui\.pages$' 'start-up downloads|a selected name with markup'
fault status-node-as-markup frontend/app.js \
  "\$('statusNode').textContent = label;" \
  "\$('statusNode').innerHTML = label;" \
  'korvale' '^ui\.pages$' 'start-up downloads|a selected name with markup'
fault switch-on-after-failed-save internal/helper/proxy.cpp \
  $'  if (changed) {\n    Status saved = saveBackup(t, backup);\n    if (!saved.ok())' \
  $'  if (changed) {\n    Status saved = saveBackup(t, backup);\n    if (false)' \
  'proxy_tests' '^SystemProxy\.FullDisk'
fault root-follows-links internal/helper/owned_dir.cpp \
  'O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC' 'O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC' \
  "$helper_run" '^OwnedFiles\.'
fault stop-leaves-the-run-going internal/core/link/engine.cpp \
  $'    if (cancel) cancel->stop.request_stop();\n    if (!wasRunning' \
  $'    (void)cancel;\n    if (!wasRunning' \
  'engine_tests' '^EngineTest\.'
fault no-restore-when-the-core-exits internal/helper/supervisor.cpp \
  $'  }\n  (void)restoreNowLocked();\n}' $'  }\n}' \
  "$helper_run" '^Supervisor\.CoreKilledFromOutside'
fault save-keeps-leftover-tail internal/core/store/store.cpp \
  'O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC' 'O_WRONLY | O_CREAT | O_CLOEXEC' \
  'store_tests' '^StoreTest\.SaveAfterInterrupted'
fault busy-button-stays-clickable frontend/app.js \
  $'      button.classList.add(\'is-busy\');\n      button.disabled = true;' \
  $'      button.classList.add(\'is-busy\');' \
  'korvale' '^ui\.pages$' 'start-up downloads|a busy button'
fault status-says-connected-while-disconnecting frontend/app.js \
  $'    if (page.pendingAction === \'disconnect\') line = \'正在断开…\';\n    else if' '    if' \
  'korvale korvale-helper networksetup' '^ui\.connected$'
fault reader-drops-a-transport internal/core/subscription/clash_yaml.cpp \
  'n.Transport = upgrade ? "httpupgrade" : "ws";' 'n.Transport = "ws";' \
  'subscription_tests' '^ClashForms\.'
fault stale-backup-reused internal/helper/proxy.cpp \
  '} else if (earlier == EarlierBackup::kStale) {' '} else if (earlier == EarlierBackup::kStale && false) {' \
  "$helper_run" '^StaleBackup\.'
fault core-run-by-path internal/helper/supervisor.cpp \
  'request.exeFd = exeFd.get();' 'request.exeFd = -1;' \
  "$helper_run" '^CoreFiles\.TheCoreRunIsTheCheckedOne'
fault core-log-uncapped internal/helper/core_process.cpp \
  'if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > cap_) rotateLocked();' '' \
  "$helper_run" '^CoreFiles\.TheCoreLogStaysUnderItsCap'
fault probe-core-outlives-the-app internal/core/latency/probe_core.cpp \
  'request.endWithParent = true;' 'request.endWithParent = false;' \
  'app_tests' '^ProbeCoreLifetime\.AKilledApplication'
fault silent-helper-awaited-again app/app_connection.cpp \
  'if (known == HelperState::kStopped) return' 'if (known == HelperState::kStopped && false) return' \
  'app_tests' '^SilentHelperTest\.KnownSilent'
fault lost-helper-not-reconnected app/app_helper_watch.cpp \
  'if (resumeWhenHelperAnswers_.exchange(false)) resumeConnection();' \
  '(void)resumeWhenHelperAnswers_.exchange(false);' \
  'app_tests' '^SilentHelperTest\.LostHelper'
# shellcheck disable=SC2016  # the script's own text, not expanded here
fault install-acts-on-the-log-path packaging/macos/install-helper.sh \
  $'rm -f "$DATA_DIR/proxy-backup.json.tmp"\n' \
  $'rm -f "$DATA_DIR/proxy-backup.json.tmp"\nmkdir -p "$LOG_DIR" && chown root:admin "$LOG_DIR" && chmod 0755 "$LOG_DIR"\n' \
  'korvale-helper launchctl networksetup helper-call' '^helper\.install_scripts$'
# shellcheck disable=SC2016  # the script's own text, not expanded here
fault uninstall-removes-the-log-path packaging/macos/uninstall-helper.sh \
  'remove_log_dir "$log_record"' 'rm -rf "$LOG_DIR"' \
  'korvale-helper launchctl networksetup helper-call' '^helper\.install_scripts$'

fail() {
  echo "mutants: $*" >&2
  exit 1
}

selected=()
if (($#)); then
  for want in "$@"; do
    found=
    for i in "${!names[@]}"; do [ "${names[$i]}" = "$want" ] && selected+=("$i") && found=1; done
    [ -n "$found" ] || fail "no fault named $want (known: ${names[*]})"
  done
else
  selected=("${!names[@]}")
fi

# The scratch copy: the tracked files as they are in this tree now.
mkdir -p "$scratch"
find "$scratch" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
# Extracted with the time of now (-m): ninja then rebuilds whatever differs
# from the last run's build, ccache gives back what does not.
git ls-files -z | tar --null -T - -cf - | tar -m -xf - -C "$scratch"
# The UI tests' packages, when this tree has them, instead of a fresh install.
if [ -d "$root/tests/ui/node_modules" ]; then
  ln -s "$root/tests/ui/node_modules" "$scratch/tests/ui/node_modules"
fi
# The release tree's settings and cache keys (scripts/build.sh), so that
# ccache gives back what that tree compiled: only the faults' files compile.
export CCACHE_BASEDIR="$scratch" CCACHE_NOHASHDIR=1
cmake -S "$scratch" -B "$build" -G Ninja -DKORVALE_BENCH=OFF -DKORVALE_WERROR=ON >/dev/null

# The tree as it is must build and pass those tests: otherwise every fault
# would look caught.
all_targets=() all_tests=() case_runs=()
for i in "${selected[@]}"; do
  read -ra t <<<"${targets[$i]}"
  all_targets+=("${t[@]}")
  if [ -n "${cases[$i]}" ]; then case_runs+=("$i"); else all_tests+=("${tests[$i]}"); fi
done
union=$(IFS='|'; echo "${all_tests[*]}")
echo "== the tree without faults: building and running $union"
cmake --build "$build" --target "${all_targets[@]}" >"$scratch/baseline.build.log" 2>&1 ||
  fail "the tree does not build: $scratch/baseline.build.log"
if ((${#all_tests[@]})); then
  (cd "$build" && ctest -R "$union" -j "$jobs" >"$scratch/baseline.test.log" 2>&1) ||
    fail "the tests fail without any fault: $scratch/baseline.test.log"
fi
for i in "${case_runs[@]}"; do
  echo "   and ${tests[$i]} cases ${cases[$i]}"
  (cd "$build" && KORVALE_UI_CASES=${cases[$i]} ctest -R "${tests[$i]}" \
    >"$scratch/baseline.${names[$i]}.test.log" 2>&1) ||
    fail "the tests fail without any fault: $scratch/baseline.${names[$i]}.test.log"
done
for i in "${selected[@]}"; do
  [ "$(cd "$build" && ctest -N -R "${tests[$i]}" | grep -c '^  Test')" -gt 0 ] ||
    fail "no test matches ${tests[$i]} for ${names[$i]}"
done

# Applies fault $1 to the scratch copy (the original is kept beside it).
apply() {
  local f=$scratch/${files[$1]}
  cp "$f" "$f.orig"
  OLD=${olds[$1]} NEW=${news[$1]} perl -0777 -i -pe '
    BEGIN { $o = $ENV{OLD}; $n = $ENV{NEW} }
    $count = () = /\Q$o\E/g;
    die "the text occurs $count times, not once\n" unless $count == 1;
    s/\Q$o\E/$n/;' "$f"
}
# Puts the original back, newer than what the fault built, so it is rebuilt.
restore() {
  local f=$scratch/${files[$1]}
  mv "$f.orig" "$f"
  touch "$f"
}

survivors=() broken=()
for i in "${selected[@]}"; do
  name=${names[$i]}
  echo "== $name: ${files[$i]}"
  if ! apply "$i"; then
    broken+=("$name (no longer applies to ${files[$i]})")
    continue
  fi
  # shellcheck disable=SC2086  # the targets are a word list
  if ! cmake --build "$build" --target ${targets[$i]} >"$scratch/$name.build.log" 2>&1; then
    restore "$i"
    broken+=("$name (does not build: $scratch/$name.build.log)")
    continue
  fi
  if (cd "$build" && KORVALE_UI_CASES=${cases[$i]} ctest -R "${tests[$i]}" -j "$jobs" \
    >"$scratch/$name.test.log" 2>&1); then
    survivors+=("$name (${tests[$i]} still passes)")
    echo "   survived"
  else
    echo "   caught by: $(grep -E '^[[:space:]]+[0-9]+ - ' "$scratch/$name.test.log" | sed -E 's/^[[:space:]]+[0-9]+ - //' | paste -sd' ' -)"
  fi
  restore "$i"
  # Rebuild what the fault touched, so the next fault starts from the tree.
  # shellcheck disable=SC2086
  cmake --build "$build" --target ${targets[$i]} >/dev/null 2>&1 || true
done

if ((${#broken[@]})); then
  printf 'mutants: a fault could not be tried: %s\n' "${broken[@]}" >&2
fi
if ((${#survivors[@]})); then
  printf 'mutants: a fault survived: %s\n' "${survivors[@]}" >&2
fi
((${#broken[@]} == 0 && ${#survivors[@]} == 0)) || exit 1
echo "mutants: all ${#selected[@]} faults caught"
