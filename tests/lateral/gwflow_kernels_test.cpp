#include "lateral/gwflow_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
