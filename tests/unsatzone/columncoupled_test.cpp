// The soil sub-step of one cell with heat transport, the layered snow pack and tracers switched on: the
// steady temperature profile between fixed boundaries, the energy of the column over a freeze-thaw cycle,
// the heat that water carries in (from method 12 on), a layer that freezes within one heat step, the first
// law of the column with ice and water at their own capacities (frost far below the end of the freezing
// tables, a freezing front over a table, thaw, rain on frozen ground), frozen layers holding up the water,
// the conductivity of a frozen layer's liquid water and the rain that frozen ground sheds, a frozen column at
// one temperature, the iteration of a freezing front over a shallow table, the tracer mass over many steps
// (stored, left or decayed), the water and the energy of layered snow (a ripe pack melting by the heat it
// gets, fresh snow near 0 °C), and the steps of heat and water counted together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"
#include "unsatzone/soilcolumn.h"

namespace {

using testutil::ScratchDir;

constexpr double kCoupledSurface = 100;  // m

// A loam of 0.1 m layers with its freezing tables, and a record of snow layers of 0.1 m.
struct Tables {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry loam, snow;
  SoilHeatParameters heat;
  Tables(int layers, int snowLayers) {
    loam.ParseMultipleHorizons(&log,
                               "1 loam method = MultipleHorizons { layers = " + std::to_string(layers) +
                                   "; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2.0; Par_n = 1.4; "
                                   "thickness = 0.1; EvapMaxDepth = 0.2; PMacroThresh = 2; MacroCapacity = 10; "
                                   "MacroDepth = 0.4; CapacityRedu = 0.5; DryHeatCapacity = 800; DryDensity = 1500; "
                                   "DryThermalConduct = 2.0; }",
                               "MultipleHorizons");
    for (int l = 1; l <= loam.layerCount; ++l) loam.BuildSuctionTables(l, heat.factor);
    if (snowLayers > 0) {
      snow.ParseMultipleHorizons(&log,
                                 "1 snow method = MultipleHorizons { layers = " + std::to_string(snowLayers) +
                                     "; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; alpha = 5.0; Par_n = 2.0; "
                                     "thickness = 0.1; DryHeatCapacity = 2000; DryDensity = 150; "
                                     "DryThermalConduct = 0.3; }",
                                 "MultipleHorizons");
      snow.snowType = true;  // as the model reads its snow types
      for (int l = 1; l <= snow.layerCount; ++l) snow.BuildSuctionTables(l, heat.factor);
    }
  }
};

// One cell of a column of N soil layers (and Ns snow layers) stepped through soil sub-steps, with its stacks
// and grid values.
struct CoupledColumn {
  int N, Ns;
  ColumnSettings s;
  CellHydraulics cell;
  CellForcing f;
  CellState state;
  ColumnStorage store;
  std::vector<double> theta, heads, z, q, T;
  std::vector<double> sTheta, sH, sZ, sQ, sT, solid, liquid, thick, dens;  // snow levels 0..Ns
  std::vector<double> thresholds;
  VegetationUptake veg[2];
  double demand[2] = {}, real[2] = {};
  CellResult res;

  CoupledColumn(const Tables& t, int layers, int snowLayers, double stepSeconds, double theta0)
      : N(layers),
        Ns(snowLayers),
        store(layers, snowLayers),
        theta(size_t(layers) + 1, theta0),
        heads(size_t(layers) + 1),
        z(size_t(layers) + 1),
        q(size_t(layers) + 1, 0.0),
        T(size_t(layers) + 1, 5.0),
        thresholds(size_t(layers) + 1) {
    s.layers = N;
    s.cellsize = 100;
    s.soilSubstepSeconds = s.modelStepSeconds = stepSeconds;
    s.heat = true;
    s.heatParameters = t.heat;
    cell.soil = &t.loam;
    for (int j = 0; j <= N; ++j) {
      z[size_t(j)] = kCoupledSurface - 0.1 * j;
      heads[size_t(j)] = z[size_t(j)];
    }
    state.theta = theta.data();
    state.hydraulicHeads = heads.data();
    state.geodeticHeads = z.data();
    state.qDown = q.data();
    state.temperature = T.data();
    state.table = {0, double(N), theta0, -0.1 * N};
    // The freezing thresholds of the soil type, as the model keeps them per type.
    FreezingThresholds(t.loam, t.heat.seForStat, store.column);
    for (int j = 0; j <= N; ++j) thresholds[size_t(j)] = store.column.freezingThreshold[j];
    f.freezingThresholds = thresholds.data();
    if (Ns > 0) {
      s.snowLayers = Ns;
      s.snow = &t.snow;
      s.snowPack.snowLayers = Ns;
      s.snowPack.snow = &t.snow;
      s.snowPack.heat = t.heat;  // as the model hands its heat settings to the pack
      for (auto* v : {&sTheta, &sH, &sZ, &sQ, &sT, &thick, &dens}) v->assign(size_t(Ns) + 1, -9999.0);
      solid.assign(size_t(Ns) + 1, 0.0);
      liquid.assign(size_t(Ns) + 1, 0.0);
      sQ.assign(size_t(Ns) + 1, 0.0);
      for (int k = 0; k <= Ns; ++k) sZ[size_t(k)] = kCoupledSurface + 0.1 * (Ns - k);
      state.snow = {sTheta.data(), sH.data(), sZ.data(), sQ.data(), sT.data(),
                    solid.data(),  liquid.data(), thick.data(), dens.data()};
    }
  }
  // At rest over a table `depth` m below the surface: every layer above it holds the water content whose
  // suction is the height of its middle above the table, the layers below it are saturated.
  void AtRest(double depth) {
    const SoilTableEntry& soil = *cell.soil;
    int g = 1;
    for (int j = 1; j <= N; ++j) {
      const double height = depth - (kCoupledSurface - (z[size_t(j) - 1] + z[size_t(j)]) / 2);
      const int l = std::min(j, int(soil.layerCount));
      theta[size_t(j)] = height > 0 ? soil.ThetaFromSuction(l, height) : soil.theta_sat[size_t(l)];
      if (!IsSaturated(theta[size_t(j)], soil.theta_sat[size_t(l)])) g = j;
    }
    state.table = {0, double(g), theta[size_t(g)], -depth};
  }
  // Every layer saturated, the table at the surface: the water stays where it is.
  void Saturated() {
    for (int j = 1; j <= N; ++j) theta[size_t(j)] = cell.soil->theta_sat[size_t(j)];
    state.table = {0, 1, theta[1], 0};
  }
  void Step() { SoilColumnStep(s, cell, f, veg, demand, real, 1, state, store.column, res); }
  double SoilWater() const {
    double w = state.ponding;
    for (int j = 1; j <= N; ++j) w += 1000 * 0.1 * theta[size_t(j)];
    return w;
  }
  double SnowWater() const {
    double w = 0;
    for (int k = 1; k <= Ns; ++k) w += solid[size_t(k)] + liquid[size_t(k)];
    return w;
  }
  // New snow as the snow model adds it: into the highest layer holding snow (the lowest when there is
  // none) up to its nominal thickness, the rest into the layers above, the top layer taking all that is left.
  void Snowfall(double amount, double airTemperature) {
    const SoilTableEntry& p = *s.snow;
    int e = 1;
    while (e <= Ns && !(solid[size_t(e)] > 0)) ++e;
    if (e > Ns) e = Ns;
    double left = amount;
    while (e >= 1 && left > 0) {
      const double rho = p.DryDensity[size_t(e)] / 1000;
      const double now = thick[size_t(e)] > 0 ? thick[size_t(e)] : 0.0;
      double x = left;
      if (e > 1) x = std::min(left, std::max(0.0, (p.thickness[size_t(e)] - now) * rho * 1000));
      if (x > 0) {
        const double Tnew = std::min(0.0, airTemperature);
        const double old = solid[size_t(e)];
        sT[size_t(e)] = old > 0 ? (sT[size_t(e)] * old + Tnew * x) / (old + x) : Tnew;
        solid[size_t(e)] += x;
        thick[size_t(e)] = now + x / 1000 / rho;
        dens[size_t(e)] = (solid[size_t(e)] + liquid[size_t(e)]) / (thick[size_t(e)] * 1000);
        left -= x;
      }
      if (left > 0) --e;
    }
  }
};

// Enthalpy of the column (J/m²) relative to all water liquid at 0 °C: per layer the sensible heat of
// solid, water and ice from 0 °C to its temperature, with the capacities of the soil table, and the latent
// heat of its ice. Integrated along the freezing curve in small temperature steps.
struct Enthalpy {
  const SoilTableEntry& soil;
  const SoilHeatParameters& p;
  double theta;
  int N;
  std::vector<double> grid;  // sensible plus latent heat of one layer at -12 + i * step
  static constexpr double kLow = -12, kStep = 0.001;
  Enthalpy(const SoilTableEntry& s, const SoilHeatParameters& hp, double w) : soil(s), p(hp), theta(w) {
    N = soil.layerCount;
    std::vector<double> Ts(size_t(N) + 1), th(size_t(N) + 1, theta), sat(size_t(N) + 1), cap(size_t(N) + 1),
        heat(size_t(N) + 1), zero(size_t(N) + 1, 0.0);
    auto sensible = [&](double T) {
      std::fill(Ts.begin(), Ts.end(), T);
      soil.SaturationFromSuction(0, sat.data(), cap.data(), Ts.data(), th.data(), p.factor);
      soil.LayerHeatCapacity(0, Ts.data(), heat.data(), sat.data(), zero.data(), p.rhoWater, p.cWater, p.cIce0,
                             p.cIce20, th.data());
      return std::make_pair(heat[1], sat[1]);
    };
    const int n = int(24 / kStep);
    grid.assign(size_t(n) + 1, 0.0);
    std::vector<double> c(size_t(n) + 1), v(size_t(n) + 1);
    for (int i = 0; i <= n; ++i) std::tie(c[size_t(i)], v[size_t(i)]) = sensible(kLow + i * kStep);
    const int zeroIndex = int(12 / kStep);
    double H = 0;
    for (int i = zeroIndex; i < n; ++i) {
      H += (c[size_t(i)] + c[size_t(i) + 1]) / 2 * kStep;
      grid[size_t(i) + 1] = H;
    }
    H = 0;
    for (int i = zeroIndex; i > 0; --i) {
      H -= (c[size_t(i)] + c[size_t(i) - 1]) / 2 * kStep;
      grid[size_t(i) - 1] = H;
    }
    for (int i = 0; i <= n; ++i)
      grid[size_t(i)] -= p.latHeat * p.rhoWater * (theta - soil.theta_res[1]) * (1 - v[size_t(i)]);
  }
  double Of(const std::vector<double>& T) const {
    double H = 0;
    for (int j = 1; j <= N; ++j) {
      const double x = (T[size_t(j)] - kLow) / kStep;
      const size_t i = size_t(x);
      H += 0.1 * (grid[i] + (grid[i + 1] - grid[i]) * (x - double(i)));
    }
    return H;
  }
};

// Energy of one layer (J/m²) of thickness d, water content theta and temperature T, relative to its water
// liquid at 0 °C: the sensible heat of its solid, water and ice from 0 °C to T along its freezing curve (layer
// `layer` of `entry`, capacities of the soil table), less the latent heat of its ice, `ice` m³/m³ (the
// curve's at T when negative: the freezable water `freezable` times 1 - SE).
double LayerEnergy(const SoilTableEntry& entry, int layer, const SoilHeatParameters& p, double theta, double freezable,
                   double d, double T, double ice = -1) {
  auto capacity = [&](double t, double& se) {
    double slope = 0;
    se = entry.SaturationAtHead(layer, t, theta, slope);
    return entry.SensibleHeatCapacity(layer, t, se, p.rhoWater, p.cWater, p.cIce0, p.cIce20, theta);
  };
  constexpr int kSteps = 2000;
  double sensible = 0, se = 0;
  for (int i = 0; i < kSteps; ++i) {
    const double a = T * i / kSteps, b = T * (i + 1) / kSteps;
    sensible += (capacity(a, se) + capacity(b, se)) / 2 * (b - a);
  }
  capacity(T, se);
  if (ice < 0) ice = freezable * (1 - se);
  return d * (sensible - p.latHeat * p.rhoWater * ice);
}

// Energy of the soil layers of a column (J/m²), their ice on their freezing curves.
double SoilEnergy(const CoupledColumn& col) {
  const SoilTableEntry& soil = *col.cell.soil;
  double E = 0;
  for (int j = 1; j <= col.N; ++j) {
    const double th = col.theta[size_t(j)], res = soil.theta_res[size_t(j)];
    E += LayerEnergy(soil, j, col.s.heatParameters, th, std::max(0.0, th - res), 0.1, col.T[size_t(j)]);
  }
  return E;
}

// Energy of the soil layers of a column (J/m²) relative to all their water liquid at 0 °C, with ice and water
// at their own capacities, as heat method 12 keeps it: per layer the sensible heat of its solid
// (DryHeatCapacity times DryDensity), of its liquid water (cWater) and of its ice (cIce0 at 0 °C, cIce20 at
// -20 °C and below, linear between; the area under that line from 0 °C to the layer's temperature) less the
// latent heat of its ice, the ice being the water above the residual content times 1 - SE of the freezing
// curve at the layer's temperature.
// The sensible heat of a kilogram of ice from 0 °C to T (J/kg): the area under its capacity, cIce0 at 0 °C,
// cIce20 at -20 °C and below, linear between (trapezoids over the pieces of the line, exact for a line).
double IceSensibleHeat(const SoilHeatParameters& p, double T) {
  auto c = [&](double t) {
    return t >= 0 ? p.cIce0 : (t <= -20 ? p.cIce20 : p.cIce0 + (p.cIce20 - p.cIce0) * t / -20);
  };
  if (T >= 0) return p.cIce0 * T;
  const double knee = std::max(T, -20.0);
  return (c(0) + c(knee)) / 2 * knee + p.cIce20 * (T - knee);
}

double SoilEnthalpy(const CoupledColumn& col) {
  const SoilTableEntry& soil = *col.cell.soil;
  const SoilHeatParameters& p = col.s.heatParameters;
  auto iceHeat = [&](double T) { return IceSensibleHeat(p, T); };
  double E = 0;
  for (int j = 1; j <= col.N; ++j) {
    const int l = std::min(j, int(soil.layerCount));
    const double th = col.theta[size_t(j)], T = col.T[size_t(j)];
    const double d = col.z[size_t(j) - 1] - col.z[size_t(j)];
    double slope = 0;
    const double ice = std::max(0.0, th - soil.theta_res[size_t(l)]) * (1 - soil.SaturationAtHead(l, T, th, slope));
    const double solid = soil.DryHeatCapacity[size_t(l)] * soil.DryDensity[size_t(l)] * T;
    E += d * (solid + p.rhoWater * ((th - ice) * p.cWater * T + ice * (iceHeat(T) - p.latHeat)));
  }
  return E;
}

// Energy of the snow layers of a column (J/m²), their ice that of their levels.
double PackEnergy(const CoupledColumn& col) {
  double E = 0;
  for (int k = 1; k <= col.Ns; ++k) {
    const size_t l = size_t(k);
    if (!(col.solid[l] > 0)) continue;
    const double d = col.thick[l], th = (col.solid[l] + col.liquid[l]) / (1000 * d);
    E += LayerEnergy(*col.s.snow, k, col.s.heatParameters, th, th, d, col.sT[l], col.solid[l] / (1000 * d));
  }
  return E;
}

// Energy of the snow layers of a column (J/m²) relative to all their water liquid at 0 °C, with ice and water
// at their own capacities, as heat method 12 keeps it: per level its liquid water (mm) at cWater times its
// temperature, its ice at the ice's sensible heat less the latent heat (the snow record's dry snow being that
// ice).
double PackEnthalpy(const CoupledColumn& col) {
  const SoilHeatParameters& p = col.s.heatParameters;
  double E = 0;
  for (int k = 1; k <= col.Ns; ++k) {
    const size_t l = size_t(k);
    if (!(col.solid[l] > 0)) continue;
    const double T = col.sT[l];
    E += col.liquid[l] * p.cWater * T + col.solid[l] * (IceSensibleHeat(p, T) - p.latHeat);
  }
  return E;
}

// One tracer on a column: its values per layer (0 the surface store), the input's concentration and what
// the transport writes of the outflows (the directflow's, interflow's, baseflow's and exfiltration's).
struct OneTracer {
  TracerInfo info[1];
  std::vector<double> stack, start;
  double input[1];
  double w1 = 0, w2 = 0, w3 = 0, qd = 0, qi = 0, qb = 0, qx = 0;
  double* value[1] = {stack.data()};
  double* work[1] = {start.data()};
  OneTracer(int layers, double stored, double inputConc)
      : stack(size_t(layers) + 1, stored), start(size_t(layers) + 1, 0.0), input{inputConc} {
    info[0].max_conc = 1e9;
  }
  OneTracer(const OneTracer&) = delete;
  OneTracer& operator=(const OneTracer&) = delete;
  void Bind(CoupledColumn& col) {
    col.state.tracers = CellTracers{1, info, value, work, input, nullptr, nullptr, &w1, &w2, &w3, &qd, &qi, &qb, &qx};
  }
};

// A column of ten loam layers (and snowLayers snow levels) with heat transport, frozen ground, two tracers
// held as amounts (one decaying) and one held as a concentration, a pond, roots and a table, through the
// forcing of the tests that compare the bits of two ways of stepping it: warm showers, a fortnight of frost
// with snow, then a thaw with rain on the frozen ground.
struct TracedColumn {
  static constexpr int N = 10;
  CoupledColumn col;
  std::vector<std::vector<double>> stack, start;
  double* value[3];
  double* work[3];
  double out[7][3];
  TracedColumn(const Tables& t, int snowLayers, const TracerInfo* info)
      : col(t, N, snowLayers, 3600, 0.3), stack(3), start(3) {
    col.s.seEffectivenessSoil = 0.8;
    col.s.seEffectiveness = 0.5;
    col.s.method = 3;
    col.s.minStep = 60;
    col.s.snowPack.waterHoldingCapacity = 0.1;
    col.s.drainageDensitySnow = 0.1;
    col.cell.drainageDensity = 0.5;
    col.cell.tanBeta = 0.3;
    col.f.maxPonding = 4;
    col.f.qbRedFactor = 0.3;
    col.f.kelsqlat = 2.0;
    col.f.lower.temperature = 3;
    col.state.table = {0, 8, 0.3, -0.75};
    col.veg[1] = {true, {1.0, 3.0, 0.9, 0.2}, 0.4, 0.8, 0, 0};
    for (int k = 0; k < 3; ++k) {
      stack[size_t(k)].assign(size_t(N) + 1, k == 2 ? 2.0 : 0.3 * 1000 * 0.1 * 0.3);
      start[size_t(k)].assign(size_t(N) + 1, 0.0);
      value[k] = stack[size_t(k)].data();
      work[k] = start[size_t(k)].data();
    }
    static const double input[3] = {2.0, 1.5, 3.0};
    col.state.tracers = CellTracers{3, info, value, work, input, nullptr, nullptr,
                                    out[0], out[1], out[2], out[3], out[4], out[5], out[6]};
  }
  // The forcing of hour `step`, its water input scaled by `wetter`.
  void Force(int step, double wetter = 1) {
    const int day = step / 24;
    const double air = Air(step);
    if (col.Ns > 0 && day < 15 && step % 12 == 0 && air < 0) col.Snowfall(8, air);
    col.f.airTemperature = air;
    col.f.waterInput = step % 24 < 2 && (day < 5 || day >= 19) ? 25.0 * wetter : 0.0;
    col.f.potentialEvaporation = step % 24 >= 10 && step % 24 < 16 ? 0.1 : 0.0;
    col.demand[1] = col.f.potentialEvaporation * 2;
  }
  static double Air(int step) {
    const int day = step / 24;
    return day < 5 ? 4.0 : (day < 19 ? -14.0 + 3 * std::sin(step * 0.3) : -6.0 + 1.5 * (day - 19));
  }
  std::vector<double> Bits() const {
    std::vector<double> v;
    for (const std::vector<double>* a : {&col.theta, &col.heads, &col.z, &col.q, &col.T, &col.sTheta, &col.sH,
                                         &col.sZ, &col.sQ, &col.sT, &col.solid, &col.liquid, &col.thick, &col.dens})
      v.insert(v.end(), a->begin(), a->end());
    for (const std::vector<double>& a : stack) v.insert(v.end(), a.begin(), a.end());
    for (const auto& o : out) v.insert(v.end(), o, o + 3);
    const CellResult& r = col.res;
    v.insert(v.end(), {col.res.baseflow, col.state.table.level, col.state.table.distance,
                       col.state.ponding, col.state.upperIndexSnow, double(r.substeps), double(r.iterations),
                       r.directflow, r.interflow, r.recharge, r.infiltrationExcess, r.totalInfiltration,
                       r.transpiration0, r.clipped, r.surfaceFlux, double(r.heatSteps), r.thawDepth,
                       r.heatTop, r.heatBottom, r.snow.solid, r.snow.liquid, r.packReleased, r.packRunoff,
                       r.packExcess, col.real[0], col.real[1]});
    return v;
  }
};

}  // namespace

