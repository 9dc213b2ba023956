// The model-wide set-up object: compiles the control file (symbols, comments, joins), reads the global
// sections and the model time, and fills the grid registry with the grids that the set-up loads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "setup/landusegrids.h"

class defaultini : public modelobject {
public:
  // Symbols of the control-file pre-processor.
  static constexpr int32_t kMaxSymbols = 2000;
  static constexpr size_t kMaxSymbolLength = 299;  // characters of a name or a value
  static constexpr size_t kMaxMeteoNameLength = 200;
  static constexpr size_t kMaxGridNameLength = 100;
  static constexpr size_t kMaxPeriodUnitLength = 99;

  // Failures are not thrown: an integer code thrown inside goes to *error, anything else gives 103;
  // *error is 0 on success. The statistics registry (entries of ten 64-bit words) is the application's.
  defaultini(int32_t* error, DiagnosticsLog* log, const char* controlFilePath, void* statisticsRegistry,
             int32_t statisticsCapacity, int32_t soilModelKind, GridEntry* gridRegistry);
  ~defaultini() override;

  // ---- control-file pre-processor ----
  virtual void FreeSymbolBuffers();
  // Compiles `path` into path + ".$$$" and leaves that name in `pathBuffer` (which may be the object's
  // own control-file path, so that all later reading uses the compiled file).
  virtual void CompileSymbols(const std::string& path, std::string& pathBuffer);
  // [output_interval], [output_list], [coordinates], [meteo_data_count], [meteo_names]: opens and closes
  // the file itself. Also sets the grid-output flags, the input and output directories and min_to_int_end.
  virtual void ReadOutputSettings(const std::string& path);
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
  LanduseParameterGrids landuseGrids;

  int32_t couplingWaitInterval = 100;  // processor-clock ticks between polls of the semaphore file
  char couplingInterval = 'I';

  // Symbol table of the pre-processor, filled and freed by CompileSymbols.
  std::vector<std::string> symbolNames;
  std::vector<std::string> symbolValues;

private:
  [[noreturn]] void SymbolError(const std::string& what, int32_t lineNumber, const std::string& line);
  void CloseControlFile(const std::string& path);
  void ReadStandardGrid(int32_t number, const std::string& line);
};
