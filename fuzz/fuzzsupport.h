// What every fuzz target shares: a scratch directory, removed at exit, that is the working directory while
// an input runs (so that nothing a reader writes lands beside the sources), the input written to a file
// there, and a diagnostics log per input whose file tells whether a FATAL entry was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/modelobject.h"

namespace fuzz {

// The scratch directory (under TMPDIR), created by the first call.
const std::string& ScratchDir();
std::string Path(const std::string& name);

// Makes the scratch directory the working directory for the scope of one input. Between inputs libFuzzer
// reads and writes its corpus and artifacts under the names it was given, relative ones included.
class InScratchDir {
public:
  InScratchDir();
  ~InScratchDir();
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

private:
  int previous_;
};

// Writes `prefix` and then the input bytes to the named file in the scratch directory; returns its path.
std::string WriteInput(const std::string& name, const uint8_t* data, size_t size, const std::string& prefix = {});

// True when the diagnostics file at `path` holds a FATAL entry after its first `from` bytes.
bool FileHasFatal(const std::string& path, size_t from = 0);

// A diagnostics log for one input: its file in the scratch directory, the console kept in memory.
class Log {
public:
  Log();
  DiagnosticsLog* get() { return log_.get(); }
  bool HasFatal() const { return FileHasFatal(path_); }
  // The length of the diagnostics file so far, and whether a FATAL entry was written since that length:
  // several readers run on one log, each checked against its own entries.
  size_t Mark() const;
  bool HasFatalSince(size_t mark) const { return FileHasFatal(path_, mark); }

private:
  std::string path_;
  std::ostringstream console_;
  std::unique_ptr<DiagnosticsLog> log_;
};

// A reader ended with an integer code: the code must come with a FATAL entry in the diagnostics file,
// else the input is a finding (the process aborts, and libFuzzer keeps the input). Codes in `exempt` are
// let through: the ones a reader reports without an entry on purpose.
void ExpectFatal(bool hasFatal, int code, std::initializer_list<int> exempt = {});
inline void ExpectFatal(const Log& log, int code, std::initializer_list<int> exempt = {}) {
  ExpectFatal(log.HasFatal(), code, exempt);
}

// The grid registry of a process, built once: building one for every input would cost more than most
// readers. Reset() returns every entry a reader has named or set up to the state of a new registry.
class Registry {
public:
  Registry();
  GridEntry* data() { return entries_.data(); }
  void Reset();

private:
  std::vector<GridEntry> entries_;
  GridEntry blank_;
};

// A GIF whose logical screen would take more than this many pixels is skipped by the targets: the check of
// the screen size against the model extent before anything is allocated is made on another branch.
inline constexpr long kMaxGifPixels = 4L << 20;
bool IsHugeGif(const uint8_t* data, size_t size);

}  // namespace fuzz
