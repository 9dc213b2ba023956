#include "lateral/gwflow_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "threads.h"

namespace {

// Dense Gaussian elimination with partial pivoting: an independent solution of the same system.
std::vector<double> DenseSolve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (size_t i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  return x;
}

TEST(GwflowKernels, ThomasSolveMatchesDenseEliminationOfTheSameSystem) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int size : {1, 2, 3, 7, 60}) {
    const int m = size - 1;
    // The groundwater matrix: negative diagonal (storage plus both conductances), positive off-diagonals.
    const size_t n = size_t(size);
    std::vector<double> sub(n, 0.0), diag(n, 0.0), sup(n, 0.0), rhs(n, 0.0), x(n, 0.0);
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    for (int k = 0; k < size; ++k) {
      sub[size_t(k)] = k > 0 ? u(rng) : 0.0;
      sup[size_t(k)] = k < m ? u(rng) : 0.0;
      diag[size_t(k)] = -(sub[size_t(k)] + sup[size_t(k)] + 0.01 + u(rng));
      rhs[size_t(k)] = 100 * u(rng) - 50;
      a[size_t(k)][size_t(k)] = diag[size_t(k)];
      if (k > 0) a[size_t(k)][size_t(k - 1)] = sub[size_t(k)];
      if (k < m) a[size_t(k)][size_t(k + 1)] = sup[size_t(k)];
    }
    const std::vector<double> expected = DenseSolve(a, rhs);
    gwflow::ThomasSolve(sub.data(), diag.data(), sup.data(), rhs.data(), x.data(), m);
    for (int k = 0; k < size; ++k) EXPECT_NEAR(x[size_t(k)], expected[size_t(k)], 1e-9 * (1 + std::fabs(expected[size_t(k)]))) << size << " " << k;
  }
}

