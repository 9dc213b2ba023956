/*
 * Checks what constructing the surface routing model does with its control section and with the
 * grids already registered. A test sets up an option section, or takes the default one, passes it
 * to a basin that holds the grids, the registry and the console text, and then builds the model on
 * that basin. Construction does the work under test, so the section must be complete before the
 * basin exists, and extra, renamed or filler grids must be in the registry before the model does.
 * Results are read back from the model's error code, its settings and grids, the registry and the
 * logged text.
 */
#include "lateral/surfrout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "surfrout_fixture.h"
#include "testutil.h"

using srtest::Basin;
using srtest::Logged;
using srtest::Model;
using srtest::OverlandSection;

namespace {

// One row of the bad-input table: the section to construct with, up to one change to the registry,
// and the error code and log text expected. A null glacierGrid or missingGrid leaves the registry
// as the basin set it up.
struct BadInput {
  const char* what;
  OverlandSection section;
  const char* glacierGrid;
  const char* missingGrid;  // registered under another name
  int code;
  const char* message;
};

// Starts from the default section, so a row differs from it only in what its edit changes. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
OverlandSection With(void (*edit)(OverlandSection&)) {
  OverlandSection s;
  edit(s);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- construction and section

TEST(SurfaceRoutingConstruction, BadInputEndsWithItsMessageAndCode) {
  // Each row breaks one thing only, a setting, a pair of settings or a grid, so the expected code
  // cannot come from a different check.
  const BadInput cases[] = {
      {"method 0", With([](OverlandSection& s) { s.method = "0"; }), nullptr, nullptr, 10,
       "FATAL: \n-----------------error------------\ninvalid method (0) read for SurfaceRoutingModel\n"},
      {"method 7", With([](OverlandSection& s) { s.method = "7"; }), nullptr, nullptr, 10,
       "FATAL: \n-----------------error------------\ninvalid method (7) read for SurfaceRoutingModel\n"},
      {"read parameter missing", With([](OverlandSection& s) { s.readGrid = "x"; }), nullptr, nullptr, 10,
       "FATAL: \n-----------------error------------\nerror reading readgrid-Parameter for SurfaceRoutingModel\n"
       "possible reason: parameter missing or a linefeed \nbefore the end of the parameter block"},
      {"unreadable sub-step", With([](OverlandSection& s) { s.dtMin = "short"; }), nullptr, nullptr, 17,
       "minimum sub time step [s] in "},
      {"shortest sub-step above the longest", With([](OverlandSection& s) {
         s.dtMin = "600";
         s.dtMax = "60";
       }),
       nullptr, nullptr, 10,
       "FATAL: error in control file, minimum sub time step 600 s is above the maximum sub time step 60 s in "
       "SurfaceRoutingModel!"},
      // Error bounds below 0 are never met, a depth and a concentration factor below 0 are none.
      {"error bound no number", With([](OverlandSection& s) { s.epsV = std::nan(""); }), nullptr, nullptr, 17,
       "maximum iteration error [m/s] for velocity in ; SurfaceRoutingModel: value nan out of range [0..inf)!"},
      {"concentration factor below 0", With([](OverlandSection& s) { s.phi = -1; }), nullptr, nullptr, 17,
       "Concentration factor [1/1] in ; SurfaceRoutingModel: value -1 out of range [0..inf)!"},
      {"glacier codes", OverlandSection(), "GlacierCodes", nullptr, 2,
       "FATAL: error: Surface routing module cannot be used when glacier model is active. Remove grids for glacier "
       "codes and glaciated cell fractions from the grid list"},
      {"glacier fractions", OverlandSection(), "GlacierizedCells", nullptr, 2, "Surface routing module cannot be used"},
      {"no surface storage", OverlandSection(), nullptr, "SurfStorSiltingUp", 33,
       "SurfStorSiltingUp not found in memory"},
      {"no direct flow", OverlandSection(), nullptr, "directflow", 33, "directflow not found in memory"},
      {"no river width", OverlandSection(), nullptr, "river_width", 33, "river_width not found in memory"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    Basin b(3, 3, 10, c.section);
    if (c.glacierGrid) b.Add(c.glacierGrid, 0);
    // Renaming leaves the entry and its position in place, so only the look-up by name fails. The
    // name in the row must match a registered one exactly: Index answers 0 for an unknown name,
    // and entry 0 would be renamed instead.
    if (c.missingGrid) b.registry[size_t(b.Index(c.missingGrid))].gridName = "renamed";
    Model m(b);
    // Both checks are non-fatal, so a failing row still shows its code, its message and the
    // console text, and the rows after it run.
    EXPECT_EQ(m.error, c.code) << b.console.str();
    EXPECT_TRUE(Logged(b, c.message)) << b.console.str();
  }
}

TEST(SurfaceRoutingConstruction, InactiveModelRegistersNothing) {
  OverlandSection s;
  s.flow = 0;
  Basin b(3, 3, 10, s);
  Model m(b);
  EXPECT_EQ(m.error, 0);
  EXPECT_EQ(b.console.str().find("file surfrout"), std::string::npos);
  // Index 0 is the answer for a name that is not registered.
  EXPECT_EQ(b.Index("SurfaceRoutingHead"), 0);
  EXPECT_EQ(m.m.GetQg(), nullptr);
}

TEST(SurfaceRoutingConstruction, SubstepBoundsBecomeWholeFractionsOfTheSoilSubstep) {
  struct Case {
    const char* dtMin;
    const char* dtMax;
    int substeps;
    double min, max;
    const char* entry;  // expected log text or "" for none
  } cases[] = {
      {"60", "600", 1, 60, 600, ""},
      {"60", "700", 1, 60, 720,
       "INFO: longest allowed subtimestep changed from 700 to 720. Must be integer fraction of time step in seconds."},
      {"60", "5000", 1, 60, 3600, "INFO: longest allowed subtimestep changed from 5000 to 3600."},
      {"2000", "3600", 1, 3600, 3600, "WARNING: shortest allowed subtimestep changed from 2000 to 3600."},
      {"70", "600", 4, 75, 900, "WARNING: shortest allowed subtimestep changed from 70 to 75."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtMin) + " " + c.dtMax);
    OverlandSection s;
    s.dtMin = c.dtMin;
    s.dtMax = c.dtMax;
    Basin b(3, 3, 10, s);
    Model m(b, c.substeps);
    ASSERT_EQ(m.error, 0) << b.console.str();
    EXPECT_DOUBLE_EQ(m.m.set.dtMin, c.min);
    EXPECT_DOUBLE_EQ(m.m.set.dtMax, c.max);
    // An empty entry demands that neither bound was reported as changed; otherwise only the named
    // message is looked for, though in the last row the upper bound moves too, from 600 to 900.
    if (*c.entry) EXPECT_TRUE(Logged(b, c.entry)) << b.console.str();
    else EXPECT_EQ(b.console.str().find("subtimestep changed"), std::string::npos);
  }
}

TEST(SurfaceRoutingConstruction, RegistersItsGridsWithTheirStartValues) {
  Basin b(4, 3);
  // A cell outside the subbasins, to show the start values there: nodata for velocity and head,
  // but 0 for roughness and manning.
  b.zones[4][3] = srtest::kNd;
  // Added before the model is built, so that construction finds it; the pointer is kept to show
  // later that the model uses this very grid and not a copy.
  double** shear = b.Add("CriticalShearStress", 2.5);
  Model m(b);
  ASSERT_EQ(m.error, 0) << b.console.str();
  EXPECT_NE(b.console.str().find("file surfrout, compiled at "), std::string::npos);
  const char* names[] = {"SurfaceRoutingVelocity", "SurfaceRoutingFluxes", "SurfaceRoutingWeights",
                         "SurfaceRoutingHead", "SurfaceRoutingHeadOld", "SurfaceRoutingRoughnessX",
                         "SurfaceRoutingRoughnessY", "SurfaceRoutingManningCoeff", "Plancurvature",
                         "SurfaceRoutingQIn", "SurfaceRoutingQOut"};
  int previous = 0;
  for (const char* n : names) {
    const int i = b.Index(n);
    // Because previous starts at 0, this also fails for a name that is not registered at all.
    EXPECT_GT(i, previous) << n;  // registered in this order
    previous = i;
  }
  EXPECT_EQ(b.registry[size_t(b.Index("SurfaceRoutingVelocity"))].fileName, "vel.stk");
  EXPECT_EQ(b.registry[size_t(b.Index("SurfaceRoutingVelocity"))].levels, 9);
  // A grid without a file of its own carries its name as file name: the look-up by name finds it and the
  // grids registered after it (silting-up looks for "SurfaceRoutingWeights" to learn that this model
  // keeps the surface storage).
  EXPECT_EQ(b.registry[size_t(b.Index("SurfaceRoutingWeights"))].fileName, "SurfaceRoutingWeights");
  EXPECT_EQ(m.m.LookupGrid(RegistryGridName{"SurfaceRoutingWeights"}, false), b.Index("SurfaceRoutingWeights"));
  b.Add("registered_later", 1);
  EXPECT_EQ(m.m.LookupGrid(RegistryGridName{"registered_later"}, false), b.Index("registered_later"));
  EXPECT_EQ(m.m.velocity[4][3][9], srtest::kNd);
  EXPECT_EQ(m.m.velocity[1][1][9], 0);
  EXPECT_EQ(m.m.head[4][3], srtest::kNd);
  EXPECT_EQ(m.m.roughnessX[2][2], 10);
  EXPECT_EQ(m.m.roughnessX[4][3], 0);
  EXPECT_EQ(m.m.manning[2][2], 25);  // SR_K_ST of the land use
  EXPECT_EQ(m.m.manning[4][3], 0);
  // The input grid stands in for the default 0.9 and stays registered at the end.
  EXPECT_EQ(m.m.criticalShear, shear);
  // Ending the run must take out the grids the model registered itself, while an input grid it
  // merely uses keeps its entry, its memory and its values.
  m.m.FinishRun(false);
  EXPECT_EQ(b.Index("SurfaceRoutingHead"), 0);
  EXPECT_EQ(b.Grid("CriticalShearStress"), shear);
  EXPECT_EQ(shear[2][2], 2.5);
}

TEST(SurfaceRoutingConstruction, WithoutStorageStatisticsLineTheTableIsOff) {
  OverlandSection s;
  s.storageLine = "";
  Basin b(3, 3, 10, s);
  Model m(b);
  ASSERT_EQ(m.error, 0) << b.console.str();
  // Leaving out the line is no error: construction succeeds with code 0 and an empty name.
  EXPECT_EQ(m.m.set.storageCode, 0);
  EXPECT_TRUE(m.m.set.storageName.empty());
  EXPECT_EQ(m.m.set.readGrid, 0);
}

TEST(SurfaceRoutingConstruction, FullRegistryEndsWithCode12) {
  Basin b(3, 3);
  // Only entries without a name are filled, so the basin's own grids can still be found and
  // construction fails for want of a free entry, not for a missing input. Entry 0 is left out
  // because index 0 means not found.
  for (int i = 1; i < kRegistryFull; ++i)
    if (b.registry[size_t(i)].gridName.empty()) b.registry[size_t(i)].gridName = "filler" + std::to_string(i);
  Model m(b);
  EXPECT_EQ(m.error, 12);
  EXPECT_TRUE(Logged(b, "FATAL: no free grid anymore, allowed number of grids is 1000!")) << b.console.str();
}
