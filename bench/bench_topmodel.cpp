// The TOPMODEL-type soil model's step through its class: one hourly step of the infiltration-excess model
// and the soil water balance over 10^6 cells (1000 x 1000) in 10 subbasins with three flow-time zones,
// with the statistics rows of every table (grid output by write code 0). The step runs on the calling
// thread: the cells of a subbasin meet in its sums and flow-time zones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "tables/soiltable.h"
#include "topmodel/infilt.h"
#include "scratch.h"

namespace {

// Builds one synthetic basin, partly in memory and partly as a control file on disk, and times
// single RunStep calls on it. Basin's constructor fills grids and tables first and creates the
// model last, because the settings carry raw pointers into Basin's own vectors. TheBasin keeps
// that one object until the program ends, so repeated calls of the benchmark continue with the
// same model. Between steps the benchmark rewrites only the rain grid, with the clock stopped.
constexpr long kRows = 1000, kCols = 1000;

struct Basin {
  std::string dir;
  std::filesystem::path oldDir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  std::vector<double**> grids;
  std::vector<RowExtent> extents = std::vector<RowExtent>(size_t(kRows) + 1, RowExtent{1, int32_t(kCols)});
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  std::vector<SoilTableEntry> soil = std::vector<SoilTableEntry>(3);
  SubmodelSettings s;
  std::unique_ptr<infiltrationsmodellklasse> model;
  double** rain = nullptr;

  // Enters a new grid, indexed from 1, in the first registry slot from 1 on whose gridName is
  // empty. The search has no upper bound, so a free slot must remain. The returned pointer is for
  // writing cells; the destructor frees the grid.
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

  Basin() {
    dir = BenchScratchDir("topmodel");
    oldDir = std::filesystem::current_path();
    std::filesystem::current_path(dir);  // "modell.log" goes to the working directory
    log = std::make_unique<DiagnosticsLog>(dir + "/d.xml", DiagnosticsLog::FATAL, &console);
    Add("zonegrid", 1);
    Add("[elevation_model]", 500);
    double** zones = Add("zonegrid_soilmodel", 1);
    double** ks = Add("hydraulic_conductivity", 1e-6);
    double** ti = Add("topographic_faktor", 6);
    double** sb = Add("soil_storage", 0.5);
    double** nfk = Add("available_soil_moisture", 100);
    Add("root_depth1", 1);
    double** types = Add("soil_types", 1);
    Add("fillable_porosity", 0.1);
    rain = Add("precipitation", 0);
    double** flow = Add("flow_times", 0);
    Add("RelCellArea", 1);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        // k runs from 0 to 96 and varies the soil from cell to cell. Cell (1,1) gives 48 % 97 =
        // 48, hence a conductivity of 1.16e-6, a topographic factor of 7.8 and soil type 1.
        const int k = int((r * 31 + c * 17) % 97);
        // Integer division makes bands of 100 rows: row 100 is still zone 1, row 101 starts zone 2
        // and row 1000 lies in zone 10.
        zones[r][c] = 1 + (r - 1) / 100;
        ks[r][c] = 2e-7 + 2e-8 * k;
        ti[r][c] = 3 + 0.1 * k;
        sb[r][c] = 0.2 + 0.007 * k;
        nfk[r][c] = 40 + k;
        types[r][c] = 1 + k % 2;
        flow[r][c] = 100.0 * k;
      }
    soil[0].code = 2;
    for (int i = 1; i <= 2; ++i) {
      soil[size_t(i)].code = i;
      soil[size_t(i)].storageFraction = 0.05 * i;
      soil[size_t(i)].suction = 300;
    }
    codeMap[1] = 1;
    zoneTable = {{0, 0, 0, 1, 0}, {double(kRows * kCols), double(kRows * kCols), 1, 1, 0}};
    const std::string control = dir + "/c.ctl";
    std::ostringstream t;
    t << "[soil_model]\n1\n60\n2\n";
    for (const char* g : {"sd", "suz", "sif", "sbia", "nfkia", "ssp", "qd", "qi"}) t << g << ".asc\n0\n";
    t << "peak.asc\n";
    for (const char* g : {"qd", "qi", "qb", "qbb", "qg", "sb", "suz", "sif", "sd"}) t << g << ".sta 2001\n";
    t << "1 10\n";
    for (const char* v : {"0.02", "1e-5", "1", "3", "8", "6", "20", "0.02", "0.1", "2", "0.3", "4", "0.5", "0.4"})
      t << v << " " << v << "\n";
    t << "0\nstate.ftz\n[infiltration_model]\n1\n60\ni.asc\n0\ni.sta 2001\nm.asc\n0\n0.3\n";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the model is constructed.
    std::ofstream(control) << t.str();
    // The settings keep the addresses data() returns, so the vectors must have their final size by
    // now.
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
    s.controlFile = control;
    s.inputDirectory = s.outputDirectory = dir + "/";
    int error = 0;
    model = std::make_unique<infiltrationsmodellklasse>(error, s, "infiltration_model");
    if (error != 0) std::fprintf(stderr, "soil model construction failed with %d\n", error);
    model->SelectInputGrid(false);
  }
  // The model goes before the grids it works on, and the working directory is set back before the
  // folder is deleted. The error_code keeps a failed removal from throwing out of the destructor.
  ~Basin() {
    model->DeleteModule();
    model.reset();
    for (double** g : grids) mem.FreeMatrix(g, 1, kRows, 1, kCols);
    std::filesystem::current_path(oldDir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The benchmark library may call the function several times to settle its iteration count; the
// static object saves refilling the 13 grids.
Basin& TheBasin() {
  static Basin b;
  return b;
}

void BM_SoilModelStep(benchmark::State& state) {
  Basin& b = TheBasin();
  long step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A burst every third step: infiltration excess, macropores and spills take part.
    const double burst = step % 3 == 0 ? 25.0 : 0.5;
    // The factor lies between 0.5 and about 1.36, so burst steps get 12.5 to 33.9 and the others
    // 0.25 to 0.68.
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) b.rain[r][c] = burst * (0.5 + double((r + c) % 7) / 7.0);
    state.ResumeTiming();
    // The first argument cycles through 1 to 24 while the date stays fixed: step 24 passes 1
    // again.
    b.model->RunStep(long(step % 24 + 1), 1, 1, 2020);
    ++step;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_SoilModelStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
