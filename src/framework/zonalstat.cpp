#include "framework/zonalstat.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/runfiles.h"
#include "framework/signals.h"

namespace {
constexpr size_t kNameBytes = 1200;
constexpr size_t kFileNameBytes = 1201;  // the caller's buffer, 1200 characters and the terminator

// An integer as printf "%2ld" writes it: right-aligned in a field of at least two characters.
void AppendInt2(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (end - buf < 2) out += ' ';
  out.append(buf, end);
}

// A value as printf "%.*f" with `precision` decimals writes it, or as "%.6g" for a precision of 99 and
// more; std::to_chars gives the same bytes without the locale and format parsing.
void AppendValue(std::string& out, double v, int precision) {
  char buf[512];  // the longest fixed form of a double with up to 98 decimals fits
  std::to_chars_result r;
  if (precision >= 99) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  else r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision < 0 ? 6 : precision);
  if (r.ec == std::errc()) {
    out.append(buf, r.ptr);
  } else {
    const int n = std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, v);
    out.append(buf, std::min<size_t>(n, sizeof buf - 1));
  }
}
// The files the tables of the runs in this process write, each with its run (the statistics registry the
// table entered) and its table's title.
struct FileClaim {
  const void* run;
  std::string path;
  const void* table;
  std::string title;
};
std::mutex claimsMutex;
std::vector<FileClaim> claims;
}  // namespace

std::string ClaimTableFile(const void* run, const std::string& fileName, const void* table, const std::string& title) {
  // One file reached by two names ("q.sta", "./q.sta", a symlink or a hard link to it) is one file: the
  // names are compared by what they lead to on disk, now (a file made since a claim has an inode now).
  const FileIdentity file = FileIdentity::Of(fileName);
  // /dev/null (the only device a table may name) discards what any number of tables write into it.
  if (file.kind == FileIdentity::Kind::Device) return std::string();
  std::lock_guard<std::mutex> lock(claimsMutex);
  bool held = false;
  for (const FileClaim& c : claims) {
    if (c.run != run && c.table != table) continue;
    if (!(FileIdentity::Of(c.path) == file)) continue;
    if (c.table != table) return c.title;
    held = true;
  }
  if (!held) claims.push_back({run, fileName, table, title});
  return std::string();
}

void ReleaseTableFile(const void* table) {
  std::lock_guard<std::mutex> lock(claimsMutex);
  claims.erase(std::remove_if(claims.begin(), claims.end(), [&](const FileClaim& c) { return c.table == table; }),
               claims.end());
}

