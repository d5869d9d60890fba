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
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default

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

ctest --preset default

# The Windows builds and the x86-64 unit tests under Wine, for now only with KIV_WINDOWS=1:
# building their libraries from source (OpenSSL above all) does not fit the time the
# whole run may take yet.
if [[ "${KIV_WINDOWS:-0}" != 0 ]]; then scripts/test-windows.sh; fi

# A short run of every fuzz target over its seed corpus.
fuzz/run.sh "${KIV_FUZZ_SECONDS:-15}"

# The sanitizer passes are narrowed to keep the whole run within the CI budget on two
# cores: ASan+UBSan runs every suite but the browser one (the same agent paths as the
# end-to-end suites, several times slower under the sanitizer), TSan the unit and
# integration suites, where the threads of each module meet.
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
done
