// tavreltkz run as a process on the example basin's TOPMODEL control file and on variants of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "examplecopy.h"
#include "examplelake.h"
#include "longrun.h"
#include "process.h"
#include "readmesnippet.h"
#include "routingdescriptions.h"
#include "signalsweep.h"
#include "tablebalance.h"
#include "testutil.h"
#include "waitpolicycheck.h"

namespace fs = std::filesystem;
using testutil::EndsWith;
using testutil::ProcessResult;
using testutil::Tail;

namespace {

struct TkzRun : testutil::ExampleCopy {
  TkzRun() : ExampleCopy(TAVRELTKZ, "basin_tkz.ctl") {}
};

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

// The WARNING of the example, which gives no flow travel time grid.
constexpr const char* kNoFlowTimes =
    "WARNING: soil_model: There was no flow travel time grid for surface runoff read in (\"flow_times\")";

// The last line of a run: the count of the WARNINGs marked on its console.
std::string CountLine(const std::string& output) {
  return testutil::WarningCountLine(testutil::MarkedWarnings(output));
}

// The data rows of a statistics table (after its three header rows): per row the values after the four
// date columns.
std::vector<std::vector<double>> StatisticsRows(const std::string& file) {
  std::vector<std::vector<double>> rows;
  const auto lines = testutil::Lines(testutil::ReadFile(file));
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<double> values;
    std::string field;
    for (int column = 0; in >> field; ++column)
      if (column >= 4) values.push_back(std::strtod(field.c_str(), nullptr));
    rows.push_back(values);
  }
  return rows;
}

}  // namespace

TEST(TkzProgram, UsageOptionsAndControlFileArguments) {
  TkzRun r;
  ProcessResult p = r.Run({});
  EXPECT_EQ(p.exitCode, 2);
  EXPECT_NE(p.output.find("usage: tavreltk[o]<32|64> <1st cntrl-file>"), std::string::npos) << p.output;
  // The console ends with the reason, the usage here, after the exception's line.
  EXPECT_NE(p.output.find("Execption 2 caught at top level!\nThe run failed: usage: tavreltk[o]"), std::string::npos)
      << p.output;
  EXPECT_NE(p.output.find("\nProgram aborted with exit code 2\n"), std::string::npos);

  // Only options: no run, a normal end.
  p = r.Run({"-diaglevel:info"});
  EXPECT_EQ(p.exitCode, 0) << p.output;
  EXPECT_TRUE(EndsWith(p.output, "exitcode 0\no.k.\n\nthe end.\n" + CountLine(p.output))) << Tail(p.output);

  // No dump options in this program: "-dumpmode" is the name of a control file that does not exist.
  p = r.Run({"-dumpmode"});
  EXPECT_EQ(p.exitCode, 28) << Tail(p.output);
  EXPECT_NE(p.output.find("error opening -dumpmode"), std::string::npos) << Tail(p.output);
  EXPECT_NE(p.output.find("exceptions in ModellApplication::init() caught!"), std::string::npos);

  // The last -diagfile names the diagnostics file; an earlier one is taken for a control file.
  p = r.Run({"-diagfile:first.xml", "-diagfile:second.xml"});
  EXPECT_EQ(p.exitCode, 28) << Tail(p.output);
  EXPECT_TRUE(fs::exists(r.dir.file("second.xml")));
  EXPECT_FALSE(fs::exists(r.dir.file("first.xml")));
}

// The example routes the west subbasin's runoff through a channel to the east subbasin's outlet: the
// headwater's routed discharge is its own runoff, and at the outlet the two subbasins' runoff arrives
// delayed but whole, apart from what the channel held at the start (it starts filled with the first step's
// discharge) and still holds at the end.
TEST(TkzProgram, ExampleRoutesTheWestSubbasinIntoTheEast) {
  TkzRun r;
  const ProcessResult p = r.Run({"basin_tkz.ctl"});
  ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
  const auto runoff = StatisticsRows(r.Output("qg.sta"));
  const auto routed = StatisticsRows(r.Output("routed.sta"));
  ASSERT_EQ(runoff.size(), 120u);
  ASSERT_EQ(routed.size(), 120u);
  double in = 0, out = 0;
  for (size_t d = 0; d < routed.size(); ++d) {
    ASSERT_EQ(routed[d].size(), 2u);  // no total column
    EXPECT_NEAR(routed[d][0], runoff[d][0], 1e-4) << "step " << d;
    EXPECT_TRUE(std::isfinite(routed[d][1]) && routed[d][1] >= 0) << routed[d][1];
    in += (runoff[d][0] + runoff[d][1]) / 2;  // both subbasins have the same area
    out += routed[d][1];
  }
  EXPECT_GT(out, in);
  EXPECT_LT(out, in + 1.0);
  EXPECT_TRUE(fs::exists(r.dir.file("wq_table.001")));
  EXPECT_NE(testutil::ReadFile(r.Output("state_tkz.ftz")).find("[routing_model]"), std::string::npos);
}

