#include "unsatzone/columntracer.h"

#include <algorithm>
#include <cmath>

namespace {

// A factor this close to 1 means the layer's outflows fit into its stored water.
constexpr double kFullFactor = 0.99999;
// Below this water content a layer lets no tracer out in the content form.
constexpr double kDryTheta = 0.001;

// The rate (m/s) at which the baseflow drained layer l before the flow with the tracer the layer still holds:
// all of it without the groundwater model, whose baseflow leaves with its tracer in the transport; none with
// it, which took that tracer out of the layer with the water it moved between the cells.
double BaseflowWithTracer(const TracerSubstep& in, const SoilColumn& col, int l) {
  return in.groundwaterModel ? 0.0 : col.baseflowOut[l];
}

// Share of the layer's water at the start of the sub-step that a rate x carries out in it. That water counts
// what the baseflow drained before the flow where the layer's amount is still the tracer of it, and the
// baseflow outflow takes its share of it in the transport.
double Share(const TracerSubstep& in, const SoilColumn& col, double x, int l) {
  const double drained = BaseflowWithTracer(in, col, l) * in.dt;  // m
  return col.theta0[l] + drained / col.thickness[l] > kDryTheta
             ? x * in.dt / (col.thickness[l] * col.theta0[l] + drained)
             : 0.0;
}

// Content form: tracer carried out of layer l by an outflow x >= 0 whose scaled part xf fits into the
// layer; the rest passes with the tracer of the layer above (the surface store for layer 1), capped at
// max_conc times the water. Amounts of the layer above are its new ones, its share of its new water.
double ContentOutflow(const TracerSubstep& in, const SoilColumn& col, const double* T, const double* T0, int l,
                      double x, double xf, double f, double m, bool restNeedsWater) {
  double out;
  if (f > kFullFactor) {
    out = Share(in, col, x, l) * T0[l];
  } else {
    out = Share(in, col, xf, l) * T0[l];
    const double rest = x - xf;
    if (l > 1) {
      if (col.theta[l - 1] > 0 && (!restNeedsWater || col.theta0[l - 1] > kDryTheta))
        out += T[l - 1] * rest * in.dt / (col.theta[l - 1] * col.thickness[l - 1]);
    } else {
      const double surfaceOut = in.surfaceRate - col.q[0];
      if (surfaceOut > 0) out += T[0] * rest / surfaceOut;
    }
  }
  return std::min(out, m * x * in.c);
}

// Concentration form: an outflow x >= 0 carries the layer's own concentration for its scaled part and the
// new concentration of the layer above for the rest; returns concentration times mm.
double ConcOutflow(const TracerSubstep& in, double cOwn, double cAbove, double x, double xf, double f) {
  if (f > kFullFactor) return x * cOwn * in.c;
  return (x - xf) * cAbove * in.c + xf * cOwn * in.c;
}

bool Finite(double a, double b, double c, double d, double e) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e);
}

// The water of groundwater's exchange, which the column moved before its flow, with its tracer at the
// concentration the cell's layer 1 mixed to: out of the layers it left, into the layers it entered and to the
// surface (`risen`). A layer's water before the move is the water it holds at the start of the flow (theta0)
// with what left it and without what entered. What no layer could give of the rate groundwater asked stays
// with its tracer (groundwater's mixing leaves the water the column owes out). Where the layers hold the
// exchange's tracer already (TracerSubstep::exchangeMoved) only the risen water takes its tracer, out of the
// store below the table, and the water the column could not give takes its tracer back, at that
// concentration.
void MoveExchangeTracer(const TracerSubstep& in, const SoilColumn& col, const TracerInfo* info, int tracers,
                        TracerCellIO& io) {
  const int n = col.layers;
  double unpaid = 0;  // mm
  if (in.exchangeMoved) {
    double given = 0;
    for (int l = 1; l <= n; ++l) given += col.baseflowOut[l];
    unpaid = std::max(0.0, in.askedBaseflow - given) * in.c;
  }
  for (int k = 0; k < tracers; ++k) {
    const double X = in.groundwaterConc ? in.groundwaterConc[k] : 0.0;
    double* T = io.value[k];
    const double risen = std::max(0.0, col.inflowBelow[0]) * in.c;  // mm
    if (info[k].evaporating != 0) {
      if (io.risen) io.risen[k] = X;
      if (in.exchangeMoved) continue;
      // Concentrations of the layers' water.
      for (int l = 1; l <= n; ++l) {
        const double moved = (col.inflowBelow[l] - col.baseflowOut[l]) * in.c;
        const double after = col.theta0[l] * col.thickness[l] * 1000;
        if (moved != 0 && after > 0) T[l] = (T[l] * (after - moved) + X * moved) / after;
      }
      continue;
    }
    double up = X * risen;  // the risen water's tracer
    if (!in.exchangeMoved) {
      for (int l = 1; l <= n; ++l)
        if (col.inflowBelow[l] != 0 || col.baseflowOut[l] != 0)
          T[l] += X * (col.inflowBelow[l] - col.baseflowOut[l]) * in.c;
    } else {
      T[n] += X * unpaid;
      if (risen > 0) {
        // The store below the table holds it, in its layers by their amounts.
        const int g = std::clamp(in.groundwaterLayer, 1, n);
        double below = 0;
        for (int l = g; l <= n; ++l) below += T[l];
        const double keep = below > 0 ? std::max(0.0, below - up) / below : 1.0;
        up = 0;
        for (int l = g; l <= n; ++l) {
          up += T[l] * (1 - keep);
          T[l] *= keep;
        }
      }
    }
    if (in.risenInStore) T[0] += up;
    if (io.risen) io.risen[k] = in.risenInStore ? 0.0 : up;
  }
}

}  // namespace

