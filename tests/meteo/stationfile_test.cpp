#include "meteo/stationfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "meteo/meteoint.h"
#include "meteo_fixture.h"

using meteotest::Basin;
using meteotest::CodeOf;
using meteotest::Section;

namespace {

// A section whose limits no value of these tests reaches: a value outside them would be missing.
Section WideLimits() {
  Section sec;
  sec.limits = "-20000 lower limit\n-1 lower replacement\n1e6 upper limit\n1e6 upper replacement\n";
  return sec;
}

std::unique_ptr<meteointerpol> MakeInput(Basin& b, const Section& sec) {
  b.Write("c.$$$", sec.Text());
  int error = 0;
  return std::make_unique<meteointerpol>(b.s, sec.name.c_str(), b.FirstFree(), error);
}

struct ReadStep {
  long year, month, day, hour;
  double first;
  bool operator==(const ReadStep&) const = default;
};
std::ostream& operator<<(std::ostream& o, const ReadStep& s) {
  return o << s.year << "-" << s.month << "-" << s.day << " " << s.hour << ": " << s.first;
}

// The records an input delivers from its current one to the end of its data, as the time loop sees them.
std::vector<ReadStep> RunToEnd(meteointerpol& m, size_t limit = 100000) {
  std::vector<ReadStep> steps;
  while (!m.IsEndOfData() && steps.size() < limit) {
    long h, d, mo, y;
    m.GetDate(&h, &d, &mo, &y);
    const double v = m.UsesStations() ? m.stations[0].values[1] : m.regression.coefficients[meteo::kA1];
    steps.push_back({y, mo, d, h, v});
    m.NextRecord();
  }
  return steps;
}

}  // namespace

TEST(LineBlockReader, LinesAcrossBlocksWithOffsets) {
  testutil::ScratchDir dir;
  const std::string text = "first line\r\nsecond\n\na very long third line that outgrows the block\nlast";
  testutil::WriteFile(dir.file("t.txt"), text);
  meteo::LineBlockReader r(8);
  ASSERT_TRUE(r.Open(dir.file("t.txt"), 0));
  std::vector<std::pair<std::string, int64_t>> lines;
  std::string_view line;
  int64_t offset = 0;
  while (r.NextLine(line, &offset)) lines.emplace_back(std::string(line), offset);
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"first line", 0}, {"second", 12}, {"", 19}, {"a very long third line that outgrows the block", 20}, {"last", 67}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(r.Offset(), int64_t(text.size()));
  // Re-opened at a remembered offset, reading resumes there.
  ASSERT_TRUE(r.Open(dir.file("t.txt"), 12));
  ASSERT_TRUE(r.NextLine(line));
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(r.RestIsBlank());
  EXPECT_FALSE(r.Open(dir.file("absent.txt"), 0));
}

