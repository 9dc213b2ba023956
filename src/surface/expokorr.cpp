#include "surface/expokorr.h"

#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"
#include "framework/parallel.h"

expokorrklasse::expokorrklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name, true) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    if (!registry || !zoneGrid) return;  // no zone table: inactive, nothing to bind
    if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
    if (flowControl != 0) {
      // Sub-steps of a step without length would never reach the end of the step.
      if (!(timeStep > 0)) ControlFileError("time interval for ", moduleName);
      *log << "file " << "expokorr" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
      ReadSection();
      // The shading sees the whole terrain, so on process 0 the shadow grid spans every row.
      shadowFirstRow = ShadesHere() ? 1 : firstRowOfProcess;
      shadowLastRow = ShadesHere() ? nrows : lastRowOfProcess;
      CloseControlFile("FATAL: error closing control file ");
      BindGrids();
    }
    // The temperature input is looked up even when inactive: the night temperature depends on it.
    if (int i = LookupGrid(grids::kTemperature, false)) temperature = registry[i].grid;
    else if (int j = LookupGrid(grids::kTemperature14, false)) temperature = registry[j].grid;
    RegisterGrids();
  });
}

expokorrklasse::~expokorrklasse() {
  DropControlFile();
  // A model that was never deleted through DeleteModule (a failed construction) still frees its grids;
  // the registry may already be gone, so it is not touched.
  if (!released_) ReleaseGrids(false);
}

void expokorrklasse::ReadSection() {
  FILE* f = controlFile;
  ReadValue(f, "%d", &params.method, "methode of correction for ");
  ReadValue(f, "%s", &temperatureFileName, "name of the TKORR-Grid for");
  ReadValue(f, "%d", &params.temperatureWriteCode, "Writegrid EXKORR for ");
  ReadValue(f, "%lf", &params.temperatureScale, "scaling factor for Tkorr for ");
  ReadValue(f, "%s", &factorFileName, "name of the EXKORR-Grids for");
  ReadValue(f, "%d", &params.factorWriteCode, "Writegrid EXKORR for ");
  ReadValue(f, "%s", &shadowFileName, "name of the SHAPE-Grid for");
  ReadValue(f, "%d", &params.shadowWriteCode, "Writegrid SHAPE for ");
  ReadValue(f, "%d", &params.stepInterval, "number if timesteps for ");
  ReadValue(f, "%d", &params.substeps, "number of splittings for ");
  if (params.method < 1 || params.method > 4) params.method = 2;
  // Every sub-step shades the whole terrain once: one a minute of a day is finer than any step needs.
  RequireLoopBound("number of splittings for " + moduleName, params.substeps, 1, kMaxSubsteps, 17);
}

void expokorrklasse::BindGrids() {
  elevation = registry[FindGrid(grids::kElevationModel)].grid;
  slopeAspect = registry[FindGrid(grids::kSlopeAspect)].grid;
  slopeAngle = registry[FindGrid(grids::kSlopeAngle)].grid;
  RequireBasinValues(slopeAspect, grids::kSlopeAspect.name, registry[FindGrid(grids::kSlopeAspect)].fileName);
  RequireBasinValues(slopeAngle, grids::kSlopeAngle.name, registry[FindGrid(grids::kSlopeAngle)].fileName);
  if (ResponseUnitsInUse() && !masterResponseUnits) {
    responseUnitGrid = registry[FindGrid(grids::kHydrologicResponseUnits)].grid;
    masterResponseUnits = registry[FindGrid(grids::kMasterHydrologicResponseUnits)].grid;
  }
  if (int i = LookupGrid(grids::kSunshineDuration, false)) sunshine = registry[i].grid;
}

int expokorrklasse::TakeFreeEntry() {
  const int k = FreeGridIndex();
  if (k >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid left", kRegistryFull);
  return k;
}

double** expokorrklasse::NewGrid(long first, long last) {
  double** g = matrix(first, last, 1, ncols, nrows);
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) g[r][c] = zoneGrid[r][c] == nodata ? nodata : 0.0;
  return g;
}

