// Snow model "snow_model": a solid and a liquid snow storage on every cell, rain/snow split, accumulation,
// melt and refreezing by the snow method code (the kernels of snowcell.h), snow days, snow age and albedo,
// the tracers of the snow cover, the hand-over of new snow and melt to the layered snow pack of the soil
// model and, in dump mode, the dump files of cells whose layered snow is inconsistent. Its outflow
// ("snowcover_outflow", mm per step) is the water input of the models below it.
//
// Units: air temperatures °C, snow and surface temperatures K, storages and fluxes mm per step, energy
// balance W/m².
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"
#include "framework/responseunit.h"
#include "framework/zonalstat.h"
#include "snow/glaciermelt.h"
#include "snow/permafrost.h"
#include "snow/snowcell.h"
#include "snow/snowslides.h"
#include "tables/landuseparams.h"

struct GlacierState;       // glaciers.h
struct PermafrostSection;  // glaciers.h

struct GlacierCellWater;

class schneemodellklasse : public teilmodellklasse {
public:
  // Reads [snow_model], ranks the subbasins, creates the statistics tables, binds the grids it reads and
  // registers those it owns. Codes thrown by the base part leave the constructor; later failures come back
  // in `error` (250 for anything that is not a code).
  schneemodellklasse(int& error, const SubmodelSettings& settings, const char* name = "snow_model");
  ~schneemodellklasse() override;

  // The radiation correction-factor grid (null when that correction is off); ignored when inactive.
  void SetCorrectionGrid(double** grid) {
    if (flowControl) correctionGrid = grid;
  }
  double** GetSolidSnowStorage() { return flowControl ? solid : nullptr; }
  int32_t GetMethod() { return flowControl > 0 ? params.method : 0; }
  // Binds the water input: "throughfall0" before "precipitation" when interception runs first.
  void BindPrecipitation(bool interceptionFirst);
  // The water irrigation granted every cell in the step (mm per step, added to "precipitation"; null while
  // irrigation does not run): that part of the water input never falls as snow. Ignored when inactive.
  void SetIrrigationWater(double** granted);
  // Lakes of [lake_model]: with a "lake_codes" grid and the lake flow control parameter on, a lake cell
  // with ponding water receives all precipitation as rain. Called whether the model is on or off.
  void InitLakeModel(const char* section);
  // With lakes on: a glacier on a lake cell ends the run (code 80); the yearly update takes no lake cell.
  void KeepGlaciersOffLakes();
  void SetHeatTransferActive(int32_t flag) { heatTransferActive = flag != 0; }
  bool GetHeatTransferFlag() const { return heatTransferActive; }
  // Binds the layered snow pack of the soil model (stacks found by name) when `layered` is set.
  void BindSnowLayers(int32_t layered, SoilTableEntry* properties, double freshSnowTemperatureOffset);
  bool GetLayeredSnowFlag() const { return layeredSnow; }
  void SetDumpOptions(int32_t dumpMode, int32_t closeAfterDump, int32_t repairAfterDump, int64_t maxDumpFiles);
  // The soil model's per-subbasin runoff arrays; also marks the model as wired (init flag).
  void SetQg(SubbasinFlowArray qg);
  // The glacier runoff of the current step per subbasin (index 1..n of the soil model's subbasins): row 0
  // its water (mm per step over the subbasin), rows 1..T the concentration of each tracer in it; set at
  // every end of step; empty without glaciers (a tracer row also without tracers). Overland flow, whose
  // runoff routing takes in place of the soil model's, mixes it into its own.
  std::span<const double> GetGlacierRunoff(int row = 0) const;
  // Keeps the state-file name (read modes 2 and 4: none) and, with a mode other than 0, reads the albedo
  // kept beside the file (StateGridFileName "albedo") and, with permafrost, the grids of the thaw
  // (PermafrostStateGrids) when the snow cover's state grids are read, and with glaciers the glacier
  // storage outflows of the block "[snow_model]"; a missing file or block is a cold start.
  void ReadStorageFile(const char* fileName, int32_t readMode);
  // Writes the albedo grid (with permafrost also the grids of the thaw) beside the state file and the block
  // (append: after the blocks of the other models); nothing without a state-file name.
  void WriteStorageFile(bool append);
  [[noreturn]] void StorageMismatchError(const char* label, double control, double stored);
  void ReadAlbedo();
  // With permafrost: the snow-free and snow-cover days, the thaw depth and the root depth of layer 1 as the
  // thaw left them, read from the grids beside the state file (a missing one: a WARNING and a cold start).
  void ReadPermafrostState();
  struct PermafrostStateGrid {
    std::string name;  // the grid's name beside the state file ("<state file>_<name>")
    double** grid;
  };
  std::array<PermafrostStateGrid, 4> PermafrostStateGrids() const;
  // Reads one number of the open state file and compares it with the control value (relative 1e-5).
  void CheckStorageValue(double control, const char* label);
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  // The snow part of a model step over every computed cell (parallel over rows).
  void ComputeStep(long hour, long day, long month, long year);
  // Closes the step: response-unit copy or slides with deposition, statistics rows and the glacier runoff;
  // then, unless CloseStepLate was asked for, the yearly glacier update when it is due and the grid output
  // (CloseStep).
  void EndStep(long hour, long day, long month, long year);
  // The yearly glacier update when it is due and the grid output of the step. A program whose soil takes
  // the snow model's water before the other models of the step have run (tavreltkz ends the snow step right
  // after snow) asks for it late (CloseStepLate) and closes the step (CloseLateStep) once every model has
  // taken it with the glacier area the snow model computed it with: dynamic glaciers change their area at
  // the end of the step. Only they change anything there, so without them the step closes in EndStep.
  void CloseStepLate();
  void CloseLateStep();
  void CloseStep();
  void FlushStatistics();
  void DeleteModule() override;
  // Adds (a > 0: b·a mm of new snow at air temperature T °C) to or takes (a < 0) from the layered snow of
  // one cell; second calls (snow on a glacier part) are not handed on. Touches only that cell.
  void AddToSnowLayers(long row, long col, bool secondCall, double weight, double amount, double T);