// A saturated column that keeps its water: after enough steps the temperature falls linearly from the
// surface (air temperature times the n-factor, half a layer above the first middle) to the lower boundary
// (half a layer below the last), with both heat schemes and whatever the step counts are.
TEST(ColumnHeat, SteadyProfileIsLinearBetweenFixedBoundaries) {
  constexpr int N = 10;
  struct Case {
    int method;
    double nFactor, air, lower;
    double stepSeconds;
    int steps;
  } cases[] = {
      {1, 1.0, 10.0, 2.0, 86400, 400},
      {11, 1.0, 10.0, 2.0, 86400, 400},
      {11, 0.8, 12.5, 3.0, 21600, 1600},
  };
  Tables t(N, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    t.heat.method = k.method;
    CoupledColumn col(t, N, 0, k.stepSeconds, 0.45);
    col.Saturated();
    col.f.airTemperature = k.air;
    col.f.nFactor = k.nFactor;
    col.f.lower.temperature = k.lower;
    for (int s = 0; s < k.steps; ++s) col.Step();
    EXPECT_GE(col.res.heatSteps, k.stepSeconds / t.heat.longestStep);
    const double top = k.nFactor * k.air;
    for (int j = 1; j <= N; ++j) EXPECT_NEAR(col.T[size_t(j)], top + (k.lower - top) * (j - 0.5) / N, 1e-6) << j;
    // No heat is stored any more: what enters at the top leaves at the bottom.
    EXPECT_NEAR(col.res.heatTop, col.res.heatBottom, 1e-6 * std::fabs(col.res.heatTop));
  }
}

// A saturated column freezes from the top for a month and thaws for a month. The heat conducted through
// its boundaries equals the change of its enthalpy (sensible heat of solid, water and ice and the latent
// heat of the ice) to the accuracy of a heat capacity taken at the start of each heat step.
TEST(ColumnHeat, EnergyBalanceClosesOverAFreezeThawCycle) {
  constexpr int N = 10;
  Tables t(N, 0);
  t.heat.method = 11;
  t.heat.longestStep = 60;  // the capacity of each heat step is taken at its start: short steps
  CoupledColumn col(t, N, 0, 3600, 0.45);
  col.Saturated();
  col.f.lower.temperature = 2.0;
  const Enthalpy H(t.loam, t.heat, 0.45);
  const double start = H.Of(col.T);
  double boundary = 0, throughput = 0, lowestSE = 1;
  for (double air : {-8.0, 8.0}) {
    col.f.airTemperature = air;
    for (int s = 0; s < 30 * 24; ++s) {
      col.Step();
      boundary += col.res.heatTop - col.res.heatBottom;
      throughput += std::fabs(col.res.heatTop) + std::fabs(col.res.heatBottom);
      lowestSE = std::min(lowestSE, col.store.column.SE[1]);
      ASSERT_NEAR(col.SoilWater(), 450, 1e-9);  // the frozen column keeps its water
    }
    EXPECT_NEAR(H.Of(col.T) - start, boundary, 0.002 * throughput) << air;
  }
  EXPECT_LT(lowestSE, 0.5);  // the top layer froze ...
  for (int j = 1; j <= N; ++j) EXPECT_GT(col.T[size_t(j)], 0.0);  // ... and thawed again
}

// Rain into a column that lets no water out. From method 12 on the column's energy (relative to liquid water
// at 0 °C, ice and water at their own capacities) changes by the heat conducted through its boundaries and
// the heat the rain brought, cWater (4187 J/(kg K), or another one the heat settings give) times its
// temperature, to round-off: warm rain warms the soil, and rain at 0 °C on frozen soil, freezing there, gives
// its latent heat, which warms the soil towards 0 °C instead of turning the rain into ice without a change of
// temperature. Method 11 leaves both out: the rain takes the soil's temperature, and rain that freezes gives
// no heat.
TEST(ColumnHeat, WaterCarriesItsHeatFromMethod12On) {
  constexpr int N = 10;
  struct Case {
    const char* name;
    int method;
    double soil, rain, rainPerHour, hours;
    bool balances;
    double cWater = 4187;  // J/(kg K)
  } cases[] = {
      {"120 mm of rain at 10 degrees C into soil at 0.5 degrees C", 12, 0.5, 10, 15, 8, true},
      {"the same with method 11", 11, 0.5, 10, 15, 8, false},
      {"the same with method 12 and a water of 3000 J/(kg K)", 12, 0.5, 10, 15, 8, true, 3000},
      {"48 mm of rain at 0 degrees C on frozen soil at -1 degrees C", 12, -1, 0, 12, 4, true},
      {"the same with method 11", 11, -1, 0, 12, 4, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tables t(N, 0);
    t.heat.method = k.method;
    t.heat.cWater = k.cWater;
    t.heat.longestStep = 60;
    CoupledColumn col(t, N, 0, 3600, 0.25);
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = k.soil;
    col.f.lower.temperature = k.soil;
    col.f.airTemperature = k.rain;
    const double before = SoilEnthalpy(col), water = col.SoilWater();
    double boundary = 0, rain = 0;
    for (int h = 0; h < k.hours; ++h) {
      col.f.waterInput = k.rainPerHour;
      col.Step();
      boundary += col.res.heatTop - col.res.heatBottom;
      rain += k.rainPerHour;
    }
    ASSERT_NEAR(col.SoilWater() - water, rain, 1e-6);  // all of it went in and stayed
    const double carried = k.cWater * k.rain * rain;
    const double missed = SoilEnthalpy(col) - before - boundary - carried;
    // Measured against the heat at stake: the warm rain's above the soil's, the frozen soil's latent heat.
    const double stake = k.rain > 0 ? k.cWater * (k.rain - k.soil) * rain : t.heat.latHeat * rain;
    if (k.balances) {
      EXPECT_LT(std::fabs(missed), 1.0);  // J/m², of some MJ/m²
    } else {
      EXPECT_GT(std::fabs(missed), 0.3 * stake);
    }
    if (k.soil < 0) {
      if (k.balances) {
        EXPECT_GT(col.T[1], k.soil + 0.3);
      } else {
        EXPECT_LT(col.T[1], k.soil + 0.2);
      }
    }
  }
}

// A saturated loam at 0.6 degrees C under air at -11.7 degrees C for two hours. Method 11 takes the capacity
// of a heat step at its start, where a thawed layer holds no latent heat: with heat steps of up to 1800 s the
// top layer freezes within one of them and the latent heat of the ice it forms there never appears (the
// soil cools too fast), which steps of 60 s all but avoid (its energy taken along the freezing curve, as its
// capacities count it). Method 12 ends every heat step on the freezing curve with the energy the step
// brought: the column's energy (ice and water at their own capacities) changes by the heat through its
// boundaries to round-off whatever the step.
TEST(ColumnHeat, ALayerThatFreezesWithinAHeatStep) {
  constexpr int N = 10;
  struct Case {
    int method;
    double longest;
    double missedShare;  // of the latent heat of the ice formed: at most (balances) or at least
    bool balances;
  } cases[] = {
      {11, 1800, 0.5, false},
      {11, 60, 0.03, true},
      {12, 1800, 1e-9, true},
      {12, 60, 1e-9, true},
  };
  double top[2] = {};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << ", " << k.longest << " s");
    Tables t(N, 0);
    t.heat.method = k.method;
    t.heat.longestStep = k.longest;
    CoupledColumn col(t, N, 0, 3600, 0.45);
    col.Saturated();
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = 0.6;
    col.f.lower.temperature = 0.6;
    col.f.airTemperature = -11.7;
    auto energy = [&] { return IsHeatMethod12(k.method) ? SoilEnthalpy(col) : SoilEnergy(col); };
    const double before = energy();
    double boundary = 0;
    for (int h = 0; h < 2; ++h) {
      col.Step();
      boundary += col.res.heatTop - col.res.heatBottom;
    }
    double ice = 0;  // m of water frozen at the temperatures the column ended with
    for (int j = 1; j <= N; ++j) {
      double slope = 0;
      const double se = t.loam.SaturationAtHead(j, col.T[size_t(j)], col.theta[size_t(j)], slope);
      ice += (col.theta[size_t(j)] - t.loam.theta_res[size_t(j)]) * (1 - se) * 0.1;
    }
    const double latent = t.heat.latHeat * t.heat.rhoWater * ice;
    ASSERT_GT(latent, 1e6);  // the top froze
    const double missed = energy() - before - boundary;
    if (k.balances)
      EXPECT_LT(std::fabs(missed), k.missedShare * latent);
    else
      EXPECT_LT(missed, -k.missedShare * latent);  // the latent heat lost: the soil lost more than left it
    if (k.longest == 1800) top[k.method - 11] = col.T[1];
  }
  EXPECT_LT(top[0], top[1] - 0.5);  // method 11's top layer ends a kelvin colder
}

