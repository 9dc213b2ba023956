// The grids of the unsaturated zone at construction: registration order, levels and initial values of the
// soil-column state for each read mode, the derived grids, statistics tables, the control-point files, the
// start-of-run lines, the glacier coupling, the getters and the refusal of the step.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tables/irrigationtable.h"
#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Contains;
using unsattest::kTwoZones;
using unsattest::Model;
using unsattest::Section;

TEST(UnsatState, ComputedStateIsHydrostaticAboveTheInitialTable) {
  Section sec;
  sec.pond = 1;
  Basin b(3, 4, kTwoZones, sec);
  b.zones[3][4] = -9999;  // outside the basin
  b.Add("max_ponding_storage", 0.002);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const unsatzonmodellklasse& m = *model.m;
  ASSERT_EQ(m.maxLayers, 4);
  EXPECT_EQ(b.soil[0].layerCount, 4);
  const SoilTableEntry& soil = b.soil[1];
  ASSERT_EQ(soil.thickness[3], 0.1);

  // State registered in this order, at consecutive entries after the grids already there.
  const char* order[] = {"groundwater_distance", "ponding_storage", "geodetic_heads", "theta", "hydraulic_heads",
                         "baseflow", "groundwater_level", "Theta_in_GWLEVEL", "q_down", "q_downext", "SB_1_grid"};
  const int first = b.Index("groundwater_distance");
  for (int k = 0; k < int(std::size(order)); ++k) EXPECT_EQ(b.Index(order[k]), first + k) << order[k];
  for (const char* stack : {"theta", "geodetic_heads", "hydraulic_heads", "q_down"}) {
    const GridEntry& e = b.registry[size_t(b.Index(stack))];
    EXPECT_EQ(e.levels, 4) << stack;  // levels 0..4: five values per cell
    EXPECT_NE(e.stack, nullptr) << stack;
    EXPECT_NE(e.grid, nullptr) << stack;
  }
  EXPECT_EQ(b.registry[size_t(b.Index("theta"))].fileName, "theta.asc");
  EXPECT_EQ(b.registry[size_t(b.Index("q_downext"))].levels, 4);
  EXPECT_EQ(b.registry[size_t(b.Index("q_downext"))].stack, nullptr);

  // iniGwLevel 2 with 4 layers: g = floor(3 / 2) + 1.4999 -> 2, the table in the middle of layer 3.
  double*** z = b.Stack("geodetic_heads");
  double*** w = b.Stack("theta");
  double*** h = b.Stack("hydraulic_heads");
  const double heights[] = {1000, 999.9, 999.8, 999.7, 999.6};
  for (int l = 0; l <= 4; ++l) EXPECT_NEAR(z[2][2][l], heights[l], 1e-9) << l;
  EXPECT_EQ(w[2][2][0], 0.45);
  EXPECT_NEAR(w[2][2][1], soil.ThetaFromSuction(1, 0.2), 1e-12);
  EXPECT_NEAR(w[2][2][2], soil.ThetaFromSuction(2, 0.1), 1e-12);
  EXPECT_LT(w[2][2][1], w[2][2][2]);
  EXPECT_EQ(w[2][2][3], 0.45);
  EXPECT_EQ(w[2][2][4], 0.45);
  EXPECT_EQ(h[2][2][0], 1000.0);
  for (int l = 1; l <= 4; ++l)
    EXPECT_NEAR(h[2][2][l], (heights[l - 1] + heights[l]) / 2 - soil.SuctionFromTheta(l, w[2][2][l]), 1e-9);
  // The saturated run from the bottom reaches up to layer 3: the table at its top.
  EXPECT_EQ(b.Grid("groundwater_level")[2][2], 3.0);
  EXPECT_NEAR(b.Grid("groundwater_distance")[2][2], -0.2, 1e-9);
  EXPECT_EQ(b.Grid("Theta_in_GWLEVEL")[2][2], w[2][2][2]);
  // Outside the basin.
  for (int l = 1; l <= 4; ++l) {
    EXPECT_EQ(w[3][4][l], -9999.0);
    EXPECT_EQ(z[3][4][l], -9999.0);
  }
  for (const char* name : {"groundwater_distance", "groundwater_level", "Theta_in_GWLEVEL", "baseflow", "SB_1_grid",
                           "ponding_storage", "directflow", "tangens_beta"})
    EXPECT_EQ(b.Grid(name)[3][4], -9999.0) << name;
  EXPECT_EQ(b.Grid("GWTableExtern")[3][4], 0.0);
  EXPECT_EQ(b.Grid("Balance")[3][4], 0.0);

  // Derived grids: no root depth gives the top layer's water content; ponding limits in mm.
  EXPECT_EQ(b.Grid("SB_1_grid")[1][1], w[1][1][1]);
  EXPECT_DOUBLE_EQ(b.Grid("MeanThetaInRootZone")[1][1], soil.SuctionFromTheta(1, w[1][1][1]));
  EXPECT_DOUBLE_EQ(b.Grid("max_ponding_storage")[1][1], 2.0);
  EXPECT_EQ(b.Grid("max_ponding_storage")[3][4], 0.002);  // outside the zone grid: left alone
  EXPECT_EQ(b.Grid("ponding_storage")[1][1], 0.0);
  for (const char* absent : {"Soil_Temperature_Stack", "ThawDepthTMod", "irrigation_amounts", "number_of_substeps",
                             "drainage_flow", "theta_Snow"})
    EXPECT_EQ(b.Index(absent), 0) << absent;
  EXPECT_EQ(m.methodTag, "+po,");
  EXPECT_TRUE(Contains(b.Console(), "WARNING: unsatzon_model: There was no flow travel time grid for surface runoff "
                                    "read in (\"flow_times\"): all surface runoff will be routed immediately"));

  // Statistics tables that depend on settings.
  EXPECT_NE(m.statistics[unsatzonmodellklasse::kStatPOND].table, nullptr);
  EXPECT_NE(m.statistics[unsatzonmodellklasse::kStatQg].table, nullptr);
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatSUBSTEPS].table, nullptr);
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatQDRAIN].table, nullptr);
  EXPECT_EQ(m.statistics[unsatzonmodellklasse::kStatThawDepth].table, nullptr);
}

