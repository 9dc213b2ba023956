// The grid of one step by every method, checked cell by cell against formulas evaluated here, and the
// same grid with 1 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>

#include "meteofixture.h"
#include "meteo/interpmethods.h"
#include "meteo/meshsplines.h"
#include "meteo/stations.h"
#include "threads.h"

using namespace meteo;
using meteotest::kMissing;
using meteotest::N;
using meteotest::TestGrid;
using meteotest::TestModel;
using meteotest::TestStations;

namespace {

constexpr double kBefore = 123;  // what the result grid held before the step

double ReferenceIdw(const TestStations& s, double D, double ratio, double px, double py) {
  double sw = 0, swv = 0;
  for (int i = 1; i <= s.n(); ++i) {
    if (s.v[i] < -N) continue;
    const double dx = ratio * (s.xr[i] - px), dy = s.yr[i] - py;
    double d2 = dx * dx + dy * dy;
    if (d2 == 0) d2 = 1;
    if (d2 <= D * D) {
      sw += 1 / d2;
      swv += s.v[i] / d2;
    }
  }
  return sw == 0 ? kMissing : swv / sw;
}

// The nearest valid station; on equal distance the later one (laterWins) or the earlier one.
int Nearest(const TestStations& s, double x, double y, bool laterWins) {
  int best = 0;
  double bd = 0;
  for (int i = 1; i <= s.n(); ++i) {
    if (s.v[i] < -N) continue;
    const double d = (s.x[i] - x) * (s.x[i] - x) + (s.y[i] - y) * (s.y[i] - y);
    if (best == 0 || d < bd || (laterWins && d == bd)) best = i, bd = d;
  }
  return best;
}

// A 6 x 7 model of 1000 m cells; row 2 is active only in columns 2..5 and cell (3, 4) lies outside the
// basin.
struct Fixture {
  TestModel model{6, 7, 0, 0, 1000};
  TestGrid result{6, 7, kBefore};
  TestStations s;
  MethodSettings m;
  PreparedStations first, second;
  StepInputs in;
  GridStepReport report;

  Fixture() {
    model.extents[2] = RowExtent{2, 5};
    model.zone[3][4] = kNodata;
    const double pts[][4] = {{500, 4700, 300, 4.5},   {3400, 2500, 800, 2.0},  {5900, 300, 1200, 7.25},
                             {4100, 4600, 650, kMissing}, {1600, 1200, 400, 1.5}, {6200, 5200, 1500, -3},
                             {2000, 3000, 900, 3}};
    for (const auto& q : pts) s.Add(q[0], q[1], q[2], q[3]);
    m.stationNodata = N;
    m.idw = MakeIdwSettings(2, 1e9, 1);
    m.idwFraction = 0.3;
    Refresh();
  }
  void Refresh(bool allEqual = false) {
    view = s.View(allEqual);
    first.Prepare(view, N);
    in.first = &first;
  }
  KernelStatus Run(int method) {
    m.method = method;
    return InterpolateStationGrid(m, in, model.Domain(), cells, result.g(), report);
  }
  // Checks every cell: untouched outside the row ranges, nodata outside the basin, else `expected`.
  void Expect(const std::function<double(int, int)>& expected, double tolerance = 1e-12) {
    for (int r = 1; r <= 6; ++r) {
      for (int c = 1; c <= 7; ++c) {
        const RowExtent e = model.extents[r];
        if (c < e.first || c > e.last) EXPECT_EQ(result[r][c], kBefore) << r << "," << c;
        else if (r == 3 && c == 4) EXPECT_EQ(result[r][c], kNodata);
        else EXPECT_NEAR(result[r][c], expected(r, c), tolerance) << r << "," << c;
      }
    }
  }
  StationFileView view;
  CellGrids cells = model.Cells();
};

}  // namespace

// A cell without a station within the maximum distance takes the nearest station that reports (station 4
// has no value), never the missing marker.
TEST(GridStep, InverseDistanceCellByCellAndTheCellsOutOfReach) {
  Fixture f;
  f.m.idw = MakeIdwSettings(2, 1300, 1);
  ASSERT_TRUE(f.Run(1).ok());
  long missed = 0;
  std::vector<int32_t> perRow(6, 0);
  f.Expect([&](int r, int c) {
    const double v = ReferenceIdw(f.s, 1300, 1, f.model.X[r][c], f.model.Y[r][c]);
    if (v != kMissing) return v;
    ++missed;
    ++perRow[size_t(r - 1)];
    return f.s.v[size_t(Nearest(f.s, f.model.X[r][c], f.model.Y[r][c], true))];
  });
  EXPECT_GT(missed, 0);
  EXPECT_EQ(f.report.noStationRows, perRow);
  EXPECT_EQ(f.report.noStationCount, missed);
  EXPECT_TRUE(f.report.postProcess);
}

