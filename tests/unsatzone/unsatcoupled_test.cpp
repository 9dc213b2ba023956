// The unsaturated zone stepping its columns with heat transport, the layered snow pack and a tracer
// switched on, driven through a small basin: one thread equals four, a warm start from the written state
// equals a continuous run, and the dump files of the dump mode (which cells get them when a maximum is
// set, the end of the run with -closeAfterDump, a file that cannot be written, never one through a link).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/responseunit.h"
#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Contains;
using unsattest::Model;
using unsattest::Section;

namespace {

namespace fs = std::filesystem;

constexpr long kCoupledRows = 7, kCoupledCols = 6;

std::string LayeredSnowSections() {
  return "[LayeredSnowModel]\n1 switch\n2 method\n400\n450\n0 offset\n0.1 drainage\n0.1 holding\n0\n0\n"
         "swes.stk\n0\nswel.stk\n0\ntemperSnow.stk\n0\nthetaSnow.stk\n0\nhhydSnow.stk\n0\nhgeoSnow.stk\n0\n"
         "quSnow.stk\n0\nthickSnow.stk\n0\ndensSnow.stk\n0\nupperIndexSnow.asc\n0\n\n"
         "[LayeredSnowProperties]\n1 snow type\n"
         "1 snow method = MultipleHorizons { layers = 3; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; "
         "alpha = 5.0; Par_n = 2.0; thickness = 0.1; DryDensity = 150; DryHeatCapacity = 2000; "
         "DryThermalConduct = 0.3; }\n";
}

// Two subbasins, heat transport (implicit), the layered snow pack and two tracers, "nit" held as amounts and
// "chl" evaporating (held as concentrations); readMode 1 starts from the written state.
struct CoupledBasin {
  Basin b;
  std::vector<TracerInfo> tracers = std::vector<TracerInfo>(3);
  double thaw = 1.5;      // K per step of the thaw
  double thawFrom = 4.0;  // air temperature the thaw starts from (°C)
  CoupledBasin(int readMode = 0, int method = 3) : b(kCoupledRows, kCoupledCols, Codes(), Sec(readMode, method)) {
    b.s.writeDoubleGrids = true;  // the state reads back exactly
    b.s.substeps = 2;             // two soil sub-steps per step
    b.Fill("landuse1", -9999);    // bare soil
    b.Add("temperature", 0);
    b.Add("concflux_tracer_1_input", 2.0);
    b.Add("concflux_tracer_2_input", 4.0);
    for (const char* name : {"nit", "chl"}) {
      TracerInfo& t = tracers[name[0] == 'n' ? 1 : 2];
      t.name = name;
      t.max_conc = 1e9;
      t.soilini = 3;
      t.gwini = 1;
      t.path = "";
      t.statext = "sta";
      t.gridext = "stk";
    }
    tracers[2].evaporating = 1;
  }
  static std::vector<double> Codes() {
    std::vector<double> codes;
    for (long r = 1; r <= kCoupledRows; ++r)
      for (long c = 1; c <= kCoupledCols; ++c) codes.push_back(c <= 3 ? 1 : 2);
    return codes;
  }
  static Section Sec(int readMode, int method) {
    Section sec;
    sec.method = method;
    sec.minStep = 60;
    sec.readMode = readMode;
    sec.more = unsattest::HeatSection(11) + LayeredSnowSections();
    return sec;
  }
  // The forcing of step s at every cell: a cold spell with snow on the upper rows, then a thaw with rain;
  // the evaporating tracer's input falls to 1 at the last snowfall.
  void Force(int s) {
    const double air = s < 10 ? -5.0 - 0.3 * s : thawFrom + thaw * s;
    b.Fill("concflux_tracer_2_input", s < 9 ? 4.0 : 1.0);
    for (long r = 1; r <= kCoupledRows; ++r)
      for (long c = 1; c <= kCoupledCols; ++c) {
        b.Grid("temperature")[r][c] = air + 0.3 * c - 0.2 * r;
        b.Grid("precipitation")[r][c] = (s % 4 == 1 && s >= 10) ? 1.0 + 0.5 * c : 0.0;
        b.Grid("potential_evaporation")[r][c] = 0.05 * r;
      }
    if (s < 10 && s % 3 == 0)
      for (long r = 1; r <= 4; ++r)
        for (long c = 1; c <= kCoupledCols; ++c) Snowfall(r, c, 3.0 + r + c, air);
  }
  // New snow into the lowest layers of the pack, as the snow model adds it (fresh density, air temperature).
  void Snowfall(long r, long c, double amount, double air) {
    double* solid = b.Stack("SnowWaterEquivalentSolid")[r][c];
    double* thick = b.Stack("SnowLayerThickness")[r][c];
    double* dens = b.Stack("SnowDensity")[r][c];
    double* T = b.Stack("Temperature_Stack_Snow")[r][c];
    int e = 3;
    while (e > 1 && solid[e] > 0 && thick[e] >= 0.1) --e;
    const double now = thick[e] > 0 ? thick[e] : 0.0;
    T[e] = solid[e] > 0 ? (T[e] * solid[e] + std::min(0.0, air) * amount) / (solid[e] + amount) : std::min(0.0, air);
    solid[e] += amount;
    thick[e] = now + amount / 150;
    dens[e] = 0.15;
  }
  void Step(unsatzonmodellklasse& m, int s) {
    Force(s);
    m.BeginStep(s % 24, 1 + s / 24, 1, 2000);
    for (int k = 0; k < m.substeps; ++k) m.RunStep(s % 24, 1 + s / 24, 1, 2000);
    // Snow slides and deposition add snow to the packs at the snow model's end of the step, after the soil.
    if (s == slideStep)
      for (long c = 1; c <= kCoupledCols; ++c) Snowfall(1, c, 2.0, -5.0);
    m.EndStep(s % 24, 1 + s / 24, 1, 2000);
  }
  int slideStep = -1;
  // Constructs and sets up the model (tracers and input grid), as the application does.
  void SetUp(Model& model) {
    ASSERT_EQ(model.error, 0) << b.Console();
    model->SelectInputGrid(false);
    int error = -1;
    model->InitTracers(error, 2, tracers.data(), b.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0) << b.Console();
    model->SetInitFlag(1);
  }
  // Every registered grid and stack of the model's state and results, as bytes.
  std::vector<std::vector<double>> State() const {
    std::vector<std::vector<double>> all;
    for (const char* name : {"theta", "hydraulic_heads", "q_down", "Soil_Temperature_Stack", "SnowWaterEquivalentSolid",
                             "SnowWaterEquivalentLiquid", "theta_Snow", "SnowLayerThickness", "SnowDensity",
                             "Temperature_Stack_Snow", "concstor_tracer_1_unsatzon_model",
                             "concstor_tracer_2_unsatzon_model"}) {
      double*** s = b.Stack(name);
      const int levels = b.registry[size_t(b.Index(name))].levels;
      std::vector<double> v;
      for (long r = 1; r <= kCoupledRows; ++r)
        for (long c = 1; c <= kCoupledCols; ++c) v.insert(v.end(), s[r][c], s[r][c] + levels + 1);
      all.push_back(v);
    }
    for (const char* name : {"groundwater_distance", "groundwater_level", "baseflow", "directflow", "interflow",
                             "ThawDepthTMod", "upperIndexSnow", "_CONC_QD_1_", "_CONC_QI_1_", "_CONC_QD_2_",
                             "_CONC_QI_2_", "precipitation"}) {
      double** g = b.Grid(name);
      std::vector<double> v;
      for (long r = 1; r <= kCoupledRows; ++r) v.insert(v.end(), g[r] + 1, g[r] + kCoupledCols + 1);
      all.push_back(v);
    }
    return all;
  }
};

// The runoff of both subbasins (mm) and the tracer concentrations of the runoff, the baseflow of the first
// and the direct flow of the second; WaterOf gives the water each concentration goes with.
std::vector<double> Runoff(unsatzonmodellklasse& m) {
  return {m.GetQg()[0][1], m.GetQg()[0][2], m.GetQg()[1][1], m.GetQg()[1][2], m.GetQBb()[1][1], m.QDd[1][2]};
}
double WaterOf(unsatzonmodellklasse& m, size_t i) {
  const double water[] = {0, 0, m.GetQg()[0][1], m.GetQg()[0][2], m.GetQBb()[0][1], m.QDd[0][2]};
  return water[i];
}

}  // namespace

