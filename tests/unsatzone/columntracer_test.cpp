// Tracers in the soil column: a balance that closes over many sub-steps, hand-computed transport steps in
// both forms, decay against the exponential law, mixing below the table, the surface store's hooks, and
// many columns with 1 and 4 threads.
#include "unsatzone/columntracer.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr double kTracerDt = 100;  // s

// One column with its arrays and the tracer state of `tracers` tracers. The test sets the arrays; Fill
// copies them into the SoilColumn the transport works on.
struct Column {
  int n;
  int tracers;
  std::vector<double> theta0, thetaNew, thetaSat, thick, z, q, D, B, Sin, Sout, E;
  std::vector<std::vector<double>> T, T0;
  std::vector<double*> Tp, T0p;
  std::vector<double> river, risen, outI, outB, outZ;
  std::unique_ptr<ColumnStorage> store;
  TracerSubstep in;
  TracerCellIO io;

  Column(const Column&) = delete;
  Column(Column&&) = default;  // moving keeps the vectors' buffers, so the views stay valid
  Column(int layers, int ntr) : n(layers), tracers(ntr) {
    for (auto* v : {&theta0, &thetaNew, &thetaSat, &thick, &z, &q, &D, &B, &Sin, &Sout, &E}) v->assign(n + 1, 0.0);
    for (int l = 1; l <= n; ++l) {
      thick[l] = 0.1;
      thetaSat[l] = 0.45;
      theta0[l] = thetaNew[l] = 0.3;
      z[l] = -0.1 * l;
    }
    T.assign(tracers, std::vector<double>(n + 1, 0.0));
    T0 = T;
    for (int k = 0; k < tracers; ++k) {
      Tp.push_back(T[k].data());
      T0p.push_back(T0[k].data());
    }
    river.assign(tracers, 0.0);
    risen.assign(tracers, 0.0);
    outI.assign(tracers, 0.0);
    outB.assign(tracers, 0.0);
    outZ.assign(tracers, 0.0);
    store = std::make_unique<ColumnStorage>(n, 0);
    in.groundwaterLayer = n;
    in.dt = kTracerDt;
    in.c = 1000 * kTracerDt;
    io = {Tp.data(), T0p.data(), risen.data(), outI.data(), outB.data(), outZ.data()};
  }
  SoilColumn& c() const { return store->column; }
  void Fill() const {
    SoilColumn& col = c();
    for (int l = 0; l <= n; ++l) {
      col.theta0[l] = theta0[l], col.theta[l] = thetaNew[l], col.thetaSat[l] = thetaSat[l];
      col.thickness[l] = thick[l], col.z[l] = z[l], col.q[l] = q[l], col.D[l] = D[l], col.baseflowOut[l] = B[l];
      col.riverIn[l] = Sin[l], col.riverOut[l] = Sout[l], col.inflowBelow[l] = E[l];
    }
    for (int k = 0; k < tracers; ++k) col.riverConcentration[k + 1] = river[k];
  }
  TracerFault Run(const std::vector<TracerInfo>& info) {
    Fill();
    return TracerTransport(in, c(), info.data(), tracers, io);
  }
  int Deepest() const {
    Fill();
    return TracerDeepestLayer(c(), in.groundwaterLayer);
  }
  double Stored(int k) const {
    double s = 0;
    for (int l = 0; l <= n; ++l) s += T[k][l];
    return s;
  }
};

TracerInfo Tracer(bool evaporating, double maxConc, bool radioactive = false, double decay = 1) {
  TracerInfo t;
  t.evaporating = evaporating ? 1 : 0;
  t.max_conc = maxConc;
  t.radioactive = radioactive ? 1 : 0;
  t.decayFactor = decay;
  return t;
}