TEST(GridStep, AnisotropicInverseDistanceInRotatedCoordinates) {
  Fixture f;
  const double slope = 0.3;
  ASSERT_TRUE(SetUpAnisotropy(f.model.geo, slope, 0.6, f.s.n(), f.s.x.data(), f.s.y.data(), f.s.xr.data(),
                              f.s.yr.data())
                  .ok());
  TestGrid xr(6, 7), yr(6, 7);
  MakeRotatedCoordinates(f.model.geo, 1, 6, f.model.X.g(), f.model.Y.g(), slope, xr.g(), yr.g());
  f.cells.x = xr.g();
  f.cells.y = yr.g();
  f.m.idw = MakeIdwSettings(2, 1e9, 0.6);
  f.Refresh();
  ASSERT_TRUE(f.Run(1).ok());
  f.Expect([&](int r, int c) { return ReferenceIdw(f.s, 1e9, 0.6, xr[r][c], yr[r][c]); });
}

TEST(GridStep, RegressionMethodsFromCoefficients) {
  Fixture f;
  RegressionCoefficients k;
  k.a[1] = 12, k.b[1] = -0.004, k.h1 = 500;
  k.a[2] = 13, k.b[2] = -0.006, k.h2 = 700;
  k.a[3] = 9, k.b[3] = -0.0003;
  k.c0 = 11.5, k.cx = 0.0002, k.cy = -0.0001;
  f.in.regression = &k;
  auto regression = [&](int r, int c) {
    const double z = f.model.elevation[r][c];
    const double layer = z > 700 ? 9 - 0.0003 * z : z < 500 ? 12 - 0.004 * z : 13 - 0.006 * z;
    return layer + (11.5 + 0.0002 * f.model.X[r][c] - 0.0001 * f.model.Y[r][c]) - 12;
  };
  ASSERT_TRUE(f.Run(2).ok());
  f.Expect(regression);

  // Inverse distance combined: (1 - f) R + f I, and R alone where no station is within reach.
  f.m.idw = MakeIdwSettings(2, 1300, 1);
  for (int method : {3, 11}) {
    ASSERT_TRUE(f.Run(method).ok());
    f.Expect([&](int r, int c) {
      const double I = ReferenceIdw(f.s, 1300, 1, f.model.X[r][c], f.model.Y[r][c]);
      return I == kMissing ? regression(r, c) : 0.7 * regression(r, c) + 0.3 * I;
    });
    EXPECT_GT(f.report.noStationCount, 0);
  }

  // Without a1 the regression methods leave the computed cells as they were and switch post-processing
  // off; methods 3 and 11 take the inverse distance alone, and out of reach the nearest station.
  k.a[1] = kMissing;
  for (int method : {3, 11}) {
    ASSERT_TRUE(f.Run(method).ok());
    f.Expect([&](int r, int c) {
      const double I = ReferenceIdw(f.s, 1300, 1, f.model.X[r][c], f.model.Y[r][c]);
      return I != kMissing ? I : f.s.v[size_t(Nearest(f.s, f.model.X[r][c], f.model.Y[r][c], true))];
    });
  }
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 7; ++c) f.result[r][c] = kBefore;
  ASSERT_TRUE(f.Run(10).ok());
  EXPECT_FALSE(f.report.postProcess);
  f.Expect([](int, int) { return kBefore; });
}

TEST(GridStep, StationRegressionMethod10) {
  Fixture f;
  RegressionSettings p;
  p.lowerInversion = 700, p.upperInversion = 1400, p.tolerance = 100, p.clusterRange = 20;
  RegressionCoefficients k;
  ComputeStationRegression(f.view, N, p, k);
  ASSERT_GE(k.c0, -N);
  f.in.regression = &k;
  ASSERT_TRUE(f.Run(10).ok());
  f.Expect([&](int r, int c) {
    const double z = f.model.elevation[r][c];
    const double layer = z > k.h2 ? k.a[3] + k.b[3] * z : z < k.h1 ? k.a[1] + k.b[1] * z : k.a[2] + k.b[2] * z;
    return layer + k.c0 + k.cx * f.model.X[r][c] + k.cy * f.model.Y[r][c] - k.a[1];
  });
}

