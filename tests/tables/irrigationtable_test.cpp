/*
 * Checks how irrigation rules written as text become dated rows, and how whole tables are read
 * from a control file. Parse and ReadIrrigation run the code under test, and Rows turns the
 * resulting entry into a list that can be compared in one expectation. CalendarDates works out the
 * dates of a rule independently, so that thousands of generated rules can be checked without
 * written-out results. Wrong input is checked by its exit code and its console text, which is
 * taken after each call so that the next check sees only its own output.
 */
#include "tables/irrigationtable.h"

#include <gtest/gtest.h>

#include <set>

#include "framework/calendar.h"
#include "tablestest.h"

using testutil::ModelFixture;

namespace {

// The defaulted comparison is exact for the amount too, so an expected value must come out bit for
// bit equal to the computed one. Where rounding may differ, compare the fields separately with a
// tolerance.
struct Row {
  int64_t month, day;
  double amount;
  bool operator==(const Row&) const = default;
};
// Lets GoogleTest print rows readably when a comparison fails. It is found through the namespace
// of Row, so it has to stay beside it.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.month << "/" << r.day << " " << r.amount;
}

// The three vectors of an entry run in parallel and their rows start at index 1, so the loop
// includes tabcnt itself. With tabcnt 0 nothing is indexed, which also covers entries whose
// vectors are empty.
std::vector<Row> Rows(const IrrigationTableEntry& e) {
  std::vector<Row> rows;
  for (int32_t r = 1; r <= e.tabcnt; ++r) rows.push_back({e.months[size_t(r)], e.days[size_t(r)], e.amounts[size_t(r)]});
  return rows;
}

std::vector<Row> Parse(ModelFixture& f, const std::string& line) {
  IrrigationTableEntry e;
  ParseIrrigationRules(&f.log, line, 1, e);
  // Index 0 is a filler, hence one element more than rows. This must hold even for a rule that
  // gives no row, where the size is 1.
  EXPECT_EQ(e.tabcnt + 1, int32_t(e.months.size()));
  return Rows(e);
}

// The dates of a rule by walking the calendar of a common year day by day, from the start to the next
// end date on or after it; a start in the end month after the end day gives none.
std::vector<std::pair<long, long>> CalendarDates(long month, long day, long endMonth, long endDay, long every) {
  std::vector<std::pair<long, long>> dates;
  // Without this exit a rule from 5/20 to 5/10 would walk almost a whole year to reach its end. A
  // start in a later month than the end, such as 12/20 to 1/10, is meant to pass the turn of the
  // year and goes on.
  if (month == endMonth && day > endDay) return dates;
  // 2001 and the following year both have 28 days in February, and the walk ends within a year, so
  // no 29 February can turn up.
  long year = 2001, since = 0;
  dates.emplace_back(month, day);
  // Ends only if the end date exists: 2/31 would never be met, so callers must cut the day to the
  // length of the month first.
  while (!(month == endMonth && day == endDay)) {
    NextDay(day, month, year);
    // The check comes after the step, so an event falling exactly on the end date is still
    // included: 5/1 to 5/31 every 10 days gives 5/1, 5/11, 5/21 and 5/31.
    if (++since == every) {
      dates.emplace_back(month, day);
      since = 0;
    }
  }
  return dates;
}

// The flag is captured by reference so that the value set by the reader gets back to the test. The
// result is null when no table is read.
std::unique_ptr<IrrigationTableEntry[]> ReadIrrigation(ModelFixture& f, const std::string& text, int kind,
                                                       int32_t& flag) {
  return testutil::ReadTable<IrrigationTableEntry>(
      f, text, [kind, &flag](modelobject& m) { return ReadIrrigationTable(m, kind, flag); });
}

}  // namespace

