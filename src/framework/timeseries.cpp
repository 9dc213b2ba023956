#include "framework/timeseries.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/types.h>

#include "framework/filecloser.h"
#include "framework/whitespace.h"
#include "framework/runfiles.h"

namespace {

// A row longer than this is taken for a broken file rather than read into memory whole.
constexpr size_t kMaxLineBytes = size_t(16) << 20;
constexpr size_t kChunkBytes = size_t(64) << 10;

inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }
// Separators within a row: white space but the line end, which ends the row.
inline bool IsRowBlank(char c) { return c != '\n' && IsBlank(c); }

inline const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && IsRowBlank(*p)) ++p;
  return p;
}

// One integer after blanks, read the way a formatted "%ld" read takes it.
bool ReadInteger(const char*& p, const char* end, int64_t& v) {
  const char* q = SkipBlanks(p, end);
  if (q < end && *q == '+' && q + 1 < end && IsDigit(q[1])) ++q;
  const auto r = std::from_chars(q, end, v);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  return true;
}

// One floating-point number after blanks, read the way a formatted "%lf" read takes it.
bool ReadDouble(const char*& p, const char* end, double& v) {
  const char* q = SkipBlanks(p, end);
  if (q < end && *q == '+' && q + 1 < end && q[1] != '-' && q[1] != '+') ++q;
  const auto r = std::from_chars(q, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(q, r.ptr).c_str(), nullptr);  // ±HUGE_VAL or a denormal, as strtod gives
  } else if (r.ec != std::errc()) {
    return false;
  }
  p = r.ptr;
  return true;
}

}  // namespace

TimeSeriesReader::TimeSeriesReader(const std::string& fileName, uint64_t byteBudget) { Open(fileName, byteBudget); }

TimeSeriesReader::TimeSeriesReader(const std::string& fileName, int /*mode*/, uint64_t byteBudget) {
  Open(fileName, byteBudget);
}

TimeSeriesReader::~TimeSeriesReader() = default;

int64_t TimeSeriesReader::Open(const std::string& fileName, int /*mode*/, uint64_t byteBudget) {
  return Open(fileName, byteBudget);
}

int64_t TimeSeriesReader::Open(const std::string& fileName, uint64_t byteBudget) {
  if (state != kNotOpened) return 0;
  fileName_ = fileName;
  byteBudget_ = byteBudget;
  ClaimInputFile(fileName_, "a file of values in time");
  std::FILE* f = OpenInputFile(fileName_.c_str(), "rb");
  if (!f) {
    state = kNoFile;
    return 0;
  }
  FileCloser closer{f};

  // Header: every line before the first one that begins with a digit.
  int64_t headerLines = 0;
  int c = std::getc(f);
  if (!IsDigit(c)) {
    for (;;) {
      while (c != '\n' && c != EOF) c = std::getc(f);
      ++headerLines;
      if (c != EOF) c = std::getc(f);
      if (c == EOF) {
        state = kFormatError;
        failedRow_ = 1;
        return headerLines;
      }
      if (IsDigit(c)) break;
    }
  }
  if (std::ungetc(c, f) == EOF) throw 202;
  const off_t firstData = ftello(f);
  if (firstData < 0) throw 202;
  resumePosition_ = firstData;

  // N: the numbers that follow the date on the first data line.
  std::string line;
  try {
    for (int ch; (ch = std::getc(f)) != EOF && ch != '\n';) {
      if (line.size() >= kMaxLineBytes) {
        state = kFormatError;
        failedRow_ = 1;
        return headerLines;
      }
      line += static_cast<char>(ch);
    }
  } catch (const std::bad_alloc&) {
    throw 201;
  }
  const char* p = line.data();
  const char* end = p + line.size();
  int64_t date;
  for (int i = 0; i < 4; ++i)
    if (!ReadInteger(p, end, date)) {
      state = kFormatError;
      failedRow_ = 1;
      return headerLines;
    }
  N = 0;
  for (double v; ReadDouble(p, end, v);) ++N;

  if (fseeko(f, 0, SEEK_END) != 0 || (fileSize_ = ftello(f)) < 0) throw 202;

  // The budget is reckoned at 8 bytes per value and 16 per row; never more rows than the rest of the file
  // can hold (each of the 4 + N numbers of a row takes a byte at least).
  const uint64_t perRow = 8 * uint64_t(N) + 16;
  const uint64_t fileRows = uint64_t(fileSize_ - resumePosition_) / uint64_t(4 + N) + 1;
  capacity_ = std::max<uint64_t>(1, std::min(byteBudget_ / perRow, fileRows));
  try {
    dates_.assign(capacity_ + 1, RowDate{0, 0, 0, 0});
    values_.assign(capacity_ * N, 0.0);
  } catch (const std::bad_alloc&) {
    throw 201;
  }
  std::fclose(f);
  f = nullptr;

  state = kOpen;
  rows = 0;
  currentRow = -1;
  Fill();
  return headerLines;
}

