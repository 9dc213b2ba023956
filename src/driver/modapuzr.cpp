#include "driver/modapuzr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <span>
#include <utility>
#include <vector>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/runfiles.h"
#include "lateral/gwflow.h"
#include "lateral/siltingup.h"
#include "lateral/surfrout.h"
#include "meteo/meteoint.h"
#include "meteo/precicor.h"
#include "meteo/superpos.h"
#include "routing/abfluss.h"
#include "snow/snowmod.h"
#include "surface/etpetr.h"
#include "surface/expokorr.h"
#include "surface/interzep.h"
#include "surface/irrigate.h"
#include "unsatzone/unsatzon.h"

namespace {

const RunVariant kVariant{
    .sourceName = "modapuzr",
    .menu = "SKIP: \n\nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next interval (writing all "
            "grids and buffers)\n2 = cancel now without saving buffers!\n3 = flush buffers and go on\n\nchoose one "
            "of the above options: ",
    .answerIsWord = false,
    .cancelNowThrowsCode = false,
    .menuWithinStep = true,
    .superpositionFlushedAfterRoutingAtEnd = false,
    .endBegun = {"reached end of simulation sucessfully[end-entry]"},
    .inputsFreed = {},
    .modulesDeleted = {"o.k.\n[end-entry]", "deleting modules...[end-entry]"},
    .objectsRemoved = {}};

}  // namespace

ModellApplication::ModellApplication(DiagnosticsLog* logIn, int argc, char** argv, int argIndex,
                                     std::istream* menuIn)
    : ApplicationCore(logIn, menuIn, kVariant) {
  Construct([&] { Init(argc, argv, argIndex); });
}

ModellApplication::~ModellApplication() = default;

