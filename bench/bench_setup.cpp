// The set-up of tavrelrzo for a region: the whole construction of a run (every section, grid and table
// read, the derived grids, the routing network filled by its cold start) over generated basins of 10^4 to
// 2x10^5 cells of 1 km, cut into square subbasins of one routing description each (20 to 500). Every
// sub-model of the example control file is on. The subbasins drain along their rows to the middle column
// of subbasins and down it to the outlet at the bottom, so the longest chain of channels runs over half
// the width and the whole height of the grid of subbasins.
//
// Each case builds the run once (Iterations(1)) and reports the wall clock and processor time of the whole
// set-up, the part of it the routing cold start took (from its "routing the initialization discharges"
// entry to the end of its dots, timed as the console receives them) and the passes that entry gives.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "framework/waitpolicy.h"
#include "generatedbasin.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

__attribute__((constructor)) void ChooseWaitPolicyOfTheSetUpBenchmark(int, char** argv, char**) {
  parallel::ChooseWaitPolicy(argv);
}

constexpr double kCell = 1000;
using benchbasin::Replace;

// A region of rows x cols cells cut into blockRows x blockCols subbasins (codes 1.. row by row).
struct Region {
  long rows, cols, blockRows, blockCols;
  long Subbasins() const { return blockRows * blockCols; }
  long BlockRow(long r) const { return std::min(blockRows - 1, (r - 1) * blockRows / rows); }
  long BlockCol(long c) const { return std::min(blockCols - 1, (c - 1) * blockCols / cols); }
  long Code(long br, long bc) const { return br * blockCols + bc + 1; }
  long CodeOfCell(long r, long c) const { return Code(BlockRow(r), BlockCol(c)); }
  long Stem() const { return blockCols / 2; }
  // The subbasin a subbasin drains into (0 for the outlet's).
  long Below(long br, long bc) const {
    if (bc < Stem()) return Code(br, bc + 1);
    if (bc > Stem()) return Code(br, bc - 1);
    return br + 1 < blockRows ? Code(br + 1, bc) : 0;
  }
};

template <class F>
void WriteGrid(const fs::path& p, const Region& g, F&& value) {
  benchbasin::WriteGrid(p, g.rows, g.cols, long(kCell), value);
}

// The routing descriptions, tributaries first: row by row from the top, in each row the subbasins west of
// the stem from the west, those east of it from the east, then the stem's.
std::string Descriptions(const Region& g) {
  const long n = g.Subbasins();
  const double blockArea = double(g.rows * g.cols) / double(n);  // km²
  std::vector<double> area(size_t(n) + 1, 0.0);
  std::vector<std::vector<long>> above(size_t(n) + 1);
  std::vector<long> order;
  for (long br = 0; br < g.blockRows; ++br) {
    for (long bc = 0; bc < g.Stem(); ++bc) order.push_back(g.Code(br, bc));
    for (long bc = g.blockCols - 1; bc > g.Stem(); --bc) order.push_back(g.Code(br, bc));
    order.push_back(g.Code(br, g.Stem()));
  }
  for (long br = 0; br < g.blockRows; ++br)
    for (long bc = 0; bc < g.blockCols; ++bc)
      if (const long b = g.Below(br, bc)) above[size_t(b)].push_back(g.Code(br, bc));
  const double side = kCell * std::sqrt(blockArea);  // m, a channel through one subbasin
  std::string text;
  char line[512];
  for (long k : order) {
    area[size_t(k)] = blockArea;
    for (long u : above[size_t(k)]) area[size_t(k)] += area[size_t(u)];
    std::snprintf(line, sizeof line, "TG %ld (AE = %.1f, AF = 1)\n", k, area[size_t(k)]);
    text += line;
    for (long u : above[size_t(k)]) {
      std::snprintf(line, sizeof line,
                    "   OL %ld (kh = 2, kv = 5, Bh = 20, Bv = 200, Th = 2, Mh = 30, Mv = 20, I = 0.002, L = %.0f, "
                    "AE = %.1f)\n",
                    u, side, area[size_t(u)]);
      text += line;
    }
    if (k == order.back())
      text += "   AL 1 (mode = extern abstraction1.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)\n"
              "   SP 1 (file = reservoir1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)\n";
  }
  return text;
}

