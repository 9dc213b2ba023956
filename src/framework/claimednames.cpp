#include "framework/claimednames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "framework/regularfiles.h"

namespace {

constexpr int kOpenFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What stands under a name in place of the claimed file, as the write error says it.
const char* KindPut(const struct stat& st) { return S_ISREG(st.st_mode) ? "another file" : files::KindOf(st); }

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

// The refusal of what `name` of `folder` leads to, when it is not the regular file `device`/`inode` (any
// file when `any` is set, i.e. nothing was to stand there); nothing when it is, or when nothing stands there.
std::optional<ClaimedNames::Opened> PutUnder(int folder, const std::string& name, bool any, dev_t device, ino_t inode) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!any && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode) return std::nullopt;
  return Refusal(EEXIST, PutText(KindPut(st)));
}

// A log taken where nothing stood is a regular file of that name alone: a FIFO, a folder or a device put
// there is refused, and so is a hard link of another file (its other name would take the records).
std::optional<ClaimedNames::Opened> NotALogOfItsOwn(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode) && st.st_nlink <= 1) return std::nullopt;
  ::close(fd);
  return Refusal(EEXIST, PutText(KindPut(st)));
}

// Makes `name` of `folder` anew, the one way a run makes a file: whatever stands there by then is refused.
// A log where another run of the working directory made one meanwhile takes that file (never through a
// link), which NotALogOfItsOwn checks. -1 with `refused` or errno set.
int CreateNew(int folder, const std::string& name, int access, bool log, std::optional<ClaimedNames::Opened>& refused) {
  int fd = files::MakeNewFile(folder, name, access);
  if (fd < 0 && errno == EEXIST && log) {
    fd = ::openat(folder, name.c_str(), access | O_NOFOLLOW | kOpenFlags);
    if (fd >= 0) files::Blocking(fd);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST || error == ELOOP || error == ENXIO || error == EISDIR)
      refused = PutUnder(folder, name, true, 0, 0);
    errno = error;
  }
  return fd;
}

// The text of the link `name` of `folder`, empty when it is none or cannot be read.
std::string LinkText(int folder, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (n <= 0 || size_t(n) >= text.size()) return std::string();
  text.resize(size_t(n));
  return text;
}

NameKey KeyOf(const HeldFolder& folder, const std::string& name) { return NameKey{folder.device, folder.inode, name}; }

}  // namespace

void ClaimedNames::Record(const HeldFolder& folder, const std::string& name, bool log) {
  const NameKey key = KeyOf(folder, name);
  Entry e;
  e.log = log;
  struct stat st {};
  if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      const dev_t linkDevice = st.st_dev;
      const ino_t linkInode = st.st_ino;
      if (::fstatat(folder.fd, name.c_str(), &st, 0) != 0) {
        e.link = std::make_unique<Link>(Link{linkDevice, linkInode, LinkText(folder.fd, name)});
      } else if (S_ISREG(st.st_mode)) {
        e.link = std::make_unique<Link>(Link{linkDevice, linkInode, LinkText(folder.fd, name)});
        e.file = true;
        e.fileDevice = st.st_dev;
        e.fileInode = st.st_ino;
      }
    } else if (S_ISREG(st.st_mode)) {
      e.file = true;
      e.fileDevice = st.st_dev;
      e.fileInode = st.st_ino;
    }
    // Anything else (/dev/null, which the set-up did not find there: a name it found leading to /dev/null
    // is claimed by nobody) holds no file of the run: the name is made anew only where nothing stands, and
    // what stands there now is refused.
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  names_[key] = std::move(e);
}

void ClaimedNames::RecordFolder(const HeldFolder& folder, const std::function<bool(const std::string&)>& formed) {
  const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && formed(name)) Record(folder, name);
  }
  ::closedir(d);
}

void ClaimedNames::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  names_.clear();
}

ClaimedNames::Opened ClaimedNames::Open(const HeldFolder& folder, const std::string& name, const char* mode,
                                       const std::function<bool()>& formed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(KeyOf(folder, name));
  if (it == names_.end()) {
    if (!formed()) {
      Opened o;
      o.claimed = false;
      return o;
    }
    it = names_.emplace(KeyOf(folder, name), Entry{}).first;
  }
  Entry& e = it->second;
  const int access = files::AccessOf(mode);
  if (access < 0) return Failure(EINVAL);
  const bool whole = mode[0] == 'w';
  if (e.link) return OpenThroughLink(e, folder.fd, name, access, whole);
  if (e.file) return OpenClaimedFile(e, folder.fd, name, access, whole);
  return MakeAnew(e, folder.fd, name, access);
}

