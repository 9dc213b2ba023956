#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "lateral/surfrout.h"
#include "surfrout_fixture.h"
#include "testutil.h"
#include "threads.h"

using srtest::Basin;
using srtest::Hillside;
using srtest::Method;
using srtest::Model;
using srtest::OverlandSection;

namespace {

double Sum(const Basin& b, double** g) {
  double s = 0;
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c) s += g[r][c];
  return s;
}

}  // namespace

TEST(SurfaceRoutingSubsteps, EveryCellBalancesInflowStorageChangeAndOutflow) {
  for (const char* method : {"1", "2", "3", "4", "5"}) {
    SCOPED_TRACE(std::string("method ") + method);
    Basin b(5, 6, 10, Method(method));
    Hillside(b);
    Model m(b);
    ASSERT_EQ(m.error, 0) << b.console.str();
    surfaceroutingclass& s = m.m;
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) {
        s.head[r][c] = b.direct[r][c] / 1000;
        b.storage[r][c] = b.direct[r][c];
        b.direct[r][c] = 0;
      }
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) {
        double slope, aspect;
        int kind;
        s.SlopeAndAspect(r, c, slope, aspect, kind);
        s.FlowWeights(r, c, kind, 0, slope, aspect);
        s.FlowVelocity(r, c, 0, 0, kind);
      }
    std::vector<double> old;
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) old.push_back(b.storage[r][c]);
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) s.CellInflowOutflow(r, c, 60);
    double in = 0, out = 0;
    size_t i = 0;
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c, ++i) {
        in += s.qIn[r][c];
        out += s.qOut[r][c];
        const double left = c == 6 ? b.direct[r][c] : b.storage[r][c];
        EXPECT_NEAR(left - old[i], s.qIn[r][c] - s.qOut[r][c], 1e-12) << r << " " << c;
        EXPECT_GE(b.storage[r][c], 0);
      }
    EXPECT_GT(out, 0);
    EXPECT_NEAR(in, out, 1e-12);  // nothing leaves the hillside but into the river
  }
}

TEST(SurfaceRoutingSubsteps, WaterIsConservedOverManySubsteps) {
  for (const char* method : {"1", "4", "5", "6"}) {
    SCOPED_TRACE(std::string("method ") + method);
    Basin b(5, 6, 10, Method(method));
    Hillside(b);
    Model m(b);
    ASSERT_EQ(m.error, 0) << b.console.str();
    const double input = Sum(b, b.direct);
    m.m.RunStep(12, 1, 6, 2000);
    EXPECT_GE(m.m.substepCount, 60);  // 3600 s in sub-steps of at most 60 s
    EXPECT_NEAR(m.m.simulated, 3600, 1e-9);
    double river = 0, surface = 0;
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) {
        EXPECT_GE(b.storage[r][c], 0);
        if (c == 6) {
          river += b.direct[r][c];
          EXPECT_EQ(b.storage[r][c], 0);
        } else {
          surface += b.storage[r][c];
          EXPECT_EQ(b.direct[r][c], 0);
        }
      }
    EXPECT_GT(river, 0);
    EXPECT_NEAR(river + surface, input, 1e-9 * input);
  }
}

TEST(SurfaceRoutingSubsteps, CourantRuleKeepsASteepWetSlopeStable) {
  Basin b(5, 6, 10, Method("2", "1", "3600"));
  Hillside(b, 3.0, 200);
  Model m(b);
  ASSERT_EQ(m.error, 0) << b.console.str();
  const double input = Sum(b, b.direct);
  m.m.RunStep(12, 1, 6, 2000);
  double fastest = 0;
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 5; ++c)
      for (int d = 1; d <= 8; ++d) fastest = std::max(fastest, m.m.velocity[r][c][d]);
  ASSERT_GT(fastest, 0);
  // The sub-step is set in the first sub-step from the velocities then; it stays below the longest allowed.
  EXPECT_LT(m.m.dt, 3600);
  EXPECT_GT(m.m.substepCount, 1);
  double river = 0, surface = 0;
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) {
      ASSERT_TRUE(std::isfinite(b.storage[r][c]));
      EXPECT_GE(b.storage[r][c], 0);
      (c == 6 ? river : surface) += c == 6 ? b.direct[r][c] : b.storage[r][c];
    }
  EXPECT_NEAR(river + surface, input, 1e-9 * input);
}

