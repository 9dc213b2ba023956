// Physics of snow evaporation and of the real evapotranspiration of the TOPMODEL-type soil model per
// cell: what the snow cover takes from the potential values, and what the root zone (a relative storage
// of a usable field capacity) or the ponded water of a lake gives of them. Plain functions of one cell's
// values: no registry, file or log access, so the cell loops of the model and the tests call the same code.
//
// Units: evaporation, snow storages, ponding storage and usable field capacity in mm per step or mm;
// the soil storage is relative (0..1 of the usable field capacity).
#pragma once

#include <cstdint>

namespace etp {

// The snow methods that compute their own sublimation in the snow model (energy balance).
inline bool EnergyBalanceSnowMethod(int32_t method) {
  return method == 5 || method == 6 || method == 7 || method == 11;
}

// A demand evaporated from a store: the store gives what it holds, at most the demand. Both are reduced
// by the amount taken, which is returned (mm).
inline double EvaporateFrom(double& demand, double& store) {
  if (demand > store) {
    const double taken = store;
    demand -= store;
    store = 0;
    return taken;
  }
  const double taken = demand;
  store -= demand;
  demand = 0;
  return taken;
}

struct SnowEvaporationResult {
  double cover = 0;    // evaporation from the cell's own snow cover, mm
  double glacier = 0;  // evaporation from the snow on the glacier part, mm
};

// Snow evaporation of one cell for the snow methods without an energy balance. demand[0] is the
// potential soil evaporation, demand[1..layers] the potential transpiration of the vegetation layers;
// layerValid[k] tells whether layer k has land use at the cell. The snow cover takes from the layers
// from top to bottom, then from the soil: the demands and the solid storage are reduced in place. Snow
// on the glacier part (glacierSolid not null, g > 0) meets what the cover left of the demands, without
// reducing them further. g is the glacier fraction (0..1).
SnowEvaporationResult SnowEvaporationCell(int32_t layers, double* demand, const unsigned char* layerValid,
                                          double& solid, double g, double* glacierSolid);

// The snow model of an energy-balance method sublimates itself: a snow cover stops every evaporation
// below it. demand as in SnowEvaporationCell.
void SuppressUnderSnowCover(int32_t layers, double* demand, const unsigned char* layerValid, double solid);

// Transpiration demand on the root zone: the potential value, reduced linearly below 60 % of the
// usable field capacity (theta = relative soil storage).
inline double TranspirationDemand(double potential, double theta) {
  return theta < 0.6 ? theta / 0.6 * potential : potential;
}

// Withdrawal of a demand (mm) from the relative soil storage of a root zone that holds `available` mm
// at full storage. The storage gives at most what it holds; an empty (or invalid) storage and a root
// zone without usable field capacity (available <= 0) give nothing and stay as they are.
double WithdrawFromSoil(double demand, double& storage, double available);

// The root zone of one cell and the ponded water of a lake on it.
struct SoilCell {
  double storage = 0;    // relative soil storage 0..1, reduced in place
  double available = 0;  // usable field capacity, mm
  double pond = 0;       // ponding storage, mm, reduced in place
  bool lake = false;     // lakes on and the cell is marked as a lake
};

// A lake cell evaporates from its ponded water while more than 1 mm stands on it.
inline bool EvaporatesFromPond(const SoilCell& s) { return s.lake && s.pond > 1; }

struct RealEvapotranspirationResult {
  double evaporation = 0;     // real soil evaporation taken from the root zone, mm
  bool soilStep = false;      // some layer has land use: the soil evaporation step was taken
  bool pondEvaporation = false;  // the soil step found a pond: the cell's soil evaporation is 0
};

// Real evapotranspiration of one cell of the TOPMODEL-type soil model. potential[1..layers] the
// potential transpiration of the layers (reduced on a pond by what the pond gives), layerValid as above;
// real[1..layers] receives the real transpiration of the valid layers (0 for the others). Transpiration
// of every layer first, then the soil evaporates once for the cell, each from the pond while it holds
// more than 1 mm, else from the root zone with the relative moisture of the cell at the start of the step.
RealEvapotranspirationResult RealEvapotranspirationCell(int32_t layers, double* potential,
                                                        const unsigned char* layerValid,
                                                        double potentialEvaporation, SoilCell& soil, double* real);

}  // namespace etp
