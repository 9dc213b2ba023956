#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/controllines.h"
#include "setupfixture.h"

using testutil::ReadFile;
using testutil::SetupFixture;

namespace {

const std::string kRule = "-----------------------------------------------------------";

std::string SymbolMessage(const std::string& what, int line, const std::string& text) {
  return "\n" + kRule + "\npossible error in control file!\n" + what + " at line " + std::to_string(line) + ":\n" +
         text + "\n\n" + kRule + "\n\n";
}

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

}  // namespace

TEST(Preprocessor, SymbolsCommentsAndJoins) {
  SetupFixture f;
  const std::string path = f.Control(
      "# run of the test basin\n"
      "$set $dir = /data/run1\n"
      "$set $grid = $dir//zone.asc\n"
      "   $set $n = 60#minutes\n"
      "[model_time]\n"
      "$n; interval\n"
      "$dir//grid.asc\n"
      "$grid\n"
      "value 5 # comment\n"
      "60# min\n"
      "a//b  c // d\n"
      "  # indented comment\n"
      "no symbol here\n"
      "last $n");
  ASSERT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(f.ini.controlFilePath, f.ini.controlFilePath); }), 0)
      << f.TakeConsole();
  EXPECT_EQ(f.ini.controlFilePath, path + ".$$$");
  // A value written directly before '#' keeps its last character ("60# min" stays 60).
  EXPECT_EQ(ReadFile(path + ".$$$"),
            "[model_time]\n60; interval\n/data/run1grid.asc\n/data/run1zone.asc\nvalue 5 \n60\nab  c  d\n  \n"
            "no symbol here\nlast 60");
  EXPECT_EQ(f.TakeConsole(), "compiling symbols in control file " + path + "\n");
  EXPECT_TRUE(f.ini.symbolNames.empty());
  // Each line of the copy is found again in the user's file, where an entry about it sends the user: the
  // comment lines and the definitions the copy leaves out are passed over ("  # indented comment" is kept,
  // empty once its comment is cut).
  const int64_t written[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
  for (int64_t k = 1; k <= 11; ++k) EXPECT_EQ(UserLineOfCompiledLine(path, k), written[k - 1]) << k;
}

TEST(Preprocessor, FileWithoutSymbolsIsCopiedExactly) {
  SetupFixture f;
  const std::string text = "[output_interval]\n24\n\n\t1 0 \r\n[zone_grid]\nzones.asc\n";
  const std::string path = f.Control(text);
  std::string compiled;
  f.ini.CompileSymbols(path, compiled);
  EXPECT_EQ(ReadFile(compiled), text);
}

// A file name is written as the control file holds it, with the symbols substituted: a symbol's name runs
// to the next blank, "//" or ';', and "//" joins the text on both sides (so a folder symbol given with its
// final '/' is followed by "//" and the name); '#' starts a comment, also inside a name.
TEST(Preprocessor, JoinsAndCommentsInsideFileNames) {
  struct Case {
    const char* line;
    const char* compiled;
  };
  const Case cases[] = {
      {"$dir//grid.asc", "/data/run1grid.asc"},
      {"$folder//grid.asc", "/data/run1/grid.asc"},
      {"$rel//grids/dem.asc", "examples/basingrids/dem.asc"},
      {"$rel //grids/dem.asc", "examples/basin grids/dem.asc"},
      {"examples/basin//grids/dem.asc", "examples/basingrids/dem.asc"},
      {"/data//run1///grid.asc", "/datarun1/grid.asc"},
      {"$dir;x", "/data/run1;x"},
      {"grid#2.asc", "grid"},
      {"$folder//grid.asc # the zones", "/data/run1/grid.asc "},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    const std::string path =
        f.Control(std::string("$set $dir = /data/run1\n$set $folder = /data/run1/\n$set $rel = examples/basin\n") +
                  c.line + "\n");
    std::string compiled;
    ASSERT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 0) << c.line << f.TakeConsole();
    EXPECT_EQ(ReadFile(compiled), std::string(c.compiled) + "\n") << c.line;
  }
}

// A symbol's name and value are as long as the line they stand on allows: a folder of 1000 characters named
// by a symbol of 150 reaches the compiled file whole.
TEST(Preprocessor, LongSymbolsAreSubstitutedWhole) {
  SetupFixture f;
  const std::string name = "$" + std::string(150, 'n'), folder = "/" + std::string(999, 'd') + "/";
  const std::string path = f.Control("$set " + name + " = " + folder + "\n" + name + "//zone.asc\n");
  std::string compiled;
  ASSERT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 0) << f.TakeConsole();
  EXPECT_EQ(ReadFile(compiled), folder + "zone.asc\n");
}

