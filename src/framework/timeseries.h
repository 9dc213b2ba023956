// Reader of date-keyed tables (inflows, abstractions, observed discharge): header lines, then rows of
// year, month, day, hour and N values separated by blanks or tabs, N being the number of values on the first
// data row. Only a buffer of rows of a fixed byte budget is held; it is refilled from a remembered byte
// position when the caller steps past its last row, and the file is closed between fillings so that many
// readers can exist without holding many open files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TimeSeriesReader {
public:
  enum State : int32_t {
    kNotOpened = 0,  // constructed, not opened
    kOpen = 1,       // the buffer holds rows and more may follow in the file
    kLastRows = 2,   // the buffer holds the last rows of the file
    kNoFile = 3,     // the file cannot be opened
    kEnd = 4,        // the caller has stepped past the last row
    kFormatError = 5 // no data line, or a row that cannot be read completely
  };
  static constexpr double kNodata = -9999.0;

  TimeSeriesReader() = default;
  TimeSeriesReader(const std::string& fileName, uint64_t byteBudget);
  // The mode is accepted for the callers that pass one (always 0) and not used.
  TimeSeriesReader(const std::string& fileName, int mode, uint64_t byteBudget);
  ~TimeSeriesReader();
  TimeSeriesReader(const TimeSeriesReader&) = delete;
  TimeSeriesReader& operator=(const TimeSeriesReader&) = delete;

  // Opens the table and fills the buffer; returns the number of header lines (lines before the first one
  // that begins with a digit). Does nothing and returns 0 unless the reader is in state 0. Afterwards the
  // current row is the first data row (states 1 and 2). A missing file gives state 3, a file without data
  // line or with an unreadable row state 5.
  int64_t Open(const std::string& fileName, uint64_t byteBudget);
  int64_t Open(const std::string& fileName, int mode, uint64_t byteBudget);
  // Steps to the next row, refilling the buffer when needed, and returns the new current row. Past the
  // last row the state becomes 4 and the current row stays the last one.
  int64_t Next();
  // Date of the current row (as written: a two-digit year stays two-digit).
  void GetDate(int32_t& year, int32_t& month, int32_t& day, int32_t& hour) const;
  // Value of column 0..N-1 of the current row; -9999 for any other column or without a current row.
  double GetValue(int64_t column) const;
  // Makes `row` current when -1 <= row <= rows; otherwise nothing changes.
  void SetRow(int64_t row);
  void MoveRow(int64_t offset) { SetRow(currentRow + offset); }
  void FreeBuffers();

  // The caller tests the state directly: 3 after opening (file missing), 4 after Next (no more rows).
  int32_t state = kNotOpened;
  int64_t currentRow = -1;  // index into the buffer, -1 before the first row
  int64_t rows = 0;         // rows read by the last filling that read any
  int64_t N = 0;            // value columns

  const std::string& FileName() const { return fileName_; }
  uint64_t Capacity() const { return capacity_; }
  int64_t FileSize() const { return fileSize_; }
  // Data row (1 = the first data row of the file) that could not be read, 0 while none failed.
  int64_t FailedRow() const { return failedRow_; }

private:
  // Reads the next rows from the resume position into the buffer (state 1 only); returns the rows read.
  int64_t Fill();

  struct RowDate {
    int64_t year, month, day, hour;
  };
  std::string fileName_;
  std::vector<RowDate> dates_;   // capacity + 1
  std::vector<double> values_;   // capacity rows of N values
  uint64_t byteBudget_ = 0;
  uint64_t capacity_ = 0;
  int64_t fileSize_ = 0;
  int64_t resumePosition_ = 0;
  int64_t rowsBefore_ = 0;  // data rows delivered by earlier fillings
  int64_t failedRow_ = 0;
};
