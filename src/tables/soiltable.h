// The soil table: every soil type of the soil grid ("soil_types") with the layering of its column, the van
// Genuchten retention and Mualem conductivity parameters of every layer, macropore, frozen-soil and heat
// parameters, grain sizes, the silting-up parameters and the values of the TOPMODEL-type soil model.
//
// The table is an array of count + 1 entries; entry 0 is no soil type and holds count in its code. Once the
// soil grid has been checked it holds entry numbers 1..count, by which every model takes a cell's entry.
//
// Per layer the retention and conductivity curves are tabulated at 30 suctions, so that the unsaturated
// zone, which asks for them per layer, cell and sub-step, needs a short search and one interpolation.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

class DiagnosticsLog;
class modelobject;

// Points of the suction scale and of the water-content and conductivity tables of every layer.
inline constexpr int kRetentionPoints = 30;

// Suction (m) at which a layer counts as drained: drainage, deep roots and a gaining river never take a
// layer below this water content.
inline constexpr double kDrainedSuction = 3.45;

// A layer counts as saturated above this share of its saturated water content: the soil column's table
// lies in its lowest layer that is not, and groundwater takes from a column what the layers from there
// down hold, so both must draw the line at the same water content.
inline constexpr double kSaturatedShare = 0.9995;
inline bool IsSaturated(double theta, double thetaSat) { return theta > kSaturatedShare * thetaSat; }

// Tabulated curves of one layer, indices 0..30. suction: the suction scale in m (0 twice at indices 0 and
// 1); thetaAtSuction: the water content at each suction (theta_sat at 0 and 1, theta_res at 30); theta:
// the same values, searched by the conductivity lookup; relK: the relative conductivity (1 at index 1, 0
// at 30; index 0 unused).
//
// falling: checked when the table is built: from point 1 to point 30 the water contents (both copies) are
// finite and fall strictly while the suctions are finite and rise. Then a water content between theta_res
// and theta_sat lies in exactly one interval of the table, so a search may start anywhere (the *Near
// look-ups), and the suction is a continuous, non-increasing function of the water content whose slope is
// at most suctionSlope (m per unit of water content).
struct RetentionTable {
  double suction[kRetentionPoints + 1];
  double thetaAtSuction[kRetentionPoints + 1];
  double theta[kRetentionPoints + 1];
  double relK[kRetentionPoints + 1];
  bool falling = false;
  double suctionSlope = 0;
  // The water content at kDrainedSuction (ThetaFromSuction of the layer), taken once with the table: the
  // soil column asks for it per cell, sub-step and iteration.
  double drainedTheta = 0;
};

// SoilTableEntry::SuctionFromThetaNear and RelativeConductivityNear on a falling table itself, for a caller
// that keeps the tables of its layers at hand.
inline double SuctionFromThetaNear(const RetentionTable& t, double theta, int& interval);
inline double RelativeConductivityNear(const RetentionTable& t, double theta1, double theta2, int& interval);

struct SoilTableEntry {
  SoilTableEntry() = default;
  explicit SoilTableEntry(int32_t codeIn) : code(codeIn) {}

  // ---- reading
  // One line of the old format; soil-model kind 2 reads the van Genuchten part too.
  void ParseOldEntry(DiagnosticsLog* log, const std::string& line, int soilModelKind);
  // A block of "key = value;" items; the text must contain the method word "MultipleHorizons".
  // `entryKind` and `section` name the entry in the WARNING of a key no reader takes ("soil type" of
  // "[soil_table]", "snow type" of "[LayeredSnowProperties]").
  void ParseMultipleHorizons(DiagnosticsLog* log, const std::string& blockText, const char* methodWord,
                             const char* entryKind = "soil type", const char* section = "[soil_table]");
  // Per-horizon list of a key (taken at its last occurrence) into the layers of each horizon. With
  // horizons == -1 it reads the layer counts of the horizons ("layers") and sets the horizon count.
  // Returns the number of layers; throws a read failure when the value cannot be read.
  int32_t ReadHorizonList(const std::string& text, const char* key, std::vector<double>* perLayer,
                          int32_t& horizons);
  // A single value of a key at its first occurrence.
  void ReadKeyValue(const std::string& text, const char* key, double& target);
  void ReadGrainSizeDist(const std::string& text);
  // The physical range of every value read (code 29); parMGiven: Par_m was read, not derived from Par_n.
  void CheckRanges(DiagnosticsLog* log, bool parMGiven) const;

