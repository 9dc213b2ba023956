// tavreltkz continues a run of the example basin exactly from the state an earlier run left: split at
// midnight and in the middle of a day, every file the parts write is the one run's; a state no run wrote
// ends the run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "readmesnippet.h"
#include "testutil.h"
#include "warmstart.h"

namespace {

// The switches that make basin_tkz.ctl read the state of an earlier run: the soil model's grids and its
// block of the state file (with routing's, evapotranspiration's and the snow model's), the root-zone
// storage, the snow cover and the interception storage.
testutil::Edits TkzStateReading() {
  return {{"0      read control parameter for storage grids: start from the values above",
           "1      read control parameter for storage grids: the grids and the state file of an earlier run"},
          {"3   write code: at the end of the run (state for a warm start)\n0   read code: not read from a file",
           "3   write code: at the end of the run (state for a warm start)\n1   read code: from the file"},
          {"0               start without snow", "1               read the snow state"},
          {"0      start with empty storages", "1      read the storages"}};
}

std::vector<std::string> TkzStateFiles() {
  return {"sd.bin",    "suz.bin",    "sif.bin",   "sbia.bin", "nfkia.bin",      "ssp.bin",       "soilstor.bin",
          "days.bin",  "age.bin",    "solid.bin", "liquid.bin", "total.bin",     "si.bin",        "si_Layer_1.bin",
          "state_tkz.ftz",
          "state_tkz.ftz_SSDTemp", "state_tkz.ftz_albedo",
          // kept beside the state file: the root zone as the soil step left it, its capacity of the day and
          // the largest direct flow of the run so far
          "state_tkz.ftz_SBold", "state_tkz.ftz_nFK", "state_tkz.ftz_peakflow"};
}

// The grids of the permafrost rule beside the state file: the snow-free and the snow-cover days, the thaw
// depth and the root depth of layer 1 as the thaw left it.
std::vector<std::string> PermafrostStateFiles(const std::string& stateFile) {
  std::vector<std::string> files;
  for (const char* g : {"SnowFreeDaysGrid", "SnowCoverDaysGrid", "PermafrostThawDepth", "root_depth1"})
    files.push_back(stateFile + "_" + g);
  return files;
}

}  // namespace

// The README's [permafrost] snippet (α 0.05 m per √day, the ground thawed 0.1 m deep at the start): the thaw
// runs on through the five snow-free days and caps the roots, whose root zone follows it, so a part that
// started the count afresh would differ in nearly every output. Split at 23 h of day 2, the step whose start
// rescales the root zone to the land use of the next day (from the root depth the thaw left), and at 9 h
// of day 4, in the middle of a day whose roots the thaw caps.
TEST(TkzWarmStart, APartedRunWithPermafrostWritesWhatOneRunWrites) {
  std::vector<std::string> files = TkzStateFiles();
  for (const std::string& f : PermafrostStateFiles("state_tkz.ftz")) files.push_back(f);
  const testutil::WarmStartRuns runs(
      testutil::ExampleProgram{TAVRELTKZ, "basin_tkz.ctl"}, {}, TkzStateReading(), files, {{2, 23}, {4, 9}}, {1, 0},
      {5, 23}, [](const testutil::ScratchDir& d) { testutil::PasteReadmePermafrost(d.path(), "basin_tkz.ctl", 0.05, 0.1); });
  for (const std::string& p : runs.problems)
    if (p.find("bytes differ: soil.$fk") == std::string::npos) ADD_FAILURE() << p;
  // The thaw depth deepens throughout.
  const std::string thaw = testutil::ReadFile(runs.whole.file("output_tkz/thawdepth.sta"));
  EXPECT_NE(thaw.find("2005\t 6\t 5\t23\t0.1"), std::string::npos) << thaw.substr(thaw.size() - 200);
}

