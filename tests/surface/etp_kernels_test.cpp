#include "surface/etp_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

etp::Parameters DefaultParameters() {
  etp::Parameters p;
  const double c[4] = {0.23, 0.1, 0.6, 0.07};
  const double cs[4] = {0.072, -0.808, 1.749, -0.239};
  for (int i = 0; i < 4; ++i) {
    p.c[i] = c[i];
    p.cs[i] = cs[i];
  }
  etp::SunshineThreshold(p.cs, p.r0);
  p.timeStep = 1440;
  p.k.sigmaDt = p.timeStep / 60.0 * 5.67e-8;
  return p;
}

}  // namespace

TEST(EtpKernels, QuadraticRootsAndSunshineThreshold) {
  double x1 = 0, x2 = 0;
  EXPECT_EQ(etp::QuadraticRoots(x1, x2, -3, 2), 2);
  EXPECT_DOUBLE_EQ(x1, 1);
  EXPECT_DOUBLE_EQ(x2, 2);
  EXPECT_EQ(etp::QuadraticRoots(x1, x2, -2, 1), 1);
  EXPECT_DOUBLE_EQ(x1, 1);
  EXPECT_EQ(etp::QuadraticRoots(x1, x2, 0, 1), 0);
  EXPECT_EQ(x1, 0);

  using R = etp::ThresholdResult;
  struct Case {
    double cs[4];
    R result;
    double r0;
  };
  // The cubic's minimum is the smaller root of its derivative (the larger, ~4.636, lies outside 0..1).
  const double a = 3 * -0.239, b = 2 * 1.749, c = -0.808;
  const double cubicMinimum = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
  const Case cases[] = {
      {{0.072, -0.808, 1.749, -0.239}, R::kFound, cubicMinimum},
      {{-0.25, 0, 1, 0}, R::kFound, 0.5},   // quadratic: roots ±0.5, the larger taken
      {{0.25, -1, 1, 0}, R::kFound, 0.5},   // double root
      {{1, 0, 1, 0}, R::kNoRoot, 0},        // no real root
      {{0.4, -2.6, 4, 0}, R::kFound, 0.4},  // roots 0.25 and 0.4, both inside: the larger one
      {{-0.2, 1, 0, 0}, R::kFound, 0.2},
      {{0.2, 1, 0, 0}, R::kNoRoot, 0},      // -0.2 lies below 0
      {{-1, 1, 0, 0}, R::kFound, 1},        // bounds included
      {{0, 1, 0, 0}, R::kFound, 0},
      {{0.1, 0, 0, 0}, R::kNotLinear, 0},
  };
  for (const Case& k : cases) {
    double r0 = -1;
    const R got = etp::SunshineThreshold(k.cs, r0);
    ASSERT_EQ(int(got), int(k.result)) << k.cs[0] << " " << k.cs[1] << " " << k.cs[2] << " " << k.cs[3];
    if (got == R::kFound) {
      EXPECT_NEAR(r0, k.r0, 1e-12);
    }
  }
  double r0 = 0;
  etp::SunshineThreshold(cases[0].cs, r0);
  EXPECT_NEAR(r0, 0.243, 5e-4);
  EXPECT_EQ(etp::QuadraticRoots(x1, x2, 2 * 1.749 / (3 * -0.239), -0.808 / (3 * -0.239)), 2);
  EXPECT_NEAR(x2, 4.636, 5e-4);
}

TEST(EtpKernels, MonthlyInterpolationRunsAcrossTheYear) {
  etp::Parameters p;
  for (int m = 1; m <= 12; ++m) p.pec[m] = p.amplitude[m] = m;
  p.pec[0] = p.amplitude[0] = 12;
  p.pec[13] = p.amplitude[13] = 1;
  struct Case {
    long day, month;
    int days;
    double pec, amplitude;
  };
  const Case cases[] = {
      {15, 3, 31, 3, 3},                                      // the 15th is the month's own value
      {1, 1, 31, 12 + (1 - 12) * 16.0 / 30, 12 + (1 - 12) * 16.5 / 30.5},  // January 1st leans on December
      {31, 12, 31, 12 + (1 - 12) * 15.0 / 31, 12 + (1 - 12) * 15.0 / 30},  // December 31st on January
      {16, 6, 30, 6, 6},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(etp::PecForDay(p, c.day, c.month, c.days), c.pec, 1e-12) << c.day << "." << c.month;
    EXPECT_NEAR(etp::AmplitudeForDay(p, c.day, c.month, c.days), c.amplitude, 1e-12) << c.day << "." << c.month;
  }
}

