#include "setup/landuseupdate.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "framework/zonetypes.h"
#include "landuseworld.h"
#include "threads.h"

namespace fs = std::filesystem;

namespace {

using namespace landusetest;

// Grass: the balance period opens on fixpoint 2 (day 200) and closes on fixpoint 3 (day 300, 310 at 1400 m);
// its cells forget the period on day 202.
const std::string kGrassReset =
    Block(10, "VariableDayCount",
          " JulDays = 100, 200, 300; Albedo = 0.2 0.25 0.3; rsc = 10 20 30;"
          " rs_interception = 5 6 7; rs_evaporation = 100 110 120; LAI = 1 3 2;"
          " Z0 = 0.01 0.02 0.03; VCF = 0.5 0.6 0.7; RootDepth = 0.2 0.4 0.3; AltDep = 0 0 0.01;"
          " StartVegetationPeriodForBalance = 2; StopVegetationPeriodForBalance = 3;"
          " JDVegetationResetForBalance = 202;\n");
// Bare soil: no balance period of its own (start and stop 0), values at or beyond the limits of the grids
// (a table takes no leaf area below 0 and no cover above 1).
const std::string kBareBeyondLimits =
    Block(20, "VariableDayCount",
          " JulDays = 100, 200, 300; Albedo = 0.3 0.3 0.3; rsc = -5 -5 -5;"
          " rs_interception = -5 -5 -5; rs_evaporation = -5 -5 -5; LAI = 0 0 0; Z0 = 0 0 0;"
          " VCF = 1 1 1; RootDepth = 0 0 0; AltDep = 0 0 0;\n");
// Beech with a dynamic start (fixpoint 2) and the fixpoint after it 30 days later; albedo and soil
// evaporation resistance are not taken from the table, so the root depth is the first value evaluated.
const std::string kBeechInternal =
    Block(40, "DynamicPhenology_4",
          " useInternalParameters = 11111100; JulDays = 1, -1, 30, 300; F* = 100;"
          " DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 330; maxStartJDforDP1 = 150;"
          " DP4_t0_dorm = 305; DP4_t1_dorm = 40; DP4_T0 = 5; DP4_T1 = 5; DP4_Par_a = 300;"
          " DP4_Par_b = -30; DP4_T_xylstop = 8; DP4_t_xs1 = 200; DP4_SPSLF = 3;\n"
          " Albedo = 0.1 0.1 0.2 0.1; rsc = 50 50 40 50; LAI = 0.5 0.5 5 1; Z0 = 1 1 1 1;"
          " VCF = 0.9 0.9 0.9 0.9; RootDepth = 1 1 1 1; AltDep = 0 0 0 0;\n");
// Oak: a dynamic start as the beech's, without stages.
const std::string kOak = Block(40, "DynamicPhenology_1",
                               " useInternalParameters = 11111100; JulDays = 1, -1, 30, 300; F* = 100;"
                               " DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 330; maxStartJDforDP1 = 150;\n"
                               " Albedo = 0.1 0.1 0.2 0.1; rsc = 50 50 40 50; LAI = 0.5 0.5 5 1; Z0 = 1 1 1 1;"
                               " VCF = 0.9 0.9 0.9 0.9; RootDepth = 1 1 1 1; AltDep = 0 0 0 0;\n");
// Land uses that differ in their roots only: every other row is constant.
std::string Roots(int code, const std::string& days, const std::string& depths, int n) {
  std::string rows;
  for (const char* key : {"Albedo", "rsc", "rs_interception", "rs_evaporation", "LAI", "Z0", "VCF", "AltDep"}) {
    rows += std::string(" ") + key + " =";
    for (int i = 0; i < n; ++i) rows += std::string(" ") + (std::string(key) == "AltDep" ? "0" : "0.5");
    rows += ";";
  }
  return Block(code, "VariableDayCount", " JulDays = " + days + "; RootDepth = " + depths + ";" + rows + "\n");
}
// Roots that deepen from 0.5 m to 1.0 m between days 200 and 201, and roots of a constant depth.
const std::string kDeepening = Roots(50, "100, 200, 201, 300", "0.5 0.5 1.0 1.0", 4);
const std::string kShallow = Roots(60, "100, 300", "0.3 0.3", 2);
const std::string kMedium = Roots(70, "100, 300", "0.8 0.8", 2);

const Cells kUpdateZone = {{1, 1, 1, X}, {1, 1, 1, 1}};
// Positions: 1 grass, 2 bare; (2,2) a cell of the area without land use; (1,4) outside the area.
const Cells kUpdateLanduse = {{1, 2, 1, 1}, {2, X, 1, 2}};
const Cells kUpdateElevation = {{400, 400, 400, 400}, {400, 400, 1400, 400}};

void Daily(defaultini& ini, int64_t day, int64_t month, int64_t year) {
  ini.UpdateLanduseParameters(24, day, month, year, 1440);
}

}  // namespace

