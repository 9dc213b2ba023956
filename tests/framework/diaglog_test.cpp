#include "framework/diaglog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <sstream>

#include "privatedev.h"
#include "testutil.h"

namespace {

// The entry lines of a diagnostics file: everything between the start line and the finish line.
std::vector<std::string> EntryLines(const std::string& path) {
  auto lines = testutil::Lines(testutil::ReadFile(path));
  EXPECT_GE(lines.size(), 7u);
  if (lines.size() < 7) return {};
  return {lines.begin() + 5, lines.end() - 2};
}

bool WellFormed(const std::string& path) {
  return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

}  // namespace

TEST(DiagnosticsLog, FileHasHeadStartAndFinishAndIsWellFormed) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("diag.xml");
  std::ostringstream console;
  {
    DiagnosticsLog log(path, DiagnosticsLog::DEBUG, &console);
    log << "INFO: a run & its <settings>" << "[end-entry]";
  }
  auto lines = testutil::Lines(testutil::ReadFile(path));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "<?xml version='1.0' encoding='UTF-8'?>");
  EXPECT_EQ(lines[1], "<Diag version=\"1.2\" xmlns=\"http://www.wldelft.nl/fews/PI\" ");
  EXPECT_EQ(lines[2], "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" ");
  EXPECT_EQ(lines[3], "xsi:schemaLocation=\"http://www.wldelft.nl/fews/PI "
                      "http://fews.wldelft.nl/schemas/version1.0/pi-schemas/pi_diag.xsd\">");
  EXPECT_TRUE(lines[4].starts_with("\t<line level=\"3\" description= \"Tavrel start at "));
  EXPECT_EQ(lines[5], "\t<line level=\"3\" description= \"a run &amp; its &lt;settings&gt;\"/>");
  EXPECT_TRUE(lines[6].starts_with("\t<line level=\"3\" description= \"Tavrel finished at "));
  EXPECT_EQ(lines[7], "</Diag>");
  // 2016-03-07T09:05:00 form of the stamp
  const std::string stamp = lines[6].substr(lines[6].find("at ") + 3, 19);
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[16], ':');
  EXPECT_TRUE(WellFormed(path));
  EXPECT_EQ(console.str(), "a run & its <settings>\n");
}

struct LogCase {
  const char* name;
  int highestLevel;
  std::function<void(DiagnosticsLog&)> write;
  std::string console;
  std::vector<std::string> fileLines;
};

class DiagnosticsLogCases : public ::testing::TestWithParam<LogCase> {};

TEST_P(DiagnosticsLogCases, ConsoleAndFile) {
  const LogCase& c = GetParam();
  testutil::ScratchDir dir;
  const std::string path = dir.file("d.xml");
  std::ostringstream console;
  {
    DiagnosticsLog log(path, c.highestLevel, &console);
    c.write(log);
  }
  EXPECT_EQ(console.str(), c.console);
  EXPECT_EQ(EntryLines(path), c.fileLines);
  EXPECT_TRUE(WellFormed(path));
}

const std::string L0 = "\t<line level=\"0\" description= \"";
const std::string L2 = "\t<line level=\"2\" description= \"";
const std::string L3 = "\t<line level=\"3\" description= \"";
const std::string L4 = "\t<line level=\"4\" description= \"";

