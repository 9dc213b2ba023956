// The end of the snow step through the class: member cells of response units take their master's
// results, slides keep the basin's water balance, and the permafrost thaw with its statistics table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/responseunit.h"
#include "snowfixture.h"

using snowtest::Basin;
using snowtest::Model;
using snowtest::Section;
using testutil::Contains;

namespace {

using testutil::CodeOf;

// Weather that differs from cell to cell, so a member cell computed on its own would differ from its master.
void CellWeather(Basin& b, long step) {
  for (long r = 1; r <= b.nrows; ++r)
    for (long c = 1; c <= b.ncols; ++c) {
      b.Grid("temperature")[r][c] = -6.0 + 1.5 * double(step) + 0.7 * double(c) - 0.4 * double(r);
      b.Grid("precipitation")[r][c] = step < 4 ? 2.0 + double(r + c) : 0.0;
      b.Grid("AspectCorrectedGlobalRadiation")[r][c] = 150.0 + 20.0 * double(c);
      b.Grid("wind_speed")[r][c] = 1.0 + 0.2 * double(r);
      b.Grid("cloudiness")[r][c] = 0.4;
      b.Grid("air_humidity")[r][c] = 0.7 + 0.05 * double(c);
    }
}

// Response units on 2 × 3 cells: unit 1 with master (1,1), unit 2 with master (2,3).
struct UnitBasin {
  ResponseUnitTable table;
  Basin b;
  explicit UnitBasin(const Section& sec) : b(2, 3, sec) {
    table.resize(3);
    table[1].number = 1;
    table[1].row = 1;
    table[1].column = 1;
    table[2].number = 2;
    table[2].row = 2;
    table[2].column = 3;
    double** units = b.Add("HydrologicResponseUnits", 0);
    double** masters = b.Add("MasterHydrologicResponseUnits", -9999);
    const double u[2][3] = {{1, 1, 2}, {1, 2, 2}};
    for (long r = 1; r <= 2; ++r)
      for (long c = 1; c <= 3; ++c) units[r][c] = u[r - 1][c - 1];
    masters[1][1] = 1;
    masters[2][3] = 2;
    b.s.spinUpSwitch = 1;
    b.s.responseUnits = &table;
  }
};

}  // namespace

