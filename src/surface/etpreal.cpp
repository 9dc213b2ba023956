// Evapotranspiration model, second half of the step: evaporation from the snow cover, the real
// evapotranspiration of both soil models with its statistics, the root-zone binding of the TOPMODEL-type
// program and the lake set-up.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "surface/etpetr.h"
#include "surface/realet_kernels.h"

namespace {

const char* const kLakeFrame = "\n=======================================\n";

}  // namespace

// ================================================================ helpers

void verdunstungsmodellklasse::StoreDate(long h, long d, long m, long y) {
  hour = h;
  day = d;
  month = m;
  year = y;
}

size_t verdunstungsmodellklasse::ScratchStride() const {
  // Each thread's values start on a cache line of their own: threads writing neighbouring slots would
  // otherwise take the line from each other at every cell.
  constexpr size_t kLine = 16;  // doubles, two cache lines
  return (size_t(layers) + 1 + kLine - 1) / kLine * kLine;
}

void verdunstungsmodellklasse::PrepareScratch() {
  // Sized on the main thread before a parallel loop, so that no thread allocates; it only grows.
  const size_t need = size_t(std::max(1, omp_get_max_threads())) * ScratchStride();
  if (scratchValues_.size() < need) {
    scratchValues_.resize(need);
    scratchValid_.resize(need);
    scratchReal_.resize(need);
  }
}

// ================================================================ snow evaporation

void verdunstungsmodellklasse::BindGlacierSnow() {
  // The snow model keeps snow on the glacier part of a cell only with dynamic glaciers; then its solid
  // storage must be there too.
  if (BindIfPresent(grids::kSnowEvaporationOnGlacier) && BindIfPresent(grids::kTotalSnowStorageOnGlacier)) {
    glacierSnowEvaporation = BindIfPresent(grids::kSnowEvaporationOnGlacier);
    glacierSolidStorage = Bind(grids::kSolidSnowStorageOnGlacier);
  }
}

void verdunstungsmodellklasse::SnowEvaporation(long h, long d, long m, long y) {
  if (flowControl == 0 || !solidSnowStorage) return;
  StoreDate(h, d, m, y);
  if (!omp_in_parallel()) WriteProgress("snow_evaporation", h, d, m, y);
  if (firstSnowEvaporation) {
    firstSnowEvaporation = false;
    BindGlacierSnow();
    // What the snow evaporation changed at a master cell is what its unit's other cells take.
    snowEvaporationCopies_.clear();
    for (int k = 0; k <= layers; ++k)
      for (double** g : {potTranspiration[size_t(k)], potInterception[size_t(k)]})
        snowEvaporationCopies_.push_back({g});
    for (double** g : {potEvaporation, snowEvaporation, glacierSnowEvaporation, solidSnowStorage, glacierSolidStorage})
      if (g) snowEvaporationCopies_.push_back({g});
  }
  snowEvaporationStats->table->ResetStep();
  SnowEvaporationCells();
  // A response unit is computed at its master cell only; its other cells take the master's values.
  if (masterResponseUnits) CopyFromMasterCells(*this, responseUnitGrid, masterResponseUnits, snowEvaporationCopies_);
  zonalstatistic* table = snowEvaporationStats->table.get();
  if (table->IsOn())
    tableCells_.ForTables(1, [&](int, long r, long c, int32_t z) { table->Add(r, c, z, snowEvaporation[r][c], 1); });
  table->WriteStep(long(year), long(month), long(day), long(hour));
  AggregateOutput(snowEvaporationIndex);
}

