/*
 * Implements the services the model objects share: the registry through which models find each
 * other's grids by name, a running statistic, and checks of grids that were read. A model
 * registers a grid in a free entry, which also allocates the aggregation grids its write code asks
 * for. Other models then look it up by name and get an index, where 0 means not found. The
 * FindGrid family ends the run instead of returning 0. The value checks walk the active columns of
 * each row and use the registered zone grid to tell basin cells from the rest, so they depend on
 * the registry and the row extents being set.
 */
#include "framework/modelobject.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "framework/diaglog.h"
#include "framework/runfiles.h"

// Entry 0 keeps the plain defaults because index 0 stands for "not found" in the lookups.
std::vector<GridEntry> MakeGridRegistry() {
  std::vector<GridEntry> registry(kRegistrySize);
  for (int i = 1; i < kRegistrySize; ++i) {
    GridEntry& e = registry[i];
    e.levels = 1;
    e.stepCount = 1.0;
    e.readCode = 1;
    e.periodicityCount = -1;
    e.periodCounter = -1;
    e.persistent = true;
  }
  return registry;
}

// The unnamed int parameter is ignored. The directory and path pointers may be null and then
// become empty strings, since building a std::string from a null pointer is undefined.
modelobject::modelobject(DiagnosticsLog* logIn, const char* controlFilePathIn, int, bool writeAscii,
                         bool writeDouble, const char* inputDir, const char* outputDir, void* rowRanges1,
                         void* rowRanges2, void* rowRanges3, int spinUp, void* responseUnitTable)
    : controlFilePath(controlFilePathIn ? controlFilePathIn : ""),
      rowRanges{rowRanges1, rowRanges2, rowRanges3},
      spinUpSwitch(spinUp),
      responseUnits(responseUnitTable) {
  // These members belong to the base classes, so they cannot stand in the initializer list and are
  // assigned here.
  log = logIn;
  writeAsciiGrids = writeAscii;
  writeDoubleGrids = writeDouble;
  inputDirectory = inputDir ? inputDir : "";
  outputDirectory = outputDir ? outputDir : "";
}

// Writes one record and closes the log again, so nothing stays open between calls. Processes other
// than 0 write nothing, and a log that cannot be opened drops the record without an error. The
// stamp brings its own line end, so the text follows on the next line after the colon.
void modelobject::WriteModuleLog(int, const char* text) {
  if (processNumber != 0) return;
  char name[32];
  std::snprintf(name, sizeof name, "modell_%d.log", processNumber);
  FILE* f = OpenLogForRecord(name);
  if (!f) return;
  const std::time_t now = std::time(nullptr);
  char stamp[64];
  // ctime's text, which ends with a line end
  std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y\n", std::localtime(&now));
  std::fprintf(f, "%s: %s\n", stamp, text ? text : "");
  std::fclose(f);
}

// Keeps endKey in step with the four date fields. Code that sets the fields directly leaves the
// key at its old value.
void modelobject::SetEndDate(int64_t y, int64_t m, int64_t d, int64_t h) {
  endYear = y;
  endMonth = m;
  endDay = d;
  endHour = h;
  endKey = DateKey(y, m, d, h);
}

// ---------------------------------------------------------------- registry

int modelobject::FreeGridIndex() const {
  // An entry counts as taken when either name is set, so clearing only one of them does not free
  // it. With no free entry the loop stops at kRegistryFull, which RegisterGrid refuses, so the
  // result can be handed on unchecked.
  int i = 1;
  while (i < kRegistryFull && (!registry[i].fileName.empty() || !registry[i].gridName.empty())) ++i;
  return i;
}

// Returns 0 instead of ending the run. Unlike SearchRegistry it passes over entries without a file
// name. The comparison is against the grid name whatever byFileName says; the flag only decides
// whether an entry without a grid stops the search.
int modelobject::LookupGrid(RegistryGridName name, bool byFileName) {
  if (!name.name) return 0;
  // The zone grid is tested first at its fixed entry, without asking for a file name or a grid;
  // the loop then starts right behind it.
  if (ZoneGridEntry().gridName == name) return grids::kZoneGridEntry;
  for (int i = grids::kZoneGridEntry + 1; i < kRegistryFull; ++i) {
    const GridEntry& e = registry[i];
    // An entry freed by UnregisterGrid may stand between registered ones: it is passed over, never matched.
    if (e.fileName.empty()) continue;
    // Without byFileName, the first entry that has a file name but no grid pointer ends the search
    // with 0, even if the name stands further down.
    if (!byFileName && !e.grid) return 0;
    if (e.gridName == name) return i;
  }
  return 0;
}

