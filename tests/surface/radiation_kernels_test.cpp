#include "surface/radiation_kernels.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>

#include "framework/memhandl.h"

TEST(RadiationKernels, DaylightOfSubstep) {
  struct Case {
    double sunrise, sunset, mid, before, after, day;
    bool night;
  };
  const Case cases[] = {
      {6, 18, 3, 0, 1, 0, true},           // before sunrise: all of it counts as after the last sunset
      {6, 18, 6.25, 0.25, 0, 0.75, false},  // sunrise inside
      {6, 18, 5.6, 0.9, 0, 0.1, false},
      {6, 18, 5.54, 0.96, 0, 0, true},  // less than 5 % daylight
      {6, 18, 12, 0, 0, 1, false},
      {6, 18, 17.75, 0, 0.25, 0.75, false},  // sunset inside
      {6, 18, 20, 0, 1, 0, true},
      {20, 4, 22, 0, 0, 1, false},  // daylight across midnight of the clock
      {20, 4, 12, 0, 1, 0, true},
      {20, 4, 2, 0, 0, 1, false},
      {0, 0, 12, 0, 0, 1, false},  // polar sunrise and sunset (24 and 0) both wrap to 0
  };
  for (const Case& c : cases) {
    const SubstepDaylight d = DaylightOfSubstep(c.sunrise, c.sunset, c.mid, 1.0);
    EXPECT_NEAR(d.beforeSunrise, c.before, 1e-12) << c.mid;
    EXPECT_NEAR(d.afterSunset, c.after, 1e-12) << c.mid;
    EXPECT_NEAR(d.dayFraction, c.day, 1e-12) << c.mid;
    EXPECT_EQ(d.night, c.night) << c.mid;
  }
  // The sun is taken in the middle of the daylit part.
  const SubstepDaylight d = DaylightOfSubstep(6, 18, 6.25, 1.0);
  EXPECT_NEAR(DaylitMidTime(6.25, 1.0, d), 6.375, 1e-12);
}

TEST(RadiationKernels, ClearSkyCountedIncidenceAndTemperature) {
  EXPECT_EQ(ClearSkyRadiation(1, 1, 0.0169, M_PI / 2 - 0.0169), 0);
  EXPECT_NEAR(ClearSkyRadiation(0.5, 0.8, 0.6, M_PI / 2 - 0.6),
              1367 * 0.5 * 0.8 * std::pow(0.86, 0.9 / std::sin(0.6)), 1e-9);

  struct Incidence {
    double c, cosZ;
    bool diffuse;
    double expected;
  };
  const Incidence inc[] = {{-0.2, 0.5, false, 0}, {0, 0.5, true, 0},    {0.7, 0.5, false, 0.7},
                           {0.7, 0.5, true, 0.5}, {0.6, 0.1, false, 0.5}, {0.01, 0.001, true, 0.001}};
  for (const Incidence& i : inc) EXPECT_DOUBLE_EQ(CountedIncidence(i.c, i.cosZ, i.diffuse), i.expected) << i.c;

  EXPECT_EQ(CorrectionFactor(3, 2), 1.5);
  EXPECT_EQ(CorrectionFactor(3, 0), 0);
  EXPECT_NEAR(CorrectedTemperature(10, 1.5, 100, 2, 0.4), 10 + 2 * 0.4 * std::log(1.5), 1e-12);
  EXPECT_NEAR(CorrectedTemperature(10, 0.2, 100, 2, 0.4), 10 - 1.6094 * 2 * 0.4, 1e-12);
  EXPECT_EQ(CorrectedTemperature(10, 0, 0, 2, 0.4), 10);
}

TEST(RadiationKernels, ShadingGeometryByQuadrant) {
  struct Case {
    double azimuth;
    int colStep, rowStep;
    bool rowsMajor;
    long minor;
  };
  // 10 rows, 20 columns; the minor increment is the tangent scaled by the major axis length.
  const Case cases[] = {
      {0.3, 1, 1, true, long(10 * std::tan(0.3))},
      {1.2, 1, 1, false, long(20 / std::tan(1.2))},
      {3.14159265359, 1, -1, true, 0},
      {M_PI + 0.3, -1, -1, true, long(10 * std::tan(0.3))},
      {5.0, -1, 1, false, long(std::fabs(20 * std::cos(5.0) / std::sin(5.0)))},
  };
  for (const Case& c : cases) {
    const ShadingGeometry g = MakeShadingGeometry(c.azimuth, 0.5, 10, 20, 50);
    EXPECT_EQ(g.colStep, c.colStep) << c.azimuth;
    EXPECT_EQ(g.rowStep, c.rowStep) << c.azimuth;
    EXPECT_EQ(g.rowsMajor, c.rowsMajor) << c.azimuth;
    EXPECT_EQ(g.minorIncrement, c.minor) << c.azimuth;
    EXPECT_EQ(g.majorIncrement, c.rowsMajor ? 10 : 20);
    const double step = 50 / (c.rowsMajor ? std::fabs(std::cos(c.azimuth)) : std::fabs(std::sin(c.azimuth)));
    EXPECT_NEAR(g.drop, step * std::tan(0.5), 1e-9);
  }
}