// Deterministic pseudo-random numbers in [0, 1).
struct TracerLcg {
  uint64_t s;
  double operator()() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Fluxes of one sub-step: downward and upward fluxes, interflow, baseflow, river exchange, now and then
// outflows beyond the stored water and a layer too dry to let tracer out.
void RandomStep(Column& col, TracerLcg& r) {
  const int n = col.n;
  for (int l = 1; l <= n; ++l) {
    col.theta0[l] = r() < 0.1 ? 0.0005 : 0.05 + 0.35 * r();
    col.thetaNew[l] = 0.05 + 0.35 * r();
    col.D[l] = r() < 0.5 ? 2e-6 * r() : 0.0;
    col.B[l] = r() < 0.3 ? 2e-6 * r() : 0.0;
    col.Sout[l] = r() < 0.2 ? 1e-6 * r() : 0.0;
    col.Sin[l] = r() < 0.2 ? 1e-6 * r() : 0.0;
    col.E[l] = r() < 0.3 ? 1e-6 * r() : 0.0;
    if (r() < 0.15) col.D[l] = 6e-4 * r();  // more than the layer holds
  }
  for (int l = 0; l <= n; ++l) col.q[l] = (r() < 0.7 ? -2e-6 : 1e-6) * r();
  if (r() < 0.1) col.q[2] = -5e-4;
  col.in.surfaceRate = r() < 0.3 ? 0.0 : 1e-6 * r();
  col.in.groundwaterLayer = 1 + static_cast<int>(r() * n);
  for (int k = 0; k < col.tracers; ++k) col.river[k] = 3 * r();
}

TEST(ColumnTracer, ContentFormBalanceClosesOverManySubsteps) {
  // tracer 1 uncapped and stable, tracer 2 capped by max_conc, tracer 3 radioactive
  const std::vector<TracerInfo> info = {Tracer(false, 1e9), Tracer(false, 0.5), Tracer(false, 1e9, true, 0.995)};
  Column col(6, 3);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l <= col.n; ++l) col.T[k][l] = 10.0 + l;
  TracerLcg r{12345};
  std::vector<double> initial(3), added(3, 0.0), out(3, 0.0), decayed(3, 0.0);
  for (int k = 0; k < 3; ++k) initial[k] = col.Stored(k);
  for (int step = 0; step < 2000; ++step) {
    RandomStep(col, r);
    const double input = 5 * r();  // tracer brought to the surface store
    for (int k = 0; k < 3; ++k) {
      col.T[k][0] += input;
      added[k] += input;
      for (int l = 1; l <= col.n; ++l)
        if (col.Sin[l] > 0 && l <= col.Deepest()) added[k] += col.river[k] * col.Sin[l] * col.in.c;
    }
    const TracerFault f = col.Run(info);
    ASSERT_EQ(f.layer, 0);
    for (int k = 0; k < 3; ++k) {
      out[k] += col.outI[k] + col.outB[k] + col.outZ[k];
      if (info[k].radioactive) decayed[k] += col.Stored(k) * (1 / info[k].decayFactor - 1);
    }
  }
  for (int k = 0; k < 3; ++k) {
    const double lhs = initial[k] + added[k];
    const double rhs = col.Stored(k) + out[k] + decayed[k];
    EXPECT_NEAR(lhs, rhs, 1e-9 * std::abs(lhs)) << "tracer " << k + 1;
    EXPECT_GT(out[k], 0) << "tracer " << k + 1;
  }
  EXPECT_NE(decayed[2], 0);
}

// Three layers of 0.1 m at θ = 0.3, infiltration 1e-6 m/s with an equal surface rate, a flux of 1e-6 m/s
// down out of layer 1 and out of layer 3, interflow from layer 2.
Column HandColumn(double interflow2) {
  Column col(3, 1);
  col.q = {-1e-6, -1e-6, 0.0, -1e-6};
  col.D[2] = interflow2;
  col.in.surfaceRate = 1e-6;
  col.in.interflowTotal = 2e-7;
  return col;
}

