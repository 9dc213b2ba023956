// Physics of the TOPMODEL-type soil model and of its infiltration-excess model: the per-step water balance
// of one cell (root zone, inactive soil below it, drainage storage, interflow storage and the local
// saturation deficit), the per-step runoff of one subbasin (direct flow through its linear storage,
// interflow, TOPMODEL base flow and the delayed base flow), the Green-Ampt type infiltration excess of one
// cell, the slope-stability index and the conversions of the subbasin parameters. Plain functions of one
// cell's or subbasin's values: no registry, file or log access.
//
// Units: depths in mm, flows in mm per model step, the step length dt in minutes, root and soil depths
// in m. SB and SBia are relative contents (0..1) of the usable field capacity nFK and of the inactive
// capacity nFKia (both mm); SSP is the saturated share of the root zone.
#pragma once

#include <cmath>

namespace topmodel {

// Parameters of one subbasin as the step uses them (converted to the step length at set-up).
struct SubbasinParameters {
  double code = 0;     // zone code of the subbasin
  double m = 0;        // recession parameter of the saturated zone, mm (given in m)
  double Tkorr = 0;    // transmissivity scaling of the saturated zone
  double Kkorr = 0;    // scaling of the vertical drainage (unsaturated zone)
  double kElsQD = 0;   // storage constant of direct flow, minutes
  double SHmax = 0;    // capacity of the interflow storage, mm
  double kQI = 0;      // interflow factor exp(-dt / storage constant of interflow)
  double kElsQBB = 0;  // storage constant of the delayed base flow, minutes
  double alpha = 0;    // delayed base-flow recharge at zero deficit, mm per step
  double QBBini = 0;   // initial delayed base flow, mm per step
  double SUZini = 0;   // initial content of the interflow storage, mm
  double SDini = 0;    // initial saturation deficit as a multiple of nFK
  double Pgrenz = 0;   // input above which macropores bypass the root zone, mm per step
  double Rrueck = 0;   // reinfiltrating fraction
  double QDsnow = 0;   // share of the input under a snow cover that runs off directly
  double TImean = 0;   // mean topographic index of the subbasin
  double Q0 = 0;       // base flow at zero mean deficit, mm per step
};

// State of one subbasin, kept from step to step (QDin, QVmean and QBBin are the values of the step).
struct SubbasinState {
  double SDmean = 0;  // mean saturation deficit, mm
  double QD = 0;      // direct flow leaving the linear storage
  double QDin = 0;    // direct flow reaching the outlet in this step
  double QI = 0;      // interflow
  double QB = 0;      // base flow
  double QBB = 0;     // delayed base flow leaving its linear storage
  double QBBin = 0;   // recharge of the delayed base flow
  double QVmean = 0;  // vertical drainage into the saturated zone
};

// State of one cell, kept in the model's grids.
struct SoilCellState {
  double SD = 0;     // local saturation deficit, mm
  double SUZ = 0;    // drainage storage, mm
  double SIF = 0;    // interflow storage, mm
  double SB = 0;     // relative content of the root zone
  double SBold = 0;  // SB as this model left it in the previous step (before evapotranspiration)
  double SBia = 1;   // relative content of the inactive soil storage
  double nFKia = 0;  // capacity of the inactive soil storage, mm
  double SSP = 0;    // saturated share of the root zone
};

// What the step knows of a cell besides its state.
struct SoilCellInput {
  double nFK = 0;                 // usable field capacity of the root zone, mm
  double KS = 0;                  // saturated hydraulic conductivity, mm per step
  double TIoffset = 0;            // m * (topographic index - subbasin mean), mm
  double d = 0;                   // drainable porosity of the soil type
  double RD = 0;                  // root depth, m
  bool underSnow = false;         // more than 10 mm of solid snow lie on the cell
  double infiltrationExcess = 0;  // excess of the infiltration model, mm per step
};

// The flows of one cell in one step.
struct SoilCellFlows {
  double QD = 0;   // direct flow (includes snow direct flow and infiltration excess)
  double QI = 0;   // interflow
  double QV = 0;   // vertical drainage into the saturated zone
  double qbb = 0;  // recharge of the delayed base flow (method 2)
  double qs = 0;   // snow direct flow, taken from the water input
};

// The values the log reports when the capillary flux cannot be formed.
struct CapillaryFailure {
  double SSPneu = 0;
  double c = 0;
};

// A solid snow storage above this (mm) sends the share QDsnow of the input directly to the outlet.
inline constexpr double kSnowDirectFlowThreshold = 10.0;
// Below this deficit (mm) the root zone counts as saturated from below.
inline constexpr double kSaturatedDeficit = 0.1;
// Interflow storages of this capacity (mm) or less take no reinfiltration.
inline constexpr double kMinimumInterflowCapacity = 0.001;
// The root zone of a cell whose roots the permafrost thaw depth caps keeps at least the capacity of this
// depth (m): a root zone frozen to the top gives the rest to the soil below it, and takes it back by the
// ratio of depths once the ground thaws, which a depth of 0 would make impossible.
inline constexpr double kFrozenRootZoneDepth = 0.001;

// ---- parameter conversions (set-up)

// A storage constant given in hours as minutes; values below 0.001 h mean one hour.
inline double StorageConstantMinutes(double hours) { return hours >= 0.001 ? hours * 60.0 : 60.0; }
// The share of the interflow storage that stays in it over one step of dt minutes.
inline double InterflowFactor(double dt, double storageConstantMinutes) {
  return std::exp(-dt / storageConstantMinutes);
}
// The macropore threshold intensity per hour as an amount per step: intensities of short steps scale with
// the step length to the power 0.6.
inline double ThresholdPerStep(double pgrenz, double dt) { return pgrenz * std::pow(dt / 60.0, 0.6); }
// Base flow at zero mean deficit (mm per step) from the transmissivity scaling and the mean topographic
// index; the step length in minutes makes m/s into mm per step.
double BaseFlowAtZeroDeficit(double dt, double Tkorr, double TImean);
// Flow-time zone of a travel time in seconds: the number of steps it takes, at least 1 (a cell at the
// outlet arrives within the step).
inline double FlowTimeZone(double seconds, double dt) { return std::fmax(1.0, std::ceil(seconds / 60.0 / dt)); }

// ---- cell step

// The water balance of one soil cell in one step. `IN` is the water input (mm per step); the snow direct
// flow is taken out of it in place. The deficit starts from the subbasin mean and the cell's topographic
// offset, is changed by the capillary flux, and is what the cell adds to the subbasin's mean (returned in
// s.SD). Returns false, with the state as it was at that point and the values to report in `failure`, when
// the capillary flux would divide by a zero unsaturated share of the root zone.
bool SoilCellStep(const SubbasinParameters& p, bool delayedBaseFlow, double SDmean, const SoilCellInput& in,
                  double& IN, SoilCellState& s, SoilCellFlows& f, CapillaryFailure* failure);

// ---- subbasin step

// Weighted means over the subbasin's cells of this step's values.
struct SubbasinMeans {
  double QDin = 0;  // direct flow arriving at the outlet
  double QI = 0;    // interflow
  double QV = 0;    // vertical drainage
  double QBB = 0;   // delayed base-flow recharge
  double SD = 0;    // saturation deficit after the capillary fluxes
};

// Runoff of one subbasin from the means of its cells. Every value of the subbasin is mm over its whole
// area: glacier cells hold no soil and count in the means with 0, so the soil is the share `soilShare` of
// the subbasin (1 without glacier cells) and its own mean deficit is SDmean / soilShare, from which its
// TOPMODEL base flow comes. `qg` becomes the total runoff QD + QI + QB + QBB plus `glacierRunoff`, what
// the snow model's glacier storages give the subbasin in the step. A subbasin of glacier cells alone has no
// base flows and no deficit.
void SubbasinStep(const SubbasinParameters& p, bool delayedBaseFlow, double dt, const SubbasinMeans& means,
                  double soilShare, double glacierRunoff, SubbasinState& s, double& qg);
// The mean deficit of the soil of a subbasin whose mean deficit over its whole area is SDmean (mm).
inline double SoilDeficit(double SDmean, double soilShare) { return soilShare > 0 ? SDmean / soilShare : 0.0; }
// TOPMODEL base flow of a subbasin (mm over its whole area) from its mean deficit over its whole area.
inline double BaseFlow(const SubbasinParameters& p, double SDmean, double soilShare) {
  return soilShare > 0 ? soilShare * p.Q0 * std::exp(-SoilDeficit(SDmean, soilShare) / p.m) : 0.0;
}


// ---- infiltration excess

// Fillable porosity of a cell: the drainable porosity not taken by the drainage storage above the water
// table, plus the free part of the root zone spread over the root depth.
double FillablePorosity(double SD, double SUZ, double d, double SB, double nFK, double RD);

// Infiltration excess (mm per step) of a cell with fillable porosity na, suction psi (mm) and saturated
// conductivity KS (mm per step) for the input IN. The share P of the excess still reaches the soil
// through macropores: IN is lowered in place to what enters the soil. `marker` (0 or 1) tells whether the
// surface was saturated at the end of the previous step, and is updated.
double InfiltrationExcess(double na, double psi, double KS, double P, double& IN, double& marker);

// ---- slope stability

struct StabilityInput {
  double soilDepth = 0;       // D, m
  double slopeDegrees = 0;    // slope angle, degrees
  double frictionAngle = 0;   // internal friction angle, radians
  double wetDensity = 0;      // kg/m3
  double rootCohesion = 0;    // Pa
  double soilCohesion = 0;    // Pa
};

// Infinite-slope factor of safety with the saturated height of the soil column from the deficit SD (mm)
// and the drainable porosity d; -1 where it is not defined (no soil, no density, flat or vertical slope).
double SlopeStabilityIndex(double SD, double d, const StabilityInput& in);

}  // namespace topmodel
