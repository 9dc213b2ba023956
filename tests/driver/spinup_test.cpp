// tavrelrzo with [SpinUp] on the example basin: repeated passes, the response-unit grids and the
// temperature pre-run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "longrun.h"
#include "process.h"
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
// appearance in rows from the top, with the master cell at each unit's first cell.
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
  const std::vector<double> units = AsciiGridValues(r.dir.file("output/All_HydrologicResponseUnits"));
  const std::vector<double> masters = AsciiGridValues(r.dir.file("output/Master_HydrologicResponseUnits"));
  ASSERT_EQ(units.size(), 400u);
  ASSERT_EQ(masters.size(), 400u);
  std::map<int, int> unitOfClass;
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
      const int cls = int(std::floor(dem[i] / 100));
      const bool isNew = !unitOfClass.count(cls);
      if (isNew) unitOfClass[cls] = int(unitOfClass.size()) + 1;
      EXPECT_EQ(units[i], unitOfClass[cls]) << row << " " << c;
      EXPECT_EQ(masters[i], isNew ? unitOfClass[cls] : -9999) << row << " " << c;
    }
  }
  EXPECT_GT(cells, 200);
  EXPECT_GE(unitOfClass.size(), 2u);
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
