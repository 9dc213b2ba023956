// Station geometry: rotation, mesh orientation and spacing, look-up corners, the spline mesh, scenarios.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "meteofixture.h"
#include "meteo/stations.h"

using namespace meteo;
using meteotest::TestGrid;
using meteotest::TestModel;
using meteotest::TestStations;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A mesh of `cols` x `rows` stations, spacing dx along the rows and dy between them, turned by `degrees`
// about (x0, y0). Stations are numbered row by row from the bottom.
TestStations TurnedMesh(int cols, int rows, double dx, double dy, double degrees, double x0 = 10000,
                        double y0 = 20000) {
  const double a = degrees * kPi / 180;
  TestStations s;
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i)
      s.Add(x0 + i * dx * std::cos(a) - j * dy * std::sin(a), y0 + i * dx * std::sin(a) + j * dy * std::cos(a),
            500, 1);
  return s;
}

}  // namespace

TEST(StationGeometry, RotatePointTurnsAboutTheLowerLeftCorner) {
  double xr, yr;
  RotatePoint(100, 200, 0, 400, 600, xr, yr);
  EXPECT_NEAR(xr, 400, 1e-9);
  EXPECT_NEAR(yr, 600, 1e-9);
  // A point 30 degrees up from the corner lands on the x axis when turned by 30 degrees.
  RotatePoint(100, 200, 30 * kDegreesToRadians, 100 + 1000 * std::cos(kPi / 6), 200 + 1000 * std::sin(kPi / 6),
              xr, yr);
  EXPECT_NEAR(xr, 1100, 1e-6);
  EXPECT_NEAR(yr, 200, 1e-6);
  // On the vertical through the corner the angle is +-1.570796326795.
  RotatePoint(100, 200, kHalfPi, 100, 700, xr, yr);
  EXPECT_NEAR(xr, 600, 1e-6);
  EXPECT_NEAR(yr, 200, 1e-6);
  RotatePoint(100, 200, 0, 100, -300, xr, yr);
  EXPECT_NEAR(xr, 100, 1e-6);
  EXPECT_NEAR(yr, -300, 1e-6);
}

TEST(StationGeometry, MeshOrientationFromNearestNeighbours) {
  struct Case {
    double turned, slope, ratio;
  };
  // Directions are taken modulo 180 degrees and above 45 turned back by 90: a mesh at 50 degrees is used
  // as -40, one at -15 (165) as 75; both describe the same square mesh.
  for (const Case& k : {Case{0, 0, 1}, Case{20, 20, 0.995}, Case{-15, 75, 0.995}, Case{50, -40, 0.995}}) {
    const TestStations s = TurnedMesh(4, 3, 1000, 1400, k.turned);
    const MeshOrientation o = DetectMeshOrientation(s.n(), s.x.data(), s.y.data());
    EXPECT_NEAR(o.slopeDegrees, k.slope, 1e-6) << k.turned;
    EXPECT_EQ(o.ratio, k.ratio) << k.turned;
  }
  // A single station has no direction.
  TestStations one;
  one.Add(0, 0, 0, 1);
  const MeshOrientation o = DetectMeshOrientation(1, one.x.data(), one.y.data());
  EXPECT_EQ(o.slopeDegrees, 0);
  EXPECT_EQ(o.ratio, 1);
}

TEST(StationGeometry, AnisotropyBoundsAndRotatedStations) {
  GridGeometry g;
  g.xllcorner = 1000;
  g.yllcorner = 2000;
  TestStations s;
  s.Add(1000 + 300, 2000 + 400, 0, 1);
  struct Case {
    double slope, ratio;
    int code;
    const char* message;
  };
  for (const Case& k : {Case{95 * kDegreesToRadians, 0.5, 54, kMsgSlopeRange},
                        Case{-91 * kDegreesToRadians, 0.5, 54, kMsgSlopeRange}, Case{0.1, 0, 54, kMsgRatioRange},
                        Case{0.1, 1.2, 54, kMsgRatioRange}, Case{90 * kDegreesToRadians, 1, 0, ""}}) {
    const KernelStatus st = SetUpAnisotropy(g, k.slope, k.ratio, s.n(), s.x.data(), s.y.data(), s.xr.data(),
                                            s.yr.data());
    EXPECT_EQ(st.code, k.code);
    EXPECT_EQ(st.message, k.message);
  }
  EXPECT_EQ(std::string(kMsgSlopeRange), "FATAL: anisotropy slope has to range from -90 to +90 degree \n");
  EXPECT_EQ(std::string(kMsgRatioRange), "FATAL: ratio of anisotropy has to range from +1 to >0 liegen");
  // Ratio 1 keeps the coordinates; below 1 they are turned about the corner (distance kept).
  EXPECT_EQ(s.xr[1], 1300);
  EXPECT_EQ(s.yr[1], 2400);
  const double slope = std::atan2(400.0, 300.0);
  ASSERT_TRUE(SetUpAnisotropy(g, slope, 0.8, s.n(), s.x.data(), s.y.data(), s.xr.data(), s.yr.data()).ok());
  EXPECT_NEAR(s.xr[1], 1500, 1e-6);
  EXPECT_NEAR(s.yr[1], 2000, 1e-6);

  // The rotated cell grids: nodata cells stay nodata.
  TestModel m(2, 2, 1000, 2000, 100);
  m.X[1][2] = kNodata;
  TestGrid xr(2, 2), yr(2, 2);
  MakeRotatedCoordinates(m.geo, 1, 2, m.X.g(), m.Y.g(), kHalfPi, xr.g(), yr.g());
  EXPECT_EQ(xr[1][2], kNodata);
  EXPECT_EQ(yr[1][2], kNodata);
  // Cell (1, 1) lies 100 m straight above the corner: turned by 90 degrees it lies 100 m to the right.
  EXPECT_NEAR(xr[1][1], 1100, 1e-6);
  EXPECT_NEAR(yr[1][1], 2000, 1e-6);
}

