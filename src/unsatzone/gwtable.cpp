#include "unsatzone/gwtable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Lowest layer that is not saturated, searching from the bottom up; 0 when every layer is saturated.
int LowestUnsaturated(const SoilColumn& a, int layers) {
  for (int l = layers; l >= 1; --l)
    if (!IsSaturated(a.theta[l], a.thetaSat[l])) return l;
  return 0;
}

}  // namespace

int GroundwaterLayerOf(const SoilColumn& c) { return std::max(1, LowestUnsaturated(c, c.layers)); }

double BaseflowAtTable(double qbRedFactor, double kelsqlat, double groundwaterDistance) {
  // Anything but a finite rate of recession (the marker of no lateral drainage, an infinity from elsewhere)
  // drains nothing.
  if (!(kelsqlat >= 0 && kelsqlat < std::numeric_limits<double>::infinity())) return 0.0;
  return qbRedFactor * std::exp(kelsqlat * groundwaterDistance);
}

double ExponentialBaseflow(double qbRedFactor, double kelsqlat, double groundwaterDistance, int soilSubsteps,
                           double dtMs, int waterSubsteps) {
  return BaseflowAtTable(qbRedFactor, kelsqlat, groundwaterDistance) / (soilSubsteps * dtMs * waterSubsteps);
}

int BaseflowBeforeFlow(const SoilTableEntry& soil, double dt, SoilColumn& a, GroundwaterTableState& t) {
  const int layers = a.layers;
  const double b = t.baseflow;

  // Water from below fills the deepest unsaturated layer first; once one layer is full the layer above it
  // takes the rest, whether or not it was saturated, and what passes layer 1 rises to the surface.
  if (b < 0) {
    double F = -b;
    int l = LowestUnsaturated(a, layers);
    if (l == 0) {
      a.inflowBelow[0] = F;
    } else {
      for (; l >= 1; --l) {
        const double r = (a.thetaSat[l] - a.theta[l]) * a.thickness[l] / dt;  // rate that fills the layer
        if (F >= r) {
          a.inflowBelow[l] = r;
          a.theta[l] = a.thetaSat[l];
          F -= r;
          if (F == 0) break;
          if (l == 1) a.inflowBelow[0] = F;
        } else {
          a.inflowBelow[l] = F;
          a.theta[l] += F * dt / a.thickness[l];
          break;
        }
      }
    }
  }

  int h = LowestUnsaturated(a, layers);
  if (h == 0) h = 1;
  // A lowest unsaturated layer that holds no water above its drained content has no table in it: the table
  // lies at the top of the saturated layer under it, which is the groundwater layer (as the drainage below
  // finds it too, passing such a layer). Taken for the groundwater layer, the dry layer would head the
  // saturated layers under it by its own suction: they would never give it water by capillary rise, nor the
  // river the water above its bed, and the table would stay on the layer boundary while the water fed from
  // below only slowly wets the dry layer.
  if (b < 0 && h < layers && a.theta[h] <= DrainedTheta(soil, SoilLayer(soil, h))) ++h;
  t.level = h;
  t.thetaInLevel = a.theta[h];

  // Drainage from the groundwater layer downward, each layer to its drained water content at most; every
  // layer passed moves the table one layer down.
  if (b >= 0) {
    double D = b;
    for (int j = h; j <= layers; ++j) {
      const double w = DrainedTheta(soil, SoilLayer(soil, j));
      a.thetaWork[j] = w;
      const double lowered = a.theta[j] - D * dt / a.thickness[j];
      if (a.theta[j] > w && lowered >= w) {
        a.theta[j] = lowered;
        t.thetaInLevel = a.theta[j];
        a.baseflowOut[j] = D;
        D = 0;
        break;
      }
      if (a.theta[j] > w) {
        a.baseflowOut[j] = (a.theta[j] - w) * a.thickness[j] / dt;
        a.theta[j] = w;
        D -= a.baseflowOut[j];
      }
      ++h;
      t.level += 1;
      if (h <= layers) t.thetaInLevel = a.theta[h];
    }
    t.baseflow -= D;  // the part no layer could give
    if (h > layers) {
      h = layers;
      t.level = layers;
      t.thetaInLevel = a.theta[layers];
    }
  }
  return h;
}

