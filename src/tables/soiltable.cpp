#include "tables/soiltable.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/sectionkeys.h"
#include "tables/tableread.h"

namespace {

// Suction scale of every layer, m (index 0 and 1 both 0).
constexpr double kSuctionScale[kRetentionPoints + 1] = {0,    0,    0.0005, 0.001, 0.002, 0.005, 0.007, 0.01,
                                                        0.02, 0.03, 0.05,   0.07,  0.1,   0.15,  0.2,   0.3,
                                                        0.4,  0.6,  0.8,    1.2,   1.6,   2.6,   3.45,  6.9,
                                                        20,   35,   50,     75,    100,   125,   150};

constexpr int kMaxSoilName = 199;
// More layers than any soil column needs; a count above it is a misprint, not a request for gigabytes.
constexpr int32_t kMaxLayers = 10000;

// A per-horizon list whose count of values fits neither the horizons nor a single value for all of them.
struct HorizonCountMismatch {
  const char* key;
  int32_t values;
  int32_t horizons;
};

// Marks a table falling (see RetentionTable) and finds its steepest suction slope. Parameters that make the
// curve flat somewhere (theta_sat = theta_res, a saturation that no longer changes between two suctions at
// the precision of a double) or undefined leave it not falling: its users then keep the plain look-ups.
void CheckFalling(RetentionTable& t) {
  bool falling = true;
  double slope = 0;
  for (int i = 1; i < kRetentionPoints && falling; ++i) {
    const double dTheta = t.thetaAtSuction[i] - t.thetaAtSuction[i + 1];
    const double dSuction = t.suction[i + 1] - t.suction[i];
    falling = std::isfinite(t.thetaAtSuction[i]) && std::isfinite(t.thetaAtSuction[i + 1]) &&
              std::isfinite(t.suction[i]) && std::isfinite(t.suction[i + 1]) && dTheta > 0 && dSuction > 0 &&
              t.theta[i] == t.thetaAtSuction[i] && t.theta[i + 1] == t.thetaAtSuction[i + 1];
    if (falling) slope = std::max(slope, dSuction / dTheta);
  }
  t.falling = falling && std::isfinite(slope);
  t.suctionSlope = t.falling ? slope : 0;
}

}  // namespace

// ---------------------------------------------------------------- tables

void SoilTableEntry::BuildRetentionTables(int layer) {
  RetentionTable& t = retention[size_t(layer)];
  const double ts = theta_sat[size_t(layer)], tr = theta_res[size_t(layer)];
  const double a = alpha[size_t(layer)], n = Par_n[size_t(layer)], m = Par_m[size_t(layer)];
  const double tau = Par_tau[size_t(layer)];
  for (int i = 0; i <= kRetentionPoints; ++i) t.suction[i] = kSuctionScale[i];
  t.thetaAtSuction[0] = t.theta[0] = ts;
  t.relK[0] = 1;
  for (int i = 1; i < kRetentionPoints; ++i) {
    // Relative saturation of van Genuchten and relative conductivity of Mualem at the suction.
    const double se = std::pow(1 + std::pow(a * kSuctionScale[i], n), -m);
    t.thetaAtSuction[i] = t.theta[i] = tr + (ts - tr) * se;
    t.relK[i] = std::pow(se, tau) * std::pow(1 - std::pow(1 - std::pow(se, 1 / m), m), 2);
  }
  // At the end of the scale the soil is taken as dry: residual water content, no conductivity.
  t.thetaAtSuction[kRetentionPoints] = t.theta[kRetentionPoints] = tr;
  t.relK[kRetentionPoints] = 0;
  CheckFalling(t);
  t.drainedTheta = ThetaFromSuction(layer, kDrainedSuction);
}