// The first law of a column with heat method 12 and the capacities of the heat settings (ice 2090 to 1940
// J/(kg K), water 4187), the ice effect on: every hour and over the whole run the energy of the soil (ice and
// water at their own capacities, SoilEnthalpy) changes by the heat conducted through the column's boundaries
// and the heat the water that entered at its top brought (cWater times the air's temperature), to round-off.
// Bare silt loam under air at -40 and -25 degrees C for 20 days, its top layers far below the -8.2 degrees C
// that end the freezing curve's tables and the freezing front drawing water up; a freezing front over a table
// 3 m deep; a loam frozen in its top half over a thawed one; 48 mm of rain at 0 degrees C into loam at -1
// degrees C; a frozen loam thawing; warm rain on frozen ground, which sheds part of it. The water that moves is
// liquid and carries the liquid's heat; counted on the freezing curve, a layer's energy took the frozen share
// of the water that arrived at the ice's capacity, and the difference was made or lost each time water crossed
// a frozen layer: in these cases +0.90 and +1.09 MJ/m² of the 168 and 121 that left the silt loam, +0.55 of
// 41 in the freezing front, +0.10 of 3.1 in the top-half-frozen loam, -0.16 of 39 in the thaw, +0.42 of 7.3
// under the warm rain, hours off by up to 0.1 MJ/m². (Read as 0 beyond the tables, the liquid share had
// flipped between a third of the water and none from hour to hour.)
TEST(ColumnHeat, TheFirstLawClosesWithIceAndWaterAtTheirOwnCapacities) {
  enum class Soil { kSilt, kLoam };
  struct Case {
    const char* name;
    Soil soil;
    int layers;
    double table;  // m below the surface; 0: the column holds theta0 throughout over its bottom
    double theta0, start, topHalf, lower, air;  // topHalf: the temperature of the top half (NaN: start)
    double rain, rainHours;                     // mm/h
    int hours;
  } cases[] = {
      {"bare silt loam under -40 degrees C air", Soil::kSilt, 20, 0, 0.3, 2, NAN, 2, -40, 0, 0, 20 * 24},
      {"bare silt loam under -25 degrees C air", Soil::kSilt, 20, 0, 0.3, 2, NAN, 2, -25, 0, 0, 20 * 24},
      {"a freezing front over a table at 3 m", Soil::kLoam, 32, 3.0, 0, 1, NAN, 1, -15, 0, 0, 5 * 24},
      {"a loam frozen in its top half", Soil::kLoam, 20, 1.9, 0, 1, -3, 1, -3, 0, 0, 5 * 24},
      {"48 mm of rain at 0 degrees C into loam at -1 degrees C", Soil::kLoam, 20, 0, 0.25, -1, NAN, -1, 0, 12, 4, 24},
      {"a frozen loam thawing from the top", Soil::kLoam, 20, 1.5, 0, -6, NAN, -2, 8, 0, 0, 5 * 24},
      {"warm rain on frozen ground", Soil::kLoam, 20, 1.5, 0, -5, NAN, -5, 4, 20, 6, 24},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int N = k.layers;
    Tables t(N, 0);
    t.heat.method = 12;
    SoilTableEntry silt;
    silt.ParseMultipleHorizons(&t.log,
                               "3 silt method = MultipleHorizons { layers = " + std::to_string(N) +
                                   "; ksat = 1.25e-6; theta_sat = 0.45; theta_res = 0.067; alpha = 2.0; "
                                   "Par_n = 1.41; thickness = 0.1; EvapMaxDepth = 0.15; DryHeatCapacity = 800; "
                                   "DryDensity = 1500; DryThermalConduct = 2.0; }",
                               "MultipleHorizons");
    for (int l = 1; l <= silt.layerCount; ++l) silt.BuildSuctionTables(l, t.heat.factor);
    CoupledColumn col(t, N, 0, 3600, k.theta0);
    if (k.soil == Soil::kSilt) col.cell.soil = &silt;
    col.s.seEffectivenessSoil = 1;
    col.s.method = 3;
    col.s.minStep = 60;
    if (k.table > 0) col.AtRest(k.table);
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = 2 * j <= N && !std::isnan(k.topHalf) ? k.topHalf : k.start;
    col.f.lower.temperature = k.lower;
    col.f.airTemperature = k.air;
    const double water = col.SoilWater(), start = SoilEnthalpy(col), top = col.theta[1];
    double before = start, boundary = 0, carried = 0, worst = 0, in = 0, out = 0, infiltrated = 0;
    for (int h = 0; h < k.hours; ++h) {
      col.f.waterInput = h < k.rainHours ? k.rain : 0.0;
      col.Step();
      in += col.f.waterInput;
      out += col.res.directflow + col.res.interflow + col.res.transpiration0 + col.res.baseflow;
      const double heat = col.res.heatTop - col.res.heatBottom;
      const double brought = t.heat.cWater * k.air * (col.res.totalInfiltration + col.res.macropore);  // J/m²
      boundary += heat;
      carried += brought;
      infiltrated += col.res.totalInfiltration;
      const double now = SoilEnthalpy(col);
      worst = std::max(worst, std::fabs(now - before - heat - brought));
      before = now;
    }
    ASSERT_NEAR(col.SoilWater() + out, water + in, 1e-6);
    EXPECT_LT(worst, 0.1);  // J/m²
    EXPECT_LT(std::fabs(before - start - boundary - carried), 1.0);
    // Each case did what it is meant to show.
    if (k.soil == Soil::kSilt) {
      EXPECT_LT(col.T[1], -15.0);
      EXPECT_GT(col.theta[1], top + 0.03);  // the front drew water up
    } else if (k.air > 0 && k.rain == 0) {
      for (int j = 1; j <= 3; ++j) EXPECT_GT(col.T[size_t(j)], 0.0) << j;  // its top 0.3 m thawed
    } else if (k.rain > 0 && k.air > 0) {
      EXPECT_GT(out, 10.0);  // shed
      EXPECT_GT(infiltrated, 1.0);
    }
  }
}

// The water sub-steps and the heat steps of a soil sub-step come in whole numbers per water sub-step.
TEST(ColumnHeat, HeatAndWaterStepsAreCountedTogether) {
  struct Case {
    int heat, water;
    SubstepPlan plan;
  } cases[] = {
      {7, 2, {2, 8, 4}}, {3, 2, {3, 3, 1}}, {1, 5, {5, 5, 1}}, {4, 2, {4, 4, 1}}, {5, 2, {2, 6, 3}},
  };
  for (const Case& k : cases) {
    const SubstepPlan p = ReconcileSubsteps(k.heat, k.water);
    EXPECT_EQ(p.water, k.plan.water) << k.heat << " " << k.water;
    EXPECT_EQ(p.heat, k.plan.heat);
    EXPECT_EQ(p.heatPerWater, k.plan.heatPerWater);
  }
}

// Heavy rain on a wet frozen column: with the ice counted in the curves the frozen soil takes in less water
// than the same column thawed, and the water it refuses runs off.
TEST(ColumnHeat, FrozenTopLayersHoldUpTheWater) {
  constexpr int N = 10;
  Tables t(N, 0);
  t.heat.method = 11;
  double infiltrated[2], runoff[2];
  for (int frozen = 0; frozen < 2; ++frozen) {
    CoupledColumn col(t, N, 0, 3600, 0.40);
    col.s.seEffectivenessSoil = 1;
    col.s.method = 3;
    col.s.minStep = 60;
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = frozen ? -8.0 : 4.0;
    col.f.airTemperature = frozen ? -8.0 : 4.0;
    col.f.lower.temperature = col.f.airTemperature;
    col.f.waterInput = 30;
    col.Step();
    infiltrated[frozen] = col.res.totalInfiltration;
    runoff[frozen] = col.res.directflow;
    EXPECT_NEAR(col.SoilWater() - 400 + col.res.directflow + col.res.interflow + col.res.transpiration0 +
                    col.res.baseflow,
                30, 1e-6);
  }
  EXPECT_LT(infiltrated[1], 0.7 * infiltrated[0]);
  EXPECT_GT(runoff[1], runoff[0] + 5);
}

// A loam column holding 0.30 throughout, frozen at one temperature with its boundaries, the ice effect on,
// heat method 12: its layers drain by gravity alone (each one's liquid water stands at the suction its
// temperature gives it, 1.22 m per kelvin below 0 degrees C here), and each conducts as its liquid water, so
// the flux between two layers in the middle of the column is the saturated conductivity times the relative
// conductivity at the water content the loam's retention curve holds at that suction: at -2.6 degrees C
// (3.17 m) the loam holds 0.238 and conducts 3.2e-4 of its saturated conductivity, at -10 degrees C 0.170
// and 1.8e-5. Read at the smaller of the water content and the ice factor (1 less the frozen share of the
// water), the layers conducted 9, 39 and 92 times as much at -2.6, -5 and -10 degrees C.
TEST(ColumnHeat, AFrozenLayerConductsAsItsLiquidWater) {
  constexpr int N = 16;
  Tables t(N, 0);
  t.heat.method = 12;
  for (const double T : {-2.6, -5.0, -10.0}) {
    SCOPED_TRACE(T);
    CoupledColumn col(t, N, 0, 3600, 0.30);
    col.s.seEffectivenessSoil = 1;
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = T;
    col.f.lower.temperature = col.f.airTemperature = T;
    col.Step();
    const double liquid = t.loam.ThetaFromSuction(8, t.heat.factor * -T);
    ASSERT_LT(liquid, 0.30);
    const double K = 1e-5 * t.loam.RelativeConductivity(8, liquid, liquid);  // m/s
    for (int j = 6; j <= 10; ++j) EXPECT_NEAR(col.q[size_t(j)], -K, 0.01 * K) << j;
  }
}

// Tile drains 1 m deep and 20 m apart under a table 0.35 m deep in a loam column at rest (k_sat 1e-5 m/s), the
// groundwater model's baseflow 0, the soil, its lower boundary and the air at one temperature, the ice effect
// on, heat method 12, a day of hourly steps. Frozen, the soil between the table and the drains and below them
// conducts as its liquid water: at its saturated conductivity times the relative conductivity Kr that the
// loam's curve gives the water content it holds at the suction of its temperature (1.22 m per kelvin below
// 0 degrees C: 0.365, 0.311 and 0.199 at -0.5, -1 and -5 degrees C, Kr 0.0198, 0.0040 and 7.6e-5). Hooghoudt's
// rate is linear in those conductivities, and the ice counts once: the first hour drains Kr times what it
// drains thawed (0.62 mm at 2.6 degrees C), to 1 %; 0.39, 0.072 and 0.0013 mm in the day (16.3 mm thawed).
// They never take the ice, and the water of the column closes with what they took. With the rate cut again
// by the Kr of the layer holding the drains, they would take Kr² of it: 0.0077 and 0.0003 mm in the day at
// -0.5 and -1 degrees C, practically none at -5.
TEST(ColumnHeat, TileDrainsInFrozenGroundPassAsTheIceLetsThemAndNeverTheIce) {
  constexpr int N = 20;
  Tables t(N, 0);
  t.heat.method = 12;
  auto setUp = [&](CoupledColumn& col, double T) {
    col.s.seEffectivenessSoil = 1;
    col.s.method = 2;
    col.s.groundwaterModel = true;
    col.AtRest(0.35);
    col.state.table.baseflow = 0;
    col.cell.drainageLayer = 10;
    col.cell.drainageDepth = 1.0;
    col.f.drainageDistance = 20;
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = T;
    col.f.lower.temperature = col.f.airTemperature = T;
  };
  double thawed = 0;
  for (const double T : {2.6, -0.5, -1.0, -5.0}) {
    SCOPED_TRACE(T);
    CoupledColumn col(t, N, 0, 3600, 0.4);
    setUp(col, T);
    const double liquid = T < 0 ? t.loam.ThetaFromSuction(1, t.heat.factor * -T) : 1.0;
    const double kr = T < 0 ? t.loam.RelativeConductivity(1, liquid, liquid) : 1.0;
    std::vector<double> ice(size_t(N) + 1, 0.0);
    for (int j = 1; j <= N; ++j) ice[size_t(j)] = std::max(0.0, col.theta[size_t(j)] - liquid);
    const double water = col.SoilWater();
    double total = 0, out = 0;
    for (int h = 0; h < 24; ++h) {
      col.Step();
      if (h == 0) {
        if (T > 0) {
          thawed = col.res.drainage;
          EXPECT_GT(thawed, 0.5);
        } else {
          EXPECT_NEAR(col.res.drainage, kr * thawed, 0.01 * kr * thawed);
        }
      }
      total += col.res.drainage;
      out += col.res.directflow + col.res.interflow + col.res.baseflow + col.res.transpiration0;
      for (int j = 1; j <= N; ++j) ASSERT_GE(col.theta[size_t(j)], ice[size_t(j)]) << "hour " << h << " layer " << j;
    }
    EXPECT_NEAR(total, out, 1e-12);  // no slope: the drains' water is all that left
    EXPECT_NEAR(col.SoilWater() + out, water, 1e-9 * water);
    if (T > 0) {
      EXPECT_GT(total, 5.0);
    }
  }
}

// 20 mm/h of rain for six hours on a loam column at rest over a table 1.5 m deep, the soil, its lower boundary
// and the air at one temperature, the ice effect on, heat method 12: thawed (+2.6 degrees C) the column takes
// it all; frozen, its layers conduct as their liquid water and the colder the soil, the more of the rain runs
// off (at -1, -5 and -20 degrees C), the water of each closing. Conducting as the unfrozen soil at the smaller
// of water content and ice factor, the frozen column shed 0.8 mm at -1 degrees C and 23 mm at -5.
TEST(ColumnHeat, FrozenGroundShedsTheMoreRainTheColderItIs) {
  constexpr int N = 24;
  Tables t(N, 0);
  t.heat.method = 12;
  double previous = -1;
  for (const double T : {2.6, -1.0, -5.0, -20.0}) {
    SCOPED_TRACE(T);
    CoupledColumn col(t, N, 0, 3600, 0.3);
    col.s.seEffectivenessSoil = 1;
    col.s.method = 3;
    col.s.minStep = 60;
    col.AtRest(1.5);
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = T;
    col.f.lower.temperature = col.f.airTemperature = T;
    const double water = col.SoilWater();
    double runoff = 0, out = 0;
    for (int h = 0; h < 12; ++h) {
      col.f.waterInput = h < 6 ? 20 : 0;
      col.Step();
      runoff += col.res.directflow;
      out += col.res.directflow + col.res.interflow + col.res.transpiration0 + col.res.baseflow;
    }
    EXPECT_NEAR(col.SoilWater() + out, water + 120, 1e-6);
    if (T > 0) {
      EXPECT_LT(runoff, 1e-9);
    } else {
      EXPECT_GT(runoff, previous + 1);
    }
    previous = runoff;
  }
  EXPECT_GT(previous, 50.0);  // at -20 degrees C half the rain
}

