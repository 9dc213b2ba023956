// Irrigation "irrigation": every step each cell asks for water by its entry of the irrigation table (a
// list of dates, a soil-moisture rule or an ETR/ETP rule); the water comes from groundwater (up to the
// pumping capacity of the cell) or from the surface water of the cell's subbasin (its reservoirs first,
// then the rivers flowing into it, as far as routing offers them), and what is granted is added to the
// precipitation grid, so that interception, snow and the soil take it as rain: water given on the ground
// or the crop, which the snow model never turns into snow (GetGrantedWater), whatever the air's
// temperature. The surface-water demand per subbasin goes to routing as `IrrigationRecord`s, from which
// routing withdraws the water.
//
// Runs after potential evapotranspiration and before snow evaporation, interception and snow; reads the
// soil moisture and ETR/ETP of the previous step and routing's offers of the previous routing step.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"
#include "framework/exchangegrids.h"
#include "surface/irrigation_kernels.h"

class irrigationclass : public teilmodellklasse {
public:
  // Reads [irrigation] (two statistics files with their codes), binds the grids it reads and writes and
  // creates the statistics and the records of the subbasins of `settings` (the soil model's zone table).
  // Codes thrown by the base part leave the constructor; later failures come back in `error` (250 for
  // anything that is not a code). While SpinUp response units are in use nothing beyond the base is set up.
  // Surface water is granted from what routing offers (maxirrig, maxirrigFromReservoirs).
  irrigationclass(int& error, const SubmodelSettings& settings, const char* name = "irrigation");
  ~irrigationclass() override;

  void DeleteModule() override;
  // Base tracer set-up, then the input concentration "concflux_tracer_<t>_input" of every tracer.
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void RunStep(long hour, long day, long month, long year) override;

  // Wiring by the application, once after all models exist. The soil model's arrays are kept (runoff not
  // used); routing's arrays are required: a null one ends the run with code 60.
  void SetQg(SubbasinFlowArray qg);
  IrrigationRecord* GetIrrigationRecords() { return Active() ? records.data() : nullptr; }
  // The water every cell was granted in the step ("irrigation_amounts", mm per step), which joined its
  // precipitation; null while irrigation does not run. Snow takes that part of its water input as water.
  double** GetGrantedWater() { return Active() ? amounts : nullptr; }
  void SetRiverExchangeTable(RiverExchangeRecord* table);
  // maxirrig and maxirrigFromReservoirs: rows 0..T, columns 0..n (row 0 mm over the subbasin, rows 1..T
  // the concentrations of the water).
  void SetMaxIrrigation(double** maxIrrigation, double** maxIrrigationFromReservoirs);
  // Three arrays: [0] the subbasins draining into another one, [1] the target of every subbasin 1..n
  // (0 for none), [2] the routing description of every subbasin.
  void SetRoutingTargets(int32_t** targets);
  void SetAbfrel(double** abfrel);
  // River water reaches a subbasin's cells only from the channels and inflows of routing that flow into its
  // outlet (`river[i]`, subbasins 1..n): one WARNING names the subbasins whose cells irrigate from surface
  // water without any, where only a reservoir at the outlet can give them water.
  void WarnOfSubbasinsWithoutRiver(const std::vector<char>& river);
  // The unsaturated zone's concentration grids "concstor_tracer_<t>_unsatzon_model", the concentration of
  // pumped groundwater.
  void BindTracerStorage();
  // The soil columns' concentration of tracer t in the water their pump gives a cell (row, column, mm,
  // t): the concentration of pumped water. Without it the pumped water has the top layer's.
  using PumpedConcentrationFunction = std::function<double(long, long, double, int)>;
  void SetPumpedConcentration(PumpedConcentrationFunction f) { pumpedConcentration = std::move(f); }
  void FlushStatistics();
  // The running amounts of the soil-water rules belong to the state a warm start continues: a grid beside
  // the state file (its name as the soil model gives it), read with the state file in read modes 1 and 3
  // and written at the end of a completed run in modes 0, 1 and 3. Without the grid (a state written by an
  // earlier version) the rules start anew, with a WARNING.
  void ReadStorageFile(const char* fileName, int32_t readMode);

  // Active: switched on and not computing response units.
  bool Active() const { return flowControl != 0 && setUp_; }

  // A statistics table with its own zone accumulators and file-name buffer.
  struct StatTable {
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
    std::array<char, kMaxLine + 1> fileName{};
  };

  // ---- settings of [irrigation] ----
  std::string groundwaterStatName, surfaceStatName;
  int32_t groundwaterStatCode = 0, surfaceStatCode = 0;
  // The optional third line: statistics of the demand no source could meet (empty name: none).
  std::string unmetStatName;
  int32_t unmetStatCode = 0;

  // ---- irrigation table, one rule per entry 1..count (index 0 unused) ----
  int32_t entryCount = 0;
  std::vector<IrrigationRule> rules;

