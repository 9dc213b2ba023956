// Layered snow pack: hand-computed drainage, melt, disappearance, splitting, compaction and merging; the
// energy of a compacted or merged pack; the snow water balance over many random packs driven through melt
// and refreeze; the limits the update keeps; loading into and storing from the column; the water the pack
// receives or gives at the start of a step; the release into the soil; 1 thread equal to 4 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"
#include "unsatfixture.h"
#include "unsatzone/layeredsnow.h"

namespace {

constexpr int kNs = 3;
constexpr int kSoil = 4;
constexpr double kNo = -9999;
constexpr double kLatent = 334000;  // J/kg
constexpr double kWater = 4187;     // J/(kg K)

// Sensible heat capacity (J/(m³ K)) of a layer of the record below at water content theta, liquid share v and
// temperature T (-20..0 °C): its water, liquid and ice (2090 J/(kg K) at 0 °C, 1940 at -20 °C, linear between).
// The dry snow of the record (2000 J/(kg K) at 100 kg/m³) is that ice and adds nothing.
double SnowCapacity(double theta, double v, double T) {
  const double ice = 2090 + (1940 - 2090) * (T / -20);
  return theta * 1000 * (v * kWater + (1 - v) * ice);
}

// Three snow layers of nominal 0.1 m, fresh snow of 100 kg/m³.
struct SnowRecord {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry snow;
  SnowPackSettings s;
  SnowRecord() {
    snow.ParseMultipleHorizons(&log,
                               "1 snow method = MultipleHorizons { layers = 3; ksat = 1e-4; theta_sat = 0.9; "
                               "theta_res = 0.01; alpha = 5.0; Par_n = 2.0; thickness = 0.1; DryHeatCapacity = 2000; "
                               "DryDensity = 100; DryThermalConduct = 0.3; }",
                               "MultipleHorizons");
    snow.snowType = true;  // as the model reads its snow types
    // The freezing curve the heat transport reads, built as the model builds it.
    for (int l = 1; l <= kNs; ++l) snow.BuildSuctionTables(l, s.heat.factor);
    s.snowLayers = kNs;
    s.snow = &snow;
  }
};

// One cell's snow levels 0..Ns and its column -Ns..n: every snow layer empty, the liquid shares 0.
struct SnowCell {
  std::vector<double> solid = std::vector<double>(kNs + 1, 0.0), liquid = solid,
                      density = std::vector<double>(kNs + 1, kNo);
  ColumnStorage store{kSoil, kNs};
  SoilColumn& column = store.column;
  double* theta = column.theta;
  double* thetaSat = column.thetaSat;
  double* thickness = column.thickness;
  double* v = column.liquid = store.LiquidShares();
  double* T = column.temperature;
  SnowCell() {
    for (int j = -kNs; j <= kSoil + 1; ++j) theta[j] = thickness[j] = T[j] = kNo, thetaSat[j] = 0.9;
  }
  int J(int level) const { return level - kNs; }
  // An occupied level as the column solver leaves it: water content and liquid share from its water.
  void Set(int level, double s, double l, double d, double temperature = -1) {
    solid[size_t(level)] = s;
    liquid[size_t(level)] = l;
    thickness[J(level)] = d;
    theta[J(level)] = (s + l) / (1000 * d);
    density[size_t(level)] = (s + l) / (1000 * d);
    v[J(level)] = l / (s + l);
    T[J(level)] = temperature;
  }
  double Run(const SnowPackSettings& s) {
    return UpdateSnowLayers(s, SnowLevels{solid.data(), liquid.data(), density.data()}, column);
  }
  double d(int level) { return thickness[J(level)]; }
  double th(int level) { return theta[J(level)]; }
  double t(int level) { return T[J(level)]; }
  double Water() const {
    double w = 0;
    for (int k = 1; k <= kNs; ++k) w += solid[size_t(k)] + liquid[size_t(k)];
    return w;
  }
};

TEST(LayeredSnow, HandComputedUpdates) {
  SnowRecord r;
  {  // Liquid water above 10 % of the ice drains; the layer shrinks with its water (its water content stays
     // 0.125) and takes the temperature Tk at which the heat transport's freezing curve holds the share 1/11
     // it keeps. Cooling from -1 °C to Tk, it gives up sensible heat that melts a little more than the 3 mm
     // above the holding capacity: relative to liquid water at Tk, the layer's 0.2 m of 312925 J/(m³ K) at
     // -1 °C and its 20 mm of ice hold what the ice it keeps and the water drained at -1 °C hold.
    SnowCell c;
    c.Set(3, 20, 5, 0.2);
    const double x = c.Run(r.s), Tk = c.t(3);
    EXPECT_NEAR(SnowCapacity(0.125, 0.2, -1), 312925, 1e-9);
    EXPECT_NEAR(0.2 * 312925 * (-1 - Tk) - kLatent * 20, -kLatent * c.solid[3] + kWater * x * (-1 - Tk), 1e-6);
    EXPECT_GT(x, 3.1);
    EXPECT_NEAR(c.solid[3] + c.liquid[3] + x, 25, 1e-12);
    EXPECT_NEAR(c.liquid[3], 0.1 * c.solid[3], 1e-12);
    EXPECT_NEAR(c.d(3), 0.2 * (25 - x) / 25, 1e-12);
    EXPECT_NEAR(c.th(3), 0.125, 1e-12);
    EXPECT_NEAR(c.density[3], 0.125, 1e-12);
    double capacity = 0;
    EXPECT_NEAR(r.snow.SaturationAtHead(3, Tk, c.th(3), capacity), 1.0 / 11, 1e-9);
    EXPECT_LT(Tk, -1);
    EXPECT_EQ(c.th(1), kNo);
    EXPECT_EQ(c.d(2), kNo);
  }
  {  // A saturated layer melting from 100 to 84 mm of ice shrinks to 0.252 m (water content 105/252), drains
     // x mm beyond the holding capacity at the energy rule above (its capacity 1043083 J/(m³ K)), shrinking
     // to 0.252 (105 - x) / 105 m, and then the rest of its liquid water, which its pores (0.3 of that, all
     // taken by ice) cannot hold.
    SnowCell c;
    c.Set(3, 100, 0, 0.3);
    c.thetaSat[0] = 0.3;
    c.theta[0] = 0.35;
    c.v[0] = 0.2;
    const double released = c.Run(r.s), solid = c.solid[3], Tk = c.t(3);
    const double x = 105 - 1.1 * solid;  // the drained water; its ice kept 10/11 of the rest
    EXPECT_NEAR(SnowCapacity(105.0 / 252, 0.2, -1), 1043083 + 1.0 / 3, 1e-6);
    EXPECT_NEAR(0.252 * SnowCapacity(105.0 / 252, 0.2, -1) * (-1 - Tk) - kLatent * 84,
                -kLatent * solid + kWater * x * (-1 - Tk), 1e-6);
    EXPECT_NEAR(released + solid, 105, 1e-12);
    EXPECT_LT(solid, 84);
    EXPECT_GT(solid, 83);
    EXPECT_EQ(c.liquid[3], 0);
    EXPECT_NEAR(c.d(3), 0.252 * (105 - x) / 105, 1e-12);
    EXPECT_NEAR(c.th(3), solid / (1000 * c.d(3)), 1e-12);
    EXPECT_EQ(c.v[0], 0);
  }
  {  // A layer with at most 0.05 mm of ice disappears at once with its water; the layer above moves down
     // in its place; the one moved down is not thicker than a nominal layer, so the top stays empty.
    SnowCell c;
    c.Set(2, 30, 1, 0.3, -3);
    c.Set(3, 0.04, 0.5, 0.01);
    EXPECT_NEAR(c.Run(r.s), 0.54, 1e-12);
    EXPECT_NEAR(c.solid[3], 30, 1e-12);
    EXPECT_NEAR(c.liquid[3], 1, 1e-12);
    EXPECT_NEAR(c.d(3), 0.3, 1e-12);
    EXPECT_EQ(c.t(3), -3);
    for (int k : {1, 2}) {
      EXPECT_EQ(c.solid[size_t(k)], 0);
      EXPECT_EQ(c.th(k), kNo);
      EXPECT_EQ(c.density[size_t(k)], kNo);
    }
  }
  {  // After a disappearance a thick top layer splits: 0.1 m stays below, 0.15 m above, the ice shared
     // in proportion; density and water content stay those of the layer.
    SnowCell c;
    c.Set(1, 25, 0, 0.25, -7);
    c.Set(2, 10, 0, 0.1, -5);
    c.Set(3, 0.01, 0, 0.001);
    EXPECT_NEAR(c.Run(r.s), 0.01, 1e-12);
    EXPECT_NEAR(c.solid[3], 10, 1e-12);
    EXPECT_NEAR(c.solid[2], 10, 1e-12);
    EXPECT_NEAR(c.solid[1], 15, 1e-12);
    EXPECT_NEAR(c.d(2), 0.1, 1e-12);
    EXPECT_NEAR(c.d(1), 0.15, 1e-12);
    EXPECT_NEAR(c.th(1), 0.1, 1e-12);
    EXPECT_NEAR(c.th(2), 0.1, 1e-12);
    EXPECT_EQ(c.t(1), -7);
    EXPECT_EQ(c.t(2), -7);
  }
  {  // A layer lighter than 0.8 of fresh snow is compacted to fresh-snow density (2 mm -> 0.02 m), falls
     // below a quarter of its nominal 0.1 m and takes in the layer above; the top layer moves down. The two
     // mix their sensible heat (Tm) and keep their water; the merged layer then takes the temperature on its
     // freezing curve that holds their energy: the sensible heat it gives up cooling to it melts what its
     // curve holds liquid beyond the 0.4 mm they had.
    SnowCell c;
    c.Set(1, 8, 0, 0.08, -6);
    c.Set(2, 5, 0.4, 0.05, -4);
    c.Set(3, 2, 0, 0.1, -1);
    EXPECT_EQ(c.Run(r.s), 0);
    EXPECT_NEAR(c.solid[3] + c.liquid[3], 7.4, 1e-12);
    EXPECT_NEAR(c.d(3), 0.07, 1e-12);
    EXPECT_NEAR(c.th(3), 7.4 / 70, 1e-12);
    EXPECT_NEAR(c.density[3], 7.4 / 70, 1e-12);
    const double h3 = 2090 * 2, h2 = 2090 * 5 + 4187 * 0.4, Tm = (h3 * -1 + h2 * -4) / (h3 + h2);
    double capacity = 0;
    const double v = r.snow.SaturationAtHead(3, c.t(3), c.th(3), capacity);
    EXPECT_NEAR(c.v[0], v, 1e-12);
    EXPECT_NEAR(c.liquid[3], v * 7.4, 1e-12);
    EXPECT_NEAR(0.07 * SnowCapacity(7.4 / 70, 0.4 / 7.4, Tm) * (c.t(3) - Tm), kLatent * (c.solid[3] - 7), 1e-6);
    EXPECT_GT(c.liquid[3], 0.41);
    EXPECT_NEAR(c.solid[2], 8, 1e-12);
    EXPECT_NEAR(c.d(2), 0.08, 1e-12);
    EXPECT_EQ(c.t(2), -6);
    EXPECT_EQ(c.th(1), kNo);
    EXPECT_EQ(c.solid[1], 0);
  }
  {  // A light layer with nothing above it is not compacted (the top layer never is).
    SnowCell c;
    c.Set(3, 2, 0, 0.1);
    EXPECT_EQ(c.Run(r.s), 0);
    EXPECT_NEAR(c.d(3), 0.1, 1e-15);
    EXPECT_NEAR(c.density[3], 0.02, 1e-15);
  }
}

// A pack at -5 degrees C whose lowest layer has settled to half (and to a fifth) of the density of fresh snow
// is compacted back to it (and then takes in the layer above): without heat its energy stays, the sensible
// heat of every layer (with the heat transport's own capacities, those of ice and water made equal so that
// the energy is a state function) less the latent heat of its ice. The dry snow of the record was counted as
// heat capacity per volume besides its ice: the layer compacted from 0.1 to 0.05 m at -5 degrees C made
// 2000 J/(kg K) times 100 kg/m³ times 0.05 m times 5 K, 50 kJ/m², out of nothing (the ice of 0.15 mm).
TEST(LayeredSnow, ACompactedOrMergedPackKeepsItsEnergy) {
  SnowRecord r;
  r.s.heat.cIce0 = r.s.heat.cIce20 = r.s.heat.cWater;
  struct Layer {
    int level;
    double water, d;  // mm, m
  };
  struct Case {
    const char* what;
    Layer layers[3];
    int occupiedAfter;
    double bottomAfter;  // m: compacted to 5 mm at 100 kg/m³; 2 mm so compacted take in 0.1 m
  } cases[] = {
      {"compacted", {{1, 0, 0}, {2, 10, 0.1}, {3, 5, 0.1}}, 2, 0.05},
      {"compacted and merged", {{1, 8, 0.08}, {2, 10, 0.1}, {3, 2, 0.1}}, 2, 0.12},
  };
  constexpr double kT = -5;
  const SoilHeatParameters& p = r.s.heat;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SnowCell c;
    auto energy = [&] {
      double E = 0;
      for (int level = 1; level <= kNs; ++level) {
        if (!(c.solid[size_t(level)] > 0)) continue;
        const double Cs = r.snow.SensibleHeatCapacity(level, c.t(level), c.v[c.J(level)], p.rhoWater, p.cWater,
                                                      p.cIce0, p.cIce20, c.th(level));
        E += Cs * c.d(level) * c.t(level) - p.latHeat * c.solid[size_t(level)];
      }
      return E;
    };
    for (const Layer& l : k.layers) {
      if (!(l.water > 0)) continue;
      double capacity = 0;
      const double v = r.snow.SaturationAtHead(l.level, kT, l.water / (1000 * l.d), capacity);
      c.Set(l.level, (1 - v) * l.water, v * l.water, l.d, kT);  // on its freezing curve
    }
    const double before = energy(), water = c.Water();
    EXPECT_EQ(c.Run(r.s), 0);
    EXPECT_NEAR(c.Water(), water, 1e-12);
    int occupied = 0;
    for (int level = 1; level <= kNs; ++level) occupied += c.solid[size_t(level)] > 0;
    EXPECT_EQ(occupied, k.occupiedAfter);
    EXPECT_NEAR(c.d(kNs), k.bottomAfter, 1e-12);
    EXPECT_NEAR(energy(), before, 1e-6);
  }
}

