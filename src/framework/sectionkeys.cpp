#include "framework/sectionkeys.h"

#include <algorithm>

#include "framework/diaglog.h"

namespace {
constexpr const char* kBlanks = " \t\r\n\v\f";
}  // namespace

UnreadKeys::UnreadKeys(DiagnosticsLog* log, std::string section, std::string keys)
    : log_(log), section_(std::move(section)), keys_(std::move(keys)) {}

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

void UnreadKeys::Passed(const std::string& line) {
  const std::string key = KeyOf(line);
  if (key.empty() || std::find(said_.begin(), said_.end(), key) != said_.end()) return;
  said_.push_back(key);
  if (!log_) return;
  *log_ << "WARNING: " << section_ << ": no reader takes the key \"" << key << "\" (the keys read there: " << keys_
        << "); its line is passed over" << "[end-entry]";
}
