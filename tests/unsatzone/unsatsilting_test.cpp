// The water of silting-up in the soil columns of a step of two soil sub-steps: its direct runoff (mm per
// model step) leaves once over the step, the surface storage is taken once, and either brings its own
// tracer.
#include <gtest/gtest.h>

#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Model;

namespace {

struct SiltingRun {
  Basin b{1, 2, {1, 2}};
  double** silting;
  std::unique_ptr<Model> model;
  // `grid` is "DirectRunoffSiltingUp" or "SurfStorSiltingUp", holding `mm` at every cell.
  std::vector<TracerInfo> tracers;
  // With tracers: `tracerGrid` holds the concentration of the silting-up water (3), registered before the
  // columns' tracer set-up or after it (surface routing registers the storage's only then).
  SiltingRun(const char* grid, double mm, const char* tracerGrid = nullptr, bool gridAfterSetUp = false,
             const unsattest::Section& section = unsattest::Section())
      : b{1, 2, {1, 2}, section} {
    b.s.substeps = 2;
    silting = b.Add(grid, mm);
    b.Fill("landuse1", -9999);  // no vegetation: nothing transpires
    model = std::make_unique<Model>(b);
    EXPECT_EQ(model->error, 0) << b.Console();
    unsatzonmodellklasse& m = *model->m;
    int error = -1;
    if (tracerGrid) {
      // Tracer 1 is kept as amounts, tracer 2 evaporates; neither is in the soil or in the input.
      tracers.resize(3);
      for (int k = 1; k <= 2; ++k) {
        tracers[size_t(k)].name = "tr" + std::to_string(k);
        tracers[size_t(k)].max_conc = 1e9;
        tracers[size_t(k)].path = "";
        tracers[size_t(k)].statext = "sta";
        tracers[size_t(k)].gridext = "stk";
        b.Add(("concflux_tracer_" + std::to_string(k) + "_input").c_str(), 0.0);
      }
      tracers[2].evaporating = 1;
      std::string names[2];
      for (int k = 1; k <= 2; ++k) names[k - 1] = tracerGrid + std::to_string(k) + "_SiltingUpModel";
      if (!gridAfterSetUp)
        for (const std::string& n : names) b.Add(n.c_str(), 3.0);
      m.InitTracers(error, 2, tracers.data(), b.statRegistry.data(), kStatRegistryCapacity);
      if (gridAfterSetUp)
        for (const std::string& n : names) b.Add(n.c_str(), 3.0);
    } else {
      m.InitTracers(error, 0, nullptr, nullptr, 0);
    }
    EXPECT_EQ(error, 0) << b.Console();
    m.SelectInputGrid(false);
  }
  // The direct flow and the infiltration of the two soil sub-steps of one step, summed over the cells.
  void Step(double& direct, double& infiltrated) {
    unsatzonmodellklasse& m = *model->m;
    testutil::ChangeDir cd(b.dir.path());
    direct = infiltrated = 0;
    m.BeginStep(1, 1, 1, 2000);
    for (int s = 1; s <= 2; ++s) {
      m.RunStep(1, 1, 1, 2000);
      for (long c = 1; c <= 2; ++c) {
        const double d = b.Grid("directflow")[1][c];
        direct += d;
        infiltrated += b.Grid("total_infiltration")[1][c];
        if (tracers.empty() || !(d > 0)) continue;
        EXPECT_NEAR(b.Grid("_CONC_QD_1_")[1][c], 3 * d, 1e-9 * d) << "sub-step " << s << ", column " << c;
        EXPECT_NEAR(b.Grid("_CONC_QD_2_")[1][c], 3, 1e-12) << "sub-step " << s << ", column " << c;
      }
    }
    m.EndStep(1, 1, 1, 2000);
  }
};

}  // namespace

// 6 mm of direct runoff of silting-up in a step of two soil sub-steps: 3 mm leave in each, 6 mm in all.
TEST(UnsatSilting, DirectRunoffOfTheStepLeavesOnceOverItsSoilSubsteps) {
  SiltingRun run("DirectRunoffSiltingUp", 6);
  double direct, infiltrated;
  run.Step(direct, infiltrated);
  EXPECT_NEAR(direct, 2 * 6.0, 1e-12);
  EXPECT_EQ(infiltrated, 0);
  EXPECT_EQ(run.silting[1][1], 6);  // silting-up's own grid, rewritten by it every step
}

// 5 mm left on the surface are offered to the soil in the first soil sub-step (what does not infiltrate
// runs off); the second finds the storage empty.
TEST(UnsatSilting, SurfaceStorageIsTakenOnce) {
  SiltingRun run("SurfStorSiltingUp", 5);
  double direct, infiltrated;
  run.Step(direct, infiltrated);
  EXPECT_NEAR(direct + infiltrated, 2 * 5.0, 1e-12);
  EXPECT_GT(infiltrated, 0);
  EXPECT_EQ(run.silting[1][1], 0);
  EXPECT_EQ(run.silting[1][2], 0);
}

// The silting-up water leaves and infiltrates at its own concentration, not at the input's: the surface
// storage's (silting-up's or surface routing's, which registers it after the columns' set-up), or the
// concentration of silting-up's direct runoff, which is also that of the water silting-up passes on to the
// soil in the input grid (the rain of the last case).
TEST(UnsatSilting, TheWaterBringsItsOwnTracer) {
  struct Case {
    const char* grid;
    double mm;
    const char* tracerGrid;
    bool after;
    double rain;
  } cases[] = {{"SurfStorSiltingUp", 40, "concstor_tracer_", true, 0},
               {"SurfStorSiltingUp", 40, "concstor_tracer_", false, 0},
               {"DirectRunoffSiltingUp", 6, "concflux_tracer_", false, 0},
               {"DirectRunoffSiltingUp", 6, "concflux_tracer_", false, 30}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.grid) + (k.after ? ", grid after the set-up" : "") + ", rain " +
                 std::to_string(k.rain));
    // Without baseflow: none of the tracer leaves the column through its table.
    unsattest::Section closed;
    closed.qbRed = "0 0";
    SiltingRun run(k.grid, k.mm, k.tracerGrid, k.after, closed);
    run.b.Fill("precipitation", k.rain);
    double direct, infiltrated;
    run.Step(direct, infiltrated);
    EXPECT_GT(direct, 0);
    // What infiltrated carries the tracer into the soil.
    double*** stack = run.b.Stack("concstor_tracer_1_unsatzon_model");
    double stored = 0;
    for (long c = 1; c <= 2; ++c)
      for (int l = 0; l <= 4; ++l) stored += stack[1][c][l];
    if (k.rain > 0) {
      EXPECT_GT(infiltrated, 1.0);
    }
    EXPECT_NEAR(stored, 3 * infiltrated, 1e-9 * (k.mm + k.rain));
  }
}
