// The physics of the TOPMODEL-type soil model and of the infiltration-excess model, called with hand-made
// states: hand-computed cells and subbasins, the rules at their thresholds, and a water balance of one cell
// that closes for any state.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "topmodel/topmodel_kernels.h"

using namespace topmodel;

namespace {

SubbasinParameters Parameters() {
  SubbasinParameters p;
  p.m = 10;  // mm
  p.Kkorr = 1;
  p.kElsQD = 120;
  p.SHmax = 5;
  p.kQI = 0.5;
  p.kElsQBB = 60;
  p.alpha = 0.1;
  p.Pgrenz = 4;
  p.Rrueck = 0.5;
  p.QDsnow = 0.3;
  return p;
}

// The water of a cell that this model keeps: the saturated zone counts as minus its deficit, the inactive
// storage as minus its deficit (its capacity moves with the water table).
double CellWater(const SoilCellState& s, double nFK) {
  return s.SUZ + s.SIF + s.SB * nFK - (1.0 - s.SBia) * s.nFKia - s.SD;
}

}  // namespace

TEST(TopmodelKernels, ParameterConversions) {
  struct Case {
    double value, expected;
  };
  // Storage constants in hours become minutes; anything below 0.001 h is one hour.
  for (const Case& c : {Case{0, 60}, Case{0.0009, 60}, Case{0.001, 0.06}, Case{0.5, 30}, Case{2, 120}})
    EXPECT_DOUBLE_EQ(StorageConstantMinutes(c.value), c.expected) << c.value;
  EXPECT_DOUBLE_EQ(InterflowFactor(60, 120), std::exp(-0.5));
  EXPECT_DOUBLE_EQ(ThresholdPerStep(2, 15), 2 * std::pow(0.25, 0.6));
  EXPECT_DOUBLE_EQ(ThresholdPerStep(2, 60), 2);
  // Q0 = dt * 6e7 * Tkorr * exp(-TImean): 60 * 6e7 * 1e-5 * exp(-6) = 36000 exp(-6).
  EXPECT_NEAR(BaseFlowAtZeroDeficit(60, 1e-5, 6), 36000 * std::exp(-6.0), 1e-10);
  EXPECT_EQ(BaseFlowAtZeroDeficit(60, 0, 6), 0.0);
  // Flow times in seconds to zones of 60-minute steps; a cell at the outlet arrives within the step.
  for (const Case& c : {Case{3600, 1}, Case{3601, 2}, Case{7200, 2}, Case{1, 1}, Case{0, 1}})
    EXPECT_EQ(FlowTimeZone(c.value, 60), c.expected) << c.value;
}

// One cell through every rule of the step, each number worked out by hand:
// SD = 30 - (-10) = 40; SDsat = 0.1 * 1000 * 1 * 0.5 = 50.
// Reinfiltration: r = 2 / 5 = 0.4, free = 0.5 * 100 = 50, x = 2 * 0.4 * 0.5 = 0.4: SIF 1.6, SB 0.504.
// Case B (SDsat > SD > 0.1): SSPneu = 1 - 40/50 = 0.2 > SSP 0, c = 0, kapillarflow = 0.2 * 49.6 = 9.92:
// SD 49.92, SB 0.6032. Input 6 > Pgrenz 4: SB 0.6432, SUZ 3 + 2 = 5. No overflow; SUZ 5 < SD - SHmax.
// QI = 0.5 * 1.6 = 0.8, SIF 0.8; QD 0. QV = 20 exp(-4.992) = 0.135841335, SUZ 4.864158665.
// Method 2: qbb = 0.1 exp(-4.992).
TEST(TopmodelKernels, HandComputedCell) {
  const SubbasinParameters p = Parameters();
  SoilCellInput in;
  in.nFK = 100;
  in.KS = 20;
  in.TIoffset = -10;
  in.d = 0.1;
  in.RD = 1;
  SoilCellState s;
  s.SUZ = 3;
  s.SIF = 2;
  s.SB = 0.5;
  s.SBold = 0.5;
  s.SBia = 1;
  s.nFKia = 0;
  s.SSP = 0;
  double IN = 6;
  SoilCellFlows f;
  ASSERT_TRUE(SoilCellStep(p, true, 30, in, IN, s, f, nullptr));
  EXPECT_NEAR(s.SSP, 0.2, 1e-15);
  EXPECT_NEAR(s.SD, 49.92, 1e-12);
  EXPECT_NEAR(s.SB, 0.6432, 1e-15);
  EXPECT_NEAR(s.SBold, 0.6432, 1e-15);
  EXPECT_NEAR(s.SIF, 0.8, 1e-15);
  EXPECT_NEAR(f.QI, 0.8, 1e-15);
  EXPECT_EQ(f.QD, 0.0);
  EXPECT_NEAR(f.QV, 0.13584133531010767, 1e-14);
  EXPECT_NEAR(s.SUZ, 4.864158664689892, 1e-13);
  EXPECT_NEAR(f.qbb, 0.0006792066765505384, 1e-16);
  EXPECT_EQ(IN, 6.0);
}

