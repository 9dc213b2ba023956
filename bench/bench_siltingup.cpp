// One step of [SiltingUpModel] over 1000 x 1000 cells: method 1 (built-in parameters) or method 3 (the
// same relations as user formulas), both statistics tables on. Arguments: method, OpenMP threads.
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
#include "lateral/siltingup.h"
#include "tables/landusetable.h"
#include "tables/soiltable.h"
#include "scratch.h"

namespace {

// Measures one step of siltingupclass on a synthetic basin built in memory. The benchmark writes a
// control file, enters filled grids in the registry by name, prepares small land-use and soil
// tables, and hands all of this to the model through SubmodelSettings. Only RunStep is timed; the
// throughfall grid is refilled before each step with the clock stopped. The settings carry raw
// pointers to local tables, so these must outlive the model.
constexpr long kRows = 1000, kCols = 1000;

// The lists from Albedo to AltDep and SR_ResidCovrg carry four values each, one for every day in
// JulDays, so a day added there needs a value in each list.
const std::string kLanduseKeys =
    " RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;\n JulDays = 1, 120 240\t366;\n"
    " Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;\n"
    " VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0 0 0 0;\n"
    " SR_ResidCovrg = 0.1 0.3 0.2 0.1;\n";

void BM_SiltingUpStep(benchmark::State& state) {
  const int method = int(state.range(0));
  const BenchScratch scratch("siltingup");
  const std::string& dir = scratch.path;
  const std::string control = dir + "/c.$$$";
  {
    // The inner block closes the stream, so the file is complete before the model's constructor
    // reads it.
    std::ofstream f(control);
    f << "[SiltingUpModel]\n1\n60\n" << method << "\nsd.sta 1001\nqd.sta 2001\n";
    for (const char* g : {"d.asc", "p.asc", "e.asc", "t.asc", "q.asc"}) f << g << "\n0\n";
    f << "1 11\n2 3\n0\n";
    // The comparisons count as 0 or 1 and keep powers and logarithms defined: with O = 0 the base
    // becomes 0 + 1 = 1 and the factor (O > 0) makes Z 0; with P = 0, LOG10(1) is 0 and the first
    // factor makes W 0.
    if (method == 3)
      f << "SiltingUpExpressions\n{\n X = 65;\n Y = 12.2 * K^0.52 * (100*L)^(-0.64);\n"
           " Z = 0.013 * (100*L)^(-1.03) * K^0.7 * (O + (O <= 0))^(-0.19) * (O > 0);\n"
           " W = (P > 0.05) * (8.73 * LOG10(P + (P <= 0.05)) + 11.89);\n"
           " V = ((X - Y) * EXP(-Z * Q) + Y) * R / 60;\n}\n";
  }
  std::ostringstream console;
  {
    DiagnosticsLog log(dir + "/d.xml", 0, &console);
    std::vector<GridEntry> registry = MakeGridRegistry();
    std::vector<StatRegistryEntry> statRegistry(kStatRegistryCapacity + 1);
    memory_handling mem;
    std::vector<double**> owned;
    // Enters a grid in the first slot from 1 on whose name is empty, so a free slot must be left.
    // The matrix is 1-based and is remembered in owned for its release at the end.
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
    // Integer division gives zone 1 for rows 1 to 99, zone 2 for 100 to 199 and zone 11 for row
    // 1000 alone, hence the 11 passed to BenchBasin.
    add("zonegrid", [](long r, long) { return double(1 + r / 100); });
    add("[elevation_model]", [](long r, long) { return 300.0 + double(r); });
    add("landuse1", [](long r, long c) { return double(1 + (r + c) % 2); });
    add("vegetation_coverage_degree1", [](long r, long) { return 0.0004 * double(r); });
    add("soil_types", [](long, long c) { return double(1 + c % 3); });
    add("SurfStorSiltingUp", [](long, long) { return 0.0; });
    double** input = add("throughfall0", [](long, long) { return 0.0; });

    std::vector<LanduseTableEntry> landuse(3);
    // Slot 0 carries the number of entries that follow: 2 here, 3 for the soils.
    landuse[0].SetCode(2);
    landuse[1].ParseBlock(&log, "10 field method = VariableDayCount {\n" + kLanduseKeys + " SoilTillage = 100, 250;\n}",
                          "VariableDayCount");
    landuse[2].ParseBlock(&log, "20 meadow method = VariableDayCount {\n" + kLanduseKeys + "}", "VariableDayCount");
    std::vector<SoilTableEntry> soils(4);
    soils[0].code = 3;
    for (int i = 1; i <= 3; ++i) {
      soils[size_t(i)].code = i;
      soils[size_t(i)].sand = 0.2 * i;
      soils[size_t(i)].silt = 0.8 - 0.2 * i;
      soils[size_t(i)].clay = 0.2;
    }

    BenchBasin basin(kRows, kCols, 11);
    SubmodelSettings s = basin.Settings(log, registry, statRegistry, 100, control, dir);
    s.landuseTable = landuse.data();
    s.soilTable = soils.data();
    int error = 0;
    siltingupclass m(error, s, "SiltingUpModel");
    if (error != 0) state.SkipWithError("construction failed");
    m.SelectInputGrid(false);
    const int before = omp_get_max_threads();
    omp_set_num_threads(int(state.range(1)));
    long step = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // The step lowers its input in place: every step starts from fresh rain.
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) input[r][c] = double((r * 13 + c * 7 + step) % 40);
      state.ResumeTiming();
      // Step 25 is hour 1 of day 2; after 28 days (672 steps) the day starts again at 1, so the
      // date stays valid however long the run.
      m.RunStep(step % 24, 1 + (step / 24) % 28, 5, 2003);
      ++step;
      benchmark::DoNotOptimize(input[kRows / 2][kCols / 2]);
    }
    omp_set_num_threads(before);
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
    // The model goes first, since the grids registered for it are freed next.
    m.DeleteModule();
    for (double** g : owned) mem.FreeMatrix(g, 1, kRows, 1, kCols);
  }
}

}  // namespace

BENCHMARK(BM_SiltingUpStep)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({3, 1})
    ->Args({3, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