// From heat method 12 on the update keeps the pack's energy with ice and water at their own capacities (ice 2090 J/(kg
// K) at 0 degrees C to 1940 at -20, water 4187): the energy of the levels after it, each its liquid water at cWater
// times its temperature and its ice at the ice's sensible heat less the latent heat, and the water it released, liquid
// at the temperature it returns, cWater times that temperature, equal the energy of the layers handed in, to round-off,
// whether a layer drains (cooling to the temperature at which its curve holds the share it keeps), shrinks with its ice
// and fills its pores, is given up with its little ice (whose water takes the latent heat the ice lacks: 0.54 mm at -1
// degrees C leave at -6.9 degrees C, as if liquid), splits, is compacted or takes in the layer above. A layer too cold
// for its liquid water (-40 degrees C with a fifth of its water liquid) drains nothing: it goes onto its curve, the
// latent heat of the water that freezes warming it to -16 degrees C, where its curve holds less than the holding
// capacity. So does the loading of the levels: each layer takes the temperature on its curve that holds the energy of
// its ice and liquid water at the temperature it had.
TEST(LayeredSnow, FromMethod12OnThePackKeepsItsEnergyWithIceAndWaterAtTheirOwnCapacities) {
  SnowRecord r;
  r.s.heat.method = 12;
  const SoilHeatParameters& p = r.s.heat;
  auto iceHeat = [&](double T) {  // J/kg: the area under the ice's capacity from 0 degrees C to T
    if (T >= 0) return p.cIce0 * T;
    const double knee = std::max(T, -20.0), c = p.cIce0 + (p.cIce20 - p.cIce0) * knee / -20;
    return (p.cIce0 + c) / 2 * knee + p.cIce20 * (T - knee);
  };
  auto energy = [&](double solid, double liquid, double T) {  // J/m²
    return liquid * p.cWater * T + solid * (iceHeat(T) - p.latHeat);
  };
  struct Layer {
    int level;
    double solid, liquid, d, T;
  };
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    double thetaSat0, theta0, v0;  // the lowest layer's column values when given (> 0)
    double releasedLeast, releasedMost;
    int occupiedAfter;
  } cases[] = {
      {"drains", {{3, 20, 5, 0.2, -1}}, 0, 0, 0, 3.1, 3.5, 1},
      {"shrinks with its ice and fills its pores", {{3, 100, 0, 0.3, -1}}, 0.3, 0.35, 0.2, 21, 22, 1},
      {"given up with its little ice", {{2, 30, 1, 0.3, -3}, {3, 0.04, 0.5, 0.01, -1}}, 0, 0, 0, 0.54, 0.54, 1},
      {"given up, the layer above splitting",
       {{1, 25, 0, 0.25, -7}, {2, 10, 0, 0.1, -5}, {3, 0.01, 0, 0.001, -2}}, 0, 0, 0, 0.01, 0.01, 3},
      {"compacted", {{2, 10, 0, 0.1, -5}, {3, 5, 0, 0.1, -5}}, 0, 0, 0, 0, 0, 2},
      {"compacted and merged", {{1, 8, 0, 0.08, -6}, {2, 5, 0.4, 0.05, -4}, {3, 2, 0, 0.1, -1}}, 0, 0, 0, 0, 0, 2},
      {"too cold to drain", {{3, 20, 5, 0.2, -40}}, 0, 0, 0, 0, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SnowCell c;
    for (const Layer& l : k.layers) c.Set(l.level, l.solid, l.liquid, l.d, l.T);
    if (k.thetaSat0 > 0) c.thetaSat[0] = k.thetaSat0, c.theta[0] = k.theta0, c.v[0] = k.v0;
    double before = 0, water = 0;  // the layers as the column hands them: their water content and liquid share
    for (int level = 1; level <= kNs; ++level) {
      if (!(c.th(level) >= 0)) continue;
      const double W = c.th(level) * 1000 * c.d(level), v = c.v[c.J(level)];
      before += energy((1 - v) * W, v * W, c.t(level));
      water += W;
    }
    double at = 0;
    const double released = UpdateSnowLayers(r.s, SnowLevels{c.solid.data(), c.liquid.data(), c.density.data()},
                                             c.column, &at);
    EXPECT_NEAR(c.Water() + released, water, 1e-12);
    EXPECT_GE(released, k.releasedLeast - 1e-12);
    EXPECT_LE(released, k.releasedMost + 1e-12);
    double after = p.cWater * released * at;
    int occupied = 0;
    for (int level = 1; level <= kNs; ++level) {
      if (!(c.solid[size_t(level)] > 0)) continue;
      ++occupied;
      after += energy(c.solid[size_t(level)], c.liquid[size_t(level)], c.t(level));
    }
    EXPECT_EQ(occupied, k.occupiedAfter);
    EXPECT_NEAR(after, before, 1e-9 * std::fabs(before));  // J/m², of some MJ/m²
    if (k.layers.back().T == -40) {
      EXPECT_GT(c.t(3), -20);  // the latent heat of what froze warmed it
      EXPECT_LT(c.liquid[3], 0.1 * c.solid[3]);
      double capacity = 0;
      EXPECT_NEAR(c.v[0], r.snow.SaturationAtHead(3, c.t(3), c.th(3), capacity), 1e-12);
    }
    if (k.layers.back().solid == 0.04) {
      EXPECT_NEAR(at, energy(0.04, 0.5, -1) / (p.cWater * 0.54), 1e-9);
    }
  }

  // Loaded from its levels: 10 mm of ice with 2 mm of water at 0 degrees C (its temperature missing, the
  // soil's at most 0), 5 mm with 1 mm at -2 degrees C.
  std::vector<double> theta(kNs + 1, 0.2), H(kNs + 1, 1.0), z(kNs + 1, 500.0), q(kNs + 1, 0.0),
      T = {kNo, kNo, -2, kNo}, solid = {0, 0, 5, 10}, liquid = {0, 0, 1, 2}, thick = {kNo, kNo, 0.06, 0.3},
      dens = {kNo, kNo, 0.1, 0.04};
  SnowCellStacks cell{theta.data(), H.data(), z.data(), q.data(), T.data(), solid.data(), liquid.data(),
                      thick.data(), dens.data()};
  ColumnStorage store(kSoil, kNs);
  SoilColumn& col = store.column;
  col.temperature[1] = 2.5;
  EXPECT_EQ(LoadSnowColumn(r.s, cell, col), 2);
  const double T0[] = {0, 0, -2, 0};
  for (int level : {2, 3}) {
    const int j = level - kNs;
    const double W = solid[size_t(level)] + liquid[size_t(level)];
    double capacity = 0;
    const double v = r.snow.SaturationAtHead(level, col.temperature[j], col.theta[j], capacity);
    EXPECT_NE(col.temperature[j], T0[level]);
    EXPECT_NEAR(energy((1 - v) * W, v * W, col.temperature[j]),
                energy(solid[size_t(level)], liquid[size_t(level)], T0[level]), 1e-6)
        << level;
  }
}

