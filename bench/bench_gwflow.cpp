// The groundwater step through its class: one soil sub-step of a layer of 10^6 cells (1000 x 1000, 100 m)
// with recharge and a fixed-head edge, by relaxation (20 sweeps) and by the line solver, without a tracer
// and with one mixed in the order of the flow; the threads come from OMP_NUM_THREADS. The arguments are
// the method and the number of tracers.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "lateral/gwflow.h"
#include "setup/tracerini.h"
#include "tables/soiltable.h"
#include "scratch.h"

namespace {

// Times one groundwater sub-step for two solution methods and, with the second, for a tracer as
// well. Aquifer builds a one-layer model from synthetic grids entered by name in a registry, a
// control file and a settings record that points into its own members. Its constructor goes on
// through the tracer set-up and BeginStep, so the timed loop holds nothing but RunStep. The same
// model serves all iterations of a run, with nothing reset in between.
constexpr long kRows = 1000, kCols = 1000;

struct Aquifer {
  // First member, so it is constructed first and destroyed last, after the log and the model that
  // use files in its folder.
  BenchScratch scratch{"gwflow"};
  std::string dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  std::vector<double**> grids;
  std::vector<RowExtent> extents = std::vector<RowExtent>(size_t(kRows) + 1, RowExtent{1, int32_t(kCols)});
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  std::vector<SoilTableEntry> soil = std::vector<SoilTableEntry>(2);
  SubmodelSettings s;
  std::unique_ptr<gwflowclass> model;
  // A member and not a local, because the model is handed a pointer to its data.
  std::vector<TracerInfo> tracers;

  // Allocates a constant grid and enters it in the first free registry slot from 1 on, with all
  // rows as its range. The returned pointer serves to vary the cells later.
  double** Add(const char* name, double value) {
    double** g = mem.matrix(1, kRows, 1, kCols, kRows);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) g[r][c] = value;
    grids.push_back(g);
    int i = 1;
    while (!registry[size_t(i)].gridName.empty()) ++i;
    registry[size_t(i)].fileName = name;
    registry[size_t(i)].gridName = name;
    registry[size_t(i)].grid = g;
    registry[size_t(i)].firstRow = 1;
    registry[size_t(i)].lastRow = kRows;
    return g;
  }

  Aquifer(int method, int tracerCount) {
    dir = scratch.path;
    log = std::make_unique<DiagnosticsLog>(dir + "/d.xml", DiagnosticsLog::FATAL, &console);
    Add("zonegrid", 1);
    double** E = Add("[elevation_model]", 10);
    Add("groundwater_recharge", 0);
    double** gd = Add("groundwater_distance", -3);
    Add("soil_types", 1);
    Add("baseflow", 0);
    Add("baseflow_given", 0);
    Add("aquifer_thickness_1", 5);
    double** kx = Add("gw_k_x_1", 1e-4);
    Add("gw_k_y_1", 1e-4);
    Add("gw_storage_coeff_1", 0.1);
    double** fixh = Add("gw_boundary_fix_h_1", kNodata);
    Add("gw_boundary_fix_q_1", 1e-7);
    for (long r = 1; r <= kRows; ++r) {
      // Only column 1 gets a fixed head; the rest of the grid keeps the nodata value it was filled
      // with.
      fixh[r][1] = 6;
      for (long c = 1; c <= kCols; ++c) {
        // A scattered pattern from 0 to 96 drives both distance and conductivity: cell (1, 1) has
        // k = 48, which gives -2.52 and 1.48e-4. The surface itself rises evenly from 10.01 in
        // column 1 to 20 in column 1000.
        const int k = int((r * 31 + c * 17) % 97);
        E[r][c] = 10 + 0.01 * c;
        gd[r][c] = -3 + 0.01 * k;
        kx[r][c] = 1e-4 * (1 + 0.01 * k);
      }
    }
    soil[0].code = 1;
    soil[1].totalThickness = 5;
    // Every cell has zone code 1, which this maps to element 1 of the zone table; element 0 of
    // that table is not a zone of the grid.
    codeMap[1] = 1;
    zoneTable = {ZoneRecord{0, 0, 0, 1e4, 0}, ZoneRecord{0, 0, 1, 1, 0}};
    s.log = log.get();
    s.statRegistry = statRegistry.data();
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = 1;
    s.largestZoneCode = 1;
    s.ncols = int32_t(kCols);
    s.nrows = int32_t(kRows);
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = int32_t(kRows);
    s.cellsize = 100;
    s.soilTable = soil.data();
    s.outputDirectory = dir + "/";
    s.controlFile = dir + "/c.$$$";
    std::ostringstream text;
    // The method comes from the benchmark argument and is the one entry that changes between runs.
    text << "[groundwater_flow]\n1\n60\n" << method << "\n20\n1e-9\n1\n1.0\n0\n1\n0 0\ncp.txt\n0\n"
         << "heads1.asc\n0\nqx1.asc\n0\nqy1.asc\n0\nbal1.asc\n0\n";
    FILE* f = std::fopen(s.controlFile.c_str(), "w");
    std::fputs(text.str().c_str(), f);
    // Closing flushes the text, which must be complete before the model is constructed from it.
    std::fclose(f);
    // Both the constructor and InitTracers report failure through this variable, and a nonzero
    // value is thrown so that no half-built model is timed.
    int error = 0;
    model = std::make_unique<gwflowclass>(error, s, "groundwater_flow");
    if (error != 0) throw error;
    if (tracerCount > 0) {
      // Tracers count from 1, so two elements are needed for one tracer. Any count above 0 sets up
      // this single one.
      tracers.assign(2, TracerInfo{});
      tracers[1].name = "no3";
      tracers[1].gwini = 2;
      tracers[1].path = dir + "/";
      tracers[1].statext = "sta";
      tracers[1].gridext = "asc";
      model->InitTracers(error, 1, tracers.data(), statRegistry.data(), kStatRegistryCapacity);
      if (error != 0) throw error;
      // A concentration that differs from cell to cell, so that the mixing has something to mix.
      double** conc = model->gwTracers[1].layers[1].conc;
      // Possible only after InitTracers, when the concentration array can be reached. Values run
      // from 1 to 11: cell (1, 1) gets 1 + 20 % 11 = 10.
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) conc[r][c] = 1 + double((r * 7 + c * 13) % 11);
    }
    // Must precede the first RunStep, which uses the same date.
    model->SetInitFlag(1);
    model->BeginStep(1, 1, 1, 2000);
  }
  ~Aquifer() {
    // The model goes first, as it refers to the matrices freed below.
    model.reset();
    for (double** g : grids) mem.FreeMatrix(g, 1, kRows, 1, kCols);
  }
};

void BM_GroundwaterSubstep(benchmark::State& state) {
  Aquifer a(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) a.model->RunStep(1, 1, 1, 2000);
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
// The tracer is run with method 2 alone, so its cost is the difference between the last two
// results.
BENCHMARK(BM_GroundwaterSubstep)->Args({1, 0})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond);

}  // namespace