// With hourly steps the parameters follow the date once a day, at the step that ends the day.
TEST(LanduseUpdate, RefreshAtTheEndOfTheDay) {
  const struct {
    double minToIntEnd;  // minutes
    int64_t firstHour;
    int64_t refreshHour;
  } cases[] = {{0, 1, 24}, {60, 0, 23}};
  for (const auto& k : cases) {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.generateMultiLayerParameterGrids(1);
    w.ini.minToIntEnd = k.minToIntEnd;
    w.ini.minToIntEndHours = k.minToIntEnd / 60;
    w.ini.reportInterval = 1;
    double** root = w.Grid("root_depth1");
    root[1][1] = 99;
    for (int64_t h = k.firstHour; h < k.firstHour + 24; ++h) {
      w.ini.UpdateLanduseParameters(h, 20, 7, 2001, 60);
      ASSERT_EQ(root[1][1] != 99, h >= k.refreshHour) << k.minToIntEnd << " " << h;
    }
    // The refresh at the end of day 201 gives the values of day 202, whose steps follow: 2/100 of the way
    // from fixpoint 2 to fixpoint 3.
    EXPECT_DOUBLE_EQ(root[1][1], 0.398);
    EXPECT_EQ(DateKey(w.ini.year, w.ini.month, w.ini.day, w.ini.hour), DateKey(2001, 7, 20, k.refreshHour));
    EXPECT_EQ(w.TakeConsole(), "   actual parameters 20.7.2001 " + std::to_string(k.refreshHour) + ". h\n");
  }

  // A longer report interval: the hour of the date the last output stored decides.
  const struct {
    int32_t every;
    int64_t storedHour;
    const char* expected;
  } messages[] = {{24, 0, "   actual parameters 20.7.2001 24. h (time of meteo data)\n"},
                  {24, 23, ""},
                  {6, 18, "   actual parameters 20.7.2001 24. h (time of meteo data)\n"},
                  {0, 0, ""}};
  for (const auto& k : messages) {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.reportInterval = k.every;
    w.ini.hour = k.storedHour;
    Daily(w.ini, 20, 7, 2001);
    EXPECT_EQ(w.TakeConsole(), k.expected) << k.every << " " << k.storedHour;
  }
}

TEST(LanduseUpdate, ParametersAndLimitsOfTheDay) {
  World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
  w.ini.generateMultiLayerParameterGrids(1);
  Daily(w.ini, 20, 7, 2001);  // the end of day 201 refreshes for day 202
  const double f = 0.02;      // the day's share of the interval from fixpoint 2 to fixpoint 3
  auto grass = [&](double a, double b) { return a + f * (b - a); };
  const double g310 = 2.0 / 110;  // at 1400 m fixpoint 3 lies on day 310
  auto high = [&](double a, double b) { return a + g310 * (b - a); };
  const struct {
    const char* name;
    Cells values;
  } expected[] = {
      {"root_depth1", {{grass(0.4, 0.3), 0.01, grass(0.4, 0.3), X}, {0.01, X, high(0.4, 0.3), 0.01}}},
      {"leaf_area_index1", {{grass(3, 2), 0, grass(3, 2), X}, {0, X, high(3, 2), 0}}},
      {"vegetation_coverage_degree1", {{grass(0.6, 0.7), 1, grass(0.6, 0.7), X}, {1, X, high(0.6, 0.7), 1}}},
      // The canopy resistance is not limited; the interception resistance is.
      {"SurfaceCanopyResistance1", {{grass(20, 30), -5, grass(20, 30), X}, {-5, X, high(20, 30), -5}}},
      {"SurfaceIntercepResistance1", {{grass(6, 7), 0, grass(6, 7), X}, {0, X, high(6, 7), 0}}},
      {"RoughnessLength1", {{grass(0.02, 0.03), 0.01, grass(0.02, 0.03), X}, {0.01, X, high(0.02, 0.03), 0.01}}},
      {"albedo", {{grass(0.25, 0.3), 0.3, grass(0.25, 0.3), 0.77}, {0.3, X, high(0.25, 0.3), 0.3}}},
      {"SurfaceEvaporationResistance", {{grass(110, 120), -5, grass(110, 120), X}, {-5, X, high(110, 120), -5}}},
  };
  for (const auto& e : expected) {
    const Cells v = w.Values(e.name);
    for (size_t r = 0; r < 2; ++r)
      for (size_t c = 0; c < 4; ++c)
        EXPECT_NEAR(v[r][c], e.values[r][c], 1e-12) << e.name << " " << r + 1 << "," << c + 1;
  }
}

