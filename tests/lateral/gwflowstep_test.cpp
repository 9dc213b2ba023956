// The groundwater step: analytical steady state, mass balance over many steps, threads, fixed heads and
// zone borders.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "allocationcount.h"
#include "framework/signals.h"
#include "gwfixture.h"
#include "threads.h"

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
    s.interval = 5e5;  // minutes (below a year, the longest step): long implicit steps reach the steady state quickly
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

// A batch system's SIGTERM that comes while the relaxation runs ends the sub-step between two sweeps with
// the code of the signal; without a look at it the sub-step ran every sweep up to maxiter first. The
// relaxation factor 2 neither converges nor diverges, so every sweep still changes the heads.
TEST(GwflowStep, ATerminationSignalEndsTheSweepsOfASubstep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own: the signal stays with it
  EXPECT_EXIT(
      {
        Aquifer a(60, 60);
        a.Fill("[elevation_model]", 0);
        a.Fill("groundwater_distance", 10);
        a.Fill("gw_boundary_fix_q_1", 1e-9);
        for (int r = 1; r <= 60; ++r) a.Grid("gw_boundary_fix_h_1")[r][1] = 10;
        Section s;
        s.maxiter = 100000;
        s.maxError = 0;
        s.sor = 2.0;
        auto m = a.Make(s);
        InstallSignalHandlers();
        const volatile int& sweeps = m->iterations;
        std::thread sender([&sweeps] {
          while (sweeps < 3) std::this_thread::yield();
          ::kill(::getpid(), SIGTERM);
        });
        int code = 0;
        try {
          a.Step(*m);
        } catch (int c) {
          code = c;
        }
        sender.join();
        std::exit(code == 128 + SIGTERM && m->iterations < s.maxiter ? code : 1);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// Two layers, the soil layer over a second layer joined by leakage (with the relaxation; the line solver
// has none), recharge into layer 1 and fixed heads along the west edge of layer 1. The water the layers
// hold above their bottoms (layer 1 as the soil column's table) changes every step by what the model says
// crossed its boundary ("gw_boundary_outflow": what left through the fixed heads less the recharge), and
// every cell's balance grid is 0. The second layer starts confined, or unconfined with its heads below its
// top, where the relaxation lets it drain by the soil layer's storage coefficient (the line solver by its
// own throughout); a head of layer 1 above the ground holds that much water on the surface.
TEST(GwflowStep, RechargeEqualsStorageChangePlusOutflowOverManySteps) {
  struct Case {
    int method;
    double head2;  // start head of layer 2 (its top lies at 5 m to 5.7 m, its bottom 10 m lower); 0: as set up
  };
  for (const Case& k : {Case{1, 0}, Case{1, 3.0}, Case{2, 0}, Case{2, 3.0}}) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << " head2 " << k.head2);
    const int rows = 6, cols = 7;
    Aquifer a(rows, cols, 2);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) {
        a.Grid("gw_k_x_1")[r][c] = 1e-4 * (1 + 0.3 * ((r * 7 + c * 3) % 5));
        a.Grid("gw_k_y_1")[r][c] = 2e-4 * (1 + 0.2 * ((r + c) % 3));
        a.Grid("gw_k_x_2")[r][c] = 5e-4 * (1 + 0.5 * ((r * c) % 3));
        a.Grid("[elevation_model]")[r][c] = 10 + 0.1 * c;
        a.Grid("gw_boundary_fix_q_1")[r][c] = c == 1 ? kNodata : 2e-7 * (1 + r % 2);
        if (c == 1) {
          a.Grid("gw_boundary_fix_h_1")[r][1] = 8.0;
          a.Grid("groundwater_distance")[r][1] = 8.0 - a.Grid("[elevation_model]")[r][1];  // its column holds it
        }
      }
    a.Fill("aquifer_thickness_2", 10);
    a.Fill("gw_kolmation_1", k.method == 1 ? 1e-8 : 0.0);  // the line solver has no leakage
    a.Fill("gw_storage_coeff_2", 0.01);
    Section s;
    s.layers = 2;
    s.method = k.method;
    s.interval = 600;
    auto m = a.Make(s);
    if (k.head2 != 0)
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) a.Grid("gw_head_2")[r][c] = k.head2 + 0.2 * ((r + 2 * c) % 4);
    const double A = 100 * 100, dt = 600 * 60;
    double** boundary = a.Grid("gw_boundary_outflow");
    ASSERT_NE(boundary, nullptr);
    // m³: layer 1 the column's table above its bottom 5 m below the ground (with the relaxation what stands
    // above the ground as water), layer 2 its head above its bottom.
    auto water = [&] {
      double w = 0;
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) {
          const double E = a.Grid("[elevation_model]")[r][c];
          const double h1 = E + a.Grid("groundwater_distance")[r][c];
          w += (k.method == 1 ? gwflow::LayerWater(h1, E, 5, 0.1, 1.0) : 0.1 * (h1 - (E - 5))) * A;
          const double h2 = a.Grid("gw_head_2")[r][c];
          w += (k.method == 1 ? gwflow::LayerWater(h2, E - 5, 10, 0.1, 0.01) : 0.01 * (h2 - (E - 15))) * A;
        }
      return w;
    };
    double recharge = 0, storage = 0, outflow = 0, before = water(), low = 1e9, high = -1e9;
    for (int step = 0; step < 40; ++step) {
      a.Step(*m);
      double in = 0, crossed = 0;
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) {
          crossed += boundary[r][c] * A / 1000;
          if (c > 1) in += a.Grid("gw_boundary_fix_q_1")[r][c] * A * dt;
          for (int L = 1; L <= 2; ++L) EXPECT_NEAR(m->layers[size_t(L)].bal[r][c], 0.0, 1e-9) << L << " " << r << " " << c;
          low = std::min(low, a.Grid("gw_head_2")[r][c]);
          high = std::max(high, a.Grid("gw_head_2")[r][c]);
        }
      const double after = water();
      EXPECT_NEAR(after - before, -crossed, 1e-9 * in) << "step " << step;
      recharge += in, storage += after - before, outflow += crossed + in;
      before = after;
    }
    EXPECT_GT(outflow, 0.02 * recharge);  // the fixed heads drain part of it
    EXPECT_GT(storage, 0.1 * recharge);
    EXPECT_NEAR(recharge, storage + outflow, 1e-9 * recharge);
    if (k.method == 1) {
      // The leakage joins the layers: the lower layer has moved without recharge of its own, below its top
      // while it started there.
      EXPECT_GT(high - low, 0.01);
      if (k.head2 != 0) {
        EXPECT_LT(high, 5.0);
      }
    }
    // The rise of the layer-1 table leaves the soil column as a negative baseflow.
    EXPECT_LT(a.Grid("baseflow")[3][5], 0);
  }
}

