// The land-use evaluation that the daily refresh runs for every cell, layer and parameter: altitude
// correction, fixpoint search and interpolation on entries shared by all threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "tables/landusetable.h"

namespace {

struct Reader : modelobject {
  explicit Reader(DiagnosticsLog* l) : modelobject(l, "", 0, false, false, "", "") {}
};

// A table of a fixpoint land use with eight fixpoints and an old one-line entry.
std::unique_ptr<LanduseTableEntry[]> MakeTable() {
  static std::ostringstream console;
  static DiagnosticsLog log("/dev/null", DiagnosticsLog::FATAL, &console);
  Reader reader(&log);
  static std::string text =
      "[landuse_table]\n2\n"
      "10 crop method = VariableDayCount { RootDist = 1; TReduWet = 0.9; HReduDry = 3;\n"
      " JulDays = 20, 60, 100, 140, 180, 220, 260, 330; AltDep = 0.01 0.01 0.02 0.02 -0.01 -0.01 -0.02 0;\n"
      " Albedo = 0.2 0.2 0.21 0.22 0.23 0.22 0.21 0.2; rsc = 80 70 60 50 50 60 70 80; LAI = 1 1.5 2 3 4 3 2 1;\n"
      " Z0 = 0.02 0.03 0.05 0.08 0.1 0.08 0.05 0.02; VCF = 0.5 0.6 0.7 0.8 0.9 0.8 0.7 0.6;\n"
      " RootDepth = 0.3 0.4 0.5 0.6 0.7 0.6 0.5 0.4; }\n"
      "5 meadow 0.2 70 70 60 50 40 40 40 40 50 60 70 75 110 170 250 280 1 2 3 1 0.01 0.02 0.03 0.01 0.6 0.7 0.8 "
      "0.6 0.1 0.2 0.3 0.1 1.2 4.5\n";
  reader.controlFile = fmemopen(text.data(), text.size(), "r");
  std::unique_ptr<LanduseTableEntry[]> t(ReadLanduseTable(reader, 2));
  reader.DropControlFile();
  return t;
}

// Root depth, leaf area index, cover, roughness and albedo by day code, the two resistances by date.
double RefreshCell(const LanduseTableEntry& e, int32_t day, long r, long c, double z) {
  LanduseFailure f;
  double v = 0, sum = 0;
  for (LanduseParameter p : {LanduseParameter::kRootDepth, LanduseParameter::kLai, LanduseParameter::kVcf,
                             LanduseParameter::kRoughness, LanduseParameter::kAlbedo})
    if (e.TryEvaluate(p, day, 1, r, c, z, v, f)) sum += v;
  for (LanduseParameter p : {LanduseParameter::kRsc, LanduseParameter::kRsInterception})
    if (e.TryEvaluateForDate(p, 19, 7, 2001, 1, z, r, c, v, f)) sum += v;
  return sum;
}

void BM_EvaluateCell(benchmark::State& state) {
  const auto table = MakeTable();
  const LanduseTableEntry& e = table[size_t(state.range(0))];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RefreshCell(e, 1 + i % 366, 1, 1, 300 + (i % 700)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_EvaluateCell)->Arg(1)->Arg(2);

// A refresh of 1000 x 1000 cells as a row loop, 7 parameters per cell.
void BM_RefreshGrid(benchmark::State& state) {
  const auto table = MakeTable();
  const LanduseTableEntry& e = table[1];
  const int threads = int(state.range(0));
  constexpr long kRows = 1000, kCols = 1000;
  std::vector<double> out(size_t(kRows * kCols));
  for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long r = 0; r < kRows; ++r)
      for (long c = 0; c < kCols; ++c) out[size_t(r * kCols + c)] = RefreshCell(e, 200, r, c, 300 + double(c % 700));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_RefreshGrid)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
