// The zone grid and the grids the set-up loads: the header probe that gives the model extent, the zone
// ranking with the row extents of the active cells, loading of the standard and variable grids, their
// periodic re-reading during the run with the check of their values, their output by write code and their
// statistics tables.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/gridformat.h"
#include "framework/runfiles.h"
#include "framework/signals.h"
#include "framework/textformat.h"
#include "framework/zonalstat.h"
#include "setup/defltuzr.h"
#include "tables/codecheck.h"
#include "tables/multilayertable.h"

namespace {

struct ClosingFile {
  FILE* f = nullptr;
  ~ClosingFile() {
    if (f) std::fclose(f);
  }
};

// Largest extent the header may describe: the row table and the rows must stay addressable.
constexpr double kMaxExtent = 2147483647.0;
// Cells smaller than this (m) within the range of longitude and latitude are taken for degrees (README).
constexpr double kMetreGridBound = 1.0;

}  // namespace

// ---------------------------------------------------------------- header probe

void defaultini::ReadZoneGridHeader(int32_t& columns, int32_t& rows, double& lowerLeftX, double& lowerLeftY,
                                    double& cellSize, double& nodataValue) {
  // The same resolved path as the grid reader uses, so that the header probed is that of the grid read.
  std::string file = ZoneGridEntry().fileName;
  PrefixPath(inputDirectory.c_str(), file);
  ClosingFile in{OpenInputFile(file.c_str(), "rb")};
  if (!in.f) ThrowFatal(log, 21, "FATAL: error opening ", file, " (", OpenFailure(), ")");
  FILE* f = in.f;

  double h[12] = {};
  // A GIF image has no extent of its own: it cannot give the model's.
  const GridFormat format = DetectGridFormat(f, false);
  switch (format) {
    case GridFormat::Ascii:
      for (int k = 0; k < 6; ++k)
        // Extent and cell size are finite numbers, as every value of a grid is.
        if (std::fscanf(f, "%*s") != 0 || ScanReal(f, h[k]) != RealScan::Read)
          ThrowFatal(log, 22, "FATAL: error reading ", file);
      break;
    case GridFormat::Double:
    case GridFormat::Float:
      ReadBinaryGridHeader(log, f, format, h, file);
      break;
    case GridFormat::Gif:
    case GridFormat::Unknown:
      ThrowFatal(log, 22, "FATAL: could not recognise file format (ascii, double or double) for ", file);
  }
  // The extent sizes every grid of the run: a header that cannot describe one is a broken file.
  const double c = std::floor(h[0]), r = std::floor(h[1]);
  if (!(c >= 1 && c <= kMaxExtent && r >= 1 && r <= kMaxExtent && std::isfinite(h[2]) && std::isfinite(h[3]) &&
        h[4] > 0 && std::isfinite(h[4]) && !std::isnan(h[5])))
    ThrowFatal(log, 22, "FATAL: error reading ", file);
  columns = int32_t(c);
  rows = int32_t(r);
  lowerLeftX = h[2];
  lowerLeftY = h[3];
  cellSize = h[4];
  nodataValue = h[5];
  FILE* opened = in.f;
  in.f = nullptr;
  if (std::fclose(opened) != 0) ThrowFatal(log, 23, "FATAL: error closing grid ", file);
}

// Every length of the model is in metres: slopes, areas, distances to stations, flow between cells. A grid
// whose cells are smaller than 1 m and whose whole extent lies within -180..180 and -90..90 is a grid in
// geographic degrees (a cell of 0.0014 taken for 1.4 mm): its slopes would be near 90 degrees everywhere,
// its areas a hundred-millionth of a km2, and overland flow and groundwater would take millions of passes
// a step. A projected grid in metres that small and that close to its system's origin is no basin's.
void defaultini::RefuseDegrees() {
  const double east = xllcorner + double(ncols) * cellsize, north = yllcorner + double(nrows) * cellsize;
  if (!(cellsize < kMetreGridBound && xllcorner >= -180 && east <= 180 && yllcorner >= -90 && north <= 90)) return;
  ThrowFatal(log, 66, "FATAL: the grids are in geographic degrees, not in metres: the zone grid ",
             ZoneGridEntry().fileName, " has a cell size of ", cellsize, " and lies within longitude ", xllcorner,
             " to ", east, " and latitude ",
             yllcorner, " to ", north, ". Every grid and the station coordinates must be in one projected coordinate "
             "system in metres (UTM, a national grid): project the grids (and the stations) before the run");
}

// ---------------------------------------------------------------- zone ranking

