/*
 * Runs the soil and irrigation code checks and the computation of soil-derived grids on small
 * in-memory grids, then compares cell values, console text and exit codes. A test builds a
 * GridWorld from its zone rows, registers input grids from index 2 upwards, fills a table and
 * passes the world's model to the function under test. The checks rewrite the registered grid in
 * place, so the pointer from Register shows the result. TakeConsole also empties the captured
 * text, so a second call sees only what was printed since.
 */
#include "tables/codecheck.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <random>

#include "tables/irrigationtable.h"
#include "tables/soiltable.h"
#include "tablestest.h"

using testutil::GridWorld;
using testutil::kRule;
using testutil::X;
using Values = std::vector<std::vector<double>>;

namespace {

// Entries count from 1; the code of slot 0 holds the number of entries, hence the extra element.
// {5, 1, 7} becomes 3, 5, 1, 7. Only the code field is set here, so a test that needs other fields
// must fill them itself.
template <class Entry>
std::unique_ptr<Entry[]> TableOfCodes(const std::vector<int32_t>& codes) {
  std::unique_ptr<Entry[]> t(new Entry[codes.size() + 1]);
  t[0].code = int32_t(codes.size());
  for (size_t k = 0; k < codes.size(); ++k) t[k + 1].code = codes[k];
  return t;
}

}  // namespace

TEST(SoilCodeCheck, SwappedCodesAreRecodedOnceFromTheirOldValues) {
  GridWorld w({{1, 1, 1, X}, {1, 1, 1, 1}, {X, 1, 1, 1}});
  // 42 lies outside the basin: not in the table, it passes and keeps its value; the 5 outside the basin
  // is a table code and is rewritten like the others.
  double** soil = w.Register(2, "soil.asc", "soil_types", {{5, 1, 5, 42}, {1, 7, 5, 1}, {5, 1, 1, 5}});
  // A code's new value is its position in the table: 5 becomes 1, 1 becomes 2, 7 becomes 3.
  // Replacing code by code over the whole grid would turn a 5 into 1 and then into 2; the 1
  // expected in the first cell rules that out.
  auto table = TableOfCodes<SoilTableEntry>({5, 1, 7});
  CheckSoilCodes(w.model, 2, table.get());
  EXPECT_EQ(w.Values(soil), (Values{{1, 2, 1, 42}, {2, 3, 1, 2}, {1, 2, 2, 1}}));
  EXPECT_EQ(w.TakeConsole(),
            "1.: checking soil type codes\n2.:replacing soil type codes soil.asc\n"
            "5 replaced by 1 ...\n1 replaced by 2 ...\n7 replaced by 3 ...\n");
}

TEST(SoilCodeCheck, CodesInOrderChangeNothing) {
  GridWorld w({{1, 1, 1}});
  double** soil = w.Register(2, "soil.asc", "soil_types", {{1, 3, 2}});
  // Each code already equals its position, so no "replaced by" line is printed, though both
  // headings are.
  auto table = TableOfCodes<SoilTableEntry>({1, 2, 3});
  CheckSoilCodes(w.model, 2, table.get());
  EXPECT_EQ(w.Values(soil), (Values{{1, 3, 2}}));
  EXPECT_EQ(w.TakeConsole(), "1.: checking soil type codes\n2.:replacing soil type codes soil.asc\n");
  CheckSoilCodes(w.model, 0, table.get());  // no soil grid: nothing at all
  EXPECT_EQ(w.TakeConsole(), "");
}

TEST(SoilCodeCheck, SharedCodesTakeTheLastEntryThatMoves) {
  struct Case {
    std::vector<int32_t> codes;
    double expected;
  };
  // The last case spans codes too far apart for a direct look-up.
  const Case cases[] = {{{5, 5}, 2}, {{2, 2}, 1}, {{1, 1}, 2}, {{3, 1, 3}, 1}, {{3000000, -5, 3000000}, 3}};
  for (const auto& c : cases) {
    GridWorld w({{1}});
    double** soil = w.Register(2, "soil.asc", "soil_types", {{double(c.codes[0])}});
    auto table = TableOfCodes<SoilTableEntry>(c.codes);
    CheckSoilCodes(w.model, 2, table.get());
    EXPECT_EQ(soil[1][1], c.expected) << c.codes[0] << " " << c.codes[1];
  }
}

