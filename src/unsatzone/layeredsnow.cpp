#include "unsatzone/layeredsnow.h"

#include <algorithm>
#include <cmath>

#include "unsatzone/unsatzon.h"

SnowPackSettings SnowPackSettingsOf(unsatzonmodellklasse& m) {
  SnowPackSettings s;
  s.snowLayers = m.snowLayers;
  SoilTableEntry* records = m.GetSnowLayerProperties();
  s.snow = records ? records + 1 : nullptr;
  s.waterHoldingCapacity = m.dWaterHoldingCapacity;
  s.heat = HeatParametersOf(m);
  s.nodata = m.nodata;
  return s;
}

namespace {

// The snow record has a freezing curve to follow at its level.
bool HasFreezingCurve(const SoilTableEntry& snow, int level) {
  return snow.alpha[size_t(level)] > 0 && snow.Par_n[size_t(level)] > 0 && snow.Par_m[size_t(level)] > 0 &&
         !snow.relSaturation.empty();
}

// Sensible heat capacity (J/(m³ K)) of a snow layer at its level, temperature, liquid share and water content.
double SnowSensibleHeatCapacity(const SnowPackSettings& s, int level, double T, double v, double theta) {
  const SoilHeatParameters& h = s.heat;
  return s.snow->SensibleHeatCapacity(level, T, v, h.rhoWater, h.cWater, h.cIce0, h.cIce20, theta);
}

// From heat method 12 on the pack keeps its energy as the soil does, with ice and water at their own
// capacities: the water that moves through it is liquid and carries the liquid's heat.
bool ExactEnergy(const SnowPackSettings& s) { return IsHeatMethod12(s.heat.method); }

// The energy (J/m²) of a snow layer at its level with the ice `solid` and the liquid water `liquid` (mm) at
// temperature T, thickness d (m), relative to its water liquid at 0 °C, ice and water at their own capacities.
double SnowLayerEnergy(const SnowPackSettings& s, int level, double solid, double liquid, double d, double T) {
  const SoilHeatParameters& h = s.heat;
  return LayerDryHeat(*s.snow, level) * d * T + liquid * h.cWater * T + solid * (IceHeat(h, T) - h.latHeat);
}

// The temperature on the freezing curve of a snow layer (level, water content theta) at which it holds the
// energy of its ice `solid` and liquid water `liquid` (mm) at temperature T; v receives its liquid share
// there. The layer's thickness is d (m). From method 12 on the energy is SnowLayerEnergy, else the sensible
// heat capacity at T times the change of temperature less the latent heat of the ice.
double SnowTemperatureOfEnergy(const SnowPackSettings& s, int level, double solid, double liquid, double d,
                               double theta, double T, double& v) {
  const double W = solid + liquid;
  v = W > 0 ? liquid / W : 1.0;
  if (!(W > 0) || !(d > 0) || !HasFreezingCurve(*s.snow, level)) return T;
  if (ExactEnergy(s))
    return TemperatureOfEnthalpy(s.heat, *s.snow, level, theta, theta,
                                 SnowLayerEnergy(s, level, solid, liquid, d, T) / d, T, v);
  const double Cs = SnowSensibleHeatCapacity(s, level, T, v, theta);
  return TemperatureOfEnergy(*s.snow, level, theta, theta, Cs, s.heat.latHeat * s.heat.rhoWater, T,
                             solid / (1000 * d), 0, T, v);
}

// The arrays of one call, with the level/column index arithmetic in one place.
struct Pack {
  const SnowPackSettings& s;
  SnowLevels lv;
  SoilColumn& c;
  int Ns;
  double releasedWarmth = 0;  // mm times °C of the water released: at the temperature it left

  // `amount` mm of liquid water leave level `level` at its temperature.
  double Release(int level, double amount) {
    releasedWarmth += amount * c.temperature[J(level)];
    return amount;
  }
  // `amount` mm of water leave with the energy `energy` (J/m², relative to liquid water at 0 °C): counted at the
  // temperature at which liquid water holds it.
  double ReleaseWithEnergy(double amount, double energy) {
    releasedWarmth += energy / s.heat.cWater;
    return amount;
  }
  double Energy(int level) const {
    return SnowLayerEnergy(s, level, lv.solid[level], lv.liquid[level], c.thickness[J(level)], c.temperature[J(level)]);
  }

