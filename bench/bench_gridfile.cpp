// Reading and writing a 2000 x 2000 grid in each encoding, beside the plain C library ways of doing the
// same: an fscanf("%lf") loop over the ASCII file, one fread of the binary file, an fprintf("%g") loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "scratch.h"

namespace {

// Compares ReadGrid and WriteGrid with plain C library loops on the same grid. One Setup, built
// when S() is first called, writes the ASCII, double and float files that the read benchmarks and
// their baselines use. The write benchmarks put their output under other names, so these inputs
// stay as they were written. Each benchmark reports bytes per second from the size of the file it
// handled, which makes the encodings comparable.
constexpr int kSize = 2000;

struct BenchModel : modelobject {
  BenchModel(DiagnosticsLog* l) : modelobject(l, "", 0, true, true, "", "") { moduleName = "bench"; }
};

// One model with a 2000 x 2000 extent, a grid of terrain-like values and the three files written once.
struct Setup {
  std::string dir;
  std::ostringstream console;
  DiagnosticsLog* log;
  std::vector<GridEntry> registry = MakeGridRegistry();
  BenchModel* model;
  std::vector<RowExtent> extents;
  // Source of all the writes; the read benchmarks leave it alone.
  double** grid;
  // Receives the reads. It is allocated once, so reading into it does not include the cost of new
  // memory.
  double** target;

  Setup() {
    dir = BenchScratchDir("gridfile");
    log = new DiagnosticsLog(dir + "/diag.xml", DiagnosticsLog::FATAL, &console);
    model = new BenchModel(log);
    BenchModel& m = *model;
    m.registry = registry.data();
    m.ncols = m.nrows = kSize;
    m.firstRowOfProcess = 1;
    m.lastRowOfProcess = kSize;
    m.xllcorner = 3456789.5;
    m.yllcorner = 5234567.0;
    m.cellsize = 25;
    // Input and output share one directory, so that ReadGrid finds the files WriteGrid has put
    // there.
    m.inputDirectory = m.outputDirectory = dir + "/";
    extents.assign(kSize + 1, RowExtent{1, kSize});
    m.rowExtents = extents.data();
    grid = m.matrix(1, kSize, 1, kSize, kSize);
    target = m.matrix(1, kSize, 1, kSize, kSize);
    // Smooth hills between 200 and 800 plus a small term of up to 0.999, so that neighbouring
    // numbers differ in their decimals and have a realistic length as text. The integer sum
    // reaches about 225 million at most and fits in an int.
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c)
        grid[r][c] = 500 + 300 * std::sin(r / 50.0) * std::cos(c / 70.0) + 0.001 * ((r * 7919 + c * 104729) % 1000);
    m.RegisterGrid(1, "zone", grid, nullptr, 1, RegistryGridName{"zone"}, 0, 1, kSize);
    // Written last, once the extent, the corner and the registry are in place. The two flags
    // select the encoding: ASCII, else double when the second is set, else float.
    m.WriteGrid("grid.asc", grid, true, false);
    m.WriteGrid("grid.dbl", grid, false, true);
    m.WriteGrid("grid.flt", grid, false, false);
  }
  ~Setup() {
    // Both matrices are returned through the model, so this must come before the model is deleted.
    model->FreeMatrix(grid, 1, kSize, 1, kSize);
    model->FreeMatrix(target, 1, kSize, 1, kSize);
    delete model;
    delete log;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const char* name) const { return dir + "/" + name; }
  // Throws if the file does not exist, so callers ask for the size only once the file has been
  // written.
  int64_t Bytes(const char* name) const { return int64_t(std::filesystem::file_size(Path(name))); }
};

// The first caller pays for the construction. The benchmarks call it before their loops, so that
// cost is not in the timings.
Setup& S() {
  static Setup setup;
  return setup;
}

void ReadInto(benchmark::State& state, const char* name) {
  Setup& s = S();
  for (auto _ : state) {
    // The fourth argument is false because the target already exists; BM_ReadDoubleAllocating
    // passes true together with a null pointer.
    s.model->ReadGrid(name, &s.target, 0, false, false, 0, false, true, false);
    // Using the last cell keeps the compiler from treating the result as unneeded.
    benchmark::DoNotOptimize(s.target[kSize][kSize]);
  }
  state.SetBytesProcessed(state.iterations() * s.Bytes(name));
}

