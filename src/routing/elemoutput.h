// Buffered output table of a reservoir or an abstraction: rows of one step (the date and the values)
// held in memory up to the budget of output tables (output::BufferBytes(), 2 MiB) and appended to the table
// file in one piece.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DiagnosticsLog;
struct TracerInfo;

struct ElementOutput {
  std::string path;
  size_t capacity = 0;        // records
  size_t valuesPerRecord = 0; // after the four date values
  size_t used = 0;
  std::vector<std::vector<double>> records;
  std::vector<uint64_t> steps;  // output::StepTag per record
  bool writeFailed = false;     // the write error of its file is reported

  void Allocate(size_t recordCapacity, size_t values);
  // Appends the buffered rows; a file that cannot be opened for appending is FATAL (code 65), one that
  // cannot take them the write error (18, the rows cut off again and kept). While a run is abandoned the
  // rows of the step it stopped in are dropped; to make room in a full buffer (`makeRoom`) those of the
  // running step stay at its front.
  void Flush(DiagnosticsLog* log, bool makeRoom = false);
  // Buffers one row, a full buffer making room first.
  void Add(DiagnosticsLog* log, long year, long month, long day, long hour, const double* values);
};

// The output directory in front of a name that is not absolute ('/' or '~').
std::string ElementFileName(const std::string& directory, const std::string& name);

// Creates the output table of a reservoir or an abstraction with its head: the column line, the element's
// name ("reservoir_3", "abstraction_2"), the column line again; each column line ends with the names of
// the tracers (rows 1..tracerCount of the table). A table that cannot be created or written is FATAL (37).
void WriteElementTableHead(DiagnosticsLog* log, const std::string& path, const char* columns,
                           const TracerInfo* tracers, int32_t tracerCount, const char* kind, int32_t number);