TEST(StationRow, MissingAndUnreadableValuesAreTheMissingMarker) {
  // Out of range, the nodata value itself (either sign), unreadable and absent tokens are missing; the
  // additional columns are skipped whatever they hold. Tokens that are no number and absent values are
  // counted, a gap marked with the nodata value is not.
  struct Case {
    const char* line;
    int64_t additional, n;
    meteo::RowStatus status;
    std::vector<double> values;
    int32_t unreadable;
  };
  const Case cases[] = {
      {"95 1 2 3 xx yy 1.5 12000 n/a -9998.5 +2e1", 2, 5, meteo::RowStatus::kOk, {1.5, -10000, -10000, -9998.5, 20}, 1},
      {"2000 1 1 0 9999 -9999 9998.9 -12000", 0, 4, meteo::RowStatus::kOk, {-10000, -10000, 9998.9, -10000}, 0},
      {"2000 1 1 0 abc nan 2.5junk inf 0", 0, 5, meteo::RowStatus::kOk, {-10000, -10000, -10000, -10000, 0}, 4},
      {"2000 1 1 0 4", 0, 3, meteo::RowStatus::kShort, {4, -10000, -10000}, 2},
      {"2000 1 1 0 a1", 1, 2, meteo::RowStatus::kShort, {-10000, -10000}, 2},
  };
  for (const Case& t : cases) {
    double v[8] = {0, 7, 7, 7, 7, 7, 7, 7};
    meteo::RecordDate d;
    int32_t unreadable = -1;
    EXPECT_EQ(meteo::ParseStationRow(t.line, t.additional, t.n, 9999, d, v, &unreadable), t.status) << t.line;
    EXPECT_EQ(std::vector<double>(v + 1, v + 1 + t.n), t.values) << t.line;
    EXPECT_EQ(unreadable, t.unreadable) << t.line;
  }
  meteo::RecordDate d;
  double v[4] = {};
  EXPECT_EQ(meteo::ParseStationRow("95 1 2 3 1 2 3", 0, 3, 9999, d, v), meteo::RowStatus::kOk);
  EXPECT_EQ(d, (meteo::RecordDate{95, 1, 2, 3}));
  EXPECT_EQ(meteo::ParseStationRow("   \t", 0, 3, 9999, d, v), meteo::RowStatus::kBlank);
  EXPECT_EQ(meteo::ParseStationRow("2000 1 x 0 4 5 6", 0, 3, 9999, d, v), meteo::RowStatus::kBadDate);
  EXPECT_EQ(meteo::ParseStationRow("2000 1.5 1 0 4 5 6", 0, 3, 9999, d, v), meteo::RowStatus::kBadDate);
}

TEST(StationFile, StepsThroughTheDataWithRefillsAndYearsOfTwoDigits) {
  Basin b;
  b.SetStart(1995, 12, 31, 22);
  const std::string rows = "95 12 31 21 1 2\n95 12 31 22 5 6\n95 12 31 23 7 xyz\n96 1 1 0 12000 8\n\n96 1 1 1 0 0\n";
  b.Write("stations.txt", meteotest::StationHeader({{500, 1100, 2100}, {600, 1300, 2300}}) + rows);
  auto m = MakeInput(b, Section{});
  EXPECT_EQ(m->stations[0].capacity, meteo::StationBlockCapacity(2));
  const std::vector<ReadStep> steps = RunToEnd(*m);
  const std::vector<ReadStep> expected = {
      {1995, 12, 31, 22, 5}, {1995, 12, 31, 23, 7}, {1996, 1, 1, 0, -10000}, {1996, 1, 1, 1, 0}};
  EXPECT_EQ(steps, expected);
  // The unreadable token of 23 h is missing, not the value of the row before it in the buffer.
  EXPECT_EQ(m->stations[0].RecordValues(1)[2], -10000);
  // Last row: all valid values 0 (a dry step) set the all-equal flag.
  EXPECT_EQ(m->stations[0].allEqual, 1);
  // The dot of a new month was written while looking for the start row.
  EXPECT_NE(b.Console().find("looking for starting date 31.12.1995 for temperature in " + b.dir.file("stations.txt") + "\n"),
            std::string::npos);
}

TEST(StationFile, EndDateEndsTheInputAndStopDateMovesIt) {
  Basin b;
  b.SetEnd(2000, 1, 1, 3);
  b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                              meteotest::HourlyRows(2000, 1, 1, 0, 10, 4, [](int k, int) { return k; }));
  auto m = MakeInput(b, Section{});
  EXPECT_EQ(RunToEnd(*m).size(), 4u);  // hours 0 to 3
  m->RewindInputs();
  m->NextRecord();
  m->NextRecord();
  m->SetStopDate();  // at 1 h
  m->NextRecord();
  EXPECT_EQ(m->IsEndOfData(), 1);
}