// A drained layer that gains no heat stays at rest: the heat transport, taking the liquid share from the
// freezing curve at the layer's temperature before every update, finds the water the layer kept, so the
// updates of 60 sub-steps release nothing more. (A temperature off that curve turned about a tenth of the
// ice into liquid water at every update, without heat, so that the pack melted by the number of sub-steps.)
TEST(LayeredSnow, ADrainedLayerWithoutHeatStaysAtRest) {
  SnowRecord r;
  for (const double liquid : {5.0, 12.0}) {
    SCOPED_TRACE(liquid);
    SnowCell c;
    c.Set(3, 20, liquid, 0.2);
    EXPECT_GT(c.Run(r.s), liquid - 2);
    const double solid = c.solid[3];
    EXPECT_NEAR(c.liquid[3], 0.1 * solid, 1e-12);
    double released = 0, capacity = 0;
    for (int update = 0; update < 60; ++update) {
      c.v[c.J(3)] = r.snow.SaturationAtHead(3, c.t(3), c.th(3), capacity);
      released += c.Run(r.s);
    }
    EXPECT_NEAR(released, 0, 1e-6);
    EXPECT_NEAR(c.solid[3], solid, 1e-6);
    EXPECT_NEAR(c.liquid[3], 0.1 * solid, 1e-6);
  }
}

