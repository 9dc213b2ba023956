#include "snow/snowcell.h"

#include <cmath>

#include "framework/exchangegrids.h"

namespace {

constexpr double kStefanBoltzmann = 5.67e-8;  // W/(m²·K⁴)
constexpr double kHeatCapacityIce = 2100.0;   // J/(kg·K), snow and ice
constexpr double kHeatCapacityWater = 4180.0;  // J/(kg·K)
constexpr double kLatentFusion = 337500.0;     // J/kg
constexpr double kLatentSublimation = 2835500.0;  // J/kg
// Seasonal cycle: angular factor per day and the day on which a factor passes its mean upwards.
constexpr double kSeasonalAngle = 0.017214206;
constexpr double kSeasonalPhase = -80.0;

bool Unset(double v) { return v <= kNodata || v == 0.0; }

// Saturation vapour pressure of the air (hPa): over water above 0 °C, over ice below.
double AirSaturationVapourPressure(double T, double Ta) {
  if (Ta > kZeroCelsiusK) return 6.1078 * std::exp(17.08085 * T / (234.175 + T));
  return 6.1071 * std::exp(22.4429 * T / (172.44 + T));
}

// Saturation vapour pressure over the snow surface at Ts (K).
double SurfaceVapourPressure(double Ts) {
  const double t = Ts - kZeroCelsiusK;
  return 6.1071 * std::exp(22.4429 * t / (t + 172.44));
}

// The terms of the surface energy balance that do not depend on the surface temperature.
struct SurfaceForcing {
  double Ta;        // K
  double ea;        // hPa, vapour pressure of the air
  double windFn;    // f(u)
  double constant;  // SW + LWin + A + 1.0
  double lwOutCorr;

