/*
 * Forms the names of a run's output files and works out, before they are written, which of them
 * the run can produce. RunDates turns the start, end and step into hour stamps and answers which
 * hours, days and years the run reaches. NameFamily uses those answers to tell whether a given
 * name belongs to a set of dated names, or whether two sets meet. ClaimRegistryOutputs walks the
 * grid registry and claims each fixed name as a single file and each dated set as a family, so the
 * formatting functions here are the one place where the shape of a name is decided.
 */
#include "framework/formednames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "framework/calendar.h"
#include "framework/modelobject.h"
#include "framework/runfiles.h"
#include "framework/textformat.h"

namespace formednames {

// The stem ends at the first dot of the base name, so "../out/etp.a.sta" gives the directory
// "../out/" (slash kept) and the stem "etp". Directory and stem can therefore be joined again
// without adding a separator.
NameParts SplitName(const std::string& fileName) {
  NameParts n;
  const size_t slash = fileName.rfind('/');
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  if (slash != std::string::npos) n.directory = fileName.substr(0, slash + 1);
  n.stem = base.substr(0, base.find('.'));
  return n;
}

// Dated stacks keep only four characters of the stem: "runoff.sta" gives "runo". Two stacks whose
// stems begin alike in one folder thus form the same dated names.
NameParts StackParts(const std::string& fileName) {
  constexpr size_t kStackStem = 4;
  NameParts n = SplitName(fileName);
  if (n.stem.size() > kStackStem) n.stem.resize(kStackStem);
  return n;
}

// The layer goes before the last dot of the base name, or at the end when it has none: layer 2 of
// "out/etp.sta" is "out/etp_Layer_2.sta". Layer 0 keeps the name as it is.
std::string LayerFileName(const std::string& fileName, int layer) {
  if (layer == 0 || fileName == "/dev/null") return fileName;
  // A dot of a folder ("../out/etp") is not the base name's.
  const size_t slash = fileName.rfind('/');
  const size_t dot = fileName.rfind('.');
  const size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? fileName.size() : dot;
  return fileName.substr(0, at) + "_Layer_" + std::to_string(layer) + fileName.substr(at);
}

std::string Filled(const std::string& baseFileName) { return baseFileName + ".filled"; }
std::string Minimum(const std::string& stem) { return stem + ".min"; }
std::string Maximum(const std::string& stem) { return stem + ".max"; }

// Hour 24 of 31 January 2024 gives "etp_20240131.024", and a count of 3 appends "_003". Forms
// takes these names apart by their field widths, so the two must change together.
std::string Dated(const std::string& stem, long year, long month, long day, long hour, long count) {
  if (count > 0) return FormatText("%s_%04ld%02ld%02ld.%03ld_%.03ld", stem.c_str(), year, month, day, hour, count);
  return FormatText("%s_%04ld%02ld%02ld.%03ld", stem.c_str(), year, month, day, hour);
}

// Digits 1 to 4 are sums and 5 to 8 means, each over the run, the year, the month and the day in
// that order. Only two digits of the year are kept: digit 4 on 7 March 2024 gives "etp_2403.07s".
std::string Period(int tensDigit, const std::string& stem, long year, long month, long day) {
  const char* s = stem.c_str();
  const long yy = year % 100;
  switch (tensDigit) {
    case 1: return FormatText("%s.sum", s);
    case 2: return FormatText("%s_%02ld00.sum", s, yy);
    case 3: return FormatText("%s_%02ld%02ld.sum", s, yy, month);
    case 4: return FormatText("%s_%02ld%02ld.%02lds", s, yy, month, day);
    case 5: return FormatText("%s.mit", s);
    case 6: return FormatText("%s_%02ld00.mit", s, yy);
    case 7: return FormatText("%s_%02ld%02ld.mit", s, yy, month);
    case 8: return FormatText("%s_%02ld%02ld.%02ldm", s, yy, month, day);
    default: return std::string();
  }
}

// The year is reduced to two digits but padded to four: 2024 is written "0024".
std::string Vegetation(int thousandsDigit, const std::string& stem, long year) {
  return FormatText(thousandsDigit == 2 ? "%s_%04ld_vegper.mit" : "%s_%04ld_vegper.sum", stem.c_str(), year % 100);
}

std::string CouplingTotal(int period, const std::string& baseName, long year, long month, long day) {
  const char* b = baseName.c_str();
  switch (period) {
    case 1: return FormatText("SumTotal_EndOf_Day_%.04ld_%.02ld_%.02ld_%s", year, month, day, b);
    case 2: return FormatText("SumTotal_EndOf_Month_%.04ld_%.02ld_%s", year, month, b);
    case 3: return FormatText("SumTotal_EndOf_Year_%.04ld_%s", year, b);
    default: return std::string();
  }
}

// ---------------------------------------------------------------- the run's dates

namespace {

// Hour 24 is allowed because data may write midnight as the end of a day. The month is tested
// before DaysInMonth is asked, so that call only sees months 1 to 12.
bool ValidDate(int64_t year, int64_t month, int64_t day, int64_t hour) {
  return year > -1000000 && year < 1000000 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(long(month), long(year)) && hour >= 0 && hour <= 24;
}

// Hours on one running count, so hour 24 of a day and hour 0 of the next have the same stamp and
// compare equal.
int64_t StampOf(int64_t year, int64_t month, int64_t day, int64_t hour) {
  return DaysOfCivil(year, month, day) * 24 + hour;
}

}  // namespace

RunDates::RunDates(int64_t startYear, int64_t startMonth, int64_t startDay, int64_t startHour, int64_t endYear,
                   int64_t endMonth, int64_t endDay, int64_t endHour, double stepMinutes, double minToIntEndMinutes) {
  // Returning here leaves the dates unknown: IsStep and SpansDays then answer false and ForEachDay
  // visits no day.
  if (!ValidDate(startYear, startMonth, startDay, startHour) || !ValidDate(endYear, endMonth, endDay, endHour)) return;
  known_ = true;
  // The step is a divisor below, so a zero, negative or non-finite one is replaced by an hour.
  stepMinutes_ = stepMinutes > 0 && std::isfinite(stepMinutes) ? stepMinutes : 60.0;
  minToIntEndHours_ = int64_t(minToIntEndMinutes / 60.0);
  firstStamp_ = StampOf(startYear, startMonth, startDay, startHour);
  startMinutes_ = double(firstStamp_) * 60.0;
  // The run ends with the first step that reaches the end of [model_time]; an end at hour 0 is reached one
  // step later by data that write that midnight as hour 24 of the day before.
  const int64_t endStamp = StampOf(endYear, endMonth, endDay, endHour);
  const double toEnd = double(endStamp) * 60.0 - startMinutes_;
  // Rounded up to whole steps: with 90-minute steps and an end 240 minutes after the start, 240 /
  // 90 = 2.67 gives k = 3, and the last step at 270 minutes falls in the fourth hour after the
  // start. The 1e-9 keeps a quotient a hair above a whole number from adding a step.
  int64_t k = toEnd > 0 ? int64_t(std::ceil(toEnd / stepMinutes_ - 1e-9)) : 0;
  if (endHour == 0) ++k;
  lastStamp_ = int64_t(std::floor((startMinutes_ + double(k) * stepMinutes_) / 60.0 + 1e-9));
  long y = long(startYear), m = long(startMonth), d = long(startDay);
  // A start at hour 24 is the midnight that opens the next day, so the walk over days begins
  // there.
  if (startHour == 24) NextDay(d, m, y);
  firstYear_ = y;
  firstMonth_ = m;
  firstDay_ = d;
  // A run ending on 31 December can have its last step in the new year, so the loops over years
  // look one year further.
  lastYear_ = endYear + (endMonth == 12 && endDay == 31 ? 1 : 0);
}

bool RunDates::IsStep(int64_t year, int64_t month, int64_t day, int64_t hour) const {
  if (!known_ || !ValidDate(year, month, day, hour)) return false;
  const int64_t stamp = StampOf(year, month, day, hour);
  if (stamp < firstStamp_ || stamp > lastStamp_) return false;
  // The first step that begins at or after the start of that hour must begin within it.
  const double from = double(stamp) * 60.0 - startMinutes_;
  // With 90-minute steps from hour 0, hour 2 asks for k = ceil(120 / 90) = 2, which begins at
  // minute 180, already outside that hour, so it has no step. Hour 3 also gets k = 2 and has one.
  const double k = std::max(0.0, std::ceil(from / stepMinutes_ - 1e-9));
  return startMinutes_ + k * stepMinutes_ < double(stamp + 1) * 60.0 - 1e-9;
}

// The day closes the offset's whole hours before midnight: an offset of 60 minutes makes hour 23
// the closing hour, none makes it hour 24. The day counts only if the run has a step in that hour.
bool RunDates::DayEnds(int64_t year, int64_t month, int64_t day) const {
  const int64_t hour = 24 - minToIntEndHours_;
  return hour >= 0 && hour <= 24 && IsStep(year, month, day, hour);
}

bool RunDates::EndsDay(int64_t hour) const { return hour + minToIntEndHours_ == 24; }

// An overlap test with both ends included, from hour 0 of the first day to hour 24 of the last: a
// run that only touches a bounding midnight still counts.
bool RunDates::SpansDays(int64_t year, int64_t month, int64_t day, int64_t lastYear, int64_t lastMonth,
                         int64_t lastDay) const {
  if (!known_ || !ValidDate(year, month, day, 0) || !ValidDate(lastYear, lastMonth, lastDay, 24)) return false;
  return StampOf(year, month, day, 0) <= lastStamp_ && StampOf(lastYear, lastMonth, lastDay, 24) >= firstStamp_;
}

// The callback cannot stop the walk; a caller that has its answer must ignore the remaining days,
// as FormsAny does with its flag.
template <class F>
void RunDates::ForEachDay(F&& f) const {
  if (!known_) return;
  long y = long(firstYear_), m = long(firstMonth_), d = long(firstDay_);
  // The last step's day, or the day before it when its stamp is midnight written as hour 24.
  while (StampOf(y, m, d, 0) <= lastStamp_) {
    f(int64_t(y), int64_t(m), int64_t(d));
    NextDay(d, m, y);
  }
}

// ---------------------------------------------------------------- families

namespace {

bool ParseCount(const std::string& rest, long& count) {
  if (rest.empty()) {
    count = 0;
    return true;
  }
  // The count is written with at least three digits, so the shortest valid rest is an underscore
  // and three characters, as in "_001".
  if (rest.size() < 4 || rest[0] != '_') return false;
  char* end = nullptr;
  count = std::strtol(rest.c_str() + 1, &end, 10);
  return *end == '\0' && count > 0;
}

// A day of the period that ends with (year % 100 == yy, month, day) whose end is a step of the run.
bool PeriodEnds(int tens, long yy, long month, long day, const RunDates& dates) {
  // The name holds only the last two digits of the year, so each year of the run with that ending
  // is tried: 24 stands for 2024 as well as 2124.
  for (int64_t y = dates.FirstYear(); y <= dates.LastYear(); ++y) {
    if (y < 0 || y % 100 != yy) continue;
    // Modulo 4 folds sums and means together: 2 and 6 are years, 3 and 7 months, 4 and 8 days.
    switch (tens % 4) {
      case 2: if (dates.DayEnds(y, 12, 31)) return true; break;
      case 3: if (month >= 1 && month <= 12 && dates.DayEnds(y, month, DaysInMonth(month, long(y)))) return true; break;
      case 0: if (dates.DayEnds(y, month, day)) return true; break;
      default: break;
    }
  }
  return false;
}

// Each test narrows the one before: units 2 takes each step, 5 the closing hour of a day, 6 that
// of a month's last day, and what remains that of 31 December.
bool DatedMoment(int units, int64_t year, int64_t month, int64_t day, int64_t hour, const RunDates& dates) {
  if (!dates.IsStep(year, month, day, hour)) return false;
  if (units == 2) return true;
  if (!dates.EndsDay(hour)) return false;
  if (units == 5) return true;
  if (day != DaysInMonth(long(month), long(year))) return false;
  return units == 6 || (month == 12 && day == 31);
}

}  // namespace

// Scanning alone is too lenient, since sscanf accepts signs, blanks and missing zeros. So the
// fields read are formatted again and must give exactly `baseName`; only then are they checked
// against the run's dates.
bool NameFamily::Forms(const std::string& baseName, const RunDates& dates) const {
  if (kind == Kind::CouplingTotal) {
    static const char* const kPrefixes[4] = {"", "SumTotal_EndOf_Day_", "SumTotal_EndOf_Month_", "SumTotal_EndOf_Year_"};
    if (digit < 1 || digit > 3) return false;
    const std::string prefix = kPrefixes[digit];
    if (baseName.compare(0, prefix.size(), prefix) != 0) return false;
    long y = 0, m = 1, d = 1;
    const char* rest = baseName.c_str() + prefix.size();
    const int read = digit == 1 ? std::sscanf(rest, "%ld_%ld_%ld_", &y, &m, &d)
                     : digit == 2 ? std::sscanf(rest, "%ld_%ld_", &y, &m)
                                  : std::sscanf(rest, "%ld_", &y);
    // A daily total has three date fields, a monthly two and a yearly one, which is 4 - digit.
    if (read != 4 - digit || CouplingTotal(digit, stem, y, m, d) != baseName) return false;
    // A run without dates (no meteorological input) dates its one step -9999: any date may be written.
    if (!dates.Known()) return true;
    if (digit == 1) return dates.SpansDays(y, m, d, y, m, d);
    if (digit == 2) return m >= 1 && m <= 12 && dates.SpansDays(y, m, 1, y, m, DaysInMonth(m, y));
    return dates.SpansDays(y, 1, 1, y, 12, 31);
  }
  if (baseName.size() <= stem.size() + 1 || baseName.compare(0, stem.size() + 1, stem + "_") != 0) return false;
  const char* rest = baseName.c_str() + stem.size() + 1;
  int used = 0;
  if (kind == Kind::Dated) {
    long y = 0, m = 0, d = 0, h = 0, count = 0;
    // The widths split digits that run together: "20240131.024" reads as 2024, 1, 31 and 24. %n is
    // not counted among the four and leaves in `used` where an optional count begins.
    if (std::sscanf(rest, "%4ld%2ld%2ld.%3ld%n", &y, &m, &d, &h, &used) != 4) return false;
    if (!ParseCount(rest + used, count) || Dated(stem, y, m, d, h, count) != baseName) return false;
    return DatedMoment(digit, y, m, d, h, dates);
  }
  if (kind == Kind::Period) {
    long yy = 0, m = 0, d = 0;
    if (std::sscanf(rest, "%2ld%2ld", &yy, &m) != 2) return false;
    if ((digit == 4 || digit == 8) && std::sscanf(rest + 4, ".%2ld", &d) != 1) return false;
    if (Period(digit, stem, yy, m, d) != baseName) return false;
    return PeriodEnds(digit, yy, m, d, dates);
  }
  long yy = 0;
  if (std::sscanf(rest, "%4ld", &yy) != 1 || Vegetation(digit, stem, yy) != baseName) return false;
  // Any year of the run with these two last digits is enough; the days of the vegetation period
  // are not looked at.
  for (int64_t y = dates.FirstYear(); y <= dates.LastYear(); ++y)
    if (y >= 0 && y % 100 == yy) return true;
  return false;
}

// Coupling totals and, once the dates are known, vegetation names are taken as possible without a
// search. For the others the run's days are walked until one would produce a name.
bool NameFamily::FormsAny(const RunDates& dates) const {
  if (kind == Kind::CouplingTotal) return true;
  if (!dates.Known()) return false;
  if (kind == Kind::Vegetation) return true;
  bool any = false;
  dates.ForEachDay([&](int64_t y, int64_t m, int64_t d) {
    if (any) return;
    if (kind == Kind::Dated && digit == 2) {
      for (int64_t h = 0; h <= 24 && !any; ++h) any = dates.IsStep(y, m, d, h);
      return;
    }
    if (!dates.DayEnds(y, m, d)) return;
    const bool monthEnds = d == DaysInMonth(long(m), long(y)), yearEnds = m == 12 && d == 31;
    // Puts the period digits on the scale of the dated units, 5 for days, 6 for months and 7 for
    // years, so that one test below serves both kinds.
    const int period = kind == Kind::Dated ? digit : digit % 4 == 0 ? 5 : digit % 4 == 3 ? 6 : 7;
    any = period == 5 || (period == 6 && monthEnds) || (period == 7 && yearEnds);
  });
  return any;
}

// Whether one name could belong to both families. For dated ones the larger digit has the rarer
// dates, all of them shared by the other, so it is enough that the rarer family forms a name at
// all.
bool NameFamily::Meets(const NameFamily& o, const RunDates& dates) const {
  if (kind != o.kind || stem != o.stem) return false;
  if (kind == Kind::Dated) {
    // The dates of units 7 are among those of 6, those of 6 among 5's, and 5's among 2's.
    return (digit > o.digit ? *this : o).FormsAny(dates);
  }
  // Period names of different digits cannot coincide: a yearly sum has "00" where a monthly one
  // has "01" to "12", and means end differently from sums.
  return digit == o.digit && FormsAny(dates);
}

std::string NameFamily::Pattern() const {
  if (kind == Kind::CouplingTotal)
    return std::string(digit == 1 ? "SumTotal_EndOf_Day_<yyyy>_<mm>_<dd>_"
                       : digit == 2 ? "SumTotal_EndOf_Month_<yyyy>_<mm>_"
                                    : "SumTotal_EndOf_Year_<yyyy>_") +
           stem;
  if (kind == Kind::Dated) return stem + "_<yyyy><mm><dd>.<hhh>";
  if (kind == Kind::Vegetation) return stem + "_<00yy>_vegper" + (digit == 2 ? ".mit" : ".sum");
  const char* ext = digit >= 5 ? "mit" : "sum";
  switch (digit % 4) {
    case 2: return stem + "_<yy>00." + ext;
    case 3: return stem + "_<yy><mm>." + ext;
    default: return stem + "_<yy><mm>.<dd>" + (digit >= 5 ? "m" : "s");
  }
}

// ---------------------------------------------------------------- claims

namespace {

const char* PeriodWords(int tens) {
  static const char* const kWords[9] = {"",
                                        "the sum over the run",
                                        "the sums of each year",
                                        "the sums of each month",
                                        "the sums of each day",
                                        "the mean over the run",
                                        "the means of each year",
                                        "the means of each month",
                                        "the means of each day"};
  return tens >= 1 && tens <= 8 ? kWords[tens] : "";
}

}  // namespace

void ClaimRegistryOutputs(RunFiles& files, const std::vector<GridEntry>& registry,
                          const std::string& outputDirectory, const RunDates& dates) {
  auto path = [&](const std::string& name) {
    std::string p = name;
    modelobject::PrefixPath(outputDirectory.c_str(), p);
    return p;
  };
  auto family = [&](const NameParts& n, NameFamily::Kind kind, int digit, const std::string& use) {
    NameFamily f;
    f.kind = kind;
    f.digit = digit;
    // The trailing underscore gives the path a last component even when the stem is empty; only
    // what stands before its last slash is used.
    f.stem = n.stem;
    // The folder of the names: the output folder with the folder part of the registered name.
    const std::string sample = path(n.directory + n.stem + "_");
    const size_t slash = sample.rfind('/');
    files.ClaimOutputFamily(slash == std::string::npos ? "." : slash == 0 ? "/" : sample.substr(0, slash), f, dates,
                            use);
  };
  for (const GridEntry& e : registry) {
    if (e.gridName.empty()) continue;
    // A name given /dev/null forms no name of its own (the writer writes them all there, as the entry
    // says since its registration): nothing of it is claimed in /dev, where the run makes no file.
    const bool baseDiscarded = e.baseFileDiscarded, fileDiscarded = e.fileDiscarded;
    const std::string quoted = "\"" + e.gridName + "\"";
    // A stack writes its units digit as a stack (WriteRegisteredStack); a stack that also has a grid may be
    // written as a grid (AggregateGrid, its level 1 taken into the grid for the sums, means and extremes),
    // so the names of both are claimed, each file once.
    std::string stackFile;
    // Stays empty unless dated stacks are claimed below; the grid's dated names are compared with
    // it so that a family both would form is claimed once.
    NameParts stackDated;
    if (e.stack && e.unitsDigit >= 1 && e.unitsDigit <= 5) {
      stackFile = path(e.fileName);
      files.ClaimEndStateOutput(stackFile, "the stack " + quoted);
      if ((e.unitsDigit == 2 || e.unitsDigit == 5) && !fileDiscarded) {
        stackDated = StackParts(e.fileName);
        family(stackDated, NameFamily::Kind::Dated, e.unitsDigit, "the dated stacks of the stack " + quoted);
      }
    }
    if (!e.grid) continue;
    // An entry without a file name of its own for the grid, the aggregate, an extreme or the
    // vegetation period falls back on its registered name, here and below.
    const std::string& base = e.baseFileName.empty() ? e.fileName : e.baseFileName;
    if (e.unitsDigit >= 1 && e.unitsDigit <= 8) {
      if (path(base) != stackFile) files.ClaimEndStateOutput(path(base), "the grid " + quoted);
      // Units 8 writes its ".filled" copy as it registers the grid, claimed by that write.
      if ((e.unitsDigit == 2 || (e.unitsDigit >= 5 && e.unitsDigit <= 7)) && !baseDiscarded) {
        const NameParts n = SplitName(base);
        // A run without meteorological inputs has one step, dated -9999 throughout.
        if (!dates.Known() && e.unitsDigit == 2)
          files.ClaimEndStateOutput(path(n.directory + Dated(n.stem, -9999, -9999, -9999, -9999, 0)),
                                    "the dated grids of the grid " + quoted);
        else if (n.stem != stackDated.stem || n.directory != stackDated.directory)
          family(n, NameFamily::Kind::Dated, e.unitsDigit, "the dated grids of the grid " + quoted);
      }
    }
    const std::string& aggregate = e.aggregateFileName.empty() ? e.fileName : e.aggregateFileName;
    if (e.tensDigit >= 1 && e.tensDigit <= 8 && !fileDiscarded) {
      const NameParts n = SplitName(aggregate);
      const std::string use = std::string(PeriodWords(e.tensDigit)) + " of the grid " + quoted;
      // Over the whole run there is one undated file, so it is claimed by name; the zeros passed
      // to Period are not used for these two digits.
      if (e.tensDigit == 1 || e.tensDigit == 5)
        files.ClaimEndStateOutput(path(n.directory + Period(e.tensDigit, n.stem, 0, 0, 0)), use);
      else
        family(n, NameFamily::Kind::Period, e.tensDigit, use);
    }
    if (e.minimumFlag && !fileDiscarded) {
      const NameParts n = SplitName(e.minimumFileName.empty() ? e.fileName : e.minimumFileName);
      files.ClaimEndStateOutput(path(n.directory + Minimum(n.stem)), "the minimum over the run of the grid " + quoted);
    }
    if (e.maximumFlag && !fileDiscarded) {
      const NameParts n = SplitName(e.maximumFileName.empty() ? e.fileName : e.maximumFileName);
      files.ClaimEndStateOutput(path(n.directory + Maximum(n.stem)), "the maximum over the run of the grid " + quoted);
    }
    // The year in the name depends on the run, so this is claimed as a family, unlike the minimum
    // and maximum above, whose names carry no date.
    if ((e.thousandsDigit == 1 || e.thousandsDigit == 2) && !fileDiscarded) {
      const NameParts n = SplitName(e.vegetationFileName.empty() ? e.fileName : e.vegetationFileName);
      family(n, NameFamily::Kind::Vegetation, e.thousandsDigit,
             std::string(e.thousandsDigit == 2 ? "the means" : "the sums") + " over each vegetation period of the grid " +
                 quoted);
    }
  }
}

}  // namespace formednames