// The same steps on one and on four threads give the same state, runoff and tracer concentrations to the
// bit.
TEST(UnsatCoupled, OneThreadEqualsFourThreads) {
  std::vector<std::vector<double>> state[2];
  std::vector<double> runoff[2], water[2];
  const int threads = omp_get_max_threads();
  for (int pass = 0; pass < 2; ++pass) {
    CoupledBasin cb;
    testutil::ChangeDir cd(cb.b.dir.path());
    Model model(cb.b);
    cb.SetUp(model);
    omp_set_num_threads(pass == 0 ? 1 : 4);
    for (int s = 0; s < 24; ++s) cb.Step(*model.m, s);
    omp_set_num_threads(threads);
    state[pass] = cb.State();
    runoff[pass] = Runoff(*model.m);
    for (size_t i = 0; i < runoff[pass].size(); ++i) water[pass].push_back(WaterOf(*model.m, i));
  }
  ASSERT_EQ(state[0].size(), state[1].size());
  for (size_t i = 0; i < state[0].size(); ++i) {
    ASSERT_EQ(state[0][i].size(), state[1][i].size());
    EXPECT_EQ(std::memcmp(state[0][i].data(), state[1][i].data(), state[0][i].size() * sizeof(double)), 0) << i;
  }
  EXPECT_EQ(std::memcmp(runoff[0].data(), runoff[1].data(), runoff[0].size() * sizeof(double)), 0);
  // The tracer reached the runoff, at a concentration between those of the rain (2), of the soil (3) and of
  // the groundwater (1) it started with, over the two soil sub-steps of a step, wherever water still runs
  // off at the end (the pack, whose melt water carries no tracer, has melted by then).
  int flowing = 0;
  for (size_t i = 2; i < runoff[0].size(); ++i) {
    if (!(water[0][i] > 0)) continue;
    ++flowing;
    EXPECT_GE(runoff[0][i], 1.0) << i;
    EXPECT_LE(runoff[0][i], 3.0) << i;
  }
  EXPECT_GE(flowing, 2);
}

