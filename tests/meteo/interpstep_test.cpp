// The interpolation step of a meteorological input: every method through Interpolate against the kernel
// grid post-processed here, the date check, progress lines, the missing marker and kept values through
// the post-processing, scenarios, ready grids, statistics, response units and 1 thread against 8.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "framework/responseunit.h"
#include "gifwriter.h"
#include "meteo/meshsplines.h"
#include "meteo/meteoint.h"
#include "meteo_fixture.h"
#include "framework/textformat.h"
#include "threads.h"

using meteotest::Basin;
using meteotest::CodeOf;
using meteotest::Section;

namespace {

constexpr double kMissingValue = -10000;  // marker of the station nodata 9999
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<meteointerpol> Make(Basin& b, const Section& sec) {
  b.Write("c.$$$", sec.Text());
  int error = 0;
  auto m = std::make_unique<meteointerpol>(b.s, sec.name.c_str(), b.FirstFree(), error);
  m->SetWarningFlag(1);
  m->SetStampShift(0);
  return m;
}

// Interpolate at the input's own date.
void Step(meteointerpol& m) {
  long h, d, mo, y;
  m.GetDate(&h, &d, &mo, &y);
  m.Interpolate(h, d, mo, y);
}

std::vector<double> GridValues(const Basin& b, double** g) {
  std::vector<double> v;
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c) v.push_back(g[r][c]);
  return v;
}

// A grid of the basin's extent with the value f(row, column).
template <class F>
std::string AsciiGrid(const Basin& b, F f) {
  std::string t = "ncols " + std::to_string(b.ncols) + "\nnrows " + std::to_string(b.nrows) +
                  "\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
  for (int r = 1; r <= b.nrows; ++r) {
    for (int c = 1; c <= b.ncols; ++c) {
      if (c > 1) t += ' ';
      t += std::to_string(f(r, c));
    }
    t += "\n";
  }
  return t;
}

// A scaling grid registered before the input is built: 1 + 0.1 × column.
struct ScalingGrid {
  Basin& b;
  double** g;
  explicit ScalingGrid(Basin& basin, const char* input = "temperature") : b(basin) {
    g = b.mem.matrix(1, b.nrows, 1, b.ncols, b.nrows);
    for (int r = 1; r <= b.nrows; ++r)
      for (int c = 1; c <= b.ncols; ++c) g[r][c] = 1 + 0.1 * c;
    b.Register(b.FirstFree(), "scale.asc", ("ScalingGrid_" + std::string(input)).c_str(), g);
  }
  ~ScalingGrid() { b.mem.FreeMatrix(g, 1, b.nrows, 1, b.ncols); }
};

// The raw grid of the step as the kernels give it from the input's own data, then scaled (missing values
// excepted), limited (-40 -> -41, 50 -> 51 as in the test section) and multiplied by the scaling grid.
std::vector<double> KernelGridPostProcessed(Basin& b, meteointerpol& m, double scaling, double** scale,
                                            const std::vector<double>& readGrid) {
  const int R = b.nrows, C = b.ncols;
  double** raw = b.mem.matrix(1, R, 1, C, R);
  double** second = b.mem.matrix(1, R, 1, C, R);
  for (int r = 1; r <= R; ++r)
    for (int c = 1; c <= C; ++c) raw[r][c] = m.result[r][c];
  if (m.method == 7 || m.method == 8) {
    EXPECT_TRUE(meteo::FillGridFromMeshSplines(*m.splineSurface, m.stations[0].values.data(), raw).ok());
    if (m.method == 8) {
      EXPECT_TRUE(meteo::FillGridFromMeshSplines(*m.splineSurface, m.stations[1].values.data(), second).ok());
    }
  }
  if (m.method == 9)
    for (int r = 1; r <= R; ++r)
      for (int c = 1; c <= C; ++c) raw[r][c] = readGrid[size_t((r - 1) * C + c - 1)];
  meteo::PreparedStations p[2];
  if (m.UsesStations())
    for (int k = 0; k < m.stationFileCount; ++k) p[k].Prepare(m.StationView(k), m.dataNodata);
  meteo::RegressionCoefficients k;
  m.GetRegressionCoefficients(k);
  meteo::StepInputs in;
  in.first = &p[0];
  in.second = &p[1];
  in.regression = &k;
  meteo::CellDomain d;
  d.firstRow = 1;
  d.lastRow = R;
  d.rowExtents = b.extents.data();
  d.zone = b.zones;
  meteo::CellGrids cells;
  cells.x = m.interpX;
  cells.y = m.interpY;
  cells.X = b.cx;
  cells.Y = b.cy;
  cells.elevation = b.dem;
  cells.lookup = &m.lookup;
  cells.secondSpline = second;
  meteo::GridStepReport report;
  EXPECT_TRUE(meteo::InterpolateStationGrid(m.MethodSettingsOf(), in, d, cells, raw, report).ok());
  for (int r = 1; r <= R; ++r)
    for (int c = 1; c <= C; ++c) {
      if (b.zones[r][c] == -9999) continue;
      double v = raw[r][c];
      if (v >= -9999) v *= scaling;
      if (v < -40) v = -41;
      else if (v > 50) v = 51;
      if (v >= -9999) v *= scale[r][c];
      raw[r][c] = v;
    }
  std::vector<double> out = GridValues(b, raw);
  b.mem.FreeMatrix(raw, 1, R, 1, C);
  b.mem.FreeMatrix(second, 1, R, 1, C);
  return out;
}

// Limits that no value of a test reaches.
const char* const kWideLimits = "-20000 lower limit\n-1 lower replacement\n1e6 upper limit\n1e6 upper replacement\n";

// The natural cubic spline through three equally spaced nodes q0, q1, q2 at y0, y0 + h, y0 + 2h, in closed
// form: the second derivative is 3 (q0 - 2 q1 + q2) / (2 h²) at the middle node and 0 at the ends.
double NaturalSplineOfThree(double q0, double q1, double q2, double y0, double h, double y) {
  const double bend = (q0 - 2 * q1 + q2) / 4;  // middle second derivative × h² / 6
  const double t = (y - y0) / h;
  if (t <= 1) return (1 - t) * q0 + t * q1 + (t * t * t - t) * bend;
  const double a = 2 - t;  // weight of the middle node on the upper interval
  return a * q1 + (1 - a) * q2 + (a * a * a - a) * bend;
}

std::string StationText(double (*value)(int row, int station), int rows = 3) {
  return meteotest::StationHeader(meteotest::kFourStations) +
         meteotest::HourlyRows(2000, 1, 1, 0, rows, 4, value);
}

}  // namespace

