// Small text services shared by the table readers: lines of the control file and the key items of a
// table block ("key = value;").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/valuerange.h"
#include "framework/whitespace.h"

class modelobject;
class DiagnosticsLog;

namespace tables {

// One value of a table entry with its key and range, for the range checks that walk a list of them.
struct NamedValue {
  const char* key;
  double value;
  ValueRange range;
};

// Reads one line of at most 1200 characters with its line end (a longer line comes as several); false at
// the end of the file.
bool ReadLine(FILE* file, std::string& line);

// True when `count` items of at least `bytesPerItem` bytes each can still follow in the file from its
// current position: a count beyond what the file holds is a misprint, and reserving memory for it would
// fail. A file that reports no size passes.
bool CountFitsFile(FILE* file, int64_t count, int64_t bytesPerItem = 1);

// The first line of a table entry: the next line that is not blank. The end of the file is a control-file
// error of the section, naming the entry (`entry`, e.g. "soil type 3").
void ReadEntryLine(modelobject& reader, const char* section, const std::string& entry, std::string& line);
// Appends lines to an entry's text until it holds the "}" that closes its block; the end of the file first
// is a control-file error of the section naming the missing "}" of the entry.
void ReadToClosingBrace(modelobject& reader, const char* section, const std::string& entry, std::string& text);

// After the last entry of a table of `count` entries: a line that reads as one more entry (a whole number,
// the code, then a name) is said in one WARNING naming the section, the line and the count.
void WarnEntryAfterTable(modelobject& reader, const char* section, int32_t count, const char* entries);

// The value of a key item whose key starts at keyPos: the text between the first '=' and the first ';'
// after that position. False when either is missing or the ';' comes before the '='.
bool ItemValue(const std::string& text, size_t keyPos, std::string& value);

// Reads numbers one after the other from a value text: white space (and commas, which some writers use
// between list values) before a number is skipped. Next() is false at the end of the text and throws
// BadNumber when the text goes on with something that is no number or no finite one ("nan", "1e999").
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

// The codes of a table's entries as they are read: an entry whose code an earlier one already has would
// silently take its place for every cell of that code. Add returns the position of that earlier entry,
// 0 for a new code.
class CodeRegister {
public:
  int32_t Add(int64_t code, int32_t position) {
    const auto [at, added] = positions_.emplace(code, position);
    return added ? 0 : at->second;
  }

private:
  std::unordered_map<int64_t, int32_t> positions_;
};

// A value of a table block that is missing where it is required or cannot be read or cut out; the
// block parsers turn it into the catch-all entry of their table. `item` names the key (or the part of the
// entry), `expected` what would have been read and `found` what stands there; a failure thrown without an
// item has either said why in an entry of its own or is named by the caller that knows the key.
struct ItemFailure {
  std::string item;
  std::string found;
  std::string expected;
};

// The entry that names the key and the text behind a table's "some values could not be read":
// "FATAL: <table> code <code>, <item>: expected <expected>, found <found>". Nothing without an item.
void WriteItemFailure(DiagnosticsLog* log, const char* table, int64_t code, const ItemFailure& f);
// The same entry for an entry named as a whole (`entry`, e.g. "snow type 1 of [LayeredSnowProperties]").
void WriteItemFailure(DiagnosticsLog* log, const std::string& entry, const ItemFailure& f);

// What stands for a key at keyPos, for a failure: its value text quoted, or that the '=' or ';' is missing.
std::string FoundText(const std::string& text, size_t keyPos);

// Reads the value text of `key` with `read`; a failure inside that names no item (or a text that is no
// number) is named after the key, its text and `expected`.
template <class Read>
auto ReadItem(const char* key, const std::string& value, const char* expected, Read read) {
  try {
    return read(value);
  } catch (ItemFailure& f) {
    if (f.item.empty()) f = ItemFailure{std::string("\"") + key + "\"", "\"" + value + "\"", expected};
    throw;
  } catch (const BadNumber&) {
    throw ItemFailure{std::string("\"") + key + "\"", "\"" + value + "\"", expected};
  }
}

// Reads a number from the start of a value text as a C conversion does: white space skipped, the number
// ends at the first character that cannot continue it; 0 when the text begins with no number. An integer
// beyond int32 and a real that is no finite number throw ItemFailure.
double LeadingReal(const std::string& value);
int32_t LeadingInt(const std::string& value);

// Real numbers one after the other from a line of a one-line entry (as sscanf "%lf %lf ..." reads them),
// `text` moving past each; false when one is missing or is no finite number.
bool ReadReals(const char*& text, std::initializer_list<double*> targets);

// The values of a one-line entry read one after the other: a value that cannot be read throws an
// ItemFailure naming it, its place on the line ("word 4 of the line") and the text that stands there.
class LineValues {
public:
  explicit LineValues(const std::string& line) : p_(line.c_str()) {}
  void Real(double& target, const char* item);
  void Integer(int32_t& target, const char* item);
  std::string Word(size_t maxLength, const char* item);  // one word, cut to maxLength characters
  // The failure of the value read last, for a value that was read but is out of its range.
  [[noreturn]] void Refuse(const char* item, const char* expected) const { Fail(item, expected, last_); }

private:
  [[noreturn]] void Fail(const char* item, const char* expected, const char* at) const;
  const char* p_;
  const char* last_ = nullptr;
  int word_ = 0;
};

// The value of a key at its first occurrence as an item's key in a key text (a whole key, never a part of a
// longer one: FindKey with KeyForm::Items): false when the key does not occur; throws
// ItemFailure when its value cannot be cut out.
bool FindItem(const std::string& keyText, const char* key, std::string& value);

// A day list split at tabs, blanks, semicolons and commas without empty pieces, each piece read as an
// integer from its start; throws ItemFailure for a piece that does not begin with an integer.
std::vector<int32_t> ReadDayList(const std::string& value);

// The code and the name (one word, cut to maxName characters) at the start of an entry text.
bool ReadCodeAndName(const std::string& text, int32_t& code, std::string& name, size_t maxName);

}  // namespace tables
