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
#include "unsatzone/column.h"

// The grid values of the table at one cell, carried between sub-steps.
struct GroundwaterTableState {
  double baseflow = 0;       // m/s during the water sub-steps: > 0 drains the column, < 0 feeds it from below
  double level = 1;          // index of the groundwater layer (a whole number held as a double)
  double thetaInLevel = 0;   // water content of the groundwater layer
  double distance = 0;       // m relative to the surface, negative below it
};

// Table position of one water sub-step before and after the flow (geodetic heights, m).
struct TableMove {
  double oldPosition = 0;
  double newPosition = 0;
};

// Water content of layer l of the soil type at the drained suction (kDrainedSuction).
inline double DrainedTheta(const SoilTableEntry& soil, int layer) { return soil.retention[size_t(layer)].drainedTheta; }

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

// The groundwater layer of a column: its lowest layer that is not saturated, layer 1 when all are.
int GroundwaterLayerOf(const SoilColumn& c);

// Before the flow of a water sub-step (dt seconds): water entering from below (negative baseflow) fills the
// column from its deepest unsaturated layer upward, what finds no room rises to the surface
// (inflowBelow[0]); the groundwater layer is found anew; a positive baseflow drains the layers from the
// groundwater layer down to their drained water content, moving the table down, and the baseflow is
// lowered by what no layer could give. Works on theta, thetaSat and thickness of the column, fills
// inflowBelow and baseflowOut (which must be zero on entry) and keeps the drained water contents of the
// layers it visits in thetaWork. Returns h.
int BaseflowBeforeFlow(const SoilTableEntry& soil, double dt, SoilColumn& a, GroundwaterTableState& t);

// After the flow of the water sub-step: the water content of the groundwater layer h lowered by the net
// outflow of the layer (through its top, by roots and evaporation, interflow and the river: q, uptake,
// evaporation, D, riverOut and riverIn of the column), the new table position and "distance". Returns the
// old and the new position; a falling table leaves the old one above the new one.
// With nearTheLayer (an external table, "GWTableExtern") the table lies no higher than the groundwater
// layer's suction says and no deeper than the middle of the saturated layer below it (see the definition).
TableMove TableAfterFlow(const SoilTableEntry& soil, int h, double dt, SoilColumn& a, GroundwaterTableState& t,
                         bool nearTheLayer = false);

// The table of a column without groundwater model, a geodetic height (m): where the suction of the lowest
// unsaturated layer puts it, that suction below the layer's middle; no higher than the layer's water above
// its drained content reaches, and no lower than the capillary head (middle less suction) of the saturated
// layer below it, at the column's bottom at the lowest; at the surface when every layer is saturated.
double TableBySuction(const SoilTableEntry& soil, const SoilColumn& c);

// After the flow of a water sub-step of a column without groundwater model: the groundwater layer is the
// lowest unsaturated layer after the flow (level and thetaInLevel), the table is TableBySuction ("distance").
// Returns the old and the new position.
TableMove TableAfterFlowBySuction(const SoilTableEntry& soil, SoilColumn& a, GroundwaterTableState& t);

// The water that the column holds above its drained water contents below a table at the geodetic height
// `table`, m: of each layer the part below the table. Below TableBySuction it is the saturated zone's store
// of a column without groundwater model, which changes as smoothly as that table moves.
double StoreBelowTable(const SoilTableEntry& soil, const SoilColumn& c, double table);

// The saturated zone's store, m: the water that the lowest unsaturated layer h (GroundwaterLayerOf) and
// every layer below it hold above their drained water contents. The table steps move the table by this
// water (draining a layer to its drained content lowers the table through it, filling its pores raises the
// table), so the store changes by the water that reaches the saturated zone or leaves it.
double SaturatedStore(const SoilTableEntry& soil, const SoilColumn& c, int h);

// The scalars of the exchange across the table in one water sub-step. The column gives inflowBelow, the
// river rates riverIn and riverOut of its layers, and q (external table).
struct TableExchange {
  int layer = 1;               // groundwater layer of the flow
  double storeBefore = 0;      // m, SaturatedStore at the start of the sub-step
  double storeAfter = 0;       // m, after the flow
  double dt = 0;               // s
  double baseflow = 0;         // m/s the cell gave (negative: took from below)
  bool externalTable = false;
};

// Water that crossed the groundwater table in the water sub-step, mm (negative: capillary rise): the
// change of the saturated zone's store plus what left that zone otherwise, the baseflow (water fed from
// below counts negative, except the part that rose to the surface), the river exchange and the tile
// drainage (D) of the layers at and below the table. Wherever the table went, the recharges of a run add
// up to the store's change plus that outflow. With an external table: the flux into the groundwater layer
// from above.
double GroundwaterTableExchange(const SoilColumn& c, const TableExchange& in);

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
double StorageCoefficient(const SoilTableEntry& soil, int h, const SoilColumn& c, const TableMove& lastMove);
