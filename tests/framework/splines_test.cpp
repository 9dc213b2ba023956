#include "framework/splines.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"

namespace {

constexpr double kSplineNodata = -9999.0;

// A station mesh of n x m nodes and a model grid of rows x cols cells, with every matrix the interpolation
// needs, allocated the way the model allocates grids.
struct MeshFixture {
  memory_handling mem;
  long n, m, rows, cols;
  double **mx, **my, **values, **y2, **cellX, **cellY, **mask, **out;

  MeshFixture(long n_, long m_, long rows_, long cols_) : n(n_), m(m_), rows(rows_), cols(cols_) {
    mx = mem.matrix(1, n, 1, m, 0);
    my = mem.matrix(1, n, 1, m, 0);
    values = mem.matrix(1, n, 1, m, 0);
    y2 = mem.matrix(1, n, 1, m, 0);
    cellX = mem.matrix(1, rows, 1, cols, 0);
    cellY = mem.matrix(1, rows, 1, cols, 0);
    mask = mem.matrix(1, rows, 1, cols, 0);
    out = mem.matrix(1, rows, 1, cols, 0);
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) mask[r][c] = 1;
  }
  ~MeshFixture() {
    for (double** g : {mx, my, values, y2}) mem.FreeMatrix(g, 1, n, 1, m);
    for (double** g : {cellX, cellY, mask, out}) mem.FreeMatrix(g, 1, rows, 1, cols);
  }
  // Cells at x = x1 + (c - 1) dx and y = y1 - (r - 1) dy.
  void RegularCells(double x1, double dx, double y1, double dy) {
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        cellX[r][c] = x1 + double(c - 1) * dx;
        cellY[r][c] = y1 - double(r - 1) * dy;
      }
  }
  TSplines* Make(double cellSize, double fill = kSplineNodata, bool withMask = true) {
    return new TSplines(mx, my, cellX, cellY, n, mx[n][1], my[n][1], mx[1][m > 1 ? 2 : 1] - mx[1][1],
                        my[1][1] - my[n > 1 ? 2 : 1][1], -9999.0, 0.0, 0.0, cellSize, m, rows, cols, fill, 0.0,
                        1.0, 0, withMask ? mask : nullptr);
  }
};

// Natural cubic spline computed independently of the class: the moment equations are solved by dense
// elimination and each interval is evaluated as a + b t + c t^2 + d t^3 with t = x - x_i.
struct ReferenceSpline {
  std::vector<double> x, a, b, c, d;
  ReferenceSpline(const std::vector<double>& xs, const std::vector<double>& ys) : x(xs) {
    const size_t N = xs.size();
    std::vector<std::vector<double>> A(N, std::vector<double>(N + 1, 0.0));
    A[0][0] = 1;
    A[N - 1][N - 1] = 1;
    for (size_t i = 1; i + 1 < N; ++i) {
      const double h0 = xs[i] - xs[i - 1], h1 = xs[i + 1] - xs[i];
      A[i][i - 1] = h0;
      A[i][i] = 2 * (h0 + h1);
      A[i][i + 1] = h1;
      A[i][N] = 6 * ((ys[i + 1] - ys[i]) / h1 - (ys[i] - ys[i - 1]) / h0);
    }
    for (size_t k = 0; k < N; ++k) {
      size_t p = k;
      for (size_t i = k + 1; i < N; ++i)
        if (std::fabs(A[i][k]) > std::fabs(A[p][k])) p = i;
      std::swap(A[k], A[p]);
      for (size_t i = 0; i < N; ++i)
        if (i != k) {
          const double f = A[i][k] / A[k][k];
          for (size_t j = k; j <= N; ++j) A[i][j] -= f * A[k][j];
        }
    }
    std::vector<double> M(N);
    for (size_t i = 0; i < N; ++i) M[i] = A[i][N] / A[i][i];
    for (size_t i = 0; i + 1 < N; ++i) {
      const double h = xs[i + 1] - xs[i];
      a.push_back(ys[i]);
      b.push_back((ys[i + 1] - ys[i]) / h - h * (2 * M[i] + M[i + 1]) / 6);
      c.push_back(M[i] / 2);
      d.push_back((M[i + 1] - M[i]) / (6 * h));
    }
  }
  double operator()(double t) const {
    size_t i = 0;
    while (i + 2 < x.size() && t >= x[i + 1]) ++i;
    const double u = t - x[i];
    return a[i] + u * (b[i] + u * (c[i] + u * d[i]));
  }
};

}  // namespace

