#include "framework/runfiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include "framework/diaglog.h"
#include "framework/folderlock.h"

namespace {

RunFiles* current = nullptr;

thread_local std::string lastOpenFailure;
thread_local bool lastOpenNotClaimed = false;

int OpenRegularDescriptor(const std::string& path, const char* mode);

void NoteFailure(int error) {
  lastOpenFailure = std::strerror(error);
  lastOpenNotClaimed = false;
  errno = error;
}

void NoteNotRegular(const char* kind, int error) {
  lastOpenFailure = std::string(kind) + ", not a regular file";
  lastOpenNotClaimed = false;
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

// The lock file of the folder `folder` (which exists), named by the folder's real path, relative to the
// working directory where the folder lies inside it: "out_b/../out" through a link names another folder
// than it reads, and the run's entries name the lock a user finds.
std::string LockPathIn(const std::string& folder) {
  std::string shown = folder;
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    shown = real;
    std::free(real);
    if (char* here = ::realpath(".", nullptr)) {
      const std::string cwd = here;
      std::free(here);
      if (shown == cwd) shown = ".";
      else if (cwd != "/" && shown.compare(0, cwd.size() + 1, cwd + "/") == 0) shown.erase(0, cwd.size() + 1);
      else if (cwd == "/" && shown.size() > 1) shown.erase(0, 1);
    }
  }
  return shown == "." ? std::string(folderlock::kName) : (shown == "/" ? "" : shown) + "/" + folderlock::kName;
}

}  // namespace

ClaimKey::ClaimKey(const std::string& path) : file(FileIdentity::Of(path)), folder(FileIdentity::Of(FolderOf(path))) {
  const size_t slash = path.rfind('/');
  baseName = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.kind == FileIdentity::Kind::Existing) {
    asMade.kind = FileIdentity::Kind::ToBeMade;
    asMade.device = folder.device;
    asMade.inode = folder.inode;
    asMade.name = baseName;
  }
}

bool ClaimKey::Names(const FileIdentity& claimed) const {
  return claimed == file || (asMade.kind == FileIdentity::Kind::ToBeMade && claimed == asMade);
}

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
  DiscardEndState();
  ReleaseFolders();
  for (auto& h : held_) {
    if (h->open) {
      h->orphaned = true;
      h.release();  // the stream still refers to it
    }
  }
}

void RunFiles::ReleaseFolders() {
  for (HeldFolder& f : folders_) folderlock::Release(f.fd);
}

void RunFiles::MakeCurrent() { current = this; }
RunFiles* RunFiles::Current() { return current; }

void RunFiles::ClaimInput(const std::string& path, const std::string& use) { Add(path, use, false); }
void RunFiles::ClaimOutput(const std::string& path, const std::string& use, bool holdFolder) {
  Add(path, use, true, holdFolder);
}

void RunFiles::ClaimEndStateOutput(const std::string& path, const std::string& use) {
  Add(path, use, true, true, false, true);
}

void RunFiles::ClaimRenamedOutput(const std::string& path, const std::string& use) {
  Add(path, use, true, false, false, true);
}

void RunFiles::ClaimLog(const std::string& path, const std::string& use) {
  Add(path, use, true, false, false, false, true);
}

void RunFiles::Replaced(const ClaimKey& before, const std::string& path) {
  const FileIdentity now = FileIdentity::Of(path);
  for (Claim& c : claims_)
    if (before.Names(c.identity)) c.identity = now;
  if (accepted_) names_.Record(path);
}

bool RunFiles::ClaimedAsOutput(const std::string& path) const {
  const ClaimKey key(path);
  for (const Claim& c : claims_)
    if (c.output && key.Names(c.identity)) return true;
  return false;
}

bool RunFiles::Claimed(const std::string& path) const {
  const ClaimKey key(path);
  for (const Claim& c : claims_)
    if (key.Names(c.identity)) return true;
  for (const Family& f : families_)
    if (InFamily(f, key.folder, key.baseName)) return true;
  return false;
}

