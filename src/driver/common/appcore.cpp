#include "driver/common/appcore.h"

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <new>

#include "driver/common/exitstatus.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/outputbuffer.h"
#include "meteo/meteoint.h"
#include "meteo/precicor.h"
#include "meteo/superpos.h"
#include "routing/abfluss.h"
#include "snow/snowmod.h"
#include "surface/etpetr.h"
#include "surface/expokorr.h"
#include "surface/interzep.h"

namespace {

// TAVREL_FLUSH_SECONDS: a whole number of at least 0 (0 writes the rows at the end of every step).
long FlushSecondsFromEnvironment() {
  const char* text = std::getenv("TAVREL_FLUSH_SECONDS");
  if (!text || !*text) return ApplicationCore::kFlushSeconds;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  return (errno == 0 && *end == '\0' && seconds >= 0) ? seconds : ApplicationCore::kFlushSeconds;
}

}  // namespace

ApplicationCore::ApplicationCore(DiagnosticsLog* logIn, std::istream* menuIn, const RunVariant& variantIn)
    : log(logIn), menuInput(menuIn ? menuIn : &std::cin), flushSeconds(FlushSecondsFromEnvironment()),
      variant(variantIn) {
  memory_handling::log = logIn;
  moduleName = "ModellApplication";
  signalTarget.ctrlCState = &ctrlCState;
  if (variant.menuWithinStep) {
    signalTarget.menuWithinStep = [](void* self) { static_cast<ApplicationCore*>(self)->AnswerCtrlC(true); };
    signalTarget.menuContext = this;
  }
  // From here on a Ctrl-C belongs to this run, also one that came before it: it is answered at a safe point
  // of the set-up (once the status file exists) or at the first step.
  SetSignalTarget(&signalTarget);
}

void ApplicationCore::Construct(const std::function<void()>& init) {
  try {
    *log << "file " << variant.sourceName << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    init();
    HandStepToInputs();
    // Every input and every name is known: only now are the outputs of the set-up written.
    if (runFiles) {
      ClaimGridOutputs();
      runFiles->Accept();
    }
  } catch (const RunCancelled& cancel) {
    // "Cancel now" chosen in the menu of a Ctrl-C during the set-up: no failure.
    EndRun(cancel.status);
    throw;
  } catch (int code) {
    // The entry only passes the failure on: "The run failed:" quotes the entry before it that gave the reason.
    log->PassOnFailure("FATAL: exceptions in ModellApplication::init() caught!");
    EndRun(ExitStatusOfCode(code));
    throw;
  } catch (...) {
    try {
      log->PassOnFailure("FATAL: exceptions in ModellApplication::init() caught!");
    } catch (...) {
    }
    EndRun(kUnexpectedExceptionStatus);
    throw;
  }
}

void ApplicationCore::RunEach(bool passOverFailures, const std::vector<std::function<void()>>& steps) {
  output::FlushEach each;
  for (const auto& step : steps) each(step);
  if (passOverFailures) {
    try {
      each.Done();
    } catch (...) {
      // Its FATAL entry is written; the run ends with the failure that ended it first.
    }
    return;
  }
  each.Done();
}

void ApplicationCore::AbandonRun() {
  if (completed != 1 || clearing) return;
  // The rows of the step the run was in are not written: every table ends on the last whole step.
  output::SetAbandoned(true);
  try {
    FlushOutputs(true);
  } catch (...) {
  }
  output::SetAbandoned(false);
}

RunStatusFile::Ending ApplicationCore::EndRun(int exitStatus) {
  if (!runStatus) return {};
  const std::unique_ptr<RunStatusFile> status = std::move(runStatus);
  RunStatusFile::Ending written;
  written.written = false;
  written.code = kCannotWriteCode;
  try {
    written = status->End(RunStateOfStatus(exitStatus), exitStatus);
  } catch (...) {
  }
  // The other folders the run wrote into are released with the output folder: a run that ends early is
  // left as it stands, and its locks would go on naming it.
  if (runFiles) runFiles->ReleaseFolders();
  return written;
}

