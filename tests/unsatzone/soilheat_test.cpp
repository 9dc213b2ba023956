// Soil heat transport and freezing of one column: conductivity, latent heat, the temperature on the freezing
// curve that holds an energy (method 12's with ice and water at their own capacities too), the explicit and
// implicit steps against hand-computed values, the steady linear profile, the energy balance of a freezing
// column, conservation of water through freeze and thaw, the thaw depth and the parallel loop over many columns.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"
#include "unsatfixture.h"
#include "unsatzone/soilheat.h"

namespace {

constexpr int kHeatLayers = 10;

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

// A column of the loam in its own storage, as the column solver holds one per row.
struct HeatColumn {
  ColumnStorage store;
  SoilColumn& c = store.column;
  HeatCell cell;
  double* d = c.thickness;
  double* theta = c.theta;
  double* thetaRes = c.thetaRes;
  HeatColumn(const SoilTableEntry& soil, double water, double T0) : store(soil.layerCount, 0) {
    const int n = soil.layerCount;
    for (int j = 1; j <= n; ++j) {
      d[j] = soil.thickness[size_t(j)];
      theta[j] = water;
      c.thetaSat[j] = soil.theta_sat[size_t(j)];
      thetaRes[j] = soil.theta_res[size_t(j)];
    }
    cell.soil = &soil;
    FillSolidConductivity(soil, nullptr, c);
    for (int j = 0; j <= n; ++j) c.temperature[j] = T0;
  }
  // The water contents of layers 0..N+1.
  std::vector<double> Water() const { return std::vector<double>(theta, theta + c.layers + 2); }
};

// A bare column of n soil layers under Ns snow layers for the per-layer kernels; Fill sets an array of it
// from index `first` on.
struct Layers {
  ColumnStorage store;
  SoilColumn& c = store.column;
  explicit Layers(int n, int Ns = 0) : store(n, Ns) {}
  static void Fill(double* a, std::initializer_list<double> values, int first = 0) {
    for (double v : values) a[first++] = v;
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
    // One unoccupied snow layer above (index 0 here) gets the no-value mark.
    Layers col(1, 1);
    SoilColumn& c = col.c;
    const double* lambda = c.lambda;
    Layers::Fill(c.lambda, {7, 7, 7});
    c.thetaSat[1] = k.phi, c.theta[1] = k.theta, c.SE[1] = k.v, c.solidConductivity[1] = k.solid;
    ThermalConductivity(c, 0, 0.5562, 2.33);
    EXPECT_NEAR(lambda[1], k.expected, 1e-13) << k.what;
    EXPECT_EQ(lambda[0], kHeatNoValue);
    EXPECT_EQ(lambda[2], 7.0);
  }
  // Layered soil: each layer gets its own saturated factors.
  Layers col(2);
  SoilColumn& c = col.c;
  Layers::Fill(c.thetaSat, {0, 0.45, 0.30});
  Layers::Fill(c.theta, {0, 0.45, 0.30});
  Layers::Fill(c.SE, {0, 1, 1});
  Layers::Fill(c.solidConductivity, {0, 2.0, 3.0});
  ThermalConductivity(c, 0, 0.5562, 2.33);
  EXPECT_DOUBLE_EQ(c.lambda[2], std::pow(3.0, 0.7) * std::pow(0.5562, 0.3));
}

// A layer keeps its conductivity only while every input of it is the same: one column stepped through the
// compositions of the cases above (and a change of the water and ice conductivities, and of a zero's sign)
// has after each call the conductivity a fresh column computes.
TEST(SoilHeatKernels, ThermalConductivityIsKeptOnlyForTheSameInputs) {
  const struct {
    double phi, theta, v, solid, lamWater, lamIce;
  } states[] = {{0.45, 0.2, 1.0, 2.0, 0.5562, 2.33},   {0.45, 0.2, 1.0, 2.0, 0.5562, 2.33},
                {0.45, 0.2, 0.4, 2.0, 0.5562, 2.33},   {0.45, 0.445, 0.3, 2.0, 0.5562, 2.33},
                {0.45, 0.3, 0.3, 2.0, 0.5562, 2.33},   {0.45, 0.445, 0.3, 2.0, 0.5562, 2.33},
                {0.45, 0.445, 0.3, 2.0, 0.6, 2.33},    {0.45, 0.445, 0.3, 2.0, 0.6, 2.2},
                {0.40, 0.445, 0.3, 2.0, 0.6, 2.2},     {0.40, 0.445, 0.3, 2.5, 0.6, 2.2},
                {1.0, 0.0, 1.0, 2.0, 0.5562, 2.33},    {1.0, -0.0, 1.0, 2.0, 0.5562, 2.33},
                {0.45, 0.2, 1.0, 2.0, 0.5562, 2.33}};
  Layers kept(2);
  for (const auto& k : states) {
    Layers fresh(2);
    for (SoilColumn* c : {&kept.c, &fresh.c}) {
      c->thetaSat[2] = k.phi, c->theta[2] = k.theta, c->SE[2] = k.v, c->solidConductivity[2] = k.solid;
      c->thetaSat[1] = 0.45, c->theta[1] = 0.3, c->SE[1] = 1, c->solidConductivity[1] = 2;
      ThermalConductivity(*c, 0, k.lamWater, k.lamIce);
    }
    for (int j : {1, 2})
      EXPECT_EQ(std::bit_cast<uint64_t>(kept.c.lambda[j]), std::bit_cast<uint64_t>(fresh.c.lambda[j])) << j;
  }
}

TEST(SoilHeatKernels, LatentHeatOnlyAboveResidualWater) {
  Layers col(3);
  Layers::Fill(col.c.theta, {0, 0.30, 0.05, 0.04});
  Layers::Fill(col.c.thetaRes, {0, 0.05, 0.05, 0.05});
  Layers::Fill(col.c.dEdT, {9, 0.2, 0.2, 0.2});
  LatentHeat(col.c, 0, 334000, 1000);
  const double* c = col.c.dEdT;
  EXPECT_DOUBLE_EQ(c[1], 334000.0 * 1000 * 0.25 * 0.2);
  EXPECT_EQ(c[2], 0.0);
  EXPECT_EQ(c[3], 0.0);
  EXPECT_EQ(c[0], 9.0);
}

// The temperature that holds an energy on the freezing curve of the loam (water content 0.3, 0.25 of it
// freezable, sensible capacity 2e6 J/(m³ K)). Where the curve is flat (above 0 °C all water is liquid) the
// energy is linear in the temperature and the answer closed-form; a state on the curve that gets no energy
// stays where it is; elsewhere the energy found is the one asked for, whatever the start of the search, also
// beyond the -10 m end of the curve's tables, where the curve goes on (the loam still holds a fifth of its
// freezable water liquid at -20 °C).
TEST(SoilHeatKernels, TemperatureOfEnergyOnTheFreezingCurve) {
  Loam loam;
  const double theta = 0.3, f = 0.25, Cs = 2e6, latent = 334000.0 * 1000;
  auto ice = [&](double T) {
    double slope = 0;
    return f * (1 - loam.soil.SaturationAtHead(1, T, theta, slope));
  };
  struct Case {
    double T0, Q, guess, expected;
  } cases[] = {
      // Frozen at -1 °C, then enough heat to melt all its ice and warm it by 2 K.
      {-1, 2e6 * 3 + latent * ice(-1), -1, 2.0},
      // Thawed at 2 °C, cooled to -11 and to -20 °C, below the end of the tables: its ice is the curve's there.
      {2, -(2e6 * 13 + latent * ice(-11)), 2, -11.0},
      {2, -(2e6 * 22 + latent * ice(-20)), -1, -20.0},
      // On the curve at -0.5 °C, no energy, searched from far away.
      {-0.5, 0, 5, -0.5},
      {-0.5, 0, -0.5, -0.5},
  };
  for (const Case& k : cases) {
    double SE = -1;
    const double T = TemperatureOfEnergy(loam.soil, 1, theta, f, Cs, latent, k.T0, ice(k.T0), k.Q, k.guess, SE);
    EXPECT_NEAR(T, k.expected, 1e-9) << k.T0 << " " << k.Q;
    double slope = 0;
    EXPECT_EQ(SE, loam.soil.SaturationAtHead(1, T, theta, slope));
  }
  EXPECT_GT(1 - ice(-20) / f, 0.2);
  // Half the latent heat of its freezable water into a layer at -3 °C: the energy found is the one asked.
  const double Q = 0.5 * latent * ice(-3);
  double SE = 0;
  const double T = TemperatureOfEnergy(loam.soil, 1, theta, f, Cs, latent, -3, ice(-3), Q, -3, SE);
  EXPECT_NEAR(Cs * (T + 3) - latent * (ice(T) - ice(-3)), Q, 1e-6 * Q);
  EXPECT_GT(T, -3);
  EXPECT_LT(T, 0);
}

// The energy of heat method 12: a soil layer's solid, liquid water and ice each at its own capacity, less the
// latent heat of the ice. The ice's sensible heat from 0 °C is the integral of its capacity (2090 J/(kg K) at
// 0 °C, 1940 at -20 °C and below, linear between), worked by hand at -10, -20 and -30 °C. The temperature that
// holds an energy on the loam's freezing curve (water content 0.3, 0.25 of it freezable) is found wherever
// the search starts: a thawed state closed-form, a state cooled below the -10 m end of the curve's tables,
// and a silt loam at the onset of freezing, where the tables' capacity is half the slope of the liquid share
// read between their points and Newton steps on it alone swung about the solution to the end of the search,
// 7 kJ/m³ away from it.
TEST(SoilHeatKernels, TemperatureOfEnthalpyOnTheFreezingCurve) {
  Loam loam;
  SoilHeatParameters p = loam.p;
  EXPECT_DOUBLE_EQ(IceHeat(p, 5), 2090 * 5.0);
  EXPECT_DOUBLE_EQ(IceHeat(p, -10), -10 * (2090 + 2015) / 2.0);
  EXPECT_DOUBLE_EQ(IceHeat(p, -20), -20 * (2090 + 1940) / 2.0);
  EXPECT_DOUBLE_EQ(IceHeat(p, -30), -20 * (2090 + 1940) / 2.0 - 10 * 1940.0);
  const double dry = 800 * 1500.0, rho = 1000, L = 334000;
  EXPECT_DOUBLE_EQ(SoilLayerEnthalpy(p, dry, 0.3, 0.1, -10),
                   dry * -10 + rho * (0.2 * 4187 * -10 + 0.1 * (IceHeat(p, -10) - L)));

  const double theta = 0.3, f = 0.25;
  auto ice = [&](const SoilTableEntry& soil, double th, double T) {
    double slope = 0;
    return (th - soil.theta_res[1]) * (1 - soil.SaturationAtHead(1, T, th, slope));
  };
  auto energy = [&](const SoilTableEntry& soil, double th, double T) {
    return SoilLayerEnthalpy(p, soil.DryHeatCapacity[1] * soil.DryDensity[1], th, ice(soil, th, T), T);
  };
  struct Case {
    double target, guess, expected;
  } cases[] = {
      {dry * 2 + rho * theta * 4187 * 2, -1, 2.0},      // thawed at 2 °C, searched from the frozen side
      {energy(loam.soil, theta, -11), 2, -11.0},        // beyond the end of the tables
      {energy(loam.soil, theta, -20), -1, -20.0},
      {energy(loam.soil, theta, -0.5), 5, -0.5},
  };
  for (const Case& k : cases) {
    double SE = -1;
    const double T = TemperatureOfEnthalpy(p, loam.soil, 1, theta, f, k.target, k.guess, SE);
    EXPECT_NEAR(T, k.expected, 1e-9) << k.target;
    double slope = 0;
    EXPECT_EQ(SE, loam.soil.SaturationAtHead(1, T, theta, slope));
  }

  SoilTableEntry silt;
  silt.ParseMultipleHorizons(&loam.log,
                             "3 silt method = MultipleHorizons { layers = 1; ksat = 1.25e-6; theta_sat = 0.45; "
                             "theta_res = 0.067; alpha = 2.0; Par_n = 1.41; thickness = 0.1; DryHeatCapacity = 800; "
                             "DryDensity = 1500; DryThermalConduct = 2.0; }",
                             "MultipleHorizons");
  silt.BuildSuctionTables(1, p.factor);
  const double w = 0.290491;
  const double target = SoilLayerEnthalpy(p, dry, w, 0, -0.480732) - 44805.8;  // thawed, then cooled
  double SE = 0;
  const double T = TemperatureOfEnthalpy(p, silt, 1, w, w - 0.067, target, -0.499275, SE);
  EXPECT_NEAR(energy(silt, w, T), target, 1e-4);  // J/m³, of 1.2 MJ/m³
  EXPECT_GT(T, -0.49);
  EXPECT_LT(SE, 1.0);  // it froze a little
}

TEST(SoilHeatKernels, ExplicitStepByHand) {
  // d 0.1/0.1/0.2 m, λ 1/2/1, C 2e6/2e6/1e6, T 5/3/1, surface 10, bottom 0, 600 s.
  Layers col(3);
  SoilColumn& c = col.c;
  Layers::Fill(c.thickness, {0, 0.1, 0.1, 0.2});
  Layers::Fill(c.lambda, {0, 1, 2, 1});
  Layers::Fill(c.heatCapacity, {0, 2e6, 2e6, 1e6});
  Layers::Fill(c.temperature, {0, 5, 3, 1});
  const double *F = c.heatFlux, *dT = c.deltaT, *Tn = c.temperatureNew;
  ConductiveHeatFluxes(c, 0, 0.0, -30.0, 0.5, 10.0);
  EXPECT_DOUBLE_EQ(F[0], -100.0);
  EXPECT_DOUBLE_EQ(F[1], -20.0);
  EXPECT_DOUBLE_EQ(F[2], -2.0 * 2.0 / 0.15);
  EXPECT_DOUBLE_EQ(F[3], -10.0);
  TemperatureChange(c, 0, 600);
  EXPECT_NEAR(dT[1], 0.24, 1e-14);
  EXPECT_NEAR(dT[2], -0.02, 1e-14);
  EXPECT_NEAR(dT[3], 0.05, 1e-14);
  Layers::Fill(c.temperatureNew, {0, 5, 3, 1});
  ApplyTemperatureChange(c, 0, 0.0, -30.0, 10.0, true);
  EXPECT_NEAR(Tn[1], 5.24, 1e-14);
  EXPECT_NEAR(Tn[2], 2.98, 1e-14);
  EXPECT_NEAR(Tn[3], 1.05, 1e-14);
  // Without a surface temperature the top boundary is n times the air temperature: 0.5 * 4 = 2.
  ConductiveHeatFluxes(c, 0, 0.0, 4.0, 0.5, kHeatNoValue);
  EXPECT_DOUBLE_EQ(F[0], -2.0 / 0.1 * (2.0 - 5.0));
}

TEST(SoilHeatKernels, BoundsStopOvershootOfTheNeighbours) {
  // A far too long step: heated from above, the first layer would end far above the surface.
  Layers col(2);
  SoilColumn& c = col.c;
  Layers::Fill(c.thickness, {0, 0.1, 0.1});
  Layers::Fill(c.lambda, {0, 1, 1});
  Layers::Fill(c.heatCapacity, {0, 1e6, 1e6});
  Layers::Fill(c.temperature, {0, 0, -1});
  const double* T = c.temperature;
  ConductiveHeatFluxes(c, 0, -1.0, 0.0, 1.0, 10.0);
  TemperatureChange(c, 0, 100000);
  Layers::Fill(c.temperatureNew, {0, 0, -1});
  ApplyTemperatureChange(c, 0, -1.0, 0.0, 10.0, false);
  const double free1 = c.temperatureNew[1];
  Layers::Fill(c.temperatureNew, {0, 0, -1});
  ApplyTemperatureChange(c, 0, -1.0, 0.0, 10.0, true);
  const double* bounded = c.temperatureNew;
  EXPECT_GT(free1, 10.0);
  EXPECT_EQ(bounded[1], 10.0);  // not above its upper neighbour, the surface
  EXPECT_LE(bounded[2], std::max(T[1], -1.0));
  // Heated from below only: not above the lower neighbour.
  Layers::Fill(c.temperature, {0, -5, -5});
  ConductiveHeatFluxes(c, 0, 20.0, -5.0, 1.0, -5.0);
  TemperatureChange(c, 0, 100000);
  Layers::Fill(c.temperatureNew, {0, -5, -5});
  ApplyTemperatureChange(c, 0, 20.0, -5.0, -5.0, true);
  const double* up = c.temperatureNew;
  EXPECT_LE(up[2], 20.0);
  EXPECT_LE(up[1], T[2]);
}

TEST(SoilHeatKernels, ImplicitStepsByHand) {
  Layers col(1);
  SoilColumn& c = col.c;
  c.thickness[1] = 0.1, c.lambda[1] = 1.0, c.heatCapacity[1] = 2e6, c.temperature[1] = 0.0;
  const double* T = c.temperatureNew;
  // One layer between the surface at 10 and the bottom at 0: P = 0.1 on both sides, T = 1 / 1.2.
  SolveTemperatureImplicit(c, 0, 1000, 1.0, 10.0, 0.0);
  EXPECT_NEAR(T[1], 1.0 / 1.2, 1e-15);
  // The n-factor scales the surface temperature: n = 0.5 gives rhs 0.5, T = 0.5 / 1.2.
  SolveTemperatureImplicit(c, 0, 1000, 0.5, 10.0, 0.0);
  EXPECT_NEAR(T[1], 0.5 / 1.2, 1e-15);
  // Conduction does not see the water moving.
  Layers::Fill(c.q, {-1e-6, 0.0, 0.0});
  SolveTemperatureImplicit(c, 0, 1000, 1.0, 10.0, 0.0);
  EXPECT_NEAR(T[1], 1.0 / 1.2, 1e-15);
  // Warm water seeping in from above carries its heat in, without conduction:
  // k = 1000 / (0.1 * 2e6), inflow term 1e-6 * 4187000 * k = 0.020935.
  CarryHeatWithWater(c, 0, 1000, -50.0, 10.0, 4187000.0);
  EXPECT_NEAR(T[1], 0.020935 * 10 / 1.020935, 1e-15);
  EXPECT_EQ(InfiltrationWaterTemperature(10.0, false, 5.0), 10.0);
  EXPECT_EQ(InfiltrationWaterTemperature(10.0, true, 0.0), 10.0);
  EXPECT_EQ(InfiltrationWaterTemperature(10.0, true, 5.0), 0.0);  // melt water under snow
  // Upward water from below the column comes at the lower boundary temperature; water that leaves takes
  // nothing of the layer's temperature.
  struct Case {
    double qTop, qBottom, Tb, Tw, expected;
  } cases[] = {
      {0, 1e-6, 4, 0, 0.020935 * 4 / 1.020935},
      {1e-6, -1e-6, 4, 6, 0.0},
  };
  for (const Case& k : cases) {
    Layers::Fill(c.q, {k.qTop, k.qBottom, 0.0});
    CarryHeatWithWater(c, 0, 1000, k.Tb, k.Tw, 4187000.0);
    EXPECT_NEAR(T[1], k.expected, 1e-15) << k.qTop << " " << k.qBottom;
  }
}

// Implicit heat steps of several columns at once give every column the bits its own step gives it, whether
// it runs beside columns alike (the same top and layers) or beside one under a snow layer or of fewer layers.
TEST(SoilHeatKernels, ImplicitStepsSideBySideGiveEachColumnItsOwnBits) {
  struct Shape {
    int layers, snowLayers, top;
  } shapes[] = {{10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 1, -1}, {3, 0, 0}};
  const int count = int(std::size(shapes));
  std::vector<std::unique_ptr<Layers>> columns;
  std::vector<ImplicitHeatStep> alone;
  for (int i = 0; i < count; ++i) {
    columns.push_back(std::make_unique<Layers>(shapes[i].layers, shapes[i].snowLayers));
    SoilColumn& c = columns.back()->c;
    for (int j = shapes[i].top + 1; j <= c.layers; ++j) {
      // Each column in a state of its own: frozen and thawed layers, thin and thick ones.
      c.thickness[j] = 0.05 + 0.01 * ((i + 3 * j) % 7);
      c.lambda[j] = 0.3 + 0.17 * ((2 * i + j) % 5);
      c.heatCapacity[j] = 1.2e6 + 7.5e5 * ((i * j) % 4) + (j == 2 ? 4e7 * (i % 2) : 0.0);
      c.temperature[j] = -4.0 + 0.7 * i + 0.3 * j;
    }
    alone.push_back(ImplicitHeatStep{&c, shapes[i].top, 900.0 + 60.0 * i, 0.8 + 0.05 * i, -6.0 + i, 3.0 - 0.5 * i});
  }
  auto bits = [](const SoilColumn& c, int top) {
    std::vector<uint64_t> b;
    for (const double* a : {c.temperatureNew, c.triDiag, c.triRhs, c.triLower, c.triUpper})
      for (int j = top + 1; j <= c.layers; ++j) b.push_back(std::bit_cast<uint64_t>(a[j]));
    return b;
  };
  std::vector<std::vector<uint64_t>> expected;
  for (const ImplicitHeatStep& s : alone) {
    SolveTemperatureImplicit(*s.column, s.top, s.dt, s.nFactor, s.Ts, s.Tb);
    expected.push_back(bits(*s.column, s.top));
  }
  const std::vector<std::vector<int>> orders = {
      {0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {0, 5, 1, 2, 6, 3, 4}, {5, 6, 0, 1}};
  for (const std::vector<int>& order : orders) {
    std::vector<ImplicitHeatStep> together;
    for (int i : order) {
      SoilColumn& c = *alone[size_t(i)].column;
      for (double* a : {c.temperatureNew, c.triDiag, c.triRhs, c.triLower, c.triUpper})
        std::fill(a + alone[size_t(i)].top + 1, a + c.layers + 1, -1.0);
      together.push_back(alone[size_t(i)]);
    }
    SolveTemperatureImplicit(together.data(), int(together.size()));
    for (int i : order)
      EXPECT_EQ(bits(*alone[size_t(i)].column, alone[size_t(i)].top), expected[size_t(i)])
          << "column " << i << " of " << testing::PrintToString(order);
  }
}

TEST(SoilHeatColumnTest, SteadyStateIsLinearBetweenFixedBoundaries) {
  Loam loam;
  for (int method : {1, 11}) {
    loam.p.method = method;
    HeatColumn col(loam.soil, 0.25, 5.0);
    const double Ts = 10.0, Tb = 2.0;
    LowerBoundary lower{Tb, false, 0};
    // The explicit scheme is stable below d²C/(2λ) (about two hours here).
    const double dt = method == 1 ? 900.0 : 86400.0;
    const int steps = method == 1 ? 20000 : 2000;
    HeatSteps(loam.p, col.cell, col.c, steps, dt, lower, Ts, 1.0, Ts);
    for (int j = 1; j <= kHeatLayers; ++j)
      EXPECT_NEAR(col.c.temperature[j], Ts + (Tb - Ts) * (j - 0.5) / kHeatLayers, 1e-9) << "method " << method;
  }
}

// Latent heat stored in a column relative to a fully thawed one (J/m², negative when ice is present).
double LatentStore(const HeatColumn& col, const SoilHeatParameters& p) {
  double s = 0;
  for (int j = 1; j <= col.c.layers; ++j)
    s -= p.latHeat * p.rhoWater * (col.theta[j] - col.thetaRes[j]) * (1 - col.c.SE[j]) * col.d[j];
  return s;
}

TEST(SoilHeatColumnTest, EnergyOfAFreezingColumnBalancesBoundaryHeat) {
  Loam loam;
  loam.p.method = 11;
  HeatColumn col(loam.soil, 0.30, 3.0);
  SoilColumn& c = col.c;
  // The surface stays above -10 °C, where the freezing tables end and the rest of the water would turn to
  // ice at once, without passing through the latent capacity.
  const double Ts = -8.0, Tb = 1.0, dt = 60.0;
  MaterialState(loam.p, col.cell, c);
  const double latent0 = LatentStore(col, loam.p);
  double boundary = 0, stored = 0, sensible = 0;
  std::vector<double> before(size_t(kHeatLayers) + 1);
  for (int s = 0; s < 60000; ++s) {
    for (int j = 1; j <= kHeatLayers; ++j) before[size_t(j)] = c.temperature[j];
    HeatSteps(loam.p, col.cell, c, 1, dt, LowerBoundary{Tb, false, 0}, Ts, 1.0, Ts);
    // The conduction across both boundaries at the new temperatures (backward Euler) ...
    boundary += dt * (2 * c.lambda[1] / col.d[1] * (Ts - c.temperature[1]) +
                      2 * c.lambda[kHeatLayers] / col.d[kHeatLayers] * (Tb - c.temperature[kHeatLayers]));
    // ... equals the heat stored with the apparent capacity (sensible plus latent) of the step.
    for (int j = 1; j <= kHeatLayers; ++j) {
      const double dT = c.temperature[j] - before[size_t(j)];
      stored += col.d[j] * c.heatCapacity[j] * dT;
      sensible += col.d[j] * (c.heatCapacity[j] - c.dEdT[j]) * dT;
    }
  }
  EXPECT_NEAR(stored, boundary, 1e-9 * std::fabs(boundary));
  MaterialState(loam.p, col.cell, c);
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
    HeatColumn col(loam.soil, 0.35, 2.0);
    SoilColumn& c = col.c;
    const std::vector<double> water = col.Water();
    for (int j = 0; j <= kHeatLayers + 1; ++j) c.q[j] = -2e-8;  // water seeping down through the column
    double minSE = 1;
    for (double Ts : {-20.0, 15.0}) {
      for (int s = 0; s < 6000; ++s) {
        HeatSteps(loam.p, col.cell, c, 1, 600, LowerBoundary{0.5, false, 0}, Ts, 1.0, Ts);
        for (int j = 1; j <= kHeatLayers; ++j) {
          const double liquid = c.SE[j] * col.theta[j], ice = (1 - c.SE[j]) * col.theta[j];
          ASSERT_NEAR(liquid + ice, water[size_t(j)], 1e-15);
          minSE = std::min(minSE, c.SE[j]);
        }
      }
    }
    EXPECT_EQ(col.Water(), water) << method;
    EXPECT_LT(minSE, 0.5) << method;  // ice did form ...
    MaterialState(loam.p, col.cell, c);
    for (int j = 1; j <= kHeatLayers; ++j) EXPECT_EQ(c.SE[j], 1.0) << method;  // ... and thawed back to water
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
    HeatColumn col(loam.soil, 0.3, k.T0);
    loam.p.shortestStep = k.shortest;
    loam.p.longestStep = k.longest;
    EXPECT_EQ(HeatStepCount(loam.p, col.cell, col.c, k.Tb, k.Ta, 1.0, k.Ta, k.S), k.expected) << k.what;
    for (int j = 1; j <= kHeatLayers; ++j) EXPECT_EQ(col.c.temperature[j], k.T0);
  }
  // A cold surface over a warm column: the change criterion alone asks for several steps, but fewer than
  // the shortest step would allow.
  HeatColumn col(loam.soil, 0.3, 4.0);
  loam.p.shortestStep = 60;
  loam.p.longestStep = 1e9;
  const int H = HeatStepCount(loam.p, col.cell, col.c, 4.0, -20.0, 1.0, -20.0, 86400);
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
  Layers col(4);
  SoilColumn& c = col.c;
  Layers::Fill(c.z, {100.0, 99.9, 99.8, 99.7, 99.6});
  Layers::Fill(c.freezingThreshold, {-0.5, -0.5, -0.5, -0.5, -0.5});
  {
    // Crossing between layers 2 (centre 99.85, 0.7 °C) and 3 (centre 99.75, -3.3 °C): 4 K per 0.1 m, so
    // -0.5 °C lies 0.03 m below the centre of layer 2: at 99.82, 0.18 m below the surface.
    Layers::Fill(c.temperature, {0, 3.0, 0.7, -3.3, -4.0});
    const double thaw = ThawDepth(c, -4.0);
    EXPECT_NEAR(thaw, -0.18, 1e-12);
    // Groundwater from layer 2: frozen layers 3 and 4, whose tops lie below the front.
    EXPECT_NEAR(FrozenSoilInGroundwater(c, 2, thaw), 0.2, 1e-12);
    EXPECT_NEAR(FrozenSoilInGroundwater(c, 4, thaw), 0.1, 1e-12);
  }
  Layers::Fill(c.temperature, {0, 3, 2, 1, 0});
  EXPECT_NEAR(ThawDepth(c, -1.0), -0.4, 1e-12);  // threshold above the boundary: whole profile
  EXPECT_EQ(ThawDepth(c, 0.0), 0.0);               // the ground below is warmer: none
  // The thresholds of the loam: the first table point whose saturation is not above the statistic's.
  Loam loam;
  Layers ten(kHeatLayers);
  FreezingThresholds(loam.soil, 0.5, ten.c);
  const double* tf = ten.c.freezingThreshold;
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
  sec.OneSubbasin();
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
  // first two, so the snow conducts and stores sensible heat like the loam. Its latent heat is that of all
  // its water (the ice of a snow layer is its snow), the loam's that of its water above the residual 0.05.
  Loam loam;
  const int Ns = 2, n = kHeatLayers;
  Layers col(n, Ns);
  SoilColumn& c = col.c;
  for (int j = -Ns + 1; j <= n; ++j) c.thickness[j] = 0.1, c.theta[j] = 0.3, c.thetaSat[j] = 0.45, c.thetaRes[j] = 0.05;
  HeatCell cell{&loam.soil, &loam.soil, -2};
  FillSolidConductivity(loam.soil, &loam.soil, c);
  for (int j = -Ns + 1; j <= n; ++j) c.temperature[j] = -1.0;
  MaterialState(loam.p, cell, c);
  EXPECT_EQ(c.lambda[-1], c.lambda[1]);
  EXPECT_NEAR(c.heatCapacity[0] - c.dEdT[0], c.heatCapacity[2] - c.dEdT[2], 1e-9 * c.heatCapacity[2]);
  EXPECT_GT(c.dEdT[2], 0);
  EXPECT_NEAR(c.dEdT[0], c.dEdT[2] * 0.3 / 0.25, 1e-9 * c.dEdT[2]);
  EXPECT_LT(c.SE[-1], 1.0);  // frozen at -1 °C
  for (int j = -Ns + 1; j <= n; ++j) c.temperature[j] = -3.0 + 0.5 * (j + Ns);
  // With one layer of snow left (top index -1) the empty one above is marked.
  cell.top = -1;
  MaterialState(loam.p, cell, c);
  EXPECT_EQ(c.lambda[-1], kHeatNoValue);
  cell.top = -2;
  MaterialState(loam.p, cell, c);
  // Cold snow surface without energy input: the snow surface, but not more than 13 K below the air.
  double E = 0, Ts = 0, nf = 0;
  SnowSurfaceBoundary(loam.p, cell.top, c, -5.0, 273.16 - 30, 60, E, Ts, nf);
  EXPECT_DOUBLE_EQ(Ts, -18.0);
  EXPECT_EQ(nf, loam.p.nFactorFreezing);
  // Negative energy balance: the temperature of the highest snow layer, n-factor 1.
  E = -20;
  SnowSurfaceBoundary(loam.p, cell.top, c, -5.0, 260, 60, E, Ts, nf);
  EXPECT_EQ(Ts, c.temperature[-1]);
  EXPECT_EQ(nf, 1.0);
  // Energy input: half the layer pair's thickness of gradient above their mean, limited to 0..air + 13.
  E = 1e6;
  SnowSurfaceBoundary(loam.p, cell.top, c, 4.0, 273.16, 60, E, Ts, nf);
  EXPECT_EQ(Ts, 17.0);
  EXPECT_EQ(nf, loam.p.nFactorThawing);
  EXPECT_EQ(E, 1e6);  // two layers: the energy balance stays
  // One snow layer: the energy balance is limited to what melts the layer's ice.
  cell.top = -1;
  MaterialState(loam.p, cell, c);
  E = 1e6;
  SnowSurfaceBoundary(loam.p, cell.top, c, 4.0, 273.16, 60, E, Ts, nf);
  const double w = 1000 * 0.1 * 0.3, se = c.SE[0];
  EXPECT_DOUBLE_EQ(E, (337500 * w * se - (2100 * w * se + 4187 * w * (1 - se)) * c.temperature[0]) / 3600);
  // Heat steps run through snow and soil alike.
  cell.top = -2;
  HeatSteps(loam.p, cell, c, 10, 600, LowerBoundary{1.0, false, 0}, -10.0, 1.0, -10.0);
  for (int j = -1; j <= n; ++j) EXPECT_TRUE(std::isfinite(c.temperature[j])) << j;
  EXPECT_LT(c.temperature[-1], -3.0);
}

// Many columns of different start temperatures on a grid, heat steps and thaw depth per cell, with the
// per-row sums of the thaw depth combined in row order.
std::vector<double> RunGrid(const Loam& loam, int threads, double& sum) {
  const int rows = 24, cols = 30;
  std::vector<double> out(size_t(rows * cols * (kHeatLayers + 1)));
  std::vector<double> rowSum(size_t(rows) + 1, 0.0);
  omp_set_num_threads(threads);
#pragma omp parallel for schedule(runtime)
  for (long r = 1; r <= rows; ++r) {
    HeatColumn col(loam.soil, 0.3, 0.0);  // per-row work arrays
    FreezingThresholds(loam.soil, loam.p.seForStat, col.c);
    for (int j = 0; j <= kHeatLayers; ++j) col.c.z[j] = 500.0 - 0.1 * j;
    SoilHeatParameters p = loam.p;
    for (int c = 1; c <= cols; ++c) {
      p.method = c % 2 ? 1 : 11;
      for (int j = 1; j <= kHeatLayers; ++j) col.c.temperature[j] = 0.3 * r - 0.2 * c + 0.5 * j;
      const double Ta = -10.0 + 0.7 * c;
      const int H = HeatStepCount(p, col.cell, col.c, 1.0, Ta, 1.0, Ta, 86400);
      HeatSteps(p, col.cell, col.c, H, 86400.0 / H, LowerBoundary{1.0, false, 0}, Ta, 1.0, Ta);
      double* o = &out[size_t(((r - 1) * cols + (c - 1)) * (kHeatLayers + 1))];
      for (int j = 1; j <= kHeatLayers; ++j) o[j] = col.c.temperature[j];
      o[0] = ThawDepth(col.c, 1.0);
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
