// tavrelrzo with [SpinUp] on the example basin: repeated passes, the response-unit grids and the
// temperature pre-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "examplecopy.h"
#include "longrun.h"
#include "process.h"
#include "readmesnippet.h"
#include "tablebalance.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSteps = 120;  // hourly steps of the example basin: 1.6.2005 0 h to 5.6.2005 23 h

struct SpinUpRun {
  testutil::ScratchDir dir;
  SpinUpRun() {
    testutil::CopyExampleBasin(dir.path());
    // The response-unit grids are read back as text.
    std::string text = testutil::ReadFile(dir.file("basin.ctl"));
    text.replace(text.find("WriteAsciiGrids = 0"), 19, "WriteAsciiGrids = 1");
    testutil::WriteFile(dir.file("basin.ctl"), text);
  }
  // The example control file with a [SpinUp] section (and one piece replaced, when given).
  testutil::ProcessResult Run(const std::string& spinUp, const std::string& from = "", const std::string& to = "",
                              const std::string& input = "", const std::string& interruptAfter = "") {
    std::string text = testutil::ReadFile(dir.file("basin.ctl"));
    if (!from.empty()) {
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    testutil::WriteFile(dir.file("spinup.ctl"), text + "\n[SpinUp]\n" + spinUp);
    return testutil::RunProcess(TAVRELRZO, {"spinup.ctl"}, dir.path(), input, interruptAfter);
  }
  // Rows of the special output: one per step after three head lines.
  size_t Steps() const { return testutil::Lines(testutil::ReadFile(dir.file("output/points.txt"))).size() - 3; }
};

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; ++at) ++n;
  return n;
}

using testutil::AsciiGridValues;

}  // namespace

// Three passes over the period; the elevation in classes of 100 m makes the units, numbered by first
// appearance in rows from the top, with the master cell at each unit's first cell. The cells of the brook
// (river links 1 and 2) form units apart from the others, and each cell of the fixed head at the outlet is
// a unit of its own.
TEST(SpinUp, RepeatsThePeriodWithResponseUnitsOfTheElevation) {
  SpinUpRun r;
  const testutil::ProcessResult p = r.Run(
      "1   switch: repeat the period\n0 3   no pre-run, three passes\n1   one grid\n[elevation_model] 100 linear\n");
  ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  EXPECT_EQ(r.Steps(), size_t(3 * kSteps));
  EXPECT_NE(p.output.find("SpinUp reached end of defined time range for run #1, resetting inputs and starting again "
                          "now (repetition 2 of 3)"),
            std::string::npos);
  EXPECT_NE(p.output.find("SpinUp reached end of defined time range for run #2, resetting inputs and starting again "
                          "now (repetition 3 of 3)"),
            std::string::npos);
  EXPECT_EQ(Count(p.output, "SpinUp reached end of defined time range"), 2u);

  const std::vector<double> zone = AsciiGridValues(r.dir.file("grids/zones.asc"));
  const std::vector<double> dem = AsciiGridValues(r.dir.file("grids/dem.asc"));
  const std::vector<double> rivers = AsciiGridValues(r.dir.file("grids/river_links.asc"));
  const std::vector<double> fixedHead = AsciiGridValues(r.dir.file("grids/gw_fixed_head.asc"));
  const std::vector<double> units = AsciiGridValues(r.dir.file("output/All_HydrologicResponseUnits"));
  const std::vector<double> masters = AsciiGridValues(r.dir.file("output/Master_HydrologicResponseUnits"));
  ASSERT_EQ(units.size(), 400u);
  ASSERT_EQ(masters.size(), 400u);
  std::map<int, int> unitOfClass;  // class + 100 x river link, or -1 - cell for a fixed head
  int cells = 0;
  for (int row = 0; row < 20; ++row) {
    int first = 20, last = -1;
    for (int c = 0; c < 20; ++c)
      if (zone[size_t(row * 20 + c)] != -9999) first = std::min(first, c), last = std::max(last, c);
    for (int c = 0; c < 20; ++c) {
      const size_t i = size_t(row * 20 + c);
      if (c < first || c > last) {  // outside the active columns the grids keep 0
        EXPECT_EQ(units[i], 0) << row << " " << c;
        continue;
      }
      if (zone[i] == -9999) {
        EXPECT_EQ(units[i], -9999);
        EXPECT_EQ(masters[i], -9999);
        continue;
      }
      ++cells;
      const int cls = fixedHead[i] != -9999 ? -1 - int(i)
                                             : int(std::floor(dem[i] / 100)) + 100 * std::max(0, int(rivers[i]));
      const bool isNew = !unitOfClass.count(cls);
      if (isNew) unitOfClass[cls] = int(unitOfClass.size()) + 1;
      EXPECT_EQ(units[i], unitOfClass[cls]) << row << " " << c;
      EXPECT_EQ(masters[i], isNew ? unitOfClass[cls] : -9999) << row << " " << c;
    }
  }
  EXPECT_GT(cells, 200);
  EXPECT_GE(unitOfClass.size(), 7u);
}

