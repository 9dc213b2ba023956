// Reading position in the text of one routing description. Codes stand directly behind their token,
// values behind the next "=" from the reading position; words end at white space.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sectionkeys.h"

// The keywords that name the elements of a description.
inline constexpr const char* kElementKeywords[6] = {"TG", "OL", "SUMTRIB", "ZL", "AL", "SP"};

// A keyword names an element only as a word of its own: where a line starts, or behind a blank, a bracket,
// "," or ";", with nothing or its number glued to it ("ZL 1", "ZL1", "SUMTRIB 1&2"). The same letters inside
// a file name, a path or another word ("/tmp/xZLx/in.txt", "SOLAR", "ZL1.txt") are that element's text: found
// there, they would count elements that do not exist. `lineStarts` holds where the lines of a description
// joined without a separator begin (a keyword may follow the number that ends the line before); without it
// only the start of the text is a line start.
inline bool StartsDescriptionLine(const std::vector<size_t>* lineStarts, size_t p) {
  if (p == 0) return true;
  if (!lineStarts) return false;
  for (size_t s : *lineStarts)
    if (s == p) return true;
  return false;
}
inline bool SeparatesElementWords(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == ',' || c == ';';
}
inline bool KeywordAt(const std::string& text, size_t p, std::string_view keyword,
                      const std::vector<size_t>* lineStarts = nullptr) {
  if (p >= text.size() || text.compare(p, keyword.size(), keyword) != 0) return false;
  if (!SeparatesElementWords(p > 0 ? text[p - 1] : ' ') && !StartsDescriptionLine(lineStarts, p)) return false;
  const size_t q = p + keyword.size();
  size_t end = q;
  while (end < text.size() && !SeparatesElementWords(text[end]) && !StartsDescriptionLine(lineStarts, end)) ++end;
  if (end == q) return true;
  // Glued to it only its number (a SUMTRIB's with the codes joined by "&").
  size_t i = q;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i >= end || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  const bool group = keyword == "SUMTRIB";
  for (; i < end; ++i) {
    const char c = text[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(group && (c == '&' || c == '+' || c == '-'))) return false;
  }
  return true;
}
// Where `keyword` next names an element from `from` on; npos when nowhere.
inline size_t FindKeyword(const std::string& text, std::string_view keyword, size_t from,
                          const std::vector<size_t>* lineStarts = nullptr) {
  for (size_t p = text.find(keyword, from); p != std::string::npos; p = text.find(keyword, p + 1))
    if (KeywordAt(text, p, keyword, lineStarts)) return p;
  return std::string::npos;
}
inline bool HasElementKeyword(const std::string& text, const std::vector<size_t>* lineStarts = nullptr) {
  for (const char* k : kElementKeywords)
    if (FindKeyword(text, k, 0, lineStarts) != std::string::npos) return true;
  return false;
}
// The subbasins joined by "&" to the SUMTRIB elements of a text, as the description's reading joins them:
// the "&" of the codes glued to a SUMTRIB's own code, up to the first blank, "(" or "k".
inline int32_t CountJoinedCodes(const std::string& text, const std::vector<size_t>* lineStarts = nullptr) {
  int32_t count = 0;
  for (size_t p = FindKeyword(text, "SUMTRIB", 0, lineStarts); p != std::string::npos;
       p = FindKeyword(text, "SUMTRIB", p + 1, lineStarts)) {
    const char* start = text.c_str() + p + 7;
    char* end = nullptr;
    std::strtol(start, &end, 10);
    if (end == start) continue;
    const size_t from = size_t(end - text.c_str());
    const size_t stop = text.find_first_of(" (k", from);
    for (size_t i = from; i < (stop == std::string::npos ? text.size() : stop); ++i) count += text[i] == '&';
  }
  return count;
}

// The key of the value at the "=" at `eq`: the word that ends right before it (blanks between them allowed),
// from `from` on; empty when a separator or `from` comes first. The reader takes a value by this key, and a
// value no reader took is named by it.
inline std::string KeyBefore(const std::string& text, size_t eq, size_t from = 0) {
  auto separates = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' || c == ';' || c == '=';
  };
  size_t end = eq;
  while (end > from && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  size_t start = end;
  while (start > from && !separates(text[start - 1])) --start;
  return text.substr(start, end - start);
}

