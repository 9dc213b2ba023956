// Multi-layer two-dimensional groundwater flow "groundwater_flow".
//
// Layers lie on top of each other, layer 1 at the top; each is a confined/unconfined aquifer on the model
// raster with its own heads, transmissivities and storage, and neighbouring layers exchange water by
// leakage through a clogging coefficient. Layer 1 is the saturated part of the soil column: every soil
// sub-step its heads start from the groundwater table of the unsaturated zone ("groundwater_distance"),
// the lateral flow is solved, and the change of the layer-1 heads goes back to the soil column as the rate
// "baseflow" (m/s, positive when water leaves the column), which it applies in its next sub-step.
//
// Per layer the equations are solved either by successive over-relaxation with time weighting (method 1)
// or by a row-wise direct line solver, implicit along rows and explicit across them (method 2).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"
#include "framework/zonecells.h"
#include "lateral/gwflow_kernels.h"

class gwflowclass : public teilmodellklasse {
public:
  // Reads [groundwater_flow] and [groundwater_tuning], binds the shared grids, creates and registers the
  // layer grids with their initial heads, creates the control point file and checks [lake_model]. Codes
  // come back in `error` (250 for anything that is not a code).
  gwflowclass(int& error, const SubmodelSettings& settings, const char* name = "groundwater_flow");
  ~gwflowclass() override;

  // Tracer grids per layer, their statistics tables and the mixing grid of every tracer.
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  // One soil sub-step; the date of BeginStep counts.
  void RunStep(long hour, long day, long month, long year) override;
  void DeleteModule() override;
  void SetInnerIterations(int32_t count) override { substeps = count; }
  // The sweeps of the relaxation and the passes of the line solver (over every layer) since the start of
  // the run: a measure of groundwater's cost that does not depend on the machine's load.
  int64_t GetSweeps() const { return sweepsOfRun_; }

  // Check of [lake_model]: lakes need the pond grid and the pond flag.
  void InitLakeModel(const char* section);
  void ComputeTransmissivities();
  // Appends the buffered control point records to the file and empties the buffer (while a run is
  // abandoned, the records of the step it stopped in are dropped).
  void WriteControlPoint();
  // Appends the first `rows` records; the others move to the front (`keepRest`) or are dropped.
  void WriteControlPointRows(int64_t rows, bool keepRest);
  void ComputeFlows();
  // One relaxation sweep of every layer, the layers of a cell together with their leakage; returns the
  // largest weighted head change (m) and keeps each layer's in layerError.
  double SorSweep();
  // One direct solution of a layer; returns the largest head change (m).
  double DirectSolve(int layer);
  // Number of cells of a layer whose head turned direction beyond the tolerance; sets oscSum and oscMax.
  int CountOscillations(int layer);
  // Stores the date of the model step and writes the progress line.
  void BeginStep(long hour, long day, long month, long year);
  // Per-step output of the layer grids and the tracer grids and tables.
  void WriteGrids(long hour, long day, long month, long year);
  // Kept for the run, not read by the step (the river exchange is part of the soil column).
  void SetQg(SubbasinFlowArray q) {
    if (flowControl) qg = q;
  }
  void SetRiverExchangeTable(RiverExchangeRecord* table) {
    if (flowControl) riverExchange = table;
  }
  void FlushStatistics();

  // ---- settings of [groundwater_flow] ----
  int32_t method = 0;               // 1 relaxation, 2 line solver (construction refuses any other)
  int32_t maxiter = 0;              // sweeps per layer and sub-step
  static constexpr int32_t kMaxIterations = 100000;
  double maxErrorAllowed = 0;       // m
  double alpha = 0;                 // time weighting of the neighbour heads
  double sorParameter = 0;          // relaxation factor
  bool adaptiveRelaxation = false;  // sor-parameter <= 0
  int32_t gridReadParameter = 0;    // 1: initial heads and tracer grids from files
  int32_t layerCount = 0;
  int32_t controlRow = 0, controlColumn = 0;
  std::string controlPointFile;
  double frozenDepthScaling = 1.0;
  int32_t pondFlag = -1;  // as read: 0, 1, or -1 when the line is absent
  bool pondsInUse = false;
  int32_t lakeFlowControl = 0;
  int32_t lakeInitMethod = 0;

