#include "framework/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Calendar, GregorianLeapYears) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInMonth(2, 2000), 29);
  EXPECT_EQ(DaysInMonth(2, 1900), 28);
  EXPECT_EQ(DayOfYear(31, 12, 2000), 366);
  EXPECT_EQ(DayOfYear(31, 12, 1900), 365);
  EXPECT_EQ(DayOfYear(1, 3, 2024), 61);
}

TEST(Calendar, DateKeyOrdersDates) {
  EXPECT_EQ(DateKey(1999, 12, 31, 24), 1999 * 93000 + 12 * 7750 + 31 * 250 + 24);
  EXPECT_LT(DateKey(1999, 12, 31, 24), DateKey(2000, 1, 1, 0));
  EXPECT_LT(DateKey(2000, 1, 31, 24), DateKey(2000, 2, 1, 0));
  EXPECT_LT(DateKey(2000, 2, 1, 24), DateKey(2000, 2, 2, 0));
  // Dates read from files may hold any number: the key stays at the ends of its range instead of
  // overflowing, and such dates still compare as before or after every date of a run.
  EXPECT_EQ(DateKey(INT64_MAX, 12, 31, 24), INT64_MAX);
  EXPECT_EQ(DateKey(4840594556315691804, 6, 1, 3), INT64_MAX);
  EXPECT_EQ(DateKey(INT64_MIN, 1, 1, 0), INT64_MIN);
  EXPECT_EQ(DateKey(2005, INT64_MIN, INT64_MIN, INT64_MIN), INT64_MIN);
  EXPECT_GT(DateKey(99999999999999, 1, 1, 0), DateKey(2005, 6, 1, 0));
  long d = 28, m = 2, y = 2000;
  NextDay(d, m, y);
  EXPECT_EQ(d, 29);
  NextDay(d, m, y);
  EXPECT_EQ(m, 3);
  d = 31, m = 12;
  NextDay(d, m, y);
  EXPECT_EQ(y, 2001);
}

// Progress entries over hourly steps stamped at their start (the step of hour h ends at h + 1): up to a day
// the entry is due where the end hour is a multiple of the interval, every day anew; beyond a day exactly
// every `interval` hours, across month and year ends and leap days: an interval above 24 hours reports
// too.
TEST(Calendar, ProgressIsDueAtItsInterval) {
  struct Case {
    int64_t interval;
    int64_t firstGap, gap;  // hours from the run's start to the first entry, and between entries
  };
  const Case cases[] = {{1, 0, 1}, {6, 5, 6}, {24, 23, 24}, {48, -1, 48}, {72, -1, 72}, {168, -1, 168}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    // 28 February 2004 (a leap year) 0 h to 10 January 2005: the steps' ends of 318 days.
    long day = 28, month = 2, year = 2004;
    int64_t last = -1, first = -1;
    for (int64_t step = 0; step < 318 * 24; ++step) {
      const int64_t hour = step % 24;
      if (ProgressDue(c.interval, hour, day, month, year, 1)) {
        if (first < 0) first = step;
        if (last >= 0) {
          EXPECT_EQ(step - last, c.gap) << "step " << step;
        }
        last = step;
      }
      if (hour == 23) NextDay(day, month, year);
    }
    ASSERT_GE(first, 0);
    if (c.firstGap >= 0) {
      EXPECT_EQ(first, c.firstGap);
    }
    EXPECT_LT(first, c.interval);
  }
  EXPECT_FALSE(ProgressDue(0, 23, 1, 1, 2005, 1));
  EXPECT_FALSE(ProgressDue(-24, 23, 1, 1, 2005, 1));
}
