// Unsaturated zone "unsatzon_model": the Richards-equation soil column of every cell (water, heat with
// freezing, layered snow pack, macropores, drainage, river and groundwater exchange) and the runoff
// concentration per subbasin.
//
// Construction reads [unsatzon_model] with its per-subbasin block, [heat_transfer], [unsatzon_tuning],
// [permafrost], [lake_model], [LayeredSnowModel] and [LayeredSnowProperties], binds the grids it borrows,
// creates its statistics tables and registers the soil-column state (stacks of levels 0..maxLayers, level 0
// the soil surface, layer l at level l) and its output grids. Every soil sub-step runs the column of every
// cell (RunStep); the step's frame concentrates the runoff of each subbasin.
//
// Units: soil water contents m³/m³, heads and depths m (groundwater distance negative below the surface),
// water fluxes m/s, storages mm, soil temperatures °C, storage constants minutes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/submodel/flowtimequeue.h"
#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"
#include "framework/responseunit.h"
#include "framework/zonalstat.h"
#include "framework/zonecells.h"
#include "tables/soiltable.h"
#include "unsatzone/soilcolumn.h"

class unsatzonmodellklasse : public teilmodellklasse {
public:
  // Codes thrown by the base part leave the constructor; later failures come back in `error` (250 for
  // anything that is not an integer code). The irrigation table and the soil sub-step count come with
  // the settings.
  unsatzonmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "unsatzon_model");
  ~unsatzonmodellklasse() override;
  unsatzonmodellklasse(const unsatzonmodellklasse&) = delete;
  unsatzonmodellklasse& operator=(const unsatzonmodellklasse&) = delete;

  // ---- set-up calls of the application
  // Water that could be drained below the groundwater table down to a suction of 3.45 m ("Max_Pumping",
  // mm); only with an irrigation table.
  void ComputeStorageBelowGroundwaterTable();
  // Concentration of tracer t (1..tracers) in `amount` mm that the pump of cell (r, c) takes in the next
  // soil sub-step: that of the layers it takes the water from, weighted by the water taken of each, so
  // that the tracer leaving the column is the tracer the pumped water carries. Read-only: irrigation asks
  // it for its cells before the column pumps.
  double PumpedConcentration(long r, long c, double amount, int t) const;
  void SelectInputGrid(bool interceptionFirst);
  void SetDumpOptions(int32_t dumpMode, int32_t closeAfterDump, int32_t repairAfterDump, int64_t maxDumpFiles);
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  // Surface routing then concentrates direct flow and interflow itself.
  void SetSurfaceRoutingActive(int32_t flag) { surfaceRoutingActive = flag; }
  // The work of the soil columns' flow since the start of the run, a measure of its cost that does not
  // depend on the machine's load: Picard iterations, water sub-steps and computed cells (a cell counted
  // once per soil sub-step).
  struct FlowWork {
    int64_t picardIterations = 0, waterSubsteps = 0, cells = 0;
  };
  FlowWork GetFlowWork() const { return flowWork; }
  // The cell whose column took the most Picard iterations in one soil sub-step of the current model step
  // (the first in row order among equals; 0 iterations before any): where a slow step spent its time.
  struct HardestCell {
    int64_t iterations = 0;
    long row = 0, column = 0;
  };
  HardestCell GetHardestCellOfStep() const { return hardestCellOfStep; }

  // ---- hand-over to the snow model (they do not test the active flag)
  bool IsHeatTransferActive() const { return heatTransferSwitch > 0; }
  bool IsLayeredSnowActive() const { return layeredSnowSwitch > 0; }
  SoilTableEntry* GetSnowLayerProperties() {
    return snowLayerProperties.empty() ? nullptr : snowLayerProperties.data();
  }
  double GetFreshSnowTemperatureOffset() const { return dTOffsetFreshSnow; }

  // ---- per-subbasin arrays lent to the other models (null while inactive)
  SubbasinFlowArray GetQg() { return CheckedFlow(Qg, "Qg"); }
  SubbasinFlowArray GetQD() { return CheckedFlow(QD, "QD"); }
  SubbasinFlowArray GetQI() { return CheckedFlow(QI, "QI"); }
  SubbasinFlowArray GetQBb() { return CheckedFlow(QBb, "QBb"); }
  double* GetKelsqi() { return flowControl ? kelsqi.data() : nullptr; }
  double* GetKelsqd() { return flowControl ? kelsqd.data() : nullptr; }
  RiverExchangeRecord* GetRiverExchangeTable() {
    return flowControl && !riverExchange.empty() ? riverExchange.data() : nullptr;
  }
  const char* GetStorageFileName() const { return flowControl ? storageFileName.c_str() : nullptr; }
  int32_t GetReadStorageMode() const { return readStorageMode; }

  // ---- the step
  // Moves the groundwater table of every column to the externally delivered "GWTableExtern"; from the first
  // call on the columns compute no exponential baseflow.
  void ApplyExternalGroundwaterTable(double externalTimeStep);
  // Date, progress line, the one-time temperature profiles, one step of the travel-time queues, statistics
  // step sums cleared.
  void BeginStep(long hour, long day, long month, long year);
  // One soil sub-step: the column of every cell (a parallel loop over rows), the response-unit copy, the
  // statistics and the control point.
  void RunStep(long hour, long day, long month, long year) override;
  // Runoff concentration per subbasin into QD, QI, QDd, QIi, QBb and Qg, statistics rows, grid output.
  void EndStep(long hour, long day, long month, long year);
  // Dynamic glaciers: the columns follow the glacierized share the snow model's yearly update left, once
  // the step's tables are written. A cell keeps its column per area of soil; what the tables' stores of the
  // soil columns, their ponds and the leaves gain or lose with the ground that changed hands is booked in
  // the next row of the table of water moved by glacier resizing.
  void FollowGlaciers();
  void FlushStatistics();
  // End of the run: the state block, the end-of-run lines, the control-point rows, then everything the
  // model owns is released.
  void FinishRun(bool stateFileStarted);
  // Temperature pre-SpinUp: degree days and mean air temperature per cell, then the initial soil
  // temperature profile from them.
  void PreSpinUpStep(long hour, long day, long month, long year);
  void FinishPreSpinUp();

  // ---- construction steps (public for the tests)
  void InitLakeModel(const char* sectionName);
  int32_t ReadLayeredSnowModel();
  void ReadLayeredSnowProperties();
  void BindSnowLayerGrids();
  void NotePackStoreWater();

  // A file name and write code read from the control file.
  struct FileSpec {
    std::string fileName;
    int32_t writeCode = 0;
  };

  // ---- settings of [unsatzon_model]
  int32_t method = 0;  // 2 fixed time step, 3 dynamic sub-steps
  int32_t surfaceWaterInteraction = 0;  // 0 none, 1 exfiltration into rivers, 2 also infiltration
  int32_t pondParameter = 0;
  int32_t drainageParameter = 0;
  int32_t clayParameter = 0;
  double kSatClay = 0;    // m/s
  double iniGwLevel = 0;  // divisor placing the initial groundwater table
  // Statistics tables, in the order their file names are read; the last three come from elsewhere.
  enum Statistic {
    kStatQDRAIN,
    kStatGWSTAND,
    kStatGWN,
    kStatSB1,
    kStatSB2,
    kStatROOT,
    kStatINFEX,
    kStatPOND,
    kStatQD,
    kStatQI,
    kStatQB,
    kStatQg,
    kStatGWIN,
    kStatGWEX,
    kStatMACRO,
    kStatINFILT,
    kStatSUBSTEPS,   // method 3
    kStatThawDepth,  // [heat_transfer]
    kStatUNCONV,     // optional last line of [unsatzon_model]
    kStatImmobile,   // glacier coupling with dynamic glaciers
    kStatTransit,    // optional second last line of [unsatzon_model]: the runoff on its way to the outlet
    kStatCount
  };
  struct StatisticTable {
    FileSpec spec;
    std::array<char, kMaxLine + 1> path{};  // the table's own file-name buffer
    std::vector<ZoneRecord> zones;          // copy of the soil-model zone table, used as accumulator
    std::unique_ptr<zonalstatistic> table;
  };
  std::array<StatisticTable, kStatCount> statistics;
  // Grid and stack files, in the order they are read.
  enum GridFile {
    kGridSB05,
    kGridSB1,
    kGridWURZ,
    kStackTheta,
    kStackHh,
    kStackHgeo,
    kStackQunten,
    kGridGWSTAND,
    kGridGWtheta,
    kGridGWN,
    kGridGWLEVEL,
    kGridQDRAIN,
    kGridSaturation,
    kGridINFEX,
    kGridQD,
    kGridQI,
    kGridDELTAGW,
    kGridGWIN,
    kGridGWEX,
    kGridPOND,
    kGridUprise,
    kGridPercol,
    kGridMacropore,
    kGridIRRIG,
    kGridSUBSTEPS,     // method 3
    kStackTemperature,  // [heat_transfer]
    kGridThawDepth,     // [heat_transfer]
    kGridFileCount
  };
  std::array<FileSpec, kGridFileCount> gridFiles;
  int32_t controlRow = 0, controlColumn = 0;  // 0 0: no control point
  // Control-point files: q_bottom, theta, hydraulic head, other data, transpiration/evaporation,
  // interflow, soil temperature (heat transport only); relative names under the output directory.
  enum ControlFile { kCpQBottom, kCpTheta, kCpHead, kCpOther, kCpEtr, kCpInterflow, kCpTemperature, kCpCount };
  std::array<std::string, kCpCount> controlPointFiles;
  // Per-subbasin parameters, index 1..n in ascending zone-code order (0 unused and 0).
  std::vector<double> subbasinCodes;
  std::vector<double> kelsqd, kelsqi;  // storage constants of direct flow and interflow, minutes
  std::vector<double> drainageDensity;
  std::vector<double> kelsqlat;  // reciprocal of the baseflow recession constant (no groundwater model)
  std::vector<double> qbRedFactor;  // maximum baseflow (no groundwater model)
  std::vector<double> snowRunoffFraction;
  int32_t& readStorageMode = stateFileReadMode;  // 0 compute, 1 or 3 read state grids, 2 read the table only
  std::string storageFileName;  // with "_" and the process number appended
  double dParameterMinStep = 0;  // s, method 3 only

  // ---- [unsatzon_tuning] and [permafrost]
  double max_error = 0.00001;
  double max_iterations = 100;
  double reducedKsat = 1e-9;  // m/s, frozen ground below the permafrost thaw depth

  // ---- [heat_transfer]
  int32_t heatTransferSwitch = 0;
  int32_t heatTransferMethod = 0;
  double dTModLowBoundBase = 12.0;   // °C at elevation 0
  double dTModLapseRate = -0.007;    // K/m
  double dTModCDrySoil = 800;        // J/(kg K)
  double dTModRhoDrySoil = 1500;     // kg/m³
  double dTModLamDrySoil = 0.58;     // W/(m K)
  double dTModKmin = 1e-10;
  double dTModLamWat = 0.5562;       // W/(m K)
  double dTModLamIce = 2.33;         // W/(m K)
  double dTModCWater = 4187;         // J/(kg K)
  double dTModCIce20 = 1940;         // J/(kg K) at -20 °C
  double dTModCIce0 = 2090;          // J/(kg K) at 0 °C
  double dTModLatHeat = 334000;      // J/kg
  double dTModRhoWater = 1000;       // kg/m³
  double dTModFactor = 1.22;
  double dTModSEForStat = 0.5;
  double dTModShortestStep = 60;     // s
  double dTModLongestStep = 1800;    // s
  double dTModNFactorFreezing = 1.0;
  double dTModNFactorThawing = 1.0;
  int lowerBoundaryIndex = -99;  // registry index of "T_Lower_Boundary_Condition"; -99 while none is bound
  bool lowerBoundaryFromLapseRate = false;  // made from dTModLowBoundBase and dTModLapseRate, not given
  int32_t heatFluxLowerBoundary = 0;  // 1: "HeatFlux_Lower_Boundary_Condition" is bound
  bool soilTemperaturesPending = false;  // the first step initialises the soil temperatures

  // ---- [lake_model]
  int32_t lakeModel = 0;
  int32_t lakeInitMethod = 0;

  // ---- [LayeredSnowModel] and [LayeredSnowProperties]
  int32_t layeredSnowSwitch = 0;
  int32_t layeredSnowMethod = 0;
  double dLayeredSnowMaxDensity[2] = {0, 0};
  double dTOffsetFreshSnow = 0;  // K
  double dDrainageDensitiySnow = 0;
  double dWaterHoldingCapacity = 0.1;  // fraction of the solid snow water equivalent
  double dSEeffectiveness = 0, dSEeffectivenessSoil = 0;
  enum SnowFile { kSnowSWES, kSnowSWEL, kSnowTemper, kSnowTheta, kSnowHhyd, kSnowHgeo, kSnowQu, kSnowThick,
                  kSnowDens, kSnowUpperIndex, kSnowFileCount };
  std::array<FileSpec, kSnowFileCount> snowFiles;
  // Snow-layer property records: 0 holds no snow type (its code the count, its layer count the largest),
  // 1..count parsed like soil types; the snow layers of every cell use record 1.
  std::vector<SoilTableEntry> snowLayerProperties;
  int32_t snowLayers = 0;  // Ns
  bool snowTemperaturesPending = false;

  // ---- sizes and flags
  int32_t maxLayers = 0;  // N: the largest layer count of the soil types
  int32_t vegetationLayers = 1;
  int32_t groundwaterActive = 0;
  int32_t surfaceRoutingActive = 0;
  bool interceptionFirst = false;
  bool controlPointActive = false;
  bool siltingUpIsStorage = false;  // the silting-up grid bound is the surface storage "SurfStorSiltingUp"
  bool externalTableInUse = false;
  std::string methodTag;  // "+ft,+ir,+srf1..." shown in the progress line
  int32_t dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  int64_t maxDumpFiles = 0;
  // Test switch: every cell's flow takes the plain look-ups and bisection (ColumnSettings::plainCurves).
  bool plainCurves = false;

  // ---- soil-model zone table (the base's zone table, code map and counts point here)
  double** subbasinGrid = nullptr;  // "zonegrid_soilmodel"
  std::vector<ZoneRecord> subbasins;
  std::vector<int32_t> subbasinCodeMap;

  // ---- borrowed grids
  std::vector<double**> landuse, rootDepth, vegetationCoverage, leafAreaIndex, canopyResistance,
      intercepResistance, roughnessLength;    // 1..vegetationLayers
  std::vector<double**> potTranspiration, realTranspiration;  // 0..vegetationLayers (0: their sum)
  double** elevation = nullptr;  // registry entry 2, m
  double** surfaceEvaporationResistance = nullptr;
  double** albedo = nullptr;
  double** potentialEvaporation = nullptr;
  double** realEvaporation = nullptr;
  double** slopeAngle = nullptr;  // degrees
  double** soilTypes = nullptr;   // soil-table entry of each cell
  double** maxPondingStorage = nullptr;  // mm once converted here
  double** drainageDepth = nullptr;
  double** drainageDistance = nullptr;
  double** clayDepth = nullptr;
  double** irrigationCodes = nullptr;
  double** gwStorageCoeff1 = nullptr;
  double** gwKx1 = nullptr;
  double** gwKy1 = nullptr;
  double** snowstorageSolid = nullptr;
  double** flowTimes = nullptr;
  double** temperature = nullptr;
  double** lowerBoundaryTemperature = nullptr;  // "T_Lower_Boundary_Condition"
  double** heatFluxLowerBoundaryGrid = nullptr;
  double** siltingUpGrid = nullptr;  // "DirectRunoffSiltingUp" or "SurfStorSiltingUp"
  double** permafrostThawDepth = nullptr;
  double** lakeCodes = nullptr;
  // What the pond of each lake cell gained from above, lost to evapotranspiration and exchanged with the
  // soil below (and lost by overflow) in the model step, mm: the terms of the lakes' balance in routing.
  double** lakeInflow = nullptr;          // "lake_inflow"
  double** lakeEvapotranspiration = nullptr;  // "lake_evapotranspiration"
  double** lakeGroundExchange = nullptr;  // "lake_ground_exchange"
  // 1 where the pond is the water of a lake of routing, which levels it and lets it out: "routed_lake_cells"
  double** routedLakeCells = nullptr;
  double** glacierFraction = nullptr;  // "GlacierizedCells" or "ice_firn"
  double** glacierizedCellsOld = nullptr;
  // Dynamic glaciers: the glacierized share (0..1) of each cell the columns and their tables last took,
  // the leaves' storage (interception, layer 0 the sum) and, per subbasin 1..n, the water the tables' stores
  // gained (+) or lost (-) when the glaciers last changed their area (mm over the subbasin), which the next
  // row of the resizing table books (the state block keeps it when a run ends with the update).
  double** columnGlacierShare = nullptr;
  double** interceptionStorage = nullptr;
  std::vector<double> resizedWater;
  double** responseUnitGrid = nullptr;
  double** masterResponseUnits = nullptr;
  std::vector<double> unitSums_;  // the sums of the surface water's mean over each response unit
  double** inputGrid = nullptr;  // water input of the columns, chosen by SelectInputGrid
  // Snow-model grids looked up by the layered snow pack.
  double** snowSurfTemp = nullptr;
  double** snowSurfTempGlacier = nullptr;
  double** snowEnergyBalance = nullptr;
  double** snowEnergyBalanceGlacier = nullptr;
  double** snowRainFraction = nullptr;
  double** snowOutflow = nullptr;  // "snowcover_outflow", what interception takes when it runs after snow
  double** siltingUpInputTaken = nullptr;  // "SiltingUpInputTaken", what silting-up took from the input grid
  double** snowstorageLiquid = nullptr;
  double** snowStorageTotal = nullptr;
  double** snowMelt = nullptr;

  // ---- soil-column state (stacks: levels 0..maxLayers)
  double*** theta = nullptr;
  double*** geodeticHeads = nullptr;
  double*** hydraulicHeads = nullptr;
  double*** qDown = nullptr;
  double*** soilTemperature = nullptr;  // heat transport only
  // ---- own grids
  double** groundwaterDistance = nullptr;
  double** groundwaterLevel = nullptr;
  double** thetaInGwLevel = nullptr;
  // The exchange with the groundwater across the table of each column ("baseflow", m/s, positive out of the
  // column): with the groundwater model the rate it asks of the column, which the column applies; without it
  // the mean rate the column's own recession gave in its last sub-step.
  double** baseflow = nullptr;
  double** baseflowGiven = nullptr;  // mm per soil sub-step the column gave (negative: took), every run
  // The tracer of the exchange in "baseflow" is in the columns' tracer storages already, so the first soil
  // sub-step moves its water alone: a warm start from a state block of a version whose groundwater put that
  // tracer into the layers itself (the block says how it was written, or says nothing, ReadStorageFile).
  bool exchangeTracerMoved = false;
  double** pondingStorage = nullptr;  // mm
  double** qDownExt = nullptr;
  double** sb1 = nullptr;
  double** meanThetaInRootZone = nullptr;
  // "irrigation_amounts": irrigation writes the water each cell is granted in the step; the columns take
  // it with the precipitation and leave the grid as it is, so that it shows the step's irrigation.
  double** irrigationAmounts = nullptr;
  double** maxPumping = nullptr;        // mm the pump of a cell can take ("Max_Pumping")
  double** pumpedIrrigation = nullptr;  // "irrigation_pumped": mm per step pumped for irrigation
  double** sbLow = nullptr;
  double** sbHigh = nullptr;
  double** etr2etp = nullptr;
  double** gwTableExtern = nullptr;
  double** balance = nullptr;
  double** tangensBeta = nullptr;  // slope in radians
  double** sb2 = nullptr;
  double** macroporeInfiltration = nullptr;
  double** numberOfSubsteps = nullptr;
  double** unconvergedSubsteps = nullptr;  // water sub-steps of the soil sub-step that stopped unconverged
  double** rootGrid = nullptr;
  double** groundwaterRecharge = nullptr;
  double** capillarUprise = nullptr;
  double** percolation = nullptr;
  double** directflow = nullptr;
  // With overland flow: the water it left on each cell that the soil takes again (its grid, mm), and the
  // runoff that formed on each cell in the last soil sub-step (the direct runoff less that water, mm).
  double** surfaceOffered = nullptr;
  double** formedDirectflow = nullptr;
  // [t] the concentration of the surface water overland flow holds ("concstor_tracer_<t>_SiltingUpModel"),
  // and the tracer (concentration times mm) of the water it offered the soil in each soil sub-step: the
  // runoff table books the tracer of the runoff that formed, as it books its water.
  std::vector<double**> surfaceConcentration, offeredTracer;
  double** interflow = nullptr;
  double** infiltrationExcess = nullptr;
  double** totalInfiltration = nullptr;
  double** infiltrationSaturation = nullptr;
  double** frozenSoilInGroundwater = nullptr;
  double** thawDepthTMod = nullptr;
  double** drainageFlow = nullptr;
  double** drainageLevel = nullptr;
  // ---- layered snow (levels 0..Ns, level Ns on the soil)
  double*** geodeticHeightSnow = nullptr;
  double*** thetaSnow = nullptr;
  double*** hydraulicHeadsSnow = nullptr;
  double*** snowSolid = nullptr;   // mm
  double*** snowLiquid = nullptr;  // mm
  double*** snowThickness = nullptr;
  double*** snowDensity = nullptr;
  double*** snowTemperature = nullptr;
  double*** qDownSnow = nullptr;
  double** upperIndexSnow = nullptr;

  // A grid or stack the model registered: its registry entry and whether it frees it.
  struct Slot {
    double** grid = nullptr;
    double*** stack = nullptr;
    int index = 0;
    bool owned = true;
  };
  std::vector<Slot> slots;  // in registration order

  // Control point: one row per sub-step and file, buffered up to 2 MiB.
  struct ControlPointBuffer {
    int32_t valueCount = 0;  // values per row after the date
    int64_t capacity = 0;    // rows
    int64_t fill = 0;
    std::vector<int64_t> dates;  // year, month, day, hour per row
    std::vector<uint64_t> steps;  // output::StepTag per row
    std::vector<double> values;
    bool writeFailed = false;  // the write error of its file is reported
  };
  std::array<ControlPointBuffer, kCpCount> controlPoint;

  // Glacier coupling: per subbasin (0..n).
  struct GlacierZone {
    bool hasGlacier = false;
    double glacierized = 0;    // sum of the glacierized fractions of its cells
    double unglacierized = 0;  // sum of the unglacierized fractions
    double runoff = 0;         // the glacier runoff the snow model placed in Qg this step (mm)
  };
  std::vector<GlacierZone> glacierZones;

  // ---- per-subbasin flow arrays (rows 0..tracers) and the river exchange table
  SubbasinFlowArray Qg = nullptr, QBb = nullptr, QD = nullptr, QDd = nullptr, QI = nullptr, QIi = nullptr;
  std::vector<RiverExchangeRecord> riverExchange;  // 0..n, only with the groundwater model

  // ==== frame of the soil sub-step (RunStep: the cell loop, then CopyResponseUnits in response-unit mode,
  // then AddSubstepToStatistics, then AppendControlPointRecords)
  // Every cell of a response unit takes the results and state of the unit's master cell (parallel rows).
  void CopyResponseUnits();
  // Serial, after the cell loop: each cell's direct flow and interflow into the travel-time queue of its
  // subbasin and zone, and its values into the statistics tables (the glacierized share counts with 0).
  void AddSubstepToStatistics();
  // One record of the column at the control point into the q_bottom, theta, hydraulic-head (and soil
  // temperature) buffers; every full buffer is written out.
  void AppendControlPointRecords();
  // The next record of a control-point buffer, dated with the step; null when the buffer is full or the
  // control point is not active. The column step fills the other-data, etr and interflow records with it.
  double* NextControlPointRecord(ControlFile which);

  // ==== tracers of the columns
  void SetUpColumnTracers();
  void InitialTracerConcentrations();
  void ReleaseTracers() override;
  // The baseflow tracer of a cell's first step into the subbasin's sums (InitialBaseflow): q is the cell's
  // initial baseflow as the subbasin's total runoff weighs it.
  void AddInitialTracerBaseflow(int j, double w, double q, long r, long c);
  // Serial, per cell of a soil sub-step: the tracer of its direct flow and interflow into the queues, and of
  // its baseflow into the subbasin's sums.
  // `direct`: the cell's direct runoff that formed in the soil sub-step (mm, with overland flow less the water
  // it offered the soil again, whose tracer the cell's offered tracer gives).
  void AddTracersOfCell(long r, long c, int o, int z, double u, double w, double direct);
  // End of a step: the concentration grids, the baseflow and total-runoff concentrations of every subbasin
  // and the rows of the concentration tables.
  void ConcentrateTracers();
  // The concentration grid of tracer t from the top layer of every active cell, as a step leaves it.
  void TopLayerConcentrations(int t);
  // The soil-water table of tracer t: each subbasin's tracer over its soil water.
  void SoilWaterConcentrations(int t);
  void AppendTracerPoints();
  void FlushTracerPoints();
  // Appends the buffered rows (columns first..last, 0: every one). While a run is abandoned the rows of the
  // step it stopped in are dropped; to make room in a full buffer (`makeRoom`) those of the running step
  // stay at its front.
  void FlushControlPointBuffer(ControlPointBuffer& b, const std::string& name, int first, int last,
                               bool makeRoom = false);
  double* NextRecord(ControlPointBuffer& b);

  // ==== state block
  void WriteStorageFile(bool append);
  void ReadStorageFile();
  void TakeOverSubstep(double writtenFor);
  // Seconds of one soil sub-step of the run.
  double SoilSubstepSeconds() const { return timeStep * 60.0 / std::max<int32_t>(substeps, 1); }
  // Reads the next number of the state file and ends the run when it differs from the configured value by
  // more than 1 in 100,000 (a stored 0 matches only 0).
  void CheckStorageValue(double configured, const char* name);
  [[noreturn]] void StorageMismatchError(const char* name, double configured, double stored);

  // ==== travel-time zones and runoff concentration
  void ReadFlowTimeZones();
  // Queues [tracer 0..T][subbasin 1..n][zone 0..maxzeit]: element z holds the runoff that needs z - 1 more
  // steps to the outlet; element 0 is never used.
  FlowTimeQueue zoneFZT_QD, zoneFZT_QI;
  std::vector<double> maxzeit;  // largest travel-time zone per subbasin (1..n)
  // [subbasin][zone]: the area weights a soil sub-step adds to each zone of a subbasin's queues (made at
  // the first end of a step), with which the table of the runoff in transit finds the water of the zones.
  std::vector<std::vector<double>> zoneWeights;
  void ComputeZoneWeights();
  // The relative area of a cell as the subbasin sums weigh it (1 without the grid or where it holds none).
  double CellAreaWeight(long r, long c) const {
    return relCellArea && relCellArea[r][c] > nodata ? relCellArea[r][c] : 1.0;
  }
  // The subbasin o and travel-time zone of an active cell as the queues of a soil sub-step take it; 0 where
  // the cell adds to no queue (outside every subbasin, or a subbasin without zones).
  int QueueZoneOfCell(long r, long c, int& o) const;
  // Water (mm over subbasin j) in its queues beyond zone 1 and in its two linear storages, whose recession
  // factors per step are a (direct flow) and b (interflow), after the step's outflow.
  double RunoffInTransit(int j, double a, double b) const;
  // Baseflow of the step's sub-steps per subbasin, summed like a statistics table (areaSum the weights,
  // cellCount the weighted values, areaSum2 the area-weighted weights): the runoff does not depend on
  // whether the QB table is written.
  std::vector<ZoneRecord> baseflowSums;
  // ---- river exchange (groundwater model on)
  double** riverInfiltration = nullptr;  // "river_infiltration", mm per soil sub-step
  double** riverExfiltration = nullptr;  // "river_exfiltration", mm per soil sub-step
  double** riverDepth = nullptr;
  double** riverWidth = nullptr;
  double** riverLinks = nullptr;  // code of the subbasin whose river the cell drains into
  double** kolmation = nullptr;   // leakage coefficient of the river bed
  // ---- looked up at the first step
  bool stepLookupsDone = false;
  double** groundwaterHead1 = nullptr;  // "gw_head_1" of the groundwater model, null without it
  // ---- external groundwater table
  bool externalTableLookedUp = false;
  double** externalTable = nullptr;  // "GWTableExtern" as the coupling delivers it
  // ---- temperature pre-SpinUp
  struct PreSpinUpGrid {
    double** grid = nullptr;
    int index = 0;       // registry entry
    bool owned = false;  // created here (else bound from the registry)
  };
  enum PreSpinUpGridId { kFreezingDegreeDays, kThawingDegreeDays, kDailyTemperature, kAnnualTemperature };
  std::array<PreSpinUpGrid, 4> preSpinUpGrids;
  int64_t preSpinUpSteps = 0;  // N
  int64_t preSpinUpStepsOfDay = 0;
  // ---- tracers of the columns (InitTracers sets them up, ReleaseTracers frees them), index 1..tracerCount
  struct ColumnTracer {
    std::vector<ZoneRecord> zones;  // the concentration table's accumulators (a copy of the zone table)
    std::array<char, kMaxLine + 1> statisticsPath{};
    std::unique_ptr<zonalstatistic> table;
    std::vector<ZoneRecord> baseflowSums;  // per subbasin: the tracer leaving with the baseflow of the step
    double** input = nullptr;          // concentration of the water input
    double** silting = nullptr;        // of the silting-up water; null when not registered
    // With the groundwater model: its layer 1's concentration ("concstor_tracer_%d_layer_1_groundwater_flow"),
    // at which the water of its exchange carries a tracer held as an amount; bound at the first step
    double** groundwater = nullptr;
    double*** storage = nullptr;       // "concstor_tracer_%d_unsatzon_model", levels 0..maxLayers
    double** concentration = nullptr;  // its 2-D grid: the concentration of layer 1
    double** directflow = nullptr;     // "_CONC_QD_%i_"
    double** interflow = nullptr;      // "_CONC_QI_%i_"
    double** baseflow = nullptr;       // the tracer leaving with the baseflow in the soil sub-step (own)
    ControlPointBuffer point;
    std::string pointFile;
    // The concentration of the water the soil profiles hold, by subbasin (by water, at the end of a step).
    std::vector<ZoneRecord> soilZones;
    std::array<char, kMaxLine + 1> soilStatisticsPath{};
    std::unique_ptr<zonalstatistic> soilTable;
  };
  std::vector<ColumnTracer> columnTracers;
  // The cells of every subbasin in runs along the rows, for sums of the subbasins side by side.
  ZoneRuns subbasinRuns_;
  // A layer holding no more water than this (m3/m3) has no concentration to show: its outputs write nodata.
  static constexpr double kDryLayerTheta = 1e-4;
  // A subbasin's net runoff (with overland flow the direct runoff is net of the water overland flow offered
  // the soil again) that is no more than this share of the water it is the balance of (baseflow, interflow,
  // the direct runoff's magnitude, glacier runoff) has no concentration to show: the net is then nearly
  // none, near the round-off of that balance, and its tracer over it no concentration of any water.
  static constexpr double kNetRunoffShare = 1e-6;
  // Per tracer and subbasin ([t][j], mg/l x mm over the subbasin) the net tracer of the soil's runoff that no
  // net runoff has carried yet: where a step's net runoff has no concentration to show (none, below or
  // nearly none), its tracer waits for the next step that has, so that what routing takes and what the table
  // books is what left the soil. Empty until a step or a state needs it; a state block keeps it.
  std::vector<std::vector<double>> heldRunoffTracer;
  void HoldRunoffTracerSized();
  // The tracer records as the columns use them (k = 0..T-1), with this model's decay factor per soil
  // sub-step: the shared table's field is rewritten by every sub-model's set-up.
  std::vector<TracerInfo> columnTracerInfo;
  // ---- heat: the freezing thresholds of every soil type (0..maxLayers), the n-factor of every land use
  // for the date of the step (below -9999: not given)
  std::vector<std::vector<double>> freezingThresholds;
  std::vector<double> nFactorOfDate;
  // ---- layered snow: the water the pack receives in the step (the snow model's collector and the rain
  // that reached it), and that rain alone, kept at the first soil sub-step of the step for the later ones
  double** packInput = nullptr;
  double** packRain = nullptr;
  // With tracers and silting-up's direct runoff: the share of that water that came through the soil's input
  // grid, which silting-up may have filled with water of the surface at its own concentration (0..1)
  double** packSiltedShare = nullptr;
  // mm of the pack's water whose concentration a concentration-form surface store holds: the pack's water
  // as the last step left it (at the start of the run the pack's water then), between the soil sub-steps of
  // a step as the cell's last one left it
  double** packStoreWater = nullptr;
  int32_t substepOfStep = 0;  // 1.. within the model step (BeginStep starts the count)
  // ---- dump mode: events of the run, counted in row order after each cell loop
  int64_t dumpCounter = 0;
  // ---- the cell loop of a soil sub-step
  // Work storage of the cell loop for one cell at a time: the column arrays and the vegetation layers of a
  // cell. A thread has one, or one for each of the cells it steps together (SoilColumnSteps).
  struct ColumnThreadWork {
    ColumnThreadWork(int32_t layers, int32_t snowLayers, int32_t vegetationLayers, int32_t tracers,
                     const SoilDumpLayout* dump);
    ColumnStorage storage;
    std::vector<VegetationUptake> veg;  // 1..V
    std::vector<double> demand, real;   // 0..V, mm per soil sub-step
    // Tracers, k = 0..T-1: the cell's stack rows, the transport's work copies, the concentrations of the
    // inputs and the results.
    std::vector<double*> tracerValue, tracerStart;
    std::vector<double> tracerStartStorage, inputConc, arrivingConc, siltingConc, groundwaterConc, work, results;
    // Dump mode: the snapshot and the current state of the cell, and the land uses it shows.
    std::unique_ptr<SoilDumpRecord> snapshot, current;
    std::vector<double> landuse;  // 1..V
    std::vector<double> pumped;   // 0..layers: mm the irrigation pump took from each layer
  };
  // An event of the dump mode kept for the main thread: its files are written, counted and answered in
  // row order after the loop.
  struct DumpCandidate {
    int32_t column = 0, substep = 0;
    SoilDumpEvents events;
    std::unique_ptr<SoilDumpRecord> snapshot, current;
    double snapshotSurface = 0;
  };
  // What a row of the cell loop leaves for the main thread, handled in row order after the loop.
  struct ColumnRowRecord {
    // A cell whose iteration stopped at max_iterations above its tolerance in some water sub-steps.
    struct Unconverged {
      int32_t column, substeps, iterations;
      double change;  // the largest last change of a water content
    };
    std::vector<Unconverged> unconverged;  // capacity reserved once: the loop never allocates
    // Columns of the cells whose flux limiting stopped at its bound of sweeps (capacity reserved once).
    std::vector<int32_t> limiterUnsettled;
    long clippedCells = 0;
    double clipped = 0, unaccounted = 0, largest = 0;  // mm
    int32_t largestColumn = 0;
    // Irrigation that pumped more than a column held (never, while "Max_Pumping" is up to date), mm.
    long unpumpedCells = 0;
    double unpumped = 0;
    // Dump mode: the events of the row (in column and sub-step order) and those kept for the main thread.
    int64_t dumpEvents = 0;
    std::vector<DumpCandidate> dumpCandidates;
    int64_t dumpWriteFailures = 0;
    std::string dumpWriteFailure;  // the first file that could not be written
    // A tracer value that was no number: its column, layer and tracer (layer 0: none).
    int32_t tracerFaultColumn = 0, tracerFaultLayer = 0, tracerFaultTracer = 0;
    // A failure the row could not handle (a failed allocation): the run ends after the loop.
    bool failed = false;
    // The work of the row's flow: Picard iterations, water sub-steps and computed cells; the cell of the most
    // iterations (the first in column order among equals).
    int64_t picardIterations = 0, waterSubsteps = 0, cells = 0;
    int64_t mostIterations = 0;
    int32_t mostColumn = 0;
  };
  // A cell that exchanges water with a river: the river's record and its subbasin index.
  struct RiverCellRef {
    int32_t row, column, subbasin;
    // The cell whose column and river exchange this one has: itself, or with SpinUp's response units its
    // unit's master cell (which lies on the same river: the set-up keeps rivers apart in the units).
    int32_t masterRow, masterColumn;
  };
  // The values of the control cell's last water sub-step for its control-point rows.
  struct ControlCellValues {
    bool computed = false;
    double surfaceFlux = 0;                 // mm
    std::vector<double> extraction, interflow;  // 0..maxLayers, mm
  };
  ColumnSettings ColumnSettingsOf() const;
  // The row's cells, up to `together` neighbours at a time in step (SoilColumnSteps), each with a work of its own.
  void SoilColumnRow(long r, ColumnThreadWork* const* work, int together, ColumnRowRecord& record,
                     const ColumnSettings& settings);
  // The stages of one cell in SoilColumnRow (unsatstep.cpp), in their order: what the row's cells share and
  // what one cell takes into and out of the column step are records of that file.
  struct ColumnRowContext;
  struct ColumnCellStep;
  void GatherCellForcing(const ColumnRowContext& x, ColumnCellStep& s) const;
  void GatherVegetation(const ColumnRowContext& x, ColumnCellStep& s) const;
  void GatherCellState(const ColumnRowContext& x, ColumnCellStep& s) const;
  void GatherHeatInputs(const ColumnRowContext& x, ColumnCellStep& s) const;
  void GatherPackInputs(const ColumnRowContext& x, ColumnCellStep& s);
  void GatherTracerInputs(const ColumnRowContext& x, ColumnCellStep& s) const;
  void GatherDumpInputs(const ColumnRowContext& x, ColumnCellStep& s) const;
  void StepCellColumns(const ColumnRowContext& x, ColumnCellStep* cells, int count);
  void WriteCellOutputs(const ColumnRowContext& x, const ColumnCellStep& s);
  void WritePackOutputs(const ColumnRowContext& x, const ColumnCellStep& s);
  void WriteTracerOutputs(const ColumnRowContext& x, const ColumnCellStep& s);
  void WriteRootZoneState(const ColumnRowContext& x, const ColumnCellStep& s);
  void AddCellToRowRecord(const ColumnRowContext& x, const ColumnCellStep& s);
  // Dump mode, after the loop in row order: the events counted, the files of the kept events written, the
  // repair messages and the end of the run with -closeAfterDump.
  void FinishDumps(long hour, long day, long month, long year);
  // The files of one event; false when one of them could not be written (it is then removed).
  bool WriteDumpFiles(long r, const DumpCandidate& d, std::string& failedName) const;
  // Before the loop of a soil sub-step: what the cells read of the step's date and tables.
  void PrepareHeatOfStep(long day, long month, long year);
  void ZeroGlacierCellOutputs(long r, long c);
  // The groundwater irrigation pumped at a cell in this step leaves the saturated part of its column, with
  // the tracer the water carries; what the column could not give is counted in the row's record.
  void PumpIrrigation(long r, long c, ColumnThreadWork& work, ColumnRowRecord& record);
  void PrepareRiverShares();
  void FinishColumnLoop(long hour, long day, long month);
  void AppendControlCellRows();
  // Thread t's work: t·k .. t·k + k - 1, k the cells it steps together (RunStep).
  std::vector<std::unique_ptr<ColumnThreadWork>> columnWork;
  std::vector<ColumnRowRecord> rowRecords;  // 1..nrows
  FlowWork flowWork;
  HardestCell hardestCellOfStep;
  // The water sub-steps whose iteration stopped unconverged in the soil sub-steps of the model step so far,
  // for the step's WARNING: the cells (row, column; a cell once per soil sub-step), their count and the
  // largest last change with its cell.
  struct UnconvergedOfStep {
    std::vector<std::pair<long, int32_t>> cells;
    long substeps = 0;
    double worst = 0;
    long worstRow = 0, worstColumn = 0;
  } unconvergedOfStep;
  // Cells of the model step whose flux limiting stopped at its bound of sweeps in some Picard iteration.
  std::vector<std::pair<long, int32_t>> limiterUnsettledOfStep;
  std::vector<RiverCellRef> riverCells;     // row order
  bool riverCellsFound = false;
  std::vector<double> riverShare;   // per subbasin, m³/s for each river cell of a soil sub-step
  double** riverTaken = nullptr;    // m³/s taken by each river cell in the soil sub-step
  ControlCellValues controlCell;

  // Share of a cell under glaciers, 0..1 (0 without a glacier grid, for nodata or no number).
  double GlacierFractionAt(long r, long c) const {
    if (!glacierFraction) return 0.0;
    const double g = glacierFraction[r][c];
    return g > 0 ? (g < 1 ? g : 1.0) : 0.0;
  }

  // ---- cell classes
  // Active: process rows, the row's column range, zone data and this process's region.
  bool IsActive(long r, long c) const {
    if (c < rowExtents[r].first || c > rowExtents[r].last || zoneGrid[r][c] == nodata) return false;
    return !mpiRegions || mpiRegions[r][c] == double(processNumber);
  }
  // The soil-table entry of a cell (checked against the table at construction).
  const SoilTableEntry& SoilOf(long r, long c) const { return soilTable[long(soilTypes[r][c])]; }
  // Subbasin index 1..n of a cell, 0 when its soil-model zone value is no subbasin.
  int SubbasinOf(long r, long c) const;

