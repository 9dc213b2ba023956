// One step of [interception_model] over 1000 x 1000 cells: one vegetation layer, or a cascade of three,
// with the three statistics tables of every layer switched on. Arguments: layers, OpenMP threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchbasin.h"
#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "surface/interzep.h"
#include "tables/multilayertable.h"
#include "scratch.h"

namespace {

// Times RunStep of the interception model for one or three vegetation layers and for different
// thread counts. Everything is built inside the benchmark function: a control file, grids entered
// by name in a registry, a basin that supplies the common settings, and the model. The grids vary
// by simple formulas, so that the step meets dry and wet, bare and covered, glacierized and free
// cells. The clock advances by one hour per iteration.
constexpr long kRows = 1000, kCols = 1000;

void BM_InterceptionStep(benchmark::State& state) {
  const int layers = int(state.range(0));
  const BenchScratch scratch("interception");
  const std::string& dir = scratch.path;
  const std::string control = dir + "/c.$$$";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // model is constructed.
  std::ofstream(control) << "[interception_model]\n1\n60\n12\ntf.asc\n0\ntf.sta 2001\nei.asc\n0\nei.sta 2001\n"
                            "si.asc\n0\nsi.sta 2001\n0.2\n0\n";
  std::ostringstream console;
  {
    // Declared in an inner block, so that the log, which writes to the console stream, is
    // destroyed before that stream.
    DiagnosticsLog log(dir + "/d.xml", 0, &console);
    std::vector<GridEntry> registry = MakeGridRegistry();
    std::vector<StatRegistryEntry> statRegistry(kStatRegistryCapacity + 1);
    memory_handling mem;
    std::vector<double**> owned;
    // Takes a function of row and column instead of a constant, so each grid can have its own
    // pattern. The matrix is entered in the first free slot from 1 on and kept in owned for
    // freeing.
    auto add = [&](const std::string& name, auto value) {
      double** g = mem.matrix(1, kRows, 1, kCols, kRows);
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) g[r][c] = value(r, c);
      int i = 1;
      while (!registry[size_t(i)].gridName.empty()) ++i;
      registry[size_t(i)].fileName = registry[size_t(i)].gridName = name;
      registry[size_t(i)].grid = g;
      owned.push_back(g);
    };
    // Rows 1 to 99 form zone 1, row 100 starts zone 2, and row 1000 alone is zone 11, which is why
    // the basin below is made with 11 zones.
    add("zonegrid", [](long r, long) { return double(1 + r / 100); });
    add("[elevation_model]", [](long, long) { return 900.0; });
    for (int l = 1; l <= layers; ++l) {
      // One cell in seven has no vegetation in any layer, for example (1, 6).
      add("landuse" + std::to_string(l), [](long r, long c) { return (r + c) % 7 == 0 ? -9999.0 : 1.0; });
      add("leaf_area_index" + std::to_string(l), [](long r, long c) { return 1 + double((r * c) % 6); });
      add("vegetation_coverage_degree" + std::to_string(l), [](long r, long) { return 0.2 + 0.0006 * double(r); });
    }
    // Starts at 0, unlike the loop above: these grids are needed for index 0 as well as for each
    // layer.
    for (int k = 0; k <= layers; ++k) {
      add("pot_transpiration" + std::to_string(k), [](long, long c) { return 0.1 + 0.0003 * double(c); });
      add("potential_InterceptionEvap" + std::to_string(k), [](long r, long) { return 0.05 + 0.0002 * double(r); });
      add("real_transpiration" + std::to_string(k), [](long, long) { return 0.0; });
    }
    // A fifth of the cells stay dry, such as (1, 1) with 20 % 5 = 0; the others get 0.5 to 8.5.
    add("precipitation", [](long r, long c) { return (r * 13 + c * 7) % 5 == 0 ? 0.0 : 0.5 + double((r + c) % 9); });
    // Rows 1 to 49 are wholly glacierized, then columns 1 to 29 partly with 0.4, and the rest is
    // free.
    add("GlacierizedCells", [](long r, long c) { return r < 50 ? 1.0 : (c < 30 ? 0.4 : 0.0); });
    std::vector<MultilayerLanduseEntry> multilayer(2);
    multilayer[0].code = 1;
    multilayer[1].layerCount = layers;

    BenchBasin basin(kRows, kCols, 11);
    SubmodelSettings s = basin.Settings(log, registry, statRegistry, 100, control, dir);
    // With a single layer the pointer stays as Settings returned it.
    if (layers > 1) s.multilayerLanduseTable = multilayer.data();
    int error = 0;
    interzeptionsmodellklasse m(error, s);
    // Marks the run as failed, and the timed loop below then runs no iterations.
    if (error != 0) state.SkipWithError("construction failed");
    const int before = omp_get_max_threads();
    omp_set_num_threads(int(state.range(1)));
    long step = 0;
    for (auto _ : state) {
      // Step 0 is hour 0 of day 1, step 25 is hour 1 of day 2, and after 28 days (672 steps) the
      // dates begin again.
      m.RunStep(step % 24, 1 + (step / 24) % 28, 6, 2003);
      ++step;
      benchmark::DoNotOptimize(m.layers[0].throughfall[kRows / 2][kCols / 2]);
    }
    omp_set_num_threads(before);
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
    // The model lets go of its own data before the grids it was given are freed.
    m.DeleteModule();
    for (double** g : owned) mem.FreeMatrix(g, 1, kRows, 1, kCols);
  }
}

}  // namespace

// Wall time is the measure, since the work is spread over several threads.
BENCHMARK(BM_InterceptionStep)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({3, 1})
    ->Args({3, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
