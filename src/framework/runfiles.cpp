#include "framework/runfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "framework/diaglog.h"
#include "framework/folderlock.h"

namespace {

RunFiles* current = nullptr;

thread_local std::string lastOpenFailure;

void NoteFailure(int error) {
  lastOpenFailure = std::strerror(error);
  errno = error;
}

void NoteNotRegular(const char* kind, int error) {
  lastOpenFailure = std::string(kind) + ", not a regular file";
  errno = error;
}

bool IsDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

FileIdentity IdentityOf(const std::string& path, int depth) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Writing into a device or a pipe (/dev/null, /dev/stdout) overwrites no file of anyone.
    id.kind = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? FileIdentity::Kind::Existing : FileIdentity::Kind::Device;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
  }
  // A dangling symlink: writing through it makes the file it names.
  if (depth < 16 && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n > 0 && size_t(n) < target.size()) {
      target.resize(size_t(n));
      if (target[0] != '/') target = FolderOf(path) + "/" + target;
      return IdentityOf(target, depth + 1);
    }
  }
  const std::string folder = FolderOf(path);
  if (!path.empty() && path.back() != '/' && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    id.kind = FileIdentity::Kind::ToBeMade;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return id;
  }
  // A folder that does not exist ("sub/../q.sta" without "sub"): the name as it reads.
  std::error_code error;
  std::filesystem::path p = std::filesystem::absolute(path, error);
  if (error) p = path;
  const std::string normal = p.lexically_normal().string();
  if (depth < 16 && normal != path) return IdentityOf(normal, depth + 1);
  id.name = normal;
  return id;
}

// Whether `path` could be opened for writing, without touching it (OpenFailure says why not).
bool Writable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (const char* kind = NotRegularFile(st, RunFiles::Current() == nullptr)) {
      NoteNotRegular(kind, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return false;
    }
    if (::access(path.c_str(), W_OK) == 0) return true;
    NoteFailure(errno);
    return false;
  }
  if (errno != ENOENT) {
    NoteFailure(errno);
    return false;
  }
  const std::string folder = FolderOf(path);
  if (::stat(folder.c_str(), &st) != 0) {
    NoteFailure(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    NoteFailure(ENOTDIR);
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  NoteFailure(errno);
  return false;
}

// The folder an output lies in, wherever its name leads: an existing file's real folder, a dangling
// symlink's target's folder, else the folder its name gives.
std::string FolderToHold(std::string path) {
  for (int depth = 0; depth < 16; ++depth) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return FolderOf(resolved);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) >= target.size()) break;
    target.resize(size_t(n));
    path = target[0] == '/' ? target : FolderOf(path) + "/" + target;
  }
  return FolderOf(path);
}

}  // namespace

FileIdentity FileIdentity::Of(const std::string& path) { return IdentityOf(path, 0); }

// An output opened before the set-up was accepted: its bytes, and once accepted the file they went to.
struct RunFiles::Held {
  std::string path;
  std::string mode;
  std::string bytes;
  bool open = true;       // the caller has not closed it yet
  bool accepted = false;  // the bytes go to `file`
  bool orphaned = false;  // its registry is gone: the stream deletes it when closed
  bool dropped = false;   // removed before the accept: nothing of it is written
  size_t position = 0;  // of the next write into `bytes` (a grid writer goes back to fill its header in)
  std::FILE* file = nullptr;

  bool Appending() const { return mode[0] == 'a'; }
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    Held& h = *static_cast<Held*>(cookie);
    if (!h.accepted || h.dropped) {
      if (h.orphaned || h.dropped) return ssize_t(size);
      if (h.Appending()) h.position = h.bytes.size();
      if (h.bytes.size() < h.position + size) h.bytes.resize(h.position + size, '\0');
      h.bytes.replace(h.position, size, data, size);
      h.position += size;
      return ssize_t(size);
    }
    if (!h.file || std::fwrite(data, 1, size, h.file) != size) return -1;
    return ssize_t(size);
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    Held& h = *static_cast<Held*>(cookie);
    if (h.accepted && !h.dropped) {
      if (!h.file || ::fseeko(h.file, *offset, whence) != 0) return -1;
      *offset = ::ftello(h.file);
      return 0;
    }
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(h.position) : off64_t(h.bytes.size());
    if (base + *offset < 0) return -1;
    h.position = size_t(base + *offset);
    *offset = off64_t(h.position);
    return 0;
  }
  static int Close(void* cookie) {
    Held* h = static_cast<Held*>(cookie);
    h->open = false;
    int rc = 0;
    if (h->file) {
      rc = std::fclose(h->file) == 0 ? 0 : -1;
      h->file = nullptr;
    }
    if (h->orphaned) delete h;
    return rc;
  }
};