TEST(SurfaceRoutingSubsteps, WithoutRunoffTheLongestSubstepIsUsed) {
  Basin b(4, 4, 10, Method("1", "10", "600"));
  Model m(b);
  ASSERT_EQ(m.error, 0) << b.console.str();
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_EQ(m.m.dt, 600);
  EXPECT_EQ(m.m.substepCount, 6);
  EXPECT_EQ(Sum(b, b.direct), 0);
  EXPECT_EQ(Sum(b, m.m.head), 0);
}

TEST(SurfaceRoutingSubsteps, RunoffOnARiverCellLeavesAtOnce) {
  Basin b(3, 3, 10, Method("1"));
  b.River(2, 2);
  b.direct[2][2] = 7;
  Model m(b);
  ASSERT_EQ(m.error, 0);
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_EQ(b.direct[2][2], 7);
  EXPECT_EQ(b.storage[2][2], 0);
}

// With silting-up the soil columns do not take the surface storage: what stays on the surface after a
// soil sub-step stays there with the next sub-step's direct runoff, and no water is lost between the
// sub-steps. At the next model step silting-up has offered it to the soil, and the surface starts afresh.
// Without silting-up the columns took it as water input, and each sub-step starts from its direct runoff.
TEST(SurfaceRoutingSubsteps, WithSiltingUpTheWaterLeftOnTheSurfaceStaysForTheRestOfTheStep) {
  for (bool siltingUp : {true, false}) {
    SCOPED_TRACE(siltingUp ? "with silting-up" : "without");
    Basin b(5, 6, 10, Method("1"));
    Hillside(b, 0.02, 10);
    if (siltingUp) b.Add("DirectRunoffSiltingUp", 0);
    Model m(b, 2);
    ASSERT_EQ(m.error, 0);
    auto sums = [&](double& river, double& surface) {
      river = surface = 0;
      for (int r = 1; r <= 5; ++r)
        for (int c = 1; c <= 6; ++c) (c == 6 ? river : surface) += c == 6 ? b.direct[r][c] : b.storage[r][c];
    };
    m.m.BeginStep(12, 1, 6, 2000);
    m.m.RunStep(12, 1, 6, 2000);
    double river1, left1;
    sums(river1, left1);
    EXPECT_GT(left1, 1);
    // The columns' direct runoff of the next soil sub-step replaces what the rivers received.
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) b.direct[r][c] = c < 6 ? 3 : 0;
    m.m.RunStep(12, 1, 6, 2000);
    double river2, left2;
    sums(river2, left2);
    EXPECT_NEAR(river2 + left2, (siltingUp ? left1 : 0) + 25 * 3, 1e-9);
    m.m.BeginStep(13, 1, 6, 2000);
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) b.direct[r][c] = 0;
    m.m.RunStep(13, 1, 6, 2000);
    double river3, left3;
    sums(river3, left3);
    EXPECT_EQ(river3 + left3, 0);
  }
}

// Three subbasins of unequal size; with closed borders (flow control 3) method 6 shares out each one's
// own loss, summed by whichever thread takes the subbasin.
TEST(SurfaceRoutingSubsteps, OneThreadEqualsFourThreads) {
  const testutil::ScopedThreads restored(1);
  const struct {
    const char* method;
    int flow;
  } cases[] = {{"1", 1}, {"3", 1}, {"6", 1}, {"6", 3}};
  for (const auto& c : cases) {
    const char* method = c.method;
    SCOPED_TRACE(std::string("method ") + method + ", flow control " + std::to_string(c.flow));
    std::vector<double> results[2];
    for (int k = 0; k < 2; ++k) {
      omp_set_num_threads(k == 0 ? 1 : 4);
      OverlandSection section = Method(method, "60", "600");
      section.flow = c.flow;
      Basin b(9, 8, 10, section, 3);
      for (int r = 1; r <= 9; ++r)
        for (int col = 1; col <= 8; ++col) b.zones[r][col] = col <= 2 ? 1 : col <= 6 ? 2 : 3;
      Hillside(b, 0.3, 5);
      for (int r = 1; r <= 9; ++r) b.direct[r][3] += r;  // uneven water
      Model m(b);
      ASSERT_EQ(m.error, 0);
      for (int i = 0; i < 2; ++i) {
        m.m.RunStep(12, 1, 6, 2000);
        for (int r = 1; r <= 9; ++r)
          for (int c = 1; c <= 8; ++c) {
            results[k].push_back(b.storage[r][c]);
            results[k].push_back(b.direct[r][c]);
            b.direct[r][c] = b.storage[r][c] + 1;
          }
      }
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[0][i], results[1][i]) << i;
  }
}

