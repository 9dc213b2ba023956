// The TOPMODEL-type soil model "soil_model" of the second program: every step the water input of each
// cell passes the root zone, a drainage storage and an interflow storage; the local saturation deficit
// follows the subbasin's mean deficit through the topographic index; direct flow reaches the outlet
// through flow-time zones and a linear storage; interflow, TOPMODEL base flow and (method 2) a delayed base
// flow complete the total runoff per subbasin, which routing and snow borrow. The object is always built
// as its derived infiltration-excess model (infilt.h), whose step runs before this one.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/flowtimequeue.h"
#include "driver/submodel/teilmod.h"
#include "topmodel/topmodel_kernels.h"

class bodenmodellklasse : public teilmodellklasse {
public:
  // Reads [soil_model] (flow control parameter 0: nothing else is done), ranks the subbasins of
  // "zonegrid_soilmodel", builds the flow-time zones (appending their shares to "modell.log"), the
  // statistics tables, the state grids and the initial subbasin state, refuses lakes of [lake_model] and,
  // with a read mode other than 0, checks and reads its block of the state file. Codes thrown by the base
  // part leave the constructor; later failures come back in `error` (250 for anything that is not a code).
  // Changes "topographic_faktor" (to the topographic offset, mm), "hydraulic_conductivity" (to mm per
  // step) and "flow_times" (to flow-time zones) in place.
  bodenmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "soil_model");
  ~bodenmodellklasse() override;

  // End of run: with a completed set-up writes the peak-flow grid and appends the [soil_model] block to
  // the state file; then releases the statistics (writing their pending rows), the grids and the arrays.
  void DeleteModule() override;
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  // One step after snow and interception (the input grid must hold this step's water) and before real
  // evapotranspiration, which lowers "soil_storage" afterwards. Fills `Qg` row 0.
  void RunStep(long hour, long day, long month, long year) override;

  // Reads one value of the open state file and compares it with `expected`: a relative difference above
  // 1e-5 (or a stored 0 against a value other than 0) ends the run (code 71).
  virtual void CheckStorageValue(const double* expected, const char* label);
  [[noreturn]] virtual void StorageMismatchError(const char* label, double control, double stored);
  // Appends the [soil_model] block to the state file (created when missing) and writes the grids kept
  // beside it (StateGrids).
  virtual void WriteStorageFile();
  // Finds the [soil_model] block of the state file, compares the subbasins and parameters with the
  // control file and takes over the direct flow in transit and the direct-flow storages; with the state
  // grids read (read mode 1) also each subbasin's mean saturation deficit and delayed base flow and the
  // grids beside the file, so that the run continues where the one that wrote them ended.
  virtual void ReadStorageFile();
  // The state file name of [soil_model] (null when the model is off).
  virtual const char* GetStorageFileName();
  // The per-subbasin total runoff (row 0, mm per step) when the flow control parameter is 1, else null.
  virtual SubbasinFlowArray GetQg();
  virtual void FlushStatistics();
  // The rows of the store tables of the step, in mm over each subbasin: the water of the root zone (its
  // relative storage times the day's capacity) and of the inactive soil below it, and the direct flow and
  // delayed base flow on their way to the outlet (the flow-time queue and the two linear storages).
  // Called once per step after real evapotranspiration, which takes its water from the root zone after the
  // soil step, so that the rows hold the stores at the end of the step.
  virtual void WriteStoreStatistics();
  // Water on its way to the outlet of subbasin k at the end of the step, mm over the subbasin.
  double RunoffConcentrationStore(int32_t k) const;
  // The snow model's glacier runoff of the step per subbasin (mm per step over the subbasin, index 1..n; 0
  // where no glacier lies), which the step adds to the runoff of the soil. The application hands it over
  // once both models exist; without it no glacier runoff is added.
  void SetGlacierRunoff(std::span<const double> runoff) { glacierRunoff = runoff; }
  // Dynamic glaciers change their area at the end of the step of their yearly update: the cells keep their
  // soil per area of ground, the soil of each subbasin takes the ground the glaciers gave back and leaves
  // the ground they took (its mean deficit, its topographic index and its base flow follow its new area),
  // and the water of the soil and of the leaves on the ground that changed hands is booked, in the row of
  // the next step, in the table of water moved by glacier resizing. Called once per step after every model
  // has taken the step and the snow model has closed it; without dynamic glaciers it does nothing.
  void FollowGlaciers();
  // [lake_model]: with "lake_codes" registered, a lake flow control other than 0 ends the run (211): no
  // model of tavreltkz keeps the ponding water a lake is made of. Without it, lakes switched on give one
  // WARNING (no cell is a lake) and the run goes on.
  virtual void InitLakeModel(const char* section);
  // [irrigation] and [SpinUp] switched on: one WARNING each, since no model of tavreltkz irrigates or spins
  // up, and a run that passed over them without a word would look as if it had.
  void WarnOfSwitchesItHasNot();
  // Binds the water input: the first registered of "snowcover_outflow", "throughfall0", "precipitation"
  // when interception runs before snow, else of "throughfall0", "snowcover_outflow", "precipitation".
  virtual void SelectInputGrid(bool interceptionFirst);

  // Statistics tables, in the order of the section; the stores in mm follow on optional lines after the
  // state file's name, each a name and a write code (a missing line: no table).
  enum StatIndex {
    kStatQD, kStatQI, kStatQB, kStatQBB, kStatQg, kStatSB, kStatSUZ, kStatSIF, kStatSD,
    kStatRootZone, kStatInactive, kStatCapacity, kStatTransit, kStatResized, kStatCount
  };
  static constexpr int kFirstStoreTable = kStatRootZone;
  // Own grids, in the order they are registered.
  enum GridIndex {
    kGridSD, kGridSUZ, kGridSIF, kGridSBia, kGridNFKia, kGridSSP, kGridSBold, kGridDirectflow, kGridInterflow,
    kGridPeakflow, kGridCount
  };
  static constexpr RegistryGridName kGridNames[kGridCount] = {
      RegistryGridName{"saturation_deficite", "soil_model"},
      RegistryGridName{"unsaturated_zone_storage", "soil_model"},
      RegistryGridName{"interflow_storage", "soil_model"},
      RegistryGridName{"inaktive_soil_moisture", "soil_model"},
      RegistryGridName{"inaktive_field_capacity", "soil_model"},
      RegistryGridName{"saturated_soil_partition", "soil_model"},
      RegistryGridName{"soil_storage_old", "soil_model"},
      RegistryGridName{"directflow", "soil_model"},
      RegistryGridName{"interflow", "soil_model"},
      RegistryGridName{"peakflow", "soil_model"},
  };

  // A statistics table with its own copy of the subbasin zone table as accumulator.
  struct StatTable {
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
    std::array<char, kMaxLine + 1> fileName{};
    int32_t code = 0;
  };

  // Count, weighted sum and weight of one subbasin's cell values in a step.
  struct Accumulator {
    double count = 0, sum = 0, weight = 0;
    void Add(double value, double w) {
      count += 1;
      sum += value * w;
      weight += w;
    }
    // A cell of which the share u is soil: the soil's value counts over that share, the glacier's with 0.
    void AddShare(double value, double w, double u) {
      count += 1;
      sum += value * (w * u);
      weight += w;
    }
    double Mean() const { return weight > 0 ? sum / weight : 0.0; }
  };

  // ---- settings of [soil_model] (the read mode is the base's stateFileReadMode)
  int32_t method = 0;  // 2 switches the delayed base flow on
  std::string stateFileName;
  int32_t vegetationLayers = 1;
  bool interceptionFirst = false;

  // ---- subbasins of "zonegrid_soilmodel" (also the model's zone table, handed to routing)
  double** subbasinGrid = nullptr;
  std::vector<ZoneRecord> subbasins;
  std::vector<int32_t> subbasinCodeMap;  // zone code 0..largest -> subbasin index
  int32_t subbasinCount = 0;
  int32_t subbasinLargestCode = 0;
  std::vector<topmodel::SubbasinParameters> params;  // 1..n
  std::vector<topmodel::SubbasinState> state;         // 1..n
  std::vector<int32_t> glacierFlag;                   // 1..n, empty without a glacier grid
  // 1..n: the share of each subbasin's weight that is soil, not glacier (1 without glacier cells). The
  // subbasin's values (mean deficit, flows) are mm over its whole area; its soil's are these over the share.
  std::vector<double> soilShare;
  // 1..n: water moved by glacier resizing (mm over the subbasin): what the tables' stores of the soil
  // (relative to a full column) and of the leaves gain with the ground the glaciers give back or take, which
  // the next row of its table books; kept in the state block when a run ends on the step of the yearly update.
  std::vector<double> resized;
  std::span<const double> glacierRunoff;  // the snow model's, 1..n
  // Flow-time zones 0..maxzeit of every subbasin.
  std::vector<double> maxzeit;
  FlowTimeQueue zoneFZT;  // one row, the water: [0][subbasin][zone]
  // Per-step accumulators of the vertical drainage, the deficit, the interflow and the delayed recharge.
  std::vector<Accumulator> qvSums, sdSums, qiSums, qbbSums;
  // Total runoff: rows 0 (water) and 1, columns 0..n+1; lent to routing and snow.
  SubbasinFlowArray Qg = nullptr;

  // ---- own grids (registered; the application hands SBold, SSP, nFKia and SBia to the land-use update)
  std::array<double**, kGridCount> grids{};
  std::array<int, kGridCount> gridIndex{};
  std::array<std::string, kGridCount> gridFile;
  std::array<int32_t, kGridCount> gridWriteCode{};
  double**& SD = grids[kGridSD];
  double**& SUZ = grids[kGridSUZ];
  double**& SIF = grids[kGridSIF];
  double**& SBia = grids[kGridSBia];
  double**& nFKia = grids[kGridNFKia];
  double**& SSP = grids[kGridSSP];
  double**& SBold = grids[kGridSBold];
  double**& directflow = grids[kGridDirectflow];
  double**& interflow = grids[kGridInterflow];
  double**& peakflow = grids[kGridPeakflow];

  // ---- grids found in the registry (not owned)
  double** KS = nullptr;          // "hydraulic_conductivity", mm per step after the set-up
  double** topoOffset = nullptr;  // "topographic_faktor", mm of offset after the set-up
  double** SB = nullptr;          // "soil_storage"
  double** nFK = nullptr;         // "available_soil_moisture", mm
  double** soilTypes = nullptr;
  std::vector<double**> rootDepth;  // "root_depth<k>", 1..L
  double** solidSnow = nullptr;     // "snowstorage_solid", optional
  double** flowTimes = nullptr;     // "flow_times", optional, zones after the set-up
  double** iceFirn = nullptr;       // "ice_firn", optional: static glaciers, whole cells
  // Dynamic glaciers: "GlacierizedCells" as the snow model keeps it (it changes at the yearly update), the
  // share of each cell the soil leaves to the glacier (0..1, the grid's value as the soil last followed it),
  // the topographic index ln(a/tan(beta)) of every cell as read (the soil's mean of it follows the area of
  // the soil) and the interception storage of the cells (layer 0), whose water on the ground the glaciers
  // take or give back is booked with the soil's.
  double** glacierizedCells = nullptr;
  double** glacierShare = nullptr;
  double** topoIndex = nullptr;
  double** interceptionStorage = nullptr;
  double** input = nullptr;         // the water input, chosen by SelectInputGrid
  double** infiltrationExcess = nullptr;  // set by the infiltration model when it keeps the grid
  std::string flowTimesFile;

  std::array<StatTable, kStatCount> stats;

  // ---- the root zone under the permafrost thaw
  // With the snow model's permafrost rule, which lowers the root depth of layer 1 to the thaw depth in each
  // step: the deepest root depth (m, at least kFrozenRootZoneDepth) the root zone's capacity and storages are
  // scaled to; null without that rule. Each step scales the root zone to the root depth the thaw left, and
  // the land-use update starts its daily rescaling from it (the application hands it over).
  double** rootZoneDepth = nullptr;
  // Sets it from the root depth grids; the application calls it once the snow model has read its state
  // (the root depth a warm start continues from), the first step when nobody did.
  void StartRootZoneDepth();

  // ---- slope stability (all seven grids present)
  bool stability = false;
  double** rootCohesion = nullptr;
  double** soilCohesion = nullptr;
  double** wetDensity = nullptr;
  double** frictionAngle = nullptr;
  double** soilDepth = nullptr;
  double** slopeAngle = nullptr;
  double** stabilityIndex = nullptr;

  // Grids of the state kept beside the state file (a value per cell has no place in its block): the root
  // zone as the step left it before evapotranspiration (what evapotranspiration took from the saturated
  // part is given back by the next step's capillary flux), the root zone's capacity of the day (the land-use
  // update rescales "available_soil_moisture" whenever the root depth changes) and the largest direct flow
  // of the run so far.
  static constexpr const char* kStateGridSBold = "SBold";
  static constexpr const char* kStateGridCapacity = "nFK";
  static constexpr const char* kStateGridPeakflow = "peakflow";
  struct StateGrid {
    const char* name;
    double** grid;
  };
  std::array<StateGrid, 3> StateGrids() const;

  // Subbasin index of a zone-grid value; 0 for nodata or a code without subbasin.
  int32_t SubbasinOf(double value) const {
    if (value == nodata) return 0;
    const double code = std::floor(value + 0.5);
    if (!(code >= 0 && code <= double(subbasinLargestCode))) return 0;
    return subbasinCodeMap[size_t(code)];
  }
  // Weight of a cell in the subbasin means: its relative area, 1 without that grid or where it is nodata.
  double Weight(long r, long c) const {
    if (!relCellArea) return 1.0;
    const double w = relCellArea[r][c];
    return w > nodata ? w : 1.0;
  }
  // Flow-time zone of a cell of subbasin k: its zone number in "flow_times", 1 without that grid (and for
  // a value that is no zone of the subbasin, which a grid changed after the set-up could hold).
  size_t FlowTimeZoneOf(long r, long c, int32_t k) const {
    if (!flowTimes) return 1;
    const double z = flowTimes[r][c];
    return z >= 1 && z <= maxzeit[size_t(k)] ? size_t(z) : 1;
  }
  // Calls f(row, column, subbasin, weight) for every cell of a subbasin, in row order.
  template <class F>
  void ForSubbasinCells(F&& f) const {
    for (long r = 1; r <= nrows; ++r) {
      const RowExtent e = rowExtents[r];
      for (long c = e.first; c <= e.last; ++c)
        if (const int32_t k = SubbasinOf(subbasinGrid[r][c])) f(r, c, k, Weight(r, c));
    }
  }
  // A value of "GlacierizedCells" as the share of a cell under glacier: 0..1, 0 for nodata.
  static double ClampedGlacierShare(double g) { return g > 0.0 ? (g < 1.0 ? g : 1.0) : 0.0; }
  // Deepest root of the vegetation layers (m).
  double RootDepthAt(long r, long c) const;
  // Drainable porosity and suction of the cell's soil type (0 and 300 without a valid type).
  double DrainablePorosityAt(long r, long c) const;
  double SuctionAt(long r, long c) const;
  // The share of a cell under glacier, 0..1: a static glacier cell is glacier as a whole, a dynamic glacier
  // covers the share of "GlacierizedCells" the soil follows.
  double GlacierFractionAt(long r, long c) const {
    if (glacierShare) return glacierShare[r][c];
    return iceFirn && iceFirn[r][c] > 0.0 ? 1.0 : 0.0;
  }
  // A cell wholly under glacier keeps no soil water.
  bool IsGlacierCell(long r, long c) const { return GlacierFractionAt(r, c) >= 1.0; }
  // The mean deficit of the soil of subbasin k (mm), from which its cells' deficits follow.
  double SoilDeficitOf(int32_t k) const { return topmodel::SoilDeficit(state[size_t(k)].SDmean, soilShare[size_t(k)]); }