TEST(TSplines, RotatePointKeepsPointsAtAngleZeroAndTurnsTheVertical) {
  MeshFixture f(2, 2, 1, 1);
  f.mx[1][1] = f.mx[2][1] = 0;
  f.mx[1][2] = f.mx[2][2] = 10;
  f.my[1][1] = f.my[1][2] = 10;
  f.my[2][1] = f.my[2][2] = 0;
  f.cellX[1][1] = f.cellY[1][1] = 5;
  {
    TSplines s(f.mx, f.my, f.cellX, f.cellY, 2, 0, 0, 10, 10, -9999, 100, 200, 1, 2, 1, 1, kSplineNodata, 0.0, 1.0, 0,
               nullptr);
    double x = 123.5, y = -40.25;
    s.RotatePoint(x, y);
    EXPECT_NEAR(x, 123.5, 1e-9);
    EXPECT_NEAR(y, -40.25, 1e-9);
  }
  // A quarter turn about (100, 200): the points straight above and below the centre (dx = 0, where
  // atan2 is not used) go to the east and the west.
  TSplines s(f.mx, f.my, f.cellX, f.cellY, 2, 0, 0, 10, 10, -9999, 100, 200, 1, 2, 1, 1, kSplineNodata, 1.570796326795,
             1.0, 0, nullptr);
  double x = 100, y = 230;
  s.RotatePoint(x, y);
  EXPECT_NEAR(x, 130, 1e-9);
  EXPECT_NEAR(y, 200, 1e-9);
  x = 100, y = 180;
  s.RotatePoint(x, y);
  EXPECT_NEAR(x, 80, 1e-9);
  EXPECT_NEAR(y, 200, 1e-9);
}

TEST(TSplines, SplineSetupHandComputedSecondDerivatives) {
  MeshFixture f(2, 2, 1, 1);
  f.mx[2][2] = f.mx[1][2] = 1;
  f.my[1][1] = f.my[1][2] = 1;
  std::unique_ptr<TSplines> s(f.Make(1.0, kSplineNodata, false));
  struct Case {
    std::vector<double> x, y;
    long lo, hi;
    std::vector<double> y2;  // expected at lo..hi
  };
  const Case cases[] = {
      {{0, 0, 1, 2}, {0, 0, 1, 0}, 1, 3, {0, -3, 0}},                 // the hump of spacing 1
      {{0, 2, 1, 0}, {0, 0, 1, 0}, 1, 3, {0, -3, 0}},                 // the same abscissae running down
      {{0, 30, 20, 10}, {0, 3, 4, 2}, 1, 3, {0, 3.0 * (3 - 8 + 2) / (2 * 100.0), 0}},  // h = 10, decreasing
      {{0, 0, 1, 3}, {0, 5, 7, 11}, 1, 3, {0, 0, 0}},                 // collinear points: a straight line
      {{0, 0, 5}, {0, 0, 7}, 2, 2, {0}},                              // a single point
  };
  for (const Case& c : cases) {
    std::vector<double> y2(c.x.size(), 99.0);
    s->SplineSetup(c.x.data(), c.y.data(), c.lo, c.hi, y2.data(), 1e30, 1e30);
    for (long i = c.lo; i <= c.hi; ++i) EXPECT_NEAR(y2[i], c.y2[i - c.lo], 1e-12) << "node " << i;
  }
}

// Values that vary only along x: the column splines are constant, the row spline through the columns is
// the natural cubic spline of the column values, here checked against one computed independently.
TEST(TSplines, UnrotatedMeshMatchesIndependentNaturalSplineAlongRowsAndColumns) {
  const std::vector<double> xs = {1000, 1130, 1210, 1400, 1470};
  const std::vector<double> ysDown = {2000, 1870, 1790, 1600};  // mesh rows north to south
  const std::vector<double> vx = {2, 5, -1, 4, 3};
  const std::vector<double> vy = {7, -2, 1.5, 6};
  for (int alongRows = 0; alongRows < 2; ++alongRows) {
    MeshFixture f(4, 5, 39, 46);
    for (long i = 1; i <= 4; ++i)
      for (long j = 1; j <= 5; ++j) {
        f.mx[i][j] = xs[j - 1];
        f.my[i][j] = ysDown[i - 1];
        f.values[i][j] = alongRows ? vx[j - 1] : vy[i - 1];
      }
    f.RegularCells(1005, 10, 1990, 10);  // cells on the raster nodes, inside the mesh
    std::unique_ptr<TSplines> s(f.Make(10.0));
    EXPECT_EQ(s->RasterRows(), 41);
    EXPECT_EQ(s->RasterColumns(), 48);
    s->PrepareColumns(f.values, f.y2);
    s->InterpolateGrid(f.values, f.y2, f.out);

    const ReferenceSpline alongX(xs, vx);
    const ReferenceSpline alongY({1600, 1790, 1870, 2000}, {6, 1.5, -2, 7});
    for (long r = 1; r <= f.rows; ++r)
      for (long c = 1; c <= f.cols; ++c) {
        const double expected = alongRows ? alongX(f.cellX[r][c]) : alongY(f.cellY[r][c]);
        ASSERT_NEAR(f.out[r][c], expected, 1e-9) << "cell " << r << "," << c;
      }
  }
}

