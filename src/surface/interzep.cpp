#include "surface/interzep.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/formednames.h"
#include "framework/parallel.h"
#include "framework/responseunit.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"

interzeptionsmodellklasse::interzeptionsmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name, true) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    if (!registry || !zoneGrid || flowControl == 0) return;
    *log << "file " << "interzep" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
    layerCount = 1;
    if (multilayerLanduseTable && multilayerLanduseTable[0].code >= 1)
      layerCount = std::max<int32_t>(1, multilayerLanduseTable[1].layerCount);
    ReadSection();
    // The tracer set-up of the base reads the tracer storages of a warm start by the same switch.
    stateFileReadMode = readGrid;
    layers.resize(size_t(layerCount) + 1);
    for (int k = 0; k <= layerCount; ++k) {
      Layer& y = layers[size_t(k)];
      y.storageFile = formednames::LayerFileName(storageName, k);
      y.evaporationFile = formednames::LayerFileName(evaporationName, k);
      y.throughfallFile = formednames::LayerFileName(outflowName, k);
      y.storageStatFile = formednames::LayerFileName(storageStatName, k);
      y.evaporationStatFile = formednames::LayerFileName(evaporationStatName, k);
      y.throughfallStatFile = formednames::LayerFileName(outflowStatName, k);
    }
    CloseControlFile();

    // Capacity per unit of leaf area index of every land use; constant in time.
    const int32_t landuseCount = landuseTable ? std::max<int32_t>(0, landuseTable[0].GetCode()) : 0;
    capacityPerLai.assign(size_t(landuseCount) + 1, maxWaterLayer);
    for (int32_t i = 1; i <= landuseCount; ++i) {
      const double cap = landuseTable[i].GetIntercepCap();
      if (cap >= 0) capacityPerLai[size_t(i)] = cap;
    }

    BindGrids();
    RegisterLayers();
    tableCells_.Build(
        firstRowOfProcess, lastRowOfProcess, ncols, rowExtents, [&](long r, long c) { return IsComputed(r, c); },
        [&](long r, long c) { return ZoneOf(r, c); });
    if (int i = LookupGrid(grids::kGlacierizedCells, false)) glacier = registry[i].grid;
    else if (int j = LookupGrid(grids::kIceFirn, false)) glacier = registry[j].grid;
    // With response units only master cells are computed; the other cells of a unit take their master's
    // storages and fluxes (CopyResponseUnits), as the snow and soil models below them do.
    if (spinUpSwitch != 0) {
      responseUnitGrid = registry[FindGrid(grids::kHydrologicResponseUnits)].grid;
      masterResponseUnits = registry[FindGrid(grids::kMasterHydrologicResponseUnits)].grid;
    }
  });
}

interzeptionsmodellklasse::~interzeptionsmodellklasse() {
  DropControlFile();
  // A model never deleted through DeleteModule (a failed construction) still frees its grids; the
  // registry may already be gone, so it is not touched.
  ReleaseTracerLayers(false);
  if (!released_) ReleaseGrids(false);
}

// ---------------------------------------------------------------- section

void interzeptionsmodellklasse::ReadSection() {
  FILE* f = controlFile;
  ReadValue(f, "%d", &method, " method for ");
  ReadValue(f, "%s", &outflowName, "name outflow grid for ");
  ReadValue(f, "%d", &outflowWriteCode, "write code outflow grid for ");
  ReadNameAndCode("name outflow statistics file for ", outflowStatName, outflowStatCode);
  ReadValue(f, "%s", &evaporationName, "name potential interception evaporation grid for ");
  ReadValue(f, "%d", &evaporationWriteCode, "write code potential interception evaporation grid for ");
  ReadNameAndCode("name potential interception statistics file for ", evaporationStatName, evaporationStatCode);
  ReadValue(f, "%s", &storageName, "name interception storage grid for ");
  ReadValue(f, "%d", &storageWriteCode, "write code interception storage grid for ");
  ReadNameAndCode("name interception storage statistics file for ", storageStatName, storageStatCode);
  ReadValue(f, "%lf", &maxWaterLayer, "parameter interception storage maximum water layer thickness for ",
            kNonNegative);
  ReadValue(f, "%d", &readGrid, "readgrid parameter for ");
}