void defaultini::RankZoneCodes(GridEntry* gridRegistry, double** relativeCellArea, int32_t columns, int32_t rows,
                               double nodataValue) {
  const GridEntry& zoneEntry = gridRegistry[grids::kZoneGridEntry];
  const std::string& file = zoneEntry.fileName;
  *log << "ranking zones from " << file << " for " << moduleName << "[end-entry]";
  if (processNumber != 0) return;
  double** zone = zoneEntry.grid;

  // Codes are bounded (0..32767), so marking each code present and walking the marks in code order
  // gives the ascending table in time linear in the cells.
  std::vector<uint8_t> present(kZoneMapSize, 0);
  std::vector<RowExtent> extents(size_t(rows) + 1, RowExtent{0, -1});
  int32_t count = 0, largest = 0;
  for (int32_t r = 1; r <= rows; ++r) {
    const double* z = zone[r];
    RowExtent& e = extents[size_t(r)];
    for (int32_t c = 1; c <= columns; ++c) {
      const double v = z[c];
      if (v == nodataValue) continue;
      if (e.first == 0) e.first = c;
      e.last = c;
      const int32_t code = ZoneCodeOf(v);
      if (code < 0)
        ThrowFatal(log, 3, "FATAL: invalid zone code in ", file, "!\n (codes has to be between 0 and ", kMaxZoneCode,
                   ")!");
      if (present[size_t(code)]) continue;
      present[size_t(code)] = 1;
      if (++count > kMaxZones) ThrowFatal(log, 4, "FATAL: too much zones in ", file, ", (max. ", kMaxZones, ")!");
      largest = std::max(largest, code);
    }
  }

  std::vector<ZoneRecord> zones(size_t(count) + 1, ZoneRecord{0, 0, 0, 0, 0});
  std::vector<int32_t> map(size_t(largest) + 1, 0);
  for (int32_t code = 0, n = 0; code <= largest && n < count; ++code)
    if (present[size_t(code)]) {
      map[size_t(code)] = ++n;
      zones[size_t(n)].code = code;
    }

  for (int32_t r = 1; r <= rows; ++r) {
    const double* z = zone[r];
    const double* area = relativeCellArea ? relativeCellArea[r] : nullptr;
    const RowExtent e = extents[size_t(r)];
    for (int32_t c = e.first; c <= e.last; ++c) {
      if (z[c] == nodataValue) continue;
      ZoneRecord& rec = zones[size_t(map[size_t(ZoneCodeOf(z[c]))])];
      const double w = area ? area[c] : 1.0;
      rec.cellCount += 1;
      rec.areaSum += w;
      rec.areaSum2 += w;
    }
  }
  double total = 0;
  for (int32_t i = 1; i <= count; ++i) total += zones[size_t(i)].areaSum;
  if (!(total > 0)) ThrowFatal(log, 7, "FATAL: all cells in the zone grid ", file, " are NODATA!");
  for (int32_t i = 1; i <= count; ++i) zones[size_t(i)].relArea = zones[size_t(i)].areaSum / total;
  zones[0].relArea = total * cellsize * cellsize / 1000000.0;

  zoneRecords = std::move(zones);
  zoneCodeMapStore = std::move(map);
  rowExtentStore = std::move(extents);
  zoneTable = zoneRecords.data();
  zoneCodeMap = zoneCodeMapStore.data();
  rowExtents = rowExtentStore.data();
  zoneCount = count;
  largestZoneCode = largest;
}

// ---------------------------------------------------------------- set-up grids

double** defaultini::NewGrid() { return matrix(1, nrows, 1, ncols, nrows); }

double** defaultini::DefaultGrid(double value) {
  double** g = NewGrid();
  double** zone = ZoneGridEntry().grid;
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) g[r][c] = zone[r][c] == nodata ? nodata : value;
  return g;
}

int defaultini::LastSetupIndex() const {
  return int(std::min<int64_t>(int64_t(standardGridCount) + variableGridCount + 2, kRegistryFull - 1));
}

int defaultini::SetupGridIndex(RegistryGridName name) const {
  for (int i = 1; i < kRegistryFull; ++i)
    if (registry[i].grid && registry[i].gridName == name) return i;
  return 0;
}

double** defaultini::RegisterSetupGrid(int index, const std::string& fileName, RegistryGridName gridName,
                                       int32_t lastColumn) {
  // A full registry is refused by the registration itself, before anything is allocated.
  if (index >= kRegistryFull) RegisterGrid(index, fileName.c_str(), nullptr, nullptr, 0, gridName, 0, 1, nrows);
  double** g = matrix(1, nrows, 1, lastColumn > 0 ? lastColumn : ncols, nrows);
  RegisterGrid(index, fileName.c_str(), g, nullptr, 0, gridName, 0, 1, nrows);
  // The set-up's loops over its grids run over registry entries 2 .. SetupGridCount() + 2.
  ++standardGridCount;
  return g;
}

