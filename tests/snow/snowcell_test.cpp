// Per-cell snow physics: every method code against the formulas evaluated here on their own, the energy
// balance with its surface-temperature search and ice-bulb temperature, the melt rule, and a mass balance
// that must close over a sequence of steps for every method code.
#include "snow/snowcell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// The tests compare surfTemp with K0 by exact equality, so the offset between °C and K must be
// this same 273.16 in the code under test; 273.15 would fail them.
constexpr double K0 = 273.16;
constexpr double kSigma = 5.67e-8;

// With T0R 1 and transzone 1 precipitation is all snow up to 0 °C, half snow at 1 °C and all rain
// from 2 °C. A test that needs a clear-cut phase moves T0R or transzone itself. SetTimeStep fills
// the step length that the formulas below read as dtMinutes.
SnowParams BaseParams(int method, double dt = 60.0) {
  SnowParams p;
  p.method = method;
  p.transzone = 1.0;
  p.T0R = 1.0;
  p.T0 = 0.0;
  p.CWH = 0.1;
  p.CRFR = 0.5;
  p.C0 = 2.5;
  p.C1 = 1.5;
  p.C2 = 0.4;
  p.ALBsnow_min = 0.45;
  p.ALBsnow_max = 0.9;
  p.rmf = SeasonalRange::FromMinMax(1.0, 3.0);
  p.SetTimeStep(dt);
  return p;
}

// The deposition index is not zero here, so snowfall grows for the codes that use it. Tests that
// compare snowfall with a formula lacking this factor have to set it to 0 or to a value of their
// own.
SnowCellInput EbInput() {
  SnowCellInput in;
  in.wind = 2.0;
  in.vaporPressure = 7.0;
  in.relHumidity = 0.8;
  in.cloudiness = 0.5;
  in.radiation = 150.0;
  in.albedo = 0.75;
  in.elevation = 1500.0;
  in.correctionFactor = 1.4;
  in.depositionIndex = 0.3;
  return in;
}

// ---- Independent evaluation of the energy-balance formulas ----

double RefAirVapour(double T, double rh) {
  // At exactly 0 °C the ice formula applies, giving 6.1071 instead of 6.1078. Because K0 is added
  // before the comparison, a positive T below about 3e-14 is lost in rounding and takes the ice
  // branch as well.
  const double es = (T + K0 > K0) ? 6.1078 * std::exp(17.08085 * T / (234.175 + T))
                                  : 6.1071 * std::exp(22.4429 * T / (172.44 + T));
  return rh * es;
}

// The terms that do not depend on the surface temperature. They are computed once per balance, and
// the search then evaluates only latent heat and the sum again for each trial temperature.
struct RefTerms {
  double Ta, ea, fu, SW, LWin, A;
};

RefTerms RefForcing(const SnowParams& p, const SnowCellInput& in, double T, double P, double rain, double snow) {
  RefTerms t;
  t.Ta = T + K0;
  t.ea = RefAirVapour(T, in.relHumidity);
  // Falls through for a dry step with cloudiness of 0.6 or more. Precipitation of any amount
  // overrides the cloud classes; a dry step with cloudiness 0.5 takes 0.17, so the cloud factor is
  // 1 + 0.17 · 0.25 = 1.0425.
  double k = 0.2;
  if (P != 0.0) k = 0.24;
  else if (in.cloudiness <= 0.2) k = 0.08;
  else if (in.cloudiness < 0.6) k = 0.17;
  t.fu = 0.18 + 0.098 * in.wind;
  // Radiation is a sum over the step and becomes a mean rate here: 150 in an hourly step with
  // albedo 0.75 gives 37.5, while 6000 in a daily step gives 6000 · 60 / 1440 · 0.25 = 62.5. This
  // is why daily cases use much larger radiation values.
  t.SW = (1 - in.albedo) * in.radiation * 60 / p.dtMinutes;
  t.LWin = p.LWINcorr * kSigma * std::pow(t.Ta, 4) * (0.61 + 0.05 * std::sqrt(t.ea)) *
           (1 + k * in.cloudiness * in.cloudiness);
  // Heat brought by precipitation at air temperature relative to 0 °C, spread over the seconds of
  // the step. It is negative in frost: 2 mm of snow at -3 °C in one hour give -3 · 2100 · 2 / 3600
  // = -3.5.
  t.A = (t.Ta - K0) * 4180 * rain / (60 * p.dtMinutes) + (t.Ta - K0) * 2100 * snow / (60 * p.dtMinutes);
  return t;
}

double RefEice(double Ts) { return 6.1071 * std::exp(22.4429 * (Ts - K0) / ((Ts - K0) + 172.44)); }
// Positive when the air holds more vapour than saturation over the surface (condensation),
// negative when the surface loses vapour (sublimation). The mass terms further down keep this
// sign.
double RefLE(const RefTerms& t, double Ts) { return 32.82 * t.fu * (t.ea - RefEice(Ts)); }
// Outgoing radiation, sensible heat and latent heat all fall as Ts rises, so Q decreases steadily
// with Ts and has a single root. The search in the cold balance depends on this: surplus energy
// means a warmer surface, a deficit a colder one.
double RefQ(const SnowParams& p, const RefTerms& t, double Ts, double LE) {
  return t.SW + t.LWin + (-p.LWOUTcorr * kSigma * std::pow(Ts, 4)) + 18.85 * t.fu * (t.Ta - Ts) + LE + t.A + 1.0;
}

// Solves for the temperature at which the vapour pressure over ice, less the psychrometric term,
// equals ea. The start value lies between the dew point and the air temperature, one third of the
// way from T to Td. The air must hold some vapour, since ea = 0 has no logarithm.
double RefIceBulb(double T, double ea, double z) {
  const double pr = 1013.25 * std::pow(1 - 0.0065 * z / 288.15, 5.255);
  const double x = 0.622 * ea / (pr - ea);
  // Since x comes from ea, x · pr / (x + 0.622) is algebraically ea again, so L is ln(ea / 6.112).
  const double L = std::log(x * pr / ((x + 0.622) * 6.112));
  const double Td = 272.62 * L / (22.46 - L);
  double Tw = (Td + 2 * T) / 3;
  double sg = (T + Tw) / 2;
  int corrections = 0;
  // Ends once a correction is 0.025 K or less, or after 15 corrections. The result therefore
  // depends on the exact sequence of steps, and a comparison to 1e-12 holds only if the tested
  // function starts from the same value and takes the same steps.
  while (corrections < 15) {
    const double F = 6.1115 * std::exp(22.46 * Tw / (272.62 + Tw)) - 0.00066 * pr * (T - Tw) * (1 + 0.00115 * Tw);
    sg = F > ea ? -sg : std::fabs(sg) / 2;
    Tw += sg;
    ++corrections;
    if (corrections <= 14 && std::fabs(sg) <= 0.025) break;
  }
  return Tw;
}

// Cold case of the energy balance (T ≤ T0, solid > 0 after accumulation), without layered snow.
struct RefCold {
  // Sublimation counts as a loss: positive when the pack loses mass, negative when vapour
  // condenses on it.
  double Ts, Tsn, solid, liquid, sublimation;
  int evaluations;
};