void ModellApplication::Init(int argc, char** argv, int argIndex) {
  BuildSetup(argv[argIndex], 2);
  setup->ReadSpinUp(spinUpSwitch, doTemperaturePreSpinUp, repeatCount, responseUnits);
  BuildInputs(true);
  BuildTracersAndCorrections();
  BuildVerticalModels(false);

  // Silting-up comes first: the unsaturated zone and groundwater decide at their construction whether
  // they read its direct runoff ("DirectRunoffSiltingUp") or the surface storage ("SurfStorSiltingUp").
  int error = 0;
  SubmodelSettings common = CommonSettings();
  siltingUp = std::make_unique<siltingupclass>(error, common, "SiltingUpModel");
  ThrowOnError(error);
  siltingUp->SelectInputGrid(interceptionFirst);

  substeps = setup->ReadSubsteps();
  common = CommonSettings();
  SubmodelSettings soil = common;
  soil.irrigationTable = settings.irrigationTable;
  unsatzone = std::make_unique<unsatzonmodellklasse>(error, soil, "unsatzon_model");
  ThrowOnError(error);
  unsatzone->ComputeStorageBelowGroundwaterTable();
  unsatzone->SelectInputGrid(interceptionFirst);

  ReadDumpOptions(argc, argv);
  unsatzone->SetDumpOptions(dumpMode, closeAfterDump, repairAfterDump, maxDumpFiles);

  evapotranspiration->InitLakeModel("[lake_model]");
  snow->InitLakeModel("[lake_model]");
  snow->SetHeatTransferActive(unsatzone->IsHeatTransferActive());
  snow->BindSnowLayers(unsatzone->IsLayeredSnowActive(), unsatzone->GetSnowLayerProperties(),
                       unsatzone->GetFreshSnowTemperatureOffset());
  snow->SetDumpOptions(dumpMode, closeAfterDump, repairAfterDump, maxDumpFiles);

  surfaceRouting = std::make_unique<surfaceroutingclass>(error, common, "SurfaceRoutingModel", substeps);
  ThrowOnError(error);
  surfaceRouting->SetDumpOptions(dumpMode, closeAfterDump, repairAfterDump, maxDumpFiles);

  // Irrigation, groundwater and routing work on the subbasins of the unsaturated zone.
  SubmodelSettings subbasins = soil;
  subbasins.UseZones(unsatzone->zoneTable, unsatzone->zoneCodeMap, unsatzone->zoneCount, unsatzone->largestZoneCode);
  irrigation = std::make_unique<irrigationclass>(error, subbasins, "irrigation");
  ThrowOnError(error);
  // Groundwater binds the grids of the soil column ("groundwater_distance", "baseflow", "baseflow_given",
  // with heat transport "ThawDepthTMod" and "frozenSoilInGroundwater"): it comes after the unsaturated zone.
  groundwater = std::make_unique<gwflowclass>(error, subbasins, "groundwater_flow");
  ThrowOnError(error);

  evapotranspiration->SetInnerIterations(substeps);
  unsatzone->groundwaterActive = groundwater->GetFlowControlParameter() != 0 ? 1 : 0;
  // Before the soil columns build their flow-time queues: with overland flow they hold no runoff on its way.
  unsatzone->SetSurfaceRoutingActive(IsActive(surfaceRouting.get()) ? 1 : 0);

  auto initTracers = [&](teilmodellklasse& m, bool markInitialised) {
    m.InitTracers(error, tracerCount, tracerTable, statRegistry.data(), kStatRegistryCapacity);
    ThrowOnError(error);
    if (markInitialised) m.SetInitFlag(1);
  };
  // The order lets each model find the tracer grids of those before it: the soil columns' storages for
  // groundwater (its layer 1 is their saturated part), the columns' direct-flow and interflow concentrations
  // and travel-time zones and silting-up's storage concentrations for surface routing. Snow and interception
  // come in the order the water passes them, the lower one taking the upper one's outflow concentration.
  initTracers(*irrigation, false);
  if (interceptionFirst) {
    initTracers(*interception, true);
    initTracers(*snow, false);
  } else {
    initTracers(*snow, false);
    initTracers(*interception, true);
  }
  initTracers(*siltingUp, true);
  initTracers(*unsatzone, true);
  initTracers(*groundwater, false);
  initTracers(*surfaceRouting, true);

  SubmodelSettings routingSettings = subbasins;
  routingSettings.EndAtStart();
  routing = std::make_unique<abflussmodellklasse>(error, routingSettings, "routing_model",
                                                 unsatzone->stateFileReadMode, tracerCount, tracerTable);
  ThrowOnError(error);

  if (IsActive(surfaceRouting.get())) {
    surfaceRouting->SetQBb(unsatzone->GetQBb());
    surfaceRouting->SetKelsqd(unsatzone->GetKelsqd());
    surfaceRouting->SetKelsqi(unsatzone->GetKelsqi());
    surfaceRouting->ReadStorageFile(unsatzone->GetStorageFileName(), unsatzone->stateFileReadMode);
    // The snow model places the glacier runoff in the soil model's runoff arrays, which routing does not
    // take while overland flow forms the runoff: its water and the concentration of each tracer in it.
    std::vector<std::span<const double>> glacierRunoff;
    for (int t = 0; t <= tracerCount; ++t) glacierRunoff.push_back(snow->GetGlacierRunoff(t));
    surfaceRouting->SetGlacierRunoff(std::move(glacierRunoff));
    if (IsActive(routing.get())) routing->SetQg(surfaceRouting->GetQg());
  } else if (IsActive(routing.get())) {
    routing->SetQg(unsatzone->GetQg());
  }
  routing->InitLakeModel(interceptionFirst);
  if (IsActive(routing.get())) {
    routing->InitNetwork();
    routing->SetIrrigationRecords(irrigation->GetIrrigationRecords());
    groundwater->SetRiverExchangeTable(unsatzone->GetRiverExchangeTable());
    routing->SetRiverExchangeTable(unsatzone->GetRiverExchangeTable());
    routing->ReadStorageFile(unsatzone->GetStorageFileName(), unsatzone->stateFileReadMode);
    routing->SetInitFlag(1);
  }
  irrigation->SetRiverExchangeTable(unsatzone->GetRiverExchangeTable());
  irrigation->SetQg(unsatzone->GetQg());
  irrigation->BindTracerStorage();
  irrigation->SetPumpedConcentration(
      [soil = unsatzone.get()](long r, long c, double mm, int t) { return soil->PumpedConcentration(r, c, mm, t); });
  irrigation->SetMaxIrrigation(routing->GetMaxIrrigation(), routing->GetMaxIrrigationFromReservoirs());
  irrigation->SetRoutingTargets(routing->GetRoutingTargets());
  if (IsActive(routing.get())) irrigation->WarnOfSubbasinsWithoutRiver(routing->OutletsWithRiver());
  irrigation->SetAbfrel(routing->GetAbfrel());
  irrigation->ReadStorageFile(unsatzone->GetStorageFileName(), unsatzone->stateFileReadMode);
  irrigation->SetInitFlag(1);
  groundwater->SetQg(unsatzone->GetQg());
  groundwater->SetInitFlag(1);
  if (IsActive(snow.get())) {
    snow->SetIrrigationWater(irrigation->GetGrantedWater());
    snow->SetQg(unsatzone->GetQg());
    // Dynamic glaciers change their area once every model has taken the step with the area the snow model
    // computed it with: their tables (evapotranspiration's, groundwater's) hold the step as it was.
    snow->CloseStepLate();
    snow->ReadStorageFile(unsatzone->GetStorageFileName(), unsatzone->stateFileReadMode);
    snow->SetInitFlag(1);
  }
  if (IsActive(evapotranspiration.get())) {
    evapotranspiration->ReadStorageFile(unsatzone->GetStorageFileName(), unsatzone->stateFileReadMode);
    evapotranspiration->SetInitFlag(1);
  }

  specialOutput = std::make_unique<SpecialOutputClass>(error, common, "special_output");
  ThrowOnError(error);

  // The handlers of SIGFPE flag these models; the unsaturated zone's flag decides whether a new one counts.
  teilmodellklasse* flagged[] = {unsatzone.get(),   radiationCorrection.get(), evapotranspiration.get(),
                                 snow.get(),        interception.get(),         irrigation.get(),
                                 groundwater.get(), routing.get()};
  for (int k = 0; k < 8; ++k) signalTarget.fpeFlags[k] = &flagged[k]->fpeFlag;

  // The exchange grids and statistics can be bound only now that every model has registered its own.
  setup->ResolveCouplingNames(statRegistry.data(), kStatRegistryCapacity);
  // Renamed onto at the end of every interval: an input or another output under that name would be
  // replaced in mid-run.
  if (setup->IsCouplingActive()) {
    ClaimRenamedOutputFile(setup->GetNotifyFile(), "the notify file for the external model");
    // The run would wait for ever for a semaphore file in a folder that does not exist, and removes it from
    // its folder once its grids are read.
    RequireFolderOfFile(setup->GetSemaphoreFile(), "the semaphore file of the external model",
                        "the external model makes its semaphore file there and the run removes it");
  }
  *log << "end of initialization reached..." << "[end-entry]";
  completed = 1;
}

