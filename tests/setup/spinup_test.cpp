// [SpinUp]: the settings and the response units built from class grids or from a ready grid, on the
// example basin (20 x 20 cells; zone 1 in the west, zone 2 in the east, no holes inside a row).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "examplesetup.h"

using testutil::ExampleSetup;

namespace {

struct SpinUpResult {
  int code = 0;
  int32_t spinUpSwitch = 7, preRun = 7, repeat = 7;  // values the caller gave
  ResponseUnitTable units;
  std::string console;
};

// Sets up the example basin with `section` appended (and an optional grid file written and listed as a
// standard grid), then reads the SpinUp settings.
SpinUpResult ReadSpinUp(ExampleSetup& s, const std::string& section) {
  SpinUpResult r;
  s.Append("\n" + section);
  EXPECT_EQ(s.Run(), 0) << s.console.str();
  s.console.str("");
  try {
    s.ini->ReadSpinUp(r.spinUpSwitch, r.preRun, r.repeat, r.units);
  } catch (int code) {
    r.code = code;
  }
  r.console = s.console.str();
  return r;
}

// The cell (row, c) in the unit of `key`: units are numbered in the order their first cell is met, row by
// row, and that cell is the unit's master (the others hold nodata in the master grid).
void ExpectCellInUnitOf(std::map<std::string, int>& numbers, const std::string& key, const SpinUpResult& r,
                        double** units, double** masters, int row, int c) {
  const bool isNew = numbers.emplace(key, int(numbers.size()) + 1).second;
  const int n = numbers[key];
  EXPECT_EQ(units[row][c], n) << row << " " << c;
  EXPECT_EQ(masters[row][c], isNew ? n : -9999) << row << " " << c;
  if (!isNew) return;
  ASSERT_LT(size_t(n), r.units.size());
  EXPECT_EQ(r.units[size_t(n)].number, n);
  EXPECT_EQ(r.units[size_t(n)].key, key);
  EXPECT_EQ(r.units[size_t(n)].row, row);
  EXPECT_EQ(r.units[size_t(n)].column, c);
}

// Adds a standard grid read from `file`, holding f(row, column, zone) at the basin's cells.
template <class F>
void AddStandardGrid(ExampleSetup& s, const std::string& file, const std::string& name, F&& f) {
  const auto zoneLines = testutil::Lines(testutil::ReadFile(s.dir.file("grids/zones.asc")));
  std::string text;
  for (int k = 0; k < 6; ++k) text += zoneLines[size_t(k)] + "\n";
  for (int r = 1; r <= 20; ++r) {
    std::istringstream in(zoneLines[size_t(5 + r)]);
    for (int c = 1; c <= 20; ++c) {
      double z = 0;
      in >> z;
      char v[32];
      std::snprintf(v, sizeof v, "%g%s", z == -9999 ? -9999 : f(r, c, int(z)), c == 20 ? "\n" : "\t");
      text += v;
    }
  }
  testutil::WriteFile(s.dir.file("grids/" + file), text);
  const std::string list = testutil::ReadFile(s.dir.file("basin.ctl"));
  const size_t at = list.find("[standard_grids]\n") + 17;
  const int count = std::stoi(list.substr(at));
  s.Replace("[standard_grids]\n" + std::to_string(count) + "\n",
            "[standard_grids]\n" + std::to_string(count + 1) + "\n" + file + " " + name + " 0\n");
}

// The example without its river links and its fixed head, so that the classes alone make the units (a
// cell with a river or a fixed head keeps to units of its own: FixedHeadsAndRiversKeepToTheirOwnUnits).
void WithoutRiversAndFixedHead(ExampleSetup& s) {
  s.Replace("[standard_grids]\n18\n", "[standard_grids]\n16\n");
  s.Replace("river_links.asc river_links 0       subbasin whose river a cell drains into\n", "");
  s.Replace("gw_fixed_head.asc gw_boundary_fix_h_1 0   groundwater held 1 m below the ground at the outlet (m)\n", "");
}

}  // namespace