// The balance period of each cell, and the steps counted while it is open.
TEST(LanduseUpdate, VegetationPeriodAndDuration) {
  // Daily steps: one per day. Grass opened the period on day 200 (at set-up) and forgets it on day 202, at
  // the end of day 201, whose refresh is for day 202; bare soil counts every day; cells without land use
  // or outside the area count nothing.
  {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.generateMultiLayerParameterGrids(1);
    const struct {
      int64_t day;
      Cells start, stop, duration;
    } days[] = {
        {19, {{200, 0, 200, X}, {0, X, 200, 0}}, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{1, 1, 1, X}, {1, X, 1, 1}}},
        {20, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{0, 2, 0, X}, {2, X, 0, 2}}},
        {21, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{0, 3, 0, X}, {3, X, 0, 3}}},
        {22, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{-1, 0, -1, X}, {0, X, -1, 0}}, {{0, 4, 0, X}, {4, X, 0, 4}}},
    };
    for (const auto& d : days) {
      Daily(w.ini, d.day, 7, 2001);
      EXPECT_EQ(w.Values("VegetationStart1"), d.start) << d.day;
      EXPECT_EQ(w.Values("VegetationStop1"), d.stop) << d.day;
      EXPECT_EQ(w.Values("VegetationDuration1"), d.duration) << d.day;
    }
  }
  // Hourly steps: 24 per day, whatever the hour of the refresh.
  {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.generateMultiLayerParameterGrids(1);
    for (int64_t h = 1; h <= 24; ++h) w.ini.UpdateLanduseParameters(h, 19, 7, 2001, 60);
    EXPECT_EQ(w.Values("VegetationDuration1"), (Cells{{24, 24, 24, X}, {24, X, 24, 24}}));
  }
  // The period closes on the stop fixpoint's corrected day (300 at 400 m, 310 at 1400 m) and the count
  // stops with it.
  {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.startDay = 26;  // October 26, 2001: day 299
    w.ini.startMonth = 10;
    w.ini.generateMultiLayerParameterGrids(1);
    double** start = w.Grid("VegetationStart1");
    start[1][1] = start[2][3] = 200;
    for (int64_t day = 26; day <= 28; ++day) Daily(w.ini, day, 10, 2001);
    EXPECT_EQ(w.Values("VegetationStop1"), (Cells{{300, 0, 300, X}, {0, X, -1, 0}}));
    // The end of day 299 refreshes for day 300: at 400 m the period is closed before its first step.
    EXPECT_EQ(w.Values("VegetationDuration1"), (Cells{{0, 3, 0, X}, {3, X, 3, 3}}));
  }
}

