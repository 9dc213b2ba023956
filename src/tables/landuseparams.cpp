// Evaluation of the land-use parameters for a day and a cell. Nothing here allocates or writes to the
// entry: sub-models call these from parallel cell loops on entries shared by all threads.
#include "tables/landuseparams.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>

#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "tables/landusetable.h"

namespace {

// The value of an entry that has no rows (never read from the table).
constexpr double kNoValue = -9999.0;

// trunc toward zero, held within a range whose sums cannot overflow 32 bits (NaN goes low), so that an
// absurd elevation or start day fails the range check instead of wrapping around.
inline double Saturated(double v) {
  // The test is negated because a NaN compares false with everything and would pass a plain v <=
  // -1.0e9.
  if (!(v > -1.0e9)) return -1.0e9;
  return std::trunc(std::min(v, 1.0e9));
}

// Methods 5 and 6 take their intervals from the stage days of the cell; method 5 can also
// interpolate by accumulated forcing, see TryEvaluate.
inline bool StageMethod(int32_t method) { return method == 5 || method == 6; }

}  // namespace

// ---------------------------------------------------------------- calendar and failures

bool LanduseDayCode(int64_t day, int64_t month, int64_t year, int32_t& code) {
  // At most January..November are added: a month above 12 counts as December.
  int64_t c = day;
  const int64_t lastMonth = std::min<int64_t>(month, 12);
  // The code is the day of the month plus the lengths of the months before it: 15 March of a
  // 365-day year gives 15 + 31 + 28 = 74. A month below 2 adds nothing.
  for (int64_t m = 1; m < lastMonth; ++m) c += DaysInMonth(long(m), long(year));
  // Codes 0 to 366 are accepted. On false the caller's code keeps its old value.
  if (c < 0 || c > 366) return false;
  code = int32_t(c);
  return true;
}

// Keeps the failure of the lowest (row, column, layer) whatever order the threads arrive in, so a
// parallel loop reports the same cell on every run. The comparison and the writes must stay
// together in the critical section, or two threads could mix their fields.
void FirstLanduseFailure::Record(long r, long c, int32_t l, const LanduseFailure& f) {
#pragma omp critical(first_landuse_failure)
  {
    // The first failure is taken unconditionally, since the stored position means nothing until
    // failed is set. For an equal position the earlier record stays.
    if (!failed || std::tie(r, c, l) < std::tie(row, column, layer)) {
      failed = true;
      row = r;
      column = c;
      layer = l;
      failure = f;
    }
  }
}

namespace {

// The second line of the code-152 entry: the land use and how its fixpoint day was moved.
std::string CorrectionText(const LanduseFailure& f) {
  std::ostringstream s;
  s << "\nland use " << f.landuseCode << " \"" << f.landuseName << "\": ";
  // The two causes need different texts: a day counted from the dynamic start has no altitude
  // term, so the formula of the other branch would not explain it.
  if (f.placedByStart) {
    s << "fix point " << f.fixpoint << " follows the dynamic start day " << f.placedStartDay;
  } else {
    s << "JulDays " << f.tableDay << " + AltDep " << f.altDep << " days/m x (altitude " << f.elevation
      << " m - reference altitude " << kLanduseReferenceElevation
      << " m), cut toward zero: the table days hold at the reference altitude";
  }
  return s.str();
}

}  // namespace

// Gathers what ThrowLanduseFailure needs for its message, without throwing or logging, so that the
// noexcept search can call it for a cell inside a parallel loop.
void LanduseTableEntry::DescribeCorrection(int i, int32_t placedStart, int32_t startDay, double elevation, double day,
                                           LanduseFailure& f) const noexcept {
  f.code = kCorrectedDayOutsideYear;
  // The day may be far outside 32 bits here, and converting such a double to an integer is
  // undefined, hence the clamp first.
  f.correctedDay = int32_t(Saturated(day));
  f.fixpoint = i;
  f.landuseCode = code_;
  f.landuseName = name_.c_str();
  f.tableDay = GetJulDay(i);
  f.altDep = GetAltDep(i);
  f.elevation = elevation;
  // The start fixpoint and the one after it take their days from the start day in CorrectedDay;
  // CorrectionText picks its wording by this flag.
  f.placedByStart = placedStart > 0 && (i == placedStart || i == placedStart + 1);
  f.placedStartDay = startDay;
}

