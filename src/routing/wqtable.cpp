/*
 * Computes how water runs through a channel with flood plains over a range of discharges, and
 * sizes the delay registers that follow from the travel times. BuildWqTable replaces unusable
 * inputs, solves each row with ManningFlow, splits the channel into sub-channels and allocates
 * their storage. TableIndex then finds the row for a discharge, and WqTableBody writes the table
 * as text. The storage constants change meaning on the way: a completed table holds decay factors,
 * which StorageConstantOfFactor turns back for printing.
 */
#include "routing/wqtable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

// Solves for the velocity by repetition: velocity gives area, area gives depth and hydraulic
// radius, and these give a new velocity. The velocity passed in is the starting value and must be
// above 0, since 0 reproduces itself. With Q = 1, width 2, velocity 1, roughness 30 and root slope
// 0.0316, the first pass finds depth 0.5, radius 1/3 and about 0.46 m/s.
void ManningFlow(double Q, double width, double& depth, double& radius, double& velocity, double roughness,
                 double rootSlope, double tolerance, int maxPasses) {
  for (int pass = 0; pass < maxPasses; ++pass) {
    const double area = velocity > 0 ? Q / velocity : 0.0;  // m²
    depth = area / width;
    double next = 0;
    if (2 * depth + width > 0) {
      radius = area / (2 * depth + width);
      // A radius below 0 has no real fractional power, so the velocity becomes 0 instead.
      next = radius > 0 ? roughness * std::pow(radius, 0.66667) * rootSlope : 0.0;
    } else {
      radius = 0;
    }
    const double change = std::fabs(next - velocity);
    velocity = next;
    if (change <= tolerance) break;
  }
}

namespace {
// NaN fails the comparison too and gives the fallback.
double Positive(double value, double fallback) { return value > 0 ? value : fallback; }

// Runs one allocation of a table array; a failure reports the array's number.
template <class F>
void Allocating(int32_t number, F&& allocate) {
  try {
    allocate();
  } catch (const std::bad_alloc&) {
    throw WqAllocationError{number};
  } catch (const std::length_error&) {
    // A vector throws this, not bad_alloc, when the size asked for exceeds its maximum.
    throw WqAllocationError{number};
  }
}
}  // namespace

