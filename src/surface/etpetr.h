// Evapotranspiration model "evapotranspiration": potential transpiration, potential interception
// evaporation and potential soil evaporation of every vegetation layer by Penman-Monteith (per layer and
// per daylight and night part of the step), HAMON, WENDLING or HAUDE; on the way the global radiation
// corrected for slope and aspect, the cloudiness and the daily mean relative sunshine duration.
//
// Then, from the potential values, the evaporation from the snow cover and the real evapotranspiration
// with its statistics: in the Richards-equation program the soil column's root water uptake writes the
// real values and this model only books them; in the TOPMODEL-type program it takes them itself from
// the root-zone storage. Lake cells evaporate as open water.
//
// Use by the application: construct after the radiation correction; in the TOPMODEL-type program
// BindSoilStorage at once; SetCorrectionGrid (the radiation correction's factor grid or null); after
// the snow model exists SetSolidSnowStorage and SetSnowMethod; InitLakeModel("[lake_model]") once
// (also when the model is inactive); SetInnerIterations; InitTracers. Every step: after the radiation
// correction PotentialEvapotranspiration; after irrigation SnowEvaporation (before interception and
// snow, which see the reduced potential values and snow storage). Richards-equation program: after the
// soil column's step has begun BeginRealEvapotranspiration, in every soil sub-step
// RealEvapotranspirationSubstep, after the soil column's step has ended EndRealEvapotranspiration.
// TOPMODEL-type program: after the soil model's step RealEvapotranspiration. FlushStatistics on demand
// and at the end of the run; ReleaseTracers and DeleteModule at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/responseunit.h"
#include "framework/zonalstat.h"
#include "framework/zonecells.h"
#include "surface/etp_kernels.h"

class verdunstungsmodellklasse : public teilmodellklasse {
public:
  // Reads [evapotranspiration], checks it, binds the inputs and registers the owned grids and statistics
  // tables. Codes thrown by the base part leave the constructor; later failures come back in `error`
  // (250 for anything that is not a code).
  verdunstungsmodellklasse(int& error, const SubmodelSettings& settings, const char* moduleName);
  ~verdunstungsmodellklasse() override;

  void DeleteModule() override;
  void SetInnerIterations(int32_t count) override;
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  // Appends the buffered rows of every statistics table.
  virtual void FlushStatistics();
  virtual int QuadraticRoots(double* x1, double* x2, double a, double b);
  virtual double SaturationVapourPressure(double T);
  // One Penman-Monteith evaluation of layer k at a cell for one part of the step (half 1 daylight, 0
  // night; T its temperature, f its share of the step). ES and EI receive the soil and interception
  // evaporation, ra1/Rn/Rd carry the top layer's aerodynamic resistance and the net radiation left below
  // the layers (night, daylight) from layer to layer. Returns the transpiration (mm per step).
  virtual double PenmanMonteithLayer(int k, long row, long col, int half, double T, double f, double* ES, double* EI,
                                     double* ra1, double* Rn, double* Rd, double s, double RsNet, double laiAbove);
  // TOPMODEL-type program: binds the soil model's "soil_storage" (relative, 0..1) and
  // "available_soil_moisture" (mm); a missing grid ends the run (code 33).
  virtual void BindSoilStorage();
  virtual void SetSolidSnowStorage(double** grid);
  virtual void SetCorrectionGrid(double** grid);
  // One model step (date of the meteorological data).
  virtual void PotentialEvapotranspiration(long hour, long day, long month, long year);
  // Evaporation from the snow cover: the cover takes the potential values of the step first and loses
  // that much solid snow. Does nothing without a solid snow storage (snow model off).
  virtual void SnowEvaporation(long hour, long day, long month, long year);
  // TOPMODEL-type program, after the soil model's step: real transpiration per layer and real soil
  // evaporation taken from the root-zone storage (or the ponded water of a lake), with the statistics.
  virtual void RealEvapotranspiration(long hour, long day, long month, long year);
  // Richards-equation program: the soil column writes the real values in its sub-steps; these open the
  // step's statistics, do nothing per sub-step, and book the real values of the step at its end.
  virtual void BeginRealEvapotranspiration(long hour, long day, long month, long year);
  virtual void RealEvapotranspirationSubstep(long hour, long day, long month, long year);
  virtual void EndRealEvapotranspiration(long hour, long day, long month, long year);
  // Lake set-up from the section (e.g. "[lake_model]") when a grid "lake_codes" exists; runs also when
  // the model is inactive. Failures: not opened 28, no ponding grid 28, method not 1 or 2 211, not
  // closed 11, section or value missing 17.
  virtual void InitLakeModel(const char* sectionName);
  virtual void SetSnowMethod(int32_t code);
  // Warm starts. The daily mean sunshine of the night ("SSDTemp") is the sum of the day's daylight steps
  // so far, which no input of the next step gives back; a run that continues another one takes it from
  // the state file: the block "[evapotranspiration]" (the day's daylight steps and whether its daylight
  // has begun) and the grid beside the file (StateGridFileName "SSDTemp"). Called once after
  // construction with the soil model's state-file name and read mode: modes 2 and 4 neither read nor
  // write, 0 only writes, 1 and 3 read. A file or block that is missing leaves the day to start anew
  // (WARNING entries). DeleteModule writes both when the init flag is set.
  virtual void ReadStorageFile(const char* fileName, int32_t readMode);
  virtual void WriteStorageFile();

