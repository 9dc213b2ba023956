// tavrelrzo on the example basin with heat transport and a tracer in the soil columns: the frost of 2 and 3
// June freezes the top of the soil, and the nitrate of the rain reaches the runoff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "sharedrun.h"
#include "testutil.h"

TEST(FrostRun, TheFrostAndTheTracerShow) {
  const testutil::SharedExampleRun& run = testutil::ExampleRunOn(1);
  const std::string& console = run.result.output;
  ASSERT_EQ(run.result.exitCode, 0) << console.substr(console.size() > 3000 ? console.size() - 3000 : 0);
  const std::map<std::string, std::string>& one = run.outputs;

  // The soil temperatures of the control point: the top layer goes below 0 °C during the frost and is
  // warm again at the end.
  ASSERT_EQ(one.count("cp_temperature.txt"), 1u);
  const auto rows = testutil::Lines(one.at("cp_temperature.txt"));
  ASSERT_EQ(rows.size(), 1u + 120u);
  double coldest = 100, last = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    double y, m, d, h, t1;
    ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lf %lf %lf %lf %lf", &y, &m, &d, &h, &t1), 5) << rows[i];
    coldest = std::min(coldest, t1);
    last = t1;
  }
  EXPECT_LT(coldest, 0.0);
  EXPECT_GT(last, 5.0);

  // The nitrate of the runoff of both subbasins: one row per step, between the concentrations of the rain
  // (2.5 mg/l) and of the soil and groundwater at the start (4 and 2 mg/l); the water that evaporates from
  // the soil leaves its nitrate behind, which over the five days raises the soil water a few per cent
  // above its 4 mg/l.
  ASSERT_EQ(one.count("nitunsat.sta"), 1u);
  const auto nitrate = testutil::Lines(one.at("nitunsat.sta"));
  ASSERT_EQ(nitrate.size(), 3u + 120u);
  for (size_t i = 3; i < nitrate.size(); ++i) {
    double y, m, d, h, c1, c2;
    ASSERT_EQ(std::sscanf(nitrate[i].c_str(), "%lf %lf %lf %lf %lf %lf", &y, &m, &d, &h, &c1, &c2), 6);
    for (double c : {c1, c2}) {
      EXPECT_GE(c, 2.0) << nitrate[i];
      EXPECT_LE(c, 4.2) << nitrate[i];
    }
  }
  // The state of the soil temperatures and the tracer storage are written at the end for a warm start.
  EXPECT_EQ(one.count("temper.stk"), 1u);
  EXPECT_EQ(one.count("nitunsat.stk"), 1u);
}
