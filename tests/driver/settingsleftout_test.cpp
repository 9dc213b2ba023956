// Settings a run would otherwise lose without a word: a key that no reader of its section takes, a glacier
// section without the grid that switches glaciers on, lakes that SpinUp leaves out, an entry after the count
// of its list, lakes switched on without their grid. Each is said once, in a
// WARNING of its own, and the run goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examplecopy.h"
#include "examplelake.h"
#include "testutil.h"
#include "warmstart.h"

namespace settingsleftout {

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". A text without the piece gives 0. The piece must not be empty,
// since an empty one matches at every position and would give the length of the text plus one.
size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The section `name` of the example control file `control`, up to the next section.
std::string SectionOf(const std::string& control, const std::string& name) {
  // Reads from the source tree, not from a test's copy, so a section of one example control file
  // can be appended to a run of another: the glacier case takes [ice_firn] from basin_glacier.ctl
  // and puts it into a copy of basin.ctl.
  const std::string text = testutil::ReadFile(std::string(TAVREL_SOURCE_DIR) + "/examples/basin/" + control);
  // The newline makes the match end with its line, so a longer name or a heading followed by other
  // text on its line is not taken. The first match in the file counts.
  const size_t at = text.find(name + "\n");
  // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void. After a miss the function therefore goes on and has to return something, an empty
  // string.
  EXPECT_NE(at, std::string::npos) << name;
  // The + 1 keeps the newline that ends the section's last line: a heading at 500 with the next
  // "\n[" at 620 gives 121 characters. When no section follows, find returns npos, npos + 1 wraps
  // to 0, and 0 - 500 is a huge unsigned length that substr cuts at the end of the text.
  return at == std::string::npos ? "" : text.substr(at, text.find("\n[", at + 1) + 1 - at);
}

// Each case changes the text of basin.ctl, runs the program on it in a folder of its own and looks
// for the warnings in what it printed. Two checks work together: every expected text occurs
// exactly once, and the number of marked warnings equals the length of the list. The first finds a
// warning that is lost or repeated, the second one that nobody expected.
TEST(SettingsLeftOut, EachIsSaidOnceInAWarning) {
  const std::string unread = ": no reader takes the key \"";
  struct Case {
    const char* what;
    // Pairs of a text to find and its replacement. The text to find must stand in basin.ctl
    // character for character, so a change to the example file can make a case stop at its search.
    testutil::Edits edits;
    // Goes behind the last line of the control file, hence the newline at its start. It suits
    // whole sections the example lacks; changes inside an existing section need an edit.
    std::string appended;
    bool lake;
    // An entry may be just the beginning of a warning, as with the long key lists cut after their
    // first key. It must still be long enough to match a single place in the output, because
    // occurrences are counted as plain text.
    std::vector<std::string> warnings;  // each exactly once, and no other
  };
  testutil::Edits lakeUnderSpinUp = testutil::ExampleLakeEdits();
  // A case's warnings need not pair up with its edits. In the first case max_iteratons stands on
  // two lines but is listed once, and frozenDepthScaling is warned of only in [unsatzon_tuning],
  // as [groundwater_tuning] reads it. In the fifth, eight edits and the appended [lake_model] give
  // nine warnings: the lake_codes line after the count of 18 grids is reported as not read, and so
  // the lakes are also reported as having no grid.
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
      // A line after a counted list that reads as one more entry of it, in every counted list of the example,
      // and lakes switched on without their grid: passed over without a word, a lake grid after the count of
      // [standard_grids] would model no lake, with status 0.
      {"entries after their counts, lakes without their grid",
       {{"[output_list]\n2\n1\n2\n", "[output_list]\n2\n1\n2\n3\n"},
        {"precipitation_nearest\n\n[model_time]", "precipitation_nearest\nsnow_depth\n\n[model_time]"},
        {"regions.asc regression_regions 0   regions of the superposition: upper valley (code 1, rows 1-10), lower "
         "valley (code 2)\n",
         "regions.asc regression_regions 0   regions of the superposition: upper valley (code 1, rows 1-10), lower "
         "valley (code 2)\n\nlake_codes.asc lake_codes 0\n"},
        {"0   read code: not read from a file\n\n[region_transition_distance]",
         "0   read code: not read from a file\nsnow.asc snow_extra 0 0\n0\n0\n\n[region_transition_distance]"},
        {"gridcode = 3 path = ./ statext = sta gridext = stk\n",
         "gridcode = 3 path = ./ statext = sta gridext = stk\nChloride non_radioactive non_evaporating\n"},
        {" EvapMaxDepth = 0.15;\n}\n", " EvapMaxDepth = 0.15;\n}\n3 clay method = MultipleHorizons {\n}\n"},
        {" VCF = 0.8 0.95 0.95 0.85; RootDepth = 0.8 1.0 1.0 0.9; AltDep = 0 0 0 0;\n}\n",
         " VCF = 0.8 0.95 0.95 0.85; RootDepth = 0.8 1.0 1.0 0.9; AltDep = 0 0 0 0;\n}\n3 meadow 1 2 3\n"},
        {"100000  0.5\n", "100000  0.5\n200000  1.0\n"}},
       "\n[lake_model]\n1      flow control: lakes on\n1      initialization method\n0.08   albedo\n0.001  z0\n"
       "0      readgrids\n",
       false,
       {"WARNING: [output_list]: the line \"3\" after the 2 subbasin codes of its count reads as one more; it is not "
        "read (a count of 3 reads it)",
        "WARNING: [meteo_names]: the line \"snow_depth\" after the 7 names of [meteo_data_count] of its count reads "
        "as one more; it is not read (a count of 8 reads it)",
        "WARNING: [standard_grids]: the line \"lake_codes.asc lake_codes 0\" after the 18 grids of its count reads "
        "as one more; it is not read (a count of 19 reads it)",
        "WARNING: [variable_grids]: the line \"snow.asc snow_extra 0 0\" after the 2 grids of its count reads as one "
        "more; it is not read (a count of 3 reads it)",
        "WARNING: [substance_transport]: the line \"Chloride non_radioactive non_evaporating\" after the 1 tracers "
        "of its count reads as one more; it is not read (a count of 2 reads it)",
        "WARNING: [soil_table]: the line \"3 clay method = MultipleHorizons {\" after the 2 soil types of its count "
        "reads as one more; it is not read (a count of 3 reads it)",
        "WARNING: [landuse_table]: the line \"3 meadow 1 2 3\" after the 2 land uses of its count reads as one more; "
        "it is not read (a count of 3 reads it)",
        "WARNING: [abstraction_rule_reservoir_1]: the line \"200000  1.0\" after the 3 table rows of its count reads "
        "as one more; it is not read (a count of 4 reads it)",
        "WARNING: unsatzon_model: [lake_model] switches lakes on (flow control parameter 1), but neither "
        "[standard_grids] nor [variable_grids] gives the grid \"lake_codes\": no cell is a lake, and the reservoirs "
        "of routing are plain reservoirs"}},
      {"lakes under SpinUp",
       lakeUnderSpinUp,
       "\n[SpinUp]\n1\n0 1\n1\n[elevation_model] 100 linear\n",
       true,
       {"WARNING: defaults: [SpinUp] is on, so no cell is a lake: the lakes of [lake_model] (grid \"lake_codes\") "
        "are left out of this run, their cells are soil columns with ponds"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh copy for each case, so no edit or output of one case reaches the next.
    testutil::ExampleCopy example(TAVRELRZO, "basin.ctl");
    std::string control = example.Control();
    // Shortens the run to its first day. This comes before the edits, so their search texts have
    // to match the shortened control text.
    testutil::EndExampleAfterDay(control, 1);
    for (const auto& [from, to] : k.edits) {
      // Searches from the start of the text as the earlier edits left it and takes the first
      // match. Some search texts therefore include neighbouring lines: " EvapMaxDepth =
      // 0.15;\n}\n" takes in the closing brace, so that the third soil type lands behind the block
      // of the second.
      const size_t at = control.find(from);
      // A fatal failure leaves the whole test, so the cases after this one do not run either.
      // Without it, replace would throw on a position of npos.
      ASSERT_NE(at, std::string::npos) << from;
      control.replace(at, from.size(), to);
    }
    example.WriteControl("run.ctl", control + k.appended);
    // Has to come before the run, which works in this folder.
    if (k.lake) testutil::AddExampleLake(example.dir.path());
    const testutil::ProcessResult p = example.Run({"run.ctl"});
    // Status 0 is part of what is tested: the warnings must not end the run. The message shows the
    // last 3000 characters of the output; the size is compared first because the unsigned
    // subtraction would wrap for a shorter output and substr would throw.
    ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
    for (const std::string& w : k.warnings) EXPECT_EQ(Occurrences(p.output, w), 1u) << w << "\n" << p.output;
    // Closes the gap the loop above leaves: a warning missing from the list, such as one caused by
    // the lake edits themselves, passes every search but raises this count.
    EXPECT_EQ(testutil::MarkedWarnings(p.output), long(k.warnings.size()));
  }
}

}  // namespace settingsleftout
