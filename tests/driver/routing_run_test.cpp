// tavrelrzo on the example basin with routing (a channel, a reservoir and an abstraction) and irrigation
// (a field watered from the river and the reservoir, an orchard from groundwater): the run is made in the
// test's own process, so that the models can be looked at between their steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "lateral/surfrout.h"
#include "routing/abfluss.h"
#include "surface/irrigate.h"
#include "unsatzone/pumping.h"
#include "unsatzone/unsatzon.h"

#include "examplelake.h"
#include "examplerun.h"
#include "routingbalance.h"
#include "testutil.h"

using testutil::ExampleBasin;
using testutil::IsProgressOf;

// Over the whole run the water that ran off the two subbasins into routing either left the outlet, was
// abstracted, was given to irrigation (from the reservoir and from the river), or is still held by the
// channel and the reservoir; water a river still owes counts against what it holds. Along the way the
// irrigated cells receive the amounts of their rules: the soil-suction rule refills the field's root
// zone, starting with (SBHIGH - SB_1) · root depth · 1000 · Δ / 1440 once SB_1 is below SBLOW and asking
// that amount every hour until SB_1 reaches SBHIGH, scaled by the share of its subbasin's demand that
// reservoir and river met; it waits while its top soil layer is below 0 °C or more than 5 mm of snow
// lie on the field (as from the evening of 2 June), and starts anew afterwards; the orchard pumps its dates' daily amount spread
// over the step, at most "Max_Pumping", frost or not.
TEST(RoutingRun, OutletDischargeIsTheRoutedRunoffAndIrrigationTheRulesAmounts) {
  ExampleBasin basin;
  testutil::RoutingBalance balance;
  int steps = 0;

  // The irrigated cells as irrigation found them at the start of its step.
  struct CellBefore {
    long r, c;
    int code;
    double precipitation, sb1, sbLow, sbHigh, rootDepth, pumping, topTemperature, snow;
  };
  std::vector<CellBefore> cells;
  std::map<std::pair<long, long>, double> running;  // the field's running amounts, mm per hour
  double reservoirOffer = 0;
  int full = 0, part = 0, pumped = 0, waited = 0, kept = 0;
  const auto grid = testutil::GridOf;
  auto topTemperature = [](ModellApplication& app, long r, long c) {
    for (size_t i = 1; i < app.registry.size(); ++i)
      if (app.registry[i].gridName == "Soil_Temperature_Stack") return app.registry[i].stack[r][c][1];
    ADD_FAILURE() << "no soil temperatures";
    return 0.0;
  };

  basin.Run(
      [&](ModellApplication& app, const std::string& line) {
        if (IsProgressOf(line, "irrigation")) {
          cells.clear();
          double** codes = grid(app, "irrigation_codes");
          for (long r = 1; r <= 20; ++r)
            for (long c = 1; c <= 20; ++c) {
              if (!(codes[r][c] >= 1)) continue;
              cells.push_back({r, c, int(codes[r][c]), grid(app, "precipitation")[r][c], grid(app, "SB_1_grid")[r][c],
                               grid(app, "SBLOW_grid")[r][c], grid(app, "SBHIGH_grid")[r][c],
                               grid(app, "root_depth1")[r][c], grid(app, "Max_Pumping")[r][c],
                               topTemperature(app, r, c), grid(app, "snow_storage_total")[r][c]});
            }
          reservoirOffer = app.routing->GetMaxIrrigationFromReservoirs()[0][2];
        }
        if (!IsProgressOf(line, "routing_model")) return;
        // Routing is about to route this step: the runoff and the irrigation of the step are known.
        balance.BeforeRouting(app, steps++);
        const IrrigationRecord* rec = app.irrigation->GetIrrigationRecords();

        // Irrigation of the step, cell by cell (hourly steps: Δ / 1440 = 1 / 24).
        const long month = app.month, day = app.day;
        double** p = grid(app, "precipitation");
        double demand = 0, ratio = -1;
        for (const CellBefore& k : cells) {
          const double added = p[k.r][k.c] - k.precipitation;
          if (k.code == 2) {
            const double asked = month == 6 && (day == 2 || day == 4) ? 24.0 / 24 : 0.0;
            EXPECT_NEAR(added, std::min(asked, k.pumping), 1e-12) << day << " " << app.hour;
            pumped += added > 0;
            continue;
          }
          double& run = running[{k.r, k.c}];
          const bool frozenOrSnow = k.topTemperature < 0 || k.snow > 5;
          waited += frozenOrSnow && (run > 0 || k.sb1 < k.sbLow);
          kept += !frozenOrSnow && run > 0 && k.sb1 >= k.sbLow && k.sb1 < k.sbHigh;
          if (frozenOrSnow || k.sb1 >= k.sbHigh) run = 0;
          else if (k.sb1 < k.sbLow && run == 0) run = (k.sbHigh - k.sb1) * k.rootDepth * 1000 / 24;
          const double asked = run;
          demand += asked / 166;  // the mean over the subbasin's 166 cells
          if (asked <= 0) {
            EXPECT_EQ(added, 0) << day << " " << app.hour;
          } else if (ratio < 0) {
            ratio = added / asked;
          } else {
            EXPECT_NEAR(added / asked, ratio, 1e-12) << day << " " << app.hour;
          }
        }
        if (ratio >= 0) {
          EXPECT_LE(ratio, 1 + 1e-12);
          EXPECT_NEAR(ratio * demand, rec[2].demand_mm / rec[2].weight_sum, 1e-12);
          if (reservoirOffer >= demand) {
            EXPECT_NEAR(ratio, 1, 1e-12) << day << " " << app.hour;
            ++full;
          } else if (ratio < 1) {
            ++part;
          }
        }
      },
      [&](ModellApplication& app) {
        balance.StepOut(app);
        EXPECT_EQ(steps, 120);
        EXPECT_GT(balance.abstracted, 0);
        EXPECT_GT(balance.granted, 0);
        EXPECT_NEAR(balance.Residual(app), 0, 1e-12 * balance.in) << balance.Terms(app);
      });
  // The reservoir met the whole demand at some steps, at others reservoir and river together only part.
  // Running amounts went on above SBLOW, and field cells whose rule ran or would have started waited under
  // the snow.
  EXPECT_GT(full, 0);
  EXPECT_GT(part, 0);
  EXPECT_GT(pumped, 0);
  EXPECT_GT(waited, 0);
  EXPECT_GT(kept, 0);

  // The tables of the run: three head lines, then one row per step.
  for (const char* table : {"routed.sta", "irrig_sw.sta", "irrig_gw.sta", "reservoir1.txt", "abstraction1.txt"})
    EXPECT_EQ(testutil::Lines(testutil::ReadFile(basin.dir.file(std::string("output/") + table))).size(), 123u)
        << table;
  // The orchard's twelve cells pumped 1 mm in every hour of 2 and 4 June: 12 / 166 mm over the west subbasin.
  const std::vector<std::string> rows = testutil::Lines(testutil::ReadFile(basin.dir.file("output/irrig_gw.sta")));
  for (size_t k = 3; k < rows.size(); ++k) {
    std::istringstream in(rows[k]);
    double y = 0, m = 0, d = 0, h = 0, west = 0, east = 0;
    in >> y >> m >> d >> h >> west >> east;
    EXPECT_NEAR(west, d == 2 || d == 4 ? 12.0 / 166 : 0.0, 5e-5) << rows[k];
    EXPECT_EQ(east, 0) << rows[k];
  }
}

