// Station, regression and grid-list files of a meteorological input: the per-file state, a block reader
// that hands out the lines of a text file from a byte offset, and the parsers of one row.
//
// Station files are far larger than the part of them a run needs at once. They are read in blocks of
// about 2 MiB of records; the file is opened only for a refill (re-opened at the remembered offset), so
// many inputs can run side by side without holding files open.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "framework/valuerange.h"

namespace meteo {

// A station's x or y (m): a billion metres lies beyond the coordinates of any map projection (the earth's
// circumference is 4e7 m), and keeps every distance and its square a finite number that whole metres hold.
inline constexpr ValueRange kMapCoordinate = Between(-1e9, 1e9);

// Width of the fixed token fields (the leading column titles of the header lines and the additional
// columns): longer tokens are cut to this many characters.
inline constexpr size_t kTokenWidth = 49;
// Longest grid file name of a grid-list row.
inline constexpr size_t kGridNameWidth = 1200;
// Bytes of station records held per block, and records of a regression block.
inline constexpr int64_t kStationBlockBytes = 2097152;
inline constexpr int64_t kRegressionBlockRecords = 16384;
// Bytes of one binary regression record: four 64-bit integers and eleven doubles.
inline constexpr int64_t kBinaryRegressionRecordBytes = 120;
// Bytes of the first block of a line reader: the header of a station file (few lines, but long ones: a
// token per station, so a small block suffices), the other text files.
inline constexpr size_t kHeaderBlockBytes = size_t(1) << 16;
inline constexpr size_t kLineBlockBytes = size_t(1) << 20;

// The block sizes in use: the constants above unless a test made them smaller.
struct BlockSizes {
  int64_t stationBytes = kStationBlockBytes;
  int64_t regressionRecords = kRegressionBlockRecords;
  size_t headerBytes = kHeaderBlockBytes;
  size_t lineBytes = kLineBlockBytes;
};
inline BlockSizes& CurrentBlockSizes() {
  static BlockSizes sizes;
  return sizes;
}
// Test hook: a fuzz target reads files of a few hundred bytes, which never reach the end of a block of the
// sizes above, and it pays for every block it allocates; with tiny blocks each input crosses block
// boundaries and costs little. Set before an input is constructed, never while one reads.
inline void SetBlockSizes(const BlockSizes& sizes) { CurrentBlockSizes() = sizes; }

// Records of a station block for n stations: 2 MiB / (8 (n + 1) + 32), at least 1.
inline int64_t StationBlockCapacity(int64_t n) {
  const int64_t c = CurrentBlockSizes().stationBytes / (8 * (n + 1) + 32);
  return c < 1 ? 1 : c;
}

struct RecordDate {
  int64_t year = 0, month = 0, day = 0, hour = 0;
  bool operator==(const RecordDate&) const = default;
};

// Hours from 1 January of the year 0 to a date of the calendar (hours 0 to 24, 24 being hour 0 of the next
// day); false for a date that is none (month 13, 31 June, hour 25, a year beyond +-10^6).
bool HoursOfDate(const RecordDate& d, int64_t& hours);
// The date of a number of hours from HoursOfDate (hours 0 to 23).
RecordDate DateOfHours(int64_t hours);

// The dates a file of one row per model step must hold. The steps run in minutes from the start row; a row
// is dated with the whole hour in which its step begins (steps shorter than an hour share an hour stamp).
struct StepClock {
  bool on = false;     // the start date is a date of the calendar
  double start = 0;    // the start of the run, in minutes from 1 January of the year 0
  double minutes = 0;  // the current step
  // The hour stamp of the step `step` minutes after the current one.
  int64_t NextStamp(double step) const { return FloorHours(minutes + step); }
  static int64_t FloorHours(double m) { return int64_t(std::floor(m / 60.0)); }
};

// The lines of a text file from a byte offset on, read in large blocks. A line is handed out without its
// line end (a trailing carriage return is dropped too); a last line without line end counts.
class LineBlockReader {
public:
  explicit LineBlockReader(size_t blockBytes = CurrentBlockSizes().lineBytes) : block_(blockBytes) {}
  ~LineBlockReader() { Close(); }
  LineBlockReader(const LineBlockReader&) = delete;
  LineBlockReader& operator=(const LineBlockReader&) = delete;