// The routing of both programs: a subbasin without elements is routed alone; an outlet with two
// descriptions is refused.
TEST(TkzProgram, RoutingDescriptionsWithoutElements) {
  testutil::CheckDescriptionsWithoutElements(
      TAVRELTKZ, "basin_tkz.ctl",
      "   OL 1 (kh = 0.5, kv = 1, Bh = 4, Bv = 40, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 1500, AE = 1.66)\n",
      "qg.sta");
}

TEST(TkzProgram, ControlFilesRunInOrderAndAFailureStopsTheRest) {
  TkzRun r;
  ProcessResult p = r.Run({"basin_tkz.ctl", "basin_tkz.ctl"});
  EXPECT_EQ(p.exitCode, 0) << Tail(p.output);
  EXPECT_EQ(Count(p.output, "end of simulation reached successfully!"), 2u);
  // The last line counts the WARNINGs of each control file: the same for the same file.
  const long marked = testutil::MarkedWarnings(p.output);
  const std::string each = std::to_string(marked / 2);
  EXPECT_TRUE(EndsWith(p.output, "exitcode 0\no.k.\n\nthe end.\n" + std::to_string(marked) +
                                     (marked == 1 ? " WARNING" : " WARNINGs") + " in this run (basin_tkz.ctl: " + each +
                                     ", basin_tkz.ctl: " + each + "); diagnostics file: Tavrel_Diag.xml\n"))
      << Tail(p.output);

  r.WriteControl("broken.ctl", r.Replaced("[soil_model]", "[no_soil_model]"));
  p = r.Run({"broken.ctl", "basin_tkz.ctl"});
  EXPECT_EQ(p.exitCode, 17) << Tail(p.output);
  EXPECT_NE(p.output.find("[soil_model]; (EOF)not found!"), std::string::npos) << Tail(p.output);
  EXPECT_EQ(p.output.find("end of simulation reached successfully!"), std::string::npos);
  EXPECT_NE(p.output.find("Execption 17 caught at top level!"), std::string::npos);
}

