#!/bin/sh
# Builds the release binaries of the agent and of the benchmark programs, then runs
# the end-to-end benchmark and prints its table. Extra arguments go to the driver
# (for example --reps 3, --only one,latency, --keep).
#
# Build folder: $KIV_BENCH_BUILD, else build/bench. Working folder for the run
# (databases, the NATS store): $KIV_BENCH_DIR, else the build folder; keep it off
# tmpfs, or commits cost no disk sync and the figures say nothing.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BENCH_BUILD:-$root/build/bench}
# Absolute: the agents run in folders of their own and read their settings from there.
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=${KIV_BENCH_JOBS:-2}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kiv-nats-agent kiv_bench_e2e kiv_bench_bare kiv_bench_pub \
  kiv_bench_page kiv_bench_listen store_bench

KIV_BENCH_DIR=${KIV_BENCH_DIR:-$build}
mkdir -p "$KIV_BENCH_DIR" && KIV_BENCH_DIR=$(cd "$KIV_BENCH_DIR" && pwd)
export KIV_BENCH_DIR
exec "$build/bench/e2e/kiv_bench_e2e" "$@"
