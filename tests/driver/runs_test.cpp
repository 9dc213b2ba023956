// Whole runs of the example basin compared with each other: a warm start continues a run exactly, and the
// thread count changes no output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "examplelake.h"
#include "process.h"
#include "testutil.h"
#include "warmstart.h"

namespace fs = std::filesystem;

// The example with all it runs (soil columns with heat and frost, snow, interception, routing with its
// reservoir and abstraction, irrigation) and the nitrate all of them carry. The run is split on day 3,
// while the field of the east subbasin is irrigated by its soil-moisture rule (into the afternoon of day 3
// once the rule starts at a suction of 0.4 m), and on day 4, after that; the amount a cell asks for is
// recomputed from its soil every step, so nothing of it has to cross the split but the soil state.
TEST(Runs, AWarmStartContinuesTheExampleExactly) {
  for (const int splitDay : {3, 4}) {
    SCOPED_TRACE("split on day " + std::to_string(splitDay));
    const testutil::WarmStartRuns runs(testutil::ExampleFieldIrrigatedLonger(), testutil::ExampleStateReading(),
                                       testutil::ExampleStateFiles(), splitDay);
    for (const std::string& p : runs.problems) ADD_FAILURE() << p;
    if (splitDay != 3) continue;
    // The split on day 3 falls inside the irrigation: the east subbasin receives surface water in the
    // last step of the first half and the first step of the second.
    double last = 0, first = 0;
    for (const std::string& line : testutil::Lines(testutil::ReadFile(runs.whole.file("output/irrig_sw.sta")))) {
      int y = 0, m = 0, d = 0, h = 0;
      double west = 0, east = 0;
      if (std::sscanf(line.c_str(), "%d %d %d %d %lf %lf", &y, &m, &d, &h, &west, &east) != 6) continue;
      if (d == 2 && h == 23) last = east;
      if (d == 3 && h == 0) first = east;
    }
    EXPECT_GT(last, 0.0);
    EXPECT_GT(first, 0.0);
  }
}

// With a lake (reservoir 1 as ponding water on three cells of the east subbasin) the split falls at any
// hour: while the lake is held low by the abstraction and the field's irrigation (day 2, 7 h), when it
// has run dry and owes the irrigation water the soil evaporated as well (day 2, 15 h), and while the
// rain fills it (day 4, 20 h). The second half gets the lake's water back on its cells as the first half
// left it, its soil columns under the lake as the first half left them, and what the lake owed.
TEST(Runs, AWarmStartWithALakeContinuesAtAnyHour) {
  for (const auto& [day, hour] : {std::pair{2, 7}, std::pair{2, 15}, std::pair{4, 20}}) {
    SCOPED_TRACE("split on day " + std::to_string(day) + ", " + std::to_string(hour) + " h");
    const testutil::WarmStartRuns runs(testutil::ExampleLakeEdits(), testutil::ExampleStateReading(),
                                       testutil::ExampleStateFiles(), day, hour,
                                       [](const testutil::ScratchDir& d) { testutil::AddExampleLake(d.path()); });
    for (const std::string& p : runs.problems) ADD_FAILURE() << p;
    const std::string state = testutil::ReadFile(runs.split.file("output_first/storage.ftz_0"));
    EXPECT_EQ(state.find("what it owes irrigation") != std::string::npos, day == 2 && hour == 15) << state;
  }
}

TEST(Runs, OneThreadAndFourThreadsWriteTheSameFiles) {
  testutil::ScratchDir one, four;
  const char* saved = std::getenv("OMP_NUM_THREADS");
  const std::string restore = saved ? saved : "";
  for (auto [dir, threads] : {std::pair{&one, "1"}, std::pair{&four, "4"}}) {
    testutil::CopyExampleBasin(dir->path());
    setenv("OMP_NUM_THREADS", threads, 1);
    const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, dir->path());
    ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 2000 ? p.output.size() - 2000 : 0);
  }
  if (saved) setenv("OMP_NUM_THREADS", restore.c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(one.file("output"))) {
    const std::string name = e.path().filename().string();
    ++files;
    EXPECT_EQ(testutil::ReadFile(e.path().string()), testutil::ReadFile(four.file("output/" + name))) << name;
  }
  EXPECT_GT(files, 20u);
}