// The example run: every hour of the station series is one step; the soil model's tables hold one finite
// row per step for both subbasins, its state block is written, and the subbasin runoff is the sum of its
// direct flow and interflow (which holds the base flow).
TEST(TkzProgram, ExampleBasinRunsAndTheSoilModelWritesItsOutputs) {
  TkzRun r;
  const ProcessResult p = r.Run({"basin_tkz.ctl"});
  ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
  EXPECT_TRUE(EndsWith(p.output, "exitcode 0\no.k.\n\nthe end.\n" + CountLine(p.output))) << Tail(p.output);
  // The example gives no flow travel time grid: that is its one WARNING.
  EXPECT_EQ(testutil::MarkedWarnings(p.output), 1) << p.output;
  EXPECT_NE(p.output.find(kNoFlowTimes), std::string::npos) << p.output;
  // At the end of the run regional superposition writes its table (precipitation) after routing's.
  const size_t end = p.output.find("free memory ...");
  ASSERT_NE(end, std::string::npos);
  const size_t routed = p.output.find("write examples/basin/output_tkz/network.sta", end);
  const size_t superposed = p.output.find("write examples/basin/output_tkz/precipitation.sta", end);
  ASSERT_NE(routed, std::string::npos);
  EXPECT_GT(superposed, routed) << Tail(p.output);

  const auto points = testutil::Lines(testutil::ReadFile(r.Output("points.txt")));
  EXPECT_EQ(points.size(), 3u + 120u);
  // The day ends at the step of hour 23 (min_to_int_end 60), where the land-use parameters are refreshed
  // for the next day (with the root zone of the soil model): the leaf area index moves every day.
  EXPECT_EQ(testutil::LeafAreaIndexChanges(testutil::ReadFile(r.Output("points.txt"))),
            (std::vector<std::string>{"1.23", "2.23", "3.23", "4.23", "5.23"}));

  std::vector<std::vector<std::vector<double>>> tables;
  for (const char* name : {"qd.sta", "qi.sta", "qb.sta", "qg.sta", "sb.sta", "sd.sta", "infex.sta"}) {
    SCOPED_TRACE(name);
    const auto rows = StatisticsRows(r.Output(name));
    ASSERT_EQ(rows.size(), 120u);  // five days of hourly steps
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 3u);  // two subbasins and the total
      for (double v : row) EXPECT_TRUE(std::isfinite(v)) << v;
    }
    tables.push_back(rows);
  }
  // Relative soil storage stays between empty and full.
  for (const auto& row : tables[4])
    for (double v : row) EXPECT_TRUE(v >= 0 && v <= 1) << v;
  // The tables of the runoff components are cumulative: base flow, base flow + interflow, and the total
  // runoff adds the direct flow to that, step by step.
  for (size_t d = 0; d < 120; ++d)
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(tables[3][d][k], tables[0][d][k] + tables[1][d][k], 2e-5 + 1e-6 * std::fabs(tables[3][d][k]))
          << "step " << d << " column " << k;
      EXPECT_GE(tables[1][d][k], tables[2][d][k] - 1e-5) << "step " << d << " column " << k;
      EXPECT_GE(tables[2][d][k], 0.0);
    }

  // Real evapotranspiration takes water from the soil model's root zone during the day.
  double etrSum = 0;
  for (const auto& row : StatisticsRows(r.Output("etr.sta")))
    for (double v : row) {
      EXPECT_TRUE(std::isfinite(v) && v >= 0) << v;
      etrSum += v;
    }
  EXPECT_GT(etrSum, 0.0);

  const std::string state = testutil::ReadFile(r.Output("state_tkz.ftz"));
  EXPECT_NE(state.find("[soil_model]"), std::string::npos);
  EXPECT_NE(state.find("2 (number of subasins)"), std::string::npos);
  EXPECT_NE(testutil::ReadFile(r.dir.file("modell.log")).size(), 0u);

  // The basin's water balance closes from the run's tables alone: the root zone and the inactive soil in
  // mm, the drainage and interflow storages, the runoff on its way to the outlet, the snow cover, the
  // interception storages and the river network hold the water; the saturated zone holds, relative to a
  // full column, minus its deficit and minus the capacity the root zone and the inactive soil take from it.
  const std::string out = r.dir.file("output_tkz");
  std::vector<testutil::BasinSeries> stores, negated;
  for (const char* table : {"sbmm.sta", "sbiamm.sta", "suz.sta", "sif.sta", "qdtransit.sta", "storage.sta", "si.sta",
                            "network.sta"})
    stores.push_back(testutil::ReadBasinTable(out, table));
  for (const char* table : {"sd.sta", "soilcap.sta"}) negated.push_back(testutil::ReadBasinTable(out, table));
  testutil::ExpectBalanceCloses(testutil::ReadBasinTable(out, "precipitation.sta"), stores, negated,
                                {testutil::ReadBasinTable(out, "etr.sta"),
                                 testutil::ReadBasinTable(out, "routed.sta", true)});
  // The root zone's capacity follows its root depth day by day, and runoff is on its way.
  const testutil::BasinSeries capacity = testutil::ReadBasinTable(out, "soilcap.sta");
  EXPECT_NE(capacity.mm.front(), capacity.mm.back());
  const testutil::BasinSeries transit = testutil::ReadBasinTable(out, "qdtransit.sta");
  EXPECT_GT(*std::max_element(transit.mm.begin(), transit.mm.end()), 0.1);
}