// The end of the file falls exactly on a block boundary: the refill after the last full block yields no
// record. Rewinding (SpinUp) must give the whole period again, block by block.
TEST(StationFile, RewindAfterEndOnBlockBoundaryReadsThePeriodAgain) {
  Basin b;
  b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                              meteotest::HourlyRows(2000, 1, 1, 0, 7, 4, [](int k, int i) { return 10 * k + i; }));
  auto m = MakeInput(b, WideLimits());
  // Blocks of three records: the six rows after the start row fill exactly two blocks.
  m->stations[0].capacity = 3;
  m->stations[0].nextIndex = 4;
  const std::vector<ReadStep> first = RunToEnd(*m);
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first.back(), (ReadStep{2000, 1, 1, 6, 61}));
  for (int pass = 0; pass < 2; ++pass) {
    m->RewindInputs();
    m->NextRecord();
    EXPECT_EQ(m->stations[0].capacity, 3);
    EXPECT_EQ(RunToEnd(*m), first) << pass;
  }
}

// A short row is a record whose absent values are missing, the last row of the file too: dropping it
// would end the data a step before the end of the run.
TEST(StationFile, ShortLastRowIsARecordAndAdditionalColumnsAreSkipped) {
  Basin b;
  // Over-long column titles and additional-column tokens are cut to their fields.
  const std::string longToken(300, 'Y');
  std::string header = "title\n" + longToken + " MM DD HH add1 add2 500 600\nYY MM DD HH a b 1100 1300\n";
  header += "YY MM DD HH a b 2100 2300\n" + std::string(5000, 'N') + "\n";
  b.Write("stations.txt", header + "2000 1 1 0 " + longToken + " x 1 2\n2000 1 1 1 q q 3 4\n2000 1 1 2 q q 5");
  Section sec;
  sec.stationLines = "stations.txt AdditionalColumns=2\n";
  auto m = MakeInput(b, sec);
  EXPECT_EQ(m->stations[0].additionalColumns, 2);
  EXPECT_EQ(m->stations[0].n, 2);
  EXPECT_EQ(std::strlen(m->stations[0].leadingTokens[0]), meteo::kTokenWidth);
  EXPECT_EQ(m->stations[0].y[2], 2300);
  const std::vector<ReadStep> steps = RunToEnd(*m);
  EXPECT_EQ(steps, (std::vector<ReadStep>{{2000, 1, 1, 0, 1}, {2000, 1, 1, 1, 3}, {2000, 1, 1, 2, 5}}));
  EXPECT_EQ(m->stations[0].values[2], -10000);
  EXPECT_EQ(m->stations[0].unreadable, 1);
}

TEST(StationFile, UnreadableDateInARowIsFatal) {
  Basin b;
  b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                              "2000 1 1 0 1 2 3 4\n2000 1 one 1 1 2 3 4\n");
  auto m = MakeInput(b, Section{});
  EXPECT_EQ(CodeOf([&] { m->NextRecord(); }), 49);
  EXPECT_TRUE(b.Logged("FATAL: \nunreadable row in file " + b.dir.file("stations.txt")));
}

// A value behind the last station of the header has no station: the row is refused naming the file and the
// row, whether it is the start row (at set-up) or a later one (when its block is read).
TEST(StationFile, ARowWithMoreValuesThanStationsIsRefused) {
  struct Case {
    const char* what;
    std::string rows;
    bool atSetUp;
    const char* date;
  };
  const Case cases[] = {
      {"a sixth value in the start row", "2000 1 1 0 1 2 3 4 5\n2000 1 1 1 1 2 3 4\n", true, "1.1.2000 0. h"},
      {"a sixth value in a later row", "2000 1 1 0 1 2 3 4\n2000 1 1 1 1 2 3 4\n2000 1 1 2 1 2 3 4 x\n", false,
       "1.1.2000 2. h"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Basin b;
    b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) + t.rows);
    std::unique_ptr<meteointerpol> m;
    const int code = CodeOf([&] {
      m = MakeInput(b, Section{});
      m->NextRecord();
      m->NextRecord();
    });
    EXPECT_EQ(code, 49);
    EXPECT_EQ(m == nullptr, t.atSetUp);
    EXPECT_TRUE(b.Logged("FATAL: [temperature]: the row of " + b.dir.file("stations.txt") + " dated " + t.date +
                         " holds more than the 4 station values of its header (line 2 counts the stations): a value "
                         "without a station would be dropped, and the columns after it belong to no station\n"))
        << b.Console();
  }
}