// ---------------------------------------------------------------- method 6

TEST(SurfaceRoutingMethod6, DryPlainDoesNotMove) {
  Basin b(4, 4, 10, Method("6"));
  Model m(b);
  ASSERT_EQ(m.error, 0);
  m.m.RunStep(12, 1, 6, 2000);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      EXPECT_EQ(m.m.roughnessX[r][c], 0);
      EXPECT_EQ(m.m.head[r][c], 100);
    }
  EXPECT_EQ(m.m.UpdateHead(1, 60), 0);
}

TEST(SurfaceRoutingMethod6, WaterSpreadsOntoLowerDryLand) {
  Basin b(1, 2, 10, Method("6"));
  b.ground[1][2] = 99.9;
  b.direct[1][1] = 50;  // 5 cm on the upper cell
  Model m(b);
  ASSERT_EQ(m.error, 0);
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_GT(b.storage[1][2], 0);
  EXPECT_LT(b.storage[1][1], 50);
}

TEST(SurfaceRoutingMethod6, ClosedSubbasinBordersExchangeNoWater) {
  OverlandSection s = Method("6");
  s.flow = 3;
  Basin b(1, 2, 10, s, 2);
  b.zones[1][2] = 2;
  b.ground[1][2] = 99;
  b.direct[1][1] = 50;
  Model m(b);
  ASSERT_EQ(m.error, 0);
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_EQ(b.storage[1][2], 0);
  EXPECT_NEAR(b.storage[1][1], 50, 1e-9);
}

TEST(SurfaceRoutingMethod6, RiversReceiveExactlyWhatTheSurfaceLost) {
  Basin b(5, 6, 10, Method("6"));
  Hillside(b);
  Model m(b);
  ASSERT_EQ(m.error, 0);
  const double input = Sum(b, b.direct);
  m.m.RunStep(12, 1, 6, 2000);
  double river = 0, surface = 0;
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) {
      if (c == 6) {
        river += b.direct[r][c];
        EXPECT_EQ(m.m.head[r][c], b.ground[r][c]);  // held at the ground
      } else {
        surface += b.storage[r][c];
      }
    }
  EXPECT_GT(river, 0);
  EXPECT_NEAR(river + surface, input, 1e-6 * input);
}

// Water running from one subbasin's land onto another's stays there: the rivers of the first receive what
// left the surface of the basin, not also what moved onto the second subbasin's land.
TEST(SurfaceRoutingMethod6, WaterMovingBetweenSubbasinsIsNotDeliveredTwice) {
  Basin b(1, 3, 10, Method("6"), 2);
  b.River(1, 1);
  b.zones[1][3] = 2;
  b.ground[1][1] = 99.8;
  b.ground[1][3] = 99.9;
  b.direct[1][2] = 50;
  Model m(b);
  ASSERT_EQ(m.error, 0);
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_GT(b.storage[1][3], 1);  // the second subbasin's land took water
  EXPECT_GT(b.direct[1][1], 1);   // and so did the river
  EXPECT_NEAR(b.direct[1][1] + b.storage[1][2] + b.storage[1][3], 50, 1e-9);
}

// The river grids may change between soil sub-steps (a periodic grid, or one coupled in from outside):
// river cells that become land hold their water and deliver nothing, and the water still closes.
TEST(SurfaceRoutingMethod6, RiverCellsThatBecomeLandKeepTheBalance) {
  Basin b(5, 6, 10, Method("6", "60", "600"));
  Hillside(b, 0.3, 10);
  Model m(b);
  ASSERT_EQ(m.error, 0);
  auto water = [&] {
    double sum = 0;
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) sum += b.riverDepth[r][c] > 0 ? b.direct[r][c] : b.storage[r][c];
    return sum;
  };
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_NEAR(water(), 250, 1e-9);
  for (int r = 1; r <= 2; ++r) b.riverDepth[r][6] = b.riverWidth[r][6] = srtest::kNd;
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) b.direct[r][c] = c < 6 ? 10 : 0;
  m.m.RunStep(13, 1, 6, 2000);
  EXPECT_NEAR(water(), 250, 1e-9);
  EXPECT_GT(b.storage[1][6], 0);  // the former river cell holds water from the slope above it
}

