// The TOPMODEL-type soil model as a class: [soil_model] and its subbasin table with every check, the
// flow-time zones and their lines in "modell.log", the initial state, the state block written and read
// back, a hand-computed step, the water balance of every subbasin over many steps, lakes, the input grid
// and the end of the run.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "topmodelfixture.h"

using topmodeltest::Basin;
using topmodeltest::Contains;
using topmodeltest::Model;
using topmodeltest::SoilSection;

namespace {

// Every parameter line with the same value for each of `n` listed codes.
void Columns(SoilSection& s, int n) {
  for (std::string& v : s.values) {
    const std::string one = v;
    for (int i = 1; i < n; ++i) v += "\t" + one;
  }
}

// Two subbasins, codes 1 (row 1) and 2 (row 2), both listed with the same parameters.
void TwoSubbasins(Basin& b) {
  std::vector<std::vector<double>> codes(size_t(b.nrows), std::vector<double>(size_t(b.ncols), 1.0));
  for (long r = 2; r <= b.nrows; ++r) codes[size_t(r - 1)].assign(size_t(b.ncols), 2.0);
  b.Subbasins(codes);
  b.soilSection.codes = "1\t2";
  Columns(b.soilSection, 2);
}

struct SetValueLine {
  size_t i;
  std::string v;
  SetValueLine(size_t index, const char* text) : i(index), v(text) {}
  void operator()(Basin& b) const { b.soilSection.values[i] = v; }
};
struct SetCodeLine {
  std::string v;
  explicit SetCodeLine(const char* text) : v(text) {}
  void operator()(Basin& b) const { b.soilSection.codes = v; }
};

// Replaces `length` characters at `at` by `with`.
void Splice(std::string& text, size_t at, size_t length, const std::string& with) {
  text = text.substr(0, at) + with + text.substr(at + length);
}

// The line of subbasin 1's direct flow holds it, the mean deficit and the delayed base flow; `field` 0, 1
// or 2 of them becomes `value`.
void SetQD(std::string& text, const std::string& value, int field = 0) {
  const size_t at = text.find(" (QD[1]");
  size_t start = text.rfind('\n', at) + 1;
  for (int f = 0; f < field; ++f) start = text.find(' ', start) + 1;
  const size_t end = std::min(text.find(' ', start), at);
  Splice(text, start, end - start, value);
}

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

const std::string kSoilStatQg = "gebildeter Gesamtabfluss in mm je Zone (Summe aus QBB, QB, QI und QD)_submodel:soil_model";

}  // namespace

// ---------------------------------------------------------------- section and subbasin table

TEST(SoilModelSection, ErrorsEndTheRunWithTheirMessageAndCode) {
  const std::string help = "\npossible error by using the same parameters\nfor groups of subbasins:";
  struct Case {
    const char* what;
    std::function<void(Basin&)> change;
    int code;
    std::vector<std::string> pieces;
  };
  // Changes of one parameter line or of the code line (kept out of line: inlined string assignments
  // trip a false -Wrestrict of g++ 12).
  auto Value = [](size_t i, const char* v) { return std::function<void(Basin&)>(SetValueLine(i, v)); };
  auto CodeLine = [](const char* v) { return std::function<void(Basin&)>(SetCodeLine(v)); };
  auto cut = [](int lines) {
    return [lines](Basin& b) {
      b.soilSection.cutAfterLines = true;
      b.soilSection.keepLines = lines;
      b.infiltrationSection.present = false;
    };
  };
  const std::vector<Case> cases = {
      {"method", cut(3), 17, {"FATAL: error in control file, Methode fuer ; soil_modelnot found!"}},
      {"method none of the two", [](Basin& b) { b.soilSection.method = 9; }, 17,
       {"FATAL: error in control file, method 9 of [soil_model]: it must be 1 (without delayed base flow) or 2 (with "
        "delayed base flow)!"}},
      {"SD grid name", cut(4), 17, {"FATAL: error in control file, Name des Saettigungsdefizit-Grids fuer ; soil_model"}},
      {"SD write code", cut(5), 17, {"FATAL: error in control file, Writegrid Saettigungsdefizit in ; soil_model"}},
      {"QI write code", cut(19), 17, {"FATAL: error in control file, Writegrid QI-Grid in ; soil_model"}},
      {"peak flow grid", cut(20), 17, {"FATAL: error in control file, Name des Peakflow-Grids fuer ; soil_model"}},
      {"QD statistics", cut(21), 17, {"FATAL: error in control file, Name des QDstatfiles fuer ; soil_model"}},
      {"SD statistics", cut(29), 17, {"FATAL: error in control file, Name des SDstatfiles fuer ; soil_model"}},
      {"read mode", cut(45), 17,
       {"FATAL: error in control file, read control parameter for storage grids for ; soil_model"}},
      {"state file", cut(46), 17, {"FATAL: error in control file, name of the storage content file ; soil_model"}},
      {"no code line", cut(30), 10,
       {"FATAL: \n-----------------error------------\nerror reading code[0] (from ", "/c.ctl, line 31) for soil_model",
        help}},
      {"code not a zone", CodeLine("1 5 2"), 10,
       {"error! there is no code 5 (from ", " for a subbasin in soil_model", help}},
      {"code 0", CodeLine("0 2"), 10, {"error! there is no code 0 (from "}},
      {"a code after the largest", CodeLine("1 2 3"), 10,
       {"error! there is no code 3 (from ", "/c.ctl, line 31) for a subbasin in soil_model", help}},
      {"smallest code not listed", CodeLine("2"), 10,
       {"error! the smallest subbasin code 1 (from ", help}},
      // A line with fewer values than codes ends the run with both counts.
      {"Tkorr unreadable", Value(1, "1e-5\tx"), 10,
       {"FATAL: error in control file ", ", [soil_model]: the line of Tkorr in the table per subbasin holds 1 value, "
        "but the line of subbasin codes gives 2 codes: a line holds one value for each code given; the run ends"}},
      {"m unreadable", Value(0, "x"), 10, {"[soil_model]: the line of m in the table per subbasin holds 0 values"}},
      {"a line with too few values", Value(4, "5"), 10,
       {"[soil_model]: the line of SHmax in the table per subbasin holds 1 value, but the line of subbasin codes "
        "gives 2 codes"}},
      {"codes that end before the largest", CodeLine("1 nothing else"), 10,
       {"[soil_model]: the line of subbasin codes of the table per subbasin ends after code 1, but the zone grid "}},
      {"m zero", Value(0, "0.01\t0"), 1,
       {"FATAL: recession parameter m for subbasin 2 is negative! (0)"}},
      {"Tkorr negative", Value(1, "-1e-5\t1e-5"), 1,
       {"FATAL: transmissivity scaling Tkorr for subbasin 1 is negative! (-1e-05)"}},
      // Numbers that are none, and values out of their range (rows 9 SUZini, 12 Rrueck, 13 QDsnow).
      {"Tkorr nan", Value(1, "nan\t1e-5"), 10, {"FATAL: error in Tkorr[1] for soil_model (", "/c.ctl, line 33): value nan out of range (-inf..inf)!"}},
      {"m infinite", Value(0, "0.01\t1e999"), 10, {"FATAL: error in m[2] for soil_model (", "/c.ctl, line 32): value inf out of range (-inf..inf)!"}},
      {"negative initial content", Value(9, "-1\t1"), 10,
       {"FATAL: error in SUZini[1] for soil_model (", "): value -1 out of range [0..inf)!"}},
      {"reinfiltration above 1", Value(12, "0.4\t1.5"), 10,
       {"FATAL: error in Rrueck[2] for soil_model (", "): value 1.5 out of range [0..1]!"}},
      {"snowmelt runoff below 0", Value(13, "-0.3\t0.3"), 10,
       {"FATAL: error in QDsnow[1] for soil_model (", "): value -0.3 out of range [0..1]!"}},
      {"no section", [](Basin& b) {
         b.soilSection.cutAfterLines = true;
         b.soilSection.keepLines = 0;
       }, 17, {"FATAL: error in control file, [soil_model]; (EOF)not found!"}},
  };
  for (const Case& c : cases) {
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    c.change(b);
    Model model(b);
    EXPECT_EQ(model.Code(), c.code) << c.what;
    for (const std::string& piece : c.pieces) EXPECT_TRUE(b.Logged(piece)) << c.what << "\n" << b.Console();
  }
}

