// The water flow of one soil column: a saturated column worked by hand, hydrostatic equilibrium, the
// water balance over many sub-steps, the limits of the water content, the depth query, and the row loop
// with 1 and 4 threads.
#include "unsatzone/soilcolumn.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "allocationcount.h"  // the column step is shown to make no allocation
#include "framework/diaglog.h"
#include "framework/memhandl.h"
#include "testutil.h"
#include "unsatzone/unsatzon.h"

namespace {

using testutil::ScratchDir;

constexpr int kLayers = 10;
constexpr double kThick = 0.1;   // m
constexpr double kSurface = 100;  // m
constexpr double kKsat = 1e-5;   // m/s

// One soil type of ten layers of 0.1 m (van Genuchten alpha 2/m, n 1.4) and, optionally, a second one
// whose top layer conducts ten times better (interflow above the less permeable layers).
struct SoilFixture {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::unique_ptr<SoilTableEntry[]> table{new SoilTableEntry[3]};
  SoilFixture() {
    table[0].code = 2;
    table[1].code = 1;
    table[1].ParseMultipleHorizons(
        &log,
        "1 loam method = MultipleHorizons { layers = 10; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; "
        "alpha = 2.0; Par_n = 1.4; thickness = 0.1; }",
        "MultipleHorizons");
    table[2].code = 2;
    table[2].ParseMultipleHorizons(
        &log,
        "2 layered method = MultipleHorizons { layers = 2 8; ksat = 1e-4 1e-6; theta_sat = 0.45 0.40; "
        "theta_res = 0.05 0.05; alpha = 3.0 1.0; Par_n = 1.6 1.3; thickness = 0.1 0.1; }",
        "MultipleHorizons");
  }
};

ColumnSettings Settings() {
  ColumnSettings s;
  s.layers = kLayers;
  s.cellsize = 100;
  return s;
}

// The state of one column: stacks of levels 0..N.
struct Column {
  std::vector<double> theta = std::vector<double>(kLayers + 1, 0.0), heads = theta, z = theta, q = theta;
  ColumnState State() { return {theta.data(), heads.data(), z.data(), q.data()}; }
  Column() {
    for (int j = 0; j <= kLayers; ++j) z[size_t(j)] = kSurface - j * kThick;
    heads = z;
  }
  // Water of the column, mm.
  double Storage() const {
    double sum = 0;
    for (int j = 1; j <= kLayers; ++j) sum += 1000 * kThick * theta[size_t(j)];
    return sum;
  }
};

TEST(SoilColumn, DarcyFluxPointsDownTheHeadGradient) {
  // Head 0.2 m higher above, layers of 0.1 and 0.3 m: gradient 0.2 / 0.2 = 1.
  EXPECT_DOUBLE_EQ(DarcyFlux(2e-6, 5.2, 5.0, 0.1, 0.3), -2e-6);
  EXPECT_DOUBLE_EQ(DarcyFlux(2e-6, 5.0, 5.2, 0.1, 0.3), 2e-6);
}

// Worked by hand: a saturated column (suction 0, relative conductivity 1) has a unit head gradient, so
// every interface carries -ksat. With the table in the middle of the last layer and the bottom draining
// at ksat, an input of 2 ksat for one hour lets 36 mm infiltrate and 36 mm run off; nothing changes.
TEST(SoilColumn, SaturatedColumnPassesKsatAndShedsTheRest) {
  SoilFixture soil;
  const ColumnSettings s = Settings();
  CellHydraulics cell;
  cell.soil = &soil.table[1];
  cell.g = kLayers;
  cell.groundwaterDistance = -(kLayers - 0.5) * kThick;
  Column col;
  for (int j = 1; j <= kLayers; ++j) col.theta[size_t(j)] = 0.45;
  ColumnForcing f;
  f.soilSubstepSeconds = 3600;
  f.waterInput = 2 * kKsat * 3600 * 1000;  // 72 mm
  f.bottomFlux = -kKsat;
  ColumnWork work(kLayers, 0);
  ColumnState state = col.State();
  const ColumnResult r = SoilColumnStep(s, cell, f, state, work);
  EXPECT_NEAR(r.totalInfiltration, 36.0, 1e-9);
  EXPECT_NEAR(r.infiltrationExcess, 36.0, 1e-9);
  EXPECT_NEAR(r.directflow, 36.0, 1e-9);
  EXPECT_NEAR(r.bottomOutflow, 36.0, 1e-9);
  EXPECT_EQ(r.interflow, 0.0);
  for (int j = 1; j <= kLayers; ++j) {
    EXPECT_NEAR(col.theta[size_t(j)], 0.45, 1e-12) << j;
    EXPECT_NEAR(col.q[size_t(j)], -kKsat, 1e-15) << j;
    EXPECT_NEAR(col.heads[size_t(j)], kSurface - (j - 0.5) * kThick, 1e-12) << j;
  }
}

// Above a water table each layer holds the water content whose suction equals its height above the table:
// all hydraulic heads equal the table, nothing flows, nothing changes.
TEST(SoilColumn, HydrostaticEquilibriumStaysUnchanged) {
  SoilFixture soil;
  const ColumnSettings s = Settings();
  for (int method : {2, 3}) {
    CellHydraulics cell;
    cell.soil = &soil.table[1];
    cell.g = 6;
    cell.groundwaterDistance = -0.55;  // the middle of layer 6
    Column col;
    for (int j = 1; j <= kLayers; ++j) {
      const double height = (kSurface - (j - 0.5) * kThick) - (kSurface - 0.55);
      col.theta[size_t(j)] = j < cell.g ? soil.table[1].ThetaFromSuction(j, height) : 0.45;
    }
    const std::vector<double> before = col.theta;
    ColumnForcing f;
    f.soilSubstepSeconds = 3600;
    f.method = method;
    f.minStep = 60;
    ColumnWork work(kLayers, 0);
    for (int step = 0; step < 24; ++step) {
      ColumnState state = col.State();
      const ColumnResult r = SoilColumnStep(s, cell, f, state, work);
      EXPECT_EQ(r.directflow, 0.0);
      EXPECT_NEAR(r.totalInfiltration, 0.0, 1e-12);
    }
    for (int j = 1; j <= kLayers; ++j) {
      EXPECT_NEAR(col.theta[size_t(j)], before[size_t(j)], 1e-10) << "method " << method << " layer " << j;
      // Heads are computed down to two layers below the table, and for the last layer.
      if (j <= cell.g + 2 || j == kLayers) {
        EXPECT_NEAR(col.heads[size_t(j)], kSurface - 0.55, 1e-6) << "method " << method << " layer " << j;
      }
    }
  }
}

// Rain, drying and uptake over many sub-steps on a dry, a wet and a layered column: what enters through
// the surface is what the column stores plus what leaves by interflow, the bottom and the roots, to
// round-off; the water contents never leave [theta_res, theta_sat]; input = infiltration + runoff.
TEST(SoilColumn, WaterBalanceClosesAndLimitsHold) {
  SoilFixture soil;
  ColumnSettings s = Settings();
  struct Case {
    const char* name;
    int type;
    double start;  // initial water content
    int method;
    double bottomFlux;  // m/s
    double slope;       // radians
  } cases[] = {
      {"dry, fixed step", 1, 0.08, 2, 0.0, 0.0},
      {"wet, dynamic steps", 1, 0.40, 3, -2e-7, 0.0},
      {"layered with interflow", 2, 0.20, 3, 0.0, 0.3},
  };
  for (const Case& k : cases) {
    CellHydraulics cell;
    cell.soil = &soil.table[size_t(k.type)];
    cell.g = kLayers;
    cell.groundwaterDistance = -kLayers * kThick;  // at the bottom of the column
    cell.drainageDensity = 2.0;
    cell.tanBeta = k.slope;
    Column col;
    for (int j = 1; j <= kLayers; ++j) col.theta[size_t(j)] = k.start;
    ColumnForcing f;
    f.soilSubstepSeconds = 3600;
    f.method = k.method;
    f.minStep = 10;
    f.bottomFlux = k.bottomFlux;
    std::vector<double> uptake(kLayers + 1, 0.0);
    uptake[1] = uptake[2] = uptake[3] = 3e-8;  // about 0.1 mm per hour from each root layer
    f.uptake = uptake.data();
    ColumnWork work(kLayers, 0);
    double in = 0, out = 0, lateral = 0, runoff = 0;
    const double initial = col.Storage();
    for (int step = 0; step < 200; ++step) {
      // Bursts of heavy rain between dry spells.
      f.waterInput = (step % 24) < 4 ? 25.0 : ((step % 24) < 8 ? 2.0 : 0.0);
      ColumnState state = col.State();
      const ColumnResult r = SoilColumnStep(s, cell, f, state, work);
      EXPECT_NEAR(r.totalInfiltration + r.infiltrationExcess - r.surfaceLoss, f.waterInput, 1e-9) << k.name;
      in += r.totalInfiltration - r.surfaceLoss;
      out += r.interflow + r.bottomOutflow + r.uptake;
      lateral += r.interflow;
      runoff += r.directflow;
      for (int j = 1; j <= kLayers; ++j) {
        const size_t l = size_t(std::min(j, soil.table[size_t(k.type)].layerCount));
        ASSERT_LE(col.theta[size_t(j)], soil.table[size_t(k.type)].theta_sat[l] + 1e-12) << k.name << " " << j;
        ASSERT_GE(col.theta[size_t(j)], soil.table[size_t(k.type)].theta_res[l] - 1e-12) << k.name << " " << j;
      }
    }
    const double stored = col.Storage() - initial;
    EXPECT_GT(in, 0) << k.name;
    EXPECT_NEAR(in, stored + out, 1e-9 * (in + 1)) << k.name;
    if (k.slope > 0) {
      EXPECT_GT(lateral, 1.0) << k.name;
    }
    EXPECT_GT(runoff, 0) << k.name;  // the bursts exceed what the surface takes
  }
}

TEST(SoilColumn, StepMakesNoAllocation) {
  SoilFixture soil;
  const ColumnSettings s = Settings();
  CellHydraulics cell;
  cell.soil = &soil.table[1];
  cell.g = kLayers;
  cell.groundwaterDistance = -1.0;
  Column col;
  for (int j = 1; j <= kLayers; ++j) col.theta[size_t(j)] = 0.2;
  ColumnForcing f;
  f.soilSubstepSeconds = 3600;
  f.method = 3;
  f.waterInput = 5;
  ColumnWork work(kLayers, 0);
  ColumnState state = col.State();
  const long before = gAllocations.load();
  SoilColumnStep(s, cell, f, state, work);
#ifdef TAVREL_COUNTS_ALLOCATIONS
  EXPECT_EQ(gAllocations.load(), before);
#else
  (void)before;
#endif
}

// Cells of many rows with different soils, water contents and inputs: 1 thread and 4 threads give the
// same bits.
TEST(SoilColumn, RowLoopGivesTheSameResultsOnAnyThreadCount) {
  SoilFixture soil;
  memory_handling mem;
  mem.log = &soil.log;
  const long rows = 16, cols = 12;
  const ColumnSettings s = Settings();
  auto run = [&](int threads) {
    double** zone = mem.matrix(1, rows, 1, cols, rows);
    double** types = mem.matrix(1, rows, 1, cols, rows);
    double** input = mem.matrix(1, rows, 1, cols, rows);
    double** level = mem.matrix(1, rows, 1, cols, rows);
    double** distance = mem.matrix(1, rows, 1, cols, rows);
    double** out[5];
    for (double**& o : out) o = mem.matrix(1, rows, 1, cols, rows);
    double*** stacks[4];
    for (double***& st : stacks) st = mem.Matrix3D(1, rows, 1, cols, kLayers, rows);
    std::vector<RowExtent> extents(size_t(rows) + 1, RowExtent{1, int32_t(cols)});
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        zone[r][c] = (r + c) % 7 == 0 ? -9999 : 1;
        types[r][c] = 1 + (r * c) % 2;
        input[r][c] = double((r * 7 + c * 3) % 11) * 4;
        level[r][c] = kLayers;
        distance[r][c] = -kLayers * kThick;
        for (int j = 0; j <= kLayers; ++j) {
          stacks[0][r][c][j] = 0.08 + 0.03 * double((r + 2 * c + j) % 10);
          stacks[2][r][c][j] = kSurface - j * kThick;
          stacks[1][r][c][j] = stacks[2][r][c][j];
          stacks[3][r][c][j] = 0;
        }
      }
    ColumnGrids g;
    g.firstRow = 1;
    g.lastRow = rows;
    g.extents = extents.data();
    g.zone = zone;
    g.soilTypes = types;
    g.soilTable = soil.table.get();
    g.input = input;
    g.theta = stacks[0];
    g.hydraulicHeads = stacks[1];
    g.geodeticHeads = stacks[2];
    g.qDown = stacks[3];
    g.groundwaterLevel = level;
    g.groundwaterDistance = distance;
    g.directflow = out[0];
    g.interflow = out[1];
    g.infiltrationExcess = out[2];
    g.totalInfiltration = out[3];
    g.substeps = out[4];
    ColumnForcing f;
    f.soilSubstepSeconds = 3600;
    f.method = 3;
    f.minStep = 30;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (int step = 0; step < 5; ++step) RunColumnRows(s, g, f, 1);
    omp_set_num_threads(saved);
    std::vector<double> result;
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) {
        for (double** o : out) result.push_back(o[r][c]);
        for (double*** st : stacks)
          for (int j = 1; j <= kLayers; ++j) result.push_back(st[r][c][j]);
      }
    for (double** o : {zone, types, input, level, distance}) mem.FreeMatrix(o, 1, rows, 1, cols);
    for (double** o : out) mem.FreeMatrix(o, 1, rows, 1, cols);
    for (double*** st : stacks) mem.FreeMatrix3D(st, 1, rows);
    return result;
  };
  const std::vector<double> one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], four[i]) << i;  // bit for bit
}

}  // namespace