void RunFiles::Add(const std::string& path, const std::string& use, bool output, bool holdFolder,
                   bool diagnostics, bool madeAnew, bool log) {
  // Files a run opens later (a grid re-read, the rows of its tables) were known at set-up or are its own.
  if (path.empty() || accepted_) return;
  // The diagnostics file is the process's, not the run's: it may be a device (/dev/stdout).
  if (!diagnostics)
    if (const char* kind = NotRegularFile(path))
      ThrowFatal(log_, kRefusedFileCode, "FATAL: the file ", path, " (", use, ") is ", kind,
                 ": a run reads and writes regular files only (and /dev/null); name a regular file");
  // A file made since an earlier claim of its name is the file that claim named.
  const ClaimKey key(path);
  if (key.file.kind == FileIdentity::Kind::Device) return;
  for (Claim& c : claims_) {
    if (!key.Names(c.identity)) continue;
    if (c.use == use) {
      // Claimed again as a file made anew: its folder must take a new file too.
      if (madeAnew && !c.madeAnew) {
        c.madeAnew = true;
        if (holdingFolders_) ProbeFolderOf(c);
      }
      return;
    }
    if (!output && !c.output) continue;  // a file may be read for several uses
    Refuse(path, c, use);
  }
  // A name that a family of the folder forms (claimed before this name).
  if (output)
    for (const Family& f : families_)
      if (f.use != use && InFamily(f, key.folder, key.baseName)) RefuseFamilyName(path, f.use, use);
  if (output && holdFolder && holdingFolders_) HoldFolderOf(path);
  claims_.push_back(
      {key.file, path, use, output, diagnostics, output && holdFolder, output && madeAnew, output && log});
  if (holdingFolders_) ProbeFolderOf(claims_.back());
}

void RunFiles::HoldFolders(const std::string& ownLock, const std::string& controlFile) {
  runText_ = folderlock::RunText(controlFile);
  struct stat st {};
  // The output folder: its lock and its probe are the status file's.
  if (::stat(FolderOf(ownLock).c_str(), &st) == 0) {
    folders_.push_back({st.st_dev, st.st_ino, -1});
    probed_.emplace_back(st.st_dev, st.st_ino);
  }
  holdingFolders_ = true;
  for (size_t k = 0; k < claims_.size(); ++k) {
    if (claims_[k].holdFolder) HoldFolderOf(claims_[k].path);
    ProbeFolderOf(claims_[k]);
  }
  for (const Family& f : families_)
    ProbeFolder(f.folderPath, (f.folderPath == "." ? std::string() : f.folderPath + "/") + f.names.Pattern(), f.use);
}

void RunFiles::ProbeFolderOf(const Claim& c) {
  // A file made anew (the end state, a renamed output) is made beside the name, whatever it leads to, and
  // renamed onto it; a file still to be made in a held folder is made where its name leads (through a
  // dangling symlink, in the folder of its target).
  if (c.madeAnew) ProbeFolder(FolderOf(c.path), c.path, c.use);
  else if (c.holdFolder && c.identity.kind == FileIdentity::Kind::ToBeMade)
    ProbeFolder(FolderToHold(c.path), c.path, c.use);
}

void RunFiles::ProbeFolder(const std::string& folder, const std::string& path, const std::string& use,
                           const char* why) {
  struct stat st {};
  // A folder that does not exist (or a file in its place) takes nothing either: the files of the end state,
  // a name formed in mid-run, the notify file would find it only when they are written, after every step.
  int error = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (error == 0) {
    for (const auto& [device, inode] : probed_)
      if (device == st.st_dev && inode == st.st_ino) return;
    probed_.emplace_back(st.st_dev, st.st_ino);
    error = NewFileRefusal(folder);
  }
  if (error == 0) return;
  const bool missing = error == ENOENT || error == ENOTDIR;
  ThrowFatal(log_, kCannotWriteCode, "FATAL: the folder ", folder, missing ? " does not exist (" : " takes no new file (",
             std::strerror(error), "), but ", why, " (", use, ": ", path, "): ",
             missing ? "make the folder or name a file in one that exists"
                     : "let the folder take new files (its permissions, the space and the inodes of its disk) or "
                       "name another folder");
}

void RunFiles::RequireFolderOf(const std::string& path, const std::string& use, const char* why) {
  ProbeFolder(FolderOf(path), path, use, why);
}

