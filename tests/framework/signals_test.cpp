#include "framework/signals.h"

#include <gtest/gtest.h>

#include "framework/diaglog.h"
#include "testutil.h"

namespace {
struct TargetGuard {
  SignalTarget target;
  volatile std::sig_atomic_t ctrlC = 0;
  volatile std::sig_atomic_t unsat = 0, snow = 0;
  TargetGuard() {
    target.ctrlCState = &ctrlC;
    target.fpeFlags[0] = &unsat;
    target.fpeFlags[1] = &snow;
    SetSignalTarget(&target);
  }
  ~TargetGuard() {
    SetSignalTarget(nullptr);
    RestoreDefaultCtrlC();
    std::signal(SIGFPE, SIG_DFL);
  }
};
}  // namespace

TEST(Signals, CtrlCIsRecordedOnceAndIgnoredUntilReinstalled) {
  TargetGuard g;
  InstallCtrlCHandler();
  testutil::CaptureStdout out;
  std::raise(SIGINT);
  EXPECT_EQ(g.ctrlC, 1);
  std::raise(SIGINT);  // ignored now: the handler set SIGINT to be ignored
  InstallCtrlCHandler();
  std::raise(SIGINT);  // handled, but the state is already set: nothing written
  EXPECT_EQ(g.ctrlC, 1);
  EXPECT_EQ(out.Text(), "\nCntr-C pressed! please wait...\n\n");
}

TEST(Signals, WithoutApplicationNothingIsTouched) {
  SetSignalTarget(nullptr);
  InstallCtrlCHandler();
  testutil::CaptureStdout out;
  std::raise(SIGINT);
  std::signal(SIGFPE, OnFloatingPointError);
  std::raise(SIGFPE);
  EXPECT_EQ(out.Text(), "");
  RestoreDefaultCtrlC();
  std::signal(SIGFPE, SIG_DFL);
}

TEST(Signals, FloatingPointErrorFlagsEveryModelOnce) {
  TargetGuard g;
  std::signal(SIGFPE, OnFloatingPointError);
  testutil::CaptureStdout out;
  std::raise(SIGFPE);
  EXPECT_EQ(g.unsat, 1);
  EXPECT_EQ(g.snow, 1);
  g.snow = 2;  // reported by the snow model
  std::raise(SIGFPE);  // the unsaturated zone's flag is still set: nothing changes
  EXPECT_EQ(g.snow, 2);
  EXPECT_EQ(out.Text(), "floating point error\n");
}

TEST(Signals, ReaderAndWriterEndings) {
  struct sigaction sa {};
  IgnoreCtrlC();
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  InstallCtrlCHandler();
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, &OnCtrlC);
  RestoreDefaultCtrlC();
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

namespace {
// The processor's trap itself: the undefined-behaviour sanitizer would stop the program before it.
__attribute__((noinline, no_sanitize("undefined"))) int TrappingDivision(int a, int b) {
  volatile int divisor = b;  // kept from being folded at compile time
  return a / divisor;
}
}  // namespace

// A real arithmetic trap would run the faulting instruction again on return from the handler, for ever:
// it ends the process with its FATAL entry, a well-formed diagnostics file and code 136. A SIGFPE sent by
// raise is only flagged, as before.
TEST(SignalsDeathTest, ArithmeticTrapEndsTheRunWithItsFatalEntry) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the parent's scratch directory
  testutil::ScratchDir dir;
  const std::string file = dir.file("diag.xml");
  EXPECT_EXIT(
      {
        std::ostringstream console;
        DiagnosticsLog log(file, DiagnosticsLog::DEBUG, &console);
        log << "DEBUG: before the trap" << "[end-entry]";
        TargetGuard g;
        InstallFloatingPointHandler();
        std::raise(SIGFPE);  // sent, not trapped: flagged and the run goes on
        if (g.unsat != 1) std::_Exit(3);
        volatile int quotient = TrappingDivision(7, 0);
        (void)quotient;
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(136), "");
  const std::string xml = testutil::ReadFile(file);
  EXPECT_NE(xml.find("<line level=\"4\" description= \"before the trap\"/>\n"
                     "\t<line level=\"0\" description= \"floating point error: an arithmetic trap (SIGFPE) stops the "
                     "run\"/>\n\t<line level=\"0\" description= \"Program aborted with exit code 136\"/>\n</Diag>\n"),
            std::string::npos)
      << xml;
  EXPECT_EQ(std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()), 0) << xml;
}
