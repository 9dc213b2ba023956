/*
 * Validates the soil, irrigation and land-use codes held in grid cells against the tables, then
 * overwrites each code in place with its position in the table. The three grid checks share one
 * path: the codes are copied out of the table, arranged in a CodePositions lookup, searched for a
 * cell without an entry, and only then is the grid recoded. The order matters, because afterwards
 * the cells hold positions, and a second pass would read those as codes. Land use goes one step
 * further and renumbers the layer codes of the multilayer entries. The derived soil grids use the
 * soil cells directly as table indices, so they need the recoded soil grid.
 */
#include "tables/codecheck.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/parallel.h"
#include "tables/irrigationtable.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "tables/soiltable.h"

namespace tables {

// Converts by truncation towards zero and returns false, leaving `code` untouched, when the result
// would not fit. The test must precede the cast, since converting an out-of-range double to an
// integer is undefined in C++. The bounds lie one beyond the integer limits because truncation
// brings such values back: 2147483647.5 becomes 2147483647. The negated comparison also rejects
// NaN.
bool CellCode(double value, int32_t& code) {
  if (!(value > double(INT32_MIN) - 1.0 && value < double(INT32_MAX) + 1.0)) return false;
  code = int32_t(value);
  return true;
}

// Builds one (code, position) pair per distinct code. With the codes 5, 2, 5 at positions 1 to 3,
// code 2 keeps position 2, while code 5 is replaced by 1 and then by 3, so 3 is stored. Element 0
// of `codes` is not an entry.
CodePositions::CodePositions(const std::vector<int32_t>& codes) {
  const int32_t count = int32_t(codes.size()) - 1;
  std::vector<std::pair<int32_t, int32_t>> all;
  // An empty vector gives a count of -1, which as a size_t would ask for an enormous reservation.
  all.reserve(size_t(std::max(count, 0)));
  // An entry whose position differs from its code replaces cells of that code; a later such entry
  // replaces them again. Entries that keep their code only count when no entry replaces it.
  for (int32_t k = 1; k <= count; ++k) all.emplace_back(codes[size_t(k)], codes[size_t(k)] != k ? k : -k);
  // Only the codes are compared, so entries of equal code stay in table order, on which the choice
  // of the last replacing entry below relies.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    int32_t keep = 0, replace = 0;
    for (; j < all.size() && all[j].first == all[i].first; ++j) {
      // The sign tells the two kinds of entry apart: a positive position replaces the code, a
      // negative one marks an entry whose code equals its position.
      if (all[j].second > 0)
        replace = all[j].second;  // table order: the last one wins
      else if (keep == 0)
        keep = -all[j].second;
    }
    sorted_.emplace_back(all[i].first, replace != 0 ? replace : keep);
    i = j;
  }
  if (sorted_.empty()) return;
  lowest_ = sorted_.front().first;
  // Computed in 64 bits because the distance between two 32-bit codes can exceed the 32-bit range.
  // Up to 1048576 slots a direct table is filled; for wider spans only the sorted pairs carry the
  // positions, so widely scattered codes cost no large array.
  const int64_t span = int64_t(sorted_.back().first) - lowest_ + 1;
  if (span <= (int64_t(1) << 20)) {
    dense_.assign(size_t(span), 0);
    // Slots of codes missing from the table stay 0. For codes 2 and 5 with positions 2 and 3 the
    // array is 2, 0, 0, 3, indexed from the lowest code.
    for (const auto& [code, position] : sorted_) dense_[size_t(code - lowest_)] = position;
  }
}

// Returns 0 for a code that is not in the table, which cannot be mistaken for a position because
// those start at 1. The end test comes first, as a code above the highest one has no pair to
// compare.
int32_t CodePositions::FindSorted(int32_t code) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), code,
                             [](const std::pair<int32_t, int32_t>& p, int32_t c) { return p.first < c; });
  return it != sorted_.end() && it->first == code ? it->second : 0;
}

