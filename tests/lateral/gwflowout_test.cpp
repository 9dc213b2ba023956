// Groundwater outputs: the control point file, tracers and the line solver's unconnected cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gwfixture.h"
#include "testutil.h"

namespace {

using gwtest::Aquifer;
using gwtest::Section;

TEST(GwflowOutput, ControlPointFileHoldsTheHeadsAroundThePointPerSubstep) {
  Aquifer a(3, 4, 2);
  Section s;
  s.layers = 2;
  s.controlPoint = "1 2";
  s.controlFile = "cp.txt";
  a.Fill("gw_boundary_fix_q_1", 1e-7);
  auto m = a.Make(s);
  EXPECT_EQ(m->controlCapacity, 2097152 / (2 * 6 * 8 + 40));
  for (int i = 0; i < 3; ++i) a.Step(*m, 2);
  m->FlushStatistics();
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(a.dir.file("cp.txt")));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "YY\tMM\tDD\tHH\tcontrol_point_fluxes[1][2][lr: 1, 1]\t[lr: 1, 2]\t[lr: 1, 3]\t[lr: 1, 4]\t[lr: 1, up]\t"
            "[lr: 1, down]\t[lr: 2, 1]\t[lr: 2, 2]\t[lr: 2, 3]\t[lr: 2, 4]\t[lr: 2, up]\t[lr: 2, down]\t");
  double** h1 = a.Grid("gw_head_1");
  double** h2 = a.Grid("gw_head_2");
  // The record holds the rate of the sub-step (m/s).
  const double rate = a.Grid("baseflow")[1][2];
  char expected[400];
  std::snprintf(expected, sizeof expected, "2000\t1\t1\t1\t%g\t-8888\t%g\t%g\t%g\t%g\t%g\t-8888\t%g\t%g\t%g\t%g", h1[1][2],
                h1[1][3], h1[2][2], h1[1][1], rate, h2[1][2], h2[1][3], h2[2][2], h2[1][1], rate);
  EXPECT_EQ(lines[6], expected);
  // 4 + 12 columns; the header ends with a tab.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 15) << lines[i];
  EXPECT_TRUE(a.Logged("write " + a.dir.file("cp.txt") + "(" + std::to_string(136 * 6) + " of 2097152 buffer-bytes)"));
  // Records are written once: a second flush and the end of the run add nothing.
  m->FlushStatistics();
  m->DeleteModule();
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(a.dir.file("cp.txt"))).size(), 7u);
}

TEST(GwflowOutput, NoControlPointNoFileAndTenLayersFillTheBufferAt4032Records) {
  Aquifer a(2, 2);
  auto m = a.Make(Section());
  EXPECT_EQ(m->controlCapacity, 0);
  a.Step(*m);
  m->FlushStatistics();
  EXPECT_FALSE(std::ifstream(a.dir.file("cp.txt")).good());
  EXPECT_EQ(2097152 / (10 * 6 * 8 + 40), 4032);
}

TEST(GwflowOutput, TracerMixesWithTheWaterThatFlowsIn) {
  Aquifer a(1, 3);
  a.Fill("gw_boundary_fix_q_1", kNodata);
  a.Grid("gw_boundary_fix_h_1")[1][1] = 8;  // a fixed head drains into its neighbours
  Section s;
  auto m = a.Make(s);
  a.AddChloride(*m, 2.0);
  double** conc = a.Grid("concstor_tracer_1_layer_1_groundwater_flow");
  ASSERT_NE(conc, nullptr);
  EXPECT_EQ(m->gwTracers[1].layers[1].fileName, a.dir.path() + "/cl_1grou.asc");
  // The concentration of the stored water, for a non-evaporating tracer as for an evaporating one: not
  // an amount that depends on the thickness and the storage coefficient.
  EXPECT_DOUBLE_EQ(conc[1][2], 2.0);
  conc[1][1] = 0;  // the fixed head brings clean water
  a.Step(*m);
  // Column 2 is diluted by the clean water of the fixed head and passes its water on to column 3 at the
  // concentration it mixed to, which dilutes column 3 far less.
  EXPECT_GT(conc[1][2], 0.0);
  EXPECT_LT(conc[1][2], conc[1][3]);
  EXPECT_LT(conc[1][3], 2.0);
  m->ReleaseTracers();
  EXPECT_EQ(a.Index("concstor_tracer_1_layer_1_groundwater_flow"), 0);
}

