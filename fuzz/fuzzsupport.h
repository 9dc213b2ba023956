// What every fuzz target shares: a scratch directory, removed at exit, that is the working directory while
// an input runs (so that nothing a reader writes lands beside the sources), the input written to a file
// there, and a diagnostics log per input whose file tells whether a FATAL entry was written.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // What the readers wrote to the console (TAVREL_FUZZ_CONSOLE=1 shows it for each input of a world).
  std::string Console() const { return console_.str(); }

private:
  std::string path_;
  std::ostringstream console_;
  std::unique_ptr<DiagnosticsLog> log_;
};

// A reader ended with an integer code: the code must come with a FATAL entry in the diagnostics file,
// else the input is a finding (the process aborts, and libFuzzer keeps the input).
void ExpectFatal(bool hasFatal, int code);
inline void ExpectFatal(const Log& log, int code) { ExpectFatal(log.HasFatal(), code); }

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

}  // namespace fuzz
