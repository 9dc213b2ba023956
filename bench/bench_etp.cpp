// Potential evapotranspiration by Penman-Monteith: one step of the whole model over 10^6 cells (1000 x 1000)
// with two vegetation layers, the cell loop parallel over rows, the statistics of the layer-0 grids on
// (100 zones). Hourly daylight step (global radiation against one clear-sky sub-interval) and daily step
// (about sixteen sub-intervals, day and night part, temperature amplitude). Snow evaporation and the
// real evapotranspiration of the TOPMODEL-type program over the same cells, with their statistics on.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "surface/etpetr.h"
#include "tables/multilayertable.h"
#include "scratch.h"

namespace {

// Times Penman-Monteith steps, and snow plus real evapotranspiration, on a synthetic basin. Basin
// allocates the input grids, enters them by name in the registry, writes a control file and builds
// the model from settings that point into its own members. Step times the potential values for an
// hourly or a daily interval, while the third benchmark computes them once untimed and then times
// the two calls that follow. Inputs are refilled between iterations with the clock stopped.
constexpr int kRows = 1000, kCols = 1000, kZones = 100;

// Owns everything the model works on. The settings carry raw pointers into these members, so the
// vectors must not be reallocated and the model has to go before the grids.
struct Basin {
  std::string dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  std::vector<double**> grids;
  std::vector<RowExtent> extents = std::vector<RowExtent>(kRows + 1, RowExtent{1, kCols});
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable = std::vector<ZoneRecord>(kZones + 1, ZoneRecord{0, 0, 0, 0, 0});
  std::vector<MultilayerLanduseEntry> multilayer = std::vector<MultilayerLanduseEntry>(2);
  SubmodelSettings s;
  std::unique_ptr<verdunstungsmodellklasse> model;
  double** temperature = nullptr;
  double** nightTemperature = nullptr;
  double** solid = nullptr;
  double** soilStorage = nullptr;

  // Allocates a grid with one value in every cell and enters it in the registry under the given
  // name. The matrix stays owned by grids, and callers keep the returned pointer when they want to
  // vary the cells afterwards.
  double** Add(const char* name, double value) {
    double** g = mem.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = value;
    // The first slot with an empty name is taken, counting from 1, so slot 0 stays unused. The
    // search has no other end, so a free slot must remain.
    int i = 1;
    while (!registry[size_t(i)].gridName.empty()) ++i;
    registry[size_t(i)].fileName = name;
    registry[size_t(i)].gridName = name;
    registry[size_t(i)].grid = g;
    grids.push_back(g);
    return g;
  }

  explicit Basin(double interval) {
    dir = BenchScratchDir("etp");
    log = std::make_unique<DiagnosticsLog>(dir + "/diag.xml", 3, &console);
    double** zone = Add("zonegrid", 0);
    double** elevation = Add("[elevation_model]", 0);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) {
        // Zones are bands of ten rows: rows 1 to 10 give zone 1, row 11 gives zone 2 and row 1000
        // gives zone 100.
        zone[r][c] = 1 + (r - 1) / (kRows / kZones);
        // Heights from 300 to 2292 in steps of 2; cell (1, 1) gets 300 + 2 * 48 = 396.
        elevation[r][c] = 300 + 2.0 * ((r * 31 + c * 17) % 997);
      }
    // Codes run from 1 to 100 without gaps, so code and table index are equal. All zones have the
    // same size, hence the equal shares of 0.01.
    for (int z = 1; z <= kZones; ++z) {
      codeMap[size_t(z)] = z;
      zoneTable[size_t(z)].code = z;
      zoneTable[size_t(z)].relArea = 1.0 / kZones;
    }
    Add("MPIRegions", 0);
    temperature = Add("temperature", 0);
    nightTemperature = Add("temperature_night", 0);
    // Fills both temperature grids, so it has to come after the two Add calls that set their
    // pointers.
    ResetTemperatures();
    Add("wind_speed", 2.5);
    Add("vapor_pressure", 9.0);
    double** radiation = Add("global_radiation", 0);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) radiation[r][c] = (interval > 720 ? 2000 : 350) + ((r + 3 * c) % 200);
    double** landuse2 = nullptr;
    // Each layer's grids carry its number at the end of their names. The second layer has half the
    // leaf area and roughness length of the first and twice its resistances, for example 60 and
    // 120 for the canopy.
    for (int k = 1; k <= 2; ++k) {
      const std::string n = std::to_string(k);
      double** lu = Add(("landuse" + n).c_str(), 1);
      if (k == 2) landuse2 = lu;
      Add(("leaf_area_index" + n).c_str(), 3.0 / k);
      Add(("root_depth" + n).c_str(), 0.5);
      Add(("vegetation_coverage_degree" + n).c_str(), 0.8);
      Add(("SurfaceCanopyResistance" + n).c_str(), 60.0 * k);
      Add(("SurfaceIntercepResistance" + n).c_str(), 10.0 * k);
      Add(("RoughnessLength" + n).c_str(), 0.5 / k);
    }
    // Every fifth cell along a row has no second layer, for example (1, 4), so the model meets
    // cells with one layer and cells with two.
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if ((r + c) % 5 == 0) landuse2[r][c] = -9999;
    Add("landuse", 1);
    Add("SurfaceEvaporationResistance", 250);
    Add("albedo", 0.2);
    multilayer[0].code = 1;
    multilayer[1].code = 1;
    // Has to agree with the two layers of grids added above.
    multilayer[1].layerCount = 2;
    multilayer[1].k_extinct = 0.5;
    multilayer[1].LAI_scale = 8;