void SoilTableEntry::BuildSuctionTables(int layer, double x) {
  if (suctionScale.size() <= size_t(layer)) suctionScale.resize(size_t(layer) + 1, 1.0);
  suctionScale[size_t(layer)] = x;
  const int r = resolution;
  const double lower = satLowerLimit;
  double* sat = relSaturation.data() + size_t(layer) * size_t(r + 1);
  double* cap = capacity.data() + size_t(layer) * size_t(r + 1);
  double* sh = shift.data() + size_t(layer) * size_t(r + 1);
  const double a = alpha[size_t(layer)], n = Par_n[size_t(layer)], m = Par_m[size_t(layer)];
  sat[0] = 1;
  cap[0] = 0;
  double capMax = 0, headOfMax = 0;
  for (int i = 1; i <= r; ++i) {
    const double u = std::fabs(x * (i * lower / r)) * a;
    const double un = std::pow(u, n);
    sat[i] = std::pow(1 + un, -m);
    // Capacity: derivative of the relative saturation with respect to the head.
    cap[i] = m * n * a * x * std::pow(u, n - 1) * std::pow(1 + un, -1 - m);
    if (cap[i] > capMax) {
      capMax = cap[i];
      headOfMax = i * lower / r;
    }
  }
  // For each capacity level c_j = j/R of the peak, the head t_j on the dry side of the peak where the
  // capacity falls to c_j. The levels rise with j, so the index found can only move towards the peak:
  // one index walks down once over the whole table.
  int k = r - 1;
  for (int j = 0; j <= r; ++j) {
    const double target = (double(j) / r) * capMax;
    double t;
    if (cap[r] >= target) {
      t = lower;
    } else {
      while (k >= 1 && !(cap[k] >= target)) --k;
      if (k < 1) k = 0;
      const double w = (target - cap[k + 1]) / (cap[k] - cap[k + 1]);
      t = w * k * lower / r + (1 - w) * (k + 1) * lower / r;
    }
    // The shift that moves the freezing curve: none on the wet side of the peak, a smooth transition
    // down to 1.3 times the head of the peak and a constant offset beyond.
    const double hp = headOfMax;
    if (t >= hp)
      sh[j] = 0;
    else if (1.2999999999999998 * hp <= t)
      sh[j] = t - ((t - hp) * 0.1499999999999999 / (hp * 0.2999999999999998) + 1) * hp;
    else
      sh[j] = t - 1.15 * hp;
  }
}

double SoilTableEntry::SaturationBeyondTable(int i, double hs, double& cap) const {
  const size_t l = size_t(i);
  const double x = l < suctionScale.size() ? suctionScale[l] : 1.0;
  const double a = alpha[l], n = Par_n[l], m = Par_m[l];
  // As BuildSuctionTables computes the nodes, so that the curve meets the table's last node.
  const double u = std::fabs(x * hs) * a;
  const double un = std::pow(u, n);
  if (!std::isfinite(un)) {  // an infinite head: dry
    cap = 0;
    return 0;
  }
  cap = m * n * a * x * std::pow(u, n - 1) * std::pow(1 + un, -1 - m);
  return std::pow(1 + un, -m);
}

double SoilTableEntry::HeadOfSaturation(int i, double v, double theta) const {
  // The saturation rises with the head: halving the bracket finds the head to round-off. A share below the
  // one at the tables' lower limit lies beyond it, on the curve the tables hold: the bracket grows until
  // its dry end holds less.
  double dry = satLowerLimit, wet = 0, cap = 0;
  if (v > 0)
    for (int k = 0; k < 64 && !(SaturationAtHead(i, dry, theta, cap) < v); ++k) {
      wet = dry;
      dry *= 2;
    }
  const double tolerance = 1e-12 * std::fabs(dry);
  for (int k = 0; k < 200 && wet - dry > tolerance; ++k) {
    const double mid = 0.5 * (dry + wet);
    if (SaturationAtHead(i, mid, theta, cap) < v)
      dry = mid;
    else
      wet = mid;
  }
  return wet;
}

// ---------------------------------------------------------------- reading

void SoilTableEntry::AllocateLayers(int32_t n) {
  layerCount = n;
  const size_t layers = size_t(n) + 1;
  for (auto* v : {&ksat, &thickness, &theta_sat, &theta_res, &Par_n, &Par_m, &alpha, &Par_tau})
    v->assign(layers, 0.0);
  k_recession.assign(layers, 1.0);
  DryHeatCapacity.assign(layers, -1.0);
  DryDensity.assign(layers, -1.0);
  DryThermalConduct.assign(layers, -1.0);
}

