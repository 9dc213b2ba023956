// The example basin as the application of either program builds it, once per process: the set-up, every
// meteorological input and every sub-model with its grids and tables, in a copy of the basin in the scratch
// directory. Building it takes a few hundred milliseconds, far more than the reader of one section: a target
// builds only the sub-model under test for an input, from the example's compiled control file with the text
// of one section replaced by the input and in the settings the application gives its own sub-models. After
// the input the world is set back to what it was when it was built: the registry entries of grids and
// statistics tables, the values of every registered grid and stack (see InWorld), and the files below the
// basin (a file the input made is removed, one it wrote or removed gets its contents back), so that an
// input reproduces alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/memhandl.h"
#include "fuzzsupport.h"

class ApplicationCore;
class ModellApplication;
namespace tavreltkz {
class ModellApplication;
}

namespace fuzz {

class ExampleWorld {
public:
  // The world of tavrelrzo (basin.ctl) or of tavreltkz (basin_tkz.ctl), built at the first call.
  static ExampleWorld& Rzo();
  static ExampleWorld& Tkz();
  ~ExampleWorld();

  ApplicationCore& App() { return *app_; }
  ModellApplication& RzoApp();
  tavreltkz::ModellApplication& TkzApp();
  // The directory of the basin: the working directory while an input runs (the control file names the
  // grids and outputs relative to it).
  const std::string& Dir() const { return dir_; }

  // Writes the compiled control file with the text between the heading line "[section]" and the next line
  // that begins with "[" (or with `until`, when given) replaced by the input; returns its path.
  std::string ControlWith(const std::string& section, const uint8_t* data, size_t size,
                          const std::string& until = "") const;
  // The settings the application gives its sub-models, with the log of the input and another control file.
  SubmodelSettings Settings(DiagnosticsLog* log, const std::string& controlFile) const;

  // Back to the state after the world was built (see above); the values of the grids only when `grids`.
  void Restore(bool grids);

private:
  struct GridCopy {
    double** grid = nullptr;
    double*** stack = nullptr;
    long firstRow = 0, lastRow = 0, levels = 0;
    std::vector<double> values;
  };
  ExampleWorld(const std::string& name, const std::string& controlFile, bool topmodel);
  void TakeSnapshot();
  void RestoreGrids();
  void RestoreFiles();

  std::string dir_;
  std::string compiledText_;
  std::unique_ptr<DiagnosticsLog> log_;
  std::unique_ptr<ApplicationCore> app_;
  ModellApplication* rzo_ = nullptr;
  tavreltkz::ModellApplication* tkz_ = nullptr;
  memory_handling memory_;  // frees what the input's models left in the registry
  std::vector<GridEntry> registry_;
  std::vector<StatRegistryEntry> statRegistry_;
  std::vector<GridCopy> grids_;
  std::map<std::string, std::optional<std::string>> files_;  // path below the basin -> contents (none: a directory)
  int watch_ = -1;                                              // inotify instance
  std::map<int, std::string> watched_;                          // watch -> directory
};

// An input's scope in a world: the world's directory as the working directory, an own log, and the world
// restored at its end (also when the input throws). Copying the values of the world's grids back costs more
// than most readers: a target whose models may write into grids they did not make (a constructor that
// prepares a grid of the set-up) says so with `changesGrids`; readers of state files and of sections whose
// models only make grids of their own leave them out.
class InWorld {
public:
  explicit InWorld(ExampleWorld& world, bool changesGrids = false);
  ~InWorld();
  InWorld(const InWorld&) = delete;
  InWorld& operator=(const InWorld&) = delete;
  Log log;

private:
  ExampleWorld& world_;
  bool changesGrids_;
  int previous_;
};

// Runs `step` (a sub-model's construction and what follows it, or one reader), which returns the code a
// constructor handed back (0 for none); a code, returned or thrown, must come with a FATAL entry of its own
// (several steps may write to one log).
template <class Step>
void Attempt(const Log& log, Step step) {
  const size_t mark = log.Mark();
  try {
    if (const int error = step(); error != 0) ExpectFatal(log.HasFatalSince(mark), error);
  } catch (int code) {
    ExpectFatal(log.HasFatalSince(mark), code);
  }
}

// A model of the world writes to the log of the input for the scope (the readers of state files run on the
// world's own models).
class LogOf {
public:
  LogOf(modelobject& m, DiagnosticsLog* log) : m_(m), previous_(m.log) { m.log = log; }
  ~LogOf() { m_.log = previous_; }
  LogOf(const LogOf&) = delete;
  LogOf& operator=(const LogOf&) = delete;

private:
  modelobject& m_;
  DiagnosticsLog* previous_;
};

// A file name may name any path, and the sub-models write files: an input that may name a path outside the
// basin (a word that begins with "/", or "../" anywhere) is not run.
bool NamesPathOutside(const uint8_t* data, size_t size);

}  // namespace fuzz
