// Water flow in the soil column of one cell: the Richards equation solved by a Picard iteration of finite
// differences over the layers (heads, inter-layer Darcy fluxes with interflow and tile drainage, the
// limiting of fluxes that would reverse the head gradient, the redistribution of water above saturation
// or below the residual content, the relaxed update of the water contents), the water sub-steps of one
// soil sub-step with the surface runoff, and the parallel loop over grid rows.
//
// Layers: soil layers 1..N from the top (N the largest layer count of the soil table); with the layered
// snow pack the snow layers take -Ns+1..0 above the soil. Index 0 also carries the surface values (z[0]
// the surface elevation, q[0] the flux through the surface). Fluxes are m/s and positive upward; the flux
// of index j crosses the lower boundary of layer j. Water contents m³/m³, heads and heights m.
//
// The kernels keep no state and allocate nothing: every array is handed in through ColumnArrays, whose
// storage ColumnWork provides once per row (or thread) and every cell reuses.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/modelobject.h"
#include "tables/soiltable.h"

// Settings shared by all cells of the model.
struct ColumnSettings {
  int32_t layers = 0;      // N
  int32_t snowLayers = 0;  // Ns (0 without the layered snow pack)
  bool groundwaterModel = false;
  int32_t surfaceWaterInteraction = 0;  // > 0 exfiltration into rivers, > 1 also infiltration from them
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
};

// Values of one cell that stay fixed during its soil sub-step.
struct CellHydraulics {
  const SoilTableEntry* soil = nullptr;
  int32_t g = 0;  // layer that holds the groundwater table
  double groundwaterDistance = 0;  // m relative to the surface, negative below it
  double drainageDensity = 0;      // channel network density of the cell's subbasin
  double tanBeta = 0;              // slope of the cell in radians (used as its gradient, at most 1)
  double thawDepth = -9999;        // m, permafrost thaw depth; nodata without permafrost
  int32_t drainageLayer = 0;       // layer of the tile drains, 0 without drainage
  int32_t clayLayer = -9999;       // layer of clay, -9999 without one
};

// The per-layer arrays of one column, each addressable from -Ns to N + 1.
struct ColumnArrays {
  double* thickness = nullptr;   // m
  double* z = nullptr;           // height of the lower boundary of each layer, z[0] the surface
  double* theta0 = nullptr;      // water content at the start of the water sub-step
  double* thetaIter = nullptr;   // relaxed iterate the heads and conductivities come from
  double* thetaRaw = nullptr;    // water content of the latest flux balance
  double* thetaWork = nullptr;   // trial water contents of the redistribution
  double* thetaSat = nullptr;
  double* thetaRes = nullptr;
  double* psi0 = nullptr;        // suction at theta0, kept from the first iteration
  double* H = nullptr;           // hydraulic head
  double* q = nullptr;           // flux across the lower boundary, m/s, positive upward
  double* D = nullptr;           // lateral outflow (interflow and tile drainage), m/s
  double* riverIn = nullptr;     // inflow from the river, m/s
  double* riverOut = nullptr;    // outflow into the river, m/s
  double* liquid = nullptr;      // unfrozen share of the water; null: all liquid
  double* ksat = nullptr;        // saturated conductivity work column, m/s
  double* uptake = nullptr;      // root water uptake and soil evaporation per layer, m/s
};

// Storage for the arrays of ColumnArrays (and the iteration state) of columns up to a size; allocated
// once per row, reused by every cell of the row.
class ColumnWork {
public:
  ColumnWork(int32_t layers, int32_t snowLayers);
  ColumnArrays arrays;  // liquid stays null until heat transport points it at its unfrozen shares

private:
  std::vector<double> storage_;
};

// Darcy flux between the middles of two layers: negative (downward) when the upper head is higher.
inline double DarcyFlux(double K, double upperHead, double lowerHead, double upperThickness, double lowerThickness) {
  return -K * (upperHead - lowerHead) / ((upperThickness + lowerThickness) / 2);
}

// Heads of layers a+1 .. (two below the groundwater or evaporation layer p, above N). With the first-
// iteration flag 0 also the suction at theta0. meanSuction gets the time-centred suction of the last layer.
void LayerHeads(const ColumnSettings& s, const CellHydraulics& cell, ColumnArrays& w, int a, int firstIteration,
                int p, double& meanSuction);

// Conductivities and fluxes across the interfaces below layers a+1 .. (deepest, < N), the flux through the
// top of layer a+1 (-input), interflow and tile drainage; then every interface is limited. input is the
// water input rate at the top (m/s, positive downward; reduced below a permafrost thaw depth). The river
// rates riverIn/riverOut are taken as they are (the river exchange fills them beforehand).
void InterLayerFluxes(const ColumnSettings& s, const CellHydraulics& cell, ColumnArrays& w, int a, int p,
                      double drainageDistance, double input, double dt, double& tileDrainage);

