// Tracers through a lake and the reaches of routing: the example with its reservoir made a lake on three
// cells of the east subbasin's valley floor (examplelake.h), whose field irrigates from it, and nitrate at
// 10 mg/l in the rain, the soil, groundwater and the lake. An evaporating tracer (held as concentrations)
// keeps 10 in the lake and in every reach; one that does not evaporate only gains concentration where water
// evaporates, so no table may fall below 10: a loss of tracer, or water coming without it, would dilute it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "examplelake.h"
#include "testutil.h"
#include "tracerlevels.h"

namespace {

// The tracer column (the last) of every data row of a reservoir's table.
std::vector<double> ReservoirTracer(const std::string& path) {
  std::vector<double> values;
  for (const std::string& line : testutil::Lines(testutil::ReadFile(path))) {
    std::istringstream in(line);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    if (v.size() > 30 && v[0] > 2000) values.push_back(v.back());
  }
  return values;
}

}  // namespace

TEST(TracerLakes, ALakeAndTheReachesKeepTheTracerOfTheirWater) {
  const int days = testutil::UnderSanitizers(4, 5);
  for (const bool evaporating : {true, false}) {
    SCOPED_TRACE(evaporating ? "evaporating" : "non_evaporating");
    testutil::ExampleCopy copy(TAVRELRZO, "basin.ctl");
    std::string text = copy.Control();
    testutil::Edits edits = testutil::ExampleLakeEdits();
    edits.push_back({"nitrate_rain.asc concflux_tracer_1_input 0 2.5", "nitrate_rain.asc concflux_tracer_1_input 0 10"});
    edits.push_back({"Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 4 gwini = 2",
                     std::string("Nitrate non_radioactive ") + (evaporating ? "evaporating" : "non_evaporating") +
                         " min_conc = 0 max_conc = 50 mg/l soilini = 10 gwini = 10"});
    edits.push_back({"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 10 0 0 0 0 0 0 0 0"});
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, edits));
    testutil::EndExampleAfterDay(text, days);
    copy.WriteControl(copy.control, text);
    testutil::AddExampleLake(copy.dir.path());
    const testutil::ProcessResult run = copy.Run({copy.control});
    ASSERT_EQ(run.exitCode, 0) << testutil::Tail(run.output);

    const std::vector<double> lake = ReservoirTracer(copy.Output("reservoir1.txt"));
    ASSERT_EQ(lake.size(), size_t(24 * days));
    // A lake run dry (the field's irrigation empties it on day 2) holds no tracer: 0.
    std::vector<double> tables;
    for (double x : lake)
      if (x != 0) tables.push_back(x);
    for (const char* name : {"nitrouti.sta", "nitunsat.sta", "nitSurfa.sta", "nitgrou1.sta", "nitsoilw.sta"}) {
      SCOPED_TRACE(name);
      const auto rows = tracerlevels::TableRows(copy.Output(name));
      EXPECT_EQ(rows.size(), size_t(24 * days));
      for (const auto& row : rows)
        for (double x : row)
          if (x != 0 && x != -9999) tables.push_back(x);
    }
    const auto [lo, hi] = std::minmax_element(tables.begin(), tables.end());
    if (evaporating) {
      EXPECT_NEAR(*lo, 10.0, 1e-5 * 10);
      EXPECT_NEAR(*hi, 10.0, 1e-5 * 10);
    } else {
      EXPECT_GE(*lo, 10.0 * (1 - 1e-5));
      EXPECT_LT(*hi, 50.0);  // what evaporation concentrates stays within the tracer's max_conc
    }
    // The lake held water all along and the reaches carried it: the values above stand for water.
    EXPECT_GT(tables.size(), size_t(24 * days * 10));
  }
}

// A lake that groundwater feeds: the README's lake on the example's outlet cell (0.5 m deep at most),
// nitrate only in it (10 mg/l in its 3,000 m³: 30,000 g), none in the rain, the soil or groundwater, no fixed
// head and no irrigation. Groundwater rises into the lake at 0 mg/l, some 13 m³ an hour, and dilutes it;
// its outflow and the external abstraction take its water (0.01 m³/s, booked at the concentration the lake
// offered it at). The nitrate the lake holds at the end and what left it come back to 30,000 g within the
// tables' six digits, with 1 and 4 sub-steps. Before, the abstraction took the lake's water at its diluted
// concentration while it carried the one offered: +1.5 g an hour, +51 g in five days.
TEST(TracerLakes, ALakeThatGroundwaterFeedsNeitherMakesNorLosesTracer) {
  const int days = testutil::UnderSanitizers(1, 2);
  for (const int substeps : {1, 4}) {
    SCOPED_TRACE(testing::Message() << substeps << " sub-steps");
    testutil::ExampleCopy copy(TAVRELRZO, "basin.ctl");
    std::string text = copy.Control();
    testutil::Edits edits = testutil::OutletLakeEdits();
    edits.push_back({"nitrate_rain.asc concflux_tracer_1_input 0 2.5", "nitrate_rain.asc concflux_tracer_1_input 0 0"});
    edits.push_back({"soilini = 4 gwini = 2", "soilini = 0 gwini = 0"});
    edits.push_back({"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 10 0 0 0 0 0 0 0 0"});
    edits.push_back({"[irrigation]\n1      flow control", "[irrigation]\n0      flow control"});
    edits.push_back({"[soil_surface_groundwater_substeps]\n1\n",
                     "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps) + "\n"});
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, edits));
    testutil::EndExampleAfterDay(text, days);
    copy.WriteControl(copy.control, text);
    testutil::AddOutletLake(copy.dir.path(), 0.5);
    const std::string heads = copy.dir.file("examples/basin/grids/gw_fixed_head.asc");
    std::string grid = testutil::ReadFile(heads);
    for (size_t at = grid.find("483.5"); at != std::string::npos; at = grid.find("483.5", at))
      grid.replace(at, 5, "-9999");
    testutil::WriteFile(heads, grid);
    const testutil::ProcessResult run = copy.Run({copy.control});
    ASSERT_EQ(run.exitCode, 0) << testutil::Tail(run.output);

    auto lake = testutil::ReservoirColumns(testutil::ReadFile(copy.Output("reservoir1.txt")));
    auto taken = testutil::ReservoirColumns(testutil::ReadFile(copy.Output("abstraction1.txt")));
    const std::vector<double>& V = lake["V[m3]"];
    const std::vector<double>& c = lake["nit"];
    ASSERT_EQ(V.size(), size_t(24 * days));
    ASSERT_EQ(c.size(), V.size());
    ASSERT_EQ(taken["nit"].size(), V.size());
    double left = 0, printed = 0, risen = 0;  // g
    for (size_t t = 0; t < V.size(); ++t) {
      const double out = lake["Qout[m3]"][t] * c[t], abstracted = taken["m^3/s"][t] * 3600 * taken["nit"][t];
      left += out + abstracted;
      printed += out + abstracted;
      risen += lake["QGW[m3]"][t];
    }
    const double stored = V.back() * c.back();
    EXPECT_GT(risen, 250.0 * days);  // m³
    EXPECT_LT(c.back(), 8.5);        // it diluted
    EXPECT_NEAR(stored + left, 30000.0, 1e-5 * (printed + stored) + 1e-3);
  }
}
