// Gravitational snow slides with deposition over 10^6 cells (1000 x 1000): the sequential walk from the
// lowest cell to the highest and the deposition pass, as the snow model's end of step runs them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "snow/snowslides.h"

namespace {

// Times SnowSlides followed by SnowDeposition on an artificial valley. Terrain builds the relief,
// sorts its cells by elevation into two order grids and gathers the row pointers of its grids in
// g, which is all that both calls receive besides the settings. The snow grids change in place, so
// Reset restores solid, liquid and total from copies before each timed pass.
struct Grid {
  std::vector<double> data;
  std::vector<double*> rows;
  Grid(long r, long c, double v) : data(size_t((r + 1) * (c + 1)), v), rows(size_t(r + 1)) {
    for (long i = 0; i <= r; ++i) rows[size_t(i)] = &data[size_t(i * (c + 1))];
  }
  double** get() { return rows.data(); }
};

struct Terrain {
  static constexpr long kRows = 1000, kCols = 1000;
  Grid zone{kRows, kCols, 1}, slope{kRows, kCols, 0}, maxDep{kRows, kCols, 0}, orderRow{kRows, kCols, 0},
      orderCol{kRows, kCols, 0}, input{kRows, kCols, 0}, mobile{kRows, kCols, 0}, dep{kRows, kCols, 0},
      solid{kRows, kCols, 0}, liquid{kRows, kCols, 0}, total{kRows, kCols, 0}, f1{kRows, kCols, 0},
      f2{kRows, kCols, 0}, f3{kRows, kCols, 0}, f4{kRows, kCols, 0};
  std::vector<double> solid0, liquid0, total0;
  SlideGrids g;

  Terrain() {
    struct Cell {
      double z;
      long r, c;
    };
    std::vector<Cell> cells;
    cells.reserve(size_t(kRows * kCols));
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        // Adds 0 to 9.6 to an elevation that falls by 2 per row and rises by 1.5 per column away
        // from column 500.
        const long k = (r * 31 + c * 17) % 97;
        // A valley along the middle column: cells slide towards it and down the rows.
        const double z = 3000.0 - 2.0 * double(r) + 1.5 * double(std::abs(c - kCols / 2)) + 0.1 * double(k);
        cells.push_back({z, r, c});
        slope.rows[size_t(r)][c] = 15.0 + 0.5 * double(k);
        maxDep.rows[size_t(r)][c] = k % 3 == 0 ? 0.0 : 0.02 * double(k);
        f1.rows[size_t(r)][c] = 0.1;
        // Right of the middle column f2 is 0.6, left of it f3, so there the four fractions sum to
        // 1 (0.1 + 0.6 + 0.3); column 500 has neither and sums to 0.4.
        f2.rows[size_t(r)][c] = c > kCols / 2 ? 0.6 : 0.0;
        f3.rows[size_t(r)][c] = c < kCols / 2 ? 0.6 : 0.0;
        f4.rows[size_t(r)][c] = 0.3;
        solid.rows[size_t(r)][c] = 50.0 + double(k);
        liquid.rows[size_t(r)][c] = 0.05 * double(k);
        total.rows[size_t(r)][c] = solid.rows[size_t(r)][c] + liquid.rows[size_t(r)][c];
      }
    // A stable sort keeps cells of equal elevation in row-by-row order, so the walk is the same in
    // every run.
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.z < b.z; });
    size_t k = 0;
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c, ++k) {
        // The order grids are one list laid out row by row: (1, 1) holds the row and column of the
        // lowest cell, (2, 1) those of the 1001st.
        orderRow.rows[size_t(r)][c] = double(cells[k].r);
        orderCol.rows[size_t(r)][c] = double(cells[k].c);
      }
    solid0 = solid.data;
    liquid0 = liquid.data;
    total0 = total.data;
    g.nrows = kRows;
    g.ncols = kCols;
    g.zone = zone.get();
    g.fraction[1] = f1.get();
    g.fraction[2] = f2.get();
    g.fraction[3] = f3.get();
    g.fraction[4] = f4.get();
    g.slope = slope.get();
    g.maxDeposition = maxDep.get();
    g.orderRow = orderRow.get();
    g.orderCol = orderCol.get();
    g.inputMass = input.get();
    g.mobileMass = mobile.get();
    g.deposition = dep.get();
    g.own = SnowPairGrids{solid.get(), liquid.get(), total.get()};
  }
  void Reset() {
    // Assigning a vector of equal size copies into the existing buffer, so the row pointers stored
    // in g stay valid.
    solid.data = solid0;
    liquid.data = liquid0;
    total.data = total0;
  }
};

void BM_SnowSlidesAndDeposition(benchmark::State& state) {
  static Terrain t;
  const SlideSettings s{30.0, 0.05};
  for (auto _ : state) {
    state.PauseTiming();
    t.Reset();
    state.ResumeTiming();
    SnowSlides(s, t.g);
    SnowDeposition(t.g);
    benchmark::DoNotOptimize(t.total.data.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * Terrain::kRows * Terrain::kCols);
}
BENCHMARK(BM_SnowSlidesAndDeposition)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
