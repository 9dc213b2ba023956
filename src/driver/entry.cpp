/*
 * Supplies the shared RunProgram with the parts specific to the Richards program. With no argument
 * RunProgram calls back the usage text; otherwise it skips dump options and has Build make one
 * ModellApplication per control file. The dump options themselves are read later from the same
 * argv, in ModellApplication::Init.
 */
#include "driver/entry.h"

#include <cstring>

#include "driver/common/program.h"
#include "driver/modapuzr.h"
#include "framework/diaglog.h"

namespace {

// The date and time are those of compiling this source file, so relinking alone leaves them
// unchanged.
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

// Matches anywhere in the argument, as ReadDumpOptions does, so "-dumpmode:20" with its count is
// also kept from being run as a control file.
bool IsDumpOption(const char* arg) {
  return std::strstr(arg, "-dumpmode") || std::strstr(arg, "-closeAfterDump") || std::strstr(arg, "-repairAfterDump");
}

std::unique_ptr<ApplicationCore> Build(DiagnosticsLog* log, int argc, char** argv, int index) {
  return std::make_unique<ModellApplication>(log, argc, argv, index);
}

}  // namespace

int RunTavrelrzo(int argc, char** argv) {
  // The word ends in a space because the code follows directly: "Exception 18 caught at top
  // level!".
  static const ProgramDescription kProgram{kVersion, WriteUsage, IsDumpOption, true, "Exception ", Build};
  return RunProgram(argc, argv, kProgram);
}