TEST(UnsatState, RootZoneMoistureAndDrainageLayer) {
  Section sec;
  sec.drainage = 1;
  sec.iniGwLevel = 3;  // g = floor(3 / 3) + 1.4999 -> 2
  Basin b(3, 4, kTwoZones, sec);
  b.Grid("root_depth1")[1][1] = 0.15;
  b.Add("drainage_depth", 0.25);
  b.Add("drainage_distance", 10);
  b.Grid("slope_angle")[1][1] = 45;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  double*** w = b.Stack("theta");
  // Layer 1 whole and half of layer 2, per metre of root depth.
  EXPECT_NEAR(b.Grid("SB_1_grid")[1][1], (0.1 * w[1][1][1] + 0.05 * w[1][1][2]) / 0.15, 1e-12);
  // The drain at 0.25 m lies in the first layer whose bottom reaches 0.24 m: layer 3.
  EXPECT_EQ(b.Grid("drainage_level")[1][1], 3.0);
  EXPECT_NEAR(b.Grid("tangens_beta")[1][1], 3.141592653589793 / 4, 1e-12);
  EXPECT_EQ(model->methodTag, "+dr,");
  EXPECT_NE(model->statistics[unsatzonmodellklasse::kStatQDRAIN].table, nullptr);
}

// Drains lie within the column (0.4 m of four 0.1 m layers), below the ground, some metres apart; a cell
// without drains holds nodata or 0 in either grid (0 in both where drain grids are made so). The first bad
// cell in row order ends the set-up with code 22. Under 1100 m the layers' heights put the column's bottom
// 0.3999999999996362 m deep: drains at 0.4 m lie within the column all the same. Drains within 0.01 m of the
// ground lie in no layer and drain nothing, as a depth of 0: the set-up goes on and says so once.
TEST(UnsatState, DrainsOutsideTheColumnAreRefused) {
  struct Case {
    const char* name;
    double depth, spacing;
    int code;
    const char* message;
    double elevation = 1000;
    double level = 4;  // the drains' layer
    const char* warning = "";
  } cases[] = {
      {"within the column", 0.35, 20, 0, ""},
      {"at the column's bottom", 0.4, 20, 0, ""},
      {"at the column's bottom under 1100 m", 0.4, 20, 0, "", 1100},
      {"a millimetre below it under 1100 m", 0.401, 20, 22, ": 0.401 m lies below the bottom of the soil column", 1100},
      {"just over a centimetre deep", 0.011, 20, 0, "", 1000, 1},
      {"a centimetre deep", 0.01, 20, 0, "", 1000, 0,
       " (grid drainage_depth) lies within 0.01 m of the ground at 1 of 12 cells with drains (the first at row 2, "
       "column 3: 0.01 m): drains so close to the ground lie in no layer of the soil column, so these cells have no "
       "drains, as with a depth of 0. Is the depth in m below the ground?"},
      {"half a centimetre deep", 0.005, 20, 0, "", 1000, 0, "lies within 0.01 m of the ground at 1 of 12 cells"},
      {"half a centimetre deep, no spacing", 0.005, 0, 0, "", 1000, 0},
      {"no drains", -9999, -9999, 0, ""},
      {"0 in both grids", 0, 0, 0, ""},
      {"a depth of 0 under a spacing", 0, 20, 0, ""},
      {"a spacing of 0 under a depth", 0.3, 0, 0, ""},
      {"a depth of 0, no spacing", 0, -9999, 0, ""},
      {"no depth, a spacing of 0", -9999, 0, 0, ""},
      {"below the bottom", 0.5, 20, 22,
       " (grid drainage_depth) at row 2, column 3: 0.5 m lies below the bottom of the soil column (the column "
       "reaches 0.4 m below the ground): give the depth of the drains in m below the ground, within the soil "
       "column, 0 where none lie!"},
      {"in cm", 50, 20, 22, ": 50 m lies below the bottom of the soil column"},
      {"above the ground", -0.5, 20, 22,
       ": -0.5 m lies above the ground (the column reaches 0.4 m below the ground): give the depth"},
      {"above the ground, no spacing", -0.5, -9999, 22, ": -0.5 m lies above the ground"},
      {"negative spacing", 0.3, -20, 22,
       "/drainage_distance (grid drainage_distance) at row 2, column 3: -20 m: give the distance between two drains "
       "in m, above 0, 0 where none lie!"},
      {"negative spacing, no depth", -9999, -20, 22,
       "at row 2, column 3: -20 m: give the distance between two drains"},
      {"a depth without spacing", 0.3, -9999, 22,
       "/drainage_distance) holds no value (nodata) at row 2, column 3 where the grid drainage_depth gives the cell "
       "drains: give both grids a value where drains lie, nodata or 0 where none do!"},
      {"a spacing without depth", -9999, 20, 22,
       "/drainage_depth) holds no value (nodata) at row 2, column 3 where the grid drainage_distance gives the cell "
       "drains"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Section sec;
    sec.drainage = 1;
    Basin b(3, 4, kTwoZones, sec);
    b.Add("drainage_depth", 0.3);
    b.Add("drainage_distance", 15);
    b.Grid("drainage_depth")[2][3] = k.depth;
    b.Grid("drainage_distance")[2][3] = k.spacing;
    b.Grid("[elevation_model]")[2][3] = k.elevation;
    Model model(b);
    EXPECT_EQ(model.error, k.code) << b.Console();
    if (k.code != 0) {
      EXPECT_TRUE(Contains(b.Console(), k.message)) << b.Console();
    }
    // The drains lie in the first layer whose bottom reaches their depth less 0.01 m; a cell without drains
    // has layer 0.
    if (k.code == 0) {
      EXPECT_EQ(b.Grid("drainage_level")[2][3], k.depth > 0 && k.spacing > 0 ? k.level : 0.0);
      EXPECT_EQ(Contains(b.Console(), "WARNING: unsatzon_model: the drain depth in "), *k.warning != 0) << b.Console();
      EXPECT_TRUE(Contains(b.Console(), k.warning)) << b.Console();
    }
  }
}

TEST(UnsatState, WaterContentBetweenDepths) {
  SoilTableEntry soil;
  soil.theta_sat = {0.5, 0.5, 0.4, 0.4};
  const double d[] = {0, 0.1, 0.2, 0.3};
  const double w[] = {0, 0.25, 0.2, 0.1};
  struct Case {
    int mode;
    double top, bottom, expected;
  } cases[] = {
      {1, 0.0, 9999, 0.1 * 0.25 + 0.2 * 0.2 + (0.3 - 1e-8) * 0.1},        // whole profile, m of water
      {1, 0.05, 0.2, 0.05 * 0.25 + 0.1 * 0.2},                            // across a boundary
      {1, 0.12, 0.18, 0.06 * 0.2},                                        // inside one layer
      {2, 0.0, 0.3, (0.5 * 0.1 + 0.5 * 0.2) / 0.3},                       // mean relative saturation
      {2, 0.12, 0.18, 0.5},                                               // inside one layer
      {2, 0.2, 0.2 + 1e-9, 1.0},                                          // no thickness
      {1, -0.001, 0.2, -9999},                                            // above the surface
      {1, 0.0, 0.0, -9999},
      {1, 0.0, 5.0, 0.1 * 0.25 + 0.2 * 0.2 + (0.3 - 1e-8) * 0.1},         // below the profile
  };
  for (const Case& c : cases)
    EXPECT_NEAR(WaterContentBetweenDepths(soil, d, w, 3, c.mode, c.top, c.bottom, -9999), c.expected, 1e-12)
        << c.mode << " " << c.top << " " << c.bottom;
}

TEST(UnsatState, TableFromTheGroundwaterDistanceGrid) {
  Section sec;
  sec.readMode = 2;
  Basin b(3, 4, kTwoZones, sec);
  testutil::WriteFile(b.dir.file("gwstand.asc"),
                      "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n"
                      "-0.05 -0.15 -0.25 -0.35\n-0.05 -0.05 -0.05 -0.05\n-0.05 -0.05 -0.05 -5\n");
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const SoilTableEntry& soil = b.soil[1];
  double*** w = b.Stack("theta");
  // -0.05 m lies in the first layer: every layer saturated, the table kept as read.
  for (int l = 1; l <= 4; ++l) EXPECT_EQ(w[1][1][l], 0.45) << l;
  EXPECT_EQ(b.Grid("groundwater_level")[1][1], 1.0);
  EXPECT_EQ(b.Grid("groundwater_distance")[1][1], -0.05);
  EXPECT_EQ(b.Grid("Theta_in_GWLEVEL")[1][1], 0.45);
  // -0.15 m: layer 1 in equilibrium with a table in the middle of layer 2.
  EXPECT_NEAR(w[1][2][1], soil.ThetaFromSuction(1, 0.1), 1e-12);
  EXPECT_EQ(w[1][2][2], 0.45);
  // -0.35 m: layers 1..3 above the middle of layer 4.
  EXPECT_NEAR(w[1][4][1], soil.ThetaFromSuction(1, 0.3), 1e-12);
  EXPECT_NEAR(w[1][4][3], soil.ThetaFromSuction(3, 0.1), 1e-12);
  EXPECT_EQ(w[1][4][4], 0.45);
  // A table below the profile is taken as the middle of the deepest layer.
  EXPECT_NEAR(w[3][4][3], soil.ThetaFromSuction(3, 0.1), 1e-12);
  EXPECT_EQ(b.Grid("groundwater_distance")[3][4], -5.0);
}

TEST(UnsatState, StateReadFromFilesAndCheckedForItsLevels) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  {
    // A computed state written as the files of the next run.
    Model first(b);
    ASSERT_EQ(first.error, 0) << b.Console();
    b.Stack("theta")[2][2][2] = 0.3;
    first->WriteStack("theta.asc", b.Stack("theta"), 4, true, true);
    first->WriteStack("hgeo.asc", b.Stack("geodetic_heads"), 4, true, true);
    first->WriteStack("hh.asc", b.Stack("hydraulic_heads"), 4, true, true);
    first->WriteStack("wrong.asc", b.Stack("hydraulic_heads"), 3, true, true);
    // Water contents no soil holds; the first in row order is named.
    b.Stack("theta")[3][3][2] = 1.5;
    b.Stack("theta")[3][4][1] = 7;
    first->WriteStack("wet.asc", b.Stack("theta"), 4, true, true);
    b.Stack("theta")[3][3][2] = 0.3;
    b.Stack("theta")[3][4][1] = 0.3;
    b.Grid("groundwater_distance")[2][2] = -0.33;
    first->WriteGrid("gwstand.asc", b.Grid("groundwater_distance"), true, true);
    first->WriteGrid("gwlevel.asc", b.Grid("groundwater_level"), true, true);
    first->WriteGrid("gwtheta.asc", b.Grid("Theta_in_GWLEVEL"), true, true);
    first->WriteGrid("deltagw.asc", b.Grid("baseflow"), true, true);
    first->FinishRun(false);
  }
  sec.readMode = 1;
  b.Control(sec);
  b.Grid("[elevation_model]")[2][2] = 900;  // the heights follow the elevation model
  {
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    const char* order[] = {"theta", "geodetic_heads", "hydraulic_heads", "groundwater_distance",
                           "groundwater_level", "Theta_in_GWLEVEL", "baseflow", "q_down"};
    const int first = b.Index("theta");
    for (int k = 0; k < int(std::size(order)); ++k) EXPECT_EQ(b.Index(order[k]), first + k) << order[k];
    EXPECT_EQ(b.Stack("theta")[2][2][2], 0.3);
    EXPECT_EQ(b.Grid("groundwater_distance")[2][2], -0.33);
    EXPECT_NEAR(b.Stack("geodetic_heads")[2][2][4], 899.6, 1e-9);
  }
  // A stack with another number of levels.
  std::string text = sec.Text();
  text.replace(text.find("hh.asc"), 6, "wrong.asc");
  b.ControlText(text);
  Model wrong(b);
  EXPECT_EQ(wrong.error, 13);
  EXPECT_TRUE(Contains(b.Console(), "FATAL: wrong number of levels in stack wrong.asc (there are 3 level, it must be 4"))
      << b.Console();
  // A water content of 1.5 at a cell of the basin ends the run with the state file's code, naming the cell.
  text = sec.Text();
  text.replace(text.find("theta.asc"), 9, "wet.asc");
  b.ControlText(text);
  Model wet(b);
  EXPECT_EQ(wet.error, 71);
  EXPECT_TRUE(Contains(b.Console(), "FATAL: error in storage file content reading row 3, column 3, level 2:\nvalue 1.5 "
                                    "out of range [0..1] in storage file wet.asc\nTavrel throws..."))
      << b.Console();
}