TEST(ColumnTracer, ContentFormHandComputedStep) {
  struct Case {
    double interflow, maxConc, t0, t1, t2, t3, x;
  };
  // share of 1e-6 m/s over 100 s in 0.03 m of water: 1/300.
  //  f = 1: In(1) = 1/2 · 10, Out(1) = 6/300, X = 3 · 0.2e-6·100/0.03, nothing leaves layer 3.
  //  f = 0.75 (4e-4 m/s against 3e-4 m/s stored): X = 3 · 1 + T1_new · 1e-4·100/0.03.
  //  the same with max_conc 0.01: every transfer capped at 0.01 · rate · c (0.001 for 1e-6 m/s, 0.4 for
  //  the interflow).
  const Case cases[] = {{2e-7, 1e9, 5.0, 10.98, 3.018, 1.0, 0.002},
                        {4e-4, 1e9, 5.0, 10.98, 3.0 + 0.02 - (3.0 + 10.98 / 3), 1.0, 3.0 + 10.98 / 3},
                        {4e-4, 0.01, 10 - 0.001, 6.0, 3.0 + 0.001 - 0.4, 1.0, 0.4}};
  for (const Case& cs : cases) {
    Column col = HandColumn(cs.interflow);
    col.T[0] = {10, 6, 3, 1};
    const std::vector<TracerInfo> info = {Tracer(false, cs.maxConc)};
    col.Run(info);
    EXPECT_NEAR(col.T[0][0], cs.t0, 1e-12);
    EXPECT_NEAR(col.T[0][1], cs.t1, 1e-12);
    EXPECT_NEAR(col.T[0][2], cs.t2, 1e-12);
    EXPECT_NEAR(col.T[0][3], cs.t3, 1e-12);
    EXPECT_NEAR(col.outI[0], cs.x, 1e-12);
    EXPECT_NEAR(col.c().outflowFactor[2], cs.interflow > 3e-4 ? 0.75 : 1.0, 1e-12);
  }
}

TEST(ColumnTracer, ConcentrationFormHandComputedStep) {
  Column col = HandColumn(2e-7);
  col.thetaNew[1] = 0.31;
  col.T[0] = {2, 1, 0.5, 0.2};
  const std::vector<TracerInfo> info = {Tracer(true, 1e9)};
  col.Run(info);
  EXPECT_DOUBLE_EQ(col.T[0][0], 2.0);                     // the surface concentration stays
  EXPECT_NEAR(col.T[0][1], (30 + 0.2 - 0.1) / 31, 1e-14);  // 0.2 in from the surface, 0.1 down
  EXPECT_NEAR(col.T[0][2], (15 + 0.1 - 0.01) / 30, 1e-14);
  EXPECT_NEAR(col.T[0][3], 0.2, 1e-14);                    // the downward flux out of layer N carries none
  EXPECT_NEAR(col.outI[0], 0.5, 1e-12);                    // the interflow's concentration
}

// The concentration form holds the tracer its water holds: water drained from a layer by the baseflow
// before the flow leaves at the layer's concentration and leaves it at that concentration, also where it
// drained more than the layer kept, and water the soil pushes up through its top (1e-6 m/s for 100 s:
// 0.1 mm) mixes its tracer into the 0.1 mm the surface store held besides it.
TEST(ColumnTracer, ConcentrationFormKeepsTheTracerOfItsWater) {
  Column col(3, 1);
  col.T[0] = {2, 1, 1, 1};
  col.B[3] = 1e-6;  // drained already: theta0 is what is left
  col.q[0] = 1e-6;  // up out of layer 1
  col.thetaNew[1] = 0.299;
  col.in.surfaceRate = 2e-6;
  col.in.baseflowTotal = 1e-6;
  const std::vector<TracerInfo> info = {Tracer(true, 1e9)};
  col.Run(info);
  EXPECT_NEAR(col.T[0][0], (2 * 0.1 + 1 * 0.1) / 0.2, 1e-14);
  for (int l = 1; l <= 3; ++l) EXPECT_NEAR(col.T[0][size_t(l)], 1.0, 1e-14) << l;
  EXPECT_NEAR(col.outB[0], 1.0, 1e-14);

  // 20 mm drained from layer 2 before the flow, 5 mm left: no water came from layer 1 (at 4) to pass
  // through, so none of its tracer leaves layer 2 (taken from it, layer 2 went to -8).
  Column drained(3, 1);
  drained.T[0] = {2, 4, 1, 1};
  drained.theta0[2] = drained.thetaNew[2] = 0.05;
  drained.B[2] = 2e-4;
  drained.in.baseflowTotal = 2e-4;
  drained.Run(info);
  EXPECT_NEAR(drained.T[0][2], 1.0, 1e-14);
  EXPECT_NEAR(drained.T[0][1], 4.0, 1e-14);
  EXPECT_NEAR(drained.outB[0], 1.0, 1e-14);

  // Under a layered pack the store holds the pack's water (0.3 mm after the flow, whatever the surface's
  // rate says), which the 0.1 mm pushed up join; the 0.5 mm the pack released into layer 1 after the flow
  // reach it at the store's concentration on top of what the flow left there.
  Column pack(3, 1);
  pack.T[0] = {2, 1, 1, 1};
  pack.q[0] = 1e-6;
  pack.thetaNew[1] = 0.304;
  pack.in.surfaceRate = 2e-6;
  pack.in.storeAfterFlow = 0.3;
  const double after[3] = {0, 0.5, 0};
  pack.in.arrivedAfterFlow = after;
  pack.in.arrivedLayers = 2;
  pack.Run(info);
  EXPECT_NEAR(pack.T[0][0], (2 * 0.2 + 1 * 0.1) / 0.3, 1e-14);
  EXPECT_NEAR(pack.T[0][1], (30 * 1 - 0.1 * 1 + 0.5 * 2) / 30.4, 1e-14);
}