void verdunstungsmodellklasse::SnowEvaporationCells() {
  PrepareScratch();
  const bool energyBalance = etp::EnergyBalanceSnowMethod(snowMethod);
  const int32_t n = layers;
  const size_t stride = ScratchStride();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const size_t slot = size_t(omp_get_thread_num()) * stride;
    double* demand = &scratchValues_[slot];
    unsigned char* valid = &scratchValid_[slot];
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!Computed(r, c)) continue;
      double& solid = solidSnowStorage[r][c];
      demand[0] = potEvaporation[r][c];
      valid[0] = 1;
      for (int32_t k = 1; k <= n; ++k) {
        demand[k] = potTranspiration[size_t(k)][r][c];
        valid[k] = LayerValid(k, r, c) ? 1 : 0;
      }
      if (energyBalance) {
        etp::SuppressUnderSnowCover(n, demand, valid, solid);
      } else {
        const etp::SnowEvaporationResult out =
            etp::SnowEvaporationCell(n, demand, valid, solid, GlacierFraction(r, c),
                                     glacierSolidStorage ? &glacierSolidStorage[r][c] : nullptr);
        snowEvaporation[r][c] = out.cover;
        if (glacierSnowEvaporation) glacierSnowEvaporation[r][c] = out.glacier;
      }
      potEvaporation[r][c] = demand[0];
      for (int32_t k = 1; k <= n; ++k)
        if (valid[k]) potTranspiration[size_t(k)][r][c] = demand[k];
    }
  }
}

// ================================================================ real evapotranspiration

void verdunstungsmodellklasse::BindInterceptionEvaporation() {
  // The interception model is built after this one; its grid is looked for until it is found.
  if (interceptionBound) return;
  if (double** g = BindIfPresent(grids::kInterceptionEvaporationTotal)) {
    interceptionEvaporation = g;
    interceptionBound = true;
  }
}

void verdunstungsmodellklasse::ResetRealTables() {
  for (int k = 0; k <= layers; ++k) realTranspirationStats[size_t(k)]->table->ResetStep();
  realEvaporationStats->table->ResetStep();
}

std::vector<int> verdunstungsmodellklasse::RealTableJobs() const {
  std::vector<int> jobs;
  for (int32_t k = 0; k <= layers + 1; ++k) {
    const zonalstatistic* t =
        k <= layers ? realTranspirationStats[size_t(k)]->table.get() : realEvaporationStats->table.get();
    if (t->IsOn()) jobs.push_back(k);
  }
  return jobs;
}

void verdunstungsmodellklasse::WriteRealOutput() {
  for (int k = 0; k <= layers; ++k) {
    realTranspirationStats[size_t(k)]->table->WriteStep(long(year), long(month), long(day), long(hour));
    AggregateOutput(realTranspirationIndex[size_t(k)]);
  }
  realEvaporationStats->table->WriteStep(long(year), long(month), long(day), long(hour));
  AggregateOutput(realEvaporationIndex);
}

void verdunstungsmodellklasse::BeginRealEvapotranspiration(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  StoreDate(h, d, m, y);
  if (!omp_in_parallel()) WriteProgress("real evapotranspir.", h, d, m, y);
  BindInterceptionEvaporation();
  ResetRealTables();
}

void verdunstungsmodellklasse::RealEvapotranspirationSubstep(long, long, long, long) {
  // The soil column's root water uptake writes the real values of every sub-step itself.
}

void verdunstungsmodellklasse::EndRealEvapotranspiration(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  StoreDate(h, d, m, y);
  const int32_t n = layers;
  double** total = realTranspiration[0];

  // The total evapotranspiration of the step: with an interception model everything that left the cell,
  // without one the soil column's value and the snow evaporation.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!OwnCell(r, c)) continue;
      if (interceptionEvaporation) {
        double sum = interceptionEvaporation[r][c] + snowEvaporation[r][c] + realEvaporation[r][c];
        for (int32_t k = 1; k <= n; ++k) sum += realTranspiration[size_t(k)][r][c];
        total[r][c] = sum;
      } else {
        total[r][c] += snowEvaporation[r][c];
      }
    }
  }

  // Jobs: 1..n the layer tables, 0 the total, n + 1 the soil evaporation. The glacier part of a cell
  // neither transpires nor evaporates from soil: it counts with 0; in the total it counts with the snow
  // evaporation of the glacier part.
  const std::vector<int> jobs = RealTableJobs();
  double** glacierSnow = glacierSnowEvaporation ? glacierSnowEvaporation : snowEvaporation;
  tableCells_.ForTables(int(jobs.size()), [&](int j, long r, long c, int32_t zone) {
    const int job = jobs[size_t(j)];
    const double g = GlacierFraction(r, c);
    if (job == 0) {
      realTranspirationStats[0]->table->Add(r, c, zone, (1 - g) * total[r][c] + g * glacierSnow[r][c], 1);
    } else if (job <= n) {
      zonalstatistic* t = realTranspirationStats[size_t(job)]->table.get();
      t->Add(r, c, zone, LayerValid(job, r, c) ? realTranspiration[size_t(job)][r][c] : 0.0, 1 - g);
      t->Add(r, c, zone, 0, g);
    } else {
      zonalstatistic* t = realEvaporationStats->table.get();
      t->Add(r, c, zone, realEvaporation[r][c], 1 - g);
      t->Add(r, c, zone, 0, g);
    }
  });
  WriteRealOutput();
}

