// Water leaving and entering the soil column besides its inter-layer flow: root weights and stress worked
// by hand, the water balance and limits of the column uptake, frozen layers giving only their liquid water,
// macropore filling, the river exchange of a losing and a gaining river, the groundwater-table exchange, and
// many columns with 1 and 4 threads.
#include "unsatzone/gwtable.h"
#include "unsatzone/rootuptake.h"
#include "unsatzone/soilcolumn.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"

namespace {

using testutil::ScratchDir;

constexpr int kLayers = 10;
constexpr double kLayerThick = 0.1;  // m
constexpr double kSurface = 100;  // m
constexpr double kThetaSat = 0.45, kRes = 0.05;

// Ten layers of 0.1 m of one loam.
struct Soil {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry entry;
  Soil() {
    entry.code = 1;
    entry.ParseMultipleHorizons(&log,
                                "1 loam method = MultipleHorizons { layers = 10; ksat = 1e-5; theta_sat = 0.45; "
                                "theta_res = 0.05; alpha = 2.0; Par_n = 1.4; thickness = 0.1; }",
                                "MultipleHorizons");
  }
};

// A column of ten layers of 0.1 m at a water content of 0.3.
struct Arrays {
  ColumnStorage store{kLayers, 0};
  SoilColumn& col = store.column;
  Arrays() {
    for (int j = 0; j <= kLayers + 1; ++j) {
      col.thickness[j] = kLayerThick;
      col.z[j] = kSurface - j * kLayerThick;
      col.thetaSat[j] = kThetaSat;
      col.thetaRes[j] = kRes;
      col.theta[j] = 0.3;
    }
  }
  double Storage() const { return ColumnWater(col.thickness, col.theta, kLayers); }  // mm
};

RootUptakeParameters Plant() { return {0.0, 3.0, 0.9, 0.2}; }

// RootDist 0: the weights of whole layers fall linearly with the depth of their middles (5 : 3 : 1 for a
// root depth of three layers); a root depth on a layer boundary roots the layer below with share 0; a root
// depth within the first layer is raised to it.
TEST(RootWaterUptake, LinearRootProfileWorkedByHand) {
  Soil soil;
  Arrays w;
  double rd = 0.3;
  const double T = 1e-7, cov = 0.8;
  const int n = RootWaterUptake(soil.entry, Plant(), w.col, kLayers, rd, cov, T, 0, 600, 0.1);
  EXPECT_EQ(n, 4);
  const double expected[] = {0, 5.0 / 9, 3.0 / 9, 1.0 / 9, 0};
  double sum = 0;
  for (int j = 1; j <= 4; ++j) {
    EXPECT_NEAR(w.col.uptake[size_t(j)], T * cov * expected[j], 1e-6 * T) << j;
    EXPECT_NEAR(w.col.extraction[size_t(j)], w.col.uptake[size_t(j)], 1e-20) << j;
    sum += w.col.uptake[size_t(j)];
  }
  EXPECT_NEAR(w.col.rootShare[1], 1.0 / 3, 1e-12);
  EXPECT_NEAR(w.col.rootShare[4], 0.0, 1e-9);
  EXPECT_NEAR(sum, T * cov, 1e-12 * T);  // unstressed: the whole demand is met

  rd = 0.05;
  EXPECT_EQ(RootWaterUptake(soil.entry, Plant(), w.col, kLayers, rd, cov, T, 0, 600, 0.1), 2);
  EXPECT_EQ(rd, kLayerThick);
  EXPECT_NEAR(w.col.uptake[1], T * cov, 1e-6 * T);
}

// Stress on two rooted layers (weights 3/4 and 1/4 unstressed): dry and wet reductions, the weight moved
// to the layer below (at most tripling it) above the groundwater layer, the cascade, and what stays unmet
// and goes to the soil evaporation demand.
TEST(RootWaterUptake, StressAndCompensationWorkedByHand) {
  Soil soil;
  const double dry = soil.entry.ThetaFromSuction(1, 3.0);
  const double dry2 = soil.entry.ThetaFromSuction(2, 3.0);
  ASSERT_GT(dry, kRes);
  ASSERT_LT(dry, 0.3);
  struct Case {
    const char* what;
    double theta1, theta2;
    int g;
    double w1, w2, unmet;
  } cases[] = {
      {"unstressed", 0.3, 0.3, 10, 0.75, 0.25, 0},
      {"half dry, moved down", kRes + 0.5 * (dry - kRes), 0.3, 10, 0.375, 0.625, 0},
      {"at residual, tripled below", kRes, 0.3, 10, 0, 0.75, 0.25},
      {"at residual in the groundwater layer", kRes, 0.3, 1, 0, 0.25, 0.75},
      {"saturated: LimitReduWet", kThetaSat, 0.3, 10, 0.15, 0.75, 0.1},
      {"cascade into a dry layer", kRes, kRes + 0.5 * (dry2 - kRes), 10, 0, 0.375, 0.625},
  };
  const double T = 1e-7, cov = 1.0, Es = 2e-8, dt = 600;
  for (const Case& k : cases) {
    Arrays w;
    w.col.theta[1] = k.theta1;
    w.col.theta[2] = k.theta2;
      double rd = 0.2;
    RootWaterUptake(soil.entry, Plant(), w.col, k.g, rd, cov, T, Es, dt, 0.1);
    EXPECT_NEAR(w.col.uptake[1], T * k.w1, 1e-6 * T) << k.what;
    EXPECT_NEAR(w.col.uptake[2], T * k.w2, 1e-6 * T) << k.what;
    // Evaporation reaches layer 1 only (EvapMaxDepth 0.1 m): the unmet transpiration and Es, reduced by
    // the dryness of the layer, or the uncovered share of its water above its residual content when too
    // little is left (none at the residual content).
    const double E = k.unmet * T + Es;
    const double dryness = (kThetaSat - k.theta1) / kThetaSat;
    double e = E * (1 - dryness * dryness);
    const double above = k.theta1 - kRes;
    if (above <= (w.col.uptake[1] * cov + e) * dt / kLayerThick) e = (1 - cov) * above * kLayerThick / dt;
    EXPECT_NEAR(w.col.evaporation[1], std::min(e, E), 1e-6 * T) << k.what;
    EXPECT_EQ(w.col.evaporation[2], 0.0) << k.what;
    EXPECT_NEAR(w.col.extraction[0], w.col.evaporation[1], 1e-20) << k.what;
  }
}

// Evaporation walks down to the layer that reaches EvapMaxDepth: at θ = 2/3·θsat each layer gives 8/9 of
// what is still asked.
TEST(RootWaterUptake, SoilEvaporationStopsAtEvapMaxDepth) {
  Soil soil;
  Arrays w;
  for (int j = 1; j <= kLayers; ++j) w.col.theta[size_t(j)] = 0.3;
  double rd = 0.5;
  const double Es = 9e-8;
  RootWaterUptake(soil.entry, Plant(), w.col, kLayers, rd, 0.5, 1e-7, Es, 600, 0.15);
  EXPECT_NEAR(w.col.evaporation[1], Es * 8 / 9, 1e-20);
  EXPECT_NEAR(w.col.evaporation[2], Es / 9 * 8 / 9, 1e-20);
  EXPECT_EQ(w.col.evaporation[3], 0.0);
}

// The column uptake over several vegetation layers (layer 2 absent) closes its balance: the water the
// column loses equals transpiration plus soil evaporation; no layer falls below its residual content, and
// none takes water back (its uptake is never below 0), also where it starts below that content. With ample
// water the transpiration equals coverage times demand.
TEST(ColumnRootUptake, BalanceAndLimits) {
  Soil soil;
  struct Case {
    const char* what;
    double theta;  // initial water content of every layer
    double demand;  // mm per sub-step of each vegetation layer
    double gwl;
  } cases[] = {
      {"ample water", 0.3, 0.5, 10},
      {"dry column, large demand", 0.07, 40, 10},
      {"nearly residual", 0.0501, 5, 10},
      {"roots below the table", 0.4, 2, 2},
      {"roots below a drained table", 0.2, 20, 3},
      {"below the residual content", 0.03, 5, 10},
  };
  for (const Case& k : cases) {
    Arrays w;
    for (int j = 1; j <= kLayers; ++j) w.col.theta[size_t(j)] = k.theta;
    VegetationUptake veg[4];
    for (int K : {1, 3}) {
      veg[K].present = true;
      veg[K].params = Plant();
      veg[K].rootDepth = K == 1 ? 0.45 : 0.25;
      veg[K].coverage = 0.7;
      veg[K].demand = k.demand;
    }
    veg[2].realTranspiration = 99;  // an absent layer reports 0
    const double before = w.Storage();
        const ColumnUptakeResult r = ColumnRootUptake(soil.entry, k.gwl, 0.3, 0.1, 600, veg, 3, w.col);
    const double taken = veg[1].realTranspiration + veg[3].realTranspiration + r.soilEvaporation;
    EXPECT_NEAR(before - w.Storage(), taken, 1e-9) << k.what;
    EXPECT_NEAR(r.realTranspiration0, taken, 1e-12) << k.what;
    EXPECT_EQ(veg[2].realTranspiration, 0.0) << k.what;
    EXPECT_EQ(r.rootDepth, 0.45) << k.what;
    for (int j = 1; j <= kLayers; ++j) {
      EXPECT_GE(w.col.theta[size_t(j)], std::min(k.theta, kRes - 1e-15)) << k.what << " layer " << j;
      EXPECT_LE(w.col.theta[size_t(j)], k.theta) << k.what << " layer " << j;
      EXPECT_GE(w.col.uptake[j], 0.0) << k.what << " layer " << j;
      EXPECT_GE(w.col.evaporation[j], 0.0) << k.what << " layer " << j;
    }
    if (k.theta == 0.3) {
      // Unstressed, so no transpiration is left to evaporate: the soil evaporates its demand once, although
      // two vegetation layers stand above a gap.
      EXPECT_LE(r.soilEvaporation, 0.3 + 1e-12);
      EXPECT_NEAR(veg[1].realTranspiration, 0.7 * k.demand, 1e-9);
      EXPECT_NEAR(veg[3].realTranspiration, 0.7 * k.demand, 1e-9);
      EXPECT_GT(r.soilEvaporation, 0.0);
    }
  }
}

// Roots below the table draw from the groundwater layer: with the table in layer 2 and roots to layer 3,
// layer 2 gives its own uptake and that of layer 3; layer 3 keeps its water. A giving layer never falls
// below its content at 3.45 m suction, and roots take nothing from a layer already there.
TEST(ColumnRootUptake, RootsBelowTheTableDrawFromTheGroundwaterLayer) {
  Soil soil;
  const double keep = soil.entry.ThetaFromSuction(2, 3.45);
  for (double start : {0.4, keep}) {
    Arrays w;
    for (int j = 1; j <= kLayers; ++j) w.col.theta[size_t(j)] = start;
    VegetationUptake veg[2];
    RootUptakeParameters plant = Plant();
    plant.hReduDry = 10;  // no drought stress at the content of 3.45 m suction
    veg[1] = {true, plant, 0.3, 1.0, 0.9, 0};
        const double before = w.Storage();
    ColumnRootUptake(soil.entry, 2, 0, 0.1, 600, veg, 1, w.col);
    EXPECT_EQ(w.col.theta[3], start);
    EXPECT_NEAR(before - w.Storage(), veg[1].realTranspiration, 1e-9);
    if (start == keep) {
      // Layers 1 and 2 give their own share; layer 3 (weight 1/9) gets nothing.
      EXPECT_NEAR(veg[1].realTranspiration, 0.9 * 8 / 9, 1e-6);
    } else {
      EXPECT_NEAR(veg[1].realTranspiration, 0.9, 1e-9);
      EXPECT_GE(w.col.theta[2], keep);
      EXPECT_NEAR(start - w.col.theta[2], 0.9 * (3.0 / 9 + 1.0 / 9) / 100, 1e-9);  // mm over 100 mm per unit θ
    }
  }
}

// A frozen layer is as dry to the roots and the soil's evaporation as its liquid water (heat method 12): the
// loam at 0.30 holding so much ice that its liquid water stands halfway between its residual content and the
// content at HReduDry is stressed as the thawed loam at that content ("half dry, moved down" above: the
// weights 3/8 and 5/8), and its evaporation falls by the dryness of that liquid water.
TEST(RootWaterUptake, AFrozenLayerIsAsDryAsItsLiquidWater) {
  Soil soil;
  const double dry = soil.entry.ThetaFromSuction(1, 3.0);
  const double liquid = kRes + 0.5 * (dry - kRes);
  std::vector<double> ice(kLayers + 2, 0.0);
  ice[1] = 0.3 - liquid;
  Arrays w;
  double rd = 0.2;
  const double T = 1e-7, Es = 2e-8;
  RootWaterUptake(soil.entry, Plant(), w.col, 10, rd, 1.0, T, Es, 600, 0.1, ice.data());
  EXPECT_NEAR(w.col.uptake[1], T * 0.375, 1e-6 * T);
  EXPECT_NEAR(w.col.uptake[2], T * 0.625, 1e-6 * T);
  const double dryness = (kThetaSat - liquid) / kThetaSat;
  EXPECT_NEAR(w.col.evaporation[1], Es * (1 - dryness * dryness), 1e-6 * Es);
}

// From heat method 12 the roots and the soil's evaporation take only the liquid water of a frozen layer, as
// they take only the water above the residual content of a thawed one: each limit holds for the water beside
// the layer's ice (0.30 of water, layers 1 to 3 holding 0.20, 0.20 and 0.10 of ice): a demand far beyond the
// water leaves each layer at its residual content and ice (thawed: at its residual content); the soil's
// evaporation takes the uncovered share of the liquid water above the residual content; roots below the table
// leave the giving layer at
// its content at 3.45 m suction and its ice, so that a groundwater layer with much ice gives nothing for them. The water the column
// loses is what is booked, and without ice nothing changes.
TEST(ColumnRootUptake, AFrozenLayerGivesOnlyItsLiquidWater) {
  Soil soil;
  std::vector<double> ice(kLayers + 2, 0.0);
  ice[1] = ice[2] = 0.2;
  ice[3] = 0.1;
  auto run = [&](double theta, double gwl, double demand, double evaporation, const double* frozen, double rd,
                 RootUptakeParameters plant, double coverage = 1.0) {
    auto w = std::make_unique<Arrays>();
    for (int j = 1; j <= kLayers; ++j) w->col.theta[size_t(j)] = theta;
    VegetationUptake veg[2];
    veg[1] = {true, plant, rd, coverage, demand, 0};
    const double before = w->Storage();
    const ColumnUptakeResult r = ColumnRootUptake(soil.entry, gwl, evaporation, 0.1, 600, veg, 1, w->col, frozen);
    EXPECT_NEAR(before - w->Storage(), veg[1].realTranspiration + r.soilEvaporation, 1e-9);
    return w;
  };
  RootUptakeParameters thirsty = Plant();
  thirsty.hReduDry = 1000;  // no stress: the demand goes where the roots are
  {
    SCOPED_TRACE("roots asking far beyond the water");
    const auto frozen = run(0.3, 10, 1000, 0, ice.data(), 0.3, thirsty);
    EXPECT_DOUBLE_EQ(frozen->col.theta[1], kRes + 0.2);
    EXPECT_DOUBLE_EQ(frozen->col.theta[2], kRes + 0.2);
    EXPECT_DOUBLE_EQ(frozen->col.theta[3], kRes + 0.1);
    const auto thawed = run(0.3, 10, 1000, 0, nullptr, 0.3, thirsty);
    EXPECT_DOUBLE_EQ(thawed->col.theta[1], kRes);
    EXPECT_DOUBLE_EQ(thawed->col.theta[2], kRes);
    EXPECT_DOUBLE_EQ(thawed->col.theta[3], kRes);
  }
  {
    // Half the cell covered: the soil's evaporation takes the uncovered half of layer 1's water above its
    // residual content (0.05 of the 0.1 liquid frozen, 0.25 thawed).
    SCOPED_TRACE("the soil's evaporation asking far beyond the water");
    const auto frozen = run(0.3, 10, 0, 1000, ice.data(), 0.1, Plant(), 0.5);
    EXPECT_NEAR(frozen->col.theta[1], 0.275, 1e-15);
    const auto thawed = run(0.3, 10, 0, 1000, nullptr, 0.1, Plant(), 0.5);
    EXPECT_NEAR(thawed->col.theta[1], 0.175, 1e-15);
  }
  {
    // The table in layer 2, roots to layer 3 (weights 5:3:1): layer 2 first gives its own 3/9 of 9 mm (0.03
    // of its water content), then holds 0.37, below its content at 3.45 m suction and its ice, and gives
    // layer 3 nothing; thawed it gives layer 3's 1 mm too.
    SCOPED_TRACE("roots below the table");
    std::vector<double> deep(kLayers + 2, 0.0);
    deep[2] = 0.15;
    const double keep = soil.entry.ThetaFromSuction(2, 3.45);
    ASSERT_GT(keep + deep[2], 0.37);
    ASSERT_LT(keep, 0.36);
    const auto frozen = run(0.4, 2, 9, 0, deep.data(), 0.3, thirsty);
    EXPECT_NEAR(frozen->col.theta[2], 0.37, 1e-12);
    EXPECT_EQ(frozen->col.theta[3], 0.4);
    const auto thawed = run(0.4, 2, 9, 0, nullptr, 0.3, thirsty);
    EXPECT_NEAR(thawed->col.theta[2], 0.36, 1e-12);
  }
  {
    SCOPED_TRACE("no ice");
    const std::vector<double> none(kLayers + 2, 0.0);
    const auto a = run(0.2, 3, 20, 0.3, none.data(), 0.45, Plant());
    const auto b = run(0.2, 3, 20, 0.3, nullptr, 0.45, Plant());
    EXPECT_EQ(std::memcmp(a->col.theta, b->col.theta, sizeof(double) * (kLayers + 1)), 0);
  }
}

// Macropores fill the deepest macropore layer first, each layer up to its free pore space and capacity;
// the input rate falls by what they take.
TEST(MacroporeInfiltration, FillsFromTheDeepestLayerWorkedByHand) {
  Soil soil;
  soil.entry.PMacroThresh = 1e-5;
  soil.entry.CapacityRedu = 0.5;
  soil.entry.MacroDepth = 0.25;  // middles at 0.05 and 0.15 m: two layers
  const double dt = 600, x = 1000 * dt;
  struct Case {
    const char* what;
    double input, capacity, theta2;
    double taken, layer1, layer2;  // mm
  } cases[] = {
      {"not above the threshold", 1e-5, 1e-4, 0.44, 0, 0, 0},
      {"no capacity", 1e-4, 0, 0.44, 0, 0, 0},
      {"layer 2 fills up, layer 1 takes the rest", 6e-5, 1e-4, 0.44, 16, 15, 1},
      {"limited by the offered rate", 1.1e-5, 1e-4, 0.3, 0.6, 0, 0.6},
      {"limited by the capacity of layer 2", 1e-3, 1e-5, 0.3, 6 * std::pow(0.5, 0.15) + 6 * (1 - std::pow(0.5, 0.15)),
       6 * (1 - std::pow(0.5, 0.15)), 6 * std::pow(0.5, 0.15)},
  };
  for (const Case& k : cases) {
    Arrays w;
    w.col.theta[2] = k.theta2;
    soil.entry.MacroCapacity = k.capacity;
    double I = k.input;
    const double before = w.Storage();
    const double taken =
        MacroporeInfiltration(soil.entry, I, x, w.col);
    EXPECT_NEAR(taken, k.taken, 1e-9) << k.what;
    EXPECT_NEAR(w.col.macropore[1] * x, k.layer1, 1e-9) << k.what;
    EXPECT_NEAR(w.col.macropore[2] * x, k.layer2, 1e-9) << k.what;
    EXPECT_NEAR(w.Storage() - before, taken, 1e-9) << k.what;
    EXPECT_NEAR((k.input - I) * x, taken, 1e-9) << k.what;
    EXPECT_LE(w.col.theta[2], kThetaSat) << k.what;
  }
}

struct River {
  RiverExchangeSettings s{2, 0, 2, 100};
  RiverExchangeRecord rec{};
  RiverCell cell;
  Arrays w;
  River() {
    rec.flow_mm[1] = 7;
    rec.flow_mm[2] = 8;
    rec.flowm3s = 2;  // m³/s
    rec.speed = 0.5;  // section 4 m², water depth 0.4 m in a river 10 m wide
    cell.available = 2;
    cell.width = 10;
    cell.kolmation = 1e-6;
    cell.record = &rec;
  }
  double In() const {
    double s = 0;
    for (int j = 1; j <= kLayers; ++j) s += w.col.riverIn[size_t(j)];
    return s;
  }
  double Out() const {
    double s = 0;
    for (int j = 1; j <= kLayers; ++j) s += w.col.riverOut[size_t(j)];
    return s;
  }
};

// A losing river: bed 0.25 m deep (layer 3), table in layer 6, head 1 m below the surface in layer 3, so
// 1.15 m of head drive 1.15e-3 m³/s, 1.15e-7 m/s per cell area. Nearly saturated layers take 1e-4·0.1/dt
// each: down from layer 3 to 6, then up to layer 2 (the river surface lies above the ground).
TEST(RiverExchange, LosingRiverWorkedByHand) {
  Soil soil;
  const double dt = 600;
  const double room = 1e-4 * kLayerThick / dt;
  struct Case {
    const char* what;
    int interaction;
    double theta, taken, width;
    bool linked;
    double infiltration;
  } cases[] = {
      {"free pore space everywhere", 2, 0.3, 0, 10, true, 1.15e-7},
      {"nearly saturated layers", 2, kThetaSat - 1e-4, 0, 10, true, 5 * room},
      {"share of the discharge used up", 2, 0.3, 2, 10, true, 0},
      {"partly taken", 2, 0.3, 2 - 5e-4, 10, true, 5e-8},
      {"exfiltration only", 1, 0.3, 0, 10, true, 0},
      {"no river width", 2, 0.3, 0, 0, true, 0},
      {"no river link", 2, 0.3, 0, 10, false, 0},
  };
  for (const Case& k : cases) {
    River r;
    r.s.surfaceWaterInteraction = k.interaction;
    r.cell.available = 2 - k.taken;  // what the cell's share of the river still offers
    r.cell.width = k.width;
    if (!k.linked) r.cell.record = nullptr;
    r.cell.depth = 0.25;
    r.cell.groundwaterDistance = -0.55;
    for (int j = 1; j <= kLayers; ++j) r.w.col.theta0[j] = r.w.col.thetaIter[j] = r.w.col.theta[j] = k.theta;
    r.w.col.H[3] = kSurface - 1.0;
    double in = -1, out = -1;
    RiverExchange(r.s, soil.entry, r.cell, r.w.col, 6, dt, in, out);
    EXPECT_NEAR(in, k.infiltration, 1e-15) << k.what;
    EXPECT_EQ(out, 0.0) << k.what;
    EXPECT_NEAR(r.In(), in, 1e-18) << k.what;
    for (int j = 1; j <= kLayers; ++j)
      EXPECT_LE(r.w.col.riverIn[size_t(j)], room * (kThetaSat - k.theta) / 1e-4 + 1e-18) << k.what;
    if (k.infiltration > 0) {
      EXPECT_EQ(r.w.col.riverConcentration[1], 7.0);
      EXPECT_EQ(r.w.col.riverConcentration[2], 8.0);
    }
    EXPECT_EQ(r.w.col.riverIn[1], 0.0) << k.what;
    if (k.theta > 0.4) {
      EXPECT_NEAR(r.w.col.riverIn[2], room, 1e-18);
    }
  }
}

// A gaining river: table 0.15 m below the surface (layer 2), bed 0.35 m deep (layer 4). The layers between
// drain at most to the content at 3.45 m suction: 0.05 m of layer 2, layer 3, 0.05 m of layer 4.
TEST(RiverExchange, GainingRiverWorkedByHand) {
  Soil soil;
  const double dt = 600;
  const double drainable = 0.4 - soil.entry.ThetaFromSuction(2, 3.45);
  for (double kolmation : {1e-6, 1e-2}) {
    River r;
    r.cell.depth = 0.35;
    r.cell.groundwaterDistance = -0.15;
    r.cell.kolmation = kolmation;
    for (int j = 1; j <= kLayers; ++j) r.w.col.theta0[j] = r.w.col.thetaIter[j] = r.w.col.theta[j] = 0.4;
    double in = -1, out = -1;
    RiverExchange(r.s, soil.entry, r.cell, r.w.col, 2, dt, in, out);
    const double Q = 0.2 * kolmation * 10 / 100;
    const double layer2 = 0.05 * drainable / dt, layer3 = 0.1 * drainable / dt, layer4 = 0.05 * drainable / dt;
    EXPECT_EQ(in, 0.0);
    EXPECT_NEAR(out, std::min(Q, layer2 + layer3 + layer4), 1e-15) << kolmation;
    EXPECT_NEAR(r.Out(), out, 1e-18) << kolmation;
    if (kolmation > 1e-3) {
      EXPECT_NEAR(r.w.col.riverOut[2], layer2, 1e-15);
      EXPECT_NEAR(r.w.col.riverOut[3], layer3, 1e-15);
      EXPECT_NEAR(r.w.col.riverOut[4], layer4, 1e-15);
    } else {
      EXPECT_NEAR(r.w.col.riverOut[2], Q, 1e-18);
      EXPECT_EQ(r.w.col.riverOut[3], 0.0);
    }
  }
}

// Many columns, each with its own water contents and demands, treated in a parallel loop with per-thread
// work arrays: 1 and 4 threads give identical bits, and the books close for every column.
TEST(ColumnRootUptake, OneThreadEqualsFourThreads) {
  Soil soil;
  soil.entry.PMacroThresh = 1e-6;
  soil.entry.MacroCapacity = 1e-5;
  constexpr int kColumns = 400;
  auto run = [&](int threads, std::vector<double>& result) {
    result.assign(size_t(kColumns) * (kLayers + 4), 0.0);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    bool balanced = true;
#pragma omp parallel
    {
      Arrays w;  // per thread
#pragma omp for schedule(runtime)
      for (int c = 0; c < kColumns; ++c) {
        for (int j = 1; j <= kLayers; ++j) w.col.theta[size_t(j)] = 0.06 + 0.38 * std::fmod(0.37 * c + 0.11 * j, 1.0);
        double I = 2e-6 * (c % 7);
        const double before = w.Storage();
        const double macro = MacroporeInfiltration(soil.entry, I, 600e3, w.col);
        VegetationUptake veg[3];
        veg[1] = {true, Plant(), 0.1 + 0.002 * c, 0.3 + 0.001 * c, 0.05 * (c % 11), 0};
        veg[2] = {c % 3 != 0, Plant(), 0.2, 0.5, 0.3, 0};
                const ColumnUptakeResult r = ColumnRootUptake(soil.entry, 2 + c % 9, 0.2, 0.1, 600, veg, 2, w.col);
        if (std::fabs(w.Storage() - before - macro + r.realTranspiration0) > 1e-9) {
#pragma omp atomic write
          balanced = false;
        }
        double* out = &result[size_t(c) * (kLayers + 4)];
        for (int j = 1; j <= kLayers; ++j) out[j] = w.col.theta[size_t(j)];
        out[kLayers + 1] = r.realTranspiration0;
        out[kLayers + 2] = r.soilEvaporation;
        out[kLayers + 3] = I;
      }
    }
    omp_set_num_threads(saved);
    EXPECT_TRUE(balanced) << threads;
  };
  std::vector<double> one, four;
  run(1, one);
  run(4, four);
  EXPECT_EQ(one, four);
}

// Adopting an external table: cells outside the zone and cells without an external value, a table rising
// within its layer and into the layer above, a falling one drained to 3.45 m suction, and one below the
// column clipped to its bottom.
TEST(ExternalGroundwaterTable, MovesTheTableAndBooksTheWater) {
  Soil soil;
  constexpr int kCells = 6;
  const double keep = soil.entry.ThetaFromSuction(1, 3.45);
  std::vector<double> zone(kCells + 1, 1), types(kCells + 1, 0), ext(kCells + 1), bal(kCells + 1), lev(kCells + 1, 3),
      dist(kCells + 1, -0.25), base(kCells + 1, 1e-7);
  std::vector<std::vector<double>> th(kCells + 1, std::vector<double>(kLayers + 1, 0.3)),
      z(kCells + 1, std::vector<double>(kLayers + 1));
  std::vector<double*> thp(kCells + 1), zp(kCells + 1);
  for (int c = 0; c <= kCells; ++c) {
    for (int j = 0; j <= kLayers; ++j) z[size_t(c)][size_t(j)] = kSurface - j * kLayerThick;
    thp[size_t(c)] = th[size_t(c)].data();
    zp[size_t(c)] = z[size_t(c)].data();
  }
  zone[1] = -9999;
  ext[2] = -9999;
  ext[3] = kSurface - 0.22;  // rising within layer 3
  ext[4] = kSurface - 0.45;  // falling into layer 5
  ext[5] = kSurface - 5;     // below the column
  ext[6] = kSurface - 0.15;  // rising into layer 2
  double* zoneRow = zone.data();
  ExternalTableGrids g;
  g.firstRow = g.lastRow = 1;
  g.ncols = kCells;
  g.layers = kLayers;
  double* extRow = ext.data();
  double* typeRow = types.data();
  double* balRow = bal.data();
  double* levRow = lev.data();
  double* distRow = dist.data();
  double* baseRow = base.data();
  double** thRow = thp.data();
  double** zRow = zp.data();
  double* grid[6][2] = {{nullptr, zoneRow}, {nullptr, typeRow}, {nullptr, extRow},
                        {nullptr, balRow},  {nullptr, levRow},  {nullptr, distRow}};
  double* baseGrid[2] = {nullptr, baseRow};
  double** stacks[2][2] = {{nullptr, thRow}, {nullptr, zRow}};
  g.zone = grid[0];
  g.soilTypes = grid[1];
  g.soilTable = &soil.entry;
  g.external = grid[2];
  g.balance = grid[3];
  g.level = grid[4];
  g.distance = grid[5];
  g.baseflow = baseGrid;
  g.theta = stacks[0];
  g.geodeticHeads = stacks[1];
  ApplyExternalGroundwaterTable(g);

  EXPECT_EQ(bal[1], -9999);
  EXPECT_EQ(base[1], -9999);
  EXPECT_EQ(dist[1], -9999);
  EXPECT_EQ(bal[2], 0);
  EXPECT_EQ(base[2], 0);  // no rate asked of a column the table leaves out
  // Rising 0.03 m within layer 3: 0.03·(0.45 − 0.3) stored in the layer.
  EXPECT_NEAR(bal[3], 1000 * 0.03 * 0.15, 1e-9);
  EXPECT_NEAR(th[3][3], 0.3 + 0.03 * 0.15 / kLayerThick, 1e-12);
  EXPECT_EQ(lev[3], 3);
  EXPECT_NEAR(dist[3], -0.22, 1e-12);
  EXPECT_EQ(base[3], 0);
  // Falling from 0.25 to 0.45 m: 0.05 m of layer 3, layer 4, 0.05 m of layer 5 drain to 3.45 m suction.
  EXPECT_EQ(lev[4], 5);
  EXPECT_NEAR(bal[4], -1000 * 0.2 * (kThetaSat - keep), 1e-9);
  EXPECT_NEAR(th[4][4], 0.3 - (kThetaSat - keep), 1e-12);
  // Below the column: clipped to its bottom, written back.
  EXPECT_EQ(lev[5], kLayers);
  EXPECT_NEAR(ext[5], kSurface - 1.0, 1e-12);
  EXPECT_NEAR(dist[5], -1.0, 1e-12);
  EXPECT_NEAR(bal[5], -1000 * 0.75 * (kThetaSat - keep), 1e-9);
  // Rising 0.1 m into layer 2: layer 3 saturates and books the whole rise times its free pore space,
  // layer 2 takes half its pore space.
  EXPECT_EQ(lev[6], 2);
  EXPECT_EQ(th[6][3], kThetaSat);
  EXPECT_NEAR(th[6][2], 0.3 + 0.5 * 0.15, 1e-12);
  EXPECT_NEAR(bal[6], 1000 * (0.1 * 0.15 + 0.05 * 0.15), 1e-9);
}

}  // namespace
