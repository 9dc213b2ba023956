#include "tables/landuseparams.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <limits>

#include "allocationcount.h"  // an evaluation is shown to make no allocation
#include "tables/landusetable.h"
#include "tablestest.h"

using testutil::ModelFixture;
using testutil::X;

namespace {

const std::string kCommon = " RootDist = 1; TReduWet = 0.9; HReduDry = 3;\n";

// A table of one block entry of the given method, with its keys.
std::unique_ptr<LanduseTableEntry[]> Entry(ModelFixture& f, const std::string& method, const std::string& keys) {
  f.UseControlFile("[landuse_table]\n1\n10 crop method = " + method + " {\n" + kCommon + keys + "}\n");
  return std::unique_ptr<LanduseTableEntry[]>(ReadLanduseTable(f.model, 2));
}

// The rows every block needs, with three fixpoints, for the entries whose LAI is under test.
std::string Rows3(const std::string& julDays, const std::string& lai, const std::string& altDep) {
  return " JulDays = " + julDays + "; LAI = " + lai + "; AltDep = " + altDep +
         ";\n Albedo = 0.1 0.2 0.3; rsc = 10 20 30; Z0 = 0.01 0.02 0.03; VCF = 0.5 0.6 0.7;"
         " RootDepth = 0.2 0.4 0.3;\n";
}

// Per-cell phenology grids of a single cell (layer 1, row 1, column 1), as the set-up hands them over.
struct OneCell {
  explicit OneCell(int levels) : stage(size_t(levels) + 1, 0.0) {}
  double startDay[2] = {0, -1}, forcingSum[2] = {0, 0}, forcingThreshold[2] = {0, 0};  // column 1
  std::vector<double> stage;
  double* startRows[2] = {nullptr, startDay};
  double** startLayers[2] = {nullptr, startRows};
  double* forcingRows[2] = {nullptr, forcingSum};
  double** forcingLayers[2] = {nullptr, forcingRows};
  double* thresholdRows[2] = {nullptr, forcingThreshold};
  double** thresholdLayers[2] = {nullptr, thresholdRows};
  double* stageColumns[2] = {nullptr, nullptr};
  double** stageRows[2] = {nullptr, stageColumns};
  double*** stageLayers[2] = {nullptr, stageRows};

  void Attach(LanduseTableEntry& e, bool withStages) {
    stageColumns[1] = stage.data();
    e.SetStartDayGrids(startLayers);
    e.SetForcingSumGrids(forcingLayers);
    e.SetForcingThresholdGrids(thresholdLayers);
    if (withStages) e.SetStageDays(int32_t(stage.size()) - 1, stageLayers);
  }
};

}  // namespace

TEST(LanduseDays, DayCodesFollowTheGregorianCalendar) {
  struct Case {
    int64_t day, month, year;
    int32_t code;  // -1: code 150
  };
  const Case cases[] = {
      {29, 2, 2000, 60}, {1, 3, 2000, 61},  // 2000 is a leap year
      {29, 2, 1900, 60}, {1, 3, 1900, 60},  // 1900 is not: February 29 is March 1
      {1, 3, 2100, 60},  {31, 12, 2004, 366}, {31, 12, 2000, 366}, {31, 12, 1900, 365},
      {0, 1, 2001, 0},   {31, 4, 2001, 121},  // day 31 of April is May 1
      {15, 13, 2001, 349},  // a month above 12 counts as December
      {32, 12, 2004, -1}, {-1, 1, 2001, -1},
  };
  for (const Case& c : cases) {
    int32_t code = -1;
    try {
      code = LanduseTableEntry::JulianDay(c.day, c.month, c.year);
    } catch (int thrown) {
      EXPECT_EQ(thrown, 150);
    }
    EXPECT_EQ(code, c.code) << c.day << "." << c.month << "." << c.year;
  }
}

