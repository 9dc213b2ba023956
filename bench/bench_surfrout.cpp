// One soil sub-step of [SurfaceRoutingModel] over 300 x 300 cells of a hillside drained by a river every
// 50 columns, 5 mm of direct runoff per cell, sub-steps between 60 and 600 s in a 3600 s soil sub-step, a
// meadow with a Strickler coefficient of 25. Arguments: flowpath method, OpenMP threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchbasin.h"
#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "lateral/surfrout.h"
#include "tables/landusetable.h"
#include "scratch.h"

namespace {

// A synthetic basin is assembled in memory and reaches the routing model through a grid registry,
// a settings record and a control file. The grids are registered and the land-use table is set
// before the model is constructed, because the constructor is handed those settings. The thread
// count is changed only after construction and put back after the loop, so it governs the timed
// steps and not the set-up or later benchmarks.
constexpr long kRows = 300, kCols = 300;

void BM_SurfaceRoutingSubstep(benchmark::State& state) {
  const int method = int(state.range(0));
  const BenchScratch scratch("surfrout");
  const std::string& dir = scratch.path;
  const std::string control = dir + "/c.$$$";
  // The flowpath method is passed on through this file. The temporary stream closes it at the end
  // of the statement, before the model is constructed.
  std::ofstream(control) << "[SurfaceRoutingModel]\n1\n60\n" << method
                         << "\nqd.sta 0\nqi.sta 0\nqb.sta 0\nqg.sta 0\nvel.stk\n0\nflux.stk\n0\n0.0001\n10\n0.00001\n20\n"
                            "60\n600\n0.01\n1\n0\n";
  std::ostringstream console;
  {
    DiagnosticsLog log(dir + "/d.xml", 0, &console);
    std::vector<GridEntry> registry = MakeGridRegistry();
    std::vector<StatRegistryEntry> statRegistry(kStatRegistryCapacity + 1);
    memory_handling mem;
    std::vector<double**> owned;
    // Enters the new grid in the first slot from 1 on whose name is empty; the search has no upper
    // limit, so the registry must still have a free slot. The matrices are also kept in owned, to
    // be freed at the end.
    auto add = [&](const std::string& name, auto value) {
      double** g = mem.matrix(1, kRows, 1, kCols, kRows);
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) g[r][c] = value(r, c);
      int i = 1;
      while (!registry[size_t(i)].gridName.empty()) ++i;
      registry[size_t(i)].fileName = registry[size_t(i)].gridName = name;
      registry[size_t(i)].grid = g;
      owned.push_back(g);
      return g;
    };
    auto river = [](long, long c) { return c % 50 == 0 ? 1.0 : -9999.0; };
    // Six strips of 50 columns: column 50 gives zone 1, column 51 zone 2 and column 300 zone 6, in
    // agreement with the 6 given to BenchBasin.
    add("zonegrid_soilmodel", [](long, long c) { return double(1 + (c - 1) / 50); });
    add("[elevation_model]", [](long r, long c) { return 500.0 - 0.2 * double(c % 50) - 0.01 * double(r); });
    add("landuse1", [](long, long) { return 1.0; });
    add("vegetation_coverage_degree1", [](long, long) { return 1.0; });
    add("soil_types", [](long, long) { return 1.0; });
    add("SurfStorSiltingUp", [](long, long) { return 0.0; });
    double** direct = add("directflow", [](long, long) { return 5.0; });
    add("interflow", [](long, long) { return 0.0; });
    add("river_depth", river);
    add("river_width", river);
    add("river_links", [](long, long) { return 0.0; });

    BenchBasin basin(kRows, kCols, 6);
    SubmodelSettings s = basin.Settings(log, registry, statRegistry, 10, control, dir);
    // A meadow: the water moves (without a land use the cells have no roughness and method 6 no flow).
    std::vector<LanduseTableEntry> landuse(2);
    landuse[0].SetCode(1);
    landuse[1].ParseBlock(&log,
                          "10 meadow method = VariableDayCount {\n RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;\n"
                          " JulDays = 1, 120 240\t366;\n Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70;\n"
                          " LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03; VCF = 0.5 0.9 0.95 0.6;\n"
                          " RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0 0 0 0; SR_K_ST = 25;\n}",
                          "VariableDayCount");
    s.landuseTable = landuse.data();
    int error = 0;
    surfaceroutingclass m(error, s, "SurfaceRoutingModel", 1);
    // After SkipWithError the timing loop does not run, but the thread count is still restored and
    // the grids are freed.
    if (error != 0) state.SkipWithError("construction failed");
    const int before = omp_get_max_threads();
    omp_set_num_threads(int(state.range(1)));
    for (auto _ : state) {
      // Every iteration starts from the same runoff, whatever the last step left in the grid.
      // Refilling the 90000 cells is part of the measured time.
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) direct[r][c] = 5.0;
      m.RunStep(12, 1, 6, 2003);
      benchmark::DoNotOptimize(direct[kRows / 2][50]);
    }
    omp_set_num_threads(before);
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
    m.FinishRun(false);
    for (double** g : owned) mem.FreeMatrix(g, 1, kRows, 1, kCols);
  }
}

}  // namespace

// Wall-clock time is reported because the processor time of the main thread alone would leave out
// the work of the other threads.
BENCHMARK(BM_SurfaceRoutingSubstep)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({6, 1})
    ->Args({6, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
