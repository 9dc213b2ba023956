// The keys of a section's lines that no reader takes: how a line's key is named, and that each is said once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/sectionkeys.h"
#include "testutil.h"

TEST(UnreadKeys, NamesTheKeyOfALine) {
  const struct {
    const char* line;
    const char* key;
  } cases[] = {
      {"max_iteratons = 300\n", "max_iteratons"},
      {"  \tmax_error=2", "max_error"},
      {"key with blanks  = 1", "key with blanks"},
      {"frozenDepthScaling 0.5\n", "frozenDepthScaling"},  // no '=': the first word
      {" = 5\n", "= 5"},                                    // nothing before the '=': the line
      {"   \t\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnreadKeys::KeyOf(c.line), c.key) << c.line;
}

TEST(UnreadKeys, SaysEachKeyOnce) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::DEBUG, &console);
    UnreadKeys unread(&log, "[unsatzon_tuning]", "max_error, max_iterations");
    for (const char* line : {"max_iteratons = 300\n", "\n", "max_iteratons=400\n", "colour = blue\n"})
      unread.Passed(line);
  }
  const std::string text = console.str();
  EXPECT_NE(text.find("WARNING: [unsatzon_tuning]: no reader takes the key \"max_iteratons\" (the keys read there: "
                      "max_error, max_iterations); its line is passed over"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("max_iteratons", text.find("max_iteratons") + 1), std::string::npos) << text;
  EXPECT_NE(text.find("the key \"colour\""), std::string::npos) << text;
  EXPECT_EQ(testutil::MarkedWarnings(text), 2);
}

// The keys of a text of items and of a line of options, and where a key stands as a whole key.
TEST(KeysIn, ItemsAndOptions) {
  const struct {
    const char* text;
    KeyForm form;
    std::vector<std::string> keys;
  } cases[] = {
      {"{ ksat = 1e-5; ksat_topmodel = 3e-5;\n EvapMaxDept = 0.2; }", KeyForm::Items,
       {"ksat", "ksat_topmodel", "EvapMaxDept"}},
      // An item without "=" is named by its first word; one whose ";" is missing hides no key after it.
      {"{ EvapMaxDepth 0.2; PMacroThresh = 5 MacroDepth = 0.6; }", KeyForm::Items,
       {"EvapMaxDepth", "PMacroThresh", "MacroDepth"}},
      // Values are no keys, and the text ends at its first "}".
      {" ID = slope_angle; Symbol = S;Symbl=H; } header = x;", KeyForm::Items, {"ID", "Symbol", "Symbl"}},
      {"{ n-factor = 1 2; F* = 3;;\t}", KeyForm::Items, {"n-factor", "F*"}},
      // Options among free words: only a word before an "=".
      {" 1 readcod = 0 readcode=0 defaultValue = 1e-6   leakage coefficient (1/s)", KeyForm::Options,
       {"readcod", "readcode", "defaultValue"}},
      {"   travel time of the surface runoff (s)", KeyForm::Options, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const KeyAt& k : KeysIn(c.text, c.form)) {
      keys.push_back(k.key);
      EXPECT_EQ(std::string(c.text).compare(k.at, k.key.size(), k.key), 0) << c.text;
    }
    EXPECT_EQ(keys, c.keys) << c.text;
  }
  const std::string block = "{ ksat_topmodel = 3; ksat = 1 2; EvapMaxDept = 0.2; ksat = 4; }";
  EXPECT_EQ(FindKey(block, "ksat", KeyForm::Items), block.find("ksat ="));
  EXPECT_EQ(FindKey(block, "ksat", KeyForm::Items, true), block.rfind("ksat"));
  EXPECT_EQ(FindKey(block, "EvapMaxDepth", KeyForm::Items), std::string::npos);
  EXPECT_EQ(FindKey(" 1 xreadcode = 0", "readcode", KeyForm::Options), std::string::npos);
}

TEST(UnreadKeys, SaysTheKeysOfATextThatNoReaderTakes) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::DEBUG, &console);
    UnreadKeys unread(&log, "entity S of [special_output]", {"ID", "Symbol"});
    unread.Unknown(" ID = S; Symbl = H; Symbol = S; Symbl = G; }", KeyForm::Items);
  }
  const std::string text = console.str();
  EXPECT_NE(text.find("WARNING: entity S of [special_output]: no reader takes the key \"Symbl\" (the keys read "
                      "there: ID, Symbol); its item is passed over"),
            std::string::npos)
      << text;
  EXPECT_EQ(testutil::MarkedWarnings(text), 1);
}

// A key of a key line stands as a whole word: a longer word that holds it is another key.
TEST(FindWord, KeysOfKeyLinesAreWholeWords) {
  const struct {
    const char* line;
    const char* key;
    bool found;
  } cases[] = {
      {"max_iterations = 50", "max_iterations", true},
      {"max_iterationsx = 50", "max_iterations", false},
      {"old max_error = 5", "max_error", true},
      {"my_max_error = 5", "max_error", false},
      {"max_error=1e-3", "max_error", true},
      {"frozenDepthScalingFactor = 2", "frozenDepthScaling", false},
      {"\tfrozenDepthScaling\t= 0.5", "frozenDepthScaling", true},
      {"TargetCapacity = 5 5", "TargetCap", false},
      {"TargetCap2 = 5 5", "TargetCap", false},
      // Found where it stands alone, though the same letters stand in a longer word before it.
      {"TargetCapacity TargetCap = 5", "TargetCap", true},
      {"TableIndex Flow", "TableIndex", true},
  };
  for (const auto& c : cases) {
    const size_t at = FindWord(c.line, c.key);
    EXPECT_EQ(at != std::string::npos, c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(std::string(c.line).compare(at, std::strlen(c.key), c.key), 0) << c.line;
    }
  }
}

// A key given more than once: one WARNING naming it, and which of them counts.
TEST(UnreadKeys, SaysAKeyGivenTwiceOnce) {
  const struct {
    const char* what;
    std::function<void(UnreadKeys&)> read;
    std::vector<std::string> warnings;
  } cases[] = {
      {"key lines",
       [](UnreadKeys& u) {
         for (const char* key : {"max_error", "max_iterations", "max_error", "max_error"}) u.Taken(key);
       },
       {"WARNING: [x]: the key \"max_error\" is given more than once: the last of its lines counts, the others are "
        "passed over"}},
      {"items",
       [](UnreadKeys& u) { u.Unknown("{ max_error = 1; max_iterations = 2; max_error = 3; max_error = 4; }", KeyForm::Items); },
       {"WARNING: [x]: the key \"max_error\" is given more than once: the first counts, the others are passed over"}},
      {"a list read from its last item, and an unknown key twice (said as unknown only)",
       [](UnreadKeys& u) {
         u.Unknown("{ max_iterations = 1 2; colour = 3; max_iterations = 4; colour = 5; }", KeyForm::Items,
                   {"max_iterations"});
       },
       {"WARNING: [x]: the key \"max_iterations\" is given more than once: the last counts, the others are passed "
        "over",
        "WARNING: [x]: no reader takes the key \"colour\""}},
      {"each key once", [](UnreadKeys& u) { u.Unknown("{ max_error = 1; max_iterations = 2; }", KeyForm::Items); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScratchDir dir;
    std::ostringstream console;
    {
      DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::DEBUG, &console);
      UnreadKeys unread(&log, "[x]", {"max_error", "max_iterations"});
      c.read(unread);
    }
    const std::string text = console.str();
    for (const std::string& w : c.warnings) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    EXPECT_EQ(testutil::MarkedWarnings(text), long(c.warnings.size())) << text;
  }
}