TEST(SpinUpSettings, SectionValuesAndFaults) {
  const std::string grids40 = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "[elevation_model] 1 linear\n";
    return t;
  }();
  struct Case {
    std::string section;
    int code;
    std::string message;  // console text of the entry
    int32_t spinUpSwitch, preRun, repeat;
  };
  const Case cases[] = {
      {"", 0, "", 0, 0, 0},
      {"[SpinUp]\n0   off\nnothing else is read\n", 0, "", 0, 7, 7},
      {"[SpinUp]\n1   on\n1 3   pre-run and three passes on one line\n1\n[elevation_model] 100 linear\n", 0, "",
       1, 1, 3},
      {"[SpinUp]\n1   on\n1   pre-run\n3\n1\n[elevation_model] 100 linear\n", 17,
       "error in control file, repeatCnt not found; not found!\n", 1, 1, 7},
      {"[SpinUp]\non\n", 17, "error in control file, SpinUp-switch not found; not found!\n", 7, 7, 7},
      {"[SpinUp]\n1\n", 17, "error in control file, doTemperaturePreSpinUp not found; not found!\n", 1, 7, 7},
      {"[SpinUp]\n1\n0 1\n", 17, "error in control file, numGrids not found; not found!\n", 1, 0, 1},
      {"[SpinUp]\n1\n0 1\n1\n[elevation_model]\n", 17,
       "error in control file,  error reading HRU defintions ; not found!\n", 1, 0, 1},
      {"[SpinUp]\n1\n0 1\n1\nmissing 100 linear\n", 33, "missing", 1, 0, 1},
      {"[SpinUp]\n1\n0 1\n1\n[elevation_model] 0 linear\n", 17,
       "error in control file, class width of [elevation_model] in [SpinUp]; defaults: value 0 out of range (0..inf)!\n",
       1, 0, 1},
      {"[SpinUp]\n1\n0 1\n1\n[elevation_model] nan linear\n", 17,
       "error in control file, class width of [elevation_model] in [SpinUp]; defaults: value nan out of range (0..inf)!\n",
       1, 0, 1},
      {"[SpinUp]\n1\n0 1\n0\n", 1030,
       "standard grid with identifier HydrologicResponseUnits not found (Hydrologic Respond Units, HRU; used for "
       "SpinUp mode)\n",
       1, 0, 1},
      // 739.5 m at the first cell of the basin (row 1, column 7) is class 11832 in steps of 1/16 m.
      {"[SpinUp]\n1\n0 1\n1\n[elevation_model] 0.0625 linear\n", 1031,
       "Creating HRUs resulted in a re-classify result of 11832 for grid [elevation_model] at row=1 and col=7. Only "
       "10'000 Classes are allowed for each grid. Choose a larger class width or use lg2 spacing to reduce the amount "
       "of HRUs.\n",
       1, 0, 1},
      // 40 classes of five characters make a key of 200 characters: refused, never cut.
      {"[SpinUp]\n1\n0 1\n40\n" + grids40, 1031,
       "Creating HRUs resulted in a key of more than 199 characters at row=1 and col=7. Use fewer grids or larger "
       "class widths to reduce the length of the HRU keys.\n",
       1, 0, 1},
  };
  for (const Case& c : cases) {
    ExampleSetup s;
    WithoutRiversAndFixedHead(s);
    const SpinUpResult r = ReadSpinUp(s, c.section);
    EXPECT_EQ(r.code, c.code) << c.section << r.console;
    if (!c.message.empty()) {
      EXPECT_NE(r.console.find(c.message), std::string::npos) << c.section << r.console;
    }
    EXPECT_EQ(r.spinUpSwitch, c.spinUpSwitch) << c.section;
    EXPECT_EQ(r.preRun, c.preRun) << c.section;
    EXPECT_EQ(r.repeat, c.repeat) << c.section;
    EXPECT_NE(r.console.find("Creating HRUs"), std::string::npos);
    if (c.spinUpSwitch == 0) {
      EXPECT_EQ(r.units.size(), 1u);
      EXPECT_EQ(s.Index("HydrologicResponseUnits"), 0);
    }
  }

  // 39 classes fit (195 characters); every cell of one elevation class is then one unit.
  ExampleSetup s;
  WithoutRiversAndFixedHead(s);
  const SpinUpResult r = ReadSpinUp(s, "[SpinUp]\n1\n0 1\n39\n" + grids40.substr(0, 39 * 27));
  ASSERT_EQ(r.code, 0) << r.console;
  ASSERT_GE(r.units.size(), 2u);
  EXPECT_EQ(r.units[1].key.size(), 195u);
}