  // ---- tables
  // Suction scale, water contents and relative conductivities of a layer (readers, layers 0..n).
  void BuildRetentionTables(int layer);
  // Relative saturation, capacity and shift tables of a layer over the heads 0..lower limit for the
  // unsaturated zone's scale factor x (layers 1..n). Linear in the resolution.
  void BuildSuctionTables(int layer, double x);

  // ---- accessors (per layer, cell and sub-step: inline and free of allocation)
  double* GetKsat() { return ksat.data(); }
  // Suction in m at a water content.
  double SuctionFromTheta(int layer, double theta) const;
  // Water content at a suction in m.
  double ThetaFromSuction(int layer, double suction) const;
  // Relative conductivity at the smaller of two water contents.
  double RelativeConductivity(int layer, double theta1, double theta2) const;
  // The same two look-ups on a falling table (retention[layer].falling), bit for bit, without a branch
  // per step of the search. They try the interval of an earlier look-up first (interval: in and out, any
  // value from 0 to 29; both tables share their water contents) and are quickest where the argument moves
  // little between calls.
  double SuctionFromThetaNear(int layer, double theta, int& interval) const;
  double RelativeConductivityNear(int layer, double theta1, double theta2, int& interval) const;
  // Heat capacities of layers 1..n into result[o + i]; temperatures in degrees C; c holds at 0 degrees,
  // d at -20 degrees and below, blended linearly between.
  void LayerHeatCapacity(int o, const double* temperatures, double* result, const double* f, const double* addends,
                         double a, double b, double c, double d, const double* theta) const;
  // The same of layer i without the addend: the sensible heat capacity of its solid, water (share f liquid
  // with capacity b, the rest ice) and density a of the water at temperature t and water content theta. A
  // snow type (snowType) has no solid besides its ice, which the water's term counts.
  double SensibleHeatCapacity(int i, double t, double f, double a, double b, double c, double d,
                              double theta) const;
  // Relative saturation and capacity of layers 1..n at the pressure heads (m, negative when dry) and
  // water contents of elements o + i; nothing when heads is null. The scale factor is not used: the
  // tables were built with it. Beyond the tables' lower limit the curve they tabulate is computed itself,
  // so that it goes on without a jump at every head (the heat transport reads it at the temperature, which
  // falls below the limit in a cold winter).
  void SaturationFromSuction(int o, double* sat, double* cap, const double* heads, const double* theta,
                             double scale) const;
  // The same for layer i at one head h (m) and water content: the relative saturation, its capacity in cap.
  double SaturationAtHead(int i, double h, double theta, double& cap) const;
  // The van Genuchten curve the saturation tables of layer i hold, at a (shifted) head hs below their lower
  // limit: its relative saturation, its capacity in cap.
  double SaturationBeyondTable(int i, double hs, double& cap) const;
  // The head (m, not above 0) at which layer i with water content theta has the relative saturation v, the
  // inverse of SaturationAtHead (v in (0, 1); the wettest such head where the curve is flat).
  double HeadOfSaturation(int i, double v, double theta) const;

  const double* SatRow(int layer) const { return relSaturation.data() + size_t(layer) * size_t(resolution + 1); }
  const double* CapRow(int layer) const { return capacity.data() + size_t(layer) * size_t(resolution + 1); }
  const double* ShiftRow(int layer) const { return shift.data() + size_t(layer) * size_t(resolution + 1); }

