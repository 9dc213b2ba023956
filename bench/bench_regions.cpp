// Region weights of the set-up: the search of every basin cell's disk of radius w for the nearest cells
// of other regions, over 1000 x 1000 cells with four regions, on 1 and more threads (rows in parallel).
// Also the zone ranking of the same basin with 2000 zones.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "setup/defltuzr.h"
#include "scratch.h"

namespace {

constexpr int kSize = 1000;

struct Basin {
  std::filesystem::path dir;
  std::ostream quiet{nullptr};  // the console of the log: discarded
  DiagnosticsLog log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  int32_t error = 0;
  defaultini ini;

  explicit Basin(double distanceInCells)
      : dir(BenchScratchDir("regions")),
        log((dir / "diag.xml").string(), DiagnosticsLog::FATAL, &quiet),
        ini(&error, &log, (dir / "control.txt").c_str(), nullptr, 200, 2, registry.data()) {
    std::ofstream(dir / "control.txt") << "[region_transition_distance]\n" << distanceInCells * 100 << "\n";
    ini.ncols = ini.nrows = kSize;
    ini.xllcorner = ini.yllcorner = 0;
    ini.cellsize = 100;
    ini.outputDirectory = dir.string() + "/";
    ini.firstRowOfProcess = 1;
    ini.lastRowOfProcess = kSize;
    // A round basin of 20 x 100 zones, four regions meeting near its centre.
    double** zone = ini.matrix(1, kSize, 1, kSize, kSize);
    double** regions = ini.matrix(1, kSize, 1, kSize, kSize);
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c) {
        const double dr = r - 500.5, dc = c - 500.5;
        zone[r][c] = dr * dr + dc * dc < 490.0 * 490.0 ? double((r / 50) * 100 + c / 10) : -9999.0;
        regions[r][c] = 1 + (r > 500 + 40 * std::sin(c * 0.01) ? 2 : 0) + (c > 480 + 30 * std::cos(r * 0.02) ? 1 : 0);
      }
    ini.RegisterGrid(1, "zones.grd", zone, nullptr, 1, RegistryGridName{"[zone_grid]"}, 0, 1, kSize);
    ini.RegisterGrid(2, "regions.grd", regions, nullptr, 1, RegistryGridName{"regression_regions"}, 0, 1, kSize);
    ini.standardGridCount = 0;
    ini.RankZoneCodes(registry.data(), nullptr, kSize, kSize, -9999.0);
  }
  ~Basin() {
    ini.ReleaseSetupGrids();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// args: transition distance in cells, threads
void BM_RegionWeights(benchmark::State& state) {
  Basin b(double(state.range(0)));
  b.ini.MakeRegionWeightGrids();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(int(state.range(1)));
  for (auto _ : state) {
    b.ini.GenerateRegionWeights();
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(threads);
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}
BENCHMARK(BM_RegionWeights)->Args({5, 1})->Args({5, 4})->Args({10, 1})->Args({10, 4})->Args({10, 8})
    ->Unit(benchmark::kMillisecond);

// Zone ranking: one pass over the cells, linear in them whatever the number of zones.
void BM_RankZoneCodes(benchmark::State& state) {
  Basin b(5);
  for (auto _ : state) {
    b.ini.RankZoneCodes(b.registry.data(), nullptr, kSize, kSize, -9999.0);
    benchmark::DoNotOptimize(b.ini.zoneTable);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}
BENCHMARK(BM_RankZoneCodes)->Unit(benchmark::kMillisecond);

}  // namespace
