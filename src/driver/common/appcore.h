// What the applications of both programs have in common: the registries and the set-up of one run, the
// meteorological inputs and the vertical models in front of the soil (radiation correction,
// evapotranspiration, snow, interception), routing and special output; the construction of that chain,
// the part of a step that turns station data into grids, and the end of a step. Each program's
// ModellApplication derives from it and adds its own soil models, time loop, Ctrl-C menu and end of run.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/specout.h"
#include "driver/submodel/teilmod.h"
#include "framework/responseunit.h"
#include "framework/runstatus.h"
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
class abflussmodellklasse;

// "Cancel now" of the Ctrl-C menu: the run ends at once with `status`, its tables flushed, without the
// FATAL entries of a failure.
struct RunCancelled {
  int status;
};

class ApplicationCore : public memory_handling {
public:
  ApplicationCore(DiagnosticsLog* log, std::istream* menuInput);
  ~ApplicationCore() override;
  ApplicationCore(const ApplicationCore&) = delete;
  ApplicationCore& operator=(const ApplicationCore&) = delete;

  // The time loop; returns the Ctrl-C state at its end.
  virtual int run() = 0;
  // Ends the run: flushes buffers, writes the state file in its order, releases and deletes everything.
  virtual void ClearMemory() = 0;
  // Every buffered output to its file (statistics tables, special output, element and control-point
  // outputs). With `keepGoing` a failure of one is passed over so that the others are still written.
  virtual void FlushOutputs(bool keepGoing) = 0;

  // A run that ends early (a FATAL entry, a signal, "cancel now") keeps what it computed: the buffered rows
  // of its tables are written, up to the last interval that ended; nothing else of the end of a run is
  // done. Nothing happens before the construction finished or once ClearMemory has begun.
  void AbandonRun();
  // Writes the end of the run with its exit status into the status file of the output folder and releases
  // the folder; the first call counts. Returns false when the status file cannot be written.
  bool EndRun(int exitStatus);

  // What the signal handlers reach through the current-application pointer.
  const SignalTarget* Signals() const { return &signalTarget; }
  // 0 normally, 1 after a Ctrl-C, 99 after "cancel with next interval".
  volatile std::sig_atomic_t ctrlCState = 0;

  int32_t completed = 0;  // 1 once the construction has finished
  DiagnosticsLog* log;
  std::istream* menuInput;
  long hour = 0, day = 0, month = 0, year = 0;  // date of the current step
  int16_t endFlag = 0;
  int32_t interceptionMethod = 0;
  bool interceptionFirst = false;  // interception method above 10: interception runs before snow
  std::string controlFileName;
  std::string compiledControlFile;
  std::vector<GridEntry> registry;
  std::vector<StatRegistryEntry> statRegistry;
  SetupSettings settings;
  int32_t substeps = 1;
  int32_t spinUpSwitch = 0;
  ResponseUnitTable responseUnits;  // entry 0 a placeholder; empty without SpinUp
  int tracerCount = 0;
  tracer_info_table* tracerTable = nullptr;

  std::unique_ptr<defaultini> setup;
  std::vector<std::unique_ptr<meteointerpol>> inputs;  // index 0..n-1 in [meteo_names] order
  std::unique_ptr<tracer_ini_class> tracers;
  std::unique_ptr<RegionalSuperposition> superposition;
  std::unique_ptr<precicorrclass> precipitationCorrection;
  std::unique_ptr<expokorrklasse> radiationCorrection;
  std::unique_ptr<verdunstungsmodellklasse> evapotranspiration;
  std::unique_ptr<schneemodellklasse> snow;
  std::unique_ptr<interzeptionsmodellklasse> interception;
  std::unique_ptr<abflussmodellklasse> routing;
  std::unique_ptr<SpecialOutputClass> specialOutput;
  // The lock and the status file of the output folder, from the moment the folder is known (after the
  // set-up's first stage) to EndRun.
  std::unique_ptr<RunStatusFile> runStatus;
  bool clearing = false;  // ClearMemory has begun: the objects are being released
  // Buffered rows are written at least this often (wall-clock seconds), so that a run killed outright
  // loses no more; TAVREL_FLUSH_SECONDS (a whole number of at least 0) sets another interval.
  static constexpr long kFlushSeconds = 60;
  long flushSeconds = kFlushSeconds;

protected:
  // Runs `init` (the construction); a failure writes "FATAL: exceptions in ModellApplication::init()
  // caught!", ends the status file with the failure's status and is thrown on.
  void Construct(const std::function<void()>& init);
  // Runs each step; with `keepGoing` one that fails is passed over (its FATAL entry is written).
  static void RunEach(bool keepGoing, const std::vector<std::function<void()>>& steps);
  // The settings every sub-model constructor receives.
  SubmodelSettings CommonSettings() const;
  // The registries and the set-up for the control file argv[argIndex], run until done
  // (soil-model kind 1: TOPMODEL-type, 2: Richards equation).
  void BuildSetup(const char* controlFilePath, int32_t soilModelKind);
  // One meteorological input per name of the set-up, each at the first free registry entry. With
  // `quietIrrigationInput` an input of irrigation amounts gives no warning about far stations.
  void BuildInputs(bool quietIrrigationInput);
  // The tracer settings, regional superposition and the precipitation correction.
  void BuildTracersAndCorrections();
  // Radiation correction, evapotranspiration, snow and interception, wired to one another. With
  // `bindSoilStorage` evapotranspiration takes its root-zone storage from the set-up's grids (the
  // TOPMODEL-type program, where it computes the real evapotranspiration itself).
  void BuildVerticalModels(bool bindSoilStorage);

  // Start of a step: the step's date from the first input (-9999 without inputs).
  void TakeStepDate();
  // Station regressions, the precipitation correction of the stations, the interpolation of every input,
  // regional superposition and the precipitation correction of the grid.
  void InterpolateInputs(long h, long d, long m, long y);
  // Step length in minutes for the land-use parameters: that of evapotranspiration, a day without it.
  int32_t LanduseStepMinutes() const;
  // Outputs of the inputs and of regional superposition.
  void WriteInputOutputs();
  // End of a step: the set-up's grid outputs and statistics, the special-output row of the step, the
  // next record of every input; the end flag is set once every input has reached its end. Inputs whose
  // data end before the end of the run end it with code 51: the end-of-run outputs and the end state
  // would never be written. The buffered rows are written when kFlushSeconds have passed, and a
  // diagnostics file or console that can no longer be written ends the run.
  void FinishStep(long h, long d, long m, long y);
  // "Cancel with next interval": the current record becomes the last of every input, and `models` (with
  // the set-up after them) take its date as the end of the run.
  void StopAfterThisStep(const std::vector<modelobject*>& models);

  SignalTarget signalTarget;
  std::chrono::steady_clock::time_point lastFlush = std::chrono::steady_clock::now();
};

// Ends the run when the diagnostics file (kDiagnosticsLostCode) or the console (the write error, 18) can no
// longer be written: a run whose messages are lost is no success.
void ThrowIfLogFailed(DiagnosticsLog* log);

// True when a sub-model exists and its flow control parameter is not 0.
inline bool IsActive(teilmodellklasse* m) { return m && m->GetFlowControlParameter() != 0; }

// A constructor that reports through its error argument: the run ends with that code.
inline void ThrowOnError(int error) {
  if (error != 0) throw error;
}