// Turns a recorded failure into the exception that ends the evaluation, and does not return. A
// code other than that of a corrected day is thrown bare, with no log entry.
void ThrowLanduseFailure(DiagnosticsLog* log, const LanduseFailure& f) {
  if (f.code != kCorrectedDayOutsideYear) throw f.code;
  // A root-depth failure skips this and writes two entries: first the same correction text, then
  // the coordinates, which TryEvaluate fills in for root depth alone.
  if (!f.rootDepth)
    ThrowFatal(log, f.code, "FATAL: \n---ERROR--\naltitude correction resulted in a Julian day of ", f.correctedDay,
               " for fix point ", f.fixpoint, " (JD should be between 1 and 366)", CorrectionText(f));
  if (log)
    *log << "FATAL: \n---ERROR--\naltitude correction resulted in a Julian day of " << f.correctedDay
         << " for fix point " << f.fixpoint << " (JD should be between 1 and 366)" << CorrectionText(f)
         << "[end-entry]";
  ThrowFatal(log, f.code, "FATAL: Coordinates: i=", f.row, ", j=", f.column, "\nLayer=", f.layer,
             "\nAltitude=", f.elevation, "m\nJulday=", f.dayCode, "\nLanduse Code=", f.landuseCode,
             "\nTStart=", f.tStart);
}

// Throwing form of LanduseDayCode for callers that need the code as a return value. The exception
// is the bare failure code, and nothing is logged.
int32_t LanduseTableEntry::JulianDay(int64_t day, int64_t month, int64_t year) {
  int32_t code = 0;
  if (!LanduseDayCode(day, month, year, code)) throw kDayCodeOutsideYear;
  return code;
}

// ---------------------------------------------------------------- fixpoints of a cell

int32_t LanduseTableEntry::PlacedStartFixpoint() const {
  // A dynamic start needs the fixpoint after it, whose table day counts from the start.
  if (!HasDynamicStart() || startFixpoint_ < 1 || startFixpoint_ >= fixpointCount_) return 0;
  // The result lies in 1..fixpointCount_ - 1, so the fixpoint after it exists too; 0 means that
  // every fixpoint keeps its altitude-corrected table day.
  return startFixpoint_;
}

// Only the shift is truncated, not the sum: with 0.025 days/m, a cell 110 m above the reference
// moves by 2.75, cut to 2, so table day 120 becomes 122; 110 m below it becomes 118.
double LanduseTableEntry::AltitudeCorrectedDay(int i, double elevation) const {
  return GetJulDay(i) + Saturated(GetAltDep(i) * (elevation - kLanduseReferenceElevation));
}

// Day of fixpoint i in one cell, not yet range checked. With start day 100 and a table day of 40
// for the fixpoint after the start, the two lie on days 100 and 140, without altitude correction.
// Later fixpoints return to their own corrected table days.
double LanduseTableEntry::CorrectedDay(int i, int32_t placedStart, int32_t startDay, double elevation) const {
  if (placedStart > 0) {
    if (i == placedStart) return startDay;
    if (i == placedStart + 1) return double(startDay) + julDays_[size_t(i)];
  }
  return AltitudeCorrectedDay(i, elevation);
}

// Without start-day grids the answer is -1, a start that has not happened. That value passes the
// range check in LocateFixpoint and stops its search at the start fixpoint.
int32_t LanduseTableEntry::StartDayOf(int layer, long row, long column) const {
  if (!startDayGrids_) return -1;
  return int32_t(Saturated(startDayGrids_[layer][row][column]));
}

// A stage method without stage days, or with fewer levels than fixpoints, is evaluated by the
// fixpoint days instead.
bool LanduseTableEntry::UsesStageDays() const {
  return StageMethod(method_) && stageDays_ && stageDayLevels_ >= fixpointCount_;
}