// A plane is reproduced exactly on a skewed mesh (straight slanted columns, tilted rows), with a mask and
// cells without coordinates or outside the raster getting the fill value.
TEST(TSplines, PlaneIsReproducedAndCellsWithoutPartGetTheFillValue) {
  MeshFixture f(4, 5, 20, 35);
  auto plane = [](double x, double y) { return 3.0 + 0.02 * x - 0.05 * y; };
  for (long i = 1; i <= 4; ++i)
    for (long j = 1; j <= 5; ++j) {
      f.mx[i][j] = 1000 + 100.0 * double(j - 1) + 5.0 * double(i - 1);
      f.my[i][j] = 2000 - 80.0 * double(i - 1) + 3.0 * double(j - 1);
      f.values[i][j] = plane(f.mx[i][j], f.my[i][j]);
    }
  f.RegularCells(1025, 10, 1980, 10);
  f.mask[3][4] = kSplineNodata;                   // masked out
  f.cellX[5][6] = f.cellY[5][6] = kSplineNodata;  // no coordinates
  f.cellX[7][1] = 500;                        // west of the raster
  std::unique_ptr<TSplines> s(f.Make(10.0));
  // The window: the rows and columns of the cells that take part, one more on each side.
  EXPECT_EQ(s->WindowFirstColumn(), 3 - 1);
  EXPECT_EQ(s->WindowLastColumn(), 37 + 1);
  s->PrepareColumns(f.values, f.y2);
  s->InterpolateGrid(f.values, f.y2, f.out);
  for (long r = 1; r <= f.rows; ++r)
    for (long c = 1; c <= f.cols; ++c) {
      if ((r == 3 && c == 4) || (r == 5 && c == 6) || (r == 7 && c == 1)) {
        EXPECT_EQ(f.out[r][c], kSplineNodata) << r << "," << c;
        continue;
      }
      ASSERT_NEAR(f.out[r][c], plane(f.cellX[r][c], f.cellY[r][c]), 1e-9) << r << "," << c;
    }
}

// A column 1, missing, 3, 4 (rows 1..4, north to south): row 1 alone, rows 3 and 4 a run of two.
TEST(TSplines, MissingNodeSplitsTheColumnIntoRuns) {
  MeshFixture f(4, 2, 29, 1);
  const double column[] = {1, kSplineNodata, 3, 4};
  for (long i = 1; i <= 4; ++i)
    for (long j = 1; j <= 2; ++j) {
      f.mx[i][j] = 100.0 * double(j);
      f.my[i][j] = 400 - 100.0 * double(i);  // 300, 200, 100, 0
      f.values[i][j] = column[i - 1];
    }
  f.RegularCells(150, 0, 290, 10);  // one column of cells, y = 290 .. 10
  std::unique_ptr<TSplines> s(f.Make(10.0));
  s->PrepareColumns(f.values, f.y2);
  for (long j = 1; j <= 2; ++j) {
    EXPECT_EQ(f.y2[1][j], 0.0);
    EXPECT_EQ(f.y2[2][j], kSplineNodata);
    EXPECT_EQ(f.y2[3][j], 0.0);
    EXPECT_EQ(f.y2[4][j], 0.0);
  }
  s->InterpolateGrid(f.values, f.y2, f.out);
  for (long r = 1; r <= f.rows; ++r) {
    const double y = f.cellY[r][1];
    // Between rows 1 and 3: next to the missing node. The last node of a run (y = 100) counts as beyond it.
    if (y >= 100)
      EXPECT_EQ(f.out[r][1], kSplineNodata) << "y " << y;
    else  // between rows 3 and 4: the straight line of a two-node run
      EXPECT_NEAR(f.out[r][1], 4.0 - y / 100.0, 1e-12) << "y " << y;
  }
}

