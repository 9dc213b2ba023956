// A small model area for the tests of the land-use parameter grids and their update: a zone grid, an
// elevation model, the land-use layer grids and "albedo", a land-use table read from text, and a start
// date. Every registered grid is released at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "setupfixture.h"
#include "tables/landusetable.h"

namespace landusetest {

constexpr double X = -9999;
using Cells = std::vector<std::vector<double>>;

// A land-use block of the given method with the keys that every block needs.
inline std::string Block(int code, const std::string& method, const std::string& keys) {
  return std::to_string(code) + " lu" + std::to_string(code) + " method = " + method +
         " {\n RootDist = 1; TReduWet = 0.9; HReduDry = 3;\n" + keys + "}\n";
}

// The model area: zone grid at registry entry 1, elevation model at 2, the layer grids from 3 on.
struct World : testutil::SetupFixture {
  std::unique_ptr<LanduseTableEntry[]> table;

  World(const Cells& zone, const std::vector<Cells>& layers, const Cells& elevation, const std::string& entries,
        int count, bool withAlbedo = true) {
    ini.nrows = int32_t(zone.size());
    ini.ncols = int32_t(zone[0].size());
    ini.moduleName = "defaults";
    OpenControl("[landuse_table]\n" + std::to_string(count) + "\n" + entries);
    table.reset(ReadLanduseTable(ini, 2));
    ini.landuseTable = table.get();
    Register(1, "zone", zone);
    ini.elevationModel = Register(2, "dem", elevation);
    ini.layerGrids.assign(1, nullptr);
    for (size_t l = 0; l < layers.size(); ++l)
      ini.layerGrids.push_back(Register(int(3 + l), ("landuse" + std::to_string(l + 1)).c_str(), layers[l]));
    if (ini.layerGrids.size() > 1) ini.layerGrids[0] = ini.layerGrids[1];
    if (withAlbedo) Register(ini.FreeGridIndex(), "albedo", Cells(zone.size(), std::vector<double>(zone[0].size(), 0.77)));
    ini.startDay = 19;  // July 19, 2001: day 200
    ini.startMonth = 7;
    ini.startYear = 2001;
    console.str("");
  }
  ~World() {
    ini.ReleaseLanduseParameterGrids();
    ini.landuseTable = nullptr;  // owned by the test, not by the set-up object
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].grid) {
        ini.FreeMatrix(registry[size_t(i)].grid, registry[size_t(i)].firstRow, registry[size_t(i)].lastRow, 1, ini.ncols);
        registry[size_t(i)].grid = nullptr;  // the set-up's own release must not free it again
      }
  }
  double** Register(int index, const char* name, const Cells& values) {
    double** g = ini.matrix(1, ini.nrows, 1, ini.ncols, ini.nrows);
    for (size_t r = 0; r < values.size(); ++r)
      for (size_t c = 0; c < values[r].size(); ++c) g[r + 1][c + 1] = values[r][c];
    ini.RegisterGrid(index, name, g, nullptr, 1, RegistryGridName{name}, 0, 1, ini.nrows);
    return g;
  }
  double** Grid(const char* name) {
    const int i = ini.LookupGrid(RegistryGridName{name}, false);
    return i ? registry[size_t(i)].grid : nullptr;
  }
  Cells Values(const char* name) {
    double** g = Grid(name);
    Cells v(size_t(ini.nrows), std::vector<double>(size_t(ini.ncols)));
    for (int r = 1; r <= ini.nrows; ++r)
      for (int c = 1; c <= ini.ncols; ++c) v[size_t(r - 1)][size_t(c - 1)] = g[r][c];
    return v;
  }
};

}  // namespace landusetest
