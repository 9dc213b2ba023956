#include "framework/timeseries.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testutil.h"

namespace {

struct Row {
  int32_t year, month, day, hour;
  std::vector<double> values;
  bool operator==(const Row&) const = default;
};

Row Current(const TimeSeriesReader& r) {
  Row row;
  r.GetDate(row.year, row.month, row.day, row.hour);
  for (int64_t j = 0; j < r.N; ++j) row.values.push_back(r.GetValue(j));
  return row;
}

// Every row from the current one to the end, as the routing model walks a table.
std::vector<Row> ReadAll(TimeSeriesReader& r) {
  std::vector<Row> rows;
  while (r.state == TimeSeriesReader::kOpen || r.state == TimeSeriesReader::kLastRows) {
    rows.push_back(Current(r));
    r.Next();
  }
  return rows;
}

// A table of `count` hourly rows with three values each, header of two lines.
std::string MakeTable(int count, std::vector<Row>* rows) {
  std::string text = "inflow table\nYY MM DD HH q1 q2 q3\n";
  char line[200];
  for (int i = 0; i < count; ++i) {
    Row r{2000 + i / 8760, 1 + (i / 720) % 12, 1 + (i / 24) % 28, i % 24,
          {i * 0.5, -i * 0.25, (i % 7) * 0.125}};
    std::snprintf(line, sizeof line, "%d\t%d %d %d  %g %g\t%g\n", r.year, r.month, r.day, r.hour, r.values[0],
                  r.values[1], r.values[2]);
    text += line;
    rows->push_back(r);
  }
  return text;
}

}  // namespace

TEST(TimeSeriesReader, HeaderLinesColumnsAndFirstRow) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("q.txt");
  testutil::WriteFile(path, "observed discharge\nYY MM DD HH gauge1 gauge2\n2001 1 1 0 1.5 2.5\n2001 1 1 1 3 4\n");
  TimeSeriesReader r;
  EXPECT_EQ(r.Open(path, 1000000), 2);
  EXPECT_EQ(r.state, TimeSeriesReader::kLastRows);
  EXPECT_EQ(r.N, 2);
  EXPECT_EQ(r.currentRow, 0);
  EXPECT_EQ(Current(r), (Row{2001, 1, 1, 0, {1.5, 2.5}}));
  for (int64_t column : {-1, 2, 100}) EXPECT_EQ(r.GetValue(column), -9999.0);
  // Opening again does nothing.
  EXPECT_EQ(r.Open(path, 1000000), 0);
  EXPECT_EQ(r.currentRow, 0);
}

// A table far longer than the buffer arrives row by row across fillings, in file order, none twice; a
// budget for 1 row, for 7 rows (the row count is then an exact multiple) and for all rows agree.
TEST(TimeSeriesReader, SmallBudgetReadsTheSameRowsAsOneFilling) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("inflow.txt");
  std::vector<Row> expected;
  testutil::WriteFile(path, MakeTable(7000, &expected));
  for (uint64_t budget : {uint64_t(40), uint64_t(7 * 40), uint64_t(100000), uint64_t(1000000000)}) {
    TimeSeriesReader r(path, 0, budget);
    EXPECT_EQ(r.N, 3);
    if (budget < 1000) {
      EXPECT_EQ(r.Capacity(), budget / 40);  // 8 bytes per value and 16 per row
    }
    EXPECT_EQ(ReadAll(r), expected) << budget;
    EXPECT_EQ(r.state, TimeSeriesReader::kEnd);
    // At the end the last row stays current.
    EXPECT_EQ(Current(r), expected.back());
    r.Next();
    EXPECT_EQ(r.state, TimeSeriesReader::kEnd);
    EXPECT_EQ(Current(r), expected.back());
  }
}

// The last row is read like every other row, whatever follows it.
TEST(TimeSeriesReader, LastRowIsReadWithOrWithoutLineEnd) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Row> rows;
  };
  const std::vector<Row> three = {{2001, 1, 1, 0, {1}}, {2001, 1, 1, 1, {2}}, {2001, 1, 1, 2, {3}}};
  const std::vector<Row> shortRows = {{1, 1, 1, 1, {5}}, {1, 1, 1, 2, {6}}};
  const std::string body = "h\n2001 1 1 0 1\n2001 1 1 1 2\n2001 1 1 2 3";
  for (const Case& c : {Case{"line_end", body + "\n", three}, Case{"no_line_end", body, three},
                        Case{"trailing_blanks_and_lines", body + "\n \t\n\n  ", three},
                        Case{"crlf", "h\r\n2001 1 1 0 1\r\n2001 1 1 1 2\r\n2001 1 1 2 3\r\n", three},
                        Case{"short_last_row", "1 1 1 1 5\n1 1 1 2 6", shortRows},
                        Case{"short_last_row_line_end", "1 1 1 1 5\n1 1 1 2 6\n", shortRows},
                        Case{"single_short_row", "1 1 1 1 5", {{1, 1, 1, 1, {5}}}}}) {
    testutil::ScratchDir dir;
    const std::string path = dir.file("t.txt");
    testutil::WriteFile(path, c.text);
    for (uint64_t budget : {uint64_t(24), uint64_t(1000000)}) {
      TimeSeriesReader r(path, budget);
      EXPECT_EQ(ReadAll(r), c.rows) << c.name << " budget " << budget;
      EXPECT_EQ(r.state, TimeSeriesReader::kEnd) << c.name;
      EXPECT_EQ(r.FailedRow(), 0) << c.name;
    }
  }
}

