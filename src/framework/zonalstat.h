// A statistics table: the mean (or sum) of a grid quantity over every zone and over all zones together,
// one tab-separated row every k model steps. Rows are collected in a buffer of at most 2 MiB and appended
// to the file in one go when the buffer is full, at a Ctrl-C flush and at the end of the run, so the file
// is open only while a batch is written.
//
// Use: construct; WriteHeader once (creates the file, enters the table in the statistics registry); every
// step ResetStep, Add per cell, WriteStep with the step's date; Flush when rows must reach the file;
// Release at the end, then delete the object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <string>
#include <vector>

#include "framework/filecodes.h"
#include "framework/zonetypes.h"

class DiagnosticsLog;

// Each table of a run writes a file of its own: the statistics tables and the other tables a run writes
// row by row (the point tables of special output). `table` claims the file `fileName` (one file however it
// is named) among the tables of `run` (the statistics registry of the run); the result is the title of the
// table of the run that holds the file already, empty when the file is `table`'s (then under `title`)
// until ReleaseTableFile(table).
std::string ClaimTableFile(const void* run, const std::string& fileName, const void* table, const std::string& title);
void ReleaseTableFile(const void* table);

class zonalstatistic {
public:
  // Rows buffered by a table with the total column only, with the budget of output::kBufferBytes (48 bytes
  // a row); the budget in use gives output::BufferBytes() / 48.
  static constexpr uint64_t kTotalOnlyRows = 43690;
  static constexpr double kNodata = -9999.0;
  // Codes of a failed construction: the buffers cannot be allocated (the memory allocation error), a code
  // of the output list names no zone (as the [output_list] codes that do not rise).
  static constexpr int kNoMemoryCode = 81;
  static constexpr int kListedCodeWithoutZoneCode = 97;

  // code = mode * 1000 + k: a row every k steps, mode choosing the columns and mean or sum over the k steps
  // (1 total/mean, 2 zones+total/mean, 3 total/sum, 4 zones+total/sum, 5 listed zones+total/mean,
  // 6 listed zones+total/sum, 7 and above total/sum). A code of 1000 or less switches the table off.
  // `zones` holds entries 0..zoneCount and is used as accumulator: each table needs its own copy.
  // `weightGrid` (may be null) is the relative cell area grid [row][column] from 1. precision = decimals
  // of the values, 99 or more for six significant digits. `fileName` is the caller's buffer of at least
  // 1201 bytes; a relative name gets `outputDirectory` put in front, also in that buffer. `list` holds
  // `listLength` zone codes from index 1, in the ascending order of the zone table. `result` is 0 on
  // success, else the code of the failure (its FATAL entry is logged): kNoMemoryCode or
  // kListedCodeWithoutZoneCode. The registry arguments are not used here.
  zonalstatistic(int& result, DiagnosticsLog* log, StatRegistryEntry* registry, int registrySize,
                 double** weightGrid, int rows, int columns, ZoneRecord* zones, int zoneCount, int code,
                 int precision, char* fileName, const char* outputDirectory, int listLength, const int* list);
  virtual ~zonalstatistic();
  zonalstatistic(const zonalstatistic&) = delete;
  zonalstatistic& operator=(const zonalstatistic&) = delete;

  // Opens the file anew for the head rows ("wt"; the rows are appended by batches later); failure: code 15.
  virtual void Open();
  // Closes the file; a close that fails is a failed write (the write error, code 18).
  virtual void Close();
  // Appends the buffered rows as one batch (output::RowBatch); a batch that fails (its open, a write, its
  // close) ends the run with the write error (code 18), the rows cut off the file again and kept for a
  // later flush.
  virtual void Flush();

  // One contribution of a cell to its zone's sums of this step. Called for every cell every step, so it is
  // inline and touches nothing but the zone record and the weight cell. A cell whose weight-grid value is
  // nodata, or that lies outside the weight grid, counts with its weight alone.
  void Add(long row, long column, long zone, double value, double weight) {
    if (on_) AddTo(zones_[zone], row, column, value, weight);
  }

  // Add for the cells of one zone from one thread: the zone's sums grow in a copy of its record, stored
  // when the adder ends, so that threads adding different zones side by side do not write into the same
  // cache lines. The sums are those of Add for the same cells in the same order.
  class ZoneAdder {
  public:
    ZoneAdder(zonalstatistic& table, long zone) : table_(table), zone_(zone) {
      if (table.on_) sums_ = table.zones_[zone];
    }
    ~ZoneAdder() {
      if (table_.on_) table_.zones_[zone_] = sums_;
    }
    ZoneAdder(const ZoneAdder&) = delete;
    ZoneAdder& operator=(const ZoneAdder&) = delete;
    void Add(long row, long column, double value, double weight) {
      if (table_.on_) table_.AddTo(sums_, row, column, value, weight);
    }

