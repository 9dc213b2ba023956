// The per-step update of the land-use parameter grids: the daily mean temperature summed every step, and at
// the end of each day the 7-day mean, the dynamic phenology, the parameters of every cell and layer for the
// day, the vegetation period of the balance outputs and its marks on the output grids; the steps of the
// open vegetation period are counted every step.
#include "setup/landuseupdate.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "setup/defltuzr.h"
#include "tables/landusetable.h"

namespace {

// How the two updates differ.
struct UpdateRules {
  bool regionTest = true;       // only the cells of the process's region take part
  bool suctionLookup = true;    // the phenology sees the root-zone suction of the unsaturated zone
  bool storageVariant = false;  // the TOPMODEL-type program's refresh (start, limits, root-zone rescaling)
  // The soil model's grids (storageVariant only); the daily refresh needs all four.
  double** soilStorageCopy = nullptr;
  double** saturatedPartition = nullptr;
  double** inactiveFieldCapacity = nullptr;
  double** inactiveSoilMoisture = nullptr;
  // The root depth each cell's root zone is scaled to, where the root depth grids may have moved without it
  // (null: the grids themselves).
  double** rootZoneDepth = nullptr;
};

// The process's rows (all rows when none are set) and the active columns of a row.
void ProcessRows(const defaultini& ini, long& first, long& last) {
  first = ini.firstRowOfProcess >= 1 ? ini.firstRowOfProcess : 1;
  last = ini.lastRowOfProcess >= 1 ? std::min<long>(ini.lastRowOfProcess, ini.nrows) : ini.nrows;
}

inline void RowColumns(const RowExtent* extents, long ncols, long r, long& first, long& last) {
  first = extents ? std::max<long>(1, extents[r].first) : 1;
  last = extents ? std::min<long>(ncols, extents[r].last) : ncols;
}

// Everything the refresh of one cell reads, gathered once per day on the main thread.
struct CellRefresh {
  const LanduseParameterGrids* g = nullptr;
  const std::vector<double**>* layerGrids = nullptr;
  const LanduseTableEntry* table = nullptr;
  int32_t count = 0;
  int32_t layers = 0;
  int32_t dayCode = 0;
  int64_t day = 0, month = 0, year = 0;
  double nodata = kNodata;
  bool storageVariant = false;