int TracerDeepestLayer(const SoilColumn& c, int g) {
  const int n = c.layers;
  if (g >= n) return n;
  int L = g + 1;
  while (L < n && c.inflowBelow[L + 1] > 0) ++L;
  while (L < n && (c.riverIn[L + 1] > 0 || c.riverOut[L + 1] > 0)) ++L;
  return L;
}

TracerFault TracerTransport(const TracerSubstep& in, SoilColumn& col, const TracerInfo* info, int tracers,
                            TracerCellIO& io) {
  TracerFault fault;
  const int n = col.layers;
  const int g = std::clamp(in.groundwaterLayer, 1, n);
  const double* q = col.q;
  const double* thetaNew = col.theta;
  const double* d = col.thickness;
  const double c = in.c;

  if (in.groundwaterModel) MoveExchangeTracer(in, col, info, tracers, io);
  for (int k = 0; k < tracers; ++k)
    for (int l = 0; l <= n; ++l) io.start[k][l] = io.value[k][l];

  const int L = TracerDeepestLayer(col, in.groundwaterLayer);

  for (int l = 1; l <= L; ++l) {
    const double A = col.theta0[l] > 0 ? col.theta0[l] * d[l] / in.dt : 0.0;
    const double D = col.D[l], B = BaseflowWithTracer(in, col, l), S = col.riverOut[l];
    // The outflows fit into the water the layer held at the start of the sub-step, which counts the water the
    // baseflow drained before the flow where it leaves in the transport (it is among the outflows, and it
    // left with the layer's own tracer). Only what goes beyond that passed through from above: counted
    // against θ0 alone, a layer the baseflow has drained of most of its water would be charged with tracer
    // of the layer above that never reaches it.
    const double held = A + B, O = D + B - q[l] + S;
    const double f = (held > 0 && O > held) ? held / O : 1.0;
    col.storageRate[l] = A;
    col.outflowFactor[l] = f;
    col.interflowScaled[l] = D * f;
    col.baseflowScaled[l] = B * f;
    col.riverOutScaled[l] = S * f;
    col.qScaled[l] = q[l] * f;
  }

  for (int k = 0; k < tracers; ++k) {
    const TracerInfo& ti = info[k];
    double* T = io.value[k];
    const double* T0 = io.start[k];
    const double m = ti.max_conc;
    const double river = k < kMaxTracers ? col.riverConcentration[k + 1] : 0.0;
    io.interflowOut[k] = 0;
    io.baseflowOut[k] = 0;
    io.exfiltrationOut[k] = 0;
    const bool conc = ti.evaporating != 0;

    double in1 = 0;  // transfer into the current layer across its top
    for (int l = 1; l <= L; ++l) {
      const double f = col.outflowFactor[l];
      const double D = col.D[l], B = BaseflowWithTracer(in, col, l), S = col.riverOut[l];
      const double Sin = col.riverIn[l];
      double In = in1, Out = 0, X = 0, Y = 0, Z = 0;
      const double V = Sin > 0 ? river * Sin * c : 0.0;

      if (!conc) {
        if (l == 1) {
          if (q[0] >= 0) {
            In = -std::min(Share(in, col, q[0], 1) * T0[1], m * q[0] * c);
          } else {
            const double surfaceOut = in.surfaceRate - q[0];
            In = std::min(surfaceOut > 0 ? (-q[0] / surfaceOut) * T0[0] : 0.0, -m * q[0] * c);
          }
        }
        if (l < n) {
          if (q[l] <= 0)
            Out = ContentOutflow(in, col, T, T0, l, -q[l], -col.qScaled[l], f, m, false);
          else
            Out = -std::min(Share(in, col, q[l], l + 1) * T0[l + 1], m * q[l] * c);
        }
        X = ContentOutflow(in, col, T, T0, l, D, col.interflowScaled[l], f, m, true);
        Y = ContentOutflow(in, col, T, T0, l, B, col.baseflowScaled[l], f, m, true);
        Z = ContentOutflow(in, col, T, T0, l, S, col.riverOutScaled[l], f, m, true);
        // Water the pack released into the layer after the flow brings its share of the store's amount on top
        // of what the flow left there: given with the layer's amount before the flow, the flow's outflows
        // would carry it off ahead of its water.
        double arrived = 0;
        if (in.arrivedFromContentStore && l <= in.arrivedLayers) {
          const double storeMm = (in.surfaceRate - std::min(q[0], 0.0)) * c;
          if (storeMm > 0) arrived = in.arrivedAfterFlow[l] * T0[0] / storeMm;
        }
        T[l] = T0[l] + In - Out - X - Y - Z + V + arrived;
        if (l == 1) T[0] -= In;
        T[0] -= arrived;
        io.interflowOut[k] += X;
        io.baseflowOut[k] += Y;
        io.exfiltrationOut[k] += Z;
      } else {
        const double cAbove = T[l - 1];  // new concentration above (surface store for layer 1)
        if (l == 1) In = q[0] >= 0 ? -q[0] * T0[1] * c : -q[0] * T0[0] * c;
        if (l < n) {
          if (q[l] > 0)
            Out = -q[l] * T0[l + 1] * c;
          else
            Out = ConcOutflow(in, T0[l], cAbove, -q[l], -col.qScaled[l], f);
        }
        X = ConcOutflow(in, T0[l], cAbove, D, col.interflowScaled[l], f);
        Y = ConcOutflow(in, T0[l], cAbove, B, col.baseflowScaled[l], f);
        Z = ConcOutflow(in, T0[l], cAbove, S, col.riverOutScaled[l], f);
        // With the groundwater model its exchange has moved with its tracer already.
        const double before = in.groundwaterModel ? col.theta0[l] * d[l] * 1000 : ConcentrationFormWater(col, l, in.dt);
        const double water = d[l] * 1000 * thetaNew[l];
        const double arrived = l <= in.arrivedLayers ? in.arrivedAfterFlow[l] * T0[0] : 0.0;
        T[l] = thetaNew[l] > 0 ? (before * T0[l] + In - Out - X - Y - Z + V + arrived) / water : 0.0;
        // Water the soil pushes up through its top joins the surface store's water with the tracer it
        // carries.
        if (l == 1 && q[0] > 0) {
          const double store = in.storeAfterFlow >= 0 ? in.storeAfterFlow : in.surfaceRate * c;
          const double up = q[0] * c;
          if (store > 0) T[0] = (T[0] * std::max(0.0, store - up) - In) / std::max(store, up);
        }
        io.interflowOut[k] += X / c;
        io.baseflowOut[k] += Y / c;
        io.exfiltrationOut[k] += Z / c;
      }
      if (fault.layer == 0 && !(Finite(In, Out, X, Y, Z) && std::isfinite(T[l]))) fault = {l, k + 1};
      in1 = Out;
    }
    // The transfer out of the deepest treated layer enters the layer below it, which the mixing takes in.
    if (L < n && !conc) T[L + 1] += in1;

    if (conc) {
      io.interflowOut[k] = in.interflowTotal > 0 ? io.interflowOut[k] / in.interflowTotal : 0.0;
      io.baseflowOut[k] = in.baseflowTotal > 0 ? io.baseflowOut[k] / in.baseflowTotal : 0.0;
      io.exfiltrationOut[k] =
          (in.groundwaterModel && in.exfiltrationTotal > 0) ? io.exfiltrationOut[k] / in.exfiltrationTotal : 0.0;
    }

    // Below the groundwater table the column's water is one well-mixed store. (Water that rose through it to
    // the surface with the groundwater model came at groundwater's concentration.)
    double W = 0;  // m
    for (int l = g; l <= n; ++l) W += thetaNew[l] * d[l];
    if (!conc) {
      double M = 0;
      for (int l = g; l <= n; ++l) M += T[l];
      if (W > 0) {
        for (int l = g; l <= n; ++l) T[l] = d[l] * thetaNew[l] * M / W;
      } else {
        // No water below the table to hold it: the tracer stays in the deepest layer.
        for (int l = g; l < n; ++l) T[l] = 0.0;
        T[n] = M;
      }
    } else {
      double M = 0;
      for (int l = g; l <= n; ++l) M += T[l] * thetaNew[l] * d[l];
      const double C = W > 0 ? M / W : 0.0;
      for (int l = g; l <= n; ++l) T[l] = C;
    }
    if (fault.layer == 0)
      for (int l = g; l <= n; ++l)
        if (!std::isfinite(T[l])) {
          fault = {l, k + 1};
          break;
        }
  }

  for (int k = 0; k < tracers; ++k) {
    if (info[k].radioactive == 0) continue;
    const double f = in.decayPower == 1 ? info[k].decayFactor : std::pow(info[k].decayFactor, in.decayPower);
    for (int l = 0; l <= n; ++l) io.value[k][l] *= f;
  }
  return fault;
}

