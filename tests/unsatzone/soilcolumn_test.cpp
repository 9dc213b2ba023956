// The hydraulic kernels of one soil column: Darcy fluxes, the permafrost limit of the input, the limiting
// of fluxes that would reverse the head gradient, the redistribution of excess water, the relaxed update
// of the water contents and the reconciling of heat and water sub-steps.
#include "unsatzone/soilcolumn.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"

namespace {

using testutil::ScratchDir;

constexpr int kSoilLayers = 10;
constexpr double kSoilThick = 0.1;    // m
constexpr double kSoilSurface = 100;  // m
constexpr double kKsat = 1e-5;   // m/s

// One soil type of ten layers of 0.1 m (van Genuchten alpha 2/m, n 1.4) and, optionally, a second one
// whose top layer conducts ten times better (interflow above the less permeable layers).
struct LoamFixture {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::unique_ptr<SoilTableEntry[]> table{new SoilTableEntry[3]};
  LoamFixture() {
    table[0].code = 2;
    table[1].code = 1;
    table[1].ParseMultipleHorizons(
        &log,
        "1 loam method = MultipleHorizons { layers = 10; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; "
        "alpha = 2.0; Par_n = 1.4; thickness = 0.1; }",
        "MultipleHorizons");
    table[2].code = 2;
    table[2].ParseMultipleHorizons(
        &log,
        "2 layered method = MultipleHorizons { layers = 2 8; ksat = 1e-4 1e-6; theta_sat = 0.45 0.40; "
        "theta_res = 0.05 0.05; alpha = 3.0 1.0; Par_n = 1.6 1.3; thickness = 0.1 0.1; }",
        "MultipleHorizons");
  }
};

ColumnSettings Settings() {
  ColumnSettings s;
  s.layers = kSoilLayers;
  s.cellsize = 100;
  return s;
}

TEST(SoilColumn, DarcyFluxPointsDownTheHeadGradient) {
  // Head 0.2 m higher above, layers of 0.1 and 0.3 m: gradient 0.2 / 0.2 = 1.
  EXPECT_DOUBLE_EQ(DarcyFlux(2e-6, 5.2, 5.0, 0.1, 0.3), -2e-6);
  EXPECT_DOUBLE_EQ(DarcyFlux(2e-6, 5.0, 5.2, 0.1, 0.3), 2e-6);
}

}  // namespace

namespace {

// A column of kSoilLayers layers loaded into work arrays: water content theta0 everywhere, table at the bottom.
struct KernelColumn {
  LoamFixture soil;
  ColumnSettings s = Settings();
  CellHydraulics cell;
  ColumnStorage store{kSoilLayers, 0};
  SoilColumn& w = store.column;
  explicit KernelColumn(double theta) {
    cell.soil = &soil.table[1];
    cell.g = kSoilLayers;
    cell.groundwaterDistance = -kSoilLayers * kSoilThick;
    for (int j = 0; j <= kSoilLayers; ++j) {
      w.z[j] = kSoilSurface - j * kSoilThick;
      w.thickness[j] = j ? kSoilThick : 0;
      w.thetaSat[j] = 0.45;
      w.thetaRes[j] = 0.05;
      w.theta0[j] = w.thetaIter[j] = w.theta[j] = theta;
    }
  }
};

}  // namespace

// Below the permafrost thaw depth the ground conducts reducedKsat; a larger input enters at that rate.
TEST(SoilColumnKernels, PermafrostLimitsTheInputThroughAFrozenTopLayer) {
  const struct {
    double thawDepth, input, top;
  } rows[] = {{-9999, 1e-6, -1e-6}, {0.5, 1e-6, -1e-6}, {0.05, 1e-6, -1e-9}, {0.05, 5e-10, -5e-10}};
  for (const auto& row : rows) {
    KernelColumn k(0.2);
    k.cell.thawDepth = row.thawDepth;
    double suction = 0, tile = 0;
    LayerHeads(k.s, k.cell, k.w, 0, 0, 1, suction);
    InterLayerFluxes(k.s, k.cell, k.w, 0, 1, 0, row.input, 3600, tile);
    EXPECT_DOUBLE_EQ(k.w.q[0], row.top) << row.thawDepth;
    if (row.thawDepth == 0.05) {
      EXPECT_EQ(k.w.ksat[1], 1e-9);
    }
  }
}