namespace {

// Every used entry is searched: an entry freed by UnregisterGrid may stand between registered ones, so
// the search cannot stop at the first entry without a name.
int SearchRegistry(const GridEntry* registry, const char* name) {
  if (!name) return 0;  // a missing name is never registered
  for (int i = 1; i < kRegistryFull; ++i)
    if (!registry[i].gridName.empty() && registry[i].gridName == name) return i;
  return 0;
}

// Builds the list for the error text and leaves out null names: "a", "b", null, "c" gives "a, b or
// c", and two names give "a or b". Nulls are removed first so that "or" lands before the last name
// really given.
std::string JoinAlternatives(const std::vector<const char*>& names) {
  std::string s;
  std::vector<const char*> given;
  for (const char* n : names)
    if (n) given.push_back(n);
  for (size_t i = 0; i < given.size(); ++i) {
    if (i > 0) s += (i + 1 == given.size()) ? " or " : ", ";
    s += given[i];
  }
  return s;
}

// The message of a missing grid speaks of inputs and standard grids; a grid that a sub-model registers is
// missing because that model is off or does not compute it, which this entry says first.
void NameRegisteringModel(DiagnosticsLog* log, const std::vector<RegistryGridName>& names) {
  for (const RegistryGridName& n : names)
    if (n.name && n.registeredBy)
      *log << "INFO: the grid " << n.name << " is registered by the model of section [" << n.registeredBy
           << "], which must be switched on and set up to compute it" << "[end-entry]";
}

}  // namespace

// The quiet counterpart of FindGrid: the same search, but a missing grid gives 0 and no log entry.
int modelobject::RegisteredIndex(RegistryGridName name) const { return SearchRegistry(registry, name); }

// The hint about the registering model has to be logged before ThrowFatal, which does not return.
int modelobject::FindGrid(RegistryGridName name) {
  if (int i = SearchRegistry(registry, name)) return i;
  NameRegisteringModel(log, {name});
  ThrowFatal(log, 33, "FATAL: \n---------------- !!! ERROR !!!  --------------------------\n", name.name,
             " not found in memory,\nThese data are needed within ", moduleName,
             " \nif they are interpolated data, please specify an interpolator for\n", name.name,
             " in the control file or read it in as a standardfile,\n"
             "-----------------------------------------------------------\n");
}

namespace {
// Shared failure of FindGridOf3 and FindGridOf4. Null names may be in the list; they are left out
// of the text.
[[noreturn]] void NoneOfGridsFound(DiagnosticsLog* log, const std::string& module,
                                   const std::vector<RegistryGridName>& names) {
  NameRegisteringModel(log, names);
  std::vector<const char*> plain;
  for (const RegistryGridName& n : names) plain.push_back(n.name);
  const std::string list = JoinAlternatives(plain);
  ThrowFatal(log, 33, "FATAL: \n---------------- !!! ERROR !!!  ------------------------------------\n", "Wether ",
             list, " \nwhere found in memory,\n", "One of these data sets has to be present within ", module, " \n",
             "If the data are to be interpolated, please specify an interpolatior for\n", list,
             " in the control file,\n", "or read it as a standard grid \n",
             "-----------------------------------------------------------------------\n");
}
}  // namespace

// The argument order is the order of preference: the first name that is registered wins, even if
// later ones are registered too. A null name is never found, so a caller with fewer alternatives
// can pass one.
int modelobject::FindGridOf3(RegistryGridName name1, RegistryGridName name2, RegistryGridName name3) {
  for (const char* n : {name1.name, name2.name, name3.name})
    if (int i = SearchRegistry(registry, n)) return i;
  NoneOfGridsFound(log, moduleName, {name1, name2, name3});
}

int modelobject::FindGridOf4(RegistryGridName name1, RegistryGridName name2, RegistryGridName name3,
                             RegistryGridName name4) {
  for (const char* n : {name1.name, name2.name, name3.name, name4.name})
    if (int i = SearchRegistry(registry, n)) return i;
  NoneOfGridsFound(log, moduleName, {name1, name2, name3, name4});
}

// With no second candidate the single-name search is used, so that the failure text names just
// that grid rather than a list of alternatives.
int modelobject::FindWaterInput(grids::WaterTaker taker, bool interceptionFirst) {
  const grids::WaterInputGrids w = grids::WaterInputOf(taker, interceptionFirst);
  if (!w.next.name) return FindGrid(w.nearest);
  return FindGridOf3(w.nearest, w.next, w.last);
}