// Every method through Interpolate equals the kernel grid of the input's own data with the scaling
// factor, limits and scaling grid applied; a few cells are also computed by hand.
TEST(InterpolationStep, EveryMethodIsTheKernelGridPostProcessed) {
  struct Case {
    int method;
    std::string stationLines, thirdLine;
    double cell21;  // hand value of cell (2, 1) (x 1050, y 2250, 700 m), or none
  };
  // Station 1 (600 m) lies at the centre of cell (1, 1) and is the nearest to cell (2, 1); scaling 1.5,
  // scaling grid 1.1 in column 1.
  const std::vector<Case> cases = {
      {1, "stations.txt\n", "regress.txt\n", kNone},
      {2, "none.txt\n", "regress.txt\n", (1 + 0.012 * 700) * 1.5 * 1.1},
      {3, "stations.txt\n", "regress.txt\n", kNone},
      {4, "stations.txt\n", "regress.txt\n", 10.5 * 1.5 * 1.1},
      {5, "stations.txt\n", "regress.txt\n", kNone},
      {6, "stations.txt\nsecond.txt\n", "regress.txt\n", kNone},
      {7, "stations.txt\n", "regress.txt\n", kNone},
      {8, "stations.txt\nsecond.txt\n", "regress.txt\n", kNone},
      {9, "grids.txt\n", "8.916787e-5 0.0767528404 127 6.00e-006 0.098\n", 21 * 1.5 * 1.1},
      {10, "stations.txt\n", "750 1200 50 0 10\n", kNone},
      {11, "stations.txt\n", "750 1200 50 0 10\n", kNone},
      {12, "stations.txt\n", "-0.0065\n", (10.5 + 100 * -0.0065) * 1.5 * 1.1},
  };
  for (const Case& t : cases) {
    Basin b;
    b.Write("stations.txt", StationText([](int k, int i) { return 10.0 * i + k + 0.5; }));
    b.Write("second.txt", StationText([](int k, int i) { return 0.01 * i - 0.002 * k; }));
    // a1 b1 h1 a2 b2 h2 a3 b3 c0 cx cy; no residual plane.
    b.Write("regress.txt", "jr mo\n2000 1 1 0 2 0.01 650 1 0.012 1000 0 0 -10000 0 0\n"
                           "2000 1 1 1 2 0.01 650 1 0.012 1000 0 0 -10000 0 0\n");
    b.Write("grids.txt", "list\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n2000 1 1 0 g1.asc\n");
    b.Write("g1.asc", AsciiGrid(b, [](int r, int c) { return 10 * r + c; }));
    std::vector<double> readGrid;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) readGrid.push_back(10 * r + c);
    ScalingGrid scale(b);
    Section sec;
    sec.method = std::to_string(t.method);
    sec.stationLines = t.stationLines;
    sec.thirdLine = t.thirdLine;
    sec.scaling = "1.5";
    auto m = Make(b, sec);
    if (t.method == 10 || t.method == 11) {
      m->ComputeStationRegression(0);
      meteo::RegressionCoefficients got, want;
      m->GetRegressionCoefficients(got);
      meteo::RegressionSettings p;
      p.lowerInversion = 750, p.upperInversion = 1200, p.tolerance = 50, p.overlap = 0, p.clusterRange = 10;
      meteo::ComputeStationRegression(m->StationView(0), 9999, p, want);
      EXPECT_GT(got.a[1], -9999) << t.method;
      EXPECT_EQ(got.a[1], want.a[1]) << t.method;
      EXPECT_EQ(got.b[3], want.b[3]) << t.method;
      EXPECT_EQ(got.h2, want.h2) << t.method;
    }
    const std::vector<double> expected = KernelGridPostProcessed(b, *m, 1.5, scale.g, readGrid);
    Step(*m);
    const std::vector<double> got = GridValues(b, m->result);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-12) << t.method << " cell " << i;
    EXPECT_EQ(got.back(), -9999) << t.method;   // outside the basin
    EXPECT_GT(got[5], -9999) << t.method;        // cell (2, 1) computed
    if (!std::isnan(t.cell21)) {
      EXPECT_NEAR(got[5], t.cell21, 1e-12) << t.method;
    }
  }
}

TEST(InterpolationStep, DateCheckAndProgressLines) {
  Basin b;
  b.Write("stations.txt", StationText([](int, int i) { return double(i); }, 30));
  {
    auto m = Make(b, Section{});
    EXPECT_EQ(CodeOf([&] { m->Interpolate(1, 1, 1, 2000); }), 52);
    EXPECT_TRUE(b.Logged("FATAL: -----------------------------------------------------------------------------\n"
                         "error in date columns of temperature\n\nfirst Meteo data set (this is the set from which "
                         "data is get:\n1.1.2000 1. h\n\nbut in temperature:\n1.1.2000 0. h\n\n"
                         "-----------------------------------------------------------------------------\n"))
        << b.Console();
  }
  // Report interval 24: the step of hour 0 only (with a stamp shift of one hour: hour 23); interval 1:
  // every step.
  const std::string pad(9, ' ');
  for (const auto& [interval, shift, lines] :
       {std::tuple<int, double, std::vector<std::string>>{24, 0, {"1.1.2000 0. h ", "2.1.2000 0. h "}},
        {24, 1.5, {"1.1.2000 23. h "}},
        {1, 0, {"1.1.2000 0. h ", "1.1.2000 1. h ", "1.1.2000 2. h "}}}) {
    Basin c;
    c.s.reportInterval = interval;
    c.Write("stations.txt", StationText([](int, int i) { return double(i); }, 26));
    auto m = Make(c, Section{});
    m->SetStampShift(shift);
    const size_t steps = interval == 1 ? 3 : 26;
    const size_t before = c.Console().size();
    for (size_t k = 0; k < steps; ++k) {
      Step(*m);
      m->NextRecord();
    }
    std::string expected;
    for (const std::string& l : lines) expected += pad + "temperature " + l + "\n";
    EXPECT_EQ(c.Console().substr(before), expected) << interval << " " << shift;
  }
}

// The set-up's "CoordX" and "CoordY" hold the lower-left corners; a cell is interpolated at its centre,
// half its own size (from "CellSizeX" and "CellSizeY") from that corner. Station 1 sits on the lower-left
// corner of the grid, station 2 nearer to the centre of the cell above it: the nearest station of cell
// (4, 1) is station 2.
TEST(InterpolationStep, CellsAreInterpolatedAtTheirCentres) {
  Basin b;
  double** sizeX = b.NewGrid(100);
  double** sizeY = b.NewGrid(100);
  sizeX[1][2] = 123.456789;
  sizeY[1][2] = 80.5;
  b.Register(b.FirstFree(), "csx.asc", "CellSizeX", sizeX);
  b.Register(b.FirstFree(), "csy.asc", "CellSizeY", sizeY);
  b.Write("stations.txt", meteotest::StationHeader({{600, 1000, 2000}, {700, 1090, 2090}}) +
                              meteotest::HourlyRows(2000, 1, 1, 0, 2, 2, [](int, int i) { return double(i); }));
  Section sec;
  sec.method = "4";
  sec.limits = kWideLimits;
  auto made = Make(b, sec);
  meteointerpol& m = *made;
  EXPECT_EQ(m.coordX[4][1], 1050);
  EXPECT_EQ(m.coordY[4][1], 2050);
  EXPECT_EQ(m.coordX[1][2], 1100 + 123.456789 / 2);
  EXPECT_EQ(m.coordY[1][2], 2300 + 80.5 / 2);
  EXPECT_EQ(m.coordX[4][5], -9999);  // outside the basin
  Step(m);
  EXPECT_EQ(m.result[4][1], 2);
  EXPECT_EQ(m.result[1][5], 2);
}