  SurfaceForcing(const SnowParams& p, const SnowCellInput& in, const SnowPrecipitation& pr, double T) {
    Ta = T + kZeroCelsiusK;
    ea = in.relHumidity * AirSaturationVapourPressure(T, Ta);
    double k;  // cloud coefficient of the incoming long wave
    if (pr.P != 0.0)
      k = 0.24;
    else if (in.cloudiness <= 0.2)
      k = 0.08;
    else if (in.cloudiness < 0.6)
      k = 0.17;
    else
      k = 0.2;
    const double N = in.cloudiness;
    // Radiation comes in Wh/m² per step; 60/Δt turns it into W/m².
    const double sw = (1.0 - in.albedo) * in.radiation * 60.0 / p.dtMinutes;
    const double ta2 = Ta * Ta;
    const double lwIn = p.LWINcorr * kStefanBoltzmann * ta2 * ta2 * (0.61 + 0.05 * std::sqrt(ea)) * (1.0 + k * N * N);
    // Heat brought by rain and snow at air temperature, spread over the step.
    const double dtSeconds = 60.0 * p.dtMinutes;
    const double advected = (Ta - kZeroCelsiusK) * kHeatCapacityWater * pr.rain / dtSeconds +
                            (Ta - kZeroCelsiusK) * kHeatCapacityIce * pr.snow / dtSeconds;
    constant = sw + lwIn + advected + 1.0;
    windFn = 0.18 + 0.098 * in.wind;
    lwOutCorr = p.LWOUTcorr;
  }
  double LatentHeat(double Ts) const { return 32.82 * windFn * (ea - SurfaceVapourPressure(Ts)); }
  // Latent heat of a surface at 0 °C (saturation vapour pressure 6.1071 hPa).
  double LatentHeatMelting() const { return 32.82 * windFn * (ea - 6.1071); }
  double Balance(double Ts, double le) const {
    const double ts2 = Ts * Ts;
    return constant - lwOutCorr * kStefanBoltzmann * ts2 * ts2 + 18.85 * windFn * (Ta - Ts) + le;
  }
};

// The surface temperature that closes the energy balance, by steps of 10 K refined after the first
// change of sign. Gives the last surface temperature and its balance.
void SearchSurfaceTemperature(const SurfaceForcing& f, double& Ts, double& Q, bool stopAfterFirst) {
  double delta = -10.0;
  double Qprev = 0.0;
  bool refining = false;
  for (int evaluation = 1;; ++evaluation) {
    Q = f.Balance(Ts, f.LatentHeat(Ts));
    if (std::fabs(Q) <= 0.25 || evaluation == 151 || stopAfterFirst) return;
    double factor;
    if (evaluation > 1 && ((Q < 0.0 && Qprev > 0.0) || (Q >= 0.0 && Qprev <= 0.0))) {
      const double r = Q / (Q - Qprev);
      factor = std::fabs(r) < 1.0 ? -std::fabs(r) : -0.5;
      refining = true;
    } else if (evaluation == 1 && Q >= 0.0) {
      factor = refining ? -0.5 : -1.0;
    } else {
      factor = refining ? 0.5 : 1.0;
    }
    delta *= factor;
    Ts += delta;
    Qprev = Q;
  }
}

// Energy balance of a cold cover (T ≤ T0) holding solid snow: iterated surface temperature, snow
// temperature by conduction, sublimation or condensation, refreezing of liquid water.
void ColdEnergyBalance(const SnowParams& p, const SnowCellInput& in, const SnowPrecipitation& pr, double T,
                       double w, bool secondCall, double Tsn, double TsWorking, SnowCellState& st,
                       SnowCellResult& res) {
  const SurfaceForcing f(p, in, pr, T);
  const double Ta = f.Ta;
  const double dtSeconds = 60.0 * p.dtMinutes;
  const bool ownHeat = p.LayersOwnSnowHeat(secondCall);

  double Ts;
  if (st.liquid > 0.0 || Ta > kZeroCelsiusK + 2.0)
    Ts = kZeroCelsiusK;  // wet or warm snow has a melting surface
  else if (p.surfaceTemperatureGrid)
    Ts = TsWorking;
  else
    Ts = Ta - 2.0;
  // A measured surface temperature is not iterated; liquid water pins the surface at 0 °C unless the
  // soil model's layered snow carries the heat.
  const bool stopAfterFirst = p.surfaceTemperatureGrid || (st.liquid > 0.0 && !(p.heatTransfer && p.layeredSnow));
  double Q;
  SearchSurfaceTemperature(f, Ts, Q, stopAfterFirst);
  double LE = f.LatentHeat(Ts);

  st.energyBalance = 0.0;
  if (!p.surfaceTemperatureGrid) {
    // The surface does not cool more than 13 K below the air, and never melts in the cold.
    if (Ta - Ts > 13.0) {
      Ts = Ta - 13.0;
      LE = f.LatentHeat(Ts);
    }
    if (Ts > kZeroCelsiusK) {
      Ts = kZeroCelsiusK;
      LE = f.LatentHeatMelting();
    }
  }

  // Conduction between surface and pack; the pack never overshoots the surface nor exceeds 0 °C.
  const double c = 2.0 * 0.3 * dtSeconds * w * 1000.0 / (kHeatCapacityIce * st.total * st.total);
  double TsnNew = Tsn + 0.3 * (Ts - Tsn) * c;
  if (Tsn >= Ts) {
    if (TsnNew < Ts) TsnNew = Ts;
  } else if (TsnNew > Ts) {
    TsnNew = Ts;
  }
  if (TsnNew > kZeroCelsiusK) TsnNew = kZeroCelsiusK;

  // Sublimation (LE < 0) or condensation, limited to the solid storage.
  double Sb = LE * dtSeconds / kLatentSublimation * w;
  const double solidBefore = st.solid;
  st.solid += Sb;
  if (st.solid < 0.0) {
    Sb = -solidBefore;
    st.solid = 0.0;
    st.total = st.liquid;
  }
  res.sublimated -= Sb;
  if (p.layeredSnow && !secondCall && Sb != 0.0) res.AddTransfer(1.0, Sb);

  // Refreezing by the energy deficit of the surface.
  if (!ownHeat) {
    double Rf = -Q * dtSeconds * w / kLatentFusion;
    if (Rf > 0.0 && st.liquid > 0.0) {
      if (st.liquid >= Rf) {
        st.liquid -= Rf;
        st.solid += Rf;
      } else {
        Rf = st.liquid;
        st.solid += st.liquid;
        st.liquid = 0.0;
        TsnNew += kLatentFusion * Rf / (kHeatCapacityIce * st.solid);
        if (TsnNew < Ts - 3.0) TsnNew = Ts - 3.0;
        if (TsnNew > kZeroCelsiusK) TsnNew = kZeroCelsiusK;
      }
      if (p.layeredSnow && !secondCall) res.AddTransfer(1.0, Rf);
    }
  }

  st.total = st.liquid + st.solid;
  st.sublimation = -Sb;
  st.surfTemp = Ts;
  if (!ownHeat) st.snowTemp = TsnNew;
  if (st.total <= 0.0) st.surfTemp = st.snowTemp = kNodata;
}

// Energy balance of a melting surface (T > T0) on solid snow: the energy warms the pack and melts it when
// the ice-bulb temperature is above 0 °C, otherwise it goes into sublimation. Returns the melt M.
double WarmEnergyBalance(const SnowParams& p, const SnowCellInput& in, const SnowPrecipitation& pr, double T,
                         double w, bool secondCall, double Tsn, double TsWorking, SnowCellState& st,
                         SnowCellResult& res) {
  const SurfaceForcing f(p, in, pr, T);
  const double dtSeconds = 60.0 * p.dtMinutes;
  const bool ownHeat = p.LayersOwnSnowHeat(secondCall);

  const double Ts = p.surfaceTemperatureGrid ? TsWorking : kZeroCelsiusK;
  const double LE = f.LatentHeatMelting();
  double Q = f.Balance(Ts, LE) * p.EnBalScaling;
  double Sb = LE * dtSeconds * w / kLatentSublimation;

  if (!ownHeat && Q > 0.0) Tsn += Q * dtSeconds * w / (kHeatCapacityIce * st.solid + kHeatCapacityWater * st.liquid);

  const double ea = f.ea;
  const double Tw = IceBulbTemperature(T, ea, in.elevation);
  double M = 0.0;
  if (Tw > 0.0) {
    if (!ownHeat) {
      // The heat stored above 0 °C melts snow.
      M = (Tsn - kZeroCelsiusK) * kHeatCapacityIce * st.solid / kLatentFusion;
      if (M < 0.0) M = 0.0;
      Tsn = kZeroCelsiusK;
    }
  } else {
    // Below an ice-bulb temperature of 0 °C the energy sublimates snow instead of melting it. Sb and the
    // energy term both carry the weight of this part of the step once.
    Sb = Sb - Q * dtSeconds * w / kLatentSublimation;
    Q = 0.0;
    if (!ownHeat) Tsn = kZeroCelsiusK;
  }

  if (Sb < 0.0) {
    if (-Sb > st.solid) Sb = -st.solid;
    st.solid += Sb;
    if (st.solid < 0.0) st.solid = 0.0;
    st.total = st.solid + st.liquid;
    st.sublimation = -Sb;
    res.sublimated -= Sb;
    if (p.layeredSnow && !secondCall) res.AddTransfer(1.0, Sb);
  }

  st.surfTemp = Ts;
  if (!ownHeat) st.snowTemp = Tsn;
  if (st.total <= 0.0) st.surfTemp = st.snowTemp = kNodata;
  st.energyBalance = Q;
  return M;
}

}  // namespace