void RunFiles::HoldFolderOf(const std::string& path) {
  const std::string folder = FolderToHold(path);
  struct stat st {};
  // A folder that does not exist takes no output: its open says so.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const HeldFolder& f : folders_)
    if (f.device == st.st_dev && f.inode == st.st_ino) return;
  const std::string lock = LockPathIn(folder);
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
        ThrowFatal(log_, kRefusedFileCode, "FATAL: the lock file ", lock, " of the folder of ", path, " is ",
                   r.holder, ": a run takes its lock only in a regular file of its own, never through a link; "
                             "remove it");
      if (r.error == EACCES || r.error == EPERM)
        ThrowFatal(log_, kCannotWriteCode, "FATAL: the lock file ", lock, " of the folder of ", path,
                   " cannot be opened (", std::strerror(r.error), "): ", folderlock::DeniedText(lock));
      ThrowFatal(log_, kCannotWriteCode, "FATAL: the lock file ", lock, " of the folder of ", path,
                 " cannot be locked (", std::strerror(r.error), ")");
  }
}

std::string RunFiles::RefusalText(const std::string& path, const Claim& c, const std::string& use) {
  const std::string named = c.path == path || c.path.empty() ? std::string() : " (named " + c.path + " there)";
  return "FATAL: the file " + path + " would be both " + c.use + named + " and " + use +
         ": an output of a run is never one of its inputs or another of its outputs; name another file";
}

void RunFiles::Refuse(const std::string& path, const Claim& c, const std::string& use) {
  // The diagnostics file is one of the two: its held entries never reach it (the refusal goes to the
  // console alone), whatever the other use is.
  if (c.diagnostics && log_) log_->DropFile();
  ThrowFatal(log_, kRefusedFileCode, RefusalText(path, c, use));
}

void RunFiles::RefuseFamilyName(const std::string& path, const std::string& familyUse, const std::string& use) {
  Claim family;
  family.use = familyUse;
  family.output = true;
  Refuse(path, family, use);
}

bool RunFiles::InFamily(const Family& f, const FileIdentity& folder, const std::string& baseName) {
  return folder == f.folder && f.names.Forms(baseName, f.dates);
}

void RunFiles::ClaimOutputFamily(const std::string& folder, const formednames::NameFamily& family,
                                 const formednames::RunDates& dates, const std::string& use) {
  if (accepted_) return;
  Family f{FileIdentity::Of(folder), folder, family, dates, use};
  const std::string shown = (folder == "." ? std::string() : folder + "/");
  // Another family of the folder that forms the same names.
  for (const Family& o : families_)
    if (o.folder == f.folder && o.names.Meets(family, dates) && o.use != use)
      RefuseFamilyName(shown + family.Pattern(), o.use, use);
  // A claimed name still to be made: its folder and its name.
  for (const Claim& c : claims_) {
    if (c.use == use) continue;
    if (c.identity.kind == FileIdentity::Kind::ToBeMade) {
      FileIdentity folderOf;
      folderOf.kind = FileIdentity::Kind::Existing;
      folderOf.device = c.identity.device;
      folderOf.inode = c.identity.inode;
      if (InFamily(f, folderOf, c.identity.name)) Refuse(c.path, c, use);
    } else if (c.identity.kind == FileIdentity::Kind::Unresolved && f.folder.kind == FileIdentity::Kind::Unresolved) {
      const size_t slash = c.identity.name.rfind('/');
      if (slash != std::string::npos && c.identity.name.substr(0, slash) == f.folder.name &&
          family.Forms(c.identity.name.substr(slash + 1), dates))
        Refuse(c.path, c, use);
    }
  }
  // A file of the folder under one of the names: an input or an output of the run, or a link to one.
  if (f.folder.kind == FileIdentity::Kind::Existing) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (!family.Forms(name, dates)) continue;
      const std::string path = shown + name;
      // Refused at set-up: its write, in mid-run, would fail after the earlier run's tables were rewritten.
      if (const char* kind = NotRegularFile(path))
        ThrowFatal(log_, kRefusedFileCode, "FATAL: the file ", path, " (", use, ") is ", kind,
                   ": a run reads and writes regular files only (and /dev/null); move it away or give the "
                   "output another name");
      const ClaimKey key(path);
      for (const Claim& c : claims_)
        if (c.use != use && key.Names(c.identity)) Refuse(path, c, use);
    }
  }
  families_.push_back(std::move(f));
  if (holdingFolders_) ProbeFolder(folder, shown + family.Pattern(), use);
}

