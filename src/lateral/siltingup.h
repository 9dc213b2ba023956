// Silting-up (sealing) of the soil surface "SiltingUpModel": after every soil tillage the infiltration
// capacity of a cell starts at an initial value and falls towards a final one as the kinetic energy of the
// rain on the unprotected soil accumulates. Every step, after interception and snow and before the
// unsaturated zone, the water at the surface beyond the step's capacity becomes the model's direct runoff
// ("DirectRunoffSiltingUp") and only the rest stays in the input grid for the soil. The capacity comes from
// built-in parameters (method 1), parameters of the section (method 2) or user formulas (method 3).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/exprparser.h"
#include "framework/zonecells.h"
#include "lateral/siltingup_kernels.h"

class siltingupclass : public teilmodellklasse {
public:
  // Reads [SiltingUpModel], binds the land-use, cover, soil and surface-storage grids, creates both
  // statistics tables and registers the five grids. Codes thrown by the base part leave the constructor;
  // later failures come back in `error` (250 for anything that is not a code).
  siltingupclass(int& error, const SubmodelSettings& settings, const char* name = "SiltingUpModel");
  ~siltingupclass() override;

  // Binds the water reaching the ground once: "snowcover_outflow" before "throughfall0" when interception
  // runs first, else "throughfall0" first; "precipitation" last. Code 33 when none exists.
  void SelectInputGrid(bool interceptionFirst);
  // Base tracer set-up, then the concentration of the input water of every tracer (interception, snow,
  // irrigation or the input itself).
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  // One step; an invalid formula (code 403), a land-use failure or a soil type without entry ends the run
  // after the cell loop.
  void RunStep(long hour, long day, long month, long year) override;
  void FlushStatistics();
  void DeleteModule() override;

  bool Active() const { return flowControl != 0 && setUp_; }

  // Own grids, in the order they take their registry entries.
  enum GridIndex { kGridDisposition, kGridRainPause, kGridKineticEnergy, kGridTillage, kGridDirectRunoff, kGridCount };
  static constexpr RegistryGridName kGridNames[kGridCount] = {
      RegistryGridName{"SiltingUpDisposition", grids::section::kSiltingUp},
      RegistryGridName{"RainPause", grids::section::kSiltingUp}, RegistryGridName{"KineticEnergy", grids::section::kSiltingUp},
      RegistryGridName{"TimeSinceLastSoilTillage", grids::section::kSiltingUp}, grids::kDirectRunoffSiltingUp};

  struct StatTable {
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
    std::array<char, kMaxLine + 1> fileName{};
    int32_t code = 0;
  };

  // ---- settings of [SiltingUpModel]
  int32_t method = 1;  // 1, 2 or 3; any other number computes as 1
  siltingup::Parameters params;
  std::vector<std::string> formulas;  // method 3, blanks removed
  size_t capacityStatement = 0;       // first statement containing "V=" (formulas.size() when none)
  // The formulas turned into operations once, statement i as expression i; every cell evaluates these.
  CompiledExpressions compiledFormulas;
  int32_t readGrids = 0;              // 1: the four state grids start from their files
  // Per zone 1..n of the zone table (index 0 unused): the code a value was listed for (-1: taken from the
  // zone before) and the minimum rain pause in days.
  std::vector<int32_t> listedCode;
  std::vector<double> minRainPause;

  // ---- borrowed grids
  int32_t landuseLayers = 1;
  std::vector<double**> landuse;  // "landuse<k>", 1..L
  std::vector<double**> cover;    // "vegetation_coverage_degree<k>", 1..L
  double** soilTypes = nullptr;
  double** elevation = nullptr;
  double** surfaceStorage = nullptr;  // "SurfStorSiltingUp", mm
  double** input = nullptr;           // water reaching the ground, mm per step; reduced by the step
  double** responseUnitGrid = nullptr;
  double** masterResponseUnits = nullptr;
  std::vector<double> unitSums_;  // the sums of the surface's mean over each response unit
  bool inputBound = false;
  bool interceptionFirst = false;

  // ---- own grids
  std::array<double**, kGridCount> grids{};
  std::array<int, kGridCount> gridIndex{};
  std::array<std::string, kGridCount> gridFile;
  std::array<int32_t, kGridCount> gridWriteCode{};
  std::array<long, kGridCount> gridFirstRow{}, gridLastRow{};

  // What the step took from the input grid, which it changes in place (mm): the direct runoff less the
  // surface water handed on with the input. A model that reads the grid before silting-up changed it
  // (the layered snow pack of the soil columns reads the snow cover's outflow) subtracts it.
  static constexpr const char* kInputTakenName = grids::kSiltingUpInputTaken;
  double** inputTaken = nullptr;
  int inputTakenIndex = 0;

  StatTable dispositionStats, runoffStats;

  // ---- tracers 1..T
  std::vector<double**> tracerInput;

  // Per soil-table entry (index 0 unused): mean grain diameter, final capacity and the soil's part of
  // the disposition, computed once.
  std::vector<double> grainDiameter, finalCapacity, soilDisposition;

  // Surface routing drains the surface storage; without it the storage holds only the step's water.
  bool surfaceRouting = false;
  bool surfaceRoutingChecked = false;

private:
  void BindGrids();
  void ReadSection();
  void ReadMethodAndFirstStatistics();
  void ReadNameAndCode(const char* label, StatTable& s);
  void ReadNameAndCodeFrom(const char* line, const char* label, StatTable& s);
  void ReadZoneTable();
  void ReadFormulaBlock();
  void PrepareSoils();
  void MakeStatTable(StatTable& s, const char* title);
  void CreateGrids();

  // Work of one step.
  struct CellFailure;
  void ComputeCells(int32_t dayOfYear, CellFailure& failure);
  [[noreturn]] void FormulaResultError(const CellFailure& failure);
  void CopyResponseUnits();
  void AccumulateStatistics();
  ZoneRuns zoneRuns;  // the computed cells of each zone, listed at the first statistics
  bool IsComputed(long r, long c) const {
    if (zoneGrid[r][c] == nodata) return false;
    if (mpiRegions && mpiRegions[r][c] != double(processNumber)) return false;
    return !(masterResponseUnits && masterResponseUnits[r][c] == nodata);
  }
  int32_t ZoneOf(long r, long c) const { return ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]); }
  int32_t SoilOf(double v) const {
    return v >= 1 && v < double(grainDiameter.size()) ? int32_t(v) : 0;
  }
  int32_t LanduseOf(double v) const;
  void ReleaseOwned(bool unregister);

  bool setUp_ = false;
  bool released_ = false;
};
