// Soil heat transport and freezing of one column: conductivity, latent heat, the explicit and implicit
// steps against hand-computed values, the steady linear profile, the energy balance of a freezing column,
// conservation of water through freeze and thaw, the thaw depth and the parallel loop over many columns.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"
#include "unsatfixture.h"
#include "unsatzone/soilheat.h"

namespace {

constexpr int kLayers = 10;

// A loam of ten layers of 0.1 m with its freezing tables built as the model builds them.
struct Loam {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry soil;
  SoilHeatParameters p;
  Loam() {
    soil.ParseMultipleHorizons(&log,
                               "1 loam method = MultipleHorizons { layers = 10; ksat = 1e-5; theta_sat = 0.45; "
                               "theta_res = 0.05; alpha = 2.0; Par_n = 1.4; thickness = 0.1; DryHeatCapacity = 800; "
                               "DryDensity = 1500; DryThermalConduct = 2.0; }",
                               "MultipleHorizons");
    for (int l = 1; l <= soil.layerCount; ++l) soil.BuildSuctionTables(l, p.factor);
  }
};

// A column of the loam with caller-owned water arrays, as the column solver holds them per row.
struct Column {
  SoilHeatWorkspace work;
  SoilHeatColumn c;
  std::vector<double> d, theta, thetaSat, thetaRes;
  Column(const SoilTableEntry& soil, double water, double T0) {
    const int n = soil.layerCount;
    d.assign(size_t(n) + 2, 0.0);
    theta = thetaSat = thetaRes = d;
    for (int j = 1; j <= n; ++j) {
      d[size_t(j)] = soil.thickness[size_t(j)];
      theta[size_t(j)] = water;
      thetaSat[size_t(j)] = soil.theta_sat[size_t(j)];
      thetaRes[size_t(j)] = soil.theta_res[size_t(j)];
    }
    work.Resize(0, n);
    work.Bind(c);
    c.n = n;
    c.soil = &soil;
    c.thickness = d.data();
    c.theta = theta.data();
    c.thetaSat = thetaSat.data();
    c.thetaRes = thetaRes.data();
    FillSolidConductivity(soil, nullptr, 0, n, work.SolidConductivity());
    c.solidConductivity = work.SolidConductivity();
    for (int j = 0; j <= n; ++j) c.temperature[j] = T0;
  }
};

TEST(SoilHeatKernels, ThermalConductivityOfTheComposition) {
  struct Case {
    double phi, theta, v, solid, expected;
    const char* what;
  } cases[] = {
      {1.0, 0.0, 1.0, 2.0, 2.0, "no solid and no water: the solid's value"},
      {0.45, 0.2, 1.0, 2.0, 1.0728470051246197, "air, thawed"},
      {0.45, 0.2, 0.4, 2.0, 1.3475172744193482, "air, partly frozen"},
      {0.45, 0.445, 1.0, 2.0, 1.1243989740143736, "saturated, thawed: solid^(1-phi) water^phi"},
      {0.45, 0.445, 0.3, 2.0, 1.761920073317917, "saturated, mostly frozen"},
  };
  for (const Case& k : cases) {
    double lambda[3] = {7, 7, 7}, phi[3] = {0, k.phi}, theta[3] = {0, k.theta}, v[3] = {0, k.v},
           solid[3] = {0, k.solid};
    // One unoccupied layer above (index 0 here) gets the no-value mark.
    ThermalConductivity(0, 1, 0, lambda, phi, theta, v, solid, 0.5562, 2.33);
    EXPECT_NEAR(lambda[1], k.expected, 1e-13) << k.what;
    EXPECT_EQ(lambda[0], kHeatNoValue);
    EXPECT_EQ(lambda[2], 7.0);
  }
  // Layered soil: each layer gets its own saturated factors.
  double lambda[3], phi[3] = {0, 0.45, 0.30}, theta[3] = {0, 0.45, 0.30}, v[3] = {0, 1, 1}, solid[3] = {0, 2.0, 3.0};
  ThermalConductivity(0, 2, 1, lambda, phi, theta, v, solid, 0.5562, 2.33);
  EXPECT_DOUBLE_EQ(lambda[2], std::pow(3.0, 0.7) * std::pow(0.5562, 0.3));
}

TEST(SoilHeatKernels, LatentHeatOnlyAboveResidualWater) {
  double theta[4] = {0, 0.30, 0.05, 0.04}, res[4] = {0, 0.05, 0.05, 0.05}, c[4] = {9, 0.2, 0.2, 0.2};
  LatentHeat(0, 3, theta, res, c, 334000, 1000);
  EXPECT_DOUBLE_EQ(c[1], 334000.0 * 1000 * 0.25 * 0.2);
  EXPECT_EQ(c[2], 0.0);
  EXPECT_EQ(c[3], 0.0);
  EXPECT_EQ(c[0], 9.0);
}

TEST(SoilHeatKernels, ExplicitStepByHand) {
  // d 0.1/0.1/0.2 m, λ 1/2/1, C 2e6/2e6/1e6, T 5/3/1, surface 10, bottom 0, 600 s.
  double d[4] = {0, 0.1, 0.1, 0.2}, lam[4] = {0, 1, 2, 1}, C[4] = {0, 2e6, 2e6, 1e6}, T[4] = {0, 5, 3, 1};
  double F[4], dT[4];
  ConductiveHeatFluxes(0, 3, F, lam, d, T, 0.0, -30.0, 0.5, 10.0);
  EXPECT_DOUBLE_EQ(F[0], -100.0);
  EXPECT_DOUBLE_EQ(F[1], -20.0);
  EXPECT_DOUBLE_EQ(F[2], -2.0 * 2.0 / 0.15);
  EXPECT_DOUBLE_EQ(F[3], -10.0);
  TemperatureChange(0, 3, dT, F, d, C, 600);
  EXPECT_NEAR(dT[1], 0.24, 1e-14);
  EXPECT_NEAR(dT[2], -0.02, 1e-14);
  EXPECT_NEAR(dT[3], 0.05, 1e-14);
  double Tn[4] = {0, 5, 3, 1};
  ApplyTemperatureChange(0, 3, Tn, T, dT, F, 0.0, -30.0, 10.0, true);
  EXPECT_NEAR(Tn[1], 5.24, 1e-14);
  EXPECT_NEAR(Tn[2], 2.98, 1e-14);
  EXPECT_NEAR(Tn[3], 1.05, 1e-14);
  // Without a surface temperature the top boundary is n times the air temperature: 0.5 * 4 = 2.
  ConductiveHeatFluxes(0, 3, F, lam, d, T, 0.0, 4.0, 0.5, kHeatNoValue);
  EXPECT_DOUBLE_EQ(F[0], -2.0 / 0.1 * (2.0 - 5.0));
}

TEST(SoilHeatKernels, BoundsStopOvershootOfTheNeighbours) {
  // A far too long step: heated from above, the first layer would end far above the surface.
  double d[3] = {0, 0.1, 0.1}, lam[3] = {0, 1, 1}, C[3] = {0, 1e6, 1e6}, T[3] = {0, 0, -1}, F[3], dT[3];
  ConductiveHeatFluxes(0, 2, F, lam, d, T, -1.0, 0.0, 1.0, 10.0);
  TemperatureChange(0, 2, dT, F, d, C, 100000);
  double free[3] = {0, 0, -1}, bounded[3] = {0, 0, -1};
  ApplyTemperatureChange(0, 2, free, T, dT, F, -1.0, 0.0, 10.0, false);
  ApplyTemperatureChange(0, 2, bounded, T, dT, F, -1.0, 0.0, 10.0, true);
  EXPECT_GT(free[1], 10.0);
  EXPECT_EQ(bounded[1], 10.0);  // not above its upper neighbour, the surface
  EXPECT_LE(bounded[2], std::max(T[1], -1.0));
  // Heated from below only: not above the lower neighbour.
  double Tb[3] = {0, -5, -5};
  ConductiveHeatFluxes(0, 2, F, lam, d, Tb, 20.0, -5.0, 1.0, -5.0);
  TemperatureChange(0, 2, dT, F, d, C, 100000);
  double up[3] = {0, -5, -5};
  ApplyTemperatureChange(0, 2, up, Tb, dT, F, 20.0, -5.0, -5.0, true);
  EXPECT_LE(up[2], 20.0);
  EXPECT_LE(up[1], Tb[2]);
}

TEST(SoilHeatKernels, ImplicitStepsByHand) {
  double work[4][3];
  TridiagonalWork tri{work[0], work[1], work[2], work[3]};
  double d[3] = {0, 0.1}, lam[3] = {0, 1.0}, C[3] = {0, 2e6}, T0[3] = {0, 0.0}, T[3];
  // One layer between the surface at 10 and the bottom at 0: P = 0.1 on both sides, T = 1 / 1.2.
  SolveTemperatureImplicit(0, 1, lam, C, 1000, 1.0, 10.0, 0.0, d, T0, tri, T, 11, HeatAdvection{});
  EXPECT_NEAR(T[1], 1.0 / 1.2, 1e-15);
  // The n-factor scales the surface temperature: n = 0.5 gives rhs 0.5, T = 0.5 / 1.2.
  SolveTemperatureImplicit(0, 1, lam, C, 1000, 0.5, 10.0, 0.0, d, T0, tri, T, 11, HeatAdvection{});
  EXPECT_NEAR(T[1], 0.5 / 1.2, 1e-15);
  // Warm water seeping in from above carries its heat into a layer that conducts nothing:
  // k = 1000 / (0.1 * 2e6), inflow term 1e-6 * 4187000 * k = 0.020935.
  double lam0[3] = {0, 0.0}, q[3] = {-1e-6, 0.0, 0.0};
  HeatAdvection water{q, nullptr, 10.0};
  SolveTemperatureImplicit(0, 1, lam0, C, 1000, 1.0, -50.0, -50.0, d, T0, tri, T, 12, water);
  EXPECT_NEAR(T[1], 0.020935 * 10 / 1.020935, 1e-15);
  EXPECT_EQ(InfiltrationWaterTemperature(10.0, false, 5.0), 10.0);
  EXPECT_EQ(InfiltrationWaterTemperature(10.0, true, 0.0), 10.0);
  EXPECT_EQ(InfiltrationWaterTemperature(10.0, true, 5.0), 0.0);  // melt water under snow
  // Method 11 ignores the water.
  SolveTemperatureImplicit(0, 1, lam0, C, 1000, 1.0, -50.0, -50.0, d, T0, tri, T, 11, water);
  EXPECT_EQ(T[1], 0.0);
  // Upward water from below the column comes at the lower boundary temperature, macropore water at
  // the water temperature.
  double qUp[3] = {0.0, 1e-6, 0.0}, macro[3] = {0.0, 1e-6, 0.0};
  SolveTemperatureImplicit(0, 1, lam0, C, 1000, 1.0, 0.0, 4.0, d, T0, tri, T, 12, HeatAdvection{qUp, nullptr, 0});
  EXPECT_NEAR(T[1], 0.020935 * 4 / 1.020935, 1e-15);
  SolveTemperatureImplicit(0, 1, lam0, C, 1000, 1.0, 0.0, 0.0, d, T0, tri, T, 12, HeatAdvection{nullptr, macro, 6});
  EXPECT_NEAR(T[1], 0.020935 * 6 / 1.020935, 1e-15);
}

TEST(SoilHeatColumnTest, SteadyStateIsLinearBetweenFixedBoundaries) {
  Loam loam;
  for (int method : {1, 11}) {
    loam.p.method = method;
    Column col(loam.soil, 0.25, 5.0);
    const double Ts = 10.0, Tb = 2.0;
    LowerBoundary lower{Tb, false, 0};
    // The explicit scheme is stable below d²C/(2λ) (about two hours here).
    const double dt = method == 1 ? 900.0 : 86400.0;
    const int steps = method == 1 ? 20000 : 2000;
    HeatSteps(col.c, loam.p, steps, dt, lower, Ts, 1.0, Ts, HeatAdvection{});
    for (int j = 1; j <= kLayers; ++j)
      EXPECT_NEAR(col.c.temperature[j], Ts + (Tb - Ts) * (j - 0.5) / kLayers, 1e-9) << "method " << method;
  }
}

// Latent heat stored in a column relative to a fully thawed one (J/m², negative when ice is present).
double LatentStore(const Column& col, const SoilHeatParameters& p) {
  double s = 0;
  for (int j = 1; j <= col.c.n; ++j)
    s -= p.latHeat * p.rhoWater * (col.theta[size_t(j)] - col.thetaRes[size_t(j)]) * (1 - col.c.SE[j]) * col.d[size_t(j)];
  return s;
}

TEST(SoilHeatColumnTest, EnergyOfAFreezingColumnBalancesBoundaryHeat) {
  Loam loam;
  loam.p.method = 11;
  Column col(loam.soil, 0.30, 3.0);
  SoilHeatColumn& c = col.c;
  // The surface stays above -10 °C, where the freezing tables end and the rest of the water would turn to
  // ice at once, without passing through the latent capacity.
  const double Ts = -8.0, Tb = 1.0, dt = 60.0;
  MaterialState(c, loam.p);
  const double latent0 = LatentStore(col, loam.p);
  double boundary = 0, stored = 0, sensible = 0;
  std::vector<double> before(size_t(kLayers) + 1);
  for (int s = 0; s < 60000; ++s) {
    for (int j = 1; j <= kLayers; ++j) before[size_t(j)] = c.temperature[j];
    HeatSteps(c, loam.p, 1, dt, LowerBoundary{Tb, false, 0}, Ts, 1.0, Ts, HeatAdvection{});
    // The conduction across both boundaries at the new temperatures (backward Euler) ...
    boundary += dt * (2 * c.lambda[1] / col.d[1] * (Ts - c.temperature[1]) +
                      2 * c.lambda[kLayers] / col.d[kLayers] * (Tb - c.temperature[kLayers]));
    // ... equals the heat stored with the apparent capacity (sensible plus latent) of the step.
    for (int j = 1; j <= kLayers; ++j) {
      const double dT = c.temperature[j] - before[size_t(j)];
      stored += col.d[size_t(j)] * c.heatCapacity[j] * dT;
      sensible += col.d[size_t(j)] * (c.heatCapacity[j] - c.dEdT[j]) * dT;
    }
  }
  EXPECT_NEAR(stored, boundary, 1e-9 * std::fabs(boundary));
  MaterialState(c, loam.p);
  const double latent = LatentStore(col, loam.p) - latent0;
  EXPECT_LT(c.SE[1], 0.35);  // the top froze
  EXPECT_LT(latent, -1e6);
  // The latent heat released by the ice actually formed matches the latent part the scheme booked, to the
  // accuracy of a capacity taken at the start of each step (an error that shrinks with the step length).
  EXPECT_NEAR(sensible + latent, boundary, 0.003 * std::fabs(boundary));
}

TEST(SoilHeatColumnTest, FreezeAndThawKeepTheWater) {
  Loam loam;
  for (int method : {1, 11, 12}) {
    loam.p.method = method;
    Column col(loam.soil, 0.35, 2.0);
    SoilHeatColumn& c = col.c;
    const std::vector<double> water = col.theta;
    std::vector<double> q(size_t(kLayers) + 2, -2e-8);  // water seeping down through the column
    const HeatAdvection seep{q.data(), nullptr, 0.0};
    double minSE = 1;
    for (double Ts : {-20.0, 15.0}) {
      for (int s = 0; s < 6000; ++s) {
        HeatSteps(c, loam.p, 1, 600, LowerBoundary{0.5, false, 0}, Ts, 1.0, Ts, seep);
        for (int j = 1; j <= kLayers; ++j) {
          const double liquid = c.SE[j] * col.theta[size_t(j)], ice = (1 - c.SE[j]) * col.theta[size_t(j)];
          ASSERT_NEAR(liquid + ice, water[size_t(j)], 1e-15);
          minSE = std::min(minSE, c.SE[j]);
        }
      }
    }
    EXPECT_EQ(col.theta, water) << method;
    EXPECT_LT(minSE, 0.2) << method;  // ice did form ...
    MaterialState(c, loam.p);
    for (int j = 1; j <= kLayers; ++j) EXPECT_EQ(c.SE[j], 1.0) << method;  // ... and thawed back to water
  }
}

TEST(SoilHeatColumnTest, HeatStepCount) {
  Loam loam;
  struct Case {
    double T0, Ta, Tb, S, shortest, longest;
    int expected;
    const char* what;
  } cases[] = {
      {4.0, 4.0, 4.0, 86400, 60, 1800, 48, "no change: the longest step decides"},
      {4.0, -20.0, 4.0, 600, 1000, 1800, 1, "a shortest step above S"},
      {4.0, 4.0, 4.0, 86400, 60, 0.0, 86400, "a longest step of 0 stops at steps of one second"},
  };
  for (const Case& k : cases) {
    Column col(loam.soil, 0.3, k.T0);
    loam.p.shortestStep = k.shortest;
    loam.p.longestStep = k.longest;
    EXPECT_EQ(HeatStepCount(col.c, loam.p, k.Tb, k.Ta, 1.0, k.Ta, k.S), k.expected) << k.what;
    for (int j = 1; j <= kLayers; ++j) EXPECT_EQ(col.c.temperature[j], k.T0);
  }
  // A cold surface over a warm column: the change criterion alone asks for several steps, but fewer than
  // the shortest step would allow.
  Column col(loam.soil, 0.3, 4.0);
  loam.p.shortestStep = 60;
  loam.p.longestStep = 1e9;
  const int H = HeatStepCount(col.c, loam.p, 4.0, -20.0, 1.0, -20.0, 86400);
  EXPECT_GT(H, 1);
  EXPECT_LT(H, 1440);
}

TEST(SoilHeatColumnTest, NFactorFallbacks) {
  SoilHeatParameters p;
  p.nFactorFreezing = 0.7;
  p.nFactorThawing = 1.3;
  EXPECT_EQ(NFactor(0.9, 0.5, 1.1, -3, p), 0.9);
  EXPECT_EQ(NFactor(-9999.9, 0.5, 1.1, -3, p), 0.5);
  EXPECT_EQ(NFactor(-9999.9, 0.5, 1.1, 0.0, p), 1.1);  // 0 °C counts as thawing
  EXPECT_EQ(NFactor(-9999.9, -9999.9, -9999.9, -3, p), 0.7);
  EXPECT_EQ(NFactor(-9999.9, -9999.9, -9999.9, 2, p), 1.3);
}

TEST(SoilHeatColumnTest, ThawDepthAndFrozenGroundwaterZone) {
  // Layers of 0.1 m under a surface at 100 m; threshold -0.5 °C everywhere.
  double z[5] = {100.0, 99.9, 99.8, 99.7, 99.6}, Tf[5] = {-0.5, -0.5, -0.5, -0.5, -0.5};
  {
    // Crossing between layers 2 (centre 99.85, 0.7 °C) and 3 (centre 99.75, -3.3 °C): 4 K per 0.1 m, so
    // -0.5 °C lies 0.03 m below the centre of layer 2: at 99.82, 0.18 m below the surface.
    double T[5] = {0, 3.0, 0.7, -3.3, -4.0};
    const double thaw = ThawDepth(4, T, z, Tf, -4.0);
    EXPECT_NEAR(thaw, -0.18, 1e-12);
    // Groundwater from layer 2: frozen layers 3 and 4, whose tops lie below the front.
    EXPECT_NEAR(FrozenSoilInGroundwater(4, 2, T, z, Tf, thaw), 0.2, 1e-12);
    EXPECT_NEAR(FrozenSoilInGroundwater(4, 4, T, z, Tf, thaw), 0.1, 1e-12);
  }
  double warm[5] = {0, 3, 2, 1, 0};
  EXPECT_NEAR(ThawDepth(4, warm, z, Tf, -1.0), -0.4, 1e-12);  // threshold above the boundary: whole profile
  EXPECT_EQ(ThawDepth(4, warm, z, Tf, 0.0), 0.0);               // the ground below is warmer: none
  // The thresholds of the loam: the first table point whose saturation is not above the statistic's.
  Loam loam;
  double tf[kLayers + 1];
  FreezingThresholds(loam.soil, kLayers, 0.5, tf);
  const int r = loam.soil.resolution;
  const int i = int(std::lround(-tf[1] * r / 10));
  EXPECT_LE(loam.soil.SatRow(1)[i], 0.5);
  EXPECT_GT(loam.soil.SatRow(1)[i - 1], 0.5);
  EXPECT_EQ(tf[0], tf[1]);
}

TEST(SoilHeatColumnTest, ParametersOfTheHeatSection) {
  unsattest::Section sec;
  sec.more = unsattest::HeatSection(12);
  sec.more.replace(sec.more.find("\n1.0\n1.0\n"), 9, "\n0.6\n1.4\n");
  unsattest::Basin b(3, 4, std::vector<double>(12, 1.0), sec);
  b.Add("temperature", 5);
  unsattest::Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const SoilHeatParameters p = HeatParametersOf(*model.m);
  EXPECT_EQ(p.method, 12);
  const double got[] = {p.lamWater, p.lamIce, p.cWater, p.cIce20, p.cIce0, p.latHeat, p.rhoWater,
                        p.factor, p.seForStat, p.shortestStep, p.longestStep, p.nFactorFreezing, p.nFactorThawing};
  const double want[] = {0.5562, 2.33, 4187, 1940, 2090, 334000, 1000, 1.22, 0.5, 60, 1800, 0.6, 1.4};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST(SoilHeatColumnTest, SnowLayersOnTheSoil) {
  // Two snow layers above the loam, both occupied (top index -2); the snow record's layers are the loam's
  // first two, so the snow conducts and stores heat like the loam.
  Loam loam;
  const int Ns = 2, n = kLayers;
  std::vector<double> d(size_t(Ns + n + 2)), theta(d.size()), ts(d.size()), tr(d.size());
  for (int j = -Ns + 1; j <= n; ++j) {
    const size_t k = size_t(j + Ns);
    d[k] = 0.1, theta[k] = 0.3, ts[k] = 0.45, tr[k] = 0.05;
  }
  SoilHeatWorkspace work;
  work.Resize(Ns, n);
  SoilHeatColumn c;
  work.Bind(c);
  c.n = n, c.snowLayers = Ns, c.top = -2;
  c.soil = &loam.soil, c.snow = &loam.soil;
  c.thickness = d.data() + Ns, c.theta = theta.data() + Ns, c.thetaSat = ts.data() + Ns, c.thetaRes = tr.data() + Ns;
  FillSolidConductivity(loam.soil, &loam.soil, Ns, n, work.SolidConductivity());
  c.solidConductivity = work.SolidConductivity();
  for (int j = -Ns + 1; j <= n; ++j) c.temperature[j] = -1.0;
  MaterialState(c, loam.p);
  EXPECT_EQ(c.lambda[-1], c.lambda[1]);
  EXPECT_EQ(c.heatCapacity[0], c.heatCapacity[2]);
  EXPECT_LT(c.SE[-1], 1.0);  // frozen at -1 °C
  for (int j = -Ns + 1; j <= n; ++j) c.temperature[j] = -3.0 + 0.5 * (j + Ns);
  // With one layer of snow left (top index -1) the empty one above is marked.
  c.top = -1;
  MaterialState(c, loam.p);
  EXPECT_EQ(c.lambda[-1], kHeatNoValue);
  c.top = -2;
  MaterialState(c, loam.p);
  // Cold snow surface without energy input: the snow surface, but not more than 13 K below the air.
  double E = 0, Ts = 0, nf = 0;
  SnowSurfaceBoundary(c, loam.p, -5.0, 273.16 - 30, 60, E, Ts, nf);
  EXPECT_DOUBLE_EQ(Ts, -18.0);
  EXPECT_EQ(nf, loam.p.nFactorFreezing);
  // Negative energy balance: the temperature of the highest snow layer, n-factor 1.
  E = -20;
  SnowSurfaceBoundary(c, loam.p, -5.0, 260, 60, E, Ts, nf);
  EXPECT_EQ(Ts, c.temperature[-1]);
  EXPECT_EQ(nf, 1.0);
  // Energy input: half the layer pair's thickness of gradient above their mean, limited to 0..air + 13.
  E = 1e6;
  SnowSurfaceBoundary(c, loam.p, 4.0, 273.16, 60, E, Ts, nf);
  EXPECT_EQ(Ts, 17.0);
  EXPECT_EQ(nf, loam.p.nFactorThawing);
  EXPECT_EQ(E, 1e6);  // two layers: the energy balance stays
  // One snow layer: the energy balance is limited to what melts the layer's ice.
  c.top = -1;
  MaterialState(c, loam.p);
  E = 1e6;
  SnowSurfaceBoundary(c, loam.p, 4.0, 273.16, 60, E, Ts, nf);
  const double w = 1000 * 0.1 * 0.3, se = c.SE[0];
  EXPECT_DOUBLE_EQ(E, (337500 * w * se - (2100 * w * se + 4187 * w * (1 - se)) * c.temperature[0]) / 3600);
  // Heat steps run through snow and soil alike.
  c.top = -2;
  HeatSteps(c, loam.p, 10, 600, LowerBoundary{1.0, false, 0}, -10.0, 1.0, -10.0, HeatAdvection{});
  for (int j = -1; j <= n; ++j) EXPECT_TRUE(std::isfinite(c.temperature[j])) << j;
  EXPECT_LT(c.temperature[-1], -3.0);
}

// Many columns of different start temperatures on a grid, heat steps and thaw depth per cell, with the
// per-row sums of the thaw depth combined in row order.
std::vector<double> RunGrid(const Loam& loam, int threads, double& sum) {
  const int rows = 24, cols = 30;
  std::vector<double> out(size_t(rows * cols * (kLayers + 1)));
  std::vector<double> rowSum(size_t(rows) + 1, 0.0);
  omp_set_num_threads(threads);
#pragma omp parallel for schedule(runtime)
  for (long r = 1; r <= rows; ++r) {
    Column col(loam.soil, 0.3, 0.0);  // per-row work arrays
    double tf[kLayers + 1];
    FreezingThresholds(loam.soil, kLayers, loam.p.seForStat, tf);
    SoilHeatParameters p = loam.p;
    for (int c = 1; c <= cols; ++c) {
      p.method = c % 2 ? 1 : 11;
      for (int j = 1; j <= kLayers; ++j) col.c.temperature[j] = 0.3 * r - 0.2 * c + 0.5 * j;
      const double Ta = -10.0 + 0.7 * c;
      const int H = HeatStepCount(col.c, p, 1.0, Ta, 1.0, Ta, 86400);
      HeatSteps(col.c, p, H, 86400.0 / H, LowerBoundary{1.0, false, 0}, Ta, 1.0, Ta, HeatAdvection{});
      double* o = &out[size_t(((r - 1) * cols + (c - 1)) * (kLayers + 1))];
      for (int j = 1; j <= kLayers; ++j) o[j] = col.c.temperature[j];
      double z[kLayers + 1];
      for (int j = 0; j <= kLayers; ++j) z[j] = 500.0 - 0.1 * j;
      o[0] = ThawDepth(kLayers, col.c.temperature, z, tf, 1.0);
      rowSum[size_t(r)] += o[0];
    }
  }
  sum = 0;
  for (int r = 1; r <= rows; ++r) sum += rowSum[size_t(r)];
  return out;
}

TEST(SoilHeatColumnTest, OneThreadEqualsFourThreads) {
  Loam loam;
  const int saved = omp_get_max_threads();
  double sum1 = 0, sum4 = 0;
  const std::vector<double> one = RunGrid(loam, 1, sum1);
  const std::vector<double> four = RunGrid(loam, 4, sum4);
  omp_set_num_threads(saved);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(std::memcmp(&one[i], &four[i], sizeof(double)), 0) << i;
  EXPECT_EQ(std::memcmp(&sum1, &sum4, sizeof(double)), 0);
  EXPECT_NE(sum1, 0.0);  // some columns thawed at the top and froze below
}

}  // namespace