WqTable BuildWqTable(const ChannelParameters& given, const TableLimits& limits, int tracerCount) {
  WqTable w;
  ChannelParameters& p = w.params;
  p.storageMean = Positive(given.storageMean, 0.01);
  p.storageFlood = Positive(given.storageFlood, 0.01);
  p.widthMean = Positive(given.widthMean, 0.1);
  p.widthFlood = Positive(given.widthFlood, 0.1);
  p.depthMean = Positive(given.depthMean, 0.1);
  p.manningMean = Positive(given.manningMean, 1.0);
  p.manningFlood = Positive(given.manningFlood, 1.0);
  // Kept as the square root that ManningFlow needs; 0.0316 stands for a slope of about 0.001.
  p.slope = given.slope > 0 ? std::sqrt(given.slope) : 0.0316;
  p.channelLength = Positive(given.channelLength, 1.0);
  p.catchmentArea = Positive(given.catchmentArea, 1e-6);
  w.qmin = limits.qmin;
  w.qmax = limits.qmax;
  w.intervals = limits.intervals;
  w.subIntervals = limits.subIntervals;
  w.timeStep = limits.timeStep;
  const double dt = limits.timeStep;
  const int32_t N = int32_t(limits.intervals);
  const int32_t n = N + 1;
  w.rows = n;
  // Rows are spaced by a constant ratio: 1 to 1000 in three intervals gives a step of 2.303 and
  // the four rows 1, 10, 100 and 1000.
  w.step = std::log(limits.qmax / limits.qmin) / limits.intervals;
  int32_t number = 1017;
  // The order of this list fixes the number a failed allocation reports, 1017 to 1027, ahead of
  // the fixed numbers below.
  for (auto* a : {&w.q_spec, &w.q_mm, &w.Q, &w.v, &w.vm, &w.vf, &w.t, &w.radius_mean, &w.radius_flood, &w.dm, &w.df})
    Allocating(number++, [&] { a->assign(size_t(n) + 1, 0.0); });
  Allocating(1028, [&] { w.delta.assign(size_t(n) + 1, 0); });
  Allocating(1029, [&] { w.flood_share.assign(size_t(n) + 1, 0.0); });

  // Rows from the largest discharge down; each row's iteration starts from the velocity found for the
  // row before it, which keeps the fixed-point iteration short.
  double vm = 1.0;
  for (int32_t i = n; i >= 1; --i) {
    w.q_spec[i] = limits.qmax * std::exp(-(N + 1 - i) * w.step);
    // One l/s/km² over an hour is 0.0036 mm, and the time step is in minutes: 100 l/s/km² at 60
    // minutes gives 0.36 mm.
    w.q_mm[i] = 0.0036 * w.q_spec[i] * dt / 60.0;
    w.Q[i] = w.q_spec[i] / 1000.0 * p.catchmentArea;
    double Qm = w.Q[i], Qf = 0, hm = 0, hf = 0, rm = 0, rf = 0, vf = 0;
    ManningFlow(Qm, p.widthMean, hm, rm, vm, p.manningMean, p.slope, 0.005, 50);
    if (hm > p.depthMean) {
      // Over bank-full depth water moves to the flood plain until both stand at one level.
      vf = vm;
      for (int pass = 1; pass <= 50; ++pass) {
        // The mean of both water levels, measured from the channel bed: depths 3 and 0 with a
        // bank-full depth of 2 give 2.5.
        const double hNew = (hf + hm + p.depthMean) / 2;
        hf = hNew - p.depthMean;
        const double d = std::fabs(hm - hNew);
        // What is taken from one part is added to the other, so the sum of both discharges stays
        // that of the row.
        const double dQ = std::min(p.widthMean * d * vm, p.widthFlood * d * vf);
        if (hm > hNew) {
          Qm -= dQ;
          Qf += dQ;
        } else {
          Qm += dQ;
          Qf -= dQ;
        }
        ManningFlow(Qm, p.widthMean, hm, rm, vm, p.manningMean, p.slope, 0.005, 50);
        ManningFlow(Qf, p.widthFlood, hf, rf, vf, p.manningFlood, p.slope, 0.005, 50);
        if (std::fabs(hm - hf - p.depthMean) <= 0.01) break;
      }
    }
    const double total = Qm + Qf;
    w.vm[i] = vm;
    w.vf[i] = vf;
    w.v[i] = Qm / total * vm + Qf / total * vf;
    w.radius_mean[i] = rm;
    w.radius_flood[i] = rf;
    w.dm[i] = hm;
    w.df[i] = hf;
    w.flood_share[i] = Qf / total;
    w.t[i] = p.channelLength / w.v[i] / 3600.0;  // h
  }

  // Sub-channels: the spread of travel times within one sub-channel stays within one model step.
  // A spread that needs more sub-channels than kMaxSubchannels (a channel of almost no velocity) is marked
  // with -1 for the caller to refuse, before the count runs beyond int32 or its rows are allocated.
  int32_t count = 1;
  // Row 1 has the smallest discharge and row n the largest. Travel times of 10 h and 1.5 h with a
  // step of 60 minutes need 9 sub-channels, as 8.5 / 8 still exceeds one hour.
  const double spread = w.t[1] - w.t[n];
  if (std::isfinite(spread)) {
    if (spread / (dt / 60.0) > double(kMaxSubchannels))
      count = kMaxSubchannels + 1;
    else
      while (count <= kMaxSubchannels && w.t[1] / count > w.t[n] / count + dt / 60.0) ++count;
  }
  w.subchannels = count;
  // On this return the storage arrays are not allocated and the storage constants are not yet
  // factors, so the table is unfit for use.
  if (count > kMaxSubchannels) {
    w.buffer_length = -1;
    return w;
  }

  Allocating(1030, [&] {
    w.Qaus.assign(size_t(count) + 2, std::vector<double>(size_t(w.subIntervals) + 2, 0.0));
    w.QausFlood.assign(size_t(count) + 2, std::vector<double>(size_t(w.subIntervals) + 2, 0.0));
  });
  Allocating(1031, [&] { w.qvzuq.assign(size_t(count) + 2, 0.0); });
  Allocating(1032, [&] { w.fill_position.assign(size_t(count) + 2, 0); });
  Allocating(1033, [&] {
    w.displaced.assign(size_t(tracerCount) + 1, std::vector<double>(size_t(count) + 2, 0.0));
  });

  // The factors do not depend on the time step: exp(-1/k), not exp(-dt/k).
  p.storageMean = std::exp(-1.0 / p.storageMean);
  p.storageFlood = std::exp(-1.0 / p.storageFlood);

  int32_t largest = 0;
  for (int32_t i = 1; i <= n; ++i) {
    // Travel time through one sub-channel in sub-intervals: 3 h over 2 sub-channels with 60
    // minutes and 4 sub-intervals gives 6. The cap is needed because converting a double beyond
    // int32 is undefined.
    const double d = w.t[i] / w.subchannels / dt * 60.0 * w.subIntervals;
    w.delta[i] = std::isfinite(d) && d < 1e9 ? int32_t(d) : int32_t(1e9);
    largest = std::max(largest, w.delta[i]);
  }
  // A register beyond reach of memory is marked with -1 for the caller to refuse.
  const double length = (double(largest) + w.subIntervals) * w.subchannels;
  // The length is worked out in double, so the product cannot overflow before it is compared.
  w.buffer_length = length < double(kMaxRegisterLength) ? int32_t(length) : -1;
  return w;
}

