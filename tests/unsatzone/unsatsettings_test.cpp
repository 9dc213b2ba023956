// The further sections of the unsaturated zone: [heat_transfer] with its grids and the heat parameters of
// the soil table, [unsatzon_tuning], [permafrost], [lake_model] and the layered snow pack.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Contains;
using unsattest::kTwoZones;
using unsattest::Model;
using unsattest::Section;

namespace {

// The values go row by row into a grid of 3 rows and 4 columns, so the fixed header fits exactly
// 12 of them; indexes 3, 7 and 11 end a row. std::to_string writes six decimals (-0.35 becomes
// -0.350000), so a finer value would be rounded in the file.
std::string AsciiGrid(const std::vector<double>& values) {
  std::string s = "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
  for (size_t i = 0; i < values.size(); ++i) s += std::to_string(values[i]) + ((i % 4 == 3) ? "\n" : " ");
  return s;
}

}  // namespace

// ------------------------------------------------------------------------------------------ heat

TEST(UnsatHeat, WithoutTheSectionHeatTransportIsOffWithItsDefaults) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  Model model(b);
  // ASSERT stops the test here with the console text, because the members read below mean little
  // after a failed set-up.
  ASSERT_EQ(model.error, 0) << b.Console();
  const unsatzonmodellklasse& m = *model.m;
  EXPECT_FALSE(m.IsHeatTransferActive());
  EXPECT_EQ(m.dTModLowBoundBase, 12.0);
  EXPECT_EQ(m.dTModLapseRate, -0.007);
  EXPECT_EQ(m.dTModFactor, 1.22);
  EXPECT_EQ(m.dTModLongestStep, 1800);
  EXPECT_EQ(m.max_error, 0.00001);
  EXPECT_EQ(m.max_iterations, 100);
  EXPECT_EQ(m.reducedKsat, 1e-9);
  EXPECT_EQ(m.dWaterHoldingCapacity, 0.1);
  // Index gives 0 for a name that is not registered, so the tests check the absence of a grid by
  // comparing with 0.
  for (const char* absent : {"Soil_Temperature_Stack", "ThawDepthTMod", "T_Lower_Boundary_Condition"})
    EXPECT_EQ(b.Index(absent), 0) << absent;
  // A negative density marks a value the soil table does not give.
  EXPECT_LT(b.soil[1].DryDensity[1], 0);  // the soil table is completed only for heat transport
}

