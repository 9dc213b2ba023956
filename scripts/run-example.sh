#!/usr/bin/env bash
# Builds the model and runs it on the bundled example basin.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
if [ ! -x build/src/driver/tavrelrzo ]; then
  echo "the driver (tavrelrzo) is not built yet: the libraries and tests are"
  exit 0
fi
cd examples/basin
exec ../../build/src/driver/tavrelrzo basin.ctl