TEST(EtpKernels, ClearSkySumSkipsSubIntervalsWithoutSun) {
  const std::vector<double> sines = {-0.01, 0.2, 0.6, 0.3};
  const double tau = 0.75, length = 1.5, pressure = 950;
  std::vector<double> logs;
  for (double s : sines) logs.push_back(s > 0 ? std::log(tau) / s : 0);
  etp::StepSun sun;
  sun.night = false;
  sun.clearSky = true;
  sun.count = int32_t(sines.size());
  sun.length = length;
  sun.sines = sines.data();
  sun.logTauPerSine = logs.data();
  double expected = 0;
  for (double s : sines)
    if (s > 0) expected += 1367 * length * std::pow(tau, pressure / 1013 / s) * s;
  EXPECT_NEAR(etp::ClearSkyRadiation(sun, pressure, 1013), expected, 1e-9 * expected);
  sun.clearSky = false;
  EXPECT_EQ(etp::ClearSkyRadiation(sun, pressure, 1013), 0);
}

TEST(EtpKernels, RadiationCases) {
  const etp::Parameters p = DefaultParameters();
  etp::StepSun day;
  day.night = false;
  day.radiationLimit = 1260;
  struct Case {
    const char* what;
    bool radiation, sunshine, correction;
    double Rg, s, K, R0;
    double corrected, E, sOut;
  };
  const double cubic1 = 0.072 - 0.808 + 1.749 - 0.239;  // 0.774
  const double E06 = 0.23 + 0.1 * 0.6 + 0.6 * 0.36 + 0.07 * 0.216;
  const Case cases[] = {
      {"radiation above clear sky", true, false, false, 900, 0, 1, 800, 900, 1, cubic1},
      {"radiation below the threshold", true, false, false, 100, 0, 1, 800, 100, 0.125, 0},
      {"no clear-sky radiation", true, false, false, 100, 0, 1, 0, 100, 0, 0},
      {"correction with full sunshine", true, true, true, 500, 1, 1.2, 0, (1 + (1 - 0.23) * 0.2) * 500, 1, 1},
      {"sunshine only", false, true, false, 0, 0.6, 1, 700, E06 * 700, E06, 0.6},
      {"sunshine only, corrected", false, true, true, 0, 0.6, 1.3, 700, ((E06 - 0.23) * 1.3 + 0.23) * 700, E06, 0.6},
      {"limited", true, true, false, 1500, 0.5, 1, 0, 1500, 0.23 + 0.05 + 0.15 + 0.00875, 0.5},
  };
  for (const Case& c : cases) {
    etp::AvailableInputs in;
    in.radiation = c.radiation;
    in.sunshine = c.sunshine;
    etp::RadiationCell cell;
    cell.radiation = c.Rg;
    cell.sunshine = c.s;
    cell.correction = c.K;
    cell.clearSky = c.R0;
    cell.albedo = 0.25;
    const etp::RadiationResult r = etp::CellRadiation(p, in, c.correction, day, cell);
    EXPECT_NEAR(r.corrected, c.corrected, 1e-9) << c.what;
    EXPECT_NEAR(r.relative, c.E, 1e-12) << c.what;
    EXPECT_NEAR(r.sunshine, c.sOut, 1e-12) << c.what;
    EXPECT_EQ(r.overwriteInput, c.radiation && c.correction) << c.what;
    EXPECT_DOUBLE_EQ(r.limited, std::min(c.corrected, 1260.0)) << c.what;
    EXPECT_DOUBLE_EQ(r.netShortwave, 0.75 * r.limited) << c.what;
    const double cloud = c.E > 1 ? 0 : std::min(1.0, 0.4473 * c.E + 0.997 - 1.4059 * c.E * c.E);
    EXPECT_NEAR(r.cloudiness, cloud, 1e-12) << c.what;
  }
  EXPECT_NEAR(cubic1, 0.774, 1e-12);
  // At night nothing is radiated; the longwave term takes the day's mean sunshine.
  etp::StepSun night;
  etp::RadiationCell cell;
  cell.radiation = 400;
  cell.dailySunshine = 0.35;
  etp::AvailableInputs in;
  in.radiation = true;
  const etp::RadiationResult r = etp::CellRadiation(p, in, true, night, cell);
  EXPECT_EQ(r.limited, 0);
  EXPECT_EQ(r.cloudiness, 0.5);
  EXPECT_EQ(r.netShortwave, 0);
  EXPECT_EQ(r.sunshine, 0.35);
  EXPECT_FALSE(r.overwriteInput);
}