  // One layer: its names and write codes, owned grids and bound input grids.
  struct Layer {
    std::string headFile, oldFile, oldOldFile, oldIterFile;
    std::string xFile, yFile, balanceFile;
    int32_t headCode = 0, xCode = 0, yCode = 0, balanceCode = 0;
    std::array<int, 11> index{};  // registry entries: h, h0, h00, hit, TX, TY, qx, qy, bal, leak, top
    double** h = nullptr;    // head, m
    double** h0 = nullptr;   // head at the start of the sub-step
    double** h00 = nullptr;  // head at the start of the previous sub-step
    double** hit = nullptr;  // head before the previous sweep (adaptive relaxation)
    double** TX = nullptr;   // face towards the next column, m²/s
    double** TY = nullptr;   // face towards the next row, m²/s
    double** qx = nullptr;   // Darcy flux towards the next column, m/s
    double** qy = nullptr;   // towards the next row
    // Storage change minus net inflow of the sub-step (a boundary flux is flow), mm. At a fixed head it holds,
    // from the layer's set-up to its booking, the water its own storage gives up in the sub-step (m).
    double** bal = nullptr;
    double** leak = nullptr;  // to the layer below, m/s, positive upward
    double** top = nullptr;   // elevation of the top of the layer, m
    // The water the solver moved across each face in the sub-step, m³: towards the next column (the face
    // of TX) and towards the next row (the face of TY); negative the other way. Not registered.
    double** flowEast = nullptr;
    double** flowSouth = nullptr;
    // Bound inputs (not owned).
    double** D = nullptr;     // thickness, m
    double** kx = nullptr;    // m/s
    double** ky = nullptr;
    double** S = nullptr;     // storage coefficient
    double** fixh = nullptr;  // fixed head, m; nodata = free
    double** fixq = nullptr;  // fixed inflow, m/s; nodata = none
    double** K = nullptr;     // leakage coefficient to the layer below, 1/s (layers 1..n-1)
    int64_t firstRow[11] = {};  // rows of each owned grid
    int64_t lastRow[11] = {};
  };
  std::vector<Layer> layers;  // 1..n

  // ---- shared grids (not owned) ----
  double** elevation = nullptr;
  double** recharge = nullptr;
  double** gwDistance = nullptr;
  double** soilTypes = nullptr;
  double** baseflow = nullptr;       // m/s: the rate this model asks of the columns ("baseflow")
  double** baseflowGiven = nullptr;  // mm the columns gave of it in their last sub-step ("baseflow_given")
  double** cellSizeX = nullptr;
  double** cellSizeY = nullptr;
  double** glacier = nullptr;
  double** ponding = nullptr;
  double** thawDepth = nullptr;
  double** frozenSoil = nullptr;
  int thawDepthIndex = -1, frozenSoilIndex = -1;
  double** surfaceStorage = nullptr;
  double** lakeCodes = nullptr;
  double** responseUnitGrid = nullptr;  // "HydrologicResponseUnits", with SpinUp's response units only

  // ---- the exchange with the soil columns
  // The lateral flow of layer 1 is solved before the soil columns give or take its water, so it may take
  // from a column no more than the column can give: the water its layers hold above their drained contents
  // from its groundwater layer down ("theta" of the soil columns with the soil table), reckoned at the
  // layer's set-up. Within its next sub-step, before it has given all, a column that gives all it has may
  // lose a little of it otherwise (to its roots, to the flow above its table); it then gives what it has
  // and no more. That water has moved on all the same, so the column still owes it: each sub-step the model
  // compares what it asked of every column with what the column gave (the mm of "baseflow_given") and
  // asks the difference again with the next sub-step's
  // exchange, out of what the column can then give; until then it stands with the exchange the columns
  // still have to make.
  double*** columnTheta = nullptr;  // water content of the columns' layers 1..columnLayers (not owned)
  int columnLayers = 0;
  double** available = nullptr;  // layer 1: what the column can give in the sub-step, m of water
  double** shortfall = nullptr;  // "gw_baseflow_shortfall": mm the column owes of the last soil sub-step
  int shortfallIndex = 0;

  // ---- the water of a sub-step: the process's rows as a box of cells for the kernels that limit the
  // outflows and book each layer's water (gwflow::LimitOutflows, CloseLeakageRow, BookLayerRow), with the
  // layers' grids, each cell's class (filled every sub-step: glaciers change) and the work of the limit.
  std::vector<gwflow::BoxLayer> boxLayers;  // layer L at L - 1
  std::vector<char> cellClass;               // gwflow::CellClass per cell of the rows
  gwflow::WaterBox water;
  gwflow::LimitWork limitWork;