  int J(int level) const { return level - Ns; }
  bool Occupied(int level) const {
    const int j = J(level);
    return c.theta[j] >= 0 && c.thickness[j] > 0;
  }

  void SetEmpty(int level) {
    const int j = J(level);
    c.theta[j] = s.nodata;
    c.thickness[j] = s.nodata;
    c.temperature[j] = s.nodata;
    lv.density[level] = s.nodata;
    lv.solid[level] = 0;
    lv.liquid[level] = 0;
  }

  void Copy(int to, int from) {
    const int jt = J(to), jf = J(from);
    c.theta[jt] = c.theta[jf];
    c.thickness[jt] = c.thickness[jf];
    c.liquid[jt] = c.liquid[jf];
    c.temperature[jt] = c.temperature[jf];
    lv.density[to] = lv.density[from];
    lv.solid[to] = lv.solid[from];
    lv.liquid[to] = lv.liquid[from];
  }

  // Level k has been vacated: the levels above it move down by one. Levels 1 and 2 then hold the same
  // layer; when it is thicker than a nominal top layer, its lower part of nominal thickness stays at level
  // 2 and the rest becomes level 1, ice and liquid water shared in proportion to thickness (so density,
  // water content, liquid share and temperature stay those of the layer); otherwise level 1 is emptied.
  void CloseGap(int k) {
    if (k <= 1) {
      SetEmpty(1);
      return;
    }
    for (int m = k; m >= 2; --m) Copy(m, m - 1);
    const double nominal = s.snow->thickness[1];
    const int j1 = J(1), j2 = J(2);
    const double d = c.thickness[j2];
    if (!Occupied(2) || !(d > nominal)) {
      SetEmpty(1);
      return;
    }
    const double upper = d - nominal;
    const double share = upper / d;
    lv.solid[1] = lv.solid[2] * share;
    lv.liquid[1] = lv.liquid[2] * share;
    lv.solid[2] -= lv.solid[1];
    lv.liquid[2] -= lv.liquid[1];
    c.thickness[j1] = upper;
    c.thickness[j2] = nominal;
  }

  // Temperature at which a share v of the water of a level with water content theta is liquid, on the
  // freezing curve the heat transport reads (its tables, the temperature standing for the head): a drained
  // layer must find in its next heat step the liquid water it kept, or every call would turn ice into
  // liquid water without the heat that melts it, and the pack would melt by the number of sub-steps.
  double FreezingTemperature(int level, double v, double theta, double T) const {
    if (v <= 0 || v >= 1) return T - 2;
    const SoilTableEntry& snow = *s.snow;
    if (!HasFreezingCurve(snow, level)) return T;  // no freezing curve to follow
    return snow.HeadOfSaturation(level, v, theta);
  }

  // Liquid water (mm) a layer of water W (mm), liquid share v, temperature T, water content theta and
  // thickness d drains when it may keep the share vKeep of its water liquid, and the temperature Tkeep at
  // which its freezing curve holds that share. Its energy stays with it and with the water drained, liquid
  // at T: the layer gives up the liquid share beyond vKeep, and the sensible heat it gives as it cools to
  // Tkeep melts a little more.
  double Drained(int level, double W, double v, double T, double theta, double d, double vKeep,
                 double& Tkeep) const {
    Tkeep = FreezingTemperature(level, vKeep, theta, T);
    const double L = s.heat.latHeat, dT = T - Tkeep;
    const double Cs = SnowSensibleHeatCapacity(s, level, T, v, theta) * d;  // J/(m² K)
    const double x = (L * W * (v - vKeep) + Cs * dT) / (L * (1 - vKeep) + s.heat.cWater * dT);
    return std::clamp(x, 0.0, W);
  }

  // The same from method 12 on, with ice and water at their own capacities: the layer's energy E (J/m²) equals
  // that of the water it keeps, W - x at Tkeep with the liquid share vKeep (e per mm and the solid's share of
  // the thinner layer), plus that of the x mm that leave liquid at T. The result is not clamped: below 0 the
  // layer's energy does not hold the share vKeep at Tkeep, so it keeps all its water.
  double DrainedExactly(int level, double E, double W, double T, double theta, double d, double vKeep,
                        double& Tkeep) const {
    const SoilHeatParameters& h = s.heat;
    Tkeep = FreezingTemperature(level, vKeep, theta, T);
    const double e = vKeep * h.cWater * Tkeep + (1 - vKeep) * (IceHeat(h, Tkeep) - h.latHeat) +
                     LayerDryHeat(*s.snow, level) * d / W * Tkeep;
    return (E - W * e) / (h.cWater * T - e);
  }