// A cold thaw (air about 0 °C) keeps the pack lying while rain falls on it and a little of its water runs
// off sideways: the tracer of the rain the pack holds stays with it, and every runoff concentration stays
// at most the highest of the rain's (2), the soil's (3) and the groundwater's (1) at every step, and at the
// end between them (the whole tracer of the rain had left with that little runoff, at concentrations near
// 50). The fixture's snow carries no tracer: melt water thins the runoff on the way.
TEST(UnsatCoupled, RainOnALyingPackLeavesAtMostAtTheInputsConcentration) {
  CoupledBasin cb;
  cb.thaw = 0.0;
  cb.thawFrom = 0.0;
  testutil::ChangeDir cd(cb.b.dir.path());
  Model model(cb.b);
  cb.SetUp(model);
  for (int s = 0; s < 24; ++s) {
    cb.Step(*model.m, s);
    const std::vector<double> runoff = Runoff(*model.m);
    for (size_t i = 2; i < runoff.size(); ++i) {
      EXPECT_GE(runoff[i], 0.0) << "step " << s << ", value " << i;
      EXPECT_LE(runoff[i], 3.0) << "step " << s << ", value " << i;
    }
  }
  const std::vector<double> runoff = Runoff(*model.m);
  for (size_t i = 2; i < runoff.size(); ++i) {
    EXPECT_GE(runoff[i], 1.0) << i;
    EXPECT_LE(runoff[i], 3.0) << i;
  }
  EXPECT_GT(cb.b.Stack("SnowWaterEquivalentSolid")[1][1][0], 10.0);
  EXPECT_GT(model.m->QDd[0][2], 0.0);
}