// A downward flux so large that the upper layer would end drier than the lower one is bisected back until
// the trial heads meet within 1 mm; a small flux passes unchanged.
TEST(SoilColumnKernels, LimitFluxStopsAReversalOfTheHeadGradient) {
  KernelColumn k(0.2);
  k.w.theta0[1] = 0.40;
  k.w.theta0[2] = 0.10;
  k.w.thetaIter[1] = 0.40;
  k.w.thetaIter[2] = 0.10;
  double suction = 0;
  LayerHeads(k.s, k.cell, k.w, 0, 0, 1, suction);
  ASSERT_GT(k.w.H[1], k.w.H[2]);
  const double dt = 3600;
  EXPECT_EQ(LimitFlux(k.s, k.cell, k.w, 1, 0.40, 0.10, 0, -1e-8, 0, dt), -1e-8);
  const double q = LimitFlux(k.s, k.cell, k.w, 1, 0.40, 0.10, 0, -1e-5, 0, dt);
  EXPECT_LT(q, 0);
  EXPECT_GT(q, -1e-5);
  const SoilTableEntry& soil = k.soil.table[1];
  const double upper = 0.40 + q * dt / kSoilThick, lower = 0.10 - q * dt / kSoilThick;
  const double hu = kSoilSurface - 0.05 - soil.SuctionFromTheta(1, upper);
  const double hl = kSoilSurface - 0.15 - soil.SuctionFromTheta(2, lower);
  EXPECT_LE(std::fabs(hl - hu), 0.001);
}

// A flux that overshoots is cut towards the balance point of the trial heads, and the interflow of its upper
// layer with it by the same share; the drains' water in that layer's lateral outflow is not cut: under the
// table (the upper layer the groundwater layer, fed from the saturated layer below while the drains take
// 3e-7 m/s) all of it stays, above the table (drains taking 1e-7 m/s of a lateral outflow of 3e-7 m/s) the
// drains' part stays and the interflow goes down with the flux. In each case the trial heads at the flux
// returned meet within 1 mm, the drains' water in the balance of the upper layer. Cut with the flux, the
// drains' water would fall by the flux's share, under the table to a twenty-seventh.
TEST(SoilColumnKernels, LimitFluxCutsTheFluxNeverTheDrainsWater) {
  const struct {
    const char* name;
    double upper, lower;  // water contents at the start
    bool upward;          // the heads point up (the flux fills the upper layer)
    double q, D, tile;    // m/s: the flux, the lateral outflow of the upper layer, the drains' part of it
    int g, drains;        // groundwater layer and the drains' layer
  } cases[] = {
      {"drains under the table", 0.445, 0.45, true, 1e-6, 3e-7, 0, 2, 2},
      {"drains above the table", 0.40, 0.10, false, -1e-5, 3e-7, 1e-7, kSoilLayers, 2},
      {"interflow without drains", 0.40, 0.10, false, -1e-5, 3e-7, 0, kSoilLayers, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    KernelColumn c(0.2);
    SoilColumn& w = c.w;
    c.cell.g = k.g;
    c.cell.drainageLayer = k.drains;
    w.tileRate = k.tile;
    w.theta0[2] = w.thetaIter[2] = k.upper;
    w.theta0[3] = w.thetaIter[3] = k.lower;
    w.H[2] = kSoilSurface - (k.upward ? 1 : 0);
    w.H[3] = kSoilSurface - (k.upward ? 0 : 1);
    w.D[2] = k.D;
    const double dt = 3600;
    const double q = LimitFlux(c.s, c.cell, w, 2, k.upper, k.lower, 0, k.q, 0, dt);
    const double share = q / k.q;
    ASSERT_GT(share, 0.0);
    ASSERT_LT(share, 0.5);
    const double kept = k.g == 2 ? k.D : k.tile;  // the drains' water
    EXPECT_NEAR(w.D[2], kept + share * (k.D - kept), 1e-9 * k.D);
    const SoilTableEntry& soil = c.soil.table[1];
    const double hu = kSoilSurface - 0.15 - soil.SuctionFromTheta(2, k.upper + (q - w.D[2]) * dt / kSoilThick);
    const double hl = kSoilSurface - 0.25 - soil.SuctionFromTheta(3, k.lower - q * dt / kSoilThick);
    EXPECT_LE(std::fabs(hl - hu), 0.001);
  }
}

// An interface whose cut swings is held once it has passed from cut to free and back: cut to 1/2, free, cut
// to 1/4 (held from here), then free with its free values doubled, cut to 1/2 and to 1/8, and free. A held
// interface keeps at most the share of its free flux and of its interflow that its latest cut left, lowered by
// a deeper cut and never raised: 1/2, 1, 1/4, 1/4, 1/4, 1/8, 1/8. As in the limiting, the share of the upper
// layer's lateral outflow is that of its interflow alone: the drains' water in it stays whole, above the
// table (the drains' 1e-7 m/s of 3e-7 m/s) as under it (all of it theirs). Held as a share of the whole
// outflow, the drains above the table would lose water wherever the share fell below 1/3: a quarter of it at
// 1/4.
TEST(SoilColumnKernels, AHeldCutScalesTheInterflowNeverTheDrainsWater) {
  const struct {
    const char* name;
    int g, drains;  // groundwater layer and the drains' layer
    double tile;    // m/s: the drains' part of the lateral outflow above the table
  } cases[] = {
      {"interflow without drains", kSoilLayers, 0, 0},
      {"drains above the table", kSoilLayers, 2, 1e-7},
      {"drains under the table", 2, 2, 0},
  };
  const struct {
    double freeScale, share, held;  // the free values' factor, the limiting's share, the share after the hold
  } iterates[] = {{1, 0.5, 0.5},  {1, 1, 1},         {1, 0.25, 0.25},   {2, 1, 0.25},
                  {2, 0.5, 0.25}, {2, 0.125, 0.125}, {2, 1, 0.125}};
  constexpr double qFree = -4e-7, DFree = 3e-7;  // m/s
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    KernelColumn c(0.2);
    SoilColumn& w = c.w;
    c.cell.g = k.g;
    c.cell.drainageLayer = k.drains;
    w.tileRate = k.tile;
    w.swinging[2] = kSwingInterface;
    for (size_t i = 0; i < std::size(iterates); ++i) {
      const auto& it = iterates[i];
      SCOPED_TRACE(testing::Message() << "iterate " << i + 1);
      const double qf = it.freeScale * qFree, Df = it.freeScale * DFree;
      const double drains = k.g == 2 ? Df : k.tile;
      w.qFree[2] = qf;
      w.DFree[2] = Df;
      w.q[2] = it.share * qf;
      w.D[2] = drains + it.share * (Df - drains);
      HoldSwingingLimits(c.cell, w, 0, 2);
      EXPECT_NEAR(w.q[2], it.held * qf, 1e-12 * DFree);
      EXPECT_NEAR(w.D[2], drains + it.held * (Df - drains), 1e-12 * DFree);
    }
  }
}

