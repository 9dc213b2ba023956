/*
 * Splits the water reaching a vegetation layer, evaporates from what the leaves hold and carries
 * dissolved substances along. FillLayer comes first, since its LayerFill record drives
 * TracerThroughLayer and the storage it leaves is what EvaporateLayer draws on. Nothing is kept
 * between calls: storages, potentials and tracer contents belong to the caller and change through
 * references.
 */
#include "surface/interception_kernels.h"

#include <algorithm>

InterceptionEvaporation EvaporationRule(int32_t method) {
  switch (method) {
    case 1:
    case 11:
      return InterceptionEvaporation::kFromTranspiration;
    case 2:
    case 12:
      return InterceptionEvaporation::kFromInterceptionPotential;
    default:
      return InterceptionEvaporation::kNone;
  }
}

double LayerCapacity(double capacityPerLai, double leafAreaIndex) {
  // The negated comparisons also catch NaN, which would pass a plain <= 0 test.
  if (!(capacityPerLai > 0) || !(leafAreaIndex > 0)) return 0.0;
  return capacityPerLai * leafAreaIndex;
}

LayerFill FillLayer(double inflow, double cover, double capacity, double& storage) {
  const double v = std::clamp(cover, 0.0, 1.0);
  const double c = capacity > 0 ? capacity : 0.0;
  LayerFill f;
  f.storageBefore = storage;
  f.direct = (1.0 - v) * inflow;
  f.caught = v * inflow;
  storage += f.caught;
  f.storageFilled = storage;
  // With inflow 10, cover 0.6, capacity 2 and 1 already stored, 6 is caught, the storage fills to
  // 7 and spills 5; throughfall is 4 + 5 = 9.
  if (storage > c) {
    f.overflow = storage - c;
    storage = c;
  }
  return f;
}

LayerEvaporation EvaporateLayer(InterceptionEvaporation rule, double& storage, double& transpiration,
                                double interceptionPotential) {
  LayerEvaporation e;
  switch (rule) {
    case InterceptionEvaporation::kFromTranspiration: {
      // The wet leaves evaporate instead of transpiring: up to the whole potential transpiration.
      const double available = transpiration > 0 ? transpiration : 0.0;
      if (storage <= available) {
        e.evaporation = storage > 0 ? storage : 0.0;
        storage -= e.evaporation;
      } else {
        e.evaporation = available;
        storage -= available;
      }
      e.transpirationTaken = e.evaporation;
      break;
    }
    case InterceptionEvaporation::kFromInterceptionPotential: {
      const double potential = interceptionPotential > 0 ? interceptionPotential : 0.0;
      if (potential < storage) {
        e.evaporation = potential;
        storage -= potential;
      } else {
        e.evaporation = storage > 0 ? storage : 0.0;
        storage -= e.evaporation;
      }
      // Capped so the potential transpiration cannot turn negative: evaporation 2 against
      // transpiration 1.5 takes only 1.5.
      e.transpirationTaken = std::min(transpiration > 0 ? transpiration : 0.0, e.evaporation);
      break;
    }
    case InterceptionEvaporation::kNone:
      return e;
  }
  transpiration -= e.transpirationTaken;
  return e;
}

// cIn is a copy, so a caller may pass the same variable for cIn and flux, as lower layers do.
void TracerThroughLayer(const TracerKind& kind, double cIn, const LayerFill& fill, double& stored, double& flux) {
  // Decay comes before mixing, so water arriving in this step is not decayed here.
  stored *= kind.decay;
  // Water through the gaps carries the input concentration; for substances kept as amounts the flux is
  // an amount until the end, then divided by the throughfall.
  flux = kind.evaporating ? cIn : cIn * fill.direct;
  if (kind.evaporating)
    stored = WeightedConcentration(stored, cIn, fill.storageBefore, fill.caught);
  else
    stored += cIn * fill.caught;
  if (fill.overflow > 0) {
    const double q = fill.overflow;
    if (kind.evaporating) {
      flux = WeightedConcentration(stored, flux, q, fill.direct);
    } else {
      // The spill takes its share of the filled storage, 5/7 when 5 of 7 mm spill, unless
      // maxConcentration limits it; the remainder stays in stored.
      const double moved =
          fill.storageFilled > 0 ? std::min(q * kind.maxConcentration, q / fill.storageFilled * stored) : 0.0;
      stored -= moved;
      flux += moved;
    }
  }
  if (!kind.evaporating) {
    const double t = fill.Throughfall();
    flux = t > 0 ? flux / t : 0.0;
  }
}