// The README's balance of tavreltkz from the run's own tables at every step, with the sections the example
// does not show pasted in as a user would: the static glaciers of basin_glacier.ctl (its grid line "ice_firn"
// and its [ice_firn], ice on the valley's upper rim in both subbasins), where the balance gains the water
// the glaciers give (qglac.sta less qglac_qsgl_.sta); the README's dynamic glaciers on the same rim, partly
// covering cells, where the glaciers' water is a store (the mass balance, gmb.sta, with the snow cover off
// them, noglac.sta, in place of the snow storage) and the balance gains what their three storages give less
// what entered them (qglac.sta less qfirn.sta, qice.sta and qsnowglac.sta), with and without a yearly update
// within the run (in a cold spell, where they grow, and in a warm one, where glaciers covering their cells
// wholly give cells back), which books the water of the ground the glaciers take or give back (resized.sta); and the
// README's [permafrost] snippet with its two grids (α 0.05 m per √day, thawed 0 m deep at the start). The
// soil of a subbasin with glacier cells keeps its saturation deficit, which moves with the weather as
// without glaciers; the thaw depth caps the root zone without making water or capacity, so the root zone
// holds no more water and the soil no more capacity than with the roots of the land use alone (the example
// as shipped).
TEST(TkzProgram, TheBalanceClosesWithGlaciersAndWithPermafrost) {
  enum Glaciers { kNone, kStatic, kDynamic };
  struct Case {
    const char* name;
    std::function<void(const std::string& basin)> paste;
    Glaciers glaciers;
  };
  const Case cases[] = {
      {"as shipped", nullptr, kNone},
      {"static glaciers",
       [](const std::string& basin) {
         const std::string glacier = testutil::ReadFile(basin + "/basin_glacier.ctl");
         const size_t line = glacier.find("ice_firn.asc ice_firn 0");
         ASSERT_NE(line, std::string::npos);
         std::string control = testutil::ReadFile(basin + "/basin_tkz.ctl");
         testutil::AddStandardGrids(control, {glacier.substr(line, glacier.find('\n', line) - line)});
         control += "\n" + glacier.substr(glacier.find("[ice_firn]"));
         testutil::WriteFile(basin + "/basin_tkz.ctl", control);
       },
       kStatic},
      {"dynamic glaciers", [](const std::string& basin) { testutil::PasteReadmeDynamicGlaciers(basin); }, kDynamic},
      {"dynamic glaciers resized in the run",
       [](const std::string& basin) { testutil::PasteReadmeDynamicGlaciers(basin, testutil::ColdGlacierYear()); }, kDynamic},
      {"dynamic glaciers of a 0/1 outline giving cells back in the run",
       [](const std::string& basin) {
         testutil::PasteReadmeDynamicGlaciers(basin, testutil::WarmGlacierYear(), "basin_tkz.ctl", true);
       },
       kDynamic},
      {"permafrost",
       [](const std::string& basin) { testutil::PasteReadmePermafrost(basin, "basin_tkz.ctl", 0.05, 0); }, kNone},
  };
  double shippedCapacity = 0, shippedRootZone = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkzRun r;
    if (c.paste) c.paste(r.dir.path());
    const ProcessResult p = r.Run({"basin_tkz.ctl"});
    ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
    EXPECT_EQ(testutil::MarkedWarnings(p.output), 1) << p.output;  // the missing flow travel time grid
    const std::string out = r.dir.file("output_tkz");
    std::vector<testutil::BasinSeries> stores, negated;
    // Dynamic glaciers: the snow cover off the glaciers (the snow storage counts the cover of a partly
    // glacierized cell over the whole cell) and the glaciers' own water, the mass balance.
    for (const char* table : {"sbmm.sta", "sbiamm.sta", "suz.sta", "sif.sta", "qdtransit.sta",
                              c.glaciers == kDynamic ? "noglac.sta" : "storage.sta", "si.sta", "network.sta"})
      stores.push_back(testutil::ReadBasinTable(out, table));
    if (c.glaciers == kDynamic) stores.push_back(testutil::ReadBasinTable(out, "gmb.sta"));
    for (const char* table : {"sd.sta", "soilcap.sta"}) negated.push_back(testutil::ReadBasinTable(out, table));
    // What reaches the basin: its precipitation and, with glaciers, the water they give: static glaciers
    // what their storages give less the snow cover's outflow on them, dynamic ones what their storages give
    // less what entered them, and the water the soil and the leaves gained or lost with the ground the
    // glaciers took or gave back.
    testutil::BasinSeries input = testutil::ReadBasinTable(out, "precipitation.sta");
    auto add = [&](const char* table, double sign) {
      const testutil::BasinSeries t = testutil::ReadBasinTable(out, table);
      ASSERT_EQ(t.mm.size(), input.mm.size()) << table;
      for (size_t k = 0; k < input.mm.size(); ++k) input.mm[k] += sign * t.mm[k];
      input.rounding += t.rounding;
    };
    if (c.glaciers == kStatic) {
      add("qglac.sta", 1);
      add("qglac_qsgl_.sta", -1);
    } else if (c.glaciers == kDynamic) {
      add("qglac.sta", 1);
      for (const char* table : {"qfirn.sta", "qice.sta", "qsnowglac.sta"}) add(table, -1);
      add("resized.sta", 1);
    }
    testutil::ExpectBalanceCloses(input, stores, negated,
                                  {testutil::ReadBasinTable(out, "etr.sta"),
                                   testutil::ReadBasinTable(out, "routed.sta", true)});
    if (c.glaciers == kDynamic) {
      // The glaciers change their area at the end of 3 June only with the update in the run: the row of the
      // step after it (4 June, 0 h) books what the soil and the leaves gained or lost with it, no other.
      const bool update = std::string(c.name).ends_with("in the run");
      const auto moved = StatisticsRows(r.Output("resized.sta"));
      ASSERT_EQ(moved.size(), 120u);
      for (size_t t = 0; t < moved.size(); ++t) {
        if (update && t == 72)
          EXPECT_GT(std::fabs(moved[t][2]), 0.05);
        else
          EXPECT_EQ(moved[t][2], 0.0) << "row " << t;
      }
    }
    const auto deficit = StatisticsRows(r.Output("sd.sta"));
    ASSERT_EQ(deficit.size(), 120u);
    for (size_t k = 0; k < 2; ++k) {
      // Each subbasin's mean deficit stays above 0 and moves (both hold glacier cells in the glacier case).
      double low = deficit[0][k], high = deficit[0][k];
      for (const auto& row : deficit) {
        low = std::min(low, row[k]);
        high = std::max(high, row[k]);
      }
      EXPECT_GT(low, 10.0) << "subbasin " << k + 1;
      EXPECT_GT(high - low, 1.0) << "subbasin " << k + 1;
    }
    const testutil::BasinSeries capacity = testutil::ReadBasinTable(out, "soilcap.sta");
    const testutil::BasinSeries rootZone = testutil::ReadBasinTable(out, "sbmm.sta");
    const double mostCapacity = *std::max_element(capacity.mm.begin(), capacity.mm.end());
    const double mostInRootZone = *std::max_element(rootZone.mm.begin(), rootZone.mm.end());
    if (!c.paste) {
      shippedCapacity = mostCapacity;
      shippedRootZone = mostInRootZone;
    } else if (c.glaciers == kNone) {
      EXPECT_LE(mostCapacity, shippedCapacity);
      EXPECT_LE(mostInRootZone, shippedRootZone);
      // The thaw deepens through the five snow-free days.
      const auto thaw = StatisticsRows(r.Output("thawdepth.sta"));
      ASSERT_EQ(thaw.size(), 120u);
      EXPECT_GT(thaw.back()[2], thaw.front()[2]);
    }
  }
}