// The three states of the saturated partition, and the water table taking back part of the inactive
// storage (case A) or all of it (cases B and C).
TEST(TopmodelKernels, SaturatedPartitionCases) {
  SubbasinParameters p = Parameters();
  p.SHmax = 0;  // no reinfiltration, so the partition alone moves water
  p.kQI = 1;
  SoilCellInput in;
  in.nFK = 100;
  in.d = 0.1;
  in.RD = 1;  // SDsat = 50
  struct Case {
    const char* what;
    double SDmean, SB, SBold, SBia, nFKia, SSP;
    double SD, SBafter, nFKiaAfter, SBiaAfter, SSPafter;
  };
  const Case cases[] = {
      // A: SD 60 >= SDsat, SSPneu = -0.2; lim = 1 - 150/100 = -0.5 < SSPneu: the deficit of the inactive
      // part the table left, (1 - 0.6) * (150 - 20) = 52, moves to the saturated zone; nFKia = 20.
      {"A, table below the inactive storage", 60, 0.5, 0.5, 0.6, 150, 0.3, 112, 0.5, 20, 0.6, -0.2},
      // A without a change: lim = 1 - 30/100 = 0.7 > -0.2.
      {"A, inactive storage above the table", 60, 0.5, 0.5, 0.6, 30, 0.3, 60, 0.5, 30, 0.6, -0.2},
      // B with a rising table: SSPneu 0.2 > SSP 0.1; c = 0.1 * 100 * (0.6 - 0.5) = 1;
      // kapillarflow = 0.1 * (50 - 1) / 0.9 + 1 = 6.4444; then the inactive deficit 0.4 * 30 = 12.
      {"B, rising table", 40, 0.5, 0.6, 0.6, 30, 0.1, 40 + 4.9 / 0.9 + 1 + 12, 0.5 + (4.9 / 0.9 + 1) / 100, 0, 1,
       0.2},
      // B with a falling table: SSPneu 0.2 < SSP 0.5; kapillarflow = 100 * 0.2 * 0.1 = 2.
      {"B, falling table", 40, 0.5, 0.6, 1, 0, 0.5, 42, 0.52, 0, 1, 0.2},
      // C: SD 0.1 is saturated: the root zone fills from below, kapillarflow = 50.
      {"C, saturated", 0.1, 0.5, 0.5, 1, 0, 0.3, 50.1, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SoilCellState s;
    s.SB = c.SB;
    s.SBold = c.SBold;
    s.SBia = c.SBia;
    s.nFKia = c.nFKia;
    s.SSP = c.SSP;
    double IN = 0;
    SoilCellFlows f;
    ASSERT_TRUE(SoilCellStep(p, false, c.SDmean, in, IN, s, f, nullptr)) << c.what;
    EXPECT_NEAR(s.SD, c.SD, 1e-12) << c.what;
    EXPECT_NEAR(s.SB, c.SBafter, 1e-14) << c.what;
    EXPECT_NEAR(s.nFKia, c.nFKiaAfter, 1e-12) << c.what;
    EXPECT_NEAR(s.SBia, c.SBiaAfter, 1e-14) << c.what;
    EXPECT_NEAR(s.SSP, c.SSPafter, 1e-14) << c.what;
  }
}

// The thresholds of the input path: macropores, snow direct flow, overflow of the root zone, the
// interflow capacity.
TEST(TopmodelKernels, InputPathThresholds) {
  SubbasinParameters p = Parameters();
  p.Kkorr = 0;  // no drainage
  SoilCellInput in;
  in.nFK = 100;
  in.d = 0.1;
  in.RD = 1;
  // SD 500 far below SDsat 50 (case A without a change): no capillary flux.
  auto run = [&](const SubbasinParameters& pp, const SoilCellInput& ii, SoilCellState s, double IN) {
    SoilCellFlows f;
    EXPECT_TRUE(SoilCellStep(pp, false, 500, ii, IN, s, f, nullptr));
    struct Out {
      SoilCellState s;
      SoilCellFlows f;
      double IN;
    };
    return Out{s, f, IN};
  };
  SoilCellState base;
  base.SB = 0.5;
  base.SBia = 1;
  base.nFKia = 0;

  // Input equal to Pgrenz goes wholly into the root zone, anything above to the drainage storage.
  auto a = run(p, in, base, 4);
  EXPECT_DOUBLE_EQ(a.s.SB, 0.54);
  EXPECT_EQ(a.s.SUZ, 0.0);
  auto b = run(p, in, base, 5);
  EXPECT_DOUBLE_EQ(b.s.SB, 0.54);
  EXPECT_DOUBLE_EQ(b.s.SUZ, 1.0);

  // 10 mm of solid snow is not enough for snow direct flow; more is: 30 % of the input runs off.
  SoilCellInput snow = in;
  snow.underSnow = true;
  auto c = run(p, snow, base, 4);
  EXPECT_DOUBLE_EQ(c.f.qs, 1.2);
  EXPECT_DOUBLE_EQ(c.f.QD, 1.2);
  EXPECT_DOUBLE_EQ(c.IN, 2.8);
  EXPECT_DOUBLE_EQ(c.s.SB, 0.528);

  // Overflow of a full root zone: with nFKia below 1 mm to the drainage storage; with nFKia of 20 mm
  // into the inactive storage first, and what that cannot hold to the drainage storage.
  SoilCellState full = base;
  full.SB = 0.98;
  SubbasinParameters wide = p;
  wide.Pgrenz = 100;
  auto d = run(wide, in, full, 7);
  EXPECT_EQ(d.s.SB, 1.0);
  EXPECT_NEAR(d.s.SUZ, 5, 1e-12);
  full.nFKia = 20;
  full.SBia = 0.9;
  auto e = run(wide, in, full, 7);  // 5 mm excess: SBia 0.9 + 5/20 = 1.15 -> 3 mm to SUZ, nFKia 0
  EXPECT_EQ(e.s.SB, 1.0);
  EXPECT_EQ(e.s.SBia, 1.0);
  EXPECT_EQ(e.s.nFKia, 0.0);
  EXPECT_NEAR(e.s.SUZ, 3, 1e-12);
  full.SBia = 0.5;
  auto g = run(wide, in, full, 7);  // SBia 0.5 + 0.25
  EXPECT_NEAR(g.s.SBia, 0.75, 1e-14);
  EXPECT_EQ(g.s.nFKia, 20.0);
  EXPECT_NEAR(g.s.SUZ, 0, 1e-12);

  // A drainage storage above SD - SHmax spills into the interflow storage, whose overflow is direct flow.
  SoilCellState wet = base;
  wet.SUZ = 20;
  wet.SIF = 4;
  SoilCellInput near = in;
  near.TIoffset = 490;  // SD = 10
  SubbasinParameters noReinfiltration = p;
  noReinfiltration.Rrueck = 0;
  auto h = run(noReinfiltration, near, wet, 0);
  // SUZ limited to 10 - 5 = 5; SIF 4 + 15 = 19 -> QD 14, SIF 5 -> QI 2.5.
  EXPECT_DOUBLE_EQ(h.s.SUZ, 5);
  EXPECT_DOUBLE_EQ(h.f.QD, 14);
  EXPECT_DOUBLE_EQ(h.f.QI, 2.5);
  // An interflow capacity of 0.001 mm or less takes no reinfiltration but still spills.
  SubbasinParameters tiny = p;
  tiny.SHmax = 0.001;
  tiny.Rrueck = 0.5;
  SoilCellState small = base;
  small.SIF = 2;
  auto k = run(tiny, in, small, 0);
  EXPECT_NEAR(k.f.QD, 2 - 0.001, 1e-15);
  EXPECT_DOUBLE_EQ(k.s.SB, 0.5);
}

// A root zone without capacity (no roots) takes nothing: its share of the input overflows, and no rule
// divides by its capacity.
TEST(TopmodelKernels, RootZoneWithoutCapacity) {
  const SubbasinParameters p = Parameters();
  SoilCellInput in;
  in.nFK = 0;
  in.KS = 1;
  in.d = 0.1;
  in.RD = 1;  // SDsat 50: a saturated (C) and a rising (B) water table
  for (double SDmean : {0.05, 40.0, 80.0}) {
    SoilCellState s;
    s.SB = 0.5;
    s.SBold = 0.5;
    s.SIF = 0;
    double IN = 3;
    SoilCellFlows f;
    ASSERT_TRUE(SoilCellStep(p, false, SDmean, in, IN, s, f, nullptr));
    EXPECT_EQ(s.SB, 0.5) << SDmean;
    EXPECT_TRUE(std::isfinite(s.SD) && std::isfinite(s.SUZ) && std::isfinite(s.SIF)) << SDmean;
    EXPECT_NEAR(s.SUZ + s.SIF + f.QD + f.QI + f.QV, 3, 1e-12) << SDmean;
  }
}

// Whatever the state, what enters a cell (input and infiltration excess) leaves it as runoff or vertical
// drainage or stays in its storages, the saturated zone and the inactive storage counted by their deficits.
TEST(TopmodelKernels, CellWaterBalanceClosesForAnyState) {
  std::mt19937 rng(20240611);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int i = 0; i < 20000; ++i) {
    SubbasinParameters p;
    p.m = u(5, 50);
    p.Kkorr = u(0, 2);
    p.SHmax = i % 7 == 0 ? 0 : u(0.5, 20);
    p.kQI = u(0.1, 1);
    p.alpha = u(0, 1);
    p.Pgrenz = u(0, 10);
    p.Rrueck = u(0, 1);
    p.QDsnow = u(0, 1);
    SoilCellInput in;
    in.nFK = i % 11 == 0 ? 0 : u(1, 200);
    in.KS = u(0, 20);
    in.TIoffset = u(-30, 30);
    in.d = u(0, 0.3);
    in.RD = i % 13 == 0 ? 0 : u(0.1, 2);
    in.underSnow = i % 3 == 0;
    in.infiltrationExcess = i % 5 == 0 ? u(0, 5) : 0;
    SoilCellState s;
    s.SB = u(0, 1);
    s.SBold = u(s.SB, 1);
    s.SBia = i % 2 ? 1 : u(0, 1);
    s.nFKia = i % 2 ? 0 : u(0, 200);
    s.SSP = u(0, 0.99);
    s.SIF = u(0, 10);
    s.SUZ = u(0, 20);
    const double SDmean = i % 4 == 0 ? u(-5, 1) : u(0, 150);
    double IN = u(0, 30);
    const double input = IN + in.infiltrationExcess;
    SoilCellState before = s;
    before.SD = SDmean - in.TIoffset;
    SoilCellFlows f;
    ASSERT_TRUE(SoilCellStep(p, true, SDmean, in, IN, s, f, nullptr));
    const double stored = CellWater(s, in.nFK) - CellWater(before, in.nFK);
    const double scale = 1 + std::fabs(input) + std::fabs(before.SD) + in.nFK + before.nFKia;
    ASSERT_NEAR(input, f.QD + f.QI + f.QV + stored, 1e-12 * scale) << "case " << i;
    ASSERT_NEAR(IN + f.qs, input - in.infiltrationExcess, 1e-12 * scale) << "case " << i;
    ASSERT_GE(f.QV, -1e-15 * scale) << "case " << i;
  }
}

