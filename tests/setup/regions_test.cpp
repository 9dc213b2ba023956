/*
 * Checks the weights that blend neighbouring regions across their borders. Each test writes small
 * basin and region grids plus a control file through the fixture, runs the set-up, and then
 * compares the registered grids, the files on disk or the exit code and console text with what is
 * expected. The expected weights come from simple distances where the border is straight, and from
 * a separate step-by-step calculation where three or four regions meet. Grid cells are addressed
 * from 1, while the rows given as input are vectors counted from 0.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zonefixture.h"

using namespace testutil;

namespace {

const std::string kDistance = "[region_transition_distance]\n";

// The weights of one cell written out step by step from their definition: the nearest cells of up to
// two other regions within the disk of radius w, then the blend.
struct CellWeights {
  // w1 is the cell's weight in its own region; r2 and r3 are codes of other regions, 0 when none
  // was found, with their weights w2 and w3.
  double w1, r2, w2, r3, w3;
};

// Takes r and c from 1, w in cells and n as the number of regions in the whole grid. The region
// codes must already be whole numbers of at least 1, with ND outside the basin, because they are
// compared for equality and 0 means "none yet". The scan order, row by row and left to right,
// decides ties.
CellWeights Reference(const Rows& region, int r, int c, double w, int n) {
  const int rows = int(region.size()), cols = int(region[0].size());
  auto at = [&](int q, int p) { return region[size_t(q - 1)][size_t(p - 1)]; };
  double W1 = w, W2 = w, W3 = w, R2 = 0, R3 = 0;
  int q2 = r, p2 = c, q3 = r, p3 = c;
  if (n == 1) return {1, 0, 0, 0, 0};
  const int k = int(w);
  for (int q = std::max(1, r - k); q <= std::min(rows, r + k); ++q) {
    // Half the width of the disk in this row, cut to whole cells: with w = 4, a row 2 away gives
    // int(sqrt(12)) = 3 columns to each side.
    const int h = int(std::sqrt(w * w - double(r - q) * (r - q)));
    for (int p = std::max(1, c - h); p <= std::min(cols, c + h); ++p) {
      const double v = at(q, p);
      if (v == at(r, c) || !(v > ND)) continue;
      if (R2 == 0) R2 = v;
      // Distances are cut to whole cells for the comparisons, so a diagonal neighbour (1.41)
      // counts as 1, like a direct one.
      const double d = int(std::sqrt(double(r - q) * (r - q) + double(c - p) * (c - p)));
      if (v == R2) {
        // With >= the last of several equally near cells wins. This matters later, because the
        // three-region blend uses the uncut distance to the remembered cell.
        if (W1 >= d) W1 = W2 = d, q2 = q, p2 = p;
      } else {
        if (R3 == 0) R3 = v;
        if (v == R3) {
          if (W3 >= d) W3 = d, q3 = q, p3 = p;
        } else if (W3 > W2) {
          // A further region takes the slot of the farther of the two found so far, and only if it
          // is strictly nearer.
          if (W3 > d) R3 = v, W3 = d, q3 = q, p3 = p;
        } else if (W2 > d) {
          // W1 may keep its old value here: R3 is set by now, so the three-region blend computes
          // W1 anew.
          R2 = v, W2 = d, q2 = q, p2 = p;
        }
      }
    }
  }
  // Rises from about one half at the border to 1 at distance w: for w = 3 and d = 1 it is 1/6 +
  // 0.5 = 0.667. If no other region was found, W1 is still w and the result is 1.
  W1 = std::min(1.0, std::max(0.5, W1 / (2 * w) + 0.5));
  if (n == 2) return {W1, R2, 1 - W1, 0, 0};
  if (R3 > 0) {
    // Unlike the search, the blend works with uncut distances.
    const double d2 = std::hypot(r - q2, c - p2), d3 = std::hypot(r - q3, c - p3);
    // A shrinks as the cell lies deeper in its own region, so 1/A and the cell's own share grow.
    // It reaches 0 when both neighbours are exactly w away, and is then set to 1 to keep the
    // reciprocal finite.
    double A = w - std::min(d2, d3), B2 = w + d2, B3 = w + d3;
    if (A <= 0) A = 1;
    if (B2 <= 0) B2 = 1;
    if (B3 <= 0) B3 = 1;
    const double m = std::min({A, B2, B3});
    // Example with w = 4, d2 = 1, d3 = 2: A = 3, B2 = 5, B3 = 6, m = 3 and t = 0.0886, so g is
    // 0.245, 0.111 and 0.078 and the weights are 0.564, 0.257 and 0.180. As m is at most w, t is
    // at most 0.45/w, below 1/A, so the sum of the shares cannot be 0.
    const double t = (0.9 - 0.5 * std::cos(m / w * 1.5707963)) / (2 * w);
    const double g1 = std::max(0.0, 1 / A - t), g2 = std::max(0.0, 1 / B2 - t), g3 = std::max(0.0, 1 / B3 - t);
    W1 = g1 / (g1 + g2 + g3);
    W2 = g2 / (g1 + g2 + g3);
    // Rounding could push the sum just above 1 and make the third weight negative.
    if (W1 + W2 > 1) W2 = 1 - W1;
    return {W1, R2, W2, R3, 1 - W1 - W2};
  }
  // With three or more regions in the grid but fewer than two others in reach, the linear weight
  // of the two-region case applies.
  return {W1, R2, R2 > 0 ? 1 - W1 : 0, R3, 0};
}

// Call Setup, or Zone and Control directly, before Run, which loads what they wrote.
struct RegionFixture : ZoneFixture {
  // A basin of the given shape, its regions as a standard grid and the transition distance in cells.
  void Setup(const Rows& zone, const Rows& regions, double distanceInCells) {
    Zone(zone);
    Standard("regions.asc", "regression_regions", regions);
    char text[64];
    // %g keeps the text short enough for the buffer even for 1e300 cells, which would need over
    // 300 digits when written out in full. It also rounds to six significant digits.
    std::snprintf(text, sizeof text, "%g  transition distance\n", distanceInCells * cellSize);
    Control(kDistance + text);
  }
  // Yields 0 when the set-up completes, otherwise the code with which it ended.
  int Run() {
    return CodeOf([&] {
      Load();
      ini.MakeRegionWeightGrids();
    });
  }
};

}  // namespace

TEST(RegionWeights, WithoutRegionGridTheBasinIsOneRegion) {
  RegionFixture f;
  f.Zone({{1, 1, ND}, {1, 1, 1}});
  f.Control(kDistance + "500\n");
  ASSERT_EQ(f.Run(), 0) << f.TakeConsole();
  const std::string console = f.TakeConsole();
  EXPECT_NE(console.find("ranking regions from zones.$r1 for defaults\n"), std::string::npos) << console;
  EXPECT_NE(console.find("generating region weight grids\n..\n"), std::string::npos) << console;
  defaultini& ini = f.ini;
  EXPECT_EQ(ini.regionCount, 1);
  EXPECT_EQ(ini.largestRegionCode, 1);
  EXPECT_EQ(ini.regionCodeMap, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(ini.regionTable[1].cellCount, 5);
  // The columns of the five basin cells add up to 1 + 2 + 1 + 2 + 3 = 9.
  EXPECT_DOUBLE_EQ(ini.regionTable[1].meanColumnExact, 9.0 / 5);
  EXPECT_EQ(ini.regionTable[1].meanRow, 1);  // 8 / 5 truncated
  double** regions = f.Grid("regression_regions");
  double** w1 = f.Grid("regression_weights1");
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) {
      const bool valid = !(r == 1 && c == 3);
      EXPECT_EQ(regions[r][c], valid ? 1.0 : ND);
      if (valid) {
        EXPECT_EQ(w1[r][c], 1.0);
      }
    }
  EXPECT_EQ(f.Index("regression_regions2") + f.Index("regression_weights2") + f.Index("regression_regions3"), 0);
  EXPECT_TRUE(std::filesystem::exists(f.dir.file("zones.$w1")));
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("zones.$r1")));  // the region grid made here is not written

  // The section is required even then.
  RegionFixture g;
  g.Zone({{1}});
  g.Control("[model_time]\n");
  EXPECT_EQ(g.Run(), 17);
  EXPECT_NE(g.TakeConsole().find(
                "error in control file, [region_transition_distance]; (EOF)not found!\nThe section is required with "
                "or without a region grid (\"regression_regions\"); without one the whole basin is one region and "
                "the distance has no effect, e.g.:\n[region_transition_distance]\n0    transition distance between "
                "regions (m)\n"),
            std::string::npos);

  // A negative width or one that is no number is refused, not taken as sharp borders.
  for (const auto& [distance, shown] : {std::pair{"-500", "-500"}, std::pair{"nan", "nan"}}) {
    // NaN makes every ordered comparison false, so a plain check for values below 0 would let it
    // pass.
    RegionFixture h;
    h.Zone({{1}});
    h.Control(kDistance + distance + "\n");
    EXPECT_EQ(h.Run(), 17) << distance;
    EXPECT_NE(h.TakeConsole().find(std::string("error in control file, transition distance (if or if not using a "
                                               "region grid) ; defaults: value ") +
                                   shown + " out of range [0..inf)!\n"),
              std::string::npos)
        << distance;
  }
}

TEST(RegionWeights, TwoRegionsAlongAStraightBorder) {
  RegionFixture f;
  const Rows zone = MakeRows(3, 10, [](int, int) { return 1.0; });
  f.Setup(zone, MakeRows(3, 10, [](int, int c) { return c <= 5 ? 4.0 : 7.0; }), 3);
  ASSERT_EQ(f.Run(), 0) << f.TakeConsole();
  EXPECT_EQ(f.ini.regionCount, 2);
  // The map is indexed by region code and gives the region's rank in ascending order of code.
  EXPECT_EQ(f.ini.regionCodeMap[4], 1);
  EXPECT_EQ(f.ini.regionCodeMap[7], 2);
  double** w1 = f.Grid("regression_weights1");
  double** r2 = f.Grid("regression_regions2");
  double** w2 = f.Grid("regression_weights2");
  ASSERT_TRUE(w1 && r2 && w2);
  EXPECT_EQ(f.Grid("regression_regions3"), nullptr);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 10; ++c) {
      // Whole cells to the nearest cell of the other region: 1 next to the border.
      const int d = c <= 5 ? 6 - c : c - 5;
      // For the distances 1, 2 and 3 this gives 0.667, 0.833 and 1.
      const double own = d >= 3 ? 1.0 : 0.5 + d / 6.0;
      EXPECT_DOUBLE_EQ(w1[r][c], own) << r << "," << c;
      EXPECT_DOUBLE_EQ(w2[r][c], 1 - own) << r << "," << c;
      // At d = 3 the other region still lies within the radius, so its code is stored although its
      // weight is 0; from d = 4 on the code is 0 too.
      EXPECT_EQ(r2[r][c], d <= 3 ? (c <= 5 ? 7.0 : 4.0) : 0.0) << r << "," << c;
    }
  for (const char* file : {"regions.$w1", "regions.$r2", "regions.$w2"})
    EXPECT_TRUE(std::filesystem::exists(f.dir.file(file))) << file;
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("regions.$r3")));
}

TEST(RegionWeights, ThreeRegionsMeetingAtAPoint) {
  RegionFixture f;
  const int rows = 10, cols = 12;
  Rows zone = MakeRows(rows, cols, [](int, int) { return 1.0; });
  zone[0][0] = zone[0][1] = zone[9][11] = ND;  // corners outside the basin
  zone[3][2] = ND;                              // a hole inside it
  // Codes with a fraction are cut to whole codes.
  const Rows regions = MakeRows(rows, cols, [](int r, int c) { return r > 5 ? 3.0 : (c <= 6 ? 1.5 : 2.0); });
  f.Setup(zone, regions, 4);
  ASSERT_EQ(f.Run(), 0) << f.TakeConsole();
  ASSERT_EQ(f.ini.regionCount, 3);
  EXPECT_EQ(f.ini.regionCodeMap, (std::vector<int32_t>{0, 1, 2, 3}));
  // Reference needs the codes as the set-up sees them: cut to whole numbers, with nodata outside
  // the basin.
  Rows codes = regions;
  for (auto& row : codes)
    for (double& v : row) v = std::trunc(v);
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c)
      if (!(zone[size_t(r - 1)][size_t(c - 1)] > ND)) codes[size_t(r - 1)][size_t(c - 1)] = ND;

  // Same order as the fields of CellWeights, which the got and want arrays below rely on.
  double** g[5] = {f.Grid("regression_weights1"), f.Grid("regression_regions2"), f.Grid("regression_weights2"),
                   f.Grid("regression_regions3"), f.Grid("regression_weights3")};
  for (double** grid : g) ASSERT_NE(grid, nullptr);
  int blended = 0;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) {
      if (!(zone[size_t(r - 1)][size_t(c - 1)] > ND)) {
        // Cells outside the basin, within the row extents or beyond them, hold nodata as the header says.
        for (double** grid : g) EXPECT_EQ(grid[r][c], ND) << r << "," << c;
        EXPECT_EQ(f.Grid("regression_regions")[r][c], ND);
        continue;
      }
      EXPECT_EQ(f.Grid("regression_regions")[r][c], codes[size_t(r - 1)][size_t(c - 1)]);
      const CellWeights e = Reference(codes, r, c, 4, 3);
      const double got[5] = {g[0][r][c], g[1][r][c], g[2][r][c], g[3][r][c], g[4][r][c]};
      const double want[5] = {e.w1, e.r2, e.w2, e.r3, e.w3};
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << r << "," << c << " grid " << k;
      EXPECT_NEAR(got[0] + got[2] + got[4], 1.0, 1e-12) << r << "," << c;
      if (got[3] > 0) ++blended;
    }
  EXPECT_GT(blended, 10);  // cells near the meeting point take part of three regions
  // Near the point all three weights are in use.
  EXPECT_GT(g[4][5][6], 0);
  // Cell (5,6) has region 2 at distance 1. For region 3 the last of the equally near cells is the
  // diagonal (6,7) at 1.41, so the weights are about 0.541, 0.246 and 0.213.
  EXPECT_GT(g[2][5][6], 0);
}

TEST(RegionWeights, ZeroDistanceKeepsEveryCellInItsRegion) {
  RegionFixture f;
  f.Setup({{1, 1}, {1, 1}}, {{1, 2}, {1, 2}}, 0);
  ASSERT_EQ(f.Run(), 0) << f.TakeConsole();
  // A width of 0 is held as 0.01: its whole part is 0, so a search reaches no cell but the cell
  // itself, and a division by the width stays finite.
  EXPECT_EQ(f.ini.transitionDistance, 0.01);
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 2; ++c) {
      EXPECT_EQ(f.Grid("regression_weights1")[r][c], 1.0);
      EXPECT_EQ(f.Grid("regression_regions2")[r][c], 0.0);
      EXPECT_EQ(f.Grid("regression_weights2")[r][c], 0.0);
    }
}

// A transition distance far beyond the grid: every cell sees the other region, and its own weight is the
// limit 1/2 of a distance that is small against w (the search once overflowed to no search at all, which
// gave every cell weight 1).
TEST(RegionWeights, HugeTransitionDistanceReachesTheWholeGrid) {
  for (double cells : {1e9, 1e12, 1e300}) {
    SCOPED_TRACE(cells);
    RegionFixture f;
    f.Setup(MakeRows(3, 6, [](int, int) { return 1.0; }), MakeRows(3, 6, [](int, int c) { return c <= 2 ? 1.0 : 2.0; }),
            cells);
    ASSERT_EQ(f.Run(), 0) << f.TakeConsole();
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 6; ++c) {
        const int d = c <= 2 ? 3 - c : c - 2;  // whole cells to the nearest cell of the other region
        // For 1e9 and 1e12 cells the term d / (2 * cells) is still well above the tolerance; for
        // 1e300 it vanishes and 0.5 remains.
        EXPECT_NEAR(f.Grid("regression_weights1")[r][c], 0.5 + d / (2 * cells), 1e-15) << r << "," << c;
        EXPECT_EQ(f.Grid("regression_regions2")[r][c], c <= 2 ? 2.0 : 1.0) << r << "," << c;
        EXPECT_NEAR(f.Grid("regression_weights2")[r][c], 0.5 - d / (2 * cells), 1e-15) << r << "," << c;
      }
  }
}

TEST(RegionWeights, BadRegionGrids) {
  std::vector<double> many;
  for (int i = 1; i <= 31; ++i) many.push_back(i);
  const std::string invalid = "invalid region code in regions.asc!\n (codes has to be between 1 and 32767)!\n\n";
  const struct {
    const char* what;
    std::vector<double> row;
    int code;
    std::string console;
  } cases[] = {
      {"nodata at a basin cell", {1, ND}, 3, invalid},
      {"code 0", {0.5, 1}, 3, invalid},
      {"above the largest code", {32768}, 3, invalid},
      {"31 regions", many, 4, "too much zones in regions.asc, (max. 30)!\n\n"},
  };
  for (const auto& c : cases) {
    RegionFixture f;
    // The basin covers every cell of the row, so each bad code stands at a basin cell.
    f.Setup({std::vector<double>(c.row.size(), 1.0)}, {c.row}, 2);
    EXPECT_EQ(f.Run(), c.code) << c.what;
    const std::string console = f.TakeConsole();
    // Compares only the end of the output, after any progress lines. The min keeps substr in range
    // when the output is shorter than the expected text.
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.console.size())), c.console) << c.what;
  }
}

TEST(RegionWeights, FourRegionsAndOneThreadEqualsMany) {
  RegionFixture f;
  const int rows = 60, cols = 80;
  // Irregular regions and a basin with a ragged edge.
  const Rows zone = MakeRows(rows, cols, [](int r, int c) { return (r * 7 + c * 3) % 23 == 0 || c > 75 - r / 4 ? ND : 1.0; });
  // Four regions meeting near the centre, with wavy borders.
  const Rows regions = MakeRows(rows, cols, [](int r, int c) {
    // The lower half adds 2 to the index and the right half 1, so the upper left is region 2,
    // upper right 5, lower left 9 and lower right 12.
    const double codes[4] = {2, 5, 9, 12};
    return codes[(r > 30 + 5 * std::sin(c * 0.3) ? 2 : 0) + (c > 40 + 4 * std::cos(r * 0.25) ? 1 : 0)];
  });
  // The fractional radius tests the cutting: 5 rows away the disk reaches int(sqrt(30.25 - 25)) =
  // 2 columns to each side.
  f.Setup(zone, regions, 5.5);
  ASSERT_EQ(f.Run(), 0) << f.TakeConsole();
  ASSERT_EQ(f.ini.regionCount, 4);
  // With four regions a cell can see a third neighbouring region, which replaces the farther one.
  Rows codes = regions;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c)
      if (!(zone[size_t(r - 1)][size_t(c - 1)] > ND)) codes[size_t(r - 1)][size_t(c - 1)] = ND;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) {
      if (!(zone[size_t(r - 1)][size_t(c - 1)] > ND)) continue;
      const CellWeights e = Reference(codes, r, c, 5.5, 4);
      EXPECT_NEAR(f.Grid("regression_weights1")[r][c], e.w1, 1e-12) << r << "," << c;
      EXPECT_EQ(f.Grid("regression_regions2")[r][c], e.r2) << r << "," << c;
      EXPECT_NEAR(f.Grid("regression_weights2")[r][c], e.w2, 1e-12) << r << "," << c;
      EXPECT_EQ(f.Grid("regression_regions3")[r][c], e.r3) << r << "," << c;
      EXPECT_NEAR(f.Grid("regression_weights3")[r][c], e.w3, 1e-12) << r << "," << c;
    }
  const char* names[] = {"regression_weights1", "regression_regions2", "regression_weights2", "regression_regions3",
                         "regression_weights3"};
  // Copies the values, since the grids are generated again between the snapshots. Columns start at
  // 1, hence the offsets of 1 and cols + 1.
  auto snapshot = [&] {
    std::vector<double> all;
    for (const char* name : names)
      for (int r = 1; r <= rows; ++r) all.insert(all.end(), f.Grid(name)[r] + 1, f.Grid(name)[r] + cols + 1);
    return all;
  };
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  f.ini.GenerateRegionWeights();
  const std::vector<double> one = snapshot();
  // Asks for at least 4 threads, so that the comparison means something on a machine with one core
  // as well.
  omp_set_num_threads(std::max(4, threads));
  f.ini.GenerateRegionWeights();
  const std::vector<double> many = snapshot();
  // Restored before the assertion, which leaves the test at once when it fails and would pass the
  // changed count on to later tests.
  omp_set_num_threads(threads);
  ASSERT_EQ(one.size(), many.size());
  // Compares bit by bit, so even a difference in the last digit, from another order of summation
  // for example, fails.
  EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0);
}