// Finds the interval that holds day d: the first fixpoint whose day is d or later. With days 50,
// 120 and 300, day 200 gives index 3 between 120 and 300, and day 30 gives index 1 between -66 and
// 50. A day after the last fixpoint gives n + 1; left and right are then not set, and callers
// build the interval from first. Callers must have ruled out an entry without rows.
bool LanduseTableEntry::LocateFixpoint(int32_t d, int32_t startDay, double elevation, FixpointInterval& where,
                                       LanduseFailure& failure) const noexcept {
  const int n = fixpointCount_;
  const int32_t placed = PlacedStartFixpoint();
  // Index 0: the uncorrected last table day one year earlier.
  int32_t previous = julDays_[size_t(n)] - 366;
  where.index = n + 1;
  // The loop must not end at the hit: a later fixpoint outside the year still has to fail the
  // cell, and the result would otherwise depend on the day asked for.
  for (int i = 1; i <= n; ++i) {
    const double c = CorrectedDay(i, placed, startDay, elevation);
    // Every fixpoint is checked, also those after the one the day falls on.
    if (!(c >= -1.0 && c <= 366.0)) {
      DescribeCorrection(i, placed, startDay, elevation, c, failure);
      return false;
    }
    const int32_t ci = int32_t(c);
    // Kept because a day after the last fixpoint is interpolated toward this one in the next year.
    if (i == 1) where.first = ci;
    // A negative day is a start that has not happened: the search holds there.
    if (where.index > n && (ci >= d || ci < 0)) {
      where.index = i;
      where.left = previous;
      where.right = ci;
    }
    previous = ci;
  }
  return true;
}

// Writes the days LocateFixpoint would use for a cell into corrected, which must hold
// fixpointCount_ + 1 elements. An entry without rows leaves the array untouched, and a day outside
// the range throws after the earlier elements have been written.
void LanduseTableEntry::CorrectFixpointDays(DiagnosticsLog* log, int32_t startDay, double elevation,
                                            int32_t* corrected) const {
  const int n = fixpointCount_;
  if (n < 1 || julDays_.empty() || altDep_.empty()) return;
  const int32_t placed = PlacedStartFixpoint();
  for (int i = 1; i <= n; ++i) {
    const double c = CorrectedDay(i, placed, startDay, elevation);
    if (!(c >= -1.0 && c <= 366.0)) {
      LanduseFailure f;
      DescribeCorrection(i, placed, startDay, elevation, c, f);
      ThrowLanduseFailure(log, f);
    }
    corrected[i] = int32_t(c);
  }
  corrected[0] = julDays_[size_t(n)] - 366;
}

// The index can be fixpointCount_ + 1 for a day after the last fixpoint, so it must not be used as
// a row index unchecked. An entry without rows gives 1.
int32_t LanduseTableEntry::FindFixpoint(DiagnosticsLog* log, int32_t dayCode, int32_t startDay,
                                        double elevation) const {
  if (fixpointCount_ < 1 || julDays_.empty() || altDep_.empty()) return 1;
  FixpointInterval where;
  LanduseFailure f;
  if (!LocateFixpoint(dayCode, startDay, elevation, where, f)) ThrowLanduseFailure(log, f);
  return where.index;
}

// ---------------------------------------------------------------- evaluation

const std::vector<double>* LanduseTableEntry::RowFor(LanduseParameter parameter) const {
  // A new parameter needs its case here, or it falls through to the albedo row below.
  switch (parameter) {
    case LanduseParameter::kAlbedo: return &albedo_;
    case LanduseParameter::kLai: return &lai_;
    case LanduseParameter::kVcf: return &vcf_;
    case LanduseParameter::kRoughness: return &z0_;
    case LanduseParameter::kRootDepth: return &rootDepth_;
    case LanduseParameter::kStemDiameter: return &srStemDiameter_;
    case LanduseParameter::kResidueCover: return &srResidCovrg_;
    case LanduseParameter::kRsEvaporation: return &rsEvaporation_;
    case LanduseParameter::kRsInterception: return &rsInterception_;
    case LanduseParameter::kRsc: return &rsc_;
  }
  return &albedo_;
}

