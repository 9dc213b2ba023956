/*
 * Reads control-file text line by line and turns entry text into typed values. A block's text is
 * gathered up to its closing brace, cut into key items and passed to a number or list reader,
 * while LineValues walks a one-line entry word by word. Misfits either return false or throw
 * ItemFailure or BadNumber; a failure thrown without an item relies on a caller that knows the key
 * to name it. NumberCursor and LineValues point into the caller's string, which must outlive them
 * unchanged.
 */
#include "tables/tableread.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/sectionkeys.h"

namespace tables {

bool ReadLine(FILE* file, std::string& line) {
  char buffer[kMaxLine + 1];
  line.clear();
  if (!file || !std::fgets(buffer, int(sizeof buffer), file)) return false;
  line = buffer;
  return true;
}

void WarnEntryAfterTable(modelobject& reader, const char* section, int32_t count, const char* entries) {
  // Both words are tested: "7 loam" counts as one more entry, while a lone "7" or the number row
  // "7 12" does not.
  reader.WarnEntryAfterCount(section, count, entries, [](const std::vector<std::string>& words) {
    return words.size() >= 2 && IsWholeNumberWord(words[0]) && !IsNumberWord(words[1]);
  });
}

bool CountFitsFile(FILE* file, int64_t count, int64_t bytesPerItem) {
  struct stat st;
  if (!file || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const long at = std::ftell(file);
  if (at < 0) return true;
  const int64_t left = int64_t(st.st_size) - int64_t(at);
  // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
  // overflowing: 100 bytes left at 8 per item admit at most 12 items.
  return count <= left / std::max<int64_t>(1, bytesPerItem);
}

void ReadEntryLine(modelobject& reader, const char* section, const std::string& entry, std::string& line) {
  do {
    // A failed read leaves the line empty, which is blank too, so the loop relies on
    // ControlFileError not returning.
    if (!ReadLine(reader.controlFile, line)) reader.ControlFileError(section, entry + " ");
  } while (IsBlank(line));
}

void ReadToClosingBrace(modelobject& reader, const char* section, const std::string& entry, std::string& text) {
  std::string more;
  // The test comes before the read, so an entry closed on its first line takes nothing from the
  // next one. Text after the brace on its line stays in the entry.
  while (text.find('}') == std::string::npos) {
    if (!ReadLine(reader.controlFile, more)) reader.ControlFileError(section, "\"}\" of " + entry + " ");
    text += more;
  }
}

void WriteItemFailure(DiagnosticsLog* log, const char* table, int64_t code, const ItemFailure& f) {
  WriteItemFailure(log, std::string(table) + " code " + std::to_string(code), f);
}

void WriteItemFailure(DiagnosticsLog* log, const std::string& entry, const ItemFailure& f) {
  if (f.item.empty()) return;
  *log << "FATAL: " << entry << ", " << f.item << ": expected " << f.expected << ", found " << f.found << "[end-entry]";
}

std::string FoundText(const std::string& text, size_t keyPos) {
  std::string value;
  if (ItemValue(text, keyPos, value)) return "\"" + value + "\"";
  // Reached only when ItemValue has failed, so if both characters exist the semicolon must come
  // first, as in "key; x = 1".
  const size_t eq = text.find('=', keyPos), semi = text.find(';', keyPos);
  return eq == std::string::npos ? "no \"=\" after it" : semi == std::string::npos ? "no \";\" after its \"=\""
                                                                                 : "a \";\" before its \"=\"";
}

void LineValues::Fail(const char* item, const char* expected, const char* at) const {
  while (*at && std::isspace(static_cast<unsigned char>(*at))) ++at;
  const char* end = at;
  while (*end && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  // ItemFailure holds the found text before the expected one, the reverse of this method's
  // parameters.
  throw ItemFailure{std::string(item) + " (word " + std::to_string(word_) + " of the line)",
                    end == at ? "the end of the line" : "\"" + std::string(at, end) + "\"", expected};
}

void LineValues::Real(double& target, const char* item) {
  ++word_;
  // Kept from before the scan, so that Refuse can still quote a value p_ has already moved past.
  last_ = p_;
  if (ScanReal(p_, target) != RealScan::Read) Fail(item, "a finite number", last_);
}

void LineValues::Integer(int32_t& target, const char* item) {
  ++word_;
  last_ = p_;
  if (ScanInteger(p_, target) != IntegerScan::Read) Fail(item, "a whole number", last_);
}

std::string LineValues::Word(size_t maxLength, const char* item) {
  ++word_;
  last_ = p_;
  while (*p_ && std::isspace(static_cast<unsigned char>(*p_))) ++p_;
  const char* start = p_;
  while (*p_ && !std::isspace(static_cast<unsigned char>(*p_))) ++p_;
  if (p_ == start) Fail(item, "a word", last_);
  // Only the returned text is cut: with maxLength 4 "meadow" gives "mead", and the next value
  // still starts after the whole word.
  return std::string(start, std::min(size_t(p_ - start), maxLength));
}

bool ItemValue(const std::string& text, size_t keyPos, std::string& value) {
  const size_t eq = text.find('=', keyPos);
  const size_t semi = text.find(';', keyPos);
  if (eq == std::string::npos || semi == std::string::npos || semi < eq) return false;
  // Blanks around the value are kept: "x = 0.2;" gives " 0.2".
  value = text.substr(eq + 1, semi - eq - 1);
  return true;
}

bool NumberCursor::SkipSeparators() {
  while (pos_ < text_.size() && (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ','))
    ++pos_;
  return pos_ < text_.size();
}

bool NumberCursor::Next(double& value) {
  if (!SkipSeparators()) return false;
  const char* start = text_.c_str() + pos_;
  const char* end = start;
  double v = 0;
  // Scanning into a local leaves the caller's value and pos_ untouched when this throws.
  if (ScanReal(end, v) != RealScan::Read) throw BadNumber{};
  pos_ += size_t(end - start);
  value = v;
  return true;
}

bool NumberCursor::Next(int32_t& value) {
  if (!SkipSeparators()) return false;
  const char* start = text_.c_str() + pos_;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  const long v = std::strtol(start, &end, 10);
  // Both range tests are needed: where long has 64 bits, 3000000000 converts without ERANGE and
  // only the int32 bounds stop it; where it has 32, only ERANGE does.
  if (end == start || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw BadNumber{};
  pos_ += size_t(end - start);
  value = int32_t(v);
  return true;
}

double LeadingReal(const std::string& value) {
  const char* p = value.c_str();
  double v = 0;
  // "nan" or "1e999" is no value of an entry; no number at all reads as 0, as a C conversion gives.
  if (ScanReal(p, v) == RealScan::NotFinite) throw ItemFailure{};
  return v;
}

bool ReadReals(const char*& text, std::initializer_list<double*> targets) {
  // On failure the targets before the unreadable one already hold their new values.
  for (double* target : targets)
    if (ScanReal(text, *target) != RealScan::Read) return false;
  return true;
}

int32_t LeadingInt(const std::string& value) {
  errno = 0;
  // No end pointer is taken, so text without a number passes as 0, unlike in ReadDayList.
  const long v = std::strtol(value.c_str(), nullptr, 10);
  // A number beyond int32 is no value of the entry: read as the nearest bound it would pass unnoticed.
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) throw ItemFailure{};
  return int32_t(v);
}

bool FindItem(const std::string& keyText, const char* key, std::string& value) {
  const size_t pos = FindKey(keyText, key, KeyForm::Items);
  if (pos == std::string::npos) return false;
  if (!ItemValue(keyText, pos, value))
    throw ItemFailure{std::string("\"") + key + "\"", FoundText(keyText, pos),
                      std::string("the item \"") + key + " = ...;\""};
  return true;
}

std::vector<int32_t> ReadDayList(const std::string& value) {
  std::vector<std::string> pieces;
  SplitString(value, "\t ;,", pieces, false);
  std::vector<int32_t> days;
  days.reserve(pieces.size());
  for (const std::string& p : pieces) {
    const char* start = p.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(start, &end, 10);
    // Only the start of a piece must be a number: "12x" gives 12, "x12" throws.
    if (end == start || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw ItemFailure{};
    days.push_back(int32_t(v));
  }
  return days;
}

bool ReadCodeAndName(const std::string& text, int32_t& code, std::string& name, size_t maxName) {
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  // Set before the name is looked for, so code may have changed even when the result is false.
  code = int32_t(v);
  p = end;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* q = p;
  while (*q && !std::isspace(static_cast<unsigned char>(*q))) ++q;
  if (q == p) return false;
  name.assign(p, std::min(size_t(q - p), maxName));
  return true;
}

}  // namespace tables