INSTANTIATE_TEST_SUITE_P(
    Entries, DiagnosticsLogCases,
    ::testing::Values(
        LogCase{"fatal", 4, [](DiagnosticsLog& l) { l << "FATAL: error opening " << "x.grd" << "[end-entry]"; },
                "error opening x.grd\n", {L0 + "error opening x.grd\"/>"}},
        LogCase{"unprefixed_is_debug", 4, [](DiagnosticsLog& l) { l << "plain text" << "[end-entry]"; },
                "plain text\n", {L4 + "plain text\"/>"}},
        LogCase{"unprefixed_above_level", 3, [](DiagnosticsLog& l) { l << "plain text" << "[end-entry]"; },
                "plain text\n", {}},
        LogCase{"prefixed_piece_closes_open_entry", 4,
                [](DiagnosticsLog& l) { l << "INFO: first" << "DEBUG: second" << "[end-entry]"; },
                "firstsecond\n", {L3 + "first\"/>", L4 + "second\"/>"}},
        LogCase{"marker_alone", 4, [](DiagnosticsLog& l) { l << "[end-entry]"; }, "\n", {L4 + "\"/>"}},
        LogCase{"escaping", 4,
                [](DiagnosticsLog& l) { l << "WARNING: a&b <c> 'd' \"e\"\nnext -----|" << "[end-entry]"; },
                "WARNING: a&b <c> 'd' \"e\"\nnext -----|\n",
                {L2 + "a&amp;b &lt;c&gt; &apos;d&apos; &quot;e&quot;;next --|\"/>"}},
        LogCase{"skip_closes_and_stays_off_file", 4,
                [](DiagnosticsLog& l) { l << "INFO: open" << "SKIP: menu" << "[end-entry]"; }, "openmenu\n",
                {L3 + "open\"/>"}},
        LogCase{"numbers_and_width", 4,
                [](DiagnosticsLog& l) { l << "INFO: n=" << std::setw(5) << 42 << " x=" << 2.5 << "[end-entry]"; },
                "n=   42 x=2.5\n", {L3 + "n=   42 x=2.5\"/>"}},
        LogCase{"open_entry_closed_by_destructor", 4, [](DiagnosticsLog& l) { l << "INFO: left open"; },
                "left open", {L3 + "left open\"/>"}},
        LogCase{"suppressed_open_entry_leaves_no_trace", 2, [](DiagnosticsLog& l) { l << "INFO: left open"; },
                "left open", {}},
        // A std::string piece is escaped like a text, so the file stays well-formed.
        LogCase{"string_piece_escaped", 4,
                [](DiagnosticsLog& l) { l << "ERROR: file " << std::string("a<b>&\"c\"") << "[end-entry]"; },
                "ERROR: file a<b>&\"c\"\n", {"\t<line level=\"1\" description= \"file a&lt;b&gt;&amp;&quot;c&quot;\"/>"}},
        LogCase{"string_piece_sets_level", 4,
                [](DiagnosticsLog& l) { l << std::string("WARNING: from string") << "[end-entry]"; },
                "WARNING: from string\n", {L2 + "from string\"/>"}},
        // Single non-ASCII bytes are written as their UTF-8 characters; valid UTF-8 passes unchanged.
        LogCase{"latin1_byte_to_utf8", 4,
                [](DiagnosticsLog& l) { l << "INFO: Gr\xFC\xDF" "e \xC3\xA4" << "[end-entry]"; },
                "Gr\xFC\xDF" "e \xC3\xA4\n", {L3 + "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4\"/>"}},
        LogCase{"control_char_replaced", 4, [](DiagnosticsLog& l) { l << "INFO: bell\x07" << "[end-entry]"; },
                "bell\x07\n", {L3 + "bell?\"/>"}}),
    [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

// A WARNING or an ERROR keeps its prefix on the console, where it would otherwise pass for progress, and
// the entries of each level are counted, those the file leaves out (above -diaglevel) too.
TEST(DiagnosticsLog, WarningsAndErrorsAreMarkedOnTheConsoleAndCounted) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::ERROR, &console);
  log << "progress" << "[end-entry]";
  log << "WARNING: " << "a cell " << 3 << "[end-entry]";
  log << std::string("WARNING: from a string") << "[end-entry]";
  log << "INFO: told" << "[end-entry]";
  log << "ERROR: broken" << "FATAL: the end" << "[end-entry]";
  EXPECT_EQ(console.str(), "progress\nWARNING: a cell 3\nWARNING: from a string\ntold\nERROR: brokenthe end\n");
  const long expected[] = {1, 1, 2, 1, 0, 0};
  for (int level = DiagnosticsLog::FATAL; level <= DiagnosticsLog::SKIP; ++level)
    EXPECT_EQ(log.EntriesOfLevel(level), expected[level]) << level;
  EXPECT_EQ(log.EntriesOfLevel(9), 0);
}