// A river line: a river cell's face flows are what its land neighbours exchange with it; its river
// neighbours, whose records the same pass writes, exchange nothing with it over the land.
TEST(SurfaceRoutingMethod6, RiverCellsExchangeNothingWithEachOtherOverTheLand) {
  Basin b(3, 2, 10, Method("6"));
  for (int r = 1; r <= 3; ++r) {
    b.River(r, 2);
    b.ground[r][2] = 99.5;
    b.direct[r][1] = 20;
  }
  Model m(b);
  ASSERT_EQ(m.error, 0);
  surfaceroutingclass& s = m.m;
  for (int r = 1; r <= 3; ++r) {
    s.head[r][1] = s.headOld[r][1] = 100.02;
    s.head[r][2] = s.headOld[r][2] = 99.5;
    for (int l = 0; l <= 8; ++l) s.fluxes[r][2][l] = s.velocity[r][2][l] = 7;  // left from an earlier sub-step
  }
  s.ComputeConductances();
  s.UpdateHead(1, 60);
  s.FinishSubstep();
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(s.fluxes[r][2][1], 0) << r;
    EXPECT_EQ(s.fluxes[r][2][5], 0) << r;
    EXPECT_EQ(s.fluxes[r][2][3], 0) << r;
    EXPECT_EQ(s.fluxes[r][2][7], s.fluxes[r][1][3]) << r;
    EXPECT_GT(s.fluxes[r][2][7], 0) << r;
    EXPECT_EQ(s.fluxes[r][2][0], s.fluxes[r][2][7]) << r;
  }
}

// Water falls over a step (the neighbour's water surface below the cell's ground) driven by the drop of the
// water surface, at most what the cell held as the sub-step began: 50 mm on a 10 m cell above a dry one
// 0.9 m lower, Strickler 25, conduct 25 * 0.05 * 0.95 = 1.1875 m3/s. In one second the upper cell gives
// 1.1875 m3 of its 5 m3; in sixty it would give 71.25 m3 and gives its 5 m3. (By its own depth alone, as a
// flat face, it gave 0.0625 m3 a second.)
TEST(SurfaceRoutingMethod6, WaterFallsOverAStepByTheDropOfItsSurface) {
  struct Case {
    double dt, upper, lower;  // s; depths after the sub-step, m
  };
  for (const Case& k : {Case{1, 0.05 - 0.011875, 0.011875}, Case{60, 0, 0.05}}) {
    SCOPED_TRACE("sub-step " + std::to_string(k.dt) + " s");
    Basin b(1, 2, 10, Method("6"));
    b.ground[1][2] = 99.1;
    Model m(b);
    ASSERT_EQ(m.error, 0);
    surfaceroutingclass& s = m.m;
    s.head[1][1] = s.headOld[1][1] = 100.05;
    s.head[1][2] = s.headOld[1][2] = 99.1;
    s.ComputeConductances();
    EXPECT_EQ(s.roughnessX[1][1], 0);  // the step is no face of the levels
    s.UpdateHead(1, k.dt);
    s.FinishSubstep();
    EXPECT_NEAR(s.head[1][1] - 100, k.upper, 1e-12);
    EXPECT_NEAR(s.head[1][2] - 99.1, k.lower, 1e-12);
    EXPECT_NEAR(s.fluxes[1][1][3], (k.lower * 100) / k.dt, 1e-12);  // what crossed, m3/s
    EXPECT_NEAR(s.fluxes[1][2][7], s.fluxes[1][1][3], 1e-15);
    EXPECT_NEAR(s.velocity[1][1][3], s.fluxes[1][1][3] / (0.05 * 10), 1e-12);
  }
}

