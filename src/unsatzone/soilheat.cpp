// Soil heat transport with freezing and thawing: the per-layer kernels and the column sequence.
#include "unsatzone/soilheat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "unsatzone/unsatzon.h"

SoilHeatParameters HeatParametersOf(const unsatzonmodellklasse& m) {
  SoilHeatParameters p;
  p.method = m.heatTransferMethod;
  p.lamWater = m.dTModLamWat;
  p.lamIce = m.dTModLamIce;
  p.cWater = m.dTModCWater;
  p.cIce20 = m.dTModCIce20;
  p.cIce0 = m.dTModCIce0;
  p.latHeat = m.dTModLatHeat;
  p.rhoWater = m.dTModRhoWater;
  p.factor = m.dTModFactor;
  p.seForStat = m.dTModSEForStat;
  p.shortestStep = m.dTModShortestStep;
  p.longestStep = m.dTModLongestStep;
  p.nFactorFreezing = m.dTModNFactorFreezing;
  p.nFactorThawing = m.dTModNFactorThawing;
  return p;
}

// ---------------------------------------------------------------- per-layer kernels

void ThermalConductivity(SoilColumn& c, int a, double lamWater, double lamIce) {
  for (int j = -c.snowLayers + 1; j <= a; ++j) {
    c.lambda[j] = kHeatNoValue;
    c.lambdaKept[j] = 0;
  }
  // The powers below are the dearest part of a heat step, and most layers (below the table, thawed, out of
  // the reach of the flow) come to the next heat step as they were: a layer whose inputs are all those of
  // its lambda keeps it. Every value the formulas read belongs to the key, compared bit for bit (a zero of
  // the other sign or another NaN counts as another value), so a kept lambda is the one they would give.
  auto same = [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); };
  const bool sameConstants = same(c.lambdaOfWater, lamWater) && same(c.lambdaOfIce, lamIce);
  c.lambdaOfWater = lamWater;
  c.lambdaOfIce = lamIce;
  for (int j = a + 1; j <= c.layers; ++j) {
    const double phi = c.thetaSat[j], w = c.theta[j], v = c.SE[j], ls = c.solidConductivity[j];
    if (sameConstants && c.lambdaKept[j] && same(c.lambdaPorosity[j], phi) && same(c.lambdaTheta[j], w) &&
        same(c.lambdaLiquid[j], v) && same(c.lambdaSolid[j], ls))
      continue;
    c.lambdaKept[j] = 1;
    c.lambdaPorosity[j] = phi;
    c.lambdaTheta[j] = w;
    c.lambdaLiquid[j] = v;
    c.lambdaSolid[j] = ls;
    double S = (1 - phi) + w;  // solid and water share of the volume
    const double A = phi - w;  // air share
    if (S > 1) S = 1;
    if (S < 1e-5) {
      c.lambda[j] = ls;
      continue;
    }
    const bool thawed = v >= 0.99;
    if (A >= 0.01) {
      double g = S * std::pow(ls, (1 - phi) / S) * std::pow(lamWater, v * w / S);
      if (!thawed) g *= std::pow(lamIce, (1 - v) * w / S);
      c.lambda[j] = kAirConductivity * A + g;
    } else {
      // Practically saturated: the pores are water and ice. The factors are those of this layer (its own
      // porosity and solid), so layered soils get the conductivity of each layer.
      const double Fs = std::pow(ls, 1 - phi);
      c.lambda[j] = thawed ? Fs * std::pow(lamWater, phi)
                           : Fs * std::pow(lamWater, v * w) * std::pow(lamIce, (1 - v) * w);
    }
  }
}

void LatentHeat(SoilColumn& c, int a, double latHeat, double rhoWater) {
  for (int j = a + 1; j <= c.layers; ++j) {
    const double f = FreezableWater(c, j);
    c.dEdT[j] = f > 0 ? latHeat * rhoWater * f * c.dEdT[j] : 0.0;
  }
}