  private:
    zonalstatistic& table_;
    long zone_;
    ZoneRecord sums_{};
  };

  // Starts a step: clears the step sums of every zone.
  virtual void ResetStep();
  // Closes a step; every k-th step buffers a row with this date. The flag is accepted for the callers that
  // pass one and has no effect.
  virtual void WriteStep(long year, long month, long day, long hour, int flag = 1);
  // Creates (replaces) the file with its three header rows and enters the table in the first free entry
  // among the first `registrySize` of `registry`. Returns that index, -1 when the registry is full or the
  // table is off.
  virtual int WriteHeader(const char* statisticName, const char* moduleName, StatRegistryEntry* registry,
                          int registrySize);
  // Writes pending rows and frees every buffer; afterwards the table does nothing any more.
  virtual void Release();

  int32_t constructed = 0;  // 1 after a successful construction (also for a table that is off)

  // The weights are signed amounts of water (out less in) and each mean is the concentration of the net
  // water, S / W, of whatever sign; where no water passed on balance (W = 0) it is nodata.
  void SetSignedWeights() { signedWeights_ = true; }

  bool IsOn() const { return on_; }
  int Mode() const { return mode_; }
  int Interval() const { return k_; }
  int Precision() const { return precision_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t BufferedRows() const { return rowsBuffered_; }
  const std::string& FileName() const { return fileName_; }
  // The table's own registry block (date of the latest row, column count, shared arrays).
  const StatRegistryEntry& RegistryBlock() const { return block_; }

protected:
  bool MeanMode() const { return mode_ == 1 || mode_ == 2 || mode_ == 5; }
  bool ZoneColumns() const { return mode_ == 2 || mode_ == 4; }
  bool ListedColumns() const { return mode_ == 5 || mode_ == 6; }
  // Calls f(column, zone entry) for every zone column in column order (columns from 1): each zone (modes 2
  // and 4) or each listed zone in list order (modes 5 and 6); none in the other modes. Head rows, rows and
  // the goodness of fit all take their columns from here, so they cannot disagree.
  template <class F>
  void ForEachZoneColumn(F&& f) const {
    if (ZoneColumns())
      for (int z = 1; z <= zoneCount_; ++z) f(uint64_t(z), z);
    else if (ListedColumns())
      for (int j = 1; j <= listedUsed_; ++j) f(uint64_t(j), listMap_[size_t(j)]);
  }
  double* RowValues(uint64_t row) { return &values_[row * rowStride_]; }
  // The three head rows onto `text`, with the registry arrays behind them: the zone codes, the title
  // "<statistic>_submodel:<module>" (also the table's name) and `value(z)` of every column's zone entry z.
  // With `totalColumn` the rows end with the total ("tot_average", 1.0000), else with the line end.
  // Returns the number of zone columns.
  template <class Value>
  uint64_t HeadRows(std::string& text, const char* statisticName, const char* moduleName, Value&& value,
                    bool totalColumn) {
    char buf[400];
    uint64_t columns = 0;
    text += "YY\tMM\tDD\tHH";
    ForEachZoneColumn([&](uint64_t j, int z) {
      const double code = zones_[z].code;
      std::snprintf(buf, sizeof buf, "\t\"%.0lf\"", code);
      text += buf;
      latest_[j] = second_[j] = 0.0;
      codes_[j] = code > 0.0 ? static_cast<uint64_t>(code) : 0;
      columns = j;
    });
    text += totalColumn ? "\ttot_average\n" : "\n";
    const std::string title =
        std::string(statisticName ? statisticName : "") + "_submodel:" + (moduleName ? moduleName : "");
    std::snprintf(name_.data(), name_.size(), "%s", title.c_str());
    text += title;
    text += "\n--\t--\t--\t--";
    ForEachZoneColumn([&](uint64_t j, int z) {
      areas_[j] = value(z);
      std::snprintf(buf, sizeof buf, "\t%.7lf", areas_[j]);
      text += buf;
    });
    if (totalColumn) {
      const uint64_t total = columns + 1;
      latest_[total] = second_[total] = 0.0;
      codes_[total] = 0;
      areas_[total] = 1.0;
      text += "\t1.0000";
    }
    text += '\n';
    return columns;
  }
  // Adds the running sums of the earlier steps of the interval to zones first..n.
  void AddRunningSums(int first);
  void KeepRunningSums();
  void ClearRunningSums();
  // A zone's mean S / W, 0 without contributions, nodata when its contributions all weigh 0.
  double ZoneMean(const ZoneRecord& zone) const;
  // Starts a due row with its date, a full buffer making room first; the columns are filled by the caller.
  void BeginRow(long year, long month, long day, long hour);
  // After a due row: clear the interval's sums.
  void EndRow();
  // Appends the first `rows` buffered rows; the others move to the front (`keepRest`) or are dropped.
  void WriteRows(uint64_t rows, bool keepRest);
  // The head rows: bytes to the open file; a short write closes the file and ends the run with code 18.
  void WriteBytes(const char* data, size_t size);
  // fflush + Close, where a failed fflush is a write error.
  void FinishFile();
  // The file closed (what was appended since Open("a...") cut off again) and the run ended with the write
  // error.
  [[noreturn]] void WriteError();
  // Empties every registry entry that still points at `latest` (the arrays are about to be freed).
  void Unregister(const double* latest);
  // The table's claim on its file among the tables of a run (those writing their headers into one
  // `registry`): a file that another table of the run already writes ends the run with
  // kRefusedFileCode, naming both, before anything is written; one table's rows would replace or mix
  // with the other's. Released with the table.
  void ClaimFile(const StatRegistryEntry* registry, const char* statisticName, const char* moduleName);
  void ReleaseFileClaim();
  // One cell's contribution to the sums `e` of its zone (the record itself or an adder's copy).
  void AddTo(ZoneRecord& e, long row, long column, double value, double weight) const {
    e.areaSum += weight;  // C
    if (weightGrid_ && row >= 1 && row <= rows_ && column >= 1 && column <= columns_) {
      const double g = weightGrid_[row][column];
      if (g > kNodata) {
        e.areaSum2 += g * weight;           // W
        e.cellCount += value * g * weight;  // S
        return;
      }
    }
    e.areaSum2 += weight;
    e.cellCount += value * weight;
  }

  struct RowDate {
    int64_t year, month, day, hour;
    uint64_t step;  // output::StepTag of the row
  };
  // A zeroed array from calloc: its pages take memory only once a row is written into them, so a buffer
  // sized for thousands of rows costs a short run only the rows it holds.
  template <class T>
  class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>, "all-zero bytes must be a value of T");

