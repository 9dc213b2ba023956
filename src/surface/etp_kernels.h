// Physics of potential evapotranspiration per cell: clear-sky and corrected global radiation, relative
// sunshine duration and cloudiness, Penman-Monteith per vegetation layer and part of the step, and the
// HAMON, WENDLING and HAUDE formulas. Plain functions of the parameter record and one cell's values: no
// registry, file or log access, so the cell loop of the model and the tests call the same code.
//
// Units: temperatures °C, vapour pressures and air pressure hPa, radiation Wh/m² per step, evaporation
// mm per step, resistances s/m, roughness lengths m, time interval minutes.
#pragma once

#include <cmath>
#include <cstdint>

namespace etp {

enum Method : int32_t { kPenmanMonteith = 1, kHamon = 2, kWendling = 3, kHaude = 4 };

// The physical constants of the model. sigmaDt depends on the time interval and is set with it.
struct Constants {
  double standardPressure = 1013.0;                 // hPa
  double baroHeight = 7991.0, baroPerKelvin = 29.33;  // barometric height terms: m, m/K
  double kelvin = 273.15;
  double emissivityA = 0.48, emissivityB = 0.065;   // net longwave emissivity 0.48 - 0.065·sqrt(e_a)
  double latentWhA = 694.67, latentWhB = 0.6589;    // latent heat in Wh/m² per mm: 694.67 - 0.6589·T
  double dayNetShare = 0.9;                         // share of net radiation available by day
  double magnusA = 237.3, magnusB = 17.26, magnusSlope = 25029.0;  // slope of the saturation curve
  double latentKjA = 2500.8, latentKjB = 2.372;     // latent heat in kJ/kg: 2500.8 - 2.372·T
  double psychrometer = 1.6158;
  double aeroHigh = 25.0, aeroWind = 0.54, aeroHeight = 20.0, aeroLow = 4.72;  // aerodynamic resistance
  double nightStomata = 0.0004;
  double canopyLight = 0.6;
  double logCanopyLight = std::log(0.6);  // ln of canopyLight, for the light passing the leaves
  double airDensity = 0.216876;  // ρ·c_p/(γ·λ) form of the aerodynamic term, per hPa and K
  double secondsPerMinute = 60.0;
  double sigmaDt = 0;  // Stefan-Boltzmann constant times the time interval in hours
};

// The settings of [evapotranspiration] and what is derived from them once.
struct Parameters {
  int32_t method = kPenmanMonteith;
  int32_t layers = 1;     // vegetation layers n
  double timeStep = 60;   // minutes
  // Monthly tables with index 0 = December and 13 = January around 1..12, so that the interpolation
  // runs across the year's end.
  double pec[14] = {};        // HAMON factor
  double fh[14] = {};         // HAUDE factor
  double amplitude[14] = {};  // daily temperature amplitude, K
  double fk = 0;              // WENDLING coast factor
  double c[4] = {};           // relative global radiation as a cubic of the relative sunshine duration
  double cs[4] = {};          // relative sunshine duration as a cubic of the relative global radiation
  double r0 = 0;              // at and below this relative radiation the sunshine duration is 0
  double tauA = 0, tauB = 0;  // clear-sky transmissivity over the year
  double zA = 1;              // height scale of the temperature amplitude, m
  double fracDay = 0.5, fracNight = 0.5, variability = 0;
  double openWaterAlbedo = 0, openWaterZ0 = 0;  // lake cells
  Constants k;
};

// Which optional meteorological inputs exist.
struct AvailableInputs {
  bool pressure = false;
  bool radiation = false;  // net or global radiation
  bool netRadiation = false;
  bool sunshine = false;
  bool humidity = false;
  bool vapour = false;
};

// ---------------------------------------------------------------- small formulas

// Saturation vapour pressure over water, hPa.
inline double SaturationVapourPressure(double T) { return 6.1078 * std::exp(17.269 * T / (T + 237.3)); }

// Real roots of x² + a·x + b = 0 (x1 <= x2); returns their number (0, 1 for a double root, 2).
int QuadraticRoots(double& x1, double& x2, double a, double b);

enum class ThresholdResult { kFound, kNoRoot, kNotLinear };
// The relative radiation from which on the sunshine cubic cs is used: the extremum of the cubic (or the
// root of the quadratic or linear form) within 0..1, bounds included.
ThresholdResult SunshineThreshold(const double cs[4], double& r0);

// y on the straight line through (x1, y1) and (x2, y2); y1 when x2 equals x1.
inline double Interpolate(double x1, double y1, double x2, double y2, double x) {
  if (x1 == x2) return y1;
  return y1 * (x2 - x) / (x2 - x1) + y2 * (x - x1) / (x2 - x1);
}

// HAMON factor of the day: mid-month values at day 15, straight lines between.
double PecForDay(const Parameters& p, long day, long month, int daysInMonth);
// Temperature amplitude of the day from the monthly values.
double AmplitudeForDay(const Parameters& p, long day, long month, int daysInMonth);
// Annual term of the amplitude split between day and night.
inline double AnnualAmplitudeTerm(const Parameters& p, int dayOfYear) {
  return p.variability * std::cos(2 * 3.14159265359 * dayOfYear / 365.0);
}
// Clear-sky transmissivity of the atmosphere on the day.
inline double Transmissivity(const Parameters& p, long day, long month) {
  return p.tauA + p.tauB * std::cos(((month - 1) * 30.5 + 10 + day) * 2 * 3.14159265359 / 365.0);
}
// Air pressure from the elevation z (m) and the temperature, hPa.
inline double BarometricPressure(const Constants& k, double z, double T) {
  return k.standardPressure * std::exp(-z / (k.baroHeight + k.baroPerKelvin * T));
}

// ---------------------------------------------------------------- radiation

// What depends only on the step: the daylight part, its sub-intervals and the sun's elevation in them.
struct StepSun {
  double dayFraction = 0, nightFraction = 1;
  bool night = true;   // radiation is not computed (night, or a method without radiation)
  bool clearSky = false;  // R0 is computed (else it is 0)
  int32_t count = 0;      // sub-intervals N of the daylight part
  double length = 0;      // their length Δ, hours
  const double* sines = nullptr;         // sine of the solar elevation at the midpoints, N values
  const double* logTauPerSine = nullptr;  // ln(τ)/s_i, N values
  double radiationLimit = 0;  // upper bound of the corrected radiation, Wh/m² per step
};

// Clear-sky global radiation of the step at a cell with air pressure p (hPa): the sum over the daylight
// sub-intervals of 1367·Δ·τ^(p/1013/s_i)·s_i; sub-intervals with the sun below the horizon add nothing.
double ClearSkyRadiation(const StepSun& sun, double pressure, double standardPressure);

// One cell's radiation inputs.
struct RadiationCell {
  double radiation = 0;   // the radiation input (net or global), when present
  double sunshine = 0;    // the relative sunshine duration input, when present
  double correction = 1;  // slope and aspect correction factor K, when a correction grid is set
  double dailySunshine = 0.5;  // "SSDTemp" (night case)
  double clearSky = 0;    // R0
  double albedo = 0;
};

struct RadiationResult {
  double corrected = 0;  // Rc before the limit; replaces the radiation input when corrected is set
  bool overwriteInput = false;
  double limited = 0;    // the corrected global radiation
  double relative = 0;   // E, relative global radiation
  double sunshine = 0;   // s, relative sunshine duration
  double cloudiness = 0.5;
  double netShortwave = 0;  // Rs_net
};

RadiationResult CellRadiation(const Parameters& p, const AvailableInputs& in, bool correctionSet,
                              const StepSun& sun, const RadiationCell& cell);

// Cloudiness from the relative global radiation.
inline double Cloudiness(double E) {
  if (E > 1) return 0;
  const double v = 0.4473 * E + 0.997 - 1.4059 * E * E;
  return v > 1 ? 1.0 : v;
}

// ---------------------------------------------------------------- Penman-Monteith

// Parameters of one vegetation layer at one cell.
struct LayerCell {
  double vcf = 0;       // vegetation coverage 0..1
  double lai = 0;       // leaf area index
  double rsc = 0;       // canopy resistance, s/m
  double rsi = 0;       // interception resistance, s/m
  double z0 = 0.1;      // roughness length, m
  double rse = 0;       // soil surface resistance, s/m (bottom layer)
  double kExt = 0.3;    // light extinction coefficient
  double laiScale = 10; // aerodynamic resistance per unit of leaf area above, s/m
  bool bottom = true;   // the lowest layer: the soil below it evaporates
  bool lake = false;    // open water (bottom layer of a lake cell)
};

// The air of one part of the step at a cell, with what every layer of the cell shares.
struct Air {
  double T = 0;         // °C
  double pressure = 1013;
  double es = 0, ea = 0;  // saturation and actual vapour pressure
  double wind = 0;      // m/s
  double deficit = 0;   // max(es - ea, 0)
  double slopeOverGamma = 0;  // Δ/γ: slope of the saturation curve over the psychrometer constant
  double latent = 0;    // latent heat, Wh/m² per mm
};

// Air of a part of the step: pressure from the grid when given, else from the elevation; actual vapour
// pressure from the vapour-pressure input when given, else from humidity.
Air MakeAir(const Parameters& p, double T, double elevation, bool hasPressure, double pressure, bool hasVapour,
            double vapour, double humidity, double wind);

// What one layer hands to the next within a cell and a part of the step.
struct CellCarry {
  double ra1 = 0;     // aerodynamic resistance of the top layer, s/m
  double rNight = 0;  // net radiation left below the layers so far, night part, mm
  double rDay = 0;    // the same for the daylight part
};

// The part of the step being evaluated.
struct StepPart {
  bool daylight = true;
  bool top = true;         // the uppermost layer with land use at the cell receives the radiation
  double fraction = 1;     // share of the step
  double sunshine = 0;     // s
  double netShortwave = 0; // Rs_net, Wh/m² per step
  bool netRadiationInput = false;
  double netRadiation = 0; // the net radiation input, Wh/m² per step
  double laiAbove = 0;     // leaf area of the layers above
};

struct LayerResult {
  double transpiration = 0;  // TR
  double soil = 0;           // ES
  double interception = 0;   // EI
};

// One Penman-Monteith evaluation of one layer and one part of the step (mm per step).
LayerResult PenmanMonteith(const Parameters& p, const LayerCell& layer, const Air& air, const StepPart& part,
                           CellCarry& carry);

// ---------------------------------------------------------------- one-layer methods

// HAMON: pecDay the factor of the day, dayFraction the daylight share of the step.
inline double Hamon(const Parameters& p, double pecDay, double T, double dayFraction) {
  return 0.1651 * pecDay * 2 * dayFraction * 216.7 * SaturationVapourPressure(T) / (273.3 + T) *
         (p.timeStep / 1440.0);
}

// WENDLING with the corrected global radiation of the step (Wh/m²): the radiation term is already a
// per-step amount, only the daily coast term is scaled to the step.
inline double Wendling(const Parameters& p, double radiation, double albedo, double T) {
  return (0.36 * radiation * (1.1 - albedo) + 93 * p.fk * (p.timeStep / 1440.0)) * (22 + T) / (150 * (123 + T));
}

// HAUDE at the 14 o'clock temperature: relative humidity from its input when given (not limited), else
// from the vapour pressure; at most 7 mm per day.
double Haude(const Parameters& p, long month, double T, bool hasHumidity, double humidity, double vapour);

}  // namespace etp