// A field asking far more than the river and the reservoir hold (4800 mm a day on every day of the run) is
// granted only what they hold in each step: the outlet carries what irrigation takes from it in every step,
// so that no river owes water at any step, and the routed water closes at the end. What the field asked
// for beyond that is in the table of the demand not met: granted and not met make up the demand.
TEST(RoutingRun, AThirstyFieldTakesOnlyWhatTheRiverHolds) {
  ExampleBasin basin;
  basin.Replace("1 field 3 2 0.5 0.1", "1 field 1 2 0.5 0.1 5  6 1 4800  6 2 4800  6 3 4800  6 4 4800  6 5 4800");
  testutil::RoutingBalance balance;
  int steps = 0, owing = 0, short_ = 0;
  double fieldCells = 0;
  // After a routing step: a river or the reservoir owes water. The field empties the reservoir too: granted
  // the whole offer, the reservoir gives exactly what it held (an offer converted to mm and back by two
  // factors that are not exact inverses leaves it owing 2e-9).
  auto owes = [](ModellApplication& app) {
    const SP_class& sp = app.routing->Description(1)->Reservoir(1);
    return app.routing->Owed(1) != 0 || app.routing->Owed(2) != 0 || sp.owedIrrigation != 0;
  };
  basin.Run(
      [&](ModellApplication& app, const std::string& line) {
        if (!IsProgressOf(line, "routing_model")) return;
        if (steps == 0) {
          double** codes = testutil::GridOf(app, "irrigation_codes");
          for (long r = 1; r <= 20; ++r)
            for (long c = 1; c <= 20; ++c) fieldCells += codes[r][c] == 1;
        } else {
          owing += owes(app);
        }
        balance.BeforeRouting(app, steps++);
        // The field's 200 mm an hour, as a mean over the east subbasin's 166 cells.
        const double granted = app.irrigation->surfaceStats.table->RegistryBlock().latest[2];
        const double unmet = app.irrigation->unmetStats.table->RegistryBlock().latest[2];
        EXPECT_NEAR(granted + unmet, 200 * fieldCells / 166, 1e-9) << app.day << " " << app.hour;
        short_ += unmet > 1;
      },
      [&](ModellApplication& app) {
        balance.StepOut(app);
        owing += owes(app);
        EXPECT_EQ(steps, 120);
        EXPECT_GT(balance.granted, 0);
        EXPECT_NEAR(balance.Residual(app), 0, 1e-12 * balance.in) << balance.Terms(app);
      });
  EXPECT_EQ(fieldCells, 25);
  EXPECT_EQ(owing, 0);
  EXPECT_EQ(short_, 120);
}

