#include "topmodel/app/modappli.h"

#include <cstdlib>
#include <iomanip>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "meteo/meteoint.h"
#include "meteo/precicor.h"
#include "meteo/superpos.h"
#include "routing/abfluss.h"
#include "snow/snowmod.h"
#include "surface/etpetr.h"
#include "surface/expokorr.h"
#include "surface/interzep.h"
#include "topmodel/infilt.h"

namespace tavreltkz {

namespace {

// Longest answer to the Ctrl-C menu that is read.
constexpr std::streamsize kMaxAnswer = 300;

}  // namespace

ModellApplication::ModellApplication(DiagnosticsLog* logIn, int argc, char** argv, int argIndex,
                                     std::istream* menuIn)
    : ApplicationCore(logIn, menuIn) {
  moduleName = "ModellApplication";
  Construct([&] { Init(argc, argv, argIndex); });
}

ModellApplication::~ModellApplication() = default;

void ModellApplication::Init(int argc, char** argv, int argIndex) {
  completed = 0;
  ctrlCState = 0;
  endFlag = 0;
  *log << "file " << "modappli" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  if (argc < 2) {
    *log << "FATAL: \nusage: tavreltkz<32|64> <1.cntrl-file> [<2.cntrl-file> ... [n.cntrl-file]] "
            "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]]\n"
         << "[end-entry]";
    throw 2;
  }
  BuildSetup(argv[argIndex], 1);
  BuildInputs(false);
  BuildTracersAndCorrections();
  // [substance_transport] is read and checked, but no model of this program carries tracers.
  tracerCount = 0;
  // Evapotranspiration takes the real values from the soil model's root-zone storage itself.
  BuildVerticalModels(true);

  int error = 0;
  const SubmodelSettings common = CommonSettings();
  soil = std::make_unique<infiltrationsmodellklasse>(error, common, "infiltration_model");
  ThrowOnError(error);
  soil->SelectInputGrid(interceptionFirst);

  snow->InitTracers(error, tracerCount, tracerTable, statRegistry.data(), kStatRegistryCapacity);
  ThrowOnError(error);
  interception->InitTracers(error, tracerCount, tracerTable, statRegistry.data(), kStatRegistryCapacity);
  ThrowOnError(error);
  interception->SetInitFlag(1);
  soil->InitTracers(error, tracerCount, tracerTable, statRegistry.data(), kStatRegistryCapacity);
  ThrowOnError(error);
  soil->SetInitFlag(1);

  evapotranspiration->InitLakeModel("[lake_model]");
  snow->InitLakeModel("[lake_model]");

  // Routing works on the soil model's subbasins, and it reads the state file only after the soil model
  // has read its own block. Routing is dated from the start of the run.
  SubmodelSettings routingSettings = common;
  routingSettings.zoneTable = soil->subbasins.empty() ? nullptr : soil->subbasins.data();
  routingSettings.zoneCodeMap = soil->subbasinCodeMap.empty() ? nullptr : soil->subbasinCodeMap.data();
  routingSettings.zoneCount = soil->subbasinCount;
  routingSettings.largestZoneCode = soil->subbasinLargestCode;
  routingSettings.endHour = settings.startHour;
  routingSettings.endDay = settings.startDay;
  routingSettings.endMonth = settings.startMonth;
  routingSettings.endYear = settings.startYear;
  // No tracers in this program.
  routing = std::make_unique<abflussmodellklasse>(error, routingSettings, "routing_model", soil->stateFileReadMode,
                                                 0, nullptr);
  ThrowOnError(error);
  routing->InitLakeModel(interceptionFirst);
  if (IsActive(routing.get())) {
    routing->SetQg(soil->GetQg());
    routing->InitNetwork();
    routing->SetRiverExchangeTable(nullptr);  // no river exchange in this program
    routing->ReadStorageFile(soil->GetStorageFileName(), soil->stateFileReadMode);
    routing->SetInitFlag(1);
  }
  if (IsActive(snow.get())) {
    // Glacier runoff goes into the soil model's runoff; snow then writes its block of the state file.
    snow->SetQg(soil->GetQg());
    snow->ReadStorageFile(soil->GetStorageFileName(), soil->stateFileReadMode);
    snow->SetInitFlag(1);
  }
  if (IsActive(evapotranspiration.get())) {
    evapotranspiration->ReadStorageFile(soil->GetStorageFileName(), soil->stateFileReadMode);
    evapotranspiration->SetInitFlag(1);
  }

  specialOutput = std::make_unique<SpecialOutputClass>(error, common, "special_output");
  ThrowOnError(error);
  completed = 1;
}

// ---------------------------------------------------------------- time loop

int ModellApplication::run() {
  try {
    while (endFlag == 0) Step();
  } catch (int code) {
    *log << "FATAL: Exception in Modellapplication::run() caught!" << "[end-entry]";
    throw;
  }
  return int(ctrlCState);
}

void ModellApplication::Step() {
  ThrowIfTerminated(log);
  if (ctrlCState == 1) AnswerCtrlC();

  TakeStepDate();
  const long h = hour, d = day, m = month, y = year;

  InterpolateInputs(h, d, m, y);
  const int32_t minutes = LanduseStepMinutes();
  setup->UpdatePeriodicGrids(h, d, m, y);
  // The daily land-use refresh rescales the soil model's root-zone storages where the root depth changed.
  setup->UpdateLanduseParametersWithStorages(h, d, m, y, minutes, soil->SBold, soil->SSP, soil->nFKia, soil->SBia);
  WriteInputOutputs();

  radiationCorrection->RunStep(h, d, m, y);
  evapotranspiration->PotentialEvapotranspiration(h, d, m, y);
  evapotranspiration->SnowEvaporation(h, d, m, y);
  // Snow must see this step's throughfall when interception runs first, and the soil the snow outflow.
  if (interceptionFirst) {
    interception->RunStep(h, d, m, y);
    snow->ComputeStep(h, d, m, y);
    snow->EndStep(h, d, m, y);
  } else {
    snow->ComputeStep(h, d, m, y);
    snow->EndStep(h, d, m, y);
    interception->RunStep(h, d, m, y);
  }
  soil->RunStep(h, d, m, y);
  // Real evapotranspiration lowers the soil storage after the soil step.
  evapotranspiration->RealEvapotranspiration(h, d, m, y);
  soil->WriteStoreStatistics();
  routing->RunStep(h, d, m, y);

  FinishStep(h, d, m, y);
}

// The leading decimal integer of one word, 0 when it has none.
int ModellApplication::ReadMenuAnswer() {
  std::string word;
  if (!(*menuInput >> std::setw(int(kMaxAnswer)) >> word)) {
    // Nobody can answer (standard input has ended, as in a batch job): the run ends as with "cancel now".
    menuInput->clear();
    *log << "WARNING: the Ctrl-C menu cannot be answered (standard input has ended): the run is cancelled as with "
            "answer 2"
         << "[end-entry]";
    return 2;
  }
  return int(std::strtol(word.c_str(), nullptr, 10));
}

void ModellApplication::AnswerCtrlC() {
  ctrlCState = 0;
  *log << "SKIP: \nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next interval (writing all "
          "grids and buffers)\n2 = cancel now without saving buffers!\n3 = flush buffers and go on with "
          "simulation\n\nchoose one of the above options: "
       << "[end-entry]";
  const int answer = ReadMenuAnswer();
  ctrlCState = answer;
  switch (answer) {
    case 1:
      StopAfterThisStep({radiationCorrection.get(), superposition.get(), evapotranspiration.get(), snow.get(),
                         interception.get(), soil.get(), routing.get(), specialOutput.get()});
      ctrlCState = 99;
      break;
    case 2:
      // Nothing is flushed or written: the entry ends the process with this code.
      *log << "WARNING: program manually killed by pressing Ctrl-C and selecting 2![end-entry]";
      throw 98;
    case 3:
      FlushOutputs(false);
      ctrlCState = 0;
      break;
    default:
      ctrlCState = 0;
      break;
  }
  InstallCtrlCHandler();
}

void ModellApplication::FlushOutputs(bool keepGoing) {
  std::vector<std::function<void()>> steps;
  for (auto& in : inputs) steps.push_back([&in] { in->FlushStatistics(); });
  steps.insert(steps.end(), {[this] { evapotranspiration->FlushStatistics(); },
                             [this] { snow->FlushStatistics(); },
                             [this] { interception->FlushStatistics(); },
                             [this] { soil->FlushStatistics(); },
                             [this] { routing->FlushStatistics(); },
                             [this] { superposition->FlushStatistics(); },
                             [this] { specialOutput->FlushFiles(); },
                             [this] { setup->FlushGridStatistics(); }});
  RunEach(keepGoing, steps);
}

// ---------------------------------------------------------------- end of run

void ModellApplication::ClearMemory() {
  try {
    *log << "end of simulation reached successfully!" << "[end-entry]";
    *log << "free memory ..." << "[end-entry]";
    if (completed == 1) {
      FlushOutputs(false);
      clearing = true;
    } else {
      // Routing and the soil model write no block of the state file for a run that was never set up.
      for (auto& in : inputs) in->SetInitFlag(0);
      for (modelobject* m : std::vector<modelobject*>{
               evapotranspiration.get(), snow.get(), interception.get(), soil.get(), routing.get(),
               radiationCorrection.get(), superposition.get(), precipitationCorrection.get(), specialOutput.get(),
               setup.get()})
        if (m) m->SetInitFlag(0);
    }
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) (*it)->DeleteModule();
    *log << "meteointerpolators are freed..." << "[end-entry]";

    if (snow) snow->ReleaseTracers();
    if (interception) interception->ReleaseTracers();
    if (soil) soil->ReleaseTracers();

    // The state file: routing creates it, the soil model appends its block, snow comes last.
    if (routing) routing->DeleteModule();
    if (soil) soil->DeleteModule();
    if (interception) interception->DeleteModule();
    if (snow) snow->DeleteModule();
    if (evapotranspiration) evapotranspiration->DeleteModule();
    if (radiationCorrection) radiationCorrection->DeleteModule();
    if (superposition) superposition->DeleteModule();
    if (precipitationCorrection) precipitationCorrection->DeleteModule();
    if (tracers) tracers->DeleteModule();
    if (specialOutput) specialOutput->DeleteModule();
    if (setup) setup->DeleteModule();

    *log << "o.k." << "[end-entry]";
    *log << "now removing modules...";
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) it->reset();
    inputs.clear();
    tracers.reset();
    routing.reset();
    soil.reset();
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
    completed = 0;
    *log << "o.k.\n\nthe end." << "[end-entry]";
  } catch (int code) {
    *log << "FATAL: Exception in Modellapplication::ClearMemory() caught!" << "[end-entry]";
    throw;
  }
}

}  // namespace tavreltkz