  // ---- settings ----
  etp::Parameters params;
  etp::AvailableInputs inputs;
  int32_t layers = 1;  // vegetation layers n
  std::string potTranspirationFile, realTranspirationFile, interceptionFile;  // layer-0 names
  std::string potEvaporationFile, realEvaporationFile, snowEvaporationFile;
  std::string potTranspirationStatFile, realTranspirationStatFile, interceptionStatFile;
  std::string potEvaporationStatFile, realEvaporationStatFile, snowEvaporationStatFile;
  std::string radiationStatFile, cloudinessStatFile = "cloudiness";
  int32_t potTranspirationCode = 0, realTranspirationCode = 0, interceptionCode = 0;
  int32_t potEvaporationCode = 0, realEvaporationCode = 0, snowEvaporationCode = 0;
  int32_t potTranspirationStatCode = 0, realTranspirationStatCode = 0, interceptionStatCode = 0;
  int32_t potEvaporationStatCode = 0, realEvaporationStatCode = 0, snowEvaporationStatCode = 0;
  int32_t radiationStatCode = 0, cloudinessStatCode = 0;

  // ---- inputs (not owned; null when absent) ----
  double** temperature = nullptr;       // °C; changed in place for Penman-Monteith with long steps
  double** nightTemperature = nullptr;  // °C; the temperature grid unless Penman-Monteith above 720 minutes
  double** elevation = nullptr;         // m
  double** radiation = nullptr;         // net or global radiation, Wh/m² per step; corrected in place
  double** sunshine = nullptr;          // relative sunshine duration 0..1
  double** vapourPressure = nullptr;    // hPa
  double** humidity = nullptr;          // relative 0..1
  double** airPressure = nullptr;       // hPa
  double** wind = nullptr;              // m/s
  double** albedo = nullptr;
  double** evaporationResistance = nullptr;  // "SurfaceEvaporationResistance", s/m
  double** glacier = nullptr;
  double** responseUnitGrid = nullptr;
  double** masterResponseUnits = nullptr;
  double** correctionGrid = nullptr;  // radiation correction factor, null: no correction
  double** solidSnowStorage = nullptr;
  double** lakeCodes = nullptr;  // lake grids, bound by the lake set-up
  double** pondingStorage = nullptr;  // mm
  int32_t snowMethod = 0;
  // Snow on the glacier part of a cell (mm), bound at the first snow evaporation when the snow model
  // keeps such snow; null otherwise.
  double** glacierSnowEvaporation = nullptr;  // "SnowEvaporation_onGlacier"
  double** glacierSolidStorage = nullptr;     // "SolidSnowStorage_onGlacier"
  bool firstSnowEvaporation = true;
  // The interception model's evaporation of the whole cell (mm), bound at the first real step that finds it.
  double** interceptionEvaporation = nullptr;  // "interception_evaporation0"
  bool interceptionBound = false;
  // TOPMODEL-type soil model: root-zone storage.
  double** soilStorage = nullptr;             // "soil_storage", relative 0..1
  double** availableSoilMoisture = nullptr;   // "available_soil_moisture", mm
  // Lakes: 0 off; initialization method 1 or 2 (applied by the soil model); canopy of an open-water layer.
  int32_t lakeFlowControl = 0;
  int32_t lakeInitMethod = 0;
  double lakeCoverage = 0, lakeLeafArea = 0, lakeCanopyResistance = 0;
  // Per layer, index 0..n (index 0 of landuse: the multilayer code grid when n > 1).
  std::vector<double**> landuse, leafAreaIndex, rootDepth, vegetationCoverage, canopyResistance,
      interceptionResistance, roughnessLength;

  // ---- owned grids and their registry entries ----
  std::vector<double**> potTranspiration, realTranspiration, potInterception;  // index 0..n
  std::vector<int> potTranspirationIndex, realTranspirationIndex, potInterceptionIndex;
  double** potEvaporation = nullptr;  // "potential_evaporation"
  double** realEvaporation = nullptr;
  double** snowEvaporation = nullptr;
  double** correctedRadiation = nullptr;  // "AspectCorrectedGlobalRadiation"
  double** cloudiness = nullptr;
  double** dailySunshine = nullptr;  // "SSDTemp"
  int potEvaporationIndex = 0, realEvaporationIndex = 0, snowEvaporationIndex = 0, correctedRadiationIndex = 0,
      cloudinessIndex = 0, dailySunshineIndex = 0;