// The grid "PermafrostThawDepth" is where the thaw stands at the start: the count of snow-free days starts
// at (depth / α)², so the first step (snow-free everywhere) deepens the given depth by one hour, α √((depth /
// α)² + 1/24); a coefficient of 0 never thaws the ground. A depth below 0 (the thaw depth is m below the
// ground) is refused where the grid is read.
TEST(TkzProgram, TheThawDepthStartsFromItsGrid) {
  struct Case {
    double alpha, start;  // m per √day, m
    int status;
    double first;  // the thaw depth of the first step, m
  };
  const double hour = 1.0 / 24;
  for (const Case& c : {Case{0.05, 0, 0, 0.05 * std::sqrt(hour)}, Case{0.6, 3, 0, 0.6 * std::sqrt(25 + hour)},
                        Case{0.05, 0.5, 0, 0.05 * std::sqrt(100 + hour)}, Case{0, 3, 0, 0},
                        Case{0.05, -0.5, 22, 0}}) {
    SCOPED_TRACE(testing::Message() << "alpha " << c.alpha << ", start " << c.start);
    TkzRun r;
    testutil::PasteReadmePermafrost(r.dir.path(), "basin_tkz.ctl", c.alpha, c.start);
    std::string control = r.Control();
    testutil::EndExampleAfterDay(control, 1);
    r.WriteControl("basin_tkz.ctl", control);
    const ProcessResult p = r.Run({"basin_tkz.ctl"});
    ASSERT_EQ(p.exitCode, c.status) << Tail(p.output);
    if (c.status != 0) {
      EXPECT_NE(p.output.find("The run failed: the permafrost thaw depth (m below the ground) in "
                              "examples/basin/grids/thaw_depth.asc at row 1, column 7: value -0.5 out of range "
                              "[0..inf)!"),
                std::string::npos)
          << Tail(p.output);
      continue;
    }
    const auto thaw = StatisticsRows(r.Output("thawdepth.sta"));
    ASSERT_EQ(thaw.size(), 24u);
    for (double v : thaw.front()) EXPECT_NEAR(v, c.first, 5e-5);
  }
}

// The OpenMP threads of a run sleep while they wait unless the user chose otherwise.
TEST(TkzProgram, WaitPolicyIsChosenWhenTheUserSetNone) { testutil::CheckWaitPolicy(TAVRELTKZ); }

