// The exit status of the process for a code that ended a run. A process status holds eight bits: codes
// 1 to 255 are their own status; the codes above 255 have statuses of their own that no other code uses
// (the low eight bits would make 1031 look like 7, "all zone cells NODATA"). The FATAL entry keeps the full
// code. README.md holds the table.
#pragma once

#include <span>

#include "framework/diaglog.h"

struct MappedExitStatus {
  int code;    // a code above 255
  int status;  // its exit status
};

// Every code above 255 that the model throws, with its status.
std::span<const MappedExitStatus> MappedExitStatuses();

// Status of an exception that is no code of the model (std::bad_alloc and the like); a model that reports
// one through its error code reports its code, the same number.
inline constexpr int kUnexpectedExceptionStatus = kUnexpectedExceptionCode;
// Status of a code that is neither 1..255 nor listed: 0 and below must not look like success.
inline constexpr int kUnlistedCodeStatus = 251;

// The exit status of a code thrown by a run.
int ExitStatusOfCode(int code);

// Code of a diagnostics file that was created but can no longer be written (disk full, write error).
inline constexpr int kDiagnosticsLostCode = 321;
// Statuses of the ends of a run by Ctrl-C and signals. A signal that ends a run has the status the shell
// gives a process killed by it (128 + the signal number), as the arithmetic trap has 136.
inline constexpr int kCancelledNowStatus = 98;           // "cancel now", or a menu that cannot be answered
inline constexpr int kCancelledNextIntervalStatus = 99;  // a normal end after "cancel with next interval"
inline constexpr int kHangupStatus = 129;                // SIGHUP: the run ends as with "cancel now"
inline constexpr int kCtrlCInLastStepStatus = 130;       // a normal end; a Ctrl-C of the last step was not answered
inline constexpr int kTerminateStatus = 143;             // SIGTERM: the run ends as with "cancel now"

// The first line of the run's status file for its exit status: "finished" when every output of the run was
// written (0, 99, 130), "cancelled" for "cancel now" and the signals that end a run like it, else "failed".
const char* RunStateOfStatus(int exitStatus);
