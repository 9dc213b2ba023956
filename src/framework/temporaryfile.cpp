#include "framework/temporaryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "framework/regularfiles.h"
#include "framework/runfiles.h"

namespace {

// "<name>.<process number>.tmp", and with a count before ".tmp" for the n-th name after it.
std::string TemporaryName(const std::string& name, int n) {
  std::string temporary = name + "." + std::to_string(long(::getpid()));
  if (n > 0) temporary += "." + std::to_string(n);
  return temporary + ".tmp";
}

// The name `base` of the folder `folderText` as a path.
std::string InFolder(const std::string& folderText, const std::string& base) {
  return folderText == "." ? base : folderText == "/" ? "/" + base : folderText + "/" + base;
}

// Makes a file in `folder` under the first temporary name of `base` where nothing stands and that the run
// does not claim: its descriptor, opened with `access`, or -1 with OpenFailure saying why. The one maker
// of a file anew fails whatever stands under the name (a link too), so nothing there is opened, cut or
// removed.
int MakeTemporary(const HeldFolder& folder, const std::string& base, int access, std::string& made) {
  constexpr int kNames = 1000;
  const RunFiles* run = RunFiles::Current();
  for (int n = 0; n < kNames; ++n) {
    const std::string candidate = TemporaryName(base, n);
    if (run && run->Claimed(InFolder(folder.text, candidate))) continue;
    const int fd = files::MakeNewFile(folder.fd, candidate, access);
    if (fd >= 0) {
      made = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      files::NoteFailure(errno);
      return -1;
    }
  }
  files::NoteFailure(EEXIST);
  return -1;
}

// Renames `from` onto `to` in `folder` only where nothing stands under `to`; where the file system takes no
// such rename, by a second name (which fails where anything stands) and the removal of the first.
int RenameWithoutReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return -1;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

}  // namespace

TemporaryFile::TemporaryFile(std::string path, const HeldFolder* folder)
    : path_(std::move(path)), name_(TemporaryName(path_, 0)), base_(files::BaseNameOf(path_)), folder_(folder) {}

TemporaryFile::~TemporaryFile() { Discard(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)), base_(std::move(other.base_)),
      temporaryBase_(std::move(other.temporaryBase_)), own_(std::move(other.own_)), folder_(other.folder_),
      held_(other.held_), device_(other.device_), inode_(other.inode_), made_(other.made_),
      discarded_(other.discarded_) {
  other.made_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    base_ = std::move(other.base_);
    temporaryBase_ = std::move(other.temporaryBase_);
    own_ = std::move(other.own_);
    folder_ = other.folder_;
    held_ = other.held_;
    device_ = other.device_;
    inode_ = other.inode_;
    made_ = other.made_;
    discarded_ = other.discarded_;
    other.made_ = false;
  }
  return *this;
}

const HeldFolder* TemporaryFile::Folder(std::string& refused) {
  if (!folder_) {
    const std::string text = files::FolderOf(path_);
    if (RunFiles* run = RunFiles::Current()) folder_ = run->HeldFolderOf(path_);
    held_ = folder_ != nullptr;
    if (!folder_) {
      own_ = HeldFolder::Open(text);
      folder_ = own_.get();
    }
  }
  if (held_) refused = folder_->Moved();
  return folder_;
}