namespace {

// A column of kLayers layers loaded into work arrays: water content theta0 everywhere, table at the bottom.
struct KernelColumn {
  SoilFixture soil;
  ColumnSettings s = Settings();
  CellHydraulics cell;
  ColumnWork work{kLayers, 0};
  ColumnArrays& w = work.arrays;
  explicit KernelColumn(double theta) {
    cell.soil = &soil.table[1];
    cell.g = kLayers;
    cell.groundwaterDistance = -kLayers * kThick;
    for (int j = 0; j <= kLayers; ++j) {
      w.z[j] = kSurface - j * kThick;
      w.thickness[j] = j ? kThick : 0;
      w.thetaSat[j] = 0.45;
      w.thetaRes[j] = 0.05;
      w.theta0[j] = w.thetaIter[j] = w.thetaRaw[j] = theta;
    }
  }
};

}  // namespace

// Below the permafrost thaw depth the ground conducts reducedKsat; a larger input enters at that rate.
TEST(SoilColumnKernels, PermafrostLimitsTheInputThroughAFrozenTopLayer) {
  const struct {
    double thawDepth, input, top;
  } rows[] = {{-9999, 1e-6, -1e-6}, {0.5, 1e-6, -1e-6}, {0.05, 1e-6, -1e-9}, {0.05, 5e-10, -5e-10}};
  for (const auto& row : rows) {
    KernelColumn k(0.2);
    k.cell.thawDepth = row.thawDepth;
    double suction = 0, tile = 0;
    LayerHeads(k.s, k.cell, k.w, 0, 0, 1, suction);
    InterLayerFluxes(k.s, k.cell, k.w, 0, 1, 0, row.input, 3600, tile);
    EXPECT_DOUBLE_EQ(k.w.q[0], row.top) << row.thawDepth;
    if (row.thawDepth == 0.05) {
      EXPECT_EQ(k.w.ksat[1], 1e-9);
    }
  }
}

