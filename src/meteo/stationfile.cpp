// The input files of a meteorological input: station files, the regression file and the grid list. Each is
// positioned on the start date of the run at construction and then advanced one record per step; station
// and regression records are buffered in blocks, the file being re-opened at the remembered offset for
// every refill.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "framework/diaglog.h"
#include "framework/runfiles.h"
#include "meteo/meteoint.h"

using meteo::LineBlockReader;
using meteo::RecordDate;
using meteo::RowStatus;

namespace {

// A record dated the first of a month at hour 0 (or 24 and later) marks a month passed while searching.
bool MonthMark(const RecordDate& d) { return d.day == 1 && (d.hour == 0 || d.hour >= 24); }
// The year is compared with its century, so the callers first add 1900 to a short year.
bool SameDate(const RecordDate& d, int64_t year, int64_t month, int64_t day, int64_t hour) {
  return d.year == year && d.month == month && d.day == day && d.hour == hour;
}

// One line of a FILE* (any length); false at the end of the file.
bool ReadFileLine(std::FILE* f, std::string& line) {
  // Pieces of up to 4095 characters are joined until a newline ends the line. The flag separates
  // an empty line, which returns true with empty text, from the end of the file, and a last line
  // without a newline is still delivered.
  line.clear();
  char buffer[4096];
  bool any = false;
  while (std::fgets(buffer, sizeof buffer, f)) {
    any = true;
    line += buffer;
    if (!line.empty() && line.back() == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return any;
}

// Whether the valid values of a record (1..n; missing below -nodata) are all equal, or none is valid.
// Such a step (a dry one: all zero) takes the value itself instead of interpolating it.
int16_t AllValidValuesEqual(const meteo::StationFile& f, double nodata) {
  // With nodata 900 the record 0, -999, 0 gives 1 and the record 0, -999, 2 gives 0. Missing
  // values do not count, and a record without a valid value yields 1 because the flag stays false.
  bool any = false;
  double lo = 0, hi = 0;
  for (int64_t s = 1; s <= f.n; ++s) {
    const double x = f.values[size_t(s)];
    if (x < -nodata) continue;
    if (!any) {
      lo = hi = x;
      any = true;
    } else {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  return (!any || lo == hi) ? 1 : 0;
}

// The hour stamp of the next row of a file that has one with a readable date, else -1.
int64_t NextRowHours(LineBlockReader& reader, int64_t additionalColumns, bool gridList) {
  // Reads ahead on the caller's reader, past the start row. The callers store readPosition
  // beforehand, so the row seen here is delivered again by the normal advance.
  std::string_view line;
  while (reader.NextLine(line)) {
    RecordDate d;
    meteo::Tokens t(line);
    const RowStatus s = meteo::ParseRowDate(t, d);
    if (s == RowStatus::kBlank) continue;
    if (s != RowStatus::kOk) return -1;  // the refill that reaches the row reports it
    // The century rule is the one NextStationRecord and NextGridListRecord apply, so the stamp
    // found here equals the one those rows get later.
    if (gridList ? d.year < 100 : (d.year >= 0 && d.year <= 99)) d.year += 1900;
    (void)additionalColumns;
    int64_t hours = 0;
    return meteo::HoursOfDate(d, hours) ? hours : -1;
  }
  return -1;
}

}  // namespace

void meteointerpol::BadRow(const std::string& fileName, int64_t offset) {
  ThrowFatal(log, 49, "FATAL: \nunreadable row in file ", fileName, " (at byte ", offset,
             "): year, month, day and hour have to be integer numbers");
}

void meteointerpol::TooManyValues(const meteo::StationFile& f, const RecordDate& row) {
  ThrowFatal(log, 49, "FATAL: [", name, "]: the row of ", f.fileName, " dated ",
             StepDateText(long(row.hour), long(row.day), long(row.month), long(row.year)), " holds more than the ",
             f.n, " station values of its header (line 2 counts the stations): a value without a station would be "
             "dropped, and the columns after it belong to no station");
}

// Runs on the start record and on each later one, after its values are copied in. The limits refer
// to the scaled value while the stored value stays unscaled, and a value beyond them becomes
// missing and is counted in outOfLimits.
void meteointerpol::JudgeStationValues(meteo::StationFile& f) {
  f.outOfLimits = 0;
  if (LimitsBoundStationValues()) {
    // Scaling factors written with a few digits (1/60 as 0.0166667) carry a full-scale reading a little
    // beyond its limit: such a value is clipped like a result, never dropped.
    const double slack = 1e-5 * std::max(std::fabs(lowerLimit), std::fabs(upperLimit));
    for (int64_t s = 1; s <= f.n; ++s) {
      const double v = f.values[size_t(s)];
      if (!IsValid(v)) continue;
      const double scaled = v * scalingFactor;
      // With limits 0 and 1 the slack is 0.00001. At a factor of 0.0166667 a reading of 60 scales
      // to 1.000002 and is kept; a reading of 61 gives about 1.0167 and is removed.
      if (scaled < lowerLimit - slack || scaled > upperLimit + slack) {
        f.values[size_t(s)] = MissingMarker();
        ++f.outOfLimits;
      }
    }
  }
  // Comes after the removal, since a dropped outlier may leave the rest equal: 0, 0, 500 under a
  // limit of 300 (factor 1) becomes 0, 0, missing and counts as all equal.
  f.allEqual = AllValidValuesEqual(f, dataNodata);
}

// Puts the clock on the start row, in minutes from the origin HoursOfDate counts from; start keeps
// that value for RewindInputs. If the start date cannot be converted the clock is off, and both
// row checks below return without testing.
void meteointerpol::StartClock(meteo::StepClock& clock) {
  int64_t hours = 0;
  clock.on = meteo::HoursOfDate(RecordDate{startYear, startMonth, startDay, startHour}, hours);
  clock.start = clock.minutes = double(hours) * 60.0;
}

// Compares the row with the stamp the clock predicts, not with the row before it, which appears
// just in the message. The clock runs in minutes because rows carry whole hours: steps of 30
// minutes add up as 600, 630, 660 without loss.
void meteointerpol::CheckNextRow(meteo::StepClock& clock, const RecordDate& previous, const RecordDate& row,
                                 const std::string& fileName) {
  // Without a positive modelStep nothing is tested and the clock stands still.
  if (!(modelStep > 0) || !clock.on) return;
  const int64_t expected = clock.NextStamp(modelStep);
  int64_t hours = 0;
  if (!meteo::HoursOfDate(row, hours) || hours != expected) {
    const RecordDate e = meteo::DateOfHours(expected);
    ThrowFatal(log, 52, "FATAL: [", name, "]: the row of ", fileName, " after the one dated ",
               StepDateText(long(previous.hour), long(previous.day), long(previous.month), long(previous.year)),
               " is dated ", StepDateText(long(row.hour), long(row.day), long(row.month), long(row.year)),
               ", where the time step of ", modelStep, " minutes comes to ",
               StepDateText(long(e.hour), long(e.day), long(e.month), long(e.year)),
               ": a row is missing there, or the rows are not in the order of time");
  }
  clock.minutes += modelStep;
}

// Catches data whose interval differs from the model step before the first advance. The prediction
// starts from clock.minutes, so the clock must still stand on the start row. With rows 24 hours
// apart and a step of 60 minutes the run ends, and the message gives 1440 minutes. A negative
// secondRowHours means no readable second row and skips the check.
void meteointerpol::CheckFirstInterval(const meteo::StepClock& clock, int64_t secondRowHours,
                                       const std::string& fileName, double step, const std::string& section) {
  if (!clock.on || secondRowHours < 0 || secondRowHours == clock.NextStamp(step)) return;
  const int64_t startHours = meteo::StepClock::FloorHours(clock.minutes);
  const RecordDate a = meteo::DateOfHours(startHours), b = meteo::DateOfHours(secondRowHours);
  ThrowFatal(log, 52, "FATAL: [", name, "]: the rows of ", fileName, " lie ", (secondRowHours - startHours) * 60,
             " minutes apart (", StepDateText(long(a.hour), long(a.day), long(a.month), long(a.year)), ", then ",
             StepDateText(long(b.hour), long(b.day), long(b.month), long(b.year)), "), but the time interval of ",
             section, " is ", step, " minutes: every row would be taken for a step of ", step,
             " minutes. Give the data at the time step of the model, or the time interval of the data in every "
             "section");
}

// The checks run first and modelStep is stored last; from then on CheckNextRow is active. For
// kIdwRegression the regression file is left out here, since NextRecord compares its dates with
// those of the stations.
void meteointerpol::SetModelStep(double minutes, const std::string& section) {
  if (!(minutes > 0)) return;
  if (UsesStations())
    for (int k = 0; k < stationFileCount; ++k)
      CheckFirstInterval(stations[k].clock, stations[k].secondRowHours, stations[k].fileName, minutes, section);
  if (method == kRegression)
    CheckFirstInterval(regression.clock, regression.secondRowHours, regression.fileName, minutes, section);
  if (method == kReadGrid)
    CheckFirstInterval(gridListFile().clock, gridListFile().secondRowHours, gridListFile().fileName, minutes,
                       section);
  modelStep = minutes;
}

// The first file to run out is kept; later calls leave its name and date. An end reached through
// endKey sets endOfData directly and leaves endedFile empty, which tells the planned end from data
// that ran out.
void meteointerpol::DataEnded(const std::string& fileName, const RecordDate& last) {
  endOfData = 1;
  if (endedFile.empty()) {
    endedFile = fileName;
    endedAfter = last;
  }
}

// ---------------------------------------------------------------- station header

void meteointerpol::ReadStationHeader(int k) {
  meteo::StationFile& f = stations[k];
  *log << "reading station description for " << name << " from " << f.fileName << " ..." << "[end-entry]";
  LineBlockReader reader(meteo::CurrentBlockSizes().headerBytes);
  if (!reader.Open(f.fileName, 0)) ThrowFatal(log, 49, "FATAL: \nerror opening ", f.fileName, " (", OpenFailure(), ")");

  std::string_view line;
  std::string header[3];  // lines 2, 3, 4
  bool complete = reader.NextLine(line);
  for (int i = 0; i < 3 && complete; ++i) {
    complete = reader.NextLine(line);
    if (complete) header[i].assign(line);
  }
  if (!complete) {
    reader.Close();
    ThrowFatal(log, 49, "FATAL: \nerror reading the station description (lines 2 to 4) of ", f.fileName);
  }

  // Stations: the tokens of line 2 behind the leading four and the additional columns that read as
  // numbers, up to the first one that does not.
  meteo::Tokens t2(header[0]);
  std::string_view tok;
  for (int i = 0; i < 4 && t2.Next(tok); ++i) meteo::CopyToken(tok, f.leadingTokens[i], meteo::kTokenWidth);
  t2.Skip(f.additionalColumns);
  int64_t n = 0;
  for (bool numeric = true; numeric && t2.Next(tok);) {
    meteo::HeaderNumber(tok, &numeric);
    if (numeric) ++n;
  }
  f.n = n;
  *log << " (" << n << ") Stationen " << "[end-entry]";
  // The length grows by 20 per station above a minimum of 1200: 30 stations give 1200, 100 give
  // 2000.
  f.rowBufferLength = std::max<int64_t>(1200, 20 * n);

  // Index 0 unused; index 1 exists even without stations, as the grid list reads its geometry there.
  const size_t size = size_t(std::max<int64_t>(n, 1) + 1);
  for (std::vector<double>* a : {&f.altitude, &f.x, &f.y, &f.xRot, &f.yRot, &f.distance}) a->assign(size, 0.0);
  f.values.assign(size, MissingMarker());
  std::vector<double>* targets[3] = {&f.altitude, &f.x, &f.y};
  for (int i = 0; i < 3; ++i) {
    meteo::Tokens t(header[i]);
    bool ok = t.Skip(4 + f.additionalColumns);
    for (int64_t s = 1; ok && s <= n; ++s) {
      ok = t.Next(tok);
      if (ok) (*targets[i])[s] = meteo::HeaderNumber(tok);
      if (ok && !std::isfinite((*targets[i])[s])) {
        reader.Close();
        ThrowFatal(log, 49, "FATAL: \nline ", i + 2, " of ", f.fileName, ": the value of station ", s, " is ",
                   (*targets[i])[s], ", no finite number");
      }
      // Distances are squared and printed in whole metres: a coordinate beyond any map's is refused here.
      if (ok && i > 0 && !meteo::kMapCoordinate.Contains((*targets[i])[s])) {
        reader.Close();
        ThrowFatal(log, 49, "FATAL: \nline ", i + 2, " of ", f.fileName, ": the ", i == 1 ? "x" : "y",
                   " coordinate of station ", s, ": ", OutOfRangeText((*targets[i])[s], meteo::kMapCoordinate),
                   " (m)");
      }
    }
    if (!ok) {
      reader.Close();
      ThrowFatal(log, 49, "FATAL: \nline ", i + 2, " of ", f.fileName, " holds fewer than ", n,
                 " station values (altitude, x and y of every station are needed)");
    }
    // Line 2 counts the stations: a further number on line 3 or 4 is a station without an altitude,
    // which would be dropped with its column of data.
    bool more = false;
    if (i > 0 && t.Next(tok)) meteo::HeaderNumber(tok, &more);
    if (more) {
      reader.Close();
      ThrowFatal(log, 49, "FATAL: \nline ", i + 2, " of ", f.fileName, " holds more than the ", n,
                 " station values of line 2 (altitude, x and y of every station are needed)");
    }
  }
  if (reader.Close() != 0) ThrowFatal(log, 50, "FATAL: error closing ", f.fileName);
}

void meteointerpol::CheckStationFilesAgree() {
  const meteo::StationFile& a = stations[0];
  const meteo::StationFile& b = stations[1];
  // The counts are compared first, because the loop below indexes both files up to a.n. Station i
  // must be the same place in both, and the comparison is exact, so a coordinate rounded
  // differently in one file ends the run.
  if (b.n != a.n)
    ThrowFatal(log, 73, "FATAL: \n------- Error 73 in Interpolation input data ---------\n",
               "meteorological station files ", b.fileName, " \nand ", a.fileName,
               " contain a different number of stations \n(", b.n, " and ", a.n, ", resp.)\n",
               "these data has to be identical in both files for interpolation method 6\n",
               "------- Program terminated due to input data error ---------\n\n");
  for (int64_t i = 1; i <= a.n; ++i) {
    if (b.altitude[i] != a.altitude[i] || b.x[i] != a.x[i] || b.y[i] != a.y[i])
      ThrowFatal(log, 73, "FATAL: \n------- Error 73 in Interpolation input data ---------\n",
                 "Altitude and/or coordinates of station ", i, " are different in\nmeteorological station files ",
                 b.fileName, "\nH: ", b.altitude[i], ",\tX: ", b.x[i], "\tY: ", b.y[i], "\nand\n", a.fileName,
                 "\nH: ", a.altitude[i], ",\tX: ", a.x[i], "\tY: ", a.y[i], "\n",
                 "These data has to be identical in both files for interpolation method 6\n",
                 "------- Program terminated due to input data error ---------\n\n");
  }
}

// ---------------------------------------------------------------- start of the run

void meteointerpol::SeekStationStart(int k) {
  // Searches forward from the header to the row dated exactly as the run's start, parsing just the
  // date until it is found. It needs n and the vectors ReadStationHeader has set. An unreadable
  // date on the way ends the run, while a row that is merely out of order passes.
  meteo::StationFile& f = stations[k];
  *log << "looking for starting date " << startDay << "." << startMonth << "." << startYear << " for " << name
       << " in " << f.fileName;
  LineBlockReader reader;
  if (!reader.Open(f.fileName, 0)) ThrowFatal(log, 49, "FATAL: \nerror opening file ", f.fileName, " (", OpenFailure(), ")");
  std::fill(f.values.begin(), f.values.end(), MissingMarker());
  std::string_view line;
  int64_t offset = 0;
  // Lines 1 to 4 are the header, line 5 the station names.
  bool more = true;
  for (int i = 0; i < 5 && more; ++i) more = reader.NextLine(line);
  StartSearch search;
  while (more && reader.NextLine(line, &offset)) {
    // Counted before the blank test so that the number keeps step with the lines of the file.
    ++search.line;
    meteo::Tokens t(line);
    RecordDate d;
    const RowStatus s = meteo::ParseRowDate(t, d);
    if (s == RowStatus::kBlank) continue;
    if (s == RowStatus::kBadDate) {
      *log << "[end-entry]";
      reader.Close();
      BadRow(f.fileName, offset);
    }
    if (d.year <= 99) d.year += 1900;
    search.See(d);
    if (MonthMark(d)) *log << ".";
    if (SameDate(d, startYear, startMonth, startDay, startHour)) {
      RecordDate ignored;
      // The values go straight into f.values, so the start record is current without passing
      // through the buffer. The date is parsed a second time into a throwaway because d already
      // carries its century.
      const RowStatus row = meteo::ParseStationRow(line, f.additionalColumns, f.n, dataNodata, ignored,
                                                   f.values.data(), &f.unreadable);
      *log << "[end-entry]";
      if (row == RowStatus::kLong) {
        reader.Close();
        TooManyValues(f, d);
      }
      f.date = d;
      // startPosition is the first byte of the start row, for RewindInputs; readPosition is the
      // byte behind it, where the first refill begins. A row of 40 bytes at offset 500 gives 500
      // and 540.
      f.startPosition = offset;
      f.readPosition = reader.Offset();
      // The first step is judged as every later one, so that a run started at any step (a warm start)
      // computes it as a run that passed through it does.
      JudgeStationValues(f);
      StartClock(f.clock);
      // Must follow the saving of readPosition, as it moves the reader on.
      f.secondRowHours = NextRowHours(reader, f.additionalColumns, false);
      if (reader.Close() != 0) ThrowFatal(log, 50, "FATAL: error closing ", f.fileName);
      return;
    }
  }
  reader.Close();
  // The entry of the dots ends first, so that the failure is an entry of its own with the FATAL level.
  *log << "[end-entry]";
  StartMissing(f.fileName, search);
}

void meteointerpol::StartMissing(const std::string& fileName, const StartSearch& search) {
  const std::string first =
      search.seen ? "its first data row (line " + std::to_string(search.firstLine) + ") is dated " +
                        std::to_string(search.first.day) + "." + std::to_string(search.first.month) + "." +
                        std::to_string(search.first.year) + ", hour " + std::to_string(search.first.hour)
                  : "it holds no data row";
  ThrowFatal(log, 51, "FATAL: file ", fileName, " holds no row dated ", startDay, ".", startMonth, ".", startYear,
             ", hour ", startHour, ", the start of [model_time]; ", first,
             ": a row carries the date and hour in which its step begins (hours 0 to 23), so the row of the first "
             "step carries the start hour");
}

void meteointerpol::SeekGridListStart() {
  // Works like SeekStationStart on a list of grid files: the matching row supplies the name that
  // becomes currentGrid, and no station values are parsed.
  meteo::StationFile& f = gridListFile();
  *log << "looking for starting date " << startDay << "." << startMonth << "." << startYear << " for " << name
       << " in " << f.fileName;
  LineBlockReader reader;
  if (!reader.Open(f.fileName, 0)) ThrowFatal(log, 49, "FATAL: \nerror opening file ", f.fileName, " (", OpenFailure(), ")");
  std::string_view line;
  int64_t offset = 0;
  bool more = true;
  for (int i = 0; i < 5 && more; ++i) more = reader.NextLine(line);
  StartSearch search;
  while (more && reader.NextLine(line, &offset)) {
    ++search.line;
    RecordDate d;
    std::string gridName;
    const RowStatus s = meteo::ParseGridListRow(line, f.additionalColumns, d, gridName);
    if (s == RowStatus::kBlank) continue;
    if (s == RowStatus::kBadDate) {
      *log << "[end-entry]";
      reader.Close();
      BadRow(f.fileName, offset);
    }
    if (d.year <= 99) d.year += 1900;
    search.See(d);
    if (MonthMark(d)) *log << ".";
    if (SameDate(d, startYear, startMonth, startDay, startHour)) {
      *log << "[end-entry]";
      // A row without a grid name is tolerated while searching and refused once it is the start
      // row.
      if (s == RowStatus::kShort) {
        reader.Close();
        ThrowFatal(log, 49, "FATAL: \nno grid file named in the row of ", f.fileName, " dated ", d.day, ".",
                   d.month, ".", d.year, " ", d.hour, ". h");
      }
      f.date = d;
      gridList.currentGrid = gridName;
      f.startPosition = offset;
      f.readPosition = reader.Offset();
      f.allEqual = 0;
      StartClock(f.clock);
      f.secondRowHours = NextRowHours(reader, f.additionalColumns, true);
      if (reader.Close() != 0) ThrowFatal(log, 50, "FATAL: error closing ", f.fileName);
      return;
    }
  }
  reader.Close();
  *log << "[end-entry]";
  StartMissing(f.fileName, search);
}

namespace {

// Form of a regression file: text when it begins with "jr", any byte, "mo".
bool IsTextRegression(const std::string& fileName, bool& opened) {
  // A file that cannot be opened also returns false, so the caller must test opened before it
  // takes false for a binary file. A file shorter than five bytes counts as binary.
  std::FILE* f = OpenInputFile(fileName.c_str(), "rb");
  opened = f != nullptr;
  if (!f) return false;
  unsigned char b[5] = {};
  const size_t got = std::fread(b, 1, 5, f);
  std::fclose(f);
  return got == 5 && b[0] == 'j' && b[1] == 'r' && b[3] == 'm' && b[4] == 'o';
}

// Takes four 64-bit integers (year, month, day, hour) followed by the coefficients as doubles, 32
// + 8 * kCoefficientCount bytes from p. memcpy reads them at any alignment, in the byte order of
// the machine.
void DecodeBinaryRegression(const unsigned char* p, RecordDate& d, double* coefficients) {
  int64_t date[4];
  std::memcpy(date, p, sizeof date);
  d = RecordDate{date[0], date[1], date[2], date[3]};
  std::memcpy(coefficients, p + sizeof date, sizeof(double) * meteo::kCoefficientCount);
}

}  // namespace

void meteointerpol::SeekRegressionStart(int /*setNumber*/) {
  // Finds the start row in either form of the file. Each row is decoded directly into
  // g.coefficients, so after a match these are the start record's; a search that fails raises
  // error 51, so leftovers of other rows are not used.
  meteo::RegressionSet& g = regression;
  *log << "looking for starting date " << startDay << "." << startMonth << "." << startYear << " for " << name
       << " in " << g.fileName;
  bool opened = false;
  g.text = IsTextRegression(g.fileName, opened);
  if (!opened) ThrowFatal(log, 49, "FATAL: \nerror opening file ", g.fileName, " (", OpenFailure(), ")");
  g.date = RecordDate{};
  bool found = false;
  if (g.text) {
    LineBlockReader reader;
    if (!reader.Open(g.fileName, 0)) ThrowFatal(log, 49, "FATAL: \nerror opening file ", g.fileName, " (", OpenFailure(), ")");
    std::string_view line;
    int64_t offset = 0;
    bool more = reader.NextLine(line);  // the header line
    while (more && reader.NextLine(line, &offset)) {
      RecordDate d;
      const RowStatus s = meteo::ParseRegressionRow(line, d, g.coefficients, MissingMarker());
      if (s == RowStatus::kBlank) continue;
      if (s == RowStatus::kBadDate) break;  // a line that cannot be read ends the search
      if (d.year < 1000) d.year += 1900;
      g.date = d;
      if (MonthMark(d)) *log << ".";
      if (SameDate(d, startYear, startMonth, startDay, startHour)) {
        found = true;
        g.startPosition = offset;
        g.readPosition = reader.Offset();
        RecordDate next;
        double ignored[meteo::kCoefficientCount];
        // Looks one row ahead for SetModelStep. The value stays -1 when no row follows or its date
        // cannot be read, and CheckFirstInterval then skips the file.
        g.secondRowHours = -1;
        while (reader.NextLine(line)) {
          const RowStatus n = meteo::ParseRegressionRow(line, next, ignored, MissingMarker());
          if (n == RowStatus::kBlank) continue;
          if (next.year < 1000) next.year += 1900;
          int64_t hours = 0;
          if (n != RowStatus::kBadDate && meteo::HoursOfDate(next, hours)) g.secondRowHours = hours;
          break;
        }
        break;
      }
    }
    *log << "[end-entry]";
    if (!found) {
      reader.Close();
    } else if (reader.Close() != 0) {
      ThrowFatal(log, 50, "FATAL: error closing ", g.fileName);
    }
  } else {
    std::FILE* file = OpenInputFile(g.fileName.c_str(), "rb");
    if (!file) ThrowFatal(log, 49, "FATAL: \nerror opening file ", g.fileName, " (", OpenFailure(), ")");
    unsigned char record[meteo::kBinaryRegressionRecordBytes];
    int64_t offset = 0;
    // A cut record at the end of the file gives a short read and ends the loop like the end
    // itself.
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
      RecordDate d;
      DecodeBinaryRegression(record, d, g.coefficients);
      if (d.year < 1000) d.year += 1900;
      g.date = d;
      if (MonthMark(d)) *log << ".";
      if (SameDate(d, startYear, startMonth, startDay, startHour)) {
        found = true;
        g.startPosition = offset;
        // Records have a fixed size, so the next one starts exactly one size further on. The read
        // ahead below reuses the record array, whose start values are decoded by now.
        g.readPosition = offset + int64_t(sizeof record);
        g.secondRowHours = -1;
        if (std::fread(record, 1, sizeof record, file) == sizeof record) {
          RecordDate next;
          double ignored[meteo::kCoefficientCount];
          DecodeBinaryRegression(record, next, ignored);
          if (next.year < 1000) next.year += 1900;
          int64_t hours = 0;
          if (meteo::HoursOfDate(next, hours)) g.secondRowHours = hours;
        }
        break;
      }
      offset += int64_t(sizeof record);
    }
    *log << "[end-entry]";
    if (!found) {
      std::fclose(file);
    } else if (std::fclose(file) != 0) {
      ThrowFatal(log, 50, "FATAL: error closing ", g.fileName);
    }
  }
  if (!found)
    ThrowFatal(log, 51, "FATAL: \nEOF reached: ", g.fileName, ", date ", startDay, ".", startMonth, ".", startYear,
               ", ", startHour, ". h not found!");
  StartClock(g.clock);
}

// ---------------------------------------------------------------- refills

template <class Buffer, class ParseRow>
void meteointerpol::RefillTextBuffer(Buffer& b, ParseRow&& parseRow) {
  // Fills slots 1 to capacity from the remembered offset. parseRow writes straight into slot i,
  // and the slot counts once filled is raised, so a blank row's slot is used again by the next
  // row. readPosition moves with filled, which makes the next refill begin right behind the last
  // record taken.
  LineBlockReader reader;
  if (!reader.Open(b.fileName, b.readPosition)) ThrowFatal(log, 49, "FATAL: \nerror opening file ", b.fileName, " (", OpenFailure(), ")");
  b.filled = 0;
  b.fileEnded = false;
  std::string_view line;
  int64_t offset = 0;
  while (b.filled < b.capacity) {
    if (!reader.NextLine(line, &offset)) {
      // Set when the reader runs dry before the buffer is full. If the last row fills the last
      // slot the flag stays false, and the next refill yields filled 0, which the callers also
      // take as the end.
      b.fileEnded = true;
      break;
    }
    const int64_t i = b.filled + 1;
    const RowStatus s = parseRow(line, i);
    if (s == RowStatus::kBlank) continue;
    if (s == RowStatus::kBadDate) {
      reader.Close();
      BadRow(b.fileName, offset);
    }
    if constexpr (std::is_same_v<Buffer, meteo::StationFile>) {
      if (s == RowStatus::kLong) {
        reader.Close();
        RecordDate d = b.recordDates[size_t(i)];
        if (d.year >= 0 && d.year <= 99) d.year += 1900;
        TooManyValues(b, d);
      }
    }
    // A short row, the last one too, is a record whose absent values are missing: dropping the last row
    // would end the data a step early.
    b.filled = i;
    b.readPosition = reader.Offset();
  }
  // The capacity stays what a block holds: a refill at the very end of the file yields no record, and a
  // rewound input must still read whole blocks again.
  b.nextIndex = 1;
  if (reader.Close() != 0) ThrowFatal(log, 50, "FATAL: error closing ", b.fileName);
}

void meteointerpol::RefillStationBuffer(int k) {
  meteo::StationFile& f = stations[k];
  RefillTextBuffer(f, [&](std::string_view line, int64_t i) {
    return meteo::ParseStationRow(line, f.additionalColumns, f.n, dataNodata, f.recordDates[i], f.RecordValues(i),
                                  &f.recordUnreadable[size_t(i)]);
  });
}

void meteointerpol::RefillRegressionBuffer(int /*setNumber*/) {
  meteo::RegressionSet& g = regression;
  g.filled = 0;
  g.fileEnded = false;
  if (g.text) {
    RefillTextBuffer(g, [&](std::string_view line, int64_t i) {
      return meteo::ParseRegressionRow(line, g.recordDates[i],
                                       &g.recordCoefficients[size_t(i * meteo::kCoefficientCount)], MissingMarker());
    });
    return;
  }
  std::FILE* file = OpenInputFile(g.fileName.c_str(), "rb");
  if (!file) ThrowFatal(log, 49, "FATAL: error opening regression file ", g.fileName, " in binary mode", " (", OpenFailure(), ")");
  if (std::fseek(file, long(g.readPosition), SEEK_SET) != 0) {
    std::fclose(file);
    ThrowFatal(log, 49, "FATAL: error opening regression file ", g.fileName, " in binary mode");
  }
  std::vector<unsigned char> block(size_t(g.capacity * meteo::kBinaryRegressionRecordBytes));
  const size_t got = std::fread(block.data(), 1, block.size(), file);
  // Only whole records count; a cut last record is none.
  g.filled = int64_t(got) / meteo::kBinaryRegressionRecordBytes;
  // With room for 100 records and 250 left, the refills take 100, 100 and 50; the third is short
  // and marks the end. With exactly 200 left the third takes 0.
  g.fileEnded = got < block.size();
  for (int64_t i = 1; i <= g.filled; ++i)
    DecodeBinaryRegression(block.data() + (i - 1) * meteo::kBinaryRegressionRecordBytes, g.recordDates[i],
                           &g.recordCoefficients[size_t(i * meteo::kCoefficientCount)]);
  g.readPosition += g.filled * meteo::kBinaryRegressionRecordBytes;
  g.nextIndex = 1;
  if (std::fclose(file) != 0) ThrowFatal(log, 50, "FATAL: error closing ", g.fileName);
}

// ---------------------------------------------------------------- advancing

void meteointerpol::NextStationRecord(int k) {
  // endOfData belongs to the whole input: once file 0 has ended, file 1 is not advanced any more.
  if (endOfData) return;
  meteo::StationFile& f = stations[k];
  // Tests the record now in use, not the next one: the first record dated at or past endKey is the
  // last to be delivered.
  if (DateKey(f.date.year, f.date.month, f.date.day, f.date.hour) >= endKey) {
    endOfData = 1;
    return;
  }
  // An empty and a used-up buffer both show as nextIndex beyond filled, which is also how
  // RewindInputs forces a refill.
  if (f.nextIndex > f.filled) {
    if (f.fileEnded) {
      DataEnded(f.fileName, f.date);
      return;
    }
    RefillStationBuffer(k);
    if (f.filled == 0) {
      DataEnded(f.fileName, f.date);
      return;
    }
  }
  const int64_t i = f.nextIndex;
  RecordDate d = f.recordDates[i];
  // A record dated 0.0.0 ends the data. The test has to precede the century rule, which would turn
  // year 0 into 1900.
  if (d.year == 0 && d.month == 0 && d.day == 0) {
    DataEnded(f.fileName, f.date);
    return;
  }
  if (d.year >= 0 && d.year <= 99) d.year += 1900;
  // Comes before f.date is replaced, as the message names the previous row.
  CheckNextRow(f.clock, f.date, d, f.fileName);
  f.date = d;
  const double* v = f.RecordValues(i);
  std::copy(v + 1, v + 1 + f.n, f.values.begin() + 1);
  f.unreadable = f.recordUnreadable[size_t(i)];
  JudgeStationValues(f);
  ++f.nextIndex;
}

void meteointerpol::NextRegressionRecord(int setNumber) {
  meteo::RegressionSet& g = regression;
  // The test reads the input's current date, which for kRegression is that of the last regression
  // record. For kIdwRegression NextRecord has already moved it to the new station record, so the
  // test would stop the regression one row short of the stations.
  if (DateKey(currentYear, currentMonth, currentDay, currentHour) >= endKey && setNumber == 1 &&
      method != kIdwRegression) {
    endOfData = 1;
    return;
  }
  if (endOfData) return;
  if (g.nextIndex > g.filled) {
    if (g.fileEnded) {
      DataEnded(g.fileName, g.date);
      return;
    }
    RefillRegressionBuffer(setNumber);
    if (g.filled == 0) {
      DataEnded(g.fileName, g.date);
      return;
    }
  }
  const int64_t i = g.nextIndex;
  RecordDate d = g.recordDates[i];
  if (d.year == 0 && d.month == 0 && d.day == 0) {
    DataEnded(g.fileName, g.date);
    return;
  }
  if (d.year < 1000) d.year += 1900;
  // Method 3 compares the regression's date with the stations' instead: the stations name the gap.
  if (method == kRegression) CheckNextRow(g.clock, g.date, d, g.fileName);
  g.date = d;
  std::copy_n(&g.recordCoefficients[size_t(i * meteo::kCoefficientCount)], meteo::kCoefficientCount,
              g.coefficients);
  SetCurrentDateFrom(d);
  ++g.nextIndex;
}

void meteointerpol::NextGridListRecord() {
  meteo::StationFile& f = gridListFile();
  // The list stays open between steps, unlike the station files; it is closed at the end test,
  // when the list runs out and in RewindInputs.
  if (DateKey(currentYear, currentMonth, currentDay, currentHour) >= endKey || endOfData) {
    endOfData = 1;
    if (gridList.file) {
      std::fclose(gridList.file);
      gridList.file = nullptr;
    }
    return;
  }
  // Opened on the first call and again after a rewind, at the offset behind the start row or,
  // rewound, at the start row itself. A failed seek is reported like a failed opening.
  if (!gridList.file) {
    gridList.file = OpenInputFile(f.fileName.c_str(), "rb");
    if (gridList.file && std::fseek(gridList.file, long(f.readPosition), SEEK_SET) != 0) {
      std::fclose(gridList.file);
      gridList.file = nullptr;
    }
    if (!gridList.file) ThrowFatal(log, 49, "FATAL: \nerror opening file ", f.fileName, " (", OpenFailure(), ")");
  }
  std::string line;
  for (;;) {
    const long offset = std::ftell(gridList.file);
    if (!ReadFileLine(gridList.file, line)) {
      // The list has no further row: the input has ended (its date would otherwise stand still).
      DataEnded(f.fileName, f.date);
      std::fclose(gridList.file);
      gridList.file = nullptr;
      return;
    }
    RecordDate d;
    std::string gridName;
    const RowStatus s = meteo::ParseGridListRow(line, f.additionalColumns, d, gridName);
    if (s == RowStatus::kBlank) continue;
    // Any status but kOk ends the run, so here a row without a grid name is refused too.
    if (s != RowStatus::kOk) BadRow(f.fileName, offset);
    if (d.year < 100) d.year += 1900;
    CheckNextRow(f.clock, f.date, d, f.fileName);
    f.date = d;
    gridList.currentGrid = gridName;
    f.readPosition = std::ftell(gridList.file);
    return;
  }
}

void meteointerpol::NextRecord() {
  // Stations come first, since the regression step below compares its date with the one they have
  // just reached.
  if (UsesStations()) {
    for (int k = 0; k < stationFileCount; ++k) NextStationRecord(k);
    SetCurrentDateFrom(stations[0].date);
    // Compared while data last, because after an end in one file the other may stand on a
    // different record.
    if (stationFileCount == 2 && !endOfData && !(stations[0].date == stations[1].date)) {
      *log << "FATAL: error reading date from stationfiles:" << "[end-entry]";
      for (int k = 0; k < 2; ++k) {
        const RecordDate& d = stations[k].date;
        *log << "file " << stations[k].fileName << ": YYYY=" << d.year << ", MM=" << d.month << ", DD=" << d.day
             << ", HH=" << d.hour << "[end-entry]";
      }
      *log << "" << "[end-entry]";
      throw 73;
    }
  }
  if (UsesRegressionFile()) {
    NextRegressionRecord(1);
    if (method == kIdwRegression && !endOfData) {
      const RecordDate& s = stations[0].date;
      const RecordDate& r = regression.date;
      if (!(s == r))
        ThrowFatal(log, 52,
                   "FATAL: -----------------------------------------------------------------------------\nerror in "
                   "date column of ",
                   name, " for IDW*Regress \n\nDate from station/regress file ", stations[0].fileName, ":\n", s.day,
                   ".", s.month, ".", s.year, " ", s.hour, " h\n\nbut date from regres file ", regression.fileName,
                   ":\n", r.day, ".", r.month, ".", r.year, " ", r.hour,
                   " h\n\n-----------------------------------------------------------------------------\n");
    }
  }
  if (method == kReadGrid) {
    NextGridListRecord();
    SetCurrentDateFrom(gridListFile().date);
  }
}

void meteointerpol::RewindInputs() {
  // Puts each file back to its start row without reading anything. The values, coefficients and
  // grid name of the last record remain until the next NextRecord, which delivers the start row
  // again; that call has to come before they are used.
  endOfData = 0;
  endedFile.clear();
  const RecordDate start{startYear, startMonth, startDay, startHour};
  if (UsesStations()) {
    for (int k = 0; k < stationFileCount; ++k) {
      meteo::StationFile& f = stations[k];
      f.readPosition = f.startPosition;
      // Beyond filled, so the next advance refills from readPosition.
      f.nextIndex = f.capacity + 1;
      f.filled = 0;
      f.fileEnded = false;
      f.date = start;
      // One step before the start, because CheckNextRow predicts the next row: with start 600 and
      // step 60 the clock is set to 540 and comes back to 600 once the start row is accepted.
      f.clock.minutes = f.clock.start - modelStep;  // the start row is read again
    }
  }
  if (UsesRegressionFile()) {
    regression.readPosition = regression.startPosition;
    regression.nextIndex = regression.capacity + 1;
    regression.filled = 0;
    regression.fileEnded = false;
    regression.date = start;
    regression.clock.minutes = regression.clock.start - modelStep;
  }
  if (method == kReadGrid) {
    meteo::StationFile& f = gridListFile();
    f.readPosition = f.startPosition;
    f.date = start;
    f.clock.minutes = f.clock.start - modelStep;  // the start row is read again
    // Closed so that NextGridListRecord opens it anew and seeks to readPosition; an open file
    // would carry on where it stood.
    if (gridList.file) {
      std::fclose(gridList.file);
      gridList.file = nullptr;
    }
  }
  // The end tests of the regression set and the grid list look at the input's date: it starts again too.
  SetCurrentDateFrom(start);
}
