// One model run of tavrelrzo for one control file: builds and wires every sub-model, runs the time loop
// with the Ctrl-C menu and SpinUp, and ends the run in the order the state file needs.
#pragma once

#include <csignal>
#include <ctime>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/specout.h"
#include "driver/submodel/teilmod.h"
#include "framework/responseunit.h"
#include "framework/signals.h"
#include "framework/zonetypes.h"
#include "setup/defltuzr.h"
#include "setup/tracerini.h"

class meteointerpol;
class precicorrclass;
class RegionalSuperposition;
class expokorrklasse;
class verdunstungsmodellklasse;
class schneemodellklasse;
class interzeptionsmodellklasse;
class siltingupclass;
class unsatzonmodellklasse;
class surfaceroutingclass;
class irrigationclass;
class gwflowclass;
class abflussmodellklasse;

// The semaphore file of the coupling: written under a temporary name in the working directory, then moved
// to `name` (also across file systems); a file that cannot be written or moved ends the run with the
// write error, so that the other model is never left waiting for a file that will not come.
void WriteSemaphore(DiagnosticsLog* log, const char* name, const char* content);

class ModellApplication : public memory_handling {
public:
  // Constructs the whole run for the control file argv[argIndex]; throws the integer code of a failure
  // (after the entry "FATAL: exceptions in ModellApplication::init() caught!"). `menuInput` answers the
  // Ctrl-C menus (standard input in the program).
  ModellApplication(DiagnosticsLog* log, int argc, char** argv, int argIndex, std::istream* menuInput = nullptr);
  ~ModellApplication() override;
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

  // The time loop; returns the Ctrl-C state at its end (0, 99 after "cancel with next interval", 1 when a
  // Ctrl-C arrived in the last step and was not answered).
  virtual int run();
  // Ends the run: flushes buffers, writes the state file in its order, releases and deletes everything.
  virtual void ClearMemory();
  // Busy-waits until the processor clock has advanced by `ticks`; returns the last reading.
  virtual std::clock_t Delay(std::clock_t ticks);
  // Waits until the file can be opened; 1 once it exists; throws 98 when the user cancels.
  virtual int WaitForFile(const char* path, std::clock_t ticks);
  // Tells a coupled model that this model's exchange files are ready: written under a temporary name,
  // then moved to `name` in one step.
  void WriteSemaphoreFile(const char* name, const char* content);

  // What the signal handlers reach through the current-application pointer.
  const SignalTarget* Signals() const { return &signalTarget; }
  volatile std::sig_atomic_t ctrlCState = 0;

  // ---- members used by the time loop and the end of the run ----
  int32_t completed = 0;
  DiagnosticsLog* log;
  std::istream* menuInput;
  int64_t couplingHour = -1, couplingDay = -1, couplingMonth = -1, couplingYear = -1;
  char couplingInterval = 'I';
  long hour = 0, day = 0, month = 0, year = 0;
  int16_t endFlag = 0;
  int32_t interceptionMethod = 0;
  bool interceptionFirst = false;
  std::string controlFileName;
  std::string compiledControlFile;
  std::vector<GridEntry> registry;
  std::vector<StatRegistryEntry> statRegistry;
  SetupSettings settings;
  int32_t substeps = 1;
  int32_t spinUpSwitch = 0, doTemperaturePreSpinUp = 0, repeatCount = 0;
  // Response units of a SpinUp (entry 0 a placeholder); every model object gets a pointer to it.
  ResponseUnitTable responseUnits;
  int tracerCount = 0;
  tracer_info_table* tracerTable = nullptr;
  int32_t dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  int64_t maxDumpFiles = 0;

  std::unique_ptr<defaultini> setup;
  std::vector<std::unique_ptr<meteointerpol>> inputs;  // index 0..n-1 in [meteo_names] order
  std::unique_ptr<tracer_ini_class> tracers;
  std::unique_ptr<RegionalSuperposition> superposition;
  std::unique_ptr<precicorrclass> precipitationCorrection;
  std::unique_ptr<expokorrklasse> radiationCorrection;
  std::unique_ptr<verdunstungsmodellklasse> evapotranspiration;
  std::unique_ptr<schneemodellklasse> snow;
  std::unique_ptr<interzeptionsmodellklasse> interception;
  std::unique_ptr<siltingupclass> siltingUp;
  std::unique_ptr<unsatzonmodellklasse> unsatzone;
  std::unique_ptr<surfaceroutingclass> surfaceRouting;
  std::unique_ptr<irrigationclass> irrigation;
  std::unique_ptr<gwflowclass> groundwater;
  std::unique_ptr<abflussmodellklasse> routing;
  std::unique_ptr<SpecialOutputClass> specialOutput;

private:
  void Init(int argc, char** argv, int argIndex);
  SubmodelSettings CommonSettings() const;
  void ReadDumpOptions(int argc, char** argv);
  void Step();
  // Start of a coupling interval: wait for the other model's semaphore and read its grids.
  void CouplingStartOfStep(long h, long d, long m, long y);
  // End of a step: write the exchange files at the end of an interval, else accumulate.
  void CouplingEndOfStep();
  void RunPreSpinUp();
  // The step menu; returns only when the run continues.
  void AnswerCtrlC();
  int ReadMenuAnswer();
  void FlushAll();
  template <class F>
  void ForEachSubmodel(F&& f);

  SignalTarget signalTarget;
};
