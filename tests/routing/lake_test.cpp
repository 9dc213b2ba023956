// Lakes in routing: a reservoir whose water lies as ponding water on the cells of its number in the lake
// grid, with one level over all of them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "routing/reservoir.h"
#include "routingfixture.h"

using namespace routingtest;

namespace {

// A 2 x 3 grid of 10 m cells (100 m² each), all in subbasin 1. Lake 5 lies on (1,1) ground 100 m,
// (1,2) ground 101 m and (2,3) ground 102 m, each filled up to 102.5 m by its maximum ponding.
struct LakeCells {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd{dir.path()};
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  memory_handling mem;
  std::vector<RowExtent> extents = std::vector<RowExtent>(3, RowExtent{1, 3});
  std::vector<int32_t> codeMap = std::vector<int32_t>(10, 0);
  double **zones, **codes, **ponding, **maxPonding, **ground, **etr, **prec;
  LakeGrids g;

  LakeCells() {
    double*** all[] = {&zones, &codes, &ponding, &maxPonding, &ground, &etr, &prec};
    for (double*** m : all) *m = mem.matrix(1, 2, 1, 3, 2);
    codeMap[1] = 1;
    codeMap[2] = 2;
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) {
        zones[r][c] = 1;
        codes[r][c] = -9999;
        ground[r][c] = 110;
      }
    const int cells[3][2] = {{1, 1}, {1, 2}, {2, 3}};
    for (int i = 0; i < 3; ++i) {
      const int r = cells[i][0], c = cells[i][1];
      codes[r][c] = 5;
      ground[r][c] = 100 + i;
      maxPonding[r][c] = (102.5 - ground[r][c]) * 1000;
    }
    g.codes = codes, g.ponding = ponding, g.maxPonding = maxPonding, g.zones = zones, g.ground = ground;
    g.etr = etr, g.prec = prec;
    g.tracers.assign(1, nullptr);
    g.rowExtents = extents.data();
    g.firstRow = 1, g.lastRow = 2;
    g.cellsize = 10;
    g.codeMap = codeMap.data();
    g.largestCode = 9;
  }
  ~LakeCells() {
    double** all[] = {zones, codes, ponding, maxPonding, ground, etr, prec};
    for (double** m : all) mem.FreeMatrix(m, 1, 2, 1, 3);
  }
  // Reads the lake's element (which builds its table) with volume V0.
  void Read(SP_class& sp, double v0 = 200) {
    sp.BindArrays(&log, nullptr, 0, 1, 1, dir.path() + "/");
    sp.BindLake(1, g);
    const std::string text = " (file = lake5.txt V0 = " + std::to_string(v0) + ", C0 = 0 0 0 0 0 0 0 0 0)";
    DescriptionCursor cur{text};
    sp.ReadParameters(5, cur);
  }
};

// Volume (m³) of the water on the three cells below a level, by hand.
double HandVolume(double L) {
  double v = 0;
  for (double z : {100.0, 101.0, 102.0}) v += L > z ? 100 * (L - z) : 0;
  return v;
}

}  // namespace

