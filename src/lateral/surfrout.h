// Two-dimensional overland flow with adaptive sub-steps and runoff concentration.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/submodel/flowtimequeue.h"
#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"
#include "framework/zonecells.h"
#include "lateral/surfrout_kernels.h"
#include "tables/landuseparams.h"

class zonalstatistic;

class surfaceroutingclass : public teilmodellklasse {
public:
  // Reads the section, registers the model's grids and statistics. `soilSubsteps` is the number of soil
  // sub-steps per model step.
  surfaceroutingclass(int& error, const SubmodelSettings& settings, const char* name, int32_t soilSubsteps);
  ~surfaceroutingclass() override;
  surfaceroutingclass(const surfaceroutingclass&) = delete;
  surfaceroutingclass& operator=(const surfaceroutingclass&) = delete;

  void SetInnerIterations(int32_t count) override { substeps = count; }
  // The work of overland flow since the start of the run, a measure of its cost that does not depend on the
  // machine's load: its own sub-steps and (method 6) its relaxation sweeps.
  struct Work {
    int64_t substeps = 0, sweeps = 0;
  };
  Work GetWork() const { return work_; }
  void SetDumpOptions(int32_t mode, int32_t closeAfter, int32_t repairAfter, int64_t maxFiles) {
    dumpMode = mode;
    closeAfterDump = closeAfter;
    repairAfterDump = repairAfter;
    maxDumpFiles = maxFiles;
  }
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void SetQBb(SubbasinFlowArray q) {
    if (flowControl) qbb = q;
  }
  void SetKelsqd(double* k) {
    if (flowControl) kelsqd = k;
  }
  void SetKelsqi(double* k) {
    if (flowControl) kelsqi = k;
  }
  void SetInterflowInput(SubbasinFlowArray q) {
    if (flowControl) qiIn = q;
  }
  void SetDirectFlowInput(SubbasinFlowArray q) {
    if (flowControl) qdIn = q;
  }
  // The glacier runoff of each subbasin (index 1..n), which the snow model sets at its end of step, before
  // this model's: rows[0] its water (mm per step over the subbasin), rows[k] the concentration of tracer k
  // in it. Routing takes this model's runoff in place of the soil model's, so the runoff handed on holds the
  // glaciers' water and its tracers too.
  void SetGlacierRunoff(std::vector<std::span<const double>> rows) {
    if (flowControl) glacierRunoff = std::move(rows);
  }
  SubbasinFlowArray GetQg();
  void ReadStorageFile(const char* name, int32_t mode);
  void WriteStorageFile(bool append);
  // Reads one value of the open state file and compares it with the model's value (relative 0.00001).
  void CheckStorageValue(double expected, const char* label);
  [[noreturn]] void StorageMismatchError(const char* label, double expected, double stored);
  void BeginStep(long hour, long day, long month, long year);
  void RunStep(long hour, long day, long month, long year) override;
  void EndStep(long hour, long day, long month, long year);
  void FlushStatistics();
  void FinishRun(bool stateFileStarted);

  // ---- per-cell and per-sweep operations of the sub-step loop
  void ComputePlanCurvature();
  void FillFromNeighbours(long row, long column, double** grid);
  void SlopeAndAspect(long row, long column, double& slope, double& aspect, int& kind);
  void FlowWeights(long row, long column, int& kind, long c, double slope, double aspect);
  void FlowVelocity(long row, long column, long c, long R, int kind);
  double StableTimeStep();
  void CellInflowOutflow(long row, long column, double dt);
  // Methods 1 to 5, before the update of a sub-step of dt s: each cell's outflow factor.
  void LimitOutflows(double dt);
  // Flowpath method 6: face conductances, one relaxation sweep of the water levels (returns the largest
  // level change, m), face fluxes and velocities from the final levels, a whole sub-step (the sweeps until
  // the change is at most epsV or kV sweeps were made, and the subbasins' storage sums), delivery to the
  // rivers.
  void ComputeConductances();
  double UpdateHead(int k, double dt);
  void FinishSubstep();
  void Substep6(double dt, double dtUsed, bool firstSubstep);
  // The loops of the four above, each run by every thread of an enclosing team.
  void ConductanceRows();
  void SnapshotLevels();
  void SweepLevels(int k, double dt, double& largest, double** start, double** next);
  void Sweeps(double dt, double largest[3]);
  void FluxRows();
  void SumLandStorage(bool beforeSubstep);
  void SumRiverInflow(double dtUsed);
  void DeliverToRivers(double dtUsed);
  // Per subbasin, the factor that turns the flux into a river cell into the water it receives.
  void DeliveryShares();
  double Delivered6(long r, long c, double dtUsed) const;
  void CarryTracers6(double dtUsed);