TEST(SoilCodeCheck, UnknownCodeInBasinEnds32WithTheFirstCellInRowOrder) {
  GridWorld w({{X, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  // The 9 outside the basin is ignored; of the two unknown codes the one in the earlier row is named.
  double** soil = w.Register(2, "soil.asc", "soil_types", {{9, 1, 1}, {1, 1, 8.5}, {6, 1, 1}});
  auto table = TableOfCodes<SoilTableEntry>({1});
  // With several threads a later row may be searched first, so 6 could be met before 8.5; the
  // message must be the same for either thread count. Both runs can share one world because a
  // failing check leaves the grid unchanged.
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(w.CodeOf([&] { CheckSoilCodes(w.model, 2, table.get()); }), 32);
    EXPECT_EQ(w.TakeConsole(), "1.: checking soil type codes\n\n" + kRule +
                                   "\nsoil type 8.5 in grid soil.asc (soil_types)\nis not present in the control file \n" +
                                   kRule + "\n\n\n");
  }
  EXPECT_EQ(soil[1][1], 9);  // nothing rewritten
}

TEST(IrrigationCodeCheck, CodesAboveZeroAreCheckedAndRecoded) {
  GridWorld w({{1, 1, 1, 1}, {1, 1, X, 1}});
  // 0 and -3 are absent from the table yet raise no error and keep their values, since only codes
  // above zero are looked up. 77 passes because its cell is outside the basin.
  double** irr = w.Register(2, "irr.asc", "irrigation_codes", {{0, -3, 3, 8}, {8, 3, 77, 0}});
  auto table = TableOfCodes<IrrigationTableEntry>({8, 3});
  CheckIrrigationCodes(w.model, 2, table.get());
  EXPECT_EQ(w.Values(irr), (Values{{0, -3, 2, 1}, {1, 2, 77, 0}}));
  EXPECT_EQ(w.TakeConsole(),
            "1.: checking codes in irrigation grid\n2.:replacing codes in irrigation grid irr.asc\n"
            "8 replaced by 1 ...\n3 replaced by 2 ...\n");

  GridWorld v({{1, 1}});
  // 3 is in the table and 5 is not. The expected text has no replacing heading, as the check ends
  // before that step.
  v.Register(2, "irr.asc", "irrigation_codes", {{3, 5}});
  EXPECT_EQ(v.CodeOf([&] { CheckIrrigationCodes(v.model, 2, table.get()); }), 31);
  EXPECT_EQ(v.TakeConsole(), "1.: checking codes in irrigation grid\n\n" + kRule +
                                 "\nirrigation type 5 in grid irr.asc (irrigation_codes)\nis not present in the "
                                 "irrigation table in the control file \n" +
                                 kRule + "\n\n\n");
}

// A code with a fraction is no code of any table: a soil type of 1.5 read as type 1 would show here.
TEST(SoilCodeCheck, FractionsAreNoCodes) {
  struct Case {
    const char* grid;
    double value;
    int code;
    std::string message;
  };
  // The tables hold 1 and 2, so rounding 2.0000001 would wrongly find a match. Cutting 0.5 down to
  // 0 would make it pass as a value that irrigation does not check.
  const Case cases[] = {
      {"soil_types", 1.5, 32, "soil type 1.5 in grid g.asc (soil_types)\nis not present in the control file \n"},
      {"soil_types", 2.0000001, 32,
       "soil type 2 in grid g.asc (soil_types)\nis not present in the control file \n"},  // shown as "%g" shows it
      {"irrigation_codes", 0.5, 31,
       "irrigation type 0.5 in grid g.asc (irrigation_codes)\nis not present in the irrigation table in the control "
       "file \n"},
  };
  for (const Case& c : cases) {
    GridWorld w({{1, 1}});
    w.Register(2, "g.asc", c.grid, {{1, c.value}});
    auto soil = TableOfCodes<SoilTableEntry>({1, 2});
    auto irrigation = TableOfCodes<IrrigationTableEntry>({1, 2});
    const int code = w.CodeOf([&] {
      // The expected exit code also selects the function: 32 for soil, 31 for irrigation.
      if (c.code == 32)
        CheckSoilCodes(w.model, 2, soil.get());
      else
        CheckIrrigationCodes(w.model, 2, irrigation.get());
    });
    EXPECT_EQ(code, c.code) << c.value;
    const std::string console = w.TakeConsole();
    EXPECT_NE(console.find("\n" + kRule + "\n" + c.message + kRule + "\n"), std::string::npos) << console;
  }
}

TEST(SoilCodeCheck, OneThreadEqualsManyOnALargeGrid) {
  const int rows = 300, cols = 257;
  Values zone(rows, std::vector<double>(cols, 1)), soil(rows, std::vector<double>(cols));
  std::vector<int32_t> codes;
  // Position k holds 41 - k, so code c becomes 41 - c. No code maps to itself, because 41 is odd.
  for (int k = 1; k <= 40; ++k) codes.push_back(41 - k);  // every code moves
  std::mt19937 rng(5);
  for (auto& row : soil)
    for (double& v : row) v = double(1 + rng() % 40);
  std::vector<Values> results;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    // A fresh world for each thread count, as the check overwrites its grid and a second run would
    // start from recoded values.
    GridWorld w(zone);
    double** g = w.Register(2, "soil.asc", "soil_types", soil);
    auto table = TableOfCodes<SoilTableEntry>(codes);
    CheckSoilCodes(w.model, 2, table.get());
    results.push_back(w.Values(g));
  }
  EXPECT_EQ(results[0], results[1]);
  // Equal results alone would also pass if both runs were wrong in the same way, so one cell is
  // compared with the value worked out by hand. Values rows and columns count from 0, unlike the
  // grid pointers.
  EXPECT_EQ(results[0][7][9], 41 - soil[7][9]);
}

// ---------------------------------------------------------------- soil-derived grids

namespace {

// The codes 11 and 12 differ from the positions 1 and 2 on purpose: the soil grids below hold 1
// and 2, which shows that cells are used as table positions, as they stand after recoding.
std::unique_ptr<SoilTableEntry[]> TopmodelSoils() {
  auto t = TableOfCodes<SoilTableEntry>({11, 12});
  t[1].FCap = 20, t[1].mSB = 40, t[1].ksat_topmodel = 1e-5;
  t[2].FCap = 30, t[2].mSB = 50, t[2].ksat_topmodel = 2e-5;
  return t;
}

}  // namespace

TEST(SoilDerivedGrids, ComputedRegisteredAndHandedOutForWriting) {
  GridWorld w({{1, 1, X}, {1, 1, 1}});
  // Row 1 is active in columns 1 to 2 only, so a loop bounded by the extents never reaches its
  // third cell.
  w.extents[1] = RowExtent{1, 2};
  w.Register(2, "soil.asc", "soil_types", {{1, 2, 2}, {2, 1, 1}});
  w.Register(3, "root_depth1", "root_depth1", {{0.5, 1.0, 0}, {2, 1, 1}});
  auto table = TopmodelSoils();
  int32_t standardGrids = 5;
  std::vector<int> written;
  // The callback receives the registry index of each new grid, and unitsDigit is tested at that
  // moment rather than after the call.
  const SoilDerivedGrids d = MakeSoilDerivedGrids(w.model, table.get(), standardGrids, [&](int i) {
    written.push_back(i);
    EXPECT_EQ(w.registry[size_t(i)].unitsDigit, 0);
  });
  for (double** g : d.grid) w.Own(g);
  // The counter grows by one for each grid created: 5 + 3.
  EXPECT_EQ(standardGrids, 8);
  EXPECT_EQ(written, (std::vector<int>{4, 5, 6}));
  const char* files[] = {"soil.$fk", "soil.$k", "soil.$na"};
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(d.index[g], 4 + g);
    EXPECT_EQ(w.registry[size_t(4 + g)].gridName, SoilDerivedGrids::kNames[g]);
    EXPECT_EQ(w.registry[size_t(4 + g)].fileName, files[g]);
    EXPECT_EQ(w.registry[size_t(4 + g)].grid, d.grid[g]);
  }
  // Cell (1,3) lies outside the active columns of row 1: nodata, as the grid's header says (it held 0).
  EXPECT_EQ(w.Values(d.grid[0]), (Values{{100, 300, X}, {600, 200, 200}}));  // root depth m x FCap % x 10: mm
  EXPECT_EQ(w.Values(d.grid[1]), (Values{{1e-5, 2e-5, X}, {2e-5, 1e-5, 1e-5}}));
  // mSB is divided by 100, so 40 gives 0.4, while ksat_topmodel above is taken over unchanged.
  EXPECT_EQ(w.Values(d.grid[2]), (Values{{0.4, 0.5, X}, {0.5, 0.4, 0.4}}));

  // Outside the basin: nodata.
  GridWorld v({{X, 1}});
  v.Register(2, "soil", "soil_types", {{1, 1}});
  v.Register(3, "rd.asc", "root_depth1", {{1, 1}});
  int32_t count = 0;
  // The callback may be null.
  const SoilDerivedGrids e = MakeSoilDerivedGrids(v.model, table.get(), count, nullptr);
  for (double** g : e.grid) v.Own(g);
  EXPECT_EQ(v.Values(e.grid[0]), (Values{{X, 200}}));
  EXPECT_EQ(v.Values(e.grid[2]), (Values{{X, 0.4}}));
  EXPECT_EQ(v.registry[4].fileName, "soil.$fk");
}