namespace {

struct Terrain {
  memory_handling mem;
  long nrows, ncols;
  double** dem;
  double** zone;
  double** shadow;
  Terrain(long rows, long cols) : nrows(rows), ncols(cols) {
    dem = mem.matrix(1, rows, 1, cols, rows);
    zone = mem.matrix(1, rows, 1, cols, rows);
    shadow = mem.matrix(1, rows, 1, cols, rows);
  }
  ~Terrain() {
    for (double** g : {dem, zone, shadow}) mem.FreeMatrix(g, 1, nrows, 1, ncols);
  }
  ShadingGrids Grids() const { return ShadingGrids{dem, zone, -9999, nrows, ncols}; }
  void FillShadow(double v) {
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) shadow[r][c] = v;
  }
};

}  // namespace

// Sun due east at an elevation whose tangent is 0.4: a 130 m wall drops 40 m of sight line per 100 m
// cell, so the three columns west of it are shaded and the fourth is lit again.
TEST(RadiationKernels, WallShadesColumnsWestOfItUnderAnEasternSun) {
  Terrain t(5, 12);
  for (long r = 1; r <= 5; ++r) t.dem[r][9] = 130;
  t.zone[2][4] = -9999;  // stepped over, never rated
  t.FillShadow(7);
  const ShadingGeometry g = MakeShadingGeometry(M_PI / 2, std::atan(0.4), 5, 12, 100);
  ASSERT_FALSE(g.rowsMajor);
  ASSERT_EQ(g.minorIncrement, 0);
  ShadeSerial(g, t.Grids(), t.shadow);
  for (long r = 1; r <= 5; ++r)
    for (long c = 1; c <= 12; ++c) {
      double expected = (c >= 6 && c <= 8) ? 1 : 0;
      if (c == 12) expected = 7;  // the start column of the lines is never rated
      if (r == 2 && c == 4) expected = 7;
      EXPECT_EQ(t.shadow[r][c], expected) << r << " " << c;
    }
}

// The parallel walk must leave exactly what walking the lines one after the other leaves, whatever the
// number of threads, for suns all around the compass, both major axes and grids wider or taller than long.
TEST(RadiationKernels, ParallelShadingEqualsInOrderWalk) {
  const int threads = omp_get_max_threads();
  const long shapes[][2] = {{57, 83}, {91, 40}, {1, 30}, {25, 1}};
  for (const auto& shape : shapes) {
    const long rows = shape[0], cols = shape[1];
    Terrain t(rows, cols);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        t.dem[r][c] = 400 * std::sin(r * 0.21) * std::cos(c * 0.13) + 60 * u(rng);
        t.zone[r][c] = u(rng) < 0.05 ? -9999 : 1;
      }
    std::vector<double> reference(size_t(rows * cols)), parallel(size_t(rows * cols));
    auto flat = [&](std::vector<double>& v) {
      for (long r = 1; r <= rows; ++r)
        std::memcpy(&v[size_t((r - 1) * cols)], t.shadow[r] + 1, size_t(cols) * sizeof(double));
    };
    size_t shaded = 0;
    std::vector<double> azimuths = {M_PI / 4, M_PI / 2, 3.14159265359, 3 * M_PI / 2, 6.28318530718};
    for (int k = 0; k < 64; ++k) azimuths.push_back(0.05 + k * 0.098);
    for (double azimuth : azimuths) {
      for (double elevation : {0.08, 0.4}) {
        const ShadingGeometry g = MakeShadingGeometry(azimuth, elevation, rows, cols, 30);
        t.FillShadow(0.5);
        ShadeSerial(g, t.Grids(), t.shadow);
        flat(reference);
        for (double v : reference) shaded += v == 1;
        for (int n : {1, 4}) {
          omp_set_num_threads(n);
          t.FillShadow(0.5);
          ShadeParallel(g, t.Grids(), t.shadow);
          flat(parallel);
          EXPECT_EQ(std::memcmp(reference.data(), parallel.data(), reference.size() * sizeof(double)), 0)
              << rows << " x " << cols << ", azimuth " << azimuth << ", elevation " << elevation << ", " << n
              << " threads";
        }
      }
    }
    if (rows > 1 && cols > 1) {
      EXPECT_GT(shaded, 1000u);
    }
  }
  omp_set_num_threads(threads);
}
