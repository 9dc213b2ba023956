// The land-use parameter grids of the set-up and the daily dynamic phenology on them.
#include "setup/landusegrids.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/runfiles.h"
#include "setup/defltuzr.h"
#include "tables/landusetable.h"
#include "tables/phenology.h"

namespace {

// The stage days of the dynamic phenology at the end of the run, beside the stack's own file (with it,
// when that is given /dev/null).
std::string FinalStageDaysName(const modelobject& m, const GridEntry& entry) {
  return m.DiscardedOutputName(entry.fileName) ? entry.fileName : entry.fileName + "_End";
}

// The rows of the grids created here: the process's rows and one more on each side, within the model.
void GridRows(const modelobject& m, long& first, long& last) {
  first = m.firstRowOfProcess >= 1 ? std::max<long>(1, m.firstRowOfProcess - 1) : 1;
  last = m.lastRowOfProcess >= 1 ? std::min<long>(m.nrows, m.lastRowOfProcess + 1) : m.nrows;
}

// Allocates and registers the parameter grids over their rows.
struct GridMaker {
  defaultini& ini;
  LanduseParameterGrids& g;
  long firstRow = 0, lastRow = 0;

  // A new grid, zeroed over the rows of the parameter grids, counted as one more standard grid.
  int32_t RegisterNew(RegistryGridName name, double*** stack, int32_t levels, int32_t writeCode, double**& grid) {
    const int index = ini.FreeGridIndex();
    if (index >= kRegistryFull) ini.RegisterGrid(index, name, nullptr, nullptr, 1, name, 0, firstRow, lastRow);
    grid = ini.matrix(firstRow, lastRow, 1, ini.ncols, ini.nrows);
    ini.RegisterGrid(index, name, grid, stack, levels, name, writeCode, firstRow, lastRow);
    ++ini.standardGridCount;
    return index;
  }
  // A grid already registered under the name (read by the user as a standard or variable grid) is taken
  // over; otherwise a zeroed grid is registered without output.
  int32_t LookupOrRegister(RegistryGridName name, double**& grid) {
    const int found = ini.LookupGrid(name, false);
    if (!found) return RegisterNew(name, nullptr, 1, 0, grid);
    grid = ini.registry[found].grid;
    return found;
  }
  // A stack of levels 0..levels over the rows of the parameter grids, owned here.
  double*** NewStack(int32_t levels, int32_t registryIndex) {
    double*** stack = ini.Matrix3D(firstRow, lastRow, 1, ini.ncols, levels, ini.nrows);
    g.ownedStacks.push_back({stack, firstRow, lastRow, registryIndex});
    return stack;
  }
  // The stack of a grid taken over: its own when it is deep enough, else a new one given to its entry
  // (over the entry's rows). True when the stack is new and must be initialised.
  bool AttachStack(int32_t index, int32_t levels, double***& stack) {
    GridEntry& entry = ini.registry[index];
    if (entry.stack && entry.levels >= levels) {
      stack = entry.stack;
      return false;
    }
    stack = ini.Matrix3D(entry.firstRow, entry.lastRow, 1, ini.ncols, levels, ini.nrows);
    g.ownedStacks.push_back({stack, long(entry.firstRow), long(entry.lastRow), index});
    entry.stack = stack;
    entry.levels = levels;
    return true;
  }
};

// Which kinds of land use the table holds (dynamic phenology, stages) and its largest fixpoint count.
void ScanMethods(LanduseTableEntry* table, int32_t count, LanduseParameterGrids& g) {
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t method = table[i].GetMethod();
    g.maxFixpoints = std::max(g.maxFixpoints, table[i].GetFixpointCount());
    if (method >= 3 && method <= 6) g.phenology = true;
    if (method == 5 || method == 6) g.stages = true;
  }
}

// A run that starts after the latest start day of a dynamic start places the start so that the fixpoint
// after it falls on that day.
void PlaceLateStarts(LanduseTableEntry* table, int32_t count, int64_t day, int64_t month, int64_t year) {
  for (int32_t i = 1; i <= count; ++i) {
    LanduseTableEntry& e = table[i];
    const int32_t method = e.GetMethod();
    if (method != 3 && method != 4 && method != 6) continue;
    e.SetFirstSeasonFlag(true);
    const int32_t d0 = LanduseTableEntry::JulianDay(day, month, year);
    const int32_t k = e.GetStartFixpoint();
    if (k >= 1 && k < e.GetFixpointCount() && e.GetMaxStartJd() < d0)
      e.SetTStart(e.GetMaxStartJd() - e.GetJulDay(k + 1));
  }
}

