// A run refused while it is built gives back everything its models made: a grid registered with a write
// code that sums, keeps extremes or sums over the vegetation period holds those grids in its registry
// entry, and a model gives them back only as it ends a run. Refused before that, they were lost (3.5 kB for
// one grid of the example), which the sanitizer build's leak check turns into another exit status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "examplecopy.h"
#include "testutil.h"

namespace {

// Every grid's write code with a vegetation-period sum, the minimum and maximum and the sum over the run in
// front of its own digit: every output grid holds all four grids of its entry.
std::string WithEveryPeriodGrid(const std::string& control) {
  std::istringstream in(control);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find_first_not_of("0123456789");
    if (end > 0 && end != std::string::npos && line.find("rite code") != std::string::npos)
      line = "131" + line.substr(end - 1);
    out += line + "\n";
  }
  return out;
}

}  // namespace

TEST(Construction, ARunRefusedWhileItIsBuiltGivesBackTheGridsOfItsWriteCodes) {
  struct Case {
    const char* label;
    const char* program;
    const char* control;
    const char* from;
    const char* to;
    const char* text;
  };
  const Case cases[] = {
      {"in the soil columns", TAVRELRZO, "basin.ctl", "\ncp_other.txt\n", "\n../grids/soil.asc\n",
       "the file examples/basin/output/../grids/soil.asc would be both a grid read by defaults (named "
       "examples/basin/grids/soil.asc there) and the control-point file 4 of unsatzon_model"},
      {"in special output, built last", TAVRELRZO, "basin.ctl", "filename = points.txt", "filename = qd.sta",
       "the file examples/basin/output/qd.sta of the special output \"elevation_and_slope\" is written by the "
       "table \"direct discharge [mm per Zone] (QD)_submodel:unsatzon_model\" already"},
      {"in the TOPMODEL-type soil model", TAVRELTKZ, "basin_tkz.ctl", "qi.sta 2001", "qd.sta 2001",
       "the statistics file examples/basin/output_tkz/qd.sta of the table \"gebildeter Interflow in mm je Zone "
       "(Summe aus QBB, QB und QI)_submodel:soil_model\" is written by the table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ExampleCopy r(c.program, c.control);
    const std::string control = WithEveryPeriodGrid(r.Control());
    ASSERT_NE(control, r.Control());
    const size_t at = control.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    r.WriteControl(c.control, std::string(control).replace(at, std::string(c.from).size(), c.to));
    const testutil::ProcessResult p = r.Run({c.control});
    EXPECT_EQ(p.exitCode, 103) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << testutil::Tail(p.output);
    EXPECT_EQ(r.Status(), "failed\nexit status 103");
  }
}
