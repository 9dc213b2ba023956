// One model run of tavrelrzo for one control file: builds and wires every sub-model, runs the time loop
// with the Ctrl-C menu and SpinUp, and ends the run in the order the state file needs.
#pragma once

#include <csignal>
#include <ctime>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "driver/common/appcore.h"
#include "driver/stepwork.h"

class siltingupclass;
class unsatzonmodellklasse;
class surfaceroutingclass;
class irrigationclass;
class gwflowclass;

// The semaphore file of the coupling: written under a temporary name beside `name` (a TemporaryFile), then
// renamed onto it; a file that cannot be written or renamed ends the run with the write error, so that the
// other model is never left waiting for a file that will not come.
void WriteSemaphore(DiagnosticsLog* log, const char* name, const char* content);

// The coupling wait: polls until `path` can be opened, pausing with `pause` between the polls. Only a new
// Ctrl-C (state 1) brings up the menu, answered by `answer`: 2 cancels now (throws 98), any other answer
// goes on waiting with the state back at 0. A pending "cancel with next interval" (99) is left as it is.
int WaitForSemaphore(DiagnosticsLog* log, volatile std::sig_atomic_t& ctrlCState, const char* path,
                     const std::function<int()>& answer, const std::function<void()>& pause);

class ModellApplication : public ApplicationCore {
public:
  // Constructs the whole run for the control file argv[argIndex]; throws the integer code of a failure
  // (after the entry "FATAL: exceptions in ModellApplication::init() caught!"). `menuInput` answers the
  // Ctrl-C menus (standard input in the program).
  ModellApplication(DiagnosticsLog* log, int argc, char** argv, int argIndex, std::istream* menuInput = nullptr);
  ~ModellApplication() override;

  // Busy-waits until the processor clock has advanced by `ticks`; returns the last reading.
  virtual std::clock_t Delay(std::clock_t ticks);
  // Waits until the file can be opened; 1 once it exists; throws 98 when the user cancels.
  virtual int WaitForFile(const char* path, std::clock_t ticks);
  // Tells a coupled model that this model's exchange files are ready: written under a temporary name,
  // then moved to `name` in one step.
  void WriteSemaphoreFile(const char* name, const char* content);

  // ---- members of this program's time loop and end of run (the shared ones are ApplicationCore's) ----
  int64_t couplingHour = -1, couplingDay = -1, couplingMonth = -1, couplingYear = -1;
  char couplingInterval = 'I';
  int32_t doTemperaturePreSpinUp = 0, repeatCount = 0;
  int32_t spinUpPass = 1;  // 1..repeatCount
  int32_t dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  int64_t maxDumpFiles = 0;

  // Called after every soil sub-step with its number (1..n), when groundwater has written the exchange of
  // the next, and at the end of every step with 0; the grids then hold what that sub-step or step left.
  // A test follows the water of a run through it.
  std::function<void(int)> observer;

  std::unique_ptr<siltingupclass> siltingUp;
  std::unique_ptr<unsatzonmodellklasse> unsatzone;
  std::unique_ptr<surfaceroutingclass> surfaceRouting;
  std::unique_ptr<irrigationclass> irrigation;
  std::unique_ptr<gwflowclass> groundwater;

protected:
  void BeginRun() override;
  void Step(long h, long d, long m, long y) override;
  void EndOfPeriod() override;
  std::vector<teilmodellklasse*> OwnSubmodels() override;
  std::vector<std::function<void()>> OwnFlushes() override;
  std::vector<teilmodellklasse*> TracerCarriers() override;
  void WriteSoilStateBlocks(bool started) override;
  std::vector<modelobject*> ModulesInDeletionOrder() override;
  void ReleaseOwnObjects() override;
  void ClaimOwnOutputs(const formednames::RunDates& dates) override;

private:
  void Init(int argc, char** argv, int argIndex);
  void ReadDumpOptions(int argc, char** argv);
  // Start of a coupling interval: wait for the other model's semaphore and read its grids.
  void CouplingStartOfStep(long h, long d, long m, long y);
  // End of a step: write the exchange files at the end of an interval, else accumulate.
  void CouplingEndOfStep();
  void RunPreSpinUp();
  // The models' counters of work since the start of the run, and the step's record of them: at each
  // progress report a line says what the slowest step since the last one did.
  StepWork::Counts WorkCounts();
  void ReportStepWork(long h, long d, long m, long y);
  StepWork stepWork_;
};