// QD = (1 - e^-0.5) * 3 + e^-0.5 * 1; QB = 2 e^-2 from the deficit the step started with;
// QBB = (1 - e^-1) * 0.2 + e^-1 * 0.5; SDmean = 22 + QB - 0.4 + 0.2.
TEST(TopmodelKernels, HandComputedSubbasin) {
  SubbasinParameters p = Parameters();
  p.Q0 = 2;
  SubbasinMeans means;
  means.QDin = 3;
  means.QI = 0.3;
  means.QV = 0.4;
  means.QBB = 0.2;
  means.SD = 22;
  SubbasinState s;
  s.SDmean = 20;
  s.QD = 1;
  s.QBB = 0.5;
  double qg = -1;
  SubbasinStep(p, true, 60, means, 1.0, 0.0, s, qg);
  EXPECT_NEAR(s.QD, 1.7869386805747332, 1e-14);
  EXPECT_NEAR(s.QB, 0.2706705664732254, 1e-15);
  EXPECT_NEAR(s.QBB, 0.3103638323514327, 1e-15);
  EXPECT_EQ(s.QBBin, 0.2);
  EXPECT_NEAR(s.SDmean, 22.070670566473225, 1e-13);
  EXPECT_NEAR(qg, 2.667973079399391, 1e-14);

  // Without method 2 there is no delayed base flow.
  SubbasinState t;
  t.SDmean = 20;
  t.QBB = 0.5;
  SubbasinStep(p, false, 60, means, 1.0, 0.0, t, qg);
  EXPECT_EQ(t.QBB, 0.0);
  EXPECT_NEAR(t.SDmean, 22 + 0.2706705664732254 - 0.4, 1e-13);
}

