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
