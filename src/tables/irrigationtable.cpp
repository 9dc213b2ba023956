#include "tables/irrigationtable.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "tables/tableread.h"

namespace {

// Schedule rows carry month and day but no year: they are walked in a year of 365 days.
constexpr long kScheduleYear = 1;
// The most events a repeated rule ("AA times") may count. Its dates step through the 365 days of the
// schedule year, so any event after the 365th falls on a date the rule already holds, and irrigation takes
// the first row of a date: a larger count adds nothing but rows (2000000000 of them asked for 48 GB).
constexpr int32_t kMaxRuleEvents = 365;

int MonthLength(long month) { return DaysInMonth(month, kScheduleYear); }

void ClampDate(int& month, int& day) {
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (day < 1) day = 1;
  if (day > MonthLength(month)) day = MonthLength(month);
}

// Month and day of a day of the schedule year, 1..365.
void DateOfDay(int dayOfYear, int64_t& month, int64_t& day) {
  int m = 1;
  while (m < 12 && dayOfYear > MonthLength(m)) dayOfYear -= MonthLength(m++);
  month = m;
  day = dayOfYear;
}

void AddRow(IrrigationTableEntry& e, int64_t month, int64_t day, double amount) {
  e.months.push_back(month);
  e.days.push_back(day);
  e.amounts.push_back(amount);
  e.tabcnt = int32_t(e.months.size()) - 1;
}

}  // namespace

void IrrigationRuleError(DiagnosticsLog* log, int position) {
  ThrowFatal(log, 29, "FATAL: irrigation description for irrigation type ", position, " is wrong ",
             "there are 4 possible ways to define irrigation rules:\n", "two schedule variants:\n",
             "1.: \"starting from MM DD with XX mm to MM DD with YY mm every ZZ day\"\n",
             "2.: \"starting from MM DD with XX mm AA times every ZZ days\"\n",
             " where MM and DD are Month and day, XX is the first irrigation amount \n",
             " per irrigation event in mm/day, ZZ is the time step (e.g. every 4 days..),\n",
             " YY is the last irrigation amount in mm/day (it is linearly interpolated)\n",
             " and AA is a repeat counter (only in the secound format).\n",
             " The model recognises both formats by the different formats by analysing the\n",
             " key-words \"starting from\", \"to\" and \"times\"\n",
             " note: there may be defined multiple irrigation schemes in one row,\n",
             " but they have to be of the same type (1. or 2.) \n",
             " and they have to be seperated by a semicolon (;)\n",
             " 3.: irrigation control by demand (1): suction (psi) for start and end of irrigation must be provided\n",
             " 4.: irrigation control by demand (2): ratio between ETR and ETP for irrigation start must be provided\n");
}

