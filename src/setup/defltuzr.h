// The model-wide set-up object: compiles the control file (symbols, comments, joins), reads the global
// sections and the model time, and fills the grid registry with the grids that the set-up loads.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/formednames.h"
#include "framework/modelobject.h"
#include "framework/responseunit.h"
#include "framework/zonetypes.h"
#include "setup/landusegrids.h"
#include "setup/runsettings.h"


// One region of the region ranking: the mean position of its cells and their number.
struct RegionRecord {
  int32_t meanRow = 0;     // truncated
  int32_t meanColumn = 0;  // truncated
  double meanRowExact = 0;
  double meanColumnExact = 0;
  double cellCount = 0;
};

// External coupling: one grid the external model hands over. The file name is kept as written in the
// control file; reading, renaming and deleting all act on it with the input directory in front.
struct CouplingReadGrid {
  std::string externalFile;
  std::string internalName;
  int32_t fillCode = 0;    // nodata mode of the grid reader (0 keep, 1 fill holes, 2 replace by 0)
  int32_t renameCode = 0;  // 1 rename with date and processor time, 0 delete, else leave the file
  double** grid = nullptr;  // the registered grid it is read into (bound after construction)
};

// One grid handed to the external model at the end of each coupling interval.
struct CouplingWriteGrid {
  std::string externalFile;  // relative names go to the output directory
  std::string internalName;
  std::string writeCode;     // "Sum", "Mean", "SumTotal..." or anything else (current value); <= 49 chars
  double** grid = nullptr;
  double** accumulator = nullptr;  // rows 1..nrows, only for "Sum", "Mean" and "SumTotal..."
  // The file led to /dev/null as the set-up read the section (DiscardedOutput): no running totals are
  // kept beside it, neither claimed nor written, whatever the name leads to later.
  bool discarded = false;
};

// One zonal statistic handed to the external model: its latest row, or the interval's sum or mean, or the
// running total over the run.
struct CouplingStatistic {
  std::string file;          // used as written (relative to the working directory)
  std::string internalName;  // any unique part of the registry name, blanks written as '_'
  std::string writeCode;     // <= 49 chars
  StatRegistryEntry block;   // copy of the registry entry; its arrays are the table's own
  // Sums over the interval (or the run) per column 1..columns-1. Kept per entry, so that one statistic
  // listed twice (say as Sum and as Mean) does not count its values twice.
  std::vector<double> sums;
};

struct CouplingSettings {
  int32_t mode = 0;  // 1: coupling on
  std::string semaphoreFile;  // written by the external model when its grids are ready
  int64_t waitInterval = 100;  // processor-clock ticks between polls of the semaphore file
  char interval = 'I';         // I every step, H hour, D day, M month, Y year
  int32_t externalTimeStep = 0;  // minutes
  std::vector<CouplingReadGrid> readGrids;
  std::vector<CouplingWriteGrid> writeGrids;
  std::vector<CouplingStatistic> statistics;
  std::string notifyFile;     // the semaphore this model writes for the external model
  std::string notifyContent;  // its text, one word
  int32_t stepCounter = 0;    // steps of the current interval
  StatRegistryEntry* statRegistry = nullptr;
  int32_t statRegistrySize = 0;
};

// What the set-up hands to the application once it is done: what every model object of the run receives,
// and what only the application uses.
struct SetupSettings : RunSettings {
  int32_t warningSwitch = 0, thirdOutputValue = 0;
  int32_t meteoCount = 0;
  std::vector<std::string> meteoNames;  // from index 1
  int32_t standardGridCount = 0, variableGridCount = 0;
  IrrigationTableEntry* irrigationTable = nullptr;  // only for the Richards-equation soil model
};

class defaultini : public modelobject {
public:
  // Symbols of the control-file pre-processor.
  static constexpr int32_t kMaxSymbols = 2000;
  static constexpr size_t kMaxMeteoNameLength = 200;
  static constexpr size_t kMaxGridNameLength = 100;
  static constexpr size_t kMaxPeriodUnitLength = 99;
  // Most soil, surface and groundwater sub-steps per model step: one per minute of a daily step.
  static constexpr int32_t kMaxSubsteps = 1440;