TEST(UnsatHeat, ReadsTheSectionCreatesItsGridsAndCompletesTheSoilTable) {
  Section sec;
  // The entries are read by their position, one per line; a word after a number, as in "12
  // method", does no harm. The numbers differ from the defaults (1.5 for 1.22, 1801 for 1800), so
  // an entry that is skipped or keeps its default shows up in the comparison.
  sec.more = "[heat_transfer]\n1\n12 method\n0\n0\n10.0\n-0.005\n801\n1501\n0.59\n2e-10\n0.56\n2.3\n4188\n1941\n2091\n"
             "334001\n999\n1.5\n0.6\n61\n1801\n0.8\n0.9\ntemper.txt\nthaw.sta 0\ntemper.stk\n0\nthaw.asc\n0\n\n";
  Basin b(3, 4, kTwoZones, sec);
  // This takes the last cell out of the model area before the model is built; the derived lower
  // boundary must then hold -9999 there instead of a temperature.
  b.zones[3][4] = -9999;
  // Heat transport cannot start without this grid: its absence ends the set-up with error 33.
  b.Add("temperature", 5);
  b.soil[1].DryDensity[2] = 1200;  // the table gives the second layer's density only
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const unsatzonmodellklasse& m = *model.m;
  EXPECT_TRUE(m.IsHeatTransferActive());
  EXPECT_EQ(m.heatTransferMethod, 12);
  // Both arrays follow the order of the lines in the section, and the index printed on a failure
  // leads to the entry: 0 is 10.0, 3 is the density 1501 and 18 is the last factor, 0.9. A new
  // entry has to go into both arrays at the same place.
  const double read[] = {m.dTModLowBoundBase, m.dTModLapseRate,   m.dTModCDrySoil,     m.dTModRhoDrySoil,
                         m.dTModLamDrySoil,   m.dTModKmin,        m.dTModLamWat,       m.dTModLamIce,
                         m.dTModCWater,       m.dTModCIce20,      m.dTModCIce0,        m.dTModLatHeat,
                         m.dTModRhoWater,     m.dTModFactor,      m.dTModSEForStat,    m.dTModShortestStep,
                         m.dTModLongestStep,  m.dTModNFactorFreezing, m.dTModNFactorThawing};
  const double expected[] = {10.0, -0.005, 801, 1501, 0.59, 2e-10, 0.56, 2.3, 4188, 1941,
                             2091, 334001, 999, 1.5,  0.6,  61,    1801, 0.8, 0.9};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(read[i], expected[i]) << i;
  // The control point file is kept with the directory in front, while the statistics keep the bare
  // file name.
  EXPECT_EQ(m.controlPointFiles[unsatzonmodellklasse::kCpTemperature], b.dir.path() + "/temper.txt");
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatThawDepth].spec.fileName, "thaw.sta");
  ASSERT_NE(m.statistics[unsatzonmodellklasse::kStatThawDepth].table, nullptr);

  // Lower boundary from the elevation, registered before the temperature stack and written once.
  double** tlb = b.Grid("T_Lower_Boundary_Condition");
  ASSERT_NE(tlb, nullptr);
  // With the elevation of 1000 the boundary is -0.005 * 1000 + 10.0 = 5.0.
  EXPECT_DOUBLE_EQ(tlb[1][1], -0.005 * 1000 + 10.0);
  EXPECT_EQ(tlb[3][4], -9999.0);
  // The indexes must be neighbours, so a grid registered between these two fails here.
  EXPECT_EQ(b.Index("Soil_Temperature_Stack"), b.Index("T_Lower_Boundary_Condition") + 1);
  EXPECT_EQ(m.lowerBoundaryIndex, b.Index("T_Lower_Boundary_Condition"));
  EXPECT_TRUE(std::filesystem::exists(b.dir.file("T_Lower_Boundary_Condition_000")));
  const GridEntry& stack = b.registry[size_t(b.Index("Soil_Temperature_Stack"))];
  EXPECT_EQ(stack.levels, 4);
  EXPECT_EQ(stack.fileName, "temper.stk");
  EXPECT_EQ(stack.grid[1][1], 0.0);
  EXPECT_TRUE(m.soilTemperaturesPending);
  EXPECT_EQ(b.Grid("ThawDepthTMod")[1][1], 0.0);
  EXPECT_EQ(b.Index("frozenSoilInGroundwater"), 0);  // no groundwater conductivities

  // The soil table's heat parameters take the section's values where the table gives none.
  const SoilTableEntry& soil = b.soil[1];
  // Only layer 2 was preset to 1200 and keeps it; layers 1, 3 and 4 take 1501 from the section.
  // Heat capacity and conductivity were given for no layer, so all four take 801 and 0.59.
  for (int l = 1; l <= 4; ++l) {
    EXPECT_EQ(soil.DryDensity[size_t(l)], l == 2 ? 1200 : 1501);
    EXPECT_EQ(soil.DryHeatCapacity[size_t(l)], 801);
    EXPECT_EQ(soil.DryThermalConduct[size_t(l)], 0.59);
  }
  EXPECT_EQ(soil.KMinFrozenSoil, 2e-10);
  EXPECT_EQ(soil.SatRow(1)[0], 1.0);  // the saturation tables are built
}

// The heat values of the soil, the water and the ice that divide or weigh the heat of a layer: a density
// that is no number (it would give NaN in every table) or not above 0 ends the run as a value of the
// section, and so does a method of heat transfer modelling that none of the schemes is.
TEST(UnsatHeat, ValuesOutOfTheirRangeAreControlFileErrors) {
  // The section is cut around the density, its ninth line: head ends with the heat capacity 801
  // and tail goes on with the conductivity 0.59. Each case puts its own density between them, so
  // nothing else in the section can cause the error.
  const std::string head = "[heat_transfer]\n1\n12 method\n0\n0\n10.0\n-0.005\n801\n";
  const std::string tail = "0.59\n2e-10\n0.56\n2.3\n4188\n1941\n2091\n334001\n999\n1.5\n0.6\n61\n1801\n0.8\n0.9\n"
                           "temper.txt\nthaw.sta 0\ntemper.stk\n0\nthaw.asc\n0\n\n";
  // The range excludes its lower end, so 0 is refused like -1501. A message may be just the
  // beginning of the printed text, as for method -1, because it is searched for within the console
  // output.
  const std::pair<std::string, std::string> cases[] = {
      {head + "nan\n" + tail, "error in control file,  dTModRhoDrySoil ; unsatzon_model: value nan out of range (0..inf)!"},
      {head + "0\n" + tail, "error in control file,  dTModRhoDrySoil ; unsatzon_model: value 0 out of range (0..inf)!"},
      {head + "-1501\n" + tail,
       "error in control file,  dTModRhoDrySoil ; unsatzon_model: value -1501 out of range (0..inf)!"},
      // A method none of the schemes runs as one of them without saying so.
      {unsattest::HeatSection(99),
       "error in control file, method of heat transfer modelling 99 in [heat_transfer] of unsatzon_model: it must "
       "be 0 to 10 (explicit), 11 (implicit) or 12 (implicit, with the heat of the water)!"},
      {unsattest::HeatSection(-1), "error in control file, method of heat transfer modelling -1 in [heat_transfer]"},
  };
  // Each case gets its own basin and model, so no console text or registered grid of an earlier
  // case can satisfy a later check.
  for (const auto& [section, message] : cases) {
    Section sec;
    sec.more = section;
    Basin b(3, 4, kTwoZones, sec);
    // The grid is registered so that error 33 for a missing temperature cannot take the place of
    // the expected error 17.
    b.Add("temperature", 5);
    Model model(b);
    EXPECT_EQ(model.error, 17) << message;
    EXPECT_TRUE(Contains(b.Console(), message)) << b.Console();
  }
}