TEST(EtpKernels, HaudeUsesIceCurveBelowZeroAndCapsTheDailyValue) {
  etp::Parameters p;
  for (int m = 0; m < 14; ++m) p.fh[m] = 0.3;
  p.timeStep = 720;
  const double ice = 6.11 * std::exp(22.46 * -1 / (272.46 - 1));
  EXPECT_NEAR(etp::Haude(p, 4, -1, true, 0.4, 0), ice * 0.3 * 0.6 * 0.5, 1e-12);
  const double water = 6.11 * std::exp(17.62 * 10 / (243.12 + 10));
  EXPECT_NEAR(etp::Haude(p, 4, 10, false, 0, 0.5 * water), water * 0.3 * 0.5 * 0.5, 1e-12);
  EXPECT_NEAR(etp::Haude(p, 4, 10, false, 0, 2 * water), 0, 1e-12);  // humidity limited to 1
  EXPECT_DOUBLE_EQ(etp::Haude(p, 7, 38, true, 0.0, 0), 7 * 0.5);      // 66 hPa · 0.3 is cut to 7 mm/day
}

// With all light caught by the canopy, a canopy resistance of 70 s/m and a roughness length that gives
// ra = 208/u2, one daylight evaluation over a whole day is the FAO-56 reference evapotranspiration.
TEST(EtpKernels, PenmanMonteithReducesToFaoReferenceCrop) {
  etp::Parameters p = DefaultParameters();
  p.timeStep = 1440;
  // FAO-56 example 18 (Brussels, 6 July): T 16.9 °C, u2 2.078 m/s, es - ea 0.589 kPa, Rn 13.28 MJ/m²/day,
  // P 100.1 kPa; ET0 = 3.9 mm/day.
  const double T = 16.9, u2 = 2.078, deficit = 5.89, pressure = 1001, RnMJ = 13.28;
  const double ra = 208 / u2;
  etp::LayerCell layer;
  layer.vcf = 1;
  layer.lai = 100;  // the canopy absorbs all net radiation (1 - e^-30)
  layer.kExt = 0.3;
  layer.rsc = 70;  // rs = rsc/(1 - 0.6^100) = 70
  layer.z0 = 20 / std::exp(std::sqrt(ra * (1 + 0.54 * u2) / 4.72));
  layer.rsi = 0;
  layer.rse = 100;
  const etp::Air air = etp::MakeAir(p, T, 100, true, pressure, true, etp::SaturationVapourPressure(T) - deficit, 0, u2);
  etp::StepPart part;
  part.netRadiationInput = true;
  part.netRadiation = RnMJ * 1e6 / 3600;  // Wh/m²
  etp::CellCarry carry;
  const etp::LayerResult r = etp::PenmanMonteith(p, layer, air, part, carry);
  EXPECT_NEAR(carry.ra1, ra, 1e-9);

  // The textbook equation with FAO's own constants.
  const double es = 0.6108 * std::exp(17.27 * T / (T + 237.3));
  const double delta = 4098 * es / ((T + 237.3) * (T + 237.3));
  const double gamma = 0.665e-3 * pressure / 10;
  const double fao = (0.408 * delta * RnMJ + gamma * 900 / (T + 273) * u2 * deficit / 10) /
                     (delta + gamma * (1 + 0.34 * u2));
  EXPECT_NEAR(fao, 3.9, 0.05);
  EXPECT_NEAR(r.transpiration, fao, 0.01 * fao);

  // The same equation with the model's latent heat, psychrometer constant and saturation slope: the
  // combination itself agrees to rounding.
  const double latent = 694.67 - 0.6589 * T;  // Wh/m² per mm
  const double slope = 25029 * std::exp(17.26 * T / (T + 237.3)) / std::pow(T + 237.3, 2);  // hPa/K
  const double psy = 1.6158 * pressure / (2500.8 - 2.372 * T);                                 // hPa/K
  const double cn = 86400 * 0.216876 / 208;  // aerodynamic coefficient per hPa for a day
  const double same = (slope * part.netRadiation / latent + psy * cn / (T + 273.15) * u2 * deficit) /
                      (slope + psy * (1 + 70.0 / 208 * u2));
  EXPECT_NEAR(r.transpiration, same, 1e-9 * same);
  // No radiation reaches the soil below a closed canopy: it only evaporates by the air's demand.
  const double aero = 86400 * 0.216876 * deficit / (T + 273.15) / ra;
  EXPECT_NEAR(r.soil, aero / (1 + slope / psy + 100 / ra), 1e-9);
}