// Two layers with leakage coefficients, fixed heads in both (one of layer 1 unconnected, with a fixed inflow
// on it) and recharge into layer 1. Every cell's balance books storage change minus inflow, where what a
// fixed head gives or takes is its boundary flux: each layer's balance grid is 0 in every cell every step,
// whatever the time weighting, the sub-steps or the line solver's passes. The line solver exchanges no water between
// layers: its leakage grid stays 0 and the set-up says so once.
TEST(GwflowStep, EachLayersBalanceGridSumsToZero) {
  struct Case {
    int method;
    double alpha;
    double storage2;  // of the confined lower layer; 1e-4 makes the line solver take several passes
    int substeps;
  } cases[] = {{1, 1.0, 0.01, 1}, {1, 0.5, 0.01, 2}, {2, 1.0, 0.01, 1}, {2, 1.0, 1e-4, 2}};
  for (const Case& k : cases) {
    const int rows = 6, cols = 7;
    Aquifer a(rows, cols, 2);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) {
        a.Grid("gw_k_x_1")[r][c] = 1e-4 * (1 + 0.3 * ((r * 7 + c * 3) % 5));
        a.Grid("gw_k_y_2")[r][c] = 2e-4 * (1 + 0.2 * ((r + c) % 3));
        a.Grid("[elevation_model]")[r][c] = 10 + 0.1 * c;
        a.Grid("gw_boundary_fix_q_1")[r][c] = 2e-7 * (1 + r % 2);
      }
    for (int r = 1; r <= rows; ++r) a.Grid("gw_boundary_fix_h_1")[r][1] = 8.0;
    a.Grid("gw_boundary_fix_h_1")[6][7] = 9.0;
    a.Grid("gw_k_x_1")[6][7] = a.Grid("gw_k_y_1")[6][7] = a.Grid("gw_k_x_1")[6][6] = a.Grid("gw_k_y_1")[5][7] = 0;
    a.Grid("gw_boundary_fix_h_2")[3][7] = 6.0;
    a.Fill("gw_kolmation_1", 1e-6);
    a.Fill("gw_storage_coeff_2", k.storage2);
    Section s;
    s.layers = 2;
    s.method = k.method;
    s.alpha = k.alpha;
    s.interval = 600;
    auto m = a.Make(s);
    EXPECT_EQ(a.Logged("the layers exchange no water"), k.method == 2) << a.console.str();
    for (int step = 0; step < 10; ++step) {
      a.Step(*m, k.substeps);
      for (int L = 1; L <= 2; ++L) {
        double sum = 0, leak = 0;
        for (int r = 1; r <= rows; ++r)
          for (int c = 1; c <= cols; ++c) {
            EXPECT_NEAR(m->layers[size_t(L)].bal[r][c], 0.0, 1e-9) << "layer " << L << " row " << r << " column " << c;
            sum += m->layers[size_t(L)].bal[r][c];
            leak += std::fabs(m->layers[size_t(L)].leak[r][c]);
          }
        EXPECT_NEAR(sum, 0.0, 1e-6) << "method " << k.method << " alpha " << k.alpha << " layer " << L << " step " << step;
        if (k.method == 2) {
          EXPECT_EQ(leak, 0.0) << "layer " << L;
        } else if (L == 1 && step > 0) {
          EXPECT_GT(leak, 0.0);
        }
      }
    }
  }
}

