// The snow model's cell loop with an energy-balance method: one step over 10^6 cells (1000 x 1000), a loop
// over rows in parallel calling the per-cell kernel and the melt rule, as the snow step does.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "snow/snowcell.h"

namespace {

// Times the per-cell snow kernel and the melt rule in a bare loop over rows, without the model
// class around them. Basin fills its grids with a repeatable pattern, and Reset brings back the
// starting snow and unset temperatures with the clock stopped. In the timed part each cell is
// copied from the grids into local structs, goes through ComputeSnowCellStep and then, with the
// melt that returned, through ApplySnowMeltRule, and is written back.
struct Grid {
  int nrows, ncols;
  std::vector<double> data;
  std::vector<double*> rows;
  // Index 0 of rows and columns is allocated so that loops can count from 1: with 1000 columns,
  // cell (2, 3) lies at data[2 * 1001 + 3]. The row pointers hold only while data keeps its size.
  Grid(int r, int c) : nrows(r), ncols(c), data(size_t(r + 1) * (c + 1), 0.0), rows(r + 1) {
    for (int i = 0; i <= r; ++i) rows[i] = &data[size_t(i) * (c + 1)];
  }
};

struct Basin {
  static constexpr int kRows = 1000, kCols = 1000;
  Grid T{kRows, kCols}, P{kRows, kCols}, rh{kRows, kCols}, cloud{kRows, kCols}, rad{kRows, kCols},
      albedo{kRows, kCols}, elev{kRows, kCols}, wind{kRows, kCols};
  Grid solid{kRows, kCols}, liquid{kRows, kCols}, total{kRows, kCols}, snowTemp{kRows, kCols},
      surfTemp{kRows, kCols}, sublimation{kRows, kCols}, energy{kRows, kCols}, outflow{kRows, kCols};
  std::vector<double> solid0;

  Basin() {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        // Spreads 0 to 96 over the cells without a random generator: cell (1, 1) gets 48, hence -3
        // °C, no precipitation and 68 of solid snow. Reset repeats this formula for the liquid
        // part, so the two must stay the same.
        const int k = (r * 31 + c * 17) % 97;
        // Air from −12 to +6 °C: cold cells run the surface-temperature search, warm ones the melt.
        T.rows[r][c] = -12.0 + 18.0 * k / 96.0;
        P.rows[r][c] = k % 5 == 0 ? 0.8 : 0.0;
        // Multiplying by 7 modulo the prime 97 reorders the values, so humidity does not simply
        // rise with temperature; 13 and 3 do the same for cloudiness and radiation.
        rh.rows[r][c] = 0.4 + 0.6 * ((k * 7) % 97) / 96.0;
        cloud.rows[r][c] = ((k * 13) % 97) / 96.0;
        rad.rows[r][c] = 300.0 * ((k * 3) % 97) / 96.0;
        albedo.rows[r][c] = 0.6 + 0.3 * (k % 10) / 9.0;
        elev.rows[r][c] = 500.0 + 25.0 * (k % 80);
        wind.rows[r][c] = 0.5 + 0.05 * k;
        solid.rows[r][c] = 20.0 + k;
        liquid.rows[r][c] = k % 4 == 0 ? 1.0 : 0.0;
        snowTemp.rows[r][c] = surfTemp.rows[r][c] = kNodata;
      }
    }
    solid0 = solid.data;
  }
  void Reset() {
    solid.data = solid0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const int k = (r * 31 + c * 17) % 97;
        liquid.rows[r][c] = k % 4 == 0 ? 1.0 : 0.0;
        snowTemp.rows[r][c] = surfTemp.rows[r][c] = kNodata;
      }
    }
  }
};

void BM_SnowEnergyBalanceStep(benchmark::State& state) {
  const int threads = int(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  static Basin b;
  SnowParams p;
  p.method = 5;
  p.T0R = 1.0;
  p.transzone = 1.0;
  p.T0 = 0.0;
  p.CWH = 0.1;
  p.SetTimeStep(60.0);
  const SnowDayFactors day = SeasonalFactorsOfDay(p, 15, 3, 2001);
  for (auto _ : state) {
    state.PauseTiming();
    b.Reset();
    state.ResumeTiming();
#pragma omp parallel for schedule(runtime)
    for (long r = 1; r <= Basin::kRows; ++r) {
      // Declared inside the parallel loop, so threads do not share them; each row is written by
      // one thread only, which needs no locking.
      SnowCellInput in;
      SnowCellResult res;
      for (int c = 1; c <= Basin::kCols; ++c) {
        in.relHumidity = b.rh.rows[r][c];
        in.cloudiness = b.cloud.rows[r][c];
        in.radiation = b.rad.rows[r][c];
        in.albedo = b.albedo.rows[r][c];
        in.elevation = b.elev.rows[r][c];
        in.wind = b.wind.rows[r][c];
        SnowPrecipitation pr{b.P.rows[r][c], 0.0, 0.0};
        SnowCellState st{b.solid.rows[r][c],  b.liquid.rows[r][c],      b.total.rows[r][c], b.snowTemp.rows[r][c],
                         b.surfTemp.rows[r][c], b.sublimation.rows[r][c], b.energy.rows[r][c]};
        const double M = ComputeSnowCellStep(p, day, in, StepTemperature{b.T.rows[r][c], 0.0, 1.0, 0.0}, false, pr,
                                             st, res);
        const MeltRuleResult m = ApplySnowMeltRule(M, p.CWH, st.solid, st.liquid);
        b.solid.rows[r][c] = st.solid;
        b.liquid.rows[r][c] = st.liquid;
        // Summed from the two parts after the melt rule; st.total is not written back.
        b.total.rows[r][c] = st.solid + st.liquid;
        b.snowTemp.rows[r][c] = st.snowTemp;
        b.surfTemp.rows[r][c] = st.surfTemp;
        b.sublimation.rows[r][c] = st.sublimation;
        b.energy.rows[r][c] = st.energyBalance;
        b.outflow.rows[r][c] = m.outflow;
      }
    }
    benchmark::DoNotOptimize(b.outflow.data.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(Basin::kRows) * Basin::kCols);
  omp_set_num_threads(saved);
}
// Wall-clock time is the measure because the work is spread over OpenMP threads, which the main
// thread's CPU time would not show.
BENCHMARK(BM_SnowEnergyBalanceStep)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