void verdunstungsmodellklasse::BindSoilStorage() {
  if (flowControl == 0) return;
  soilStorage = Bind(grids::kSoilStorage);
  availableSoilMoisture = Bind(grids::kAvailableSoilMoisture);
}

void verdunstungsmodellklasse::RealEvapotranspiration(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  StoreDate(h, d, m, y);
  if (!omp_in_parallel()) WriteProgress("real evapotranspir.", h, d, m, y);
  if (!soilStorage || !availableSoilMoisture) BindSoilStorage();  // code 33 when the soil model has none
  BindInterceptionEvaporation();
  ResetRealTables();
  RealEvapotranspirationCells();

  // Jobs as at the end of the Richards-equation step. A cell wholly under glacier neither transpires nor
  // evaporates from soil: it counts with 0 (in the total with the snow evaporation of its glacier part), so
  // that each table holds mm over the whole zone; a cell without land use in any layer takes no soil
  // evaporation step and is not booked for it.
  const int32_t n = layers;
  const std::vector<int> jobs = RealTableJobs();
  double** glacierSnow = glacierSnowEvaporation ? glacierSnowEvaporation : snowEvaporation;
  tableCells_.ForTables(int(jobs.size()), [&](int j, long r, long c, int32_t zone) {
    const int job = jobs[size_t(j)];
    if (glacier && glacier[r][c] >= 1) {
      zonalstatistic* t = job == 0      ? realTranspirationStats[0]->table.get()
                          : job <= n    ? realTranspirationStats[size_t(job)]->table.get()
                                        : realEvaporationStats->table.get();
      t->Add(r, c, zone, job == 0 ? glacierSnow[r][c] : 0.0, 1);
      return;
    }
    const double g = GlacierFraction(r, c);
    if (job >= 1 && job <= n) {
      zonalstatistic* t = realTranspirationStats[size_t(job)]->table.get();
      if (!LayerValid(job, r, c)) {
        t->Add(r, c, zone, 0, 1);
        return;
      }
      t->Add(r, c, zone, realTranspiration[size_t(job)][r][c], 1 - g);
      t->Add(r, c, zone, 0, g);
      return;
    }
    if (job > n) {
      bool anyLayer = false;
      for (int32_t k = 1; k <= n && !anyLayer; ++k) anyLayer = LayerValid(k, r, c);
      if (!anyLayer) return;
    }
    zonalstatistic* t = job == 0 ? realTranspirationStats[0]->table.get() : realEvaporationStats->table.get();
    t->Add(r, c, zone, job == 0 ? realTranspiration[0][r][c] : realEvaporation[r][c], 1 - g);
    // The glacier part of a cell evaporates the snow on it, which its total holds.
    t->Add(r, c, zone, job == 0 && g > 0 ? glacierSnow[r][c] : 0.0, g);
  });
  WriteRealOutput();
}