// "SurfaceEvaporationResistance" and, with dynamic phenology, the daily and 7-day mean temperature and the
// day of leaf fall.
void CreateSingleGrids(GridMaker& make) {
  defaultini& ini = make.ini;
  LanduseParameterGrids& g = make.g;
  GridEntry* registry = ini.registry;
  double** zone = ini.ZoneGridEntry().grid;
  const double nd = ini.nodata;
  const long ncols = ini.ncols;

  g.surfaceEvaporationResistanceIndex =
      make.LookupOrRegister(grids::kSurfaceEvaporationResistance, g.surfaceEvaporationResistance);
  if (!g.phenology) return;
  g.temperatureAvgIndex = make.LookupOrRegister(grids::kTemperatureAVG, g.temperatureAvg);
  make.LookupOrRegister(grids::kStartDayOfLeaveFall, g.leafFallDay);
  // The 7-day mean keeps the daily means of the last seven days in its stack; it is output as the
  // daily mean temperature is.
  g.movingMean7Index = ini.LookupGrid(grids::kTemperatureMOVAVG7, false);
  const bool isNew = g.movingMean7Index == 0;
  bool newHistory = true;
  if (isNew) {
    const int32_t writeCode = registry[g.temperatureAvgIndex].unitsDigit;
    g.history = make.NewStack(kHistoryLevels, 0);
    g.movingMean7Index =
        make.RegisterNew(grids::kTemperatureMOVAVG7, g.history, kHistoryLevels, writeCode, g.movingMean7);
    g.ownedStacks.back().registryIndex = g.movingMean7Index;
  } else {
    g.movingMean7 = registry[g.movingMean7Index].grid;
    newHistory = make.AttachStack(g.movingMean7Index, kHistoryLevels, g.history);
  }
  if (!newHistory) return;
  const GridEntry& mean = registry[g.movingMean7Index];
  double** mm = g.movingMean7;
  double*** h = g.history;
  const long r0 = mean.firstRow, r1 = mean.lastRow;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r0, r1, ncols))
  for (long r = r0; r <= r1; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      const double v = zone[r][c] != nd ? 0.0 : nd;
      if (isNew) mm[r][c] = v;
      for (int32_t l = 0; l <= kHistoryLevels; ++l) h[r][c][l] = v;
    }
  }
}

// The grids of every layer; returns per layer whether its stage stack is new and must be initialised.
std::vector<bool> CreateLayerGrids(GridMaker& make) {
  defaultini& ini = make.ini;
  LanduseParameterGrids& g = make.g;
  const int32_t L = g.layers;
  const int32_t M = g.maxFixpoints;
  std::vector<bool> newStageStack(size_t(L) + 1, false);
  for (int32_t l = 1; l <= L; ++l) {
    for (int32_t kind = 0; kind < int32_t(LayerGrid::kCount); ++kind) {
      const bool phenologyGrid = kind >= int32_t(LayerGrid::kForcingSum) && kind <= int32_t(LayerGrid::kForcingThreshold);
      if (phenologyGrid && !g.phenology) continue;
      if (kind == int32_t(LayerGrid::kStageDays) && !g.stages) continue;
      const FormedGridName name = LayerGridName(kLayerGridNames[kind], l);
      if (kind != int32_t(LayerGrid::kStageDays)) {
        const bool isNew = ini.LookupGrid(name, false) == 0;
        double**& grid = g.grid[size_t(kind)][size_t(l)];
        g.index[size_t(kind)][size_t(l)] = make.LookupOrRegister(name, grid);
        // Without a saved state the vegetation has not started and no chilling is known: the start day, the
        // chilling sum and the cell's forcing threshold start unknown (-1), so that the fill below gives the
        // preset start, a chilling sum of 0 with the first season, and the land use's F*. A zeroed state
        // would read as leaves out since day 0, and no forcing would be summed before the reset day.
        if (isNew && (kind == int32_t(LayerGrid::kStartDay) || kind == int32_t(LayerGrid::kChillingSum) ||
                      kind == int32_t(LayerGrid::kForcingThreshold)))
          for (long r = make.firstRow; r <= make.lastRow; ++r)
            for (long c = 1; c <= ini.ncols; ++c) grid[r][c] = -1.0;
        continue;
      }
      // The stage days: a stack of levels 0..M, written at the end of the run.
      double**& grid = g.grid[size_t(kind)][size_t(l)];
      int32_t index = ini.LookupGrid(name, false);
      if (index) {
        grid = ini.registry[index].grid;
        newStageStack[size_t(l)] = make.AttachStack(index, M, g.stageDays[size_t(l)]);
      } else {
        g.stageDays[size_t(l)] = make.NewStack(M, 0);
        index = make.RegisterNew(name, g.stageDays[size_t(l)], M, 3, grid);
        g.ownedStacks.back().registryIndex = index;
        newStageStack[size_t(l)] = true;
      }
      g.index[size_t(kind)][size_t(l)] = index;
      if (l == 1) {
        g.stageDaysIndex = index;
        // Written at the end of the run (WriteFinalStageDays), but known now: no input and no other output
        // may be this file.
        std::string written = FinalStageDaysName(ini, ini.registry[index]);
        modelobject::PrefixPath(ini.outputDirectory.c_str(), written);
        ClaimEndStateFile(written, "the days of the phenological stages written at the end of the run");
      }
    }
  }
  return newStageStack;
}

