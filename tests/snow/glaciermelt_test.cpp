// Glacier cells: snow on the cell and on the glacier part, firn and ice melt by degree-day and radiation
// variants with the debris factor, the firn-stack walk, and the three linear storages of glacier runoff.
#include "snow/glaciermelt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

SnowParams Snow(int method = 1) {
  SnowParams p;
  p.method = method;
  p.T0R = 1.0;
  p.transzone = 1.0;
  p.T0 = 0.0;
  p.CWH = 0.1;
  p.C0 = 3.0;
  p.SetTimeStep(60.0);
  return p;
}

GlacierParams GlacierParamsFor(int method, int levels = 0) {
  GlacierParams g;
  g.method = method;
  g.DDFice = 7.0;
  g.DDFfirn = 5.0;
  g.DDFsnow = 4.0;
  g.MF = 2.0;
  g.debrisScaling = 1.0;
  g.firnLevels = levels;
  return g;
}

struct Cell {
  SnowCellState own;
  SnowCellState onGlacier;
  std::vector<double> firn;  // levels 0..m
  double firnTotal = 0.0;
  GlacierCellState state;

  Cell(bool glacierPair, std::vector<double> levels) : firn(std::move(levels)) {
    if (glacierPair) state.onGlacier = &onGlacier;
    if (!firn.empty()) {
      double s = 0;
      for (size_t k = 1; k < firn.size(); ++k) s += firn[k] > kNodata ? firn[k] : 0.0;
      firn[0] = firnTotal = s;
      state.firnLevels = firn.data();
      state.firnTotal = &firnTotal;
    }
  }
};

GlacierCellResult RunCell(const SnowParams& sp, const GlacierParams& gp, Cell& cell, double T, double P,
                      const GlacierCellInput& gin, const SnowDayFactors& day = {2.0, 0.002, 0.004}) {
  SnowPrecipitation pr{P, 0, 0};
  GlacierCellResult res;
  ComputeGlacierCell(sp, gp, day, SnowCellInput{}, gin, StepTemperature{T, T, 1.0, 0.0}, pr, cell.own,
                     cell.state, res);
  return res;
}

}  // namespace

TEST(GlacierMelt, SnowOnTheGlacierPartShieldsFirnAndIce) {
  for (double T : {0.5, 5.0, 25.0}) {
    Cell cell(true, {0, 100, 100});
    cell.onGlacier = {10.0, 0.0, 10.0};
    // A small melt that leaves snow on the glacier part.
    GlacierParams gp = GlacierParamsFor(11, 2);
    gp.DDFsnow = 0.5;
    const GlacierCellResult r = RunCell(Snow(), gp, cell, T, 0.0, GlacierCellInput{});
    EXPECT_GT(cell.onGlacier.solid, 0.0);
    EXPECT_EQ(r.meltFromFirn, 0.0) << T;
    EXPECT_EQ(r.meltFromIce, 0.0) << T;
    EXPECT_EQ(cell.firnTotal, 200.0);
  }
}

TEST(GlacierMelt, IceMeltOfACellWithoutFirn) {
  Cell cell(true, {0, 0, 0});
  const GlacierCellResult r = RunCell(Snow(), GlacierParamsFor(11, 2), cell, 5.0, 0.0, GlacierCellInput{});
  EXPECT_NEAR(r.meltFromIce, 35.0 / 24.0, 1e-12);
  EXPECT_EQ(r.meltFromFirn, 0.0);
}

