// Meteorological interpolation: 50 stations onto a 1000 x 1000 grid by inverse distance, one step, and the
// post-processing of that grid (scaling, limits, scaling grid) with its counts of cells without a value and
// of clipped cells.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "meteo/interpmethods.h"
#include "meteo/stations.h"

namespace {

// Times the inverse-distance step and the post-processing of its result on one synthetic basin and
// station set. Each benchmark function holds a Basin and a Stations as local statics, so its cases
// share grids that are built once. Raw pointers into these vectors are wired into the domain and
// cell structures, the stations are prepared, and the interpolation then fills the result grid.
// The second benchmark does that once, untimed, and measures only the work on the finished grid.
struct Basin {
  int nrows = 1000, ncols = 1000;
  double cellsize = 100;
  std::vector<double> xData, yData, zoneData, zData, resultData;
  std::vector<double*> X, Y, zone, elevation, result;
  std::vector<RowExtent> extents;

  // One contiguous block with a spare row 0 and column 0, so that 1-based indexes work directly:
  // cell [2][3] with 1000 columns is element 2 * 1001 + 3 = 2005. The row pointers stay valid only
  // while data keeps its storage.
  static void Rows(std::vector<double>& data, std::vector<double*>& rows, int nrows, int ncols, double fill) {
    data.assign(size_t(nrows + 1) * (ncols + 1), fill);
    rows.resize(nrows + 1);
    for (int r = 0; r <= nrows; ++r) rows[r] = data.data() + size_t(r) * (ncols + 1);
  }
  Basin() {
    Rows(xData, X, nrows, ncols, 0);
    Rows(yData, Y, nrows, ncols, 0);
    Rows(zoneData, zone, nrows, ncols, 1);
    Rows(zData, elevation, nrows, ncols, 500);
    Rows(resultData, result, nrows, ncols, kNodata);
    // The extents span the full width, so the holes cut below lie inside them and show only in the
    // zone grid.
    extents.assign(nrows + 1, RowExtent{1, ncols});
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        X[r][c] = (c - 1) * cellsize;
        // Row 1 is the northern edge: y falls from 99900 in row 1 to 0 in row 1000, while x grows
        // with the column.
        Y[r][c] = (nrows - r) * cellsize;
        // Roughly one cell in 97 becomes a hole, scattered over the rows; in row 1 the first is
        // column 21, as 31 + 357 = 388 = 4 * 97.
        if ((r * 31 + c * 17) % 97 == 0) zone[r][c] = kNodata;  // a ragged basin
      }
  }
};

// Element 0 of each vector is filler, so the stations are elements 1 to 50.
struct Stations {
  std::vector<double> z{0}, x{0}, y{0}, v{0};
  Stations() {
    unsigned seed = 2024;
    auto next = [&seed]() {
      // The fixed seed and unsigned wraparound give the same stations in each run. The low 8 bits
      // are dropped below because they repeat quickly in such a generator.
      seed = seed * 1103515245u + 12345u;
      return double((seed >> 8) % 100000) / 100000.0;
    };
    for (int i = 0; i < 50; ++i) {
      x.push_back(100000 * next());
      y.push_back(100000 * next());
      z.push_back(300 + 2000 * next());
      // Because of the filler, i == 7 ends up in element 8. The other values lie from -5 to just
      // under 25.
      v.push_back(i == 7 ? -10000 : 30 * next() - 5);  // one missing value
    }
  }
  // The view borrows the vectors' storage, so it must not outlive this object; n has to match the
  // number of stations added above.
  meteo::StationFileView View() const {
    meteo::StationFileView f;
    f.n = 50;
    f.z = z.data();
    f.x = f.xr = x.data();
    f.y = f.yr = y.data();
    f.v = v.data();
    return f;
  }
};