// The menu after a Ctrl-C: "cancel with next interval" ends the run normally with 99; "cancel now" ends
// the process with 98 through the top-level FATAL lines, without the end of the run. One long temperature
// series drives the run, so that the Ctrl-C surely arrives during it.
TEST(TkzProgram, CtrlCMenu) {
  struct Case {
    std::string answer;
    int exitCode;
    std::string seen;
  };
  const Case cases[] = {
      {"1\n", 99, "end of simulation reached successfully!"},
      {"2\n", 98, "program manually killed by pressing Ctrl-C and selecting 2!"},
  };
  for (const auto& c : cases) {
    TkzRun r;
    // Only temperature is given: the models that need more inputs are switched off.
    testutil::MakeLongRun(r.dir.path(), "basin_tkz.ctl",
                          {"[radiation_correction]\n1", "[evapotranspiration]\n1", "[interception_model]\n1",
                           "[snow_model]\n1", "[soil_model]\n1", "[infiltration_model]\n1",
                           "[RegionalSuperposition]\n1"});
    const ProcessResult p =
        testutil::RunProcess(TAVRELTKZ, {"long.ctl"}, r.dir.path(), c.answer, "temperature 1.6.2005 5. h");
    EXPECT_EQ(p.exitCode, c.exitCode) << c.answer << Tail(p.output);
    EXPECT_NE(p.output.find("Ctrl-C: cancel the model?"), std::string::npos) << Tail(p.output);
    EXPECT_NE(p.output.find(c.seen), std::string::npos) << c.answer << Tail(p.output);
    if (c.exitCode == 98) {
      // The end of the run is not carried out, but the rows of the steps it computed are written (they
      // were lost) and the status file says the run was cancelled.
      EXPECT_EQ(p.output.find("end of simulation reached"), std::string::npos);
      const size_t caught = p.output.find("Execption 98 caught at top level!\n");
      ASSERT_NE(caught, std::string::npos) << Tail(p.output);
      EXPECT_NE(p.output.find("\nProgram aborted with exit code 98", caught), std::string::npos) << Tail(p.output);
      EXPECT_NE(p.output.find("write examples/basin/output_tkz/temperature.sta"), std::string::npos) << Tail(p.output);
      EXPECT_GE(testutil::Lines(testutil::ReadFile(r.Output("temperature.sta"))).size(), 3u + 6u);
      EXPECT_EQ(r.Status(), "cancelled\nexit status 98");
    }
  }
}

namespace {

// The models that need more input than temperature.
const std::vector<const char*> kTkzBeyondTemperature = {
    "[radiation_correction]\n1", "[evapotranspiration]\n1", "[interception_model]\n1", "[snow_model]\n1",
    "[soil_model]\n1",           "[infiltration_model]\n1",  "[RegionalSuperposition]\n1"};

// The example driven by a temperature series that lasts far longer than a sweep: every run of it is ended
// by its signal.
void MakeSweptRun(TkzRun& r) { testutil::MakeLongRun(r.dir.path(), "basin_tkz.ctl", kTkzBeyondTemperature, 20000); }

}  // namespace

// A stop signal at any moment from the program's start (its restart, the set-up, a step) ends the run as
// "cancel now" does; a Ctrl-C in the set-up ended the process with 130 and left "running". Every 50 ms of
// the first two seconds (the first under the sanitizers) for SIGINT and SIGTERM, SIGHUP at a few moments;
// three copies run at once.
TEST(TkzProgram, CtrlCAtAnyMomentEndsTheRunAsCancelNow) {
  const auto moments = testutil::SweepMoments({SIGINT}, testutil::kSweepStepMillis, testutil::kSweepLastMillis, {}, {});
  testutil::ExpectEveryRunCancelled(
      testutil::RunSweep<TkzRun>(moments, 3, TAVRELTKZ, {"long.ctl"}, "output_tkz/Tavrel_Run.status", MakeSweptRun));
}

TEST(TkzProgram, TerminationSignalAtAnyMomentEndsTheRunAsCancelNow) {
  const auto moments = testutil::SweepMoments({SIGTERM}, testutil::kSweepStepMillis, testutil::kSweepLastMillis, {SIGHUP}, {0, 20, 700, 1400});
  testutil::ExpectEveryRunCancelled(
      testutil::RunSweep<TkzRun>(moments, 3, TAVRELTKZ, {"long.ctl"}, "output_tkz/Tavrel_Run.status", MakeSweptRun));
}

// Closed standard streams are opened on /dev/null before any file, and a SIGHUP ignored at the start
// (nohup) passes the run by: both runs write what a plain one writes.
TEST(TkzProgram, ClosedStreamsAndAnIgnoredHangupLeaveTheRunAsItIs) {
  TkzRun r;
  r.WriteControl("oneday.ctl", r.Replaced("23    end hour\n5     end day", "23    end hour\n1     end day"));
  testutil::ExpectSameRunAsAPlainOne(r, "oneday.ctl",
                                     testutil::kClosedStreamsAndAnIgnoredHangup);
}