// A small deterministic generator, the same on every platform.
struct Lcg {
  uint64_t x;
  double Next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(x >> 11) * (1.0 / 9007199254740992.0);
  }
};

// A random pack: the lowest c levels occupied, some thin, light, dense or wet.
void RandomPack(SnowCell& c, Lcg& g) {
  const int occupied = int(g.Next() * (kNs + 1));
  for (int k = kNs; k > kNs - occupied; --k) {
    const double s = g.Next() < 0.15 ? 0.06 * g.Next() : 40 * g.Next();
    const double l = s * 0.3 * g.Next();
    const double d = (s + l) / 1000 / (0.01 + 0.6 * g.Next());
    c.Set(k, s, l, d, -10 * g.Next());
  }
}

// Water of the column's snow layers as the update reads it.
double PackWater(SnowCell& c) {
  double w = 0;
  for (int k = 1; k <= kNs; ++k)
    if (c.th(k) >= 0 && c.d(k) > 0) w += c.th(k) * 1000 * c.d(k);
  return w;
}

// Melt or refreeze: the liquid share moves; water may arrive from the flow above.
void Perturb(SnowCell& c, Lcg& g) {
  for (int k = 1; k <= kNs; ++k) {
    if (c.th(k) < 0) continue;
    double& v = c.v[c.J(k)];
    v = std::fmin(1.0, std::fmax(0.0, v + 0.4 * (g.Next() - 0.5)));
    if (g.Next() < 0.3) c.theta[c.J(k)] = std::fmin(1.0, c.th(k) * (1 + 0.3 * g.Next()));
  }
}

