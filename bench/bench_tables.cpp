// Hot paths of the soil and land-use tables: the per-layer lookups that the unsaturated zone calls per
// cell and sub-step, the freezing tables built once per layer, and the code checks of the set-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "tables/codecheck.h"
#include "tables/soiltable.h"

namespace {

// Soil entries are prepared outside the timing, and one table operation is then timed at a time.
// The lookups draw their arguments from arrays of random numbers with fixed seeds, so runs are
// repeatable and no generator cost is measured. The entry's tables must be sized for the chosen
// resolution before they are built or read: each has room for indices 0 to layerCount and 0 to
// resolution. The code check works on a model object and grids of its own.
SoilTableEntry MakeEntry(int resolution) {
  SoilTableEntry e(1);
  // One uniform layer, as an old-format kind-2 line would give it.
  e.ParseOldEntry(nullptr, "1 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5", 2);
  e.resolution = resolution;
  const size_t values = size_t(e.layerCount + 1) * size_t(resolution + 1);
  e.relSaturation.assign(values, 0.0);
  e.capacity.assign(values, 0.0);
  e.shift.assign(values, 0.0);
  return e;
}

void BM_ThetaFromSuction(benchmark::State& state) {
  const SoilTableEntry e = MakeEntry(1000);
  std::vector<double> s(4096);
  std::mt19937 rng(1);
  for (double& v : s) v = std::uniform_real_distribution<double>(0, 160)(rng);
  size_t i = 0;
  for (auto _ : state) {
    // The masks wrap the indices without a division, as 4096 and 4 are powers of two: i = 4101
    // takes layer 2 and s[5], just as i = 5 does.
    benchmark::DoNotOptimize(e.ThetaFromSuction(1 + int(i & 3), s[i & 4095]));
    ++i;
  }
}
BENCHMARK(BM_ThetaFromSuction);

void BM_RelativeConductivity(benchmark::State& state) {
  const SoilTableEntry e = MakeEntry(1000);
  std::vector<double> t(4096);
  std::mt19937 rng(2);
  // The range passes the 0.45 and 0.05 of the entry's line by 0.01 at either end, so values beyond
  // both limits occur too.
  for (double& v : t) v = std::uniform_real_distribution<double>(0.04, 0.46)(rng);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.RelativeConductivity(1, t[i & 4095], t[(i + 1) & 4095]));
    ++i;
  }
}
BENCHMARK(BM_RelativeConductivity);

void BM_BuildSuctionTables(benchmark::State& state) {
  SoilTableEntry e = MakeEntry(int(state.range(0)));
  for (auto _ : state) {
    e.BuildSuctionTables(1, 1.0);
    // The same tables are overwritten in each pass; the clobber keeps the compiler from dropping
    // those writes.
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildSuctionTables)->RangeMultiplier(4)->Range(1000, 64000)->Complexity(benchmark::oN);

struct Model : modelobject {
  explicit Model(DiagnosticsLog* l) : modelobject(l, "", 0, false, false, "", "") {}
};

void BM_CheckSoilCodes(benchmark::State& state) {
  std::ostream console(nullptr);  // progress entries go nowhere
  DiagnosticsLog log("/dev/null", DiagnosticsLog::FATAL, &console);
  std::vector<GridEntry> registry = MakeGridRegistry();
  Model m(&log);
  m.registry = registry.data();
  m.nrows = m.ncols = int32_t(state.range(0));
  const int codes = 200;
  std::unique_ptr<SoilTableEntry[]> table(new SoilTableEntry[codes + 1]);
  // Entry 0 holds the number of soils, 200, and the soils themselves follow from index 1 with
  // codes 1001 to 1200.
  table[0].code = codes;
  for (int k = 1; k <= codes; ++k) table[k].code = 1000 + k;
  double** zone = m.matrix(1, m.nrows, 1, m.ncols, m.nrows);
  double** soil = m.matrix(1, m.nrows, 1, m.ncols, m.nrows);
  m.RegisterGrid(1, "zone", zone, nullptr, 1, RegistryGridName{"zone"}, 0, 1, m.nrows);
  m.RegisterGrid(2, "soil", soil, nullptr, 1, RegistryGridName{"soil_types"}, 0, 1, m.nrows);
  std::mt19937 rng(3);
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh codes, all present in the table, keep a check from depending on what the previous one
    // left in the grid.
    for (long r = 1; r <= m.nrows; ++r)
      for (long c = 1; c <= m.ncols; ++c) soil[r][c] = 1001 + rng() % codes;
    state.ResumeTiming();
    CheckSoilCodes(m, 2, table.get());
  }
  // The fit is linear in cells, not in the side length: a side of 256 counts as 65536.
  state.SetComplexityN(state.range(0) * state.range(0));
  m.FreeMatrix(zone, 1, m.nrows, 1, m.ncols);
  m.FreeMatrix(soil, 1, m.nrows, 1, m.ncols);
}
BENCHMARK(BM_CheckSoilCodes)->RangeMultiplier(2)->Range(256, 2048)->Complexity(benchmark::oN)->UseRealTime();

}  // namespace