// Two confined layers that leak into each other and into nothing else (no lateral flow, the soil layer
// above them without leakage) are two reservoirs: their difference d = h3 - h2 falls by the water passed
// over s = S2 S3 / (S2 + S3), at the rate k · min(|d|, 1) (the driving difference is limited to 1 m), so by
// k / s each second while above 1 m, then as exp(-k t / s), towards their common head, which holds their
// water. Water seeping from an unconfined layer into a lower layer whose head lies below its top drains the
// upper one towards that top alone, as exp(-k t / Sy), both stores drained by the soil layer's Sy = 0.1.
// Every hour of the run, each one sub-step, lies on that curve, with storage coefficients down to 1e-6 and
// leakage fast enough (k = 1e-6 1/s, as a clogged layer of sand) to bring them together within seconds;
// taken from the heads at the start of each hour, a layer of 1e-5 swung by hundreds of metres and fell below
// its bottom.
TEST(GwflowStep, TwoLeakyLayersApproachTheirCommonHeadAsTheClosedForm) {
  struct Case {
    double S;   // of the lower layer; the upper one has four times as much
    double k;   // 1/s
    double h2, h3;  // start heads: layer 2 (top 5 m, bottom 0 m), layer 3 (top 0 m, bottom -5 m)
  };
  const double dt = 3600, Sy = 0.1;
  std::vector<Case> cases;
  for (double S : {1e-3, 1e-5, 1e-6}) {
    const double slow = 0.3 * 0.8 * S / dt;  // a third of the way in an hour
    cases.push_back({S, slow, 9.2, 8.4});     // downward, both confined
    cases.push_back({S, slow, 8.4, 9.2});     // upward
    cases.push_back({S, slow, 7.0, 9.5});     // 2.5 m: at 1 m's rate until 1 m is left
    cases.push_back({S, 1e-6, 9.2, 8.4});
    cases.push_back({S, 1e-6, 7.0, 9.5});
  }
  cases.push_back({1e-6, 0.3 * Sy / dt, 0.6, -3.0});  // seeping into the unfilled layer below
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "S " << k.S << " k " << k.k << " heads " << k.h2 << " " << k.h3);
    Aquifer a(2, 3, 3);
    for (int L = 1; L <= 3; ++L) {
      a.Fill("gw_k_x_" + std::to_string(L), 0);
      a.Fill("gw_k_y_" + std::to_string(L), 0);
    }
    a.Fill("gw_storage_coeff_2", 4 * k.S);
    a.Fill("gw_storage_coeff_3", k.S);
    a.Fill("gw_kolmation_2", k.k);
    Section s;
    s.layers = 3;
    auto m = a.Make(s);
    a.Fill("gw_head_2", k.h2);
    a.Fill("gw_head_3", k.h3);
    const double su = 4 * k.S, sl = k.S, ss = su * sl / (su + sl);
    const double common = (su * k.h2 + sl * k.h3) / (su + sl);
    for (int hour = 1; hour <= 8; ++hour) {
      a.Step(*m);
      const double t = hour * dt;
      double h2 = 0, h3 = 0;
      if (k.h3 < 0) {
        const double e = k.h2 * std::exp(-k.k * t / Sy);  // the upper head above the top at 0 m
        h2 = e;
        h3 = k.h3 + (k.h2 - e);
      } else {
        const double d0 = k.h3 - k.h2, over = std::fabs(d0) - 1;
        const double linear = over > 0 ? ss * over / k.k : 0;  // seconds at the full rate
        const double size = t <= linear ? std::fabs(d0) - k.k * t / ss : std::min(std::fabs(d0), 1.0) * std::exp(-k.k * (t - linear) / ss);
        const double d = d0 < 0 ? -size : size;
        h2 = common - sl * d / (su + sl);
        h3 = common + su * d / (su + sl);
      }
      // Within a millionth of the start difference, which the solution leaves of it where it vanishes.
      const double tolerance = 1e-6 * std::max(1.0, std::fabs(k.h3 - k.h2));
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 3; ++c) {
          ASSERT_NEAR(a.Grid("gw_head_2")[r][c], h2, tolerance) << "hour " << hour;
          ASSERT_NEAR(a.Grid("gw_head_3")[r][c], h3, tolerance) << "hour " << hour;
        }
    }
  }
}