void defaultini::WriteOnce(int index) {
  GridEntry& e = registry[index];
  e.unitsDigit = 1;
  AggregateGrid(index, 1, false);
  e.unitsDigit = 0;
}

// A loaded grid against the range the catalogue declares for its name.
void defaultini::CheckLoadedGrid(int index, bool fromFile, const std::string& fileName) {
  const GridEntry& e = registry[index];
  const GridValueRange* g = grids::RangeOfLoadedGrid(e.gridName);
  if (!g) return;
  if (!fromFile) {
    // Made from its default value: one value, which names the control file's line rather than every cell.
    if (e.defaultValue != nodata && !g->range.Contains(e.defaultValue))
      ControlFileValueError("default value of the grid " + e.gridName, "", e.defaultValue, g->range);
    return;
  }
  if (index == grids::kElevationModelEntry) {
    // The elevation drives temperatures, slopes, groundwater heads and the land-use days: a cell of the
    // basin without one has no sound value to stand in for it.
    double** zone = ZoneGridEntry().grid;
    for (long r = 1; r <= nrows; ++r) {
      const RowExtent x = rowExtents ? rowExtents[r] : RowExtent{1, ncols};
      for (long c = std::max<long>(1, x.first); c <= std::min<long>(ncols, x.last); ++c)
        if (zone[r][c] > nodata && e.grid[r][c] == nodata) {
          std::string path = fileName;
          PrefixPath(inputDirectory.c_str(), path);
          ThrowFatal(log, 22, "FATAL: the elevation model ", path, " has a hole (nodata) inside the basin at row ", r,
                     ", column ", c, "!");
        }
    }
  }
  CheckGridValues(e.grid, 1, nrows, g->range, 22, g->what, fileName);
}

void defaultini::LoadGrid(int index, int32_t writeCode, bool variable) {
  GridEntry& e = registry[index];
  const std::string file = e.fileName;
  const std::string name = e.gridName;
  if (e.periodicityCount > 0 && e.periodicityUnit.find_first_of("HDMY") == std::string::npos)
    ControlFileError("unit of the periodicity (H, D, M or Y) of grid " + name, "");
  double** g = nullptr;
  const bool fromFile = variable ? e.readCode == 1 : e.readCode > 0;
  // The water on the surface read from a file is the state an earlier run left: a run computes every cell
  // of the basin, and a hole filled from its neighbours would make water.
  const bool state = name == grids::kSurfStorSiltingUp;
  double fileNodata = nodata;
  if (fromFile) {
    ReadGrid(file, &g, state ? 0 : e.fillCode, true, true, variable ? 0.0 : e.defaultValue, true, true, false);
    fileNodata = headerBuffer[5];
  } else {
    g = DefaultGrid(e.defaultValue);
  }
  RegisterGrid(index, file.c_str(), g, nullptr, 1, GivenGridName(name), writeCode, 1, nrows);
  if (state && fromFile) RequireStateValues(g, nullptr, 0, 1, nrows, fileNodata, "the water on the surface (mm)", file);
  CheckLoadedGrid(index, fromFile, file);
  if (!e.persistent) {
    // The grid as loaded returns after a re-read has lasted its persistence steps.
    e.savedCopy = NewGrid();
    for (int32_t r = 1; r <= nrows; ++r) std::copy(g[r] + 1, g[r] + ncols + 1, e.savedCopy[r] + 1);
  }
  if (variable && name == grids::kSoilStorage) soilStorageGrid = g;
}

void defaultini::LoadZoneGrid() {
  ReadZoneGridHeader(ncols, nrows, xllcorner, yllcorner, cellsize, nodata);
  RefuseDegrees();
  const std::string file = ZoneGridEntry().fileName;
  double** zone = nullptr;
  ReadGrid(file, &zone, 0, true, true, 0.0, false, true, false);
  RegisterGrid(1, file.c_str(), zone, nullptr, 1, grids::kZoneGrid, 0, 1, nrows);
  zoneGrid = zone;
  if (int i = LookupGrid(grids::kRiverLinks, true); i > 1 && !registry[i].grid)
    LoadGrid(i, registry[i].unitsDigit, false);
  MakeMpiRegions(cellsPerProcess, exchangeList1, exchangeList2, firstRowOfProcess, lastRowOfProcess);
  mpiRegions = registry[mpiRegionsIndex].grid;
  mpiHelper = registry[mpiHelperIndex].grid;
}

