// tavrelrzo with the README's dynamic glaciers ("GlacierizedCells" and "GlacierCodes", the snippet of
// [ice_firn] with method 11) pasted into the example's basin.ctl, silting-up and overland flow off: the
// basin's balance closes from the run's own tables at every step, with one and with four soil sub-steps,
// and with a yearly update of the glaciers inside the run; and a run split right before and right after
// that update goes on exactly as the run in one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "coldwinter.h"
#include "examplecopy.h"
#include "examplelake.h"
#include "readmesnippet.h"
#include "tablebalance.h"
#include "testutil.h"
#include "tracerlevels.h"
#include "warmstart.h"

// A named namespace: the test programs are built as unity sources, where anonymous namespaces meet.
namespace dynglacier {

// The runs: the example's five days; under the sanitizers from 3 June 0 h to 4 June 5 h, which hold 24 mm
// of rain and the yearly update at the end of 3 June.
constexpr testutil::StepOfMonth kFirst = testutil::UnderSanitizers(testutil::StepOfMonth{3, 0}, testutil::StepOfMonth{1, 0});
constexpr testutil::StepOfMonth kLast = testutil::UnderSanitizers(testutil::StepOfMonth{4, 5}, testutil::StepOfMonth{5, 23});

// The basin's column ("tot_average") of each row of a statistics table.
std::vector<double> BasinColumn(const std::string& path) {
  std::vector<double> values;
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(path));
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    std::vector<std::string> fields;
    for (std::string f; row >> f;) fields.push_back(f);
    if (fields.size() < 5) break;
    values.push_back(std::strtod(fields.back().c_str(), nullptr));
  }
  return values;
}

// The README's balance with dynamic glaciers of the run whose tables lie in `out` (see below), with its
// abstraction table and the seconds of its steps; returns the water the glaciers' storages gave.
double ExpectGlacierBalanceCloses(const std::string& out, const char* abstraction, double stepSeconds) {
  std::vector<testutil::BasinSeries> stores;
  for (const char* table : {"sb2.sta", "pond.sta", "noglac.sta", "si.sta", "network.sta", "gwpending.sta",
                            "gwlower.sta", "uztransit.sta", "gmb.sta"})
    stores.push_back(testutil::ReadBasinTable(out, table));
  testutil::BasinSeries input = testutil::ReadBasinTable(out, "precipitation.sta");
  double glacierWater = 0;
  for (const auto& [table, sign] : {std::pair<const char*, double>{"qglac.sta", 1}, {"qfirn.sta", -1}, {"qice.sta", -1},
                                    {"qsnowglac.sta", -1}}) {
    const testutil::BasinSeries t = testutil::ReadBasinTable(out, table);
    EXPECT_EQ(t.mm.size(), input.mm.size()) << table;
    if (t.mm.size() != input.mm.size()) return 0;
    for (size_t k = 0; k < input.mm.size(); ++k) {
      input.mm[k] += sign * t.mm[k];
      if (sign > 0) glacierWater += t.mm[k];
    }
    input.rounding += t.rounding;
  }
  // The water moved by the resizing, as what left the stores (the ground the glaciers take leaves).
  testutil::BasinSeries resized = testutil::ReadBasinTable(out, "sb2_immo.sta");
  for (double& mm : resized.mm) mm = -mm;
  testutil::ExpectBalanceCloses(input, stores, {},
                                {testutil::ReadBasinTable(out, "etr.sta"),
                                 testutil::ReadBasinTable(out, "routed.sta", true),
                                 testutil::ReadBasinTable(out, "gwbound.sta"),
                                 testutil::ReadAbstraction(out, abstraction, 3.32, stepSeconds), resized});
  return glacierWater;
}