TEST(GwflowKernels, LeakageFollowsTheGradientLimitedToOneMetre) {
  struct Case {
    double hu, hl, tl, k, expected;
  };
  const Case cases[] = {
      {10.0, 10.5, 9.0, 1e-6, 0.5e-6},   // upward: lower head higher
      {10.0, 13.0, 9.0, 1e-6, 1e-6},     // 3 m acts like 1 m
      {10.0, 5.0, 5.0, 1e-6, -1e-6},     // lower layer filled to its top: upper minus lower head, limited
      {9.5, 8.0, 9.0, 1e-6, -0.5e-6},    // lower layer not filled: driven by the upper head above its top
      {8.5, 8.0, 9.0, 1e-6, 0.0},        // upper head below the lower top: no seepage
      {12.0, 8.0, 9.0, 2e-6, -2e-6},     // 3 m above the lower top acts like 1 m
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(gwflow::Leakage(c.hu, c.hl, c.tl, c.k), c.expected) << c.hu << " " << c.hl;
}

// The water two layers exchange in a sub-step on their own: a fixed head (storage infinity) draws the other
// layer towards it as exp(-k t / S); two fixed heads pass the limited rate all through; seepage into an
// unfilled lower layer fills it to its top and then goes on with the heads, never past their common head.
// The relaxation's form of it, conductance · (end difference) + rate, gives two layers on their own just
// that water, also where the soil column above can give less.
TEST(GwflowKernels, LeakageOverASubstepAndItsLinearForm) {
  const double inf = std::numeric_limits<double>::infinity(), dt = 3600;
  // A fixed upper head 0.5 m below a lower layer of 1e-4: 1e-4 · 0.5 · (1 - exp(-1e-8 · 3600 / 1e-4)).
  EXPECT_NEAR(gwflow::LeakageExchange(10.0, 10.5, 9.0, inf, 1e-4, 1e-8, dt), 0.5e-4 * -std::expm1(-0.36), 1e-18);
  EXPECT_DOUBLE_EQ(gwflow::LeakageExchange(10.0, 13.0, 9.0, inf, inf, 1e-8, dt), 1e-8 * dt);
  struct Case {
    double hu, hl, tl, su, sl, k, canGive;
  };
  const Case cases[] = {
      {10.0, 10.5, 9.0, 0.1, 1e-3, 1e-6, inf},   // upward, confined below
      {10.0, 7.0, 9.0, 0.1, 1e-3, 1e-5, inf},    // seeps in, fills the lower layer to its top within the hour
      {10.0, 7.0, 9.0, 0.1, 1e-3, 1e-5, 0.001},  // the same from a column that can give 1 mm
      {12.0, 9.5, 9.0, 0.2, 1e-6, 1e-3, inf},    // 2.5 m down into a layer of 1e-6
      {9.5, 8.0, 9.0, 0.1, 1e-2, 1e-7, inf},     // seeps in slowly
      {8.5, 8.0, 9.0, 0.1, 1e-2, 1e-7, inf},     // the upper head below the lower top: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hu << " " << c.hl << " " << c.su << " " << c.sl << " " << c.k);
    const double w = std::max(gwflow::LeakageExchange(c.hu, c.hl, c.tl, c.su, c.sl, c.k, dt), -c.canGive);
    const double hu = c.hu + w / c.su, hl = c.hl - w / c.sl;
    EXPECT_GE((hl - hu) * (c.hl - c.hu), -1e-12);  // not past the common head
    EXPECT_LE(std::fabs(w), c.k * dt * (1 + 1e-12));  // at most the limited rate
    if (c.hl < c.tl && c.hu < c.tl) {
      EXPECT_EQ(w, 0.0);
    }
    // Two layers on their own with the linear form.
    const gwflow::LeakageTerms t = gwflow::LeakageLinearised(c.hu, c.hl, c.tl, c.su, c.sl, c.k, dt, c.canGive);
    const double s = c.su * c.sl / (c.su + c.sl);
    const double leak = (t.conductance * (c.hl - c.hu) + t.rate) / (1 + t.conductance * dt / s);
    EXPECT_NEAR(leak * dt, w, 1e-12 * std::max(1.0, std::fabs(c.hl - c.hu)));
    EXPECT_GE(t.conductance, 0.5 * c.k);
    EXPECT_LE(t.conductance, c.k);
  }
}

// The soil column of a fixed head exchanges with it through the cell's own conductance, 4 T (1/dx² + 1/dy²)
// per square metre, its head moving with the water it gives: exponentially towards the fixed head, by its
// drainable porosity in the ground and by 1 in its pond above it, never past the head. As the exact
// solution of the store on its own, the water of an hour is the same in one sub-step as in sixty, each
// starting where the one before left the store; a pond that a lake keeps at its level gives in an hour
// what the rate at that level gives, whatever the number of sub-steps (drained to the head at once every
// sub-step, it gave S times the difference per sub-step: 13 mm each at the example's outlet).
TEST(GwflowKernels, AColumnApproachesItsFixedHeadAtTheRateOfItsConductance) {
  // 1.5 m of saturated thickness, 1e-4 and 2e-4 m/s on a cell of 100 m by 50 m.
  EXPECT_DOUBLE_EQ(gwflow::OwnColumnConductance(1e-4, 2e-4, 100, 50, 1.5), 4 * 1.5 * (1e-4 / 1e4 + 2e-4 / 2500));
  EXPECT_EQ(gwflow::OwnColumnConductance(1e-4, 1e-4, 100, 100, 0.0), 0.0);  // a drained column passes nothing
  struct Case {
    const char* what;
    double h0, fixed, below, c, expected;  // the ground at 10 m; above it the pond stores by 1
  };
  const double dt = 3600;
  auto decay = [](double x) { return -std::expm1(-x); };
  const double pondDrained = std::log(1.3 / 1.0) / 1e-3;  // s until a 0.3 m pond 1.3 m above it is gone
  const Case cases[] = {
      {"drains in the ground", 7, 5, 0.1, 8e-8, 0.1 * 2 * decay(8e-8 * dt / 0.1)},
      {"fills in the ground", 5, 6.5, 0.1, 6e-5, -0.1 * 1.5 * decay(6e-5 * dt / 0.1)},
      {"a pond stays above the ground", 10.3, 9, 0.01, 1e-7, 1.3 * decay(1e-7 * dt)},
      {"a pond runs dry, then the ground drains", 10.3, 9, 0.01, 1e-3,
       0.3 + 0.01 * 1.0 * decay(1e-3 * (dt - pondDrained) / 0.01)},
      {"fills up to the ground, then stands on it", 9.5, 10.5, 0.1, 1e-3,
       -0.1 * 0.5 - 0.5 * decay(1e-3 * (dt - 0.1 / 1e-3 * std::log(2.0)))},
      {"at the fixed head", 9, 9, 0.1, 1e-3, 0.0},
      {"no conductance", 9, 8, 0.1, 0.0, 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const double w = gwflow::ApproachFixedHead(k.h0, k.fixed, 10, k.below, 1.0, k.c, dt);
    EXPECT_NEAR(w, k.expected, 1e-12);
    // The store on its own, in 60 sub-steps: the same water, never past the head.
    auto water = [&](double h) { return h <= 10 ? k.below * h : k.below * 10 + (h - 10); };
    auto head = [&](double v) { return v <= k.below * 10 ? v / k.below : 10 + (v - k.below * 10); };
    double h = k.h0, given = 0;
    for (int i = 0; i < 60; ++i) {
      const double part = gwflow::ApproachFixedHead(h, k.fixed, 10, k.below, 1.0, k.c, dt / 60);
      given += part;
      h = head(water(h) - part);
      EXPECT_GE((h - k.fixed) * (k.h0 - k.fixed), -1e-12) << i;
    }
    EXPECT_NEAR(given, w, 1e-9 * std::max(1.0, std::fabs(w)));
  }
  // A lake keeps its pond 1.3 m above the head: every sub-step starts there again.
  double hour[2] = {};
  const int counts[2] = {1, 60};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < counts[k]; ++i)
      hour[k] += gwflow::ApproachFixedHead(10.3, 9, 10, 0.01, 1.0, 1.12e-7, dt / counts[k]);
  EXPECT_NEAR(hour[0], hour[1], 1e-3 * hour[1]);
  EXPECT_NEAR(hour[1], 1.12e-7 * 1.3 * dt, 1e-3 * hour[1]);
}

TEST(GwflowKernels, DerivedHeadNamesAndAdaptiveFactor) {
  EXPECT_EQ(gwflow::DerivedHeadFileName("heads1.asc", "_old"), "heads1_old.asc");
  EXPECT_EQ(gwflow::DerivedHeadFileName("heads1", "_oldold"), "heads1_oldold");
  EXPECT_EQ(gwflow::DerivedHeadFileName("dir.v2/heads.1.asc", "_olditer"), "dir.v2/heads.1_olditer.asc");
  // A dot in a directory is no extension: the suffix goes at the end of the file name.
  EXPECT_EQ(gwflow::DerivedHeadFileName("./heads", "_old"), "./heads_old");
  EXPECT_EQ(gwflow::DerivedHeadFileName("../in.d/heads1", "_oldold"), "../in.d/heads1_oldold");
  EXPECT_EQ(gwflow::DerivedHeadFileName("./in.d/heads1.asc", "_old"), "./in.d/heads1_old.asc");
  EXPECT_EQ(gwflow::AdaptiveFactor(5.0, 5.0, 7.0), 1.0);   // no previous change
  EXPECT_EQ(gwflow::AdaptiveFactor(4.0, 5.0, 5.5), 1.5);   // changes in the same direction accelerate
  EXPECT_EQ(gwflow::AdaptiveFactor(4.0, 5.0, 8.0), 2.0);   // at most 2
  EXPECT_EQ(gwflow::AdaptiveFactor(4.0, 5.0, 3.0), 1.0);   // a reversal falls back to 1
  EXPECT_EQ(gwflow::FaceTransmissivity(1.0, 3.0), 1.5);
  EXPECT_EQ(gwflow::FaceTransmissivity(0.0, 0.0), 0.0);
}

// A box of cells for the tracer mixing, with the grids the mixing works on: the concentrations of every
// tracer and layer (rows from the row above the box, columns 0 .. columns + 1) and the water after.
struct MixBoxFixture {
  gwflow::CellBox box;
  gwflow::MixFlows flows;
  int tracers;
  std::vector<std::vector<double>> cells;       // per grid (tracers · layers concentrations, then layers)
  std::vector<std::vector<double*>> rowPointers;  // per grid, by the row number of the box
  std::vector<double**> grids;

  MixBoxFixture(int layers, long firstRow, long lastRow, long columns, int tracerCount)
      : box{layers, firstRow, lastRow, columns}, tracers(tracerCount) {
    flows.Size(box);
    cells.assign(size_t(tracers + 1) * size_t(layers), std::vector<double>(size_t(lastRow + 1) * Width(), 0.0));
    PointAtCells();
  }
  MixBoxFixture(const MixBoxFixture& o) : box(o.box), flows(o.flows), tracers(o.tracers), cells(o.cells) {
    PointAtCells();
  }
  MixBoxFixture& operator=(const MixBoxFixture&) = delete;
  size_t Width() const { return size_t(box.columns) + 2; }
  void PointAtCells() {
    rowPointers.assign(cells.size(), std::vector<double*>(size_t(box.lastRow + 1), nullptr));
    grids.clear();
    for (size_t g = 0; g < cells.size(); ++g) {
      for (long r = 0; r <= box.lastRow; ++r) rowPointers[g][size_t(r)] = cells[g].data() + size_t(r) * Width();
      grids.push_back(rowPointers[g].data());
    }
  }
  double& C(int t, int L, long r, long c) { return grids[size_t(t * box.layers + L - 1)][r][c]; }
  double& After(int L, long r, long c) { return grids[size_t((tracers * box.layers) + L - 1)][r][c]; }
  size_t Node(int L, long r, long c) const { return box.Node(L, r, c); }
  char& Mixed(long r, long c) { return flows.mixed[size_t(r - box.firstRow) * size_t(box.columns) + size_t(c - 1)]; }
  // q m³ flow from the cell (L, r, c) to its neighbour (L2, r2, c2), the row above the box included.
  void Flow(int L, long r, long c, int L2, long r2, long c2, double q) {
    const long m = box.columns;
    if (L2 == L + 1) flows.below[Node(L, r, c)] = -q;
    else if (L2 == L - 1) flows.below[Node(L2, r2, c2)] = q;
    else if (c2 == c + 1) flows.east[Node(L, r, c)] = -q;
    else if (c2 == c - 1) flows.east[Node(L, r2, c2)] = q;
    else if (r < box.firstRow) flows.northEdge[size_t(L - 1) * size_t(m) + size_t(c - 1)] = -q;
    else if (r2 < box.firstRow) flows.northEdge[size_t(L - 1) * size_t(m) + size_t(c - 1)] = q;
    else if (r2 == r + 1) flows.south[Node(L, r, c)] = -q;
    else flows.south[Node(L, r2, c2)] = q;
  }
  void Mix(gwflow::MixWork& work) {
    work.Size(box);
    gwflow::MixInFlowOrder(box, flows, grids.data(), tracers, grids.data() + tracers * box.layers, work);
  }
};

// Hand-computed mixtures. Every cell's water leaves with the concentration it mixed to, X = (C V + sum of
// X_source Q_in) / (V + sum of Q_in), and what a cell holds after is V plus everything across its faces. The
// second tracer is 1 everywhere and stays 1: equal concentrations mix to themselves.
TEST(GwflowKernels, TracersMixInTheOrderOfTheFlow) {
  struct Cell {
    int L;
    long r, c;
    double water, conc;
    bool mixed;
    double mixedConc, after;
  };
  struct Flow {
    int L;
    long r, c;
    int L2;
    long r2, c2;
    double q;
  };
  struct Case {
    const char* what;
    int layers;
    long firstRow, lastRow, columns;
    std::vector<Cell> cells;
    std::vector<Flow> flows;
    double above;  // concentration of the row above the box
  };
  const Case cases[] = {
      // 10 · 1 / 1; (0 · 1 + 10 · 1) / 2; (0 · 2 + 5 · 2) / 4
      {"along a row to the east", 1, 1, 1, 3,
       {{1, 1, 1, 1, 10, true, 10, 0}, {1, 1, 2, 1, 0, true, 5, 0}, {1, 1, 3, 2, 0, true, 2.5, 4}},
       {{1, 1, 1, 1, 1, 2, 1}, {1, 1, 2, 1, 1, 3, 2}}, 0},
      {"up a column of rows, against the order of the cells", 1, 1, 3, 1,
       {{1, 3, 1, 1, 10, true, 10, 0}, {1, 2, 1, 1, 0, true, 5, 0}, {1, 1, 1, 2, 0, true, 2.5, 4}},
       {{1, 3, 1, 1, 2, 1, 1}, {1, 2, 1, 1, 1, 1, 2}}, 0},
      // A circle through two layers, a unit of water across every face: X_a = (15 + X_d) / 2,
      // X_b = X_a / 2, X_c = X_b / 2, X_d = X_c / 2, so X_a = 8, 4, 2, 1; the 15 units stay in the circle.
      {"around a circle through two layers", 2, 1, 1, 2,
       {{1, 1, 1, 1, 15, true, 8, 1}, {1, 1, 2, 1, 0, true, 4, 1}, {2, 1, 2, 1, 0, true, 2, 1},
        {2, 1, 1, 1, 0, true, 1, 1}},
       {{1, 1, 1, 1, 1, 2, 1}, {1, 1, 2, 2, 1, 2, 1}, {2, 1, 2, 2, 1, 1, 1}, {2, 1, 1, 1, 1, 1, 1}}, 0},
      // (2 · 1 + 6 · 3) / 4
      {"from the row above the box", 1, 2, 2, 1, {{1, 2, 1, 1, 2, true, 5, 4}}, {{1, 1, 1, 1, 2, 1, 3}}, 6},
      // The middle cell does not mix: it keeps 8 and passes it on; (0 + 8 · 1) / 2.
      {"past a cell that does not mix", 1, 1, 1, 3,
       {{1, 1, 1, 1, 4, true, 4, 0}, {1, 1, 2, 1, 8, false, 8, -1}, {1, 1, 3, 1, 0, true, 4, 2}},
       {{1, 1, 1, 1, 1, 2, 1}, {1, 1, 2, 1, 1, 3, 1}}, 0},
      {"in a cell without water and inflow", 1, 1, 1, 1, {{1, 1, 1, 0, 7, true, 7, 0}}, {}, 0},
  };
  for (const int threads : {1, 4}) {
    const testutil::ScopedThreads team(threads);
    for (const Case& k : cases) {
      MixBoxFixture b(k.layers, k.firstRow, k.lastRow, k.columns, 2);
      for (long c = 1; c <= k.columns && k.firstRow > 1; ++c) {
        b.C(0, 1, k.firstRow - 1, c) = k.above;
        b.C(1, 1, k.firstRow - 1, c) = 1;
      }
      for (const Cell& x : k.cells) {
        b.flows.water[b.Node(x.L, x.r, x.c)] = x.water;
        b.Mixed(x.r, x.c) = x.mixed;
        b.C(0, x.L, x.r, x.c) = x.conc;
        b.C(1, x.L, x.r, x.c) = 1;
        b.After(x.L, x.r, x.c) = -1;
      }
      for (const Flow& f : k.flows) b.Flow(f.L, f.r, f.c, f.L2, f.r2, f.c2, f.q);
      gwflow::MixWork work;
      b.Mix(work);
      for (const Cell& x : k.cells) {
        EXPECT_NEAR(b.C(0, x.L, x.r, x.c), x.mixedConc, 1e-12) << k.what << ", layer " << x.L << " row " << x.r << " column " << x.c << ", " << threads << " threads";
        EXPECT_NEAR(b.C(1, x.L, x.r, x.c), 1.0, 1e-14) << k.what << ", layer " << x.L << " row " << x.r << " column " << x.c;
        EXPECT_EQ(b.After(x.L, x.r, x.c), x.after) << k.what << ", layer " << x.L << " row " << x.r << " column " << x.c;
      }
    }
  }
}

// A soil column of four layers of 0.1 m (saturated at 0.4, drained at 0.3), 25, 35, 40 and 40 mm of water,
// groundwater layer 2 (its lowest unsaturated layer), whose layer 1 mixed to 2 mg/l: its layers from 2 down
// hold 2 mg/l in the water they hold, 115 mm, whatever they held (a tracer held as an amount, mg/l times mm:
// from 10, 20, 90, 50 to 10, 70, 80, 80; one that evaporates, as the concentrations of the layers' water: from
// 1, 3, 3, 3 to 1, 2, 2, 2), the layer above as it was; the exchange's water takes its tracer at 2 mg/l with
// it as the column moves it. Tracer the mixing did not count (a column that owes groundwater all the water
// below its table: 11.5 mg/l times mm) stays with the store, by the layers' water (amounts); the
// concentrations of the water are the mixing's. A store without water keeps its tracer in its deepest layer.
TEST(GwflowKernels, TheSoilColumnsTracerAfterTheMixing) {
  SoilTableEntry soil;
  soil.layerCount = 4;
  soil.thickness.assign(5, 0.1);
  soil.theta_sat.assign(5, 0.4);
  soil.retention.resize(5);
  for (auto& r : soil.retention) r.drainedTheta = 0.3;
  const double theta[5] = {0, 0.25, 0.35, 0.4, 0.4};
  const gwflow::ColumnLayers layers = gwflow::LayersOfColumn(soil, 4);
  const double* d = layers.thickness.data();
  EXPECT_EQ(gwflow::ColumnGroundwaterLayer(soil, theta, 4), 2);
  EXPECT_EQ(gwflow::ColumnGroundwaterLayer(layers, theta, 4), 2);
  // A column deeper than its soil type repeats the type's last layer.
  SoilTableEntry shallow = soil;
  shallow.layerCount = 3;
  EXPECT_EQ(gwflow::LayersOfColumn(shallow, 5).thickness, (std::vector<double>{0, 0.1, 0.1, 0.1, 0.1, 0.1}));
  EXPECT_NEAR(gwflow::SaturatedWater(d, theta, 4, 2), 0.115, 1e-15);
  struct Case {
    double keptMm;  // mg/l times mm
    std::vector<double> amounts, concentrations;  // layers 1..4
  };
  const Case cases[] = {{0, {10, 70, 80, 80}, {1, 2, 2, 2}}, {11.5, {10, 73.5, 84, 84}, {1, 2, 2, 2}}};
  for (const Case& k : cases) {
    double amounts[5] = {0, 10, 20, 90, 50}, concentrations[5] = {0, 1, 3, 3, 3};
    gwflow::ColumnTracerAfterMixing(d, theta, 4, 2, 0.115, 2.0, k.keptMm / 1000, false, amounts);
    gwflow::ColumnTracerAfterMixing(d, theta, 4, 2, 0.115, 2.0, 0.0, true, concentrations);
    for (int j = 1; j <= 4; ++j) {
      EXPECT_NEAR(amounts[j], k.amounts[size_t(j - 1)], 1e-12) << k.keptMm << " " << j;
      EXPECT_NEAR(concentrations[j], k.concentrations[size_t(j - 1)], 1e-14) << k.keptMm << " " << j;
    }
  }
  const double amounts0[5] = {0, 10, 70, 80, 80}, concentrations0[5] = {0, 1, 3, 3, 3};
  EXPECT_NEAR(gwflow::SaturatedTracer(d, theta, 4, 2, false, amounts0), 0.230, 1e-15);
  EXPECT_NEAR(gwflow::SaturatedTracer(d, theta, 4, 2, true, concentrations0), 0.345, 1e-15);
  // A store without water keeps the tracer it holds (`kept`), in its deepest layer.
  const double dry[5] = {0, 0.1, 0, 0, 0};
  double amounts[5] = {0, 1, 0, 0, 0};
  gwflow::ColumnTracerAfterMixing(d, dry, 4, 3, 0.0, 2.0, 0.005, false, amounts);
  EXPECT_EQ(amounts[4], 5.0);
  EXPECT_EQ(amounts[1] + amounts[2] + amounts[3], 1.0);
}

// A box of three layers whose lateral flow runs down random heads and whose leakage runs up or down at
// random, so that circles of flow cross the layers; some cells do not mix, and water enters and leaves
// across the box's first row. The mixture is the same bit for bit on one thread and on four, and the
// tracer the mixing cells hold afterwards is what they held, plus what came in from cells that do not mix
// and from the row above, less what went out to cells that do not mix.
TEST(GwflowKernels, TracerMixingIsTheSameOnAnyNumberOfThreadsAndKeepsTheMass) {
  const int layers = 3, tracers = 2;
  const long firstRow = 2, lastRow = 31, columns = 25;
  struct Flow {
    int L;
    long r, c;
    int L2;
    long r2, c2;
    double q;
  };
  std::mt19937 rng(62);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  MixBoxFixture start(layers, firstRow, lastRow, columns, tracers);
  std::vector<Flow> flows;
  auto head = [](int L, long r, long c) { return std::sin(0.7 * double(r) + 1.3 * double(L)) + std::cos(0.45 * double(c * L)); };
  for (int L = 1; L <= layers; ++L)
    for (long r = firstRow - 1; r <= lastRow; ++r)
      for (long c = 1; c <= columns; ++c) {
        for (int t = 0; t < tracers; ++t) start.C(t, L, r, c) = 10 * u(rng);
        if (r < firstRow) continue;
        start.flows.water[start.Node(L, r, c)] = 0.5 + u(rng);
        if (L == 1) start.Mixed(r, c) = u(rng) < 0.9;
        // Lateral flow runs from the higher head to the lower one.
        auto lateral = [&](long r2, long c2) {
          const double d = head(L, r, c) - head(L, r2, c2), q = u(rng) * std::fabs(d);
          if (d > 0) flows.push_back({L, r, c, L, r2, c2, q});
          else flows.push_back({L, r2, c2, L, r, c, q});
        };
        if (c < columns) lateral(r, c + 1);
        if (r < lastRow) lateral(r + 1, c);
        if (r == firstRow) lateral(r - 1, c);
        if (L < layers) {
          const double q = u(rng);
          if (u(rng) < 0.5) flows.push_back({L, r, c, L + 1, r, c, q});
          else flows.push_back({L + 1, r, c, L, r, c, q});
        }
      }
  for (const Flow& f : flows) start.Flow(f.L, f.r, f.c, f.L2, f.r2, f.c2, f.q);

  MixBoxFixture one = start, four = start;
  gwflow::MixWork work;
  {
    const testutil::ScopedThreads team(1);
    one.Mix(work);
  }
  EXPECT_EQ(work.index.size(), start.box.Nodes()) << "the box has circles of flow";
  {
    const testutil::ScopedThreads team(4);
    four.Mix(work);
  }
  for (size_t g = 0; g < one.cells.size(); ++g)
    EXPECT_EQ(std::memcmp(one.cells[g].data(), four.cells[g].data(), one.cells[g].size() * sizeof(double)), 0) << "grid " << g;

  auto mixing = [&](long r, long c) { return r >= firstRow && start.Mixed(r, c); };  // every layer alike
  for (int t = 0; t < tracers; ++t) {
    double held = 0, holds = 0;
    for (int L = 1; L <= layers; ++L)
      for (long r = firstRow; r <= lastRow; ++r)
        for (long c = 1; c <= columns; ++c)
          if (mixing(r, c)) {
            held += start.C(t, L, r, c) * start.flows.water[start.Node(L, r, c)];
            holds += one.C(t, L, r, c) * one.After(L, r, c);
          } else {
            EXPECT_EQ(one.C(t, L, r, c), start.C(t, L, r, c)) << "a cell that does not mix keeps its concentration";
          }
    for (const Flow& f : flows) {
      const bool from = mixing(f.r, f.c), to = mixing(f.r2, f.c2);
      if (to && !from) held += start.C(t, f.L, f.r, f.c) * f.q;
      if (from && !to) held -= one.C(t, f.L, f.r, f.c) * f.q;
    }
    EXPECT_NEAR(holds, held, 1e-12 * held) << "tracer " << t;
  }
}

}  // namespace