// The content form likewise: layer 3 (the table's) held 25 mm at 1 mg/l, of which the baseflow drained 20 mm
// before the flow (theta0 holds the 5 mm left); in the flow it loses interflow and takes water from layer 2
// (30 mm at 2 mg/l). Its amount is the tracer of all 25 mm, so every outflow takes the share its water is of
// them. Where the outflows fit into the 25 mm, none of the layer above's tracer leaves with them; where they
// do not (8 mm of interflow, 4 mm from above, 1 mm left), only the 3 mm beyond pass at layer 2's
// concentration. Counted against the 5 mm left, layer 3 went to -32 and -38.
TEST(ColumnTracer, ContentFormCountsTheWaterTheBaseflowDrainedBeforeTheFlow) {
  struct Case {
    double interflowMm, fromAboveMm, f, t2, t3, x, y;
  };
  const Case cases[] = {{2, 1, 1.0, 58, 5, 2, 20},
                        {8, 4, 25.0 / 28, 52, 2, 8 * 25.0 / 28 + 8 * 3.0 / 28 * 2, 20 * 25.0 / 28 + 20 * 3.0 / 28 * 2}};
  const std::vector<TracerInfo> info = {Tracer(false, 1e9)};
  for (const Case& cs : cases) {
    Column col(3, 1);
    col.T[0] = {0, 60, 60, 25};
    col.theta0[3] = 0.05;
    col.B[3] = 0.020 / kTracerDt;
    col.D[3] = cs.interflowMm / 1000 / kTracerDt;
    col.q[2] = -cs.fromAboveMm / 1000 / kTracerDt;
    col.thetaNew[2] = 0.3 - cs.fromAboveMm / 100;
    col.thetaNew[3] = 0.05 + (cs.fromAboveMm - cs.interflowMm) / 100;
    col.in.groundwaterLayer = 3;
    col.in.interflowTotal = col.D[3];
    col.in.baseflowTotal = col.B[3];
    ASSERT_EQ(col.Run(info).layer, 0);
    EXPECT_NEAR(col.c().outflowFactor[3], cs.f, 1e-14) << cs.interflowMm;
    EXPECT_NEAR(col.T[0][1], 60, 1e-12) << cs.interflowMm;
    EXPECT_NEAR(col.T[0][2], cs.t2, 1e-12) << cs.interflowMm;
    EXPECT_NEAR(col.T[0][3], cs.t3, 1e-12) << cs.interflowMm;
    EXPECT_NEAR(col.outI[0], cs.x, 1e-12) << cs.interflowMm;
    EXPECT_NEAR(col.outB[0], cs.y, 1e-12) << cs.interflowMm;
    EXPECT_NEAR(col.Stored(0) + col.outI[0] + col.outB[0], 145, 1e-12) << cs.interflowMm;
  }
}

