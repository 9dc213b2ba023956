// The basin every sub-model benchmark stands on: a rows x columns raster in which every row is fully
// inside, zones 1..zoneCount of equal weight, and the run settings that point at them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"

struct BenchBasin {
  std::vector<RowExtent> extents;
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zones;

  BenchBasin(long rows, long cols, int zoneCount)
      : extents(size_t(rows) + 1, RowExtent{1, int32_t(cols)}),
        zones(size_t(zoneCount) + 1, ZoneRecord{1, 1, 0, 1.0 / zoneCount, 0}) {
    for (int z = 1; z <= zoneCount; ++z) {
      codeMap[size_t(z)] = z;
      zones[size_t(z)].code = z;
    }
  }

  // Settings of a sub-model over the whole raster; the caller adds its tables.
  SubmodelSettings Settings(DiagnosticsLog& log, std::vector<GridEntry>& registry,
                            std::vector<StatRegistryEntry>& statRegistry, double cellsize,
                            const std::string& control, const std::string& dir) {
    const long rows = long(extents.size()) - 1;
    SubmodelSettings s;
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zones.data();
    s.rowExtents = extents.data();
    s.zoneCount = int32_t(zones.size()) - 1;
    s.largestZoneCode = s.zoneCount;
    s.ncols = extents[1].last;
    s.nrows = int32_t(rows);
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = int32_t(rows);
    s.cellsize = cellsize;
    s.controlFile = control;
    s.outputDirectory = dir + "/";
    return s;
  }
};
