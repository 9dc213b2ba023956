// Water-level/discharge tables of a routing channel: a rectangular mean channel with a flood plain beside
// it, the discharge split between them by equal water levels, and from the velocities the travel time,
// the number of sub-channels and the delay of each sub-channel in sub-intervals of the model step.
// Plain kernels: no registry, file or log access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A channel register is shorter than kMaxRegisterLength positions per tracer row and column (80 MB), and
// an element has at most kMaxSubchannels sub-channels (a spread of travel times of 100,000 steps; each
// sub-channel keeps its own rows of outflows).
inline constexpr int32_t kMaxRegisterLength = 10000000;
inline constexpr int32_t kMaxSubchannels = 100000;

// The ten channel parameters of a routing element in the order a description gives them. Values of 0 or
// below are replaced by the defaults when the table is built.
struct ChannelParameters {
  double storageMean = 0;   // h; replaced by the factor exp(-1/k) once the table is built
  double storageFlood = 0;  // h; likewise
  double widthMean = 0;     // m
  double widthFlood = 0;    // m
  double depthMean = 0;     // m, bank-full depth of the mean channel
  double manningMean = 0;   // m^(1/3)/s (Strickler coefficient)
  double manningFlood = 0;  // m^(1/3)/s
  double slope = 0;         // 1/1; kept as its square root
  double channelLength = 0; // m
  double catchmentArea = 0; // km²
};

// Table limits shared by all elements of the routing model.
struct TableLimits {
  double qmin = 0;       // smallest specific discharge, l/s/km²
  double qmax = 0;       // largest specific discharge, l/s/km²
  double intervals = 0;  // N; the table has N + 1 rows (N truncated where it counts rows)
  int32_t subIntervals = 1;
  double timeStep = 0;   // minutes
};

// The table and the channel state of one element. Row arrays are indexed 1..N+1 (entry 0 unused),
// sub-channel arrays 1..subchannels, sub-interval arrays 1..n_sub.
struct WqTable {
  int32_t rows = 0;  // N + 1
  double step = 0;   // ln(qmax/qmin) / N
  double qmin = 0, qmax = 0, intervals = 0;
  int32_t subIntervals = 1;
  double timeStep = 0;  // minutes
  ChannelParameters params;  // after defaults; storage constants hold exp(-1/k), slope its square root

  std::vector<double> q_spec, q_mm, Q, v, vm, vf, t, radius_mean, radius_flood, dm, df, flood_share;
  std::vector<int32_t> delta;
  double subchannels = 0;  // a whole number
  int32_t buffer_length = 0;  // -1 when the delays need a register longer than kMaxRegisterLength or more
                              // sub-channels than kMaxSubchannels

  // Channel state.
  std::vector<int32_t> fill_position;               // per sub-channel
  std::vector<double> qvzuq;                        // per sub-channel: flood share of the previous step
  std::vector<std::vector<double>> Qaus;            // [sub-channel][sub-interval]: outflow of both storages
  // [sub-channel][sub-interval]: the flood plain's part of Qaus. Each storage releases from its own
  // content (content = c / (1 - c) * its outflow), so the two parts are kept apart.
  std::vector<std::vector<double>> QausFlood;
  std::vector<std::vector<double>> displaced;       // [tracer row][sub-channel]

  int32_t SubchannelCount() const { return int32_t(subchannels); }
  // Register positions of one sub-channel's block.
  int32_t BlockLength() const { return subIntervals + delta[1]; }
  // Positions of the channel register: 1..buffer_length + n_sub.
  int32_t RegisterLength() const { return buffer_length + subIntervals; }
};

// Velocity of a rectangular channel for a discharge by fixed-point iteration of Manning-Strickler's
// formula; velocity is the start value in and the result out. The exponent is 0.66667, not exactly 2/3.
void ManningFlow(double Q, double width, double& depth, double& radius, double& velocity, double roughness,
                 double rootSlope, double tolerance, int maxPasses);

// A table array that could not be allocated, by its number in allocation order: 1017 q_spec, 1018 q_mm,
// 1019 Q, 1020 v, 1021 vm, 1022 vf, 1023 t, 1024 radius_mean, 1025 radius_flood, 1026 dm, 1027 df,
// 1028 delta, 1029 flood_share, 1030 the storage outflows (Qaus and its flood plain part), 1031 qvzuq,
// 1032 fill_position, 1033 the displaced rows.
struct WqAllocationError {
  int32_t number = 0;
};

// Builds the table of one element: defaults applied, rows from qmin to qmax, sub-channels, delays,
// storage factors, state arrays allocated for rows 0..tracerCount. A failed allocation throws
// WqAllocationError.
WqTable BuildWqTable(const ChannelParameters& given, const TableLimits& limits, int tracerCount);

// Table row for a discharge x in mm per model step: closed form, no search; 1..N+1.
int32_t TableIndex(const WqTable& table, double x);

// Storage constant in hours back from its factor (0 for a factor of 1, -9999 for one not positive).
double StorageConstantOfFactor(double factor);

// Text of a table file without its title line.
std::string WqTableBody(const WqTable& table);

// Depth in mm per model step over `area` km² and discharge in m³/s: dt in minutes. One m³/s over a minute is
// 60 m³, 0.06 mm over a km². Both ways use the one factor, so that a depth turned into a discharge and back
// is the depth again to round-off (a rounded inverse such as 16.6666667 would leave 2e-9 of every round trip).
inline constexpr double kMillimetresPerCubicMetrePerSecond = 0.06;  // mm·km² per m³/s and minute
inline double ToMillimetresOf(double m3s, double area, double dt) {
  return m3s * kMillimetresPerCubicMetrePerSecond * dt / area;
}
inline double ToCubicMetresPerSecondOf(double mm, double area, double dt) {
  return mm * area / (kMillimetresPerCubicMetrePerSecond * dt);
}
