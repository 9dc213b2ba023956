// Whole runs of the example basin compared with each other: a warm start continues a run exactly, and the
// thread count changes no output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "examplelake.h"
#include "process.h"
#include "sharedrun.h"
#include "testutil.h"
#include "warmstart.h"

namespace fs = std::filesystem;

// The example with all it runs (soil columns with heat and frost, snow, interception, routing with its
// reservoir and abstraction, irrigation) and the nitrate all of them carry, split into parts while its
// snow lies (from the afternoon of day 2 to day 4): in the evening, at midnight, in the morning, at noon,
// and on day 4 at midnight and in the morning. Between a morning and the night that follows it the
// evapotranspiration keeps the day's sunshine, and a step under snow starts from the albedo the snow
// cover left; the stations' precipitation of the evening of day 2 is the same everywhere, which a step
// takes as it is. The split at midnight of day 3 falls inside the irrigation of the east subbasin's field
// by its soil-moisture rule (into the afternoon of day 3 once the rule starts at a suction of 0.4 m); the
// amount a cell asks for is recomputed from its soil every step, so nothing of it has to cross the split
// but the soil state.
TEST(Runs, AWarmStartContinuesTheExampleExactly) {
  const testutil::WarmStartRuns runs(testutil::ExampleFieldIrrigatedLonger(), testutil::ExampleStateReading(),
                                     testutil::ExampleStateFiles(), {{2, 17}, {3, 0}, {3, 7}, {3, 12}, {4, 0}, {4, 7}});
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // The east subbasin receives surface water in the last step before the split at midnight of day 3 and
  // the first one after it; snow lies at the splits of days 2 to 4.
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
  const std::string snow = testutil::ReadFile(runs.whole.file("output/storage.sta"));
  for (const char* step : {"2005\t 6\t 2\t17\t", "2005\t 6\t 3\t12\t", "2005\t 6\t 4\t 7\t"}) {
    const size_t at = snow.find(step);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GT(std::strtod(snow.c_str() + at + std::strlen(step), nullptr), 0.1) << step;
  }
}

// A cold and dry variant, two days long: the stations' temperatures scaled by -0.3 (frost all the time,
// so that the orchard's irrigation and the rain fall as snow, which lies from the first step on), and
// their humidity scaled to 0.6 of the example's fractions and sunshine to 0.6 of its, so that the air is
// dry enough for the nights to evaporate: a night's evapotranspiration takes the mean
// sunshine of the day before it, which a split in the evening and one in the night must carry. Split in
// the evening, in the night and in the morning.
TEST(Runs, AWarmStartContinuesAColdDryVariantExactly) {
  const testutil::Edits cold = {
      {"temperature.asc   result grid\n0      write code of the result grid\n1.0    scaling factor",
       "temperature.asc   result grid\n0      write code of the result grid\n-0.3   scaling factor"},
      {"air_humidity.asc   result grid\n0      write code of the result grid\n0.01   scaling factor",
       "air_humidity.asc   result grid\n0      write code of the result grid\n0.006  scaling factor"},
      {"sunshine_duration.asc   result grid\n0      write code of the result grid\n0.0166667   scaling factor",
       "sunshine_duration.asc   result grid\n0      write code of the result grid\n0.01   scaling factor"}};
  const testutil::WarmStartRuns runs(cold, testutil::ExampleStateReading(), testutil::ExampleStateFiles(),
                                     {{2, 19}, {3, 2}, {3, 10}}, {2, 0}, {3, 23});
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // Snow lies at every split, and the nights evaporate.
  const std::string snow = testutil::ReadFile(runs.whole.file("output/storage.sta"));
  const std::string etp = testutil::ReadFile(runs.whole.file("output/etp.sta"));
  for (const char* step : {"2005\t 6\t 2\t19\t", "2005\t 6\t 3\t 2\t", "2005\t 6\t 3\t10\t"}) {
    const size_t at = snow.find(step);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GT(std::strtod(snow.c_str() + at + std::strlen(step), nullptr), 1.0) << step;
  }
  const size_t night = etp.find("2005\t 6\t 3\t 2\t");
  ASSERT_NE(night, std::string::npos);
  EXPECT_GT(std::strtod(etp.c_str() + night + std::strlen("2005\t 6\t 3\t 2\t"), nullptr), 0.01);
}

// With a lake (reservoir 1 as ponding water on three cells of the east subbasin) the split falls at any
// hour: while the lake is held low by the abstraction and the field's irrigation (day 2, 7 h), when it
// has run dry and owes the irrigation water the soil evaporated as well (day 2, 15 h), and while the
// rain fills it (day 4, 20 h). The second half gets the lake's water back on its cells as the first half
// left it, its soil columns under the lake as the first half left them, and what the lake owed.
TEST(Runs, AWarmStartWithALakeContinuesAtAnyHour) {
  const testutil::WarmStartRuns runs(testutil::ExampleLakeEdits(), testutil::ExampleStateReading(),
                                     testutil::ExampleStateFiles(), {{2, 7}, {2, 15}, {4, 20}}, {1, 0}, {5, 23},
                                     [](const testutil::ScratchDir& d) { testutil::AddExampleLake(d.path()); });
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // Only the part that ends at day 2, 14 h leaves the lake owing water.
  for (int part : {1, 2, 3}) {
    const std::string state =
        testutil::ReadFile(runs.split.file("output_part" + std::to_string(part) + "/storage.ftz_0"));
    EXPECT_EQ(state.find("what it owes irrigation") != std::string::npos, part == 2) << "part " << part;
  }
}

TEST(Runs, OneThreadAndFourThreadsWriteTheSameFiles) {
  const testutil::SharedExampleRun& one = testutil::ExampleRunOn(1);
  const testutil::SharedExampleRun& four = testutil::ExampleRunOn(4);
  for (const testutil::SharedExampleRun* run : {&one, &four}) {
    const std::string& output = run->result.output;
    ASSERT_EQ(run->result.exitCode, 0) << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
  }
  ASSERT_EQ(one.outputs.size(), four.outputs.size());
  for (const auto& [name, content] : one.outputs) {
    ASSERT_EQ(four.outputs.count(name), 1u) << name;
    EXPECT_TRUE(four.outputs.at(name) == content) << name;
  }
  EXPECT_GT(one.outputs.size(), 20u);
}
