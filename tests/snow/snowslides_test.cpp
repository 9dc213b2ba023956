// Gravitational slides and deposition on hand-made grids: hand-computed walks through a row of cells, the
// zone border, flat cells and a full neighbour, and the mass balance of a random terrain with glacier parts.
#include "snow/snowslides.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// A grid [row][column] from 1 over its own storage.
struct SlideGrid {
  std::vector<double> data;
  std::vector<double*> rows;
  SlideGrid(long nrows, long ncols, double value)
      : data(size_t((nrows + 1) * (ncols + 1)), value), rows(size_t(nrows + 1)) {
    for (long r = 0; r <= nrows; ++r) rows[size_t(r)] = &data[size_t(r * (ncols + 1))];
  }
  double** get() { return rows.data(); }
  double& at(long r, long c) { return rows[size_t(r)][c]; }
};

// A terrain of nrows × ncols cells of one zone with the slide grids and a cell order given by elevation.
struct Terrain {
  long nrows, ncols;
  SlideGrid zone, slope, maxDep, orderRow, orderCol, input, mobile, dep, solid, liquid, total;
  SlideGrid gSolid, gLiquid, gTotal, glacierFraction;
  SlideGrid f1, f2, f3, f4;
  SlideGrids g;

  Terrain(long rows, long cols)
      : nrows(rows), ncols(cols), zone(rows, cols, 1), slope(rows, cols, 40), maxDep(rows, cols, 1000),
        orderRow(rows, cols, 0), orderCol(rows, cols, 0), input(rows, cols, 0), mobile(rows, cols, 0),
        dep(rows, cols, 0), solid(rows, cols, 0), liquid(rows, cols, 0), total(rows, cols, 0),
        gSolid(rows, cols, 0), gLiquid(rows, cols, 0), gTotal(rows, cols, 0), glacierFraction(rows, cols, 0),
        f1(rows, cols, 0), f2(rows, cols, 0), f3(rows, cols, 0), f4(rows, cols, 0) {
    g.nrows = rows;
    g.ncols = cols;
    g.zone = zone.get();
    g.fraction[1] = f1.get();
    g.fraction[2] = f2.get();
    g.fraction[3] = f3.get();
    g.fraction[4] = f4.get();
    g.slope = slope.get();
    g.maxDeposition = maxDep.get();
    g.orderRow = orderRow.get();
    g.orderCol = orderCol.get();
    g.inputMass = input.get();
    g.mobileMass = mobile.get();
    g.deposition = dep.get();
    g.own = SnowPairGrids{solid.get(), liquid.get(), total.get()};
  }
  void WithGlacierPair() {
    g.glacier = SnowPairGrids{gSolid.get(), gLiquid.get(), gTotal.get()};
    g.glacierFraction = glacierFraction.get();
  }
  // Cells lowest first: the k-th basin position (row-major) names the k-th cell of `lowestFirst`.
  void Order(const std::vector<std::pair<long, long>>& lowestFirst) {
    size_t k = 0;
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (zone.at(r, c) == -9999) continue;
        orderRow.at(r, c) = double(lowestFirst[k].first);
        orderCol.at(r, c) = double(lowestFirst[k].second);
        ++k;
      }
  }
  void Snow(long r, long c, double s, double l) {
    solid.at(r, c) = s;
    liquid.at(r, c) = l;
    total.at(r, c) = s + l;
  }
  void Run(double minSlope = 30, double frac = 0.1) {
    SnowSlides(SlideSettings{minSlope, frac}, g);
    SnowDeposition(g);
  }
  // Snow of the cell over its whole area.
  double CellMass(long r, long c) const {
    const double share = SlideGlacierShare(g, r, c);
    return (1.0 - share) * g.own.total[r][c] + (g.glacier.exists() ? share * g.glacier.total[r][c] : 0.0);
  }
  double Mass() const {
    double m = 0;
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c)
        if (g.zone[r][c] != -9999) m += CellMass(r, c);
    return m;
  }
};

}  // namespace