ApplicationCore::~ApplicationCore() {
  // The handlers must never reach an application that is gone.
  if (CurrentSignalTarget() == &signalTarget) SetSignalTarget(nullptr);
  // A registry entry owns the sums, extremes and vegetation grids its write code made when the grid was
  // registered; a model gives them back when it unregisters its grids at the end of a run. A run refused
  // during its construction never gets there (the models are gone already, the registry still holds
  // them): they go with the registry, whichever model registered them.
  if (setup)
    for (GridEntry& e : registry) setup->ReleaseAggregates(e);
}

SubmodelSettings ApplicationCore::CommonSettings() {
  SubmodelSettings s;
  static_cast<RunSettings&>(s) = settings;  // the set-up's settings of the run, whole
  s.log = log;
  s.statRegistry = statRegistry.data();
  s.statRegistrySize = kStatRegistryCapacity;
  s.registry = registry.data();
  s.spinUpSwitch = spinUpSwitch;
  s.responseUnits = &responseUnits;
  s.substeps = substeps;
  return s;
}

void ApplicationCore::BuildSetup(const char* controlFilePath, int32_t soilModelKind) {
  controlFileName = controlFilePath;  // whole: a path as long as the system takes it

  try {
    registry = MakeGridRegistry();
    statRegistry.assign(kStatRegistryCapacity + 1, StatRegistryEntry{});
  } catch (const std::bad_alloc&) {
    ThrowFatal(log, 1, "FATAL: no free grid found in memory(1) \n");
  }

  runFiles = std::make_unique<RunFiles>(log);
  runFiles->MakeCurrent();
  int error = 0;
  setup = std::make_unique<defaultini>(&error, log, controlFileName.c_str(), statRegistry.data(),
                                       kStatRegistryCapacity, soilModelKind, registry.data());
  ThrowOnError(error);
  // The first stage compiles the control file in memory and reads [output_interval] from it: from then on
  // the output folder is known, and it is taken, and its status file made, before anything else of the run
  // is written (the compiled control file is the next stage's).
  int32_t done = 0;
  setup->InitStep(done);
  // Claimed before they are made: a diagnostics file (or any file of the run) named like one of them is
  // refused before the lock is taken and the status written.
  const std::string statusPath = setup->outputDirectory + RunStatusFile::kStatusName;
  runFiles->ClaimOutput(setup->outputDirectory + RunStatusFile::kLockName, "the lock of the output folder", false);
  runFiles->ClaimOutput(statusPath, "the status file of the run", false);
  runStatus = std::make_unique<RunStatusFile>(log, setup->outputDirectory, controlFileName,
                                              runFiles->HeldFolderOf(statusPath));
  // And again as they are now: the status file has just been made anew (a file of its own, renamed into
  // place), and an output claimed later by its name must meet it.
  runFiles->ClaimOutput(runStatus->LockPath(), "the lock of the output folder", false);
  runFiles->ClaimOutput(runStatus->StatusPath(), "the status file of the run", false);
  // Every other folder the run writes into is held for it as its output folder is.
  runFiles->HoldFolders(runStatus->LockPath(), controlFileName);
  // A diagnostics file that took no entry from the start of the process ends the run here, once its status
  // file can say so: an earlier run's "finished" never stands for a run that did not finish.
  if (log->FileFailed())
    ThrowFatal(log, kDiagnosticsLostCode, "FATAL: the diagnostics file ", log->fileName(),
               " cannot be written (disk full or a write error): its entries are lost");
  while (!done) {
    // Only once the status file exists: it must say how the run ended.
    if (runStatus) AnswerStopRequest(log);
    setup->InitStep(done);
  }
  setup->CreateGridStatistics();
  settings = setup->GetSettings();
  // What the threads a run was given do for a basin of its size (README, Threads): the row loops reckon
  // with the cells of their rows.
  const long rows = std::max(0L, long(settings.lastRowOfProcess) - long(settings.firstRowOfProcess) + 1);
  *log << parallel::TeamsText(rows * long(settings.ncols), variant.soilColumns) << "[end-entry]";
  compiledControlFile = settings.controlFile;
  setup->SetInitFlag(1);
}