namespace {
// A free layer of a cell's column with no lateral flow: its start head, top, thickness and storage.
gwflow::ColumnLayer FreeLayer(double h0, double top, double D, double below, double above) {
  gwflow::ColumnLayer l;
  l.h0 = l.guess = h0;
  l.top = top;
  l.D = D;
  l.below = below;
  l.above = above;
  return l;
}
}  // namespace

// The layers of one cell solved together with their storage and leakage, on their own (no lateral flow),
// in one sub-step of an hour: two confined layers end where the closed form of two reservoirs leaking into
// each other puts them, for a lower layer of 1e-3, 1e-5 and 1e-6 (bound to the upper one within seconds);
// against a fixed head a lower layer fed 1 m³/s from the side passes no more than the leakage coefficient
// lets through (its linear terms would pass far more); a confined layer that drains below its top stores by
// its own coefficient above it and by the drainable porosity below; and a layer between two fixed heads
// takes from both.
TEST(GwflowKernels, TheLayersOfACellSolvedTogether) {
  const double dt = 3600, A = 1e4, k = 1e-6;
  std::vector<double> work(6 * 3), x(3);
  const double most[2] = {k, k};
  for (double S : {1e-3, 1e-5, 1e-6}) {
    SCOPED_TRACE(testing::Message() << "S " << S);
    const double su = 4 * S, sl = S, hu = 9.2, hl = 8.4;  // tops 5 m and 0 m: both confined
    const gwflow::ColumnLayer column[2] = {FreeLayer(hu, 5, 5, 0.1, su), FreeLayer(hl, 0, 5, 0.1, sl)};
    const gwflow::LeakageTerms leak[1] = {gwflow::LeakageLinearised(hu, hl, 0, su, sl, k, dt)};
    gwflow::SolveColumn(2, column, leak, most, A, dt, work.data(), x.data());
    const double w = gwflow::LeakageExchange(hu, hl, 0, su, sl, k, dt);  // the closed form, m upward
    EXPECT_NEAR(x[0], hu + w / su, 1e-9);
    EXPECT_NEAR(x[1], hl - w / sl, 1e-9);
    const double common = (su * hu + sl * hl) / (su + sl);
    EXPECT_GE(x[0], common - 1e-9);  // neither passes their common head
    EXPECT_LE(x[1], common + 1e-9);
  }
  {
    // Upper head fixed at 10 m; below it a confined layer (S 1e-3, head 10.5 m) fed 1 m³/s, a storage term of
    // 1e-3 · 1e4 / 3600 m²/s: alone it would rise by 360 m, the leakage taking at most 1e-6 · 1e4 m³/s.
    gwflow::ColumnLayer column[2] = {gwflow::ColumnLayer{}, FreeLayer(10.5, 0, 5, 0.1, 1e-3)};
    column[0].fixed = true;
    column[0].head = 10;
    column[1].rhs = 1.0;
    const gwflow::LeakageTerms leak[1] = {gwflow::LeakageLinearised(10, 10.5, 0, HUGE_VAL, 1e-3, k, dt)};
    gwflow::SolveColumn(2, column, leak, most, A, dt, work.data(), x.data());
    EXPECT_EQ(x[0], 10.0);
    EXPECT_NEAR(x[1], 10.5 + (1.0 - k * A) * dt / (1e-3 * A), 1e-9);
  }
  {
    // A confined layer 0.2 m above its top at 5 m drained by 0.5 m³/s for an hour (1800 m³, 0.18 m over the
    // cell): 0.2 m · 1e-3 of it above the top, the rest 0.1799 m / 0.1 below it.
    gwflow::ColumnLayer column[2] = {gwflow::ColumnLayer{}, FreeLayer(5.2, 5, 5, 0.1, 1e-3)};
    column[0].fixed = true;
    column[0].head = 20;
    column[1].rhs = -0.5;
    column[1].guess = 5.2;
    const gwflow::LeakageTerms none[1] = {};
    gwflow::SolveColumn(2, column, none, most, A, dt, work.data(), x.data());
    EXPECT_NEAR(x[1], 5 - (0.18 - 0.2 * 1e-3) / 0.1, 1e-9);
  }
  {
    // Between two fixed heads 1 m above and 0.5 m below it, a confined layer of no storage to speak of
    // settles where the two linear leakages (each 1e-6 · difference) balance: halfway.
    gwflow::ColumnLayer column[3] = {gwflow::ColumnLayer{}, FreeLayer(7, 5, 5, 0.1, 1e-12), gwflow::ColumnLayer{}};
    column[0].fixed = column[2].fixed = true;
    column[0].head = 8;
    column[2].head = 6.5;
    const gwflow::LeakageTerms leak[2] = {{k, 0}, {k, 0}};
    gwflow::SolveColumn(3, column, leak, most, A, dt, work.data(), x.data());
    EXPECT_NEAR(x[1], 7.25, 1e-6);
  }
}