// The rows of a file lie one model step apart: the first two rows are compared with the step when the
// application hands it over, and every later row with the row before it. A row is dated with the hour in
// which its step begins, so that half-hourly steps share an hour stamp; hour 24 is hour 0 of the next day.
TEST(StationFile, RowsFollowTheModelStep) {
  struct Case {
    const char* what;
    std::string rows;  // from the start row, 1.1.2000 0 h unless `start` says otherwise
    double step;       // minutes
    int status;        // 0: every row read to the end
    const char* words; // of the FATAL entry
    std::array<long, 4> start = {2000, 1, 1, 0};
  };
  auto ones = [](int, int) { return 1; };
  const std::string file = "FILE";
  const Case cases[] = {
      {"hourly rows, hourly steps", meteotest::HourlyRows(2000, 1, 1, 0, 30, 4, ones), 60, 0, ""},
      {"hourly rows, daily steps", meteotest::HourlyRows(2000, 1, 1, 0, 30, 4, ones), 1440,
       52, "[temperature]: the rows of FILE lie 60 minutes apart (1.1.2000 0. h, then 1.1.2000 1. h), but the time "
           "interval of [evapotranspiration] is 1440 minutes: every row would be taken for a step of 1440 minutes"},
      {"daily rows, daily steps", "2000 1 1 0 1 1 1 1\n2000 1 2 0 1 1 1 1\n2000 1 3 0 1 1 1 1\n", 1440, 0, ""},
      {"hourly rows over 29 February 2000", meteotest::HourlyRows(2000, 2, 28, 23, 26, 4, ones), 60, 0, "",
       {2000, 2, 28, 23}},
      {"hourly rows into March 2100", meteotest::HourlyRows(2100, 2, 28, 23, 3, 4, ones), 60, 0, "", {2100, 2, 28, 23}},
      {"29 February 2100 is no date", "2100 2 28 23 1 1 1 1\n2100 2 29 0 1 1 1 1\n", 60, 52,
       "the row of FILE after the one dated 28.2.2100 23. h is dated 29.2.2100 0. h, where the time step of 60 "
       "minutes comes to 1.3.2100 0. h",
       {2100, 2, 28, 23}},
      {"hour 24 is hour 0 of the next day", "2000 1 1 0 1 1 1 1\n2000 1 1 1 1 1 1 1\n" +
       meteotest::HourlyRows(2000, 1, 1, 2, 22, 4, ones) + "2000 1 1 24 1 1 1 1\n2000 1 2 1 1 1 1 1\n",
       60, 0, ""},
      {"half-hourly steps share the hour stamp", "2000 1 1 0 1 1 1 1\n2000 1 1 0 2 2 2 2\n2000 1 1 1 1 1 1 1\n"
       "2000 1 1 1 1 1 1 1\n2000 1 1 2 1 1 1 1\n", 30, 0, ""},
      {"hourly rows, half-hourly steps", meteotest::HourlyRows(2000, 1, 1, 0, 3, 4, ones), 30, 52,
       "[temperature]: the rows of FILE lie 60 minutes apart (1.1.2000 0. h, then 1.1.2000 1. h), but the time "
       "interval of [evapotranspiration] is 30 minutes"},
      {"a row missing", "2000 1 1 0 1 1 1 1\n2000 1 1 1 1 1 1 1\n2000 1 1 3 1 1 1 1\n", 60, 52,
       "[temperature]: the row of FILE after the one dated 1.1.2000 1. h is dated 1.1.2000 3. h, where the time "
       "step of 60 minutes comes to 1.1.2000 2. h: a row is missing there, or the rows are not in the order of time"},
      {"a row twice", "2000 1 1 0 1 1 1 1\n2000 1 1 1 1 1 1 1\n2000 1 1 1 1 1 1 1\n", 60, 52,
       "the row of FILE after the one dated 1.1.2000 1. h is dated 1.1.2000 1. h, where the time step of 60 "
       "minutes comes to 1.1.2000 2. h"},
      {"a date that is none", "2000 1 1 0 1 1 1 1\n2000 1 1 1 1 1 1 1\n2000 1 1 25 1 1 1 1\n", 60, 52,
       "the row of FILE after the one dated 1.1.2000 1. h is dated 1.1.2000 25. h, where the time step of 60 "
       "minutes comes to 1.1.2000 2. h"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Basin b;
    b.SetStart(t.start[0], t.start[1], t.start[2], t.start[3]);
    b.SetEnd(t.start[0] + 1, 1, 1, 0);
    b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) + t.rows);
    auto m = MakeInput(b, WideLimits());
    size_t rows = 0;
    const int code = CodeOf([&] {
      m->SetModelStep(t.step, "[evapotranspiration]");
      rows = RunToEnd(*m).size();
      // Rewound (a SpinUp pass), the start row is read again, and the rows after it as before.
      m->RewindInputs();
      m->NextRecord();
      EXPECT_EQ(RunToEnd(*m).size(), rows);
    });
    EXPECT_EQ(code, t.status);
    if (t.status == 0) {
      EXPECT_EQ(rows, size_t(std::count(t.rows.begin(), t.rows.end(), '\n')));
      continue;
    }
    std::string words = t.words;
    words.replace(words.find(file), file.size(), b.dir.file("stations.txt"));
    EXPECT_TRUE(b.Logged(words)) << b.Console();
  }
}

