// Physics of the silting-up (surface sealing) model for one cell: days since the last soil tillage, the
// kinetic energy of rain on the unprotected soil, the infiltration capacity that falls from an initial to a
// final value as that energy accumulates, and the split of the water at the surface into the part that
// goes on into the soil and the direct runoff. Plain functions of their arguments, no registry, file or log.
#pragma once

#include <cmath>
#include <cstdint>

namespace siltingup {

// Day numbers below this mark a land use without any SoilTillage (the day list holds -9999).
inline constexpr double kNoTillage = -9997.0;
// Rain intensities at or below this (mm/h) are no rain: the rain pause grows and the rain has no energy.
inline constexpr double kRainThreshold = 0.05;

// Parameters A..H of methods 1 and 2 (defaults of method 1): A the initial capacity I_0 (mm/h); B, C, D
// the final capacity I_inf = B K^C (100 sand)^D; E, F, G, H the disposition C_v = E (100 sand)^F K^G O^H.
struct Parameters {
  double A = 65.0, B = 12.2, C = 0.52, D = -0.64, E = 0.013, F = -1.03, G = 0.7, H = -0.19;
};

// Mean grain diameter K of a soil from the fractions of GrainSizeDist (each fraction weighted by the
// logarithm of its class's typical diameter).
inline double MeanGrainDiameter(double sand, double silt, double clay, double stones1, double stones2,
                                double stones3, double stones4) {
  return std::pow(10.0, 0.5 * (5.100385157531412 * sand + 2.1003620619491743 * silt - 1.0969100130080562 * clay +
                               7.100370545117563 * stones1 + 8.100370545117563 * stones2 +
                               9.100370545117563 * stones3 + 10.100370545117563 * stones4));
}

// Days since the last tillage on day of the year j, from the tillage days d[0..count] (d[0] = the last
// day of the year before, d[1..count] ascending). 0 without tillage; a tillage on day j itself gives 0.3,
// so that the soil counts as freshly tilled rather than untilled.
inline double DaysSinceTillage(int32_t j, int32_t count, const int32_t* d) {
  if (!d || count < 1 || double(d[0]) < kNoTillage) return 0.0;
  double o;
  if (j >= d[count]) {
    o = double(j - d[count]);
  } else {
    int32_t l = 1;
    while (l < count && j >= d[l]) ++l;
    o = double(j - d[l - 1]);
  }
  return o <= 0 ? 0.3 : o;
}

// Kinetic energy of rain per mm (J/m² per mm) at intensity p (mm/h), the rainfall energy relation of the
// Universal Soil Loss Equation, constant above 76.2 mm/h.
inline double RainEnergyPerMm(double p) {
  if (!(p > kRainThreshold)) return 0.0;
  return p >= 76.2 ? 28.33 : 8.73 * std::log10(p) + 11.89;
}

// Final infiltration capacity I_inf (mm/h) of a soil.
inline double FinalCapacity(const Parameters& q, double sand, double k) {
  return q.B * std::pow(k, q.C) * std::pow(100.0 * sand, q.D);
}

// The soil's part of the disposition, E (100 sand)^F K^G; the cell's C_v is this times O^H.
inline double SoilDisposition(const Parameters& q, double sand, double k) {
  return q.E * std::pow(100.0 * sand, q.F) * std::pow(k, q.G);
}

// Disposition coefficient C_v (per J/m²) after o days since tillage; 0 for untilled soil.
inline double Disposition(const Parameters& q, double soilPart, double o) {
  return o > 0 ? soilPart * std::pow(o, q.H) : 0.0;
}

// Kinetic energy (J/m²) on the unprotected soil after a step of dt minutes with intensity p (mm/h), energy
// e per mm and soil cover `cover`. After a rain pause at least as long as the zone's minimum the crust
// starts again from this step's rain; untilled soil (o == 0) keeps none.
inline double KineticEnergy(double previous, double o, double minPause, double pause, double p, double e,
                            double cover, double dt) {
  if (!(o > 0)) return 0.0;
  const double added = p * e * (1.0 - cover) * dt / 60.0;
  return minPause > pause ? previous + added : added;
}

// Capacity of the step (mm) from I_0 and I_inf (mm/h), the disposition and the kinetic energy.
inline double StepCapacity(double i0, double iInf, double cv, double ke, double dt) {
  return ((i0 - iInf) * std::exp(-cv * ke) + iInf) * dt / 60.0;
}

// The water at the surface of one step: all of it stays at the surface (total), the part beyond the
// capacity runs off directly, the rest goes on into the soil. total == runoff + toSoil.
struct SurfaceSplit {
  double total = 0;
  double runoff = 0;
  double toSoil = 0;
};
// A negative capacity takes in nothing (it never makes runoff out of water that is not there).
inline SurfaceSplit SplitSurfaceWater(double input, double storage, double capacity, bool tilled) {
  SurfaceSplit s;
  s.total = input + storage;
  s.runoff = tilled ? s.total - std::fmin(s.total, capacity < 0 ? 0.0 : capacity) : 0.0;
  s.toSoil = s.total - s.runoff;
  return s;
}

// Tracer of one cell: the concentration of the water at the surface when the step's input arrives. A
// radioactive tracer decays first (decay factor per step, 1 otherwise); the stored water and the input mix
// by their amounts, for every kind of tracer: the storage grid holds a concentration, which is also what
// surface routing leaves in it for the water it keeps on the surface.
inline double TracerAfterInput(double stored, double decay, double storage, double input,
                               double inputConcentration) {
  stored *= decay;
  if (input > 0) stored = (storage * stored + input * inputConcentration) / (storage + input);
  return stored;
}

// The concentration of the water that leaves the surface, as direct runoff or on to the soil in the input
// grid (with surface routing that holds what it left on the surface too): that of the water at the surface,
// a non-evaporating tracer at no more than its max_conc. The surface water keeps its concentration.
inline double TracerLeavingTheSurface(bool evaporating, double maxConcentration, double stored) {
  return evaporating ? stored : std::fmin(stored, maxConcentration);
}

}  // namespace siltingup