void ConductiveHeatFluxes(SoilColumn& c, int a, double Tb, double Ta, double nFactor, double Ts) {
  const int n = c.layers;
  double* F = c.heatFlux;
  const double* lambda = c.lambda;
  const double* d = c.thickness;
  const double* T = c.temperature;
  const double top = Ts > kHeatNoValue ? Ts : nFactor * Ta;
  F[a] = -2 * lambda[a + 1] / d[a + 1] * (top - T[a + 1]);
  for (int j = a + 1; j < n; ++j) F[j] = -lambda[j] * (T[j] - T[j + 1]) / ((d[j] + d[j + 1]) / 2);
  F[n] = -2 * lambda[n] / d[n] * (T[n] - Tb);
}

void TemperatureChange(SoilColumn& c, int a, int64_t dt) {
  const double* F = c.heatFlux;
  for (int j = a + 1; j <= c.layers; ++j)
    c.deltaT[j] = double(dt) / (c.thickness[j] * c.heatCapacity[j]) * (F[j] - F[j - 1]);
}

void ApplyTemperatureChange(SoilColumn& c, int a, double Tb, double Ta, double Ts, bool bounds) {
  const int n = c.layers;
  double* T = c.temperatureNew;
  const double* T0 = c.temperature;
  const double* F = c.heatFlux;
  const double surface = Ts > kHeatNoValue ? Ts : Ta;
  for (int j = n; j >= a + 1; --j) {
    double t = T[j] + c.deltaT[j];
    if (bounds) {
      // The first layer meets the surface, whatever snow layers lie unoccupied above it.
      const double up = j == a + 1 ? surface : T0[j - 1];
      const double down = j == n ? Tb : T0[j + 1];
      if (F[j - 1] >= 0) {
        if (F[j] >= 0)
          t = std::min(t, down);  // heated from below: not above the layer below
        else
          t = std::max(t, std::min(up, down));  // cooled both ways: not below the colder neighbour
      } else {
        if (F[j] >= 0)
          t = std::min(t, std::max(up, down));  // heated both ways: not above the warmer neighbour
        else
          t = std::min(t, up);  // heated from above: not above the layer above
      }
    }
    T[j] = t;
  }
}

namespace {

// Thomas algorithm on the tridiagonal rows a+1..N of K columns alike (the same top a and number of layers N;
// coupling triLower to the layer above, triUpper to the one below): eliminate the couplings to the layer above
// downward, then substitute back upward into temperatureNew. Each column's rows with its own operations in
// their order: what one column gets does not depend on the others. Each division of a column's elimination
// waits for the one before, so the columns take their turns row by row and one column's division runs while
// another's waits; the row eliminated last is carried to the next in a register, since a load of what was
// just stored would add its latency to every link of the chain.
template <int K>
void SolveTridiagonal(SoilColumn* const* columns, int a) {
  const int n = columns[0]->layers;
  const double* L[K];
  double* D[K];
  const double* U[K];
  double* R[K];
  double* T[K];
  double d[K], r[K], t[K];
  for (int k = 0; k < K; ++k) {
    SoilColumn& c = *columns[k];
    L[k] = c.triLower;
    D[k] = c.triDiag;
    U[k] = c.triUpper;
    R[k] = c.triRhs;
    T[k] = c.temperatureNew;
    d[k] = D[k][a + 1];
    r[k] = R[k][a + 1];
  }
  for (int j = a + 2; j <= n; ++j)
    for (int k = 0; k < K; ++k) {
      const double m = L[k][j] / d[k];
      d[k] = D[k][j] - m * U[k][j - 1];
      r[k] = R[k][j] - m * r[k];
      D[k][j] = d[k];
      R[k][j] = r[k];
    }
  for (int k = 0; k < K; ++k) T[k][n] = t[k] = R[k][n] / D[k][n];
  for (int j = n - 1; j >= a + 1; --j)
    for (int k = 0; k < K; ++k) T[k][j] = t[k] = (R[k][j] - U[k][j] * t[k]) / D[k][j];
}

void SolveTridiagonal(SoilColumn& c, int a) {
  SoilColumn* const one[1] = {&c};
  SolveTridiagonal<1>(one, a);
}

// The backward-Euler system of SolveTemperatureImplicit in the tridiagonal arrays.
void AssembleImplicit(SoilColumn& c, int a, double dt, double nFactor, double Ts, double Tb) {
  const int n = c.layers;
  double* L = c.triLower;
  double* D = c.triDiag;
  double* U = c.triUpper;
  double* R = c.triRhs;
  const double* lambda = c.lambda;
  const double* d = c.thickness;
  const double* C = c.heatCapacity;
  const double* T0 = c.temperature;
  for (int j = a + 1; j <= n; ++j) {
    double diagExtra = 0, rhs = T0[j];
    // Conductive coupling (negative) to the layer above and below, conductivity of the upper layer.
    L[j] = j > a + 1 ? -2 * dt * lambda[j - 1] / ((d[j - 1] + d[j]) * d[j] * C[j]) : 0.0;
    U[j] = j < n ? -2 * dt * lambda[j] / ((d[j] + d[j + 1]) * d[j] * C[j]) : 0.0;
    if (j == a + 1) {
      const double P = 2 * dt * lambda[j] / (d[j] * d[j] * C[j]);
      diagExtra += P;
      rhs += P * nFactor * Ts;
    }
    if (j == n) {
      const double P = 2 * dt * lambda[n] / (d[n] * d[n] * C[n]);
      diagExtra += P;
      rhs += P * Tb;
    }
    D[j] = 1 - L[j] - U[j] + diagExtra;
    R[j] = rhs;
  }
}

}  // namespace

