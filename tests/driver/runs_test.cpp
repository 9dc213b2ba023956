// Whole runs of the example basin compared with each other: a warm start continues a run exactly, and the
// thread count changes no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "examplelake.h"
#include "process.h"
#include "readmesnippet.h"
#include "sharedrun.h"
#include "tablebalance.h"
#include "testutil.h"
#include "warmstart.h"

namespace fs = std::filesystem;

// The example with all it runs (soil columns with heat and frost, snow, interception, routing with its
// reservoir and abstraction, irrigation) and the nitrate all of them carry, split into parts while its
// snow lies (from the afternoon of day 2 to the night of day 4): in the evening, at midnight, in the
// morning, at noon, and on day 4 at midnight and in the morning, after the melt. Between a morning and the
// night that follows it the evapotranspiration keeps the day's sunshine, and a step under snow starts from
// the albedo the snow cover left; the stations' precipitation of the evening of day 2 is the same
// everywhere, which a step takes as it is. The split in the evening of day 2 falls inside the irrigation
// of the east subbasin's field by its soil-moisture rule (from the first hour until the snow covers the
// field in the evening of day 2 once the rule starts at a suction of 0.4 m); the amount a cell asks for
// runs on from the step its rule started in, so it crosses the split in the grid of the running amounts
// beside the state file.
TEST(Runs, AWarmStartContinuesTheExampleExactly) {
  const testutil::WarmStartRuns runs(testutil::ExampleFieldIrrigatedLonger(), testutil::ExampleStateReading(),
                                     testutil::ExampleStateFiles(), {{2, 17}, {3, 0}, {3, 7}, {3, 12}, {4, 0}, {4, 7}});
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // The east subbasin receives surface water in the last step before the split at 17 h of day 2 and the
  // first one after it; snow lies at the splits of days 2 to 4 until the melt of the night of day 4.
  double last = 0, first = 0;
  for (const std::string& line : testutil::Lines(testutil::ReadFile(runs.whole.file("output/irrig_sw.sta")))) {
    int y = 0, m = 0, d = 0, h = 0;
    double west = 0, east = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d %lf %lf", &y, &m, &d, &h, &west, &east) != 6) continue;
    if (d == 2 && h == 16) last = east;
    if (d == 2 && h == 17) first = east;
  }
  EXPECT_GT(last, 0.0);
  EXPECT_GT(first, 0.0);
  const std::string snow = testutil::ReadFile(runs.whole.file("output/storage.sta"));
  for (const char* step : {"2005\t 6\t 2\t17\t", "2005\t 6\t 3\t12\t", "2005\t 6\t 4\t 0\t"}) {
    const size_t at = snow.find(step);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GT(std::strtod(snow.c_str() + at + std::strlen(step), nullptr), 0.1) << step;
  }
}

// A cold and dry variant, two days long: the stations' temperatures scaled by -0.3 (frost all the time,
// so that the rain falls as snow, which lies from the first step on, and the orchard's irrigation freezes
// on it), and their humidity scaled to 0.6 of the example's fractions and sunshine to 0.6 of its, so that
// the air is dry enough for the nights to evaporate: a night's evapotranspiration takes the mean sunshine
// of the day before it, which a split in the evening and one in the night must carry. Split in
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