void TracerSurfaceInput(const TracerInfo& info, bool ponding, double pondingStorage, double P, double R, double Q,
                        bool siltingToStore, double inputConc, double siltingConc, double& surface, bool decay,
                        double heldWater, double fallenWater, double fallenConc) {
  if (decay && info.radioactive != 0) surface *= info.decayFactor;
  // The water that stood on the surface brings its own tracer, not the input's: else it would make or
  // destroy tracer every time it is offered to the soil again.
  if (ponding) {
    if (info.evaporating != 0) {
      const double arriving = WeightedMean(inputConc, siltingConc, R + P, Q);
      if (heldWater > 0 || fallenWater > 0)
        surface = WeightedMean(surface, WeightedMean(fallenConc, arriving, fallenWater, Q + R + P),
                               pondingStorage + heldWater, fallenWater + Q + R + P);
      else
        surface = WeightedMean(surface, arriving, pondingStorage, Q + R + P);
    } else {
      surface += (R + P) * inputConc + Q * siltingConc;
    }
  } else {
    if (info.evaporating != 0) {
      const double arriving = siltingToStore && Q > 0 ? WeightedMean(inputConc, siltingConc, R + P, Q) : inputConc;
      const double arrivingWater = R + P + (siltingToStore ? Q : 0.0);
      if (heldWater > 0 || fallenWater > 0)
        surface = WeightedMean(surface, WeightedMean(fallenConc, arriving, fallenWater, arrivingWater), heldWater,
                               fallenWater + arrivingWater);
      else
        surface = arriving;
    } else
      surface += inputConc * (R + P) + (siltingToStore ? Q * siltingConc : 0.0);
  }
}