void SolveTemperatureImplicit(SoilColumn& c, int a, double dt, double nFactor, double Ts, double Tb) {
  AssembleImplicit(c, a, dt, nFactor, Ts, Tb);
  SolveTridiagonal(c, a);
}

void SolveTemperatureImplicit(const ImplicitHeatStep* steps, int count) {
  for (int i = 0; i < count; ++i) {
    const ImplicitHeatStep& s = steps[i];
    AssembleImplicit(*s.column, s.top, s.dt, s.nFactor, s.Ts, s.Tb);
  }
  for (int i = 0; i < count;) {
    // The run of columns alike from column i, at most kHeatSideBySide.
    SoilColumn* alike[kHeatSideBySide] = {steps[i].column};
    int k = 1;
    while (k < kHeatSideBySide && i + k < count && steps[i + k].top == steps[i].top &&
           steps[i + k].column->layers == steps[i].column->layers) {
      alike[k] = steps[i + k].column;
      ++k;
    }
    switch (k) {
      case 4: SolveTridiagonal<4>(alike, steps[i].top); break;
      case 3: SolveTridiagonal<3>(alike, steps[i].top); break;
      case 2: SolveTridiagonal<2>(alike, steps[i].top); break;
      default: SolveTridiagonal<1>(alike, steps[i].top); break;
    }
    i += k;
  }
}

void CarryHeatWithWater(SoilColumn& c, int a, double dt, double Tb, double waterTemperature,
                        double waterHeatCapacity) {
  const int n = c.layers;
  double* L = c.triLower;
  double* D = c.triDiag;
  double* U = c.triUpper;
  double* R = c.triRhs;
  const double* d = c.thickness;
  const double* C = c.heatCapacity;
  const double* q = c.q;
  const double Cw = waterHeatCapacity;
  for (int j = a + 1; j <= n; ++j) {
    const double k = Cw * dt / (d[j] * C[j]);  // per m/s of water
    L[j] = U[j] = 0;
    double in = 0, rhs = 0;  // inflow (m/s) and what its known temperatures bring
    // Water entering across the top (flux downward) or the bottom (flux upward) comes at the temperature of
    // where it comes from, the layer above or below solved with this one.
    if (q[j - 1] < 0) {
      in -= q[j - 1];
      if (j > a + 1)
        L[j] = q[j - 1] * k;
      else
        rhs -= q[j - 1] * waterTemperature;
    }
    if (q[j] > 0) {
      in += q[j];
      if (j < n)
        U[j] = -q[j] * k;
      else
        rhs += q[j] * Tb;
    }
    // What left the layer (by every way, as the water balance since its state was noted says) left at its
    // temperature at the end: the layer mixes what stayed with what came.
    const double out = std::max(0.0, in - (c.theta[j] - c.thetaSettled[j]) * d[j] / dt);
    D[j] = 1 + out * k;
    R[j] = c.temperature[j] * (1 + (out - in) * k) + rhs * k;
  }
  SolveTridiagonal(c, a);
}

