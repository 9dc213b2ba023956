/*
 * Describes this program to the shared driver: RunProgram gets the version text, the usage writer
 * and a factory for one model run in a single record, and calls back through it.
 */
#include <memory>

#include "driver/common/program.h"
#include "framework/diaglog.h"
#include "topmodel/app/modappli.h"

namespace {

constexpr const char* kVersion = "TOPMODEL, version 1.0, last change 2026-12-14, built " __DATE__ " " __TIME__;

void WriteUsage(DiagnosticsLog& log) {
  log << "FATAL: \nusage: tavreltk[o]<32|64> <1st cntrl-file> [<2nd cntrl-file> ... [n-th cntrl-file]] "
         "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]]\n"
      << "[end-entry]";
}

std::unique_ptr<ApplicationCore> Build(DiagnosticsLog* log, int argc, char** argv, int index) {
  // The constructor does the whole set-up and throws an integer code on failure, so a returned
  // object is fully built.
  return std::make_unique<tavreltkz::ModellApplication>(log, argc, argv, index);
}

}  // namespace

// No dump options and no floating-point-error handler: every other argument is a control file.
int RunTavreltkz(int argc, char** argv) {
  static const ProgramDescription kProgram{kVersion, WriteUsage, nullptr, false, "Execption ", Build, false};
  return RunProgram(argc, argv, kProgram);
}
