// The example's nitrate where water changes hands: irrigation's water carries the tracer of the store it was
// taken from, which that store gives; a tracer at one concentration everywhere stays at it whatever moves
// the water; the soil columns' runoff table books the tracer that left the soil as it books the water.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "lateral/gwflow.h"
#include "lateral/siltingup.h"
#include "lateral/surfrout.h"
#include "examplecopy.h"
#include "examplelake.h"
#include "examplerun.h"
#include "routing/abfluss.h"
#include "routing/routingdesc.h"
#include "surface/irrigate.h"
#include "testutil.h"
#include "tracerlevels.h"
#include "unsatzone/unsatzon.h"

namespace {

const testutil::Edits kRainAtZero = {
    {"nitrate_rain.asc concflux_tracer_1_input 0 2.5", "nitrate_rain.asc concflux_tracer_1_input 0 0"}};

// The field's surface water from the brook alone (without the reservoir), the soil water at 1 mg/l,
// groundwater at 7.
const testutil::Edits kBrookAndGroundwaterAt7 = {
    kRainAtZero[0],
    {"soilini = 4 gwini = 2", "soilini = 1 gwini = 7"},
    {"   SP 1 (file = reservoir1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)\n", ""},
    {"[abstraction_rule_reservoir_1]\n3      rows of the rule table of the reservoir: stored volume "
     "(m3) and outflow (m3/s)\n0       0\n5000    0.01\n100000  0.5\n",
     ""}};

}  // namespace

// Where irrigation's water comes from in a case: the field of the east subbasin (code 1) takes the water of
// its reservoir (a lake where `lake`) and of the brook at its outlet, the orchard of the west one (code 2)
// pumps groundwater.
struct SourceCase {
  const char* name;
  testutil::Edits edits;
  bool lake = false;
  int substeps = 1;
};
void PrintTo(const SourceCase& k, std::ostream* os) { *os << k.name; }
class IrrigationFromStores : public ::testing::TestWithParam<SourceCase> {};