// The dynamic-phenology entries read their per-cell state from these arrays.
void BindPhenologyState(LanduseTableEntry* table, int32_t count, LanduseParameterGrids& g) {
  for (int32_t i = 1; i <= count; ++i) {
    LanduseTableEntry& e = table[i];
    if (e.GetMethod() < 3 || e.GetMethod() > 6) continue;
    e.SetStartDayGrids(g.grid[size_t(LayerGrid::kStartDay)].data());
    e.SetForcingThresholdGrids(g.grid[size_t(LayerGrid::kForcingThreshold)].data());
    e.SetForcingSumGrids(g.grid[size_t(LayerGrid::kForcingSum)].data());
    e.SetStageDays(g.maxFixpoints, g.stages ? g.stageDays.data() : nullptr);
  }
}

// What the start values of one layer read: the cells of the process, the land-use table, the layer's land
// uses and the start of the run.
struct LayerStart {
  defaultini& ini;
  const LanduseParameterGrids& g;
  LanduseTableEntry* table = nullptr;
  int32_t count = 0;
  int32_t l = 0;         // the layer
  double** landuse = nullptr;
  double** zone = nullptr;
  double** elevation = nullptr;
  double** regions = nullptr;
  double process = 0;
  double nd = kNodata;
  long firstRow = 0, lastRow = 0, cols = 0;
  int32_t d0 = 0, d1 = 0;  // the start of the run as the table's Julian day and as a day of the year
};

// Initial stage days: the corrected table days, a forcing stage not yet due -1, and (method 5) the forcing
// level of the last forcing stage already due.
void InitStageDays(const LayerStart& x) {
  const int32_t M = x.g.maxFixpoints;
  double*** S = x.g.stageDays[size_t(x.l)];
  const GridEntry& entry = x.ini.registry[x.g.index[size_t(LayerGrid::kStageDays)][size_t(x.l)]];
  const long r0 = std::max<long>(x.firstRow, entry.firstRow), r1 = std::min<long>(x.lastRow, entry.lastRow);
  const long cols = x.cols;
  const double nd = x.nd;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r0, r1, cols))
  for (long r = r0; r <= r1; ++r) {
    for (long c = 1; c <= cols; ++c) {
      double* s = S[r][c];
      const LanduseTableEntry* e = LanduseEntryOf(x.table, x.count, x.landuse[r][c], nd);
      const bool valid = x.zone[r][c] != nd && e && (!x.regions || x.regions[r][c] == x.process);
      if (!valid) {
        for (int32_t i = 1; i <= M; ++i) s[i] = nd;
        continue;
      }
      const double z = x.elevation ? x.elevation[r][c] : kLanduseReferenceElevation;
      const int32_t n = e->GetFixpointCount();
      s[0] = 0;
      for (int32_t i = 1; i <= M; ++i) {
        if (i > n) {
          s[i] = nd;
          continue;
        }
        const double ft = e->GetForcingThreshold(i);
        const double corrected = e->AltitudeCorrectedDay(i, z);
        if (e->GetMethod() != 5 || ft < 0)
          s[i] = corrected;
        else
          s[i] = x.d1 < e->GetJulDay(i) ? -1.0 : corrected;
        if (e->GetMethod() == 5 && x.d1 >= e->GetJulDay(i) && ft > 0) s[0] = ft;
      }
    }
  }
}