void defaultini::LoadStandardGrids() {
  for (int32_t i = 2; i <= standardGridCount + 2 && i < kRegistryFull; ++i) {
    GridEntry& e = registry[i];
    if (e.grid || e.gridName == grids::kRiverLinks || e.fileName.empty()) continue;
    LoadGrid(i, e.unitsDigit, false);
  }
  if (ElevationModelEntry().grid) elevationModel = ElevationModelEntry().grid;
}

void defaultini::LoadVariableGrids() {
  for (int32_t j = 0; j < variableGridCount; ++j) {
    const int index = firstVariableGridIndex + j;
    if (index >= kRegistryFull || registry[index].grid) continue;
    LoadGrid(index, registry[index].unitsDigit, true);
  }
}

void defaultini::LoadSetupGrids() {
  LoadStandardGrids();
  *log << "before reading variable grids" << processNumber << "[end-entry]";
  ReadVariableGrids();
  LoadVariableGrids();
}

void defaultini::ReleaseSetupGrids() {
  const int last = LastSetupIndex();
  for (int i = 1; i <= last; ++i) {
    GridEntry& e = registry[i];
    // "MPIHelper" rows hold two values per run of owners, up to twice the columns.
    const long lastColumn = (i == mpiHelperIndex) ? 2L * ncols : ncols;
    if (e.grid) FreeMatrix(e.grid, e.firstRow, e.lastRow, 1, lastColumn);
    if (e.savedCopy) FreeMatrix(e.savedCopy, 1, nrows, 1, ncols);
    e.savedCopy = nullptr;
    if (e.grid || !e.gridName.empty()) UnregisterGrid(i);
  }
  zoneGrid = elevationModel = soilStorageGrid = nullptr;
  mpiRegions = mpiHelper = mpiHalo = nullptr;
  relCellArea = nullptr;
  cellSizeX = cellSizeY = coordX = coordY = slopeAngle = slopeAspect = nullptr;
  regionGrid = nullptr;
  for (int k = 0; k < 4; ++k) regionWeights[k] = regionNeighbours[k] = nullptr;
  responseUnitGrid = masterResponseUnitGrid = nullptr;
  responseUnitIndex = masterResponseUnitIndex = 0;
}

// ---------------------------------------------------------------- periodic grids

void defaultini::UpdatePeriodicGrids(int64_t h, int64_t d, int64_t m, int64_t y) {
  const int last = LastSetupIndex();
  for (int i = 3; i <= last; ++i) {
    GridEntry& e = registry[i];
    if (e.periodicityCount <= 0 || !e.grid) continue;
    // Hour and day periods follow the hour (a new day shows as a smaller hour), month periods the day,
    // year periods the month.
    const std::string& unit = e.periodicityUnit;
    int64_t watched;
    if (unit.find('H') != std::string::npos || unit.find('D') != std::string::npos) {
      watched = h;
    } else if (unit.find('M') != std::string::npos) {
      watched = d;
    } else if (unit.find('Y') != std::string::npos) {
      watched = m;
    } else {
      continue;  // refused when the grid was loaded
    }
    if (watched > e.lastWatchedDate) {
      ++e.stepCounter;
    } else if (watched < e.lastWatchedDate) {
      ++e.periodCounter;
      e.stepCounter = 1;
    }
    e.lastWatchedDate = int32_t(watched);

    if (e.periodCounter == e.periodicityCount && e.stepCounter == e.periodicityStep) {
      e.periodicFileName = FormatText("%s_%04ld%02ld%02ld%02ld", e.fileName.c_str(), long(y), long(m), long(d), long(h));
      double** g = e.grid;  // re-read into the same rows: users keep the pointer they found
      ReadGrid(e.periodicFileName, &g, e.fillCode, false, true, e.defaultValue, true, true, false);
      CheckLoadedGrid(i, true, e.periodicFileName);
      RefreshCodeGrid(i, true);
      e.periodCounter = 0;
      e.stepCounter = 0;
      if (!e.persistent) {
        e.stepsSinceReread = 0;
        e.rereadActive = true;
      }
    } else if (e.rereadActive) {
      if (++e.stepsSinceReread >= e.persistenceSteps) {
        if (e.savedCopy) {
          const int32_t first = std::max(1, firstRowOfProcess), lastRow = lastRowOfProcess > 0 ? lastRowOfProcess : nrows;
          for (int32_t r = first; r <= lastRow && r <= nrows; ++r) {
            const int32_t c0 = rowExtents ? rowExtents[r].first : 1, c1 = rowExtents ? rowExtents[r].last : ncols;
            for (int32_t c = std::max(1, c0); c <= c1; ++c) e.grid[r][c] = e.savedCopy[r][c];
          }
          RefreshCodeGrid(i, false);
        }
        e.rereadActive = false;
      }
    }
  }
}

