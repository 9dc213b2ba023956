// The groundwater table inside the soil column of one cell. The layers below the table are saturated, the
// layer that holds it (the groundwater layer h) is partly saturated, and the table is carried from one
// sub-step to the next by the layer index, the water content of that layer and its position relative to
// the surface (m, 0 at the surface, negative below).
//
// The steps of one water sub-step: the baseflow rate of a cell without groundwater model; before the flow,
// water entering from below fills the column from the deepest unsaturated layer up, the groundwater layer is
// found, and a draining baseflow takes water from the groundwater layer downward; after the flow, the new
// table position and the recharge across it; at the end of the cell, the storage coefficient handed to the
// groundwater model.
//
// Layers 1..N from the top; geodeticHead[0] is the surface and geodeticHead[l] the lower boundary of layer
// l, so the table of layer l lies between geodeticHead[l] and geodeticHead[l-1]. Rates are m/s, positive
// when water leaves a layer (the flux across the lower boundary of layer j is positive upward). The
// functions keep no state and allocate nothing: every array belongs to the caller's row work storage.
#pragma once

#include <cstdint>

#include "tables/soiltable.h"

// Suction (m) at which a layer counts as drained: drainage never takes a layer below this water content.
inline constexpr double kDrainedSuction = 3.45;

// A layer is saturated above this share of its saturated water content.
inline constexpr double kSaturatedShare = 0.9995;

// The grid values of the table at one cell, carried between sub-steps.
struct GroundwaterTableState {
  double baseflow = 0;       // m/s during the water sub-steps: > 0 drains the column, < 0 feeds it from below
  double level = 1;          // index of the groundwater layer (a whole number held as a double)
  double thetaInLevel = 0;   // water content of the groundwater layer
  double distance = 0;       // m relative to the surface, negative below it
};

// The per-layer arrays the table works on, addressable 0..N.
struct GroundwaterArrays {
  double* theta = nullptr;               // water content, changed by the exchange across the table
  const double* thetaSat = nullptr;
  const double* thickness = nullptr;     // m
  const double* geodeticHead = nullptr;  // m, [0] the surface, [l] the bottom of layer l
  double* inflowBelow = nullptr;         // m/s fed into each layer from below; [0] rose to the surface
  double* baseflowOut = nullptr;         // m/s drained from each layer by the baseflow
  double* thetaWork = nullptr;           // drained water content w(j) of the layers the drainage visits
};

// Fluxes of the flow of the water sub-step, each a rate in m/s per layer 0..N; a null pointer stands for
// zeros (no evaporation array, no river exchange).
struct GroundwaterFluxes {
  const double* qDown = nullptr;        // across the lower boundary of each layer, positive upward
  const double* uptake = nullptr;       // root water uptake
  const double* evaporation = nullptr;  // soil evaporation
  const double* interflowOut = nullptr;
  const double* riverIn = nullptr;      // infiltration from the river (groundwater model only)
  const double* riverOut = nullptr;     // exfiltration into the river (groundwater model only)
};

// Table position of one water sub-step before and after the flow (geodetic heights, m).
struct TableMove {
  double oldPosition = 0;
  double newPosition = 0;
};

// Water content of layer l of the soil type at the drained suction.
inline double DrainedTheta(const SoilTableEntry& soil, int layer) {
  return soil.ThetaFromSuction(layer, kDrainedSuction);
}

// kelsqlat of a subbasin configured with a recession constant of 0: it has no lateral drainage, so its
// cells give no baseflow (the reciprocal of 0 would be infinite, and infinity times a table at the surface
// is no number).
inline constexpr double kNoLateralDrainage = -1.0;

// Baseflow of a cell without groundwater model (mm per model step): the subbasin's QB-Red.Faktor (the
// baseflow with the table at the surface) falling exponentially with the depth of the table (kelsqlat,
// 1/m; groundwaterDistance m, negative below the surface); 0 without lateral drainage.
double BaseflowAtTable(double qbRedFactor, double kelsqlat, double groundwaterDistance);

// Baseflow rate (m/s) of a cell without groundwater model and without an external table: BaseflowAtTable
// spread over the soil sub-steps of the model step and the cell's water sub-steps. dtMs is 1000 times the
// water sub-step in seconds (turns m/s into mm per water sub-step).
double ExponentialBaseflow(double qbRedFactor, double kelsqlat, double groundwaterDistance, int soilSubsteps,
                           double dtMs, int waterSubsteps);

// Before the flow of a water sub-step (dt seconds): water entering from below (negative baseflow) fills the
// column from its deepest unsaturated layer upward, what finds no room rises to the surface
// (inflowBelow[0]); the groundwater layer is found anew; a positive baseflow drains the layers from the
// groundwater layer down to their drained water content, moving the table down, and the baseflow is
// lowered by what no layer could give. inflowBelow and baseflowOut must be zero on entry. Returns h.
int BaseflowBeforeFlow(const SoilTableEntry& soil, int layers, double dt, GroundwaterArrays& a,
                       GroundwaterTableState& t);

// After the flow of the water sub-step: the water content of the groundwater layer h lowered by the net
// outflow of the layer, the new table position and "distance". Returns the old and the new position; a
// falling table leaves the old one above the new one.
TableMove TableAfterFlow(const SoilTableEntry& soil, int h, double dt, const GroundwaterArrays& a,
                         const GroundwaterFluxes& f, GroundwaterTableState& t);

// Column values the exchange across the table reads.
struct TableExchangeInput {
  int oldLayer = 1, newLayer = 1;
  double oldPosition = 0, newPosition = 0;  // geodetic, m
  double dt = 0;                            // s
  const double* geodeticHead = nullptr;
  const double* thetaRaw = nullptr;   // water content after the flow
  const double* thetaSat = nullptr;
  const double* theta0 = nullptr;     // water content at the start of the water sub-step
  const double* inflowBelow = nullptr;
  const double* thickness = nullptr;
  const double* qDown = nullptr;      // positive upward
  double baseflow = 0;                // m/s of the cell
  double riverInfiltration = 0;       // m/s totals of the river exchange
  double riverExfiltration = 0;
  bool groundwaterModel = false;
  bool externalTable = false;
};

// Water exchanged across the groundwater table in the water sub-step, mm (negative: capillary rise).
double GroundwaterTableExchange(const TableExchangeInput& in);

// The recharge of a sub-step split into percolation (>= 0) and capillary rise (<= 0), mm.
struct RechargeSplit {
  double recharge = 0;
  double percolation = 0;
  double capillaryRise = 0;
};
inline RechargeSplit SplitRecharge(double g) {
  return g >= 0 ? RechargeSplit{g, g, 0.0} : RechargeSplit{g, 0.0, g};
}

// Storage coefficient of the top groundwater layer at the end of the cell: the drainable porosity at the
// table (saturated minus drained water content when the table fell in the last water sub-step, else the
// free pore space of the groundwater layer), at least 0.01.
double StorageCoefficient(const SoilTableEntry& soil, int h, const double* thetaSat, const double* theta,
                          const TableMove& lastMove);
