#include "driver/common/program.h"

#include <omp.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver/common/exitstatus.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/runstatus.h"
#include "framework/signals.h"
#include "framework/waitpolicy.h"

namespace {

// A run that ended early is not ended: its buffered rows are written (AbandonRun) and the process stops
// without the objects' destructors, which would write outputs of the end of a run that did not finish.
// Kept here so that it stays reachable: volatile, since the optimiser drops a store to a static variable
// that nothing reads, and the leak checker of the sanitizer build then reported the run as lost.
ApplicationCore* volatile abandonedRun = nullptr;

void WriteBanner(DiagnosticsLog& log, const char* versionText, bool soilColumns) {
  std::string version = versionText;
  std::erase(version, '$');
  log << std::string(76, '-') << "[end-entry]";
  log << "Tavrel-Zemb (OpenMP) " << "[end-entry]";
  log << "64-bit Version on Linux " << "[end-entry]";
  log << "Version: " << version << "[end-entry]";
  log << "distributed hydrological model: water balance and runoff of a river basin on a raster of cells\n"
      << std::string(75, '-') << "[end-entry]";
  // How the loops' threads wait decides how a run fares beside other work (README, Threads).
  log << "OpenMP: at most " << omp_get_max_threads() << " threads, " << parallel::WaitPolicyText() << "; "
      << parallel::ThresholdsText(soilColumns) << "[end-entry]";
}

// The control files the process has started, each with the count of WARNING entries written before it.
using RunStarts = std::vector<std::pair<std::string, long>>;

std::string Counted(long n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The last line of the process, whichever way it ends: the WARNINGs among its lines of progress are
// counted (per control file when there were several) and the file that keeps them is named.
void WriteWarningCount(DiagnosticsLog& log, const RunStarts& runs) {
  const long warnings = log.EntriesOfLevel(DiagnosticsLog::WARNING);
  const long errors = log.EntriesOfLevel(DiagnosticsLog::ERROR);
  std::string text = "INFO: " + Counted(warnings, "WARNING");
  if (errors > 0) text += " and " + Counted(errors, "ERROR");
  text += " in this run";
  if (runs.size() > 1) {
    text += " (";
    for (size_t k = 0; k < runs.size(); ++k) {
      const long end = k + 1 < runs.size() ? runs[k + 1].second : warnings;
      text += (k > 0 ? ", " : "") + runs[k].first + ": " + std::to_string(end - runs[k].second);
    }
    text += ")";
  }
  text += "; diagnostics file: " + log.fileName();
  if (log.highestLevel() == DiagnosticsLog::FATAL) text += " (FATAL entries only: -diaglevel:FATAL)";
  if (log.highestLevel() == DiagnosticsLog::ERROR) text += " (FATAL and ERROR entries only: -diaglevel:ERROR)";
  log << text.c_str() << "[end-entry]";
}

// A run of one control file that ends early: its rows are written, its status file says how it ended,
// and its objects are left as they are. The exception goes on to the top level.
[[noreturn]] void LeaveRun(std::unique_ptr<ApplicationCore>& app, int exitStatus) {
  SetSignalTarget(nullptr);
  // The end state goes first: its files may fill the disk the rows still have to reach (a failed write of
  // the end state costs only the end state).
  app->DiscardEndState();
  app->AbandonRun();
  app->EndRun(exitStatus);
  abandonedRun = app.release();
  throw;
}

// A line of a FATAL entry that only frames it: dashes, equals signs, "!!! ERROR !!!", "---error---".
bool FramingLine(const std::string& line) {
  std::string rest;
  for (const char ch : line)
    if (!std::isspace(static_cast<unsigned char>(ch)) && !std::strchr("-=*!#_:", ch))
      rest += char(std::tolower(static_cast<unsigned char>(ch)));
  return rest.empty() || rest == "error" || rest == "fatalerror";
}

// The reason the console's last lines repeat: the entry that gave it (the first FATAL entry, or the error
// entry before a FATAL entry that only passes the failure on) without its framing lines and blank lines,
// so that "The run failed: " is followed by what went wrong, not by a line of dashes.
std::string FatalReason(const std::string& entry) {
  std::string reason;
  size_t start = 0;
  while (start <= entry.size()) {
    size_t end = entry.find('\n', start);
    if (end == std::string::npos) end = entry.size();
    std::string line = entry.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!FramingLine(line)) reason += (reason.empty() ? "" : "\n") + line.substr(line.find_first_not_of(" \t"));
    start = end + 1;
  }
  return reason.empty() ? entry : reason;
}

// The end of the process when its diagnostics file cannot take its entries: the console says so.
int DiagnosticsLost(DiagnosticsLog* log) {
  const int status = ExitStatusOfCode(kDiagnosticsLostCode);
  *log << "FATAL: the diagnostics file " << log->fileName()
       << " cannot be written (disk full or a write error): its entries are lost" << "[end-entry]";
  *log << "FATAL: Program aborted with exit code " << kDiagnosticsLostCode << " (exit status " << status << ")"
       << "[end-entry]";
  delete log;
  return status;
}

}  // namespace

