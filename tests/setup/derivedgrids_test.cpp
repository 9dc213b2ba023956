#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "zonefixture.h"

using namespace testutil;

namespace {

constexpr double kDegrees = 57.29577951307855;

bool Exists(const ZoneFixture& f, const std::string& name) { return std::filesystem::exists(f.dir.file(name)); }

// Reads a file written into the output directory back as a grid of the model extent.
std::vector<double> ReadBack(ZoneFixture& f, const std::string& name) {
  double** g = nullptr;
  f.ini.ReadGrid(name, &g, 0, true, false, 0, false, true, false);
  std::vector<double> values;
  for (int r = 1; r <= f.ini.nrows; ++r)
    for (int c = 1; c <= f.ini.ncols; ++c) values.push_back(g[r][c]);
  f.ini.FreeMatrix(g, 1, f.ini.nrows, 1, f.ini.ncols);
  return values;
}

std::vector<double> Values(const ZoneFixture& f, double** g) {
  std::vector<double> values;
  for (int r = 1; r <= f.ini.nrows; ++r)
    for (int c = 1; c <= f.ini.ncols; ++c) values.push_back(g[r][c]);
  return values;
}

}  // namespace

TEST(DerivedGrids, FileNamesCutAtTheExtensionOfTheFileName) {
  const struct {
    const char* source;
    const char* name;
  } cases[] = {
      {"basin", "basin.$cx"},
      {"dir/basin.asc", "dir/basin.$cx"},
      {"dir.v1/basin", "dir.v1/basin.$cx"},
      {"../data.1/basin.grd", "../data.1/basin.$cx"},
      {"basin.2000.asc", "basin.2000.$cx"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultini::DerivedFileName(c.source, ".$cx"), c.name) << c.source;
}

TEST(DerivedGrids, NominalCellSizesAndCoordinates) {
  ZoneFixture f;
  f.Zone({{1, 1, ND}, {ND, 1, 1}, {1, 1, 1}});
  ASSERT_EQ(f.CodeOf([&] {
              f.Load();
              f.ini.MakeCellSizeGrids();
              f.ini.MakeCoordinateGrids();
            }),
            0)
      << f.TakeConsole();
  defaultini& ini = f.ini;
  double** zone = f.registry[1].grid;
  ASSERT_EQ(ini.relCellArea, f.Grid("RelCellArea"));
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) {
      const bool valid = zone[r][c] != ND;
      EXPECT_EQ(ini.relCellArea[r][c], valid ? 1.0 : ND);
      EXPECT_EQ(f.Grid("CellSizeX")[r][c], valid ? 100.0 : ND);
      EXPECT_EQ(f.Grid("CellSizeY")[r][c], valid ? 100.0 : ND);
      // Lower left corners; row 1 is the top row.
      EXPECT_EQ(f.Grid("CoordX")[r][c], valid ? 1000.0 + (c - 1) * 100 : ND);
      EXPECT_EQ(f.Grid("CoordY")[r][c], valid ? 2000.0 + (3 - r) * 100 : ND);
    }
  EXPECT_EQ(ini.cellSizeXGiven + ini.cellSizeYGiven + ini.relCellAreaGiven, 0);
  // Each written once, under the zone grid's name with its own suffix, and read back as registered.
  for (const char* name : {"RelCellArea", "CellSizeX", "CellSizeY", "CoordX", "CoordY"}) {
    const std::string file = f.registry[size_t(f.Index(name))].fileName;
    EXPECT_EQ(ReadBack(f, file), Values(f, f.Grid(name))) << name;
    EXPECT_EQ(f.registry[size_t(f.Index(name))].unitsDigit, 0) << name;
  }
  for (const char* file : {"zones.$rca", "zones.$csx", "zones.$csy", "zones.$cx", "zones.$cy"})
    EXPECT_TRUE(Exists(f, file)) << file;
}