// Codes 1, 3 and 8 listed for the subbasins 1, 2, 3, 5 and 8: subbasin 2 takes the (converted) values of
// subbasin 1 and subbasin 5 those of 3. Conversions with a step of 15 minutes.
TEST(SoilModelSection, SubbasinTableGroupsAndConversions) {
  Basin b(1, 5);
  b.Subbasins({{1, 2, 3, 5, 8}});
  testutil::ChangeDir cd(b.dir.path());
  SoilSection& s = b.soilSection;
  s.interval = 15;
  b.infiltrationSection.interval = 15;
  s.codes = "1 3 8";
  s.values = {"0.01 0.02 0.03", "1e-5 2e-5 3e-5", "1 1 1",     "0 0.5 2",     "5 6 7",
              "10 10 0",        "50 50 50",        "0.4 0.8 1.2", "0 0 0",     "1 2 3",
              "0.5 0.5 0.5",    "2 2 2",           "0.4 0.4 0.4", "0.3 0.3 0.3"};
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  const auto& p = model->params;
  ASSERT_EQ(model->subbasinCount, 5);
  const double expectedCode[6] = {0, 1, 2, 3, 5, 8};
  const double expectedM[6] = {0, 10, 10, 20, 20, 30};
  const double expectedQD[6] = {0, 60, 60, 30, 30, 120};
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(p[size_t(k)].code, expectedCode[k]) << k;
    EXPECT_DOUBLE_EQ(p[size_t(k)].m, expectedM[k]) << k;
    EXPECT_DOUBLE_EQ(p[size_t(k)].kElsQD, expectedQD[k]) << k;
  }
  EXPECT_DOUBLE_EQ(p[2].Tkorr, 1e-5);
  EXPECT_DOUBLE_EQ(p[4].SHmax, 6);
  EXPECT_DOUBLE_EQ(p[5].SUZini, 3);
  EXPECT_DOUBLE_EQ(p[1].kQI, std::exp(-15.0 / 600.0));
  EXPECT_DOUBLE_EQ(p[5].kQI, std::exp(-15.0 / 60.0));  // 0 h: one hour
  EXPECT_DOUBLE_EQ(p[2].alpha, 0.4 * 15.0 / 60.0);
  EXPECT_DOUBLE_EQ(p[5].alpha, 1.2 * 15.0 / 60.0);
  EXPECT_DOUBLE_EQ(p[3].Pgrenz, 2 * std::pow(0.25, 0.6));
  EXPECT_DOUBLE_EQ(p[1].kElsQBB, 3000);
}

// ---------------------------------------------------------------- flow-time zones

// Flow times of 60-minute steps: 3600 s is zone 1, 3601 s and 7200 s zone 2, 10800 s zone 3; a cell at
// the outlet (0 s) and a cell without a flow time arrive within the step. The shares go to "modell.log",
// the records count the cells of their zone and all zones behind it, and direct flow of zone z arrives
// z - 1 steps later.
TEST(SoilModelFlowTimes, ZonesSharesAndDelays) {
  Basin b(2, 3);
  TwoSubbasins(b);
  testutil::ChangeDir cd(b.dir.path());
  b.Add("flow_times", 0);
  b.Set("flow_times", {{3600, 3601, 7200}, {0, -9999, 10800}});
  b.Add("snowstorage_solid", 50);  // all input runs off directly (QDsnow 1)
  b.soilSection.values[4] = "1000\t1000";  // SHmax: no interflow spill
  b.soilSection.values[9] = "0\t0";        // SUZini
  b.soilSection.values[13] = "1\t1";       // QDsnow
  b.infiltrationSection.flag = 0;
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();

  EXPECT_EQ(testutil::ReadFile(b.dir.file("modell.log")),
            "Fliesszeitverteilung:\nTG\t   1\t(  2\tZonen):\t0.333\t0.667\nTG\t   2\t(  3\tZonen):\t0.667\t0.000\t0.333\n");
  double** zones = b.Grid("flow_times");
  const double expectedZones[2][3] = {{1, 2, 2}, {1, 1, 3}};
  for (long r = 1; r <= 2; ++r)
    for (long c = 1; c <= 3; ++c) EXPECT_EQ(zones[r][c], expectedZones[r - 1][c - 1]);
  ASSERT_EQ(model->maxzeit[1], 2);
  ASSERT_EQ(model->maxzeit[2], 3);
  const auto& z1 = model->zoneFZT[0][1];
  const auto& z2 = model->zoneFZT[0][2];
  EXPECT_EQ(z1[1].RelCellSum, 3);
  EXPECT_EQ(z1[2].RelCellSum, 2);
  EXPECT_EQ(z2[1].n, 3);
  EXPECT_EQ(z2[2].n, 1);
  EXPECT_EQ(z2[3].n, 1);
  EXPECT_DOUBLE_EQ(z2[1].rel, 2.0 / 3.0);
  EXPECT_EQ(z2[3].zonenwert, 3);

  model->SelectInputGrid(false);
  b.Set("precipitation", {{3, 6, 9}, {12, 15, 18}});
  double expectedQDin[2][4] = {{0, 3.0 / 3, 15.0 / 3, 0}, {0, 27.0 / 3, 0, 18.0 / 3}};
  for (int step = 1; step <= 3; ++step) {
    model->RunStep(step, 1, 1, 2020);
    b.Fill("precipitation", 0);
    EXPECT_DOUBLE_EQ(model->state[1].QDin, expectedQDin[0][step]) << step;
    EXPECT_DOUBLE_EQ(model->state[2].QDin, expectedQDin[1][step]) << step;
    EXPECT_EQ(model->zoneFZT[0][1][1].RelCellSum, 3) << step;
    EXPECT_EQ(model->zoneFZT[0][2][1].RelCellSum, 3) << step;
  }
  model->DeleteModule();
}

// "modell.log" is no result of the run: one that cannot be written (a full disk) costs a WARNING, with the
// flow-time grid and without, and the zones are built all the same: it does not end the run (with 18).
TEST(SoilModelFlowTimes, ALogThatCannotBeWrittenCostsAWarning) {
  for (const bool grid : {true, false}) {
    SCOPED_TRACE(grid);
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    if (grid) b.Add("flow_times", 3600);
    std::filesystem::create_symlink("/dev/full", b.dir.file("modell.log"));
    Model model(b);
    ASSERT_EQ(model.Code(), 0) << b.Console();
    EXPECT_TRUE(b.Logged("WARNING: the log file modell.log cannot be written (No space left on device): the run goes "
                         "on without its records"))
        << b.Console();
    EXPECT_EQ(model->maxzeit[1], 1);
    EXPECT_EQ(model->zoneFZT[0][1][1].rel, 1);
  }
}