void SoilTableEntry::FinishTables() {
  tablePoints = kRetentionPoints;
  suctionPoints = kRetentionPoints;
  retention.assign(size_t(layerCount) + 1, RetentionTable{});
  fallingCurves = true;
  for (int l = 0; l <= layerCount; ++l) {
    BuildRetentionTables(l);
    fallingCurves = fallingCurves && retention[size_t(l)].falling;
  }
  const size_t values = (size_t(layerCount) + 1) * size_t(resolution + 1);
  relSaturation.assign(values, 0.0);
  capacity.assign(values, 0.0);
  shift.assign(values, 0.0);
}

void SoilTableEntry::ParseOldEntry(DiagnosticsLog* log, const std::string& line, int soilModelKind) {
  auto unreadable = [&]() {
    ThrowFatal(log, 30, "FATAL: soil table code ", code, ": some values could not be read\n", line);
  };
  double ts = 0, tr = 0, a = 0, n = 0, d = 0;
  int32_t layers = 0;
  try {
    tables::LineValues values(line);
    values.Integer(code, "the code");
    name = values.Word(kMaxSoilName, "the name");
    values.Real(FCap, "FCap");
    values.Real(mSB, "mSB");
    values.Real(ksat_topmodel, "ksat_topmodel");
    values.Real(suction, "suction");
    storageFraction = (mSB - FCap) * 0.01;
    if (soilModelKind != 2) {
      CheckRanges(log, false);
      return;
    }
    values.Integer(method, "the method");
    if (method != 1) {
      *log << "FATAL: error reading soil parameters for soil type " << code
           << ": only old method 1 (van-Genuchten Parameter) is supported in Tavrel newer than 6.4.\n"
           << "Use the new soil type table format instead." << "[end-entry]";
      unreadable();
    }
    values.Real(ts, "theta_sat");
    values.Real(tr, "theta_res");
    values.Real(a, "alpha");
    values.Real(n, "Par_n");
    values.Integer(layers, "the number of layers");
    // The old format has a 5 cm top layer above layers of the given thickness: at least two layers.
    if (layers < 2 || layers > kMaxLayers) values.Refuse("the number of layers", "2 to 10000 layers");
    values.Real(d, "the thickness of the layers");
    values.Real(maxratio, "maxratio");
    values.Real(kReduction, "the k reduction");
  } catch (const tables::ItemFailure& f) {
    tables::WriteItemFailure(log, "soil table", code, f);
    unreadable();
  }
  if (d < 0.1) {
    *log << "FATAL: \nerror soil type " << code << ":\nthickness of single layers (here " << d
         << " m)\nhas to be at minimum twice as thick as the\nthickness of the top layer (here " << 0.05 << " m)"
         << "[end-entry]";
    unreadable();
  }
  AllocateLayers(layers);
  for (int i = 0; i <= layers; ++i) {
    theta_sat[size_t(i)] = ts;
    theta_res[size_t(i)] = tr;
    alpha[size_t(i)] = a;
    Par_n[size_t(i)] = n;
    Par_m[size_t(i)] = 1 - 1 / n;
    Par_tau[size_t(i)] = 0.5;
  }
  FinishTables();

  thickness[0] = d;
  thickness[1] = 0.05;
  thickness[2] = d - 0.05;
  for (int i = 3; i <= layers; ++i) thickness[size_t(i)] = d;
  totalThickness = 0;
  for (int i = 1; i <= layers; ++i) totalThickness += thickness[size_t(i)];

  // ksat falls by the factor kReduction per metre of depth of the layer centre, down to 2 m.
  const double k0 = ksat_topmodel, b = kReduction;
  ksat[1] = k0 * std::pow(b, 0.025);
  ksat[2] = k0 * std::pow(b, 0.05 + (thickness[2] - 0.05) * 0.5);
  for (int i = 3; i <= layers; ++i) {
    const double z = (i - 1.5) * d;
    ksat[size_t(i)] = z <= 2.0 ? k0 * std::pow(b, z) : ksat[size_t(i) - 1];
  }
  ksat[0] = ksat[1];
  CheckRanges(log, false);
}