// Irrigation's water carries the tracer of the store it was taken from, at the concentration the store
// offered it with at the end of the step before: the field receives its reservoir's or lake's share at the
// reservoir's (the tracer its table shows that step, with the water it books as given to irrigation) and the
// brook's share at the brook's (routing's offer); the orchard's pumps give it the concentration groundwater's
// layer 1 mixed to in its cells, the water of the columns' saturated part that the pumps take. The brook
// gives the field's water and tracer at that concentration too (what routing books as irrigation took from
// the brook, its water and tracer before and after), while its runoff of the step carries another. Every
// step, to 1e-9 of what the field and the orchard received in the run (3 to 36 kg). Four sources at four
// concentrations: a reservoir at 10 mg/l and a lake at 5 mg/l with the brook's water and groundwater at 0
// (the lake runs low and owes the field water for hours, which it gives once it has it), the brook of soil
// water at 1 mg/l and groundwater at 7 mg/l without the reservoir, with one and four soil sub-steps; and the
// example as it is, whose reservoir starts at 0 mg/l and whose brook carries about 3 (were the field to take
// the brook's concentration for the reservoir's water too, 6.9 kg of nitrate would be made in the five days,
// 13 % of the 52.3 kg the outlet lets out; with the reservoir at 10 mg/l the field would receive none of the
// 25.7 kg its reservoir gives). Were the brook to give the field's water at its concentration of the step
// instead, it would give 78 g (one sub-step) and 76 g (four) more than the 3.1 and 3.3 kg the field receives.
TEST_P(IrrigationFromStores, TheFieldReceivesTheTracerItsSourceGives) {
  const SourceCase& k = GetParam();
  const int days = testutil::UnderSanitizers(4, 5);
  testutil::ExampleBasin basin;
  for (const auto& [from, to] : k.edits) basin.Replace(from, to);
  basin.Replace("23    end hour\n5     end day", "23    end hour\n" + std::to_string(days) + "     end day");
  basin.Replace("[soil_surface_groundwater_substeps]\n1\n",
                "[soil_surface_groundwater_substeps]\n" + std::to_string(k.substeps) + "\n");
  if (k.lake) testutil::AddExampleLake(basin.dir.path());
  const double cellM3PerMm = 10;  // 100 m by 100 m
  // g of nitrate, m³ of water
  double fieldReceived = 0, fieldGiven = 0, fieldWater = 0, orchardReceived = 0, orchardGiven = 0, orchardWater = 0;
  double worst = 0, worstWater = 0, granted = 0, paid = 0, owedAtEnd = 0;
  double fromBrook = 0, brookGave = 0, worstBrook = 0;  // g: the field's tracer from the brook, what it gave
  // What the sources offered at the end of the step before: the reservoir's concentration, the brook's at
  // the outlet and groundwater's of every cell.
  double reservoirConc = 0, riverConc = 0;
  std::vector<double> offered;
  basin.Run([](ModellApplication&, const std::string&) {}, [](ModellApplication&) {}, [&](ModellApplication& app) {
    double** amounts = testutil::GridOf(app, "irrigation_amounts");
    double** water = testutil::GridOf(app, "precipitation");
    double** flux = testutil::GridOf(app, "concflux_tracer_1_irrigation");
    double** input = testutil::GridOf(app, "concflux_tracer_1_input");
    double** codes = testutil::GridOf(app, "irrigation_codes");
    double** groundwater = testutil::GridOf(app, "concstor_tracer_1_layer_1_groundwater_flow");
    double** zones = app.registry[1].grid;
    routingclass* east = app.routing->Description(app.routing->DescriptionCount());
    SP_class* reservoir = east->ReservoirCount() > 0 ? &east->Reservoir(east->ReservoirCount()) : nullptr;
    const int tg = int(app.unsatzone->zoneCount);  // the east subbasin, the outlet
    const long rows = app.settings.nrows, cols = app.settings.ncols;
    offered.assign(size_t(rows + 1) * size_t(cols + 1), 0.0);
    auto keep = [&app, groundwater, reservoir, tg, rows, cols, &offered, &reservoirConc, &riverConc] {
      for (long r = 1; r <= rows; ++r)
        for (long c = 1; c <= cols; ++c) offered[size_t(r * (cols + 1) + c)] = groundwater[r][c];
      if (reservoir) reservoirConc = reservoir->content[1];
      riverConc = app.routing->GetMaxIrrigation()[1][tg];
    };
    keep();
    app.observer = [&, amounts, water, flux, input, codes, zones, reservoir, east, tg, rows, cols, keep](int substep) {
      if (substep != 0) return;
      double field = 0, fieldMm = 0, orchard = 0, orchardMm = 0, pumped = 0;  // mg/l times mm, mm over the cells
      for (long r = 1; r <= rows; ++r)
        for (long c = 1; c <= cols; ++c) {
          const double A = amounts[r][c];
          if (zones[r][c] == -9999 || !(A > 0)) continue;
          const double received = flux[r][c] * water[r][c] - (water[r][c] - A) * input[r][c];
          if (codes[r][c] == 1) {
            field += received;
            fieldMm += A;
          } else {
            orchard += received;
            orchardMm += A;
            pumped += A * offered[size_t(r * (cols + 1) + c)];
          }
        }
      // The field's surface water: the reservoir's share at the reservoir's concentration, the brook's at the
      // brook's. A reservoir that is no lake books its share as given to irrigation; a lake gives what it has
      // of it (and of what it owed), and owes the rest.
      const SubbasinSupply& supply = app.irrigation->supply[size_t(tg)];
      const double surface = supply.reservoir + supply.river;
      const double fromReservoir = surface > 0 ? fieldMm * cellM3PerMm * supply.reservoir / surface : 0.0;
      const double given = fromReservoir * reservoirConc + (fieldMm * cellM3PerMm - fromReservoir) * riverConc;
      // What the brook gave, as routing books it, against the field's water and tracer less the reservoir's.
      const std::vector<double>& brook = east->RiverIrrigation();
      const double brookWater = fieldMm * cellM3PerMm - fromReservoir;
      const double brookTracer = field * cellM3PerMm - fromReservoir * reservoirConc;
      worstWater = std::max(worstWater, std::fabs(brook[0] - brookWater));
      worstBrook = std::max(worstBrook, std::fabs(brook[1] - brookTracer));
      fromBrook += brookTracer;
      brookGave += brook[1];
      if (reservoir) {
        granted += fromReservoir;
        paid += reservoir->balance[kResIrrigM3];
        if (!k.lake) worstWater = std::max(worstWater, std::fabs(reservoir->balance[kResIrrigM3] - fromReservoir));
        owedAtEnd = reservoir->owedIrrigation;
      }
      fieldReceived += field * cellM3PerMm;
      fieldGiven += given;
      fieldWater += fieldMm * cellM3PerMm;
      orchardReceived += orchard * cellM3PerMm;
      orchardGiven += pumped * cellM3PerMm;
      orchardWater += orchardMm * cellM3PerMm;
      worst = std::max({worst, std::fabs(field * cellM3PerMm - given), std::fabs(orchard - pumped) * cellM3PerMm});
      keep();
    };
  });
  EXPECT_GT(fieldWater, testutil::UnderSanitizers(300, 1000));  // m³
  EXPECT_GT(orchardWater, 1000);
  EXPECT_LE(worst, 1e-9 * std::max(1.0, fieldReceived + orchardReceived)) << "g of nitrate";
  EXPECT_NEAR(fieldReceived, fieldGiven, 1e-9 * std::max(1.0, fieldReceived));
  EXPECT_NEAR(orchardReceived, orchardGiven, 1e-9 * std::max(1.0, orchardReceived));
  EXPECT_LE(worstWater, 1e-9 * fieldWater);
  EXPECT_NEAR(paid + owedAtEnd, granted, 1e-9 * fieldWater);
  EXPECT_LE(worstBrook, 1e-9 * std::max(1.0, fieldReceived)) << "g of nitrate";
  EXPECT_NEAR(brookGave, fromBrook, 1e-9 * std::max(1.0, fieldReceived));
}