double TemperatureOfEnergy(const SoilTableEntry& curve, int layer, double theta, double freezable, double Cs,
                           double latent, double T0, double ice0, double Q, double guess, double& SE) {
  // Energy of the layer at T less the energy it must hold: grows with T at least at the rate Cs.
  auto excess = [&](double T, double& se, double& slope) {
    double capacity = 0;
    se = curve.SaturationAtHead(layer, T, theta, capacity);
    slope = Cs + latent * freezable * capacity;
    return Cs * (T - T0) - latent * (freezable * (1 - se) - ice0) - Q;
  };
  double se = 0, slope = 0;
  double T = guess;
  double f = excess(T, se, slope);
  SE = se;
  if (f == 0 || !(Cs > 0) || !std::isfinite(f)) return T;
  // Since the slope is at least Cs, the solution lies within f/Cs of any point.
  double lo = f > 0 ? T - f / Cs : T, hi = f > 0 ? T : T - f / Cs;
  for (int it = 0; it < 100; ++it) {
    // A Newton step where it stays inside the bracket, halving it otherwise: the curve is a table read
    // linearly between its points, so Newton finds the solution at once within a piece.
    double next = T - f / slope;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const double step = std::fabs(next - T);
    T = next;
    f = excess(T, se, slope);
    SE = se;
    if (f == 0 || step <= 1e-12 * (1 + std::fabs(T))) break;
    (f > 0 ? hi : lo) = T;
    if (hi - lo <= 1e-12 * (1 + std::fabs(T))) break;
  }
  return T;
}

double IceHeat(const SoilHeatParameters& p, double T) {
  const double c0 = p.cIce0, c20 = p.cIce20;
  if (T >= 0) return c0 * T;
  // The capacity runs linearly from c0 at 0 °C to c20 at -20 °C, and stays c20 below.
  if (T >= -20) return c0 * T - (c20 - c0) * T * T / 40;
  return c20 * T + 10 * (c20 - c0);
}

double SoilLayerEnthalpy(const SoilHeatParameters& p, double dry, double theta, double ice, double T) {
  return dry * T + p.rhoWater * ((theta - ice) * p.cWater * T + ice * (IceHeat(p, T) - p.latHeat));
}

double TemperatureOfEnthalpy(const SoilHeatParameters& p, const SoilTableEntry& soil, int layer, double theta,
                             double freezable, double Q, double guess, double& SE) {
  const double dry = LayerDryHeat(soil, layer);
  const double rho = p.rhoWater, cw = p.cWater;
  auto excess = [&](double T, double& se, double& slope) {
    double capacity = 0;  // of the liquid share per kelvin
    se = soil.SaturationAtHead(layer, T, theta, capacity);
    const double ice = freezable * (1 - se), iceHeat = IceHeat(p, T);
    const double cIce = T >= 0 ? p.cIce0 : (T < -20 ? p.cIce20 : p.cIce0 + (p.cIce20 - p.cIce0) * (T / -20.0));
    // The heat that freezes a unit of the water at T: the latent heat less the sensible heat water and ice
    // take from 0 °C to T.
    const double freezing = p.latHeat + cw * T - iceHeat;
    slope = dry + rho * ((theta - ice) * cw + ice * cIce + freezable * capacity * freezing);
    return SoilLayerEnthalpy(p, dry, theta, ice, T) - Q;
  };
  // The capacity of the tables is the curve's own slope at their points, interpolated between them, not the
  // slope of the liquid share read linearly between the points: Newton steps on it alone may swing about the
  // solution without end near the onset of freezing, where the two differ by a factor of two. So a step that
  // leaves the bracket, or would not at least halve the step before the last, bisects (Numerical Recipes'
  // rtsafe), and the search ends within the bracket's resolution.
  const double minSlope = dry + rho * theta * std::min({cw, p.cIce0, p.cIce20});
  double se = 0, slope = 0;
  double T = guess;
  double f = excess(T, se, slope);
  SE = se;
  if (f == 0 || !(minSlope > 0) || !std::isfinite(f)) return T;
  double lo = f > 0 ? T - f / minSlope : T, hi = f > 0 ? T : T - f / minSlope;
  double before = hi - lo, last = before;
  for (int it = 0; it < 200; ++it) {
    double next = T - f / slope;
    if (!(next > lo && next < hi) || std::fabs(2 * f) > std::fabs(before * slope)) next = 0.5 * (lo + hi);
    before = last;
    last = std::fabs(next - T);
    T = next;
    f = excess(T, se, slope);
    SE = se;
    if (f == 0 || last <= 1e-12 * (1 + std::fabs(T))) break;
    (f > 0 ? hi : lo) = T;
    if (hi - lo <= 1e-12 * (1 + std::fabs(T))) break;
  }
  return T;
}