TEST(SoilModelFlowTimes, SubbasinsWithoutUsableZonesAreRefused) {
  {
    // All cells of subbasin 1 two steps away: its share line is written, then the run ends.
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    b.Add("flow_times", 5000);
    Model model(b);
    EXPECT_EQ(model.Code(), 61);
    EXPECT_TRUE(b.Logged("FATAL: Error in flow-travel-time grid: the first time zone of subbasin 1 has no cells!"));
    EXPECT_EQ(testutil::ReadFile(b.dir.file("modell.log")), "Fliesszeitverteilung:\nTG\t   1\t(  2\tZonen):\t0.000");
  }
  {
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    b.Add("flow_times", 100);
    b.Set("flow_times", {{100, 100}, {-9999, -9999}});
    Model model(b);
    EXPECT_EQ(model.Code(), 6);
    EXPECT_TRUE(b.Logged("FATAL: all cells in flow time grid flow_times, sub basin 2 are NODATA!"));
  }
  {
    // A travel time below 0 is none (nodata is a cell without one): it ends the run with code 6.
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    b.Add("flow_times", 100);
    b.Set("flow_times", {{100, -9999}, {-100, 100}});
    Model model(b);
    EXPECT_EQ(model.Code(), 6);
    EXPECT_TRUE(
        b.Logged("FATAL: the flow travel time in " + b.dir.path() +
                 "/flow_times at row 2, column 1: value -100 out of range [0..31622400]!"))
        << b.Console();
  }
  for (const double seconds : {1e11, 1e300}) {
    // Beyond a year no basin's runoff travels; one zone per step of it would take all memory.
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    b.Add("flow_times", 100);
    b.Set("flow_times", {{100, seconds}, {100, 100}});
    Model model(b);
    EXPECT_EQ(model.Code(), 6);
    EXPECT_TRUE(b.Logged("FATAL: the flow travel time in " + b.dir.path() + "/flow_times at row 1, column 2: value " +
                         NumberText(seconds) +
                         " out of range [0..31622400]!"))
        << b.Console();
  }
  {
    // Without a flow-time grid every subbasin has one zone.
    Basin b(2, 2);
    TwoSubbasins(b);
    testutil::ChangeDir cd(b.dir.path());
    Model model(b);
    ASSERT_EQ(model.Code(), 0);
    // A WARNING entry, which the run's last line counts.
    EXPECT_TRUE(b.Logged("WARNING: soil_model: There was no flow travel time grid for surface runoff read in "
                         "(\"flow_times\"): all surface runoff will be routed immediately to the outlet of the "
                         "subbasin"));
    EXPECT_EQ(testutil::ReadFile(b.dir.file("modell.log")),
              "Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n");
    EXPECT_EQ(model->maxzeit[2], 1);
    EXPECT_EQ(model->zoneFZT[0][2][1].rel, 1);
  }
}

// ---------------------------------------------------------------- initial state

// Three cells of relative areas 0.5, 1 and 1.5 and topographic indices 4, 6 and 9: the mean index is
// weighted, (2 + 6 + 13.5) / 3, so the cells' offsets average to 0 and their deficits to the mean deficit
// 0.5 * 100 mm; the conductivity becomes mm per step; the fourth cell lies outside the subbasins.
TEST(SoilModelSetUp, InitialStateFromTheSection) {
  Basin b(1, 4);
  testutil::ChangeDir cd(b.dir.path());
  b.Add("RelCellArea", 1);
  b.Set("RelCellArea", {{0.5, 1, 1.5, 1}});
  b.Set("topographic_faktor", {{4, 6, 9, 6}});
  b.Set("zonegrid", {{1, 1, 1, -9999}});
  b.Set("zonegrid_soilmodel", {{1, 1, 1, -9999}});
  b.extents[1] = RowExtent{1, 3};
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  const double TImean = 21.5 / 3.0;
  EXPECT_DOUBLE_EQ(model->params[1].TImean, TImean);
  const double offsets[3] = {(4 - TImean) * 10, (6 - TImean) * 10, (9 - TImean) * 10};
  double weighted = 0;
  for (long c = 1; c <= 3; ++c) {
    EXPECT_NEAR(b.Grid("topographic_faktor")[1][c], offsets[c - 1], 1e-12);
    EXPECT_NEAR(model->SD[1][c], 50 - offsets[c - 1], 1e-12);
    weighted += model->SD[1][c] * b.Grid("RelCellArea")[1][c];
    EXPECT_DOUBLE_EQ(b.Grid("hydraulic_conductivity")[1][c], 1e-6 * 3600000.0);
    EXPECT_EQ(model->SUZ[1][c], 0.0);
    EXPECT_EQ(model->SIF[1][c], 1.0);
    EXPECT_EQ(model->SBia[1][c], 1.0);
    EXPECT_EQ(model->nFKia[1][c], 0.0);
    EXPECT_EQ(model->SBold[1][c], 0.5);
    EXPECT_EQ(model->directflow[1][c], 0.0);
  }
  EXPECT_NEAR(weighted / 3.0, 50, 1e-12);
  EXPECT_EQ(model->SD[1][4], -9999);
  EXPECT_EQ(b.Grid("hydraulic_conductivity")[1][4], -9999);
  EXPECT_EQ(model->directflow[1][4], -9999);
  const double Q0 = std::exp(std::log(60 * 6e7 * 1e-5) - TImean);
  EXPECT_NEAR(model->params[1].Q0, Q0, 1e-12);
  EXPECT_NEAR(model->state[1].QB, Q0 * std::exp(-5.0), 1e-14);
  EXPECT_NEAR(model->Qg[0][1], (1 - std::exp(-0.1)) + Q0 * std::exp(-5.0), 1e-14);
  // Own grids are registered under their names.
  for (int g = 0; g < bodenmodellklasse::kGridCount; ++g)
    EXPECT_EQ(b.Grid(bodenmodellklasse::kGridNames[g]), model->grids[size_t(g)]) << g;
  EXPECT_EQ(b.registry[size_t(b.Index("soil_storage_old"))].fileName, "$$sbold_grid$$");
  EXPECT_EQ(b.registry[size_t(b.Index("peakflow"))].unitsDigit, 3);
  model->DeleteModule();
}

// ---------------------------------------------------------------- the step

// One cell, one subbasin, one step, worked out by hand. TI = TImean, so SD = SDmean = 0.5 * 100 = 50;
// SDsat = 0.1 * 1000 * 1 * 0.4 = 40 <= SD: no capillary flux. Reinfiltration 1 * 0.2 * 0.4 = 0.08:
// SIF 0.92, SB 0.5008; input 8 > Pgrenz 5: SB 0.5508, SUZ 3. QI = 0.92 (1 - e^-0.1) = 0.0875495754;
// QV = 3.6 e^-5 = 0.0242566092; QB = 36000 e^-6 e^-5 = 0.6012612284 from SDmean 50;
// SDmean = 50 + QB - QV = 50.5770046193; Qg = QI + QB = 0.6888108039.
TEST(SoilModelStep, HandComputedTopmodelStep) {
  Basin b(1, 1);
  testutil::ChangeDir cd(b.dir.path());
  b.infiltrationSection.flag = 0;
  // With all seven slope-stability grids the step also gives the stability index of the cell.
  const double stabilityInputs[6] = {2000, 1000, 1800, 0.6, 1.5, 30};
  const char* const stabilityNames[6] = {"root_cohesion", "soil_cohesion", "wet_soil_density",
                                         "internal_friction_angle", "soil_depth", "slope_angle"};
  for (int i = 0; i < 6; ++i) b.Add(stabilityNames[i], stabilityInputs[i]);
  b.Add("soil_stability_index", 0);
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  ASSERT_TRUE(model->stability);
  model->SelectInputGrid(false);
  b.Fill("precipitation", 8);
  model->RunStep(1, 1, 1, 2020);
  topmodel::StabilityInput st;
  st.rootCohesion = 2000;
  st.soilCohesion = 1000;
  st.wetDensity = 1800;
  st.frictionAngle = 0.6;
  st.soilDepth = 1.5;
  st.slopeDegrees = 30;
  EXPECT_EQ(b.Grid("soil_stability_index")[1][1], topmodel::SlopeStabilityIndex(50, 0.1, st));
  EXPECT_NEAR(b.Grid("soil_storage")[1][1], 0.5508, 1e-15);
  EXPECT_NEAR(model->SIF[1][1], 0.8324504245930828, 1e-15);
  EXPECT_NEAR(model->SUZ[1][1], 2.9757433908032924, 1e-14);
  EXPECT_NEAR(model->interflow[1][1], 0.08754957540691725, 1e-15);
  EXPECT_EQ(model->directflow[1][1], 0.0);
  EXPECT_NEAR(model->state[1].QB, 0.601261228448844, 1e-13);
  EXPECT_NEAR(model->state[1].SDmean, 50.577004619252136, 1e-12);
  EXPECT_NEAR(model->Qg[0][1], 0.6888108038557612, 1e-13);
  model->DeleteModule();
}

