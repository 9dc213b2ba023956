// The soil columns' direct runoff with overland flow on, read as the README reads it: a storm on the example
// (its rain 2.4 times as heavy, some 85 mm) with 1, 4 and 12 soil sub-steps, with and without silting-up.
// From step to step, in every zone, the columns' direct runoff, interflow and baseflow (`qd.sta`, `qi.sta`,
// `qb.sta`) are what overland flow hands routing (`qgsr.sta`) plus the change of the water on the surface
// (`srstor.sta`) and in its transit (`srtransit.sta`), whatever the sub-steps. (Counted again at every
// sub-step the direct runoff had been up to 1.38 mm a step more, 44 mm over the storm where 18 mm formed.)
// With one sub-step the direct-flow grid summed over the run is the table's runoff cell by cell: runoff
// forms on the land cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "coldwinter.h"
#include "examplecopy.h"
#include "testutil.h"
#include "tracerlevels.h"

TEST(DirectRunoff, OverlandFlowReceivesTheRunoffOfTheTableAtAnySubsteps) {
  struct Case {
    bool silting;
    int substeps;
  };
  std::vector<Case> cases = {{false, 1}, {false, 4}};
  if (!testutil::UnderSanitizers(true, false)) cases.insert(cases.end(), {{false, 12}, {true, 1}, {true, 4}, {true, 12}});
  const int days = testutil::UnderSanitizers(4, 5);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.substeps) + (k.silting ? " sub-steps, silting-up" : " sub-steps"));
    testutil::ExampleCopy copy(TAVRELRZO, "basin.ctl");
    testutil::RewriteStations(copy.dir, [](const std::string& file, const testutil::StationRow& row,
                                           std::vector<testutil::StationRow>& out) {
      testutil::StationRow r = row;
      if (file == "precipitation.txt")
        for (std::string& x : r.values) {
          char heavier[32];
          std::snprintf(heavier, sizeof heavier, "%g", 2.4 * std::strtod(x.c_str(), nullptr));
          x = heavier;
        }
      out.push_back(r);
    });
    std::string text = copy.Control();
    testutil::Edits edits = {{"[soil_surface_groundwater_substeps]\n1\n",
                              "[soil_surface_groundwater_substeps]\n" + std::to_string(k.substeps) + "\n"},
                             {"qd.asc          direct flow\n0 ", "qd.asc          direct flow\n10"}};
    if (!k.silting)
      edits.push_back({"1      flow control: the rain seals", "0      flow control: the rain seals"});
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, edits));
    testutil::EndExampleAfterDay(text, days);
    copy.WriteControl(copy.control, text);
    const testutil::ProcessResult run = copy.Run({copy.control});
    ASSERT_EQ(run.exitCode, 0) << testutil::Tail(run.output);

    const auto qd = tracerlevels::TableRows(copy.Output("qd.sta")), qi = tracerlevels::TableRows(copy.Output("qi.sta"));
    const auto qb = tracerlevels::TableRows(copy.Output("qb.sta")), handed = tracerlevels::TableRows(copy.Output("qgsr.sta"));
    const auto surface = tracerlevels::TableRows(copy.Output("srstor.sta"));
    const auto transit = tracerlevels::TableRows(copy.Output("srtransit.sta"));
    ASSERT_EQ(qd.size(), size_t(24 * days));
    for (const auto* t : {&qi, &qb, &handed, &surface, &transit}) ASSERT_EQ(t->size(), qd.size());
    double total = 0;
    // From the first step of the cold start on, whose surface and transit start empty.
    for (size_t i = 0; i < qd.size(); ++i) {
      total += qd[i].back();
      for (size_t z = 0; z < qd[i].size(); ++z) {
        const double before = i > 0 ? surface[i - 1][z] + transit[i - 1][z] : 0.0;
        const double received = handed[i][z] + surface[i][z] + transit[i][z] - before;
        EXPECT_NEAR(qd[i][z] + qi[i][z] + qb[i][z], received, 2e-5) << "row " << i + 1 << ", column " << z + 1;
      }
    }
    EXPECT_GT(total, 15.0);  // the storm ran off
    if (k.substeps == 1) {
      // The grid holds each cell's runoff of the step: summed over the run and over the cells, the table's.
      const std::vector<double> grid = tracerlevels::StackValues(copy.Output("qd.sum"), 0);  // one level
      ASSERT_EQ(grid.size(), 332u);
      double sum = 0;
      size_t landCellsWithRunoff = 0;
      for (double x : grid) sum += x, landCellsWithRunoff += x > 1.0;
      EXPECT_NEAR(sum / double(grid.size()), total, 1e-3 * total);
      EXPECT_GT(landCellsWithRunoff, 200u);  // 292 land cells, 40 river cells
    }
  }
}
