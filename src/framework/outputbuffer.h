// How many bytes of rows an output table (statistics tables, control points, special output, the tables of
// reservoirs and abstractions) holds in memory before it appends them to its file: few writes over a run of
// years, and a bounded amount of memory per table.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

class DiagnosticsLog;

namespace output {

inline constexpr uint64_t kBufferBytes = 2097152;

namespace detail {
inline uint64_t& Setting() {
  static uint64_t bytes = kBufferBytes;
  return bytes;
}
}  // namespace detail

// The budget in use: kBufferBytes unless a test lowered it.
inline uint64_t BufferBytes() { return detail::Setting(); }

// A run that ends in the middle of a step writes the rows of its whole steps only, so that every table
// ends on the same step (a balance closes on the last row): the application counts the steps that every
// model has finished, a buffered row carries the count at which it was made (StepTag), and while a run is
// abandoned the rows of the step it was in are not written.
namespace detail {
inline uint64_t& FinishedSteps() {
  static uint64_t steps = 0;
  return steps;
}
inline bool& Abandoned() {
  static bool abandoned = false;
  return abandoned;
}
}  // namespace detail

inline uint64_t StepTag() { return detail::FinishedSteps(); }
// The application, once every model has finished the step (its rows are whole).
inline void StepFinished() { ++detail::FinishedSteps(); }
// Around the writing of the rows of a run that ended early.
inline void SetAbandoned(bool abandoned) { detail::Abandoned() = abandoned; }
// Of `count` buffered rows, in the order they were made, those to write: every one, or while a run is
// abandoned those of its whole steps; `tagOf(i)` is the StepTag of row i (0 to count - 1).
template <class TagOf>
uint64_t WholeStepRows(uint64_t count, TagOf&& tagOf) {
  if (!detail::Abandoned()) return count;
  while (count > 0 && tagOf(count - 1) >= detail::FinishedSteps()) --count;
  return count;
}
// Of `count` buffered rows of a full buffer, those to write to make room for the next row: the rows of
// whole steps only, so that a stop that comes later in the step finds the rows of the step still in the
// buffer (and drops them) rather than in the file. Every row only when the step in progress made them all,
// i.e. it makes more rows than the buffer holds. The rows not written move to the front of the buffer.
template <class TagOf>
uint64_t RoomRows(uint64_t count, TagOf&& tagOf) {
  uint64_t whole = count;
  while (whole > 0 && tagOf(whole - 1) >= detail::FinishedSteps()) --whole;
  return whole > 0 ? whole : count;
}

// A write that fails costs only the file it failed on. A batch of rows appended to a table's file is cut
// off again when it cannot be written whole, so that the file ends on its last whole row (half a row would
// pass for a complete one), and the table keeps the rows: a later flush writes them whole once there is
// room (the end state of a run that failed is removed before its rows are written). BatchStart: where the
// next batch of a file opened for appending begins (its length), -1 when that cannot be known.
// CloseCutBack: closes the file of a failed batch, cut back to `start` (nothing is cut for -1).
off_t BatchStart(std::FILE* file);
void CloseCutBack(std::FILE* file, off_t start);

// A batch of rows appended to a table's file, begun and ended the one way every table (the statistics
// tables, special output, control points, the tables of reservoirs and abstractions) writes its rows:
// the file is opened as the set-up claimed it (runfiles: never through a link put under its name since,
// nor into another file or one made anew in place of a removed one), and a batch that fails anywhere (its
// open, a write, the flush or the close, which a network file system or a quota may fail after the bytes
// are written) is cut back to where it began before the write error is thrown, so that the retry at the
// end of a run that stopped writes its rows once. The write error names the file once per table
// (`failed`, set here; see WrittenAfterAll).
class RowBatch {
public:
  // Opens `name` for the batch; a file that cannot be opened fails as a write does. `entryOpen`: the caller
  // announced the batch in a log entry it ends after the batch ("write <file>" ... the byte count); a
  // failure ends that entry first, so that the FATAL entry stands on a line of its own.
  RowBatch(DiagnosticsLog* log, std::string name, bool& failed, bool entryOpen = false);
  ~RowBatch();  // a batch left by an exception is cut back and closed, quietly
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  std::FILE* File() const { return file_; }
  // Appends `size` bytes; false once a write of the batch failed (End then fails).
  bool Write(const char* data, size_t size);
  // Flushes and closes the file; when that fails, or a write of the batch did (`written` false: the
  // caller's own writes failed, errno still theirs), the file is cut back and the write error thrown.
  void End(bool written = true);

private:
  [[noreturn]] void Fail(const std::string& reason);

  DiagnosticsLog* log_;
  std::string name_;
  bool& failed_;
  bool entryOpen_;
  std::FILE* file_ = nullptr;
  off_t start_ = -1;
  int writeError_ = 0;  // of the first write that failed
};
// The write error (18): "FATAL: write error <file>: <reason>", the system's reason ("No space left on
// device"), or without it "FATAL: write error <file>". A table that fails again names its file no second
// time: without a log the code is thrown without an entry.
[[noreturn]] void ThrowWriteError(DiagnosticsLog* log, const std::string& file, const std::string& reason = "");
// A table whose write failed and whose rows reached its file at a later flush says so: its write error
// named it, yet it holds every row. `failed` is the table's mark of a reported write error.
void WrittenAfterAll(DiagnosticsLog* log, const std::string& file, bool& failed);

// Every table of a run is written whatever another one does: each flush runs, and the first failure (whose
// FATAL entry names its file) is thrown again once all have run.
class FlushEach {
public:
  template <class Flush>
  void operator()(Flush&& flush) {
    try {
      flush();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  // Throws the first failure, if any.
  void Done() {
    if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
  }

private:
  std::exception_ptr first_;
};

// Test hook: a fuzz target builds a model with its tables for every input and writes a few rows. With a
// budget of a few hundred bytes it neither allocates and clears megabytes per table, which took most of
// its time, nor leaves the flushing of a full buffer untried. Set before the tables are built.
inline void SetBufferBytes(uint64_t bytes) { detail::Setting() = std::max<uint64_t>(1, bytes); }

}  // namespace output