std::FILE* TemporaryFile::Open(const char* mode) {
  // A name the set-up found leading to /dev/null is written there, and only while it still leads there.
  if (discarded_ || (!made_ && DiscardedOutput(path_))) {
    discarded_ = true;
    return files::OpenNullDevice(path_, mode);
  }
  const int access = files::AccessOf(mode);
  std::string refused;
  const HeldFolder* folder = Folder(refused);
  if (!refused.empty()) {
    files::NoteRefusal(refused, ENOENT);
    return nullptr;
  }
  if (!folder || access < 0) {
    files::NoteFailure(access < 0 ? EINVAL : ENOENT);
    return nullptr;
  }
  int fd = -1;
  struct stat st {};
  if (!made_) {
    if (mode[0] == 'r') {
      files::NoteFailure(ENOENT);
      return nullptr;
    }
    fd = MakeTemporary(*folder, base_, access, temporaryBase_);
    if (fd < 0) return nullptr;
    name_ = InFolder(files::FolderOf(path_), temporaryBase_);
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlinkat(folder->fd, temporaryBase_.c_str(), 0);
      files::NoteFailure(error);
      return nullptr;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    made_ = true;
  } else {
    // Never through a link, and never waiting in open for a FIFO put under the name.
    fd = ::openat(folder->fd, temporaryBase_.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      files::NoteFailure(errno);
      return nullptr;
    }
    if (::fstat(fd, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_ || st.st_nlink != 1) {
      ::close(fd);
      files::NoteRefusal("the temporary file " + name_ + " is no longer the file the run made", EEXIST);
      return nullptr;
    }
    files::Blocking(fd);
    return files::StreamOf(fd, mode, mode[0] == 'w');
  }
  return files::StreamOf(fd, mode, false);
}

const HeldFolder* TemporaryFile::FolderToPutInPlace() {
  if (!made_) {
    files::NoteFailure(ENOENT);
    return nullptr;
  }
  std::string refused;
  const HeldFolder* folder = Folder(refused);
  if (!refused.empty()) {
    files::NoteRefusal(refused, ENOENT);
    return nullptr;
  }
  return folder;
}

bool TemporaryFile::PutInPlace(bool overWhatStands) {
  if (discarded_) return true;
  const HeldFolder* folder = FolderToPutInPlace();
  if (!folder) return false;
  // The claims of the name as it was follow the new file under it (what asks after it later, another
  // pass of SpinUp or a dump file, finds it by its new inode).
  RunFiles* run = RunFiles::Current();
  std::optional<ClaimKey> before;
  if (run) before.emplace(path_);
  const int rc = overWhatStands ? ::renameat(folder->fd, temporaryBase_.c_str(), folder->fd, base_.c_str())
                                : RenameWithoutReplace(folder->fd, temporaryBase_, base_);
  if (rc != 0) {
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::fstatat(folder->fd, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool regular = S_ISREG(st.st_mode);
      files::NoteRefusal(std::string(regular ? "another file" : files::KindOf(st)) +
                             " put under its name while the run went on: the run puts a file it makes in place only "
                             "where nothing stands, and leaves what was put there as it was",
                         error);
    } else {
      files::NoteFailure(error);
    }
    return false;
  }
  made_ = false;
  if (run) run->Replaced(*before, path_);
  return true;
}

bool TemporaryFile::PutInPlaceOf(dev_t device, ino_t inode) {
  if (discarded_) return true;
  const HeldFolder* folder = FolderToPutInPlace();
  if (!folder) return false;
  const auto put = [](const struct stat& st) {
    files::NoteRefusal(std::string(S_ISREG(st.st_mode) ? "another file" : files::KindOf(st)) +
                           " put under its name while the run went on: the run replaces only the file it put "
                           "there itself, and leaves what was put there as it was",
                       EEXIST);
    return false;
  };
  const auto own = [device, inode](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode;
  };
  struct stat st {};
  if (::fstatat(folder->fd, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      files::NoteFailure(errno);
      return false;
    }
    // Nothing stands there: the file comes into place only where nothing stands by then either.
    return PutInPlace(false);
  }
  if (!own(st)) return put(st);
  RunFiles* run = RunFiles::Current();
  std::optional<ClaimKey> before;
  if (run) before.emplace(path_);
  if (::renameat2(folder->fd, temporaryBase_.c_str(), folder->fd, base_.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      files::NoteFailure(errno);
      return false;
    }
    // A file system that exchanges no names: the look above is the last one before the rename.
    return PutInPlace(true);
  }
  // What left the name now stands under the temporary's name.
  struct stat out {};
  const bool looked = ::fstatat(folder->fd, temporaryBase_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
  if (looked && !own(out)) {
    // Put there between the look and the exchange: it goes back under its name, and the temporary with it.
    if (::renameat2(folder->fd, temporaryBase_.c_str(), folder->fd, base_.c_str(), RENAME_EXCHANGE) != 0) {
      files::NoteFailure(errno);
      return false;
    }
    return put(out);
  }
  made_ = false;
  if (looked) ::unlinkat(folder->fd, temporaryBase_.c_str(), 0);
  if (run) run->Replaced(*before, path_);
  return true;
}

void TemporaryFile::Discard() {
  if (!made_) return;
  made_ = false;
  // Only the file made, in the folder it was made in: a file put under the name since is not the run's
  // to remove.
  struct stat st {};
  if (folder_ && ::fstatat(folder_->fd, temporaryBase_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == device_ && st.st_ino == inode_)
    ::unlinkat(folder_->fd, temporaryBase_.c_str(), 0);
}

int NewFileRefusal(const std::string& folder) {
  const std::unique_ptr<HeldFolder> held = HeldFolder::Open(folder.empty() ? std::string(".") : folder);
  if (!held) return errno;
  return NewFileRefusal(*held);
}

int NewFileRefusal(const HeldFolder& folder) {
  std::string made;
  const int fd = MakeTemporary(folder, "Tavrel_Run.probe", O_WRONLY, made);
  if (fd < 0) return errno;
  const int error = files::Reserve(fd, 0, 1);
  ::close(fd);
  ::unlinkat(folder.fd, made.c_str(), 0);
  return error;
}