TEST(TSplines, OneThreadEqualsManyThreadsBitForBit) {
  MeshFixture f(6, 7, 60, 70);
  for (long i = 1; i <= 6; ++i)
    for (long j = 1; j <= 7; ++j) {
      f.mx[i][j] = 50.0 * double(j) + 3.0 * double(i);
      f.my[i][j] = 400 - 60.0 * double(i) + 2.0 * double(j);
      f.values[i][j] = std::sin(0.7 * double(i * j)) * 10 + double(i);
    }
  f.values[3][4] = kSplineNodata;
  f.RegularCells(55, 5, 375, 5);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  std::unique_ptr<TSplines> s(f.Make(5.0));
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    s->PrepareColumns(f.values, f.y2);
    s->InterpolateGrid(f.values, f.y2, f.out);
    std::vector<double> flat;
    for (long r = 1; r <= f.rows; ++r) flat.insert(flat.end(), f.out[r] + 1, f.out[r] + f.cols + 1);
    results.push_back(flat);
  }
  omp_set_num_threads(saved);
  size_t valid = 0;
  for (double v : results[0]) valid += v != kSplineNodata;
  EXPECT_GT(valid, results[0].size() / 2);  // the comparison covers real values
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
}

TEST(TSplines, EqualBracketAbscissaeWriteTheConsoleMessageAndThrow82) {
  MeshFixture f(2, 2, 1, 1);
  f.mx[1][2] = f.mx[2][2] = 1;
  f.my[1][1] = f.my[1][2] = 1;
  std::unique_ptr<TSplines> s(f.Make(1.0, kSplineNodata, false));
  // Nodes 1..2 with a valid entry 3 at the abscissa of node 2: the bracket of x = 1 is (2, 3).
  double xa[] = {0, 0, 1, 1}, ya[] = {0, 5, 6, 7}, y2[] = {0, 0, 0, 0};
  long klo = 1, khi = 1;
  double result = 0;
  testutil::CaptureStdout capture;
  int code = 0;
  try {
    s->Evaluate(xa, ya, klo, khi, y2, 1.0, -9999, kSplineNodata, 2, result);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 82);
  EXPECT_EQ(capture.Text(),
            "The two input coordinates 1 (index 2) \nand 1 (index 3) for the 1-D-Splineevaluation are the same!\n");
}

// The same fault met inside the parallel column pass (a fill value that counts as valid, equal to the
// northern mesh row's y) is reported once, on the calling thread, after the loop.
TEST(TSplines, EqualAbscissaeInsideTheParallelPassAreReportedAfterIt) {
  const double fill = -5000;
  MeshFixture f(3, 3, 2, 3);
  for (long i = 1; i <= 3; ++i)
    for (long j = 1; j <= 3; ++j) {
      f.mx[i][j] = 10.0 * double(j);
      f.my[i][j] = fill - 10.0 * double(i - 1);
      f.values[i][j] = double(i + j);
    }
  f.RegularCells(15, 5, -4999, 10);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  std::unique_ptr<TSplines> s(f.Make(10.0, fill, false));
  s->PrepareColumns(f.values, f.y2);
  testutil::CaptureStdout capture;
  int code = 0;
  try {
    s->InterpolateGrid(f.values, f.y2, f.out);
  } catch (int c) {
    code = c;
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(code, 82);
  EXPECT_EQ(capture.Text(), "The two input coordinates -5000 (index 3) \nand -5000 (index 4) for the "
                            "1-D-Splineevaluation are the same!\n");
}

TEST(TSplines, NoCellTakingPartGivesAnEmptyWindowAndFillEverywhere) {
  MeshFixture f(2, 2, 3, 3);
  f.mx[1][2] = f.mx[2][2] = 100;
  f.my[1][1] = f.my[1][2] = 100;
  f.RegularCells(20, 10, 80, 10);
  for (long r = 1; r <= 3; ++r)
    for (long c = 1; c <= 3; ++c) f.mask[r][c] = kSplineNodata;
  std::unique_ptr<TSplines> s(f.Make(10.0));
  EXPECT_GT(s->WindowFirstRow(), s->WindowLastRow());
  s->PrepareColumns(f.values, f.y2);
  s->InterpolateGrid(f.values, f.y2, f.out);
  for (long r = 1; r <= 3; ++r)
    for (long c = 1; c <= 3; ++c) EXPECT_EQ(f.out[r][c], kSplineNodata);
}

TEST(TSplines, MeshWithoutNodesIsAFatalError) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), DiagnosticsLog::DEBUG, &console);
  MeshFixture f(2, 2, 1, 1);
  int code = 0;
  try {
    TSplines s(f.mx, f.my, f.cellX, f.cellY, 0, 0, 0, 1, 1, -9999, 0, 0, 1, 2, 1, 1, kSplineNodata, 0, 1, 0, nullptr,
               &log);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 82);
  EXPECT_EQ(console.str(), "the station mesh for spline interpolation is empty (0 rows, 2 columns)\n");
}
