// One interpolation step of the station-mesh splines (column splines, row splines, copy to the cells) onto a
// grid of 1000 x 1000 cells from a slightly turned mesh of 12 x 15 stations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "framework/splines.h"

namespace {

void BM_SplineStep1e6Cells(benchmark::State& state) {
  constexpr long n = 12, m = 15, rows = 1000, cols = 1000;
  constexpr double cell = 100.0;  // m
  memory_handling mem;
  double** mx = mem.matrix(1, n, 1, m, 0);
  double** my = mem.matrix(1, n, 1, m, 0);
  double** values = mem.matrix(1, n, 1, m, 0);
  double** y2 = mem.matrix(1, n, 1, m, 0);
  double** cx = mem.matrix(1, rows, 1, cols, 0);
  double** cy = mem.matrix(1, rows, 1, cols, 0);
  double** zone = mem.matrix(1, rows, 1, cols, 0);
  double** out = mem.matrix(1, rows, 1, cols, 0);
  // Stations about 8 km apart covering the basin, each a little off the regular mesh.
  for (long i = 1; i <= n; ++i)
    for (long j = 1; j <= m; ++j) {
      mx[i][j] = -5000.0 + 8000.0 * double(j - 1) + 300.0 * std::sin(double(i * j));
      my[i][j] = 105000.0 - 9500.0 * double(i - 1) + 300.0 * std::cos(double(i + j));
      values[i][j] = 10.0 + 5.0 * std::sin(0.3 * double(i)) * std::cos(0.2 * double(j));
    }
  for (long r = 1; r <= rows; ++r)
    for (long c = 1; c <= cols; ++c) {
      cx[r][c] = (double(c) - 0.5) * cell;
      cy[r][c] = (double(rows - r) + 0.5) * cell;
      zone[r][c] = 1;
    }
  auto s = std::make_unique<TSplines>(mx, my, cx, cy, n, mx[n][1], my[n][1], 8000.0, 9500.0, -9999.0, 0.0, 0.0,
                                      cell, m, rows, cols, -9999.0, 0.0, 1.0, 0, zone);
  for (auto _ : state) {
    s->PrepareColumns(values, y2);
    s->InterpolateGrid(values, y2, out);
    benchmark::DoNotOptimize(out[rows / 2][cols / 2]);
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
  s.reset();
  for (double** g : {mx, my, values, y2}) mem.FreeMatrix(g, 1, n, 1, m);
  for (double** g : {cx, cy, zone, out}) mem.FreeMatrix(g, 1, rows, 1, cols);
}

}  // namespace

BENCHMARK(BM_SplineStep1e6Cells)->Unit(benchmark::kMillisecond)->UseRealTime();