// Four separate set-ups, each in its own block with its own basin: lower boundary grids registered
// beforehand, no temperature grid, an entry that is no number, and a negative switch.
TEST(UnsatHeat, BoundGridsAndTheirAbsence) {
  {
    // A registered lower boundary is used as it is; a heat-flux boundary is flagged; groundwater
    // conductivities bring the frozen-soil grid.
    Section sec;
    sec.more = unsattest::HeatSection();
    Basin b(3, 4, kTwoZones, sec);
    b.Add("temperature", 5);
    // The grid has to be in the registry before the model is built; the model then binds it and
    // derives nothing from the elevation, so the 3 is still there afterwards.
    b.Add("T_Lower_Boundary_Condition", 3);
    b.Add("HeatFlux_Lower_Boundary_Condition", 0.06);
    b.Add("gw_k_x_1", 1e-4);
    b.Add("gw_k_y_1", 1e-4);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    EXPECT_EQ(model->lowerBoundaryIndex, b.Index("T_Lower_Boundary_Condition"));
    EXPECT_EQ(b.Grid("T_Lower_Boundary_Condition")[1][1], 3.0);
    EXPECT_EQ(model->heatFluxLowerBoundary, 1);
    // The file is written just for a boundary that the model derives itself.
    EXPECT_FALSE(std::filesystem::exists(b.dir.file("T_Lower_Boundary_Condition_000")));
    EXPECT_NEAR(b.Grid("frozenSoilInGroundwater")[2][2], 0.4, 1e-9);
  }
  {
    Section sec;
    sec.more = unsattest::HeatSection();
    Basin b(3, 4, kTwoZones, sec);
    Model model(b);
    EXPECT_EQ(model.error, 33);
    EXPECT_TRUE(Contains(b.Console(), "temperature")) << b.Console();
  }
  {
    Section sec;
    sec.more = unsattest::HeatSection();
    // The six characters replaced are the four of 1.22 and the line ends around them, so the
    // digits cannot match inside a longer number. The default heat section must keep a line
    // "1.22": without it find returns npos and replace throws.
    sec.more.replace(sec.more.find("\n1.22\n"), 6, "\nx\n");
    Basin b(3, 4, kTwoZones, sec);
    b.Add("temperature", 5);
    Model model(b);
    EXPECT_EQ(model.error, 17);
    EXPECT_TRUE(Contains(b.Console(), "FATAL: error in control file,  dTModFactor ; unsatzon_modelnot found!"));
  }
  {
    // A negative switch reads nothing more and leaves heat transport off.
    Section sec;
    sec.more = "[heat_transfer]\n-1\n";
    Basin b(3, 4, kTwoZones, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    EXPECT_FALSE(model->IsHeatTransferActive());
    EXPECT_EQ(model->statistics[unsatzonmodellklasse::kStatThawDepth].table, nullptr);
  }
}

// ------------------------------------------------------------------------------------------ tuning

TEST(UnsatTuning, KeysAnywhereInTheLinesUpToAnEmptyLine) {
  // A row with code 0 gives the two values expected after reading, where 0.00001 and 100 are the
  // defaults that stay when a key is not taken. A row with another code is checked for the error
  // and its message alone, and its two numbers are not used.
  struct Case {
    std::string section;
    int code;
    double maxError, maxIterations;
  } cases[] = {
      {"[unsatzon_tuning]\nmax_error = 0.001\nmax_iterations=50\n\nmax_error = 9\n", 0, 0.001, 50},
      {"[unsatzon_tuning]\nold max_error = 5\n", 0, 5, 100},
      // A key is a whole word: a longer word that holds it is another key, which no reader takes.
      {"[unsatzon_tuning]\nmax_iterationsx = 5\nmy_max_error = 1\n", 0, 0.00001, 100},
      {"[unsatzon_tuning]\n \t max_iterations = 3\nmax_iterations = 4\n", 0, 0.00001, 4},
      // No empty line before the next section: its lines are read on.
      {"[unsatzon_tuning]\nmax_error = 0.01\n[other]\nmax_iterations = 7\n\nmax_iterations = 8\n", 0, 0.01, 7},
      // A line of blanks ends the section.
      {"[unsatzon_tuning]\n  \nmax_error = 3\n", 0, 0.00001, 100},
      // Only complete lines count: an unterminated last line ends the section unread.
      {"[unsatzon_tuning]\nmax_iterations = 12", 0, 0.00001, 100},
      {"[unsatzon_tuning]\nmax_error = 0.5\nmax_iterations = 12", 0, 0.5, 100},
      // A line longer than 1199 characters with its line end ends the section too.
      {"[unsatzon_tuning]\nmax_error = 0.5" + std::string(1190, ' ') + "\nmax_iterations = 12\n", 0, 0.00001, 100},
      {"[unsatzon_tuning]\nmax_error = 0.5" + std::string(1180, ' ') + "\nmax_iterations = 12\n", 0, 0.5, 12},
      {"", 0, 0.00001, 100},
      {"[unsatzon_tuning]\nmax_error = small\n", 17, 0, 0},
      {"[unsatzon_tuning]\nmax_error = nan\n", 17, 0, 0},
      {"[unsatzon_tuning]\nmax_iterations = 1e999\n", 17, 0, 0},
      {"[unsatzon_tuning]\nmax_iterations 5\n", 17, 0, 0},
  };
  // The two long lines lie on either side of the limit: "max_error = 0.5" has 15 characters, so
  // with 1190 blanks and the line end it makes 1206 and ends the section, while with 1180 blanks
  // it makes 1196 and is read. When a key comes twice before the end of the section, the later
  // line wins, as 4 does over 3.
  for (const Case& c : cases) {
    Section sec;
    sec.more = c.section;
    Basin b(3, 4, kTwoZones, sec);
    Model model(b);
    EXPECT_EQ(model.error, c.code) << c.section;
    if (c.code != 0) {
      // The text stops after "max_" so that it fits the errors of both keys.
      EXPECT_TRUE(Contains(b.Console(), "FATAL: error in control file, max_")) << b.Console();
      continue;
    }
    EXPECT_EQ(model->max_error, c.maxError) << c.section;
    EXPECT_EQ(model->max_iterations, c.maxIterations) << c.section;
  }
}

// ------------------------------------------------------------------------------------------ permafrost

TEST(UnsatPermafrost, ReducedConductivityWithTheSnowModelsPermafrost) {
  // The last entry, 2e-9, differs from the default 1e-9, so the conductivity shows whether the
  // section was read.
  const std::string section = "[permafrost]\n1 method\n5 age\n10 swe\nthaw.sta 0\n2e-9 reduced k_sat\n";
  {
    Section sec;
    sec.more = section;
    Basin b(3, 4, kTwoZones, sec);
    for (const char* name : {"PermafrostThawDepth", "SnowFreeDaysGrid", "ThawCoeffPermaFrost"}) b.Add(name, 0);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    EXPECT_EQ(model->reducedKsat, 2e-9);
    // Pointers are compared: the model must work on the registered grid itself, not on a copy.
    EXPECT_EQ(model->permafrostThawDepth, b.Grid("PermafrostThawDepth"));
  }
  {
    // Without all three grids the section is not read.
    Section sec;
    sec.more = section;
    Basin b(3, 4, kTwoZones, sec);
    // ThawCoeffPermaFrost is left out on purpose; two of the three grids are not enough, and the
    // conductivity stays at 1e-9 without an error.
    b.Add("PermafrostThawDepth", 0);
    b.Add("SnowFreeDaysGrid", 0);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    EXPECT_EQ(model->reducedKsat, 1e-9);
    EXPECT_EQ(model->permafrostThawDepth, nullptr);
  }
  {
    Section sec;
    Basin b(3, 4, kTwoZones, sec);
    // With all three grids registered the section becomes compulsory, so a control file without it
    // ends with error 17.
    for (const char* name : {"PermafrostThawDepth", "SnowFreeDaysGrid", "ThawCoeffPermaFrost"}) b.Add(name, 0);
    Model model(b);
    EXPECT_EQ(model.error, 17);
    EXPECT_TRUE(Contains(b.Console(), "FATAL: error in control file, [permafrost]; (EOF)not found!"));
  }
  {
    Section sec;
    // The entries before the last are valid, so the reading gets as far as the conductivity and
    // fails on "none", which is no number.
    sec.more = "[permafrost]\n1 method\n5 age\n10 swe\nthaw.sta 0\nnone\n";
    Basin b(3, 4, kTwoZones, sec);
    for (const char* name : {"PermafrostThawDepth", "SnowFreeDaysGrid", "ThawCoeffPermaFrost"}) b.Add(name, 0);
    Model model(b);
    EXPECT_EQ(model.error, 17);
    EXPECT_TRUE(Contains(b.Console(), "reduced k_sat (in m/s); unsatzon_modelnot found!"));
  }
}

// ------------------------------------------------------------------------------------------ lakes

TEST(UnsatLake, WithoutLakeGridOnlyTheInfoEntry) {
  Section sec;
  // The "x" would be an error as a flow control value, so the error code 0 below shows that the
  // section was skipped.
  sec.more = "[lake_model]\nx\n";  // not read
  Basin b(3, 4, kTwoZones, sec);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "INFO: no LAKE-grid was found in unsatzon_model\nLake modelling is switched off "
                                    "for unsatzon_model."));
  EXPECT_EQ(model->lakeModel, 0);
}

