// Snow physics of one cell: rain/snow split, accumulation, melt and refreezing by the snow method code,
// the energy balance of the snow surface, the melt rule that turns melt into liquid water and outflow,
// snow days, snow age and albedo, and the seasonal factors of the day.
//
// Everything here is a plain function of a parameter struct and one cell's values. Nothing touches the
// grid registry, the control file or the log, so the snow model's step can call these functions from its
// parallel row loop and write the results back into its grids.
//
// Units: air temperatures in °C; snow and surface temperatures in K (0 °C = 273.16 K); storages, melt,
// outflow and sublimation in mm per step (1 mm of water = 1 kg/m²); energy fluxes in W/m².
#pragma once

#include "framework/calendar.h"
#include "framework/modelobject.h"  // kNodata

inline constexpr double kZeroCelsiusK = 273.16;

// Method groups of the snow method code.
constexpr bool IsEnergyBalanceMethod(int m) { return m == 5 || m == 6 || m == 7 || m == 11; }
constexpr bool IsDepositionMethod(int m) { return m == 7 || m == 9 || m == 10 || m == 11 || m == 13 || m == 14; }
constexpr bool IsSlideMethod(int m) { return m == 6 || m == 7 || m == 8 || m == 9 || m == 12 || m == 14; }
constexpr bool IsTemperatureIndexMethod(int m) { return m == 1 || m == 8 || m == 9 || m == 10; }
constexpr bool IsTemperatureWindMethod(int m) { return m == 2 || m == 12 || m == 13 || m == 14; }

// A seasonal factor varies as mean + halfRange × sin(...) over the year.
struct SeasonalRange {
  double mean = 0.0;
  double halfRange = 0.0;
  static constexpr SeasonalRange FromMinMax(double lo, double hi) { return {(lo + hi) / 2.0, (hi - lo) / 2.0}; }
};

// Settings of the snow model for the whole run: the values of [snow_model] (and the radiation factors of
// [ice_firn]), the time step and the switches that decide which inputs and couplings exist.
struct SnowParams {
  int method = 0;          // snow method code 1..14; any other code computes no melt and no refreezing
  double transzone = 0.0;  // °C, half width of the rain/snow transition
  double T0R = 0.0;        // °C, temperature of 50 % snow
  double T0 = 0.0;         // °C, melt threshold
  double CWH = 0.0;        // liquid water holding capacity, fraction of the solid storage
  double CRFR = 0.0;       // refreezing coefficient (codes 3 and 4)
  double C0 = 0.0;         // mm/(°C·day), degree-day factor
  double C1 = 0.0;         // mm/(°C·day), wind-free part of the temperature-wind factor
  double C2 = 0.0;         // mm/(°C·day) per m/s, wind part of the temperature-wind factor
  double z0 = 0.0;         // read with the settings, used by no computation
  double ALBsnow_min = 0.0;
  double ALBsnow_max = 0.0;
  double LWINcorr = 1.0;   // scaling of the incoming long-wave radiation
  double LWOUTcorr = 1.0;  // scaling of the outgoing long-wave radiation
  double EnBalScaling = 1.0;  // scaling of the energy balance of a melting surface
  SeasonalRange rmf;    // radiation melt factor, from RMFMIN/RMFMAX
  SeasonalRange asnow;  // radiation factor of snow on glaciers, from Asnow_min/Asnow_max
  SeasonalRange aice;   // radiation factor of ice, from Aice_min/Aice_max

  double dtMinutes = 60.0;    // model time step Δt in minutes
  double stepsPerDay = 24.0;  // spd = 1440/Δt

  bool heatTransfer = false;            // the soil model computes the heat transport (its flag)
  bool layeredSnow = false;             // the soil model keeps a layered snow pack
  bool surfaceTemperatureGrid = false;  // a measured "surfacetemperature" grid is bound
  bool correctionGrid = false;          // a radiation correction-factor grid is bound (codes 3 and 4)
  bool lakeModel = false;               // the lake model of the snow model is on

