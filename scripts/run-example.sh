#!/usr/bin/env bash
# Builds the model and runs it on the bundled example basin.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tavrelrzo -j "$(nproc 2>/dev/null || echo 2)"
exec build/src/driver/tavrelrzo examples/basin/basin.ctl
