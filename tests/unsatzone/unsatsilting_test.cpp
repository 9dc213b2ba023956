// The water of silting-up in the soil columns of a step of two soil sub-steps: its direct runoff (mm per
// model step) leaves once over the step, the surface storage is taken once.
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
  SiltingRun(const char* grid, double mm) {
    b.s.substeps = 2;
    silting = b.Add(grid, mm);
    b.Fill("landuse1", -9999);  // no vegetation: nothing transpires
    model = std::make_unique<Model>(b);
    EXPECT_EQ(model->error, 0) << b.Console();
    unsatzonmodellklasse& m = *model->m;
    int error = -1;
    m.InitTracers(error, 0, nullptr, nullptr, 0);
    EXPECT_EQ(error, 0);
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
        direct += b.Grid("directflow")[1][c];
        infiltrated += b.Grid("total_infiltration")[1][c];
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
