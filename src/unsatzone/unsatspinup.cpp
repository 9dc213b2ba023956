// Two services of the unsaturated zone for the SpinUp of a run: the temperature pre-SpinUp, which sums
// degree days and the mean air temperature of every cell over the temperature input and sets the initial
// soil temperature profile from them, and the copy of the results of each response unit's master cell to
// the unit's other cells.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "tables/landusetable.h"
#include "unsatzone/soilheat.h"
#include "unsatzone/unsatzon.h"

namespace {

constexpr RegistryGridName kPreSpinUpNames[4] = {grids::kFreezingDegreeDays, grids::kThawingDegreeDays,
                                                 grids::kDailyTemperature, grids::kAnnualTemperature};

// Thermal conductivity (W/(m K)) of a layer of water content theta, saturated content thetaSat and dry
// conductivity lamDry, whose water is liquid (lamWater) or ice (lamIce): the air of the free pores plus a
// geometric mean of the solid and the water.
double LayerConductivity(double theta, double thetaSat, double lamDry, double lamWaterOrIce) {
  const double S = theta + 1 - thetaSat;
  return (thetaSat - theta) * kAirConductivity +
         S * std::pow(lamDry, (1 - thetaSat) / S) * std::pow(lamWaterOrIce, theta / S);
}

}  // namespace

// ---------------------------------------------------------------- temperature pre-SpinUp

void unsatzonmodellklasse::PreSpinUpStep(long h, long, long, long) {
  if (!temperature || heatTransferSwitch == 0)
    ThrowFatal(log, 1040, "FATAL: heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!");
  if (!preSpinUpGrids[kFreezingDegreeDays].grid) {
    // A working grid that is registered already (from the grid lists) goes on from its values; the others
    // start at 0.
    for (int k = 0; k < 4; ++k) {
      PreSpinUpGrid& g = preSpinUpGrids[size_t(k)];
      if (const int i = LookupGrid(kPreSpinUpNames[k], false)) {
        g = PreSpinUpGrid{registry[i].grid, i, false};
        continue;
      }
      const int i = FreeGridIndex();
      if (i >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no more free grids in memory, (max. ", kRegistryFull, ")!");
      g = PreSpinUpGrid{NewGrid(0.0, nodata), i, true};
      RegisterGrid(i, kPreSpinUpNames[k], g.grid, nullptr, 1, kPreSpinUpNames[k], 0, 1, nrows);
    }
  }
  ++preSpinUpSteps;
  ++preSpinUpStepsOfDay;
  double** freezing = preSpinUpGrids[kFreezingDegreeDays].grid;
  double** thawing = preSpinUpGrids[kThawingDegreeDays].grid;
  double** daily = preSpinUpGrids[kDailyTemperature].grid;
  double** annual = preSpinUpGrids[kAnnualTemperature].grid;
  // The step that ends at hour 24 closes the day: its mean temperature makes freezing or thawing days.
  const bool dayEnds = h + long(minToIntEndHours) == 24;
  const double stepsOfDay = double(preSpinUpStepsOfDay);
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      const double T = temperature[r][c];
      daily[r][c] += T;
      annual[r][c] += T;
      if (dayEnds) {
        const double D = daily[r][c] / stepsOfDay;
        if (D >= 0) thawing[r][c] += D;
        else freezing[r][c] -= D;
        daily[r][c] = 0;
      }
    }
  if (dayEnds) preSpinUpStepsOfDay = 0;
}