void TracerRisenToSurface(const TracerInfo& info, double water, double surfaceWater, double risen, double& surface) {
  if (!(water > 0)) return;
  if (info.evaporating != 0)
    surface = WeightedMean(surface, risen, std::max(0.0, surfaceWater), water);
  else
    surface += risen;
}

void TracerIntoMacropores(const SoilColumn& c, const TracerInfo* info, int tracers, double** value, double dt,
                          double storeWater) {
  if (!(storeWater > 0)) return;
  const int n = c.layers;
  for (int k = 0; k < tracers; ++k) {
    double* T = value[k];
    const double store = T[0];
    double given = 0;
    for (int j = 1; j <= n; ++j) {
      const double water = c.macropore[j] * 1000 * dt;  // mm
      if (!(water > 0)) continue;
      if (info[k].evaporating != 0) {
        const double W = ConcentrationFormWater(c, j, dt);
        if (W > 0) T[j] = (T[j] * std::max(0.0, W - water) + store * water) / W;
      } else {
        const double amount = store * water / storeWater;
        T[j] += amount;
        given += amount;
      }
    }
    T[0] -= given;
  }
}

double TracerDirectFlow(const TracerInfo& info, double D, double q0, double dtMs, double& surface) {
  if (info.evaporating != 0) return surface;
  const double M = info.max_conc;
  if (D > 0) {
    const double s = D == q0 ? 0.0 : -q0 / (D - q0) * surface;
    surface -= std::min(-M * q0 * dtMs, s);
  }
  const double direct = std::min(M * D * dtMs, surface);
  surface -= direct;
  return direct;
}