  // ---- settings
  // Most iterations of a cell's flow depth or velocity.
  static constexpr int32_t kMaxIterations = 100000;
  struct Settings {
    int32_t method = 0;
    std::string qdName, qiName, qbName, qgName, storageName, transitName;
    int32_t qdCode = 0, qiCode = 0, qbCode = 0, qgCode = 0, storageCode = 0, transitCode = 0;
    std::string velocityFile, fluxFile;
    int32_t velocityCode = 0, fluxCode = 0;
    double epsA = 0, epsV = 0;
    int32_t kA = 0, kV = 0;  // at most kMaxIterations
    double dtMin = 0, dtMax = 0;  // s, at least 1
    double hCrop = 0;             // m
    double phi = 1;
    int32_t readGrid = 0;
  } set;

  int32_t dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  int64_t maxDumpFiles = 0, dumpCount = 0;
  bool constructed = false;

  // ---- grids found
  std::vector<double**> landuse;  // 1..N
  double** elevation = nullptr;
  double** surfaceStorage = nullptr;  // "SurfStorSiltingUp", mm
  // Silting-up is on ("DirectRunoffSiltingUp" exists): the soil columns then do not take the surface
  // storage, so what stays on the surface after a soil sub-step stays there until silting-up offers it to
  // the soil again at the next model step.
  bool siltingUpPresent = false;
  bool firstSoilSubstep = true;  // the next RunStep is the first soil sub-step of the model step
  double** directflow = nullptr;      // mm
  double** interflow = nullptr;       // mm
  double** riverDepth = nullptr;
  double** riverWidth = nullptr;
  double** flowTimes = nullptr;
  double** cellSizeX = nullptr;
  double** cellSizeY = nullptr;

  // ---- grids created (index 0 when the grid was found as input instead)
  double*** velocity = nullptr;
  double** velocityGrid = nullptr;
  double*** fluxes = nullptr;
  double** fluxGrid = nullptr;
  double*** weights = nullptr;
  double** weightsGrid = nullptr;
  double** head = nullptr;     // m
  double** headOld = nullptr;  // m
  double** roughnessX = nullptr;
  double** roughnessY = nullptr;
  double** manning = nullptr;  // Strickler coefficient of the land use
  double** planCurvature = nullptr;
  double** qIn = nullptr;   // mm per sub-step
  double** qOut = nullptr;  // mm per sub-step
  double** criticalShear = nullptr;
  // The water this model left on each cell that the soil takes again ("SurfaceWaterOfferedToSoil", mm): the
  // storage after each soil sub-step without silting-up, after each model step with it.
  double** offered = nullptr;
  std::vector<int> ownedIndex;  // registry entries this model created

  // ---- sub-step state
  double dt = 0;  // current sub-step length, s
  long substepCount = 0;  // sub-steps of the last soil sub-step
  Work work_;
  double simulated = 0;   // s of flow the sub-steps of the last soil sub-step simulated together
  // Method 6: levels at the start of a relaxation sweep. The sweeps take turns with the two: a sweep reads
  // one and leaves its relaxed rows in the other, which the next sweep reads.
  double** headSweep = nullptr;
  double** headSweepNext = nullptr;
  // Method 6: the flow over the east and the south face of a cell where the face is a step (m³/s at the
  // start of the sub-step, positive towards east and south; 0 where it is none), and the share of its step
  // outflows that a cell gives in the sub-step, below 1 where they would take more than it holds.
  double** stepEast = nullptr;
  double** stepSouth = nullptr;
  double** stepShare = nullptr;
  // Methods 1 to 5: the share of its outflows that a cell gives in the sub-step, below 1 where they would
  // take more than the cell holds at its start.
  double** outflowFactor = nullptr;
  surfrout::Params params;

  // ---- per-subbasin method-6 accumulators (count, sum) and loss, 0..n
  std::vector<double> before, after, riverIn;  // 2 values per subbasin
  // What the sweeps of method 6 ask of a cell and its neighbours, one byte per cell (rows 0..nrows + 1,
  // columns 0..ncols + 1) in place of three grids of doubles: they are bound by memory. Classified again
  // at every soil sub-step: the river grids may be periodic grids or coupled in from outside.
  enum : uint8_t { kValidCell = 1, kRiverCell = 2 };
  std::vector<uint8_t> cellKinds;
  const uint8_t* KindRow(long r) const { return cellKinds.data() + size_t(r) * size_t(ncols + 2); }
  void ClassifyCells();
  std::vector<double> loss;
  std::vector<double> share;  // DeliveryShares, 0..n

  // ---- runoff concentration
  std::vector<double> maxzeit;  // 1..n
  FlowTimeQueue zoneQD, zoneQI;  // [row][subbasin][zone]
  SubbasinFlowArray qg = nullptr, qdIn = nullptr, qdOut = nullptr, qiIn = nullptr, qiOut = nullptr;
  SubbasinFlowArray qbb = nullptr;
  std::vector<std::span<const double>> glacierRunoff;  // rows 0..T; none or empty rows without glaciers
  double* kelsqd = nullptr;
  double* kelsqi = nullptr;
  std::string stateFileName;