// The energy-balance snow (method 5 with the README's extra block, its pack and surface temperatures
// written at the end with code 3 and read with the snow cover) beside the static glaciers of
// basin_glacier.ctl. A glacier cell's snow melts by the glacier's index and never gets a temperature: the
// state holds it unset (nodata), and a warm start reads it back unset. Read as 0 degrees C, the 34 glacier
// cells entered the temperature tables and grids of the continued run (the example's five days split at 20 h
// of day 2: snowtemp.sta 266.44 K against 265.68 K in the first row, tavrelrzo's basin_glacier.ctl with the
// same snow 267.00 K against 266.30 K). Here split while the snow falls, after a cold start at 14 h of day 2.
TEST(TkzWarmStart, AnUnsetSnowTemperatureStaysUnsetAcrossAWarmStart) {
  auto prepare = [](const testutil::ScratchDir& d) {
    const std::string glacier = testutil::ReadFile(d.file("basin_glacier.ctl"));
    const size_t line = glacier.find("ice_firn.asc ice_firn 0");
    ASSERT_NE(line, std::string::npos);
    std::string control = testutil::ReadFile(d.file("basin_tkz.ctl"));
    testutil::AddStandardGrids(control, {glacier.substr(line, glacier.find('\n', line) - line)});
    control += "\n" + glacier.substr(glacier.find("[ice_firn]"));
    const std::string readSwitch = "0               start without snow\n";
    const size_t at = control.find(readSwitch);
    ASSERT_NE(at, std::string::npos);
    control.insert(at + readSwitch.size(), testutil::SnippetOf("The extra block of [snow_model]").text);
    testutil::WriteFile(d.file("basin_tkz.ctl"), control);
  };
  const testutil::Edits energyBalance = {
      {"1      method: temperature index", "5      method: energy balance"},
      {"snowtemp.asc       snow pack temperature grid\n0", "snowtemp.asc       snow pack temperature grid\n3"},
      {"surftemp.asc       snow surface temperature grid\n0", "surftemp.asc       snow surface temperature grid\n3"}};
  std::vector<std::string> files = TkzStateFiles();
  for (const char* f : {"snowtemp.asc", "surftemp.asc"}) files.push_back(f);
  const testutil::WarmStartRuns runs(testutil::ExampleProgram{TAVRELTKZ, "basin_tkz.ctl"}, energyBalance,
                                     TkzStateReading(), files, {{2, 20}}, {2, 14}, {3, 2}, prepare);
  for (const std::string& p : runs.problems)
    if (p.find("bytes differ: soil.$fk") == std::string::npos) ADD_FAILURE() << p;
  // The glacier cells (the top row's among them) are unset in the state; the snow cover's cells are not.
  const std::string state = testutil::ReadFile(runs.whole.file("output_tkz/snowtemp.asc"));
  auto cell = [&](size_t row, size_t column) {  // from 1; the header holds 12 doubles
    double v = 0;
    const size_t at = 96 + ((row - 1) * 20 + column - 1) * sizeof v;
    if (state.size() >= at + sizeof v) std::memcpy(&v, state.data() + at, sizeof v);
    return v;
  };
  EXPECT_EQ(state.size(), 96u + 400u * 8u);
  EXPECT_EQ(cell(1, 8), -9999.0);  // ice
  EXPECT_GT(cell(11, 10), 250.0);  // the snow cover of a soil cell
}