// The regression file of method 2 and the grid list of method 9 date the input as a station file does.
TEST(StationFile, RegressionFileAndGridListFollowTheModelStep) {
  const std::string coefficients = " 1 2 3 4 5 6 7 8 9 10 11\n";
  struct Case {
    const char* method;
    const char* stationLine;
    const char* thirdLine;
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"2", "none.txt\n", "regress.txt\n", "regress.txt",
       "jr mo\n2000 1 1 0" + coefficients + "2000 1 2 0" + coefficients},
      {"9", "grids.txt\n", "8.916787e-5 0.0767528404 127 6.00e-006 0.098\n", "grids.txt",
       "list\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n2000 1 1 0 g.asc\n2000 1 2 0 g.asc\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.method);
    Basin b;
    b.Write(t.file, t.text);
    Section sec;
    sec.method = t.method;
    sec.stationLines = t.stationLine;
    sec.thirdLine = t.thirdLine;
    auto m = MakeInput(b, sec);
    EXPECT_EQ(CodeOf([&] { m->SetModelStep(60, "[snow_model]"); }), 52);
    EXPECT_TRUE(b.Logged("FATAL: [temperature]: the rows of " + b.dir.file(t.file) +
                         " lie 1440 minutes apart (1.1.2000 0. h, then 2.1.2000 0. h), but the time interval of "
                         "[snow_model] is 60 minutes"))
        << b.Console();
    EXPECT_EQ(CodeOf([&] { m->SetModelStep(1440, "[snow_model]"); }), 0);
  }
}

namespace {
void WriteBinaryRegression(const std::string& path, const std::vector<std::array<double, 15>>& records) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (const auto& r : records) {
    int64_t date[4] = {int64_t(r[0]), int64_t(r[1]), int64_t(r[2]), int64_t(r[3])};
    std::fwrite(date, sizeof date, 1, f);
    std::fwrite(r.data() + 4, sizeof(double), 11, f);
  }
  std::fclose(f);
}
}  // namespace

