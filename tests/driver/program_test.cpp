// tavrelrzo run as a process on the example basin and on broken variants of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "examplelake.h"
#include "longrun.h"
#include "process.h"
#include "routingdescriptions.h"
#include "sharedrun.h"
#include "tablebalance.h"
#include "testutil.h"
#include "waitpolicycheck.h"
#include "warmstart.h"

namespace fs = std::filesystem;
using testutil::EndsWith;
using testutil::ProcessResult;

namespace {

struct ExampleRun : testutil::ExampleCopy {
  ExampleRun() : ExampleCopy(TAVRELRZO, "basin.ctl") {}
  // "oneday.ctl": the example's first day only, for what a whole run does not need its five days for.
  void WriteOneDay() const {
    WriteControl("oneday.ctl", Replaced("23    end hour\n5     end day", "23    end hour\n1     end day"));
  }
};

// The runs of the groundwater tests below: under the sanitizers their first three days, the first with
// more than 10 mm of rain (the fixed head then takes 118 mm, against 149 mm in five days; the relaxation's
// second layer moves by 89 mm).
constexpr int kGroundwaterDays = testutil::UnderSanitizers(3, 5);

// Replaces `from` by `to` in `text`, which must hold it.
void ReplaceIn(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The example's control file with a second groundwater layer under the soil columns, 10 m thick with a
// conductivity of 5e-4 m/s, with its storage coefficient and the leakage coefficient between the layers,
// its heads written with `headCode` (gwhead2, "gwhead2.min" and "gwhead2.max" with 300).
void AddSecondLayer(std::string& text, double storage, double leakage, int headCode) {
  ReplaceIn(text, "[standard_grids]\n18\n", "[standard_grids]\n25\n");
  std::ostringstream grids;
  grids << "(the soil columns set it)\n"
        << "aq2.asc aquifer_thickness_2 1 readcode = 0 defaultValue = 10\n"
        << "kx2.asc gw_k_x_2 1 readcode = 0 defaultValue = 5e-4\n"
        << "ky2.asc gw_k_y_2 1 readcode = 0 defaultValue = 5e-4\n"
        << "s2.asc gw_storage_coeff_2 1 readcode = 0 defaultValue = " << storage << "\n"
        << "fh2.asc gw_boundary_fix_h_2 1 readcode = 0 defaultValue = -9999\n"
        << "fq2.asc gw_boundary_fix_q_2 1 readcode = 0 defaultValue = -9999\n"
        << "kol1.asc gw_kolmation_1 1 readcode = 0 defaultValue = " << leakage << "\n";
  ReplaceIn(text, "(the soil columns set it)\n", grids.str());
  ReplaceIn(text, "1      number of layers", "2      number of layers");
  ReplaceIn(text, "gwbal.asc   balance\n0           write code\n",
            "gwbal.asc   balance\n0           write code\ngwhead2.asc\n" + std::to_string(headCode) +
                "\ngwqx2.asc\n0\ngwqy2.asc\n0\ngwbal2.asc\n0\n");
}

// The basin's balance closes at every step from the tables of a run of the example in `out`, whose external
// abstraction is the table `abstraction`.
void ExpectExampleTablesClose(const std::string& out, const std::string& abstraction = "abstraction1.txt") {
  std::vector<testutil::BasinSeries> stores;
  for (const char* table : {"sb2.sta", "pond.sta", "storage.sta", "si.sta", "srstor.sta", "srtransit.sta",
                            "network.sta", "gwpending.sta", "gwlower.sta"})
    stores.push_back(testutil::ReadBasinTable(out, table));
  testutil::ExpectBalanceCloses(testutil::ReadBasinTable(out, "precipitation.sta"), stores, {},
                                {testutil::ReadBasinTable(out, "etr.sta"),
                                 testutil::ReadBasinTable(out, "routed.sta", true),
                                 testutil::ReadBasinTable(out, "gwbound.sta"),
                                 testutil::ReadAbstraction(out, abstraction, 3.32, 3600)});
}

}  // namespace

// Every control file of the example basin for tavrelrzo (basin.ctl, and basin_full.ctl with every process
// of the soil columns and of routing on; basin_glacier.ctl runs in its balance test below, basin_tkz.ctl is
// tavreltkz's) runs to its end.
TEST(Program, ExampleBasinRunsToTheEnd) {
  std::vector<std::string> controls;
  for (const auto& e : fs::directory_iterator(fs::path(TAVREL_SOURCE_DIR) / "examples/basin"))
    if (e.path().extension() == ".ctl" && e.path().filename() != "basin_tkz.ctl")
      controls.push_back(e.path().filename().string());
  std::sort(controls.begin(), controls.end());
  ASSERT_EQ(controls, (std::vector<std::string>{"basin.ctl", "basin_full.ctl", "basin_glacier.ctl"}));
  const testutil::ExampleCopy full(TAVRELRZO, "basin_full.ctl");
  const ProcessResult fullRun = full.Run({"basin_full.ctl"});
  const testutil::SharedExampleRun& example = testutil::ExampleRunOn(1);
  const std::pair<const testutil::ExampleCopy*, const ProcessResult*> runs[] = {{&example.copy, &example.result},
                                                                                {&full, &fullRun}};
  for (const auto& [r, result] : runs) {
    SCOPED_TRACE(r == &full ? "basin_full.ctl" : "basin.ctl");
    const ProcessResult& p = *result;
    EXPECT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
    EXPECT_TRUE(EndsWith(p.output, "exitcode 0\no.k.\n\nthe end.\n" +
                                       testutil::WarningCountLine(testutil::MarkedWarnings(p.output))))
        << p.output.substr(p.output.size() - 300);
    // The example is a basin as it should be: nothing in it is worth a WARNING.
    EXPECT_EQ(testutil::MarkedWarnings(p.output), 0) << p.output;
    EXPECT_TRUE(r->WellFormed("Tavrel_Diag.xml"));
    // Special output: three head lines and one row per step, every hour of the station series (the run
    // goes on until every input has reached its end, dated by the first input).
    const auto rows = testutil::Lines(testutil::ReadFile(r->Output("points.txt")));
    ASSERT_EQ(rows.size(), 3u + 120u);
    EXPECT_EQ(rows[1], "elevation_and_slope");
    EXPECT_TRUE(rows[3].starts_with("2005\t6\t1\t0\t"));
    EXPECT_TRUE(rows.back().starts_with("2005\t6\t5\t23\t"));
    // The hour stamps 0 to 23 mark the start of each step (min_to_int_end 60): the step of hour 23 ends the
    // day and refreshes the land-use parameters for the day that follows; every day moves the leaf area
    // index along the land-use table.
    EXPECT_EQ(testutil::LeafAreaIndexChanges(testutil::ReadFile(r->Output("points.txt"))),
              (std::vector<std::string>{"1.23", "2.23", "3.23", "4.23", "5.23"}));
    for (const char* day : {"1.6.2005 23. h\n", "5.6.2005 23. h\n"})
      EXPECT_NE(p.output.find(std::string("actual parameters ") + day), std::string::npos) << day;
    // Each day's report says what the slowest of its 24 steps did: the soil columns' sub-steps and
    // iterations with the cell of the most, overland flow's sub-steps and sweeps, groundwater's sweeps.
    const std::regex report(
        "steps to [1-5]\\.6\\.2005 23\\. h: 24 steps, the median [0-9.e-]+ s; the slowest, [1-5]\\.6\\.2005 [0-9]+ h, "
        "took [0-9.e-]+ s \\([0-9.e+]+ times the median\\): soil columns [0-9.]+ water sub-steps and [0-9.]+ Picard "
        "iterations per cell, the most [0-9]+ in one soil sub-step at row [0-9]+, column [0-9]+; overland flow [0-9]+ "
        "sub-steps? and [0-9]+ sweeps?; groundwater [0-9]+ sweeps?\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(p.output.begin(), p.output.end(), report), std::sregex_iterator()), 5)
        << p.output;
    // The derived slope grid is written once at set-up.
    bool slopeWritten = false;
    for (const auto& e : fs::directory_iterator(r->dir.file("grids")))
      if (e.path().extension() == ".$sl" || e.path().string().find("slope") != std::string::npos) slopeWritten = true;
    for (const auto& e : fs::directory_iterator(r->Output("")))
      if (e.path().string().find("slope") != std::string::npos || e.path().extension() == ".$sl") slopeWritten = true;
    EXPECT_TRUE(slopeWritten);
  }
}

// The basin's water balance closes from the run's tables alone: the soil columns with their ponds, the snow
// cover, the interception storages, the water on the surface and in overland flow's transit, the river
// network, the groundwater exchange the columns still owe and the layers below them change by the
// precipitation less evapotranspiration, the outlet, the fixed-head outflow and the external abstraction
// (basin.ctl's abstraction 1, basin_full.ctl's abstraction 3, m³/s of the basin's 3.32 km²). With several
// soil sub-steps a step the stores' tables hold them at the end of the step, as with one.
struct BalanceRun {
  const char* control;
  int substeps;
  const char* abstraction;
};

void PrintTo(const BalanceRun& k, std::ostream* os) { *os << k.control << " with " << k.substeps << " sub-steps"; }

class ExampleBalance : public ::testing::TestWithParam<BalanceRun> {};

TEST_P(ExampleBalance, ClosesFromTheTablesAtEveryStep) {
  const BalanceRun& k = GetParam();
  ExampleRun r;
  const std::string control = testutil::ReadFile(r.dir.file(k.control));
  const std::string from = "[soil_surface_groundwater_substeps]\n1\n";
  const size_t at = control.find(from);
  ASSERT_NE(at, std::string::npos);
  std::string changed = control;
  changed.replace(at, from.size(), "[soil_surface_groundwater_substeps]\n" + std::to_string(k.substeps) + "\n");
  r.WriteControl("balance.ctl", changed);
  const ProcessResult p = r.Run({"balance.ctl"});
  ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  ExpectExampleTablesClose(r.dir.file(testutil::ExampleOutputFolder(k.control)), k.abstraction);
}

INSTANTIATE_TEST_SUITE_P(Program, ExampleBalance,
                         ::testing::Values(BalanceRun{"basin.ctl", 1, "abstraction1.txt"},
                                           BalanceRun{"basin.ctl", 4, "abstraction1.txt"},
                                           BalanceRun{"basin_full.ctl", 1, "abstraction3.txt"},
                                           BalanceRun{"basin_full.ctl", 4, "abstraction3.txt"}),
                         [](const ::testing::TestParamInfo<BalanceRun>& info) {
                           std::string name = info.param.control;
                           name = name.substr(0, name.find('.'));
                           return name + "_" + std::to_string(info.param.substeps) + "Substeps";
                         });


// basin_glacier.ctl: static glaciers on a tenth of the basin. The glaciers' ice gives water that no store
// of the tables held: the balance closes at every step only with the glacier runoff (qglac.sta, what the
// glaciers' three linear storages give routing) as an inflow and the snow melt on the glacier cells
// (qglac_qsgl_.sta, the water they took from the snow cover, which storage.sta held) as an outflow, and that
// term is a large part of the run's water. It closes as the example is (overland flow on, whose runoff
// routing takes, with its stores srstor.sta and srtransit.sta; overland flow once held no glacier runoff:
// the outlet got 5.5 mm of the five days in place of 21.3, the balance missed the 32.2 mm of glacier runoff);
// with overland flow off (the runoff on its way to the outlets the soil columns', uztransit.sta); and with
// the top row of glacier cells as firn, whose snow cover's outflow went on into the firn's storage unseen by
// the snow-melt table (0.9 mm more glacier water than the glaciers gave, up to 0.08 mm in a step). The
// outlet gets the glaciers' water whichever model forms the runoff, and its nitrate with it: the glacier
// runoff brings its own concentration (melted ice none, the snow on the glaciers the rain's) into overland
// flow's runoff as into that of the soil columns, so the nitrate leaving the basin is nearly the same (22.8
// and 22.7 mg/m² in five days, 2.85 and 2.72 in three; when the glacier water took the soil's
// concentration, 62.2 mg/m² left in five days). Under the sanitizers the runs keep their first three days,
// which hold melt, a snowy cold spell and rain.
TEST(Program, TheGlacierExampleClosesItsBalanceWithTheGlaciersWater) {
  struct Case {
    const char* what;
    bool overlandFlow;
    bool firnTopRow;
  };
  const Case cases[] = {{"as the example is", true, false},
                        {"with overland flow off", false, false},
                        {"with the top row of glacier cells as firn", true, true}};
  double outlet[3] = {}, nitrate[3] = {};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const testutil::ExampleCopy r(TAVRELRZO, "basin_glacier.ctl");
    std::string text = r.Control();
#ifdef __SANITIZE_ADDRESS__
    ReplaceIn(text, "23    end hour\n5     end day", "23    end hour\n3     end day");
#endif
    if (!c.overlandFlow) {
      // The example's section of overland flow switched off: the soil columns then form the runoff.
      const size_t at = text.find("[SurfaceRoutingModel]\n");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, text.find("\n\n", at) - at,
                   "[SurfaceRoutingModel]\n0      flow control: off\n$time  time interval in minutes");
    }
    if (c.firnTopRow) {
      // The first row of cells: its ice cells (1) become firn (2).
      size_t firn = 0;
      ASSERT_TRUE(testutil::EditAsciiGridRow(r.dir.file("grids/ice_firn.asc"), 1, [&](std::vector<std::string>& cells) {
        for (std::string& cell : cells)
          if (cell == "1") cell = "2", ++firn;
      }));
      ASSERT_GT(firn, 0u);
    }
    r.WriteControl("glacier.ctl", text);
    const ProcessResult p = r.Run({"glacier.ctl"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    EXPECT_EQ(testutil::MarkedWarnings(p.output), 0) << p.output;
    const std::string out = r.Output("");
    std::vector<testutil::BasinSeries> stores;
    for (const char* table : {"sb2.sta", "pond.sta", "storage.sta", "si.sta", "network.sta", "gwpending.sta",
                              "gwlower.sta"})
      stores.push_back(testutil::ReadBasinTable(out, table));
    if (c.overlandFlow) {
      for (const char* table : {"srstor.sta", "srtransit.sta"}) stores.push_back(testutil::ReadBasinTable(out, table));
    } else {
      stores.push_back(testutil::ReadBasinTable(out, "uztransit.sta"));
    }
    testutil::BasinSeries glacierRunoff = testutil::ReadBasinTable(out, "qglac.sta");
    const testutil::BasinSeries snowMeltOnGlaciers = testutil::ReadBasinTable(out, "qglac_qsgl_.sta");
    double glacierWater = 0;
    for (size_t t = 1; t < glacierRunoff.mm.size() && t < snowMeltOnGlaciers.mm.size(); ++t)
      glacierWater += glacierRunoff.mm[t] - snowMeltOnGlaciers.mm[t];
    for (double& mm : glacierRunoff.mm) mm = -mm;  // an inflow
    const testutil::BasinSeries routed = testutil::ReadBasinTable(out, "routed.sta", true);
    testutil::ExpectBalanceCloses(testutil::ReadBasinTable(out, "precipitation.sta"), stores, {},
                                  {testutil::ReadBasinTable(out, "etr.sta"), routed,
                                   testutil::ReadBasinTable(out, "gwbound.sta"),
                                   testutil::ReadAbstraction(out, "abstraction1.txt", 3.32, 3600), glacierRunoff,
                                   snowMeltOnGlaciers});
    EXPECT_GT(glacierWater, 10.0);
    for (double mm : routed.mm) outlet[k] += mm;
    const std::vector<double> concentration = testutil::ReadBasinTable(out, "nitrouti.sta", true).mm;
    ASSERT_EQ(concentration.size(), routed.mm.size());
    for (size_t t = 0; t < routed.mm.size(); ++t) nitrate[k] += routed.mm[t] * concentration[t];
  }
  EXPECT_NEAR(outlet[1], outlet[0], 0.02 * outlet[0]);
  EXPECT_GT(nitrate[0], 1.0);
  EXPECT_NEAR(nitrate[1], nitrate[0], 0.1 * nitrate[0]);
}

// The outlet's fixed head of basin_glacier.ctl under ice: a cell that is all glacier is not computed and
// none of its neighbours exchanges groundwater with it, so the head passes nothing (without the ice 1.07 mm
// in the five days, 0.16 mm on the first day). The set-up says so once, naming the cells; the run goes on.
TEST(Program, AFixedHeadUnderAGlacierIsNamedAtSetUpAndPassesNothing) {
  const testutil::ExampleCopy r(TAVRELRZO, "basin_glacier.ctl");
  std::string text = r.Control();
  testutil::EndExampleAfterDay(text, 1);
  // Row 20 of the cells: the two cells of the fixed head (columns 10 and 11) as ice.
  size_t columns = 0;
  ASSERT_TRUE(testutil::EditAsciiGridRow(r.dir.file("grids/ice_firn.asc"), 20, [&](std::vector<std::string>& cells) {
    columns = cells.size();
    if (columns == 20) cells[9] = cells[10] = "1";
  }));
  ASSERT_EQ(columns, 20u);
  r.WriteControl("glacier.ctl", text);
  const ProcessResult p = r.Run({"glacier.ctl"});
  ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  EXPECT_NE(p.output.find("WARNING: groundwater_flow: the fixed head of layer 1 (gw_boundary_fix_h_1) lies under a "
                          "glacier at 2 cells (2 of them covered whole), the first at row 20, column 10: a glacierized "
                          "cell exchanges no groundwater with its neighbours, so the head passes only the water of "
                          "its own cell there, and nothing while a glacier covers the whole cell"),
            std::string::npos)
      << p.output.substr(0, 5000);
  EXPECT_EQ(testutil::MarkedWarnings(p.output), 1) << p.output;
  for (double mm : testutil::ReadBasinTable(r.Output(""), "gwbound.sta").mm) EXPECT_EQ(mm, 0.0);
}

// basin_glacier.ctl run in two parts, the second starting from the state the first left, goes on exactly as
// the run in one: the glaciers' storages keep their water and the nitrate it holds (the rain's, which the
// snow on the glaciers passes on; melted ice brings none) across the warm start, in the state file. The
// split falls where the storage of the snow melt on the ice holds water, which it does from the rain of the
// third day on. Under the sanitizers the runs keep that day alone, split in its evening.
TEST(Program, TheGlacierExampleWarmStartsWithTheNitrateOfItsGlaciers) {
#ifdef __SANITIZE_ADDRESS__
  const testutil::StepOfMonth first{3, 0}, split{3, 18}, last{3, 23};
#else
  const testutil::StepOfMonth first{1, 0}, split{4, 0}, last{5, 23};
#endif
  const testutil::WarmStartRuns runs(testutil::ExampleProgram{TAVRELRZO, "basin_glacier.ctl"}, {},
                                     testutil::ExampleStateReading(), testutil::ExampleStateFiles(), {split}, first,
                                     last);
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  const std::string state = testutil::ReadFile(runs.split.file("output_glacier/storage.ftz_0"));
  EXPECT_NE(state.find("1 (number of tracers of the glacier storages)\n"), std::string::npos) << state;
  // At the end the storage of the snow melt on the ice held water with the rain's nitrate (2.5 mg/l).
  double nitrate = 0;
  for (const std::string& line : testutil::Lines(state)) {
    int tracer = 0, code = 0;
    double firn = 0, snow = 0;
    if (std::sscanf(line.c_str(), "%d\t%d\t%lf\t%lf\t(tracer", &tracer, &code, &firn, &snow) == 4) nitrate += snow;
  }
  EXPECT_GT(nitrate, 1.0);
}

// basin_full.ctl's layered snow pack melts by the heat it gets, not by the number of its sub-steps: with 1
// soil sub-step the routed outlet and the columns' own direct flow of the five days (their direct flow less
// silting-up's direct runoff, which its crust makes once a step of the snow cover's outflow and which the
// columns pass on) lie within 10 % of their values with 60 (a drained snow layer's temperature off the heat
// transport's freezing curve melted a tenth of the pack at every update: 3.65 mm at the outlet with 1
// sub-step, 1.53 mm with 60; with the pack keeping its heat but the water it drained after the flow running
// off at once, 5.98 and 5.01 mm). Under the sanitizers, which run the program several times slower, the
// many sub-steps are 4 (outlet 2.14 mm and direct flow 1.62 mm, against 2.21 and 1.52 with one; with 60
// the run took a quarter of the sanitizer pass); the Release build shows the convergence to 60.
TEST(Program, TheLayeredPacksRunoffDoesNotHangOnTheSoilSubsteps) {
  constexpr int kMany = testutil::UnderSanitizers(4, 60);
  double outlet[2] = {}, direct[2] = {};
  for (int k = 0; k < 2; ++k) {
    const int substeps = k == 0 ? 1 : kMany;
    const testutil::ExampleCopy r(TAVRELRZO, "basin_full.ctl");
    r.WriteControl("substeps.ctl", r.Replaced("[soil_surface_groundwater_substeps]\n1\n",
                                              "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) +
                                                  "\n"));
    const ProcessResult p = r.Run({"substeps.ctl"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    for (double mm : testutil::ReadBasinTable(r.Output(""), "routed.sta", true).mm) outlet[k] += mm;
    for (double mm : testutil::ReadBasinTable(r.Output(""), "qd.sta").mm) direct[k] += mm;
    for (double mm : testutil::ReadBasinTable(r.Output(""), "qdsu.sta").mm) direct[k] -= mm;
  }
  EXPECT_GT(outlet[1], 1.0);
  EXPECT_GT(direct[1], 1.0);
  EXPECT_NEAR(outlet[0], outlet[1], 0.1 * outlet[1]);
  EXPECT_NEAR(direct[0], direct[1], 0.1 * direct[1]);
}

// Without overland flow the soil columns concentrate their runoff themselves, in the flow-time zones and the
// storages kelsqd and kelsqi, and their table of that water ("uztransit.sta") takes the place of overland
// flow's tables in the basin's balance, which closes at every step with 1 and 4 soil sub-steps (without
// it, a step's balance missed by up to 0.7 mm while an event's runoff was on its way).
class ExampleBalanceWithoutOverlandFlow : public ::testing::TestWithParam<int> {};

TEST_P(ExampleBalanceWithoutOverlandFlow, ClosesWithTheColumnsRunoffInTransit) {
  const int substeps = GetParam();
  ExampleRun r;
  std::string text = r.Replaced("[soil_surface_groundwater_substeps]\n1\n",
                                "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n");
  ReplaceIn(text, "1      flow control: overland flow to the brook", "0      flow control: no overland flow");
  r.WriteControl("balance.ctl", text);
  const ProcessResult p = r.Run({"balance.ctl"});
  ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  const std::string out = r.Output("");
  ASSERT_FALSE(fs::exists(r.Output("srtransit.sta")));
  std::vector<testutil::BasinSeries> stores;
  for (const char* table : {"sb2.sta", "pond.sta", "storage.sta", "si.sta", "uztransit.sta", "network.sta",
                            "gwpending.sta", "gwlower.sta"})
    stores.push_back(testutil::ReadBasinTable(out, table));
  const testutil::BasinSeries rain = testutil::ReadBasinTable(out, "precipitation.sta");
  const double worst = testutil::ExpectBalanceCloses(
      rain, stores, {},
      {testutil::ReadBasinTable(out, "etr.sta"), testutil::ReadBasinTable(out, "routed.sta", true),
       testutil::ReadBasinTable(out, "gwbound.sta"), testutil::ReadAbstraction(out, "abstraction1.txt", 3.32, 3600)});
  double total = 0;
  for (double mm : rain.mm) total += mm;
  EXPECT_LE(worst, 1e-3 * total);
  // Runoff was on its way to the outlet: the table is no row of zeros.
  double most = 0;
  for (double mm : stores[4].mm) most = std::max(most, mm);
  EXPECT_GT(most, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Program, ExampleBalanceWithoutOverlandFlow, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Substeps";
                         });

using testutil::ReservoirColumns;

// A lake on the example's outlet cell, set up as the README says (the grid line, its [lake_model] snippet,
// reservoir 1 of the east subbasin on the cell): small enough that the rain of days 3 and 4 fills it (0.5 m
// of maximum ponding, full at 5,000 m³), or deep enough that it never is (5 m). Its water stands once in
// the tables, in routing's network.sta (pond.sta leaves its cell out), and the basin's balance closes at
// every step from the tables. It never stands above its top after a step: full, it passes on all that
// reaches it (its inflow, the rain on it, less what it gives its soil and the air), more than its rule's
// 0.01 m³/s there. Its inflow is what the land above it gives: at every step the inflow of the example's
// plain reservoir, within 0.005 m³/s (its cell gives its rain to the lake and its soil lies saturated under
// it). Before, the small lake rose to 13,625 m³, 1 m above its top: its cell's pond overflowed into overland
// flow, which ran back into it as inflow, booked at up to 2.93 m³/s; the balance missed 0.65 mm in a step
// and counted the lake twice (pond.sta and network.sta). Under the sanitizers the runs keep their first
// three days, which fill the small lake on the evening of the third.
TEST(Program, AnOutletLakeClosesTheBalanceAndSpillsWhenFull) {
  constexpr int kDays = testutil::UnderSanitizers(3, 5);
  const std::string days = "23    end hour\n" + std::to_string(kDays) + "     end day";
  std::string plain;
  if (kDays == 5) {
    plain = testutil::ExampleRunOn(1).outputs.at("reservoir1.txt");
  } else {
    ExampleRun r;
    r.WriteControl("plain.ctl", r.Replaced("23    end hour\n5     end day", days));
    const ProcessResult p = r.Run({"plain.ctl"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    plain = testutil::ReadFile(r.Output("reservoir1.txt"));
  }
  const std::vector<double> upstream = ReservoirColumns(plain)["Qin[m3s]"];
  ASSERT_EQ(upstream.size(), size_t(24 * kDays));

  struct Case {
    const char* what;
    double depth;  // m
    bool fills;
  };
  for (const Case& c : {Case{"filled by the rain", 0.5, true}, Case{"never full", 5.0, false}}) {
    SCOPED_TRACE(c.what);
    ExampleRun r;
    testutil::AddOutletLake(r.dir.path(), c.depth);
    std::string text = r.Replaced("23    end hour\n5     end day", days);
    for (const auto& [from, to] : testutil::OutletLakeEdits()) ReplaceIn(text, from, to);
    r.WriteControl("lake.ctl", text);
    const ProcessResult p = r.Run({"lake.ctl"});
    ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    EXPECT_EQ(testutil::MarkedWarnings(p.output), 0) << p.output;
    ExpectExampleTablesClose(r.Output(""));

    std::map<std::string, std::vector<double>> lake = ReservoirColumns(testutil::ReadFile(r.Output("reservoir1.txt")));
    const std::vector<double>& V = lake["V[m3]"];
    ASSERT_EQ(V.size(), upstream.size());
    ASSERT_EQ(lake["A[m2]"].size(), V.size());
    const double full = c.depth * 10000;
    double largest = 0;
    int fullSteps = 0;
    for (size_t t = 0; t < V.size(); ++t) {
      SCOPED_TRACE(testing::Message() << "row " << t + 4);
      largest = std::max(largest, V[t]);
      EXPECT_LE(V[t], full * (1 + 1e-9));
      EXPECT_NEAR(lake["Err[m3]"][t], 0, 1e-6 * full);
      EXPECT_LE(lake["Qin[m3s]"][t], upstream[t] + 0.005);
      if (t > 0 && V[t - 1] >= full * (1 - 1e-9) && V[t] >= full * (1 - 1e-9)) {
        ++fullSteps;
        double reached = 0, printed = 0;  // m³; the table prints six significant digits
        for (const auto& [term, sign] : {std::pair<const char*, double>{"Qin[m3]", 1}, {"PREC[m3]", 1},
                                         {"ETR[m3]", -1}, {"QGW[m3]", 1}, {"Irrig[m3]", -1}, {"Abstr[m3]", -1}}) {
          reached += sign * lake[term][t];
          printed += std::fabs(lake[term][t]);
        }
        EXPECT_NEAR(lake["Qout[m3]"][t], reached, 1e-5 * (printed + lake["Qout[m3]"][t]));
        EXPECT_GT(lake["Qout[m3s]"][t], 0.01);
      }
    }
    if (c.fills) {
      EXPECT_GT(fullSteps, 0);
    } else {
      EXPECT_LT(largest, full);
      EXPECT_GT(largest, 5000.0);  // more than the small lake holds
    }
  }
}

// The README's lake on the example's outlet cell lies on the groundwater's fixed head there, 1 m below the
// ground (483.5 m), under 2.4 m of soil. The column under the lake gives the head what flows to it through
// the cell's own conductance, 4 x (2.4 + 1.4) / 2 m x 1e-4 m/s x 2 / 100² = 1.52e-7 per second while the
// column is saturated, at 1.0 to 1.5 m of head above it (the lake at the ground to full): over the run
// between 1.52e-7 x 1.0 x 10,000 m² a second (the first sub-step asks nothing yet) and 1.52e-7 x 1.5 x
// 10,000 m² a second of the whole run, 388 to 591 m³ in three days. The lake's loss to the ground and
// the fixed head's outflow of the three days are the same with 1, 4, 12 and 60 soil sub-steps within 2 %
// (422 / 428 / 430 / 430 m³), the fixed head's outflow without the lake with 1 and 12 too, and the outlet
// within 10 % (4.57 / 4.30 / 4.22 / 4.23 mm: the full lake spills from the evening of the third day, and
// the columns' runoff of one sub-step differs by as much without the lake, 0.45 against 0.42 mm with 12);
// the basin's balance closes at every step. Before, the head drained the column at once at the start of
// every sub-step and the lake filled it again: some 13 mm of the lake per sub-step whatever its length
// (over the five days -14,316 / -31,261 / -45,627 / -46,951 m³ with 1 / 4 / 12 / 60 sub-steps, the outlet
// 7.24 / 3.96 / 0.12 / 0.06 mm). Under the sanitizers 1 and 4 sub-steps, the lake alone.
TEST(Program, AFixedHeadUnderALakeTakesItsWaterAtARate) {
  constexpr int kDays = 3;  // the third day's rain fills the lake
  const std::vector<int> counts = testutil::UnderSanitizers(std::vector<int>{1, 4}, std::vector<int>{1, 4, 12, 60});
  const std::string days = "23    end hour\n" + std::to_string(kDays) + "     end day";
  struct Result {
    double lost = 0, outlet = 0, boundary = 0;  // m³, mm, mm
  };
  auto run = [&](int substeps, bool lake) {
    SCOPED_TRACE(testing::Message() << substeps << " sub-steps" << (lake ? ", the lake" : ""));
    ExampleRun r;
    if (lake) testutil::AddOutletLake(r.dir.path(), 0.5);
    std::string text = r.Replaced("23    end hour\n5     end day", days);
    ReplaceIn(text, "[soil_surface_groundwater_substeps]\n1\n",
              "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n");
    if (lake)
      for (const auto& [from, to] : testutil::OutletLakeEdits()) ReplaceIn(text, from, to);
    r.WriteControl("fixedhead.ctl", text);
    const ProcessResult p = r.Run({"fixedhead.ctl"});
    Result result;
    EXPECT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    if (p.exitCode != 0) return result;
    ExpectExampleTablesClose(r.Output(""));
    for (double mm : testutil::ReadBasinTable(r.Output(""), "routed.sta", true).mm) result.outlet += mm;
    for (double mm : testutil::ReadBasinTable(r.Output(""), "gwbound.sta").mm) result.boundary += mm;
    if (lake) {
      std::map<std::string, std::vector<double>> table =
          ReservoirColumns(testutil::ReadFile(r.Output("reservoir1.txt")));
      EXPECT_EQ(table["V[m3]"].size(), size_t(24 * kDays));
      for (double v : table["V[m3]"]) EXPECT_GT(v, 0.0);  // it never runs dry: its column stays saturated
      for (double m3 : table["QGW[m3]"]) result.lost -= m3;
    }
    return result;
  };
  std::vector<Result> lake, plain;
  for (int n : counts) lake.push_back(run(n, true));
  if (!testutil::kSanitized)
    for (int n : {1, 12}) plain.push_back(run(n, false));
  const double c = 4 * (2.4 + 1.4) / 2 * 1e-4 * 2 / (100 * 100), seconds = 86400.0 * kDays;
  for (size_t k = 0; k < counts.size(); ++k) {
    SCOPED_TRACE(testing::Message() << counts[k] << " sub-steps");
    EXPECT_GT(lake[k].lost, c * 1.0 * 1e4 * (seconds - 3600));
    EXPECT_LT(lake[k].lost, c * 1.5 * 1e4 * seconds);
    EXPECT_NEAR(lake[k].lost, lake.back().lost, 0.02 * lake.back().lost);
    EXPECT_NEAR(lake[k].outlet, lake.back().outlet, 0.1 * lake.back().outlet);
    EXPECT_NEAR(lake[k].boundary, lake.back().boundary, 0.02 * lake.back().boundary);
  }
  if (plain.empty()) return;
  EXPECT_GT(plain.back().boundary, 0.3);
  EXPECT_NEAR(plain.front().boundary, plain.back().boundary, 0.02 * plain.back().boundary);
}

// Groundwater moves only water that exists, with either solver. With the fixed head of the outlet 3 m below
// the ground, under the 2.4 m soil columns, and a conductivity of 1e-2 m/s the columns around it drain to
// their bottoms and no lower, and the fixed head's own column as well (the set-up says that the head lies
// below it); with a second layer (10 m, 5e-4 m/s, storage coefficient 1e-3, leakage 1e-6 1/s), whose head
// falls below its top in half the basin, each layer stores with its own coefficient. The basin's balance
// closes from the run's tables (before, the first made 119 mm of water in five days, booked as received by
// the neighbours of columns that could not give it, and the relaxation's second layer 129 mm).
TEST(Program, GroundwaterMovesOnlyWaterThatExists) {
  struct Case {
    const char* name;
    int method;
    bool twoLayers;
  };
  for (const Case& k : {Case{"fixed head below the columns", 2, false}, Case{"fixed head below the columns", 1, false},
                        Case{"two layers", 1, true}, Case{"two layers", 2, true}}) {
    SCOPED_TRACE(testing::Message() << k.name << ", method " << k.method);
    ExampleRun r;
    std::string text = r.Replaced("2      method: line solver", std::to_string(k.method) + "      method");
    testutil::EndExampleAfterDay(text, kGroundwaterDays);
    if (k.twoLayers) {
      AddSecondLayer(text, 1e-3, 1e-6, 0);
    } else {
      for (const char* grid : {"gw_k_x_1", "gw_k_y_1"}) {
        const std::string line = std::string(grid) + "    1 readcode = 0 defaultValue = ";
        ReplaceIn(text, line + "1e-4", line + "1e-2");
      }
      std::string heads = testutil::ReadFile(r.dir.file("grids/gw_fixed_head.asc"));
      for (size_t at = heads.find("483.5"); at != std::string::npos; at = heads.find("483.5", at))
        heads.replace(at, 5, "481.5");
      testutil::WriteFile(r.dir.file("grids/gw_fixed_head.asc"), heads);
    }
    r.WriteControl("basin.ctl", text);
    const ProcessResult p = r.Run({"basin.ctl"});
    ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
    EXPECT_EQ(p.output.find("could not give"), std::string::npos);
    EXPECT_EQ(p.output.find("groundwater_flow: the fixed head of layer 1 (gw_boundary_fix_h_1, m above sea level) "
                            "lies below the layer's bottom at 2 cells, the first at row 20, column 10: 481.5 m, "
                            "bottom at 482.1 m; the layer drains there no lower than its bottom") != std::string::npos,
              !k.twoLayers)
        << p.output.substr(0, 5000);
    const std::string out = r.dir.file("output");
    ExpectExampleTablesClose(out);
    // The water moved: the columns lost to the fixed head much more than it rained; the second layer
    // exchanged water with the first by leakage (it gives it up where the soil columns drain to the outlet),
    // which the line solver has not (its water only spreads).
    const testutil::BasinSeries boundary = testutil::ReadBasinTable(out, "gwbound.sta");
    double crossed = 0;
    for (double v : boundary.mm) crossed += v;
    if (!k.twoLayers) {
      EXPECT_GT(crossed, 100.0);
    } else {
      const testutil::BasinSeries lower = testutil::ReadBasinTable(out, "gwlower.sta");
      if (k.method == 1) {
        EXPECT_GT(std::fabs(lower.mm.back() - lower.mm.front()), 0.1);
      } else {
        EXPECT_NEAR(lower.mm.back(), lower.mm.front(), 1e-4);
      }
    }
  }
}

// A second layer of small storage under the example's soil columns, joined to them by leakage, with the
// relaxation. Taken from the heads at the start of every hour, the leakage moved such a layer by hundreds
// of metres an hour: with a storage coefficient of 1e-5 its heads swung between 165.9 and 1093.1 m (the
// ground lies at 484.5 to 745.5 m), up to 340 m below its bottom, and it gave 2 mm more than it held, which
// its store's table booked as a negative store. Now every cell of it stays between its bottom (12.4 m below
// the ground) and the highest ground of the basin at every step (the lowest and the highest head of the run
// at each cell, "gwhead2.min" and "gwhead2.max"; to a micrometre, the round-off of the water that passes
// through a cell that holds a hundredth of a cubic metre), and the balance closes from the tables.
TEST(Program, ALowerLayerOfSmallStorageKeepsToItsWater) {
  struct Case {
    double storage, leakage;
  };
  for (const Case& k : {Case{1e-5, 1e-6}, Case{1e-5, 1e-5}, Case{1e-6, 1e-3}}) {
    SCOPED_TRACE(testing::Message() << "storage " << k.storage << ", leakage " << k.leakage);
    ExampleRun r;
    std::string text = r.Replaced("2      method: line solver", "1      method");
    testutil::EndExampleAfterDay(text, kGroundwaterDays);
    AddSecondLayer(text, k.storage, k.leakage, 300);
    r.WriteControl("basin.ctl", text);
    const ProcessResult p = r.Run({"basin.ctl"});
    ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
    const std::string out = r.dir.file("output");
    ExpectExampleTablesClose(out);
    for (double v : testutil::ReadBasinTable(out, "gwlower.sta").mm) EXPECT_GE(v, -1e-6);
    // The ground (ASCII) and the lowest and highest heads (binary doubles: 12 header values, then the rows).
    std::vector<double> ground;
    {
      std::istringstream dem(testutil::ReadFile(r.dir.file("grids/dem.asc")));
      std::string word;
      for (int i = 0; i < 12; ++i) dem >> word;
      for (double v; dem >> v;) ground.push_back(v);
    }
    ASSERT_EQ(ground.size(), 400u);
    const double highest = *std::max_element(ground.begin(), ground.end());
    for (const char* name : {"gwhead2.min", "gwhead2.max"}) {
      const std::string bytes = testutil::ReadFile(out + "/" + name);
      ASSERT_EQ(bytes.size(), (12 + 400) * sizeof(double)) << name;
      for (size_t i = 0; i < 400; ++i) {
        if (ground[i] == -9999) continue;
        double h = 0;
        std::memcpy(&h, bytes.data() + (12 + i) * sizeof(double), sizeof h);
        EXPECT_GE(h, ground[i] - 12.4 - 1e-6) << name << " cell " << i;
        EXPECT_LE(h, highest) << name << " cell " << i;
      }
    }
  }
}

// Zone values that are no whole codes count by the set-up's one conversion in every model, never past its
// code map (the sanitizer build runs this program too).
TEST(Program, FractionalAndNegativeZoneValues) {
  ExampleRun r;
  std::string zones = testutil::ReadFile(r.dir.file("grids/zones.asc"));
  // The subbasins of snow and soil keep whole codes: their own ranking refuses values below -0.5.
  testutil::WriteFile(r.dir.file("grids/subbasins.asc"), zones);
  r.WriteControl("basin.ctl", r.Replaced("zones.asc   zonegrid_soilmodel", "subbasins.asc   zonegrid_soilmodel"));
  const size_t first = zones.find("\t2\t", zones.find("nodata_value"));
  zones.replace(first, 3, "\t2.6\t");
  const size_t second = zones.find("\t1\t", zones.find("nodata_value"));
  zones.replace(second, 3, "\t-1\t");
  testutil::WriteFile(r.dir.file("grids/zones.asc"), zones);
  // Surface routing concentrates the runoff per zone of the zone grid: the cell of -1 (code 0) is a zone
  // of its own, whose only cell lies in a later travel-time zone, and the run ends with that message.
  ProcessResult p = r.Run({"basin.ctl"});
  EXPECT_EQ(p.exitCode, 61) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  EXPECT_NE(p.output.find("in flow-travel-time grid: the first time zone of subbasin 1 has no cells!"),
            std::string::npos);
  r.WriteControl("basin.ctl", r.Replaced("[SurfaceRoutingModel]\n1", "[SurfaceRoutingModel]\n0"));
  r.WriteOneDay();
  p = r.Run({"oneday.ctl"});
  EXPECT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
}

// A failure that writes its reason in an ERROR entry and no FATAL entry of its own: the console's last lines
// quote that entry, not the FATAL entry that only passes the failure on (which they quoted once, "The run
// failed: exceptions in ModellApplication::init() caught!").
TEST(Program, TheRunFailedQuotesTheErrorEntryOfAFailure) {
  struct Case {
    const char* what;
    const char* control;
    std::vector<std::pair<std::string, std::string>> edits;
    bool lake;
    int code, status;
    std::string reason;
  };
  std::vector<std::pair<std::string, std::string>> noPonds = testutil::ExampleLakeEdits();
  noPonds.push_back({"1      pond parameter:", "0      pond parameter:"});
  const Case cases[] = {
      {"a lake without ponds", "basin.ctl", noPonds, true, 215, 215,
       "Error in initialization method for [lake_model].\npond_use must be set in unsatzon_model\nfor using the "
       "[lake_model]"},
      {"the layered snow pack without heat transport", "basin_full.ctl",
       {{"1      heat transport in the soil columns", "0      heat transport in the soil columns"}}, false, 1041, 181,
       "Error in model configuration: when using [LayeredSnowModel], [heat_transfer] must be used as well.\nIt is "
       "currently not implemented to rout water through the snow without accounting\nfor the temperature of the "
       "snow pack. So you need to either switch heat_transfer on or LayeredSnowModel off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::ExampleCopy r(TAVRELRZO, c.control);
    if (c.lake) testutil::AddExampleLake(r.dir.path());
    std::string text = r.Control();
    for (const auto& [from, to] : c.edits) ReplaceIn(text, from, to);
    r.WriteControl(c.control, text);
    const ProcessResult p = r.Run({c.control});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    const std::string code = std::to_string(c.code);
    EXPECT_TRUE(EndsWith(p.output, "\nexceptions in ModellApplication::init() caught!\nFATAL: Exception " + code +
                                       " caught at top level!\nThe run failed: " + c.reason +
                                       "\nProgram aborted with exit code " + code +
                                       (c.status != c.code ? " (exit status " + std::to_string(c.status) + ")" : "") +
                                       "\n" + testutil::WarningCountLine(testutil::MarkedWarnings(p.output))))
        << testutil::Tail(p.output);
  }
}

TEST(Program, UsageAndOptions) {
  ExampleRun r;
  ProcessResult p = r.Run({});
  EXPECT_EQ(p.exitCode, 2);
  EXPECT_NE(p.output.find("usage: tavrelrz[o]"), std::string::npos);
  EXPECT_NE(p.output.find("-repairAfterDump: let Tavrel try"), std::string::npos);
  // The console ends with the reason, the usage here, after the exception's line.
  EXPECT_NE(p.output.find("Exception 2 caught at top level!\nThe run failed: usage: tavrelrz[o]"), std::string::npos);
  EXPECT_NE(p.output.find("\nProgram aborted with exit code 2\n"), std::string::npos);

  p = r.Run({"missing.ctl"});
  EXPECT_EQ(p.exitCode, 28) << p.output;

  p = r.Run({"basin.ctl", "-dumpmode:x"});
  EXPECT_EQ(p.exitCode, 186) << p.output;
  EXPECT_NE(p.output.find("invalid number of max dumpfiles given in argument -dumpmode:x, stopped at x"),
            std::string::npos);

  // The last -diagfile counts; an earlier one is taken for a control file (which does not exist).
  p = r.Run({"-diagfile:first.xml", "basin.ctl", "-diagfile:second.xml"});
  EXPECT_EQ(p.exitCode, 28) << p.output;
  EXPECT_TRUE(fs::exists(r.dir.file("second.xml")));
  EXPECT_TRUE(r.WellFormed("second.xml"));

  // Of two level options the last counts; the earlier one is taken for a control file.
  p = r.Run({"-diaglevel:info", "basin.ctl", "-diaglevel:warning"});
  EXPECT_EQ(p.exitCode, 28) << p.output;

  // A level word in any case; WARNING keeps INFO and DEBUG entries out of the file.
  r.WriteOneDay();
  p = r.Run({"oneday.ctl", "-diaglevel:warning", "-diagfile:quiet.xml"});
  EXPECT_EQ(p.exitCode, 0) << p.output;
  const std::string quiet = testutil::ReadFile(r.dir.file("quiet.xml"));
  EXPECT_EQ(quiet.find("level=\"4\""), std::string::npos);
  EXPECT_NE(quiet.find("Tavrel finished at"), std::string::npos);
}

// A WARNING stands out among the lines of progress: it is marked on the console, and the last line of the
// process counts the WARNINGs (per control file when there were several; all of them are in the diagnostics
// file) and names the diagnostics file, whichever way the process ends. The second control file is the
// first with an outlet area far off the zone grid's: one WARNING more.
TEST(Program, WarningsAreMarkedOnTheConsoleAndCountedAtTheEnd) {
  ExampleRun r;
  r.WriteOneDay();
  std::string farOff = testutil::ReadFile(r.dir.file("oneday.ctl"));
  farOff.replace(farOff.find("TG 2 (AE = 3.32,"), 16, "TG 2 (AE = 5,");
  r.WriteControl("faroff.ctl", farOff);
  ProcessResult p = r.Run({"oneday.ctl", "faroff.ctl"});
  ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  EXPECT_NE(p.output.find("\nWARNING: Basin 2: catchment area AE of the outlet in contr.file: 5 km2 <-> zone-grid "
                          "3.32 km2 of the subbasins upstream"),
            std::string::npos);
  const long marked = testutil::MarkedWarnings(p.output);
  const std::string xml = testutil::ReadFile(r.dir.file("Tavrel_Diag.xml"));
  long filed = 0;
  for (size_t at = xml.find("<line level=\"2\""); at != std::string::npos; at = xml.find("<line level=\"2\"", at + 1))
    ++filed;
  EXPECT_EQ(marked, filed);
  ASSERT_EQ(marked % 2, 1) << p.output;
  const long each = marked / 2;
  EXPECT_TRUE(EndsWith(p.output, "the end.\n" + std::to_string(marked) + " WARNING" + (marked == 1 ? "" : "s") +
                                     " in this run (oneday.ctl: " + std::to_string(each) + ", faroff.ctl: " +
                                     std::to_string(each + 1) + "); diagnostics file: Tavrel_Diag.xml\n"))
      << p.output.substr(p.output.size() - 300);

  // A process that fails: the diagnostics file of -diagfile: cannot be created (a WARNING), the control file
  // does not exist (28); with -diaglevel:error the file keeps no WARNING, and the last line says so.
  p = r.Run({"-diagfile:nodir/d.xml", "-diaglevel:error", "missing.ctl"});
  EXPECT_EQ(p.exitCode, 28) << p.output;
  EXPECT_NE(p.output.find("\nWARNING: the diagnostics file nodir/d.xml (No such file or directory) cannot be "
                          "created"),
            std::string::npos)
      << p.output;
  EXPECT_TRUE(EndsWith(p.output, "Program aborted with exit code 28\n1 WARNING in this run; diagnostics file: "
                                 "Tavrel_Diag.xml (FATAL and ERROR entries only: -diaglevel:ERROR)\n"))
      << p.output;
}

// The OpenMP threads of a run sleep while they wait unless the user chose otherwise.
TEST(Program, WaitPolicyIsChosenWhenTheUserSetNone) { testutil::CheckWaitPolicy(TAVRELRZO); }

// Without meteorological inputs exactly one step runs, dated -9999.
TEST(Program, WithoutInputsOneStepRuns) {
  ExampleRun r;
  std::string text = r.Replaced("[meteo_data_count]\n7\n", "[meteo_data_count]\n0\n");
  for (const char* section :
       {"[radiation_correction]\n1", "[evapotranspiration]\n1", "[interception_model]\n1", "[snow_model]\n1",
        "[unsatzon_model]\n1", "[routing_model]\n1", "[irrigation]\n1", "[SiltingUpModel]\n1",
        "[SurfaceRoutingModel]\n1", "[groundwater_flow]\n1", "[RegionalSuperposition]\n1"}) {
    const size_t at = text.find(section);
    ASSERT_NE(at, std::string::npos);
    text[at + std::strlen(section) - 1] = '0';
  }
  r.WriteControl("noinputs.ctl", text);
  const ProcessResult p = r.Run({"noinputs.ctl"});
  EXPECT_EQ(p.exitCode, 0) << p.output;
  const auto rows = testutil::Lines(testutil::ReadFile(r.dir.file("output/points.txt")));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[3].starts_with("-9999\t-9999\t-9999\t-9999\t")) << rows[3];
}

TEST(Program, MissingSectionEndsWith17) {
  ExampleRun r;
  r.WriteControl("nosnow.ctl", r.Replaced("[snow_model]", "[no_snow_model]"));
  const ProcessResult p = r.Run({"nosnow.ctl"});
  EXPECT_EQ(p.exitCode, 17) << p.output;
  EXPECT_NE(p.output.find("error in control file, [snow_model]; (EOF)not found!"), std::string::npos);
  EXPECT_NE(p.output.find("exceptions in ModellApplication::init() caught!"), std::string::npos);
}

TEST(Program, ControlFilesRunInOrderAndAFailureStopsTheRest) {
  ExampleRun r;
  r.WriteOneDay();
  ProcessResult p = r.Run({"oneday.ctl", "oneday.ctl"});
  EXPECT_EQ(p.exitCode, 0) << p.output;
  size_t runs = 0;
  for (size_t at = 0; (at = p.output.find("reached end of simulation sucessfully", at)) != std::string::npos; ++at)
    ++runs;
  EXPECT_EQ(runs, 2u);

  r.WriteControl("broken.ctl", r.Replaced("[model_time]", "[no_model_time]"));
  p = r.Run({"broken.ctl", "oneday.ctl"});
  EXPECT_EQ(p.exitCode, 17) << p.output;
  EXPECT_EQ(p.output.find("reached end of simulation sucessfully"), std::string::npos);
}

namespace {

struct LongRun : ExampleRun {
  LongRun() { testutil::MakeLongRun(dir.path()); }
};

}  // namespace

// "Cancel with next interval" ends the run with every output; "cancel now" and a menu that nobody can
// answer (standard input at its end, as in a batch job, where the Ctrl-C was ignored and the run ended
// with 0) end it at once, without the end of the run, but with the rows of the steps it computed written
// (they were lost) and "cancelled" in the status file of the output folder.
TEST(Program, CtrlCMenu) {
  struct Case {
    std::string answer;
    int exitCode;
    std::string seen;
    std::string state;  // first line of the status file
  };
  const Case cases[] = {
      {"1\n", 99, "reached end of simulation sucessfully", "finished"},            // cancel with next interval
      {"2\n", 98, "program manually killed by pressing Ctrl-C and selecting 2!", "cancelled"},  // cancel now
      {"", 98, "the Ctrl-C menu cannot be answered (standard input has ended): the run is cancelled as with answer 2",
       "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    LongRun r;
    const ProcessResult p = testutil::RunProcess(TAVRELRZO, {"long.ctl"}, r.dir.path(), c.answer, "temperature 1.6.2005 5. h");
    EXPECT_EQ(p.exitCode, c.exitCode) << p.output.substr(0, 2000);
    EXPECT_NE(p.output.find("Cntr-C pressed! please wait..."), std::string::npos);
    EXPECT_NE(p.output.find("Ctrl-C: cancel the model?"), std::string::npos);
    EXPECT_NE(p.output.find(c.seen), std::string::npos);
    EXPECT_EQ(r.Status(), c.state + "\nexit status " + std::to_string(c.exitCode));
    // A row per step of the temperature statistics, up to the step before the one of the menu at least (the
    // rows of the step the run stopped in are not written).
    EXPECT_GE(testutil::Lines(testutil::ReadFile(r.dir.file("output/temperature.sta"))).size(), 3u + 5u);
    if (c.exitCode == 98) {
      EXPECT_EQ(p.output.find("reached end of simulation"), std::string::npos);
      EXPECT_EQ(p.output.find("caught at top level"), std::string::npos);
      EXPECT_TRUE(r.WellFormed());
    }
  }
}

// A whole number that does not fit its type, in a control-file section or a table, ends the run exactly as
// a word in its place does: the same console output, FATAL entry and exit status, never a run on a wrapped
// number.
TEST(Program, NumberBeyondItsTypeEndsAsAWordInItsPlace) {
  struct Case {
    const char* from;  // text of the example's control file
    const char* to;    // the same text with '@' where the value goes
    const char* tooLarge;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"statcode = 2001", "statcode = @", "99999999999", 56, "error reading statcode for tracer 1!"},
      {"temperature.sta 2001", "temperature.sta @", "99999999999", 17,
       "error in control file, name of the statistic result file in ; temperaturenot found!"},
      {"irrig_gw.sta 2001", "irrig_gw.sta @", "4294967297", 17,
       "error in control file, Name des GWSTANDstatfiles fuer ; irrigationnot found!"},
      {"etp.sta 2001", "etp.sta @", "99999999999", 17,
       "error in control file, Name of ETP-stat.file for ; evapotranspirationnot found!"},
      {"psnow.sta 2001", "psnow.sta @", "99999999999", 17,
       "error in control file, Name of the snow statistics for ; snow_modelnot found!"},
      {"qdsu.sta 2001", "qdsu.sta @", "99999999999", 17,
       "error in control file, name of the statistics for direct runoff from silting up model (QDSU) ; "
       "SiltingUpModelnot found!"},
      {"gwstand.sta 2001", "gwstand.sta @", "99999999999", 17,
       "error in control file, name of the GWSTANDstatfiles in ; unsatzon_modelnot found!"},
      {"qdsr.sta 2001", "qdsr.sta @", "99999999999", 17,
       "error in control file, name of the statistics for direct runoff from surface routing (QDSR) ; "
       "SurfaceRoutingModelnot found!"},
      {"10 12  control point", "10 @  control point", "99999999999", 17,
       "error in control file, control_row/column for control point fluxes in ; groundwater_flownot found!"},
      {"0.1 1000 20 1   qmin", "0.1 1000 20 @   qmin", "99999999999", 17,
       "values for min/max specific discharge and/or discharge and time interval splitting   \nnot found in control "
       "file"},
      {"routed.sta 2001", "routed.sta @", "99999999999", 17,
       "error in control file, name of the Qstatfiles for ; routing_modelnot found!"},
      {"3      rows of the rule table", "@      rows of the rule table", "99999999999", 34,
       "section [abstraction_rule_reservoir_1]: the first line must give the number of table rows (at least 2) and "
       "the fixpoint days"},
      {"numfiles = 1;", "numfiles = @;", "99999999999", 104,
       "Error in section [special_output]: no \"numfiles = <count>;\" after the time interval"},
      {"1 field 3 2 0.5 0.1", "@ field 3 2 0.5 0.1", "99999999999", 29,
       "for irrigation code 1: code, name, method, or origin could not be read correctly"},
      {"2  6 2 24", "2  @ 2 24", "99999999999999999999", 29,
       "for irrigation code 2 month[1] or day[1] or amount[1] could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string outputs[2];
    int k = 0;
    for (const char* value : {"x", c.tooLarge}) {
      ExampleRun r;
      std::string to = c.to;
      to.replace(to.find('@'), 1, value);
      r.WriteControl("basin.ctl", r.Replaced(c.from, to));
      const ProcessResult p = r.Run({"basin.ctl"});
      EXPECT_EQ(p.exitCode, c.status) << value;
      outputs[k++] = p.output;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1].find(std::string(c.text) + "\n"), std::string::npos) << outputs[1];
    const std::string fatal = "FATAL: Exception " + std::to_string(c.status) + " caught at top level!";
    EXPECT_NE(outputs[1].find(fatal), std::string::npos);
  }
}

// A subbasin without elements is routed alone; an outlet with two descriptions is refused.
TEST(Program, RoutingDescriptionsWithoutElements) {
  testutil::CheckDescriptionsWithoutElements(
      TAVRELRZO, "basin.ctl",
      "   OL 1 (kh = 0.5, kv = 1, Bh = 4, Bv = 40, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 1500, AE = 1.66)\n"
      "   AL 1 (mode = extern abstraction1.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)\n"
      "   SP 1 (file = reservoir1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)\n",
      "qgsr.sta");
}

// Lines that name further statistics tables are optional: a line stands for a table only when it is one (a
// file name and a write code), and nothing else may stand in its place; every table writes a file of its
// own. A mistyped line once dropped the table without a word, shifted the names of the tables after it,
// or, before the first routing description, the whole routing network (status 0 with a WARNING).
TEST(Program, OptionalTableLinesAreReadOnlyWhenTheyAreOne) {
  struct Case {
    const char* from;  // text of the example's control file
    const char* to;
    int status;
    const char* text;  // a piece of the FATAL entry
  };
  const Case cases[] = {
      {"network.sta 2001", "network.sta 20x1", 38,
       "[routing_model]: the line \"network.sta 20x1   water held by the channels and reservoirs (mm per subbasin)\" "
       "after the R-square offset is neither the first routing description (a line with \"TG\") nor the table"},
      {"network.sta 2001", "network.sta 99999999999", 38, "the line \"network.sta 99999999999   water held"},
      {"network.sta 2001", "network store.sta 2001", 38, "the line \"network store.sta 2001   water held"},
      {"network.sta 2001   water held by the channels and reservoirs (mm per subbasin)", "network.sta", 38,
       "the line \"network.sta\" after the R-square offset is neither"},
      {"network.sta 2001   water held by the channels and reservoirs (mm per subbasin)", "Routing:", 38,
       "the line \"Routing:\" after the R-square offset is neither"},
      {"network.sta 2001", "network.sta 2001\nnetwork.sta 2001", 38,
       "after the table line \"network.sta 2001\" is no routing description: the first routing description (a line "
       "with \"TG\") follows the table line!"},
      // Routing on and no description: a blank line ends the descriptions before the first one, and the
      // subbasins' runoff would reach no channel, reservoir or outlet.
      {"(mm per subbasin)\nTG 2", "(mm per subbasin)\n\nTG 2", 38,
       "[routing_model]: the line \"\" after the table line \"network.sta 2001\" is no routing description"},
      {"0               R-square offset\n", "0               R-square offset\n\n", 38,
       "[routing_model]: the line \"\" after the R-square offset is neither the first routing description"},
      // A table named like another table of the run would replace its file.
      {"network.sta 2001", "qg.sta 2001", 103,
       "the statistics file examples/basin/output/qg.sta of the table \"water held by the river network in mm per "
       "subbasin"},
      {"network.sta 2001", "gwstand.sta 2001", 103,
       "is written by the table \"groundwater level [m below surface] (GWSTAND)_submodel:unsatzon_model\" already: "
       "each table of a run needs a file of its own!"},
      // The points of special output are a table of the run too.
      {"network.sta 2001", "points.txt 2001", 103,
       "the file examples/basin/output/points.txt of the special output \"elevation_and_slope\" is written by the "
       "table \"water held by the river network in mm per subbasin"},
      {"gwpending.sta 2001", "gwpending.sta abc", 17,
       "[groundwater_flow]: the line \"gwpending.sta abc   the exchange the soil columns still have to make, as a "
       "store (mm)\" is no line of a statistics table: after the lines of the last layer the section holds at most 2 "
       "lines of a statistics file name and its write code (a whole number 0 to 2147483647), up to the next section!"},
      {"gwlower.sta 2001", "gwlower.sta 2001\ngwthird.sta 2001", 17,
       "[groundwater_flow]: the line \"gwthird.sta 2001   water stored in the layers below layer 1 (mm; none here)\" "
       "is one line too many"},
      {"unconv.sta 2001", "unconv.sta 2x01", 17, "[unsatzon_model]: the line \"unconv.sta 2x01 UNCONV statistics"},
      {"srtransit.sta 2001", "srtransit statistics", 17,
       "[SurfaceRoutingModel]: the line \"srtransit statistics statistics of the runoff in transit"},
      {"irrig_unmet.sta 2001", "irrig_unmet.sta 1e3", 17, "[irrigation]: the line \"irrig_unmet.sta 1e3   the demand"},
      // A write code with letters glued to it is a word on any statistics line.
      {"qdsr.sta 2001", "qdsr.sta 2x01", 17,
       "error in control file, name of the statistics for direct runoff from surface routing (QDSR) ; "
       "SurfaceRoutingModelnot found!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ExampleRun r;
    r.WriteControl("basin.ctl", r.Replaced(c.from, c.to));
    const ProcessResult p = r.Run({"basin.ctl"});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos)
        << testutil::Tail(p.output);
  }
}

// Values no soil, vegetation or snow pack has end the run with the code of their table or section: a soil
// whose suction curve has no finite suction (alpha 0 ran with 47 WARNINGs), a negative leaf area, and an
// ice effect beyond the whole pore space of a frozen layer.
TEST(Program, ValuesNoSoilOrVegetationHasAreRefused) {
  struct Case {
    const char* control;
    const char* from;
    const char* to;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"basin.ctl", "alpha = 2.0 1.8 1.2", "alpha = 2.0 0 1.2", 29,
       "soil table code 1: alpha of layer 4: value 0 out of range (0..inf)!"},
      {"basin.ctl", "LAI = 1 3 4 2", "LAI = 1 3 4 -1", 29,
       "landuse table code 1: LAI: value -1 out of range [0..inf)!"},
      {"basin_full.ctl", "1      dSEeffectivenessSoil", "2      dSEeffectivenessSoil", 17,
       "error in control file,  dSEeffectivenessSoil; unsatzon_model: value 2 out of range [0..1]!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    testutil::ExampleCopy r(TAVRELRZO, c.control);
    r.WriteControl(c.control, r.Replaced(c.from, c.to));
    const ProcessResult p = r.Run({c.control});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos)
        << testutil::Tail(p.output);
  }
}

// Hostile input as a new user writes it: every case ends with its FATAL entry and exit status, the
// diagnostics file well-formed, instead of a crash, a hang or a run on shifted values.
TEST(Program, HostileInputEndsWithItsFatalEntry) {
  struct Case {
    const char* what;
    std::function<void(ExampleRun&)> change;
    int status;
    std::string text;
  };
  auto control = [](const std::string& from, const std::string& to) {
    return [from, to](ExampleRun& r) { r.WriteControl("basin.ctl", r.Replaced(from, to)); };
  };
  const Case cases[] = {
      {"NUL byte in a line",
       control("24        report interval", std::string("24\0       report interval", 25)), 17,
       "NUL character (byte 0) in column 3 at line 7:\n24"},
      {"report interval beyond 32 bits", control("24        report interval", "99999999999999999999 report interval"),
       17, "error in control file, output control; value out of range -2147483648..2147483647!"},
      {"end before start", control("6     end month", "5     end month"), 17,
       "error in control file, [model_time]; the end 5.5.2005 hour 23 lies before the start 1.6.2005 hour 0!"},
      {"sub-steps that would never end", control("[soil_surface_groundwater_substeps]\n1", "[soil_surface_groundwater_substeps]\n2147483647"),
       17, "sub step counter from [soil_surface_groundwater_substeps] is 2147483647; it must be at most 1440!"},
      // A count or a shortest step that sets how often a loop runs is bounded where it is read.
      {"radiation sub-steps", control("4      sub-steps per step", "2000000000 sub-steps per step"), 17,
       "error in control file, number of splittings for radiation_correction is 2000000000; it must be 1 to 1440!"},
      {"no radiation sub-step", control("4      sub-steps per step", "0 sub-steps per step"), 17,
       "number of splittings for radiation_correction is 0; it must be 1 to 1440!"},
      {"overland flow minimum sub-step", control("60              minimum sub time step", "0.001 minimum sub time step"),
       10, "error in control file, minimum sub time step [s] in SurfaceRoutingModel is 0.001; it must be at least 1 s!"},
      {"overland flow maximum sub-step", control("600             maximum sub time step", "0.001 maximum sub time step"),
       10, "maximum sub time step [s] in SurfaceRoutingModel is 0.001; it must be at least 1 s!"},
      {"overland flow iterations",
       control("50              maximum iteration steps of the water levels", "2000000000 maximum iteration steps"), 10,
       "maximum iteration steps for velocity in SurfaceRoutingModel is 2000000000; it must be 0 to 100000!"},
      {"column iterations", control("[heat_transfer]\n", "[unsatzon_tuning]\nmax_iterations = 1e12\n\n[heat_transfer]\n"),
       17, "max_iterations in [unsatzon_tuning] of unsatzon_model is 1e+12; it must be 0 to 100000!"},
      {"longest heat step", control("1800   dTModLongestStep", "0.001 dTModLongestStep"), 17,
       "error in control file, [heat_transfer] dTModLongestStep is 0.001; it must be at least 1 s!"},
      {"shortest heat step", control("60     dTModShortestStep", "0.5 dTModShortestStep"), 17,
       "[heat_transfer] dTModShortestStep is 0.5; it must be at least 1 s!"},
      // A value that is no number is refused by the checked reader before any bound is looked at.
      {"shortest heat step no number", control("60     dTModShortestStep", "nan dTModShortestStep"), 17,
       "error in control file,  dTModShortestStep ; unsatzon_model: value nan out of range (-inf..inf)!"},
      {"shortest water sub-step", control("60              minimum dynamic time step", "0.001 minimum dynamic time step"),
       17, "minimum dynamic time step in secounds of unsatzon_model is 0.001; it must be at least 1 s!"},
      {"soil table count", control("2   soil types", "2000000000   soil types"), 17,
       "error in control file, [soil_table]; a valid number of soil types not found!"},
      {"special output coordinate", control("Xcoords = 3457250 3457750; Ycoords = 5433050 5432350; }\n entity { ID = slope",
                                             "Xcoords = nan 3457750; Ycoords = 5433050 5432350; }\n entity { ID = slope"),
       104, "x-coordinate nan, defined as point 0 for entity [elevation_model], is no finite number."},
      {"NaN in the elevation model",
       [](ExampleRun& r) {
         std::string dem = testutil::ReadFile(r.dir.file("grids/dem.asc"));
         dem.replace(dem.find("739.5"), 5, "nan");
         testutil::WriteFile(r.dir.file("grids/dem.asc"), dem);
       },
       22, "in ASCII-Format in row 1, col 7"},
      // A value of a routing description is a number alone in its key's unit, within its range.
      {"a channel length with its unit", control("L = 1500, AE = 1.66)", "L = 1.5km, AE = 1.66)"), 38,
       "error in routing description 1: \"L = 1.5km\" (channel_length of OL 1) is no number: \"km\" follows the "
       "number 1.5"},
      {"a reservoir volume with a word glued to it", control("V0 = 3000,", "V0 = 3000abc,"), 38,
       "\"V0 = 3000abc\" of reservoir 1 is no number: \"abc\" follows the number 3000"},
      // A line among the descriptions once dropped the abstraction and the reservoir below it.
      {"a comment among the routing descriptions",
       control("   AL 1 (mode", "   # the abstraction of the east subbasin\n   AL 1 (mode"), 38,
       "[routing_model]: the line \"   \" ends the routing descriptions, but the line \"   AL 1 (mode = extern "
       "abstraction1.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)\" after it holds an element"},
      {"an area factor of 0", control("AF = 1)", "AF = 0)"), 38,
       "error in routing description 1: area factor of the outlet: value 0 out of range (0..inf) in\nTG 2 (AE = 3.32, "
       "AF = 0)"},
      // A line longer than the readers take: routing's own code in [routing_model], the control file's
      // elsewhere; the entry shows the start of the line and its length, not a megabyte of it.
      {"a routing line of a megabyte", control("   OL 1 (kh", "   OL 1 " + std::string(1000000, 'x') + " (kh"), 40,
       "string is too long (max. 1200 chars):\nline 640 of basin.ctl in [routing_model] holds more than 1199 "
       "characters before its line end:\n   OL 1 " + std::string(192, 'x') + "... (1000101 characters)\n"},
      {"a long line of [model_time]", control("2005  start year", "2005  start year" + std::string(1200, ' ')), 17,
       "line longer than 1199 characters at line 43:\n2005  start year"},
      // A code above 255 ends with a status of its own and keeps its full code in the FATAL entry.
      {"special output point outside the grid", control("Xcoords = 3457250 3457750", "Xcoords = 9457250 3457750"),
       168, "Program aborted with exit code 1008 (exit status 168)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExampleRun r;
    c.change(r);
    const ProcessResult p = r.Run({"basin.ctl"});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos)
        << testutil::Tail(p.output);
    EXPECT_TRUE(r.WellFormed());
    const std::string xml = testutil::ReadFile(r.dir.file("Tavrel_Diag.xml"));
    EXPECT_NE(xml.find("<line level=\"0\" description= \"Program aborted with exit code"), std::string::npos);
  }
}
