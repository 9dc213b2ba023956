#include "framework/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/runfiles.h"

namespace folderlock {

namespace {

// The text at the start of the lock file `fd` (up to a lock's longest), empty when it cannot be read.
std::string TextOf(int fd) {
  char text[2 * 4096 + 64];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  return n > 0 ? std::string(text, size_t(n)) : std::string();
}

// A file that is empty or holds a lock's text is a lock's: it may be written and emptied.
bool LockText(const std::string& text) { return text.empty() || !HolderOf(text).empty(); }

// What stands under the name of a lock that cannot be taken there, when it is no file a lock may be.
std::string WhatItIs(int folder, const std::string& name, int error) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  if (error == ELOOP && S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISLNK(st.st_mode) && ::fstatat(folder, name.c_str(), &st, 0) != 0) return "";
  const char* kind = NotRegularFile(st);
  return kind ? kind : "";
}

// The process that holds an flock of the file (device, inode), as /proc/locks lists it: its number, 0
// when none does (or it cannot be told).
long LockingProcess(dev_t device, ino_t inode) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:123456 0 EOF"; a waiting lock reads "1: -> FLOCK ...".
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    char kind[16] = {};
    long pid = 0;
    unsigned high = 0, low = 0;
    unsigned long long node = 0;
    if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &high, &low, &node) != 5) continue;
    if (std::strcmp(kind, "FLOCK") != 0) continue;
    if (high == major(device) && low == minor(device) && node == static_cast<unsigned long long>(inode) && pid > 0)
      return pid;
  }
  return 0;
}

}  // namespace

Result Take(const std::string& lockPath, const std::string& runText) { return TakeIn(AT_FDCWD, lockPath, runText); }

Result TakeIn(int folder, const std::string& name, const std::string& runText) {
  Result r;
  // A link under the name is refused as a link whoever owns it and whatever the folder: in a sticky folder
  // (/tmp) the kernel refuses the open for creating of another user's link with EACCES before O_NOFOLLOW
  // could say ELOOP, and the open for reading after it would take the ELOOP for a lock that cannot be
  // taken. A link made between this look and the open is refused by O_NOFOLLOW (and WhatItIs) below.
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
    r.error = ELOOP;
    r.holder = "a symbolic link";
    return r;
  }
  // Non-blocking: a FIFO put in the place of the lock file must not hold the run in open. Never through a
  // link: the lock is taken before the run has checked its files, and a link leads to a file not its own.
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  bool writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A lock file that exists in a folder the run cannot write into still takes a lock through a
    // descriptor for reading; where none exists, none can be made by any run either.
    const int denied = errno;
    fd = ::openat(folder, name.c_str(), O_RDONLY | kFlags);
    if (fd < 0) {
      r.outcome = errno == ENOENT ? Outcome::NotMade : Outcome::Failed;
      r.error = errno == ENOENT ? denied : errno;
      if (r.outcome == Outcome::Failed) r.holder = WhatItIs(folder, name, r.error);
      return r;
    }
  }
  if (fd < 0) {
    r.error = errno;
    r.holder = WhatItIs(folder, name, r.error);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    r.error = errno;
    if (const char* kind = NotRegularFile(st)) r.holder = kind;
    else if (st.st_nlink != 1) r.holder = "a hard link of another file";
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
  // Only a hint for a refused run: a lock without it is held all the same. A file with other text is not
  // the lock's to write (the run has not yet checked that it is none of its inputs).
  if (writable && LockText(TextOf(fd)) && ::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, runText.data(), runText.size(), 0);
  }
  r.outcome = Outcome::Taken;
  r.fd = fd;
  return r;
}

void Release(int& fd) {
  if (fd < 0) return;
  // Only a lock's text: a file of another kind under the name was never written.
  const std::string text = TextOf(fd);
  if (!text.empty() && LockText(text)) {
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
  }
  ::close(fd);  // closing the only descriptor of the lock releases it
  fd = -1;
}

std::string DeniedText(const std::string& lockPath) { return DeniedText(AT_FDCWD, lockPath); }

std::string DeniedText(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "it cannot be told whose lock file it is";
  std::string text = "it is the lock file of an earlier run, a file of user " + std::to_string(long(st.st_uid));
  if (const long pid = LockingProcess(st.st_dev, st.st_ino))
    return text + ", and process " + std::to_string(pid) + " holds it: that run writes into the folder; wait for "
                  "it to end";
  return text + ", and no process holds it now: no run writes into the folder, and the file may be removed "
                "(its owner or a user who may write into the folder can remove it)";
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
