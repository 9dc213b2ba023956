// Counts every allocation by operator new of a test program, so that a test can show that a loop makes
// none, and can make one chosen allocation fail, so that a test can show how a failure is reported. The
// counting operator new of every test program is in allocationcount.cpp. The sanitizer build keeps its own
// operators (it pairs every allocation with its release itself), and TAVREL_COUNTS_ALLOCATIONS stays
// undefined there.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

inline std::atomic<long> gAllocations{0};
// The allocation whose count (gAllocations after it) equals this value throws std::bad_alloc; 0: none.
inline std::atomic<long> gFailingAllocation{0};
#ifndef __SANITIZE_ADDRESS__
#define TAVREL_COUNTS_ALLOCATIONS 1
#endif

#ifdef TAVREL_COUNTS_ALLOCATIONS
// Makes each allocation of a step fail in turn, on four threads: for k = 1, 2, ... a fresh state from
// `prepare` (made with every allocation succeeding), then `step(state)` with its k-th allocation failing,
// until a step makes fewer than k allocations. A step may end with std::bad_alloc (an allocation outside
// the parallel loops) or with the memory code 81 (any other code fails the test); returns how many ended
// with 81 while `log(state)` holds `entry`. A failure that left a parallel loop would end the program.
template <class Prepare, class Step, class Log>
long StepsEndingInMemoryEntry(Prepare&& prepare, Step&& step, Log&& log, const std::string& entry) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  long withEntry = 0;
  for (long k = 1;; ++k) {
    auto state = prepare();
    int code = 0;
    gAllocations = 0;
    gFailingAllocation = k;
    try {
      step(*state);
    } catch (int c) {
      code = c;
    } catch (const std::bad_alloc&) {
    }
    gFailingAllocation = 0;
    if (gAllocations < k) break;
    if (code == 0) continue;
    EXPECT_EQ(code, 81) << "allocation " << k;
    if (code == 81 && log(*state).find(entry) != std::string::npos) ++withEntry;
  }
  omp_set_num_threads(threads);
  return withEntry;
}
#endif