// Returns true and sets `badValue` if a cell with zone data holds a value that is no table code;
// otherwise `badValue` is left as it was. With `positiveOnly`, cells at or below zero count as
// having no code and are passed over.
bool FindUnknownCode(modelobject& m, double** grid, const CodePositions& positions, bool positiveOnly,
                     double& badValue) {
  double** zone = m.ZoneGridEntry().grid;
  const long rows = m.nrows;
  const int cols = m.ncols;
  const double nodata = m.nodata;
  // Per row the first failing column, so that the cell reported is the first in row order whatever the
  // number of threads.
  std::vector<int> firstBad(size_t(rows) + 1, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, rows, cols))
  for (long r = 1; r <= rows; ++r) {
    const double* z = zone[r];
    const double* g = grid[r];
    for (int c = 1; c <= cols; ++c) {
      if (!(z[c] > nodata)) continue;
      if (positiveOnly && !(g[c] > 0)) continue;
      // A code with a fraction is no code of the table: 1.5 is neither soil type 1 nor 2.
      int32_t code;
      // CellCode has to stand first: `code` has no value until it succeeds, and the short circuit
      // keeps the other two tests from reading it.
      if (!CellCode(g[c], code) || g[c] != double(code) || positions.Find(code) == 0) {
        // Each row has its own element and each row is handled by one thread, so no locking is
        // needed.
        firstBad[size_t(r)] = c;
        break;
      }
    }
  }
  for (long r = 1; r <= rows; ++r) {
    if (firstBad[size_t(r)] != 0) {
      badValue = grid[r][firstBad[size_t(r)]];
      return true;
    }
  }
  return false;
}

// Looks up every cell once by the value it holds on entry, so replacements cannot chain: with the
// codes 2, 1 the cells of 1 and 2 simply swap. There is no zone test, so cells outside the zones
// are recoded too if their value is a table code.
void RecodeGrid(modelobject& m, double** grid, const std::vector<int32_t>& codes, const CodePositions& positions) {
  const int32_t count = int32_t(codes.size()) - 1;
  // The log lists the replacements per table entry, whether or not a cell holds that code.
  for (int32_t k = 1; k <= count; ++k)
    if (codes[size_t(k)] != k) *m.log << codes[size_t(k)] << " replaced by " << k << " ..." << "[end-entry]";
  const long rows = m.nrows;
  const int cols = m.ncols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, rows, cols))
  for (long r = 1; r <= rows; ++r) {
    double* g = grid[r];
    for (int c = 1; c <= cols; ++c) {
      int32_t code;
      if (!CellCode(g[c], code)) continue;
      const int32_t position = positions.Find(code);
      // A position of 0 means the value is no table code, and the cell keeps it.
      if (position != 0) g[c] = position;
    }
  }
}

}  // namespace tables

namespace {

const char* const kRule = "-----------------------------------------------------------------------";

}  // namespace

// Element 0 of the table carries the number of entries in its code field; the entries themselves
// run from 1. Every cell with zone data needs a known soil type here, zero and negative values
// included.
void CheckSoilCodes(modelobject& m, int gridIndex, const SoilTableEntry* table) {
  if (gridIndex == 0 || !table) return;
  const GridEntry& entry = m.registry[gridIndex];
  const int32_t count = table[0].code;
  std::vector<int32_t> codes(size_t(count) + 1, 0);
  for (int32_t k = 1; k <= count; ++k) codes[size_t(k)] = table[k].code;
  const tables::CodePositions positions(codes);
  *m.log << "1.: checking soil type codes" << "[end-entry]";
  double bad = 0;
  if (tables::FindUnknownCode(m, entry.grid, positions, false, bad))
    ThrowFatal(m.log, 32, "FATAL: \n", kRule, "\n", "soil type ", bad, " in grid ", entry.fileName, " (",
               entry.gridName, ")\n", "is not present in the control file \n", kRule, "\n\n");
  *m.log << "2.:replacing soil type codes " << entry.fileName << "[end-entry]";
  tables::RecodeGrid(m, entry.grid, codes, positions);
}

// Works like the soil check, except that cells at or below zero are accepted without a table
// entry.
void CheckIrrigationCodes(modelobject& m, int gridIndex, const IrrigationTableEntry* table) {
  if (gridIndex == 0 || !table) return;
  const GridEntry& entry = m.registry[gridIndex];
  const int32_t count = table[0].code;
  std::vector<int32_t> codes(size_t(count) + 1, 0);
  for (int32_t k = 1; k <= count; ++k) codes[size_t(k)] = table[k].code;
  const tables::CodePositions positions(codes);
  *m.log << "1.: checking codes in irrigation grid" << "[end-entry]";
  double bad = 0;
  if (tables::FindUnknownCode(m, entry.grid, positions, true, bad))
    ThrowFatal(m.log, 31, "FATAL: \n", kRule, "\nirrigation type ", bad, " in grid ", entry.fileName, " (",
               entry.gridName, ")\nis not present in the irrigation table in the control file \n", kRule, "\n\n");
  *m.log << "2.:replacing codes in irrigation grid " << entry.fileName << "[end-entry]";
  tables::RecodeGrid(m, entry.grid, codes, positions);
}

