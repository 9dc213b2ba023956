#include "framework/outputbuffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/diaglog.h"
#include "framework/runfiles.h"

namespace output {

off_t BatchStart(std::FILE* file) {
  struct stat st {};
  if (!file || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

void CloseCutBack(std::FILE* file, off_t start) {
  if (!file) return;
  // The stream may still hold bytes it tries to write as it closes: the file is cut only after that.
  const int descriptor = start >= 0 ? ::dup(::fileno(file)) : -1;
  std::fclose(file);
  if (descriptor < 0) return;
  [[maybe_unused]] const int cut = ::ftruncate(descriptor, start);
  ::close(descriptor);
}

RowBatch::RowBatch(DiagnosticsLog* log, std::string name, bool& failed, bool entryOpen)
    : log_(log), name_(std::move(name)), failed_(failed), entryOpen_(entryOpen) {
  file_ = OpenOutputFile(name_, "a+");
  // The reason is the open's own (a link or another file under the name says so), not errno's word.
  if (!file_) Fail(OpenFailure());
  start_ = BatchStart(file_);
}

RowBatch::~RowBatch() { CloseCutBack(file_, start_); }

bool RowBatch::Write(const char* data, size_t size) {
  if (writeError_ == 0 && size != 0 && std::fwrite(data, 1, size, file_) != size) writeError_ = errno ? errno : EIO;
  return writeError_ == 0;
}

void RowBatch::End(bool written) {
  int error = writeError_ != 0 ? writeError_ : written ? 0 : errno != 0 ? errno : EIO;
  if (error == 0 && (std::fflush(file_) != 0 || std::ferror(file_) != 0)) error = errno ? errno : EIO;
  if (error != 0) {
    CloseCutBack(std::exchange(file_, nullptr), start_);
    Fail(std::strerror(error));
  }
  // Every byte has reached the file, but a close can still fail (a network file system or a quota reports
  // there what it could not keep): a second descriptor outlives the close, to cut the batch back then too.
  std::FILE* file = std::exchange(file_, nullptr);
  const int keep = start_ >= 0 ? ::dup(::fileno(file)) : -1;
  const bool closed = std::fclose(file) == 0;
  error = errno;
  if (keep >= 0) {
    if (!closed) {
      [[maybe_unused]] const int cut = ::ftruncate(keep, start_);
    }
    ::close(keep);
  }
  if (!closed) Fail(std::strerror(error));
}

void RowBatch::Fail(const std::string& reason) {
  if (entryOpen_ && log_) *log_ << "[end-entry]";
  entryOpen_ = false;
  DiagnosticsLog* entry = failed_ ? nullptr : log_;
  failed_ = true;
  ThrowWriteError(entry, name_, reason);
}

void ThrowWriteError(DiagnosticsLog* log, const std::string& file, const std::string& reason) {
  if (reason.empty()) ThrowFatal(log, 18, "FATAL: write error ", file);
  ThrowFatal(log, 18, "FATAL: write error ", file, ": ", reason);
}

void WrittenAfterAll(DiagnosticsLog* log, const std::string& file, bool& failed) {
  if (!failed) return;
  failed = false;
  if (log) *log << "INFO: " << file << " took its rows after all, written again after its write error" << "[end-entry]";
}

}  // namespace output