  // The parameters of every layer of the cell for the day. False with the failure and its layer on the first
  // evaluation that fails; the layers before it are refreshed.
  bool Refresh(long r, long c, double z, LanduseFailure& f, int32_t& failedLayer) const {
    const double nd = nodata;
    for (int32_t l = 1; l <= layers; ++l) {
      double& rootDepth = g->Grid(LayerGrid::kRootDepth, l)[r][c];
      double& cover = g->Grid(LayerGrid::kVegetationCover, l)[r][c];
      double& lai = g->Grid(LayerGrid::kLeafAreaIndex, l)[r][c];
      double& rsc = g->Grid(LayerGrid::kCanopyResistance, l)[r][c];
      double& rsi = g->Grid(LayerGrid::kInterceptionResistance, l)[r][c];
      double& z0 = g->Grid(LayerGrid::kRoughnessLength, l)[r][c];
      double& vStart = g->Grid(LayerGrid::kVegetationStart, l)[r][c];
      double& vStop = g->Grid(LayerGrid::kVegetationStop, l)[r][c];
      double& vDuration = g->Grid(LayerGrid::kVegetationDuration, l)[r][c];
      double* albedo = l == 1 && g->albedo ? &g->albedo[r][c] : nullptr;
      double* rse = l == 1 && g->surfaceEvaporationResistance ? &g->surfaceEvaporationResistance[r][c] : nullptr;

      const LanduseTableEntry* e = LanduseEntryOf(table, count, (*layerGrids)[size_t(l)][r][c], nd);
      if (!e) {
        // An empty layer has no vegetation.
        if (albedo) *albedo = nd;
        if (rse) *rse = nd;
        rootDepth = lai = cover = rsi = rsc = z0 = vStart = vStop = nd;
        continue;
      }

      bool ok = true;
      auto onDay = [&](LanduseParameter p, double& target) {
        double v = 0;
        if (ok && (ok = e->TryEvaluate(p, dayCode, l, r, c, z, v, f))) target = v;
      };
      auto onDate = [&](LanduseParameter p, double& target) {
        double v = 0;
        if (ok && (ok = e->TryEvaluateForDate(p, day, month, year, l, z, r, c, v, f))) target = v;
      };
      // A clear bit of useInternalParameters leaves the grid as the user gave it.
      if (albedo && e->TestInternalParameterBits(kBitAlbedo)) onDay(LanduseParameter::kAlbedo, *albedo);
      if (rse && e->TestInternalParameterBits(kBitRsEvaporation)) onDate(LanduseParameter::kRsEvaporation, *rse);
      if (e->TestInternalParameterBits(kBitRootDepth)) onDay(LanduseParameter::kRootDepth, rootDepth);
      if (e->TestInternalParameterBits(kBitLAI)) onDay(LanduseParameter::kLai, lai);
      if (e->TestInternalParameterBits(kBitVCF)) onDay(LanduseParameter::kVcf, cover);
      if (e->TestInternalParameterBits(kBitRsc)) onDate(LanduseParameter::kRsc, rsc);
      if (e->TestInternalParameterBits(kBitRsInterception)) onDate(LanduseParameter::kRsInterception, rsi);
      if (e->TestInternalParameterBits(kBitZ0)) onDay(LanduseParameter::kRoughness, z0);

      // Vegetation period of the balance outputs: opened on the first day the period test reports, closed
      // on the day of the stop fixpoint, both forgotten on the land use's reset day.
      if (ok && dayCode == e->GetJdVegetationReset()) {
        vStart = -1;
        vStop = -1;
        vDuration = 0;
      }
      if (ok && (storageVariant ? vStart < 0 : vStart <= 0)) {
        double v = 0;
        if ((ok = e->TryVegetationTest(false, dayCode, l, r, c, z, v, f))) vStart = v;
      }
      if (ok && vStop < 0) {
        double v = 0;
        if ((ok = e->TryVegetationTest(true, dayCode, l, r, c, z, v, f))) vStop = v;
      }
      if (!ok) {
        failedLayer = l;
        return false;
      }

      if (rootDepth < 0.01) rootDepth = 0.01;
      cover = std::clamp(cover, 0.0, 1.0);
      if (lai < 0) lai = 0;
      if (rsi < 0) rsi = 0;
      if (storageVariant) {
        if (rsc < 0) rsc = 0;
        if (z0 < 0.01) z0 = 0.01;
      } else if (z0 <= 0) {
        z0 = 0.01;  // the canopy resistance is not limited here
      }
    }
    return true;
  }
};

// The cells every loop of the update works on: the process's rows, the active columns of each row, and the
// cells inside the zone grid (and, with the region test, in the process's region).
struct UpdateCells {
  double** zone = nullptr;
  double nodata = kNodata;
  double** regions = nullptr;  // null without the region test
  double process = 0;
  const RowExtent* extents = nullptr;
  long cols = 0;
  long firstRow = 0, lastRow = 0;

  UpdateCells(defaultini& ini, const UpdateRules& rules)
      : zone(ini.ZoneGridEntry().grid),
        nodata(ini.nodata),
        regions(rules.regionTest ? ini.mpiRegions : nullptr),
        process(ini.processNumber),
        extents(ini.rowExtents),
        cols(ini.ncols) {
    ProcessRows(ini, firstRow, lastRow);
  }
  bool Valid(long r, long c) const { return zone[r][c] > nodata && (!regions || regions[r][c] == process); }
};

// The daily mean temperature of the dynamic phenology, summed step by step. The air temperature (and the
// root-zone suction) are bound at the first call.
void SumDailyTemperature(defaultini& ini, const UpdateCells& cells, int32_t minutes, const UpdateRules& rules) {
  LanduseParameterGrids& g = ini.landuseGrids;
  GridEntry* registry = ini.registry;
  if (!g.temperature) {
    const int index = ini.LookupGrid(grids::kTemperature, false);
    if (!index || !registry[index].grid)
      ThrowFatal(ini.log, 33, "FATAL: could not find grid with label \"", "temperature",
                 "\". \nThis grid must be present (either by interpolating ",
                 "or by reading or as standard grid) for using dynamic phenology");
    g.temperature = registry[index].grid;
    if (rules.suctionLookup) {
      const int suction = ini.LookupGrid(grids::kMeanThetaInRootZone, false);
      g.meanThetaInRootZone = suction ? registry[suction].grid : nullptr;
    }
  }
  double** avg = g.temperatureAvg;
  double** t = g.temperature;
  const double weight = double(minutes) / 1440.0;  // the step's share of the day
  const long firstRow = cells.firstRow, lastRow = cells.lastRow, cols = cells.cols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    long c0 = 0, c1 = 0;
    RowColumns(cells.extents, cols, r, c0, c1);
    for (long c = c0; c <= c1; ++c)
      if (cells.Valid(r, c)) avg[r][c] += weight * t[r][c];
  }
}