  // ---- settings of [snow_model] ----
  SnowParams params;  // method, thresholds, melt factors, long-wave and energy-balance scaling, time step
  double RMFMIN = 0, RMFMAX = 0;
  double maxDepositionSlope = 55.0;  // degrees
  double maxDepositionFactor = 1.0;
  double minSlideSlope = 30.0;  // degrees
  double slideMassFrac = 0.01;
  double maxSnowPackToCreateGlacier = 1000.0;  // mm
  double relSizeNewGlacier = 0.25;
  double debrisScaling = 1.0;
  int32_t readGrid = 0;

  // An output grid of the section: file name and write code.
  struct GridSpec {
    std::string fileName;
    int32_t writeCode = 0;
  };
  GridSpec rainSpec, snowSpec, daysSpec, ageSpec, outflowSpec, meltOnlySpec, solidSpec, liquidSpec, totalSpec,
      snowTempSpec, surfTempSpec, inputMassSpec, mobileMassSpec, depositionSpec;

  // Statistics tables, in the order they are created.
  enum Statistic {
    kStatOutflow,
    kStatMeltOnly,
    kStatStorage,
    kStatDays,
    kStatAge,
    kStatSnowfall,
    kStatRain,
    kStatAlbedo,
    kStatSnowTemp,
    kStatSurfTemp,
    kStatInputMass,
    kStatMobileMass,
    kStatDeposition,
    kStatThawDepth,  // "thaw_depth_in_m_", created with the permafrost set-up
    kStatCount
  };
  struct StatisticTable {
    std::string fileName;
    int32_t code = 0;
    std::array<char, kMaxLine + 1> path{};  // the table's own file-name buffer
    std::vector<ZoneRecord> zones;          // a copy of the zone table, used as accumulator
    std::unique_ptr<zonalstatistic> table;
  };
  std::array<StatisticTable, kStatCount> statistics;