    solid = Add("snowstorage_solid", 0);
    soilStorage = Add("soil_storage", 0);
    Add("available_soil_moisture", 120);
    ResetStorages();

    // The stream is a temporary that closes at the end of the statement, so the text is completely
    // on disk before the model is constructed with this path. The interval is the one entry that
    // differs between the hourly and the daily case.
    const std::string control = dir + "/control.$$$";
    std::ofstream(control) << "[evapotranspiration]\n1\n" << interval
                           << "\n1\n0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3\n"
                              "0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2 0.2\n0.5\n"
                              "etp.grd\n0\netp.sta 2001\netr.grd\n0\netr.sta 2001\nevap.grd\n0\nevap.sta 2001\n"
                              "evar.grd\n0\nevar.sta 2001\nsnow.grd\n0\nsnow.sta 2001\neip.grd\n0\neip.sta 2001\n"
                              "rgex.sta 0\n0.23 0.1 0.6 0.07\n0.072 -0.808 1.749 -0.239\n0.7 0.1\n5000\n"
                              "4 5 6 7 8 9 9 8 7 6 5 4\n0.7 0.1\n";
    s.log = log.get();
    s.statRegistry = statRegistry.data();
    s.controlFile = control;
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = kZones;
    s.largestZoneCode = kZones;
    s.ncols = kCols;
    s.nrows = kRows;
    // A single process covers all rows, so no part of the grid is left to another one.
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = kRows;
    s.cellsize = 100;
    s.reportInterval = 0;
    s.latitude = 47;
    s.longitude = 8;
    s.meridian = 15;
    s.outputDirectory = dir + "/";
    s.multilayerLanduseTable = multilayer.data();
    // The constructor reports failure through this reference. On a nonzero value the captured
    // console text is printed before the abort, as it would otherwise be lost.
    int error = 0;
    model = std::make_unique<verdunstungsmodellklasse>(error, s, "evapotranspiration");
    if (error != 0) {
      std::fprintf(stderr, "construction failed (%d):\n%s\n", error, console.str().c_str());
      std::abort();
    }
    // The model is tied to the storage grids once. ResetStorages later refills the same matrices
    // in place, so these ties need no renewal.
    model->BindSoilStorage();
    model->SetSolidSnowStorage(solid);
    model->SetSnowMethod(1);
  }
  // Snow on about a third of the cells, a root zone between dry and wet.
  void ResetStorages() {
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) {
        // Snow lies where r + c is divisible by 3, from 0 to 0.98: cell (1, 2) gets 0.04. Columns
        // divisible by 50 get 0 even there.
        solid[r][c] = (r + c) % 3 == 0 ? 0.02 * (c % 50) : 0.0;
        soilStorage[r][c] = 0.001 * ((r * 13 + c * 7) % 1000);
      }
  }
  void ResetTemperatures() {
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) {
        // Day values from 8 to 22.99, the night 6 lower: cell (1, 1) gets 8.08 and 2.08.
        temperature[r][c] = 8 + 0.01 * ((r * 7 + c) % 1500);
        nightTemperature[r][c] = temperature[r][c] - 6;
      }
  }
  ~Basin() {
    // The model is shut down and destroyed while the grids it refers to still exist; only then are
    // they freed.
    model->DeleteModule();
    model.reset();
    for (double** g : grids) mem.FreeMatrix(g, 1, kRows, 1, kCols);
    // With an error_code a failed removal is reported instead of thrown, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Runs potential evapotranspiration for one interval, with the thread count taken from the
// benchmark argument. Building the basin lies before the loop and is not timed.
void Step(benchmark::State& state, double interval, long hour) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(0)));
  Basin b(interval);
  long day = 1;
  for (auto _ : state) {
    state.PauseTiming();
    b.ResetTemperatures();  // the temperature input is refilled by its owner every step
    state.ResumeTiming();
    // The day runs 2, 3, up to 28, then 1 and round again, so the date stays valid in June however
    // many iterations are run.
    b.model->PotentialEvapotranspiration(hour, 1 + (day++ % 28), 6, 2001);
  }
  // One item is one grid cell, so the reported rate is cells per second.
  state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols);
  omp_set_num_threads(saved);
}

// The daily step after its potential values: snow evaporation, then the TOPMODEL-type real step.
void BM_SnowAndRealEvapotranspiration(benchmark::State& state) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(0)));
  Basin b(1440);
  // Run once and untimed: it supplies the potential values that every iteration below starts from.
  b.model->PotentialEvapotranspiration(24, 1, 6, 2001);
  long day = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Puts snow and soil water back, so that each iteration starts from the same storages and not
    // from those the previous one left.
    b.ResetStorages();
    state.ResumeTiming();
    // Taken once per iteration, so that both calls see the same date while the counter moves on by
    // one.
    const long d = 1 + (day++ % 28);
    b.model->SnowEvaporation(24, d, 6, 2001);
    b.model->RealEvapotranspiration(24, d, 6, 2001);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols);
  omp_set_num_threads(saved);
}

void BM_PenmanMonteithHourlyStep(benchmark::State& state) { Step(state, 60, 11); }
void BM_PenmanMonteithDailyStep(benchmark::State& state) { Step(state, 1440, 24); }

}  // namespace

// The arguments are thread counts. Wall time is used because the CPU time of the main thread alone
// would not show what the other threads do.
BENCHMARK(BM_PenmanMonteithHourlyStep)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PenmanMonteithDailyStep)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnowAndRealEvapotranspiration)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