// "-dumpmode[:<max>]", "-closeAfterDump" and "-repairAfterDump", recognised anywhere inside an argument.
void ModellApplication::ReadDumpOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.find("-dumpmode") != std::string::npos) {
      dumpMode = 1;
      const size_t colon = arg.find(':');
      if (colon != std::string::npos && colon + 1 < arg.size()) {
        const char* text = arg.c_str() + colon + 1;
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text, &end, 10);
        if (errno == ERANGE || (errno != 0 && value == 0) || end == text)
          ThrowFatal(log, 1061, "FATAL: Error (C-lib errno: ", errno,
                     ") in argument list: invalid number of max dumpfiles given in argument ", arg, ", stopped at ",
                     std::string(end ? end : text), " LONG_MAX is defined as", static_cast<long long>(LONG_MAX));
        maxDumpFiles = value;
      }
      *log << "INFO: max dumpfiles given in argument " << arg << " read as " << static_cast<long long>(maxDumpFiles)
           << "[end-entry]";
    } else if (arg.find("-closeAfterDump") != std::string::npos) {
      closeAfterDump = 1;
    } else if (arg.find("-repairAfterDump") != std::string::npos) {
      repairAfterDump = 1;
    }
  }
}

// ---------------------------------------------------------------- time loop

void ModellApplication::BeginRun() {
  if (spinUpSwitch > 0 && doTemperaturePreSpinUp > 0) RunPreSpinUp();
  if (spinUpSwitch > 0 && repeatCount <= 0) endFlag = 1;
  spinUpPass = 1;
}

void ModellApplication::EndOfPeriod() {
  // "Cancel with next interval" ends the run here, whatever SpinUp passes remain.
  if (spinUpSwitch != 1 || spinUpPass >= repeatCount || ctrlCState == 99) return;
  *log << "INFO: SpinUp reached end of defined time range for run #" << spinUpPass
       << ", resetting inputs and starting again now (repetition " << spinUpPass + 1 << " of " << repeatCount << ")"
       << "[end-entry]";
  endFlag = 0;
  for (auto& in : inputs) {
    in->RewindInputs();
    in->NextRecord();
  }
  ++spinUpPass;
}