  // Failures are not thrown: an integer code thrown inside goes to *error, anything else gives 250;
  // *error is 0 on success. The statistics registry (entries of ten 64-bit words) is the application's.
  defaultini(int32_t* error, DiagnosticsLog* log, const char* controlFilePath, void* statisticsRegistry,
             int32_t statisticsCapacity, int32_t soilModelKind, GridEntry* gridRegistry);
  ~defaultini() override;

  // ---- set-up sequence (setupsequence.cpp) ----
  // One step of the set-up per call; done becomes 1 after the last. Failures are thrown as int codes.
  virtual void InitStep(int32_t& done);
  // Statistics tables of the set-up grids that name a statistics file; after the set-up is done.
  void CreateGridStatistics();
  SetupSettings GetSettings();
  double GetMaxElevation() const { return maxElevation; }
  virtual void check_ice_firn_grid();
  virtual void make_nFK_kWert_and_Na();

  // ---- external coupling (coupling.cpp) ----
  // Coupling mode 1 of [ExternalCoupling]; absent or mode 0 means no coupling.
  virtual bool IsCouplingActive() { return coupling.mode == 1; }
  // Reads [ExternalCoupling] (opens the control file, which the set-up sequence closes afterwards).
  // Codes 14 (not opened), 17 (missing value), 10 (interval letter, incomplete list entry), 1009.
  virtual void GetCouplingParameters();
  // At the start of a coupling interval, once the semaphore file exists: reads every exchange grid into its
  // registered grid, renames (date and processor-time suffix) or deletes it, then deletes the semaphore
  // file. Codes 1001, 1002 and those of the grid reader.
  virtual void ReadExternalGrids(int64_t year, int64_t month, int64_t day, int64_t hour);
  virtual const char* GetSemaphoreFile() { return coupling.semaphoreFile.c_str(); }
  virtual const char* GetNotifyFile() { return coupling.notifyFile.c_str(); }
  virtual const char* GetNotifyContent() { return coupling.notifyContent.c_str(); }
  virtual int64_t GetWaitInterval() { return coupling.waitInterval; }
  virtual char GetCouplingInterval() { return coupling.interval; }
  // Binds the exchange grids to the registered grids and the statistics to the registry entries of their
  // tables; once every sub-model exists. Codes 1003, 1004, 1005.
  virtual void ResolveCouplingNames(StatRegistryEntry* statRegistry, int32_t size);
  // Claims the exchange grids and tables the run writes (each name, and the running totals kept at the end
  // of a day, a month or a year as families of names), before the set-up is accepted: so they are written
  // only as the files the set-up found, or made anew, never through a link.
  void ClaimCouplingOutputs(RunFiles& files, const formednames::RunDates& dates);
  // At every step that does not end an interval.
  virtual void AccumulateCouplingValues();
  // At the end of each interval and of the run: the exchange grids and statistics. The date is that of
  // the last exchange; the flags say whether a day, month or year ended with the interval.
  virtual void WriteCouplingOutput(int32_t day, int32_t month, int32_t year, bool endOfDay, bool endOfMonth,
                                   bool endOfYear);
  // One of the grids read is the external groundwater table ("GWTableExtern").
  virtual bool ReadsExternalGwTable();
  virtual int32_t GetExternalTimeStep() { return coupling.externalTimeStep; }
  // Frees the accumulators and empties the lists.
  void ReleaseCoupling();

  // ---- SpinUp and response units (spinup.cpp) ----
  // [SpinUp]: absent means no SpinUp (switch, pre-SpinUp flag and repetitions 0). With the switch on,
  // builds the response units into `units` (entry 0 a placeholder, entry i unit i) and the grids
  // "HydrologicResponseUnits" and "MasterHydrologicResponseUnits". Codes 11, 12, 17, 28, 33, 1030, 1031.
  void ReadSpinUp(int32_t& spinUpSwitch, int32_t& doTemperaturePreSpinUp, int32_t& repeatCount,
                  ResponseUnitTable& units);
  static constexpr size_t kMaxResponseUnitKey = 199;
  // With SpinUp on and lakes switched on in [lake_model], says once that the lakes are left out.
  void WarnLakesLeftOut();
  void DeleteModule() override;
  // Tables, statistics tables and set-up grids; also what a run that failed on the way still holds.
  void ReleaseOwned();

