// printf-style text into a std::string, for the file names built from stems and dates, and the number text
// of state files.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "framework/diaglog.h"
#include "framework/modelobject.h"

// The formatted text whole, however long: a name formed from a folder, a stem and a date is never cut
// to the name of another file.
inline std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string FormatText(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? size_t(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// `name` into a caller's buffer of `size` bytes (a statistics table takes its file name so). A name that
// does not fit ends the run with the control-file error instead of being cut to another file's name.
inline void CopyName(DiagnosticsLog* log, char* buffer, size_t size, const std::string& name, const std::string& what) {
  if (name.size() >= size)
    ThrowFatal(log, 17, "FATAL: error in control file, the name of ", what, " is too long: ", name.size(),
               " characters, at most ", size - 1, ": ", name.substr(0, 200), "...");
  std::memcpy(buffer, name.c_str(), name.size() + 1);
}

// A double as the shortest text that reads back to the same bits, so a continued run goes on from exactly
// the state an uninterrupted one would have; plain "%lf" readers accept it.
inline void AppendExact(std::string& out, double v) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

// Past the end of the current line of a state file (its labels are not read).
inline void SkipRestOfLine(FILE* f) {
  int ch;
  while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
  }
}

// Whether a parameter read back from a state file is the one configured now: within 1 in 100,000 of the
// stored value (six significant digits pass), a stored 0 matching only 0.
inline bool StoredValueMatches(double stored, double configured) {
  return stored != 0 ? !(std::fabs((stored - configured) / stored) > 0.00001) : configured == 0;
}

// The FATAL entries of a state block that does not fit the control file (code 71): a stored value that
// differs from the configured one, and a value that cannot be read (the block ends early or holds text).
// `model` names the model in front of the message ("" for none, "(snow model) " for the snow model).
[[noreturn]] inline void StoredValueMismatch(DiagnosticsLog* log, const char* model, const char* name,
                                             double configured, double stored) {
  ThrowFatal(log, 71, "FATAL: ", model, "error in storage file content reading ", name,
             ":\nvalue in actual control is:   ", configured, "\nbut value in storage file is: ", stored,
             "\nTavrel throws...");
}
[[noreturn]] inline void StoredValueMissing(DiagnosticsLog* log, const char* model, const char* name,
                                            const std::string& fileName, int code = 71) {
  ThrowFatal(log, code, "FATAL: ", model, "error in storage file content reading ", name,
             ":\nno value could be read from storage file ", fileName, "\nTavrel throws...");
}

// A value read from a state block that is no finite number or lies outside its range ("nan", "1e999", a
// negative store, a water content above 1): code 71 unless the reader has its own (routing 72).
[[noreturn]] inline void StoredValueOutOfRange(DiagnosticsLog* log, const char* model, const char* name,
                                               double stored, const ValueRange& range, const std::string& fileName,
                                               int code = 71) {
  ThrowFatal(log, code, "FATAL: ", model, "error in storage file content reading ", name, ":\n",
             OutOfRangeText(stored, range), " in storage file ", fileName, "\nTavrel throws...");
}

// The one reader of a real value of a state block: the value as "%lf" reads it, which must be there
// (else StoredValueMissing), be finite and lie within `range` (else StoredValueOutOfRange).
inline double ReadStoredValue(FILE* f, DiagnosticsLog* log, const char* model, const char* name,
                              const std::string& fileName, const ValueRange& range = kAnyFinite, int code = 71) {
  double v = 0;
  const RealScan r = ScanReal(f, v);
  if (r == RealScan::Missing) StoredValueMissing(log, model, name, fileName, code);
  if (r == RealScan::NotFinite || !range.Contains(v)) StoredValueOutOfRange(log, model, name, v, range, fileName, code);
  return v;
}

// An optional last line of a state block: a value followed by its label (`label`, which the writer puts
// after it). Returns true with the value when the line is there; false, reading nothing more, when the block
// ends without it (an empty line or the end of the file: a block its writer wrote without the line). Any other
// text in its place is refused (StoredValueMissing), as is a value that is no finite number or lies outside
// `range` (StoredValueOutOfRange).
inline bool ReadOptionalStoredLine(FILE* f, DiagnosticsLog* log, const char* model, const char* name,
                                   const char* label, const std::string& fileName, const ValueRange& range,
                                   double& value, int code = 71) {
  char line[1201] = {};
  if (!std::fgets(line, sizeof line, f)) return false;
  if (!std::strchr(line, '\n')) SkipRestOfLine(f);
  const char* p = line;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '\0') return false;
  const RealScan scan = ScanReal(p, value);
  while (*p == ' ' || *p == '\t') ++p;
  if (scan == RealScan::Missing || std::strncmp(p, label, std::strlen(label)) != 0)
    StoredValueMissing(log, model, name, fileName, code);
  if (scan == RealScan::NotFinite || !range.Contains(value))
    StoredValueOutOfRange(log, model, name, value, range, fileName, code);
  return true;
}

// Several real values of one line of a state block, counted as a formatted read counts them: the number
// read before the first one missing. One that is no finite number is refused (StoredValueOutOfRange).
inline int ReadStoredValues(FILE* f, std::initializer_list<double*> targets, DiagnosticsLog* log, const char* model,
                            const char* name, const std::string& fileName, int code = 71) {
  int n = 0;
  for (double* target : targets) {
    const RealScan r = ScanReal(f, *target);
    if (r == RealScan::NotFinite) StoredValueOutOfRange(log, model, name, *target, kAnyFinite, fileName, code);
    if (r != RealScan::Read) break;
    ++n;
  }
  return n;
}
