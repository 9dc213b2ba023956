#include "driver/common/program.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "driver/common/exitstatus.h"
#include "framework/diaglog.h"
#include "framework/signals.h"

namespace {

// A run that ended with a fatal code is not ended: the process stops without the objects' destructors,
// which would write the buffered rows of a run that did not finish. Kept here so that it stays reachable.
ApplicationCore* abandonedRun = nullptr;

void WriteBanner(DiagnosticsLog& log, const char* versionText) {
  std::string version = versionText;
  std::erase(version, '$');
  log << std::string(76, '-') << "[end-entry]";
  log << "Tavrel-Zemb (OpenMP) " << "[end-entry]";
  log << "64-bit Version on Linux " << "[end-entry]";
  log << "Version: " << version << "[end-entry]";
  log << "distributed hydrological model: water balance and runoff of a river basin on a raster of cells\n"
      << std::string(75, '-') << "[end-entry]";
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
  SetSignalTarget(nullptr);
  int status = 0;
  // An exception that is no code of the model (std::bad_alloc and the like) ends the process as a code
  // does: one FATAL entry naming it, the diagnostics file closed, a failure status.
  auto unexpected = [&](const char* what) {
    SetSignalTarget(nullptr);
    try {  // out of memory, even the entries may fail: the file is closed all the same
      *log << "FATAL: unexpected exception caught at top level: " << what << "[end-entry]";
      *log << "FATAL: Program aborted with exit status " << kUnexpectedExceptionStatus << "[end-entry]";
    } catch (...) {
    }
    delete log;
    return kUnexpectedExceptionStatus;
  };
  try {
    WriteBanner(*log, program.version);
    if (argc < 2) {
      program.writeUsage(*log);
      throw 2;
    }
    for (int i = 1; i < argc; ++i) {
      if (i == filePosition || i == levelPosition || (program.isOption && program.isOption(argv[i]))) continue;
      std::unique_ptr<ApplicationCore> app = program.build(log, argc, argv, i);
      SetSignalTarget(app->Signals());
      status = 0;
      std::signal(SIGINT, OnCtrlC);
      if (program.handleFloatingPointErrors) InstallFloatingPointHandler();
      try {
        status = app->run();
        app->ClearMemory();
      } catch (...) {
        SetSignalTarget(nullptr);
        abandonedRun = app.release();
        throw;
      }
      SetSignalTarget(nullptr);
      app.reset();
    }
    *log << "exitcode " << status << "[end-entry]";
    *log << "o.k.\n\nthe end." << "[end-entry]";
  } catch (int code) {
    SetSignalTarget(nullptr);
    // The entries keep the full code; a code above 255 ends with a status of its own (README.md).
    const int exitStatus = ExitStatusOfCode(code);
    *log << std::string("FATAL: ") + program.topLevelExceptionWord << code << " caught at top level!" << "[end-entry]";
    *log << "FATAL: Program aborted with exit code " << code;
    if (exitStatus != code) *log << " (exit status " << exitStatus << ")";
    *log << "[end-entry]";
    delete log;
    return exitStatus;
  } catch (const std::exception& e) {
    return unexpected(e.what());
  } catch (...) {
    return unexpected("of an unknown type");
  }
  delete log;
  return status;
}