// The README's [permafrost] snippet (α 0.05 m per √day, the ground thawed 0.1 m deep at the start): the
// count of snow-free days, the snow-cover days, the thaw depth and the root depth it caps belong to the end
// state (grids beside the state file), so a split anywhere writes what the one run writes: at 15 h of day 1,
// while the thaw deepens under bare ground and the roots keep the depth it had when the day's land use came
// in, at 23 h of day 2, the step whose start refreshes the land use of the next day, and at 9 h of day 3,
// while snow lies and the count waits under it.
TEST(Runs, AWarmStartWithPermafrostContinuesTheThaw) {
  std::vector<std::string> files = testutil::ExampleStateFiles();
  for (const char* g : {"SnowFreeDaysGrid", "SnowCoverDaysGrid", "PermafrostThawDepth", "root_depth1"})
    files.push_back(std::string("storage.ftz_0_") + g);
  const testutil::StepOfMonth last = testutil::UnderSanitizers(testutil::StepOfMonth{3, 12}, testutil::StepOfMonth{5, 23});
  const testutil::WarmStartRuns runs({}, testutil::ExampleStateReading(), files, {{1, 15}, {2, 23}, {3, 9}}, {1, 0}, last,
                                     [](const testutil::ScratchDir& d) {
                                       testutil::PasteReadmePermafrost(d.path(), "basin.ctl", 0.05, 0.1);
                                     });
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // Snow lies at the second split, and the thaw went on before it.
  const std::string snow = testutil::ReadFile(runs.whole.file("output/storage.sta"));
  const char* step = "2005\t 6\t 3\t 9\t";
  const size_t at = snow.find(step);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::strtod(snow.c_str() + at + std::strlen(step), nullptr), 1.0);
  EXPECT_NE(testutil::ReadFile(runs.whole.file("output/thawdepth.sta")).find("2005\t 6\t 1\t15\t0.1"),
            std::string::npos);
}

// Without overland flow the soil columns' runoff concentration holds the water on its way to the outlets;
// the state file carries its flow-time zones and storages, so that a warm start split at midnight of day
// 3 and at noon of day 4, while the rain of those days is on its way, writes the whole run's rows of
// "uztransit.sta" as of every other table.
TEST(Runs, AWarmStartContinuesTheColumnsRunoffInTransit) {
  const testutil::WarmStartRuns runs({{"1      flow control: overland flow to the brook", "0      flow control"}},
                                     testutil::ExampleStateReading(), testutil::ExampleStateFiles(),
                                     {{3, 0}, {4, 12}});
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  for (const char* step : {"2005\t 6\t 3\t 0\t", "2005\t 6\t 4\t12\t"}) {
    const std::string transit = testutil::ReadFile(runs.whole.file("output/uztransit.sta"));
    const size_t at = transit.find(step);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GT(std::strtod(transit.c_str() + at + std::strlen(step), nullptr), 0.01) << step;
  }
}

