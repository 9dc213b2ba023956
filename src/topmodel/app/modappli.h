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

  // Runs until every meteorological input has reached its end (one step without inputs); returns the
  // Ctrl-C state: 0, 99 after "cancel with next interval", 1 after a Ctrl-C in the last step.
  int run() override;
  // Flushes every buffered output, lets routing, the soil model and snow write the state file in this
  // order, and deletes every object.
  void ClearMemory() override;
  // The buffered statistics and output files of every model: at the end of a run (also one that ends
  // early), every kFlushSeconds and on request by Ctrl-C.
  void FlushOutputs(bool keepGoing) override;

  // The soil model: the infiltration-excess model on top of the TOPMODEL-type water balance.
  std::unique_ptr<infiltrationsmodellklasse> soil;

private:
  void Init(int argc, char** argv, int argIndex);
  void Step();
  // The Ctrl-C menu; returns only when the run goes on (answer 2 throws 98).
  void AnswerCtrlC();
  int ReadMenuAnswer();
};

}  // namespace tavreltkz

// The program entry of tavreltkz as a function; returns the exit status.
int RunTavreltkz(int argc, char** argv);