// A layered pack's store without a pond holds 20 of tracer in 10 mm (content form) and releases 4 mm into
// layer 1 after the flow, which drains the layer's 2 mm (amount 2) into layer 2: the 2 leave, the release
// brings 8 on top of what the flow left. (Given to the layer before the flow, all 10 would have left.) With
// a pond on the pack the release brings none.
TEST(ColumnTracer, ContentFormHandsThePacksReleaseAfterTheFlowToTheLayer) {
  for (const bool fromStore : {true, false}) {
    Column col(3, 1);
    col.T[0] = {20, 2, 60, 30};
    col.theta0[1] = 0.02;
    col.thetaNew[1] = 0.04;
    col.thetaNew[2] = 0.32;
    col.q[1] = -0.002 / kTracerDt;
    col.in.surfaceRate = 0.010 / kTracerDt;
    const double after[3] = {0, 4, 0};
    col.in.arrivedAfterFlow = after;
    col.in.arrivedLayers = 2;
    col.in.arrivedFromContentStore = fromStore;
    col.Run({Tracer(false, 1e9)});
    EXPECT_NEAR(col.T[0][0], fromStore ? 12 : 20, 1e-12) << fromStore;
    EXPECT_NEAR(col.T[0][1], fromStore ? 8 : 0, 1e-12) << fromStore;
    EXPECT_NEAR(col.T[0][2], 62, 1e-12) << fromStore;
    EXPECT_NEAR(col.Stored(0), 112, 1e-12) << fromStore;
  }
}

TEST(ColumnTracer, DecayFollowsTheExponentialLaw) {
  const double halfLife = 12.3 * 86400;  // s
  const double factor = std::pow(0.5, kTracerDt / halfLife);
  const std::vector<TracerInfo> info = {Tracer(false, 1e9, true, factor), Tracer(true, 1e9, true, factor),
                                        Tracer(false, 1e9)};
  Column col(4, 3);
  for (int k = 0; k < 3; ++k) col.T[k] = {7, 1, 2, 3, 4};
  const int steps = 20000;
  for (int s = 0; s < steps; ++s) col.Run(info);
  const double expected = std::exp(-std::log(2.0) * steps * kTracerDt / halfLife);
  for (int k = 0; k < 2; ++k)
    for (int l = 0; l <= 4; ++l) {
      const double v = (l == 0 ? 7 : l) * expected;
      EXPECT_NEAR(col.T[k][l], v, 1e-10 * v) << k << " " << l;
    }
  EXPECT_EQ(col.T[2], (std::vector<double>{7, 1, 2, 3, 4}));
}