// Arguments: threads, 1000 x IDW weight.
void BM_InverseDistanceGrid(benchmark::State& state) {
  static Basin b;
  static Stations s;
  const int threads = int(state.range(0));
  const double weight = double(state.range(1)) / 1000.0;
  meteo::MethodSettings m;
  m.method = 1;
  m.stationNodata = 9999;
  // A radius of 1e9 far exceeds the region of about 100 km, so no station is out of reach of a
  // cell.
  m.idw = meteo::MakeIdwSettings(weight, 1e9, 1);
  meteo::CellDomain d;
  d.firstRow = 1;
  d.lastRow = b.nrows;
  d.rowExtents = b.extents.data();
  d.zone = b.zone.data();
  meteo::CellGrids cells;
  cells.x = cells.X = b.X.data();
  cells.y = cells.Y = b.Y.data();
  cells.elevation = b.elevation.data();
  const meteo::StationFileView view = s.View();
  meteo::PreparedStations prepared;
  meteo::StepInputs in;
  in.first = &prepared;
  meteo::GridStepReport report;
  // The setting persists after the function returns, so each case sets its own.
  omp_set_num_threads(threads);
  for (auto _ : state) {
    prepared.Prepare(view, m.stationNodata);  // once per step, as the interpolator does
    meteo::InterpolateStationGrid(m, in, d, cells, b.result.data(), report);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(b.nrows) * b.ncols);
}
BENCHMARK(BM_InverseDistanceGrid)
    ->ArgNames({"threads", "weight_x1000"})
    ->Args({1, 2000})
    ->Args({8, 2000})
    ->Args({1, 1500})
    ->Args({8, 1500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Argument: threads. The grid of one inverse-distance step with a search radius that leaves cells
// without a value, post-processed again and again (the values are restored from a copy first, outside the
// timing, so every pass sees the same raw grid).
void BM_PostProcessGrid(benchmark::State& state) {
  static Basin b;
  static Stations s;
  const int threads = int(state.range(0));
  meteo::MethodSettings m;
  m.method = 1;
  m.stationNodata = 9999;
  m.idw = meteo::MakeIdwSettings(2, 8000, 1);
  meteo::CellDomain d;
  d.firstRow = 1;
  d.lastRow = b.nrows;
  d.rowExtents = b.extents.data();
  d.zone = b.zone.data();
  meteo::CellGrids cells;
  cells.x = cells.X = b.X.data();
  cells.y = cells.Y = b.Y.data();
  cells.elevation = b.elevation.data();
  meteo::PreparedStations prepared;
  prepared.Prepare(s.View(), m.stationNodata);
  meteo::StepInputs in;
  in.first = &prepared;
  meteo::GridStepReport report;
  omp_set_num_threads(threads);
  meteo::InterpolateStationGrid(m, in, d, cells, b.result.data(), report);
  // Taken after the interpolation and before the first pass, which overwrites the grid in place.
  const std::vector<double> raw = b.resultData;
  std::vector<double> scaleData(raw.size(), 1.1);
  std::vector<double*> scale(size_t(b.nrows + 1));
  for (int r = 0; r <= b.nrows; ++r) scale[size_t(r)] = scaleData.data() + size_t(r) * (b.ncols + 1);
  meteo::PostProcessSettings p;
  p.stationNodata = 9999;
  p.scaling = 1.2;
  const double limits[4] = {0, 0, 20, 20};
  std::copy(limits, limits + 4, p.limits);
  p.scalingGrid = scale.data();
  meteo::PostProcessReport counts;
  for (auto _ : state) {
    state.PauseTiming();
    // Copying into the existing storage keeps the row pointers in b.result valid.
    std::copy(raw.begin(), raw.end(), b.resultData.begin());
    state.ResumeTiming();
    meteo::PostProcessGrid(p, d, b.X.data(), b.Y.data(), b.result.data(), counts);
    benchmark::ClobberMemory();
  }
  state.counters["missing"] = double(counts.missing);
  state.counters["clipped"] = double(counts.clipped);
  state.SetItemsProcessed(state.iterations() * int64_t(b.nrows) * b.ncols);
}
BENCHMARK(BM_PostProcessGrid)->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