// Columns of sand, loam and clay (and a silt loam frozen at -3 degrees C, heat method 12 with the ice effect)
// dry for ten days under hourly transpiration and soil evaporation, closed at the bottom, without rain: the
// roots never give water back (no layer's uptake, no hour's transpiration below 0), no layer falls below its
// residual water content, and the water the column loses is what the roots and the evaporation took. Under
// a demand that outlasts the water the top layer ends at its residual content: the evaporation takes what
// stands above it, at most the fifth of it not covered by the vegetation in an hour when that is short.
// Where the evaporation took a layer's water down to 0 and the roots' limit lifted it back to its residual
// content as negative uptake, the transpiration was negative in 86 of the sand's 240 hours (21 with no
// evaporation asked: the transpiration that stress leaves unmet is offered to the evaporation), in 79 of the
// loam's, 80 of the frozen silt loam's and 186 of the clay's, which came to -58 mm without any asked while
// its evaporation took 102 mm; the top layers ended at 0.001 to 0.016, the clay's at 0.
TEST(ColumnRoots, ADryingColumnKeepsItsResidualWaterAndTakesNothingBack) {
  constexpr int N = 10;
  Tables t(N, 0);
  t.heat.method = 12;
  const struct {
    const char* name;
    const char* curves;
    double start;           // water content of every layer
    double temperature;     // degrees C of the soil, its lower boundary and the air
    double transpiration;   // mm/h asked
    double evaporation;     // mm/h asked
  } cases[] = {
      {"sand", "ksat = 8e-5; theta_sat = 0.40; theta_res = 0.02; alpha = 3.5; Par_n = 2.0;", 0.06, 3, 0.3, 0.1},
      {"sand, no evaporation asked", "ksat = 8e-5; theta_sat = 0.40; theta_res = 0.02; alpha = 3.5; Par_n = 2.0;",
       0.06, 3, 0.3, 0},
      {"loam", "ksat = 2e-5; theta_sat = 0.46; theta_res = 0.05; alpha = 2.0; Par_n = 1.4;", 0.15, 3, 0.3, 0.1},
      {"clay", "ksat = 5.6e-7; theta_sat = 0.38; theta_res = 0.068; alpha = 0.8; Par_n = 1.09;", 0.25, 3, 0, 1.0},
      {"frozen silt loam", "ksat = 1.25e-6; theta_sat = 0.45; theta_res = 0.067; alpha = 2.0; Par_n = 1.41;", 0.20,
       -3, 0.3, 0.1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SoilTableEntry soil;
    soil.ParseMultipleHorizons(&t.log,
                               std::string("1 s method = MultipleHorizons { layers = 10; ") + k.curves +
                                   " thickness = 0.1; EvapMaxDepth = 0.2; DryHeatCapacity = 800; DryDensity = 1500; "
                                   "DryThermalConduct = 2.0; }",
                               "MultipleHorizons");
    for (int l = 1; l <= soil.layerCount; ++l) soil.BuildSuctionTables(l, t.heat.factor);
    const double residual = soil.theta_res[1];
    CoupledColumn c(t, N, 0, 3600, k.start);
    c.cell.soil = &soil;
    FreezingThresholds(soil, t.heat.seForStat, c.store.column);
    for (int j = 0; j <= N; ++j) c.thresholds[size_t(j)] = c.store.column.freezingThreshold[j];
    c.s.seEffectivenessSoil = 1;
    for (int j = 1; j <= N; ++j) c.T[size_t(j)] = k.temperature;
    c.f.airTemperature = c.f.lower.temperature = k.temperature;
    c.veg[1].present = true;
    c.veg[1].params = {1.0, 3.0, 0.9, 0.2};
    c.veg[1].rootDepth = 0.4;
    c.veg[1].coverage = 0.8;
    c.f.potentialEvaporation = k.evaporation;
    double transpired = 0, evaporated = 0;
    for (int hour = 1; hour <= 240; ++hour) {
      c.demand[1] = k.transpiration;
      const double before = c.SoilWater();
      c.Step();
      ASSERT_GE(c.real[1], 0.0) << "hour " << hour;
      ASSERT_GE(c.res.soilEvaporation, 0.0) << "hour " << hour;
      for (int j = 1; j <= N; ++j) {
        ASSERT_GE(c.store.column.uptake[j], 0.0) << "hour " << hour << ", layer " << j;
        ASSERT_GE(c.theta[size_t(j)], residual - 1e-12) << "hour " << hour << ", layer " << j;
      }
      ASSERT_NEAR(before - c.SoilWater(), c.res.transpiration0 + c.res.directflow + c.res.interflow, 1e-9)
          << "hour " << hour;
      transpired += c.real[1];
      evaporated += c.res.soilEvaporation;
    }
    EXPECT_NEAR(c.theta[1], residual, 1e-6);
    if (k.transpiration > 0) {
      EXPECT_GT(transpired, 1.0);
    }
    if (k.evaporation > 0) {
      EXPECT_GT(evaporated, 1.0);
    }
  }
}

// A frozen layer with little water on a wet layer near 0 degrees C, under a pack of cold air, the ice counted
// in the curves: the cold layer draws water from the warm one, as a freezing front does. From method 12 the
// water that moves is liquid and freezes only after the flow, where it books its latent heat: the flow must
// count the ice of each layer as it was, not as the same share of whatever water is there, and it must see
// the suction of the frozen layer's liquid water fall as the latent heat of the water it draws warms it.
// Otherwise the cold layer, its suction held at that of the start of the sub-step (or reading the water it
// draws as ice), draws the wet layer dry within a sub-step and fills up; the latent heat then warms the one
// and the loss of liquid water cools the other, and the next sub-step draws the water back. The iteration
// converges in every water sub-step, the water that moves stays far from the whole wet layer, and the water
// and the energy balance close.
TEST(ColumnHeat, WaterDrawnIntoAFrozenLayerIsLiquid) {
  constexpr int N = 10;
  struct Case {
    double dryTheta, dryT, wetTheta, wetT;
  } cases[] = {
      {0.13, -2.5, 0.40, -0.2},
      {0.16, -1.5, 0.38, -0.3},
  };
  Tables t(N, 0);
  t.heat.method = 12;
  SoilTableEntry sand;
  sand.ParseMultipleHorizons(&t.log,
                             "2 sand method = MultipleHorizons { layers = 10; ksat = 8e-5; theta_sat = 0.40; "
                             "theta_res = 0.02; alpha = 3.5; Par_n = 2.0; thickness = 0.1; EvapMaxDepth = 0.15; "
                             "DryHeatCapacity = 800; DryDensity = 1500; DryThermalConduct = 2.0; }",
                             "MultipleHorizons");
  for (int l = 1; l <= sand.layerCount; ++l) sand.BuildSuctionTables(l, t.heat.factor);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "dry " << k.dryTheta << " at " << k.dryT << ", wet " << k.wetTheta
                                    << " at " << k.wetT);
    CoupledColumn col(t, N, 0, 1200, 0.30);  // one water sub-step of 1200 s per step
    col.cell.soil = &sand;
    col.s.seEffectivenessSoil = 1;
    col.s.maxError = 5e-5;
    col.theta[1] = k.dryTheta;
    col.theta[2] = k.wetTheta;
    col.T[1] = k.dryT;
    col.T[2] = k.wetT;
    for (int j = 3; j <= N; ++j) col.T[size_t(j)] = 0.5 * (j - 2);
    col.f.airTemperature = -4;
    col.f.lower.temperature = 5;
    const double water = col.SoilWater();
    double out = 0, dry = k.dryTheta;
    for (int step = 1; step <= 6; ++step) {
      col.Step();
      SCOPED_TRACE(step);
      EXPECT_EQ(col.res.unconverged, 0);
      out += col.res.directflow + col.res.interflow + col.res.transpiration0 + col.res.baseflow;
      // The frozen layer draws water from the wet one as its ice grows, keeps it, and never fills up.
      EXPECT_LT(col.theta[1], k.wetTheta - 0.05);
      EXPECT_GT(col.theta[1], dry - 0.005);
      dry = col.theta[1];
    }
    EXPECT_NEAR(col.SoilWater() + out, water, 1e-6);
  }
}

// A loam column in hydrostatic equilibrium over a table 1.5 m deep (24 layers of 0.1 m), its soil, the lower
// boundary and the air all at -2.6 degrees C: no temperature gradient, no heat flux, no input. From method 12
// on the liquid water of every frozen layer stands at the suction its temperature gives it, so the layers
// exchange water by gravity alone: no water rises, and since a frozen layer conducts as its liquid water, the
// layers above 0.9 m lose under half a millimetre in a day to gravity (conducting as the unfrozen soil at the
// smaller of the water content and the ice factor, they lost 7.5 mm); the water and the energy (ice and water
// at their own capacities) close. Read from each layer's liquid water on its own retention curve (method 11,
// and method 12 before), the suction depends on how much water the layer holds, and the drier layers above
// draw the table up: 46 mm in a day into the layers above 0.9 m of the example's loam with method 11, 25 with
// method 12. Without the ice effect nothing moves.
TEST(ColumnHeat, AFrozenColumnAtOneTemperatureDrawsNoWaterUp) {
  constexpr int N = 24;
#ifdef __SANITIZE_ADDRESS__
  constexpr int kHours = 4;
#else
  constexpr int kHours = 24;
#endif
  struct Case {
    int method;
    double effectiveness;
    double leastGain, mostGain;  // mm above 0.9 m
  } cases[] = {
      {12, 1, -0.5, 0.0},
      {12, 0, -1e-9, 1e-9},
      {11, 0, -1e-9, 1e-9},
      {11, 1, 5.0, 1e9},
  };
  Tables t(N, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << ", ice effect " << k.effectiveness);
    t.heat.method = k.method;
    CoupledColumn col(t, N, 0, 3600, 0.3);
    col.s.seEffectivenessSoil = k.effectiveness;
    col.s.method = 3;
    col.s.minStep = 60;
    const double table = 1.5;
    int g = 1;
    for (int j = 1; j <= N; ++j) {
      const double height = table - (j - 0.5) * 0.1;
      col.theta[size_t(j)] = height > 0 ? t.loam.ThetaFromSuction(j, height) : t.loam.theta_sat[size_t(j)];
      if (!IsSaturated(col.theta[size_t(j)], t.loam.theta_sat[size_t(j)])) g = j;
      col.T[size_t(j)] = -2.6;
    }
    col.state.table = {0, double(g), col.theta[size_t(g)], -table};
    col.f.lower.temperature = col.f.airTemperature = -2.6;
    auto above = [&] {
      double w = 0;
      for (int j = 1; j <= 9; ++j) w += 100 * col.theta[size_t(j)];
      return w;
    };
    const double start = above(), water = col.SoilWater(), energy = SoilEnthalpy(col);
    double boundary = 0, rising = 0;
    for (int h = 0; h < kHours; ++h) {
      col.Step();
      boundary += col.res.heatTop - col.res.heatBottom;
      for (int j = 1; j < N; ++j) rising = std::max(rising, col.q[size_t(j)]);
      ASSERT_EQ(col.res.unconverged, 0);
    }
    const double gain = above() - start;
    EXPECT_GE(gain, k.leastGain);
    EXPECT_LE(gain, k.mostGain);
    EXPECT_NEAR(col.SoilWater(), water, 1e-9);
    if (IsHeatMethod12(k.method)) {
      EXPECT_LT(rising, 1e-15);  // m/s: round-off (method 11 draws up to 2e-6)
      EXPECT_NEAR(SoilEnthalpy(col) - energy, boundary, 1.0);  // J/m²
    }
  }
}

// A freezing front over a shallow table, as a cold night leaves the sand of the example basin (with the
// groundwater model): its top four layers frozen at -0.5 to -0.3 degrees C, the third wetter than the fourth,
// which lies just above the groundwater layer, which is thawed. From method 12 on the frozen layer's liquid
// water stands at the suction its temperature gives it, which hardly falls as the layer fills: it draws
// water from the table below and from the wetter layer above until it is full. An upward flux that would
// overfill its upper layer was cut to nothing wherever the flux alone would not have filled it, and to the
// layer's room where it would: so the flux from the table jumped between all of that room and none as the
// water from above changed a little from one iterate to the next, and the iteration swung between the two
// to max_iterations (in the example basin's cold days a last change of a water content of 0.03). Every water
// sub-step now converges within a few iterations, the water closing and no layer filling beyond its pores.
TEST(ColumnHeat, AFreezingFrontOverAShallowTableConverges) {
  constexpr int N = 12;
  Tables t(N, 0);
  t.heat.method = 12;
  t.heat.factor = 1.22;
  t.heat.cIce0 = 2090;
  t.heat.cIce20 = 1940;
  SoilTableEntry sand;
  sand.ParseMultipleHorizons(&t.log,
                             "2 sand method = MultipleHorizons { layers = 3 4 5; thickness = 0.1 0.15 0.3; "
                             "ksat = 8e-5 5e-5 2e-5; theta_sat = 0.40 0.38 0.36; theta_res = 0.02 0.02 0.02; "
                             "alpha = 3.5 3.0 2.5; Par_n = 2.0 1.9 1.8; EvapMaxDepth = 0.15; "
                             "DryHeatCapacity = 800; DryDensity = 1500; DryThermalConduct = 2.0; }",
                             "MultipleHorizons");
  for (int l = 1; l <= sand.layerCount; ++l) sand.BuildSuctionTables(l, t.heat.factor);
  // Under the old cut the first case stopped at max_iterations in its first water sub-step, the second in
  // its seventh.
  struct Case {
    double air, third;  // °C; water content of layer 3
  } cases[] = {{-2, 0.36}, {-2, 0.33}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "air " << k.air << ", layer 3 holding " << k.third);
    const double theta[N + 1] = {0, 0.2813, 0.3093, k.third, 0.3004, 0.3572, 0.38, 0.38, 0.36, 0.36, 0.36, 0.36, 0.36};
    const double T[N + 1] = {0, -0.531, -0.453, -0.352, -0.322, 0.243, 0.894, 1.531, 2.482, 3.774, 5.080, 6.390, 7.701};
    CoupledColumn col(t, N, 0, 1800, 0.3);  // one water sub-step of 1800 s per step
    col.cell.soil = &sand;
    col.s.seEffectivenessSoil = 1;
    col.s.maxError = 5e-5;
    col.s.groundwaterModel = true;
    double depth = 0;
    for (int j = 1; j <= N; ++j) {
      depth += sand.thickness[size_t(j)];
      col.z[size_t(j)] = col.heads[size_t(j)] = kCoupledSurface - depth;
      col.theta[size_t(j)] = theta[j];
      col.T[size_t(j)] = T[j];
    }
    col.state.table = {0, 5, theta[5], -0.67};
    col.f.airTemperature = k.air;
    col.f.lower.temperature = 9;
    auto water = [&] {
      double w = col.state.ponding;
      for (int j = 1; j <= N; ++j) w += 1000 * sand.thickness[size_t(j)] * col.theta[size_t(j)];
      return w;
    };
    for (int step = 1; step <= 8; ++step) {
      SCOPED_TRACE(step);
      const double before = water();
      col.Step();
      EXPECT_EQ(col.res.unconverged, 0);
      EXPECT_LE(col.res.iterations, 20);
      EXPECT_NEAR(water() + col.res.directflow + col.res.interflow + col.res.transpiration0 + col.res.baseflow,
                  before, 1e-6);
      for (int j = 1; j <= N; ++j) EXPECT_LE(col.theta[size_t(j)], sand.theta_sat[size_t(j)] + 1e-12);
    }
  }
}