  // ---- the water that crosses the model's boundary conditions
  // What leaves the groundwater through fixed-head cells (what their free neighbours send them, and at a
  // fixed head of layer 1 what its own soil column gives it) less what fixed inflows bring
  // in, mm of the cell per model step ("gw_boundary_outflow"), and its table by zone ("gwbound.sta"):
  // without it the basin's balance would not close from the run's own outputs.
  double** boundaryOut = nullptr;
  int boundaryOutIndex = 0;
  std::vector<ZoneRecord> boundaryZones;
  std::unique_ptr<zonalstatistic> boundaryStatistics;
  char boundaryStatisticsFileName[kMaxLine + 1] = "gwbound.sta";

  // ---- optional store tables (a name and a write code each, on lines after the last layer's)
  // The exchange the soil columns still have to make: the rate groundwater wrote into "baseflow" for the
  // columns' next sub-step, which its lateral flow has already moved on, as mm of the cell with its sign
  // turned (negative: water the columns still hold that has left them as far as groundwater goes).
  // The water the layers below layer 1 store above their bottoms (storage coefficient times the head above
  // the bottom, mm); layer 1 is the soil columns' saturated part, counted by their tables.
  struct StoreTable {
    std::string fileName;
    int32_t code = 0;
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
  };
  StoreTable pendingTable, lowerLayersTable;
  void ReadStoreTableLines();
  void CreateStoreTables();
  void WriteStoreTables();

  // ---- per sub-step figures ----
  int iterations = 0;  // sweeps of the relaxation, passes of the line solver
  int64_t sweepsOfRun_ = 0;
  double lastError = 0;
  double factorSum = 0, factorCount = 0;
  double oscSum = 0, oscMax = 0;
  // A layer whose line solver needs more passes than this is reported once in the run.
  static constexpr int kManyLinePasses = 100;
  std::vector<char> manyPassesReported;  // per layer
  // Per cell of the process's rows (columns 0..ncols), for the layer the line solver is solving: 1 where
  // it is solved, and its conductances across rows to the north and the south (1/s times its storage
  // coefficient).
  std::vector<char> lineSolvable;
  std::vector<double> lineAcrossNorth, lineAcrossSouth;
  // The relaxation's leakage, per boundary L between layers and cell of the process's rows (at the box's
  // node of layer L), as its sweeps take it from the end heads of the sub-step (gwflow::LeakageLinearised): a
  // conductance (1/s) and a rate (m/s). The largest head change of each layer in the last sweep, and each
  // thread's work rows for the column of a cell.
  std::vector<double> leakConductance, leakRate;
  std::vector<double> layerError;
  std::vector<double> columnWork;
  // Per thread and layer: the column's heads, leakage bounds and SolveColumn's work; its layers and
  // leakage terms.
  static constexpr size_t kColumnWork = 8;
  std::vector<gwflow::ColumnLayer> columnCells;
  std::vector<gwflow::LeakageTerms> columnLeak;

  // ---- control point buffer ----
  struct ControlRecord {
    long year, month, day, hour;
    uint64_t step;  // output::StepTag of the record
  };
  int64_t controlCapacity = 0;
  int64_t controlCount = 0;
  bool controlWriteFailed = false;  // the write error of the control-point file is reported
  std::vector<ControlRecord> controlDates;
  std::vector<double> controlValues;  // 6 per layer and record

