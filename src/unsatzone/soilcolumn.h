// Water flow in the soil column of one cell: the Richards equation solved by a Picard iteration of finite
// differences over the layers (heads, inter-layer Darcy fluxes with interflow and tile drainage, the
// limiting of fluxes that would reverse the head gradient, the redistribution of water above saturation
// or below the residual content, the relaxed update of the water contents), and the whole soil sub-step of
// one cell: its water sub-steps with the upper boundary (water input, ponding, snow-melt runoff, silting-up
// water), macropores, root uptake and soil evaporation, baseflow and the groundwater table, the heat steps
// with freezing and thawing, the layered snow pack on top of the soil, the river exchange, surface runoff,
// the tracers carried with the water, the range checks of the dump mode and the per-cell sums.
//
// Layers and units are those of column.h. The kernels keep no state and allocate nothing: every array is a
// SoilColumn whose storage the caller provides once per row (or thread) and every cell reuses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "framework/modelobject.h"
#include "tables/soiltable.h"
#include "unsatzone/column.h"
#include "unsatzone/columntracer.h"
#include "unsatzone/gwtable.h"
#include "unsatzone/layeredsnow.h"
#include "unsatzone/rootuptake.h"
#include "unsatzone/soildump.h"
#include "unsatzone/soilheat.h"

// Settings shared by all cells of the model.
struct ColumnSettings {
  int32_t layers = 0;      // N
  int32_t snowLayers = 0;  // Ns (0 without the layered snow pack)
  bool groundwaterModel = false;
  bool externalTable = false;  // an external groundwater table replaces the exponential baseflow
  int32_t surfaceWaterInteraction = 0;  // > 0 exfiltration into rivers, > 1 also infiltration from them
  int32_t lakeModel = 0;                // flow control of [lake_model]
  double kSatClay = 0;       // m/s, the clay layer
  double reducedKsat = 1e-9;  // m/s, frozen ground below the permafrost thaw depth
  // Share of the frozen water that counts as solid for the suction and conductivity curves.
  double seEffectiveness = 0;      // snow layers
  double seEffectivenessSoil = 0;  // soil layers
  double drainageDensitySnow = 0;  // lateral drainage of the snow layers
  double cellsize = 0;  // m
  double maxError = 0.00001;
  double maxIterations = 100;
  double nodata = -9999;
  const SoilTableEntry* snow = nullptr;  // snow-layer property record of every cell
  // The water sub-steps.
  int32_t method = 2;               // 2 one water sub-step, 3 as many as the fastest layer needs
  double minStep = 0;               // s, shortest water sub-step of method 3
  int32_t soilSubsteps = 1;         // soil sub-steps per model step
  double soilSubstepSeconds = 0;    // length of one soil sub-step
  double modelStepSeconds = 0;      // length of the model step (river water is booked as its mean rate)
  // Heat transport: the column carries a temperature per layer, and the frozen share of the water
  // (SE, the liquid saturation) acts on the flow.
  bool heat = false;
  SoilHeatParameters heatParameters;
  // The layered snow pack (snowLayers > 0 with it on; it runs only with heat transport).
  SnowPackSettings snowPack;
  // Dump mode: the range checks after the flow of every water sub-step.
  SoilDumpOptions dump;
  // Test switch: the flow reads every curve by the tables' plain search and bisects every flux it limits
  // step by step. Off, cells whose tables are all falling take look-ups and a shortcut of the bisection
  // that give the same results bit for bit, faster; a test compares the two.
  bool plainCurves = false;
};

// Values of one cell that stay fixed during a water sub-step's flow.
struct CellHydraulics {
  const SoilTableEntry* soil = nullptr;
  int32_t g = 0;  // layer that holds the groundwater table
  double groundwaterDistance = 0;  // m relative to the surface, negative below it
  double drainageDensity = 0;      // channel network density of the cell's subbasin
  double tanBeta = 0;              // slope of the cell in radians (used as its gradient, at most 1)
  double thawDepth = -9999;        // m, permafrost thaw depth; nodata without permafrost
  int32_t drainageLayer = 0;       // layer of the tile drains, 0 without drainage
  double drainageDepth = 0;        // m below the surface of the tile drains; 0: at the bottom of their layer
  int32_t clayLayer = -9999;       // layer of clay, -9999 without one
  // A column without groundwater model: the saturated layers below the groundwater layer are headed by the
  // larger of that layer's head and the capillary head of the first of them, so they feed the groundwater
  // layer as the baseflow dries it, and the table after the flow follows the suction of the lowest
  // unsaturated layer (TableAfterFlowBySuction).
  bool saturatedFeed = false;
};