// A warm start with another number of soil sub-steps a step than the run that wrote its state: the
// groundwater exchange the columns owe (groundwater gives it as a rate for their next soil sub-step and has
// booked it from its layer 1 already) and the runoff on its way in the flow-time queues (their sums grow once
// per soil sub-step) come over to the new sub-step, so the basin's balance closes from the tables across the
// split as at every other step: one soil sub-step to four with overland flow (its queues hold the runoff of
// the rain of day 2), four to one without it (the soil columns' own queues). Taken over as they stood, the
// first step after the split missed the basin's balance by 0.0088 and -0.0081 mm, the exchange 0.0065 mm of
// it, the queues the rest.
TEST(Runs, AWarmStartWithOtherSoilSubstepsClosesTheBalance) {
  const struct {
    const char* what;
    int before, after;
    bool overlandFlow;
  } cases[] = {{"one sub-step to four, overland flow", 1, 4, true}, {"four to one, no overland flow", 4, 1, false}};
  // Under the sanitizers the first case, from day 2 to the ninth hour after the split.
  const testutil::StepOfMonth first = testutil::UnderSanitizers(testutil::StepOfMonth{2, 0}, testutil::StepOfMonth{1, 0});
  const testutil::StepOfMonth last = testutil::UnderSanitizers(testutil::StepOfMonth{3, 8}, testutil::StepOfMonth{5, 23});
  for (const auto& k : cases) {
    if (testutil::UnderSanitizers(&k != &cases[0], false)) continue;
    SCOPED_TRACE(k.what);
    testutil::ScratchDir dir;
    testutil::CopyExampleBasin(dir.path());
    const std::string control = dir.file("basin.ctl");
    auto substeps = [](int n) {
      return testutil::Edits{{"[soil_surface_groundwater_substeps]\n1\n",
                              "[soil_surface_groundwater_substeps]\n" + std::to_string(n) + "\n"}};
    };
    testutil::Edits edits = substeps(k.before);
    if (!k.overlandFlow) edits.push_back({"1      flow control: overland flow to the brook", "0      flow control"});
    for (const std::string& missing : testutil::EditFile(control, edits)) ADD_FAILURE() << missing;
    ASSERT_TRUE(testutil::SetModelTime(control, first, {2, 23}));
    const testutil::ProcessResult one = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, dir.path());
    ASSERT_EQ(one.exitCode, 0) << testutil::Tail(one.output);
    for (const std::string& f : testutil::ExampleStateFiles())
      fs::copy_file(dir.file("output/" + f), dir.file("grids/" + f), fs::copy_options::overwrite_existing);
    fs::rename(dir.file("output"), dir.file("output_part1"));
    fs::create_directory(dir.file("output"));
    testutil::Edits reading = testutil::ExampleStateReading();
    reading.push_back({"[soil_surface_groundwater_substeps]\n" + std::to_string(k.before) + "\n",
                       "[soil_surface_groundwater_substeps]\n" + std::to_string(k.after) + "\n"});
    for (const std::string& missing : testutil::EditFile(control, reading)) ADD_FAILURE() << missing;
    ASSERT_TRUE(testutil::SetModelTime(control, {3, 0}, last));
    const testutil::ProcessResult two = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, dir.path());
    ASSERT_EQ(two.exitCode, 0) << testutil::Tail(two.output);

    // Each table as one series over both parts.
    auto series = [&](const char* table, bool lastColumnOnly = false) {
      testutil::BasinSeries a = testutil::ReadBasinTable(dir.file("output_part1"), table, lastColumnOnly);
      const testutil::BasinSeries b = testutil::ReadBasinTable(dir.file("output"), table, lastColumnOnly);
      a.mm.insert(a.mm.end(), b.mm.begin(), b.mm.end());
      a.rounding = std::max(a.rounding, b.rounding);
      return a;
    };
    std::vector<testutil::BasinSeries> stores;
    for (const char* table : {"sb2.sta", "pond.sta", "storage.sta", "si.sta", "network.sta", "gwpending.sta",
                              "gwlower.sta"})
      stores.push_back(series(table));
    for (const char* table : k.overlandFlow ? std::vector<const char*>{"srstor.sta", "srtransit.sta"}
                                            : std::vector<const char*>{"uztransit.sta"})
      stores.push_back(series(table));
    testutil::BasinSeries abstraction = testutil::ReadAbstraction(dir.file("output_part1"), "abstraction1.txt", 3.32, 3600);
    const testutil::BasinSeries later = testutil::ReadAbstraction(dir.file("output"), "abstraction1.txt", 3.32, 3600);
    abstraction.mm.insert(abstraction.mm.end(), later.mm.begin(), later.mm.end());
    testutil::ExpectBalanceCloses(series("precipitation.sta"), stores, {},
                                  {series("etr.sta"), series("routed.sta", true), series("gwbound.sta"), abstraction});
    // The groundwater exchange the columns owed at the split, and the runoff on its way.
    EXPECT_LT(testutil::ReadBasinTable(dir.file("output_part1"), "gwpending.sta").mm.back(), -1e-3);
    EXPECT_GT(stores.back().mm[testutil::ReadBasinTable(dir.file("output_part1"), "sb2.sta").mm.size() - 1], 0.01);
  }
}

TEST(Runs, OneThreadAndFourThreadsWriteTheSameFiles) {
  const testutil::SharedExampleRun& one = testutil::ExampleRunOn(1);
  const testutil::SharedExampleRun& four = testutil::ExampleRunOn(4);
  for (const testutil::SharedExampleRun* run : {&one, &four}) {
    const std::string& output = run->result.output;
    ASSERT_EQ(run->result.exitCode, 0) << testutil::Tail(output);
  }
  ASSERT_EQ(one.outputs.size(), four.outputs.size());
  for (const auto& [name, content] : one.outputs) {
    ASSERT_EQ(four.outputs.count(name), 1u) << name;
    EXPECT_TRUE(four.outputs.at(name) == content) << name;
  }
  EXPECT_GT(one.outputs.size(), 20u);
}