// What no soil can have ends the run with code 29: a negative conductivity, a water content outside 0..1,
// a residual water content above the saturated one, a layer without thickness, a van Genuchten
// exponent that makes no retention curve (m = 1 - 1/n needs n above 1), a field capacity above the
// storage that holds it. Values whose negative means "not given" (the dry-soil heat values,
// KMinFrozenSoil) and the tortuosity exponent, which may be negative, are only finite.
void SoilTableEntry::CheckRanges(DiagnosticsLog* log, bool parMGiven) const {
  auto check = [&](const char* key, double value, const ValueRange& range, int layer = 0) {
    if (range.Contains(value)) return;
    if (layer > 0)
      ThrowFatal(log, 29, "FATAL: ", EntryName(), ": ", key, " of layer ", layer, ": ",
                 OutOfRangeText(value, range), "!");
    ThrowFatal(log, 29, "FATAL: ", EntryName(), ": ", key, ": ", OutOfRangeText(value, range), "!");
  };
  const tables::NamedValue singles[] = {
      {"FCap", FCap, Between(0, 100)},  // percent of the volume
      {"mSB", mSB, Between(FCap, 100)},
      {"ksat_topmodel", ksat_topmodel, kNonNegative},
      {"suction", suction, kNonNegative},
  };
  for (const tables::NamedValue& v : singles) check(v.key, v.value, v.range);
  if (layerCount == 0) return;  // the TOPMODEL-type soil model reads no more
  const tables::NamedValue layerSingles[] = {
      {"maxratio", maxratio, kPositive},
      {"k reduction", method == 1 ? kReduction : 1.0, kPositive},  // a factor per metre, a base of powers
      {"EvapMaxDepth", EvapMaxDepth, kNonNegative},
      {"ThicknessScaling", ThicknessScaling, kPositive},
      {"PMacroThresh", PMacroThresh, kNonNegative},
      {"MacroCapacity", MacroCapacity, kNonNegative},
      {"CapacityRedu", CapacityRedu, kNonNegative},
      {"MacroDepth", MacroDepth, kNonNegative},
      {"MaxInterflowDepth", MaxInterflowDepth, kNonNegative},
      {"KMinFrozenSoil", KMinFrozenSoil, kAnyFinite},
  };
  for (const tables::NamedValue& v : layerSingles) check(v.key, v.value, v.range);
  for (double v : SU_PAR) check("SU_PAR", v, kAnyFinite);
  for (int i = 1; i <= layerCount; ++i) {
    const size_t l = size_t(i);
    const double ts = theta_sat[l];
    check("ksat", ksat[l], kNonNegative, i);
    check("thickness", thickness[l], kPositive, i);
    check("theta_sat", ts, ValueRange{0, 1, true, false}, i);
    // A layer whose water content cannot change (theta_res = theta_sat) is a soil's; a residual content
    // above the saturated one is none, and neither is an alpha of 0 or below (1 / alpha scales every
    // suction of the layer: 0 makes them infinite).
    check("theta_res", theta_res[l], Between(0, ts), i);
    check("alpha", alpha[l], kPositive, i);
    check("Par_n", Par_n[l], parMGiven ? kPositive : Above(1), i);
    check("Par_m", Par_m[l], kPositive, i);
    check("Par_tau", Par_tau[l], kAnyFinite, i);
    if (!k_recession.empty()) check("k_recession", k_recession[l], kPositive, i);
    for (const auto& [key, values] : {std::pair{"DryHeatCapacity", &DryHeatCapacity}, std::pair{"DryDensity", &DryDensity},
                                      std::pair{"DryThermalConduct", &DryThermalConduct}})
      if (!values->empty()) check(key, (*values)[l], kAnyFinite, i);
  }
}

namespace {
// The value text of `key` found at `pos` (its last occurrence for a per-horizon list, its first for a
// single value); a key that is missing or stands without "= ...;" is a failure that names it.
std::string KeyValue(const std::string& text, const char* key, size_t pos) {
  const std::string item = std::string("\"") + key + "\"";
  const std::string form = std::string("the item \"") + key + " = ...;\"";
  if (pos == std::string::npos) throw tables::ItemFailure{item, "no such key", form};
  std::string value;
  if (!tables::ItemValue(text, pos, value)) throw tables::ItemFailure{item, tables::FoundText(text, pos), form};
  return value;
}
}  // namespace