// The fast path of LimitFlux (falling tables: look-ups from the layer's previous interval, the leading
// halving steps that are known to go down taken at once) gives the flux and D[j] of the plain one bit for
// bit. A sweep over two soils, interfaces within a horizon and across one, water contents from below the
// residual to above saturation, fluxes of both signs from 1e-3 m/s down to zeros of either sign and one too
// small to halve exactly, interflows smaller and larger than the flux, neighbour fluxes, ice factors and
// head gradients either way; and contents whose trial heads at practically zero flux lie within a few units
// of the last place, and at growing distances, of the 1 mm at which the bisection turns, where the fast
// path has to leave the steps to the bisection; a groundwater layer below the interface, whose trial
// heads its bound or its table may hold; and drains in the upper layer, under the table and above it.
TEST(SoilColumnKernels, LimitFluxFastAndPlainGiveTheSameBits) {
  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  long compared = 0;
  KernelColumn k(0.2);
  SoilColumn& w = k.w;
  k.s.seEffectivenessSoil = 0.6;
  ColumnSettings plain = k.s;
  plain.plainCurves = true;
  std::vector<double> liquid(size_t(kSoilLayers) + 2, 1.0);
  // One limiting in both paths from the same column; the heads point down (H[j] > H[j+1]) or up.
  auto compare = [&](int j, bool downward, double t0u, double t0l, double qA, double q, double qB, double D, double D1,
                     double dt) {
    w.H[j] = downward ? kSoilSurface : kSoilSurface - 1;
    w.H[j + 1] = downward ? kSoilSurface - 1 : kSoilSurface;
    w.D[j + 1] = D1;
    double result[2], interflow[2];
    for (int path = 0; path < 2; ++path) {
      w.D[j] = D;
      result[path] = LimitFlux(path == 0 ? plain : k.s, k.cell, w, j, t0u, t0l, qA, q, qB, dt);
      interflow[path] = w.D[j];
    }
    ++compared;
    return bits(result[0]) == bits(result[1]) && bits(interflow[0]) == bits(interflow[1]);
  };
  const double contents[] = {0.04, 0.05, 0.0500001, 0.09, 0.17, 0.26, 0.33, 0.41, 0.4499999, 0.45, 0.47};
  const double fluxes[] = {-1e-3, -2e-5, -3e-7, -1e-9, -1e-13, -0.0, 0.0, 1e-13, 1e-9, 3e-7, 2e-5, 1e-3, 1e-300};
  for (int soil : {1, 2}) {
    k.cell.soil = &k.soil.table[soil];
    for (int j : {1, 2, 6}) {
      for (const bool frozen : {false, true}) {
        w.liquid = frozen ? liquid.data() : nullptr;
        liquid[size_t(j)] = 0.4, liquid[size_t(j) + 1] = 0.9;
        for (const bool downward : {true, false})
          for (const double t0u : contents)
            for (const double t0l : contents)
              for (const double q : fluxes)
                for (const double share : {0.0, 0.3, 3.0})
                  for (const auto& [qA, qB] : {std::pair{0.0, 0.0}, std::pair{-2e-6, 1e-6}})
                    ASSERT_TRUE(compare(j, downward, t0u, t0l, qA, q, qB, share * std::fabs(q), 0.0, 3600))
                        << soil << " " << j << " " << frozen << " " << downward << " " << t0u << " " << t0l << " "
                        << q << " " << share << " " << qA;
      }
    }
  }
  // The groundwater layer below the interface: its trial heads held by its bound (an iterate far below
  // saturation) or not (one near it), with its table inside the layer or far below the column.
  w.liquid = nullptr;
  k.cell.soil = &k.soil.table[1];
  for (int j : {2, 6}) {
    k.cell.g = j + 1;
    for (const double iterate : {0.2, 0.449})
      for (const double table : {-(j + 0.5) * kSoilThick, -5.0}) {
        w.thetaIter[j + 1] = iterate;
        k.cell.groundwaterDistance = table;
        for (const bool downward : {true, false})
          for (const double t0u : contents)
            for (const double t0l : contents)
              for (const double q : fluxes)
                for (const double share : {0.0, 3.0})
                  ASSERT_TRUE(compare(j, downward, t0u, t0l, 0, q, 0, share * std::fabs(q), 0.0, 3600))
                      << j << " " << iterate << " " << table << " " << downward << " " << t0u << " " << t0l << " "
                      << q << " " << share;
      }
    w.thetaIter[j + 1] = 0.2;
  }
  k.cell.g = kSoilLayers;
  k.cell.groundwaterDistance = -kSoilLayers * kSoilThick;
  // Drains in the upper layer, whose water the bisection keeps: under the table (the upper layer the
  // groundwater layer, its lateral outflow all the drains' water) and above it (half of it theirs).
  for (const bool under : {true, false}) {
    const int j = 2;
    k.cell.g = under ? j : kSoilLayers;
    k.cell.drainageLayer = j;
    for (const bool downward : {true, false})
      for (const double t0u : contents)
        for (const double t0l : contents)
          for (const double q : fluxes)
            for (const double share : {0.3, 3.0}) {
              const double D = share * std::fabs(q);
              w.tileRate = under ? 0.0 : 0.5 * D;
              ASSERT_TRUE(compare(j, downward, t0u, t0l, 0, q, 0, D, 0.0, 3600))
                  << under << " " << downward << " " << t0u << " " << t0l << " " << q << " " << share;
            }
  }
  k.cell.g = kSoilLayers;
  k.cell.drainageLayer = 0;
  w.tileRate = 0;
  // At the turn: the content of the upper layer whose head at zero flux lies 1 mm from that of the lower
  // one (below it for heads pointing down, above for heads pointing up), then contents that many units of
  // the last place and small fractions away from it, under fluxes too small to move the trial contents.
  w.liquid = nullptr;
  for (int soil : {1, 2}) {
    k.cell.soil = &k.soil.table[soil];
    const SoilTableEntry& e = k.soil.table[soil];
    for (int j : {1, 2}) {
      const double zu = kSoilSurface - (j - 0.5) * kSoilThick, zl = kSoilSurface - (j + 0.5) * kSoilThick;
      for (const double t0l : {0.12, 0.2, 0.3, 0.4, 0.449}) {
        const double hl = zl - e.SuctionFromTheta(j + 1, t0l);
        for (const bool downward : {true, false}) {
          const double turn = e.ThetaFromSuction(j, zu - (downward ? hl - 0.001 : hl + 0.001));
          std::vector<double> near;
          double x = turn, y = turn;
          for (int u = 0; u < 64; ++u, x = std::nextafter(x, 0.0), y = std::nextafter(y, 1.0)) {
            near.push_back(x);
            near.push_back(y);
          }
          for (double r = 1e-14; r < 1e-5; r *= 3.7) {
            near.push_back(turn * (1 - r));
            near.push_back(turn * (1 + r));
          }
          for (const double t0u : near)
            for (const double q : {-1e-9, -1e-13, 1e-13, 1e-9, -3e-7, 3e-7})
              for (const double share : {0.0, 0.5, 2.0})
                ASSERT_TRUE(compare(j, downward, t0u, t0l, 0, q, 0, share * std::fabs(q), 0.0, 3600))
                    << soil << " " << j << " " << t0l << " " << downward << " " << t0u << " " << q << " " << share;
        }
      }
    }
  }
  EXPECT_GT(compared, 100000);
}