// The outputs of a run do not depend on the number of threads.
TEST(TkzProgram, OneThreadWritesWhatThreeThreadsWrite) {
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  std::vector<std::unique_ptr<TkzRun>> runs;
  for (const char* threads : {"1", "3"}) {
    setenv("OMP_NUM_THREADS", threads, 1);
    runs.push_back(std::make_unique<TkzRun>());
    const ProcessResult p = runs.back()->Run({"basin_tkz.ctl"});
    EXPECT_EQ(p.exitCode, 0) << Tail(p.output);
  }
  if (before) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
  size_t compared = 0;
  for (const auto& e : fs::directory_iterator(runs[0]->dir.file("output_tkz"))) {
    const std::string name = e.path().filename().string();
    if (name == ".gitignore") continue;
    EXPECT_EQ(testutil::ReadFile(e.path().string()), testutil::ReadFile(runs[1]->Output(name))) << name;
    ++compared;
  }
  EXPECT_GT(compared, 10u);
}

// [substance_transport] is still read and checked, although this program carries no tracers.
TEST(TkzProgram, TracerSettingsAreCheckedButNotUsed) {
  TkzRun r;
  r.WriteControl("tracers.ctl", r.Replaced("[substance_transport]\n0", "[substance_transport]\n10"));
  const ProcessResult p = r.Run({"tracers.ctl"});
  EXPECT_EQ(p.exitCode, 58) << Tail(p.output);
  EXPECT_NE(p.output.find("exceptions in ModellApplication::init() caught!"), std::string::npos);

  // A valid tracer runs, and the run says that it is not computed: no table of it appears.
  TkzRun ok;
  ok.WriteControl("nitrate.ctl",
                  ok.Replaced("[substance_transport]\n0   number of tracers",
                              "[substance_transport]\n1   number of tracers\n"
                              "Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 4 "
                              "gwini = 2 statcode = 2001 gridcode = 3 path = ./ statext = sta gridext = stk"));
  const ProcessResult q = ok.Run({"nitrate.ctl"});
  EXPECT_EQ(q.exitCode, 0) << Tail(q.output);
  const std::string warning = "[substance_transport] gives 1 tracer(s), but tavreltkz carries no tracers: no tracer "
                              "is computed and no tracer table is written";
  EXPECT_NE(q.output.find(warning), std::string::npos) << Tail(q.output);
  for (const auto& e : fs::directory_iterator(ok.dir.file("output_tkz")))
    EXPECT_FALSE(e.path().filename().string().starts_with("nit")) << e.path();
}

// tavreltkz neither irrigates nor spins up: where a control file written for tavrelrzo switches either on, the
// run goes on as before and says in one WARNING each what it passes over.
TEST(TkzProgram, IrrigationAndSpinUpSwitchedOnAreNamed) {
  TkzRun r;
  r.WriteControl("switches.ctl", r.Control() + "\n[irrigation]\n1   irrigation on\n\n[SpinUp]\n1   SpinUp on\n");
  const ProcessResult p = r.Run({"switches.ctl"});
  EXPECT_EQ(p.exitCode, 0) << Tail(p.output);
  for (const char* warning :
       {"[irrigation] switches it on (1), but tavreltkz has no irrigation: no cell is irrigated",
        "[SpinUp] switches it on (1), but tavreltkz has no SpinUp: the run goes through its period once"})
    EXPECT_NE(p.output.find(warning), std::string::npos) << warning << "\n" << Tail(p.output);
}

// The lines of the store tables of [soil_model] are optional, four at most, each a table only when it is a
// file name and a write code: a mistyped code once dropped its table without a word, and a fifth line
// shifted nothing but was ignored; a table named like another one of the run would replace its file. With
// routing on, a line that is no description where the first one belongs ends the run too: the network
// would vanish.
TEST(TkzProgram, OptionalTableLinesAreReadOnlyWhenTheyAreOne) {
  const std::string holds = " is no line of a statistics table: after the name of the storage content file the "
                            "section holds at most 5 lines of a statistics file name and its write code (a whole "
                            "number 0 to 2147483647), up to the next section!";
  struct Case {
    const char* from;
    const char* to;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"sbmm.sta 2001", "sbmm.sta 2x01", 17,
       "[soil_model]: the line \"sbmm.sta 2x01    water of the root zone (mm; sb.sta gives it as a share of the day's "
       "capacity)\"" + holds},
      {"qdtransit.sta 2001", "qdtransit.sta 2001\nresized.sta 2001\nsixth.sta 2001", 17,
       "[soil_model]: the line \"sixth.sta 2001  runoff on its way to the outlet (flow-time zones and linear storages, "
       "mm)\" is one line too many"},
      {"sbmm.sta 2001", "qd.sta 2001", 103, "is written by the table \"gebildeter Direktabfluss in mm je Zone (QD)"},
      {"(mm per subbasin)\nTG 2", "(mm per subbasin)\n\nTG 2", 38,
       "[routing_model]: the line \"\" after the table line \"network.sta 2001\" is no routing description"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    TkzRun r;
    r.WriteControl("basin_tkz.ctl", r.Replaced(c.from, c.to));
    const ProcessResult p = r.Run({"basin_tkz.ctl"});
    EXPECT_EQ(p.exitCode, c.status) << Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << Tail(p.output);
  }
}