// The inputs of a run share one pair of cell-centre grids: an input built with the centres of another
// interpolates exactly as one that made its own, and keeps them when the other is gone first.
TEST(InterpolationStep, InputsShareTheCellCentresOfTheFirst) {
  // Inverse distance (the interpolation coordinates), Thiessen and Thiessen with a lapse rate (the centres).
  const std::pair<const char*, const char*> cases[] = {{"1", "regress.txt\n"}, {"4", "regress.txt\n"},
                                                       {"12", "-0.0065\n"}};
  for (const auto& [method, thirdLine] : cases) {
    Basin b;
    double** sizeX = b.NewGrid(100);
    sizeX[2][3] = 61.25;
    b.Register(b.FirstFree(), "csx.asc", "CellSizeX", sizeX);
    b.Write("stations.txt", meteotest::StationHeader({{600, 1000, 2000}, {700, 1290, 2090}, {650, 1110, 2350}}) +
                                meteotest::HourlyRows(2000, 1, 1, 0, 3, 2, [](int k, int i) { return 3.0 * i + k; }));
    Section sec;
    sec.method = method;
    sec.thirdLine = thirdLine;
    sec.limits = kWideLimits;
    auto alone = Make(b, sec);
    Step(*alone);
    const std::vector<double> expected = GridValues(b, alone->result);

    Section first = sec;
    first.name = "wind_speed";
    first.result = "wind.asc";
    first.statistics = "wind.sta 1001";
    b.Write("c.$$$", first.Text());
    int error = 0;
    auto owner = std::make_unique<meteointerpol>(b.s, first.name.c_str(), b.FirstFree(), error);
    ASSERT_EQ(error, 0);
    Section second = sec;
    second.name = "air_humidity";
    second.result = "humidity.asc";
    second.statistics = "humidity.sta 1001";
    b.Write("c.$$$", second.Text());
    meteointerpol shared(b.s, second.name.c_str(), b.FirstFree(), error, owner->CellCentres());
    ASSERT_EQ(error, 0);
    EXPECT_EQ(shared.coordX, owner->coordX) << method;
    EXPECT_EQ(shared.coordY, owner->coordY) << method;
    EXPECT_NE(alone->coordX, owner->coordX) << method;
    owner->DeleteModule();
    owner.reset();
    Step(shared);
    EXPECT_EQ(GridValues(b, shared.result), expected) << method;
    EXPECT_EQ(shared.coordX[2][3], 1200 + 61.25 / 2) << method;
  }
}

// A cell that no station with a value reaches takes the value of the nearest station that reports (as the
// nearest-station method chooses it), scaled and limited like any value: never the missing marker or a
// limit replacement. The cells out of reach are said once at the first step (how many of the basin's
// cells no station reaches, and what they take) and once per step (how many, and what they took).
TEST(InterpolationStep, CellsOutOfReachTakeTheNearestStationThatReports) {
  struct Case {
    int method;
    bool scalingGrid;
    const char* take;  // what the first WARNING says they take
  };
  const Case cases[] = {
      {1, true, "the value of the nearest station that reports"},
      // Method 11 before its regression is computed (the coefficients start missing).
      {11, false, "the elevation regression alone (without one the value of the nearest station that reports)"},
  };
  // Cell centres: x 1050 + 100 (c - 1), y 2350 - 100 (r - 1); stations 1 to 4 (10, 20, 30, 40) at (1050, 2350),
  // (1450, 2350), (1050, 2050) and (1450, 2050): on the centres of cells (1, 1), (1, 5), (4, 1) and of
  // (4, 5), which lies outside the basin. Cell (2, 3) is as far from station 1 as from 2 (the later wins),
  // cell (3, 3) as far from 3 as from 4.
  struct Cell {
    int r, c;
    double nearest;
  };
  const Cell byHand[] = {{2, 3, 20}, {3, 3, 40}, {2, 1, 10}, {4, 4, 40}, {3, 2, 30}};
  for (const Case& t : cases) {
    Basin b;
    b.Write("stations.txt", StationText([](int, int i) { return 10.0 * i; }));
    std::unique_ptr<ScalingGrid> scale;
    if (t.scalingGrid) scale = std::make_unique<ScalingGrid>(b);
    Section sec;
    sec.method = std::to_string(t.method);
    if (t.method == 11) sec.thirdLine = "750 1200 50 0 10\n";
    sec.maxDistance = "10";
    sec.scaling = "0.5";
    auto made = Make(b, sec);
    meteointerpol& m = *made;
    const size_t before = b.Console().size();
    Step(m);
    auto grid = [&](int c) { return t.scalingGrid ? 1 + 0.1 * c : 1; };
    for (const Cell& cell : byHand)
      EXPECT_DOUBLE_EQ(m.result[cell.r][cell.c], cell.nearest * 0.5 * grid(cell.c)) << cell.r << "," << cell.c;
    EXPECT_DOUBLE_EQ(m.result[1][1], 10 * 0.5 * grid(1));  // on a station
    std::string logged = b.Console().substr(before);
    logged = logged.substr(logged.find('\n') + 1);  // after the progress line
    EXPECT_EQ(logged, "WARNING: temperature: 16 of 19 cells of the basin lie beyond the search radius (10 m) of "
                      "every station of " + b.dir.file("stations.txt") + "; they take " + t.take +
                      "\nWARNING: temperature at 1.1.2000 0. h: 16 cells have no station within the search radius "
                      "(10 m) and took the value of the nearest station that reports\n")
        << t.method;
    // Without the warning switch nothing is said of them.
    m.SetWarningFlag(0);
    m.NextRecord();
    const size_t quiet = b.Console().size();
    Step(m);
    EXPECT_EQ(b.Console().find("search radius", quiet), std::string::npos);
  }
}

