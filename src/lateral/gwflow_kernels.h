// Kernels of the groundwater model: plain functions of one cell or one row, free of registry, file and
// log access, so that the class's cell loops and the tests share them.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "tables/soiltable.h"

namespace gwflow {

// The water a soil column can give to groundwater, m: what its layers hold above their drained water
// contents (at a suction of 3.45 m), from its groundwater layer (the lowest layer that is not saturated,
// 0.9995 of its saturated content; layer 1 when all are) down to its last layer n. That is as deep as the
// column's drainage reaches, and each layer gives down to its drained content. theta[j], j = 1..n, is the
// column's water content; a layer deeper than the soil type's last repeats that layer.
inline double ColumnDrainableWater(const SoilTableEntry& soil, const double* theta, int n) {
  auto layerOf = [&](int j) { return size_t(j < soil.layerCount ? j : soil.layerCount); };
  int g = 1;
  for (int j = n; j >= 1; --j)
    if (!(theta[j] > 0.9995 * soil.theta_sat[layerOf(j)])) {
      g = j;
      break;
    }
  double water = 0;
  for (int j = g; j <= n; ++j) {
    const size_t l = layerOf(j);
    water += std::max(0.0, theta[j] - soil.retention[l].drainedTheta) * soil.thickness[l];
  }
  return water;
}

// The share of its outflows a cell gives when it sends `out` (m³) away and has `have` (m³: its water and
// what flows in) to give: all of them while it has enough, else what it has, none when it has nothing.
inline double OutflowShare(double out, double have) {
  if (!(out > have)) return 1.0;
  return have > 0 ? have / out : 0.0;
}

// Solves the tridiagonal system sub[k] x[k-1] + diag[k] x[k] + super[k] x[k+1] = rhs[k], k = 0..m, by
// the Thomas algorithm without pivoting (the groundwater matrices are diagonally dominant as long as the
// storage term is positive). `diag` and `rhs` are overwritten by the elimination; sub[0] and super[m] are
// not used. A zero pivot gives non-finite values rather than a trap.
inline void ThomasSolve(const double* sub, double* diag, const double* super, double* rhs, double* x, int m) {
  for (int k = 0; k < m; ++k) {
    const double factor = sub[k + 1] / diag[k];
    diag[k + 1] -= super[k] * factor;
    rhs[k + 1] -= factor * rhs[k];
  }
  x[m] = rhs[m] / diag[m];
  for (int k = m - 1; k >= 0; --k) x[k] = (rhs[k] - super[k] * x[k + 1]) / diag[k];
}

// Number of equal passes into which the line solver splits a sub-step of `dt` seconds when a pass may be at
// most `stable` seconds long (infinite where no water crosses rows): at least 1, and at most what an int
// counts. A pass longer by round-off (1e-9 of a pass) is no pass more.
inline int LinePasses(double dt, double stable) {
  if (!(stable < dt)) return 1;  // also a stable length that is no number: the heads then tell
  const double n = std::ceil(dt / stable - 1e-9);
  return n >= double(INT_MAX) ? INT_MAX : int(n);
}

// Leakage between an upper layer (head hu) and the layer below it (head hl, top tl), m/s, positive
// upward, with the leakage coefficient k (1/s). Water rises when the lower head is higher or the lower
// layer is filled to its top; otherwise the upper water seeps down, driven by its height above the lower
// layer's top, and not at all while the upper head lies below that top. The driving difference is
// limited to 1 m.
inline double Leakage(double hu, double hl, double tl, double k) {
  double d;
  if (hu < hl || tl <= hl) {
    d = hl - hu;
  } else {
    d = tl - hu;
    if (d > 0) return 0.0;
  }
  return std::clamp(d, -1.0, 1.0) * k;
}

// Transmissivity of a cell in one direction (m²/s): saturated thickness above the effective bottom
// times the conductivity while the head lies at or below the top (`unconfined`), else the whole layer.
inline double CellTransmissivity(bool unconfined, double h, double top, double effectiveThickness,
                                 double thickness, double k) {
  return unconfined ? (h - top + effectiveThickness) * k : thickness * k;
}

// Harmonic mean of two transmissivities, the transmissivity of the face between them.
inline double FaceTransmissivity(double a, double b) { return a + b > 0 ? 2.0 * a * b / (a + b) : 0.0; }

// The relaxation factor of the adaptive successive over-relaxation: the ratio of this sweep's change to
// the previous one, 1 + (hn - hc) / (hc - p), at most 2 and 1 when not positive (or when the head did not
// move in the previous sweep).
inline double AdaptiveFactor(double p, double hc, double hn) {
  if (p == hc) return 1.0;
  double f = 1.0 + (hn - hc) / (hc - p);
  if (f > 2) f = 2;
  if (!(f > 0)) f = 1;
  return f;
}

// Head file names of the start, previous-start and iteration heads: the suffix goes before the last '.'
// of the file name, or at its end without one (heads1.asc -> heads1_old.asc, heads1 -> heads1_old). A dot
// in the directory part is no extension (./heads -> ./heads_old).
inline std::string DerivedHeadFileName(const std::string& name, const char* suffix) {
  const size_t slash = name.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace gwflow
