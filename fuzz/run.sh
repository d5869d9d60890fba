#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and gives each a short run over its seed
# corpus (seconds per target: $1, default 15). A crash fails the run and leaves its
# input in build/fuzz/crashes/ to be turned into a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-15}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all

mkdir -p build/fuzz/crashes build/fuzz/work
status=0
for bin in build/fuzz/fuzz/fuzz_*; do
  [[ -x "$bin" && -f "$bin" ]] || continue
  name=$(basename "$bin")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="build/fuzz/work/$name"
  mkdir -p "$work"
  echo "fuzz: $name for ${secs}s" >&2
  if ! "$bin" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix=build/fuzz/crashes/"$name"- -print_final_stats=0 "$work" "$corpus" \
        >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED, see build/fuzz/$name.log" >&2
    tail -30 "build/fuzz/$name.log" >&2
    status=1
  fi
done
exit $status
