// The Richards-equation soil column: one hourly soil sub-step (dynamic water sub-steps, Picard iteration)
// of 10-layer columns over 200 x 500 cells in a parallel loop over rows, with rain on part of the cells.
// The argument is the number of threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "framework/memhandl.h"
#include "unsatzone/soilcolumn.h"

namespace {

constexpr long kRows = 200, kCols = 500;
constexpr int kLayers = 10;

struct Basin {
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  memory_handling mem;
  std::unique_ptr<SoilTableEntry[]> soil{new SoilTableEntry[2]};
  std::vector<RowExtent> extents = std::vector<RowExtent>(size_t(kRows) + 1, RowExtent{1, int32_t(kCols)});
  std::vector<double**> grids;
  std::vector<double***> stacks;
  ColumnSettings settings;
  ColumnGrids g;
  ColumnForcing forcing;

  double** Grid(double value) {
    double** m = mem.matrix(1, kRows, 1, kCols, kRows);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) m[r][c] = value;
    grids.push_back(m);
    return m;
  }
  double*** Stack() {
    double*** s = mem.Matrix3D(1, kRows, 1, kCols, kLayers, kRows);
    stacks.push_back(s);
    return s;
  }

  Basin() {
    log = std::make_unique<DiagnosticsLog>(
        (std::filesystem::temp_directory_path() / "tavrel_bench_soilcolumn.xml").string(), 4, &console);
    mem.log = log.get();
    soil[0].code = 1;
    soil[1].code = 1;
    soil[1].ParseMultipleHorizons(log.get(),
                                  "1 loam method = MultipleHorizons { layers = 2 8; ksat = 1e-4 1e-5; "
                                  "theta_sat = 0.45 0.42; theta_res = 0.05 0.05; alpha = 3.0 2.0; "
                                  "Par_n = 1.6 1.4; thickness = 0.1 0.1; }",
                                  "MultipleHorizons");
    settings.layers = kLayers;
    settings.cellsize = 100;
    g.firstRow = 1;
    g.lastRow = kRows;
    g.extents = extents.data();
    g.zone = Grid(1);
    g.soilTypes = Grid(1);
    g.input = Grid(0);
    g.groundwaterLevel = Grid(kLayers);
    g.groundwaterDistance = Grid(-1.0);
    g.directflow = Grid(0);
    g.interflow = Grid(0);
    g.infiltrationExcess = Grid(0);
    g.totalInfiltration = Grid(0);
    g.substeps = Grid(0);
    g.theta = Stack();
    g.hydraulicHeads = Stack();
    g.geodeticHeads = Stack();
    g.qDown = Stack();
    g.soilTable = soil.get();
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        g.input[r][c] = (r + c) % 3 == 0 ? 4.0 : 0.0;
        for (int j = 0; j <= kLayers; ++j) {
          g.theta[r][c][j] = 0.15 + 0.02 * double((r + c + j) % 8);
          g.geodeticHeads[r][c][j] = g.hydraulicHeads[r][c][j] = 500 - 0.1 * j;
        }
      }
    forcing.soilSubstepSeconds = 3600;
    forcing.method = 3;
    forcing.minStep = 60;
  }
  ~Basin() {
    for (double** m : grids) mem.FreeMatrix(m, 1, kRows, 1, kCols);
    for (double*** s : stacks) mem.FreeMatrix3D(s, 1, kRows);
  }
};

void BM_SoilColumnStep(benchmark::State& state) {
  Basin basin;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(int(state.range(0)));
  for (auto _ : state) RunColumnRows(basin.settings, basin.g, basin.forcing, 1);
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_SoilColumnStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
