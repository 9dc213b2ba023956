// The program entry both programs share: the diagnostics options, the one log of the process, the banner,
// and one model run per control file named on the command line, in the given order.
#pragma once

#include <memory>

#include "driver/common/appcore.h"

class DiagnosticsLog;

struct ProgramDescription {
  const char* version;                     // the version line of the banner ("$" characters are removed)
  void (*writeUsage)(DiagnosticsLog& log);  // the usage text, written when no argument is given
  // Arguments that are options of the program rather than control files (besides the diagnostics options).
  bool (*isOption)(const char* argument);
  bool handleFloatingPointErrors;   // installs the SIGFPE handler for its runs
  const char* topLevelExceptionWord;  // the word of the entry "FATAL: <word><code> caught at top level!"
  // Builds the run of the control file argv[index]; throws the integer code of a failure.
  std::unique_ptr<ApplicationCore> (*build)(DiagnosticsLog* log, int argc, char** argv, int index);
  // The program's loops include the soil columns (the banner names their share of the threads).
  bool soilColumns = true;
};

// Returns the exit status: the Ctrl-C state of the last run, or the status of the integer code of the first
// fatal error (ExitStatusOfCode), or kUnexpectedExceptionStatus for any other exception that escapes a run.
int RunProgram(int argc, char** argv, const ProgramDescription& program);