// A row A B C rising to the right, each cell sliding to its left neighbour; A has nowhere to go.
// Slide mass fraction 0.1: A 10 stays mobile; B 20 goes to A, which keeps 15 and takes 5 as mobile snow;
// C 30 goes to B. Deposition: A 90 + 15 + 15, B 180 + 30, C 270.
TEST(SnowSlides, DownhillWalkByHand) {
  Terrain t(1, 3);
  t.Order({{1, 1}, {1, 2}, {1, 3}});
  t.Snow(1, 1, 90, 10);
  t.Snow(1, 2, 180, 20);
  t.Snow(1, 3, 270, 30);
  t.f2.at(1, 2) = 0.5;  // fractions are shares of their sum
  t.f2.at(1, 3) = 2.0;
  t.maxDep.at(1, 1) = 15;
  t.Run();
  EXPECT_DOUBLE_EQ(t.input.at(1, 1), 10);
  EXPECT_DOUBLE_EQ(t.input.at(1, 2), 20);
  EXPECT_DOUBLE_EQ(t.input.at(1, 3), 30);
  EXPECT_DOUBLE_EQ(t.dep.at(1, 1), 15);
  EXPECT_DOUBLE_EQ(t.mobile.at(1, 1), 15);
  EXPECT_DOUBLE_EQ(t.dep.at(1, 2), 30);
  EXPECT_DOUBLE_EQ(t.mobile.at(1, 2), 0);
  EXPECT_DOUBLE_EQ(t.total.at(1, 1), 120);
  EXPECT_DOUBLE_EQ(t.liquid.at(1, 1), 12);  // the liquid share of the cover is kept
  EXPECT_DOUBLE_EQ(t.solid.at(1, 1), 108);
  EXPECT_DOUBLE_EQ(t.total.at(1, 2), 210);
  EXPECT_DOUBLE_EQ(t.total.at(1, 3), 270);
  EXPECT_DOUBLE_EQ(t.Mass(), 600);
}

// Uphill the other way: A sends to B, which keeps nothing (maximum deposition 0), so the snow slides on
// with B's own mobile snow to C; C has no way out and keeps its own.
TEST(SnowSlides, SnowReachingAFullHigherCellSlidesOn) {
  Terrain t(1, 3);
  t.Order({{1, 1}, {1, 2}, {1, 3}});
  t.Snow(1, 1, 100, 0);
  t.Snow(1, 2, 200, 0);
  t.Snow(1, 3, 300, 0);
  t.f3.at(1, 1) = 1;
  t.f3.at(1, 2) = 1;
  t.maxDep.at(1, 2) = 0;
  t.Run();
  EXPECT_DOUBLE_EQ(t.total.at(1, 1), 90);
  EXPECT_DOUBLE_EQ(t.total.at(1, 2), 180);
  EXPECT_DOUBLE_EQ(t.dep.at(1, 3), 30);
  EXPECT_DOUBLE_EQ(t.mobile.at(1, 3), 30);
  EXPECT_DOUBLE_EQ(t.total.at(1, 3), 330);
  // A lower full neighbour keeps what it receives as mobile snow until deposition: C sends back to B.
  Terrain u(1, 3);
  u.Order({{1, 1}, {1, 2}, {1, 3}});
  u.Snow(1, 3, 300, 0);
  u.f2.at(1, 3) = 1;
  u.maxDep.at(1, 2) = 0;
  u.f3.at(1, 2) = 1;  // B would pass snow on, but it was treated before C
  u.Run();
  EXPECT_DOUBLE_EQ(u.mobile.at(1, 2), 30);
  EXPECT_DOUBLE_EQ(u.total.at(1, 2), 30);
  EXPECT_DOUBLE_EQ(u.total.at(1, 3), 270);
}

