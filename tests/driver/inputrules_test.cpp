// Inputs that break a rule of their file, run by tavrelrzo on the example basin: each ends with its code and
// a FATAL entry that names the file, the place and what was expected, and the console ends with that
// reason after the line of the exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "examplecopy.h"
#include "process.h"
#include "testutil.h"

using testutil::ProcessResult;

namespace {

struct RuleRun : testutil::ExampleCopy {
  RuleRun() : ExampleCopy(TAVRELRZO, "basin.ctl") {}
};

// Replaces the first `from` in the file `name` of the copy by `to`.
void ReplaceInFile(const RuleRun& r, const std::string& name, const std::string& from, const std::string& to) {
  std::string text = testutil::ReadFile(r.dir.file(name));
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  testutil::WriteFile(r.dir.file(name), text);
}

}  // namespace

TEST(InputRules, ABrokenRuleEndsTheRunNamingThePlace) {
  struct Case {
    const char* what;
    std::function<void(RuleRun&)> change;
    int status;
    std::string text;  // the reason, as the FATAL entry and the console's last lines give it
  };
  auto control = [](const std::string& from, const std::string& to) {
    return [from, to](RuleRun& r) { ReplaceInFile(r, "basin.ctl", from, to); };
  };
  const std::string hours = ": a row carries the date and hour in which its step begins (hours 0 to 23), so the "
                            "row of the first step carries the start hour";
  const Case cases[] = {
      // A list of the soil table has one value per horizon, or one for all of them.
      {"a thickness missing", control("layers = 3 4 5; thickness = 0.1 0.15 0.3;", "layers = 3 4 5; thickness = 0.1 0.15;"),
       30,
       "soil table code 1: \"thickness\" holds 2 values for 3 horizons (\"layers\" has one count per horizon): "
       "give one value per horizon, or a single value for all of them!"},
      {"a conductivity too many", control("ksat = 2e-5 1e-5 4e-6;", "ksat = 2e-5 1e-5 4e-6 1e-6;"), 30,
       "soil table code 1: \"ksat\" holds 4 values for 3 horizons"},
      // A control point in a cell outside the basin has no column to follow.
      {"soil control point outside the basin", control("10 12           control point", "1 1             control point"),
       8, "unsatzon_model:\nthe control point (row 1, column 1) lies in a cell outside the basin: the zone grid "},
      {"groundwater control point outside the basin", control("10 12  control point", "20 20  control point"), 8,
       "groundwater_flow:\nthe control point (row 20, column 20) lies in a cell outside the basin: the zone grid "},
      // The tables per subbasin: the code line reaches the largest code, each line holds a value per code.
      {"soil columns' code line short",
       control("1 2             subbasin codes\n2 1.5", "1               subbasin codes\n2 1.5"), 10,
       "[unsatzon_model]: the line of subbasin codes of the table per subbasin ends after code 1, but the zone grid "},
      {"silting-up code line short",
       control("1 2             subbasin codes\n0.25 0.25", "1               subbasin codes\n0.25 0.25"), 10,
       "[SiltingUpModel]: the line of subbasin codes of the table per subbasin ends after code 1, but the zone grid "},
      {"a stray cell of code 3",
       [](RuleRun& r) {
         ReplaceInFile(r, "grids/zones.asc", "-9999\t1\t1\t1\t1\t2", "-9999\t3\t1\t1\t1\t2");
       },
       10, "holds subbasin code 3 (at row 1, column 7, for one): it lists codes of the zone grid rising up to its "
           "largest one, each once (a code left out takes the values of the code before it); the run ends"},
      {"a storage constant missing", control("2 1.5           kelsqd", "2               kelsqd"), 10,
       "[unsatzon_model]: the line of kelsqd in the table per subbasin holds 1 value, but the line of subbasin codes "
       "gives 2 codes: a line holds one value for each code given; the run ends"},
      {"a rain pause missing", control("0.25 0.25       minimum rain pause", "0.25            minimum rain pause"), 10,
       "[SiltingUpModel]: the line of RainPause (minimum rainpause) in the table per subbasin holds 1 value, but "
       "the line of subbasin codes gives 2 codes"},
      // Hour stamps 1 to 24 leave the start hour without its row.
      {"a station file stamped with the hour that ends the step",
       [](RuleRun& r) {
         ReplaceInFile(r, "meteo/temperature.txt", "2005\t6\t1\t0\t", "2005\t6\t1\t1\t");
       },
       51, "temperature.txt holds no row dated 1.6.2005, hour 0, the start of [model_time]; its first data row "
           "(line 6) is dated 1.6.2005, hour 1" + hours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleRun r;
    c.change(r);
    const ProcessResult p = r.Run({"basin.ctl"});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    const size_t fatal = p.output.find(c.text);
    EXPECT_NE(fatal, std::string::npos) << testutil::Tail(p.output);
    // The console repeats the reason after the exception's line, before the exit code.
    const std::string caught = "Exception " + std::to_string(c.status) + " caught at top level!\nThe run failed: ";
    const size_t last = p.output.find(caught);
    ASSERT_NE(last, std::string::npos) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text, last), std::string::npos) << testutil::Tail(p.output);
    EXPECT_LT(fatal, last);
    EXPECT_NE(p.output.find("\nProgram aborted with exit code " + std::to_string(c.status) + "\n", last),
              std::string::npos);
    EXPECT_TRUE(r.WellFormed());
  }
}