// No model of tavreltkz keeps the ponding water a lake is made of: [lake_model] switching lakes on with the lake
// grid given ends the set-up with 211 and says why, whether the ponding grids are given or not (once, with them
// given, the run ended with 0 while the rain on the lake cells was lost and the lake's table booked it as
// received). Without the lake grid no cell is a lake and the run goes on, saying so in one WARNING (once it
// went on in silence). With its flow control 0 the run goes on with the reservoir of the same description a
// plain one.
TEST(TkzProgram, LakesAreRefusedAtSetUp) {
  const std::string refusal =
      "[lake_model] switches lakes on (flow control parameter 1), but tavreltkz models no lakes: its soil model "
      "keeps no ponding water, so the water that reaches a lake cell would be lost and the lakes of routing would "
      "not receive it. Set the flow control parameter of [lake_model] to 0 (the lake cells are then soil and the "
      "reservoirs of routing plain reservoirs), or model the lakes with tavrelrzo.\n";
  const std::string noLake = "WARNING: soil_model: [lake_model] switches lakes on (flow control parameter 1), but "
                             "neither [standard_grids] nor [variable_grids] gives the grid \"lake_codes\": no cell "
                             "is a lake, and the reservoirs of routing are plain reservoirs";
  const std::string pondingGrids = "ponding.asc max_ponding_storage 0\nponding.asc ponding_storage_top 0\n"
                                   "ponding.asc ponding_storage 0\n";
  struct Case {
    const char* name;
    int flow;
    bool lakeGrid, pondingGrids;
    int status;
  };
  for (const Case& c :
       {Case{"lakes on", 1, true, true, 211}, Case{"lakes on without ponding grids", 1, true, false, 211},
        Case{"lakes on without a lake grid", 1, false, false, 0}, Case{"lakes off", 0, true, true, 0}}) {
    SCOPED_TRACE(c.name);
    TkzRun r;
    testutil::AddExampleLake(r.dir.path());
    std::string text = r.Control();
    const testutil::Edits edits = {
        {"[standard_grids]\n5\n",
         c.lakeGrid ? "[standard_grids]\n" + std::to_string(c.pondingGrids ? 9 : 6) +
                          "\nlake_codes.asc lake_codes 0\n" + (c.pondingGrids ? pondingGrids : "")
                    : std::string("[standard_grids]\n5\n")},
        {"23    end hour\n5     end day", "2     end hour\n1     end day"},
        {"AE = 1.66)\n", "AE = 1.66)\n   SP 1 (file = reservoir1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0)\n\n"
                         "[abstraction_rule_reservoir_1]\n2\n0 0\n100000 1\n"},
        {"[special_output]", "[lake_model]\n" + std::to_string(c.flow) + "      flow control\n1      initialization "
                             "method\n0.08   albedo of open water\n0.001  roughness of open water\n0      readgrids"
                             "\n\n[special_output]"}};
    for (const auto& [from, to] : edits) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    r.WriteControl("lake.ctl", text);
    const ProcessResult p = r.Run({"lake.ctl"});
    EXPECT_EQ(p.exitCode, c.status) << Tail(p.output);
    EXPECT_FALSE(fs::exists(r.dir.file("W_V_Table_01.dat")));
    if (c.status == 0) {
      EXPECT_EQ(testutil::Lines(testutil::ReadFile(r.Output("reservoir1.txt"))).size(), 3u + 3u);
      EXPECT_EQ(Count(p.output, noLake), c.flow != 0 ? 1u : 0u) << Tail(p.output);
      continue;
    }
    EXPECT_NE(p.output.find("\n" + refusal + "exceptions in ModellApplication::init() caught!\n"), std::string::npos)
        << Tail(p.output);
    EXPECT_TRUE(EndsWith(p.output, "The run failed: " + refusal + "Program aborted with exit code 211\n" +
                                       CountLine(p.output)))
        << Tail(p.output);
  }
}