int64_t TimeSeriesReader::Fill() {
  if (state != kOpen || capacity_ == 0) return 0;
  std::FILE* f = OpenInputFile(fileName_.c_str(), "rb");
  if (!f) {
    state = kNoFile;
    return 0;
  }
  FileCloser closer{f};
  if (fseeko(f, resumePosition_, SEEK_SET) != 0) {
    state = kFormatError;
    failedRow_ = rowsBefore_ + 1;
    return 0;
  }

  std::vector<char> buf(kChunkBytes);
  size_t begin = 0, filled = 0;  // unread bytes are buf[begin, filled)
  int64_t bufferPosition = resumePosition_;  // file position of buf[0]
  bool atEnd = false, readError = false;
  auto load = [&] {
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, filled - begin);
      filled -= begin;
      bufferPosition += begin;
      begin = 0;
    }
    if (filled == buf.size()) buf.resize(buf.size() * 2);
    const size_t n = std::fread(buf.data() + filled, 1, buf.size() - filled, f);
    filled += n;
    if (n == 0) {
      atEnd = true;
      readError = std::ferror(f) != 0;
    }
  };

  int64_t count = 0;
  for (;;) {
    if (uint64_t(count) == capacity_) {
      state = kOpen;
      break;
    }
    // A complete line from `begin`, or the file's last line without a line end.
    const char* nl = nullptr;
    while (!(nl = static_cast<const char*>(std::memchr(buf.data() + begin, '\n', filled - begin))) && !atEnd &&
           filled - begin <= kMaxLineBytes)
      load();
    if (readError || (!nl && !atEnd)) {
      state = kFormatError;
      failedRow_ = rowsBefore_ + count + 1;
      break;
    }
    const char* p = buf.data() + begin;
    const char* lineEnd = nl ? nl : buf.data() + filled;
    const size_t next = nl ? size_t(nl - buf.data()) + 1 : filled;
    if (SkipBlanks(p, lineEnd) == lineEnd) {  // blank line, or the end of the file
      begin = next;
      if (!nl) {
        state = kLastRows;
        break;
      }
      continue;
    }
    // A row: the date and exactly N values on one line.
    RowDate& d = dates_[count];
    double* v = values_.data() + count * N;
    bool ok = ReadInteger(p, lineEnd, d.year) && ReadInteger(p, lineEnd, d.month) &&
              ReadInteger(p, lineEnd, d.day) && ReadInteger(p, lineEnd, d.hour);
    for (int64_t j = 0; ok && j < N; ++j) ok = ReadDouble(p, lineEnd, v[j]);
    if (!ok || SkipBlanks(p, lineEnd) != lineEnd) {
      state = kFormatError;
      failedRow_ = rowsBefore_ + count + 1;
      break;
    }
    ++count;
    begin = next;
  }

  // A filling that read nothing keeps the rows it had, so the last row stays current at the end.
  if (count > 0) {
    rows = count;
    currentRow = 0;
    rowsBefore_ += count;
  }
  resumePosition_ = bufferPosition + int64_t(begin);
  return count;
}

int64_t TimeSeriesReader::Next() {
  if (currentRow < rows - 1) return ++currentRow;
  if (state == kOpen) {
    if (Fill() > 0) return currentRow;
    state = kEnd;
    return currentRow;
  }
  state = kEnd;
  return currentRow;
}

void TimeSeriesReader::GetDate(int32_t& year, int32_t& month, int32_t& day, int32_t& hour) const {
  if (currentRow < 0 || currentRow >= rows) {
    year = month = day = hour = static_cast<int32_t>(kNodata);
    return;
  }
  const RowDate& d = dates_[currentRow];
  year = static_cast<int32_t>(d.year);
  month = static_cast<int32_t>(d.month);
  day = static_cast<int32_t>(d.day);
  hour = static_cast<int32_t>(d.hour);
}

double TimeSeriesReader::GetValue(int64_t column) const {
  if (column < 0 || column >= N || currentRow < 0 || currentRow >= rows) return kNodata;
  return values_[currentRow * N + column];
}

void TimeSeriesReader::SetRow(int64_t row) {
  if (row >= -1 && row <= rows) currentRow = row;
}

void TimeSeriesReader::FreeBuffers() {
  std::vector<RowDate>().swap(dates_);
  std::vector<double>().swap(values_);
  capacity_ = 0;
  rows = 0;
  currentRow = -1;
}
