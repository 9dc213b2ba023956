// The one calendar of the model: Gregorian (2000 is a leap year, 1900 and 2100 are not). Month ends,
// days of the year and February lengths everywhere come from here.
#pragma once

#include <cstdint>

inline constexpr bool IsLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

inline constexpr int DaysInMonth(long month, long year) {
  constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month];
}

inline constexpr int DaysInYear(long year) { return IsLeapYear(year) ? 366 : 365; }

// 1 for 1 January, 366 for 31 December of a leap year.
inline constexpr int DayOfYear(long day, long month, long year) {
  int doy = int(day);
  for (long m = 1; m < month && m <= 12; ++m) doy += DaysInMonth(m, year);
  return doy;
}

// The number by which dates are compared: a later valid date (hours 0..24) always has a larger key. Dates
// read from files may hold any number: the key is formed without overflow and held at the ends of its range,
// so an absurd year still compares as long before or long after any date of a run.
inline constexpr int64_t DateKey(int64_t year, int64_t month, int64_t day, int64_t hour) {
  const __int128 key = __int128(year) * 93000 + __int128(month) * 7750 + __int128(day) * 250 + hour;
  if (key > INT64_MAX) return INT64_MAX;
  if (key < INT64_MIN) return INT64_MIN;
  return int64_t(key);
}

// Days of a date counted in the proleptic Gregorian calendar (eras of 400 years), so that the days
// between two dates are a difference: day 0 is 1 March of the year 0.
inline constexpr int64_t DaysOfCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

// Whether a progress entry is due at the step stamped (hour, day, month, year), its stamp `shiftHours`
// before the end it reports: every step with an interval of 1, none with 0 or less; up to 24 hours when the
// hour the step ends at is a multiple of the interval (counted within its day); beyond a day when the hours
// since a fixed day are (every other day at midnight with 48), so that a longer interval still reports.
inline constexpr bool ProgressDue(int64_t interval, int64_t hour, int64_t day, int64_t month, int64_t year,
                                  int64_t shiftHours) {
  if (interval <= 0) return false;
  if (interval == 1) return true;
  if (interval <= 24) return (hour + shiftHours) % interval == 0;
  const int64_t hours = DaysOfCivil(year, month, day) * 24 + hour + shiftHours;
  return ((hours % interval) + interval) % interval == 0;
}

// Adds one day to a date (day, month, year in place).
inline constexpr void NextDay(long& day, long& month, long& year) {
  if (++day > DaysInMonth(month, year)) {
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
}