int RunProgram(int argc, char** argv, const ProgramDescription& program) {
  // Only the last of each diagnostics option counts; an earlier one is taken for a control file.
  std::string diagFile;
  int level = DiagnosticsLog::DEBUG;
  int filePosition = 0, levelPosition = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-diaglevel:", 11) == 0) {
      level = DiagnosticsLog::LevelFromWord(argv[i] + 11);
      levelPosition = i;
    } else if (std::strncmp(argv[i], "-diagfile:", 10) == 0) {
      diagFile = argv[i] + 10;
      filePosition = i;
    }
  }

  DiagnosticsLog* log = nullptr;
  try {
    log = new DiagnosticsLog(diagFile, level);
  } catch (int code) {
    return ExitStatusOfCode(code);  // no log: the process ends with the code alone
  } catch (const std::bad_alloc&) {
    return kUnexpectedExceptionStatus;
  }
  // A file that takes no entry (a full disk, /dev/full) is no diagnostics file: nothing is run. A run
  // named on the command line still goes as far as its status file, so that it says the run failed (the
  // set-up ends it there with kDiagnosticsLostCode); without one the process ends here.
  if (log->FileFailed() && argc < 2) return DiagnosticsLost(log);
  SetSignalTarget(nullptr);
  InstallSignalHandlers();  // in place since the start of main; here for a caller that is no main
  int status = 0;
  // An exception that is no code of the model (std::bad_alloc and the like) ends the process as a code
  // does: one FATAL entry naming it, the diagnostics file closed, a failure status.
  RunStarts runs;
  auto unexpected = [&](const char* what) {
    SetSignalTarget(nullptr);
    try {  // out of memory, even the entries may fail: the file is closed all the same
      *log << "FATAL: unexpected exception caught at top level: " << what << "[end-entry]";
      *log << "FATAL: Program aborted with exit status " << kUnexpectedExceptionStatus << "[end-entry]";
      WriteWarningCount(*log, runs);
    } catch (...) {
    }
    delete log;
    return kUnexpectedExceptionStatus;
  };
  try {
    WriteBanner(*log, program.version, program.soilColumns);
    if (argc < 2) {
      program.writeUsage(*log);
      throw 2;
    }
    for (int i = 1; i < argc; ++i) {
      if (i == filePosition || i == levelPosition || (program.isOption && program.isOption(argv[i]))) continue;
      // A signal that came before this run (or after the status file of the one before) is answered at the
      // first safe point of its set-up, once its status file exists, so that the file says how it ended.
      runs.emplace_back(argv[i], log->EntriesOfLevel(DiagnosticsLog::WARNING));
      std::unique_ptr<ApplicationCore> app = program.build(log, argc, argv, i);
      status = 0;
      if (program.handleFloatingPointErrors) InstallFloatingPointHandler();
      try {
        ThrowIfTerminated(log);
        status = app->run();
        app->ClearMemory();
        // A signal while the end of the run was written is answered here, before its end state is put into
        // place: SIGTERM and SIGHUP end the run as cancelled and its end state is removed; a Ctrl-C finds
        // every step done, as one in the last step does. One that comes later finds the run complete.
        ThrowIfTerminated(log);
        app->CommitEndState();
        if (status == 0 && app->ctrlCState == 1) status = 1;
        if (status == 1) {
          // The menu of a Ctrl-C in the last step or the end never came: the run ended normally all the same.
          *log << "WARNING: Ctrl-C was pressed during the last step or the end of the run: the run ended "
                  "normally before its menu could be shown"
               << "[end-entry]";
          status = kCtrlCInLastStepStatus;
        }
        ThrowIfLogFailed(log);
        // The status file is written last: it is the sign that the run finished.
        const RunStatusFile::Ending ending = app->EndRun(status);
        if (!ending.written && ending.code == 18)
          ThrowFatal(log, 18, "FATAL: write error ", ending.path, ": ", ending.reason);
        if (!ending.written) ThrowFatal(log, kCannotWriteCode, "FATAL: the status file of the run cannot be written");
      } catch (const RunCancelled& cancel) {
        LeaveRun(app, cancel.status);
      } catch (int code) {
        LeaveRun(app, ExitStatusOfCode(code));
      } catch (...) {
        LeaveRun(app, kUnexpectedExceptionStatus);
      }
      SetSignalTarget(nullptr);
      app.reset();
    }
    *log << "exitcode " << status << "[end-entry]";
    *log << "o.k.\n\nthe end." << "[end-entry]";
    WriteWarningCount(*log, runs);
  } catch (const RunCancelled& cancel) {
    // "Cancel now" ends the process without the entries of a failure.
    SetSignalTarget(nullptr);
    WriteWarningCount(*log, runs);
    std::cout.flush();
    delete log;
    return cancel.status;
  } catch (int code) {
    SetSignalTarget(nullptr);
    // The entries keep the full code; a code above 255 ends with a status of its own (README.md).
    const int exitStatus = ExitStatusOfCode(code);
    const std::string reason = FatalReason(log->FailureReason());
    *log << std::string("FATAL: ") + program.topLevelExceptionWord << code << " caught at top level!" << "[end-entry]";
    // The reason stood many lines above among the entries of the set-up; the console ends with it.
    if (!reason.empty()) log->ConsoleLine("The run failed: " + reason);
    *log << "FATAL: Program aborted with exit code " << code;
    if (exitStatus != code) *log << " (exit status " << exitStatus << ")";
    *log << "[end-entry]";
    WriteWarningCount(*log, runs);
    delete log;
    return exitStatus;
  } catch (const std::exception& e) {
    return unexpected(e.what());
  } catch (...) {
    return unexpected("of an unknown type");
  }
  // The file is complete only once its end is written: a run whose entries are lost is no success.
  if (!log->Close()) return DiagnosticsLost(log);
  delete log;
  return status;
}