// Progress entry of the end of a day; the hour tested against the report interval is that of the date
// stored by the last step's output.
void WriteProgressEntry(defaultini& ini, int64_t h, int64_t d, int64_t m, int64_t y, int64_t shiftHours) {
  const int32_t every = ini.reportInterval;
  if (every == 1)
    *ini.log << "INFO: " << std::setw(20) << "actual parameters" << " " << d << "." << m << "." << y << " " << h
             << ". h" << "[end-entry]";
  else if (every > 1 && ProgressDue(every, ini.hour, ini.day, ini.month, ini.year, shiftHours))
    *ini.log << "INFO: " << std::setw(20) << "actual parameters" << " " << d << "." << m << "." << y << " " << h
             << ". h " << "(time of meteo data)" << "[end-entry]";
}

// The 7-day mean of the daily means (fewer days at the start of the run).
void UpdateMovingMean(defaultini& ini, const UpdateCells& cells) {
  LanduseParameterGrids& g = ini.landuseGrids;
  g.daysInMovingMean = std::min(g.daysInMovingMean + 1, kHistoryLevels);
  const double days = g.daysInMovingMean;
  double*** history = g.history;
  double** mean = g.movingMean7;
  double** avg = g.temperatureAvg;
  const long firstRow = cells.firstRow, lastRow = cells.lastRow, cols = cells.cols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    long c0 = 0, c1 = 0;
    RowColumns(cells.extents, cols, r, c0, c1);
    for (long c = c0; c <= c1; ++c) {
      if (!cells.Valid(r, c)) continue;
      double* level = history[r][c];
      for (int32_t k = kHistoryLevels; k >= 2; --k) level[k] = level[k - 1];
      level[1] = avg[r][c];
      double sum = 0;
      for (int32_t k = 1; k <= kHistoryLevels; ++k) sum += level[k];
      mean[r][c] = sum / days;
    }
  }
  ini.AggregateGrid(g.movingMean7Index, 1, false);
}