RunFiles::RunFiles(DiagnosticsLog* log) : log_(log) {
  if (log_ && !log_->fileName().empty()) Add(log_->fileName(), "the diagnostics file", true, false, true);
}

RunFiles::~RunFiles() {
  if (current == this) current = nullptr;
  for (HeldFolder& f : folders_) folderlock::Release(f.fd);
  for (auto& h : held_) {
    if (h->open) {
      h->orphaned = true;
      h.release();  // the stream still refers to it
    }
  }
}

void RunFiles::MakeCurrent() { current = this; }
RunFiles* RunFiles::Current() { return current; }

void RunFiles::ClaimInput(const std::string& path, const std::string& use) { Add(path, use, false); }
void RunFiles::ClaimOutput(const std::string& path, const std::string& use, bool holdFolder) {
  Add(path, use, true, holdFolder);
}

bool RunFiles::ClaimedAsOutput(const std::string& path) const {
  const FileIdentity id = FileIdentity::Of(path);
  for (const Claim& c : claims_)
    if (c.output && c.identity == id) return true;
  return false;
}

void RunFiles::Add(const std::string& path, const std::string& use, bool output, bool holdFolder,
                   bool diagnostics) {
  // Files a run opens later (a grid re-read, the rows of its tables) were known at set-up or are its own.
  if (path.empty() || accepted_) return;
  // The diagnostics file is the process's, not the run's: it may be a device (/dev/stdout).
  if (!diagnostics)
    if (const char* kind = NotRegularFile(path))
      ThrowFatal(log_, kNotRegularFileCode, "FATAL: the file ", path, " (", use, ") is ", kind,
                 ": a run reads and writes regular files only (and /dev/null); name a regular file");
  const FileIdentity id = FileIdentity::Of(path);
  if (id.kind == FileIdentity::Kind::Device) return;
  for (const Claim& c : claims_) {
    if (!(c.identity == id)) continue;
    if (c.use == use) return;
    if (!output && !c.output) continue;  // a file may be read for several uses
    // The diagnostics file is one of the two: its held entries never reach it (the refusal goes to the
    // console alone), whatever the other use is.
    if (c.diagnostics && log_) log_->DropFile();
    const std::string named = c.path == path ? std::string() : " (named " + c.path + " there)";
    ThrowFatal(log_, kSharedFileCode, "FATAL: the file ", path, " would be both ", c.use, named, " and ", use,
               ": an output of a run is never one of its inputs or another of its outputs; name "
               "another file");
  }
  if (output && holdFolder && holdingFolders_) HoldFolderOf(path);
  claims_.push_back({id, path, use, output, diagnostics, output && holdFolder});
}

void RunFiles::HoldFolders(const std::string& ownLock, const std::string& controlFile) {
  runText_ = folderlock::RunText(controlFile);
  struct stat st {};
  if (::stat(FolderOf(ownLock).c_str(), &st) == 0) folders_.push_back({st.st_dev, st.st_ino, -1});
  holdingFolders_ = true;
  for (size_t k = 0; k < claims_.size(); ++k)
    if (claims_[k].holdFolder) HoldFolderOf(claims_[k].path);
}

void RunFiles::HoldFolderOf(const std::string& path) {
  const std::string folder = FolderToHold(path);
  struct stat st {};
  // A folder that does not exist takes no output: its open says so.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const HeldFolder& f : folders_)
    if (f.device == st.st_dev && f.inode == st.st_ino) return;
  const std::string lock = folder == "." ? std::string(folderlock::kName) : folder + "/" + folderlock::kName;
  const folderlock::Result r = folderlock::Take(lock, runText_);
  switch (r.outcome) {
    case folderlock::Outcome::Taken:
    case folderlock::Outcome::NotMade:  // no run can hold a folder where no lock can be made
      folders_.push_back({st.st_dev, st.st_ino, r.fd});
      return;
    case folderlock::Outcome::HeldByOther:
      ThrowFatal(log_, kFolderHeldCode, "FATAL: the file ", path, " lies in a folder that another run writes into (",
                 r.holder.empty() ? std::string("another run") : r.holder, " holds its lock file ", lock,
                 "): two runs writing into one folder would mix their files; write it into another folder or wait "
                 "for that run to end");
    case folderlock::Outcome::Failed:
      if (!r.holder.empty())
        ThrowFatal(log_, kNotRegularFileCode, "FATAL: the lock file ", lock, " of the folder of ", path, " is ",
                   r.holder, ": a run reads and writes regular files only; remove it");
      ThrowFatal(log_, kCannotWriteCode, "FATAL: the lock file ", lock, " of the folder of ", path,
                 " cannot be locked (", std::strerror(r.error), ")");
  }
}

