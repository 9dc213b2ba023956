/*
 * Turns a section of the control file into a checked table with ready segment slopes, then
 * interpolates in it by day of the year and by argument. ReadRuleSection must have filled the
 * table before the look-ups run, as they take its sizes, rising order and slopes for granted. A
 * look-up goes in two steps: ColumnsOfDate picks two neighbouring columns and their weights, and
 * RuleTableValue walks the rows with entries mixed by those weights. RuleWindowOpen is a separate
 * test of one column by weekday and hour. The vectors are used from index 1, so slot 0 is filler.
 */
#include "routing/rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/sectionkeys.h"
#include "framework/valuerange.h"

namespace {

constexpr size_t kRuleLine = 1200;

// The extra byte of the buffer holds the terminator, so 1200 characters fit. False means that
// nothing could be read; a last line without a line break still counts as a line.
bool ReadRuleLine(std::FILE* f, std::string& line) {
  char buffer[kRuleLine + 1];
  if (!std::fgets(buffer, int(kRuleLine + 1), f)) return false;
  line = buffer;
  // A longer line is read on to its end; only its first 1200 characters count.
  if (!line.empty() && line.back() != '\n') {
    int ch = 0;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
    }
  }
  return true;
}

// Numbers of a line: runs of "0123456789.eE+-" between blanks and tabs.
std::vector<std::string> NumberTokens(const std::string& text, const char* allowed) {
  // Reading ends for good at the first character that is neither blank nor allowed: in "5 x 7" the
  // 7 is not reached. strchr also finds the terminating zero of the allowed set, hence the
  // separate test for '\0'.
  std::vector<std::string> tokens;
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    const size_t start = p;
    while (p < text.size() && std::strchr(allowed, text[p]) && text[p] != '\0') ++p;
    if (p > start) tokens.push_back(text.substr(start, p - start));
    if (p == start) break;
  }
  return tokens;
}

}  // namespace