TableMove TableAfterFlow(const SoilTableEntry& soil, int h, double dt, SoilColumn& a, GroundwaterTableState& t,
                         bool nearTheLayer) {
  const double* z = a.z;
  TableMove move;
  move.oldPosition = t.distance + z[0];

  const double w = DrainedTheta(soil, SoilLayer(soil, h));
  a.thetaWork[h] = w;
  // Net outflow of the groundwater layer: through its top, by roots, evaporation, interflow and the river.
  const double o = a.q[h - 1] + a.uptake[h] + a.evaporation[h] + a.D[h] + a.riverOut[h] - a.riverIn[h];
  if (o > 0) {
    t.thetaInLevel -= o * dt / a.thickness[h];
    if (t.thetaInLevel < w) t.thetaInLevel = w;
  }

  double p;
  if (h == 1 && IsSaturated(a.theta[1], a.thetaSat[1])) {
    p = z[0];
  } else if (a.thetaSat[h] - t.thetaInLevel > 0.0001) {
    // The saturated part of the layer holds the water above the drained content.
    p = t.thetaInLevel <= w ? z[h] : z[h] + (t.thetaInLevel - w) * a.thickness[h] / (a.thetaSat[h] - w);
  } else {
    p = z[h - 1];
  }
  p = std::max(p, z[h]);
  if (h >= 2) p = std::min(p, z[h - 1]);
  // No higher than the layer's suction says: a layer at rest holds the water content whose suction is the
  // height of its middle above the table, so the table lies that suction below the middle. Placed higher,
  // the layer's head (the table) would lie above the heads of the layers over it and push their water up.
  // The step of an external table fills or drains the groundwater layer from this position, so it lies no
  // deeper than the middle of the saturated layer below the groundwater layer.
  if (nearTheLayer && !(h == 1 && IsSaturated(a.theta[1], a.thetaSat[1]))) {
    const double lowest = h < a.layers ? (z[h] + z[h + 1]) / 2 : z[h];
    const double capillary = (z[h - 1] + z[h]) / 2 - soil.SuctionFromTheta(SoilLayer(soil, h), a.theta[h]);
    p = std::min(p, std::max(capillary, lowest));
  }
  move.newPosition = p;
  t.distance = p - z[0];
  return move;
}

double TableBySuction(const SoilTableEntry& soil, const SoilColumn& c) {
  const double* z = c.z;
  const int h = GroundwaterLayerOf(c);
  if (h == 1 && IsSaturated(c.theta[1], c.thetaSat[1])) return z[0];
  // A column at rest holds in every layer the water content whose suction is the height of the layer's
  // middle above the table: the lowest unsaturated layer's suction places the table below its middle, as
  // its water says, wherever that water came from or went. The saturated layer below it holds the table no
  // lower than its own middle less its suction (a layer a few millimetres above the table still counts as
  // saturated), so the table never lies below a saturated layer, and it moves on smoothly when that layer,
  // giving its water, becomes the lowest unsaturated one. No higher than the water above the drained
  // content reaches in the layer, as the table step of the groundwater model has it.
  const int l = SoilLayer(soil, h);
  const double w = DrainedTheta(soil, l);
  const double content =
      c.theta[h] <= w ? z[h] : std::min(z[h - 1], z[h] + (c.theta[h] - w) * c.thickness[h] / (c.thetaSat[h] - w));
  const double capillary = (z[h - 1] + z[h]) / 2 - soil.SuctionFromTheta(l, c.theta[h]);
  const double lowest =
      h < c.layers ? (z[h] + z[h + 1]) / 2 - soil.SuctionFromTheta(SoilLayer(soil, h + 1), c.theta[h + 1]) : z[h];
  return std::max(std::min(content, capillary), lowest);
}

TableMove TableAfterFlowBySuction(const SoilTableEntry& soil, SoilColumn& a, GroundwaterTableState& t) {
  TableMove move;
  move.oldPosition = t.distance + a.z[0];
  const int h = GroundwaterLayerOf(a);
  t.level = h;
  t.thetaInLevel = a.theta[h];
  a.thetaWork[h] = DrainedTheta(soil, SoilLayer(soil, h));
  move.newPosition = TableBySuction(soil, a);
  t.distance = move.newPosition - a.z[0];
  return move;
}

double StoreBelowTable(const SoilTableEntry& soil, const SoilColumn& c, double table) {
  double stored = 0;
  for (int j = c.layers; j >= 1 && c.z[j] < table; --j) {
    const double below = std::min(table - c.z[j], c.thickness[j]);
    stored += std::max(0.0, c.theta[j] - DrainedTheta(soil, SoilLayer(soil, j))) * below;
  }
  return stored;
}

double SaturatedStore(const SoilTableEntry& soil, const SoilColumn& c, int h) {
  double stored = 0;
  for (int j = std::max(h, 1); j <= c.layers; ++j)
    stored += std::max(0.0, c.theta[j] - DrainedTheta(soil, SoilLayer(soil, j))) * c.thickness[j];
  return stored;
}

double GroundwaterTableExchange(const SoilColumn& col, const TableExchange& in) {
  const double c = 1000 * in.dt;  // m/s -> mm of the sub-step
  const int g = std::max(in.layer, 1);
  if (in.externalTable) return g >= 2 ? -col.q[g - 1] * c : 0.0;
  double out = in.baseflow + col.inflowBelow[0];
  // The river exchange and the drains of the layers at and below the table (their only lateral outflow).
  for (int j = g; j <= col.layers; ++j) out += col.riverOut[j] - col.riverIn[j] + col.D[j];
  return 1000 * (in.storeAfter - in.storeBefore) + out * c;
}

double StorageCoefficient(const SoilTableEntry& soil, int h, const SoilColumn& c, const TableMove& lastMove) {
  const double s = lastMove.oldPosition > lastMove.newPosition ? c.thetaSat[h] - DrainedTheta(soil, SoilLayer(soil, h))
                                                               : c.thetaSat[h] - c.theta[h];
  return std::max(s, 0.01);
}
