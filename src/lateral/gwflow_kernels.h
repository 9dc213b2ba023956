// Kernels of the groundwater model: plain functions of one cell, of one row or (the tracer mixing) of the
// water that flows through the cells in a sub-step, free of registry, file and log access, so that the
// class's cell loops and the tests share them.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tables/soiltable.h"

namespace gwflow {

// The water a soil column can give to groundwater, m: what its layers hold above their drained water
// contents (at a suction of 3.45 m), from its groundwater layer (the lowest layer that is not saturated by
// the column's own rule, IsSaturated; layer 1 when all are) down to its last layer n. That is as deep as the
// column's drainage reaches, and each layer gives down to its drained content. theta[j], j = 1..n, is the
// column's water content; a layer deeper than the soil type's last repeats that layer.
// The column's groundwater layer as the column finds it before its flow: its lowest layer that is not
// saturated, layer 1 when all are.
inline int ColumnGroundwaterLayer(const SoilTableEntry& soil, const double* theta, int n) {
  for (int j = n; j >= 1; --j)
    if (!IsSaturated(theta[j], soil.theta_sat[size_t(SoilLayer(soil, j))])) return j;
  return 1;
}
inline double ColumnDrainableWater(const SoilTableEntry& soil, const double* theta, int n) {
  const int g = ColumnGroundwaterLayer(soil, theta, n);
  double water = 0;
  for (int j = g; j <= n; ++j) {
    const size_t l = size_t(SoilLayer(soil, j));
    water += std::max(0.0, theta[j] - soil.retention[l].drainedTheta) * soil.thickness[l];
  }
  return water;
}

// ---------------------------------------------------------------- the tracer of the soil columns' saturated part

// Layer 1 is the saturated part of the soil columns: the water of a column from its groundwater layer g down
// to its last layer n, which the column mixes into one store of its tracers after each of its sub-steps
// (from the layer that held its table, "groundwater_level"), and from which it makes groundwater's exchange
// before its next flow (from its lowest unsaturated layer, ColumnGroundwaterLayer; the table may have moved
// into another layer in the flow: g is the higher of the two). The column holds that tracer; groundwater
// moves it with the water it moves between the cells. theta[j], j = 1..n, is the column's water content.

// The layers of the columns of one soil type as these kernels read them, made once for the run: the
// thickness (m) and the saturated water content of the column's layers 1..n (a layer deeper than the soil
// type's last repeats that layer; index 0 unused).
struct ColumnLayers {
  std::vector<double> thickness, thetaSat;
};
inline ColumnLayers LayersOfColumn(const SoilTableEntry& soil, int n) {
  ColumnLayers layers{std::vector<double>(size_t(n) + 1, 0.0), std::vector<double>(size_t(n) + 1, 0.0)};
  for (int j = 1; j <= n; ++j) {
    layers.thickness[size_t(j)] = soil.thickness[size_t(SoilLayer(soil, j))];
    layers.thetaSat[size_t(j)] = soil.theta_sat[size_t(SoilLayer(soil, j))];
  }
  return layers;
}
// The column's groundwater layer by those layers (ColumnGroundwaterLayer).
inline int ColumnGroundwaterLayer(const ColumnLayers& layers, const double* theta, int n) {
  for (int j = n; j >= 1; --j)
    if (!IsSaturated(theta[j], layers.thetaSat[size_t(j)])) return j;
  return 1;
}

// The water of that store, m; `thickness` the column's layers' (ColumnLayers).
inline double SaturatedWater(const double* thickness, const double* theta, int n, int g) {
  double water = 0;
  for (int j = g; j <= n; ++j) water += theta[j] * thickness[j];
  return water;
}

// The tracer of that store, concentration times m, from a tracer's values of the column's layers value[1..n]:
// amounts (concentration times mm), or in the concentration form the concentrations of the layers' water.
inline double SaturatedTracer(const double* thickness, const double* theta, int n, int g, bool concentrationForm,
                              const double* value) {
  double tracer = 0;
  for (int j = g; j <= n; ++j) tracer += concentrationForm ? value[j] * theta[j] * thickness[j] : value[j] / 1000;
  return tracer;
}

// A tracer held as amounts in the layers g..n of a column scaled by `factor`.
inline void ScaleSaturatedTracer(int n, int g, double factor, double* value) {
  for (int j = g; j <= n; ++j) value[j] *= factor;
}

// The tracer of a soil column's saturated part once groundwater's tracers have mixed (value[1..n] a tracer's
// values of the column's layers): the water from the groundwater layer g down, W (m), holds the concentration
// X to which the cell's layer 1 mixed, over the water it holds now, the water it still owes groundwater with
// it. The water of groundwater's exchange has still to move: the column moves it in its next sub-step, each
// litre with its tracer at X, what it gives as what it takes and what rises through it to its surface, so
// that a layer holds at every moment the tracer of the water it holds and an outflow leaves at that layer's
// concentration; what it cannot give stays with its tracer, and groundwater's next mixing leaves it out.
// Amounts (concentration times mm) or, for a tracer that evaporates, the concentrations of the layers' water.
// `kept` (concentration times m), tracer of the layers g..n the mixing did not count (W = 0, or all of it
// owed), stays with them, by their water (in layer n without water).
inline void ColumnTracerAfterMixing(const double* thickness, const double* theta, int n, int g, double W, double X,
                                    double kept, bool concentrationForm, double* value) {
  for (int j = g; j <= n; ++j) {
    if (concentrationForm) {
      value[j] = X;
      continue;
    }
    const double now = theta[j] * thickness[j];
    const double share = W > 0 ? now / W : (j == n ? 1.0 : 0.0);
    value[j] = 1000 * (X * now + kept * share);
  }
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

// The same for the layers of one cell, which a zero coupling separates: a head that is no number stays in
// the layers joined to it, where the Thomas algorithm would carry it through 0 · NaN into every layer.
inline void ChainSolve(const double* sub, double* diag, const double* super, double* rhs, double* x, int m) {
  for (int k = 0; k < m; ++k) {
    if (sub[k + 1] == 0) continue;
    const double factor = sub[k + 1] / diag[k];
    diag[k + 1] -= super[k] * factor;
    rhs[k + 1] -= factor * rhs[k];
  }
  x[m] = rhs[m] / diag[m];
  for (int k = m - 1; k >= 0; --k) x[k] = (super[k] != 0 ? rhs[k] - super[k] * x[k + 1] : rhs[k]) / diag[k];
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

// The water (m) that the rate k · min(a, 1) passes in dt when the difference a (m) that drives it falls by
// the water passed divided by s: by k / s each second while above 1 m, then exponentially. s = infinity:
// a store that no water changes (a fixed head), through which the rate stays.
inline double PassedOver(double a, double s, double k, double dt) {
  if (!(a > 0) || !(k > 0) || !(dt > 0)) return 0.0;
  if (std::isinf(s)) return k * std::min(a, 1.0) * dt;
  const double x = k * dt / s;  // the fall of a that the full rate would bring about in dt
  const double above = std::max(0.0, a - 1.0);
  if (x <= above) return k * dt;
  return s * (above - std::min(a, 1.0) * std::expm1(above - x));
}

// The time in which PassedOver(a, s, k, t) reaches v (0 < v < s · a).
inline double TimeToPass(double a, double s, double k, double v) {
  if (std::isinf(s)) return v / (k * std::min(a, 1.0));
  const double above = std::max(0.0, a - 1.0);
  if (v <= s * above) return v / k;
  const double left = std::min(a, 1.0) - (v / s - above);  // the difference still to fall, below 1 m
  if (!(left > 0)) return std::numeric_limits<double>::infinity();
  return s * above / k + s / k * std::log(std::min(a, 1.0) / left);
}

// The conductance (1/s: m/s of flow per metre of head) through which the soil column of a cell with a fixed
// head of layer 1 exchanges water with that head. The head holds at the cell's centre, where its neighbours
// meet it across their faces; the column's water lies all over the cell, on average half a cell from it, so
// it flows to the head through the four halves of the cell: 2 T dy / (dx / 2) across each of the x faces'
// halves and 2 T dx / (dy / 2) across the y ones, per square metre of the cell 4 (Tx / dx² + Ty / dy²), with
// T the conductivity times the saturated thickness it flows through (m). A rate, so that what the column
// gives in a sub-step follows the sub-step's length: drained at once every sub-step, a column that its pond
// or its rain fills again would pass that much water per sub-step, however short.
inline double OwnColumnConductance(double kx, double ky, double dx, double dy, double thickness) {
  if (!(thickness > 0) || !(dx > 0) || !(dy > 0)) return 0.0;
  const double c = 4.0 * thickness * (std::max(0.0, kx) / (dx * dx) + std::max(0.0, ky) / (dy * dy));
  return std::isfinite(c) ? c : 0.0;
}

// The water (m) a store gives in dt seconds to a fixed head (negative: takes from it) at the rate
// c · (h − fixed) while its head h moves with that water: by `below` per metre of head up to `top` and by
// `above` beyond it. The head approaches the fixed head exponentially, piece by piece, and never passes it,
// however long the sub-step: the exchange is solved with the state it moves.
inline double ApproachFixedHead(double h0, double fixed, double top, double below, double above, double c,
                                double dt) {
  if (!(c > 0) || !(dt > 0) || !(below > 0) || !(above > 0) || !(h0 != fixed)) return 0.0;
  const bool falls = h0 > fixed;
  // The storage of the piece the head starts on, in the direction it moves, and of the piece after `top`.
  const bool startsAbove = falls ? h0 > top : h0 >= top;
  const double s1 = startsAbove ? above : below, s2 = startsAbove ? below : above;
  auto approach = [&](double from, double s, double t) { return s * (from - fixed) * -std::expm1(-c * t / s); };
  const bool crosses = falls ? (fixed < top && top < h0) : (h0 < top && top < fixed);
  if (!crosses) return approach(h0, s1, dt);
  const double reached = s1 / c * std::log((h0 - fixed) / (top - fixed));  // s, the head at `top`
  if (!(reached < dt)) return approach(h0, s1, dt);
  return s1 * (h0 - top) + approach(top, s2, dt - reached);
}

// The water (m, positive upward) that leaks in a sub-step of dt seconds between an upper layer (head hu,
// storage coefficient su) and the layer below it (head hl, top tl, storage coefficient sl), at the rate of
// Leakage all through the sub-step while the water it moves changes both heads: the layers approach their
// common head and never pass it, and water seeping into a lower layer that is not filled drains the upper
// one no lower than that top until the lower layer is filled to it. A storage coefficient of infinity is a
// fixed head. However small the storage coefficients and however long the sub-step, no layer gives more
// than it holds above the head where the exchange stops.
inline double LeakageExchange(double hu, double hl, double tl, double su, double sl, double k, double dt) {
  if (!(k > 0) || !(dt > 0) || !(su > 0) || !(sl > 0)) return 0.0;
  if (hu < hl || tl <= hl) {
    // Driven by the difference of the heads, which falls by the water passed over the two storages.
    const double d = hl - hu;
    const double s = std::isinf(su) ? sl : std::isinf(sl) ? su : su * sl / (su + sl);
    const double w = PassedOver(std::fabs(d), s, k, dt);
    return d < 0 ? -w : w;
  }
  // Seeping into the unfilled lower layer, driven by the upper head above that top alone.
  const double e = hu - tl;
  if (!(e > 0)) return 0.0;
  const double seeped = PassedOver(e, su, k, dt);
  const double room = std::isinf(sl) ? std::numeric_limits<double>::infinity() : sl * (tl - hl);
  if (seeped <= room) return -seeped;
  // Filled to its top within the sub-step: from then on the heads drive it.
  const double rest = dt - TimeToPass(e, su, k, room);
  const double upper = std::isinf(su) ? hu : hu - room / su;
  return -room + (rest > 0 ? LeakageExchange(upper, tl, tl, su, sl, k, rest) : 0.0);
}

// The leakage of a sub-step as the relaxation solves it with the heads at the end of the sub-step:
// conductance · (hl − hu) + rate (m/s, positive upward). Two layers on their own exchange just what
// LeakageExchange says from the start heads hu and hl (`upperCanGive`, m, bounds what seeps down: the soil
// columns of layer 1 give no more than they can); where lateral flow holds their end heads apart from
// where the two alone would end, the leakage follows through the conductance θ k, θ the mean weight of the
// end of the sub-step in the exponential approach (1/2 for a short sub-step, 1 for a long one). At a
// difference that lateral flow holds steady the leakage is k times it, whatever the sub-step: a conductance
// fitted to the approach of the two alone would pass many times that through a long one.
struct LeakageTerms {
  double conductance = 0;  // 1/s
  double rate = 0;         // m/s
};
inline LeakageTerms LeakageLinearised(double hu, double hl, double tl, double su, double sl, double k, double dt,
                                      double upperCanGive = std::numeric_limits<double>::infinity()) {
  LeakageTerms t;
  if (!(k > 0) || !(dt > 0)) return t;
  const double w = std::max(LeakageExchange(hu, hl, tl, su, sl, k, dt), -std::max(0.0, upperCanGive));
  const double s = std::isinf(su) ? sl : std::isinf(sl) ? su : su * sl / (su + sl);
  const double x = std::isinf(s) ? 0.0 : k * dt / s;
  const double theta = x < 1e-4 ? 0.5 + x / 12 : 1.0 / -std::expm1(-x) - 1.0 / x;
  t.conductance = theta * k;
  const double left = (hl - hu) - (std::isinf(s) ? 0.0 : w / s);  // where the two alone would end
  t.rate = w / dt - t.conductance * left;
  return t;
}

// The water (m) a layer holds above its bottom (top − D) at head h, as the relaxation with several layers
// counts it: drained by the drainable porosity sy while the head lies below the layer's top, and by s above
// it. A layer below the soil layer takes the soil layer's storage coefficient as sy and its own as s (above
// its top it is confined and only its pressure changes); the soil layer its drainable porosity at the table
// as sy and 1 above the ground, where its water stands on the surface. Below the bottom it runs on with sy
// (a layer that gave more than it held), so that LayerHead turns every amount back into a head.
inline double LayerWater(double h, double top, double D, double sy, double s) {
  return h <= top ? (h - (top - D)) * sy : D * sy + (h - top) * s;
}
inline double LayerHead(double water, double top, double D, double sy, double s) {
  return water <= D * sy ? top - D + water / sy : top + (water - D * sy) / s;
}
// One layer of a cell's column as SolveColumn takes it: its lateral flow and sources as
// diag · h = rhs (m²/s and m³/s: the conductances to its neighbours, their heads and fixed inflows), and
// its water as LayerWater(h, top, D, below, above) per square metre with h0 its start head; or a fixed head.
// `guess` is where the heads were last (the regime of each layer is taken from it first).
struct ColumnLayer {
  double diag = 0, rhs = 0;
  bool fixed = false;
  double head = 0;  // a fixed head's
  double h0 = 0, top = 0, D = 0, below = 0, above = 0;
  double guess = 0;
};

// The layers 0..n-1 of one cell over a sub-step of dt seconds on the area A, solved together with their
// storage and their leakage: layer i stores as its water changes from h0, and across boundary i (between
// layers i and i + 1) leak[i] (LeakageLinearised, per square metre, on the end heads x[i + 1] − x[i]) passes
// no more than most[i] (m/s: the leakage coefficient, which passes that at a difference of 1 m and more).
// Both are linear in pieces: each layer stores by `below` up to its top and by `above` beyond it, and a
// boundary passes at most its limit. The pieces are taken from where the heads stand and taken again
// where the solution leaves them (a layer's storage switches to the other side of its top, a boundary
// that would pass beyond its limit passes just that), so that the heads are the solution of the pieces
// they lie on. `work` holds 6 n values. A zero coupling keeps a head that is no number in the layers joined
// to it (ChainSolve).
inline void SolveColumn(int n, const ColumnLayer* layer, const LeakageTerms* leak, const double* most, double A,
                        double dt, double* work, double* x) {
  double* sub = work;
  double* d = sub + n;
  double* sup = d + n;
  double* b = sup + n;
  double* held = b + n;   // per boundary: 0, or the rate (±most) it passes
  double* above = held + n;  // per layer: 1 where its head stands above its top
  for (int i = 0; i < n; ++i) {
    held[i] = 0;
    above[i] = layer[i].guess > layer[i].top ? 1.0 : 0.0;
  }
  for (int round = 0; round <= 2 * n + 2; ++round) {
    for (int i = 0; i < n; ++i) {
      const ColumnLayer& l = layer[i];
      sub[i] = sup[i] = 0;
      if (l.fixed) {
        d[i] = 1;
        b[i] = l.head;
        continue;
      }
      // Its water as a · h + w on the piece it lies on.
      const double a = above[i] != 0 ? l.above : l.below;
      const double w = above[i] != 0 ? l.D * l.below - l.above * l.top : -l.below * (l.top - l.D);
      d[i] = l.diag + A * a / dt;
      b[i] = l.rhs + A / dt * (LayerWater(l.h0, l.top, l.D, l.below, l.above) - w);
    }
    for (int i = 0; i + 1 < n; ++i) {
      const double g = held[i] != 0 ? 0.0 : leak[i].conductance * A;
      const double q = (held[i] != 0 ? held[i] : leak[i].rate) * A;
      if (!(g > 0) && q == 0) continue;
      const bool upperFixed = layer[i].fixed, lowerFixed = layer[i + 1].fixed;
      if (!upperFixed) {
        d[i] += g;
        b[i] += q;
        if (lowerFixed) b[i] += g * layer[i + 1].head;
        else if (g > 0) sup[i] = -g;
      }
      if (!lowerFixed) {
        d[i + 1] += g;
        b[i + 1] -= q;
        if (upperFixed) b[i + 1] += g * layer[i].head;
        else if (g > 0) sub[i + 1] = -g;
      }
    }
    ChainSolve(sub, d, sup, b, x, n - 1);
    bool again = false;
    for (int i = 0; i < n; ++i) {
      if (layer[i].fixed || !std::isfinite(x[i])) continue;
      const double side = x[i] > layer[i].top ? 1.0 : 0.0;
      if (side != above[i]) {
        above[i] = side;
        again = true;
      }
    }
    for (int i = 0; i + 1 < n; ++i) {
      if (held[i] != 0 || !(most[i] > 0)) continue;
      const double q = leak[i].conductance * (x[i + 1] - x[i]) + leak[i].rate;
      if (q > most[i] || q < -most[i]) {
        held[i] = q > 0 ? most[i] : -most[i];
        again = true;
      }
    }
    if (!again) return;
  }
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

// ---------------------------------------------------------------- the water of a sub-step in a box of cells

// A box of cells on top of each other: layers 1..layers, rows firstRow..lastRow (as the model numbers them)
// and columns 1..columns of each. A cell is node k = ((L - 1) · rows + r - firstRow) · columns + c - 1,
// layer by layer, row by row.
struct CellBox {
  int layers = 0;
  long firstRow = 1, lastRow = 0, columns = 0;
  long Rows() const { return lastRow - firstRow + 1; }
  size_t LayerNodes() const { return size_t(Rows()) * size_t(columns); }
  size_t Nodes() const { return size_t(layers) * LayerNodes(); }
  size_t Node(int L, long r, long c) const {
    return size_t(L - 1) * LayerNodes() + size_t(r - firstRow) * size_t(columns) + size_t(c - 1);
  }
};

// What the model makes of a cell of the box's rows, the same in every layer.
enum CellClass : char {
  kOutside = 0,   // no zone: no water, no head
  kForeign = 1,   // a cell of another process, which keeps its values
  kIdle = 2,      // under a glacier: no water moves in it
  kComputed = 3,  // its water moves
};

// How the cells of a layer hold water: m of water above the layer's bottom (top − D) per square metre at
// head h. By S at every head; or, where `drained` is given, on the two pieces of LayerWater: by `drained` up
// to the top and by S above it, or by 1 above it with `surface` (the soil layer: what stands above the
// ground is water on the surface). Head is the inverse.
struct LayerStore {
  double** top = nullptr;
  double** D = nullptr;
  double** S = nullptr;
  double** drained = nullptr;
  bool surface = false;
  double Water(long r, long c, double h) const {
    if (!drained) return S[r][c] * (h - (top[r][c] - D[r][c]));
    return LayerWater(h, top[r][c], D[r][c], drained[r][c], surface ? 1.0 : S[r][c]);
  }
  double Head(long r, long c, double water) const {
    if (!drained) return top[r][c] - D[r][c] + water / S[r][c];
    return LayerHead(water, top[r][c], D[r][c], drained[r][c], surface ? 1.0 : S[r][c]);
  }
};

// One layer of a box as the limit on outflows and the booking of its water take it: grids of row pointers
// indexed [r][c] with the box's row numbers (the model's own grids).
struct BoxLayer {
  LayerStore store;
  double** h0 = nullptr;     // head at the start of the sub-step, m
  double** h = nullptr;      // the solver's head, m; the booking puts it where the water that stays puts it
  double** east = nullptr;   // m³ the sub-step moves from (r, c) to (r, c + 1); negative the other way
  double** south = nullptr;  // m³ from (r, c) to (r + 1, c)
  double** leak = nullptr;   // m/s rising from the layer below into this one (not read in the lowest layer)
  double** K = nullptr;      // leakage coefficient to the layer below, 1/s: the most it passes, m/s
  double** fixh = nullptr;   // fixed head, m; nodata: free
  double** fixq = nullptr;   // fixed inflow, m/s (positive into the layer); nodata: none
  // Storage change less inflow of the sub-step, mm. At a fixed head, from the layer's set-up to its
  // booking, the water (m) its own storage gives up in the sub-step to hold the head.
  double** bal = nullptr;
  // What a cell can give of its own, m of water; null: what its store holds above its bottom at h0.
  double** own = nullptr;
};

// The water of one sub-step through a box of cells: its layers, what each cell is, the cells' widths, and
// the grids the booking adds to.
struct WaterBox {
  CellBox box;
  const BoxLayer* layer = nullptr;  // layer[L - 1]
  const char* cells = nullptr;      // per cell of the rows (at the node of layer 1): its CellClass
  double** dx = nullptr;            // cell widths, m; null: cellsize
  double** dy = nullptr;
  double cellsize = 0;
  double dt = 0;  // s
  double nodata = -9999;
  // What leaves through fixed heads less what fixed inflows bring, mm of the cell (added to).
  double** boundaryOut = nullptr;
  // Layer 1 is the saturated part of the soil columns: the rate at which a column gives the water its layer
  // gave up in the sub-step with what it still owes of an earlier one (`owed`, mm), m/s, positive when
  // water leaves the column.
  double** soil = nullptr;
  double** owed = nullptr;
  // The glacierized share of each cell (null without glaciers): the soil column, and with it layer 1, lies
  // under the rest of a partly glacierized cell, so what its fixed head or inflow moves is that share's.
  double** glacier = nullptr;

  const BoxLayer& Layer(int L) const { return layer[L - 1]; }
  // The share of cell (r, c) that layer 1 lies under: 1 without glacier, 1 - g under a glacierized share g.
  double SoilShare(long r, long c) const {
    if (!glacier) return 1.0;
    const double g = glacier[r][c];
    return g > 0 ? (g < 1 ? 1.0 - g : 0.0) : 1.0;
  }
  char Class(long r, long c) const {
    return cells[size_t(r - box.firstRow) * size_t(box.columns) + size_t(c - 1)];
  }
  double Dx(long r, long c) const { return dx ? dx[r][c] : cellsize; }
  double Dy(long r, long c) const { return dy ? dy[r][c] : cellsize; }
  // A cell whose head the water it keeps sets: computed, no fixed head.
  bool Free(int L, long r, long c) const {
    return Class(r, c) == kComputed && layer[L - 1].fixh[r][c] == nodata;
  }
};

// The work storage of the limit on outflows, sized once for a box. Per node: what the cell sends away that
// may shrink (m³), what it has whatever the cells around it give (m³), and the share of its outflows it
// gives (1 unless it would give more than it has).
struct LimitWork {
  std::vector<double> out, have, share;
  std::vector<size_t> queue;
  std::vector<char> queued;     // per node: in the queue
  std::vector<char> lineShort;  // per row of every layer: a cell there gives too much
  bool shared = false;          // a share lies below 1
  void Size(const CellBox& box) {
    const size_t nodes = box.Nodes();
    out.assign(nodes, 0.0);
    have.assign(nodes, 0.0);
    share.assign(nodes, 1.0);
    queued.assign(nodes, 0);
    lineShort.assign(size_t(box.layers) * size_t(std::max(0L, box.Rows())), 0);
    queue.clear();
    shared = false;
  }
};

// A cell gives no more than it has: its own water (BoxLayer::own) and what flows in. Where its outflows
// would take more, they all shrink alike to what it has, and so do the inflows of the cells they feed,
// which may then have too little themselves. The leakage between layers is a face like the others,
// shrinking with the share of the layer it leaves, in either direction: water that a layer passes on from
// its neighbours to the layer above or below gives way where those neighbours give less. The shares are
// found cell by cell from the cells that would give too much, layer by layer in row order, each cell again
// while what reaches it shrinks; a fixed head gives whatever holds it, and a negative fixed inflow shrinks
// with the other outflows. Shrinks the east, south and leak grids of the box's layers and keeps every free
// cell's share in `work` until the next call; false when no cell gives too much (nothing changes then).
bool LimitOutflows(const WaterBox& w, LimitWork& work);

// What the heads the relaxation solved exchange between the layers of row r, booked from the lowest layer
// up: below layer 1 a free computed cell's leakage to the layer above is what closes its own water with its
// solved head (its storage change less its lateral inflow, what rises into it from below and its fixed
// inflow); across a fixed head or at a cell that is not computed it is the linear leakage of the sweeps
// (`conductance` · (lower − upper head) + `rate`, per boundary L = 1..layers − 1 at the box's node of
// layer L) at most the leakage coefficient. Writes the leak grids of layers 1..layers − 1 of the row;
// a cell of another process keeps its own.
void CloseLeakageRow(const WaterBox& w, long r, const double* conductance, const double* rate);

// The booking of the water of layer L in row r after the solve and the limit: each computed cell's water
// changes by what crosses its faces (the water the solver moved, as far as the cells that give it have
// it), its leakage and its fixed inflow (a negative one with the cell's share of `limit`); a free cell's
// head is where the water that stays puts it, so that its balance grid books 0 but round-off, and a fixed
// head passes on all that reaches it and what its own storage gives up through the model's boundary
// (`boundaryOut`). Layer 1 gives the soil columns their rate (`soil`): what its store gave up, with what
// the column still owes; under a glacier what it owes alone. Returns the first column of the row whose
// head is no finite number, the solver's or the booking's (0: none); the solver's stays.
long BookLayerRow(const WaterBox& w, int L, long r, const LimitWork& limit);

// ---------------------------------------------------------------- tracers with the water of a sub-step

// The water of the sub-step, m³, as the model gathers it from its heads, transmissivities and leakage. Every
// volume between two cells is stored once, on the cell to the west, to the north or above, as what enters
// that cell (negative: what leaves it), so that the two cells it joins see the same number.
struct MixFlows {
  std::vector<char> mixed;         // per cell of the rows (every layer alike): 1 where the tracers mix
  std::vector<double> water;       // per node: what the cell held at the start of the sub-step
  std::vector<double> east;        // per node: what enters across the eastern face, from the cell there
  std::vector<double> south;       // per node: what enters across the southern face
  std::vector<double> below;       // per node: what rises from the layer below (0 in the lowest layer)
  std::vector<double> northEdge;   // per layer and column: the `south` of the row above the box (what enters
                                   // that row across its southern face from the first row)
  void Size(const CellBox& box) {
    const size_t nodes = box.Nodes();
    mixed.assign(box.LayerNodes(), 0);
    water.assign(nodes, 0.0);
    east.assign(nodes, 0.0);
    south.assign(nodes, 0.0);
    below.assign(nodes, 0.0);
    northEdge.assign(size_t(box.layers) * size_t(box.columns), 0.0);
  }
};

// The work storage of the mixing, sized once for a box and kept from sub-step to sub-step.
struct MixWork {
  struct Cell {
    int32_t layer, row, column;
  };
  // Bit f (a face, kEast..kAbove): water comes in across f; bit f + 8: water goes out across f to a cell
  // that mixes.
  static constexpr int kEast = 0, kWest = 1, kSouth = 2, kNorth = 3, kBelow = 4, kAbove = 5;
  std::vector<uint16_t> links;       // per node
  std::vector<int32_t> waiting;      // per node: its sources still to be mixed (-1: mixed or not mixing)
  std::vector<double> denominator;   // per node: its water and what flows in
  std::vector<size_t> lineStart;     // per row of every layer: where its cells of the first level begin
  std::vector<Cell> queue;           // the cells of the level being mixed
  std::vector<std::vector<Cell>> next;  // per thread: the cells it made ready for the next level
  std::vector<int32_t> index, low;   // Tarjan's numbers of the cells on circles of flow (-1: none)
  std::vector<char> onStack;
  void Size(const CellBox& box) {
    const size_t nodes = box.Nodes();
    links.assign(nodes, 0);
    waiting.assign(nodes, -1);
    denominator.assign(nodes, 0.0);
    lineStart.assign(size_t(box.layers) * size_t(box.Rows()) + 1, 0);
    queue.clear();
    next.clear();
    index.clear();
    low.clear();
    onStack.clear();
  }
};

// At most this many sweeps mix the cells of one circle of flow to themselves.
inline constexpr int kMixSweeps = 1000;
// Mixing a cell from the volumes and links gathered before (its inflows read once per tracer, its outflows
// from the links) takes some 20 ns with one tracer on one thread of the bench basin, about as long as this
// many cells of the cheapest loop (1 to 3 ns), for which parallel::Team is reckoned: a level of a few
// thousand cells is worth a team.
inline constexpr long kMixCellWeight = 16;

// Moves the tracers with the water of one sub-step, cell by cell in the order of the flow: a cell is mixed
// once every cell that sends it water is, and its water leaves with the concentration it mixed to,
//   X = (C · V + Σ X_source · Q_in) / (V + Σ Q_in),
// V its water at the start, Q_in what flows in from its neighbours and the layers next to it (a cell that
// held no water and received none keeps C). X lies between the concentrations it mixes, however much water
// passes a cell that holds little, and every volume carries one concentration for the cell it leaves and
// the cell it enters, so the mixing makes and loses no tracer. Lateral flow runs from higher to lower
// heads, so the cells of a layer always find such an order; only leakage can close a circle of flow across
// layers, whose cells are then mixed together, iterated until they mix to themselves.
// `conc[t · layers + L - 1]` is the grid of tracer t (0 .. tracers - 1) in layer L, rows as the box numbers
// them (the row above the box too where water enters from it); the mixed cells' concentrations are
// replaced. `waterAfter[L - 1]` receives per layer what each mixed cell holds after the sub-step, its water
// and everything that crosses its faces. The concentrations are the same on any number of threads.
void MixInFlowOrder(const CellBox& box, const MixFlows& flows, double** const* conc, int tracers,
                    double** const* waterAfter, MixWork& work);

}  // namespace gwflow