// A warm start from a state no run wrote ends with the state file's code, naming the file, the first cell
// in row order and the value: a soil temperature or a groundwater exchange rate far beyond any soil.
TEST(UnsatState, StateValuesBeyondAnySoilAreRefused) {
  struct Case {
    const char* what;
    const char* file;  // the state file given the bad value
    std::function<void(Basin&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"soil temperature", "temper.stk", [](Basin& b) { b.Stack("Soil_Temperature_Stack")[2][3][2] = 1e300; },
       "FATAL: error in storage file content reading row 2, column 3, level 2:\nvalue 1e+300 out of range "
       "[-100..100] in storage file temper.stk\nTavrel throws..."},
      {"baseflow", "deltagw.asc", [](Basin& b) { b.Grid("baseflow")[3][2] = 1e300; },
       "FATAL: error in storage file content reading row 3, column 2:\nvalue 1e+300 out of range [-10..10] in "
       "storage file deltagw.asc\nTavrel throws..."},
      {"hydraulic head", "hh.asc", [](Basin& b) { b.Stack("hydraulic_heads")[1][2][4] = -1e300; },
       "FATAL: error in storage file content reading row 1, column 2, level 4:\nvalue -1e+300 out of range "
       "[-1e+06..1e+05] in storage file hh.asc\nTavrel throws..."},
      {"groundwater table above the surface", "gwstand.asc", [](Basin& b) { b.Grid("groundwater_distance")[1][1] = 5; },
       "FATAL: error in storage file content reading row 1, column 1:\nvalue 5 out of range [-10000..1e-06] in "
       "storage file gwstand.asc\nTavrel throws..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Section sec;
    sec.more = unsattest::HeatSection();
    Basin b(3, 4, kTwoZones, sec);
    b.Add("temperature", 5);
    {
      Model first(b);
      ASSERT_EQ(first.error, 0) << b.Console();
      c.spoil(b);
      first->WriteStack("theta.asc", b.Stack("theta"), 4, true, true);
      first->WriteStack("hgeo.asc", b.Stack("geodetic_heads"), 4, true, true);
      first->WriteStack("hh.asc", b.Stack("hydraulic_heads"), 4, true, true);
      first->WriteStack("temper.stk", b.Stack("Soil_Temperature_Stack"), 4, true, true);
      first->WriteGrid("gwstand.asc", b.Grid("groundwater_distance"), true, true);
      first->WriteGrid("gwlevel.asc", b.Grid("groundwater_level"), true, true);
      first->WriteGrid("gwtheta.asc", b.Grid("Theta_in_GWLEVEL"), true, true);
      first->WriteGrid("deltagw.asc", b.Grid("baseflow"), true, true);
      first->FinishRun(false);
    }
    sec.readMode = 1;
    b.Control(sec);
    Model warm(b);
    EXPECT_EQ(warm.error, 71);
    EXPECT_TRUE(Contains(b.Console(), c.message)) << b.Console();
  }
}

TEST(UnsatState, InitialGroundwaterDivisorMustBePositive) {
  Section sec;
  sec.iniGwLevel = 0;
  Basin b(3, 4, kTwoZones, sec);
  Model model(b);
  EXPECT_EQ(model.error, 17);
  EXPECT_TRUE(Contains(b.Console(), "ini_gw_level (0) must be above 0")) << b.Console();
  // Small divisors put the table in the deepest layer.
  sec.iniGwLevel = 0.5;
  b.Control(sec);
  Model deep(b);
  ASSERT_EQ(deep.error, 0) << b.Console();
  EXPECT_NEAR(b.Stack("theta")[1][1][3], b.soil[1].ThetaFromSuction(3, 0.1), 1e-12);
}

TEST(UnsatState, IrrigationGrids) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  std::unique_ptr<IrrigationTableEntry[]> irrigation(new IrrigationTableEntry[3]);
  irrigation[0].code = 2;
  irrigation[1].method = 3;
  irrigation[1].psi_dry = 5;
  irrigation[1].psi_wet = 1;
  irrigation[2].method = 4;
  irrigation[2].psi_dry = 20;
  irrigation[2].psi_wet = 3.45;
  b.s.irrigationTable = irrigation.get();
  double** codes = b.Add("irrigation_codes", 1);
  codes[1][2] = 0;  // no irrigation
  codes[1][3] = -9999;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const SoilTableEntry& soil = b.soil[1];
  EXPECT_NEAR(b.Grid("SBLOW_grid")[1][1], soil.ThetaFromSuction(2, 5), 1e-12);
  EXPECT_NEAR(b.Grid("SBHIGH_grid")[1][1], soil.ThetaFromSuction(2, 1), 1e-12);
  EXPECT_EQ(b.Grid("SBLOW_grid")[1][2], -9999.0);
  EXPECT_EQ(b.Grid("SBHIGH_grid")[1][3], -9999.0);
  EXPECT_EQ(b.Grid("ETR2ETP")[1][1], 1.0);
  EXPECT_EQ(b.Grid("irrigation_amounts")[1][1], 0.0);
  EXPECT_EQ(model->methodTag, "+ir,");
  // The water below the table down to a suction of 3.45 m, from the groundwater layer to the last but one.
  model->ComputeStorageBelowGroundwaterTable();
  const int g = int(b.Grid("groundwater_level")[1][1]);
  ASSERT_GE(g, 1);
  double expected = 0;
  for (int k = g; k < 4; ++k) expected += 1000 * 0.1 * (0.45 - soil.ThetaFromSuction(k, 3.45));
  EXPECT_NEAR(b.Grid("Max_Pumping")[1][1], expected, 1e-9);
}

