// Output by write code: every registered grid accumulates its sums, means, extremes and vegetation-period
// sums once per step and writes its files at the moments its write code names.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "framework/diaglog.h"
#include "framework/formednames.h"
#include "framework/modelobject.h"
#include "framework/parallel.h"
#include "framework/runfiles.h"
#include "framework/textformat.h"

namespace {

using formednames::NameParts;
using formednames::SplitName;

// When the output of each kind of period is due, from the current date. The data of hour h cover the
// time up to h plus min_to_int_end, so a day ends where that reaches 24; months have their Gregorian
// lengths (29 February belongs to February).
struct Moments {
  bool endOfRun, endOfDay, endOfMonth, endOfYear;
};

Moments MomentsOf(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t endKey, double minToIntEndHours) {
  Moments m;
  m.endOfRun = DateKey(year, month, day, hour) >= endKey;
  m.endOfDay = hour + int64_t(minToIntEndHours) == 24;
  m.endOfMonth = m.endOfDay && day == DaysInMonth(month, year);
  m.endOfYear = m.endOfDay && day == 31 && month == 12;
  return m;
}

// Suffix of the vegetation grids of an entry: the layer of a layer grid ("etr_Layer_2.grd" gives 2).
std::string VegetationSuffix(const std::string& baseFileName) {
  const size_t p = baseFileName.find("_Layer_");
  if (p == std::string::npos) return "1";
  const std::string rest = baseFileName.substr(p + 7);
  return rest.substr(0, rest.find('.'));
}

}  // namespace

std::string modelobject::DateStampedName(GridEntry& e, const NameParts& n) {
  const long y = long(year), mo = long(month), d = long(day), h = long(hour);
  if (e.lastWriteYear == year && e.lastWriteMonth == month && e.lastWriteDay == day && e.lastWriteHour == hour)
    ++e.sameDateWriteCount;
  else
    e.sameDateWriteCount = 0;
  const std::string name = formednames::Dated(n.stem, y, mo, d, h, long(e.sameDateWriteCount));
  e.lastWriteYear = year;
  e.lastWriteMonth = month;
  e.lastWriteDay = day;
  e.lastWriteHour = hour;
  return n.directory + name;
}

// The region grid is registered by the set-up; until it is (and in tests without it) every cell
// belongs to this process.
void modelobject::BindProcessRegions() {
  if (!registry) return;
  if (int i = LookupGrid(grids::kMPIRegions, true)) mpiRegions = registry[i].grid;
  if (int i = LookupGrid(grids::kMPIHelper, true)) mpiHelper = registry[i].grid;
}

void modelobject::FindVegetationGrids(GridEntry& e) {
  if (e.vegetationStartGrid && e.vegetationStopGrid && e.vegetationCountGrid) return;
  const std::string suffix = VegetationSuffix(e.baseFileName);
  e.vegetationStartGrid = registry[FindGrid(LayerGridName(grids::kVegetationStart, suffix))].grid;
  e.vegetationStopGrid = registry[FindGrid(LayerGridName(grids::kVegetationStop, suffix))].grid;
  e.vegetationCountGrid = registry[FindGrid(LayerGridName(grids::kVegetationDuration, suffix))].grid;
}

// Calls valid(row, column) at every valid cell of the entry: within the row extents, inside the zone
// grid and, with the region flag, in this process's region. Rows are independent, so they are shared
// out among the threads.
template <class CellFunction>
void modelobject::ForValidCells(const GridEntry& e, int32_t regionFlag, CellFunction&& valid) {
  double** zone = ZoneGridEntry().grid;
  double** regions = regionFlag ? mpiRegions : nullptr;
  const double process = processNumber;
  const long firstRow = long(e.firstRow), lastRow = long(e.lastRow);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, ncols))
  for (long r = firstRow; r <= lastRow; ++r) {
    const long first = rowExtents ? std::max<long>(1, rowExtents[r].first) : 1;
    const long last = rowExtents ? std::min<long>(ncols, rowExtents[r].last) : ncols;
    const double* z = zone ? zone[r] : nullptr;
    const double* region = regions ? regions[r] : nullptr;
    for (long c = first; c <= last; ++c)
      if ((!z || z[c] > nodata) && (!region || region[c] == process)) valid(r, c);
  }
}