TEST(SoilDerivedGrids, RegisteredGridIsUsedAsItIs) {
  GridWorld w({{1, 1}});
  w.Register(2, "in.d/soil", "soil_types", {{1, 2}});
  double** given = w.Register(3, "k.asc", "hydraulic_conductivity", {{7, 7}});
  w.Register(4, "rd.asc", "root_depth1", {{1, 1}});
  auto table = TopmodelSoils();
  int32_t count = 0;
  const SoilDerivedGrids d = MakeSoilDerivedGrids(w.model, table.get(), count, nullptr);
  // Only the two new grids go to Own; d.grid[1] is the one that Register returned.
  w.Own(d.grid[0]);
  w.Own(d.grid[2]);
  EXPECT_EQ(count, 2);
  // The existing grid keeps index 3, and the new ones take 5 and 6 because root_depth1 occupies 4.
  EXPECT_EQ(d.index[1], 3);
  EXPECT_EQ(d.grid[1], given);
  EXPECT_EQ(w.Values(given), (Values{{7, 7}}));
  EXPECT_EQ(w.registry[5].fileName, "in.d/soil.$fk");  // a dot in a directory is no extension
  EXPECT_EQ(w.registry[6].fileName, "in.d/soil.$na");

  GridWorld v({{1}});
  // The grid name decides, not the file name: soil.asc alone does not make it a soil grid.
  v.Register(2, "soil.asc", "other", {{1}});  // no "soil_types": nothing is done
  const SoilDerivedGrids none = MakeSoilDerivedGrids(v.model, table.get(), count, nullptr);
  EXPECT_EQ(none.index[0], 0);
  EXPECT_EQ(v.registry[3].fileName, "");
}

