// Soil heat transport with freezing and thawing in the soil column of one cell.
//
// The kernels work on the column arrays of one cell, indexed by layer: soil layers 1..n from the surface
// down and, with the layered snow pack, the snow layers -Ns+1..0 above the soil. A pointer handed to a
// kernel addresses layer j as p[j] (the caller's storage starts at p - Ns). The top index a is the index
// just above the first layer treated; the kernels treat layers a+1..n. They keep no state, write only the
// arrays handed to them and allocate nothing, so the column solver can call them per cell on any thread.
//
// Units: temperatures °C; thicknesses m; thermal conductivity W/(m K); volumetric heat capacity
// J/(m³ K); heat fluxes W/m², positive upward (F[j] crosses the lower boundary of layer j, F[a] the upper
// boundary of the first layer); water fluxes m/s, positive upward; time steps s.
//
// The water content θ of a layer is never changed here: freezing and thawing only move the split of θ
// into its liquid share v·θ and its ice share (1 - v)·θ, v coming from the freezing curve of the soil.
#pragma once

#include <cstdint>
#include <vector>

#include "tables/soiltable.h"

class unsatzonmodellklasse;

// Temperature or conductivity marking "not given" / an unoccupied snow layer.
inline constexpr double kHeatNoValue = -9999.0;
// Conductivity of the air in the pores, W/(m K).
inline constexpr double kAirConductivity = 0.0262;
// Volumetric heat capacity of the water carried by the water fluxes, J/(m³ K).
inline constexpr double kWaterVolumetricHeatCapacity = 4187000.0;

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

// The heat settings of a constructed model.
SoilHeatParameters HeatParametersOf(const unsatzonmodellklasse& model);

// ---------------------------------------------------------------- per-layer kernels

// Thermal conductivity λ[j] of layers a+1..n from the porosity φ, the water content θ, the liquid share v
// and the conductivity λs of the solid; the unoccupied snow layers lowest..a get kHeatNoValue. With
// noticeable air (φ - θ ≥ 0.01) a geometric mean of solid, water and ice weighted by their shares of the
// solid-water volume plus an arithmetic air term; practically saturated, the geometric mean over the
// whole volume.
void ThermalConductivity(int a, int n, int lowest, double* lambda, const double* porosity, const double* theta,
                         const double* liquidFraction, const double* solidConductivity, double lamWater,
                         double lamIce);

// Replaces c[j] (the change of the liquid share per kelvin) by the apparent heat capacity of freezing,
// latHeat·rhoWater·(θ - θres)·c (J/(m³ K)); 0 at or below θres.
void LatentHeat(int a, int n, const double* theta, const double* thetaRes, double* c, double latHeat,
                double rhoWater);

// Conductive fluxes F[a..n]. Top boundary temperature: Ts when Ts > kHeatNoValue, else nFactor·Ta; the
// bottom boundary is Tb. Each boundary lies half a layer from the layer centre.
void ConductiveHeatFluxes(int a, int n, double* F, const double* lambda, const double* thickness, const double* T,
                          double Tb, double Ta, double nFactor, double Ts);

// ΔT[j] = dt/(d[j]·C[j])·(F[j] - F[j-1]) for j = a+1..n; dt in whole seconds.
void TemperatureChange(int a, int n, double* dT, const double* F, const double* thickness,
                       const double* heatCapacity, int64_t dt);

// T[j] += ΔT[j] for j = n..a+1. With bounds on, a layer may not overshoot the start temperatures T0 of its
// neighbours in the direction the fluxes across its top and bottom push it (the surface above the first
// layer: Ts when given, else Ta; Tb below the last).
void ApplyTemperatureChange(int a, int n, double* T, const double* T0, const double* dT, const double* F, double Tb,
                            double Ta, double Ts, bool bounds);

// Work arrays of the tridiagonal system, indexed like the column.
struct TridiagonalWork {
  double* lower;  // coupling to the layer above
  double* diag;
  double* upper;  // coupling to the layer below
  double* rhs;
};

// Water that carries heat into the layers (method 12 and above); null pointers mean none.
struct HeatAdvection {
  const double* waterFlux = nullptr;  // q[j] across the lower boundary of layer j, m/s, positive upward
  const double* macropore = nullptr;  // macropore infiltration into layer j, m/s, positive
  double waterTemperature = 0;        // temperature of the water entering from above, °C
};

// Temperature of the water entering the column from above: the air temperature, or 0 °C where solid snow
// lies on the cell (melt water).
inline double InfiltrationWaterTemperature(double airTemperature, bool snowGrid, double solidSnow) {
  return snowGrid && solidSnow > 0 ? 0.0 : airTemperature;
}

// Backward-Euler step of the heat equation for layers a+1..n, solved by the Thomas algorithm: the top
// boundary at nFactor·Ts, the bottom at Tb, both half a layer away. From method 12 on, water entering a
// layer (from above when the flux across its top points down, from below when the flux across its bottom
// points up, and macropore water) mixes in at the temperature it brings: the layer above or below, Tb
// from below the column, the water temperature from above the column. T0 are the start temperatures, T
// receives the solution (it may be T0).
void SolveTemperatureImplicit(int a, int n, const double* lambda, const double* heatCapacity, double dt,
                              double nFactor, double Ts, double Tb, const double* thickness, const double* T0,
                              const TridiagonalWork& work, double* T, int32_t method, const HeatAdvection& water);