void NoteSettled(SoilColumn& c, int first, int last) {
  for (int j = first; j <= last; ++j) {
    c.thetaSettled[j] = c.theta[j];
    c.iceSettled[j] = FreezableWater(c, j) * (1 - c.SE[j]);
  }
}

namespace {

// Layer j onto its freezing curve: the temperature at which it holds, at its water content now, the energy
// Q (J/m³) more than with the ice ice0 (m³/m³) at temperature T0; Cs its sensible heat capacity. SE follows
// and the new state is noted. From method 12 on a layer, of the soil or of the snow pack, counts its energy
// with ice and water at their own capacities (SoilLayerEnthalpy): the water that moves is liquid and carries
// the liquid's heat, so the energy a layer holds must count its liquid water at the liquid's capacity and only
// its ice at the ice's, whatever share of it froze on the way (Cs is then not used). Counted by the sensible
// capacity of the freezing curve times the change of temperature, the frozen share of the water that arrived
// would be counted at the ice's capacity, and each litre of water that crossed a frozen layer would make or
// destroy the difference of the two capacities times its temperature.
double PlaceOnCurve(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int j, double T0, double Cs,
                    double ice0, double Q, double guess) {
  const LayerCurve k = CurveOf(cell, c, j);
  double T = guess;
  if (k.entry && c.theta[j] >= 0) {
    double se = c.SE[j];
    if (IsHeatMethod12(p.method)) {
      const SoilTableEntry& soil = *k.entry;
      const double target = SoilLayerEnthalpy(p, LayerDryHeat(soil, k.layer), c.theta[j], ice0, T0) + Q;
      T = TemperatureOfEnthalpy(p, soil, k.layer, c.theta[j], FreezableWater(c, j), target, guess, se);
    } else {
      T = TemperatureOfEnergy(*k.entry, k.layer, c.theta[j], FreezableWater(c, j), Cs, p.latHeat * p.rhoWater, T0,
                              ice0, Q, guess, se);
    }
    c.SE[j] = se;
  }
  NoteSettled(c, j, j);
  return T;
}

}  // namespace

void KeepLatentHeatOfMovedWater(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int first,
                                int last, const double* added, double toMetres, double addedTemperature) {
  for (int j = first; j <= last; ++j) {
    if (std::bit_cast<uint64_t>(c.theta[j]) == std::bit_cast<uint64_t>(c.thetaSettled[j])) continue;
    const LayerCurve k = CurveOf(cell, c, j);
    if (!k.entry) continue;
    const double T0 = c.temperature[j];
    const double Cs =
        k.entry->SensibleHeatCapacity(k.layer, T0, c.SE[j], p.rhoWater, p.cWater, p.cIce0, p.cIce20, c.theta[j]);
    // Water added from outside brings the heat of its own temperature beyond that of the layer.
    const double metres = added && added[j] > 0 ? added[j] * toMetres : 0.0;
    const double Q = p.rhoWater * p.cWater * metres * (addedTemperature - T0) / c.thickness[j];
    c.temperature[j] = PlaceOnCurve(p, cell, c, j, T0, Cs, c.iceSettled[j], Q, T0);
  }
}