void verdunstungsmodellklasse::RealEvapotranspirationCells() {
  PrepareScratch();
  const int32_t n = layers;
  const size_t stride = ScratchStride();
  const bool lakes = lakeFlowControl == 1 && lakeCodes && pondingStorage;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const size_t slot = size_t(omp_get_thread_num()) * stride;
    double* potential = &scratchValues_[slot];
    unsigned char* valid = &scratchValid_[slot];
    double* real = &scratchReal_[slot];
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!OwnCell(r, c)) {
        for (int32_t k = 0; k <= n; ++k) realTranspiration[size_t(k)][r][c] = nodata;
        continue;
      }
      if (glacier && glacier[r][c] >= 1) continue;  // wholly glacier: left as the potential step set it
      for (int32_t k = 1; k <= n; ++k) {
        potential[k] = potTranspiration[size_t(k)][r][c];
        valid[k] = LayerValid(k, r, c) ? 1 : 0;
      }
      etp::SoilCell soil;
      soil.storage = soilStorage[r][c];
      soil.available = availableSoilMoisture[r][c];
      if (lakes) {
        soil.pond = pondingStorage[r][c];
        soil.lake = grids::IsLakeCode(lakeCodes[r][c]);
      }
      const etp::RealEvapotranspirationResult out =
          etp::RealEvapotranspirationCell(n, potential, valid, potEvaporation[r][c], soil, real);
      soilStorage[r][c] = soil.storage;
      if (lakes) pondingStorage[r][c] = soil.pond;

      double sum = 0;
      for (int32_t k = 1; k <= n; ++k) {
        double& layer = realTranspiration[size_t(k)][r][c];
        if (valid[k]) {
          potTranspiration[size_t(k)][r][c] = potential[k];
          layer += real[k];
        } else {
          layer = 0;
        }
        sum += layer;
      }
      if (out.soilStep) {
        if (out.pondEvaporation) {
          realEvaporation[r][c] = 0;
        } else {
          realEvaporation[r][c] += out.evaporation;
        }
      }
      sum += (interceptionEvaporation ? interceptionEvaporation[r][c] : 0.0) + snowEvaporation[r][c] +
             realEvaporation[r][c];
      realTranspiration[0][r][c] = sum;
    }
  }
}

// ================================================================ lakes

void verdunstungsmodellklasse::InitLakeModel(const char* sectionName) {
  const std::string section = sectionName ? sectionName : "";
  if (!registry || !BindIfPresent(grids::kLakeCodes)) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << ".\n"
         << "[end-entry]";
    return;
  }
  ControlFileScope control(*this);
  try {
    SeekKeyword(section.c_str(), true);
    ReadValue(controlFile, "%d", &lakeFlowControl, "flow control parameter for ");
    if (spinUpSwitch != 0) {
      // Response units copy the master cell's values: a lake does not fit into that.
      lakeFlowControl = 0;
    } else if (lakeFlowControl != 0) {
      ReadValue(controlFile, "%d", &lakeInitMethod, "initialization method for ");
      // The wind profile over the lake takes the logarithm of its height over the roughness length.
      ReadValue(controlFile, "%lf", &params.openWaterAlbedo, "Albedo_OpenWater for ", kFraction);
      ReadValue(controlFile, "%lf", &params.openWaterZ0, "z0_OpenWater for ", kPositive);
      lakeCoverage = lakeLeafArea = lakeCanopyResistance = 0;
      double** codes = BindIfPresent(grids::kLakeCodes);
      double** pond = BindIfPresent(grids::kPondingStorage);
      if (!pond) pond = BindIfPresent(grids::kPondingStorageTop);
      if (!pond)
        ThrowFatal(log, 28, "FATAL: ", kLakeFrame, "!!!! ERROR !!!! \n\n",
                   "\nLAKE-grid was found, but no POND-Grid. For using lakes,",
                   "\nboth grids as well as the MAXPOND grid must be present.", "\n", kLakeFrame);
      // The method is applied by the soil model's lake set-up; here it is only checked.
      if (lakeInitMethod != 1 && lakeInitMethod != 2)
        ThrowFatal(log, 211, "FATAL: ", kLakeFrame, "!!!! ERROR !!!! \n\n ", "Error in initialization method for ",
                   section, ".\n", "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
                   "In either case, theta_soil will be set to saturated, if the cell is marked as lake and POND is "
                   "> 0.",
                   "\n", kLakeFrame);
      lakeCodes = codes;
      pondingStorage = pond;
    }
  } catch (...) {
    lakeFlowControl = 0;
    throw;
  }
  control.Close("FATAL: error closing ", "after reading initialization method for " + section);
}