// A station value that, times the scaling factor, lies outside the section's limits is missing: it never
// enters the interpolation (a gauge at -5 mm would pull the rain of every cell around it below the others),
// and a WARNING of the step counts it. A reading beyond a limit by less than a rounding of the scaling factor
// is kept (and clipped); the files of method 6 hold parts of the variable, which the limits do not bound.
TEST(InterpolationStep, StationValuesOutsideTheLimitsAreMissing) {
  struct Case {
    const char* what;
    int method;
    const char* scaling;
    const char* limits;
    const char* values;  // of the four stations at the start row
    int outOfLimits;
    double everyCell;    // the value of every cell (the valid values are equal), or none
  };
  const char* rain = "0 lower limit\n0 lower replacement\n500 upper limit\n500 upper replacement\n";
  const char* fraction = "0 lower limit\n0 lower replacement\n1 upper limit\n1 upper replacement\n";
  const Case cases[] = {
      {"a rain gauge at -5 mm", 1, "1", rain, "2 2 -5 2", 1, 2},
      {"a rain gauge at 501 mm", 4, "1", rain, "2 501 2 2", 1, 2},
      {"humidity of 101 % scaled by 0.01", 1, "0.01", fraction, "80 80 101 80", 1, 0.8},
      {"60 minutes of sunshine times 0.0166667", 1, "0.0166667", fraction, "60 60 60 60", 0, 1},
      {"the first file of method 6", 6, "1", rain, "-5 1 1 1", 0, kNone},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Basin b;
    b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) + "2000 1 1 0 " + t.values + "\n");
    b.Write("second.txt", StationText([](int, int) { return 0.001; }));
    Section sec;
    sec.method = std::to_string(t.method);
    if (t.method == 6) sec.stationLines = "stations.txt\nsecond.txt\n";
    sec.scaling = t.scaling;
    sec.limits = t.limits;
    auto m = Make(b, sec);
    EXPECT_EQ(m->stations[0].outOfLimits, t.outOfLimits);
    const size_t before = b.Console().size();
    Step(*m);
    for (int r = 1; r <= 4 && !std::isnan(t.everyCell); ++r)
      for (int c = 1; c <= 5; ++c) {
        if (r == 4 && c == 5) continue;  // outside the basin
        EXPECT_DOUBLE_EQ(m->result[r][c], t.everyCell) << r << "," << c;
      }
    const std::string warning = "temperature at 1.1.2000 0. h: 1 station values of " + b.dir.file("stations.txt") +
                                " lie outside the limits of the section (" +
                                std::string(t.limits == rain ? "0 to 500" : "0 to 1") + " after the scaling factor " +
                                t.scaling + ") and count as missing\n";
    EXPECT_EQ(b.Console().find(warning, before) != std::string::npos, t.outOfLimits == 1) << b.Console().substr(before);
  }
  // Limits that cross would leave no value valid.
  Basin b;
  b.Write("stations.txt", StationText([](int, int i) { return double(i); }));
  Section sec;
  sec.limits = "10 lower limit\n0 lower replacement\n5 upper limit\n5 upper replacement\n";
  EXPECT_EQ(CodeOf([&] { Make(b, sec); }), 17);
  EXPECT_TRUE(b.Logged("FATAL: [temperature]: the lower limit of results (10) lies above the upper limit (5)\n"))
      << b.Console();
}

// A step whose station file holds no valid value at all (every station at the nodata value, no number or
// absent) has nothing to interpolate: the run ends with code 51 naming the input, the file and the date,
// instead of a value kept from the step before or a limit replacement passed off as weather.
TEST(InterpolationStep, AStepWithoutAnyValueEndsTheRun) {
  struct Case {
    const char* name;
    const char* method;
    const char* thirdLine;
    int failingStep;       // 0: the first step of the run
    bool secondFile;       // method 6: the outage is in the second file
    std::string rows;      // rows of the first station file from 1.1.2000 0 h
    const char* unreadable;  // the WARNING of values that are no number, or ""
  };
  auto rows = [](double (*f)(int, int)) { return meteotest::HourlyRows(2000, 1, 1, 0, 3, 4, f); };
  const Case cases[] = {
      // An hour with every precipitation gauge at the nodata value 9999.
      {"precipitation", "1", "regress.txt\n", 1, false, rows([](int k, int i) { return k == 1 ? 9999.0 : i; }), ""},
      // Every temperature station at -9999 for an hour (elevation regression from the stations).
      {"temperature", "10", "750 1200 50 0 10\n", 1, false,
       rows([](int k, int i) { return k == 1 ? -9999.0 : 5.0 + i; }), ""},
      // A temperature file missing throughout: the first step already has nothing.
      {"temperature", "12", "-0.0065\n", 0, false, rows([](int, int) { return 9999.0; }), ""},
      // The second file of gradients and residuals missing for an hour.
      {"temperature", "6", "regress.txt\n", 1, true, rows([](int, int i) { return 1.0 * i; }), ""},
      // Tokens that are no number and a short row are missing too, and said so.
      {"wind_speed", "4", "regress.txt\n", 1, false,
       "2000 1 1 0 1 2 3 4\n2000 1 1 1 abc nan 2.5junk\n2000 1 1 2 1 2 3 4\n",
       "WARNING: wind_speed at 1.1.2000 1. h: 4 station values of STATIONS are no number or absent and count as "
       "missing\n"},
  };
  for (const Case& t : cases) {
    Basin b;
    b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) + t.rows);
    b.Write("second.txt", StationText([](int k, int i) { return k == 1 ? 12000.0 : 0.001 * i; }));
    Section sec;
    sec.name = t.name;
    sec.method = t.method;
    sec.thirdLine = t.thirdLine;
    if (t.secondFile) sec.stationLines = "stations.txt\nsecond.txt\n";
    auto m = Make(b, sec);
    auto step = [&] {
      m->ComputeStationRegression(0);
      Step(*m);
      m->NextRecord();
    };
    for (int k = 0; k < t.failingStep; ++k) step();
    const size_t before = b.Console().size();
    EXPECT_EQ(CodeOf(step), 51) << t.name << " " << t.method;
    const std::string file = b.dir.file(t.secondFile ? "second.txt" : "stations.txt");
    const std::string date = "1.1.2000 " + std::to_string(t.failingStep) + ". h";
    // The files of method 6 hold parts of the variable, which its limits do not bound.
    const std::string limits = std::string(t.method) == "6" ? "" : "outside its limits -40 to 50, ";
    std::string expected = std::string("[") + t.name + "]: every station of " + file + " is missing at " + date +
                           " (nodata 9999 of the section, " + limits + "no number or absent); a step without any "
                           "valid value cannot be interpolated\n";
    std::string warning = t.unreadable;
    if (!warning.empty()) warning.replace(warning.find("STATIONS"), 8, file);
    std::string logged = b.Console().substr(before);
    logged = logged.substr(logged.find('\n') + 1);  // after the progress line
    EXPECT_EQ(logged, warning + expected) << t.name << " " << t.method;
  }
}

