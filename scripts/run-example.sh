#!/usr/bin/env bash
# Builds both programs and runs tavrelrzo on the bundled example basin; its outputs go to
# examples/basin/output/. The other example control files write folders of their own:
#   build/src/driver/tavrelrzo examples/basin/basin_full.ctl       -> examples/basin/output_full/
#   build/src/driver/tavrelrzo examples/basin/basin_glacier.ctl    -> examples/basin/output_glacier/
#   build/src/topmodel/app/tavreltkz examples/basin/basin_tkz.ctl  -> examples/basin/output_tkz/
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build --target tavrelrzo tavreltkz -j "$(nproc 2>/dev/null || echo 2)"
exec build/src/driver/tavrelrzo examples/basin/basin.ctl
