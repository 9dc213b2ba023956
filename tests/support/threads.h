// The number of threads of the parallel regions a test starts, for the scope of one object: the count
// before it comes back at the end of the scope (an ASSERT that returns early included), so that the tests
// after it in the program run on the one thread they expect (parallelteams.cpp).
#pragma once

#include <omp.h>

namespace testutil {

class ScopedThreads {
public:
  explicit ScopedThreads(int threads) { omp_set_num_threads(threads); }
  ~ScopedThreads() { omp_set_num_threads(saved_); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
  int saved_ = omp_get_max_threads();
};

}  // namespace testutil
