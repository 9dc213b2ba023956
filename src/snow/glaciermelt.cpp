#include "snow/glaciermelt.h"

#include <cmath>

namespace {

// Potential melt of a snow pair on a glacier cell by the glacier method's own temperature index. Only a
// pair that held snow at the end of the previous step melts (its total is still that of the last step).
double GlacierSnowMelt(const SnowParams& sp, const GlacierParams& gp, const SnowDayFactors& day, double T,
                       double radiation, double previousTotal) {
  if (T <= sp.T0 || previousTotal <= 0.0) return 0.0;
  if (gp.method == 1 || gp.method == 11) return (T - sp.T0) * gp.DDFsnow / sp.stepsPerDay;
  if (gp.method == 2 || gp.method == 12) return (gp.MF / sp.stepsPerDay + day.asnow * radiation) * (T - sp.T0);
  return 0.0;
}

}  // namespace

double TakeFromFirnStack(double* levels, int m, double r, double& firnTotal) {
  for (int k = 1; k <= m; ++k) {
    if (levels[k] <= kNodata) levels[k] = 0.0;
  }
  for (int k = 1; k <= m; ++k) {
    levels[k] -= r;
    if (levels[k] < 0.0) {
      r = -levels[k];
      levels[k] = 0.0;
    } else {
      r = 0.0;
      break;
    }
  }
  double total = 0.0;
  for (int k = 1; k <= m; ++k) total += levels[k];
  firnTotal = total;
  levels[0] = total;
  return r > 0.0 ? r : 0.0;
}

void ComputeGlacierCell(const SnowParams& sp, const GlacierParams& gp, const SnowDayFactors& day,
                        const SnowCellInput& in, const GlacierCellInput& gin, const StepTemperature& temps,
                        SnowPrecipitation& precip, SnowCellState& own, GlacierCellState& glacier,
                        GlacierCellResult& res) {
  res = GlacierCellResult{};
  const double T = temps.day;
  const double spd = sp.stepsPerDay;
  SnowCellState* onGlacier = glacier.onGlacier;

  if (gp.method == 13) {
    // Snow follows the snow model's own method, first on the cell, then on the glacier part.
    ComputeSnowCellStep(sp, day, in, temps, false, precip, own, res.snow);
    MeltRuleResult r = ApplySnowMeltRule(res.snow.melt, sp.CWH, own.solid, own.liquid);
    res.outflow = r.outflow;
    res.meltOutflow = r.meltOutflow;
    res.ownMelt = r.melt;
    res.glacierSnowMelt = r.melt;
    if (onGlacier) {
      ComputeSnowCellStep(sp, day, in, temps, true, precip, *onGlacier, res.glacierSnow);
      r = ApplySnowMeltRule(res.glacierSnow.melt, sp.CWH, onGlacier->solid, onGlacier->liquid);
      res.glacierSnowOutflow = r.outflow;
      res.glacierSnowMelt = r.melt;
    }
  } else {
    // Snow on the glacier cell by the glacier's temperature index: no weights, no deposition.
    const double s = SnowFractionOfTemperature(sp, T);
    SplitPrecipitation(s, precip);
    res.snow.snowFraction = s;
    res.snow.accumulated = precip.snow + precip.rain;
    if (sp.layeredSnow && precip.snow > 0.0) res.snow.AddTransfer(1.0, precip.snow);

    // Potential melt from the totals of the previous step, before this step's precipitation.
    const double ownMelt = GlacierSnowMelt(sp, gp, day, T, gin.radiation, own.total);
    const double glacierMelt = onGlacier ? GlacierSnowMelt(sp, gp, day, T, gin.radiation, onGlacier->total) : 0.0;
    own.solid += precip.snow;
    own.liquid += precip.rain;
    if (onGlacier) {
      onGlacier->solid += precip.snow;
      onGlacier->liquid += precip.rain;
    }
    MeltRuleResult r = ApplySnowMeltRule(ownMelt, sp.CWH, own.solid, own.liquid);
    res.outflow = r.outflow;
    res.meltOutflow = r.meltOutflow;
    res.ownMelt = r.melt;
    res.glacierSnowMelt = r.melt;
    if (onGlacier) {
      r = ApplySnowMeltRule(glacierMelt, sp.CWH, onGlacier->solid, onGlacier->liquid);
      res.glacierSnowOutflow = r.outflow;
      res.glacierSnowMelt = r.melt;
    }
  }
  own.total = own.solid + own.liquid;
  if (onGlacier) onGlacier->total = onGlacier->solid + onGlacier->liquid;

  // Firn and ice melt once the glacier part is free of snow; the energy that melted snow on it this
  // step (m') is not available again.
  const SnowCellState& snowOnGlacier = onGlacier ? *onGlacier : own;
  const bool dynamic = IsDynamicGlacierMethod(gp.method);
  double takeFromFirn = 0.0;
  if (T > sp.T0 && snowOnGlacier.solid <= 0.0) {
    const double mPrime = res.glacierSnowMelt;
    const double debris = gin.debris > kNodata + 1.0 ? gin.debris : 1.0;  // debris cover slows ice melt
    const double dT = T - sp.T0;
    double Mi, Mf;
    if (IsRadiationGlacierMethod(gp.method)) {
      Mi = debris * gp.debrisScaling * (gp.MF / spd + day.aice * gin.radiation) * dT - mPrime;
      Mf = (gp.MF / spd + day.asnow * gin.radiation) * dT - mPrime;
    } else {
      Mi = debris * gp.debrisScaling * gp.DDFice * dT / spd - mPrime;
      Mf = dT * gp.DDFfirn / spd - mPrime;
    }
    bool ice;
    if (dynamic)
      ice = !glacier.firnTotal || *glacier.firnTotal <= 0.0;
    else
      ice = std::lround(gin.iceFirnCode) == 1;
    const bool firn = dynamic ? !ice : std::lround(gin.iceFirnCode) == 2;
    if (ice) {
      if (Mi > 0.0) res.meltFromIce = Mi;
    } else if (firn && Mf > 0.0) {
      res.meltFromFirn += Mf;
      if (dynamic) takeFromFirn = Mf;
    }
  }
  // The walk runs every step on a dynamic glacier cell, also with nothing to take: it clears unset levels
  // and keeps level 0 and the total equal to the sum of the levels.
  if (dynamic && glacier.firnLevels && glacier.firnTotal) {
    // What the stack could not give melts from the ice below it: it is ice melt, not firn melt, so the
    // glacier loses Mf in all and the mass balance counts it once.
    const double rest = TakeFromFirnStack(glacier.firnLevels, gp.firnLevels, takeFromFirn, *glacier.firnTotal);
    res.meltFromIce += rest;
    res.meltFromFirn -= rest;
  }
}

