// The glacier list of dynamic glaciers on small hand-made grids: bands and their share of a change,
// the cells a band changes, the smallest glacier, new ice joining a neighbouring glacier, growth next to
// bare ice, and the mass balance of lost area spread over the area left.
#include "snow/dynglacier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "framework/memhandl.h"
#include "testutil.h"

namespace {

// Grids of rows × cols cells of 100 m in one subbasin, no firn, elevation rising with the row.
struct World {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  memory_handling mem;
  long rows, cols;
  std::vector<RowExtent> extents;
  std::vector<double**> all;
  double **fraction, **codes, **fractionOld, **codesOld, **mb, **oldMb, **firnTotal, **elevation, **subbasins;
  double*** firn;
  GlacierGrids g;

  World(long r, long c) : rows(r), cols(c), extents(size_t(r) + 1, RowExtent{1, int32_t(c)}) {
    fraction = Grid(0);
    codes = Grid(-9999);
    fractionOld = Grid(0);
    codesOld = Grid(-9999);
    mb = Grid(0);
    oldMb = Grid(0);
    firnTotal = Grid(0);
    elevation = Grid(0);
    subbasins = Grid(1);
    for (long i = 1; i <= rows; ++i)
      for (long j = 1; j <= cols; ++j) elevation[i][j] = 3000.0 - 10.0 * double(i);
    firn = mem.Matrix3D(1, rows, 1, cols, 2, rows);
    g = GlacierGrids{fraction, codes, fractionOld, codesOld, mb, oldMb, firn, firnTotal, 2, elevation, subbasins,
                     extents.data(), rows, cols, 100.0};
  }
  ~World() {
    for (double** m : all) mem.FreeMatrix(m, 1, rows, 1, cols);
    mem.FreeMatrix3D(firn, 1, rows);
  }
  double** Grid(double v) {
    double** m = mem.matrix(1, rows, 1, cols, rows);
    for (long i = 1; i <= rows; ++i)
      for (long j = 1; j <= cols; ++j) m[i][j] = v;
    all.push_back(m);
    return m;
  }
  void Glacier(long r, long c, double f, double code) {
    fraction[r][c] = fractionOld[r][c] = f;
    codes[r][c] = codesOld[r][c] = code;
  }
};

GlacierListSettings Settings(int bands = 1, int extra = 0) {
  GlacierListSettings s;
  s.c = 28.5;
  s.gamma = 1.36;
  s.bandCount = bands;
  s.extraWeightBand0 = extra;
  s.relSizeNewGlacier = 0.25;
  return s;
}

}  // namespace

// With four bands and no extra weight the lowest band changes four times per pass and the highest once;
// an extra weight of 1 doubles the lowest band's share.
TEST(GlacierList, FractionPerPassWeighsTheLowerBandsMost) {
  std::vector<double> f(5, 0.5), code(5, 1.0);
  Glacier gl;
  gl.bandCount = 4;
  gl.minElevation = 0;
  gl.maxElevation = 400;
  gl.RebuildBands();
  ASSERT_EQ(gl.bands.size(), 4u);
  EXPECT_EQ(gl.bands[1].lower, 100.0);
  EXPECT_EQ(gl.bands[3].upper, 400.0);
  EXPECT_EQ(gl.BandOf(400.0), &gl.bands[3]);   // at the top: the last band
  EXPECT_EQ(gl.BandOf(-10.0), &gl.bands[0]);   // below: the first
  EXPECT_EQ(gl.BandOf(150.0), &gl.bands[1]);
  const int cellsOfBand[4] = {2, 1, 1, 1};
  size_t k = 0;
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < cellsOfBand[b]; ++i, ++k) gl.bands[size_t(b)].cells.push_back({&f[k], &code[k], 0});
  EXPECT_DOUBLE_EQ(gl.FractionPerPass(-5.0, true), -5.0 / (2 * 4 + 1 * 3 + 1 * 2 + 1 * 1));
  gl.extraWeightBand0 = 1;
  EXPECT_DOUBLE_EQ(gl.FractionPerPass(-5.0, true), -5.0 / (14 + 2 * 4));
  // Growing: a full cell cannot take more.
  f[0] = 1.0;
  gl.cellsToChange = 3.0;
  EXPECT_DOUBLE_EQ(gl.FractionPerPass(0.0, false), 3.0 / (1 * 4 + 1 * 4 + 3 + 2 + 1));
  EXPECT_EQ(gl.bands[0].cells[0].full, 1);
}