// A section that can be read but does not fit the set-up, by its pond parameter or its lake
// method, gives error 215; an entry that cannot be read gives 17. The model with the spin-up
// switch set must pass.
TEST(UnsatLake, ConfigurationErrors) {
  {
    Section sec;
    sec.more = "[lake_model]\n1 flow control\n1 method\n";
    Basin b(3, 4, kTwoZones, sec);
    // The code -1 marks no lake, so the grid has no lake cell at all; its presence alone brings
    // the checks of the section.
    b.Add("lake_codes", -1);
    Model model(b);
    EXPECT_EQ(model.error, 215);
    EXPECT_TRUE(Contains(b.Console(), "ERROR:\n\n=======================================\n!!!! ERROR !!!! \n\nError in "
                                      "initialization method for [lake_model].\npond_use must be set in unsatzon_model\n"
                                      "for using the [lake_model]\n\n=======================================\n"))
        << b.Console();
  }
  {
    Section sec;
    sec.pond = 1;
    sec.more = "[lake_model]\n1 flow control\n3 method\n";
    Basin b(3, 4, kTwoZones, sec);
    b.Add("lake_codes", -1);
    // Pond parameter and ponding grid are in order here, which leaves the method 3 as the one
    // cause of the error.
    b.Add("max_ponding_storage", 0);
    Model model(b);
    EXPECT_EQ(model.error, 215);
    EXPECT_TRUE(Contains(b.Console(), "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n"
                                      "In either case, theta_soil will be set to saturation,\nif the cell is marked "
                                      "as lake and POND is > 0. Also, the groudwater level\nwill be set to 0."));
  }
  {
    // Lakes need the ponding grids, which only a pond parameter of 1 brings.
    Section sec;
    sec.pond = 2;
    sec.more = "[lake_model]\n1 flow control\n1 method\n";
    Basin b(3, 4, kTwoZones, sec);
    b.Add("lake_codes", 0);
    Model model(b);
    EXPECT_EQ(model.error, 215);
    EXPECT_TRUE(Contains(b.Console(), "FATAL: Error in initialization method for [lake_model].\npond_use must be 1 in "
                                      "unsatzon_model for using the [lake_model]"))
        << b.Console();
  }
  {
    // SpinUp: no lake set-up whatever the section says.
    Section sec;
    // Method 3 and the unset pond parameter would each give error 215 in a normal run, so the
    // error code 0 shows that the set-up was passed over.
    sec.more = "[lake_model]\n1 flow control\n3 method\n";
    Basin b(3, 4, kTwoZones, sec);
    b.Add("lake_codes", 0);
    b.Add("HydrologicResponseUnits", 1);
    b.Add("MasterHydrologicResponseUnits", 1);
    b.s.spinUpSwitch = 1;
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    EXPECT_EQ(model->lakeModel, 0);
    EXPECT_EQ(model->responseUnitGrid, b.Grid("HydrologicResponseUnits"));
  }
  {
    Section sec;
    sec.more = "[lake_model]\nnone\n";
    Basin b(3, 4, kTwoZones, sec);
    b.Add("lake_codes", 0);
    Model model(b);
    EXPECT_EQ(model.error, 17);
    EXPECT_TRUE(Contains(b.Console(), "flow control parameter for ; unsatzon_modelnot found!"));
  }
}