// A cell of the example (twelve layers; basin_full.ctl's loam under three snow levels unless said otherwise) as
// a run left it at the start of a step, values as the run had them, with its forcing of the step.
struct CapturedColumn {
  const char* what;
  int heatMethod;
  double waterInput, potentialEvaporation, solidSnow, packRainShare, airTemperature, lowerTemperature;
  double theta[13], heads[13], z[13], q[13], T[13];
  double table[4];  // baseflow rate, groundwater layer, its water content, table distance
  double packStoreWater;
  double sTheta[4], sH[4], sZ[4], sQ[4], sT[4], solid[4], liquid[4], thick[4], dens[4];
  double rootDepth, coverage, demand;
  int snowLevels = 3;  // 0: basin.ctl, without the layered pack
  double tanBeta = 0.14888994760948748;
  int soilType = 1;  // 2: the example's sand
};

// The column of a captured cell after one step with the example's settings and the given max_iterations.
std::unique_ptr<CoupledColumn> StepCaptured(const Tables& t, const SoilTableEntry& soil, const CapturedColumn& k,
                                            double maxIterations) {
  constexpr int N = 12;
  const int Ns = k.snowLevels;
  auto col = std::make_unique<CoupledColumn>(t, N, Ns, 3600, 0.3);
  CoupledColumn& c = *col;
  c.cell.soil = &soil;
  FreezingThresholds(soil, t.heat.seForStat, c.store.column);
  for (int j = 0; j <= N; ++j) c.thresholds[size_t(j)] = c.store.column.freezingThreshold[j];
  c.s.method = 3;  // water sub-steps as the fastest layer needs
  c.s.minStep = 60;
  c.s.maxError = 1e-5;
  c.s.maxIterations = maxIterations;
  c.s.seEffectiveness = c.s.seEffectivenessSoil = Ns > 0 ? 1 : 0;
  c.s.drainageDensitySnow = 0.1;
  c.s.snowPack.waterHoldingCapacity = 0.1;
  c.s.heatParameters = t.heat;
  c.s.heatParameters.method = k.heatMethod;
  c.s.snowPack.heat = c.s.heatParameters;
  c.s.groundwaterModel = true;
  c.s.surfaceWaterInteraction = 2;
  c.cell.drainageDensity = 0.5;
  c.cell.tanBeta = k.tanBeta;
  c.f.waterInput = k.waterInput;
  c.f.potentialEvaporation = k.potentialEvaporation;
  c.f.snowGrid = true;
  c.f.solidSnow = k.solidSnow;
  c.f.packRainShare = k.packRainShare;
  c.f.snowRunoffFraction = 0.2;
  c.f.qbRedFactor = 0.08;
  c.f.kelsqlat = 2;
  c.f.river.kolmation = 1e-6;
  c.f.airTemperature = k.airTemperature;
  c.f.lower.temperature = k.lowerTemperature;
  for (int j = 0; j <= N; ++j) {
    const size_t l = size_t(j);
    c.theta[l] = k.theta[j], c.heads[l] = k.heads[j], c.z[l] = k.z[j], c.q[l] = k.q[j], c.T[l] = k.T[j];
  }
  c.state.table = {k.table[0], k.table[1], k.table[2], k.table[3]};
  c.state.packStoreWater = k.packStoreWater;
  for (int i = 0; Ns > 0 && i <= Ns; ++i) {
    const size_t l = size_t(i);
    c.sTheta[l] = k.sTheta[i], c.sH[l] = k.sH[i], c.sZ[l] = k.sZ[i], c.sQ[l] = k.sQ[i], c.sT[l] = k.sT[i];
    c.solid[l] = k.solid[i], c.liquid[l] = k.liquid[i], c.thick[l] = k.thick[i], c.dens[l] = k.dens[i];
  }
  c.veg[1].present = true;
  c.veg[1].params = {1.5, 3.45, 0.9, 0};
  c.veg[1].rootDepth = k.rootDepth;
  c.veg[1].coverage = k.coverage;
  c.demand[1] = k.demand;
  c.Step();
  return col;
}

// Two cells whose Picard iteration swung, the state their step kept hanging on whether max_iterations was odd
// or even:
// - the cold winter of basin_full.ctl (its five days repeated to 20, the first ten 12 K colder, heat method
//   12, irrigation still falling as snow) on 13 June 13 h: rain at 14 °C on a pack at -3 °C whose upper
//   snow layer holds 0.25 of ice and 0.025 of liquid water over a drier layer. The free flux between them
//   takes the upper layer's water through its ice to just above its residual content: cut below that
//   content and left free above it, one water sub-step swung between the cut (0.247) and the free flux
//   (0.020), last change 0.227 at 1000 iterations. It never settles by itself: taken again with the cut held,
//   it settles, and 100 and 1000 iterations leave the same column;
// - basin_full.ctl as shipped on 4 June 15 h: a layer near saturation drains by interflow, and the flux to
//   the layer below, a thousandth of it, changes direction with heads equal to 1e-9 m; cut to nothing when
//   upward, the bisection took the interflow with it, and the layer swung by 1.5e-4 at every iterate. It
//   settles by itself after 196 iterates: with 300 and 1000 iterations it ends there, untouched by any hold,
//   bit for bit the same; stopped at 100 it is taken again with the swinging interface held, settles, and
//   ends within 2e-4 of that;
// - basin.ctl with its relief six times as high and its rain 2.4 times as heavy, without silting-up, on 3 June
//   17 h: a steep sandy cell under the storm, whose cuts pass from cut to free and back at all but one of the
//   last 24 of 100 iterates. It settles by itself after some 120: with 300 and 1000 iterations it ends there.
//   Stopped at 100 it may be reported unconverged (last change 0.0044), but a water sub-step that ends as
//   settled ends within 2e-4 of where more iterations take it: held from its 21st iterate, those cuts would
//   settle 3.5e-3 off it, with half its interflow.
TEST(ColumnFlow, AnIterationThatSwungBetweenACutAndTheFreeFluxSettles) {
  const CapturedColumn cases[] = {
      {"a snow layer drained through its ice", 12, 2.985208775661782, 0, 17.62388740950454, 0.50300059242990058,
       14.231907438778762, 7.7265,
       {0.46, 0.31705766743018243, 0.32404513711308769, 0.45990548976365764, 0.40166938210798486,
        0.35723389201621042, 0.37059480278281171, 0.44, 0.4, 0.4, 0.4, 0.4, 0.4},
       {610.5, 609.23048206260785, 609.22163064228619, 609.21446871691126, 609.22238907747419, 609.21796448773273,
        609.2157816831899, 609.2157816831899, 609.2157816831899, 609.15, 608.85, 608.55, 609.2157816831899},
       {610.5, 610.4, 610.3, 610.2, 610.05, 609.9, 609.75, 609.6, 609.3, 609, 608.7, 608.4, 608.1},
       {0, -9.3459695396125033e-09, -2.4842342341433718e-08, 1.4265419241757685e-07, -4.6583738658074541e-09,
        -4.0076298672789912e-09, 0, 0, 0, 0, 0, 0, 0},
       {7.7265, -0.45640207005993177, -0.44405540915816077, -0.83511673860005053, -0.75303540824050452,
        -0.45168659414689299, 0.16964826667640534, 0.84903728732067973, 1.8233836903748197, 3.1378378667074647,
        4.4526126916573974, 5.7638636388845823, 7.0725619818408028},
       {-4.1397395836668905e-10, 6, 0.37049861966599701, -0.65530939049290282},
       20.421680530107899,
       {0, -9999, 0.1499845086918907, 0.15000561392992429},
       {460.8, 460.75, 460.61807226354381, 460.55},
       {610.8, 610.63614452708748, 610.6, 610.5},
       {0, 0, -5.1162850532066376e-11, 0},
       {-9999, -9999, -3.2375865793062433, -3.0572590232313859},
       {17.62388740950454, 0, 3.5902672422713637, 14.033620167233178},
       {1.4836469929769676, 0, 0.32635853550199706, 0.96694122575924979},
       {-9999, -9999, 0.026113535403974181, 0.1},
       {-9999, -9999, 0.1499845086918907, 0.15000561392992429},
       0.43571428571428572, 0.91785714285714293, 0},
      {"interflow cut along with a flux that changes direction", 11, 0, 0.080882965479525559, 0, 0,
       15.09327275677515, 7.0125,
       {0.46, 0.37956036313574359, 0.39306690302145625, 0.40745131174864496, 0.41407018479307828,
        0.4329155690780343, 0.44, 0.44, 0.4, 0.4, 0.4, 0.4, 0.4},
       {712.5, 711.8937914539971, 711.89562748761875, 711.89605723818454, 711.89590806210481, 711.89380746994266,
        711.89380746994266, 711.89380746994266, 711.81807716420929, 711.15, 710.85, 710.55, 711.89380746994266},
       {712.5, 712.4, 712.3, 712.2, 712.05, 711.9, 711.75, 711.6, 711.3, 711, 710.7, 710.4, 710.1},
       {0, 1.3795165566688802e-08, 4.8170171254700209e-09, -1.3376759227004598e-09, -2.5313066694202856e-08, 0, 0,
        0, 0, 0, 0, 0, 0},
       {7.0125, 11.576391715619886, 8.8965580562332587, 8.1857822058041023, 8.2466258654879532, 8.3873723454130058,
        8.3401037235271094, 8.2213037783987772, 8.0344094560032033, 7.8042783366935682, 7.5777842116529754,
        7.3516584727971841, 7.1255528875676015},
       {5.0556238176155804e-08, 5, 0.43261181227770384, -0.45587954020197685},
       0,
       {0, -9999, -9999, -9999},
       {562.8, 562.75, 584.87963121164137, 693.18089926828907},
       {712.8, 712.60065380719971, 712.50065852440946, 712.5},
       {0, 0, 0, 0},
       {-9999, -9999, -9999, -9999},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {-9999, -9999, -9999, -9999},
       {-9999, -9999, -9999, -9999},
       0.42685185185185193, 0.91342592592592586, 0.152220612141897},
      {"a steep sandy cell under a storm", 11, 4.6429362900720319, 0, 33.571165007068608, 0, 14.823540531123399,
       4.4504999999999999,
       {0.4, 0.23535513919947823, 0.26463573873261742, 0.30659114733407977, 0.35476109443859666, 0.38,
        0.37984762086414203, 0.38, 0.36, 0.36, 0.36, 0.36, 0.36},
       {1078.5, 1078.0280727045767, 1078.0040715115281, 1077.9969545548299, 1077.9969403926793, 1077.9969403926793,
        1077.9969403926793, 1077.9494629508151, 1077.7949454979216, 1077.15, 1076.85, 1076.55, 1077.9969403926793},
       {1078.5, 1078.4, 1078.3, 1078.2, 1078.05, 1077.9, 1077.75, 1077.6, 1077.3, 1077, 1076.7, 1076.4, 1076.1},
       {0, -8.8939825891082558e-07, -6.310982755037708e-07, -1.9838977394676187e-09, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {4.4505, 5.7845490526885319, 4.8265164141464538, 7.0510763389588913, 8.5788623514725124, 8.6458585109342696,
        8.3171540888744353, 7.9586342070220457, 7.447057781698466, 6.7809344444862001, 6.1152472222344727,
        5.449374381221233, 4.7834597975677022},
       {-3.3194345899268835e-07, 4, 0.3547452232566809, -0.31197651559500628},
       -1, {}, {}, {}, {}, {}, {}, {}, {}, {},
       0.42234042553191486, 0.91117021276595733, 0, 0, 0.73281510178612641, 2},
  };
  Tables t(12, 3);
  SoilTableEntry loam;
  loam.ParseMultipleHorizons(&t.log,
                             "1 loam method = MultipleHorizons { layers = 3 4 5; thickness = 0.1 0.15 0.3; "
                             "ksat = 2e-5 1e-5 4e-6; theta_sat = 0.46 0.44 0.40; theta_res = 0.05 0.05 0.04; "
                             "alpha = 2.0 1.8 1.2; Par_n = 1.40 1.35 1.30; EvapMaxDepth = 0.2; PMacroThresh = 5; "
                             "MacroCapacity = 20; MacroDepth = 0.6; CapacityRedu = 0.5; DryHeatCapacity = 800; "
                             "DryDensity = 1500; DryThermalConduct = 0.58; KMinFrozenSoil = 1e-10; }",
                             "MultipleHorizons");
  for (int l = 1; l <= loam.layerCount; ++l) loam.BuildSuctionTables(l, t.heat.factor);
  SoilTableEntry sand;
  sand.ParseMultipleHorizons(&t.log,
                             "2 sand method = MultipleHorizons { layers = 3 4 5; thickness = 0.1 0.15 0.3; "
                             "ksat = 8e-5 5e-5 2e-5; theta_sat = 0.40 0.38 0.36; theta_res = 0.02 0.02 0.02; "
                             "alpha = 3.5 3.0 2.5; Par_n = 2.0 1.9 1.8; EvapMaxDepth = 0.15; DryHeatCapacity = 800; "
                             "DryDensity = 1500; DryThermalConduct = 0.58; KMinFrozenSoil = 1e-10; }",
                             "MultipleHorizons");
  for (int l = 1; l <= sand.layerCount; ++l) sand.BuildSuctionTables(l, t.heat.factor);
  for (const CapturedColumn& k : cases) {
    SCOPED_TRACE(k.what);
    const bool sandy = k.soilType == 2;
    const bool settlesByItself = &k == &cases[1] || sandy;
    const SoilTableEntry& soil = sandy ? sand : loam;
    const auto few = StepCaptured(t, soil, k, 100), more = StepCaptured(t, soil, k, 300),
               many = StepCaptured(t, soil, k, 1000);
    for (const CoupledColumn* c : {few.get(), more.get(), many.get()}) {
      if (sandy && c == few.get()) continue;  // may be reported unconverged, see below
      EXPECT_EQ(c->res.unconverged, 0) << c->s.maxIterations << " iterations";
      EXPECT_EQ(c->res.unconvergedChange, 0) << c->s.maxIterations << " iterations";
    }
    for (int j = 1; j <= 12; ++j) {
      EXPECT_EQ(more->theta[size_t(j)], many->theta[size_t(j)]) << "layer " << j;
      if (few->res.unconverged > 0) continue;  // reported: its state is the last iterate's
      if (settlesByItself) {
        EXPECT_NEAR(few->theta[size_t(j)], many->theta[size_t(j)], 2e-4) << "layer " << j;
      } else {
        EXPECT_EQ(few->theta[size_t(j)], many->theta[size_t(j)]) << "layer " << j;
      }
    }
    for (int i = 1; i <= k.snowLevels; ++i) {
      EXPECT_EQ(few->liquid[size_t(i)], many->liquid[size_t(i)]) << "snow level " << i;
      EXPECT_EQ(few->solid[size_t(i)], many->solid[size_t(i)]) << "snow level " << i;
    }
  }
}

// Two tracers of the content form, one of them radioactive, enter with the rain and leave with the direct
// flow, interflow and baseflow. Every step the tracer that entered equals the change of what the column and
// its surface store hold plus what left, and, for the radioactive one, plus what decayed; the tracer that
// does not decay comes out unchanged in total.
TEST(ColumnTracers, MassIsStoredLeftOrDecayed) {
  constexpr int N = 12;
  struct Case {
    const char* name;
    int method;
    double pond, slope;
    bool vegetation;
  } cases[] = {
      {"fixed step", 2, 0, 0.3, false},
      {"fixed step, ponding, vegetation", 2, 6, 0, true},
      {"dynamic water sub-steps, interflow", 3, 0, 0.4, true},
  };
  Tables t(N, 0);
  TracerInfo info[2];
  info[0].max_conc = info[1].max_conc = 1e9;
  info[1].radioactive = 1;
  info[1].decayFactor = 0.97;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoupledColumn col(t, N, 0, 3600, 0.28);
    col.s.heat = false;
    col.s.method = k.method;
    col.s.minStep = 60;
    col.cell.drainageDensity = 0.5;
    col.cell.tanBeta = k.slope;
    col.f.maxPonding = k.pond;
    col.f.qbRedFactor = 0.4;
    col.f.kelsqlat = 2.0;
    col.state.table = {0, 8, 0.28, -0.75};
    if (k.vegetation) {
      col.veg[1].present = true;
      col.veg[1].params = {1.0, 3.0, 0.9, 0.2};
      col.veg[1].rootDepth = 0.4;
      col.veg[1].coverage = 0.8;
    }
    std::vector<std::vector<double>> stack(2, std::vector<double>(size_t(N) + 1, 0.0)), start = stack;
    for (int l = 1; l <= N; ++l) stack[0][size_t(l)] = stack[1][size_t(l)] = 0.3 * 1000 * 0.1 * 0.28;
    double* value[2] = {stack[0].data(), stack[1].data()};
    double* work[2] = {start[0].data(), start[1].data()};
    const double input[2] = {2.0, 1.5};
    double w1[2], w2[2], w3[2], qd[2], qi[2], qb[2], qx[2];
    CellTracers& tr = col.state.tracers;
    tr = CellTracers{2, info, value, work, input, nullptr, nullptr, w1, w2, w3, qd, qi, qb, qx};
    auto stored = [&](int kk) {
      double m = 0;
      for (int l = 0; l <= N; ++l) m += stack[size_t(kk)][size_t(l)];
      return m;
    };
    double entered = 0, left = 0, before0 = stored(0);
    for (int step = 0; step < 400; ++step) {
      col.f.waterInput = (step / 10) % 3 == 0 ? 3.0 + (step % 7) : 0.0;
      col.f.potentialEvaporation = 0.1;
      col.demand[1] = k.vegetation ? 0.2 : 0;
      const double m1 = stored(1);
      col.Step();
      for (int kk = 0; kk < 2; ++kk) ASSERT_TRUE(std::isfinite(stored(kk)));
      for (int l = 0; l <= N; ++l) ASSERT_GE(stack[0][size_t(l)], -1e-12) << "layer " << l << " step " << step;
      const double in0 = col.f.waterInput * input[0], out0 = qd[0] + qi[0] + qb[0] + qx[0];
      entered += in0;
      left += out0;
      ASSERT_NEAR(before0 + entered, stored(0) + left, 1e-9 * (before0 + entered)) << step;
      // One water sub-step: the column decays once, before the direct flow leaves the store.
      if (col.res.substeps == 1) {
        const double in1 = col.f.waterInput * input[1], out1 = qd[1] + qi[1] + qb[1] + qx[1];
        const double decayed = (stored(1) + qd[1]) * (1 / info[1].decayFactor - 1);
        ASSERT_NEAR(m1 + in1, stored(1) + out1 + decayed, 1e-9 * (m1 + in1)) << step;
      }
    }
    EXPECT_GT(left, 0.1 * entered);  // tracer did leave ...
    EXPECT_GT(stored(0), before0);   // ... and some stayed
    EXPECT_LT(stored(1), stored(0));
  }
}

