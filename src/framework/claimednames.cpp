#include "framework/claimednames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

namespace {

// std::fopen's modes for writing to open(2)'s access flags.
int WriteAccessOf(const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  return (update ? O_RDWR : O_WRONLY) | (mode[0] == 'a' ? O_APPEND : 0);
}

constexpr int kOpenFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What stands under a name in place of the claimed file, as the write error says it.
const char* KindPut(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISREG(st.st_mode)) return "another file";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

std::string PutText(const char* kind) {
  const bool link = std::strcmp(kind, "a symbolic link") == 0;
  return std::string(kind) + " put under its name while the run went on: the run writes only the file it claimed "
                             "at set-up" + (link ? ", never through a link, and leaves the file the link leads to as it was"
                                                 : ", and leaves that one as it was");
}

const char* const kRemovedText =
    "removed while the run went on: the run appends its rows only to the file it claimed at set-up, never to one "
    "made anew without the rows before them";

ClaimedNames::Opened Failure(int error, std::string reason = std::string()) {
  ClaimedNames::Opened o;
  o.error = error;
  o.reason = reason.empty() ? std::string(std::strerror(error)) : std::move(reason);
  return o;
}

ClaimedNames::Opened Refusal(int error, std::string reason) {
  ClaimedNames::Opened o = Failure(error, std::move(reason));
  o.refused = true;
  return o;
}

// The refusal of what `path` leads to, when it is not the regular file `device`/`inode` (any file when
// `any` is set, i.e. nothing was to stand there); nothing when it is, or when nothing stands there.
std::optional<ClaimedNames::Opened> PutUnder(const std::string& path, bool any, dev_t device, ino_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!any && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode) return std::nullopt;
  return Refusal(EEXIST, PutText(KindPut(st)));
}

// How a file the run makes under a name is made: anew (O_EXCL), so that whatever stands there by then is
// refused; a log's is made or, when another run of the working directory made it meanwhile, taken (see
// NotALogOfItsOwn). Never through a link.
int CreateFlags(bool log) { return O_CREAT | O_NOFOLLOW | kOpenFlags | (log ? 0 : O_EXCL); }

// A log taken where nothing stood is a regular file of that name alone: a FIFO, a folder or a device put
// there is refused, and so is a hard link of another file (its other name would take the records).
std::optional<ClaimedNames::Opened> NotALogOfItsOwn(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode) && st.st_nlink <= 1) return std::nullopt;
  ::close(fd);
  return Refusal(EEXIST, PutText(S_ISREG(st.st_mode) ? "another file" : KindPut(st)));
}

// The descriptor made blocking again (it was opened without waiting on a FIFO).
void Blocking(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
}

// The text of the link `path`, empty when it is none or cannot be read.
std::string LinkText(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n <= 0 || size_t(n) >= text.size()) return std::string();
  text.resize(size_t(n));
  return text;
}

std::string NameFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ClaimedNames::KeyOf(const std::string& path, Key& key) {
  if (path.empty() || path.back() == '/') return false;
  struct stat st {};
  if (::stat(NameFolder(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const size_t slash = path.rfind('/');
  key.device = st.st_dev;
  key.inode = st.st_ino;
  key.name = slash == std::string::npos ? path : path.substr(slash + 1);
  return true;
}

void ClaimedNames::Record(const std::string& path, bool log) {
  Key key;
  if (!KeyOf(path, key)) return;
  Entry e;
  e.log = log;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      e.link = std::make_unique<Link>(Link{st.st_dev, st.st_ino, LinkText(path)});
      if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
          const std::lock_guard<std::mutex> lock(mutex_);
          names_.erase(key);
          return;
        }
        e.file = true;
        e.fileDevice = st.st_dev;
        e.fileInode = st.st_ino;
      }
    } else if (S_ISREG(st.st_mode)) {
      e.file = true;
      e.fileDevice = st.st_dev;
      e.fileInode = st.st_ino;
    } else {
      // A device (/dev/null) takes what is written as it is; the set-up refused anything else there.
      const std::lock_guard<std::mutex> lock(mutex_);
      names_.erase(key);
      return;
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  names_[key] = std::move(e);
}

void ClaimedNames::RecordFolder(const std::string& folder, const std::function<bool(const std::string&)>& formed) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const std::string prefix = folder == "/" ? std::string("/") : folder + "/";
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && formed(name)) Record(prefix + name);
  }
  ::closedir(d);
}

void ClaimedNames::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  names_.clear();
}