TEST(GridStep, NearestStationMethods) {
  Fixture f;
  // Cell (4, 2) lies at (1000, 2000), 1000 m from station 5 (1600, 1200) and from a station added at
  // (0, 2000): Thiessen takes the later one, the lapse-rate method keeps the earlier one.
  f.s.Add(0, 2000, 500, 9);
  f.Refresh();
  ASSERT_TRUE(f.Run(4).ok());
  EXPECT_EQ(f.result[4][2], 9);
  f.Expect([&](int r, int c) { return f.s.v[Nearest(f.s, f.model.X[r][c], f.model.Y[r][c], true)]; });
  f.m.lapse = MakeLapseRateSettings(-0.0065, -9999, -9999, false);
  ASSERT_TRUE(f.Run(12).ok());
  EXPECT_DOUBLE_EQ(f.result[4][2], 1.5 + (f.model.elevation[4][2] - 400) * -0.0065);
  f.Expect([&](int r, int c) {
    const int i = Nearest(f.s, f.model.X[r][c], f.model.Y[r][c], false);
    return f.s.v[i] + (f.model.elevation[r][c] - f.s.z[i]) * -0.0065;
  });
}

TEST(GridStep, BilinearMethodsOnAnAxisParallelMesh) {
  Fixture f;
  // 4 x 4 stations at x, y = -1000, 2000, 5000, 8000; a second file of gradients on the same stations.
  TestStations s, g;
  auto value = [](int i, int j) { return 3 + 1.7 * i - 0.9 * j + 0.4 * ((i * 7 + j * 3) % 5); };
  auto gradient = [](int i, int j) { return -0.006 + 0.0005 * ((i + 2 * j) % 4); };
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      s.Add(-1000 + 3000 * i, -1000 + 3000 * j, 0, value(i, j));
      g.Add(-1000 + 3000 * i, -1000 + 3000 * j, 0, gradient(i, j));
    }
  const MeanSpacing sp = MeanStationDistances(s.n(), s.xr.data(), s.yr.data());
  LookupGrid look;
  look.Allocate(1, 6, 7);
  ChooseLookupStations(s.View(), sp, f.model.Domain(), f.model.X.g(), f.model.Y.g(), look);
  f.cells.lookup = &look;
  const StationFileView sv = s.View(), gv = g.View();
  f.first.Prepare(sv, N);
  f.second.Prepare(gv, N);
  f.in.second = &f.second;
  // Plain bilinear interpolation in the mesh square holding the point.
  auto bilinear = [](const std::function<double(int, int)>& node, double x, double y) {
    const int i = std::min(2, int(std::floor((x + 1000) / 3000))), j = std::min(2, int(std::floor((y + 1000) / 3000)));
    const double tx = (x + 1000 - 3000 * i) / 3000, ty = (y + 1000 - 3000 * j) / 3000;
    return (1 - tx) * (1 - ty) * node(i, j) + tx * (1 - ty) * node(i + 1, j) + (1 - tx) * ty * node(i, j + 1) +
           tx * ty * node(i + 1, j + 1);
  };
  ASSERT_TRUE(f.Run(5).ok());
  f.Expect([&](int r, int c) { return bilinear(value, f.model.X[r][c], f.model.Y[r][c]); }, 1e-10);
  ASSERT_TRUE(f.Run(6).ok());
  f.Expect(
      [&](int r, int c) {
        const double x = f.model.X[r][c], y = f.model.Y[r][c];
        return bilinear(value, x, y) + f.model.elevation[r][c] * bilinear(gradient, x, y);
      },
      1e-10);

  // A missing gradient corner falls back to inverse distance for that part; a part that is missing as a
  // whole never enters the sum.
  g.v[6] = kMissing;
  TestStations dry = g;
  for (int i = 1; i <= dry.n(); ++i) dry.v[i] = kMissing;
  const StationFileView dv = dry.View();
  f.second.Prepare(dv, N);
  ASSERT_TRUE(f.Run(6).ok());
  f.Expect([](int, int) { return kMissing; });
}

