// Checks of the code grids against their tables: every code inside the basin must have a table entry, and
// the grid is then rewritten to hold entry positions (1..count), by which every model takes a cell's
// entry. Also the grids that the TOPMODEL-type soil model derives from the soil grid.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "framework/exchangegrids.h"

class modelobject;
struct SoilTableEntry;
struct IrrigationTableEntry;
class LanduseTableEntry;
struct MultilayerLanduseEntry;

namespace tables {

// The integer code of a cell value (truncated toward zero); false for values that are no integer code.
bool CellCode(double value, int32_t& code);

// The entry position that stands for each code of a table (codes given for positions 1..count; index 0
// unused). A code shared by several entries takes the last of them whose position differs from the code,
// which is where rewriting the entries one after the other in table order would leave it.
class CodePositions {
public:
  explicit CodePositions(const std::vector<int32_t>& codes);
  // Position of the code, 0 when no entry has it: a direct look-up when the codes span a moderate range,
  // else a binary search.
  int32_t Find(int32_t code) const {
    if (!dense_.empty()) {
      const int64_t i = int64_t(code) - lowest_;
      return i >= 0 && i < int64_t(dense_.size()) ? dense_[size_t(i)] : 0;
    }
    return FindSorted(code);
  }

private:
  int32_t FindSorted(int32_t code) const;
  std::vector<std::pair<int32_t, int32_t>> sorted_;  // (code, position) by code
  std::vector<int32_t> dense_;  // position by code - lowest_
  int64_t lowest_ = 0;
};

// The first cell in row order, among the cells with a zone value above nodata (and, with positiveOnly, a
// value above 0), whose code no entry has; false when there is none.
bool FindUnknownCode(modelobject& m, double** grid, const CodePositions& positions, bool positiveOnly,
                     double& badValue);

// Rewrites every cell whose code an entry has to that entry's position, in one pass: each cell is written
// once from its own old value, so a cell given a position is never taken for a code again. A value with
// a fraction is rewritten by the same truncation the check uses. Logs one entry per entry whose code
// differs from its position. Linear in the number of cells.
void RecodeGrid(modelobject& m, double** grid, const std::vector<int32_t>& codes, const CodePositions& positions);

}  // namespace tables

// Checks and rewrites "soil_types" (registry index, 0: nothing is done); code 32 on an unknown code.
void CheckSoilCodes(modelobject& m, int gridIndex, const SoilTableEntry* table);
// Checks and rewrites "irrigation_codes" (registry index, 0: nothing is done); cells at or below 0 mean no
// irrigation and are not tested; code 31 on an unknown code.
void CheckIrrigationCodes(modelobject& m, int gridIndex, const IrrigationTableEntry* table);

// Checks and rewrites the land-use grid "landuse" (registry index, 0: nothing is done) against the
// multilayer table when there is one (code 311 on an unknown code), else against the land-use table (code
// 31), and enters it as element 0 of the layer-grid list. With a multilayer table the layer codes of its
// entries must be land-use codes, the first layer must not be empty (code 312), and they are renumbered
// to land-use positions.
void CheckLanduseCodes(modelobject& m, int gridIndex, const LanduseTableEntry* landuse,
                       MultilayerLanduseEntry* multilayer, std::vector<double**>& layerGrids);
// The part of CheckLanduseCodes that checks and rewrites the grid alone (the layer codes of the multilayer
// table were renumbered once and are positions since); false when nothing was done.
bool CheckLanduseGrid(modelobject& m, int gridIndex, const LanduseTableEntry* landuse,
                      const MultilayerLanduseEntry* multilayer, std::vector<double**>& layerGrids);

// The grids of the TOPMODEL-type soil model derived from the soil grid and the soil table, in this order:
// "available_soil_moisture" (mm), "hydraulic_conductivity", "fillable_porosity".
struct SoilDerivedGrids {
  static constexpr RegistryGridName kNames[3] = {grids::kAvailableSoilMoisture, grids::kHydraulicConductivity,
                                                 grids::kFillablePorosity};
  int index[3] = {0, 0, 0};
  double** grid[3] = {nullptr, nullptr, nullptr};
};

// Finds the three grids or, where one is not registered, registers and fills it (the soil grid must hold
// entry positions). Each new grid counts as one more standard grid and is handed to writeOnce (when set)
// with its registry index, to be written once to its file. Without "soil_types" nothing is done.
// "available_soil_moisture" needs "root_depth1" (code 33 when it is missing); code 12 when the registry is
// full.
SoilDerivedGrids MakeSoilDerivedGrids(modelobject& m, const SoilTableEntry* table, int32_t& standardGridCount,
                                      const std::function<void(int index)>& writeOnce);