void ReadRuleSection(std::FILE* f, const std::string& name, RuleTable& t, DiagnosticsLog* log) {
  const std::string section = "[" + name + "]";
  std::rewind(f);
  std::string line;
  for (;;) {
    if (!ReadRuleLine(f, line)) ThrowFatal(log, 34, "FATAL: section ", section, " not found in control file");
    // Only the first word of a line is compared, so a heading may be indented and followed by
    // other text.
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos) continue;
    const size_t e = line.find_first_of(" \t\r\n", p);
    if (line.substr(p, e == std::string::npos ? std::string::npos : e - p) == section) break;
  }
  // First line: number of rows, then the fixpoint days of the columns.
  const bool haveFirst = ReadRuleLine(f, line);
  const char* rows = line.c_str();
  if (!haveFirst || ScanInteger(rows, t.n) != IntegerScan::Read || t.n < 2 || t.n > 1000000)
    ThrowFatal(log, 34, "FATAL: section ", section,
               ": the first line must give the number of table rows (at least 2) and the fixpoint days");
  const std::vector<std::string> first = NumberTokens(line, "0123456789.eE+-");
  // The row count is itself the first token: "3 1 100 200" gives three columns. With the count
  // alone, or one day after it, there is a single column that applies all year, and its day is set
  // to 1.
  t.m = first.size() > 1 ? int32_t(first.size()) - 1 : 1;
  t.days.assign(size_t(t.m) + 1, 0);
  if (t.m == 1)
    t.days[1] = 1;
  else
    for (int32_t i = 1; i <= t.m; ++i) t.days[i] = std::atoi(first[size_t(i)].c_str());
  t.key.assign(size_t(t.n) + 1, 0.0);
  t.column.assign(size_t(t.m) + 1, std::vector<double>(size_t(t.n) + 1, 0.0));
  t.slope.assign(size_t(t.m) + 1, std::vector<double>(size_t(t.n) + 1, 0.0));
  // Table rows: key and one value per column; at the end of the file the last line read stands again.
  // Keys and values are volumes and discharges, never below 0. The look-up searches the segment of a
  // volume from the top: the keys rise from row to row (with "TableIndex Flow" the discharges of every
  // column do, checked once the orientation is known).
  auto outOfRange = [&](int32_t j, const char* what, double v, const ValueRange& range) {
    ThrowFatal(log, 34, "FATAL: section ", section, ": table row ", j, ", ", what, ": ", OutOfRangeText(v, range));
  };
  for (int32_t j = 1; j <= t.n; ++j) {
    std::string row;
    // From the second row on, a line that stands again repeats the key of the row before and so
    // fails the test for rising keys.
    if (ReadRuleLine(f, row)) line = row;
    const char* p = line.c_str();
    double k = 0;
    const RealScan keyScan = ScanReal(p, k);
    if (keyScan == RealScan::Missing)
      ThrowFatal(log, 34, "FATAL: section ", section, ": table row ", j, " does not begin with a number");
    if (keyScan == RealScan::NotFinite || !kNonNegative.Contains(k)) outOfRange(j, "key", k, kNonNegative);
    // Equal keys are refused as well, so every segment has a width above 0 to divide by.
    if (j > 1 && !(k > t.key[j - 1]))
      outOfRange(j, "key", k, Above(t.key[j - 1]));
    t.key[j] = k;
    for (int32_t i = 1; i <= t.m; ++i) {
      double v = 0;
      // The loop relies on ScanReal leaving p behind the number it read. Numbers after the last
      // column are not looked at.
      const RealScan r = ScanReal(p, v);
      if (r == RealScan::Missing)
        ThrowFatal(log, 34, "FATAL: section ", section, ": table row ", j, " holds fewer than ", t.m + 1,
                   " numbers");
      if (r == RealScan::NotFinite || !kNonNegative.Contains(v)) outOfRange(j, "value", v, kNonNegative);
      t.column[i][j] = v;
    }
  }
  // These defaults stay in a column for which no keyword line gives a value.
  t.targetCap.assign(size_t(t.m) + 1, -1.0);
  t.weekDays.assign(size_t(t.m) + 1, -1);
  t.startHour.assign(size_t(t.m) + 1, -1);
  t.stopHour.assign(size_t(t.m) + 1, -1);
  t.flow = false;
  UnreadKeys unread(log, section, "TargetCap, WeekDays, start_hour, stop_hour, TableIndex");
  bool rowAfterCount = false;  // the first line that reads as one more table row is said, once
  while (ReadRuleLine(f, line)) {
    // A bracket anywhere in the line ends the section, as does an empty line; a line that holds
    // blanks does not.
    if (line.find('[') != std::string::npos || line == "\n" || line.empty()) break;
    const size_t eq = line.find('=');
    const std::string rest = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // Gives exactly one token per column: surplus tokens are cut and missing ones become "-1".
    // With three columns, "5 7" gives 5, 7 and -1. A character outside the allowed set ends the
    // list, so the columns from there on get -1.
    auto values = [&](const char* allowed) {
      std::vector<std::string> v = NumberTokens(rest, allowed);
      v.resize(size_t(t.m), "-1");
      return v;
    };
    // Each keyword as a whole word: "TargetCapacity" is none of them.
    auto is = [&](const char* key) {
      // A match also marks the keyword as taken, so the test has a side effect. A line that names
      // two keywords goes to the one tested first below.
      if (FindWord(line, key) == std::string::npos) return false;
      unread.Taken(key);
      return true;
    };
    if (is("TargetCap")) {
      const auto v = values("0123456789.eE+-");
      for (int32_t i = 1; i <= t.m; ++i) {
        const char* text = v[size_t(i - 1)].c_str();
        double cap = 0;
        // A capacity beyond double ("1e999") is none; a token that is no number reads as 0.
        if (ScanReal(text, cap) == RealScan::NotFinite)
          ThrowFatal(log, 34, "FATAL: section ", section, ": TargetCap of column ", i, ": ",
                     OutOfRangeText(cap, kAnyFinite));
        t.targetCap[i] = cap;
      }
    } else if (is("WeekDays")) {
      const auto v = values("1234567");
      // The weekdays are kept as one decimal number with a digit for each: "12345" is Monday to
      // Friday.
      for (int32_t i = 1; i <= t.m; ++i) t.weekDays[i] = std::strtoll(v[size_t(i - 1)].c_str(), nullptr, 10);
    } else if (is("start_hour")) {
      const auto v = values("1234567890");
      for (int32_t i = 1; i <= t.m; ++i) t.startHour[i] = std::atoi(v[size_t(i - 1)].c_str());
    } else if (is("stop_hour")) {
      const auto v = values("1234567890");
      for (int32_t i = 1; i <= t.m; ++i) t.stopHour[i] = std::atoi(v[size_t(i - 1)].c_str());
    } else if (is("TableIndex")) {
      const size_t at = FindWord(line, "TableIndex");
      // The 10 is the length of "TableIndex", so "Flow" counts only after the keyword. A later
      // TableIndex line replaces the setting of an earlier one.
      t.flow = FindWord(line.substr(at + 10), "Flow") != std::string::npos;
    } else if (const std::vector<std::string> numbers = NumberTokens(line, "0123456789.eE+-");
               !numbers.empty() && IsNumberWord(numbers[0]) && eq == std::string::npos &&
               line.find_first_not_of("0123456789.eE+- \t\r\n") == std::string::npos) {
      if (!rowAfterCount) {
        rowAfterCount = true;
        // The branch condition ensures a number in the line, so both positions exist.
        const size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t\r\n");
        *log << "WARNING: " << section << ": the line \"" << line.substr(a, b + 1 - a) << "\" after the " << t.n
             << " table rows of its count reads as one more; it is not read (a count of " << t.n + 1 << " reads it)"
             << "[end-entry]";
      }
    } else {
      unread.Passed(line);
    }
  }
  // This has to wait until the keyword lines are read, since TableIndex stands below the rows.
  // Equal neighbours pass here, unlike equal keys.
  if (t.flow)
    for (int32_t i = 1; i <= t.m; ++i)
      for (int32_t j = 2; j <= t.n; ++j)
        if (t.column[i][j] < t.column[i][j - 1])
          ThrowFatal(log, 34, "FATAL: section ", section, ": table row ", j, ", value of column ", i,
                     " (TableIndex Flow): ", OutOfRangeText(t.column[i][j], AtLeast(t.column[i][j - 1])));
  for (int32_t i = 1; i <= t.m; ++i)
    for (int32_t j = 1; j < t.n; ++j) {
      const double dk = t.key[j + 1] - t.key[j];
      const double dc = t.column[i][j + 1] - t.column[i][j];
      // The slope is result per unit of argument, so it turns over with the orientation: keys 100
      // and 200 with values 10 and 30 give 0.2, or 5 with Flow. A flat Flow segment gets 0 instead
      // of a division by zero. Row n starts no segment and keeps its 0.
      t.slope[i][j] = t.flow ? (dc != 0 ? dk / dc : 0.0) : (dk != 0 ? dc / dk : 0.0);
    }
  t.present = true;
  if (const NegativeExtrapolation x = FindNegativeExtrapolation(t); x.firstDay > 0) {
    static constexpr const char* kMonths[13] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                                "July", "August",  "September", "October", "November", "December"};
    // RuleDayOfYear(month, 0) is the number of days before that month. Day 326 lies above 304 but
    // not above 334, so it falls in November, and 326 - 304 gives the 22nd.
    int32_t month = 1, day = x.firstDay;
    while (month < 12 && day > RuleDayOfYear(month + 1, 0)) ++month;
    day -= RuleDayOfYear(month, 0);
    *log << "WARNING: section " << section << ": after its last fixpoint day (" << t.days[t.m]
         << ") the rule goes on along its last two columns (days " << t.days[t.m - 1] << " and " << t.days[t.m]
         << "), and from day " << x.firstDay << " (" << day << " " << kMonths[month]
         << ") on its values fall below 0 (" << x.lowest << " on day 365 at the key of table row " << x.row
         << "): nothing is let out or taken by the rule there; a column for the end of the year holds it"
         << "[end-entry]";
  }
}