// ---------------------------------------------------------------- grids

void interzeptionsmodellklasse::BindGrids() {
  auto bind = [&](RegistryGridName stem, int k) { return registry[FindGrid(LayerGridName(stem, k))].grid; };
  for (int l = 1; l <= layerCount; ++l) {
    Layer& y = layers[size_t(l)];
    y.landuse = bind(grids::kLanduse, l);
    y.leafAreaIndex = bind(grids::kLeafAreaIndex, l);
    y.cover = bind(grids::kVegetationCoverage, l);
  }
  for (int k = 0; k <= layerCount; ++k) {
    Layer& y = layers[size_t(k)];
    y.transpiration = bind(grids::kPotTranspiration, k);
    y.interceptionPotential = bind(grids::kPotentialInterceptionEvap, k);
    y.realTranspiration = bind(grids::kRealTranspiration, k);
  }
  // After snow (methods 1 and 2) the water reaching the vegetation is what leaves the snow cover.
  inputIndex = method == 1 || method == 2 ? FindGridOf3(grids::kSnowcoverOutflow, grids::kPrecipitation, grids::kNoGrid)
                                          : FindGrid(grids::kPrecipitation);
  input = registry[inputIndex].grid;
  elevation = registry[FindGrid(grids::kElevationModel)].grid;
}

int interzeptionsmodellklasse::TakeFreeEntry() {
  const int k = FreeGridIndex();
  if (k >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid left", kRegistryFull);
  return k;
}

double** interzeptionsmodellklasse::NewGrid() {
  double** g = matrix(firstRowOfProcess, lastRowOfProcess, 1, ncols, nrows);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) g[r][c] = zoneGrid[r][c] <= nodata ? nodata : 0.0;
  return g;
}

void interzeptionsmodellklasse::MakeStatTable(StatTable& s, const std::string& file, int32_t code, const char* stem,
                                              int layer) {
  s.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  for (int z = 0; z <= zoneCount; ++z) {
    s.zones[size_t(z)].code = zoneTable[z].code;
    s.zones[size_t(z)].relArea = zoneTable[z].relArea;
  }
  std::snprintf(s.fileName.data(), s.fileName.size(), "%s", file.c_str());
  int result = 0;
  s.table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             s.zones.data(), zoneCount, code, 5, s.fileName.data(),
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  if (result != 0) throw result;
  char header[160];
  std::snprintf(header, sizeof header, "%s%d_", stem, layer);
  s.table->WriteHeader(header, moduleName.c_str(), statRegistry, statRegistrySize);
}

void interzeptionsmodellklasse::ReadStateGrid(double** grid, const std::string& file, const std::string& what) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  double** read = nullptr;
  ReadGrid(file, &read, 0, true, true, 0.0, false, true, false);
  try {
    RequireStateValues(read, nullptr, 0, first, last, headerBuffer[5], what, file, zoneGrid);
    CheckGridValues(read, first, last, kStoredAmount, 71, what, file);
  } catch (...) {
    FreeMatrix(read, 1, nrows, 1, ncols);
    throw;
  }
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (zoneGrid[r][c] > nodata) grid[r][c] = read[r][c];
  FreeMatrix(read, 1, nrows, 1, ncols);
}