// A run of 20 steps, and a run of 9 steps whose state (grids, stacks, the tracer storages and the state
// block) a second run reads to go on for 11 more: both end in the same state, with snow melting, soil
// thawing and the tracers moving in the second half. Snow falls on the pack in the first step after the
// split: the evaporating tracer's store counts it at the input's concentration, as the whole run does,
// and the rest of the pack at the store's, snow that slid onto the first row's packs at the end of the step
// before the split included.
TEST(UnsatCoupled, WarmStartEqualsAContinuousRun) {
  constexpr int kSplit = 9;  // a step with snowfall (every third of the first ten)
  std::vector<std::vector<double>> continuous;
  std::vector<double> continuousRunoff;
  {
    CoupledBasin cb;
    cb.slideStep = kSplit - 1;
    testutil::ChangeDir cd(cb.b.dir.path());
    Model model(cb.b);
    cb.SetUp(model);
    double snow = 0, coldest = 0;
    for (int s = 0; s < 20; ++s) {
      cb.Step(*model.m, s);
      snow = std::max(snow, cb.b.Stack("SnowWaterEquivalentSolid")[1][1][0]);
      coldest = std::min(coldest, cb.b.Stack("Soil_Temperature_Stack")[6][6][1]);
    }
    continuous = cb.State();
    continuousRunoff = Runoff(*model.m);
    // Snow lay on the upper rows and melted in part; the soil of the bare rows froze.
    EXPECT_GT(snow, 10.0);
    EXPECT_LT(cb.b.Stack("SnowWaterEquivalentSolid")[1][1][0], snow - 5);
    EXPECT_LT(coldest, -0.5);
  }
  CoupledBasin first;
  first.slideStep = kSplit - 1;
  {
    testutil::ChangeDir cd(first.b.dir.path());
    Model model(first.b);
    first.SetUp(model);
    for (int s = 0; s < kSplit; ++s) first.Step(*model.m, s);
    // The state as the write codes of a run put it at its end.
    unsatzonmodellklasse& m = *model.m;
    for (const char* name : {"theta", "hydraulic_heads", "geodetic_heads", "Soil_Temperature_Stack", "theta_Snow",
                             "geodetic_height_Snow", "hydraulic_heads_Snow", "SnowWaterEquivalentSolid",
                             "SnowWaterEquivalentLiquid", "SnowLayerThickness", "SnowDensity", "Temperature_Stack_Snow",
                             "concstor_tracer_1_unsatzon_model", "concstor_tracer_2_unsatzon_model"}) {
      const GridEntry& e = first.b.registry[size_t(first.b.Index(name))];
      m.WriteStack(e.fileName, e.stack, e.levels, false, true);
    }
    for (const char* name : {"groundwater_distance", "groundwater_level", "Theta_in_GWLEVEL", "baseflow", "upperIndexSnow"}) {
      const GridEntry& e = first.b.registry[size_t(first.b.Index(name))];
      m.WriteGrid(e.fileName, e.grid, false, true);
    }
    m.WriteStorageFile(false);
  }
  CoupledBasin second(1);
  for (const auto& f : fs::directory_iterator(first.b.dir.path()))
    if (f.path().extension() != ".$$$" && f.path().extension() != ".xml")
      fs::copy_file(f.path(), second.b.dir.file(f.path().filename().string()), fs::copy_options::overwrite_existing);
  testutil::ChangeDir cd(second.b.dir.path());
  Model model(second.b);
  second.SetUp(model);
  for (int s = kSplit; s < 20; ++s) second.Step(*model.m, s);
  const auto warm = second.State();
  ASSERT_EQ(warm.size(), continuous.size());
  for (size_t i = 0; i < warm.size(); ++i)
    EXPECT_EQ(std::memcmp(warm[i].data(), continuous[i].data(), warm[i].size() * sizeof(double)), 0) << i;
  const std::vector<double> runoff = Runoff(*model.m);
  EXPECT_EQ(std::memcmp(runoff.data(), continuousRunoff.data(), runoff.size() * sizeof(double)), 0);
}