// Both lake methods run on the same basin, with the four cells of row 1 differing in lake code and
// ponding depth. Rows 2 and 3 are no lake and have no ponding.
TEST(UnsatLake, LakeCellsWithPondingWaterStartSaturated) {
  for (int lakeMethod : {1, 2}) {
    Section sec;
    sec.pond = 1;
    sec.drainage = 1;
    sec.readMode = 2;
    sec.more = "[lake_model]\n1 flow control\n" + std::to_string(lakeMethod) + " method\n";
    Basin b(3, 4, kTwoZones, sec);
    double** lake = b.Add("lake_codes", -9999);
    // The codes 0 and 3 both mark a lake cell, while -9999 and -1 do not.
    lake[1][1] = lake[1][2] = 0;
    lake[1][3] = 3;
    lake[1][4] = -1;  // no lake
    b.Add("max_ponding_storage", 0.5);  // m
    b.Add("drainage_depth", 0.25);
    b.Add("drainage_distance", 10);
    b.Fill("slope_angle", 10);
    // Both files must be there before the model is built, since it takes its starting state from
    // them.
    testutil::WriteFile(b.dir.file("gwstand.asc"), AsciiGrid(std::vector<double>(12, -0.35)));
    // Row 1 holds 0.5, 1.5, 0.2 and 1.5 mm. Column 1 lies between the limits of the two methods,
    // column 2 above both and column 3 below both; column 4 has enough water but no lake code.
    testutil::WriteFile(b.dir.file("pond.asc"), AsciiGrid({0.5, 1.5, 0.2, 1.5, 0, 0, 0, 0, 0, 0, 0, 0}));
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    EXPECT_EQ(model->lakeModel, 1);
    EXPECT_EQ(model->lakeInitMethod, lakeMethod);
    double*** w = b.Stack("theta");
    // A cell of row 2, outside the lake, gives the water content without the lake set-up. It must
    // lie below the saturation of 0.45, or the comparisons below could not tell a saturated cell
    // from another.
    const double unsaturated = w[2][1][1];
    ASSERT_LT(unsaturated, 0.45);
    // Method 1 saturates above 1 mm of ponding, method 2 above 0.3 mm; code -1 is no lake.
    struct Cell {
      // The column in row 1, and whether its upper three layers must be saturated there under the
      // current method.
      long c;
      bool saturated;
    } cells[] = {{1, lakeMethod == 2}, {2, true}, {3, false}, {4, false}};
    for (const Cell& cell : cells) {
      // Comparing the result of == with the flag checks both directions: a cell that is not to be
      // saturated must also differ from 0.45.
      for (int l = 1; l <= 3; ++l)
        EXPECT_EQ(w[1][cell.c][l] == 0.45, cell.saturated) << lakeMethod << " column " << cell.c << " layer " << l;
      EXPECT_EQ(b.Grid("groundwater_distance")[1][cell.c] == 0.0, cell.saturated) << cell.c;
      EXPECT_EQ(b.Grid("groundwater_level")[1][cell.c] == 1.0, cell.saturated) << cell.c;
      // Drainage level and slope change just where method 2 also saturates the cell. Column 3, a
      // lake cell with too little water, keeps its slope of 10 although its elevation is lowered,
      // 1000 - 0.5 = 999.5.
      if (lakeMethod == 2 && cell.saturated) {
        EXPECT_EQ(b.Grid("drainage_level")[1][cell.c], -1.0);
        EXPECT_EQ(b.Grid("slope_angle")[1][cell.c], 0.0);
      } else {
        EXPECT_EQ(b.Grid("slope_angle")[1][cell.c], 10.0);
      }
      // Method 2 lowers every lake cell by its maximal ponding depth.
      const bool lakeCell = cell.c != 4;
      EXPECT_DOUBLE_EQ(b.Grid("[elevation_model]")[1][cell.c], lakeMethod == 2 && lakeCell ? 999.5 : 1000.0);
    }
    EXPECT_EQ(w[1][2][4], 0.45);  // the deepest layer keeps its value
  }
}