// Tile drains whose water table stands above them (Hooghoudt's steady drain discharge, m/s): the water
// flows to the drains through the saturated soil above them (conductivity kAbove, m/s) and, radially,
// through the soil between the drains and the impermeable bottom (kBelow, m/s, depthBelow m below the
// drains), with the table `head` m above the drains midway between two drains `spacing` m apart:
//   q = (8 kBelow de head + 4 kAbove head²) / spacing²,
// de the equivalent depth of the soil below the drains (DrainEquivalentDepth), which takes the
// convergence of the flow lines near a drain into account. 0 for a table at or below the drains.
double HooghoudtDrainage(double head, double kAbove, double kBelow, double depthBelow, double spacing);

// Equivalent depth (m) of depthBelow m of soil under drains `spacing` m apart (Moody's approximation of
// Hooghoudt's table for drains of kDrainRadius): never more than depthBelow.
double DrainEquivalentDepth(double depthBelow, double spacing);
inline constexpr double kDrainRadius = 0.05;  // m, the effective radius of a drain pipe with its envelope

// Darcy flux between the middles of two layers: negative (downward) when the upper head is higher.
inline double DarcyFlux(double K, double upperHead, double lowerHead, double upperThickness, double lowerThickness) {
  return -K * (upperHead - lowerHead) / ((upperThickness + lowerThickness) / 2);
}

// Heads of layers a+1 .. (two below the groundwater or evaporation layer p, above N). With the first-
// iteration flag 0 also the suction at theta0. meanSuction gets the time-centred suction of the last layer.
void LayerHeads(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int firstIteration,
                int p, double& meanSuction);

// The head of the deepest layer N by the rules of LayerHeads (its suctions at the start of the sub-step and
// at the current iterate): the fluxes into it need it although the heads of the other layers stop higher.
void DeepestLayerHead(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int firstIteration);

// Sweeps over the interfaces that the flux limiting makes at most after its first, before it leaves the
// fluxes as they are (InterLayerFluxes).
inline constexpr int kLimiterSweeps = 64;

// Conductivities and fluxes across the interfaces below layers a+1 .. (deepest, < N), the flux through the
// top of layer a+1 (-input), interflow and tile drainage; then every interface is limited. input is the
// water input rate at the top (m/s, positive downward; reduced below a permafrost thaw depth). The river
// rates riverIn/riverOut are taken as they are (the river exchange fills them beforehand). Returns false
// when the limiting stopped at kLimiterSweeps with fluxes still changing: some flux then has not passed its
// test against the final fluxes around it.
bool InterLayerFluxes(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int p,
                      double drainageDistance, double input, double dt, double& tileDrainage);

// The flux q[j] limited so that the trial water contents of layers j and j+1 neither overfill layer j from
// below nor reverse the head gradient; the interflow in D[j] is scaled along by the same bisection steps, the
// drains' water in it is not.
double LimitFlux(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta0Upper,
                 double theta0Lower, double qAbove, double qj, double qBelow, double dt);

// Corrects fluxes, interflow and river rates of layers that the balance drives above saturation or below
// the residual water content, from the deepest treated layer up; at most maxPasses passes. With holdCuts
// (an iteration whose cuts swing) a layer cut below its residual content is marked (w.heldAtFloor), and a
// marked layer is cut wherever the balance falls below the least water content its cut leaves it; with
// swinging (per layer, kSwingFloor) only the layers marked there are. With noteFloorCuts, w.floorCut tells
// which layers this call cut below their residual content (an iteration notes them only while it tracks its
// swings).
void RedistributeSaturationExcess(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a,
                                  int maxPasses, int p, double dt, double& riverInfiltration,
                                  double& riverExfiltration, bool holdCuts = false,
                                  const int32_t* swinging = nullptr, bool noteFloorCuts = true);

