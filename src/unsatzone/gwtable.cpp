#include "unsatzone/gwtable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool Saturated(double theta, double thetaSat) { return theta > kSaturatedShare * thetaSat; }

// Lowest layer that is not saturated, searching from the bottom up; 0 when every layer is saturated.
int LowestUnsaturated(const SoilColumn& a, int layers) {
  for (int l = layers; l >= 1; --l)
    if (!Saturated(a.theta[l], a.thetaSat[l])) return l;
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

TableMove TableAfterFlow(const SoilTableEntry& soil, int h, double dt, SoilColumn& a, GroundwaterTableState& t) {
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
  if (h == 1 && Saturated(a.theta[1], a.thetaSat[1])) {
    p = z[0];
  } else if (a.thetaSat[h] - t.thetaInLevel > 0.0001) {
    // The saturated part of the layer holds the water above the drained content.
    p = t.thetaInLevel <= w ? z[h] : z[h] + (t.thetaInLevel - w) * a.thickness[h] / (a.thetaSat[h] - w);
  } else {
    p = z[h - 1];
  }
  p = std::max(p, z[h]);
  if (h >= 2) p = std::min(p, z[h - 1]);
  move.newPosition = p;
  t.distance = p - z[0];
  return move;
}

double GroundwaterTableExchange(const SoilColumn& col, const TableExchange& in) {
  const double c = 1000 * in.dt;  // m/s -> mm of the sub-step
  const int g0 = in.oldLayer, g1 = in.newLayer;
  const double* z = col.z;
  const double* d = col.thickness;
  const double* thetaSat = col.thetaSat;
  const double* thetaRaw = col.theta;
  const double* theta0 = col.theta0;
  const double* inflowBelow = col.inflowBelow;
  if (in.externalTable) return g1 >= 2 ? -col.q[g1 - 1] * c : 0.0;

  const double X = in.newPosition, Y = in.oldPosition;
  double dS = 0;
  if (g0 == g1) {
    const int i = g0;
    // The water content of the unsaturated part above the table: the layer's water minus its saturated part.
    if (X <= Y) {
      if (X != z[i - 1])
        dS = (X - Y) * (thetaSat[i] - (d[i] * thetaRaw[i] - (X - z[i]) * thetaSat[i]) / (z[i - 1] - X)) *
             1000;
    } else if (Y != z[i - 1]) {
      dS = (X - Y) * (thetaSat[i] - (d[i] * theta0[i] - (Y - z[i]) * thetaSat[i]) / (z[i - 1] - Y)) * 1000;
    }
  } else if (g1 < g0) {
    for (int k = g1 + 1; k <= g0; ++k) dS += (thetaRaw[k] - theta0[k]) * d[k] * 1000;
    dS += (X - z[g1]) * (thetaSat[g1] - (thetaRaw[g1] - in.dt * inflowBelow[g1] / d[g1])) * 1000;
  } else {
    dS = (z[g0] - Y) * (thetaSat[g0] - thetaRaw[g0]) * 1000;
    for (int k = g0 + 1; k <= g1; ++k) dS -= d[k] * (theta0[k] - thetaRaw[k]) * 1000;
  }
  double g = (in.baseflow + inflowBelow[0]) * c + dS;
  if (in.groundwaterModel) g += (in.riverExfiltration - in.riverInfiltration) * c;
  return g;
}

double StorageCoefficient(const SoilTableEntry& soil, int h, const SoilColumn& c, const TableMove& lastMove) {
  const double s = lastMove.oldPosition > lastMove.newPosition ? c.thetaSat[h] - DrainedTheta(soil, SoilLayer(soil, h))
                                                               : c.thetaSat[h] - c.theta[h];
  return std::max(s, 0.01);
}