// A line of a table per subbasin is read as written: values beyond the codes on its line, before or after a
// "&" that continues it, and codes given again over it, end the run with code 10 naming the line of the control file
// as the user wrote it (the copy the models read leaves out its comments and symbol definitions).
TEST(InputRules, ATablePerSubbasinIsReadAsWritten) {
  struct Case {
    const char* what;
    const char* program;
    const char* control;
    std::string from, to;
    std::string where;  // the line of `to` that the entry names
    std::string text;   // the entry from "line <n>" on
    std::string before = "";  // the entry up to the control file's name
  };
  const std::string codes = "the line of subbasin codes of the table per subbasin ";
  const std::string goesOn = " in the table per subbasin holds 3 values and goes on over a \"&\", but the line of "
                             "subbasin codes gives 2 codes: a line holds one value for each code given, and a \"&\" "
                             "after them continues them on the next line; the run ends";
  const std::string beyond = " in the table per subbasin holds 3 values, but the line of subbasin codes gives 2 "
                             "codes: a line holds one value for each code given; the run ends";
  const Case cases[] = {
      // Numbers beyond the codes on a line of its own, once passed over in silence; the label after them stays
      // a label.
      {"soil columns: a value beyond the codes", TAVRELRZO, "basin.ctl", "2 1.5           kelsqd",
       "2 1.5 1         kelsqd", "2 1.5 1", ", [unsatzon_model]: the line of kelsqd" + beyond},
      {"silting-up: a value beyond the codes", TAVRELRZO, "basin.ctl", "0.25 0.25       minimum rain pause",
       "0.25 0.25 0.3  minimum rain pause", "0.25 0.25 0.3", ", [SiltingUpModel]: the line of RainPause (minimum "
       "rainpause)" + beyond},
      {"TOPMODEL-type soil: a value beyond the codes", TAVRELTKZ, "basin_tkz.ctl", "5e-6\t5e-6\tTkorr",
       "5e-6\t5e-6\t5e-6\tTkorr", "5e-6\t5e-6\t5e-6", ", [soil_model]: the line of Tkorr" + beyond},
      {"soil columns: a value beyond the codes before a \"&\"", TAVRELRZO, "basin.ctl", "2 1.5           kelsqd",
       "2 1.5 1 &\n4               kelsqd", "2 1.5 1 &", ", [unsatzon_model]: the line of kelsqd" + goesOn},
      {"soil columns: codes given again after a \"&\"", TAVRELRZO, "basin.ctl",
       "1 2             subbasin codes\n2 1.5", "1 2 &\n1 2             subbasin codes\n2 1.5",
       "1 2             subbasin codes", ", [unsatzon_model]: " + codes + "gives code 1 twice"},
      {"silting-up: a value beyond the codes before a \"&\"", TAVRELRZO, "basin.ctl",
       "0.25 0.25       minimum rain pause", "0.25 0.25 0.3 &\n0.25 minimum rain pause", "0.25 0.25 0.3 &",
       ", [SiltingUpModel]: the line of RainPause (minimum rainpause)" + goesOn},
      {"silting-up: a code given again on the continued line", TAVRELRZO, "basin.ctl",
       "1 2             subbasin codes\n0.25", "1 &\n1 2             subbasin codes\n0.25",
       "1 2             subbasin codes", ", [SiltingUpModel]: " + codes + "gives code 1 twice"},
      {"silting-up: a code of no subbasin", TAVRELRZO, "basin.ctl", "1 2             subbasin codes\n0.25",
       "1 9             subbasin codes\n0.25", "1 9", ") for a subbasin in SiltingUpModel"},
      // Codes after the largest code of the zone grid, on its line or after a "&", once passed in silence.
      {"soil columns: a code after the largest", TAVRELRZO, "basin.ctl", "1 2             subbasin codes\n2 1.5",
       "1 2 3           subbasin codes\n2 1.5", "1 2 3", ") for a subbasin in unsatzon_model",
       "error! there is no code 3 (from "},
      {"silting-up: a code after the largest over a \"&\"", TAVRELRZO, "basin.ctl",
       "1 2             subbasin codes\n0.25", "1 &\n2 3             subbasin codes\n0.25", "2 3",
       ") for a subbasin in SiltingUpModel", "error! there is no code 3 (from "},
      {"TOPMODEL-type soil: a code after the largest", TAVRELTKZ, "basin_tkz.ctl", "1\t2\tsubbasin codes",
       "1\t2\t5\tsubbasin codes", "1\t2\t5", ") for a subbasin in soil_model",
       "error! there is no code 5 (from "},
      {"TOPMODEL-type soil: a value beyond the codes after a \"&\"", TAVRELTKZ, "basin_tkz.ctl", "5e-6\t5e-6\tTkorr",
       "5e-6\t5e-6 &\n5e-6\tTkorr", "5e-6\t5e-6 &", ", [soil_model]: the line of Tkorr in the table per subbasin "
       "holds 2 values and goes on over a \"&\""},
      {"TOPMODEL-type soil: codes given again after a \"&\"", TAVRELTKZ, "basin_tkz.ctl", "1\t2\tsubbasin codes",
       "1\t2 &\n1\t2\tsubbasin codes", "1\t2\tsubbasin codes", ", [soil_model]: " + codes + "gives code 1 twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ExampleCopy run(c.program, c.control);
    const std::string control = run.Replaced(c.from, c.to);
    run.WriteControl(c.control, control);
    const size_t at = control.find(c.where, control.find(c.to));
    ASSERT_NE(at, std::string::npos);
    const std::string line =
        std::string(c.control) + ", line " + std::to_string(1 + std::count(control.begin(), control.begin() + long(at), '\n'));
    const ProcessResult p = run.Run({c.control});
    EXPECT_EQ(p.exitCode, 10) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.before + line + c.text), std::string::npos)
        << c.before << line << "\n" << testutil::Tail(p.output);
    EXPECT_EQ(p.output.find(".$$$"), std::string::npos) << testutil::Tail(p.output);
  }
}
