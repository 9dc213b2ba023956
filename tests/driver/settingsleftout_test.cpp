// Settings a run would otherwise lose without a word: a key that no reader of its section takes, a glacier
// section without the grid that switches glaciers on, lakes that SpinUp leaves out. Each is said once, in a
// WARNING of its own, and the run goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examplecopy.h"
#include "examplelake.h"
#include "testutil.h"
#include "warmstart.h"

namespace settingsleftout {

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The section `name` of the example control file `control`, up to the next section.
std::string SectionOf(const std::string& control, const std::string& name) {
  const std::string text = testutil::ReadFile(std::string(TAVREL_SOURCE_DIR) + "/examples/basin/" + control);
  const size_t at = text.find(name + "\n");
  EXPECT_NE(at, std::string::npos) << name;
  return at == std::string::npos ? "" : text.substr(at, text.find("\n[", at + 1) + 1 - at);
}

TEST(SettingsLeftOut, EachIsSaidOnceInAWarning) {
  const std::string unread = ": no reader takes the key \"";
  struct Case {
    const char* what;
    testutil::Edits edits;
    std::string appended;
    bool lake;
    std::vector<std::string> warnings;  // each exactly once, and no other
  };
  testutil::Edits lakeUnderSpinUp = testutil::ExampleLakeEdits();
  const std::vector<Case> cases = {
      {"keys no reader takes",
       {{"WriteDoubleGrids = 1\n", "WriteDoubleGrids = 1\nWriteAsciiGrid = 1\n"},
        {"100000  0.5\n", "100000  0.5\nWeekdays = 12345\n"},
        {" statcode = 4001;\n", " statcode = 4001;\n colour = blue;\n"}},
       // A misspelt key (twice: said once), a key of another section, and the keys that are read.
       "\n[unsatzon_tuning]\nmax_iteratons = 300\nfrozenDepthScaling = 0.5\nmax_iteratons = 400\nmax_error = 1e-5\n"
       "\n[groundwater_tuning]\nfrozenDepthScaling = 1\nmax_error=2\n",
       false,
       {"WARNING: [output_interval]" + unread +
            "WriteAsciiGrid\" (the keys read there: WriteAsciiGrids, WriteDoubleGrids, InitialStateDirectory, "
            "DefaultOutputDirectory); its line is passed over",
        "WARNING: [unsatzon_tuning]" + unread +
            "max_iteratons\" (the keys read there: max_error, max_iterations); its line is passed over",
        "WARNING: [unsatzon_tuning]" + unread +
            "frozenDepthScaling\" (the keys read there: max_error, max_iterations); its line is passed over",
        "WARNING: [groundwater_tuning]" + unread +
            "max_error\" (the keys read there: frozenDepthScaling); its line is passed over",
        "WARNING: [abstraction_rule_reservoir_1]" + unread +
            "Weekdays\" (the keys read there: TargetCap, WeekDays, start_hour, stop_hour, TableIndex); its line is "
            "passed over",
        "WARNING: entity precipitation of [RegionalSuperposition]" + unread +
            "colour\" (the keys read there: entityinputgrid, regions, weights, outputgrid, writecode, outputtable, "
            "statcode); its line is passed over"}},
      // A key inside a longer word is not the key: the longer word is a key no reader takes. A key given
      // twice is said once, with which of them counts.
      {"keys within longer words, keys given twice, a routing key no reader takes",
       {{"100000  0.5\n", "100000  0.5\nTargetCapacity = 5\n"},
        {" EvapMaxDepth = 0.15;", " EvapMaxDepth = 0.15; EvapMaxDepth = 0.3;"},
        {"C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)", "C0 = 0 0 0 0 0 0 0 0 0, dTmn = 600)"}},
       "\n[unsatzon_tuning]\nmax_iterationsx = 5\nmax_error = 1e-5\nmax_error = 2e-5\n"
       "\n[groundwater_tuning]\nfrozenDepthScalingFactor = 2\n",
       false,
       {"WARNING: [unsatzon_tuning]" + unread +
            "max_iterationsx\" (the keys read there: max_error, max_iterations); its line is passed over",
        "WARNING: [unsatzon_tuning]: the key \"max_error\" is given more than once: the last of its lines counts, "
        "the others are passed over",
        "WARNING: [groundwater_tuning]" + unread +
            "frozenDepthScalingFactor\" (the keys read there: frozenDepthScaling); its line is passed over",
        "WARNING: [abstraction_rule_reservoir_1]" + unread + "TargetCapacity\" (the keys read there: TargetCap, ",
        "WARNING: soil type 2 (sand) of [soil_table]: the key \"EvapMaxDepth\" is given more than once: the first "
        "counts, the others are passed over",
        "WARNING: routing description 1 (TG 2) of [routing_model]" + unread + "dTmn\" (the keys read there: AE, "}},
      {"keys of table blocks, grid lines and special output that no reader takes",
       {{" EvapMaxDepth = 0.2;", " EvapMaxDept = 0.2;"},
        {"RootDist = 1.5;", "RootDist = 1.5; RootDepht = 3;"},
        {"kolmation   1 readcode = 0", "kolmation   1 readcod = 0 readcode = 0"},
        {"albedo.asc albedo 0 0.2 ", "albedo.asc albedo 0 0.2 readcode = 1 "},
        {"header = elevation_and_slope;", "header = elevation_and_slope; heder = x;"},
        {"Symbol = S;", "Symbol = S; Symbl = H;"}},
       "",
       false,
       {"WARNING: soil type 1 (loam) of [soil_table]" + unread + "EvapMaxDept\" (the keys read there: layers, ",
        "WARNING: land use 1 (grass) of [landuse_table]" + unread + "RootDepht\" (the keys read there: RootDist, ",
        "WARNING: grid kolmation of [standard_grids]" + unread +
            "readcod\" (the keys read there: fillcode, readcode, defaultValue, writecode, outname, statfile, statcode, "
            "periodicity, persistent); its value is passed over",
        "WARNING: grid albedo of [variable_grids]" + unread +
            "readcode\" (the keys read there: none, the write code and the read code stand on the two lines after "
            "the grid's); its value is passed over",
        "WARNING: the block of file points.txt of [special_output]" + unread +
            "heder\" (the keys read there: header, filename); its item is passed over",
        "WARNING: entity slope_angle of [special_output]" + unread +
            "Symbl\" (the keys read there: ID, Symbol, Xcoords, Ycoords, Level); its item is passed over"}},
      {"a glacier section without a glacier grid",
       {},
       "\n" + SectionOf("basin_glacier.ctl", "[ice_firn]"),
       false,
       {"WARNING: snow_model: [ice_firn] is given, but no grid switches glaciers on (\"ice_firn\" for static "
        "glaciers, \"GlacierizedCells\" and \"GlacierCodes\" for dynamic ones): no glacier is computed"}},
      {"lakes under SpinUp",
       lakeUnderSpinUp,
       "\n[SpinUp]\n1\n0 1\n1\n[elevation_model] 100 linear\n",
       true,
       {"WARNING: defaults: [SpinUp] is on, so no cell is a lake: the lakes of [lake_model] (grid \"lake_codes\") "
        "are left out of this run, their cells are soil columns with ponds"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testutil::ExampleCopy example(TAVRELRZO, "basin.ctl");
    std::string control = example.Control();
    testutil::EndExampleAfterDay(control, 1);
    for (const auto& [from, to] : k.edits) {
      const size_t at = control.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      control.replace(at, from.size(), to);
    }
    example.WriteControl("run.ctl", control + k.appended);
    if (k.lake) testutil::AddExampleLake(example.dir.path());
    const testutil::ProcessResult p = example.Run({"run.ctl"});
    ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
    for (const std::string& w : k.warnings) EXPECT_EQ(Occurrences(p.output, w), 1u) << w << "\n" << p.output;
    EXPECT_EQ(testutil::MarkedWarnings(p.output), long(k.warnings.size()));
  }
}

}  // namespace settingsleftout
