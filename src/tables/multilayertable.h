// The multilayer land-use table: land uses of several vegetation layers (a tree canopy above grass, say),
// each naming one land-use code per layer, with a light extinction coefficient and an LAI scale. With this
// table the land-use grid "landuse" holds multilayer codes, and one grid per layer ("landuse1",
// "landuse2", ...) holds the position of that layer's land use in the land-use table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DiagnosticsLog;
class modelobject;

struct MultilayerLanduseEntry {
  MultilayerLanduseEntry() = default;
  explicit MultilayerLanduseEntry(int32_t codeIn) : code(codeIn) {}

  // Fills the entry from its text: code, name, "Landuse_Layers = a, b, ...;" and optionally k_extinct and
  // LAI_scale. Failures end the run with code 110.
  void ParseEntry(DiagnosticsLog* log, const std::string& text);
  // The codes of a comma-separated list into codes (index 0 = their number); returns the number.
  int32_t ReadLayerCodes(const std::string& text, const char* key, std::vector<int32_t>& codes, int32_t& count);
  // Frees the layer codes and the name.
  void Release();

  std::string name;  // at most 199 characters
  int32_t code = 0;  // entry 0: the number of entries
  // Index 0 the layer count, index k the land-use code of layer k; the code check replaces each code by
  // the position of its land use in the land-use table. A code at or below nodata is an empty layer.
  std::vector<int32_t> layerCodes;
  int32_t layerCount = 1;
  std::vector<int32_t> layerCodesAsRead;  // never changed
  int32_t codeAsRead = 0;
  double k_extinct = 0.3;  // light extinction coefficient
  double LAI_scale = 10.0;
};

// Reads the optional section [multilayer_landuse]: null when it is missing, else a new table of count + 1
// entries (free it with delete[]). Failures end the run with codes 17, 110, 111 or 112.
MultilayerLanduseEntry* ReadMultilayerLanduseTable(modelobject& reader);

// Registers and fills one grid per layer, "landuse1".."landuseL" (L = the layer count of entry 1), whose
// cells hold the land-use position of that layer of the cell's multilayer entry (the land-use grid must
// hold multilayer positions), the layer code for an empty layer, and nodata outside the model area or the
// process. Returns the layer-grid list: element 0 the land-use grid, element k the grid of layer k (only
// element 0, null, when there is no land-use grid). Each new grid counts as one more standard grid.
// Code 12 when the registry is full.
std::vector<double**> MakeLayerLanduseGrids(modelobject& m, const MultilayerLanduseEntry* table,
                                            int32_t& standardGridCount);
// Fills the layer grids of the list (elements 1..L) again from the land-use grid (element 0), as
// MakeLayerLanduseGrids fills them: after the land-use grid was read again.
void FillLayerLanduseGrids(modelobject& m, const MultilayerLanduseEntry* table, const std::vector<double**>& layers);
