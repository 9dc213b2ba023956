// Sections of "key = value" lines ([unsatzon_tuning], [groundwater_tuning], the keys of [output_interval], the
// keys under a rule table, the statements of a superposition entity), the blocks of key items of the tables
// and of special output's entities, and the key options of a grid line: a key that no reader takes would be
// lost without a word (a misspelt "max_iteratons = 300" leaves the iteration at its default), so each such
// key is said once in a WARNING that names it, the section and the keys read there.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DiagnosticsLog;

// How keys stand in a text of key items.
enum class KeyForm {
  // "key = value;" items (a table's block after its "{", an entity's statements): the first word of each
  // item (at the start of the text, after a "{" or a ";") is its key, and so is a word before an "=" of an
  // item whose ";" is missing. The text ends at its first "}".
  Items,
  // "key = value" options among free words (a grid line's rest): only a word before an "=" is a key.
  Options,
};

// A key of a text and the place where it stands.
struct KeyAt {
  std::string key;
  size_t at;
};

// Every key of a text in the order in which they stand.
std::vector<KeyAt> KeysIn(const std::string& text, KeyForm form);

// Where `key` stands as a whole key of the text (its first occurrence, or its last with `last`); npos when
// it stands nowhere. A key inside a longer word ("ksat" of "ksat_topmodel", "EvapMaxDept" for
// "EvapMaxDepth") is none.
size_t FindKey(const std::string& text, const std::string& key, KeyForm form, bool last = false);

// Where `key` stands as a whole word in a line of key lines ([unsatzon_tuning], [groundwater_tuning], the
// keys of [output_interval], the keyword lines under a rule table): neither letters, digits nor '_' on either
// side, so that "max_iterationsx", "frozenDepthScalingFactor" or "TargetCapacity" are not the shorter key
// inside them, while "old max_error = 5" still gives max_error. npos when it stands nowhere. Only places
// from `from` on and before `before` count (a key of a routing description's element, before the next one).
size_t FindWord(const std::string& line, std::string_view key, size_t from = 0,
                size_t before = std::string::npos);

class UnreadKeys {
public:
  // `section` as the WARNING names it ("[unsatzon_tuning]", "entity precipitation of [RegionalSuperposition]"),
  // `keys` the keys its reader takes, as the WARNING lists them ("max_error, max_iterations"); `passed` what
  // is passed over with such a key ("line", "item": "its line is passed over").
  UnreadKeys(DiagnosticsLog* log, std::string section, std::string keys, std::string passed = "line");
  // The same with the keys as a list, which Unknown compares with.
  UnreadKeys(DiagnosticsLog* log, std::string section, const std::vector<std::string>& keys,
             std::string passed = "item");
  UnreadKeys(DiagnosticsLog* log, std::string section, std::initializer_list<const char*> keys,
             std::string passed = "item")
      : UnreadKeys(log, std::move(section), std::vector<std::string>(keys.begin(), keys.end()), std::move(passed)) {}

  // A line (or statement) of the section that no key of its reader matched. Its key is the text before its
  // first '=' (without the blanks around it), or its first word when it has none; each key is said once, a
  // line of blanks not at all.
  void Passed(const std::string& line);

  // Says every key of the text (KeysIn) that is none of the keys given to the constructor as a list (every
  // key, when they were given as a text), and every key taken there that the text gives more than once: its
  // reader takes one of them, the first, or the last for a key of `lastCounts`, and the others would be
  // lost unseen.
  void Unknown(const std::string& text, KeyForm form, const std::vector<std::string>& lastCounts = {});

  // A key of a section of key lines that its reader took from a line: a key taken from more than one line is
  // said once, for the last of its lines counts.
  void Taken(const std::string& key);

  // A key its reader found more than once and took as `counts` says ("the last of its values counts"); said
  // once per key.
  void SayRepeated(const std::string& key, const char* counts);

  // The key of a line as Passed names it; empty for a line of blanks.
  static std::string KeyOf(const std::string& line);

private:
  void Say(const std::string& key);
  DiagnosticsLog* log_;
  std::string section_, keys_, passed_;
  std::vector<std::string> known_;
  std::vector<std::string> said_;
  std::vector<std::string> taken_, repeated_;
};
