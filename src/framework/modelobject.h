// Base of every model object: name and log, the control file and its reading, the model extent, the
// dates of the run, the shared grid registry, a running statistic and small grid services. The grid and
// stack files and the output by write code are members too (gridfile.cpp, writecode.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "framework/exchangegrids.h"
#include "framework/formednames.h"
#include "framework/memhandl.h"
#include "framework/valuerange.h"

struct ZoneRecord;
struct SoilTableEntry;
class LanduseTableEntry;
struct MultilayerLanduseEntry;
struct IrrigationTableEntry;

inline constexpr double kNodata = -9999.0;

// Registry size: entries 0..1000, of which 1..999 hold grids; 0 means "not found" and registering at
// 1000 means the registry is full.
inline constexpr int kRegistrySize = 1001;
inline constexpr int kRegistryFull = 1000;

// Control-file lines, names and paths are limited to this many characters.
inline constexpr size_t kMaxLine = 1200;

// First and last active column of a row; a row without active cells has last < 1.
struct RowExtent {
  int32_t first = 1;
  int32_t last = 0;
};

// One entry of the grid registry. An entry without file name and grid name is free.
struct GridEntry {
  double** grid = nullptr;
  double** aggregateGrid = nullptr;  // sum or mean over the period of the tens digit
  double** minimumGrid = nullptr;
  double** maximumGrid = nullptr;
  double*** stack = nullptr;
  int32_t levels = 0;  // number of stack levels L (the stack holds L + 1 values per cell); 1 for a grid
  std::string fileName;
  std::string aggregateFileName;
  std::string minimumFileName;
  std::string maximumFileName;
  std::string gridName;  // the lookup key
  int32_t unitsDigit = 0;  // before registration the set-up keeps the whole write code here
  int32_t tensDigit = 0;
  int32_t minimumFlag = 0;
  int32_t maximumFlag = 0;
  int32_t extremesStarted = 0;
  int32_t fillCode = 0;
  int32_t stackValuesFlag = 0;
  double stepCount = 0;
  int32_t thousandsDigit = 0;
  double** vegetationGrid = nullptr;
  std::string vegetationFileName;
  int32_t vegetationEndFlag = 0;
  int32_t vegetationStartFlag = 0;
  double** vegetationStartGrid = nullptr;
  double** vegetationStopGrid = nullptr;
  double** vegetationCountGrid = nullptr;
  // Periodic re-reading of set-up grids.
  int32_t periodicityCount = 0;
  int32_t periodCounter = 0;
  int32_t periodicityStep = 0;
  int32_t stepCounter = 0;
  int32_t lastWatchedDate = 0;
  std::string periodicityUnit;
  std::string periodicFileName;
  bool persistent = false;
  bool rereadActive = false;
  double** savedCopy = nullptr;
  int32_t persistenceSteps = 0;
  int32_t stepsSinceReread = 0;
  double defaultValue = 0;
  std::string baseFileName;
  int32_t statisticsCode = 0;
  std::string statisticsFileName;
  void* statisticsZoneTable = nullptr;  // owned by the set-up's grid statistics
  void* statisticsTable = nullptr;
  double** statisticsZoneGrid = nullptr;
  void* statisticsCodeMap = nullptr;
  int32_t readCode = 0;
  int32_t baseFileNameOwned = 0;
  int64_t sameDateWriteCount = 0;
  int64_t lastWriteYear = 0, lastWriteMonth = 0, lastWriteDay = 0, lastWriteHour = 0;
  int64_t firstRow = 0, lastRow = 0;
  // Values counted per cell in the current period of a mean (tens digits 5 to 8), kept only once a
  // nodata value was met at a valid cell: until then every valid cell counts every step.
  double** meanCountGrid = nullptr;
  // Whether the base file name, and the file name the stack, aggregate, extreme and vegetation-period
  // names are formed from, are discarded (led to /dev/null as the set-up registered the grid,
  // DiscardedOutput): every name formed from such a name is the name itself then, so that nothing is made
  // beside it in /dev. Decided once, at registration: the claims of the set-up and every write of the run
  // follow the same answer, whatever the name leads to later.
  bool baseFileDiscarded = false;
  bool fileDiscarded = false;
};