namespace {
// Tile drains 1 m deep and 20 m apart under the example's grassland (land use 1), none elsewhere.
void AddGrasslandDrains(const testutil::ScratchDir& d) {
  for (const auto& [name, value] : {std::pair{"drain_depth.asc", "1"}, std::pair{"drain_spacing.asc", "20"}}) {
    const std::string path = d.file(std::string("grids/") + name);
    fs::copy_file(d.file("grids/landuse.asc"), path);
    for (size_t row = 1; row <= 20; ++row)
      ASSERT_TRUE(testutil::EditAsciiGridRow(path, row, [&](std::vector<std::string>& cells) {
        for (std::string& cell : cells) cell = cell == "1" ? value : "-9999";
      }));
  }
}

// The cells whose layer 1 holds its residual water content (within 1e-6) in a theta.stk the program wrote.
int CellsAtResidual(const std::string& path, double residual) {
  const std::string bytes = testutil::ReadFile(path);
  std::vector<double> all(bytes.size() / sizeof(double));
  std::memcpy(all.data(), bytes.data(), all.size() * sizeof(double));
  if (all.size() <= 12) return 0;
  const size_t cells = size_t(all[0]) * size_t(all[1]), levels = size_t(all[11]) + 1;
  int n = 0;
  for (size_t k = 0; k < cells && 12 + k * levels + 1 < all.size(); ++k)
    if (const double w = all[12 + k * levels + 1]; w != -9999 && w <= residual + 1e-6) ++n;
  return n;
}
}  // namespace