void ApplicationCore::ClaimGridOutputs() {
  // Every active model steps with the same interval (the inputs' rows are checked against each).
  double stepMinutes = 0;
  for (teilmodellklasse* m : Submodels())
    if (IsActive(m) && m != superposition.get() && m != specialOutput.get() && m->timeStep > 0) {
      stepMinutes = m->timeStep;
      break;
    }
  // A run without meteorological inputs runs one step dated -9999.
  const formednames::RunDates dates =
      inputs.empty() ? formednames::RunDates()
                     : formednames::RunDates(setup->startYear, setup->startMonth, setup->startDay, setup->startHour,
                                             setup->endYear, setup->endMonth, setup->endDay, setup->endHour,
                                             stepMinutes, settings.minToIntEnd);
  formednames::ClaimRegistryOutputs(*runFiles, registry, settings.outputDirectory, dates);
  // The module log of process 0 (the only one of these programs), in the working directory: every model
  // appends its records there, at set-up and while the run goes on.
  runFiles->ClaimLog("modell_0.log", "the module log");
  ClaimOwnOutputs(dates);
}

void ApplicationCore::BuildInputs(bool quietIrrigationInput) {
  const SubmodelSettings common = CommonSettings();
  int error = 0;
  for (int i = 1; i <= settings.meteoCount; ++i) {
    int index = 1;
    while (index < kRegistryFull && !registry[size_t(index)].gridName.empty()) ++index;
    if (index >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: no more free grids in memeory, (max. ", kRegistryFull, ")!");
    const std::string& name = settings.meteoNames[size_t(i)];
    // Every input interpolates onto the same cell centres: the first one's grids serve them all.
    inputs.push_back(std::make_unique<meteointerpol>(common, name.c_str(), index, error,
                                                     inputs.empty() ? nullptr : inputs.front()->CellCentres()));
    ThrowOnError(error);
    meteointerpol& in = *inputs.back();
    in.SetWarningFlag(settings.warningSwitch);
    in.SetStampShift(settings.minToIntEnd / 60.0);
    if (quietIrrigationInput && name.find(grids::kIrrigationAmounts.name) != std::string::npos) in.SetWarningFlag(0);
    in.SetInitFlag(1);
  }
}

void ApplicationCore::BuildTracersAndCorrections() {
  const SubmodelSettings common = CommonSettings();
  int error = 0;
  tracers = std::make_unique<tracer_ini_class>(error, log, compiledControlFile.c_str(), 0, tracerCount, tracerTable,
                                               settings.writeAsciiGrids, settings.writeDoubleGrids,
                                               settings.inputDirectory.c_str(), settings.outputDirectory.c_str(),
                                               nullptr, nullptr, nullptr, spinUpSwitch, &responseUnits);
  ThrowOnError(error);
  tracers->SetInitFlag(1);

  superposition = std::make_unique<RegionalSuperposition>(
      common, RegionRanking{setup->regionCount, setup->largestRegionCode,
                            setup->regionCodeMap.empty() ? nullptr : setup->regionCodeMap.data()});

  std::vector<meteointerpol*> inputPointers;
  for (auto& in : inputs) inputPointers.push_back(in.get());
  precipitationCorrection = std::make_unique<precicorrclass>(error, common, inputPointers.data(),
                                                             int(inputPointers.size()), setup->regionCount);
  ThrowOnError(error);
  precipitationCorrection->SetMaxElevation(setup->GetMaxElevation());
  precipitationCorrection->SetInitFlag(1);
}

void ApplicationCore::BuildVerticalModels(bool bindSoilStorage) {
  const SubmodelSettings common = CommonSettings();
  int error = 0;
  radiationCorrection = std::make_unique<expokorrklasse>(error, common, "radiation_correction");
  ThrowOnError(error);
  radiationCorrection->SetInitFlag(1);

  evapotranspiration = std::make_unique<verdunstungsmodellklasse>(error, common, "evapotranspiration");
  ThrowOnError(error);
  if (bindSoilStorage) evapotranspiration->BindSoilStorage();
  evapotranspiration->SetCorrectionGrid(radiationCorrection->GetCorrectionGrid());

  snow = std::make_unique<schneemodellklasse>(error, common, "snow_model");
  ThrowOnError(error);
  snow->SetCorrectionGrid(radiationCorrection->GetCorrectionGrid());
  evapotranspiration->SetSolidSnowStorage(snow->GetSolidSnowStorage());
  evapotranspiration->SetSnowMethod(snow->GetMethod());
  evapotranspiration->SetInitFlag(1);

  interception = std::make_unique<interzeptionsmodellklasse>(error, common, "interception_model");
  ThrowOnError(error);
  interceptionMethod = interception->GetMethod();
  // Above 10 interception runs before snow, and snow and the soil take its throughfall as input.
  interceptionFirst = grids::InterceptionFirst(interceptionMethod);
  snow->BindPrecipitation(interceptionFirst);
}

void ApplicationCore::HandStepToInputs() {
  for (teilmodellklasse* m : Submodels()) {
    // Regional superposition and special output take no time step into any computation.
    if (!IsActive(m) || m == superposition.get() || m == specialOutput.get()) continue;
    for (auto& in : inputs) in->SetModelStep(m->timeStep, "[" + m->moduleName + "]");
  }
}

void ApplicationCore::TakeStepDate() {
  if (!inputs.empty()) {
    inputs[0]->GetDate(&hour, &day, &month, &year);
  } else {
    hour = day = month = year = -9999;
  }
}

void ApplicationCore::InterpolateInputs(long h, long d, long m, long y) {
  for (auto& in : inputs)
    if (in->method == 10 || in->method == 11) in->ComputeStationRegression(0);
  // Without regional superposition the station values are corrected before they are interpolated.
  if (superposition->GetFlowControlParameter() == 0) precipitationCorrection->CorrectStations();
  for (auto& in : inputs) in->Interpolate(h, d, m, y);
  superposition->RunStep(h, d, m, y);
  if (superposition->GetFlowControlParameter() != 0 || precipitationCorrection->gridCorrection)
    precipitationCorrection->CorrectGrid();
}

int32_t ApplicationCore::LanduseStepMinutes() const {
  return IsActive(evapotranspiration.get()) ? evapotranspiration->GetTimeStep() : 1440;
}

void ApplicationCore::WriteInputOutputs() {
  for (auto& in : inputs) in->WriteOutput();
  superposition->WriteOutput();
}

void ApplicationCore::FinishStep(long h, long d, long m, long y) {
  // A file formed during the step (a dump) that is a file of the run was not written: the run ends here.
  ThrowIfLateOutputRefused();
  setup->OutputStandardGrids(h, d, m, y);
  setup->OutputVariableGrids(h, d, m, y);
  setup->ResetGridStatistics();
  setup->AddGridStatistics();
  setup->EndStepGridStatistics(h, d, m, y);
  specialOutput->RecordStep(h, d, m, y, 0, 0);
  // Every model has finished the step: its rows are whole (also when the end of the data ends the run).
  output::StepFinished();

  bool allEnded = true;
  for (auto& in : inputs) {
    in->NextRecord();
    if (!in->IsEndOfData()) allEnded = false;
  }
  // An input whose data ran out while others go on has a short file: the step after it would find that
  // input, or (when it is the first) every other one, at the wrong date.
  if (!allEnded)
    for (auto& in : inputs) {
      if (!in->IsEndOfData()) continue;
      const meteo::RecordDate& last = in->EndedAfter();
      ThrowFatal(log, 51, "FATAL: [", in->name, "]: the data of ", in->EndedFile(), " end with the row dated ",
                 last.day, ".", last.month, ".", last.year, " ", last.hour, ". h, before the end of the run (",
                 setup->endDay, ".", setup->endMonth, ".", setup->endYear, " ", setup->endHour,
                 " h in [model_time]), while the other inputs go on: give the rows up to the end of the run");
    }
  endFlag = allEnded ? 1 : 0;
  // The end-of-run outputs and the end state are written in the step dated with the end of the run; data
  // that end before it would end the run without them, and a chain of warm starts would go on from older
  // state files.
  if (allEnded && !inputs.empty() && DateKey(y, m, d, h) < setup->endKey)
    ThrowFatal(log, 51, "FATAL: the data of the meteorological inputs end with the step of ", d, ".", m, ".", y, " ", h,
               " h, before the end of the run (", setup->endDay, ".", setup->endMonth, ".", setup->endYear, " ",
               setup->endHour, " h in [model_time]): the outputs of the end of the run and its end state are "
               "written only in the step dated with the end of the run; end the run with the last step of the "
               "data or give the data up to its end");

  if (flushSeconds == 0 ||
      std::chrono::steady_clock::now() - lastFlush >= std::chrono::seconds(flushSeconds)) {
    FlushOutputs(false);
    lastFlush = std::chrono::steady_clock::now();
  }
  ThrowIfLogFailed(log);
}

void ThrowIfLogFailed(DiagnosticsLog* log) {
  if (log->FileFailed())
    ThrowFatal(log, kDiagnosticsLostCode, "FATAL: the diagnostics file ", log->fileName(),
               " cannot be written any more (disk full or a write error): its entries are lost");
  if (log->ConsoleFailed())
    ThrowFatal(log, 18, "FATAL: write error on standard output (the console): its reader has gone or its file "
                        "cannot take more");
}

// ---------------------------------------------------------------- time loop

int ApplicationCore::run() {
  try {
    BeginRun();
    while (endFlag == 0) {
      StartStep();
      Step(hour, day, month, year);
      if (endFlag != 0) {
        EndOfPeriod();
        // Another pass begins: what the end of this one wrote is whole.
        if (endFlag == 0) CommitEndState();
      }
    }
  } catch (int) {
    log->PassOnFailure("FATAL: Exception in Modellapplication::run() caught!");
    throw;
  }
  return int(ctrlCState);
}

void ApplicationCore::StartStep() {
  ThrowIfTerminated(log);
  const bool chosenWithinLastStep = stopAtNextStep;
  stopAtNextStep = false;
  AnswerPendingCtrlC();
  if (chosenWithinLastStep && ctrlCState != 99) {
    // "Cancel with next interval" was chosen inside the step before: this step is the last.
    StopAfterThisStep();
    ctrlCState = 99;
  }
  TakeStepDate();
}

void ApplicationCore::AnswerPendingCtrlC() {
  if (ctrlCState == 1) AnswerCtrlC();
  else ctrlCState = 0;
}

void ApplicationCore::SnowAndInterception(long h, long d, long m, long y, bool endSnowStep) {
  evapotranspiration->SnowEvaporation(h, d, m, y);
  // Snow must see this step's throughfall when interception runs first.
  if (interceptionFirst) {
    interception->RunStep(h, d, m, y);
    snow->ComputeStep(h, d, m, y);
    if (endSnowStep) snow->EndStep(h, d, m, y);
  } else {
    snow->ComputeStep(h, d, m, y);
    if (endSnowStep) snow->EndStep(h, d, m, y);
    interception->RunStep(h, d, m, y);
  }
}

// ---------------------------------------------------------------- Ctrl-C menu

int ApplicationCore::ReadMenuAnswer() {
  int answer = 0;
  bool read = false;
  if (variant.answerIsWord) {
    std::string word;
    read = bool(*menuInput >> std::setw(kMaxMenuWord) >> word);
    if (read) answer = int(std::strtol(word.c_str(), nullptr, 10));
  } else {
    char c = 0;
    read = bool(*menuInput >> c);
    if (read) answer = (c >= '0' && c <= '9') ? c - '0' : 0;
  }
  if (!read) {
    // Nobody can answer (standard input has ended, as in a batch job): the Ctrl-C still asked for the run
    // to end, and it ends as with "cancel now".
    menuInput->clear();
    *log << "WARNING: the Ctrl-C menu cannot be answered (standard input has ended): the run is cancelled as with "
            "answer 2"
         << "[end-entry]";
    return 2;
  }
  return answer;
}

void ApplicationCore::AnswerCtrlC(bool withinStep) {
  // Once the last step has begun to write the end state, the run is at its end: a Ctrl-C gets no menu
  // there (its "cancel now" would throw away an end state half written and the rows of a step all but
  // done). It stays pending, and the run ends normally with 130 and its end state whole.
  if (withinStep && runFiles && runFiles->EndStateBegun()) return;
  ctrlCState = 0;
  *log << variant.menu << "[end-entry]";
  const int answer = ReadMenuAnswer();
  ctrlCState = answer;
  if (answer == 1) {
    if (withinStep) stopAtNextStep = true;
    else StopAfterThisStep();
    ctrlCState = 99;
  } else if (answer == 2) {
    // The run is not ended: the entry of the program writes the buffered rows of its tables, and the status
    // file says "cancelled".
    *log << "WARNING: program manually killed by pressing Ctrl-C and selecting 2!" << "[end-entry]";
    if (variant.cancelNowThrowsCode) throw int(kCancelledNowStatus);
    throw RunCancelled{kCancelledNowStatus};
  } else if (answer == 3) {
    if (completed == 1) FlushOutputs(false);  // during the set-up no table holds a row yet
    ctrlCState = 0;
  } else {
    ctrlCState = 0;
  }
}

std::vector<teilmodellklasse*> ApplicationCore::Submodels() {
  std::vector<teilmodellklasse*> all = {radiationCorrection.get(), superposition.get(), evapotranspiration.get(),
                                        snow.get(), interception.get()};
  for (teilmodellklasse* m : OwnSubmodels()) all.push_back(m);
  all.push_back(routing.get());
  all.push_back(specialOutput.get());
  return all;
}

void ApplicationCore::StopAfterThisStep() {
  for (auto& in : inputs) in->SetStopDate();
  if (!inputs.empty()) inputs[0]->GetDate(&hour, &day, &month, &year);
  for (teilmodellklasse* m : Submodels())
    if (m) m->SetEndDate(year, month, day, hour);
  setup->SetEndDate(year, month, day, hour);
}

// ---------------------------------------------------------------- end of run

void ApplicationCore::FlushOutputs(bool passOverFailures) { FlushInOrder(passOverFailures, false); }

void ApplicationCore::FlushInOrder(bool passOverFailures, bool superpositionAfterRouting) {
  std::vector<std::function<void()>> steps;
  for (auto& in : inputs) steps.push_back([&in] { in->FlushStatistics(); });
  const std::function<void()> flushSuperposition = [this] { superposition->FlushStatistics(); };
  if (!superpositionAfterRouting) steps.push_back(flushSuperposition);
  steps.insert(steps.end(), {[this] { evapotranspiration->FlushStatistics(); },
                             [this] { snow->FlushStatistics(); },
                             [this] { interception->FlushStatistics(); }});
  for (auto& flush : OwnFlushes()) steps.push_back(std::move(flush));
  steps.push_back([this] { routing->FlushStatistics(); });
  if (superpositionAfterRouting) steps.push_back(flushSuperposition);
  steps.insert(steps.end(), {[this] { specialOutput->FlushFiles(); },
                             [this] { setup->FlushGridStatistics(); }});
  RunEach(passOverFailures, steps);
}

void ApplicationCore::CommitEndState() {
  if (runFiles) runFiles->CommitEndState();
}

void ApplicationCore::DiscardEndState() {
  if (runFiles) runFiles->DiscardEndState();
}

void ApplicationCore::ClearMemory() {
  // The state file and the last grids are written under temporary names, put into place by CommitEndState.
  const RunFiles::EndStateScope endState;
  try {
    for (const char* piece : variant.endBegun) *log << piece;
    if (completed == 1) {
      FlushInOrder(false, variant.superpositionFlushedAfterRoutingAtEnd);
      clearing = true;
    } else {
      // Routing and the soil models write no block of the state file for a run that was never set up.
      for (auto& in : inputs) in->SetInitFlag(0);
      for (teilmodellklasse* m : Submodels())
        if (m) m->SetInitFlag(0);
      for (modelobject* m : {static_cast<modelobject*>(precipitationCorrection.get()),
                             static_cast<modelobject*>(tracers.get()), static_cast<modelobject*>(setup.get())})
        if (m) m->SetInitFlag(0);
    }
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) (*it)->DeleteModule();
    for (const char* piece : variant.inputsFreed) *log << piece;

    for (teilmodellklasse* m : TracerCarriers())
      if (m) m->ReleaseTracers();

    // The state file: routing creates it and writes its block first, the soil models append theirs, and snow
    // (among the modules deleted after them) writes the last block.
    bool started = false;
    if (routing) {
      routing->DeleteModule();
      started = IsActive(routing.get());
    }
    WriteSoilStateBlocks(started);
    for (modelobject* m : ModulesInDeletionOrder())
      if (m) m->DeleteModule();
    for (const char* piece : variant.modulesDeleted) *log << piece;

    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) it->reset();
    inputs.clear();
    tracers.reset();
    routing.reset();
    ReleaseOwnObjects();
    interception.reset();
    snow.reset();
    evapotranspiration.reset();
    radiationCorrection.reset();
    superposition.reset();
    precipitationCorrection.reset();
    specialOutput.reset();
    setup.reset();
    registry.clear();
    statRegistry.clear();
    responseUnits.clear();
    completed = 0;
    for (const char* piece : variant.objectsRemoved) *log << piece;
  } catch (int) {
    log->PassOnFailure("FATAL: Exception in Modellapplication::ClearMemory() caught!");
    throw;
  }
}