std::string RunFiles::LateOutputRefusal(const std::string& path, const std::string& use) const {
  if (!accepted_) return std::string();
  const ClaimKey key(path);
  if (key.file.kind == FileIdentity::Kind::Device) return std::string();
  for (const Claim& c : claims_)
    if (c.use != use && key.Names(c.identity)) return RefusalText(path, c, use);
  for (const Family& f : families_)
    if (f.use != use && InFamily(f, key.folder, key.baseName)) {
      Claim family;
      family.use = f.use;
      return RefusalText(path, family, use);
    }
  return std::string();
}

void RunFiles::NoteLateRefusal(const std::string& text) {
  std::lock_guard<std::mutex> lock(lateRefusalMutex_);
  if (lateRefusal_.empty()) lateRefusal_ = text;
}

void RunFiles::NoteLogRefused(const std::string& path, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(lateRefusalMutex_);
    if (std::find(refusedLogs_.begin(), refusedLogs_.end(), path) != refusedLogs_.end()) return;
    refusedLogs_.push_back(path);
  }
  // A log is no result of the run: the run goes on without the records it cannot write where it must.
  if (log_)
    *log_ << "WARNING: the log file " << path << " takes no records while another file stands under its name: "
          << reason << "; the run goes on, and writes its later records once the file it claimed stands there again"
          << "[end-entry]";
}

void RunFiles::ThrowIfLateRefusal() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lateRefusalMutex_);
    text = lateRefusal_;
  }
  if (!text.empty()) ThrowFatal(log_, kRefusedFileCode, text);
}