TEST(UnsatState, ControlPointFilesAndStartLines) {
  Section sec;
  sec.controlRow = 2;
  sec.controlColumn = 3;
  sec.more = unsattest::HeatSection();
  Basin b(3, 4, kTwoZones, sec);
  b.Add("temperature", 5);
  testutil::ChangeDir cd(b.dir.path());
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  EXPECT_TRUE(model->controlPointActive);
  EXPECT_EQ(testutil::ReadFile(b.dir.file("hhyd.txt")), "YY\tMM\tDD\tHH\thhyd[2][3][1]\t[2]\t[3]\t[4]\t\n");
  EXPECT_EQ(testutil::ReadFile(b.dir.file("qbottom.txt")), "YY\tMM\tDD\tHH\tq_bottom[2][3][1]\t[2]\t[3]\t[4]\t\n");
  EXPECT_EQ(testutil::ReadFile(b.dir.file("etr.txt")),
            "YY\tMM\tDD\tHH\tetr[2][3](etr[0] is evaporation from first layer)[0]\t[1]\t[2]\t[3]\t[4]\t\n");
  EXPECT_EQ(testutil::ReadFile(b.dir.file("other.txt")),
            "YY\tMM\tDD\tHH\totherdata[2][3]QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE\tPERCOL\tMACR\tQDRAIN\t"
            "ACT_POND\tINFEX\tGWST\tGWLEVEL\tROOT\tAlbedo\tRSE\tLAI_1\tVCF_1\tRSC_1\tRSI_1\tROOT_1\tZ0_1\n");
  EXPECT_EQ(testutil::ReadFile(b.dir.file("temper.txt")), "YY\tMM\tDD\tHH\ttemper[2][3][1]\t[2]\t[3]\t[4]\t\n");
  EXPECT_EQ(testutil::ReadFile(b.dir.file("interflow.txt")),
            "YY\tMM\tDD\tHH\tinterflow_per_layer[2][3][1]\t[2]\t[3]\t[4]\t\n");
  // Buffers of 2 MiB: five values and the date take 72 bytes a row.
  EXPECT_EQ(model->controlPoint[unsatzonmodellklasse::kCpTheta].capacity, 2097152 / 72);
  EXPECT_EQ(model->controlPoint[unsatzonmodellklasse::kCpOther].valueCount, 25);

  // Start-of-run water contents in the module log.
  double*** w = b.Stack("theta");
  double cell = 0, all = 0;
  for (int l = 1; l <= 4; ++l) cell += w[2][3][l] * 0.1 * 1000;
  for (long r = 1; r <= 3; ++r)
    for (long c = 1; c <= 4; ++c)
      for (int l = 1; l <= 4; ++l) all += w[r][c][l] * 0.1;
  char expected[400];
  std::snprintf(expected, sizeof expected,
                "soil water content (for control point r=2 c=3) at model-start: %lf mm\n"
                "mean soil water content for all cells at model-start: %lf m^3/m^2\n"
                "mean soil water content for unglacierized or only partly unglacierized cells at model-start: %lf "
                "m^3/m^2\n"
                "mean soil water content for partly or completely glacierized cells at model-start: %lf m^3/m^2\n",
                cell, all / 12, all / 12, 0.0);
  EXPECT_EQ(testutil::ReadFile(b.dir.file("modell_0.log")), expected);
}