// Methods 2 and 10 without a regression at a step (a1 missing) keep the grid of the previous step, already
// scaled, limited and combined, and say so; without a previous step there is no grid to keep. Method 3
// whose stations are all missing takes its regression file alone.
TEST(InterpolationStep, AMissingRegressionKeepsThePreviousGridOnce) {
  auto regressionFile = [](bool firstMissing) {
    std::string t = "jr mo\n";
    for (int h = 0; h <= 2; ++h) {
      const bool valid = h == 2 || (h == 0 && !firstMissing);
      t += "2000 1 1 " + std::to_string(h) + (valid ? " 2 0.01 650 1 0.012 1000 0 0 -10000 0 0\n"
                                                     : " -10000 0 0 0 0 0 0 0 0 0 0\n");
    }
    return t;
  };
  {
    Basin b;
    b.Write("regress.txt", regressionFile(false));
    ScalingGrid scale(b);
    Section sec;
    sec.method = "2";
    sec.stationLines = "none.txt\n";
    sec.scaling = "1.5";
    sec.scenarios = "1 SzenUse\n0 SzenMeth\n1 SzenNum\n1000 2000 2 2 2 2 2 2 2 2 2 2 2 2\n";
    auto m = Make(b, sec);
    Step(*m);
    m->NextRecord();
    const std::vector<double> first = GridValues(b, m->result);
    EXPECT_DOUBLE_EQ(first[0], (2 + 0.01 * 600) * 1.5 * 2 * 1.1);
    const size_t before = b.Console().size();
    Step(*m);
    EXPECT_EQ(GridValues(b, m->result), first);
    std::string logged = b.Console().substr(before);
    EXPECT_EQ(logged.substr(logged.find('\n') + 1), "WARNING: temperature at 1.1.2000 1. h: no regression from " +
                                                       b.dir.file("regress.txt") +
                                                       " (a1 missing); the cells keep the values of the previous "
                                                       "step\n");
  }
  {
    Basin b;
    b.Write("regress.txt", regressionFile(true));
    Section sec;
    sec.method = "2";
    sec.stationLines = "none.txt\n";
    auto m = Make(b, sec);
    EXPECT_EQ(CodeOf([&] { Step(*m); }), 51);
    EXPECT_TRUE(b.Logged("FATAL: [temperature]: no regression at 1.1.2000 0. h from " + b.dir.file("regress.txt") +
                         " (a1 missing), and no earlier step left a grid to keep\n"))
        << b.Console();
  }
  {
    // Method 3 at 2 h: every station missing, the regression valid: the grid of method 2 from the same file.
    Basin b;
    b.Write("regress.txt", regressionFile(true));
    b.Write("stations.txt", StationText([](int k, int i) { return k == 2 ? 9999.0 : 3.0 * i; }));
    Section sec;
    sec.method = "3";
    auto idw = Make(b, sec);
    Section plain = sec;
    plain.name = "wind_speed";
    plain.method = "2";
    plain.stationLines = "none.txt\n";
    plain.result = "wind.asc";
    plain.statistics = "wind_speed.sta 1001";
    auto regression = Make(b, plain);
    for (int k = 0; k < 2; ++k) {
      idw->NextRecord();
      regression->NextRecord();
    }
    Step(*regression);
    const size_t before = b.Console().size();
    Step(*idw);
    EXPECT_EQ(GridValues(b, idw->result), GridValues(b, regression->result));
    EXPECT_NE(b.Console().find("temperature at 1.1.2000 2. h: every station of " + b.dir.file("stations.txt") +
                                   " is missing; the cells take the regression of " + b.dir.file("regress.txt") +
                                   " alone\n",
                               before),
              std::string::npos)
        << b.Console().substr(before);
  }
}

// What repeats per cell is said once per input and step in the diagnostics file, with a count and the
// value taken: three steps of a small basin whose search radius leaves 16 of 19 cells out of reach. At 1 h
// station 1 reads 60, beyond the upper limit 50 (missing), and station 3 reads 50.0002, beyond it by less
// than a rounding (kept, and the 7 cells nearest to it take the limit itself, which is no clipping worth a
// WARNING); at 2 h a value is no number and one is absent.
TEST(InterpolationStep, CountedWarningsInTheDiagnosticsFile) {
  Basin b;
  b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                              "2000 1 1 0 1 2 3 4\n2000 1 1 1 60 2 50.0002 4\n2000 1 1 2 1 x2 3\n2000 1 1 3 1 2 3 4\n");
  Section sec;
  sec.name = "precipitation";
  sec.maxDistance = "10";
  sec.limits = "0 lower limit\n0 lower replacement\n50 upper limit\n50 upper replacement\n";
  auto m = Make(b, sec);
  for (int k = 0; k < 3; ++k) {
    Step(*m);
    if (k == 1) {
      EXPECT_EQ(m->result[2][2], 50);  // station 3, clipped
      EXPECT_EQ(m->result[1][2], 2);   // station 2
    }
    m->NextRecord();
  }
  ASSERT_TRUE(b.log.Close());
  const std::string xml = testutil::ReadFile(b.dir.file("d.xml"));
  std::vector<std::string> warnings;
  const std::string head = "<line level=\"2\" description=";
  for (size_t at = xml.find(head); at != std::string::npos; at = xml.find(head, at + 1)) {
    const size_t open = xml.find('"', at + head.size()), close = xml.find('"', open + 1);
    warnings.push_back(xml.substr(open + 1, close - open - 1));
  }
  const std::string file = b.dir.file("stations.txt");
  const std::string out =
      "cells have no station within the search radius (10 m) and took the value of the nearest station that reports";
  const std::vector<std::string> expected = {
      "precipitation: 16 of 19 cells of the basin lie beyond the search radius (10 m) of every station "
      "of " + file + "; they take the value of the nearest station that reports",
      "precipitation at 1.1.2000 0. h: 16 " + out,
      "precipitation at 1.1.2000 1. h: 1 station values of " + file +
          " lie outside the limits of the section (0 to 50 after the scaling factor 1) and count as missing",
      "precipitation at 1.1.2000 1. h: 17 " + out,
      "precipitation at 1.1.2000 2. h: 2 station values of " + file +
          " are no number or absent and count as missing",
      "precipitation at 1.1.2000 2. h: 17 " + out,
  };
  EXPECT_EQ(warnings, expected) << xml;
}