// In an iteration taken again because its cuts swing, from its iterate that counts as slow on: the fluxes and
// lateral outflows of the interfaces a+1..last that SoilColumn::swinging marks, as the limiting left them,
// held to at most the shares of their free values (SoilColumn::qFree, DFree) that their latest cut left once
// they have passed from cut to free and back. The share of a lateral outflow is that of its interflow: the
// drains' water in it stays whole, as in the limiting.
void HoldSwingingLimits(const CellHydraulics& cell, SoilColumn& w, int a, int last);

// New raw (theta) and relaxed (thetaIter) water contents of iteration m (from 1); returns the largest change
// of a raw value. The raw values are kept within [0, 1]; clipped receives the water (m) the limits added
// (positive) or removed (negative) over the treated layers.
double UpdateWaterContent(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int m, int p,
                          double dt, int& averagingCounter, double& clipped);

// Water and heat sub-steps of one soil sub-step: every water sub-step runs the same whole number of heat
// steps, so the heat steps are raised to a multiple of the water sub-steps, or the water sub-steps to the
// heat steps.
struct SubstepPlan {
  int32_t water = 1;
  int32_t heat = 1;
  int32_t heatPerWater = 1;
};
SubstepPlan ReconcileSubsteps(int32_t heatSteps, int32_t waterSteps);

// ---------------------------------------------------------------- one soil sub-step of one cell

// The tracers of a cell (count 0: none). The stack rows value[k] (levels 0..N, level 0 the surface store)
// are changed in place; the step writes the tracer of its direct flow and interflow.
struct CellTracers {
  int count = 0;
  const TracerInfo* info = nullptr;  // k = 0..count-1
  double** value = nullptr;          // [k][0..N]: amounts (content form) or concentrations
  double** start = nullptr;          // [k][0..N] work copy of the transport
  const double* inputConc = nullptr;    // [k] concentration of the water input
  const double* siltingConc = nullptr;  // [k] concentration of the silting-up water; null: none
  // [k] with the groundwater model: work of the transport, the tracer of the groundwater that rose to the
  // surface in the water sub-step (TracerCellIO::risen); null: none rises with its tracer
  double* risenWork = nullptr;
  // Work of the transport (per water sub-step) and the results of the soil sub-step, [k]: the tracer of the
  // direct flow, the interflow, the baseflow and the exfiltration into the river, an amount summed over the
  // water sub-steps in the content form, the concentration weighted by the water in the concentration form.
  double* interflowWork = nullptr;
  double* baseflowWork = nullptr;
  double* exfiltrationWork = nullptr;
  double* directflow = nullptr;
  double* interflow = nullptr;
  double* baseflow = nullptr;
  double* exfiltration = nullptr;
  // [k] under a layered pack, concentration of the water the pack receives where silting-up handed surface
  // water on with it (the input's concentration stays that of snow fallen on the pack); null: inputConc
  const double* arrivingConc = nullptr;
  // [k] with the groundwater model: the concentration its layer 1 mixed to at the cell, at which the water of
  // its exchange carries a tracer held as an amount (TracerSubstep::groundwaterConc)
  const double* groundwaterConc = nullptr;
  // The column's tracer holds that exchange's tracer already (TracerSubstep::exchangeMoved): the first soil
  // sub-step of a warm start from a state whose groundwater moved it into the layers itself.
  bool exchangeMoved = false;
};

// Dump mode: where the column reports an event. The sink decides about files and counts; it runs on the
// thread of the cell's row, so it may not throw and must not depend on the order of the rows.
class ColumnDumpSink {
public:
  virtual ~ColumnDumpSink() = default;
  // An event after the flow of water sub-step `substep` (1..N): `snapshot` holds the column at the start of
  // the sub-step, `current` now; `snapshotSurface` is T_surf noted at the snapshot or the last heat step.
  virtual void Event(const SoilDumpEvents& e, int substep, const SoilDumpRecord& snapshot,
                     const SoilDumpRecord& current, double snapshotSurface) = 0;
};

// What a dump of the cell holds besides its column (dump mode only).
struct ColumnDumpCell {
  ColumnDumpSink* sink = nullptr;
  SoilDumpRecord* snapshot = nullptr;  // sized for the model's layers; the thread's own
  SoilDumpRecord* current = nullptr;
  int32_t soilType = 0;
  const double* landuse = nullptr;  // 1..V
  int32_t hour = 0, day = 0, month = 0, year = 0;
  // The snow model's storages at the cell (layered snow pack).
  double snowStorageSolid = 0, snowStorageLiquid = 0, snowStorageTotal = 0;
};

