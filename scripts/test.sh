#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds everything and runs the test suite.
#   scripts/test.sh             release build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

build=build
opts=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  opts=(-DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF)
fi
jobs=$(nproc 2>/dev/null || echo 2)

configure "$build" "${opts[@]}"
cmake --build "$build" -j "$jobs"
# One test program per core: the programs run their loops on one thread whatever OMP_NUM_THREADS says, and
# the tests that compare thread counts ask for their teams themselves (tests/support/parallelteams.cpp).
ctest --test-dir "$build" --output-on-failure -j "$jobs"