TEST(DiagnosticsLog, LevelWords) {
  EXPECT_EQ(DiagnosticsLog::LevelFromWord("fatal"), 0);
  EXPECT_EQ(DiagnosticsLog::LevelFromWord("Error"), 1);
  EXPECT_EQ(DiagnosticsLog::LevelFromWord("WARNING"), 2);
  EXPECT_EQ(DiagnosticsLog::LevelFromWord("info"), 3);
  EXPECT_EQ(DiagnosticsLog::LevelFromWord("DEBUG"), 4);
  EXPECT_EQ(DiagnosticsLog::LevelFromWord("chatty"), 4);
}

TEST(DiagnosticsLog, EmptyNameUsesDefault) {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd(dir.path());
  std::ostringstream console;
  { DiagnosticsLog log("", 4, &console); }
  EXPECT_TRUE(std::filesystem::exists(dir.file("Tavrel_Diag.xml")));
  EXPECT_EQ(console.str(), "");
}

// A name that cannot be created (a misspelt folder) falls back to the default file, and the user who looks
// for the named file finds a WARNING entry in the default one and on the console, at every level.
TEST(DiagnosticsLog, UnwritableNameFallsBackToDefault) {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd(dir.path());
  std::ostringstream console;
  { DiagnosticsLog log(dir.file("missing/dir/d.xml"), DiagnosticsLog::WARNING, &console); }
  const std::string warning = "the diagnostics file " + dir.file("missing/dir/d.xml") +
                              " (No such file or directory) cannot be created: the entries of this process are "
                              "written to Tavrel_Diag.xml in the working directory";
  EXPECT_EQ(console.str(), "(mpi-rank  0) \n ----- Warning -----\n error opening diagnostics output file " +
                               dir.file("missing/dir/d.xml") + "\n" +
                               "(mpi-rank  0) \nusing default name Tavrel_Diag.xml in actual working directory\n"
                               " -------------------\n\n\nWARNING: " + warning + "\n");
  EXPECT_EQ(EntryLines(dir.file("Tavrel_Diag.xml")), std::vector<std::string>{L2 + warning + "\"/>"});
  EXPECT_TRUE(WellFormed(dir.file("Tavrel_Diag.xml")));
}

// A diagnostics file belongs to one running process: another run started in the same working directory
// (a second run refused because its output folder is held, a run of another control file) emptied it
// and wrote into it. It writes a file named with its process number instead and says so; once the first
// has closed its file, the next run takes the name again and empties the file as usual.
TEST(DiagnosticsLog, FileHeldByAnotherRunIsLeftToIt) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("d.xml");
  const std::string own = dir.file("d_" + std::to_string(::getpid()) + ".xml");
  std::ostringstream console;
  {
    DiagnosticsLog first(path, DiagnosticsLog::DEBUG, &console);
    first << "INFO: first run" << "[end-entry]";
    {
      DiagnosticsLog second(path, DiagnosticsLog::DEBUG, &console);
      EXPECT_EQ(second.fileName(), own);
      second << "FATAL: second run refused" << "[end-entry]";
    }
    first << "INFO: first run goes on" << "[end-entry]";
  }
  EXPECT_EQ(EntryLines(path), (std::vector<std::string>{L3 + "first run\"/>", L3 + "first run goes on\"/>"}));
  EXPECT_EQ(EntryLines(own), (std::vector<std::string>{L2 + "the diagnostics file " + path +
                                                           " is held by another run that is still writing it (in the "
                                                           "same working directory): the entries of this process "
                                                           "are written to " + own + "\"/>",
                                                       L0 + "second run refused\"/>"}));
  EXPECT_TRUE(WellFormed(path));
  EXPECT_TRUE(WellFormed(own));
  { DiagnosticsLog next(path, DiagnosticsLog::DEBUG, &console); }
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(path)).size(), 7u);  // head, start and finish lines only
}