// The table of a 2.5 m deep lake: 250 levels in 1 cm steps from the top and the bottom with volume 0,
// written to its file, and the conversions between volume, level and cell depths.
TEST(LakeTable, HandComputedLevelsVolumesAndCells) {
  LakeCells k;
  SP_class sp;
  k.Read(sp);
  const std::vector<double>& l = sp.TableLevels();
  const std::vector<double>& v = sp.TableVolumes();
  ASSERT_EQ(l.size(), 251u);
  struct Row {
    size_t i;
    double level;
  } rows[] = {{0, 102.5}, {1, 102.49}, {50, 102.0}, {100, 101.5}, {249, 100.01}, {250, 100.0}};
  for (const Row& r : rows) {
    EXPECT_NEAR(l[r.i], r.level, 1e-9) << r.i;
    EXPECT_NEAR(v[r.i], HandVolume(r.level), 1e-6) << r.i;
  }
  EXPECT_EQ(v[250], 0.0);

  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile("W_V_Table_05.dat"));
  ASSERT_EQ(lines.size(), 253u);
  EXPECT_EQ(lines[0], "waterlevel-volume-table lake 5");
  EXPECT_EQ(lines[1], "Level[m a.s.l.]\tVolume[m^3]");
  EXPECT_EQ(lines[2], "102.5\t450");
  EXPECT_EQ(lines[102], "101.5\t200");
  EXPECT_EQ(lines[252], "100\t0");

  EXPECT_NEAR(sp.VolumeToLevel(450), 102.5, 1e-9);
  EXPECT_NEAR(sp.VolumeToLevel(200), 101.5, 1e-9);
  EXPECT_NEAR(sp.VolumeToLevel(50), 100.5, 1e-9);
  EXPECT_NEAR(sp.VolumeToLevel(0), 100.0, 1e-12);
  // Above the top the first segment goes on: 300 m³ per m of level there.
  EXPECT_NEAR(sp.VolumeToLevel(540), 102.8, 1e-9);
  EXPECT_NEAR(sp.LevelToVolume(101.25), HandVolume(101.25), 1e-6);
  EXPECT_NEAR(sp.LevelToVolume(102.8), 540, 1e-6);

  // 200 m³ stand at 101.5 m: 1.5 m and 0.5 m of water, the upper cell dry.
  EXPECT_EQ(sp.DistributeLakeLevel(sp.content[0]), 2);
  EXPECT_NEAR(k.ponding[1][1], 1500, 1e-6);
  EXPECT_NEAR(k.ponding[1][2], 500, 1e-6);
  EXPECT_EQ(k.ponding[2][3], 0.0);
  std::vector<double> c(1);
  EXPECT_NEAR(sp.LakeVolumeFromCells(c), 200, 1e-6);
  EXPECT_EQ(sp.DistributeLakeLevel(0), 0);
  for (double p : {k.ponding[1][1], k.ponding[1][2], k.ponding[2][3]}) EXPECT_EQ(p, 0.0);
  // The first wet cell in row order gives the level, here 101.2 m.
  k.ponding[1][2] = 200;
  sp.LakeVolumeFromWetCell();
  EXPECT_NEAR(sp.content[0], 140, 1e-6);
  EXPECT_EQ(sp.DistributeLakeLevel(445), 3);  // the last column counts like any other
}

