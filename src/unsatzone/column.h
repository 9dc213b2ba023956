// The soil column of one cell as every kernel of the unsaturated zone sees it: one set of per-layer arrays,
// addressed by layer index j from -Ns (the highest snow layer of the layered snow pack) to N + 1 (one spare
// below the deepest soil layer N). Soil layers are 1..N from the surface down; with the layered snow pack the
// snow layers take -Ns+1..0 above the soil. Index 0 also carries the surface values where a layer value of
// the surface is needed: z[0] the surface elevation, q[0] the flux through the surface.
//
// Units: thicknesses, heights and heads m; water contents m³/m³; water fluxes m/s, positive upward (q[j]
// crosses the lower boundary of layer j); uptake, evaporation, river and baseflow rates m/s positive for the
// water they move; temperatures °C; heat fluxes W/m², positive upward.
//
// The storage is allocated once (per row of the cell loop, or per thread) and reused by every cell, so the
// kernels that work on a column never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct RetentionTable;

struct SoilColumn {
  int32_t layers = 0;      // N
  int32_t snowLayers = 0;  // Ns

  // ---- layer properties of the cell
  double* thickness = nullptr;
  double* z = nullptr;  // height of the lower boundary of each layer, z[0] the surface
  double* thetaSat = nullptr;
  double* thetaRes = nullptr;
  double* ksat = nullptr;  // saturated conductivity, m/s (a work copy the flux kernel may lower)

  // ---- water contents
  double* theta = nullptr;      // current water content (the latest flux balance during the iteration)
  double* theta0 = nullptr;     // at the start of the flow of the water sub-step
  double* thetaIter = nullptr;  // relaxed iterate the heads and conductivities come from
  double* thetaWork = nullptr;  // trial contents of the redistribution; drained contents of the table steps
  double* liquid = nullptr;     // unfrozen share of the water; null: all liquid (no heat transport)
  // The flow reads a layer's suction at the water content times suctionFactor less suctionIce, and its
  // conductivity at the smaller of the water content and iceFactor: without heat carried by water the ice is
  // a share of the water (suctionFactor = iceFactor, iceHeld = suctionIce = 0); with it the ice stays in place
  // while the water moves (suctionFactor = 1, iceHeld the ice in m³/m³, iceFactor following the water
  // content). A snow layer's suction is then that of its liquid water in the pores of its ice (suctionIce =
  // iceHeld); the liquid water of a frozen soil layer stands at the suction its temperature gives it, or at
  // the suction of its whole water content where that is higher (suctionIce = 0). That temperature is the one
  // the layer takes once the water the flow brings or takes has frozen or thawed, so the suction falls as
  // the layer gains water: suctionFloor - floorSlope·θ (m; floorSlope in m per unit of water content), not
  // below 0; suctionFloor is 0 where the layer holds no ice or its ice has no effect. Such a layer (suctionFloor
  // above 0) conducts as that liquid water: its conductivity is read at the water content its retention curve
  // holds at that suction, iceFactor left aside.
  double* iceFactor = nullptr;
  double* suctionFactor = nullptr;
  double* iceHeld = nullptr;
  double* suctionIce = nullptr;
  double* suctionFloor = nullptr;
  double* floorSlope = nullptr;

  // ---- heads and fluxes
  double* psi0 = nullptr;  // suction at theta0, kept from the first iteration
  double* H = nullptr;     // hydraulic head
  double* q = nullptr;     // flux across the lower boundary
  double* D = nullptr;     // lateral outflow: interflow and tile drainage
  // The drains' water in D[drainage layer] (m/s), where the drains lie above the groundwater layer (the
  // layer's interflow is the rest of it); at and below the table D is the drains' water alone. The limiting
  // of a flux never cuts the drains' water, and a cut of the layer's lateral outflow falls on its interflow
  // first.
  double tileRate = 0;
  double* riverIn = nullptr;   // infiltration from the river
  double* riverOut = nullptr;  // exfiltration into the river
  double* inflowBelow = nullptr;  // groundwater fed into each layer from below; [0] what rose to the surface
  double* baseflowOut = nullptr;  // water drained from each layer by the baseflow
  double* qFree = nullptr;        // q of the Picard iterate before it was limited
  double* DFree = nullptr;        // D of the Picard iterate before it was limited
  // The relaxed water content of the previous Picard iteration and its residual (the raw value less it):
  // the secant step of the relaxation where the residual changes sign (UpdateWaterContent).
  double* iterBefore = nullptr;
  double* residualBefore = nullptr;

  // ---- roots, evaporation and macropores
  double* uptake = nullptr;       // root water uptake
  double* evaporation = nullptr;  // soil evaporation
  double* extraction = nullptr;   // real evapotranspiration per layer, [0] the soil evaporation
  double* rootShare = nullptr;    // rooted part of each layer over the root depth
  double* weights = nullptr;      // work space of the uptake
  double* macroCapacity = nullptr;  // macropore capacity, m/s
  double* macropore = nullptr;      // macropore infiltration, m/s