// A subbasin half of glacier: its values are mm over the whole subbasin, the glacier half holding no soil.
// The soil's own deficit is 20 / 0.5 = 40 mm, so its base flow is 0.5 * 2 e^-4 over the subbasin; the deficit
// moves by the subbasin's means, and the glacier runoff of the snow model (7.5 mm) joins the soil's runoff.
// A subbasin of glacier alone has neither base flow nor deficit: its runoff is the glacier's and what its
// direct-flow storage still gives.
TEST(TopmodelKernels, SubbasinWithGlacierCells) {
  SubbasinParameters p = Parameters();
  p.Q0 = 2;
  SubbasinMeans means;
  means.QDin = 1.5;
  means.QI = 0.15;
  means.QV = 0.2;
  means.QBB = 0.1;
  means.SD = 22;
  SubbasinState s;
  s.SDmean = 20;
  s.QD = 1;
  s.QBB = 0.5;
  double qg = -1;
  SubbasinStep(p, true, 60, means, 0.5, 7.5, s, qg);
  const double QB = std::exp(-4.0);
  EXPECT_NEAR(s.QB, QB, 1e-16);
  EXPECT_NEAR(BaseFlow(p, 20, 0.5), QB, 1e-16);
  EXPECT_EQ(SoilDeficit(20, 0.5), 40.0);
  const double QD = (1 - std::exp(-0.5)) * 1.5 + std::exp(-0.5);
  const double QBB = (1 - std::exp(-1.0)) * 0.1 + std::exp(-1.0) * 0.5;
  EXPECT_NEAR(s.QD, QD, 1e-14);
  EXPECT_NEAR(s.QBB, QBB, 1e-15);
  EXPECT_NEAR(s.SDmean, 22 + QB - 0.2 + 0.1, 1e-13);
  EXPECT_NEAR(qg, 7.5 + QD + 0.15 + QB + QBB, 1e-13);

  SubbasinState g;
  g.SDmean = 20;
  g.QD = 1;
  g.QBB = 0.5;
  SubbasinMeans none;
  SubbasinStep(p, true, 60, none, 0.0, 7.5, g, qg);
  EXPECT_EQ(g.SDmean, 0.0);
  EXPECT_EQ(g.QB, 0.0);
  EXPECT_EQ(g.QBB, 0.0);
  EXPECT_NEAR(g.QD, std::exp(-0.5), 1e-15);
  EXPECT_NEAR(qg, 7.5 + std::exp(-0.5), 1e-14);
}