// The orchard pumps nitrate with its water: the soil held 4 mg/l above the table and 2 mg/l below it at the
// start. The nitrate its pumped water brings to the surface (what the water reaching the ground carries
// beyond the rain's) is the nitrate the column's pump takes out of the layers it empties, each layer's
// amount in proportion to the water taken of it, and not the top layer's concentration.
TEST(RoutingRun, PumpedWaterCarriesTheNitrateOfTheLayersItCameFrom) {
  ExampleBasin basin;
  struct Column {
    long r, c;
    double precipitation;
    std::vector<double> theta, nitrate;  // layers 1..N; nitrate as an amount (mg/l · mm)
    GroundwaterTableState table;
  };
  std::vector<Column> columns;
  int pumped = 0, apart = 0;
  basin.Run(
      [&](ModellApplication& app, const std::string& line) {
        unsatzonmodellklasse& soil = *app.unsatzone;
        const int N = soil.maxLayers;
        if (IsProgressOf(line, "irrigation")) {
          columns.clear();
          double** codes = testutil::GridOf(app, "irrigation_codes");
          for (long r = 1; r <= 20; ++r)
            for (long c = 1; c <= 20; ++c) {
              if (codes[r][c] != 2) continue;
              Column k{r, c, testutil::GridOf(app, "precipitation")[r][c], {}, {}, {}};
              k.theta.assign(soil.theta[r][c], soil.theta[r][c] + N + 1);
              k.nitrate.assign(soil.columnTracers[1].storage[r][c], soil.columnTracers[1].storage[r][c] + N + 1);
              k.table.level = soil.groundwaterLevel[r][c];
              k.table.thetaInLevel = soil.thetaInGwLevel[r][c];
              k.table.distance = soil.groundwaterDistance[r][c];
              columns.push_back(k);
            }
        }
        if (!IsProgressOf(line, "routing_model")) return;
        double** p = testutil::GridOf(app, "precipitation");
        double** mixed = testutil::GridOf(app, "concflux_tracer_1_irrigation");
        double** rain = testutil::GridOf(app, "concflux_tracer_1_input");
        for (Column& k : columns) {
          const double A = p[k.r][k.c] - k.precipitation;
          if (!(A > 0)) continue;
          ++pumped;
          // The column's own pump on the column as irrigation found it, and the nitrate it removes.
          const SoilTableEntry& s = soil.SoilOf(k.r, k.c);
          std::vector<double> taken(size_t(N) + 1, 0.0);
          ASSERT_NEAR(PumpFromColumn(s, A, N, soil.geodeticHeads[k.r][k.c], k.theta.data(), k.table, taken.data()), A,
                      1e-12);
          double removed = 0;
          for (int l = 1; l <= N; ++l) {
            const double before = taken[size_t(l)] + 1000.0 * s.thickness[size_t(SoilLayer(s, l))] * k.theta[size_t(l)];
            if (taken[size_t(l)] > 0) removed += k.nitrate[size_t(l)] * taken[size_t(l)] / before;
          }
          const double brought = mixed[k.r][k.c] * p[k.r][k.c] - rain[k.r][k.c] * k.precipitation;
          EXPECT_NEAR(brought, removed, 1e-12 * removed) << app.day << " " << app.hour << " " << k.r << " " << k.c;
          // The top layer held another concentration: the test tells the two apart.
          const double top = k.nitrate[1] / (1000.0 * s.thickness[size_t(SoilLayer(s, 1))] * k.theta[1]);
          apart += std::fabs(top * A - removed) > 1e-3 * removed;
        }
      },
      [&](ModellApplication&) {});
  EXPECT_GT(pumped, 12 * 24);
  EXPECT_GT(apart, pumped / 2);
}