TEST(LayeredSnow, SnowWaterIsConservedAndLimitsHold) {
  SnowRecord r;
  Lcg g{12345};
  int rearranged = 0;
  for (int pack = 0; pack < 3000; ++pack) {
    SnowCell c;
    RandomPack(c, g);
    for (int round = 0; round < 6; ++round) {
      Perturb(c, g);
      int before = 0;
      for (int k = 1; k <= kNs; ++k) before += c.th(k) >= 0;
      const double in = PackWater(c);
      const double released = c.Run(r.s);
      int after = 0;
      for (int k = 1; k <= kNs; ++k) after += c.th(k) >= 0;
      rearranged += after != before;
      ASSERT_NEAR(c.Water() + released, in, 1e-12 * (1 + in)) << "pack " << pack << " round " << round;
      ASSERT_GE(released, 0);
      for (int k = 1; k <= kNs; ++k) {
        const double s = c.solid[size_t(k)], l = c.liquid[size_t(k)];
        if (c.th(k) < 0) {
          ASSERT_EQ(s, 0);
          ASSERT_EQ(l, 0);
          ASSERT_EQ(c.density[size_t(k)], kNo);
          ASSERT_EQ(c.d(k), kNo);
          continue;
        }
        ASSERT_GT(c.d(k), 0);
        ASSERT_LE(c.th(k), 1.0);
        ASSERT_LE(c.density[size_t(k)], 1.0);
        ASSERT_GE(l, 0);
        ASSERT_GE(s, 0);
        // Water content, liquid share and water equivalents describe the same water.
        ASSERT_NEAR(c.th(k) * 1000 * c.d(k), s + l, 1e-12 * (1 + s + l));
        ASSERT_NEAR(c.v[c.J(k)] * (s + l), l, 1e-12 * (1 + s + l));
      }
    }
  }
  EXPECT_GT(rearranged, 100);  // layers did vanish, merge or split
}