// Runs in a fixed order: accumulation, surface temperature, conduction into the pack, sublimation,
// refreezing. Each stage uses the storage left by the one before, except conduction, which uses
// the total taken straight after accumulation.
RefCold RefColdBalance(const SnowParams& p, const SnowCellInput& in, double T, double w, double P, double solid,
                       double liquid, double storedTsn, double storedTs) {
  const double snow = P, rain = 0.0;  // cold cases of the table are below T0R − transzone
  solid += snow * w;
  liquid += rain * w;
  const double total = solid + liquid;
  const RefTerms t = RefForcing(p, in, T, P, rain, snow);
  // Both -9999 and 0 mean that no temperature is stored, as for a new cover. The pack then starts
  // at air temperature, but not above 0 °C.
  double Tsn = (storedTsn == -9999 || storedTsn == 0) ? std::min(t.Ta, K0) : storedTsn;
  if (storedTs == -9999 || storedTs == 0) storedTs = t.Ta - 3;
  // Measured values below 100 are read as °C and converted, others as K: -9.0 becomes 264.16 while
  // 262.5 stays. The result is capped at 0 °C afterwards.
  double Tsw = p.surfaceTemperatureGrid ? (in.surfaceTemperature < 100 ? in.surfaceTemperature + K0 : in.surfaceTemperature)
                                        : storedTs;
  Tsw = std::min(Tsw, K0);

  // Liquid water in the pack fixes the surface at 0 °C. A dry pack starts the search 2 K below air
  // temperature, unless a measured surface temperature is given.
  double Ts = (liquid > 0 || t.Ta > K0 + 2) ? K0 : (p.surfaceTemperatureGrid ? Tsw : t.Ta - 2);
  double step = -10, Qprev = 0, Q = 0;
  bool refine = false;
  int n = 0;
  while (true) {
    Q = RefQ(p, t, Ts, RefLE(t, Ts));
    ++n;
    // The tolerance is 0.25 in the unit of Q. The limit of 151 evaluations ends a search that does
    // not converge, and the last trial temperature is then used as it stands.
    if (std::fabs(Q) <= 0.25 || n == 151) break;
    // With a measured surface or a wet pack the surface temperature is given, so one evaluation is
    // enough. The remaining Q is kept, because for a wet pack it is the heat loss that drives
    // refreezing below.
    if (p.surfaceTemperatureGrid || liquid > 0) break;
    double fac;
    // A change of sign means that the last step jumped over the root.
    const bool signChange = n > 1 && ((Q < 0 && Qprev > 0) || (Q >= 0 && Qprev <= 0));
    if (signChange) {
      // Goes back by linear interpolation. If Q was 60 and a step of +10 K makes it -20, then r =
      // -20 / -80 = 0.25 and the next step is -2.5 K.
      const double r = Q / (Q - Qprev);
      fac = std::fabs(r) < 1 ? -std::fabs(r) : -0.5;
      refine = true;
    } else if (n == 1 && Q >= 0) {
      // The first step starts at -10, so surplus energy flips it to +10 and the surface warms. A
      // deficit keeps -10 and cools it.
      fac = refine ? -0.5 : -1;
    } else {
      // Steps keep their size until the root has been crossed once. After that, each further step
      // in the same direction is halved.
      fac = refine ? 0.5 : 1;
    }
    step *= fac;
    Ts += step;
    Qprev = Q;
  }
  double LE = RefLE(t, Ts);
  if (!p.surfaceTemperatureGrid) {
    // The surface may be at most 13 K colder than the air and no warmer than 0 °C. Latent heat has
    // to follow the bounded temperature, as sublimation is derived from it, whereas Q keeps the
    // value of the search. A measured surface temperature skips these bounds.
    if (t.Ta - Ts > 13) {
      Ts = t.Ta - 13;
      LE = RefLE(t, Ts);
    }
    if (Ts > K0) {
      Ts = K0;
      LE = 32.82 * t.fu * (t.ea - 6.1071);
    }
  }
  const double dts = 60 * p.dtMinutes;
  // The squared total makes thin packs respond strongly. For 40 mm, one hour and weight 1, c is
  // 2160000 / 3360000 = 0.643, so the pack moves 0.3 · 0.643 = 19 % of the way towards the surface
  // temperature. The total must not be zero.
  const double c = 2 * 0.3 * dts * w * 1000 / (2100 * total * total);
  double Tn = Tsn + 0.3 * (Ts - Tsn) * c;
  // Stops the pack at the surface temperature. Without it a thin pack, such as the 0.002 mm case
  // with its huge c, would shoot far past Ts.
  Tn = Tsn >= Ts ? std::max(Tn, Ts) : std::min(Tn, Ts);
  Tn = std::min(Tn, K0);
  // Energy to mass through the latent heat of sublimation, weighted for the part of the step. It
  // is negative for a loss, which is limited to the solid snow present so that the storage cannot
  // go below zero.
  double Sb = LE * dts / 2835500 * w;
  if (solid + Sb < 0) {
    Sb = -solid;
    solid = 0;
  } else {
    solid += Sb;
  }
  // A heat deficit (Q < 0) gives a positive amount that can freeze. A dry pack ignores it.
  double Rf = -Q * dts * w / 337500;
  if (Rf > 0 && liquid > 0) {
    if (liquid >= Rf) {
      liquid -= Rf;
      solid += Rf;
    } else {
      // The deficit exceeds what the water can release, so all water freezes and its latent heat
      // warms the pack.
      Rf = liquid;
      solid += liquid;
      liquid = 0;
      Tn += 337500 * Rf / (2100 * solid);
      // The lower bound can take effect. In the case with 0.05 mm of water in 30 mm of snow stored
      // at 268 K, conduction gives about 269.76 and freezing adds about 0.27. That is still below
      // Ts - 3 = 270.16, so 270.16 is the result.
      Tn = std::clamp(Tn, Ts - 3, K0);
    }
  }
  return {Ts, Tn, solid, liquid, -Sb, n};
}

// Warm case (T > T0, solid > 0) without layered snow; the weight is applied once, to the energy that
// warms the pack (and so to its melt) and to sublimation.
struct RefWarm {
  // Q is the energy balance left at the end, which is zero when the energy went into sublimation.
  // M is potential melt; it is not yet taken from solid and may exceed it.
  double M, Tsn, solid, sublimation, Q, Tw;
  bool sublimated;
};

