// The exit status of the process for a code that ended a run. A process status holds eight bits: codes
// 1 to 255 are their own status; the codes above 255 have statuses of their own that no other code uses
// (the low eight bits would make 1031 look like 7, "all zone cells NODATA"). The FATAL entry keeps the full
// code. README.md holds the table.
#pragma once

#include <span>

struct MappedExitStatus {
  int code;    // a code above 255
  int status;  // its exit status
};

// Every code above 255 that the model throws, with its status.
std::span<const MappedExitStatus> MappedExitStatuses();

// Status of an exception that is no code of the model (std::bad_alloc and the like).
inline constexpr int kUnexpectedExceptionStatus = 250;
// Status of a code that is neither 1..255 nor listed: 0 and below must not look like success.
inline constexpr int kUnlistedCodeStatus = 251;

// The exit status of a code thrown by a run.
int ExitStatusOfCode(int code);