std::FILE* RunFiles::OpenForWriting(const std::string& path, const char* mode) {
  if (accepted_) return OpenRegularFile(path, mode);
  // /dev/null (a FIFO or a device is refused there without waiting) takes what is written at once.
  if (FileIdentity::Of(path).kind == FileIdentity::Kind::Device) return OpenRegularFile(path, mode);
  if (!Writable(path)) return nullptr;
  auto held = std::make_unique<Held>();
  held->path = path;
  held->mode = mode;
  cookie_io_functions_t io{};
  io.write = &Held::Write;
  io.seek = &Held::Seek;
  io.close = &Held::Close;
  std::FILE* f = ::fopencookie(held.get(), "w", io);
  if (!f) {
    NoteFailure(errno);
    return nullptr;
  }
  held_.push_back(std::move(held));
  return f;
}

void RunFiles::Remove(const std::string& path) {
  if (accepted_) {
    std::remove(path.c_str());
    return;
  }
  // Dropping what is held is enough: the file on disk is an earlier run's.
  for (auto& h : held_)
    if (h->path == path) {
      std::string().swap(h->bytes);
      h->dropped = true;
    }
}

void RunFiles::Accept() {
  if (accepted_) return;
  accepted_ = true;
  for (auto& h : held_) {
    h->accepted = true;
    if (h->dropped) continue;
    std::FILE* f = OpenRegularFile(h->path, h->mode.c_str());
    bool ok = f != nullptr;
    // The reason of the first failure: a later call may set errno again.
    std::string reason = ok ? std::string() : OpenFailure();
    if (ok && !h->bytes.empty()) ok = std::fwrite(h->bytes.data(), 1, h->bytes.size(), f) == h->bytes.size();
    std::string().swap(h->bytes);
    if (ok && h->open) {
      if (!h->Appending()) ok = ::fseeko(f, off_t(h->position), SEEK_SET) == 0;
    }
    if (ok && h->open) {
      h->file = f;  // the caller goes on writing
      continue;
    }
    if (!ok && reason.empty()) reason = std::strerror(errno);
    if (f && std::fclose(f) != 0 && ok) {
      ok = false;
      reason = std::strerror(errno);  // a full disk shows when the buffer is written out at the close
    }
    if (!ok) ThrowFatal(log_, kCannotWriteCode, "FATAL: the output file ", h->path, " cannot be written (", reason, ")");
  }
  // Closed ones are done; open ones live on with their streams.
  for (auto& h : held_)
    if (h->open) {
      h->orphaned = true;
      h.release();
    }
  held_.clear();
  if (log_) log_->AcceptFile();
  // Made files have an inode now: later claims (of a further run of the process) find them by it.
  for (Claim& c : claims_) c.identity = FileIdentity::Of(c.path);
}

void ClaimInputFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimInput(path, use);
}

void ClaimOutputFile(const std::string& path, const std::string& use, bool holdFolder) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimOutput(path, use, holdFolder);
}

std::FILE* OpenOutputFile(const std::string& path, const char* mode, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) {
    if (mode[0] == 'w') {
      if (!use.empty()) r->ClaimOutput(path, use);
      else if (!r->Accepted() && !r->ClaimedAsOutput(path)) r->ClaimOutput(path, "an output file");
    }
    return r->OpenForWriting(path, mode);
  }
  return OpenRegularFile(path, mode);
}

void RemoveOutputFile(const std::string& path) {
  if (RunFiles* r = RunFiles::Current()) {
    r->Remove(path);
    return;
  }
  std::remove(path.c_str());
}

const char* NotRegularFile(const struct stat& st, bool devices) {
  if (S_ISREG(st.st_mode) || IsDevNull(st)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (devices && S_ISCHR(st.st_mode)) return nullptr;
  return "a device";
}

const char* NotRegularFile(const std::string& path, bool devices) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;  // to be made, or its open says why not
  return NotRegularFile(st, devices);
}

std::FILE* OpenRegularFile(const std::string& path, const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (mode[0]) {
    case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT; break;
    case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: NoteFailure(EINVAL); return nullptr;
  }
  const bool devices = RunFiles::Current() == nullptr;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking open for writing (ENXIO), a folder any open for
    // writing: what the file is says more than the system's word for it.
    const int error = errno;
    if (const char* kind = NotRegularFile(path, devices)) NoteNotRegular(kind, error);
    else NoteFailure(error);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
    return nullptr;
  }
  if (const char* kind = NotRegularFile(st, devices)) {
    ::close(fd);
    NoteNotRegular(kind, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return nullptr;
  }
  // Only a regular file is emptied, and only now that it is known to be one.
  if (mode[0] == 'w' && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
    return nullptr;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
  }
  return f;
}

std::FILE* OpenInputFile(const std::string& path, const char* mode) { return OpenRegularFile(path, mode); }

const std::string& OpenFailure() { return lastOpenFailure; }