zonalstatistic::zonalstatistic(int& result, DiagnosticsLog* log, StatRegistryEntry* /*registry*/,
                               int /*registrySize*/, double** weightGrid, int rows, int columns, ZoneRecord* zones,
                               int zoneCount, int code, int precision, char* fileName, const char* outputDirectory,
                               int listLength, const int* list)
    : log_(log) {
  result = 0;
  if (code <= 1000) {  // switched off: every operation does nothing
    on_ = false;
    mode_ = -1;
    constructed = 1;
    return;
  }
  on_ = true;
  weightGrid_ = weightGrid;
  rows_ = rows;
  columns_ = columns;
  zones_ = zones;
  zoneCount_ = std::max(zoneCount, 0);
  precision_ = precision;
  list_ = list;
  outputDirectory_ = outputDirectory ? outputDirectory : "";
  mode_ = code / 1000;
  k_ = code % 1000;
  listedUsed_ = list ? std::clamp(listLength, 0, zoneCount_) : 0;

  // A relative name is written below the output directory, and the caller sees the name in use.
  fileName_ = fileName ? fileName : "";
  if (!outputDirectory_.empty() && !fileName_.empty() && fileName_[0] != '/' && fileName_[0] != '~') {
    fileName_ = outputDirectory_ + fileName_;
    // The table is written under the whole name; the caller's buffer takes it when it fits.
    if (fileName && fileName_.size() < kFileNameBytes) std::memcpy(fileName, fileName_.c_str(), fileName_.size() + 1);
  }

  try {
    listMap_.assign(listedUsed_ + 1, 0);
  } catch (const std::bad_alloc&) {
    if (log_) *log_ << "FATAL: no free memory in zonalstatistik::zonalstatistik " << "[end-entry]";
    result = kNoMemoryCode;
    return;
  }
  // The listed codes follow the ascending order of the zone table, so the i-th of them is not found
  // before entry i.
  for (int i = 1; i <= listedUsed_; ++i) {
    for (int z = i; z <= zoneCount_; ++z)
      if (zones_[z].code == list_[i]) {
        listMap_[i] = z;
        break;
      }
    if (listMap_[i] == 0) {
      if (log_)
        *log_ << "FATAL: \n\n ------ error ------\n\n there is a code in the output list which no zone exists for ("
              << list_[i] << ")" << "[end-entry]";
      result = kListedCodeWithoutZoneCode;
      constructed = 0;
      return;
    }
  }

  if (ZoneColumns()) zoneColumnCount_ = zoneCount_;
  else if (mode_ >= 5) zoneColumnCount_ = listedUsed_;  // modes 7 and above size for them, write none
  else zoneColumnCount_ = 0;
  // 8 bytes per value (total included) and 32 bytes of date per row within the budget.
  const uint64_t budget = output::BufferBytes();
  if (mode_ == 1 || mode_ == 3) capacity_ = std::max<uint64_t>(1, budget / 48);
  else capacity_ = std::max<uint64_t>(1, budget / ((zoneColumnCount_ + 1) * 8 + 32));
  rowStride_ = zoneColumnCount_ + 2;

  try {
    rowDates_.Allocate(capacity_ + 1);
    values_.Allocate((capacity_ + 1) * rowStride_);
    latest_.assign(rowStride_, 0.0);
    second_.assign(rowStride_, 0.0);
    areas_.assign(rowStride_, 0.0);
    codes_.assign(rowStride_, 0);
    name_.assign(kNameBytes, '\0');
    if (k_ >= 2) {
      runS_.assign(zoneCount_ + 1, 0.0);
      runC_.assign(zoneCount_ + 1, 0.0);
      runW_.assign(zoneCount_ + 1, 0.0);
    }
  } catch (const std::bad_alloc&) {
    if (log_) *log_ << "FATAL: no free memory in zonalstatistik::zonalstatistik " << "[end-entry]";
    result = kNoMemoryCode;
    return;
  }
  block_.columns = (mode_ == 1 || mode_ == 3) ? 2 : zoneColumnCount_ + 1;
  block_.latest = latest_.data();
  block_.second = second_.data();
  block_.areas = areas_.data();
  block_.name = name_.data();
  block_.codes = codes_.data();

  for (int z = 0; z <= zoneCount_; ++z) {
    zones_[z].areaSum = 0.0;
    zones_[z].cellCount = 0.0;
    zones_[z].areaSum2 = 0.0;
  }
  constructed = 1;
}

zonalstatistic::~zonalstatistic() {
  if (file_) std::fclose(file_);
  Unregister(latest_.data());
  ReleaseFileClaim();
}

void zonalstatistic::ClaimFile(const StatRegistryEntry* registry, const char* statisticName,
                               const char* moduleName) {
  const std::string title =
      std::string(statisticName ? statisticName : "") + "_submodel:" + (moduleName ? moduleName : "");
  const std::string other = ClaimTableFile(registry, fileName_, this, title);
  if (other.empty()) {
    ClaimOutputFile(fileName_, "the statistics table \"" + title + "\"");
    return;
  }
  ThrowFatal(log_, kRefusedFileCode, "FATAL: the statistics file ", fileName_, " of the table \"", title,
             "\" is written by the table \"", other, "\" already: each table of a run needs a file of its own!");
}

void zonalstatistic::ReleaseFileClaim() { ReleaseTableFile(this); }

void zonalstatistic::Open() {
  if (file_) std::fclose(file_);
  file_ = OpenOutputFile(fileName_, "wt");
  if (!file_) ThrowFatal(log_, 15, "FATAL: error opening \n", fileName_, " (", OpenFailure(), ")");
}

void zonalstatistic::Close() {
  if (!file_) return;
  const int rc = std::fclose(file_);
  const int error = errno;
  file_ = nullptr;
  // A file that cannot be closed may not hold what was written into it: a failed write like any other.
  if (rc != 0) {
    errno = error;
    WriteError();
  }
}

void zonalstatistic::WriteError() {
  const std::string reason = std::strerror(errno);
  // The head rows are the file's whole text: nothing written before them to keep.
  output::CloseCutBack(file_, -1);
  file_ = nullptr;
  DiagnosticsLog* log = writeFailed_ ? nullptr : log_;
  writeFailed_ = true;
  output::ThrowWriteError(log, fileName_, reason);
}