  public:
    ZeroedArray() = default;
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() { std::free(p_); }
    void Allocate(size_t n) {
      std::free(p_);
      p_ = static_cast<T*>(std::calloc(n ? n : 1, sizeof(T)));
      if (!p_) throw std::bad_alloc();
    }
    void Release() {
      std::free(p_);
      p_ = nullptr;
    }
    T& operator[](size_t i) { return p_[i]; }
    const T& operator[](size_t i) const { return p_[i]; }

  private:
    T* p_ = nullptr;
  };

  DiagnosticsLog* log_ = nullptr;
  ZoneRecord* zones_ = nullptr;
  ZeroedArray<RowDate> rowDates_;  // capacity + 1, used from 1
  ZeroedArray<double> values_;     // (capacity + 1) rows of c + 2 values, columns from 1
  uint64_t rowStride_ = 0;         // c + 2
  StatRegistryEntry block_;        // copied into the registry by WriteHeader
  std::vector<double> latest_, second_, areas_;
  std::vector<uint64_t> codes_;
  std::vector<char> name_;  // 1200 bytes
  uint64_t capacity_ = 0, rowsBuffered_ = 0, columnsInRow_ = 0;
  double** weightGrid_ = nullptr;
  int32_t rows_ = 0, columns_ = 0;
  double nodata_ = -9999.0;
  int32_t zoneCount_ = 0, precision_ = 0;
  bool on_ = false;
  int32_t mode_ = -1, k_ = 0, listedUsed_ = 0;
  uint64_t zoneColumnCount_ = 0;  // c
  const int* list_ = nullptr;     // codes from index 1
  std::string fileName_;
  std::string outputDirectory_;
  std::FILE* file_ = nullptr;
  bool writeFailed_ = false;  // the write error of the file is reported
  double latestZoneMean_ = 0.0;
  bool signedWeights_ = false;
  int32_t stepsSinceRow_ = 0;
  std::vector<double> runS_, runC_, runW_;  // n + 1 each when k >= 2
  std::vector<int32_t> listMap_;            // entry index of every listed zone, from 1
  StatRegistryEntry* registry_ = nullptr;   // where the header entered the table
  int registrySize_ = 0;
};