void interzeptionsmodellklasse::RegisterLayers() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  for (int k = 0; k <= layerCount; ++k) {
    Layer& y = layers[size_t(k)];
    y.storage = NewGrid();
    if (readGrid == 1) ReadStateGrid(y.storage, y.storageFile, "the interception storage (mm)");
    y.storageIndex = TakeFreeEntry();
    RegisterGrid(y.storageIndex, y.storageFile.c_str(), y.storage, nullptr, 1,
                 LayerGridName(grids::kInterceptionStorage, k), storageWriteCode, first, last);
    y.evaporation = NewGrid();
    y.evaporationIndex = TakeFreeEntry();
    RegisterGrid(y.evaporationIndex, y.evaporationFile.c_str(), y.evaporation, nullptr, 1,
                 LayerGridName(grids::kInterceptionEvaporation, k),
                 evaporationWriteCode, first, last);
    y.throughfall = NewGrid();
    y.throughfallIndex = TakeFreeEntry();
    RegisterGrid(y.throughfallIndex, y.throughfallFile.c_str(), y.throughfall, nullptr, 1,
                 LayerGridName(grids::kThroughfall, k), outflowWriteCode,
                 first, last);
    MakeStatTable(y.evaporationStats, y.evaporationStatFile, evaporationStatCode,
                  "interception_evaporation_in_mm_layer_", k);
    MakeStatTable(y.storageStats, y.storageStatFile, storageStatCode, "interception_storage_in_mm_layer_", k);
    MakeStatTable(y.throughfallStats, y.throughfallStatFile, outflowStatCode, "throughfall_in_mm_layer_", k);
  }
}

// ---------------------------------------------------------------- tracers

void interzeptionsmodellklasse::InitTracers(int& error, int count, tracer_info_table* table,
                                            StatRegistryEntry* statReg, int statRegSize) {
  error = 0;
  if (flowControl == 0) return;
  teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
  if (error != 0 || count < 1) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerInput.assign(size_t(count) + 1, nullptr);
    tracerKinds.assign(size_t(count) + 1, TracerKind{});
    for (int t = 1; t <= count; ++t) {
      tracerInput[size_t(t)] = registry[FindWaterTracer(inputIndex, t)].grid;
      const TracerInfo& info = table[t];
      TracerKind& kind = tracerKinds[size_t(t)];
      kind.evaporating = info.evaporating != 0;
      kind.decay = info.radioactive ? info.decayFactor : 1.0;
      kind.maxConcentration = info.max_conc;
    }
    RegisterTracerLayers();
  });
}

// Each vegetation layer's storage holds the tracers of its own water, and the layer below takes the
// concentration of the throughfall above it: what the input brings is held, leaves with the evaporating
// water (a tracer that evaporates with it) or reaches the ground. One layer keeps them in the tracer's grid;
// several in grids of their own, which a warm start reads as it reads the storages of the water.
void interzeptionsmodellklasse::RegisterTracerLayers() {
  const int count = int(tracers.size()) - 1;
  tracerLayers.assign(size_t(count) + 1, std::vector<TracerLayer>(size_t(layerCount) + 1));
  for (int t = 1; t <= count; ++t) {
    if (layerCount == 1) {
      tracerLayers[size_t(t)][1].storage = tracers[size_t(t)].storage;
      continue;
    }
    for (int l = 1; l <= layerCount; ++l) {
      TracerLayer& tl = tracerLayers[size_t(t)][size_t(l)];
      tl.file = formednames::LayerFileName(tracers[size_t(t)].storageFileName, l);
      tl.storage = NewGrid();
      tl.owned = true;
      if (readGrid == 1) {
        // An end state of a version that followed no tracer through several layers has no such file: its
        // layers held water without tracer, which is where they start, said once. A folder, a FIFO or any
        // other file under the name is the grid reader's to refuse.
        std::string path = tl.file;
        PrefixPath(inputDirectory.c_str(), path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
          if (!missingTracerLayer) {
            missingTracerLayer = true;
            *log << "WARNING: " << moduleName << ": the state read has no tracer storage of the vegetation layers ("
                 << path << " is missing): an end state written before interception followed the tracers "
                 << "through several layers; their stored water starts without tracer" << "[end-entry]";
          }
        } else {
          ReadStateGrid(tl.storage, tl.file,
                        "the stored concentration of tracer " + std::to_string(t) + " in vegetation layer " +
                            std::to_string(l));
        }
      }
      tl.index = TakeFreeEntry();
      RegisterGrid(tl.index, tl.file.c_str(), tl.storage, nullptr, 1,
                   grids::TracerStorageName(t, moduleName.c_str(), l), tracerTable[t].gridcode, firstRowOfProcess,
                   lastRowOfProcess);
    }
  }
}