// The persistent state of a cell: stack rows of levels 0..N and the grid values of its groundwater table,
// baseflow and pond.
struct CellState {
  double* theta = nullptr;
  double* hydraulicHeads = nullptr;
  double* geodeticHeads = nullptr;  // level 0 the surface, level l the bottom of layer l
  double* qDown = nullptr;
  GroundwaterTableState table;  // baseflow: the rate (m/s) the water sub-steps apply
  double ponding = 0;           // mm
  // mm of the layered pack's water whose concentration the surface store of a concentration-form tracer
  // holds: the pack's water at the end of the last sub-step (in/out; below 0: not known, the pack's water
  // now). What the pack holds beyond it is snow fallen since, which comes at the input's concentration.
  double packStoreWater = -1;
  double* temperature = nullptr;  // "Soil_Temperature_Stack" row, levels 1..N (heat transport)
  SnowCellStacks snow;            // the snow levels 0..Ns (layered snow pack)
  double upperIndexSnow = 0;      // level of the highest layer holding ice, Ns + 1 without (out)
  CellTracers tracers;
};

// The water of a layered pack (mm): ice and liquid water of its levels 1..Ns.
inline double PackWater(const SnowLevels& levels, int32_t snowLayers) {
  double w = 0;
  for (int i = 1; i <= snowLayers; ++i) w += std::max(0.0, levels.solid[i]) + std::max(0.0, levels.liquid[i]);
  return w;
}

// What reaches the cell in the soil sub-step (amounts in mm per soil sub-step).
struct CellForcing {
  double waterInput = 0;
  double potentialEvaporation = 0;
  double siltingWater = 0;         // water of the silting-up model in the soil sub-step, shared by its water sub-steps
  bool siltingIsStorage = false;   // the silting-up water is the surface storage, not direct runoff
  double maxPonding = 0;           // mm; ponding only where positive
  bool snowGrid = false;           // a solid snow storage exists
  double solidSnow = 0;            // mm
  // Layered snow pack: the share of its water input that is rain, which comes at the air's temperature; the
  // rest is the melt water the snow model collected, at 0 °C.
  double packRainShare = 0;
  double snowRunoffFraction = 0;   // of the cell's subbasin
  double qbRedFactor = 0, kelsqlat = 0;  // exponential baseflow of the cell's subbasin
  double drainageDistance = 0;     // m, tile drains (0 without)
  bool lakeCell = false;           // marked in "lake_codes"
  // The pond is the water of a lake that routing levels over its cells and lets out: it holds whatever
  // reaches it, above its maximum too; overflowing into the direct flow would bring the lake's own water
  // back to it as inflow.
  bool lakeHoldsPond = false;
  double clayDepth = 0;            // m; a clay layer where positive
  // The river of the cell (record null: no river link) and the river water it may take in this soil
  // sub-step, m³/s as a mean rate over the model step.
  RiverCell river;
  double riverShare = 0;
  // Heat transport: the air temperature (°C) and the n-factor of the step at the cell, the lower boundary,
  // the freezing thresholds of the soil type (0..N) and, with the layered snow pack, the snow model's
  // energy balance of the snow surface (W/m², lowered where a single snow layer cannot take it) and its
  // surface temperature (K).
  double airTemperature = 0;
  double nFactor = 1;
  LowerBoundary lower;
  const double* freezingThresholds = nullptr;
  double* energyBalance = nullptr;
  double surfaceTemperatureK = 273.16;
  ColumnDumpCell* dump = nullptr;  // dump mode only
};

