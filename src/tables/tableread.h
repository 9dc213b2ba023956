// Small text services shared by the table readers: lines of the control file and the key items of a
// table block ("key = value;").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tables {

// Reads one line of at most 1200 characters with its line end (a longer line comes as several); false at
// the end of the file.
bool ReadLine(FILE* file, std::string& line);

// True when the line holds nothing but white space.
bool IsBlank(const std::string& line);

// The value of a key item whose key starts at keyPos: the text between the first '=' and the first ';'
// after that position. False when either is missing or the ';' comes before the '='.
bool ItemValue(const std::string& text, size_t keyPos, std::string& value);

// Reads numbers one after the other from a value text: white space (and commas, which some writers use
// between list values) before a number is skipped. Next() is false at the end of the text and throws
// BadNumber when the text goes on with something that is no number.
struct BadNumber {};
class NumberCursor {
public:
  explicit NumberCursor(const std::string& text) : text_(text) {}
  bool Next(double& value);
  bool Next(int32_t& value);

private:
  bool SkipSeparators();
  const std::string& text_;
  size_t pos_ = 0;
};

// The code and the name (one word, cut to maxName characters) at the start of an entry text.
bool ReadCodeAndName(const std::string& text, int32_t& code, std::string& name, size_t maxName);

}  // namespace tables