namespace {

// A basin whose soil is 80 °C deep down in four cells of different rows: each gives a heat event in its
// first water sub-step.
struct HotBasin {
  CoupledBasin cb{0, 2};
  std::array<std::pair<long, long>, 4> hot{{{2, 5}, {3, 1}, {5, 4}, {6, 2}}};
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(cb.b.dir.path()))
      if (f.is_regular_file() && !f.is_symlink() &&
          (f.path().extension() == ".dmp" || f.path().extension() == ".dmp_asc"))
        names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // One soil sub-step; the code of a run it ended (0: none).
  int Run(int threads, int close, int repair, int64_t maximum) {
    testutil::ChangeDir cd(cb.b.dir.path());
    model = std::make_unique<Model>(cb.b);
    cb.SetUp(*model);
    if (::testing::Test::HasFatalFailure()) return -1;
    unsatzonmodellklasse* m = model->m.get();
    m->SetDumpOptions(1, close, repair, maximum);
    m->BeginStep(1, 1, 1, 2000);
    double*** T = cb.b.Stack("Soil_Temperature_Stack");
    for (const auto& [r, c] : hot) T[r][c][3] = 80;
    cb.Force(12);
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    int code = 0;
    try {
      m->RunStep(1, 1, 1, 2000);
    } catch (int thrown) {
      code = thrown;
    }
    omp_set_num_threads(before);
    counter = m->dumpCounter;
    return code;
  }
  int64_t counter = 0;
  std::unique_ptr<Model> model;  // kept: the grids the tests look at are the model's
};

}  // namespace

// With a maximum of two dump files, the first two events in row order get them, the same bytes whatever
// the number of threads (a cell's dump must not show work arrays of the thread's previous cell); every event
// is counted and repaired, and the repair messages follow the count.
TEST(UnsatDump, MaximumPicksTheCellsInRowOrder) {
  std::vector<std::string> files[2], contents[2];
  for (int pass = 0; pass < 2; ++pass) {
    HotBasin h;
    ASSERT_EQ(h.Run(pass == 0 ? 1 : 4, 0, 1, 2), 0) << h.cb.b.Console();
    files[pass] = h.Files();
    for (const std::string& f : files[pass]) contents[pass].push_back(testutil::ReadFile(h.cb.b.dir.file(f)));
    EXPECT_EQ(h.counter, 4);
    // The repaired layers do not keep their 80 °C.
    for (const auto& [r, c] : h.hot) EXPECT_LE(h.cb.b.Stack("Soil_Temperature_Stack")[r][c][3], 70.0);
    const std::string log = h.cb.b.Console();
    EXPECT_TRUE(Contains(log, std::string(kSoilDumpRepairText).substr(7)));
    EXPECT_TRUE(Contains(log, kSoilDumpRepairLastText));
  }
  EXPECT_EQ(files[0], files[1]);
  ASSERT_EQ(files[0].size(), 4u);  // binary and readable file of two events
  for (size_t i = 0; i < files[0].size(); ++i) EXPECT_TRUE(contents[0][i] == contents[1][i]) << files[0][i];
  EXPECT_EQ(files[0][0], "MPI_0_heat(3)_dump_row_2_col_5_substep_1_2000010101.dmp");
  EXPECT_EQ(files[0][2], "MPI_0_heat(3)_dump_row_3_col_1_substep_1_2000010101.dmp");
  // Without a maximum every event gets its files.
  HotBasin all;
  ASSERT_EQ(all.Run(4, 0, 1, 0), 0);
  EXPECT_EQ(all.Files().size(), 8u);
  EXPECT_EQ(all.counter, 4);
}

// -closeAfterDump: the loop finishes (every cell gets its sub-step), the first event in row order gets its
// files, then the run ends with 199 and nothing is repaired.
TEST(UnsatDump, CloseAfterDumpEndsTheRunAfterTheLoop) {
  HotBasin h;
  EXPECT_EQ(h.Run(4, 1, 1, 0), kSoilDumpCloseCode);
  EXPECT_TRUE(Contains(h.cb.b.Console(), " a dumpfile has been written and Tavrel aborts now.\n"));
  const std::vector<std::string> files = h.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "MPI_0_heat(3)_dump_row_2_col_5_substep_1_2000010101.dmp");
  EXPECT_GT(h.cb.b.Stack("Soil_Temperature_Stack")[6][2][3], 70.0);  // not repaired
  // Every cell of the last row was computed: its temperature profile moved from its start.
  for (long c = 1; c <= kCoupledCols; ++c) EXPECT_NE(h.cb.b.Grid("ThawDepthTMod")[kCoupledRows][c], -9999.0) << c;
}