void KeepCarriedHeat(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int first, int last) {
  for (int j = first; j <= last; ++j) {
    const double T0 = c.temperature[j], C = c.heatCapacity[j];
    c.temperature[j] = PlaceOnCurve(p, cell, c, j, T0, C - c.dEdT[j], c.iceSettled[j],
                                    C * (c.temperatureNew[j] - T0), c.temperatureNew[j]);
  }
}

// ---------------------------------------------------------------- the column

void FillSolidConductivity(const SoilTableEntry& soil, const SoilTableEntry* snow, SoilColumn& c) {
  const int Ns = c.snowLayers;
  for (int j = 1; j <= c.layers; ++j) c.solidConductivity[j] = soil.DryThermalConduct[size_t(j)];
  if (snow)
    for (int i = 1; i <= Ns; ++i) c.solidConductivity[i - Ns] = snow->DryThermalConduct[size_t(i)];
}

void MaterialState(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c) {
  const int a = cell.top, Ns = c.snowLayers;
  const bool snowPart = cell.snow && a < 0;
  // Freezing curve: the temperature stands for the suction head of the curve scaled by p.factor. The snow
  // record goes first, so that a record of more layers than the pack cannot leave its values in the soil.
  if (snowPart) cell.snow->SaturationFromSuction(-Ns, c.SE, c.dEdT, c.temperature, c.theta, p.factor);
  cell.soil->SaturationFromSuction(0, c.SE, c.dEdT, c.temperature, c.theta, p.factor);
  ThermalConductivity(c, a, p.lamWater, p.lamIce);
  LatentHeat(c, a, p.latHeat, p.rhoWater);
  if (snowPart)
    cell.snow->LayerHeatCapacity(-Ns, c.temperature, c.heatCapacity, c.SE, c.dEdT, p.rhoWater, p.cWater, p.cIce0,
                                 p.cIce20, c.theta);
  cell.soil->LayerHeatCapacity(0, c.temperature, c.heatCapacity, c.SE, c.dEdT, p.rhoWater, p.cWater, p.cIce0,
                               p.cIce20, c.theta);
}

double NFactor(double nFactorOfDate, double landuseFreezing, double landuseThawing, double airTemperature,
               const SoilHeatParameters& p) {
  if (!(nFactorOfDate < -9999)) return nFactorOfDate;
  const bool freezing = airTemperature < 0;
  const double landuse = freezing ? landuseFreezing : landuseThawing;
  if (!(landuse < -9999)) return landuse;
  return freezing ? p.nFactorFreezing : p.nFactorThawing;
}

void SnowSurfaceBoundary(const SoilHeatParameters& p, int top, const SoilColumn& c, double airTemperature,
                         double surfTempK, double timeStepMinutes, double& energyBalance, double& Ts,
                         double& nFactor) {
  const int t = top;
  const double* T = c.temperature;
  const double E0 = energyBalance;
  if (E0 == 0 && surfTempK < 273.16) {
    Ts = std::max(surfTempK - 273.16, airTemperature - 13);
    nFactor = p.nFactorFreezing;
  } else if (E0 > 0) {
    double Tbase, D;
    if (t < -1) {
      // Heat-capacity weighted mean of the two highest snow layers, water liquid or frozen.
      double sum = 0, weighted = 0;
      for (int j = t + 1; j <= t + 2; ++j) {
        const double w = 1000 * c.thickness[j] * c.theta[j];
        const double cap = w * c.SE[j] * p.cWater + w * (1 - c.SE[j]) * p.cIce0;
        sum += cap;
        weighted += cap * T[j];
      }
      Tbase = sum > 0 ? weighted / sum : (T[t + 1] + T[t + 2]) / 2;
      D = c.thickness[t + 1] + c.thickness[t + 2];
    } else {
      // One snow layer: the energy can at most melt its ice after warming it to 0 °C.
      const double w = 1000 * c.thickness[t + 1] * c.theta[t + 1];
      const double se = c.SE[t + 1];
      const double limit = (337500 * w * se - (2100 * w * se + 4187 * w * (1 - se)) * T[0]) / (60 * timeStepMinutes);
      if (energyBalance > limit) energyBalance = limit;
      Tbase = T[0];
      D = c.thickness[0];
    }
    Ts = D * energyBalance / (2 * c.lambda[t + 1]) + Tbase;
    Ts = std::min(std::max(Ts, 0.0), airTemperature + 13);
    nFactor = p.nFactorThawing;
  } else {
    Ts = T[t + 1];
    nFactor = 1;
  }
}

