#include "meteo/precicorkernels.h"

#include <algorithm>
#include <cmath>

namespace meteo {

namespace {

// Sums of the measured and corrected values of the segments that were refitted.
struct SampleSums {
  double measured = 0, corrected = 0;
};

// Replaces the line (a, b) of one segment by the least-squares line of its corrected values at the
// elevations start, start + step, ... up to `end`. The elevations are formed as start + k step, so the end
// point is reached however the step rounds; a hair of tolerance keeps it in. A refitted segment adds its
// samples to `sums`.
void FitSegment(const PrecipitationCorrectionSettings& s, double& a, double& b, double start, double step,
                double end, bool temperatureMissing, const ElevationProfile& temperatureAt,
                const ElevationProfile& windAt, SampleSums& sums) {
  const double limit = end + 1e-9 * std::max(1.0, std::fabs(end));
  double m = 0, sumZ = 0, sumP = 0, sumQ = 0, sumZQ = 0, sumZZ = 0;
  for (int k = 0; k < kMaxSegmentSamples; ++k) {
    const double z = start + k * step;
    if (!(z <= limit)) break;
    const double p = b * z + a;  // precipitation of the segment at z, as measured
    const double t = temperatureMissing ? s.thresholdTemperature + 1 : temperatureAt(z);
    const double q = CorrectionFactor(s, t, windAt(z), temperatureMissing) * p;
    m += 1;
    sumP += p;
    sumZ += z;
    sumQ += q;
    sumZQ += z * q;
    sumZZ += z * z;
  }
  const double denominator = m * sumZZ - sumZ * sumZ;
  if (m < 2 || denominator == 0) return;  // no line through fewer than two elevations
  b = (m * sumZQ - sumZ * sumQ) / denominator;
  a = (sumQ - sumZ * b) / m;
  sums.measured += sumP;
  sums.corrected += sumQ;
}

}  // namespace

void RefitPrecipitationRegression(const PrecipitationCorrectionSettings& s, RegressionCoefficients& k,
                                  double maxElevation, double stationNodata, bool temperatureMissing,
                                  const ElevationProfile& temperatureAt, const ElevationProfile& windAt) {
  if (!IsValidValue(k.a[1], stationNodata)) return;  // no regression this step
  const double h1 = k.h1, h2 = k.h2;
  const double a1 = k.a[1];
  SampleSums sums;

  // Lowest segment up to h1, or, without one, the middle segment from the ground up to h2.
  if (h1 > 0 && k.b[1] != 0) {
    FitSegment(s, k.a[1], k.b[1], 0, h1 / 10, h1, temperatureMissing, temperatureAt, windAt, sums);
  } else if (h2 > 0) {
    FitSegment(s, k.a[2], k.b[2], 0, h2 / 10, h2, temperatureMissing, temperatureAt, windAt, sums);
  }
  // Top segment from h2 to the top of the basin (and at least to twice h2).
  if (k.b[3] != 0 && maxElevation > h2) {
    FitSegment(s, k.a[3], k.b[3], h2, (maxElevation - h2) / 10, std::max(2 * h2, maxElevation),
               temperatureMissing, temperatureAt, windAt, sums);
  }

  if (h1 > 0) {
    // The middle segment runs from the lowest segment's value at h1 to the top segment's value at h2. With
    // h2 at h1 there is no middle segment to join.
    if (h2 > h1) {
      k.b[2] = (k.b[3] * h2 + k.a[3] - (k.b[1] * h1 + k.a[1])) / (h2 - h1);
      k.a[2] = (k.b[1] - k.b[2]) * h1 + k.a[1];
    }
  } else if (std::fabs(k.b[3] - k.b[2]) > 0.0001) {
    // The boundary moves to where the corrected middle and top segments meet.
    k.h2 = (k.a[2] - k.a[3]) / (k.b[3] - k.b[2]);
  }

  // The residual plane adds (c0 + cx x + cy y) - a1 to every layer: the stations' departure from the
  // layers, measured precipitation as well. It takes the factor by which the refitted segments were
  // corrected as a whole; kept as it was, the change of a1 would take the correction back out of it.
  if (IsValidValue(k.c0, stationNodata) && sums.measured > 0) {
    const double f = sums.corrected / sums.measured;
    k.c0 = f * k.c0 + k.a[1] - f * a1;
    k.cx *= f;
    k.cy *= f;
  }
}

}  // namespace meteo
