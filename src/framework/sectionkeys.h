// Sections of "key = value" lines ([unsatzon_tuning], [groundwater_tuning], the keys of [output_interval], the
// keys under a rule table, the statements of a superposition entity): a key that no reader of the section
// takes would be lost without a word (a misspelt "max_iteratons = 300" leaves the iteration at its
// default), so each such key is said once in a WARNING that names it, the section and the keys read there.
#pragma once

#include <string>
#include <vector>

class DiagnosticsLog;

class UnreadKeys {
public:
  // `section` as the WARNING names it ("[unsatzon_tuning]", "entity precipitation of [RegionalSuperposition]"),
  // `keys` the keys its reader takes, as the WARNING lists them ("max_error, max_iterations").
  UnreadKeys(DiagnosticsLog* log, std::string section, std::string keys);

  // A line (or statement) of the section that no key of its reader matched. Its key is the text before its
  // first '=' (without the blanks around it), or its first word when it has none; each key is said once, a
  // line of blanks not at all.
  void Passed(const std::string& line);

  // The key of a line as Passed names it; empty for a line of blanks.
  static std::string KeyOf(const std::string& line);

private:
  DiagnosticsLog* log_;
  std::string section_, keys_;
  std::vector<std::string> said_;
};
