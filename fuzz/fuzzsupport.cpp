#include "fuzzsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fuzz {

namespace {

std::string* scratch = nullptr;

void RemoveScratch() {
  if (!scratch) return;
  std::error_code ec;
  std::filesystem::remove_all(*scratch, ec);
}

}  // namespace

const std::string& ScratchDir() {
  if (!scratch) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel_fuzz_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch = new std::string(buf.data());
    std::atexit(RemoveScratch);
  }
  return *scratch;
}

std::string Path(const std::string& name) { return ScratchDir() + "/" + name; }

InScratchDir::InScratchDir() : previous_(::open(".", O_RDONLY | O_DIRECTORY)) {
  if (previous_ < 0 || ::chdir(ScratchDir().c_str()) != 0) {
    std::perror("scratch directory");
    std::abort();
  }
}

InScratchDir::~InScratchDir() {
  if (::fchdir(previous_) != 0) std::abort();
  ::close(previous_);
}

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size, const std::string& prefix) {
  const std::string path = Path(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::abort();
  }
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

bool FileHasFatal(const std::string& path, size_t from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(from));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().find("<line level=\"0\"") != std::string::npos;
}

size_t Log::Mark() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  return ec ? 0 : size_t(size);
}

namespace {
// A diagnostics file that holds an earlier input's entries would be kept as it is until a run accepts it
// (the log holds its own entries meanwhile): each input starts a file of its own, which is written at once.
std::string FreshFile(const std::string& path) {
  std::remove(path.c_str());
  return path;
}
}  // namespace

Log::Log()
    : path_(FreshFile(Path("diag.xml"))),
      log_(std::make_unique<DiagnosticsLog>(path_, DiagnosticsLog::DEBUG, &console_)) {}

void ExpectFatal(bool hasFatal, int code) {
  if (hasFatal) return;
  std::fprintf(stderr, "code %d was thrown without a FATAL entry\n", code);
  std::abort();
}

Registry::Registry() : entries_(MakeGridRegistry()), blank_(entries_[1]) {}

void Registry::Reset() {
  // A new entry has a period counter of -1; the set-up readers set it to 0 when they take an entry.
  for (int i = 1; i < kRegistrySize; ++i) {
    GridEntry& e = entries_[size_t(i)];
    if (!e.fileName.empty() || !e.gridName.empty() || e.periodCounter != blank_.periodCounter || e.grid || e.stack)
      e = blank_;
  }
}

}  // namespace fuzz
