// Reading station files: ten years of hourly rows of 50 stations (87600 rows, about 21 MB) through a
// meteorological input, from finding the start row to the end of the data, record by record as the time
// loop advances it. A per-value fscanf loop over the same file is the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "meteo/meteoint.h"
#include "scratch.h"

namespace {

// Two benchmarks read the same generated text file, so their times can be compared directly.
// Whichever runs first writes it to a scratch directory that lasts as long as the program; later
// calls only return the row count. The meteorological input also needs a control file and
// registered grids, which Basin supplies for 2 x 2 cells. Both readers compare the rows they met
// with the count written and report an error if these differ.
constexpr int kStations = 50;
constexpr int kYears = 10;

std::string Dir() {
  static const BenchScratch scratch("stationfile");
  return scratch.path + "/";
}

// Writes the station file once; returns the number of data rows.
long WriteStationFile() {
  static long rows = 0;
  if (rows) return rows;
  std::ofstream out(Dir() + "stations.txt");
  out << "benchmark stations\n";
  // Station i lies on a mesh of 10 x 5 points 1000 apart: for i = 23 the three lines hold 960,
  // 4000 and 4000.
  for (int line = 0; line < 3; ++line) {
    out << "YY\tMM\tDD\tHH";
    for (int i = 0; i < kStations; ++i)
      out << '\t' << (line == 0 ? 500 + 20 * i : line == 1 ? 1000 + 1000 * (i % 10) : 2000 + 1000 * (i / 10));
    out << '\n';
  }
  out << "YY\tMM\tDD\tHH";
  for (int i = 0; i < kStations; ++i) out << "\tstation" << i + 1;
  out << '\n';
  // The first row carries the start date set in Basin, 1 January 2000; a later start there could
  // skip rows and fail the count check.
  long day = 1, month = 1, year = 2000;
  char buffer[32];
  while (year < 2000 + kYears) {
    for (int h = 0; h < 24; ++h, ++rows) {
      out << year << '\t' << month << '\t' << day << '\t' << h;
      for (int i = 0; i < kStations; ++i) {
        // Values follow a fixed pattern from -10.0 to 29.9: row 1 with i = 2 gives 33 * 0.1 - 10 =
        // -6.7.
        const double v = ((rows * 7 + i * 13) % 400) * 0.1 - 10.0;
        std::snprintf(buffer, sizeof buffer, "\t%.1f", v);
        out << buffer;
      }
      out << '\n';
    }
    NextDay(day, month, year);
  }
  return rows;
}

struct Basin {
  std::ostringstream console;
  // The log takes the address of console, so console has to be declared, and thereby constructed,
  // before it.
  DiagnosticsLog log{Dir() + "diag.xml", 3, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  std::vector<double**> grids;
  std::vector<RowExtent> extents = std::vector<RowExtent>(3, RowExtent{1, 2});
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable = {{4, 4, 0, 0.04, 0}, {4, 4, 1, 1, 4}};
  // Filled with pointers to the members above, so it is usable only while this Basin exists.
  SubmodelSettings s;

  Basin() {
    const char* names[] = {"zonegrid", "[elevation_model]", "RelCellArea", "CoordX", "CoordY"};
    for (int i = 0; i < 5; ++i) {
      double** g = mem.matrix(1, 2, 1, 2, 2);
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 2; ++c) g[r][c] = i == 3 ? 1000 + 100 * c : i == 4 ? 2000 + 100 * r : 1;
      registry[i + 1].fileName = names[i];
      registry[i + 1].gridName = names[i];
      registry[i + 1].grid = g;
      grids.push_back(g);
    }
    codeMap[1] = 1;
    // The temporary stream closes at the end of the statement, so the control file is complete
    // before a meteointerpol is built. Its section carries the name passed to that constructor.
    std::ofstream(Dir() + "c.$$$") << "[temperature]\n1\nstations.txt\nregress.txt\nt.asc\n0\n1\nnone 0\n9999\n2\n"
                                      "0.5\n100000\n0\n1\n-99\n-99\n99\n99\n0\n";
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.controlFile = Dir() + "c.$$$";
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = 1;
    s.largestZoneCode = 1;
    s.ncols = s.nrows = 2;
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = 2;
    s.xllcorner = 1000;
    s.yllcorner = 2000;
    s.cellsize = 100;
    s.inputDirectory = s.outputDirectory = Dir();
    s.startYear = 2000;
    s.startMonth = s.startDay = 1;
    s.endYear = 2100;
    s.endMonth = s.endDay = 1;
  }
  ~Basin() {
    for (double** g : grids) mem.FreeMatrix(g, 1, 2, 1, 2);
  }
};

// Construction (header, start row) and every NextRecord to the end of the data.
void BM_StationInputTenYears(benchmark::State& state) {
  const long rows = WriteStationFile();
  Basin b;
  double checksum = 0;
  for (auto _ : state) {
    int error = 0;
    meteointerpol m(b.s, "temperature", 6, error);
    long steps = 0;
    while (!m.IsEndOfData()) {
      // The current record is used before NextRecord, so the one loaded during construction counts
      // as well. The sum gives the reads a result that is kept alive after the loop.
      checksum += m.stations[0].values[kStations];
      ++steps;
      m.NextRecord();
    }
    if (steps != rows) state.SkipWithError("not every row was read");
    m.DeleteModule();
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(Dir() + "stations.txt")));
}
BENCHMARK(BM_StationInputTenYears)->Unit(benchmark::kMillisecond);

// The same file read with one fscanf per value.
void BM_BaselineFscanfPerValue(benchmark::State& state) {
  const long rows = WriteStationFile();
  for (auto _ : state) {
    std::FILE* f = std::fopen((Dir() + "stations.txt").c_str(), "rb");
    char line[4096];
    // The title, three lines of numbers and the station names make five header lines. The longest
    // has about 500 characters, so one fgets takes a whole line.
    for (int i = 0; i < 5; ++i)
      if (!std::fgets(line, sizeof line, f)) break;
    long y, mo, d, h, read = 0;
    double v, sum = 0;
    while (std::fscanf(f, "%ld%ld%ld%ld", &y, &mo, &d, &h) == 4) {
      for (int i = 0; i < kStations; ++i)
        if (std::fscanf(f, "%lf", &v) == 1) sum += v;
      ++read;
    }
    std::fclose(f);
    benchmark::DoNotOptimize(sum);
    if (read != rows) state.SkipWithError("not every row was read");
  }
}
BENCHMARK(BM_BaselineFscanfPerValue)->Unit(benchmark::kMillisecond);

}  // namespace