TEST(LayeredSnow, ColumnLoadingAndStoring) {
  SnowRecord r;
  std::vector<double> theta(kNs + 1, 0.2), H(kNs + 1, 1.0), z(kNs + 1, 500.0), q(kNs + 1, 0.0),
      T = {kNo, 3, -2, -1}, solid = {0, 0, 5, 10}, liquid = {0, 0, 1, 2}, thick = {kNo, 0.4, kNo, 0.3},
      dens = {kNo, 0.5, kNo, 0.04};
  SnowCellStacks cell{theta.data(), H.data(), z.data(), q.data(), T.data(), solid.data(), liquid.data(),
                      thick.data(), dens.data()};
  ColumnStorage store(kSoil, kNs);
  SoilColumn& col = store.column;
  col.temperature[1] = 2.5;  // soil layer 1
  T[3] = kNo;  // missing temperature on the soil: from soil layer 1, at most 0 °C
  EXPECT_EQ(LoadSnowColumn(r.s, cell, col), 2);
  EXPECT_EQ(dens[2], 0.1);                    // fresh snow
  EXPECT_NEAR(thick[2], 6.0 / 0.1 / 1000, 1e-15);  // from its water and density
  EXPECT_NEAR(col.thickness[-1], 0.06, 1e-15);
  EXPECT_NEAR(col.theta[-1], 6.0 / 60, 1e-15);
  EXPECT_NEAR(col.theta[0], 12.0 / 300, 1e-15);
  // Each layer takes the temperature on its freezing curve that holds the energy of its ice and liquid water
  // at the temperature it had (0 °C from the soil for the lowest, -2 °C for the one above): the ice the curve
  // holds there beyond the layer's ice (or short of it) gave (or took) the latent heat of the sensible heat the
  // layer took (or gave) on the way.
  struct Loaded {
    int level;
    double T0, solid, water, d;
  } loaded[] = {{3, 0, 10, 12, 0.3}, {2, -2, 5, 6, 0.06}};
  for (const Loaded& k : loaded) {
    const int j = k.level - kNs;
    EXPECT_EQ(T[size_t(k.level)], col.temperature[j]);
    EXPECT_NE(col.temperature[j], k.T0);
    double capacity = 0;
    const double ice = k.water * (1 - r.snow.SaturationAtHead(k.level, col.temperature[j], col.theta[j], capacity));
    const double Cs = SnowCapacity(col.theta[j], 1 - k.solid / k.water, k.T0) * k.d;
    EXPECT_NEAR(Cs * (col.temperature[j] - k.T0), kLatent * (ice - k.solid), 1e-6) << k.level;
  }
  EXPECT_EQ(col.thetaSat[-2], 0.9);
  EXPECT_EQ(col.thetaRes[-2], 0.01);
  for (double* x : {&dens[1], &thick[1], &T[1], &col.thickness[-2], &col.theta[-2], &col.temperature[-2]})
    EXPECT_EQ(*x, kNo);

  EXPECT_EQ(SnowTopIndex(solid.data(), kNs), -2);
  const double only2[] = {0, 0, 5, 0};
  EXPECT_EQ(SnowTopIndex(only2, kNs), 0);  // the pack must reach the soil
  const double none[] = {0, 0, 0, 0};
  EXPECT_EQ(SnowTopIndex(none, kNs), 0);

  col.theta[0] = 0.05;
  col.H[0] = 7;
  const SnowTotals t = StoreSnowColumn(r.s, cell, col);
  EXPECT_EQ(theta[3], 0.05);
  EXPECT_EQ(H[3], 7);
  EXPECT_EQ(t.solid, 15);
  EXPECT_EQ(t.liquid, 3);
  EXPECT_EQ(solid[0], 15);
  EXPECT_EQ(liquid[0], 3);
  EXPECT_EQ(t.upperIndex, 2);
  EXPECT_EQ(SnowPackMelt(25, t), 7);
  EXPECT_EQ(SnowPackMelt(10, t), 0);

  // A stored density or thickness of 0 cannot describe snow: derived like a missing one, never a
  // division by zero.
  dens[2] = 0;
  thick[2] = 0;
  LoadSnowColumn(r.s, cell, col);
  EXPECT_EQ(dens[2], 0.1);
  EXPECT_NEAR(col.theta[-1], 0.1, 1e-15);
}