// A band spreads a shrinking over its cells; a cell that would drop below 0 leaves the glacier, and what
// it could not give is spread over the others in the next sweep. A leaving cell counts with what it
// gave: a request of 0.9 cells removes 0.9 cells.
TEST(GlacierList, ChangeCellsSpreadsWhatBoundedCellsCannotTake) {
  std::vector<double> f = {0.2, 0.5, 1.0}, code = {1, 1, 1};
  GlacierElevationBand band;
  for (size_t i = 0; i < 3; ++i) band.cells.push_back({&f[i], &code[i], 0});
  ASSERT_EQ(band.CountChangeable(-1.0), 3);
  const double left = band.ChangeCells(-0.3);
  EXPECT_NEAR(left, 0.0, 1e-12);
  EXPECT_EQ(f[0], 0.0);
  EXPECT_EQ(code[0], -9999.0);
  // 0.3 from each, then the 0.1 the first could not give shared by the other two.
  EXPECT_NEAR(f[1], 0.15, 1e-12);
  EXPECT_NEAR(f[2], 0.65, 1e-12);
  EXPECT_NEAR(0.2 + 0.5 + 1.0 - (f[0] + f[1] + f[2]), 0.9, 1e-12);
  // Growing past 1: the cell stops at 1 and the rest goes to the others.
  std::vector<double> g = {0.9, 0.2}, c2 = {1, 1};
  GlacierElevationBand grow;
  for (size_t i = 0; i < 2; ++i) grow.cells.push_back({&g[i], &c2[i], 0});
  grow.CountChangeable(1.0);
  EXPECT_NEAR(grow.ChangeCells(0.3), 0.0, 1e-12);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_NEAR(g[1], 0.7, 1e-12);  // 0.3 and the 0.2 its neighbour could not take
}

// A glacier whose mass balance would take its volume below that of the smallest glacier keeps exactly
// that volume and area.
TEST(GlacierList, SmallestGlacierKeepsItsMinimumVolume) {
  World w(3, 3);
  for (long c = 1; c <= 3; ++c) w.Glacier(2, c, 1.0, 5);
  GlacierList list(w.g, Settings(), &w.log);
  list.BuildGlacierList();
  list.InitialiseRecords();
  for (long c = 1; c <= 3; ++c) w.mb[2][c] = -200000.0;  // 200 m of water equivalent lost
  list.UpdateGlaciers();
  const Glacier& gl = list.glaciers[0];
  EXPECT_DOUBLE_EQ(gl.volume, 28.5 * std::pow(0.0543, 1.36));
  EXPECT_DOUBLE_EQ(gl.referenceArea, 0.0543);
  EXPECT_TRUE(w.console.str().find("New Area:\t0.0543") != std::string::npos) << w.console.str();
}

// New ice (code −1) takes the code of its upper neighbour before the right one; without a coded
// neighbour in its subbasin it starts a new glacier with the next code.
TEST(GlacierList, NewIceJoinsTheUpperNeighbourFirst) {
  World w(4, 4);
  w.Glacier(1, 2, 1.0, 3);  // above (2,2)
  w.Glacier(2, 3, 1.0, 8);  // right of (2,2)
  GlacierList list(w.g, Settings(), &w.log);
  list.BuildGlacierList();
  list.InitialiseRecords();
  w.codes[2][2] = -1;
  w.fraction[2][2] = 0.25;
  w.codes[4][4] = -1;
  w.fraction[4][4] = 0.25;
  w.subbasins[4][3] = w.subbasins[3][4] = w.subbasins[3][3] = 2;  // (4,4) has no coded neighbour in its subbasin
  w.subbasins[4][4] = 2;
  list.RebuildGlacierFromMap(-1, false);
  EXPECT_EQ(w.codes[2][2], 3.0);
  EXPECT_EQ(w.codesOld[2][2], 3.0);
  EXPECT_EQ(w.codes[4][4], 9.0);  // largest code + 1
  ASSERT_EQ(list.glaciers.size(), 3u);
  EXPECT_EQ(list.glaciers[2].subbasin, 2);
  // Glacier 3 took a quarter cell in: its volume grew by the scaling of its new area.
  const Glacier& g3 = list.glaciers[size_t(list.map.at(3))];
  EXPECT_DOUBLE_EQ(g3.referenceArea, 0.0543 + 0.25 * 0.01);
  EXPECT_EQ(g3.cells.size(), 2u);
}