TEST(GlacierMelt, FirnStackWalk) {
  struct Case {
    std::vector<double> levels;  // 1..m
    double r;
    std::vector<double> after;
    double rest;
  } cases[] = {
      {{5, 3}, 6.0, {0, 2}, 0.0},
      {{5, 3}, 10.0, {0, 0}, 2.0},
      {{5, 3}, 0.0, {5, 3}, 0.0},
      {{5, 3}, 5.0, {0, 3}, 0.0},
      {{kNodata, 4, 1}, 2.0, {0, 2, 1}, 0.0},  // an unset level counts as empty
      {{kNodata, kNodata}, 0.0, {0, 0}, 0.0},
      {{}, 3.0, {}, 3.0},  // no levels: everything melts as ice
  };
  for (const Case& c : cases) {
    std::vector<double> lv(1, -1.0);
    lv.insert(lv.end(), c.levels.begin(), c.levels.end());
    double total = -1.0;
    const double rest = TakeFromFirnStack(lv.data(), int(c.levels.size()), c.r, total);
    EXPECT_DOUBLE_EQ(rest, c.rest);
    double sum = 0;
    for (size_t k = 0; k < c.after.size(); ++k) {
      EXPECT_DOUBLE_EQ(lv[k + 1], c.after[k]);
      sum += c.after[k];
    }
    EXPECT_DOUBLE_EQ(total, sum);
    EXPECT_DOUBLE_EQ(lv[0], sum);
  }
}

// Firn and ice melt of every glacier method against the formulas, with debris, the debris scaling
// factor and the melt already taken from the snow on the glacier part (m').
TEST(GlacierMelt, FirnAndIceMeltByGlacierMethod) {
  const double spd = 24.0, T = 6.0, I = 300.0, aice = 0.004, asnow = 0.002;
  const double K = 0.8;
  const double ddIce = 7.0 * T / spd, ddFirn = 5.0 * T / spd;
  const double radIce = (2.0 / spd + aice * I) * T, radFirn = (2.0 / spd + asnow * I) * T;
  const double snowOnIce = 0.05;  // mm, melts away in the step: m' = 0.05
  struct Case {
    int method;
    double code;        // static: 1 ice, 2 firn
    double firnTotal;   // dynamic: firn in the cell
    double debris;
    double ice, firn;   // expected melt
  } cases[] = {
      {1, 1.0, 0, kNodata, 1.0 * K * ddIce - snowOnIce, 0.0},
      {1, 1.0, 0, 0.5, 0.5 * K * ddIce - snowOnIce, 0.0},
      {1, 2.0, 0, 0.5, 0.0, ddFirn - snowOnIce},  // debris only on ice
      {2, 1.0, 0, kNodata + 0.5, K * radIce - snowOnIce, 0.0},  // just above nodata is still nodata
      {2, 2.0, 0, kNodata, 0.0, radFirn - snowOnIce},
      {11, 0.0, 0.0, 0.7, 0.7 * K * ddIce - snowOnIce, 0.0},
      {11, 0.0, 500.0, 0.7, 0.0, ddFirn - snowOnIce},
      {12, 0.0, 0.0, kNodata, K * radIce - snowOnIce, 0.0},
      {12, 0.0, 500.0, kNodata, 0.0, radFirn - snowOnIce},
      {13, 0.0, 0.0, 1.5, 1.5 * K * radIce - snowOnIce, 0.0},
      {13, 0.0, 500.0, kNodata, 0.0, radFirn - snowOnIce},
  };
  for (const Case& c : cases) {
    const bool dynamic = c.method > 10;
    SnowParams sp = Snow(1);
    sp.C0 = 48.0;  // method 13: the snow method melts the glacier-part snow away too
    GlacierParams gp = GlacierParamsFor(c.method, dynamic ? 2 : 0);
    gp.debrisScaling = K;
    Cell cell(dynamic, dynamic ? std::vector<double>{0, c.firnTotal, 0} : std::vector<double>{});
    SnowCellState& snow = dynamic ? cell.onGlacier : cell.own;
    snow = {snowOnIce, 0.0, snowOnIce};
    GlacierCellInput gin;
    gin.radiation = I;
    gin.debris = c.debris;
    gin.iceFirnCode = c.code;
    const GlacierCellResult r = RunCell(sp, gp, cell, T, 0.0, gin, {2.0, asnow, aice});
    EXPECT_DOUBLE_EQ(r.glacierSnowMelt, snowOnIce) << c.method;
    EXPECT_NEAR(r.meltFromIce, c.ice, 1e-12) << "method " << c.method << " code " << c.code;
    EXPECT_NEAR(r.meltFromFirn, c.firn, 1e-12) << "method " << c.method << " code " << c.code;
    if (dynamic) {
      EXPECT_NEAR(cell.firnTotal, c.firnTotal - c.firn, 1e-12) << c.method;
    }
  }
}

