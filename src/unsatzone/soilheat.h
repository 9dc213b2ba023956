// Soil heat transport with freezing and thawing in the soil column of one cell.
//
// The kernels work on the SoilColumn of the cell (column.h): soil layers 1..N from the surface down and,
// with the layered snow pack, the snow layers -Ns+1..0 above the soil. The top index a is the index just
// above the first layer treated; the kernels treat layers a+1..N. They keep no state, write only the
// column handed to them and allocate nothing, so the column solver can call them per cell on any thread.
//
// Of the column they read thickness, theta, thetaSat, thetaRes, solidConductivity and, for the heat carried
// by water, q and macropore; they work in the heat arrays (temperature, temperatureStart, temperatureNew, SE,
// dEdT, lambda, heatCapacity, deltaT, heatFlux, freezingThreshold and the tridiagonal system).
//
// Units: temperatures °C; thicknesses m; thermal conductivity W/(m K); volumetric heat capacity
// J/(m³ K); heat fluxes W/m², positive upward (heatFlux[j] crosses the lower boundary of layer j,
// heatFlux[a] the upper boundary of the first layer); water fluxes m/s, positive upward; time steps s.
//
// The water content θ of a layer is never changed here: freezing and thawing only move the split of θ
// into its liquid share v·θ and its ice share (1 - v)·θ, v (SE) coming from the freezing curve of the soil.
//
// Energy of a layer: its sensible heat and the latent heat of its ice, the ice being the freezable water
// (FreezableWater) times 1 - v. The apparent heat capacity of a heat step charges the latent heat at the
// slope of the freezing curve at the step's start; the snow layers always, and from method 12 on the soil
// layers too, are then placed on their freezing curve at the temperature that holds the energy the step
// brought (TemperatureOfEnergy), and the water that moves carries its heat: the latent heat of what
// freezes or thaws where it arrives or leaves (KeepLatentHeatOfMovedWater) and, from method 12 on, the
// sensible heat of its own temperature (CarryHeatWithWater). From method 12 on a layer's energy, a soil
// layer's or a snow layer's, counts its solid, its liquid water and its ice each at its own capacity
// (SoilLayerEnthalpy, TemperatureOfEnthalpy), as the water that moves, liquid, carries the liquid's.
#pragma once

#include <cstdint>

#include "tables/soiltable.h"
#include "unsatzone/column.h"

class unsatzonmodellklasse;

// Temperature or conductivity marking "not given" / an unoccupied snow layer.
inline constexpr double kHeatNoValue = -9999.0;
// Conductivity of the air in the pores, W/(m K).
inline constexpr double kAirConductivity = 0.0262;

// The settings of [heat_transfer] the heat transport uses.
struct SoilHeatParameters {
  int32_t method = 0;           // up to 10 explicit, 11 implicit, from 12 with heat carried by water
  double lamWater = 0.5562;     // W/(m K)
  double lamIce = 2.33;         // W/(m K)
  double cWater = 4187;         // J/(kg K)
  double cIce20 = 1940;         // J/(kg K) at -20 °C and below
  double cIce0 = 2090;          // J/(kg K) at 0 °C and above
  double latHeat = 334000;      // J/kg
  double rhoWater = 1000;       // kg/m³
  double factor = 1.22;         // scale of the freezing curve (temperature taken as a suction head)
  double seForStat = 0.5;       // liquid saturation below which a layer counts as frozen (thaw depth)
  double shortestStep = 60;     // s
  double longestStep = 1800;    // s
  double nFactorFreezing = 1.0;
  double nFactorThawing = 1.0;
};

// Heat method 12 (and the methods above it, should any come): the water carries its heat and the latent heat of
// what freezes or thaws where it arrives or leaves, ice and water keep their own heat capacities, and the
// water of a frozen soil layer moves as its liquid water (its suction, its conductivity, what roots and
// evaporation may take). Method 11 keeps the formulation it has.
inline constexpr bool IsHeatMethod12(int32_t method) { return method >= 12; }

// The heat settings of a constructed model.
SoilHeatParameters HeatParametersOf(const unsatzonmodellklasse& model);

// The cell a column kernel of the heat transport works on, besides the arrays of its column.
struct HeatCell {
  const SoilTableEntry* soil = nullptr;  // the cell's soil type (layers 1..N)
  const SoilTableEntry* snow = nullptr;  // snow-layer property record (layers -Ns+1..0 as its 1..Ns); may be null
  int32_t top = 0;                       // a: the index above the highest layer that takes part
};

// ---------------------------------------------------------------- per-layer kernels

