// What the applications of both programs have in common: the registries and the set-up of one run, the
// meteorological inputs and the vertical models in front of the soil (radiation correction,
// evapotranspiration, snow, interception), routing and special output; the construction of that chain,
// the part of a step that turns station data into grids, the end of a step, the time loop with its Ctrl-C
// menu, and the end of the run. Each program's ModellApplication derives from it and adds its own soil
// models, the chain of its step and the order of its state file.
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
#include "framework/runfiles.h"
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

// What the two programs do differently in the parts of a run they share: the texts and the answers of the
// Ctrl-C menu, how "cancel now" ends the process, and the entries of the end of a run.
struct RunVariant {
  const char* sourceName;  // in the entry "file <name>, compiled at <date>, <time>" that opens the construction
  const char* menu;        // the Ctrl-C menu, a SKIP entry
  // The menu's answer: the leading decimal integer of one word of at most kMaxMenuWord characters (0 when it
  // has none), or else the digit value of one non-blank character (0 for any other character).
  bool answerIsWord;
  // "Cancel now": a thrown code 98, which the time loop and the entry report with their FATAL entries, or
  // else the end of the process with 98 after the WARNING entry alone.
  bool cancelNowThrowsCode;
  // A Ctrl-C that arrives during a long loop of a step is answered there, between two of its iterations;
  // else the menu waits for the start of the next step.
  bool menuWithinStep;
  // At the end of a completed run regional superposition writes its buffered rows after routing (and before
  // special output); else, as at the Ctrl-C answer 3, right after the inputs.
  bool superpositionFlushedAfterRoutingAtEnd = false;
  // The run's loops include the soil columns (the log at set-up names their team).
  bool soilColumns = true;
  // Log pieces of the end of a run: as it begins, once the inputs are freed, once the modules have written
  // their last outputs, and once every object is gone. A piece ends its entry where it holds "[end-entry]".
  std::vector<const char*> endBegun, inputsFreed, modulesDeleted, objectsRemoved;
};

class ApplicationCore : public memory_handling {
public:
  ApplicationCore(DiagnosticsLog* log, std::istream* menuInput, const RunVariant& variant);
  ~ApplicationCore() override;
  ApplicationCore(const ApplicationCore&) = delete;
  ApplicationCore& operator=(const ApplicationCore&) = delete;

  // The time loop: a step after another until every meteorological input has reached its end (one step
  // without inputs); returns the Ctrl-C state at its end (0, 99 after "cancel with next interval", 1 when a
  // Ctrl-C arrived in the last step and was not answered).
  virtual int run();
  // Ends the run: flushes buffers, writes the state file in its order, releases and deletes everything.
  // The end state (the state file, the grids beside it, the grids of the end of the run) is written under
  // temporary names: CommitEndState puts it into place once it is complete, DiscardEndState removes it
  // (a run that stops before).
  virtual void ClearMemory();
  void CommitEndState();
  void DiscardEndState();
  // Every buffered output to its file (statistics tables, special output, element and control-point
  // outputs): at the Ctrl-C answer 3, every kFlushSeconds, at the end of a completed run and of a run that
  // ends early. Every output is written whatever another one does (a failed write costs only its own
  // file); the first failure is then thrown, or with `passOverFailures` passed over (its FATAL entry is
  // written: a run that ends early ends with the failure that stopped it).
  virtual void FlushOutputs(bool passOverFailures);

  // A run that ends early (a FATAL entry, a signal, "cancel now") keeps what it computed: the buffered rows
  // of its tables are written, up to the last interval that ended; nothing else of the end of a run is
  // done. Nothing happens before the construction finished or once ClearMemory has begun.
  void AbandonRun();
  // Writes the end of the run with its exit status into the status file of the output folder and releases
  // the folder and every other folder held for the run; the first call counts. Says whether the status
  // file could be written, and the code the run ends with when not (RunStatusFile::End).
  RunStatusFile::Ending EndRun(int exitStatus);