  // A layer whose water content or mixture changed without a change of its energy goes onto its freezing
  // curve: the temperature that holds its energy, its ice and liquid water split there. From method 12 on
  // `energy` (J/m²), when given, is the energy it holds, the temperature only the start of the search.
  void KeepEnergy(int level, const double* energy = nullptr) {
    const int j = J(level);
    double v = 0;
    if (energy && ExactEnergy(s)) {
      const double W = lv.solid[level] + lv.liquid[level], d = c.thickness[j];
      v = W > 0 ? lv.liquid[level] / W : 1.0;
      if (W > 0 && d > 0 && HasFreezingCurve(*s.snow, level))
        c.temperature[j] = TemperatureOfEnthalpy(s.heat, *s.snow, level, c.theta[j], c.theta[j], *energy / d,
                                                 c.temperature[j], v);
    } else {
      c.temperature[j] = SnowTemperatureOfEnergy(s, level, lv.solid[level], lv.liquid[level], c.thickness[j],
                                                 c.theta[j], c.temperature[j], v);
    }
    const double W = lv.solid[level] + lv.liquid[level];
    lv.liquid[level] = v * W;
    lv.solid[level] = W - lv.liquid[level];
    c.liquid[j] = v;
  }

  // Water content, density and liquid share of a level from its ice and liquid water. A layer whose ice
  // alone would overfill its volume is given the thickness of that water rather than losing water; true
  // then (its water content changed).
  bool Settle(int level, double solid, double liquid) {
    const int j = J(level);
    const double w = solid + liquid;
    const bool overfilled = w / (1000 * c.thickness[j]) > 1;
    if (overfilled) c.thickness[j] = w / 1000;
    const double t = std::min(1.0, w / (1000 * c.thickness[j]));
    c.theta[j] = t;
    lv.density[level] = t;
    lv.solid[level] = solid;
    lv.liquid[level] = liquid;
    return overfilled;
  }

  double Process(int level) {
    const int j = J(level);
    const double v = std::clamp(c.liquid[j], 0.0, 1.0);
    const double W = c.theta[j] * 1000 * c.thickness[j];
    double liquid = v * W, solid = W - liquid;
    // From method 12 on: the energy the layer holds (J/m²), less what the water it releases takes.
    const bool exact = ExactEnergy(s);
    double E = exact ? SnowLayerEnergy(s, level, solid, liquid, c.thickness[j], c.temperature[j]) : 0.0;
    if (solid <= kSnowLayerMinimumSolid) {
      // The little ice left melts with it: all the layer's water leaves the pack. From method 12 on it takes
      // the layer's energy with it, the latent heat its ice lacks included.
      if (exact)
        ReleaseWithEnergy(W, E);
      else
        Release(level, W);
      SetEmpty(level);
      CloseGap(level);
      return W;
    }
    double released = 0;
    const double oldSolid = lv.solid[level];
    // A saturated layer shrinks with its ice: its water content changes and it must find its temperature
    // on the curve again, unless it drains, which places it there.
    bool offCurve = false;
    if (solid < oldSolid && c.thetaSat[j] <= c.theta[j]) {
      c.thickness[j] *= solid / oldSolid;
      offCurve = true;
    }
    const double limit = s.waterHoldingCapacity * solid;
    if (liquid > limit) {
      // The layer keeps the share of its water the holding capacity allows, at the temperature where its
      // freezing curve holds that share (or else its next heat step would turn ice into liquid water without
      // the heat that melts it); its water content stays, its thickness goes with its water.
      const double vKeep = limit > 0 ? limit / (solid + limit) : 0.0;
      double Tkeep = c.temperature[j];
      const double d = c.thickness[j];
      const double x = exact ? DrainedExactly(level, E, W, c.temperature[j], W / (1000 * d), d, vKeep, Tkeep)
                             : Drained(level, W, v, c.temperature[j], W / (1000 * d), d, vKeep, Tkeep);
      if (exact && !(x > 0 && x < W)) {
        // Its energy does not hold the share at that temperature (or would melt all of it): it keeps its water
        // and goes onto its curve with its energy.
        Settle(level, solid, liquid);
        KeepEnergy(level, &E);
        solid = lv.solid[level];
        liquid = lv.liquid[level];
        offCurve = false;
      } else {
        released += Release(level, x);
        E -= x * s.heat.cWater * c.temperature[j];
        liquid = vKeep * (W - x);
        solid = W - x - liquid;
        c.liquid[j] = vKeep;
        c.thickness[j] *= (W - x) / W;
        c.temperature[j] = Tkeep;
        offCurve = false;
      }
    }
    // Liquid water the ice leaves no pore for runs off as it is. (A layer whose ice fills its pores has no
    // place on its freezing curve that holds liquid water: it keeps its temperature.)
    const double room = std::max(0.0, c.thickness[j] * c.thetaSat[j] * 1000 - solid);
    const bool poresFull = liquid > room;
    if (poresFull) {
      released += Release(level, liquid - room);
      E -= (liquid - room) * s.heat.cWater * c.temperature[j];
      liquid = room;
      c.liquid[j] = liquid / (solid + liquid);
    }
    if ((Settle(level, solid, liquid) || offCurve) && !poresFull) KeepEnergy(level, &E);
    return released;
  }