// Sums of the soil sub-step of one cell, mm unless marked.
struct CellResult {
  int32_t substeps = 0;
  int32_t iterations = 0;  // Picard iterations of the last water sub-step
  int32_t totalIterations = 0;  // Picard iterations of all its water sub-steps
  double lastChange = 0;   // its largest change of a water content
  double directflow = 0;
  double interflow = 0;
  double baseflow = 0;  // what the column gave across its table at the baseflow rate (negative: took)
  double drainage = 0;
  double riverInfiltration = 0;
  double riverExfiltration = 0;
  double riverTaken = 0;  // m³/s, the river water taken as a mean rate over the model step
  double macropore = 0;
  double recharge = 0, percolation = 0, capillaryRise = 0;
  double infiltrationExcess = 0;
  double totalInfiltration = 0;
  double soilEvaporation = 0;
  double transpiration0 = 0;  // real transpiration of the vegetation layers present plus soil evaporation
  // With ponding: the water that reached the pond from above (water input, silting-up's surface water, the
  // runoff of the snow) and the transpiration the pond met, mm. The rest of the pond's change is what it
  // exchanged with the soil below and what overflowed.
  double pondInflow = 0, pondEvaporation = 0;
  // Water the limits [0, 1] of the water content added (+) or removed (-); it is taken from (or given to)
  // the direct flow, and what the direct flow could not give stays unaccounted.
  double clipped = 0;
  double unaccounted = 0;
  double rootDepth = 0;       // m, of the last water sub-step
  double storageCoefficient = 0.01;
  double surfaceFlux = 0;     // -q[0]·dt_ms of the last water sub-step
  // Water sub-steps whose Picard iteration stopped at max_iterations above its tolerance: their number,
  // the iterations they made and the largest of their last changes of a water content.
  int32_t unconverged = 0;
  int32_t unconvergedIterations = 0;
  double unconvergedChange = 0;
  // Picard iterations whose flux limiting stopped at its bound of kLimiterSweeps sweeps.
  int32_t limiterUnsettled = 0;
  // Heat transport: heat steps of the soil sub-step, the thaw depth (m, negative below the surface, 0 when
  // none) and the frozen thickness below the table (m); the heat that entered through the top and left
  // through the bottom of the column (J/m²).
  int32_t heatSteps = 0;
  double thawDepth = 0;
  double frozenInGroundwater = 0;
  double heatTop = 0, heatBottom = 0;
  // Layered snow pack: the totals after the step, the water it released into the soil, its lateral runoff
  // and the water released that no soil layer could take (mm; the last is in directflow already).
  SnowTotals snow;
  double packReleased = 0, packRunoff = 0, packExcess = 0;
  // The first value of a tracer that was no number: its layer and tracer (1-based), layer 0 when none.
  int32_t tracerFaultLayer = 0, tracerFaultTracer = 0;
};

// The soil sub-step of one cell: the water sub-steps with everything that happens to the column in them.
// veg[1..V]: the vegetation layers of the cell (present, parameters, root depth, coverage); potential
// transpiration per layer, mm per soil sub-step, in transpirationDemand[1..V]; the real transpiration of
// the soil sub-step comes back in realTranspiration[1..V], and in realTranspiration[0] that of the layers
// present plus the soil evaporation. The column arrays hold the state of the last water sub-step on return.
void SoilColumnStep(const ColumnSettings& s, CellHydraulics& cell, const CellForcing& f, VegetationUptake* veg,
                    const double* transpirationDemand, double* realTranspiration, int32_t V, CellState& state,
                    SoilColumn& w, CellResult& result);

// One cell of SoilColumnSteps: the arguments of SoilColumnStep, with the cell's own work storage w.
struct ColumnStepCell {
  CellHydraulics* cell = nullptr;
  const CellForcing* f = nullptr;
  VegetationUptake* veg = nullptr;
  const double* transpirationDemand = nullptr;
  double* realTranspiration = nullptr;
  CellState* state = nullptr;
  SoilColumn* w = nullptr;
  CellResult* res = nullptr;
};

// The soil sub-steps of up to kColumnsInStep cells, each with its own work storage and arrays: every cell
// gets what SoilColumnStep gives it, bit for bit. A heat step's elimination is one chain of divisions, each
// waiting for the one before: where the cells' plans agree (an implicit heat method, the same water sub-steps
// and heat steps, no dump) they go through their water sub-steps in step, and the heat steps of those
// without a snow surface are taken side by side (HeatSteps of several columns); otherwise one after the other.
inline constexpr int kColumnsInStep = kHeatSideBySide;
void SoilColumnSteps(const ColumnSettings& s, const ColumnStepCell* cells, int count, int32_t V);

// Water of a column (layers 1..N of thickness d and content theta), mm.
double ColumnWater(const double* thickness, const double* theta, int layers);
