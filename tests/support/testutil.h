// Small helpers shared by the test programs: scratch directories, whole-file reads, stdout capture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// The sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer, under which GCC defines
// __SANITIZE_ADDRESS__) runs the programs several times slower and looks for memory and undefined-behaviour
// faults, not at results: there a test covers each of its paths on the fewest days, cells, sub-steps and
// moments that reach it, and leaves convergence and long runs to the optimised build.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `sanitized` in the sanitizer build, `otherwise` in any other.
template <class T>
constexpr T UnderSanitizers(T sanitized, T otherwise) {
  return kSanitized ? sanitized : otherwise;
}

namespace detail {

// The scratch directories alive in this process, with the process that made each. A death test's child runs
// its test again up to the statement that ends it and leaves without the destructors (EndDeathTestChild
// removes what it made); a forked child inherits its parent's entries and leaves them to the parent.
struct LiveScratchDir {
  pid_t process;
  std::string path;
};
inline std::vector<LiveScratchDir>& LiveScratchDirs() {
  static auto* dirs = new std::vector<LiveScratchDir>;  // never destroyed: a child may end during exit
  return *dirs;
}
// The sweeps of stop signals make their copies of a basin on several threads at once: the list grew on two
// of them side by side (a heap-use-after-free in the sanitizer build). A death test's child only reads it.
inline std::mutex& LiveScratchDirsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
inline void RemoveLiveScratchDirs() {
  for (const LiveScratchDir& d : LiveScratchDirs())
    if (d.process == ::getpid()) {
      std::error_code ec;
      std::filesystem::remove_all(d.path, ec);
    }
}

}  // namespace detail

// A fresh directory under the system temp dir, removed with its contents at the end of the scope.
class ScratchDir {
public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
    const std::lock_guard<std::mutex> lock(detail::LiveScratchDirsMutex());
    detail::LiveScratchDirs().push_back({::getpid(), path_});
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    const std::lock_guard<std::mutex> lock(detail::LiveScratchDirsMutex());
    auto& dirs = detail::LiveScratchDirs();
    for (auto it = dirs.begin(); it != dirs.end(); ++it)
      if (it->path == path_) {
        dirs.erase(it);
        break;
      }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Ends a death test's child with `code`, without the destructors (the parent's objects are not the child's
// to finish), removing the scratch directories the child made.
[[noreturn]] inline void EndDeathTestChild(int code) {
  detail::RemoveLiveScratchDirs();
  std::_Exit(code);
}

// Changes the working directory for the scope.
class ChangeDir {
public:
  explicit ChangeDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ChangeDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

private:
  std::filesystem::path old_;
};

// The last `n` characters of a program's output: enough to show why a run ended where a test says it
// should not have, without the thousand lines of progress before.
inline std::string Tail(const std::string& text, size_t n = 3000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The integer code thrown by f, 0 when it throws none.
template <class F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

// The values of an ASCII grid file in row-major order, its six header lines (name and value) skipped.
inline std::vector<double> AsciiGridValues(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::string word;
  for (int k = 0; k < 12 && in >> word;) ++k;
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

// Rewrites the cells of row `row` (1: the top row of cells, after the six header lines) of an ASCII grid
// file with what `change` makes of them (the words as the file gives them), tab-separated; false when the
// file has no such row.
inline bool EditAsciiGridRow(const std::string& path, size_t row,
                             const std::function<void(std::vector<std::string>&)>& change) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < row + 6 || row < 1) return false;
  std::string& line = lines[row + 5];
  std::vector<std::string> cells;
  std::istringstream words(line);
  for (std::string cell; words >> cell;) cells.push_back(cell);
  change(cells);
  line.clear();
  for (const std::string& cell : cells) line += (line.empty() ? "" : "\t") + cell;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  WriteFile(path, text);
  return true;
}

inline bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Captures what is written to file descriptor 1 (stdout, including write(2) from signal handlers).
class CaptureStdout {
public:
  CaptureStdout() {
    std::fflush(stdout);
    std::snprintf(name_, sizeof name_, "/tmp/tavrel_stdout_XXXXXX");
    fd_ = mkstemp(name_);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~CaptureStdout() { Restore(); }
  std::string Text() {
    Restore();
    std::string text = ReadFile(name_);
    unlink(name_);
    return text;
  }

private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
    saved_ = -1;
  }
  char name_[64];
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace testutil

namespace testutil {

// The example basin copied into `directory`, which then also answers to the path "examples/basin" that
// the example's control file names its grids and outputs by (a link back to itself), so that the model
// runs in the copy with the copy as its working directory.
inline void CopyExampleBasin(const std::string& directory) {
  namespace fs = std::filesystem;
  // Outputs of a run by hand stay behind: a test must start from the basin's inputs only.
  const fs::path source = fs::path(TAVREL_SOURCE_DIR) / "examples/basin";
  fs::create_directories(directory);
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().filename().string().starts_with("output"))
      fs::create_directory(fs::path(directory) / entry.path().filename());
    else
      fs::copy(entry.path(), fs::path(directory) / entry.path().filename(), fs::copy_options::recursive);
  }
  fs::create_directories(fs::path(directory) / "examples");
  fs::create_directory_symlink(fs::path(directory), fs::path(directory) / "examples" / "basin");
}

// The WARNING entries a program marked on its console: each begins a line with "WARNING: ".
inline long MarkedWarnings(const std::string& console) {
  long n = console.starts_with("WARNING: ") ? 1 : 0;
  for (size_t at = console.find("\nWARNING: "); at != std::string::npos; at = console.find("\nWARNING: ", at + 1)) ++n;
  return n;
}

// The last line of a program run with one control file (or none): its count of WARNINGs and its
// diagnostics file.
inline std::string WarningCountLine(long warnings, const std::string& diagnostics = "Tavrel_Diag.xml") {
  return std::to_string(warnings) + (warnings == 1 ? " WARNING" : " WARNINGs") + " in this run; diagnostics file: " +
         diagnostics + "\n";
}

// The output folder (below the example basin) of one of the example's control files: each writes its own.
inline std::string ExampleOutputFolder(const std::string& control) {
  if (control == "basin_full.ctl") return "output_full";
  if (control == "basin_glacier.ctl") return "output_glacier";
  if (control == "basin_tkz.ctl") return "output_tkz";
  return "output";
}

// The steps of the example's special output (the text of "points.txt") at which the leaf area index of
// layer 1, its last two columns, changed from the step before: as "day.hour" of the row's date. The
// land-use parameters are refreshed at the end of each day, so they change at a day's last step only.
inline std::vector<std::string> LeafAreaIndexChanges(const std::string& points) {
  std::vector<std::string> changes;
  std::string previous;
  const std::vector<std::string> rows = Lines(points);
  for (size_t i = 3; i < rows.size(); ++i) {
    std::istringstream in(rows[i]);
    std::vector<std::string> fields;
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() < 6) return {"row " + std::to_string(i) + " has too few columns"};
    const std::string lai = fields[fields.size() - 2] + " " + fields.back();
    if (i > 3 && lai != previous) changes.push_back(fields[2] + "." + fields[3]);
    previous = lai;
  }
  return changes;
}

}  // namespace testutil