// The example's control file and station series on the generated region, in a folder of their own.
void WriteRegion(const fs::path& d, const Region& g) {
  const fs::path example = fs::path(TAVREL_SOURCE_DIR) / "examples/basin";
  benchbasin::LayOut(d);
  const fs::path p = d / "grids";
  const long outletRow = g.rows, outletCol = g.cols * (2 * g.Stem() + 1) / (2 * g.blockCols);
  // Ground falls towards the outlet: 1 m per km down the rows and across to the stem.
  auto ground = [&](long r, long c) { return 300 + 1.0 * double(g.rows - r) + 1.0 * double(std::labs(c - outletCol)); };
  // Each subbasin's river runs down its middle column.
  auto river = [&](long, long c) {
    const long bc = g.BlockCol(c);
    return c == (bc * g.cols) / g.blockCols + g.cols / (2 * g.blockCols) + 1;
  };
  WriteGrid(p / "zones.asc", g, [&](long r, long c) { return double(g.CodeOfCell(r, c)); });
  WriteGrid(p / "dem.asc", g, ground);
  WriteGrid(p / "soil.asc", g, [](long r, long c) { return (r / 5 + c / 5) % 3 == 0 ? 2.0 : 1.0; });
  WriteGrid(p / "landuse.asc", g, [](long r, long c) { return (r / 2 + c / 3) % 4 == 0 ? 2.0 : 1.0; });
  // Travel time of the surface runoff to the subbasin's outlet at 1 m/s: down the rows of the subbasin.
  WriteGrid(p / "flow_times.asc", g, [&](long r, long) {
    const long br = g.BlockRow(r);
    return double((br + 1) * g.rows / g.blockRows - r + 1) * kCell;
  });
  WriteGrid(p / "regions.asc", g, [&](long r, long) { return r <= g.rows / 2 ? 1.0 : 2.0; });
  WriteGrid(p / "ponding.asc", g, [&](long r, long c) { return river(r, c) ? 0.005 : 0.0; });
  WriteGrid(p / "river_depth.asc", g, [&](long r, long c) { return river(r, c) ? 1.0 : -9999.0; });
  WriteGrid(p / "river_width.asc", g, [&](long r, long c) { return river(r, c) ? 20.0 : -9999.0; });
  WriteGrid(p / "river_links.asc", g,
            [&](long r, long c) { return river(r, c) ? double(g.CodeOfCell(r, c)) : -9999.0; });
  WriteGrid(p / "gw_fixed_head.asc", g, [&](long r, long c) {
    return r == outletRow && c == outletCol ? ground(r, c) - 1 : -9999.0;
  });
  WriteGrid(p / "irrigation.asc", g, [&](long r, long c) {
    if (r % 10 >= 2 || c % 10 >= 2) return 0.0;
    return c % 20 < 10 ? 1.0 : 2.0;
  });

  // Five stations spread over the region, with the example's series.
  benchbasin::WriteStations(d, example, g.rows, g.cols, kCell);

  std::string text = benchbasin::ReadText(example / "basin.ctl");
  for (size_t at = 0; (at = text.find("5000   maximum distance (m)", at)) != std::string::npos;)
    text.replace(at, 27, "900000 maximum distance (m)");
  // One column of parameters for every subbasin: the code line names the largest code alone.
  const std::string largest = std::to_string(g.Subbasins());
  for (int k = 0; k < 2; ++k) Replace(text, "\n1 2             subbasin codes", "\n" + largest + "             subbasin codes");
  Replace(text, "\n0.25 0.25       minimum rain pause", "\n0.25       minimum rain pause");
  for (const char* pair : {"2 1.5 ", "12 8 ", "0.5 0.5 ", "0.5 0.5 ", "0.05 0.08 ", "0.2 0.2 "}) {
    const std::string from = std::string("\n") + pair;
    const std::string to = "\n" + from.substr(1, from.find(' ') - 1) + " ";
    Replace(text, from, to);
  }
  // The routing descriptions of the region in place of the example's.
  const size_t begin = text.find("TG 2 (AE = 3.32, AF = 1)");
  const size_t end = text.find("\n\n[abstraction_rule_reservoir_1]");
  if (begin == std::string::npos || end == std::string::npos) {
    std::fprintf(stderr, "bench_setup: the example control file has no routing description of TG 2\n");
    std::abort();
  }
  text.replace(begin, end + 1 - begin, Descriptions(g));
  std::ofstream(d / "basin.ctl", std::ios::binary) << text;
}

