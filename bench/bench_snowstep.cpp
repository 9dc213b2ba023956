// The snow model's step through its class: one hourly step of energy-balance method 5 over 10^6 cells
// (1000 x 1000) with the grids found in the registry, start and end albedo, snow days and age, and (for
// EndStep) the statistics rows and grid output.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "snow/snowmod.h"
#include "scratch.h"

namespace {

// Times the snow model through its class, ComputeStep and EndStep separately, on one basin that
// both benchmarks share. Basin registers the input grids by name, describes a single zone, writes
// a control file and constructs the model from settings that point to its own members. It then
// sets the starting snow directly in the model's grids and keeps a copy, from which Reset restores
// the cover before each timed ComputeStep.
constexpr long kRows = 1000, kCols = 1000;

struct Basin {
  std::string dir;
  // Declared before log, which gets its address, so that it is destroyed later than log.
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  std::vector<double**> grids;
  std::vector<RowExtent> extents = std::vector<RowExtent>(size_t(kRows) + 1, RowExtent{1, int32_t(kCols)});
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  // Holds raw pointers to the vectors above, so these must not be resized once the model is built.
  SubmodelSettings s;
  std::unique_ptr<schneemodellklasse> model;
  std::vector<double> solid0, liquid0;

  // Allocates a 1-based grid filled with one value and enters it in the first slot from 1 on with
  // an empty name. The caller can go on writing through the returned pointer, since the registry
  // holds the same one.
  double** Add(const char* name, double value) {
    double** g = mem.matrix(1, kRows, 1, kCols, kRows);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) g[r][c] = value;
    grids.push_back(g);
    int i = 1;
    while (!registry[size_t(i)].gridName.empty()) ++i;
    registry[size_t(i)].fileName = name;
    registry[size_t(i)].gridName = name;
    registry[size_t(i)].grid = g;
    return g;
  }

