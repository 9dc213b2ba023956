// Reading position in the text of one routing description. Codes stand directly behind their token,
// values behind the next "=" from the reading position; words end at white space.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

struct DescriptionCursor {
  const std::string& text;
  size_t pos = 0;
  size_t numberStart = 0;  // where the number read last begins

  bool Find(const char* token) {
    const size_t p = text.find(token, pos);
    if (p == std::string::npos) return false;
    pos = p + std::strlen(token);
    return true;
  }
  bool ReadInt(int32_t& value) {
    const char* start = text.c_str() + pos;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(start, &end, 10);
    // A number beyond int32 is refused like a word, never read as the nearest bound.
    if (end == start || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
    numberStart = NumberStart();
    pos += size_t(end - start);
    value = int32_t(v);
    return true;
  }
  bool ReadDouble(double& value) {
    const char* start = text.c_str() + pos;
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    if (end == start) return false;
    numberStart = NumberStart();
    pos += size_t(end - start);
    value = v;
    return true;
  }
  // What is glued to the number just read: "km" of "1.5km", "%" of "1%", ",5" of "0,5" (a decimal comma),
  // "abc" of "3000abc"; the characters up to the next blank, ")", ";" or separating ",". Empty when a blank,
  // a bracket, ";", "," followed by no digit, or the end follows the number. With `commaList` a "," always
  // separates, as between the values of a list.
  std::string GluedToNumber(bool commaList = false) const {
    auto separates = [&](size_t i) {
      const char c = text[i];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ')' || c == '(' || c == ';') return true;
      return c == ',' && (commaList || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1])));
    };
    if (pos >= text.size() || separates(pos)) return "";
    // Lines are joined without a blank: the next element may follow a number directly.
    for (const char* token : {"TG", "OL", "SUMTRIB", "ZL", "AL", "SP"})
      if (text.compare(pos, std::strlen(token), token) == 0) return "";
    size_t end = pos + 1;
    while (end < text.size() && !separates(end)) ++end;
    return text.substr(pos, end - pos);
  }
  // The number just read with what is glued to it, as written ("1.5km").
  std::string WrittenValue(const std::string& glued) const {
    return text.substr(numberStart, pos - numberStart) + glued;
  }
  size_t NumberStart() const {
    size_t p = pos;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    return p;
  }
  bool SkipToEquals() {
    const size_t p = text.find('=', pos);
    if (p == std::string::npos) return false;
    pos = p + 1;
    return true;
  }
  bool DoubleAfterEquals(double& value) { return SkipToEquals() && ReadDouble(value); }
  // The key of the next value: the word that ends right before the next "=" from the reading position
  // (blanks between them allowed); empty when a separator or the reading position comes first. False
  // when no "=" follows.
  bool KeyOfNextValue(std::string& key) const {
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos) return false;
    auto separates = [](char c) {
      return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' || c == ';' || c == '=';
    };
    size_t end = eq;
    while (end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    size_t start = end;
    while (start > pos && !separates(text[start - 1])) --start;
    key = text.substr(start, end - start);
    return true;
  }
  bool IntAfterEquals(int32_t& value) { return SkipToEquals() && ReadInt(value); }
  // A word of at most `limit` characters, ended by white space (as a formatted "%s" read with a width).
  bool ReadWord(std::string& word, size_t limit) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    const size_t start = pos;
    while (pos < text.size() && pos - start < limit && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    word = text.substr(start, pos - start);
    return !word.empty();
  }
  // The same word cut at its first ')' (a closing bracket of the element's list of values).
  bool ReadWordCut(std::string& word, size_t limit) {
    if (!ReadWord(word, limit)) return false;
    const size_t b = word.find(')');
    if (b != std::string::npos) word.erase(b);
    return true;
  }
};