// The pack's water of a step: the melt the snow model collected (level 0) and the rain the models between
// the snow cover and the soil let through. Where they kept more of the snow cover's outflow than that (the
// outflow held liquid water the snow model drained while the layers still hold it), the layers give the
// rest from their liquid water, the lowest first, down to a thin top layer whose little water runs out;
// they never give more than they hold and keep their ice and thickness.
TEST(LayeredSnow, ThePackGivesWhatTheModelsBetweenKeptOfItsDrainedWater) {
  SnowRecord r;
  struct Case {
    double collected, rain, input;
    double liquid1, liquid2, liquid3;  // after
  } cases[] = {
      {0.2, 0.5, 0.7, 0.1, 0.4, 0.8},      // melt and rain reach the pack
      {0.2, -0.15, 0.05, 0.1, 0.4, 0.8},   // the models between kept part of them
      {0, -0.6, 0, 0.1, 0.4, 0.2},         // the lowest layer gives
      {0, -1.023, 0, 0.1, 0.177, 0},       // and the one above it
      {0.2, -1.48, 0, 0.02, 0, 0},         // down to the thin top layer
      {0, -2, 0, 0, 0, 0},                 // no layer gives more than it holds
  };
  for (const Case& k : cases) {
    std::vector<double> theta(kNs + 1, 0.2), H(kNs + 1, 1.0), z(kNs + 1, 500.0), q(kNs + 1, 0.0),
        T = {kNo, -2, -3, -1}, solid = {0, 0.3, 8, 20}, liquid = {k.collected, 0.1, 0.4, 0.8},
        thick = {kNo, 0.004, 0.1, 0.2}, dens(kNs + 1, 0.0);
    for (int l = 1; l <= kNs; ++l) dens[size_t(l)] = (solid[size_t(l)] + liquid[size_t(l)]) / (1000 * thick[size_t(l)]);
    SnowCellStacks cell{theta.data(), H.data(), z.data(), q.data(), T.data(), solid.data(), liquid.data(),
                        thick.data(), dens.data()};
    EXPECT_NEAR(PackWaterInput(r.s, cell, k.rain), k.input, 1e-15) << k.rain;
    const double after[] = {k.liquid1, k.liquid2, k.liquid3};
    const double ice[] = {0.3, 8, 20}, d[] = {0.004, 0.1, 0.2};
    for (int l = 1; l <= kNs; ++l) {
      EXPECT_NEAR(liquid[size_t(l)], after[l - 1], 1e-15) << k.rain << " level " << l;
      EXPECT_GE(liquid[size_t(l)], 0);
      EXPECT_EQ(solid[size_t(l)], ice[l - 1]);
      EXPECT_EQ(thick[size_t(l)], d[l - 1]);
      EXPECT_NEAR(dens[size_t(l)], (solid[size_t(l)] + liquid[size_t(l)]) / (1000 * d[l - 1]), 1e-15);
    }
  }
}

TEST(LayeredSnow, ReleasedWaterFillsTheTopSoilLayers) {
  struct Case {
    double released, theta1, theta2, excess, new1, new2;
  } cases[] = {
      {5, 0.2, 0.2, 0, 0.25, 0.2},       // layer 1 (room 20 mm) takes it all
      {30, 0.2, 0.2, 0, 0.4, 0.25},       // layer 1 full, the rest into layer 2
      {70, 0.2, 0.2, 10, 0.4, 0.4},      // both full, 10 mm left over
      {0, 0.45, 0.3, 0, 0.4, 0.325},     // layer 1 above saturation: its surplus passes on
  };
  for (const Case& k : cases) {
    ColumnStorage store(2, 0);
    SoilColumn& col = store.column;
    col.thetaSat[1] = col.thetaSat[2] = 0.4;
    col.thickness[1] = 0.1, col.thickness[2] = 0.2;
    col.theta[1] = k.theta1, col.theta[2] = k.theta2;
    const double *th = col.theta, *d = col.thickness;
    const double before = (th[1] * d[1] + th[2] * d[2]) * 1000 + k.released;
    const double excess = ReleaseIntoSoil(k.released, col);
    EXPECT_NEAR(excess, k.excess, 1e-12) << k.released;
    EXPECT_NEAR(th[1], k.new1, 1e-12);
    EXPECT_NEAR(th[2], k.new2, 1e-12);
    EXPECT_NEAR((th[1] * d[1] + th[2] * d[2]) * 1000 + excess, before, 1e-12);
  }
}