// A confined layer of small storage under the soil layer, its start heads 3 m apart, on its own (no
// leakage, no boundary): its water only spreads out. Every head stays within the range of the
// start heads, the heads' mean (the layer's water, every cell alike) stays what it was, and the layer
// settles at that mean. The line solver takes the exchange across rows from the heads at the start of a
// pass, stable only while a pass is at most S / (2 T / dy²) long: 1e-3 / (2 * 5e-3 / 1e4) = 1000 s, so an
// hour takes 4 passes, and with a storage coefficient of 1e-5, 360 passes, which it reports once.
TEST(GwflowStep, AConfinedLayerOfSmallStorageStaysWithinItsStartHeads) {
  struct Case {
    int method;
    double storage;
    int passes;  // of the line solver per sub-step
  };
  for (const Case& k : {Case{1, 1e-3, 0}, Case{2, 1e-3, 4}, Case{2, 1e-5, 360}}) {
    const int rows = 7, cols = 9;
    Aquifer a(rows, cols, 2);
    a.Fill("gw_k_x_2", 1e-3);  // T = 5 m * 1e-3 m/s
    a.Fill("gw_k_y_2", 1e-3);
    a.Fill("gw_storage_coeff_2", k.storage);
    Section s;
    s.layers = 2;
    s.method = k.method;
    auto m = a.Make(s);
    // The layer's top lies at 5 m: heads from 6 to 9 m keep it confined.
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) a.Grid("gw_head_2")[r][c] = 6 + 0.3 * c + 0.2 * ((r * c) % 4);
    const std::vector<double> start = Values(a, "gw_head_2");
    const double low = *std::min_element(start.begin(), start.end());
    const double high = *std::max_element(start.begin(), start.end());
    double mean = 0;
    for (double h : start) mean += h / double(start.size());
    for (int step = 0; step < 48; ++step) {
      a.Step(*m);
      const std::vector<double> h = Values(a, "gw_head_2");
      double sum = 0;
      for (double v : h) {
        ASSERT_GE(v, low - 1e-9) << "method " << k.method << " S " << k.storage << " step " << step;
        ASSERT_LE(v, high + 1e-9) << "method " << k.method << " S " << k.storage << " step " << step;
        sum += v;
      }
      EXPECT_NEAR(sum / double(h.size()), mean, 1e-9 * mean) << "method " << k.method << " step " << step;
      if (k.method == 2) {
        EXPECT_EQ(m->iterations, k.passes);
      }
    }
    for (double v : Values(a, "gw_head_2")) EXPECT_NEAR(v, mean, 1e-3) << "method " << k.method << " S " << k.storage;
    EXPECT_EQ(a.Logged("the line solver splits the sub-step of layer 2 into 360 passes"), k.passes == 360)
        << a.console.str();
  }
}

