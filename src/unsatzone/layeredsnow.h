// Layered snow pack on the soil column of one cell.
//
// Two index systems meet here. The per-cell snow levels (stack rows of "SnowWaterEquivalentSolid",
// "SnowWaterEquivalentLiquid", "SnowDensity", ...) run 0..Ns: level 1 is the top snow layer, level Ns
// the one lying on the soil, level 0 the cell total of the water equivalents. The SoilColumn of the cell
// (column.h) runs -Ns..N: snow level i sits at column index i - Ns, so level Ns is index 0 and level 1
// index 1 - Ns.
//
// Units: snow water equivalents mm; thicknesses m; densities relative to water (at most 1); water contents
// m³/m³; temperatures °C. An unoccupied snow layer carries the nodata value in its water content,
// thickness, density and temperature and 0 in its water equivalents.
//
// The functions keep no state and allocate nothing, so the column solver can call them per cell on any
// worker thread; each writes only the column and the stacks of the cell it is handed.
#pragma once

#include <cstdint>

#include "tables/soiltable.h"
#include "unsatzone/column.h"
#include "unsatzone/soilheat.h"

// Settings of the snow pack shared by all cells.
struct SnowPackSettings {
  int32_t snowLayers = 0;                // Ns
  const SoilTableEntry* snow = nullptr;  // snow-layer property record (its layers 1..Ns are the levels)
  double waterHoldingCapacity = 0.1;     // liquid water a layer holds, as a fraction of its ice
  SoilHeatParameters heat;               // capacities and latent heat of the heat transport
  double nodata = -9999;
};

class unsatzonmodellklasse;

// The snow-pack settings of a constructed model with the layered snow pack on (record 1 of its snow-layer
// property records serves every cell).
SnowPackSettings SnowPackSettingsOf(unsatzonmodellklasse& model);

// Ice below which a snow layer is given up (mm).
inline constexpr double kSnowLayerMinimumSolid = 0.05;

// The per-cell snow levels 0..Ns (level 0 of the water equivalents is the cell total).
struct SnowLevels {
  double* solid = nullptr;    // mm
  double* liquid = nullptr;   // mm
  double* density = nullptr;  // relative to water
};

// After a heat computation or a water iteration: turns the water contents of the occupied snow layers
// back into ice and liquid water (by their liquid share, which must agree with their temperatures on the
// freezing curve), gives up layers with almost no ice, shrinks saturated layers as their ice melts, drains
// liquid water beyond the holding capacity and beyond the pores, compacts layers lighter than fresh snow
// and merges a compacted layer that has grown too thin with the one above it. Returns the liquid water
// released at the bottom of the pack (mm). Snow water (ice + liquid) of the levels plus the water released
// equals the water of the column's snow layers handed in; their energy (sensible heat and the latent heat
// of the ice) plus that of the water released, liquid at the temperature it left, equals the energy handed
// in (but for the little ice of a layer given up): a layer that drains or whose water content changes takes
// the temperature on its freezing curve that holds its energy. From heat method 12 on the energy counts ice
// and water at their own capacities (SoilLayerEnthalpy) and closes to round-off, the little ice of a layer
// given up included: its water leaves with the layer's energy. Reads thetaSat of the column and works on
// theta, thickness, temperature and the liquid shares (liquid, which must be set: the layered snow pack
// always runs with heat transport). releasedAt, when given, receives the mean temperature the water
// released left at (°C; 0 when none was): the temperature at which the water, liquid, holds the energy it
// took (from method 12 on below the coldest layer's when it took the little ice of a layer given up).
double UpdateSnowLayers(const SnowPackSettings& s, SnowLevels levels, SoilColumn& column,
                        double* releasedAt = nullptr);

// ---------------------------------------------------------------- the pack in the column

// Top index of the column: 0 when the snow layer on the soil holds no ice, otherwise minus the number of
// consecutive layers with ice counted upwards from the soil (the active column starts one below it).
int SnowTopIndex(const double* solid, int32_t snowLayers);

// The snow stacks of one cell, levels 0..Ns (temperature null without heat transport).
struct SnowCellStacks {
  double* theta = nullptr;
  double* hydraulicHeads = nullptr;
  double* geodeticHeights = nullptr;  // lower boundary of each level
  double* qDown = nullptr;
  double* temperature = nullptr;
  double* solid = nullptr;
  double* liquid = nullptr;
  double* thickness = nullptr;
  double* density = nullptr;
};

// At the start of a cell: places the snow levels into column indices 1-Ns..0 (thickness, thetaSat,
// thetaRes, theta, H, z, q and, when the stacks carry temperatures, temperature). Layers holding ice get
// their missing density (fresh snow), thickness (from their water and density) and temperature (the one
// below, at most 0 °C); layers without ice are marked unoccupied in the stacks and the column. With
// temperatures, a layer takes the temperature on its freezing curve that holds the energy of its ice and
// liquid water at the temperature it had: snow the snow model added dry, at the air's temperature, enters
// with its energy and stays ice, where its temperature on the curve alone would hold liquid water (from heat
// method 12 on the energy counts ice and water at their own capacities). Returns the level number of the
// highest layer holding ice, Ns + 1 for a cell without snow.
int32_t LoadSnowColumn(const SnowPackSettings& s, SnowCellStacks cell, SoilColumn& column);

// The water the pack receives in a step (mm, not negative): the liquid water the snow model collected
// (level 0 of the liquid) and the rain that the models between the snow cover and the soil let through
// (negative where they kept more of the snow cover's outflow than the rain it held). The outflow exceeds the
// collected water and the rain only by liquid water that the snow model drained beyond its own holding
// capacity while the layers still hold it: what those models kept beyond the collected water and the rain
// came out of that water, so the layers give it from their liquid water, the lowest layer first (drained
// water leaves the pack at its bottom), never more than a layer holds. A layer keeps its thickness and ice;
// its density follows its water.
double PackWaterInput(const SnowPackSettings& s, SnowCellStacks cell, double rain);

// Water released by the pack (mm) into the two top soil layers of the column (theta), each filled up to
// saturation; returns what neither can take (mm, not negative).
double ReleaseIntoSoil(double released, SoilColumn& column);

// The snow totals of a cell after its step.
struct SnowTotals {
  double solid = 0;   // mm
  double liquid = 0;  // mm
  int32_t upperIndex = 0;  // level of the highest layer holding ice, Ns + 1 without
};

// At the end of a cell: writes column indices 1-Ns..0 back into the stacks and sums the water equivalents
// of the levels into level 0.
SnowTotals StoreSnowColumn(const SnowPackSettings& s, SnowCellStacks cell, const SoilColumn& column);

// Melt of the pack since the snow model last wrote its total (mm, not negative).
inline double SnowPackMelt(double previousTotal, const SnowTotals& t) {
  const double melt = previousTotal - t.solid - t.liquid;
  return melt > 0 ? melt : 0;
}