// ------------------------------------------------------------------------------------------ layered snow

namespace {
// The entries are read by position: after the numbers come ten pairs of a file name and a 0, one
// for each snow grid. Their order is not that in which the grids are registered; hgeoSnow.stk is
// the sixth file, but its grid comes first in the registry.
const std::string kSnowModel =
    "[LayeredSnowModel]\n1 switch\n2 method\n400\n450\n1.5 offset\n0.2 drainage\n0.15 holding\n0.3\n0.4\n"
    "swes.stk\n0\nswel.stk\n0\ntemperSnow.stk\n0\nthetaSnow.stk\n0\nhhydSnow.stk\n0\nhgeoSnow.stk\n0\n"
    "quSnow.stk\n0\nthickSnow.stk\n0\ndensSnow.stk\n0\nupperIndexSnow.asc\n0\n\n";
// A snow type is written like a soil table entry. Each of its three layers is 0.05 thick, from
// which the geodetic heights in the test follow.
const std::string kSnowType =
    "1 snow method = MultipleHorizons { layers = 3; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; alpha = 5.0; "
    "Par_n = 2.0; thickness = 0.05; DryDensity = 100; }\n";
}  // namespace

TEST(UnsatLayeredSnow, PropertiesAndStacksOfTheSnowLayers) {
  Section sec;
  // The heat section is needed here, since layered snow without heat transport ends with error
  // 1041; it also supplies the heat capacity the snow type does not give.
  sec.more = unsattest::HeatSection() + kSnowModel + "[LayeredSnowProperties]\n1 snow type\n" + kSnowType;
  Basin b(3, 4, kTwoZones, sec);
  b.zones[3][4] = -9999;
  b.Add("temperature", 5);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  EXPECT_TRUE(m.IsLayeredSnowActive());
  EXPECT_EQ(m.GetFreshSnowTemperatureOffset(), 1.5);
  EXPECT_EQ(m.dLayeredSnowMaxDensity[1], 450);
  EXPECT_EQ(m.dDrainageDensitiySnow, 0.2);
  EXPECT_EQ(m.dWaterHoldingCapacity, 0.15);
  EXPECT_EQ(m.dSEeffectivenessSoil, 0.4);
  SoilTableEntry* p = m.GetSnowLayerProperties();
  ASSERT_NE(p, nullptr);
  // The snow type itself sits at index 1; entry 0 carries the common layer count as well.
  EXPECT_EQ(p[0].code, 1);
  EXPECT_EQ(p[0].layerCount, 3);
  EXPECT_EQ(p[1].code, 1);
  EXPECT_EQ(p[1].DryDensity[2], 100);
  EXPECT_EQ(p[1].DryHeatCapacity[2], 800);  // from [heat_transfer]
  EXPECT_EQ(p[1].KMinFrozenSoil, 1e-10);
  EXPECT_EQ(m.snowLayers, 3);

  // The registry must hold these ten grids one after the other in this order, so a change in the
  // order of their creation fails here.
  const char* order[] = {"geodetic_height_Snow",      "theta_Snow",         "hydraulic_heads_Snow",
                         "SnowWaterEquivalentSolid",  "SnowWaterEquivalentLiquid", "SnowLayerThickness",
                         "SnowDensity",               "upperIndexSnow",     "Temperature_Stack_Snow",
                         "q_down_Snow"};
  const int first = b.Index("geodetic_height_Snow");
  for (int k = 0; k < int(std::size(order)); ++k) EXPECT_EQ(b.Index(order[k]), first + k) << order[k];
  EXPECT_EQ(b.registry[size_t(first)].levels, 3);
  EXPECT_EQ(b.registry[size_t(first)].fileName, "hgeoSnow.stk");
  double*** z = b.Stack("geodetic_height_Snow");
  // Index 3 is the lower edge of the lowest layer and lies on the ground at 1000; the heights grow
  // by 0.05 per layer upwards, against the direction of the index.
  EXPECT_EQ(z[1][1][3], 1000.0);
  EXPECT_NEAR(z[1][1][2], 1000.05, 1e-9);
  EXPECT_NEAR(z[1][1][1], 1000.10, 1e-9);
  double*** w = b.Stack("theta_Snow");
  double*** h = b.Stack("hydraulic_heads_Snow");
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(w[1][1][k], 0.02);
    // The starting head is the middle of the layer minus the suction at the residual water content
    // 0.02. For k = 3 the middle is (1000.05 + 1000) / 2 = 1000.025; for k = 1 the upper edge
    // comes from index 0.
    EXPECT_NEAR(h[1][1][k], (z[1][1][k - 1] + z[1][1][k]) / 2 - p[1].SuctionFromTheta(k, 0.02), 1e-9);
    // A cell without snow has no layer thickness and no temperature, hence -9999, but its water
    // equivalent is a true 0. Outside the model area the water equivalent is -9999 too.
    EXPECT_EQ(b.Stack("SnowLayerThickness")[1][1][k], -9999.0);
    EXPECT_EQ(b.Stack("Temperature_Stack_Snow")[1][1][k], -9999.0);
    EXPECT_EQ(b.Stack("SnowWaterEquivalentSolid")[1][1][k], 0.0);
    EXPECT_EQ(b.Stack("SnowWaterEquivalentSolid")[3][4][k], -9999.0);
  }
  // Index 0 is the surface of the pack, half a layer (0.05 / 2 = 0.025) above the middle of layer
  // 1.
  EXPECT_NEAR(h[1][1][0], h[1][1][1] + 0.025, 1e-9);
  // Without snow the index points to the lowest of the three layers.
  EXPECT_EQ(b.Grid("upperIndexSnow")[1][1], 3.0);
  EXPECT_EQ(b.Grid("upperIndexSnow")[3][4], -9999.0);
}