// The registry as the application allocates it: entries 1..1000 start with levels 1, step count 1,
// read code 1, periodicity count and period counter -1 and persistent set.
std::vector<GridEntry> MakeGridRegistry();

// Integers of the control file and the tables: read the way scanf "%d" reads them (white space skipped,
// an optional sign, the digits; the rest stays in the file), with base prefixes as "%i" when anyBase is
// set, but a value outside lo..hi is reported instead of being cut or wrapped (the plain form still hands
// it out, the nearest 64-bit number for digits beyond, for the message that refuses it).
enum class IntegerScan { Read, Missing, OutOfRange };
IntegerScan ScanInteger(FILE* file, long long lo, long long hi, long long& value, bool anyBase = false);
template <class T>
IntegerScan ScanInteger(FILE* file, T& value, bool anyBase = false) {
  long long v = 0;
  const IntegerScan r = ScanInteger(file, (long long)std::numeric_limits<T>::min(),
                                    (long long)std::numeric_limits<T>::max(), v, anyBase);
  if (r == IntegerScan::Read) value = T(v);
  return r;
}
// The same for a number inside a text (what sscanf "%d" reads): `text` moves past the number's digits, also
// when the value is out of range, and stays where it was when no number starts there.
IntegerScan ScanInteger(const char*& text, long long lo, long long hi, long long& value);
template <class T>
IntegerScan ScanInteger(const char*& text, T& value) {
  long long v = 0;
  const IntegerScan r =
      ScanInteger(text, (long long)std::numeric_limits<T>::min(), (long long)std::numeric_limits<T>::max(), v);
  if (r == IntegerScan::Read) value = T(v);
  return r;
}

// Real numbers of the control file, the tables and the state files: read the way scanf "%lf" reads them
// (white space skipped, the rest stays in the file), but a value that is no finite number ("nan", "inf",
// "1e999", which reads as infinity) is reported instead of being used. `value` gets the number that was
// read, finite or not (for the message); it is untouched when none was.
enum class RealScan { Read, Missing, NotFinite };
RealScan ScanReal(FILE* file, double& value);
// The same for a number inside a text (what sscanf "%lf" reads): `text` moves past the number, also when
// it is no finite number, and stays where it was when no number starts there.
RealScan ScanReal(const char*& text, double& value);

// The frame of a run that every model object holds and the set-up hands on: the model extent, the zone
// table, the dates of the run, the shared tables, the grid output modes and directories, the report
// interval and the stamp shift of the meteorological data. A model object takes it whole from its
// settings (one assignment), so that a setting of the frame is declared here and nowhere else.
struct RunFrame {
  int32_t reportInterval = 0;  // hours between progress messages
  double minToIntEnd = 0;      // minutes between the hour stamp of the data and the end of the step

  // Model extent, from the zone grid header.
  int32_t ncols = 0, nrows = 0;
  int32_t firstRowOfProcess = 0, lastRowOfProcess = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 0, nodata = kNodata;

  // Zone data, not owned.
  ZoneRecord* zoneTable = nullptr;
  int32_t* zoneCodeMap = nullptr;  // code 0..32767 -> zone index, 0 for an absent code
  RowExtent* rowExtents = nullptr;  // indexed by row
  int32_t zoneCount = 0;
  int32_t largestZoneCode = 0;

  // Start and end of the run.
  int64_t startHour = 0, startDay = 0, startMonth = 0, startYear = 0;
  int64_t endHour = 0, endDay = 0, endMonth = 0, endYear = 0;

  // Shared tables, not owned: arrays of count + 1 entries (entry 0 holds count in its code).
  MultilayerLanduseEntry* multilayerLanduseTable = nullptr;
  LanduseTableEntry* landuseTable = nullptr;
  SoilTableEntry* soilTable = nullptr;

  bool writeAsciiGrids = false;
  bool writeDoubleGrids = false;
  std::string inputDirectory;
  std::string outputDirectory;
};