// A tracer in the lake: the volume-weighted mean of the wet cells, spread back as one concentration.
// The lake's water is the pond of its cells: the soil columns hold its tracer in level 0 of their stack, as
// a concentration (a tracer that evaporates) or as an amount, concentration times mm of pond (one that does
// not). Either way the lake mixes the ponds' concentrations by their water and gives its own back to them:
// a non-evaporating tracer's amount over the cells stays what it was.
TEST(LakeTable, TracerMixesOverWetCellsThroughTheirPonds) {
  for (const bool amounts : {false, true}) {
    SCOPED_TRACE(amounts ? "amounts" : "concentrations");
    LakeCells k;
    double*** stack = k.mem.Matrix3D(1, 2, 1, 3, 1, 2);  // [row][column][level], levels 0 and 1
    k.g.tracers.assign(2, stack);
    k.g.amounts.assign(2, amounts ? 1 : 0);
    SP_class sp;
    sp.BindArrays(&k.log, nullptr, 1, 1, 1, k.dir.path() + "/");
    sp.BindLake(1, k.g);
    const std::string text = " (file = lake5.txt V0 = 0, C0 = 7 0 0 0 0 0 0 0 0)";
    DescriptionCursor cur{text};
    sp.ReadParameters(5, cur);
    auto put = [&](int r, int c, double pond, double conc) {
      k.ponding[r][c] = pond;
      stack[r][c][0] = amounts ? conc * pond : conc;
    };
    put(1, 1, 1500, 2);  // 150 m³
    put(1, 2, 500, 6);   // 50 m³
    put(2, 3, 0, 99);    // dry: does not count
    stack[1][1][1] = stack[1][2][1] = 55;  // the soil layer below: not the lake's
    std::vector<double> c(2);
    EXPECT_NEAR(sp.LakeVolumeFromCells(c), 200, 1e-9);
    EXPECT_DOUBLE_EQ(c[1], 3.0);  // (150 x 2 + 50 x 6) / 200
    sp.content = c;
    EXPECT_EQ(sp.DistributeLakeLevel(c[0]), 2);
    // The level of 200 m³, 101.5 m: 1500 mm on (1,1), 500 mm on (1,2), the third cell dry.
    EXPECT_NEAR(k.ponding[1][1], 1500, 1e-6);
    EXPECT_NEAR(k.ponding[1][2], 500, 1e-6);
    EXPECT_NEAR(stack[1][1][0], amounts ? 3.0 * k.ponding[1][1] : 3.0, 1e-9);
    EXPECT_NEAR(stack[1][2][0], amounts ? 3.0 * k.ponding[1][2] : 3.0, 1e-9);
    EXPECT_EQ(stack[2][3][0], 0.0);
    EXPECT_EQ(stack[1][1][1], 55.0);
    if (amounts) {
      // mg/l x mm x 100 m² / 1000: 600 before (300 + 300), 600 after (3 x 200 m³).
      EXPECT_NEAR((stack[1][1][0] + stack[1][2][0]) * 100 / 1000, 600, 1e-9);
    }
    // The lake read back from its cells holds what it gave them.
    EXPECT_NEAR(sp.LakeVolumeFromCells(c), 200, 1e-9);
    EXPECT_NEAR(c[1], 3.0, 1e-12);
    k.mem.FreeMatrix3D(stack, 1, 2);
  }
}

// Level counts of deep lakes: 1 cm steps over 4 m, 2 cm over the next 10 m, 5 cm below.
TEST(LakeTable, LevelCountsOfDeepLakes) {
  struct Case {
    double depth;
    size_t count;
  } cases[] = {{2.5, 251}, {20, 1021}, {9, 651}, {0, 2}};
  for (const Case& c : cases) {
    LakeCells k;
    for (int i : {0, 1}) {  // one cell on the bottom, one on the top, both reaching the top
      const int col = i + 1;
      k.ground[1][col] = 100 + i * c.depth;
      k.maxPonding[1][col] = (1 - i) * c.depth * 1000;
    }
    k.codes[2][3] = -9999;
    SP_class sp;
    k.Read(sp, 0);
    EXPECT_EQ(sp.TableLevels().size(), c.count) << c.depth;
    EXPECT_NEAR(sp.TableLevels().back(), 100, 1e-12) << c.depth;
    EXPECT_NEAR(sp.TableLevels().front(), 100 + c.depth, 1e-9) << c.depth;
  }
}

// Bad lake input ends the set-up with the lake's own message and code.
TEST(LakeTable, BadLakeInputIsRefused) {
  struct Case {
    const char* name;
    int code;
    std::string message;
  } cases[] = {
      {"unequal top", 213,
       "\n============== ERROR ====================\nError in initialization for lake 5.All Cells for a lake "
       "must have the same Altitude value for DEM + MAXPOND\nValue at row 1, col 2 is 101\nbut first value of dhm "
       "for this lake was 102.5\n\n\n=======================================\n"},
      {"two subbasins", 224,
       " error in routing description or LAKE grid:\n Lake 5 must be located completely within subbasin 1."},
      {"table file", 225, "error opening W_V_Table_05.dat for writing the waterlevel-volume-relation to disk."},
      {"no cells", 213, "Error in initialization for lake 5. The LAKE grid has no cell with this code"},
  };
  for (const Case& c : cases) {
    LakeCells k;
    const std::string name = c.name;
    if (name == "unequal top") k.maxPonding[1][2] = 1480;
    if (name == "two subbasins") k.zones[2][3] = 2;
    if (name == "table file") std::filesystem::create_directory("W_V_Table_05.dat");
    if (name == "no cells")
      for (int r = 1; r <= 2; ++r)
        for (int col = 1; col <= 3; ++col) k.codes[r][col] = -9999;
    SP_class sp;
    EXPECT_EQ(testutil::CodeOf([&] { k.Read(sp); }), c.code) << name;
    EXPECT_TRUE(Contains(k.console.str(), c.message)) << name << "\n" << k.console.str();
  }
}