TEST(SpinUp, SwitchAndRepeatCountDecideTheSteps) {
  struct Case {
    const char* section;
    size_t steps;
  };
  const Case cases[] = {
      {"2\n0 3\n1\n[elevation_model] 100 linear\n", kSteps},  // only switch 1 repeats
      {"1\n0 0\n1\n[elevation_model] 100 linear\n", 0},       // no pass at all
      {"0\n", kSteps},                                        // off
  };
  for (const Case& c : cases) {
    SpinUpRun r;
    const testutil::ProcessResult p = r.Run(c.section);
    EXPECT_EQ(p.exitCode, 0) << c.section << p.output;
    EXPECT_EQ(r.Steps(), c.steps) << c.section;
    EXPECT_EQ(p.output.find("SpinUp reached end"), std::string::npos);
  }
}

// The temperature pre-run needs the temperature as first input and the heat transfer of the unsaturated
// zone, switched off here.
TEST(SpinUp, PreRunFailures) {
  {
    SpinUpRun r;
    const testutil::ProcessResult p =
        r.Run("1\n1 2\n1\n[elevation_model] 100 linear\n", "[heat_transfer]\n1", "[heat_transfer]\n0");
    EXPECT_EQ(p.exitCode, 180) << p.output;
    EXPECT_NE(p.output.find("heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!"),
              std::string::npos);
    EXPECT_NE(p.output.find("Exception in Modellapplication::run() caught!"), std::string::npos);
    EXPECT_NE(p.output.find("Program aborted with exit code 1040"), std::string::npos);
  }
  {
    SpinUpRun r;
    const testutil::ProcessResult p = r.Run("1\n1 2\n1\n[elevation_model] 100 linear\n",
                                            "temperature\nprecipitation_idw\n", "precipitation_idw\ntemperature\n");
    EXPECT_EQ(p.exitCode, 175) << p.output;
    EXPECT_NE(p.output.find("temperature interpolation not found. This is required for pre-SpinUp! (no regions "
                            "should be used for pre-SpinUp)"),
              std::string::npos);
  }
}

// "Cancel with next interval" ends the run after the current step, whatever passes remain.
TEST(SpinUp, CancelEndsAllPasses) {
  SpinUpRun r;
  // The example driven by a long temperature series alone, so that the Ctrl-C comes during the first pass.
  testutil::MakeLongRun(r.dir.path());
  testutil::WriteFile(r.dir.file("basin.ctl"), testutil::ReadFile(r.dir.file("long.ctl")));
  const testutil::ProcessResult p =
      r.Run("1\n0 3\n1\n[elevation_model] 100 linear\n", "", "", "1\n", "temperature 1.6.2005 5. h");
  EXPECT_EQ(p.exitCode, 99) << p.output.substr(0, 2000);
  EXPECT_NE(p.output.find("Ctrl-C: cancel the model?"), std::string::npos);
  EXPECT_EQ(p.output.find("SpinUp reached end"), std::string::npos);
  EXPECT_NE(p.output.find("reached end of simulation sucessfully"), std::string::npos);
}

