#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "framework/modelobject.h"
#include "framework/whitespace.h"
#include "modeltest.h"

using testutil::ModelFixture;

struct SeekCase {
  const char* text;
  const char* keyword;
  bool found;
  const char* nextLine;  // what follows the keyword's line
};

TEST(ControlFile, SeekKeywordTable) {
  const SeekCase cases[] = {
      {"[a]\n1\n[b]\n2\n", "[b]", true, "2"},
      {"[a] trailing comment\n5\n", "[a]", true, "5"},
      {"x [a]\n5\n", "[a]", false, ""},             // in the middle of a line: not a header
      {"\n\n   [a]\n7\n", "[a]", true, "7"},          // blank lines and indentation skipped
      {"[a]\n1\n[a]\n2\n", "[a]", true, "1"},         // the first of two sections counts
      {"[b]\n1\n[a]", "[a]", false, ""},              // last line without line end counts as missing
      {"[b]\n1\n[a]\n", "[a]", true, ""},
      {"[A]\n1\n", "[a]", false, ""},                 // case-sensitive
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.UseControlFile(c.text);
    EXPECT_EQ(f.model.SeekKeyword(c.keyword, false), c.found) << c.text;
    if (c.found && *c.nextLine) {
      char buf[100] = {};
      ASSERT_EQ(std::fscanf(f.model.controlFile, "%99s", buf), 1);
      EXPECT_STREQ(buf, c.nextLine);
    }
  }
}

TEST(ControlFile, MissingSectionIsFatal17) {
  ModelFixture f;
  f.UseControlFile("[a]\n1\n");
  EXPECT_EQ(f.CodeOf([&] { f.model.SeekKeyword("[model_time]", true); }), 17);
  EXPECT_EQ(f.TakeConsole(), "error in control file, [model_time]; (EOF)not found!\n");
}

// Every reader opens and closes the control file the one way: a reader's own open-failure text and code,
// a fresh handle from the top of the file on each open, and a scope that leaves no handle behind.
TEST(ControlFile, OpenedAndClosedTheOneWay) {
  struct Case {
    const char* openFailure;
    int code;
    const char* console;  // before the path
  };
  const Case cases[] = {
      {"FATAL: error opening ", 28, "error opening "},
      {"FATAL: Error opening ", 28, "Error opening "},
      {"FATAL: error opening ", 14, "error opening "},  // the coupling reader's code
      {"ERROR: error opening ", 28, "ERROR: error opening "},  // the infiltration model's text, marked
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.model.controlFilePath = f.dir.file("absent.ctl");
    EXPECT_EQ(f.CodeOf([&] { f.model.OpenControlFile(c.openFailure, c.code); }), c.code) << c.openFailure;
    EXPECT_EQ(f.TakeConsole(), c.console + f.model.controlFilePath + " (No such file or directory)\n") << c.openFailure;
    EXPECT_EQ(f.model.controlFile, nullptr);
    EXPECT_EQ(f.CodeOf([&] { ControlFileScope scope(f.model, c.openFailure, c.code); }), c.code);
    EXPECT_EQ(f.model.controlFile, nullptr);
  }

  ModelFixture f;
  f.model.controlFilePath = f.dir.file("run.ctl");
  testutil::WriteFile(f.model.controlFilePath, "[a]\n1\n[b]\n2\n");
  f.model.CloseControlFile();  // none open: nothing to do
  f.model.OpenControlFile();
  ASSERT_TRUE(f.model.SeekKeyword("[b]", true));
  // A second open replaces the handle and starts at the top again.
  f.model.OpenControlFile();
  char token[16] = {};
  ASSERT_EQ(std::fscanf(f.model.controlFile, "%15s", token), 1);
  EXPECT_STREQ(token, "[a]");
  f.model.CloseControlFile();
  EXPECT_EQ(f.model.controlFile, nullptr);

  // A scope left by a failure drops the handle; one closed by Close() leaves none either.
  EXPECT_EQ(f.CodeOf([&] {
              ControlFileScope scope(f.model);
              f.model.SeekKeyword("[c]", true);
            }),
            17);
  EXPECT_EQ(f.model.controlFile, nullptr);
  {
    ControlFileScope scope(f.model);
    int32_t v = 0;
    ASSERT_TRUE(f.model.SeekKeyword("[b]", true));
    f.model.ReadValue(scope.get(), "%d", &v, "value");
    EXPECT_EQ(v, 2);
    scope.Close();
    EXPECT_EQ(f.model.controlFile, nullptr);
  }
  f.model.OpenControlFile();
  f.model.DropControlFile();
  EXPECT_EQ(f.model.controlFile, nullptr);
}