StepWork::Counts ModellApplication::WorkCounts() {
  StepWork::Counts c;
  if (IsActive(unsatzone.get())) {
    const unsatzonmodellklasse::FlowWork w = unsatzone->GetFlowWork();
    c.picardIterations = w.picardIterations;
    c.waterSubsteps = w.waterSubsteps;
    c.columnCells = w.cells;
  }
  if (IsActive(surfaceRouting.get())) {
    const surfaceroutingclass::Work w = surfaceRouting->GetWork();
    c.surfaceSubsteps = w.substeps;
    c.surfaceSweeps = w.sweeps;
  }
  if (IsActive(groundwater.get())) c.groundwaterSweeps = groundwater->GetSweeps();
  return c;
}

// At the progress reports of the models (every report interval of [output_interval]): the steps since the
// last report and what the slowest of them did.
void ModellApplication::ReportStepWork(long h, long d, long m, long y) {
  // The soil columns' report interval and hour stamp, as their progress lines take them. Without progress
  // lines (an interval of 0) nothing is gathered: the steps of a whole run would pile up unreported.
  const long interval = unsatzone->GetReportInterval();
  if (interval <= 0) return;
  StepWork::HardestCell hardest;
  if (IsActive(unsatzone.get())) {
    const unsatzonmodellklasse::HardestCell cell = unsatzone->GetHardestCellOfStep();
    hardest = StepWork::HardestCell{cell.iterations, cell.row, cell.column};
  }
  stepWork_.End(WorkCounts(), hardest, h, d, m, y);
  if (!ProgressDue(interval, h, d, m, y, long(unsatzone->GetMinToIntEnd()))) return;
  *log << std::setw(20) << "steps" << " to " << d << "." << m << "." << y << " " << h << ". h: " << stepWork_.Report()
       << "[end-entry]";
}

void ModellApplication::Step(long h, long d, long m, long y) {
  stepWork_.Begin(WorkCounts());
  if (setup->IsCouplingActive()) CouplingStartOfStep(h, d, m, y);

  InterpolateInputs(h, d, m, y);
  const int32_t minutes = LanduseStepMinutes();
  setup->UpdatePeriodicGrids(h, d, m, y);
  setup->UpdateLanduseParameters(h, d, m, y, minutes);
  WriteInputOutputs();

  radiationCorrection->RunStep(h, d, m, y);
  evapotranspiration->PotentialEvapotranspiration(h, d, m, y);
  irrigation->RunStep(h, d, m, y);
  SnowAndInterception(h, d, m, y);

  siltingUp->RunStep(h, d, m, y);
  unsatzone->BeginStep(h, d, m, y);
  surfaceRouting->BeginStep(h, d, m, y);
  evapotranspiration->BeginRealEvapotranspiration(h, d, m, y);
  groundwater->BeginStep(h, d, m, y);
  const int n = unsatzone->GetInnerIterations();
  for (int i = 1; i <= n; ++i) {
    unsatzone->RunStep(h, d, m, y);
    surfaceRouting->RunStep(h, d, m, y);
    evapotranspiration->RealEvapotranspirationSubstep(h, d, m, y);
    groundwater->RunStep(h, d, m, y);
    specialOutput->RecordStep(h, d, m, y, 1, i);
    if (observer) observer(i);
    if (StopRequested()) AnswerStopRequest(log);
  }
  // Snow ends its step once the soil has taken its outflow in every sub-step.
  snow->EndStep(h, d, m, y);
  unsatzone->ComputeStorageBelowGroundwaterTable();
  unsatzone->EndStep(h, d, m, y);
  surfaceRouting->EndStep(h, d, m, y);
  evapotranspiration->EndRealEvapotranspiration(h, d, m, y);
  groundwater->WriteGrids(h, d, m, y);
  routing->RunStep(h, d, m, y);
  // The end of the snow step with dynamic glaciers: their yearly update when it is due, and the snow
  // model's grids. The columns follow the new area at once (the next row books the water moved with the
  // ground), so that an end state written now holds both.
  if (IsActive(snow.get())) snow->CloseLateStep();
  unsatzone->FollowGlaciers();

  FinishStep(h, d, m, y);
  ReportStepWork(h, d, m, y);
  if (observer) observer(0);

  if (setup->IsCouplingActive()) CouplingEndOfStep();
}

