#include "topmodel/app/modappli.h"

#include <functional>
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

const RunVariant kVariant{
    .sourceName = "modappli",
    .menu = "SKIP: \nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next interval (writing all grids "
            "and buffers)\n2 = cancel now without saving buffers!\n3 = flush buffers and go on with "
            "simulation\n\nchoose one of the above options: ",
    .answerIsWord = true,
    .cancelNowThrowsCode = true,
    .menuWithinStep = false,
    .superpositionFlushedAfterRoutingAtEnd = true,
    .soilColumns = false,
    .endBegun = {"end of simulation reached successfully![end-entry]", "free memory ...[end-entry]"},
    .inputsFreed = {"meteointerpolators are freed...[end-entry]"},
    .modulesDeleted = {"o.k.[end-entry]", "now removing modules..."},
    .objectsRemoved = {"o.k.\n\nthe end.[end-entry]"}};

}  // namespace

ModellApplication::ModellApplication(DiagnosticsLog* logIn, int argc, char** argv, int argIndex,
                                     std::istream* menuIn)
    : ApplicationCore(logIn, menuIn, kVariant) {
  Construct([&] { Init(argc, argv, argIndex); });
}

ModellApplication::~ModellApplication() = default;

void ModellApplication::Init(int argc, char** argv, int argIndex) {
  if (argc < 2) {
    *log << "FATAL: \nusage: tavreltkz<32|64> <1.cntrl-file> [<2.cntrl-file> ... [n.cntrl-file]] "
            "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]]\n"
         << "[end-entry]";
    throw 2;
  }
  BuildSetup(argv[argIndex], 1);
  BuildInputs(false);
  BuildTracersAndCorrections();
  // [substance_transport] is read and checked, but no model of this program carries tracers: a user who
  // asked for tracers would otherwise find only their missing tables.
  if (tracerCount > 0)
    *log << "WARNING: " << setup->moduleName << ": [substance_transport] gives " << tracerCount
         << " tracer(s), but tavreltkz carries no tracers: no tracer is computed and no tracer table is written"
         << "[end-entry]";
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

  soil->WarnOfSwitchesItHasNot();
  evapotranspiration->InitLakeModel("[lake_model]");
  snow->InitLakeModel("[lake_model]");

  // Routing works on the soil model's subbasins, and it reads the state file only after the soil model
  // has read its own block. Routing is dated from the start of the run.
  SubmodelSettings routingSettings = common;
  routingSettings.UseZones(soil->subbasins.empty() ? nullptr : soil->subbasins.data(),
                           soil->subbasinCodeMap.empty() ? nullptr : soil->subbasinCodeMap.data(), soil->subbasinCount,
                           soil->subbasinLargestCode);
  routingSettings.EndAtStart();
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
    // The soil adds the glacier runoff to its own; the glaciers change their area only once the soil and
    // evapotranspiration have taken the step with the area the snow model computed it with.
    soil->SetGlacierRunoff(snow->GetGlacierRunoff(0));
    snow->CloseStepLate();
    snow->ReadStorageFile(soil->GetStorageFileName(), soil->stateFileReadMode);
    snow->SetInitFlag(1);
  }
  // The root depth a warm start continues from is the one the permafrost thaw left (the snow model's state).
  soil->StartRootZoneDepth();
  if (IsActive(evapotranspiration.get())) {
    evapotranspiration->ReadStorageFile(soil->GetStorageFileName(), soil->stateFileReadMode);
    evapotranspiration->SetInitFlag(1);
  }

  specialOutput = std::make_unique<SpecialOutputClass>(error, common, "special_output");
  ThrowOnError(error);
  completed = 1;
}

// ---------------------------------------------------------------- time loop

void ModellApplication::Step(long h, long d, long m, long y) {
  InterpolateInputs(h, d, m, y);
  const int32_t minutes = LanduseStepMinutes();
  setup->UpdatePeriodicGrids(h, d, m, y);
  // The daily land-use refresh rescales the soil model's root-zone storages where the root depth changed.
  setup->UpdateLanduseParametersWithStorages(h, d, m, y, minutes, soil->SBold, soil->SSP, soil->nFKia, soil->SBia,
                                             soil->rootZoneDepth);
  WriteInputOutputs();

  radiationCorrection->RunStep(h, d, m, y);
  evapotranspiration->PotentialEvapotranspiration(h, d, m, y);
  // The soil takes the snow outflow of the whole step at once: snow ends its step right away.
  SnowAndInterception(h, d, m, y, true);
  soil->RunStep(h, d, m, y);
  // Real evapotranspiration lowers the soil storage after the soil step.
  evapotranspiration->RealEvapotranspiration(h, d, m, y);
  soil->WriteStoreStatistics();
  routing->RunStep(h, d, m, y);
  // The end of the snow step: the yearly glacier update when it is due (the soil follows the new glacier
  // area at once, so that an end state written now holds both) and the snow model's grids.
  if (IsActive(snow.get())) snow->CloseLateStep();
  soil->FollowGlaciers();

  FinishStep(h, d, m, y);
}

// ---------------------------------------------------------------- end of run

std::vector<teilmodellklasse*> ModellApplication::OwnSubmodels() { return {soil.get()}; }

std::vector<std::function<void()>> ModellApplication::OwnFlushes() {
  return {[this] { soil->FlushStatistics(); }};
}

std::vector<teilmodellklasse*> ModellApplication::TracerCarriers() {
  return {snow.get(), interception.get(), soil.get()};
}

void ModellApplication::WriteSoilStateBlocks(bool) {
  // The soil model appends its block to the file routing created (or creates it when routing is off).
  if (soil) soil->DeleteModule();
}

std::vector<modelobject*> ModellApplication::ModulesInDeletionOrder() {
  return {interception.get(), snow.get(), evapotranspiration.get(), radiationCorrection.get(),
          superposition.get(), precipitationCorrection.get(), tracers.get(), specialOutput.get(), setup.get()};
}

void ModellApplication::ReleaseOwnObjects() { soil.reset(); }

void ModellApplication::ClaimOwnOutputs(const formednames::RunDates&) {
  // The soil model's log in the working directory: its flow-time zones at set-up, a failing cell's values.
  runFiles->ClaimLog("modell.log", "the log of the soil model");
}

}  // namespace tavreltkz