// The name of the water grid at waterIndex decides which tracer grids are tried, so the index must
// be that of a registered water grid. The nearest source is preferred to the last one.
int modelobject::FindWaterTracer(int waterIndex, int tracer) {
  const grids::WaterTracerSources s = grids::TracerSourcesOf(registry[waterIndex].gridName);
  if (!s.last) return FindGrid(grids::TracerFluxName(tracer, s.nearest));
  return FindGridOf3(grids::TracerFluxName(tracer, s.nearest), grids::TracerFluxName(tracer, s.last), grids::kNoGrid);
}

// Fills the entry, splits the write code into its digits and allocates an aggregation grid for
// each kind of output asked for. The grid and stack pointers are stored as given, not copied, so
// they must stay valid while the entry is registered.
void modelobject::RegisterGrid(int index, const char* fileName, double** grid, double*** stack, int32_t levels,
                               RegistryGridName gridName, int32_t writeCode, int64_t firstRow, int64_t lastRow) {
  if (index >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid in memory,(max. ", kRegistryFull, ")!");
  GridEntry& e = registry[index];
  ReleaseAggregates(e);  // grids of an earlier registration of this entry, sized for its rows
  e.fileName = fileName ? fileName : "";
  if (e.fileName.size() > kMaxLine) e.fileName.resize(kMaxLine);
  // A base name already present is kept. The flag marks a name taken from this registration, which
  // UnregisterGrid may clear; one that was set beforehand survives unregistering.
  if (e.baseFileName.empty()) {
    e.baseFileName = e.fileName;
    e.baseFileNameOwned = 1;
  }
  e.gridName = gridName.name ? gridName.name : "";
  if (e.gridName.size() > 100) e.gridName.resize(100);
  e.grid = grid;
  e.stack = stack;
  e.levels = levels;
  e.stepCount = 0;
  e.extremesStarted = 0;
  // Each decimal digit selects its own kind of output. Code 1325 gives units 5, tens 2, hundreds 3
  // and thousands 1; hundreds 1 asks for the minimum, 2 for the maximum and 3 for both. Digits
  // above the thousands are ignored.
  e.unitsDigit = writeCode % 10;
  e.tensDigit = (writeCode % 100) / 10;
  const int hundreds = (writeCode % 1000) / 100;
  e.thousandsDigit = (writeCode % 10000) / 1000;
  e.minimumFlag = (hundreds == 1 || hundreds == 3) ? 1 : 0;
  e.maximumFlag = (hundreds == 2 || hundreds == 3) ? 1 : 0;
  e.firstRow = firstRow;
  e.lastRow = lastRow;
  // Allocates only the rows of this registration, while the row table covers nrows, so the grid is
  // still indexed by global row number. The output name starts as the file name.
  auto aggregate = [&](double**& target, std::string& name) {
    target = matrix(firstRow, lastRow, 1, ncols, nrows);
    name = e.fileName;
  };
  if (e.tensDigit != 0) aggregate(e.aggregateGrid, e.aggregateFileName);
  if (e.minimumFlag) aggregate(e.minimumGrid, e.minimumFileName);
  if (e.maximumFlag) aggregate(e.maximumGrid, e.maximumFileName);
  if (e.thousandsDigit != 0) aggregate(e.vegetationGrid, e.vegetationFileName);
  // With all four digits 0 nothing is written, so the names are not examined and both discarded
  // flags stay false.
  const bool output = e.unitsDigit != 0 || e.tensDigit != 0 || hundreds != 0 || e.thousandsDigit != 0;
  auto discarded = [&](const std::string& name) { return output && DiscardedOutputName(name); };
  e.baseFileDiscarded = discarded(e.baseFileName);
  e.fileDiscarded = discarded(e.fileName);
  // Units digit 8 writes the ".filled" copy of the grid as registered.
  if (e.unitsDigit == 8) AggregateGrid(index, 1, false);
}

// Frees every aggregation grid the entry holds, whatever its digits say now: a re-registration with
// another write code must not lose the grids of the earlier one.
void modelobject::ReleaseAggregates(GridEntry& e) {
  // FreeMatrix needs the row range the grids were allocated with, so the release must run before
  // RegisterGrid stores new values in firstRow and lastRow. Setting the pointer to null lets a
  // second call pass without freeing twice.
  auto release = [&](double**& g, std::string* name) {
    if (g) FreeMatrix(g, e.firstRow, e.lastRow, 1, ncols);
    g = nullptr;
    if (name) name->clear();
  };
  release(e.aggregateGrid, &e.aggregateFileName);
  release(e.minimumGrid, &e.minimumFileName);
  release(e.maximumGrid, &e.maximumFileName);
  release(e.vegetationGrid, &e.vegetationFileName);
  release(e.meanCountGrid, nullptr);
}

// Frees the aggregation grids but only forgets the registered grid and stack, whose memory remains
// with whoever allocated it. The cleared names make the entry free for FreeGridIndex. An index
// outside 0..kRegistryFull is ignored.
void modelobject::UnregisterGrid(int index) {
  if (index < 0 || index > kRegistryFull) return;
  GridEntry& e = registry[index];
  e.fileName.clear();
  e.gridName.clear();
  e.unitsDigit = 0;
  e.levels = 0;
  e.stepCount = 0;
  e.grid = nullptr;
  e.stack = nullptr;
  ReleaseAggregates(e);
  if (e.baseFileNameOwned == 1) {
    e.baseFileName.clear();
    e.baseFileNameOwned = 0;
  }
}

// ---------------------------------------------------------------- small services

void modelobject::ResetStatistic(double threshold) {
  // Must run before a new series of values. The zero weight sum is also what tells
  // AccumulateStatistic that the next valid value starts the minimum and maximum.
  statThreshold = threshold;
  statWeightSum = statMinimum = statMaximum = statWeightedSum = statWeightedSquares = 0;
}

void modelobject::AddToStatistic(double value, double weight) { AccumulateStatistic(value, weight); }

// When no value was counted, the minimum and maximum read 0 while the mean and the deviation are
// kNodata, so the weight sum should be looked at first.
void modelobject::GetStatistic(double* weightSum, double* minimum, double* maximum, double* weightedSum,
                               double* mean, double* standardDeviation) {
  *weightSum = statWeightSum;
  *minimum = statMinimum;
  *maximum = statMaximum;
  *weightedSum = statWeightedSum;
  *mean = statWeightSum > 0 ? statWeightedSum / statWeightSum : kNodata;
  *standardDeviation = kNodata;
  // Weighted sample variance from the running sums. Values 2, 4 and 6 with weight 1 give sums 12
  // and 56, so (56 - 144 / 3) / 2 = 4 and a deviation of 2. A weight sum of 2 or less leaves
  // kNodata.
  if (statWeightSum > 2) {
    const double variance =
        (statWeightedSquares - statWeightedSum * statWeightedSum / statWeightSum) / (statWeightSum - 1);
    // Rounding can leave a tiny negative variance for constant values: their deviation is 0.
    *standardDeviation = variance > 0 ? std::sqrt(variance) : 0.0;
  }
}

// Equal x positions return y1, which avoids a division by zero. An x outside x1..x2 is
// extrapolated, not clamped. From (0, 10) to (4, 20), x = 1 gives 0.75 * 10 + 0.25 * 20 = 12.5.
double modelobject::LinearInterpolation(double x1, double y1, double x2, double y2, double x) {
  if (x1 == x2) return y1;
  return (x2 - x) / (x2 - x1) * y1 + (x - x1) / (x2 - x1) * y2;
}

// The answer depends on the full path, so the output directory is put in front of a copy first and
// the caller's name stays unchanged.
bool modelobject::DiscardedOutputName(const std::string& name) const {
  std::string path = name;
  PrefixPath(outputDirectory.c_str(), path);
  return DiscardedOutput(path);
}

void modelobject::PrefixPath(const char* directory, std::string& fileName) {
  // The directory must bring its own separator: "out/" and "a.grd" give "out/a.grd", but "out"
  // gives "outa.grd". An empty name becomes the directory alone.
  if (directory && *directory && (fileName.empty() || (fileName[0] != '/' && fileName[0] != '~')))
    fileName.insert(0, directory);
}

// Only the mask pointer is kept, so the grid must outlive its use.
void modelobject::SetGifGeometry(double** mask, double originX, double originY, double cellSize) {
  gifMask = mask;
  gifOriginX = originX;
  gifOriginY = originY;
  gifCellSize = cellSize;
}

// Cells where the mask holds nodata, and columns outside the active range, keep what the target
// held before. Row extents and both registered grids must exist; only the target may be null.
void modelobject::CopyGridWhereValid(int sourceIndex, int maskIndex, double** target) {
  if (!target) return;
  double** source = registry[sourceIndex].grid;
  double** mask = registry[maskIndex].grid;
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c)
      if (mask[r][c] > nodata) target[r][c] = source[r][c];
  }
}