// The vegetation-period outputs of every registered grid start on the table's reset day and are written on
// its write day.
TEST(LanduseUpdate, VegetationPeriodMarks) {
  World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
  w.ini.generateMultiLayerParameterGrids(1);
  w.table[0].SetJdVegetationReset(201);
  w.table[0].SetJdVegetationWrite(203);
  int named = 0;
  while (!w.registry[size_t(named + 1)].gridName.empty()) ++named;
  ASSERT_GT(named, 10);
  w.registry[size_t(named + 2)].gridName = "behind a free entry";
  for (int64_t day = 19; day <= 23; ++day) {
    Daily(w.ini, day, 7, 2001);
    for (int i = 1; i <= named + 2; ++i) {
      GridEntry& e = w.registry[size_t(i)];
      const bool listed = i <= named;
      EXPECT_EQ(e.vegetationStartFlag, int(listed && day == 20)) << day << " " << e.gridName;
      EXPECT_EQ(e.vegetationEndFlag, int(listed && day == 22)) << day << " " << e.gridName;
      e.vegetationStartFlag = e.vegetationEndFlag = 0;
    }
  }
  w.registry[size_t(named + 2)].gridName.clear();

  // The last day of the year has code 366 in leap years only; 365 is then December 30.
  const struct {
    int32_t writeDay;
    int64_t day, year;
    bool marked;
  } ends[] = {{366, 31, 2004, true}, {366, 31, 2001, false}, {366, 31, 2000, true},
              {365, 30, 2004, true}, {365, 31, 2004, false}, {365, 31, 2001, true}};
  for (const auto& k : ends) {
    w.table[0].SetJdVegetationWrite(k.writeDay);
    Daily(w.ini, k.day, 12, k.year);
    EXPECT_EQ(w.registry[1].vegetationEndFlag, int(k.marked)) << k.writeDay << " " << k.day << "." << k.year;
    EXPECT_EQ(w.registry[size_t(named)].vegetationEndFlag, int(k.marked));
    w.registry[1].vegetationEndFlag = w.registry[size_t(named)].vegetationEndFlag = 0;
  }
}

TEST(LanduseUpdate, DailyMeanTemperatureAndSevenDayMean) {
  const std::string entries = kGrassReset + kBareBeyondLimits + kBeechInternal;
  World w(kUpdateZone, {{{1, 2, 3, 1}, {3, X, 1, 3}}}, kUpdateElevation, entries, 3);
  double** t = w.Register(w.ini.FreeGridIndex(), "temperature", Cells(2, std::vector<double>(4, 0)));
  w.ini.generateMultiLayerParameterGrids(1);
  LanduseParameterGrids& g = w.ini.landuseGrids;
  // Days of 4 steps of 6 hours at 10, 20, 30 and 40 degrees: a mean of 25; then days of 1 degree more each.
  for (int64_t day = 1; day <= 9; ++day) {
    for (int64_t h = 6; h <= 24; h += 6) {
      t[2][1] = double(h) / 6 * 10 + double(day - 1);
      w.ini.UpdateLanduseParameters(h, day, 8, 2001, 360);
      if (h == 18) {
        EXPECT_DOUBLE_EQ(g.temperatureAvg[2][1], 15 + 0.75 * double(day - 1)) << day;
      }
    }
    EXPECT_EQ(g.temperatureAvg[2][1], 0);  // the next day starts from 0
    // The mean of the last seven daily means (25, 26, ...), fewer at the start.
    const double days = std::min<double>(double(day), 7);
    const double expected = 25 + double(day - 1) - (days - 1) / 2;
    EXPECT_DOUBLE_EQ(g.movingMean7[2][1], expected) << day;
    EXPECT_EQ(g.history[2][1][1], 25 + double(day - 1));
  }
  EXPECT_EQ(g.daysInMovingMean, 7);
  EXPECT_EQ(g.movingMean7[1][4], X);  // outside the area
}

// A cold start in spring (no saved phenology state): the oak has not started, sums forcing from its
// dormancy end (day 60) and starts on the day the sum passes F* = 100; its leaves hold their winter value
// until then and grow over the 30 days after the start. At 10 degrees C a day adds
// 28.4 / (1 + exp(-0.185 (10 - 18.4))), so the 21st day from March 1, day 80, passes 100.
TEST(LanduseUpdate, ColdStartInSpringWaitsForTheForcing) {
  World w({{1, 1}}, {{{1, 1}}}, {{400, 400}}, kOak, 1);
  w.ini.startDay = 1;
  w.ini.startMonth = 3;
  w.Register(w.ini.FreeGridIndex(), "temperature", {{10, 10}});
  w.ini.generateMultiLayerParameterGrids(1);
  EXPECT_EQ(w.Grid("Pheno_start1")[1][1], -1);
  EXPECT_EQ(w.Grid("SumOfChillingUnits1")[1][1], 0);
  EXPECT_TRUE(w.table[1].GetFirstSeasonFlag());
  const double perDay = 28.4 / (1 + std::exp(-0.185 * (10 - 18.4)));
  for (int64_t dayOfYear = 60; dayOfYear <= 95; ++dayOfYear) {
    const int64_t month = dayOfYear <= 59 + 31 ? 3 : 4;
    const int64_t day = month == 3 ? dayOfYear - 59 : dayOfYear - 90;
    Daily(w.ini, day, month, 2001);
    const double lai = w.Grid("leaf_area_index1")[1][1];
    if (dayOfYear < 80) {
      EXPECT_NEAR(w.Grid("SumOfForcingUnits1")[1][1], perDay * double(dayOfYear - 59), 1e-9) << dayOfYear;
      EXPECT_EQ(w.Grid("Pheno_start1")[1][1], -1) << dayOfYear;
      EXPECT_EQ(lai, 0.5) << dayOfYear;
    }
  }
  EXPECT_EQ(w.Grid("Pheno_start1")[1][1], 80);
  // The end of day 95 gives the leaves of day 96.
  EXPECT_NEAR(w.Grid("leaf_area_index1")[1][1], 0.5 + (96.0 - 80.0) / 30.0 * 4.5, 1e-12);
}