// Irrigation takes its surface water from routing: irrigation switched on without routing ends the run
// while the application wires them, with irrigation's message and code 60.
// The example with a lake in place of the plain reservoir (its water as ponding water on three cells of
// the east subbasin, see examplelake.h). Every step the lake's volume changes by its inflow less its
// outflow, less the evapotranspiration its water gave, plus the rain that reached it, plus what it
// exchanged with the soil under it, less what irrigation and the abstraction took: to round-off, and its
// water lies on its cells. The routed water closes its balance with the lake's exchanges counted. With
// two soil sub-steps per step the soil's account of the ponds covers both.
TEST(RoutingRun, ALakeClosesItsBalanceWithTheSoilUnderIt) {
  for (const char* substeps : {"1", "2"}) {
    SCOPED_TRACE(std::string(substeps) + " soil sub-steps");
    ExampleBasin basin;
    for (const auto& [from, to] : testutil::ExampleLakeEdits()) basin.Replace(from, to);
    basin.Replace("[soil_surface_groundwater_substeps]\n1\n",
                  std::string("[soil_surface_groundwater_substeps]\n") + substeps + "\n");
    testutil::AddExampleLake(basin.dir.path());
    testutil::RoutingBalance balance;
    int steps = 0, checked = 0;
    double before = 0, largest = 0;
    struct Seen {
      bool rain = false, evaporation = false, soaking = false, rising = false, owing = false;
    } seen;

    // The step routing has just routed, before the soil acts on the ponds again.
    auto check = [&](ModellApplication& app) {
      const SP_class& sp = app.routing->Description(1)->Reservoir(1);
      ASSERT_TRUE(sp.IsLake());
      const auto& b = sp.balance;
      double** pond = testutil::GridOf(app, "ponding_storage");
      double onCells = 0;
      for (const testutil::LakeCell& cell : testutil::ExampleLakeCells())
        onCells += pond[cell.row][cell.column] / 1000.0 * 100.0 * 100.0;
      const double V = sp.content[0];
      const double scale = std::max(1.0, std::max(V, before));
      largest = std::max(largest, V);
      EXPECT_NEAR(V, onCells, 1e-9 * scale) << app.day << " " << app.hour;
      const double change = b[kResInM3] - b[kResOutM3] - b[kResEtrM3] + b[kResPrecM3] + b[kResGwM3] -
                            b[kResIrrigM3] - b[kResAbstrM3];
      EXPECT_NEAR(V - before, change, 1e-9 * scale) << app.day << " " << app.hour;
      EXPECT_NEAR(b[kResErrM3], 0, 1e-9 * scale) << app.day << " " << app.hour;
      seen.rain = seen.rain || b[kResPrecM3] > 1;
      seen.evaporation = seen.evaporation || b[kResEtrM3] > 1;
      seen.soaking = seen.soaking || b[kResGwM3] < -1;
      seen.rising = seen.rising || b[kResGwM3] > 0.1;
      seen.owing = seen.owing || sp.owedIrrigation > 0;
      before = V;
      ++checked;
    };

    basin.Run(
        [&](ModellApplication& app, const std::string& line) {
          if (IsProgressOf(line, "irrigation")) {
            if (steps == 0)
              before = app.routing->Description(1)->Reservoir(1).content[0];
            else
              check(app);
          }
          if (IsProgressOf(line, "routing_model")) balance.BeforeRouting(app, steps++);
        },
        [&](ModellApplication& app) {
          check(app);
          balance.StepOut(app);
          EXPECT_NEAR(balance.Residual(app), 0, 1e-12 * balance.in) << balance.Terms(app);
        });
    EXPECT_EQ(checked, 120);
    // The lake was drawn down until it ran dry (owing the irrigation water its pond had evaporated), and
    // the rain of days 3 and 4 filled it again: rain on its dry cells soaked into their soil.
    EXPECT_GT(largest, 5000);
    EXPECT_TRUE(seen.rain);
    EXPECT_TRUE(seen.evaporation);
    EXPECT_TRUE(seen.soaking);
    EXPECT_TRUE(seen.rising);
    EXPECT_TRUE(seen.owing);
  }
}