void ModellApplication::CouplingStartOfStep(long h, long d, long m, long y) {
  couplingInterval = setup->GetCouplingInterval();
  bool due = false;
  switch (couplingInterval) {
    case 'I': due = true; break;
    case 'H': due = h != couplingHour; break;
    case 'D': due = d != couplingDay; break;
    case 'M': due = m != couplingMonth; break;
    case 'Y': due = y != couplingYear; break;
    default: break;
  }
  if (!due) return;
  WaitForFile(setup->GetSemaphoreFile(), std::clock_t(setup->GetWaitInterval()));
  couplingHour = h;
  couplingDay = d;
  couplingMonth = m;
  couplingYear = y;
  setup->ReadExternalGrids(y, m, d, h);
  if (setup->ReadsExternalGwTable()) unsatzone->ApplyExternalGroundwaterTable(setup->GetExternalTimeStep());
}

void ModellApplication::CouplingEndOfStep() {
  // The model date is now that of the next record: an interval ends when its hour, day, month or year
  // differs from that of the last exchange.
  if (!inputs.empty()) inputs[0]->GetDate(&hour, &day, &month, &year);
  couplingInterval = setup->GetCouplingInterval();
  const bool hourChanged = hour != couplingHour, dayChanged = day != couplingDay,
             monthChanged = month != couplingMonth, yearChanged = year != couplingYear;
  bool due = endFlag != 0;
  switch (couplingInterval) {
    case 'I': due = true; break;
    case 'H': due = due || hourChanged; break;
    case 'D': due = due || dayChanged; break;
    case 'M': due = due || monthChanged; break;
    case 'Y': due = due || yearChanged; break;
    default: break;
  }
  if (!due) {
    setup->AccumulateCouplingValues();
    return;
  }
  setup->WriteCouplingOutput(int32_t(couplingDay), int32_t(couplingMonth), int32_t(couplingYear),
                             dayChanged || endFlag, monthChanged || endFlag, yearChanged || endFlag);
  WriteSemaphoreFile(setup->GetNotifyFile(), setup->GetNotifyContent());
}

void ModellApplication::RunPreSpinUp() {
  if (inputs.empty() || inputs[0]->name != grids::kTemperature.name)
    ThrowFatal(log, 1035,
               "FATAL: temperature interpolation not found. This is required for pre-SpinUp! (no regions should be "
               "used for pre-SpinUp)");
  meteointerpol& t = *inputs[0];
  while (endFlag == 0) {
    ThrowIfTerminated(log);
    AnswerPendingCtrlC();
    t.GetDate(&hour, &day, &month, &year);
    if (t.method == 10 || t.method == 11) t.ComputeStationRegression(0);
    if (hour + settings.minToIntEnd / 60.0 == 24)
      *log << std::setw(20) << "temperature pre-SpinUp " << day << "." << month << "." << year << " " << hour
           << ". h " << "[end-entry]";
    t.Interpolate(hour, day, month, year);
    t.WriteOutput();
    unsatzone->PreSpinUpStep(hour, day, month, year);
    t.NextRecord();
    output::StepFinished();
    if (t.IsEndOfData()) endFlag = 1;
  }
  *log << "INFO: pre-SpinUp reached end of defined time range. Soil-temperatures are going to be set now."
       << "[end-entry]";
  unsatzone->FinishPreSpinUp();
  CommitEndState();
  endFlag = 0;
  t.RewindInputs();
  t.NextRecord();
}

// ---------------------------------------------------------------- end of run and coupling files

std::vector<teilmodellklasse*> ModellApplication::OwnSubmodels() {
  return {siltingUp.get(), irrigation.get(), unsatzone.get(), surfaceRouting.get(), groundwater.get()};
}

std::vector<std::function<void()>> ModellApplication::OwnFlushes() {
  return {[this] { siltingUp->FlushStatistics(); }, [this] { irrigation->FlushStatistics(); },
          [this] { unsatzone->FlushStatistics(); }, [this] { surfaceRouting->FlushStatistics(); },
          [this] { groundwater->FlushStatistics(); }};
}

std::vector<teilmodellklasse*> ModellApplication::TracerCarriers() {
  return {snow.get(), interception.get(), siltingUp.get(), irrigation.get(), groundwater.get(), superposition.get()};
}

