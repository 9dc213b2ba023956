// Water that leaves or enters the soil column of one cell besides the flow between its layers: root water
// uptake and soil evaporation, fast infiltration through macropores, the exchange with the river of the
// cell and the water booked when the groundwater table moves.
//
// Layers 1..N from the surface down; z[0] is the surface elevation and z[j] the lower boundary of layer j
// (m). Rates are m/s (uptake, evaporation and river rates positive for the water they move), water
// contents m³/m³, thicknesses m. Like the hydraulic kernels these functions keep no state, allocate
// nothing and write only the arrays handed to them, so the column solver may call them per cell on any
// thread.
#pragma once

#include <cstdint>

#include "driver/submodel/flowtypes.h"
#include "tables/soiltable.h"
#include "unsatzone/column.h"

// ---------------------------------------------------------------- root water uptake

// Land-use values that shape the roots and their stress response.
struct RootUptakeParameters {
  double rootDist = 0;      // shape of the root density profile (0: density falls linearly with depth)
  double hReduDry = 0;      // suction (m) at which drought stress starts
  double tReduWet = 1;      // relative saturation at which wetness stress starts
  double limitReduWet = 0;  // uptake factor at saturation
};

// Distributes the transpiration demand T (m/s) of one vegetation layer over the rooted soil layers by the
// root density profile, reduces it where the soil is too dry or too wet (lost weight moves one layer down
// above the groundwater layer g, at most tripling that layer's weight), and offers the unmet part with the
// soil evaporation demand Es (m/s) to the layers down to evapMaxDepth (a layer with too little water above
// its residual content for both takes only the share not covered by vegetation). rootDepth (m) is raised to
// the first layer's thickness when smaller. Returns the number of rooted layers.
// Reads thickness, z, thetaSat, thetaRes and theta of the column; writes rootShare, uptake and evaporation of
// the layers treated and adds to extraction (uptake per layer, soil evaporation in element 0); weights is
// work space. With ice (m³/m³ per layer; null: none) the stress and the evaporation read each layer's liquid
// water, theta less its ice, as the water the layer holds: a frozen layer is as dry as its liquid water.
int RootWaterUptake(const SoilTableEntry& soil, const RootUptakeParameters& p, SoilColumn& c, int g,
                    double& rootDepth, double coverage, double T, double Es, double dt, double evapMaxDepth,
                    const double* ice = nullptr);

// One vegetation layer of a cell in a water sub-step.
struct VegetationUptake {
  bool present = false;          // land use valid at the cell
  RootUptakeParameters params;
  double rootDepth = 0;          // m (raised to the first layer's thickness by the uptake)
  double coverage = 0;           // 0..1
  double demand = 0;             // transpiration demand of the sub-step, mm
  double realTranspiration = 0;  // mm; may hold water already met from the pond, the uptake adds to it
};

// Sums of one water sub-step of the column uptake.
struct ColumnUptakeResult {
  double soilEvaporation = 0;          // mm
  double realTranspiration0 = 0;       // mm: the vegetation layers present plus soil evaporation
  double rootDepth = 0;                // m, deepest root depth of the cell
  int32_t deepestEvaporationLayer = 1;
  int32_t deepestRootLayer = 0;  // what the last vegetation layer's uptake reached (0 or less: none)
};

// Takes the water of every present vegetation layer veg[1..V] and the soil evaporation (demand in mm of
// the sub-step of dt seconds) out of the column. Roots below the groundwater table (layers deeper than
// groundwaterLevel) draw from the groundwater layer and the layers below it down to the deepest rooted
// layer, never below the water content at 3.45 m suction. No layer gives roots or evaporation water below
// its residual content, and a layer at or below it gives nothing: the uptake of a layer is never negative
// (roots never give water back). Every amount taken is booked once as transpiration or evaporation.
// The soil evaporates once per cell, through the lowest vegetation layer present. Lowers theta and fills
// uptake, evaporation, extraction and rootShare of the column. With ice (m³/m³ per layer, heat method 12; null:
// none) roots and evaporation take only liquid water: the stress reads it (RootWaterUptake), and each limit
// holds for the water beside the layer's ice.
ColumnUptakeResult ColumnRootUptake(const SoilTableEntry& soil, double groundwaterLevel, double soilEvaporationDemand,
                                    double evapMaxDepth, double dt, VegetationUptake* veg, int32_t V, SoilColumn& w,
                                    const double* ice = nullptr);