void expokorrklasse::RegisterGrids() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  if (flowControl != 0) {
    // Each grid takes the next free entry (consecutive ones in a registry without gaps), so an entry
    // freed earlier is never overwritten.
    correctionFactor = NewGrid(first, last);
    factorIndex = TakeFreeEntry();
    RegisterGrid(factorIndex, factorFileName.c_str(), correctionFactor, nullptr, 1, grids::kRadiationCorrection,
                 params.factorWriteCode, first, last);
    shadow = NewGrid(shadowFirstRow, shadowLastRow);
    shadowIndex = TakeFreeEntry();
    RegisterGrid(shadowIndex, shadowFileName.c_str(), shadow, nullptr, 1, grids::kShadow, params.shadowWriteCode,
                 shadowFirstRow, shadowLastRow);
    ieffMax = NewGrid(first, last);
    ieffIndex = TakeFreeEntry();
    RegisterGrid(ieffIndex, "Ieff_max", ieffMax, nullptr, 1, grids::kIeffMax, 0, first, last);
    stepCounter = params.stepInterval;  // the first step computes
    if (params.ModifiesTemperature() && temperature) {
      correctedTemperature = NewGrid(first, last);
      correctedTemperatureIndex = TakeFreeEntry();
      RegisterGrid(correctedTemperatureIndex, temperatureFileName.c_str(), correctedTemperature, nullptr, 1,
                   grids::kCorrTemperature, params.temperatureWriteCode, first, last);
      if (timeStep > 720) keptCorrectedTemperature = NewGrid(first, last);
    }
  }
  if (timeStep > 720 && temperature) {
    nightTemperature = NewGrid(first, last);
    nightTemperatureIndex = TakeFreeEntry();
    RegisterGrid(nightTemperatureIndex, "$$temperature_night$$", nightTemperature, nullptr, 1, grids::kTemperatureNight,
                 0, first, last);
  }
}

double** expokorrklasse::GetCorrectionGrid() { return flowControl == 1 ? correctionFactor : nullptr; }

// ---------------------------------------------------------------- step

void expokorrklasse::RunStep(long h, long d, long m, long y) {
  // Evapotranspiration of long steps needs the night temperature whether or not radiation is corrected.
  if (nightTemperature) CopyComputedCells(nightTemperature, temperature);
  if (flowControl == 0) return;
  if (stepCounter < params.stepInterval) {
    ++stepCounter;  // between computing steps every grid keeps its values
    if (keptCorrectedTemperature) CopyComputedCells(correctedTemperature, keptCorrectedTemperature);
    return;
  }
  stepCounter = 1;
  teilmodellklasse::RunStep(h, d, m, y);
  ComputeCorrection();
}

void expokorrklasse::CopyComputedCells(double** to, double* const* from) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c)
      if (IsComputed(r, c)) to[r][c] = from[r][c];
  }
}

void expokorrklasse::ComputeCorrection() {
  horizontalSum = 0;
  double riseRaw = 0, setRaw = 0;
  SunriseSunset(day, month, &riseRaw, &setRaw, latitude, longitude);
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = 1; c <= ncols; ++c) {
      const bool computed = c >= e.first && c <= e.last && IsComputed(r, c);
      if (correctedTemperature) correctedTemperature[r][c] = computed ? temperature[r][c] : nodata;
      if (computed) correctionFactor[r][c] = ieffMax[r][c] = 0;
    }
  }

  // Sub-steps of equal length whose mid-times fill the step ending at the data's hour stamp (shifted by
  // min_to_int_end) in local clock time; the 0.01 h margin keeps rounding from dropping the last one.
  const double stepHours = timeStep / 60.0;
  const int n = params.substeps;
  const double stepEnd = double(hour) + minToIntEndHours + timeShift;
  substepLength = stepHours / n;
  substepMid = stepEnd - stepHours * (1.0 - 0.5 / n);
  substepEnd = stepEnd + 0.01;
  while (substepEnd > substepMid) {
    BeginSubstep(riseRaw, setRaw);
    ClearShadow();
    // Terrain shading needs the whole grid, so only process 0 walks it, and not for response units,
    // whose master cells stand for cells elsewhere.
    if (!nightFlag && ShadesHere() && !ResponseUnitsInUse()) Shade();
    AccumulateSubstep();
    const bool lastSubstep = !(substepEnd > substepMid + substepLength);
    AggregateOutput(shadowIndex, !lastSubstep);
    substepMid += substepLength;
  }
  FinishStep();
  AggregateOutput(factorIndex, false);
  if (correctedTemperature) AggregateOutput(correctedTemperatureIndex, false);
}