  void SetTimeStep(double minutes) {
    dtMinutes = minutes;
    stepsPerDay = 1440.0 / minutes;
  }
  // With the heat transport and the layered snow both on, the soil model keeps the snow temperature and
  // the refreezing of the cell's own cover; a second call (snow on the glacier part) is never coupled.
  bool LayersOwnSnowHeat(bool secondCall) const { return heatTransfer && layeredSnow && !secondCall; }
};

// The seasonal factors of one day, set at the start of a step.
struct SnowDayFactors {
  double rmf = 0.0;    // radiation melt factor of the day
  double asnow = 0.0;  // radiation factor of snow on glaciers
  double aice = 0.0;   // radiation factor of ice
};

// mean + halfRange × sin((d − 80) × 0.017214206), d the day of the year (1 on 1 January).
double SeasonalFactorOfDay(const SeasonalRange& range, long day, long month, long year);
inline double RadiationMeltFactorOfDay(const SnowParams& p, long day, long month, long year) {
  return SeasonalFactorOfDay(p.rmf, day, month, year);
}
inline double SnowRadiationFactorOfDay(const SnowParams& p, long day, long month, long year) {
  return SeasonalFactorOfDay(p.asnow, day, month, year);
}
inline double IceRadiationFactorOfDay(const SnowParams& p, long day, long month, long year) {
  return SeasonalFactorOfDay(p.aice, day, month, year);
}
SnowDayFactors SeasonalFactorsOfDay(const SnowParams& p, long day, long month, long year);

// Saturation vapour pressure over ice in hPa, T in °C.
double SaturationVapourPressureIce(double T);

// Ice-bulb temperature (°C) of air at T (°C) with vapour pressure ea (hPa) at the elevation z (m).
double IceBulbTemperature(double T, double ea, double z);

// The cell's inputs other than temperature and precipitation; only those of the method code are read.
struct SnowCellInput {
  double wind = 0.0;                 // m/s (every code but 1, 8, 9, 10)
  double vaporPressure = 0.0;        // hPa (code 4)
  double relHumidity = 0.0;          // fraction of 1 (energy balance)
  double cloudiness = 0.0;           // fraction of 1 (energy balance)
  double radiation = 0.0;            // aspect-corrected global radiation, Wh/m² per step (energy balance)
  double albedo = 0.0;               // fraction (energy balance)
  double elevation = 0.0;            // m (energy balance)
  double surfaceTemperature = 0.0;   // K, or °C when below 100 (when SnowParams::surfaceTemperatureGrid)
  double correctionFactor = 0.0;     // radiation correction factor (when SnowParams::correctionGrid)
  double depositionIndex = 0.0;      // extra snow per snow (deposition codes)
  double lakeCode = 0.0;             // lake code of the cell (when SnowParams::lakeModel)
  double pondingStorage = 0.0;       // ponding storage of the cell (when SnowParams::lakeModel)
};

// The precipitation of the cell in this step. P is the precipitation input (mm per step); snow and rain
// are the amounts of the split (mm per step), i.e. the cell's "snow_fraction" and "rain_fraction". A first
// call writes snow and rain and, for the deposition codes, raises P and snow by the deposition index; a
// second call (snow on the glacier part) uses the amounts as they are. `liquid` (0..P) is the part of P
// that reaches the cell as water whatever the air's temperature: irrigation, which is given on the ground
// or the crop and never falls as snow.
struct SnowPrecipitation {
  double P = 0.0;
  double snow = 0.0;
  double rain = 0.0;
  double liquid = 0.0;
};

// Splits P into snow and rain by the fraction s falling as snow; the liquid part is rain at any s.
inline void SplitPrecipitation(double s, SnowPrecipitation& pr) {
  const double falling = pr.P - pr.liquid;
  pr.snow = s * falling;
  pr.rain = (1.0 - s) * falling + pr.liquid;
}

// One snow storage pair with its energy-balance states, all in and out.
struct SnowCellState {
  double solid = 0.0;          // mm
  double liquid = 0.0;         // mm
  double total = 0.0;          // mm, solid + liquid after the computation
  double snowTemp = 0.0;       // K; nodata or 0 = unset
  double surfTemp = 0.0;       // K; nodata or 0 = unset
  double sublimation = 0.0;    // mm, positive loss ("snow_evaporation"); written only by energy-balance paths
  double energyBalance = 0.0;  // W/m²
};