TEST(StationGeometry, MeanSpacingAndMeshSteps) {
  const TestStations s = TurnedMesh(4, 3, 1000, 1400, 0);
  const MeanSpacing sp = MeanStationDistances(s.n(), s.xr.data(), s.yr.data());
  EXPECT_DOUBLE_EQ(sp.horizontal, 1000);
  EXPECT_DOUBLE_EQ(sp.vertical, 1400);
  TestStations one;
  one.Add(0, 0, 0, 1);
  const MeanSpacing none = MeanStationDistances(1, one.xr.data(), one.yr.data());
  EXPECT_EQ(none.horizontal, -9999);
  EXPECT_EQ(none.vertical, -9999);

  // Stations are numbered from the bottom row: 1..4, 5..8, 9..12.
  const int n = s.n();
  EXPECT_EQ(MeshStep(n, s.xr.data(), s.yr.data(), sp, 6, MeshDirection::Left), 5);
  EXPECT_EQ(MeshStep(n, s.xr.data(), s.yr.data(), sp, 6, MeshDirection::Right), 7);
  EXPECT_EQ(MeshStep(n, s.xr.data(), s.yr.data(), sp, 6, MeshDirection::Up), 10);
  EXPECT_EQ(MeshStep(n, s.xr.data(), s.yr.data(), sp, 6, MeshDirection::Down), 2);
  EXPECT_EQ(MeshStep(n, s.xr.data(), s.yr.data(), sp, 5, MeshDirection::Left), 0);
  EXPECT_EQ(MeshStep(n, s.xr.data(), s.yr.data(), sp, 0, MeshDirection::Up), 0);
  // The rectangle is open: a station exactly on its edge is not found; the first in file order wins.
  EXPECT_EQ(FindStationInRectangle(n, s.xr.data(), s.yr.data(), 10000, 20000, 1000, 2000, -1, 1), 0);
  EXPECT_EQ(FindStationInRectangle(n, s.xr.data(), s.yr.data(), 10000, 20000, -1, 5000, -1, 5000), 1);

  const int32_t zeros[4] = {0, 0, 0, 0}, some[4] = {0, 0, 0, 7};
  EXPECT_EQ(AnyNonZero(zeros, 3), 0);
  EXPECT_EQ(AnyNonZero(some, 3), 1);
}

TEST(StationGeometry, LookupCornersAroundEveryCell) {
  // Stations 1..9 on a 3 x 3 mesh, row by row from the top: x = 500, 1500, 2500; y = 2500, 1500, 500.
  TestStations s;
  for (int i = 0; i < 9; ++i) s.Add(500 + 1000 * (i % 3), 2500 - 1000 * (i / 3), 0, 1);
  const MeanSpacing sp = MeanStationDistances(s.n(), s.xr.data(), s.yr.data());
  // Cells of 100 m with lower-left corners from (500, 1500) to (1600, 2500): the square of stations 1, 2,
  // 4, 5 up to x = 1400; from x = 1500 on the square of stations 2, 3, 5, 6; the top row lies on the mesh
  // row of stations 1..3, where the corners above are absent.
  TestModel m(11, 12, 500, 1500, 100);
  m.zone[5][5] = kNodata;
  LookupGrid look;
  look.Allocate(1, 11, 12);
  ChooseLookupStations(s.View(), sp, m.Domain(), m.X.g(), m.Y.g(), look);
  using Corners = std::array<int32_t, 4>;
  for (int r = 1; r <= 11; ++r) {
    for (int c = 1; c <= 12; ++c) {
      const int32_t* k = look.Corners(r, c);
      const Corners got{k[0], k[1], k[2], k[3]};
      Corners want;
      if (r == 5 && c == 5) want = {0, 0, 0, 0};
      else if (r == 1) want = c <= 10 ? Corners{0, 0, 1, 2} : Corners{0, 0, 2, 3};
      else want = c <= 10 ? Corners{2, 1, 4, 5} : Corners{3, 2, 5, 6};
      EXPECT_EQ(got, want) << r << "," << c;
    }
  }
}