  // ---- statistics ----
  struct StatTable {
    std::vector<ZoneRecord> zones;  // the table's own accumulators
    char fileName[kMaxLine + 1] = {};
    std::unique_ptr<zonalstatistic> table;
  };
  std::vector<std::unique_ptr<StatTable>> potTranspirationStats, realTranspirationStats, interceptionStats;
  std::unique_ptr<StatTable> potEvaporationStats, realEvaporationStats, snowEvaporationStats, radiationStats,
      cloudinessStats;

  // ---- per-step state ----
  int32_t dayOfYear = 0;
  std::vector<double> sines, logTauPerSine;  // per daylight sub-interval; sized for the time interval
  etp::StepSun sun;
  double tau = 0;
  double amplitudeDay = 0, annualTerm = 0;  // Penman-Monteith above 720 minutes
  double pecDay = 0;
  int32_t daylightSteps = 0;     // daylight steps of the current day so far (short steps)
  bool daylightBegun = false;    // the current day's daylight has begun
  bool resetDailySunshine = false, averageDailySunshine = false;
  std::string storageFileName;  // the state file, empty when the run keeps no state

private:
  void ReadSection();
  void ReadFileAndCode(std::string& file, int32_t& code, const char* label);
  void CheckInputs();
  void BindInputs();
  void RegisterGrids();
  std::unique_ptr<StatTable> MakeStatTable(const std::string& file, int32_t code, int decimals,
                                           const std::string& title, const char* module);
  double** NewGrid(long first, long last, double value);
  // Grid of a registered name, null when absent (every entry searched).
  // The cells of this process that the statistics book, with their zones, and the grids a member cell of a
  // response unit takes from its master after the potential step.
  void BuildStatisticCells();

  bool OwnCell(long r, long c) const {
    return zoneGrid[r][c] != nodata && (!mpiRegions || mpiRegions[r][c] == double(processNumber));
  }
  bool Computed(long r, long c) const {
    return OwnCell(r, c) && !(masterResponseUnits && masterResponseUnits[r][c] == nodata);
  }
  bool LakeCell(long r, long c) const {
    return lakeCodes && pondingStorage && lakeCodes[r][c] > 0 && pondingStorage[r][c] > 0;
  }
  bool LayerValid(int k, long r, long c) const { return landuse[size_t(k)][r][c] > nodata; }
  // The uppermost layer with land use at the cell receives the radiation and sets the aerodynamic
  // resistance for the layers below.
  bool TopLayer(int k, long r, long c) const;
  // Light extinction and LAI scale of the cell's multilayer entry (defaults with one layer).
  void LayerScales(long r, long c, double& kExt, double& laiScale) const;
  etp::LayerCell GatherLayer(int k, long r, long c, double kExt, double laiScale) const;
  // Air pressure at the cell: the input when there is one, else from the elevation and T (hPa).
  double PressureAt(long r, long c, double T) const {
    return inputs.pressure ? airPressure[r][c] : etp::BarometricPressure(params.k, elevation[r][c], T);
  }
  etp::Air GatherAir(long r, long c, double T, double pressure) const;
  etp::LayerResult EvaluateLayer(int k, long r, long c, bool daylight, const etp::Air& air, double f, bool top,
                                 double s, double rsNet, double laiAbove, double kExt, double laiScale,
                                 etp::CellCarry& carry) const;

  void PrepareStep();
  void ComputeCells();
  void ComputeCell(long r, long c);
  void CollectStatistics();
  void WriteStepOutput();
  // The per-step output of an owned grid by its write code, restricted to this process's cells.
  void AggregateOutput(int index);
  void ReleaseGrids(bool unregister);
  void ReleaseTables(bool writePending);

  // Snow evaporation and real evapotranspiration (etpreal.cpp).
  void StoreDate(long h, long d, long m, long y);
  void BindGlacierSnow();
  void BindInterceptionEvaporation();
  void ResetRealTables();
  // Statistics jobs of the real values whose tables are on: 0 the total, 1..n the layers, n + 1 the soil
  // evaporation.
  std::vector<int> RealTableJobs() const;
  void WriteRealOutput();
  void SnowEvaporationCells();
  void RealEvapotranspirationCells();
  // The glacier fraction of a cell, 0..1 (0 without glacier grid).
  double GlacierFraction(long r, long c) const {
    if (!glacier) return 0;
    const double g = glacier[r][c];
    return g > 1 ? 1.0 : (g > 0 ? g : 0.0);
  }
  // Per-thread work arrays of the cell loops: n + 1 values each, ScratchStride apart.
  void PrepareScratch();
  size_t ScratchStride() const;
  std::vector<double> scratchValues_;
  std::vector<unsigned char> scratchValid_;
  std::vector<double> scratchReal_;

  // Light extinction and LAI scale by multilayer entry position (index 0 and unknown positions: defaults).
  std::vector<double> extinction_, laiScale_;
  // The cells of this process with a zone, which every statistics table books.
  ZoneCells tableCells_;
  // What a member cell of a response unit takes from its master: the potential values of the step, and at
  // the snow evaporation the values it changed (filled at the first snow evaporation).
  std::vector<ResponseUnitCopy> potentialCopies_, snowEvaporationCopies_;
  bool released_ = false;
};