  // ---- flags and couplings ----
  bool wholeGrid = false;  // the grids span all rows (slide methods)
  long modelFirstRow = 0, modelLastRow = 0;
  bool interceptionFirst = false;
  bool heatTransferActive = false;
  bool layeredSnow = false;
  double freshSnowTemperatureOffset = 0;  // K
  SoilTableEntry* snowLayerProperties = nullptr;
  int32_t snowLayerCount = 0;
  bool dumpMode = false, closeAfterDump = false, repairAfterDump = false;
  int64_t maxDumpFiles = 0;
  int64_t dumpCounter = 0;  // detections of inconsistent layered snow, never reset
  SubbasinFlowArray qg = nullptr;
  std::string storageFileName;
  FILE* storageFile = nullptr;  // open while the block is read
  // Permafrost thaw: settings of [permafrost] and its grids (null while permafrost is off).
  PermafrostSettings permafrostSettings;
  PermafrostGrids permafrostGrids;
  // End of step: the grids of slides and deposition, and what member cells of a response unit copy.
  SlideGrids slideGrids;
  std::vector<ResponseUnitCopy> unitCopyGrids;

  // ---- subbasin zone table ----
  double** subbasinGrid = nullptr;
  std::vector<ZoneRecord> subbasins;
  std::vector<int32_t> subbasinCodeMap;
  int32_t subbasinCount = 0, subbasinLargestCode = 0;

  // ---- grids read (borrowed) ----
  double** elevation = nullptr;
  double** precipitation = nullptr;  // water input, mm per step; raised in place by deposition
  // Irrigation's granted water (mm per step) and the precipitation it was added to, where interception
  // passed the water on first (throughfall carries irrigation by its share of what reached the crop).
  double** irrigationWater = nullptr;
  double** irrigatedPrecipitation = nullptr;
  double** temperature = nullptr;
  double** nightTemperature = nullptr;
  double** wind = nullptr;
  double** vaporPressure = nullptr;
  double** albedo = nullptr;
  double** snowEvaporation = nullptr;
  std::vector<double**> landuse;  // 1..vegetation layers
  int32_t vegetationLayers = 1;
  double** slideFraction[5] = {};  // 1..4: up, left, right, down
  double** slopeAngle = nullptr;
  double** depositionIndex = nullptr;
  double** cloudiness = nullptr;
  double** airHumidity = nullptr;
  double** radiation = nullptr;  // aspect-corrected global radiation, Wh/m² per step
  double** surfaceTemperature = nullptr;
  double** correctionGrid = nullptr;
  double** responseUnitGrid = nullptr;
  double** masterResponseUnits = nullptr;
  double** lakeCodes = nullptr;
  double** pondingStorage = nullptr;
  int32_t lakeFlowControl = 0;
  double** glacierGrid = nullptr;  // "ice_firn" (static) or "GlacierizedCells" (dynamic); absent without glaciers
  // [ice_firn] settings, glacier grids, per-subbasin storages and the glacier list (glaciers.cpp).
  std::unique_ptr<GlacierState> glacier;
  // [permafrost] settings and the grids of the thaw depth.
  std::unique_ptr<PermafrostSection> permafrostSection;
  std::vector<double**> tracerInput;  // 1..tracer count
  // Layered snow of the soil model (levels 0..n).
  double*** layerSolid = nullptr;
  double*** layerLiquid = nullptr;
  double*** layerThickness = nullptr;
  double*** layerDensity = nullptr;
  double*** layerTemperature = nullptr;
  double** upperIndexSnow = nullptr;

  // ---- own grids (owned unless found registered) ----
  double** solid = nullptr;    // "snowstorage_solid", mm
  double** liquid = nullptr;   // "snowstorage_liquid", mm
  double** total = nullptr;    // "snow_storage_total", mm
  double** daysSnow = nullptr;  // "days_snow", days per step with snow
  double** snowAge = nullptr;   // "snow_age", days
  double** snowTemp = nullptr;  // "snowtemp", K
  double** surfTemp = nullptr;  // "surftemp", K
  double** energyBalance = nullptr;  // "EnergyBalance", W/m²
  double** maxDeposition = nullptr;
  double** elevOrderRow = nullptr;
  double** elevOrderCol = nullptr;
  double** inputMass = nullptr;
  double** mobileMass = nullptr;
  double** deposition = nullptr;
  double** snowAmount = nullptr;   // "snow_fraction": snow of the step, mm
  double** rainAmount = nullptr;   // "rain_fraction": rain of the step, mm
  double** outflow = nullptr;      // "snowcover_outflow", mm per step
  double** meltOutflow = nullptr;  // "melt_from_snowcover", mm per step