TEST(DerivedGrids, GivenCellSizes) {
  struct Case {
    const char* what;
    double csx, csy, rca;  // the given values at every cell, NAN when not given
    int code;
    double x, y, a;  // expected at the valid cells
    std::string console;  // expected FATAL text (the files are in place of X, Y and A)
  };
  const double no = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"relative area only", no, no, 4, 0, 200, 200, 4, ""},
      {"both sizes", 50, 100, no, 0, 50, 100, 0.5, ""},
      {"x and relative area", 50, no, 2, 0, 50, 400, 2, ""},
      {"y and relative area", no, 200, 0.5, 0, 25, 200, 0.5, ""},
      {"all three agree", 50, 100, 0.5, 0, 50, 100, 0.5, ""},
      {"relative area below the product", 50, 100, 0.4, 0, 50, 100, 0.4, ""},
      {"relative area above the product", 50, 100, 0.5001, 66, 0, 0, 0,
       "Cell size Y (100, from Y) times\ncell size X (50, from X) \ndivided by the mean cell area is 0.5 and differs "
       "from \nthe relative grid cell size 0.5001 (from A) by more than 0.001%\n\n"},
      {"zero width", 0, 100, no, 66, 0, 0, 0, "cell size in x direction is zero at row 1, column 1,\nread from file X\n\n"},
      {"zero height", 50, 0, no, 66, 0, 0, 0, "cell size in y direction is zero at row 1, column 1,\nread from file Y\n"},
      {"zero relative area", no, no, 0, 66, 0, 0, 0,
       "relative cell area is not above zero at row 1, column 1,\nread from file A\n\n"},
      {"width alone", 50, no, no, 66, 0, 0, 0,
       "only CellSizeX is given (from X); the cell areas need CellSizeY or RelCellArea as well\n\n"},
      {"height alone", no, 50, no, 66, 0, 0, 0,
       "only CellSizeY is given (from Y); the cell areas need CellSizeX or RelCellArea as well\n\n"},
  };
  for (const Case& c : cases) {
    ZoneFixture f;
    f.Zone({{1, 1}, {1, ND}});
    // Values at the cell outside the basin too: they become nodata.
    auto given = [&](const char* file, const char* name, double v) {
      if (!std::isnan(v)) f.Standard(file, name, {{v, v}, {v, v}});
    };
    given("X", "CellSizeX", c.csx);
    given("Y", "CellSizeY", c.csy);
    given("A", "RelCellArea", c.rca);
    ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << c.what << f.TakeConsole();
    f.TakeConsole();
    EXPECT_EQ(f.CodeOf([&] { f.ini.MakeCellSizeGrids(); }), c.code) << c.what;
    const std::string console = f.TakeConsole();
    if (c.code != 0) {
      const std::string expected = c.console;
      EXPECT_EQ(console.substr(console.size() - std::min(console.size(), expected.size())), expected) << c.what;
      continue;
    }
    for (int r = 1; r <= 2; ++r)
      for (int col = 1; col <= 2; ++col) {
        const bool valid = !(r == 2 && col == 2);
        EXPECT_DOUBLE_EQ(f.Grid("CellSizeX")[r][col], valid ? c.x : ND) << c.what;
        EXPECT_DOUBLE_EQ(f.Grid("CellSizeY")[r][col], valid ? c.y : ND) << c.what;
        EXPECT_DOUBLE_EQ(f.Grid("RelCellArea")[r][col], valid ? c.a : ND) << c.what;
      }
    EXPECT_EQ(f.ini.relCellArea, f.Grid("RelCellArea")) << c.what;
    // Only what was made here is written.
    EXPECT_EQ(Exists(f, "zones.$csx"), std::isnan(c.csx)) << c.what;
    EXPECT_EQ(Exists(f, "zones.$csy"), std::isnan(c.csy)) << c.what;
    EXPECT_EQ(Exists(f, "zones.$rca"), std::isnan(c.rca)) << c.what;
  }
}

TEST(DerivedGrids, CoordinatesFollowTheActualCellSizes) {
  ZoneFixture f;
  f.Zone({{1, 1, 1}, {1, 1, 1}, {ND, 1, 1}});
  const Rows widths = {{50, 150, 100}, {60, 140, 100}, {70, 130, 100}};
  const Rows heights = {{100, 100, 100}, {80, 90, 110}, {120, 70, 100}};
  f.Standard("X", "CellSizeX", widths);
  f.Standard("Y", "CellSizeY", heights);
  ASSERT_EQ(f.CodeOf([&] {
              f.Load();
              f.ini.MakeCellSizeGrids();
              f.ini.MakeCoordinateGrids();
            }),
            0)
      << f.TakeConsole();
  double** x = f.Grid("CoordX");
  double** y = f.Grid("CoordY");
  // x: the widths to the west summed from the left edge; the bottom row starts at its first active cell
  // (column 2), whose own corner stays nominal.
  EXPECT_EQ(x[1][1], 1000);
  EXPECT_EQ(x[1][2], 1050);
  EXPECT_EQ(x[1][3], 1200);
  EXPECT_EQ(x[2][3], 1000 + 60 + 140);
  EXPECT_EQ(x[3][1], ND);
  EXPECT_EQ(x[3][2], 1100);
  EXPECT_EQ(x[3][3], 1100 + 130);
  // y: the heights to the south summed from the bottom row; the first column keeps its nominal corners.
  EXPECT_EQ(y[3][2], 2000);
  EXPECT_EQ(y[2][2], 2000 + 70);
  EXPECT_EQ(y[1][2], 2000 + 70 + 90);
  EXPECT_EQ(y[1][3], 2000 + 100 + 110);
  EXPECT_EQ(y[2][1], 2100);
  EXPECT_EQ(y[1][1], 2200);
}