// At the end of a day: the phenology of the day and the parameters of every cell and layer for the next day;
// with the soil model's storages the root zone follows the deepest roots of a cell.
void RefreshParameters(defaultini& ini, const UpdateCells& cells, int64_t h, int64_t d, int64_t m, int64_t y,
                       const UpdateRules& rules) {
  LanduseParameterGrids& g = ini.landuseGrids;
  GridEntry* registry = ini.registry;
  const double nd = cells.nodata;
  // The TOPMODEL-type program's phenology sees the day of the date its last output stored.
  const int32_t previousDay = DayOfYear(long(ini.day), long(ini.month), long(ini.year));
  ini.hour = h;
  ini.day = d;
  ini.month = m;
  ini.year = y;
  if (g.phenology)
    ini.UpdatePhenology(rules.storageVariant ? previousDay : DayOfYear(long(d), long(m), long(y)), g.layers);

  CellRefresh refresh;
  refresh.g = &g;
  refresh.layerGrids = &ini.layerGrids;
  refresh.table = ini.landuseTable;
  refresh.count = ini.landuseTable[0].GetCode();
  refresh.layers = std::min<int32_t>(g.layers, int32_t(ini.layerGrids.size()) - 1);
  // The parameters refreshed at the end of a day are those of the day that follows, whose steps use
  // them, not on the values of the day before, and a run that starts on the next day begins with the
  // same values (the set-up evaluates them for its start date).
  long nextDay = long(d), nextMonth = long(m), nextYear = long(y);
  NextDay(nextDay, nextMonth, nextYear);
  refresh.day = nextDay;
  refresh.month = nextMonth;
  refresh.year = nextYear;
  refresh.nodata = nd;
  refresh.storageVariant = rules.storageVariant;
  if (!LanduseDayCode(nextDay, nextMonth, nextYear, refresh.dayCode)) throw kDayCodeOutsideYear;

  // The root zone follows the deepest roots of the cell; without the capacity or the storage grid the
  // soil model's storages are left as they are.
  double** available = nullptr;
  double** soilStorage = ini.soilStorageGrid;
  if (rules.storageVariant) {
    if (!g.availableSoilMoisture) {
      const int index = ini.LookupGrid(grids::kAvailableSoilMoisture, false);
      g.availableSoilMoisture = index ? registry[index].grid : nullptr;
    }
    available = g.availableSoilMoisture;
  }
  const bool rescale = rules.storageVariant && available && soilStorage;
  double** elevation = ini.elevationModel ? ini.elevationModel : ini.ElevationModelEntry().grid;
  FirstLanduseFailure first;

  const long firstRow = cells.firstRow, lastRow = cells.lastRow, cols = cells.cols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    long c0 = 0, c1 = 0;
    RowColumns(cells.extents, cols, r, c0, c1);
    for (long c = c0; c <= c1; ++c) {
      if (!cells.Valid(r, c)) continue;
      int32_t deepest = 1;
      double oldRootDepth = 0;
      if (rescale) {
        oldRootDepth = g.Grid(LayerGrid::kRootDepth, 1)[r][c];
        for (int32_t l = 2; l <= refresh.layers; ++l) {
          const double v = g.Grid(LayerGrid::kRootDepth, l)[r][c];
          if (v > oldRootDepth) {
            oldRootDepth = v;
            deepest = l;
          }
        }
      }
      LanduseFailure f;
      int32_t failedLayer = 0;
      const double z = elevation ? elevation[r][c] : kLanduseReferenceElevation;
      if (!refresh.Refresh(r, c, z, f, failedLayer)) {
        first.Record(r, c, failedLayer, f);
        continue;
      }
      if (!rescale) continue;
      if (rules.rootZoneDepth) oldRootDepth = rules.rootZoneDepth[r][c];
      RootZoneCell cell;
      cell.availableSoilMoisture = available[r][c];
      cell.soilStorage = soilStorage[r][c];
      cell.inactiveFieldCapacity = rules.inactiveFieldCapacity[r][c];
      cell.inactiveSoilMoisture = rules.inactiveSoilMoisture[r][c];
      cell.saturatedPartition = rules.saturatedPartition[r][c];
      const double newRootDepth = g.Grid(LayerGrid::kRootDepth, deepest)[r][c];
      if (!RescaleRootZone(oldRootDepth, newRootDepth, nd, cell)) continue;
      if (rules.rootZoneDepth) rules.rootZoneDepth[r][c] = newRootDepth;
      available[r][c] = cell.availableSoilMoisture;
      soilStorage[r][c] = cell.soilStorage;
      rules.soilStorageCopy[r][c] = cell.soilStorage;
      rules.inactiveFieldCapacity[r][c] = cell.inactiveFieldCapacity;
      rules.inactiveSoilMoisture[r][c] = cell.inactiveSoilMoisture;
      rules.saturatedPartition[r][c] = cell.saturatedPartition;
    }
  }
  if (first.failed) ThrowLanduseFailure(ini.log, first.failure);
}

// A new day of the phenology starts from an empty sum.
void ClearDailyTemperature(defaultini& ini, const UpdateCells& cells) {
  double** avg = ini.landuseGrids.temperatureAvg;
  const long firstRow = cells.firstRow, lastRow = cells.lastRow, cols = cells.cols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    long c0 = 0, c1 = 0;
    RowColumns(cells.extents, cols, r, c0, c1);
    for (long c = c0; c <= c1; ++c)
      if (cells.Valid(r, c)) avg[r][c] = 0;
  }
}

// The vegetation-period outputs of every registered grid start on the table's reset day and are written on
// its write day (at their next output by write code).
void MarkVegetationPeriod(defaultini& ini) {
  GridEntry* registry = ini.registry;
  const LanduseTableEntry& header = ini.landuseTable[0];
  int32_t code = 0;
  if (!LanduseDayCode(ini.day, ini.month, ini.year, code)) throw kDayCodeOutsideYear;
  const bool reset = code == header.GetJdVegetationReset();
  const bool write = code == header.GetJdVegetationWrite();
  for (int i = 1; i <= kRegistryFull && (reset || write) && !registry[i].gridName.empty(); ++i) {
    if (reset) registry[i].vegetationStartFlag = 1;
    if (write) registry[i].vegetationEndFlag = 1;
  }
}

// Steps of the open vegetation period, every step; outside the zone grid the count is nodata.
void CountVegetationSteps(defaultini& ini, const UpdateCells& cells) {
  LanduseParameterGrids& g = ini.landuseGrids;
  const int32_t L = g.layers;
  const double nd = cells.nodata;
  double** zone = cells.zone;
  double** regions = cells.regions;
  const double process = cells.process;
  const long firstRow = cells.firstRow, lastRow = cells.lastRow, cols = cells.cols;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, cols))
  for (long r = firstRow; r <= lastRow; ++r) {
    long c0 = 0, c1 = 0;
    RowColumns(cells.extents, cols, r, c0, c1);
    for (long c = c0; c <= c1; ++c) {
      if (regions && regions[r][c] != process) continue;
      const bool inside = zone[r][c] > nd;
      for (int32_t l = 1; l <= L; ++l) {
        double& duration = g.Grid(LayerGrid::kVegetationDuration, l)[r][c];
        if (!inside)
          duration = nd;
        else if (g.Grid(LayerGrid::kVegetationStart, l)[r][c] >= 0 && g.Grid(LayerGrid::kVegetationStop, l)[r][c] <= 0)
          duration += 1;
      }
    }
  }
}

