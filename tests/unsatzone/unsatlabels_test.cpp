// Every value of [unsatzon_model], [heat_transfer] and [lake_model] in its place: a control file cut off
// before a value ends the run at that value, with its own label (code 17) or, inside the per-subbasin
// block, with the block's own message or the count of a line's values (code 10).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::kTwoZones;
using unsattest::Model;
using unsattest::Section;

namespace {

// Only text closed by a newline counts as a line: "a\nb" gives just "a", and a tail without its
// newline is dropped. Empty lines stay in the list as empty strings, so an index in the result is
// the position in the control file.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  // `from` moves one past each newline found, which keeps the newline itself out of the pieces;
  // Joined puts it back.
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  return lines;
}

// Undoes SplitLines for the first `count` lines. `count` is not checked against the size of the
// list, so the caller must keep it in range; 0 gives an empty text.
std::string Joined(const std::vector<std::string>& lines, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += lines[i] + "\n";
  return text;
}

// What reading the value of one line reports when the file ends before it.
struct Expected {
  int code;
  // A fragment that may stand anywhere in the console output, compared character by character, so
  // doubled and trailing blanks in the labels below matter.
  std::string message;
};

// The tail names unsatzon_model for the heat transfer and lake sections too, so all three tests
// share this helper.
Expected Label(const std::string& label) {
  return {17, "error in control file, " + label + "; unsatzon_modelnot found!"};
}
// The text stops at "(from " because the place in the control file follows there, which differs
// from run to run.
Expected Block(const std::string& what) {
  return {10, "-----------------error------------\n" + what + " (from "};
}

// Cuts `text` after `head` lines plus k value lines for every k and checks what the construction reports.
void ExpectCuts(const std::string& text, size_t head, const std::vector<Expected>& values,
                void (*prepare)(Basin&) = nullptr) {
  const std::vector<std::string> lines = SplitLines(text);
  // Keeps Joined within the list: the longest cut takes head + values.size() - 1 lines. The line
  // of the last value is therefore never handed to a model, but it must exist in `text`.
  ASSERT_GE(lines.size(), head + values.size());
  // With k value lines kept, values[k] is the first one missing. For head 3 and k = 8 the file has
  // 11 lines, and the ninth entry must be reported. This holds only while each entry stands for
  // exactly one line, in the order of the section.
  for (size_t k = 0; k < values.size(); ++k) {
    Basin b(3, 4, kTwoZones);
    // Grids have to be added and the control text replaced before the Model is built, since its
    // construction does the reading that is checked.
    if (prepare) prepare(b);
    b.ControlText(Joined(lines, head + k));
    Model model(b);
    EXPECT_EQ(model.error, values[k].code) << "value " << k + 1 << ": " << values[k].message;
    // On failure the last 600 characters of the console are shown. The size is compared first
    // because the subtraction is unsigned: 200 - 600 would wrap to a huge start position and
    // substr would throw.
    EXPECT_NE(b.Console().find(values[k].message), std::string::npos)
        << "value " << k + 1 << ": " << values[k].message << "\n"
        << b.Console().substr(b.Console().size() > 600 ? b.Console().size() - 600 : 0);
  }
}

}  // namespace