void ParseIrrigationRules(DiagnosticsLog* log, const std::string& line, int position, IrrigationTableEntry& e) {
  static constexpr char kStart[] = "starting from";
  constexpr size_t kStartLength = sizeof kStart - 1;
  if (e.months.empty()) {
    e.months.assign(1, 0);
    e.days.assign(1, 0);
    e.amounts.assign(1, 0.0);
    e.tabcnt = 0;
  }
  size_t start = line.find(kStart);
  if (start == std::string::npos) IrrigationRuleError(log, position);
  while (start != std::string::npos) {
    // A rule runs to the next "starting from", so that its keywords are never taken from the next rule.
    const size_t next = line.find(kStart, start + kStartLength);
    const std::string rule = line.substr(start, next == std::string::npos ? std::string::npos : next - start);
    start = next;
    auto wrong = [&]() { IrrigationRuleError(log, position); };
    // The text at an offset into the rule; beyond its end the rule is wrong.
    auto at = [&](size_t offset) -> const char* {
      if (offset > rule.size()) wrong();
      return rule.c_str() + offset;
    };
    // Whole numbers at an offset into the rule, one after the other; false when one is missing or does not
    // fit its type (a number too large for its field is as wrong as a word).
    auto integers = [&](size_t offset, auto&... values) {
      const char* p = at(offset);
      return ((ScanInteger(p, values) == IntegerScan::Read) && ...);
    };
    if (rule.find("to") == std::string::npos && rule.find("times") == std::string::npos) wrong();
    int startMonth = 0, startDay = 0;
    if (!integers(kStartLength + 1, startMonth, startDay)) wrong();
    ClampDate(startMonth, startDay);
    const size_t with = rule.find("with");
    if (with == std::string::npos) wrong();
    double first = 0, last = 0;
    // An amount of water (mm) is finite and never below 0.
    auto amount = [&](size_t offset, double& value) {
      const char* p = at(offset);
      if (ScanReal(p, value) != RealScan::Read) wrong();
      if (!kNonNegative.Contains(value))
        ThrowFatal(log, 29, "FATAL: for irrigation code ", position, ": amount: ", OutOfRangeText(value, kNonNegative),
                   "!");
    };
    amount(with + 5, first);

    int64_t interval = 0;
    int64_t rows = 0;
    const size_t to = rule.find("to", with);
    const size_t times = rule.find("times", with);
    const int startOfYear = DayOfYear(startDay, startMonth, kScheduleYear);
    if (to != std::string::npos) {
      int endMonth = 0, endDay = 0;
      if (!integers(to + 3, endMonth, endDay)) wrong();
      ClampDate(endMonth, endDay);
      const size_t with2 = rule.find("with", to);
      if (with2 == std::string::npos) wrong();
      amount(with2 + 5, last);
      const size_t every = rule.find("every", with2);
      if (every == std::string::npos || !integers(every + 6, interval)) wrong();
      if (interval < 1) wrong();
      // The rule runs from its start to the next end date on or after it (over the turn of the year when
      // the end date comes earlier in the year); a start in the end month after the end day gives no row.
      if (startMonth == endMonth && startDay > endDay) continue;
      const int endOfYear = DayOfYear(endDay, endMonth, kScheduleYear);
      const int span = endOfYear >= startOfYear ? endOfYear - startOfYear : endOfYear - startOfYear + 365;
      rows = span / interval + 1;
    } else if (times != std::string::npos) {
      last = first;
      const size_t mm = rule.find("mm", with);
      int32_t count = 0;
      if (mm == std::string::npos || !integers(mm + 3, count)) wrong();
      const size_t every = rule.find("every", mm);
      if (every == std::string::npos || !integers(every + 6, interval)) wrong();
      if (interval < 1 || count < 1 || count > kMaxRuleEvents) wrong();
      rows = count;
    } else {
      *log << "FATAL: none of the keywords " << "\"to\"" << " or " << "\"times\"" << " could be found!\n"
           << "[end-entry]";
      wrong();
    }

    // Rows step by the interval through the calendar; the amounts run linearly from the first to the
    // last amount by row number, the last row taking the last amount.
    const int64_t firstRow = e.tabcnt + 1;
    const int64_t lastRow = e.tabcnt + rows;
    const int64_t step = interval % 365;
    int64_t dayOfYear = startOfYear;
    for (int64_t k = firstRow; k <= lastRow; ++k) {
      int64_t month = 0, day = 0;
      DateOfDay(int(dayOfYear), month, day);
      double amount = last;
      if (k < lastRow) amount = (double(k - firstRow) * last + double(lastRow - k) * first) / double(lastRow - firstRow);
      AddRow(e, month, day, amount);
      dayOfYear += step;
      if (dayOfYear > 365) dayOfYear -= 365;
    }
  }
}

