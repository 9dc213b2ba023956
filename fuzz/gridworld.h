// A model object with the extent of the example basin (20 x 20 cells of 100 m, lower left corner at
// 3456700 / 5432100), a zone grid at registry entry 1 whose corners lie outside the basin, and the scratch
// directory as input and output directory: the setting in which the grid, stack and GIF targets read.
#pragma once

#include <vector>

#include "framework/modelobject.h"
#include "fuzzsupport.h"

namespace fuzz {

class GridWorld : public modelobject {
public:
  static constexpr int kColumns = 20, kRows = 20;

  // One world serves every input of a process; each input brings its own log.
  static GridWorld& Get(DiagnosticsLog* log) {
    static GridWorld world;
    world.log = log;
    return world;
  }

private:
  GridWorld() : modelobject(nullptr, "", 0, true, true, "", "") {
    moduleName = "fuzz";
    ncols = kColumns;
    nrows = kRows;
    firstRowOfProcess = 1;
    lastRowOfProcess = kRows;
    xllcorner = 3456700;
    yllcorner = 5432100;
    cellsize = 100;
    nodata = -9999;
    inputDirectory = outputDirectory = ScratchDir() + "/";
    extents_.assign(kRows + 1, RowExtent{1, kColumns});
    rowExtents = extents_.data();
    zone_ = matrix(1, kRows, 1, kColumns, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kColumns; ++c) zone_[r][c] = (r + c < 6 || r + c > 36) ? -9999 : 1;
    registry = registry_.data();
    RegisterGrid(1, "zones.asc", zone_, nullptr, 1, RegistryGridName{"zones"}, 0, 1, kRows);
    // Radar images: 2 km pixels from 10 km south-west of the basin.
    SetGifGeometry(nullptr, 3446700, 5422100, 2000);
    gifF1 = 8.916787e-5;
    gifX1 = 0.0767528404;
    gifThreshold = 127;
    gifF2 = 6.0e-6;
    gifX2 = 0.098;
  }
  ~GridWorld() override { FreeMatrix(zone_, 1, kRows, 1, kColumns); }

  Registry registry_;
  std::vector<RowExtent> extents_;
  double** zone_ = nullptr;
};

// Reads the input as a grid file of the world in the given nodata mode (1 with holes filled from their
// neighbours); a code must come with its FATAL entry.
inline void ReadGridInput(const uint8_t* data, size_t size, const char* fileName, int nodataMode) {
  Log log;
  GridWorld& world = GridWorld::Get(log.get());
  const std::string path = WriteInput(fileName, data, size);
  double** grid = nullptr;
  try {
    world.ReadGrid(path, &grid, nodataMode, true, false, 0.0, nodataMode == 1, false, false);
  } catch (int code) {
    ExpectFatal(log, code);
  }
  if (grid) world.FreeMatrix(grid, 1, world.nrows, 1, world.ncols);
  world.log = nullptr;
}

}  // namespace fuzz