TEST(StationGeometry, StationMeshColumnsTopToBottom) {
  // A 4 x 3 mesh turned by 10 degrees, stations listed in a shuffled order.
  const TestStations mesh = TurnedMesh(4, 3, 1000, 1400, 10);
  const int order[12] = {7, 2, 11, 5, 12, 1, 9, 4, 10, 3, 8, 6};
  TestStations s;
  for (int i : order) s.Add(mesh.x[i], mesh.y[i], 0, 100 + i);
  GridGeometry g;
  g.xllcorner = 0;
  g.yllcorner = 0;
  const MeshOrientation o = DetectMeshOrientation(s.n(), s.x.data(), s.y.data());
  ASSERT_TRUE(SetUpAnisotropy(g, o.slopeDegrees * kDegreesToRadians, o.ratio, s.n(), s.x.data(), s.y.data(),
                              s.xr.data(), s.yr.data())
                  .ok());
  const MeanSpacing sp = MeanStationDistances(s.n(), s.xr.data(), s.yr.data());
  StationMesh sm;
  ASSERT_TRUE(BuildStationMesh(s.View(), sp, sm).ok());
  ASSERT_EQ(sm.rows, 3);
  ASSERT_EQ(sm.cols, 4);
  sm.LoadValues(s.v.data());
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      // Mesh row r from the top is original row 3 - r; column c is original column c - 1.
      const int original = (3 - r) * 4 + c;
      const int station = sm.StationAt(r, c);
      EXPECT_EQ(order[station - 1], original) << r << "," << c;
      EXPECT_EQ(sm.x.At(r, c), s.xr[station]);
      EXPECT_EQ(sm.y.At(r, c), s.yr[station]);
      EXPECT_EQ(sm.values.At(r, c), 100 + original);
    }
  }
}

TEST(StationGeometry, IrregularMeshEndsWithCode70) {
  // One column of 4 stations and one of 3.
  TestStations s;
  for (int j = 0; j < 4; ++j) s.Add(0, 1000.0 * j, 0, 1);
  for (int j = 0; j < 3; ++j) s.Add(1000, 1000.0 * j, 0, 1);
  const MeanSpacing sp = MeanStationDistances(s.n(), s.xr.data(), s.yr.data());
  StationMesh sm;
  const KernelStatus st = BuildStationMesh(s.View(), sp, sm);
  EXPECT_EQ(st.code, 70);
  EXPECT_EQ(st.message,
            "FATAL: Error converting the station coordinates into a grid:\nThe actual version of Tavrel-Zemb accepts "
            "only station meshs\nwith an equal number of more or less equally spaced stations\nin each column, "
            "whereas the total number of both, rows \nand columns, are each virtually unlimited\n");
}

TEST(StationGeometry, ScenarioValueOfTheDayAndNearestPoint) {
  const int32_t len[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  double p[13] = {};
  for (int mth = 1; mth <= 12; ++mth) p[mth] = 1 + 0.1 * mth;
  p[3] = 1.2;
  p[4] = 1.5;
  EXPECT_DOUBLE_EQ(ScenarioDayValue(p, 16, 3, len), 1.5 * 1 / 31 + 1.2 * 30 / 31);
  EXPECT_DOUBLE_EQ(ScenarioDayValue(p, 15, 3, len), 1.2 * (15 + 28 - 16) / 28.0 + p[2] * (16 - 15) / 28.0);
  // January looks back to December, December ahead to January.
  EXPECT_DOUBLE_EQ(ScenarioDayValue(p, 1, 1, len), p[1] * (1 + 31 - 16) / 31.0 + p[12] * 15 / 31.0);
  EXPECT_DOUBLE_EQ(ScenarioDayValue(p, 31, 12, len), p[1] * 16 / 31.0 + p[12] * 15 / 31.0);

  ScenarioPoint pts[3];
  pts[0].x = 0, pts[0].y = 0, pts[0].today = 1;
  pts[1].x = 200, pts[1].y = 0, pts[1].today = 2;
  pts[2].x = 5000, pts[2].y = 0, pts[2].today = 3;
  EXPECT_EQ(NearestScenarioValue(pts, 3, 100, 0), 2);  // equal distance: the later point
  EXPECT_EQ(NearestScenarioValue(pts, 3, 10, 0), 1);
  EXPECT_EQ(NearestScenarioValue(pts, 3, 4e7, 0), 0);  // farther than the bound from every point
}

TEST(StationGeometry, AllEqualFlagOfAStep) {
  const double v[5] = {0, 0, -10000, 0, 0};
  EXPECT_TRUE(StationValuesAllEqual(4, v, 9999));
  const double w[4] = {0, 1, -10000, 2};
  EXPECT_FALSE(StationValuesAllEqual(3, w, 9999));
  const double none[3] = {0, -10000, -10000};
  EXPECT_TRUE(StationValuesAllEqual(2, none, 9999));
}

TEST(StationGeometry, MessageTextsForTheInterpolator) {
  EXPECT_STREQ(kMsgMeanDistances, "calculating average horizontal and vertical distance to the next station...");
  EXPECT_STREQ(kMsgAvgHorizontal, "avg. horizontal distance: ");
  EXPECT_STREQ(kMsgAvgVertical, "avg. vertical   distance: ");
  EXPECT_STREQ(kMsgChoosingLookup, "choosing look-up-stations...");
}
