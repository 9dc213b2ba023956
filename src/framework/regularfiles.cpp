/*
 * Opens files without waiting, asks the opened descriptor what it is, and makes it blocking before
 * it becomes a stream. OpenRegularFile goes through OpenRegularDescriptor and then StreamOf, which
 * does the emptying; OpenNullDevice takes its own path to StreamOf for names that lead to
 * /dev/null. A failed opening leaves its reason in two thread-local variables and sets errno to
 * match. A successful opening does not clear them, so they mean something only straight after a
 * failure on the same thread.
 */
#include "framework/regularfiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/runfiles.h"

namespace {

thread_local std::string lastOpenFailure;
// True after NoteRefusal; the other two notes set it back to false, so an ordinary failure after a
// refusal is not taken for one.
thread_local bool lastOpenNotClaimed = false;

}  // namespace

namespace files {

void NoteFailure(int error, const std::string& reason) {
  lastOpenFailure = reason.empty() ? std::string(std::strerror(error)) : reason;
  lastOpenNotClaimed = false;
  // Set last, because building the string above may itself change errno.
  errno = error;
}

void NoteNotRegular(const char* kind, int error) {
  lastOpenFailure = std::string(kind) + ", not a regular file";
  lastOpenNotClaimed = false;
  errno = error;
}

void NoteRefusal(const std::string& reason, int error) {
  lastOpenFailure = reason;
  lastOpenNotClaimed = true;
  errno = error;
}

// Compares device numbers, not names, so a link to /dev/null or a second node of the same device
// counts too. When /dev/null itself cannot be looked up the answer is false.
bool IsDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

bool IsNullDevice(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && IsDevNull(st);
}

std::FILE* OpenNullDevice(const std::string& path, const char* mode) {
  const int access = AccessOf(mode);
  if (access < 0) {
    NoteFailure(EINVAL);
    return nullptr;
  }
  // Opened only where the name leads to /dev/null, and looked at again once opened (it may change between
  // the two): without O_CREAT, so that a name whose /dev/null is gone makes no file of the run's own, and
  // without O_TRUNC, so that a file put there meanwhile is never cut.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && IsDevNull(st)) {
    // O_NONBLOCK matters if a FIFO takes the name after the stat above: the open then fails or
    // returns at once instead of waiting for the other end.
    const int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      NoteFailure(errno);
      return nullptr;
    }
    // fstat asks about the descriptor in hand, so a later change of the name cannot alter this
    // answer.
    if (::fstat(fd, &st) == 0 && IsDevNull(st)) {
      Blocking(fd);
      return StreamOf(fd, mode, false);
    }
    ::close(fd);
  }
  const std::string rule = " while the run went on: the set-up found /dev/null under its name, so the run discards "
                           "what it writes there and never writes into another file";
  struct stat named {};
  // lstat does not follow links, so a link whose target is gone is reported as a symbolic link put
  // there, not as a removed file.
  if (::lstat(path.c_str(), &named) != 0) {
    NoteRefusal("removed" + rule + " nor makes one of its own there", ENOENT);
    return nullptr;
  }
  // What the name leads to now: another file (through a link too), or what stands under it.
  const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A link to a regular file reads as "another file", while a link to anything else is named by
  // the link itself, since `named` came from lstat.
  NoteRefusal(std::string(regular ? "another file" : KindOf(named)) + " put under its name" + rule +
                  ", which stays as it was",
              EEXIST);
  return nullptr;
}

const char* KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

int AccessOf(const char* mode) {
  if (!mode || !std::strchr("rwa", mode[0])) return -1;
  const bool update = std::strchr(mode, '+') != nullptr;
  if (mode[0] == 'r') return update ? O_RDWR : O_RDONLY;
  // "w" brings no O_TRUNC, because emptying is left to StreamOf, after the type check. For example
  // "r+b" gives O_RDWR and "ab" gives O_WRONLY | O_APPEND.
  return (update ? O_RDWR : O_WRONLY) | (mode[0] == 'a' ? O_APPEND : 0);
}

