#!/usr/bin/env bash
# Starts one Windows test program under Wine for ctest and gtest's test listing:
#   wine-run.sh <wine64> <program.exe> [arguments]
# Rarely, Wine ends a program before its first line, with a failing exit code and not
# a byte of output (seen once in CI, on a busy machine). A test program always prints
# before its tests run, so such a start ran none of our code: it is said on stderr,
# with its exit code, and the program is started once more.
# Any other failure stands as it is.
set -u
wine=$1
shift
out=$(mktemp)
err=$(mktemp)
pid=""
# ctest ends a program past its time limit; what it printed by then still goes out.
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; cat "$out"; cat "$err" >&2; rm -f "$out" "$err"; exit 143' TERM INT
for attempt in 1 2; do
  "$wine" "$@" >"$out" 2>"$err" </dev/null &
  pid=$!
  wait "$pid"
  rc=$?
  pid=""
  if ((rc == 0)) || [[ -s $out || -s $err ]] || ((attempt == 2)); then
    break
  fi
  echo "wine-run: $1 ended with exit code $rc before printing anything; starting it once more" >&2
done
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$rc"
