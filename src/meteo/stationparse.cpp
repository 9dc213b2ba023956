// Block reading of text files and the parsers of one row of a station, grid-list or regression file.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framework/calendar.h"
#include "meteo/stationfile.h"
#include "framework/runfiles.h"

namespace meteo {

namespace {
// Compares with the six blank characters directly, so the result depends neither on the locale nor
// on the sign of char.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

// ---------------------------------------------------------------- LineBlockReader

bool LineBlockReader::Open(const std::string& fileName, int64_t offset) {
  // Releases a file still open from an earlier call, so one reader can serve several files in
  // turn.
  Close();
  ClaimInputFile(fileName, "a station file");
  file_ = OpenInputFile(fileName.c_str(), "rb");
  if (!file_) return false;
  if (offset > 0 && std::fseek(file_, long(offset), SEEK_SET) != 0) {
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  // The buffer is only ever enlarged here; one that grew for a long line keeps its size for the
  // next file.
  if (buffer_.size() < block_) buffer_.resize(block_);
  begin_ = end_ = 0;
  // bufferOffset_ is the file position of buffer_[0]. The line offsets of NextLine rest on this,
  // so whatever drops bytes from the front must advance it by the same amount.
  bufferOffset_ = offset;
  eof_ = false;
  return true;
}

int LineBlockReader::Close() {
  if (!file_) return 0;
  const int rc = std::fclose(file_);
  file_ = nullptr;
  return rc;
}

// Returns true only when new bytes arrived. It may move or reallocate the buffer, so pointers and
// views into it are void afterwards.
bool LineBlockReader::Fill() {
  if (eof_ || !file_) return false;
  // Keep the unread bytes, moved to the front; grow when a single line fills the whole buffer.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    bufferOffset_ += int64_t(begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  const size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
  end_ += got;
  // A short read is not taken as the end; only a read of zero bytes stops further reading.
  if (got == 0) eof_ = true;
  return got > 0;
}

// The returned view points into the buffer and holds only until the next call that may refill it;
// a caller that needs the text longer must copy it.
bool LineBlockReader::NextLine(std::string_view& line, int64_t* lineOffset) {
  size_t scanFrom = begin_;
  for (;;) {
    const char* b = buffer_.data();
    // When no newline is buffered, more bytes are read and the search resumes behind those already
    // scanned, so a long line is not searched again from its start.
    const void* nl = end_ > scanFrom ? std::memchr(b + scanFrom, '\n', end_ - scanFrom) : nullptr;
    if (nl) {
      const size_t stop = size_t(static_cast<const char*>(nl) - b);
      if (lineOffset) *lineOffset = bufferOffset_ + int64_t(begin_);
      size_t len = stop - begin_;
      // Drops the carriage return of a CR LF line end; only one is removed.
      if (len > 0 && b[begin_ + len - 1] == '\r') --len;
      line = std::string_view(b + begin_, len);
      begin_ = stop + 1;
      return true;
    }
    const size_t scanned = end_ - begin_;
    if (!Fill()) break;
    scanFrom = begin_ + scanned;  // Fill moved the unread bytes to the front
  }
  // A file that ends with a newline has nothing left here, so no extra empty line is reported.
  if (begin_ == end_) return false;
  // The last line of the file, without line end.
  const char* b = buffer_.data();
  if (lineOffset) *lineOffset = bufferOffset_ + int64_t(begin_);
  size_t len = end_ - begin_;
  if (len > 0 && b[begin_ + len - 1] == '\r') --len;
  line = std::string_view(b + begin_, len);
  begin_ = end_;
  return true;
}

// Blank blocks are consumed on the way. On false, begin_ still stands before the blanks of the
// current block, so NextLine can go on from there.
bool LineBlockReader::RestIsBlank() {
  for (;;) {
    for (size_t i = begin_; i < end_; ++i)
      if (!IsSpace(buffer_[i])) return false;
    // Everything buffered is blank: drop it and look at what follows.
    bufferOffset_ += int64_t(end_);
    begin_ = end_ = 0;
    if (!Fill()) return true;
  }
}

// ---------------------------------------------------------------- tokens and numbers

bool Tokens::Next(std::string_view& token) {
  const size_t n = s_.size();
  while (pos_ < n && IsSpace(s_[pos_])) ++pos_;
  if (pos_ >= n) return false;
  const size_t start = pos_;
  while (pos_ < n && !IsSpace(s_[pos_])) ++pos_;
  token = s_.substr(start, pos_ - start);
  return true;
}

// A count of zero or less skips nothing and succeeds. On failure the tokens of the line are used
// up.
bool Tokens::Skip(int64_t count) {
  std::string_view t;
  for (int64_t i = 0; i < count; ++i)
    if (!Next(t)) return false;
  return true;
}

// from_chars takes no leading plus, so it is stepped over first. The whole token must be used:
// "12" and "+12" pass, "12.5" and "12a" fail.
bool ParseLong(std::string_view token, int64_t& value) {
  const char* b = token.data();
  const char* e = b + token.size();
  if (b < e && *b == '+') ++b;
  if (b == e) return false;
  const auto r = std::from_chars(b, e, value);
  return r.ec == std::errc() && r.ptr == e;
}

// Callers must go by the result and not by value: "1.5x" fails although 1.5 has already been
// stored. The finite test is needed because from_chars also reads "inf" and "nan".
bool ParseDouble(std::string_view token, double& value) {
  const char* b = token.data();
  const char* e = b + token.size();
  if (b < e && *b == '+') {
    ++b;
    if (b < e && *b == '-') return false;
  }
  if (b == e) return false;
  const auto r = std::from_chars(b, e, value, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(value);
}

// More lenient than ParseDouble: a leading number is enough, so "12abc" gives 12. The flag tells a
// real 0 from text without a number, which also returns 0.
double HeaderNumber(std::string_view token, bool* numeric) {
  char field[kTokenWidth + 1];
  // strtod needs a terminated string, which a view into a line is not; characters beyond
  // kTokenWidth are cut off.
  CopyToken(token, field, kTokenWidth);
  char* end = nullptr;
  const double v = std::strtod(field, &end);
  const bool any = end != field;
  if (numeric) *numeric = any;
  return any ? v : 0.0;
}

// field must have room for width + 1 characters, as the terminator comes after the copied ones.
void CopyToken(std::string_view token, char* field, size_t width) {
  const size_t n = token.size() < width ? token.size() : width;
  std::memcpy(field, token.data(), n);
  field[n] = '\0';
}

// ---------------------------------------------------------------- dates

bool HoursOfDate(const RecordDate& d, int64_t& hours) {
  // The month is tested before DaysInMonth is called with it. Hour 24 is accepted and counts as
  // hour 0 of the next day.
  if (d.year < -1000000 || d.year > 1000000 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > DaysInMonth(long(d.month), long(d.year)) || d.hour < 0 || d.hour > 24)
    return false;
  hours = DaysOfCivil(d.year, d.month, d.day) * 24 + d.hour;
  return true;
}

// Day 0 is 1 March of year 0 here; DaysOfCivil has to count from the same day for this to reverse
// HoursOfDate. Hour 24 comes back as hour 0 of the following day.
RecordDate DateOfHours(int64_t hours) {
  // Rounds down for negative hours too, so the hour stays within 0 to 23: -1 gives day -1, hour
  // 23, and -24 gives day -1, hour 0.
  int64_t days = hours >= 0 ? hours / 24 : -((-hours + 23) / 24);
  const int64_t hour = hours - days * 24;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. Day 1460, the 29 February closing the fourth
  // year, becomes 1459 and stays in year 3; undivided it would fall into year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the end of the year. Day 31 gives mp = 157
  // / 153 = 1, hence 1 April.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return RecordDate{year, month, day, hour};
}

// ---------------------------------------------------------------- rows

RowStatus ParseRowDate(Tokens& t, RecordDate& date) {
  std::string_view tok;
  int64_t* fields[4] = {&date.year, &date.month, &date.day, &date.hour};
  // A line without tokens is blank; once a first token exists, a missing or unreadable field is a
  // bad date. Ranges are not tested here, so month 13 passes and is left to HoursOfDate.
  if (!t.Next(tok)) return RowStatus::kBlank;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !t.Next(tok)) return RowStatus::kBadDate;
    if (!ParseLong(tok, *fields[i])) return RowStatus::kBadDate;
  }
  return RowStatus::kOk;
}

// Fills values[1..n]; entry 0 is not touched. When the date fails, values stay as they were and
// the unreadable count is 0.
RowStatus ParseStationRow(std::string_view line, int64_t additionalColumns, int64_t n, double nodata,
                          RecordDate& date, double* values, int32_t* unreadable) {
  if (unreadable) *unreadable = 0;
  Tokens t(line);
  const RowStatus s = ParseRowDate(t, date);
  if (s != RowStatus::kOk) return s;
  const double missing = -1.0 - nodata;
  bool complete = t.Skip(additionalColumns);
  std::string_view tok;
  int64_t i = 1;
  int32_t junk = 0;
  if (complete) {
    for (; i <= n; ++i) {
      if (!t.Next(tok)) {
        complete = false;
        break;
      }
      double v = 0;
      const bool ok = ParseDouble(tok, v);
      if (!ok) ++junk;
      values[i] = StationValue(ok, v, nodata);
    }
  }
  // Absent columns count as unreadable too: with n = 5 and three tokens, i stands at 4 and 2 is
  // added.
  if (i <= n) junk += int32_t(n - i + 1);
  for (; i <= n; ++i) values[i] = missing;
  if (unreadable) *unreadable = junk;
  if (!complete) return RowStatus::kShort;
  return t.Next(tok) ? RowStatus::kLong : RowStatus::kOk;
}

RowStatus ParseGridListRow(std::string_view line, int64_t additionalColumns, RecordDate& date, std::string& gridName) {
  Tokens t(line);
  const RowStatus s = ParseRowDate(t, date);
  if (s != RowStatus::kOk) return s;
  std::string_view tok;
  if (!t.Skip(additionalColumns) || !t.Next(tok)) return RowStatus::kShort;
  // Names longer than kGridNameWidth are cut, and further tokens on the line are ignored.
  gridName.assign(tok.substr(0, kGridNameWidth));
  return RowStatus::kOk;
}

RowStatus ParseRegressionRow(std::string_view line, RecordDate& date, double* coefficients, double missing) {
  Tokens t(line);
  const RowStatus s = ParseRowDate(t, date);
  if (s != RowStatus::kOk) return s;
  std::string_view tok;
  int i = 0;
  for (; i < kCoefficientCount && t.Next(tok); ++i)
    if (!ParseDouble(tok, coefficients[i])) coefficients[i] = missing;
  // Has to be settled before the next loop, which moves i to the end in any case. An unreadable
  // coefficient becomes missing but does not make the row short.
  const bool complete = i == kCoefficientCount;
  for (; i < kCoefficientCount; ++i) coefficients[i] = missing;
  return complete ? RowStatus::kOk : RowStatus::kShort;
}

}  // namespace meteo