TEST(IrrigationRules, WorkedExamples) {
  ModelFixture f;
  // Amounts are interpolated over the row number, not the date: four rows from 10 to 20 mm lie
  // 10/3 apart. The expressions are written this way because Row compares exactly.
  const double third = 10 + 10.0 / 3, twoThirds = 10 + 20.0 / 3;
  EXPECT_EQ(Parse(f, "starting from 5 1 with 10 mm to 5 31 with 20 mm every 10 day"),
            (std::vector<Row>{{5, 1, 10}, {5, 11, third}, {5, 21, twoThirds}, {5, 31, 20}}));
  // The end date need not be hit. After 1/9 the next event would be 1/19, past 1/10, so the rule
  // stops at three rows.
  EXPECT_EQ(Parse(f, "starting from 12 20 with 4 mm to 1 10 with 4 mm every 10 day"),
            (std::vector<Row>{{12, 20, 4}, {12, 30, 4}, {1, 9, 4}}));
  // 40 days after 1/1 is 2/10, already past 2/5, so one row remains. A single row takes the last
  // amount, 8, and not the first.
  EXPECT_EQ(Parse(f, "starting from 1 1 with 4 mm to 2 5 with 8 mm every 40 day"), (std::vector<Row>{{1, 1, 8}}));
  EXPECT_EQ(Parse(f, "starting from 6 1 with 5 mm 3 times every 7 days"),
            (std::vector<Row>{{6, 1, 5}, {6, 8, 5}, {6, 15, 5}}));
  EXPECT_EQ(Parse(f, "starting from 6 1 with 5 mm 1 times every 7 days"), (std::vector<Row>{{6, 1, 5}}));
  EXPECT_EQ(Parse(f, "starting from 5 20 with 4 mm to 5 10 with 8 mm every 1 day"), (std::vector<Row>{}));
  // Out-of-range dates are clamped to the months of a common year.
  EXPECT_EQ(Parse(f, "starting from 13 40 with 1 mm 1 times every 1 days"), (std::vector<Row>{{12, 31, 1}}));
  EXPECT_EQ(Parse(f, "starting from 2 30 with 1 mm 1 times every 1 days"), (std::vector<Row>{{2, 28, 1}}));
  // Rules of one line follow each other; a rule without rows leaves the row numbers to the next one.
  EXPECT_EQ(Parse(f, "starting from 5 20 with 4 mm to 5 10 with 8 mm every 1 day; "
                     "starting from 3 1 with 2 mm to 3 3 with 4 mm every 1 day; "
                     "starting from 3 10 with 7 mm to 3 20 with 7 mm every 10 day"),
            (std::vector<Row>{{3, 1, 2}, {3, 2, 3}, {3, 3, 4}, {3, 10, 7}, {3, 20, 7}}));
  // The repeated form also runs over the turn of the year. Both rules produce 1/1, and both rows
  // stay, in the order of the rules: rows are neither sorted by date nor merged.
  EXPECT_EQ(Parse(f, "starting from 12 30 with 5 mm 3 times every 2 days; starting from 1 1 with 1 mm 2 times every "
                     "1 days"),
            (std::vector<Row>{{12, 30, 5}, {1, 1, 5}, {1, 3, 5}, {1, 1, 1}, {1, 2, 1}}));
}

