// The land-use parameter grids of the set-up: per vegetation layer the vegetation parameters that the
// sub-models read by name (root depth, cover, leaf area index, resistances, roughness, the vegetation
// period of the balance outputs), the single grids "albedo" and "SurfaceEvaporationResistance", and for
// dynamic phenology the per-cell state that the daily phenology step keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/exchangegrids.h"

// The per-layer grids, in the order in which they are registered for each layer. A layer grid's registry
// name is the base name followed by the layer number ("root_depth1", ...).
enum class LayerGrid : int32_t {
  kRootDepth,               // m, at least 0.01
  kVegetationCover,         // 0..1
  kLeafAreaIndex,           // at least 0
  kCanopyResistance,        // s/m
  kInterceptionResistance,  // s/m, at least 0
  kRoughnessLength,         // m, at least 0.01
  kVegetationStart,         // day of the year on which the balance period began, -1 before it
  kVegetationStop,          // day on which it ended, -1 before it
  kVegetationDuration,      // steps counted in the period
  // With a dynamic-phenology land use:
  kForcingSum,
  kStartDay,  // day of the year of the vegetation start, -1 before it
  kChillingSum,
  kForcingThreshold,
  // With a land use of stages (methods 5 and 6): a stack whose levels 0..M hold the stage days.
  kStageDays,
  kCount
};

inline constexpr RegistryGridName kLayerGridNames[int(LayerGrid::kCount)] = {
    grids::kRootDepth,           grids::kVegetationCoverage,         grids::kLeafAreaIndex,
    grids::kSurfaceCanopyResistance, grids::kSurfaceIntercepResistance, grids::kRoughnessLength,
    grids::kVegetationStart,     grids::kVegetationStop,             grids::kVegetationDuration,
    grids::kSumOfForcingUnits,   grids::kPhenoStart,                 grids::kSumOfChillingUnits,
    grids::kFStarForcingThreshold, grids::kMultipleStartTimes};

// Levels of the 7-day temperature history: level 0 the count of cold days of the leaf fall, levels 1..7
// the daily means of the last seven days (level 1 the latest).
inline constexpr int32_t kHistoryLevels = 7;

struct LanduseParameterGrids {
  int32_t layers = 0;  // 0 until the grids exist
  bool phenology = false;  // some land use has dynamic phenology (methods 3 to 6)
  bool stages = false;     // some land use has stages (methods 5 and 6)
  int32_t maxFixpoints = 0;  // M: the largest fixpoint count, the highest level of the stage stacks

  // Per kind, per layer 1..layers (index 0 unused; null or 0 where the kind is absent).
  std::array<std::vector<double**>, size_t(LayerGrid::kCount)> grid;
  std::array<std::vector<int32_t>, size_t(LayerGrid::kCount)> index;
  std::vector<double***> stageDays;  // [layer][row][column][0..M]

  double** albedo = nullptr;
  double** surfaceEvaporationResistance = nullptr;  // s/m
  int32_t albedoIndex = 0;
  int32_t surfaceEvaporationResistanceIndex = 0;

  // With the phenology switch.
  double** temperatureAvg = nullptr;   // "TemperatureAVG": mean temperature of the current day
  double** leafFallDay = nullptr;      // "StartDayOfLeaveFall"
  double** movingMean7 = nullptr;      // "TemperatureMOVAVG7"
  double*** history = nullptr;         // its stack, levels 0..kHistoryLevels
  int32_t temperatureAvgIndex = 0;
  int32_t movingMean7Index = 0;
  int32_t stageDaysIndex = 0;  // registry index of the layer-1 stage stack, written at the end of the run
  int32_t daysInMovingMean = 0;  // days in the 7-day mean so far, at most 7

  // Bound by the first daily update: the air temperature and the root-zone suction (may stay null).
  double** temperature = nullptr;
  double** meanThetaInRootZone = nullptr;
  // Bound by the first daily update with the soil model's storages: the capacity of the root zone.
  double** availableSoilMoisture = nullptr;

  // Stacks allocated here (not by a reader), freed by defaultini::ReleaseLanduseParameterGrids.
  struct OwnedStack {
    double*** stack = nullptr;
    long firstRow = 0, lastRow = 0;
    int32_t registryIndex = 0;
  };
  std::vector<OwnedStack> ownedStacks;

  double** Grid(LayerGrid kind, int layer) const { return grid[size_t(kind)][size_t(layer)]; }
};