void zonalstatistic::WriteBytes(const char* data, size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) WriteError();
}

void zonalstatistic::FinishFile() {
  // Rows still in the stream's buffer are only safe once fflush succeeds; a full disk shows here.
  if (std::fflush(file_) != 0 || std::ferror(file_)) WriteError();
  Close();
}

void zonalstatistic::Unregister(const double* latest) {
  if (!registry_ || !latest) return;
  for (int i = 0; i < registrySize_; ++i)
    if (registry_[i].latest == latest) registry_[i] = StatRegistryEntry{};
}

void zonalstatistic::ResetStep() {
  if (!on_ || !constructed) return;
  ++stepsSinceRow_;
  for (int z = 0; z <= zoneCount_; ++z) {
    zones_[z].areaSum = 0.0;
    zones_[z].cellCount = 0.0;
    zones_[z].areaSum2 = 0.0;
  }
}

void zonalstatistic::AddRunningSums(int first) {
  if (MeanMode()) {
    for (int z = first; z <= zoneCount_; ++z) {
      zones_[z].cellCount += runS_[z];
      zones_[z].areaSum += runC_[z];
      zones_[z].areaSum2 += runW_[z];
    }
  } else {
    for (int z = first; z <= zoneCount_; ++z) zones_[z].cellCount += runS_[z];
  }
}

void zonalstatistic::KeepRunningSums() {
  for (int z = 0; z <= zoneCount_; ++z) {
    runS_[z] = zones_[z].cellCount;
    runC_[z] = zones_[z].areaSum;
    runW_[z] = zones_[z].areaSum2;
  }
}

void zonalstatistic::ClearRunningSums() {
  std::fill(runS_.begin(), runS_.end(), 0.0);
  std::fill(runC_.begin(), runC_.end(), 0.0);
  std::fill(runW_.begin(), runW_.end(), 0.0);
}

void zonalstatistic::BeginRow(long year, long month, long day, long hour) {
  // A full buffer makes room when the next row comes, not when it fills: the rows it writes are then
  // those of whole steps (the row that filled it may belong to a step a stop still ends).
  if (rowsBuffered_ >= capacity_)
    WriteRows(output::RoomRows(rowsBuffered_, [&](uint64_t i) { return rowDates_[i + 1].step; }), true);
  ++rowsBuffered_;
  rowDates_[rowsBuffered_] = RowDate{year, month, day, hour, output::StepTag()};
  block_.year = year;
  block_.month = month;
  block_.day = day;
  block_.hour = hour;
  columnsInRow_ = 0;
}

void zonalstatistic::EndRow() {
  if (k_ >= 2) ClearRunningSums();
  stepsSinceRow_ = 0;
}

// The mean S / W of a zone with contributions (C > 0), 0 without any. A weight grid that holds 0 where
// the zone's cells lie leaves W at 0: such a zone has no mean, and the table says nodata, not nan.
double zonalstatistic::ZoneMean(const ZoneRecord& e) const {
  if (signedWeights_) return e.areaSum2 != 0.0 ? e.cellCount / e.areaSum2 : nodata_;
  if (!(e.areaSum > 0.0)) return 0.0;
  return e.areaSum2 != 0.0 ? e.cellCount / e.areaSum2 : nodata_;
}

// A mean mode writes ΣS / ΣW over the k steps of a row; a sum mode carries only S over, so it writes the
// sum of S over the k steps divided by the W of the last step (the sum of the step means while the
// weights stay the same).
void zonalstatistic::WriteStep(long year, long month, long day, long hour, int /*flag*/) {
  if (!on_ || !constructed) return;
  if (k_ >= 2) AddRunningSums(0);
  const bool due = stepsSinceRow_ == k_;
  double* row = nullptr;
  if (due) {
    BeginRow(year, month, day, hour);
    row = RowValues(rowsBuffered_);
  }
  double sumS = 0.0, sumW = 0.0, sumC = 0.0;
  for (int z = 1; z <= zoneCount_; ++z) {
    const ZoneRecord& e = zones_[z];
    sumS += e.cellCount;
    sumW += e.areaSum2;
    sumC += e.areaSum;
  }
  if (zoneCount_ > 0) latestZoneMean_ = ZoneMean(zones_[zoneCount_]);
  if (due)
    ForEachZoneColumn([&](uint64_t j, int z) {
      row[j] = latest_[j] = ZoneMean(zones_[z]);
      columnsInRow_ = j;
    });
  // Contributions that all weigh 0 have no mean: nodata, as for a zone.
  const double total = signedWeights_ ? (sumW != 0.0 ? sumS / sumW : nodata_)
                       : sumW > 0.0      ? sumS / sumW
                       : sumC > 0.0 && sumW == 0.0 ? nodata_
                                                   : 0.0;
  if (k_ >= 2) KeepRunningSums();
  if (due) {
    ++columnsInRow_;
    row[columnsInRow_] = latest_[columnsInRow_] = total;
    EndRow();
  }
}