// ---------------------------------------------------------------- the column

// Per-layer arrays of one cell's column, addressed by layer index (-Ns..n). The caller owns the storage
// (per-row work arrays); the column functions read the first group and write the second.
struct SoilHeatColumn {
  int n = 0;           // soil layers
  int snowLayers = 0;  // Ns
  int top = 0;         // a: the index above the highest layer that takes part
  const SoilTableEntry* soil = nullptr;  // the cell's soil type (layers 1..n)
  const SoilTableEntry* snow = nullptr;  // snow-layer property record (layers -Ns+1..0 as its 1..Ns)
  const double* thickness = nullptr;
  const double* theta = nullptr;
  const double* thetaSat = nullptr;
  const double* thetaRes = nullptr;
  const double* solidConductivity = nullptr;  // DryThermalConduct of the layer
  double* temperature = nullptr;
  double* temperatureStart = nullptr;
  double* temperatureNew = nullptr;
  double* SE = nullptr;    // liquid saturation 0..1
  double* dEdT = nullptr;  // change of SE per kelvin, then the latent heat capacity
  double* lambda = nullptr;
  double* heatCapacity = nullptr;
  double* deltaT = nullptr;
  double* heatFlux = nullptr;
  TridiagonalWork tri{};
};

// Storage for the arrays of SoilHeatColumn, sized once (per row of the parallel loop) and reused.
class SoilHeatWorkspace {
public:
  void Resize(int snowLayers, int n);
  // Points the column's arrays into this storage (thickness, θ, θsat, θres and the solid conductivity
  // stay with the caller).
  void Bind(SoilHeatColumn& column);
  // The solid conductivity array of the workspace, filled by FillSolidConductivity.
  double* SolidConductivity() { return Layer(kSolid); }

private:
  enum Array { kSolid, kT, kTStart, kTNew, kSE, kdEdT, kLambda, kC, kdT, kF, kLower, kDiag, kUpper, kRhs, kCount };
  double* Layer(int which) { return storage_.data() + size_t(which) * size_t(stride_) + size_t(snowLayers_); }
  std::vector<double> storage_;
  int snowLayers_ = 0, stride_ = 0;
};

// λs of every layer: the soil type's DryThermalConduct for layers 1..n, the snow record's for the snow
// layers.
void FillSolidConductivity(const SoilTableEntry& soil, const SoilTableEntry* snow, int snowLayers, int n,
                           double* solidConductivity);

// Liquid saturation, conductivity, latent and total heat capacity of layers top+1..n at the current
// temperatures. The soil type has the n layers of the column (the model accepts no other soil type on an
// active cell).
void MaterialState(SoilHeatColumn& c, const SoilHeatParameters& p);

// The n-factor: the land use's value for the date; when it is not given (below -9999) the land use's
// freezing (air below 0 °C) or thawing value; when that is not given either, the configured one.
double NFactor(double nFactorOfDate, double landuseFreezing, double landuseThawing, double airTemperature,
               const SoilHeatParameters& p);

// The snow surface as the top boundary of the soil heat transport (layered snow pack with snow on the
// cell). In: the snow energy balance E (W/m²) and surface temperature (K) of the snow model; out: the
// surface temperature Ts and the n-factor; E is lowered to the melt the lowest layer can take when only
// one snow layer lies on the soil.
void SnowSurfaceBoundary(const SoilHeatColumn& c, const SoilHeatParameters& p, double airTemperature,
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

// One explicit heat sequence: fluxes, change over dt (whole seconds), application into temperatureNew.
void ExplicitHeatStep(SoilHeatColumn& c, double Tb, double Ta, double nFactor, double Ts, int64_t dt, bool bounds);

// Start of a cell: material state and the trial step over the whole soil step of S seconds; returns the
// number of heat steps H the step needs (the smallest count for which the top layer changes per heat step by
// at most a quarter of the air-to-top difference, not below the shortest step, never above the longest).
// The temperatures stay unchanged; temperatureStart receives them.
int HeatStepCount(SoilHeatColumn& c, const SoilHeatParameters& p, double Tb, double Ta, double nFactor, double Ts,
                  double S);

// `count` heat steps of stepSeconds each (at least one): material state, then the explicit sequence with
// bounds (method up to 10) or the implicit solve (11 and above); temperature holds the result.
void HeatSteps(SoilHeatColumn& c, const SoilHeatParameters& p, int count, double stepSeconds,
               const LowerBoundary& lower, double Ta, double nFactor, double Ts, const HeatAdvection& water);

// Freezing threshold of every soil layer 1..n (index 0 a copy of layer 1): the temperature at which the
// liquid saturation of the soil's freezing table falls to seForStat.
void FreezingThresholds(const SoilTableEntry& soil, int n, double seForStat, double* Tf);

// Thaw depth (m, the elevation of the thaw front minus the surface elevation, 0 when none) of a column with
// layer temperatures T[1..n], geodetic heads z[0..n] and lower boundary Tb.
double ThawDepth(int n, const double* T, const double* z, const double* Tf, double Tb);

// Summed thickness (m) of the frozen layers at or below the groundwater layer g whose top lies below the
// thaw depth.
double FrozenSoilInGroundwater(int n, int g, const double* T, const double* z, const double* Tf, double thawDepth);