void ModellApplication::WriteSoilStateBlocks(bool started) {
  // The first active writer creates the state file, the later ones append.
  if (unsatzone) {
    unsatzone->FinishRun(started);
    started = started || IsActive(unsatzone.get());
  }
  if (siltingUp) siltingUp->DeleteModule();
  if (surfaceRouting) surfaceRouting->FinishRun(started);
}

std::vector<modelobject*> ModellApplication::ModulesInDeletionOrder() {
  return {interception.get(),  irrigation.get(),    snow.get(),
          evapotranspiration.get(), radiationCorrection.get(), superposition.get(),
          precipitationCorrection.get(), groundwater.get(), tracers.get(),
          specialOutput.get(), setup.get()};
}

void ModellApplication::ReleaseOwnObjects() {
  groundwater.reset();
  irrigation.reset();
  siltingUp.reset();
  surfaceRouting.reset();
  unsatzone.reset();
}

void ModellApplication::ClaimOwnOutputs(const formednames::RunDates& dates) {
  // The exchange grids and tables, written at the end of every coupling interval.
  if (setup->IsCouplingActive()) setup->ClaimCouplingOutputs(*runFiles, dates);
}

std::clock_t ModellApplication::Delay(std::clock_t ticks) {
  const std::clock_t t0 = std::clock();
  std::clock_t t = t0;
  while (t < t0 + ticks) t = std::clock();
  return t;
}

int ModellApplication::WaitForFile(const char* path, std::clock_t ticks) {
  return WaitForSemaphore(log, ctrlCState, path, [this] { return ReadMenuAnswer(); },
                          [this, ticks] {
                            Delay(ticks);
                            ThrowIfTerminated(log);
                          });
}

int WaitForSemaphore(DiagnosticsLog* log, volatile std::sig_atomic_t& ctrlCState, const char* path,
                     const std::function<int()>& answer, const std::function<void()>& pause) {
  try {
    *log << "waiting for external synchronisation file " << path << "...";
    for (;;) {
      if (FILE* f = OpenInputFile(path, "rb")) {
        std::fclose(f);
        *log << "found it! " << "[end-entry]";
        return 1;
      }
      // A pending "cancel with next interval" (99) is no new Ctrl-C: the run still ends after this step.
      if (ctrlCState == 1) {
        ctrlCState = 0;
        *log << "SKIP: \n\nCtrl-C pressed while waiting for " << path
             << "\nCancel the model? \n0 = no (continue)\n2 = cancel now without saving buffers!\n\nchoose one of "
                "the above options: "
             << "[end-entry]";
        // This menu offers 0 and 2 only: any other answer goes on waiting, and must not bring the menu
        // back at every poll.
        if (answer() == 2) {
          ctrlCState = 2;
          throw 98;
        }
      }
      pause();
    }
  } catch (int code) {
    log->PassOnFailure("FATAL: Exception in Modellapplication::WaitForFile() caught!");
    throw;
  }
}

void ModellApplication::WriteSemaphoreFile(const char* name, const char* content) {
  WriteSemaphore(log, name, content);
}

void WriteSemaphore(DiagnosticsLog* log, const char* name, const char* content) {
  // Made anew beside the notify file, in its own folder, and renamed onto it: the other model only ever
  // looks for the notify file, so it finds the whole file or none, and the rename never crosses a file
  // system. A fixed name in the working directory would be shared by two runs coupled from there, and
  // would write through whatever link or file of another stood under it.
  TemporaryFile temporary(name);
  FILE* f = temporary.Open("w");
  bool ok = f != nullptr;
  std::string reason = ok ? std::string() : OpenFailure();
  if (f && content) ok = std::fputs(content, f) >= 0;
  if (!ok && reason.empty()) reason = std::strerror(errno);
  if (f && std::fclose(f) != 0 && ok) {
    ok = false;
    reason = std::strerror(errno);
  }
  // The other model waits for this file: a failure is reported instead of leaving it waiting forever (the
  // temporary goes with `temporary`).
  if (!ok) {
    *log << "ERROR: could not write the semaphore file " << temporary.Name() << "[end-entry]";
    ThrowFatal(log, 18, "FATAL: write error ", temporary.Name(), ": ", reason);
  }
  if (!temporary.PutInPlace()) {
    reason = std::strerror(errno);
    *log << "ERROR: could not move the semaphore file to " << name << "[end-entry]";
    ThrowFatal(log, 18, "FATAL: write error ", name, ": ", reason);
  }
}