TEST(TopmodelKernels, InfiltrationExcess) {
  // ts = (0.2 * 300 / 20) / (20 / 2 - 1) = 1/3; Kr = 4/3; F = Kr/2 + sqrt(Kr^2/4 + (120 + 20/3) Kr + (20/3)^2).
  double IN = 20, marker = 0;
  double excess = InfiltrationExcess(0.2, 300, 2, 0.25, IN, marker);
  EXPECT_NEAR(excess, 3.5341439002693456, 1e-13);
  EXPECT_NEAR(IN, 16.465856099730654, 1e-13);
  EXPECT_EQ(marker, 1.0);
  // Saturated in the previous step: ts = 0, F = KS/2 + sqrt(KS^2/4 + 2 na psi KS).
  IN = 20;
  excess = InfiltrationExcess(0.2, 300, 2, 0, IN, marker);
  EXPECT_NEAR(IN, 16.524174696260026, 1e-13);
  EXPECT_NEAR(excess, 20 - 16.524174696260026, 1e-13);
  // P = 1: the whole excess goes back into the input while the marker is set.
  IN = 20;
  marker = 1;
  EXPECT_EQ(InfiltrationExcess(0.2, 300, 2, 1, IN, marker), 0.0);
  EXPECT_EQ(IN, 20.0);
  EXPECT_EQ(marker, 1.0);
  struct Case {
    const char* what;
    double na, KS, IN, marker;
  };
  // No excess, and the marker cleared: input not above KS, no conductivity, no fillable porosity, or the
  // surface would saturate only after the step (ts > 1).
  for (const Case& c : {Case{"IN == KS", 0.2, 2, 2, 1}, Case{"KS 0", 0.2, 0, 5, 1}, Case{"na 0", 0, 2, 5, 1},
                        Case{"ts > 1", 0.2, 2, 10, 0}}) {
    double in = c.IN, m = c.marker;
    EXPECT_EQ(InfiltrationExcess(c.na, 300, c.KS, 0.2, in, m), 0.0) << c.what;
    EXPECT_EQ(in, c.IN) << c.what;
    EXPECT_EQ(m, 0.0) << c.what;
  }
  // Fillable porosity: the drainable porosity above the drainage storage plus the free root zone.
  EXPECT_DOUBLE_EQ(FillablePorosity(40, 10, 0.1, 0.5, 100, 1), 0.75 * 0.1 + 0.05);
  EXPECT_DOUBLE_EQ(FillablePorosity(0, 10, 0.1, 0.5, 100, 1), 0.05);
  EXPECT_DOUBLE_EQ(FillablePorosity(40, 10, 0.1, 0.5, 100, 0), 0.075);
}

