// Response units of a SpinUp over 1000 x 1000 cells classified by two grids into 10^4 units: one key is
// built and looked up per cell, so the build must stay linear in the cells whatever the number of units.
// Each iteration also writes the two unit grids (ASCII), as the set-up does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "framework/diaglog.h"
#include "setup/defltuzr.h"
#include "scratch.h"

namespace {

constexpr int kSize = 1000;

struct Basin {
  std::filesystem::path dir;
  std::ostream quiet{nullptr};
  DiagnosticsLog log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  int32_t error = 0;
  defaultini ini;

  explicit Basin(int classesPerGrid)
      : dir(BenchScratchDir("responseunits")),
        log((dir / "diag.xml").string(), DiagnosticsLog::FATAL, &quiet),
        ini(&error, &log, (dir / "control.txt").c_str(), nullptr, 200, 2, registry.data()) {
    std::ofstream(dir / "control.txt") << "[SpinUp]\n1\n0 1\n2\na 10 linear\nb 10 linear\n";
    ini.ncols = ini.nrows = kSize;
    ini.cellsize = 100;
    ini.outputDirectory = dir.string() + "/";
    ini.writeAsciiGrids = true;
    ini.firstRowOfProcess = 1;
    ini.lastRowOfProcess = kSize;
    double** zone = ini.matrix(1, kSize, 1, kSize, kSize);
    double** a = ini.matrix(1, kSize, 1, kSize, kSize);
    double** b = ini.matrix(1, kSize, 1, kSize, kSize);
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c) {
        zone[r][c] = 1 + (r > 500) + 2 * (c > 500);
        a[r][c] = 10.0 * (r % classesPerGrid);
        b[r][c] = 10.0 * (c % classesPerGrid);
      }
    ini.RegisterGrid(1, "zones.grd", zone, nullptr, 1, RegistryGridName{"[zone_grid]"}, 0, 1, kSize);
    ini.RegisterGrid(2, "a.grd", a, nullptr, 1, RegistryGridName{"a"}, 0, 1, kSize);
    ini.RegisterGrid(3, "b.grd", b, nullptr, 1, RegistryGridName{"b"}, 0, 1, kSize);
    ini.standardGridCount = 1;  // entries 2 and 3 are set-up grids
    ini.RankZoneCodes(registry.data(), nullptr, kSize, kSize, -9999.0);
  }
  // The unit grids of one build, so that the next one starts from the same registry.
  void ReleaseUnits() {
    for (int i : {ini.masterResponseUnitIndex, ini.responseUnitIndex}) {
      ini.FreeMatrix(registry[size_t(i)].grid, 1, kSize, 1, kSize);
      ini.UnregisterGrid(i);
      --ini.standardGridCount;
    }
  }
  ~Basin() {
    ini.ReleaseSetupGrids();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// arg: classes per grid (units = its square)
void BM_ResponseUnits(benchmark::State& state) {
  Basin b(int(state.range(0)));
  for (auto _ : state) {
    int32_t spinUp = 0, pre = 0, repeat = 0;
    ResponseUnitTable units;
    b.ini.ReadSpinUp(spinUp, pre, repeat, units);
    benchmark::DoNotOptimize(units.data());
    state.PauseTiming();
    state.counters["units"] = double(units.size() - 1);
    b.ReleaseUnits();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}
BENCHMARK(BM_ResponseUnits)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