TEST(DerivedGrids, SlopeAndAspectOfTiltedPlanes) {
  struct Case {
    const char* what;
    double east, north;  // rise in metres per cell towards east and north
    double slope, aspect;
  };
  const double diagonal = std::atan(std::sqrt(0.02)) * kDegrees;
  const Case cases[] = {
      {"10 m per cell to the east", 10, 0, 5.710593137499643, 270},
      {"10 m per cell to the north", 0, 10, 5.710593137499643, 180},
      {"one cell size per cell to the east", 100, 0, 45, 270},
      {"rising to the west", -10, 0, 5.710593137499643, 90},
      {"rising to the south", 0, -10, 5.710593137499643, 0},
      {"rising to the north-east", 10, 10, diagonal, 225},
      {"flat", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ZoneFixture f;
    const int rows = 5, cols = 6;
    f.Zone(MakeRows(rows, cols, [](int, int) { return 1.0; }));
    f.Standard("dem.asc", "[elevation_model]",
               MakeRows(rows, cols, [&](int r, int col) { return 500 + c.east * col + c.north * (rows - r); }));
    ASSERT_EQ(f.CodeOf([&] {
                f.Load();
                f.ini.make_Slope_and_Aspect();
              }),
              0)
        << f.TakeConsole();
    double** slope = f.Grid("slope_angle");
    double** aspect = f.Grid("slope_aspect");
    ASSERT_NE(slope, nullptr);
    ASSERT_NE(aspect, nullptr);
    // Every cell, the border included once the fill passes have run.
    for (int r = 1; r <= rows; ++r)
      for (int col = 1; col <= cols; ++col) {
        EXPECT_NEAR(slope[r][col], c.slope, 1e-9) << c.what << " at " << r << "," << col;
        EXPECT_NEAR(aspect[r][col], c.aspect, 1e-9) << c.what << " at " << r << "," << col;
      }
    EXPECT_EQ(ReadBack(f, "dem.$sl").size(), size_t(rows * cols)) << c.what;
    EXPECT_TRUE(Exists(f, "dem.$ex")) << c.what;
  }
  EXPECT_NEAR(std::atan(0.1) * kDegrees, 5.710593, 5e-7);
}

// Basin cells at the edge of an elevation model that is nodata outside the basin: where the stencil and
// the fill from computed neighbours reach nothing, the gradients come from the neighbours the cell has
// (central, one-sided against its own elevation, or none along an axis); a cell without any neighbour is
// flat and named in a WARNING. Slopes and aspects worked out by hand.
TEST(DerivedGrids, SlopesWhereNeighboursAreMissing) {
  const double a01 = std::atan(0.1) * kDegrees, a02 = std::atan(0.2) * kDegrees;
  const double corner = std::atan(std::sqrt(0.05)) * kDegrees;         // dz/dx 0.1, dz/dy 0.2
  const double cornerAspect = 180 - std::atan(2.0) * kDegrees + 90;  // faces south-west
  struct Case {
    const char* what;
    Rows dem;  // the basin is where the elevation model holds a value
    Rows slope, aspect;
    std::string warning;  // the console text of the set-up, "" for none
  };
  const Case cases[] = {
      {"a strip one cell wide rising to the east",
       {{ND, ND, ND, ND, ND}, {100, 110, 130, 160, 200}, {ND, ND, ND, ND, ND}},
       // one-sided at both ends (10 / 100, 40 / 100), central inside (30, 50, 70 over 200 m)
       {{ND, ND, ND, ND, ND},
        {a01, std::atan(0.15) * kDegrees, std::atan(0.25) * kDegrees, std::atan(0.35) * kDegrees,
         std::atan(0.4) * kDegrees},
        {ND, ND, ND, ND, ND}},
       {{ND, ND, ND, ND, ND}, {270, 270, 270, 270, 270}, {ND, ND, ND, ND, ND}},
       ""},
      {"an L-shaped edge of a plane rising 10 m per cell east and 20 m north",
       {{560, ND, ND}, {540, ND, ND}, {520, 530, 540}},
       {{a02, ND, ND}, {a02, ND, ND}, {corner, a01, a01}},
       {{180, ND, ND}, {180, ND, ND}, {cornerAspect, 270, 270}},
       ""},
      {"a lone cell",
       {{ND, ND, ND}, {ND, 750, ND}, {ND, ND, ND}},
       {{ND, ND, ND}, {ND, 0, ND}, {ND, ND, ND}},
       {{ND, ND, ND}, {ND, 0, ND}, {ND, ND, ND}},
       "1 cell of the basin without a neighbour to the north, south, east or west in the elevation model "},
  };
  for (const Case& c : cases) {
    ZoneFixture f;
    f.Zone(MakeRows(int(c.dem.size()), int(c.dem[0].size()),
                    [&](int r, int col) { return c.dem[size_t(r - 1)][size_t(col - 1)] == ND ? ND : 1.0; }));
    f.Standard("dem.asc", "[elevation_model]", c.dem);
    ASSERT_EQ(f.CodeOf([&] {
                f.Load();
                f.ini.make_Slope_and_Aspect();
              }),
              0)
        << c.what << f.TakeConsole();
    double** slope = f.Grid("slope_angle");
    double** aspect = f.Grid("slope_aspect");
    for (int r = 1; r <= f.ini.nrows; ++r)
      for (int col = 1; col <= f.ini.ncols; ++col) {
        EXPECT_NEAR(slope[r][col], c.slope[size_t(r - 1)][size_t(col - 1)], 1e-9) << c.what << " at " << r << "," << col;
        EXPECT_NEAR(aspect[r][col], c.aspect[size_t(r - 1)][size_t(col - 1)], 1e-9)
            << c.what << " at " << r << "," << col;
      }
    const std::string console = f.TakeConsole();
    if (c.warning.empty()) {
      EXPECT_EQ(console.find("WARNING"), std::string::npos) << c.what << console;
    } else {
      EXPECT_NE(console.find(c.warning + f.dir.file("dem.asc") +
                             " (the first at row 2, column 2) takes the slope 0 (flat)"),
                std::string::npos)
          << c.what << console;
    }
  }
}

// Whatever shape the basin has, each of its cells holds a slope and an aspect, and the slope file's
// header counts the basin's cells alone, also when the elevation model holds values beyond the basin.
TEST(DerivedGrids, EveryBasinCellHasASlopeAndTheHeaderCountsTheBasin) {
  ZoneFixture f;
  // A body with a tail one cell wide along row 4 (with a gap), and a cell of its own in row 6.
  const Rows zone = {{1, 1, 1, ND, ND, ND, ND},
                     {1, 1, 1, ND, ND, ND, ND},
                     {1, 1, 1, ND, ND, ND, ND},
                     {ND, ND, 1, 1, ND, 1, 1},
                     {ND, ND, ND, ND, ND, ND, ND},
                     {ND, ND, ND, 1, ND, ND, ND}};
  f.Zone(zone);
  // The elevation model covers the whole rectangle; the basin has no cell in row 5, and none in column 5
  // of row 4, between basin cells.
  f.Standard("dem.asc", "[elevation_model]", MakeRows(6, 7, [](int r, int c) { return 300 + 7.0 * c * c - 3.0 * r; }));
  f.ini.writeAsciiGrids = false;
  f.ini.writeDoubleGrids = true;
  ASSERT_EQ(f.CodeOf([&] {
              f.Load();
              f.ini.MakeCellSizeGrids();
              f.ini.make_Slope_and_Aspect();
            }),
            0)
      << f.TakeConsole();
  double** slope = f.Grid("slope_angle");
  double** aspect = f.Grid("slope_aspect");
  double count = 0, sum = 0;
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 7; ++c) {
      if (zone[size_t(r - 1)][size_t(c - 1)] == ND) continue;
      EXPECT_GE(slope[r][c], 0) << r << "," << c;
      EXPECT_LT(slope[r][c], 90) << r << "," << c;
      EXPECT_GE(aspect[r][c], 0) << r << "," << c;
      EXPECT_LE(aspect[r][c], 360) << r << "," << c;
      count += 1;
      sum += slope[r][c];
    }
  const std::string bytes = ReadFile(f.dir.file("dem.$sl"));
  ASSERT_GE(bytes.size(), 96u);
  double header[12];
  std::memcpy(header, bytes.data(), sizeof header);
  EXPECT_EQ(header[6], count);
  EXPECT_NEAR(header[9], sum, 1e-9);
  EXPECT_NEAR(header[10], sum / count, 1e-9);
}

