// What the steps between two progress reports of tavrelrzo cost, and why the slowest of them took its
// time: its wall clock against the median step, the soil columns' water sub-steps and Picard iterations per
// cell with the cell of the most iterations, overland flow's sub-steps and relaxation sweeps, and
// groundwater's sweeps (or line-solver passes). The application reads the models' counters at the start
// and the end of every step; a report is one line. Cheap: a few counters and the clock per step.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class StepWork {
public:
  // The models' counters since the start of the run.
  struct Counts {
    int64_t picardIterations = 0, waterSubsteps = 0, columnCells = 0;
    int64_t surfaceSubsteps = 0, surfaceSweeps = 0;
    int64_t groundwaterSweeps = 0;
  };
  // The cell of the most Picard iterations in one soil sub-step of the step (0 iterations: none).
  struct HardestCell {
    int64_t iterations = 0;
    long row = 0, column = 0;
  };

  void Begin(const Counts& now);
  // `seconds` < 0: the wall clock since Begin (the tests give their own).
  void End(const Counts& now, const HardestCell& hardest, long h, long d, long m, long y, double seconds = -1);
  // The line of the steps since the last report ("" when there were none); starts the next interval.
  std::string Report();

private:
  struct Step {
    double seconds = 0;
    Counts work;  // of this step alone
    HardestCell hardest;
    long h = 0, d = 0, m = 0, y = 0;
  };
  Counts before_;
  std::chrono::steady_clock::time_point start_;
  std::vector<double> seconds_;
  Step slowest_;
};