// Thermal conductivity lambda[j] of layers a+1..N from the porosity φ (thetaSat), the water content θ, the
// liquid share v (SE) and the conductivity λs of the solid (solidConductivity); the unoccupied snow layers
// -Ns+1..a get kHeatNoValue. With noticeable air (φ - θ ≥ 0.01) a geometric mean of solid, water and ice
// weighted by their shares of the solid-water volume plus an arithmetic air term; practically saturated,
// the geometric mean over the whole volume.
void ThermalConductivity(SoilColumn& c, int a, double lamWater, double lamIce);

// Replaces dEdT[j] (the change of the liquid share per kelvin) by the apparent heat capacity of freezing,
// latHeat·rhoWater·f·dEdT (J/(m³ K)), f the layer's FreezableWater.
void LatentHeat(SoilColumn& c, int a, double latHeat, double rhoWater);

// The water of layer j that freezes and thaws with the temperature (m³/m³): in the soil the water above the
// residual content (0 at or below it); in a snow layer (j <= 0) all of it, since its ice is the snow, and the
// pack's update makes ice of all the water its liquid share leaves.
inline double FreezableWater(const SoilColumn& c, int j) {
  if (j <= 0) return c.theta[j];
  return c.theta[j] > c.thetaRes[j] ? c.theta[j] - c.thetaRes[j] : 0.0;
}

// Conductive fluxes heatFlux[a..N] at the temperatures. Top boundary temperature: Ts when Ts > kHeatNoValue,
// else nFactor·Ta; the bottom boundary is Tb. Each boundary lies half a layer from the layer centre.
void ConductiveHeatFluxes(SoilColumn& c, int a, double Tb, double Ta, double nFactor, double Ts);

// deltaT[j] = dt/(d[j]·C[j])·(F[j] - F[j-1]) for j = a+1..N; dt in whole seconds.
void TemperatureChange(SoilColumn& c, int a, int64_t dt);

// temperatureNew[j] += deltaT[j] for j = N..a+1. With bounds on, a layer may not overshoot the start
// temperatures (temperature) of its neighbours in the direction the fluxes across its top and bottom push it
// (the surface above the first layer: Ts when given, else Ta; Tb below the last).
void ApplyTemperatureChange(SoilColumn& c, int a, double Tb, double Ta, double Ts, bool bounds);

// Temperature of the water entering the column from above: the air temperature, or 0 °C where solid snow
// lies on the cell (melt water).
inline double InfiltrationWaterTemperature(double airTemperature, bool snowGrid, double solidSnow) {
  return snowGrid && solidSnow > 0 ? 0.0 : airTemperature;
}

// Backward-Euler step of the heat equation for layers a+1..N, solved by the Thomas algorithm in the
// tridiagonal arrays of the column: the top boundary at nFactor·Ts, the bottom at Tb, both half a layer
// away. The start temperatures are temperature; temperatureNew receives the solution.
void SolveTemperatureImplicit(SoilColumn& c, int a, double dt, double nFactor, double Ts, double Tb);

// One column's implicit heat step: the arguments of SolveTemperatureImplicit.
struct ImplicitHeatStep {
  SoilColumn* column = nullptr;
  int top = 0;  // a
  double dt = 0, nFactor = 1, Ts = 0, Tb = 0;
};

// The implicit heat steps of several columns at once, each column's system set up and solved with the
// operations SolveTemperatureImplicit carries out for it, in their order, so that every column gets what that
// gives it, bit for bit. A column's elimination is one chain of divisions, each waiting for the one before:
// the chains of up to kHeatSideBySide neighbouring columns alike (the same top index and number of layers) run
// side by side, another column's alone. HeatSteps of several columns solves through it, and the soil column
// step takes the heat steps of the cells of a row it steps together that way (SoilColumnSteps): four columns
// in step spend about an eighth less time in their heat steps than one after the other.
inline constexpr int kHeatSideBySide = 4;
void SolveTemperatureImplicit(const ImplicitHeatStep* steps, int count);

// Backward-Euler step of the heat the water of a water sub-step of dt seconds carries (method 12 and
// above), in the same tridiagonal system without conduction: water entering a layer (from above when the
// flux q across its top points down, from below when the flux across its bottom points up) comes at the
// temperature it brings: the layer above or below, Tb from below the column, waterTemperature from above
// the column. The water a layer lost, by the change of its water content since thetaSettled, left at the
// temperature the layer ends with. The water carries waterHeatCapacity (J/(m³ K)): the heat settings'
// rhoWater·cWater, with which the layers' capacities count their water, or the heat of the water passed on
// would be made or lost. Every layer's heat (capacity heatCapacity, which holds the water it has now) is its
// heat at its start temperature (that capacity less the water it gained) plus what came less what left, so
// that the heat of the water passed on is neither lost nor counted twice; temperatureNew receives the
// solution.
void CarryHeatWithWater(SoilColumn& c, int a, double dt, double Tb, double waterTemperature,
                        double waterHeatCapacity);