TEST(UnsatState, ControlPointFileThatCannotBeCreated) {
  Section sec;
  sec.controlRow = 1;
  sec.controlColumn = 1;
  Basin b(3, 4, kTwoZones, sec);
  std::string text = sec.Text();
  text.replace(text.find("theta.txt"), 9, "nodir/theta.txt");
  b.ControlText(text);
  Model model(b);
  EXPECT_EQ(model.error, 62);
  EXPECT_TRUE(Contains(b.Console(),
                       "FATAL: error opening file for soil theta (single point) \n-> check disk space or user rights"));
}

TEST(UnsatState, GlacierCouplingCountsGlacierizedFractionsPerSubbasin) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  double** g = b.Add("GlacierizedCells", 0);
  b.Add("GlacierizedCellsOld", 0);
  b.Add("GlacierMassBalance", 0);
  g[1][3] = 0.5;
  g[2][4] = 1.0;
  g[3][3] = -9999;
  testutil::ChangeDir cd(b.dir.path());
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const auto& zones = model->glacierZones;
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_FALSE(zones[1].hasGlacier);
  EXPECT_EQ(zones[1].unglacierized, 6.0);
  EXPECT_TRUE(zones[2].hasGlacier);
  EXPECT_EQ(zones[2].glacierized, 1.5);
  EXPECT_EQ(zones[2].unglacierized, 4.5);
  EXPECT_EQ(model->statistics[unsatzonmodellklasse::kStatImmobile].spec.fileName, "SB_2__immo.sta");
  // Glacierized parts count as saturated in the start-of-run means.
  const std::string lines = testutil::ReadFile(b.dir.file("modell_0.log"));
  EXPECT_TRUE(Contains(lines, "mean soil water content for partly or completely glacierized cells at model-start: "))
      << lines;
}

