// What the applications of both programs have in common: the registries and the set-up of one run, the
// meteorological inputs and the vertical models in front of the soil (radiation correction,
// evapotranspiration, snow, interception), routing and special output; the construction of that chain,
// the part of a step that turns station data into grids, and the end of a step. Each program's
// ModellApplication derives from it and adds its own soil models, time loop, Ctrl-C menu and end of run.
#pragma once

#include <csignal>
#include <cstdint>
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
class abflussmodellklasse;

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

protected:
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
  // next record of every input; the end flag is set once every input has reached its end.
  void FinishStep(long h, long d, long m, long y);
  // "Cancel with next interval": the current record becomes the last of every input, and `models` (with
  // the set-up after them) take its date as the end of the run.
  void StopAfterThisStep(const std::vector<modelobject*>& models);

  SignalTarget signalTarget;
};

// True when a sub-model exists and its flow control parameter is not 0.
inline bool IsActive(teilmodellklasse* m) { return m && m->GetFlowControlParameter() != 0; }

// A constructor that reports through its error argument: the run ends with that code.
inline void ThrowOnError(int error) {
  if (error != 0) throw error;
}
