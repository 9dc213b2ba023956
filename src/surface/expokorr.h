// Radiation correction "radiation_correction": clear-sky radiation integrated over sub-steps on the
// horizontal and on every cell's inclined surface (slope, aspect, optionally terrain shading) gives a
// correction factor for the radiation input of evapotranspiration and snow, the sum on the slope
// ("Ieff_max"), the shaded cells ("Shadow") and, for methods 2 and 4, a temperature corrected for
// exposure ("corr_temperature"). For steps longer than 720 minutes it also keeps a copy of the
// temperature input as "temperature_night", active or not.
#pragma once

#include <cstdint>
#include <string>

#include "driver/submodel/teilmod.h"
#include "surface/radiation_kernels.h"

class expokorrklasse : public teilmodellklasse {
public:
  // Reads [radiation_correction], binds the grids it reads and registers those it owns. Codes thrown by
  // the base part leave the constructor; later failures come back in `error` (250 for anything that is
  // not a code).
  expokorrklasse(int& error, const SubmodelSettings& settings, const char* moduleName);
  ~expokorrklasse() override;

  void DeleteModule() override;
  // One model step: the night temperature copy (also when inactive), then, every n-th step, the
  // correction over its sub-steps. Must run before potential evapotranspiration and snow of the step.
  void RunStep(long hour, long day, long month, long year) override;
  // The correction-factor grid for evapotranspiration and snow when the flow control parameter is 1,
  // else null. The grid keeps its identity for the whole run.
  virtual double** GetCorrectionGrid();

  // ---- settings ----
  // Largest number of sub-steps of a computing step ("number of splittings").
  static constexpr int32_t kMaxSubsteps = 1440;
  RadiationCorrectionParams params;
  std::string temperatureFileName, factorFileName, shadowFileName;

  // ---- grids owned (null when absent) and their registry entries ----
  double** correctionFactor = nullptr;  // "radiation_correction", ratio inclined / horizontal
  double** shadow = nullptr;            // "Shadow": 1 shaded, 0 lit in the last sub-step
  double** ieffMax = nullptr;           // "Ieff_max": clear-sky sum on the inclined surface (Wh/m²)
  double** correctedTemperature = nullptr;  // "corr_temperature" (°C)
  double** nightTemperature = nullptr;      // "temperature_night" (°C)
  // The corrected temperature of the last computing step (°C, not registered), kept only for steps above
  // 720 minutes: Penman-Monteith raises the day temperature in the registered grid in place, so the steps
  // between two computing steps start again from this copy instead of adding the raise once more.
  double** keptCorrectedTemperature = nullptr;
  int factorIndex = 0, shadowIndex = 0, ieffIndex = 0, correctedTemperatureIndex = 0, nightTemperatureIndex = 0;
  long shadowFirstRow = 0, shadowLastRow = 0;

  // ---- grids read (not owned) ----
  double** elevation = nullptr;    // m
  double** slopeAspect = nullptr;  // degrees clockwise from north
  double** slopeAngle = nullptr;   // degrees
  double** sunshine = nullptr;     // relative sunshine duration, optional
  double** temperature = nullptr;  // the temperature input, optional
  double** responseUnitGrid = nullptr;
  double** masterResponseUnits = nullptr;

  // ---- per-step state ----
  int32_t stepCounter = 0;
  double horizontalSum = 0;          // S_h, Wh/m²
  double substepLength = 0;          // hours
  double substepMid = 0, substepEnd = 0;  // hours of local clock time
  double clearSky = 0;               // I of the current sub-step, Wh/m²
  double azimuth = 0, elevationAngle = 0, zenith = 0;  // radians
  ShadingGeometry shading;

private:
  void ReadSection();
  void BindGrids();
  void RegisterGrids();
  // Next free registry entry; none: the fatal "no free grid left" (code 12).
  int TakeFreeEntry();
  // A grid over rows first..last, nodata where the zone grid has nodata, else 0.
  double** NewGrid(long first, long last);
  bool ResponseUnitsInUse() const { return spinUpSwitch != 0; }
  bool ShadesHere() const { return params.Shades() && processNumber == 0; }
  // A cell this process computes: zone data, its process region, and (with response units) a master cell.
  bool IsComputed(long r, long c) const {
    if (zoneGrid[r][c] == nodata) return false;
    if (mpiRegions && mpiRegions[r][c] != double(processNumber)) return false;
    if (masterResponseUnits && masterResponseUnits[r][c] == nodata) return false;
    return true;
  }
  // The values of the cells this process computes: the night temperature copy of every step, and between
  // computing steps the corrected temperature as the last computing step left it.
  void CopyComputedCells(double** to, double* const* from);
  void ComputeCorrection();
  void BeginSubstep(double sunriseRaw, double sunsetRaw);
  void ClearShadow();
  void Shade();
  void AccumulateSubstep();
  void FinishStep();
  // The per-step output of the owned grids by their write codes, restricted to this process's cells.
  // `hold`: the step enters the aggregates, but no end-of-period output is written.
  void AggregateOutput(int index, bool hold);
  void ReleaseGrids(bool unregister);

  bool released_ = false;
};