// The limiting re-tests an interface when a flux next to it changed, and a change climbs one interface per
// sweep: down a long column whose water content falls from the top to the bottom (loam, layers of 0.02 m,
// an hour) every flux is limited against the next one, and in 100 layers the changes still climb when the
// sweeps reach their bound. The kernel says so (false); 80 layers settle within the bound. The column step
// counts the Picard iterations whose limiting stopped so, for the WARNING of the model step.
TEST(SoilColumnKernels, TheLimitingSaysWhenItStopsAtItsBoundOfSweeps) {
  LoamFixture fixture;
  for (const int N : {80, 100}) {
    SCOPED_TRACE(N);
    SoilTableEntry soil;
    soil.ParseMultipleHorizons(&fixture.log,
                               "1 loam method = MultipleHorizons { layers = " + std::to_string(N) +
                                   "; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2.0; Par_n = 1.4; "
                                   "thickness = 0.02; }",
                               "MultipleHorizons");
    ColumnSettings s = Settings();
    s.layers = N;
    s.soilSubstepSeconds = s.modelStepSeconds = 3600;
    CellHydraulics cell;
    cell.soil = &soil;
    cell.g = N;
    cell.groundwaterDistance = -0.02 * N;
    ColumnStorage store(N, 0);
    SoilColumn& w = store.column;
    std::vector<double> theta(size_t(N) + 1), heads(size_t(N) + 1), z(size_t(N) + 1), q(size_t(N) + 1, 0.0);
    for (int j = 0; j <= N; ++j) {
      z[size_t(j)] = heads[size_t(j)] = w.z[j] = kSoilSurface - 0.02 * j;
      w.thickness[j] = j ? 0.02 : 0;
      w.thetaSat[j] = 0.45;
      w.thetaRes[j] = 0.05;
      theta[size_t(j)] = w.theta0[j] = w.thetaIter[j] = w.theta[j] = 0.44 - 0.3 * j / N;
    }
    double suction = 0, tile = 0;
    LayerHeads(s, cell, w, 0, 0, N, suction);
    DeepestLayerHead(s, cell, w, 0);
    EXPECT_EQ(InterLayerFluxes(s, cell, w, 0, N, 0, 0, 3600, tile), N == 80);
    // The next iterate's limiting takes up the marks of interfaces to test again where it starts: the
    // kernel leaves none behind, also where its sweeps stopped at their bound.
    for (int j = 0; j <= N; ++j) ASSERT_EQ(w.limitStale[j], 0) << j;

    CellState state;
    state.theta = theta.data();
    state.hydraulicHeads = heads.data();
    state.geodeticHeads = z.data();
    state.qDown = q.data();
    state.table = {0, double(N), theta[size_t(N)], -0.02 * N};
    CellForcing f;
    VegetationUptake veg[1];
    double demand[1] = {0}, real[1];
    CellResult res;
    CellHydraulics stepCell;
    stepCell.soil = &soil;
    SoilColumnStep(s, stepCell, f, veg, demand, real, 0, state, store.column, res);
    if (N == 80) {
      EXPECT_EQ(res.limiterUnsettled, 0);
    } else {
      EXPECT_GT(res.limiterUnsettled, 0);
      EXPECT_LE(res.limiterUnsettled, res.totalIterations);
    }
  }
}

