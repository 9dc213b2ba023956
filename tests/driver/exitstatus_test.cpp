// Exit statuses: codes above 255 end with statuses of their own, which the README's table lists, and an
// exception that is no code of the model ends the process with a FATAL entry, a closed diagnostics file
// and a failure status.
#include "driver/common/exitstatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "driver/common/program.h"
#include "framework/diaglog.h"
#include "testutil.h"

TEST(ExitStatus, CodesAboveTheByteHaveStatusesOfTheirOwn) {
  const std::pair<int, int> cases[] = {
      {7, 7},       {11, 11},     {255, 255},  {1031, 171}, {1035, 175}, {1061, 186}, {320, 236},
      {300, 230},   {312, 235},   {408, 248},  {1001, 161}, {1009, 169}, {1040, 180}, {1041, 181},
      {1050, 185},  {0, 251},     {-1, 251},   {256, 251},  {99999, 251},
  };
  for (auto [code, status] : cases) EXPECT_EQ(ExitStatusOfCode(code), status) << code;
}

// The README's table is the one the program follows: every row's status is what the program gives its
// code, every mapped code is in it, and no status stands for two codes.
TEST(ExitStatus, ReadmeTableMatchesTheProgram) {
  std::ifstream in(std::string(TAVREL_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  const std::regex row(R"(^\|\s*(-?\d+)\s*\|\s*(\d+)\s*\|.*\|\s*$)");
  const std::regex wordRow(R"(^\|\s*(none|other)\s*\|\s*(\d+)\s*\|.*\|\s*$)");
  std::map<int, int> table;          // code -> status
  std::map<std::string, int> words;  // the rows without a code
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, wordRow)) words[m[1]] = std::stoi(m[2]);
    if (!std::regex_match(line, m, row)) continue;
    ++rows;
    const int code = std::stoi(m[1]), status = std::stoi(m[2]);
    EXPECT_FALSE(table.count(code)) << "code listed twice: " << code;
    table[code] = status;
    if (code >= 256) {
      EXPECT_EQ(ExitStatusOfCode(code), status) << "code " << code;
    } else if (code >= 1) {
      EXPECT_EQ(status, code) << "code " << code;
    }
  }
  ASSERT_GT(rows, 50);
  for (const MappedExitStatus& m : MappedExitStatuses()) {
    EXPECT_TRUE(table.count(m.code)) << "code " << m.code << " missing in README.md";
    EXPECT_GT(m.status, 0);
    EXPECT_LT(m.status, 256);
  }
  // Every status names one failure: no listed code of 1..255, no other mapped code and neither of the two
  // statuses for what is no listed code shares a status with a mapped code.
  std::set<int> statuses;
  for (auto [code, status] : table)
    if (code >= 1 && code <= 255) statuses.insert(status);
  statuses.insert(kUnexpectedExceptionStatus);
  statuses.insert(kUnlistedCodeStatus);
  for (const MappedExitStatus& m : MappedExitStatuses()) EXPECT_TRUE(statuses.insert(m.status).second) << m.code;
  EXPECT_EQ(words["none"], kUnexpectedExceptionStatus);  // an exception that is no code
  EXPECT_EQ(words["other"], kUnlistedCodeStatus);
}

namespace {

// A run that returns `state` from its time loop and does nothing else.
struct StandInRun : ApplicationCore {
  static inline const RunVariant kVariant{};
  int state;
  StandInRun(DiagnosticsLog* log, int stateIn) : ApplicationCore(log, nullptr, kVariant), state(stateIn) {}
  int run() override { return state; }
  void ClearMemory() override {}
  void FlushOutputs(bool) override {}
  void Step(long, long, long, long) override {}
};

// A program whose run is a stand-in: its construction throws what the test asks for, or with a negative
// `what` builds a run whose time loop returns -what - 1.
struct Throwing {
  static inline int what = 0;
  static std::unique_ptr<ApplicationCore> Build(DiagnosticsLog* log, int, char**, int) {
    if (what < 0) return std::make_unique<StandInRun>(log, -what - 1);
    switch (what) {
      case 1: throw std::bad_alloc();
      case 2: throw std::length_error("vector too long");
      case 3: throw 3.5;
      default: throw what;
    }
  }
  static void Usage(DiagnosticsLog&) {}
};

struct EntryRun {
  int status;
  std::string console;
  std::string diagnostics;
};

EntryRun RunWith(int what) {
  testutil::ScratchDir dir;
  Throwing::what = what;
  const ProgramDescription program{"test", Throwing::Usage, nullptr, false, "Exception ", Throwing::Build};
  const std::string diag = "-diagfile:" + dir.file("diag.xml");
  std::string control = "run.ctl";
  char* argv[] = {const_cast<char*>("tavrel"), control.data(), const_cast<char*>(diag.c_str()), nullptr};
  testing::internal::CaptureStdout();
  const int status = RunProgram(3, argv, program);
  const std::string console = testing::internal::GetCapturedStdout();
  return {status, console, testutil::ReadFile(dir.file("diag.xml"))};
}

bool Closed(const std::string& xml) { return xml.size() > 8 && xml.compare(xml.size() - 8, 8, "</Diag>\n") == 0; }

}  // namespace

