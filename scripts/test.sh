#!/usr/bin/env bash
# Builds everything and runs every test. Usable on a fresh Debian 12 machine as root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default

# A short run of every fuzz target over its seed corpus.
fuzz/run.sh "${KIV_FUZZ_SECONDS:-15}"