int zonalstatistic::WriteHeader(const char* statisticName, const char* moduleName, StatRegistryEntry* registry,
                                int registrySize) {
  if (!on_ || !constructed) return -1;
  ClaimFile(registry, statisticName, moduleName);
  Open();

  int index = -1;
  for (int i = 0; registry && i < registrySize; ++i) {
    if (registry[i].latest) continue;
    if (!latest_.empty()) {
      registry[i] = block_;
      registry_ = registry;
      registrySize_ = registrySize;
      index = i;
    }
    break;
  }

  std::string text;
  HeadRows(text, statisticName, moduleName, [&](int z) { return zones_[z].relArea; }, true);

  WriteBytes(text.data(), text.size());
  FinishFile();
  return index;
}

void zonalstatistic::Flush() {
  WriteRows(output::WholeStepRows(rowsBuffered_, [&](uint64_t i) { return rowDates_[i + 1].step; }), false);
}

void zonalstatistic::WriteRows(uint64_t rows, bool keepRest) {
  if (!on_ || !constructed || rowsBuffered_ == 0) return;
  if (log_) *log_ << "write " << fileName_;
  output::RowBatch batch(log_, fileName_, writeFailed_, log_ != nullptr);
  std::string out;
  constexpr size_t kChunk = 1 << 20;
  out.reserve(kChunk + 4096);
  for (uint64_t r = 1; r <= rows; ++r) {
    const RowDate& d = rowDates_[r];
    AppendInt2(out, d.year);
    out += '\t';
    AppendInt2(out, d.month);
    out += '\t';
    AppendInt2(out, d.day);
    out += '\t';
    AppendInt2(out, d.hour);
    const double* v = RowValues(r);
    for (uint64_t j = 1; j <= columnsInRow_; ++j) {
      out += '\t';
      AppendValue(out, v[j], precision_);
    }
    out += '\n';
    if (out.size() >= kChunk) {
      if (!batch.Write(out.data(), out.size())) break;
      out.clear();
    }
  }
  batch.Write(out.data(), out.size());
  batch.End();
  if (log_)
    *log_ << "(" << static_cast<long long>(rowsBuffered_ * 8 * (columnsInRow_ + 4)) << " of "
          << static_cast<long long>(output::BufferBytes()) << " buffer-bytes)" << "[end-entry]";
  output::WrittenAfterAll(log_, fileName_, writeFailed_);
  // The rows not written are those of a step still running: kept at the front to make room, else dropped
  // (a run that stopped in that step).
  if (!keepRest) rowsBuffered_ = rows;
  for (uint64_t r = rows + 1; r <= rowsBuffered_; ++r) {
    rowDates_[r - rows] = rowDates_[r];
    std::copy_n(RowValues(r), rowStride_, RowValues(r - rows));
  }
  rowsBuffered_ -= rows;
  if (rowsBuffered_ == 0) columnsInRow_ = 0;
}

void zonalstatistic::Release() {
  if (!on_) return;
  if (rowsBuffered_ > 0 && constructed) Flush();
  ReleaseFileClaim();
  // The registry must not keep pointers to the arrays freed here.
  Unregister(latest_.data());
  registry_ = nullptr;
  block_ = StatRegistryEntry{};
  auto drop = [](auto& v) { std::remove_reference_t<decltype(v)>().swap(v); };
  rowDates_.Release();
  values_.Release();
  drop(latest_);
  drop(second_);
  drop(areas_);
  drop(codes_);
  drop(name_);
  drop(listMap_);
  drop(runS_);
  drop(runC_);
  drop(runW_);
  capacity_ = 0;
  rowsBuffered_ = 0;
  on_ = false;
}