  // ---- fields
  std::string name;  // at most 199 characters
  int32_t code = 0;  // entry 0: the number of soil types
  int32_t method = 0;  // old format: 1 = van Genuchten parameters
  double FCap = 0;
  double mSB = 0;
  double storageFraction = 0;  // (mSB - FCap) * 0.01
  double ksat_topmodel = 0;
  double suction = 0;
  int32_t tablePoints = 0;    // points of the water-content and conductivity tables (30 once parsed)
  int32_t suctionPoints = 0;  // points of the suction scale (30 once parsed)
  int32_t layerCount = 0;     // n
  int32_t horizonCount = 0;   // block format only
  std::vector<int32_t> layersPerHorizon;  // 0..horizons; index 0 holds n
  std::vector<RetentionTable> retention;  // layers 0..n
  bool fallingCurves = false;  // the tables of every layer are falling (set with the tables)
  // Per-layer values, indices 0..n (index 0 a copy of index 1 where the readers fill it).
  std::vector<double> ksat;       // saturated hydraulic conductivity
  std::vector<double> thickness;  // m
  std::vector<double> theta_sat;
  std::vector<double> theta_res;
  std::vector<double> Par_n;
  std::vector<double> Par_m;
  std::vector<double> alpha;  // 1/m
  std::vector<double> Par_tau;  // tortuosity exponent of the conductivity
  std::vector<double> k_recession;  // factor on ksat per metre below the top of the horizon
  double kReduction = 0;  // old format: factor on ksat per metre of depth
  double maxratio = 0;
  double EvapMaxDepth = 0.1;
  double MaxInterflowDepth = 0;
  double ThicknessScaling = 1;
  double totalThickness = 0;  // sum of layers 1..n, m
  double PMacroThresh = 1.0;  // m/s once read (given in mm/h)
  double MacroCapacity = 0;   // m/s once read (given in mm/h)
  double MacroDepth = 0;
  double CapacityRedu = 1.0;
  double sand = 0.3333, silt = 0.3333, clay = 0.3334;
  double stones1 = 0, stones2 = 0, stones3 = 0, stones4 = 0;
  double SU_PAR[11] = {};  // silting-up parameters SU_PAR00..SU_PAR10
  // Negative: not given, the unsaturated zone uses its own default.
  std::vector<double> DryHeatCapacity;
  std::vector<double> DryDensity;
  std::vector<double> DryThermalConduct;
  double KMinFrozenSoil = -1.0;
  // A snow type of the layered snow pack: its dry matter is its ice, whose heat capacity the water's term
  // already counts at the layer's water content, so DryHeatCapacity times DryDensity (the density of its
  // fresh snow) adds none. Counted per volume besides, it would count the ice of fresh snow twice, and heat
  // would appear or vanish whenever a layer's thickness changed at a temperature other than 0 degrees C.
  bool snowType = false;
  // How messages name the entry: "soil table code 3", or "snow type 1 of [LayeredSnowProperties]".
  std::string EntryName() const {
    return snowType ? "snow type " + std::to_string(code) + " of [LayeredSnowProperties]"
                    : "soil table code " + std::to_string(code);
  }
  double logKMinFrozenSoil = -20.0;
  double satLowerLimit = -10.0;  // lowest pressure head of the saturation tables, m
  // Layers 0..n: the scale factor the saturation tables of each were built with (BuildSuctionTables).
  std::vector<double> suctionScale;
  double reserved1 = -1.0, reserved2 = -1.0;
  int32_t resolution = 1000;  // intervals of the saturation tables
  // Layers 0..n, resolution + 1 values each, over the heads i * satLowerLimit / resolution.
  std::vector<double> relSaturation;
  std::vector<double> capacity;
  std::vector<double> shift;

private:
  void AllocateLayers(int32_t n);
  void FinishTables();
};

// Layer of the soil type that column layer j takes its values from: a soil type with fewer layers than the
// column repeats its deepest layer below.
inline int SoilLayer(const SoilTableEntry& soil, int j) { return j < soil.layerCount ? j : int(soil.layerCount); }

// Reads [soil_table] (a required section) of the reading object's control file into a new table of
// count + 1 entries (free it with delete[]). Failures end the run with codes 17, 29 or 30.
SoilTableEntry* ReadSoilTable(modelobject& reader, int soilModelKind);

// ---------------------------------------------------------------- inline lookups