double SeasonalFactorOfDay(const SeasonalRange& range, long day, long month, long year) {
  const double d = DayOfYear(day, month, year);
  return range.mean + range.halfRange * std::sin((d + kSeasonalPhase) * kSeasonalAngle);
}

SnowDayFactors SeasonalFactorsOfDay(const SnowParams& p, long day, long month, long year) {
  return {RadiationMeltFactorOfDay(p, day, month, year), SnowRadiationFactorOfDay(p, day, month, year),
          IceRadiationFactorOfDay(p, day, month, year)};
}

double SaturationVapourPressureIce(double T) { return 6.1078 * std::exp(21.874 * T / (T + 265.5)); }

double IceBulbTemperature(double T, double ea, double z) {
  const double p = 1013.25 * std::pow(1.0 - 0.0065 * z / 288.15, 5.255);  // hPa, standard atmosphere
  const double x = 0.622 * ea / (p - ea);                                 // mixing ratio
  const double L = std::log(x * p / ((x + 0.622) * 6.112));
  const double Td = 272.62 * L / (22.46 - L);  // dew (frost) point, °C
  double Tw = (Td + 2.0 * T) / 3.0;
  double sigma = (T + Tw) / 2.0;
  for (int i = 1; i <= 15; ++i) {
    // Psychrometric equation over ice: F equals ea at the ice-bulb temperature.
    const double F = 6.1115 * std::exp(22.46 * Tw / (272.62 + Tw)) - 0.00066 * p * (T - Tw) * (1.0 + 0.00115 * Tw);
    if (F > ea)
      sigma = -sigma;
    else
      sigma = std::fabs(sigma) / 2.0;
    Tw += sigma;
    if (i < 15 && std::fabs(sigma) <= 0.025) break;
  }
  return Tw;
}

