/*
 * Keeps runoff under way to the outlet as rows of subbasins of zones, and moves it one zone closer
 * per Advance. Allocate comes first, then cells are counted, and ShareZones turns the counts into
 * shares; it needs the plain counts, so SumTowardsTheLast must not have run on them before.
 * ShareWithoutZones replaces the sharing when there is a single zone. The distribution goes out
 * through LogRecord, whose failures end in a warning, while a bad grid is fatal.
 */
#include "driver/submodel/flowtimequeue.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/runfiles.h"
#include "framework/textformat.h"

void FlowTimeQueue::Allocate(size_t rows, const std::vector<double>& maxzeit) {
  // An empty vector must be caught here, since size() - 1 would wrap to a huge unsigned number.
  const size_t n = maxzeit.empty() ? 0 : maxzeit.size() - 1;
  zoneCount_.assign(n + 1, 0);
  for (size_t j = 1; j <= n; ++j) zoneCount_[j] = int(maxzeit[j]);
  rows_.assign(rows, Row(n + 1));
  // A maxzeit of 3 gives four records and one of 0 still gives two, though zoneCount_ stays 0 and
  // the zone loops pass that subbasin over.
  for (Row& row : rows_)
    for (size_t j = 1; j <= n; ++j) row[j].assign(size_t(std::max(1, zoneCount_[j])) + 1, FlowTimeZoneRecord{0, 0, 0, 0, 0});
}

void FlowTimeQueue::SumTowardsTheLast() {
  if (rows_.empty()) return;
  Row& water = rows_[0];
  // Running down from the last zone adds neighbours already summed: counts 2, 3, 5 become 10, 8,
  // 5. Upwards they would become 5, 8, 5.
  for (size_t j = 1; j < water.size(); ++j)
    for (int z = zoneCount_[j] - 1; z >= 1; --z) {
      water[j][size_t(z)].n += water[j][size_t(z) + 1].n;
      water[j][size_t(z)].RelCellSum += water[j][size_t(z) + 1].RelCellSum;
    }
}

void FlowTimeQueue::Advance() {
  for (Row& row : rows_)
    for (size_t j = 1; j < row.size(); ++j) {
      Zones& zones = row[j];
      const int Z = zoneCount_[j];
      // Ascending order reads each zone before it is overwritten; sx of 4, 7, 1 becomes 7, 1, 0.
      // The fields rel and zonenwert stay put, as they belong to the zone and not to the runoff
      // passing through.
      for (int z = 2; z <= Z; ++z) {
        zones[size_t(z) - 1].n = zones[size_t(z)].n;
        zones[size_t(z) - 1].sx = zones[size_t(z)].sx;
        zones[size_t(z) - 1].RelCellSum = zones[size_t(z)].RelCellSum;
      }
      if (Z >= 1) zones[size_t(Z)].n = zones[size_t(Z)].sx = zones[size_t(Z)].RelCellSum = 0;
    }
}

// ---------------------------------------------------------------- the shares of the zones

FlowTimeTexts ModelLogFlowTimeTexts(const char* heading, const char* withoutGrid, const std::string& flowTimesFile) {
  return {FormatText("modell_%d.log", 0),
          heading,
          withoutGrid,
          "FATAL: all cells in " + flowTimesFile + ", subbasin ",
          " are NODATA!",
          "FATAL: in flow-travel-time grid: the first time zone of subbasin "};
}