namespace {

// The routing basin with a lake on the cell of subbasin 3 (1 km², ground 100 m, top 105 m).
struct LakeBasin : Basin {
  double **ground, **lake, **ponding, **maxPonding, **etr, **input;
  LakeBasin() {
    double*** all[] = {&ground, &lake, &ponding, &maxPonding, &etr, &input};
    const char* names[] = {"[elevation_model]", "lake_codes", "ponding_storage", "max_ponding_storage",
                           "real_transpiration0", "throughfall0"};
    for (int i = 0; i < 6; ++i) {
      *all[i] = mem.matrix(1, 1, 1, 3, 1);
      registry[size_t(i) + 2].fileName = names[i];
      registry[size_t(i) + 2].gridName = names[i];
      registry[size_t(i) + 2].grid = *all[i];
    }
    for (int c = 1; c <= 3; ++c) {
      ground[1][c] = 100;
      lake[1][c] = c == 3 ? 3 : -9999;
    }
    maxPonding[1][3] = 5000;
  }
  ~LakeBasin() {
    if (model) model->DeleteModule();
    model.reset();
    for (double** m : {ground, lake, ponding, maxPonding, etr, input}) mem.FreeMatrix(m, 1, 1, 1, 3);
  }
};

const std::string kLakeSection = "[lake_model]\n1 lakes\n1 init\n0.08 albedo\n0.001 roughness\n0 readgrids\n\n";
// 0..1e6 m³ release 0..1 m³/s, above up to 5 m³/s.
const std::string kLakeRules = "[abstraction_rule_reservoir_3]\n3 single column\n0 0\n1000000 1\n5000000 5\n\n";

std::string LakeControl(const std::string& sp = "   SP 3 (file = lake3.txt V0 = 2000000, C0 = 0 0 0 0 0 0 0 0 0)\n") {
  return Control(Head() + "TG 3 (AE = 15, AF = 1)\n" + sp) + kLakeSection + kLakeRules;
}

}  // namespace

// Over many steps of rain, evaporation, inflow and release the water on the lake cell closes its balance:
// inflow + precipitation - evaporation = change of the water on the cell + outflow.
TEST(LakeRouting, WaterBalanceClosesOverManySteps) {
  LakeBasin b;
  abflussmodellklasse& m = b.Start(LakeControl());
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "lakeCellsPerMPIRank[0] 1\n")) << b.Console();
  SP_class& sp = m.Description(1)->Reservoir(1);
  ASSERT_TRUE(sp.IsLake());
  // 2e6 m³ over 1 km² stand 2 m deep.
  EXPECT_NEAR(b.ponding[1][3], 2000, 1e-6);
  EXPECT_EQ(testutil::Lines(testutil::ReadFile("W_V_Table_03.dat")).size(), 2u + 451u);

  const double a = 1e6;  // m²
  const double start = b.ponding[1][3] / 1000 * a;
  double in = 0, rain = 0, evap = 0, out = 0;
  for (int t = 1; t <= 48; ++t) {
    const double p = t % 5 == 0 ? 12.0 : 0.0;
    const double e = 0.1 + 0.05 * (t % 7);
    b.input[1][3] = p;
    b.etr[1][3] = e;
    b.ponding[1][3] += p - e;  // what the soil model does to the ponding water during the step
    b.Runoff(0, 0, 0.5 + 0.3 * std::sin(t));
    m.RunStep(t, 1, 3, 2001);
    const auto& x = sp.balance;
    in += x[kResInM3];
    rain += x[kResPrecM3];
    evap += x[kResEtrM3];
    out += x[kResOutM3];
    EXPECT_NEAR(x[kResPrecM3], p * 1000, 1e-6) << t;
    EXPECT_NEAR(x[kResErrM3], 0, 1e-6) << t;
    EXPECT_EQ(x[kResArea], a) << t;
    EXPECT_NEAR(x[kResPrecMm], p, 1e-9) << t;
    EXPECT_NEAR(sp.content[0], b.ponding[1][3] / 1000 * a, 1e-6) << t;
    EXPECT_NEAR(sp.VolumeToLevel(sp.content[0]), 100 + b.ponding[1][3] / 1000, 1e-9) << t;
  }
  const double end = b.ponding[1][3] / 1000 * a;
  EXPECT_GT(in, 0);
  EXPECT_GT(out, 0);
  EXPECT_NEAR(in + rain - evap, end - start + out, 1e-6 * (in + out));
  // The lake's table shows its level and wet area.
  m.Description(1)->FlushElementOutputs();
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile("lake3.txt"));
  ASSERT_EQ(lines.size(), 3u + 48u);
  EXPECT_NE(lines.back().find("\t1e+06\t"), std::string::npos) << lines.back();
}