class modelobject : public memory_handling, public RunFrame {
public:
  modelobject(DiagnosticsLog* log, const char* controlFilePath, int ignored, bool writeAsciiGrids,
              bool writeDoubleGrids, const char* inputDirectory, const char* outputDirectory,
              void* rowRanges1 = nullptr, void* rowRanges2 = nullptr, void* rowRanges3 = nullptr,
              int spinUpSwitch = 0, void* responseUnits = nullptr);
  // A constructor that ends with a code after opening the control file (a derived object whose base part
  // threw is never destroyed as itself) leaves it to this destructor.
  ~modelobject() override { DropControlFile(); }

  virtual void WriteModuleLog(int ignored, const char* text);
  virtual void SetEndDate(int64_t year, int64_t month, int64_t day, int64_t hour);
  virtual void SetReportInterval(int32_t hours) { reportInterval = hours; }
  virtual int32_t GetReportInterval() { return reportInterval; }
  virtual double GetMinToIntEnd() { return minToIntEndHours; }

  // Registry lookups; 0 means not found. A grid that FindGrid* must find and does not ends the run (code
  // 33); for a name declared with the sub-model that registers it, an entry before says which one.
  virtual int LookupGrid(RegistryGridName name, bool byFileName);
  virtual int FindGrid(RegistryGridName name);
  virtual int FindGridOf3(RegistryGridName name1, RegistryGridName name2, RegistryGridName name3);
  virtual int FindGridOf4(RegistryGridName name1, RegistryGridName name2, RegistryGridName name3,
                          RegistryGridName name4);
  // The index of the grid registered under the name, searched as FindGrid searches: every entry (0: none).
  int RegisteredIndex(RegistryGridName name) const;
  // The grid registered under the name: Bind ends the run without one (FindGrid), BindIfPresent gives null.
  double** Bind(RegistryGridName name) { return registry[FindGrid(name)].grid; }
  double** BindIfPresent(RegistryGridName name) const {
    const int i = RegisteredIndex(name);
    return i ? registry[i].grid : nullptr;
  }
  // The water input of a model (grids::WaterInputOf): the first of its grids that is registered; none ends the
  // run (code 33).
  int FindWaterInput(grids::WaterTaker taker, bool interceptionFirst);
  // The concentration grid of tracer `tracer` in the water registered at `waterIndex`
  // (grids::TracerSourcesOf), and in the water input FindWaterInput chooses; none ends the run (code 33).
  int FindWaterTracer(int waterIndex, int tracer);
  int FindWaterInputTracer(grids::WaterTaker taker, bool interceptionFirst, int tracer) {
    return FindWaterTracer(FindWaterInput(taker, interceptionFirst), tracer);
  }
  // First free entry from index 1 upwards (at most 999); kRegistryFull when none is free.
  int FreeGridIndex() const;