IrrigationTableEntry* ReadIrrigationTable(modelobject& reader, int soilModelKind, int32_t& irrigationFlag) {
  if (soilModelKind < 2) return nullptr;
  DiagnosticsLog* log = reader.log;
  reader.SeekKeyword("[irrigation]", true);
  FILE* file = reader.controlFile;
  reader.ReadValue(file, "%d", &irrigationFlag, "irrigation flag");
  if (irrigationFlag == 0) return nullptr;

  reader.SeekKeyword("[irrigation_table]", true);
  int32_t count = 0;
  reader.ReadValue(file, "%d", &count, "number of irrigation types");
  // Every entry takes at least a line of the file: a count the file cannot hold is no valid count.
  if (count < 0 || !tables::CountFitsFile(file, count)) reader.ControlFileError("[irrigation_table]", "a valid number of irrigation types ");
  std::unique_ptr<IrrigationTableEntry[]> table(new IrrigationTableEntry[size_t(count) + 1]);
  table[0].code = count;
  for (int32_t i = 1; i <= count; ++i) table[size_t(i)].code = i;

  tables::CodeRegister codes;
  for (int32_t i = 1; i <= count; ++i) {
    IrrigationTableEntry& e = table[size_t(i)];
    auto fail = [&](const char* what) { ThrowFatal(log, 29, "FATAL: for irrigation code ", i, ": ", what); };
    // Suctions (m) and amounts (mm) are never below 0, a ratio of evapotranspirations lies in 0..1.
    auto check = [&](const char* key, double value, const ValueRange& range) {
      if (!range.Contains(value))
        ThrowFatal(log, 29, "FATAL: for irrigation code ", i, ": ", key, ": ", OutOfRangeText(value, range), "!");
    };
    char name[51] = {};
    if (ScanInteger(file, e.code) != IntegerScan::Read || std::fscanf(file, "%50s", name) != 1 ||
        ScanInteger(file, e.method) != IntegerScan::Read || ScanInteger(file, e.origin) != IntegerScan::Read)
      fail("code, name, method, or origin could not be read correctly\n");
    e.name = name;
    if (const int32_t earlier = codes.Add(e.code, i))
      ThrowFatal(log, 29, "FATAL: irrigation code ", e.code, " is given twice in [irrigation_table] (entries ", earlier,
                 " and ", i, ")!");
    // Any other method irrigates as method 3 without a schedule, any other origin adds no water; stored
    // tables may rely on that, but a typing error must not pass unseen.
    if (e.method < 1 || e.method > 4)
      *log << "WARNING: for irrigation code " << i << ": method " << e.method
           << " is none of 1 (schedule), 2 (schedule rules), 3 (suction) and 4 (ETR/ETP): it irrigates as "
              "method 3 without a schedule[end-entry]";
    if (e.origin != 1 && e.origin != 2)
      *log << "WARNING: for irrigation code " << i << ": origin " << e.origin
           << " is none of 1 (groundwater) and 2 (surface water): it adds no water[end-entry]";
    if (e.method == 4) {
      if (ScanReal(file, e.minEtrEtp) != RealScan::Read) fail("min(ETR/ETP) could not be read correctly\n");
      check("min(ETR/ETP)", e.minEtrEtp, kFraction);
      e.psi_dry = 20;
      e.psi_wet = 3.45;
    } else if (ScanReal(file, e.psi_dry) != RealScan::Read || ScanReal(file, e.psi_wet) != RealScan::Read) {
      fail("psi_dry or psi_wet could not be read correctly\n");
    } else {
      check("psi_dry", e.psi_dry, kNonNegative);
      check("psi_wet", e.psi_wet, kNonNegative);
      // Irrigation starts when the soil has dried to psi_dry and ends when it is wet to psi_wet again.
      if (e.psi_dry < e.psi_wet)
        ThrowFatal(log, 29, "FATAL: for irrigation code ", i, ": psi_dry ", NumberText(e.psi_dry),
                   " is below psi_wet ", NumberText(e.psi_wet), "; the soil is drier at the start of irrigation!");
    }
    if (e.method == 1) {
      // Each row holds three numbers: a row count the rest of the file cannot hold is no count.
      if (ScanInteger(file, e.tabcnt) != IntegerScan::Read || e.tabcnt < 0 || !tables::CountFitsFile(file, e.tabcnt, 5))
        fail("tabcnt could not be read correctly\n");
      const size_t rows = size_t(e.tabcnt) + 1;
      e.months.assign(rows, 0);
      e.days.assign(rows, 0);
      e.amounts.assign(rows, 0.0);
      for (int32_t r = 1; r <= e.tabcnt; ++r) {
        if (ScanInteger(file, e.months[size_t(r)]) != IntegerScan::Read ||
            ScanInteger(file, e.days[size_t(r)]) != IntegerScan::Read ||
            ScanReal(file, e.amounts[size_t(r)]) != RealScan::Read)
          ThrowFatal(log, 29, "FATAL: for irrigation code ", i, " month[", r, "] or day[", r, "] or amount[", r,
                     "] could not be read\n");
        check("amount", e.amounts[size_t(r)], kNonNegative);
        // A date no year has would never irrigate.
        const int64_t month = e.months[size_t(r)], day = e.days[size_t(r)];
        if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, 2000))
          ThrowFatal(log, 29, "FATAL: for irrigation code ", i, ": month[", r, "] ", month, " and day[", r, "] ", day,
                     " are no date!");
      }
    } else if (e.method == 2) {
      std::string rest;
      tables::ReadLine(file, rest);
      ParseIrrigationRules(log, rest, i, e);
    }
  }
  tables::WarnEntryAfterTable(reader, "[irrigation_table]", count, "irrigation types");
  return table.release();
}