TEST(ExitStatus, EscapingExceptionsEndWithAFatalEntryAndAClosedFile) {
  const std::pair<int, std::string> cases[] = {
      {1, "unexpected exception caught at top level: std::bad_alloc"},
      {2, "unexpected exception caught at top level: vector too long"},
      {3, "unexpected exception caught at top level: of an unknown type"},
  };
  for (const auto& [what, text] : cases) {
    const EntryRun r = RunWith(what);
    EXPECT_EQ(r.status, 250) << what;
    EXPECT_NE(r.console.find(text + "\nProgram aborted with exit status 250\n"), std::string::npos) << r.console;
    EXPECT_NE(r.diagnostics.find("<line level=\"0\" description= \"" + text + "\"/>"), std::string::npos)
        << r.diagnostics;
    EXPECT_TRUE(Closed(r.diagnostics)) << r.diagnostics;
  }
}

TEST(ExitStatus, FatalEntryKeepsTheFullCode) {
  EntryRun r = RunWith(1031);
  EXPECT_EQ(r.status, 171);
  EXPECT_NE(r.console.find("Exception 1031 caught at top level!\nProgram aborted with exit code 1031 (exit status 171)\n"),
            std::string::npos)
      << r.console;
  EXPECT_TRUE(Closed(r.diagnostics));
  r = RunWith(24);  // a code of its own status keeps the entry as it was
  EXPECT_EQ(r.status, 24);
  EXPECT_NE(r.console.find("Exception 24 caught at top level!\nProgram aborted with exit code 24\n"), std::string::npos)
      << r.console;
}

// The Ctrl-C state of the end of a run is its status: 0 and 99 as they are, a Ctrl-C of the last step that
// was never answered 130 with a WARNING entry (it was 1, the status of a memory error).
TEST(ExitStatus, CtrlCOfTheLastStepHasAStatusOfItsOwn) {
  const std::pair<int, int> cases[] = {{0, 0}, {99, 99}, {1, 130}};
  for (auto [state, status] : cases) {
    const EntryRun r = RunWith(-state - 1);
    EXPECT_EQ(r.status, status) << state;
    const bool warned = r.diagnostics.find("<line level=\"2\" description= \"Ctrl-C was pressed during the last "
                                           "step or the end of the run: the run ended normally before its menu "
                                           "could be shown\"/>") != std::string::npos;
    EXPECT_EQ(warned, state == 1) << r.diagnostics;
    EXPECT_NE(r.diagnostics.find("exitcode " + std::to_string(status)), std::string::npos) << r.diagnostics;
    EXPECT_TRUE(Closed(r.diagnostics));
  }
}

namespace {

// A run with a status file in `folder` whose end (ClearMemory, where the state file and the last grids are
// written) receives `signal`.
struct SignalledAtItsEnd : StandInRun {
  static inline int signal = 0;
  static inline std::string folder;
  explicit SignalledAtItsEnd(DiagnosticsLog* log) : StandInRun(log, 0) {
    runStatus = std::make_unique<RunStatusFile>(log, folder, "run.ctl");
  }
  void ClearMemory() override { std::raise(signal); }
  static std::unique_ptr<ApplicationCore> Build(DiagnosticsLog* log, int, char**, int) {
    return std::make_unique<SignalledAtItsEnd>(log);
  }
};

}  // namespace

// A signal while the end of a run is written is answered before its status file: SIGTERM and SIGHUP end
// the run as cancelled with their status, a Ctrl-C finds every step done and the run ends normally with
// 130 (they were lost: the run ended with 0). A process of its own: the signal stays recorded there.
TEST(ExitStatusDeathTest, SignalWhileTheEndOfTheRunIsWritten) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the parent's scratch directory
  struct Case {
    int signal;
    int status;
    const char* state;
  };
  const Case cases[] = {{SIGTERM, 143, "cancelled"}, {SIGHUP, 129, "cancelled"}, {SIGINT, 130, "finished"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    testutil::ScratchDir dir;
    SignalledAtItsEnd::signal = c.signal;
    SignalledAtItsEnd::folder = dir.path() + "/";
    const ProgramDescription program{"test", Throwing::Usage, nullptr, false, "Exception ", SignalledAtItsEnd::Build};
    const std::string diag = "-diagfile:" + dir.file("diag.xml");
    std::string control = "run.ctl";
    char* argv[] = {const_cast<char*>("tavrel"), control.data(), const_cast<char*>(diag.c_str()), nullptr};
    EXPECT_EXIT(
        {
          ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);  // the console is of no interest here
          std::exit(RunProgram(3, argv, program));
        },
        ::testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(testutil::ReadFile(dir.file("Tavrel_Run.status")),
              std::string(c.state) + "\nexit status " + std::to_string(c.status) + "\ncontrol file run.ctl\n");
    EXPECT_TRUE(Closed(testutil::ReadFile(dir.file("diag.xml"))));
  }
}