// Runs 48 start dates against 48 end dates with 9 intervals, 20736 rules in all. The inner checks
// are ASSERTs, so the first wrong rule ends the test instead of flooding the output.
TEST(IrrigationRules, EveryRuleEndsAndFollowsTheCalendar) {
  ModelFixture f;
  const long days[] = {1, 10, 15, 31};
  // The longest possible span is 364 days, from the first of a month to the end of the month
  // before it. Intervals of 365 and 400 therefore always leave a single row, or none.
  const long intervals[] = {1, 3, 10, 28, 31, 45, 200, 365, 400};
  for (long sm = 1; sm <= 12; ++sm)
    for (long sd : days)
      for (long em = 1; em <= 12; ++em)
        for (long ed : days)
          for (long every : intervals) {
            // The rule text keeps the uncut day, such as 2/31, while the expected dates use 2/28.
            // The loops thus test the clamping of the parser as well.
            const long startDay = std::min<long>(sd, DaysInMonth(sm, 2001));
            const long endDay = std::min<long>(ed, DaysInMonth(em, 2001));
            const std::string rule = "starting from " + std::to_string(sm) + " " + std::to_string(sd) +
                                     " with 10 mm to " + std::to_string(em) + " " + std::to_string(ed) +
                                     " with 20 mm every " + std::to_string(every) + " day";
            const auto dates = CalendarDates(sm, startDay, em, endDay, every);
            const auto rows = Parse(f, rule);
            // Has to stop the test on a mismatch, because the loop below indexes dates by the row
            // number.
            ASSERT_EQ(rows.size(), dates.size()) << rule;
            for (size_t i = 0; i < rows.size(); ++i) {
              ASSERT_EQ(rows[i].month, dates[i].first) << rule;
              ASSERT_EQ(rows[i].day, dates[i].second) << rule;
              // The case of one row also avoids a division by zero. With three rows the second one
              // expects 10 + 10 * 1 / 2 = 15.
              const double expected = rows.size() == 1 ? 20 : 10 + 10.0 * double(i) / double(rows.size() - 1);
              ASSERT_NEAR(rows[i].amount, expected, 1e-12) << rule;
            }
          }
  // The repeated form follows the calendar over the turn of the year as well.
  const auto rows = Parse(f, "starting from 11 20 with 3 mm 6 times every 17 days");
  // The expected dates are 11/20, 12/7, 12/24, 1/10, 1/27 and 2/13.
  long month = 11, day = 20, year = 2001;
  for (const Row& r : rows) {
    EXPECT_EQ(r.month, month);
    EXPECT_EQ(r.day, day);
    for (int k = 0; k < 17; ++k) NextDay(day, month, year);
  }
  // Needed besides the loop, which would pass without a single check if there were no rows.
  EXPECT_EQ(rows.size(), 6u);
  // The most events a rule may count, 365, fall on every day of the schedule year once.
  const auto wholeYear = Parse(f, "starting from 3 1 with 2 mm 365 times every 1 days");
  ASSERT_EQ(wholeYear.size(), 365u);
  // The set drops repeated dates, so 365 entries prove that no day was hit twice.
  std::set<std::pair<int64_t, int64_t>> dates;
  for (const Row& r : wholeYear) dates.insert({r.month, r.day});
  EXPECT_EQ(dates.size(), 365u);
  // 364 days after 3/1 is 2/28, the day before the schedule would start over.
  EXPECT_EQ(wholeYear.back(), (Row{2, 28, 2}));
}

TEST(IrrigationRules, WrongRulesEnd29WithTheHelpText) {
  ModelFixture f;
  IrrigationTableEntry e;
  // The rule lacks the word "starting". The number 3 passed here comes back in the message as the
  // irrigation type. The full help text is compared only this once.
  EXPECT_EQ(f.CodeOf([&] { ParseIrrigationRules(&f.log, "from 5 1 with 10 mm to 5 31 with 20 mm every 10 day", 3, e); }),
            29);
  EXPECT_EQ(f.TakeConsole(),
            "irrigation description for irrigation type 3 is wrong there are 4 possible ways to define irrigation "
            "rules:\n"
            "two schedule variants:\n"
            "1.: \"starting from MM DD with XX mm to MM DD with YY mm every ZZ day\"\n"
            "2.: \"starting from MM DD with XX mm AA times every ZZ days\"\n"
            " where MM and DD are Month and day, XX is the first irrigation amount \n"
            " per irrigation event in mm/day, ZZ is the time step (e.g. every 4 days..),\n"
            " YY is the last irrigation amount in mm/day (it is linearly interpolated)\n"
            " and AA is a repeat counter (only in the secound format).\n"
            " The model recognises both formats by the different formats by analysing the\n"
            " key-words \"starting from\", \"to\" and \"times\"\n"
            " note: there may be defined multiple irrigation schemes in one row,\n"
            " but they have to be of the same type (1. or 2.) \n"
            " and they have to be seperated by a semicolon (;)\n"
            " 3.: irrigation control by demand (1): suction (psi) for start and end of irrigation must be provided\n"
            " 4.: irrigation control by demand (2): ratio between ETR and ETP for irrigation start must be provided\n"
            "\n");
  const char* wrong[] = {
      "starting from 5 1 with 10 mm every 10 day",             // neither "to" nor "times"
      "starting from x 1 with 10 mm to 5 31 with 20 mm every 10 day",
      "starting from 5 1 at 10 mm to 5 31 at 20 mm every 10 day",
      "starting from 5 1 with 10 mm to 5 31 with 20 mm each 10 day",
      "starting from 5 1 with 10 mm to 5 31 with 20 mm every 0 day",  // would never advance
      "starting from 5 1 with 10 mm 0 times every 3 days",
      "starting from 5 1 with 10 mm 2 times every -3 days",
      "starting from 5 1 with 10 mm 366 times every 1 days",         // beyond the days of the schedule year
      "starting from 5 1 with 10 mm 2000000000 times every 7 days",  // would ask for 48 GB of rows
      "starting from",
      "starting from 5 1 with nan mm 2 times every 3 days",  // an amount that is no number
      "starting from 5 1 with 10 mm to 5 31 with 1e999 mm every 10 day",
  };
  for (const char* rule : wrong) {
    IrrigationTableEntry g;
    EXPECT_EQ(f.CodeOf([&] { ParseIrrigationRules(&f.log, rule, 1, g); }), 29) << rule;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(f.TakeConsole().rfind("irrigation description for irrigation type 1 is wrong ", 0), 0u) << rule;
  }
  // A negative amount of water is read but refused, with its value.
  IrrigationTableEntry g;
  // This rule has the right form, so it gets past the parsing and fails on the range of its
  // amount: same code 29, but a message with the value in place of the help text.
  EXPECT_EQ(f.CodeOf([&] {
              ParseIrrigationRules(&f.log, "starting from 5 1 with 10 mm to 5 31 with -20 mm every 10 day", 1, g);
            }),
            29);
  EXPECT_EQ(f.TakeConsole(), "for irrigation code 1: amount: value -20 out of range [0..inf)!\n");
}