  // Control-file reading. Each reader opens `controlFile`, seeks its section and reads on from there.
  // The one way to open and close it: OpenControlFile (a handle still open is closed first, so every reader
  // starts from the beginning of the file), CloseControlFile once the reading succeeded, DropControlFile on
  // the way out of a failure (the failure's own code is what the run reports), or a ControlFileScope.
  // Opening fails with `openFailure` + the path and `code` (28 unless the reader has its own).
  void OpenControlFile(const char* openFailure = "FATAL: error opening ", int code = 28);
  // Nothing when none is open; a failed close ends the run with `before` + the path + `after`, code 11.
  void CloseControlFile(const char* before = "FATAL: error closing ", const std::string& after = "");
  void DropControlFile() noexcept;
  [[noreturn]] virtual void ControlFileError(const std::string& what, const std::string& detail);
  // A control-file value that was read but does not fit its type (code 17).
  [[noreturn]] void ControlFileRangeError(const std::string& what, const std::string& detail, long long lo,
                                          long long hi);
  // A real value of a section that is no finite number or lies outside its physical range (code 17 unless
  // the reader has its own): "FATAL: error in control file, " what "; " detail "value -0.5 out of range [0..1]!".
  [[noreturn]] void ControlFileValueError(const std::string& what, const std::string& detail, double value,
                                          const ValueRange& range, int code = 17);
  // The check of a value that was read: outside `range` (no range holds NaN or an infinity) it is the error
  // above with the module name as its detail.
  void CheckControlValue(double value, const ValueRange& range, const std::string& what);
  // One whole number read as scanf "%d" reads it: a missing one is ControlFileError(what, detail), one
  // that does not fit T the range error.
  template <class T>
  void ReadInteger(FILE* file, T& value, const std::string& what, const std::string& detail) {
    const IntegerScan r = ScanInteger(file, value);
    if (r == IntegerScan::OutOfRange)
      ControlFileRangeError(what, detail, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (r != IntegerScan::Read) ControlFileError(what, detail);
  }
  // A count or a step length (s) that sets how often a loop runs, checked where it is read: outside lo..hi
  // (a NaN included) the run ends with `code` and an entry naming `what`, the value and its range. Without
  // such a bound a typing error ("0.001" seconds, 2000000000 sub-steps) keeps the run busy for ever.
  template <class T>
  void RequireLoopBound(const std::string& what, T value, T lo, T hi, int code, const char* unit = "") {
    if (value >= lo && value <= hi) return;
    if (hi == std::numeric_limits<T>::max() || hi == std::numeric_limits<T>::infinity())
      ThrowFatal(log, code, "FATAL: error in control file, ", what, " is ", value, "; it must be at least ", lo, unit,
                 "!");
    ThrowFatal(log, code, "FATAL: error in control file, ", what, " is ", value, "; it must be ", lo, " to ", hi, unit,
               "!");
  }
  // "FATAL: write error <file>" (18), with the system's own reason for the failure ("No space left on
  // device") after a colon when it is known; the file is named, the code is the run's exit status.
  [[noreturn]] virtual void WriteError(const std::string& what);
  [[noreturn]] virtual void ReadError(const std::string& what, int code);
  [[noreturn]] void WriteError(const std::string& what, const std::string& reason);
  // The same entry of a read followed by the system's own reason.
  [[noreturn]] void ReadError(const std::string& what, int code, const std::string& reason);
  virtual bool SeekKeyword(const char* keyword, bool reportMissing);
  // One value per call, by scanf rules (white space and line ends before it are skipped); the rest of
  // its line goes to `rest` (lineRest when null). A missing value ends the run with code 17, and so does
  // a whole number that does not fit its type and a real one that is no finite number or lies outside
  // `range` (ControlFileValueError with the label and the module name).
  int ReadValue(FILE* file, const char* format, int32_t* target, const char* label, char* rest = nullptr);
  int ReadValue(FILE* file, const char* format, int64_t* target, const char* label, char* rest = nullptr);
  int ReadValue(FILE* file, const char* format, double* target, const char* label, char* rest = nullptr);
  int ReadValue(FILE* file, const char* format, double* target, const char* label, const ValueRange& range,
                char* rest = nullptr);
  // A text token of at most kMaxLine - 1 characters; a longer one is a control-file error.
  int ReadValue(FILE* file, const char* format, std::string* target, const char* label, char* rest = nullptr);
  int ReadTwoValues(FILE* file, const char* format, double* first, double* second, const char* label,
                    char* rest = nullptr);
  int ReadTwoValues(FILE* file, const char* format, int32_t* first, int32_t* second, const char* label,
                    char* rest = nullptr);
  // A name and a whole number on one line of the control file (a statistics file and its write code). The
  // code stands alone: "2x01" is no write code, as a word is none.
  void ReadNameAndCode(const char* label, std::string& name, int32_t& code);

  // A line that names a statistics table: its file name, then its write code, a whole number from 0 to
  // 2147483647 that stands alone; what follows is comment.
  struct TableLine {
    std::string name;
    int32_t code = 0;
  };
  // Whether `line` is such a line (its name and code in `table` when it is).
  static bool ParseTableLine(const std::string& line, TableLine& table);
  // The optional table lines that end a section: every line from here to the next section (blank lines
  // aside) must be a table line, at most `most` of them. Anything else ends the run with `code`, naming the
  // section, the line and `after`, the lines they follow. The file is left at the start of the next
  // section.
  std::vector<TableLine> ReadOptionalTableLines(size_t most, const std::string& after, int code = 17);
  // The entry of a line that is no table line where one may stand, or one too many (`code`).
  [[noreturn]] void OptionalTableLineError(const std::string& line, const std::string& after, size_t most,
                                           bool tooMany, int code);
  // After a list whose length a count gave (the control file at the start of the line after its last
  // entry): the first line from here to the next section, blank lines aside, when `isEntry` takes it for
  // one more entry, is said in one WARNING naming `list`, the line and the count: a count one short would
  // leave that entry unread without a word. `entries` names the list's entries ("grids"). The file stays
  // where it was.
  void WarnEntryAfterCount(const std::string& list, long count, const char* entries,
                           const std::function<bool(const std::vector<std::string>& words)>& isEntry);

  // Running statistic of values above threshold + 1.
  virtual void ResetStatistic(double threshold);
  virtual void AddToStatistic(double value, double weight);
  // The body of AddToStatistic, inline for the writers' per-cell loops.
  void AccumulateStatistic(double value, double weight) {
    if (!(value > statThreshold + 1)) return;
    const bool first = statWeightSum == 0;
    statWeightSum += weight;
    statWeightedSum += value * weight;
    statWeightedSquares += value * value * weight;
    // Extremes are those of the valid values whatever their weights, so the first valid value starts them.
    if (first) {
      statMinimum = statMaximum = value;
    } else if (value < statMinimum) {
      statMinimum = value;
    } else if (value > statMaximum) {
      statMaximum = value;
    }
  }
  virtual void GetStatistic(double* weightSum, double* minimum, double* maximum, double* weightedSum,
                            double* mean, double* standardDeviation);

  // Grid and stack files (gridfile.cpp). Names are prefixed with the input directory (readers) or the
  // output directory (writers). ReadGrid stores the grid through `grid` when it allocates it (the caller
  // frees it with FreeMatrix(grid, first row, last row, 1, ncols)); nodata mode 1 or 2 fills nodata
  // cells inside the catchment with the replacement value or, with fillHoles in mode 1, the nearest
  // valid value. ReadStack always allocates and returns the number of levels L (L + 1 values per cell).
  virtual int32_t ReadStack(const std::string& fileName, double**** stack, bool wholeGrid);
  virtual void ReadGrid(const std::string& fileName, double*** grid, int32_t nodataMode, bool allocate,
                        bool verbose, double replacementValue, bool fillHoles, bool wholeGrid, bool haloRows);
  virtual void WriteStack(const std::string& fileName, double*** stack, int32_t levels, bool ascii,
                          bool binaryDouble);
  virtual void WriteGrid(const std::string& fileName, double** grid, bool ascii, bool binaryDouble);
  // As WriteGrid, after setting the cells outside each row's active columns to nodata in `grid`.
  virtual void WriteMaskedGrid(const std::string& fileName, double** grid, bool ascii, bool binaryDouble);

  // Output by write code (writecode.cpp), dated with the current date of the object: the instantaneous
  // output of a registered stack, and one step of accumulation and output of a registered grid (region
  // flag 1: only cells of this process's region take part; no period output: sums, means, minima and
  // maxima accumulate but are not written).
  virtual void WriteRegisteredStack(int32_t index);
  virtual void AggregateGrid(int32_t index, int32_t regionFlag, bool noPeriodOutput);

  // The grid is registered under a name of the catalogue (exchangegrids.h) or one a user gave, as looked up:
  // a bare literal does not compile here either.
  virtual void RegisterGrid(int index, const char* fileName, double** grid, double*** stack, int32_t levels,
                            RegistryGridName gridName, int32_t writeCode, int64_t firstRow, int64_t lastRow);
  virtual void UnregisterGrid(int index);
  void ReleaseAggregates(GridEntry& entry);
  virtual double LinearInterpolation(double x1, double y1, double x2, double y2, double x);
  virtual void SetInitFlag(int32_t flag) { initFlag = flag; }
  virtual void DeleteModule();

  // Puts the directory in front of a relative name (not beginning with '/' or '~'); nothing is
  // inserted between them. The name is never cut: a cut name would be the name of another file.
  static void PrefixPath(const char* directory, std::string& fileName);
  // Whether the output `name` (as given, without the output directory) is discarded (DiscardedOutput): a
  // name formed from it (a companion table's, the start heads', the grids beside a state file) is then
  // `name` itself, so that every name formed from a name of /dev/null goes there too and nothing is made
  // beside it in /dev.
  bool DiscardedOutputName(const std::string& name) const;
  // A grid a model keeps across runs beside its block of the state file (a value per cell has no place in
  // the text blocks): named by the state file's name, "_" and the grid's name, written into the output
  // directory in the run's grid format, read back from the input directory into the registered rows of
  // `grid`. ReadStateGrid is false, with `path` the file looked for, when there is no such file; a folder, a
  // FIFO, a socket or a device under the name ends the run with kRefusedFileCode, and a nodata cell inside the
  // basin ends it too (RequireStateValues). Beside a state file given /dev/null (`discarded`) the grid's
  // name is the state file's: discarded with it.
  static std::string StateGridFileName(const std::string& stateFileName, const char* gridName, bool discarded);
  // The name a grid beside the state file is claimed and written under, as the set-up found the state file
  // in the output directory (DiscardedOutput).
  std::string WrittenStateGridName(const std::string& stateFileName, const char* gridName) const;
  // Writes a model's text block of the state file (`append`: behind the blocks written before it). A file
  // that cannot be opened, written or closed ends the run with a write error (18) that gives the system's
  // reason; the file is left as it is, since it may hold the blocks of other models.
  void WriteStateBlock(const std::string& name, bool append, const std::string& text);
  void WriteStateGrid(const std::string& stateFileName, const char* gridName, double** grid);
  // The grid WriteStateGrid will write at the end of the run, claimed as an output of it now.
  void ClaimStateGrid(const std::string& stateFileName, const char* gridName);
  bool ReadStateGrid(const std::string& stateFileName, const char* gridName, double** grid, std::string& path);
  void SetGifGeometry(double** mask, double originX, double originY, double cellSize);
  // The values of a grid a model reads, checked once at set-up: at every cell of the basin (zone value
  // valid, in its row's active columns) of rows firstRow..lastRow a value that is not nodata must lie in
  // `range`, else "FATAL: " what " in " file " at row r, column c: value ... out of range ...!" and `code`,
  // for the first such cell in row order; the file is named as the grid reader found it, under the input
  // directory.
  void CheckGridValues(double** grid, long firstRow, long lastRow, const ValueRange& range, int code,
                       const std::string& what, const std::string& fileName);
  // A grid that every cell of the basin reads (a grid derived from the elevation model, or given in its
  // place) holds a value at each of them: the first nodata cell in row order ends the run with code 22,
  // "FATAL: the grid " gridName " (" file ") holds no value (nodata) inside the basin at row r, column c...".
  void RequireBasinValues(double** grid, const std::string& gridName, const std::string& fileName);
  // A grid (or stack of `levels` levels above level 0) of the state an earlier run left, read for a warm
  // start, holds a value at every cell of the basin (valid in the zone grid, in the model's own zone grid
  // `mask` when given, in its row's active columns and in the process's region) of rows firstRow..lastRow: a
  // run computes every such cell. A cell with nodata
  // there (the model's or `fileNodata`, the file's own) ends the run with code 71, "FATAL: " what " in "
  // file " at row r, column c[, level l]: nodata inside the basin ...", for the first such cell in row
  // order. Elsewhere the file's nodata becomes the model's.
  void RequireStateValues(double** grid, double*** stack, int32_t levels, long firstRow, long lastRow,
                          double fileNodata, const std::string& what, const std::string& fileName,
                          double** mask = nullptr);
  // The entry of such a cell (code 71).
  [[noreturn]] void StateHoleError(const std::string& what, const std::string& fileName, long row, long column,
                                   int32_t level = -1);
  void CopyGridWhereValid(int sourceIndex, int maskIndex, double** target);

  // ---- members ----
  double minToIntEndHours = 0;  // minToIntEnd in hours
  char workBuffer[kMaxLine + 1] = {};
  char lineRest[kMaxLine + 1] = {};  // receives the rest of each line read from the control file
  std::string controlFilePath;
  FILE* controlFile = nullptr;  // opened and closed by the readers (OpenControlFile, CloseControlFile)

  // Running statistic.
  double statWeightSum = 0, statMinimum = 0, statMaximum = 0, statWeightedSum = 0, statWeightedSquares = 0,
         statThreshold = 0;

  double** relCellArea = nullptr;  // "RelCellArea" or null

  // GIF images read as grids: geometry and the exponential value mapping.
  double gifOriginX = 0, gifOriginY = 0, gifCellSize = 0;
  double** gifMask = nullptr;
  double gifX1 = 0, gifF1 = 0, gifX2 = 0, gifF2 = 0;
  int32_t gifThreshold = 0;

  double headerBuffer[12] = {};  // header of the last grid or stack file read or written
  double gridHeader[12] = {};

  void* regionTables = nullptr;

  // Current date of the step; the end of the run as a DateKey.
  int64_t hour = 0, day = 0, month = 0, year = 0;
  int64_t endKey = 0;

  IrrigationTableEntry* irrigationTable = nullptr;  // only for the models that irrigate or are irrigated
  GridEntry* registry = nullptr;  // the application's table of kRegistrySize entries
  // The set-up's zone grid and elevation model, at their fixed entries (grids::kZoneGridEntry, ...).
  GridEntry& ZoneGridEntry() const { return registry[grids::kZoneGridEntry]; }
  GridEntry& ElevationModelEntry() const { return registry[grids::kElevationModelEntry]; }

  double** mpiRegions = nullptr;
  double** mpiHelper = nullptr;
  int32_t processNumber = 0;
  int32_t processCount = 1;
  void* rowRanges[3] = {};
  int32_t spinUpSwitch = 0;
  void* responseUnits = nullptr;

private:
  void WriteGridFile(const std::string& fileName, double** grid, bool ascii, bool binaryDouble, bool masked);
  bool GridExtentMatches(const std::string& name, bool stack, bool floatFile);
  void ReplaceNodata(const std::string& name, double** grid, double replacementValue, int32_t nodataMode,
                     bool fillHoles, bool verbose);
  void ReadGifImage(const std::string& name, double** grid);
  // The dated name of the entry's output at the current date (formednames::Dated), with its folder.
  std::string DateStampedName(GridEntry& entry, const formednames::NameParts& name);
  void BindProcessRegions();
  void FindVegetationGrids(GridEntry& entry);
  template <class CellFunction>
  void ForValidCells(const GridEntry& entry, int32_t regionFlag, CellFunction&& valid);
  template <class T>
  int ReadOne(FILE* file, const char* format, T* target, const char* label, char* rest,
              const ValueRange& range = kAnyFinite);
  void ReadLineRest(FILE* file, char* rest);
};

// Splits text at any of the delimiter characters; a double-quoted field (when '"' is no delimiter) is
// kept whole with its quotes. Appends to `out` (not cleared) and returns its new size.
size_t SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& out,
                   bool keepEmpty);
