// Reading of the (pre-processed) control file and the small text utilities beside it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/modelobject.h"
#include "framework/runfiles.h"
#include "framework/whitespace.h"

void modelobject::ControlFileError(const std::string& what, const std::string& detail) {
  ThrowFatal(log, 17, "FATAL: error in control file, ", what, "; ", detail, "not found!");
}

void modelobject::ControlFileRangeError(const std::string& what, const std::string& detail, long long lo,
                                        long long hi) {
  ThrowFatal(log, 17, "FATAL: error in control file, ", what, "; ", detail, "value out of range ", lo, "..", hi, "!");
}

void modelobject::ControlFileValueError(const std::string& what, const std::string& detail, double value,
                                        const ValueRange& range, int code) {
  ThrowFatal(log, code, "FATAL: error in control file, ", what, "; ", detail, OutOfRangeText(value, range), "!");
}

void modelobject::CheckControlValue(double value, const ValueRange& range, const std::string& what) {
  if (!range.Contains(value)) ControlFileValueError(what, moduleName + ": ", value, range);
}

void modelobject::OpenControlFile(const char* openFailure, int code) {
  DropControlFile();
  controlFile = OpenInputFile(controlFilePath.c_str(), "rt");
  if (!controlFile) ThrowFatal(log, code, openFailure, controlFilePath, " (", OpenFailure(), ")");
}

void modelobject::CloseControlFile(const char* before, const std::string& after) {
  if (!controlFile) return;
  FILE* f = controlFile;
  controlFile = nullptr;
  if (std::fclose(f) != 0) ThrowFatal(log, 11, before, controlFilePath, after);
}

void modelobject::DropControlFile() noexcept {
  if (controlFile) std::fclose(controlFile);
  controlFile = nullptr;
}

IntegerScan ScanInteger(FILE* file, long long lo, long long hi, long long& value, bool anyBase) {
  if (!file) return IntegerScan::Missing;
  long long v = 0;
  errno = 0;
  if (std::fscanf(file, anyBase ? "%lli" : "%lld", &v) != 1) return IntegerScan::Missing;
  // scanf gives the nearest end of the range and ERANGE for digits beyond 64 bits. The value is handed
  // out either way, so that a refusal can name it.
  value = v;
  if (errno == ERANGE || v < lo || v > hi) return IntegerScan::OutOfRange;
  return IntegerScan::Read;
}

IntegerScan ScanInteger(const char*& text, long long lo, long long hi, long long& value) {
  const char* p = text;
  if (!p) return IntegerScan::Missing;
  while (IsBlank(*p)) ++p;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  if (end == p) return IntegerScan::Missing;
  text = end;
  if (errno == ERANGE || v < lo || v > hi) return IntegerScan::OutOfRange;
  value = v;
  return IntegerScan::Read;
}

RealScan ScanReal(FILE* file, double& value) {
  double v = 0;
  if (!file || std::fscanf(file, "%lf", &v) != 1) return RealScan::Missing;
  value = v;
  return std::isfinite(v) ? RealScan::Read : RealScan::NotFinite;
}

RealScan ScanReal(const char*& text, double& value) {
  if (!text) return RealScan::Missing;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text) return RealScan::Missing;
  text = end;
  value = v;
  return std::isfinite(v) ? RealScan::Read : RealScan::NotFinite;
}

void modelobject::ReadError(const std::string& what, int code) {
  ThrowFatal(log, 19, "FATAL: read error ", what, " ! (", code, ")");
}

void modelobject::WriteError(const std::string& what) { output::ThrowWriteError(log, what); }

void modelobject::ReadError(const std::string& what, int code, const std::string& reason) {
  ThrowFatal(log, 19, "FATAL: read error ", what, " ! (", code, "): ", reason);
}

void modelobject::WriteError(const std::string& what, const std::string& reason) {
  output::ThrowWriteError(log, what, reason);
}

