#include "framework/outputbuffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/diaglog.h"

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

void CloseBatch(DiagnosticsLog* log, std::FILE* file, off_t start, const std::string& name, bool& failed,
                bool written) {
  bool ok = written && std::fflush(file) == 0 && std::ferror(file) == 0;
  int error = errno;
  if (ok) {
    ok = std::fclose(file) == 0;
    error = errno;
  } else {
    CloseCutBack(file, start);
  }
  if (ok) return;
  DiagnosticsLog* entry = failed ? nullptr : log;
  failed = true;
  ThrowWriteError(entry, name, std::strerror(error));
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