  // ---- control-file pre-processor ----
  virtual void FreeSymbolBuffers();
  // Compiles `path` into path + ".$$$" and leaves that name in `pathBuffer` (which may be the object's
  // own control-file path, so that all later reading uses the compiled file): CompileControlText, then
  // WriteCompiledControlFile.
  virtual void CompileSymbols(const std::string& path, std::string& pathBuffer);
  // The compiled text of the control file `path` into compiledText, its name path + ".$$$" into compiledName;
  // nothing is written. The set-up of a run reads its output folder from the text (ReadOutputFolder) and
  // makes its status file there before it writes the compiled file, so that every failure after the
  // control file is read (writing the compiled file too) is told in the output folder's status file.
  void CompileControlText(const std::string& path);
  // Writes compiledText whole to compiledName (a temporary renamed into place) and claims it as an output.
  void WriteCompiledControlFile();
  // [output_interval], [output_list], [coordinates], [meteo_data_count], [meteo_names] of the control file
  // `path` (the object's control file from then on): opens and closes the file itself. Also sets the
  // grid-output flags, the input and output directories and min_to_int_end.
  virtual void ReadOutputSettings(const std::string& path);
  // [output_interval] alone, read from compiledText: the output folder, the grid-output flags, the input
  // directory and min_to_int_end.
  void ReadOutputFolder();
  std::string compiledName;  // the compiled control file
  std::string compiledText;  // its text until it is written
  // Cuts the comment, substitutes the '$' words by the values of symbols 0..count-1 and joins at "//".
  // A definition line (first word "$set") comes back with only its comment cut.
  virtual std::string& SubstituteSymbols(std::string& line, int32_t lineNumber, const std::vector<std::string>& names,
                                         const std::vector<std::string>& values, int32_t count);

  // ---- global sections read from the open control file ----
  virtual void ReadModelTime();
  // [zone_grid] into registry entry 1, [elevation_model] into 2, [standard_grids] from 3 on.
  virtual void ReadGridLists();
  // [variable_grids] from the first free registry entry on; opens and closes the file itself.
  virtual int32_t ReadVariableGrids();

  // ---- per-step update of the land-use parameter grids (landuseupdate.cpp) ----
  // Called by the time loop of the Richards-equation program every step, after the periodic grids have been
  // updated, with the step's date and its length in minutes (the evapotranspiration time step, else 1440).
  // Sums the daily mean temperature every step (dynamic phenology; code 33 when "temperature" is missing),
  // and at the end of each day (hour + whole hours of min_to_int_end = 24): the progress entry, the 7-day
  // mean and its output, the phenology step, the refresh of every parameter grid at every valid cell and
  // layer, and the vegetation-period start and end flags of every registered grid on the table's reset and
  // write days. The steps of the open vegetation period are counted every step. Codes 150 and 152 of the
  // evaluation.
  virtual void UpdateLanduseParameters(int64_t hour, int64_t day, int64_t month, int64_t year, int32_t minutes);
  // The same for the TOPMODEL-type program, with four storage grids of its soil model (each may be null):
  // the copy of the soil storage, the saturated soil partition, the inactive field capacity and the inactive
  // soil moisture. The daily refresh runs only when all four are given; it then also rescales the root zone
  // of every cell whose root depth changed ("available_soil_moisture", "soil_storage" and the four grids).
  // No test of the process's region, no root-zone suction for the phenology. `rootZoneDepth` (may be null):
  // the deepest root depth (m) each cell's root zone is scaled to, where another rule than the land use
  // changes the root depth between two refreshes (the permafrost thaw); the rescaling then starts from it
  // instead of the root depth grids, and leaves the new root depth in it.
  virtual void UpdateLanduseParametersWithStorages(int64_t hour, int64_t day, int64_t month, int64_t year,
                                                   int32_t minutes, double** soilStorageCopy,
                                                   double** saturatedPartition, double** inactiveFieldCapacity,
                                                   double** inactiveSoilMoisture, double** rootZoneDepth = nullptr);