// A well pumping Q from a confined layer (storage coefficient 1e-4, T = 2.5e-2 m²/s) inside a ring of fixed
// heads about 1000 m from it. Within hours (S L² / T = 4000 s) the drawdown is steady: both solvers give the
// same heads, and 400 and 800 m from the well the heads differ as Thiem's h(r2) - h(r1) = Q / (2 pi T)
// ln(r2 / r1), to 1 % (the grid of 100 m cells around the well). The line solver splits an hour into
// 3600 / (1e-4 / (2 * 2.5e-2 / 1e4)) = 180 passes here; in one it ran away.
TEST(GwflowStep, AThiemWellGivesTheSameHeadsWithBothSolvers) {
  const int n = 21, centre = 11;
  const double Q = 0.05, T = 5 * 5e-3;  // m³/s pumped, m²/s
  std::vector<std::vector<double>> heads;
  for (int method : {1, 2}) {
    Aquifer a(n, n, 2);
    a.Fill("gw_storage_coeff_2", 1e-4);
    a.Fill("gw_k_x_2", 5e-3);
    a.Fill("gw_k_y_2", 5e-3);
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= n; ++c)
        if (std::hypot(r - centre, c - centre) >= 9.5) a.Grid("gw_boundary_fix_h_2")[r][c] = 7;
    a.Grid("gw_boundary_fix_q_2")[centre][centre] = -Q / (100 * 100);
    Section s;
    s.layers = 2;
    s.method = method;
    s.maxiter = 20000;
    auto m = a.Make(s);
    for (int step = 0; step < 24; ++step) a.Step(*m);

    if (method == 2) {
      EXPECT_EQ(m->iterations, 180);
    }
    double** h = a.Grid("gw_head_2");
    EXPECT_GT(h[centre][centre], 5.01);  // the layer (top at 5 m) stays confined
    const double thiem = Q / (2 * M_PI * T) * std::log(800.0 / 400.0);
    EXPECT_NEAR(h[centre][centre + 8] - h[centre][centre + 4], thiem, 0.01 * thiem) << "method " << method;
    EXPECT_NEAR(h[centre - 8][centre] - h[centre - 4][centre], thiem, 0.01 * thiem) << "method " << method;
    heads.push_back(Values(a, "gw_head_2"));
  }
  for (size_t i = 0; i < heads[0].size(); ++i) EXPECT_NEAR(heads[1][i], heads[0][i], 1e-6) << i;
}

// A head that is no number (here put into the grid, as a broken table of the soil columns would bring it)
// ends the run with its cell, in either solver, before it reaches the soil columns as baseflow.
TEST(GwflowStep, AHeadThatIsNoNumberEndsTheRun) {
  for (int method : {1, 2}) {
    Aquifer a(2, 3, 2);
    Section s;
    s.layers = 2;
    s.method = method;
    auto m = a.Make(s);
    a.Step(*m);
    a.Grid("gw_head_2")[1][1] = std::nan("");
    EXPECT_EQ(a.CodeOf([&] { a.Step(*m); }), 136) << method;
    EXPECT_TRUE(a.Logged("FATAL: in modul groundwater_flow:\nthe hydraulic head of layer 2 at row 1, column 1 is no "
                         "finite number (nan) at 1.1.2000 1 h: the groundwater flow cannot be computed"))
        << method << a.console.str();
    for (double b : Values(a, "baseflow")) EXPECT_TRUE(std::isfinite(b)) << method;
  }
}