// The phenology state of the dynamic-start land uses. A chilling sum already known (0 or more) means the
// entry needs no first season; this writes the shared entries, so it runs on this thread.
void InitPhenologyState(const LayerStart& x) {
  auto G = [&](LayerGrid kind) { return x.g.grid[size_t(kind)][size_t(x.l)]; };
  double** F = G(LayerGrid::kForcingSum);
  double** P = G(LayerGrid::kStartDay);
  double** K = G(LayerGrid::kChillingSum);
  double** Fstar = G(LayerGrid::kForcingThreshold);
  for (long r = x.firstRow; r <= x.lastRow; ++r) {
    for (long c = 1; c <= x.cols; ++c) {
      if (!(x.zone[r][c] > x.nd) || (x.regions && x.regions[r][c] != x.process)) continue;
      const int32_t i = LanduseEntryIndex(x.count, x.landuse[r][c], x.nd);
      LanduseTableEntry& e = x.table[i];
      if (i == 0 || (e.GetMethod() != 3 && e.GetMethod() != 4 && e.GetMethod() != 6)) continue;
      if (F[r][c] < 0) F[r][c] = 0;
      if (P[r][c] < 0) P[r][c] = e.GetTStart();
      if (K[r][c] < 0)
        K[r][c] = 0;
      else
        e.SetFirstSeasonFlag(false);
      if (Fstar[r][c] < 0) Fstar[r][c] = e.GetFStar();
    }
  }
}

// The parameters of the layer for the start of the run; a cell without a land use holds nodata.
void EvaluateStartParameters(const LayerStart& x) {
  const LanduseParameterGrids& g = x.g;
  const int32_t l = x.l;
  auto G = [&](LayerGrid kind) { return g.grid[size_t(kind)][size_t(l)]; };
  double** rootDepth = G(LayerGrid::kRootDepth);
  double** cover = G(LayerGrid::kVegetationCover);
  double** lai = G(LayerGrid::kLeafAreaIndex);
  double** rsc = G(LayerGrid::kCanopyResistance);
  double** rsi = G(LayerGrid::kInterceptionResistance);
  double** z0 = G(LayerGrid::kRoughnessLength);
  double** vStart = G(LayerGrid::kVegetationStart);
  double** vStop = G(LayerGrid::kVegetationStop);
  double** vDuration = G(LayerGrid::kVegetationDuration);
  double** F = G(LayerGrid::kForcingSum);
  double** P = G(LayerGrid::kStartDay);
  double** K = G(LayerGrid::kChillingSum);
  double** Fstar = G(LayerGrid::kForcingThreshold);
  double** rse = l == 1 ? g.surfaceEvaporationResistance : nullptr;
  double** albedo = l == 1 ? g.albedo : nullptr;
  const LanduseTableEntry* table = x.table;
  const int32_t count = x.count;
  double** landuse = x.landuse;
  double** zone = x.zone;
  double** elevation = x.elevation;
  double** regions = x.regions;
  const double process = x.process;
  const double nd = x.nd;
  const int32_t d0 = x.d0;
  const int64_t sd = x.ini.startDay, sm = x.ini.startMonth, sy = x.ini.startYear;
  const long firstRow = x.firstRow, lastRow = x.lastRow, cols = x.cols;
  FirstLanduseFailure first;

#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    for (long c = 1; c <= cols; ++c) {
      const bool inside = zone[r][c] > nd && (!regions || regions[r][c] == process);
      const LanduseTableEntry* e = inside ? LanduseEntryOf(table, count, landuse[r][c], nd) : nullptr;
      if (!e) {
        rootDepth[r][c] = lai[r][c] = cover[r][c] = rsc[r][c] = rsi[r][c] = nd;
        if (rse) rse[r][c] = nd;
        if (albedo && inside) albedo[r][c] = nd;
        z0[r][c] = vStart[r][c] = vStop[r][c] = vDuration[r][c] = nd;
        if (g.phenology) F[r][c] = P[r][c] = K[r][c] = Fstar[r][c] = nd;
        continue;
      }
      const double z = elevation ? elevation[r][c] : kLanduseReferenceElevation;
      LanduseFailure f;
      bool ok = true;
      auto day = [&](LanduseParameter p, double** target) {
        double v = 0;
        if (ok && (ok = e->TryEvaluate(p, d0, l, r, c, z, v, f))) target[r][c] = v;
      };
      auto date = [&](LanduseParameter p, double** target) {
        double v = 0;
        if (ok && (ok = e->TryEvaluateForDate(p, sd, sm, sy, l, z, r, c, v, f))) target[r][c] = v;
      };
      if (e->TestInternalParameterBits(kBitRootDepth)) day(LanduseParameter::kRootDepth, rootDepth);
      if (e->TestInternalParameterBits(kBitLAI)) day(LanduseParameter::kLai, lai);
      if (e->TestInternalParameterBits(kBitVCF)) day(LanduseParameter::kVcf, cover);
      if (e->TestInternalParameterBits(kBitRsc)) date(LanduseParameter::kRsc, rsc);
      if (e->TestInternalParameterBits(kBitRsInterception)) date(LanduseParameter::kRsInterception, rsi);
      if (e->TestInternalParameterBits(kBitZ0)) day(LanduseParameter::kRoughness, z0);
      if (ok && vStart[r][c] <= 0) {
        double v = 0;
        if ((ok = e->TryVegetationTest(false, d0, l, r, c, z, v, f))) vStart[r][c] = v;
      }
      vDuration[r][c] = 0;
      vStop[r][c] = -1;
      if (rse && e->TestInternalParameterBits(kBitRsEvaporation)) date(LanduseParameter::kRsEvaporation, rse);
      if (albedo && e->TestInternalParameterBits(kBitAlbedo)) day(LanduseParameter::kAlbedo, albedo);
      if (!ok) {
        first.Record(r, c, l, f);
        continue;
      }
      if (rootDepth[r][c] < 0.01) rootDepth[r][c] = 0.01;
      cover[r][c] = std::clamp(cover[r][c], 0.0, 1.0);
      if (lai[r][c] < 0) lai[r][c] = 0;
      if (rsc[r][c] < 0) rsc[r][c] = 0;
      if (rsi[r][c] < 0) rsi[r][c] = 0;
      if (rse && rse[r][c] < 0) rse[r][c] = 0;
      if (z0[r][c] < 0.01) z0[r][c] = 0.01;
    }
  }
  if (first.failed) ThrowLanduseFailure(x.ini.log, first.failure);
}

}  // namespace