TEST(TopmodelKernels, SlopeStability) {
  StabilityInput in;
  in.soilDepth = 1.5;
  in.slopeDegrees = 30;
  in.frictionAngle = 0.6;
  in.wetDensity = 1800;
  in.rootCohesion = 2000;
  in.soilCohesion = 1000;
  // hw = min(1.5, 100 / -1000 / 0.1 + 1.5) = 0.5.
  EXPECT_NEAR(SlopeStabilityIndex(100, 0.1, in), 1.1921147792927056, 1e-12);
  // A negative deficit leaves the saturated height at 0.
  const double dry = (std::cos(30 * 3.14159265359 / 180) * std::tan(0.6) + 3000 / (1.5 * 9.81 * 1800)) /
                     std::sin(30 * 3.14159265359 / 180);
  EXPECT_NEAR(SlopeStabilityIndex(-5, 0.1, in), dry, 1e-12);
  struct Case {
    double slope, depth, density;
  };
  for (const Case& c : {Case{0, 1.5, 1800}, Case{90, 1.5, 1800}, Case{100, 1.5, 1800}, Case{30, 0, 1800},
                        Case{30, 1.5, 0}}) {
    StabilityInput x = in;
    x.slopeDegrees = c.slope;
    x.soilDepth = c.depth;
    x.wetDensity = c.density;
    EXPECT_EQ(SlopeStabilityIndex(100, 0.1, x), -1.0) << c.slope << " " << c.depth << " " << c.density;
  }
}