TEST(ControlFile, ReadValuesAndLineRest) {
  ModelFixture f;
  f.UseControlFile("[s]\n 60  # minutes\n\n2.5e1 rest of line\nname.grd\n3 4 pair\n");
  ASSERT_TRUE(f.model.SeekKeyword("[s]", true));
  int32_t i = 0;
  double d = 0, a = 0, b = 0;
  std::string s;
  char rest[kMaxLine + 1];
  FILE* cf = f.model.controlFile;
  EXPECT_EQ(f.model.ReadValue(cf, "%d", &i, "interval", rest), 1);
  EXPECT_EQ(i, 60);
  EXPECT_STREQ(rest, "  # minutes\n");
  EXPECT_EQ(f.model.ReadValue(cf, "%lf", &d, "value"), 1);  // the blank line before it is skipped
  EXPECT_EQ(d, 25.0);
  EXPECT_STREQ(f.model.lineRest, " rest of line\n");
  EXPECT_EQ(f.model.ReadValue(cf, "%s", &s, "file"), 1);
  EXPECT_EQ(s, "name.grd");
  EXPECT_EQ(f.model.ReadTwoValues(cf, "%lf %lf", &a, &b, "pair"), 2);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
}

TEST(ControlFile, MissingValueShowsNextTokenAndEnds17) {
  ModelFixture f;
  f.UseControlFile("[s]\nsixty minutes\n");
  f.model.SeekKeyword("[s]", true);
  int32_t i = 0;
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadValue(f.model.controlFile, "%d", &i, "time interval in "); }), 17);
  EXPECT_EQ(f.TakeConsole(),
            "--> In .\n  Next line in Tavrel control file: \nsixty\n"
            "error in control file, time interval in ; testmodelnot found!\n");

  f.UseControlFile("[s]\n1 x\n");
  f.model.SeekKeyword("[s]", true);
  double a, b;
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadTwoValues(f.model.controlFile, "%lf %lf", &a, &b, "pair"); }), 17);
  EXPECT_EQ(f.TakeConsole(), "error in control file, pair; testmodelnot found!\n");
}

// Whole numbers are read as scanf "%d" reads them (the rest stays for the line rest) but a value beyond the
// target's type is a control-file error (17) instead of a wrapped or clamped number.
TEST(ControlFile, IntegersBeyondTheirTypeAreRefused) {
  struct Case {
    const char* text;
    const char* format;
    bool wide;  // 64-bit target
    int code;
    long long value;
    const char* console;
  };
  const Case cases[] = {
      {"2147483647 h\n", "%d", false, 0, 2147483647, ""},
      {"-2147483648\n", "%d", false, 0, -2147483648LL, ""},
      {"24hours\n", "%d", false, 0, 24, ""},
      {"0x1F\n", "%i", false, 0, 31, ""},
      {"2147483648\n", "%d", false, 17, 0,
       "error in control file, report interval; testmodel: value out of range -2147483648..2147483647!\n"},
      {"99999999999999999999\n", "%d", false, 17, 0,
       "error in control file, report interval; testmodel: value out of range -2147483648..2147483647!\n"},
      {"0x100000000\n", "%i", false, 17, 0,
       "error in control file, report interval; testmodel: value out of range -2147483648..2147483647!\n"},
      {"9223372036854775807\n", "%ld", true, 0, 9223372036854775807LL, ""},
      {"9223372036854775808\n", "%ld", true, 17, 0,
       "error in control file, report interval; testmodel: value out of range "
       "-9223372036854775808..9223372036854775807!\n"},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.UseControlFile(std::string("[s]\n") + c.text);
    f.model.SeekKeyword("[s]", true);
    int32_t narrow = 0;
    int64_t wide = 0;
    const int code = f.CodeOf([&] {
      if (c.wide)
        f.model.ReadValue(f.model.controlFile, c.format, &wide, "report interval");
      else
        f.model.ReadValue(f.model.controlFile, c.format, &narrow, "report interval");
    });
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
    if (code == 0) {
      EXPECT_EQ(c.wide ? wide : narrow, c.value) << c.text;
    }
  }
}