// ---------------------------------------------------------------- creation

void defaultini::generateMultiLayerParameterGrids(int32_t layers) {
  if (layerGrids.size() < 2 || !layerGrids[1] || layers < 1 || !landuseTable) return;
  LanduseParameterGrids& g = landuseGrids;
  LanduseTableEntry* table = landuseTable;
  const int32_t count = table[0].GetCode();
  const int32_t L = std::min<int32_t>(layers, int32_t(layerGrids.size()) - 1);

  // A second call starts afresh; grids registered by the first are taken over by name.
  if (!g.ownedStacks.empty()) ReleaseLanduseParameterGrids();
  g = LanduseParameterGrids{};
  g.layers = L;
  for (auto& v : g.grid) v.assign(size_t(L) + 1, nullptr);
  for (auto& v : g.index) v.assign(size_t(L) + 1, 0);
  g.stageDays.assign(size_t(L) + 1, nullptr);
  ScanMethods(table, count, g);
  PlaceLateStarts(table, count, startDay, startMonth, startYear);

  g.albedoIndex = LookupGrid(grids::kAlbedo, false);
  if (g.albedoIndex == 0)
    ThrowFatal(log, 12,
               "FATAL: Albedo Grid not found for use within Landuse-Table.\n This grid must be read in as standard "
               "or variable grid (there, it can be created automatically)");
  g.albedo = registry[g.albedoIndex].grid;
  if (FreeGridIndex() >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull, ")\n");

  GridMaker make{*this, g};
  GridRows(*this, make.firstRow, make.lastRow);
  CreateSingleGrids(make);
  const std::vector<bool> newStageStack = CreateLayerGrids(make);
  BindPhenologyState(table, count, g);

  LayerStart x{*this, g};
  x.table = table;
  x.count = count;
  x.zone = ZoneGridEntry().grid;
  x.elevation = elevationModel ? elevationModel : ElevationModelEntry().grid;
  x.regions = mpiRegions;
  x.process = processNumber;
  x.nd = nodata;
  x.firstRow = make.firstRow;
  x.lastRow = make.lastRow;
  x.cols = ncols;
  x.d0 = LanduseTableEntry::JulianDay(startDay, startMonth, startYear);
  x.d1 = DayOfYear(long(startDay), long(startMonth), long(startYear));
  for (int32_t l = 1; l <= L; ++l) {
    x.l = l;
    x.landuse = layerGrids[size_t(l)];
    if (g.stages && newStageStack[size_t(l)]) InitStageDays(x);
    if (g.phenology) InitPhenologyState(x);
    EvaluateStartParameters(x);
  }
}