  // ---- grids (not owned) ----
  double** precipitation = nullptr;     // mm per step; the granted irrigation is added
  double** irrigationCodes = nullptr;   // entry of the irrigation table
  double** maxPumping = nullptr;        // mm per step: what the saturated part of the soil column holds
  double** pumped = nullptr;            // "irrigation_pumped", mm per step: what the column is to give
  double** amounts = nullptr;           // "irrigation_amounts", mm per step: running amounts and output
  double** sb1 = nullptr;               // relative saturation of soil layer 1
  double** sbLow = nullptr;
  double** sbHigh = nullptr;
  double** etrEtp = nullptr;
  double** rootDepth = nullptr;         // "root_depth1", m
  // What makes the soil-water rules wait, when the models that keep it run (none: thawed, no snow): the
  // temperature of the top soil layer (level 1 of "Soil_Temperature_Stack", °C, with heat transport) and
  // the snow storage ("snow_storage_total", mm; the layered snow pack keeps its total there too).
  double*** soilTemperature = nullptr;
  double** snowStorage = nullptr;
  double** subbasinGrid = nullptr;      // "zonegrid_soilmodel" (the zone grid when not registered)
  int amountsIndex = 0;

  // ---- own grid ----
  // The running amount of each cell's soil-water rule (mm per step, 0 while it does not run): what the rule
  // asks for, before its source limits it, so that a step its sources fell short in does not lower what it
  // asks for next. "irrigation_amounts" holds what the cell was granted.
  double** running = nullptr;
  std::string storageFileName;  // the state file, as the soil model names it (empty: no state kept)
  static constexpr const char* kRunningGrid = "irrigation_running";

  // ---- per subbasin ----
  StatTable groundwaterStats, surfaceStats, unmetStats;  // unmetStats only with its line in [irrigation]
  std::vector<IrrigationRecord> records;  // 0..n, read by routing
  std::vector<SubbasinSupply> supply;     // 0..n, the last step's shares

  // ---- set by the application (not owned) ----
  SubbasinFlowArray qg = nullptr;
  RiverExchangeRecord* riverExchange = nullptr;
  double** maxIrrigation = nullptr;
  double** maxIrrigationFromReservoirs = nullptr;
  int32_t** routingTargets = nullptr;
  double** abfrel = nullptr;

  // ---- tracers, index t ----
  std::vector<double**> tracerInput;    // "concflux_tracer_<t>_input"
  std::vector<double**> tracerStorage;  // "concstor_tracer_<t>_unsatzon_model"
  PumpedConcentrationFunction pumpedConcentration;

  static constexpr const char* kGroundwaterTitle = "irrigation water amount from groundwater [mm]";
  static constexpr const char* kSurfaceTitle = "irrigation water amount from  surface water [mm]";
  static constexpr const char* kUnmetTitle = "irrigation water demand not met [mm]";

private:
  void ReadSection();
  void ReadUnmetStatistics();
  void BindGrids();
  void BuildRules();
  void MakeStatTable(StatTable& s, const std::string& file, int32_t code, const char* title);
  // Routing's arrays are required once irrigation runs.
  void RequireRouting(const void* array, const char* routingLine, const char* detail);

  // Entry of the table for a code value: 1..count, 0 for a value in 0..count that names no entry, -1 outside.
  int32_t EntryOf(double code) const {
    if (!(code >= 0.0 && code < double(entryCount) + 1.0)) return -1;
    return int32_t(code);
  }
  // Rule of a cell that irrigates (null for a cell without irrigation).
  const IrrigationRule* RuleOf(int32_t entry) const {
    if (entry < 1) return nullptr;
    const IrrigationRule& r = rules[size_t(entry)];
    return r.method >= 1 ? &r : nullptr;
  }
  // How a cell inside the basin takes part in the sums: not at all (a rule without a water source), with 0
  // (no irrigation), or with its amount in the groundwater or the surface-water sums.
  enum class Counted { kNot, kZero, kGroundwater, kSurfaceWater };
  static Counted CountedAs(const IrrigationRule* rule) {
    if (!rule) return Counted::kZero;
    switch (SourceOf(rule->origin)) {
      case IrrigationSource::kGroundwater: return Counted::kGroundwater;
      case IrrigationSource::kSurfaceWater: return Counted::kSurfaceWater;
      default: return Counted::kNot;
    }
  }
  int32_t SubbasinOf(long r, long c) const { return ZoneIndexOf(zoneCodeMap, largestZoneCode, subbasinGrid[r][c]); }
  double WeightOf(long r, long c) const {
    if (!relCellArea) return 1.0;
    const double w = relCellArea[r][c];
    return w > nodata ? w : 1.0;
  }

  void ComputeDemand();
  void SumSurfaceDemand();
  void ShareSurfaceWater();
  void ApplyIrrigation();
  void AccumulateStatistics();
  void CloseStep();
  void ReleaseAll(bool unregister);
  void WriteStorageFile();
  // The top soil layer below 0 °C or snow lying on the cell.
  bool FrozenOrSnowCovered(long r, long c) const {
    if (soilTemperature) {
      const double t = soilTemperature[r][c][1];
      if (t > nodata && t < 0.0) return true;
    }
    return snowStorage && snowStorage[r][c] > grids::kSnowCoverStorage;
  }

  // What every cell asked for in the step (mm), before its source limited it, by row and column; outside
  // the active cells unused.
  std::vector<double> asked_;
  double& Asked(long r, long c) { return asked_[size_t(r) * size_t(ncols + 1) + size_t(c)]; }
  bool setUp_ = false;
  bool released_ = false;
  // Work arrays of the subbasin pass (n + 1 entries).
  std::vector<double> demand_, capacity_, available_, area_;
  std::vector<int32_t> target_, order_, depth_;
  std::vector<uint8_t> drainedInto_;
};