TEST(LanduseUpdate, FailuresGiveTheirTextAndCode) {
  // Dynamic phenology needs the air temperature.
  {
    World w(kUpdateZone, {{{1, 2, 3, 1}, {3, X, 1, 3}}}, kUpdateElevation,
            kGrassReset + kBareBeyondLimits + kBeechInternal, 3);
    w.ini.generateMultiLayerParameterGrids(1);
    EXPECT_EQ(w.CodeOf([&] { w.ini.UpdateLanduseParameters(1, 20, 7, 2001, 60); }), 33);
    EXPECT_EQ(w.TakeConsole(),
              "could not find grid with label \"temperature\". \nThis grid must be present (either by interpolating "
              "or by reading or as standard grid) for using dynamic phenology\n");
    EXPECT_EQ(w.CodeOf([&] { w.ini.UpdateLanduseParametersWithStorages(1, 20, 7, 2001, 60, nullptr, nullptr, nullptr,
                                                                       nullptr); }),
              33);
  }
  // A start day that puts the fixpoint after it beyond the year: the first such cell in row order is named,
  // whatever the number of threads, with the entry of the root depth (evaluated first for this land use).
  {
    const testutil::ScopedThreads four(4);
    const int rows = 40;
    Cells zone(rows, std::vector<double>(3, 1)), landuse = zone, elevation(rows, std::vector<double>(3, 400));
    landuse[4][1] = landuse[30][2] = 3;
    World w(zone, {landuse}, elevation, kGrassReset + kBareBeyondLimits + kOak, 3);
    w.Register(w.ini.FreeGridIndex(), "temperature", Cells(rows, std::vector<double>(3, 10)));
    w.ini.generateMultiLayerParameterGrids(1);
    double** start = w.Grid("Pheno_start1");
    start[5][2] = 360;  // fixpoint 3 on day 390
    start[31][3] = 350;
    EXPECT_EQ(w.CodeOf([&] { Daily(w.ini, 20, 7, 2001); }), 152);
    EXPECT_EQ(w.TakeConsole(),
              "\n---ERROR--\naltitude correction resulted in a Julian day of 390 for fix point 3 (JD should be between 1 "
              "and 366)\nland use 40 \"lu40\": fix point 3 follows the dynamic start day 360\nCoordinates: i=5, j=2\n"
              "Layer=1\nAltitude=400m\nJulday=202\nLanduse Code=40\nTStart=120\n");
  }
  // A date beyond the end of the year.
  {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.generateMultiLayerParameterGrids(1);
    EXPECT_EQ(w.CodeOf([&] { Daily(w.ini, 40, 12, 2001); }), 150);
  }
}

