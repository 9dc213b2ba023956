// How many threads a per-cell loop gets. Waking a team costs a barrier per region, and on a machine busy
// with other work the barrier waits for whichever thread the operating system has descheduled: a loop over
// too few cells runs on the calling thread alone, so that a small basin costs what one thread costs. Every
// parallel region of the model asks here, with its number of cells; large row loops hand their rows out one
// by one (`schedule(dynamic, 1)`), so that the other threads take over the rows of a late one. Sums are per
// row and combined in row order afterwards, so neither the team size nor the schedule changes a result.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace parallel {

// The cells per thread below which a thread does not pay for itself. Measured with bench_parallel (a row
// loop of a few arithmetic operations per cell, the cheapest kind of loop in the model, 1000 cells a row)
// on the 8-core machine: with every core free a team of 2 to 8 threads overtakes one thread from about
// 2000 to 8000 cells; beside two busy processes a team of 8 needed some 10^5 cells before it was not slower
// than one thread, a team of 4 some 3 x 10^4. One thread per 16384 cells keeps a loop of this kind at
// least as fast as one thread in both cases, while the grids of a real basin (10^5 cells and more) still
// get every core. Loops with expensive cells (soil columns) would pay earlier, but a small basin is cheap
// on one thread anyway.
inline constexpr long kCellsPerThread = 16384;

namespace detail {
// TAVREL_CELLS_PER_THREAD, a whole number of at least 1, replaces the threshold for a run (the tests use it
// to run the programs on a real team over their small basins); anything else leaves kCellsPerThread.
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

// The threshold in use: kCellsPerThread unless a test lowered it.
inline long CellsPerThread() { return detail::Setting(); }

// Test hook: the tests compare 1 thread with several on fixtures of a few cells, which must still run a
// real team; they lower the threshold (to 1) before they start, never while a loop runs.
inline void SetCellsPerThread(long cells) { detail::Setting() = std::max(1L, cells); }

// The team for a loop over `cells` cells: one thread per CellsPerThread() cells, at least one, at most the
// threads OpenMP would use.
inline int Team(long cells) {
  const long wanted = cells / CellsPerThread();
  if (wanted <= 1) return 1;
  return int(std::min<long>(wanted, std::max(1, omp_get_max_threads())));
}

// The team for a row loop over rows first..last of `columns` columns.
inline int RowTeam(long first, long last, long columns) {
  return last < first ? 1 : Team((last - first + 1) * columns);
}

// The team for a row loop over rows first..last within their row extents (`extents[r].first..last`).
template <class Extent>
int ExtentTeam(long first, long last, const Extent* extents) {
  long cells = 0;
  for (long r = first; r <= last; ++r)
    if (extents[r].last >= extents[r].first) cells += long(extents[r].last) - long(extents[r].first) + 1;
  return Team(cells);
}

}  // namespace parallel