void defaultini::KeepCheckedCopy(int index) {
  if (index <= 0) return;
  GridEntry& e = registry[index];
  if (!e.savedCopy || !e.grid) return;
  for (int32_t r = 1; r <= nrows; ++r) std::copy(e.grid[r] + 1, e.grid[r] + ncols + 1, e.savedCopy[r] + 1);
}

// Every model takes a cell's table entry by the position the code check wrote: a grid read again holds
// codes, which must become positions before any model looks at it, or identical input changes results.
void defaultini::RefreshCodeGrid(int index, bool reread) {
  if (index <= 0) return;
  if (index == landuseCodeGrid) {
    if (reread) CheckLanduseGrid(*this, index, landuseTable, multilayerLanduseTable, layerGrids);
    if (multilayerLanduseTable) FillLayerLanduseGrids(*this, multilayerLanduseTable, layerGrids);
  } else if (reread && index == soilCodeGrid) {
    CheckSoilCodes(*this, index, soilTable);
  } else if (reread && index == irrigationCodeGrid) {
    CheckIrrigationCodes(*this, index, irrigationTable);
  }
}

// ---------------------------------------------------------------- grid output

void defaultini::OutputStandardGrids(int64_t h, int64_t d, int64_t m, int64_t y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  // Grids registered by the set-up after the variable grids are counted with the standard ones; the
  // variable grids themselves are written by OutputVariableGrids only.
  const int last = LastSetupIndex();
  const int firstVariable = variableGridCount > 0 ? firstVariableGridIndex : kRegistrySize;
  const int lastVariable = firstVariable + variableGridCount - 1;
  for (int i = 2; i <= last; ++i)
    if (i < firstVariable || i > lastVariable) AggregateGrid(i, 1, false);
}

void defaultini::OutputVariableGrids(int64_t h, int64_t d, int64_t m, int64_t y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  for (int32_t j = 0; j < variableGridCount; ++j) AggregateGrid(firstVariableGridIndex + j, 1, false);
}

// ---------------------------------------------------------------- statistics of set-up grids

namespace {

template <class Action>
void ForEachStatistics(GridEntry* registry, int last, Action&& action) {
  last = std::min(last, kRegistryFull - 1);
  for (int i = 2; i <= last; ++i) {
    GridEntry& e = registry[i];
    if (e.statisticsFileName.empty() || !e.statisticsTable) continue;
    action(e, *static_cast<zonalstatistic*>(e.statisticsTable));
  }
}

}  // namespace

void defaultini::ResetGridStatistics() {
  ForEachStatistics(registry, LastSetupIndex(), [](GridEntry&, zonalstatistic& t) { t.ResetStep(); });
}

void defaultini::AddGridStatistics() {
  ForEachStatistics(registry, LastSetupIndex(), [this](GridEntry& e, zonalstatistic& t) {
    double** zone = e.statisticsZoneGrid ? e.statisticsZoneGrid : ZoneGridEntry().grid;
    const int32_t* map = e.statisticsCodeMap ? static_cast<const int32_t*>(e.statisticsCodeMap) : zoneCodeMap;
    double** grid = e.grid;
    if (!zone || !map || !grid) return;
    for (int32_t r = 1; r <= nrows; ++r) {
      const RowExtent x = rowExtents ? rowExtents[r] : RowExtent{1, ncols};
      const double* z = zone[r];
      const double* g = grid[r];
      for (int32_t c = std::max(1, x.first); c <= x.last; ++c) {
        if (z[c] == nodata) continue;
        const int32_t code = ZoneCodeOf(z[c]);
        if (code < 0 || code > largestZoneCode) continue;
        t.Add(r, c, map[code], g[c], 1.0);
      }
    }
  });
}

void defaultini::EndStepGridStatistics(int64_t h, int64_t d, int64_t m, int64_t y) {
  ForEachStatistics(registry, LastSetupIndex(),
                    [&](GridEntry&, zonalstatistic& t) { t.WriteStep(long(y), long(m), long(d), long(h), 1); });
}

void defaultini::FlushGridStatistics() {
  output::FlushEach each;
  ForEachStatistics(registry, LastSetupIndex(), [&](GridEntry&, zonalstatistic& t) { each([&] { t.Flush(); }); });
  each.Done();
}