// Regimes of the soil columns the example does not reach, with four soil sub-steps a step on both sides of
// the splits, the last part also on four threads against one: tile drains under the shallow table, with the
// soil water at 10 mg/l of nitrate over groundwater at 0, which lateral groundwater flow mixes (split in the
// rain of day 2 and on day 4, while the drains run); and a hot dry spell (twice the stations' temperatures,
// half their humidity, no rain, no irrigation) on columns of the sand's horizons over a table in the deepest
// layer, whose evaporation holds layer 1 of tens of cells at its residual content at the split on day 5 (a
// state read back 1e-7 above that content changes what the part after it writes). Under the sanitizers the
// drains alone, over day 2.
TEST(Runs, DrainedAndDriedColumnsContinueExactlyOnAnyThreads) {
  const testutil::Edits fourSubsteps = {{"[soil_surface_groundwater_substeps]\n1\n",
                                         "[soil_surface_groundwater_substeps]\n4\n"}};
  struct Case {
    const char* what;
    testutil::Edits edits;
    std::function<void(const testutil::ScratchDir&)> prepare;
    std::vector<testutil::StepOfMonth> splits;
    testutil::StepOfMonth first, last;
  };
  const Case cases[] = {
      {"tile drains",
       {{"0      drainage parameter", "1      drainage parameter"},
        {"qdrain.sta 0    QDRAIN statistics", "qdrain.sta 2001    QDRAIN statistics"},
        {"[standard_grids]\n18\n", "[standard_grids]\n20\n"},
        {"regions.asc regression_regions 0",
         "drain_depth.asc drainage_depth 0\ndrain_spacing.asc drainage_distance 0\nregions.asc regression_regions 0"},
        {"soilini = 4 gwini = 2", "soilini = 10 gwini = 0"}},
       AddGrasslandDrains,
       testutil::UnderSanitizers(std::vector<testutil::StepOfMonth>{{2, 15}},
                                 std::vector<testutil::StepOfMonth>{{2, 15}, {4, 9}}),
       testutil::UnderSanitizers(testutil::StepOfMonth{2, 0}, testutil::StepOfMonth{1, 0}),
       testutil::UnderSanitizers(testutil::StepOfMonth{2, 23}, testutil::StepOfMonth{5, 23})},
      {"a hot dry spell",
       {{"1      flow control: a field in the east", "0      flow control: a field in the east"},
        {" ksat = 2e-5 1e-5 4e-6; theta_sat = 0.46 0.44 0.40; theta_res = 0.05 0.05 0.04;\n alpha = 2.0 1.8 1.2; "
         "Par_n = 1.40 1.35 1.30;",
         " ksat = 8e-5 5e-5 2e-5; theta_sat = 0.40 0.38 0.36; theta_res = 0.02 0.02 0.02;\n alpha = 3.5 3.0 2.5; "
         "Par_n = 2.0 1.9 1.8;"},
        {"2      ini_gw_level", "1      ini_gw_level"},
        {"temperature.asc   result grid\n0      write code of the result grid\n1.0    scaling factor",
         "temperature.asc   result grid\n0      write code of the result grid\n2.0    scaling factor"},
        {"air_humidity.asc   result grid\n0      write code of the result grid\n0.01   scaling factor",
         "air_humidity.asc   result grid\n0      write code of the result grid\n0.005  scaling factor"},
        {"1.0    scaling factor\nprecipitation_idw.sta", "0.0    scaling factor\nprecipitation_idw.sta"},
        {"1.0    scaling factor\nprecipitation_nearest.sta", "0.0    scaling factor\nprecipitation_nearest.sta"}},
       nullptr,
       {{4, 13}, {5, 12}},
       {1, 0},
       {5, 23}}};
  for (const Case& k : cases) {
    if (testutil::UnderSanitizers(&k != &cases[0], false)) continue;
    SCOPED_TRACE(k.what);
    testutil::Edits edits = fourSubsteps;
    edits.insert(edits.end(), k.edits.begin(), k.edits.end());
    std::vector<std::string> files = testutil::ExampleStateFiles();
    if (!k.prepare) std::erase(files, "storage.ftz_0_irrigation_running");  // irrigation off
    const testutil::WarmStartRuns runs(edits, testutil::ExampleStateReading(), files, k.splits, k.first, k.last,
                                       k.prepare);
    for (const std::string& p : runs.problems) ADD_FAILURE() << p;

    // The last part once more on four threads, from the same state.
    testutil::ScratchDir four;
    testutil::CopyExampleBasin(four.path());
    fs::copy_file(runs.split.file("basin.ctl"), four.file("basin.ctl"), fs::copy_options::overwrite_existing);
    for (const auto& e : fs::directory_iterator(runs.split.file("grids")))
      fs::copy_file(e.path(), four.file("grids/" + e.path().filename().string()), fs::copy_options::overwrite_existing);
    const testutil::ProcessResult p =
        testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, four.path(), "", "", 1, nullptr, SIGINT, {"OMP_NUM_THREADS=4"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    size_t compared = 0;
    for (const auto& e : fs::directory_iterator(runs.split.file("output"))) {
      ++compared;
      EXPECT_TRUE(testutil::ReadFile(e.path().string()) ==
                  testutil::ReadFile(four.file("output/" + e.path().filename().string())))
          << e.path().filename();
    }
    EXPECT_GT(compared, 20u);

    if (k.prepare) {
      // The drains run in the step before each split (mm in the west and the east subbasin).
      const std::string drained = testutil::ReadFile(runs.whole.file("output/qdrain.sta"));
      for (const testutil::StepOfMonth& s : k.splits) {
        char step[32];
        std::snprintf(step, sizeof step, "2005\t 6\t%2d\t%2d\t", s.Before().day, s.Before().hour);
        const size_t at = drained.find(step);
        ASSERT_NE(at, std::string::npos) << step;
        char* end = nullptr;
        EXPECT_GT(std::strtod(drained.c_str() + at + std::strlen(step), &end), 0.1) << step;
        EXPECT_GT(std::strtod(end, nullptr), 0.1) << step;
      }
    } else {
      EXPECT_GT(CellsAtResidual(runs.split.file("output_part2/theta.stk"), 0.02), 20);
    }
  }
}

// A warm start goes on from a state an earlier run wrote, which holds a value at every cell of the basin in
// a range a run reaches. A state that holds nodata at a cell of the basin (once taken for -9999 mm of
// ponded water, 1.95e7 mm of soil water, or filled silently) or a value no run wrote ends the run at set-up
// with the state's code, naming the grid, the file and the cell. The state is the first day of
// basin_full.ctl (every process, the layered snow pack, whose empty layers hold nodata).
TEST(Runs, AWarmStartFromAStateNoRunWroteEndsWithItsCode) {
  testutil::ScratchDir first;
  testutil::CopyExampleBasin(first.path());
  ASSERT_TRUE(testutil::SetModelTime(first.file("basin_full.ctl"), {1, 0}, {1, 23}));
  const testutil::ProcessResult made = testutil::RunProcess(TAVRELRZO, {"basin_full.ctl"}, first.path());
  ASSERT_EQ(made.exitCode, 0) << made.output;

  // A binary grid or stack of the state with the value at row 10, column 10 (inside the basin) and `level`
  // changed.
  auto poke = [](const char* file, int level, double value) {
    return [=](const testutil::ScratchDir& d) {
      ASSERT_TRUE(testutil::SetBinaryCell(d.file(std::string("grids/") + file), 10, 10, level, value)) << file;
    };
  };
  const std::string hole = ": nodata inside the basin, where the run that wrote it computed a value: a state read "
                           "for a warm start needs a value at every cell of the basin!";
  struct Case {
    const char* what;
    std::function<void(const testutil::ScratchDir&)> spoil;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"ponds", poke("pond.bin", 0, -9999), 71, "examples/basin/grids/pond.bin at row 10, column 10" + hole},
      {"soil water", poke("theta.stk", 3, -9999), 71,
       "examples/basin/grids/theta.stk at row 10, column 10, level 3" + hole},
      {"interception", poke("si.bin", 0, -9999), 71,
       "the interception storage (mm) in examples/basin/grids/si.bin at row 10, column 10" + hole},
      {"groundwater head", poke("gwhead.bin", 0, -9999), 71,
       "the groundwater head (m) in examples/basin/grids/gwhead.bin at row 10, column 10" + hole},
      {"water on the surface", poke("surfstor.bin", 0, -9999), 71,
       "the water on the surface (mm) in examples/basin/grids/surfstor.bin at row 10, column 10" + hole},
      {"snow cover", poke("total.bin", 0, -9999), 71,
       "the total snow storage (mm) in examples/basin/grids/total.bin at row 10, column 10" + hole},
      {"silting-up", poke("rainpause.bin", 0, -9999), 71,
       "the grid RainPause in examples/basin/grids/rainpause.bin at row 10, column 10" + hole},
      {"nitrate of the soil", poke("nitunsat.stk", 2, -9999), 71,
       "examples/basin/grids/./nitunsat.stk at row 10, column 10, level 2" + hole},
      // A tracer store below 0 was written by no run, as a negative store of the state file; one that is no
      // number the stack reader refuses, as it does in every grid.
      {"nitrate of the soil below 0", poke("nitunsat.stk", 2, -5), 71,
       "error in storage file content reading the stored tracer 1 (nit) of the soil columns at row 10, column 10, "
       "level 2:\nvalue -5 out of range [-1e-06..inf) in storage file ./nitunsat.stk"},
      {"nitrate of the soil no number", poke("nitunsat.stk", 3, std::nan("")), 22,
       "error reading double stack examples/basin/grids/./nitunsat.stkat row 10, column 10"},
      {"albedo beside the state file", poke("storage.ftz_0_albedo", 0, -9999), 71,
       "the grid albedo kept beside the storage content file in examples/basin/grids/storage.ftz_0_albedo at row 10, "
       "column 10" + hole},
      // Water on the surface of 1e300 mm once turned into NaN in 18 tables.
      {"water on the surface beyond any flood", poke("surfstor.bin", 0, 1e300), 22,
       "the water on the surface (mm) in examples/basin/grids/surfstor.bin at row 10, column 10: value 1e+300 out of "
       "range [-1e-06..1e+05]!"},
      // The uppermost snow layer with snow, or 4 for none of the three layers.
      {"snow layer index", poke("upperIndexSnow.bin", 0, 7), 71,
       "error in storage file content reading row 10, column 10:\nvalue 7 out of range [1..4] in storage file "
       "upperIndexSnow.bin"},
      {"outflow of the direct flow's storage",
       [](const testutil::ScratchDir& d) {
         ASSERT_TRUE(testutil::SetStateFileValue(d.file("grids/storage.ftz_0"), " (QDd[0][1])", "1e300"));
       },
       // (with overland flow the outflow is the step's net direct runoff, which may be below 0)
       71, "error in storage file content reading QDd:\nvalue 1e+300 out of range [-1e+05..1e+05] in storage file "
           "storage.ftz_0"},
      // The state as written, empty snow layers and all.
      {"as written", [](const testutil::ScratchDir&) {}, 0, "o.k."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScratchDir dir;
    testutil::CopyExampleBasin(dir.path());
    testutil::CopyOutputsToGrids(first.file("output_full"), dir.path());
    const std::string control = dir.file("basin_full.ctl");
    for (const std::string& missing : testutil::EditFile(control, testutil::ExampleStateReading()))
      ADD_FAILURE() << missing;
    ASSERT_TRUE(testutil::SetModelTime(control, {2, 0}, {2, 0}));
    c.spoil(dir);
    const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin_full.ctl"}, dir.path());
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos)
        << testutil::Tail(p.output);
  }
}