// No snow crosses a zone border; a flat cell keeps its own snow but passes on what reached it.
TEST(SnowSlides, ZoneBordersAndFlatCells) {
  Terrain t(1, 3);
  t.Order({{1, 1}, {1, 2}, {1, 3}});
  t.zone.at(1, 1) = 2;
  for (long c = 1; c <= 3; ++c) t.Snow(1, c, 100, 0);
  t.f2.at(1, 2) = 1;  // towards the other zone: no way out
  t.f2.at(1, 3) = 1;
  t.slope.at(1, 3) = 10;  // flat: none of its own snow leaves
  t.Run();
  EXPECT_DOUBLE_EQ(t.total.at(1, 1), 100);
  EXPECT_DOUBLE_EQ(t.total.at(1, 2), 100);  // its 10 mm stayed as mobile snow
  EXPECT_DOUBLE_EQ(t.mobile.at(1, 2), 10);
  EXPECT_DOUBLE_EQ(t.total.at(1, 3), 100);
  EXPECT_EQ(t.input.at(1, 3), 0.0);

  // Mobile snow that reached a flat cell from a cell treated before it still passes on: A (lowest) sends to
  // the flat C, which keeps nothing (maximum deposition 0) and sends on to B (highest).
  Terrain u(1, 3);
  u.Order({{1, 1}, {1, 2}, {1, 3}});
  for (long c = 1; c <= 3; ++c) u.Snow(1, c, 100, 0);
  u.f3.at(1, 1) = 1;
  u.f3.at(1, 2) = 1;
  u.slope.at(1, 2) = 5;
  u.maxDep.at(1, 2) = 0;
  u.Run();
  EXPECT_EQ(u.input.at(1, 2), 0.0);
  EXPECT_DOUBLE_EQ(u.total.at(1, 1), 90);
  EXPECT_DOUBLE_EQ(u.total.at(1, 2), 100);
  EXPECT_DOUBLE_EQ(u.dep.at(1, 3), 10);
  EXPECT_DOUBLE_EQ(u.total.at(1, 3), 110);  // 90 + its own 10 (no way out) + A's 10
  // Nodata outside the basin in the work grids.
  Terrain v(1, 2);
  v.zone.at(1, 2) = -9999;
  v.Order({{1, 1}});
  v.Run();
  EXPECT_EQ(v.dep.at(1, 2), -9999.0);
  EXPECT_EQ(v.input.at(1, 2), -9999.0);
  EXPECT_EQ(v.mobile.at(1, 2), -9999.0);
}

// A random terrain with glacier parts: whatever the fractions, slopes and limits, the snow of every cell
// over its whole area adds up to the same total, to round-off, after any number of steps.
TEST(SnowSlides, TotalMassIsUnchangedOnARandomTerrainWithGlacierParts) {
  const long rows = 9, cols = 11;
  for (bool glaciers : {false, true}) {
    Terrain t(rows, cols);
    if (glaciers) t.WithGlacierPair();
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::pair<double, std::pair<long, long>>> cells;
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        if (u(rng) < 0.08) {
          t.zone.at(r, c) = -9999;
          continue;
        }
        t.zone.at(r, c) = u(rng) < 0.8 ? 1 : 2;
        const double z = 1000 + 30.0 * r + 10.0 * c + 50 * u(rng);
        cells.push_back({z, {r, c}});
        for (SlideGrid* f : {&t.f1, &t.f2, &t.f3, &t.f4}) f->at(r, c) = u(rng) < 0.3 ? 0.0 : u(rng);
        t.slope.at(r, c) = 60 * u(rng);
        t.maxDep.at(r, c) = u(rng) < 0.3 ? 0.0 : 20 * u(rng);
        const double s = u(rng) < 0.2 ? 0.0 : 300 * u(rng);
        t.Snow(r, c, s, s * 0.05 * u(rng));
        const double share = u(rng) < 0.5 ? 0.0 : (u(rng) < 0.3 ? 1.0 : u(rng));
        t.glacierFraction.at(r, c) = share;
        t.gSolid.at(r, c) = 100 * u(rng);
        t.gLiquid.at(r, c) = 2 * u(rng);
        t.gTotal.at(r, c) = t.gSolid.at(r, c) + t.gLiquid.at(r, c);
      }
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<long, long>> order;
    for (const auto& cell : cells) order.push_back(cell.second);
    t.Order(order);
    const double before = t.Mass();
    double moved = 0;
    for (int step = 0; step < 25; ++step) {
      t.Run(25, 0.2);
      for (long r = 1; r <= rows; ++r)
        for (long c = 1; c <= cols; ++c)
          if (t.zone.at(r, c) != -9999) moved += t.input.at(r, c);
    }
    EXPECT_GT(moved, 100.0) << glaciers;
    EXPECT_NEAR(t.Mass(), before, 1e-12 * before) << glaciers;
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        if (t.zone.at(r, c) == -9999) continue;
        EXPECT_NEAR(t.solid.at(r, c) + t.liquid.at(r, c), t.total.at(r, c), 1e-9);
        EXPECT_GE(t.liquid.at(r, c), 0.0);
      }
  }
}