void RunUpdate(defaultini& ini, int64_t h, int64_t d, int64_t m, int64_t y, int32_t minutes, const UpdateRules& rules) {
  const LanduseParameterGrids& g = ini.landuseGrids;
  const UpdateCells cells(ini, rules);
  const bool gridsExist = g.layers >= 1;

  if (g.phenology && g.temperatureAvg) SumDailyTemperature(ini, cells, minutes, rules);

  const int64_t shiftHours = int64_t(std::trunc(ini.minToIntEndHours));
  if (h + shiftHours == 24) {
    WriteProgressEntry(ini, h, d, m, y, shiftHours);
    if (g.phenology && g.history && g.movingMean7 && g.temperatureAvg) UpdateMovingMean(ini, cells);
    const bool storagesGiven = rules.soilStorageCopy && rules.saturatedPartition && rules.inactiveFieldCapacity &&
                               rules.inactiveSoilMoisture;
    if (gridsExist && ini.landuseTable && (!rules.storageVariant || storagesGiven))
      RefreshParameters(ini, cells, h, d, m, y, rules);
    if (g.phenology && g.temperatureAvg) ClearDailyTemperature(ini, cells);
    if (ini.landuseTable) MarkVegetationPeriod(ini);
  }

  if (gridsExist) CountVegetationSteps(ini, cells);
}

}  // namespace

bool RescaleRootZone(double oldRootDepth, double newRootDepth, double nodata, RootZoneCell& x) {
  const double N = x.availableSoilMoisture;
  if (!(N > 0) || !(oldRootDepth > 0) || !(newRootDepth > 0)) return false;
  if (x.soilStorage == nodata || x.inactiveFieldCapacity == nodata || x.inactiveSoilMoisture == nodata ||
      x.saturatedPartition == nodata)
    return false;
  // The capacity of the root zone is root depth times usable field capacity: deeper roots reach more.
  const double O = N * newRootDepth / oldRootDepth;
  double s = x.soilStorage, c = x.inactiveFieldCapacity, m = x.inactiveSoilMoisture;
  if (O > N) {
    if (c + N >= O) {
      // The root zone takes capacity from the soil below, with that soil's moisture.
      s = (s * N + (O - N) * m) / O;
      c -= O - N;
    } else {
      // The soil below cannot give enough: all of it joins the root zone, which is filled up.
      s = ((s - 1) * N + (m - 1) * c + O) / O;
      c = 0;
      m = 1;
    }
  } else if (O < N) {
    // The root zone gives capacity, with its moisture, to the soil below.
    m = (m * c + (N - O) * s) / (c + N - O);
    c += N - O;
  }
  if (O != N) x.saturatedPartition = (x.saturatedPartition - 1) * N / O + 1;
  x.availableSoilMoisture = O;
  x.soilStorage = s;
  x.inactiveFieldCapacity = c;
  x.inactiveSoilMoisture = m;
  return true;
}

void defaultini::UpdateLanduseParameters(int64_t h, int64_t d, int64_t m, int64_t y, int32_t minutes) {
  RunUpdate(*this, h, d, m, y, minutes, UpdateRules{});
}

void defaultini::UpdateLanduseParametersWithStorages(int64_t h, int64_t d, int64_t m, int64_t y, int32_t minutes,
                                                     double** soilStorageCopy, double** saturatedPartition,
                                                     double** inactiveFieldCapacity, double** inactiveSoilMoisture,
                                                     double** rootZoneDepth) {
  UpdateRules rules;
  rules.regionTest = false;
  rules.suctionLookup = false;
  rules.storageVariant = true;
  rules.soilStorageCopy = soilStorageCopy;
  rules.saturatedPartition = saturatedPartition;
  rules.inactiveFieldCapacity = inactiveFieldCapacity;
  rules.inactiveSoilMoisture = inactiveSoilMoisture;
  rules.rootZoneDepth = rootZoneDepth;
  RunUpdate(*this, h, d, m, y, minutes, rules);
}
