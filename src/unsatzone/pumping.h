// Irrigation pumped from groundwater: the water a soil column gives from its saturated part, which is
// groundwater layer 1 when groundwater flow runs. The pump reaches the layers from the groundwater layer g
// down to the last but one and takes each of them down to its drained water content (the water content at
// a suction of 3.45 m), the upper ones first, so that the table falls as a well lowers it. The water it can
// take is the pumping capacity irrigation reads ("Max_Pumping"), so a pump never delivers more than the
// column holds.
//
// Layers 1..N from the top; z[0] is the surface and z[l] the lower boundary of layer l (geodetic heights,
// m). Amounts are mm. The functions keep no state and allocate nothing.
#pragma once

#include <algorithm>

#include "tables/soiltable.h"
#include "unsatzone/gwtable.h"

// Water (mm) the pump can take from a column of `layers` layers whose groundwater layer is g: the layers
// g..layers-1 above their drained water content (none while the table was never placed, g below 1).
double PumpableWater(const SoilTableEntry& soil, const double* theta, int groundwaterLayer, int layers);

// Walks the layers a pump of `amount` mm takes its water from, in the order it takes it (from the
// groundwater layer g down to the last but one), calling take(k, x, held) with the mm x it takes of the
// held mm that layer k holds above its drained water content, until the amount is taken; returns what was
// left untaken. The column is not changed: `take` may change layer k's water content, which the walk does
// not read again.
template <class Take>
double WalkPumpedLayers(const SoilTableEntry& soil, double amount, int layers, const double* theta,
                        int groundwaterLayer, Take&& take) {
  double left = amount;
  for (int k = groundwaterLayer >= 1 ? groundwaterLayer : layers; k < layers && left > 0; ++k) {
    const double held =
        1000.0 * soil.thickness[size_t(SoilLayer(soil, k))] * (theta[k] - DrainedTheta(soil, SoilLayer(soil, k)));
    const double x = held > 0 ? std::min(held, left) : 0.0;
    take(k, x, held);
    left -= x;
  }
  return left;
}

// Takes up to `amount` mm out of the same layers, from the groundwater layer down, and returns what it took.
// The table follows: its layer becomes the one the pump stopped in, with that layer's water content and the
// position the saturated part of that layer gives it (as after the flow of a water sub-step). `taken`
// (indices 1..layers, may be null) receives the mm taken from each layer; it must be zero on entry.
double PumpFromColumn(const SoilTableEntry& soil, double amount, int layers, const double* z, double* theta,
                      GroundwaterTableState& table, double* taken);