  // ---- land-use parameter grids (landusegrids.cpp) ----
  // Creates (or takes over, where a grid of that name is registered) the land-use parameter grids of
  // `layers` vegetation layers and the phenology state grids, hands the dynamic-phenology entries their
  // per-cell references, and fills every grid for the start date of the run. Needs the layer-grid list,
  // the land-use table, the zone grid, the elevation model and the grid "albedo". Nothing is done without
  // layer grids. Codes 12 (no "albedo", registry full), 150 and 152.
  virtual void generateMultiLayerParameterGrids(int32_t layers);
  // One day of the dynamic phenology at every cell and layer (day: day of the year of the step's date).
  // Runs after the 7-day mean of the day and before the parameter grids are refreshed.
  virtual void UpdatePhenology(int32_t day, int32_t layers);
  // The only file output of the land-use parameter grids: the layer-1 stage days, written at the end of
  // the run under the file name of their grid with "_End" appended, all levels 0..M (M + 1 values per
  // cell, M the level count of their registry entry), in the configured grid format. Nothing without
  // stage days. Codes 26 and 27 of the stack writer.
  void WriteFinalStageDays();
  // Frees the stacks allocated for the parameter grids and clears the entries' references to the
  // per-layer arrays. The grids themselves belong to their registry entries. Write the layer-1 stage
  // stack ("MultipleStartTimes1", landuseGrids.stageDaysIndex) before calling this.
  void ReleaseLanduseParameterGrids();

  // Registry entries of the grids the set-up loads: the elevation model, the standard and the variable grids.
  int32_t SetupGridCount() const { return standardGridCount + variableGridCount; }

  // ---- zone grid, set-up grids, periodic grids and grid output (zonegrid.cpp) ----
  // Probes the header of the zone grid's file (registry entry 1, under the input directory like every
  // grid that is read) for the model extent.
  virtual void ReadZoneGridHeader(int32_t& columns, int32_t& rows, double& lowerLeftX, double& lowerLeftY,
                                  double& cellSize, double& nodataValue);
  // Ends the run when the zone grid's cell size and corners can only be geographic degrees.
  void RefuseDegrees();
  // Zone table, code-to-zone map and row extents of the zone grid of `gridRegistry` (entry 1). With a
  // relative cell area grid each cell counts with its relative area, else with 1.
  virtual void RankZoneCodes(GridEntry* gridRegistry, double** relativeCellArea, int32_t columns, int32_t rows,
                             double nodataValue);
  // Once per step, before the land-use parameters: re-reads the periodic grids whose period has come.
  virtual void UpdatePeriodicGrids(int64_t hour, int64_t day, int64_t month, int64_t year);
  // Once per step after routing: output by write code of the elevation model and the standard grids, and
  // of the variable grids; each grid once.
  virtual void OutputStandardGrids(int64_t hour, int64_t day, int64_t month, int64_t year);
  virtual void OutputVariableGrids(int64_t hour, int64_t day, int64_t month, int64_t year);
  // Statistics tables of the set-up grids that name a statistics file, once per step in this order after
  // the grid output; Flush at a Ctrl-C flush and at the end of the run.
  void ResetGridStatistics();
  void AddGridStatistics();
  void EndStepGridStatistics(int64_t hour, int64_t day, int64_t month, int64_t year);
  void FlushGridStatistics();

  // Set-up steps built from the operations above. LoadZoneGrid: header, zone grid at entry 1, an early
  // "river_links" and the process grids. LoadSetupGrids: the elevation model and the standard grids,
  // then [variable_grids] read and loaded.
  void LoadZoneGrid();
  void LoadSetupGrids();
  void LoadStandardGrids();
  void LoadVariableGrids();
  // Frees the grids (and saved copies) of registry entries 1 .. SetupGridCount() + 2 and unregisters them.
  void ReleaseSetupGrids();