  // A grid of the model: its registry entry, its rows and whether this model frees it.
  struct GridSlot {
    double** grid = nullptr;
    int index = 0;
    long first = 0, last = 0;
    bool owned = false;
  };
  std::vector<GridSlot> grids;  // in registration order

private:
  // Everything one cell of the step needs besides the grids.
  struct StepConstants {
    SnowDayFactors factors;
    double dayFraction = 1, nightFraction = 0;
    long day = 0, month = 0, year = 0, hour = 0;
  };
  // The first failure of the parallel cell loop in row and column order; raised after the loop. kThrown is
  // anything a cell's work threw (an integer code, or no memory for a dump file: code 0).
  struct LoopFailure {
    enum Kind { kNone, kLanduse, kCloseAfterDump, kThrown };
    Kind kind = kNone;
    long row = 0, col = 0;
    LanduseFailure landuse;
    int code = 0;
    void Record(Kind k, long r, long c, const LanduseFailure* f, int thrownCode = 0);
  };
  // Log entries of the dump check, written after the loop in row and column order.
  struct DumpEvent {
    enum Kind { kRepair, kLimitReached, kWriteFailed };
    long row, col;
    Kind kind;
    int64_t counter;
    std::string fileName;
  };
  void AddDumpEvent(std::vector<DumpEvent>& events, DumpEvent&& event);

  void ReadSection();
  void ReadExtraBlock();
  void ReadStatisticName(StatisticTable& s, const char* label);
  void CreateStatistics();
  // A statistics table with its own copy of the zone table it reports on: the snow model's zones, or with
  // `perSubbasin` the ranked subbasins of the glaciers.
  void CreateTable(StatisticTable& s, const char* tableName, int decimals, bool perSubbasin);
  void BindInputs();
  void CreateStateGrids();
  void CreateSlideGrids();
  void BuildElevationOrder();
  void CreateOutputGrids();
  // Glaciers and permafrost: their sections and grids (glaciers.cpp).
  void SetUpGlaciers();
  void CheckGlacierGrids();
  void ReadGlacierSection();
  // Says in a WARNING that [ice_firn] is given while no glacier grid switches glaciers on.
  void WarnGlacierSectionUnused();
  void CreateGlacierStatistics();
  void CreateGlacierGrids();
  void CreateDynamicGlacierGrids();
  void SetUpPermafrost();
  // The snow-free days of every own cell from the thaw depth it starts with.
  void StartSnowFreeDays();
  int SubbasinIndexOf(double zoneValue) const;
  void CheckThresholds();

  int TakeFreeEntry();
  // A new grid over rows first..last: `inside` where `mask` (null: the zone grid) holds data, `outside`
  // elsewhere.
  double** NewGrid(long first, long last, double inside, double outside, double** mask = nullptr);
  double** Register(double** grid, long first, long last, const std::string& fileName, RegistryGridName gridName,
                    int32_t writeCode);
  // How a grid of the model comes about when no other model registered it: read from its file over all rows
  // (nodata cells filled with `fill`), or created over rows first..last as NewGrid makes it.
  struct GridOrigin {
    bool read = false;
    double fill = 0.0;
    long first = 0, last = 0;
    double inside = 0.0, outside = 0.0;
    double** mask = nullptr;  // null: the zone grid
    // A grid read for a warm start: the range of its values (code 71) and the words naming them; none
    // when `what` is null.
    ValueRange range = kAnyFinite;
    const char* what = nullptr;
    // Read for a warm start: a grid the run that wrote it computed at every cell of the basin (the snow
    // cover), where nodata is refused (code 71); in the others (a temperature not yet set, the grids of
    // cells without glacier) it stands for no value and becomes `fill`.
    bool complete = false;
  };
  // The one way a grid of the model is found: bound when registered (used in place, its owner frees it),
  // else read or created as `origin` says and registered under `gridName` with the file name and write code
  // of `spec`.
  double** GridOf(RegistryGridName gridName, const GridSpec& spec, const GridOrigin& origin);