TEST(Preprocessor, RepeatedNonNumericValuesAreReported) {
  SetupFixture f;
  const std::string path = f.Control(
      "$set $a = /x\n$set $b = /x\n$set $c = /x\n"
      "$set $n1 = 5\n$set $n2 = 5.0e0\n$set $n3 = 5\n$set $i1 = inf\n$set $i2 = inf\n");
  std::string compiled;
  f.ini.CompileSymbols(path, compiled);
  const std::string console = f.TakeConsole();
  auto warning = [](const char* earlier, const char* later) {
    return "\n------------------------ WARNING --------------------------\npossible error in control file!\n"
           "content of symbol " + std::string(earlier) + " is the same as symbol " + later +
           ", \n (which is: /x).\nthis may lead to collusions!\n" +
           "-----------------------------------------------------------\n\n";
  };
  // One entry for each earlier symbol of the same text; numbers and infinities may repeat.
  EXPECT_EQ(console, "compiling symbols in control file " + path + "\n" + warning("$a", "$b") + warning("$a", "$c") +
                         warning("$b", "$c"));
  // Entries of the INFO level in the diagnostics file.
  int infoEntries = 0;
  for (const std::string& line : testutil::Lines(ReadFile(f.log.fileName())))
    if (line.find("level=\"3\"") != std::string::npos && line.find("collusions") != std::string::npos) ++infoEntries;
  EXPECT_EQ(infoEntries, 3);
  EXPECT_EQ(ReadFile(compiled), "");
}

struct BadSymbolCase {
  std::string text;
  std::string message;
};

TEST(Preprocessor, BadSymbolsEndTheRunWith17) {
  std::string manySymbols;
  for (int i = 1; i <= 2001; ++i) manySymbols += "$set $s" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
  const std::string longValue(250, 'v');
  const std::string growing = "$set $v = " + longValue + "\n$v $v $v $v $v\n";
  const BadSymbolCase cases[] = {
      // No symbol at all; line numbers count the user's lines, comments and blank lines included.
      {"[a]\n# comment\n\n$x//b\n", SymbolMessage("undefined symbol", 4, "$x//b")},
      // The line as far as it has been substituted.
      {"$set $a = 1\nv $a $b\n", SymbolMessage("undefined symbol", 2, "v 1 $b")},
      // A name is compared whole: $dirx is not $dir.
      {"$set $dir = /x\n$dirx\n", SymbolMessage("undefined symbol", 2, "$dirx")},
      // Inside a definition's value, and a forward reference.
      {"$set $a = $b\n$set $b = 1\n", SymbolMessage("undefined symbol", 1, "$b")},
      // Referring to itself, directly or by a cycle through another symbol: the first link of any cycle
      // is undefined when it is defined, so only the direct case remains, and it is refused.
      {"$set $a = x$a\n", SymbolMessage("symbol $a refers to itself", 1, "x$a")},
      {"$set $a = $a\n", SymbolMessage("symbol $a refers to itself", 1, "$a")},
      {"$set $a = $b\n$set $b = $a\n", SymbolMessage("undefined symbol", 1, "$b")},
      // A "$set" that is not the first word of its line is no definition.
      {"x $set $a = 1\n", SymbolMessage("undefined symbol", 1, "x $set $a = 1")},
      {"$set $a =\n", SymbolMessage("incomplete symbol definition", 1, "$set $a =")},
      // A second definition of a name was passed over: the value changed last did not count.
      {"$set $a = 1\n[s]\n$set $a = 2\nx $a\n",
       SymbolMessage("symbol $a is defined twice: at line 1 with the value 1, and again", 3, "$set $a = 2")},
      {"$set $d = /x\n$set $a = $d//y\n$set $a = $d//y\n",
       SymbolMessage("symbol $a is defined twice: at line 2 with the value /xy, and again", 3, "$set $a = $d//y")},
      {"$set $a = # value in a comment\n", SymbolMessage("incomplete symbol definition", 1, "$set $a = ")},
      {manySymbols, SymbolMessage("more than 2000 symbols", 2001, "$set $s2001 = v2001")},
      {growing,
       SymbolMessage("line longer than 1199 characters", 2,
                     (longValue + " " + longValue + " " + longValue + " " + longValue + " " + longValue)
                             .substr(0, 200) + "... (1254 characters)")},
      // A NUL byte would cut its line for the readers and glue the next one on: refused wherever it is.
      {std::string("[s]\n1\n24\0x\n3\n", 13), SymbolMessage("NUL character (byte 0) in column 3", 3, "24")},
      {std::string("[s]\n# a \0 in a comment\n", 24), SymbolMessage("NUL character (byte 0) in column 5", 2, "# a ")},
      {std::string("\0", 1), SymbolMessage("NUL character (byte 0) in column 1", 1, "")},
  };
  for (const BadSymbolCase& c : cases) {
    SetupFixture f;
    const std::string path = f.Control(c.text);
    std::string compiled;
    EXPECT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 17) << c.text;
    std::string console = f.TakeConsole();
    console.erase(0, console.find('\n') + 1);  // the "compiling symbols" line
    EXPECT_EQ(console, c.message) << c.text;
    // Nothing half-written is left behind as if it were the compiled file.
    EXPECT_FALSE(Exists(path + ".$$$")) << c.text;
    EXPECT_TRUE(compiled.empty());
  }
}