// A member cell ends every step with exactly the master's storages and outputs; what is not copied (here
// the snow evaporation the energy balance writes at computed cells) stays the cell's own.
TEST(SnowEndStep, MemberCellsOfAResponseUnitTakeTheirMastersResults) {
  Section sec;
  sec.method = 5;
  UnitBasin ub(sec);
  Basin& b = ub.b;
  b.Fill("snow_evaporation", 0.777);
  b.Add("lake_codes", 1);
  b.Add("ponding_storage", 1);
  testutil::WriteFile(b.s.controlFile, sec.Text() + "[lake_model]\n1 flow control parameter\n");
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.InitLakeModel("[lake_model]");
  EXPECT_EQ(model.m.lakeFlowControl, 0);  // no lakes with response units
  model.m.BindPrecipitation(false);
  const char* copied[] = {"snow_storage_total", "snowstorage_solid", "snowstorage_liquid", "days_snow",
                          "snow_age",           "snow_fraction",     "rain_fraction",      "albedo",
                          "snowcover_outflow",  "melt_from_snowcover", "snowtemp",         "surftemp"};
  const long members[4][2] = {{1, 2}, {2, 1}, {1, 3}, {2, 2}};
  const long masterOf[4][2] = {{1, 1}, {1, 1}, {2, 3}, {2, 3}};
  for (long step = 0; step < 8; ++step) {
    CellWeather(b, step);
    model.m.ComputeStep(step + 1, 20, 3, 2004);
    model.m.EndStep(step + 1, 20, 3, 2004);
    for (const char* name : copied) {
      double** g = b.Grid(name);
      for (int k = 0; k < 4; ++k) {
        const double member = g[members[k][0]][members[k][1]];
        const double master = g[masterOf[k][0]][masterOf[k][1]];
        EXPECT_EQ(std::memcmp(&member, &master, sizeof member), 0) << name << " step " << step << " cell " << k;
      }
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(b.Grid("snow_evaporation")[members[k][0]][members[k][1]], 0.777);
  }
  EXPECT_GT(b.Grid("snowcover_outflow")[1][2] + b.Grid("snow_storage_total")[1][2], 0.0);
  EXPECT_NE(b.Grid("snow_storage_total")[1][1], b.Grid("snow_storage_total")[2][3]);

  // A unit number that is not in the unit table ends the run once the copy is done.
  b.Grid("HydrologicResponseUnits")[2][2] = 7;
  model.m.ComputeStep(9, 20, 3, 2004);
  EXPECT_EQ(CodeOf([&] { model.m.EndStep(9, 20, 3, 2004); }), 1030);
  EXPECT_TRUE(Contains(b.console.str(),
                       "response unit 7 of cell (row 2, column 2) is not in the response-unit table; snow_model"));
  model.m.DeleteModule();
}

// Slides move snow between cells; the water of the basin stays in balance: what fell is what left the
// covers plus what they hold, and the end of each step changes the basin's snow by round-off only.
TEST(SnowEndStep, SlidesKeepTheWaterBalanceOfTheBasin) {
  Section sec;
  sec.method = 8;  // temperature index with slides
  sec.storageStatCode = 1001;
  Basin b(6, 5, sec);
  for (long r = 1; r <= 6; ++r)
    for (long c = 1; c <= 5; ++c) {
      b.Grid("[elevation_model]")[r][c] = 2000.0 - 80.0 * double(r) - 15.0 * double(c);  // falls to the bottom
      b.Grid("slope_angle")[r][c] = 28.0 + 2.0 * double((r * c) % 5);
      b.Grid("slidefraction4")[r][c] = 0.7;
      b.Grid("slidefraction3")[r][c] = 0.3 * double(c % 2);
      b.Grid("slidefraction1")[r][c] = r == 6 ? 0.2 : 0.0;
    }
  b.zones[3][3] = -9999;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindPrecipitation(false);
  auto basinSnow = [&] {
    double s = 0;
    for (long r = 1; r <= 6; ++r)
      for (long c = 1; c <= 5; ++c)
        if (b.zones[r][c] != -9999) s += b.Grid("snowstorage_solid")[r][c] + b.Grid("snowstorage_liquid")[r][c];
    return s;
  };
  double fallen = 0, left = 0, moved = 0;
  for (long step = 0; step < 48; ++step) {
    b.Fill("temperature", step < 30 ? -4.0 : 6.0);
    b.Fill("precipitation", step < 30 && step % 3 == 0 ? 6.0 : 0.0);
    model.m.ComputeStep(step % 24 + 1, 10 + step / 24, 1, 2004);
    const double afterStep = basinSnow();
    model.m.EndStep(step % 24 + 1, 10 + step / 24, 1, 2004);
    EXPECT_NEAR(basinSnow(), afterStep, 1e-10 * (1.0 + afterStep)) << step;
    for (long r = 1; r <= 6; ++r)
      for (long c = 1; c <= 5; ++c) {
        if (b.zones[r][c] == -9999) continue;
        fallen += b.Grid("precipitation")[r][c];
        left += b.Grid("snowcover_outflow")[r][c];
        moved += b.Grid("input_mass")[r][c];
        EXPECT_NEAR(b.Grid("snow_storage_total")[r][c],
                    b.Grid("snowstorage_solid")[r][c] + b.Grid("snowstorage_liquid")[r][c], 1e-9);
      }
  }
  EXPECT_GT(moved, 1.0);
  EXPECT_GT(left, 1.0);
  EXPECT_NEAR(fallen, left + basinSnow(), 1e-9 * fallen);
  EXPECT_EQ(b.Grid("input_mass")[3][3], -9999.0);
  model.m.DeleteModule();
}

// ------------------------------------------------------------------------------------------ permafrost

// The thaw of one cell over 6-hour steps (counts in quarter days, exact in binary).
TEST(SnowPermafrost, ThawGrowsWithTheRootOfSnowFreeDaysAndRefreezesUnderALastingCover) {
  PermafrostSettings s;
  s.minSnowAgeRefreeze = 2.0;
  s.maxSweSnowFree = 5.0;
  const double alpha = 0.1, spd = 4.0;
  PermafrostCell cell{0, 0, 0, 3.0};
  auto steps = [&](int n, double stored) {
    for (int i = 0; i < n; ++i) PermafrostThawStep(s, spd, stored, alpha, cell);
  };
  steps(8, 0.0);  // two snow-free days
  EXPECT_EQ(cell.snowFreeDays, 2.0);
  EXPECT_EQ(cell.thawDepth, alpha * std::sqrt(2.0));
  // Roots reach no deeper than the thawed soil, and nothing here lets them grow again.
  EXPECT_EQ(cell.rootDepth, alpha * 0.5);
  steps(4, 10.0);  // a day of snow cover: no thaw, no refreezing
  EXPECT_EQ(cell.snowCoverDays, 1.0);
  EXPECT_EQ(cell.snowFreeDays, 2.0);
  EXPECT_EQ(cell.thawDepth, alpha * std::sqrt(2.0));
  steps(1, 5.0);  // at most Max_SWE_SnowFree counts as snow-free: the count resumes where it was
  EXPECT_EQ(cell.snowCoverDays, 0.0);
  EXPECT_EQ(cell.thawDepth, alpha * 1.5);
  steps(7, 10.0);  // 1.75 days of cover
  EXPECT_EQ(cell.thawDepth, alpha * 1.5);
  steps(1, 10.0);  // 2 days: refrozen
  EXPECT_EQ(cell.snowFreeDays, 0.0);
  EXPECT_EQ(cell.thawDepth, 0.0);
  EXPECT_EQ(cell.rootDepth, 0.0);
  steps(1, 0.0);
  EXPECT_EQ(cell.thawDepth, alpha * 0.5);
  // A root depth above the thaw depth is lowered, one below it is kept.
  PermafrostCell shallow{0, 143.0, 0, 0.5};
  PermafrostThawStep(s, 1.0, 0.0, alpha, shallow);
  EXPECT_DOUBLE_EQ(shallow.thawDepth, 1.2);
  EXPECT_EQ(shallow.rootDepth, 0.5);
}

// Through the step: a cell without snow thaws as α × √days (100 daily steps, α = 0.1: 1.0 m) and limits
// the root depth the land-use update sets each day; a lasting snow cover refreezes the other cell; the
// thaw-depth table gets the basin mean every step.
TEST(SnowPermafrost, StepUpdatesTheThawAndItsTable) {
  Section sec;
  sec.method = 1;
  sec.interval = 1440;
  Basin b(1, 2, sec);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  // The grids and settings as the set-up of [permafrost] binds and reads them.
  PermafrostGrids g;
  g.snowFreeDays = b.Add("SnowFreeDaysGrid", 0);
  g.snowCoverDays = b.Add("SnowCoverDaysGrid", 0);
  g.thawCoefficient = b.Add("ThawCoeffPermaFrost", 0.1);
  g.thawDepth = b.Add("PermafrostThawDepth", 0);
  g.rootDepth = b.Add("root_depth1", 0);
  model.m.BindPrecipitation(false);
  model.m.permafrostGrids = g;
  model.m.permafrostSettings.minSnowAgeRefreeze = 10;
  model.m.permafrostSettings.maxSweSnowFree = 5;
  // The table as the set-up of [permafrost] creates it: over the model's zone table, 4 decimals.
  schneemodellklasse::StatisticTable& t = model.m.statistics[schneemodellklasse::kStatThawDepth];
  t.zones.assign(b.zoneTable.size(), ZoneRecord{0, 0, 0, 0, 0});
  for (size_t z = 0; z < b.zoneTable.size(); ++z) {
    t.zones[z].code = b.zoneTable[z].code;
    t.zones[z].relArea = b.zoneTable[z].relArea;
  }
  std::snprintf(t.path.data(), t.path.size(), "%s", "thaw.sta");
  int rc = -1;
  t.table = std::make_unique<zonalstatistic>(rc, &b.log, b.statRegistry.data(), kStatRegistryCapacity, nullptr, 1, 2,
                                             t.zones.data(), 1, 1001, 4, t.path.data(), b.s.outputDirectory.c_str(), 0,
                                             nullptr);
  ASSERT_EQ(rc, 0);
  t.table->WriteHeader("thaw_depth_in_m_", "snow_model", b.statRegistry.data(), kStatRegistryCapacity);

  long day = 1, month = 4, year = 2004;
  auto days = [&](int n, double T, double P1, double P2) {
    for (int i = 0; i < n; ++i) {
      b.Fill("temperature", T);
      b.Fill("temperature_night", T);
      b.Grid("precipitation")[1][1] = P1;
      b.Grid("precipitation")[1][2] = P2;
      g.rootDepth[1][1] = 2.0;  // the daily land-use update
      g.rootDepth[1][2] = 0.5;
      model.m.ComputeStep(24, day, month, year);
      model.m.EndStep(24, day, month, year);
      NextDay(day, month, year);
    }
  };
  days(100, 5.0, 0.0, 0.0);
  EXPECT_EQ(g.thawDepth[1][1], 1.0);
  EXPECT_EQ(g.rootDepth[1][1], 1.0);
  EXPECT_EQ(g.rootDepth[1][2], 0.5);
  const double* latest = b.Latest("thaw_depth_in_m__submodel:snow_model");
  ASSERT_NE(latest, nullptr);
  EXPECT_DOUBLE_EQ(latest[1], 1.0);
  days(12, -5.0, 0.0, 20.0);  // a lasting cover on the second cell only
  EXPECT_EQ(g.snowFreeDays[1][1], 112.0);
  EXPECT_EQ(g.thawDepth[1][2], 0.0);
  EXPECT_EQ(g.rootDepth[1][2], 0.0);
  EXPECT_DOUBLE_EQ(latest[1], 0.5 * 0.1 * std::sqrt(112.0));
  model.m.FlushStatistics();
  model.m.DeleteModule();
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(b.dir.file("thaw.sta"))).size(), size_t(3 + 112));
}