TEST(GridStep, SplineMethodsFallBackToInverseDistance) {
  Fixture f;
  // The spline grids as the surface delivers them, with the model nodata where no spline reaches.
  TestGrid spline1(6, 7), spline2(6, 7);
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 7; ++c) {
      spline1[r][c] = (r + c) % 4 == 0 ? kNodata : 2 + 0.5 * r - 0.25 * c;
      spline2[r][c] = (r * c) % 5 == 0 ? kNodata : -0.001 * c;
    }
  auto idw = [&](int r, int c) { return ReferenceIdw(f.s, 1e9, 1, f.model.X[r][c], f.model.Y[r][c]); };
  auto restore = [&](const TestGrid& g) {
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 7; ++c) {
        const RowExtent e = f.model.extents[r];
        f.result[r][c] = (c < e.first || c > e.last) ? kBefore : g.data[size_t(r) * 8 + c];
      }
  };
  restore(spline1);
  ASSERT_TRUE(f.Run(7).ok());
  f.Expect([&](int r, int c) { return spline1[r][c] == kNodata ? idw(r, c) : spline1[r][c]; });
  restore(spline1);
  f.cells.secondSpline = spline2.g();
  ASSERT_TRUE(f.Run(8).ok());
  f.Expect([&](int r, int c) {
    if (spline1[r][c] == kNodata || spline2[r][c] == kNodata) return idw(r, c);
    return spline1[r][c] + f.model.elevation[r][c] * spline2[r][c];
  });
}

// Where the mesh and spline methods fall back to the inverse distance and it reaches no station (a maximum
// distance of 0.5 m here, short of even a station on a cell), a cell takes the nearest station that reports (station
// 4 has no value); methods 6 and 8 add the nearest station of the second file times the elevation. Every
// such cell is counted.
TEST(GridStep, FallbacksOutOfReachTakeTheNearestStationThatReports) {
  Fixture f;
  f.m.idw = MakeIdwSettings(2, 0.5, 1);
  TestStations g = f.s;  // gradients on the same stations, station 2 without a value
  for (int i = 1; i <= g.n(); ++i) g.v[size_t(i)] = i == 2 ? kMissing : -0.001 * i;
  const StationFileView gv = g.View();
  f.second.Prepare(gv, N);
  f.in.second = &f.second;
  TestGrid noSpline(6, 7, kNodata);
  f.cells.secondSpline = noSpline.g();
  for (int method : {5, 6, 7, 8}) {
    SCOPED_TRACE(method);
    // Methods 7 and 8 find the model nodata where no spline reaches.
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 7; ++c) {
        const RowExtent e = f.model.extents[r];
        f.result[r][c] = (c < e.first || c > e.last) ? kBefore : kNodata;
      }
    ASSERT_TRUE(f.Run(method).ok());
    long cells = 0;
    f.Expect([&](int r, int c) {
      ++cells;
      const double x = f.model.X[r][c], y = f.model.Y[r][c];
      const double base = f.s.v[size_t(Nearest(f.s, x, y, true))];
      if (method == 5 || method == 7) return base;
      return base + f.model.elevation[r][c] * g.v[size_t(Nearest(g, x, y, true))];
    });
    EXPECT_EQ(f.report.noStationCount, cells);
  }
}

TEST(GridStep, ReadyGridsAndEqualValues) {
  Fixture f;
  // Method 9: the grid read for the step stays; cells outside the basin become nodata.
  ASSERT_TRUE(f.Run(9).ok());
  f.Expect([](int, int) { return kBefore; });

  // All valid values equal: the first valid value everywhere (station 1 missing here).
  for (int i = 1; i <= f.s.n(); ++i) f.s.v[i] = i == 1 ? kMissing : 4;
  f.Refresh(true);
  for (int method : {1, 3, 4, 5, 6, 7, 8, 11}) {
    ASSERT_TRUE(f.Run(method).ok());
    f.Expect([](int, int) { return 4; });
  }
  // ...except the lapse-rate method, which still shifts the value by elevation.
  f.m.lapse = MakeLapseRateSettings(-0.0065, -9999, -9999, false);
  ASSERT_TRUE(f.Run(12).ok());
  f.Expect([&](int r, int c) {
    const int i = Nearest(f.s, f.model.X[r][c], f.model.Y[r][c], false);
    return 4 + (f.model.elevation[r][c] - f.s.z[i]) * -0.0065;
  });
  // No valid value at all: the cells keep what they held.
  for (int i = 1; i <= f.s.n(); ++i) f.s.v[i] = kMissing;
  f.Refresh(true);
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 7; ++c) f.result[r][c] = kBefore;
  ASSERT_TRUE(f.Run(1).ok());
  f.Expect([](int, int) { return kBefore; });
}