// A downward flux so large that the upper layer would end drier than the lower one is bisected back until
// the trial heads meet within 1 mm; a small flux passes unchanged.
TEST(SoilColumnKernels, LimitFluxStopsAReversalOfTheHeadGradient) {
  KernelColumn k(0.2);
  k.w.theta0[1] = 0.40;
  k.w.theta0[2] = 0.10;
  k.w.thetaIter[1] = 0.40;
  k.w.thetaIter[2] = 0.10;
  double suction = 0;
  LayerHeads(k.s, k.cell, k.w, 0, 0, 1, suction);
  ASSERT_GT(k.w.H[1], k.w.H[2]);
  const double dt = 3600;
  EXPECT_EQ(LimitFlux(k.s, k.cell, k.w, 1, 0.40, 0.10, 0, -1e-8, 0, dt), -1e-8);
  const double q = LimitFlux(k.s, k.cell, k.w, 1, 0.40, 0.10, 0, -1e-5, 0, dt);
  EXPECT_LT(q, 0);
  EXPECT_GT(q, -1e-5);
  const SoilTableEntry& soil = k.soil.table[1];
  const double upper = 0.40 + q * dt / kThick, lower = 0.10 - q * dt / kThick;
  const double hu = kSurface - 0.05 - soil.SuctionFromTheta(1, upper);
  const double hl = kSurface - 0.15 - soil.SuctionFromTheta(2, lower);
  EXPECT_LE(std::fabs(hl - hu), 0.001);
}

