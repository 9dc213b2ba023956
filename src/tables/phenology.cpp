#include "tables/phenology.h"

#include <algorithm>
#include <cmath>

#include "tables/landusetable.h"

namespace {

// Suction at the driest point of the soil tables, in the unit of HReduDry.
constexpr double kDriestSuction = 150.0;
// Stage days above the stages of the cell's land use hold the nodata value.
constexpr double kNodataValue = -9999.0;
// Days in a row below the xylem-stop temperature after which leaves fall.
constexpr double kColdDaysForLeafFall = 5;

double Increment(const LanduseTableEntry& e, double raw, double waterStress) {
  const double factor = e.GetStressFactorDynPhen();
  return factor > 0 ? raw * (1.0 + waterStress * factor) : raw;
}

// The stages the cell's state can address: 1..n of the entry, within the stack.
int StageCount(const LanduseTableEntry& e, const PhenologyCell& cell) {
  return cell.stageDays ? std::min(e.GetFixpointCount(), cell.stageLevels) : 0;
}

// The first stage that has not passed (1..n).
int StageWalk(const double* S, int n, int32_t d) {
  int m = 1;
  while (m < n && d > S[m] && S[m] > 0 && S[m + 1] > kNodataValue + 1) ++m;
  return m;
}

// The vegetation starts on day d at stage m; the stage after it is due its table distance later.
void StartStage(const LanduseTableEntry& e, double* S, int n, int m, int32_t d) {
  S[m] = d;
  if (m < n) S[m + 1] = d + e.GetJulDay(m + 1);
}

void RuleOfMethod3(const LanduseTableEntry& e, int32_t d, const PhenologyWeather& w, PhenologyCell& c) {
  double& F = *c.forcingSum;
  double& P = *c.startDay;
  const int n = StageCount(e, c);
  if (P < 0 && d >= e.GetDp1T1Dorm()) {
    F += Increment(e, SigmoidForcing(w.temperature, e.GetDp1TBf()), w.waterStress);
    if (F > e.GetFStar()) {
      P = d;
      if (n > 0 && (e.GetMethod() == 5 || e.GetMethod() == 6)) StartStage(e, c.stageDays, n, StageWalk(c.stageDays, n, d), d);
    }
  }
  if (d == e.GetJdResetTStart()) {
    F = 0;
    P = -1;
    if (c.leafFallDay) *c.leafFallDay = 0;
    for (int i = 1; i <= n; ++i) {
      const bool forcingStage = e.GetMethod() == 5 && e.GetForcingThreshold(i) >= 0 && d < e.GetJulDay(i);
      c.stageDays[i] = forcingStage ? -1 : e.GetJulDay(i);
    }
  }
}

void RuleOfMethod4(const LanduseTableEntry& e, int32_t d, const PhenologyWeather& w, PhenologyCell& c) {
  double& F = *c.forcingSum;
  double& P = *c.startDay;
  double& K = *c.chillingSum;
  if (P < 0 && d >= e.GetDp2T1Dorm()) {
    F += Increment(e, SigmoidForcing(w.temperature, e.GetDp2TBf()), w.waterStress);
    if (F > *c.forcingThreshold) P = d;
  }
  if (d >= e.GetDp2T0Dorm() || d < e.GetDp2T1Dorm())
    K += ChillingUnit(w.temperature, e.GetDp2Offset1(), e.GetDp2TBc(), e.GetDp2Offset2());
  if (d == e.GetJdResetTStart()) {
    F = 0;
    P = -1;
  }
  // The chilling sum restarts the day before dormancy begins; the threshold follows from it the day
  // before forcing may begin.
  if (e.GetDp2T0Dorm() == d + 1) K = 0;
  if (e.GetDp2T1Dorm() == d + 1) *c.forcingThreshold = e.GetDp2ParA() * std::exp(e.GetDp2ParB() * K);
}

void RuleOfMethod5(const LanduseTableEntry& e, int32_t d, const PhenologyWeather& w, PhenologyCell& c) {
  double& F = *c.forcingSum;
  const int n = StageCount(e, c);
  double* S = c.stageDays;
  if (n > 0) {
    const int m = StageWalk(S, n, d);
    // The table day of a forcing stage is the latest day on which it begins.
    if (e.GetForcingThreshold(m) > 0 && d >= e.GetJulDay(m)) {
      S[m] = e.GetJulDay(m);
      S[0] = e.GetForcingThreshold(m);
    }
    // A linear degree-day forcing.
    F += Increment(e, w.temperature > e.GetDp1TBf() ? w.temperature - e.GetDp1TBf() : 0.0, w.waterStress);
    const double threshold = e.GetForcingThreshold(m);
    if (S[m] < 0 && threshold <= F) {
      S[m] = d;
      S[0] = threshold;
    }
  } else {
    F += Increment(e, w.temperature > e.GetDp1TBf() ? w.temperature - e.GetDp1TBf() : 0.0, w.waterStress);
  }
  if (d == 1) {
    F = 0;
    if (n > 0) {
      S[0] = 0;
      for (int i = 1; i <= n; ++i)
        S[i] = (e.GetForcingThreshold(i) >= 0 && e.GetJulDay(i) > 1) ? -1 : e.GetJulDay(i);
    }
  }
}

void RuleOfMethod6(const LanduseTableEntry& e, int32_t d, const PhenologyWeather& w, PhenologyCell& c) {
  double& F = *c.forcingSum;
  double& P = *c.startDay;
  double& K = *c.chillingSum;
  const int n = StageCount(e, c);
  double* S = c.stageDays;
  if (P < 0 && d >= e.GetDp4T1Dorm()) {
    const int m = n > 0 ? StageWalk(S, n, d) : 0;
    F += Increment(e, w.temperature >= e.GetDp4T1() ? w.temperature - e.GetDp4T1() : 0.0, w.waterStress);
    if (F > *c.forcingThreshold) {
      P = d;
      if (n > 0) StartStage(e, S, n, m, d);
    }
  }
  // Chilling days.
  if (d >= e.GetDp4T0Dorm() || P < 0) K += w.temperature <= e.GetDp4T0() ? 1 : 0;
  if (d == e.GetJdResetTStart()) {
    F = 0;
    P = -1;
    if (c.leafFallDay) *c.leafFallDay = 0;
    for (int i = 1; i <= n; ++i) S[i] = e.GetJulDay(i);
  }
  if (e.GetDp4T0Dorm() == d + 1) K = 0;
  if (d >= e.GetDp4T1Dorm() - 1 && P < 0)
    *c.forcingThreshold = K > 0 ? e.GetDp4ParA() + e.GetDp4ParB() * std::log(K) : e.GetDp4ParA();
  if (d < e.GetDp4TXs1()) return;

  // Leaf fall: after five days in a row below the xylem-stop temperature, or on the day of its stage.
  if (!c.leafFallDay || *c.leafFallDay > 0 || !(P > 0)) return;
  double coldDays = c.coldDays ? *c.coldDays : 0;
  coldDays = w.movingMean7 < e.GetDp4TXylstop() ? coldDays + 1 : 0;
  if (c.coldDays) *c.coldDays = coldDays;
  const int k = e.GetDp4Spslf();
  const double D = (k >= 0 && k <= e.GetFixpointCount()) ? e.GetJulDay(k) : -1;
  if (coldDays >= kColdDaysForLeafFall || d >= D) {
    if (n > 0 && k >= 0 && k <= n) {
      // The stage after leaf fall keeps its distance from it; it is moved only where it exists.
      if (k + 1 <= n) S[k + 1] = S[k + 1] + d - S[k];
      S[k] = d;
      for (int i = 1; i <= k - 1; ++i)
        if (S[i] > d || S[i] < 0 || S[i] < S[i - 1]) S[i] = d - 1;
    }
    *c.leafFallDay = d;
  }
}

}  // namespace