// A device is no file of one process: /dev/null, shared by every process of the machine, takes the entries
// of as many logs at once as there are (the benchmark programs write theirs there, and so do runs given
// -diagfile:/dev/null), each under its name, and nothing is made beside it: a second log that found the
// device locked would write "/dev/null_<pid>" into /dev. Tried in a private /dev, so that no such file ever
// reaches the machine's.
TEST(DiagnosticsLogDeathTest, LogsAtOnceOnDevNullAllWriteThere) {
  if (!testutil::PrivateDev::Available()) GTEST_SKIP() << "no mount namespaces here: a private /dev cannot be made";
  GTEST_FLAG_SET(death_test_style, "fast");  // the child's /dev is the parent's scratch folder
  testutil::ScratchDir dir;
  const testutil::PrivateDev dev(dir.file("dev"), testutil::PrivateDev::As::Root);
  EXPECT_EXIT(
      {
        dev.InChild()();
        std::ostringstream console;
        DiagnosticsLog first("/dev/null", DiagnosticsLog::DEBUG, &console);
        DiagnosticsLog second("/dev/null", DiagnosticsLog::DEBUG, &console);
        second << "INFO: both write" << "[end-entry]";
        const bool both = first.fileName() == "/dev/null" && second.fileName() == "/dev/null" &&
                          console.str() == "both write\n" && first.Close() && second.Close();
        testutil::EndDeathTestChild(both ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(dev.Made(), std::vector<std::string>{});
  EXPECT_TRUE(dev.NullUntouched());
}

TEST(DiagnosticsLog, NameOfAProcess) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tavrel_Diag.xml", "Tavrel_Diag_42.xml"}, {"runs/a.b/diag", "runs/a.b/diag_42"},
      {"diag", "diag_42"}, {"/tmp/.diag", "/tmp/.diag_42"}, {"d.x.xml", "d.x_42.xml"}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(DiagnosticsLog::NameOfProcess(name, 42), expected) << name;
}

TEST(DiagnosticsLog, NeitherFileCanBeCreatedEndsWith320) {
  testutil::ScratchDir dir;
  const std::string gone = dir.file("gone");
  std::filesystem::create_directory(gone);
  testutil::ChangeDir cd(gone);
  std::filesystem::remove(gone);  // the working directory no longer exists, so nothing can be created in it
  std::ostringstream console;
  int code = 0;
  try {
    DiagnosticsLog log("sub/d.xml", 4, &console);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 320);
  EXPECT_NE(console.str().find("(mpi-rank  0) Error opening diagnostics output file Tavrel_Diag.xml\n"),
            std::string::npos);
}

TEST(DiagnosticsLog, ThrowFatalWritesOneEntryAndThrowsCode) {
  testutil::ScratchDir dir;
  const std::string path = dir.file("d.xml");
  std::ostringstream console;
  int code = 0;
  {
    DiagnosticsLog log(path, 4, &console);
    try {
      ThrowFatal(&log, 17, "FATAL: error in control file, ", std::string("[x]"), "; ", "(EOF)", "not found!");
    } catch (int c) {
      code = c;
    }
  }
  EXPECT_EQ(code, 17);
  EXPECT_EQ(EntryLines(path), std::vector<std::string>{L0 + "error in control file, [x]; (EOF)not found!\"/>"});
}

// The first FATAL entry is the reason of a failed run: its text as the console showed it (numbers too),
// without its prefix and the blank lines around it; entries before it and FATAL entries after it do not
// change it, and one left open ends where the next entry begins.
TEST(DiagnosticsLog, FirstFatalKeepsTheReason) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::FATAL, &console);
  log << "WARNING: not yet" << "[end-entry]";
  EXPECT_EQ(log.FirstFatal(), "");
  log << "FATAL: \nrow " << 41 << ", value " << 2.5 << std::string(" of grid.asc\n") << "[end-entry]";
  EXPECT_EQ(log.FirstFatal(), "row 41, value 2.5 of grid.asc");
  log << "FATAL: Exception " << 22 << " caught at top level!" << "[end-entry]";
  EXPECT_EQ(log.FirstFatal(), "row 41, value 2.5 of grid.asc");

  DiagnosticsLog open(dir.file("e.xml"), DiagnosticsLog::FATAL, &console);
  open << "FATAL: left open";
  open << "INFO: next" << "[end-entry]";
  EXPECT_EQ(open.FirstFatal(), "left open");
}