TEST(GwflowStep, OneThreadGivesTheSameHeadsAsFour) {
  const testutil::ScopedThreads restored(1);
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
      // A fixed head below the bottom of the columns in a corner so conductive that the cells around it
      // give all they hold, in an order that must not depend on the threads either.
      a.Grid("gw_boundary_fix_h_1")[2][11] = 0;
      for (int r = 1; r <= 3; ++r)
        for (int c = 8; c <= 11; ++c) a.Grid("gw_k_x_1")[r][c] = a.Grid("gw_k_y_1")[r][c] = 0.5;
      a.Grid("zonegrid")[9][11] = kNodata;
      a.Fill("gw_kolmation_1", 1e-6);
      a.Fill("gw_storage_coeff_2", 1e-4);  // the line solver takes several passes
      Section s;
      s.layers = 2;
      s.method = method;
      s.sor = 0;  // adaptive relaxation: its factor sum must not depend on the threads either
      s.maxiter = 7;
      auto m = a.Make(s);
      // A tracer, 1 mg/l in one corner of the soil layer.
      a.AddChloride(*m, 0);
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 5; ++c) a.Grid("concstor_tracer_1_layer_1_groundwater_flow")[r][c] = 1;
      for (int i = 0; i < 5; ++i) a.Step(*m, 2);
      std::vector<double> v = Values(a, "gw_head_1");
      for (const char* name : {"gw_head_2", "baseflow", "gw_balance1", "gw_flow_x_2", "gw_boundary_outflow",
                               "concstor_tracer_1_layer_1_groundwater_flow",
                               "concstor_tracer_1_layer_2_groundwater_flow", "concflux_tracer_1_groundwater_flow"}) {
        const std::vector<double> w = Values(a, name);
        v.insert(v.end(), w.begin(), w.end());
      }
      v.push_back(m->factorSum);
      // Drained, but never below the bottom of its column.
      EXPECT_GE(a.Grid("gw_head_1")[2][10], 5.0 - 1e-12) << "method " << method;
      EXPECT_LT(a.Grid("gw_head_1")[2][10], 5.2) << "method " << method;
      results.push_back(v);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i)
      EXPECT_EQ(std::memcmp(&results[0][i], &results[1][i], sizeof(double)), 0) << "method " << method << " value " << i;
  }
}

