/*
 * Lays out the per-layer work arrays of one soil column so that all of them take the same layer
 * index, negative for snow layers. The double arrays share one zeroed block, while the integer and
 * table-pointer arrays each have their own vector. The column only holds pointers into these
 * vectors, so they must keep their size while it is in use.
 */
#include "unsatzone/column.h"

#include <cstddef>

ColumnStorage::ColumnStorage(int32_t layers, int32_t snowLayers) {
  SoilColumn& c = column;
  c.layers = layers;
  c.snowLayers = snowLayers;
  // Each entry is the address of a pointer to be set below; a double array left out of this list
  // would stay null. The order only decides the place in the block.
  double** arrays[] = {&c.thickness,       &c.z,                &c.thetaSat,          &c.thetaRes,
                       &c.ksat,            &c.theta,            &c.theta0,            &c.thetaIter,
                       &c.thetaWork,       &c.psi0,             &c.H,                 &c.q,
                       &c.D,               &c.riverIn,          &c.riverOut,          &c.inflowBelow,
                       &c.baseflowOut,     &c.uptake,           &c.evaporation,       &c.extraction,
                       &c.rootShare,       &c.weights,          &c.macroCapacity,     &c.macropore,
                       &c.solidConductivity, &c.temperature,    &c.temperatureStart,  &c.temperatureNew,
                       &c.SE,              &c.dEdT,             &c.lambda,            &c.heatCapacity,
                       &c.deltaT,          &c.heatFlux,         &c.freezingThreshold, &c.triLower,
                       &c.triDiag,         &c.triUpper,         &c.triRhs,            &c.storageRate,
                       &c.outflowFactor,   &c.interflowScaled,  &c.baseflowScaled,    &c.riverOutScaled,
                       &c.qScaled,         &c.lambdaPorosity,   &c.lambdaTheta,       &c.lambdaLiquid,
                       &c.lambdaSolid,     &c.iceFactor,        &c.qFree,             &c.DFree,
                       &c.iterBefore,      &c.residualBefore,   &c.thetaSettled,      &c.iceSettled,
                       &c.iceHeld,          &c.suctionFactor,    &c.suctionIce,        &c.suctionFloor,
                       &c.floorSlope,      &c.limitShareQ,      &c.limitShareD,       &liquid_};
  constexpr size_t kArrays = sizeof arrays / sizeof arrays[0];
  // Indices -Ns .. N + 1, with one spare element at each end.
  const size_t length = size_t(layers) + size_t(snowLayers) + 4;
  storage_.assign(length * kArrays, 0.0);
  // Shifts the origin so that index -Ns lands on element 1. With N = 3 and Ns = 2, length is 9 and
  // the origin is element 3: j = -2 is element 1, j = 4 is element 7, and elements 0 and 8 are the
  // spares.
  double* base = storage_.data() + snowLayers + 1;
  for (size_t k = 0; k < kArrays; ++k) *arrays[k] = base + k * length;
  intervals_.assign(length, 0);
  conductivityIntervals_.assign(length, 0);
  curves_.assign(length, nullptr);
  kept_.assign(length, 0);
  stale_.assign(length, 0);
  held_.assign(length, 0);
  limitCase_.assign(length, 0);
  limitSwitches_.assign(length, 0);
  for (std::vector<int32_t>* v : {&floorCut_, &limitRun_, &floorRun_, &floorCase_, &swinging_}) v->assign(length, 0);
  c.lambdaKept = kept_.data() + snowLayers + 1;
  c.suctionInterval = intervals_.data() + snowLayers + 1;
  c.conductivityInterval = conductivityIntervals_.data() + snowLayers + 1;
  c.curves = curves_.data() + snowLayers + 1;
  c.limitStale = stale_.data() + snowLayers + 1;
  c.heldAtFloor = held_.data() + snowLayers + 1;
  c.limitCase = limitCase_.data() + snowLayers + 1;
  c.limitSwitches = limitSwitches_.data() + snowLayers + 1;
  c.floorCut = floorCut_.data() + snowLayers + 1;
  c.limitRun = limitRun_.data() + snowLayers + 1;
  c.floorRun = floorRun_.data() + snowLayers + 1;
  c.floorCase = floorCase_.data() + snowLayers + 1;
  c.swinging = swinging_.data() + snowLayers + 1;
  // The zeroed array exists in liquid_, but pointing at it now would read as fully frozen water,
  // whereas null means all liquid.
  c.liquid = nullptr;
}
