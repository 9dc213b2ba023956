/*
 * Reads the multilayer land-use section into an array of entries and turns it into one land-use
 * grid per vegetation layer. ReadMultilayerLanduseTable collects the text of each entry and has
 * ParseEntry decode it, with ReadLayerCodes taking the layer list. MakeLayerLanduseGrids then
 * allocates and registers the layer grids and calls FillLayerLanduseGrids, which looks up each
 * cell of the base land-use grid in the table. Entry 0 holds the number of entries in its code,
 * and both grid functions depend on that.
 */
#include "tables/multilayertable.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/parallel.h"
#include "framework/sectionkeys.h"
#include "tables/codecheck.h"
#include "tables/tableread.h"

// Stores the codes at 1..count and the count at index 0, so a layer number indexes the list
// directly. A skipped piece leaves no gap: "12 13, x, 7" gives {2, 12, 7}, with 7 as layer 2. A
// missing key throws, while a list without any integer returns 0 and is left to the caller.
int32_t MultilayerLanduseEntry::ReadLayerCodes(const std::string& text, const char* key, std::vector<int32_t>& codes,
                                               int32_t& count) {
  std::string value;
  if (!tables::FindItem(text, key, value)) throw tables::ItemFailure{};
  std::vector<std::string> pieces;
  SplitString(value, ",;", pieces, false);
  codes.assign(1, 0);
  for (const std::string& p : pieces) {
    // A piece that does not begin with an integer is no code; of blank-separated codes the first counts.
    const char* start = p.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would otherwise reject
    // a good code.
    errno = 0;
    const long v = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) continue;
    codes.push_back(int32_t(v));
  }
  count = int32_t(codes.size()) - 1;
  codes[0] = count;
  return count;
}

void MultilayerLanduseEntry::ParseEntry(DiagnosticsLog* log, const std::string& text) {
  try {
    if (!tables::ReadCodeAndName(text, code, name, 199)) throw tables::ItemFailure{};
    codeAsRead = code;
    // A key no reader takes (a misspelt "LAI_scal") would leave its value at the default unseen.
    const size_t brace = text.find('{');
    UnreadKeys(log, "multilayer land use " + std::to_string(code) + " (" + name + ") of [multilayer_landuse]",
               {"Landuse_Layers", "k_extinct", "LAI_scale"})
        .Unknown(brace == std::string::npos ? text : text.substr(brace),
                 brace == std::string::npos ? KeyForm::Options : KeyForm::Items);
    // An empty layer list joins the other read failures and ends in code 110 with the entry text.
    if (ReadLayerCodes(text, "Landuse_Layers", layerCodes, layerCount) < 1) throw tables::ItemFailure{};
    layerCodesAsRead = layerCodes;
    std::string value;
    // Both factors are optional; an absent key keeps the value the entry already has.
    if (tables::FindItem(text, "k_extinct", value)) k_extinct = tables::LeadingReal(value);
    if (tables::FindItem(text, "LAI_scale", value)) LAI_scale = tables::LeadingReal(value);
  } catch (const tables::ItemFailure&) {
    ThrowFatal(log, 110, "FATAL: multilayer_landuse_table code ", code, ": some parameters could not be read\n",
               text);
  }
  // Light falls through the layers as exp(-k_extinct LAI): neither factor can be negative.
  for (const auto& [key, v] : {std::pair{"k_extinct", k_extinct}, std::pair{"LAI_scale", LAI_scale}})
    if (!kNonNegative.Contains(v))
      ThrowFatal(log, 110, "FATAL: multilayer_landuse_table code ", code, ": ", key, ": ",
                 OutOfRangeText(v, kNonNegative), "!");
}

// Swapping with an empty temporary gives the memory back, which clear() need not do. layerCount
// keeps its value, so the entry must not be used to fill grids afterwards.
void MultilayerLanduseEntry::Release() {
  std::vector<int32_t>().swap(layerCodes);
  std::vector<int32_t>().swap(layerCodesAsRead);
  std::string().swap(name);
}

