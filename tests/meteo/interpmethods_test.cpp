// Interpolation methods at a point: inverse distance, nearest station, lapse rate, elevation regression
// (read and computed from the stations), bilinear, and the value at one point.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "meteofixture.h"
#include "meteo/interpmethods.h"

using namespace meteo;
using meteotest::kMissing;
using meteotest::N;
using meteotest::TestGrid;
using meteotest::TestModel;
using meteotest::TestStations;

namespace {

PreparedStations Prepared(const StationFileView& f) {
  PreparedStations p;
  p.Prepare(f, N);
  return p;
}

// Inverse distance straight from its definition, over all stations, skipping missing values.
double ReferenceIdw(const TestStations& s, double p, double D, double ratio, double px, double py) {
  const int code = int(std::floor(1000 * p));
  double sw = 0, swv = 0;
  for (int i = 1; i <= s.n(); ++i) {
    if (s.v[i] < -N) continue;
    const double dx = ratio * (s.xr[i] - px), dy = s.yr[i] - py;
    double d2 = dx * dx + dy * dy, w = 0;
    if (d2 == 0) d2 = 1;
    const double d = std::sqrt(d2);
    if (code == 2000) w = d2 <= D * D ? 1 / d2 : 0;
    else if (code == 1000) w = d <= D ? 1 / d : 0;
    else w = d <= D ? std::pow(d, -p) : 0;
    sw += w;
    swv += w * s.v[i];
  }
  return sw == 0 ? kMissing : swv / sw;
}

// Least squares by the normal equations on centred data, solved by Gaussian elimination: the
// coefficients c[0..k] of v = c0 + c1 f1 + ... for the given feature columns.
std::vector<double> LeastSquares(const std::vector<std::vector<double>>& features, const std::vector<double>& v) {
  const size_t k = features.size(), n = v.size();
  std::vector<double> mean(k, 0);
  double vm = 0;
  for (size_t i = 0; i < n; ++i) {
    vm += v[i] / n;
    for (size_t j = 0; j < k; ++j) mean[j] += features[j][i] / n;
  }
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0));
  for (size_t i = 0; i < n; ++i)
    for (size_t r = 0; r < k; ++r) {
      for (size_t c = 0; c < k; ++c) a[r][c] += (features[r][i] - mean[r]) * (features[c][i] - mean[c]);
      a[r][k] += (features[r][i] - mean[r]) * (v[i] - vm);
    }
  for (size_t col = 0; col < k; ++col) {
    size_t piv = col;
    for (size_t r = col + 1; r < k; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
    std::swap(a[col], a[piv]);
    for (size_t r = 0; r < k; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (size_t c = col; c <= k; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::vector<double> coef(k + 1);
  double c0 = vm;
  for (size_t j = 0; j < k; ++j) {
    coef[j + 1] = a[j][k] / a[j][j];
    c0 -= coef[j + 1] * mean[j];
  }
  coef[0] = c0;
  return coef;
}

std::pair<double, double> Line(const std::vector<double>& z, const std::vector<double>& v) {
  const auto c = LeastSquares({z}, v);
  return {c[0], c[1]};
}

double Layers(const RegressionCoefficients& k, double z) {
  return AltitudeRegression(k, N, kNodata, kNodata, kNodata, z);  // without the residual plane
}

}  // namespace

// ---- inverse distance ----------------------------------------------------------------------------------

TEST(InverseDistance, WeightOfAStationByExponentAndBound) {
  // Station A (value 0) on the point weighs 1 (distance taken as 1 m); station B (value 1) at distance d.
  // The result is wB / (1 + wB), so wB = r / (1 - r).
  struct Case {
    double p, D, d, weight;
  };
  const Case cases[] = {
      {2, 1000, 999, 1 / (999.0 * 999.0)}, {2, 1000, 1001, 0},     {1.5, 1000, 4, 0.125},
      {1, 1000, 4, 0.25},                  {1, 3.5, 4, 0},         {3, 1000, 2, 0.125},
      // Exponents just above 2 share the 1/d² branch and must compare with the squared bound too.
      {2.0005, 1000, 999, 1 / (999.0 * 999.0)}, {2.0005, 1000, 1001, 0}, {2.0009, 30, 29.9, 1 / (29.9 * 29.9)},
  };
  for (const Case& k : cases) {
    TestStations s;
    s.Add(500, 500, 0, 0);
    s.Add(500 + k.d * 0.6, 500 + k.d * 0.8, 0, 1);
    const PreparedStations p = Prepared(s.View());
    const double r = InverseDistance(p, MakeIdwSettings(k.p, k.D, 1), 500, 500);
    EXPECT_NEAR(r / (1 - r), k.weight, 1e-12 * (1 + k.weight)) << k.p << " " << k.d;
  }
  // A station on the point weighs as one 1 m away: the mean of the two.
  TestStations s;
  s.Add(0, 0, 0, 10);
  s.Add(1, 0, 0, 20);
  EXPECT_DOUBLE_EQ(InverseDistance(Prepared(s.View()), MakeIdwSettings(2, 100, 1), 0, 0), 15);
}

TEST(InverseDistance, MatchesTheDirectFormulaAndSkipsMissingValues) {
  TestStations s;
  const double pts[][3] = {{1200, 800, 4.5}, {3400, 2500, -2}, {500, 3900, 7.25}, {4100, 600, kMissing},
                           {2600, 3300, 1.5}, {2000, 2000, kMissing}, {3900, 4200, 3}};
  for (const auto& q : pts) s.Add(q[0], q[1], 0, q[2]);
  const PreparedStations p = Prepared(s.View());
  EXPECT_EQ(p.count, 5);
  for (double w : {2.0, 1.0, 1.5, 2.0005, 3.0}) {
    for (double D : {1e9, 2500.0}) {
      const IdwSettings idw = MakeIdwSettings(w, D, 1);
      for (double x = 0; x <= 4500; x += 750)
        for (double y = 0; y <= 4500; y += 900)
          EXPECT_NEAR(InverseDistance(p, idw, x, y), ReferenceIdw(s, w, D, 1, x, y), 1e-12)
              << w << " " << D << " " << x << " " << y;
    }
  }
  // No valid station within reach gives the missing marker.
  EXPECT_EQ(InverseDistance(p, MakeIdwSettings(2, 100, 1), 9000, 9000), kMissing);
  TestStations dry;
  dry.Add(0, 0, 0, kMissing);
  EXPECT_EQ(InverseDistance(Prepared(dry.View()), MakeIdwSettings(2, 1e9, 1), 0, 0), kMissing);
}

TEST(InverseDistance, AnisotropicShortensTheMainAxis) {
  TestStations s;
  const double pts[][3] = {{1200, 800, 4.5}, {3400, 2500, -2}, {500, 3900, 7.25}, {2600, 3300, 1.5}};
  for (const auto& q : pts) s.Add(q[0], q[1], 0, q[2]);
  for (int i = 1; i <= s.n(); ++i) s.xr[i] = s.x[i] * 0.9 + 100, s.yr[i] = s.y[i] * 1.1 - 50;  // any frame
  const PreparedStations p = Prepared(s.View());
  const IdwSettings idw = MakeIdwSettings(2, 1e9, 0.4);
  for (double x = 0; x <= 4000; x += 500)
    for (double y = 0; y <= 4000; y += 800)
      EXPECT_NEAR(AnisotropicInverseDistance(p, idw, x, y), ReferenceIdw(s, 2, 1e9, 0.4, x, y), 1e-12);
  // Two stations at equal rotated distance, one along x and one along y: the one along the main axis
  // (x, shortened by b/a = 0.5) weighs four times as much with exponent 2.
  TestStations t;
  t.Add(100, 0, 0, 1);
  t.Add(0, 100, 0, 0);
  EXPECT_NEAR(AnisotropicInverseDistance(Prepared(t.View()), MakeIdwSettings(2, 1e9, 0.5), 0, 0), 0.8, 1e-12);
}

// ---- nearest station -----------------------------------------------------------------------------------

TEST(NearestStation, TiesAndMissingValues) {
  TestStations s;
  s.Add(0, 0, 100, 1);
  s.Add(200, 0, 300, 2);
  s.Add(95, 0, 0, kMissing);  // nearest, but missing
  const PreparedStations p = Prepared(s.View());
  // (100, 0) is equally far from stations 1 and 2: Thiessen takes the later, the lapse-rate method the
  // earlier.
  EXPECT_EQ(Thiessen(p, 100, 0), 2);
  const LapseRateSettings flat = MakeLapseRateSettings(0, -9999, -9999, false);
  EXPECT_EQ(ThiessenWithLapseRate(p, flat, 100, 0, 0), 1);
  EXPECT_EQ(Thiessen(p, 99, 0), 1);
  TestStations dry;
  dry.Add(0, 0, 0, kMissing);
  EXPECT_EQ(Thiessen(Prepared(dry.View()), 0, 0), kMissing);
  EXPECT_EQ(ThiessenWithLapseRate(Prepared(dry.View()), flat, 0, 0, 0), kMissing);
}

TEST(NearestStation, LapseRateWithAndWithoutInversion) {
  struct Case {
    double g, hi, gu;
    bool ptype;
    double stationZ, value, cellZ, expected;
  };
  const Case cases[] = {
      {-0.0065, -9999, -9999, false, 500, 10, 1500, 3.5},  // no inversion
      {-0.0065, 1000, -9999, false, 500, 10, 1500, 3.5},   // no upper rate: inversion off
      {-0.005, 1000, 0.002, false, 500, 10, 800, 8.5},     // both below
      {-0.005, 1000, 0.002, false, 500, 10, 1500, 8.5},    // station below, cell above
      {-0.005, 1000, 0.002, false, 1200, 10, 1500, 10.6},  // both above
      {-0.005, 1000, 0.002, false, 1200, 10, 600, 11.6},   // station above, cell below
      {-0.005, 1000, 0.002, false, 1000, 10, 1000, 10},    // at the inversion
      {0.0004, -9999, -9999, true, 500, 0, 2500, 0},       // dry stays dry
      {0.0004, -9999, -9999, true, 500, 2, 2500, 2.8},
  };
  for (const Case& k : cases) {
    TestStations s;
    s.Add(0, 0, k.stationZ, k.value);
    const LapseRateSettings p = MakeLapseRateSettings(k.g, k.hi, k.gu, k.ptype);
    EXPECT_NEAR(ThiessenWithLapseRate(Prepared(s.View()), p, 10, 10, k.cellZ), k.expected, 1e-12)
        << k.stationZ << " " << k.cellZ;
  }
}

// ---- elevation regression ------------------------------------------------------------------------------

TEST(Regression, LayersAndResidualPlane) {
  RegressionCoefficients k;
  k.a[1] = 10, k.b[1] = -0.004, k.h1 = 500;
  k.a[2] = 11, k.b[2] = -0.006, k.h2 = 1500;
  k.a[3] = 5, k.b[3] = -0.002;
  k.c0 = kMissing;
  struct Case {
    double z, expected;
  };
  for (const Case& c : {Case{200, 9.2}, Case{500, 8}, Case{1000, 5}, Case{1500, 2}, Case{2000, 1}})
    EXPECT_NEAR(AltitudeRegression(k, N, kNodata, 100, 200, c.z), c.expected, 1e-12) << c.z;
  // The plane adds c0 + cx x + cy y - a1, unless a coordinate is nodata.
  k.c0 = 12, k.cx = 0.001, k.cy = -0.002;
  EXPECT_NEAR(AltitudeRegression(k, N, kNodata, 1000, 500, 1000), 5 + 12 + 1 - 1 - 10, 1e-12);
  EXPECT_NEAR(AltitudeRegression(k, N, kNodata, kNodata, 500, 1000), 5, 1e-12);
  k.a[1] = kMissing;
  EXPECT_EQ(AltitudeRegression(k, N, kNodata, 1000, 500, 1000), kMissing);
  const double r1[3] = {2, 0, 1}, r2[3] = {1, 3, 2}, r3[3] = {1, 1, 4};
  EXPECT_DOUBLE_EQ(Determinant3(r1, r2, r3), 18);
}

namespace {

struct Station {
  double x, y, z, v;
};

TestStations Build(const std::vector<Station>& list) {
  TestStations s;
  for (const Station& q : list) s.Add(q.x, q.y, q.z, q.v);
  return s;
}

RegressionSettings Settings(int overlap = 0, double cluster = 50, double lapse = -9999, double tolerance = 100) {
  RegressionSettings p;
  p.lowerInversion = 1000;
  p.upperInversion = 2000;
  p.tolerance = tolerance;
  p.overlap = overlap;
  p.clusterRange = cluster;
  p.lapseAbove = lapse;
  return p;
}

// Lower stations near 20 - 0.006 z, upper ones near 2 + 0.004 z; a missing station at 950 m.
const std::vector<Station> kLower = {{1000, 2000, 200, 18.9}, {4000, 1000, 400, 17.7}, {2500, 5000, 700, 15.9},
                                     {6000, 4000, 900, 14.5}};
const std::vector<Station> kUpper = {{3000, 3000, 1500, 8.1}, {7000, 6500, 2000, 9.9}, {5000, 8000, 2500, 12.1}};
const Station kMissingAt950 = {8000, 1000, 950, kMissing};

std::vector<Station> Join(std::vector<Station> a, const std::vector<Station>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Regression, TwoGroupsCrossingWithinTheBand) {
  const auto list = Join(Join(kLower, kUpper), {kMissingAt950});
  const TestStations s = Build(list);
  RegressionCoefficients k;
  ComputeStationRegression(s.View(), N, Settings(), k);
  const auto [a1, b1] = Line({200, 400, 700, 900}, {18.9, 17.7, 15.9, 14.5});
  const auto [a2, b2] = Line({1500, 2000, 2500}, {8.1, 9.9, 12.1});
  const double h2 = (a2 - a1) / (b1 - b2);
  ASSERT_GT(h2, 900);
  ASSERT_LT(h2, 2100);
  EXPECT_EQ(k.h1, 0);
  EXPECT_NEAR(k.h2, h2, 1e-9);
  EXPECT_NEAR(k.a[1], a1, 1e-9);
  EXPECT_EQ(k.b[1], 0);  // a constant below 0 m
  EXPECT_NEAR(k.a[2], a1, 1e-9);
  EXPECT_NEAR(k.b[2], b1, 1e-12);
  EXPECT_NEAR(k.a[3], a2, 1e-9);
  EXPECT_NEAR(k.b[3], b2, 1e-12);

  // The residual plane is the least-squares plane of e = v - layer(z) + a1 over x and y.
  std::vector<double> xs, ys, es;
  for (const Station& q : list) {
    if (q.v < -N) continue;
    xs.push_back(q.x);
    ys.push_back(q.y);
    es.push_back(q.v - Layers(k, q.z) + k.a[1]);
  }
  const auto plane = LeastSquares({xs, ys}, es);
  EXPECT_NEAR(k.c0, plane[0], 1e-8);
  EXPECT_NEAR(k.cx, plane[1], 1e-12);
  EXPECT_NEAR(k.cy, plane[2], 1e-12);

  // A fixed gradient above h2 keeps the layers continuous there.
  RegressionCoefficients fixed;
  ComputeStationRegression(s.View(), N, Settings(0, 50, -0.0065), fixed);
  EXPECT_EQ(fixed.b[3], -0.0065);
  EXPECT_NEAR(fixed.a[3] + fixed.b[3] * fixed.h2, a2 + b2 * fixed.h2, 1e-9);
}

TEST(Regression, CrossingOutsideTheBandUsesTheInversionHeights) {
  // Upper stations near 30 - 0.002 z: the lines cross far below H1.
  const std::vector<Station> upper = {{3000, 3000, 1500, 27.1}, {7000, 6500, 2000, 25.9}, {5000, 8000, 2500, 25.1}};
  const TestStations s = Build(Join(kLower, upper));
  RegressionCoefficients k;
  ComputeStationRegression(s.View(), N, Settings(), k);
  const auto [a1, b1] = Line({200, 400, 700, 900}, {18.9, 17.7, 15.9, 14.5});
  const auto [a2, b2] = Line({1500, 2000, 2500}, {27.1, 25.9, 25.1});
  EXPECT_EQ(k.h1, 1000);
  EXPECT_EQ(k.h2, 2000);
  // Below H1 the lower line, above H2 the upper one, in between the straight line joining them.
  for (double z : {200.0, 999.0}) EXPECT_NEAR(Layers(k, z), a1 + b1 * z, 1e-9);
  for (double z : {2001.0, 3000.0}) EXPECT_NEAR(Layers(k, z), a2 + b2 * z, 1e-9);
  const double at1 = a1 + b1 * 1000, at2 = a2 + b2 * 2000;
  for (double z : {1000.0, 1250.0, 2000.0}) EXPECT_NEAR(Layers(k, z), at1 + (at2 - at1) * (z - 1000) / 1000, 1e-9);
}

TEST(Regression, OverlapAddsTheStationsNextToTheLowerInversion) {
  // With the flag, the lowest station above H1 (1500 m) joins the lower group; the highest below is
  // missing (950 m), so the upper group gets nothing.
  const TestStations s = Build(Join(Join(kLower, kUpper), {kMissingAt950}));
  RegressionCoefficients k;
  ComputeStationRegression(s.View(), N, Settings(1), k);
  const auto [a1, b1] = Line({200, 400, 700, 900, 1500}, {18.9, 17.7, 15.9, 14.5, 8.1});
  const auto [a2, b2] = Line({1500, 2000, 2500}, {8.1, 9.9, 12.1});
  ASSERT_EQ(k.h1, 0);
  EXPECT_NEAR(k.a[2], a1, 1e-9);
  EXPECT_NEAR(k.b[2], b1, 1e-12);
  EXPECT_NEAR(k.a[3], a2, 1e-9);
  EXPECT_NEAR(k.b[3], b2, 1e-12);
  // Without the flag a single upper station takes the highest lower station as its partner.
  const TestStations t = Build(Join(kLower, {{7000, 6500, 2000, 9.9}}));
  ComputeStationRegression(t.View(), N, Settings(0, 50, -9999, 500), k);
  const auto [c2, d2] = Line({900, 2000}, {14.5, 9.9});
  EXPECT_NEAR(k.a[3], c2, 1e-9);
  EXPECT_NEAR(k.b[3], d2, 1e-12);
}

TEST(Regression, FallbacksWhenAGroupIsThin) {
  const double H1 = 1000;
  const auto [la, lb] = Line({200, 400, 700, 900}, {18.9, 17.7, 15.9, 14.5});
  const auto [ua, ub] = Line({1500, 2000, 2500}, {8.1, 9.9, 12.1});
  RegressionCoefficients k;

  // All stations below H1: every layer repeats the lower regression.
  ComputeStationRegression(Build(kLower).View(), N, Settings(), k);
  EXPECT_NEAR(k.a[3], la, 1e-9);
  EXPECT_NEAR(k.b[3], lb, 1e-12);
  EXPECT_NEAR(Layers(k, 3000), la + lb * 3000, 1e-9);

  // One station, above H1: a constant.
  ComputeStationRegression(Build({{0, 0, 1500, 5}}).View(), N, Settings(), k);
  for (double z : {-100.0, 500.0, 1500.0, 4000.0}) EXPECT_EQ(Layers(k, z), 5);

  // Lower regression and one upper station (its lower partner missing): the upper line runs from the
  // lower regression's value at H1 through the station.
  ComputeStationRegression(Build(Join(kLower, {kMissingAt950, {7000, 6500, 2000, 9.9}})).View(), N, Settings(), k);
  EXPECT_NEAR(Layers(k, 2000), 9.9, 1e-9);
  EXPECT_NEAR(Layers(k, H1), la + lb * H1, 1e-9);
  EXPECT_NEAR(Layers(k, 500), la + lb * 500, 1e-9);

  // One lower station (its upper partner at 1100 m missing) and an upper regression.
  ComputeStationRegression(Build(Join({{100, 100, 500, 17}, {0, 0, 1100, kMissing}}, kUpper)).View(), N,
                           Settings(), k);
  EXPECT_NEAR(Layers(k, 500), 17, 1e-9);
  EXPECT_NEAR(Layers(k, H1), ua + ub * H1, 1e-9);
  EXPECT_NEAR(Layers(k, 2500), ua + ub * 2500, 1e-9);

  // A lower cluster within the cluster range acts as one station at its mean altitude and value.
  ComputeStationRegression(Build(Join({{0, 0, 600, 15}, {10, 0, 610, 16}, {20, 0, 620, 17}}, kUpper)).View(), N,
                           Settings(), k);
  EXPECT_NEAR(Layers(k, 610), 16, 1e-9);
  EXPECT_NEAR(Layers(k, 2000), ua + ub * 2000, 1e-9);

  // Two clusters that become two single stations: far apart in altitude one line through both...
  const std::vector<Station> pairs = {{0, 0, 500, 10}, {0, 10, 510, 12}, {0, 20, 1500, 4}, {0, 30, 1510, 6}};
  ComputeStationRegression(Build(pairs).View(), N, Settings(), k);
  EXPECT_NEAR(Layers(k, 505), 11, 1e-9);
  EXPECT_NEAR(Layers(k, 1505), 5, 1e-9);
  EXPECT_NEAR(Layers(k, 2505), -1, 1e-9);
  // ...closer than the cluster range the upper one is dropped: the lower mean everywhere.
  ComputeStationRegression(Build(pairs).View(), N, Settings(0, 1200), k);
  for (double z : {505.0, 1505.0, 3000.0}) EXPECT_NEAR(Layers(k, z), 11, 1e-9);
}

TEST(Regression, MissingPartsStayMissing) {
  RegressionCoefficients k;
  // Three valid stations: the layers but no residual plane.
  ComputeStationRegression(Build({{0, 0, 200, 10}, {100, 0, 600, 8}, {0, 100, 1800, 3}}).View(), N, Settings(), k);
  EXPECT_GE(k.a[1], -N);
  EXPECT_EQ(k.c0, kMissing);
  EXPECT_EQ(k.cx, kMissing);
  EXPECT_EQ(k.cy, kMissing);
  // No valid station: nothing at all, and the regression yields the missing marker.
  ComputeStationRegression(Build({{0, 0, 200, kMissing}, {0, 0, 1200, kMissing}}).View(), N, Settings(), k);
  for (double c : {k.a[1], k.b[1], k.a[2], k.b[2], k.a[3], k.b[3], k.h1, k.h2, k.c0}) EXPECT_EQ(c, kMissing);
  EXPECT_EQ(AltitudeRegression(k, N, kNodata, 0, 0, 500), kMissing);
}

// ---- bilinear ------------------------------------------------------------------------------------------

TEST(Bilinear, PlainFormulaOnAnAxisParallelMesh) {
  // Corners 1 (upper right), 2 (upper left), 3 (lower left), 4 (lower right).
  TestStations s;
  s.Add(2000, 3000, 0, 7);   // 1
  s.Add(500, 3000, 0, 3);    // 2
  s.Add(500, 1000, 0, -1);   // 3
  s.Add(2000, 1000, 0, 11);  // 4
  s.Add(9000, 9000, 0, 50);  // far away
  const PreparedStations p = Prepared(s.View());
  const IdwSettings idw = MakeIdwSettings(2, 1e9, 1);
  const int32_t corners[4] = {1, 2, 3, 4};
  for (double x = 500; x <= 2000; x += 300) {
    for (double y = 1000; y <= 3000; y += 400) {
      const double tx = (x - 500) / 1500, ty = (y - 1000) / 2000;  // from the lower-left corner
      const double plain = (1 - tx) * (1 - ty) * -1 + tx * (1 - ty) * 11 + (1 - tx) * ty * 3 + tx * ty * 7;
      EXPECT_NEAR(Bilinear(p, idw, corners, x, y), plain, 1e-12) << x << " " << y;
    }
  }
  // All four corners one station: its value.
  const int32_t same[4] = {4, 4, 4, 4};
  EXPECT_EQ(Bilinear(p, idw, same, 0, 0), 11);
  // An absent or missing corner, or a degenerate rectangle: the anisotropic inverse distance.
  const int32_t absent[4] = {1, 2, 0, 4};
  EXPECT_DOUBLE_EQ(Bilinear(p, idw, absent, 800, 1500), AnisotropicInverseDistance(p, idw, 800, 1500));
  TestStations m = s;
  m.v[3] = kMissing;
  const PreparedStations pm = Prepared(m.View());
  EXPECT_DOUBLE_EQ(Bilinear(pm, idw, corners, 800, 1500), AnisotropicInverseDistance(pm, idw, 800, 1500));
  const int32_t flat[4] = {2, 2, 3, 4};
  EXPECT_DOUBLE_EQ(Bilinear(p, idw, flat, 800, 1500), AnisotropicInverseDistance(p, idw, 800, 1500));
}

// ---- one point -----------------------------------------------------------------------------------------

TEST(PointValue, CellOfAPointAndMethodsAtAPoint) {
  GridGeometry g;
  g.ncols = 5, g.nrows = 4, g.xllcorner = 1000, g.yllcorner = 2000, g.cellsize = 100;
  struct Case {
    double x, y;
    long row;
    int col;
  };
  for (const Case& k : {Case{1000, 2000, 4, 1}, Case{1099, 2399, 1, 1}, Case{1499, 2000, 4, 5},
                        Case{1600, 2450, 1, 5}, Case{900, 1500, 4, 1}, Case{kNodata, kNodata, 4, 1},
                        Case{1250, 2150, 3, 3}}) {
    long r;
    int c;
    PointCell(g, k.x, k.y, r, c);
    EXPECT_EQ(r, k.row) << k.x << " " << k.y;
    EXPECT_EQ(c, k.col) << k.x << " " << k.y;
  }

  TestModel model(4, 5, 1000, 2000, 100);
  TestStations s;
  s.Add(1050, 2350, 400, 6);
  s.Add(1450, 2050, 900, 2);
  const PreparedStations p = Prepared(s.View());
  RegressionCoefficients k;
  k.a[1] = k.a[2] = k.a[3] = 20;
  k.b[1] = k.b[2] = k.b[3] = -0.01;
  k.h1 = 0, k.h2 = 5000, k.c0 = kMissing;
  MethodSettings m;
  m.stationNodata = N;
  m.idw = MakeIdwSettings(2, 1e9, 1);
  m.idwFraction = 0.25;
  m.lapse = MakeLapseRateSettings(-0.005, -9999, -9999, false);
  StepInputs in;
  in.first = &p;
  in.regression = &k;
  TestGrid result(4, 5, 42);
  const meteo::CellGrids cells = model.Cells();
  PointContext ctx;
  ctx.settings = &m;
  ctx.inputs = &in;
  ctx.geometry = &model.geo;
  ctx.cells = &cells;
  ctx.result = result.g();
  const double I = ReferenceIdw(s, 2, 1e9, 1, 1200, 2200);
  struct MethodCase {
    int method;
    double expected;
  };
  for (const MethodCase& c : {MethodCase{1, I}, MethodCase{2, 20 - 0.01 * 700}, MethodCase{3, 0.25 * I + 0.75 * 13},
                              MethodCase{4, 6}, MethodCase{12, 6 - 0.005 * 300}, MethodCase{9, 42},
                              MethodCase{7, 6}}) {
    m.method = c.method;
    EXPECT_NEAR(InterpolateAtPoint(ctx, 1200, 2200, 700), c.expected, 1e-12) << c.method;
  }
  // Methods 3 and 11 fall back to whichever part is valid; neither gives the marker.
  m.method = 11;
  k.a[1] = kMissing;
  EXPECT_NEAR(InterpolateAtPoint(ctx, 1200, 2200, 700), I, 1e-12);
  TestStations dry;
  dry.Add(0, 0, 0, kMissing);
  const PreparedStations pd = Prepared(dry.View());
  in.first = &pd;
  EXPECT_EQ(InterpolateAtPoint(ctx, 1200, 2200, 700), kMissing);
}

TEST(PointValue, MissingIsNeverScaled) {
  const double limits[4] = {-40, -40, 60, 60};
  EXPECT_EQ(FinishPointValue(kMissing, N, 1.1, limits, true, false, 2), kMissing);
  EXPECT_DOUBLE_EQ(FinishPointValue(10, N, 1.1, limits, false, false, 0), 11);
  EXPECT_EQ(FinishPointValue(-50, N, 1, limits, false, false, 0), -40);
  EXPECT_EQ(FinishPointValue(70, N, 1, limits, true, true, 5), 65);
  EXPECT_DOUBLE_EQ(FinishPointValue(10, N, 1, limits, true, false, 1.5), 15);
}