TEST(SoilDerivedGrids, Failures) {
  auto table = TopmodelSoils();
  int32_t count = 0;
  {
    GridWorld w({{1}});
    w.Register(2, "soil.asc", "soil_types", {{1}});
    EXPECT_EQ(w.CodeOf([&] { MakeSoilDerivedGrids(w.model, table.get(), count, nullptr); }), 33);
    EXPECT_NE(w.TakeConsole().find("root_depth1 not found in memory"), std::string::npos);
  }
  // With every slot taken, the first grid to be created fails. If available_soil_moisture is
  // already registered, it is reused and the failure moves on to the second grid, whose message is
  // worded differently.
  for (bool firstGiven : {false, true}) {
    GridWorld w({{1}});
    double** g = w.Register(2, "soil.asc", "soil_types", {{1}});
    w.Register(3, "rd.asc", "root_depth1", {{1}});
    int next = 4;
    if (firstGiven) w.model.RegisterGrid(next++, "a.asc", g, nullptr, 1, RegistryGridName{"available_soil_moisture"}, 0, 1, 1);
    // Fills the slots up to the limit. All entries share the array g, since only their names and
    // the lack of a free slot matter here.
    for (; next < kRegistryFull; ++next) {
      char name[16];
      std::snprintf(name, sizeof name, "g%d", next);
      w.model.RegisterGrid(next, "x.asc", g, nullptr, 1, RegistryGridName{name}, 0, 1, 1);
    }
    EXPECT_EQ(w.CodeOf([&] { MakeSoilDerivedGrids(w.model, table.get(), count, nullptr); }), 12);
    EXPECT_EQ(w.TakeConsole(), firstGiven ? "no free grid found in memeory (at position 1000)\n"
                                          : "no free grid found in memory (at position 1000\n");
  }
}