// Rows and columns are clipped to the model extent, so a wider row range is accepted. Without a
// zone grid the active columns alone decide which cells are checked, and without row extents all
// columns count as active.
void modelobject::CheckGridValues(double** grid, long firstRow, long lastRow, const ValueRange& range, int code,
                                  const std::string& what, const std::string& fileName) {
  if (!grid) return;
  double** zone = ZoneGridEntry().grid;
  for (long r = std::max<long>(1, firstRow); r <= std::min<long>(nrows, lastRow); ++r) {
    const RowExtent e = rowExtents ? rowExtents[r] : RowExtent{1, ncols};
    for (long c = std::max<long>(1, e.first); c <= std::min<long>(ncols, e.last); ++c) {
      if (zone && !(zone[r][c] > nodata)) continue;
      const double v = grid[r][c];
      if (v == nodata || range.Contains(v)) continue;
      std::string path = fileName;
      PrefixPath(inputDirectory.c_str(), path);
      ThrowFatal(log, code, "FATAL: ", what, " in ", path, " at row ", r, ", column ", c, ": ",
                 OutOfRangeText(v, range), "!");
    }
  }
}

// Unlike CheckGridValues, nothing is checked while the zone grid is missing, because only it tells
// which cells lie in the basin.
void modelobject::RequireBasinValues(double** grid, const std::string& gridName, const std::string& fileName) {
  if (!grid || !registry) return;
  double** zone = ZoneGridEntry().grid;
  if (!zone) return;
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents ? rowExtents[r] : RowExtent{1, ncols};
    for (long c = std::max<long>(1, e.first); c <= std::min<long>(ncols, e.last); ++c) {
      if (!(zone[r][c] > nodata) || grid[r][c] != nodata) continue;
      std::string path = fileName;
      PrefixPath(inputDirectory.c_str(), path);
      ThrowFatal(log, 22, "FATAL: the grid ", gridName, " (", path, ") holds no value (nodata) inside the basin at row ",
                 r, ", column ", c, ": every cell of the basin needs one!");
    }
  }
}