// ---------------------------------------------------------------- the column

// λs of every layer into solidConductivity: the soil type's DryThermalConduct for layers 1..N, the snow
// record's for the snow layers (when there is a record).
void FillSolidConductivity(const SoilTableEntry& soil, const SoilTableEntry* snow, SoilColumn& c);

// Liquid saturation SE, conductivity, latent and total heat capacity of layers top+1..N at the current
// temperatures. The soil type has the N layers of the column (the model accepts no other soil type on an
// active cell).
void MaterialState(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c);

// The n-factor: the land use's value for the date; when it is not given (below -9999) the land use's
// freezing (air below 0 °C) or thawing value; when that is not given either, the configured one.
double NFactor(double nFactorOfDate, double landuseFreezing, double landuseThawing, double airTemperature,
               const SoilHeatParameters& p);

// The snow surface as the top boundary of the soil heat transport (layered snow pack with snow on the
// cell, top index `top`). In: the snow energy balance E (W/m²) and surface temperature (K) of the snow
// model; out: the surface temperature Ts and the n-factor; E is lowered to the melt the lowest layer can take
// when only one snow layer lies on the soil. Reads thickness, theta, SE, lambda and temperature.
void SnowSurfaceBoundary(const SoilHeatParameters& p, int top, const SoilColumn& c, double airTemperature,
                         double surfTempK, double timeStepMinutes, double& energyBalance, double& Ts,
                         double& nFactor);

// The lower boundary of the column: a temperature (°C), or, where a heat-flux grid is given, a heat flux
// (W/m², positive upward) that the implicit scheme turns into the temperature half a layer below the last
// layer which lets that flux pass at the start temperature of the layer.
struct LowerBoundary {
  double temperature = 0;
  bool isFlux = false;
  double flux = 0;
};

// One explicit heat sequence below the top index a: fluxes, change over dt (whole seconds), application
// into temperatureNew.
void ExplicitHeatStep(SoilColumn& c, int a, double Tb, double Ta, double nFactor, double Ts, int64_t dt, bool bounds);

// Start of a cell: material state and the trial step over the whole soil step of S seconds; returns the
// number of heat steps H the step needs (the smallest count for which the top layer changes per heat step by
// at most a quarter of the air-to-top difference, not below the shortest step, never above the longest).
// The temperatures stay unchanged; temperatureStart receives them.
int HeatStepCount(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, double Tb, double Ta,
                  double nFactor, double Ts, double S);

// Heat conducted across the boundaries of the column over heat steps, J/m².
struct HeatBoundaryEnergy {
  double top = 0;     // entering through the top of the first layer
  double bottom = 0;  // leaving through the bottom of the last layer
};

// The temperature T at which a layer of water content theta, whose freezable water is `freezable` (m³/m³),
// holds the energy Q (J/m³) more than in a state at T0 with the ice ice0 (m³/m³), its ice on its freezing
// curve: Cs·(T - T0) - latent·(freezable·(1 - SE(T)) - ice0) = Q, with Cs the sensible heat capacity
// (J/(m³ K), positive) and latent = latHeat·rhoWater (J/m³). The energy grows with T, so there is one
// solution; `guess` starts the search. SE receives the liquid share at T. The curve is layer `layer` of
// `curve` (SaturationAtHead).
double TemperatureOfEnergy(const SoilTableEntry& curve, int layer, double theta, double freezable, double Cs,
                           double latent, double T0, double ice0, double Q, double guess, double& SE);

// The sensible heat of a unit of ice from 0 °C to T (J/kg, negative below 0 °C): the integral of the ice's
// capacity, cIce0 at 0 °C and above, cIce20 at -20 °C and below, linear between.
double IceHeat(const SoilHeatParameters& p, double T);

// The energy (J/m³) of a soil layer relative to its water liquid at 0 °C, its solid (capacity dry, J/(m³ K)),
// liquid water (theta - ice) and ice each at its own capacity at temperature T, less the latent heat of the
// ice: the energy that heat method 12 keeps through every exchange of heat and water. A snow layer's is the
// same with its ice as the ice (its solid, LayerDryHeat, is none).
double SoilLayerEnthalpy(const SoilHeatParameters& p, double dry, double theta, double ice, double T);

// The heat capacity of the solid of layer `layer` of a soil type or snow record besides its water (J/(m³ K)):
// DryHeatCapacity times DryDensity; none for a snow type, whose dry snow is its ice (as SensibleHeatCapacity
// counts it).
inline double LayerDryHeat(const SoilTableEntry& entry, int layer) {
  return entry.snowType ? 0.0 : entry.DryHeatCapacity[size_t(layer)] * entry.DryDensity[size_t(layer)];
}