void modelobject::AggregateGrid(int32_t index, int32_t regionFlag, bool noPeriodOutput) {
  if (index < 1 || index > kRegistryFull) return;
  GridEntry& e = registry[index];
  if ((e.unitsDigit == 0 && e.tensDigit == 0 && e.minimumFlag == 0 && e.maximumFlag == 0 && e.thousandsDigit == 0) ||
      !e.grid)
    return;
  if (!mpiRegions) BindProcessRegions();
  e.stepCount += 1;

  const bool copyStack = e.stack && e.stackValuesFlag == 0 && e.levels >= 1 &&
                         (e.minimumFlag > 0 || e.tensDigit > 0 || e.maximumFlag > 0);
  const bool sums = e.tensDigit != 0 && e.aggregateGrid;
  const bool mean = e.tensDigit >= 5;
  const bool minimum = e.minimumFlag == 1 && e.minimumGrid;
  const bool maximum = e.maximumFlag == 1 && e.maximumGrid;
  const bool startExtremes = e.extremesStarted == 0;
  const bool vegetation = e.thousandsDigit != 0 && e.vegetationGrid;
  if (vegetation) FindVegetationGrids(e);

  // One pass over the entry's cells does every accumulation of the step. A nodata value of a valid
  // cell leaves sums and extremes as they are and is not counted in a mean.
  if (copyStack || sums || minimum || maximum || vegetation) {
    double** zone = ZoneGridEntry().grid;
    double** regions = regionFlag ? mpiRegions : nullptr;
    const double process = processNumber;
    const double nd = nodata;
    double** counts = mean ? e.meanCountGrid : nullptr;
    bool nodataMet = false;
    const long firstRow = long(e.firstRow), lastRow = long(e.lastRow);
    const int team = parallel::RowTeam(firstRow, lastRow, ncols);
#pragma omp parallel for schedule(dynamic, 1) reduction(|| : nodataMet) num_threads(team)
    for (long r = firstRow; r <= lastRow; ++r) {
      double* g = e.grid[r];
      if (!g) continue;
      const long first = rowExtents ? std::max<long>(1, rowExtents[r].first) : 1;
      const long last = rowExtents ? std::min<long>(ncols, rowExtents[r].last) : ncols;
      const double* z = zone ? zone[r] : nullptr;
      const double* region = regions ? regions[r] : nullptr;
      double* const* level = copyStack ? e.stack[r] : nullptr;
      double* sum = sums ? e.aggregateGrid[r] : nullptr;
      double* count = counts ? counts[r] : nullptr;
      double* lo = minimum ? e.minimumGrid[r] : nullptr;
      double* hi = maximum ? e.maximumGrid[r] : nullptr;
      double* veg = vegetation ? e.vegetationGrid[r] : nullptr;
      const double* vegStart = vegetation ? e.vegetationStartGrid[r] : nullptr;
      const double* vegStop = vegetation ? e.vegetationStopGrid[r] : nullptr;
      for (long c = first; c <= last; ++c) {
        if ((z && !(z[c] > nd)) || (region && region[c] != process)) {
          if (sum) sum[c] = nd;
          if (startExtremes) {
            if (lo) lo[c] = nd;
            if (hi) hi[c] = nd;
          }
          if (veg) veg[c] = nd;
          continue;
        }
        if (level) g[c] = level[c][1];
        const double v = g[c];
        const bool value = v > nd;
        if (sum) {
          if (value) sum[c] += v;
          if (count) count[c] += value ? 1.0 : 0.0;
          else if (!value) nodataMet = true;
        }
        if (startExtremes) {
          if (lo) lo[c] = v;
          if (hi) hi[c] = v;
        } else {
          if (lo && value && (v < lo[c] || !(lo[c] > nd))) lo[c] = v;
          if (hi && v > hi[c]) hi[c] = v;
        }
        if (veg && value && vegStart[c] >= 0 && vegStop[c] <= 0) veg[c] += v;
      }
    }
    if (minimum || maximum) e.extremesStarted = 1;
    if (sums && mean && !counts && nodataMet) {
      // The first nodata of the run at a valid cell: from now on means count per cell. Until this step
      // every valid cell counted every step of the period.
      e.meanCountGrid = matrix(e.firstRow, e.lastRow, 1, ncols, nrows);
      double** grid = e.grid;
      double** countGrid = e.meanCountGrid;
      const double steps = e.stepCount;
      ForValidCells(e, regionFlag, [=](long r, long c) { countGrid[r][c] = grid[r][c] > nd ? steps : steps - 1; });
    }
  }

  const Moments when = MomentsOf(year, month, day, hour, endKey, minToIntEndHours);
  const double nd = nodata;
  // What the end of the run writes belongs to its end state: whole or absent.
  std::optional<RunFiles::EndStateScope> endState;
  if (when.endOfRun) endState.emplace();

  // Vegetation period: the land-use update sets the flags at the end of a day.
  if (vegetation && e.vegetationEndFlag == 1) {
    e.vegetationEndFlag = 0;
    if (e.thousandsDigit == 2) {
      double** veg = e.vegetationGrid;
      double** duration = e.vegetationCountGrid;
      ForValidCells(e, regionFlag, [=](long r, long c) {
        veg[r][c] = duration[r][c] > 0 ? veg[r][c] / duration[r][c] : nd;
      });
    }
    const NameParts n = SplitName(e.vegetationFileName);
    // A grid given /dev/null writes every one of its names there (as the set-up found it: GridEntry).
    WriteMaskedGrid(e.fileDiscarded ? e.vegetationFileName
                        : n.directory + formednames::Vegetation(e.thousandsDigit, n.stem, long(year)),
                    e.vegetationGrid, writeAsciiGrids, writeDoubleGrids);
  }
  if (vegetation && e.vegetationStartFlag == 1) {
    double** veg = e.vegetationGrid;
    for (long r = long(e.firstRow); r <= long(e.lastRow); ++r) {
      const long first = rowExtents ? std::max<long>(1, rowExtents[r].first) : 1;
      const long last = rowExtents ? std::min<long>(ncols, rowExtents[r].last) : ncols;
      for (long c = first; c <= last; ++c) veg[r][c] = nd;
    }
    ForValidCells(e, regionFlag, [=](long r, long c) { veg[r][c] = 0; });
    e.vegetationStartFlag = 0;
  }

  // The grid itself.
  bool written = false;
  std::string name;
  switch (e.unitsDigit) {
    case 1: written = true; name = e.baseFileName; break;
    case 2: written = true; name = DateStampedName(e, SplitName(e.baseFileName)); break;
    case 3: written = when.endOfRun; name = e.baseFileName; break;
    case 4: written = when.endOfDay; name = e.baseFileName; break;
    case 5: written = when.endOfDay; break;
    case 6: written = when.endOfMonth; break;
    case 7: written = when.endOfYear; break;
    case 8: written = true; name = formednames::Filled(e.baseFileName); break;
    default: break;
  }
  if (written) {
    // A grid given /dev/null writes every one of its names there, once.
    const bool discarded = e.unitsDigit != 1 && e.unitsDigit != 3 && e.unitsDigit != 4 && e.baseFileDiscarded;
    if (discarded) name = e.baseFileName;
    if (name.empty()) name = DateStampedName(e, SplitName(e.baseFileName));
    WriteGrid(name, e.grid, writeAsciiGrids, writeDoubleGrids);
    if (when.endOfRun && e.unitsDigit != 1 && e.unitsDigit != 3 && e.unitsDigit != 4 && !discarded)
      WriteGrid(e.baseFileName, e.grid, writeAsciiGrids, writeDoubleGrids);
  }
  if (noPeriodOutput) return;

  if (when.endOfRun) {
    if (minimum) {
      const NameParts n = SplitName(e.minimumFileName);
      WriteMaskedGrid(e.fileDiscarded ? e.minimumFileName : n.directory + formednames::Minimum(n.stem),
                      e.minimumGrid, writeAsciiGrids, writeDoubleGrids);
    }
    if (maximum) {
      const NameParts n = SplitName(e.maximumFileName);
      WriteMaskedGrid(e.fileDiscarded ? e.maximumFileName : n.directory + formednames::Maximum(n.stem),
                      e.maximumGrid, writeAsciiGrids, writeDoubleGrids);
    }
  }

  if (!sums) return;
  const NameParts n = SplitName(e.aggregateFileName);
  bool ended = false;
  switch (e.tensDigit) {
    case 1: case 5: ended = when.endOfRun; break;
    case 2: case 6: ended = when.endOfYear; break;
    case 3: case 7: ended = when.endOfMonth; break;
    case 4: case 8: ended = when.endOfDay; break;
    default: break;
  }
  if (!ended) return;
  double** sum = e.aggregateGrid;
  double** counts = e.meanCountGrid;
  if (mean) {
    // A cell without a single value in the period has no mean.
    const double steps = e.stepCount;
    if (counts) {
      ForValidCells(e, regionFlag, [=](long r, long c) {
        sum[r][c] = counts[r][c] > 0 ? sum[r][c] / counts[r][c] : nd;
      });
    } else {
      ForValidCells(e, regionFlag, [=](long r, long c) { sum[r][c] /= steps; });
    }
  }
  WriteMaskedGrid(e.fileDiscarded ? e.aggregateFileName
                      : n.directory + formednames::Period(e.tensDigit, n.stem, long(year), long(month), long(day)),
                  sum, writeAsciiGrids, writeDoubleGrids);
  e.stepCount = 0;
  ForValidCells(e, regionFlag, [=](long r, long c) {
    sum[r][c] = 0;
    if (counts) counts[r][c] = 0;
  });
}

void modelobject::WriteRegisteredStack(int32_t index) {
  if (index < 1 || index > kRegistryFull) return;
  GridEntry& e = registry[index];
  if ((e.unitsDigit == 0 && e.tensDigit == 0) || !e.stack) return;
  const Moments when = MomentsOf(year, month, day, hour, endKey, minToIntEndHours);
  bool written = false;
  switch (e.unitsDigit) {
    case 1: case 2: written = true; break;
    case 3: written = when.endOfRun; break;
    case 4: case 5: written = when.endOfDay; break;
    default: break;
  }
  if (!written) return;
  // A stack given /dev/null writes its dated names there too, once.
  const bool dated = (e.unitsDigit == 2 || e.unitsDigit == 5) && !e.fileDiscarded;
  std::optional<RunFiles::EndStateScope> endState;
  if (when.endOfRun) endState.emplace();
  // Stacks keep at most four characters of their stem in dated names.
  const std::string name = dated ? DateStampedName(e, formednames::StackParts(e.fileName)) : e.fileName;
  WriteStack(name, e.stack, e.levels, writeAsciiGrids, writeDoubleGrids);
  if (dated && when.endOfRun) WriteStack(e.fileName, e.stack, e.levels, writeAsciiGrids, writeDoubleGrids);
}