// The altitude correction of the fixpoint days (AltitudeCorrectedDay, which the set-up's stage days take
// too): cut toward zero, and for an absurd elevation (NaN included) a day far outside the year, never NaN,
// which the fixpoint search then refuses.
TEST(LanduseDays, AltitudeShiftsFixpointDaysCutTowardZero) {
  ModelFixture f;
  auto t = Entry(f, "VariableDayCount",
                 " JulDays = 100, 200, 300, 350; LAI = 1 2 3 4; AltDep = 0.025 -0.025 0.0249 -0.0249;\n"
                 " Albedo = 0 0 0 0; rsc = 0 0 0 0; Z0 = 0 0 0 0; VCF = 0 0 0 0; RootDepth = 0 0 0 0;\n");
  const LanduseTableEntry& e = t[1];
  struct Case {
    double elevation;
    std::vector<double> days;  // fixpoints 1..4
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {kLanduseReferenceElevation, {100, 200, 300, 350}},
      {1400, {125, 175, 324, 326}},  // +-25 days; +-24.9 gives +-24
      {0, {90, 210, 291, 359}},      // -9.96 gives -9
      {1e15, {100 + 1e9, 200 - 1e9, 300 + 1e9, 350 - 1e9}},
      {nan, {100 - 1e9, 200 - 1e9, 300 - 1e9, 350 - 1e9}},
  };
  for (const Case& c : cases) {
    std::vector<double> corrected;
    for (int i = 1; i <= 4; ++i) corrected.push_back(e.AltitudeCorrectedDay(i, c.elevation));
    EXPECT_EQ(corrected, c.days) << c.elevation;
    if (!std::all_of(c.days.begin(), c.days.end(), [](double d) { return d >= -1 && d <= 366; })) continue;
    std::vector<int32_t> days(5, 0);
    e.CorrectFixpointDays(&f.log, -1, c.elevation, days.data());
    EXPECT_EQ(days, std::vector<int32_t>({-16, int32_t(c.days[0]), int32_t(c.days[1]), int32_t(c.days[2]),
                                          int32_t(c.days[3])}))
        << c.elevation;
  }
}

// Every reader of the land-use layer grids finds a cell's entry the same way.
TEST(LanduseEntries, PositionOfALayerGridValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int32_t index;
  } cases[] = {
      {X, 0}, {X - 1, 0}, {nan, 0}, {inf, 0}, {-inf, 0}, {-0.5, 0}, {0, 0}, {0.99, 0},
      {1, 1}, {1.9, 1}, {2, 2}, {3, 3}, {3.99, 3}, {4, 0}, {32768, 0},
  };
  LanduseTableEntry table[4];
  for (const auto& c : cases) {
    EXPECT_EQ(LanduseEntryIndex(3, c.value, X), c.index) << c.value;
    EXPECT_EQ(LanduseEntryOf(table, 3, c.value, X), c.index ? &table[c.index] : nullptr) << c.value;
  }
}

// A parallel loop reports the failure that the cells in row, column and layer order meet first, whichever
// thread records first.
TEST(LanduseEntries, FirstFailureInRowColumnLayerOrder) {
  const struct {
    long row, column;
    int32_t layer;
  } cells[] = {{3, 1, 1}, {2, 7, 2}, {2, 7, 1}, {2, 8, 1}, {5, 1, 3}, {2, 9, 1}};
  for (int threads : {1, 4}) {
    FirstLanduseFailure first;
    EXPECT_FALSE(first.failed);
#pragma omp parallel for num_threads(threads)
    for (int i = 0; i < 6; ++i) {
      LanduseFailure f;
      f.code = 150 + i;
      first.Record(cells[i].row, cells[i].column, cells[i].layer, f);
    }
    EXPECT_TRUE(first.failed);
    EXPECT_EQ(first.row, 2);
    EXPECT_EQ(first.column, 7);
    EXPECT_EQ(first.layer, 1);
    EXPECT_EQ(first.failure.code, 152);
  }
}