double SnowFraction(const SnowParams& p, const SnowCellInput& in, double T) {
  if (p.lakeModel && in.lakeCode > 0.0 && in.pondingStorage > 0.0) return 0.0;  // snow falls into open water
  return SnowFractionOfTemperature(p, T);
}

double SnowFractionOfTemperature(const SnowParams& p, double T) {
  if (T <= p.T0R - p.transzone) return 1.0;
  if (T <= p.T0R + p.transzone) return (p.T0R + p.transzone - T) / (2.0 * p.transzone);
  return 0.0;
}

double ComputeSnowCell(const SnowParams& p, const SnowDayFactors& day, const SnowCellInput& in, double T, double w,
                       bool secondCall, SnowPrecipitation& pr, SnowCellState& st, SnowCellResult& res) {
  const int method = p.method;
  const double spd = p.stepsPerDay;
  const double Ta = T + kZeroCelsiusK;

  const double s = SnowFraction(p, in, T);
  res.snowFraction = s;
  if (!secondCall) {
    SplitPrecipitation(s, pr);
    if (IsDepositionMethod(method)) {
      // Drifting snow: the deposition index adds snow to the cell and to its precipitation input.
      const double D = in.depositionIndex;
      pr.P += D * pr.snow;
      pr.snow *= 1.0 + D;
    }
  }

  st.solid += pr.snow * w;
  st.liquid += pr.rain * w;
  st.total = st.solid + st.liquid;
  res.accumulated += (pr.snow + pr.rain) * w;
  if (p.layeredSnow && !secondCall && pr.snow > 0.0) res.AddTransfer(w, pr.snow);

  double Tsn = 0.0, TsWorking = 0.0;
  if (method > 4) {
    Tsn = Unset(st.snowTemp) ? (Ta < kZeroCelsiusK ? Ta : kZeroCelsiusK) : st.snowTemp;
    if (Unset(st.surfTemp)) st.surfTemp = Ta - 3.0;
    if (p.surfaceTemperatureGrid) {
      TsWorking = in.surfaceTemperature;
      if (TsWorking < 100.0) TsWorking += kZeroCelsiusK;  // given in °C
    } else {
      TsWorking = st.surfTemp;
    }
    if (TsWorking > kZeroCelsiusK) TsWorking = kZeroCelsiusK;
  }

  double M = 0.0;
  if (T <= p.T0) {
    if (method == 3 || method == 4) {
      const double R = std::fabs(p.CRFR * day.rmf * (T - p.T0) / spd) * w;
      if (st.liquid >= R) {
        st.liquid -= R;
        st.solid += R;
      } else {
        st.solid += st.liquid;
        st.liquid = 0.0;
      }
      if (p.layeredSnow && !p.heatTransfer && !secondCall && R != 0.0) res.AddTransfer(1.0, R);
    } else if (IsEnergyBalanceMethod(method)) {
      if (st.solid <= 0.0)
        st.surfTemp = st.snowTemp = kNodata;
      else
        ColdEnergyBalance(p, in, pr, T, w, secondCall, Tsn, TsWorking, st, res);
    }
    return 0.0;
  }

  if (st.solid <= 0.0) {
    if (method > 4) st.surfTemp = st.snowTemp = kNodata;
    return 0.0;
  }
  if (IsTemperatureIndexMethod(method)) {
    M = (T - p.T0) * p.C0 / spd;
  } else if (IsTemperatureWindMethod(method)) {
    M = (p.C1 + p.C2 * in.wind) * (T - p.T0) / spd;
  } else if (method == 3 || method == 4) {
    if (pr.P > 2.4 / spd) {
      // Rain on snow: heat of the rain, sensible and latent heat of the moist air.
      const double windFactor = p.C1 + p.C2 * in.wind;
      const double e = method == 3 ? SaturationVapourPressureIce(T) : in.vaporPressure;
      M = (0.6 * T + windFactor * T + windFactor * (e - 6.11) / 0.662) / spd + 0.006 * pr.P * T;
    } else {
      const double c = p.correctionGrid ? (1.0 + in.correctionFactor) / 2.0 : 1.0;
      M = (T - p.T0) * day.rmf * c / spd;
    }
  } else if (IsEnergyBalanceMethod(method)) {
    // The pack was warmed by the energy of this part of the step only (Q·Δt·w), so its melt already
    // carries the weight once.
    return WarmEnergyBalance(p, in, pr, T, w, secondCall, Tsn, TsWorking, st, res);
  }
  return M * w;
}