// Above the last key of its rule table a reservoir passes its inflow on, whatever its time window; a lake
// passes at least its inflow, the table's last segment going on where that gives more (5 m³/s at 5e6 m³,
// 1e-6 m³/s per m³ more). A lake cannot stand above its top: what stands above it there (after rain on
// it, or an inflow its rule holds back) spills in the step, over a closed time window too, and the lake
// ends the step full, its cell's pond at its maximum (the soil's ponds of a lake do not overflow). A lake
// shallower than its rule table has rows runs (the table's levels play no part), and one whose rule
// sub-step is longer than the step releases nothing by rule but still spills.
TEST(LakeRouting, LakeAboveItsRuleTableOrItsTop) {
  // Open on Saturdays only: 1 March 2001 is a Thursday, so the table itself gives nothing.
  const std::string rules =
      "[abstraction_rule_reservoir_3]\n3 single column\n0 0\n1000000 1\n5000000 5\nWeekDays = 6\n"
      "start_hour = 0\nstop_hour = 24\n\n";
  struct Case {
    const char* what;
    bool lake;
    double ground, maxPonding;  // m, mm: the top, and the volume at it over the cell's 1 km²
    double v0;                  // m³
    double runoff;              // mm on subbasin 3 (15 km²): 12 mm are 50 m³/s, 0.24 mm 1 m³/s
    double dTmin;               // s
    double outflow;             // m³/s, by hand
    double end;                 // m³
  } cases[] = {
      {"above its table, below its top: the inflow passes", true, 100, 10000, 5.2e6, 12, 3600, 50, 5.2e6},
      {"above its table, the last segment gives more", true, 100, 10000, 6e6, 0.24, 3600, 6.0036, 5981987.04},
      {"above its top: down to the top", true, 100, 5000, 5.2e6, 12, 3600, 380000.0 / 3600, 5e6},
      {"above its top within its table, window closed", true, 100, 2000, 2.1e6, 0.24, 3600, 103600.0 / 3600, 2e6},
      {"a plain reservoir passes its inflow", false, 100, 5000, 5.2e6, 12, 3600, 50, 5.2e6},
      {"1.5 cm deep, three rule rows", true, 105, 15, 10000, 1.2, 3600, 13000.0 / 3600, 15000},
      {"rule sub-step longer than the step", true, 100, 5000, 5.2e6, 12, 7200, 380000.0 / 3600, 5e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LakeBasin b;
    b.ground[1][3] = c.ground;
    b.maxPonding[1][3] = c.maxPonding;
    std::ostringstream sp;
    sp << "   SP 3 (file = lake3.txt V0 = " << c.v0 << ", C0 = 0 0 0 0 0 0 0 0 0, dTmin = " << c.dTmin << ")\n";
    std::string control = Control(Head() + "TG 3 (AE = 15, AF = 1)\n" + sp.str()) + kLakeSection + rules;
    if (!c.lake) control.replace(control.find("1 lakes"), 7, "0 lakes");
    abflussmodellklasse& m = b.Start(control);
    ASSERT_EQ(b.error, 0) << b.Console();
    SP_class& res = m.Description(1)->Reservoir(1);
    ASSERT_EQ(res.IsLake(), c.lake);
    EXPECT_NEAR(res.FullVolume(), c.lake ? c.maxPonding * 1000 : 0, 1e-9 * c.maxPonding * 1000);
    b.Runoff(0, 0, c.runoff);
    m.RunStep(1, 1, 3, 2001);
    EXPECT_NEAR(res.balance[kResInM3s], c.runoff * 15 / 3.6, 1e-9);
    EXPECT_NEAR(res.outflow, c.outflow, 1e-9);
    EXPECT_NEAR(res.content[0], c.end, 1e-4);
    EXPECT_NEAR(res.balance[kResErrM3], 0, 1e-6);
    if (c.lake) {
      EXPECT_NEAR(b.ponding[1][3], c.end / 1000, 1e-6);
      EXPECT_LE(b.ponding[1][3], c.maxPonding + 1e-6);
    }
  }
}

// Lake input of the routing model: a missing section or grid ends the construction with its code.
TEST(LakeRouting, MissingSectionOrGridIsRefused) {
  {
    LakeBasin b;
    b.Build(Control(Head() + "TG 3 (AE = 15, AF = 1)\n   SP 3 (file = l.txt V0 = 0, C0 = 0 0 0 0 0 0 0 0 0)\n") +
            kLakeRules);
    EXPECT_EQ(b.error, 17) << b.Console();
    EXPECT_TRUE(Contains(b.Console(), "[lake_model]")) << b.Console();
  }
  {
    LakeBasin b;
    b.registry[5].gridName = "max_ponding_storage_x";
    b.Build(LakeControl());
    EXPECT_EQ(b.error, 33) << b.Console();
    EXPECT_TRUE(Contains(b.Console(), "max_ponding_storage not found in memory,\nThese data are needed within "
                                      "routingmodel"))
        << b.Console();
  }
  {
    // Switched off in the section, the reservoir is a plain reservoir and no lake table is written.
    LakeBasin b;
    std::string control = LakeControl();
    control.replace(control.find("1 lakes"), 7, "0 lakes");
    b.Start(control);
    ASSERT_EQ(b.error, 0) << b.Console();
    EXPECT_FALSE(b.model->Description(1)->Reservoir(1).IsLake());
    EXPECT_EQ(b.model->ReadGrids(), 0);
    EXPECT_FALSE(std::filesystem::exists("W_V_Table_03.dat"));
  }
}

// Irrigation received a lake's water at the concentration the lake offered it with at the end of the last
// step (10 mg/l); meanwhile the soil under the lake and the air changed the lake's water. The lake gives the
// tracer irrigation received: what it cannot give it owes, what it keeps without water joins its next water,
// which here brings 100 m³ at 30 mg/l. Tracer in (the lake's 2000 m³ x mg/l and the next water's 3000)
// equals what the field received, what the soil took and what the lake holds, what it still owes counted
// off. Before, a lake diluted by rain and taken empty gave the field more than it held (the soil's draining
// and rain: 1000 made), and one emptied by a take while it still owed water lost what it held beyond it.
TEST(LakeRouting, IrrigationTakesTheTracerItReceivedNoMoreNoLess) {
  struct Case {
    const char* name;
    double rain, soilTook, evaporated;  // mm on cell (1,1); the soil takes water with the lake's tracer
    double irrigation;                  // m³ due, received at 10 mg/l
    double owedWater, owedTracer;       // after the first step, m³ and m³ x mg/l
    double after;                       // the lake's concentration after the next water
  } cases[] = {
      // 200 m³ with 1000: the field received 2000; the lake owes 1000 and pays it from the next 3000.
      {"rain diluted it and the take emptied it", 1000, 1000, 0, 200, 0, 1000, 2000.0 / 100},
      // 300 m³ with 2000, all of it given with 200 m³; the next water joins the 100 m³ left.
      {"rain diluted it, the take left water", 1000, 0, 0, 200, 0, 0, 3000.0 / 200},
      // 150 m³ with 2000: 150 m³ carry 1500, 50 m³ owed at 10 carry 500 more, which the lake keeps without
      // water; the next water pays them with its 50 m³, and the 3000 stay in the 50 m³ left.
      {"the air took some, the lake owes water", 0, 0, 500, 200, 50, -500, 3000.0 / 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LakeCells k;
    double*** stack = k.mem.Matrix3D(1, 2, 1, 3, 1, 2);
    k.g.tracers.assign(2, stack);
    k.g.amounts.assign(2, 1);
    testutil::WriteFile(k.dir.file("rules.txt"), "[abstraction_rule_reservoir_5]\n2 single column\n0 0\n1000000 0\n\n");
    SP_class sp;
    sp.BindArrays(&k.log, nullptr, 1, 1, 1, k.dir.path() + "/");
    sp.BindLake(1, k.g);
    const std::string text = " (file = lake5.txt V0 = 200, C0 = 10 0 0 0 0 0 0 0 0)";
    DescriptionCursor cur{text};
    sp.ReadParameters(5, cur);
    std::FILE* f = std::fopen(k.dir.file("rules.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    sp.ReadRules(f);
    std::fclose(f);
    sp.DistributeLakeLevel(200);  // 1500 mm on (1,1), 500 mm on (1,2), at 10 mg/l
    ASSERT_NEAR(stack[1][1][0], 15000, 1e-9);
    double** Q = k.mem.matrix(0, 1, 0, 1, 1);
    const double inflow[1] = {0};
    auto lakeTracer = [&] { return sp.content[0] * sp.content[1]; };  // m³ x mg/l
    const double a = 100.0 / 1000;                                     // m³ per mm on a cell
    // What the soil and the air did to the lake's water in the step.
    const double took = c.soilTook * stack[1][1][0] / k.ponding[1][1];
    k.ponding[1][1] += c.rain - c.soilTook - c.evaporated;
    stack[1][1][0] -= took;
    sp.ComputeReservoir(nullptr, Q, inflow, nullptr, 0, 60, c.irrigation, 0, 2001, 6, 1, 1);
    const double field = c.irrigation * 10;
    EXPECT_NEAR(sp.owedIrrigation, c.owedWater, 1e-9);
    EXPECT_NEAR(sp.owedTracer[1], c.owedTracer, 1e-9);
    const double owed = sp.owedIrrigation * sp.owedIrrigationConc[1] + sp.owedTracer[1];
    EXPECT_NEAR(2000, field + took * a + lakeTracer() - owed, 1e-9);

    // The next water: 100 m³ at 30 mg/l on the lowest cell, wet or dry.
    k.ponding[1][1] += 1000;
    stack[1][1][0] += 30 * 1000;
    sp.ComputeReservoir(nullptr, Q, inflow, nullptr, 0, 60, 0, 0, 2001, 6, 1, 2);
    EXPECT_EQ(sp.owedIrrigation, 0);
    EXPECT_EQ(sp.owedTracer[1], 0);
    EXPECT_NEAR(sp.content[1], c.after, 1e-9);
    EXPECT_NEAR(2000 + 3000, field + took * a + lakeTracer(), 1e-9);
    k.mem.FreeMatrix(Q, 0, 1, 0, 1);
    k.mem.FreeMatrix3D(stack, 1, 2);
  }
}
