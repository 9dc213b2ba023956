#include "lateral/surfrout_kernels.h"

#include <algorithm>
#include <cmath>

namespace surfrout {

double WholeFraction(double T, double bound) {
  const int n = bound > 0 ? int(T / bound) : 0;
  return n > 0 ? T / n : T;
}

double RemainingSubstep(double R, double stable, double dtMin, double dtMax) {
  if (!(R > 0)) return dtMin;
  const double most = std::max(1.0, std::round(R / dtMin));        // sub-steps of dtMin
  const double fewest = std::max(1.0, std::ceil(R / dtMax - 1e-9));  // sub-steps of dtMax
  double n = std::floor(R / stable) + 1;
  if (!(n <= most)) n = most;  // also a stable length of 0
  if (n < fewest) n = fewest;
  return R / n;
}

void SlopeAndAspect(const Window& w, double L, double& slope, double& aspect) {
  double g[9];
  for (int d = 1; d <= 8; ++d) g[d] = (w.s[0] - w.s[d]) / ((d % 2 == 1) ? L : L * 1.414);
  int main = 1;
  for (int d = 2; d <= 8; ++d)
    if (g[d] > g[main]) main = d;
  slope = g[main];
  aspect = (main - 1) * 45.0;
  // Two or more equally steep directions (north not counted) leave the direction open; the
  // central-difference gradient of the window decides it.
  int ties = 0;
  for (int d = 2; d <= 8; ++d)
    if (g[d] == slope) ++ties;
  if (ties >= 2) {
    const double M = (w.s[3] - w.s[7]) / (2 * L);
    const double N = (w.s[1] - w.s[5]) / (2 * L);
    if (M != 0)
      aspect = 180 - 57.29577951307855 * std::atan(N / M) + 90 * (M > 0 ? 1 : -1);
    else
      aspect = N > 0 ? 180 : 0;
  }
}

namespace {
inline int Cyclic(int d) { return d > 8 ? d - 8 : (d < 1 ? d + 8 : d); }

// Index of the largest positive share, scanning 1..8 and moving on only to a strictly larger value.
int LargestShare(const double share[9]) {
  double best = share[1] > 0 ? share[1] : 0;
  int main = share[1] > 0 ? 1 : 0;
  for (int d = 2; d <= 8; ++d)
    if (share[d] > best) {
      best = share[d];
      main = d;
    }
  return main;
}
}  // namespace

int FlowWeights(const Window& w, int32_t method, int& kind, double slope, double aspect, double curvature,
                double share[9]) {
  for (int d = 1; d <= 8; ++d) share[d] = 0;
  if (kind == 2 && slope != 0) {
    const double a = aspect >= 337.5 ? aspect - 360 : aspect;
    const int E = int(std::floor((a + 22.5) / 45));
    const int main = E + 1;
    share[main] = 1;
    if (method == 1 || method == 3) {
      // The flow spreads over the main direction and its two neighbours by the deviation of the aspect
      // from the main direction, unless the terrain is convex across the slope.
      const double delta = a - 45.0 * E;
      const double beta = delta >= 0 ? 45 - delta : 45 + delta;
      const double dr = delta * 0.017453, br = beta * 0.017453;
      double F = std::cos(dr), qcw, qccw;
      if (delta > 0) {
        qcw = std::fabs(std::sin(br)) * F;
        qccw = std::fabs(std::cos(br)) * F;
      } else {
        qcw = std::fabs(std::cos(br)) * F;
        qccw = std::fabs(std::sin(br)) * F;
      }
      if (F < 0.0001) F = 0;
      if (qcw < 0.0001) qcw = 0;
      if (qccw < 0.0001) qccw = 0;
      const double sum = F + qcw + qccw;
      if (sum > 0) {
        F /= sum;
        qcw /= sum;
        qccw /= sum;
      }
      share[main] = F;
      if (!(curvature > 0)) {
        share[Cyclic(main + 1)] = qcw;
        share[Cyclic(main - 1)] = qccw;
      }
    }
    for (int d = 1; d <= 8; ++d)
      if (share[d] > 0 && w.s[d] > w.s[0]) share[d] = 0;
    double sum = 0;
    for (int d = 1; d <= 8; ++d) sum += share[d];
    if (sum != 0) {
      for (int d = 1; d <= 8; ++d) share[d] /= sum;
      return main;
    }
    kind = 3;
  }
  // Flat or border cell, or an interior cell whose aspect neighbour lies higher: follow the drops.
  for (int d = 1; d <= 8; ++d) {
    share[d] = 0;
    if (!w.present[d]) continue;
    const double drop = w.s[0] - w.s[d];
    if (drop > 0.00001) share[d] = (d % 2 == 1) ? drop : drop / 1.4142135;
  }
  const int main = LargestShare(share);
  if (method == 2 || method == 4 || method == 5) {
    for (int d = 1; d <= 8; ++d) share[d] = 0;
    if (main != 0) share[main] = 1;
  } else {
    double sum = 0;
    for (int d = 1; d <= 8; ++d) sum += share[d];
    if (sum > 0)
      for (int d = 1; d <= 8; ++d) share[d] /= sum;
  }
  return main;
}

double PlanCurvature(const double z[9], double L) {
  const double u = (z[1] - z[5]) / (2 * L);
  const double v = (z[3] - z[7]) / (2 * L);
  const double A = ((z[1] + z[5]) / 2 - z[0]) / (L * L);
  const double B = ((z[7] + z[3]) / 2 - z[0]) / (L * L);
  const double C = (z[6] - z[8] + z[2] - z[4]) / (4 * L * L);
  if (u == 0 && v == 0) return 0;
  return 2 * (A * v * v + B * u * u - C * u * v) / (u * u + v * v);
}

namespace {
// Vegetation resistance of crop stems standing in the flow (non-conserving cultivation).
double StemResistance(const Params& p, const Roughness& k, double v, double h, double r) {
  const double d = k.stemDiameter;
  if (d < 0.001 || h < p.hCrop || !(v > 0) || !(h > 0)) return 0;
  const double Red = v * d * 1000000.0;
  double cw;
  if (Red < 800) cw = 3.07 * std::pow(Red, -0.168);
  else if (Red < 8000) cw = 1.0;
  else if (Red < 10000) cw = 1.2;
  else cw = k.dragHighRe;
  double I = r;
  if (cw * r / (v * v) > 0.04) I = v * v / cw / 25;
  double anl = 50 * d;
  if (anl > p.epsA && p.kA > 0) {
    double previous = 0;
    for (int i = 0; i < p.kA; ++i) {
      anl = 128.9 * cw * d * std::pow(1 + anl * 9.8159 * I / (0.5 * v * v), -2.14);
      const bool settled = std::fabs(anl - previous) <= p.epsA;
      previous = anl;
      if (settled) break;
    }
  }
  const double ax = k.cropDistX, ay = k.cropDistY;
  const double p1 = std::pow(anl, 0.59);
  const double p2 = std::pow(cw * d, 0.41);
  const double p3 = std::pow(anl / ax, -0.48);
  const double p4 = std::pow(0.24 * p1 * p2 / ay, 1.1);
  double Fr = v / std::sqrt(9.8159 * h);
  const double ayEff = ay > 5 * d ? ay : 5 * d;
  const double B = ayEff / (ayEff - d);
  const double B3 = B * B * B;
  if (B3 * Fr > 0.666) Fr = 2 / (3 * B3);
  const double Frp = Fr > 0.05 ? Fr : 0.05;
  double X = 0.6;
  if (p.kA >= 1) {
    for (int i = 0; i < p.kA; ++i) {
      const double next = 2 * Frp * (X - B) / (X * X - 1);
      const bool settled = std::fabs(X - next) <= 0.0001;
      X = next;
      if (settled) break;
    }
  }
  return 4 * h * d / (ax * ayEff) * (cw * 1.31 * (1.15 * p3 + 0.5 * p4) + 2 / (Frp * Frp) * (1 - X));
}
}  // namespace

double StricklerCoefficient(const Params& p, const Roughness& k, double v, double h, double cover, double r) {
  if (k.cultivation == 1) {
    // Conserving cultivation: roughness from the Reynolds number of the sheet flow and the residue cover.
    const double Re = 4000000.0 * v * h;
    const bool high = Re >= 20000;
    const double a = high ? k.a2 : k.a1, b = high ? k.b2 : k.b1, e = high ? k.e2 : k.e1;
    return std::pow(Re, e) / (a * std::pow(100 * cover, b));
  }
  if (k.cultivation == 2) {
    if (!(h > 0)) return k.kLanduse;
    const double lambda = StemResistance(p, k, v, h, r);
    const double hp = std::pow(h, 0.3333);
    const double arg = 78.5272 / (hp * (78.5272 / (hp * k.kLanduse * k.kLanduse) + lambda));
    return arg > 0 ? std::sqrt(arg) : 0.001;
  }
  return k.kLanduse;
}

namespace {
// Fixed-point iteration of the Manning-Strickler velocity for a discharge qMax through width w,
// starting from `velocity`; returns the effective depth and the last Strickler coefficient.
void VelocityIteration(const Params& p, const Roughness& k, double qMax, double w, double r, double cover,
                       double factor, double& velocity, double& he, double& kst) {
  double a = velocity, b = velocity;
  for (int i = 0; i < p.kV && (i == 0 || std::fabs(a - b) > p.epsV); ++i) {
    const double vm = (a + b) / 2;
    he = vm > 0 ? factor * qMax / vm / w : 0;
    kst = StricklerCoefficient(p, k, vm, he, cover, r);
    a = b;
    b = kst * std::pow(he, 0.66667) * r;
  }
  velocity = b;
}
}  // namespace

double ManningOutflow(const Params& p, const Roughness& k, double qMax, double w, double h, double r,
                      double cover, double tauCritical, double& velocity) {
  double he = 0, kst = k.kLanduse;
  double v = velocity;
  VelocityIteration(p, k, qMax, w, r, cover, 1.0, v, he, kst);
  // Bed shear stress (N/m2) of the sheet flow; above the critical value the flow cuts rills and runs in a
  // narrower width.
  double phiEff = 1;
  const double tau = he * 9815 * r * r * std::pow(kst / k.kLanduse, 1.5);
  if (tau >= tauCritical && p.phi > 1) {
    VelocityIteration(p, k, qMax, w, r, cover, p.phi, v, he, kst);
    phiEff = p.phi;
  }
  if (he / phiEff > h) {
    // The flow cannot be deeper than the water on the cell.
    he = phiEff * h;
    kst = StricklerCoefficient(p, k, v, he, cover, r);
    v = kst * std::pow(he, 0.66667) * r;
    double previous = v;
    for (int i = 0; i < p.kV; ++i) {
      kst = StricklerCoefficient(p, k, v, he, cover, r);
      v = kst * std::pow(he, 0.66667) * r;
      const bool settled = std::fabs(v - previous) <= p.epsV;
      previous = v;
      if (settled) break;
    }
  }
  if (he < 0.0001) {
    he = 0;
    v = 0;
  }
  velocity = v;
  return v * w * he / phiEff;
}

double SimpleVelocity(const Params& p, double h, double r, double distance) {
  const double v = 10 * std::pow(h, 0.66667) * r;
  const double cap = distance / (20 * p.dtMin);
  return v < cap ? v : cap;
}

}  // namespace surfrout