TEST(LanduseDays, CorrectedDayOutsideTheYearEndsWith152) {
  struct Case {
    std::string altDep;
    double elevation;
    int32_t day, fixpoint;  // fixpoint 0: passes
    std::string shift;      // how the failing fixpoint's day came about
  };
  const Case cases[] = {
      {"-0.02 0", 900, 0, 0, ""},
      {"-0.02 0", 950, -1, 0, ""},
      {"-0.02 0", 1000, -2, 1, "JulDays 10 + AltDep -0.02 days/m x (altitude 1000 m"},
      {"0 0.01", 1000, 366, 0, ""},
      {"0 0.01", 1100, 367, 2, "JulDays 360 + AltDep 0.01 days/m x (altitude 1100 m"},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    auto t = Entry(f, "VariableDayCount",
                   " JulDays = 10, 360; LAI = 1 2; AltDep = " + c.altDep +
                       ";\n Albedo = 0 0; rsc = 0 0; Z0 = 0 0; VCF = 0 0; RootDepth = 0.5 1;\n");
    f.TakeConsole();
    const int code = f.CodeOf([&] { t[1].FindFixpoint(&f.log, 50, -1, c.elevation); });
    if (c.fixpoint == 0) {
      EXPECT_EQ(code, 0) << c.elevation;
      continue;
    }
    EXPECT_EQ(code, 152);
    const std::string entry = "\n---ERROR--\naltitude correction resulted in a Julian day of " +
                              std::to_string(c.day) + " for fix point " + std::to_string(c.fixpoint) +
                              " (JD should be between 1 and 366)\nland use 10 \"crop\": " + c.shift +
                              " - reference altitude 400 m), cut toward zero: the table days hold at the reference "
                              "altitude\n";
    EXPECT_EQ(f.TakeConsole(), entry);
    // The root depth also names the cell.
    EXPECT_EQ(f.CodeOf([&] { t[1].RootDepthForDay(&f.log, 50, 1, 3, 4, c.elevation); }), 152);
    std::ostringstream elevation;
    elevation << c.elevation;
    EXPECT_EQ(f.TakeConsole(), entry + "Coordinates: i=3, j=4\nLayer=1\nAltitude=" + elevation.str() +
                                   "m\nJulday=50\nLanduse Code=10\nTStart=-1\n");
    // The other parameters fail without naming the cell.
    EXPECT_EQ(f.CodeOf([&] { t[1].LaiForDay(&f.log, 50, 1, 3, 4, c.elevation); }), 152);
    EXPECT_EQ(f.TakeConsole(), entry);
  }
}