struct DescriptionCursor {
  const std::string& text;
  size_t pos = 0;
  size_t numberStart = 0;                          // where the number read last begins
  const std::vector<size_t>* lineStarts = nullptr;  // where the joined lines of the text begin
  // Where the "=" stand whose values a reader took: a key at any other "=" (a misspelt "dTmn = 600") is one
  // that no reader takes, and its value would be lost unseen.
  std::vector<size_t> valuesTaken;
  // The keys given more than once in an element ("dTmin = 600, dTmin = 1200"), each once: the last of their
  // values counts, as in the other blocks of keys, and the others are passed over.
  std::vector<std::string> keysRepeated;

  explicit DescriptionCursor(const std::string& t, size_t position = 0, size_t number = 0,
                             const std::vector<size_t>* starts = nullptr)
      : text(t), pos(position), numberStart(number), lineStarts(starts) {}

  // A key of the element being read ("file", "V0"), from the reading position on.
  bool Find(const char* token) {
    const size_t p = text.find(token, pos);
    if (p == std::string::npos) return false;
    pos = p + std::strlen(token);
    return true;
  }
  // The next element named by `keyword` (a word of its own, see KeywordAt).
  bool FindKeyword(const char* keyword) {
    const size_t p = ::FindKeyword(text, keyword, pos, lineStarts);
    if (p == std::string::npos) return false;
    pos = p + std::strlen(keyword);
    return true;
  }
  bool HasKeyword(const char* keyword) const {
    return ::FindKeyword(text, keyword, pos, lineStarts) != std::string::npos;
  }
  // Where the element being read ends: at the next word that names an element, else at the end of the text.
  // Its keys are sought before it, never among the next element's.
  size_t ElementEnd() const {
    size_t end = text.size();
    for (const char* keyword : kElementKeywords) {
      const size_t p = ::FindKeyword(text, keyword, pos, lineStarts);
      if (p < end) end = p;
    }
    return end;
  }
  // A key of the element being read, before `end`, as a word of its own: "dTminx" is another key.
  bool FindBefore(const char* key, size_t end) {
    const size_t p = FindWord(text, key, pos, end);
    if (p == std::string::npos) return false;
    pos = p + std::strlen(key);
    return true;
  }
  // Where the key just read is given again, as "key =", from the reading position on and before `end`:
  // moves behind the "=" of its last place, where its value is read, and notes the key as given more than
  // once; the values at the places between count as taken, since their key is read. False, and nothing
  // moved, when the key stands there no more.
  bool FindRepeated(const char* key, size_t end) {
    const size_t length = std::strlen(key);
    size_t last = std::string::npos;
    for (size_t p = FindWord(text, key, pos, end); p != std::string::npos; p = FindWord(text, key, p + length, end)) {
      size_t eq = p + length;
      while (eq < end && (text[eq] == ' ' || text[eq] == '\t')) ++eq;
      if (eq >= end || text[eq] != '=') continue;
      if (last != std::string::npos) valuesTaken.push_back(last);
      last = eq;
    }
    if (last == std::string::npos) return false;
    NoteRepeated(key);
    valuesTaken.push_back(last);
    pos = last + 1;
    return true;
  }
  void NoteRepeated(const std::string& key) {
    for (const std::string& k : keysRepeated)
      if (k == key) return;
    keysRepeated.push_back(key);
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
    for (const char* keyword : kElementKeywords)
      if (KeywordAt(text, pos, keyword, lineStarts)) return "";
    size_t end = pos + 1;
    while (end < text.size() && !separates(end)) ++end;
    return text.substr(pos, end - pos);
  }
  // The number just read with what is glued to it, as written ("1.5km").
  std::string WrittenValue(const std::string& glued) const {
    return text.substr(numberStart, pos - numberStart) + glued;
  }
  // What stands where a number was to be read, up to the next blank, ")", "," or ";": the word written in
  // its place ("abc" of "dTmin = abc"), empty where the list goes on or ends there.
  std::string WordAtValue() const {
    const size_t from = NumberStart();
    size_t to = from;
    while (to < text.size() && !std::isspace(static_cast<unsigned char>(text[to])) && text[to] != ')' &&
           text[to] != ',' && text[to] != ';')
      ++to;
    return text.substr(from, to - from);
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
    valuesTaken.push_back(p);
    return true;
  }
  bool DoubleAfterEquals(double& value) { return SkipToEquals() && ReadDouble(value); }
  // The key of the next value: the word that ends right before the next "=" from the reading position
  // (blanks between them allowed); empty when a separator or the reading position comes first. False
  // when no "=" follows.
  bool KeyOfNextValue(std::string& key) const {
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos) return false;
    key = KeyBefore(text, eq, pos);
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