// Returns null when the section is absent. Otherwise the caller owns the array of count + 1
// entries and frees it with delete[].
MultilayerLanduseEntry* ReadMultilayerLanduseTable(modelobject& reader) {
  if (!reader.SeekKeyword("[multilayer_landuse]", false)) return nullptr;
  DiagnosticsLog* log = reader.log;
  FILE* file = reader.controlFile;
  int32_t count = 0;
  reader.ReadValue(file, "%d", &count, "number of multilayer land uses");
  // Every entry takes at least a line of the file: a count the file cannot hold is no valid count.
  if (count < 0 || !tables::CountFitsFile(file, count)) reader.ControlFileError("[multilayer_landuse]", "a valid number of multilayer land uses ");
  // The unique_ptr frees the table if a later entry throws; release() hands it over only after all
  // entries have passed.
  std::unique_ptr<MultilayerLanduseEntry[]> table(new MultilayerLanduseEntry[size_t(count) + 1]);
  table[0].code = count;
  // The position serves as code until ParseEntry reads the one in the text.
  for (int32_t k = 1; k <= count; ++k) table[size_t(k)].code = k;

  std::string line;
  for (int32_t k = 1; k <= count; ++k) {
    const std::string entry = "multilayer land use " + std::to_string(k);
    tables::ReadEntryLine(reader, "[multilayer_landuse]", entry, line);
    if (line.find("Landuse_Layers") == std::string::npos)
      ThrowFatal(log, 112, "FATAL: multiple landuse table: parameter Landuse_Layers not found ", line);
    tables::ReadToClosingBrace(reader, "[multilayer_landuse]", entry, line);
    MultilayerLanduseEntry& e = table[size_t(k)];
    e.ParseEntry(log, line);
    // Comparing neighbours is enough to make all counts equal: 3, 3, 2 stops at the third entry.
    // Entry 0 has no layers and is left out.
    const MultilayerLanduseEntry& before = table[size_t(k) - 1];
    if (k > 1 && e.layerCount != before.layerCount)
      ThrowFatal(log, 111,
                 "FATAL: \nThe numbers of landuse layers has to be equal for all multilayer-landuse types\n(here: "
                 "multilayer-landuse type ",
                 e.code, ": ", e.layerCount, " layers, but multilayer-landuse type ", before.code, ": ",
                 before.layerCount, " layers)\n\n");
  }
  tables::WarnEntryAfterTable(reader, "[multilayer_landuse]", count, "multilayer land uses");
  return table.release();
}

// Element 0 of the result is the existing land-use grid and 1..layerCount are the new ones.
// Without a table, entries or a land-use grid, the result is a single null pointer.
std::vector<double**> MakeLayerLanduseGrids(modelobject& m, const MultilayerLanduseEntry* table,
                                            int32_t& standardGridCount) {
  std::vector<double**> layers(1, nullptr);
  if (!table || table[0].code < 1) return layers;
  const int landuseIndex = m.LookupGrid(grids::kLanduse, false);
  if (landuseIndex == 0 || !m.registry[landuseIndex].grid) return layers;
  layers[0] = m.registry[landuseIndex].grid;
  // Entry 1 can speak for all entries because the reader enforces equal layer counts.
  const int32_t layerCount = table[1].layerCount;
  layers.resize(size_t(layerCount) + 1, nullptr);
  const long rows = m.nrows;
  const int cols = m.ncols;
  for (int32_t k = 1; k <= layerCount; ++k) {
    const int index = m.FreeGridIndex();
    if (index >= kRegistryFull) ThrowFatal(m.log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull, ")\n");
    const FormedGridName name = LayerGridName(grids::kLanduse, k);
    double** grid = m.matrix(1, rows, 1, cols, rows);
    m.RegisterGrid(index, name.c_str(), grid, nullptr, 1, name, 0, 1, rows);
    layers[size_t(k)] = grid;
    // Adds to the caller's running count and does not reset it.
    ++standardGridCount;
  }
  FillLayerLanduseGrids(m, table, layers);
  return layers;
}

// Cell values are used as positions in the table, not as the codes read from the text, so the base
// grid must already hold positions 1..count. Every cell of each layer grid is overwritten.
void FillLayerLanduseGrids(modelobject& m, const MultilayerLanduseEntry* table, const std::vector<double**>& layers) {
  if (!table || layers.empty() || !layers[0]) return;
  const int32_t count = table[0].code;
  double** landuse = layers[0];
  double** zone = m.ZoneGridEntry().grid;
  double** regions = m.mpiRegions;
  const double nodata = m.nodata;
  const double process = m.processNumber;
  const long rows = m.nrows;
  const int cols = m.ncols;
  for (size_t k = 1; k < layers.size(); ++k) {
    double** grid = layers[k];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, rows, cols))
    for (long r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c) {
        int32_t entry = 0;
        // Without a region grid, every cell belongs to this process.
        const bool ours = !regions || regions[r][c] == process;
        // The negated comparison also rejects a NaN zone. CellCode has to run before the range
        // tests, since it supplies the entry they check.
        if (!(zone[r][c] > nodata) || !ours || !tables::CellCode(landuse[r][c], entry) || entry < 1 ||
            entry > count) {
          grid[r][c] = nodata;
          continue;
        }
        const MultilayerLanduseEntry& e = table[entry];
        // The layer test keeps the index inside layerCodes. With codes {2, 12, 7}, a cell naming
        // this entry gets 12 in layer 1 and 7 in layer 2.
        grid[r][c] = int32_t(k) > e.layerCount ? -9999.0 : double(e.layerCodes[k]);
      }
    }
  }
}
