#include "topmodel/topmodel_kernels.h"

#include <algorithm>

namespace topmodel {

double BaseFlowAtZeroDeficit(double dt, double Tkorr, double TImean) {
  // dt * 60 s * 1000 mm/m * 1000: transmissivity scaling to mm per step.
  return std::exp(std::log(dt * 60000000.0 * Tkorr) - TImean);
}

namespace {

// Water entering the root zone; a root zone without capacity passes it on as overflow.
void FillRootZone(double amount, double nFK, SoilCellState& s, double& overflow) {
  if (nFK > 0)
    s.SB += amount / nFK;
  else
    overflow += amount;
}

}  // namespace

bool SoilCellStep(const SubbasinParameters& p, bool delayedBaseFlow, double SDmean, const SoilCellInput& in,
                  double& IN, SoilCellState& s, SoilCellFlows& f, CapillaryFailure* failure) {
  f = SoilCellFlows{};
  const double nFK = in.nFK;

  // The local deficit follows the subbasin mean through the topographic index.
  s.SD = SDmean - in.TIoffset;
  // Deficit at which the water table reaches the reinfiltrating part of the root zone.
  const double SDsat = in.d * 1000.0 * in.RD * p.Rrueck;

  // Interflow water seeps back into the free part of the root zone.
  if (p.SHmax > kMinimumInterflowCapacity) {
    const double r = s.SIF / p.SHmax;
    const double free = (1.0 - s.SB) * nFK;
    double x = 0;
    if (s.SIF <= free)
      x = s.SIF * r * p.Rrueck;
    else if (s.SIF > 0)
      x = r * free * p.Rrueck;
    s.SIF -= x;
    if (nFK > 0) s.SB += x / nFK;
  }

  // Saturated share of the root zone and the capillary flux from the saturated zone.
  if (SDsat <= s.SD) {
    const double SSPneu = SDsat > 0 ? 1.0 - s.SD / SDsat : 1.0;
    const double lim = nFK > 0 ? 1.0 - s.nFKia / nFK : 1.0;
    if (SSPneu > lim) {
      // The water table leaves part of the inactive storage: its deficit moves to the saturated zone.
      const double x = (1.0 - s.SBia) * (s.nFKia + SSPneu * nFK);
      s.SD += x;
      s.nFKia = -SSPneu * nFK;
    }
    s.SSP = SSPneu;
  } else {
    double kapillarflow;
    if (s.SD > kSaturatedDeficit) {
      const double SSPneu = 1.0 - s.SD / SDsat;
      if (s.SSP < SSPneu) {
        // The rising table refills the newly saturated part and replaces what evapotranspiration took
        // from the part that was saturated already.
        const double c = s.SSP * nFK * (s.SBold - s.SB);
        if (1.0 - s.SSP == 0.0) {
          if (failure) *failure = CapillaryFailure{SSPneu, c};
          return false;
        }
        kapillarflow = (SSPneu - s.SSP) * ((1.0 - s.SB) * nFK - c) / (1.0 - s.SSP) + c;
      } else {
        kapillarflow = nFK * SSPneu * (s.SBold - s.SB);
      }
      s.SSP = SSPneu;
    } else {
      // Saturated to the surface: the root zone fills from below.
      kapillarflow = (1.0 - s.SB) * nFK;
      s.SSP = 1.0;
    }
    s.SD += kapillarflow;
    if (nFK > 0) s.SB += kapillarflow / nFK;
    // The inactive storage lies below the table now: its deficit joins the saturated zone.
    s.SD += (1.0 - s.SBia) * s.nFKia;
    s.nFKia = 0;
    s.SBia = 1;
  }

  // Under a snow cover part of the input runs off directly.
  if (in.underSnow && IN > 0) {
    f.qs = IN * p.QDsnow;
    IN -= f.qs;
  }

  // Intensities above the threshold bypass the root zone through macropores into the drainage storage.
  double overflow = 0;
  if (IN <= p.Pgrenz) {
    FillRootZone(IN, nFK, s, overflow);
  } else {
    FillRootZone(p.Pgrenz, nFK, s, overflow);
    s.SUZ += IN - p.Pgrenz;
  }

  // A full root zone overflows into the inactive storage below it (when it has a capacity worth
  // filling) and from there into the drainage storage.
  if (s.SB > 1.0 || overflow > 0) {
    if (s.SB > 1.0) {
      overflow += (s.SB - 1.0) * nFK;
      s.SB = 1.0;
    }
    if (s.nFKia < 1.0) {
      s.SUZ += overflow;
    } else {
      s.SBia += overflow / s.nFKia;
      if (s.SBia > 1.0) {
        s.SUZ += (s.SBia - 1.0) * s.nFKia;
        s.SBia = 1.0;
        s.nFKia = 0;
      }
    }
  }
  s.SBold = s.SB;

  // The drainage storage can hold no more than the deficit below the interflow storage; the rest goes to
  // the interflow storage, whose overflow is direct flow.
  if (s.SUZ > s.SD - p.SHmax) {
    if (s.SD >= p.SHmax) {
      s.SIF += s.SUZ - (s.SD - p.SHmax);
      s.SUZ = s.SD - p.SHmax;
    } else {
      s.SIF += s.SUZ;
      s.SUZ = 0;
    }
  }
  if (s.SIF > p.SHmax) {
    f.QD = s.SIF - p.SHmax;
    s.SIF = p.SHmax;
  }
  f.QI = (1.0 - p.kQI) * s.SIF;
  s.SIF -= f.QI;
  f.QD += f.qs + in.infiltrationExcess;

  // Vertical drainage into the saturated zone, falling exponentially with the deficit.
  f.QV = s.SD >= 0 ? p.Kkorr * in.KS * std::exp(-s.SD / p.m) : p.Kkorr * in.KS;
  if (f.QV > s.SUZ) {
    f.QV = s.SUZ;
    s.SUZ = 0;
  } else {
    s.SUZ -= f.QV;
  }
  if (delayedBaseFlow) f.qbb = s.SD >= 0 ? p.alpha * std::exp(-s.SD / p.m) : p.alpha;
  return true;
}

void SubbasinStep(const SubbasinParameters& p, bool delayedBaseFlow, double dt, const SubbasinMeans& means,
                  double soilShare, double glacierRunoff, SubbasinState& s, double& qg) {
  s.QDin = means.QDin;
  const double e = std::exp(-dt / p.kElsQD);
  s.QD = (1.0 - e) * s.QDin + e * s.QD;
  s.QI = means.QI;
  s.QVmean = means.QV;
  if (!(soilShare > 0)) {
    s.QB = s.QBB = s.QBBin = s.SDmean = 0;
    qg = glacierRunoff + s.QD + s.QI;
    return;
  }
  // TOPMODEL base flow from the deficit the step started with.
  s.QB = BaseFlow(p, s.SDmean, soilShare);
  if (delayedBaseFlow) {
    s.QBBin = means.QBB;
    const double e2 = std::exp(-dt / p.kElsQBB);
    s.QBB = (1.0 - e2) * s.QBBin + e2 * s.QBB;
  } else {
    s.QBB = 0;
    s.QBBin = 0;
  }
  s.SDmean = means.SD + s.QB - s.QVmean + s.QBBin;
  qg = glacierRunoff + s.QD + s.QI + s.QB + s.QBB;
}

double FillablePorosity(double SD, double SUZ, double d, double SB, double nFK, double RD) {
  double na = SD > 0 ? (1.0 - SUZ / SD) * d : 0.0;
  if (RD > 0) na += (1.0 - SB) * nFK * 0.001 / RD;
  return na;
}

double InfiltrationExcess(double na, double psi, double KS, double P, double& IN, double& marker) {
  if (IN <= KS || KS <= 0 || na <= 0) {
    marker = 0;
    return 0;
  }
  // Share of the step before the surface saturates; a surface saturated in the previous step stays so.
  double ts = 0;
  if (marker < 0.5) {
    ts = (na * psi / IN) / (IN / KS - 1.0);
    if (!(ts <= 1.0)) {
      marker = 0;
      return 0;
    }
  }
  // Green-Ampt infiltration over the saturated rest of the step.
  const double Kr = (1.0 - ts) * KS;
  const double INts = IN * ts;
  const double F = Kr / 2.0 + std::sqrt(Kr * Kr * 0.25 + (2.0 * na * psi + INts) * Kr + INts * INts);
  const double Finf = std::min(F, IN);
  const double excess = (IN - Finf) * (1.0 - P);
  IN = (IN - Finf) * P + Finf;
  marker = 1;
  return excess;
}

double SlopeStabilityIndex(double SD, double d, const StabilityInput& in) {
  const double D = in.soilDepth;
  double hw = 0;
  if (SD >= 0 && d > 0) hw = std::min(D, std::max(0.0, SD / -1000.0 / d + D));
  const double beta = in.slopeDegrees * 3.14159265359 / 180.0;
  const double phi = in.frictionAngle;
  const double rho = in.wetDensity;
  if (D > 0 && rho > 0 && beta > 0 && beta < 1.570796326795)
    return ((1.0 - (hw / D) * 999.7 / rho) * std::cos(beta) * std::tan(phi) +
            (in.rootCohesion + in.soilCohesion) / (D * 9.81 * rho)) /
           std::sin(beta);
  return -1.0;
}

}  // namespace topmodel