TEST(GlacierMelt, NoGlacierMeltAtOrBelowT0AndFirnRemainderMeltsAsIce) {
  Cell cold(true, {0, 8, 2});
  RunCell(Snow(), GlacierParamsFor(11, 2), cold, 0.0, 0.0, GlacierCellInput{});
  EXPECT_EQ(cold.firnTotal, 10.0);

  // 2 mm of firn left, a firn melt of 5 mm: the firn is gone and 3 mm melt as ice; the two add up to the
  // 5 mm that left the glacier (the remainder is not counted as firn melt too).
  Cell thin(true, {0, 0, 2});
  GlacierParams gp = GlacierParamsFor(11, 2);
  gp.DDFfirn = 24.0;
  const GlacierCellResult r = RunCell(Snow(), gp, thin, 5.0, 0.0, GlacierCellInput{});
  EXPECT_DOUBLE_EQ(r.meltFromFirn, 2.0);
  EXPECT_DOUBLE_EQ(r.meltFromIce, 3.0);
  EXPECT_DOUBLE_EQ(r.meltFromFirn + r.meltFromIce, 5.0);
  EXPECT_EQ(thin.firnTotal, 0.0);
}

TEST(GlacierMelt, StaticGlaciersNeverUseTheFirnStack) {
  for (int method : {1, 2}) {
    Cell cell(false, {});
    std::vector<double> stack = {7, 4, 3};
    double total = 7;
    cell.state.firnLevels = stack.data();  // handed by mistake: must stay untouched
    cell.state.firnTotal = &total;
    GlacierCellInput gin;
    gin.iceFirnCode = 2.0;
    gin.radiation = 100.0;
    const GlacierCellResult r = RunCell(Snow(), GlacierParamsFor(method, 2), cell, 8.0, 0.0, gin);
    EXPECT_GT(r.meltFromFirn, 0.0);
    EXPECT_EQ(stack, (std::vector<double>{7, 4, 3}));
    EXPECT_EQ(total, 7.0);
  }
}

// Both pairs get the precipitation; each melts by its own total of the previous step.
TEST(GlacierMelt, SnowOnCellAndGlacierPart) {
  SnowParams sp = Snow();
  sp.layeredSnow = true;
  Cell cell(true, {0, 50});
  cell.own = {20.0, 1.0, 21.0};
  cell.onGlacier = {0.0, 0.0, 0.0};  // bare glacier part: fresh snow on it does not melt in this step
  const double T = 1.5, P = 4.0;     // s = (1 + 1 − 1.5)/2 = 0.25
  SnowPrecipitation pr{P, 0, 0};
  GlacierCellResult r;
  ComputeGlacierCell(sp, GlacierParamsFor(11, 1), {}, SnowCellInput{}, GlacierCellInput{}, StepTemperature{T, T, 1, 0},
                     pr, cell.own, cell.state, r);
  EXPECT_DOUBLE_EQ(pr.snow, 1.0);
  EXPECT_DOUBLE_EQ(pr.rain, 3.0);
  // Own pair: 21 solid, 4 liquid, melt 1.5 × 4/24 = 0.25, capacity 2.075.
  const double m = T * 4.0 / 24.0;
  EXPECT_DOUBLE_EQ(r.ownMelt, m);
  EXPECT_NEAR(cell.own.solid, 21.0 - m, 1e-12);
  EXPECT_NEAR(cell.own.liquid, (21.0 - m) * 0.1, 1e-12);
  EXPECT_NEAR(r.outflow, 4.0 + m - (21.0 - m) * 0.1, 1e-12);
  EXPECT_NEAR(r.meltOutflow, r.outflow, 0.0);
  EXPECT_NEAR(cell.own.total, cell.own.solid + cell.own.liquid, 0.0);
  // Glacier pair: 1 solid, 3 liquid, no melt; rain above the capacity flows out as snow melt of the part.
  EXPECT_EQ(r.glacierSnowMelt, 0.0);
  EXPECT_DOUBLE_EQ(cell.onGlacier.solid, 1.0);
  EXPECT_NEAR(r.glacierSnowOutflow, 3.0 - 0.1, 1e-12);
  // Snow on the glacier part: no firn or ice melt. Snowfall handed to the layered snow with weight 1.
  EXPECT_EQ(r.meltFromFirn + r.meltFromIce, 0.0);
  ASSERT_EQ(r.snow.transferCount, 1);
  EXPECT_EQ(r.snow.transfers[0].weight, 1.0);
  EXPECT_EQ(r.snow.transfers[0].amount, 1.0);
}