// Two class grids: "a" in classes of 100 (linear), "b" by the square root in classes of 1, "b" missing in
// zone 2. Units are numbered in the order their key first appears, row by row from the top.
TEST(SpinUpSettings, UnitsFromClassGrids) {
  ExampleSetup s;
  WithoutRiversAndFixedHead(s);
  s.Replace("WriteAsciiGrids = 0", "WriteAsciiGrids = 1");  // the written grids are read as text below
  auto a = [](int, int c, int) { return ((c - 1) % 3) * 100.0 + 50; };  // 50, 150, 250: classes 0, 1, 2
  AddStandardGrid(s, "a.asc", "a", a);
  AddStandardGrid(s, "b.asc", "b", [](int, int, int z) { return z == 1 ? -16.0 : -9999.0; });  // sqrt 4
  const SpinUpResult r = ReadSpinUp(s, "[SpinUp]\n1\n0 2\n2\na 100 linear\nb 1 sqrt_spacing\n");
  ASSERT_EQ(r.code, 0) << r.console;

  double** units = s.registry[size_t(s.Index("HydrologicResponseUnits"))].grid;
  double** masters = s.registry[size_t(s.Index("MasterHydrologicResponseUnits"))].grid;
  double** zone = s.registry[1].grid;
  ASSERT_NE(units, nullptr);
  ASSERT_NE(masters, nullptr);
  std::map<std::string, int> numbers;
  for (int row = 1; row <= 20; ++row)
    for (int c = 1; c <= 20; ++c) {
      if (zone[row][c] == -9999) {
        EXPECT_EQ(units[row][c], 0);  // outside the active columns: never visited
        continue;
      }
      char key[32];
      std::snprintf(key, sizeof key, zone[row][c] == 1 ? "%04d'0004'" : "%04d'", int(a(row, c, 0)) / 100);
      ExpectCellInUnitOf(numbers, key, r, units, masters, row, c);
    }
  EXPECT_EQ(numbers.size(), 6u);
  EXPECT_EQ(r.units.size(), 7u);
  EXPECT_EQ(r.units[0].number, 0);
  EXPECT_EQ(r.units[0].key, "");
  // Both grids are written once under their file names.
  const auto written = testutil::Lines(testutil::ReadFile(s.dir.file("output/All_HydrologicResponseUnits")));
  ASSERT_EQ(written.size(), 26u);
  EXPECT_EQ(written[6].substr(0, 23), "0\t0\t0\t0\t0\t0\t1\t2\t3\t1\t4\t5");
  EXPECT_TRUE(std::filesystem::exists(s.dir.file("output/Master_HydrologicResponseUnits")));
}