  // Opens the file in binary mode and positions it at `offset`; false when it cannot be opened.
  bool Open(const std::string& fileName, int64_t offset);
  // The next line, valid until the next call; false at the end of the file. `lineOffset` receives the
  // file offset of its first byte.
  bool NextLine(std::string_view& line, int64_t* lineOffset = nullptr);
  // File offset just behind the last line handed out (behind its line end).
  int64_t Offset() const { return bufferOffset_ + int64_t(begin_); }
  // True when nothing but white space follows the last line handed out.
  bool RestIsBlank();
  // Closes the file; returns fclose's result (0 when none was open).
  int Close();
  bool IsOpen() const { return file_ != nullptr; }

private:
  bool Fill();  // reads more bytes behind end_; false when the file has ended

  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  size_t block_;
  size_t begin_ = 0, end_ = 0;  // unread bytes buffer_[begin_, end_)
  int64_t bufferOffset_ = 0;    // file offset of buffer_[0]
  bool eof_ = false;
};

// Splits a line into tokens separated by blanks and tabs (and the other white-space characters).
class Tokens {
public:
  explicit Tokens(std::string_view line) : s_(line) {}
  // The next token; false when the line has no more.
  bool Next(std::string_view& token);
  // Skips `count` tokens; false when the line ended first.
  bool Skip(int64_t count);

private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Whole-token numbers in the way the C formatted read takes them (a leading '+' allowed); a token with
// anything behind the number does not read. Not-a-number does not read either.
bool ParseLong(std::string_view token, int64_t& value);
bool ParseDouble(std::string_view token, double& value);
// The C library's prefix reading of a station token of the header lines: the number at the start of the
// token, 0 when there is none; `numeric` tells whether any character was taken.
double HeaderNumber(std::string_view token, bool* numeric = nullptr);
// Copies at most `width` characters of the token into `field` (which holds width + 1 bytes).
void CopyToken(std::string_view token, char* field, size_t width);

// Value of a station token of a data row: valid numbers strictly between -nodata and +nodata are kept,
// everything else (the nodata value itself, either sign, beyond it, unreadable, absent) is the missing
// marker -1 - nodata. A station file marks a gap with the nodata value of the section: read as a number,
// 9999 would be a measured 9999 mm.
inline double StationValue(bool readable, double v, double nodata) {
  if (!readable || v <= -nodata || v >= nodata) return -1.0 - nodata;
  return v;
}

// kLong: a data row with more values than the header has stations.
enum class RowStatus { kOk, kBlank, kBadDate, kShort, kLong };

// Reads the four date tokens (year, month, day, hour) at the start of a row: kBlank for a line without
// tokens, kBadDate when any of them is absent or not an integer.
RowStatus ParseRowDate(Tokens& t, RecordDate& date);

// Parses a data row of a station file: date, the additional columns (skipped) and n values into
// values[1..n]. Values that are absent or unreadable become the missing marker; kShort tells that the
// row ended before its n values (the date is read), kLong that a token follows them (the n values are
// read): a value without a station in the header, which the caller refuses. `unreadable`, when given,
// receives how many of the n values were no number or absent (a gap marked with the nodata value is not
// counted).
RowStatus ParseStationRow(std::string_view line, int64_t additionalColumns, int64_t n, double nodata,
                          RecordDate& date, double* values, int32_t* unreadable = nullptr);
// Parses the date and the grid file name of a grid-list row; kShort when the name is absent.
RowStatus ParseGridListRow(std::string_view line, int64_t additionalColumns, RecordDate& date, std::string& gridName);
// Parses a text regression row: the date and eleven coefficients (absent or unreadable: `missing`).
RowStatus ParseRegressionRow(std::string_view line, RecordDate& date, double* coefficients, double missing);

// One station file of an input (two for the methods that combine gradients and residuals).
struct StationFile {
  std::string fileName;     // with the input folder in front, never cut
  std::string sectionLine;  // the whole line of the section that named the file
  int64_t additionalColumns = 0;
  int64_t n = 0;  // stations
  char leadingTokens[4][kTokenWidth + 1] = {};  // column titles of the header lines
  // Stations 1..n (index 0 unused): altitude (m), coordinates, rotated coordinates, distance from the
  // grid origin, and the values of the current record (missing values hold the missing marker).
  std::vector<double> altitude, x, y, xRot, yRot, distance, values;
  RecordDate date;        // date of the current record, as read (years already completed)
  int16_t allEqual = 0;   // all valid values of the current record are equal, or none is valid
  int32_t unreadable = 0; // values of the current record that were no number or absent (now missing)
  int32_t outOfLimits = 0; // values of the current record outside the section's limits (now missing)
  int64_t rowBufferLength = 1200;  // max(1200, 20 n): the line length the format is laid out for

  // Record buffer: records 1..filled of at most `capacity`, next index, where the next refill starts
  // and where the start-date row begins.
  int64_t capacity = 0;
  int64_t filled = 0;
  int64_t nextIndex = 0;
  int64_t readPosition = 0;
  int64_t startPosition = 0;
  bool fileEnded = false;  // the last refill reached the end of the file
  // Row dates against the model step (once the step is known): the current step, and the hour stamp of
  // the row after the start row (-1 when the file holds none), which shows the interval of the data.
  StepClock clock;
  int64_t secondRowHours = -1;
  std::vector<RecordDate> recordDates;  // capacity + 1
  std::vector<int32_t> recordUnreadable;  // capacity + 1: the unreadable values of each record
  std::vector<double> recordValues;     // (capacity + 1) records of n + 1 values
  double* RecordValues(int64_t record) { return recordValues.data() + record * (n + 1); }
};

// Coefficients of the three-layer elevation regression with its residual plane, in file order.
enum RegressionCoefficient { kA1, kB1, kH1, kA2, kB2, kH2, kA3, kB3, kC0, kCx, kCy, kCoefficientCount };

struct RegressionSet {
  std::string fileName;
  bool text = false;  // text form ("jr?mo" at the start) or binary records
  RecordDate date;    // date of the current record
  StepClock clock;    // as a station file's
  int64_t secondRowHours = -1;
  double coefficients[kCoefficientCount] = {};
  int64_t capacity = kRegressionBlockRecords;
  int64_t filled = 0;
  int64_t nextIndex = 0;
  int64_t readPosition = 0;
  int64_t startPosition = 0;
  bool fileEnded = false;
  std::vector<RecordDate> recordDates;   // capacity + 1
  std::vector<double> recordCoefficients;  // (capacity + 1) records of eleven values
};

// The list of ready grid files of the grid-reading method: open between steps.
struct GridList {
  std::FILE* file = nullptr;
  std::string currentGrid;    // grid file of the current row ("-9999": keep the last grid)
  std::string lastValidGrid;  // the last grid file actually named
};

}  // namespace meteo