double GlacierLinearStorageStep(const GlacierStorageConstants& k, double f, double inIce, double inFirn,
                                double inSnow, GlacierStorageOutflows& q) {
  if (!(f > 0.0)) {
    q = GlacierStorageOutflows{};
    return 0.0;
  }
  // Inputs are means over the subbasin; divided by f they become amounts on the glacierized area.
  const auto route = [f](double Q, double kk, double input) {
    const double a = std::exp(-1.0 / kk);
    return a * Q + (1.0 - a) * input / f;
  };
  q.Qice = route(q.Qice, k.kice, inIce);
  q.Qfirn = route(q.Qfirn, k.kfirn, inFirn);
  q.Qsnow = route(q.Qsnow, k.ksnow, inSnow);
  return (q.Qice + q.Qfirn + q.Qsnow) * f;
}

void GlacierStorageTracerStep(const GlacierStorageConstants& k, double f, const GlacierStorageOutflows& before,
                              const GlacierStorageOutflows& after, double firnInput, double snowInput,
                              GlacierStorageConcentrations& c) {
  if (!(f > 0.0)) {
    c = GlacierStorageConcentrations{};
    return;
  }
  const auto route = [f](double oldQ, double newQ, double oldC, double kk, double input) {
    const double a = std::exp(-1.0 / kk);
    const double leaving = a * oldQ * oldC + (1.0 - a) * input / f;
    return newQ > 0.0 ? leaving / newQ : 0.0;
  };
  c.firn = route(before.Qfirn, after.Qfirn, c.firn, k.kfirn, firnInput);
  c.snow = route(before.Qsnow, after.Qsnow, c.snow, k.ksnow, snowInput);
}

double GlacierRunoffConcentration(const GlacierStorageOutflows& q, const GlacierStorageConcentrations& c) {
  const double water = q.Qice + q.Qfirn + q.Qsnow;
  return water > 0.0 ? (q.Qfirn * c.firn + q.Qsnow * c.snow) / water : 0.0;
}
