// What a team of threads costs against the cells of a loop: the cheapest kind of per-cell loop of the model
// (a few arithmetic operations and a nodata test per cell, rows of 1000 cells) over a given number of cells,
// on a given number of threads, rows handed out one by one as in the model's loops. The team pays for
// itself where its time falls below that of one thread; parallel::kCellsPerThread is chosen from these
// figures (bench/README.md). Run it on the idle machine and beside busy processes (bench/under-load.sh).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

namespace {

constexpr long kCols = 1000;

void BM_CheapRowLoop(benchmark::State& state) {
  const long cells = state.range(0);
  const int threads = int(state.range(1));
  const long rows = (cells + kCols - 1) / kCols, cols = cells < kCols ? cells : kCols;
  std::vector<double> zone(size_t(rows * cols), 1.0), x(size_t(rows * cols), 2.0), out(size_t(rows * cols));
  for (size_t k = 0; k < zone.size(); k += 7) zone[k] = -9999;
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (long r = 0; r < rows; ++r) {
      const double* z = &zone[size_t(r * cols)];
      const double* v = &x[size_t(r * cols)];
      double* o = &out[size_t(r * cols)];
      for (long c = 0; c < cols; ++c) o[c] = z[c] > -9999 ? 0.5 * v[c] + 1.25 : -9999;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * cells);
}

BENCHMARK(BM_CheapRowLoop)
    ->ArgsProduct({{400, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000}, {1, 2, 4, 8}})
    ->UseRealTime();

}  // namespace
