// The Richards-equation soil column: one hourly soil sub-step (dynamic water sub-steps, root uptake, the
// groundwater table, the Picard iteration) of 10-layer columns in a parallel loop over rows, with rain on
// a third of the cells, without and with heat transport (implicit heat steps with freezing, a cold surface)
// and one tracer carried with the water; the cost of one Picard iteration per layer node; and the Picard
// iterations of a column without groundwater model whose table falls as its baseflow drains it.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "unsatzone/soilcolumn.h"
#include "scratch.h"

namespace {

constexpr int kLayers = 10;
constexpr long kCols = 1000;

struct Columns {
  BenchScratch scratch{"soilcolumn"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  SoilTableEntry soil;
  ColumnSettings settings;
  long rows, cells;
  bool heatAndTracer;
  std::vector<double> theta, heads, z, q;  // per cell levels 0..N
  std::vector<double> temperature, tracer;  // per cell levels 0..N
  std::vector<double> thresholds;           // 0..N of the soil type
  std::vector<GroundwaterTableState> table;
  std::vector<double> input;
  TracerInfo nitrate;

  explicit Columns(long cellCount, bool withHeatAndTracer = false)
      : rows(cellCount / kCols), cells(rows * kCols), heatAndTracer(withHeatAndTracer) {
    log = std::make_unique<DiagnosticsLog>(scratch.file("soilcolumn.xml"), 4, &console);
    soil.ParseMultipleHorizons(log.get(),
                               "1 loam method = MultipleHorizons { layers = 2 8; ksat = 1e-4 1e-5; "
                               "theta_sat = 0.45 0.42; theta_res = 0.05 0.05; alpha = 3.0 2.0; "
                               "Par_n = 1.6 1.4; thickness = 0.1 0.1; DryHeatCapacity = 800 800; "
                               "DryDensity = 1500 1500; DryThermalConduct = 2.0 2.0; }",
                               "MultipleHorizons");
    if (heatAndTracer) {
      settings.heat = true;
      settings.heatParameters.method = 11;
      for (int l = 1; l <= soil.layerCount; ++l) soil.BuildSuctionTables(l, settings.heatParameters.factor);
      ColumnStorage work(kLayers, 0);
      FreezingThresholds(soil, settings.heatParameters.seForStat, work.column);
      thresholds.assign(work.column.freezingThreshold, work.column.freezingThreshold + kLayers + 1);
      nitrate.max_conc = 50;
    }
    settings.layers = kLayers;
    settings.cellsize = 100;
    settings.method = 3;
    settings.minStep = 60;
    settings.soilSubstepSeconds = settings.modelStepSeconds = 3600;
    const size_t L = kLayers + 1;
    theta.resize(size_t(cells) * L);
    heads.resize(theta.size());
    z.resize(theta.size());
    q.assign(theta.size(), 0.0);
    table.resize(size_t(cells));
    input.resize(size_t(cells));
    if (heatAndTracer) {
      temperature.assign(theta.size(), 2.0);
      tracer.assign(theta.size(), 0.0);
    }
    for (long k = 0; k < cells; ++k) {
      for (int j = 0; j <= kLayers; ++j) {
        theta[size_t(k) * L + size_t(j)] = j >= 8 ? 0.42 : 0.15 + 0.02 * double((k + j) % 8);
        z[size_t(k) * L + size_t(j)] = heads[size_t(k) * L + size_t(j)] = 500 - 0.1 * j;
        if (heatAndTracer && j > 0) tracer[size_t(k) * L + size_t(j)] = 3 * 100 * theta[size_t(k) * L + size_t(j)];
      }
      table[size_t(k)] = {0, 8, 0.42, -0.75};
      input[size_t(k)] = k % 3 == 0 ? 4.0 : 0.0;
    }
  }

  int64_t iterations = 0, waterSubsteps = 0;  // Picard iterations and water sub-steps of the first step

  void Step() {
    const size_t L = kLayers + 1;
    int64_t stepIterations = 0, stepSubsteps = 0;
#pragma omp parallel reduction(+ : stepIterations, stepSubsteps)
    {
      ColumnStorage store(kLayers, 0);
      VegetationUptake veg[2];
      veg[1] = {true, {1.0, 3.0, 0.9, 0.2}, 0.5, 0.8, 0, 0};
      double demand[2] = {0, 0.2}, real[2];
      std::vector<double> start(L);
      double* value[1] = {nullptr};
      double* work[1] = {start.data()};
      const double inputConc[1] = {2.5};
      double out[7];
#pragma omp for schedule(runtime)
      for (long r = 0; r < rows; ++r)
        for (long c = 0; c < kCols; ++c) {
          const size_t k = size_t(r * kCols + c);
          CellHydraulics cell;
          cell.soil = &soil;
          CellForcing f;
          f.waterInput = input[k];
          f.potentialEvaporation = 0.05;
          f.qbRedFactor = 0.5;
          f.kelsqlat = 1.0;
          CellState s;
          s.theta = &theta[k * L];
          s.hydraulicHeads = &heads[k * L];
          s.geodeticHeads = &z[k * L];
          s.qDown = &q[k * L];
          s.table = table[k];
          if (heatAndTracer) {
            f.airTemperature = -6 + double(k % 5);
            f.lower.temperature = 4;
            f.freezingThresholds = thresholds.data();
            s.temperature = &temperature[k * L];
            value[0] = &tracer[k * L];
            s.tracers = CellTracers{1, &nitrate, value, work, inputConc, nullptr, nullptr,
                                    out, out + 1, out + 2, out + 3, out + 4, out + 5, out + 6};
          }
          CellResult res;
          SoilColumnStep(settings, cell, f, veg, demand, real, 1, s, store.column, res);
          table[k] = s.table;
          stepIterations += res.totalIterations;
          stepSubsteps += res.substeps;
        }
    }
    if (waterSubsteps == 0) {
      iterations = stepIterations;
      waterSubsteps = stepSubsteps;
    }
  }
};

// Arguments: cells, threads.
void BM_SoilColumnStep(benchmark::State& state) {
  Columns columns(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(1)));
  for (auto _ : state) columns.Step();
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * columns.cells);
  // Counts of the first step, which do not depend on the machine's load (the later ones start from the
  // columns the steps before left, and their number does).
  state.counters["picard_per_water_substep"] = double(columns.iterations) / double(columns.waterSubsteps);
}
BENCHMARK(BM_SoilColumnStep)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 8})
    ->Args({1000000, 1})
    ->Args({1000000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same with heat transport and one tracer. Arguments: cells, threads.
void BM_SoilColumnStepHeatTracer(benchmark::State& state) {
  Columns columns(state.range(0), true);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(1)));
  for (auto _ : state) columns.Step();
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * columns.cells);
}
BENCHMARK(BM_SoilColumnStepHeatTracer)->Args({100000, 1})->Args({100000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

// One Picard iteration (heads, fluxes with their limiting, redistribution, update) of a 10-layer column
// whose table lies at its bottom, so that every layer is treated; items are layer nodes.
void BM_PicardIteration(benchmark::State& state) {
  Columns one(kCols);
  ColumnStorage store(kLayers, 0);
  SoilColumn& w = store.column;
  CellHydraulics cell;
  cell.soil = &one.soil;
  cell.g = kLayers;
  cell.groundwaterDistance = -1.0;
  for (int j = 0; j <= kLayers; ++j) {
    w.z[j] = 500 - 0.1 * j;
    w.thickness[j] = j ? 0.1 : 0;
    w.thetaSat[j] = one.soil.theta_sat[size_t(std::max(1, std::min(j, 10)))];
    w.thetaRes[j] = 0.05;
    w.theta0[j] = w.thetaIter[j] = w.theta[j] = 0.15 + 0.02 * (j % 8);
  }
  double suction = 0, tile = 0, inf = 0, exf = 0, clipped = 0;
  int counter = 0, m = 0;
  for (auto _ : state) {
    LayerHeads(one.settings, cell, w, 0, m, kLayers, suction);
    DeepestLayerHead(one.settings, cell, w, m);
    InterLayerFluxes(one.settings, cell, w, 0, kLayers, 0, 1e-6, 600, tile);
    RedistributeSaturationExcess(one.settings, cell, w, 0, 10, kLayers, 600, inf, exf);
    benchmark::DoNotOptimize(UpdateWaterContent(one.settings, cell, w, 0, 1 + m % 20, kLayers, 600, counter, clipped));
    m = 1;
  }
  state.SetItemsProcessed(state.iterations() * kLayers);
}
BENCHMARK(BM_PicardIteration);

// A 2 m column of sandy loam without groundwater model drains for ten days without rain through the
// exponential baseflow of its subbasin (5 mm/h with the table at the surface, falling by e per metre), from
// the state a run computes at its start with the table near the middle of the column. Its counters are the
// Picard iterations per water sub-step over the ten days and over the first day, when the table falls
// fastest (counts that do not depend on the machine's load), and the water drained and the table after the
// first day. `diffusion_number` is what makes the count: the largest over the unsaturated layers at the end
// of a sub-step of the layer's diffusivity (conductivity times the slope of its suction curve) times the
// sub-step over the layer thickness squared, about the factor by which a relaxed iterate's error comes back
// multiplied in the raw water contents; averaged over the sub-steps. Layers within 1e-5 of saturation are
// left out: the slope of the suction curve grows without bound there. Arguments: layer thickness in mm, soil
// sub-steps per hour.
void BM_DrainingColumn(benchmark::State& state) {
  const double dz = double(state.range(0)) / 1000;
  const int substeps = int(state.range(1));
  const int N = int(std::lround(2.0 / dz)), g = N / 2;
  std::ostringstream console;
  const BenchScratch scratch("draining");
  DiagnosticsLog log(scratch.file("draining.xml"), 4, &console);
  SoilTableEntry soil;
  soil.ParseMultipleHorizons(&log,
                             "1 s method = MultipleHorizons { layers = " + std::to_string(N) +
                                 "; ksat = 1.228e-5; theta_sat = 0.41; theta_res = 0.065; alpha = 7.5; "
                                 "Par_n = 1.89; thickness = " + std::to_string(dz) + "; }",
                             "MultipleHorizons");
  ColumnSettings settings;
  settings.layers = N;
  settings.cellsize = 100;
  settings.modelStepSeconds = 3600;
  settings.soilSubsteps = substeps;
  settings.soilSubstepSeconds = 3600.0 / substeps;
  int64_t iterations = 0, waterSubsteps = 0, firstDayIterations = 0, firstDaySubsteps = 0;
  double outflow = 0, table = 0, diffusionNumbers = 0;
  const double dt = settings.soilSubstepSeconds;
  for (auto _ : state) {
    std::vector<double> theta(size_t(N) + 1), heads(size_t(N) + 1), z(size_t(N) + 1), q(size_t(N) + 1, 0.0);
    for (int j = 0; j <= N; ++j) z[size_t(j)] = 100 - dz * j;
    // The layers down to g in equilibrium with a table at the middle of layer g + 1, those below saturated.
    auto middle = [&](int j) { return (z[size_t(j - 1)] + z[size_t(j)]) / 2; };
    for (int j = 1; j <= N; ++j) {
      theta[size_t(j)] = j <= g ? soil.ThetaFromSuction(j, middle(j) - middle(g + 1)) : soil.theta_sat[1];
      heads[size_t(j)] = middle(j) - soil.SuctionFromTheta(j, theta[size_t(j)]);
    }
    heads[0] = z[0];
    CellState cs;
    cs.theta = theta.data();
    cs.hydraulicHeads = heads.data();
    cs.geodeticHeads = z.data();
    cs.qDown = q.data();
    cs.table = {0, double(g + 1), theta[size_t(g)], z[size_t(g)] - z[0]};
    ColumnStorage store(N, 0);
    VegetationUptake veg[1];
    double demand[1] = {0}, real[1];
    CellHydraulics cell;
    cell.soil = &soil;
    CellForcing f;
    f.qbRedFactor = 5;
    f.kelsqlat = 1;
    iterations = waterSubsteps = firstDayIterations = firstDaySubsteps = 0;
    outflow = diffusionNumbers = 0;
    for (int step = 1; step <= 240 * substeps; ++step) {
      CellResult res;
      SoilColumnStep(settings, cell, f, veg, demand, real, 0, cs, store.column, res);
      iterations += res.totalIterations;
      waterSubsteps += res.substeps;
      outflow += res.baseflow;
      double largest = 0;
      for (int j = 1; j <= N; ++j) {
        const double x = theta[size_t(j)], e = 1e-5;
        if (x + e >= soil.theta_sat[1]) continue;
        const double slope = (soil.SuctionFromTheta(j, x - e) - soil.SuctionFromTheta(j, x + e)) / (2 * e);
        largest = std::max(largest, soil.ksat[1] * soil.RelativeConductivity(j, x, 1.0) * slope * dt / (dz * dz));
      }
      diffusionNumbers += largest;
      if (step <= 24 * substeps) {
        firstDayIterations += res.totalIterations;
        firstDaySubsteps += res.substeps;
        table = cs.table.distance;
      }
    }
    benchmark::DoNotOptimize(cs.table.distance);
  }
  state.counters["picard_per_water_substep"] = double(iterations) / double(waterSubsteps);
  state.counters["first_day_picard_per_water_substep"] = double(firstDayIterations) / double(firstDaySubsteps);
  // What the iteration's tolerance leaves of the answer: the water drained in the ten days (mm) and the depth
  // of the table at the end of the first day (m; at the end of the ten days it has reached the bottom).
  state.counters["outflow_mm"] = outflow;
  state.counters["table_m"] = -table;
  state.counters["diffusion_number"] = diffusionNumbers / (240.0 * substeps);
}
BENCHMARK(BM_DrainingColumn)
    ->Args({20, 1})
    ->Args({20, 6})
    ->Args({50, 1})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
