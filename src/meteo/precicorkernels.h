// Catch-error correction of measured precipitation: a gauge catches less than falls, the more so the
// stronger the wind and for snow more than for rain. Every measured value is multiplied by a factor that
// grows linearly with the wind speed, one line for rain and one for snow, told apart by a threshold
// temperature.
//
// Kernels only: the correction object reads the settings from its section and hands in the values of
// one station, one cell or the samples of a regression segment.
#pragma once

#include <cstdint>
#include <functional>

#include "meteo/interpmethods.h"

namespace meteo {

struct PrecipitationCorrectionSettings {
  int32_t doIt = 0;                 // 0: no correction
  double thresholdTemperature = 0;  // T_s, °C: above it precipitation falls as rain
  double rainConstant = 1;          // c_r
  double rainSlope = 0;             // s_r, per m/s
  double snowConstant = 1;          // c_s
  double snowSlope = 0;             // s_s, per m/s
};

// f(T, u) = c_r + s_r u above the threshold temperature, c_s + s_s u at or below it (u in m/s). Without a
// temperature all precipitation counts as rain.
inline double CorrectionFactor(const PrecipitationCorrectionSettings& s, double temperature, double wind,
                               bool temperatureMissing) {
  if (temperatureMissing || temperature > s.thresholdTemperature) return s.rainConstant + s.rainSlope * wind;
  return s.snowConstant + s.snowSlope * wind;
}

// Most samples taken of one regression segment. The sampling runs to the larger of twice the upper
// boundary height and the basin's top; when both lie close together the step becomes tiny, and the cap
// keeps a step from taking millions of point interpolations.
inline constexpr int kMaxSegmentSamples = 1000;

// Temperature (°C) and wind speed (m/s) at an elevation, the missing rules already applied (a missing
// temperature gives T_s + 1, a missing wind speed 0).
using ElevationProfile = std::function<double(double elevation)>;

// Refits the precipitation regression of one region to corrected values: each segment that is sampled
// (the lowest from 0 to h1 when h1 > 0 and b1 != 0, else the middle one from 0 to h2 when h2 > 0; the top
// one from h2 on when b3 != 0 and the basin reaches above h2) is evaluated at eleven or more elevations,
// every value multiplied by the factor of the temperature and wind there, and replaced by the
// least-squares line of the corrected values. The middle segment is then joined to the outer ones (h1 > 0)
// or h2 moved to where the middle and top segments meet. A residual plane (c0 valid) is scaled so that the
// departure it adds, (c0 + cx x + cy y) - a1, grows by the factor of the refitted segments as a whole (the
// sum of their corrected samples over the sum of the measured ones). Nothing changes when a1 is missing
// (below -N); h1 is never changed.
void RefitPrecipitationRegression(const PrecipitationCorrectionSettings& s, RegressionCoefficients& k,
                                  double maxElevation, double stationNodata, bool temperatureMissing,
                                  const ElevationProfile& temperatureAt, const ElevationProfile& windAt);

}  // namespace meteo
