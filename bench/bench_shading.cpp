// Terrain shading and one radiation-correction step on a hilly elevation model of 1000 x 1000 cells of
// 100 m. The argument is the number of OpenMP threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "surface/expokorr.h"
#include "surface/radiation_kernels.h"
#include "scratch.h"

namespace {

// Times terrain shading alone, serially and with a team, and then a whole radiation step, all over
// the same analytic hills. The shading cases compute the sun geometry once and rewrite the shadow
// grid on each pass. The step case first needs a control file, a filled grid registry and complete
// settings, because the module is constructed from them; only its repeated step is timed.
constexpr long kRows = 1000, kCols = 1000;
constexpr double kCell = 100.0;  // m

// Hills and valleys of a few hundred metres with a trend: shading is frequent at a low sun.
double Height(long r, long c) {
  // The waves add at most 500 m either way to a base rising from 800 to 1200 m. Being a formula,
  // it also gives heights just outside the grid, which the slope differences at the edges use.
  return 800.0 + 0.4 * double(r) + 350.0 * std::sin(0.011 * double(r)) * std::cos(0.017 * double(c)) +
         120.0 * std::sin(0.05 * double(r + 2 * c)) + 30.0 * std::cos(0.21 * double(3 * r - c));
}

// Owns the three 1-based grids. mem must stay the first member: members are initialized in order
// of declaration, and the grid initializers call it.
struct Terrain {
  memory_handling mem;
  double** dem = mem.matrix(1, kRows, 1, kCols, kRows);
  double** zone = mem.matrix(1, kRows, 1, kCols, kRows);
  double** shadow = mem.matrix(1, kRows, 1, kCols, kRows);
  Terrain() {
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        dem[r][c] = Height(r, c);
        zone[r][c] = 1;
      }
  }
  ~Terrain() {
    // The body of a destructor runs before the members are destroyed, so mem is still usable here.
    for (double** g : {dem, zone, shadow}) mem.FreeMatrix(g, 1, kRows, 1, kCols);
  }
};

// A sun in the south-east 15 degrees above the horizon (rows are the major axis).
void BM_ShadeSerial(benchmark::State& state) {
  Terrain t;
  // Both angles are in radians: 2.4 is about 137.5 degrees clockwise from north and 0.26 about
  // 14.9 degrees of height.
  const ShadingGeometry g = MakeShadingGeometry(2.4, 0.26, kRows, kCols, kCell);
  const ShadingGrids grids{t.dem, t.zone, -9999, kRows, kCols};
  for (auto _ : state) {
    ShadeSerial(g, grids, t.shadow);
    benchmark::DoNotOptimize(t.shadow[kRows / 2][kCols / 2]);
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}

// Uses the same terrain and sun as the serial case, so the one-thread figure shows what the
// parallel variant itself costs.
void BM_ShadeParallel(benchmark::State& state) {
  Terrain t;
  // The thread count is kept and put back at the end, since it would otherwise carry over to the
  // benchmarks that follow.
  const int before = omp_get_max_threads();
  omp_set_num_threads(int(state.range(0)));
  const ShadingGeometry g = MakeShadingGeometry(2.4, 0.26, kRows, kCols, kCell);
  const ShadingGrids grids{t.dem, t.zone, -9999, kRows, kCols};
  for (auto _ : state) {
    ShadeParallel(g, grids, t.shadow);
    benchmark::DoNotOptimize(t.shadow[kRows / 2][kCols / 2]);
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
  omp_set_num_threads(before);
}

// One computing step of [radiation_correction] with method 1 and 4 sub-steps of an hourly step in the
// morning: daylight, sun position, shading and the slope sums of every cell.
void BM_RadiationStep(benchmark::State& state) {
  // Declared outside the inner block, so the folder object outlives the log and the module, whose
  // files lie in it.
  const BenchScratch scratch("shading");
  const std::string& dir = scratch.path;
  const std::string control = dir + "/c.$$$";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the module is constructed.
  std::ofstream(control) << "[radiation_correction]\n1\n60\n1\nt.grd\n0\n2\nf.grd\n0\ns.grd\n0\n1\n4\n";
  std::ostringstream console;
  {
    DiagnosticsLog log(dir + "/d.xml", 0, &console);
    std::vector<GridEntry> registry = MakeGridRegistry();
    Terrain t;
    memory_handling mem;
    double** slope = mem.matrix(1, kRows, 1, kCols, kRows);
    double** aspect = mem.matrix(1, kRows, 1, kCols, kRows);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        // Central difference over two cells; column 0 or 1001 is evaluated by the formula, so the
        // edges need no special case.
        const double dzdx = (Height(r, c + 1) - Height(r, c - 1)) / (2 * kCell);
        const double dzdy = (Height(r - 1, c) - Height(r + 1, c)) / (2 * kCell);  // northwards
        slope[r][c] = std::atan(std::hypot(dzdx, dzdy)) * 180 / M_PI;
        // Direction of descent in degrees clockwise from north. Ground rising to the east gives
        // atan2(-1, 0) = -90, which becomes 270, a slope facing west; fmod brings a full 360 back
        // to 0.
        aspect[r][c] = std::fmod(std::atan2(-dzdx, -dzdy) * 180 / M_PI + 360, 360);
      }
    const char* names[] = {"zonegrid", "[elevation_model]", "slope_angle", "slope_aspect"};
    double** grids[] = {t.zone, t.dem, slope, aspect};
    for (int i = 0; i < 4; ++i) {
      // Registry entries are filled from 1 on, and names and grids must keep the same order.
      registry[i + 1].fileName = names[i];
      registry[i + 1].gridName = names[i];
      registry[i + 1].grid = grids[i];
    }
    std::vector<RowExtent> extents(kRows + 1, RowExtent{1, int32_t(kCols)});
    // Zone code 1 maps to record 1 of the zone table; other codes stay 0. Record 0 is not included
    // in zoneCount.
    std::vector<int32_t> codeMap(kZoneMapSize, 0);
    codeMap[1] = 1;
    std::vector<ZoneRecord> zones = {{1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}};
    SubmodelSettings s;
    s.log = &log;
    // The settings take raw pointers, so these vectors must neither be resized nor destroyed while
    // the module uses them.
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zones.data();
    s.rowExtents = extents.data();
    s.zoneCount = 1;
    s.largestZoneCode = 1;
    s.ncols = int32_t(kCols);
    s.nrows = int32_t(kRows);
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = int32_t(kRows);
    s.cellsize = kCell;
    s.latitude = 47;
    // The place lies 4 degrees west of its time meridian, so its mean solar time is 16 minutes
    // behind the clock.
    s.longitude = 11;
    s.meridian = 15;
    s.controlFile = control;
    int error = 0;
    expokorrklasse m(error, s, "radiation_correction");
    // After this call the timing loop makes no pass, so RunStep is not reached and control goes on
    // to the cleanup.
    if (error != 0) state.SkipWithError("construction failed");
    const int before = omp_get_max_threads();
    omp_set_num_threads(int(state.range(0)));
    for (auto _ : state) {
      m.RunStep(9, 15, 4, 2005);
      benchmark::DoNotOptimize(m.correctionFactor[kRows / 2][kCols / 2]);
    }
    omp_set_num_threads(before);
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
    // The module is shut down before the slope and aspect grids that the registry gave it are
    // freed.
    m.DeleteModule();
    mem.FreeMatrix(slope, 1, kRows, 1, kCols);
    mem.FreeMatrix(aspect, 1, kRows, 1, kCols);
  }
}

}  // namespace

BENCHMARK(BM_ShadeSerial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShadeParallel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RadiationStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