double ComputeSnowCellStep(const SnowParams& p, const SnowDayFactors& day, const SnowCellInput& in,
                           const StepTemperature& temps, bool secondCall, SnowPrecipitation& precip,
                           SnowCellState& state, SnowCellResult& result) {
  result = SnowCellResult{};
  double melt;
  if (p.dtMinutes <= 720.0) {
    melt = ComputeSnowCell(p, day, in, temps.day, 1.0, secondCall, precip, state, result);
  } else {
    // Long steps: the night part first, then the day part.
    melt = ComputeSnowCell(p, day, in, temps.night, temps.nightFraction, secondCall, precip, state, result);
    melt += ComputeSnowCell(p, day, in, temps.day, temps.dayFraction, secondCall, precip, state, result);
  }
  result.melt = melt;
  return melt;
}

MeltRuleResult ApplySnowMeltRule(double M, double CWH, double& solid, double& liquid) {
  MeltRuleResult r;
  r.melt = M < solid ? M : solid;
  liquid += r.melt;
  solid -= r.melt;
  const double capacity = solid * CWH;  // liquid water the pack can hold
  if (liquid > capacity) {
    r.outflow = liquid - capacity;
    if (r.melt > 0.0) r.meltOutflow = r.outflow;
    liquid = capacity;
  }
  return r;
}

double SnowCoverAlbedo(const SnowParams& p, double snowAgeDays, double T) {
  // Snow ages faster in the cold than in thaw: the albedo decays with the age of the cover.
  const double k = T > 0.0 ? -0.05 : -0.12;
  return p.ALBsnow_min + (p.ALBsnow_max - p.ALBsnow_min) * std::exp(k * snowAgeDays);
}

void UpdateSnowDaysAndAge(const SnowParams& p, double T, double P, double storageTotal, double& daysSnow,
                          double& snowAgeDays) {
  const bool covered = storageTotal > grids::kSnowCoverStorage;
  daysSnow = covered ? 1.0 / p.stepsPerDay : 0.0;
  if (T <= p.T0R + p.transzone && P > 1.0 && covered)
    snowAgeDays = 0.0;  // fresh snow on a snow cover
  else
    snowAgeDays += 1.0 / p.stepsPerDay;
}