// ---------------------------------------------------------------- daily phenology

void defaultini::UpdatePhenology(int32_t day, int32_t layers) {
  LanduseParameterGrids& g = landuseGrids;
  if (!g.phenology || !landuseTable || g.layers < 1) return;
  LanduseTableEntry* table = landuseTable;
  const int32_t count = table[0].GetCode();
  for (int32_t i = 1; i <= count; ++i) ClearFirstSeasonOnDormancy(table[i], day);

  const int32_t L = std::min(layers, g.layers);
  double** zone = ZoneGridEntry().grid;
  const double nd = nodata;
  long firstRow = firstRowOfProcess >= 1 ? firstRowOfProcess : 1;
  long lastRow = lastRowOfProcess >= 1 ? lastRowOfProcess : nrows;
  const RowExtent* extents = rowExtents;
  const long cols = ncols;
  double** suction = g.meanThetaInRootZone;

#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    const long c0 = extents ? std::max<long>(1, extents[r].first) : 1;
    const long c1 = extents ? std::min<long>(cols, extents[r].last) : cols;
    for (long c = c0; c <= c1; ++c) {
      if (!(zone[r][c] > nd)) continue;
      PhenologyWeather weather;
      weather.temperature = g.temperatureAvg[r][c];
      weather.movingMean7 = g.movingMean7[r][c];
      for (int32_t l = 1; l <= L; ++l) {
        const LanduseTableEntry* e = LanduseEntryOf(table, count, layerGrids[size_t(l)][r][c], nd);
        if (!e || e->GetMethod() < 3) continue;
        weather.waterStress = suction ? WaterStressFactor(suction[r][c], e->GetHReduDry()) : 0.0;
        PhenologyCell cell;
        cell.forcingSum = &g.Grid(LayerGrid::kForcingSum, l)[r][c];
        cell.startDay = &g.Grid(LayerGrid::kStartDay, l)[r][c];
        cell.chillingSum = &g.Grid(LayerGrid::kChillingSum, l)[r][c];
        cell.forcingThreshold = &g.Grid(LayerGrid::kForcingThreshold, l)[r][c];
        if (g.stages) {
          cell.stageDays = g.stageDays[size_t(l)][r][c];
          cell.stageLevels = g.maxFixpoints;
        }
        cell.leafFallDay = g.leafFallDay ? &g.leafFallDay[r][c] : nullptr;
        cell.coldDays = g.history ? &g.history[r][c][0] : nullptr;
        PhenologyStep(*e, day, weather, cell);
      }
    }
  }
}

// ---------------------------------------------------------------- end of the run

void defaultini::WriteFinalStageDays() {
  const int32_t index = landuseGrids.stageDaysIndex;
  if (index <= 0 || !registry || !registry[index].stack) return;
  const GridEntry& entry = registry[index];
  // The stack holds levels 0..levels: the registered count is the highest level, not the number of values.
  WriteStack(FinalStageDaysName(*this, entry), entry.stack, entry.levels, writeAsciiGrids, writeDoubleGrids);
}

// ---------------------------------------------------------------- release

void defaultini::ReleaseLanduseParameterGrids() {
  LanduseParameterGrids& g = landuseGrids;
  if (landuseTable) {
    for (int32_t i = 1; i <= landuseTable[0].GetCode(); ++i) {
      LanduseTableEntry& e = landuseTable[i];
      if (e.GetStartDayGrids() == g.grid[size_t(LayerGrid::kStartDay)].data() && e.GetStartDayGrids()) {
        e.SetStartDayGrids(nullptr);
        e.SetForcingThresholdGrids(nullptr);
        e.SetForcingSumGrids(nullptr);
        e.SetStageDays(0, nullptr);
      }
    }
  }
  for (const auto& s : g.ownedStacks) {
    if (registry && registry[s.registryIndex].stack == s.stack) {
      registry[s.registryIndex].stack = nullptr;
      registry[s.registryIndex].levels = 1;
    }
    FreeMatrix3D(s.stack, s.firstRow, s.lastRow);
  }
  g = LanduseParameterGrids{};
}
