#include "framework/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/runfiles.h"

namespace folderlock {

Result Take(const std::string& lockPath, const std::string& runText) {
  Result r;
  // Non-blocking: a FIFO put in the place of the lock file must not hold the run in open.
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  bool writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A lock file that exists in a folder the run cannot write into still takes a lock through a
    // descriptor for reading; where none exists, none can be made by any run either.
    const int denied = errno;
    fd = ::open(lockPath.c_str(), O_RDONLY | kFlags);
    if (fd < 0) {
      r.outcome = errno == ENOENT ? Outcome::NotMade : Outcome::Failed;
      r.error = errno == ENOENT ? denied : errno;
      return r;
    }
  }
  if (fd < 0) {
    r.error = errno;
    if (const char* kind = NotRegularFile(lockPath)) r.holder = kind;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = errno;
    if (const char* kind = NotRegularFile(st)) r.holder = kind;
    ::close(fd);
    return r;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    r.error = errno;
    if (r.error == EWOULDBLOCK) {
      r.outcome = Outcome::HeldByOther;
      char text[8192];
      const ssize_t n = ::pread(fd, text, sizeof text, 0);
      if (n > 0) r.holder = HolderOf(std::string(text, size_t(n)));
    }
    ::close(fd);
    return r;
  }
  if (writable && ::ftruncate(fd, 0) == 0) {
    // Only a hint for a refused run: a lock without it is held all the same.
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, runText.data(), runText.size(), 0);
  }
  r.outcome = Outcome::Taken;
  r.fd = fd;
  return r;
}

void Release(int& fd) {
  if (fd < 0) return;
  [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
  ::close(fd);  // closing the only descriptor of the lock releases it
  fd = -1;
}

std::string OneLine(const std::string& name) {
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    if (c == '\\') text += "\\\\";
    else if (c == '\n') text += "\\n";
    else if (c == '\r') text += "\\r";
    else text += c;
  }
  return text;
}

std::string RunText(const std::string& controlFile) {
  return "process " + std::to_string(long(::getpid())) + "\ncontrol file " + OneLine(controlFile) + "\n";
}

std::string HolderOf(const std::string& lockText) {
  const std::string process = "process ", control = "\ncontrol file ";
  if (lockText.compare(0, process.size(), process) != 0) return "";
  const size_t at = lockText.find(control);
  if (at == std::string::npos) return "";
  const size_t end = lockText.find('\n', at + control.size());
  if (end == std::string::npos) return "";
  return "the run of " + lockText.substr(at + control.size(), end - at - control.size()) + ", process " +
         lockText.substr(process.size(), at - process.size());
}

}  // namespace folderlock