// Returns true only if the grid was checked and recoded, which the caller takes as leave to go on
// to the layer codes. With a multilayer table the cells are matched against the multilayer codes
// instead of the land-use codes.
bool CheckLanduseGrid(modelobject& m, int gridIndex, const LanduseTableEntry* landuse,
                      const MultilayerLanduseEntry* multilayer, std::vector<double**>& layerGrids) {
  if (gridIndex == 0 || m.processNumber != 0 || !landuse) return false;
  const GridEntry& entry = m.registry[gridIndex];
  // Only an empty list is resized, so the grids of further layers already in it survive.
  if (layerGrids.empty()) layerGrids.resize(1);
  layerGrids[0] = entry.grid;

  const int32_t landuseCount = landuse[0].GetCode();
  std::vector<int32_t> landuseCodes(size_t(landuseCount) + 1, 0);
  for (int32_t k = 1; k <= landuseCount; ++k) landuseCodes[size_t(k)] = landuse[k].GetCode();
  std::vector<int32_t> codes = landuseCodes;
  if (multilayer) {
    const int32_t count = multilayer[0].code;
    codes.assign(size_t(count) + 1, 0);
    for (int32_t k = 1; k <= count; ++k) codes[size_t(k)] = multilayer[k].code;
  }
  const tables::CodePositions positions(codes);
  *m.log << "1.: checking codes in land use grid" << "[end-entry]";
  double bad = 0;
  if (tables::FindUnknownCode(m, entry.grid, positions, false, bad))
    ThrowFatal(m.log, multilayer ? 311 : 31, "FATAL: \n", kRule, "\nland use ", bad, " in grid ", entry.fileName,
               " (", entry.gridName, ")\nis not present in the ",
               multilayer ? "multilayer-landuse-table" : "land use table", " in the control file \n", kRule, "\n\n");
  *m.log << "2.:replacing codes in land use grid " << entry.fileName << "[end-entry]";
  tables::RecodeGrid(m, entry.grid, codes, positions);
  return true;
}

namespace {

// The layer codes of the multilayer entries against the land-use table, then renumbered to land-use
// positions by the codes as read.
void CheckLayerCodes(modelobject& m, const std::vector<int32_t>& landuseCodes, MultilayerLanduseEntry* multilayer) {
  const int32_t landuseCount = int32_t(landuseCodes.size()) - 1;
  // Layer codes: each must be a land-use code, an empty layer (at or below nodata) is refused as layer 1.
  const tables::CodePositions landusePositions(landuseCodes);
  const int32_t count = multilayer[0].code;
  for (int32_t j = 1; j <= count; ++j) {
    const MultilayerLanduseEntry& e = multilayer[j];
    for (int32_t k = 1; k <= e.layerCount; ++k) {
      const int32_t c = e.layerCodes[size_t(k)];
      // Layers after the first may be empty and are then skipped.
      if (c > m.nodata) {
        if (landusePositions.Find(c) == 0)
          ThrowFatal(m.log, 312, "FATAL: \n", kRule, "\nError: not all layer codes from landuse ", e.code,
                     " from MultiLayer_Landuse-Table\nare present in the landuse-table in the control file: Here, "
                     "code ",
                     c, " is missing.\n", kRule, "\n\n");
      } else if (k == 1) {
        ThrowFatal(m.log, 312, "FATAL: \n\n", kRule,
                   "\nError: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid entry (not 9999 "
                   "or larger):\nHere, line ",
                   j, " contains ", c, " as first layer code.\n", kRule, "\n\n");
      }
    }
  }
  // Renumbering by the codes as read, so that a code already replaced is never taken for another one.
  for (int32_t p = 1; p <= landuseCount; ++p) {
    const int32_t c = landuseCodes[size_t(p)];
    if (c == p) continue;
    for (int32_t l = 1; l <= count; ++l) {
      MultilayerLanduseEntry& e = multilayer[l];
      for (int32_t k = 1; k <= e.layerCount; ++k) {
        // Comparing with the current layer code would go wrong for land-use codes 2, 1: a layer
        // code 2 becomes 1 in the first pass and would be turned back into 2 in the second. If a
        // code occurs twice among the replacing entries, the last one wins, as in CodePositions.
        if (e.layerCodesAsRead[size_t(k)] != c) continue;
        e.layerCodes[size_t(k)] = p;
        *m.log << "Code replacement in MultiLayer-Landuse " << l << ": changed Layer-Code #" << k << " from " << c
               << " to " << p << "[end-entry]";
      }
    }
  }
}

}  // namespace

