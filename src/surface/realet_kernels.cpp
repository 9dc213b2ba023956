#include "surface/realet_kernels.h"

#include <algorithm>

namespace etp {

SnowEvaporationResult SnowEvaporationCell(int32_t layers, double* demand, const unsigned char* layerValid,
                                          double& solid, double g, double* glacierSolid) {
  SnowEvaporationResult out;
  if (g < 1 && solid > 0) {
    for (int32_t k = 1; k <= layers; ++k)
      if (layerValid[k]) out.cover += EvaporateFrom(demand[k], solid);
    out.cover += EvaporateFrom(demand[0], solid);
  }
  if (g > 0 && glacierSolid) {
    // The glacier part meets the same demands as the cover did; what it takes does not lower them for
    // the soil, which lies under the part of the cell without glacier.
    double& store = *glacierSolid;
    for (int32_t k = 1; k <= layers; ++k) {
      if (!layerValid[k]) continue;
      double rest = demand[k];
      out.glacier += EvaporateFrom(rest, store);
    }
    double rest = demand[0];
    out.glacier += EvaporateFrom(rest, store);
  }
  return out;
}

void SuppressUnderSnowCover(int32_t layers, double* demand, const unsigned char* layerValid, double solid) {
  if (!(solid > 0)) return;
  for (int32_t k = 1; k <= layers; ++k)
    if (layerValid[k]) demand[k] = 0;
  demand[0] = 0;
}

double WithdrawFromSoil(double demand, double& storage, double available) {
  // A root zone without usable field capacity has no water to give, and the relative storage would be
  // divided by it; an empty storage gives nothing either.
  if (!(available > 0) || !(storage > 0)) return 0;
  storage -= demand / available;
  if (storage < 0) {
    demand += storage * available;  // what the storage held
    storage = 0;
  }
  return demand;
}

RealEvapotranspirationResult RealEvapotranspirationCell(int32_t layers, double* potential,
                                                        const unsigned char* layerValid,
                                                        double potentialEvaporation, SoilCell& soil, double* real) {
  RealEvapotranspirationResult out;
  // The moisture of the root zone at the start of the step sets the transpiration of every layer.
  const double theta = soil.available > 0 ? soil.storage : 1.0;
  for (int32_t k = 1; k <= layers; ++k) {
    if (!layerValid[k]) {
      real[k] = 0;
      continue;
    }
    out.soilStep = true;
    if (EvaporatesFromPond(soil)) {
      const double taken = std::min(potential[k], soil.pond);
      soil.pond -= taken;
      potential[k] -= taken;
      real[k] = taken;
    } else {
      real[k] = WithdrawFromSoil(TranspirationDemand(potential[k], theta), soil.storage, soil.available);
    }
  }
  // The soil below the vegetation evaporates once, after the layers have taken their water.
  if (out.soilStep) {
    if (EvaporatesFromPond(soil)) {
      out.pondEvaporation = true;
    } else {
      out.evaporation = WithdrawFromSoil(potentialEvaporation, soil.storage, soil.available);
    }
  }
  return out;
}

}  // namespace etp