  // Level `level` takes in the layer above it; the levels higher up close the gap. The two mix their sensible
  // heat and keep their ice and liquid water; the merged layer then finds its temperature on its curve. From
  // method 12 on it holds the energy of both, `below` (J/m²) that of level `level`.
  void MergeUpper(int level, double below) {
    const int j = J(level), ju = j - 1, up = level - 1;
    const double E = ExactEnergy(s) ? below + Energy(up) : 0.0;
    const double s0 = lv.solid[level], l0 = lv.liquid[level], s1 = lv.solid[up], l1 = lv.liquid[up];
    const double solid = s0 + s1, liquid = l0 + l1;
    const double cIce = s.heat.cIce0, cWater = s.heat.cWater;
    const double h0 = cIce * s0 + cWater * l0, h1 = cIce * s1 + cWater * l1;
    if (h0 + h1 > 0) c.temperature[j] = (h0 * c.temperature[j] + h1 * c.temperature[ju]) / (h0 + h1);
    c.thickness[j] += c.thickness[ju];
    c.liquid[j] = liquid / (solid + liquid);
    Settle(level, solid, liquid);
    KeepEnergy(level, &E);
    SetEmpty(up);
    CloseGap(up);
  }

  void CompactAndMerge() {
    for (int level = Ns; level >= 2; --level) {
      const int j = J(level);
      if (c.theta[j] < 0) break;
      const double fresh = std::min(1.0, s.snow->DryDensity[size_t(level)] / 1000);
      if (!(fresh > 0) || !(lv.density[level] < 0.8 * fresh) || !(c.theta[j - 1] > 0)) continue;
      const double E = ExactEnergy(s) ? Energy(level) : 0.0;
      const double w = lv.solid[level] + lv.liquid[level];
      c.thickness[j] = w / fresh / 1000;
      Settle(level, lv.solid[level], lv.liquid[level]);
      if (c.thickness[j] < 0.25 * s.snow->thickness[size_t(level)])
        MergeUpper(level, E);
      else
        KeepEnergy(level, &E);
    }
  }
};

}  // namespace

double UpdateSnowLayers(const SnowPackSettings& s, SnowLevels levels, SoilColumn& column, double* releasedAt) {
  Pack p{s, levels, column, s.snowLayers};
  double released = 0;
  for (int level = 1; level <= p.Ns; ++level) {
    // A level without water of its own stays empty, even below an occupied one: its nodata values
    // carry no water to share out.
    if (!p.Occupied(level)) {
      p.SetEmpty(level);
      continue;
    }
    released += p.Process(level);
  }
  if (p.Ns > 1) p.CompactAndMerge();
  if (releasedAt) *releasedAt = released > 0 ? p.releasedWarmth / released : 0.0;
  return released;
}

int SnowTopIndex(const double* solid, int32_t snowLayers) {
  int c = 0;
  for (int k = snowLayers; k >= 1 && solid[k] > 0; --k) ++c;
  return -c;
}

