#include "framework/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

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
    std::signal(SIGFPE, SIG_DFL);
  }
};
}  // namespace

// The model's SIGINT handler for the scope of a test.
struct CtrlCHandler {
  struct sigaction before {};
  CtrlCHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnCtrlC;
    sigaction(SIGINT, &sa, &before);
  }
  ~CtrlCHandler() { sigaction(SIGINT, &before, nullptr); }
};

// A Ctrl-C is recorded once until its menu has answered it, and the handler stays in place all along (it
// set SIGINT to be ignored, and readers and writers set it to its default action, which ended the process).
TEST(Signals, CtrlCIsRecordedOnceUntilAnswered) {
  CtrlCHandler h;
  TargetGuard g;
  testutil::CaptureStdout out;
  std::raise(SIGINT);
  EXPECT_EQ(g.ctrlC, 1);
  std::raise(SIGINT);  // pressed again before the menu: nothing more
  EXPECT_EQ(g.ctrlC, 1);
  g.ctrlC = 0;  // the menu answered "go on"
  std::raise(SIGINT);
  EXPECT_EQ(g.ctrlC, 1);
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, &OnCtrlC);
  EXPECT_EQ(out.Text(), "\nCntr-C pressed! please wait...\n\n\nCntr-C pressed! please wait...\n\n");
}

// A Ctrl-C while no application is there (the program starting, a run being built, between two runs) is
// kept for the next application, once (it was lost, or ended the process); a floating-point signal then
// touches nothing.
TEST(Signals, CtrlCWithoutApplicationWaitsForTheNext) {
  CtrlCHandler h;
  SetSignalTarget(nullptr);
  testutil::CaptureStdout out;
  std::raise(SIGINT);
  std::raise(SIGINT);
  std::signal(SIGFPE, OnFloatingPointError);
  std::raise(SIGFPE);
  std::signal(SIGFPE, SIG_DFL);
  EXPECT_EQ(out.Text(), "\nCntr-C pressed! please wait...\n\n");
  {
    TargetGuard next;
    EXPECT_EQ(next.ctrlC, 1);
    EXPECT_EQ(next.unsat, 0);
  }
  TargetGuard after;
  EXPECT_EQ(after.ctrlC, 0);
}

// Stop signals held at the start of a program (across its restart) are answered once the handlers are in
// place: SIGTERM recorded for the run's next safe point, a Ctrl-C kept for the application. A signal the
// process was started with ignored (nohup) stays ignored. A process of its own: the signals stay there.
TEST(SignalsDeathTest, HeldSignalsAreAnsweredOnceHandled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        HoldStopSignals();
        std::raise(SIGINT);
        std::raise(SIGHUP);
        std::raise(SIGTERM);
        const bool held = PendingTerminationSignal() == 0;
        InstallSignalHandlers();
        const bool terminated = PendingTerminationSignal() == SIGTERM;
        TargetGuard g;
        struct sigaction hup {};
        sigaction(SIGHUP, nullptr, &hup);
        std::exit((held ? 1 : 0) + (terminated ? 2 : 0) + (g.ctrlC == 1 ? 4 : 0) + (hup.sa_handler == SIG_IGN ? 8 : 0));
      },
      ::testing::ExitedWithCode(15), "");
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
        if (g.unsat != 1) testutil::EndDeathTestChild(3);
        volatile int quotient = TrappingDivision(7, 0);
        (void)quotient;
        testutil::EndDeathTestChild(4);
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