namespace {

// Reads one white-space delimited token into `token` (at most kMaxLine - 1 characters). Returns false at
// the end of the file; `tooLong` is set when the token did not fit, in which case its remainder is left
// in the file.
bool ReadToken(FILE* file, char (&token)[kMaxLine + 1], bool* tooLong = nullptr) {
  const int n = std::fscanf(file, "%1199s", token);
  if (n != 1) return false;
  if (tooLong) {
    const int next = std::fgetc(file);
    *tooLong = next != EOF && !std::isspace(next);
    if (next != EOF) std::ungetc(next, file);
  }
  return true;
}

}  // namespace

void modelobject::ReadLineRest(FILE* file, char* rest) {
  char* target = rest ? rest : lineRest;
  if (!std::fgets(target, int(kMaxLine), file)) target[0] = '\0';
}

bool modelobject::SeekKeyword(const char* keyword, bool reportMissing) {
  FILE* f = controlFile;
  bool found = false;
  if (f) {
    std::rewind(f);
    char token[kMaxLine + 1] = {};
    while (std::strcmp(token, keyword) != 0 && !std::feof(f)) {
      if (!ReadToken(f, token)) break;
      ReadLineRest(f, workBuffer);
    }
    // A header on a last line without line end counts as missing: reading its rest reached the end.
    found = std::strcmp(token, keyword) == 0 && !std::feof(f);
  }
  if (!found && reportMissing) ControlFileError(keyword, "(EOF)");
  return found;
}

