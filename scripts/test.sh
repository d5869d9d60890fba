#!/usr/bin/env bash
# Builds everything and runs every test. Usable on a fresh Debian 12 machine as root.
#
# After the main suites, the suites run again under AddressSanitizer+UBSan and under
# ThreadSanitizer, narrowed as said below (KIV_SANITIZERS, default "asan tsan"; empty
# skips them).
# Every process writes its sanitizer reports to a file, agents started by the
# end-to-end tests included; any report fails the run. A test that fails without a
# report is tried once more: the sanitizers slow everything several times and a
# few tests bound times, loosely.
#
# The Windows builds (scripts/test-windows.sh: their packages, libraries and both
# targets) compile in the background at the lowest priority while the Linux suites run,
# filling the cores the suites leave idle, and their checks under Wine run at the end.
# KIV_WINDOWS=0 leaves them out.
#
# Each step prints its time and how busy the two cores were.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=${KIV_WINDOWS:-1}
[[ $windows == 0 ]] && windows=""

run_start=$SECONDS
step_start=$SECONDS
read -r -a cpu_before < <(head -n 1 /proc/stat)
step() {
  local cpu_now total=0 idle i
  read -r -a cpu_now < <(head -n 1 /proc/stat)
  for i in 1 2 3 4 5 6 7 8; do total=$((total + cpu_now[i] - cpu_before[i])); done
  idle=$((cpu_now[4] - cpu_before[4] + cpu_now[5] - cpu_before[5]))
  echo "== step: $1: $((SECONDS - step_start)) s, cores $((total ? 100 * (total - idle) / total : 0))% busy" >&2
  step_start=$SECONDS
  cpu_before=("${cpu_now[@]}")
}

# The Windows packages are installed by the background build, its first step.
scripts/install-deps.sh
step "packages"

win_log=$PWD/build/windows-build.log
win_pid=""
if [[ -n $windows ]]; then
  mkdir -p build
  # A process group of its own, so that a failing Linux step ends it too. That is a
  # session of its own as well, which a kernel that groups the scheduling by session
  # would weigh equal to the Linux steps: its group gets the lowest weight too.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 scripts/test-windows.sh build' \
    >"$win_log" 2>&1 &
  win_pid=$!
  trap '[[ -n $win_pid ]] && kill -- "-$win_pid" 2>/dev/null; true' EXIT
fi

cmake --preset default >/dev/null
cmake --build --preset default
step "default build"

# The naming rule, on the C++ files the latest commits changed: the whole tree takes about
# seven minutes on two cores, more than the budget leaves. The set is the files changed
# since the merge-base with the branch's upstream when it is behind HEAD, else in HEAD's
# last ten commits (fewer in a shallower clone): a fresh clone's upstream is HEAD itself.
base=$(git merge-base HEAD '@{upstream}' 2>/dev/null || true)
if [[ -z $base || $base == "$(git rev-parse HEAD)" ]]; then
  base=$(git rev-list --max-count=11 HEAD | tail -n 1)
fi
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" HEAD -- \
  '*.cpp' '*.h' | grep -E '^(src|tests|bench|tools|fuzz)/' || true)
if ((${#changed[@]})); then scripts/check-names.sh "${changed[@]}"; fi

step "naming check"

ctest --preset default
step "default suites"

# A short run of every fuzz target over its seed corpus.
fuzz/run.sh "${KIV_FUZZ_SECONDS:-15}"
step "fuzz"

# The sanitizer passes are narrowed to keep the whole run within the CI budget on two
# cores: ASan+UBSan runs every suite but the browser one (the same agent paths as the
# end-to-end suites, several times slower under the sanitizer), TSan the unit and
# integration suites, where the threads of each module meet. Both are unity builds
# (their presets), which compile in well under the time of one file at a time.
declare -A narrow=([asan]="-E browser_tests" [tsan]="-L unit|integration")

for preset in ${KIV_SANITIZERS-asan tsan}; do
  echo "== $preset ==" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  reports="$PWD/build/$preset/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  status=0
  ASAN_OPTIONS="abort_on_error=1:log_path=$reports/report" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/report" \
  TSAN_OPTIONS="halt_on_error=1:log_path=$reports/report" \
    ctest --preset "$preset" --repeat until-pass:2 ${narrow[$preset]:-} || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "$preset: sanitizer reports:" >&2
    cat "$reports"/report* >&2
    exit 1
  fi
  [[ $status -eq 0 ]] || exit $status
  step "$preset"
done

if [[ -n $win_pid ]]; then
  status=0
  wait "$win_pid" || status=$?
  win_pid=""
  step "waiting for the Windows builds"
  # Their log holds the build time of each library and target.
  grep -E '^(== windows|win-deps)' "$win_log" >&2 || true
  if [[ $status -ne 0 ]]; then
    echo "the Windows builds failed ($win_log):" >&2
    tail -n 60 "$win_log" >&2
    exit $status
  fi
  scripts/test-windows.sh check
  step "Windows checks"
fi
echo "== all: $((SECONDS - run_start)) s" >&2