// The flux q[j] limited so that the trial water contents of layers j and j+1 neither overfill layer j from
// below nor reverse the head gradient; D[j] is scaled along by the same bisection steps.
double LimitFlux(const ColumnSettings& s, const CellHydraulics& cell, ColumnArrays& w, int j, double theta0Upper,
                 double theta0Lower, double qAbove, double qj, double qBelow, double dt);

// Corrects fluxes, interflow and river rates of layers that the balance drives above saturation or below
// the residual water content, from the deepest treated layer up; at most maxPasses passes.
void RedistributeSaturationExcess(const ColumnSettings& s, const CellHydraulics& cell, ColumnArrays& w, int a,
                                  int maxPasses, int p, double dt, double& riverInfiltration,
                                  double& riverExfiltration);

// New raw and relaxed water contents of iteration m (from 1); returns the largest change of a raw value.
double UpdateWaterContent(const ColumnSettings& s, const CellHydraulics& cell, ColumnArrays& w, int a, int m, int p,
                          double dt, int& averagingCounter);

// ---------------------------------------------------------------- one soil sub-step of one cell

// The persistent state of a cell: stack rows, levels 0..N.
struct ColumnState {
  double* theta = nullptr;
  double* hydraulicHeads = nullptr;
  double* geodeticHeads = nullptr;  // level 0 the surface, level l the bottom of layer l
  double* qDown = nullptr;
};

// Water and heat sub-steps of one soil sub-step: every water sub-step runs the same whole number of heat
// steps, so the heat steps are raised to a multiple of the water sub-steps, or the water sub-steps to the
// heat steps.
struct SubstepPlan {
  int32_t water = 1;
  int32_t heat = 1;
  int32_t heatPerWater = 1;
};
SubstepPlan ReconcileSubsteps(int32_t heatSteps, int32_t waterSteps);

struct ColumnForcing {
  double waterInput = 0;          // mm per soil sub-step reaching the surface
  // Part of the water input that runs off directly while more than 10 mm of solid snow lie on the cell.
  double snowRunoffFraction = 0;
  double solidSnow = 0;           // mm
  double soilSubstepSeconds = 0;  // length of the soil sub-step
  int32_t method = 2;             // 2 one water sub-step, 3 as many as the fastest layer needs
  double minStep = 0;             // s, shortest water sub-step of method 3
  int32_t evaporationLayer = 1;   // deepest layer that evaporation draws from
  double bottomFlux = 0;          // m/s across the bottom of layer N, positive upward
  const double* uptake = nullptr;  // m/s per layer 1..N taken by roots and evaporation before the flow
  double drainageDistance = 0;    // m, tile drains
};

// Amounts of the soil sub-step in mm, summed over its water sub-steps.
struct ColumnResult {
  int32_t substeps = 0;
  int32_t iterations = 0;  // Picard iterations of the last water sub-step
  double lastChange = 0;   // its largest change of a water content
  double directflow = 0;
  double interflow = 0;
  double infiltrationExcess = 0;
  double totalInfiltration = 0;
  double tileDrainage = 0;
  double snowMeltRunoff = 0;  // part of directflow
  double bottomOutflow = 0;  // water leaving through the bottom of layer N
  double uptake = 0;
  double surfaceLoss = 0;    // water pushed up through the surface by a layer above saturation
};

// One soil sub-step of one cell without groundwater-table movement, heat, layered snow, macropores,
// ponding and river exchange: the water sub-steps, the runoff over a snow cover, the Picard iteration
// and the surface runoff. The groundwater layer and table stay where the cell says.
ColumnResult SoilColumnStep(const ColumnSettings& s, const CellHydraulics& cell, const ColumnForcing& f,
                            ColumnState& state, ColumnWork& work);

// ---------------------------------------------------------------- the row loop

// Grids of the row loop (rows firstRow..lastRow, columns of each row's extent; stacks levels 0..N).
struct ColumnGrids {
  long firstRow = 1, lastRow = 0;
  const RowExtent* extents = nullptr;
  double** zone = nullptr;       // cells without zone data are skipped
  double** soilTypes = nullptr;  // entry of the soil table
  const SoilTableEntry* soilTable = nullptr;
  double** input = nullptr;      // water input of the model step, mm
  double*** theta = nullptr;
  double*** hydraulicHeads = nullptr;
  double*** geodeticHeads = nullptr;
  double*** qDown = nullptr;
  double** groundwaterLevel = nullptr;
  double** groundwaterDistance = nullptr;
  double** directflow = nullptr;          // mm per soil sub-step
  double** interflow = nullptr;
  double** infiltrationExcess = nullptr;
  double** totalInfiltration = nullptr;
  double** substeps = nullptr;  // method 3; may be null
};

// Runs SoilColumnStep for every cell of the rows in a parallel loop (run-time schedule); each row has its
// own work arrays, every cell writes only its own values, so any thread count gives the same results.
// soilSubsteps: soil sub-steps per model step (the input grid is divided by it).
void RunColumnRows(const ColumnSettings& s, const ColumnGrids& g, const ColumnForcing& forcing, int soilSubsteps);
