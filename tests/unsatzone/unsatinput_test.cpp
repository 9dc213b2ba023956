// The water input of the soil columns and the tracer it carries: both come from the model above that gave
// the water, in the order the interception method sets.
#include <gtest/gtest.h>

#include <string>

#include "framework/exchangegrids.h"
#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Model;

// Interception (8 mm at 2), the snow cover (6 mm at 3) and the precipitation (4 mm at 5, the given input's
// concentration) all offer water. With interception methods 11 and 12 interception runs before snow and
// the soil takes the snow cover's outflow: its tracer enters at the snow cover's concentration; with
// methods 1 and 2 at interception's; without the givers above, at the input's. The tracer (kept as an
// amount, none in the soil at the start, no baseflow) enters with the water that infiltrates and leaves
// with the direct runoff, both at that concentration, whether the tracers were set up before or after the
// water was chosen.
TEST(UnsatInput, TheTracerOfTheInputIsThatOfTheModelThatGaveTheWater) {
  struct Case {
    int interceptionMethod;
    bool snow, interception;
    bool tracersFirst;  // the tracers set up before the water is chosen
    const char* water;
    double concentration;
  } cases[] = {{1, true, true, false, "throughfall0", 2},       {2, true, true, false, "throughfall0", 2},
               {11, true, true, false, "snowcover_outflow", 3}, {12, true, true, false, "snowcover_outflow", 3},
               {12, true, true, true, "snowcover_outflow", 3},  {12, false, true, false, "throughfall0", 2},
               {11, false, false, false, "precipitation", 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("method ") + std::to_string(k.interceptionMethod) + (k.snow ? "" : ", snow off") +
                 (k.interception ? "" : ", interception off") + (k.tracersFirst ? ", tracers set up first" : ""));
    unsattest::Section closed;
    closed.qbRed = "0 0";
    Basin b{1, 2, {1, 2}, closed};
    b.s.substeps = 2;
    b.Fill("landuse1", -9999);  // no vegetation: nothing transpires
    b.Fill("precipitation", 4);
    b.Add("concflux_tracer_1_input", 5);
    if (k.interception) {
      b.Add("throughfall0", 8);
      b.Add("concflux_tracer_1_interception_model", 2);
    }
    if (k.snow) {
      b.Add("snowcover_outflow", 6);
      b.Add("concflux_tracer_1_snow_model", 3);
    }
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    std::vector<TracerInfo> tracers(2);
    tracers[1].name = "tr1";
    tracers[1].max_conc = 1e9;
    tracers[1].statext = "sta";
    tracers[1].gridext = "stk";
    const bool first = grids::InterceptionFirst(k.interceptionMethod);
    int error = -1;
    if (!k.tracersFirst) m.SelectInputGrid(first);
    m.InitTracers(error, 1, tracers.data(), b.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0) << b.Console();
    if (k.tracersFirst) m.SelectInputGrid(first);
    ASSERT_EQ(m.inputGrid, b.Grid(k.water));

    testutil::ChangeDir cd(b.dir.path());
    double infiltrated = 0, direct = 0;
    m.BeginStep(1, 1, 1, 2000);
    for (int s = 1; s <= 2; ++s) {
      m.RunStep(1, 1, 1, 2000);
      for (long c = 1; c <= 2; ++c) {
        const double d = b.Grid("directflow")[1][c];
        infiltrated += b.Grid("total_infiltration")[1][c];
        direct += d;
        if (d > 0) {
          EXPECT_NEAR(b.Grid("_CONC_QD_1_")[1][c], k.concentration * d, 1e-9 * d) << "sub-step " << s;
        }
      }
    }
    m.EndStep(1, 1, 1, 2000);
    ASSERT_GT(infiltrated, 0.0);
    double*** stack = b.Stack("concstor_tracer_1_unsatzon_model");
    double stored = 0;
    for (long c = 1; c <= 2; ++c)
      for (int l = 0; l <= 4; ++l) stored += stack[1][c][l];
    EXPECT_NEAR(stored, k.concentration * infiltrated, 1e-9 * k.concentration * infiltrated);
  }
}