// A decaying tracer in a column whose water does not move: over a model step of several water sub-steps
// it loses the share of one decay factor, as a soil sub-step should, not one factor per water sub-step.
TEST(ColumnTracers, DecayIsOneFactorPerSoilSubstep) {
  constexpr int N = 6;
  Tables t(N, 0);
  t.heat.method = 11;
  OneTracer tracer(N, 10.0, 0);
  tracer.info[0].radioactive = 1;
  tracer.info[0].decayFactor = 0.5;
  CoupledColumn col(t, N, 0, 3600, 0.45);
  col.Saturated();
  col.f.airTemperature = -15;  // a cold surface asks for two heat steps, and so for two water sub-steps
  col.f.lower.temperature = 5;
  tracer.Bind(col);
  col.Step();
  ASSERT_EQ(col.res.substeps, 2);
  for (int l = 0; l <= N; ++l) EXPECT_NEAR(tracer.stack[size_t(l)], 5.0, 1e-12) << l;
}

// The pack and the column of the season tests: a pack that holds a tenth of its snow as liquid water over a
// column draining sideways, with its table 0.75 m down.
namespace {
void SetUpSeasonPack(CoupledColumn& col) {
  col.s.snowPack.waterHoldingCapacity = 0.1;
  col.s.drainageDensitySnow = 0.1;
  col.f.qbRedFactor = 0.2;
  col.f.kelsqlat = 2.0;
  col.f.lower.temperature = 3;
  col.state.table = {0, 8, 0.3, -0.75};
}
// The air temperature (degrees C) of the season tests on a day: an autumn cooling to -7, a cold winter
// around it from day 20 and a thaw from day 90.
double SeasonAir(int day) {
  return day < 20 ? 1.0 - 0.4 * day : (day < 90 ? -7.0 + 2 * std::sin(day * 0.7) : -7.0 + 0.25 * (day - 90));
}

// The weather of the tracers' seasons at an hour: every third day until day 80 4 mm of rain where the air is
// above 0 degrees C, 12 mm of snow where it is below, and 3 mm of rain every 36 hours from day 60 on.
struct SeasonWeather {
  int day;
  double air, rain;
  bool snows;
};
SeasonWeather SeasonWeatherAt(int hour) {
  SeasonWeather w;
  w.day = hour / 24;
  w.air = SeasonAir(w.day);
  const bool third = w.day < 80 && hour % 72 == 0;
  w.rain = third && w.air >= 0 ? 4 : 0;
  if (w.day >= 60 && hour % 36 == 0) w.rain = 3;
  w.snows = third && w.air < 0;
  return w;
}
}  // namespace

// Layered snow through an autumn of snowfall, a cold winter and a spring melt, in six-hour steps. Every
// step the snow added and the rain equal the change of the pack, the soil and its pond plus what ran off,
// drained and evaporated; the pack builds up and melts away completely, by the heat conducted into it,
// which takes a spring that warms the air to 20 degrees C.
TEST(ColumnSnowPack, SnowWaterBalanceOverASeason) {
  constexpr int N = 10, Ns = 3;
  Tables t(N, Ns);
  t.heat.method = 11;
  CoupledColumn col(t, N, Ns, 21600, 0.30);
  SetUpSeasonPack(col);
  double most = 0, releasedTotal = 0;
  for (int step = 0; step < 4 * 200; ++step) {
    const int day = step / 4;
    const double air = SeasonAir(day);
    double snow = 0, rain = 0;
    if (day < 80 && step % 12 == 0) {
      if (air < 0)
        snow = 12;
      else
        rain = 4;
    }
    if (day >= 100 && step % 16 == 0) rain = 3;
    if (snow > 0) col.Snowfall(snow, air);
    col.f.airTemperature = air;
    col.f.waterInput = rain;
    const double before = col.SnowWater() + col.SoilWater();
    col.Step();
    const double after = col.SnowWater() + col.SoilWater();
    const double out = col.res.directflow + col.res.interflow + col.res.baseflow + col.res.transpiration0;
    ASSERT_NEAR(before + rain, after + out, 1e-7) << "step " << step;
    ASSERT_EQ(col.res.unaccounted, 0.0);
    ASSERT_NEAR(col.res.snow.solid + col.res.snow.liquid, col.SnowWater(), 1e-9);
    most = std::max(most, col.SnowWater());
    releasedTotal += col.res.packReleased;
  }
  EXPECT_GT(most, 100.0);
  EXPECT_EQ(col.SnowWater(), 0.0);
  EXPECT_EQ(col.state.upperIndexSnow, Ns + 1);
  EXPECT_GT(releasedTotal, 50.0);
}

// A ripe pack (three layers of 20 mm of ice holding 2 mm of water, at the temperature at which their
// freezing curve holds that share) on a saturated frozen soil at the same temperature that takes no heat
// from below, under air at 3 degrees C for two days: the pack gains the heat that enters at its top, less
// what its melt water takes out, and that heat melts its ice, with heat steps of up to 1800 s and of 60 s
// alike. (Within the per cent or so that the sensible heat of the snow at its temperature makes: the ice
// that melts below 0 degrees C takes the capacity of water, and the latent heat is the same at every
// temperature.) (A layer that drained
// was set back to its curve's temperature, throwing the heat of its last heat step away: with one or two
// heat steps per water sub-step the pack kept a fifth of the heat it received.)
TEST(ColumnSnowPack, ARipePackMeltsByTheHeatItGets) {
  constexpr int N = 10, Ns = 3;
  double melted[2] = {};
  const double longest[2] = {1800, 60};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(longest[k]);
    Tables t(N, Ns);
    t.heat.method = 11;
    t.heat.longestStep = longest[k];
    CoupledColumn col(t, N, Ns, 3600, 0.30);
    col.Saturated();
    col.s.snowPack.waterHoldingCapacity = 0.1;
    const double ripe = t.snow.HeadOfSaturation(1, 1.0 / 11, 0.25);
    for (int l = 1; l <= Ns; ++l) {
      col.solid[size_t(l)] = 20, col.liquid[size_t(l)] = 2;
      col.thick[size_t(l)] = 22.0 / 250, col.dens[size_t(l)] = 0.25, col.sT[size_t(l)] = ripe;
    }
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = ripe;
    col.f.lower = LowerBoundary{0, true, 0.0};
    col.f.airTemperature = 3;
    double ice = 0;
    for (int l = 1; l <= Ns; ++l) ice += col.solid[size_t(l)];
    const double before = PackEnergy(col) + SoilEnergy(col);
    double heat = 0, out = 0;
    for (int h = 0; h < 48; ++h) {
      col.Step();
      heat += col.res.heatTop - col.res.heatBottom;
      out += col.res.directflow;
    }
    double left = 0;
    for (int l = 1; l <= Ns; ++l) left += col.solid[size_t(l)];
    melted[k] = ice - left;
    EXPECT_GT(melted[k], 30.0);
    // The melt water left at the pack's temperature: 4187 J/(kg K) times it, relative to water at 0 °C.
    const double gained = PackEnergy(col) + SoilEnergy(col) - before + 4187 * ripe * out;
    EXPECT_NEAR(gained, heat, 0.02 * heat);
    EXPECT_NEAR(melted[k] * t.heat.latHeat, heat, 0.03 * heat);
  }
  EXPECT_NEAR(melted[0], melted[1], 0.01 * melted[1]);
}