// A FATAL entry that only passes a failure on is no reason when the entry right before it reports an error
// (an ERROR entry, or one whose text begins "ERROR:" without the prefix's blank, as some failures write
// instead of a FATAL entry): that entry, without its prefix, is the reason. A FATAL entry with a reason, an
// entry between the error and the pass-on, or no error at all leave the reason as before; retries whose
// FATAL entries are withdrawn do not stand in the way.
TEST(DiagnosticsLog, FailureReasonIsTheErrorEntryBeforeAPassOn) {
  const char* passOn = "FATAL: exceptions in ModellApplication::init() caught!";
  struct Case {
    const char* what;
    std::function<void(DiagnosticsLog&)> before;
    std::string reason;
  };
  const Case cases[] = {
      {"an ERROR entry", [](DiagnosticsLog& l) { l << "ERROR: no free grid in memeory at " << 1000 << "[end-entry]"; },
       "no free grid in memeory at 1000"},
      {"an error entry without the prefix's blank",
       [](DiagnosticsLog& l) {
         l << "INFO: reading" << "[end-entry]";
         l << "ERROR:\n\n=====\n" << "!!!! ERROR !!!! \n\n" << "pond_use must be set in "
           << std::string("unsatzon_model") << "\n=====\n" << "[end-entry]";
       },
       "=====\n!!!! ERROR !!!! \n\npond_use must be set in unsatzon_model\n====="},
      {"an error left open", [](DiagnosticsLog& l) { l << "ERROR: left open"; }, "left open"},
      {"a FATAL entry with its reason",
       [](DiagnosticsLog& l) {
         l << "ERROR: first" << "[end-entry]";
         l << "FATAL: the reason" << "[end-entry]";
       },
       "the reason"},
      {"an entry after the error",
       [](DiagnosticsLog& l) {
         l << "ERROR: T0R was set to T0" << "[end-entry]";
         l << "initializing module unsatzon_model" << "[end-entry]";
       },
       "exceptions in ModellApplication::init() caught!"},
      {"no error", [](DiagnosticsLog&) {}, "exceptions in ModellApplication::init() caught!"},
      {"retries withdrawn",
       [](DiagnosticsLog& l) {
         const std::string before = l.FirstFatal();
         l << "FATAL: error opening x. Will try again" << "[end-entry]";
         l.WithdrawFatalReason(before);
         l << "ERROR: after the retries" << "[end-entry]";
       },
       "after the retries"},
  };
  testutil::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream console;
    DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::DEBUG, &console);
    c.before(log);
    log.PassOnFailure(passOn);
    log << "FATAL: Exception 215 caught at top level!" << "[end-entry]";
    EXPECT_EQ(log.FailureReason(), c.reason) << console.str();
    // The pass-on entry is written as any other.
    EXPECT_NE(console.str().find("exceptions in ModellApplication::init() caught!\n"), std::string::npos)
        << console.str();
  }
}

// The frame of a model that reports through an error code: an integer code reaches the error argument as it
// is, any other exception becomes the code of unexpected exceptions with a FATAL entry naming the model as it
// was named when the exception came, and a body that ends normally leaves what it put into the error.
TEST(DiagnosticsLog, CaptureFailureHandsEveryFailureBackAsACode) {
  struct Case {
    std::function<void(int& error, std::string& where)> body;
    int error;
    std::string entry;  // console text of the FATAL entry, empty when none is written
  };
  const Case cases[] = {
      {[](int&, std::string&) { throw 17; }, 17, ""},
      {[](int& error, std::string&) { error = 42; }, 42, ""},  // a code the body set itself
      {[](int&, std::string&) {}, -1, ""},                       // untouched
      {[](int&, std::string& where) {
         where = "snow_model";
         throw std::bad_alloc();
       },
       kUnexpectedExceptionCode, "unexpected exception in snow_model: std::bad_alloc\n"},
      {[](int&, std::string&) { throw 3.5; }, kUnexpectedExceptionCode,
       "unexpected exception of an unknown type in before\n"},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    std::ostringstream console;
    DiagnosticsLog log(dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console);
    std::string where = "before";
    int error = -1;
    CaptureFailure(error, &log, where, [&] { c.body(error, where); });
    EXPECT_EQ(error, c.error) << c.entry;
    EXPECT_EQ(console.str(), c.entry);
  }
}