  Basin() {
    dir = BenchScratchDir("snowstep");
    log = std::make_unique<DiagnosticsLog>(dir + "/d.xml", DiagnosticsLog::FATAL, &console);
    Add("zonegrid", 1);
    double** dem = Add("[elevation_model]", 0);
    Add("zonegrid_soilmodel", 1);
    double** T = Add("temperature", 0);
    double** P = Add("precipitation", 0);
    double** rh = Add("air_humidity", 0);
    double** cloud = Add("cloudiness", 0);
    double** rad = Add("AspectCorrectedGlobalRadiation", 0);
    double** wind = Add("wind_speed", 0);
    Add("albedo", 0.8);
    Add("landuse1", 1);
    Add("snow_evaporation", 0);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        // Runs from 0 to 96: cell (1, 1) has 48, which gives -3 °C, elevation 1700 and wind 2.9.
        // The starting snow is set from the same formula further down, so it varies together with
        // the weather.
        const int k = int((r * 31 + c * 17) % 97);
        // Air from −12 to +6 °C: cold cells run the surface-temperature search, warm ones the melt.
        T[r][c] = -12.0 + 18.0 * k / 96.0;
        P[r][c] = k % 5 == 0 ? 0.8 : 0.0;
        rh[r][c] = 0.4 + 0.6 * ((k * 7) % 97) / 96.0;
        cloud[r][c] = ((k * 13) % 97) / 96.0;
        rad[r][c] = 300.0 * ((k * 3) % 97) / 96.0;
        dem[r][c] = 500.0 + 25.0 * (k % 80);
        wind[r][c] = 0.5 + 0.05 * k;
      }
    // Code 1 leads to entry 1 of the zone table, the single zone that holds all 1,000,000 cells.
    codeMap[1] = 1;
    zoneTable = {{0, 0, 0, 1, 0}, {double(kRows * kCols), double(kRows * kCols), 1, 1, 0}};
    const std::string control = dir + "/c.$$$";
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // the model reads it.
    std::ofstream(control) << "[snow_model]\n1\n60\n5\n1.0\n1.0\n0.0\n0.1\n0.5\n2.5\n1.5\n0.4\n0.01\n1\n3\n0.45\n0.9\n"
                              "r.asc\n0\nr.sta 0\ns.asc\n0\ns.sta 0\nd.asc\n0\nd.sta 0\na.asc\n0\na.sta 0\nal.sta 0\n"
                              "o.asc\n0\no.sta 2001\nm.asc\n0\nm.sta 0\nsol.asc\n0\nliq.asc\n0\nst.sta 2001\n"
                              "t.asc\n0\n0\nst.asc\n0\nst.sta 0\nsu.asc\n0\nsu.sta 0\nin.asc\n0\nin.sta 0\n"
                              "mo.asc\n0\nmo.sta 0\nde.asc\n0\nde.sta 0\n50\n1\n30\n0.01\n1\n1\n1\n";
    s.log = log.get();
    s.statRegistry = statRegistry.data();
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = 1;
    s.largestZoneCode = 1;
    s.ncols = int32_t(kCols);
    s.nrows = int32_t(kRows);
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = int32_t(kRows);
    s.cellsize = 100;
    s.latitude = 47;
    s.longitude = 11;
    s.meridian = 15;
    s.controlFile = control;
    s.outputDirectory = dir + "/";
    int error = 0;
    model = std::make_unique<schneemodellklasse>(error, s, "snow_model");
    if (error != 0) std::fprintf(stderr, "snow model construction failed with %d\n", error);
    model->BindPrecipitation(false);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        const int k = int((r * 31 + c * 17) % 97);
        model->solid[r][c] = 20.0 + k;
        model->liquid[r][c] = k % 4 == 0 ? 1.0 : 0.0;
      }
    for (long r = 1; r <= kRows; ++r) {
      // Copies columns 1 to 1000 of each row without index 0, so cell (r, c) lands at (r - 1) *
      // 1000 + (c - 1), the index Reset uses; (2, 1) is at 1000.
      solid0.insert(solid0.end(), model->solid[r] + 1, model->solid[r] + 1 + kCols);
      liquid0.insert(liquid0.end(), model->liquid[r] + 1, model->liquid[r] + 1 + kCols);
    }
  }
  // Every timed step starts from the same snow cover with unset temperatures.
  void Reset() {
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        const size_t i = size_t((r - 1) * kCols + (c - 1));
        model->solid[r][c] = solid0[i];
        model->liquid[r][c] = liquid0[i];
        model->snowTemp[r][c] = model->surfTemp[r][c] = kNodata;
      }
  }
  ~Basin() {
    // The order matters: the model is released first, then the grids registered for it, and last
    // the directory with its files.
    model->DeleteModule();
    model.reset();
    for (double** g : grids) mem.FreeMatrix(g, 1, kRows, 1, kCols);
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor, which would end the program.
    std::filesystem::remove_all(dir, ec);
  }
};

Basin& TheBasin() {
  // Built at the first call, so a run that selects neither benchmark does not pay for it.
  static Basin b;
  return b;
}

void BM_SnowComputeStep(benchmark::State& state) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(0)));
  Basin& b = TheBasin();
  for (auto _ : state) {
    state.PauseTiming();
    b.Reset();
    state.ResumeTiming();
    b.model->ComputeStep(12, 15, 3, 2001);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
  omp_set_num_threads(saved);
}
BENCHMARK(BM_SnowComputeStep)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Statistics rows (two tables on, six off) and the grid output by write codes (all 0).
void BM_SnowEndStep(benchmark::State& state) {
  Basin& b = TheBasin();
  // Without a Reset, EndStep works on what the basin holds: the result of the last ComputeStep or,
  // if this benchmark runs alone, the starting snow. The thread count is the one
  // BM_SnowComputeStep restored.
  for (auto _ : state) b.model->EndStep(12, 15, 3, 2001);
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_SnowEndStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
