#include "driver/entry.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "framework/signals.h"

namespace {

constexpr const char* kVersion = "Richards, version 1.0, last change 2026-12-14, built " __DATE__ " " __TIME__;

// The usage text as one FATAL entry and the help on the dump options as one INFO entry.
void WriteUsage(DiagnosticsLog& log) {
  log << "FATAL: \nusage: tavrelrz[o]<32|64>|tavrelmpi64 <1-st cntrl-file> [<2-nd cntrl-file> ... [n-th cntrl-file]] "
         "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]] [-dumpmode "
         "[-closeAfterDump|-repairAfterDump]]\n"
      << "[end-entry]";
  log << "INFO: \n-dumpmode: if soil moisture or soil temperatures or hydraulic head (all in Richards approach only) "
         "leave the expected range, a dumpfile is written containing the actual internal registers (can be used "
         "for debugging) "
      << "\n-closeAfterDump: Tavrel stops the program execution immediately (usefull to prevent the hard disk from "
         "beeing filled up with dumpfiles)"
      << "\n-repairAfterDump: let Tavrel try to repair the unexpected results, e.g. a soil temperature that is "
         "higher or lower than that of both neighboring soil layers will be set to the maxumum/minimum of the "
         "neighboring layers etc. Although the error is repaired it may well happen that the hard disk is flooded "
         "with other dump files."
      << "[end-entry]";
}

void WriteBanner(DiagnosticsLog& log) {
  std::string version = kVersion;
  std::erase(version, '$');
  log << std::string(76, '-') << "[end-entry]";
  log << "Tavrel-Zemb (OpenMP) " << "[end-entry]";
  log << "64-bit Version on Linux " << "[end-entry]";
  log << "Version: " << version << "[end-entry]";
  log << "distributed hydrological model: water balance and runoff of a river basin on a raster of cells\n"
      << std::string(75, '-') << "[end-entry]";
}

bool IsDumpOption(const char* arg) {
  return std::strstr(arg, "-dumpmode") || std::strstr(arg, "-closeAfterDump") || std::strstr(arg, "-repairAfterDump");
}

}  // namespace

int RunTavrelrzo(int argc, char** argv) {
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
    return code;  // no log: the process ends with the code alone
  }
  SetSignalTarget(nullptr);
  int status = 0;
  try {
    WriteBanner(*log);
    if (argc < 2) {
      WriteUsage(*log);
      throw 2;
    }
    for (int i = 1; i < argc; ++i) {
      if (i == filePosition || i == levelPosition || IsDumpOption(argv[i])) continue;
      auto app = std::make_unique<ModellApplication>(log, argc, argv, i);
      SetSignalTarget(app->Signals());
      status = 0;
      std::signal(SIGINT, OnCtrlC);
      std::signal(SIGFPE, OnFloatingPointError);
      status = app->run();
      app->ClearMemory();
      SetSignalTarget(nullptr);
      app.reset();
    }
    *log << "exitcode " << status << "[end-entry]";
    *log << "o.k.\n\nthe end." << "[end-entry]";
  } catch (int code) {
    SetSignalTarget(nullptr);
    *log << "FATAL: Exception " << code << " caught at top level!" << "[end-entry]";
    *log << "FATAL: Program aborted with exit code " << code << "[end-entry]";
    delete log;
    return code;
  }
  delete log;
  return status;
}