// On failure this returns -1 with openat's errno and notes no reason, so a caller that wants
// OpenFailure to speak has to note it. The mode 0666 is still narrowed by the process's umask.
int MakeNewFile(int folder, const std::string& name, int access) {
  const int fd = ::openat(folder, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0666);
  if (fd >= 0) Blocking(fd);
  return fd;
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".", so the result can be opened as a folder in
// each case.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name that ends in a slash gives an empty last component: "out/" gives "".
std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Blocking(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  // Only O_NONBLOCK is taken away; other status flags such as O_APPEND have to survive.
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
}

// Takes over `fd`: both failure paths close it, and on success closing the stream does.
std::FILE* StreamOf(int fd, const char* mode, bool empty) {
  // fdopen does not truncate, even for "w", so the emptying happens here. ftruncate fails on a
  // device, hence callers ask for it only on a regular file.
  if (empty && ::ftruncate(fd, 0) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
  }
  return f;
}

int Reserve(int fd, off_t start, off_t length) {
  if (length <= 0) return 0;
  struct rlimit limit {};
  // With a limit of 1000 bytes, start 600 and length 500 need 1100 and give EFBIG, while length
  // 400 just fits.
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      rlim_t(start + length) > limit.rlim_cur)
    return EFBIG;
  int rc;
  do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, start, length);
  while (rc != 0 && errno == EINTR);
  // errno is looked at only when rc is not 0, as a successful call may leave an old value in it.
  return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

int OpenRegularDescriptor(int folder, const std::string& name, const char* mode, bool noFollow) {
  const int access = AccessOf(mode);
  if (access < 0) {
    NoteFailure(EINVAL);
    return -1;
  }
  // No O_TRUNC even for "w": what stands under the name is unknown until fstat below. O_CREAT goes
  // with "w" and "a", so "r+" fails on a missing file.
  const int flags = access | (mode[0] == 'r' ? 0 : O_CREAT) | (noFollow ? O_NOFOLLOW : 0) | O_CLOEXEC | O_NONBLOCK |
                    O_NOCTTY;
  const bool devices = RunFiles::Current() == nullptr;
  const int fd = ::openat(folder, name.c_str(), flags, 0666);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking open for writing (ENXIO), a folder any open for
    // writing: what the file is says more than the system's word for it.
    const int error = errno;
    struct stat st {};
    const char* kind = ::fstatat(folder, name.c_str(), &st, noFollow ? AT_SYMLINK_NOFOLLOW : 0) == 0
                           ? (noFollow && S_ISLNK(st.st_mode) ? "a symbolic link" : NotRegularFile(st, devices))
                           : nullptr;
    // `kind` is null when the name is missing or leads to an acceptable file, for instance one
    // without permission; the system's error is then the reason.
    if (kind) NoteNotRegular(kind, error);
    else NoteFailure(error);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
    return -1;
  }
  // Some unwanted files do open, such as a folder or a FIFO for reading, so a successful open
  // proves nothing about the type.
  if (const char* kind = NotRegularFile(st, devices)) {
    ::close(fd);
    NoteNotRegular(kind, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  Blocking(fd);
  return fd;
}

}  // namespace files

const char* NotRegularFile(const struct stat& st, bool devices) {
  if (S_ISREG(st.st_mode) || files::IsDevNull(st)) return nullptr;
  // Block devices, FIFOs, sockets and folders are still refused when `devices` is set.
  if (devices && S_ISCHR(st.st_mode)) return nullptr;
  return files::KindOf(st);
}

const char* NotRegularFile(const std::string& path, bool devices) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;  // to be made, or its open says why not
  return NotRegularFile(st, devices);
}

std::FILE* OpenRegularFile(const std::string& path, const char* mode) {
  const int fd = files::OpenRegularDescriptor(AT_FDCWD, path, mode);
  if (fd < 0) return nullptr;
  // Only a regular file is emptied, and only now that it is known to be one.
  struct stat st {};
  // /dev/null passes the descriptor's check but is not S_ISREG, so "w" on it skips the truncation
  // that would fail.
  return files::StreamOf(fd, mode, mode[0] == 'w' && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
}

std::FILE* OpenInputFile(const std::string& path, const char* mode) { return OpenRegularFile(path, mode); }

// The reference is to this thread's own string, which the next failure overwrites; copy it to keep
// it.
const std::string& OpenFailure() { return lastOpenFailure; }

bool NotTheClaimedFile() { return lastOpenNotClaimed; }