TEST(GwflowStep, NoWaterCrossesBetweenZonesWithFlowControlThree) {
  for (int method : {1, 2}) {
    Aquifer a(3, 6);
    a.zoneTable.push_back(ZoneRecord{0, 0, 2, 0.5, 0});
    a.s.zoneTable = a.zoneTable.data();  // the table may have moved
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
// like any other: the groundwater computes the cell and takes it (here a fixed inflow).
TEST(GwflowStep, AGlacierGridWithoutAGlacierModelHoldsNoCellBack) {
  Aquifer a(3, 4);
  a.Add("GlacierizedCells", 0)[2][2] = 1;
  a.Grid("gw_boundary_fix_q_1")[2][2] = 1e-6;
  Section s;
  auto m = a.Make(s);
  a.Step(*m);
  EXPECT_GT(a.Grid("gw_head_1")[2][2], 7);
  EXPECT_NE(m->layers[1].TX[2][1], 0);
  EXPECT_NE(m->layers[1].TY[1][2], 0);
}

// The lateral flow is solved before the columns give its water. A column that gives only half of what it
// was asked (as one whose roots took the rest of its water within its sub-step would) still owes the other
// half: the next sub-step counts it in "gw_baseflow_shortfall" and asks it again with the new exchange, so
// what the columns gave and still owe is what the model moved. A column that gives everything, or takes
// water, owes nothing.
TEST(GwflowStep, WhatAColumnDidNotGiveItStillOwes) {
  Aquifer a(1, 4);
  a.Grid("gw_boundary_fix_h_1")[1][1] = 5;  // an outlet 2 m below the table drains the strip
  Section s;
  auto m = a.Make(s);
  const double dtMm = m->SubstepSeconds() * 1000;
  a.Step(*m, 1, 0.5);
  std::vector<double> due(5, 0.0), given(5, 0.0);
  for (int c = 1; c <= 4; ++c) {
    due[size_t(c)] = a.Grid("baseflow")[1][c] * dtMm;
    given[size_t(c)] = a.Grid("baseflow_given")[1][c];
  }
  // The fixed head's column drains towards the head through the cell's own conductance: 2 m above it and a
  // saturated thickness of (2 + 0) / 2 m, 4 x 1 m x 1e-4 m/s x (2 / 100²) = 8e-8 per second.
  auto ownColumn = [&](double table) {  // m of water in an hour
    const double c = 4 * (table - 5) / 2 * 1e-4 * 2 / (100 * 100);
    return 0.1 * (table - 5) * -std::expm1(-c * 3600 / 0.1);
  };
  EXPECT_NEAR(due[1], ownColumn(7) * 1000, 1e-9);
  EXPECT_GT(due[2], 0.0);
  const double table = 10 + a.Grid("groundwater_distance")[1][1];  // where the half it gave left the column
  a.Step(*m, 1, 1.0);
  double** shortfall = a.Grid("gw_baseflow_shortfall");
  ASSERT_NE(shortfall, nullptr);
  const auto& l = m->layers[1];
  double moved = 0, accounted = 0;
  for (int c = 1; c <= 4; ++c) {
    EXPECT_NEAR(shortfall[1][c], due[size_t(c)] / 2, 1e-9) << c;
    moved += due[size_t(c)];
    accounted += given[size_t(c)] + shortfall[1][c];
    // Asked again: the exchange of this sub-step and what the column owes.
    const double exchange =
        c == 1 ? ownColumn(table) * 1000 : (l.h0[1][c] - l.h[1][c]) * l.S[1][c] * 1000;
    EXPECT_NEAR(a.Grid("baseflow")[1][c] * dtMm, exchange + shortfall[1][c], 1e-9) << c;
  }
  EXPECT_NEAR(accounted, moved, 1e-9);
  EXPECT_FALSE(a.Logged("could not give")) << a.console.str();
  a.Step(*m, 1, 1.0);
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(shortfall[1][c], 0.0) << c;
}

// A strip of columns 2 m above their bottom (5 m below the ground) drained by a fixed head, with both
// solvers, 1 hour of a conductivity of 0.1 m/s: unlimited, the flow would take several metres of water out
// of the cell beside the fixed head. A cell gives no more than its column holds and what flows into it:
// the cell beside the fixed head ends at its bottom, no free head falls below it, and the fixed head takes
// what the columns gave, its own column's included, which drains no lower than its bottom even where the
// fixed head lies below it (the set-up says so). The water the columns hold falls by what left through the
// fixed head, every cell's balance is 0, and the drained cell passes nothing on in the next step until the
// water of its neighbour has filled it again. A fixed head within the
// column meets its neighbour with the transmissivity of the fixed head's saturated thickness, not that of its
// column (drained here), and its column takes water from it.
TEST(GwflowStep, AColumnGivesNoMoreThanItHolds) {
  struct Case {
    int method;
    double fixedHead;  // m; the bottom lies at 5 m
  };
  for (const Case& k : {Case{1, 0.0}, Case{2, 0.0}, Case{1, 6.5}, Case{2, 6.5}}) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << " fixed head " << k.fixedHead);
    const int cols = 4;
    Aquifer a(1, cols);
    a.Fill("gw_k_x_1", 0.1);
    a.Fill("gw_k_y_1", 0.1);
    a.Grid("gw_boundary_fix_h_1")[1][1] = k.fixedHead;
    a.Grid("groundwater_distance")[1][1] = -5;  // the fixed head's column drained
    Section s;
    s.method = k.method;
    auto m = a.Make(s);
    EXPECT_EQ(a.Logged("groundwater_flow: the fixed head of layer 1 (gw_boundary_fix_h_1, m above sea "
                       "level) lies below the layer's bottom at 1 cells, the first at row 1, column 1: 0 m, bottom "
                       "at 5 m; the layer drains there no lower than its bottom"),
              k.fixedHead < 5)
        << a.console.str();
    const auto& l = m->layers[1];
    double** boundary = a.Grid("gw_boundary_outflow");
    double** gd = a.Grid("groundwater_distance");
    auto water = [&] {  // mm over the strip's cells, above the bottom
      double w = 0;
      for (int c = 1; c <= cols; ++c) w += 0.1 * (gd[1][c] + 5) * 1000;
      return w;
    };
    for (int step = 0; step < 2; ++step) {
      const double before = water();
      a.Step(*m);
      double crossed = 0;
      for (int c = 1; c <= cols; ++c) {
        crossed += boundary[1][c];
        EXPECT_NEAR(l.bal[1][c], 0.0, 1e-9) << c;
        if (c > 1) {
          EXPECT_GE(l.h[1][c], 5.0 - 1e-12) << c;
        }
      }
      EXPECT_NEAR(water() - before, -crossed, 1e-9) << "step " << step;
      if (k.fixedHead < 5) {
        if (step == 0) {
          EXPECT_NEAR(l.h[1][2], 5.0, 1e-12);
          EXPECT_NEAR(a.Grid("baseflow_given")[1][1], 0.0, 1e-12);  // a drained column gives nothing
          EXPECT_GT(crossed, 0.1 * 2 * 1000);
        } else {
          // At its bottom it has no saturated thickness to pass water on, until its neighbour has filled it.
          EXPECT_NEAR(crossed, 0.0, 1e-9);
          EXPECT_GT(l.h[1][2], 5.0);
        }
      } else if (step == 0) {
        // The face at the start of the step: the fixed head 1.5 m and its neighbour 2 m above the bottom.
        EXPECT_NEAR(l.TX[1][1], 2 * (1.5 * 0.1) * (2 * 0.1) / (1.5 * 0.1 + 2 * 0.1), 1e-15);
        // Its column fills towards the fixed head through the cell's own conductance, 4 x (0 + 1.5) / 2 m x 0.1
        // m/s x (2 / 100²) = 6e-5 per second: an hour brings it within 1.5 x exp(-6e-5 x 3600 / 0.1) m of it.
        EXPECT_NEAR(a.Grid("baseflow_given")[1][1], -0.1 * 1.5 * -std::expm1(-6e-5 * 3600 / 0.1) * 1000, 1e-9);
      }
    }
  }
}

