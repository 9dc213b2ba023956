// Linked into every test program. The model runs a loop over few cells on one thread (framework/parallel.h),
// and the tests' basins have a few cells only; tests that compare 1 thread with several must still run
// their loops on a real team. So in the test programs and the programs they start:
// - every loop gets as many threads as the test asks for (the threshold lowered to one cell per thread);
// - a test that asks for no number of threads runs on one, unless OMP_NUM_THREADS says otherwise, so that
//   tests running side by side on a busy machine do not wait for each other's threads.
#include <omp.h>

#include <cstdlib>

#include "framework/parallel.h"

namespace {

bool EveryLoopOnATeam() {
  setenv("TAVREL_CELLS_PER_THREAD", "1", 1);
  parallel::SetCellsPerThread(1);
  const char* threads = std::getenv("OMP_NUM_THREADS");
  if (!threads || !*threads) {
    setenv("OMP_NUM_THREADS", "1", 1);
    omp_set_num_threads(1);
  }
  return true;
}

const bool kEveryLoopOnATeam = EveryLoopOnATeam();

}  // namespace