int32_t SoilTableEntry::ReadHorizonList(const std::string& text, const char* key, std::vector<double>* perLayer,
                                        int32_t& horizons) {
  const std::string value = KeyValue(text, key, FindKey(text, key, KeyForm::Items, true));
  if (horizons == -1)
    return tables::ReadItem(key, value, "whole numbers of layers, one per horizon (10000 at most in all)",
                            [&](const std::string& v) {
                              tables::NumberCursor numbers(v);
                              std::vector<std::string> items;
                              horizons = int32_t(SplitString(v, "\t ;,", items, false));
                              if (horizons < 1) throw tables::ItemFailure{};
                              layersPerHorizon.assign(size_t(horizons) + 1, 0);
                              int32_t n = 0;
                              for (int h = 1; h <= horizons; ++h) {
                                int32_t count = 0;
                                if (!numbers.Next(count) || count < 0) throw tables::ItemFailure{};
                                layersPerHorizon[size_t(h)] = count;
                                n += count;
                                if (n > kMaxLayers) throw tables::ItemFailure{};
                              }
                              layersPerHorizon[0] = n;
                              return n;
                            });
  // One value per horizon, or a single one for every horizon. Any other count is a misprint: a list one
  // short would give the last horizon the value of the one above it (a profile 0.75 m shallower for a
  // missing thickness), a value too many would belong to a horizon that is not there.
  const std::vector<double> values =
      tables::ReadItem(key, value, "numbers, one per horizon or one for all", [](const std::string& v) {
        tables::NumberCursor numbers(v);
        std::vector<double> read;
        for (double x = 0; numbers.Next(x);) read.push_back(x);
        if (read.empty()) throw tables::ItemFailure{};
        return read;
      });
  if (values.size() != 1 && values.size() != size_t(horizons))
    throw HorizonCountMismatch{key, int32_t(std::min<size_t>(values.size(), INT32_MAX)), horizons};
  size_t layer = 1;
  for (int h = 1; h <= horizons; ++h) {
    const double v = values[values.size() == 1 ? 0 : size_t(h) - 1];
    for (int32_t i = 0; i < layersPerHorizon[size_t(h)]; ++i) (*perLayer)[layer++] = v;
  }
  (*perLayer)[0] = (*perLayer)[1];
  return int32_t(layer - 1);
}

void SoilTableEntry::ReadKeyValue(const std::string& text, const char* key, double& target) {
  const std::string value = KeyValue(text, key, FindKey(text, key, KeyForm::Items));
  target = tables::ReadItem(key, value, "a finite number", [](const std::string& v) {
    tables::NumberCursor numbers(v);
    double x = 0;
    if (!numbers.Next(x)) throw tables::ItemFailure{};
    return x;
  });
}

void SoilTableEntry::ReadGrainSizeDist(const std::string& text) {
  const std::string value = KeyValue(text, "GrainSizeDist", FindKey(text, "GrainSizeDist", KeyForm::Items));
  tables::ReadItem("GrainSizeDist", value, "seven fractions: sand, silt, clay, stones1 to stones4",
                   [&](const std::string& v) {
                     tables::NumberCursor numbers(v);
                     for (double* f : {&sand, &silt, &clay, &stones1, &stones2, &stones3, &stones4})
                       if (!numbers.Next(*f)) throw tables::ItemFailure{};
                     return 0;
                   });
}

namespace {
// Every key a block of horizons is read for.
const std::vector<std::string>& SoilBlockKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"layers", "thickness", "ksat", "theta_sat", "theta_res", "alpha", "Par_n",
                                  "Par_m", "Par_tau", "k_recession", "EvapMaxDepth", "ThicknessScaling",
                                  "GrainSizeDist"};
    char key[20];
    for (int p = 0; p <= 10; ++p) {
      std::snprintf(key, sizeof key, "SU_PAR%.02d", p);
      k.push_back(key);
    }
    for (const char* more : {"PMacroThresh", "MacroCapacity", "CapacityRedu", "MacroDepth", "DryHeatCapacity",
                             "DryDensity", "DryThermalConduct", "KMinFrozenSoil", "maxratio", "FCap", "mSB",
                             "ksat_topmodel", "suction", "MaxInterflowDepth"})
      k.push_back(more);
    return k;
  }();
  return keys;
}
}  // namespace