TEST(IrrigationTable, ReadsEveryMethod) {
  ModelFixture f;
  int32_t flag = 0;
  // The 5 after the section name is the number of entries. Method 1 lists its rows on lines of
  // their own after a row count, method 2 gives its rules on the entry's line.
  auto t = ReadIrrigation(f,
                          "[irrigation]\n1 switch\n[irrigation_table]\n5\n"
                          "1 fixed 1 1 30 10\n2\n5 1 20\n6 15 25.5\n"
                          "2 rules 2 2 30 10 starting from 5 1 with 10 mm to 5 21 with 20 mm every 10 day; "
                          "starting from 6 1 with 5 mm 2 times every 7 days\n"
                          "3 demand 3 1 40 5\n"
                          "4 ratio 4 2 0.6\n"
                          "9 empty 1 1 30 10 0\n",
                          2, flag);
  ASSERT_TRUE(t);
  EXPECT_EQ(flag, 1);
  // Element 0 holds the number of entries; the entries themselves start at 1.
  EXPECT_EQ(t[0].code, 5);
  const IrrigationTableEntry& fixed = t[1];
  EXPECT_EQ(fixed.name, "fixed");
  EXPECT_EQ(fixed.origin, 1);
  EXPECT_EQ(fixed.psi_dry, 30);
  EXPECT_EQ(fixed.psi_wet, 10);
  EXPECT_EQ(Rows(fixed), (std::vector<Row>{{5, 1, 20}, {6, 15, 25.5}}));
  // The rows of both rules are numbered on in one sequence, each rule with its own amounts: 10,
  // 15, 20 interpolated, then 5 twice.
  EXPECT_EQ(Rows(t[2]), (std::vector<Row>{{5, 1, 10}, {5, 11, 15}, {5, 21, 20}, {6, 1, 5}, {6, 8, 5}}));
  EXPECT_EQ(t[2].origin, 2);
  EXPECT_EQ(t[3].tabcnt, 0);
  // Method 3 has no schedule, so not even the filler at index 0 exists. Entry 5, a schedule with a
  // row count of 0, does have it, hence its size of 1 below.
  EXPECT_TRUE(t[3].months.empty());
  EXPECT_EQ(t[3].psi_dry, 40);
  EXPECT_EQ(t[4].minEtrEtp, 0.6);
  // The line of method 4 gives just the ratio. Both suction values are defaults set by the reader.
  EXPECT_EQ(t[4].psi_dry, 20);
  EXPECT_EQ(t[4].psi_wet, 3.45);
  EXPECT_EQ(t[4].tabcnt, 0);
  EXPECT_EQ(t[5].code, 9);
  EXPECT_EQ(t[5].tabcnt, 0);
  EXPECT_EQ(t[5].months.size(), 1u);
}

TEST(IrrigationTable, OffOrKind1ReadsNoTable) {
  ModelFixture f;
  // Starts at a value that no input here contains, so that an untouched flag can be told from a
  // written one.
  int32_t flag = 7;
  EXPECT_FALSE(ReadIrrigation(f, "[irrigation]\n1\n[irrigation_table]\n0\n", 1, flag));
  EXPECT_EQ(flag, 7);  // kind 1: not even [irrigation] is read
  // With the switch at 0 the table section may be missing altogether.
  EXPECT_FALSE(ReadIrrigation(f, "[irrigation]\n0\n", 2, flag));
  EXPECT_EQ(flag, 0);
}