void unsatzonmodellklasse::FinishPreSpinUp() {
  if (!flowControl || !preSpinUpGrids[kFreezingDegreeDays].grid || preSpinUpSteps == 0 || !soilTemperature) return;
  const int N = maxLayers;
  const double steps = double(preSpinUpSteps);
  const double years = steps * timeStep / 525600.0;
  double** freezing = preSpinUpGrids[kFreezingDegreeDays].grid;
  double** thawing = preSpinUpGrids[kThawingDegreeDays].grid;
  double** annual = preSpinUpGrids[kAnnualTemperature].grid;
  const int landuseCount = landuseTable ? landuseTable[0].GetCode() : 0;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      annual[r][c] /= steps;
      const double A = annual[r][c];
      const SoilTableEntry& soil = SoilOf(r, c);
      const double* d = soil.thickness.data();
      const double* w = theta[r][c];
      const double* z = geodeticHeads[r][c];
      double* T = soilTemperature[r][c];
      auto lambda = [&](int l, bool frozen) {
        return LayerConductivity(w[l], soil.theta_sat[size_t(l)], soil.DryThermalConduct[size_t(l)],
                                 frozen ? dTModLamIce : dTModLamWat);
      };
      // Reference layer: the first whose bottom lies 1 m deep or more; its upper third conducts.
      int n = N;
      double depth = 0;
      for (int l = 1; l <= N; ++l) {
        depth += d[l];
        if (depth >= 1.0) {
          n = l;
          break;
        }
      }
      const int m = std::max(1, n / 3);
      double nF = -10000, nT = -10000;
      const double entry = landuse[1][r][c];
      if (entry >= 1 && entry <= landuseCount) {
        nF = landuseTable[long(entry)].GetNfFreezing(nullptr, 0, 0);
        nT = landuseTable[long(entry)].GetNfThawing(nullptr, 0, 0);
      }
      if (nF < -9999) nF = dTModNFactorFreezing;
      if (nT < -9999) nT = dTModNFactorThawing;
      const double lu = lambda(m, false), lf = lambda(m, true);
      // Temperature at the top of the permafrost from the degree days of the period.
      const double Ttop = (nT * lu * thawing[r][c] - nF * lf * freezing[r][c]) / (lf * years * 365);
      const double G = heatFluxLowerBoundary && heatFluxLowerBoundaryGrid ? heatFluxLowerBoundaryGrid[r][c] : 0.06;
      if (Ttop < 0) {
        // Below the reference layer the geothermal flux warms each layer; above it the profile runs to the
        // mean air temperature at the surface.
        T[n] = Ttop;
        for (int l = n + 1; l <= N; ++l) T[l] = T[l - 1] + d[l] * G / lambda(l, !(T[l - 1] > 0));
        for (int k = n - 1; k >= 0; --k) T[k] = LinearInterpolation(z[n], Ttop, z[0], A, z[k]);
      } else {
        T[1] = A;
        for (int l = 2; l <= N; ++l) T[l] = T[l - 1] + d[l] * G / lambda(l, false);
      }
    }
  for (int k : {kFreezingDegreeDays, kThawingDegreeDays, kAnnualTemperature})
    WriteGrid(kPreSpinUpNames[k].name, preSpinUpGrids[size_t(k)].grid, writeAsciiGrids, writeDoubleGrids);
  WriteStack("Soil_Temperature_Stack", soilTemperature, N, writeAsciiGrids, writeDoubleGrids);
  for (PreSpinUpGrid& g : preSpinUpGrids) {
    if (g.owned) {
      if (g.index > 0) UnregisterGrid(g.index);
      FreeMatrix(g.grid, 1, nrows, 1, ncols);
    }
    g = PreSpinUpGrid{};
  }
  // The profile set here is the initial soil temperature of the run.
  soilTemperaturesPending = false;
}

// ---------------------------------------------------------------- response units

void unsatzonmodellklasse::CopyResponseUnits() {
  if (!flowControl || spinUpSwitch == 0 || !responseUnitGrid || !masterResponseUnits) return;
  if (unitCopies_.empty()) {
    auto grid = [&](double** g) {
      if (g) unitCopies_.push_back(ResponseUnitCopy{g, nullptr, 0});
    };
    auto stack = [&](double*** s, int levels) {
      if (s) unitCopies_.push_back(ResponseUnitCopy{nullptr, s, levels});
    };
    for (double** g : {pondingStorage, drainageLevel, irrigationAmounts, permafrostThawDepth, maxPumping, thawDepthTMod,
                       frozenSoilInGroundwater, etr2etp, inputGrid, realEvaporation, siltingUpGrid})
      grid(g);
    for (double** g : realTranspiration) grid(g);
    for (double** g : {groundwaterDistance, groundwaterLevel, baseflow, baseflowGiven, drainageFlow, riverExfiltration,
                       riverInfiltration, directflow, interflow, macroporeInfiltration, groundwaterRecharge, percolation,
                       capillarUprise, infiltrationExcess, totalInfiltration, thetaInGwLevel, sb1, sb2, rootGrid,
                       numberOfSubsteps, unconvergedSubsteps})
      grid(g);
    for (double*** s : {soilTemperature, theta, geodeticHeads, hydraulicHeads, qDown}) stack(s, maxLayers);
    if (layeredSnowSwitch > 0) {
      for (double*** s : {snowSolid, snowLiquid, thetaSnow, geodeticHeightSnow, hydraulicHeadsSnow, qDownSnow,
                          snowThickness, snowDensity, snowTemperature})
        stack(s, snowLayers);
      grid(upperIndexSnow);
      grid(packInput);
      grid(packRain);
      grid(packSiltedShare);
      grid(packStoreWater);
    }
    // The tracers of a member cell are its master's, and so is what leaves with its runoff.
    for (size_t t = 1; t < columnTracers.size(); ++t) {
      const ColumnTracer& ct = columnTracers[t];
      stack(ct.storage, maxLayers);
      for (double** g : {ct.concentration, ct.directflow, ct.interflow, ct.baseflow}) grid(g);
    }
  }
  CopyFromMasterCells(*this, responseUnitGrid, masterResponseUnits, unitCopies_);
}
