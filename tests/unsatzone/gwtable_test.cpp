// The groundwater table of the soil column: water from below filling the column and a draining baseflow
// (balances that close, the table moving across layer boundaries, the limits at the top and bottom of the
// column), irrigation pumping from the saturated part, the table position after the flow, the exchange
// across the table, the storage coefficient, and many columns with 1 and 4 threads.
#include "unsatzone/gwtable.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "unsatzone/pumping.h"
#include "testutil.h"

namespace {

using testutil::ScratchDir;

constexpr int kColumnLayers = 4;
constexpr double kThick = 0.1;   // m
constexpr double kSat = 0.45;
constexpr double kDt = 100;      // s

struct SoilFixture {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry soil;
  SoilFixture() {
    soil.code = 1;
    soil.ParseMultipleHorizons(&log,
                               "1 loam method = MultipleHorizons { layers = 4; ksat = 1e-5; theta_sat = 0.45; "
                               "theta_res = 0.05; alpha = 2.0; Par_n = 1.4; thickness = 0.1; }",
                               "MultipleHorizons");
  }
  double W(int l) const { return DrainedTheta(soil, l); }
};

// One column of four layers of 0.1 m below a surface at 10 m.
struct TableColumn {
  ColumnStorage store{kColumnLayers, 0};
  SoilColumn& a = store.column;
  double* theta = a.theta;
  double* z = a.z;
  double* in = a.inflowBelow;
  double* out = a.baseflowOut;
  explicit TableColumn(const std::vector<double>& t) {
    for (int j = 0; j <= kColumnLayers; ++j) {
      theta[j] = j ? t[size_t(j - 1)] : 0.0;
      a.thetaSat[j] = kSat;
      a.thickness[j] = kThick;
      z[j] = 10 - j * kThick;
    }
  }
  // Clears what the table steps fill.
  void Clear() {
    for (int j = 0; j <= kColumnLayers; ++j) in[j] = out[j] = a.q[j] = 0;
  }
  double Sum(const double* v) const {
    double s = 0;
    for (int j = 0; j <= kColumnLayers; ++j) s += v[j];
    return s;
  }
  double Storage() const {  // m of water
    double s = 0;
    for (int j = 1; j <= kColumnLayers; ++j) s += theta[j] * kThick;
    return s;
  }
};

TEST(GroundwaterTable, WaterFromBelowFillsTheColumnFromTheBottomUp) {
  SoilFixture fx;
  // Each unsaturated layer at 0.30 holds 0.015 m more, a rate of 1.5e-4 m/s over 100 s.
  struct Case {
    const char* what;
    std::vector<double> theta;
    double F;  // m/s entering from below
    std::vector<double> thetaAfter;
    double toSurface;  // m/s
    int level;
  };
  const Case cases[] = {
      {"stays in the lowest unsaturated layer", {0.3, 0.3, 0.3, 0.45}, 1e-4, {0.3, 0.3, 0.4, 0.45}, 0, 3},
      {"fills layer 3 and rises into layer 2", {0.3, 0.3, 0.3, 0.45}, 2e-4, {0.3, 0.35, 0.45, 0.45}, 0, 2},
      {"fills exactly one layer", {0.3, 0.3, 0.3, 0.45}, 1.5e-4, {0.3, 0.3, 0.45, 0.45}, 0, 2},
      {"overfills the column", {0.3, 0.3, 0.3, 0.45}, 1e-3, {0.45, 0.45, 0.45, 0.45}, 5.5e-4, 1},
      {"saturated column", {0.45, 0.45, 0.45, 0.45}, 3e-5, {0.45, 0.45, 0.45, 0.45}, 3e-5, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TableColumn c(k.theta);
    GroundwaterTableState t{-k.F, 4, 0.45, -0.3};
    const double before = c.Storage();
    const int h = BaseflowBeforeFlow(fx.soil, kDt, c.a, t);
    EXPECT_EQ(h, k.level);
    EXPECT_EQ(t.level, k.level);
    EXPECT_EQ(t.thetaInLevel, c.theta[size_t(h)]);
    EXPECT_EQ(t.baseflow, -k.F);  // the rate itself stays
    for (int j = 1; j <= kColumnLayers; ++j) EXPECT_NEAR(c.theta[size_t(j)], k.thetaAfter[size_t(j - 1)], 1e-12) << j;
    EXPECT_NEAR(c.in[0], k.toSurface, 1e-15);
    // Balance: what entered is in the column or at the surface, and the inflow array books all of it.
    EXPECT_NEAR(c.Sum(c.in), k.F, 1e-17);
    EXPECT_NEAR(c.Storage() - before + c.in[0] * kDt, k.F * kDt, 1e-15);
  }
}

TEST(GroundwaterTable, DrainageMovesTheTableDownLayerByLayer) {
  SoilFixture fx;
  const double w2 = fx.W(2), w3 = fx.W(3), w4 = fx.W(4);
  ASSERT_LT(w2, 0.3);
  const double room2 = (0.3 - w2) * kThick / kDt;  // m/s layer 2 can give
  const double room3 = (kSat - w3) * kThick / kDt;
  const double room4 = (kSat - w4) * kThick / kDt;
  struct Case {
    const char* what;
    double b;
    int level;
    double baseflowAfter;
  };
  const Case cases[] = {
      {"within the groundwater layer", 0.5 * room2, 2, 0.5 * room2},
      {"across one boundary", room2 + 0.25 * room3, 3, room2 + 0.25 * room3},
      {"down to the bottom layer", room2 + room3 + 0.5 * room4, 4, room2 + room3 + 0.5 * room4},
      {"more than the column holds", 2 * (room2 + room3 + room4), 4, room2 + room3 + room4},
      {"no drainage", 0.0, 2, 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TableColumn c({0.45, 0.3, 0.45, 0.45});
    GroundwaterTableState t{k.b, 1, 0, -0.1};
    const double before = c.Storage();
    const int h = BaseflowBeforeFlow(fx.soil, kDt, c.a, t);
    EXPECT_EQ(h, k.level);
    EXPECT_EQ(t.level, k.level);
    EXPECT_EQ(t.thetaInLevel, c.theta[size_t(h)]);
    EXPECT_NEAR(t.baseflow, k.baseflowAfter, 1e-17);
    // Layers above the new groundwater layer are drained exactly to w; none goes below it.
    for (int j = 2; j < h; ++j) EXPECT_NEAR(c.theta[size_t(j)], fx.W(j), 1e-15) << j;
    for (int j = 2; j <= kColumnLayers; ++j) EXPECT_GE(c.theta[size_t(j)], fx.W(j) - 1e-15) << j;
    EXPECT_EQ(c.theta[1], 0.45);  // above the table nothing drains
    // Balance: the column lost what the (lowered) baseflow carries, layer by layer.
    EXPECT_NEAR(c.Sum(c.out), t.baseflow, 1e-17);
    EXPECT_NEAR(before - c.Storage(), t.baseflow * kDt, 1e-15);
  }
}

// Irrigation pumping from the saturated part of the column: from the groundwater layer (2, holding 0.4)
// down to the last but one, each layer to its drained water content, the table falling with it; never more
// than "Max_Pumping" counts (the last layer is not reached), nothing from a column whose table was never
// placed. What the layers lost is what was pumped, layer by layer.
TEST(GroundwaterTable, PumpingTakesTheSaturatedZoneFromTheTableDown) {
  SoilFixture fx;
  const double w2 = fx.W(2), w3 = fx.W(3);
  const double in2 = 100 * (0.4 - w2), in3 = 100 * (kSat - w3);  // mm above the drained water contents
  struct Case {
    const char* what;
    double level, amount;
    double pumped;
    std::vector<double> thetaAfter;
    int levelAfter;
  };
  const Case cases[] = {
      {"within the groundwater layer", 2, 1, 1, {0.2, 0.39, kSat, kSat}, 2},
      {"across one boundary", 2, in2 + 0.5 * in3, in2 + 0.5 * in3, {0.2, w2, 0.5 * (kSat + w3), kSat}, 3},
      {"more than the column holds", 2, 1000, in2 + in3, {0.2, w2, w3, kSat}, 3},
      {"a table never placed", 0, 5, 0, {0.2, 0.4, kSat, kSat}, 0},
      {"nothing asked", 2, 0, 0, {0.2, 0.4, kSat, kSat}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TableColumn c({0.2, 0.4, kSat, kSat});
    GroundwaterTableState t{0, k.level, 0.4, -0.15};
    EXPECT_NEAR(PumpableWater(fx.soil, c.theta, int(k.level), kColumnLayers), k.level >= 1 ? in2 + in3 : 0.0, 1e-12);
    std::vector<double> taken(kColumnLayers + 1, 0.0);
    const double before = c.Storage();
    const double pumped = PumpFromColumn(fx.soil, k.amount, kColumnLayers, c.z, c.theta, t, taken.data());
    EXPECT_NEAR(pumped, k.pumped, 1e-12);
    for (int j = 1; j <= kColumnLayers; ++j) {
      EXPECT_NEAR(c.theta[j], k.thetaAfter[size_t(j - 1)], 1e-12) << j;
      if (taken[size_t(j)] > 0) {
        EXPECT_GE(c.theta[j], fx.W(j) - 1e-15) << j;  // never below the drained content
      }
    }
    EXPECT_NEAR(1000 * (before - c.Storage()), pumped, 1e-9);
    double sum = 0;
    for (double x : taken) sum += x;
    EXPECT_NEAR(sum, pumped, 1e-12);
    EXPECT_EQ(t.level, k.levelAfter);
    if (pumped == 0) {
      EXPECT_EQ(t.distance, -0.15);  // an untouched table stays where it was
      continue;
    }
    // The table stands as high in its layer as the water above the drained content fills its pores.
    const int h = k.levelAfter;
    EXPECT_EQ(t.thetaInLevel, c.theta[h]);
    const double w = fx.W(h);
    EXPECT_NEAR(t.distance, c.z[h] + (c.theta[h] - w) * kThick / (kSat - w) - c.z[0], 1e-12);
  }
}

TEST(GroundwaterTable, ExponentialBaseflowGivesTheSubbasinRateOverTheSoilSubstep) {
  SoilFixture fx;
  // QB-Red.Faktor 2 mm per step, table at the surface, 4 soil sub-steps, 3 water sub-steps of 100 s.
  const double b = ExponentialBaseflow(2.0, 0.7, 0.0, 4, 1000 * kDt, 3);
  EXPECT_DOUBLE_EQ(b * 1000 * kDt * 3 * 4, 2.0);
  EXPECT_DOUBLE_EQ(ExponentialBaseflow(2.0, 0.7, -1.5, 4, 1000 * kDt, 3), b * std::exp(-1.05));
  // A wet column gives it all: three water sub-steps drain 0.5 mm.
  TableColumn c({0.45, 0.45, 0.45, 0.45});
  GroundwaterTableState t{b, 1, kSat, 0};
  double given = 0;
  for (int i = 0; i < 3; ++i) {
    c.Clear();
    t.baseflow = b;
    BaseflowBeforeFlow(fx.soil, kDt, c.a, t);
    given += t.baseflow * 1000 * kDt;
  }
  EXPECT_NEAR(given, 0.5, 1e-12);
}

TEST(GroundwaterTable, PositionAfterTheFlow) {
  SoilFixture fx;
  const double w2 = fx.W(2);
  const double z1 = 9.9, z2 = 9.8;  // boundaries of layer 2
  struct Case {
    const char* what;
    std::vector<double> theta;  // after the flow
    int h;
    double thetaInLevel;
    double qTop;  // flux across the top of layer h, positive upward
    double thetaInLevelAfter;
    double position;
  };
  const double mid = (w2 + kSat) / 2;
  const Case cases[] = {
      {"saturated column: at the surface", {0.45, 0.45, 0.45, 0.45}, 1, 0.45, 0, 0.45, 10.0},
      {"layer nearly saturated: at its top", {0.3, 0.45, 0.45, 0.45}, 2, 0.44995, 0, 0.44995, z1},
      {"layer at w: at its bottom", {0.3, 0.3, 0.45, 0.45}, 2, w2, 0, w2, z2},
      {"half way between w and saturation", {0.3, 0.3, 0.45, 0.45}, 2, mid, 0, mid, z2 + kThick / 2},
      // 1e-5 m/s leaving upward over 100 s lowers the content by 0.01.
      {"outflow lowers the content", {0.3, 0.3, 0.45, 0.45}, 2, mid, 1e-5, mid - 0.01,
       z2 + (mid - 0.01 - w2) * kThick / (kSat - w2)},
      {"outflow stops at w", {0.3, 0.3, 0.45, 0.45}, 2, w2 + 0.001, 1e-5, w2, z2},
      {"inflow leaves the content", {0.3, 0.3, 0.45, 0.45}, 2, mid, -1e-5, mid, z2 + kThick / 2},
      {"layer 1 not saturated", {0.3, 0.45, 0.45, 0.45}, 1, 0.45, 0, 0.45, 10.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TableColumn c(k.theta);
    c.a.q[k.h - 1] = k.qTop;
    GroundwaterTableState t{0, double(k.h), k.thetaInLevel, -0.25};
    const TableMove m = TableAfterFlow(fx.soil, k.h, kDt, c.a, t);
    EXPECT_DOUBLE_EQ(m.oldPosition, 9.75);
    EXPECT_NEAR(t.thetaInLevel, k.thetaInLevelAfter, 1e-15);
    EXPECT_NEAR(m.newPosition, k.position, 1e-12);
    EXPECT_NEAR(t.distance, k.position - 10.0, 1e-12);
    EXPECT_GE(m.newPosition, c.z[size_t(k.h)]);
  }
}

// The table of a column without groundwater model, worked by hand on the four layers of 0.1 m (middles at
// 9.95, 9.85, 9.75, 9.65 m): that suction below the middle of the lowest unsaturated layer, never below the
// saturated layer under it (its middle less its suction: a layer 3 mm above the table still counts as
// saturated), at the bottom when every layer is unsaturated, at the surface when none is; and the store below
// it, the water above the drained contents of each layer's part below the table.
TEST(GroundwaterTable, TableBySuctionAndTheStoreBelowIt) {
  SoilFixture fx;
  const auto at = [&](double suction) { return fx.soil.ThetaFromSuction(1, suction); };
  const double w = fx.W(1);
  struct Case {
    const char* what;
    std::vector<double> theta;
    int level;
    double table;
  };
  const Case cases[] = {
      {"every layer saturated: the surface", {kSat, kSat, kSat, kSat}, 1, 10.0},
      {"layer 2 at rest on a table 2 cm below its middle", {at(0.12), at(0.02), kSat, kSat}, 2, 9.83},
      {"layer 2 dried below the head of layer 3: at layer 3's middle", {at(0.4), at(0.3), kSat, kSat}, 2, 9.75},
      {"layer 3 3 mm above the table, still saturated", {at(0.4), at(0.3), at(0.003), kSat}, 2, 9.747},
      {"no layer saturated: at most the bottom", {at(1.3), at(1.2), at(1.1), at(1.0)}, 4, 9.6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TableColumn c(k.theta);
    EXPECT_EQ(GroundwaterLayerOf(c.a), k.level);
    EXPECT_NEAR(TableBySuction(fx.soil, c.a), k.table, 1e-9);
    GroundwaterTableState t{0, 1, 0, -0.35};
    const TableMove m = TableAfterFlowBySuction(fx.soil, c.a, t);
    EXPECT_EQ(t.level, k.level);
    EXPECT_EQ(t.thetaInLevel, c.theta[size_t(k.level)]);
    EXPECT_NEAR(m.oldPosition, 9.65, 1e-12);
    EXPECT_NEAR(t.distance, k.table - 10.0, 1e-9);
    double below = 0;  // m
    for (int j = 1; j <= kColumnLayers; ++j)
      below += std::max(0.0, c.theta[size_t(j)] - w) * std::clamp(k.table - c.z[size_t(j)], 0.0, kThick);
    EXPECT_NEAR(StoreBelowTable(fx.soil, c.a, k.table), below, 1e-15);
  }
}

// The recharge of a water sub-step is the change of the saturated zone's store (the water its layers hold
// above their drained content, from the lowest unsaturated layer down) plus what left the zone otherwise:
// the baseflow, water from below that rose to the surface and the river exchange of the layers at and
// below the table; worked by hand for 100 s.
TEST(GroundwaterTable, RechargeIsTheChangeOfTheSaturatedStorePlusItsOutflow) {
  SoilFixture fx;
  const double w = fx.W(1);  // the same soil in every layer
  TableColumn c({0.3, 0.4, 0.45, 0.45});
  EXPECT_NEAR(SaturatedStore(fx.soil, c.a, 2), 0.1 * (0.4 - w + 2 * (0.45 - w)), 1e-15);
  EXPECT_NEAR(SaturatedStore(fx.soil, c.a, 1), 0.1 * (0.3 - w + 0.4 - w + 2 * (0.45 - w)), 1e-15);
  c.theta[2] = 0.5 * w;  // a layer below its drained content holds nothing to drain
  EXPECT_NEAR(SaturatedStore(fx.soil, c.a, 2), 0.1 * 2 * (0.45 - w), 1e-15);
  EXPECT_EQ(GroundwaterLayerOf(c.a), 2);

  TableExchange in;
  in.layer = 2;
  in.dt = kDt;
  in.storeBefore = 0.050;
  in.storeAfter = 0.047;  // 3 mm less
  EXPECT_NEAR(GroundwaterTableExchange(c.a, in), -3.0, 1e-12);
  // 1e-6 m/s of baseflow over 100 s is 0.1 mm; 2e-6 m/s fed from below rose to the surface (the baseflow is
  // then negative, and only what stayed in the column counts); the river counts at and below layer 2 only.
  in.baseflow = 1e-6;
  EXPECT_NEAR(GroundwaterTableExchange(c.a, in), -2.9, 1e-12);
  in.baseflow = -3e-6;
  c.in[0] = 2e-6;
  EXPECT_NEAR(GroundwaterTableExchange(c.a, in), -3.1, 1e-12);
  c.a.riverOut[1] = 5e-6;
  c.a.riverOut[3] = 4e-6;
  c.a.riverIn[2] = 1e-6;
  EXPECT_NEAR(GroundwaterTableExchange(c.a, in), -2.8, 1e-12);
  // With an external table: the flux into the groundwater layer from above.
  in.externalTable = true;
  c.a.q[1] = -2e-6;
  EXPECT_NEAR(GroundwaterTableExchange(c.a, in), 0.2, 1e-12);
  in.layer = 1;
  EXPECT_EQ(GroundwaterTableExchange(c.a, in), 0.0);

  EXPECT_EQ(SplitRecharge(3).percolation, 3);
  EXPECT_EQ(SplitRecharge(3).capillaryRise, 0);
  EXPECT_EQ(SplitRecharge(-2).capillaryRise, -2);
  EXPECT_EQ(SplitRecharge(-2).percolation, 0);
}

TEST(GroundwaterTable, StorageCoefficientIsTheDrainablePorosityAtLeastOnePercent) {
  SoilFixture fx;
  TableColumn c({0.45, 0.3, 0.449, 0.45});
  EXPECT_DOUBLE_EQ(StorageCoefficient(fx.soil, 2, c.a, {9.85, 9.84}), kSat - fx.W(2));
  EXPECT_DOUBLE_EQ(StorageCoefficient(fx.soil, 2, c.a, {9.84, 9.85}), kSat - 0.3);
  EXPECT_DOUBLE_EQ(StorageCoefficient(fx.soil, 3, c.a, {9.74, 9.75}), 0.01);
}

// The table steps of many columns of different wetness and baseflow, every row with its own work arrays.
std::vector<double> RunColumns(const SoilTableEntry& soil, int threads) {
  constexpr int rows = 40, cols = 50;
  std::vector<double> result(size_t(rows * cols * 4));
  omp_set_num_threads(threads);
#pragma omp parallel for schedule(runtime)
  for (int r = 0; r < rows; ++r) {
    TableColumn c({0, 0, 0, 0});
    for (int col = 0; col < cols; ++col) {
      const int k = r * cols + col;
      for (int j = 1; j <= kColumnLayers; ++j) c.theta[j] = 0.25 + 0.2 * std::fmod(0.37 * k * j, 1.0);
      c.Clear();
      for (int j = 0; j <= kColumnLayers; ++j) c.a.q[j] = 1e-6 * std::sin(k + j);
      GroundwaterTableState t{3e-4 * std::sin(0.1 * k), 1, 0, -0.2};
      const int h = BaseflowBeforeFlow(soil, kDt, c.a, t);
      const TableMove m = TableAfterFlow(soil, h, kDt, c.a, t);
      double* out = &result[size_t(4 * k)];
      out[0] = t.baseflow;
      out[1] = t.thetaInLevel;
      out[2] = t.distance;
      out[3] = StorageCoefficient(soil, h, c.a, m) + c.Storage();
    }
  }
  return result;
}

TEST(GroundwaterTable, OneThreadEqualsFourThreads) {
  SoilFixture fx;
  const int saved = omp_get_max_threads();
  const std::vector<double> one = RunColumns(fx.soil, 1);
  const std::vector<double> four = RunColumns(fx.soil, 4);
  omp_set_num_threads(saved);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], four[i]) << i;
}

}  // namespace