// The README's balance with dynamic glaciers, from the run's own tables at every step. The stores: the soil
// columns (sb2.sta) with their ponds, the snow cover off the glaciers (noglac.sta, in place of the snow
// storage, which counts the cover of a partly glacierized cell over the whole cell), the leaves, the river
// network, the exchange the columns still owe groundwater and the layers below, the runoff on its way to the
// outlets and the glaciers' water, their mass balance (gmb.sta). What reaches the basin: its precipitation,
// what the glaciers' three storages give less all that entered them (qglac.sta less qfirn.sta, qice.sta and
// qsnowglac.sta) and the water the stores gained or lost with the ground the glaciers took or gave back at
// their yearly update (sb2_immo.sta, in the row after the update). Cases: the snippet as the README gives it;
// its yearly update brought to the end of 3 June in a cold spell (testutil::ColdGlacierYear), where snow
// above 5 mm turns into glacier: the glaciers grow, new ones start on a quarter of every open cell (the
// outlet's fixed-head cell and the orchard, which pumps its irrigation from its column, among them), and the
// soil, its ponds and the leaves of the ground they take leave the tables (-200 mm); and the update in a warm
// spell (testutil::WarmGlacierYear), where the glaciers shrink and give ground back, among it cells they
// covered wholly, with the README's shares and with the 0/1 outline a user usually has. Each with one and
// with four soil sub-steps. The balance tells an update whose table books 0 (200 mm off in its row), the
// orchard pumping on its glacierized share (0.009 mm a step), a drift through the outlet's fixed head (0.015
// mm over two days), evapotranspiration and groundwater tables that take the new area in the update's rows
// (2e-3 mm), and a cell the glaciers give back whole bringing its column's water in unbooked (its column sits
// out the steps under ice, the profile's grid at 0): 1.15 mm over the basin with the 0/1 outline, 0.066 mm
// with the README's shares, in the row after the update.
TEST(DynamicGlaciers, TheBasinsBalanceClosesAtEveryStep) {
  enum Update { kNone, kCold, kWarm };
  struct Case {
    const char* name;
    int substeps;
    Update update;
    bool wholeCells;
  };
  const Case cases[] = {{"the README's snippet", 1, kNone, false},
                        {"the README's snippet, four soil sub-steps", 4, kNone, false},
                        {"a yearly update in a cold spell", 1, kCold, false},
                        {"a yearly update in a cold spell, four soil sub-steps", 4, kCold, false},
                        {"a yearly update in a warm spell", 1, kWarm, false},
                        {"a yearly update in a warm spell, a 0/1 outline", 1, kWarm, true},
                        {"a yearly update in a warm spell, a 0/1 outline, four soil sub-steps", 4, kWarm, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    testutil::TextEdits edits = c.update == kCold   ? testutil::ColdGlacierYear()
                                : c.update == kWarm ? testutil::WarmGlacierYear()
                                                    : testutil::TextEdits{};
    edits.push_back({"[soil_surface_groundwater_substeps]\n1\n",
                     "[soil_surface_groundwater_substeps]\n" + std::to_string(c.substeps) + "\n"});
    testutil::PasteReadmeDynamicGlaciers(r.dir.path(), edits, "basin.ctl", c.wholeCells);
    ASSERT_TRUE(testutil::SetModelTime(r.dir.file("basin.ctl"), kFirst, kLast));
    const testutil::ProcessResult p = r.Run({"basin.ctl"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    EXPECT_EQ(testutil::MarkedWarnings(p.output), 0) << p.output;

    const std::string out = r.Output("");
    const double glacierWater = ExpectGlacierBalanceCloses(out, "abstraction1.txt", 3600);
    EXPECT_GT(glacierWater, 0.1);
    // The glaciers change their area at the end of 3 June only with the update in the run: the row of the
    // step after it (4 June, 0 h) books the water of the ground they took (cold) or gave back (warm), no
    // other row books any.
    const std::vector<double> moved = BasinColumn(out + "/sb2_immo.sta");
    ASSERT_EQ(moved.size(), size_t(kLast.Key() - kFirst.Key() + 1));
    const size_t updateRow = size_t(testutil::StepOfMonth{4, 0}.Key() - kFirst.Key());
    for (size_t t = 0; t < moved.size(); ++t) {
      if (c.update == kCold && t == updateRow)
        EXPECT_LT(moved[t], -100.0);
      else if (c.update == kWarm && t == updateRow)
        EXPECT_GT(moved[t], 0.1);
      else
        EXPECT_EQ(moved[t], 0.0) << "row " << t;
    }
  }
}

// Nitrate at 2 mg/l in every store and input (it neither evaporates nor decays) and no evapotranspiration to
// concentrate it: the rain the leaves and the soil of a cell's open part receive, through the snow cover of
// that part, carries it, so the leaves, the soil water and every layer of the columns stay at 2 mg/l. With
// the README's shares (0.6 and 0.3 on the glaciers' lower rows), with one and four soil sub-steps; with a
// yearly update in a warm spell and the 0/1 outline, which gives back cells the glaciers covered wholly; and
// with one in a cold spell, which moves snow of the open parts onto the glaciers; the tracer kept as an amount
// and, where the columns' stacks are checked layer by layer, as a concentration. The cover of a dynamic
// glacier's cell followed no tracer: the leaves of a 0.6 cell held rain at 0 mg/l, its top soil layer fell
// to 0.79 mg/l and a cell given back to 1.67.
TEST(DynamicGlaciers, TheRainOnACellsOpenPartCarriesItsNitrate) {
  enum Update { kNone, kCold, kWarm };
  struct Case {
    const char* name;
    int substeps;
    Update update;
    bool wholeCells;
    bool evaporating;  // the stacks then hold concentrations, each layer's checked at the end
  };
  const Case cases[] = {{"the README's shares", 1, kNone, false, false},
                        {"the README's shares, four soil sub-steps, evaporating", 4, kNone, false, true},
                        {"a yearly update in a warm spell, a 0/1 outline", 1, kWarm, true, false},
                        {"a yearly update in a warm spell, a 0/1 outline, four soil sub-steps, evaporating", 4, kWarm,
                         true, true},
                        {"a yearly update in a cold spell, four soil sub-steps", 4, kCold, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    testutil::TextEdits edits = c.update == kCold   ? testutil::ColdGlacierYear()
                                : c.update == kWarm ? testutil::WarmGlacierYear()
                                                    : testutil::TextEdits{};
    const testutil::TextEdits uniform = {
        {"nitrate_rain.asc concflux_tracer_1_input 0 2.5", "nitrate_rain.asc concflux_tracer_1_input 0 2"},
        {"soilini = 4 gwini = 2", "soilini = 2 gwini = 2"},
        {"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 2 0 0 0 0 0 0 0 0"},
        {"1      method: Penman-Monteith\n0.30 0.32 0.34 0.36 0.38 0.40 0.42 0.44 0.46 0.48 0.50 0.52",
         "2      method: HAMON\n0 0 0 0 0 0 0 0 0 0 0 0"},
        {"1      flow control: a field in the east", "0      flow control: a field in the east"},
        {"2      surface water interaction", "0      surface water interaction"},
        {"[soil_surface_groundwater_substeps]\n1\n",
         "[soil_surface_groundwater_substeps]\n" + std::to_string(c.substeps) + "\n"}};
    edits.insert(edits.end(), uniform.begin(), uniform.end());
    if (c.evaporating) edits.push_back({"Nitrate non_radioactive non_evaporating", "Nitrate non_radioactive evaporating"});
    testutil::PasteReadmeDynamicGlaciers(r.dir.path(), edits, "basin.ctl", c.wholeCells);
    ASSERT_TRUE(testutil::SetModelTime(r.dir.file("basin.ctl"), kFirst, kLast));
    const testutil::ProcessResult p = r.Run({"basin.ctl"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    for (const char* name : {"nitinter.sta", "nitsoilw.sta", "nitsnow_.sta"}) {
      SCOPED_TRACE(name);
      EXPECT_GT(tracerlevels::ExpectTableAt(tracerlevels::TableRows(r.Output(name)), 2.0, 5e-5), 0u);
    }
    if (c.evaporating) tracerlevels::ExpectNitrateStacksAt(r, 2.0, 1e-6);
    // The snow covers of the cells' open parts at the end: a tracer kept as an amount stays with the water
    // the update leaves them (the cold spell's moves snow beyond 5 mm onto new glaciers).
    const std::vector<double> solid = tracerlevels::StackValues(r.Output("solid.bin"), 0),
                              liquid = tracerlevels::StackValues(r.Output("liquid.bin"), 0),
                              snowNitrate = tracerlevels::StackValues(r.Output("nitsnow_.stk"), 0);
    ASSERT_EQ(solid.size(), snowNitrate.size());
    ASSERT_EQ(liquid.size(), snowNitrate.size());
    size_t covered = 0;
    for (size_t k = 0; k < solid.size(); ++k) {
      const double water = solid[k] + liquid[k];
      if (c.evaporating || !(water > 1e-3)) continue;
      ++covered;
      EXPECT_NEAR(snowNitrate[k] / water, 2.0, 1e-6) << "cell " << k << " of " << water << " mm";
    }
    if (c.update == kCold) {
      EXPECT_GT(covered, 10u);
    }
    // The update changed the glaciers' area where the run has one.
    if (c.update != kNone) {
      const std::vector<double> moved = BasinColumn(r.Output("sb2_immo.sta"));
      double sum = 0;
      for (double x : moved) sum += std::fabs(x);
      EXPECT_GT(sum, 0.1);
    }
  }
}

// The README's lake on the example's outlet cell (row 20, column 11, east subbasin) under the README's dynamic
// glaciers, the cell glacierized by half and wholly: a lake's water is the pond over its whole cells while a
// glacier share takes its part of the cell from the soil column and its pond, so the set-up refuses the cell
// by its row and column. Let through, the half-glacierized lake would book its pond's changes over the whole
// cell (the basin's balance would miss 1.2e-3 mm in a step of the five days) and the wholly glacierized one
// would lose the pond of its cell (6.5e-3 mm in the first step).
TEST(DynamicGlaciers, ALakeCellUnderAGlacierIsRefused) {
  for (const char* share : {"0.5", "1"}) {
    SCOPED_TRACE(share);
    const testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    testutil::AddOutletLake(r.dir.path(), 0.5);
    std::string control = r.Control();
    testutil::ReplaceEach(control, testutil::OutletLakeEdits());
    r.WriteControl("basin.ctl", control);
    testutil::PasteReadmeDynamicGlaciers(r.dir.path(), {}, "basin.ctl");
    const testutil::LakeCell lake = testutil::OutletLakeCell();
    for (const auto& [grid, value] : {std::pair<const char*, const char*>{"glacierized.asc", share},
                                      {"glacier_codes.asc", "2"}})
      ASSERT_TRUE(testutil::EditAsciiGridRow(r.dir.file(std::string("grids/") + grid), size_t(lake.row),
                                             [&](std::vector<std::string>& cells) { cells[size_t(lake.column) - 1] = value; }));
    const testutil::ProcessResult p = r.Run({"basin.ctl"});
    EXPECT_EQ(p.exitCode, 80) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find("The run failed: snow_model: the cell at row 20 and col 11 is a cell of lake 1 "
                            "(\"lake_codes\", lake_codes.asc) and lies under a glacier "
                            "(\"GlacierizedCells\" " +
                            std::string(share) +
                            ", glacierized.asc): a lake cannot lie under a glacier. Give the "
                            "cell no glacier, or take it off the lake grid"),
              std::string::npos)
        << testutil::Tail(p.output);
  }
}

// basin_full.ctl, whose layered pack lies on the columns, with the README's dynamic glaciers and the cold
// spell's yearly update, in daily steps (the example's weather as daily rows: precipitation the day's sum,
// every other input the day's mean). The update takes the snow that turns into glacier from the pack after
// the columns' step; a layer it empties of snow kept its liquid water in the collector the columns had
// already taken in, which the next snow step empties: the update's row missed 0.75 mm, the water of the
// emptied layers. The balance closes at every step.
TEST(DynamicGlaciers, TheYearlyUpdateKeepsThePacksWaterInDailySteps) {
  const testutil::ExampleCopy r(TAVRELRZO, "basin_full.ctl");
  std::map<std::string, std::vector<double>> day;  // per file, the sums of the day's rows so far
  testutil::RewriteStations(r.dir, [&day](const std::string& file, const testutil::StationRow& row,
                                          std::vector<testutil::StationRow>& out) {
    std::vector<double>& sums = day[file];
    sums.resize(row.values.size(), 0.0);
    for (size_t k = 0; k < row.values.size(); ++k) sums[k] += std::strtod(row.values[k].c_str(), nullptr);
    if (row.hour != 23) return;
    testutil::StationRow daily{row.day, 0, {}};
    for (double v : sums) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", file == "precipitation.txt" ? v : v / 24.0);
      daily.values.push_back(text);
    }
    out.push_back(daily);
    sums.assign(sums.size(), 0.0);
  });
  testutil::TextEdits edits = testutil::ColdGlacierYear();
  for (const auto& edit : testutil::TextEdits{
           {"$set $time = 60", "$set $time = 1440"},
           {"60        min_to_int_end", "1440      min_to_int_end"},
           {"1.0    scaling factor: hourly means in W/m2", "24.0   scaling factor: daily means in W/m2"},
           {"1500    upper limit\n1500", "36000   upper limit\n36000"},
           {"[soil_surface_groundwater_substeps]\n1\n", "[soil_surface_groundwater_substeps]\n4\n"},
           {"23    end hour", "0     end hour"}})
    edits.push_back(edit);
  testutil::PasteReadmeDynamicGlaciers(r.dir.path(), edits, "basin_full.ctl");
  const testutil::ProcessResult p = r.Run({"basin_full.ctl"});
  ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  EXPECT_EQ(testutil::MarkedWarnings(p.output), 0) << p.output;

  const std::string out = r.Output("");
  ASSERT_EQ(testutil::ReadBasinTable(out, "precipitation.sta").mm.size(), 5u);
  ExpectGlacierBalanceCloses(out, "abstraction3.txt", 86400);
  // The update took the ground of the new glaciers in the row after 3 June.
  EXPECT_LT(BasinColumn(out + "/sb2_immo.sta")[3], -100.0);
}

// The cold spell's yearly update (testutil::ColdGlacierYear) in a run split right before it (the second
// part starts with the step whose end the update closes) and right after it (the part before ends with
// it): every row and, at the end, every file equals the run in one. The state of dynamic glaciers belongs
// to the end state: the glacier grids as the update left them (written with write code 3 under the names
// the next part reads), the firn stack, the two mass balance grids and the snow on the glacier part (read
// with the read grid parameter 1 of [ice_firn]), the outflows of the three storages and the glaciers'
// volumes and references in the snow model's block, and the water the resizing moved, which the row after
// the update books (in the soil columns' block when a part ends with the update). In basin.ctl and in
// basin_full.ctl, whose layered pack gives the update the snow that turns into glacier: the pack's grids
// of a part that ended with the update held that snow a second time (the pack wrote them before the
// update took it: 66 outputs of the part after the update differed).
TEST(DynamicGlaciers, ARunSplitAtTheYearlyUpdateWritesWhatOneRunWrites) {
  testutil::Edits reading = testutil::ExampleStateReading();
  for (const char* grid : {"glacierized", "glacier_codes"})
    reading.push_back({std::string(grid) + ".asc ", std::string(grid) + ".bin "});
  reading.push_back({"0              read grid parameter", "1              read grid parameter"});
  // Silting-up is off: its state grids are not written.
  std::vector<std::string> files;
  for (const std::string& f : testutil::ExampleStateFiles())
    if (f != "rainpause.bin" && f != "ekin.bin" && f != "tsbb.bin" && f != "sdisp.bin" && f != "nitSilti.stk")
      files.push_back(f);
  for (const char* f : {"glacierized.bin", "glacier_codes.bin", "firn.stk", "gmb.bin", "gmbold.bin", "solidglac.bin",
                        "liquidglac.bin", "totalglac.bin"})
    files.push_back(f);
  std::vector<std::string> withPack = files;
  for (const char* f : {"swes.stk", "swel.stk", "temperSnow.stk", "thetaSnow.stk", "hhydSnow.stk", "hgeoSnow.stk",
                        "thickSnow.stk", "densSnow.stk", "upperIndexSnow.bin"})
    withPack.push_back(f);
  const struct {
    const char* control;
    const std::vector<std::string>& stateFiles;
  } cases[] = {{"basin.ctl", files}, {"basin_full.ctl", withPack}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    const std::string control = c.control;
    const testutil::WarmStartRuns runs(
        testutil::ExampleProgram{TAVRELRZO, control}, {}, reading, c.stateFiles, {{3, 23}, {4, 0}}, kFirst, kLast,
        [&control](const testutil::ScratchDir& d) {
          testutil::TextEdits edits = testutil::ColdGlacierYear();
          for (const char* grid : {"GlacierizedCells", "GlacierCodes"}) {
            const std::string file = grid == std::string("GlacierCodes") ? "glacier_codes" : "glacierized";
            edits.push_back({file + ".asc " + grid + " 0",
                             file + ".asc " + grid + " 0 writecode = 3 outname = " + file + ".bin"});
          }
          testutil::PasteReadmeDynamicGlaciers(d.path(), edits, control);
        });
    for (const std::string& p : runs.problems) ADD_FAILURE() << p;
    // The update moved the water of the ground the glaciers took.
    const std::string output = testutil::ExampleOutputFolder(control);
    const std::vector<double> moved = BasinColumn(runs.whole.file(output + "/sb2_immo.sta"));
    const size_t updateRow = size_t(testutil::StepOfMonth{4, 0}.Key() - kFirst.Key());
    ASSERT_GT(moved.size(), updateRow);
    EXPECT_LT(moved[updateRow], -100.0);
  }
}

}  // namespace dynglacier
