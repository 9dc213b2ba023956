/*
 * Collects rows of date and values in memory and writes them out in batches as tab-separated
 * lines. Allocate comes before Add, which ignores rows while there is no buffer; Add flushes when
 * the buffer is full. Row and step tag share an index, and the tags decide how many rows a flush
 * writes. The head opens its file with "w", which empties it, so it must be written before any
 * rows.
 */
#include "routing/elemoutput.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/signals.h"
#include "setup/tracerini.h"
#include "framework/runfiles.h"

void ElementOutput::Allocate(size_t recordCapacity, size_t values) {
  // At least one record, so that Add has a row to fill even when the budget is smaller than a row.
  capacity = recordCapacity < 1 ? 1 : recordCapacity;
  valuesPerRecord = values;
  used = 0;
  records.assign(capacity, std::vector<double>(values + 4, 0.0));
  steps.assign(capacity, 0);
}

void ElementOutput::Flush(DiagnosticsLog* log, bool makeRoom) {
  if (used == 0) return;
  *log << "flushing to disk: " << path << " (" << static_cast<long>(output::BufferBytes()) << " buffersize)"
       << "[end-entry]";
  output::RowBatch batch(log, path, writeFailed);
  std::FILE* f = batch.File();
  const auto stepOf = [&](uint64_t k) { return steps[k]; };
  const size_t rows = size_t(makeRoom ? output::RoomRows(used, stepOf) : output::WholeStepRows(used, stepOf));
  for (size_t k = 0; k < rows; ++k) {
    const std::vector<double>& r = records[k];
    std::fprintf(f, "%2.0lf\t%2.0lf\t%2.0lf\t%2.0lf", r[0], r[1], r[2], r[3]);
    // Six significant digits: 1234567.8 is written as 1.23457e+06.
    for (size_t v = 0; v < valuesPerRecord; ++v) std::fprintf(f, "\t%lg", r[4 + v]);
    std::fprintf(f, "\n");
  }
  // A table that lost rows is reported rather than left silently short.
  batch.End();
  output::WrittenAfterAll(log, path, writeFailed);
  if (makeRoom) {
    // Moves the unwritten rows to the front and keeps every row's storage for reuse: with 5 used
    // and 3 written, rows 3 and 4 become 0 and 1. The tags must move alike.
    std::rotate(records.begin(), records.begin() + ptrdiff_t(rows), records.begin() + ptrdiff_t(used));
    std::copy(steps.begin() + ptrdiff_t(rows), steps.begin() + ptrdiff_t(used), steps.begin());
  }
  used = makeRoom ? used - rows : 0;
}

void ElementOutput::Add(DiagnosticsLog* log, long year, long month, long day, long hour, const double* values) {
  if (records.empty()) return;
  if (used >= capacity) Flush(log, true);
  steps[used] = output::StepTag();
  std::vector<double>& r = records[used++];
  r[0] = double(year);
  r[1] = double(month);
  r[2] = double(day);
  r[3] = double(hour);
  for (size_t v = 0; v < valuesPerRecord; ++v) r[4 + v] = values[v];
}

std::string ElementFileName(const std::string& directory, const std::string& name) {
  // Joined without a separator, so the directory has to end in its own slash.
  if (directory.empty() || name.empty() || name[0] == '/' || name[0] == '~') return name;
  return directory + name;
}

void WriteElementTableHead(DiagnosticsLog* log, const std::string& path, const char* columns,
                           const TracerInfo* tracers, int32_t tracerCount, const char* kind, int32_t number) {
  std::FILE* f = OpenOutputFile(path, "w", std::string("the table of ") + kind + " " + std::to_string(number));
  if (!f) {
    ThrowFatal(log, 37, "FATAL: error opening ", path, " for ", kind, " ", number, " (", OpenFailure(), ")");
  }
  auto columnLine = [&]() {
    std::fputs(columns, f);
    for (int32_t i = 1; i <= tracerCount; ++i) std::fprintf(f, "\t%s", tracers ? tracers[i].name.c_str() : "");
    std::fputs("\n", f);
  };
  columnLine();
  std::fprintf(f, "%s_%d\n", kind, number);
  columnLine();
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno; buffered text may also fail to reach the disk
  // only at closing.
  const int writeError = errno;
  const bool closeFailed = std::fclose(f) != 0;
  if (failed || closeFailed)
    ThrowFatal(log, 37, "FATAL: error opening ", path, " for ", kind, " ", number, " (",
               std::strerror(closeFailed ? errno : writeError), ")");
}
