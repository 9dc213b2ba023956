// One step of AggregateGrid over a 2000 x 2000 grid (a date inside a month, so only the accumulation
// runs): all accumulations of a write code in one pass over the cells.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "scratch.h"

namespace {

// Times one AggregateGrid call for several write codes and thread counts, next to the same call
// with write code 0. Both benchmarks share one Setup, built when S() is first called, which owns
// the grids, the registry and the model. Before its loop each benchmark replaces registry entry 7,
// since the write code is handed over at registration. Entry 7 borrows the grid kept in registry
// slot 6, so no further matrix is allocated for it.
constexpr int kSize = 2000;

struct BenchModel : modelobject {
  BenchModel(DiagnosticsLog* l) : modelobject(l, "", 0, false, true, "", "") { moduleName = "bench"; }
};

struct Setup {
  std::string dir;
  std::ostringstream console;
  DiagnosticsLog* log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  BenchModel* model;
  std::vector<RowExtent> extents;
  std::vector<double**> grids;

  double** NewGrid(double value) {
    double** g = model->matrix(1, kSize, 1, kSize, kSize);
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c) g[r][c] = value;
    // Remembered here so that the destructor can free the matrix; registering a grid does not pass
    // on this duty.
    grids.push_back(g);
    return g;
  }

  Setup() {
    dir = BenchScratchDir("aggregate");
    log = new DiagnosticsLog(dir + "/diag.xml", DiagnosticsLog::FATAL, &console);
    model = new BenchModel(log);
    BenchModel& m = *model;
    // The model gets raw pointers into the vectors registry and extents, so neither may be resized
    // while the model lives.
    m.registry = registry.data();
    m.ncols = m.nrows = kSize;
    m.cellsize = 100;
    m.outputDirectory = dir + "/";
    extents.assign(kSize + 1, RowExtent{1, kSize});
    // Ragged bounds, so that rows differ in length: row 1 runs from column 2 to 1999, row 40 from
    // column 1 to 1990.
    for (int r = 1; r <= kSize; ++r) extents[size_t(r)] = {1 + r % 40, kSize - r % 30};
    m.rowExtents = extents.data();
    double** zone = NewGrid(1);
    double** regions = NewGrid(0);
    // Cells outside a circle of radius 990 around (1000, 1000) become nodata in both grids: (10,
    // 1000) lies exactly on the circle and stays, (9, 1000) is dropped.
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c)
        if ((r - 1000) * (r - 1000) + (c - 1000) * (c - 1000) > 990 * 990) zone[r][c] = regions[r][c] = -9999;
    m.RegisterGrid(1, "zone", zone, nullptr, 1, RegistryGridName{"zone"}, 0, 1, kSize);
    m.RegisterGrid(2, "mpi", regions, nullptr, 1, RegistryGridName{"MPIRegions"}, 0, 1, kSize);
    m.RegisterGrid(3, "vs", NewGrid(1), nullptr, 1, RegistryGridName{"VegetationStart1"}, 0, 1, kSize);
    m.RegisterGrid(4, "vp", NewGrid(-1), nullptr, 1, RegistryGridName{"VegetationStop1"}, 0, 1, kSize);
    m.RegisterGrid(5, "vd", NewGrid(10), nullptr, 1, RegistryGridName{"VegetationDuration1"}, 0, 1, kSize);
    double** values = NewGrid(0);
    // Values from 0 to 0.999 that change from cell to cell; cell (1, 1) gets 0.001 * 48 = 0.048.
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c) values[r][c] = 0.001 * ((r * 31 + c * 17) % 1000);
    m.RegisterGrid(6, "values.grd", values, nullptr, 1, RegistryGridName{"values"}, 0, 1, kSize);
    m.SetEndDate(2100, 1, 1, 0);
    m.year = 2010, m.month = 6, m.day = 15, m.hour = 12;
  }
  ~Setup() {
    // Entry 7 goes first because it borrows a matrix that the loop below frees. The matrices are
    // freed through the model, so the model must still exist then.
    model->UnregisterGrid(7);
    for (double** g : grids) model->FreeMatrix(g, 1, kSize, 1, kSize);
    delete model;
    delete log;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& S() {
  static Setup setup;
  return setup;
}

// state.range(0): write code; state.range(1): threads (0: the OpenMP default).
void BM_AggregateGrid(benchmark::State& state) {
  Setup& s = S();
  modelobject& m = *s.model;
  // Read before the count is changed, so that it can be restored after the loop and reported when
  // the argument is 0.
  const int defaultThreads = omp_get_max_threads();
  if (state.range(1) > 0) omp_set_num_threads(int(state.range(1)));
  m.UnregisterGrid(7);
  m.RegisterGrid(7, "agg.grd", s.registry[6].grid, nullptr, 1, RegistryGridName{"agg"}, int32_t(state.range(0)), 1, kSize);
  for (auto _ : state) m.AggregateGrid(7, 1, false);
  omp_set_num_threads(defaultThreads);
  state.counters["threads"] = state.range(1) > 0 ? double(state.range(1)) : double(defaultThreads);
}

void BM_WriteCodeZero(benchmark::State& state) {
  Setup& s = S();
  modelobject& m = *s.model;
  m.UnregisterGrid(7);
  m.RegisterGrid(7, "agg.grd", s.registry[6].grid, nullptr, 1, RegistryGridName{"agg"}, 0, 1, kSize);
  for (auto _ : state) m.AggregateGrid(7, 1, false);
}

}  // namespace

// 30 monthly sum, 70 monthly mean, 330 sum and both extremes, 1370 mean, extremes and vegetation sum.
BENCHMARK(BM_AggregateGrid)
    ->ArgsProduct({{30, 70, 330, 1370}, {1, 0}})
    ->ArgNames({"code", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WriteCodeZero)->Unit(benchmark::kNanosecond);