  // ---- tracers ----
  struct TracerLayer {
    double** conc = nullptr;
    int index = 0;
    int64_t firstRow = 1, lastRow = 0;
    std::string fileName;
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> statistics;
    char statisticsFileName[kMaxLine + 1] = {};
  };
  struct Tracer {
    std::vector<TracerLayer> layers;  // 1..n
    double** mixing = nullptr;
    int mixingIndex = 0;
    // The tracer of the water that left through fixed heads less what fixed inflows brought in the step, at
    // the concentrations the cells mixed to in each sub-step (concentration times mm of the cell), and its
    // table by zone: the concentration of that water ("gwbound.sta" books the water).
    double** boundary = nullptr;
    std::vector<ZoneRecord> boundaryZones;
    std::unique_ptr<zonalstatistic> boundaryStatistics;
    char boundaryStatisticsFileName[kMaxLine + 1] = {};
  };
  std::vector<Tracer> gwTracers;  // 1..T (empty without tracers)
  // Layer 1 is the saturated part of the soil columns, whose tracer the columns hold: the water of each
  // column from its groundwater layer down (gwflow::SaturatedWater) with the tracer its layers hold there.
  // Before the mixing layer 1 takes their concentration and water; after it the columns' saturated parts take
  // the concentration their layer 1 mixed to (gwflow::ColumnTracerAfterMixing), and the columns move the water
  // of the exchange with its tracer at that concentration in their next sub-step.
  // Bound when the tracers are set up, after the soil columns' (not owned; empty without the soil columns'
  // tracers).
  std::vector<double***> columnTracer;  // 1..T: "concstor_tracer_<t>_unsatzon_model", levels 0..columnLayers
  double** columnTableLayer = nullptr;  // "groundwater_level" of the soil columns
  std::vector<double**> mixVolumes;  // per layer: water of a cell after mixing, m³ (with tracers only)
  // With tracers: per layer the water its fixed heads and fixed inflows passed in the sub-step (mm of the cell,
  // out positive), and the row of "gw_boundary_outflow" before a layer added its own.
  std::vector<double**> boundaryOfLayer;
  double** boundaryBefore = nullptr;
  // The water of the sub-step through the cells of every layer, gathered before the mixing from the heads,
  // transmissivities and leakage the solvers left, and the mixing's work storage; sized when the tracers
  // are set up.
  gwflow::MixFlows mixFlows;
  gwflow::MixWork mixWork;
  std::vector<double**> mixConc;  // the concentration grids by tracer and layer, as the mixing takes them
  ZoneRuns mixZoneRuns;           // the own cells of each zone, for the tracer tables

  RiverExchangeRecord* riverExchange = nullptr;
  SubbasinFlowArray qg = nullptr;

