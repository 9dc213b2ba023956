// The yearly update of dynamic glaciers: 961 glaciers of 25 x 25 cells on a grid of 10^6 cells, each
// losing 2 m of water equivalent, so that every glacier shrinks through the passes of its bands. The passes
// of a glacier visit its own cells, so the update grows with the number of glacier cells, not with the
// number of glaciers times the grid.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/memhandl.h"
#include "snow/dynglacier.h"
#include "scratch.h"

namespace {

// Times the yearly glacier update on a regular pattern of equal square glaciers. World holds the
// grids and flat copies of the initial fractions and codes. Every iteration restores these two
// grids, builds a new GlacierList on them and prepares its records with the clock stopped, then
// times the update and the redistribution of the lost mass balance. After the last iteration the
// remaining fractions are summed as a check on how far the glaciers shrank.
constexpr long kRows = 1000, kCols = 1000, kTile = 32, kSize = 25;

struct World {
  BenchScratch scratch{"glaciers"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  memory_handling mem;
  std::vector<RowExtent> extents = std::vector<RowExtent>(size_t(kRows) + 1, RowExtent{1, int32_t(kCols)});
  std::vector<double**> grids;
  double **fraction, **codes, **fractionOld, **codesOld, **mb, **oldMb, **firnTotal, **elevation, **subbasins;
  double*** firn;
  // Row-major copies counted from 0, while the grids count from 1: cell (2, 1) is at index 1000.
  std::vector<double> fraction0, codes0;

  double** Grid(double v) {
    double** g = mem.matrix(1, kRows, 1, kCols, kRows);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) g[r][c] = v;
    grids.push_back(g);
    return g;
  }
  World() {
    log = std::make_unique<DiagnosticsLog>(scratch.file("d.xml"), DiagnosticsLog::FATAL, &console);
    fraction = Grid(0);
    codes = Grid(-9999);
    fractionOld = Grid(0);
    codesOld = Grid(-9999);
    mb = Grid(0);
    oldMb = Grid(0);
    firnTotal = Grid(0);
    elevation = Grid(0);
    subbasins = Grid(1);
    firn = mem.Matrix3D(1, kRows, 1, kCols, 2, kRows);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        // The surface falls by 20 per row inside a tile, so a glacier spans 2980 in its first row
        // to 2500 in its 25th.
        elevation[r][c] = 3000.0 - double(r % kTile) * 20.0;
        const long tr = (r - 1) / kTile, tc = (c - 1) / kTile;
        // A glacier fills the first 25 rows and columns of a 32-cell tile, which leaves 7 free
        // cells between neighbours. 1000 / 32 gives 31 whole tiles each way, so the partial tiles
        // at the far edges stay empty and 31 * 31 = 961 glaciers result.
        if ((r - 1) % kTile < kSize && (c - 1) % kTile < kSize && tr < kRows / kTile && tc < kCols / kTile) {
          fraction[r][c] = fractionOld[r][c] = 1.0;
          // The codes are unique because tc + 1 stays below 100: the first glacier gets 1, the
          // last 30 * 100 + 31 = 3031.
          codes[r][c] = codesOld[r][c] = double(tr * 100 + tc + 1);
          mb[r][c] = -2000.0;
        }
      }
    // Copied only after the whole pattern is set; the + 1 skips the unused column 0.
    for (long r = 1; r <= kRows; ++r) {
      fraction0.insert(fraction0.end(), fraction[r] + 1, fraction[r] + kCols + 1);
      codes0.insert(codes0.end(), codes[r] + 1, codes[r] + kCols + 1);
    }
  }
  void Restore() {
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        fraction[r][c] = fraction0[size_t((r - 1) * kCols + c - 1)];
        codes[r][c] = codes0[size_t((r - 1) * kCols + c - 1)];
      }
  }
  ~World() {
    for (double** g : grids) mem.FreeMatrix(g, 1, kRows, 1, kCols);
    mem.FreeMatrix3D(firn, 1, kRows);
  }
};

void BM_YearlyGlacierUpdate(benchmark::State& state) {
  World w;
  // Holds pointers to the grids of World, so the values that Restore writes are the ones each new
  // list works on.
  GlacierGrids g{w.fraction, w.codes, w.fractionOld, w.codesOld, w.mb, w.oldMb, w.firn, w.firnTotal, 2,
                 w.elevation, w.subbasins, w.extents.data(), kRows, kCols, 100.0};
  GlacierListSettings s;
  s.bandCount = 4;
  long glaciers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.Restore();
    // A fresh list per iteration, built after the restore, because its records come from the
    // fractions and codes in the grids.
    GlacierList list(g, s, w.log.get());
    list.BuildGlacierList();
    list.InitialiseRecords();
    state.ResumeTiming();
    list.UpdateGlaciers();
    list.RedistributeLostMassBalance(-1);
    glaciers = long(list.glaciers.size());
  }
  // Sums fractions, so a half-covered cell counts 0.5; the test keeps negative nodata values out
  // of the sum.
  double glacierized = 0;
  for (long r = 1; r <= kRows; ++r)
    for (long c = 1; c <= kCols; ++c) glacierized += w.fraction[r][c] > 0 ? w.fraction[r][c] : 0.0;
  state.counters["glaciers"] = double(glaciers);
  state.counters["cells_left"] = glacierized;  // of 600625 glacierized cells before the update
}
// The count is fixed, since the untimed rebuilding would make a longer automatic run costly.
BENCHMARK(BM_YearlyGlacierUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