// Worked by hand: a layer at 0.06 (residual 0.05) that would lose 36 mm in an hour keeps only the
// 1 mm above its residual content: the outflow below becomes -0.01 * 0.1 / 3600 m/s.
// A layer at saturation receiving 2e-5 m/s and passing on 1e-5 m/s gets its inflow cut to 1e-5 m/s.
TEST(SoilColumnKernels, RedistributionKeepsLayersWithinTheirLimits) {
  {
    KernelColumn k(0.2);
    k.w.theta0[1] = 0.06;
    k.w.q[0] = 0;
    k.w.q[1] = -1e-5;
    double inf = 0, exf = 0;
    RedistributeSaturationExcess(k.s, k.cell, k.w, 0, 10, 1, 3600, inf, exf);
    EXPECT_NEAR(k.w.q[1], -0.01 * 0.1 / 3600, 1e-18);
    EXPECT_EQ(k.w.q[0], 0.0);
  }
  {
    KernelColumn k(0.45);
    k.w.q[0] = -2e-5;
    for (int j = 1; j <= kSoilLayers; ++j) k.w.q[j] = -1e-5;
    double inf = 0, exf = 0;
    RedistributeSaturationExcess(k.s, k.cell, k.w, 0, 10, 1, 3600, inf, exf);
    EXPECT_NEAR(k.w.q[0], -1e-5, 1e-18);
    EXPECT_NEAR(k.w.thetaWork[1], 0.45, 1e-12);
  }
}