// Whether a word of the control file is a whole number (a sign allowed), or any finite number.
bool IsWholeNumberWord(const std::string& word);
bool IsNumberWord(const std::string& word);
// Position of the first occurrence of pattern in text; 0 also when it does not occur.
int32_t FindSubstring(const std::string& text, const std::string& pattern);
// Keeps the characters start .. start + length of the buffer (length + 1 of them) when both are >= 0.
char* CutToSubstring(char* buffer, int start, int length);

// A reader that opens the control file for its own work: opened at construction, closed by Close() once
// the reading succeeded, dropped unchecked when the scope is left by an exception.
class ControlFileScope {
public:
  explicit ControlFileScope(modelobject& owner, const char* openFailure = "FATAL: error opening ", int code = 28)
      : owner_(owner) {
    owner_.OpenControlFile(openFailure, code);
  }
  ~ControlFileScope() {
    if (open_) owner_.DropControlFile();
  }
  ControlFileScope(const ControlFileScope&) = delete;
  ControlFileScope& operator=(const ControlFileScope&) = delete;

  FILE* get() const { return owner_.controlFile; }
  void Close(const char* before = "FATAL: error closing ", const std::string& after = "") {
    open_ = false;
    owner_.CloseControlFile(before, after);
  }

private:
  modelobject& owner_;
  bool open_ = true;
};