// Below the table (layers 2..4: 35, 40 and 45 mm) the column's water is one store in both forms. With the
// groundwater model the water of its exchange, which the column moved before the flow (20 mm drained from layer
// 4, 3 mm filled into layer 2, 5 mm risen to the surface), takes its tracer along at the concentration
// groundwater's layer 1 mixed to (0.2 mg/l for a tracer held as an amount, 0.5 for one held as the
// concentrations of the layers' water): out of the layer it left, into the layer it entered, with the risen
// water to the surface (a tracer held as an amount into the store of the pond that holds that water, if one
// does). What of the asked rate no layer could give (5 mm of 25) stays in the store with its tracer. A state
// whose groundwater moved the exchange's tracer into the layers itself (the version before) holds it there
// already: the layers keep theirs, the risen water takes its tracer out of the store below the table, and
// the water the column could not give, whose tracer that groundwater moved on with it, takes it back.
TEST(ColumnTracer, MixingBelowTheTableAndTheWaterRisenToTheSurface) {
  struct Case {
    const char* what;
    bool groundwater;
    double askedMm;  // the rate groundwater asked, as mm of the sub-step
    bool pond;
    bool movedAlready = false;
  };
  const Case cases[] = {{"without groundwater", false, 0, false},
                        {"given as asked", true, 20, false},
                        {"5 mm not given", true, 25, false},
                        {"risen into a pond", true, 20, true},
                        {"a state that holds the exchange's tracer", true, 25, false, true},
                        {"the same with the risen water into a pond", true, 25, true, true}};
  const double X[2] = {0.2, 0.5};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Column col(4, 2);
    col.in.groundwaterLayer = 2;
    col.in.groundwaterModel = k.groundwater;
    col.in.groundwaterConc = X;
    col.in.askedBaseflow = k.askedMm / 1000 / kTracerDt;
    col.in.risenInStore = k.pond;
    col.in.exchangeMoved = k.movedAlready;
    col.thetaNew = {0, 0.3, 0.35, 0.4, 0.45};
    col.theta0 = col.thetaNew;
    const double in2 = k.groundwater ? 3 : 0, out4 = k.groundwater ? 20 : 0, risenMm = k.groundwater ? 5 : 0;
    col.E[0] = risenMm / 1000 / kTracerDt;
    col.E[2] = in2 / 1000 / kTracerDt;
    col.B[4] = out4 / 1000 / kTracerDt;
    col.T[0] = {0, 1, 2, 3, 4};
    col.T[1] = {0, 1, 0.2, 0.3, 0.4};
    const std::vector<TracerInfo> info = {Tracer(false, 1e9), Tracer(true, 1e9)};
    col.Run(info);
    const double water = 35 + 40 + 45, unpaid = k.groundwater ? k.askedMm - out4 : 0.0;
    const double moved = k.movedAlready ? unpaid - risenMm : in2 - out4;
    const double amounts = 2 + 3 + 4 + X[0] * moved;
    EXPECT_NEAR(col.risen[0], k.pond ? 0.0 : X[0] * risenMm, 1e-14);
    EXPECT_NEAR(col.T[0][0], k.pond ? X[0] * risenMm : 0.0, 1e-14);
    for (int l = 2; l <= 4; ++l) EXPECT_NEAR(col.T[0][l] / (col.thetaNew[l] * 100), amounts / water, 1e-14);
    EXPECT_EQ(col.T[0][1], 1.0);
    // In the concentration form the layers' concentrations in the water they held before the exchange moved
    // it make the store's with the exchange's.
    const double c = k.movedAlready ? (0.2 * 35 + 0.3 * 40 + 0.4 * 45) / water
                                    : (0.2 * (35 - in2) + 0.3 * 40 + 0.4 * (45 + out4) + X[1] * (in2 - out4)) / water;
    for (int l = 2; l <= 4; ++l) EXPECT_NEAR(col.T[1][l], c, 1e-14);
    if (k.groundwater) {
      EXPECT_NEAR(col.risen[1], X[1], 1e-14);
    }
    EXPECT_EQ(col.outB[0], 0.0);
  }
}

TEST(ColumnTracer, DeepestTreatedLayerFollowsInflowAndRiverBelowTheTable) {
  Column col(6, 1);
  col.in.groundwaterLayer = 2;
  EXPECT_EQ(col.Deepest(), 3);
  col.E[4] = 1e-7;
  EXPECT_EQ(col.Deepest(), 4);
  col.Sout[5] = 1e-7;
  EXPECT_EQ(col.Deepest(), 5);
  col.in.groundwaterLayer = 6;
  EXPECT_EQ(col.Deepest(), 6);
}

