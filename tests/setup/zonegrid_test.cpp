/*
 * Exercises the zone grid and the other set-up grids of defaultini, mostly through files in a
 * scratch directory. The tests begin with the header of the zone grid and the ranking of its codes
 * into a table, then cover grids that are loaded, re-read by date, checked for their range,
 * written and averaged by zone. The grid tests list their grids in the registry of a ZoneFixture
 * and call Load, which ranks the zones before it reads the listed grids; after that they drive
 * single steps by hour, day, month and year. Failures are checked by the code from CodeOf and the
 * console text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "framework/zonalstat.h"
#include "zonefixture.h"

using namespace testutil;

namespace {

// The raw bytes of the values in the byte order of the machine, as a binary grid file holds them.
// The length is passed explicitly because the bytes contain zeros, which would otherwise end the
// string.
std::string Doubles(const std::vector<double>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}
std::string Floats(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// The files of a directory whose names begin with the prefix.
std::set<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::set<std::string> names;
  // The iterator visits files in no fixed order; the set sorts the names, so a test can compare
  // them with a plain list.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start of the name, so "a_" finds
    // "a_20000101.001" but not "a.asc".
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------- header probe

TEST(ZoneGridHeader, FormatsAndBadFiles) {
  // extent holds columns, rows, the x and y of the lower left corner, cell size and nodata value,
  // in that order. It is compared only for code 0, so failing cases leave it empty.
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
    int code;
    std::string console;  // with the resolved path in place of @
    double extent[6];
  };
  // The accepted binary headers have twelve values, of which six are handed out; with only eight,
  // the float reader stops at value #9. A column count of 4.7 is cut to 4. The first ASCII file
  // has one of its three data rows, which does no harm because only the header is read here.
  const Case cases[] = {
      {"ascii", "ncols 4\nnrows 3\nxllcorner 1000.5\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n1 2 3 4\n", 0,
       "", {4, 3, 1000.5, 2000, 100, -9999}},
      {"double", Doubles({4.7, 3, 1000, 2000, 25, -9999, 0, 0, 0, 0, 0, 0}), 0, "", {4, 3, 1000, 2000, 25, -9999}},
      {"float", Floats({5, 2, 10.5f, 20, 2, -9999, 0, 0, 0, 0, 0, 0}), 0, "", {5, 2, 10.5, 20, 2, -9999}},
      // The header is told apart by the grid reader's own test: upper case is ASCII too, mixed case is not.
      {"upper case ascii", "NCOLS 4\nNROWS 3\nXLLCORNER 0\nYLLCORNER 0\nCELLSIZE 1\nNODATA_VALUE -9999\n", 0, "",
       {4, 3, 0, 0, 1, -9999}},
      {"mixed case is no ascii header", "Ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 1\nnodata_value -9999\n",
       22, "could not recognise file format (ascii, double or double) for @\n", {}},
      {"a GIF image has no extent", "GIF89a\x04\x00\x03\x00\x80\x00\x00", 22,
       "could not recognise file format (ascii, double or double) for @\n", {}},
      {"short double header", Doubles({4, 3, 1000, 2000, 25, -9999, 0, 0}), 22,
       "error reading double value from the header of @\n", {}},
      {"short float header", Floats({4, 3, 1000, 2000, 25, -9999, 0, 0}), 22,
       "error reading double value #9 from the header of @\n", {}},
      {"unreadable ascii value", "ncols 4\nnrows three\n", 22, "error reading @\n", {}},
      {"cell size that is no number", "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize nan\nnodata_value -9999\n",
       22, "error reading @\n", {}},
      {"no rows", "ncols 4\nnrows 0\nxllcorner 0\nyllcorner 0\ncellsize 1\nnodata_value -9999\n", 22,
       "error reading @\n", {}},
      {"no file", "", 21, "error opening @ (No such file or directory)\n", {}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps files, registry entries and console text of the previous
    // one out of the comparison.
    ZoneFixture f;
    // A relative name is found under the input directory, as the grid reader finds it.
    f.ini.inputDirectory = f.dir.path() + "/in/";
    std::filesystem::create_directory(f.dir.path() + "/in");
    const std::string path = f.dir.path() + "/in/zones.grd";
    if (!c.bytes.empty()) WriteFile(path, c.bytes);
    f.registry[1].fileName = "zones.grd";
    int32_t cols = -1, rows = -1;
    double x = 0, y = 0, cs = 0, nd = 0;
    EXPECT_EQ(f.CodeOf([&] { f.ini.ReadZoneGridHeader(cols, rows, x, y, cs, nd); }), c.code) << c.what;
    std::string expected = c.console;
    // The scratch path is known only at run time, so the case table carries a placeholder and the
    // full path is put in here.
    if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
    EXPECT_EQ(f.TakeConsole(), expected) << c.what;
    // After a failure the out values are not looked at; only the code and the message count.
    if (c.code != 0) continue;
    EXPECT_EQ(cols, c.extent[0]) << c.what;
    EXPECT_EQ(rows, c.extent[1]) << c.what;
    // Exact comparison also works for the float file, because 10.5 has an exact float value.
    EXPECT_EQ(x, c.extent[2]) << c.what;
    EXPECT_EQ(y, c.extent[3]) << c.what;
    EXPECT_EQ(cs, c.extent[4]) << c.what;
    EXPECT_EQ(nd, c.extent[5]) << c.what;
  }
}

// ---------------------------------------------------------------- ranking

TEST(ZoneRanking, TableMapExtentsAndAreas) {
  ZoneFixture f;
  // Values between -2 and 0 are zone 0.
  f.Zone({{5, 3, ND, 5}, {ND, ND, ND, ND}, {ND, 9, -1, -0.5}});
  // Load reads the header and cells of the zone grid, ranks its codes and then reads the flat
  // elevation model that Zone has listed.
  ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << f.TakeConsole();
  defaultini& ini = f.ini;
  EXPECT_NE(f.TakeConsole().find("ranking zones from zones.asc for defaults\n"), std::string::npos);
  ASSERT_EQ(ini.zoneCount, 4);
  EXPECT_EQ(ini.largestZoneCode, 9);
  // Six cells lie in a zone: -1 and -0.5 both count for code 0, 5 occurs twice, 3 and 9 once. The
  // table holds the codes in ascending order from index 1.
  const double codes[] = {0, 3, 5, 9}, cells[] = {2, 1, 2, 1};
  for (int i = 1; i <= 4; ++i) {
    const ZoneRecord& z = ini.zoneTable[i];
    EXPECT_EQ(z.code, codes[i - 1]);
    EXPECT_EQ(z.cellCount, cells[i - 1]);
    // Without relative cell areas each cell weighs 1, so both sums equal the cell count.
    EXPECT_EQ(z.areaSum, cells[i - 1]);
    EXPECT_EQ(z.areaSum2, cells[i - 1]);
    EXPECT_DOUBLE_EQ(z.relArea, cells[i - 1] / 6);
  }
  // Entry 0 stands for the whole basin, and its relArea is an area instead of a share: 6 cells of
  // 100 m by 100 m give 0.06.
  EXPECT_DOUBLE_EQ(ini.zoneTable[0].relArea, 6 * 100.0 * 100.0 / 1e6);  // km²
  // Indexed by zone code, the map gives the index in the zone table: code 5 leads to 3 and code 9
  // to 4. A code that does not occur gives 0, which cannot be mistaken for a zone because the
  // zones start at 1.
  const std::vector<int32_t> map = {1, 0, 0, 2, 0, 3, 0, 0, 0, 4};
  EXPECT_EQ(std::vector<int32_t>(ini.zoneCodeMap, ini.zoneCodeMap + 10), map);
  // The extent runs from the first to the last cell with a zone and may enclose nodata: column 3
  // of this row has none, so a loop over the extent still has to test each cell.
  EXPECT_EQ(ini.rowExtents[1].first, 1);
  EXPECT_EQ(ini.rowExtents[1].last, 4);
  EXPECT_EQ(ini.rowExtents[2].first, 0);  // no zone in the row: skipped by every cell loop
  EXPECT_EQ(ini.rowExtents[2].last, -1);
  EXPECT_EQ(ini.rowExtents[3].first, 2);
  EXPECT_EQ(ini.rowExtents[3].last, 4);

  // With relative cell areas the zones are weighted by them.
  double** rca = ini.matrix(1, 3, 1, 4, 3);
  // The weights of the six zone cells add up to 7; the cells without a zone have 0.
  const double areas[3][4] = {{2, 1, 0, 2}, {0, 0, 0, 0}, {0, 1, 0.5, 0.5}};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) rca[r][c] = areas[r - 1][c - 1];
  // A second ranking on the same object replaces the results of the first, so the sums below do
  // not contain the earlier ones.
  ini.RankZoneCodes(f.registry.data(), rca, 4, 3, ND);
  // The two cells of code 5 weigh 2 each, which makes 4, while cellCount goes on counting cells
  // and stays 2.
  EXPECT_EQ(ini.zoneTable[3].areaSum, 4.0);  // code 5
  EXPECT_EQ(ini.zoneTable[3].cellCount, 2.0);
  EXPECT_DOUBLE_EQ(ini.zoneTable[3].relArea, 4.0 / 7);
  EXPECT_DOUBLE_EQ(ini.zoneTable[0].relArea, 7 * 100.0 * 100.0 / 1e6);
  // The matrix belongs to the test and is freed with the same bounds it was created with.
  ini.FreeMatrix(rca, 1, 3, 1, 4);
}

// The grid is built in memory and registered as entry 1, so the ranking is tested without reading
// a file, and values can be used that a file might not carry.
TEST(ZoneRanking, BadZoneGrids) {
  struct Case {
    const char* what;
    std::vector<double> row;
    int code;
    std::string console;
  };
  // The codes 0 to 16000 are all valid by themselves but are one more than the 16000 zones
  // allowed, so the number of zones is what fails.
  std::vector<double> many(16001);
  for (size_t i = 0; i < many.size(); ++i) many[i] = double(i);
  const std::string invalid = "invalid zone code in z.asc!\n (codes has to be between 0 and 32767)!\n";
  // The limits are tested from both sides: 32767 passes and 32768 fails, and -2 itself is refused
  // although values just above it count as zone 0. -10000 is not the nodata value and therefore an
  // invalid code.
  const Case cases[] = {
      {"largest code", {32767, 1, ND}, 0, ""},
      {"code above the largest", {1, 32768}, 3, invalid},
      {"value of -2", {-2, 1}, 3, invalid},
      {"below nodata", {-10000}, 3, invalid},
      {"not a number", {std::numeric_limits<double>::quiet_NaN()}, 3, invalid},
      {"all nodata", {ND, ND}, 7, "all cells in the zone grid z.asc are NODATA!\n"},
      {"16001 zones", many, 4, "too much zones in z.asc, (max. 16000)!\n"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    defaultini& ini = f.ini;
    // No header is read in this test, so the extent the ranking works with is set by hand.
    ini.ncols = int32_t(c.row.size());
    ini.nrows = 1;
    ini.cellsize = 10;
    double** zone = ini.matrix(1, 1, 1, ini.ncols, 1);
    // Matrix columns start at 1, the vector at 0.
    for (int col = 1; col <= ini.ncols; ++col) zone[1][col] = c.row[size_t(col - 1)];
    ini.RegisterGrid(1, "z.asc", zone, nullptr, 1, RegistryGridName{"[zone_grid]"}, 0, 1, 1);
    // Takes away what the registration may have logged, so that the exact comparison below sees
    // the ranking alone.
    f.TakeConsole();
    EXPECT_EQ(f.CodeOf([&] { ini.RankZoneCodes(f.registry.data(), nullptr, ini.ncols, 1, ND); }), c.code) << c.what;
    EXPECT_EQ(f.TakeConsole(), "ranking zones from z.asc for defaults\n" + c.console) << c.what;
  }
}

// ---------------------------------------------------------------- periodic grids

TEST(PeriodicGrids, ReReadByDateAndSavedCopyAfterPersistence) {
  ZoneFixture f;
  f.Zone({{1, 1}, {1, ND}});
  const Rows base = {{1, 1}, {1, 1}};
  // Re-read on the first step of each day; back to the grid as loaded three steps later.
  const int lai = f.Standard("lai.asc", "lai", base);
  // The periodicity is set between Standard, which resets the entry to a grid without one, and
  // Load, which already checks the unit.
  GridEntry& e = f.registry[size_t(lai)];
  e.periodicityCount = 1;
  e.periodicityUnit = "D";
  e.periodicityStep = 1;
  e.persistent = false;
  e.persistenceSteps = 3;
  // Re-read on the second day of each month, and kept.
  const int soil = f.Standard("soil.asc", "soil", base);
  GridEntry& s = f.registry[size_t(soil)];
  s.periodicityCount = 1;
  s.periodicityUnit = "M";
  s.periodicityStep = 2;
  ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << f.TakeConsole();
  // The dated name is the base name with year, month, day and hour appended, so 2000010100 is hour
  // 0 of 1 January 2000. These files appear only after Load, which reads the undated ones.
  f.WriteGrid("lai.asc_2000010100", {{10, 10}, {10, 10}});
  f.WriteGrid("lai.asc_2000010200", {{20, 20}, {20, 20}});
  f.WriteGrid("soil.asc_2000010200", {{7, 7}, {7, 7}});

  // Kept to check at the end that re-reading fills the existing rows and does not replace them.
  double** grid = e.grid;
  for (int d = 1; d <= 2; ++d)
    for (int h = 0; h < 24; ++h) {
      ASSERT_EQ(f.CodeOf([&] { f.ini.UpdatePeriodicGrids(h, d, 1, 2000); }), 0) << d << " " << h << f.TakeConsole();
      // Hours 0, 1 and 2 show the dated file and hour 3 returns to the loaded grid. On day 2 this
      // means 20 and then 1, not the 10 of the day before.
      const double expected = h <= 2 ? 10.0 * d : 1.0;
      EXPECT_EQ(grid[1][1], expected) << "day " << d << " hour " << h;
      EXPECT_EQ(grid[2][1], expected) << "day " << d << " hour " << h;
      // The soil grid has no return to the loaded values: it changes at hour 0 of day 2 and keeps
      // 7 for the rest of the run.
      EXPECT_EQ(s.grid[1][2], d == 1 ? 1.0 : 7.0) << "day " << d << " hour " << h;
    }
  EXPECT_EQ(e.grid, grid);  // re-read into the same rows
  // The name of the last dated file stays in the entry even after the loaded values have come
  // back.
  EXPECT_EQ(e.periodicFileName, "lai.asc_2000010200");
}

// The unit is checked while the grids are loaded, so Load fails with code 17 before any step could
// look for a dated file.
TEST(PeriodicGrids, UnitWithoutPeriodLetterIsRefused) {
  ZoneFixture f;
  f.Zone({{1}});
  GridEntry& e = f.registry[size_t(f.Standard("lai.asc", "lai", {{1}}))];
  e.periodicityCount = 1;
  e.periodicityUnit = "weeks";
  e.periodicityStep = 1;
  EXPECT_EQ(f.CodeOf([&] { f.Load(); }), 17);
  EXPECT_NE(f.TakeConsole().find("error in control file, unit of the periodicity (H, D, M or Y) of grid lai; not found!\n"),
            std::string::npos);
}

// ---------------------------------------------------------------- loading and output

TEST(SetupGrids, LoadedAndWrittenOncePerStep) {
  ZoneFixture f;
  f.Zone({{1, 2}, {ND, 2}});
  const int a = f.Standard("a.asc", "a", {{3, 4}, {5, 6}}, 2);  // written every step under a dated name
  // The file holds zeros, so the 2.5 found below can only come from the default value.
  GridEntry& made = f.registry[size_t(f.Standard("made.asc", "made", {{0, 0}, {0, 0}}))];
  made.readCode = 0;  // created from its default value, not read
  made.defaultValue = 2.5;
  // No b.asc is written: the grid is filled with the 1.5 given in its line.
  f.Control("[variable_grids]\n1\nb.asc soil_storage 0 1.5\n2\n0\n");
  ASSERT_EQ(f.CodeOf([&] {
              f.Load();
              f.ini.LoadSetupGrids();
            }),
            0)
      << f.TakeConsole();
  EXPECT_NE(f.TakeConsole().find("before reading variable grids0\n"), std::string::npos);
  // A grid read from its file keeps its value in a cell without a zone, here 5 at row 2, column 1,
  // while grids created from a default value get nodata there.
  EXPECT_EQ(f.registry[size_t(a)].grid[2][1], 5.0);
  EXPECT_EQ(made.grid[1][2], 2.5);
  EXPECT_EQ(made.grid[2][1], ND);
  // The variable grid follows the process grids and is the soil storage of the set-up.
  const int b = f.ini.firstVariableGridIndex;
  // MPIHalo is the last grid registered before the variable ones, so a process grid added behind
  // it would break this check.
  EXPECT_EQ(b, f.Index("MPIHalo") + 1);
  // Registry and set-up object share one matrix; a change through either is seen by both.
  EXPECT_EQ(f.registry[size_t(b)].grid, f.ini.soilStorageGrid);
  EXPECT_EQ(f.ini.soilStorageGrid[1][1], 1.5);
  EXPECT_EQ(f.ini.soilStorageGrid[2][1], ND);

  // Both output calls run in every step, so a grid handled by both of them would leave additional
  // files. The hour is the extension of the name: 001, then 002.
  for (int h = 1; h <= 2; ++h) {
    f.ini.OutputStandardGrids(h, 1, 1, 2000);
    f.ini.OutputVariableGrids(h, 1, 1, 2000);
  }
  // Each grid once per step: a second output of the same date would add "_001".
  EXPECT_EQ(FilesStartingWith(f.dir.path(), "a_"), (std::set<std::string>{"a_20000101.001", "a_20000101.002"}));
  EXPECT_EQ(FilesStartingWith(f.dir.path(), "b_"), (std::set<std::string>{"b_20000101.001", "b_20000101.002"}));
}

// A value no basin holds ends the run where its grid is loaded, naming the file, the first cell in row
// order and the value; a grid made from its default value names the control file instead. Cells outside
// the basin and nodata cells pass.
TEST(SetupGrids, ValuesBeyondAnyBasinAreRefused) {
  struct Case {
    const char* what;
    const char* gridName;
    Rows rows;         // read from "g.asc"; empty: made from `defaultValue`
    double defaultValue;
    int code;
    const char* message;  // @ stands for the input directory
  };
  // The zone grid has no zone at row 2, column 2, so 1e300 passes there, while the same value in
  // any other cell of a checked grid is refused. Bad cells of a file give code 22, a bad default
  // value gives 17.
  const Case cases[] = {
      {"elevation far above any summit", "[elevation_model]", {{100, 1e300}, {100, 100}}, 0, 22,
       "the elevation (m) in @g.asc at row 1, column 2: value 1e+300 out of range [-500..9000]!"},
      {"elevation far below the sea", "[elevation_model]", {{100, 100}, {-1e300, 100}}, 0, 22,
       "the elevation (m) in @g.asc at row 2, column 1: value -1e+300 out of range [-500..9000]!"},
      {"elevation model with a hole", "[elevation_model]", {{100, 100}, {ND, 100}}, 0, 22,
       "the elevation model @g.asc has a hole (nodata) inside the basin at row 2, column 1!"},
      {"elevation outside the basin", "[elevation_model]", {{100, 100}, {100, 1e300}}, 0, 0, ""},
      {"topographic index", "topographic_faktor", {{1e300, 7}, {7, 7}}, 0, 22,
       "the topographic index in @g.asc at row 1, column 1: value 1e+300 out of range [-50..50]!"},
      {"ponding depth", "max_ponding_storage", {{0, 0}, {1e300, 0}}, 0, 22,
       "the maximum ponding depth (m) in @g.asc at row 2, column 1: value 1e+300 out of range [0..2000]!"},
      {"river depth", "river_depth", {{1e300, 0}, {0, 0}}, 0, 22,
       "the river depth (m) in @g.asc at row 1, column 1: value 1e+300 out of range [0..200]!"},
      {"fixed head of layer 1", "gw_boundary_fix_h_1", {{ND, 1e300}, {ND, ND}}, 0, 22,
       "the fixed groundwater head (m) in @g.asc at row 1, column 2: value 1e+300 out of range [-500..9000]!"},
      {"free cells of a fixed-head grid", "gw_boundary_fix_h_1", {{ND, 483.5}, {ND, ND}}, 0, 0, ""},
      {"kolmation by default", "kolmation", {}, 1e300, 17,
       "error in control file, default value of the grid kolmation; "},
      {"no fixed inflow by default", "gw_boundary_fix_q_1", {}, ND, 0, ""},
      {"a grid without a range", "lai", {{1e300, 1}, {1, 1}}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZoneFixture f;
    f.Zone({{1, 1}, {1, ND}});
    // Zone has already put a flat elevation model into entry 2. A case for the elevation model
    // replaces it, and the other grids take the next free index.
    GridEntry& e = f.registry[size_t(f.Standard("g.asc", c.gridName, c.rows.empty() ? Rows{{0, 0}, {0, 0}} : c.rows))];
    // The file of zeros written above is ignored with read code 0, so only the default value is
    // put to the test.
    if (c.rows.empty()) {
      e.readCode = 0;
      e.defaultValue = c.defaultValue;
    }
    EXPECT_EQ(f.CodeOf([&] { f.Load(); }), c.code);
    std::string message = c.message;
    if (const size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, f.dir.path() + "/");
    EXPECT_NE(f.TakeConsole().find(message), std::string::npos) << message;
  }

  // A periodic grid is checked when it is re-read, against its dated file.
  ZoneFixture f;
  f.Zone({{1, 1}, {1, ND}});
  GridEntry& e = f.registry[size_t(f.Standard("albedo.asc", "albedo", {{0.2, 0.2}, {0.2, 0.2}}))];
  e.periodicityCount = 1;
  e.periodicityUnit = "D";
  e.periodicityStep = 1;
  // The undated file is within the range and loads, so the failure that follows comes from the
  // dated one.
  ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << f.TakeConsole();
  f.WriteGrid("albedo.asc_2000010100", {{0.2, 2}, {0.2, 0.2}});
  EXPECT_EQ(f.CodeOf([&] { f.ini.UpdatePeriodicGrids(0, 1, 1, 2000); }), 22);
  EXPECT_NE(f.TakeConsole().find("the albedo in " + f.dir.path() + "/albedo.asc_2000010100 at row 1, column 2: value 2 "
                                 "out of range [0..1]!"),
            std::string::npos);
}

TEST(SetupGrids, StatisticsUseTheZoneOfTheRanking) {
  ZoneFixture f;
  // -1 is zone 0, in the ranking and in the look-up of every step alike.
  f.Zone({{-1, 4, 4, ND}, {0, ND, 4, ND}});
  // The 8 and both 7s lie where the zone grid has nodata and must not enter any average.
  const int a = f.Standard("a.asc", "a", {{10, 2, 4, 7}, {20, 8, 6, 7}});
  ASSERT_EQ(f.CodeOf([&] { f.Load(); }), 0) << f.TakeConsole();
  defaultini& ini = f.ini;
  GridEntry& e = f.registry[size_t(a)];

  // What the creation of the statistics tables provides.
  std::vector<ZoneRecord> zones(ini.zoneTable, ini.zoneTable + ini.zoneCount + 1);
  char fileName[1201] = "a_stat.txt";
  int result = -1;
  zonalstatistic table(result, &f.log, nullptr, 0, nullptr, ini.nrows, ini.ncols, zones.data(), ini.zoneCount, 2001, 5,
                       fileName, ini.outputDirectory.c_str(), 0, nullptr);
  ASSERT_EQ(result, 0);
  table.WriteHeader("a", "(default)", nullptr, 0);
  // The entry is connected by hand. The zone grid and the code map let each cell value find its
  // zone: the cell's code is looked up in the map, which gives the column of the table.
  e.statisticsFileName = "a_stat.txt";
  e.statisticsTable = &table;
  e.statisticsZoneGrid = f.registry[1].grid;
  e.statisticsCodeMap = ini.zoneCodeMap;

  // One complete step: clear the sums, add the current cells, finish the line for hour 5 and flush
  // it, so that the file can be read back while the table is still open.
  ini.ResetGridStatistics();
  ini.AddGridStatistics();
  ini.EndStepGridStatistics(5, 1, 1, 2000);
  ini.FlushGridStatistics();
  const std::vector<std::string> lines = Lines(ReadFile(f.dir.file("a_stat.txt")));
  // Three header lines and one line for the single step.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH\t\"0\"\t\"4\"\ttot_average");
  // zone 0: (10 + 20) / 2, zone 4: (2 + 4 + 6) / 3, all: 42 / 5
  EXPECT_EQ(lines[3], "2000\t 1\t 1\t 5\t15.00000\t4.00000\t8.40000");
  // The table is declared after the fixture and destroyed before it, so the entry must let go of
  // it here or it would be left with a dangling pointer.
  table.Release();
  e.statisticsTable = nullptr;  // a table of the test, not of the set-up object
}
