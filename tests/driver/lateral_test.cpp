// The example basin with groundwater flow, surface routing and silting-up running in tavrelrzo's sub-step
// loop with the soil columns: the water balance of the whole basin over a run, in the process and step by
// step; 1 thread against 4; a warm start against a continuous run; the tracer the soil columns and
// groundwater move between them.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "examplerun.h"
#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "lateral/gwflow.h"
#include "lateral/siltingup.h"
#include "lateral/surfrout.h"
#include "snow/snowmod.h"
#include "surface/interzep.h"
#include "process.h"
#include "routingbalance.h"
#include "tablebalance.h"
#include "tables/soiltable.h"
#include "testutil.h"
#include "tracerlevels.h"
#include "unsatzone/gwtable.h"
#include "unsatzone/unsatzon.h"
#include "warmstart.h"

namespace fs = std::filesystem;

namespace {

// An example control file (basin.ctl unless named) with pieces of it replaced.
std::string ExampleControl(const std::vector<std::pair<std::string, std::string>>& changes,
                           const std::string& name = "basin.ctl") {
  std::string text = testutil::ReadFile(std::string(TAVREL_SOURCE_DIR) + "/examples/basin/" + name);
  for (const auto& [from, to] : changes) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Two soil sub-steps per hour: silting-up's direct runoff, the surface water and the groundwater exchange
// then pass between sub-steps within a step as well.
const std::pair<std::string, std::string> kTwoSubsteps{"[soil_surface_groundwater_substeps]\n1\n",
                                                        "[soil_surface_groundwater_substeps]\n2\n"};

// The layered snow pack on the soil columns (with their heat transport, which the example has): the snow
// model fills its layers and melts from them, the columns route the pack's water into the soil. The
// interception of the example (method 1) runs after the snow model and intercepts its outflow.
const std::pair<std::string, std::string> kLayeredSnow{
    "[heat_transfer]\n",
    "[LayeredSnowModel]\n1 switch\n2 method\n400\n450\n0 offset\n0.1 drainage\n0.1 holding\n0\n0\n"
    "swes.stk\n0\nswel.stk\n0\ntemperSnow.stk\n0\nthetaSnow.stk\n0\nhhydSnow.stk\n0\nhgeoSnow.stk\n0\n"
    "quSnow.stk\n0\nthickSnow.stk\n0\ndensSnow.stk\n0\nupperIndexSnow.asc\n0\n\n"
    "[LayeredSnowProperties]\n1 snow type\n"
    "1 snow method = MultipleHorizons { layers = 3; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; alpha = 5.0; "
    "Par_n = 2.0; thickness = 0.1; DryDensity = 150; DryHeatCapacity = 2000; DryThermalConduct = 0.3; }\n\n"
    "[heat_transfer]\n"};

// The application of one run, built in this process on a copy of the example basin.
struct InProcessRun {
  testutil::ScratchDir dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<testutil::ChangeDir> cd;
  std::unique_ptr<ModellApplication> app;

  // `gridEdits`: pieces of grid files of the copy replaced, each (file below grids/, from, to) for all its
  // occurrences.
  explicit InProcessRun(const std::string& control,
                        const std::vector<std::array<std::string, 3>>& gridEdits = {},
                        const std::function<void(const testutil::ScratchDir&)>& prepare = nullptr) {
    testutil::CopyExampleBasin(dir.path());
    if (prepare) prepare(dir);
    testutil::WriteFile(dir.file("run.ctl"), control);
    for (const auto& [file, from, to] : gridEdits) {
      std::string text = testutil::ReadFile(dir.file("grids/" + file));
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
      testutil::WriteFile(dir.file("grids/" + file), text);
    }
    cd = std::make_unique<testutil::ChangeDir>(dir.path());
    log = std::make_unique<DiagnosticsLog>(dir.file("d.xml"), DiagnosticsLog::WARNING, &console);
    char program[] = "tavrelrzo", file[] = "run.ctl";
    char* argv[] = {program, file, nullptr};
    app = std::make_unique<ModellApplication>(log.get(), 2, argv, 1);
  }
  ~InProcessRun() {
    if (app) app->ClearMemory();
    app.reset();
  }
  double** Grid(const char* name) const {
    for (const GridEntry& e : app->registry)
      if (e.gridName == name) return e.grid;
    return nullptr;
  }
  double*** Stack(const char* name) const {
    for (const GridEntry& e : app->registry)
      if (e.gridName == name) return e.stack;
    return nullptr;
  }
};

// Sums over the cells of the basin, mm (every cell has the same area).
struct BasinSums {
  const InProcessRun& run;
  double** zones;
  long rows, cols;
  explicit BasinSums(const InProcessRun& r)
      : run(r), zones(r.app->registry[1].grid), rows(r.app->settings.nrows), cols(r.app->settings.ncols) {}
  template <class F>
  double Sum(F&& f) const {
    double s = 0;
    for (long i = 1; i <= rows; ++i)
      for (long j = 1; j <= cols; ++j)
        if (zones[i][j] != -9999) s += f(i, j);
    return s;
  }
  double Sum(const char* grid) const {
    double** g = run.Grid(grid);
    EXPECT_NE(g, nullptr) << grid;
    return g ? Sum([&](long i, long j) { return g[i][j]; }) : 0.0;
  }
  // A grid of a model the run may leave switched off: nothing stored there without it.
  double SumIfPresent(const char* grid) const { return run.Grid(grid) ? Sum(grid) : 0.0; }
  // Every store of water on and in the land: snow, interception, the soil columns, their ponds and the
  // water left on the surface.
  double Stored() const {
    const unsatzonmodellklasse& u = *run.app->unsatzone;
    double*** theta = run.Stack("theta");
    double** soilTypes = run.Grid("soil_types");
    const double soil = Sum([&](long i, long j) {
      const SoilTableEntry& s = run.app->settings.soilTable[long(soilTypes[i][j])];
      double w = 0;
      for (int l = 1; l <= u.maxLayers; ++l) w += 1000 * s.thickness[size_t(SoilLayer(s, l))] * theta[i][j][l];
      return w;
    });
    return soil + Sum("snowstorage_solid") + Sum("snowstorage_liquid") + SumIfPresent("interception_storage1") +
           Sum("ponding_storage") + Sum("SurfStorSiltingUp");
  }
};

// The water balance of the land over a run, fed by the application's observer after every soil sub-step
// and every step. In: precipitation (irrigation included) less the part of it the pumps took out of the
// soil columns, and what a column did not give of what groundwater asked of it (which it still owes: it is
// asked again in the next sub-step). Out: evaporated or transpired, handed to the rivers (direct flow,
// which surface routing delivers to river cells, interflow, exfiltration less infiltration), and gone
// through groundwater, whose lateral flow sums to what leaves at the fixed head. Groundwater solves its
// lateral flow before the columns give its water: what it asked of them in the last sub-step of the run is
// still to be given at the end, what it asked at the start was left by the state the run started from.
struct LandBalance {
  const InProcessRun& run;
  const BasinSums& b;
  double** baseflow;
  double substepMm;
  double stored0, pending0;
  double precipitation = 0, pumped = 0, evapotranspiration = 0, rivers = 0, groundwater = 0, shortfall = 0;
  double given = 0;  // what the columns gave of it ("baseflow_given", mm)

  LandBalance(const InProcessRun& r, const BasinSums& basin)
      : run(r),
        b(basin),
        baseflow(r.Grid("baseflow")),
        substepMm(r.app->groundwater->SubstepSeconds() * 1000),
        stored0(b.Stored()),
        pending0(Pending()) {}
  double Pending() const { return b.Sum([&](long i, long j) { return baseflow[i][j]; }) * substepMm; }
  // After soil sub-step `substep` (from 1), or after the step (0).
  void Observe(int substep) {
    if (substep > 0) {
      if (substep == 1) pumped += b.Sum("irrigation_pumped");
      rivers += b.Sum("directflow") + b.Sum("interflow") + b.Sum("river_exfiltration") - b.Sum("river_infiltration");
      groundwater += Pending();
      shortfall += b.Sum("gw_baseflow_shortfall");
      given += b.Sum("baseflow_given");
    } else {
      precipitation += b.Sum("precipitation");
      evapotranspiration += b.Sum("real_transpiration0");
    }
  }
  // In minus out minus what the land holds more, mm summed over the cells.
  double Residual() const {
    return precipitation - pumped + shortfall -
           (evapotranspiration + rivers + groundwater - Pending() + pending0 + b.Stored() - stored0);
  }
};

}  // namespace

// Interception before the snow model (method 11): the snow model takes its throughfall, and the soil the
// snow cover's outflow, which silting-up changes in place.
const std::pair<std::string, std::string> kInterceptionFirst{
    "[interception_model]\n1      flow control\n$time  time interval in minutes\n1      method",
    "[interception_model]\n1      flow control\n$time  time interval in minutes\n11     method"};
const std::pair<std::string, std::string> kNoInterception{"[interception_model]\n1      flow control",
                                                          "[interception_model]\n0      flow control"};

// Over five days of hourly steps of two soil sub-steps with every sub-model on, every drop of precipitation
// and irrigation is found again: on the land (LandBalance), and in the rivers, where what routing was
// handed left at the outlet, was abstracted, went to irrigation from the reservoir and the river, soaked
// into the soil from the brook, or is held by the channels and the reservoirs.
// The same with the layered snow pack, whose water the columns take instead of the water input: the pack
// receives the rain that interception and silting-up let through, not the rain that fell (which counted
// the interception's storage gain and evaporation twice, 0.56 mm in these five days). Where the input grid
// of the soil is the snow cover's outflow itself (interception off, or before the snow model), silting-up
// changes it in place: the pack takes what silting-up passed on of it, not the outflow before (which counted
// silting-up's direct runoff twice and lost the surface water it handed on, 0.2 mm a cell).
// The example with every process on (basin_full.ctl: the pack, and internal abstractions by rule that move
// water from the west outlet and from the reservoir to internal inflows) closes its balance as well.
// The fixed head of the outlet 3 m below the ground, under the 2.4 m soil columns, with a conductivity of
// 1e-2 m/s, by the line solver and by the relaxation: the columns around it give all they hold, which they
// lose a little of within their next sub-step; the balance holds with what they owe. (Drained, the columns
// give the orchard's pumps no water, and what runs off is soon at the outlet.)
struct BalanceCase {
  const char* name;
  const char* control;
  std::vector<std::pair<std::string, std::string>> edits;
  bool interception = true;
  bool pack = false;
  std::vector<std::array<std::string, 3>> gridEdits = {};
  bool drained = false;
};

const std::pair<std::string, std::string> kConductiveX{"gw_k_x_1    1 readcode = 0 defaultValue = 1e-4",
                                                       "gw_k_x_1    1 readcode = 0 defaultValue = 1e-2"};
const std::pair<std::string, std::string> kConductiveY{"gw_k_y_1    1 readcode = 0 defaultValue = 1e-4",
                                                       "gw_k_y_1    1 readcode = 0 defaultValue = 1e-2"};
const std::pair<std::string, std::string> kRelaxation{"2      method: line solver", "1      method: relaxation"};
const std::array<std::string, 3> kFixedHeadBelowTheColumns{"gw_fixed_head.asc", "483.5", "481.5"};

void PrintTo(const BalanceCase& k, std::ostream* os) { *os << k.name; }

class LateralBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(LateralBalance, TheWaterBalanceOfTheBasinClosesOverARun) {
  const BalanceCase& k = GetParam();
  const bool layeredSnow = k.pack;
  InProcessRun run(ExampleControl(k.edits, k.control), k.gridEdits);
  BasinSums b(run);
  ModellApplication& a = *run.app;
  for (teilmodellklasse* m : std::initializer_list<teilmodellklasse*>{
           a.snow.get(), a.irrigation.get(), a.siltingUp.get(), a.unsatzone.get(), a.surfaceRouting.get(),
           a.groundwater.get(), a.routing.get()})
    ASSERT_TRUE(IsActive(m));
  ASSERT_EQ(IsActive(a.interception.get()), k.interception);
  ASSERT_EQ(a.unsatzone->IsLayeredSnowActive() != 0, layeredSnow);
  ASSERT_EQ(a.groundwater->GetFlowControlParameter(), 1);
  ASSERT_EQ(a.groundwater->SubstepSeconds(), 1800);
  double** siltingTaken = run.Grid("SiltingUpInputTaken");
  ASSERT_NE(siltingTaken, nullptr);
  LandBalance land(run, b);
  double siltingRunoff = 0, delivered = 0, boundary = 0, exfiltration = 0;
  // The largest snow pack of a step, and the interception evaporation and storage gain and silting-up's
  // change of the water input in the steps the pack held snow (mm summed over the cells).
  double packPeak = 0, interceptedUnderSnow = 0, siltingUnderSnow = 0;
  double storedOnLeaves = b.SumIfPresent("interception_storage1");
  testutil::RoutingBalance routed;
  routed.Begin(a);
  // Overland flow's runoff concentration: the direct runoff delivered to river cells and the interflow it
  // took in, against what it handed on and what is still in transit (mm weighted by the relative cell
  // area, summed over the cells; a subbasin's mm count with the summed weights of its cells).
  surfaceroutingclass& surface = *a.surfaceRouting;
  double** weight = run.Grid("RelCellArea");
  ASSERT_NE(weight, nullptr);
  std::vector<double> subbasinWeight(size_t(surface.zoneCount) + 1, 0.0);
  for (int i = 1; i <= surface.zoneCount; ++i)
    subbasinWeight[size_t(i)] =
        b.Sum([&](long r, long c) { return b.zones[r][c] == a.unsatzone->zoneTable[i].code ? weight[r][c] : 0.0; });
  double concentrated = 0, handedOn = 0;
  a.observer = [&](int substep) {
    land.Observe(substep);
    if (substep > 0) {
      if (substep == 1) routed.Irrigated(a);
      if (substep == a.unsatzone->GetInnerIterations()) routed.TakenBySoil(a);
      delivered += b.Sum("directflow");
      exfiltration += b.Sum("river_exfiltration");
      double** directflow = run.Grid("directflow");
      double** interflow = run.Grid("interflow");
      concentrated += b.Sum([&](long r, long c) { return weight[r][c] * (directflow[r][c] + interflow[r][c]); });
    } else {
      for (int i = 1; i <= surface.zoneCount; ++i)
        handedOn += (surface.qdOut[0][i] + surface.qiOut[0][i]) * subbasinWeight[size_t(i)];
      boundary += b.Sum("gw_boundary_outflow");
      const double pack = b.Sum("snowstorage_solid") + b.Sum("snowstorage_liquid");
      const double leaves = b.SumIfPresent("interception_storage1");
      packPeak = std::max(packPeak, pack);
      if (pack > 0) {
        interceptedUnderSnow += b.SumIfPresent("interception_evaporation0") + leaves - storedOnLeaves;
        siltingUnderSnow += b.Sum([&](long i, long j) { return std::fabs(siltingTaken[i][j]); });
      }
      storedOnLeaves = leaves;
      siltingRunoff += b.Sum("DirectRunoffSiltingUp");
      routed.HandedIn(a);
      routed.StepOut(a);
    }
  };
  EXPECT_EQ(a.run(), 0);
  const double cells = b.Sum([](long, long) { return 1.0; });
  // Every part takes part (mm per cell of the basin).
  EXPECT_GT(land.precipitation / cells, 30);
  EXPECT_GT(land.evapotranspiration / cells, 5);
  EXPECT_GT(siltingRunoff / cells, 1);
  EXPECT_GT(delivered / cells, 0.1);
  EXPECT_GT(land.groundwater / cells, 0.1);
  EXPECT_GT(exfiltration / cells, 0.1);
  EXPECT_GE(routed.taken, 0);
  EXPECT_GE(land.shortfall, 0);
  if (!k.drained) {
    EXPECT_GT(land.pumped / cells, 0.1);
  }
  EXPECT_GT(routed.granted, 0);
  EXPECT_GT(routed.out, 0);
  // What is left is the iteration error of the water levels of overland flow (iterated to 1e-6 m): about
  // 1e-7 mm per cell.
  EXPECT_NEAR(land.Residual() / cells, 0.0, 1e-5) << run.console.str().substr(0, 2000);
  EXPECT_NEAR(routed.Residual(a), 0, 1e-12 * routed.in) << routed.Terms(a);
  // The routing model's own count of the water its network holds (its table network.sta) is the one this
  // balance closes with.
  const double held = testutil::RoutingBalance::Stored(a);
  EXPECT_NEAR(a.routing->NetworkWaterM3()[0], held, 1e-9 * std::fabs(held));
  // The canal and the pump of the full example moved water inside the network.
  if (std::string(k.control) == "basin_full.ctl") {
    EXPECT_GT(routed.moved, 100);
    EXPECT_GT(routed.pumped, 100);
  }
  if (layeredSnow) {
    // The pack held snow, interception kept water and silting-up changed the water input while it did.
    EXPECT_GT(packPeak / cells, 5);
    if (k.interception) {
      EXPECT_GT(interceptedUnderSnow / cells, 0.01);
    }
    EXPECT_GT(siltingUnderSnow / cells, 0.1);
  }
  // What groundwater moved out of the columns left through the fixed head at the outlet: the run says so
  // in its grid and in its table by zone (mm over the basin per step, six digits a row). What it asked of
  // the columns besides is what they owed it.
  EXPECT_NEAR(boundary + land.shortfall, land.groundwater, 1e-9 * land.groundwater);
  // Each sub-step the columns gave, in mm, what groundwater asked of them as a rate in the sub-step before,
  // but what they still owe: from the rate the state started with to the one the last sub-step asked.
  EXPECT_NEAR(land.given + land.shortfall, land.pending0 + land.groundwater - land.Pending(), 1e-9 * land.groundwater);
  // The soil columns write "baseflow", once a step; groundwater writes its own grids only.
  for (const GridEntry& e : a.registry) {
    if (e.gridName == "baseflow") {
      EXPECT_EQ(e.stepCount, 120);
    }
  }
  // What reached overland flow's runoff concentration was handed on to routing or is in transit at the end,
  // as the run's table of it says (mm over each subbasin, six digits).
  const std::vector<double> transit = surface.transit;
  double inTransit = 0;
  for (int i = 1; i <= surface.zoneCount; ++i) inTransit += transit[size_t(i)] * subbasinWeight[size_t(i)];
  if (!k.drained) {
    EXPECT_GT(inTransit, 0.01 * concentrated);
  }
  EXPECT_NEAR(concentrated, handedOn + inTransit, 1e-9 * concentrated);
  run.app->ClearMemory();  // the end of the run writes the tables
  run.app.reset();
  double table = 0;
  const std::vector<std::string> rows = testutil::Lines(testutil::ReadFile(run.dir.file(testutil::ExampleOutputFolder(k.control) + "/gwbound.sta")));
  ASSERT_EQ(rows.size(), 3u + 120u);
  for (size_t i = 3; i < rows.size(); ++i) table += std::stod(rows[i].substr(rows[i].rfind('\t') + 1));
  EXPECT_NEAR(table * cells, boundary, 120 * 5e-7 * cells);
  const std::vector<std::string> transitRows =
      testutil::Lines(testutil::ReadFile(run.dir.file(testutil::ExampleOutputFolder(k.control) + "/srtransit.sta")));
  ASSERT_EQ(transitRows.size(), 3u + 120u);
  std::istringstream last(transitRows.back());
  double field = 0;
  for (int f = 0; f < 4; ++f) last >> field;  // the date
  for (size_t i = 1; i < transit.size(); ++i) {
    last >> field;
    EXPECT_NEAR(field, transit[i], 5e-7) << "subbasin " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LateralModels, LateralBalance,
    ::testing::Values(
        BalanceCase{"Example", "basin.ctl", {kTwoSubsteps}},
        BalanceCase{"WithTheLayeredSnowPack", "basin.ctl", {kTwoSubsteps, kLayeredSnow}, true, true},
        BalanceCase{"WithThePackUnderInterceptionFirst", "basin.ctl", {kTwoSubsteps, kLayeredSnow, kInterceptionFirst},
                    true, true},
        BalanceCase{"WithThePackWithoutInterception", "basin.ctl", {kTwoSubsteps, kLayeredSnow, kNoInterception}, false,
                    true},
        BalanceCase{"FullExample", "basin_full.ctl", {kTwoSubsteps}, true, true},
        BalanceCase{"FixedHeadBelowTheColumns", "basin.ctl", {kTwoSubsteps, kConductiveX, kConductiveY}, true, false,
                    {kFixedHeadBelowTheColumns}, true},
        BalanceCase{"FixedHeadBelowTheColumnsRelaxation", "basin.ctl",
                    {kTwoSubsteps, kConductiveX, kConductiveY, kRelaxation}, true, false, {kFixedHeadBelowTheColumns},
                    true}),
    [](const ::testing::TestParamInfo<BalanceCase>& info) { return std::string(info.param.name); });

// A closed basin: no rain, no evaporation (the HAMON factors at 0). The orchard of the west subbasin pumps
// 24 mm a day on 2 and 4 June; its water only moves from the saturated part of its soil columns onto
// their surface, so the land's water (what it holds and what it gave away) is what the field brought in
// from the rivers, with and without pumping. Pumped water that no store gave would show here: 3.47 mm over
// the subbasin make 3.43 mm more water in the basin.
TEST(LateralModels, PumpingFromGroundwaterMakesNoWaterInAClosedBasin) {
  for (const bool pumping : {true, false}) {
    SCOPED_TRACE(pumping);
    std::vector<std::pair<std::string, std::string>> changes = {
        {"1.0    scaling factor\nprecipitation_idw.sta", "0.0    scaling factor\nprecipitation_idw.sta"},
        {"1.0    scaling factor\nprecipitation_nearest.sta", "0.0    scaling factor\nprecipitation_nearest.sta"},
        {"1      method: Penman-Monteith\n0.30 0.32 0.34 0.36 0.38 0.40 0.42 0.44 0.46 0.48 0.50 0.52",
         "2      method: HAMON\n0 0 0 0 0 0 0 0 0 0 0 0"}};
    if (!pumping) changes.push_back({"2 orchard 1 1 20 3.45 2  6 2 24  6 4 24", "2 orchard 1 1 20 3.45 2  7 2 24  7 4 24"});
    InProcessRun run(ExampleControl(changes));
    BasinSums b(run);
    ModellApplication& a = *run.app;
    LandBalance land(run, b);
    double** codes = run.Grid("irrigation_codes");
    double orchard = 0;  // mm summed over the orchard's cells: the precipitation there is the pumps' water
    a.observer = [&](int substep) {
      land.Observe(substep);
      if (substep == 0) orchard += b.Sum([&](long i, long j) { return codes[i][j] == 2 ? run.Grid("precipitation")[i][j] : 0.0; });
    };
    EXPECT_EQ(a.run(), 0);
    const double cells = b.Sum([](long, long) { return 1.0; });
    EXPECT_EQ(land.evapotranspiration, 0);
    EXPECT_NEAR(orchard / 166, pumping ? 2 * 24.0 * 12 / 166 : 0.0, 1e-9);
    // The field's water came from the rivers, the orchard's from the soil columns below it: counted as
    // coming from outside, it would be found again in the land as water made.
    const double made = -(land.Residual() + land.pumped - orchard);
    EXPECT_NEAR(made / cells, 0.0, 1e-5) << run.console.str().substr(0, 2000);
    EXPECT_NEAR(land.pumped, orchard, 1e-9 * std::max(1.0, orchard));
  }
}

// The example with two soil sub-steps, split at the end of day 3: silting-up's crust, the water left on
// the surface, the groundwater exchange still to be given and surface routing's travel-time queues carry
// over with the soil columns and the tracers of all of them, so the second half goes on as the whole run
// does. The water in transit to the outlet, which the state of the queues and storages gives, continues
// with them: the second half's table of it is the whole run's from the split on.
TEST(LateralModels, AWarmStartWithTwoSoilSubstepsContinuesExactly) {
  const testutil::WarmStartRuns runs({kTwoSubsteps}, testutil::ExampleStateReading(), testutil::ExampleStateFiles(),
                                     4);
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  int rows = 0;
  for (const std::string& line : testutil::Lines(testutil::ReadFile(runs.split.file("output/srtransit.sta")))) {
    int y = 0, m = 0, d = 0, h = 0;
    double west = 0, east = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d %lf %lf", &y, &m, &d, &h, &west, &east) != 6) continue;
    ++rows;
    EXPECT_GT(west, 0.01) << line;
    EXPECT_GT(east, 0.01) << line;
  }
  EXPECT_EQ(rows, 48);
}

// Without silting-up surface routing keeps the concentration of the water it leaves on the surface itself,
// in the tracer's storage grid of the model (nitSurfa.stk), which the soil columns take with that water in
// the next soil sub-step: a warm start reads it back, so the part after the split goes on as the whole run
// does. The example's rain of the afternoon of day 2, forty times as heavy, leaves water on the surface at
// the end of 16 h (without silting-up the soil takes in the example's own rain whole).
TEST(LateralModels, AWarmStartWithoutSiltingUpCarriesTheSurfaceWatersTracer) {
  const testutil::Edits edits{kTwoSubsteps,
                              {"1      flow control: the rain seals the tilled soil of the grassland",
                               "0      flow control: silting-up off"}};
  testutil::Edits reading = testutil::ExampleStateReading();
  reading.push_back({"0               read control parameter for storage grids\nsrstor.sta",
                     "1               read control parameter for storage grids\nsrstor.sta"});
  std::vector<std::string> files;
  for (const std::string& f : testutil::ExampleStateFiles())
    if (f != "rainpause.bin" && f != "ekin.bin" && f != "tsbb.bin" && f != "sdisp.bin" && f != "nitSilti.stk")
      files.push_back(f);
  files.push_back("nitSurfa.stk");
  const auto downpour = [](const testutil::ScratchDir& dir) {
    const std::string path = dir.file("meteo/precipitation.txt");
    std::string text;
    for (const std::string& line : testutil::Lines(testutil::ReadFile(path))) {
      std::istringstream in(line);
      int y = 0, m = 0, d = 0, h = 0;
      if (!(in >> y >> m >> d >> h) || y != 2005 || d != 2 || h < 12) {
        text += line + "\n";
        continue;
      }
      text += std::to_string(y) + "\t" + std::to_string(m) + "\t" + std::to_string(d) + "\t" + std::to_string(h);
      for (double mm = 0; in >> mm;) {
        char number[32];
        std::snprintf(number, sizeof number, "\t%g", 40 * mm);
        text += number;
      }
      text += "\n";
    }
    testutil::WriteFile(path, text);
  };
  const testutil::WarmStartRuns runs(edits, reading, files, {{2, 17}}, {2, 12}, {2, 18}, downpour);
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
}

namespace {
// The routed outlet (mm) of the example with a second, confined groundwater layer under the soil's (10 m,
// K 5e-4 m/s, storage coefficient S, leakage 1e-6 1/s) on the relaxation (its sweeps stopping at changes of
// a tenth of a millimetre), over `days` days of `substeps` soil sub-steps. With one sub-step it checks
// every step at every cell: no head of the lower layer a metre away and back in the next step, the heads
// of layer 1 between the soil's bottom and the ground (with the ponds' water on it, as with one layer).
double OutletWithASecondLayer(double S, int substeps, int days) {
  char storage[64];
  std::snprintf(storage, sizeof storage, "%g", S);
  const std::string layer2 =
      "aquifer2.asc aquifer_thickness_2 1 readcode = 0 defaultValue = 10\n"
      "gw_kx2.asc gw_k_x_2 1 readcode = 0 defaultValue = 5e-4\n"
      "gw_ky2.asc gw_k_y_2 1 readcode = 0 defaultValue = 5e-4\n"
      "gw_storage2.asc gw_storage_coeff_2 1 readcode = 0 defaultValue = " + std::string(storage) + "\n"
      "gw_fixh2.asc gw_boundary_fix_h_2 1 readcode = 0 defaultValue = -9999\n"
      "gw_fixq2.asc gw_boundary_fix_q_2 1 readcode = 0 defaultValue = -9999\n"
      "gw_kolm1.asc gw_kolmation_1 1 readcode = 0 defaultValue = 1e-6\n";
  InProcessRun run(ExampleControl(
      {{"[standard_grids]\n18\n", "[standard_grids]\n25\n"},
       {"regions.asc regression_regions 0", layer2 + "regions.asc regression_regions 0"},
       {"5     end day", std::to_string(days) + "     end day"},
       {"[soil_surface_groundwater_substeps]\n1\n",
        "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n"},
       {"2      method: line solver", "1      method: relaxation"},
       {"0.000001  maxerror_allowed (m)", "0.0001  maxerror_allowed (m)"},
       {"1      number of layers", "2      number of layers"},
       {"gwbal.asc   balance\n0           write code\n",
        "gwbal.asc   balance\n0           write code\ngwhead2.bin\n0\ngwqx2.asc\n0\ngwqy2.asc\n0\ngwbal2.asc\n0\n"}}));
  BasinSums b(run);
  ModellApplication& a = *run.app;
  EXPECT_TRUE(a.groundwater);
  if (!a.groundwater) return 0;
  const gwflowclass& g = *a.groundwater;
  EXPECT_EQ(g.layerCount, 2);
  double** E = run.Grid("[elevation_model]");
  const size_t cells = size_t(b.rows + 1) * size_t(b.cols + 1);
  std::vector<double> last(cells, 0.0), moved(cells, 0.0);
  long swings = 0, steps = 0;
  double aboveGround = -1e9, belowBottom = -1e9;
  a.observer = [&](int substep) {
    if (substep != 0 || substeps != 1) return;
    b.Sum([&](long i, long j) {
      const size_t at = size_t(i) * size_t(b.cols + 1) + size_t(j);
      const double h1 = g.layers[1].h[i][j], h2 = g.layers[2].h[i][j];
      aboveGround = std::max(aboveGround, h1 - E[i][j]);
      belowBottom = std::max(belowBottom, E[i][j] - 2.4 - h1);
      const double d = h2 - last[at];
      if (steps > 0 && std::fabs(d) > 1 && std::fabs(moved[at]) > 1 && d * moved[at] < 0) ++swings;
      moved[at] = steps > 0 ? d : 0.0;
      last[at] = h2;
      return 0.0;
    });
    ++steps;
  };
  EXPECT_EQ(a.run(), 0) << run.console.str().substr(0, 2000);
  run.app->ClearMemory();  // the end of the run writes the tables
  run.app.reset();
  if (substeps == 1) {
    EXPECT_EQ(steps, 24 * days);
    EXPECT_EQ(swings, 0);
    EXPECT_LT(aboveGround, 0.1);  // what the ponds hold, as with one layer
    EXPECT_LE(belowBottom, 1e-9);
  }
  double outlet = 0;
  for (double mm : testutil::ReadBasinTable(run.dir.file("output"), "routed.sta", true).mm) outlet += mm;
  return outlet;
}
}  // namespace

// The example with a second, confined groundwater layer: with one hourly sub-step the lower layer follows
// the layer above without swinging and layer 1 stays within the soil (checked every step at every cell, for
// a lower layer of storage 1e-3 over two days and of 1e-6, which the leakage binds to the layer above
// within a second, over the five days), and the routed outlet of the five days with 1e-6 lies within 10 %
// of the one with 2 sub-steps (it does of 60 too: 188.6 against 190.3 mm; at 1e-3 179.7 against 181.6 mm).
// With the leakage fixed from the start heads and a lower layer storing by 1e-6 also below its top, the
// lower layer swung between its bottom and layer 1's head in nearly every cell, layer 1 stood up to 2.3 m
// above the ground, and the outlet was 80.6 mm with 1 sub-step against 161.4 mm with 60. Under the
// sanitizers the lower layer of 1e-6 runs two days with one sub-step and the comparison of the outlets
// is left to the optimised build.
TEST(LateralModels, TwoGroundwaterLayersSettleWithHourlySteps) {
  {
    SCOPED_TRACE("S 1e-3");
    OutletWithASecondLayer(1e-3, 1, 2);
  }
  SCOPED_TRACE("S 1e-6");
  if (testutil::kSanitized) {
    OutletWithASecondLayer(1e-6, 1, 2);
    return;
  }
  const double one = OutletWithASecondLayer(1e-6, 1, 5), two = OutletWithASecondLayer(1e-6, 2, 5);
  EXPECT_GT(two, 100.0);
  EXPECT_NEAR(one, two, 0.1 * two);
}

namespace {
// The example's five days of station data repeated over `days` days, the dates running on.
void RepeatStationData(const testutil::ScratchDir& dir, int days) {
  for (const char* name : {"air_humidity", "global_radiation", "precipitation", "sunshine_duration", "temperature",
                           "wind_speed"}) {
    const std::string path = dir.file(std::string("meteo/") + name + ".txt");
    std::string text;
    std::vector<std::string> values;  // the values of each hour, after its date
    for (const std::string& line : testutil::Lines(testutil::ReadFile(path))) {
      std::istringstream in(line);
      int y = 0, m = 0, d = 0, h = 0;
      if (in >> y >> m >> d >> h && y == 2005) {
        std::string rest;
        std::getline(in, rest);
        values.push_back(rest);
      } else {
        text += line + "\n";
      }
    }
    ASSERT_EQ(values.size(), 5u * 24u) << name;
    long d = 1, m = 6, y = 2005;
    for (int day = 0; day < days; ++day) {
      for (int h = 0; h < 24; ++h)
        text += std::to_string(y) + "\t" + std::to_string(m) + "\t" + std::to_string(d) + "\t" + std::to_string(h) +
                values[size_t((day % 5) * 24 + h)] + "\n";
      NextDay(d, m, y);
    }
    testutil::WriteFile(path, text);
  }
}

const std::pair<std::string, std::string> kNoRain[] = {
    {"1.0    scaling factor\nprecipitation_idw.sta", "0.0    scaling factor\nprecipitation_idw.sta"},
    {"1.0    scaling factor\nprecipitation_nearest.sta", "0.0    scaling factor\nprecipitation_nearest.sta"}};
const std::pair<std::string, std::string> kDoubleRain[] = {
    {"1.0    scaling factor\nprecipitation_idw.sta", "2.0    scaling factor\nprecipitation_idw.sta"},
    {"1.0    scaling factor\nprecipitation_nearest.sta", "2.0    scaling factor\nprecipitation_nearest.sta"}};
const std::pair<std::string, std::string> kSoilAt10{"soilini = 4 gwini = 2", "soilini = 10 gwini = 0"};
const std::pair<std::string, std::string> kEvaporating{"Nitrate non_radioactive non_evaporating",
                                                       "Nitrate non_radioactive evaporating"};
const std::pair<std::string, std::string> kNoEvapotranspiration{
    "1      method: Penman-Monteith\n0.30 0.32 0.34 0.36 0.38 0.40 0.42 0.44 0.46 0.48 0.50 0.52",
    "2      method: HAMON\n0 0 0 0 0 0 0 0 0 0 0 0"};

// The grids the columns' nitrate is booked from: their stack, the concentrations of direct runoff and
// interflow, the rain with its concentration, and groundwater's exchange with its layer 1's concentration.
struct ColumnNitrateGrids {
  double*** nitrate;
  double **direct, **interflow, **rain, **rainConc, **baseflow, **groundwaterConc;
};
ColumnNitrateGrids ColumnNitrateGridsOf(const InProcessRun& run) {
  return {run.Stack("concstor_tracer_1_unsatzon_model"), run.Grid("_CONC_QD_1_"),
          run.Grid("_CONC_QI_1_"),                       run.Grid("precipitation"),
          run.Grid("concflux_tracer_1_input"),           run.Grid("baseflow"),
          run.Grid("concstor_tracer_1_layer_1_groundwater_flow")};
}
}  // namespace

// The example with only the soil columns and groundwater's lateral flow moving its nitrate: interception,
// snow, silting-up, overland flow, irrigation, the river exchange and the fixed head off.
std::vector<std::pair<std::string, std::string>> OnlyColumnsAndGroundwater(int substeps) {
  return {kNoInterception,
          {"[snow_model]\n1      flow control", "[snow_model]\n0      flow control"},
          {"1      flow control: the rain seals", "0      flow control: the rain seals"},
          {"1      flow control: overland flow to the brook", "0      flow control: overland flow to the brook"},
          {"1      flow control: a field in the east", "0      flow control: a field in the east"},
          {"2      surface water interaction", "0      surface water interaction"},
          {"gw_fixed_head.asc gw_boundary_fix_h_1 0",
           "gw_fixed_head.asc gw_boundary_fix_h_1 1 readcode = 0 defaultValue = -9999"},
          {"[soil_surface_groundwater_substeps]\n1\n",
           "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n"}};
}

// A case of the nitrate between the soil columns and lateral groundwater flow.
struct TracerExchangeCase {
  const char* name;
  int days;
  std::vector<std::pair<std::string, std::string>> edits;
  int substeps = 1;
  bool evaporating = false;  // the nitrate held as the concentrations of the water, without evaporation
};
void PrintTo(const TracerExchangeCase& k, std::ostream* os) { *os << k.name; }
class TracerExchange : public ::testing::TestWithParam<TracerExchangeCase> {};

// The example's nitrate (which neither evaporates nor decays) between the soil columns and lateral
// groundwater flow, whose layer 1 is the columns' saturated part: every soil sub-step the tracer the columns
// hold, their surface stores included, less the tracer of the water they are still to give groundwater (or
// plus what they are still to take from it: groundwater's rate at the concentration its layer 1 mixed to,
// which that water carries when the columns move it), changes by what entered with the rain less what left
// with their direct flow and interflow, within round-off, while groundwater moves tens of mm a cell from the
// hillsides into the valley. The rest of the example that would add to it or take from it is off: interception, snow,
// silting-up, overland flow, irrigation, the river exchange and the fixed head. Five dry days, forty wet days
// (rain doubled, the soil water at 10 mg/l and groundwater at 0), ten of them with four soil sub-steps, and a
// conductivity of 5e-4 m/s with the table in the deepest layer. To 1e-13 of what the columns hold: were
// groundwater to set the layers below the table to its own concentration before each flow, what the drained
// water carries would go to no one and what rises would come at the concentration the cell it rises in
// mixed to with its own water, and the columns would lose 70 kg of the 7,582 kg they hold in the dry days,
// 734 kg of 8,335 kg in the wet ones (262 kg in the ten days of four sub-steps) and 82 kg of 22,359 kg at
// 5e-4 m/s. The nitrate made evaporating (held as the concentrations of the layers' water, without
// evapotranspiration, which would take it away) closes the same way in the wet days: were the exchange's
// water to leave a layer at the layer's concentration instead of at groundwater's, which groundwater has
// moved on, it would drift by 7e-4 of what the columns hold in the forty days. Under the sanitizers the runs
// are two days long.
TEST_P(TracerExchange, TheColumnsKeepTheirTracerAsGroundwaterMovesTheWater) {
  const TracerExchangeCase& k = GetParam();
  const int days = testutil::UnderSanitizers(std::min(k.days, 2), k.days);
  std::vector<std::pair<std::string, std::string>> edits = OnlyColumnsAndGroundwater(k.substeps);
  edits.insert(edits.end(), k.edits.begin(), k.edits.end());
  // The run ends on the last day (June has 30).
  edits.push_back({"23    end hour\n5     end day\n6     end month",
                   "23    end hour\n" + std::to_string(days > 30 ? days - 30 : days) + "     end day\n" +
                       (days > 30 ? "7" : "6") + "     end month"});
  InProcessRun run(ExampleControl(edits), {}, [&](const testutil::ScratchDir& d) { RepeatStationData(d, days); });
  BasinSums b(run);
  ModellApplication& a = *run.app;
  ASSERT_FALSE(IsActive(a.interception.get()));
  ASSERT_FALSE(IsActive(a.snow.get()));
  ASSERT_EQ(a.groundwater->GetFlowControlParameter(), 1);
  const auto [nitrate, direct, interflow, rain, rainConc, baseflow, groundwaterConc] = ColumnNitrateGridsOf(run);
  double*** theta = run.Stack("theta");
  double** soilTypes = run.Grid("soil_types");
  double** pond = run.Grid("ponding_storage");
  double** directWater = run.Grid("directflow");
  double** interflowWater = run.Grid("interflow");
  ASSERT_TRUE(nitrate && direct && interflow && rain && rainConc && baseflow && groundwaterConc);
  const int N = a.unsatzone->maxLayers;
  const double S = k.substeps, substepMm = a.groundwater->SubstepSeconds() * 1000;
  // Amounts, mg/l times mm summed over the cells, less what the columns still give groundwater (a
  // concentration counts with the water of its layer, the surface store's with its pond).
  auto held = [&] {
    return b.Sum([&](long i, long j) {
      const SoilTableEntry& s = a.settings.soilTable[long(soilTypes[i][j])];
      double m = -groundwaterConc[i][j] * baseflow[i][j] * substepMm;
      for (int l = 0; l <= N; ++l)
        m += !k.evaporating ? nitrate[i][j][l]
             : l == 0       ? nitrate[i][j][0] * pond[i][j]
                            : nitrate[i][j][l] * theta[i][j][l] * 1000 * s.thickness[size_t(SoilLayer(s, l))];
      return m;
    });
  };
  const double start = held();
  double in = 0, out = 0, worst = 0, exchanged = 0;
  a.observer = [&](int substep) {
    if (substep == 0) return;
    in += b.Sum([&](long i, long j) { return rain[i][j] / S * rainConc[i][j]; });
    out += b.Sum([&](long i, long j) {
      return k.evaporating ? direct[i][j] * directWater[i][j] + interflow[i][j] * interflowWater[i][j]
                           : direct[i][j] + interflow[i][j];
    });
    exchanged += b.Sum([&](long i, long j) { return std::fabs(baseflow[i][j]) * substepMm; });
    worst = std::max(worst, std::fabs(held() - start - in + out));
  };
  EXPECT_EQ(a.run(), 0) << run.console.str().substr(0, 2000);
  const double cells = b.Sum([](long, long) { return 1.0; });
  EXPECT_GT(exchanged / cells, 2.0 * days);  // mm a cell
  EXPECT_GT(out, 5e-5 * start);
  EXPECT_LE(worst, 1e-9 * std::max(start, in)) << "of " << start;
}

INSTANTIATE_TEST_SUITE_P(
    LateralModels, TracerExchange,
    ::testing::Values(
        TracerExchangeCase{"FiveDryDays", 5, {kNoRain[0], kNoRain[1]}},
        TracerExchangeCase{"FortyWetDays", 40, {kDoubleRain[0], kDoubleRain[1], kSoilAt10}},
        TracerExchangeCase{"TenWetDaysOfFourSubsteps", 10, {kDoubleRain[0], kDoubleRain[1], kSoilAt10}, 4},
        TracerExchangeCase{"FortyWetDaysEvaporating", 40,
                           {kDoubleRain[0], kDoubleRain[1], kSoilAt10, kEvaporating, kNoEvapotranspiration}, 1, true},
        TracerExchangeCase{"TenWetDaysOfFourSubstepsEvaporating", 10,
                           {kDoubleRain[0], kDoubleRain[1], kSoilAt10, kEvaporating, kNoEvapotranspiration}, 4, true},
        TracerExchangeCase{"ConductiveWithTheTableInTheDeepestLayer", 40,
                           {{"gw_k_x_1    1 readcode = 0 defaultValue = 1e-4",
                             "gw_k_x_1    1 readcode = 0 defaultValue = 5e-4"},
                            {"gw_k_y_1    1 readcode = 0 defaultValue = 1e-4",
                             "gw_k_y_1    1 readcode = 0 defaultValue = 5e-4"},
                            {"2      ini_gw_level", "1      ini_gw_level"},
                            {"soilini = 4 gwini = 2", "soilini = 10 gwini = 10"}}}),
    [](const ::testing::TestParamInfo<TracerExchangeCase>& info) { return std::string(info.param.name); });

// A case of the soil columns' nitrate that groundwater moves.
struct ColumnTracerCase {
  const char* name;
  int substeps;
  testutil::Edits edits;
  std::vector<std::array<std::string, 3>> gridEdits;
  double movedOverPassed;  // at least, the tracer moved with the exchange against what the fixed head passed
  bool owing = false;      // columns owe groundwater water in the run
  bool inflow = false;     // the fixed heads bring more water than they let out
};
void PrintTo(const ColumnTracerCase& k, std::ostream* os) { *os << k.name; }
class ColumnTracerMoved : public ::testing::TestWithParam<ColumnTracerCase> {};

// The whole example (rain, ponds, the river exchange, the orchard's pumps, silting-up, overland flow, heat
// transport and two soil sub-steps a step): in every groundwater sub-step the nitrate of the soil columns
// changes by the nitrate that leaves through the fixed head at the outlet, the water it passes
// ("gw_boundary_outflow") at the concentration its cell's layer 1 mixed to, and by the nitrate of the water
// each column has yet to give groundwater or take from it (groundwater's rate for its next sub-step at that
// concentration, which the column moves with the water), and by nothing else (to 1e-13 of what they hold;
// 7.9 kg leave there in the five days), while the columns give and take 175 kg with the water groundwater
// moves between them. The moment between the columns' sub-step (which has moved the water of the last
// exchange) and groundwater's mixing is its progress line of layer 1, which ends once the layer is solved.
// The same with one sub-step a step and the fixed head 3 m below the ground, under the 2.4 m columns, with a
// conductivity of 1e-2 m/s, which drains the columns around it of all they can give: a column that could not
// give all that was asked holds the rest with its tracer, which groundwater moved on with the water already
// (at the concentration of the exchange), until it gives it.
TEST_P(ColumnTracerMoved, GroundwaterMovesTheColumnsTracerAndPassesTheFixedHeadsOn) {
  const ColumnTracerCase& tc = GetParam();
  testutil::ExampleBasin basin;
  basin.Replace("[soil_surface_groundwater_substeps]\n1\n",
                "[soil_surface_groundwater_substeps]\n" + std::to_string(tc.substeps) + "\n");
  if (testutil::kSanitized) basin.Replace("5     end day", "2     end day");  // two days of it there
  for (const auto& [from, to] : tc.edits) basin.Replace(from, to);
  for (const auto& [file, from, to] : tc.gridEdits) {
    std::string text = testutil::ReadFile(basin.dir.file("grids/" + file));
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    testutil::WriteFile(basin.dir.file("grids/" + file), text);
  }
  const long rows = 20, cols = 20;
  // Per cell at the progress line: the nitrate of its column and the water its fixed head passed in the step.
  std::vector<double> column(size_t(rows + 1) * size_t(cols + 1), 0.0), head = column;
  double*** nitrate = nullptr;
  double **conc = nullptr, **boundaryOut = nullptr, **fixedHead = nullptr, **zones = nullptr, **baseflow = nullptr;
  double** owed = nullptr;
  double substepMm = 0;
  int N = 0;
  double worst = 0, moved = 0, passed = 0, held = 0, cells = 0, owing = 0;
  auto columnOf = [&](long r, long c) {
    double m = 0;
    for (int l = 1; l <= N; ++l) m += nitrate[r][c][l];
    return m;
  };
  auto each = [&](auto&& f) {
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c)
        if (zones[r][c] != -9999) f(r, c, size_t(r * (cols + 1) + c));
  };
  basin.Run(
      [&](ModellApplication&, const std::string& line) {
        if (line.find("GWlevel 1,") == std::string::npos) return;
        // What a column owes groundwater it holds with its tracer at the concentration of the exchange.
        each([&](long r, long c, size_t k) {
          column[k] = columnOf(r, c) - conc[r][c] * owed[r][c];
          head[k] = boundaryOut[r][c];
          owing += owed[r][c] > 0;
        });
      },
      [&](ModellApplication&) { each([&](long, long, size_t) { cells += 1; }); },
      [&](ModellApplication& app) {
        for (const GridEntry& e : app.registry)
          if (e.gridName == "concstor_tracer_1_unsatzon_model") nitrate = e.stack;
        conc = testutil::GridOf(app, "concstor_tracer_1_layer_1_groundwater_flow");
        boundaryOut = testutil::GridOf(app, "gw_boundary_outflow");
        fixedHead = testutil::GridOf(app, "gw_boundary_fix_h_1");
        baseflow = testutil::GridOf(app, "baseflow");
        owed = testutil::GridOf(app, "gw_baseflow_shortfall");
        substepMm = app.groundwater->SubstepSeconds() * 1000;
        zones = app.registry[1].grid;
        N = app.unsatzone->maxLayers;
        ASSERT_NE(nitrate, nullptr);
        app.observer = [&](int substep) {
          if (substep == 0) return;
          double change = 0, out = 0, due = 0;  // mg/l times mm summed over the cells
          held = 0;
          each([&](long r, long c, size_t k) {
            const double now = columnOf(r, c);
            change += now - column[k];
            held += now;
            // The water the fixed head passed in this sub-step at its cell's concentration after the mixing.
            if (fixedHead[r][c] != -9999) out += conc[r][c] * (boundaryOut[r][c] - head[k]);
            // What the column still gives groundwater (or takes from it) at that concentration.
            const double exchange = conc[r][c] * baseflow[r][c] * substepMm;
            due += exchange;
            moved += std::fabs(exchange);
          });
          passed += out;
          worst = std::max(worst, std::fabs(change + out - due));
        };
      });
  // mg/l times mm over the cells of a hectare: 1, 5 kg out; in, some 0.1 kg a day
  if (tc.inflow)
    EXPECT_LT(passed, testutil::UnderSanitizers(-10.0, -50.0));
  else
    EXPECT_GT(passed, testutil::UnderSanitizers(100.0, 500.0));
  EXPECT_GT(moved, tc.movedOverPassed * std::fabs(passed));
  if (tc.owing) {
    EXPECT_GT(owing, 10);  // cells and sub-steps
  }
  EXPECT_LE(worst, 1e-13 * held);
  // The run's tables give it: the water the fixed heads passed (gwbound.sta, mm over the basin's cells a step)
  // at its concentration (nitbound.sta, the basin's column by that water), to their printed digits.
  const auto water = tracerlevels::TableRows(basin.dir.file("output/gwbound.sta"));
  const auto boundConc = tracerlevels::TableRows(basin.dir.file("output/nitbound.sta"));
  ASSERT_EQ(water.size(), boundConc.size());
  double booked = 0;
  for (size_t i = 0; i < water.size(); ++i) {
    // Where no water passed on balance there is no concentration.
    EXPECT_EQ(water[i].back() == 0, boundConc[i].back() == -9999) << "row " << i;
    if (boundConc[i].back() != -9999) booked += water[i].back() * boundConc[i].back();
  }
  EXPECT_NEAR(booked * cells, passed, 1e-4 * std::fabs(passed));
}

INSTANTIATE_TEST_SUITE_P(
    LateralModels, ColumnTracerMoved,
    ::testing::Values(ColumnTracerCase{"TheExample", 2, {}, {}, 10},
                      ColumnTracerCase{"TheFixedHeadBelowTheColumns", 1, {kConductiveX, kConductiveY},
                                       {kFixedHeadBelowTheColumns}, 2, true},
                      // the head raised to 486.5 m: the fixed heads bring more than they let out
                      ColumnTracerCase{"TheHeadRaised", 2, {}, {{"gw_fixed_head.asc", "483.5", "486.5"}}, 10, false,
                                       true}),
    [](const ::testing::TestParamInfo<ColumnTracerCase>& info) { return std::string(info.param.name); });

// A warm start from the end state of the version before, whose groundwater put the tracer of the exchange the
// columns still had to give ("baseflow", deltagw.bin) into their layers itself when it moved the water, and
// whose [unsatzon_model] block ends without the line that says whether the columns move it (they do now, at
// the concentration groundwater's layer 1 mixed to): its columns move that water without its tracer in their
// first sub-step. The example with the soil water at 10 mg/l and groundwater at 0 in a closed basin
// (TracerExchange's wet days), split after two days; the state of the version before made from this
// version's as that version writes it (the layers from the table down without the tracer of the water still
// to be given, the line gone; its columns' nitrate is what the version before wrote to 1e-12). From either
// state the columns' nitrate changes after the split by the rain's less what their runoff carried off,
// starting from all they hold less the tracer of what they still give groundwater (of the state of the
// version before: all they hold), to 1e-9 of it as in a continuous run. Moved a second time, the first
// sub-step made 157 g of nitrate (1.9e-5 of the 8.5 t the columns hold) in the second part.
TEST(LateralModels, AWarmStartFromAStateOfTheVersionBeforeMovesTheExchangesTracerOnce) {
  const int days = testutil::UnderSanitizers(1, 2);  // on either side of the split
  std::vector<std::pair<std::string, std::string>> edits = OnlyColumnsAndGroundwater(1);
  for (const auto& e : {kDoubleRain[0], kDoubleRain[1], kSoilAt10}) edits.push_back(e);
  auto firstPart = edits;
  firstPart.push_back({"23    end hour\n5     end day", "23    end hour\n" + std::to_string(days) + "     end day"});
  testutil::ScratchDir first;
  testutil::CopyExampleBasin(first.path());
  testutil::WriteFile(first.file("run.ctl"), ExampleControl(firstPart));
  const testutil::ProcessResult run1 = testutil::RunProcess(TAVRELRZO, {"run.ctl"}, first.path());
  ASSERT_EQ(run1.exitCode, 0) << testutil::Tail(run1.output);
  auto secondPart = edits;
  for (const auto& e : testutil::ExampleStateReading())
    if (e.first.find("flow control") == std::string::npos && e.first.find("start with empty") == std::string::npos &&
        e.first.find("without snow") == std::string::npos && e.first.find("start from 0") == std::string::npos)
      secondPart.push_back(e);
  secondPart.push_back({"0     start hour\n1     start day", "0     start hour\n" + std::to_string(days + 1) + "     start day"});
  secondPart.push_back({"23    end hour\n5     end day", "23    end hour\n" + std::to_string(2 * days) + "     end day"});
  const std::string out = first.file("output/");
  const double substepMm = 3600.0 * 1000;
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "the state of the version before" : "the state as this version writes it");
    double pending = 0;  // the tracer of the exchange still to be given, mg/l times mm over the cells
    InProcessRun run(ExampleControl(secondPart), {}, [&](const testutil::ScratchDir& d) {
      testutil::CopyOutputsToGrids(out, d.path());
      size_t levels = 0, one = 0;
      std::vector<double> nitrate = testutil::BinaryValues(d.file("grids/nitunsat.stk"), levels);
      const std::vector<double> rate = testutil::BinaryValues(d.file("grids/deltagw.bin"), one),
                                table = testutil::BinaryValues(d.file("grids/gwlevel.bin"), one),
                                conc = testutil::BinaryValues(d.file("grids/nit1grou.stk"), one);
      ASSERT_EQ(nitrate.size(), 400 * levels);
      for (size_t cell = 0; cell < rate.size(); ++cell) {
        if (rate[cell] == -9999 || table[cell] == -9999) continue;
        const double moved = conc[cell] * rate[cell] * substepMm;
        pending += std::fabs(moved);
        double* layers = nitrate.data() + cell * levels;
        double held = 0;
        for (size_t l = std::max(size_t(1), size_t(table[cell])); l < levels; ++l) held += layers[l];
        for (size_t l = std::max(size_t(1), size_t(table[cell])); l < levels && held > 0; ++l)
          layers[l] *= (held - moved) / held;
      }
      if (!before) return;
      testutil::WriteBinaryValues(d.file("grids/nitunsat.stk"), nitrate);
      const std::string state = testutil::ReadFile(d.file("grids/storage.ftz_0"));
      const size_t line = state.find("1 (the soil columns move the tracer");
      ASSERT_NE(line, std::string::npos);
      testutil::WriteFile(d.file("grids/storage.ftz_0"),
                          state.substr(0, line) + state.substr(state.find('\n', line) + 1));
    });
    BasinSums b(run);
    ModellApplication& a = *run.app;
    const auto [nitrate, direct, interflow, rain, rainConc, baseflow, groundwaterConc] = ColumnNitrateGridsOf(run);
    ASSERT_TRUE(nitrate && direct && interflow && rain && rainConc && baseflow && groundwaterConc);
    const int N = a.unsatzone->maxLayers;
    auto held = [&](bool lessThePending) {
      return b.Sum([&](long i, long j) {
        double m = lessThePending ? -groundwaterConc[i][j] * baseflow[i][j] * substepMm : 0.0;
        for (int l = 0; l <= N; ++l) m += nitrate[i][j][l];
        return m;
      });
    };
    const double start = held(!before);
    double in = 0, carried = 0, worst = 0;
    a.observer = [&](int substep) {
      if (substep == 0) return;
      in += b.Sum([&](long i, long j) { return rain[i][j] * rainConc[i][j]; });
      carried += b.Sum([&](long i, long j) { return direct[i][j] + interflow[i][j]; });
      worst = std::max(worst, std::fabs(held(true) - start - in + carried));
    };
    EXPECT_EQ(a.run(), 0) << run.console.str().substr(0, 2000);
    EXPECT_GT(pending, 1e-5 * start);
    EXPECT_GT(carried, 1e-3 * start);
    EXPECT_LE(worst, 1e-9 * start);
  }
}