std::optional<std::string> ClaimedNames::PutSince(const HeldFolder& folder, const std::string& name, bool& nothingHeld) {
  nothingHeld = true;
  struct stat st {};
  const bool stands = ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(KeyOf(folder, name));
  if (it != names_.end()) {
    const Entry& e = it->second;
    nothingHeld = !e.link && !e.file;
    if (!stands) return std::nullopt;
    if (e.link) {
      if (S_ISLNK(st.st_mode) && st.st_dev == e.link->device && st.st_ino == e.link->inode &&
          LinkText(folder.fd, name) == e.link->target)
        return std::nullopt;
    } else if (e.file && S_ISREG(st.st_mode) && st.st_dev == e.fileDevice && st.st_ino == e.fileInode) {
      return std::nullopt;
    }
  }
  // A name the run never claimed (one it forms in its last step) held nothing: whatever stands there now
  // was put there while the run went on.
  if (!stands) return std::nullopt;
  return PutText(KindPut(st));
}

ClaimedNames::Opened ClaimedNames::Holding(Entry& e, int fd, const struct stat& st) {
  e.file = true;
  e.fileDevice = st.st_dev;
  e.fileInode = st.st_ino;
  Opened o;
  o.fd = fd;
  return o;
}

ClaimedNames::Opened ClaimedNames::MakeAnew(Entry& e, int folder, const std::string& name, int access) {
  std::optional<Opened> refused;
  const int fd = CreateNew(folder, name, access, e.log, refused);
  if (fd < 0) return refused ? *refused : Failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure(error);
  }
  if (auto refused = NotALogOfItsOwn(fd, st)) return *refused;
  const bool log = e.log;
  e = Entry{};
  e.log = log;
  return Holding(e, fd, st);
}

ClaimedNames::Opened ClaimedNames::OpenClaimedFile(Entry& e, int folder, const std::string& name, int access,
                                                  bool whole) {
  const int fd = ::openat(folder, name.c_str(), access | O_NOFOLLOW | kOpenFlags);
  if (fd < 0) {
    const int error = errno;
    // A file removed since the set-up: a whole write makes it anew, rows are not appended to a new file
    // (a log's records stand on their own: it is made anew).
    if (error == ENOENT) return whole || e.log ? MakeAnew(e, folder, name, access) : Refusal(ENOENT, kRemovedText);
    // A link (ELOOP), a FIFO without a reader (ENXIO), a folder (EISDIR) put there.
    if (auto refused = PutUnder(folder, name, false, e.fileDevice, e.fileInode)) return *refused;
    return Failure(error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.fileDevice || st.st_ino != e.fileInode) {
    const int error = errno;
    ::close(fd);
    if (auto refused = PutUnder(folder, name, false, e.fileDevice, e.fileInode)) return *refused;
    // It changed back between the open and the look: still not the file that was opened.
    return st.st_ino == 0 ? Failure(error) : Refusal(EEXIST, PutText("another file"));
  }
  files::Blocking(fd);
  if (whole && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure(error);
  }
  Opened o;
  o.fd = fd;
  return o;
}

ClaimedNames::Opened ClaimedNames::OpenThroughLink(Entry& e, int folder, const std::string& name, int access,
                                                  bool whole) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error != ENOENT) return Failure(error);
    // The link is gone: as a file removed.
    return whole || e.log ? MakeAnew(e, folder, name, access) : Refusal(ENOENT, kRemovedText);
  }
  if (!S_ISLNK(st.st_mode) || st.st_dev != e.link->device || st.st_ino != e.link->inode ||
      LinkText(folder, name) != e.link->target)
    return Refusal(EEXIST, PutText(KindPut(st)));
  // Through the link: its target is found from the held folder, as the link itself reads it.
  int fd = ::openat(folder, name.c_str(), access | kOpenFlags);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    if (e.file && !whole && !e.log) return Refusal(ENOENT, kRemovedText);
    // The file the link names is made where it names it, anew: what stands there by then is refused.
    const std::string& target = e.link->target;
    if (target.empty()) return Failure(ENOENT);
    std::optional<Opened> refused;
    fd = CreateNew(folder, target, access, e.log, refused);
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
  files::Blocking(fd);
  if (whole && !made && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure(error);
  }
  return Holding(e, fd, st);
}