  // ---- tracers, index 1..T
  std::vector<double**> concQD, concQI;     // concentrations that came with direct runoff and interflow
  std::vector<double**> concStor;           // concentration of the water left on the surface
  std::vector<int> concStorIndex;           // registry index of a storage grid created here, 0 when found
  std::vector<int> concStorOutput;          // registry index of the storage grid, created or silting-up's
  std::vector<double**> concSurface;        // concentration of the surface water during the sub-steps
  std::vector<double**> concSurfaceOld;     // its copy from before an update pass
  bool tracerDecay = false;                 // radioactive decay applies at the start of each soil sub-step

  struct Table {
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
    char fileName[kMaxLine + 1] = {};
  };
  Table qdTable, qiTable, qbTable, qgTable, storageTable, transitTable;
  // Per subbasin 1..n: the water in transit at the end of the last step (mm over the subbasin), in the
  // flow-time zones not yet drained and in the two linear storages; and per flow-time zone 1..maxzeit the
  // summed weights of its cells, which every soil sub-step adds to the zone's sums.
  std::vector<double> transit;
  std::vector<std::vector<double>> zoneWeight;

private:
  void Construct(int& error);
  void ReadSection();
  void FitSubstepBounds();
  void CreateGrids();
  void MakeTable(Table& t, const std::string& name, int32_t code, int precision, const char* header);
  void FindInputGrids();
  double** NewGrid(double valid, double outside);
  double*** NewStack(double valid, double outside, double**& grid);
  bool Valid(long r, long c) const {
    return zoneGrid[r][c] != nodata && (!mpiRegions || mpiRegions[r][c] == processNumber);
  }
  bool IsRiver(long r, long c) const { return riverDepth[r][c] > 0 && riverWidth[r][c] > 0; }
  // WARNING entries on what overland flow leaves standing: cells that method 6 treats as pits (set-up) and
  // water deeper than kStandingWaterMm at the end of a run.
  void ReportCornerOnlyCells();
  void ReportStandingWater();
  int ZoneIndex(long r, long c) const;
  double SoilSubstepSeconds() const { return timeStep / substeps * 60.0; }
  void ReadFlowTimeZones();
  void AccumulateFlowTimes();
  // "SurfaceWaterOfferedToSoil" := the water left on the surface.
  void NoteOfferedWater();
  void AddStorageToStatistics();
  // The valid cells of each subbasin (ZoneIndex) as runs along rows, in grid order, listed at the first
  // step (the zone grid and the cells of the process do not change during a run): the sums of the
  // subbasins run side by side, each over its own cells in the order of the grid.
  ZoneRuns zoneRuns;
  void ListZoneRuns();
  // The subbasin (index, 0 for none) and flow-time zone of a valid cell; false for a cell that adds to no
  // subbasin's runoff concentration. Zone 0 or below counts with zone 1.
  bool FlowTimeZoneOf(long r, long c, size_t& subbasin, size_t& zone) const;
  double WaterInTransit(int subbasin, double a, double b) const;
  // Row `row` of the glacier runoff of subbasin i (0 without glaciers).
  double GlacierRunoff(int row, int i) const {
    if (size_t(row) >= glacierRunoff.size()) return 0;
    const std::span<const double> r = glacierRunoff[size_t(row)];
    return size_t(i) < r.size() ? r[size_t(i)] : 0;
  }
  void ReleaseAll();
  void FreeTracerGrids(bool unregister);
  void SnapshotTracers();
  void FillWindow(long r, long c, surfrout::Window& w) const;
  int CellKind(long r, long c, const surfrout::Window& w) const;
  bool CellRoughness(long r, long c, surfrout::Roughness& k, double& cover, LanduseFailure& failure) const;
  void ThrowLoopFailure();
  bool Neighbour6(long r, long c, long rr, long cc) const;
  bool StepRate(long ur, long uc, long lr, long lc, bool acrossColumns, double& rate) const;
  void StepShares(double step);
  double EastStep(long r, long c) const;
  double SouthStep(long r, long c) const;
  void DumpCell(long r, long c, int k, double step, const double kf[4], const double hf[4], double sk, double skh,
                double D, double updated, double** start);
  double CellX(long r, long c) const { return cellSizeX ? cellSizeX[r][c] : cellsize; }
  double CellY(long r, long c) const { return cellSizeY ? cellSizeY[r][c] : cellsize; }
  LanduseFailure loopFailure_;
  FILE* stateFile_ = nullptr;  // open while the state block is read
  bool dumpAbort_ = false;
  bool sweepsStopped_ = false;  // a termination signal ended the sweeps of method 6 (the run ends after them)
  void FreeArray(SubbasinFlowArray& a);
  bool released_ = false;
  bool ownsCurvature_ = false, ownsQIn_ = false, ownsQOut_ = false, ownsShear_ = false;
  bool ownsQdIn_ = false, ownsQiIn_ = false;
};