// A warm start from a state written before the permafrost rule's grids were kept beside the state file says
// so in one WARNING and counts the snow-free days afresh from the thaw depth grid, as a cold start does: the
// first step of day 2 thaws as the first step of the run did (α 0.05 m per √day, 0.1 m at the start).
TEST(TkzWarmStart, AStateWithoutThePermafrostGridsCountsAfresh) {
  testutil::ScratchDir first, second;
  for (const testutil::ScratchDir* d : {&first, &second}) {
    testutil::CopyExampleBasin(d->path());
    testutil::PasteReadmePermafrost(d->path(), "basin_tkz.ctl", 0.05, 0.1);
  }
  ASSERT_TRUE(testutil::SetModelTime(first.file("basin_tkz.ctl"), {1, 0}, {1, 23}));
  const testutil::ProcessResult made = testutil::RunProcess(TAVRELTKZ, {"basin_tkz.ctl"}, first.path());
  ASSERT_EQ(made.exitCode, 0) << testutil::Tail(made.output);
  testutil::CopyOutputsToGrids(first.file("output_tkz"), second.path());
  for (const std::string& f : PermafrostStateFiles("state_tkz.ftz")) {
    ASSERT_TRUE(std::filesystem::exists(second.file("grids/" + f))) << f;
    std::filesystem::remove(second.file("grids/" + f));
  }
  for (const std::string& missing : testutil::EditFile(second.file("basin_tkz.ctl"), TkzStateReading()))
    ADD_FAILURE() << missing;
  ASSERT_TRUE(testutil::SetModelTime(second.file("basin_tkz.ctl"), {2, 0}, {2, 3}));
  const testutil::ProcessResult p = testutil::RunProcess(TAVRELTKZ, {"basin_tkz.ctl"}, second.path());
  ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  EXPECT_EQ(testutil::MarkedWarnings(p.output), 2) << p.output;  // and the missing flow travel time grid
  EXPECT_NE(p.output.find("WARNING: in snow model: no permafrost state beside the storage content file "
                          "(examples/basin/grids/state_tkz.ftz_SnowFreeDaysGrid is missing): the snow-free days "
                          "start from the thaw depth grid, as at a cold start"),
            std::string::npos)
      << testutil::Tail(p.output);
  auto firstRow = [](const std::string& table) {
    const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(table));
    return lines.size() > 3 ? lines[3].substr(lines[3].find_first_of("0123456789", 14)) : std::string();
  };
  const std::string cold = firstRow(first.file("output_tkz/thawdepth.sta"));
  EXPECT_EQ(cold, "0.1005\t0.1005\t0.1005");
  EXPECT_EQ(firstRow(second.file("output_tkz/thawdepth.sta")), cold);
}

// Split at midnight (day 3, while the subbasins' mean deficits still fall after the rain of day 2) and at
// noon of day 4: the saturation deficit of each subbasin, its delayed base flow, the root zone before
// evapotranspiration, the day's root-zone capacity and the peak flow carry over with the grids.
TEST(TkzWarmStart, APartedRunWritesWhatOneRunWrites) {
  const testutil::WarmStartRuns runs(testutil::ExampleProgram{TAVRELTKZ, "basin_tkz.ctl"}, {}, TkzStateReading(),
                                     TkzStateFiles(), {{3, 0}, {4, 12}});
  // The set-up writes the root zone's capacity from the soil table at the root depth of the run's first day
  // when a run starts ("soil.$fk"): each part's describes its own start.
  for (const std::string& p : runs.problems)
    if (p.find("bytes differ: soil.$fk") == std::string::npos) ADD_FAILURE() << p;
}

// A warm start goes on from a state that holds a value at every cell of the basin, in a range a run reaches:
// a nodata cell inside the basin of any state grid (once taken for a number of mm) or a stored outflow no
// run gives ends the run at set-up with the state's code, naming grid or value, file and cell. The state is
// the example's first day.
TEST(TkzWarmStart, AStateNoRunWroteEndsWithItsCode) {
  namespace fs = std::filesystem;
  testutil::ScratchDir first;
  testutil::CopyExampleBasin(first.path());
  ASSERT_TRUE(testutil::SetModelTime(first.file("basin_tkz.ctl"), {1, 0}, {1, 23}));
  const testutil::ProcessResult made = testutil::RunProcess(TAVRELTKZ, {"basin_tkz.ctl"}, first.path());
  ASSERT_EQ(made.exitCode, 0) << made.output;

  // The cell at row 10, column 10 (inside the basin) of a state grid set to nodata.
  auto hole = [](const char* file) {
    return [=](const testutil::ScratchDir& d) {
      ASSERT_TRUE(testutil::SetBinaryCell(d.file(std::string("grids/") + file), 10, 10, 0, -9999)) << file;
    };
  };
  const std::string computed = " at row 10, column 10: nodata inside the basin, where the run that wrote it computed "
                               "a value: a state read for a warm start needs a value at every cell of the basin!";
  struct Case {
    const char* what;
    std::function<void(const testutil::ScratchDir&)> spoil;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"saturation deficit", hole("sd.bin"), 71,
       "the grid saturation_deficite in examples/basin/grids/sd.bin" + computed},
      {"interception", hole("si.bin"), 71,
       "the interception storage (mm) in examples/basin/grids/si.bin" + computed},
      {"snow cover", hole("total.bin"), 71,
       "the total snow storage (mm) in examples/basin/grids/total.bin" + computed},
      {"root zone beside the state file", hole("state_tkz.ftz_SBold"), 71,
       "the grid SBold kept beside the storage content file in examples/basin/grids/state_tkz.ftz_SBold" + computed},
      {"outflow of the direct flow's storage",
       [](const testutil::ScratchDir& d) {
         ASSERT_TRUE(testutil::SetStateFileValue(d.file("grids/state_tkz.ftz"), " (QD[1], SDmean, QBB)", "1e300"));
       },
       71, "error in storage file content reading QD:\nvalue 1e+300 out of range [-1e-06..1e+05] in storage file "
           "state_tkz.ftz"},
      {"as written", [](const testutil::ScratchDir&) {}, 0, "o.k."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScratchDir dir;
    testutil::CopyExampleBasin(dir.path());
    testutil::CopyOutputsToGrids(first.file("output_tkz"), dir.path());
    const std::string control = dir.file("basin_tkz.ctl");
    for (const std::string& missing : testutil::EditFile(control, TkzStateReading())) ADD_FAILURE() << missing;
    ASSERT_TRUE(testutil::SetModelTime(control, {2, 0}, {2, 0}));
    c.spoil(dir);
    const testutil::ProcessResult p = testutil::RunProcess(TAVRELTKZ, {"basin_tkz.ctl"}, dir.path());
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos)
        << testutil::Tail(p.output);
  }
}