// Worked by hand: a layer at 0.06 (residual 0.05) that would lose 36 mm in an hour keeps only the
// 1 mm above its residual content: the outflow below becomes -0.01 * 0.1 / 3600 m/s.
// A layer at saturation receiving 2e-5 m/s and passing on 1e-5 m/s gets its inflow cut to 1e-5 m/s.
TEST(SoilColumnKernels, RedistributionKeepsLayersWithinTheirLimits) {
  {
    KernelColumn k(0.2);
    k.w.theta0[1] = 0.06;
    k.w.q[0] = 0;
    k.w.q[1] = -1e-5;
    double inf = 0, exf = 0;
    RedistributeSaturationExcess(k.s, k.cell, k.w, 0, 10, 1, 3600, inf, exf);
    EXPECT_NEAR(k.w.q[1], -0.01 * 0.1 / 3600, 1e-18);
    EXPECT_EQ(k.w.q[0], 0.0);
  }
  {
    KernelColumn k(0.45);
    k.w.q[0] = -2e-5;
    for (int j = 1; j <= kLayers; ++j) k.w.q[j] = -1e-5;
    double inf = 0, exf = 0;
    RedistributeSaturationExcess(k.s, k.cell, k.w, 0, 10, 1, 3600, inf, exf);
    EXPECT_NEAR(k.w.q[0], -1e-5, 1e-18);
    EXPECT_NEAR(k.w.thetaWork[1], 0.45, 1e-12);
  }
}

