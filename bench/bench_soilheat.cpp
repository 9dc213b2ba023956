// Soil heat transport with freezing: one soil sub-step of heat steps over 10^5 columns of ten layers, a
// parallel loop over rows with per-row work arrays, as the column solver runs it. Argument: method of
// heat transfer modelling (1 explicit with bounds, 11 implicit) and the number of threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "unsatzone/soilheat.h"

namespace {

constexpr int kRows = 200, kCols = 500, kLayers = 10, kHeatSteps = 4;

struct Soil {
  SoilTableEntry soil;
  SoilHeatParameters p;
  Soil() {
    soil.ParseMultipleHorizons(nullptr,
                               "1 loam method = MultipleHorizons { layers = 10; ksat = 1e-5; theta_sat = 0.45; "
                               "theta_res = 0.05; alpha = 2.0; Par_n = 1.4; thickness = 0.1; DryHeatCapacity = 800; "
                               "DryDensity = 1500; DryThermalConduct = 2.0; }",
                               "MultipleHorizons");
    for (int l = 1; l <= kLayers; ++l) soil.BuildSuctionTables(l, p.factor);
  }
};

void BM_SoilHeatSubStep(benchmark::State& state) {
  static const Soil s;
  SoilHeatParameters p = s.p;
  p.method = int32_t(state.range(0));
  omp_set_num_threads(int(state.range(1)));
  // Temperatures of every cell and layer, around 0 °C so that many layers freeze or thaw.
  std::vector<double> T(size_t(kRows) * kCols * (kLayers + 1));
  for (size_t i = 0; i < T.size(); ++i) T[i] = -3.0 + double(i % 61) / 10.0;
  for (auto _ : state) {
#pragma omp parallel for schedule(runtime)
    for (long r = 0; r < kRows; ++r) {
      ColumnStorage store(kLayers, 0);
      SoilColumn& c = store.column;
      for (int j = 1; j <= kLayers; ++j)
        c.thickness[j] = 0.1, c.theta[j] = 0.3, c.thetaSat[j] = 0.45, c.thetaRes[j] = 0.05;
      const HeatCell cell{&s.soil, nullptr, 0};
      FillSolidConductivity(s.soil, nullptr, c);
      for (int col = 0; col < kCols; ++col) {
        double* cellT = &T[(size_t(r) * kCols + size_t(col)) * (kLayers + 1)];
        for (int j = 1; j <= kLayers; ++j) c.temperature[j] = cellT[j];
        const double Ta = -8.0 + 0.03 * col;
        HeatSteps(p, cell, c, kHeatSteps, 900, LowerBoundary{2.0, false, 0}, Ta, 1.0, Ta);
        for (int j = 1; j <= kLayers; ++j) cellT[j] = c.temperature[j];
      }
    }
    benchmark::DoNotOptimize(T.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols);
}
BENCHMARK(BM_SoilHeatSubStep)->Args({1, 1})->Args({11, 1})->Args({11, 4})->Unit(benchmark::kMillisecond);

}  // namespace
