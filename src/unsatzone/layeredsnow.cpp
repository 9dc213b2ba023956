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
  s.factor = m.dTModFactor;
  s.cIce0 = m.dTModCIce0;
  s.cWater = m.dTModCWater;
  s.nodata = m.nodata;
  return s;
}

namespace {

// The arrays of one call, with the level/column index arithmetic in one place.
struct Pack {
  const SnowPackSettings& s;
  SnowLevels lv;
  SoilColumn& c;
  int Ns;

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
    if (!(snow.alpha[size_t(level)] > 0 && snow.Par_n[size_t(level)] > 0 && snow.Par_m[size_t(level)] > 0) ||
        snow.relSaturation.empty())
      return T;  // no freezing curve to follow
    return snow.HeadOfSaturation(level, v, theta);
  }

  // Water content, density and liquid share of a level from its ice and liquid water. A layer whose ice
  // alone would overfill its volume is given the thickness of that water rather than losing water.
  void Settle(int level, double solid, double liquid) {
    const int j = J(level);
    const double w = solid + liquid;
    if (w / (1000 * c.thickness[j]) > 1) c.thickness[j] = w / 1000;
    const double t = std::min(1.0, w / (1000 * c.thickness[j]));
    c.theta[j] = t;
    lv.density[level] = t;
    lv.solid[level] = solid;
    lv.liquid[level] = liquid;
  }

  double Process(int level) {
    const int j = J(level);
    const double v = std::clamp(c.liquid[j], 0.0, 1.0);
    const double W = c.theta[j] * 1000 * c.thickness[j];
    double liquid = v * W, solid = W - liquid;
    if (solid <= kSnowLayerMinimumSolid) {
      // The little ice left melts with it: all the layer's water leaves the pack.
      SetEmpty(level);
      CloseGap(level);
      return W;
    }
    double released = 0;
    bool drained = false;
    const double oldSolid = lv.solid[level];
    if (solid < oldSolid && c.thetaSat[j] <= c.theta[j]) c.thickness[j] *= solid / oldSolid;
    const double limit = s.waterHoldingCapacity * solid;
    if (liquid > limit) {
      const double before = solid + liquid;
      released += liquid - limit;
      liquid = limit;
      const double sum = solid + liquid;
      const double vNew = sum > 0 ? liquid / sum : 1;
      c.liquid[j] = vNew;
      drained = true;
      c.thickness[j] *= sum / before;
    }
    const double room = std::max(0.0, c.thickness[j] * c.thetaSat[j] * 1000 - solid);
    if (liquid > room) {
      released += liquid - room;
      liquid = room;
      c.liquid[j] = liquid / (solid + liquid);
    }
    Settle(level, solid, liquid);
    if (drained) c.temperature[j] = FreezingTemperature(level, c.liquid[j], c.theta[j], c.temperature[j]);
    return released;
  }

  // Level `level` takes in the layer above it; the levels higher up close the gap.
  void MergeUpper(int level) {
    const int j = J(level), ju = j - 1, up = level - 1;
    const double s0 = lv.solid[level], l0 = lv.liquid[level], s1 = lv.solid[up], l1 = lv.liquid[up];
    const double solid = s0 + s1, liquid = l0 + l1;
    const double h0 = s.cIce0 * s0 + s.cWater * l0, h1 = s.cIce0 * s1 + s.cWater * l1;
    if (h0 + h1 > 0) c.temperature[j] = (h0 * c.temperature[j] + h1 * c.temperature[ju]) / (h0 + h1);
    c.thickness[j] += c.thickness[ju];
    c.liquid[j] = liquid / (solid + liquid);
    Settle(level, solid, liquid);
    SetEmpty(up);
    CloseGap(up);
  }

  void CompactAndMerge() {
    for (int level = Ns; level >= 2; --level) {
      const int j = J(level);
      if (c.theta[j] < 0) break;
      const double fresh = std::min(1.0, s.snow->DryDensity[size_t(level)] / 1000);
      if (!(fresh > 0) || !(lv.density[level] < 0.8 * fresh) || !(c.theta[j - 1] > 0)) continue;
      const double w = lv.solid[level] + lv.liquid[level];
      c.thickness[j] = w / fresh / 1000;
      Settle(level, lv.solid[level], lv.liquid[level]);
      if (c.thickness[j] < 0.25 * s.snow->thickness[size_t(level)]) MergeUpper(level);
    }
  }
};

}  // namespace

double UpdateSnowLayers(const SnowPackSettings& s, SnowLevels levels, SoilColumn& column) {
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
      if (heat && cell.temperature[k] <= s.nodata) {
        cell.temperature[k] = std::min(0.0, column.temperature[j + 1]);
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