TEST(InterpolationStep, ScalingFactorScenariosAndScalingGridByHand) {
  // All stations read 10: every method takes 10; scaling 1.1 and scaling grid 1 + 0.1 c.
  struct Case {
    std::string scenarios;
    long year, month, day;
    std::function<double(int r, int c)> value;
  };
  // On 16 March a point with 1.2 in March and 1.5 in April gives 1.5/31 + 1.2 × 30/31.
  const double march16 = 1.5 / 31 + 1.2 * 30 / 31;
  const std::string months = " 1 1 1.2 1.5 1 1 1 1 1 1 1 1\n";
  const std::vector<Case> cases = {
      {"0 SzenUse\n", 2000, 1, 1, [](int, int c) { return 10 * 1.1 * (1 + 0.1 * c); }},
      // Multiplied, the nearest of two points (x 1000: columns 1 and 2; x 1500: columns 3 to 5).
      {"1 SzenUse\n0 SzenMeth\n2 SzenNum\n1000 2200" + months + "1500 2200 2 2 2 2 2 2 2 2 2 2 2 2\n", 2000, 3, 16,
       [&](int, int c) { return 10 * 1.1 * (c <= 2 ? march16 : 2) * (1 + 0.1 * c); }},
      // Added.
      {"1 SzenUse\n1 SzenMeth\n1 SzenNum\n1000 2200" + months, 2000, 3, 16,
       [&](int, int c) { return (10 * 1.1 + march16) * (1 + 0.1 * c); }},
  };
  for (const Case& t : cases) {
    Basin b;
    b.SetStart(t.year, t.month, t.day, 0);
    b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                                meteotest::HourlyRows(t.year, t.month, t.day, 0, 2, 4, [](int, int) { return 10; }));
    ScalingGrid scale(b);
    Section sec;
    sec.scaling = "1.1";
    sec.scenarios = t.scenarios;
    auto m = Make(b, sec);
    Step(*m);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c)
        if (r < 4 || c < 5) {
          EXPECT_NEAR(m->result[r][c], t.value(r, c), 1e-12) << t.scenarios << r << "," << c;
        }
  }
  // A cell value of 10, scaling factor 1.1 and a scaling grid value of 2 give 22.
  {
    Basin b;
    b.Write("stations.txt", StationText([](int, int) { return 10.0; }));
    double** two = b.mem.matrix(1, 4, 1, 5, 4);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) two[r][c] = 2;
    b.Register(b.FirstFree(), "two.asc", "ScalingGrid_temperature", two);
    Section sec;
    sec.scaling = "1.1";
    auto m = Make(b, sec);
    Step(*m);
    EXPECT_DOUBLE_EQ(m->result[2][3], 22);
    m.reset();
    b.mem.FreeMatrix(two, 1, 4, 1, 5);
  }
}

TEST(InterpolationStep, ScenarioMonthGridFollowsTheMonth) {
  Basin b;
  b.SetStart(2000, 1, 31, 23);
  b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations) +
                              meteotest::HourlyRows(2000, 1, 31, 23, 3, 4, [](int, int) { return 10; }));
  const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string list;
  for (int k = 0; k < 12; ++k) {
    b.Write(std::string(names[k]) + ".asc", AsciiGrid(b, [k](int, int) { return k + 1; }));
    list += std::string(names[k]) + ".asc\n";
  }
  Section sec;
  sec.scenarios = "1 SzenUse\n6 SzenMeth\n" + list;  // added
  auto m = Make(b, sec);
  Step(*m);
  EXPECT_EQ(m->result[2][2], 11);
  m->NextRecord();
  const size_t before = b.Console().size();
  Step(*m);
  EXPECT_EQ(m->result[2][2], 12);
  EXPECT_EQ(m->scenarioMonthLoaded, 2);
  const int index = m->LookupGrid(RegistryGridName{"scenariogrid_temperature"}, false);
  EXPECT_EQ(b.registry[index].fileName, "feb.asc");
  EXPECT_EQ(index, m->resultIndex + 1);
  EXPECT_NE(b.Console().find("temperature 1.2.2000 0. h using scenarios!\n", before), std::string::npos);
}

// Method 9 reads the grid of each list row; "-9999" reads the last grid again (and scales it once, as
// read); a list that starts with "-9999" has no grid to read.
TEST(InterpolationStep, ReadyGridsFromTheList) {
  Basin b;
  b.Write("grids.txt", "list\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n2000 1 1 0 g1.asc\n"
                       "2000 1 1 1 -9999\n2000 1 1 2 g2.asc\n2000 1 1 3 -9999\n");
  b.Write("g1.asc", AsciiGrid(b, [](int r, int c) { return 10 * r + c; }));
  b.Write("g2.asc", AsciiGrid(b, [](int r, int c) { return -r - c; }));
  Section sec;
  sec.method = "9";
  sec.stationLines = "grids.txt\n";
  sec.thirdLine = "8.916787e-5 0.0767528404 127 6.00e-006 0.098\n";
  sec.scaling = "2";
  auto m = Make(b, sec);
  std::vector<double> seen;
  for (int k = 0; k < 4; ++k) {
    Step(*m);
    seen.push_back(m->result[2][3]);
    EXPECT_EQ(m->result[4][5], -9999);
    m->NextRecord();
  }
  EXPECT_EQ(seen, (std::vector<double>{46, 46, -10, -10}));

  // A cell of the basin without data in the grid read takes the value of the nearest cell of that grid that
  // holds one (the first in row order among equally near ones, never another filled cell), then scaled like
  // any value: (2, 3) takes 13 from (1, 3), (2, 4) takes 14 from (1, 4); never a limit value.
  for (const char* limits : {"-20000 lower limit\n-1 lower replacement\n50 upper limit\n51 upper replacement\n",
                             "-40 lower limit\n-41 lower replacement\n50 upper limit\n51 upper replacement\n"}) {
    Basin c;
    c.Write("grids.txt", "list\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n2000 1 1 0 g1.asc\n");
    c.Write("g1.asc", AsciiGrid(c, [](int r, int col) { return r == 2 && (col == 3 || col == 4) ? -9999 : 10 * r + col; }));
    Section filled = sec;
    filled.limits = limits;
    auto grid = Make(c, filled);
    Step(*grid);
    EXPECT_EQ(grid->result[2][3], 26);
    EXPECT_EQ(grid->result[2][4], 28);
    EXPECT_EQ(grid->result[2][5], 50);
    EXPECT_TRUE(c.Logged("WARNING: temperature at 1.1.2000 0. h: 2 cells are nodata in g1.asc and took the value of "
                         "the nearest cell of that grid that holds one"))
        << c.Console();
  }

  {
    // A grid without a value in any cell of the basin has nothing for the step: no limit replacement.
    Basin c;
    c.Write("grids.txt", "list\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n2000 1 1 0 g0.asc\n");
    c.Write("g0.asc", AsciiGrid(c, [](int, int) { return -9999; }));
    auto empty = Make(c, sec);
    EXPECT_EQ(CodeOf([&] { Step(*empty); }), 51);
    EXPECT_TRUE(c.Logged("FATAL: [temperature]: the grid g0.asc holds no value in any cell of the basin at 1.1.2000 "
                         "0. h; a step without any valid value cannot be used\n"))
        << c.Console();
  }

  Basin c;
  c.Write("grids.txt", "list\nYY MM DD HH 100\nYY MM DD HH 1000\nYY MM DD HH 2000\nnames\n2000 1 1 0 -9999\n");
  auto none = Make(c, sec);
  EXPECT_EQ(CodeOf([&] { Step(*none); }), 1050);
  EXPECT_TRUE(c.Logged("FATAL: interpolation method 9 (read from grid) no valid grid name was found (-9999 as input) "
                       "and no last valid grid name present (i.e., simulation starts, when input list file contains "
                       "-9999 only)"));
}

