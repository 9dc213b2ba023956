#include <gtest/gtest.h>

#include <filesystem>

#include "framework/diaglog.h"
#include "framework/zonetypes.h"
#include "setup/defltuzr.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// The example basin copied into a scratch directory, which becomes the working directory.
struct ExampleSetup {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd{dir.path()};
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> stats = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  int32_t error = -1;
  std::unique_ptr<defaultini> ini;

  explicit ExampleSetup(int kind = 2) {
    fs::copy(fs::path(TAVREL_SOURCE_DIR) / "examples/basin", dir.path(), fs::copy_options::recursive);
    ini = std::make_unique<defaultini>(&error, &log, "basin.ctl", stats.data(), kStatRegistryCapacity, kind,
                                       registry.data());
  }
  int Run() {
    try {
      int32_t done = 0;
      while (!done) ini->InitStep(done);
      ini->CreateGridStatistics();
    } catch (int code) {
      return code;
    }
    return 0;
  }
  int Index(const char* name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].gridName == name) return i;
    return 0;
  }
};

}  // namespace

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
  EXPECT_EQ(settings.irrigationTable, nullptr);  // irrigation is switched off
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