// An amount for the layered snow pack of the soil model: weight × amount mm are added (positive) or
// taken (negative). The snow model hands them on, in order, with the cell's air temperature.
struct LayerTransfer {
  double weight;
  double amount;
};

// What a call gives besides the updated state. A result collects over the calls of a step: the fields are
// added to (transfers appended), so clear it before the first call.
struct SnowCellResult {
  static constexpr int kMaxTransfers = 8;
  double melt = 0.0;          // mm, potential melt × weight, summed over the calls
  double snowFraction = 0.0;  // fraction of the precipitation falling as snow (last call)
  double accumulated = 0.0;   // mm added to the storages by precipitation
  double sublimated = 0.0;    // mm taken from the solid storage by sublimation (negative: condensation)
  int transferCount = 0;
  LayerTransfer transfers[kMaxTransfers] = {};

  void AddTransfer(double weight, double amount) {
    if (transferCount < kMaxTransfers) transfers[transferCount++] = {weight, amount};
  }
};

// Fraction of the precipitation that falls as snow at T (°C): 1 up to T0R − transzone, 0 above
// T0R + transzone, linear in between.
double SnowFractionOfTemperature(const SnowParams& p, double T);
// The same, but 0 on a lake cell with ponding water (when the lake model is on).
double SnowFraction(const SnowParams& p, const SnowCellInput& in, double T);

// One weighted call for one storage pair: split, accumulation, melt and refreezing by the method code.
// T is the air temperature of this part of the step (°C), w its weight (1 for steps of at most 720
// minutes, else the night or day fraction). Returns the potential melt of this part of the step (mm:
// the rate-based melt × w; the energy-balance melt, which comes from the energy of this part, as it is),
// which the melt rule applies to the pair after the calls of the step.
double ComputeSnowCell(const SnowParams& p, const SnowDayFactors& day, const SnowCellInput& in, double T, double w,
                       bool secondCall, SnowPrecipitation& precip, SnowCellState& state, SnowCellResult& result);

// The air temperatures of a step: the day value and, for steps above 720 minutes, the night value with
// the day and night fractions of the step.
struct StepTemperature {
  double day = 0.0;    // °C, "temperature"
  double night = 0.0;  // °C, "temperature_night"
  double dayFraction = 1.0;
  double nightFraction = 0.0;
};

// The calls of one step for one storage pair: one call with the day temperature and weight 1 for steps
// of at most 720 minutes, otherwise the night call followed by the day call. Clears result first.
// Returns the summed melt (= result.melt).
double ComputeSnowCellStep(const SnowParams& p, const SnowDayFactors& day, const SnowCellInput& in,
                           const StepTemperature& temps, bool secondCall, SnowPrecipitation& precip,
                           SnowCellState& state, SnowCellResult& result);

// The melt rule, applied to a storage pair after the calls of a step with their summed melt M.
struct MeltRuleResult {
  double melt = 0.0;         // m, taken from the solid storage into the liquid one
  double outflow = 0.0;      // liquid water above the holding capacity, leaving the pair
  double meltOutflow = 0.0;  // the outflow when the pair melted (m > 0), else 0
};
MeltRuleResult ApplySnowMeltRule(double M, double CWH, double& solid, double& liquid);

// Snow-cover thresholds of the albedo: at the start of a cell and after the melt.
inline constexpr double kAlbedoSnowThresholdStart = 2.5;  // mm
inline constexpr double kAlbedoSnowThresholdEnd = 5.0;    // mm
// The albedo of a snow cover of the given age (days) at air temperature T (°C). Where the cover holds
// at most the threshold, the land-use albedo of the date applies instead.
double SnowCoverAlbedo(const SnowParams& p, double snowAgeDays, double T);
inline bool AlbedoOfLandUse(double storageTotal, double threshold) { return storageTotal <= threshold; }

// Snow days (1/spd while more than grids::kSnowCoverStorage mm lie) and snow age in days (0 after fresh snow
// on a snow cover).
void UpdateSnowDaysAndAge(const SnowParams& p, double T, double P, double storageTotal, double& daysSnow,
                          double& snowAgeDays);
