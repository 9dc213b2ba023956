#include "lateral/surfrout_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "allocationcount.h"

using namespace surfrout;

namespace {

// A window around a cell at surface s0 = 100 with the given drops per direction (positive = lower).
Window Drops(std::initializer_list<double> drops) {
  Window w;
  w.s[0] = w.z[0] = 100;
  w.valid[0] = w.present[0] = true;
  int d = 1;
  for (double x : drops) {
    w.s[d] = w.z[d] = 100 - x;
    w.valid[d] = w.present[d] = true;
    ++d;
  }
  return w;
}

Params Settings() {
  Params p;
  p.method = 1;
  p.cellSize = 10;
  p.dtMin = 60;
  p.dtMax = 600;
  p.epsV = 1e-12;
  p.kV = 500;
  p.epsA = 1e-6;
  p.kA = 50;
  p.hCrop = 0.01;
  p.phi = 1;
  return p;
}

}  // namespace

TEST(SurfaceRoutingGeometry, SlopeAndAspectOfHandMadeWindows) {
  struct Case {
    const char* what;
    Window w;
    double slope, aspect;
  } cases[] = {
      // N, NE, E, SE, S, SW, W, NW
      {"east only", Drops({0, 0.5, 1, 0.5, 0, -1, -1, -1}), 0.1, 90},
      {"plane towards south-east", Drops({-1, 0, 1, 2, 1, 0, -1, -2}), 2 / 14.14, 135},
      {"N and E equal: north without central differences", Drops({1, 0, 1, 0, -1, -1, -1, -1}), 0.1, 0},
      {"E and S equal: central differences", Drops({0, 0, 1, 0, 1, 0, 0, 0}), 0.1, 135},
      {"E and W equal, north lower than south", Drops({-1, -3, 1, -3, -2, -3, 1, -3}), 0.1, 0},
      {"E and W equal, south lower than north", Drops({-2, -3, 1, -3, -1, -3, 1, -3}), 0.1, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double slope = -1, aspect = -1;
    SlopeAndAspect(c.w, 10, slope, aspect);
    EXPECT_NEAR(slope, c.slope, 1e-12);
    EXPECT_NEAR(aspect, c.aspect, 1e-9);
  }
}

TEST(SurfaceRoutingGeometry, FlowSharesByMethodAndAspect) {
  const Window plane = Drops({0, 0.5, 1, 0.5, 0, -1, -1, -1});
  struct Case {
    const char* what;
    int method;
    double aspect, curvature;
    int main;
    double share[9];
  } cases[] = {
      {"method 2 keeps the main direction", 2, 100, 0, 3, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
      // delta = 10 deg, beta = 35 deg: F = cos 10, clockwise |sin 35| F, counter-clockwise |cos 35| F.
      {"method 1 spreads to both sides", 1, 100, 0, 3, {0, 0, 0.342350, 0.417934, 0.239716, 0, 0, 0, 0}},
      {"method 1 on convex ground keeps one direction", 1, 100, 0.5, 3, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"aspect 22.5 is north-east", 2, 22.5, 0, 2, {0, 0, 1, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double share[9] = {};
    int kind = 2;
    const int main = FlowWeights(plane, c.method, kind, 0.1, c.aspect, c.curvature, share);
    EXPECT_EQ(main, c.main);
    EXPECT_EQ(kind, 2);
    for (int d = 1; d <= 8; ++d) EXPECT_NEAR(share[d], c.share[d], 2e-5) << d;
  }
  // Aspect 337.5 counts as north; a level neighbour is not uphill.
  double share[9] = {};
  int kind = 2;
  EXPECT_EQ(FlowWeights(plane, 2, kind, 0.1, 337.5, 0, share), 1);
  EXPECT_EQ(kind, 2);
  // An aspect neighbour that lies higher sends the cell down its drops as a border cell.
  EXPECT_EQ(FlowWeights(plane, 2, kind, 0.1, 270, 0, share), 3);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(share[3], 1);
}

TEST(SurfaceRoutingGeometry, DropsDecideForFlatBorderAndPitCells) {
  double share[9] = {};
  // A pit: every neighbour higher, no outflow.
  int kind = 3;
  EXPECT_EQ(FlowWeights(Drops({-1, -1, -1, -1, -1, -1, -1, -1}), 1, kind, 0, 0, 0, share), 0);
  for (int d = 1; d <= 8; ++d) EXPECT_EQ(share[d], 0);
  // Border cell with one lower neighbour inside the grid: everything goes there.
  Window w = Drops({1, 1, 1, 1, 0.3, 1, 1, 1});
  for (int d = 1; d <= 8; ++d) w.present[d] = w.valid[d] = d == 5;
  kind = 3;
  EXPECT_EQ(FlowWeights(w, 1, kind, 0, 0, 0, share), 5);
  EXPECT_DOUBLE_EQ(share[5], 1);
  // Method 1 shares the drops, diagonals divided by 1.4142135; a drop of 0.00001 m or less is flat.
  kind = 3;
  EXPECT_EQ(FlowWeights(Drops({0.000009, 0, 0.2, 0.2, 0, 0, 0, 0}), 1, kind, 0, 0, 0, share), 3);
  const double diag = 0.2 / 1.4142135, sum = 0.2 + diag;
  EXPECT_NEAR(share[3], 0.2 / sum, 1e-15);
  EXPECT_NEAR(share[4], diag / sum, 1e-15);
  EXPECT_EQ(share[1], 0);
}

TEST(SurfaceRoutingGeometry, PlanCurvatureOfHandMadeWindows) {
  // z[0] centre, then N, NE, E, SE, S, SW, W, NW; cell size 10.
  const double trough[9] = {0, 2, 0, 1, 0, 0, 0, 1, 0};  // u = 0.1, B = 0.01 -> 2B
  EXPECT_NEAR(PlanCurvature(trough, 10), 0.02, 1e-15);
  const double flat[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(PlanCurvature(flat, 10), 0);
}

TEST(SurfaceRoutingVelocity, ManningStricklerOnAKnownSection) {
  const Params p = Settings();
  Roughness k;
  k.cultivation = 3;
  k.kLanduse = 25;
  // Wide sheet: q = 0.5 m3/s through w = 10 m on slope 0.01 (r = 0.1): v = (k r (q/w)^0.66667)^(1/1.66667).
  const double r = 0.1, q = 0.5, w = 10;
  double v = 0.1;
  const double flux = ManningOutflow(p, k, q, w, 1.0, r, 0.5, 1e9, v);
  const double expected = std::pow(25 * r * std::pow(q / w, 0.66667), 1 / 1.66667);
  EXPECT_NEAR(v, expected, 1e-9);
  EXPECT_NEAR(flux, q, 1e-8);
  // The flow cannot be deeper than the water on the cell: depth 0.001 m.
  v = 0.1;
  const double capped = ManningOutflow(p, k, q, w, 0.001, r, 0.5, 1e9, v);
  EXPECT_NEAR(v, 25 * std::pow(0.001, 0.66667) * r, 1e-15);
  EXPECT_NEAR(capped, v * w * 0.001, 1e-15);
  // An effective depth below 0.0001 m gives no flow; so does flat ground.
  v = 0.1;
  EXPECT_EQ(ManningOutflow(p, k, q, w, 0.00005, r, 0.5, 1e9, v), 0);
  EXPECT_EQ(v, 0);
  v = 0.1;
  EXPECT_EQ(ManningOutflow(p, k, q, w, 1.0, 0, 0.5, 1e9, v), 0);
}

TEST(SurfaceRoutingVelocity, ConcentrationNarrowsTheFlowAboveTheCriticalShearStress) {
  Params p = Settings();
  p.phi = 4;
  Roughness k;
  k.cultivation = 3;
  k.kLanduse = 25;
  double v1 = 0.1, v4 = 0.1;
  Params one = p;
  one.phi = 1;
  const double q1 = ManningOutflow(one, k, 0.5, 10, 1.0, 0.1, 0.5, 0.0, v1);
  const double q4 = ManningOutflow(p, k, 0.5, 10, 1.0, 0.1, 0.5, 0.0, v4);
  // Four times the depth in the rills: faster flow, the same discharge.
  EXPECT_NEAR(v4, v1 * std::pow(4.0, 0.66667 / 1.66667), 1e-9);
  EXPECT_NEAR(q4, q1, 1e-8);
  // Below the critical value nothing changes.
  double v = 0.1;
  ManningOutflow(p, k, 0.5, 10, 1.0, 0.1, 0.5, 1e9, v);
  EXPECT_NEAR(v, v1, 1e-12);
}

TEST(SurfaceRoutingVelocity, StricklerCoefficientByCultivation) {
  const Params p = Settings();
  Roughness k;
  k.kLanduse = 25;
  k.a1 = 2, k.b1 = 0.5, k.e1 = 0.3;
  k.a2 = 3, k.b2 = 0.4, k.e2 = 0.2;
  k.stemDiameter = 0.005;
  k.cropDistX = 0.3, k.cropDistY = 0.2;
  k.dragHighRe = 1.5;
  struct Case {
    const char* what;
    int type;
    double v, h, expected;
  } cases[] = {
      {"fixed roughness", 3, 0.1, 0.01, 25},
      // Re = 4e6 * 0.1 * 0.01 = 4000: first triple, 4000^0.3 / (2 * 50^0.5).
      {"conserving, low Reynolds number", 1, 0.1, 0.01, 12.0397646 / (2 * 7.0710678)},
      // Re = 4e6 * 0.5 * 0.02 = 40000: second triple, 40000^0.2 / (3 * 50^0.4).
      {"conserving, high Reynolds number", 1, 0.5, 0.02, 8.3255321 / (3 * 4.7817625)},
      {"non-conserving below the crop depth", 2, 0.1, 0.005, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.cultivation = c.type;
    EXPECT_NEAR(StricklerCoefficient(p, k, c.v, c.h, 0.5, 0.1), c.expected, 1e-6);
  }
  // Stems in the flow add resistance: smaller than the bare coefficient, still positive and finite.
  k.cultivation = 2;
  const double stems = StricklerCoefficient(p, k, 0.1, 0.05, 0.5, 0.1);
  EXPECT_GT(stems, 0.001);
  EXPECT_LT(stems, 25);
  k.stemDiameter = 0.0005;  // thinner than 1 mm: no stem resistance
  EXPECT_DOUBLE_EQ(StricklerCoefficient(p, k, 0.1, 0.05, 0.5, 0.1), 25);
}

TEST(SurfaceRoutingVelocity, SimpleRuleIsCappedOnSteepSlopes) {
  const Params p = Settings();  // cell 10 m, shortest sub-step 60 s
  EXPECT_NEAR(SimpleVelocity(p, 0.01, 1.0, 10), 10.0 / (20 * 60), 1e-15);
  EXPECT_NEAR(SimpleVelocity(p, 0.0001, 0.01, 10), 10 * std::pow(0.0001, 0.66667) * 0.01, 1e-15);
}

TEST(SurfaceRoutingVelocity, KernelsAllocateNothing) {
  const Params p = Settings();
  Roughness k;
  k.cultivation = 2;
  k.kLanduse = 25;
  k.stemDiameter = 0.005;
  k.cropDistX = 0.3, k.cropDistY = 0.2;
  const Window w = Drops({0, 0.5, 1, 0.5, 0, -1, -1, -1});
  double share[9], slope, aspect, v = 0.1;
  const long start = gAllocations.load();
  int kind = 2;
  SlopeAndAspect(w, 10, slope, aspect);
  FlowWeights(w, 1, kind, slope, aspect, 0, share);
  ManningOutflow(p, k, 0.5, 10, 1, 0.1, 0.5, 0.9, v);
#ifdef TAVREL_COUNTS_ALLOCATIONS
  EXPECT_EQ(gAllocations.load(), start);
#else
  (void)start;
#endif
}

// After method 6's first sub-step of dtMin the rest R of the soil sub-step is shared into equal sub-steps
// below the stable length, within dtMin and dtMax, that fill R exactly.
TEST(SurfaceRoutingSubstepLength, TheRestOfASoilSubstepIsFilledExactly) {
  struct Case {
    double R, stable, dtMin, dtMax, expected;
  } cases[] = {
      {3540, 1e36, 60, 600, 590},  // no moving water: the fewest sub-steps dtMax allows
      {840, 500, 60, 450, 420},    // two sub-steps below the stable 500 s
      {840, 10, 60, 450, 60},      // faster than dtMin allows: dtMin
      {840, 0, 60, 450, 60},
      {0, 500, 60, 450, 60},       // nothing left (the loop ends)
  };
  for (const Case& c : cases) {
    const double dt = surfrout::RemainingSubstep(c.R, c.stable, c.dtMin, c.dtMax);
    EXPECT_DOUBLE_EQ(dt, c.expected) << c.R << " " << c.stable;
    if (c.R > 0) {
      EXPECT_DOUBLE_EQ(c.R / dt, std::round(c.R / dt)) << c.R << " " << c.stable;
    }
  }
}

// Methods 1 to 5: a cell whose outflows over the sub-step would take more than its storage gives all of its
// storage, every outflow shrunk alike; inflows (fluxes not above 0) do not count. The fluxes below give
// 0.004 m³/s, 60 s on a cell of 100 m² take 2.4 mm.
TEST(SurfaceRoutingLimit, ACellGivesNoMoreThanItHolds) {
  const double q[9] = {0, 0.001, -0.002, 0.003, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    double storageMm, factor;
  } cases[] = {
      {"half of what the outflows would take", 1.2, 0.5},
      {"more than they take", 3.0, 1.0},
      {"exactly what they take", 2.4, 1.0},
      {"a storage below 0 gives nothing", -1.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(OutflowFactor(q, 60, 100, c.storageMm), c.factor) << c.what;
  const double none[9] = {};
  EXPECT_EQ(OutflowFactor(none, 60, 100, 0.0), 1.0) << "no outflow from a dry cell";
  EXPECT_EQ(GivenShare(6.0, 1.5), 0.25);
}

// Method 6: water falls over a face where the surface below lies under the upper cell's ground, at the rate
// (Y/X or X/Y) K (H - z) (H - below), worked by hand for an upper cell with its ground at 10 m, its level at
// 10.02 m and K 20.
TEST(SurfaceRoutingStepFace, TheRateOfHandWorkedFaces) {
  const FaceSide upper{10, 10.02, 20, false};
  struct Case {
    const char* what;
    FaceSide upper, lower;
    double X, Y;
    bool acrossColumns, step;
    double rate;
  } cases[] = {
      {"land below land, down a slope", upper, {9, 9.01, 15, false}, 10, 10, true, true, 20 * 0.02 * 1.01},
      {"a river below: its ground, not its level", upper, {9, 9.5, 15, true}, 10, 10, true, true, 20 * 0.02 * 1.02},
      {"a river below without a coefficient", upper, {9, 9, 0, true}, 10, 10, true, true, 20 * 0.02 * 1.02},
      {"a face between two cells of a row: Y/X", upper, {9, 9.01, 15, false}, 20, 10, true, true, 0.5 * 20 * 0.02 * 1.01},
      {"a face between two rows: X/Y", upper, {9, 9.01, 15, false}, 20, 10, false, true, 2 * 20 * 0.02 * 1.01},
      {"the surface below above the upper ground: a flat face", upper, {9.99, 10.01, 15, false}, 10, 10, true, false, 0},
      {"the surface below at the upper ground", upper, {9.9, 10, 15, false}, 10, 10, true, false, 0},
      {"the upper cell dry", {10, 10, 20, false}, {9, 9.01, 15, false}, 10, 10, true, false, 0},
      {"the upper cell a river", {10, 10.02, 20, true}, {9, 9.01, 15, false}, 10, 10, true, false, 0},
      {"the upper cell without a coefficient", {10, 10.02, 0, false}, {9, 9.01, 15, false}, 10, 10, true, false, 0},
      {"land below without a coefficient", upper, {9, 9.01, 0, false}, 10, 10, true, false, 0},
  };
  for (const Case& c : cases) {
    double rate = -1;
    EXPECT_EQ(StepFaceRate(c.upper, c.lower, c.X, c.Y, c.acrossColumns, rate), c.step) << c.what;
    if (c.step) {
      EXPECT_NEAR(rate, c.rate, 1e-12) << c.what;
    } else {
      EXPECT_EQ(rate, -1) << c.what << ": the rate is left alone";
    }
  }
}