// Groundwater seeping out beside a channel, on a slope of 9 % towards it and 1 % along it (100 m cells),
// and higher up the slope, 2 mm an hour for a day: what the surface holds stays what a sub-step brings, the
// channel carries the seepage, and no water is made or lost. River grids of 0 and of nodata off the
// channel give the same bits. (When every cell whose river grids were not nodata counted as a channel, land
// of 0 moved no water: the seepage piled up; and moved by the depth of the water alone, seeping water stood
// centimetres deep on the slope.)
TEST(SurfaceRoutingMethod6, SeepageBesideAChannelRunsOffWhateverTheRiverGridsHoldOffIt) {
  constexpr int kRows = 6, kCols = 5;
  struct Run {
    std::vector<double> storage, delivered;
    double seeped = 0, out = 0, lastHour = 0, held = 0;
  };
  auto run = [&](double offChannel) {
    Run x;
    Basin b(kRows, kCols, 100, Method("6", "60", "600"));
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) {
        b.ground[r][c] = 500 + 9.0 * (kCols - c) - 1.0 * r;
        b.riverDepth[r][c] = b.riverWidth[r][c] = offChannel;
      }
    for (int r = 1; r <= kRows; ++r) b.River(r, kCols);
    Model m(b);
    EXPECT_EQ(m.error, 0);
    for (int hour = 0; hour < 24; ++hour) {
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) {
          // The columns hand back what stayed on the surface with what they push up.
          const double seep = (c == kCols - 1 || c == 2) ? 2.0 : 0.0;
          b.direct[r][c] = (c == kCols ? 0.0 : b.storage[r][c]) + seep;
          x.seeped += seep;
        }
      m.m.RunStep(hour, 1, 6, 2000);
      double out = 0;
      for (int r = 1; r <= kRows; ++r) out += b.direct[r][kCols];
      x.out += out;
      x.lastHour = out;
    }
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) {
        x.storage.push_back(b.storage[r][c]);
        x.delivered.push_back(b.direct[r][c]);
        if (c < kCols) x.held += b.storage[r][c];
      }
    return x;
  };
  const Run nodata = run(srtest::kNd), zero = run(0);
  EXPECT_EQ(zero.storage, nodata.storage);
  EXPECT_EQ(zero.delivered, nodata.delivered);
  const double perHour = 2.0 * 2 * kRows;
  EXPECT_NEAR(nodata.lastHour, perHour, 1e-6 * perHour);
  EXPECT_NEAR(nodata.out + nodata.held, nodata.seeped, 1e-9 * nodata.seeped);
  for (double v : nodata.storage) EXPECT_LT(v, 2.0);  // no cell holds an hour of its seepage
}

TEST(SurfaceRoutingMethod6, NaNLevelWritesADumpFileAndEndsWithCloseAfterDump) {
  Basin b(3, 3, 10, Method("6"));
  Model m(b);
  ASSERT_EQ(m.error, 0);
  surfaceroutingclass& s = m.m;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) s.head[r][c] = s.headOld[r][c] = b.ground[r][c] + 0.1;
  s.ComputeConductances();
  s.headOld[2][2] = std::nan("");
  s.year = 1998, s.month = 5, s.day = 6, s.hour = 12;
  testutil::ChangeDir here(b.dir.path());
  // Without the dump mode the NaN travels on.
  EXPECT_TRUE(std::isnan((s.UpdateHead(1, 60), s.head[2][2])));
  s.SetDumpOptions(1, 1, 0, 0);
  const int code = testutil::CodeOf([&] { s.UpdateHead(3, 60); });
  EXPECT_EQ(code, 199);
  EXPECT_EQ(s.dumpCount, 1);
  EXPECT_NE(b.console.str().find("a dumpfile has been written and Tavrel aborts now."), std::string::npos);
  const std::string dump = testutil::ReadFile(b.dir.file("surfrout_dump_row_2_col_2_iteration_3_1998050612.dmp"));
  EXPECT_EQ(dump.size(), 50 * sizeof(double));  // the values of the failing cell and its four neighbours
}

// ---------------------------------------------------------------- V-catchment