  // ---- heat
  double* solidConductivity = nullptr;  // W/(m K) of the solid
  double* temperature = nullptr;
  double* temperatureStart = nullptr;
  double* temperatureNew = nullptr;
  double* SE = nullptr;    // liquid saturation 0..1
  double* dEdT = nullptr;  // change of SE per kelvin, then the latent heat capacity
  double* lambda = nullptr;
  double* heatCapacity = nullptr;  // J/(m³ K)
  double* deltaT = nullptr;
  double* heatFlux = nullptr;
  double* freezingThreshold = nullptr;  // temperature below which a layer counts as frozen (thaw depth)
  double* triLower = nullptr;  // the tridiagonal system of the implicit heat step
  double* triDiag = nullptr;
  double* triUpper = nullptr;
  double* triRhs = nullptr;
  // The inputs of each layer's latest thermal conductivity (porosity, water content, liquid share, solid
  // conductivity) and the water and ice conductivities it was taken with: a layer whose lambda is kept
  // (lambdaKept[j] != 0) and whose inputs are all unchanged keeps its lambda.
  double* lambdaPorosity = nullptr;
  double* lambdaTheta = nullptr;
  double* lambdaLiquid = nullptr;
  double* lambdaSolid = nullptr;
  int32_t* lambdaKept = nullptr;
  double lambdaOfWater = 0, lambdaOfIce = 0;
  // The water content and the ice (m³/m³) of each layer when its temperature and liquid share last agreed
  // with its freezing curve: water that moves later is liquid, so the ice it leaves behind shows what
  // freezing or thawing the water that came or went owes in latent heat.
  double* thetaSettled = nullptr;
  double* iceSettled = nullptr;

  // ---- tracer transport work
  double* storageRate = nullptr;
  double* outflowFactor = nullptr;
  double* interflowScaled = nullptr;
  double* baseflowScaled = nullptr;
  double* riverOutScaled = nullptr;
  double* qScaled = nullptr;

  // Tracer concentrations 1..9 of the river water entering the column.
  double riverConcentration[10] = {};

  // Per layer the interval of the water-content table in which its latest look-up of a suction, and that
  // of a relative conductivity, fell: the next look-up of the layer on the same curve tries it first (a hint
  // only; 0 before the first). The two curves are read at different water contents (the conductivity at the
  // mean of the sub-step, the suction at the iterate and at trial contents), so one hint for both would
  // send many look-ups after one on the other curve to the full search.
  int32_t* suctionInterval = nullptr;
  int32_t* conductivityInterval = nullptr;
  // Per layer the tables its curves are read from (the soil type's layer, or the snow record's), taken
  // once per cell so that the flow's look-ups need not find them each time.
  const RetentionTable** curves = nullptr;
  // Per interface: a flux next to it changed after it was limited (the flux kernel's work).
  int32_t* limitStale = nullptr;
  // Per layer, in an iteration taken again with its swinging cuts held: an iterate drove the layer below its
  // residual water content, and its outflows were cut (RedistributeSaturationExcess); cleared before such an
  // iteration starts.
  int32_t* heldAtFloor = nullptr;
  // Per interface, over the Picard iterates of a water sub-step (the flux kernel's, cleared where they start:
  // the swings tracked over the last iterates before max_iterations, the holds of an iteration taken again):
  // how the limiting left the flux in the last iterate (LimitCase), how often it passed between cut and free,
  // and the shares of the free flux and interflow of the latest cut.
  int32_t* limitCase = nullptr;
  int32_t* limitSwitches = nullptr;
  double* limitShareQ = nullptr;
  double* limitShareD = nullptr;
  // Per layer: its outflows were cut below its residual water content in the latest Picard iterate that
  // tracks swings (RedistributeSaturationExcess writes it for the layers it treats).
  int32_t* floorCut = nullptr;
  // Per interface and per layer, over the Picard iterates of a water sub-step: how many iterates in a row the
  // limiting of the interface (limitRun) and the cut of the layer below its residual content (floorRun) passed
  // from cut to free or back, and how the latest iterate left them (floorCase: 1 cut, 2 not); and, for an
  // iteration taken again with its swinging cuts held, which of them swing (bit kSwingInterface for the
  // interface below the layer, kSwingFloor for the layer's cut).
  int32_t* limitRun = nullptr;
  int32_t* floorRun = nullptr;
  int32_t* floorCase = nullptr;
  int32_t* swinging = nullptr;
};

inline constexpr int32_t kSwingInterface = 1;
inline constexpr int32_t kSwingFloor = 2;

// Owns the arrays of one SoilColumn sized for N soil and Ns snow layers; `column` points into it. Every array
// starts zeroed; `liquid` stays null until heat transport points it at its unfrozen shares.
class ColumnStorage {
public:
  ColumnStorage(int32_t layers, int32_t snowLayers);
  ColumnStorage(const ColumnStorage&) = delete;
  ColumnStorage& operator=(const ColumnStorage&) = delete;
  SoilColumn column;
  // The array of unfrozen shares, for a heat transport that hands them to the flow.
  double* LiquidShares() { return liquid_; }

private:
  std::vector<double> storage_;
  std::vector<int32_t> intervals_, kept_, stale_, held_, limitCase_, limitSwitches_;
  std::vector<int32_t> floorCut_, limitRun_, floorRun_, floorCase_, swinging_;
  std::vector<int32_t> conductivityIntervals_;
  std::vector<const RetentionTable*> curves_;
  double* liquid_ = nullptr;
};