  // A cell of this process: its zone value is data and, with a region grid, its region is the process's.
  bool OwnCell(long r, long c) const {
    return zoneGrid[r][c] != nodata && !(mpiRegions && mpiRegions[r][c] != double(processNumber));
  }
  // A cell the step computes: an own cell that, with response units, is its unit's master.
  bool IsComputed(long r, long c) const {
    return OwnCell(r, c) && !(masterResponseUnits && masterResponseUnits[r][c] == nodata);
  }
  // body(r, c) for every own cell of rows first..last within the row extents, on this thread in row order
  // (statistics tables accumulate in shared zone records).
  template <class Body>
  void ForOwnCells(long first, long last, Body&& body) const {
    for (long r = first; r <= last; ++r) {
      const RowExtent e = rowExtents[r];
      for (long c = e.first; c <= e.last; ++c)
        if (OwnCell(r, c)) body(r, c);
    }
  }
  // Accumulates and writes one step of a registered grid of the model (nothing for a null grid).
  void OutputGrid(double** grid);
  int ZoneIndexOf(double zoneValue) const;
  bool EnergyBalanceMethod() const { return IsEnergyBalanceMethod(params.method); }
  bool SlideMethod() const { return IsSlideMethod(params.method); }

  // One computed cell of the step, in the order of the model's physics.
  void ComputeCell(long r, long c, const StepConstants& k, LoopFailure& failure, std::vector<DumpEvent>& events);
  // The albedo of the cell: the land use's where at most `threshold` mm lie, else that of the snow cover.
  bool UpdateAlbedo(long r, long c, const StepConstants& k, double threshold, LanduseFailure& f);
  void SnowTracersIn(long r, long c, double P);
  // The part of the cell's water input (mm) that irrigation gave, before this step's deposition raises it.
  double IrrigationWaterIn(long r, long c) const;
  void SnowTracersOut(long r, long c);
  // The weather and surface inputs of a cell for the snow kernels; the energy-balance methods add humidity,
  // cloudiness, radiation, albedo and elevation.
  SnowCellInput CellInput(long r, long c) const;
  // The cell's own snow cover; with `withEnergyBalance` also its temperatures, sublimation and energy balance.
  SnowCellState OwnSnowState(long r, long c, bool withEnergyBalance) const;
  // Writes back the temperatures and energy balance of the cell's own cover after an energy-balance step;
  // the snow evaporation of the step is what sublimation took (negative for condensation).
  void StoreEnergyBalanceState(long r, long c, const SnowCellState& st, double sublimated);
  void CheckLayeredSnow(long r, long c, const StepConstants& k, LoopFailure& failure, std::vector<DumpEvent>& events);
  bool WriteDumpFile(const std::string& name, long r, long c, const StepConstants& k);
  void RaiseLoopFailure(const LoopFailure& failure);

  // Points at which glaciers, permafrost, response units and slides join the step.
  bool ComputeGlacierPart(long r, long c, double g, const StepConstants& k, double irrigated);
  void UpdatePermafrost(long r, long c);
  void CopyResponseUnits();
  void SlidesAndDeposition();
  void AlignSnowLayers();
  // Collects, at the end of construction, the grids that slides and the response-unit copy work on.
  void BindEndOfStepGrids();
  [[noreturn]] void StorageReadError(const char* label);
  void GlacierRunoff();
  // The glacier part of the end of a step: mass balance, statistics, runoff and the thaw depth table (the
  // yearly update and the glacier grids follow in CloseStep).
  void GlacierEndStep();
  void GlacierStatistics();
  bool IsGlacierUpdateStep() const;
  void YearlyGlacierUpdate();
  void MoveExcessSnowToGlacier(long r, long c, double g, double excess);
  // The tracers of the cell's own cover when the update brings its water from `before` to `after` mm.
  void ScaleOwnCoverTracers(long r, long c, double before, double after);
  // The yearly area change moves ice, not water: the cells' storages before it, and afterwards each
  // glacier's firn spread over its new area and each cell's own snow kept with the ground it lies on.
  void SnapshotGlacierWater(std::vector<GlacierCellWater>& before) const;
  void KeepGlacierWater(const std::vector<GlacierCellWater>& before);
  void RecountSubbasinGlaciers();
  void WriteGlacierOutput();
  bool closeStepLate_ = false;
  // From the end of the snow step on (slides, the glaciers' yearly update) the soil columns have taken the
  // step's collected water: what the layers give up then stays in the pack.
  bool afterColumns_ = false;
  void ResetGlacierStatistics();
  void FlushGlacierStatistics();
  void ReleaseGlacierStatistics();

  void AddStatistics();
  void WriteOutput();
  void ReleaseStatistics();
  void ReleaseGrids(bool unregister);

  bool released_ = false;
};