// A negative level means a plain grid and leaves the level out of the text; level 0 is a real
// stack level and is named.
void modelobject::StateHoleError(const std::string& what, const std::string& fileName, long row, long column,
                                 int32_t level) {
  std::string path = fileName;
  PrefixPath(inputDirectory.c_str(), path);
  ThrowFatal(log, 71, "FATAL: ", what, " in ", path, " at row ", row, ", column ", column,
             level >= 0 ? ", level " + std::to_string(level) : std::string(),
             ": nodata inside the basin, where the run that wrote it computed a value: a state read for a warm "
             "start needs a value at every cell of the basin!");
}

// Does two jobs in one pass: a hole inside the basin ends the run, and elsewhere the file's nodata
// is rewritten in place. With a file nodata of -1 and a model nodata of -9999, an outside cell
// holding -1 becomes -9999.
void modelobject::RequireStateValues(double** grid, double*** stack, int32_t levels, long firstRow, long lastRow,
                                     double fileNodata, const std::string& what, const std::string& fileName,
                                     double** mask) {
  if (!grid && !stack) return;
  double** zone = registry ? ZoneGridEntry().grid : nullptr;
  // A grid is treated as a single level 0, so the same loop serves both; a stack has levels 0 to
  // top inclusive.
  const int32_t top = stack ? std::max(levels, 0) : 0;
  for (long r = std::max<long>(1, firstRow); r <= std::min<long>(nrows, lastRow); ++r) {
    const RowExtent e = rowExtents ? rowExtents[r] : RowExtent{1, ncols};
    // All columns are visited, not just the active ones, because cells outside the active range
    // need their nodata converted as well.
    for (long c = 1; c <= ncols; ++c) {
      // A cell of another process's region is that process's to compute.
      const bool inside = c >= e.first && c <= e.last && (!zone || zone[r][c] > nodata) &&
                          (!mask || mask[r][c] > nodata) &&
                          (!mpiRegions || mpiRegions[r][c] == double(processNumber));
      for (int32_t l = 0; l <= top; ++l) {
        double& v = stack ? stack[r][c][l] : grid[r][c];
        if (v != nodata && v != fileNodata) continue;
        if (inside) StateHoleError(what, fileName, r, c, stack ? l : -1);
        v = nodata;
      }
    }
  }
}

// Frees no grids and leaves registry entries alone; it only logs the event and forgets the control
// file path.
void modelobject::DeleteModule() {
  *log << "DEBUG: deleting module " << moduleName << "[end-entry]";
  controlFilePath.clear();
}
