#!/usr/bin/env bash
# The Windows builds: the libraries (cached in build/win-deps), the x86-64 agent and
# unit tests, which run under wine64, and the x86 agent (the release target), which
# is built and checked only: 32-bit programs cannot run on the build machines. Then the
# x86-64 agent end to end under wine64, driven by a Linux test program (tests/wine/agent).
# Prints the time of each step.
#
#   scripts/test-windows.sh [all|build|check]
#
# "build" compiles (scripts/test.sh runs it in the background beside the Linux suites),
# "check" runs what was built under Wine; "all", the default, does both.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case "$what" in all | build | check) ;; *) echo "usage: $0 [all|build|check]" >&2; exit 2 ;; esac
jobs=${KIV_JOBS:-2}
start=$SECONDS
step_start=$SECONDS
step() {
  echo "== windows: $1 ($((SECONDS - step_start)) s)" >&2
  step_start=$SECONDS
}

build() {
  scripts/install-deps.sh --windows
  step "packages"

  scripts/build-win-deps.sh x86_64
  scripts/build-win-deps.sh i686
  step "libraries"

  cmake --preset win-x64 >/dev/null
  cmake --build --preset win-x64 -j"$jobs"
  step "x86-64 build"

  cmake --preset win-x86 >/dev/null
  cmake --build --preset win-x86 -j"$jobs"
  step "x86 build"

  scripts/check-pe.sh build/win-x64/src/cmd/agent/kiv-nats-agent.exe amd64
  scripts/check-pe.sh build/win-x86/src/cmd/agent/kiv-nats-agent.exe i386
}

check() {
  start_wine
  ctest --preset win-x64 -L unit
  step "x86-64 unit tests under wine64"

  # A Linux nats-server and pages on the Linux side, the registry read back with Wine's
  # reg, the tray on a virtual display (screenshots in $e2e_dir/tray). The Linux program
  # that drives it is built here, never beside scripts/test.sh's own default build.
  [[ -f build/default/build.ninja ]] || cmake --preset default >/dev/null
  cmake --build --preset default -j"$jobs" --target wine_agent_test
  # The update case installs the next-version build, signed with this build's key.
  local agent_dir=$PWD/build/win-x64/src/cmd/agent
  KIV_WIN_AGENT=$agent_dir/kiv-nats-agent.exe KIV_WIN_AGENT_NEXT=$agent_dir/kiv-nats-agent-next.exe \
    KIV_WIN_UPDATE_KEY=$PWD/build/win-x64/update-key/publisher.key KIV_WINE_DIR=$e2e_dir \
    ctest --preset default -L wine
  step "x86-64 agent end to end under wine64"
}

# A Wine prefix of the build's own, kept warm by one wineserver while this script runs.
# The end-to-end checks keep a prefix of their own, with its logs and screenshots.
export WINEPREFIX=$PWD/build/win-x64/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
e2e_dir=$PWD/build/win-x64/wine-e2e
wine_started=""
start_wine() {
  [[ -z $wine_started ]] || return 0
  wine_started=1
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true; WINEPREFIX=$e2e_dir/prefix wineserver -k >/dev/null 2>&1 || true' EXIT
  # The lasting server first, then wineboot under it: the prefix's own processes
  # (services, explorer) start now, holding no output of ours, and stay. Started later
  # by a test program, they would keep its output pipes open, and ctest would wait on
  # them until its time-out. A server left from an earlier run goes first.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p
  wineboot -i </dev/null >/dev/null 2>&1 || true
  step "wine prefix"
}

[[ $what == check ]] || build
[[ $what == build ]] || check
echo "== windows: all ($((SECONDS - start)) s)" >&2