// Hand-computed rescalings: the capacity of the root zone grows and shrinks with the root depth. Where the
// inactive soil can give what the root zone needs, the water s N + m c and (p - 1) N keep their values;
// where it cannot, the deficit (1 - s) N + (1 - m) c does.
TEST(LanduseUpdate, RootZoneRescaling) {
  const struct {
    const char* what;
    double oldDepth, newDepth;
    RootZoneCell in, out;
    bool balanced;
  } cases[] = {
      {"0.5 m to 1.0 m: capacity 100 from below", 0.5, 1.0, {100, 0.6, 200, 0.3, 1.5}, {200, 0.45, 100, 0.3, 1.25}, true},
      {"1.0 m to 0.5 m: capacity 50 to the soil below", 1.0, 0.5, {100, 0.6, 150, 0.3, 1.5}, {50, 0.6, 200, 0.375, 2.0}, true},
      {"exactly 100 below", 0.5, 1.0, {100, 0.6, 100, 0.3, 1.5}, {200, 0.45, 0, 0.3, 1.25}, true},
      {"less than 100 below", 0.5, 1.0, {100, 0.6, 40, 0.3, 1.5}, {200, 0.66, 0, 1, 1.25}, false},
      {"same depth", 0.7, 0.7, {100, 0.6, 40, 0.3, 1.5}, {100, 0.6, 40, 0.3, 1.5}, true},
  };
  for (const auto& k : cases) {
    RootZoneCell x = k.in;
    ASSERT_TRUE(RescaleRootZone(k.oldDepth, k.newDepth, X, x)) << k.what;
    EXPECT_NEAR(x.availableSoilMoisture, k.out.availableSoilMoisture, 1e-12) << k.what;
    EXPECT_NEAR(x.soilStorage, k.out.soilStorage, 1e-12) << k.what;
    EXPECT_NEAR(x.inactiveFieldCapacity, k.out.inactiveFieldCapacity, 1e-12) << k.what;
    EXPECT_NEAR(x.inactiveSoilMoisture, k.out.inactiveSoilMoisture, 1e-12) << k.what;
    EXPECT_NEAR(x.saturatedPartition, k.out.saturatedPartition, 1e-12) << k.what;
    EXPECT_NEAR((x.saturatedPartition - 1) * x.availableSoilMoisture,
                (k.in.saturatedPartition - 1) * k.in.availableSoilMoisture, 1e-12);
    if (k.balanced) {
      EXPECT_NEAR(x.soilStorage * x.availableSoilMoisture + x.inactiveSoilMoisture * x.inactiveFieldCapacity,
                  k.in.soilStorage * k.in.availableSoilMoisture + k.in.inactiveSoilMoisture * k.in.inactiveFieldCapacity,
                  1e-12)
          << k.what;
    } else {
      EXPECT_NEAR((1 - x.soilStorage) * x.availableSoilMoisture + (1 - x.inactiveSoilMoisture) * x.inactiveFieldCapacity,
                  (1 - k.in.soilStorage) * k.in.availableSoilMoisture +
                      (1 - k.in.inactiveSoilMoisture) * k.in.inactiveFieldCapacity,
                  1e-12)
          << k.what;
    }
  }
  // No capacity, no new or old root depth, or a storage without value: the cell stays as it is.
  const RootZoneCell base{100, 0.6, 200, 0.3, 1.5};
  const struct {
    double oldDepth, newDepth;
    RootZoneCell in;
  } unchanged[] = {{0.5, 1.0, {0, 0.6, 200, 0.3, 1.5}},  {0.5, X, base}, {0.5, 0, base}, {X, 1.0, base},
                   {0.5, 1.0, {100, X, 200, 0.3, 1.5}}, {0.5, 1.0, {100, 0.6, 200, 0.3, X}}};
  for (const auto& k : unchanged) {
    RootZoneCell x = k.in;
    EXPECT_FALSE(RescaleRootZone(k.oldDepth, k.newDepth, X, x));
    EXPECT_EQ(std::vector<double>({x.availableSoilMoisture, x.soilStorage, x.inactiveFieldCapacity,
                                   x.inactiveSoilMoisture, x.saturatedPartition}),
              std::vector<double>({k.in.availableSoilMoisture, k.in.soilStorage, k.in.inactiveFieldCapacity,
                                   k.in.inactiveSoilMoisture, k.in.saturatedPartition}));
  }
}