void SoilTableEntry::ParseMultipleHorizons(DiagnosticsLog* log, const std::string& blockText,
                                           const char* methodWord, const char* entryKind, const char* section) {
  if (blockText.find(methodWord) == std::string::npos || std::strcmp(methodWord, "MultipleHorizons") != 0)
    ThrowFatal(log, 29, "FATAL: soil table definition method unknown ", blockText);
  std::string text = blockText;
  // A snow type's failures name the snow type: its code is no code of the soil table.
  snowType = std::strcmp(section, "[LayeredSnowProperties]") == 0;
  try {
    if (!tables::ReadCodeAndName(text, code, name, kMaxSoilName))
      throw tables::ItemFailure{"its start", "\"" + text.substr(0, text.find_first_of("\r\n")) + "\"",
                                "the code (a whole number) and the name of the soil type"};
    const size_t brace = text.find('{');
    if (brace == std::string::npos)
      throw tables::ItemFailure{"its block", "none", "the \"{\" that opens the keys after the code and name"};
    text.erase(0, brace);
    // A key the block does not know (a misspelt "EvapMaxDept") would leave its value at the default unseen.
    // The lists per horizon are read from their last statement, the single values from their first.
    static const std::vector<std::string> kHorizonLists = {
        "layers", "ksat",  "theta_sat", "theta_res",       "alpha",      "Par_n",             "thickness",
        "Par_tau", "Par_m", "k_recession", "DryHeatCapacity", "DryDensity", "DryThermalConduct"};
    UnreadKeys(log, std::string(entryKind) + " " + std::to_string(code) + " (" + name + ") of " + section,
               SoilBlockKeys())
        .Unknown(text, KeyForm::Items, kHorizonLists);
    auto has = [&](const char* key) { return FindKey(text, key, KeyForm::Items) != std::string::npos; };

    int32_t horizons = -1;
    const int32_t n = ReadHorizonList(text, "layers", nullptr, horizons);
    if (n < 1)
      throw tables::ItemFailure{"\"layers\"", tables::FoundText(text, FindKey(text, "layers", KeyForm::Items, true)),
                                "one layer at least"};
    horizonCount = horizons;
    AllocateLayers(n);
    ReadHorizonList(text, "ksat", &ksat, horizons);
    ReadHorizonList(text, "theta_sat", &theta_sat, horizons);
    ReadHorizonList(text, "theta_res", &theta_res, horizons);
    ReadHorizonList(text, "alpha", &alpha, horizons);
    ReadHorizonList(text, "Par_n", &Par_n, horizons);
    ReadHorizonList(text, "thickness", &thickness, horizons);
    EvapMaxDepth = thickness[1];  // the unscaled top layer, unless given
    if (has("EvapMaxDepth")) ReadKeyValue(text, "EvapMaxDepth", EvapMaxDepth);
    ThicknessScaling = 1;
    if (has("ThicknessScaling")) ReadKeyValue(text, "ThicknessScaling", ThicknessScaling);
    if (ThicknessScaling != 1) {
      *log << "INFO: Soil layers for landuse " << code << " will be scaled by a factor of " << ThicknessScaling
           << "[end-entry]";
      for (double& t : thickness) t *= ThicknessScaling;
    }
    totalThickness = 0;
    for (int i = 1; i <= n; ++i) totalThickness += thickness[size_t(i)];

    if (has("GrainSizeDist")) {
      ReadGrainSizeDist(text);
      const char* fault = nullptr;
      if (!(sand > 0))
        fault = "FATAL: Grainsize distribution: fraction of sand must be > 0 \nsoil type: ";
      else if (!(silt >= 0 && clay >= 0 && stones1 >= 0 && stones2 >= 0 && stones3 >= 0 && stones4 >= 0))
        fault = "FATAL: Grainsize distribution: all grain size fractions must be >= 0 (sand must be >0)\nsoil type: ";
      else if (!(std::fabs(sand + silt + clay + stones1 + stones2 + stones3 + stones4 - 1.0) <= 0.0001))
        fault = "FATAL: Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) must be 1.0\n"
                " soil type: ";
      if (fault) {
        *log << fault << code << "\n" << text << "[end-entry]";
        throw tables::ItemFailure{};  // the entry above says why
      }
    }
    for (int p = 0; p <= 10; ++p) {
      char key[20];  // room for any int, which the compiler cannot bound here
      std::snprintf(key, sizeof key, "SU_PAR%.02d", p);
      SU_PAR[p] = 0;
      if (has(key)) ReadKeyValue(text, key, SU_PAR[p]);
    }
    if (has("Par_tau")) ReadHorizonList(text, "Par_tau", &Par_tau, horizons);
    else Par_tau.assign(size_t(n) + 1, 0.5);
    if (has("k_recession")) ReadHorizonList(text, "k_recession", &k_recession, horizons);
    PMacroThresh = 1000;
    if (has("PMacroThresh")) ReadKeyValue(text, "PMacroThresh", PMacroThresh);
    MacroCapacity = 0;
    if (has("MacroCapacity")) ReadKeyValue(text, "MacroCapacity", MacroCapacity);
    CapacityRedu = 1.0;
    if (has("CapacityRedu")) ReadKeyValue(text, "CapacityRedu", CapacityRedu);
    MacroDepth = 1.0;
    if (has("MacroDepth")) ReadKeyValue(text, "MacroDepth", MacroDepth);
    if (has("DryHeatCapacity")) ReadHorizonList(text, "DryHeatCapacity", &DryHeatCapacity, horizons);
    if (has("DryDensity")) ReadHorizonList(text, "DryDensity", &DryDensity, horizons);
    if (has("DryThermalConduct")) ReadHorizonList(text, "DryThermalConduct", &DryThermalConduct, horizons);
    if (has("KMinFrozenSoil")) {
      ReadKeyValue(text, "KMinFrozenSoil", KMinFrozenSoil);
      logKMinFrozenSoil = KMinFrozenSoil > 0 ? std::log(KMinFrozenSoil) : -27.631;
    }
    maxratio = 1000.0;
    if (has("maxratio")) ReadKeyValue(text, "maxratio", maxratio);
    FCap = 25;
    if (has("FCap")) ReadKeyValue(text, "FCap", FCap);
    mSB = 35;
    if (has("mSB")) ReadKeyValue(text, "mSB", mSB);
    ksat_topmodel = 0.00001;
    if (has("ksat_topmodel")) ReadKeyValue(text, "ksat_topmodel", ksat_topmodel);
    suction = 300;
    if (has("suction")) ReadKeyValue(text, "suction", suction);
    if (has("Par_m")) {
      ReadHorizonList(text, "Par_m", &Par_m, horizons);
    } else {
      for (int i = 0; i <= n; ++i) Par_m[size_t(i)] = Par_n[size_t(i)] != 0 ? 1 - 1 / Par_n[size_t(i)] : 0.0;
    }
    MaxInterflowDepth = 2;
    if (has("MaxInterflowDepth")) ReadKeyValue(text, "MaxInterflowDepth", MaxInterflowDepth);

    CheckRanges(log, has("Par_m"));
    // Macropore values are given in mm/h and kept in m/s.
    PMacroThresh /= 3600000.0;
    MacroCapacity /= 3600000.0;
    storageFraction = (mSB - FCap) * 0.01;
    FinishTables();

    // ksat falls within each horizon by k_recession per metre below the horizon's top, evaluated at the
    // layer centre, down to the depth of interflow; deeper layers keep their ksat.
    double centre = 0, fromTop = 0;
    int layer = 0;
    bool deep = false;
    for (int h = 1; h <= horizonCount && !deep; ++h) {
      for (int32_t j = 0; j < layersPerHorizon[size_t(h)]; ++j) {
        ++layer;
        const double here = thickness[size_t(layer)];
        centre = layer == 1 ? here / 2 : centre + (thickness[size_t(layer) - 1] + here) / 2;
        fromTop = j == 0 ? here / 2 : fromTop + (thickness[size_t(layer) - 1] + here) / 2;
        if (centre > MaxInterflowDepth) {
          deep = true;
          break;
        }
        ksat[size_t(layer)] *= std::pow(k_recession[size_t(layer)], fromTop);
      }
    }
  } catch (const tables::ItemFailure& f) {
    tables::WriteItemFailure(log, EntryName(), f);
    ThrowFatal(log, 29, "FATAL: ", snowType ? EntryName() : "Soil table code " + std::to_string(code),
               ": some values could not be read\n", text);
  } catch (const HorizonCountMismatch& m) {
    ThrowFatal(log, 30, "FATAL: ", EntryName(), ": \"", m.key, "\" holds ", m.values,
               m.values == 1 ? " value" : " values", " for ", m.horizons, m.horizons == 1 ? " horizon" : " horizons",
               " (\"layers\" has one count per horizon): give one value per horizon, or a single value for all "
               "of them!");
  }
}