// The statistics row holds the zone means of the result; member cells of a response unit take the
// result of their master cell first; a unit missing from the table ends the run.
TEST(InterpolationStep, StatisticsRowAndResponseUnits) {
  Basin b;
  b.Write("stations.txt", StationText([](int k, int i) { return 10.0 * i + k; }));
  // Zone 2: rows 3 and 4.
  for (int r = 3; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c)
      if (b.zones[r][c] != -9999) b.zones[r][c] = 2;
  b.codeMap[2] = 2;
  b.zoneTable = {{19, 19, 0, 0.19, 0}, {10, 10, 1, 1, 10}, {9, 9, 2, 1, 9}};
  b.s.zoneTable = b.zoneTable.data();
  b.s.zoneCount = 2;
  b.s.largestZoneCode = 2;
  // Units: every cell of row 1 with its master (1, 1), every other cell its own unit.
  ResponseUnitTable units(1);
  double** unitGrid = b.mem.matrix(1, 4, 1, 5, 4);
  double** masterGrid = b.mem.matrix(1, 4, 1, 5, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) {
      if (r == 1 && c > 1) {
        unitGrid[r][c] = 1;
        masterGrid[r][c] = -9999;
        continue;
      }
      units.push_back({int64_t(units.size()), "", r, c});
      unitGrid[r][c] = masterGrid[r][c] = double(units.size() - 1);
    }
  b.Register(b.FirstFree(), "hru.asc", "HydrologicResponseUnits", unitGrid);
  b.Register(b.FirstFree(), "master.asc", "MasterHydrologicResponseUnits", masterGrid);
  b.s.spinUpSwitch = 1;
  b.s.responseUnits = &units;
  Section sec;
  sec.method = "4";
  sec.statistics = "temperature.sta 2001";
  sec.scaling = "0.5";
  auto m = Make(b, sec);
  Step(*m);
  // Row 1 is station 1's value everywhere, copied from the master.
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(m->result[1][c], 5) << c;
  double sum[3] = {}, count[3] = {};
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c)
      if (b.zones[r][c] != -9999) {
        const int z = int(b.zones[r][c]);
        sum[z] += m->result[r][c];
        count[z] += 1;
      }
  const StatRegistryEntry& row = m->statistics->RegistryBlock();
  ASSERT_EQ(row.columns, 3u);
  EXPECT_DOUBLE_EQ(row.latest[1], sum[1] / count[1]);
  EXPECT_DOUBLE_EQ(row.latest[2], sum[2] / count[2]);
  EXPECT_DOUBLE_EQ(row.latest[3], (sum[1] + sum[2]) / (count[1] + count[2]));
  EXPECT_EQ(row.hour, 0);
  EXPECT_EQ(row.day, 1);

  // A member cell whose unit is not in the table.
  unitGrid[1][3] = 99;
  m->NextRecord();
  EXPECT_EQ(CodeOf([&] { Step(*m); }), 1030);
  EXPECT_TRUE(b.Logged("FATAL: response unit 99 of cell (row 1, column 3) is not in the response-unit table; "
                       "interpolation of temperature"))
      << b.Console();
  m.reset();
  b.mem.FreeMatrix(unitGrid, 1, 4, 1, 5);
  b.mem.FreeMatrix(masterGrid, 1, 4, 1, 5);
}

// The same step with 1 thread and with 8 threads: identical grids and identical WARNING entries.
TEST(InterpolationStep, OneThreadEqualsEightThreads) {
  const testutil::ScopedThreads restoredAtEnd(1);
  Basin b(true, true, 60, 45);
  std::vector<meteotest::Station> stations;
  unsigned seed = 777;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return double((seed >> 8) % 100000) / 100000.0;
  };
  for (int i = 0; i < 30; ++i) stations.push_back({300 + 1200 * next(), 1000 + 4500 * next(), 2000 + 6000 * next()});
  std::ostringstream rows;
  rows << "2000 1 1 0";
  for (int i = 0; i < 30; ++i) rows << " " << (i % 7 == 3 ? 99999.0 : 30 * next() - 10);
  rows << "\n";
  b.Write("stations.txt", meteotest::StationHeader(stations) + rows.str());
  ScalingGrid scale(b);
  for (const int method : {1, 11, 4, 12}) {
    Section sec;
    sec.method = std::to_string(method);
    if (method == 11) sec.thirdLine = "750 1200 50 0 10\n";
    if (method == 12) sec.thirdLine = "-0.0065 900 0.002\n";
    sec.maxDistance = "700";
    sec.ratio = method == 1 ? "0.6" : "1";
    sec.slope = "30";
    sec.scaling = "1.3";
    sec.scenarios = "1 SzenUse\n0 SzenMeth\n2 SzenNum\n1500 3000 1 1 1 1 1 1 1 1 1 1 1 1.5\n"
                    "4000 7000 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5\n";
    auto m = Make(b, sec);
    if (method == 11) m->ComputeStationRegression(0);
    Step(*m);  // the entry said once, at the first step
    omp_set_schedule(omp_sched_dynamic, 1);
    std::vector<double> grids[2];
    std::string logs[2];
    for (int k = 0; k < 2; ++k) {
      omp_set_num_threads(k == 0 ? 1 : 8);
      const size_t before = b.Console().size();
      Step(*m);
      grids[k] = GridValues(b, m->result);
      logs[k] = b.Console().substr(before);
    }
    omp_set_schedule(omp_sched_static, 0);
    EXPECT_EQ(std::memcmp(grids[0].data(), grids[1].data(), grids[0].size() * sizeof(double)), 0) << method;
    EXPECT_EQ(logs[0], logs[1]) << method;
    if (method == 1 || method == 11) {
      EXPECT_NE(logs[0].find("cells have no station within"), std::string::npos) << method;
    }
  }
}

// A spline through a station without a value would bend the whole surface towards the missing marker:
// then every cell takes the inverse distance of the valid stations instead.
TEST(InterpolationStep, SplineWithAStationWithoutValueFallsBackToInverseDistance) {
  for (const int method : {7, 8}) {
    Basin b;
    b.Write("stations.txt", StationText([](int, int i) { return i == 2 ? 99999.0 : 10.0 * i; }));
    b.Write("second.txt", StationText([](int, int i) { return 0.001 * i; }));
    Section sec;
    sec.method = std::to_string(method);
    if (method == 8) sec.stationLines = "stations.txt\nsecond.txt\n";
    auto m = Make(b, sec);
    Step(*m);
    meteo::PreparedStations p;
    p.Prepare(m->StationView(0), 9999);
    ASSERT_EQ(p.count, 3);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) {
        if (r == 4 && c == 5) continue;
        EXPECT_DOUBLE_EQ(m->result[r][c], meteo::IdwAt(p, m->MethodSettingsOf().idw, b.cx[r][c], b.cy[r][c]))
            << method << " " << r << "," << c;
      }
  }
}

