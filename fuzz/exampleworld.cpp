#include "exampleworld.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <ostream>
#include <set>

#include "driver/modapuzr.h"
#include "routing/abfluss.h"
#include "smallinputs.h"
#include "testutil.h"
#include "topmodel/app/modappli.h"

namespace fuzz {

namespace fs = std::filesystem;

namespace {

// The applications with the settings of their sub-models open to the targets.
class RzoApplication : public ModellApplication {
public:
  using ModellApplication::ModellApplication;
  using ApplicationCore::CommonSettings;
};
class TkzApplication : public tavreltkz::ModellApplication {
public:
  using tavreltkz::ModellApplication::ModellApplication;
  using ApplicationCore::CommonSettings;
};

// The world's own log writes its console nowhere: the inputs bring their own logs.
std::ostream& NoConsole() {
  static std::ostream none(nullptr);
  return none;
}

[[noreturn]] void WorldFailed(const std::string& what) {
  std::fprintf(stderr, "the example world cannot be built: %s\n", what.c_str());
  std::abort();
}

}  // namespace

ExampleWorld& ExampleWorld::Rzo() {
  static ExampleWorld* world = new ExampleWorld("rzo", "basin.ctl", false);
  return *world;
}

ExampleWorld& ExampleWorld::Tkz() {
  static ExampleWorld* world = new ExampleWorld("tkz", "basin_tkz.ctl", true);
  return *world;
}

ExampleWorld::ExampleWorld(const std::string& name, const std::string& controlFile, bool topmodel)
    : dir_(Path(name)) {
  TuneForSmallInputs();
  // An input may lengthen a channel until its initialisation routing takes minutes under the sanitizers,
  // within the model's own bound; a hundredth of a second of it shows every path.
  abflussmodellklasse::initialisationWorkLimit = 1e5;
  testutil::CopyExampleBasin(dir_);
  testutil::ChangeDir cd(dir_);
  log_ = std::make_unique<DiagnosticsLog>(dir_ + "/world.xml", DiagnosticsLog::WARNING, &NoConsole());
  std::string program = topmodel ? "tavreltkz" : "tavrelrzo", control = controlFile;
  char* argv[] = {program.data(), control.data(), nullptr};
  try {
    if (topmodel) {
      auto app = std::make_unique<TkzApplication>(log_.get(), 2, argv, 1);
      tkz_ = app.get();
      app_ = std::move(app);
    } else {
      auto app = std::make_unique<RzoApplication>(log_.get(), 2, argv, 1);
      rzo_ = app.get();
      app_ = std::move(app);
    }
  } catch (int code) {
    WorldFailed(controlFile + " ended with code " + std::to_string(code));
  }
  compiledText_ = testutil::ReadFile(app_->compiledControlFile);
  if (compiledText_.empty()) WorldFailed("no compiled control file " + app_->compiledControlFile);
  TakeSnapshot();
}

ExampleWorld::~ExampleWorld() = default;

ModellApplication& ExampleWorld::RzoApp() {
  if (!rzo_) WorldFailed("not the world of tavrelrzo");
  return *rzo_;
}

tavreltkz::ModellApplication& ExampleWorld::TkzApp() {
  if (!tkz_) WorldFailed("not the world of tavreltkz");
  return *tkz_;
}

std::string ExampleWorld::ControlWith(const std::string& section, const uint8_t* data, size_t size,
                                      const std::string& until) const {
  const std::string heading = "[" + section + "]\n";
  const size_t at = compiledText_.find(heading);
  if (at == std::string::npos || (at > 0 && compiledText_[at - 1] != '\n'))
    WorldFailed("no section " + heading + " in the compiled control file");
  const size_t body = at + heading.size();
  const size_t end = compiledText_.find("\n" + (until.empty() ? std::string("[") : until), body - 1);
  const size_t stop = end == std::string::npos ? compiledText_.size() : end + 1;
  std::string text = compiledText_.substr(0, body);
  text.append(reinterpret_cast<const char*>(data), size);
  text.append(compiledText_, stop, std::string::npos);
  const std::string path = dir_ + "/fuzz.ctl.$$$";
  testutil::WriteFile(path, text);
  return path;
}

SubmodelSettings ExampleWorld::Settings(DiagnosticsLog* log, const std::string& controlFile) const {
  SubmodelSettings s = rzo_ ? static_cast<RzoApplication*>(rzo_)->CommonSettings()
                            : static_cast<TkzApplication*>(tkz_)->CommonSettings();
  s.log = log;
  s.controlFile = controlFile;
  return s;
}

void ExampleWorld::TakeSnapshot() {
  registry_ = app_->registry;
  statRegistry_ = app_->statRegistry;
  const long nrows = app_->settings.nrows, ncols = app_->settings.ncols;
  for (const GridEntry& e : registry_) {
    if (!e.grid && !e.stack) continue;
    GridCopy g;
    g.grid = e.grid;
    g.stack = e.stack;
    g.firstRow = e.firstRow > 0 ? long(e.firstRow) : 1;
    g.lastRow = e.lastRow > 0 ? long(e.lastRow) : nrows;
    g.levels = e.stack ? long(e.levels) : 0;
    // Row by row as Restore() copies them back: the grid's row, then the levels of each cell of the stack.
    for (long r = g.firstRow; r <= g.lastRow; ++r) {
      if (g.grid) g.values.insert(g.values.end(), g.grid[r] + 1, g.grid[r] + 1 + ncols);
      if (g.stack)
        for (long c = 1; c <= ncols; ++c) g.values.insert(g.values.end(), g.stack[r][c], g.stack[r][c] + g.levels + 1);
    }
    grids_.push_back(std::move(g));
  }
  // The files below the basin with their contents, and a watch on every directory: after an input only
  // what it touched is looked at (a file it made is removed, one it wrote or removed gets its contents
  // back), which costs nothing when it touched nothing.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) WorldFailed("no inotify instance");
  auto watch = [&](const std::string& dir) {
    const int wd = inotify_add_watch(watch_, dir.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE);
    if (wd < 0) WorldFailed("no watch on " + dir);
    watched_[wd] = dir;
  };
  watch(dir_);
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_symlink()) continue;
    const std::string path = entry.path().string();
    if (entry.is_directory()) {
      watch(path);
      files_[path] = std::nullopt;
    } else {
      files_[path] = testutil::ReadFile(path);
    }
  }
}

