// One complete step of tavrelrzo with every sub-model of the example basin on (meteorological
// interpolation, radiation correction, evapotranspiration, irrigation, snow, interception, silting-up by
// formulas, the soil columns in two soil sub-steps, overland flow by flowpath method 6, groundwater by the
// line solver, routing with a channel and a reservoir, special output) over a generated basin of 1000 x 1000
// cells of 100 m: a valley of two subbasins with a brook along its floor, five stations spread over it,
// rain on a tilled soil that seals, irrigated fields and orchards. The application is
// built once per thread count (1 and all of the machine); every iteration is one hourly step, timed as a
// whole and per sub-model. The timed step calls the sub-models in the order of the application's step.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "framework/waitpolicy.h"
#include "lateral/gwflow.h"
#include "lateral/siltingup.h"
#include "lateral/surfrout.h"
#include "meteo/meteoint.h"
#include "routing/abfluss.h"
#include "snow/snowmod.h"
#include "surface/etpetr.h"
#include "surface/expokorr.h"
#include "surface/interzep.h"
#include "surface/irrigate.h"
#include "unsatzone/unsatzon.h"
#include "generatedbasin.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// The step's threads wait as the programs' do (framework/waitpolicy.h), so that the benchmark measures
// beside other work what a run would. Before main, where the benchmark library's main is: glibc hands the
// constructors of the program its arguments.
__attribute__((constructor)) void ChooseWaitPolicyOfTheBenchmark(int, char** argv, char**) {
  parallel::ChooseWaitPolicy(argv);
}

// TAVREL_BENCH_ROWS=n (1 to 1000) makes the valley n rows long instead of 1000: a smaller basin for counting
// instructions under callgrind, where the whole one would take hours.
long RowsOfBasin() {
  const char* text = std::getenv("TAVREL_BENCH_ROWS");
  const long rows = text ? std::strtol(text, nullptr, 10) : 1000;
  return rows >= 1 && rows <= 1000 ? rows : 1000;
}
const long kRows = RowsOfBasin();
constexpr long kCols = 1000;
constexpr double kCell = 100;
using benchbasin::ReadText;
using benchbasin::Replace;

// An ASCII grid of the basin; value(r, c) gives nodata as -9999.
template <class F>
void WriteGrid(const fs::path& p, F&& value) {
  benchbasin::WriteGrid(p, kRows, kCols, long(kCell), value);
}

// The valley: the brook in columns 500 (subbasin 1, west) and 501 (subbasin 2, east), falling 0.5 m per
// row to the outlet at the bottom; the slopes rise 2 m per cell away from it.
double Ground(long r, long c) {
  const long d = c <= 500 ? 500 - c : c - 501;
  return 480 + 0.5 * double(kRows - r) + 2.0 * double(d);
}
bool River(long, long c) { return c == 500 || c == 501; }