// Where a soil column cannot give groundwater all it asked, it owes the rest, whose water groundwater moved
// on all the same: the column holds that water with its tracer until it gives it, and groundwater's mixing
// leaves it out. Nitrate at 2 mg/l in every store and input, no evapotranspiration, and the example's fixed
// head 3 m below the ground, under its 2.4 m columns, with a conductivity of 1e-2 m/s, which drains the
// columns around it of all they can give: groundwater's layer 1 and the soil columns' layers hold 2 mg/l in
// every cell after every sub-step (to 1e-6), the columns that owe water too. Counting the water a column
// owes in the mixing while its tracer had left, layer 1 mixed down to 1.9998 mg/l where they owed.
TEST(LateralModels, ColumnsThatOweGroundwaterKeepTheirConcentration) {
  const int days = testutil::UnderSanitizers(1, 2);
  const std::vector<std::pair<std::string, std::string>> edits = {
      kConductiveX,
      kConductiveY,
      {"nitrate_rain.asc concflux_tracer_1_input 0 2.5", "nitrate_rain.asc concflux_tracer_1_input 0 2"},
      {"soilini = 4 gwini = 2", "soilini = 2 gwini = 2"},
      {"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 2 0 0 0 0 0 0 0 0"},
      kNoEvapotranspiration,
      {"23    end hour\n5     end day", "23    end hour\n" + std::to_string(days) + "     end day"}};
  InProcessRun run(ExampleControl(edits), {kFixedHeadBelowTheColumns});
  BasinSums b(run);
  ModellApplication& a = *run.app;
  double*** nitrate = run.Stack("concstor_tracer_1_unsatzon_model");
  double*** theta = run.Stack("theta");
  double** soilTypes = run.Grid("soil_types");
  double** groundwaterConc = run.Grid("concstor_tracer_1_layer_1_groundwater_flow");
  double** owed = run.Grid("gw_baseflow_shortfall");
  double** table = run.Grid("groundwater_level");
  ASSERT_TRUE(nitrate && theta && soilTypes && groundwaterConc && owed && table);
  const int N = a.unsatzone->maxLayers;
  double worst = 0, owing = 0;
  a.observer = [&](int substep) {
    if (substep == 0) return;
    b.Sum([&](long i, long j) {
      worst = std::max(worst, std::fabs(groundwaterConc[i][j] - 2));
      const SoilTableEntry& s = a.settings.soilTable[long(soilTypes[i][j])];
      for (int l = std::max(1, int(table[i][j])); l <= N; ++l) {
        const double water = theta[i][j][l] * 1000 * s.thickness[size_t(SoilLayer(s, l))];
        worst = std::max(worst, std::fabs(nitrate[i][j][l] / water - 2));
      }
      owing += owed[i][j] > 0;
      return 0.0;
    });
  };
  EXPECT_EQ(a.run(), 0) << run.console.str().substr(0, 2000);
  EXPECT_GT(owing, 10);  // cells and sub-steps
  EXPECT_LE(worst, 1e-6);
}