// Interpolates one parameter row for day d, between stage days where the cell has them, else
// between fixpoint days. False comes only from a fixpoint day outside the year and leaves value
// unchanged; an entry without rows is no failure and yields kNoValue.
bool LanduseTableEntry::TryEvaluate(LanduseParameter parameter, int32_t d, int layer, long row, long column,
                                    double elevation, double& value, LanduseFailure& failure) const noexcept {
  const int n = fixpointCount_;
  const std::vector<double>& rowValues = *RowFor(parameter);
  // Rows hold n + 1 values, because index 0 is the left end of the first interval.
  if (n < 1 || rowValues.size() < size_t(n) + 1 || julDays_.empty() || altDep_.empty()) {
    value = kNoValue;
    return true;
  }
  const double* P = rowValues.data();

  if (UsesStageDays()) {
    // The stage days of the cell replace the fixpoint days.
    const double* S = stageDays_[layer][row][column];
    int i = 1;
    // i becomes the right end of the interval. A stage day at or below 0 counts as not reached and
    // stops the search: with stage days 100, 130, 0 and n = 3, day 110 gives 2 and day 140 gives
    // 3.
    if (!(d < S[1] || n <= 1 || S[1] <= 0)) {
      i = 2;
      while (d >= S[i] && i < n && S[i] > 0) ++i;
    }
    if (method_ == 5 && forcingThreshold_[size_t(i)] > 0) {
      // Growth within a forcing stage follows the accumulated forcing, not the calendar.
      const double forcing = forcingSumGrids_ ? forcingSumGrids_[layer][row][column] : 0.0;
      // S[0] serves here as the forcing at which the growth begins, not as a day. Without a
      // forcing grid the accumulated forcing counts as 0.
      value = InterpolateLinear(S[0], P[i - 1], forcingThreshold_[size_t(i)], P[i], forcing);
    } else {
      value = InterpolateLinear(S[i - 1], P[i - 1], S[i], P[i], d);
    }
    return true;
  }

  FixpointInterval where;
  if (!LocateFixpoint(d, StartDayOf(layer, row, column), elevation, where, failure)) {
    // The coordinates are recorded here because the cell is no longer known when
    // ThrowLanduseFailure writes its entry.
    if (parameter == LanduseParameter::kRootDepth) {
      failure.rootDepth = true;
      failure.row = row;
      failure.column = column;
      failure.layer = layer;
      failure.elevation = elevation;
      failure.dayCode = d;
      failure.landuseCode = code_;
      failure.tStart = tStart_;
    }
    return false;
  }
  int i = where.index;
  double x = d, left = where.left, right = where.right;
  // With fixpoint days 50, 120 and 300, day 340 becomes -26 in the interval from -66 to 50, which
  // is 40 of 116 days past the last fixpoint. The shift is 366 in every year and must equal the
  // one used for the left end.
  if (i == n + 1) {
    // After the last fixpoint: the first interval of the next year.
    i = 1;
    x = double(d) - 366.0;
    left = julDays_[size_t(n)] - 366;
    right = where.first;
  }
  if (HasDynamicStart() && i == startFixpoint_)
    value = P[i - 1];  // held until the vegetation starts
  else
    value = InterpolateLinear(left, P[i - 1], right, P[i], x);
  return true;
}

bool LanduseTableEntry::TryEvaluateForDate(LanduseParameter parameter, int64_t day, int64_t month, int64_t year,
                                           int layer, double elevation, long row, long column, double& value,
                                           LanduseFailure& failure) const noexcept {
  // These three resistances have monthly rows under method 1; everything else goes through the day
  // code. The ForDay forms never take the monthly branch.
  const bool monthly = parameter == LanduseParameter::kRsEvaporation ||
                       parameter == LanduseParameter::kRsInterception || parameter == LanduseParameter::kRsc;
  if (monthly && method_ == 1) {
    const std::vector<double>& r = *RowFor(parameter);
    if (month < 1 || month > 12) {
      failure.code = kMonthOutsideYear;
      return false;
    }
    // Indices 0 to 13 are read: early January starts from 0 and late December runs to 13.
    if (r.size() < 14) {
      value = kNoValue;
      return true;
    }
    // Monthly values hold on the 15th; before it the interval from the previous month is used. The
    // divisor is the length of the date's own month, and t' counts from the previous month's first day
    // less one: the rules of the old table format.
    const auto length = [year](int64_t m) { return m == 0 ? 31 : DaysInMonth(long(m), long(year)); };
    int64_t j = month;
    double t = double(day);
    // 20 April gives j = 4 and t = 20, so 5/30 of the way from r[4] to r[5]. 10 April gives j = 3
    // and t = 10 - 1 + 31 = 40, so 25/30 of the way from r[3] to r[4].
    if (day <= 14) {
      j = month - 1;
      t = double(day) - 1.0 + length(month - 1);
    }
    const double L = length(month);
    // A month length of 0 would divide by zero, so the row value is then taken without
    // interpolation.
    value = L == 0 ? r[size_t(j)] : r[size_t(j)] + (t - 15.0) / L * (r[size_t(j) + 1] - r[size_t(j)]);
    return true;
  }
  int32_t d = 0;
  if (!LanduseDayCode(day, month, year, d)) {
    failure.code = kDayCodeOutsideYear;
    return false;
  }
  return TryEvaluate(parameter, d, layer, row, column, elevation, value, failure);
}