// ---------------------------------------------------------------- macropores

// Water input above the soil type's threshold (at most its macropore capacity) bypasses the matrix and
// fills the macropore layers (middles above MacroDepth) from the deepest one upward, each up to its free
// pore space and its capacity MacroCapacity·CapacityRedu^(depth of its middle). I is the input rate (m/s),
// lowered by what the macropores take; x = 1000·dt turns a rate into mm per sub-step. macroCapacity and
// macropore (m/s) of the column receive layers 1..N, theta rises. Returns the water taken in mm.
double MacroporeInfiltration(const SoilTableEntry& soil, double& I, double x, SoilColumn& c);

// ---------------------------------------------------------------- river exchange

// Settings of the river exchange shared by all cells.
struct RiverExchangeSettings {
  int32_t surfaceWaterInteraction = 0;  // 0 off, from 1 exfiltration into the river, from 2 also infiltration
  int32_t lakeModel = 0;                // flow control of the lake model: 0 none, 1 lake model
  int32_t tracers = 0;                  // 0..9
  double cellsize = 0;                  // m
};

// The river of one cell.
struct RiverCell {
  double depth = 0;                // m, river bed below the surface
  double width = 0;                // m
  double kolmation = 0;            // leakage coefficient of the bed, 1/s
  double groundwaterDistance = 0;  // m, negative below the surface
  bool lake = false;               // marked in the lake codes
  double pondingStorage = 0;       // mm
  // Record of the subbasin whose river the cell belongs to; null when the cell has no river link.
  const RiverExchangeRecord* record = nullptr;
  // River water the cell may still take (m³/s): its share of what the river offers in the soil sub-step,
  // less what it took in earlier water sub-steps. Fixed before the cell loop, so that which cell gets a
  // river's last litre never depends on the order in which threads reach the cells.
  double available = 0;
};

// Exchange of the cell's column with its river: a losing river (groundwater table at or below the bed)
// infiltrates, at most what its discharge still offers and the free pore space of the layers around the
// bed; a gaining river drains the layers between the table and the bed down to 3.45 m suction. Reads
// thickness, z, H, thetaSat, theta0 and thetaIter; fills riverIn / riverOut, the river concentrations and the
// totals (m/s per cell area).
void RiverExchange(const RiverExchangeSettings& s, const SoilTableEntry& soil, const RiverCell& cell, SoilColumn& c,
                   int g, double dt, double& infiltrationTotal, double& exfiltrationTotal);

// ---------------------------------------------------------------- external groundwater table

// Grids of the adoption of an external groundwater table (rows firstRow..lastRow, columns 1..ncols).
struct ExternalTableGrids {
  long firstRow = 1, lastRow = 0;
  int32_t ncols = 0;
  int32_t layers = 0;  // N
  double nodata = -9999;
  double** zone = nullptr;
  double** soilTypes = nullptr;  // entry of the soil table
  const SoilTableEntry* soilTable = nullptr;
  double** external = nullptr;  // "GWTableExtern", m; clipped to the column bottom
  double*** theta = nullptr;
  double*** geodeticHeads = nullptr;
  double** balance = nullptr;   // mm stored (+) or released (-) by the move
  double** level = nullptr;     // groundwater layer
  double** distance = nullptr;  // table relative to the surface, m
  double** baseflow = nullptr;
};

// Moves the groundwater table of every cell to the external table: a rising table saturates the layers it
// passes, a falling one drains them to the content at 3.45 m suction. Runs on the calling thread.
void ApplyExternalGroundwaterTable(const ExternalTableGrids& g);
