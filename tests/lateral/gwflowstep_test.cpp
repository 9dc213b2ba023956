// The groundwater step: analytical steady state, mass balance over many steps, threads, fixed heads and
// zone borders.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#define TAVREL_ALLOCATION_COUNTERS_ONLY  // the counting operator new is that of another file
#include "allocationcount.h"
#include "gwfixture.h"

namespace {

using gwtest::Aquifer;
using gwtest::Section;

std::vector<double> Values(const Aquifer& a, const char* name) {
  std::vector<double> v;
  double** g = a.Grid(name);
  for (int r = 1; r <= a.nrows; ++r) v.insert(v.end(), g[r] + 1, g[r] + a.ncols + 1);
  return v;
}

// A confined strip between two fixed heads of 10 m with uniform recharge q: the steady head is the
// parabola h(x) = 10 + q / (2 T) · x · (L − x), which the five-point difference reproduces exactly.
TEST(GwflowStep, SteadyStripBetweenFixedHeadsIsParabolic) {
  struct Case {
    int method;
    double sor;
  };
  for (const Case& k : {Case{1, 1.0}, Case{1, 0.0}, Case{1, 1.5}, Case{2, 1.0}}) {
    const int n = 21;
    Aquifer a(1, n);
    a.Fill("[elevation_model]", 0);   // layer top at 0 m: heads of 10 m keep the layer confined
    a.Fill("groundwater_distance", 10);
    a.Fill("gw_storage_coeff_1", 1e-3);
    const double q = 1e-9, T = 5 * 1e-4, dx = 100;
    a.Fill("gw_boundary_fix_q_1", q);
    a.Grid("gw_boundary_fix_h_1")[1][1] = 10;
    a.Grid("gw_boundary_fix_h_1")[1][n] = 10;
    a.Grid("gw_boundary_fix_q_1")[1][1] = a.Grid("gw_boundary_fix_q_1")[1][n] = kNodata;
    Section s;
    s.method = k.method;
    s.sor = k.sor;
    s.interval = 1e6;  // minutes: long implicit steps reach the steady state quickly
    auto m = a.Make(s);
    for (int i = 0; i < 30; ++i) a.Step(*m);
    double** h = a.Grid("gw_head_1");
    const double L = (n - 1) * dx;
    for (int c = 1; c <= n; ++c) {
      const double x = (c - 1) * dx;
      EXPECT_NEAR(h[1][c], 10 + q / (2 * T) * x * (L - x), 1e-7) << "method " << k.method << " sor " << k.sor << " column " << c;
    }
    EXPECT_NEAR(h[1][11], 11.0, 1e-7);
  }
}

// Two layers, an unconfined soil layer over a confined one joined by leakage, recharge into layer 1 and
// fixed heads along the west edge of layer 1. Every step the recharge equals the storage change of both
// layers plus the outflow into the fixed heads, and the balance grid of every free cell closes: the
// fixed inflow counts as inflow, not as imbalance.
TEST(GwflowStep, RechargeEqualsStorageChangePlusOutflowOverManySteps) {
  for (int method : {1, 2}) {
    const int rows = 6, cols = 7;
    Aquifer a(rows, cols, 2);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) {
        a.Grid("gw_k_x_1")[r][c] = 1e-4 * (1 + 0.3 * ((r * 7 + c * 3) % 5));
        a.Grid("gw_k_y_1")[r][c] = 2e-4 * (1 + 0.2 * ((r + c) % 3));
        a.Grid("[elevation_model]")[r][c] = 10 + 0.1 * c;
        a.Grid("gw_boundary_fix_q_1")[r][c] = c == 1 ? kNodata : 2e-7 * (1 + r % 2);
        if (c == 1) a.Grid("gw_boundary_fix_h_1")[r][1] = 8.0;
      }
    a.Fill("gw_kolmation_1", method == 1 ? 1e-8 : 0.0);  // the line solver has no leakage
    a.Fill("gw_storage_coeff_2", 0.01);
    Section s;
    s.layers = 2;
    s.method = method;
    s.interval = 600;
    auto m = a.Make(s);
    const double A = 100 * 100, dt = 600 * 60;
    double recharge = 0, storage = 0, outflow = 0;
    for (int step = 0; step < 40; ++step) {
      a.Step(*m);
      double in = 0, stored = 0, out = 0;
      for (int L = 1; L <= 2; ++L) {
        const auto& l = m->layers[size_t(L)];
        for (int r = 1; r <= rows; ++r)
          for (int c = 1; c <= cols; ++c) {
            const bool fixed = l.fixh[r][c] != kNodata;
            if (fixed) {
              // Flow from the free neighbour to the east into the fixed head, m³.
              out += l.TX[r][c] * (l.h[r][c + 1] - l.h[r][c]) / 100 * 100 * dt;
              // and the leakage the fixed head receives from the layer below
              if (L == 1) out += l.leak[r][c] * A * dt;
              continue;
            }
            const double S = l.h0[r][c] < l.top[r][c] ? m->layers[1].S[r][c] : l.S[r][c];
            stored += S * (l.h[r][c] - l.h0[r][c]) * A;
            const double q = l.fixq[r][c] > kNodata ? l.fixq[r][c] : 0.0;
            in += q * A * dt;
            if (method == 1) {
              EXPECT_NEAR(l.bal[r][c], 0.0, 1e-6) << L << " " << r << " " << c << " recharge " << q;
            }
          }
      }
      EXPECT_NEAR(in, stored + out, 1e-6 * in) << "method " << method << " step " << step;
      recharge += in, storage += stored, outflow += out;
    }
    EXPECT_GT(outflow, 0.02 * recharge);  // the fixed heads drain part of it
    EXPECT_GT(storage, 0.1 * recharge);
    EXPECT_NEAR(recharge, storage + outflow, 1e-6 * recharge);
    // The leakage joins the layers: the lower layer has risen without recharge of its own.
    if (method == 1) {
      EXPECT_GT(a.Grid("gw_head_2")[3][5], 7.001);
    }
    // The rise of the layer-1 table leaves the soil column as a negative baseflow.
    EXPECT_LT(a.Grid("baseflow")[3][5], 0);
  }
}