TEST(TimeSeriesReader, ThreeRowsThenEnd) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("t.txt");
  testutil::WriteFile(path, "2001 1 1 0 1\n2001 1 1 1 2\n2001 1 1 2 3\n");
  TimeSeriesReader r(path, 1000000);
  EXPECT_EQ(r.Next(), 1);
  EXPECT_EQ(r.Next(), 2);
  EXPECT_EQ(r.state, TimeSeriesReader::kLastRows);
  EXPECT_EQ(r.Next(), 2);
  EXPECT_EQ(r.state, TimeSeriesReader::kEnd);
  EXPECT_EQ(r.GetValue(0), 3.0);
}

TEST(TimeSeriesReader, SetRowAndMoveRow) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("t.txt");
  testutil::WriteFile(path, "2001 1 1 0 1\n2001 1 1 1 2\n2001 1 1 2 3\n");
  TimeSeriesReader r(path, 1000000);
  r.SetRow(-1);
  EXPECT_EQ(r.Next(), 0);
  EXPECT_EQ(r.GetValue(0), 1.0);
  r.SetRow(r.rows + 1);  // out of range: nothing changes
  EXPECT_EQ(r.currentRow, 0);
  r.SetRow(2);
  r.MoveRow(-1);  // the routing model steps back so that Next lands on the row it stands on
  EXPECT_EQ(r.Next(), 2);
  EXPECT_EQ(r.GetValue(0), 3.0);
  r.MoveRow(-4);
  EXPECT_EQ(r.currentRow, 2);
  r.SetRow(-1);
  EXPECT_EQ(r.GetValue(0), -9999.0);  // no current row
}

TEST(TimeSeriesReader, BadFiles) {
  struct Case {
    const char* name;
    std::string text;  // empty name: file missing
    int32_t state;
    int64_t headerLines;
    int64_t failedRow;
    std::vector<Row> rows;  // delivered before the failure
  };
  for (const Case& c :
       {Case{"missing", "", TimeSeriesReader::kNoFile, 0, 0, {}},
        Case{"no_data_line", "header\nonly\n", TimeSeriesReader::kFormatError, 2, 1, {}},
        Case{"empty", "\n", TimeSeriesReader::kFormatError, 1, 1, {}},
        Case{"unreadable_date", "h\n2001 x 1 0 1\n", TimeSeriesReader::kFormatError, 1, 1, {}},
        Case{"token_not_a_number", "2001 1 1 0 1 2\n2001 1 1 1 1 x\n2001 1 1 2 1 2\n", TimeSeriesReader::kFormatError,
             0, 2, {{2001, 1, 1, 0, {1, 2}}}},
        Case{"row_ends_early", "2001 1 1 0 1 2\n2001 1 1 1 5\n2001 1 1 2 1 2\n", TimeSeriesReader::kFormatError, 0, 2,
             {{2001, 1, 1, 0, {1, 2}}}},
        Case{"row_too_long", "2001 1 1 0 1 2\n2001 1 1 1 5 6 7\n", TimeSeriesReader::kFormatError, 0, 2,
             {{2001, 1, 1, 0, {1, 2}}}}}) {
    testutil::ScratchDir dir;
    const std::string path = dir.file("t.txt");
    if (c.state != TimeSeriesReader::kNoFile) testutil::WriteFile(path, c.text);
    TimeSeriesReader r;
    EXPECT_EQ(r.Open(path, 1000000), c.headerLines) << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.FailedRow(), c.failedRow) << c.name;
    std::vector<Row> rows;
    for (int64_t i = 0; i < r.rows; ++i) {
      r.SetRow(i);
      rows.push_back(Current(r));
    }
    EXPECT_EQ(rows, c.rows) << c.name;
    // Walking on ends the data; the routing model tests only for that.
    r.SetRow(r.rows - 1);
    r.Next();
    EXPECT_EQ(r.state, TimeSeriesReader::kEnd) << c.name;
  }
}

// The failing row of a later filling is reported by its number in the file.
TEST(TimeSeriesReader, FormatErrorInALaterFilling) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("t.txt");
  testutil::WriteFile(path, "2001 1 1 0 1\n2001 1 1 1 2\n2001 1 1 2 3\n2001 1 1 3 y\n");
  TimeSeriesReader r(path, 2 * 24);
  EXPECT_EQ(r.Next(), 1);
  EXPECT_EQ(r.Next(), 0);  // refilled: the third row
  EXPECT_EQ(r.GetValue(0), 3.0);
  EXPECT_EQ(r.state, TimeSeriesReader::kFormatError);
  EXPECT_EQ(r.FailedRow(), 4);
  r.Next();
  EXPECT_EQ(r.state, TimeSeriesReader::kEnd);
  EXPECT_EQ(r.GetValue(0), 3.0);
}

TEST(TimeSeriesReader, FreedBuffersGiveNoValues) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("t.txt");
  testutil::WriteFile(path, "2001 1 1 0 1\n2001 1 1 1 2\n2001 1 1 2 3\n");
  TimeSeriesReader r(path, 24);
  r.FreeBuffers();
  EXPECT_EQ(r.GetValue(0), -9999.0);
  r.Next();
  EXPECT_EQ(r.state, TimeSeriesReader::kEnd);
}
