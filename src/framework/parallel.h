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
// loop of a nodata test and two arithmetic operations per cell, the cheapest kind of loop in the model,
// rows of 1000 cells) on the shared 8-core machine: one thread does such a cell in 1 to 3 ns; a team of 2
// beat one thread from about 8000 cells on in the quieter moments (8000 cells 14 us against 27 us, 32000
// cells 84 us against 113 us), which puts starting and joining a team at some 10 us when its threads find
// free cores. 16384 cells per thread give each thread 20 to 50 us of the cheapest work, several times
// that cost, and loops over 131072 cells and more (a grid of 400 x 330) still run on all 8 cores. When the
// machine is overloaded (load average 60 to 70 on 8 cores while measuring), a team of 2 to 8 threads took
// 20 to 100 ms per loop whatever its cells, waiting for threads the operating system had descheduled: no
// threshold saves a cheap loop there, but small basins never meet it. Loops with expensive cells (soil
// columns) would pay earlier, but a small basin is cheap on one thread anyway.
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