double SigmoidForcing(double T, double base) {
  return T > base ? 28.4 / (1.0 + std::exp(-0.185 * (T - base - 18.4))) : 0.0;
}

double WaterStressFactor(double suction, double hReduDry) {
  if (!(suction >= hReduDry)) return 0.0;
  // A land use whose stress begins at the driest point itself is fully stressed there.
  if (hReduDry >= kDriestSuction) return 1.0;
  return (suction - hReduDry) / (kDriestSuction - hReduDry);
}

double ChillingUnit(double T, double offset1, double optimum, double offset2) {
  if (T <= offset1) return 0;
  if (T <= optimum) return offset2 > T ? (T - offset1) / (optimum - offset1) : 0.0;
  return offset2 > T ? (T - offset2) / (optimum - offset2) : 0.0;
}

void ClearFirstSeasonOnDormancy(LanduseTableEntry& e, int32_t day) {
  if ((e.GetMethod() == 4 && e.GetDp2T0Dorm() == day) || (e.GetMethod() == 6 && e.GetDp4T0Dorm() == day))
    e.SetFirstSeasonFlag(false);
}

void PhenologyStep(const LanduseTableEntry& e, int32_t day, const PhenologyWeather& weather, PhenologyCell& cell) {
  const int method = e.GetMethod();
  if (method < 3 || method > 6) return;
  if (method == 3 || ((method == 4 || method == 6) && e.GetFirstSeasonFlag()))
    RuleOfMethod3(e, day, weather, cell);
  else if (method == 4)
    RuleOfMethod4(e, day, weather, cell);
  else if (method == 5)
    RuleOfMethod5(e, day, weather, cell);
  else
    RuleOfMethod6(e, day, weather, cell);
}