// A ready grid of unit codes is renumbered 1, 2, ... in the order of first appearance.
TEST(SpinUpSettings, UnitsFromAReadyGrid) {
  ExampleSetup s;
  WithoutRiversAndFixedHead(s);
  AddStandardGrid(s, "hru.asc", "HydrologicResponseUnits", [](int, int, int z) { return z == 1 ? 7.0 : 3.0; });
  const SpinUpResult r = ReadSpinUp(s, "[SpinUp]\n1\n0 1\n0   units from the grid HydrologicResponseUnits\n");
  ASSERT_EQ(r.code, 0) << r.console;
  ASSERT_EQ(r.units.size(), 3u);
  EXPECT_EQ(r.units[1].key, "7");
  EXPECT_EQ(r.units[1].row, 1);
  EXPECT_EQ(r.units[1].column, 7);
  EXPECT_EQ(r.units[2].key, "3");
  EXPECT_EQ(r.units[2].row, 1);
  EXPECT_EQ(r.units[2].column, 11);
  double** units = s.registry[size_t(s.Index("HydrologicResponseUnits"))].grid;
  double** masters = s.registry[size_t(s.Index("MasterHydrologicResponseUnits"))].grid;
  double** zone = s.registry[1].grid;
  for (int row = 1; row <= 20; ++row)
    for (int c = 1; c <= 20; ++c) {
      if (zone[row][c] == -9999) continue;
      EXPECT_EQ(units[row][c], zone[row][c]);
      const bool master = row == 1 && (c == 7 || c == 11);
      EXPECT_EQ(masters[row][c], master ? zone[row][c] : -9999) << row << " " << c;
    }
  EXPECT_TRUE(std::filesystem::exists(s.dir.file("output/hru.asc")));
  EXPECT_TRUE(std::filesystem::exists(s.dir.file("output/MasterHydrologicResponseUnits")));
}

// A unit is computed at its master cell, so its cells exchange water with nothing but what the master's
// column does: each cell where groundwater's layer 1 holds a fixed head (the example's outlet, row 20,
// columns 10 and 11) is a unit of its own, and the cells of a river (the brook in columns 10 and 11, river
// links 1 and 2) form units apart from the cells without one, whether the classes or a ready grid give the
// units.
TEST(SpinUpSettings, FixedHeadsAndRiversKeepToTheirOwnUnits) {
  struct Case {
    const char* section;
    bool classes;  // units from the elevation in classes of 100 m; else from the ready grid of the zones
  };
  for (const Case& k : {Case{"[SpinUp]\n1\n0 1\n1\n[elevation_model] 100 linear\n", true},
                        Case{"[SpinUp]\n1\n0 1\n0\n", false}}) {
    SCOPED_TRACE(k.section);
    ExampleSetup s;
    if (!k.classes) AddStandardGrid(s, "hru.asc", "HydrologicResponseUnits", [](int, int, int z) { return double(z); });
    const SpinUpResult r = ReadSpinUp(s, k.section);
    ASSERT_EQ(r.code, 0) << r.console;
    double** units = s.registry[size_t(s.Index("HydrologicResponseUnits"))].grid;
    double** masters = s.registry[size_t(s.Index("MasterHydrologicResponseUnits"))].grid;
    double** zone = s.registry[1].grid;
    double** dem = s.registry[size_t(s.Index("[elevation_model]"))].grid;
    double** rivers = s.registry[size_t(s.Index("river_links"))].grid;
    double** fixedHead = s.registry[size_t(s.Index("gw_boundary_fix_h_1"))].grid;
    std::map<std::string, int> numbers;
    int fixedHeads = 0, riverCells = 0;
    for (int row = 1; row <= 20; ++row)
      for (int c = 1; c <= 20; ++c) {
        if (zone[row][c] == -9999) continue;
        char key[64];
        if (fixedHead[row][c] != -9999) {
          ++fixedHeads;
          std::snprintf(key, sizeof key, "fixed head at row %d, column %d", row, c);
        } else {
          const int own = k.classes ? 0 : int(zone[row][c]);
          if (k.classes) std::snprintf(key, sizeof key, "%04d'", int(std::floor(dem[row][c] / 100)));
          else std::snprintf(key, sizeof key, "%d", own);
          if (rivers[row][c] > 0) {
            ++riverCells;
            std::snprintf(key + std::strlen(key), sizeof key - std::strlen(key), " river %d", int(rivers[row][c]));
          }
        }
        ExpectCellInUnitOf(numbers, key, r, units, masters, row, c);
      }
    EXPECT_EQ(fixedHeads, 2);
    EXPECT_EQ(riverCells, 38);
    EXPECT_EQ(r.units.size(), numbers.size() + 1);
  }
}