TEST(GridStep, MethodOutsideTheRange) {
  Fixture f;
  for (int method : {0, 13}) {
    const KernelStatus st = f.Run(method);
    EXPECT_EQ(st.code, 53);
    EXPECT_EQ(st.message,
              "FATAL: error! interpolation method has to range from 1..12 (here: " + std::to_string(method) + ")\n");
  }
}

TEST(GridStep, OneThreadEqualsEightThreads) {
  const testutil::ScopedThreads restoredAtEnd(1);
  // 50 stations on a 120 x 90 grid; every cell computed with 1 thread and with 8 (dynamic schedule).
  TestModel model(120, 90, 0, 0, 100);
  TestStations s;
  unsigned seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return double((seed >> 8) % 100000) / 100000.0;
  };
  for (int i = 0; i < 50; ++i) s.Add(9000 * next(), 12000 * next(), 200 + 1500 * next(), i % 9 == 4 ? kMissing : 20 * next() - 5);
  const StationFileView view = s.View();
  PreparedStations p;
  p.Prepare(view, N);
  RegressionCoefficients k;
  RegressionSettings rs;
  rs.lowerInversion = 900, rs.upperInversion = 1400, rs.tolerance = 100, rs.clusterRange = 20;
  ComputeStationRegression(view, N, rs, k);
  StepInputs in;
  in.first = &p;
  in.regression = &k;
  MethodSettings m;
  m.stationNodata = N;
  m.idwFraction = 0.4;
  m.lapse = MakeLapseRateSettings(-0.0065, 1000, 0.001, false);
  struct Run {
    int method;
    double weight, ratio, distance;
  };
  // The maximum distance of 700 m leaves cells beyond reach, which take the nearest station.
  for (const Run& run : {Run{1, 2, 1, 2500}, Run{1, 1.5, 0.7, 2500}, Run{1, 2, 1, 700}, Run{11, 2, 1, 2500},
                         Run{4, 2, 1, 2500}, Run{12, 2, 1, 2500}}) {
    m.method = run.method;
    m.idw = MakeIdwSettings(run.weight, run.distance, run.ratio);
    TestGrid one(120, 90, kBefore), eight(120, 90, kBefore);
    GridStepReport r1, r8;
    omp_set_schedule(omp_sched_dynamic, 1);
    omp_set_num_threads(1);
    ASSERT_TRUE(InterpolateStationGrid(m, in, model.Domain(), model.Cells(), one.g(), r1).ok());
    omp_set_num_threads(8);
    ASSERT_TRUE(InterpolateStationGrid(m, in, model.Domain(), model.Cells(), eight.g(), r8).ok());
    EXPECT_EQ(std::memcmp(one.data.data(), eight.data.data(), one.data.size() * sizeof(double)), 0) << run.method;
    if (run.method == 1) {
      // The grid passes several cells side by side; each must equal the one-point form exactly.
      for (int r = 1; r <= 120; r += 7)
        for (int c = 1; c <= 90; ++c) {
          double v = IdwAt(p, m.idw, model.X[r][c], model.Y[r][c]);
          if (v < -N) v = Thiessen(p, model.X[r][c], model.Y[r][c]);
          ASSERT_EQ(one[r][c], v) << r << "," << c;
        }
      if (run.distance < 1000) {
        EXPECT_GT(r1.noStationCount, 0);
      }
    }
    EXPECT_EQ(r1.noStationRows, r8.noStationRows);
    EXPECT_EQ(r1.noStationCount, r8.noStationCount);
  }
  omp_set_schedule(omp_sched_static, 0);
}

// The cells that no station reaches are those whose inverse distance finds no station when every station
// has a value, for each weight code and with anisotropy.
TEST(GridStep, CellsOutOfReachAreThoseWithoutAnInverseDistance) {
  Fixture f;
  for (int i = 1; i <= f.s.n(); ++i) f.s.v[i] = i;  // every station valid
  f.Refresh();
  struct Case {
    double weight, distance, ratio;
  };
  for (const Case& t : {Case{2, 1300, 1}, Case{1, 1300, 1}, Case{1.5, 900, 1}, Case{2, 1300, 0.4}, Case{2, 0, 1}}) {
    f.m.idw = MakeIdwSettings(t.weight, t.distance, t.ratio);
    ASSERT_TRUE(f.Run(1).ok());
    const long out = CountCellsOutOfReach(f.first, f.m.idw, f.model.Domain(), f.cells.x, f.cells.y);
    EXPECT_EQ(out, f.report.noStationCount) << t.weight << " " << t.distance << " " << t.ratio;
    EXPECT_GT(out, 0) << t.weight << " " << t.distance << " " << t.ratio;
  }
  f.m.idw = MakeIdwSettings(2, 1e9, 1);
  EXPECT_EQ(CountCellsOutOfReach(f.first, f.m.idw, f.model.Domain(), f.cells.x, f.cells.y), 0);
}

