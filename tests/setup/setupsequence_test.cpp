#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "framework/diaglog.h"
#include "framework/zonetypes.h"
#include "setup/defltuzr.h"
#include "tables/irrigationtable.h"
#include "tables/landusetable.h"
#include "examplesetup.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::ExampleSetup;


TEST(SetupSequence, ExampleBasinFillsTheRegistry) {
  ExampleSetup s;
  ASSERT_EQ(s.error, 0);
  ASSERT_EQ(s.Run(), 0) << s.console.str();
  defaultini& d = *s.ini;
  EXPECT_EQ(d.controlFilePath, "basin.ctl.$$$");
  EXPECT_EQ(d.ncols, 20);
  EXPECT_EQ(d.nrows, 20);
  EXPECT_EQ(d.xllcorner, 3456700);
  EXPECT_EQ(d.zoneCount, 2);
  EXPECT_EQ(d.endKey, DateKey(2005, 6, 5, 23));
  EXPECT_EQ(d.GetReportInterval(), 1);
  // Zone grid and elevation model first, the standard grids behind them; the land-use grid of the single
  // layer goes by the layer's name.
  EXPECT_EQ(s.Index("[zone_grid]"), 1);
  EXPECT_EQ(s.Index("[elevation_model]"), 2);
  EXPECT_EQ(s.Index("soil_types"), 3);
  EXPECT_EQ(s.Index("landuse1"), 4);
  EXPECT_EQ(s.Index("landuse"), 0);
  EXPECT_EQ(d.layerCount, 1);
  for (const char* name : {"MPIRegions", "MPIHelper", "CoordX", "CoordY", "RelCellArea", "slope_angle",
                           "slope_aspect", "regression_regions", "regression_weights1", "root_depth1",
                           "leaf_area_index1", "albedo", "SurfaceEvaporationResistance"})
    EXPECT_GT(s.Index(name), 4) << name;
  EXPECT_GT(d.GetMaxElevation(), 480);
  // Soil and land-use grids hold table positions; the soil codes 1 and 2 are positions 1 and 2.
  double** soil = s.registry[3].grid;
  EXPECT_EQ(soil[10][10], 1);
  EXPECT_EQ(soil[15][10], 2);
  const SetupSettings settings = d.GetSettings();
  EXPECT_EQ(settings.controlFile, "basin.ctl.$$$");
  EXPECT_EQ(settings.zoneCount, 2);
  // The field, refilled by soil suction from surface water, and the orchard, watered on two dates from
  // groundwater.
  ASSERT_NE(settings.irrigationTable, nullptr);
  ASSERT_EQ(settings.irrigationTable[0].code, 2);
  EXPECT_EQ(settings.irrigationTable[1].method, 3);
  EXPECT_EQ(settings.irrigationTable[1].origin, 2);
  EXPECT_EQ(settings.irrigationTable[2].method, 1);
  EXPECT_EQ(settings.irrigationTable[2].origin, 1);
  EXPECT_EQ(settings.irrigationTable[2].tabcnt, 2);
  EXPECT_NE(settings.soilTable, nullptr);
  EXPECT_NE(s.console.str().find("ice-grid not found in memory (at position "), std::string::npos);
  d.DeleteModule();
  EXPECT_EQ(s.Index("[zone_grid]"), 0);
}

TEST(SetupSequence, FailuresAreThrownWithTheirCode) {
  ExampleSetup s;
  fs::remove(s.dir.file("grids/zones.asc"));
  EXPECT_EQ(s.Run(), 21);
  ExampleSetup missing;
  testutil::WriteFile(missing.dir.file("basin.ctl"), "[output_interval]\n24\n");
  EXPECT_EQ(missing.Run(), 17);
}