namespace {

// The grids an entry may own besides the one it names: made when it is registered with a write code that
// sums, takes extremes or counts, freed when it is unregistered.
constexpr double** GridEntry::*kOwnedGrids[] = {&GridEntry::aggregateGrid, &GridEntry::minimumGrid,
                                                &GridEntry::maximumGrid, &GridEntry::vegetationGrid,
                                                &GridEntry::meanCountGrid};

// Compared byte by byte here: std::string's comparison calls memcmp, whose interception by the sanitizer and
// libFuzzer costs more than the comparison, and would hand libFuzzer the world's names as values to try.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool SameEntry(const GridEntry& a, const GridEntry& b) {
  for (double** GridEntry::*owned : kOwnedGrids)
    if (a.*owned != b.*owned) return false;
  return a.grid == b.grid && a.stack == b.stack && a.levels == b.levels && a.statisticsTable == b.statisticsTable &&
         a.savedCopy == b.savedCopy && a.firstRow == b.firstRow && a.lastRow == b.lastRow &&
         SameText(a.gridName, b.gridName) && SameText(a.fileName, b.fileName);
}

}  // namespace

void ExampleWorld::Restore(bool grids) {
  // An entry is rebuilt from its copy, never assigned: an assignment would keep the buffers of the names
  // the input gave it, so that the input would end with more allocations than it released, and libFuzzer
  // then searches the whole heap for a leak after every such input.
  const long ncols = app_->settings.ncols;
  for (size_t i = 0; i < registry_.size(); ++i) {
    GridEntry& e = app_->registry[i];
    const GridEntry& before = registry_[i];
    if (SameEntry(e, before)) continue;
    // A model of the input that ended without unregistering its grids (a construction that failed) leaves
    // the grids its entries own; a run would end there, the world must free them.
    for (double** GridEntry::*owned : kOwnedGrids)
      if (e.*owned && e.*owned != before.*owned) memory_.FreeMatrix(e.*owned, e.firstRow, e.lastRow, 1, ncols);
    e.~GridEntry();
    new (&e) GridEntry(registry_[i]);
  }
  std::memcpy(app_->statRegistry.data(), statRegistry_.data(), sizeof(StatRegistryEntry) * statRegistry_.size());
  if (grids) RestoreGrids();
  RestoreFiles();
}