// A console that drops what the log writes, but notes when the routing cold start begins and when its
// line of dots ends.
struct WatchedConsole : std::streambuf {
  using Clock = std::chrono::steady_clock;
  std::string line;
  bool started = false, ended = false;
  long passes = 0;
  Clock::time_point begin, end;
  static constexpr std::string_view kKey = "routing the initialization discharges (";
  int overflow(int c) override {
    if (c == EOF) return c;
    if (c != '\n') {
      line.push_back(char(c));
      if (!started && line.ends_with(kKey)) {
        started = true;
        begin = Clock::now();
      }
      return c;
    }
    if (started && !ended) {
      const size_t at = line.find(kKey);
      if (at != std::string::npos) {
        passes = std::strtol(line.c_str() + at + kKey.size(), nullptr, 10);
      } else {
        // The dots' line ends the cold start (an entry of its own after the announcing one).
        ended = true;
        end = Clock::now();
      }
    }
    line.clear();
    return c;
  }
};

// Arguments: rows, columns, rows of subbasins, columns of subbasins.
void BM_SetUp(benchmark::State& state) {
  const Region g{state.range(0), state.range(1), state.range(2), state.range(3)};
  benchbasin::KeptScratch scratch;
  scratch.path = BenchScratchDir("setup");
  WriteRegion(scratch.path, g);
  const fs::path before = fs::current_path();
  fs::current_path(scratch.path);
  double wall = 0, cpu = 0, coldStart = 0;
  long passes = 0;
  for (auto _ : state) {
    WatchedConsole watched;
    std::ostream console(&watched);
    DiagnosticsLog log((scratch.path / "bench.xml").string(), DiagnosticsLog::ERROR, &console);
    char program[] = "tavrelrzo", control[] = "basin.ctl";
    char* argv[] = {program, control, nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    std::unique_ptr<ModellApplication> app;
    try {
      app = std::make_unique<ModellApplication>(&log, 2, argv, 1);
    } catch (int code) {
      state.SkipWithError(("the set-up ended with code " + std::to_string(code)).c_str());
      break;
    }
    cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (watched.ended) coldStart += std::chrono::duration<double>(watched.end - watched.begin).count();
    passes = watched.passes;
    app->ClearMemory();
    app.reset();
  }
  fs::current_path(before);
  const double runs = double(std::max<int64_t>(1, state.iterations()));
  state.counters["cells"] = double(g.rows * g.cols);
  state.counters["descriptions"] = double(g.Subbasins());
  state.counters["setup_s"] = wall / runs;
  state.counters["setup_cpu_s"] = cpu / runs;
  state.counters["cold_start_s"] = coldStart / runs;
  state.counters["passes"] = double(passes);
  state.counters["threads"] = omp_get_max_threads();
}

// 10^4, 5x10^4 and 2x10^5 cells, each with 20 subbasins and with as many as 500 (in between 132 at 5x10^4,
// 224 at 2x10^5 cells, the sizes of a region of subbasins of 400 to 900 km²).
BENCHMARK(BM_SetUp)
    ->Args({100, 100, 5, 4})
    ->Args({100, 100, 20, 25})
    ->Args({200, 250, 5, 4})
    ->Args({200, 250, 11, 12})
    ->Args({200, 250, 20, 25})
    ->Args({400, 500, 5, 4})
    ->Args({400, 500, 14, 16})
    ->Args({400, 500, 20, 25})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
