#include "framework/signals.h"

#include <gtest/gtest.h>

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