template <class T>
int modelobject::ReadOne(FILE* file, const char* format, T* target, const char* label, char* rest,
                         const ValueRange& range) {
  int n = 0;
  if constexpr (std::is_integral_v<T>) {
    // Whole numbers are range-checked: 99999999999999999999 is no report interval.
    const bool plain = std::strcmp(format, "%d") == 0 || std::strcmp(format, "%ld") == 0;
    if (plain || std::strcmp(format, "%i") == 0) {
      const IntegerScan r = ScanInteger(file, *target, !plain);
      if (r == IntegerScan::OutOfRange)
        ControlFileRangeError(label, moduleName + ": ", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      n = r == IntegerScan::Read ? 1 : 0;
    } else {
      n = file ? std::fscanf(file, format, target) : 0;
    }
  } else {
    // Real numbers are checked as grid values are: "nan" or "1e999" is no value of any setting.
    const RealScan r = ScanReal(file, *target);
    if (r != RealScan::Missing) CheckControlValue(*target, range, label);
    n = r == RealScan::Read ? 1 : 0;
  }
  if (n != 1) {
    *log << "--> In ." << "\n" << "  Next line in Tavrel control file: " << "[end-entry]";
    char token[kMaxLine + 1] = {};
    if (file && ReadToken(file, token)) *log << token << "[end-entry]";
    ControlFileError(label, moduleName);
  }
  ReadLineRest(file, rest);
  return n;
}

int modelobject::ReadValue(FILE* file, const char* format, int32_t* target, const char* label, char* rest) {
  return ReadOne(file, format, target, label, rest);
}
int modelobject::ReadValue(FILE* file, const char* format, int64_t* target, const char* label, char* rest) {
  return ReadOne(file, format, target, label, rest);
}
int modelobject::ReadValue(FILE* file, const char* format, double* target, const char* label, char* rest) {
  return ReadOne(file, format, target, label, rest);
}
int modelobject::ReadValue(FILE* file, const char* format, double* target, const char* label,
                           const ValueRange& range, char* rest) {
  return ReadOne(file, format, target, label, rest, range);
}

// Text values are always read as one bounded token (the format is "%s" for every caller); a token that
// does not fit a line is refused rather than cut.
int modelobject::ReadValue(FILE* file, const char* /*format*/, std::string* target, const char* label,
                           char* rest) {
  char token[kMaxLine + 1] = {};
  bool tooLong = false;
  if (!file || !ReadToken(file, token, &tooLong)) {
    *log << "--> In ." << "\n" << "  Next line in Tavrel control file: " << "[end-entry]";
    ControlFileError(label, moduleName);
  }
  if (tooLong) ControlFileError(label, moduleName + " (value longer than 1199 characters) ");
  *target = token;
  ReadLineRest(file, rest);
  return 1;
}

// Both real numbers go through the checked reader (the format is "%lf %lf" for every caller).
int modelobject::ReadTwoValues(FILE* file, const char* /*format*/, double* first, double* second,
                               const char* label, char* rest) {
  for (double* target : {first, second}) {
    const RealScan r = ScanReal(file, *target);
    if (r == RealScan::NotFinite) ControlFileValueError(label, moduleName + ": ", *target, kAnyFinite);
    if (r != RealScan::Read) ControlFileError(label, moduleName);
  }
  ReadLineRest(file, rest);
  return 2;
}

// Both whole numbers go through the checked reader (the format is "%d%d" for every caller): one beyond
// int32 is refused as a missing one is, never wrapped.
int modelobject::ReadTwoValues(FILE* file, const char* /*format*/, int32_t* first, int32_t* second,
                               const char* label, char* rest) {
  int n = ScanInteger(file, *first) == IntegerScan::Read ? 1 : 0;
  if (n == 1 && ScanInteger(file, *second) == IntegerScan::Read) n = 2;
  if (n != 2) ControlFileError(label, moduleName);
  ReadLineRest(file, rest);
  return n;
}

// A statistics file's name and its write code on one line: the name a bounded token, the code a checked
// whole number that stands alone; either missing (or the code beyond int32, or letters glued to it) is the
// control-file error of `label`.
void modelobject::ReadNameAndCode(const char* label, std::string& name, int32_t& code) {
  FILE* f = controlFile;
  char token[kMaxLine + 1] = {};
  bool tooLong = false;
  int n = f && ReadToken(f, token, &tooLong) ? 1 : 0;
  if (n == 1) {
    if (tooLong) ControlFileError(label, moduleName + " (value longer than 1199 characters) ");
    int value = 0;
    if (ScanInteger(f, value) == IntegerScan::Read) {
      const int next = std::fgetc(f);
      if (next != EOF) std::ungetc(next, f);
      if (next == EOF || std::isspace(next)) {
        ++n;
        code = value;
      }
    }
  }
  if (n != 2) ControlFileError(label, moduleName);
  name = token;
  ReadLineRest(f, nullptr);
}

bool modelobject::ParseTableLine(const std::string& line, TableLine& table) {
  std::vector<std::string> words;
  SplitString(line, " \t\r\n", words, false);
  if (words.size() < 2 || words[0].size() > kMaxLine - 1 || words[0][0] == '[') return false;
  const std::string& code = words[1];
  if (code.find_first_not_of("0123456789") != std::string::npos || code.size() > 10) return false;
  const long long value = std::stoll(code);
  if (value > std::numeric_limits<int32_t>::max()) return false;
  table.name = words[0];
  table.code = int32_t(value);
  return true;
}

namespace {

// The next line of `file` without its line end, whatever its length; false at the end of the file.
bool ReadWholeLine(FILE* file, std::string& line) {
  line.clear();
  int ch = std::fgetc(file);
  if (ch == EOF) return false;
  for (; ch != EOF && ch != '\n'; ch = std::fgetc(file)) line.push_back(char(ch));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

void modelobject::OptionalTableLineError(const std::string& line, const std::string& after, size_t most,
                                         bool tooMany, int code) {
  // A line of a megabyte is named by its start.
  const std::string shown = line.size() > 200 ? line.substr(0, 200) + "..." : line;
  const std::string lines = most == 1 ? "one line" : "at most " + std::to_string(most) + " lines";
  ThrowFatal(log, code, "FATAL: error in control file, [", moduleName, "]: the line \"", shown, "\" ",
             tooMany ? "is one line too many" : "is no line of a statistics table", ": after ", after,
             " the section holds ", lines, " of a statistics file name and its write code (a whole number 0 to ",
             std::numeric_limits<int32_t>::max(), "), up to the next section!");
}

void modelobject::WarnEntryAfterCount(const std::string& list, long count, const char* entries,
                                      const std::function<bool(const std::vector<std::string>&)>& isEntry) {
  FILE* f = controlFile;
  if (!f) return;
  const long start = std::ftell(f);
  if (start < 0) return;
  std::string line;
  std::vector<std::string> words;
  while (ReadWholeLine(f, line)) {
    words.clear();
    SplitString(line, " \t\r", words, false);
    // A comment line is blank once the control file is compiled.
    if (words.empty() || words[0][0] == '#') continue;
    if (words[0][0] != '[' && isEntry(words)) {
      const size_t first = line.find_first_not_of(" \t");
      std::string shown = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
      if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
      *log << "WARNING: " << list << ": the line \"" << shown << "\" after the " << count << " " << entries
           << " of its count reads as one more; it is not read (a count of " << count + 1 << " reads it)"
           << "[end-entry]";
    }
    break;
  }
  std::clearerr(f);
  std::fseek(f, start, SEEK_SET);
}

std::vector<modelobject::TableLine> modelobject::ReadOptionalTableLines(size_t most, const std::string& after,
                                                                        int code) {
  std::vector<TableLine> tables;
  FILE* f = controlFile;
  if (!f) return tables;
  for (std::string line;;) {
    const long start = std::ftell(f);
    if (!ReadWholeLine(f, line)) break;
    const size_t first = line.find_first_not_of(" \t\r");
    // A comment line is blank once the control file is compiled.
    if (first == std::string::npos || line[first] == '#') continue;
    if (line[first] == '[') {
      std::fseek(f, start, SEEK_SET);
      break;
    }
    TableLine table;
    if (!ParseTableLine(line, table)) OptionalTableLineError(line, after, most, false, code);
    if (tables.size() == most) OptionalTableLineError(line, after, most, true, code);
    tables.push_back(table);
  }
  return tables;
}

// ---------------------------------------------------------------- text utilities

bool IsWholeNumberWord(const std::string& word) {
  const size_t digits = word[0] == '-' || word[0] == '+' ? 1 : 0;
  return word.size() > digits && word.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool IsNumberWord(const std::string& word) {
  if (word.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size() && std::isfinite(v);
}

size_t SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& out,
                   bool keepEmpty) {
  auto isDelimiter = [&](size_t i) { return delimiters.find(text[i]) != std::string::npos; };
  const bool quotesSplit = delimiters.find('"') != std::string::npos;
  const size_t n = text.size();
  size_t start = text.find_first_not_of(delimiters);
  if (start == std::string::npos) {
    if (!keepEmpty) return out.size();
    start = text.find_first_of(delimiters);
    if (start == std::string::npos) start = n;
  }
  // A text of delimiters only: with keepEmpty it yields one empty field at its first delimiter.
  if (start < n && isDelimiter(start)) {
    out.emplace_back();
    return out.size();
  }
  while (start < n) {
    size_t end;
    if (text[start] == '"' && !quotesSplit) {
      // A quote preceded by one backslash does not close the field; one preceded by two does.
      end = start + 1;
      for (;; ++end) {
        if (end >= n) break;
        if (text[end] != '"') continue;
        const bool escaped = end >= 1 && text[end - 1] == '\\' && !(end >= 2 && text[end - 2] == '\\');
        if (!escaped) break;
      }
      if (end >= n) {
        out.push_back(text.substr(start));
        start = n;
        break;
      }
      out.push_back(text.substr(start, end - start + 1));
      end += 1;  // the character after the closing quote, normally a delimiter
      if (end >= n) {
        start = n;
        break;
      }
    } else {
      end = start;
      while (end < n && !isDelimiter(end)) ++end;
      out.push_back(text.substr(start, end - start));
      if (end >= n) {
        start = n;
        break;
      }
    }
    start = text.find_first_not_of(delimiters, end + 1);
    if (start == std::string::npos) start = n;
  }
  if (keepEmpty && (n == 0 || isDelimiter(n - 1))) out.emplace_back();
  return out.size();
}

int32_t FindSubstring(const std::string& text, const std::string& pattern) {
  const size_t p = text.find(pattern);
  return p == std::string::npos ? 0 : int32_t(p);
}

char* CutToSubstring(char* buffer, int start, int length) {
  if (start < 0 || length < 0) return buffer;
  char scratch[kMaxLine];
  std::snprintf(scratch, sizeof scratch, "%s", buffer);
  const size_t available = std::strlen(scratch);
  if (size_t(start) >= available) {
    buffer[0] = '\0';
    return buffer;
  }
  scratch[std::min(available, size_t(start) + size_t(length) + 1)] = '\0';
  std::memmove(buffer, scratch + start, std::strlen(scratch + start) + 1);
  return buffer;
}