// The land-use codes are gathered again because the layers refer to the land-use table even where
// the grid refers to the multilayer table. If the grid check is skipped, the layer codes stay as
// they are.
void CheckLanduseCodes(modelobject& m, int gridIndex, const LanduseTableEntry* landuse,
                       MultilayerLanduseEntry* multilayer, std::vector<double**>& layerGrids) {
  if (!CheckLanduseGrid(m, gridIndex, landuse, multilayer, layerGrids) || !multilayer) return;
  const int32_t landuseCount = landuse[0].GetCode();
  std::vector<int32_t> landuseCodes(size_t(landuseCount) + 1, 0);
  for (int32_t k = 1; k <= landuseCount; ++k) landuseCodes[size_t(k)] = landuse[k].GetCode();
  CheckLayerCodes(m, landuseCodes, multilayer);
}

// Fills up to three grids from the table entry of each cell's soil type: water capacity of the
// root zone, `ksat_topmodel`, and `mSB` scaled by 0.01. Only newly created grids are counted in
// `standardGridCount` and passed to `writeOnce`.
SoilDerivedGrids MakeSoilDerivedGrids(modelobject& m, const SoilTableEntry* table, int32_t& standardGridCount,
                                      const std::function<void(int index)>& writeOnce) {
  SoilDerivedGrids result;
  const int soilIndex = m.LookupGrid(grids::kSoilTypes, false);
  if (soilIndex == 0 || !table) return result;
  static const char* const kSuffix[3] = {".$fk", ".$k", ".$na"};
  const int32_t count = table[0].code;
  for (int g = 0; g < 3; ++g) {
    const RegistryGridName name = SoilDerivedGrids::kNames[g];
    // A grid already registered under the name is taken over with its values unchanged.
    if (const int found = m.LookupGrid(name, false)) {
      result.index[g] = found;
      result.grid[g] = m.registry[found].grid;
      continue;
    }
    const int index = m.FreeGridIndex();
    if (index >= kRegistryFull) {
      if (g == 0) ThrowFatal(m.log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull);
      ThrowFatal(m.log, 12, "FATAL: no free grid found in memeory (at position ", kRegistryFull, ")");
    }
    // The soil grid's file name with its extension replaced; a dot in a directory name is no extension.
    const std::string& soilFile = m.registry[soilIndex].fileName;
    const size_t slash = soilFile.rfind('/');
    size_t dot = soilFile.rfind('.');
    // So "in/soil.grd" gives "in/soil.$fk", while "data.v2/soil" keeps its whole path and gives
    // "data.v2/soil.$fk".
    if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
    std::string fileName = (dot == std::string::npos ? soilFile : soilFile.substr(0, dot)) + kSuffix[g];

    double** rootDepth = nullptr;
    if (g == 0) rootDepth = m.registry[m.FindGrid(LayerGridName(grids::kRootDepth, 1))].grid;
    double** soil = m.registry[soilIndex].grid;
    double** zone = m.ZoneGridEntry().grid;
    double** grid = m.matrix(1, m.nrows, 1, m.ncols, m.nrows);
    m.RegisterGrid(index, fileName.c_str(), grid, nullptr, 1, name, 0, 1, m.nrows);
    const double nodata = m.nodata;
    const long rows = m.nrows;
    const int cols = m.ncols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, rows, cols))
    for (long r = 1; r <= rows; ++r) {
      const int first = m.rowExtents ? m.rowExtents[r].first : 1;
      const int last = m.rowExtents ? m.rowExtents[r].last : m.ncols;
      const double* z = zone[r];
      const double* s = soil[r];
      double* out = grid[r];
      // Outside the row's active columns the grid says nodata, as its header does.
      std::fill(out + 1, out + cols + 1, nodata);
      for (int c = first; c <= last; ++c) {
        int32_t k = 0;
        const bool inside = g == 0 ? z[c] > nodata : z[c] != nodata;
        // The range test guards the table access: element 0 is the count, not a soil type, and
        // nothing is read beyond the last entry.
        if (!inside || !tables::CellCode(s[c], k) || k < 1 || k > count) {
          out[c] = nodata;
          continue;
        }
        const SoilTableEntry& e = table[k];
        // For example, a root depth of 1 m and a field capacity of 30 % give 1 * 30 * 10 = 300 mm.
        if (g == 0)
          out[c] = rootDepth[r][c] * e.FCap * 10;  // root depth in m times field capacity in %: mm
        else if (g == 1)
          out[c] = e.ksat_topmodel;
        else
          out[c] = e.mSB * 0.01;
      }
    }
    result.index[g] = index;
    result.grid[g] = grid;
    ++standardGridCount;
    // Called after the grid is filled, so the callback finds finished values; calling an empty
    // std::function would throw.
    if (writeOnce) writeOnce(index);
  }
  return result;
}
