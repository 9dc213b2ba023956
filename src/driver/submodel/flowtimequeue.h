// The flow-time queue of a runoff concentration, one for the three models that concentrate runoff per
// subbasin: the soil columns, overland flow (in their place when it runs) and tavreltkz's soil model. The
// cells of a subbasin lie in zones of travel time to its outlet (zone z reaches it z - 1 steps later, by the
// grid "flow_times"); a cell's runoff joins the zone of its cell, every step each zone moves one closer to
// the outlet, and zone 1 reaches it. How a model fills the zones with runoff (once per step or per soil
// sub-step, with which weights) is its own; building the zones, their shares of the cells and the lines of
// the distribution in the module log, the step of travel, and a zone's line of the state block are this one.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "framework/zonetypes.h"

class DiagnosticsLog;

class FlowTimeQueue {
public:
  using Zones = std::vector<FlowTimeZoneRecord>;  // zones 0..Z of one subbasin (zone 0 carries nothing)
  using Row = std::vector<Zones>;                 // subbasins 0..n (0 unused)

  // `rows` rows (row 0 the water, rows 1..T the tracers) of the subbasins 1..n of `maxzeit` (index 0
  // unused), each with the zones 0..Z, Z its maxzeit (zone 1 at least, which takes a subbasin's runoff in any
  // case), zeroed.
  void Allocate(size_t rows, const std::vector<double>& maxzeit);
  // A cell of zone `zone` of subbasin `subbasin` counts with `weight` in the water row (its count and its
  // weight sum), for the shares of the zones.
  void Count(size_t subbasin, size_t zone, double weight) {
    FlowTimeZoneRecord& e = rows_[0][subbasin][zone];
    e.n += weight;
    e.RelCellSum += weight;
  }
  // The water row's counts and weights summed from each zone to the last one (zone z holds the zones z..Z):
  // a zone's runoff reaches the outlet as a mean over the cells of the zones it passed, so the first steps of
  // a cold start give the subbasin's mean runoff as if the runoff before had been 0.
  void SumTowardsTheLast();
  // One step of travel, in every row: zone z - 1 takes the count, runoff and weight of zone z (z = 2..Z),
  // and zone Z is empty (also when Z is 1).
  void Advance();

  int ZoneCount(size_t subbasin) const { return zoneCount_[subbasin]; }
  Row& operator[](size_t row) { return rows_[row]; }
  const Row& operator[](size_t row) const { return rows_[row]; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void clear() {
    rows_.clear();
    zoneCount_.clear();
  }
  std::vector<Row>::iterator begin() { return rows_.begin(); }
  std::vector<Row>::iterator end() { return rows_.end(); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

private:
  std::vector<Row> rows_;
  std::vector<int> zoneCount_;  // Z of every subbasin, as maxzeit gave it
};

// How a model names its flow-time zones, each text its own: the module log that takes the distribution and
// its lines, and the two FATAL entries of a grid "flow_times" that leaves a subbasin without cells (6) or
// without cells in its first zone (61).
struct FlowTimeTexts {
  std::string logName;       // the module log, as the process writes it
  const char* heading;       // the distribution's first line
  const char* withoutGrid;   // the line without "flow_times"
  std::string noCells;       // the entry of code 6 up to the subbasin's code
  const char* noCellsEnd;    // after the code
  const char* noFirstZone;   // the entry of code 61 up to the subbasin's index
};

// The texts of the soil columns and of overland flow, which write their distributions into "modell_0.log"
// and name a grid without cells alike, each with its own first line and line without the grid; the file of
// "flow_times" as the FATAL entries name it (any text without the grid, whose entries are never written).
FlowTimeTexts ModelLogFlowTimeTexts(const char* heading, const char* withoutGrid, const std::string& flowTimesFile);

// The shares of the zones in the cells of every subbasin (rel, with the zone numbers in zonenwert), in every
// row of `counted` and of `others`, from the counts of the water row of `counted` (Count); each subbasin's
// line goes to the module log (when `writeLog`: process 0 writes it). A subbasin without counted cells ends
// the run with code 6, one whose first zone has none with 61, once its line has taken that zone's share. With
// `recount` the counts of `counted` start anew (the steps count its cells again).
void ShareZones(DiagnosticsLog* log, const FlowTimeTexts& texts, const ZoneRecord* subbasins, FlowTimeQueue& counted,
                std::initializer_list<FlowTimeQueue*> others, bool recount, bool writeLog);
// Without "flow_times": each subbasin's one zone holds all its cells (rel 1 in every row of every queue),
// and the module log says that no distribution was computed.
void ShareWithoutZones(DiagnosticsLog* log, const FlowTimeTexts& texts, std::initializer_list<FlowTimeQueue*> queues,
                       bool writeLog);

// A record of lines appended to a module log (the distribution), opened as every record of a log is
// (OpenLogForRecord). A log is no result of the run: one that cannot take the record, as it is opened or as
// it is written (a full disk), is left without it and said once in a WARNING, and the run goes on.
class LogRecord {
public:
  LogRecord(DiagnosticsLog* log, std::string name, bool write = true);
  ~LogRecord() { Close(); }
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Close() noexcept;

private:
  void Failed(const std::string& reason) noexcept;
  DiagnosticsLog* log_;
  std::string name_;
  std::FILE* file_ = nullptr;
  int error_ = 0;  // the first write that failed (errno)
};

// A zone as a line of a state block: its five fields (n, sx, zonenwert, rel, RelCellSum), each the
// shortest text that reads back to the same number, then " " and `label`.
void AppendFlowTimeZone(std::string& text, const FlowTimeZoneRecord& zone, const char* label);
// Reads the five fields of a zone's line of a state block and passes the rest of the line: the number of
// fields read before one was missing (5 for a whole line). A field that is no finite number ends the run
// (code 71, the entry naming `label` and `file`).
int ReadFlowTimeZone(std::FILE* f, FlowTimeZoneRecord& zone, DiagnosticsLog* log, const char* label,
                     const std::string& file);
