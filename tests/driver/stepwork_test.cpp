// The line of each progress report that says what the slowest step since the last report did: its time
// against the median step, and the work of the models in it (the counters' change over that step alone).
#include "driver/stepwork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StepWork, TheSlowestStepOfAnIntervalSaysWhy) {
  struct Step {
    double seconds;
    StepWork::Counts after;  // the counters at the end of the step
    StepWork::HardestCell hardest;
    long h;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string report;
  } cases[] = {
      {"three steps, the second slow",
       {{0.01, {400, 200, 100, 10, 12, 3}, {6, 2, 5}, 1},
        {0.05, {5400, 700, 200, 50, 112, 9}, {160, 7, 3}, 2},
        {0.02, {6000, 900, 300, 60, 130, 12}, {8, 1, 1}, 3}},
       "3 steps, the median 0.02 s; the slowest, 4.6.2005 2 h, took 0.05 s (2.5 times the median): soil columns 5 "
       "water sub-steps and 50 Picard iterations per cell, the most 160 in one soil sub-step at row 7, column 3; "
       "overland flow 40 sub-steps and 100 sweeps; groundwater 6 sweeps"},
      {"one step, soil columns alone",
       {{0.2, {300, 100, 100, 0, 0, 0}, {4, 1, 1}, 5}},
       "the step 4.6.2005 5 h took 0.2 s: soil columns 1 water sub-steps and 3 Picard iterations per cell, the most 4 in "
       "one soil sub-step at row 1, column 1"},
      {"overland flow of another method, one groundwater sweep",
       {{0.1, {0, 0, 0, 1, 0, 1}, {}, 6}, {0.3, {0, 0, 0, 2, 0, 2}, {}, 7}},
       "2 steps, the median 0.2 s; the slowest, 4.6.2005 7 h, took 0.3 s (1.5 times the median): overland flow 1 "
       "sub-step; groundwater 1 sweep"},
      {"equal steps: the first is named", {{0.1, {3, 1, 1, 0, 0, 0}, {}, 1}, {0.1, {9, 2, 2, 0, 0, 0}, {}, 2}},
       "2 steps, the median 0.1 s; the slowest, 4.6.2005 1 h, took 0.1 s (1 times the median): soil columns 1 water "
       "sub-steps and 3 Picard iterations per cell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepWork work;
    StepWork::Counts before;
    for (const Step& s : c.steps) {
      work.Begin(before);
      work.End(s.after, s.hardest, s.h, 4, 6, 2005, s.seconds);
      before = s.after;
    }
    EXPECT_EQ(work.Report(), c.report);
    // The report starts the next interval.
    EXPECT_EQ(work.Report(), "");
  }
}

}  // namespace