// Post-processing by hand, cell by cell: scaling 2, limits 0 -> -1 and 30 -> 99, a scaling grid of 10 in
// row 2; a missing value is never scaled, takes the lower replacement and is counted, a value scaled
// beyond the upper limit takes its replacement and is counted as clipped; per row, in row order.
TEST(GridStep, PostProcessingCountsMissingAndClippedCellsPerRow) {
  Fixture f;
  TestGrid scale(6, 7, 1);
  for (int c = 1; c <= 7; ++c) scale[2][c] = 10;
  PostProcessSettings p;
  p.stationNodata = N;
  p.scaling = 2;
  const double limits[4] = {0, -1, 30, 99};
  std::copy(limits, limits + 4, p.limits);
  p.scalingGrid = scale.g();
  struct Case {
    int row, column;
    double raw, expected;
  };
  const Case cases[] = {{1, 1, 5, 10},         {1, 2, kMissing, -1 * 1}, {1, 3, 20, 99},
                        {2, 2, kMissing, -10}, {2, 3, 14.5, 290},        {2, 4, -3, -10},
                        {6, 7, 16, 99},        {5, 1, -N, -1}};
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 7; ++c) f.result[r][c] = 1;
  for (const Case& t : cases) f.result[t.row][t.column] = t.raw;
  f.result[3][4] = kMissing;  // outside the basin: left alone
  PostProcessReport report;
  PostProcessGrid(p, f.model.Domain(), f.model.X.g(), f.model.Y.g(), f.result.g(), report);
  for (const Case& t : cases) EXPECT_EQ(f.result[t.row][t.column], t.expected) << t.row << "," << t.column;
  EXPECT_EQ(f.result[3][4], kMissing);
  EXPECT_EQ(f.result[4][4], 2);
  // Row 2 holds the cells of columns 2..5 only; its column 1 stays outside the row's range.
  EXPECT_EQ(f.result[2][1], 1);
  EXPECT_EQ(report.missingRows, (std::vector<int32_t>{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(report.clippedRows, (std::vector<int32_t>{1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(report.missing, 2);
  EXPECT_EQ(report.clipped, 2);
  EXPECT_EQ(MissingValueAfterLimits(kMissing, limits), -1);
  const double wide[4] = {-20000, -1, 30, 99};
  EXPECT_EQ(MissingValueAfterLimits(kMissing, wide), kMissing);
}

// Minutes of sunshine scaled by 0.0166667 (1/60 written with six digits): a full hour gives 1.000002, which
// has reached the upper limit 1 and takes it, without counting as clipped; a value beyond the precision of
// that factor passes the limit and takes the replacement (0.5 here, so that the two can be told apart), on
// the grid and at a point alike.
TEST(GridStep, AValueWithinTheDigitsOfItsFactorReachesTheUpperLimit) {
  Fixture f;
  PostProcessSettings p;
  p.stationNodata = N;
  p.scaling = 0.0166667;
  const double limits[4] = {0, 0, 1, 0.5};
  std::copy(limits, limits + 4, p.limits);
  struct Case {
    double minutes, expected;
    bool clipped;
  };
  const Case cases[] = {{30, 30 * 0.0166667, false}, {60, 1, false}, {60.0006, 0.5, true}, {61, 0.5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    for (int r = 1; r <= 6; ++r)
      for (int col = 1; col <= 7; ++col) f.result[r][col] = c.minutes;
    PostProcessReport report;
    PostProcessGrid(p, f.model.Domain(), f.model.X.g(), f.model.Y.g(), f.result.g(), report);
    EXPECT_EQ(f.result[1][1], c.expected);
    EXPECT_EQ(report.clipped > 0, c.clipped) << report.clipped;
    EXPECT_EQ(FinishPointValue(c.minutes, N, p.scaling, limits, false, false, 0), c.expected);
  }
}