int32_t LoadSnowColumn(const SnowPackSettings& s, SnowCellStacks cell, SoilColumn& column) {
  const int Ns = s.snowLayers;
  const bool heat = cell.temperature != nullptr;
  for (int k = 1; k <= Ns; ++k) {
    const int j = k - Ns;
    column.thickness[j] = s.snow->thickness[size_t(k)];
    column.thetaSat[j] = s.snow->theta_sat[size_t(k)];
    column.thetaRes[j] = s.snow->theta_res[size_t(k)];
    column.theta[j] = cell.theta[k];
    column.H[j] = cell.hydraulicHeads[k];
    column.z[j] = cell.geodeticHeights[k];
    column.q[j] = cell.qDown[k];
    if (heat) column.temperature[j] = cell.temperature[k];
  }
  int32_t upper = Ns + 1;
  // From the soil upwards, so that a missing temperature can come from the layer below.
  for (int k = Ns; k >= 1; --k) {
    const int j = k - Ns;
    if (cell.solid[k] > 0) {
      upper = k;
      // A density or thickness that is missing, or not positive and so cannot describe snow, is derived
      // (fresh snow; the thickness from the water and density).
      if (!(cell.density[k] > 0)) cell.density[k] = std::min(1.0, s.snow->DryDensity[size_t(k)] / 1000);
      if (!(cell.thickness[k] > 0)) cell.thickness[k] = (cell.solid[k] + cell.liquid[k]) / cell.density[k] / 1000;
      column.thickness[j] = cell.thickness[k];
      column.theta[j] = (cell.solid[k] + cell.liquid[k]) / (1000 * column.thickness[j]);
      if (heat) {
        if (cell.temperature[k] <= s.nodata) cell.temperature[k] = std::min(0.0, column.temperature[j + 1]);
        double v = 0;
        cell.temperature[k] = SnowTemperatureOfEnergy(s, k, cell.solid[k], cell.liquid[k], column.thickness[j],
                                                      column.theta[j], cell.temperature[k], v);
        column.temperature[j] = cell.temperature[k];
      }
    } else {
      cell.density[k] = s.nodata;
      cell.thickness[k] = s.nodata;
      column.thickness[j] = s.nodata;
      column.theta[j] = s.nodata;
      if (heat) {
        cell.temperature[k] = s.nodata;
        column.temperature[j] = s.nodata;
      }
    }
  }
  return upper;
}

double PackWaterInput(const SnowPackSettings& s, SnowCellStacks cell, double rain) {
  const double input = cell.liquid[0] + rain;
  if (input >= 0) return input;
  double owed = -input;
  for (int k = s.snowLayers; k >= 1 && owed > 0; --k) {
    const double given = std::min(owed, cell.liquid[k]);
    if (!(given > 0)) continue;
    cell.liquid[k] -= given;
    owed -= given;
    if (cell.thickness[k] > 0) cell.density[k] = (cell.solid[k] + cell.liquid[k]) / (1000 * cell.thickness[k]);
  }
  return 0;
}

double ReleaseIntoSoil(double released, SoilColumn& column) {
  double* theta = column.theta;
  const double* thetaSat = column.thetaSat;
  const double* thickness = column.thickness;
  const double room1 = (thetaSat[1] - theta[1]) * thickness[1] * 1000;
  if (released < room1) {
    theta[1] += released / (1000 * thickness[1]);
    return 0;
  }
  theta[1] = thetaSat[1];
  const double r = std::max(0.0, released - room1);
  const double room2 = (thetaSat[2] - theta[2]) * thickness[2] * 1000;
  if (room2 > r) {
    theta[2] += r / (1000 * thickness[2]);
    return 0;
  }
  theta[2] = thetaSat[2];
  return r - room2;
}

SnowTotals StoreSnowColumn(const SnowPackSettings& s, SnowCellStacks cell, const SoilColumn& column) {
  const int Ns = s.snowLayers;
  const bool heat = cell.temperature != nullptr;
  for (int k = 1; k <= Ns; ++k) {
    const int j = k - Ns;
    cell.theta[k] = column.theta[j];
    cell.hydraulicHeads[k] = column.H[j];
    cell.geodeticHeights[k] = column.z[j];
    cell.qDown[k] = column.q[j];
    cell.thickness[k] = column.thickness[j];
    if (heat) cell.temperature[k] = column.temperature[j];
  }
  SnowTotals t;
  t.upperIndex = Ns + 1;
  for (int k = Ns; k >= 1; --k) {
    t.solid += cell.solid[k];
    t.liquid += cell.liquid[k];
    if (cell.solid[k] > 0) t.upperIndex = k;
  }
  cell.solid[0] = t.solid;
  cell.liquid[0] = t.liquid;
  return t;
}