// Iterations 1 to 3 take the mean of the last two raw values, later ones a running mean weighted by
// m - 3; raw values are clipped to [0, 1].
TEST(SoilColumnKernels, UpdateWaterContentRelaxesAndClips) {
  const struct {
    int m;
    double iterBefore, rawBefore, topFlux, raw, iter;
  } rows[] = {
      {1, 0.2, 0.2, -1e-6, 0.236, 0.218},
      {3, 0.3, 0.25, -1e-6, 0.236, 0.243},
      {5, 0.3, 0.236, -1e-6, 0.236, (2 * 0.3 + 0.236) / 3},
      {1, 0.2, 0.2, -1e-4, 1.0, 0.6},
  };
  for (const auto& row : rows) {
    KernelColumn k(0.2);
    k.w.thetaIter[1] = row.iterBefore;
    k.w.thetaRaw[1] = row.rawBefore;
    k.w.q[0] = row.topFlux;
    int counter = 0;
    const double change = UpdateWaterContent(k.s, k.cell, k.w, 0, row.m, 1, 3600, counter);
    EXPECT_NEAR(k.w.thetaRaw[1], row.raw, 1e-12) << row.m;
    EXPECT_NEAR(k.w.thetaIter[1], row.iter, 1e-12) << row.m;
    EXPECT_NEAR(change, std::fabs(row.raw - row.rawBefore), 1e-12) << row.m;
    EXPECT_EQ(counter, row.m > 3 ? row.m - 3 : 0);
  }
}