TEST(LayeredSnow, OneThreadEqualsFourThreads) {
  SnowRecord r;
  constexpr int kCells = 4000;
  auto run = [&](int threads, std::vector<double>& out) {
    std::vector<SnowCell> cells(kCells);
    Lcg g{987};
    for (SnowCell& c : cells) RandomPack(c, g);
    std::vector<double> released(kCells, 0.0);
    omp_set_num_threads(threads);
    for (int round = 0; round < 4; ++round) {
#pragma omp parallel for schedule(runtime)
      for (int i = 0; i < kCells; ++i) {
        SnowCell& c = cells[size_t(i)];
        // Deterministic per-cell refreeze, independent of the thread.
        for (int k = 1; k <= kNs; ++k)
          if (c.th(k) >= 0) c.v[c.J(k)] = std::fmod(c.v[c.J(k)] + 0.13 * (round + 1) + 0.01 * k, 1.0);
        released[size_t(i)] += c.Run(r.s);
      }
    }
    out.clear();
    for (int i = 0; i < kCells; ++i) {
      SnowCell& c = cells[size_t(i)];
      out.push_back(released[size_t(i)]);
      for (int k = 0; k <= kNs; ++k) {
        out.push_back(c.solid[size_t(k)]);
        out.push_back(c.liquid[size_t(k)]);
        out.push_back(c.density[size_t(k)]);
        out.push_back(c.theta[c.J(k)]);
        out.push_back(c.thickness[c.J(k)]);
        out.push_back(c.T[c.J(k)]);
      }
    }
  };
  std::vector<double> one, four;
  run(1, one);
  run(4, four);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(0, std::memcmp(one.data(), four.data(), one.size() * sizeof(double)));
}

// The model's own snow stacks: a fresh snowfall placed into a cell's levels enters the column with its
// derived thickness, passes the update and goes back into the stacks with its totals.
TEST(LayeredSnow, ModelStacksThroughTheColumn) {
  unsattest::Section sec;
  sec.more = unsattest::HeatSection() +
             "[LayeredSnowModel]\n1 switch\n2 method\n400\n450\n1.5 offset\n0.2 drainage\n0.15 holding\n0\n0\n"
             "swes.stk\n0\nswel.stk\n0\ntemperSnow.stk\n0\nthetaSnow.stk\n0\nhhydSnow.stk\n0\nhgeoSnow.stk\n0\n"
             "quSnow.stk\n0\nthickSnow.stk\n0\ndensSnow.stk\n0\nupperIndexSnow.asc\n0\n\n"
             "[LayeredSnowProperties]\n1 snow type\n"
             "1 snow method = MultipleHorizons { layers = 3; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; "
             "alpha = 5.0; Par_n = 2.0; thickness = 0.05; DryDensity = 100; }\n";
  sec.OneSubbasin();
  unsattest::Basin b(1, 2, {1, 1}, sec);
  b.Add("temperature", 5);
  unsattest::Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  const SnowPackSettings s = SnowPackSettingsOf(*model.m);
  ASSERT_EQ(s.snowLayers, kNs);
  ASSERT_NE(s.snow, nullptr);
  EXPECT_EQ(s.waterHoldingCapacity, 0.15);
  EXPECT_EQ(s.heat.latHeat, HeatParametersOf(*model.m).latHeat);

  auto at = [&](const char* name) { return b.Stack(name)[1][1]; };
  SnowCellStacks cell{at("theta_Snow"), at("hydraulic_heads_Snow"), at("geodetic_height_Snow"),
                      at("q_down_Snow"), at("Temperature_Stack_Snow"), at("SnowWaterEquivalentSolid"),
                      at("SnowWaterEquivalentLiquid"), at("SnowLayerThickness"), at("SnowDensity")};
  // 12 mm of snow with 3 mm of water on the soil: 0.15 m of fresh snow, of which a little more than 1.2 mm
  // of water drains (the share above 15 % of its ice, and what its heat melts as it cools to the freezing
  // curve's temperature of the share it keeps). Loaded at -4 °C from the soil, the part of its water its
  // freezing curve does not hold liquid there freezes, and the latent heat warms it.
  cell.solid[3] = 12;
  cell.liquid[3] = 3;
  ColumnStorage store(kSoil, kNs);
  SoilColumn& col = store.column;
  col.liquid = store.LiquidShares();
  col.temperature[1] = -4;
  EXPECT_EQ(LoadSnowColumn(s, cell, col), 3);
  EXPECT_EQ(SnowTopIndex(cell.solid, kNs), -1);
  EXPECT_NEAR(col.thickness[0], 0.15, 1e-15);
  EXPECT_NEAR(col.theta[0], 0.1, 1e-15);
  EXPECT_GT(col.temperature[0], -4);
  EXPECT_LT(col.temperature[0], 0);
  EXPECT_EQ(col.thickness[-1], -9999);
  col.liquid[0] = 0.2;
  const double released = UpdateSnowLayers(s, SnowLevels{cell.solid, cell.liquid, cell.density}, col);
  EXPECT_GT(released, 1.2);
  EXPECT_LT(released, 1.4);
  const SnowTotals t = StoreSnowColumn(s, cell, col);
  EXPECT_NEAR(t.solid, (15 - released) / 1.15, 1e-12);
  EXPECT_NEAR(t.liquid, 0.15 * t.solid, 1e-12);
  EXPECT_EQ(t.upperIndex, 3);
  EXPECT_NEAR(cell.thickness[3], 0.15 * (15 - released) / 15, 1e-12);
  EXPECT_EQ(cell.thickness[2], -9999);
  EXPECT_NEAR(SnowPackMelt(15, t), released, 1e-12);
}

}  // namespace