  // ---- row ranges and small readers (rowranges.cpp) ----
  // Registers "MPIRegions", "MPIHelper" and "MPIHalo" and shares the cells out among the processes.
  void MakeMpiRegions(std::vector<int64_t>& cellsPerProcess, std::vector<int64_t>& exchangeList1,
                      std::vector<int64_t>& exchangeList2, int32_t& firstRow, int32_t& lastRow);
  // Requires [radiation_correction] in the open control file.
  virtual void ReadRadiationCorrection();
  // Soil, surface and groundwater sub-steps per model step from [soil_surface_groundwater_substeps].
  int32_t ReadSubsteps();

  // ---- derived grids (derivedgrids.cpp) ----
  virtual void MakeCellSizeGrids();
  virtual void MakeCoordinateGrids();
  virtual double GridMaximum(int32_t index);
  virtual void make_Slope_and_Aspect();
  virtual void FillNodataByNeighbours(int32_t row, int32_t column, double** grid);
  // File name of a derived grid: the source name up to the last '.' of its file-name part, then suffix.
  static std::string DerivedFileName(const std::string& source, const char* suffix);

  // ---- regions and region weights (regions.cpp) ----
  virtual void MakeRegionWeightGrids();
  virtual void RankRegionCodes(int32_t index);
  virtual void GenerateRegionWeights();

  // ---- members ----
  void* statisticsRegistry = nullptr;
  int32_t statisticsCapacity = 0;
  int32_t soilModelKind = 0;  // 1: TOPMODEL-type soil model, 2: Richards equation
  int32_t setupState = 0;     // number of the next set-up step
  std::string pathCopy;       // name of the compiled control file, handed to the application

  // [output_interval]
  int32_t outputReportInterval = 0;  // hours between progress lines of the model objects
  int32_t stationWarningSwitch = 0;  // 0 or 1
  int32_t thirdOutputValue = 0;      // 0 or 1, handed on, not used
  // [coordinates], degrees and hours
  double latitude = 0, longitude = 0, referenceMeridian = 0, timeShift = 0;
  // [meteo_data_count], [meteo_names] (names from index 1)
  int32_t meteoCount = 0;
  std::vector<std::string> meteoNames;
  // [output_list]: zone codes from index 1, strictly rising
  int32_t outputListCount = 0;
  std::vector<int32_t> outputListCodes;

  // Grids of the set-up: standard grids at registry entries 3 .. standardGridCount + 2, variable grids
  // from firstVariableGridIndex on.
  int32_t standardGridCount = 0;
  int32_t variableGridCount = 0;
  int32_t firstVariableGridIndex = 0;

  int32_t irrigationFlag = 0;
  double** zoneGrid = nullptr;
  double** elevationModel = nullptr;
  double maxElevation = 0;
  double** soilStorageGrid = nullptr;
  // Entry 0: the land-use grid; 1..layerCount: the land-use code grid of each vegetation layer.
  std::vector<double**> layerGrids;
  int32_t layerCount = 0;
  // Registry entries of the code grids that the code checks rewrote to table positions (0: none); a
  // periodic re-read of one of them is checked and rewritten again.
  int landuseCodeGrid = 0, soilCodeGrid = 0, irrigationCodeGrid = 0;
  LanduseParameterGrids landuseGrids;

  CouplingSettings coupling;
  // Response units: registry indices and grids of "HydrologicResponseUnits" and
  // "MasterHydrologicResponseUnits" (0 and null without SpinUp units).
  int32_t responseUnitIndex = 0, masterResponseUnitIndex = 0;
  double** responseUnitGrid = nullptr;
  double** masterResponseUnitGrid = nullptr;

  // Zone data owned by the set-up; the base members zoneTable, zoneCodeMap and rowExtents point into them.
  std::vector<ZoneRecord> zoneRecords;      // entries 0..zoneCount
  std::vector<int32_t> zoneCodeMapStore;    // codes 0..largestZoneCode
  std::vector<RowExtent> rowExtentStore;    // rows 0..nrows (row 0 unused)