TEST(UnsatState, GlacierTableNeedsAnExtensionInTheSB2Name) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  std::string text = sec.Text();
  text.replace(text.find("SB_2_.sta 0"), 11, "SB_2_ 0");
  b.ControlText(text);
  b.Add("GlacierizedCells", 0);
  b.Add("GlacierizedCellsOld", 0);
  b.Add("GlacierMassBalance", 0);
  testutil::ChangeDir cd(b.dir.path());
  Model model(b);
  EXPECT_EQ(model.error, 103);
  EXPECT_TRUE(Contains(b.Console(), "the name of the SB_2_statfiles (SB_2_) has no \".\"")) << b.Console();
}

TEST(UnsatState, FullRegistryEndsWithCode12) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  for (int i = b.NextFree(); i < kRegistryFull; ++i) b.registry[size_t(i)].gridName = "taken" + std::to_string(i);
  Model model(b);
  EXPECT_EQ(model.error, 12);
  EXPECT_TRUE(Contains(b.Console(), "FATAL: no more free grids in memeory, (max. 1000)!")) << b.Console();
}

TEST(UnsatModel, GettersAndAFirstStep) {
  Section sec;
  Basin b(3, 4, kTwoZones, sec);
  // The groundwater model's layer 1, which the river exchange needs.
  b.Add("aquifer_thickness_1", 5);
  b.Add("gw_storage_coeff_1", 0.1);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  // The flow arrays exist once the tracers are set up.
  int missing = 0;
  try {
    m.GetQg();
  } catch (int thrown) {
    missing = thrown;
  }
  EXPECT_EQ(missing, 57);
  EXPECT_TRUE(Contains(b.Console(), "FATAL: Qg not initialized (may be, tracer module not linked? -> programmers error!)"));
  m.groundwaterActive = 1;
  int error = -1;
  m.InitTracers(error, 0, nullptr, nullptr, 0);
  ASSERT_EQ(error, 0);
  ASSERT_NE(m.GetQg(), nullptr);
  EXPECT_EQ(m.GetQg()[0][2], 0.0);
  EXPECT_NE(m.GetQBb(), nullptr);
  EXPECT_NE(m.GetQD(), m.GetQI());
  ASSERT_NE(m.GetRiverExchangeTable(), nullptr);
  EXPECT_EQ(m.GetRiverExchangeTable()[2].description_no, 0);
  EXPECT_EQ(m.GetRiverExchangeTable()[2].element_no, 0);
  m.SelectInputGrid(false);
  EXPECT_EQ(m.inputGrid, b.Grid("precipitation"));

  // A dry step without vegetation and with the groundwater model's baseflow at 0: nothing runs off or drains.
  b.Fill("landuse1", -9999);
  m.BeginStep(1, 1, 1, 2000);
  m.RunStep(1, 1, 1, 2000);
  m.EndStep(1, 1, 1, 2000);
  EXPECT_EQ(b.Grid("directflow")[2][2], 0.0);
  EXPECT_EQ(b.Grid("baseflow")[2][2], 0.0);
  m.FinishRun(false);
  EXPECT_EQ(b.Index("theta"), 0);
  EXPECT_EQ(b.Index("groundwater_distance"), 0);
}

