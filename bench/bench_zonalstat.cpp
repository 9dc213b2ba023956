// Statistics tables and the time-series reader: the per-cell Add of every step, the append of a full
// buffer of rows, and reading a long inflow table through the routing model's budget.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "framework/routstat.h"
#include "framework/timeseries.h"
#include "framework/zonalstat.h"
#include "scratch.h"

namespace {

// Measures the statistics table and the series reader on generated data, with the files in one
// scratch folder that the first TempPath call makes and program exit removes. Both table
// benchmarks write the header once and then repeat ResetStep, Add and WriteStep; the first times
// this whole cycle, the second only what follows it, with the clock stopped while the buffer
// fills. The third writes its input once and reads it from the start in every iteration.
std::string TempPath(const char* name) {
  static const BenchScratch scratch("zonalstat");
  return scratch.file(name);
}

// Row 0 and column 0 are allocated too, so indices from 1 work directly. The row pointers lead
// into cells and weights, which must therefore keep their size; a copied Basin would still point
// into the original.
struct Basin {
  int nrows, ncols, nzones;
  std::vector<double> cells, weights;
  std::vector<double*> valueRows, weightRows;
  std::vector<int> zoneOf;  // zone index per cell
  std::vector<ZoneRecord> zones;

  Basin(int rows, int cols, int zoneCount) : nrows(rows), ncols(cols), nzones(zoneCount) {
    cells.resize(size_t(rows + 1) * (cols + 1));
    weights.resize(cells.size());
    zoneOf.resize(cells.size());
    valueRows.resize(rows + 1);
    weightRows.resize(rows + 1);
    for (int r = 0; r <= rows; ++r) {
      valueRows[r] = &cells[size_t(r) * (cols + 1)];
      weightRows[r] = &weights[size_t(r) * (cols + 1)];
      for (int c = 0; c <= cols; ++c) {
        valueRows[r][c] = (r * 7 + c * 3) % 100 * 0.1;
        // Cells whose r + c is a multiple of 50 get -9999, the others 0.9 to 0.999.
        weightRows[r][c] = (r + c) % 50 == 0 ? -9999.0 : 0.9 + 0.001 * (c % 100);
        // Blocks of 100 x 100 cells share a zone: r = 250 and c = 730 give 20 + 7 = 27, hence zone
        // 28. The modulo folds row 1000 back to the first zones.
        zoneOf[size_t(r) * (cols + 1) + c] = 1 + (r / 100 * 10 + c / 100) % zoneCount;
      }
    }
    zones.assign(zoneCount + 1, ZoneRecord{0, 0, 0, 0, 0});
    for (int z = 1; z <= zoneCount; ++z) zones[z] = ZoneRecord{0, 0, double(z), 1.0 / zoneCount, 0};
  }
};

// One model step of a statistics table over a 1000 x 1000 basin of 100 zones, with a weight grid.
void BM_ZonalStep(benchmark::State& state) {
  std::ostringstream console;
  DiagnosticsLog log(TempPath("bench_zonal_diag.xml"), DiagnosticsLog::DEBUG, &console);
  Basin b(1000, 1000, 100);
  char name[1201];
  std::snprintf(name, sizeof name, "%s", TempPath("bench_zonal.txt").c_str());
  int result = 0;
  zonalstatistic t(result, &log, nullptr, 0, b.weightRows.data(), b.nrows, b.ncols, b.zones.data(), b.nzones,
                   2001, 99, name, nullptr, 0, nullptr);
  t.WriteHeader("bench", "bench", nullptr, 0);
  long hour = 0;
  for (auto _ : state) {
    t.ResetStep();
    for (int r = 1; r <= b.nrows; ++r) {
      const double* v = b.valueRows[r];
      const int* z = &b.zoneOf[size_t(r) * (b.ncols + 1)];
      for (int c = 1; c <= b.ncols; ++c) t.Add(r, c, z[c], v[c], 1.0);
    }
    t.WriteStep(2001, 1, 1, hour++ % 24);
    benchmark::ClobberMemory();
  }
  t.Release();
  state.SetItemsProcessed(state.iterations() * int64_t(b.nrows) * b.ncols);
  std::filesystem::remove(name);
}
BENCHMARK(BM_ZonalStep)->Unit(benchmark::kMillisecond);

// Appending a full buffer (2 MiB of row data) of a 100-zone table.
void BM_ZonalFlush(benchmark::State& state) {
  std::ostringstream console;
  DiagnosticsLog log(TempPath("bench_zonal_diag.xml"), DiagnosticsLog::DEBUG, &console);
  std::vector<ZoneRecord> zones(101, ZoneRecord{0, 0, 0, 0, 0});
  for (int z = 1; z <= 100; ++z) zones[z] = ZoneRecord{0, 0, double(z), 0.01, 0};
  char name[1201];
  std::snprintf(name, sizeof name, "%s", TempPath("bench_zonal_flush.txt").c_str());
  int result = 0;
  zonalstatistic t(result, &log, nullptr, 0, nullptr, 1, 1, zones.data(), 100, 2001, int(state.range(0)), name,
                   nullptr, 0, nullptr);
  t.WriteHeader("bench", "bench", nullptr, 0);
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Stops one row short of Capacity(), leaving the rows for the timed Flush. Writing s + 1 on
    // the left avoids an underflow at a capacity of 0.
    for (uint64_t s = 0; s + 1 < t.Capacity(); ++s) {
      t.ResetStep();
      // The zone is passed with each value, so the single cell (1,1) can serve all 100 zones.
      for (int z = 1; z <= 100; ++z) t.Add(1, 1, z, z * 0.37 + s * 1e-3, 1.0);
      t.WriteStep(2001, 1, 1, long(s % 24));
    }
    // Emptying the file drops the header and earlier rows, so the size read after Flush is this
    // iteration's output alone.
    std::filesystem::resize_file(name, 0);
    state.ResumeTiming();
    t.Flush();
    bytes += int64_t(std::filesystem::file_size(name));
  }
  t.Release();
  state.SetBytesProcessed(bytes);
  std::filesystem::remove(name);
}
BENCHMARK(BM_ZonalFlush)->Arg(99)->Arg(5)->Unit(benchmark::kMillisecond);

// Reading a table of 100000 rows and 3 values through the inflow budget of 100000 bytes.
void BM_TimeSeriesRead(benchmark::State& state) {
  const std::string path = TempPath("bench_timeseries.txt");
  {
    std::ofstream out(path);
    out << "inflow\nYY MM DD HH a b c\n";
    // i = 1000 gives year 2000, month 2, day 14 and hour 16. Days wrap after 28 but months change
    // every 30, so the dates form no real calendar.
    for (int i = 0; i < 100000; ++i)
      out << 2000 + i / 8760 << ' ' << 1 + i / 720 % 12 << ' ' << 1 + i / 24 % 28 << ' ' << i % 24 << '\t'
          << i * 0.5 << '\t' << i * 0.01 << '\t' << 3.25 << '\n';
  }
  double sum = 0;
  for (auto _ : state) {
    TimeSeriesReader r(path, uint64_t(state.range(0)));
    // Values are still taken in kLastRows, so the loop runs on through it and ends at any other
    // state.
    while (r.state == TimeSeriesReader::kOpen || r.state == TimeSeriesReader::kLastRows) {
      sum += r.GetValue(0);
      r.Next();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_TimeSeriesRead)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
