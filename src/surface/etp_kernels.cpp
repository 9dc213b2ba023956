/*
 * Computes radiation, air properties and evaporation rates for single cells, purely from the
 * values passed in. MakeAir condenses the weather into an Air, which PenmanMonteith combines with
 * the radiation terms of a StepPart; Haude is a separate, simpler route that needs only
 * temperature, humidity and a monthly factor. PenmanMonteith must be called for the top layer
 * first, because CellCarry hands the remaining radiation and the top layer's aerodynamic
 * resistance down to the layers below.
 */
#include "surface/etp_kernels.h"

#include <algorithm>

namespace etp {

// Solves x² + a·x + b = 0, so callers divide by the leading coefficient first. With two roots x1
// is the smaller, an order PickRoot relies on; without a real root both are set to 0 and only the
// count tells.
int QuadraticRoots(double& x1, double& x2, double a, double b) {
  const double d = a * a / 4.0 - b;
  if (d > 0) {
    const double w = std::sqrt(d);
    x1 = -a / 2.0 - w;
    x2 = -a / 2.0 + w;
    return 2;
  }
  if (d == 0) {
    x1 = x2 = -a / 2.0;
    return 1;
  }
  x1 = x2 = 0;
  return 0;
}

namespace {
bool InUnitRange(double x) { return x >= 0.0 && x <= 1.0; }

// The larger root when it lies in 0..1, else the smaller one when it does.
ThresholdResult PickRoot(int count, double x1, double x2, double& r0) {
  if (count == 2) {
    if (InUnitRange(x2)) {
      r0 = x2;
      return ThresholdResult::kFound;
    }
    if (InUnitRange(x1)) {
      r0 = x1;
      return ThresholdResult::kFound;
    }
    return ThresholdResult::kNoRoot;
  }
  if (count == 1 && InUnitRange(x1)) {
    r0 = x1;
    return ThresholdResult::kFound;
  }
  return ThresholdResult::kNoRoot;
}
}  // namespace

// The highest non-zero coefficient decides the case. r0 is written only with kFound, so the
// caller's value survives the other results. Linear example: cs0 = -0.25 and cs1 = 1.25 give r0 =
// 0.2.
ThresholdResult SunshineThreshold(const double cs[4], double& r0) {
  double x1 = 0, x2 = 0;
  if (cs[3] != 0) {
    // The cubic rises from its minimum on: the root of its derivative 3·CS3·r² + 2·CS2·r + CS1.
    const int n = QuadraticRoots(x1, x2, 2 * cs[2] / (3 * cs[3]), cs[1] / (3 * cs[3]));
    return PickRoot(n, x1, x2, r0);
  }
  if (cs[2] != 0) {
    const int n = QuadraticRoots(x1, x2, cs[1] / cs[2], cs[0] / cs[2]);
    return PickRoot(n, x1, x2, r0);
  }
  if (cs[1] != 0) {
    const double x = -cs[0] / cs[1];
    if (!InUnitRange(x)) return ThresholdResult::kNoRoot;
    r0 = x;
    return ThresholdResult::kFound;
  }
  return ThresholdResult::kNotLinear;
}

// The month's own value belongs to mid-month, and the days around it lean towards the neighbouring
// month. Months 1 to 12 therefore need entries 0 and 13 in the table.
double PecForDay(const Parameters& p, long day, long month, int daysInMonth) {
  if (day <= 15) return Interpolate(-15, p.pec[month - 1], 15, p.pec[month], double(day));
  return Interpolate(16, p.pec[month], daysInMonth + 16, p.pec[month + 1], double(day));
}

double AmplitudeForDay(const Parameters& p, long day, long month, int daysInMonth) {
  if (day <= 15) return Interpolate(-15.5, p.amplitude[month - 1], 15, p.amplitude[month], double(day));
  return Interpolate(16, p.amplitude[month], daysInMonth + 15, p.amplitude[month + 1], double(day));
}

double ClearSkyRadiation(const StepSun& sun, double pressure, double standardPressure) {
  if (!sun.clearSky) return 0;
  const double ratio = pressure / standardPressure;
  double sum = 0;
  // τ^(p/1013/s_i) as exp(ln τ / s_i · p/1013): the logarithm per sub-interval is taken once per step.
  for (int32_t i = 0; i < sun.count; ++i) {
    const double s = sun.sines[i];
    // Sub-intervals with the sun at or below the horizon add nothing.
    if (s > 0) sum += 1367.0 * sun.length * std::exp(sun.logTauPerSine[i] * ratio) * s;
  }
  return sum;
}

RadiationResult CellRadiation(const Parameters& p, const AvailableInputs& in, bool correctionSet,
                              const StepSun& sun, const RadiationCell& cell) {
  RadiationResult r;
  if (sun.night) {
    r.sunshine = cell.dailySunshine;  // the longwave term of the night uses the day's mean
    return r;
  }
  const double* c = p.c;
  double E = 0, s = 0, Rc = 0;
  if (in.sunshine) {
    s = cell.sunshine;
    const double shape = c[1] * s + c[2] * s * s + c[3] * s * s * s;
    E = c[0] + shape;
    // Only the direct part (all but the diffuse c0) sees the slope.
    if (!in.radiation) Rc = correctionSet ? (shape * cell.correction + c[0]) * cell.clearSky : E * cell.clearSky;
  } else if (cell.clearSky > 0) {
    // Measured radiation relative to clear sky stands in for the missing sunshine; the clamp
    // absorbs readings above the clear-sky value. Up to r0 the sunshine stays 0.
    E = std::clamp(cell.radiation / cell.clearSky, 0.0, 1.0);
    if (E > p.r0) {
      const double* cs = p.cs;
      s = std::clamp(cs[0] + cs[1] * E + cs[2] * E * E + cs[3] * E * E * E, 0.0, 1.0);
    }
  }
  if (in.radiation) {
    if (correctionSet) {
      // Only the direct share, (1 - c0)·s, is scaled by the slope correction. With c0 = 0.25, s =
      // 0.8 and a correction of 1.5 the factor is 0.75·0.8·0.5 + 1 = 1.3.
      Rc = ((1 - c[0]) * s * (cell.correction - 1) + 1) * cell.radiation;
      r.overwriteInput = true;
    } else {
      Rc = cell.radiation;
    }
  }
  r.corrected = Rc;
  r.limited = std::min(Rc, sun.radiationLimit);
  r.relative = E;
  r.sunshine = s;
  r.cloudiness = Cloudiness(E);
  r.netShortwave = (1 - cell.albedo) * r.limited;
  return r;
}

Air MakeAir(const Parameters& p, double T, double elevation, bool hasPressure, double pressure, bool hasVapour,
            double vapour, double humidity, double wind) {
  Air a;
  a.T = T;
  a.pressure = hasPressure ? pressure : BarometricPressure(p.k, elevation, T);
  a.es = SaturationVapourPressure(T);
  // Measured vapour pressure takes precedence; otherwise humidity is a fraction from 0 to 1, not a
  // percentage.
  a.ea = hasVapour ? vapour : a.es * humidity;
  a.wind = wind;
  a.deficit = std::max(a.es - a.ea, 0.0);
  const Constants& k = p.k;
  const double tm = T + k.magnusA;
  const double slope = k.magnusSlope * std::exp(k.magnusB * T / tm) / (tm * tm);
  const double gamma = k.psychrometer * a.pressure / (k.latentKjA - k.latentKjB * T);
  a.slopeOverGamma = slope / gamma;
  a.latent = k.latentWhA - k.latentWhB * T;
  return a;
}

LayerResult PenmanMonteith(const Parameters& p, const LayerCell& layer, const Air& air, const StepPart& part,
                           CellCarry& carry) {
  const Constants& k = p.k;
  const double T = air.T;
  const double latent = air.latent;
  // Day and night keep separate remainders, so the two parts of a step can share one carry.
  double& below = part.daylight ? carry.rDay : carry.rNight;
  const double shade = 1 - std::exp(-layer.kExt * layer.lai);  // share of light the leaves intercept

  // Net radiation in mm of water: the top layer takes it from the inputs, every layer absorbs its share
  // of what reaches it and passes the rest down.
  double absorbed;
  if (part.top) {
    double Rn;
    if (part.netRadiationInput) {
      Rn = part.fraction * part.netRadiation / latent;
    } else {
      const double Tk = T + k.kelvin;
      const double longwave = (k.emissivityA - k.emissivityB * std::sqrt(air.ea)) *
                              (p.c[0] + (1 - p.c[0]) * part.sunshine) * k.sigmaDt * part.fraction * Tk * Tk * Tk *
                              Tk;
      Rn = part.daylight ? k.dayNetShare * (part.netShortwave - longwave) / latent : -longwave / latent;
    }
    absorbed = layer.vcf * Rn * shade;
    // A negative net radiation, as on a night with longwave loss, leaves 0 for the layers below.
    // By day, Rn = 10, vcf = 0.8 and shade = 0.5 give 4 absorbed and 6 passed on.
    below = std::max(Rn - absorbed, 0.0);
  } else {
    absorbed = layer.vcf * below * shade;
    below = std::max(below - absorbed, 0.0);
  }

  const double dg = air.slopeOverGamma;
  const double deficit = air.deficit;

  double ra;
  if (part.top) {
    const double windTerm = 1 + k.aeroWind * air.wind;
    if (layer.z0 > 2) {
      ra = k.aeroHigh / windTerm;
    } else {
      const double l = std::log(k.aeroHeight / layer.z0);
      ra = k.aeroLow * l * l / windTerm;
    }
    carry.ra1 = ra;
  } else {
    // Lower layers add a term that grows with the leaf area above them to the resistance stored by
    // the top layer.
    ra = carry.ra1 + layer.laiScale * part.laiAbove;
  }

  double rs;
  // Both formulas below divide by a term that vanishes without leaves or cover, so such layers get
  // a fixed resistance instead. A lake keeps the daylight formula at night too.
  if (layer.lai > 0 && layer.vcf > 0 && layer.rsc > 0) {
    const double cover = layer.lai * layer.vcf;
    rs = (part.daylight || layer.lake) ? layer.rsc / (1 - std::exp(cover * k.logCanopyLight))
                                       : 1 / (k.nightStomata * cover);
  } else {
    rs = layer.rsc > 0 ? 2500.0 : 0.0;
  }

  const double aero = part.fraction * p.timeStep * k.secondsPerMinute * k.airDensity * deficit / (T + k.kelvin) / ra;
  // By now below holds what this layer lets through. A lake evaporates with that part as well,
  // leaving no energy for soil.
  const double vegetation = layer.lake ? absorbed + below : absorbed;
  const double soil = layer.lake ? 0.0 : below;

  LayerResult out;
  if (layer.bottom && !layer.lake) out.soil = (dg * soil + aero) / (1 + dg + layer.rse / ra);
  if (!layer.lake) out.interception = (dg * vegetation + aero) / (1 + dg + layer.rsi / ra);
  // Interception and transpiration each use the full vegetation energy and differ only in the
  // surface resistance, so adding them would count that energy twice. For a lake this is the only
  // rate computed.
  out.transpiration = (dg * vegetation + aero) / (1 + dg + rs / ra);
  return out;
}

double Haude(const Parameters& p, long month, double T, bool hasHumidity, double humidity, double vapour) {
  const double es = T < 0 ? 6.11 * std::exp(22.46 * T / (272.46 + T)) : 6.11 * std::exp(17.62 * T / (243.12 + T));
  const double rh = hasHumidity ? humidity : std::clamp(vapour / es, 0.0, 1.0);
  // The cap applies to the daily amount, before scaling to the step in minutes: a 60-minute step
  // yields at most 7·60/1440, about 0.29.
  const double daily = std::min(es * p.fh[month] * (1 - rh), 7.0);
  return daily * (p.timeStep / 1440.0);
}

}  // namespace etp