TEST(SoilColumnKernels, HeatStepsAndWaterSubstepsAreReconciled) {
  const struct {
    int heat, water, plannedWater, plannedHeat, perWater;
  } rows[] = {{7, 2, 2, 8, 4}, {3, 2, 3, 3, 1}, {1, 5, 5, 5, 1}, {4, 2, 4, 4, 1}, {5, 2, 2, 6, 3}};
  for (const auto& row : rows) {
    const SubstepPlan p = ReconcileSubsteps(row.heat, row.water);
    EXPECT_EQ(p.water, row.plannedWater) << row.heat << " " << row.water;
    EXPECT_EQ(p.heat, row.plannedHeat) << row.heat << " " << row.water;
    EXPECT_EQ(p.heatPerWater, row.perWater) << row.heat << " " << row.water;
  }
}

// The saturated column of the hand-worked case under snow: with more than 10 mm of solid snow a quarter
// of the 72 mm runs off over the snow; the soil still takes 36 mm, the rest of its 54 mm runs off too.
TEST(SoilColumn, SnowCoverShedsItsShareOnlyAboveTenMillimetres) {
  SoilFixture soil;
  const ColumnSettings s = Settings();
  for (double snow : {10.0, 10.1}) {
    CellHydraulics cell;
    cell.soil = &soil.table[1];
    cell.g = kLayers;
    cell.groundwaterDistance = -(kLayers - 0.5) * kThick;
    Column col;
    for (int j = 1; j <= kLayers; ++j) col.theta[size_t(j)] = 0.45;
    ColumnForcing f;
    f.soilSubstepSeconds = 3600;
    f.waterInput = 72;
    f.bottomFlux = -kKsat;
    f.snowRunoffFraction = 0.25;
    f.solidSnow = snow;
    ColumnWork work(kLayers, 0);
    ColumnState state = col.State();
    const ColumnResult r = SoilColumnStep(s, cell, f, state, work);
    EXPECT_NEAR(r.snowMeltRunoff, snow > 10 ? 18.0 : 0.0, 1e-9) << snow;
    EXPECT_NEAR(r.totalInfiltration, 36.0, 1e-9) << snow;
    EXPECT_NEAR(r.directflow, 36.0, 1e-9) << snow;
  }
}

// Method 3 lets no layer above the table pass more than its thickness per water sub-step: with rain every
// layer counts with its saturated conductivity (0.1 m / 1e-4 m/s = 1000 s on the layered soil), without
// rain with its relative conductivity; the shortest sub-step bounds their number.
TEST(SoilColumn, DynamicSubstepsFollowTheFastestLayer) {
  SoilFixture soil;
  const ColumnSettings s = Settings();
  const struct {
    int type;
    double input, minStep;
    int expected;
  } rows[] = {{2, 1.0, 10, 4}, {2, 1.0, 2000, 2}, {2, 1.0, 5000, 1}, {1, 1.0, 10, 1}, {2, 0.0, 10, 1}};
  for (const auto& row : rows) {
    CellHydraulics cell;
    cell.soil = &soil.table[size_t(row.type)];
    cell.g = kLayers;
    cell.groundwaterDistance = -kLayers * kThick;
    Column col;
    for (int j = 1; j <= kLayers; ++j) col.theta[size_t(j)] = 0.15;
    ColumnForcing f;
    f.soilSubstepSeconds = 3600;
    f.method = 3;
    f.minStep = row.minStep;
    f.waterInput = row.input;
    ColumnWork work(kLayers, 0);
    ColumnState state = col.State();
    EXPECT_EQ(SoilColumnStep(s, cell, f, state, work).substeps, row.expected) << row.type << " " << row.minStep;
  }
}