// The line solver moves water along a row with the heads it solves for and across rows with the heads at the
// start of the pass, and the relaxation with the end heads: two cells 1 m apart, side by side or one above
// the other, confined (heads above the top, transmissivity 5 m times 1e-4 m/s), one pass of an hour. The
// difference of their heads, which keep their mean, shrinks by 1 / (1 + 2 x) where it is implicit and to
// 1 - 2 x across rows of the line solver, x = T dt / (S A) = 5e-4 * 3600 / (0.1 * 1e4); each balance grid
// books the very flow that moved the heads: 0 in every cell.
TEST(GwflowStep, TheBalanceGridBooksTheFlowTheSolverMoved) {
  struct Case {
    int method, rows, cols;
    bool implicit;
  };
  const double x = 5e-4 * 3600 / (0.1 * 1e4);
  for (const Case& k : {Case{1, 1, 2, true}, Case{1, 2, 1, true}, Case{2, 1, 2, true}, Case{2, 2, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << " " << k.rows << " x " << k.cols);
    Aquifer a(k.rows, k.cols);
    a.Grid("groundwater_distance")[1][1] = 2;
    a.Grid("groundwater_distance")[k.rows][k.cols] = 1;
    Section s;
    s.method = k.method;
    auto m = a.Make(s);
    a.Step(*m);
    double** h = a.Grid("gw_head_1");
    const double factor = k.implicit ? 1 / (1 + 2 * x) : 1 - 2 * x;
    EXPECT_NEAR(h[1][1] - h[k.rows][k.cols], factor, 1e-10);
    EXPECT_NEAR(h[1][1] + h[k.rows][k.cols], 23, 1e-10);
    for (int r = 1; r <= k.rows; ++r)
      for (int c = 1; c <= k.cols; ++c) EXPECT_NEAR(a.Grid("gw_balance1")[r][c], 0.0, 1e-9);
  }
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
                  // (m below the ground, as the snow model writes it: 0 frozen to the top)
    double value, expected;  // m; transmissivity, m²/s
  };
  for (const Case& k : {Case{true, 2.0, (7 - 10 + 5 - 2 * 0.5) * 1e-4}, Case{true, kNodata, (7 - 10 + 5) * 1e-4},
                        Case{false, 4.0, (7 - 10 + 4) * 1e-4}, Case{false, 6.0, (7 - 10 + 5) * 1e-4},
                        Case{false, 0.0, 0.0}}) {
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