namespace {

// The soil model's four storage grids of a World, allocated over all rows.
struct SoilStorages {
  World& w;
  double** copy;
  double** partition;
  double** capacity;
  double** moisture;
  SoilStorages(World& world, double s, double p, double c, double m)
      : w(world), copy(Fill(0)), partition(Fill(p)), capacity(Fill(c)), moisture(Fill(m)) {
    w.ini.soilStorageGrid = w.Register(w.ini.FreeGridIndex(), "soil_storage",
                                       Cells(size_t(w.ini.nrows), std::vector<double>(size_t(w.ini.ncols), s)));
  }
  ~SoilStorages() {
    for (double** g : {copy, partition, capacity, moisture}) w.ini.FreeMatrix(g, 1, w.ini.nrows, 1, w.ini.ncols);
  }
  double** Fill(double v) {
    double** g = w.ini.matrix(1, w.ini.nrows, 1, w.ini.ncols, w.ini.nrows);
    for (int r = 1; r <= w.ini.nrows; ++r)
      for (int c = 1; c <= w.ini.ncols; ++c) g[r][c] = v;
    return g;
  }
  void Step(int64_t h, int64_t day, int64_t month, int64_t year, int32_t minutes) {
    w.ini.UpdateLanduseParametersWithStorages(h, day, month, year, minutes, copy, partition, capacity, moisture);
  }
  static Cells Of(const World& w, double** g) {
    Cells v(size_t(w.ini.nrows), std::vector<double>(size_t(w.ini.ncols)));
    for (int r = 1; r <= w.ini.nrows; ++r)
      for (int c = 1; c <= w.ini.ncols; ++c) v[size_t(r - 1)][size_t(c - 1)] = g[r][c];
    return v;
  }
};

}  // namespace

// The root zone of a cell follows its deepest roots: the layer that held the largest depth before the day
// decides, with its depth after the refresh.
TEST(LanduseUpdate, RootZoneFollowsTheDeepestRoots) {
  // Positions: 1 deepening (0.5 m to 1.0 m on day 201), 2 shallow (0.3 m), 3 medium (0.8 m).
  const Cells layer1 = {{1, 2, 3, 1}, {1, X, 2, 1}};
  const Cells layer2 = {{2, 1, 1, X}, {X, X, 1, 2}};
  World w(kUpdateZone, {layer1, layer2}, kUpdateElevation, kDeepening + kShallow + kMedium, 3);
  w.ini.generateMultiLayerParameterGrids(2);
  double** available =
      w.Register(w.ini.FreeGridIndex(), "available_soil_moisture", {{100, 100, 100, 100}, {100, 100, 100, 0}});
  SoilStorages soil(w, 0.6, 1.5, 200, 0.3);

  // Without the soil model's grids nothing is refreshed; the steps are still counted.
  w.ini.UpdateLanduseParametersWithStorages(24, 20, 7, 2001, 1440, soil.copy, nullptr, soil.capacity, soil.moisture);
  EXPECT_EQ(w.Grid("root_depth1")[1][1], 0.5);
  EXPECT_EQ(w.Grid("VegetationDuration1")[1][1], 1);

  soil.Step(24, 20, 7, 2001, 1440);
  EXPECT_EQ(w.Values("root_depth1"), (Cells{{1.0, 0.3, 0.8, X}, {1.0, X, 0.3, 1.0}}));
  EXPECT_EQ(w.Values("root_depth2"), (Cells{{0.3, 1.0, 1.0, X}, {X, X, 1.0, 0.3}}));
  // (1,1), (1,2), (2,1), (2,3): 0.5 m to 1.0 m, the root zone takes 100 of capacity with its moisture from
  // below. (1,3): the medium layer keeps 0.8 m, the capacity stays and the copy takes the storage. (2,2): no
  // roots; (2,4): no capacity; (1,4): outside.
  EXPECT_EQ(SoilStorages::Of(w, available), (Cells{{200, 200, 100, 100}, {200, 100, 200, 0}}));
  EXPECT_EQ(SoilStorages::Of(w, soil.capacity), (Cells{{100, 100, 200, 200}, {100, 200, 100, 200}}));
  EXPECT_EQ(SoilStorages::Of(w, soil.partition), (Cells{{1.25, 1.25, 1.5, 1.5}, {1.25, 1.5, 1.25, 1.5}}));
  EXPECT_EQ(SoilStorages::Of(w, soil.moisture), Cells(2, std::vector<double>(4, 0.3)));
  const Cells copy = SoilStorages::Of(w, soil.copy), storage = w.Values("soil_storage");
  const Cells copyExpected = {{0.45, 0.45, 0.6, 0}, {0.45, 0, 0.45, 0}};
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 4; ++c) {
      const bool deeper = available[r + 1][c + 1] == 200;
      EXPECT_NEAR(copy[r][c], copyExpected[r][c], 1e-15) << r + 1 << "," << c + 1;
      EXPECT_NEAR(storage[r][c], deeper ? 0.45 : 0.6, 1e-15) << r + 1 << "," << c + 1;
      // The water of root zone and soil below stays: 0.6 x 100 + 0.3 x 200.
      if (deeper) {
        EXPECT_NEAR(storage[r][c] * 200 + 0.3 * 100, 120, 1e-12);
      }
    }
}