INSTANTIATE_TEST_SUITE_P(
    TracerBooking, IrrigationFromStores,
    ::testing::Values(
        SourceCase{"TheExample", {}},
        SourceCase{"AReservoirAt10",
                   {kRainAtZero[0],
                    {"soilini = 4 gwini = 2", "soilini = 0 gwini = 0"},
                    {"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 10 0 0 0 0 0 0 0 0"}}},
        SourceCase{"ALakeAt5",
                   [] {
                     testutil::Edits e = testutil::ExampleLakeEdits();
                     e.pop_back();  // the field's rule as the example has it: the lake does not run dry
                     e.push_back(kRainAtZero[0]);
                     e.push_back({"soilini = 4 gwini = 2", "soilini = 0 gwini = 0"});
                     e.push_back({"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 5 0 0 0 0 0 0 0 0"});
                     return e;
                   }(),
                   true},
        SourceCase{"TheBrookAndGroundwaterAt7", kBrookAndGroundwaterAt7},
        SourceCase{"TheBrookAndGroundwaterAt7FourSubsteps", kBrookAndGroundwaterAt7, false, 4}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// A case of the soil columns' runoff against their nitrate.
struct RunoffCase {
  const char* name;
  int substeps;
  bool pumping = false;       // the orchard irrigated from its columns' groundwater, the field not at all
  bool overlandFlow = true;   // off: the columns concentrate their runoff themselves, here without delay
};
void PrintTo(const RunoffCase& k, std::ostream* os) { *os << k.name; }
class RunoffTable : public ::testing::TestWithParam<RunoffCase> {};

// With overland flow the soil columns' runoff ("Qg", the table qg.sta, with its concentration nitunsat.sta)
// is what left the soil net of the water overland flow left on the cells and offered the soil again, and so
// is its tracer: the nitrate the columns hold (their surface stores and ponds included, less what they still
// give groundwater) changes by what the rain brought less what that runoff carried off, step by step and over
// the run, with one, four and twelve soil sub-steps a step; silting-up offers the water with the rain over
// the sub-steps of the next step. The example without interception, snow, irrigation, the river exchange and
// the fixed head, which would add to it or take from it. To 1e-8 of the nitrate that left; with the runoff's
// water booked net and its tracer gross the balance would be off by 2.0e-4 of it with four sub-steps and
// 2.5e-4 with twelve (overland flow gives back 0.6 % and 0.7 % of the nitrate that left). The same with the
// orchard irrigated from its columns' groundwater (the water pumped goes from the columns to the columns, the
// rain is the rest of the precipitation): were the water overland flow left on a cell counted at the
// concentration silting-up had mixed the step's input into, the pumped water's concentration differing from
// the rain's, the balance would be off by 3.9e-4 of the nitrate that left with four sub-steps and 4.9e-4 with
// twelve. And with overland flow off, where the columns' runoff table is what routing takes once the runoff
// has passed the flow-time zones and the storages kelsqd and kelsqi: without a delay there (kelsqd and kelsqi
// 0, every flow time 0) it is what left the soil.
TEST_P(RunoffTable, TheSoilsRunoffTableBooksTheNitrateThatLeftTheSoil) {
  const RunoffCase& k = GetParam();
  if (testutil::kSanitized && k.substeps > 4) GTEST_SKIP() << "one and four sub-steps under the sanitizers";
  const int days = testutil::UnderSanitizers(2, 5);
  testutil::ExampleBasin basin;
  const testutil::Edits edits = {
      {"[interception_model]\n1      flow control", "[interception_model]\n0      flow control"},
      {"[snow_model]\n1      flow control", "[snow_model]\n0      flow control"},
      {"2      surface water interaction", "0      surface water interaction"},
      {"gw_fixed_head.asc gw_boundary_fix_h_1 0",
       "gw_fixed_head.asc gw_boundary_fix_h_1 1 readcode = 0 defaultValue = -9999"},
      {"[soil_surface_groundwater_substeps]\n1\n",
       "[soil_surface_groundwater_substeps]\n" + std::to_string(k.substeps) + "\n"},
      {"23    end hour\n5     end day", "23    end hour\n" + std::to_string(days) + "     end day"}};
  for (const auto& [from, to] : edits) basin.Replace(from, to);
  // Every cell of a grid that holds `from` (every cell of the basin where null) gets `to`.
  auto setCells = [&basin](const char* grid, const char* from, const char* to) {
    for (size_t row = 1; row <= 20; ++row)
      ASSERT_TRUE(testutil::EditAsciiGridRow(basin.dir.file(std::string("grids/") + grid), row,
                                             [&](std::vector<std::string>& cells) {
                                               for (std::string& cell : cells)
                                                 if (from ? cell == from : cell != "-9999") cell = to;
                                             }));
  };
  if (!k.overlandFlow) {
    basin.Replace("[SurfaceRoutingModel]\n1      flow control", "[SurfaceRoutingModel]\n0      flow control");
    basin.Replace("2 1.5           kelsqd", "0 0             kelsqd");
    basin.Replace("12 8            kelsqi", "0 0             kelsqi");
    setCells("flow_times.asc", nullptr, "0");
  }
  if (!k.pumping) {
    basin.Replace("1      flow control: a field in the east", "0      flow control: a field in the east");
  } else {
    setCells("irrigation.asc", "1", "0");
  }
  // mg/l times mm summed over the cells: the columns' nitrate at the start and after the last step, the
  // rain's, the runoff's, the largest residual of a step and the tracer of the water overland flow offered.
  double start = 0, held = 0, in = 0, out = 0, worst = 0, offered = 0, irrigated = 0;
  basin.Run([](ModellApplication&, const std::string&) {}, [](ModellApplication&) {}, [&](ModellApplication& app) {
    ASSERT_EQ(IsActive(app.surfaceRouting.get()), k.overlandFlow);
    double*** nitrate = nullptr;
    for (const GridEntry& e : app.registry)
      if (e.gridName == "concstor_tracer_1_unsatzon_model") nitrate = e.stack;
    ASSERT_NE(nitrate, nullptr);
    // Silting-up changes the precipitation the soil takes in place, and says by how much.
    double** rain = testutil::GridOf(app, "precipitation");
    double** taken = testutil::GridOf(app, "SiltingUpInputTaken");
    double** rainConc = testutil::GridOf(app, "concflux_tracer_1_input");
    // The pumped water goes from the columns to the columns: the rain is what the precipitation grid holds
    // beside it.
    double** pumpedWater = k.pumping ? testutil::GridOf(app, "irrigation_amounts") : nullptr;
    double** baseflow = testutil::GridOf(app, "baseflow");
    double** groundwaterConc = testutil::GridOf(app, "concstor_tracer_1_layer_1_groundwater_flow");
    double** surface = k.overlandFlow ? testutil::GridOf(app, "SurfaceWaterOfferedToSoil") : nullptr;
    double** surfaceConc = testutil::GridOf(app, "concstor_tracer_1_SiltingUpModel");
    double** weight = testutil::GridOf(app, "RelCellArea");
    double** zones = app.registry[1].grid;
    const unsatzonmodellklasse& soil = *app.unsatzone;
    const int N = soil.maxLayers;
    const double substepMm = app.groundwater->SubstepSeconds() * 1000;
    const long rows = app.settings.nrows, cols = app.settings.ncols;
    auto each = [=](auto&& f) {
      double s = 0;
      for (long r = 1; r <= rows; ++r)
        for (long c = 1; c <= cols; ++c)
          if (zones[r][c] != -9999) s += f(r, c);
      return s;
    };
    // The columns' nitrate less what they still give groundwater.
    auto columns = [=] {
      return each([&](long r, long c) {
        double m = -groundwaterConc[r][c] * baseflow[r][c] * substepMm;
        for (int l = 0; l <= N; ++l) m += nitrate[r][c][l];
        return m;
      });
    };
    // A subbasin's runoff (mm over it) counts with its cells' weights.
    std::vector<double> subbasinWeight(size_t(soil.zoneCount) + 1, 0.0);
    for (int j = 1; j <= soil.zoneCount; ++j)
      subbasinWeight[size_t(j)] =
          each([&](long r, long c) { return zones[r][c] == soil.zoneTable[j].code ? weight[r][c] : 0.0; });
    start = held = columns();
    app.observer = [=, &app, &held, &in, &out, &worst, &offered, &irrigated](int substep) {
      if (substep != 0) return;
      // What overland flow leaves on the surface at the end of the step, which silting-up offers the soil.
      if (surface) offered += each([&](long r, long c) { return surface[r][c] * surfaceConc[r][c]; });
      const double brought = each([&](long r, long c) {
        const double pumped = pumpedWater && pumpedWater[r][c] > 0 ? pumpedWater[r][c] : 0.0;
        return (rain[r][c] + taken[r][c] - pumped) * rainConc[r][c];
      });
      if (pumpedWater) irrigated += each([&](long r, long c) { return std::max(0.0, pumpedWater[r][c]); });
      double** Qg = app.unsatzone->GetQg();
      double carried = 0;
      for (int j = 1; j <= app.unsatzone->zoneCount; ++j) carried += Qg[0][j] * Qg[1][j] * subbasinWeight[size_t(j)];
      const double now = columns();
      worst = std::max(worst, std::fabs(now - held - brought + carried));
      in += brought;
      out += carried;
      held = now;
    };
  });
  // Overland flow left water on the surface from the rain of day 2 on (the sanitizers' two days end early).
  if (k.overlandFlow && k.substeps > 1 && !testutil::kSanitized) {
    EXPECT_GT(offered, 1e-3 * out);
  }
  if (k.pumping) {
    EXPECT_GT(irrigated, 100.0);  // mm over the cells
  }
  EXPECT_LE(worst, 1e-8 * out);
  EXPECT_NEAR(held - start, in - out, 1e-8 * out);
}

INSTANTIATE_TEST_SUITE_P(TracerBooking, RunoffTable,
                         ::testing::Values(RunoffCase{"OneSubstep", 1}, RunoffCase{"FourSubsteps", 4},
                                           RunoffCase{"TwelveSubsteps", 12}, RunoffCase{"PumpingOneSubstep", 1, true},
                                           RunoffCase{"PumpingFourSubsteps", 4, true},
                                           RunoffCase{"PumpingTwelveSubsteps", 12, true},
                                           RunoffCase{"OverlandFlowOffWithoutDelay", 4, true, false}),
                         [](const ::testing::TestParamInfo<RunoffCase>& info) { return std::string(info.param.name); });

// Every store and input at 2 mg/l of nitrate (which neither evaporates nor decays) and no evapotranspiration
// to concentrate it: every tracer table of the run stays at 2 (within 1e-4 mg/l; they print six digits), with
// groundwater's lateral flow, the river exchange, tile drains under the grassland, the reservoir a lake on
// three cells of the east subbasin's valley floor, overland flow, silting-up and irrigation from the lake,
// the brook and groundwater, with one, four and twelve soil sub-steps a step. An outflow leaves a layer at
// the concentration the layer has when it leaves: were the tracer of groundwater's exchange given to a layer
// before its water arrives, the runoff table would reach 2.0168 and a pond 2.754.
TEST(TracerBooking, ANitrateAtOneConcentrationStaysAtIt) {
  const int days = testutil::UnderSanitizers(2, 5);
  for (const int substeps : testutil::UnderSanitizers(std::vector<int>{1, 4}, std::vector<int>{1, 4, 12})) {
    SCOPED_TRACE(substeps);
    testutil::ExampleCopy copy(TAVRELRZO, "basin.ctl");
    std::string text = copy.Control();
    const testutil::Edits edits = {
        {"nitrate_rain.asc concflux_tracer_1_input 0 2.5", "nitrate_rain.asc concflux_tracer_1_input 0 2"},
        {"soilini = 4 gwini = 2", "soilini = 2 gwini = 2"},
        {"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 2 0 0 0 0 0 0 0 0"},
        {"1      method: Penman-Monteith\n0.30 0.32 0.34 0.36 0.38 0.40 0.42 0.44 0.46 0.48 0.50 0.52",
         "2      method: HAMON\n0 0 0 0 0 0 0 0 0 0 0 0"},
        {"[soil_surface_groundwater_substeps]\n1\n",
         "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n"},
        {"0      drainage parameter", "1      drainage parameter"},
        {"qdrain.sta 0    QDRAIN statistics", "qdrain.sta 2001    QDRAIN statistics"},
        {"[standard_grids]\n18\n",
         "[standard_grids]\n21\nlake_codes.asc lake_codes 0\ndrain_depth.asc drainage_depth 0\n"
         "drain_spacing.asc drainage_distance 0\n"},
        {"[special_output]",
         "[lake_model]\n1      flow control\n1      initialization method: no change of the grids\n"
         "0.08   albedo of open water\n0.001  roughness of open water\n0      readgrids: the lake starts from V0\n\n"
         "[special_output]"}};
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, edits));
    testutil::EndExampleAfterDay(text, days);
    copy.WriteControl(copy.control, text);
    testutil::AddExampleLake(copy.dir.path());
    // Drains 1 m deep, 20 m apart, under the grassland.
    for (const auto& [name, value] : {std::pair{"drain_depth.asc", "1"}, std::pair{"drain_spacing.asc", "20"}}) {
      const std::string path = copy.dir.file(std::string("grids/") + name);
      std::filesystem::copy_file(copy.dir.file("grids/landuse.asc"), path);
      for (size_t row = 1; row <= 20; ++row)
        ASSERT_TRUE(testutil::EditAsciiGridRow(path, row, [&](std::vector<std::string>& cells) {
          for (std::string& cell : cells) cell = cell == "1" ? value : "-9999";
        }));
    }
    const testutil::ProcessResult run = copy.Run({copy.control});
    ASSERT_EQ(run.exitCode, 0) << testutil::Tail(run.output);
    size_t values = 0;
    for (const char* name : {"nitunsat.sta", "nitsoilw.sta", "nitgrou1.sta", "nitrouti.sta", "nitSurfa.sta",
                             "nitSilti.sta", "nitinter.sta", "nitsnow_.sta", "nitirrig.sta", "nitpoint.sta"}) {
      SCOPED_TRACE(name);
      values += tracerlevels::ExpectTableAt(tracerlevels::TableRows(copy.Output(name)), 2.0, 5e-5);
    }
    // The lake's nitrate (the last column of its table).
    size_t lakeRows = 0;
    for (const std::string& line : testutil::Lines(testutil::ReadFile(copy.Output("reservoir1.txt")))) {
      std::istringstream row(line);
      std::vector<double> v;
      for (double x; row >> x;) v.push_back(x);
      if (v.size() < 30 || v[0] < 2000) continue;
      ++lakeRows;
      EXPECT_NEAR(v.back(), 2.0, 1e-4) << line;
    }
    EXPECT_EQ(lakeRows, size_t(24 * days));
    EXPECT_GT(values, size_t(24 * days * 20));
    // The drains ran.
    double drained = 0;
    for (const auto& row : tracerlevels::TableRows(copy.Output("qdrain.sta"))) drained += row.back();
    EXPECT_GT(drained, 1.0);  // mm over the basin
  }
}