  // Row ranges of the processes and the process grids.
  std::vector<int64_t> cellsPerProcess;  // one count per process
  std::vector<int64_t> exchangeList1, exchangeList2;  // border-row exchange lists, empty with one process
  int32_t mpiRegionsIndex = 0, mpiHelperIndex = 0, mpiHaloIndex = 0;
  double** mpiHalo = nullptr;

  // Derived grids: registry indices and grids, and whether the cell-size grids were given (1) or made (0).
  int32_t cellSizeXIndex = 0, cellSizeYIndex = 0, relCellAreaIndex = 0;
  int32_t coordXIndex = 0, coordYIndex = 0, slopeAngleIndex = 0, slopeAspectIndex = 0;
  double** cellSizeX = nullptr;
  double** cellSizeY = nullptr;
  double** coordX = nullptr;
  double** coordY = nullptr;
  double** slopeAngle = nullptr;
  double** slopeAspect = nullptr;
  int32_t cellSizeXGiven = 0, cellSizeYGiven = 0, relCellAreaGiven = 0;

  // Regions: ranking results and the grids of the region weights.
  double transitionDistance = 0;  // map units; at least 0.01 once the weights are generated
  int32_t regionCount = 0;
  int32_t largestRegionCode = 0;
  std::vector<int32_t> regionCodeMap;  // codes 0..largestRegionCode -> region 1..regionCount, 0 if absent
  std::vector<RegionRecord> regionTable;  // entries 0..regionCount (0 unused)
  int32_t regionGridIndex = 0;
  int32_t regionWeightIndex[4] = {};  // "regression_weights1..3" at 1..3
  int32_t regionNeighbourIndex[4] = {};  // "regression_regions2" at 2, "regression_regions3" at 3
  double** regionGrid = nullptr;
  double** regionWeights[4] = {};
  double** regionNeighbours[4] = {};

  // Symbol table of the pre-processor, filled and freed by CompileSymbols.
  std::vector<std::string> symbolNames;
  std::vector<std::string> symbolValues;
  std::vector<int32_t> symbolLines;  // the line of each definition in the control file

private:
  // The sections ReadOutputSettings reads, from the open control file: [output_interval], and the others.
  // `sayUnreadKeys` false: a first reading, which the one that says them follows.
  void ReadOutputInterval(bool sayUnreadKeys = true);
  void ReadGlobalLists();
  // A new zeroed grid registered at `index` with write code 0 and rows 1..nrows, counted among the
  // set-up's grids.
  double** RegisterSetupGrid(int index, const std::string& fileName, RegistryGridName gridName,
                             int32_t lastColumn = 0);
  // Index of the registered grid of that name that holds a grid; 0 when there is none.
  int SetupGridIndex(RegistryGridName name) const;
  // Last registry entry of the set-up's grids (SetupGridCount() + 2, within the registry).
  int LastSetupIndex() const;
  // Writes a registered grid once through its write code (units digit 1), then never again.
  void WriteOnce(int index);
  double** NewGrid();
  // A grid holding `value` at the cells with a zone value and nodata elsewhere.
  double** DefaultGrid(double value);
  void LoadGrid(int index, int32_t writeCode, bool variable);
  // The values of a grid just loaded (read from `fileName`, or made from its default value) against the
  // physical range of its name, where the model knows one; the elevation model also refuses a hole inside
  // the basin. Code 22 for a value read, 17 for a default value.
  void CheckLoadedGrid(int index, bool fromFile, const std::string& fileName);
  // After the code check of a grid: its saved copy (of a grid that is not persistent) holds positions too.
  void KeepCheckedCopy(int index);
  // After a periodic re-read (reread) or the return of the saved copy of a code grid: the code check
  // again, and the layer grids built anew from the land-use grid.
  void RefreshCodeGrid(int index, bool reread);
  [[noreturn]] void SymbolError(const std::string& what, int32_t lineNumber, const std::string& line);
  void ReadStandardGrid(int32_t number, const std::string& line);
};