  // The snow's evaporation, then snow and interception of the step in the order the interception-first
  // flag gives. With `endSnowStep` the snow step ends at once: no soil sub-steps come between (tavreltkz).
  void SnowAndInterception(long h, long d, long m, long y, bool endSnowStep = false);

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
  // Every file the run reads and writes, claimed during the set-up; the outputs reach their files once
  // the construction has accepted them all.
  std::unique_ptr<RunFiles> runFiles;
  bool clearing = false;  // ClearMemory has begun: the objects are being released
  // Buffered rows are written at least this often (wall-clock seconds), so that a run killed outright
  // loses no more; TAVREL_FLUSH_SECONDS (a whole number of at least 0) sets another interval.
  static constexpr long kFlushSeconds = 60;
  long flushSeconds = kFlushSeconds;
  // Longest word of an answer to the Ctrl-C menu that is read.
  static constexpr int kMaxMenuWord = 300;

protected:
  // ---- what each program adds to the shared run ----
  // Before the first step (tavrelrzo: the temperature pre-SpinUp).
  virtual void BeginRun() {}
  // The program's chain of one step, from the interpolation of the inputs to FinishStep, for the step's date.
  virtual void Step(long h, long d, long m, long y) = 0;
  // After the step in which every input reached its end (tavrelrzo: a SpinUp pass may start again).
  virtual void EndOfPeriod() {}
  // The program's sub-models between interception and routing, in the order of the chain.
  virtual std::vector<teilmodellklasse*> OwnSubmodels() { return {}; }
  // Their buffered outputs, in the order they are flushed.
  virtual std::vector<std::function<void()>> OwnFlushes() { return {}; }
  // The models whose tracer grids are released at the end of the run, in that order.
  virtual std::vector<teilmodellklasse*> TracerCarriers() { return {}; }
  // After routing created the state file and wrote its block (`started`: routing is active), the soil
  // models append theirs.
  virtual void WriteSoilStateBlocks(bool /*started*/) {}
  // The modules that write their last outputs and free their memory after the soil models, in that order.
  virtual std::vector<modelobject*> ModulesInDeletionOrder() { return {}; }
  // Destroys the program's own objects (between routing and interception).
  virtual void ReleaseOwnObjects() {}
  // Claims the outputs only the program writes (its logs, tavrelrzo's exchange files of [ExternalCoupling])
  // with the grids' (ClaimGridOutputs), before the set-up is accepted; `dates` are the run's.
  virtual void ClaimOwnOutputs(const formednames::RunDates& /*dates*/) {}

  // Runs `init` (the construction) after the entry naming the program's source; a failure writes "FATAL:
  // exceptions in ModellApplication::init() caught!", ends the status file with the failure's status and is
  // thrown on.
  void Construct(const std::function<void()>& init);
  // Runs every step whatever one of them does; the first failure is thrown once all have run, unless
  // `passOverFailures` (their FATAL entries are written).
  static void RunEach(bool passOverFailures, const std::vector<std::function<void()>>& steps);
  // The settings every sub-model constructor receives (the registries and the response units are lent to
  // the sub-models, who write into them).
  SubmodelSettings CommonSettings();
  // The registries and the set-up for the control file argv[argIndex], run until done
  // (soil-model kind 1: TOPMODEL-type, 2: Richards equation).
  void BuildSetup(const char* controlFilePath, int32_t soilModelKind);
  // The grids and stacks of the registry that the run will write (at a step, a day, its end), the module
  // log and the program's own outputs (ClaimOwnOutputs), claimed before the set-up is accepted.
  void ClaimGridOutputs();
  // One meteorological input per name of the set-up, each at the first free registry entry. With
  // `quietIrrigationInput` an input of irrigation amounts gives no warning about far stations.
  void BuildInputs(bool quietIrrigationInput);
  // The tracer settings, regional superposition and the precipitation correction.
  void BuildTracersAndCorrections();
  // Radiation correction, evapotranspiration, snow and interception, wired to one another. With
  // `bindSoilStorage` evapotranspiration takes its root-zone storage from the set-up's grids (the
  // TOPMODEL-type program, where it computes the real evapotranspiration itself).
  void BuildVerticalModels(bool bindSoilStorage);

  // Start of a step: a termination signal ends the run, a pending Ctrl-C is answered with the menu, and the
  // step's date is taken from the first input (-9999 without inputs).
  void StartStep();
  // The menu when a Ctrl-C is pending (state 1); else the state goes back to 0.
  void AnswerPendingCtrlC();
  // The Ctrl-C menu; returns only when the run continues. Shown inside a step (`withinStep`, between two
  // iterations of a long loop) "cancel with next interval" takes effect at the start of the next step, so
  // that every model of that step sees it as the last and writes its outputs of the end of the run; inside
  // the step that writes the end state, once its first file is made, the menu is not shown (the Ctrl-C
  // stays pending and the run ends with 130).
  void AnswerCtrlC(bool withinStep = false);
  // The answer to a menu, read from `menuInput` in the program's way; 2 ("cancel now", after a WARNING
  // entry) when nothing can be read.
  int ReadMenuAnswer();
  // Start of a step: the step's date from the first input (-9999 without inputs).
  void TakeStepDate();
  // The time interval of every running sub-model to every input, which compares the interval of its data
  // with it (code 52) and from then on checks that no row is missing.
  void HandStepToInputs();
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
  // would never be written; an input whose data end while others go on is named with its file. The
  // buffered rows are written when kFlushSeconds have passed, and a diagnostics file or console that can
  // no longer be written ends the run.
  void FinishStep(long h, long d, long m, long y);

  SignalTarget signalTarget;
  std::chrono::steady_clock::time_point lastFlush = std::chrono::steady_clock::now();

private:
  // The sub-models in the order of the chain: those in front of the soil, the program's own, routing and
  // special output.
  std::vector<teilmodellklasse*> Submodels();
  // "Cancel with next interval": the current record becomes the last of every input, and every sub-model
  // and the set-up take its date as the end of the run.
  void StopAfterThisStep();
  // FlushOutputs with regional superposition right after the inputs or, with `superpositionAfterRouting`,
  // between routing and special output.
  void FlushInOrder(bool passOverFailures, bool superpositionAfterRouting);

  const RunVariant& variant;
  bool stopAtNextStep = false;  // "cancel with next interval" chosen inside a step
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
