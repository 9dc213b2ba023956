// The team a loop gets for its cells: one thread below the threshold, one more per threshold's worth of
// cells, never more than OpenMP would use.
#include "framework/parallel.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <string>

namespace {

// The model's own threshold for the scope (the test programs run with it lowered to 1).
class ModelThreshold {
public:
  ModelThreshold() : saved_(parallel::CellsPerThread()) { parallel::SetCellsPerThread(parallel::kCellsPerThread); }
  ~ModelThreshold() { parallel::SetCellsPerThread(saved_); }

private:
  long saved_;
};

TEST(ParallelTeam, SmallLoopsRunOnOneThreadLargeOnesOnAll) {
  ModelThreshold model;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const long k = parallel::kCellsPerThread;
  EXPECT_EQ(parallel::Team(0), 1);
  EXPECT_EQ(parallel::Team(400), 1);  // the 20 x 20 example basin
  EXPECT_EQ(parallel::Team(k - 1), 1);
  EXPECT_EQ(parallel::Team(2 * k - 1), 1);
  EXPECT_EQ(parallel::Team(2 * k), 2);
  EXPECT_EQ(parallel::Team(5 * k + 3), 5);
  EXPECT_EQ(parallel::Team(1000L * 1000L), 8);  // never more than OpenMP would use
  omp_set_num_threads(3);
  EXPECT_EQ(parallel::Team(1000L * 1000L), 3);
  omp_set_num_threads(saved);
}

TEST(ParallelTeam, RowsAndExtentsCountTheirCells) {
  ModelThreshold model;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const long k = parallel::kCellsPerThread;
  EXPECT_EQ(parallel::RowTeam(1, 0, 1000), 1);     // no rows
  EXPECT_EQ(parallel::RowTeam(5, 4, 1000), 1);
  EXPECT_EQ(parallel::RowTeam(1, 4, k), 4);        // rows 1..4 of k cells
  EXPECT_EQ(parallel::RowTeam(3, 5, k), 3);
  struct Extent {
    int first, last;
  };
  // Rows 0..3: an empty row, k cells, 2k cells, an empty row again.
  const Extent extents[] = {{1, 0}, {1, int(k)}, {int(k) + 1, int(3 * k)}, {7, 6}};
  EXPECT_EQ(parallel::ExtentTeam(0, 3, extents), 3);
  EXPECT_EQ(parallel::ExtentTeam(0, 1, extents), 1);
  EXPECT_EQ(parallel::ExtentTeam(3, 3, extents), 1);
  omp_set_num_threads(saved);
}

// A loop's team grows with its work: a cell of the soil columns is worth 64 cells of the cheapest loop for its
// team, one of the cell models 16, one of overland flow and groundwater 8. Over the example basin's 400 cells
// every loop runs on one thread; over 10^4 cells every costly kind takes a team, the cheapest loops not.
TEST(ParallelTeam, CostlierCellsTakeTheirThreadsOverFewerCells) {
  ModelThreshold model;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  using parallel::Work;
  const struct {
    long cells;
    Work work;
    int team;
  } cases[] = {
      {400, Work::kColumn, 1},       {511, Work::kColumn, 1},        {512, Work::kColumn, 2},
      {10000, Work::kColumn, 8},     {400, Work::kCellModel, 1},     {2047, Work::kCellModel, 1},
      {2048, Work::kCellModel, 2},   {10000, Work::kCellModel, 8},   {4095, Work::kLateral, 1},
      {10000, Work::kLateral, 4},    {10000, Work::kGrid, 1},        {100000, Work::kGrid, 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parallel::Team(c.cells, c.work), c.team) << c.cells << " cells, kind " << int(c.work);
  EXPECT_EQ(parallel::RowTeam(1, 10, 1000, Work::kLateral), 4);
  EXPECT_EQ(parallel::ThresholdsText(),
            "a loop takes one thread per 256 cells in the soil columns (with their heat transport), per 1024 in snow, "
            "interception, evapotranspiration and silting-up, per 2048 in overland flow and groundwater, per 16384 in "
            "the other loops");
  // tavreltkz runs no soil columns, overland flow, groundwater or silting-up.
  EXPECT_EQ(parallel::ThresholdsText(false),
            "a loop takes one thread per 1024 cells in snow, interception and evapotranspiration, per 16384 in the "
            "other loops");
  EXPECT_EQ(parallel::TeamsText(10000, false),
            "OpenMP teams over the 10000 cells of the grid: 8 threads in snow, interception and evapotranspiration, 1 "
            "in the other loops");
  EXPECT_EQ(parallel::TeamsText(400),
            "OpenMP teams over the 400 cells of the grid: 1 thread in the soil columns (with their heat transport), 1 "
            "in snow, interception, evapotranspiration and silting-up, 1 in overland flow and groundwater, 1 in the "
            "other loops");
  // A lower threshold of the cheapest loops (TAVREL_CELLS_PER_THREAD) lowers every kind's, to one cell at least.
  parallel::SetCellsPerThread(64);
  EXPECT_EQ(parallel::CellsPerThread(Work::kLateral), 8);
  EXPECT_EQ(parallel::CellsPerThread(Work::kCellModel), 4);
  EXPECT_EQ(parallel::CellsPerThread(Work::kColumn), 1);
  omp_set_num_threads(saved);
}

TEST(ParallelTeam, TheTestHookLowersTheThresholdToAtLeastOneCell) {
  ModelThreshold model;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  parallel::SetCellsPerThread(0);
  EXPECT_EQ(parallel::CellsPerThread(), 1);
  EXPECT_EQ(parallel::Team(3), 3);
  EXPECT_EQ(parallel::Team(4), 4);
  EXPECT_EQ(parallel::Team(1), 1);
  omp_set_num_threads(saved);
}

// TAVREL_CELLS_PER_THREAD takes a whole number of at least 1; anything else leaves the model's threshold.
TEST(ParallelTeam, TheEnvironmentSetsTheThresholdOnlyToAWholeNumberOfAtLeastOne) {
  const char* before = std::getenv("TAVREL_CELLS_PER_THREAD");
  const std::string saved = before ? before : "";
  const struct {
    const char* text;
    long cells;
  } cases[] = {{"1", 1},
               {"4096", 4096},
               {"0", parallel::kCellsPerThread},
               {"-3", parallel::kCellsPerThread},
               {"12x", parallel::kCellsPerThread},
               {"", parallel::kCellsPerThread},
               {"99999999999999999999999", parallel::kCellsPerThread}};
  for (const auto& c : cases) {
    setenv("TAVREL_CELLS_PER_THREAD", c.text, 1);
    EXPECT_EQ(parallel::detail::FromEnvironment(), c.cells) << '"' << c.text << '"';
  }
  unsetenv("TAVREL_CELLS_PER_THREAD");
  EXPECT_EQ(parallel::detail::FromEnvironment(), parallel::kCellsPerThread);
  if (before) setenv("TAVREL_CELLS_PER_THREAD", saved.c_str(), 1);
}

}  // namespace