namespace soiltable_detail {
// Index hi of a table falling with the index (1..points) such that x[hi] > v >= x[hi + 1].
inline int SearchFalling(const double* x, int points, double v) {
  int lo = 1, hi = points, mid = ((points - 1) >> 1) + 1;
  while (hi >= lo) {
    if (v >= x[mid])
      hi = mid - 1;
    else
      lo = mid + 1;
    mid = lo + (hi - lo) / 2;
  }
  return hi;
}

// The same index on a table falling strictly over 1..30 (RetentionTable::falling) for x[30] <= v < x[1],
// where it is the one interval that brackets v: a search of fixed steps that moves by the results of its
// comparisons instead of branching on them (index 0 is never compared).
inline int IntervalOfFalling(const double* x, double v) {
  static_assert(kRetentionPoints == 30, "the steps below cover the indices 1..29");
  int hi = 0;
  for (int step = 16; step > 0; step >>= 1) hi += x[hi + step] > v ? step : 0;
  return hi;
}
// The same, trying a guess (0..29) first, then its neighbour on the side v lies: a value that moved since
// the look-up that left the guess has mostly moved into the next interval, if at all. (v lies within
// x[30] <= v < x[1], so the neighbour of a guess from 1 to 29 is an interval of the table.)
inline int IntervalOfFalling(const double* x, double v, int guess) {
  if (x[guess] > v) {
    if (v >= x[guess + 1]) return guess;
    if (v >= x[guess + 2]) return guess + 1;
  } else if (guess > 1 && x[guess - 1] > v) {
    return guess - 1;
  }
  return IntervalOfFalling(x, v);
}
}  // namespace soiltable_detail

inline double SoilTableEntry::SuctionFromTheta(int layer, double theta) const {
  const RetentionTable& t = retention[size_t(layer)];
  const int s = suctionPoints;
  if (std::isnan(theta)) return theta;
  if (theta <= t.thetaAtSuction[s]) return t.suction[s];
  if (theta >= t.thetaAtSuction[1]) return 0.0;
  const int hi = soiltable_detail::SearchFalling(t.thetaAtSuction, s, theta);
  const double w = (theta - t.thetaAtSuction[hi + 1]) / (t.thetaAtSuction[hi] - t.thetaAtSuction[hi + 1]);
  return w * t.suction[hi] + (1 - w) * t.suction[hi + 1];
}

inline double SoilTableEntry::ThetaFromSuction(int layer, double s) const {
  const RetentionTable& t = retention[size_t(layer)];
  const int n = suctionPoints;
  if (std::isnan(s)) return s;
  if (s >= t.suction[n]) return t.thetaAtSuction[n];
  // Rising scale: hi ends at the last point below s (0 for a suction of 0 or less).
  int lo = 1, hi = n, mid = ((n - 1) >> 1) + 1;
  while (hi >= lo) {
    if (t.suction[mid] >= s)
      hi = mid - 1;
    else
      lo = mid + 1;
    mid = lo + (hi - lo) / 2;
  }
  // The first points lie 0.0005 m apart: too close to interpolate, the upper water content counts.
  const double delta = t.suction[hi + 1] - t.suction[hi];
  const double w = delta >= 0.001 ? (s - t.suction[hi]) / delta : 0.0;
  return w * t.thetaAtSuction[hi + 1] + (1 - w) * t.thetaAtSuction[hi];
}

inline double SoilTableEntry::RelativeConductivity(int layer, double theta1, double theta2) const {
  const RetentionTable& t = retention[size_t(layer)];
  const double theta = theta1 < theta2 ? theta1 : theta2;
  if (std::isnan(theta1) || std::isnan(theta2)) return std::nan("");
  if (theta < t.theta[tablePoints]) return t.relK[tablePoints];
  if (theta >= t.theta[1]) return 1.0;
  const int hi = soiltable_detail::SearchFalling(t.theta, suctionPoints, theta);
  const double w = (theta - t.theta[hi + 1]) / (t.theta[hi] - t.theta[hi + 1]);
  return w * t.relK[hi] + (1 - w) * t.relK[hi + 1];
}

inline double SoilTableEntry::SuctionFromThetaNear(int layer, double theta, int& interval) const {
  return ::SuctionFromThetaNear(retention[size_t(layer)], theta, interval);
}