// Takes x in mm per time step and reverses the conversion to q_mm. With the rows 1, 10, 100 and
// 1000, 50 l/s/km² gives ln(50) / 2.303 = 1.7, rounded up to row 2, the row just below it. Results
// outside the table go to its first or last row.
int32_t TableIndex(const WqTable& w, double x) {
  if (!(w.step > 0)) return 1;
  const double q = 16666.668 / w.timeStep * x;  // l/s/km²
  // The lower bound of 1e-7 keeps the logarithm finite for a discharge of 0.
  const double row = std::ceil(std::log(std::max(1e-7, q) / w.qmin) / w.step);
  if (!(row >= 1)) return 1;
  if (row > double(w.rows)) return w.rows;
  return int32_t(row);
}

// Reverses exp(-1/k): 0.6065 gives 2. A very small k underflows to factor 0 and shows as -9999; a
// very large one rounds to 1 and shows as 0.
double StorageConstantOfFactor(double factor) {
  if (!(factor > 0)) return -9999;
  if (factor == 1) return 0;
  return -1.0 / std::log(factor);
}

std::string WqTableBody(const WqTable& w) {
  const ChannelParameters& p = w.params;
  std::string s;
  char buf[256];
  // The value reaches snprintf with its own type, so each format must match the type of its
  // argument.
  auto add = [&](const char* format, auto value) {
    std::snprintf(buf, sizeof buf, format, value);
    s += buf;
  };
  s += "input parameters from the control file:\n";
  s += std::string(42, '-') + "\n";
  add("storage constant mean channel [h] : %7.2f\n", StorageConstantOfFactor(p.storageMean));
  add("storage constant flood plain [h]  : %7.2f\n", StorageConstantOfFactor(p.storageFlood));
  add("width of the mean channel [m]     : %7.2f\n", p.widthMean);
  add("width of flood plains  [m]        : %7.2f\n", p.widthFlood);
  add("depth of mean channel  [m]        : %7.2f\n", p.depthMean);
  add("Manning-coef. mean chan[m^(1/3)/s]: %7.2f\n", p.manningMean);
  add("Manning-ceof. flood pl.[m^(1/3)/s]: %7.2f\n", p.manningFlood);
  // Squared because the parameter holds the root of the slope.
  add("slope angle            [1/1]      : %7.4f\n", p.slope * p.slope);
  add("channel length         [m]        : %7.1f\n", p.channelLength);
  add("catchment area         [km^2]     : %7.2f\n", p.catchmentArea);
  add("min. spec. discharge   [l/s/km^2] : %7.1f\n", w.qmin);
  add("max. spec. discharge   [l/s/km^2] : %7.1f\n", w.qmax);
  add("intervals for w-q-table[-]        : %7.0f\n", w.intervals + 1);
  add("sub-intervals (time)   [-]        : %7d  \n", w.subIntervals);
  add("number of sub-channels            : %7.0f\n", w.subchannels);
  add("total number of storage elements  : %7d  \n", w.subIntervals + w.buffer_length);
  const std::string rule79(79, '-');
  s += rule79 + "\n";
  s += "  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q \n";
  s += "     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]\n";
  s += rule79 + "\n";
  for (int32_t i = 1; i <= w.rows; ++i) {
    std::snprintf(buf, sizeof buf, "%3d  %5.3f %6.1f %7.2f  %5.2f %5.2f %5.2f  %5.2f  %5.2f  %5.2f  %3d   %5.3f\n", i,
                  w.q_mm[i], w.q_spec[i], w.Q[i], w.dm[i], w.df[i], w.v[i], w.vm[i], w.vf[i], w.t[i], w.delta[i],
                  w.flood_share[i]);
    s += buf;
  }
  return s;
}