namespace {
// A box of cells with every grid the limit on outflows and the booking read: each grid holds rows
// 0..rows + 1 and columns 0..columns + 1, as the model's grids reach their neighbours. 10 m cells (100 m²)
// and a sub-step of 100 s: 1 m³ is 0.01 m of a cell's water, a leakage of 1e-4 m/s moves 1 m³.
struct WaterBoxFixture {
  static constexpr double kNodata = -9999, kCell = 10, kArea = 100, kDt = 100;
  std::deque<std::vector<double>> cells;
  std::deque<std::vector<double*>> rowPointers;
  std::vector<gwflow::BoxLayer> layers;
  std::vector<char> classes;
  gwflow::WaterBox w;
  gwflow::LimitWork limit;
  long rows, columns;

  double** Grid(double value) {
    cells.emplace_back(size_t(rows + 2) * size_t(columns + 2), value);
    rowPointers.emplace_back(size_t(rows + 2), nullptr);
    for (long r = 0; r <= rows + 1; ++r)
      rowPointers.back()[size_t(r)] = cells.back().data() + size_t(r) * size_t(columns + 2);
    return rowPointers.back().data();
  }
  // Layers stored linearly by S 1e-3 between a bottom at -10 m and a top at 0 m, none fixed.
  WaterBoxFixture(int n, long rowCount, long columnCount) : rows(rowCount), columns(columnCount) {
    layers.resize(size_t(n));
    for (gwflow::BoxLayer& l : layers) {
      l.store.top = Grid(0);
      l.store.D = Grid(10);
      l.store.S = Grid(1e-3);
      l.h0 = Grid(-10);
      l.h = Grid(-10);
      l.east = Grid(0);
      l.south = Grid(0);
      l.leak = Grid(0);
      l.K = Grid(1e-3);
      l.fixh = Grid(kNodata);
      l.fixq = Grid(kNodata);
      l.bal = Grid(0);
    }
    classes.assign(size_t(rows) * size_t(columns), gwflow::kComputed);
    w.box = gwflow::CellBox{n, 1, rows, columns};
    w.layer = layers.data();
    w.cells = classes.data();
    w.cellsize = kCell;
    w.dt = kDt;
    w.nodata = kNodata;
    w.boundaryOut = Grid(0);
    w.soil = Grid(0);
    w.owed = Grid(0);
    limit.Size(w.box);
  }
  gwflow::BoxLayer& L(int layer) { return layers[size_t(layer - 1)]; }
  double Share(int layer, long r, long c) const { return limit.share[w.box.Node(layer, r, c)]; }
};
}  // namespace