// Two layers as under the example basin: the soil layer over a confined layer of small storage (1e-3,
// 2.4 m: 24 m³ of water in a cell of 100 m) joined by a leakage coefficient of 1e-5 1/s, which brings
// the two to their common head within the hour. Clean water lies over half the basin, water of 10 mg/l over the other,
// 5 mg/l in the lower layer. Every mixed concentration stays within 0 to 10 (to round-off), and in every
// sub-step the tracer the layers hold (concentration times the water a cell holds) is what they held before: the
// basin has no boundary, so nothing enters or leaves.
TEST(GwflowOutput, TracerOfTwoLayersStaysWithinItsConcentrationsAndKeepsItsMass) {
  const int rows = 4, cols = 6;
  Aquifer a(rows, cols, 2);
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) a.Grid("groundwater_distance")[r][c] = -1 - 0.5 * ((r * 3 + c * 2) % 5);
  a.Fill("aquifer_thickness_2", 2.4);
  a.Fill("gw_storage_coeff_2", 1e-3);
  a.Fill("gw_kolmation_1", 1e-5);
  Section s;
  s.layers = 2;
  auto m = a.Make(s);
  a.AddChloride(*m, 0.0);
  double** conc[3] = {nullptr, a.Grid("concstor_tracer_1_layer_1_groundwater_flow"),
                      a.Grid("concstor_tracer_1_layer_2_groundwater_flow")};
  double** mixing = a.Grid("concflux_tracer_1_groundwater_flow");
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) {
      a.Grid("gw_head_2")[r][c] = 6 + 0.4 * ((r + 2 * c) % 4);  // the lower layer's top lies at 5 m
      conc[1][r][c] = c <= 3 ? 10 : 0;
      conc[2][r][c] = 5;
    }
  const double A = 100 * 100;
  for (int step = 0; step < 12; ++step) {
    std::vector<double> before[3];
    for (int L = 1; L <= 2; ++L)
      for (int r = 1; r <= rows; ++r) before[L].insert(before[L].end(), conc[L][r] + 1, conc[L][r] + cols + 1);
    a.Step(*m);
    double held = 0, holds = 0;
    for (int L = 1; L <= 2; ++L) {
      const auto& l = m->layers[size_t(L)];
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) {
          const double h0 = l.h0[r][c], top = l.top[r][c];
          // Layer 2 drains by the soil layer's storage coefficient below its top, by its own above.
          const double water = A * (L == 1 ? l.S[r][c] * std::max(0.0, h0 < top ? h0 - top + l.D[r][c] : l.D[r][c])
                                           : gwflow::LayerWater(h0, top, l.D[r][c], 0.1, l.S[r][c]));
          held += before[L][size_t((r - 1) * cols + c - 1)] * water;
          holds += conc[L][r][c] * m->mixVolumes[size_t(L)][r][c];
          ASSERT_GE(conc[L][r][c], 0.0) << "layer " << L << " row " << r << " column " << c << " step " << step;
          ASSERT_LE(conc[L][r][c], 10.0 * (1 + 1e-14)) << "layer " << L << " row " << r << " column " << c << " step " << step;
        }
    }
    // The mixing grid shows the lowest layer's mixed concentrations.
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c)
        ASSERT_EQ(mixing[r][c], conc[2][r][c]) << "row " << r << " column " << c << " step " << step;
    EXPECT_NEAR(holds, held, 1e-9 * held) << "step " << step;
  }
  // The leakage did move water through the small store of the lower layer, a good part of what it holds.
  EXPECT_GT(std::fabs(m->layers[1].leak[2][2]) * A * 3600, 0.1 * 1e-3 * 2.4 * A);
}

TEST(GwflowOutput, LineSolverLetsAnUnconnectedCellFillByItsInflow) {
  Aquifer a(1, 3);
  a.Fill("gw_k_x_1", 0);
  a.Fill("gw_k_y_1", 0);
  a.Grid("gw_boundary_fix_q_1")[1][2] = 1e-6;
  Section s;
  s.method = 2;
  auto m = a.Make(s);
  a.Step(*m);
  EXPECT_DOUBLE_EQ(a.Grid("gw_head_1")[1][2], 7 + 1e-6 * 3600 / 0.1);
  EXPECT_DOUBLE_EQ(a.Grid("gw_head_1")[1][1], 7);
  // The rise is exactly the inflow: nothing is left over in the balance (3.6 mm of inflow).
  EXPECT_NEAR(a.Grid("gw_balance1")[1][2], 0.0, 1e-9);
  EXPECT_EQ(a.Grid("gw_balance1")[1][1], 0.0);
}

// Two layers of one cell, no lateral flow: the upper layer (storage 0.1) seeps into the confined lower one
// (storage 0.01, 5 m thick, its head 0.5 m below the table), within one sub-step all but to their common
// head: 0.5 m · 0.1 · 0.01 / 0.11 = 0.04545 m of water per square metre (at 0.5 m of difference
// throughout, 0.05 m, the lower head rose 5 m, 4.5 m above the table). The lower layer's tracer mixes the
// water it holds, 5 m drained by the soil layer's storage coefficient and 1.5 m of head above its top by its
// own (0.1 * 5 + 0.01 * 1.5 = 0.515 m), with the clean seepage.
TEST(GwflowOutput, TracerOfEveryLayerMixesWithTheWaterItsOwnStorageHolds) {
  Aquifer a(1, 1, 2);
  for (const char* name : {"gw_k_x_1", "gw_k_y_1", "gw_k_x_2", "gw_k_y_2"}) a.Fill(name, 0);
  a.Fill("gw_storage_coeff_2", 0.01);
  const double dt = 3600, K = 0.1 / dt;
  const double s2 = 0.1 * 0.01 / 0.11, seeped = 0.5 * s2 * -std::expm1(-K * dt / s2);  // m
  a.Fill("gw_kolmation_1", K);
  Section s;
  s.layers = 2;
  auto m = a.Make(s);
  a.AddChloride(*m, 0.0);
  double** c1 = a.Grid("concstor_tracer_1_layer_1_groundwater_flow");
  double** c2 = a.Grid("concstor_tracer_1_layer_2_groundwater_flow");
  c1[1][1] = 0;
  c2[1][1] = 1;
  a.Grid("gw_head_2")[1][1] = 6.5;  // top of layer 2 at 5 m: confined, 0.5 m below the table of layer 1
  a.Step(*m);
  EXPECT_NEAR(m->layers[1].leak[1][1] * dt, -seeped, 1e-12);
  EXPECT_NEAR(a.Grid("gw_head_2")[1][1], 6.5 + seeped / 0.01, 1e-9);
  EXPECT_NEAR(a.Grid("gw_head_1")[1][1], 7 - seeped / 0.1, 1e-9);
  EXPECT_NEAR(c2[1][1], 0.515 / (0.515 + seeped), 1e-10);
  EXPECT_EQ(c1[1][1], 0.0);
}

}  // namespace
