// [unsatzon_model] of the unsaturated zone: its values and labels, the per-subbasin block with its code
// groups and conversions, the checks with their messages and codes, and an inactive model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "unsatfixture.h"
#include "unsatzone/gwtable.h"

using unsattest::Basin;
using unsattest::Contains;
using unsattest::kTwoZones;
using unsattest::Model;
using unsattest::Section;

namespace {

const std::vector<double> kEightZones = {1, 2, 3, 4, 5, 6, 7, 8};        // 2 x 4 cells, codes 1..8

const std::string kGroupHelp =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first AND the last "
    "subbasin code have\nto be specified with all their parameters like this:\n(if the smallest code is 1 and "
    "the largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all "
    "subcatchments with zone-codes ranging from 1 to 7 the \nparameters of subbasin 1 will be assigned!";

}  // namespace

TEST(UnsatSection, ReadsEveryValueAndConvertsTheSubbasinParameters) {
  Section sec;
  sec.method = 3;
  sec.controlRow = 2;
  sec.controlColumn = 3;
  Basin b(3, 4, kTwoZones, sec);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  EXPECT_EQ(m.method, 3);
  EXPECT_EQ(m.kSatClay, 1e-8);
  EXPECT_EQ(m.iniGwLevel, 2);
  EXPECT_EQ(m.dParameterMinStep, 30);
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatQDRAIN].spec.fileName, "QDRAIN.sta");
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatINFILT].spec.fileName, "INFILT.sta");
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatSUBSTEPS].spec.fileName, "substeps.sta");
  EXPECT_EQ(m.gridFiles[unsatzonmodellklasse::kGridSB05].fileName, "sb05.asc");
  EXPECT_EQ(m.gridFiles[unsatzonmodellklasse::kGridIRRIG].fileName, "irrig.asc");
  EXPECT_EQ(m.gridFiles[unsatzonmodellklasse::kGridSUBSTEPS].fileName, "substeps.asc");
  EXPECT_EQ(m.controlRow, 2);
  EXPECT_EQ(m.controlColumn, 3);
  EXPECT_EQ(m.controlPointFiles[unsatzonmodellklasse::kCpQBottom], b.dir.path() + "/qbottom.txt");
  EXPECT_EQ(m.controlPointFiles[unsatzonmodellklasse::kCpInterflow], b.dir.path() + "/interflow.txt");
  EXPECT_EQ(m.storageFileName, "storage.ftz_0");
  EXPECT_STREQ(m.GetStorageFileName(), "storage.ftz_0");
  EXPECT_EQ(m.GetReadStorageMode(), 0);
  EXPECT_TRUE(Contains(b.Console(), "file unsatzon, compiled at "));

  // The soil model's zone table is the one every borrower of the per-subbasin arrays uses.
  EXPECT_EQ(m.zoneCount, 2);
  EXPECT_EQ(m.largestZoneCode, 2);
  EXPECT_EQ(m.zoneTable[2].code, 2);
  EXPECT_EQ(m.zoneCodeMap[2], 2);
  // Storage constants: hours to minutes, below 0.001 h taken as 0.06 min; kelsqlat becomes its reciprocal,
  // and a recession constant of 0 means no lateral drainage (its reciprocal would be infinite).
  EXPECT_EQ(m.GetKelsqd()[1], 120.0);
  EXPECT_EQ(m.GetKelsqd()[2], 0.06);
  EXPECT_EQ(m.GetKelsqi()[2], 240.0);
  EXPECT_EQ(m.kelsqlat[1], 0.25);
  EXPECT_EQ(m.kelsqlat[2], kNoLateralDrainage);
  EXPECT_EQ(m.drainageDensity[2], 0.6);
  EXPECT_EQ(m.qbRedFactor[1], 1.0);
  EXPECT_EQ(m.snowRunoffFraction[2], 0.2);
  EXPECT_EQ(m.subbasinCodes[1], 1.0);
  EXPECT_EQ(m.subbasinCodes[2], 2.0);
}