// Whole numbers inside a text (a table line, a key value) are read as sscanf "%d" reads them, with the
// reading position moved past the digits, but a value beyond the target's type is reported.
TEST(ControlFile, IntegersInATextAreRangeChecked) {
  struct Case {
    const char* text;
    IntegerScan result;
    long long value;  // when read
    size_t used;      // characters the reading position moves
  };
  const Case cases[] = {
      {" \t42 rest", IntegerScan::Read, 42, 4},
      {"-2147483648,", IntegerScan::Read, -2147483648LL, 11},
      {"+7x", IntegerScan::Read, 7, 2},
      {"0x1F", IntegerScan::Read, 0, 1},  // no base prefixes, as "%d"
      {"\n12\n", IntegerScan::Read, 12, 3},
      {"x12", IntegerScan::Missing, 0, 0},
      {"-", IntegerScan::Missing, 0, 0},
      {"  ", IntegerScan::Missing, 0, 0},
      {"2147483648 rest", IntegerScan::OutOfRange, 0, 10},
      {"-2147483649", IntegerScan::OutOfRange, 0, 11},
      {"99999999999999999999999 rest", IntegerScan::OutOfRange, 0, 23},
  };
  for (const Case& c : cases) {
    const char* p = c.text;
    int32_t v = -5;
    EXPECT_EQ(ScanInteger(p, v), c.result) << c.text;
    EXPECT_EQ(size_t(p - c.text), c.used) << c.text;
    EXPECT_EQ(v, c.result == IntegerScan::Read ? c.value : -5) << c.text;  // untouched unless read
  }
  // The same text as a 64-bit value.
  const char* wide = "9223372036854775807 9223372036854775808";
  int64_t v = 0;
  EXPECT_EQ(ScanInteger(wide, v), IntegerScan::Read);
  EXPECT_EQ(v, 9223372036854775807LL);
  EXPECT_EQ(ScanInteger(wide, v), IntegerScan::OutOfRange);
  EXPECT_EQ(*wide, '\0');
}

// A pair of whole numbers read at once refuses a number beyond int32 with the entry of a missing one.
TEST(ControlFile, PairOfIntegersBeyondTheirTypeIsUnreadable) {
  for (const char* second : {"x", "99999999999", "-2147483649"}) {
    ModelFixture f;
    f.UseControlFile(std::string("[s]\n3 ") + second + "\n");
    f.model.SeekKeyword("[s]", true);
    int32_t a = 0, b = 0;
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadTwoValues(f.model.controlFile, "%d%d", &a, &b, "control point"); }), 17)
        << second;
    EXPECT_EQ(f.TakeConsole(), "error in control file, control point; testmodelnot found!\n") << second;
  }
}

