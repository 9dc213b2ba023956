// Linked into every test program. The model runs a loop over few cells on one thread (framework/parallel.h),
// and the tests' basins have a few cells only; tests that compare 1 thread with several must still run
// their loops on a real team. So in the test programs and the programs they start:
// - every loop gets as many threads as the test asks for (the threshold lowered to one cell per thread);
// - a test that asks for no number of threads runs on one, whatever OMP_NUM_THREADS says: ctest runs as
//   many test programs side by side as it has cores, and a team in each of them would wait at every
//   barrier for threads that the other programs keep busy. TAVREL_TEST_THREADS=n (a whole number of at
//   least 1) runs them on n threads instead, to look at the whole suite on teams (one test program at a
//   time, then).
#include <omp.h>

#include <cstdlib>
#include <string>

#include "framework/parallel.h"

namespace {

int DefaultThreads() {
  const char* text = std::getenv("TAVREL_TEST_THREADS");
  if (!text || !*text) return 1;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *end == '\0' && n >= 1 && n <= 1024 ? int(n) : 1;
}

bool EveryLoopOnATeam() {
  setenv("TAVREL_CELLS_PER_THREAD", "1", 1);
  parallel::SetCellsPerThread(1);
  // The OpenMP runtime has read OMP_NUM_THREADS before this runs: the variable is set for the programs the
  // tests start, the call for this one.
  const int threads = DefaultThreads();
  setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  omp_set_num_threads(threads);
  return true;
}

const bool kEveryLoopOnATeam = EveryLoopOnATeam();

}  // namespace
