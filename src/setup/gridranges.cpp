// The physical range of the values of the grids the set-up loads: a number no basin holds (an elevation of
// 1e300 m, a ponding depth of a kilometre and more, a negative conductivity) is refused when the grid is
// loaded or re-read, instead of surfacing later as a crash, a NaN or a misleading failure of another model.
#include <algorithm>
#include <cstring>
#include <string>

#include "framework/diaglog.h"
#include "framework/textformat.h"
#include "framework/valuerange.h"
#include "setup/defltuzr.h"

namespace {

struct GridRange {
  const char* name;  // the grid name, or the stem of per-layer grids ("gw_k_x_" for "gw_k_x_1", ...)
  bool perLayer;
  ValueRange range;
  const char* what;
};

// Elevations and heads in m above sea level: from the shores of the Dead Sea to the highest summits.
inline constexpr ValueRange kElevation = Between(-500, 9000);

constexpr GridRange kGridRanges[] = {
    {"[elevation_model]", false, kElevation, "the elevation (m)"},
    // The deepest hollow or lake that ponds water (m).
    {"max_ponding_storage", false, Between(0, 2000), "the maximum ponding depth (m)"},
    {"river_depth", false, Between(0, 200), "the river depth (m)"},
    {"river_width", false, Between(0, 50000), "the river width (m)"},
    // Leakage coefficients of a river bed or between aquifers (1/s).
    {"kolmation", false, Between(0, 1), "the leakage coefficient of the river bed (1/s)"},
    {"gw_kolmation_", true, Between(0, 1), "the leakage coefficient between groundwater layers (1/s)"},
    {"aquifer_thickness_", true, Between(0, 10000), "the aquifer thickness (m)"},
    // Conductivities (m/s): coarse gravel conducts about 0.1.
    {"gw_k_x_", true, Between(0, 1), "the hydraulic conductivity (m/s)"},
    {"gw_k_y_", true, Between(0, 1), "the hydraulic conductivity (m/s)"},
    {"hydraulic_conductivity", false, Between(0, 1), "the hydraulic conductivity (m/s)"},
    {"gw_storage_coeff_", true, kFraction, "the storage coefficient"},
    {"gw_boundary_fix_h_", true, kElevation, "the fixed groundwater head (m)"},
    {"gw_boundary_fix_q_", true, Between(-1, 1), "the fixed groundwater inflow (m/s)"},
    // ln(a / tan(slope)): a few units on ridges, some 20 in the widest valley floors.
    {"topographic_faktor", false, Between(-50, 50), "the topographic index"},
    {"albedo", false, kFraction, "the albedo"},
};

const GridRange* RangeOfGrid(const std::string& name) {
  for (const GridRange& g : kGridRanges) {
    if (!g.perLayer) {
      if (name == g.name) return &g;
      continue;
    }
    const size_t stem = std::strlen(g.name);
    if (name.size() > stem && name.compare(0, stem, g.name) == 0 &&
        name.find_first_not_of("0123456789", stem) == std::string::npos)
      return &g;
  }
  return nullptr;
}

}  // namespace

void defaultini::CheckLoadedGrid(int index, bool fromFile, const std::string& fileName) {
  const GridEntry& e = registry[index];
  const GridRange* g = RangeOfGrid(e.gridName);
  if (!g) return;
  if (!fromFile) {
    // Made from its default value: one value, which names the control file's line rather than every cell.
    if (e.defaultValue != nodata && !g->range.Contains(e.defaultValue))
      ControlFileValueError("default value of the grid " + e.gridName, "", e.defaultValue, g->range);
    return;
  }
  if (index == grids::kElevationModelEntry) {
    // The elevation drives temperatures, slopes, groundwater heads and the land-use days: a cell of the
    // basin without one has no sound value to stand in for it.
    double** zone = ZoneGridEntry().grid;
    for (long r = 1; r <= nrows; ++r) {
      const RowExtent x = rowExtents ? rowExtents[r] : RowExtent{1, ncols};
      for (long c = std::max<long>(1, x.first); c <= std::min<long>(ncols, x.last); ++c)
        if (zone[r][c] > nodata && e.grid[r][c] == nodata) {
          std::string path = fileName;
          PrefixPath(inputDirectory.c_str(), path);
          ThrowFatal(log, 22, "FATAL: the elevation model ", path, " has a hole (nodata) inside the basin at row ", r,
                     ", column ", c, "!");
        }
    }
  }
  CheckGridValues(e.grid, 1, nrows, g->range, 22, g->what, fileName);
}