// The refresh of the TOPMODEL-type program keeps a vegetation start of 0 and limits the canopy resistance.
TEST(LanduseUpdate, TheTwoRefreshesDiffer) {
  for (bool storages : {false, true}) {
    World w(kUpdateZone, {kUpdateLanduse}, kUpdateElevation, kGrassReset + kBareBeyondLimits, 2);
    w.ini.generateMultiLayerParameterGrids(1);
    w.Grid("VegetationStart1")[1][1] = 0;
    SoilStorages soil(w, 0.6, 1.5, 200, 0.3);
    // The end of day 200 refreshes for day 201, before the grass's reset day 202.
    if (storages)
      soil.Step(24, 19, 7, 2001, 1440);
    else
      Daily(w.ini, 19, 7, 2001);
    EXPECT_EQ(w.Grid("VegetationStart1")[1][1], storages ? 0 : -1);
    EXPECT_EQ(w.Grid("SurfaceCanopyResistance1")[1][2], storages ? 0 : -5);
    EXPECT_EQ(w.Grid("RoughnessLength1")[1][2], 0.01);
  }
}

// Two layers of every kind of land use on a larger area, with the phenology and the root zone: the same
// grids with one thread and with several.
TEST(LanduseUpdate, OneThreadEqualsSeveral) {
  const testutil::ScopedThreads restoredAtEnd(1);
  const int rows = 30, cols = 40;
  std::mt19937 rng(11);
  Cells zone(rows, std::vector<double>(cols)), layer1 = zone, layer2 = zone, elevation = zone, temperature = zone,
                   available = zone;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      zone[size_t(r)][size_t(c)] = rng() % 10 == 0 ? X : 1;
      layer1[size_t(r)][size_t(c)] = 1 + rng() % 4;
      layer2[size_t(r)][size_t(c)] = rng() % 3 == 0 ? X : double(1 + rng() % 4);
      elevation[size_t(r)][size_t(c)] = double(rng() % 1000);
      temperature[size_t(r)][size_t(c)] = double(rng() % 300) / 10;
      available[size_t(r)][size_t(c)] = double(rng() % 200);
    }
  const std::string entries = kGrassReset + kBareBeyondLimits + kBeechInternal + kDeepening;
  for (bool storages : {false, true}) {
    std::vector<double> results[2];
    for (int run = 0; run < 2; ++run) {
      omp_set_num_threads(run == 0 ? 1 : 4);
      World w(zone, {layer1, layer2}, elevation, entries, 4);
      w.Register(w.ini.FreeGridIndex(), "temperature", temperature);
      w.Register(w.ini.FreeGridIndex(), "available_soil_moisture", available);
      w.ini.generateMultiLayerParameterGrids(2);
      SoilStorages soil(w, 0.6, 1.5, 80, 0.3);
      for (int64_t day = 18; day <= 21; ++day)
        for (int64_t h = 6; h <= 24; h += 6) {
          if (storages)
            soil.Step(h, day, 7, 2001, 360);
          else
            w.ini.UpdateLanduseParameters(h, day, 7, 2001, 360);
        }
      std::vector<double>& v = results[run];
      for (int i = 1; i < kRegistryFull && w.registry[size_t(i)].grid; ++i) {
        const GridEntry& e = w.registry[size_t(i)];
        for (int r = int(e.firstRow); r <= int(e.lastRow); ++r)
          for (int c = 1; c <= cols; ++c) {
            v.push_back(e.grid[r][c]);
            for (int l = 0; e.stack && l <= e.levels; ++l) v.push_back(e.stack[r][c][l]);
          }
      }
      for (double** g : {soil.copy, soil.partition, soil.capacity, soil.moisture})
        for (int r = 1; r <= rows; ++r) v.insert(v.end(), g[r] + 1, g[r] + cols + 1);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    EXPECT_TRUE(results[0] == results[1]) << storages;
  }
}