std::FILE* RunFiles::OpenForWriting(const std::string& path, const char* mode) {
  if (accepted_) {
    for (TemporaryFile& t : endState_)
      if (t.Path() == path) return t.Open(mode);
    if (endStateDepth_ > 0 && mode[0] == 'w' && FileIdentity::Of(path).kind != FileIdentity::Kind::Device) {
      TemporaryFile t(path);
      // "b" and "t" mean nothing here: a file made anew, for reading too with "+".
      std::FILE* f = t.Open(std::strchr(mode, '+') ? "w+" : "w");
      if (f) endState_.push_back(std::move(t));
      return f;
    }
    return OpenClaimed(path, mode);
  }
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

std::FILE* RunFiles::OpenClaimed(const std::string& path, const char* mode) {
  ClaimedNames::Key key;
  // A folder that is gone: the open says so.
  if (mode[0] == 'r' || !ClaimedNames::KeyOf(path, key)) return OpenRegularFile(path, mode);
  FileIdentity folder;
  folder.kind = FileIdentity::Kind::Existing;
  folder.device = key.device;
  folder.inode = key.inode;
  ClaimedNames::Opened o = names_.Open(key, path, mode, [&] {
    for (const Family& f : families_)
      if (InFamily(f, folder, key.name)) return true;
    return false;
  });
  if (!o.claimed) return OpenRegularFile(path, mode);
  if (o.fd < 0) {
    lastOpenFailure = o.reason;
    lastOpenNotClaimed = o.refused;
    errno = o.error;
    return nullptr;
  }
  std::FILE* f = ::fdopen(o.fd, mode);
  if (!f) {
    const int error = errno;
    ::close(o.fd);
    NoteFailure(error);
  }
  return f;
}

void RunFiles::Remove(const std::string& path) {
  if (accepted_) {
    for (auto it = endState_.begin(); it != endState_.end(); ++it)
      if (it->Path() == path) {
        it->Discard();
        endState_.erase(it);
        return;
      }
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

namespace {

// A held output opened for the accept: its descriptor, whether it is a regular file, and the file the open
// made (to be removed again when the accept fails), empty when the file was there before.
struct AcceptedFile {
  int fd = -1;
  bool regular = false;
  std::string made;
};

// Opens `path` for writing in the way `mode` asks, but without cutting it: nothing of an earlier run's file
// changes until every held output could be opened. Without waiting in open (a pipe nobody reads fails at
// once) and only a regular file; OpenFailure says why not.
AcceptedFile OpenUncut(const std::string& path, const std::string& mode) {
  AcceptedFile a;
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  a.fd = OpenRegularDescriptor(path, mode.c_str());
  if (a.fd < 0) return a;
  a.regular = ::fstat(a.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!existed) {
    // Through a dangling symlink the file made is the one it names.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      a.made = real;
      std::free(real);
    } else {
      a.made = path;
    }
  }
  return a;
}

// Whether `length` bytes can be written into the file `fd` at `start`: 0, or the reason why not. A write
// beyond the process's file size limit would fail; the space is reserved (without changing the file's
// length), so that a full disk shows here. A file system that cannot reserve space says nothing then.
int Reserve(int fd, off_t start, off_t length) {
  if (length <= 0) return 0;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      rlim_t(start + length) > limit.rlim_cur)
    return EFBIG;
  int rc;
  do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, start, length);
  while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// "<name>.<process number>.tmp", and with a count before ".tmp" for the n-th name after it.
std::string TemporaryName(const std::string& path, int n) {
  std::string name = path + "." + std::to_string(long(::getpid()));
  if (n > 0) name += "." + std::to_string(n);
  return name + ".tmp";
}

// Makes a file under the first temporary name of `path` where nothing stands and that the run does not
// claim: its descriptor, opened with `access`, or -1 with OpenFailure saying why. O_EXCL makes the file or
// fails, whatever stands under the name (a link too), so nothing there is opened, cut or removed.
int MakeTemporary(const std::string& path, int access, std::string& name) {
  constexpr int kNames = 1000;
  const RunFiles* run = RunFiles::Current();
  name = TemporaryName(path, 0);
  for (int n = 0; n < kNames; ++n) {
    const std::string candidate = TemporaryName(path, n);
    if (run && run->Claimed(candidate)) continue;
    const int fd = ::open(candidate.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      NoteFailure(errno);
      return -1;
    }
  }
  NoteFailure(EEXIST);
  return -1;
}

int AccessOf(const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  if (mode[0] == 'r') return update ? O_RDWR : O_RDONLY;
  return (update ? O_RDWR : O_WRONLY) | (mode[0] == 'a' ? O_APPEND : 0);
}

}  // namespace

TemporaryFile::TemporaryFile(std::string path) : path_(std::move(path)), name_(TemporaryName(path_, 0)) {}

TemporaryFile::~TemporaryFile() { Discard(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)), device_(other.device_), inode_(other.inode_),
      made_(other.made_) {
  other.made_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    device_ = other.device_;
    inode_ = other.inode_;
    made_ = other.made_;
    other.made_ = false;
  }
  return *this;
}