// A frozen layer (liquid share 0.5) at 0.25 may fall to 0.05 + 0.2 * 0.5 = 0.15: its ice stays. Cut only
// where the balance takes it below its residual content 0.05, it keeps whatever a balance above 0.05
// leaves it. Marked once cut, in a slow iteration (holdCuts), it is cut wherever the balance takes it below
// 0.15, from either side continuously; without holdCuts the mark changes nothing.
TEST(SoilColumnKernels, ALayerCutBelowItsResidualContentIsHeldAtItsFloor) {
  const struct {
    bool markedBefore, holdCuts;
    double balance, after;
    bool markedAfter;
  } rows[] = {
      {false, true, 0.10, 0.10, false},  // above the residual content: not cut
      {false, true, 0.04, 0.15, true},   // below it: lifted to the floor, and marked
      {true, true, 0.10, 0.15, true},    // marked: cut below the floor too
      {true, true, 0.149, 0.15, true},
      {true, true, 0.18, 0.18, true},    // above the floor: nothing to cut
      {true, false, 0.10, 0.10, true},   // an iteration that is not slow keeps the cut at the residual content
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "balance " << row.balance << (row.markedBefore ? ", marked" : "")
                                    << (row.holdCuts ? ", held" : ""));
    KernelColumn k(0.25);
    k.s.seEffectivenessSoil = 1;
    k.w.liquid = k.store.LiquidShares();
    for (int j = 0; j <= kSoilLayers; ++j) k.w.liquid[j] = 0.5;
    k.w.heldAtFloor[1] = row.markedBefore ? 1 : 0;
    k.w.q[0] = 0;
    k.w.q[1] = -(0.25 - row.balance) * kSoilThick / 3600;
    double inf = 0, exf = 0;
    RedistributeSaturationExcess(k.s, k.cell, k.w, 0, 10, 1, 3600, inf, exf, row.holdCuts);
    EXPECT_NEAR(0.25 + k.w.q[1] * 3600 / kSoilThick, row.after, 1e-12);
    EXPECT_EQ(k.w.heldAtFloor[1] != 0, row.markedAfter);
  }
}