TEST(GwflowStep, OneThreadGivesTheSameHeadsAsFour) {
  for (int method : {1, 2}) {
    std::vector<std::vector<double>> results;
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      Aquifer a(9, 11, 2);
      for (int r = 1; r <= 9; ++r)
        for (int c = 1; c <= 11; ++c) {
          a.Grid("groundwater_distance")[r][c] = -3 + 0.2 * ((r * 5 + c * 3) % 7);
          a.Grid("gw_k_x_1")[r][c] = 1e-4 * (1 + (r + c) % 4);
          a.Grid("gw_boundary_fix_q_1")[r][c] = 1e-7 * ((r * c) % 3);
        }
      a.Grid("gw_boundary_fix_h_1")[5][1] = 7.5;
      a.Grid("zonegrid")[9][11] = kNodata;
      a.Fill("gw_kolmation_1", 1e-6);
      Section s;
      s.layers = 2;
      s.method = method;
      s.sor = 0;  // adaptive relaxation: its factor sum must not depend on the threads either
      s.maxiter = 7;
      auto m = a.Make(s);
      for (int i = 0; i < 5; ++i) a.Step(*m, 2);
      std::vector<double> v = Values(a, "gw_head_1");
      for (const char* name : {"gw_head_2", "baseflow", "gw_balance1", "gw_flow_x_2"}) {
        const std::vector<double> w = Values(a, name);
        v.insert(v.end(), w.begin(), w.end());
      }
      v.push_back(m->factorSum);
      results.push_back(v);
    }
    omp_set_num_threads(2);
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i)
      EXPECT_EQ(std::memcmp(&results[0][i], &results[1][i], sizeof(double)), 0) << "method " << method << " value " << i;
  }
}