TEST(UnsatState, MissingMandatoryGridsEndWithCode33) {
  struct Case {
    const char* missing;
    void (*prepare)(Section&, Basin&);
  } cases[] = {
      {"landuse1", nullptr},
      {"root_depth1", nullptr},
      {"vegetation_coverage_degree1", nullptr},
      {"leaf_area_index1", nullptr},
      {"SurfaceCanopyResistance1", nullptr},
      {"SurfaceIntercepResistance1", nullptr},
      {"RoughnessLength1", nullptr},
      {"pot_transpiration0", nullptr},
      {"real_transpiration1", nullptr},
      {"SurfaceEvaporationResistance", nullptr},
      {"albedo", nullptr},
      {"potential_evaporation", nullptr},
      {"real_evaporation", nullptr},
      {"slope_angle", nullptr},
      {"soil_types", nullptr},
      {"max_ponding_storage", [](Section& s, Basin&) { s.pond = 1; }},
      {"drainage_depth",
       [](Section& s, Basin& b) {
         s.drainage = 1;
         b.Add("drainage_distance", 10);
       }},
      {"drainage_distance",
       [](Section& s, Basin& b) {
         s.drainage = 1;
         b.Add("drainage_depth", 0.5);
       }},
      {"clay_depth", [](Section& s, Basin&) { s.clay = 1; }},
      {"GlacierizedCellsOld",
       [](Section&, Basin& b) {
         b.Add("GlacierizedCells", 0);
         b.Add("GlacierMassBalance", 0);
       }},
      {"MasterHydrologicResponseUnits",
       [](Section&, Basin& b) {
         b.s.spinUpSwitch = 1;
         b.Add("HydrologicResponseUnits", 1);
       }},
  };
  for (const Case& c : cases) {
    Section sec;
    Basin b(3, 4, kTwoZones, sec);
    if (c.prepare) c.prepare(sec, b);
    b.Control(sec);
    if (const int i = b.Index(c.missing)) b.registry[size_t(i)].gridName = "gone";
    testutil::ChangeDir cd(b.dir.path());
    Model model(b);
    EXPECT_EQ(model.error, 33) << c.missing;
    EXPECT_TRUE(Contains(b.Console(), std::string("\n") + c.missing + " not found in memory,\nThese data are needed "
                                                                       "within unsatzon_model \n"))
        << c.missing << "\n"
        << b.Console();
  }
}

// Every column has the layers of the deepest soil type; a cell whose soil type has fewer (or that names no
// soil type) cannot be given a column.
TEST(UnsatState, SoilTypesOfTheCellsMustHaveEveryLayer) {
  struct Case {
    double cellType;
    int code;
  } cases[] = {{1, 0}, {2, 32}, {3, 32}, {1.5, 32}, {0, 32}};
  for (const Case& c : cases) {
    Section sec;
    Basin b(3, 4, kTwoZones, sec);
    std::unique_ptr<SoilTableEntry[]> soil(new SoilTableEntry[3]);
    soil[0].code = 2;
    soil[1].code = 1;
    soil[1].ParseMultipleHorizons(&b.log, unsattest::kSoilBlock, "MultipleHorizons");
    soil[2].code = 2;
    soil[2].ParseMultipleHorizons(
        &b.log,
        "2 shallow method = MultipleHorizons { layers = 3; ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05; "
        "alpha = 2.0; Par_n = 1.4; thickness = 0.1; }",
        "MultipleHorizons");
    b.soil = std::move(soil);
    b.s.soilTable = b.soil.get();
    b.Grid("soil_types")[2][3] = c.cellType;
    Model model(b);
    EXPECT_EQ(model.error, c.code) << c.cellType;
    EXPECT_EQ(b.soil[0].layerCount, 4);
    if (c.code != 0) {
      std::ostringstream expected;
      expected << "FATAL: in modul unsatzon_model:\nsoil type " << c.cellType
               << " of the cell (row 2, column 3) is no entry of the soil table with 4 layers";
      EXPECT_TRUE(Contains(b.Console(), expected.str())) << b.Console();
    }
  }
}

