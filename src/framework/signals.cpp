#include "framework/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "framework/diaglog.h"
#include "framework/runstatus.h"

namespace {
std::atomic<const SignalTarget*> g_target{nullptr};
// Written by the handler and read by every thread of the row loops: a lock-free atomic is safe for both.
std::atomic<int> g_terminationSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// A Ctrl-C that no application was there to take (1), for the next one installed.
std::atomic<int> g_ctrlCWithoutTarget{0};

// The signals that stop a run.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

void WriteConsole(const char* text, size_t length) {
  // write(2) is async-signal-safe; a short write of a console message is not worth a retry loop.
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text, length);
}
}  // namespace

void SetSignalTarget(const SignalTarget* target) {
  g_target.store(target);
  // The exchange decides which of this and a handler running on another thread hands the Ctrl-C over.
  if (target && target->ctrlCState && g_ctrlCWithoutTarget.exchange(0) == 1 && *target->ctrlCState == 0)
    *target->ctrlCState = 1;
}
const SignalTarget* CurrentSignalTarget() { return g_target.load(); }

void OnCtrlC(int) {
  const SignalTarget* t = g_target.load();
  if (!t || !t->ctrlCState) {
    if (g_ctrlCWithoutTarget.exchange(1) != 0) return;  // one is kept already
    // An application installed meanwhile may not have seen the flag: it takes the Ctrl-C here.
    t = g_target.load();
    if (t && t->ctrlCState && g_ctrlCWithoutTarget.exchange(0) == 1 && *t->ctrlCState == 0) *t->ctrlCState = 1;
  } else {
    if (*t->ctrlCState != 0) return;  // pressed again before the menu came, or the run ends already
    *t->ctrlCState = 1;
  }
  static const char kMessage[] = "\nCntr-C pressed! please wait...\n\n";
  WriteConsole(kMessage, sizeof kMessage - 1);
}

void OnFloatingPointError(int) {
  const SignalTarget* t = g_target.load();
  if (!t) return;
  volatile std::sig_atomic_t* decisive = nullptr;
  for (auto* f : t->fpeFlags)
    if (f) {
      decisive = f;
      break;
    }
  if (!decisive || *decisive != 0) return;
  for (auto* f : t->fpeFlags)
    if (f) *f = 1;
  static const char kMessage[] = "floating point error\n";
  WriteConsole(kMessage, sizeof kMessage - 1);
}

namespace {

void OnFloatingPointSignal(int signalNumber, siginfo_t* info, void*) {
  OnFloatingPointError(signalNumber);
  // A signal from kill or raise has a code of 0 or below; the processor's trap a positive one.
  if (!info || info->si_code <= 0) return;
  static const char* const kLines[] = {
      "floating point error: an arithmetic trap (SIGFPE) stops the run",
      "Program aborted with exit code 136"};
  DiagnosticsLog::WriteFatalFromSignalHandler(kLines, 2);
  RunStatusFile::WriteTrapStatusFromSignalHandler();
  ::_exit(kFloatingPointTrapCode);
}

}  // namespace

void InstallFloatingPointHandler() {
  struct sigaction sa {};
  sa.sa_sigaction = OnFloatingPointSignal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGFPE, &sa, nullptr);
}

namespace {

void OnTerminationSignal(int signalNumber) {
  int none = 0;
  g_terminationSignal.compare_exchange_strong(none, signalNumber, std::memory_order_relaxed);
}

}  // namespace

void HoldStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallSignalHandlers() {
  for (int s : kStopSignals) {
    struct sigaction sa {}, old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // the user asked for the signal to pass the process by
    sa.sa_handler = s == SIGINT ? OnCtrlC : OnTerminationSignal;
    // Restarted calls: a signal must not turn a read or write of the model into a failure of its own.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int PendingTerminationSignal() { return g_terminationSignal.load(std::memory_order_relaxed); }

void ThrowIfTerminated(DiagnosticsLog* log) {
  const int s = PendingTerminationSignal();
  if (s == 0) return;
  const char* name = s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "a termination signal";
  ThrowFatal(log, 128 + s, "FATAL: the run was stopped by ", name, " (signal ", s,
             "): it ends as with \"cancel now\", its tables written up to the last finished step");
}

bool StopRequested() {
  if (PendingTerminationSignal() != 0) return true;
  const SignalTarget* t = g_target.load(std::memory_order_relaxed);
  return t && t->ctrlCState && *t->ctrlCState == 1;
}

void AnswerStopRequest(DiagnosticsLog* log) {
  ThrowIfTerminated(log);
  const SignalTarget* t = g_target.load();
  if (t && t->ctrlCState && *t->ctrlCState == 1 && t->menuWithinStep) t->menuWithinStep(t->menuContext);
}