TEST(GwflowStep, NoWaterCrossesBetweenZonesWithFlowControlThree) {
  for (int method : {1, 2}) {
    Aquifer a(3, 6);
    a.zoneTable.push_back(ZoneRecord{0, 0, 2, 0.5, 0});
    a.codeMap[2] = 2;
    a.s.zoneCount = 2;
    a.s.largestZoneCode = 2;
    for (int r = 1; r <= 3; ++r)
      for (int c = 4; c <= 6; ++c) a.Grid("zonegrid")[r][c] = 2;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) a.Grid("gw_boundary_fix_q_1")[r][c] = 1e-6;  // recharge in zone 1 only
    Section s;
    s.flow = 3;
    s.method = method;
    auto m = a.Make(s);
    for (int i = 0; i < 5; ++i) a.Step(*m);
    for (int r = 1; r <= 3; ++r) {
      EXPECT_GT(a.Grid("gw_head_1")[r][3], 7.1);
      for (int c = 4; c <= 6; ++c) EXPECT_DOUBLE_EQ(a.Grid("gw_head_1")[r][c], 7.0) << method << " " << r << " " << c;
    }
  }
}

TEST(GwflowStep, GlacierCellsAndFixedHeads) {
  Aquifer a(3, 4);
  double** g = a.Add("GlacierizedCells", 0);
  a.Add("melt_from_ice", 0);  // the snow model's glacier part runs
  g[2][2] = 1;
  a.Grid("gw_boundary_fix_h_1")[1][4] = 9;
  a.Fill("gw_boundary_fix_q_1", 1e-6);
  Section s;
  auto m = a.Make(s);
  a.Step(*m);
  EXPECT_EQ(a.Grid("gw_head_1")[1][4], 9);
  EXPECT_EQ(m->layers[1].h0[1][4], 9);
  // A cell covered by glacier is not computed: no flow, balance or baseflow.
  EXPECT_EQ(a.Grid("gw_head_1")[2][2], 7);
  EXPECT_EQ(a.Grid("baseflow")[2][2], 0);
  EXPECT_EQ(a.Grid("gw_balance1")[2][2], 0);
  EXPECT_EQ(m->layers[1].TX[2][1], 0);
  EXPECT_EQ(m->layers[1].TY[1][2], 0);
  EXPECT_TRUE(a.Logged("GWlevel 1, MPI-rank 0, Steps ")) << a.console.str();
  EXPECT_TRUE(a.Logged(", SOR 1, osc. at 0 points (av: 0, max 0)")) << a.console.str();
}

// Without a glacier model (the snow model off) the soil columns give the recharge of a glacier-mapped cell
// like any other: the groundwater computes the cell and takes it.
TEST(GwflowStep, AGlacierGridWithoutAGlacierModelHoldsNoCellBack) {
  Aquifer a(3, 4);
  a.Add("GlacierizedCells", 0)[2][2] = 1;
  a.Fill("groundwater_recharge", 2.0);
  Section s;
  auto m = a.Make(s);
  a.Step(*m);
  EXPECT_GT(a.Grid("gw_head_1")[2][2], 7);
  EXPECT_NE(m->layers[1].TX[2][1], 0);
  EXPECT_NE(m->layers[1].TY[1][2], 0);
}

// The lateral flow is solved before the columns give its water. A column that gives only half of its
// outflow leaves the other half counted as shortfall in the next sub-step, where the new rate overwrites
// what it gave: what the columns gave plus the shortfall is what the model moved. A column that gives
// everything, or takes water, has none.
TEST(GwflowStep, WhatAColumnCannotGiveIsCountedAsShortfall) {
  Aquifer a(1, 4);
  a.Grid("gw_boundary_fix_h_1")[1][1] = 5;  // an outlet 2 m below the table drains the strip
  Section s;
  auto m = a.Make(s);
  const double dtMm = m->SubstepSeconds() * 1000;
  a.Step(*m, 1, 0.5);
  std::vector<double> due(5, 0.0), given(5, 0.0);
  for (int c = 1; c <= 4; ++c) {
    due[size_t(c)] = m->demanded[1][c] * dtMm;
    given[size_t(c)] = a.Grid("baseflow")[1][c];
  }
  EXPECT_EQ(due[1], 0.0);  // the fixed head keeps its head
  EXPECT_GT(due[2], 0.0);
  EXPECT_FALSE(a.Logged("could not give"));
  a.Step(*m, 1, 1.0);
  double** shortfall = a.Grid("gw_baseflow_shortfall");
  ASSERT_NE(shortfall, nullptr);
  double moved = 0, accounted = 0;
  for (int c = 1; c <= 4; ++c) {
    EXPECT_NEAR(shortfall[1][c], due[size_t(c)] > 0 ? due[size_t(c)] / 2 : 0.0, 1e-12) << c;
    moved += due[size_t(c)];
    accounted += given[size_t(c)] + shortfall[1][c];
  }
  EXPECT_NEAR(accounted, moved, 1e-12);
  EXPECT_TRUE(a.Logged("groundwater_flow: lateral groundwater outflow that the soil columns of 3 cells could not "
                       "give at 1.1.2000 1 h: "))
      << a.console.str();
  a.Step(*m, 1, 1.0);
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(shortfall[1][c], 0.0) << c;
}