  // Seconds of one soil sub-step.
  double SubstepSeconds() const { return timeStep * 60.0 / double(substeps > 0 ? substeps : 1); }

private:
  void ReadSection();
  void ReadPondFlag();
  void ReadTuning();
  void BindGrids();
  void CreateLayerGrids();
  void CreateControlPointFile();
  void SetUpLayer(int layer);
  // With the relaxation and several layers, a layer stores as gwflow::LayerWater: below layer 1 by layer
  // 1's storage coefficient (the soil's drainable porosity) while its head lies below its top, by its own
  // above it; layer 1 by the soil's drainable porosity at its table up to the ground, and above the ground,
  // where the water it is given stands on the surface, by 1 (the store of its box layer,
  // gwflow::LayerStore). Water(L, r, c, h) is what layer L holds above its bottom at head h (m),
  // StartStorage its storage coefficient at its start head. One layer stores by its own coefficient as the
  // line solver's layers do.
  bool Convertible(int) const { return method == 1 && layerCount > 1; }
  double StartStorage(int L, long r, long c) const;
  // The drainable porosity of those layers: layer 1's storage coefficient as the model was built (the
  // grid's input; the soil columns change the grid every sub-step, and water a layer holds may not change
  // with them while its head stands).
  double** drainable = nullptr;
  double Water(int L, long r, long c, double h) const { return boxLayers[size_t(L - 1)].store.Water(r, c, h); }
  // The leakage's conductances from the start heads of the sub-step.
  void ComputeLeakage();
  // The leakage of the sweeps' heads (m/s), into the leakage grids (gwflow::CloseLeakageRow).
  void SetLeakage();
  void CreateExchangeGrids();
  // The box of the process's rows with the layers' grids, once the grids are made.
  void BuildWaterBox();
  // At the start of a sub-step: what each cell of the box is, and what the columns did not give of the
  // last sub-step's demand, into "gw_baseflow_shortfall".
  void StartSubstep();
  // What the column of a cell still owes from the last sub-step, m of water.
  double Owed(long r, long c) const { return shortfall[r][c] / 1000.0; }
  // A cell outside the zones gets no head and no concentration, a cell under a glacier no balance.
  void Balance(int layer);
  // The tracers of every layer with the water of the sub-step.
  void MixTracers();
  // With the soil columns' tracers: the columns' saturated part as layer 1's water and concentration before
  // the mixing, and the columns' tracer after the exchange.
  bool ColumnsHoldLayer1() const { return !columnTracer.empty() && columnTheta && columnTableLayer; }
  void ExchangeWithColumns();
  // The layers of the soil column of a cell (its soil type's, gwflow::ColumnLayers), its soil type and the
  // first layer of its saturated part (gwflow::SaturatedWater); null without a valid soil type.
  const gwflow::ColumnLayers* ColumnOf(long r, long c, int& g, int32_t& soil) const;
  // The columns' layers of every soil type (index the soil code), made when the tracers are set up.
  std::vector<gwflow::ColumnLayers> columnLayersOfSoil;
  // The saturated part of each cell's soil column as the mixing found it in the sub-step, which the columns'
  // tracer after the mixing takes again (cells of the process's rows, row by row, 16 bytes a cell): its water
  // (m), its soil type (0 for a cell without a column the mixing counts) and its first layer.
  struct SaturatedPart {
    double water = 0;
    int32_t soil = 0;
    int32_t first = 0;
  };
  std::vector<SaturatedPart> saturatedParts;
  // The tracer tables from the mixed concentrations.
  void FinishMixing();
  void CreateBoundaryOutput();
  // After the solution and the limit on outflows: books the water of a layer row by row
  // (gwflow::BookLayerRow: the heads where the water that stays puts them, the balance grid, the exchange
  // of the fixed heads and fixed inflows and, at layer 1, the soil columns' baseflow), then ends the run
  // when a head became no finite number.
  void FinishLayer(int layer);
  // The water each face carried with the relaxation's time-weighted heads.
  void RelaxationFlows(int layer);
  // The water the storage of a fixed-head cell gives up to hold its head (m; negative: takes), at the
  // layer's set-up: no lower than the layer's bottom. At layer 1 the storage is the cell's soil column,
  // which gives (OwnColumnGives) what flows to the head in the sub-step through the cell's own conductance,
  // no more than it can give.
  double FixedHeadGives(int layer, long r, long c, double startHead) const;
  double OwnColumnGives(long r, long c, double startHead) const;
  // The head of layer 1 at the start of a sub-step: the column's table, with the surface water on it when
  // the table is at the surface.
  double ColumnHead(long r, long c) const;
  // What the column of a layer-1 cell can give, m of water: its layers' water above their drained contents
  // from the groundwater layer (the lowest unsaturated one) down; without the columns' water contents the
  // storage coefficient times the head above the layer's bottom.
  double ColumnCanGive(long r, long c, double startHead) const;
  // With response units the soil columns of a unit are its master's column: every cell of the unit takes
  // the mean (by area) of what layer 1 exchanges with the columns at the unit's cells.
  void ShareExchangeOverResponseUnits();
  std::vector<double> unitSums;  // per response unit, the sums of the mean
  // Says once per layer where a fixed head lies below the layer's bottom.
  void CheckFixedHeads();
  void CheckFixedHeadsUnderGlaciers(int L);
  // Refuses storage coefficients of the lower layers outside (0, 1] (layer 1's come from the soil columns)
  // and, with the relaxation, leakage coefficients below 0 or no number.
  void CheckLayerCoefficients();
  void RecordControlPoint();
  bool ProgressDue() const;
  void FreeLayerGrids();
  // Frees the tracer grids and tables; with `writePending` the tables write their buffered rows first.
  void FreeTracers(bool writePending);

  // Cell classes and widths, inline for the cell loops.
  double Glacier(long r, long c) const {
    if (!glacier) return 0.0;
    const double g = glacier[r][c];
    return g < 0 ? 0.0 : (g > 1 ? 1.0 : g);
  }
  bool Own(long r, long c) const {
    return zoneGrid[r][c] != nodata && (!mpiRegions || mpiRegions[r][c] == double(processNumber));
  }
  bool Computed(long r, long c) const { return Own(r, c) && Glacier(r, c) < 1; }
  double Dx(long r, long c) const { return cellSizeX ? cellSizeX[r][c] : cellsize; }
  double Dy(long r, long c) const { return cellSizeY ? cellSizeY[r][c] : cellsize; }
  // With flow control parameter 3 no water crosses between different zone codes.
  bool ZoneBlocked(long r, long c, long rn, long cn) const {
    return flowControl == 3 && zoneGrid[rn][cn] != zoneGrid[r][c];
  }
  // Effective thickness of the unconfined case: layer 1 shrinks by frozen ground or to the thaw depth.
  double EffectiveThickness(int layer, long r, long c) const;
};