// Real numbers go through one checked reader: "nan", an infinity or a number beyond double ("1e999" reads
// as infinity) is refused with code 17 as a value out of range, and so is a value outside the range the
// caller gives; what scanf "%lf" reads otherwise is kept (an underflow reads as the small number it is).
TEST(ControlFile, RealsThatAreNoFiniteNumberOrOutOfTheirRangeAreRefused) {
  struct Case {
    const char* text;
    ValueRange range;
    int code;
    double value;
    const char* console;
  };
  const Case cases[] = {
      {"2.5e1 mm\n", kAnyFinite, 0, 25, ""},
      {"-0.5\n", kAnyFinite, 0, -0.5, ""},
      {"1e-999\n", kNonNegative, 0, 0, ""},
      {"0x1p-2\n", kFraction, 0, 0.25, ""},
      {"1\n", kFraction, 0, 1, ""},
      {"nan\n", kAnyFinite, 17, 0, "error in control file, density; testmodel: value nan out of range (-inf..inf)!\n"},
      {"-NAN\n", kAnyFinite, 17, 0, "error in control file, density; testmodel: value nan out of range (-inf..inf)!\n"},
      {"inf\n", kNonNegative, 17, 0, "error in control file, density; testmodel: value inf out of range [0..inf)!\n"},
      {"-Infinity\n", kAnyFinite, 17, 0,
       "error in control file, density; testmodel: value -inf out of range (-inf..inf)!\n"},
      {"1e999\n", kAnyFinite, 17, 0, "error in control file, density; testmodel: value inf out of range (-inf..inf)!\n"},
      {"-0.5\n", kFraction, 17, 0, "error in control file, density; testmodel: value -0.5 out of range [0..1]!\n"},
      {"1.0000001\n", kFraction, 17, 0,
       "error in control file, density; testmodel: value 1.0000001 out of range [0..1]!\n"},
      {"0\n", kPositive, 17, 0, "error in control file, density; testmodel: value 0 out of range (0..inf)!\n"},
      {"95\n", Between(-90, 90), 17, 0, "error in control file, density; testmodel: value 95 out of range [-90..90]!\n"},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.UseControlFile(std::string("[s]\n") + c.text);
    f.model.SeekKeyword("[s]", true);
    double v = -7;
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadValue(f.model.controlFile, "%lf", &v, "density", c.range); }), c.code)
        << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
    if (c.code == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Without a range every finite number passes, and the pair reader checks both of its numbers.
  ModelFixture f;
  f.UseControlFile("[s]\n-1e300\n3 nan\n");
  f.model.SeekKeyword("[s]", true);
  double a = 0, b = 0;
  EXPECT_EQ(f.model.ReadValue(f.model.controlFile, "%lf", &a, "value"), 1);
  EXPECT_EQ(a, -1e300);
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadTwoValues(f.model.controlFile, "%lf %lf", &a, &b, "pair"); }), 17);
  EXPECT_EQ(f.TakeConsole(), "error in control file, pair; testmodel: value nan out of range (-inf..inf)!\n");
  f.model.CheckControlValue(0.5, kFraction, "share");
  EXPECT_EQ(f.CodeOf([&] { f.model.CheckControlValue(-2, kNonNegative, "share"); }), 17);
  EXPECT_EQ(f.TakeConsole(), "error in control file, share; testmodel: value -2 out of range [0..inf)!\n");
}

// Real numbers inside a text, as sscanf "%lf" reads them, with the reading position moved past the number.
TEST(ControlFile, RealsInATextAreChecked) {
  struct Case {
    const char* text;
    RealScan result;
    double value;  // what the scan stores (nan as -1 here)
    size_t used;
  };
  const Case cases[] = {
      {" 1.5 rest", RealScan::Read, 1.5, 4},   {"-2e3,", RealScan::Read, -2000, 4},
      {"x1", RealScan::Missing, 99, 0},        {"", RealScan::Missing, 99, 0},
      {"nan;", RealScan::NotFinite, -1, 3},    {" 1e999 x", RealScan::NotFinite, HUGE_VAL, 6},
      {"-inf", RealScan::NotFinite, -HUGE_VAL, 4},
  };
  for (const Case& c : cases) {
    const char* p = c.text;
    double v = 99;
    EXPECT_EQ(ScanReal(p, v), c.result) << c.text;
    EXPECT_EQ(size_t(p - c.text), c.used) << c.text;
    EXPECT_EQ(std::isnan(v) ? -1 : v, c.value) << c.text;
  }
}

TEST(ControlFile, OverlongTokenIsRefusedNotOverflowed) {
  ModelFixture f;
  f.UseControlFile("[s]\n" + std::string(3000, 'x') + "\n");
  f.model.SeekKeyword("[s]", true);
  std::string s;
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadValue(f.model.controlFile, "%s", &s, "file name"); }), 17);
  // Section headers longer than a line are skipped safely too.
  f.UseControlFile(std::string(5000, 'y') + "\n[s]\n1\n");
  EXPECT_TRUE(f.model.SeekKeyword("[s]", false));
}