// Shared body of the period test and the stop test. The value is the day when the test holds, -1
// when it does not, and 0 when the table gives no start (or, for the stop test, no stop).
bool LanduseTableEntry::TryVegetationTest(bool stopTest, int32_t d, int layer, long row, long column,
                                          double elevation, double& value, LanduseFailure& failure) const noexcept {
  const int32_t start = startVegetationPeriod_, stop = stopVegetationPeriod_;
  if ((!stopTest && start == 0) || (stopTest && stop == 0)) {
    value = 0;
    return true;
  }
  const int n = fixpointCount_;
  value = -1;
  if (n < 1 || julDays_.empty() || altDep_.empty()) return true;

  if (UsesStageDays()) {
    // r: the last of the consecutive stages 1, 2, ... reached on or before the day (at most n - 1).
    const double* S = stageDays_[layer][row][column];
    // Before the first stage r would be 0, and the condition is the period test below with 0 in
    // its place. As a start of 0 has already returned, only a negative start can meet it.
    if (d < S[1] || n <= 1 || S[1] <= 0) {
      if (!stopTest && 0 >= start && (0 < stop || stop < start)) value = d;
      return true;
    }
    int r = 1;
    while (d >= S[r + 1] && r + 1 < n && S[r + 1] > 0) ++r;
    // The stop test holds only on the very day stage stop is reached. The period test holds from
    // stage start up to, but not including, stage stop: with start 2 and stop 4 it holds in stages
    // 2 and 3. A stop below the start sets no upper end.
    if (stopTest)
      value = (r == stop && S[r] == d) ? d : -1;
    else
      value = (r >= start && (r < stop || stop < start)) ? d : -1;
    return true;
  }

  FixpointInterval where;
  if (!LocateFixpoint(d, StartDayOf(layer, row, column), elevation, where, failure)) return false;
  int i = where.index;
  int32_t dd = d, corrected = where.right;
  // Same turn of the year as in TryEvaluate: day and first fixpoint are compared on the scale of
  // the next year.
  if (i == n + 1) {
    i = 1;
    dd = d - 366;
    corrected = where.first;
  }
  // The stop test holds on one day only: with corrected days 50, 120 and 300 and stop 2, day 120
  // gives 120, while day 121 already belongs to fixpoint 3 and gives -1.
  if (stopTest)
    value = (i == stop && corrected == dd) ? dd : -1;
  else if (i >= start && (i < stop || stop < start))
    value = (dd >= corrected && corrected > 0) ? dd : -1;
  return true;
}

// Works on the plain table days: neither altitude, dynamic start nor stage days move them, so no
// cell is needed and no correction can fail. The first interval starts at julDays_[0].
double LanduseTableEntry::NFactorForDay(DiagnosticsLog*, int32_t d) const {
  const int n = fixpointCount_;
  // This marker differs from kNoValue (-9999.0), so a test for one does not catch the other.
  if (n < 1 || julDays_.empty() || nFactor_.size() < size_t(n) + 1) return -9999.9;
  const int32_t* J = julDays_.data();
  int i = 1;
  while (i <= n && !(J[i] >= d || J[i] < 0)) ++i;
  double x = d;
  if (i == n + 1) {
    i = 1;
    x = double(d) - 366.0;
  }
  return InterpolateLinear(J[i - 1], nFactor_[size_t(i) - 1], J[i], nFactor_[size_t(i)], x);
}

bool LanduseTableEntry::TryNFactorForDate(int64_t day, int64_t month, int64_t year, double& value,
                                          LanduseFailure& failure) const noexcept {
  int32_t d = 0;
  if (!LanduseDayCode(day, month, year, d)) {
    failure.code = kDayCodeOutsideYear;
    return false;
  }
  // The null log is harmless because NFactorForDay ignores that argument.
  value = NFactorForDay(nullptr, d);
  return true;
}

// ---------------------------------------------------------------- the throwing forms