TEST(UnsatLayeredSnow, ConfigurationErrors) {
  // The flag heat puts the heat section in front of the others; message is a part of the console
  // text expected with the code.
  struct Case {
    std::string sections;
    bool heat;
    int code;
    std::string message;
  } cases[] = {
      {kSnowModel, false, 1041,
       "ERROR:\n-----------------\n Error in model configuration: when using [LayeredSnowModel], [heat_transfer] "
       "must be used as well.\nIt is currently not implemented to rout water through the snow without "
       "accounting\nfor the temperature of the snow pack. So you need to either switch heat_transfer on or "
       "LayeredSnowModel off\n-----------------\n"},
      {kSnowModel + "[LayeredSnowProperties]\n1\n1 snow 0.1 0.2\n", true, 30,
       "FATAL: entries in [LayeredSnowProperties] must use the MultipleHorizons syntax, i.e. no very-old-style soil "
       "table entries are allowed here\n\n"},
      {kSnowModel + "[LayeredSnowProperties]\n2\n" + kSnowType +
           "2 firn method = MultipleHorizons { layers = 2; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; alpha = 5.0; "
           "Par_n = 2.0; thickness = 0.05; }\n",
       true, 30,
       "FATAL: the numbers of snow layers has to be equal for all snow types\n(here: snow type 2: 2 layers, but snow "
       "type 1: 3 layers)\n\n"},
      // A snow type of no layers is named as the snow type it is, not as a soil table code.
      {kSnowModel + "[LayeredSnowProperties]\n1\n" +
           "1 snow method = MultipleHorizons { layers = 0; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; "
           "alpha = 5.0; Par_n = 2.0; thickness = 0.05; }\n",
       true, 29,
       "snow type 1 of [LayeredSnowProperties], \"layers\": expected one layer at least, found \" 0\"\n"
       "snow type 1 of [LayeredSnowProperties]: some values could not be read\n"},
      {kSnowModel, true, 17, "FATAL: error in control file, [LayeredSnowProperties]; (EOF)not found!"},
      {"[LayeredSnowModel]\n1\n2\n400\n", true, 17, " dLayeredSnowMaxDensity; unsatzon_modelnot found!"},
      {"[LayeredSnowModel]\n0\n", false, 0, ""},
  };
  for (const Case& c : cases) {
    Section sec;
    // Without the heat section the switched-on snow model fails with 1041, while the row with
    // switch 0 passes without it: the requirement holds just for a snow model in use.
    sec.more = (c.heat ? unsattest::HeatSection() : std::string()) + c.sections;
    Basin b(3, 4, kTwoZones, sec);
    b.Add("temperature", 5);
    Model model(b);
    EXPECT_EQ(model.error, c.code) << c.message;
    EXPECT_TRUE(Contains(b.Console(), c.message)) << b.Console();
    if (c.code == 0) {
      EXPECT_FALSE(model->IsLayeredSnowActive());
      // No snow stack may be registered when the switch is 0.
      EXPECT_EQ(b.Index("theta_Snow"), 0);
    }
  }
}