// The README's dynamic glaciers with their yearly update at the end of 3 June in a cold spell
// (testutil::ColdGlacierYear: the glaciers grow, new ones start, and the soil leaves the ground they take).
// Their state belongs to the end state: the glacier grids as the update left them (written with write code 3
// under the names the next part reads), the firn stack, the two mass balance grids and the snow on the
// glacier part (read with the read grid parameter 1 of [ice_firn]), the outflows of the three storages in the
// snow model's block, and the soil's share of each cell with the water moved by the resizing, which the row
// after the update books (in the soil model's block when a part ends with the update). Split right after
// the update (the part before ends with it) and at 13 h of day 2.
TEST(TkzWarmStart, APartedRunWithDynamicGlaciersWritesWhatOneRunWrites) {
  testutil::Edits reading = TkzStateReading();
  for (const char* grid : {"glacierized", "glacier_codes"})
    reading.push_back({std::string(grid) + ".asc ", std::string(grid) + ".bin "});
  reading.push_back({"0              read grid parameter", "1              read grid parameter"});
  std::vector<std::string> files = TkzStateFiles();
  for (const char* f : {"glacierized.bin", "glacier_codes.bin", "firn.stk", "gmb.bin", "gmbold.bin", "solidglac.bin",
                        "liquidglac.bin", "totalglac.bin"})
    files.push_back(f);
  const testutil::WarmStartRuns runs(
      testutil::ExampleProgram{TAVRELTKZ, "basin_tkz.ctl"}, {}, reading, files, {{2, 13}, {4, 0}}, {1, 0}, {5, 23},
      [](const testutil::ScratchDir& d) {
        testutil::TextEdits edits = testutil::ColdGlacierYear();
        for (const char* grid : {"GlacierizedCells", "GlacierCodes"}) {
          const std::string file = grid == std::string("GlacierCodes") ? "glacier_codes" : "glacierized";
          edits.push_back({file + ".asc " + grid + " 0",
                           file + ".asc " + grid + " 0 writecode = 3 outname = " + file + ".bin"});
        }
        testutil::PasteReadmeDynamicGlaciers(d.path(), edits);
      });
  for (const std::string& p : runs.problems)
    if (p.find("bytes differ: soil.$fk") == std::string::npos) ADD_FAILURE() << p;
  // The update moved water between the ground and the glaciers.
  const std::string moved = testutil::ReadFile(runs.whole.file("output_tkz/resized.sta"));
  EXPECT_EQ(moved.find("2005\t 6\t 4\t 0\t0.00000\t0.00000\t0.00000"), std::string::npos);
}
