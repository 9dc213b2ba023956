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

cmake -S . -B "$build" "${opts[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
# Test programs run side by side: threads that spin while waiting would only steal each other's cores.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
ctest --test-dir "$build" --output-on-failure -j "$jobs"