TEST(RegressionFile, TextAndBinaryFormsStepAlike) {
  std::vector<std::array<double, 15>> records;
  for (int k = 0; k < 5; ++k) {
    std::array<double, 15> r{95, 1, 1, double(k)};
    for (int c = 0; c < 11; ++c) r[4 + c] = 100 * k + c;
    records.push_back(r);
  }
  std::string text = "jrXmo regression of the test\n";
  for (const auto& r : records) {
    for (int c = 0; c < 15; ++c) text.append(c ? " " : "").append(std::to_string(int(r[c])));
    text += "\n";
  }
  for (const bool binary : {false, true}) {
    Basin b;
    b.SetStart(1995, 1, 1, 1);
    if (binary) {
      WriteBinaryRegression(b.dir.file("regress.txt"), records);
    } else {
      b.Write("regress.txt", text);
    }
    Section sec;
    sec.method = "2";
    sec.stationLines = "none.txt\n";
    auto m = MakeInput(b, sec);
    EXPECT_EQ(m->regression.text, !binary);
    EXPECT_EQ(m->regression.coefficients[meteo::kCy], 110) << binary;
    const std::vector<ReadStep> steps = RunToEnd(*m);
    EXPECT_EQ(steps, (std::vector<ReadStep>{
                         {1995, 1, 1, 1, 100}, {1995, 1, 1, 2, 200}, {1995, 1, 1, 3, 300}, {1995, 1, 1, 4, 400}}))
        << binary;
    EXPECT_EQ(m->regression.coefficients[meteo::kH2], 405);
    m->RewindInputs();
    m->NextRecord();
    EXPECT_EQ(RunToEnd(*m).size(), 4u) << binary;
  }
}

// Found by fuzzing: a binary record whose date holds garbage (a year of 4.8e18) overflowed the date key. Such
// a date lies after any run: like any record dated after the end it is the last one delivered (the time loop
// then finds the input not at its date), and the data end there.
TEST(RegressionFile, AbsurdYearEndsTheData) {
  std::vector<std::array<double, 15>> records;
  for (int k = 0; k < 3; ++k) records.push_back({2005, 6, 1, double(k), double(k)});
  const double absurd = 4.840594556315691804e18;
  records.push_back({absurd, 6, 1, 3, 3});
  records.push_back({2005, 6, 1, 4, 4});
  Basin b;
  b.SetStart(2005, 6, 1, 0);
  b.SetEnd(2005, 6, 5, 23);
  WriteBinaryRegression(b.dir.file("regress.txt"), records);
  Section sec;
  sec.method = "2";
  auto m = MakeInput(b, sec);
  EXPECT_EQ(RunToEnd(*m),
            (std::vector<ReadStep>{
                {2005, 6, 1, 0, 0}, {2005, 6, 1, 1, 1}, {2005, 6, 1, 2, 2}, {long(int64_t(absurd)), 6, 1, 3, 3}}));
}

TEST(RegressionFile, YearsBelowThousandAndMissingStart) {
  Basin b;
  b.SetStart(2895, 1, 1, 0);
  b.SetEnd(2896, 1, 1, 0);
  b.Write("regress.txt", "jr mo\n995 1 1 0 1 2 3 4 5 6 7 8 9 10 11\n");
  Section sec;
  sec.method = "2";
  auto m = MakeInput(b, sec);
  long h, d, mo, y;
  m->GetDate(&h, &d, &mo, &y);
  EXPECT_EQ(y, 2895);
  m.reset();
  b.SetStart(2000, 1, 1, 0);
  EXPECT_EQ(CodeOf([&] { MakeInput(b, sec); }), 51);
  EXPECT_TRUE(b.Logged("FATAL: \nEOF reached: " + b.dir.file("regress.txt") + ", date 1.1.2000, 0. h not found!"));
}

