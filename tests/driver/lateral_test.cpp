// The example basin with groundwater flow, surface routing and silting-up running in tavrelrzo's sub-step
// loop with the soil columns: the water balance of the whole basin over a run, in the process and step by
// step; 1 thread against 4; a warm start against a continuous run.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "lateral/gwflow.h"
#include "lateral/siltingup.h"
#include "lateral/surfrout.h"
#include "snow/snowmod.h"
#include "surface/interzep.h"
#include "process.h"
#include "routingbalance.h"
#include "tables/soiltable.h"
#include "testutil.h"
#include "unsatzone/gwtable.h"
#include "unsatzone/unsatzon.h"
#include "warmstart.h"

namespace fs = std::filesystem;

namespace {

// The example control file with pieces of it replaced.
std::string ExampleControl(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string text = testutil::ReadFile(std::string(TAVREL_SOURCE_DIR) + "/examples/basin/basin.ctl");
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

// The application of one run, built in this process on a copy of the example basin.
struct InProcessRun {
  testutil::ScratchDir dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<testutil::ChangeDir> cd;
  std::unique_ptr<ModellApplication> app;

  explicit InProcessRun(const std::string& control) {
    testutil::CopyExampleBasin(dir.path());
    testutil::WriteFile(dir.file("run.ctl"), control);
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
struct Basin {
  const InProcessRun& run;
  double** zones;
  long rows, cols;
  explicit Basin(const InProcessRun& r)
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
    return soil + Sum("snowstorage_solid") + Sum("snowstorage_liquid") + Sum("interception_storage1") +
           Sum("ponding_storage") + Sum("SurfStorSiltingUp");
  }
};

}  // namespace

// Over five days of hourly steps of two soil sub-steps with every sub-model on, every drop of precipitation
// and irrigation is found again. On the land: evaporated or transpired, handed to the rivers (direct flow
// that surface routing delivers to river cells, interflow, exfiltration), gone through the groundwater's
// fixed head at the outlet, or stored. Groundwater solves its lateral flow before the columns give its
// water: what it asked of the columns in the last sub-step of the run is still to be given at the end, what
// it asked at the start was left by the state the run started from, and what a column could not give is
// counted by groundwater itself. In the rivers: what routing was handed left at the outlet, was abstracted,
// went to irrigation from the reservoir and the river, or is held by the channel and the reservoir.
TEST(LateralModels, TheWaterBalanceOfTheBasinClosesOverARun) {
  InProcessRun run(ExampleControl({kTwoSubsteps}));
  Basin b(run);
  ModellApplication& a = *run.app;
  for (teilmodellklasse* m : std::initializer_list<teilmodellklasse*>{
           a.snow.get(), a.interception.get(), a.irrigation.get(), a.siltingUp.get(), a.unsatzone.get(),
           a.surfaceRouting.get(), a.groundwater.get(), a.routing.get()})
    ASSERT_TRUE(IsActive(m));
  ASSERT_EQ(a.groundwater->GetFlowControlParameter(), 1);
  const double substepMm = a.groundwater->SubstepSeconds() * 1000;
  ASSERT_EQ(substepMm, 1800 * 1000);
  double** baseflow = run.Grid("baseflow");
  const double stored0 = b.Stored();
  const double pending0 = b.Sum([&](long i, long j) { return baseflow[i][j]; }) * substepMm;
  double precipitation = 0, evapotranspiration = 0, rivers = 0, groundwater = 0, shortfall = 0;
  double siltingRunoff = 0, delivered = 0, boundary = 0;
  testutil::RoutingBalance routed;
  routed.Begin(a);
  a.observer = [&](int substep) {
    if (substep > 0) {
      if (substep == 1) routed.Irrigated(a);
      delivered += b.Sum("directflow");
      rivers += b.Sum("directflow") + b.Sum("interflow") + b.Sum("river_exfiltration") - b.Sum("river_infiltration");
      groundwater += b.Sum([&](long i, long j) { return baseflow[i][j]; }) * substepMm;
      shortfall += b.Sum("gw_baseflow_shortfall");
    } else {
      precipitation += b.Sum("precipitation");
      boundary += b.Sum("gw_boundary_outflow");
      evapotranspiration += b.Sum("real_transpiration0");
      siltingRunoff += b.Sum("DirectRunoffSiltingUp");
      routed.HandedIn(a);
      routed.StepOut(a);
    }
  };
  EXPECT_EQ(a.run(), 0);
  const double pending = b.Sum([&](long i, long j) { return baseflow[i][j]; }) * substepMm;
  const double stored = b.Stored();
  const double cells = b.Sum([](long, long) { return 1.0; });
  // Every part takes part (mm per cell of the basin).
  EXPECT_GT(precipitation / cells, 30);
  EXPECT_GT(evapotranspiration / cells, 5);
  EXPECT_GT(siltingRunoff / cells, 1);
  EXPECT_GT(delivered / cells, 0.1);
  EXPECT_GT(groundwater / cells, 0.1);
  EXPECT_GE(shortfall, 0);
  EXPECT_GT(routed.granted, 0);
  EXPECT_GT(routed.out, 0);
  const double residual = precipitation + shortfall -
                          (evapotranspiration + rivers + groundwater - pending + pending0 + stored - stored0);
  // What is left is the iteration error of the water levels of overland flow (iterated to 1e-6 m): about
  // 1e-7 mm per cell without irrigation, 8e-7 mm with it, most of it in the hours the orchard's pumped water
  // stands on saturated soil.
  EXPECT_NEAR(residual / cells, 0.0, 1e-5) << run.console.str().substr(0, 2000);
  // Routing converts mm to m³/s with 16.6666667 and back with 0.06: a round trip is off by 2e-9.
  EXPECT_NEAR(routed.Residual(a), 0, 1e-8 * routed.in);
  // What groundwater moved out of the columns left through the fixed head at the outlet: the run says so
  // in its grid and in its table by zone (mm over the basin per step, six digits a row).
  EXPECT_NEAR(boundary, groundwater, 1e-9 * groundwater);
  // The soil columns write "baseflow", once a step; groundwater writes its own grids only.
  for (const GridEntry& e : a.registry) {
    if (e.gridName == "baseflow") {
      EXPECT_EQ(e.stepCount, 120);
    }
  }
  run.app->ClearMemory();  // the end of the run writes the tables
  run.app.reset();
  double table = 0;
  const std::vector<std::string> rows = testutil::Lines(testutil::ReadFile(run.dir.file("output/gwbound.sta")));
  ASSERT_EQ(rows.size(), 3u + 120u);
  for (size_t i = 3; i < rows.size(); ++i) table += std::stod(rows[i].substr(rows[i].rfind('\t') + 1));
  EXPECT_NEAR(table * cells, boundary, 120 * 5e-7 * cells);
}

// The example with two soil sub-steps, split at the end of day 3: silting-up's crust, the water left on
// the surface, the groundwater exchange still to be given and surface routing's travel-time queues carry
// over with the soil columns and the tracers of all of them, so the second half goes on as the whole run
// does.
TEST(LateralModels, AWarmStartWithTwoSoilSubstepsContinuesExactly) {
  const testutil::WarmStartRuns runs({kTwoSubsteps}, testutil::ExampleStateReading(), testutil::ExampleStateFiles(),
                                     4);
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
}