void ExampleWorld::RestoreGrids() {
  const long ncols = app_->settings.ncols;
  for (const GridCopy& g : grids_) {
    const double* v = g.values.data();
    for (long r = g.firstRow; r <= g.lastRow; ++r) {
      if (g.grid) {
        std::memcpy(g.grid[r] + 1, v, sizeof(double) * size_t(ncols));
        v += ncols;
      }
      if (g.stack)
        for (long c = 1; c <= ncols; ++c, v += g.levels + 1)
          std::memcpy(g.stack[r][c], v, sizeof(double) * size_t(g.levels + 1));
    }
  }
}

void ExampleWorld::RestoreFiles() {
  std::set<std::string> touched;
  bool overflow = false;
  alignas(inotify_event) char events[65536];
  for (ssize_t n; (n = ::read(watch_, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->mask & IN_Q_OVERFLOW) overflow = true;
      const auto dir = watched_.find(e->wd);
      if (dir != watched_.end() && e->len > 0) touched.insert(dir->second + "/" + e->name);
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  if (overflow) {
    // More than the queue holds: every file is looked at.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) continue;
      touched.insert(it->path().string());
      if (!files_.count(it->path().string()) && it->is_directory()) it.disable_recursion_pending();
    }
    for (const auto& [path, contents] : files_)
      if (contents) touched.insert(path);
  }
  for (const std::string& path : touched) {
    const auto known = files_.find(path);
    std::error_code ec;
    if (known == files_.end())
      fs::remove_all(path, ec);
    else if (known->second)
      testutil::WriteFile(path, *known->second);
  }
  // The events of the restoration itself are no input's.
  while (::read(watch_, events, sizeof events) > 0) {
  }
}

InWorld::InWorld(ExampleWorld& world, bool changesGrids)
    : world_(world), changesGrids_(changesGrids), previous_(::open(".", O_RDONLY | O_DIRECTORY)) {
  if (previous_ < 0 || ::chdir(world.Dir().c_str()) != 0) {
    std::perror("world directory");
    std::abort();
  }
}

InWorld::~InWorld() {
  static const bool show = std::getenv("TAVREL_FUZZ_CONSOLE") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", log.Console().c_str());
  world_.Restore(changesGrids_);
  if (::fchdir(previous_) != 0) std::abort();
  ::close(previous_);
}

bool NamesPathOutside(const uint8_t* data, size_t size) {
  auto inName = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; };
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '/') continue;
    // A name that climbs out, wherever it stands.
    if (i >= 2 && data[i - 1] == '.' && data[i - 2] == '.') return true;
    // An absolute name: a slash that begins a word. A slash inside a word ("m3/s", "a/b") or standing
    // alone (a division in a formula) is none.
    const bool begins = i == 0 || !inName(data[i - 1]);
    const bool alone = i + 1 == size || std::isspace(data[i + 1]);
    if (begins && !alone) return true;
  }
  return false;
}

}  // namespace fuzz
