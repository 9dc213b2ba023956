// printf-style text into a std::string, for the file names built from stems and dates.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "framework/modelobject.h"

// The formatted text, cut to kMaxLine + 63 characters.
inline std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string FormatText(const char* format, ...) {
  char text[kMaxLine + 64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}