// The temperature at which layer `layer` of `soil` (a soil type or the snow record), water content theta,
// freezable water `freezable`, its ice on its freezing curve (freezable times 1 - SE), holds the energy Q
// (SoilLayerEnthalpy with LayerDryHeat, J/m³); `guess` starts the search, SE receives the liquid share there.
// The energy grows with T (the heat that freezes a unit of water at T, latHeat + cWater·T - IceHeat(T), stays
// positive to far below any winter).
double TemperatureOfEnthalpy(const SoilHeatParameters& p, const SoilTableEntry& soil, int layer, double theta,
                             double freezable, double Q, double guess, double& SE);

// The freezing curve (table entry and its layer) of column layer j: the soil type's, or the snow record's.
struct LayerCurve {
  const SoilTableEntry* entry;
  int layer;
};
inline LayerCurve CurveOf(const HeatCell& cell, const SoilColumn& c, int j) {
  return j >= 1 ? LayerCurve{cell.soil, j} : LayerCurve{cell.snow, j + c.snowLayers};
}

// Layers first..last are at rest with their freezing curves: their water content and ice are noted
// (thetaSettled, iceSettled) as the state that later water movements are measured from.
void NoteSettled(SoilColumn& c, int first, int last);

// Layers first..last whose water content moved away from the noted one (water leaves and arrives liquid, at
// the layer's temperature) take the temperature that keeps their energy on their freezing curve: water
// arriving in a frozen layer freezes there as its latent heat warms it, water leaving one takes its liquid
// share with it and the layer cools. Where `added` is given, the added[j]·toMetres m of water that came
// into layer j from outside the column came at addedTemperature. SE follows; the new state is noted.
void KeepLatentHeatOfMovedWater(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int first,
                                int last, const double* added = nullptr, double toMetres = 0,
                                double addedTemperature = 0);

// After CarryHeatWithWater (capacities and liquid shares of MaterialState at the water contents now): every
// layer first..last takes the temperature on its freezing curve that holds the energy of its noted state,
// the latent heat of the water that came or went and the heat the water carried (temperatureNew less
// temperature, times the capacity). SE follows; the new state is noted.
void KeepCarriedHeat(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int first, int last);

// The temperature below the column: the lower boundary's, or where it is a heat flux, the one half a layer
// below the last layer that lets the flux pass (conductivity lambda of the last layer).
double LowerBoundaryTemperature(const LowerBoundary& lower, const SoilColumn& c);

// `count` heat steps of stepSeconds each (at least one): material state, then the explicit sequence with
// bounds (method up to 10) or the implicit solve (11 and above); temperature holds the result. After each
// step the snow layers, and from method 12 on the soil layers, take the temperature on their freezing curve
// that holds the energy the step brought them (the apparent capacity took the latent heat at the slope of
// the curve at the step's start), with SE at that temperature. The heat conducted across the boundaries is
// added to `energy` when given (at the temperatures the scheme takes the fluxes at: the start of each step
// for the explicit, its end for the implicit scheme).
void HeatSteps(const SoilHeatParameters& p, const HeatCell& cell, SoilColumn& c, int count, double stepSeconds,
               const LowerBoundary& lower, double Ta, double nFactor, double Ts, HeatBoundaryEnergy* energy = nullptr);

// One column of heat steps taken side by side with its neighbours: the arguments of HeatSteps.
struct HeatStepsOfColumn {
  HeatCell cell;
  SoilColumn* column = nullptr;
  const LowerBoundary* lower = nullptr;
  double nFactor = 1, Ts = 0;
  HeatBoundaryEnergy* energy = nullptr;
};

// HeatSteps of an implicit method (11 and above) for up to kHeatSideBySide columns, `steps` steps of
// stepSeconds each: every column gets what HeatSteps gives it, bit for bit, and the systems of the columns
// alike are solved side by side (SolveTemperatureImplicit of several columns).
void HeatSteps(const SoilHeatParameters& p, const HeatStepsOfColumn* columns, int count, int steps,
               double stepSeconds);

// Freezing threshold of every soil layer 1..N into freezingThreshold (index 0 a copy of layer 1): the
// temperature at which the liquid saturation of the soil's freezing table falls to seForStat.
void FreezingThresholds(const SoilTableEntry& soil, double seForStat, SoilColumn& c);

// Thaw depth (m, the elevation of the thaw front minus the surface elevation, 0 when none) of a column with
// layer temperatures temperature[1..N], geodetic heads z[0..N], thresholds freezingThreshold and lower
// boundary Tb.
double ThawDepth(const SoilColumn& c, double Tb);

// Summed thickness (m) of the frozen layers at or below the groundwater layer g whose top lies below the
// thaw depth.
double FrozenSoilInGroundwater(const SoilColumn& c, int g, double thawDepth);