// Checks each row of the last two columns with the same weights that ColumnsOfDate gives past the
// last fixpoint day. A Flow table, a single column or a last day from 365 on has nothing to check.
NegativeExtrapolation FindNegativeExtrapolation(const RuleTable& t) {
  NegativeExtrapolation x;
  if (t.flow || t.m < 2 || t.days[t.m] >= 365) return x;
  const double from = t.days[t.m - 1], span = double(t.days[t.m]) - from;
  // The reader does not require the days to rise, so a span that is not positive ends here before
  // the division.
  if (!(span > 0)) return x;
  // The weight of the last column on day d is P = (d - from) / span, beyond the last day above 1: a value
  // a + P (b - a) of a falling row (b < a) reaches 0 at P = a / (a - b).
  const double last = (365 - from) / span;
  for (int32_t j = 1; j <= t.n; ++j) {
    const double a = t.column[t.m - 1][j], b = t.column[t.m][j];
    if (!(b < a)) continue;
    // With days 200 and 300 and values 10 and 2, the weight on day 365 is 1.65 and the value 10 -
    // 1.65 * 8 = -3.2.
    const double atEnd = a + last * (b - a);
    if (!(atEnd < 0)) continue;
    // The same row reaches 0 at weight 10 / 8 = 1.25, which is day 325; the value there is not yet
    // below 0, so the first day is 326. The maximum keeps the result behind the last fixpoint day.
    const int32_t first = std::max(t.days[t.m] + 1, int32_t(std::floor(from + a / (a - b) * span)) + 1);
    if (x.firstDay == 0 || first < x.firstDay) x.firstDay = first;
    // The earliest day and the lowest value are tracked apart and may come from different rows.
    if (x.row == 0 || atEnd < x.lowest) x.row = j, x.lowest = atEnd;
  }
  return x;
}