TEST(RegressionFile, DateMustMatchTheStationsForIdwPlusRegression) {
  Basin b;
  b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                              meteotest::HourlyRows(2000, 1, 1, 0, 3, 4, [](int, int) { return 1; }));
  b.Write("regress.txt", "jr mo\n2000 1 1 0 1 2 3 4 5 6 7 8 9 10 11\n2000 1 1 2 1 2 3 4 5 6 7 8 9 10 11\n");
  Section sec;
  sec.method = "3";
  auto m = MakeInput(b, sec);
  EXPECT_EQ(CodeOf([&] { m->NextRecord(); }), 52);
  EXPECT_NE(b.Console().find("error in date column of temperature for IDW*Regress \n\nDate from station/regress file " +
                             b.dir.file("stations.txt") + ":\n1.1.2000 1 h\n\nbut date from regres file " +
                             b.dir.file("regress.txt") + ":\n1.1.2000 2 h\n"),
            std::string::npos)
      << b.Console();
}

TEST(GridList, StepsThroughTheListAndSetsGifGeometry) {
  Basin b;
  b.Write("grids.txt",
          "list\nYY MM DD HH 50\nYY MM DD HH 3000\nYY MM DD HH 4000\nnames\n1999 12 31 23 a.asc\n"
          "2000 1 1 0 b.asc\n2000 1 1 1 -9999\n2000 1 1 2 c.asc\n");
  Section sec;
  sec.method = "9";
  sec.stationLines = "grids.txt\n";
  sec.thirdLine = "8.916787e-5 0.0767528404 127 6.00e-006 0.098\n";
  auto m = MakeInput(b, sec);
  EXPECT_EQ(m->gifCellSize, 50);
  EXPECT_EQ(m->gifOriginX, 3000);
  EXPECT_EQ(m->gifOriginY, 4000);
  EXPECT_EQ(m->gifThreshold, 127);
  EXPECT_EQ(m->modelobject::gifF1, 8.916787e-5);
  std::vector<std::string> names;
  for (int pass = 0; pass < 2; ++pass) {
    while (!m->IsEndOfData()) {
      names.push_back(m->gridList.currentGrid);
      m->NextRecord();
    }
    m->RewindInputs();
    m->NextRecord();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b.asc", "-9999", "c.asc", "b.asc", "-9999", "c.asc"}));
}

// The station files of the example basin: five stations, hourly from 1.6.2005 0 h to 5.6.2005 23 h.
TEST(ExampleBasin, StationFilesReadToTheEnd) {
  for (const char* file : {"temperature", "precipitation", "wind_speed", "air_humidity", "global_radiation",
                           "sunshine_duration"}) {
    Basin b;
    // The test basin moved to the example's lower-left corner, where its stations are.
    for (int r = 1; r <= b.nrows; ++r)
      for (int c = 1; c <= b.ncols; ++c)
        if (b.cornerX[r][c] != -9999) {
          b.cornerX[r][c] += 3456700 - 1000;
          b.cornerY[r][c] += 5432100 - 2000;
        }
    b.s.xllcorner = 3456700;
    b.s.yllcorner = 5432100;
    b.s.inputDirectory = std::string(TAVREL_SOURCE_DIR) + "/examples/basin/meteo/";
    b.SetStart(2005, 6, 1, 0);
    b.SetEnd(2005, 6, 10, 0);
    Section sec = WideLimits();
    sec.method = "4";  // the nearest station reaches every cell
    sec.name = file;
    sec.stationLines = std::string(file) + ".txt\n";
    sec.statistics = "none 0";
    auto m = MakeInput(b, sec);
    ASSERT_EQ(m->stations[0].n, 5) << file;
    EXPECT_EQ(m->stations[0].x[1], 3456650) << file;
    EXPECT_EQ(m->stations[0].y[1], 5434150) << file;
    int steps = 0, missing = 0;
    while (!m->IsEndOfData()) {
      ++steps;
      for (int i = 1; i <= 5; ++i) missing += !m->IsValid(m->stations[0].values[i]);
      m->NextRecord();
    }
    EXPECT_EQ(steps, 120) << file;
    EXPECT_EQ(missing, 0) << file;
    EXPECT_EQ(m->stations[0].date, (meteo::RecordDate{2005, 6, 5, 23})) << file;
  }
}