TEST(ControlFile, LongLineRestIsLeftForTheNextRead) {
  ModelFixture f;
  f.UseControlFile("[s]\n1 " + std::string(1300, 'c') + "\n2\n");
  f.model.SeekKeyword("[s]", true);
  int32_t v;
  f.model.ReadValue(f.model.controlFile, "%d", &v, "v");
  EXPECT_EQ(std::strlen(f.model.lineRest), kMaxLine - 1);
  char next[10] = {};
  ASSERT_EQ(std::fscanf(f.model.controlFile, "%9s", next), 1);
  EXPECT_EQ(next[0], 'c');
}

TEST(ControlFile, ErrorTexts) {
  ModelFixture f;
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadError("a.grd", 4); }), 19);
  EXPECT_EQ(f.TakeConsole(), "read error a.grd ! (4)\n");
  // A write error names the file and the system's reason, with no code of its own beside them.
  EXPECT_EQ(f.CodeOf([&] { f.model.WriteError("b.grd"); }), 18);
  EXPECT_EQ(f.TakeConsole(), "write error b.grd\n");
  EXPECT_EQ(f.CodeOf([&] { f.model.WriteError("c.grd", "No space left on device"); }), 18);
  EXPECT_EQ(f.TakeConsole(), "write error c.grd: No space left on device\n");
}

struct SplitCase {
  std::string text, delimiters;
  bool keepEmpty;
  std::vector<std::string> fields;
};

TEST(StringUtilities, SplitStringTable) {
  const SplitCase cases[] = {
      {"a,,b", ",", false, {"a", "b"}},
      {"a,b,", ",", true, {"a", "b", ""}},
      {"a,b,", ",", false, {"a", "b"}},
      {"", ",", true, {""}},
      {"", ",", false, {}},
      {",,", ",", true, {""}},
      {"  lead and trail  ", " ", false, {"lead", "and", "trail"}},
      {"x \"a b\" y", " ", false, {"x", "\"a b\"", "y"}},
      {"x \"a \\\" b\" y", " ", false, {"x", "\"a \\\" b\"", "y"}},    // escaped quote does not close
      {"x \"a \\\\\" b", " ", false, {"x", "\"a \\\\\"", "b"}},         // two backslashes: it closes
      {"x \"open to end", " ", false, {"x", "\"open to end"}},
      {"a\"b c\"d", " \"", false, {"a", "b", "c", "d"}},  // quote as delimiter: no quoted fields
      {"k1=v1;k2=v2", "=;", false, {"k1", "v1", "k2", "v2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(SplitString(c.text, c.delimiters, out, c.keepEmpty), c.fields.size()) << c.text;
    EXPECT_EQ(out, c.fields) << c.text;
  }
  std::vector<std::string> out{"kept"};
  EXPECT_EQ(SplitString("a b", " ", out, false), 3u);  // the list is not cleared
}

TEST(StringUtilities, FindAndCut) {
  EXPECT_EQ(FindSubstring("abcdef", "cd"), 2);
  EXPECT_EQ(FindSubstring("abcdef", "ab"), 0);
  EXPECT_EQ(FindSubstring("abcdef", "xy"), 0);
  const std::tuple<const char*, int, int, const char*> cuts[] = {
      {"abcdef", 1, 2, "bcd"}, {"abcdef", 0, 0, "a"}, {"abcdef", -1, 2, "abcdef"},
      {"abcdef", 1, -2, "abcdef"}, {"abcdef", 4, 10, "ef"}, {"abc", 5, 1, ""}};
  for (auto [text, start, length, expected] : cuts) {
    char buf[kMaxLine];
    std::snprintf(buf, sizeof buf, "%s", text);
    EXPECT_STREQ(CutToSubstring(buf, start, length), expected) << text << " " << start << " " << length;
  }
}

// One notion of white space for the control file, the tables and the grid files: what scanf skips.
TEST(WhiteSpace, BlankCharactersAndLines) {
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) EXPECT_TRUE(IsBlank(c)) << int(c);
  for (char c : {'\0', 'a', '0', '#', '\xA0', '\x1F'}) EXPECT_FALSE(IsBlank(c)) << int(c);
  const std::pair<std::string, bool> lines[] = {
      {"", true}, {" \t\r\n", true}, {"\v\f \n", true}, {" x ", false}, {std::string(1, '\0'), false},
  };
  for (const auto& [text, blank] : lines) EXPECT_EQ(IsBlank(text), blank) << text;
}