// Iterations 1 to 3 take the mean of the last two raw values, later ones a running mean weighted by
// m - 3; raw values are clipped to [0, 1].
TEST(SoilColumnKernels, UpdateWaterContentRelaxesAndClips) {
  const struct {
    int m;
    double iterBefore, rawBefore, topFlux, raw, iter;
  } rows[] = {
      {1, 0.2, 0.2, -1e-6, 0.236, 0.218},
      {3, 0.3, 0.25, -1e-6, 0.236, 0.243},
      {5, 0.3, 0.236, -1e-6, 0.236, (2 * 0.3 + 0.236) / 3},
      {1, 0.2, 0.2, -1e-4, 1.0, 0.6},
  };
  for (const auto& row : rows) {
    KernelColumn k(0.2);
    k.w.thetaIter[1] = row.iterBefore;
    k.w.theta[1] = row.rawBefore;
    k.w.q[0] = row.topFlux;
    int counter = 0;
    double clipped = 0;
    const double change = UpdateWaterContent(k.s, k.cell, k.w, 0, row.m, 1, 3600, counter, clipped);
    // The water the upper limit removed: the balance would have put 0.2 + 3.6 into the 0.1 m layer.
    EXPECT_NEAR(clipped, row.topFlux < -1e-5 ? (1.0 - (0.2 + 1e-4 * 3600 / kSoilThick)) * kSoilThick : 0.0, 1e-12)
        << row.m;
    EXPECT_NEAR(k.w.theta[1], row.raw, 1e-12) << row.m;
    EXPECT_NEAR(k.w.thetaIter[1], row.iter, 1e-12) << row.m;
    EXPECT_NEAR(change, std::fabs(row.raw - row.rawBefore), 1e-12) << row.m;
    EXPECT_EQ(counter, row.m > 3 ? row.m - 3 : 0);
  }
}

// A column whose saturated layers feed its groundwater layer: from the 4th iteration a layer whose residual
// (raw less relaxed water content) changed sign takes the secant through its last two relaxed values and
// residuals. By hand: relaxed 0.22 with residual +0.02, then 0.3 with the raw value 0.236 (residual -0.064):
// (0.02 * 0.3 + 0.064 * 0.22) / 0.084 = 0.2390476... Without a change of sign, before the 4th iteration or
// in a column of the groundwater model the relaxation is the running mean (or the mean of the raw values).
TEST(SoilColumnKernels, UpdateWaterContentTakesTheSecantWhereTheResidualChangesSign) {
  const struct {
    bool feed;
    int m;
    double residualBefore, iter;
  } rows[] = {
      {true, 4, 0.02, (0.02 * 0.3 + 0.064 * 0.22) / 0.084},
      {true, 4, -0.01, (0.3 + 0.236) / 2},
      {false, 4, 0.02, (0.3 + 0.236) / 2},
      {true, 3, 0.02, (0.236 + 0.25) / 2},
      {true, 6, 0.02, (0.02 * 0.3 + 0.064 * 0.22) / 0.084},
  };
  for (const auto& row : rows) {
    KernelColumn k(0.2);
    k.cell.saturatedFeed = row.feed;
    k.w.thetaIter[1] = 0.3;
    k.w.theta[1] = 0.25;
    k.w.iterBefore[1] = 0.22;
    k.w.residualBefore[1] = row.residualBefore;
    k.w.q[0] = -1e-6;  // the raw value 0.2 + 1e-6 * 3600 / 0.1 = 0.236
    int counter = 0;
    double clipped = 0;
    UpdateWaterContent(k.s, k.cell, k.w, 0, row.m, 1, 3600, counter, clipped);
    EXPECT_NEAR(k.w.theta[1], 0.236, 1e-12) << row.feed << " " << row.m;
    EXPECT_NEAR(k.w.thetaIter[1], row.iter, 1e-12) << row.feed << " " << row.m << " " << row.residualBefore;
    // This iteration's relaxed value and residual are kept for the next.
    EXPECT_EQ(k.w.iterBefore[1], 0.3);
    EXPECT_NEAR(k.w.residualBefore[1], 0.236 - 0.3, 1e-12);
  }
}

TEST(SoilColumnKernels, HeatStepsAndWaterSubstepsAreReconciled) {
  const struct {
    int heat, water, plannedWater, plannedHeat, perWater;
  } rows[] = {{7, 2, 2, 8, 4}, {3, 2, 3, 3, 1}, {1, 5, 5, 5, 1}, {4, 2, 4, 4, 1}, {5, 2, 2, 6, 3}};
  for (const auto& row : rows) {
    const SubstepPlan p = ReconcileSubsteps(row.heat, row.water);
    EXPECT_EQ(p.water, row.plannedWater) << row.heat << " " << row.water;
    EXPECT_EQ(p.heat, row.plannedHeat) << row.heat << " " << row.water;
    EXPECT_EQ(p.heatPerWater, row.perWater) << row.heat << " " << row.water;
  }
}