// Method 13: the snow follows the snow method code, the own pair as a plain cell, the glacier pair as a
// second call using the same split.
TEST(GlacierMelt, MethodThirteenUsesTheSnowMethod) {
  SnowParams sp = Snow(9);
  sp.C0 = 6.0;
  SnowCellInput in;
  in.depositionIndex = 0.5;
  const double T = 0.5, P = 2.0;  // s = 0.75

  SnowCellState plain{12.0, 0.5, 12.5};
  SnowPrecipitation prPlain{P, 0, 0};
  SnowCellResult rp;
  const double M = ComputeSnowCellStep(sp, {}, in, StepTemperature{T, T, 1, 0}, false, prPlain, plain, rp);
  const MeltRuleResult mr = ApplySnowMeltRule(M, sp.CWH, plain.solid, plain.liquid);

  Cell cell(true, {0, 0, 0});
  cell.own = {12.0, 0.5, 12.5};
  cell.onGlacier = {3.0, 0.0, 3.0};
  SnowPrecipitation pr{P, 0, 0};
  GlacierCellResult r;
  ComputeGlacierCell(sp, GlacierParamsFor(13, 2), {}, in, GlacierCellInput{}, StepTemperature{T, T, 1, 0}, pr, cell.own,
                     cell.state, r);
  EXPECT_DOUBLE_EQ(pr.P, prPlain.P);  // deposition raised once
  EXPECT_DOUBLE_EQ(cell.own.solid, plain.solid);
  EXPECT_DOUBLE_EQ(cell.own.liquid, plain.liquid);
  EXPECT_DOUBLE_EQ(r.outflow, mr.outflow);
  // Glacier pair: the split of the first call (snow 1.5 raised to 2.25, rain 0.5), melt 0.5 × 6/24.
  EXPECT_NEAR(r.glacierSnowMelt, 0.125, 1e-12);
  EXPECT_NEAR(cell.onGlacier.solid, 3.0 + 2.25 - 0.125, 1e-12);
  EXPECT_NEAR(cell.onGlacier.liquid + r.glacierSnowOutflow, 0.5 + 0.125, 1e-12);
}

TEST(GlacierMelt, LinearStoragesFollowTheirRecursion) {
  const GlacierStorageConstants k{40.0, 15.0, 5.0};
  GlacierStorageOutflows q{0.3, 0.2, 0.1};
  double Qi = 0.3, Qf = 0.2, Qs = 0.1;
  const double f = 0.35;
  for (int step = 0; step < 50; ++step) {
    const double inIce = step % 7 == 0 ? 0.0 : 0.1 * (step % 5);
    const double inFirn = 0.05 * (step % 3);
    const double inSnow = step < 20 ? 0.4 : 0.0;
    const double R = GlacierLinearStorageStep(k, f, inIce, inFirn, inSnow, q);
    Qi = std::exp(-1.0 / 40.0) * Qi + (1 - std::exp(-1.0 / 40.0)) * inIce / f;
    Qf = std::exp(-1.0 / 15.0) * Qf + (1 - std::exp(-1.0 / 15.0)) * inFirn / f;
    Qs = std::exp(-1.0 / 5.0) * Qs + (1 - std::exp(-1.0 / 5.0)) * inSnow / f;
    EXPECT_NEAR(q.Qice, Qi, 1e-14);
    EXPECT_NEAR(q.Qfirn, Qf, 1e-14);
    EXPECT_NEAR(q.Qsnow, Qs, 1e-14);
    EXPECT_NEAR(R, (Qi + Qf + Qs) * f, 1e-14);
  }
  // A steady input leaves a storage as input/f per glacierized area after many steps.
  GlacierStorageOutflows steady;
  for (int i = 0; i < 2000; ++i) GlacierLinearStorageStep(k, 0.5, 1.0, 0.0, 0.0, steady);
  EXPECT_NEAR(steady.Qice, 2.0, 1e-12);
  // Without glacierized area all three storages are empty.
  EXPECT_EQ(GlacierLinearStorageStep(k, 0.0, 1.0, 1.0, 1.0, q), 0.0);
  EXPECT_EQ(q.Qice + q.Qfirn + q.Qsnow, 0.0);
}