protected:
  // Creates a statistics table over the subbasins and writes its header.
  void MakeStatTable(StatTable& s, const char* title, const char* module);
  // The next free registry entry (code 12 when none is left).
  int TakeFreeEntry(const char* message);
  // Binds "ice_firn" while the snow model's glacier part runs (else warns that every cell is soil).
  void BindGlacierGrid();

private:
  void ReadSettings();
  void ReadStoreTableLines();
  void ReadNameAndCode(const char* label, std::array<char, kMaxLine + 1>& name, int32_t& code);
  void BindGrids();
  void BuildFlowTimeZones();
  void CreateStatistics();
  void ReadSubbasinTable();
  void CreateStateGrids();
  void ConvertConductivity();
  void InitialiseSubbasins();
  // The mean topographic index of every subbasin's soil (over its cells weighted by their share of soil),
  // its base flow at zero deficit and the cells' offsets from the mean (mm).
  void TopographicMeans();
  void FindGlacierSubbasins();
  void BindStabilityGrids();
  [[noreturn]] void CapillaryFlowError(long r, long c, const topmodel::CapillaryFailure& f);
  [[noreturn]] void StorageReadError(const char* label);
  void WriteStepStatistics();
  void ReleaseOwned(bool unregister);
  // Scales the root zone of a cell (capacity, storages, inactive soil below it) to the root depth of its
  // grids, where the permafrost thaw moved it.
  void FollowRootDepth(long r, long c);

  std::vector<double> qgData_;
  std::array<double*, 2> qgRows_{};
  FILE* storageFile_ = nullptr;  // open while the block is read
  bool released_ = false;
  bool rootZoneStarted_ = false;
};