private:
  // The water (mm) of the whole profile of the column at (r, c) as its layers hold it now; `thickness`
  // holds at least maxLayers + 1 values and is overwritten.
  double ProfileWaterMm(long r, long c, std::vector<double>& thickness) const;
  // Sections.
  void ReadSection();
  void ReadSubbasinBlock();
  void ReadStatisticSpec(FileSpec& spec, const char* label);
  void ReadHeatTransfer();
  void ReadTuning();
  void ReadPermafrost();
  // Grids and tables.
  void BindGrids();
  void CreateStatistic(Statistic id, const char* title, int precision);
  void CreateStatistics();
  void ComputeMaxLayers();
  void CheckSoilTypes();
  int NextIndex();
  double** NewGrid(double active, double other);
  double*** NewStack(int32_t levels, double active, double other);
  // Registers a grid (or a stack with its 2-D grid) at the next registry index, owned by the model.
  void Register(double** grid, double*** stack, int32_t levels, const std::string& fileName, RegistryGridName name,
                int32_t writeCode);
  void RegisterOwned(double** grid, const FileSpec& spec, RegistryGridName name) {
    Register(grid, nullptr, 1, spec.fileName, name, spec.writeCode);
  }
  // State grids and stacks of an earlier run (warm start); at active cells their values must lie in
  // `range` (levels 1..L of a stack), else the run ends with code 71 naming the first cell in row order. So
  // does nodata there, except in the stacks of the layered snow pack (`emptyLayers`), where an empty layer
  // holds it.
  double** ReadStateGrid(const FileSpec& spec, const ValueRange& range = kAnyFinite);
  double*** ReadStateStack(const FileSpec& spec, int32_t levels, const char* message,
                           const ValueRange& range = kAnyFinite, bool emptyLayers = false);
  void CheckStateValues(const std::string& fileName, double** grid, double*** stack, int32_t levels,
                        const ValueRange& range, bool emptyLayers, const std::string& subject = "");
  void SetUpState();
  void ComputeInitialColumns(bool tableFromGrid);
  void ScanGroundwaterTable(bool keepDistance);
  void CreateLowerBoundaryTemperature();
  // A lower boundary temperature outside -30 to 35 degrees C at any cell: one WARNING with the count and
  // the range of the values.
  void CheckLowerBoundaryTemperature();
  void CreateOutputGrids();
  void SetUpControlPoint();
  // The drainage grids at every cell of the basin: drains within the soil column, a spacing not below 0, a
  // value in both grids where a cell has drains (code 22).
  void CheckDrains();
  // A cell has drains where both grids give it a value above 0: nodata or 0 in either grid means none.
  static bool HasDrains(double depth, double spacing) { return depth > 0 && spacing > 0; }
  void SetUpGlacierCoupling();
  // Which subbasins hold glacier cells, from the glacier grid (at the set-up and after each resizing).
  void CountGlacierZones();
  void CompleteSoilHeatParameters();
  void CompleteHeatParameters(SoilTableEntry& e) const;
  void BuildMethodTag();
  // Step.
  SubbasinFlowArray CheckedFlow(SubbasinFlowArray a, const char* name);
  void InitialiseSoilTemperatures();
  void InitialiseSnowTemperatures();
  void ConcentrateRunoff();
  void WriteStepOutput(const std::vector<std::pair<int, bool>>& order);
  // The layered pack's grids and the water its store held at the end of the step.
  void EndPackStep();
  void BuildOutputOrder();
  int OwnedIndex(const void* gridOrStack) const;
  void CreateRiverExchange();
  void InitialBaseflow();
  // The control-point line and the three mean soil water contents appended to the module log; `when` is
  // "model-start" or "model-end".
  void WriteSoilWaterLines(const char* when);
  // Writes out the buffers of the column at the control point (with or without the soil temperatures).
  void FlushColumnControlPoints(bool withTemperature);
  std::vector<std::pair<int, bool>> outputOrder_;  // registry entry and whether it is a stack
  std::vector<std::pair<int, bool>> packOutputOrder_;  // the layered pack's, written after the glaciers' update
  std::vector<ResponseUnitCopy> unitCopies_;       // what a member cell of a response unit takes over
  FILE* stateFile_ = nullptr;                      // open while ReadStorageFile reads it
  [[noreturn]] void StorageReadError(const char* name);
  void FlushControlPoint(ControlFile which, int first, int last, bool makeRoom = false);
  void ReleaseAll(bool unregister);
  bool released_ = false;
};

// Water amount (mode 1, m) or mean relative saturation (other modes) of a soil column between two depths
// (m below the surface); thickness and water content are indexed by layer 1..layers. A lower depth of
// 9999 means the whole profile.
double WaterContentBetweenDepths(const SoilTableEntry& soil, const double* thickness, const double* water,
                                 int layers, int mode, double top, double bottom, double nodata);