// The generated basin: the example's control file and station series with the grids and stations of the
// large basin, written once into a directory of its own.
const fs::path& BasinDirectory() {
  // Removed when the program ends, unless TAVREL_BENCH_KEEP is set: its outputs, kept, show that a faster
  // build computes the same files.
  static benchbasin::KeptScratch scratch;
  static const fs::path dir = [] {
    const fs::path d = BenchScratchDir("basin");
    const fs::path example = fs::path(TAVREL_SOURCE_DIR) / "examples/basin";
    scratch.path = d;
    benchbasin::LayOut(d);
    const fs::path g = d / "grids";
    WriteGrid(g / "zones.asc", [](long, long c) { return c <= 500 ? 1.0 : 2.0; });
    WriteGrid(g / "dem.asc", Ground);
    WriteGrid(g / "soil.asc", [](long r, long c) { return (r / 50 + c / 50) % 3 == 0 ? 2.0 : 1.0; });
    WriteGrid(g / "landuse.asc", [](long r, long c) { return (r / 20 + c / 30) % 4 == 0 ? 2.0 : 1.0; });
    // Travel time to the outlet at 1 m/s along the slope and the brook.
    WriteGrid(g / "flow_times.asc", [](long r, long c) {
      const long d = c <= 500 ? 500 - c : c - 501;
      return double(d + kRows - r) * kCell;
    });
    // The regional superposition's upper and lower valley.
    WriteGrid(g / "regions.asc", [](long r, long) { return r <= kRows / 2 ? 1.0 : 2.0; });
    WriteGrid(g / "ponding.asc", [](long, long c) { return (c >= 498 && c <= 503) ? 0.005 : 0.0; });
    WriteGrid(g / "river_depth.asc", [](long r, long c) { return River(r, c) ? 1.0 : -9999.0; });
    WriteGrid(g / "river_width.asc", [](long r, long c) { return River(r, c) ? 5.0 : -9999.0; });
    WriteGrid(g / "river_links.asc", [](long r, long c) { return River(r, c) ? (c == 500 ? 1.0 : 2.0) : -9999.0; });
    WriteGrid(g / "gw_fixed_head.asc",
              [](long r, long c) { return r == kRows && River(r, c) ? Ground(r, c) - 1 : -9999.0; });
    // Fields watered from the brook and the reservoir in the east, orchards that pump in the west.
    WriteGrid(g / "irrigation.asc", [](long r, long c) {
      if (r % 100 >= 20 || c % 100 >= 20) return 0.0;
      return c > 500 ? 1.0 : 2.0;
    });

    // Five stations spread over the basin, with the example's series.
    benchbasin::WriteStations(d, example, kRows, kCols, kCell);

    std::string text = ReadText(example / "basin.ctl");
    Replace(text, "[soil_surface_groundwater_substeps]\n1\n", "[soil_surface_groundwater_substeps]\n2\n");
    // Four hours of rain after the cold spell.
    Replace(text, "0     start hour\n1     start day", "13    start hour\n3     start day");
    Replace(text, "23    end hour\n5     end day", "16    end hour\n3     end day");
    // The stations lie tens of kilometres apart.
    for (size_t at = 0; (at = text.find("5000   maximum distance (m)", at)) != std::string::npos;)
      text.replace(at, 27, "200000 maximum distance (m)");
    // Routing's areas are those of the generated basin (km²): 0.01 km² a cell, half of it in the west.
    Replace(text, "TG 2 (AE = 3.32, AF = 1)", "TG 2 (AE = " + std::to_string(kRows * kCols / 100) + ", AF = 1)");
    Replace(text, "L = 1500, AE = 1.66)", "L = 1500, AE = " + std::to_string(kRows * kCols / 200) + ")");
    // A crust that seals at once: the rain runs off over the surface.
    Replace(text, " X = 3;", " X = 0.4;");
    Replace(text, " Y = 0.5 * (1 + M);", " Y = 0.2;");
    std::ofstream(d / "basin.ctl", std::ios::binary) << text;
    return d;
  }();
  return dir;
}

// The sub-models and stages of a step, in the order the step calls them.
enum Stage {
  kInputs,
  kRadiation,
  kPotentialEt,
  kIrrigation,
  kSnowAndInterception,
  kSiltingUp,
  kSoilColumns,
  kSurfaceRouting,
  kRealEt,
  kGroundwater,
  kRouting,
  kOutputs,
  kStageCount
};
constexpr const char* kStageNames[kStageCount] = {
    "inputs",   "radiation",       "potential_et", "irrigation", "snow_interception", "silting_up",
    "soil",     "surface_routing", "real_et",      "groundwater", "routing",          "outputs"};

// The application with a step that times its sub-models.
class TimedApplication : public ModellApplication {
public:
  using ModellApplication::ModellApplication;
  // Wall-clock seconds of each stage, and the processor time the process spent in it (all threads): on a
  // busy machine the processor time of a run on one thread is the steadier measure.
  std::array<double, kStageCount> seconds{}, cpuSeconds{};
  unsatzonmodellklasse::FlowWork SoilFlowWork() const { return unsatzone->GetFlowWork(); }