TEST(DerivedGrids, SmallElevationModelAndGivenAngle) {
  ZoneFixture f;
  f.Zone({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  f.Standard("dem.asc", "[elevation_model]", {{3, 3, 3}, {1, 2, 3}, {1, 1, 1}});
  f.Standard("angle.asc", "slope_angle", {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}});
  ASSERT_EQ(f.CodeOf([&] {
              f.Load();
              f.ini.make_Slope_and_Aspect();
            }),
            0)
      << f.TakeConsole();
  // Only the centre has the full stencil: dz/dx = 2 / 200, dz/dy = 2 / 200 (rising to the north).
  const double centre = 180 - std::atan(1.0) * kDegrees + 90;
  double** aspect = f.Grid("slope_aspect");
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) EXPECT_DOUBLE_EQ(aspect[r][c], centre) << r << "," << c;
  // The given angle is used as it is and not written.
  EXPECT_EQ(f.Grid("slope_angle")[2][2], 7);
  EXPECT_FALSE(Exists(f, "dem.$sl"));
  EXPECT_TRUE(Exists(f, "dem.$ex"));
}

TEST(DerivedGrids, FillFromNeighboursAndMaximum) {
  ZoneFixture f;
  f.Zone({{1, 1, 1}, {1, 1, 1}, {1, 1, ND}});
  ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << f.TakeConsole();
  defaultini& ini = f.ini;
  double** g = ini.matrix(1, 3, 1, 3, 3);
  const double v[3][3] = {{ND, 4, ND}, {2, 9, ND}, {ND, ND, ND}};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) g[r][c] = v[r - 1][c - 1];
  ini.FillNodataByNeighbours(1, 1, g);  // a corner sees three neighbours: (4 + 2 + 9) / 3
  EXPECT_EQ(g[1][1], 5);
  ini.FillNodataByNeighbours(2, 2, g);  // its own value is not looked at
  EXPECT_DOUBLE_EQ(g[2][2], (5 + 4 + 2) / 3.0);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) g[r][c] = ND;
  g[2][2] = 1;
  ini.FillNodataByNeighbours(2, 2, g);  // no valid neighbour: unchanged
  EXPECT_EQ(g[2][2], 1);
  ini.FreeMatrix(g, 1, 3, 1, 3);

  double** dem = f.registry[2].grid;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) dem[r][c] = -20000;
  EXPECT_EQ(ini.GridMaximum(2), ND);  // nothing above nodata
  dem[2][2] = std::numeric_limits<double>::quiet_NaN();
  dem[2][3] = 812.5;
  dem[3][3] = 9000;  // outside the active columns of its row
  EXPECT_EQ(ini.GridMaximum(2), 812.5);
}

TEST(DerivedGrids, FullRegistry) {
  ZoneFixture f;
  f.Zone({{1}});
  ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << f.TakeConsole();
  for (int i = 1; i < kRegistryFull; ++i)
    if (f.registry[size_t(i)].gridName.empty()) f.registry[size_t(i)].gridName = "taken";
  f.TakeConsole();
  EXPECT_EQ(f.CodeOf([&] { f.ini.MakeCoordinateGrids(); }), 12);
  EXPECT_EQ(f.TakeConsole(), "no free grid found in memory (at position 1000)\n");
  EXPECT_EQ(f.CodeOf([&] { f.ini.make_Slope_and_Aspect(); }), 12);
  EXPECT_EQ(f.TakeConsole(), "no free grid found in memeory (at position 1000)\n");
  for (int i = 1; i < kRegistryFull; ++i)
    if (f.registry[size_t(i)].gridName == "taken") f.registry[size_t(i)].gridName.clear();
}