// A dump file is made anew, never through a link: one that cannot be made (a folder or a link under its
// name, left as it is, the file the link leads to byte for byte) is reported and the run goes on; a dump of
// an earlier run under the name gives way to the new one (a hard link's other name keeps its file).
TEST(UnsatDump, ADumpIsMadeAnewAndNeverWrittenThroughALink) {
  enum class Stands { Folder, Link, EarlierDump, HardLink };
  const struct {
    const char* label;
    Stands stands;
    bool reported;
  } cases[] = {{"a folder", Stands::Folder, true},
               {"a link to the user's file", Stands::Link, true},
               {"an earlier run's dump", Stands::EarlierDump, false},
               {"a hard link of the user's file", Stands::HardLink, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HotBasin h;
    const std::string first = "MPI_0_heat(3)_dump_row_2_col_5_substep_1_2000010101.dmp";
    const std::string name = h.cb.b.dir.file(first), victim = h.cb.b.dir.file("victim.txt");
    testutil::WriteFile(victim, "the user's file\n");
    switch (c.stands) {
      case Stands::Folder: fs::create_directory(name); break;
      case Stands::Link: fs::create_symlink(victim, name); break;
      case Stands::EarlierDump: testutil::WriteFile(name, "an earlier run's dump\n"); break;
      case Stands::HardLink: fs::create_hard_link(victim, name); break;
    }
    ASSERT_EQ(h.Run(2, 0, 1, 0), 0);
    EXPECT_EQ(Contains(h.cb.b.Console(), "unsatzon_model: 1 dump file(s) could not be written, the first " + first),
              c.reported);
    EXPECT_EQ(testutil::ReadFile(victim), "the user's file\n");
    if (c.stands == Stands::Folder) {
      EXPECT_TRUE(fs::is_directory(name));
    }
    if (c.stands == Stands::Link) {
      EXPECT_TRUE(fs::is_symlink(name));
    }
    // The other three events' files, and this one's unless it was refused.
    const std::vector<std::string> files = h.Files();
    EXPECT_EQ(files.size(), c.reported ? 6u : 8u);
    if (!c.reported) {
      EXPECT_EQ(fs::file_size(name), fs::file_size(h.cb.b.dir.file(files[2])));
    }
  }
}

// With SpinUp response units only master cells are computed: the other cells of a unit take its tracer
// storage and the tracer of its runoff along with its water.
TEST(UnsatCoupled, ResponseUnitMembersTakeTheMastersTracers) {
  ResponseUnitTable units(2);
  units[1].row = 1;
  units[1].column = 1;
  CoupledBasin cb;
  cb.b.Add("HydrologicResponseUnits", 1);
  double** master = cb.b.Add("MasterHydrologicResponseUnits", -9999);
  master[1][1] = 1;
  cb.b.s.spinUpSwitch = 1;
  cb.b.s.responseUnits = &units;
  testutil::ChangeDir cd(cb.b.dir.path());
  Model model(cb.b);
  cb.SetUp(model);
  for (int s = 10; s < 14; ++s) cb.Step(*model.m, s);
  double*** tracer = cb.b.Stack("concstor_tracer_1_unsatzon_model");
  double** qd = cb.b.Grid("_CONC_QD_1_");
  EXPECT_GT(tracer[1][1][0] + tracer[1][1][1], 0.0);
  for (long r = 1; r <= kCoupledRows; ++r)
    for (long c = 1; c <= kCoupledCols; ++c) {
      for (int l = 0; l <= 4; ++l) EXPECT_EQ(tracer[r][c][l], tracer[1][1][l]) << r << "," << c << " " << l;
      EXPECT_EQ(qd[r][c], qd[1][1]);
    }
}

// Interception that runs after the snow model takes its water from the snow cover's outflow, which also
// holds liquid water the snow model drained beyond its own holding capacity while the pack's layers still
// hold it. Where interception kept more of the outflow than the melt and the rain it held, the layers give
// the rest and the pack receives nothing; elsewhere the pack receives what interception let through and
// gives nothing more. Either way a cell's water (soil, pack, collected melt) closes over the step with the
// rain, what interception kept and what the column gave off. Left cell: 1.023 mm kept of an outflow of
// 1.12 mm without melt or rain (a pack that gave nothing would make that water). Right cell: 0.4 mm kept of
// an outflow that held 0.2 mm of melt and 0.5 mm of rain.
TEST(UnsatCoupled, ThePackGivesTheDrainedWaterThatInterceptionKept) {
  Section sec;
  sec.more = unsattest::HeatSection(11) + LayeredSnowSections();
  sec.OneSubbasin();
  Basin b(1, 2, {1, 1}, sec);
  b.Fill("landuse1", -9999);  // bare soil, and no evaporation: nothing leaves upwards
  b.Add("temperature", -5);
  double** outflow = b.Add("snowcover_outflow", 0);
  double** rain = b.Add("rain_fraction", 0);
  double** throughfall = b.Add("throughfall0", 0);
  outflow[1][1] = 1.12, throughfall[1][1] = 0.097;
  outflow[1][2] = 1.12, rain[1][2] = 0.5, throughfall[1][2] = 0.72;
  testutil::ChangeDir cd(b.dir.path());
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  int error = -1;
  m.InitTracers(error, 0, nullptr, nullptr, 0);
  ASSERT_EQ(error, 0) << b.Console();
  m.SelectInputGrid(false);
  ASSERT_EQ(b.Grid("throughfall0"), throughfall);

  double*** solid = b.Stack("SnowWaterEquivalentSolid");
  double*** liquid = b.Stack("SnowWaterEquivalentLiquid");
  double*** thickness = b.Stack("SnowLayerThickness");
  double*** density = b.Stack("SnowDensity");
  double*** temperature = b.Stack("Temperature_Stack_Snow");
  auto water = [&](long c, int from) {
    double w = 0;
    for (int l = 1; l <= 4; ++l) w += 1000 * 0.1 * b.Stack("theta")[1][c][l];
    for (int k = from; k <= 3; ++k) w += solid[1][c][k] + liquid[1][c][k];
    return w;
  };
  // The pack's step rewrites the input grid with what left the pack: interception's part is taken first.
  double before[3], in[3];
  for (long c = 1; c <= 2; ++c) {
    // A thin top layer on a lower one that holds 0.8 mm of liquid water; the right cell's melt collected.
    const double s[] = {0, 0, 0.3, 20}, l[] = {c == 2 ? 0.2 : 0.0, 0, 0.4, 0.8}, d[] = {0, 0, 0.004, 0.2};
    for (int k = 2; k <= 3; ++k) {
      solid[1][c][k] = s[k];
      liquid[1][c][k] = l[k];
      thickness[1][c][k] = d[k];
      density[1][c][k] = (s[k] + l[k]) / (1000 * d[k]);
      temperature[1][c][k] = -1;
    }
    liquid[1][c][0] = l[0];
  }
  m.BeginStep(1, 1, 1, 2000);
  for (long c = 1; c <= 2; ++c) {
    before[c] = water(c, 0);
    in[c] = rain[1][c] - (outflow[1][c] - throughfall[1][c]);
  }
  m.RunStep(1, 1, 1, 2000);
  m.EndStep(1, 1, 1, 2000);
  for (long c = 1; c <= 2; ++c) {
    SCOPED_TRACE(c == 1 ? "kept more than the melt and the rain" : "kept less");
    const double given = b.Grid("directflow")[1][c] + b.Grid("interflow")[1][c] + b.Grid("baseflow_given")[1][c];
    EXPECT_NEAR(water(c, 1) + given, before[c] + in[c], 1e-9);
    for (int k = 0; k <= 3; ++k) {
      EXPECT_GE(solid[1][c][k], 0) << k;
      EXPECT_GE(liquid[1][c][k], 0) << k;
    }
  }
}
