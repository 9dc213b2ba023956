// The keys of a section's lines that no reader takes: how a line's key is named, and that each is said once.
#include <gtest/gtest.h>

#include <sstream>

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
