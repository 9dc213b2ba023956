// A set-up object with a small zone grid and grids of the model extent written as ASCII files into the
// scratch directory, which serves as input and output directory.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "setupfixture.h"

namespace testutil {

using Rows = std::vector<std::vector<double>>;
constexpr double ND = -9999.0;

// An ASCII grid file of the rows (row 1 first) with the given lower left corner and cell size.
inline std::string AsciiGrid(const Rows& rows, double xll = 1000, double yll = 2000, double cellSize = 100) {
  char line[512];
  std::snprintf(line, sizeof line, "ncols %zu\nnrows %zu\nxllcorner %.17g\nyllcorner %.17g\ncellsize %.17g\nnodata_value -9999\n",
                rows.empty() ? size_t(0) : rows[0].size(), rows.size(), xll, yll, cellSize);
  std::string text = line;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      std::snprintf(line, sizeof line, c ? " %.17g" : "%.17g", row[c]);
      text += line;
    }
    text += '\n';
  }
  return text;
}

// Rows of a grid whose cells are f(row, column), both from 1.
template <class F>
Rows MakeRows(int nrows, int ncols, F&& f) {
  Rows rows(size_t(nrows), std::vector<double>(size_t(ncols), 0.0));
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c) rows[size_t(r - 1)][size_t(c - 1)] = f(r, c);
  return rows;
}

struct ZoneFixture : SetupFixture {
  double xll = 1000, yll = 2000, cellSize = 100;

  ZoneFixture() {
    ini.inputDirectory = ini.outputDirectory = dir.path() + "/";
    ini.writeAsciiGrids = true;
  }

  void WriteGrid(const std::string& name, const Rows& rows) { WriteFile(dir.file(name), AsciiGrid(rows, xll, yll, cellSize)); }

  // The zone grid, listed in entry 1 as the grid lists would.
  void Zone(const Rows& rows, const std::string& name = "zones.asc") {
    WriteGrid(name, rows);
    registry[1].fileName = name;
    registry[1].gridName = "[zone_grid]";
    // The elevation model is listed in every control file; a flat one serves where it does not matter.
    Standard("dem_flat.asc", "[elevation_model]",
             MakeRows(int(rows.size()), rows.empty() ? 0 : int(rows[0].size()), [](int, int) { return 100.0; }));
  }
  // A grid listed like a standard grid (the elevation model when `gridName` is "[elevation_model]"),
  // read from its file when the grids are loaded. Returns its registry index.
  int Standard(const std::string& file, const std::string& gridName, const Rows& rows, int32_t writeCode = 0) {
    WriteGrid(file, rows);
    // Listed grids follow each other: the set-up grids registered so far are counted with them.
    const int index = gridName == "[elevation_model]" ? 2 : ini.FreeGridIndex();
    GridEntry& e = registry[size_t(index)];
    e.fileName = file;
    e.gridName = gridName;
    e.baseFileName = file;
    e.readCode = 1;
    e.fillCode = 0;
    e.unitsDigit = writeCode;
    e.periodicityCount = -1;  // as the grid lists leave a grid without periodicity
    e.periodCounter = e.stepCounter = 0;
    e.lastWatchedDate = 9999;
    if (index > 2) ++ini.standardGridCount;
    return index;
  }
  // Reads the zone grid and ranks it, then loads the listed grids.
  void Load() {
    ini.LoadZoneGrid();
    ini.RankZoneCodes(registry.data(), nullptr, ini.ncols, ini.nrows, ini.nodata);
    ini.LoadStandardGrids();
  }
  double** Grid(const char* name) {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].gridName == name) return registry[size_t(i)].grid;
    return nullptr;
  }
  int Index(const char* name) {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].gridName == name) return i;
    return 0;
  }
};

}  // namespace testutil
