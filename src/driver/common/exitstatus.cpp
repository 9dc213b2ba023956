#include "driver/common/exitstatus.h"

namespace {

// Statuses in ranges that no code of 1..255 uses (161..186, 230..248) and that the shell does not give
// a meaning of its own (126 and above up to 128 + the signal numbers).
constexpr MappedExitStatus kMapped[] = {
    {300, 230},  {301, 231},  {302, 232},  {303, 233},                // routing: connections of descriptions
    {311, 234},  {312, 235},                                          // multilayer land-use codes
    {320, 236},                                                       // no diagnostics file
    {321, 237},                                                       // diagnostics file not writable
    {400, 240},  {401, 241},  {402, 242},  {403, 243},                // silting-up formulas
    {404, 244},  {405, 245},  {406, 246},  {407, 247},  {408, 248},   // snow slides parameters
    {1001, 161}, {1002, 162}, {1003, 163}, {1004, 164}, {1005, 165},  // external coupling
    {1006, 166}, {1007, 167}, {1008, 168},                            // special output
    {1009, 169},                                                      // coupling with several processes
    {1030, 170}, {1031, 171}, {1035, 175},                            // response units, SpinUp
    {1040, 180},                                                      // pre-SpinUp without heat transfer
    {1041, 181},                                                      // layered snow without heat transfer
    {1050, 185},                                                      // grid-list input without a grid
    {1061, 186},                                                      // dump-mode argument
};

}  // namespace

std::span<const MappedExitStatus> MappedExitStatuses() { return kMapped; }

int ExitStatusOfCode(int code) {
  if (code >= 1 && code <= 255) return code;
  for (const MappedExitStatus& m : kMapped)
    if (m.code == code) return m.status;
  return kUnlistedCodeStatus;
}

const char* RunStateOfStatus(int exitStatus) {
  switch (exitStatus) {
    case 0:
    case kCancelledNextIntervalStatus:
    case kCtrlCInLastStepStatus:
      return "finished";
    case kCancelledNowStatus:
    case kHangupStatus:
    case kTerminateStatus:
      return "cancelled";
    default:
      return "failed";
  }
}