inline double SoilTableEntry::RelativeConductivityNear(int layer, double theta1, double theta2, int& interval) const {
  return ::RelativeConductivityNear(retention[size_t(layer)], theta1, theta2, interval);
}

inline double SuctionFromThetaNear(const RetentionTable& t, double theta, int& interval) {
  constexpr int s = kRetentionPoints;
  if (std::isnan(theta)) return theta;
  if (theta <= t.thetaAtSuction[s]) return t.suction[s];
  if (theta >= t.thetaAtSuction[1]) return 0.0;
  const int hi = interval = soiltable_detail::IntervalOfFalling(t.thetaAtSuction, theta, interval);
  const double w = (theta - t.thetaAtSuction[hi + 1]) / (t.thetaAtSuction[hi] - t.thetaAtSuction[hi + 1]);
  return w * t.suction[hi] + (1 - w) * t.suction[hi + 1];
}

inline double RelativeConductivityNear(const RetentionTable& t, double theta1, double theta2, int& interval) {
  constexpr int s = kRetentionPoints;
  const double theta = theta1 < theta2 ? theta1 : theta2;
  if (std::isnan(theta1) || std::isnan(theta2)) return std::nan("");
  if (theta < t.theta[s]) return t.relK[s];
  if (theta >= t.theta[1]) return 1.0;
  const int hi = interval = soiltable_detail::IntervalOfFalling(t.theta, theta, interval);
  const double w = (theta - t.theta[hi + 1]) / (t.theta[hi] - t.theta[hi + 1]);
  return w * t.relK[hi] + (1 - w) * t.relK[hi + 1];
}

inline void SoilTableEntry::LayerHeatCapacity(int o, const double* temperatures, double* result, const double* f,
                                              const double* addends, double a, double b, double c, double d,
                                              const double* theta) const {
  for (int i = 1; i <= layerCount; ++i)
    result[o + i] =
        SensibleHeatCapacity(i, temperatures[o + i], f[o + i], a, b, c, d, theta[o + i]) + addends[o + i];
}

inline double SoilTableEntry::SensibleHeatCapacity(int i, double t, double f, double a, double b, double c, double d,
                                                   double theta) const {
  const double g = t >= 0 ? c : (t < -20 ? d : c + (d - c) * (t / -20.0));
  const double water = theta * a * (f * b + (1 - f) * g);
  return snowType ? water : water + DryHeatCapacity[size_t(i)] * DryDensity[size_t(i)];
}

inline double SoilTableEntry::SaturationAtHead(int i, double h, double theta, double& cap) const {
  cap = 0;
  if (h > 0) return 1;
  const double lower = satLowerLimit;
  const int r = resolution;
  const double* sh = ShiftRow(i);
  // Relative water content on the scale of the shift table; its integer part truncates toward 0.
  const double rel = (theta - theta_res[size_t(i)]) / (theta_sat[size_t(i)] - theta_res[size_t(i)]) * r;
  double sigma;
  if (!(rel > -1)) {
    sigma = std::fabs(sh[0]);
  } else if (rel >= r) {
    sigma = std::fabs(sh[r]);
  } else {
    const int k = int(rel);
    const double e = rel - k;
    sigma = std::fabs(sh[k + 1] * e + sh[k] * (1 - e));
  }
  const double hs = h + sigma;
  if (hs >= 0) return 1;
  const double q = hs * r / lower;
  int a, b;
  double e;
  if (!(q > -1)) {
    a = 0, b = 1, e = q - std::trunc(q);
  } else if (q >= r) {
    return SaturationBeyondTable(i, hs, cap);
  } else {
    const int g = int(q);
    a = g, b = g + 1, e = q - g;
  }
  const double* s = SatRow(i);
  const double* c = CapRow(i);
  cap = e * c[b] + (1 - e) * c[a];
  return e * s[b] + (1 - e) * s[a];
}

inline void SoilTableEntry::SaturationFromSuction(int o, double* sat, double* cap, const double* heads,
                                                  const double* theta, double /*scale*/) const {
  if (!heads) return;
  for (int i = 1; i <= layerCount; ++i) sat[o + i] = SaturationAtHead(i, heads[o + i], theta[o + i], cap[o + i]);
}