void BM_ReadAscii(benchmark::State& state) { ReadInto(state, "grid.asc"); }
void BM_ReadDouble(benchmark::State& state) { ReadInto(state, "grid.dbl"); }
void BM_ReadFloat(benchmark::State& state) { ReadInto(state, "grid.flt"); }

// The same with a new grid per read (page faults of fresh memory included).
void BM_ReadDoubleAllocating(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    double** g = nullptr;
    s.model->ReadGrid("grid.dbl", &g, 0, true, false, 0, false, true, false);
    benchmark::DoNotOptimize(g[kSize][kSize]);
    // Freed inside the timed loop; otherwise each iteration would hold on to another 32 MB (4
    // million doubles).
    s.model->FreeMatrix(g, 1, kSize, 1, kSize);
  }
  state.SetBytesProcessed(state.iterations() * s.Bytes("grid.dbl"));
}

void BM_BaselineFscanfAscii(benchmark::State& state) {
  Setup& s = S();
  const std::string path = s.Path("grid.asc");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    // The width 63 in the format below leaves one byte for the terminating null.
    char word[64];
    double v;
    // Six pairs of a word and a number stand before the values and must be consumed first.
    for (int k = 0; k < 6; ++k)
      if (std::fscanf(f, "%63s%lf", word, &v) != 2) state.SkipWithError("header");
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c)
        if (std::fscanf(f, "%lf", &s.target[r][c]) != 1) state.SkipWithError("value");
    std::fclose(f);
    benchmark::DoNotOptimize(s.target[kSize][kSize]);
  }
  state.SetBytesProcessed(state.iterations() * s.Bytes("grid.asc"));
}

// Lower bound for the binary reads: the bytes go into a buffer allocated beforehand, with no
// conversion and no grid to fill. The file is opened and closed in each iteration, so that this
// cost is counted too.
void FreadWhole(benchmark::State& state, const char* name) {
  Setup& s = S();
  const std::string path = s.Path(name);
  std::vector<char> buffer(size_t(s.Bytes(name)));
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) state.SkipWithError("fread");
    std::fclose(f);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(buffer.size()));
}
void BM_BaselineFreadDouble(benchmark::State& state) { FreadWhole(state, "grid.dbl"); }
void BM_BaselineFreadFloat(benchmark::State& state) { FreadWhole(state, "grid.flt"); }

void WriteAs(benchmark::State& state, const char* name, bool ascii, bool asDouble) {
  Setup& s = S();
  for (auto _ : state) s.model->WriteGrid(name, s.grid, ascii, asDouble);
  // The size is asked for after the loop, because the file may not exist before the first write.
  state.SetBytesProcessed(state.iterations() * s.Bytes(name));
}
void BM_WriteAscii(benchmark::State& state) { WriteAs(state, "out.asc", true, false); }
void BM_WriteDouble(benchmark::State& state) { WriteAs(state, "out.dbl", false, true); }
void BM_WriteFloat(benchmark::State& state) { WriteAs(state, "out.flt", false, false); }

// Writes the values alone, without header lines, with tabs between them and a newline after the
// last column. With %g a value keeps six significant digits: 523.456789 becomes 523.457.
void BM_BaselineFprintfAscii(benchmark::State& state) {
  Setup& s = S();
  const std::string path = s.Path("out_printf.asc");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "w");
    for (int r = 1; r <= kSize; ++r)
      for (int c = 1; c <= kSize; ++c) std::fprintf(f, c < kSize ? "%g\t" : "%g\n", s.grid[r][c]);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * s.Bytes("out_printf.asc"));
}

}  // namespace

// Each baseline is registered right after the benchmark it belongs to, so the two stand together
// in the output.
BENCHMARK(BM_ReadAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFscanfAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDoubleAllocating)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFreadDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFreadFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFprintfAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloat)->Unit(benchmark::kMillisecond);
