// A small basin for sub-model tests: what the application lends every sub-model, owned by the test. A
// scratch directory, the log (its console captured), the grid and statistics registries, the zone code map,
// row extents and zone table, the grids the test registers, and the settings record pointing at all of
// them. Each test folder extends it with its own grids, section text and helpers.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "framework/memhandl.h"
#include "testutil.h"

namespace testutil {

struct BasinFixture {
  int nrows, ncols;
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  std::vector<double**> grids;    // freed with the fixture
  std::vector<double***> stacks;  // freed with the fixture
  std::vector<RowExtent> extents;
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  SubmodelSettings s;
  bool registerRows = false;

  // Rows x columns of `cellsize` m, every column of every row active. `zones` is the zone table: entry 0
  // the whole area, then one entry per zone; zone codes 1..n map to entries 1..n. The control file is
  // "c.$$$" in the scratch directory, the output directory the scratch directory; the report interval 1.
  BasinFixture(int rows, int cols, double cellsize, std::vector<ZoneRecord> zones)
      : nrows(rows), ncols(cols), extents(size_t(rows) + 1, RowExtent{1, cols}), zoneTable(std::move(zones)) {
    const int32_t zoneCount = int32_t(zoneTable.size()) - 1;
    for (int32_t code = 1; code <= zoneCount; ++code) codeMap[size_t(code)] = code;
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.controlFile = dir.file("c.$$$");
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = zoneCount;
    s.largestZoneCode = zoneCount;
    s.ncols = cols;
    s.nrows = rows;
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = rows;
    s.cellsize = cellsize;
    s.reportInterval = 1;
    s.outputDirectory = dir.path() + "/";
  }
  ~BasinFixture() {
    for (double** g : grids) mem.FreeMatrix(g, 1, nrows, 1, ncols);
    for (double*** st : stacks) mem.FreeMatrix3D(st, 1, nrows);
  }
  BasinFixture(const BasinFixture&) = delete;
  BasinFixture& operator=(const BasinFixture&) = delete;

  // A grid of the basin's extent with every value `value`, owned by the fixture.
  double** NewGrid(double value) {
    double** g = mem.matrix(1, nrows, 1, ncols, nrows);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) g[r][c] = value;
    grids.push_back(g);
    return g;
  }
  // Registers a grid at entry i; with `registerRows` the entry also carries the grid's rows 1..nrows.
  void Register(int i, const std::string& fileName, const std::string& gridName, double** grid) {
    registry[size_t(i)].fileName = fileName;
    registry[size_t(i)].gridName = gridName;
    registry[size_t(i)].grid = grid;
    if (registerRows) {
      registry[size_t(i)].firstRow = 1;
      registry[size_t(i)].lastRow = nrows;
    }
  }
  // The first registry entry without file name and grid name.
  int FirstFree() const {
    int i = 1;
    while (!registry[size_t(i)].fileName.empty() || !registry[size_t(i)].gridName.empty()) ++i;
    return i;
  }
  // Registers a new grid filled with `value` under the name (as file and grid name) at the first free entry.
  double** Add(const std::string& name, double value) {
    double** g = NewGrid(value);
    Register(FirstFree(), name, name, g);
    return g;
  }
  // Registers a new stack of `levels` levels filled with `value` at the first free entry.
  double*** AddStack(const std::string& name, int levels, double value) {
    double*** st = mem.Matrix3D(1, nrows, 1, ncols, levels, nrows);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c)
        for (int k = 0; k <= levels; ++k) st[r][c][k] = value;
    stacks.push_back(st);
    const int i = FirstFree();
    registry[size_t(i)].fileName = name;
    registry[size_t(i)].gridName = name;
    registry[size_t(i)].stack = st;
    registry[size_t(i)].levels = levels;
    return st;
  }
  // Registry entry of a grid name, 0 when none.
  int Index(const std::string& name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].gridName == name) return i;
    return 0;
  }
  double** Grid(const std::string& name) const {
    const int i = Index(name);
    return i ? registry[size_t(i)].grid : nullptr;
  }
  void WriteControl(const std::string& text) const { WriteFile(s.controlFile, text); }

  template <class F>
  int CodeOf(F&& f) {
    return testutil::CodeOf(f);
  }
};

}  // namespace testutil
