// Ctrl-C never interrupts the model: the handler only records it, and the time loop answers it with a
// menu at a safe point. File readers and writers hold SIGINT off while they work.
#pragma once

#include <csignal>

// What the handlers may touch of the running application. The application installs it after its
// construction and clears it before it is deleted, so a signal between two runs touches nothing.
struct SignalTarget {
  volatile std::sig_atomic_t* ctrlCState = nullptr;  // 0 nothing pending, 1 pressed, 99 cancel next interval
  // Floating-point-error flags of the sub-models (0 none, 1 flagged, 2 reported). The first one is the
  // unsaturated zone's, whose state decides whether a new error is flagged at all.
  static constexpr int kMaxFpeFlags = 8;
  volatile std::sig_atomic_t* fpeFlags[kMaxFpeFlags] = {};
  // The Ctrl-C menu as it may be shown inside a step, between two iterations of a long loop (null: the
  // menu waits for the start of the next step).
  void (*menuWithinStep)(void* context) = nullptr;
  void* menuContext = nullptr;
};

void SetSignalTarget(const SignalTarget* target);  // null: no application is current
const SignalTarget* CurrentSignalTarget();

void OnCtrlC(int signalNumber);
// Flags a floating-point error in the sub-models (signals sent by kill or raise).
void OnFloatingPointError(int signalNumber);
// Installs the SIGFPE handler of the programs: a signal sent by kill or raise is flagged as by
// OnFloatingPointError; a real arithmetic trap (an integer division by zero, an enabled floating-point
// trap) would run the faulting instruction again on return, so it ends the process with a FATAL entry
// and kFloatingPointTrapCode.
void InstallFloatingPointHandler();
inline constexpr int kFloatingPointTrapCode = 136;
void InstallCtrlCHandler();
void RestoreDefaultCtrlC();
// Called by every file reader and writer before it starts; the writer ends with InstallCtrlCHandler,
// the reader with RestoreDefaultCtrlC.
void IgnoreCtrlC();

// SIGTERM and SIGHUP (a batch system ending a job, a closed terminal) never interrupt the model either:
// the handler records the signal, and the run ends at its next safe point (a set-up stage, a step, a
// sub-step, a poll of the coupling wait) as with "cancel now", with its FATAL entry, its tables flushed
// and the status 128 + the signal number. SIGPIPE (standard output closed by its reader) and SIGXFSZ (the
// file size limit) are ignored, so that the write that meets them fails and is reported as a write error
// by its writer instead of ending the process without a word.
void InstallTerminationHandlers();
// The signal that asked the run to end, 0 while none did.
int PendingTerminationSignal();
class DiagnosticsLog;
// At a safe point: when a termination signal was recorded, writes its FATAL entry and throws the code
// 128 + the signal number.
void ThrowIfTerminated(DiagnosticsLog* log);

// Every loop that may run long (iterations, sweeps, passes, sub-steps, waits) notices a stop request within
// about a second, so that a batch system's SIGTERM or a user's Ctrl-C is answered while the run is still
// inside one step. StopRequested is cheap (two integer reads): a loop tests it per iteration or per block
// of rows.
bool StopRequested();
// Only a termination signal: what a parallel row loop tests to skip the rows it has not begun (the run ends
// after the loop, so its half-done grids are never used). A Ctrl-C does not skip rows, since its menu may
// answer "continue".
inline bool TerminationRequested() { return PendingTerminationSignal() != 0; }
// At a safe point of a long loop (the main thread, outside a parallel region): a termination signal ends
// the run (ThrowIfTerminated), a pending Ctrl-C is answered with the menu the running application installed
// in its SignalTarget (without one it waits for the start of the next step).
void AnswerStopRequest(DiagnosticsLog* log);
