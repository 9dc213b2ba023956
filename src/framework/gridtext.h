// Number text of grid files: values written exactly as printf "%g" writes them, header numbers written
// so that they read back exactly, and values parsed as scanf "%lf" parses them, all without stdio.
#pragma once

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/whitespace.h"

// Writes v as printf("%g") would (six significant digits) at p and returns the end. The buffer needs at
// most 16 characters.
inline char* FormatGeneral6(char* p, char* end, double v) {
  return std::to_chars(p, end, v, std::chars_format::general, 6).ptr;
}

// A header number (corner coordinates, cell size): as "%g" when that text reads back as the same double,
// else the shortest text that does. Six digits cannot hold coordinates such as 3456789.5, and a grid
// whose origin moved in the rounding could not be read back against the model extent.
inline std::string FormatHeaderNumber(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  if (std::strtod(text, nullptr) == v) return text;
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// Reads one number the way scanf "%lf" does: leading white space is skipped, and the number ends where
// its text ends (the rest stays for the next read). The text need not end with '\0'. Returns false
// when no number starts there; `p` then points at the offending text.
inline bool ParseScanfDouble(const char*& p, const char* end, double& value) {
  while (p < end && IsBlank(*p)) ++p;
  if (p >= end) return false;
  // The fast path covers the plain decimal text of grid files; signs with '+', hexadecimal numbers and
  // out-of-range values take the C library's way, which is the one scanf uses.
  const auto r = std::from_chars(p, end, value);
  if (r.ec == std::errc() && (r.ptr == end || IsBlank(*r.ptr))) {
    p = r.ptr;
    return true;
  }
  const char* wordEnd = p;
  while (wordEnd < end && !IsBlank(*wordEnd)) ++wordEnd;
  const std::string word(p, wordEnd);
  char* stop = nullptr;
  const double v = std::strtod(word.c_str(), &stop);
  if (stop == word.c_str()) return false;
  value = v;
  p += stop - word.c_str();
  return true;
}

// One value of a grid or stack file: a number as ParseScanfDouble reads it that fills its whole word
// ("1.5abc" is refused, not read as 1.5 with "abc" left for the next cell) and is finite (nan and inf
// are no cell values).
inline bool ParseGridValue(const char*& p, const char* end, double& value) {
  if (!ParseScanfDouble(p, end, value)) return false;
  if (p < end && !IsBlank(*p)) return false;
  return std::isfinite(value);
}

// True when only white space is left.
inline bool OnlyBlanksLeft(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p >= end;
}

// Reads one white-space delimited word; false when none is left.
inline bool SkipWord(const char*& p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  if (p >= end) return false;
  while (p < end && !IsBlank(*p)) ++p;
  return true;
}