ClaimedNames::Opened ClaimedNames::Open(const Key& key, const std::string& path, const char* mode,
                                       const std::function<bool()>& formed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(key);
  if (it == names_.end()) {
    if (!formed()) {
      Opened o;
      o.claimed = false;
      return o;
    }
    it = names_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  const int access = WriteAccessOf(mode);
  const bool whole = mode[0] == 'w';
  if (e.link) return OpenThroughLink(e, path, access, whole);
  if (e.file) return OpenClaimedFile(e, path, access, whole);
  return MakeAnew(e, path, access);
}

std::optional<std::string> ClaimedNames::PutSince(const std::string& path) {
  Key key;
  if (!KeyOf(path, key)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(key);
  if (it == names_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.link) {
    if (S_ISLNK(st.st_mode) && st.st_dev == e.link->device && st.st_ino == e.link->inode &&
        LinkText(path) == e.link->target)
      return std::nullopt;
  } else if (e.file && S_ISREG(st.st_mode) && st.st_dev == e.fileDevice && st.st_ino == e.fileInode) {
    return std::nullopt;
  }
  return PutText(KindPut(st));
}

int ClaimedNames::CreateNew(const std::string& path, int access, bool log, std::optional<Opened>& refused) {
  const int fd = ::open(path.c_str(), access | CreateFlags(log), 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST || error == ELOOP || error == ENXIO || error == EISDIR) refused = PutUnder(path, true, 0, 0);
    errno = error;
  }
  return fd;
}

ClaimedNames::Opened ClaimedNames::Holding(Entry& e, int fd, const struct stat& st) {
  e.file = true;
  e.fileDevice = st.st_dev;
  e.fileInode = st.st_ino;
  Opened o;
  o.fd = fd;
  return o;
}

ClaimedNames::Opened ClaimedNames::MakeAnew(Entry& e, const std::string& path, int access) {
  std::optional<Opened> refused;
  const int fd = CreateNew(path, access, e.log, refused);
  if (fd < 0) return refused ? *refused : Failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure(error);
  }
  if (auto refused = NotALogOfItsOwn(fd, st)) return *refused;
  Blocking(fd);
  const bool log = e.log;
  e = Entry{};
  e.log = log;
  return Holding(e, fd, st);
}

ClaimedNames::Opened ClaimedNames::OpenClaimedFile(Entry& e, const std::string& path, int access, bool whole) {
  const int fd = ::open(path.c_str(), access | O_NOFOLLOW | kOpenFlags);
  if (fd < 0) {
    const int error = errno;
    // A file removed since the set-up: a whole write makes it anew, rows are not appended to a new file
    // (a log's records stand on their own: it is made anew).
    if (error == ENOENT) return whole || e.log ? MakeAnew(e, path, access) : Refusal(ENOENT, kRemovedText);
    // A link (ELOOP), a FIFO without a reader (ENXIO), a folder (EISDIR) put there.
    if (auto refused = PutUnder(path, false, e.fileDevice, e.fileInode)) return *refused;
    return Failure(error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.fileDevice || st.st_ino != e.fileInode) {
    const int error = errno;
    ::close(fd);
    if (auto refused = PutUnder(path, false, e.fileDevice, e.fileInode)) return *refused;
    // It changed back between the open and the look: still not the file that was opened.
    return st.st_ino == 0 ? Failure(error) : Refusal(EEXIST, PutText("another file"));
  }
  Blocking(fd);
  if (whole && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure(error);
  }
  Opened o;
  o.fd = fd;
  return o;
}

ClaimedNames::Opened ClaimedNames::OpenThroughLink(Entry& e, const std::string& path, int access, bool whole) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT) return Failure(error);
    // The link is gone: as a file removed.
    return whole || e.log ? MakeAnew(e, path, access) : Refusal(ENOENT, kRemovedText);
  }
  if (!S_ISLNK(st.st_mode) || st.st_dev != e.link->device || st.st_ino != e.link->inode ||
      LinkText(path) != e.link->target)
    return Refusal(EEXIST, PutText(KindPut(st)));
  int fd = ::open(path.c_str(), access | kOpenFlags);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    if (e.file && !whole && !e.log) return Refusal(ENOENT, kRemovedText);
    // The file the link names is made where it names it, anew: what stands there by then is refused.
    std::string target = e.link->target;
    if (target.empty()) return Failure(ENOENT);
    if (target[0] != '/') target = NameFolder(path) + "/" + target;
    std::optional<Opened> refused;
    fd = CreateNew(target, access, e.log, refused);
    if (fd < 0) return refused ? *refused : Failure(errno);
    made = true;
  }
  if (fd < 0) {
    const int error = errno;
    return Failure(error);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (!made && !(e.file && st.st_dev == e.fileDevice && st.st_ino == e.fileInode)) ||
      (made && e.log && st.st_nlink != 1)) {
    const int error = errno;
    const bool regular = S_ISREG(st.st_mode);
    const char* kind = KindPut(st);
    ::close(fd);
    if (st.st_ino == 0) return Failure(error);
    return Refusal(EEXIST, PutText(regular ? "another file" : kind));
  }
  Blocking(fd);
  if (whole && !made && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure(error);
  }
  return Holding(e, fd, st);
}
