// White space as the control file, the tables and the grid files know it: what scanf skips in the C
// locale (blank, tab, line feed, carriage return, vertical tab, form feed), without a look at the locale.
#pragma once

#include <string>

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// True when the text holds nothing but white space (an empty text too).
inline bool IsBlank(const std::string& text) {
  for (char c : text)
    if (!IsBlank(c)) return false;
  return true;
}