// The land-use parameters of the example basin follow the days of the run: its hourly steps are stamped 0
// to 23 with min_to_int_end 60, so they refresh them at hour 23 with the table's values for the day and
// the cell's elevation; the period without a start of its own counts every step.
TEST(SetupSequence, LanduseParametersFollowTheDays) {
  for (int kind : {2, 1}) {
    ExampleSetup s(kind);
    if (kind == 1) s.UseTopmodelSoilTable();
    ASSERT_EQ(s.Run(), 0) << s.console.str();
    defaultini& d = *s.ini;
    const int n = d.nrows;
    double** copy = d.matrix(1, n, 1, d.ncols, n);
    double** partition = d.matrix(1, n, 1, d.ncols, n);
    double** capacity = d.matrix(1, n, 1, d.ncols, n);
    double** moisture = d.matrix(1, n, 1, d.ncols, n);
    const int availableIndex = s.Index("available_soil_moisture");
    ASSERT_EQ(availableIndex != 0, kind == 1);
    // The TOPMODEL-type soil model's grids derived from the soil table are written once, next to the output.
    for (const char* suffix : {"soil.$fk", "soil.$k", "soil.$na"})
      EXPECT_EQ(std::filesystem::exists(s.dir.file(std::string("examples/basin/output/") + suffix)), kind == 1)
          << suffix;
    std::vector<double> availableBefore;
    for (int r = 1; kind == 1 && r <= n; ++r)
      availableBefore.insert(availableBefore.end(), s.registry[size_t(availableIndex)].grid[r] + 1,
                             s.registry[size_t(availableIndex)].grid[r] + d.ncols + 1);
    s.console.str("");
    for (int64_t day = 1; day <= 2; ++day)
      for (int64_t h = 0; h <= 23; ++h) {
        if (kind == 2)
          d.UpdateLanduseParameters(h, day, 6, 2005, 60);
        else
          d.UpdateLanduseParametersWithStorages(h, day, 6, 2005, 60, copy, partition, capacity, moisture);
      }
    EXPECT_EQ(s.console.str(), "   actual parameters 1.6.2005 23. h\n   actual parameters 2.6.2005 23. h\n");
    double** zone = s.registry[1].grid;
    double** elevation = s.registry[2].grid;
    double** landuse = s.registry[size_t(s.Index("landuse1"))].grid;
    double** root = s.registry[size_t(s.Index("root_depth1"))].grid;
    double** duration = s.registry[size_t(s.Index("VegetationDuration1"))].grid;
    int cells = 0;
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= d.ncols; ++c) {
        if (!(zone[r][c] > d.nodata)) {
          EXPECT_EQ(duration[r][c], d.nodata);
          continue;
        }
        ++cells;
        const LanduseTableEntry& e = d.landuseTable[int(landuse[r][c])];
        // The end of 2 June refreshes for 3 June, day 154.
        EXPECT_EQ(root[r][c], std::max(0.01, e.RootDepthForDay(&s.log, 154, 1, r, c, elevation[r][c])));
        EXPECT_EQ(duration[r][c], 48);
      }
    EXPECT_GT(cells, 100);
    // Without a "soil_storage" grid the soil model's storages stay as they are.
    for (int r = 1; kind == 1 && r <= n; ++r)
      for (int c = 1; c <= d.ncols; ++c) {
        EXPECT_EQ(s.registry[size_t(availableIndex)].grid[r][c], availableBefore[size_t((r - 1) * d.ncols + c - 1)]);
        EXPECT_EQ(copy[r][c], 0);
      }
    for (double** g : {copy, partition, capacity, moisture}) d.FreeMatrix(g, 1, n, 1, d.ncols);
  }
}

namespace {

// A grid file of the example basin with every data value replaced through `code` (nodata stays).
void Recoded(const std::string& from, const std::string& to, const std::function<double(double)>& code) {
  const auto lines = testutil::Lines(testutil::ReadFile(from));
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < 6) {
      text += lines[i];
      text += '\n';
      continue;
    }
    std::istringstream row(lines[i]);
    const char* sep = "";
    for (double v; row >> v; sep = "\t") {
      char number[32];
      std::snprintf(number, sizeof number, "%g", v == -9999 ? v : code(v));
      text += sep;
      text += number;
    }
    text += "\n";
  }
  testutil::WriteFile(to, text);
}

std::vector<double> CellValues(double** g, int rows, int cols) {
  std::vector<double> v;
  for (int r = 1; r <= rows; ++r) v.insert(v.end(), g[r] + 1, g[r] + cols + 1);
  return v;
}

}  // namespace

