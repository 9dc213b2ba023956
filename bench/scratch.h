// The files a benchmark writes go into a folder of this process alone: "tavrel_bench_<name>_XXXXXX" under
// the temporary directory, made by mkdtemp, so that benchmarks, copies of one and the test suite's smoke
// runs may run at once on one machine without meeting in a folder (a second run wrote into the first one's
// files, and the run whose files were taken away aborted).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

// A new folder, made for this call alone; its path without a final '/'.
inline std::string BenchScratchDir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("tavrel_bench_" + name + "_XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make the scratch folder " + pattern + ": " + std::strerror(errno));
  return pattern;
}

// A scratch folder removed with what it holds when the object goes.
struct BenchScratch {
  std::string path;
  explicit BenchScratch(const std::string& name) : path(BenchScratchDir(name)) {}
  ~BenchScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};
