// Soil heat transport with freezing: one soil sub-step of heat steps over 10^5 columns of ten layers, a
// parallel loop over rows with per-row work arrays, as the column solver runs it. Argument: method of
// heat transfer modelling (1 explicit with bounds, 11 implicit) and the number of threads. Then the implicit
// steps with the systems of neighbouring columns solved side by side.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <memory>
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

// The implicit heat steps (method 11) of the same sub-step on one thread with k neighbouring columns in
// step: each heat step takes the material state of the k columns and solves their k systems together
// (HeatSteps of several columns, as the column step takes the heat steps of the cells it steps together).
// k = 1 is HeatSteps column after column. Before the timing one sub-step is computed both ways: every k must
// give HeatSteps' temperatures to the bit. Argument: k.
void BM_SoilHeatSideBySide(benchmark::State& state) {
  static const Soil s;
  SoilHeatParameters p = s.p;
  p.method = 11;
  const int k = int(state.range(0));
  const LowerBoundary lower{2.0, false, 0};
  std::vector<double> start(size_t(kRows) * kCols * (kLayers + 1));
  for (size_t i = 0; i < start.size(); ++i) start[i] = -3.0 + double(i % 61) / 10.0;
  auto subStep = [&](std::vector<double>& T, bool sideBySide) {
    for (long r = 0; r < kRows; ++r) {
      std::vector<std::unique_ptr<ColumnStorage>> stores;
      for (int i = 0; i < k; ++i) {
        stores.push_back(std::make_unique<ColumnStorage>(kLayers, 0));
        SoilColumn& c = stores.back()->column;
        for (int j = 1; j <= kLayers; ++j)
          c.thickness[j] = 0.1, c.theta[j] = 0.3, c.thetaSat[j] = 0.45, c.thetaRes[j] = 0.05;
        FillSolidConductivity(s.soil, nullptr, c);
      }
      const HeatCell cell{&s.soil, nullptr, 0};
      for (int col = 0; col < kCols; col += k) {
        HeatStepsOfColumn columns[kHeatSideBySide];
        for (int i = 0; i < k; ++i) {
          SoilColumn& c = stores[size_t(i)]->column;
          const double* cellT = &T[(size_t(r) * kCols + size_t(col + i)) * (kLayers + 1)];
          for (int j = 1; j <= kLayers; ++j) c.temperature[j] = cellT[j];
          const double Ta = -8.0 + 0.03 * (col + i);
          columns[i] = HeatStepsOfColumn{cell, &c, &lower, 1.0, Ta, nullptr};
          if (!sideBySide) HeatSteps(p, cell, c, kHeatSteps, 900, lower, Ta, 1.0, Ta);
        }
        if (sideBySide) HeatSteps(p, columns, k, kHeatSteps, 900);
        for (int i = 0; i < k; ++i) {
          double* cellT = &T[(size_t(r) * kCols + size_t(col + i)) * (kLayers + 1)];
          for (int j = 1; j <= kLayers; ++j) cellT[j] = columns[i].column->temperature[j];
        }
      }
    }
  };
  std::vector<double> alone = start, together = start;
  subStep(alone, false);
  subStep(together, true);
  if (std::memcmp(alone.data(), together.data(), alone.size() * sizeof(double)) != 0)
    state.SkipWithError("the columns side by side do not give HeatSteps' temperatures");
  std::vector<double> T = start;
  for (auto _ : state) {
    subStep(T, true);
    benchmark::DoNotOptimize(T.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols);
}
BENCHMARK(BM_SoilHeatSideBySide)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