// Each storage holds a/(1 − a)·Q of water and the tracer with it at its outflow's concentration: what it
// holds changes by exactly the tracer that came in less the tracer that left, step by step, whatever the
// storage constant (0 passes the input on at its own concentration within the step). The runoff of the
// three carries the tracer of the firn and the snow storages in their water and none in the melted ice's.
TEST(GlacierMelt, TheStoragesHoldTheTracerOfTheirWater) {
  struct Case {
    double kfirn, ksnow;
  };
  for (const Case& k : {Case{15, 5}, Case{0, 3}, Case{1, 0}}) {
    SCOPED_TRACE(std::to_string(k.kfirn) + " " + std::to_string(k.ksnow));
    const GlacierStorageConstants constants{40, k.kfirn, k.ksnow};
    const double f = 0.35;
    const double af = std::exp(-1.0 / k.kfirn), as = std::exp(-1.0 / k.ksnow);
    auto held = [](double a, double water) { return a < 1.0 ? a / (1.0 - a) * water : 0.0; };
    GlacierStorageOutflows q{0.2, 0.1, 0.3};
    GlacierStorageConcentrations c{1.5, 4.0};  // a warm start's
    double firnIn = 0, snowIn = 0, firnOut = 0, snowOut = 0;
    const double firnAt0 = held(af, q.Qfirn * c.firn), snowAt0 = held(as, q.Qsnow * c.snow);
    for (int step = 0; step < 60; ++step) {
      // Means over the subbasin: water (mm) and the tracer it brings (concentration times mm).
      const double iceWater = 0.1 * (step % 4), firnWater = 0.05 * (step % 3), snowWater = step < 25 ? 0.4 : 0.0;
      const double firnTracer = firnWater * 2.0 * (step % 2), snowTracer = snowWater * (1.0 + 0.1 * step);
      const GlacierStorageOutflows before = q;
      const double R = GlacierLinearStorageStep(constants, f, iceWater, firnWater, snowWater, q);
      GlacierStorageTracerStep(constants, f, before, q, firnTracer, snowTracer, c);
      firnIn += firnTracer / f;
      snowIn += snowTracer / f;
      firnOut += q.Qfirn * c.firn;
      snowOut += q.Qsnow * c.snow;
      EXPECT_NEAR(held(af, q.Qfirn * c.firn), firnAt0 + firnIn - firnOut, 1e-12) << step;
      EXPECT_NEAR(held(as, q.Qsnow * c.snow), snowAt0 + snowIn - snowOut, 1e-12) << step;
      EXPECT_NEAR(R * GlacierRunoffConcentration(q, c), (q.Qfirn * c.firn + q.Qsnow * c.snow) * f, 1e-14) << step;
      if (k.ksnow == 0 && snowWater > 0) {
        EXPECT_NEAR(c.snow, 1.0 + 0.1 * step, 1e-12) << step;
      }
    }
  }
  // Water of the melted ice alone carries no tracer; no water, no concentration; no glacierized area, no
  // tracer in the storages.
  EXPECT_EQ(GlacierRunoffConcentration({1.0, 0.0, 0.0}, {3.0, 3.0}), 0.0);
  EXPECT_EQ(GlacierRunoffConcentration({0.0, 0.0, 0.0}, {3.0, 3.0}), 0.0);
  EXPECT_DOUBLE_EQ(GlacierRunoffConcentration({1.0, 1.0, 2.0}, {2.0, 4.0}), (2.0 + 8.0) / 4.0);
  GlacierStorageConcentrations c{3.0, 3.0};
  GlacierStorageTracerStep(GlacierStorageConstants{}, 0.0, {1, 1, 1}, {}, 1.0, 1.0, c);
  EXPECT_EQ(c.firn + c.snow, 0.0);
}
