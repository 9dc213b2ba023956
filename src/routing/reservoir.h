// A reservoir (SP element) at the outlet of a routing description: a storage whose outflow its operating
// rules set. Reservoirs of one description lie in series; each step closes the water balance of one
// reservoir (volumes in m³, rates in m³/s) and buffers a row of its balance table.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "routing/abstraction.h"
#include "routing/desctext.h"
#include "routing/elemoutput.h"
#include "routing/rules.h"
#include "setup/tracerini.h"

class DiagnosticsLog;
struct RowExtent;

// The grids and grid geometry a lake works on: its water lies as ponding water on the cells whose lake
// code is the reservoir's number. Depths are mm, ground and levels m a.s.l.
struct LakeGrids {
  double** codes = nullptr;       // "lake_codes"
  double** ponding = nullptr;     // ponding water, mm
  double** maxPonding = nullptr;  // mm
  double** zones = nullptr;       // subbasin codes
  double** ground = nullptr;      // elevation model, m a.s.l.
  double** etr = nullptr;         // real evapotranspiration, mm per step
  double** qDownExt = nullptr;    // exchange with groundwater, m/s (optional)
  double** baseflow = nullptr;    // m/s (optional)
  double** prec = nullptr;        // precipitation on lakes, mm per step
  // The soil columns' account of each lake cell's pond in the step (mm): what reached it from above, what
  // it gave to evapotranspiration, what it exchanged with the soil below. Optional: without them the terms
  // come from the precipitation, evapotranspiration and groundwater grids above.
  double** pondInflow = nullptr;
  double** pondEvapotranspiration = nullptr;
  double** pondExchange = nullptr;
  // 1..ntr: the soil columns' tracer stacks, whose level 0 is the store of a cell's surface, its pond: a
  // concentration, or an amount (concentration times mm of water) where `amounts` says so.
  std::vector<double***> tracers;
  std::vector<char> amounts;
  // The soil's mark of the cells whose pond is a lake's water (optional): the lake sets it on its cells.
  double** routedCells = nullptr;
  const RowExtent* rowExtents = nullptr;
  int32_t firstRow = 1, lastRow = 0;
  double cellsize = 0;  // m
  double nodata = -9999;
  const int32_t* codeMap = nullptr;
  int32_t largestCode = 0;
};

// Balance terms of a step, in the column order of the reservoir table.
enum ReservoirTerm : int {
  kResLevel = 0, kResArea, kResVolume,
  kResInM3, kResInMm, kResInM3s,
  kResOutM3, kResOutMm, kResOutM3s,
  kResIrrigM3, kResIrrigMm, kResIrrigM3s,
  kResGwM3, kResGwMm, kResGwM3s,
  kResEtrM3, kResEtrMm, kResEtrM3s,
  kResPrecM3, kResPrecMm, kResPrecM3s,
  kResDvM3, kResDvMm, kResDvM3s,
  kResAbstrM3, kResAbstrMm, kResAbstrM3s,
  kResErrM3, kResErrMm, kResErrM3s,
  kResTerms
};

class SP_class {
public:
  SP_class() = default;

  void BindArrays(DiagnosticsLog* log, tracer_info_table* tracerTable, int32_t tracerCount, int32_t tgCode,
                  int32_t tgIndex, const std::string& outputDirectory);
  // Reads "file", "V0", "C0" and the optional "dTmin" from behind the reservoir's number.
  void ReadParameters(int32_t number, DescriptionCursor& cursor);
  void ReadRules(std::FILE* controlFile);
  // Mean controlled outflow of the step (m³/s) by sub-steps of dTmin, with what a lake spills above its
  // top; sets the rate of every abstraction that takes its water from the reservoir by rule.
  double EvaluateRules(double*** H, AL_class* abstractions, int32_t count, long year, long month, long day,
                       long hour, double inflow, double dt);
  void ComputeReservoir(double*** H, double** Q, const double* inflow, AL_class* abstractions, int32_t count,
                        double dt, double irrigationVolume, double abstractionVolume, long year, long month, long day,
                        long hour);
  void BufferOutputRecord(long year, long month, long day, long hour);
  void FlushOutput(int flag);
  // Lake modelling on: the reservoir is a lake on the cells of `grids`. Called before ReadParameters.
  void BindLake(int32_t lakeSwitch, const LakeGrids& grids);
  bool IsLake() const { return lakeSwitch_ != 0; }
  // Bounding rectangle and level/volume table of the lake, written to "W_V_Table_%02d.dat"; marks the
  // lake's cells for the soil, whose ponds then hold the lake's water.
  void InitLake();
  // The volume (m³) of a lake at its top, above which it spills; 0 for no lake.
  double FullVolume() const { return IsLake() && !volumes_.empty() ? volumes_[0] : 0.0; }
  // Water level (m a.s.l.) of a volume (m³) and back, by the level/volume table; 0 for no lake.
  double VolumeToLevel(double volume) const;
  double LevelToVolume(double level) const;
  // Volume (m³) and mean concentrations of the ponding water on the lake cells into c[0..ntr].
  double LakeVolumeFromCells(std::vector<double>& c) const;
  // Levels the lake out: one water level for the volume over all lake cells; returns the wet cells.
  long DistributeLakeLevel(double volume);
  // Initial state from the first wet lake cell: its level gives the volume.
  void LakeVolumeFromWetCell();
  const std::vector<double>& TableLevels() const { return levels_; }
  const std::vector<double>& TableVolumes() const { return volumes_; }

  int32_t number = 0;
  std::vector<double> content;  // [0] volume m³, [k] concentration of tracer k
  double outflow = 0;           // m³/s
  // m³ that irrigation and abstractions took of a lake's water which the soil took as well (in the state file)
  double owedIrrigation = 0, owedAbstraction = 0;
  // [k] the concentration of tracer k in the water the lake owes irrigation and abstractions: they received
  // it with the concentrations the lake offered it at, which the lake gives with that water (in the state
  // file)
  std::vector<double> owedIrrigationConc;
  // [k] tracer k (m³ x concentration) that irrigation and abstractions received and the lake could not give
  // with the water it gave (it held less); below 0, tracer the lake kept when it gave all its water, which
  // joins its next water (in the state file when not 0)
  std::vector<double> owedTracer;
  // What irrigation and abstractions may take: the stored volume less what is owed, m³.
  double Available() const { return std::max(0.0, content[0] - owedIrrigation - owedAbstraction); }
  double dTmin = 60.0;          // s
  std::array<double, kResTerms> balance{};
  RuleTable rules;
  std::string outputPath;

private:
  DiagnosticsLog* log_ = nullptr;
  tracer_info_table* tracerTable_ = nullptr;
  int32_t ntr_ = 0;
  int32_t tgCode_ = 0;
  int32_t tgIndex_ = 0;
  std::string outputDirectory_;
  long date_[4] = {0, 0, 0, 0};
  ElementOutput output_;

  int32_t lakeSwitch_ = 0;
  LakeGrids lake_;
  int32_t lakeRow0_ = 0, lakeRow1_ = -1, lakeCol0_ = 0, lakeCol1_ = -1;  // bounding rectangle
  std::vector<double> levels_, volumes_;  // from the top down; the last entry is the bottom, volume 0
  std::vector<double> previousContent_, cellContent_;
  template <class F> void ForEachLakeCell(F&& f) const;
  // The concentration of tracer k in the pond of a lake cell, and that pond's tracer set to one.
  double PondConcentration(int32_t k, int32_t r, int32_t c) const;
  void SetPondTracer(int32_t k, int32_t r, int32_t c, double concentration) const;
};