// Warm rain on a ripe pack (three layers of 20 mm of ice holding 2 mm of water, on their freezing curve) over
// a soil at 0.5 degrees C that takes all the water that reaches it and lets none out, air at 3 degrees C,
// 4 mm an hour for 12 hours: from method 12 on the pack and the soil gain the heat through the column's
// boundaries and the heat the rain brought, cWater times its temperature (the air's) times the rain, also
// where the rain is only part of the pack's water and the rest is melt water the snow model collected, at 0
// degrees C; method 11 leaves the rain's heat out. With the capacities of ice and water equal the energy is a
// state function whatever way the water takes, and it closes to round-off with the snow record as the
// examples give it. (The rain entered the pack at 0 degrees C, as melt water does: the 48 mm at 3 degrees C
// lost their 0.6 MJ/m²; 240 mm lose 3.0 MJ/m², a tenth of the heat that melts the pack. The record's dry
// snow, 2000 J/(kg K) at 150 kg/m³, was counted as heat capacity per volume besides the ice it is: as the
// layers melted and shrank at their temperature below 0 degrees C the pack's energy moved by 0.1 MJ/m², 17 %
// of the rain's heat.)
TEST(ColumnSnowPack, WarmRainBringsItsHeatIntoThePack) {
  constexpr int N = 10, Ns = 3;
  struct Case {
    int method;
    double rainShare;  // of the pack's water input
    bool balances;
  } cases[] = {{12, 1.0, true}, {12, 0.5, true}, {11, 1.0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << ", rain share " << k.rainShare);
    Tables t(N, Ns);
    t.heat.method = k.method;
    t.heat.cIce0 = t.heat.cIce20 = t.heat.cWater;
    CoupledColumn col(t, N, Ns, 3600, 0.20);
    col.s.snowPack.waterHoldingCapacity = 0.1;
    const double ripe = t.snow.HeadOfSaturation(1, 1.0 / 11, 0.25);
    for (int l = 1; l <= Ns; ++l) {
      col.solid[size_t(l)] = 20, col.liquid[size_t(l)] = 2;
      col.thick[size_t(l)] = 22.0 / 250, col.dens[size_t(l)] = 0.25, col.sT[size_t(l)] = ripe;
    }
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = 0.5;
    col.f.lower = LowerBoundary{0, true, 0.0};
    col.f.airTemperature = 3;
    col.f.packRainShare = k.rainShare;
    const double before = PackEnergy(col) + SoilEnergy(col), pack = col.SnowWater();
    const double water = pack + col.SoilWater();
    double heat = 0, input = 0;
    for (int h = 0; h < 12; ++h) {
      col.f.waterInput = 4;
      col.Step();
      heat += col.res.heatTop - col.res.heatBottom;
      input += 4;
      ASSERT_EQ(col.res.directflow + col.res.interflow + col.res.baseflow, 0.0);
    }
    ASSERT_NEAR(col.SnowWater() + col.SoilWater(), water + input, 1e-9);
    EXPECT_LT(col.SnowWater(), pack - 10);  // the pack melted
    const double brought = t.heat.cWater * 3 * k.rainShare * input;  // J/m²
    const double missed = PackEnergy(col) + SoilEnergy(col) - before - heat - brought;
    if (k.balances)
      EXPECT_LT(std::fabs(missed), 1e-6 * brought);
    else
      EXPECT_GT(std::fabs(missed), 0.5 * brought);
  }
}

// The first law of the layered pack and the soil under it with heat method 12 and the capacities of the heat
// settings (ice 2090 to 1940 J/(kg K), water 4187), the ice effect on in snow and soil: every hour and over the
// whole run the energy of the pack and the soil (ice and water at their own capacities, PackEnthalpy and
// SoilEnthalpy) changes by the heat conducted through the column's boundaries and the heat the rain brought,
// cWater times the air's temperature times the rain (its share of the pack's water input), to round-off; no
// water leaves the column. The pack loads from its levels, drains, refreezes, releases its water into the soil,
// compacts, merges and gives up its last layer on the way, each case showing one of these: warm rain on a ripe
// pack (three layers of 20 mm of ice holding 2 mm of water on their freezing curve; the rain all of the pack's
// input or half of it, the rest melt water at 0 degrees C), rain on a pack at -8 degrees C freezing in it, a
// ripe pack refreezing under air at -15 degrees C, a ripe pack melting into soil frozen at -3 degrees C (and,
// the ice effect off, frozen soil drawing the water of a pack at -8 degrees C, ice and all), a lowest layer at
// a seventh of the density of fresh snow compacted and merged at -4 degrees C, and a thin pack melting away.
// Counted along the freezing curve, a snow layer that drained, took in or gave water or merged made or lost the
// difference of the capacities of ice and water on every kilogram that froze or thawed on the way, and the
// little ice of a layer given up left as water without its latent heat: these cases missed from -78 kJ/m² (of
// the 13.5 MJ/m² that melted the pack into frozen soil) to +41 (of the 0.40 MJ/m² of the rain on the cold
// pack), warm rain on the ripe pack -11 of 8.8, hours off by up to 28 kJ/m².
TEST(ColumnSnowPack, ThePacksFirstLawClosesWithIceAndWaterAtTheirOwnCapacities) {
  constexpr int N = 10, Ns = 3;
  struct Layer {
    double solid, liquid, d, T;  // mm, mm, m, degrees C (NaN: on the curve at the share it holds)
  };
  enum class Shows { kMelt, kRefreeze, kRelease, kMerge, kGone };
  constexpr Layer kRipe{20, 2, 0.088, NAN}, kCold{20, 0, 0.1, -8}, kNone{0, 0, 0, 0};
  struct Case {
    const char* name;
    Layer layers[Ns];  // levels 1..Ns; no ice: empty
    double soil, air, rain, rainShare;  // degrees C, degrees C, mm/h, share of the pack's input
    int rainHours, hours;
    bool iceEffect;
    Shows shows;
  } cases[] = {
      {"warm rain on a ripe pack", {kRipe, kRipe, kRipe}, 0.5, 3, 4, 1, 12, 12, true, Shows::kMelt},
      {"warm rain and melt water on a ripe pack", {kRipe, kRipe, kRipe}, 0.5, 3, 4, 0.5, 12, 12, true, Shows::kMelt},
      {"rain on a pack at -8 degrees C", {kCold, kCold, kCold}, -8, 0.5, 3, 1, 3, 3, true, Shows::kRefreeze},
      {"a ripe pack under air at -15 degrees C", {kRipe, kRipe, kRipe}, -1, -15, 0, 0, 0, 24, true, Shows::kRefreeze},
      {"a ripe pack melting into frozen soil", {kNone, kRipe, kRipe}, -3, 8, 0, 0, 0, 24, true, Shows::kRelease},
      {"frozen soil drawing a cold pack's water, the ice effect off", {kCold, kCold, kCold}, -8, 0.5, 3, 1, 3, 3,
       false, Shows::kRelease},
      {"a light lowest layer at -4 degrees C", {{8, 0, 0.06, -4}, {10, 0, 0.08, -4}, {2, 0, 0.1, -4}}, -1, -4, 0, 0, 0,
       6, true, Shows::kMerge},
      {"a thin pack melting away", {kNone, kNone, {3, 0.2, 0.02, NAN}}, 0.5, 6, 0, 0, 0, 12, true, Shows::kGone},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tables t(N, Ns);
    t.heat.method = 12;
    CoupledColumn col(t, N, Ns, 3600, 0.20);
    col.s.snowPack.waterHoldingCapacity = 0.1;
    if (k.iceEffect) col.s.seEffectiveness = col.s.seEffectivenessSoil = 1;
    for (int l = 1; l <= Ns; ++l) {
      const Layer& y = k.layers[l - 1];
      if (!(y.solid > 0)) continue;
      const size_t i = size_t(l);
      col.solid[i] = y.solid, col.liquid[i] = y.liquid, col.thick[i] = y.d;
      col.dens[i] = (y.solid + y.liquid) / (1000 * y.d);
      col.sT[i] = std::isnan(y.T) ? t.snow.HeadOfSaturation(l, y.liquid / (y.solid + y.liquid), col.dens[i]) : y.T;
    }
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = k.soil;
    col.f.lower = LowerBoundary{0, true, 0.0};
    col.f.airTemperature = k.air;
    col.f.packRainShare = k.rainShare;
    const double ice = col.solid[1] + col.solid[2] + col.solid[3];
    const double water = col.SnowWater() + col.SoilWater(), soilWater = col.SoilWater();
    const double start = PackEnthalpy(col) + SoilEnthalpy(col);
    double before = start, boundary = 0, carried = 0, worst = 0, input = 0, released = 0, lowestSoil = k.soil;
    int fewest = Ns;
    for (int h = 0; h < k.hours; ++h) {
      col.f.waterInput = h < k.rainHours ? k.rain : 0.0;
      col.Step();
      ASSERT_EQ(col.res.directflow + col.res.interflow + col.res.baseflow + col.res.transpiration0, 0.0);
      input += col.f.waterInput;
      released += col.res.packReleased;
      const double heat = col.res.heatTop - col.res.heatBottom;
      const double brought = t.heat.cWater * k.air * k.rainShare * col.f.waterInput;  // J/m²
      boundary += heat;
      carried += brought;
      const double now = PackEnthalpy(col) + SoilEnthalpy(col);
      worst = std::max(worst, std::fabs(now - before - heat - brought));
      before = now;
      int occupied = 0;
      for (int l = 1; l <= Ns; ++l) occupied += col.solid[size_t(l)] > 0;
      fewest = std::min(fewest, occupied);
      lowestSoil = std::min(lowestSoil, col.T[1]);
    }
    ASSERT_NEAR(col.SnowWater() + col.SoilWater(), water + input, 1e-9);
    EXPECT_LT(worst, 0.1);  // J/m², of some MJ/m²
    EXPECT_LT(std::fabs(before - start - boundary - carried), 1.0);
    // Each case did what it is meant to show.
    const double iceAfter = col.solid[1] + col.solid[2] + col.solid[3];
    switch (k.shows) {
      case Shows::kMelt:
        EXPECT_LT(iceAfter, ice - 10);
        EXPECT_GT(col.SoilWater(), soilWater + 30);  // the pack released its water into the soil
        break;
      case Shows::kRefreeze:
        EXPECT_GT(iceAfter, ice + 0.3);
        break;
      case Shows::kRelease:
        EXPECT_GT(released, 3.0);
        EXPECT_LT(lowestSoil, 0.0);  // into soil still frozen
        break;
      case Shows::kMerge:
        EXPECT_EQ(fewest, 2);
        break;
      case Shows::kGone:
        EXPECT_EQ(col.SnowWater(), 0.0);
        break;
    }
  }
}

// 30 mm of dry snow falling at -2, -1 and -0.5 degrees C under air of the same temperature on a soil at
// 0.5 degrees C: in its first hour it releases no water, and its energy and the soil's change by the heat
// that entered the column. The snow's freezing curve holds a third to a half of its water liquid at these
// temperatures: entering with its temperature alone, it turned up to all of its water liquid without the
// heat that melts it (13.5 mm at -1 degrees C, all 30 at -0.5); it now enters with its energy, colder, at the
// temperature on its curve that holds it. So does snow falling at -5, -10 and -15 degrees C, where the curve
// goes on below the -10 end of its tables: read as 0 there, it gave the snow falling at -10 a temperature
// across the jump that its energy does not hold (0.07 MJ/m² lost within the hour).
TEST(ColumnSnowPack, FreshSnowNearFreezingStaysSnow) {
  constexpr int N = 10, Ns = 3;
  for (const double air : {-2.0, -1.0, -0.5, -5.0, -10.0, -15.0}) {
    SCOPED_TRACE(air);
    Tables t(N, Ns);
    t.heat.method = 11;
    CoupledColumn col(t, N, Ns, 3600, 0.30);
    col.s.snowPack.waterHoldingCapacity = 0.1;
    for (int j = 1; j <= N; ++j) col.T[size_t(j)] = 0.5;
    col.f.lower.temperature = 0.5;
    col.f.airTemperature = air;
    col.Snowfall(30, air);
    // The dry snow enters with the sensible heat of its ice at the air's temperature (its dry snow of 2000
    // J/(kg K) at 150 kg/m³ being that ice), and the latent heat of its ice.
    double E = SoilEnergy(col);
    // The ice's capacity falls linearly from cIce0 at 0 degrees C to cIce20 at -20: its sensible heat at
    // the air's temperature is the integral.
    const double iceHeat = t.heat.cIce0 * air - (t.heat.cIce20 - t.heat.cIce0) * air * air / 40;  // J/kg
    for (int l = 1; l <= Ns; ++l) {
      const double ice = col.solid[size_t(l)];
      if (ice > 0) E += iceHeat * ice - t.heat.latHeat * ice;
    }
    const double water = col.SoilWater() + 30;
    col.Step();
    EXPECT_EQ(col.res.packReleased, 0.0);
    EXPECT_NEAR(col.SnowWater() + col.SoilWater(), water, 1e-9);
    EXPECT_GT(col.SnowWater(), 29.0);
    // Its energy and the soil's gained the heat that entered, to the sensible heat's per cent of the snow's
    // latent heat; were 1 mm of it to melt without heat, they would have gained 334000 J/m² more.
    const double heat = col.res.heatTop - col.res.heatBottom;
    EXPECT_NEAR(PackEnergy(col) + SoilEnergy(col) - E, heat, 0.01 * t.heat.latHeat * 30);
  }
}

// Rain of concentration 2 on a layered pack over a soil without tracer, through snowfall, a cold winter and
// a melt: every step the tracer that entered equals the change of what the column and its surface store hold
// plus what left, and the direct flow, the interflow and the baseflow carry at most the rain's
// concentration. A pack that holds the rain gives a little sideways runoff only its share of the rain's
// tracer: were the whole of it to leave with that runoff, it would leave at thousands of times the rain's
// concentration.
TEST(ColumnTracers, ALayeredPackKeepsTheTracerOfTheWaterItHolds) {
  constexpr int N = 10, Ns = 3;
  Tables t(N, Ns);
  t.heat.method = 11;
  CoupledColumn col(t, N, Ns, 21600, 0.30);
  SetUpSeasonPack(col);
  OneTracer tracer(N, 0.0, 2.0);
  tracer.Bind(col);
  auto stored = [&] {
    double m = 0;
    for (int l = 0; l <= N; ++l) m += tracer.stack[size_t(l)];
    return m;
  };
  double entered = 0, left = 0, underPack = 0;
  for (int step = 0; step < 4 * 130; ++step) {
    const int day = step / 4;
    const double air = SeasonAir(day);
    double rain = day < 80 && step % 12 == 0 && air >= 0 ? 4 : 0;
    if (day < 80 && step % 12 == 0 && air < 0) col.Snowfall(12, air);
    if (day >= 60 && step % 6 == 0) rain = 3;  // rain on the pack through the cold and the thaw
    col.f.airTemperature = air;
    col.f.waterInput = rain;
    const bool pack = col.SnowWater() > 0;
    col.Step();
    entered += rain * tracer.input[0];
    left += tracer.qd + tracer.qi + tracer.qb + tracer.qx;
    ASSERT_NEAR(entered, stored() + left, 1e-9 * std::max(1.0, entered)) << "step " << step;
    ASSERT_LE(tracer.qd, 2.0 * col.res.directflow * (1 + 1e-9) + 1e-12) << "step " << step;
    ASSERT_LE(tracer.qi, 2.0 * col.res.interflow * (1 + 1e-9) + 1e-12) << "step " << step;
    ASSERT_LE(tracer.qb, 2.0 * std::max(0.0, col.res.baseflow) * (1 + 1e-9) + 1e-12) << "step " << step;
    if (pack) underPack += tracer.qd;
  }
  EXPECT_GT(underPack, 0.0);  // runoff did carry tracer off the pack
  EXPECT_GT(left, 0.0);
}