// Soil and land-use grids read again by date hold table positions like the grids loaded at set-up, their
// saved copies too, and the layer grids follow the land-use grid: an identical grid read again changes
// nothing (it used to leave raw codes where every model expects positions).
TEST(SetupSequence, PeriodicCodeGridsAreCheckedAgain) {
  ExampleSetup s;
  // Codes that differ from the positions: soil types 7 and 5, land uses 20 and 10, multilayer land uses
  // 100 (layers 20 and 10) and 200 (layer 10 only).
  s.Replace("1 loam", "7 loam");
  s.Replace("2 sand", "5 sand");
  s.Replace("1 grass method", "20 grass method");
  s.Replace("2 forest method", "10 forest method");
  s.Replace("soil.asc    soil_types  1", "soil.asc    soil_types  1 periodicity = 1 D 1");
  s.Replace("landuse.asc landuse     1 writecode = 0",
            "landuse.asc landuse     1 writecode = 0 periodicity = 1 D 1 persistent = 0 2");
  s.Append("\n[multilayer_landuse]\n2\n100 meadow Landuse_Layers = 20, 10; }\n200 wood Landuse_Layers = 10, -9999; }\n");
  const std::string grids = s.dir.file("grids/");
  Recoded(grids + "soil.asc", grids + "soil.asc", [](double v) { return v == 1 ? 7 : 5; });
  Recoded(grids + "landuse.asc", grids + "landuse.asc", [](double v) { return v == 1 ? 100 : 200; });
  ASSERT_EQ(s.Run(), 0) << s.console.str();
  defaultini& d = *s.ini;
  const int n = d.nrows, m = d.ncols;
  double** soil = s.registry[size_t(s.Index("soil_types"))].grid;
  double** landuse = s.registry[size_t(s.Index("landuse"))].grid;
  double** layer1 = s.registry[size_t(s.Index("landuse1"))].grid;
  double** layer2 = s.registry[size_t(s.Index("landuse2"))].grid;
  const std::vector<double> soilAtStart = CellValues(soil, n, m), landuseAtStart = CellValues(landuse, n, m),
                            layer1AtStart = CellValues(layer1, n, m), layer2AtStart = CellValues(layer2, n, m);
  EXPECT_EQ(soil[10][10], 1);  // code 7: position 1
  EXPECT_EQ(landuse[1][7], 1);  // code 100: position 1
  EXPECT_EQ(layer1[1][8], 2);   // multilayer 200, layer 1: land use 10, position 2
  EXPECT_EQ(layer2[1][8], -9999);

  // Day 1: the same soil grid and a land-use grid of wood only; both read at hour 0.
  std::filesystem::copy_file(grids + "soil.asc", grids + "soil.asc_2005060100");
  Recoded(grids + "landuse.asc", grids + "landuse.asc_2005060100", [](double) { return 200; });
  ASSERT_EQ(testutil::CodeOf([&] { d.UpdatePeriodicGrids(0, 1, 6, 2005); }), 0) << s.console.str();
  EXPECT_EQ(CellValues(soil, n, m), soilAtStart);
  double** zone = s.registry[1].grid;
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= m; ++c) {
      if (!(zone[r][c] > d.nodata)) continue;
      EXPECT_EQ(landuse[r][c], 2) << r << "," << c;
      EXPECT_EQ(layer1[r][c], 2) << r << "," << c;
      EXPECT_EQ(layer2[r][c], -9999) << r << "," << c;
    }
  // Two steps later the land-use grid as loaded returns, in positions, and its layers with it.
  for (int h = 1; h <= 2; ++h) ASSERT_EQ(testutil::CodeOf([&] { d.UpdatePeriodicGrids(h, 1, 6, 2005); }), 0);
  EXPECT_EQ(CellValues(landuse, n, m), landuseAtStart);
  EXPECT_EQ(CellValues(layer1, n, m), layer1AtStart);
  EXPECT_EQ(CellValues(layer2, n, m), layer2AtStart);
  EXPECT_EQ(CellValues(soil, n, m), soilAtStart);
}
