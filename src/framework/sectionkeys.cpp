#include "framework/sectionkeys.h"

#include <algorithm>
#include <cctype>

#include "framework/diaglog.h"
#include "framework/whitespace.h"

namespace {
constexpr const char* kBlanks = " \t\r\n\v\f";

// A character that ends a key: blank space and the marks of the item syntax.
bool EndsKey(char c) { return IsBlank(c) || c == '=' || c == ';' || c == '{' || c == '}'; }

// A character of a word of a key line: a key glued to one is part of a longer word.
bool InWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

size_t FindWord(const std::string& line, std::string_view key, size_t from, size_t before) {
  if (key.empty()) return std::string::npos;
  for (size_t at = line.find(key, from); at != std::string::npos && at < before; at = line.find(key, at + 1)) {
    const size_t end = at + key.size();
    if ((at == 0 || !InWord(line[at - 1])) && (end == line.size() || !InWord(line[end]))) return at;
  }
  return std::string::npos;
}

std::vector<KeyAt> KeysIn(const std::string& text, KeyForm form) {
  const size_t end = form == KeyForm::Items ? std::min(text.find('}'), text.size()) : text.size();
  std::vector<KeyAt> keys;
  auto word = [&](size_t from, size_t to) {
    if (to > from) keys.push_back({text.substr(from, to - from), from});
  };
  bool itemStart = form == KeyForm::Items;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (itemStart && !IsBlank(c)) {
      // The first word of an item: its key, with or without the "=" after it.
      size_t j = i;
      while (j < end && !EndsKey(text[j])) ++j;
      word(i, j);
      itemStart = false;
      if (j > i) {
        i = j - 1;
        continue;
      }
    }
    if (c == ';' || c == '{') {
      itemStart = form == KeyForm::Items;
    } else if (c == '=') {
      // The word before an "=", unless it is an item's first word, which stands in the list already.
      size_t j = i;
      while (j > 0 && IsBlank(text[j - 1])) --j;
      size_t k = j;
      while (k > 0 && !EndsKey(text[k - 1])) --k;
      if (k < j && (keys.empty() || keys.back().at != k)) word(k, j);
    }
  }
  return keys;
}

size_t FindKey(const std::string& text, const std::string& key, KeyForm form, bool last) {
  size_t found = std::string::npos;
  for (const KeyAt& k : KeysIn(text, form)) {
    if (k.key != key) continue;
    found = k.at;
    if (!last) break;
  }
  return found;
}

UnreadKeys::UnreadKeys(DiagnosticsLog* log, std::string section, std::string keys, std::string passed)
    : log_(log), section_(std::move(section)), keys_(std::move(keys)), passed_(std::move(passed)) {}

UnreadKeys::UnreadKeys(DiagnosticsLog* log, std::string section, const std::vector<std::string>& keys,
                       std::string passed)
    : log_(log), section_(std::move(section)), passed_(std::move(passed)), known_(keys) {
  for (const std::string& k : keys) keys_ += (keys_.empty() ? "" : ", ") + k;
}

std::string UnreadKeys::KeyOf(const std::string& line) {
  const size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string::npos) return "";
  const size_t eq = line.find('=', start);
  if (eq == std::string::npos) return line.substr(start, line.find_first_of(kBlanks, start) - start);
  const size_t last = line.find_last_not_of(kBlanks, eq == start ? start : eq - 1);
  // A line that begins with '=' has no key before it: it is named by what it holds.
  if (eq == start || last == std::string::npos || last < start) {
    const size_t end = line.find_last_not_of(kBlanks);
    return line.substr(start, end - start + 1);
  }
  return line.substr(start, last - start + 1);
}

void UnreadKeys::Passed(const std::string& line) { Say(KeyOf(line)); }

void UnreadKeys::Unknown(const std::string& text, KeyForm form, const std::vector<std::string>& lastCounts) {
  const std::vector<KeyAt> keys = KeysIn(text, form);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i].key;
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) {
      Say(key);
      continue;
    }
    for (size_t j = 0; j < i; ++j)
      if (keys[j].key == key) {
        const bool last = std::find(lastCounts.begin(), lastCounts.end(), key) != lastCounts.end();
        SayRepeated(key, last ? "the last counts" : "the first counts");
        break;
      }
  }
}

void UnreadKeys::Taken(const std::string& key) {
  if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) {
    taken_.push_back(key);
    return;
  }
  SayRepeated(key, "the last of its lines counts");
}

void UnreadKeys::SayRepeated(const std::string& key, const char* counts) {
  if (std::find(repeated_.begin(), repeated_.end(), key) != repeated_.end()) return;
  repeated_.push_back(key);
  if (!log_) return;
  *log_ << "WARNING: " << section_ << ": the key \"" << key << "\" is given more than once: " << counts
        << ", the others are passed over" << "[end-entry]";
}

void UnreadKeys::Say(const std::string& key) {
  if (key.empty() || std::find(said_.begin(), said_.end(), key) != said_.end()) return;
  said_.push_back(key);
  if (!log_) return;
  *log_ << "WARNING: " << section_ << ": no reader takes the key \"" << key << "\" (the keys read there: " << keys_
        << "); its " << passed_ << " is passed over" << "[end-entry]";
}
