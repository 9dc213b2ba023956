// Ctrl-C never interrupts the model: the handler only records it, and the time loop answers it with a
// menu at a safe point. The handlers are installed once, first thing in main, and stay in place: a reader
// or writer that set SIGINT to be ignored or to its default action lost a Ctrl-C or let it end the
// process without its status file.
#pragma once

#include <csignal>

// What the handlers may touch of the running application. The application installs it as it is made, so
// that a Ctrl-C during its set-up reaches it, and clears it before it is deleted, so a signal between two
// runs touches no application.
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

// Null: no application is current. A Ctrl-C that came while none was (the program starting, a run being
// built, between two runs) is kept and handed to the next application installed.
void SetSignalTarget(const SignalTarget* target);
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

// SIGTERM and SIGHUP (a batch system ending a job, a closed terminal) never interrupt the model either:
// the handler records the signal, and the run ends at its next safe point (a set-up stage, a step, a
// sub-step, a poll of the coupling wait) as with "cancel now", with its FATAL entry, its tables flushed
// and the status 128 + the signal number. SIGPIPE (standard output closed by its reader) and SIGXFSZ (the
// file size limit) are ignored, so that the write that meets them fails and is reported as a write error
// by its writer instead of ending the process without a word.
//
// Installs the handlers of SIGINT (OnCtrlC), SIGTERM and SIGHUP and releases the signals HoldStopSignals
// held, so that one that came meanwhile is recorded now. A stop signal that the process was started with
// ignored (nohup, a background job of a script) stays ignored.
void InstallSignalHandlers();
// First thing in main: SIGINT, SIGTERM and SIGHUP are held (blocked) until InstallSignalHandlers, so that
// one that comes while the program starts itself again (parallel::ChooseWaitPolicy) stays pending for the
// program started again instead of ending the process with no status file.
void HoldStopSignals();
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
