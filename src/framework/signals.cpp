#include "framework/signals.h"

#include <unistd.h>

#include <atomic>

namespace {
std::atomic<const SignalTarget*> g_target{nullptr};

void WriteConsole(const char* text, size_t length) {
  // write(2) is async-signal-safe; a short write of a console message is not worth a retry loop.
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text, length);
}
}  // namespace

void SetSignalTarget(const SignalTarget* target) { g_target.store(target); }
const SignalTarget* CurrentSignalTarget() { return g_target.load(); }

void OnCtrlC(int) {
  std::signal(SIGINT, SIG_IGN);
  const SignalTarget* t = g_target.load();
  if (!t || !t->ctrlCState) return;
  if (*t->ctrlCState != 0) return;
  *t->ctrlCState = 1;
  static const char kMessage[] = "\nCntr-C pressed! please wait...\n\n";
  WriteConsole(kMessage, sizeof kMessage - 1);
}

void OnFloatingPointError(int) {
  std::signal(SIGFPE, OnFloatingPointError);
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

void InstallCtrlCHandler() { std::signal(SIGINT, OnCtrlC); }
void RestoreDefaultCtrlC() { std::signal(SIGINT, SIG_DFL); }
void IgnoreCtrlC() { std::signal(SIGINT, SIG_IGN); }