void ExplicitHeatStep(SoilColumn& c, int a, double Tb, double Ta, double nFactor, double Ts, int64_t dt, bool bounds) {
  ConductiveHeatFluxes(c, a, Tb, Ta, nFactor, Ts);
  TemperatureChange(c, a, dt);
  for (int j = a + 1; j <= c.layers; ++j) c.temperatureNew[j] = c.temperature[j];
  ApplyTemperatureChange(c, a, Tb, Ta, Ts, bounds);
}

int HeatStepCount(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, double Tb, double Ta,
                  double nFactor, double Ts, double S) {
  const int a = cell.top, n = c.layers;
  for (int j = a; j <= n; ++j) c.temperatureStart[j] = c.temperature[j];
  MaterialState(p, cell, c);
  ExplicitHeatStep(c, a, Tb, Ta, nFactor, Ts, int64_t(S), false);
  const double change = std::fabs(c.deltaT[a + 1]);
  const double gap = Ta - c.temperature[a + 1];
  // A heat step is at least one second long, so the count stays finite whatever the step limits are.
  const int most = int(std::max(1.0, std::min(S, 1e9)));
  int H = 1;
  while (H < most && ((change > std::fabs(0.25 * gap * H) && S / H > p.shortestStep) || S / H > p.longestStep)) ++H;
  for (int j = a; j <= n; ++j) c.temperatureNew[j] = c.temperature[j];
  return H;
}

double LowerBoundaryTemperature(const LowerBoundary& lower, const SoilColumn& c) {
  const int n = c.layers;
  return lower.isFlux ? lower.flux * c.thickness[n] / (2 * c.lambda[n]) + c.temperature[n] : lower.temperature;
}

namespace {

// The implicit scheme's heat across the column's boundaries in a step, at the temperatures it ends with.
inline void AddImplicitBoundaryEnergy(const SoilColumn& c, int a, double stepSeconds, double nFactor, double Ts,
                                      double Tb, HeatBoundaryEnergy& energy) {
  const int n = c.layers;
  const double* T = c.temperatureNew;
  energy.top += 2 * c.lambda[a + 1] / c.thickness[a + 1] * (nFactor * Ts - T[a + 1]) * stepSeconds;
  energy.bottom += 2 * c.lambda[n] / c.thickness[n] * (T[n] - Tb) * stepSeconds;
}

// The end of a heat step. The step charged the latent heat at the slope of the freezing curve at its start:
// the layers placed on their curve (the snow layers, from method 12 on all) take the temperature on it that
// holds the energy they got. From method 12 on a snow layer starts from the ice it was noted with: the pack's
// update may leave a layer whose ice fills its pores off its curve.
inline void EndHeatStep(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c) {
  const int a = cell.top, n = c.layers;
  const int last = IsHeatMethod12(p.method) ? n : (cell.snow && a < 0 ? 0 : a);
  for (int j = a + 1; j <= last; ++j) {
    const double T0 = c.temperature[j], C = c.heatCapacity[j], Cs = C - c.dEdT[j];
    const double ice0 = j <= 0 && IsHeatMethod12(p.method) ? c.iceSettled[j] : FreezableWater(c, j) * (1 - c.SE[j]);
    c.temperatureNew[j] = PlaceOnCurve(p, cell, c, j, T0, Cs, ice0, C * (c.temperatureNew[j] - T0),
                                       c.temperatureNew[j]);
  }
  for (int j = a + 1; j <= n; ++j) c.temperature[j] = c.temperatureNew[j];
}

}  // namespace