TEST(GwflowStep, DryCellTakesTheTransmissivityOfTheHigherWetNeighbour) {
  Aquifer a(1, 3);
  // Ground at 10 m, layer bottom at 5 m: column 1 lies dry (head 4 m), column 2 is wet (head 7 m) and
  // column 3 dry again but lower.
  a.Grid("groundwater_distance")[1][1] = -6;
  a.Grid("groundwater_distance")[1][3] = -7;
  Section s;
  s.maxiter = 1;
  auto m = a.Make(s);
  m->BeginStep(1, 1, 1, 2000);
  m->RunStep(1, 1, 1, 2000);
  const double wet = (7 - 10 + 5) * 1e-4;
  EXPECT_DOUBLE_EQ(m->layers[1].TX[1][1], wet);  // the dry cell receives water from the wet one
  EXPECT_DOUBLE_EQ(m->layers[1].TX[1][2], wet);  // and so does the dry lower cell on the other side
  EXPECT_GT(a.Grid("gw_head_1")[1][1], 4.0);
  // Between two dry cells nothing flows.
  Aquifer b(1, 2);
  b.Fill("groundwater_distance", -6);
  auto n = b.Make(s);
  n->BeginStep(1, 1, 1, 2000);
  n->RunStep(1, 1, 1, 2000);
  EXPECT_EQ(n->layers[1].TX[1][1], 0);
}

TEST(GwflowStep, FrozenGroundAndThawDepthThinTheSoilLayer) {
  struct Case {
    bool frozen;  // frozen thickness below the table of the heat transport, else the permafrost thaw depth
    double value, expected;  // m; transmissivity, m²/s
  };
  for (const Case& k : {Case{true, 2.0, (7 - 10 + 5 - 2 * 0.5) * 1e-4}, Case{true, kNodata, (7 - 10 + 5) * 1e-4},
                        Case{false, -4.0, (7 - 10 + 4) * 1e-4}, Case{false, -6.0, (7 - 10 + 5) * 1e-4}}) {
    Aquifer a(1, 2);
    if (k.frozen) {
      a.Add("ThawDepthTMod", kNodata);
      a.Add("frozenSoilInGroundwater", k.value);
    } else {
      a.Add("PermafrostThawDepth", k.value);
      a.Add("SnowFreeDaysGrid", 0);
      a.Add("ThawCoeffPermaFrost", 0);
    }
    Section s;
    s.tuning = "frozenDepthScaling = 0.5\n";
    s.maxiter = 1;
    auto m = a.Make(s);
    m->BeginStep(1, 1, 1, 2000);
    m->RunStep(1, 1, 1, 2000);
    EXPECT_DOUBLE_EQ(m->layers[1].TX[1][1], k.expected) << k.frozen << " " << k.value;
  }
}

// Every allocation of a step of the line solver fails in turn, on four threads. None may end the program
// (an exception that leaves a parallel loop would): a failure inside the loop ends in the memory entry of
// the model and code 81 after the loop.
TEST(GwflowStep, AFailedAllocationInTheSolverEndsWithItsCode) {
#ifndef TAVREL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "operator new is replaced only without the sanitizers";
#else
  struct State {
    Aquifer a{4, 6};
    std::unique_ptr<gwflowclass> m;
  };
  const long inTheLoop = StepsEndingInMemoryEntry(
      [] {
        auto st = std::make_unique<State>();
        st->a.Fill("groundwater_recharge", 2.0);
        Section s;
        s.method = 2;
        st->m = st->a.Make(s);
        return st;
      },
      [](State& st) { st.a.Step(*st.m); }, [](const State& st) { return st.a.console.str(); },
      "memory allocation error in groundwater_flow (23");
  EXPECT_GT(inTheLoop, 0);
#endif
}

}  // namespace
