// Physics of the interception storage of one vegetation layer at one cell: how the water arriving at the
// layer splits into the part the cover catches and the part that falls through gaps, the spill above the
// layer's capacity, the evaporation from the storage, and the dissolved substances carried along.
// Plain functions of one cell's values; amounts are mm per step.
#pragma once

#include <cstdint>

// What limits the evaporation from the interception storage, chosen by the method code.
enum class InterceptionEvaporation : int32_t {
  kNone,                 // any other method: the storage only fills and spills
  kFromTranspiration,    // methods 1 and 11: the storage evaporates what the potential transpiration allows
  kFromInterceptionPotential,  // methods 2 and 12: limited by the potential interception evaporation
};

InterceptionEvaporation EvaporationRule(int32_t method);

// Capacity of a layer (mm): capacity per unit of leaf area index times the leaf area index. A missing or
// negative leaf area index or capacity holds nothing.
double LayerCapacity(double capacityPerLai, double leafAreaIndex);

// How the water arriving at a layer was divided. The layer's throughfall is direct + overflow.
struct LayerFill {
  double storageBefore = 0;  // storage when the water arrived
  double caught = 0;         // V · I, caught by the cover
  double direct = 0;         // (1 − V) · I, through the gaps of the cover
  double overflow = 0;       // spilled above the capacity (0 when the storage stays within it)
  double storageFilled = 0;  // storage after catching, before the spill

  double Throughfall() const { return direct + overflow; }
};

// Passes the inflow (mm) through a layer of cover fraction `cover` (limited to 0..1) and capacity
// `capacity` (mm): the storage takes the caught water and spills what exceeds the capacity. A layer
// with no cover and no capacity (one that does not intercept) lets its inflow pass and drains whatever
// it still held into its throughfall.
LayerFill FillLayer(double inflow, double cover, double capacity, double& storage);

struct LayerEvaporation {
  double evaporation = 0;       // taken from the storage (mm)
  double transpirationTaken = 0;  // by which the potential transpiration was lowered (mm)
};

// Evaporates from the storage (mm, lowered in place) and lowers the layer's potential transpiration
// (mm, in place): the water evaporating from wet leaves is energy the leaves no longer transpire with.
// `interceptionPotential` is the potential interception evaporation of the layer (mm). Negative
// potentials count as 0.
LayerEvaporation EvaporateLayer(InterceptionEvaporation rule, double& storage, double& transpiration,
                                double interceptionPotential);

// How a dissolved substance behaves in the storage.
struct TracerKind {
  bool evaporating = false;    // stays behind as a concentration when water evaporates
  double decay = 1;            // factor per step (1 for a substance that does not decay)
  double maxConcentration = 0;  // upper bound of the concentration the spill can carry
};

// One substance through the storage of a single-layer cell. `stored` is an amount (concentration times
// mm) for substances that do not evaporate and a concentration for those that do; `throughfall` receives
// the concentration of the layer's throughfall. `inputConcentration` is that of the arriving water.
void TracerThroughLayer(const TracerKind& kind, double inputConcentration, const LayerFill& fill, double& stored,
                        double& throughfall);

// (a·wa + b·wb)/(wa + wb); 0 when the weights sum to 0.
inline double WeightedConcentration(double a, double b, double wa, double wb) {
  return wa + wb == 0 ? 0.0 : (wa * a + wb * b) / (wa + wb);
}