double LanduseTableEntry::Evaluate(LanduseParameter parameter, DiagnosticsLog* log, int32_t dayCode, int layer,
                                   long row, long column, double elevation) const {
  double value = 0;
  LanduseFailure f;
  // An exception must not leave an OpenMP parallel region, so a parallel cell loop has to use the
  // Try form and keep the failure for after the loop.
  if (!TryEvaluate(parameter, dayCode, layer, row, column, elevation, value, f)) ThrowLanduseFailure(log, f);
  return value;
}

double LanduseTableEntry::EvaluateForDate(LanduseParameter parameter, DiagnosticsLog* log, int64_t day,
                                          int64_t month, int64_t year, int layer, double elevation, long row,
                                          long column) const {
  double value = 0;
  LanduseFailure f;
  if (!TryEvaluateForDate(parameter, day, month, year, layer, elevation, row, column, value, f))
    ThrowLanduseFailure(log, f);
  return value;
}

#define LANDUSE_DAY_FORM(Name, Parameter)                                                                       \
  double LanduseTableEntry::Name(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,        \
                                 double elevation) const {                                                     \
    return Evaluate(LanduseParameter::Parameter, log, dayCode, layer, row, column, elevation);                 \
  }
// The date forms take the elevation before row and column, the day forms after them. Swapped
// arguments still compile through implicit conversion, so check the order at each call.
#define LANDUSE_DATE_FORM(Name, Parameter)                                                                      \
  double LanduseTableEntry::Name(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,     \
                                 double elevation, long row, long column) const {                              \
    return EvaluateForDate(LanduseParameter::Parameter, log, day, month, year, layer, elevation, row, column);  \
  }

LANDUSE_DAY_FORM(AlbedoForDay, kAlbedo)
LANDUSE_DAY_FORM(LaiForDay, kLai)
LANDUSE_DAY_FORM(VcfForDay, kVcf)
LANDUSE_DAY_FORM(RoughnessForDay, kRoughness)
LANDUSE_DAY_FORM(RootDepthForDay, kRootDepth)
LANDUSE_DAY_FORM(StemDiameterForDay, kStemDiameter)
LANDUSE_DAY_FORM(ResidueCoverForDay, kResidueCover)
LANDUSE_DAY_FORM(RsEvaporationForDay, kRsEvaporation)
LANDUSE_DAY_FORM(RsInterceptionForDay, kRsInterception)
LANDUSE_DAY_FORM(RscForDay, kRsc)

LANDUSE_DATE_FORM(AlbedoForDate, kAlbedo)
LANDUSE_DATE_FORM(StemDiameterForDate, kStemDiameter)
LANDUSE_DATE_FORM(ResidueCoverForDate, kResidueCover)
LANDUSE_DATE_FORM(LaiForDate, kLai)
LANDUSE_DATE_FORM(VcfForDate, kVcf)
LANDUSE_DATE_FORM(RoughnessForDate, kRoughness)
LANDUSE_DATE_FORM(RootDepthForDate, kRootDepth)
LANDUSE_DATE_FORM(RsEvaporationForDate, kRsEvaporation)
LANDUSE_DATE_FORM(RsInterceptionForDate, kRsInterception)
LANDUSE_DATE_FORM(RscForDate, kRsc)

#undef LANDUSE_DAY_FORM
#undef LANDUSE_DATE_FORM

double LanduseTableEntry::VegetationPeriodTest(DiagnosticsLog* log, int32_t dayCode, int layer, long row,
                                               long column, double elevation) const {
  double value = 0;
  LanduseFailure f;
  if (!TryVegetationTest(false, dayCode, layer, row, column, elevation, value, f)) ThrowLanduseFailure(log, f);
  return value;
}

double LanduseTableEntry::VegetationStopTest(DiagnosticsLog* log, int32_t dayCode, int layer, long row,
                                             long column, double elevation) const {
  double value = 0;
  LanduseFailure f;
  if (!TryVegetationTest(true, dayCode, layer, row, column, elevation, value, f)) ThrowLanduseFailure(log, f);
  return value;
}

double LanduseTableEntry::VegetationPeriodDay(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year,
                                              int layer, double elevation, long row, long column) const {
  // A date outside the year throws from JulianDay before the test runs, even for an entry that has
  // no vegetation period.
  return VegetationPeriodTest(log, JulianDay(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::VegetationStopDay(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year,
                                            int layer, double elevation, long row, long column) const {
  return VegetationStopTest(log, JulianDay(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::NFactorForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year) const {
  return NFactorForDay(log, JulianDay(day, month, year));
}