// The result grid goes out by its write code, dated with the step that Interpolate stored.
TEST(InterpolationStep, WriteOutputDatesTheGridWithTheStep) {
  Basin b;
  b.s.writeAsciiGrids = true;
  b.Write("stations.txt", StationText([](int k, int i) { return 10.0 * i + k; }));
  Section sec;
  sec.writeCode = "2";  // a date-stamped grid every step
  auto m = Make(b, sec);
  for (int k = 0; k < 2; ++k) {
    Step(*m);
    m->WriteOutput();
    m->NextRecord();
  }
  EXPECT_FALSE(testutil::ReadFile(b.dir.file("temperature_20000101.000")).empty());
  // Read back through the grid reader: the values of the second step, written with six digits.
  double** back = nullptr;
  m->ReadGrid(b.dir.file("temperature_20000101.001"), &back, 0, true, false, 0, false, true, false);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) EXPECT_NEAR(back[r][c], m->result[r][c], 1e-5 * std::fabs(m->result[r][c]));
  EXPECT_EQ(back[4][5], -9999);
  m->FreeMatrix(back, 1, 4, 1, 5);
}

// Method 8 from the section's two station files: the first file's spline surface plus the cell elevation
// times the spline surface of the second (a gradient per metre). On a 3 x 3 mesh, listed in an order
// unrelated to the mesh, the first file holds (1 + step) (0.01 x + q(y)) and the second 2e-6 x + g(y):
// across the columns the splines reproduce the linear part exactly, along them they are natural splines
// through three nodes, known in closed form. Cells east of the last mesh column lie outside the splines
// and take the inverse distance of the first file's values.
TEST(InterpolationStep, SplinesOfTwoStationFilesByHand) {
  Basin b;
  static const double meshX[3] = {1000, 1200, 1400};
  static const double meshY[3] = {1950, 2200, 2450};  // raster rows every 100 m from 1950 meet the cell centres
  static const double q[3] = {0, 10, 4}, g[3] = {0.004, 0.001, 0.003};
  static const int order[9][2] = {{1, 0}, {0, 2}, {2, 1}, {0, 0}, {1, 2}, {2, 0}, {0, 1}, {2, 2}, {1, 1}};
  std::vector<meteotest::Station> stations;
  for (const auto& [c, r] : order) stations.push_back({400.0 + 10 * double(stations.size()), meshX[c], meshY[r]});
  auto first = [](int k, int i) { return (1 + k) * (0.01 * meshX[order[i - 1][0]] + q[order[i - 1][1]]); };
  auto second = [](int, int i) { return 2e-6 * meshX[order[i - 1][0]] + g[order[i - 1][1]]; };
  b.Write("stations.txt", meteotest::StationHeader(stations) + meteotest::HourlyRows(2000, 1, 1, 0, 2, 9, first));
  b.Write("second.txt", meteotest::StationHeader(stations) + meteotest::HourlyRows(2000, 1, 1, 0, 2, 9, second));
  Section sec;
  sec.method = "8";
  sec.stationLines = "stations.txt\nsecond.txt AdditionalColumns=0\n";
  sec.limits = kWideLimits;
  auto m = Make(b, sec);
  for (int k = 0; k < 2; ++k) {
    Step(*m);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) {
        if (r == 4 && c == 5) {
          EXPECT_EQ(m->result[r][c], -9999);
          continue;
        }
        const double x = b.cx[r][c], y = b.cy[r][c], z = b.dem[r][c];
        double expected;
        if (x < meshX[2]) {
          expected = (1 + k) * (0.01 * x + NaturalSplineOfThree(q[0], q[1], q[2], 1950, 250, y)) +
                     z * (2e-6 * x + NaturalSplineOfThree(g[0], g[1], g[2], 1950, 250, y));
        } else {
          double sum = 0, weights = 0;
          for (int i = 1; i <= 9; ++i) {
            const double w = 1 / (std::pow(stations[i - 1].x - x, 2) + std::pow(stations[i - 1].y - y, 2));
            sum += w * first(k, i);
            weights += w;
          }
          expected = sum / weights;
        }
        EXPECT_NEAR(m->result[r][c], expected, 1e-9) << "step " << k << " cell " << r << "," << c;
      }
    m->NextRecord();
  }
}

// Method 9 with GIF images in the grid list, whose header gives the pixel size (40 m) and the lower-left
// corner of the image (990, 1990). The palette indices 10 + 3 (j - 1) + 5 (9 - i) (image row i from the
// top, column j) are linear in the pixel centres, so the bilinear resampling at the lower-left corner of
// a cell gives 10 + 3 u + 5 w, u and w the pixel offsets from the first centre, held at the border
// outside the centres. The values are then mapped exponentially (threshold 40) and scaled. A transparent
// pixel (index 255) spoils the one cell whose four pixels hold it, which takes the value of its nearest cell;
// the next image is all 0.
TEST(InterpolationStep, GifImagesFromTheGridList) {
  Basin b;
  const int width = 11, height = 9;
  std::vector<uint8_t> pixels;
  for (int i = 1; i <= height; ++i)
    for (int j = 1; j <= width; ++j) pixels.push_back(uint8_t(10 + 3 * (j - 1) + 5 * (height - i)));
  pixels[size_t((2 - 1) * width + 6 - 1)] = 255;  // centre (1210, 2290): the stencil of the corner (1200, 2300)
  b.Write("a.gif", testutil::MakeGif(width, height, pixels));
  b.Write("zero.gif", testutil::MakeGif(3, 2, std::vector<uint8_t>(6, 0)));
  b.Write("gifs.txt", "list\nYY MM DD HH 40\nYY MM DD HH 990\nYY MM DD HH 1990\nnames\n"
                      "2000 1 1 0 a.gif\n2000 1 1 1 zero.gif\n");
  Section sec;
  sec.method = "9";
  sec.stationLines = "gifs.txt\n";
  sec.thirdLine = "0.5 0.05 40 0.2 0.08 f1 x1 threshold f2 x2\n";
  sec.scaling = "2";
  sec.limits = kWideLimits;
  auto m = Make(b, sec);
  Step(*m);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) {
      const double x = 1000 + (c - 1) * 100.0, y = 2000 + (4 - r) * 100.0;  // lower-left corner of the cell
      const double u = std::clamp((x - 1010) / 40, 0.0, 10.0), w = std::clamp((y - 2010) / 40, 0.0, 8.0);
      const double v = 10 + 3 * u + 5 * w;
      double expected = 2 * (v <= 40 ? 0.5 * std::exp(0.05 * v) : 0.2 * std::exp(0.08 * v));
      if (r == 4 && c == 5) expected = -9999;  // outside the basin
      if (r == 1 && c == 3) expected = m->result[1][2];  // transparent pixel: the nearest cell with a value, west
      EXPECT_NEAR(m->result[r][c], expected, 1e-9 * std::fabs(expected)) << r << "," << c << " index " << v;
    }
  m->NextRecord();
  Step(*m);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) EXPECT_EQ(m->result[r][c], r == 4 && c == 5 ? -9999 : 0) << r << "," << c;
}