TEST(UnsatLabels, EveryValueOfTheModelSection) {
  std::vector<Expected> values = {
      Label(" methode of "),
      Label(" surface water interaction parameter of "),
      Label(" pond parameter of "),
      Label(" drainage parameter of "),
      Label(" clay parameter "),
      Label(" k_sat. for clay  "),
      Label(" ini_gw_level  "),
  };
  for (const char* stat : {"QDRAIN", "GWSTAND", "GWN", "SB_1_", "SB_2_", "ROOT", "INFEX", "POND", "QD", "QI", "QB",
                           "Qg", "GWIN", "GWEX", "MACRO", "INFILT"})
    values.push_back(Label(std::string("name of the ") + stat + "statfiles in "));
  const std::pair<const char*, const char*> grids[] = {
      {"name of the SB05-Grids in ", "Writegrid SB05-Grid in   "},
      {"name of the SB1_-Grids in ", "Writegrid SB1_-Grid in   "},
      {"name of the WURZ-Grids in ", "Writegrid WURZ-Grid in   "},
      {"name of the Theta_stacks in ", "Writecode Theta in "},
      {"name of the hh-stacks in ", "Writecode hh in "},
      {"name of the hgeo-stacks in ", "Writecode hgeo  in "},
      {"name of the q_unten-stacks in ", "Writecode qunten in "},
      {"name of the GWSTAND-Grids in ", "Writegrid GWSTAND-Grid in   "},
      {"name of the GWtheta-Grids in ", "Writegrid GWtheta-Grid in   "},
      {"name of the GWN-Grids in ", "Writegrid GWN-Grid in   "},
      {"name of the GWLEVEL-Grids in ", "Writegrid GWLEVEL-Grid in   "},
      {"name of the QDRAIN-Grids in ", "Writegrid QDRAIN-Grid in   "},
      {"name of the saturation grid in ", "Writegrid Satt-Merker in "},
      {"name of the infiltration excess grid in ", "Writegrid INFEX in "},
      {"name of the QD-Grids in ", "Writegrid QD-Grid in   "},
      {"name of the QI-Grids in ", "Writegrid QI-Grid in   "},
      {"name of the DELTAGW-Grids in ", "Writegrid DELTAGW-Grid in   "},
      {"name of the GWIN-Grids in ", "Writegrid GWIN-Grid in   "},
      {"name of the GWEX-Grids in ", "Writegrid GWEX-Grid in   "},
      {"name of the POND-Grids in ", "Writegrid POND-Grid in   "},
      {"name of the GWN-Uprise-Grids in ", "Writegrid GWN-Uprise-Grid in   "},
      {"name of the GWN-PERCOL-Grids in ", "Writegrid GWN-PERCOL-Grid in   "},
      {"name of MACROPORE-Infiltration-Grids for ", "Writegrid MACROPORE-Infiltration-Grid in   "},
      {"name of the IRRIG-Grids in ", "Writegrid IRRIG-Grid in   "},
  };
  // Name and write code stand on separate lines, so each pair gives two cuts, the name first.
  for (const auto& [name, code] : grids) {
    values.push_back(Label(name));
    values.push_back(Label(code));
  }
  // Row and column share one line and hence one entry.
  values.push_back(Label("control_row/column for control point in "));
  for (const char* file : {"Name of the Qbottom-file in ", "Name of the Theta-file in ", "Name of the hhyd-file in ",
                           "Name of the Otherdata file in ", "Name of the etr-detail file in ",
                           "Name of the interflow file in "})
    values.push_back(Label(file));
  // The per-subbasin block: its code line and six parameter lines.
  values.push_back(Block("error reading code[0]"));
  // By now the line of subbasin codes is complete, so a missing parameter line is reported as 0
  // values against its 2 codes, with code 10 instead of a label.
  for (const char* what : {"kelsqd", "kelsqi", "channel network density", "kelsqlat", "QB-Red.Faktor",
                           "SnowRunoff_fraction"})
    values.push_back({10, std::string("[unsatzon_model]: the line of ") + what +
                              " in the table per subbasin holds 0 values, but the line of subbasin codes gives 2 "
                              "codes"});
  values.push_back(Label("read control parameter for storage grids for "));
  values.push_back(Label("name of the storage content file "));
  values.push_back(Label("minimum dynamic time step in secounds "));
  values.push_back(Label("name of the SUBSTEPSstatfiles in "));
  values.push_back(Label("name of SUBSTEPS-Grids for "));
  values.push_back(Label("Writegrid SUBSTEPS-Grid in   "));
  // 7 parameters, 16 statistics, 24 grids with two lines each, the control point, 6 files, 7 lines
  // of the subbasin block and 6 closing values: 7 + 16 + 48 + 1 + 6 + 7 + 6 = 91. An entry added
  // or left out would shift every later one against its line.
  ASSERT_EQ(values.size(), 91u);

  Section sec;
  // Method 2 needs nothing after the storage file name, so the cuts from the minimum time step on
  // would end without an error; method 3 reads those last four values.
  sec.method = 3;
  // The section line, the flow control parameter and the time interval come first.
  ExpectCuts(sec.Text(), 3, values);
}

TEST(UnsatLabels, EveryValueOfTheHeatTransferSection) {
  std::vector<Expected> values = {Label(""), Label(" method of heat transfer modelling "), Label(""), Label("")};
  for (const char* name : {" dTModLowBoundBase ", " dTModLapseRate ", " dTModCDrySoil ", " dTModRhoDrySoil ",
                           " dTModLamDrySoil ", " dTModKmin ", " dTModLamWat ", " dTModLamIce ", " dTModCWater ",
                           " dTModCIce20 ", " dTModCIce0 ", " dTModLatHeat ", " dTModRhoWater ", " dTModFactor ",
                           " dTModSEForStat ", " dTModShortestStep ", " dTModLongestStep ", " dTModNFactorFreezing ",
                           " dTModNFactorThawing "})
    values.push_back(Label(name));
  for (const char* name : {"Name of the temperature-file in ", "name of the temperstatfiles in ",
                           "name of the temper-stacks in ", "Writecode temper in ",
                           "name of the thawdepth-grid (heat-tr.mod.) in ", "Writecode thawdepth (heat-tr.mod.) in "})
    values.push_back(Label(name));
  // 4 leading entries, 19 parameters and 6 output entries.
  ASSERT_EQ(values.size(), 29u);

  Section sec;
  const std::string model = sec.Text();
  // The head is the whole model section plus the heading of the heat section, so the first cut
  // leaves that heading without any value.
  ExpectCuts(model + unsattest::HeatSection(), SplitLines(model).size() + 1, values,
             [](Basin& b) { b.Add("temperature", 5); });
}

TEST(UnsatLabels, EveryValueOfTheLakeSection) {
  Section sec;
  sec.pond = 1;
  const std::string model = sec.Text();
  // Only two values are checked, so the longest cut ends after the flow control line; the method
  // line just satisfies the length check in ExpectCuts.
  ExpectCuts(model + "[lake_model]\n1 flow control\n1 method\n", SplitLines(model).size() + 1,
             {Label("flow control parameter for "), Label("initialization method for ")}, [](Basin& b) {
               b.Add("lake_codes", -1);
               b.Add("max_ponding_storage", 0);
             });
}