TEST(UnsatState, MethodTagNamesTheOptionsInUse) {
  Section sec;
  sec.surfaceWaterInteraction = 2;
  sec.clay = 1;
  sec.pond = 1;
  Basin b(3, 4, kTwoZones, sec);
  b.Add("flow_times", 1);
  b.Add("clay_depth", 0.5);
  b.Add("max_ponding_storage", 0.01);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  EXPECT_EQ(model->methodTag, "+ft,+srf2,+cl,+po,");
  EXPECT_FALSE(Contains(b.Console(), "There was no flow travel time grid"));
  EXPECT_EQ(model->flowTimes, b.Grid("flow_times"));
  EXPECT_EQ(model->clayDepth, b.Grid("clay_depth"));
}

// Grid values the soil columns cannot mean end the set-up with the grid's code, naming the first cell in
// row order: a negative ponding depth (22) and a flow travel time below 0 or beyond a year (6; nodata is a
// cell without one).
TEST(UnsatState, GridValuesOutOfTheirRangeAreRefused) {
  struct Case {
    const char* grid;
    double value;
    int code;
    std::string message;
  } cases[] = {
      {"max_ponding_storage", -0.5, 22,
       "FATAL: the maximum ponding depth in @max_ponding_storage at row 2, column 3: value -0.5 out of range [0..inf)!"},
      {"flow_times", -100, 6,
       "FATAL: the flow travel time in @flow_times at row 2, column 3: value -100 out of range [0..31622400]!"},
      // Beyond a year: one zone per step of the time a cell takes would need more memory than any machine
      // has, and 1e300 more zones than a count can hold.
      {"flow_times", 1e11, 6,
       "FATAL: the flow travel time in @flow_times at row 2, column 3: value 1e+11 out of range [0..31622400]!"},
      {"flow_times", 1e300, 6,
       "FATAL: the flow travel time in @flow_times at row 2, column 3: value 1e+300 out of range [0..31622400]!"},
      {"flow_times", -9999, 0, ""},
  };
  for (const Case& c : cases) {
    Section sec;
    sec.pond = 1;
    Basin b(3, 4, kTwoZones, sec);
    b.Add("max_ponding_storage", 0.01);
    b.Add("flow_times", 60);
    b.Grid(c.grid)[2][3] = c.value;
    b.Grid(c.grid)[3][1] = c.value;
    Model model(b);
    EXPECT_EQ(model.error, c.code) << c.grid << " " << c.value << b.Console();
    // The file is named under the input directory, where the grid reader found it.
    std::string message = c.message;
    if (const size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, b.dir.path() + "/");
    EXPECT_TRUE(Contains(b.Console(), message)) << b.Console();
  }
}

// With every option on, the owned grids follow each other in the registry in their fixed order, so the
// output of a run lists them the same way every time.
TEST(UnsatState, RegistrationOrderWithEveryOption) {
  Section sec;
  sec.method = 3;
  sec.pond = 1;
  sec.drainage = 1;
  sec.more = unsattest::HeatSection();
  Basin b(3, 4, kTwoZones, sec);
  b.Add("temperature", 5);
  b.Add("max_ponding_storage", 0.01);
  b.Add("drainage_depth", 0.25);
  b.Add("drainage_distance", 10);
  b.Add("gw_k_x_1", 1e-4);
  b.Add("gw_k_y_1", 1e-4);
  std::unique_ptr<IrrigationTableEntry[]> irrigation(new IrrigationTableEntry[2]);
  irrigation[0].code = 1;
  irrigation[1].method = 3;
  b.s.irrigationTable = irrigation.get();
  b.Add("irrigation_codes", 1);
  const int first = b.NextFree();
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const char* order[] = {
      "groundwater_distance", "ponding_storage", "geodetic_heads", "theta", "hydraulic_heads",
      "T_Lower_Boundary_Condition", "Soil_Temperature_Stack", "baseflow", "groundwater_level", "Theta_in_GWLEVEL",
      "q_down", "q_downext", "SB_1_grid", "MeanThetaInRootZone", "irrigation_amounts", "Max_Pumping", "irrigation_pumped",
      "SBLOW_grid", "SBHIGH_grid", "ETR2ETP", "GWTableExtern", "Balance", "tangens_beta", "SB_2_grid", "macropore_infiltration",
      "number_of_substeps", "ROOTgrid", "groundwater_recharge", "Capillar_Uprise", "Percolation", "baseflow_given",
      "directflow", "interflow", "infiltration_excess", "total_infiltration", "infiltration_saturation", "frozenSoilInGroundwater",
      "ThawDepthTMod", "drainage_flow", "drainage_level"};
  for (int k = 0; k < int(std::size(order)); ++k) EXPECT_EQ(b.Index(order[k]), first + k) << order[k];
  // File names and write codes come from the section; the grids named "none" are never written.
  const GridEntry& qd = b.registry[size_t(b.Index("directflow"))];
  EXPECT_EQ(qd.fileName, "qd.asc");
  EXPECT_EQ(b.registry[size_t(b.Index("number_of_substeps"))].fileName, "substeps.asc");
  EXPECT_EQ(b.registry[size_t(b.Index("Balance"))].fileName, "Balance");
  EXPECT_EQ(b.registry[size_t(b.Index("ETR2ETP"))].fileName, "");
  EXPECT_EQ(model->methodTag, "+ir,+dr,+po,");
  for (auto s : {unsatzonmodellklasse::kStatSUBSTEPS, unsatzonmodellklasse::kStatThawDepth,
                 unsatzonmodellklasse::kStatQDRAIN, unsatzonmodellklasse::kStatPOND})
    EXPECT_NE(model->statistics[s].table, nullptr) << s;
}