// Hand-worked cases of the limit on outflows in a row of cells (volumes in m³ of the sub-step; layer 1
// has its own water given, as the soil columns give it, a lower layer what its store holds at its start
// head). A cell that would give more than it has gives all its outflows alike shrunk to what it has; what
// it passes on shrinks with what reaches it; a fixed head gives what holds it; leakage shrinks with the
// layer it leaves, down and up.
TEST(GwflowKernels, NoCellGivesMoreThanItHas) {
  struct Case {
    const char* what;
    int layers, columns;
    std::vector<double> water;  // m³ each cell has of its own, layer by layer, column by column
    std::vector<double> east;   // m³ to the next column, layer by layer, column by column
    double leak;                // m/s rising from layer 2 into layer 1 at column 1
    long fixedColumn;           // a fixed head in layer 1 (0: none)
    double fixq;                // m/s into layer 1 at column 1
    bool limited;
    std::vector<double> shares, eastAfter;
    double leakAfter;
  };
  const double none = WaterBoxFixture::kNodata;
  const Case cases[] = {
      {"a cell drained by two neighbours", 1, 3, {500, 1, 500}, {-2, 2, 0}, 0, 0, none, true,
       {1, 0.25, 1}, {-0.5, 0.5, 0}, 0},
      // 1 of 3 m³ reach the middle cell, which then gives 1 of its 2.
      {"what passes through a cell", 1, 3, {1, 0, 500}, {3, 2, 0}, 0, 0, none, true, {1.0 / 3, 0.5, 1}, {1, 1, 0}, 0},
      {"a cell that has enough", 1, 3, {5, 0, 0}, {3, 2, 0}, 0, 0, none, false, {1, 1, 1}, {3, 2, 0}, 0},
      // The fixed head's 4 m³ do not shrink: the next cell has 1 + 4 of the 6 it sends on.
      {"past a fixed head", 1, 3, {0, 1, 0}, {4, 6, 0}, 0, 1, none, true, {1, 5.0 / 6, 1}, {4, 5, 0}, 0},
      {"a negative fixed inflow", 1, 1, {1}, {0}, 0, 0, -2e-4, true, {0.5}, {0}, 0},
      // 0.2 of the 1 m³ leak down; the lower cell has 0.05 + 0.2 of the 2 it sends on.
      {"leakage down and on", 2, 2, {0.2, 500, 0.05, 0}, {0, 0, 2, 0}, -1e-4, 0, none, true, {0.2, 1, 0.125, 1},
       {0, 0, 0.25, 0}, -2e-5},
      {"leakage up", 2, 1, {0, 0.05}, {0, 0}, 1e-4, 0, none, true, {1, 0.05}, {0, 0}, 5e-6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WaterBoxFixture b(k.layers, 1, k.columns);
    b.L(1).own = b.Grid(0);
    for (int L = 1; L <= k.layers; ++L)
      for (long c = 1; c <= k.columns; ++c) {
        const size_t i = size_t(L - 1) * size_t(k.columns) + size_t(c - 1);
        if (L == 1) b.L(1).own[1][c] = k.water[i] / b.kArea;
        else b.L(L).h0[1][c] = -10 + k.water[i] / (b.kArea * 1e-3);
        b.L(L).east[1][c] = k.east[i];
      }
    b.L(1).leak[1][1] = k.leak;
    if (k.fixedColumn > 0) b.L(1).fixh[1][k.fixedColumn] = 1;
    b.L(1).fixq[1][1] = k.fixq;
    EXPECT_EQ(gwflow::LimitOutflows(b.w, b.limit), k.limited);
    for (int L = 1; L <= k.layers; ++L)
      for (long c = 1; c <= k.columns; ++c) {
        const size_t i = size_t(L - 1) * size_t(k.columns) + size_t(c - 1);
        EXPECT_NEAR(b.Share(L, 1, c), k.shares[i], 1e-12) << "layer " << L << ", column " << c;
        EXPECT_NEAR(b.L(L).east[1][c], k.eastAfter[i], 1e-12) << "layer " << L << ", column " << c;
      }
    EXPECT_NEAR(b.L(1).leak[1][1], k.leakAfter, 1e-18);
  }
}

namespace {
// Two layers in a row of three cells stored as the relaxation with several layers stores them: the soil
// layer between 8 m and the ground at 10 m by 0.2 and by 1 above the ground; below it a layer from -2 m to
// 8 m by 0.2 below its top and by 1e-4 above.
void TwoStoredLayers(WaterBoxFixture& b) {
  for (long c = 1; c <= b.columns; ++c) {
    b.L(1).store.top[1][c] = 10;
    b.L(1).store.D[1][c] = 2;
    b.L(1).store.S[1][c] = 0.2;
    b.L(2).store.top[1][c] = 8;
    b.L(2).store.S[1][c] = 1e-4;
  }
  b.L(1).store.drained = b.L(1).store.S;
  b.L(1).store.surface = true;
  b.L(2).store.drained = b.Grid(0.2);
}
}  // namespace

// The booking of the water of the two layers after the solve, worked by hand: the lower layer's leakage to
// the layer above closes its water with the heads the sweeps solved (column 1 confined, 8.5 -> 8.49 m:
// (-0.05 m³ east + 1e-4 m³ it gave) / (100 m² 100 s) = -4.99e-6 m/s; column 2 with 0.1 m³ of fixed inflow;
// column 3 drained across its top, 8.0 -> 7.9 m, 2 m³), so that it keeps those heads; the soil layer's
// heads are where its water puts them (column 2 rises above the ground by what the 0.2 below it no longer
// holds), its columns give what it gave with what they owe (2 mm at column 1), and its fixed head at column
// 3 passes on what reaches it, 1.82 m³, with the 0.001 m its own storage gives up: 19.2 mm. Every balance
// grid books 0, and the water the box gained is what came in through its boundary.
TEST(GwflowKernels, TheBookingOfTheLayersClosesTheirWater) {
  WaterBoxFixture b(2, 1, 3);
  TwoStoredLayers(b);
  const double h01[3] = {9.5, 9.99, 9.9}, h02[3] = {8.5, 8.2, 8.0}, solved2[3] = {8.49, 8.21, 7.9};
  const double east1[3] = {0.3, -0.2, 0}, east2[3] = {0.05, 0.02, 0};
  for (long c = 1; c <= 3; ++c) {
    const size_t i = size_t(c - 1);
    b.L(1).h0[1][c] = b.L(1).h[1][c] = h01[i];
    b.L(2).h0[1][c] = h02[i];
    b.L(2).h[1][c] = solved2[i];
    b.L(1).east[1][c] = east1[i];
    b.L(2).east[1][c] = east2[i];
  }
  b.L(1).fixh[1][3] = 9.9;
  b.L(1).bal[1][3] = 0.001;  // m its storage gives up to hold the fixed head
  b.L(2).fixq[1][2] = 1e-5;
  b.w.owed[1][1] = 2;
  const std::vector<double> conductance(3, 1e-6), rate(3, 0.0);
  auto water = [&](int L, long c, double h) { return b.L(L).store.Water(1, c, h) * b.kArea; };
  double before = 0;
  for (int L = 1; L <= 2; ++L)
    for (long c = 1; c <= 3; ++c) before += b.L(L).fixh[1][c] == b.kNodata ? water(L, c, b.L(L).h0[1][c]) : 0.0;

  gwflow::CloseLeakageRow(b.w, 1, conductance.data(), rate.data());
  ASSERT_FALSE(gwflow::LimitOutflows(b.w, b.limit));
  for (int L = 1; L <= 2; ++L) EXPECT_EQ(gwflow::BookLayerRow(b.w, L, 1, b.limit), 0);

  struct Expected {
    double leak, h1, soil, boundary;
  };
  const Expected expected[3] = {{-4.99e-6, 9.5 - 0.3499 / 100 / 0.2, (0.003499 + 0.002) / 100, 0},
                                {1.299e-5, 10 + (0.398 + 0.006299 - 0.4), -6.299e-5, -1},
                                {2.02e-4, 9.9, 0.001 / 100, 19.2}};
  double after = 0, through = 0;
  for (long c = 1; c <= 3; ++c) {
    const Expected& e = expected[size_t(c - 1)];
    SCOPED_TRACE(testing::Message() << "column " << c);
    EXPECT_NEAR(b.L(1).leak[1][c], e.leak, 1e-17);
    EXPECT_NEAR(b.L(1).h[1][c], e.h1, 1e-12);
    EXPECT_NEAR(b.L(2).h[1][c], solved2[c - 1], 1e-10);  // round-off of 2 m of water over a storage of 1e-4
    EXPECT_NEAR(b.w.soil[1][c], e.soil, 1e-17);
    EXPECT_NEAR(b.w.boundaryOut[1][c], e.boundary, 1e-10);
    for (int L = 1; L <= 2; ++L) {
      EXPECT_NEAR(b.L(L).bal[1][c], 0.0, 1e-12) << "layer " << L;
      after += b.L(L).fixh[1][c] == b.kNodata ? water(L, c, b.L(L).h[1][c]) : -0.001 * b.kArea;
    }
    through += b.w.boundaryOut[1][c] / 1000 * b.kArea;
  }
  EXPECT_NEAR(after - before, -through, 1e-12);
}

// Two layers at one head, no flow: nothing is limited, no water leaks, the soil layer's heads stay as they
// were, bit for bit, and its columns give nothing; a fixed head passes on nothing, and a column under a
// glacier gives what it owed (3 mm) and no more. The confined layer below comes back from its water (2 m
// below its top, 1.5e-4 m above it) within round-off over its storage coefficient of 1e-4.
TEST(GwflowKernels, TheLayersAtRestStayAtRest) {
  WaterBoxFixture b(2, 1, 3);
  TwoStoredLayers(b);
  for (int L = 1; L <= 2; ++L)
    for (long c = 1; c <= 3; ++c) b.L(L).h0[1][c] = b.L(L).h[1][c] = 9.5;
  b.L(1).fixh[1][2] = 9.5;
  b.classes[2] = gwflow::kIdle;
  b.w.owed[1][3] = 3;
  const std::vector<double> conductance(3, 1e-6), rate(3, 0.0);
  gwflow::CloseLeakageRow(b.w, 1, conductance.data(), rate.data());
  EXPECT_FALSE(gwflow::LimitOutflows(b.w, b.limit));
  for (int L = 1; L <= 2; ++L) EXPECT_EQ(gwflow::BookLayerRow(b.w, L, 1, b.limit), 0);
  for (long c = 1; c <= 3; ++c) {
    SCOPED_TRACE(testing::Message() << "column " << c);
    EXPECT_EQ(b.L(1).h[1][c], 9.5);
    EXPECT_NEAR(b.L(2).h[1][c], 9.5, 1e-11);
    for (int L = 1; L <= 2; ++L) EXPECT_NEAR(b.L(L).bal[1][c], 0.0, 1e-12) << "layer " << L;
    EXPECT_EQ(b.L(1).leak[1][c], 0.0);
    EXPECT_EQ(b.w.boundaryOut[1][c], 0.0);
    EXPECT_EQ(b.w.soil[1][c], c == 3 ? 0.003 / b.kDt : 0.0);
  }
}