TEST(ColumnTracer, SurfaceStoreHooks) {
  const TracerInfo evap = Tracer(true, 1), amount = Tracer(false, 2, true, 0.5), closed = Tracer(false, 0);
  double s = 3;
  TracerSurfaceInput(evap, true, 0, 0, 0, 0, false, 9, 9, s);  // pond and input both empty
  EXPECT_EQ(s, 0);
  s = 3;
  TracerSurfaceInput(evap, true, 10, 5, 3, 2, false, 6, 6, s);
  EXPECT_DOUBLE_EQ(s, (10 * 3 + 10 * 6) / 20.0);
  s = 4;
  TracerSurfaceInput(amount, false, 0, 5, 3, 2, false, 6, 1, s);  // decays, then P + R without silting
  EXPECT_DOUBLE_EQ(s, 2 + 6 * 8);
  s = 4;
  TracerSurfaceInput(amount, false, 0, 5, 3, 2, true, 6, 6, s);
  EXPECT_DOUBLE_EQ(s, 2 + 6 * 10);
  // The water the surface held (silting-up's or surface routing's) brings its own concentration, 1 here.
  s = 4;
  TracerSurfaceInput(amount, false, 0, 5, 3, 2, true, 6, 1, s);
  EXPECT_DOUBLE_EQ(s, 2 + 6 * 8 + 1 * 2);
  s = 3;
  TracerSurfaceInput(evap, false, 0, 5, 3, 2, true, 6, 1, s);
  EXPECT_DOUBLE_EQ(s, (8 * 6 + 2 * 1) / 10.0);
  s = 3;
  TracerSurfaceInput(evap, false, 0, 0, 0, 0, true, 6, 1, s);  // nothing comes: the input's concentration
  EXPECT_DOUBLE_EQ(s, 6);
  s = 3;
  TracerSurfaceInput(evap, true, 10, 5, 3, 2, true, 6, 1, s);
  EXPECT_DOUBLE_EQ(s, (10 * 3 + 8 * 6 + 2 * 1) / 20.0);
  // A pond on a layered pack: the store holds the pond's 10 mm and the 20 mm the pack held at its
  // concentration; the 4 mm of snow fallen since come at the input's.
  s = 3;
  TracerSurfaceInput(evap, true, 10, 5, 3, 2, true, 6, 1, s, false, 20, 4);
  EXPECT_DOUBLE_EQ(s, (3 * (10 + 20) + 6 * 4 + 6 * 8 + 1 * 2) / 44.0);
  s = 4;
  TracerSurfaceInput(amount, true, 10, 5, 3, 2, false, 6, 1, s);  // with ponding in either silting mode
  EXPECT_DOUBLE_EQ(s, 2 + 6 * 8 + 1 * 2);

  // max_conc 0: nothing infiltrates and nothing leaves with the direct flow.
  s = 5;
  EXPECT_EQ(TracerDirectFlow(closed, 1e-6, -1e-6, 1e5, s), 0);
  EXPECT_EQ(s, 5);
  s = 5;
  const double direct = TracerDirectFlow(amount, 1e-6, -1e-6, 1e5, s);  // half infiltrates, 0.2 leaves
  EXPECT_DOUBLE_EQ(direct, 0.2);
  EXPECT_DOUBLE_EQ(s, 5 - 0.2 - 0.2);
  s = 1;
  EXPECT_EQ(TracerDirectFlow(evap, 1e-6, -1e-6, 1e5, s), 1);
}

// Many columns in rows, each row with its own work storage, run with the given thread count.
std::vector<double> RunMany(int threads) {
  const int rows = 24, cols = 10;
  const std::vector<TracerInfo> info = {Tracer(false, 2), Tracer(true, 1e9, true, 0.99)};
  std::vector<Column> grid;
  grid.reserve(rows * cols);
  for (int i = 0; i < rows * cols; ++i) {
    grid.emplace_back(6, 2);
    for (int k = 0; k < 2; ++k)
      for (int l = 0; l <= 6; ++l) grid.back().T[k][l] = 1.0 + l + i % 7;
  }
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (int step = 0; step < 50; ++step) {
#pragma omp parallel for schedule(runtime)
    for (int row = 0; row < rows; ++row)
      for (int col = 0; col < cols; ++col) {
        Column& c = grid[row * cols + col];
        TracerLcg r{static_cast<uint64_t>(step * 100000 + row * 100 + col + 1)};
        RandomStep(c, r);
        c.in.groundwaterModel = (row + col) % 2 == 0;
        c.Run(info);
      }
  }
  omp_set_num_threads(saved);
  std::vector<double> all;
  for (const Column& c : grid)
    for (int k = 0; k < 2; ++k) {
      all.insert(all.end(), c.T[k].begin(), c.T[k].end());
      all.push_back(c.outI[k] + c.outB[k] + c.outZ[k]);
    }
  return all;
}

TEST(ColumnTracer, OneThreadEqualsFourThreads) {
  const std::vector<double> one = RunMany(1), four = RunMany(4);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], four[i]) << i;
}

}  // namespace
