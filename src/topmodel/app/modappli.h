// One model run of tavreltkz for one control file: the chain the two programs share, then the
// TOPMODEL-type soil model (built as its infiltration-excess model), routing and special output; the time
// loop with its Ctrl-C menu, and the end of the run in the order the state file needs. The program has no
// sub-steps, no tracers, no external coupling, no SpinUp and no dump options.
#pragma once

#include <istream>
#include <memory>

#include "driver/common/appcore.h"

class infiltrationsmodellklasse;

namespace tavreltkz {

class ModellApplication : public ApplicationCore {
public:
  // Constructs the whole run for the control file argv[argIndex]; throws the integer code of a failure
  // (after the entry "FATAL: exceptions in ModellApplication::init() caught!"). `menuInput` answers the
  // Ctrl-C menu (standard input in the program).
  ModellApplication(DiagnosticsLog* log, int argc, char** argv, int argIndex, std::istream* menuInput = nullptr);
  ~ModellApplication() override;

  // The soil model: the infiltration-excess model on top of the TOPMODEL-type water balance.
  std::unique_ptr<infiltrationsmodellklasse> soil;

protected:
  void Step(long h, long d, long m, long y) override;
  std::vector<teilmodellklasse*> OwnSubmodels() override;
  std::vector<std::function<void()>> OwnFlushes() override;
  std::vector<teilmodellklasse*> TracerCarriers() override;
  void WriteSoilStateBlocks(bool started) override;
  std::vector<modelobject*> ModulesInDeletionOrder() override;
  void ReleaseOwnObjects() override;
  void ClaimOwnOutputs(const formednames::RunDates& dates) override;

private:
  void Init(int argc, char** argv, int argIndex);
};

}  // namespace tavreltkz

// The program entry of tavreltkz as a function; returns the exit status.
int RunTavreltkz(int argc, char** argv);