// Each queue in `others` must have at least the subbasins and zones of `counted`, because its rows
// are indexed with the zone numbers of `counted`.
void ShareZones(DiagnosticsLog* log, const FlowTimeTexts& texts, const ZoneRecord* subbasins, FlowTimeQueue& counted,
                std::initializer_list<FlowTimeQueue*> others, bool recount, bool writeLog) {
  LogRecord record(log, texts.logName, writeLog);
  record.Print("%s", texts.heading);
  FlowTimeQueue::Row& water = counted[0];
  for (size_t j = 1; j < water.size(); ++j) {
    const int Z = counted.ZoneCount(j);
    const long code = long(subbasins[j].code);
    record.Print("TG\t%4d\t(%3d\tZonen):", int(code), Z);
    double cells = 0;
    for (int z = 1; z <= Z; ++z) cells += water[j][size_t(z)].n;
    // Checked before the division below; the negated comparison also catches a NaN sum.
    if (Z < 1 || !(cells > 0)) ThrowFatal(log, 6, texts.noCells, code, texts.noCellsEnd);
    for (int z = 1; z <= Z; ++z) {
      const double rel = water[j][size_t(z)].n / cells;
      auto share = [&](FlowTimeQueue& q) {
        for (FlowTimeQueue::Row& row : q) {
          row[j][size_t(z)].rel = rel;
          row[j][size_t(z)].zonenwert = z;
        }
      };
      share(counted);
      for (FlowTimeQueue* q : others) share(*q);
      record.Print("\t%5.3f", rel);
      // The zone at the outlet takes the subbasin's runoff of the step it forms: without cells it has none.
      if (z == 1 && !(rel > 0)) ThrowFatal(log, 61, texts.noFirstZone, j, " has no cells!");
    }
    // Only n is cleared, and only after the shares were taken from it; RelCellSum keeps its sum.
    if (recount)
      for (int z = 1; z <= Z; ++z) water[j][size_t(z)].n = 0;
    record.Print("\n");
  }
}

void ShareWithoutZones(DiagnosticsLog* log, const FlowTimeTexts& texts, std::initializer_list<FlowTimeQueue*> queues,
                       bool writeLog) {
  // Zone 1 exists even for a zone count of 0, because Allocate makes it.
  for (FlowTimeQueue* q : queues)
    for (FlowTimeQueue::Row& row : *q)
      for (size_t j = 1; j < row.size(); ++j) row[j][1].rel = 1.0;
  LogRecord record(log, texts.logName, writeLog);
  record.Print("%s", texts.withoutGrid);
}

// ---------------------------------------------------------------- the module log

LogRecord::LogRecord(DiagnosticsLog* log, std::string name, bool write) : log_(log), name_(std::move(name)) {
  if (!write) return;
  file_ = OpenLogForRecord(name_);
  // In a run the opening said so itself (once per log); a model built on its own says it here.
  if (!file_ && !RunFiles::Current()) Failed(OpenFailure());
}

void LogRecord::Print(const char* format, ...) {
  if (!file_) return;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(file_, format, args);
  va_end(args);
  // Only the first error is kept, as later ones tend to follow from it; EIO stands in when errno
  // is 0, so that the failure still counts.
  if (written < 0 && error_ == 0) error_ = errno ? errno : EIO;
}

void LogRecord::Close() noexcept {
  if (!file_) return;
  // The pointer is cleared first, so the destructor's call after an explicit Close does nothing.
  // Buffered text may reach the disk only in fclose, which is why its result counts as a write
  // error too.
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0 && error_ == 0) error_ = errno ? errno : EIO;
  if (error_ != 0) Failed(std::strerror(error_));
}

// Runs from the destructor by way of Close, so no exception may leave it. With neither a current
// RunFiles nor a log, the failure passes silently.
void LogRecord::Failed(const std::string& reason) noexcept {
  try {
    if (RunFiles* r = RunFiles::Current()) {
      r->NoteLogFailure(name_, reason, false);
    } else if (log_) {
      *log_ << "WARNING: the log file " << name_ << " cannot be written (" << reason
            << "): the run goes on without its records, and writes its later records once the log takes them"
            << "[end-entry]";
    }
  } catch (...) {
    // The record is lost either way; nothing of it may end the run.
  }
}

// ---------------------------------------------------------------- a zone in the state block

void AppendFlowTimeZone(std::string& text, const FlowTimeZoneRecord& zone, const char* label) {
  // The order of the fields must match ReadFlowTimeZone, which tells them apart by position alone.
  for (double v : {zone.n, zone.sx, zone.zonenwert, zone.rel, zone.RelCellSum}) {
    AppendExact(text, v);
    text += ' ';
  }
  text += label;
}

int ReadFlowTimeZone(std::FILE* f, FlowTimeZoneRecord& zone, DiagnosticsLog* log, const char* label,
                     const std::string& file) {
  const int fields = ReadStoredValues(f, {&zone.n, &zone.sx, &zone.zonenwert, &zone.rel, &zone.RelCellSum}, log, "",
                                      label, file);
  SkipRestOfLine(f);
  return fields;
}