// Many steps of rain bursts, snow cover on some cells, infiltration excess, evapotranspiration taken
// between the steps, an inactive storage below some root zones, three flow-time zones, the delayed base
// flow and cells of different areas: for every subbasin what came in equals what ran off, what
// evapotranspiration took and what the storages gained, the runoff on its way to the outlet counted as
// the model's store table counts it.
TEST(SoilModelStep, WaterBalanceClosesPerSubbasin) {
  Basin b(4, 5);
  testutil::ChangeDir cd(b.dir.path());
  b.Subbasins({{1, 1, 1, 2, 2}, {1, 1, 2, 2, 2}, {1, 1, 2, 2, 2}, {1, 2, 2, 2, 2}});
  b.soilSection.codes = "1 2";
  b.soilSection.method = 2;
  b.soilSection.values = {"0.02 0.01", "1e-5 5e-6", "1 0.5", "3 1",   "8 4",   "6 12", "20 40",
                          "0.02 0.05", "0.1 0.2",  "2 1",   "0.3 0.6", "4 6", "0.5 0.2", "0.4 0.7"};
  b.infiltrationSection.P = 0.3;
  b.Add("RelCellArea", 1);
  b.Add("flow_times", 0);
  b.Add("snowstorage_solid", 0);
  std::mt19937 rng(7);
  auto u = [&](double a, double c) { return std::uniform_real_distribution<double>(a, c)(rng); };
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c) {
      b.Grid("RelCellArea")[r][c] = u(0.6, 1.4);
      b.Grid("topographic_faktor")[r][c] = u(3, 12);
      b.Grid("flow_times")[r][c] = u(0, 3 * 3600);
      b.Grid("available_soil_moisture")[r][c] = (r == 2 && c == 2) ? 0 : u(40, 160);
      b.Grid("root_depth1")[r][c] = u(0.3, 1.5);
      b.Grid("soil_types")[r][c] = 1 + (r + c) % 2;
      b.Grid("soil_storage")[r][c] = u(0.2, 0.9);
      b.Grid("snowstorage_solid")[r][c] = c == 3 ? 25 : 0;
      b.Grid("hydraulic_conductivity")[r][c] = u(2e-7, 2e-6);
    }
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  bodenmodellklasse& m = *model.m;
  m.SelectInputGrid(false);
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c)
      if ((r + c) % 3 == 0) {
        m.nFKia[r][c] = u(5, 60);
        m.SBia[r][c] = u(0.2, 0.9);
      }

  double** w = b.Grid("RelCellArea");
  double** SB = b.Grid("soil_storage");
  double** nFK = b.Grid("available_soil_moisture");
  double** P = b.Grid("precipitation");
  const int n = m.subbasinCount;
  auto storage = [&](int k) {
    double cells = 0, W = 0;
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) {
        if (m.SubbasinOf(b.subbasins[r][c]) != k) continue;
        cells += w[r][c] * (SB[r][c] * nFK[r][c] - (1 - m.SBia[r][c]) * m.nFKia[r][c] + m.SUZ[r][c] + m.SIF[r][c]);
        W += w[r][c];
      }
    // The runoff on its way to the outlet as the model's table of it gives it.
    return cells / W - m.state[size_t(k)].SDmean + m.RunoffConcentrationStore(k);
  };
  auto weightOf = [&](int k) {
    double W = 0;
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c)
        if (m.SubbasinOf(b.subbasins[r][c]) == k) W += w[r][c];
    return W;
  };
  std::vector<double> s0(size_t(n) + 1), in(size_t(n) + 1, 0), out(size_t(n) + 1, 0), et(size_t(n) + 1, 0);
  for (int k = 1; k <= n; ++k) s0[size_t(k)] = storage(k);
  int excessSteps = 0;
  for (int step = 1; step <= 400; ++step) {
    const double burst = step % 17 < 3 ? u(5, 25) : (step % 5 == 0 ? u(0, 3) : 0);
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) {
        P[r][c] = burst * u(0.5, 1.5);
        const int k = m.SubbasinOf(b.subbasins[r][c]);
        in[size_t(k)] += w[r][c] * P[r][c] / weightOf(k);
      }
    model->RunStep(step % 24 + 1, 1, 1, 2020);
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c)
        if (b.Grid("infiltration_excess")[r][c] > 0) ++excessSteps;
    for (int k = 1; k <= n; ++k) out[size_t(k)] += m.Qg[0][k];
    // Evapotranspiration takes up to 0.3 mm from each root zone after the step.
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) {
        if (nFK[r][c] <= 0) continue;
        const double taken = std::min(0.3, SB[r][c] * nFK[r][c]);
        SB[r][c] -= taken / nFK[r][c];
        const int k = m.SubbasinOf(b.subbasins[r][c]);
        et[size_t(k)] += w[r][c] * taken / weightOf(k);
      }
  }
  EXPECT_GT(excessSteps, 10);  // the infiltration model took part
  for (int k = 1; k <= n; ++k) {
    const double gained = storage(k) - s0[size_t(k)];
    EXPECT_GT(out[size_t(k)], 1) << k;
    EXPECT_NEAR(in[size_t(k)], out[size_t(k)] + et[size_t(k)] + gained, 1e-9 * in[size_t(k)])
        << "subbasin " << k << ": in " << in[size_t(k)] << " out " << out[size_t(k)] << " et " << et[size_t(k)]
        << " gained " << gained;
  }
  model->DeleteModule();
}

// The step runs on the calling thread, and what the framework does with its grids (output by write code,
// statistics) is shared out over rows: a run of a basin large enough for several threads gives the same
// grids, runoff and files with one thread and with four.
TEST(SoilModelStep, OneThreadEqualsFour) {
  const int threads = omp_get_max_threads();
  std::map<std::string, std::string> files[2];
  std::vector<double> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    omp_set_num_threads(pass == 0 ? 1 : 4);
    const long rows = 200, cols = 200;
    Basin b(rows, cols);
    testutil::ChangeDir cd(b.dir.path());
    std::vector<std::vector<double>> codes(size_t(rows), std::vector<double>(size_t(cols), 1.0));
    for (long r = rows / 2; r < rows; ++r) codes[size_t(r)].assign(size_t(cols), 2.0);
    b.Subbasins(codes);
    b.soilSection.codes = "1 2";
    b.soilSection.method = 2;
    Columns(b.soilSection, 2);
    b.soilSection.gridCodes.fill(3);
    b.soilSection.statCodes.fill(2001);
    b.infiltrationSection.infexCode = 3;
    b.infiltrationSection.markerCode = 3;
    b.infiltrationSection.stat = "infex.sta 2001";
    b.s.endHour = 6;
    b.Add("RelCellArea", 1);
    b.Add("flow_times", 0);
    std::mt19937 rng(11);
    auto u = [&](double a, double c) { return std::uniform_real_distribution<double>(a, c)(rng); };
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        b.Grid("RelCellArea")[r][c] = u(0.5, 1.5);
        b.Grid("topographic_faktor")[r][c] = u(3, 12);
        b.Grid("flow_times")[r][c] = u(0, 4 * 3600);
        b.Grid("available_soil_moisture")[r][c] = u(40, 160);
        b.Grid("soil_storage")[r][c] = u(0.2, 0.9);
        b.Grid("hydraulic_conductivity")[r][c] = u(2e-7, 2e-6);
        b.Grid("soil_types")[r][c] = 1 + (r + c) % 2;
      }
    Model model(b);
    ASSERT_EQ(model.Code(), 0) << b.Console();
    model->SelectInputGrid(false);
    for (long step = 1; step <= 6; ++step) {
      for (long r = 1; r <= rows; ++r)
        for (long c = 1; c <= cols; ++c) b.Grid("precipitation")[r][c] = step < 4 ? u(0, 30) : 0.0;
      model->RunStep(step, 1, 1, 2020);
    }
    for (const char* name : {"saturation_deficite", "unsaturated_zone_storage", "interflow_storage", "directflow",
                             "soil_storage", "inaktive_soil_moisture", "infiltration_excess", "fillable_porosity",
                             "precipitation"}) {
      double** g = b.Grid(name);
      ASSERT_NE(g, nullptr) << name;
      for (long r = 1; r <= rows; ++r) results[pass].insert(results[pass].end(), g[r] + 1, g[r] + cols + 1);
    }
    for (int k = 1; k <= 2; ++k) results[pass].push_back(model->Qg[0][k]);
    model->SetInitFlag(1);
    model->DeleteModule();
    for (const auto& entry : std::filesystem::directory_iterator(b.dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "d.xml" && name != "c.ctl") files[pass][name] = testutil::ReadFile(entry.path().string());
    }
  }
  omp_set_num_threads(threads);
  EXPECT_GE(files[0].size(), 20u) << [&] {
    std::string names;
    for (const auto& f : files[0]) names += f.first + " ";
    return names;
  }();  // grids, statistics, the state file and the module log
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
  for (const auto& [name, text] : files[0]) {
    ASSERT_TRUE(files[1].count(name)) << name;
    EXPECT_EQ(files[1][name], text) << name;
  }
  EXPECT_EQ(files[0].size(), files[1].size());
}