TEST(IrrigationTable, FailuresGiveTheirTextAndCode) {
  struct Case {
    std::string table;
    int code;
    std::string console;
  };
  const Case cases[] = {
      {"1\n1 fixed x 1 30 10\n", 29,
       "for irrigation code 1: code, name, method, or origin could not be read correctly\n\n"},
      {"2\n1 a 3 1 30 10\n2 ratio 4 2 low\n", 29, "for irrigation code 2: min(ETR/ETP) could not be read correctly\n\n"},
      {"1\n1 a 3 1 30\n", 29, "for irrigation code 1: psi_dry or psi_wet could not be read correctly\n\n"},
      {"1\n1 a 1 1 30 10 many\n", 29, "for irrigation code 1: tabcnt could not be read correctly\n\n"},
      {"1\n1 a 1 1 30 10 -1\n", 29, "for irrigation code 1: tabcnt could not be read correctly\n\n"},
      {"1\n1 a 1 1 30 10 2\n5 1 20\n6 x 3\n", 29,
       "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\n\n"},
      // Numbers that are none, and values out of their range.
      {"1\n1 a 1 1 30 10 2\n5 1 20\n6 1 nan\n", 29,
       "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\n\n"},
      {"1\n1 a 3 1 inf 10\n", 29, "for irrigation code 1: psi_dry or psi_wet could not be read correctly\n\n"},
      {"1\n1 a 1 1 30 10 2\n5 1 20\n6 1 -3\n", 29, "for irrigation code 1: amount: value -3 out of range [0..inf)!\n"},
      {"1\n1 a 3 1 30 -10\n", 29, "for irrigation code 1: psi_wet: value -10 out of range [0..inf)!\n"},
      {"1\n1 ratio 4 2 1.5\n", 29, "for irrigation code 1: min(ETR/ETP): value 1.5 out of range [0..1]!\n"},
      // Values that contradict each other, a code twice.
      // Another method runs as method 3 without a schedule, another origin adds no water: said in a WARNING
      // (marked on the console), not refused.
      {"1\n1 a 7 1 30 10\n", 0,
       "WARNING: for irrigation code 1: method 7 is none of 1 (schedule), 2 (schedule rules), 3 (suction) and 4 (ETR/ETP): "
       "it irrigates as method 3 without a schedule\n"},
      {"1\n1 a 3 3 30 10\n", 0,
       "WARNING: for irrigation code 1: origin 3 is none of 1 (groundwater) and 2 (surface water): it adds no water\n"},
      {"1\n1 a 3 1 3.45 20\n", 29,
       "for irrigation code 1: psi_dry 3.45 is below psi_wet 20; the soil is drier at the start of irrigation!\n"},
      {"1\n1 a 1 1 30 10 2\n6 2 24\n13 4 24\n", 29, "for irrigation code 1: month[2] 13 and day[2] 4 are no date!\n"},
      {"1\n1 a 1 1 30 10 1\n4 31 24\n", 29, "for irrigation code 1: month[1] 4 and day[1] 31 are no date!\n"},
      {"2\n1 a 3 1 30 10\n1 b 4 2 0.5\n", 29, "irrigation code 1 is given twice in [irrigation_table] (entries 1 and 2)!\n"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.UseControlFile("[irrigation]\n1\n[irrigation_table]\n" + c.table);
    int32_t flag = 0;
    // The caller owns the returned array. The delete matters for the cases with code 0, which only
    // warn and do return a table.
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadIrrigationTable(f.model, 2, flag); }), c.code) << c.table;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.table;
  }
  ModelFixture f;
  f.UseControlFile("[irrigation]\n1\n");
  int32_t flag = 0;
  // The switch is on but the section is absent, which ends with 17 and not with the 29 of a bad
  // entry.
  EXPECT_EQ(f.CodeOf([&] { delete[] ReadIrrigationTable(f.model, 2, flag); }), 17);
  EXPECT_EQ(f.TakeConsole(), "error in control file, [irrigation_table]; (EOF)not found!\n");
}
