// How many threads a per-cell loop gets. Waking a team costs a barrier per region, and on a machine busy
// with other work the barrier waits for whichever thread the operating system has descheduled: a loop whose
// work is too small for a team runs on the calling thread alone, so that a small basin costs what one thread
// costs. Every parallel region of the model asks here, with its number of cells and the kind of its work;
// large row loops hand their rows out one by one (`schedule(dynamic, 1)`), so that the other threads take
// over the rows of a late one. Sums are per row and combined in row order afterwards, so neither the team
// size nor the schedule changes a result.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace parallel {

// The cells per thread below which a thread of the cheapest loops does not pay for itself. Measured with
// bench_parallel (a row loop of a nodata test and two arithmetic operations per cell, the cheapest kind of
// loop in the model, rows of 1000 cells) on the shared 8-core machine: one thread does such a cell in 1 to
// 3 ns; a team of 2 beat one thread from about 8000 cells on in the quieter moments (8000 cells 14 us against
// 27 us, 32000 cells 84 us against 113 us), which puts starting and joining a team at some 10 us when its
// threads find free cores. 16384 cells per thread give each thread 20 to 50 us of the cheapest work, several
// times that cost, and loops over 131072 cells and more (a grid of 400 x 330) still run on all 8 cores. When
// the machine is overloaded (load average 60 to 70 on 8 cores while measuring), a team of 2 to 8 threads
// took 20 to 100 ms per loop whatever its cells, waiting for threads the operating system had descheduled: no
// threshold saves a cheap loop there, but small basins never meet it.
inline constexpr long kCellsPerThread = 16384;

// The kinds of per-cell loops by what one cell costs in one pass of the loop (one thread of the bench basin
// of 10^4 cells, bench_tavrelrzo with TAVREL_BENCH_ROWS=10): a loop of costlier cells takes its threads over
// fewer cells.
enum class Work : int {
  kGrid,       // grid arithmetic, copies, sums, interpolation: 1 to 30 ns a cell
  kLateral,    // overland flow and groundwater: 10 to 20 ns a cell and sweep, tens of sweeps a step
  kCellModel,  // snow, interception, potential evapotranspiration, silting-up: 100 to 800 ns a cell
  kColumn,     // the soil columns with their heat transport: 5 to 20 us a cell and soil sub-step
};
inline constexpr int kWorkKinds = 4;
// How many cells of the cheapest loop a cell of each kind is worth for its team. Overland flow and
// groundwater run tens of short loops a step: a sweep's cell is worth 8, so that each thread of a sweep gets
// some 30 to 60 us, as in the cheapest loops. The cell models and the soil columns run once or twice a step,
// and their threads get milliseconds: a machine busy with other work puts a thread aside for milliseconds,
// and a loop whose threads had less waited for it longer than its cells took. With the soil columns' team at
// 4 cells per thread (their cost) the example (400 cells) ran its columns on 8 threads in 1.33 s against
// 0.99 s on one (load average 15 on 8 processors); at 256 cells per thread it stays on one, and a basin of
// 10^4 cells runs its columns, 5 ms a thread a soil sub-step, on all its threads.
inline constexpr long kWorkWeight[kWorkKinds] = {1, 8, 16, 64};

namespace detail {
// TAVREL_CELLS_PER_THREAD, a whole number of at least 1, replaces the threshold of the cheapest loops for a
// run (the tests use it to run the programs on a real team over their small basins); anything else leaves
// kCellsPerThread.
inline long FromEnvironment() {
  const char* text = std::getenv("TAVREL_CELLS_PER_THREAD");
  if (!text || !*text) return kCellsPerThread;
  char* end = nullptr;
  errno = 0;
  const long cells = std::strtol(text, &end, 10);
  return (errno == 0 && *end == '\0' && cells >= 1) ? cells : kCellsPerThread;
}
inline long& Setting() {
  static long cells = FromEnvironment();
  return cells;
}
}  // namespace detail

// The threshold in use for the cheapest loops: kCellsPerThread unless a test lowered it.
inline long CellsPerThread() { return detail::Setting(); }

// The threshold of a kind of loop: the cheapest loops' over its weight, at least one cell.
inline long CellsPerThread(Work work) { return std::max(1L, CellsPerThread() / kWorkWeight[int(work)]); }

// Test hook: the tests compare 1 thread with several on fixtures of a few cells, which must still run a
// real team; they lower the threshold (to 1) before they start, never while a loop runs.
inline void SetCellsPerThread(long cells) { detail::Setting() = std::max(1L, cells); }

// The team for a loop over `cells` cells of a kind: one thread per CellsPerThread(work) cells, at least one,
// at most the threads OpenMP would use.
inline int Team(long cells, Work work = Work::kGrid) {
  const long wanted = cells / CellsPerThread(work);
  if (wanted <= 1) return 1;
  return int(std::min<long>(wanted, std::max(1, omp_get_max_threads())));
}

// The team for a row loop over rows first..last of `columns` columns.
inline int RowTeam(long first, long last, long columns, Work work = Work::kGrid) {
  return last < first ? 1 : Team((last - first + 1) * columns, work);
}

// The team for a row loop over rows first..last within their row extents (`extents[r].first..last`).
template <class Extent>
int ExtentTeam(long first, long last, const Extent* extents, Work work = Work::kGrid) {
  long cells = 0;
  for (long r = first; r <= last; ++r)
    if (extents[r].last >= extents[r].first) cells += long(extents[r].last) - long(extents[r].first) + 1;
  return Team(cells, work);
}

namespace detail {
// The kinds of loops a program runs, costliest first, with their names in its log: tavrelrzo (`soilColumns`)
// runs every kind; tavreltkz, whose soil model runs on the calling thread and which has no overland flow,
// groundwater or silting-up, runs its cell models and the other loops.
struct NamedWork {
  Work work;
  const char* name;
};
inline std::vector<NamedWork> LoopsOf(bool soilColumns) {
  if (!soilColumns)
    return {{Work::kCellModel, "snow, interception and evapotranspiration"}, {Work::kGrid, "the other loops"}};
  return {{Work::kColumn, "the soil columns (with their heat transport)"},
          {Work::kCellModel, "snow, interception, evapotranspiration and silting-up"},
          {Work::kLateral, "overland flow and groundwater"},
          {Work::kGrid, "the other loops"}};
}
}  // namespace detail

// For the log line after the banner: the cells per thread of each kind of loop the program runs.
inline std::string ThresholdsText(bool soilColumns = true) {
  std::string text = "a loop takes one thread";
  bool first = true;
  for (const detail::NamedWork& k : detail::LoopsOf(soilColumns)) {
    text += std::string(first ? "" : ",") + " per " + std::to_string(CellsPerThread(k.work)) +
            (first ? " cells in " : " in ") + k.name;
    first = false;
  }
  return text;
}

// For the log at set-up: the team of each kind of loop the program runs over the cells of the basin's grid.
inline std::string TeamsText(long cells, bool soilColumns = true) {
  std::string text = "OpenMP teams over the " + std::to_string(cells) + " cells of the grid:";
  bool first = true;
  for (const detail::NamedWork& k : detail::LoopsOf(soilColumns)) {
    const int team = Team(cells, k.work);
    text += std::string(first ? "" : ",") + " " + std::to_string(team) +
            (first ? (team == 1 ? " thread" : " threads") : "") + " in " + k.name;
    first = false;
  }
  return text;
}

}  // namespace parallel