void interzeptionsmodellklasse::ReleaseTracerLayers(bool unregister) {
  for (std::vector<TracerLayer>& layersOfTracer : tracerLayers)
    for (TracerLayer& tl : layersOfTracer) {
      if (!tl.owned) continue;  // the tracer's own grid, which the base frees
      if (unregister && tl.index) UnregisterGrid(tl.index);
      FreeMatrix(tl.storage, firstRowOfProcess, lastRowOfProcess, 1, ncols);
      tl.storage = nullptr;
      tl.index = 0;
      tl.owned = false;
    }
  tracerLayers.clear();
}

void interzeptionsmodellklasse::ReleaseTracers() {
  if (flowControl == 0) return;
  ReleaseTracerLayers(true);
  teilmodellklasse::ReleaseTracers();
  tracerInput.clear();
  tracerKinds.clear();
}

// ---------------------------------------------------------------- step

double interzeptionsmodellklasse::GlacierFraction(long r, long c) const {
  if (!glacier) return 0.0;
  const double g = glacier[r][c];
  return g > 1 ? 1.0 : (g > 0 ? g : 0.0);
}

int interzeptionsmodellklasse::ZoneOf(long r, long c) const {
  return ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]);
}

void interzeptionsmodellklasse::RunStep(long h, long d, long m, long y) {
  if (flowControl == 0 || layers.empty()) return;
  teilmodellklasse::RunStep(h, d, m, y);
  for (Layer& l : layers) {
    l.evaporationStats.table->ResetStep();
    l.storageStats.table->ResetStep();
    l.throughfallStats.table->ResetStep();
  }
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics) tracers[size_t(t)].statistics->ResetStep();
  ComputeCells();
  if (masterResponseUnits) CopyResponseUnits();
  AccumulateStatistics();
  CloseStep();
}