// February 29 gives 60, the same as March 1, so a leap day shifts no later date.
int32_t RuleDayOfYear(long month, long day) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  long d = day;
  for (long k = 1; k < month && k <= 12; ++k) d += kDays[k];
  return int32_t(d);
}

RuleColumns ColumnsOfDate(const RuleTable& t, long month, long day) {
  RuleColumns c;
  const int32_t d = RuleDayOfYear(month, day);
  if (t.m == 1 || d <= t.days[1]) return c;
  // Stays at the last column when the day lies beyond every fixpoint day, which makes P exceed 1
  // for rising days. With days 1, 100 and 200, day 150 gives column 3 with P = 0.5, and day 250
  // gives column 3 with P = 1.5.
  int32_t i = t.m;
  for (int32_t k = 2; k <= t.m; ++k)
    if (d <= t.days[k]) {
      i = k;
      break;
    }
  c.i = i;
  const double span = double(t.days[i] - t.days[i - 1]);
  // A span of 0 can occur only past the last day, because a column found by the loop lies above
  // the day and its predecessor below. The last column then counts alone.
  c.P = span != 0 ? (d - t.days[i - 1]) / span : 1.0;
  return c;
}

int32_t RuleWeekday(long year, long month, long day, long hour) {
  // Days since 1970-01-01 (a Thursday) by the civil-from-days inverse; hour 0 belongs to the day before.
  long y = year, m = month, d = day;
  // Years are counted from March, which puts the leap day at the end and keeps the month lengths
  // regular.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long days = era * 146097 + doe - 719468;
  if (hour - 1 < 0) days -= 1;
  // Day 0 gives 3, a Thursday counted from Monday as 0. The added 7 keeps the remainder from going
  // negative before 1970.
  const long w = ((days % 7) + 7 + 3) % 7;  // 0 Monday
  return int32_t(w + 1);
}

bool RuleWindowOpen(const RuleTable& t, int32_t i, long year, long month, long day, long hour) {
  if (month < 1) return false;
  if (t.weekDays[i] == -1) return true;
  const int32_t w = RuleWeekday(year, month, day, hour);
  bool listed = false;
  // Takes the digits from the right: 135 is tested as 5, 3, 1.
  for (int64_t v = t.weekDays[i]; v > 0; v /= 10)
    if (v % 10 == w) listed = true;
  // Both hours are inclusive and the window does not run over midnight: a start of 22 with a stop
  // of 6 fits no hour. A column with a weekday list needs a stop hour too, as -1 shuts out every
  // hour from 0 on.
  return listed && t.startHour[i] <= hour && hour <= t.stopHour[i];
}

double MixedColumn(const RuleTable& t, const RuleColumns& c, int32_t k) {
  if (c.i <= 1) return t.column[1][k];
  // A weight above 1 extends the line through both columns: P = 1.5 with values 10 and 4 gives 6 -
  // 5 = 1.
  return c.P * t.column[c.i][k] + (1 - c.P) * t.column[c.i - 1][k];
}

double MixedSlope(const RuleTable& t, const RuleColumns& c, int32_t k) {
  if (c.i <= 1) return t.slope[1][k];
  return c.P * t.slope[c.i][k] + (1 - c.P) * t.slope[c.i - 1][k];
}

// Takes the highest row whose entry lies below x, starting at n - 1, so the last segment also
// serves arguments beyond row n. With keys 0, 100, 200 and values 0, 10, 30, x = 150 gives 10 +
// 0.2 * 50 = 20 and x = 250 gives 40.
double RuleTableValue(const RuleTable& t, const RuleColumns& c, double x) {
  for (int32_t k = t.n - 1; k >= 1; --k) {
    if (!t.flow) {
      if (x > t.key[k]) return MixedColumn(t, c, k) + MixedSlope(t, c, k) * (x - t.key[k]);
    } else {
      // With Flow the entries to compare with depend on the date, so they are mixed anew for each
      // row.
      const double ck = MixedColumn(t, c, k);
      if (x > ck) return t.key[k] + (x - ck) * MixedSlope(t, c, k);
    }
  }
  return 0.0;
}