void HeatSteps(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int count, double stepSeconds,
               const LowerBoundary& lower, double Ta, double nFactor, double Ts, HeatBoundaryEnergy* energy) {
  const int a = cell.top, n = c.layers;
  for (int s = 0; s < std::max(count, 1); ++s) {
    MaterialState(p, cell, c);
    if (p.method >= 11) {
      const double Tb = LowerBoundaryTemperature(lower, c);
      SolveTemperatureImplicit(c, a, stepSeconds, nFactor, Ts, Tb);
      if (energy) AddImplicitBoundaryEnergy(c, a, stepSeconds, nFactor, Ts, Tb, *energy);
    } else {
      const int64_t dt = int64_t(stepSeconds);
      ExplicitHeatStep(c, a, lower.temperature, Ta, nFactor, Ts, dt, true);
      if (energy) {
        energy->top -= c.heatFlux[a] * double(dt);
        energy->bottom -= c.heatFlux[n] * double(dt);
      }
    }
    EndHeatStep(p, cell, c);
  }
}

void HeatSteps(const SoilHeatParameters& p, const HeatStepsOfColumn* columns, int count, int steps,
               double stepSeconds) {
  ImplicitHeatStep solves[kHeatSideBySide];
  for (int s = 0; s < std::max(steps, 1); ++s) {
    for (int i = 0; i < count; ++i) {
      const HeatStepsOfColumn& k = columns[i];
      MaterialState(p, k.cell, *k.column);
      solves[i] = ImplicitHeatStep{k.column, k.cell.top, stepSeconds, k.nFactor, k.Ts,
                                   LowerBoundaryTemperature(*k.lower, *k.column)};
    }
    SolveTemperatureImplicit(solves, count);
    for (int i = 0; i < count; ++i) {
      const HeatStepsOfColumn& k = columns[i];
      const ImplicitHeatStep& solved = solves[i];
      if (k.energy)
        AddImplicitBoundaryEnergy(*k.column, k.cell.top, stepSeconds, k.nFactor, k.Ts, solved.Tb, *k.energy);
      EndHeatStep(p, k.cell, *k.column);
    }
  }
}

// ---------------------------------------------------------------- thaw depth

void FreezingThresholds(const SoilTableEntry& soil, double seForStat, SoilColumn& c) {
  const int r = soil.resolution;
  double* Tf = c.freezingThreshold;
  for (int l = 1; l <= c.layers; ++l) {
    const double* sat = soil.SatRow(l);
    int i = 1;
    while (i < r - 1 && sat[i] > seForStat) ++i;
    // The tables run over the heads i·(-10 m)/r, read as temperatures.
    Tf[l] = -i / (r / 10.0);
  }
  Tf[0] = Tf[1];
}

double ThawDepth(const SoilColumn& c, double Tb) {
  const int n = c.layers;
  const double* T = c.temperature;
  const double* z = c.z;
  const double* Tf = c.freezingThreshold;
  double thaw = 0;
  for (int l = 1; l <= n; ++l) {
    if (l < n && T[l + 1] <= Tf[l] && Tf[l] < T[l]) {
      // Linear profile between the layer centres; the front is where it meets the threshold.
      const double ml = (z[l - 1] + z[l]) / 2, mn = (z[l] + z[l + 1]) / 2;
      const double g = (T[l + 1] - T[l]) / (mn - ml);
      thaw = (Tf[l] - (T[l] - ml * g)) / g - z[0];
    } else if (l == n && Tf[n] < T[n]) {
      if (Tf[n] >= Tb) thaw = z[n] - z[0];
    }
  }
  return thaw;
}

double FrozenSoilInGroundwater(const SoilColumn& c, int g, double thawDepth) {
  const double* T = c.temperature;
  const double* z = c.z;
  const double* Tf = c.freezingThreshold;
  double frozen = 0;
  for (int m = 1; m <= c.layers; ++m)
    if (m >= g && T[m] <= Tf[m] && z[0] - z[m - 1] > -thawDepth) frozen += z[m - 1] - z[m];
  return frozen;
}