TEST(UnsatSection, SubbasinGroupsTakeTheParametersOfTheirFirstZone) {
  struct Case {
    std::string codes, kelsqd, kelsqlat;
    std::vector<double> expectedKelsqd;  // zones 1..8, minutes
  } cases[] = {
      // Zones 2..7 take zone 1's values.
      {"1 8", "1 8", "-1 2", {60, 60, 60, 60, 60, 60, 60, 480}},
      // Zone 2 takes zone 1's, zones 4..7 zone 3's.
      {"1 3 8", "1 3 8", "1 1 1", {60, 60, 180, 180, 180, 180, 180, 480}},
      // The first column serves zones 1..3, and 4..7 follow the zone before them.
      {"3 8", "1 8", "1 1", {60, 60, 60, 60, 60, 60, 60, 480}},
      // Codes may continue on the next lines until the largest code.
      {"1 2\n5\n8", "1 2 5 8", "1 1 1 1", {60, 120, 120, 120, 300, 300, 300, 480}},
      // A first code right after the smallest one: the first column serves both, the smallest zone is not
      // left without parameters.
      {"2 8", "1 8", "1 1", {60, 60, 60, 60, 60, 60, 60, 480}},
      {"2 5 8", "1 5 8", "1 1 1", {60, 60, 60, 60, 300, 300, 300, 480}},
  };
  for (const Case& c : cases) {
    Section sec;
    sec.codes = c.codes;
    sec.kelsqd = sec.kelsqi = sec.density = sec.qbRed = c.kelsqd;
    sec.snowFraction = std::regex_replace(c.kelsqd, std::regex("[0-9]+"), "0.5");  // a share of the input
    sec.kelsqlat = c.kelsqlat;
    Basin b(2, 4, kEightZones, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << c.codes << "\n" << b.Console();
    for (size_t i = 1; i <= 8; ++i) {
      EXPECT_EQ(model->kelsqd[i], c.expectedKelsqd[i - 1]) << c.codes << " zone " << i;
      EXPECT_EQ(model->kelsqi[i], c.expectedKelsqd[i - 1]) << c.codes << " zone " << i;
      EXPECT_EQ(model->drainageDensity[i], c.expectedKelsqd[i - 1] / 60) << c.codes << " zone " << i;
      EXPECT_EQ(model->subbasinCodes[i], double(i));
    }
  }
  {
    // Zone code 0 cannot be named on the code line: the first column serves it as the smallest zone.
    Section sec;
    sec.codes = "1 7";
    sec.kelsqd = sec.kelsqi = sec.density = sec.qbRed = sec.kelsqlat = "1 2";
    sec.snowFraction = "0.5 0.5";
    Basin b(2, 4, {0, 1, 2, 3, 4, 5, 6, 7}, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    for (size_t i = 1; i <= 7; ++i) EXPECT_EQ(model->kelsqd[i], 60.0) << i;
    EXPECT_EQ(model->kelsqd[8], 120.0);
    EXPECT_EQ(model->subbasinCodes[1], 0.0);
    EXPECT_EQ(model->subbasinCodes[8], 7.0);
  }
  // A negative kelsqlat becomes 0; copies are not converted again.
  Section sec;
  sec.codes = "1 8";
  sec.kelsqd = sec.kelsqi = sec.density = sec.qbRed = "1 1";
  sec.snowFraction = "1 1";
  sec.kelsqlat = "-1 4";
  Basin b(2, 4, kEightZones, sec);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  for (size_t i = 1; i <= 7; ++i) EXPECT_EQ(model->kelsqlat[i], 0.0);
  EXPECT_EQ(model->kelsqlat[8], 0.25);
}

namespace {

// "<control file>, line <n>": the first line of the control file that holds `label` (the fixture writes the
// compiled copy alone, which the entries name then).
std::string LineOf(const std::string& controlFile, const std::string& label) {
  const std::string text = testutil::ReadFile(controlFile);
  const size_t at = text.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  return controlFile + ", line " + std::to_string(1 + std::count(text.begin(), text.begin() + long(at), '\n'));
}

}  // namespace

TEST(UnsatSection, BadSubbasinBlocksEndTheRunWithCode10) {
  // Every entry names the line written wrong (%w: the line that holds its label).
  struct Case {
    std::function<void(Section&)> change;
    const char* label;
    std::string message;
  };
  const std::string codes = "FATAL: error in control file %w, [unsatzon_model]: the line of subbasin codes of the table "
                            "per subbasin ";
  const std::string rising = ": it lists codes of the zone grid rising up to its largest one, each once (a code left "
                             "out takes the values of the code before it); the run ends";
  const std::string values = "FATAL: error in control file %w, [unsatzon_model]: the line of ";
  const std::string counts = ", but the line of subbasin codes gives 2 codes: a line holds one value for each code "
                             "given";
  const std::string spec = "FATAL: \n-----------------error------------\n";
  const Case cases[] = {
      {[](Section& s) { s.codes = "1 9"; }, "  codes",
       spec + "error! there is no code 9 (from %w) for a subbasin in unsatzon_model" + kGroupHelp},
      {[](Section& s) { s.codes = "0 8"; }, "  codes", spec + "error! there is no code 0 (from %w) for a subbasin"},
      {[](Section& s) { s.codes = "x"; }, "  codes",
       spec + "error reading code[0] (from %w) for unsatzon_model" + kGroupHelp},
      // A code line that ends before the largest code of the zone grid: the entry names the zone grid and a
      // cell of the code.
      {[](Section& s) { s.codes = "1 x"; }, "  codes",
       codes + "ends after code 1, but the zone grid %dzonegrid_soilmodel holds subbasin code 8 (at row 2, column 4, "
               "for one)" + rising},
      {[](Section& s) { s.codes = "1 7"; }, "  codes", codes + "ends after code 7"},
      {[](Section& s) { s.codes = "1 7\n2"; }, "1 7\n", codes + "ends after code 7"},
      // Codes that do not rise on their line, or after a "&", are given twice or out of order.
      {[](Section& s) { s.codes = "1 3 3 8"; }, "  codes", codes + "gives code 3 twice" + rising},
      {[](Section& s) { s.codes = "1 8 & codes\n1 8"; }, "1 8  codes", codes + "gives code 1 twice" + rising},
      {[](Section& s) { s.codes = "1 5 &\n3 8"; }, "3 8  codes", codes + "gives code 3 after code 5" + rising},
      {[](Section& s) { s.codes = "1 8 1 &\n3"; }, "1 8 1 &", codes + "gives code 1 twice" + rising},
      {[](Section& s) { s.codes = "1 8 2 &\n3"; }, "1 8 2 &", codes + "gives code 2 after code 8" + rising},
      {[](Section& s) { s.codes = "1 8 9 &\n10"; }, "1 8 9 &", spec + "error! there is no code 9 (from %w)"},
      // Codes after the largest one on its line, without a "&" too, which once passed in silence.
      {[](Section& s) { s.codes = "1 8 9"; }, "  codes",
       spec + "error! there is no code 9 (from %w) for a subbasin in unsatzon_model" + kGroupHelp},
      {[](Section& s) { s.codes = "1 &\n8 9"; }, "8 9  codes", spec + "error! there is no code 9 (from %w)"},
      {[](Section& s) { s.codes = "1 8 8"; }, "  codes", codes + "gives code 8 twice" + rising},
      {[](Section& s) { s.codes = "1 8 3"; }, "  codes", codes + "gives code 3 after code 8" + rising},
      // A line with fewer values than codes, or one that goes on after them.
      {[](Section& s) { s.kelsqd = "1 x"; }, "  kelsqd", values + "kelsqd in the table per subbasin holds 1 value" + counts},
      {[](Section& s) { s.kelsqi = "x"; }, "  kelsqi", values + "kelsqi in the table per subbasin holds 0 values" + counts},
      {[](Section& s) { s.density = "x"; }, "  density",
       values + "channel network density in the table per subbasin holds 0 values" + counts},
      {[](Section& s) { s.kelsqlat = "1"; }, "  kelsqlat", values + "kelsqlat in the table per subbasin holds 1 value" + counts},
      {[](Section& s) { s.qbRed = "x"; }, "  QB-Red", values + "QB-Red.Faktor in the table per subbasin holds 0 values" + counts},
      {[](Section& s) { s.snowFraction = "0.5"; }, "  SnowRunoff",
       values + "SnowRunoff_fraction in the table per subbasin holds 1 value" + counts},
      {[](Section& s) { s.kelsqd = "1 1 1 &\n1 1"; }, "1 1 1 &",
       values + "kelsqd in the table per subbasin holds 3 values and goes on over a \"&\", but the line of subbasin "
                "codes gives 2 codes: a line holds one value for each code given, and a \"&\" after them continues "
                "them on the next line; the run ends"},
      {[](Section& s) { s.kelsqi = "1 1 &"; }, "1 1 &", values + "kelsqi in the table per subbasin holds 2 values and goes on"},
      // Values no subbasin can have, and numbers that are none.
      {[](Section& s) { s.density = "1 -0.5"; }, "  density",
       "FATAL: error in channel network density[8] for unsatzon_model (%w): value -0.5 out of range [0..inf)!"},
      {[](Section& s) { s.qbRed = "-1 1"; }, "  QB-Red",
       "FATAL: error in QB-Red.Faktor[1] for unsatzon_model (%w): value -1 out of range [0..inf)!"},
      {[](Section& s) { s.snowFraction = "0.5 1.5"; }, "  SnowRunoff",
       "FATAL: error in SnowRunoff_fraction[8] for unsatzon_model (%w): value 1.5 out of range [0..1]!"},
      {[](Section& s) { s.kelsqd = "nan 1"; }, "  kelsqd",
       "FATAL: error in kelsqd[1] for unsatzon_model (%w): value nan out of range (-inf..inf)!"},
      {[](Section& s) { s.kelsqlat = "1 1e999"; }, "  kelsqlat",
       "FATAL: error in kelsqlat[8] for unsatzon_model (%w): value inf out of range (-inf..inf)!"},
  };
  for (const Case& c : cases) {
    Section sec;
    sec.codes = "1 8";
    c.change(sec);
    SCOPED_TRACE(c.message);
    Basin b(2, 4, kEightZones, sec);
    Model model(b);
    EXPECT_EQ(model.error, 10);
    const std::string& controlFile = b.s.controlFile;
    std::string message = c.message;
    message.replace(message.find("%w"), 2, LineOf(controlFile, c.label));
    // The zone grid is named as it was read, from the input folder (%d).
    if (const size_t at = message.find("%d"); at != std::string::npos)
      message.replace(at, 2, controlFile.substr(0, controlFile.rfind('/') + 1));
    EXPECT_TRUE(Contains(b.Console(), message)) << b.Console();
  }
}

// A table of 500 subbasins: each line goes on over three lines of the control file (no line longer than
// 1199 characters), a "&" after the codes or values of a line continuing them on the next one; what follows
// the "&" is passed over. A line that ends without its "&" before all values are read ends the run.
TEST(UnsatSection, ATableOfManySubbasinsGoesOnOverSeveralLines) {
  constexpr int kZones = 500;
  std::vector<double> zones(kZones);
  for (int i = 0; i < kZones; ++i) zones[size_t(i)] = i + 1;
  // The value of subbasin i on a line, cut after every 200 values with `cut` behind the last value there.
  auto line = [](auto value, const std::string& cut) {
    std::string text;
    for (int i = 1; i <= kZones; ++i) {
      text += std::to_string(value(i));
      text += i % 200 == 0 && i < kZones ? cut : " ";
    }
    return text;
  };
  const std::string goOn = " & subbasins up to here\n";
  Section sec;
  sec.codes = line([](int i) { return i; }, goOn);
  sec.kelsqd = sec.kelsqi = line([](int i) { return i % 7 + 1; }, goOn);
  sec.density = sec.qbRed = sec.kelsqlat = line([](int i) { return i % 3; }, " &\n");
  sec.snowFraction = line([](int) { return 0; }, " &\n");
  for (const std::string* l : {&sec.codes, &sec.kelsqd, &sec.density})
    for (size_t from = 0, end; from < l->size(); from = end + 1) {
      end = std::min(l->find('\n', from), l->size());
      ASSERT_LE(end - from, 1199u);
    }
  {
    Basin b(20, 25, zones, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console().substr(0, 3000);
    for (int i = 1; i <= kZones; ++i) {
      const size_t k = size_t(i);
      ASSERT_EQ(model->subbasinCodes[k], double(i));
      ASSERT_EQ(model->kelsqd[k], (i % 7 + 1) * 60.0) << i;
      ASSERT_EQ(model->kelsqi[k], (i % 7 + 1) * 60.0) << i;
      ASSERT_EQ(model->drainageDensity[k], double(i % 3)) << i;
      ASSERT_EQ(model->kelsqlat[k], i % 3 == 0 ? kNoLateralDrainage : 1.0 / (i % 3)) << i;
      ASSERT_EQ(model->snowRunoffFraction[k], 0.0) << i;
    }
  }
  // The kelsqi line without its "&": 200 values, then the line ends; codes that go on after the largest.
  Section shortLine = sec, moreCodes = sec;
  shortLine.kelsqi = line([](int i) { return i % 7 + 1; }, "\n");
  moreCodes.codes += " &\n501";
  for (const auto& [changed, message] :
       {std::pair{shortLine, std::string("the line of kelsqi in the table per subbasin holds 200 values, but the line "
                                         "of subbasin codes gives 500 codes")},
        std::pair{moreCodes, std::string("error! there is no code 501 (from ")}}) {
    Basin b(20, 25, zones, changed);
    Model model(b);
    EXPECT_EQ(model.error, 10);
    EXPECT_TRUE(Contains(b.Console(), message)) << b.Console().substr(0, 3000);
  }
}

TEST(UnsatSection, ChecksOfTheControlPointTheMethodAndTheDrains) {
  struct Case {
    std::function<void(Section&)> change;
    int code;
    std::string message;
  } cases[] = {
      {[](Section& s) { s.controlRow = 4; }, 8,
       "FATAL: in modul unsatzon_model:\nrow index (4) for output-cell must be between 1 and 3 (Input as row col) "
       "or 0 0 "},
      {[](Section& s) { s.controlRow = -1; }, 8, "row index (-1) for output-cell"},
      {[](Section& s) { s.controlRow = 1, s.controlColumn = 5; }, 9,
       "FATAL: in modul unsatzon_model:\ncolumn index (5) for output-cell must be between 1 and 4 (Input as row "
       "col) "},
      // A row without a column names no cell.
      {[](Section& s) { s.controlRow = 1, s.controlColumn = 0; }, 9, "column index (0) for output-cell"},
      {[](Section& s) { s.method = 1; }, 91,
       "FATAL: in modul unsatzon_model:\ninvalid method (1)\npossible values are:\n 2 for Finite Differences with "
       "fixed timestep\n 3 for Finite Differences with dynamically calculated timestep\n"},
      {[](Section& s) { s.method = 4, s.controlRow = 4; }, 8, "row index (4)"},  // the control point comes first
      // A drainage parameter that is neither would run without drains and without a word.
      {[](Section& s) { s.drainage = 2; }, 17,
       "FATAL: error in control file, drainage parameter 2 of [unsatzon_model]: it must be 0 (no tile drains) or 1 "
       "(tile drains where the grids drainage_depth and drainage_distance place them)!"},
      {[](Section& s) { s.drainage = -1; }, 17, "drainage parameter -1 of [unsatzon_model]: it must be 0"},
      {[](Section& s) { s.controlRow = 3, s.controlColumn = 4; }, 0, ""},
  };
  for (const Case& c : cases) {
    Section sec;
    c.change(sec);
    Basin b(3, 4, kTwoZones, sec);
    Model model(b);
    EXPECT_EQ(model.error, c.code) << c.message;
    EXPECT_TRUE(Contains(b.Console(), c.message)) << b.Console();
  }
}

TEST(UnsatSection, UnreadableValuesAreControlFileErrorsWithTheirLabels) {
  struct Case {
    std::string from, to, label;
  } cases[] = {
      {"0 pond", "x pond", " pond parameter of "},
      {"1e-08 k_sat clay", "x", " k_sat. for clay  "},
      {"QI.sta 0 statistics", "QI.sta", "name of the QIstatfiles in "},
      {"hgeo.asc grid\n0 write code", "hgeo.asc grid\nx", "Writecode hgeo  in "},
      {"0 0 control point", "0 control point", "control_row/column for control point in "},
      {"0 read mode", "x read mode", "read control parameter for storage grids for "},
  };
  for (const Case& c : cases) {
    Section sec;
    Basin b(3, 4, kTwoZones, sec);
    std::string text = sec.Text();
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    b.ControlText(text);
    Model model(b);
    EXPECT_EQ(model.error, 17) << c.label;
    EXPECT_TRUE(Contains(b.Console(), "FATAL: error in control file, " + c.label + "; unsatzon_modelnot found!"))
        << b.Console();
  }
  // With method 2 nothing needs to follow the state-file name.
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  std::string text = sec.Text();
  b.ControlText(text.substr(0, text.find("storage.ftz") + 11));
  Model model(b);
  EXPECT_EQ(model.error, 0) << b.Console();
  // A missing section is the control-file error of the base.
  b.ControlText("[snow_model]\n0\n60\n");
  int code = 0;
  try {
    Model missing(b);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 17);
}

TEST(UnsatSection, InactiveModelReadsNothingAndOffersNothing) {
  Section sec;
  sec.flow = 0;
  Basin b(3, 4, kTwoZones, sec);
  // Everything after the time interval is left unread.
  std::string text = sec.Text();
  b.ControlText(text.substr(0, text.find("2 method")));
  Model model(b);
  EXPECT_EQ(model.error, 0);
  unsatzonmodellklasse& m = *model.m;
  EXPECT_EQ(m.GetQg(), nullptr);
  EXPECT_EQ(m.GetQBb(), nullptr);
  EXPECT_EQ(m.GetKelsqd(), nullptr);
  EXPECT_EQ(m.GetRiverExchangeTable(), nullptr);
  EXPECT_EQ(m.GetStorageFileName(), nullptr);
  EXPECT_FALSE(m.IsHeatTransferActive());
  EXPECT_FALSE(m.IsLayeredSnowActive());
  EXPECT_EQ(m.GetSnowLayerProperties(), nullptr);
  EXPECT_EQ(b.Grid("theta"), nullptr);
  int error = -1;
  m.InitTracers(error, 0, nullptr, nullptr, 0);
  EXPECT_EQ(error, 0);
  m.BeginStep(1, 1, 1, 2000);
  m.RunStep(1, 1, 1, 2000);
  m.EndStep(1, 1, 1, 2000);
  m.FlushStatistics();
  m.FinishRun(false);
}