// Every reader takes the first section of its name: a second one, which the user may have changed last,
// was never read.
TEST(Preprocessor, ASectionGivenTwiceEndsTheRunWith17) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[model_time]\n1\n[output_list]\n0\n\n[model_time]  # again\n2\n",
       "error in control file, section [model_time] is given twice, at line 1 and at line 6: only the first would "
       "be read; join them into one\n"},
      {"$set $s = [snow_model]\n$s\n1\n  [snow_model] rest of the line\n",
       "error in control file, section [snow_model] is given twice, at line 2 and at line 4: only the first would "
       "be read; join them into one\n"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    const std::string path = f.Control(c.text);
    std::string compiled;
    EXPECT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 17) << c.text;
    std::string console = f.TakeConsole();
    console.erase(0, console.find('\n') + 1);  // the "compiling symbols" line
    EXPECT_EQ(console, c.message) << c.text;
    EXPECT_FALSE(Exists(path + ".$$$")) << c.text;
  }
  // Names that only look alike are different sections, and a bracket that is not a line's first word is none.
  SetupFixture f;
  const std::string path = f.Control("[a]\n[a]x\n[A]\nx [a]\n[b] [a]\n");
  std::string compiled;
  EXPECT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 0) << f.TakeConsole();
}

TEST(Preprocessor, FileFailures) {
  {  // the control file cannot be opened
    SetupFixture f;
    const std::string path = f.dir.file("missing.txt");
    std::string compiled;
    EXPECT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 28);
    EXPECT_EQ(f.TakeConsole(), "compiling symbols in control file " + path + "\nerror opening " + path +
                                   " (No such file or directory)\n");
  }
  {  // the compiled file cannot take the place of what stands under its name
    SetupFixture f;
    const std::string path = f.Control("[a]\n");
    std::filesystem::create_directory(path + ".$$$");
    std::string compiled;
    EXPECT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); }), 28);
    const std::string temporary = path + ".$$$." + std::to_string(::getpid()) + ".tmp";
    EXPECT_EQ(f.TakeConsole(), "compiling symbols in control file " + path + "\nerror opening " + path +
                                   ".$$$ (the compiled file " + temporary + " cannot be renamed to it: Is a directory)\n");
    EXPECT_FALSE(Exists(temporary));
  }
  {  // the compiled file cannot be written completely: the process may write no file longer than 2 bytes
    SetupFixture f;
    const std::string path = f.Control("[a]\n1\n");
    const std::string temporary = path + ".$$$." + std::to_string(::getpid()) + ".tmp";
    std::string compiled;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 2;
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int code = f.CodeOf([&] { f.ini.CompileSymbols(path, compiled); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(code, 18);
    EXPECT_EQ(f.TakeConsole(), "compiling symbols in control file " + path + "\nwrite error " + temporary +
                                   ": File too large\n");
    EXPECT_FALSE(Exists(path + ".$$$"));
    EXPECT_FALSE(Exists(temporary));
    EXPECT_TRUE(compiled.empty());
  }
}

// The compiled file is written under a name of its own and renamed into place when complete: a reader that
// opened the earlier one (another run of the same control file, a sub-model reading its section) reads it
// whole while the control file is compiled again, a compilation that fails leaves the earlier one as it
// was, and no temporary file stays behind.
TEST(Preprocessor, CompiledFileIsReplacedInOneStep) {
  SetupFixture f;
  const std::string path = f.Control("[a]\n1\n");
  std::string compiled;
  f.ini.CompileSymbols(path, compiled);
  FILE* reader = std::fopen(compiled.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  testutil::WriteFile(path, "[a]\n22222\n");
  f.ini.CompileSymbols(path, compiled);
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, reader);
  std::fclose(reader);
  EXPECT_EQ(std::string(text, n), "[a]\n1\n");
  EXPECT_EQ(ReadFile(compiled), "[a]\n22222\n");

  testutil::WriteFile(path, "[a]\n$undefined\n");
  std::string failed;
  EXPECT_EQ(f.CodeOf([&] { f.ini.CompileSymbols(path, failed); }), 17);
  EXPECT_EQ(ReadFile(compiled), "[a]\n22222\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"control.txt", "control.txt.$$$", "diag.xml"}));

  // A link left under the temporary name is neither written through nor removed: the file it leads to
  // (here an input of the run) and the link stay as they were, and the compiled file takes another name.
  const std::string input = f.dir.file("input.asc");
  const std::string link = compiled + "." + std::to_string(::getpid()) + ".tmp";
  testutil::WriteFile(input, "ncols 1\n");
  testutil::WriteFile(path, "[a]\n3\n");
  std::filesystem::create_symlink(input, link);
  f.ini.CompileSymbols(path, compiled);
  EXPECT_EQ(ReadFile(input), "ncols 1\n");
  EXPECT_EQ(std::filesystem::read_symlink(link), input);
  EXPECT_EQ(ReadFile(compiled), "[a]\n3\n");
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"control.txt", "control.txt.$$$", "control.txt.$$$." +
                                                 std::to_string(::getpid()) + ".tmp", "diag.xml", "input.asc"}));
}