// The fast path of the flow gives every result of the plain one bit for bit with heat transport (methods 11
// and 12), frozen ground, two tracers (content form, one decaying) and a concentration-form one, and the
// layered snow pack through snowfall, frost and melt: two columns stepped side by side, their state (water,
// heads, fluxes, temperatures, snow layers, tracers) and the sums of every step compared.
TEST(ColumnPaths, FastAndPlainGiveTheSameBitsWithHeatTracersAndSnow) {
  constexpr int N = 10, Ns = 3;
  Tables t(N, Ns);
  ASSERT_TRUE(t.loam.fallingCurves && t.snow.fallingCurves);
  TracerInfo info[3];
  for (TracerInfo& i : info) i.max_conc = 1e9;
  info[1].radioactive = 1;
  info[1].decayFactor = 0.97;
  info[2].evaporating = 1;
  // Method 12 reads the suction of a frozen soil layer from its temperature as well (under the sanitizers on
  // bare ground alone, which reaches that path).
  for (const int method : {11, 12}) {
    t.heat.method = method;
    for (const int snowLayers : {0, Ns}) {
#ifdef __SANITIZE_ADDRESS__
      if (method == 12 && snowLayers > 0) continue;
#endif
      SCOPED_TRACE(testing::Message() << "method " << method << ", snow layers " << snowLayers);
      TracedColumn fast(t, snowLayers, info), plain(t, snowLayers, info);
      plain.col.s.plainCurves = true;
      double mostSnow = 0, leastLiquid = 1, runoff = 0;
      for (int step = 0; step < 24 * 30; ++step) {
        for (TracedColumn* w : {&fast, &plain}) {
          w->Force(step);
          w->col.Step();
        }
        const std::vector<double> a = fast.Bits(), b = plain.Bits();
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "step " << step;
        mostSnow = std::max(mostSnow, fast.col.SnowWater());
        leastLiquid = std::min(leastLiquid, fast.col.store.column.SE[1]);
        runoff += fast.col.res.directflow + fast.col.res.interflow;
      }
      // The run went through what it is meant to show: frozen ground, runoff, a pack that built up.
      EXPECT_LT(leastLiquid, 0.8);
      EXPECT_GT(runoff, 1.0);
      if (snowLayers > 0) {
        EXPECT_GT(mostSnow, 20.0);
      }
    }
  }
}

// Neighbouring columns stepped together (SoilColumnSteps, each with its own work storage) get the bits each
// gets stepped alone, with heat methods 11 and 12, bare and under the layered pack. The four columns differ in
// their rain and snow (the last gets none), so that in some hours their plans agree and they go through their
// water sub-steps in step, in others not, and under the pack their tops differ; the second and third have the
// snow model's energy balance at their snow surface, whose heat steps they take alone while the others take
// theirs side by side.
TEST(ColumnPaths, ColumnsInStepGetTheBitsOfColumnsAlone) {
  constexpr int Ns = 3, K = kColumnsInStep;
  Tables t(TracedColumn::N, Ns);
  TracerInfo info[3];
  for (TracerInfo& i : info) i.max_conc = 1e9;
  info[1].radioactive = 1;
  info[1].decayFactor = 0.97;
  info[2].evaporating = 1;
  const double wetter[K] = {1.0, 1.0, 0.4, 0.0};
  for (const int method : {11, 12}) {
    t.heat.method = method;
    for (const int snowLayers : {0, Ns}) {
#ifdef __SANITIZE_ADDRESS__
      if (method == 12 && snowLayers > 0) continue;
#endif
      SCOPED_TRACE(testing::Message() << "method " << method << ", snow layers " << snowLayers);
      std::vector<std::unique_ptr<TracedColumn>> together, alone;
      double balance[2][K] = {};
      for (int i = 0; i < K; ++i) {
        together.push_back(std::make_unique<TracedColumn>(t, snowLayers, info));
        alone.push_back(std::make_unique<TracedColumn>(t, snowLayers, info));
        if (i == 1 || i == 2) {
          together.back()->col.f.energyBalance = &balance[0][i];
          alone.back()->col.f.energyBalance = &balance[1][i];
        }
      }
      int agreed = 0, differed = 0;
      for (int step = 0; step < 24 * 30; ++step) {
        ColumnStepCell cells[K];
        for (int i = 0; i < K; ++i) {
          for (int way = 0; way < 2; ++way) {
            TracedColumn& w = way == 0 ? *together[size_t(i)] : *alone[size_t(i)];
            w.Force(step, wetter[i]);
            // A sunny thaw on the snow surface, frost before it.
            balance[way][i] = step / 24 >= 19 && step % 24 >= 9 && step % 24 < 17 ? 40.0 : 0.0;
            w.col.f.surfaceTemperatureK = 273.16 + std::min(0.0, TracedColumn::Air(step));
          }
          CoupledColumn& c = together[size_t(i)]->col;
          cells[i] = ColumnStepCell{&c.cell, &c.f, c.veg, c.demand, c.real, &c.state, &c.store.column, &c.res};
          alone[size_t(i)]->col.Step();
        }
        SoilColumnSteps(together[0]->col.s, cells, K, 1);
        bool agree = true;
        for (int i = 0; i < K; ++i) {
          const std::vector<double> a = together[size_t(i)]->Bits(), b = alone[size_t(i)]->Bits();
          ASSERT_EQ(a.size(), b.size());
          ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
              << "step " << step << ", column " << i;
          const CellResult& r = together[size_t(i)]->col.res;
          agree = agree && r.substeps == together[0]->col.res.substeps && r.heatSteps == together[0]->col.res.heatSteps;
        }
        ++(agree ? agreed : differed);
      }
      // Both ways of stepping the columns were taken.
      EXPECT_GT(agreed, 0);
      EXPECT_GT(differed, 0);
    }
  }
}

// An evaporating tracer (held as the concentration of each store's water) at 2.5 in the rain, the snow, the
// soil and its surface store, through rain showers, a winter under the layered pack (or on bare frozen
// ground) and a thaw with more rain: every soil layer stays at 2.5. Every step the tracer that entered equals
// the change of what the stores' water holds (the surface store under the pack holds the pack's water and
// the pond's) plus what left with the runoff; that holds too where the thaw's rain is clean, and the pack then
// lets the tracer of the water it held go with that water, not at the concentration of the rain that came
// last. In hourly steps and with a pond on it, the thawing pack drains after the flow too, into soil layers
// it has filled before the flow, and what they cannot take runs off: that water carries the pack's tracer,
// also where the soil sub-step runs several water sub-steps at different concentrations.
TEST(ColumnTracers, AnEvaporatingTracerAtOneConcentrationStaysAtIt) {
  constexpr int N = 10, Ns = 3;
  constexpr double C = 2.5;
  struct Case {
    const char* name;
    int snowLayers;
    double thawRain;    // concentration of the rain from day 60 on
    double stepHours;
    double maxPonding;  // mm
    int method;         // of the water sub-steps: 2 one, 3 as many as the fastest layer needs
  } cases[] = {{"bare ground", 0, C, 6, 0, 2},
               {"under the layered pack", Ns, C, 6, 0, 2},
               {"clean thaw rain on the pack", Ns, 0.0, 6, 0, 2},
               {"hourly steps under the pack", Ns, C, 1, 0, 2},
               {"a pond on the pack", Ns, C, 1, 5, 2},
               {"clean thaw rain on a pond on the pack, in water sub-steps", Ns, 0.0, 1, 5, 3}};
  Tables t(N, Ns);
  t.heat.method = 11;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoupledColumn col(t, N, k.snowLayers, 3600 * k.stepHours, 0.30);
    SetUpSeasonPack(col);
    col.f.maxPonding = k.maxPonding;
    col.s.method = k.method;
    col.s.minStep = 60;
    OneTracer tracer(N, C, C);
    tracer.info[0].evaporating = 1;
    tracer.Bind(col);
    auto held = [&] {
      double m = tracer.stack[0] * (col.SnowWater() + col.state.ponding);
      for (int l = 1; l <= N; ++l) m += tracer.stack[size_t(l)] * col.theta[size_t(l)] * 0.1 * 1000;
      return m;
    };
    double entered = held(), left = 0, lowest = C, highest = C, packedAtThaw = 0, released = 0, excess = 0;
    const int steps = int(24 * 130 / k.stepHours);
    for (int step = 0; step < steps; ++step) {
      const int hour = int(step * k.stepHours);
      const SeasonWeather w = SeasonWeatherAt(hour);
      if (hour == 24 * 60) packedAtThaw = tracer.stack[0] * col.SnowWater();
      tracer.input[0] = w.day >= 60 ? k.thawRain : C;
      // The snow comes at the input's concentration (under a pack the snow cover's).
      if (k.snowLayers && w.snows) {
        col.Snowfall(12, w.air);
        entered += 12 * tracer.input[0];
      }
      col.f.airTemperature = w.air;
      col.f.waterInput = w.rain;
      col.Step();
      entered += w.rain * tracer.input[0];
      left += tracer.qd * col.res.directflow + tracer.qi * col.res.interflow +
              tracer.qb * std::max(0.0, col.res.baseflow);
      released += col.res.packReleased;
      excess += col.res.packExcess;
      for (int l = 1; l <= N; ++l) {
        lowest = std::min(lowest, tracer.stack[size_t(l)]);
        highest = std::max(highest, tracer.stack[size_t(l)]);
      }
      ASSERT_NEAR(entered, held() + left, 1e-9 * entered) << "step " << step;
    }
    if (k.thawRain == C) {
      EXPECT_NEAR(lowest, C, 1e-9 * C);
      EXPECT_NEAR(highest, C, 1e-9 * C);
    } else {
      EXPECT_GT(packedAtThaw, 100.0);  // the pack held tracer when the clean rain began
    }
    if (k.snowLayers) {
      // The pack gave the soil its water, and some of it ran off.
      EXPECT_GT(released, 100.0);
      EXPECT_GT(excess, 1.0);
    }
  }
}

// A losing river (the column's table 0.8 m deep, below its bed) gives the column water for six hours, at the
// river's tracer concentration of 3: a tracer held as amounts gains 3 times the river water, one held as
// concentrations, at 3 in the column too, stays at 3. (The column step did not hand the river exchange the
// number of its tracers, so the river water came without tracer: an evaporating tracer at one concentration
// in the rain, the soil, the groundwater and the reservoir, through 20 days of basin_full.ctl's weather, fell
// by 0.7 % in the soil columns and 0.3 % in groundwater.)
TEST(ColumnTracers, RiverWaterBringsItsTracer) {
  constexpr int N = 10;
  constexpr double C = 3;
  Tables t(N, 0);
  t.heat.method = 11;
  for (const bool evaporating : {false, true}) {
    SCOPED_TRACE(evaporating ? "concentrations" : "amounts");
    CoupledColumn col(t, N, 0, 3600, 0.30);
    const double table = 0.8;
    int g = 1;
    for (int j = 1; j <= N; ++j) {
      const double height = table - (j - 0.5) * 0.1;
      col.theta[size_t(j)] = height > 0 ? t.loam.ThetaFromSuction(j, height) : t.loam.theta_sat[size_t(j)];
      if (!IsSaturated(col.theta[size_t(j)], t.loam.theta_sat[size_t(j)])) g = j;
    }
    col.state.table = {0, double(g), col.theta[size_t(g)], -table};
    col.s.groundwaterModel = true;
    col.s.surfaceWaterInteraction = 2;
    RiverExchangeRecord record{};
    record.flowm3s = 5;
    record.speed = 0.5;
    record.flow_mm[1] = C;
    col.f.river = {0.25, 5, 1e-5, 0, false, 0, &record, 0};
    col.f.riverShare = 1;
    OneTracer tracer(N, 0.0, 0.0);
    tracer.info[0].evaporating = evaporating ? 1 : 0;
    if (evaporating)
      for (int l = 1; l <= N; ++l) tracer.stack[size_t(l)] = C;
    tracer.Bind(col);
    double river = 0;
    for (int h = 0; h < 6; ++h) {  // the table then nears the river bed
      col.Step();
      river += col.res.riverInfiltration;
      ASSERT_EQ(col.res.directflow + col.res.interflow + col.res.baseflow + col.res.riverExfiltration, 0.0);
    }
    ASSERT_GT(river, 20.0);  // mm
    if (evaporating) {
      for (int l = 1; l <= N; ++l) EXPECT_NEAR(tracer.stack[size_t(l)], C, 1e-9 * C) << l;
    } else {
      double amount = 0;
      for (int l = 1; l <= N; ++l) amount += tracer.stack[size_t(l)];
      EXPECT_NEAR(amount, C * river, 1e-9 * C * river);
    }
  }
}

// The same for a tracer held as amounts (content form), where nothing evaporates: the rain, the soil and the
// snow at 2.5 (a non-evaporating tracer's snow brings none, so the test puts it into the pack's store as it
// falls), through rain showers, a winter under the layered pack and a thaw, with the baseflow draining the
// column below its table every sub-step. Every layer's amount stays 2.5 times its water: the baseflow and
// the flow take the share of the amount their water is of all the water the layer held, what the baseflow
// drained before the flow included, and the water the pack releases after the flow brings its tracer after
// the flow (carried along with the flow's outflows, it would leave the layer ahead of its water).
TEST(ColumnTracers, ANonEvaporatingTracerAtOneConcentrationStaysAtIt) {
  constexpr int N = 10, Ns = 3;
  constexpr double C = 2.5;
  struct Case {
    const char* name;
    int snowLayers;
    double stepHours;
  } cases[] = {{"bare ground", 0, 6}, {"under the layered pack", Ns, 6}, {"hourly steps under the pack", Ns, 1}};
  Tables t(N, Ns);
  t.heat.method = 11;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoupledColumn col(t, N, k.snowLayers, 3600 * k.stepHours, 0.30);
    SetUpSeasonPack(col);
    OneTracer tracer(N, 0.0, C);
    for (int l = 1; l <= N; ++l) tracer.stack[size_t(l)] = C * col.theta[size_t(l)] * 0.1 * 1000;
    tracer.Bind(col);
    double lowest = C, highest = C, released = 0, drained = 0;
    const int steps = int(24 * 130 / k.stepHours);
    for (int step = 0; step < steps; ++step) {
      const SeasonWeather w = SeasonWeatherAt(int(step * k.stepHours));
      if (k.snowLayers && w.snows) {
        col.Snowfall(12, w.air);
        tracer.stack[0] += 12 * C;
      }
      col.f.airTemperature = w.air;
      col.f.waterInput = w.rain;
      col.Step();
      released += col.res.packReleased;
      drained += col.res.baseflow;
      for (int l = 1; l <= N; ++l) {
        const double c = tracer.stack[size_t(l)] / (col.theta[size_t(l)] * 0.1 * 1000);
        lowest = std::min(lowest, c);
        highest = std::max(highest, c);
      }
    }
    EXPECT_NEAR(lowest, C, 1e-9 * C);
    EXPECT_NEAR(highest, C, 1e-9 * C);
    EXPECT_GT(drained, 10.0);
    if (k.snowLayers) {
      EXPECT_GT(released, 100.0);
    }
  }
}