// The surface is taken to be at 0 °C, so there is no search. The sign of the ice-bulb temperature
// decides whether the energy melts snow or sublimates it. Precipitation is passed as zero, so
// callers must use dry steps for the cloud factor to match.
RefWarm RefWarmBalance(const SnowParams& p, const SnowCellInput& in, double T, double w, double solid,
                       double liquid, double storedTsn) {
  const RefTerms t = RefForcing(p, in, T, 0.0, 0.0, 0.0);
  double Tsn = (storedTsn == -9999 || storedTsn == 0) ? std::min(t.Ta, K0) : storedTsn;
  const double LE = 32.82 * t.fu * (t.ea - 6.1071);
  // The scaling acts on the sum alone; the sublimation from LE below stays unscaled.
  double Q = RefQ(p, t, K0, LE) * p.EnBalScaling;
  const double dts = 60 * p.dtMinutes;
  double Sb = LE * dts * w / 2835500;
  // The pack may be warmed above 0 °C for the moment, and that excess is what becomes melt. A
  // deficit does not cool the pack here.
  if (Q > 0) Tsn += Q * dts * w / (2100 * solid + 4180 * liquid);
  const double Tw = RefIceBulb(T, t.ea, in.elevation);
  double M = 0;
  if (Tw > 0) {
    // Melt uses the heat stored in the solid part only. In a dry pack already at 0 °C the mass
    // cancels and M = Q · dts · w / 337500; with 50 mm solid and 2 mm liquid about 93 % of the
    // energy reaches the melt. A pack that stays below 0 °C gives no melt but is still set to K0.
    M = std::max(0.0, (Tsn - K0) * 2100 * solid / 337500);
    Tsn = K0;
  } else {
    // Surplus energy adds to the loss on top of the part from LE, while a deficit shifts Sb
    // towards condensation.
    Sb = Sb - Q * dts * w / 2835500;
    Q = 0;
    Tsn = K0;
  }
  bool sub = false;
  // Condensation is dropped: a positive Sb changes neither the pack nor the flag. A loss is
  // limited to the solid snow.
  if (Sb < 0) {
    Sb = std::max(Sb, -solid);
    solid += Sb;
    sub = true;
  }
  return {M, Tsn, solid, -Sb, Q, Tw, sub};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

TEST(SnowCell, SnowFractionAcrossTheTransitionZone) {
  // Inside the zone the expected share is (T0R + transzone - T) / (2 · transzone), so 2 °C gives
  // (1 + 2 - 2) / 4 = 0.25. With a zone of width zero it becomes a step, and T equal to T0R still
  // counts as snow.
  struct Case {
    double T0R, transzone, T, s;
  } cases[] = {
      {1.0, 2.0, -1.0, 1.0},  {1.0, 2.0, 3.0, 0.0},      {1.0, 2.0, 1.0, 0.5},  {1.0, 2.0, 2.0, 0.25},
      {1.0, 2.0, -30.0, 1.0}, {1.0, 2.0, 3.0001, 0.0},   {1.0, 0.0, 1.0, 1.0},  {1.0, 0.0, 1.0001, 0.0},
  };
  for (const Case& c : cases) {
    SnowParams p = BaseParams(1);
    p.T0R = c.T0R;
    p.transzone = c.transzone;
    EXPECT_DOUBLE_EQ(SnowFraction(p, SnowCellInput{}, c.T), c.s) << "T=" << c.T << " tz=" << c.transzone;
  }
}

TEST(SnowCell, LakeWithPondingWaterGetsRainOnly) {
  SnowParams p = BaseParams(1);
  p.lakeModel = true;
  SnowCellInput in;
  in.lakeCode = 3;
  in.pondingStorage = 0.2;
  SnowPrecipitation pr{4.0, 0, 0};
  SnowCellState st;
  SnowCellResult res;
  // At -20 °C the split by temperature would give all snow, so rain here shows that the ponding
  // water takes precedence over the temperature.
  ComputeSnowCell(p, {}, in, -20.0, 1.0, false, pr, st, res);
  EXPECT_EQ(pr.snow, 0.0);
  EXPECT_EQ(pr.rain, 4.0);
  EXPECT_EQ(st.liquid, 4.0);
  EXPECT_EQ(st.solid, 0.0);
  in.pondingStorage = 0.0;  // a dry lake cell gets snow again
  pr = {4.0, 0, 0};
  ComputeSnowCell(p, {}, in, -20.0, 1.0, false, pr, st, res);
  EXPECT_EQ(pr.snow, 4.0);
}

// The part of the precipitation irrigation gave is rain at any temperature: 10 mm of which 4 irrigation, at
// -5 °C (all snow), in the transition zone (half snow) and warm; the deposition index raises the snow alone.
TEST(SnowCell, IrrigationWaterFallsAsRain) {
  const struct {
    int code;
    double T, deposition, P, snow, rain;
  } cases[] = {{1, -5.0, 0, 10, 6, 4}, {1, 1.0, 0, 10, 3, 7}, {1, 10.0, 0, 10, 0, 10}, {7, -5.0, 0.5, 13, 9, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", " << c.T << " °C");
    SnowParams p = BaseParams(c.code);
    p.T0R = 1.0;
    p.transzone = 2.0;
    SnowCellInput in = c.code == 7 ? EbInput() : SnowCellInput{};
    in.depositionIndex = c.deposition;
    // The last value is the irrigation part contained in the 10 mm, not added to them. Half snow
    // at 1 °C is thus (10 - 4) / 2 = 3, and code 7 gets 6 · 1.5 = 9 of snow plus 4 of rain, 13 in
    // total.
    SnowPrecipitation pr{10.0, 0, 0, 4.0};
    SnowCellState st;
    SnowCellResult res;
    ComputeSnowCell(p, {}, in, c.T, 1.0, false, pr, st, res);
    EXPECT_DOUBLE_EQ(pr.P, c.P);
    EXPECT_DOUBLE_EQ(pr.snow, c.snow);
    EXPECT_DOUBLE_EQ(pr.rain, c.rain);
  }
}

TEST(SnowCell, DepositionIndexRaisesSnowAndPrecipitation) {
  for (int code : {7, 9, 10, 11, 13, 14}) {
    SnowParams p = BaseParams(code);
    SnowCellInput in = EbInput();
    in.depositionIndex = 0.5;
    SnowPrecipitation pr{10.0, 0, 0};
    SnowCellState st;
    SnowCellResult res;
    ComputeSnowCell(p, {}, in, -10.0, 1.0, false, pr, st, res);
    EXPECT_DOUBLE_EQ(pr.P, 15.0) << code;
    EXPECT_DOUBLE_EQ(pr.snow, 15.0) << code;
    // Sublimation of the energy-balance codes aside, the pack holds the raised snowfall.
    EXPECT_NEAR(st.solid + res.sublimated, 15.0, 1e-12) << code;
  }
  // A code without deposition leaves the precipitation as it is.
  SnowParams p = BaseParams(8);
  SnowCellInput in;
  in.depositionIndex = 0.5;
  SnowPrecipitation pr{10.0, 0, 0};
  SnowCellState st;
  SnowCellResult res;
  ComputeSnowCell(p, {}, in, -10.0, 1.0, false, pr, st, res);
  EXPECT_EQ(pr.P, 10.0);
  EXPECT_EQ(st.solid, 10.0);
}

TEST(SnowCell, SecondCallUsesTheSplitOfTheFirst) {
  SnowParams p = BaseParams(9);
  p.layeredSnow = true;
  SnowCellInput in;
  in.depositionIndex = 0.5;
  SnowPrecipitation pr{10.0, 0, 0};
  SnowCellState own, onGlacier;
  SnowCellResult r1, r2;
  ComputeSnowCell(p, {}, in, -10.0, 0.5, false, pr, own, r1);
  // At +10 °C a fresh split would give rain only; the second call takes the amounts already there.
  ComputeSnowCell(p, {}, in, -10.0, 0.5, true, pr, onGlacier, r2);
  // The first call left 15 mm of snow in pr, and the weight makes it 15 · 0.5 = 7.5. Raising it a
  // second time would give 11.25.
  EXPECT_DOUBLE_EQ(onGlacier.solid, 7.5);
  EXPECT_DOUBLE_EQ(pr.P, 15.0);  // not raised twice
  // Only the first call hands its snow to the layered snow, with its weight.
  ASSERT_EQ(r1.transferCount, 1);
  EXPECT_EQ(r1.transfers[0].weight, 0.5);
  // The amount is handed over before weighting, with the weight beside it; the pack itself
  // received 7.5.
  EXPECT_EQ(r1.transfers[0].amount, 15.0);
  EXPECT_EQ(r2.transferCount, 0);
}

// Melt of the warm case for every code that is not an energy-balance code, against the formulas.
TEST(SnowCell, WarmMeltByMethodCode) {
  const double spd = 24.0, rmf = 2.2, T = 4.0, u = 3.0, vp = 8.5, corr = 1.4;
  SnowParams base = BaseParams(1);
  // A T0 other than zero separates formulas that use T - T0 from those that use T.
  base.T0 = 0.5;
  const double ti = (T - 0.5) * base.C0 / spd;
  const double tw = (base.C1 + base.C2 * u) * (T - 0.5) / spd;
  // For code 4 with 0.5 mm the wind factor is 1.5 + 0.4 · 3 = 2.7, and the melt is (2.4 + 10.8 +
  // 9.75) / 24 + 0.012 = 0.968.
  const auto rainOnSnow = [&](double e, double P) {
    const double wf = base.C1 + base.C2 * u;
    return (0.6 * T + wf * T + wf * (e - 6.11) / 0.662) / spd + 0.006 * P * T;
  };
  // Code 3 is expected to use saturation at air temperature in place of a measured vapour
  // pressure; code 4 uses the measured one.
  const double esIce = 6.1078 * std::exp(21.874 * T / (T + 265.5));
  struct Case {
    int code;
    double P;
    bool corrGrid;
    double expected;
  } cases[] = {
      {1, 0.0, false, ti},  {8, 0.0, false, ti},  {9, 0.0, false, ti},  {10, 0.0, false, ti},
      {2, 0.0, false, tw},  {12, 0.0, false, tw}, {13, 0.0, false, tw}, {14, 0.0, false, tw},
      {3, 0.0, false, (T - 0.5) * rmf / spd},
      {3, 0.0, true, (T - 0.5) * rmf * (1 + corr) / 2 / spd},
      {3, 2.4 / spd, false, (T - 0.5) * rmf / spd},  // exactly at the threshold: radiation factor
      {3, 0.5, false, rainOnSnow(esIce, 0.5)},       // rain on snow uses T, not T − T0
      {4, 0.5, false, rainOnSnow(vp, 0.5)},
      {4, 0.0, true, (T - 0.5) * rmf * (1 + corr) / 2 / spd},
      {0, 0.5, false, 0.0}, {15, 0.5, false, 0.0},
  };
  for (const Case& c : cases) {
    for (double w : {1.0, 0.4}) {
      SnowParams p = base;
      p.method = c.code;
      p.correctionGrid = c.corrGrid;
      SnowCellInput in;
      in.wind = u;
      in.vaporPressure = vp;
      in.correctionFactor = corr;
      // At 4 °C the precipitation is all rain, which adds to the liquid storage and leaves the 40
      // mm of solid snow untouched.
      SnowPrecipitation pr{c.P, 0, 0};
      SnowCellState st{40.0, 1.0, 41.0};
      SnowCellResult res;
      const double M = ComputeSnowCell(p, {rmf, 0, 0}, in, T, w, false, pr, st, res);
      EXPECT_NEAR(M, c.expected * w, 1e-12) << "code " << c.code << " P " << c.P << " w " << w;
      EXPECT_DOUBLE_EQ(st.solid, 40.0);  // melt is applied by the melt rule, not here
    }
  }
}

TEST(SnowCell, NoMeltWithoutSolidSnowOrInTheCold) {
  for (int code = 1; code <= 14; ++code) {
    SnowParams p = BaseParams(code);
    SnowCellInput in = EbInput();
    SnowPrecipitation pr{0.0, 0, 0};
    // Liquid water without solid snow is not a pack: even at 5 °C nothing melts, and codes above 4
    // must clear the stored temperatures.
    SnowCellState st{0.0, 2.0, 2.0, 270.0, 268.0};
    SnowCellResult res;
    EXPECT_EQ(ComputeSnowCell(p, {2.0, 0, 0}, in, 5.0, 1.0, false, pr, st, res), 0.0) << code;
    if (code > 4) {
      EXPECT_EQ(st.snowTemp, kNodata) << code;
      EXPECT_EQ(st.surfTemp, kNodata) << code;
    }
    // The cold balance of these codes also returns zero melt, but it needs the full set of inputs
    // and is checked in its own test.
    if (IsEnergyBalanceMethod(code)) continue;
    SnowCellState cold{30.0, 0.0, 30.0};
    EXPECT_EQ(ComputeSnowCell(p, {2.0, 0, 0}, in, -0.5, 1.0, false, pr, cold, res), 0.0) << code;
  }
}

TEST(SnowCell, RefreezingOfCodesThreeAndFour) {
  const double rmf = 2.0, T = -3.0;
  for (int code : {3, 4}) {
    for (double liquid : {5.0, 0.01}) {
      SnowParams p = BaseParams(code);
      p.T0 = 0.5;
      p.layeredSnow = true;
      const double w = 0.5;
      // 0.5 · 2 · 3.5 / 24 · 0.5 = 0.073 mm, so 5 mm of water freezes in part and 0.01 mm
      // completely.
      const double R = std::fabs(p.CRFR * rmf * (T - p.T0) / 24.0) * w;
      SnowPrecipitation pr{0.0, 0, 0};
      SnowCellState st{20.0, liquid, 20.0 + liquid};
      SnowCellResult res;
      EXPECT_EQ(ComputeSnowCell(p, {rmf, 0, 0}, SnowCellInput{}, T, w, false, pr, st, res), 0.0);
      const double frozen = std::min(R, liquid);
      EXPECT_NEAR(st.liquid, liquid - frozen, 1e-12);
      EXPECT_NEAR(st.solid, 20.0 + frozen, 1e-12);
      // The layered snow gets the computed refreezing, not the amount limited to the liquid water.
      ASSERT_EQ(res.transferCount, 1);
      EXPECT_NEAR(res.transfers[0].amount, R, 1e-12);
    }
  }
  // With the heat transport of the soil model the layers refreeze by themselves.
  SnowParams p = BaseParams(3);
  p.layeredSnow = p.heatTransfer = true;
  SnowPrecipitation pr;
  SnowCellState st{20.0, 5.0, 25.0};
  SnowCellResult res;
  ComputeSnowCell(p, {rmf, 0, 0}, SnowCellInput{}, T, 1.0, false, pr, st, res);
  EXPECT_EQ(res.transferCount, 0);
  EXPECT_LT(st.liquid, 5.0);
}

TEST(SnowCell, SaturationVapourPressureAndSeasonalFactors) {
  EXPECT_DOUBLE_EQ(SaturationVapourPressureIce(0.0), 6.1078);
  EXPECT_NEAR(SaturationVapourPressureIce(-10.0), 6.1078 * std::exp(-218.74 / 255.5), 1e-12);

  SnowParams p = BaseParams(3);
  p.rmf = SeasonalRange::FromMinMax(1.0, 3.0);
  p.asnow = SeasonalRange::FromMinMax(0.1, 0.3);
  p.aice = SeasonalRange::FromMinMax(0.4, 1.0);
  // The sine is zero on day 80 and its factor is 2π / 365. Day 80 is 21 March in ordinary years
  // and 20 March in leap years, so the table checks the leap-year count too.
  const auto expected = [](double mean, double half, int doy) {
    return mean + half * std::sin((doy - 80.0) * 0.017214206);
  };
  struct Case {
    long d, m, y;
    int doy;
  } cases[] = {{21, 3, 2001, 80}, {20, 3, 2000, 80}, {31, 12, 2001, 365}, {31, 12, 2000, 366},
               {1, 1, 2002, 1},    {15, 7, 2003, 196}, {1, 3, 2004, 61}};
  for (const Case& c : cases) {
    const SnowDayFactors f = SeasonalFactorsOfDay(p, c.d, c.m, c.y);
    EXPECT_NEAR(f.rmf, expected(2.0, 1.0, c.doy), 1e-12) << c.d << "." << c.m << "." << c.y;
    EXPECT_NEAR(f.asnow, expected(0.2, 0.1, c.doy), 1e-12);
    EXPECT_NEAR(f.aice, expected(0.7, 0.3, c.doy), 1e-12);
  }
  // The factor runs on smoothly over the turn of the year (31 December is day 365, not 372).
  EXPECT_NEAR(RadiationMeltFactorOfDay(p, 31, 12, 2001), RadiationMeltFactorOfDay(p, 1, 1, 2002), 0.02);
  EXPECT_DOUBLE_EQ(RadiationMeltFactorOfDay(p, 21, 3, 2001), 2.0);
}

TEST(SnowCell, IceBulbTemperature) {
  struct Case {
    double T, rh, z;
  } cases[] = {{2.0, 0.9, 500.0}, {2.0, 0.3, 500.0}, {0.5, 0.6, 2500.0}, {8.0, 0.2, 1000.0},
               {1.0, 1.0, 0.0},   {5.0, 0.95, 3000.0}, {0.1, 0.5, 1800.0}};
  for (const Case& c : cases) {
    const double ea = RefAirVapour(c.T, c.rh);
    EXPECT_NEAR(IceBulbTemperature(c.T, ea, c.z), RefIceBulb(c.T, ea, c.z), 1e-12) << c.T << " " << c.rh;
  }
  // Moist warm air gives a positive ice-bulb temperature, dry air just above 0 °C a negative one.
  EXPECT_GT(IceBulbTemperature(2.0, RefAirVapour(2.0, 0.9), 500.0), 0.0);
  EXPECT_LT(IceBulbTemperature(2.0, RefAirVapour(2.0, 0.3), 500.0), 0.0);
}

// Cold energy balance: surface-temperature search, conduction, sublimation and refreezing, against the
// same formulas evaluated in the test.
TEST(SnowCell, ColdEnergyBalance) {
  struct Case {
    const char* what;
    double T, P, solid, liquid, Tsn, Ts, w, rh, N, G, wind;
    bool surfaceGrid;
    double surfaceValue;
    // Factor on incoming longwave radiation. The one row that sets 0.6 starves the surface of
    // energy so that it falls to the bound of 13 K below air.
    double lwin = 1.0;
  } cases[] = {
      {"dry pack, new cover", -5.0, 0.0, 40.0, 0.0, 0.0, 0.0, 1.0, 0.8, 0.5, 150.0, 2.0, false, 0},
      {"dry pack, stored temperatures", -8.0, 0.0, 80.0, 0.0, 265.0, 263.0, 1.0, 0.7, 0.1, 0.0, 4.0, false, 0},
      {"snowfall on the pack", -3.0, 2.0, 10.0, 0.0, 270.0, 269.0, 1.0, 0.9, 0.9, 20.0, 1.0, false, 0},
      {"clear cold night, surface 13 K below air", -25.0, 0.0, 100.0, 0.0, 250.0, 245.0, 1.0, 0.1, 0.0, 0.0, 0.0,
       false, 0, 0.6},
      {"clear cold night, surface near the bound", -25.0, 0.0, 100.0, 0.0, 250.0, 245.0, 1.0, 0.1, 0.0, 0.0, 0.0,
       false, 0},
      {"wet pack: one evaluation at 0 °C", -2.0, 0.0, 30.0, 2.0, 272.0, 270.0, 1.0, 0.8, 0.4, 10.0, 2.0, false, 0},
      {"wet pack, all water refreezes", -10.0, 0.0, 30.0, 0.05, 268.0, 265.0, 1.0, 0.5, 0.1, 0.0, 3.0, false, 0},
      {"measured surface temperature in °C", -6.0, 0.0, 50.0, 0.0, 268.0, 266.0, 1.0, 0.8, 0.5, 50.0, 2.0, true,
       -9.0},
      {"measured surface temperature in K", -6.0, 0.0, 50.0, 0.0, 268.0, 266.0, 1.0, 0.8, 0.5, 50.0, 2.0, true,
       262.5},
      {"night part of a daily step", -4.0, 0.0, 60.0, 0.0, 268.0, 266.0, 0.45, 0.8, 0.3, 0.0, 2.0, false, 0},
      {"thin pack sublimates away", -1.0, 0.0, 0.002, 0.0, 272.0, 271.0, 1.0, 0.1, 0.0, 0.0, 8.0, false, 0},
  };
  for (const Case& c : cases) {
    for (int code : {5, 6, 7, 11}) {
      // A weight below 1 stands for the night part of a daily step, so those rows need the long
      // step as well.
      SnowParams p = BaseParams(code, c.w < 1.0 ? 1440.0 : 60.0);
      // Puts the transition zone between 0 and 1 °C. Every row is colder than that, which
      // RefColdBalance requires because it takes all precipitation as snow.
      p.T0R = 0.5;
      p.transzone = 0.5;
      p.surfaceTemperatureGrid = c.surfaceGrid;
      p.LWINcorr = c.lwin;
      SnowCellInput in = EbInput();
      // Deposition would raise the snowfall for some of these codes; without it one set of
      // expected values serves all four.
      in.depositionIndex = 0.0;
      in.relHumidity = c.rh;
      in.cloudiness = c.N;
      in.radiation = c.G;
      in.wind = c.wind;
      in.surfaceTemperature = c.surfaceValue;
      SnowPrecipitation pr{c.P, 0, 0};
      // The last two values, sublimation 0.7 and energy balance 55, are leftovers from an earlier
      // step that the call has to overwrite.
      SnowCellState st{c.solid, c.liquid, c.solid + c.liquid, c.Tsn, c.Ts, 0.7, 55.0};
      SnowCellResult res;
      const double M = ComputeSnowCell(p, {}, in, c.T, c.w, false, pr, st, res);
      const RefCold ref = RefColdBalance(p, in, c.T, c.w, c.P, c.solid, c.liquid, c.Tsn, c.Ts);
      EXPECT_EQ(M, 0.0);
      EXPECT_NEAR(st.solid, ref.solid, 1e-9) << c.what;
      EXPECT_NEAR(st.liquid, ref.liquid, 1e-9) << c.what;
      EXPECT_NEAR(st.total, ref.solid + ref.liquid, 1e-9) << c.what;
      EXPECT_NEAR(st.sublimation, ref.sublimation, 1e-12) << c.what;
      EXPECT_NEAR(res.sublimated, ref.sublimation, 1e-12) << c.what;
      EXPECT_EQ(st.energyBalance, 0.0) << c.what;
      if (ref.solid + ref.liquid > 0) {
        EXPECT_NEAR(st.surfTemp, ref.Ts, 1e-9) << c.what;
        EXPECT_NEAR(st.snowTemp, ref.Tsn, 1e-9) << c.what;
      } else {
        EXPECT_EQ(st.surfTemp, kNodata) << c.what;
        EXPECT_EQ(st.snowTemp, kNodata) << c.what;
      }
      // These extra checks find their row by its text, so rewording the description in the table
      // switches them off without any failure.
      if (code == 5 && std::string(c.what) == "clear cold night, surface 13 K below air") {
        EXPECT_DOUBLE_EQ(st.surfTemp, c.T + K0 - 13.0);
      }
      if (code == 5 && std::string(c.what).rfind("wet pack: one", 0) == 0) {
        EXPECT_EQ(ref.evaluations, 1);
        EXPECT_EQ(st.surfTemp, K0);
      }
    }
  }
}

// Where the search converges inside the bounds, the surface temperature closes the energy balance.
TEST(SnowCell, SurfaceTemperatureClosesTheBalance) {
  SnowParams p = BaseParams(5);
  for (double T : {-2.0, -6.0, -12.0}) {
    for (double G : {0.0, 80.0, 250.0}) {
      SnowCellInput in = EbInput();
      in.radiation = G;
      SnowPrecipitation pr{0.0, 0, 0};
      // The pack must be dry, since liquid water would end the search after one evaluation at 0
      // °C.
      SnowCellState st{50.0, 0.0, 50.0, 268.0, 266.0};
      SnowCellResult res;
      ComputeSnowCell(p, {}, in, T, 1.0, false, pr, st, res);
      const double Ta = T + K0;
      if (st.surfTemp <= Ta - 13.0 + 1e-9 || st.surfTemp >= K0 - 1e-9) continue;  // bounded, not converged
      const RefTerms t = RefForcing(p, in, T, 0.0, 0.0, 0.0);
      EXPECT_LE(std::fabs(RefQ(p, t, st.surfTemp, RefLE(t, st.surfTemp))), 0.25) << T << " " << G;
    }
  }
}

TEST(SnowCell, WarmEnergyBalance) {
  struct Case {
    const char* what;
    double T, solid, liquid, Tsn, w, rh, N, G, albedo, wind, z, scaling;
    bool sublimates;
  } cases[] = {
      {"moist and sunny: melt", 4.0, 50.0, 2.0, 0.0, 1.0, 0.9, 0.3, 400.0, 0.75, 2.0, 800.0, 1.0, false},
      {"moist, pack below 0 °C", 2.0, 120.0, 0.0, 268.0, 1.0, 0.95, 0.8, 100.0, 0.75, 1.0, 1200.0, 1.0, false},
      {"scaled energy balance", 4.0, 50.0, 2.0, 271.0, 1.0, 0.9, 0.3, 400.0, 0.75, 2.0, 800.0, 0.6, false},
      {"dry air, sunny: sublimation", 1.0, 50.0, 0.0, 272.0, 1.0, 0.3, 0.1, 500.0, 0.4, 5.0, 2000.0, 1.0, true},
      {"dry air, dull: condensation", 1.0, 50.0, 0.0, 272.0, 1.0, 0.3, 0.1, 100.0, 0.75, 5.0, 2000.0, 1.0, false},
      {"dry air, day part of a daily step", 1.0, 50.0, 0.0, 272.0, 0.55, 0.3, 0.1, 6000.0, 0.4, 5.0, 2000.0, 1.0,
       true},
      {"moist and sunny, day part of a daily step", 4.0, 50.0, 2.0, 0.0, 0.6, 0.9, 0.3, 6000.0, 0.75, 2.0, 800.0,
       1.0, false},
      {"dry air, thin pack sublimates away", 1.5, 0.01, 0.0, 272.0, 1.0, 0.1, 0.0, 500.0, 0.75, 8.0, 3000.0, 1.0,
       true},
  };
  for (const Case& c : cases) {
    SnowParams p = BaseParams(5, c.w < 1.0 ? 1440.0 : 60.0);
    p.EnBalScaling = c.scaling;
    p.T0R = -5.0;  // all rain: no snowfall on the pack
    p.transzone = 0.5;
    SnowCellInput in = EbInput();
    in.relHumidity = c.rh;
    in.cloudiness = c.N;
    in.radiation = c.G;
    in.albedo = c.albedo;
    in.wind = c.wind;
    in.elevation = c.z;
    SnowPrecipitation pr{0.0, 0, 0};
    // Sublimation 0.123 is a marker: a row with condensation must leave it as it is, a row with
    // sublimation must replace it.
    SnowCellState st{c.solid, c.liquid, c.solid + c.liquid, c.Tsn, 271.0, 0.123, 9.0};
    SnowCellResult res;
    const double M = ComputeSnowCell(p, {}, in, c.T, c.w, false, pr, st, res);
    const RefWarm ref = RefWarmBalance(p, in, c.T, c.w, c.solid, c.liquid, c.Tsn);
    EXPECT_NEAR(M, ref.M, 1e-9) << c.what;
    EXPECT_NEAR(st.solid, ref.solid, 1e-12) << c.what;
    EXPECT_NEAR(st.energyBalance, ref.Q, 1e-9) << c.what;
    // Checks the table itself: each row must really take the branch that its description names.
    EXPECT_EQ(ref.sublimated, c.sublimates) << c.what;
    if (ref.sublimated) {
      EXPECT_NEAR(st.sublimation, ref.sublimation, 1e-12) << c.what;
      EXPECT_NEAR(res.sublimated, ref.sublimation, 1e-12) << c.what;
    } else {
      EXPECT_EQ(st.sublimation, 0.123) << c.what;  // condensation leaves the evaporation value as it was
      EXPECT_EQ(res.sublimated, 0.0) << c.what;
    }
    if (ref.solid + c.liquid > 0) {
      EXPECT_EQ(st.surfTemp, K0) << c.what;
      EXPECT_NEAR(st.snowTemp, ref.Tsn, 1e-12) << c.what;
    } else {
      EXPECT_EQ(st.surfTemp, kNodata) << c.what;
    }
  }
}

// Below an ice-bulb temperature of 0 °C the energy goes into sublimation. The weight of the part of the
// step enters once: half the weight sublimates half as much.
TEST(SnowCell, WarmSublimationCarriesTheWeightOnce) {
  SnowParams p = BaseParams(6, 1440.0);
  p.T0R = -5.0;
  SnowCellInput in = EbInput();
  in.relHumidity = 0.3;
  in.radiation = 6000.0;
  in.albedo = 0.4;
  in.wind = 5.0;
  in.elevation = 2000.0;
  // Guards the setup. With a positive ice-bulb temperature the energy would go into melt and the
  // comparison would test the wrong branch.
  ASSERT_LE(IceBulbTemperature(1.0, RefAirVapour(1.0, 0.3), 2000.0), 0.0);
  double sub[2];
  const double weights[2] = {1.0, 0.5};
  for (int i = 0; i < 2; ++i) {
    SnowPrecipitation pr;
    // 80 mm is far more than one step removes. If the loss reached the limit of the solid snow,
    // half the weight would no longer give half the loss.
    SnowCellState st{80.0, 0.0, 80.0, 272.0, 271.0};
    SnowCellResult res;
    ComputeSnowCell(p, {}, in, 1.0, weights[i], false, pr, st, res);
    sub[i] = st.sublimation;
    EXPECT_NEAR(80.0 - st.solid, sub[i], 1e-12);
  }
  ASSERT_GT(sub[0], 0.0);
  EXPECT_NEAR(sub[1], 0.5 * sub[0], 1e-12);
}

// A melting pack at 0 °C turns the energy of its part of the step into melt: M = Q·60·Δt·w / Lf. Half
// the weight melts half as much (the weight enters once).
TEST(SnowCell, WarmMeltCarriesTheWeightOnce) {
  SnowParams p = BaseParams(5, 1440.0);
  p.T0R = -5.0;
  SnowCellInput in = EbInput();
  in.relHumidity = 0.95;
  in.radiation = 6000.0;
  in.elevation = 500.0;
  double melt[2], Q[2];
  const double weights[2] = {1.0, 0.5};
  for (int i = 0; i < 2; ++i) {
    SnowPrecipitation pr;
    // A dry pack already at 0 °C has no cold content to fill and no water to warm, so all the
    // energy becomes melt and the simple formula holds.
    SnowCellState st{80.0, 0.0, 80.0, K0, K0};
    SnowCellResult res;
    melt[i] = ComputeSnowCell(p, {}, in, 5.0, weights[i], false, pr, st, res);
    // The stored energy balance is the rate before weighting, so the weight shows up in the melt
    // alone.
    Q[i] = st.energyBalance;
  }
  ASSERT_GT(Q[0], 0.0);
  EXPECT_NEAR(melt[0], Q[0] * 60.0 * 1440.0 / 337500.0, 1e-9);
  EXPECT_NEAR(melt[1], 0.5 * melt[0], 1e-9);
}

TEST(SnowCell, LayeredSnowWithHeatTransferKeepsTheSnowTemperature) {
  SnowParams p = BaseParams(5);
  p.layeredSnow = p.heatTransfer = true;
  SnowCellInput in = EbInput();
  // Cold wet pack: the layers refreeze themselves, and the search runs on despite the liquid water.
  SnowPrecipitation pr;
  SnowCellState st{30.0, 2.0, 32.0, 265.0, 262.0};
  SnowCellResult res;
  ComputeSnowCell(p, {}, in, -6.0, 1.0, false, pr, st, res);
  EXPECT_EQ(st.snowTemp, 265.0);
  EXPECT_NEAR(st.liquid, 2.0, 0.0);
  EXPECT_NE(st.surfTemp, K0);
  // Warm moist case: no melt from the snow temperature, which stays as it was.
  SnowCellState warm{30.0, 0.0, 30.0, 271.0, 270.0};
  SnowCellResult r2;
  in.relHumidity = 0.95;
  EXPECT_EQ(ComputeSnowCell(p, {}, in, 3.0, 1.0, false, pr, warm, r2), 0.0);
  EXPECT_EQ(warm.snowTemp, 271.0);
  // The same call as a second call (snow on the glacier part) melts and sets the pack to 0 °C.
  SnowCellState glacierPart{30.0, 0.0, 30.0, 271.0, 270.0};
  SnowCellResult r3;
  EXPECT_GE(ComputeSnowCell(p, {}, in, 3.0, 1.0, true, pr, glacierPart, r3), 0.0);
  EXPECT_EQ(glacierPart.snowTemp, K0);
}

TEST(SnowCell, MeltRule) {
  struct Case {
    double M, solid, liquid, CWH;
    // The holding capacity is taken from the solid snow left after melt. In the first row 35 · 0.1
    // = 3.5 of the 1 + 5 = 6 mm stays and 2.5 flows out. Where there is melt, the whole outflow
    // counts as melt outflow, including water already in the pack (41 from 40 mm of melt).
    double melt, outflow, meltOutflow, solidAfter, liquidAfter;
  } cases[] = {
      {5.0, 40.0, 1.0, 0.1, 5.0, 2.5, 2.5, 35.0, 3.5},    // melt fills the pack, the rest flows out
      {2.0, 40.0, 0.0, 0.1, 2.0, 0.0, 0.0, 38.0, 2.0},    // all held
      {50.0, 40.0, 1.0, 0.1, 40.0, 41.0, 41.0, 0.0, 0.0},  // melts away
      {0.0, 10.0, 3.0, 0.1, 0.0, 2.0, 0.0, 10.0, 1.0},    // rain above the capacity is outflow, not melt
      {0.0, 0.0, 3.0, 0.1, 0.0, 3.0, 0.0, 0.0, 0.0},      // rain without snow
  };
  for (const Case& c : cases) {
    double solid = c.solid, liquid = c.liquid;
    // The rule changes solid and liquid in place, hence the copies of the table values.
    const MeltRuleResult r = ApplySnowMeltRule(c.M, c.CWH, solid, liquid);
    EXPECT_NEAR(r.melt, c.melt, 1e-12);
    EXPECT_NEAR(r.outflow, c.outflow, 1e-12);
    EXPECT_NEAR(r.meltOutflow, c.meltOutflow, 1e-12);
    EXPECT_NEAR(solid, c.solidAfter, 1e-12);
    EXPECT_NEAR(liquid, c.liquidAfter, 1e-12);
  }
}

TEST(SnowCell, SnowDaysAgeAndAlbedo) {
  SnowParams p = BaseParams(1);  // T0R 1, transzone 1
  double days = 7, age = 3.0;
  UpdateSnowDaysAndAge(p, 1.5, 2.0, 20.0, days, age);  // fresh snow on a cover
  // The old value of 7 is replaced, not added to: the result is the share of this step in a day.
  EXPECT_EQ(days, 1.0 / 24);
  EXPECT_EQ(age, 0.0);
  UpdateSnowDaysAndAge(p, 2.5, 2.0, 20.0, days, age);  // rain: the cover ages
  EXPECT_DOUBLE_EQ(age, 1.0 / 24);
  UpdateSnowDaysAndAge(p, -5.0, 1.0, 20.0, days, age);  // too little precipitation
  EXPECT_DOUBLE_EQ(age, 2.0 / 24);
  // A total of 5 mm does not count as a cover, so even fresh snow gives no snow day, and the age
  // goes on growing instead of returning to zero.
  UpdateSnowDaysAndAge(p, -5.0, 5.0, 5.0, days, age);  // no cover
  EXPECT_EQ(days, 0.0);
  EXPECT_DOUBLE_EQ(age, 3.0 / 24);

  // Albedo decays from maximum to minimum with age: rate 0.05 per day at 2 °C (10 · 0.05 = 0.5)
  // and 0.12 at exactly 0 °C. At age zero it is the maximum.
  EXPECT_NEAR(SnowCoverAlbedo(p, 10.0, 2.0), 0.45 + 0.45 * std::exp(-0.5), 1e-12);
  EXPECT_NEAR(SnowCoverAlbedo(p, 10.0, 0.0), 0.45 + 0.45 * std::exp(-1.2), 1e-12);
  EXPECT_DOUBLE_EQ(SnowCoverAlbedo(p, 0.0, -3.0), 0.9);
  EXPECT_TRUE(AlbedoOfLandUse(5.0, kAlbedoSnowThresholdEnd));
  EXPECT_FALSE(AlbedoOfLandUse(3.0, kAlbedoSnowThresholdStart));
}

// Over a season of steps on one cell, snowfall and rain = outflow + sublimation + change of storage, for
// every method code, hourly and daily (night and day calls), with and without layered snow coupling.
TEST(SnowCell, MassBalanceOverASeason) {
  for (double dt : {60.0, 1440.0}) {
    for (int code = 0; code <= 15; ++code) {
      SnowParams p = BaseParams(code, dt);
      p.correctionGrid = code == 4;
      const bool longStep = dt > 720.0;
      SnowCellInput in = EbInput();
      SnowCellState st{15.0, 0.5, 15.5, kNodata, kNodata, 0.0, 0.0};
      const double start = st.solid + st.liquid;
      double input = 0, outflow = 0, sublimated = 0;
      // A small generator with a fixed seed per code gives the same weather on every run and
      // platform. The unsigned arithmetic wraps around by definition, and the upper 24 bits give
      // values from 0 up to but not including 1.
      uint32_t seed = 12345u + uint32_t(code);
      const auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1u << 24);
      };
      for (int step = 0; step < 400; ++step) {
        const double season = std::sin(step * (longStep ? 0.03 : 0.01));
        const double T = -4.0 + 9.0 * season + 6.0 * (rnd() - 0.5);
        SnowPrecipitation pr{rnd() < 0.4 ? 6.0 * rnd() : 0.0, 0, 0};
        in.relHumidity = 0.3 + 0.7 * rnd();
        in.cloudiness = rnd();
        in.radiation = (longStep ? 3000.0 : 250.0) * rnd();
        in.wind = 6.0 * rnd();
        in.depositionIndex = rnd() - 0.3;
        const double day = 0.3 + 0.4 * rnd();
        // Made anew for each step and shared by the night and day calls, so its sublimation has to
        // add up over both for the balance to close.
        SnowCellResult res;
        double M = 0.0;
        double callInput = 0.0;
        if (!longStep) {
          M = ComputeSnowCell(p, {2.0, 0, 0}, in, T, 1.0, false, pr, st, res);
          // Input is read after the call, because the call may raise the snowfall by the
          // deposition index.
          callInput = pr.snow + pr.rain;
        } else {
          M = ComputeSnowCell(p, {2.0, 0, 0}, in, T - 4.0, 1.0 - day, false, pr, st, res);
          // Must be taken before the day call, which splits the precipitation again at its own
          // temperature and overwrites snow and rain.
          callInput = (pr.snow + pr.rain) * (1.0 - day);
          M += ComputeSnowCell(p, {2.0, 0, 0}, in, T, day, false, pr, st, res);
          callInput += (pr.snow + pr.rain) * day;
        }
        input += callInput;
        sublimated += res.sublimated;
        // Applied once per step to the summed melt of both calls; it limits the melt to the snow
        // present, which keeps solid from going negative.
        const MeltRuleResult r = ApplySnowMeltRule(M, p.CWH, st.solid, st.liquid);
        outflow += r.outflow;
        ASSERT_TRUE(std::isfinite(st.solid) && std::isfinite(st.liquid)) << code << " step " << step;
        ASSERT_GE(st.solid, -1e-12) << code << " step " << step;
        if (!IsEnergyBalanceMethod(code)) {
          EXPECT_EQ(res.sublimated, 0.0);
        }
      }
      const double balance = input - outflow - sublimated - (st.solid + st.liquid - start);
      EXPECT_NEAR(balance, 0.0, 1e-9 * (1.0 + input)) << "code " << code << " dt " << dt;
      // A balance also closes when nothing happens, so outflow, and sublimation for the
      // energy-balance codes, must actually have occurred.
      EXPECT_GT(outflow, 0.0) << "code " << code << " dt " << dt;
      if (IsEnergyBalanceMethod(code)) {
        EXPECT_NE(sublimated, 0.0) << "code " << code << " dt " << dt;
      }
    }
  }
}

TEST(SnowCell, StepMakesNightThenDayCallsForLongSteps) {
  SnowParams p = BaseParams(1, 1440.0);
  p.C0 = 4.8;
  SnowCellInput in;
  SnowPrecipitation pr{0.0, 0, 0};
  SnowCellState st{50.0, 0.0, 50.0};
  SnowCellResult res;
  const double M = ComputeSnowCellStep(p, {}, in, StepTemperature{6.0, -2.0, 0.6, 0.4}, false, pr, st, res);
  // The day part alone melts: 6 · 4.8 · 0.6 = 17.28 mm, as a daily step takes the full factor per
  // day.
  EXPECT_NEAR(M, 6.0 * 4.8 * 0.6, 1e-12);  // the night part is below T0
  EXPECT_EQ(res.melt, M);
  // 720 minutes is still a short step, so the night temperature and both weights are ignored and
  // the melt is 14.4 mm.
  p.SetTimeStep(720.0);
  const double M1 = ComputeSnowCellStep(p, {}, in, StepTemperature{6.0, -2.0, 0.6, 0.4}, false, pr, st, res);
  EXPECT_NEAR(M1, 6.0 * 4.8 / 2.0, 1e-12);  // one call, weight 1
}
