#include "framework/runstatus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"

RunStatusFile::RunStatusFile(DiagnosticsLog* log, const std::string& outputDirectory, const std::string& controlFile)
    : log_(log), controlFile_(controlFile) {
  // Output names are the directory exactly as configured followed by the name; so are these two.
  lockPath_ = outputDirectory + kLockName;
  statusPath_ = outputDirectory + kStatusName;
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd_ < 0)
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the lock file ", lockPath_, " of the output folder cannot be created (",
               std::strerror(errno), ")");
  int rc;
  do rc = ::flock(lockFd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK)
      ThrowFatal(log_, kFolderHeldCode, "FATAL: the output folder of ", controlFile_,
                 " is held by another run (its lock file ", lockPath_,
                 " is locked): two runs writing into one folder would mix their files; wait for the other run "
                 "to end or give this one another DefaultOutputDirectory");
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the lock file ", lockPath_, " of the output folder cannot be locked (",
               std::strerror(error), ")");
  }
  if (!Write("running\ncontrol file " + controlFile_ + "\n")) {
    Unlock();
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the status file ", statusPath_, " of the run cannot be written");
  }
}

RunStatusFile::~RunStatusFile() { Unlock(); }

void RunStatusFile::Unlock() {
  if (lockFd_ < 0) return;
  ::close(lockFd_);  // closing the only descriptor of the lock releases it
  lockFd_ = -1;
}

bool RunStatusFile::End(const char* state, int exitStatus) {
  const bool ok =
      Write(std::string(state) + "\nexit status " + std::to_string(exitStatus) + "\ncontrol file " + controlFile_ + "\n");
  if (!ok && log_) *log_ << "ERROR: the status file " << statusPath_ << " of the run cannot be written" << "[end-entry]";
  Unlock();
  return ok;
}

bool RunStatusFile::Write(const std::string& text) {
  const std::string temporary = statusPath_ + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), statusPath_.c_str()) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}