// A glacier that must grow and has no changeable cell takes in the empty cells (negative code, fraction
// 0) next to its bare, fully glacierized cells, with no firn.
TEST(GlacierList, GrowGlacierTakesEmptyCellsNextToBareIce) {
  World w(3, 3);
  w.Glacier(2, 2, 1.0, 4);
  w.Glacier(1, 1, 1.0, 6);  // another glacier: its cells are not taken
  w.firn[3][2][1] = 7.0;    // stale firn of an empty cell is cleared
  GlacierList list(w.g, Settings(), &w.log);
  list.BuildGlacierList();
  list.InitialiseRecords();
  list.GrowGlacier(4);
  const long joined[4][2] = {{1, 2}, {2, 1}, {2, 3}, {3, 2}};
  for (const auto& p : joined) {
    EXPECT_EQ(w.codes[p[0]][p[1]], 4.0) << p[0] << "," << p[1];
    EXPECT_EQ(w.fraction[p[0]][p[1]], 0.0);
  }
  EXPECT_EQ(w.firn[3][2][1], 0.0);
  EXPECT_EQ(w.codes[3][3], -9999.0);  // diagonal: not a neighbour
  EXPECT_EQ(w.codes[1][1], 6.0);
  const Glacier& gl = list.glaciers[size_t(list.map.at(4))];
  EXPECT_EQ(gl.changeableCount, 4);
  EXPECT_EQ(gl.cells.size(), 5u);
}

// The mass balance of a cell that left its glacier is spread over the cells that remain, weighted by
// the fraction lost.
TEST(GlacierList, LostMassBalanceIsSpreadOverTheRemainingArea) {
  World w(1, 4);
  for (long c = 1; c <= 4; ++c) w.Glacier(1, c, 1.0, 2);
  GlacierList list(w.g, Settings(), &w.log);
  list.BuildGlacierList();
  for (long c = 1; c <= 4; ++c) w.mb[1][c] = -100.0 * double(c);
  w.codes[1][4] = -9999;  // left the glacier
  w.fraction[1][4] = 0.0;
  w.fraction[1][3] = 0.5;  // lost half its ice
  list.RedistributeLostMassBalance(-1);
  // Lost: −400 × 1 (left) − 300 × 0.5 = −550 over the new area 1 + 1 + 0.5.
  const double specific = -550.0 / 2.5;
  EXPECT_DOUBLE_EQ(w.mb[1][1], -100.0 + specific);
  EXPECT_DOUBLE_EQ(w.mb[1][3], -300.0 + specific);
  EXPECT_DOUBLE_EQ(w.mb[1][4], -400.0);  // no longer of the glacier
}

// With lakes on no glacier takes a lake cell (code 0 or more in "lake_codes"): a lake cell that carries the
// glacier's code at fraction 0 is no cell the glacier may change, and growth next to bare ice passes over
// an empty lake cell. Either would join the glacier otherwise, whose share would split the lake's pond.
TEST(GlacierList, NoGlacierTakesALakeCell) {
  World w(3, 3);
  w.Glacier(2, 2, 1.0, 4);
  w.firnTotal[2][2] = 10.0;  // under firn: the glacier takes the cells of any fraction its code marks
  w.Glacier(1, 2, 0.0, 4);
  w.Glacier(2, 1, 0.0, 4);
  double** lakes = w.Grid(-1);
  lakes[1][2] = 0;  // lake 0
  lakes[2][3] = 2;  // lake 2
  GlacierList list(w.g, Settings(), &w.log);
  list.KeepOffLakes(lakes);
  list.BuildGlacierList();
  list.InitialiseRecords();
  const Glacier& gl = list.glaciers[size_t(list.map.at(4))];
  EXPECT_EQ(gl.changeableCount, 2);  // (2,2) and (2,1), not the lake's (1,2)
  w.firnTotal[2][2] = 0.0;
  list.GrowGlacier(4);
  EXPECT_EQ(w.codes[3][2], 4.0);
  EXPECT_EQ(w.codes[2][3], -9999.0);
  EXPECT_EQ(gl.changeableCount, 1);
}