std::FILE* TemporaryFile::Open(const char* mode) {
  int fd = -1;
  struct stat st {};
  if (!made_) {
    if (mode[0] == 'r') {
      NoteFailure(ENOENT);
      return nullptr;
    }
    fd = MakeTemporary(path_, AccessOf(mode), name_);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(name_.c_str());
      NoteFailure(error);
      return nullptr;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    made_ = true;
  } else {
    // Never through a link, and never waiting in open for a FIFO put under the name.
    fd = ::open(name_.c_str(), AccessOf(mode) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      NoteFailure(errno);
      return nullptr;
    }
    if (::fstat(fd, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_ || st.st_nlink != 1) {
      ::close(fd);
      lastOpenFailure = "the temporary file " + name_ + " is no longer the file the run made";
      errno = EEXIST;
      return nullptr;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (mode[0] == 'w' && ::ftruncate(fd, 0) != 0) {
      const int error = errno;
      ::close(fd);
      NoteFailure(error);
      return nullptr;
    }
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int error = errno;
    ::close(fd);
    NoteFailure(error);
  }
  return f;
}

bool TemporaryFile::PutInPlace() {
  if (!made_) {
    errno = ENOENT;
    return false;
  }
  // The claims of the name as it was follow the new file under it (what asks after it later, another
  // pass of SpinUp or a dump file, finds it by its new inode).
  RunFiles* run = RunFiles::Current();
  std::optional<ClaimKey> before;
  if (run) before.emplace(path_);
  if (std::rename(name_.c_str(), path_.c_str()) != 0) return false;
  made_ = false;
  if (run) run->Replaced(*before, path_);
  return true;
}

void TemporaryFile::Discard() {
  if (!made_) return;
  made_ = false;
  // Only the file made: a file put under the name since is not the run's to remove.
  struct stat st {};
  if (::lstat(name_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(name_.c_str());
}

int NewFileRefusal(const std::string& folder) {
  const std::string base = folder.empty() || folder == "." ? std::string("Tavrel_Run.probe")
                           : folder.back() == '/'            ? folder + "Tavrel_Run.probe"
                                                             : folder + "/Tavrel_Run.probe";
  std::string name;
  const int fd = MakeTemporary(base, O_WRONLY, name);
  if (fd < 0) return errno;
  const int error = Reserve(fd, 0, 1);
  ::close(fd);
  ::unlink(name.c_str());
  return error;
}

void RunFiles::Accept() {
  if (accepted_) return;
  accepted_ = true;
  // All or nothing: every held output is opened, and the space of every byte is reserved, before any file
  // is cut or written, so that one that cannot be opened (a folder gone, a symlink into nowhere, no right
  // to write) or written (a full disk, the file size limit) leaves every file as it was.
  std::vector<AcceptedFile> files(held_.size());
  // A failure: the files opened are closed (from `from` on: the earlier ones went to their streams), and
  // the files made are removed again.
  auto fail = [&](size_t from, const std::string& path, const std::string& reason) {
    for (size_t j = from; j < files.size(); ++j)
      if (files[j].fd >= 0) ::close(files[j].fd);
    for (AcceptedFile& f : files)
      if (!f.made.empty()) ::unlink(f.made.c_str());
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the output file ", path, " cannot be written (", reason, ")");
  };
  // Each held output must reach the file its claim found under its name at set-up (or, for a file still to
  // be made, one this accept makes): a link or a file put there while the set-up went on is refused before
  // anything is written into it.
  std::vector<std::pair<dev_t, ino_t>> made;
  for (size_t i = 0; i < held_.size(); ++i) {
    Held& h = *held_[i];
    h.accepted = true;
    if (h.dropped) continue;
    files[i] = OpenUncut(h.path, h.mode);
    if (files[i].fd < 0) fail(0, h.path, OpenFailure());
    struct stat st {};
    if (::fstat(files[i].fd, &st) != 0) fail(0, h.path, std::strerror(errno));
    if (!files[i].made.empty()) made.emplace_back(st.st_dev, st.st_ino);
    for (const Claim& c : claims_) {
      if (!c.output || c.path != h.path) continue;
      bool found = true;
      if (c.identity.kind == FileIdentity::Kind::Existing) {
        found = c.identity.device == st.st_dev && c.identity.inode == st.st_ino;
      } else if (c.identity.kind == FileIdentity::Kind::ToBeMade) {
        // Made here, where the claim's folder and name said (a link put there since would have it made
        // elsewhere), or by an earlier held output of the name.
        found = std::find(made.begin(), made.end(), std::make_pair(st.st_dev, st.st_ino)) != made.end();
        if (found && !files[i].made.empty()) {
          const FileIdentity folder = FileIdentity::Of(FolderOf(files[i].made));
          const size_t slash = files[i].made.rfind('/');
          found = folder.kind == FileIdentity::Kind::Existing && folder.device == c.identity.device &&
                  folder.inode == c.identity.inode &&
                  files[i].made.substr(slash == std::string::npos ? 0 : slash + 1) == c.identity.name;
        }
      }
      if (!found)
        fail(0, h.path, "another file than the set-up found under its name: a link or a file put there while the "
                        "set-up went on; the run writes only the file it claimed");
      break;
    }
  }
  // Where each output's bytes go: an appending one after what the file holds by then (the head another
  // held stream of the file wrote, or the earlier run's lines), any other from the file's start.
  struct Size {
    dev_t device;
    ino_t inode;
    off_t size;
  };
  std::vector<Size> sizes;
  for (size_t i = 0; i < held_.size(); ++i) {
    const Held& h = *held_[i];
    if (h.dropped || !files[i].regular) continue;
    struct stat st {};
    if (::fstat(files[i].fd, &st) != 0) fail(0, h.path, std::strerror(errno));
    size_t k = 0;
    while (k < sizes.size() && !(sizes[k].device == st.st_dev && sizes[k].inode == st.st_ino)) ++k;
    if (k == sizes.size()) sizes.push_back({st.st_dev, st.st_ino, st.st_size});
    const off_t start = h.Appending() ? sizes[k].size : 0;
    sizes[k].size = start + off_t(h.bytes.size());
    if (const int error = Reserve(files[i].fd, start, off_t(h.bytes.size())))
      fail(0, h.path, std::strerror(error));
  }
  for (size_t i = 0; i < held_.size(); ++i) {
    Held& h = *held_[i];
    if (h.dropped) continue;
    // The reason is that of the call that failed: a later call may set errno again.
    std::string reason;
    auto fails = [&reason](bool failed) {
      if (failed && reason.empty()) reason = std::strerror(errno);
      return failed;
    };
    std::FILE* f = ::fdopen(files[i].fd, h.mode.c_str());
    bool ok = !fails(f == nullptr);
    if (!f) ::close(files[i].fd);
    const size_t length = h.bytes.size();
    if (ok && length > 0) ok = !fails(std::fwrite(h.bytes.data(), 1, length, f) != length);
    std::string().swap(h.bytes);
    // Written out now: another held stream of the same file (a head, then rows appended) follows it.
    if (ok) ok = !fails(std::fflush(f) != 0);
    // Written over from its start, the file is cut to what was written only now: cut first, it would give
    // back the space reserved for it.
    if (ok && !h.Appending() && files[i].regular) ok = !fails(::ftruncate(::fileno(f), off_t(length)) != 0);
    if (ok && h.open && !h.Appending()) ok = !fails(::fseeko(f, off_t(h.position), SEEK_SET) != 0);
    if (ok && h.open) {
      h.file = f;  // the caller goes on writing
      continue;
    }
    if (f && fails(std::fclose(f) != 0)) ok = false;
    if (!ok) fail(i + 1, h.path, reason);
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
  // What every output name holds now is what the run writes from here on (OpenClaimed).
  names_.Clear();
  for (const Claim& c : claims_)
    if (c.output && !c.diagnostics) names_.Record(c.path, c.log);
  for (const Family& f : families_)
    names_.RecordFolder(f.folderPath, [&f](const std::string& name) { return f.names.Forms(name, f.dates); });
}

RunFiles::EndStateScope::EndStateScope() : files_(RunFiles::Current()) {
  if (files_) ++files_->endStateDepth_;
}

RunFiles::EndStateScope::~EndStateScope() {
  if (files_) --files_->endStateDepth_;
}

void RunFiles::CommitEndState() {
  // In the order they were made; a rename within one folder is one step of the file system.
  std::vector<TemporaryFile> files;
  files.swap(endState_);
  // The rename takes away what stands under the name: only what the run claimed there (an earlier run's
  // file, or nothing). A link, another file or a folder put there while the run went on is left as it is,
  // and none of the end state is put in place.
  for (const TemporaryFile& file : files)
    if (const std::optional<std::string> put = names_.PutSince(file.Path())) {
      for (TemporaryFile& f : files) f.Discard();
      ThrowFatal(log_, 18, "FATAL: write error ", file.Path(), ": ", *put);
    }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].PutInPlace()) continue;
    const int error = errno;
    // Half of this end state beside half of an earlier one would start the next run from a state no run
    // ended with: the files already put in place go again, so that a warm start from the folder misses a
    // file and says so.
    for (size_t j = 0; j < i; ++j) std::remove(files[j].Path().c_str());
    for (size_t j = i; j < files.size(); ++j) files[j].Discard();
    ThrowFatal(log_, 18, "FATAL: write error: the file ", files[i].Path(), " of the end state cannot be put in place (",
               std::strerror(error), "); the files of the end state put in place before it are removed");
  }
}

void RunFiles::DiscardEndState() {
  for (TemporaryFile& file : endState_) file.Discard();
  endState_.clear();
}

void ClaimInputFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimInput(path, use);
}

void ClaimOutputFile(const std::string& path, const std::string& use, bool holdFolder) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimOutput(path, use, holdFolder);
}

void ClaimEndStateFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimEndStateOutput(path, use);
}

void ClaimRenamedOutputFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimRenamedOutput(path, use);
}

void ClaimLogFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimLog(path, use);
}

void RequireFolderOfFile(const std::string& path, const std::string& use, const char* why) {
  if (RunFiles* r = RunFiles::Current()) r->RequireFolderOf(path, use, why);
}

bool LateOutputAllowed(const std::string& path, const std::string& use) {
  RunFiles* r = RunFiles::Current();
  if (!r) return true;
  const std::string refusal = r->LateOutputRefusal(path, use);
  if (refusal.empty()) return true;
  r->NoteLateRefusal(refusal);
  return false;
}

void ThrowIfLateOutputRefused() {
  if (RunFiles* r = RunFiles::Current()) r->ThrowIfLateRefusal();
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

std::FILE* OpenLogForRecord(const std::string& path) {
  RunFiles* r = RunFiles::Current();
  if (!r) return OpenRegularFile(path, "a");
  std::FILE* f = r->OpenForWriting(path, "a");
  if (!f && NotTheClaimedFile()) {
    const std::string reason = OpenFailure();
    r->NoteLogRefused(path, reason);
    // The caller's test of NotTheClaimedFile() and its OpenFailure() still see the refusal.
    lastOpenFailure = reason;
    lastOpenNotClaimed = true;
  }
  return f;
}

bool WriteFormedFile(const std::string& path, const void* data, size_t size) {
  constexpr int kMake = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), kMake, 0666);
  int openError = fd < 0 ? errno : 0;
  struct stat st {};
  if (openError == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A dump of an earlier run under the name: this one takes its place. Only the name goes (a hard link's
    // other name keeps its file), and the file is made anew: what is put there meanwhile is refused.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      NoteFailure(errno);
      return false;
    }
    fd = ::open(path.c_str(), kMake, 0666);
    openError = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    const int error = openError;
    if (error == EEXIST && ::lstat(path.c_str(), &st) == 0) {
      const char* kind = S_ISLNK(st.st_mode) ? "a symbolic link" : NotRegularFile(st);
      lastOpenFailure = std::string(kind ? kind : "another file") +
                        " under its name: a file the run makes as it goes on is made anew, never written through a "
                        "link or into what stands there, which stays as it was";
      lastOpenNotClaimed = false;
      errno = error;
      return false;
    }
    NoteFailure(error);
    return false;
  }
  st = {};
  bool written = ::fstat(fd, &st) == 0;
  int error = written ? 0 : errno;
  const char* bytes = static_cast<const char*>(data);
  for (size_t done = 0; written && done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      error = n < 0 ? errno : EIO;
      break;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return true;
  // Removed again, but only while it is the file made.
  struct stat now {};
  if (st.st_ino != 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    ::unlink(path.c_str());
  NoteFailure(error);
  return false;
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

namespace {

// std::fopen's modes without cutting a file: a descriptor of a regular file (or /dev/null), never waiting in
// open; -1 with OpenFailure saying why not.
int OpenRegularDescriptor(const std::string& path, const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (mode[0]) {
    case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT; break;
    case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: NoteFailure(EINVAL); return -1;
  }
  const bool devices = RunFiles::Current() == nullptr;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking open for writing (ENXIO), a folder any open for
    // writing: what the file is says more than the system's word for it.
    const int error = errno;
    if (const char* kind = NotRegularFile(path, devices)) NoteNotRegular(kind, error);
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
  if (const char* kind = NotRegularFile(st, devices)) {
    ::close(fd);
    NoteNotRegular(kind, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::FILE* OpenRegularFile(const std::string& path, const char* mode) {
  const int fd = OpenRegularDescriptor(path, mode);
  if (fd < 0) return nullptr;
  // Only a regular file is emptied, and only now that it is known to be one.
  struct stat st {};
  if (mode[0] == 'w' && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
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

std::FILE* OpenInputFile(const std::string& path, const char* mode) { return OpenRegularFile(path, mode); }

const std::string& OpenFailure() { return lastOpenFailure; }

bool NotTheClaimedFile() { return lastOpenNotClaimed; }