TEST(RoutingRun, IrrigationWithoutRoutingIsRefused) {
  ExampleBasin basin;
  basin.Replace("[routing_model]\n1", "[routing_model]\n0");
  testutil::ChangeDir cd(basin.dir.path());
  std::ostringstream console;
  DiagnosticsLog log("Tavrel_Diag.xml", DiagnosticsLog::DEBUG, &console);
  std::string program = "tavrelrzo", control = "basin.ctl";
  char* argv[] = {program.data(), control.data(), nullptr};
  int code = 0;
  try {
    ModellApplication app(&log, 2, argv, 1);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 60);
  EXPECT_NE(console.str().find("if irrigation is modelled, also routing has to be modelled!\n(Adress of array "
                               "maxirrig[] is NULL\n"),
            std::string::npos)
      << testutil::Tail(console.str());
  EXPECT_NE(console.str().find("exceptions in ModellApplication::init() caught!"), std::string::npos);
}

// The example with a table 0.8 m lower at the start (ini_gw_level 1), so that the brook infiltrates into
// the cells along it, with one soil sub-step a step and with four: in every step the nitrate the channels
// give the soil is the nitrate the soil received with that water (the water at the concentrations of the
// river's record), to round-off. (Given at the channel's concentration of the step, the channels gave up to
// 1.6 g more or less than the soil received in a step, of the 2.07 kg it received in the five days.) Under
// the sanitizers two days.
TEST(RoutingRun, TheRiverGivesTheSoilTheTracerItReceives) {
  for (const int substeps : {1, 4}) {
    SCOPED_TRACE(substeps);
    ExampleBasin basin;
    basin.Replace("2      ini_gw_level", "1      ini_gw_level");
    basin.Replace("[soil_surface_groundwater_substeps]\n1\n",
                  "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n");
    if (testutil::kSanitized) basin.Replace("5     end day", "2     end day");
    double received = 0, water = 0, worst = 0, total = 0;  // m³ times mg/l, m³
    int steps = 0, taking = 0;
    auto compare = [&](ModellApplication& app) {
      double gave = 0, gaveWater = 0;
      for (int k = 1; k <= app.routing->DescriptionCount(); ++k) {
        gave += app.routing->Description(k)->RiverToSoil()[1];
        gaveWater += app.routing->Description(k)->RiverToSoil()[0];
      }
      EXPECT_NEAR(gaveWater, water, 1e-9 * (1 + water)) << steps;
      worst = std::max(worst, std::fabs(gave - received));
      total += received;
      taking += received > 0;
    };
    basin.Run(
        [&](ModellApplication& app, const std::string& line) {
          if (!IsProgressOf(line, "routing_model")) return;
          if (steps++ > 0) compare(app);
          // What the soil took in the step, at the concentrations of the river's record.
          const RiverExchangeRecord* rec = app.unsatzone->GetRiverExchangeTable();
          ASSERT_NE(rec, nullptr);
          received = water = 0;
          for (int i = 1; i <= 2; ++i) {
            const double m3 = rec[i].taken_m3s * app.routing->GetTimeStep() * 60.0;
            water += m3;
            received += m3 * rec[i].flow_mm[1];
          }
        },
        [&](ModellApplication& app) { compare(app); });
    EXPECT_GT(taking, testutil::UnderSanitizers(3, steps / 2));  // six steps of the first two days
    EXPECT_GT(total, 0);
    EXPECT_LE(worst, 1e-12 * total) << "of " << total;
  }
}