namespace {
// The TOPMODEL-type soil model reads four values of a soil type. A block of horizons, as the Richards
// columns read it, holds them only where its keys are written: without them the block's defaults (25 and
// 35 vol-%, 1e-5 m/s, 300) would stand for values the control file does not hold.
void RequireTopmodelKeys(DiagnosticsLog* log, const std::string& block, int32_t entry, const std::string& firstLine) {
  std::string missing;
  const size_t brace = block.find('{');
  for (const char* key : {"FCap", "mSB", "ksat_topmodel", "suction"})
    if (brace == std::string::npos || FindKey(block.substr(brace), key, KeyForm::Items) == std::string::npos)
      missing += std::string(missing.empty() ? "" : ", ") + key;
  if (missing.empty()) return;
  ThrowFatal(log, 29, "FATAL: [soil_table], soil type ", entry, " (\"", firstLine,
             "\"): tavreltkz reads a soil type as one line: code, name, FCap (vol-%), mSB (vol-%), ksat_topmodel "
             "(m/s) and suction; this is a block of horizons without ", missing,
             " (a soil table of tavrelrzo?): write the soil type as that line, or give these keys in its block");
}
}  // namespace

SoilTableEntry* ReadSoilTable(modelobject& reader, int soilModelKind) {
  DiagnosticsLog* log = reader.log;
  reader.SeekKeyword("[soil_table]", true);
  FILE* file = reader.controlFile;
  int32_t count = 0;
  reader.ReadValue(file, "%d", &count, "number of soil types");
  // Every entry takes at least a line of the file: a count the file cannot hold is no valid count.
  if (count < 0 || !tables::CountFitsFile(file, count)) reader.ControlFileError("[soil_table]", "a valid number of soil types ");
  std::unique_ptr<SoilTableEntry[]> table(new SoilTableEntry[size_t(count) + 1]);
  table[0].code = count;
  for (int32_t k = 1; k <= count; ++k) table[size_t(k)].code = k;

  std::string line;
  tables::CodeRegister codes;
  for (int32_t k = 1; k <= count; ++k) {
    const std::string entry = "soil type " + std::to_string(k);
    tables::ReadEntryLine(reader, "[soil_table]", entry, line);
    SoilTableEntry& e = table[size_t(k)];
    const bool block = line.find("MultipleHorizons") != std::string::npos ||
                       line.find("method") != std::string::npos || line.find('{') != std::string::npos;
    if (block) {
      const std::string firstLine = line.substr(0, line.find_last_not_of("\r\n") + 1);
      tables::ReadToClosingBrace(reader, "[soil_table]", entry, line);
      if (soilModelKind != 2) RequireTopmodelKeys(log, line, k, firstLine);
      e.ParseMultipleHorizons(log, line, "MultipleHorizons");
    } else {
      e.ParseOldEntry(log, line, soilModelKind);
    }
    if (const int32_t earlier = codes.Add(e.code, k))
      ThrowFatal(log, 30, "FATAL: soil type ", e.code, " is given twice in [soil_table] (entries ", earlier, " and ",
                 k, ")!");
    if (k > 1 && e.layerCount != table[size_t(k) - 1].layerCount) {
      const SoilTableEntry& before = table[size_t(k) - 1];
      ThrowFatal(log, 30, "FATAL: the numbers of soil layers has to be equal for all soil types\n(here: soil type ",
                 e.code, ": ", e.layerCount, " layers, but soil type ", before.code, ": ", before.layerCount,
                 " layers)\n\n");
    }
  }
  tables::WarnEntryAfterTable(reader, "[soil_table]", count, "soil types");
  return table.release();
}