// SpinUp with the fixed head at the example's outlet, with groundwater and without, against the run of the
// same days without SpinUp. The units are the README's (the elevation in classes of 100 m): the basin's
// balance closes from the tables at every step of every pass and across the passes, the fixed head passes
// in each pass about what it passes in the run (the cell computes its own column: as a member of a unit
// it drained a whole column through the boundary every sub-step, 23 times the run's), and the first pass,
// from the run's start state, gives runoff of the order of the run's. The later passes start from the
// storages the passes before left (the five days store 12 mm), so their runoff is the spin-up's own.
// With a pit dug into the valley's side (row 15, column 5, at 540 m in place of 589.5 m) water stands on the
// surface from the third day, which overland flow leaves on the cells it reaches: the unit's master takes
// the unit's water there, through silting-up or, with silting-up off, straight into its column.
// basin_glacier.ctl's ice lies on cells whose elevation classes hold cells without glacier too: the glacier
// cells form units of their own, and the balance closes with the water the glaciers give (when a unit
// mixed them, the snow melting on its cells without glacier under a glacier master reached no store: the
// balance missed up to 2.0 mm a step while the snow of 3 June melted, 21 mm in each pass). The README's
// dynamic glaciers in basin.ctl with their yearly update at the end of 3 June in a cold spell
// (testutil::ColdGlacierYear), which grows the glaciers and starts new ones on open cells: every cell is a
// unit of its own, and the balance closes with the glaciers' water as a store (when the units held on, the
// update, made at the masters alone, missed 4.6 mm in its row).
struct SpinUpCase {
  const char* name;
  bool groundwater, pit, siltingUp;
  bool glaciers = false;  // basin_glacier.ctl: ice on the valley's upper rim, whose cells share elevation classes
  bool dynamicGlaciers = false;  // basin.ctl with the README's dynamic glaciers and a yearly update in each pass
};

void PrintTo(const SpinUpCase& k, std::ostream* os) { *os << k.name; }

class SpinUpBalance : public ::testing::TestWithParam<SpinUpCase> {};