TEST(LanduseEvaluation, FixpointInterpolationWrapsOverTheYearEnd) {
  ModelFixture f;
  auto a = Entry(f, "VariableDayCount", Rows3("100, 200, 300", "1 3 2", "0 0 0.01"));
  ModelFixture g;
  auto b = Entry(g, "VariableDayCount", Rows3("100, 100, 300", "1 3 2", "0 0 0"));
  struct Case {
    const LanduseTableEntry* e;
    int32_t day;
    double elevation, lai;
  };
  const Case cases[] = {
      {&a[1], 50, 400, 216.0 / 166},   // before the first fixpoint: from the last one a year earlier (-66)
      {&a[1], 100, 400, 1},            // on a fixpoint
      {&a[1], 150, 400, 2},            // halfway
      {&a[1], 350, 400, 282.0 / 166},  // after the last fixpoint: into the next year's first interval
      {&a[1], 305, 1400, 225.0 / 110},  // the last fixpoint moved to 310
      {&a[1], 320, 1400, 312.0 / 166},  // the wrap starts at the uncorrected last day (-66), not at 310 - 366
      {&b[1], 100, 400, 1},  // two fixpoints on one day: the first one's value on that day
      {&b[1], 101, 400, 599.0 / 200},  // and from the second one the day after
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(c.e->LaiForDay(&f.log, c.day, 1, 1, 1, c.elevation), c.lai) << c.day << " " << c.elevation;
  // The date forms take the day code of the date; other rows follow the same rule.
  EXPECT_DOUBLE_EQ(a[1].LaiForDate(&f.log, 30, 5, 2001, 1, 400, 1, 1), 2);  // May 30 = day 150
  EXPECT_DOUBLE_EQ(a[1].RootDepthForDate(&f.log, 30, 5, 2001, 1, 400, 1, 1), 0.3);
  EXPECT_DOUBLE_EQ(a[1].RscForDate(&f.log, 30, 5, 2001, 1, 400, 1, 1), 15);
  EXPECT_EQ(f.CodeOf([&] { a[1].LaiForDate(&f.log, 32, 12, 2004, 1, 400, 1, 1); }), 150);
}

TEST(LanduseEvaluation, DynamicStartHoldsUntilTheVegetationStarts) {
  // Fixpoint 2 (negative day) is the dynamic start; fixpoint 3 follows it by 30 days.
  ModelFixture f;
  auto t = Entry(f, "DynamicPhenology_1",
                 " JulDays = 1, -1, 30, 300; F* = 100; DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 330;"
                 " maxStartJDforDP1 = 180;\n LAI = 0.4 0.5 4 1; AltDep = 0 0 0 0;\n"
                 " Albedo = 0 0 0 0; rsc = 0 0 0 0; Z0 = 0 0 0 0; VCF = 0 0 0 0; RootDepth = 0 0 0 0;\n");
  LanduseTableEntry& e = t[1];
  ASSERT_EQ(e.GetStartFixpoint(), 2);
  OneCell cell(0);
  cell.Attach(e, false);
  struct Case {
    double start;
    int32_t day;
    double lai;
  };
  const Case cases[] = {
      {-1, 150, 0.4},   // not started: the value of the fixpoint before the start holds
      {-1, 250, 0.4},
      {100, 100, 0.4},  // the start day itself
      {100, 115, 2.25},  // halfway from the start (100) to start + 30
      {100, 130, 4},
      {100, 215, 2.5},  // halfway from 130 to 300
  };
  for (const Case& c : cases) {
    cell.startDay[1] = c.start;
    EXPECT_DOUBLE_EQ(e.LaiForDay(&f.log, c.day, 1, 1, 1, 400), c.lai) << c.start << " " << c.day;
  }
  cell.startDay[1] = 100;
  std::vector<int32_t> days(5, 0);
  e.CorrectFixpointDays(&f.log, 100, 1400, days.data());
  EXPECT_EQ(days, (std::vector<int32_t>{-66, 1, 100, 130, 300}));  // the start is not shifted with elevation
}

TEST(LanduseEvaluation, StageDaysAndForcingLevels) {
  ModelFixture f;
  auto t = Entry(f, "DynamicPhenology_3",
                 " JulDays = 1, 90, 200, 366; DP1_t1_dorm = 1; DP1_T_Bf = 5; JDReset_TStart = 1;"
                 " maxStartJDforDP1 = 1;\n ForcingThreshold = -1 50 -1 -1; LAI = 1 3 5 7; AltDep = 0 0 0 0;\n"
                 " Albedo = 0 0 0 0; rsc = 0 0 0 0; Z0 = 0 0 0 0; VCF = 0 0 0 0; RootDepth = 0 0 0 0;\n");
  LanduseTableEntry& e = t[1];
  OneCell cell(6);  // a stack deeper than the entry's four stages
  cell.Attach(e, true);
  struct Case {
    std::vector<double> S;
    double forcing;
    int32_t day;
    double lai;
  };
  const Case cases[] = {
      // Stage 2 is a forcing stage not yet reached: halfway from level S[0] to its threshold gives the
      // mean of the two stage values, whatever the date.
      {{0, 1, -1, 200, 366, X, X}, 25, 50, 2},
      {{0, 1, -1, 200, 366, X, X}, 25, 150, 2},
      // Stage 2 began on day 80: by the calendar from there to stage 3.
      {{50, 1, 80, 200, 366, X, X}, 60, 140, 4},
      // After the last stage day the line of the last interval goes on.
      {{50, 1, 80, 200, 300, X, X}, 60, 320, 7.4},
      // Before the first stage day: from (S[0], the last stage's value).
      {{0, 10, 80, 200, 300, X, X}, 0, 5, 4},
  };
  for (const Case& c : cases) {
    cell.stage = c.S;
    cell.stageColumns[1] = cell.stage.data();
    cell.forcingSum[1] = c.forcing;
    EXPECT_DOUBLE_EQ(e.LaiForDay(&f.log, c.day, 1, 1, 1, 400), c.lai) << c.day;
  }
}

TEST(LanduseEvaluation, MonthlyRowsOfOldEntries) {
  ModelFixture f;
  f.UseControlFile(
      "[landuse_table]\n1\n5 meadow 0.2 31 62 93 124 155 186 217 248 279 310 341 372 110 170 250 280 1 2 3 1 "
      "0.01 0.02 0.03 0.01 0.6 0.7 0.8 0.6 0.1 0.2 0.3 0.1 1.2 4.5\n");
  std::unique_ptr<LanduseTableEntry[]> t(ReadLanduseTable(f.model, 2));
  const LanduseTableEntry& e = t[1];
  struct Case {
    int64_t day, month, year;
    double rsc;
  };
  const Case cases[] = {
      {15, 1, 2001, 31},
      {20, 1, 2001, 31 + 5.0 / 31 * 31},   // 5/31 of the way to February
      {10, 1, 2001, 372 + 25.0 / 31 * (31 - 372)},  // t' = 40, from December
      {10, 3, 2000, 62 + (10 - 1 + 29 - 15.0) / 31 * 31},  // February 2000 has 29 days
      {10, 3, 1900, 62 + (10 - 1 + 28 - 15.0) / 31 * 31},  // 1900 has 28
      {20, 2, 2000, 62 + 5.0 / 29 * 31},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(e.RscForDate(&f.log, c.day, c.month, c.year, 1, 400, 1, 1), c.rsc)
        << c.day << "." << c.month << "." << c.year;
  EXPECT_DOUBLE_EQ(e.RsEvaporationForDate(&f.log, 20, 1, 2001, 1, 400, 1, 1), 36);
  EXPECT_DOUBLE_EQ(e.RsInterceptionForDate(&f.log, 20, 1, 2001, 1, 400, 1, 1), 20);
  EXPECT_EQ(f.CodeOf([&] { e.RscForDate(&f.log, 1, 13, 2001, 1, 400, 1, 1); }), 154);
  EXPECT_EQ(f.CodeOf([&] { e.RscForDate(&f.log, 1, 0, 2001, 1, 400, 1, 1); }), 154);
  // The other parameters of an old entry use its four fixpoints.
  EXPECT_DOUBLE_EQ(e.LaiForDay(&f.log, 140, 1, 1, 1, 400), 1.5);
}

TEST(LanduseEvaluation, NFactorUsesTheTableDaysOnly) {
  ModelFixture f;
  auto t = Entry(f, "VariableDayCount", Rows3("100, 200, 300", "1 3 2", "0.1 0.1 0.1") + " n-factor = 1 0.5 0.8;\n");
  const LanduseTableEntry& e = t[1];
  EXPECT_DOUBLE_EQ(e.NFactorForDay(&f.log, 150), 0.75);
  EXPECT_DOUBLE_EQ(e.NFactorForDay(&f.log, 350), 0.8 + 50.0 / 166 * 0.2);
  EXPECT_DOUBLE_EQ(e.NFactorForDate(&f.log, 30, 5, 2001), 0.75);
  EXPECT_EQ(f.CodeOf([&] { e.NFactorForDate(&f.log, 40, 12, 2001); }), 150);
}

TEST(LanduseEvaluation, VegetationPeriodTests) {
  ModelFixture f;
  auto t = Entry(f, "VariableDayCount",
                 Rows3("100, 200, 300", "1 3 2", "0 0 0") +
                     " StartVegetationPeriodForBalance = 2; StopVegetationPeriodForBalance = 3;\n");
  const LanduseTableEntry& e = t[1];
  struct Case {
    int32_t day;
    double period, stop;
  };
  const Case cases[] = {
      {150, -1, -1}, {200, 200, -1}, {250, -1, -1}, {300, -1, 300}, {299, -1, -1}, {350, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.VegetationPeriodTest(&f.log, c.day, 1, 1, 1, 400), c.period) << c.day;
    EXPECT_EQ(e.VegetationStopTest(&f.log, c.day, 1, 1, 1, 400), c.stop) << c.day;
  }
  EXPECT_EQ(e.VegetationPeriodDay(&f.log, 19, 7, 2001, 1, 400, 1, 1), 200);  // July 19 = day 200

  ModelFixture g;
  auto none = Entry(g, "VariableDayCount", Rows3("100, 200, 300", "1 3 2", "0 0 0"));
  EXPECT_EQ(none[1].VegetationPeriodTest(&g.log, 200, 1, 1, 1, 400), 0);
  EXPECT_EQ(none[1].VegetationStopTest(&g.log, 200, 1, 1, 1, 400), 0);

  // With stage days the reached stage decides; a stop at the last stage (4) is never reported.
  ModelFixture h;
  auto staged = Entry(h, "DynamicPhenology_3",
                      " JulDays = 1, 90, 200, 366; DP1_t1_dorm = 1; DP1_T_Bf = 5; JDReset_TStart = 1;"
                      " maxStartJDforDP1 = 1; StartVegetationPeriodForBalance = 2;"
                      " StopVegetationPeriodForBalance = 4;\n ForcingThreshold = -1 50 -1 -1; LAI = 1 3 5 7;"
                      " AltDep = 0 0 0 0;\n Albedo = 0 0 0 0; rsc = 0 0 0 0; Z0 = 0 0 0 0; VCF = 0 0 0 0;"
                      " RootDepth = 0 0 0 0;\n");
  OneCell cell(4);
  cell.stage = {50, 1, 80, 200, 366};
  cell.Attach(staged[1], true);
  EXPECT_EQ(staged[1].VegetationPeriodTest(&h.log, 50, 1, 1, 1, 400), -1);
  EXPECT_EQ(staged[1].VegetationPeriodTest(&h.log, 80, 1, 1, 1, 400), 80);
  EXPECT_EQ(staged[1].VegetationPeriodTest(&h.log, 366, 1, 1, 1, 400), 366);
  for (int32_t d : {80, 200, 366}) EXPECT_EQ(staged[1].VegetationStopTest(&h.log, d, 1, 1, 1, 400), -1);
}

// The evaluators share one entry between threads: a parallel loop over cells must give the serial
// result, and no evaluation may allocate.
TEST(LanduseEvaluation, ParallelCallsOnSharedEntriesEqualSerialAndAllocateNothing) {
  ModelFixture f;
  auto t = Entry(f, "DynamicPhenology_1",
                 " JulDays = 1, -1, 30, 300; F* = 100; DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 330;"
                 " maxStartJDforDP1 = 180;\n LAI = 0.4 0.5 4 1; AltDep = 0.01 0 0 0.03;\n"
                 " Albedo = 0.1 0.2 0.3 0.1; rsc = 50 60 70 80; Z0 = 0.1 0.2 0.3 0.4; VCF = 0.1 0.5 0.9 0.2;"
                 " RootDepth = 0.1 0.2 0.5 0.3; n-factor = 1 0.9 0.8 0.7;\n");
  LanduseTableEntry& e = t[1];
  OneCell cell(0);
  cell.startDay[1] = 120;
  cell.Attach(e, false);
  const LanduseParameter params[] = {LanduseParameter::kAlbedo,       LanduseParameter::kLai,
                                     LanduseParameter::kVcf,          LanduseParameter::kRoughness,
                                     LanduseParameter::kRootDepth,    LanduseParameter::kStemDiameter,
                                     LanduseParameter::kResidueCover, LanduseParameter::kRsEvaporation,
                                     LanduseParameter::kRsInterception, LanduseParameter::kRsc};
  constexpr int kCells = 4000;
  auto evaluate = [&](int i, double* out) {
    const int32_t day = i % 367;
    const double elevation = 200 + (i * 37) % 2500;  // some corrections leave the year: code 152
    for (int p = 0; p < 10; ++p) {
      LanduseFailure failure;
      double v = 0;
      out[p] = e.TryEvaluate(params[p], day, 1, 1, 1, elevation, v, failure) ? v : -failure.code;
    }
    LanduseFailure failure;
    double v = 0;
    out[10] = e.TryVegetationTest(false, day, 1, 1, 1, elevation, v, failure) ? v : -failure.code;
    out[11] = e.TryEvaluateForDate(LanduseParameter::kRsc, 1 + i % 40, 1 + i % 13, 1900 + i % 200, 1, elevation, 1,
                                   1, v, failure)
                  ? v
                  : -failure.code;
  };
  std::vector<double> serial(size_t(kCells) * 12), parallel(size_t(kCells) * 12);
  for (int i = 0; i < kCells; ++i) evaluate(i, &serial[size_t(i) * 12]);
  const long before = gAllocations.load();
#pragma omp parallel for schedule(dynamic, 7) num_threads(4)
  for (int i = 0; i < kCells; ++i) evaluate(i, &parallel[size_t(i) * 12]);
#ifdef TAVREL_COUNTS_ALLOCATIONS
  EXPECT_EQ(gAllocations.load() - before, 0);
#else
  (void)before;
#endif
  EXPECT_EQ(serial, parallel);
  EXPECT_NE(std::count(serial.begin(), serial.end(), -152.0), 0);
  EXPECT_NE(std::count(serial.begin(), serial.end(), -150.0), 0);
}