// The example's basin with its three top rows cut down to column 10 (zone grid and elevation model): a strip
// one cell wide, whose top cell neither the stencil nor the fill from computed neighbours reaches. Every
// cell of the basin has a slope in dem.$sl, whose header counts the 301 cells of the basin alone, and the
// soil columns of the strip keep their water contents within 0..1 without clipping.
TEST(Runs, AStripOneCellWideHasSlopesAndSoundSoilColumns) {
  testutil::ScratchDir dir;
  testutil::CopyExampleBasin(dir.path());
  int basin = 0;
  for (const char* grid : {"grids/zones.asc", "grids/dem.asc"}) {
    std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(dir.file(grid)));
    ASSERT_EQ(lines.size(), 26u) << grid;
    std::string text;
    basin = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i < 6) {
        text += lines[i] + "\n";
        continue;
      }
      std::istringstream row(lines[i]);
      std::string value, out;
      for (int c = 1; row >> value; ++c) {
        if (i < 9 && c != 10) value = "-9999";
        basin += value != "-9999" ? 1 : 0;
        out += (c > 1 ? "\t" : "") + value;
      }
      text += out + "\n";
    }
    testutil::WriteFile(dir.file(grid), text);
  }
  ASSERT_EQ(basin, 301);
  ASSERT_TRUE(testutil::SetModelTime(dir.file("basin.ctl"), {1, 0}, {1, 5}));
  const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, dir.path());
  ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  EXPECT_EQ(p.output.find("were clipped"), std::string::npos) << testutil::Tail(p.output);
  const std::string bytes = testutil::ReadFile(dir.file("output/dem.$sl"));
  ASSERT_EQ(bytes.size(), (12u + 400u) * sizeof(double));
  std::vector<double> v(12 + 400);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  EXPECT_EQ(v[6], 301.0);
  const std::vector<std::string> zone = testutil::Lines(testutil::ReadFile(dir.file("grids/zones.asc")));
  for (int r = 1; r <= 20; ++r) {
    std::istringstream row(zone[size_t(5 + r)]);
    double code = 0;
    for (int c = 1; row >> code; ++c) {
      if (code == -9999) continue;
      EXPECT_GE(v[size_t(12 + (r - 1) * 20 + c - 1)], 0.0) << r << "," << c;
    }
  }
}