  void TimedStep() {
    using Clock = std::chrono::steady_clock;
    auto mark = Clock::now();
    std::clock_t cpuMark = std::clock();
    auto lap = [&](Stage s) {
      const auto now = Clock::now();
      const std::clock_t cpuNow = std::clock();
      seconds[s] += std::chrono::duration<double>(now - mark).count();
      cpuSeconds[s] += double(cpuNow - cpuMark) / CLOCKS_PER_SEC;
      mark = now;
      cpuMark = cpuNow;
    };
    TakeStepDate();
    const long h = hour, d = day, m = month, y = year;
    InterpolateInputs(h, d, m, y);
    setup->UpdatePeriodicGrids(h, d, m, y);
    setup->UpdateLanduseParameters(h, d, m, y, LanduseStepMinutes());
    WriteInputOutputs();
    lap(kInputs);
    radiationCorrection->RunStep(h, d, m, y);
    lap(kRadiation);
    evapotranspiration->PotentialEvapotranspiration(h, d, m, y);
    lap(kPotentialEt);
    irrigation->RunStep(h, d, m, y);
    lap(kIrrigation);
    SnowAndInterception(h, d, m, y);
    lap(kSnowAndInterception);
    siltingUp->RunStep(h, d, m, y);
    lap(kSiltingUp);
    unsatzone->BeginStep(h, d, m, y);
    lap(kSoilColumns);
    surfaceRouting->BeginStep(h, d, m, y);
    lap(kSurfaceRouting);
    evapotranspiration->BeginRealEvapotranspiration(h, d, m, y);
    lap(kRealEt);
    groundwater->BeginStep(h, d, m, y);
    lap(kGroundwater);
    for (int i = 1; i <= unsatzone->GetInnerIterations(); ++i) {
      unsatzone->RunStep(h, d, m, y);
      lap(kSoilColumns);
      surfaceRouting->RunStep(h, d, m, y);
      lap(kSurfaceRouting);
      evapotranspiration->RealEvapotranspirationSubstep(h, d, m, y);
      lap(kRealEt);
      groundwater->RunStep(h, d, m, y);
      lap(kGroundwater);
      specialOutput->RecordStep(h, d, m, y, 1, i);
      lap(kOutputs);
    }
    snow->EndStep(h, d, m, y);
    lap(kSnowAndInterception);
    unsatzone->ComputeStorageBelowGroundwaterTable();
    unsatzone->EndStep(h, d, m, y);
    lap(kSoilColumns);
    surfaceRouting->EndStep(h, d, m, y);
    lap(kSurfaceRouting);
    evapotranspiration->EndRealEvapotranspiration(h, d, m, y);
    lap(kRealEt);
    groundwater->WriteGrids(h, d, m, y);
    lap(kGroundwater);
    routing->RunStep(h, d, m, y);
    lap(kRouting);
    FinishStep(h, d, m, y);
    lap(kOutputs);
  }
};

// The process's resident set ("VmRSS") or its peak ("VmHWM") in bytes, from /proc/self/status; 0 where
// there is none.
double ResidentBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return 1024.0 * std::strtod(line.c_str() + key.size(), nullptr);
  return 0;
}

// Starts the peak of the resident set afresh (Linux), so that each run of the benchmark reports its own.
void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A stream that drops what the log writes to the console.
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

void BM_TavrelrzoStep(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? int(state.range(0)) : omp_get_num_procs();
  omp_set_num_threads(threads);
  const fs::path dir = BasinDirectory();
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  NullBuffer nothing;
  std::ostream console(&nothing);
  DiagnosticsLog log((dir / "bench.xml").string(), DiagnosticsLog::ERROR, &console);
  char program[] = "tavrelrzo", control[] = "basin.ctl";
  char* argv[] = {program, control, nullptr};
  ResetResidentPeak();
  const double residentBefore = ResidentBytes("VmRSS");
  auto app = std::make_unique<TimedApplication>(&log, 2, argv, 1);
  const double residentSetUp = ResidentBytes("VmRSS");
  app->TimedStep();  // the first step sets the soil temperatures and travel-time queues up once
  app->seconds.fill(0);
  app->cpuSeconds.fill(0);
  const unsatzonmodellklasse::FlowWork workBefore = app->SoilFlowWork();
  long steps = 0;
  for (auto _ : state) {
    app->TimedStep();
    ++steps;
  }
  // The soil columns' Picard iterations per cell and soil sub-step and per water sub-step: their cost
  // measured free of the machine's load.
  const unsatzonmodellklasse::FlowWork workAfter = app->SoilFlowWork();
  const double iterations = double(workAfter.picardIterations - workBefore.picardIterations);
  state.counters["picard_per_cell"] = iterations / double(std::max<int64_t>(1, workAfter.cells - workBefore.cells));
  state.counters["picard_per_water_substep"] =
      iterations / double(std::max<int64_t>(1, workAfter.waterSubsteps - workBefore.waterSubsteps));
  for (int s = 0; s < kStageCount; ++s) {
    state.counters[std::string(kStageNames[s]) + "_ms"] = 1000 * app->seconds[size_t(s)] / double(steps);
    state.counters[std::string(kStageNames[s]) + "_cpu_ms"] = 1000 * app->cpuSeconds[size_t(s)] / double(steps);
  }
  state.counters["threads"] = threads;
  // Memory per cell of the basin: what the set-up took and the peak of the run, less what the process
  // held before the application was built (the benchmark's own and, in a second run, freed heap kept).
  const double cells = double(kRows * kCols);
  state.counters["setup_bytes_per_cell"] = (residentSetUp - residentBefore) / cells;
  state.counters["peak_bytes_per_cell"] = (ResidentBytes("VmHWM") - residentBefore) / cells;
  app->ClearMemory();
  app.reset();
  fs::current_path(before);
}

// Three hourly steps after the first on 1 and 4 threads; 0 stands for all the machine's processors.
BENCHMARK(BM_TavrelrzoStep)->Arg(1)->Arg(4)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