// ---------------------------------------------------------------- state block

namespace {

// A basin of two subbasins with three flow-time zones and method 2, ready to construct.
void StateBasin(Basin& b) {
  TwoSubbasins(b);
  b.soilSection.method = 2;
  b.Add("flow_times", 0);
  b.Set("flow_times", {{100, 4000, 9000}, {3000, 7000, 7100}});
  b.Set("topographic_faktor", {{5, 6, 8}, {4, 7, 9}});
}

// What a new run's set-up gives again: the grids the previous model changed in place.
void ResetSetUpGrids(Basin& b) {
  b.Set("flow_times", {{100, 4000, 9000}, {3000, 7000, 7100}});
  b.Set("topographic_faktor", {{5, 6, 8}, {4, 7, 9}});
  b.Fill("hydraulic_conductivity", 1e-6);
}

std::string SoilBlock(const std::string& text, size_t which) {
  size_t at = 0;
  for (size_t i = 0; i <= which; ++i) {
    at = text.find("[soil_model]", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
  }
  const size_t end = text.find("\n\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

}  // namespace

// The block is appended after routing's, holds every value with the digits it needs, and a later run
// takes back the direct flow in transit and the direct-flow storages to the last bit, so that it writes
// the very same block again.
TEST(SoilModelState, BlockIsWrittenAndReadBackExactly) {
  Basin b(2, 3);
  StateBasin(b);
  testutil::ChangeDir cd(b.dir.path());
  testutil::WriteFile(b.dir.file("state.ftz"), "[routing_model]\n2 (routing)\n\n");
  std::vector<std::vector<FlowTimeZoneRecord>> zones;
  std::vector<double> qd;
  {
    Model first(b);
    ASSERT_EQ(first.Code(), 0) << b.Console();
    first->SelectInputGrid(false);
    for (int step = 1; step <= 3; ++step) {
      b.Set("precipitation", {{7.3 * step, 31.1, 40.7}, {19.9, 3.3 / step, 25.0}});
      first->RunStep(step, 1, 1, 2020);
    }
    zones = first->zoneFZT[0];
    qd = {first->state[1].QD, first->state[2].QD};
    ASSERT_GT(zones[1][2].sx, 0);
    first->SetInitFlag(1);
    first->DeleteModule();
  }
  const std::string text = testutil::ReadFile(b.dir.file("state.ftz"));
  ASSERT_EQ(text.rfind("[routing_model]\n2 (routing)\n\n[soil_model]\n2 (number of subasins)\n1\t2\t(code)\n", 0), 0u)
      << text;
  const std::vector<std::string> lines = testutil::Lines(text);
  EXPECT_EQ(lines[6], "10\t10\t(m:\trecession constant)");
  EXPECT_EQ(lines[8], "1\t1\t(Kkorr:\ttransmissivity scaling for unsaturated zone)");
  EXPECT_EQ(lines[9], "120\t120\t(k_ELS_QD:\trecession constant surface flow)");
  EXPECT_EQ(lines[16], "0.3\t0.3\t(SR_Anteil:\tsurface runoff fraction of snowmelt)");
  EXPECT_EQ(lines[17], "1 3 (zone 1 and maxzeit)");
  // A zone record read with "%lf" gives the values to the last bit.
  FlowTimeZoneRecord rec;
  ASSERT_EQ(std::sscanf(lines[19].c_str(), "%lf %lf %lf %lf %lf", &rec.n, &rec.sx, &rec.zonenwert, &rec.rel,
                        &rec.RelCellSum),
            5);
  EXPECT_EQ(std::memcmp(&rec, &zones[1][2], sizeof rec), 0) << lines[19];
  EXPECT_TRUE(Contains(lines[19], " (zoneFZT.n/.sx/.zonenwert/.rel/.RelCellSum)"));

  // The next run, read mode 2: state grids from the initial values, the block read.
  ResetSetUpGrids(b);
  b.soilSection.readMode = 2;
  {
    Model second(b);
    ASSERT_EQ(second.Code(), 0) << b.Console();
    for (int k = 1; k <= 2; ++k) {
      ASSERT_EQ(second->zoneFZT[0][size_t(k)].size(), zones[size_t(k)].size());
      for (size_t z = 1; z < zones[size_t(k)].size(); ++z)
        EXPECT_EQ(std::memcmp(&second->zoneFZT[0][size_t(k)][z], &zones[size_t(k)][z], sizeof(FlowTimeZoneRecord)), 0)
            << k << " " << z;
      EXPECT_EQ(second->state[size_t(k)].QD, qd[size_t(k) - 1]);
    }
    EXPECT_EQ(second->SUZ[1][1], 0.0);  // read mode 2: the grids start afresh
    second->SetInitFlag(1);
    second->DeleteModule();
  }
  // The mean deficits belong with the state grids, which read mode 2 starts afresh: the second block differs
  // from the first only there.
  const std::string again = testutil::ReadFile(b.dir.file("state.ftz"));
  std::string first = SoilBlock(text, 0), second = SoilBlock(again, 1);
  ASSERT_FALSE(first.empty());
  for (std::string* block : {&first, &second})
    for (const char* subbasin : {" (QD[1]", " (QD[2]"}) {
      const size_t at = block->find(subbasin);
      const size_t start = block->find(' ', block->rfind('\n', at) + 1);
      Splice(*block, start, at - start, " SDmean QBB");
    }
  EXPECT_EQ(second, first);

  // Read mode 0 reads nothing: a missing file does not matter.
  ResetSetUpGrids(b);
  b.soilSection.readMode = 0;
  b.soilSection.stateFile = "missing.ftz";
  Model third(b);
  EXPECT_EQ(third.Code(), 0);
  third->DeleteModule();
}

TEST(SoilModelState, BlocksThatDoNotFitEndTheRun) {
  // A block written by this basin's model.
  std::string block;
  {
    Basin b(2, 3);
    StateBasin(b);
    testutil::ChangeDir cd(b.dir.path());
    Model first(b);
    ASSERT_EQ(first.Code(), 0) << b.Console();
    first->SetInitFlag(1);
    first->DeleteModule();
    block = testutil::ReadFile(b.dir.file("state.ftz"));
  }
  struct Case {
    const char* what;
    std::function<void(Basin&, std::string&)> change;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other step length", [](Basin& b, std::string&) {
         b.soilSection.interval = 30;
         b.infiltrationSection.interval = 30;
         b.Set("flow_times", {{100, 1900, 3700}, {1000, 2000, 2100}});  // the same zones of 30 minutes
       }, 71, "FATAL: error in storage file content reading k_ELS_QI:\nvalue in actual control is:   "},
      {"other m", [](Basin& b, std::string&) { b.soilSection.values[0] = "0.01\t0.02"; }, 71,
       "FATAL: error in storage file content reading m:\nvalue in actual control is:   20\nbut value in storage file "
       "is: 10\nTavrel throws..."},
      {"stored 0 against a value", [](Basin&, std::string& t) { Splice(t, t.find("0.3\t0.3\t(SR_"), 3, "0"); }, 71,
       "FATAL: error in storage file content reading SR_Anteil:\nvalue in actual control is:   0.3\nbut value in "
       "storage file is: 0\nTavrel throws..."},
      {"stored 0 against 0", [](Basin& b, std::string& t) {
         SetValueLine(13, "0\t0.3")(b);
         Splice(t, t.find("0.3\t0.3\t(SR_"), 3, "0");
       }, 0, ""},
      {"other subbasin count", [](Basin&, std::string& t) { Splice(t, t.find("2 (number"), 1, "3"); }, 71,
       "reading number of subbasins:\nvalue in actual control is:   2\nbut value in storage file is: 3"},
      {"other code", [](Basin&, std::string& t) { Splice(t, t.find("1\t2\t(code)"), 3, "1\t7"); }, 71,
       "reading subbasin code:\nvalue in actual control is:   2\nbut value in storage file is: 7"},
      {"other maxzeit", [](Basin&, std::string& t) { Splice(t, t.find("1 3 (zone"), 3, "1 2"); }, 71,
       "reading maxzeit of actual subbasin:\nvalue in actual control is:   3\nbut value in storage file is: 2"},
      {"short zone record", [](Basin&, std::string& t) {
         const size_t at = t.find(" (zoneFZT");
         const size_t start = t.rfind('\n', at) + 1;
         Splice(t, start, at - start, "1 2 3");
       }, 71, "reading number of fields for zonal statistics QD:\nvalue in actual control is:   5\nbut value in storage "
              "file is: 3"},
      {"truncated", [](Basin&, std::string& t) { t.resize(t.find("(SD_QI_lim")); }, 71,
       "FATAL: error in storage file content reading k_ELS_QI:\nno value could be read from storage file state.ftz"},
      {"QD no number", [](Basin&, std::string& t) { SetQD(t, "nan"); }, 71,
       "FATAL: error in storage file content reading QD:\nvalue nan out of range [-1e-06..1e+05] in storage file "
       "state.ftz\nTavrel throws..."},
      {"QD below 0", [](Basin&, std::string& t) { SetQD(t, "-500"); }, 71,
       "reading QD:\nvalue -500 out of range [-1e-06..1e+05]"},
      {"QD beyond any basin's", [](Basin&, std::string& t) { SetQD(t, "1e300"); }, 71,
       "reading QD:\nvalue 1e+300 out of range [-1e-06..1e+05]"},
      {"mean deficit no number", [](Basin&, std::string& t) { SetQD(t, "inf", 1); }, 71,
       "reading SDmean:\nvalue inf out of range (-inf..inf)"},
      {"delayed base flow below 0", [](Basin&, std::string& t) { SetQD(t, "-2", 2); }, 71,
       "reading QBB:\nvalue -2 out of range [-1e-06..inf)"},
      {"direct flow alone, as an older block holds it", [](Basin&, std::string& t) {
         for (const char* subbasin : {" (QD[1]", " (QD[2]"}) {
           const size_t at = t.find(subbasin);
           const size_t start = t.find(' ', t.rfind('\n', at) + 1);
           Splice(t, start, t.find('\n', at) - start, " (QD)");
         }
       }, 0, ""},
      {"zone record no number", [](Basin&, std::string& t) {
         const size_t at = t.find(" (zoneFZT");
         Splice(t, t.rfind('\n', at) + 1, 1, "1e999");
       }, 71, "reading number of fields for zonal statistics QD:\nvalue inf out of range (-inf..inf)"},
      {"no block", [](Basin&, std::string& t) { t = "[routing_model]\n1\n\n"; }, 71,
       "FATAL: error locking for the section soil_model in state.ftz"},
      {"no file", [](Basin& b, std::string&) { b.soilSection.stateFile = "none.ftz"; }, 64,
       "FATAL: error opening storage content file "},
  };
  for (const Case& c : cases) {
    Basin b(2, 3);
    StateBasin(b);
    testutil::ChangeDir cd(b.dir.path());
    b.soilSection.readMode = 2;
    std::string text = block;
    c.change(b, text);
    testutil::WriteFile(b.dir.file("state.ftz"), text);
    Model model(b);
    EXPECT_EQ(model.Code(), c.code) << c.what << "\n" << b.Console();
    EXPECT_TRUE(b.Logged(c.message)) << c.what << "\n" << b.Console();
  }
}

// Read mode 1 starts the storages from the grid files named in the section.
TEST(SoilModelState, ReadModeOneReadsTheStateGrids) {
  Basin b(1, 2);
  testutil::ChangeDir cd(b.dir.path());
  auto grid = [&](const char* name, double a, double c) {
    testutil::WriteFile(b.dir.file(name), "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n" +
                                              std::to_string(a) + " " + std::to_string(c) + "\n");
  };
  grid("sd.asc", 30, 50);
  grid("suz.asc", 2, 3);
  grid("sif.asc", 0.5, 0.25);
  grid("sbia.asc", 0.4, 0.6);
  grid("nfkia.asc", 12, 14);
  grid("ssp.asc", 0.1, 0.2);
  double storedMean = 0;
  {
    Model first(b);
    ASSERT_EQ(first.Code(), 0) << b.Console();
    storedMean = first->state[1].SDmean;
    first->SetInitFlag(1);
    first->DeleteModule();
  }
  ASSERT_NE(storedMean, 40.0);
  b.Fill("topographic_faktor", 6);
  b.Fill("hydraulic_conductivity", 1e-6);
  b.soilSection.readMode = 1;
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  EXPECT_EQ(model->SUZ[1][2], 3.0);
  EXPECT_EQ(model->SIF[1][1], 0.5);
  EXPECT_EQ(model->SBia[1][2], 0.6);
  EXPECT_EQ(model->nFKia[1][1], 12.0);
  EXPECT_EQ(model->SSP[1][2], 0.2);
  // The subbasin's mean deficit is the one the block holds, not the mean of the cells' deficits (which the
  // last step's base flow and drainage have moved on); the cells keep their own for the infiltration model.
  EXPECT_EQ(model->state[1].SDmean, storedMean);
  EXPECT_EQ(model->SD[1][1], 30.0);
  model->DeleteModule();

  // The grids beside the state file are read back like every grid: a capacity below 0 is refused.
  b.Fill("topographic_faktor", 6);
  b.Fill("hydraulic_conductivity", 1e-6);
  grid("state.ftz_nFK", 80, -3);
  Model refused(b);
  EXPECT_EQ(refused.Code(), 22);
  EXPECT_TRUE(b.Logged("FATAL: the stored grid nFK in ")) << b.Console();
  grid("state.ftz_nFK", 80, 90);
  // A storage below none (a file no run wrote) ends the warm start with the state's code.
  grid("sif.asc", 0.5, -2);
  Model refusedStorage(b);
  EXPECT_EQ(refusedStorage.Code(), 71);
  EXPECT_TRUE(b.Logged("FATAL: the interflow storage (mm) in " + b.dir.path() +
                       "/sif.asc at row 1, column 2: value -2 out of range [-1e-06..inf)!"))
      << b.Console();
}

// ---------------------------------------------------------------- lakes and glaciers

// No model of tavreltkz keeps the ponding water a lake is made of: [lake_model] switching lakes on with a lake
// grid given ends the run with 211 before the lakes' other grids are sought (no ponding grids, a negative
// ponding depth, a method that is none). Without a lake grid the section is nobody's to read: lakes switched on
// give one WARNING (once the run modelled no lake in silence) and a missing or unreadable section nothing. With
// its flow control 0 the cells of "lake_codes" are soil like any other and no grid is changed.
TEST(SoilModelLakes, LakesAreRefused) {
  const std::string refusal =
      "FATAL: [lake_model] switches lakes on (flow control parameter 1), but tavreltkz models no lakes: its soil "
      "model keeps no ponding water, so the water that reaches a lake cell would be lost and the lakes of routing "
      "would not receive it. Set the flow control parameter of [lake_model] to 0 (the lake cells are then soil "
      "and the reservoirs of routing plain reservoirs), or model the lakes with tavrelrzo.";
  const std::string noLakeGrid = "INFO: --> no LAKE-grid was found in soil_model\nLake modelling is switched off for "
                                 "soil_model";
  const std::string noLake = "WARNING: soil_model: [lake_model] switches lakes on (flow control parameter 2), but "
                             "neither [standard_grids] nor [variable_grids] gives the grid \"lake_codes\": no cell "
                             "is a lake, and the reservoirs of routing are plain reservoirs";
  struct Case {
    const char* name;
    const char* section;  // [lake_model] as written, with "%F" for the flow control and "%M" for the method
    int flow, method;
    bool lakeGrid, pondingGrids;
    double maxPonding;  // m
    int code;
  };
  const char* const lines = "[lake_model]\n%F flow control parameter\n%M initialization method\n";
  for (const Case& c : {Case{"lakes off", lines, 0, 2, true, true, 2, 0},
                        Case{"lakes on", lines, 1, 1, true, true, 2, 211},
                        Case{"lakes on, lowering the ground", lines, 1, 2, true, true, 2, 211},
                        Case{"lakes on without ponding grids", lines, 1, 1, true, false, 2, 211},
                        Case{"lakes on with a negative ponding depth", lines, 1, 1, true, true, -0.5, 211},
                        Case{"lakes on with no method", lines, 1, 3, true, true, 2, 211},
                        Case{"lakes on without a lake grid", lines, 2, 1, false, false, 2, 0},
                        Case{"lakes off without a lake grid", lines, 0, 1, false, false, 2, 0},
                        Case{"no section without a lake grid", "", 0, 0, false, false, 2, 0},
                        Case{"no value without a lake grid", "[lake_model]\nx\n", 0, 0, false, false, 2, 0},
                        Case{"no section with a lake grid", "", 0, 0, true, true, 2, 17}}) {
    SCOPED_TRACE(c.name);
    Basin b(1, 2);
    testutil::ChangeDir cd(b.dir.path());
    if (c.lakeGrid) {
      b.Add("lake_codes", -9999);
      b.Set("lake_codes", {{3, -9999}});
    }
    if (c.pondingGrids) {
      b.Add("max_ponding_storage", c.maxPonding);
      b.Add("ponding_storage_top", 0);
    }
    b.extraSections = c.section;
    for (const auto& [key, value] : {std::pair{"%F", c.flow}, std::pair{"%M", c.method}})
      if (const size_t at = b.extraSections.find(key); at != std::string::npos)
        b.extraSections.replace(at, 2, std::to_string(value));
    Model model(b);
    ASSERT_EQ(model.Code(), c.code) << b.Console();
    EXPECT_EQ(b.Logged(noLakeGrid), !c.lakeGrid) << b.Console();
    EXPECT_EQ(b.Logged(noLake), !c.lakeGrid && c.flow != 0) << b.Console();
    EXPECT_EQ(b.Console().find("switches lakes on"), b.Console().rfind("switches lakes on")) << b.Console();  // once
    if (c.code != 0) {
      EXPECT_EQ(b.Logged(refusal), c.code == 211) << b.Console();
      continue;
    }
    EXPECT_EQ(b.Grid("[elevation_model]")[1][1], 1000);
    if (c.pondingGrids) {
      EXPECT_EQ(b.Grid("max_ponding_storage")[1][1], 2);
    }
    model->SelectInputGrid(false);
    b.Fill("precipitation", 40);
    model->RunStep(1, 1, 1, 2020);
    EXPECT_GT(model->interflow[1][1], 0.0);  // the cell of "lake_codes" is soil
    EXPECT_LT(b.Grid("precipitation")[1][1], 40.0);
    model->DeleteModule();
  }
}

// Glacier cells keep no soil water, take no infiltration excess and give no runoff of their own, but count
// with their whole weight: the values of a subbasin with glacier cells are mm over all of it, its soil the
// rest. That soil keeps its TOPMODEL deficit and base flow (its topographic index and its mean deficit are
// its own cells'), and its runoff joins the glacier runoff the snow model wrote; a cell with a glacier
// fraction of 0 is soil.
TEST(SoilModelLakes, GlacierCellsInTheStep) {
  Basin b(2, 2);
  TwoSubbasins(b);
  testutil::ChangeDir cd(b.dir.path());
  b.Add("ice_firn", 0);
  b.Set("ice_firn", {{0, 0}, {0, 1}});
  b.Set("topographic_faktor", {{6, 6}, {6, 20}});  // under the glacier: no soil's index
  b.Add("melt_from_ice", 0);  // the snow model's glacier part runs
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  EXPECT_EQ(model->glacierFlag[1], 0);
  EXPECT_EQ(model->glacierFlag[2], 1);
  EXPECT_EQ(model->soilShare[1], 1.0);
  EXPECT_EQ(model->soilShare[2], 0.5);
  EXPECT_EQ(model->params[2].TImean, 6.0);
  // The soil cell's deficit is its soil's mean deficit (its index is the mean): the subbasin's over the share.
  EXPECT_GT(model->state[2].SDmean, 0.0);
  EXPECT_DOUBLE_EQ(model->SD[2][1], model->state[2].SDmean / 0.5);
  model->SelectInputGrid(false);
  b.Fill("precipitation", 40);
  const std::vector<double> glacierRunoff{0.0, 0.0, 4.25};  // the snow model's, per subbasin
  model->SetGlacierRunoff(glacierRunoff);
  const double deficit = model->state[2].SDmean;
  model->RunStep(1, 1, 1, 2020);
  EXPECT_GT(model->interflow[1][1], 0.0);
  const topmodel::SubbasinState& s = model->state[2];
  EXPECT_GT(s.QB, 0.0);
  EXPECT_NE(s.SDmean, deficit);
  EXPECT_GT(s.SDmean, 0.0);
  EXPECT_DOUBLE_EQ(model->Qg[0][2], 4.25 + s.QD + s.QI + s.QB + s.QBB);
  EXPECT_GT(model->interflow[2][1], 0.0);  // glacier fraction 0: a soil cell
  EXPECT_EQ(model->interflow[2][2], 0.0);
  EXPECT_EQ(model->directflow[2][2], 0.0);
  EXPECT_EQ(model->SD[2][2], 0.0);
  EXPECT_EQ(b.Grid("soil_storage")[2][2], 1.0);
  EXPECT_DOUBLE_EQ(s.QI, model->interflow[2][1] / 2);  // the glacier cell counts with weight 1
  // Their input is not soil water: the infiltration model leaves it whole for the snow model.
  EXPECT_EQ(b.Grid("precipitation")[2][2], 40.0);
  EXPECT_LT(b.Grid("precipitation")[1][1], 40.0);
  model->DeleteModule();
}

// Dynamic glaciers cover a share of a cell ("GlacierizedCells", limited to 0..1, while the snow model's mass
// balance runs): the soil of the cell counts over the rest, and the subbasin's soil share, topographic index
// and deficit are its soil's. When the glaciers change their area (the snow model's yearly update) the soil
// follows: each cell keeps its storages per area of ground, the soil its mean deficit per area of soil and
// its topographic index over its new area, and what the tables' stores gain with the ground that changed
// hands (relative to a full soil) waits for the next row of its table. Nothing changes while the area stays.
TEST(SoilModelLakes, DynamicGlaciersShareCellsAndFollowTheirResizing) {
  Basin b(2, 2);
  TwoSubbasins(b);
  testutil::ChangeDir cd(b.dir.path());
  double** glacier = b.Add("GlacierizedCells", 0);
  b.Set("GlacierizedCells", {{0, 0}, {0.25, 1.5}});
  b.Add("GlacierMassBalance", 0);  // the snow model's dynamic glaciers run
  b.Set("topographic_faktor", {{6, 6}, {8, 20}});
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  EXPECT_EQ(model->glacierFlag[1], 0);
  EXPECT_EQ(model->glacierFlag[2], 1);
  EXPECT_EQ(model->GlacierFractionAt(2, 2), 1.0);
  EXPECT_DOUBLE_EQ(model->soilShare[2], 0.75 / 2);
  EXPECT_DOUBLE_EQ(model->params[2].TImean, 8.0);  // the soil of the cell (2, 1) alone
  const double deficit = model->state[2].SDmean, share = model->soilShare[2];
  EXPECT_DOUBLE_EQ(model->SD[2][1], deficit / share);  // its index is the soil's mean
  model->FollowGlaciers();
  EXPECT_EQ(model->state[2].SDmean, deficit);
  EXPECT_EQ(model->resized[2], 0.0);

  // The glacier takes a quarter more of (2, 1) and gives back half of (2, 2).
  glacier[2][1] = 0.5;
  glacier[2][2] = 0.5;
  model->FollowGlaciers();
  EXPECT_EQ(model->GlacierFractionAt(2, 1), 0.5);
  EXPECT_EQ(model->GlacierFractionAt(2, 2), 0.5);
  EXPECT_DOUBLE_EQ(model->soilShare[2], 0.5);
  EXPECT_DOUBLE_EQ(model->params[2].TImean, 14.0);
  EXPECT_DOUBLE_EQ(model->state[2].SDmean, deficit / share * 0.5);
  // Both cells hold the storages they started with: no drainage, SUZini of interflow, half of the root zone's
  // 100 mm, no inactive soil. Relative to a full soil each holds SUZini - 50 mm; the soil gains a quarter of
  // a cell (of two) of it and the deficit of the new soil area.
  const double full = model->params[2].SUZini - 50.0;
  EXPECT_DOUBLE_EQ(model->resized[2], (-0.25 + 0.5) * full / 2 - (deficit / share * 0.5 - deficit));
  EXPECT_EQ(model->resized[1], 0.0);
  model->DeleteModule();
}

// Without the snow model's glacier part the glacier grid is only a map: its cells are soil and take their
// water, and their subbasin's runoff is the soil's, not the value it held.
TEST(SoilModelLakes, AGlacierGridWithoutGlacierModelIsSoil) {
  Basin b(2, 2);
  TwoSubbasins(b);
  testutil::ChangeDir cd(b.dir.path());
  b.Add("ice_firn", 0);
  b.Set("ice_firn", {{0, 0}, {0, 1}});
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  EXPECT_TRUE(b.Logged("WARNING: soil_model: the glacier grid is not used, no glacier model runs (snow model off)"));
  EXPECT_FALSE(model->IsGlacierCell(2, 2));
  model->SelectInputGrid(false);
  b.Fill("precipitation", 40);
  model->Qg[0][2] = 4.25;
  model->RunStep(1, 1, 1, 2020);
  EXPECT_GT(model->interflow[2][2], 0.0);
  EXPECT_NE(model->Qg[0][2], 4.25);
  EXPECT_GT(model->state[2].SDmean, 0.0);
  model->DeleteModule();
}

// ---------------------------------------------------------------- input grid, accessors, end of run

TEST(SoilModelRun, InputGridChoice) {
  struct Case {
    bool first;
    std::vector<const char*> grids;
    const char* expected;  // null: none found
  };
  const std::vector<Case> cases = {
      {false, {"throughfall0", "snowcover_outflow"}, "throughfall0"},
      {true, {"throughfall0", "snowcover_outflow"}, "snowcover_outflow"},
      {true, {"throughfall0"}, "throughfall0"},
      {false, {}, "precipitation"},
      {false, {"none"}, nullptr},
  };
  for (const Case& c : cases) {
    Basin b(1, 1);
    testutil::ChangeDir cd(b.dir.path());
    for (const char* g : c.grids) b.Add(g, 0);
    if (!c.expected) b.registry[size_t(b.Index("precipitation"))].gridName = "rain";
    Model model(b);
    ASSERT_EQ(model.Code(), 0);
    const int code = CodeOf([&] { model->SelectInputGrid(c.first); });
    if (!c.expected) {
      EXPECT_EQ(code, 33);
      continue;
    }
    EXPECT_EQ(model->input, b.Grid(c.expected)) << c.expected;
    EXPECT_EQ(model->interceptionFirst, c.first);
  }
}

TEST(SoilModelRun, FlowControlParameter) {
  {
    Basin b(1, 1);
    testutil::ChangeDir cd(b.dir.path());
    b.soilSection.flow = 2;
    Model model(b);
    ASSERT_EQ(model.Code(), 0);
    EXPECT_EQ(model->GetQg(), nullptr);  // routing then has no discharges
    EXPECT_STREQ(model->GetStorageFileName(), "state.ftz");
  }
  {
    Basin b(1, 1);
    testutil::ChangeDir cd(b.dir.path());
    b.soilSection.flow = 0;
    b.infiltrationSection.flag = 2;
    Model model(b);
    ASSERT_EQ(model.Code(), 0) << b.Console();
    EXPECT_EQ(model->GetStorageFileName(), nullptr);
    EXPECT_EQ(model->GetQg(), nullptr);
    b.Fill("precipitation", 5);
    model->RunStep(1, 1, 1, 2020);
    EXPECT_EQ(b.Grid("precipitation")[1][1], 5.0);
    EXPECT_FALSE(std::filesystem::exists(b.dir.file("modell.log")));
    model->DeleteModule();
  }
}

// At the end of a completed run the peak flow grid is written, the statistics get their rows and the
// grids leave the registry; after a failed set-up nothing is written but everything is freed.
TEST(SoilModelRun, EndOfRun) {
  for (int completed : {1, 0}) {
    Basin b(1, 2);
    testutil::ChangeDir cd(b.dir.path());
    b.soilSection.statCodes[4] = 2001;  // Qg table: every step, subbasins and total
    b.s.endYear = 2020;
    b.s.endMonth = 1;
    b.s.endDay = 1;
    b.s.endHour = 2;
    Model model(b);
    ASSERT_EQ(model.Code(), 0) << b.Console();
    model->SelectInputGrid(false);
    b.Fill("precipitation", 30);
    model->RunStep(1, 1, 1, 2020);
    const double peak = model->directflow[1][1];
    b.Fill("precipitation", 0);
    model->RunStep(2, 1, 1, 2020);
    ASSERT_GT(peak, 0);
    EXPECT_EQ(model->peakflow[1][1], peak);
    const double* latest = b.Latest(kSoilStatQg);
    ASSERT_NE(latest, nullptr);
    EXPECT_DOUBLE_EQ(latest[1], model->Qg[0][1]);
    model->SetInitFlag(completed);
    model->DeleteModule();
    EXPECT_EQ(std::filesystem::exists(b.dir.file("peak.asc")), completed == 1);
    EXPECT_EQ(Contains(testutil::ReadFile(b.dir.file("state.ftz")), "[soil_model]"), completed == 1);
    EXPECT_EQ(testutil::Lines(testutil::ReadFile(b.dir.file("qg.sta"))).size(), 5u);  // 3 header rows, 2 steps
    for (const char* g : bodenmodellklasse::kGridNames) EXPECT_EQ(b.Index(g), 0) << g;
    EXPECT_EQ(b.Index("infiltration_excess"), 0);
    EXPECT_EQ(model->Qg, nullptr);
  }
}