void interzeptionsmodellklasse::ComputeCells() {
  const int n = layerCount;
  const InterceptionEvaporation rule = EvaporationRule(method);
  // One past the last tracer once the tracer set-up has bound every input and layer storage, else 0.
  const int tracerEnd = int(tracers.size());
  const int tracerLimit =
      int(tracerInput.size()) == tracerEnd && int(tracerLayers.size()) == tracerEnd ? tracerEnd : 0;
  const std::vector<TracerLayer>* tracerLayer = tracerLayers.data();
  const double nd = nodata;
  const double* capacity = capacityPerLai.data();
  const int32_t landuseCount = int32_t(capacityPerLai.size()) - 1;
  Layer* L = layers.data();
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kCellModel))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsComputed(r, c)) {
        for (int k = 0; k <= n; ++k) L[k].evaporation[r][c] = L[k].throughfall[r][c] = nd;
        continue;
      }
      if (masterResponseUnits && masterResponseUnits[r][c] == nd) continue;  // its master's, copied after
      const bool iced = GlacierFraction(r, c) >= grids::kFullyGlaciated;
      double& transpirationTotal = L[0].transpiration[r][c];
      double inflow = input[r][c];
      double evaporationSum = 0, storageSum = 0;
      for (int l = 1; l <= n; ++l) {
        Layer& y = L[l];
        const double code = y.landuse[r][c];
        // An empty layer, and every layer of an ice-covered cell, has neither cover nor capacity: the water
        // arriving there passes on to the layer below unchanged (with whatever the storage still held).
        const bool vegetated = !iced && code > nd;
        double cover = 0, cap = 0;
        if (vegetated) {
          cover = y.cover[r][c];
          cap = LayerCapacity(capacity[LanduseEntryIndex(landuseCount, code, nd)], y.leafAreaIndex[r][c]);
        }
        double storage = y.storage[r][c];
        const LayerFill fill = FillLayer(inflow, cover, cap, storage);
        // A layer's water brings the concentration of the throughfall of the layer above, which the flux
        // grid holds until the layer has passed its own on.
        for (int t = 1; t < tracerLimit; ++t) {
          double& flux = tracers[size_t(t)].flux[r][c];
          TracerThroughLayer(tracerKinds[size_t(t)], l == 1 ? tracerInput[size_t(t)][r][c] : flux, fill,
                             tracerLayer[t][size_t(l)].storage[r][c], flux);
        }
        LayerEvaporation ev;
        if (vegetated) {
          ev = EvaporateLayer(rule, storage, y.transpiration[r][c], y.interceptionPotential[r][c]);
          // The cell's potential transpiration falls with the layer's.
          transpirationTotal -= ev.transpirationTaken;
        }
        const double through = fill.Throughfall();
        y.storage[r][c] = storage;
        y.evaporation[r][c] = ev.evaporation;
        y.throughfall[r][c] = through;
        evaporationSum += ev.evaporation;
        storageSum += storage;
        inflow = through;
      }
      L[0].evaporation[r][c] = evaporationSum;
      L[0].storage[r][c] = storageSum;
      L[0].throughfall[r][c] = inflow;
      if (n > 1)
        for (int t = 1; t < tracerLimit; ++t) {
          // The cell's total: amounts add up; concentrations mix by the water each layer holds.
          const bool evaporating = tracerKinds[size_t(t)].evaporating;
          double total = 0;
          for (int l = 1; l <= n; ++l) {
            const double held = tracerLayer[t][size_t(l)].storage[r][c];
            total += evaporating ? held * L[l].storage[r][c] : held;
          }
          if (evaporating) total = storageSum > 0 ? total / storageSum : 0.0;
          tracers[size_t(t)].storage[r][c] = total;
        }
    }
  }
}

// A cell of a response unit that is not its master takes what the master's vegetation held, gave and took
// of the step: the soil and snow below take the master's throughfall, so the storages and the evaporation
// of the unit's cells must be the master's too, or the basin's balance would book water that no cell has.
// The input of a member cell is the snow cover's outflow of its last copy, a step old: it is never used.
void interzeptionsmodellklasse::CopyResponseUnits() {
  if (unitCopies_.empty()) {
    for (const Layer& y : layers)
      for (double** g : {y.storage, y.evaporation, y.throughfall, y.transpiration})
        if (g) unitCopies_.push_back(ResponseUnitCopy{g, nullptr, 0});
    for (size_t t = 1; t < tracers.size(); ++t)
      for (double** g : {tracers[t].storage, tracers[t].flux})
        if (g) unitCopies_.push_back(ResponseUnitCopy{g, nullptr, 0});
    for (const std::vector<TracerLayer>& layersOfTracer : tracerLayers)
      for (const TracerLayer& tl : layersOfTracer)
        if (tl.index) unitCopies_.push_back(ResponseUnitCopy{tl.storage, nullptr, 0});
  }
  CopyFromMasterCells(*this, responseUnitGrid, masterResponseUnits, unitCopies_);
}