TEST_P(SpinUpBalance, ClosesAtEveryStepOfEveryPass) {
  const SpinUpCase& k = GetParam();
  // Under the sanitizers the first three days (29 mm of rain) twice, else the five days three times.
  const int days = testutil::UnderSanitizers(3, 5), passes = testutil::UnderSanitizers(2, 3);
  const int steps = 24 * days;
  testutil::ExampleCopy example(TAVRELRZO, k.glaciers ? "basin_glacier.ctl" : "basin.ctl");
  const std::string output = k.glaciers ? "output_glacier/" : "output/";
  if (k.dynamicGlaciers) testutil::PasteReadmeDynamicGlaciers(example.dir.path(), testutil::ColdGlacierYear(), "basin.ctl");
  std::string text = example.Control();
  testutil::EndExampleAfterDay(text, days);
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  if (!k.groundwater) replace("[groundwater_flow]\n1 ", "[groundwater_flow]\n0 ");
  if (!k.siltingUp) replace("[SiltingUpModel]\n1 ", "[SiltingUpModel]\n0 ");
  if (k.pit) {
    std::string dem = testutil::ReadFile(example.dir.file("grids/dem.asc"));
    std::vector<std::string> lines = testutil::Lines(dem);
    std::istringstream row(lines[6 + 14]);
    std::vector<std::string> values;
    for (std::string v; row >> v;) values.push_back(v);
    ASSERT_EQ(values[4], "589.5");
    values[4] = "540";
    lines[6 + 14].clear();
    for (const std::string& v : values) lines[6 + 14] += v + "\t";
    dem.clear();
    for (const std::string& line : lines) dem += line + "\n";
    testutil::WriteFile(example.dir.file("grids/dem.asc"), dem);
  }
  std::string spinUp = text;
  spinUp.replace(spinUp.find(output), output.size(), "spinup/");
  spinUp += "\n[SpinUp]\n1\n0 " + std::to_string(passes) + "\n1\n[elevation_model] 100 linear\n";
  example.WriteControl("run.ctl", text);
  example.WriteControl("spinup.ctl", spinUp);
  fs::create_directory(example.dir.file("spinup"));
  // The run without SpinUp is the measure of the first pass; the pits are there for the balance alone.
  for (const char* control : {"run.ctl", "spinup.ctl"}) {
    if (k.pit && std::string(control) == "run.ctl") continue;
    const testutil::ProcessResult p = example.Run({control});
    ASSERT_EQ(p.exitCode, 0) << control << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  }

  const std::string run = example.dir.file("examples/basin/" + output), spin = example.dir.file("examples/basin/spinup");
  std::vector<testutil::BasinSeries> stores, outflows;
  // Dynamic glaciers: overland flow is off (uztransit.sta holds the runoff on its way), the snow cover off
  // the glaciers and their mass balance hold the snow.
  for (const char* table : {"sb2.sta", "pond.sta", k.dynamicGlaciers ? "noglac.sta" : "storage.sta", "si.sta",
                            k.dynamicGlaciers ? "uztransit.sta" : "srstor.sta", k.dynamicGlaciers ? "gmb.sta" : "srtransit.sta",
                            "network.sta", "gwpending.sta", "gwlower.sta"})
    if (k.groundwater || std::string(table).rfind("gw", 0) != 0) stores.push_back(testutil::ReadBasinTable(spin, table));
  outflows.push_back(testutil::ReadBasinTable(spin, "etr.sta"));
  outflows.push_back(testutil::ReadBasinTable(spin, "routed.sta", true));
  if (k.groundwater) outflows.push_back(testutil::ReadBasinTable(spin, "gwbound.sta"));
  outflows.push_back(testutil::ReadAbstraction(spin, "abstraction1.txt", 3.32, 3600));
  if (k.glaciers) {
    // The water the glaciers give: their runoff less the snow melt on them, which the snow cover held.
    testutil::BasinSeries glacierRunoff = testutil::ReadBasinTable(spin, "qglac.sta");
    for (double& mm : glacierRunoff.mm) mm = -mm;
    outflows.push_back(glacierRunoff);
    outflows.push_back(testutil::ReadBasinTable(spin, "qglac_qsgl_.sta"));
  }
  if (k.dynamicGlaciers) {
    // What the glaciers' storages give less all that entered them, and the water of the ground the update
    // gave the glaciers (negative: it leaves the soil's tables).
    for (const char* table : {"qglac.sta", "sb2_immo.sta"}) {
      testutil::BasinSeries in = testutil::ReadBasinTable(spin, table);
      for (double& mm : in.mm) mm = -mm;
      outflows.push_back(in);
    }
    for (const char* table : {"qfirn.sta", "qice.sta", "qsnowglac.sta"}) outflows.push_back(testutil::ReadBasinTable(spin, table));
  }
  ASSERT_EQ(outflows[1].mm.size(), size_t(passes * steps));
  testutil::ExpectBalanceCloses(testutil::ReadBasinTable(spin, "precipitation.sta"), stores, {}, outflows);
  if (k.pit) {
    // Water stood on the surface in the pit.
    const testutil::BasinSeries surface = testutil::ReadBasinTable(spin, "srstor.sta");
    EXPECT_GT(*std::max_element(surface.mm.begin(), surface.mm.end()), 0.01);
    return;
  }

  // Sums of a table's basin series over each pass.
  auto perPass = [&](const testutil::BasinSeries& s) {
    std::vector<double> sums(size_t(passes), 0.0);
    for (size_t t = 0; t < s.mm.size(); ++t) sums[std::min(t / size_t(steps), size_t(passes - 1))] += s.mm[t];
    return sums;
  };
  const double runoff = perPass(testutil::ReadBasinTable(run, "routed.sta", true))[0];
  const std::vector<double> passRunoff = perPass(outflows[1]);
  EXPECT_GT(passRunoff[0], 0.5 * runoff);
  EXPECT_LT(passRunoff[0], 2.0 * runoff);
  if (k.groundwater) {
    const double boundary = perPass(testutil::ReadBasinTable(run, "gwbound.sta"))[0];
    const std::vector<double> passBoundary = perPass(outflows[2]);
    EXPECT_NEAR(passBoundary[0], boundary, 0.05 * boundary);
    for (int p = 1; p < passes; ++p) EXPECT_LT(passBoundary[size_t(p)], 1.5 * boundary) << "pass " << p + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(SpinUp, SpinUpBalance,
                         ::testing::Values(SpinUpCase{"WithGroundwater", true, false, true},
                                           SpinUpCase{"WithoutGroundwater", false, false, true},
                                           SpinUpCase{"WaterStandingInAPit", true, true, true},
                                           SpinUpCase{"WaterStandingInAPitWithoutSiltingUp", true, true, false},
                                           SpinUpCase{"WithStaticGlaciers", true, false, true, true},
                                           SpinUpCase{"WithDynamicGlaciersResized", true, false, true, false, true}),
                         [](const ::testing::TestParamInfo<SpinUpCase>& info) { return info.param.name; });