namespace {

struct VRun {
  double rain = 0;           // mm summed over the cells
  double out = 0;            // delivered to the brook over the run
  double lastRainyHour = 0;  // delivered in the last hour of rain
  double held = 0;           // on the surface at the end of the rain
  double left = 0;           // on the surface at the end
};

// Two hillsides of 5 % falling to a brook in the middle column, cells of `cell` m, the ground rising by
// `along` m per m towards the last row (falling where negative), 5 mm/h of direct runoff on every cell for
// 60 h (or `rainyHours`), then 12 h dry. The soil takes nothing: each soil sub-step starts from what stayed
// on the surface plus the new rain, as the columns hand it back. Every soil sub-step must simulate its
// whole length.
VRun VCatchment(const char* method, int substeps, const char* dtMax = "600", double cell = 50, double along = 0.001,
               int rainyHours = 60) {
  constexpr int kRows = 8, kCols = 11, kMid = 6;
  VRun run;
  Basin b(kRows, kCols, cell, Method(method, "60", dtMax));
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) b.ground[r][c] = 100 + 0.05 * cell * std::abs(c - kMid) + along * cell * r;
  for (int r = 1; r <= kRows; ++r) b.River(r, kMid);
  Model m(b, substeps);
  EXPECT_EQ(m.error, 0) << b.console.str();
  const double T = 3600.0 / substeps;
  for (int hour = 0; hour < rainyHours + 12; ++hour) {
    const double p = hour < rainyHours ? 5.0 / substeps : 0;
    double out = 0;
    for (int s = 0; s < substeps; ++s) {
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) {
          b.direct[r][c] = b.storage[r][c] + p;
          run.rain += p;
        }
      m.m.RunStep(hour % 24, 1 + hour / 24, 6, 2000);
      EXPECT_NEAR(m.m.simulated, T, 1e-9 * T) << "hour " << hour;
      for (int r = 1; r <= kRows; ++r) out += b.direct[r][kMid];
    }
    run.out += out;
    if (hour == rainyHours - 1) {
      run.lastRainyHour = out;
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) run.held += b.storage[r][c];
    }
  }
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) run.left += b.storage[r][c];
  return run;
}

}  // namespace

// Under steady rain the brook comes to carry the rain, and all the rain is in the brook or still on the
// surface, with one soil sub-step per hour or four.
TEST(SurfaceRoutingSubsteps, VCatchmentReachesEquilibriumAndKeepsItsWater) {
  const double rainPerHour = 5.0 * 8 * 11;  // mm over the cells
  for (const char* method : {"1", "2", "3", "4", "5", "6"})
    for (int substeps : {1, 4}) {
      SCOPED_TRACE(std::string("method ") + method + ", soil sub-steps " + std::to_string(substeps));
      const VRun run = VCatchment(method, substeps);
      EXPECT_NEAR(run.lastRainyHour, rainPerHour, 0.02 * rainPerHour);
      EXPECT_NEAR(run.out + run.left, run.rain, 1e-9 * run.rain);
    }
}

// On 10 m cells falling towards the last row, fluxes found at one sub-step took more out of some cells a few
// sub-steps later than they held; the cells' outflow was cut when they ran dry, but their neighbours had
// received the full fluxes: methods 1 and 3 made 3.8 and 5.3 mm of water from 5280 mm of rain.
TEST(SurfaceRoutingSubsteps, VCatchmentOfSmallCellsKeepsItsWater) {
  for (const char* method : {"1", "2", "3", "4", "5"})
    for (int substeps : {1, 4}) {
      SCOPED_TRACE(std::string("method ") + method + ", soil sub-steps " + std::to_string(substeps));
      const VRun run = VCatchment(method, substeps, "600", 10, -0.001, 12);
      EXPECT_NEAR(run.out + run.left, run.rain, 1e-9 * run.rain);
    }
}

// Method 6 moves the water of its first sub-step for the shortest length before it knows the stable one;
// the sub-steps after it fill the rest of the soil sub-step, so the water on the surface is what sub-steps
// of the shortest length throughout give. (When the clock advanced by the stable length after that first
// sub-step, water piled up on the surface: 1766 against 1313 mm at the end of the rain with four soil
// sub-steps, 776 against 242 mm twelve hours later.)
TEST(SurfaceRoutingMethod6, AdaptiveSubstepsFollowTheShortestThroughout) {
  for (int substeps : {1, 4}) {
    SCOPED_TRACE("soil sub-steps " + std::to_string(substeps));
    const VRun adaptive = VCatchment("6", substeps), fixed = VCatchment("6", substeps, "60");
    EXPECT_NEAR(adaptive.held, fixed.held, 0.01 * fixed.held);
    EXPECT_NEAR(adaptive.left, fixed.left, 0.01 * fixed.left);
  }
}