// The statistics describe the ice-free share of a cell: its values count with weight 1 − g, the glaciated
// share with the value 0 and weight g; a tracer counts by the water it is dissolved in when it evaporates
// with it, else by the cell.
void interzeptionsmodellklasse::AccumulateStatistics() {
  struct Job {
    zonalstatistic* table;
    double** values;
    int tracer;
  };
  std::vector<Job> jobs;
  jobs.reserve(layers.size() * 3 + tracers.size());
  for (Layer& y : layers) {
    if (y.evaporationStats.table->IsOn()) jobs.push_back({y.evaporationStats.table.get(), y.evaporation, 0});
    if (y.storageStats.table->IsOn()) jobs.push_back({y.storageStats.table.get(), y.storage, 0});
    if (y.throughfallStats.table->IsOn()) jobs.push_back({y.throughfallStats.table.get(), y.throughfall, 0});
  }
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics && tracers[size_t(t)].statistics->IsOn() && tracers[size_t(t)].storage)
      jobs.push_back({tracers[size_t(t)].statistics.get(), tracers[size_t(t)].storage, t});
  double** water = layers[0].storage;  // the water of all layers, which holds the tracer of the cell's total
  tableCells_.ForTables(int(jobs.size()), [&](int j, long r, long c, int32_t z) {
    const Job& job = jobs[size_t(j)];
    const double g = GlacierFraction(r, c);
    if (!job.tracer) {
      if (g < 1) job.table->Add(r, c, z, g >= grids::kFullyGlaciated ? 0.0 : job.values[r][c], 1.0 - g);
      if (g > 0) job.table->Add(r, c, z, 0.0, g);
      return;
    }
    // The concentration of the water the leaves hold, by that water: a storage of an evaporating tracer is
    // that concentration, one of a tracer that does not evaporate its amount (mg/l x mm). Without water on
    // the leaves a zone shows 0.
    const bool evaporating = job.tracer < int(tracerKinds.size()) && tracerKinds[size_t(job.tracer)].evaporating;
    const double W = std::max(0.0, water[r][c]), v = job.values[r][c];
    job.table->Add(r, c, z, evaporating ? v : (W > 0 ? v / W : 0.0), W);
  });
}

void interzeptionsmodellklasse::CloseStep() {
  for (Layer& y : layers) {
    y.evaporationStats.table->WriteStep(long(year), long(month), long(day), long(hour));
    y.storageStats.table->WriteStep(long(year), long(month), long(day), long(hour));
    y.throughfallStats.table->WriteStep(long(year), long(month), long(day), long(hour));
  }
  for (Layer& y : layers) {
    AggregateGrid(y.throughfallIndex, 1, false);
    AggregateGrid(y.evaporationIndex, 1, false);
    AggregateGrid(y.storageIndex, 1, false);
  }
  for (int t = 1; t < int(tracers.size()); ++t) {
    TracerRecord& tr = tracers[size_t(t)];
    if (tr.statistics) tr.statistics->WriteStep(long(year), long(month), long(day), long(hour));
    AggregateGrid(tr.storageIndex, 1, false);
    if (size_t(t) < tracerLayers.size())
      for (const TracerLayer& tl : tracerLayers[size_t(t)])
        if (tl.index) AggregateGrid(tl.index, 1, false);
  }
}

void interzeptionsmodellklasse::FlushStatistics() {
  if (flowControl == 0) return;
  output::FlushEach each;
  for (Layer& y : layers)
    for (StatTable* s : {&y.evaporationStats, &y.storageStats, &y.throughfallStats})
      if (s->table) each([&] { s->table->Flush(); });
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics) each([&] { tracers[size_t(t)].statistics->Flush(); });
  each.Done();
}

// ---------------------------------------------------------------- end of run

void interzeptionsmodellklasse::ReleaseGrids(bool unregister) {
  for (Layer& y : layers) {
    for (StatTable* s : {&y.evaporationStats, &y.storageStats, &y.throughfallStats}) {
      if (s->table && unregister) s->table->Release();
      s->table.reset();
      std::vector<ZoneRecord>().swap(s->zones);
    }
    auto release = [&](double**& g, int& index) {
      if (!g) return;
      if (unregister && index) UnregisterGrid(index);
      FreeMatrix(g, firstRowOfProcess, lastRowOfProcess, 1, ncols);
      g = nullptr;
      index = 0;
    };
    release(y.storage, y.storageIndex);
    release(y.evaporation, y.evaporationIndex);
    release(y.throughfall, y.throughfallIndex);
  }
  layers.clear();
  released_ = true;
}

void interzeptionsmodellklasse::DeleteModule() {
  if (!released_) ReleaseGrids(true);
  modelobject::DeleteModule();
}
