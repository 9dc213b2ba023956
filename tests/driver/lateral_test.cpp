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
#include "process.h"
#include "tables/soiltable.h"
#include "testutil.h"
#include "unsatzone/gwtable.h"
#include "unsatzone/unsatzon.h"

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

// Over five days of hourly steps of two soil sub-steps every drop of precipitation is found again:
// evaporated or transpired, handed to the rivers (direct flow that surface routing delivers to river
// cells, interflow, exfiltration), gone through the groundwater's fixed head at the outlet, or stored.
// Groundwater solves its lateral flow before the columns give its water: what it asked of the columns in
// the last sub-step of the run is still to be given at the end, what it asked at the start was left by
// the state the run started from, and what a column could not give is counted by groundwater itself.
TEST(LateralModels, TheWaterBalanceOfTheBasinClosesOverARun) {
  InProcessRun run(ExampleControl({kTwoSubsteps}));
  Basin b(run);
  ModellApplication& a = *run.app;
  ASSERT_TRUE(a.siltingUp && a.surfaceRouting && a.groundwater);
  ASSERT_EQ(a.groundwater->GetFlowControlParameter(), 1);
  const double substepMm = a.groundwater->SubstepSeconds() * 1000;
  ASSERT_EQ(substepMm, 1800 * 1000);
  double** baseflow = run.Grid("baseflow");
  const double stored0 = b.Stored();
  const double pending0 = b.Sum([&](long i, long j) { return baseflow[i][j]; }) * substepMm;
  double precipitation = 0, evapotranspiration = 0, rivers = 0, groundwater = 0, shortfall = 0;
  double siltingRunoff = 0, delivered = 0;
  a.observer = [&](int substep) {
    if (substep > 0) {
      delivered += b.Sum("directflow");
      rivers += b.Sum("directflow") + b.Sum("interflow") + b.Sum("river_exfiltration") - b.Sum("river_infiltration");
      groundwater += b.Sum([&](long i, long j) { return baseflow[i][j]; }) * substepMm;
      shortfall += b.Sum("gw_baseflow_shortfall");
    } else {
      precipitation += b.Sum("precipitation");
      evapotranspiration += b.Sum("real_transpiration0");
      siltingRunoff += b.Sum("DirectRunoffSiltingUp");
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
  const double residual = precipitation + shortfall -
                          (evapotranspiration + rivers + groundwater - pending + pending0 + stored - stored0);
  // What is left is the iteration error of the water levels of overland flow (iterated to 1e-6 m).
  EXPECT_NEAR(residual / cells, 0.0, 1e-7) << run.console.str().substr(0, 2000);
}

namespace {

// A copy of the example basin run by the program, with its control file changed.
struct ProgramRun {
  testutil::ScratchDir dir;
  ProgramRun() { testutil::CopyExampleBasin(dir.path()); }
  testutil::ProcessResult Run(const std::string& control) {
    testutil::WriteFile(dir.file("run.ctl"), control);
    return testutil::RunProcess(TAVRELRZO, {"run.ctl"}, dir.path());
  }
  std::string Output(const std::string& name) const { return testutil::ReadFile(dir.file("output/" + name)); }
};

std::string Tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The data rows of a statistics table dated on or after the given day of June 2005.
std::vector<std::string> RowsFrom(const std::string& table, int day) {
  std::vector<std::string> rows;
  for (const std::string& line : testutil::Lines(table)) {
    int y = 0, m = 0, d = 0;
    if (std::sscanf(line.c_str(), "%d %d %d", &y, &m, &d) == 3 && y == 2005 && m == 6 && d >= day)
      rows.push_back(line);
  }
  return rows;
}

// The example with two soil sub-steps and every state of the land written at the end of the run.
// The example with two soil sub-steps and every state of the land written at the end of the run.
std::vector<std::pair<std::string, std::string>> StatesWritten() {
  return {kTwoSubsteps,
          {"si.asc interception storage grid\n0", "si.asc interception storage grid\n3"},
          {"days.asc        snow days grid\n0", "days.asc        snow days grid\n3"},
          {"age.asc         snow age grid\n0", "age.asc         snow age grid\n3"},
          {"solid.asc       solid snow storage grid\n0", "solid.asc       solid snow storage grid\n3"},
          {"liquid.asc      liquid snow storage grid\n0", "liquid.asc      liquid snow storage grid\n3"},
          {"total.asc       total snow storage grid\n0", "total.asc       total snow storage grid\n3"},
          {"gwhead.asc  heads of layer 1\n0", "gwhead.asc  heads of layer 1\n3"},
          {"gwbal.asc   balance\n0", "gwbal.asc   balance\n3"}};
}

// The land uses with the same parameters on every day of the year. A warm start takes the land-use
// parameters of its start date for its first day, where a run that goes on has those of the refresh at
// the end of the day before; with parameters that do not change from day to day both runs see the same.
std::vector<std::pair<std::string, std::string>> SteadyLanduse() {
  return {{" Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;\n"
           " VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3;",
           " Albedo = 0.25 0.25 0.25 0.25; rsc = 60 60 60 60; LAI = 3 3 3 3; Z0 = 0.05 0.05 0.05 0.05;\n"
           " VCF = 0.9 0.9 0.9 0.9; RootDepth = 0.4 0.4 0.4 0.4;"},
          {" Albedo = 0.12 0.15 0.15 0.12; rsc = 60 50 50 60; LAI = 3 6 7 4; Z0 = 1 1.2 1.2 1;\n"
           " VCF = 0.8 0.95 0.95 0.85; RootDepth = 0.8 1.0 1.0 0.9;",
           " Albedo = 0.15 0.15 0.15 0.15; rsc = 50 50 50 50; LAI = 6 6 6 6; Z0 = 1.2 1.2 1.2 1.2;\n"
           " VCF = 0.95 0.95 0.95 0.95; RootDepth = 1.0 1.0 1.0 1.0;"}};
}

// The numbers of two texts (grids or stacks in binary doubles, the state file) agree within round-off.
void ExpectSameDoubles(const std::string& a, const std::string& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  if (a == b) return;
  const size_t n = a.size() / sizeof(double);
  std::vector<double> x(n), y(n);
  std::memcpy(x.data(), a.data(), n * sizeof(double));
  std::memcpy(y.data(), b.data(), n * sizeof(double));
  for (size_t i = 0; i < n; ++i)
    ASSERT_NEAR(x[i], y[i], 1e-8 * std::max(1.0, std::fabs(x[i]))) << what << " value " << i;
}

void ExpectSameNumbers(const std::string& a, const std::string& b, const std::string& what) {
  std::istringstream x(a), y(b);
  std::string s, t;
  size_t words = 0;
  while (x >> s) {
    ASSERT_TRUE(bool(y >> t)) << what;
    ++words;
    char* endS = nullptr;
    char* endT = nullptr;
    const double u = std::strtod(s.c_str(), &endS), v = std::strtod(t.c_str(), &endT);
    if (*endS == '\0' && *endT == '\0' && endS != s.c_str()) {
      ASSERT_NEAR(u, v, 1e-8 * std::max(1.0, std::fabs(u))) << what << " word " << words;
    } else {
      ASSERT_EQ(s, t) << what << " word " << words;
    }
  }
  EXPECT_FALSE(bool(y >> t)) << what;
}

// The grids a run writes at its end.
const char* const kEndGrids[] = {"theta.stk",    "hh.stk",       "hgeo.stk",  "qunten.stk", "gwstand.asc",
                                 "gwtheta.asc",  "gwlevel.asc",  "deltagw.asc", "pond.asc",  "surfstor.asc",
                                 "rainpause.asc", "ekin.asc",    "tsbb.asc",  "sdisp.asc",  "si.asc",
                                 "si_Layer_1.asc", "days.asc",   "age.asc",   "solid.asc",  "liquid.asc",
                                 "total.asc",    "gwhead.asc",   "gwbal.asc"};
const char* const kTables[] = {"qdsu.sta", "qdsr.sta", "qgsr.sta", "srstor.sta", "qd.sta",   "qi.sta",
                               "gwn.sta",  "gwstand.sta", "sb2.sta",  "pond.sta",   "infex.sta", "etr.sta"};

}  // namespace

// The outputs of a run with the three models on do not depend on the number of threads.
TEST(LateralModels, OneThreadWritesWhatFourThreadsWrite) {
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  std::vector<std::unique_ptr<ProgramRun>> runs;
  for (const char* threads : {"1", "4"}) {
    setenv("OMP_NUM_THREADS", threads, 1);
    runs.push_back(std::make_unique<ProgramRun>());
    const testutil::ProcessResult p = runs.back()->Run(ExampleControl(StatesWritten()));
    EXPECT_EQ(p.exitCode, 0) << Tail(p.output);
  }
  if (before) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
  size_t compared = 0;
  for (const auto& e : fs::directory_iterator(runs[0]->dir.file("output"))) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(runs[0]->Output(name), runs[1]->Output(name)) << name;
    ++compared;
  }
  EXPECT_GT(compared, 40u);
}

// A run of days 1 to 3 and a warm start from its state for days 4 and 5 end as a run of the five days:
// the soil columns, snow and interception, the water left on the surface, silting-up's crust, the
// groundwater exchange still to be given and surface routing's travel-time queues carry over. Every
// table row of days 4 and 5 is the same; the states at the end agree to the last digits (the soil
// columns of a warm start differ from a continuous run by round-off in the last bit, which the iteration
// of the columns carries on in the last digits).
TEST(LateralModels, AWarmStartGoesOnAsAContinuousRun) {
  auto changes = StatesWritten();
  for (const auto& c : SteadyLanduse()) changes.push_back(c);
  ProgramRun continuous;
  testutil::ProcessResult p = continuous.Run(ExampleControl(changes));
  ASSERT_EQ(p.exitCode, 0) << Tail(p.output);

  ProgramRun warm;
  auto first = changes;
  first.push_back({"23    end hour\n5     end day", "23    end hour\n3     end day"});
  p = warm.Run(ExampleControl(first));
  ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
  // The second part reads the state of the first from its input directory.
  for (const char* name : kEndGrids)
    fs::copy_file(warm.dir.file(std::string("output/") + name), warm.dir.file(std::string("grids/") + name),
                  fs::copy_options::overwrite_existing);
  fs::copy_file(warm.dir.file("output/storage.ftz_0"), warm.dir.file("grids/storage.ftz_0"));
  for (const auto& e : fs::directory_iterator(warm.dir.file("output"))) fs::remove(e.path());
  auto second = changes;
  second.push_back({"0     start hour\n1     start day", "0     start hour\n4     start day"});
  second.push_back({"0               read control parameter for storage grids: compute the initial state",
                    "1               read control parameter for storage grids: the state of the run before"});
  second.push_back({"0      start with empty storages", "1      start with the storages of the run before"});
  second.push_back({"0               start without snow", "1               start with the snow of the run before"});
  second.push_back({"0               read control parameter for storage grids: start from 0",
                    "1               read control parameter for storage grids: the crust of the run before"});
  second.push_back({"readcode = 0 defaultValue = 0 writecode = 3", "readcode = 1 writecode = 3"});
  p = warm.Run(ExampleControl(second));
  ASSERT_EQ(p.exitCode, 0) << Tail(p.output);

  for (const char* name : kTables) {
    const std::vector<std::string> rows = RowsFrom(warm.Output(name), 4);
    EXPECT_EQ(rows.size(), 48u) << name;
    EXPECT_EQ(rows, RowsFrom(continuous.Output(name), 4)) << name;
  }
  for (const char* name : kEndGrids) ExpectSameDoubles(warm.Output(name), continuous.Output(name), name);
  ExpectSameNumbers(warm.Output("storage.ftz_0"), continuous.Output("storage.ftz_0"), "storage.ftz_0");
}