void expokorrklasse::BeginSubstep(double riseRaw, double setRaw) {
  sunrise = std::fmod(24.0 + riseRaw, 24.0);
  sunset = std::fmod(24.0 + setRaw, 24.0);
  const SubstepDaylight d = DaylightOfSubstep(sunrise, sunset, substepMid, substepLength);
  nightBeforeSunrise = d.beforeSunrise;
  nightAfterSunset = d.afterSunset;
  nightFraction = d.nightFraction;
  dayFraction = d.dayFraction;
  nightFlag = d.night ? 1 : 0;
  if (d.night) {
    clearSky = 0;
    zenith = 0;  // cos Z taken as 1
  } else {
    SunAzimuthElevation(day, month, &azimuth, &elevationAngle, latitude, longitude,
                        DaylitMidTime(substepMid, substepLength, d));
    zenith = kPi / 2.0 - elevationAngle;
    clearSky = ClearSkyRadiation(substepLength, dayFraction, elevationAngle, zenith);
  }
  horizontalSum += clearSky * std::cos(zenith);
}

void expokorrklasse::ClearShadow() {
  // Where the shading runs, process 0 clears the cells of every region it walks over.
  const bool allRegions = ShadesHere();
  const long first = allRegions ? 1 : firstRowOfProcess, last = allRegions ? nrows : lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    double* s = shadow[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (allRegions) {
        if (zoneGrid[r][c] == nodata) continue;
        if (masterResponseUnits && masterResponseUnits[r][c] == nodata) continue;
      } else if (!IsComputed(r, c)) {
        continue;
      }
      s[c] = 0;
    }
  }
}

void expokorrklasse::Shade() {
  shading = MakeShadingGeometry(azimuth, elevationAngle, nrows, ncols, cellsize);
  const ShadingGrids g{elevation, zoneGrid, nodata, nrows, ncols};
  ShadeParallel(shading, g, shadow);
}

void expokorrklasse::AccumulateSubstep() {
  // Nothing to add at night or with the sun at the horizon (I = 0).
  if (nightFlag || clearSky == 0) return;
  const double I = clearSky, A = azimuth, cosZ = std::cos(zenith), sinZ = std::sin(zenith);
  const double toRadians = kPi / 180.0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    const double* s = shadow[r];
    const double* asp = slopeAspect[r];
    const double* tilt = slopeAngle[r];
    double* sum = correctionFactor[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsComputed(r, c) || s[c] >= 0.5) continue;  // shaded cells receive no direct beam
      const double incidence = SlopeIncidence(cosZ, sinZ, A, tilt[c] * toRadians, asp[c] * toRadians);
      const bool diffuse = sunshine && sunshine[r][c] < 0.1;
      sum[c] += I * CountedIncidence(incidence, cosZ, diffuse);
    }
  }
}

void expokorrklasse::FinishStep() {
  const double sh = horizontalSum, scale = params.temperatureScale;
  const bool modify = correctedTemperature && temperature;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsComputed(r, c)) continue;
      const double sum = correctionFactor[r][c];
      const double factor = CorrectionFactor(sum, sh);
      ieffMax[r][c] = sum;
      correctionFactor[r][c] = factor;
      if (modify) {
        const double f = sunshine ? sunshine[r][c] : 0.5;
        correctedTemperature[r][c] = CorrectedTemperature(temperature[r][c], factor, sh, scale, f);
        if (keptCorrectedTemperature) keptCorrectedTemperature[r][c] = correctedTemperature[r][c];
      }
    }
  }
}

// ---------------------------------------------------------------- output and release

void expokorrklasse::AggregateOutput(int index, bool hold) { AggregateGrid(index, 1, hold); }

void expokorrklasse::ReleaseGrids(bool unregister) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  auto release = [&](double**& g, int& index, long from, long to) {
    if (!g) return;
    if (unregister && index) UnregisterGrid(index);
    FreeMatrix(g, from, to, 1, ncols);
    g = nullptr;
    index = 0;
  };
  release(nightTemperature, nightTemperatureIndex, first, last);
  release(correctedTemperature, correctedTemperatureIndex, first, last);
  if (keptCorrectedTemperature) FreeMatrix(keptCorrectedTemperature, first, last, 1, ncols);
  keptCorrectedTemperature = nullptr;
  release(shadow, shadowIndex, shadowFirstRow, shadowLastRow);
  release(correctionFactor, factorIndex, first, last);
  release(ieffMax, ieffIndex, first, last);
  released_ = true;
}

void expokorrklasse::DeleteModule() {
  if (!released_) ReleaseGrids(true);
  modelobject::DeleteModule();
}
