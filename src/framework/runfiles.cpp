#include "framework/runfiles.h"

#include <fcntl.h>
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

using files::FolderOf;
using files::NoteFailure;
using files::NoteNotRegular;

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

// A held output whose name leads to another file than the set-up found there.
const char* const kPutDuringSetUp =
    "another file than the set-up found under its name: a link or a file put there while the set-up went on; the "
    "run writes only the file it claimed";

}  // namespace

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
  if (log_ && !log_->fileName().empty()) Add(log_->fileName(), "the diagnostics file", Kind::Diagnostics);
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
  for (LockedFolder& f : locks_) folderlock::Release(f.fd);
}

void RunFiles::MakeCurrent() { current = this; }
RunFiles* RunFiles::Current() { return current; }

void RunFiles::ClaimInput(const std::string& path, const std::string& use) { Add(path, use, Kind::Input); }
void RunFiles::ClaimOutput(const std::string& path, const std::string& use, bool holdFolder) {
  Add(path, use, holdFolder ? Kind::Output : Kind::OutputUnlocked);
}

void RunFiles::ClaimEndStateOutput(const std::string& path, const std::string& use) { Add(path, use, Kind::EndState); }

void RunFiles::ClaimRenamedOutput(const std::string& path, const std::string& use) { Add(path, use, Kind::Renamed); }

void RunFiles::ClaimLog(const std::string& path, const std::string& use) { Add(path, use, Kind::Log); }

const HeldFolder* RunFiles::HeldFolderOf(const std::string& path) const { return folders_.Find(FolderOf(path)); }

void RunFiles::Replaced(const ClaimKey& before, const std::string& path) {
  const FileIdentity now = FileIdentity::Of(path);
  for (Claim& c : claims_)
    if (before.Names(c.identity)) c.identity = now;
  if (accepted_)
    if (const HeldFolder* folder = HeldFolderOf(path)) names_.Record(*folder, files::BaseNameOf(path));
}

bool RunFiles::ClaimedAsOutput(const std::string& path) const {
  const ClaimKey key(path);
  for (const Claim& c : claims_)
    if (c.Output() && key.Names(c.identity)) return true;
  return false;
}

bool RunFiles::ClaimedLog(const std::string& path) const {
  for (const Claim& c : claims_)
    if (c.kind == Kind::Log && c.path == path) return true;
  return false;
}

bool RunFiles::Claimed(const std::string& path) const {
  const ClaimKey key(path);
  for (const Claim& c : claims_)
    if (key.Names(c.identity)) return true;
  for (const Family& f : families_)
    if (InFamily(f, key.folder, key.name.name)) return true;
  return false;
}

void RunFiles::Add(const std::string& path, const std::string& use, Kind kind) {
  // Files a run opens later (a grid re-read, the rows of its tables) were known at set-up or are its own.
  if (path.empty() || accepted_) return;
  const bool output = kind != Kind::Input;
  // The diagnostics file is the process's, not the run's: it may be a device (/dev/stdout).
  if (kind != Kind::Diagnostics)
    if (const char* kind = NotRegularFile(path))
      ThrowFatal(log_, kRefusedFileCode, "FATAL: the file ", path, " (", use, ") is ", kind,
                 ": a run reads and writes regular files only (and /dev/null); name a regular file");
  // A file made since an earlier claim of its name is the file that claim named.
  const ClaimKey key(path);
  if (output && kind != Kind::Diagnostics) {
    // A name the set-up found leading to /dev/null is claimed by nobody: no file of its own is made, and
    // no name is formed from it (the writer follows the same answer). A name that leads there only since
    // the set-up first asked after it is not the file it found.
    if (Discards(path)) return;
    if (key.file.kind == FileIdentity::Kind::Device)
      ThrowFatal(log_, kCannotWriteCode, "FATAL: the file ", path, " (", use, ") cannot be written (", kPutDuringSetUp,
                 ")");
  } else if (key.file.kind == FileIdentity::Kind::Device) {
    return;
  }
  // The folder an output is written in is held from its first claim to the end of the run: a later claim
  // finds it still under its name, or the run ends before it makes anything in what stands there now.
  if (output && kind != Kind::Diagnostics) {
    folders_.Hold(FolderOf(path));
    RequireInPlace(HeldFolderOf(path), path, use);
  }
  const bool madeAnew = kind == Kind::EndState || kind == Kind::Renamed;
  for (Claim& c : claims_) {
    if (!key.Names(c.identity)) continue;
    if (c.use == use) {
      // Claimed again as a file made anew: its folder must take a new file too.
      if (madeAnew && !c.MadeAnew() && c.Output()) {
        c.kind = c.LocksFolder() ? Kind::EndState : Kind::Renamed;
        if (holdingFolders_) ProbeFolderOf(c);
      }
      return;
    }
    if (!output && !c.Output()) continue;  // a file may be read for several uses
    Refuse(path, c, use);
  }
  // A name that a family of the folder forms (claimed before this name).
  if (output)
    for (const Family& f : families_)
      if (f.use != use && InFamily(f, key.folder, key.name.name)) RefuseFamilyName(path, f.use, use);
  if ((kind == Kind::Output || kind == Kind::EndState) && holdingFolders_) LockFolderOf(path);
  claims_.push_back({key.file, path, use, kind});
  if (holdingFolders_) ProbeFolderOf(claims_.back());
}

void RunFiles::HoldFolders(const std::string& ownLock, const std::string& controlFile) {
  runText_ = folderlock::RunText(controlFile);
  // The output folder, as the run holds it since its first claim (the lock's): its lock and its probe are
  // the status file's.
  folders_.Hold(FolderOf(ownLock));
  if (const HeldFolder* own = HeldFolderOf(ownLock)) {
    locks_.push_back({own->device, own->inode, -1});
    probed_.emplace_back(own->device, own->inode);
  }
  holdingFolders_ = true;
  for (size_t k = 0; k < claims_.size(); ++k) {
    if (claims_[k].LocksFolder()) LockFolderOf(claims_[k].path);
    ProbeFolderOf(claims_[k]);
  }
  for (const Family& f : families_)
    ProbeFolder(f.folderPath, (f.folderPath == "." ? std::string() : f.folderPath + "/") + f.names.Pattern(), f.use);
}

void RunFiles::ProbeFolderOf(const Claim& c) {
  // A file made anew (the end state, a renamed output) is made beside the name, whatever it leads to, and
  // renamed onto it; a file still to be made in a locked folder is made where its name leads (through a
  // dangling symlink, in the folder of its target).
  if (c.MadeAnew()) ProbeFolder(FolderOf(c.path), c.path, c.use);
  else if (c.LocksFolder() && c.identity.kind == FileIdentity::Kind::ToBeMade)
    ProbeFolder(FolderToHold(c.path), c.path, c.use);
}

void RunFiles::ProbeFolder(const std::string& folder, const std::string& path, const std::string& use,
                           const char* why) {
  struct stat st {};
  // A folder the run holds is probed as it holds it: the probe file is made there, never in what stands
  // under its name since.
  const HeldFolder* held = folders_.Find(folder);
  RequireInPlace(held, path, use);
  // A folder that does not exist (or a file in its place) takes nothing either: the files of the end state,
  // a name formed in mid-run, the notify file would find it only when they are written, after every step.
  int error = held ? ::fstat(held->fd, &st) != 0 ? errno : 0
                   : ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (error == 0) {
    for (const auto& [device, inode] : probed_)
      if (device == st.st_dev && inode == st.st_ino) return;
    probed_.emplace_back(st.st_dev, st.st_ino);
    error = held ? NewFileRefusal(*held) : NewFileRefusal(folder);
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

void RunFiles::RequireInPlace(const HeldFolder* folder, const std::string& path, const std::string& use) {
  if (!folder) return;
  if (const std::string moved = folder->Moved("the set-up"); !moved.empty())
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the file ", path, " (", use, ") cannot be written: ", moved);
}

void RunFiles::LockFolderOf(const std::string& path) {
  // The folder the output lies in, as the run holds it: its name's folder, held since its first claim, or
  // where a link under the name leads, held from now on. The lock is made in that folder, never in one put
  // under its name since.
  struct stat named {};
  const bool link = ::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
  const std::string folderText = link ? FolderToHold(path) : FolderOf(path);
  folders_.Hold(folderText);
  const HeldFolder* folder = folders_.Find(folderText);
  // A folder that does not exist takes no output: its open says so.
  if (!folder) return;
  if (const std::string moved = folder->Moved("the set-up"); !moved.empty())
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the file ", path, " cannot be written: ", moved);
  for (const LockedFolder& f : locks_)
    if (f.device == folder->device && f.inode == folder->inode) return;
  const std::string lock = LockPathIn(folderText);
  const folderlock::Result r = folderlock::TakeIn(folder->fd, folderlock::kName, runText_);
  switch (r.outcome) {
    case folderlock::Outcome::Taken:
    case folderlock::Outcome::NotMade:  // no run can hold a folder where no lock can be made
      locks_.push_back({folder->device, folder->inode, r.fd});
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
                   " cannot be opened (", std::strerror(r.error),
                   "): ", folderlock::DeniedText(folder->fd, folderlock::kName));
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
  if (c.kind == Kind::Diagnostics && log_) log_->DropFile();
  ThrowFatal(log_, kRefusedFileCode, RefusalText(path, c, use));
}

void RunFiles::RefuseFamilyName(const std::string& path, const std::string& familyUse, const std::string& use) {
  Claim family;
  family.use = familyUse;
  family.kind = Kind::Output;
  Refuse(path, family, use);
}

bool RunFiles::InFamily(const Family& f, const FileIdentity& folder, const std::string& baseName) {
  return folder == f.folder && f.names.Forms(baseName, f.dates);
}

void RunFiles::ClaimOutputFamily(const std::string& folder, const formednames::NameFamily& family,
                                 const formednames::RunDates& dates, const std::string& use) {
  if (accepted_) return;
  folders_.Hold(folder);
  RequireInPlace(folders_.Find(folder), (folder == "." ? std::string() : folder + "/") + family.Pattern(), use);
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
    if (f.use != use && InFamily(f, key.folder, key.name.name)) {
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

void RunFiles::NoteLogFailure(const std::string& path, const std::string& reason, bool refused) {
  {
    std::lock_guard<std::mutex> lock(lateRefusalMutex_);
    if (std::find(refusedLogs_.begin(), refusedLogs_.end(), path) != refusedLogs_.end()) return;
    refusedLogs_.push_back(path);
  }
  // A log is no result of the run: the run goes on without the records it cannot write where it must.
  if (!log_) return;
  if (refused)
    *log_ << "WARNING: the log file " << path << " takes no records while another file stands under its name: "
          << reason << "; the run goes on, and writes its later records once the file it claimed stands there again"
          << "[end-entry]";
  else
    *log_ << "WARNING: the log file " << path << " cannot be written (" << reason
          << "): the run goes on without its records, and writes its later records once the log takes them"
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

const HeldFolder* RunFiles::AcceptedFolderOf(const std::string& path, std::string& refused) const {
  const HeldFolder* folder = HeldFolderOf(path);
  if (folder) refused = folder->Moved();
  return folder;
}

bool RunFiles::Forms(const HeldFolder& folder, const std::string& name) const {
  FileIdentity id;
  id.kind = FileIdentity::Kind::Existing;
  id.device = folder.device;
  id.inode = folder.inode;
  for (const Family& f : families_)
    if (InFamily(f, id, name)) return true;
  return false;
}

bool RunFiles::Discards(const std::string& path) {
  const std::lock_guard<std::mutex> lock(discardsMutex_);
  const auto it = discards_.find(path);
  if (it != discards_.end()) return it->second;
  const bool discards = files::IsNullDevice(path);
  if (!accepted_) discards_.emplace(path, discards);
  return discards;
}

std::FILE* RunFiles::OpenForWriting(const std::string& path, const char* mode) {
  // /dev/null takes what is written at once, and is never emptied, made or renamed onto; a name the set-up
  // found leading there is written only while it still does.
  if (Discards(path)) return files::OpenNullDevice(path, mode);
  if (accepted_) {
    for (TemporaryFile& t : endState_)
      if (t.Path() == path) return t.Open(mode);
    if (endStateDepth_ > 0 && mode[0] == 'w') {
      TemporaryFile t(path);
      // "b" and "t" mean nothing here: a file made anew, for reading too with "+".
      std::FILE* f = t.Open(std::strchr(mode, '+') ? "w+" : "w");
      if (f) endState_.push_back(std::move(t));
      return f;
    }
    return OpenClaimed(path, mode);
  }
  if (!Writable(path)) return nullptr;
  // Held until the accept, which writes it into the folder held here (since the output's claim).
  folders_.Hold(FolderOf(path));
  RequireInPlace(HeldFolderOf(path), path, "an output of the set-up");
  auto held = std::make_unique<Held>();
  held->path = path;
  held->mode = mode;
  cookie_io_functions_t io{};
  io.write = &Held::Write;
  io.seek = &Held::Seek;
  io.close = &Held::Close;
  std::FILE* f = ::fopencookie(held.get(), "w", io);
  if (!f) {
    files::NoteFailure(errno);
    return nullptr;
  }
  held_.push_back(std::move(held));
  return f;
}

std::FILE* RunFiles::OpenClaimed(const std::string& path, const char* mode) {
  if (mode[0] == 'r') return OpenRegularFile(path, mode);
  std::string refused;
  const HeldFolder* folder = AcceptedFolderOf(path, refused);
  if (!refused.empty()) {
    files::NoteRefusal(refused, ENOENT);
    return nullptr;
  }
  const std::string name = files::BaseNameOf(path);
  if (folder) {
    // Every name of a held folder is written as the set-up claimed it. One that no claim holds and no
    // family forms was never looked at: what stands there may be a file of the user's, which the run
    // neither cuts nor makes anew beside.
    ClaimedNames::Opened o = names_.Open(*folder, name, mode, [&] { return Forms(*folder, name); });
    if (!o.claimed) {
      files::NoteRefusal("a name the set-up never claimed: the run writes only the files it claimed at set-up", EPERM);
      return nullptr;
    }
    if (o.fd < 0) {
      if (o.refused) files::NoteRefusal(o.reason, o.error);
      else files::NoteFailure(o.error, o.reason);
      return nullptr;
    }
    return files::StreamOf(o.fd, mode, false);  // a "w" file is empty already
  }
  // A folder the set-up held none of (it did not exist then): by its name, never through a link.
  const int fd = files::OpenRegularDescriptor(AT_FDCWD, path, mode, true);
  if (fd < 0) return nullptr;
  return files::StreamOf(fd, mode, mode[0] == 'w');
}

void RunFiles::Remove(const std::string& path) {
  if (accepted_) {
    for (auto it = endState_.begin(); it != endState_.end(); ++it)
      if (it->Path() == path) {
        it->Discard();
        endState_.erase(it);
        return;
      }
    // Only in the folder the set-up held: a folder put under its name since is not the run's.
    std::string refused;
    if (const HeldFolder* folder = AcceptedFolderOf(path, refused)) {
      if (refused.empty()) ::unlinkat(folder->fd, files::BaseNameOf(path).c_str(), 0);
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
// A held output opened for the accept: its descriptor, whether it is a regular file, and the file the
// accept made (to be removed again when the accept fails): the folder it was made in, as the run holds it,
// its name there and what it is, so that only that file is removed, and only while it is still that file.
struct AcceptedFile {
  int fd = -1;
  bool regular = false;
  const HeldFolder* folder = nullptr;  // where the file was made
  std::unique_ptr<HeldFolder> target;  // the folder a link under the name led into, held for the removal
  std::string made;                    // its name there; empty when the file was there before
  dev_t device = 0;                    // what the file opened is, valid only where identityError is 0
  ino_t inode = 0;
  int identityError = 0;               // errno of a failed look at the file opened

  bool Made() const { return !made.empty(); }
  // A file whose identity could not be read cannot be told from one put under its name since: it stays.
  void RemoveMade() {
    if (!Made() || !folder || identityError != 0) return;
    struct stat st {};
    if (::fstatat(folder->fd, made.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == device && st.st_ino == inode)
      ::unlinkat(folder->fd, made.c_str(), 0);
    made.clear();
  }
};

// Opens the name `name` of the held folder `folder` for writing in the way `mode` asks, but without cutting
// it: nothing of an earlier run's file changes until every held output could be opened. A name where
// nothing stands is made anew there (whatever is put under it meanwhile fails the making); a link under the
// name that leads to nothing yet makes the file it names. Without waiting in open (a pipe nobody reads
// fails at once) and only a regular file; OpenFailure says why not.
AcceptedFile OpenUncut(const HeldFolder& folder, const std::string& name, const std::string& mode) {
  AcceptedFile a;
  struct stat st {};
  const bool stands = ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!stands && errno == ENOENT) {
    a.fd = files::MakeNewFile(folder.fd, name, files::AccessOf(mode.c_str()));
    if (a.fd >= 0) {
      a.folder = &folder;
      a.made = name;
    } else if (errno != EEXIST) {
      files::NoteFailure(errno);
      return a;
    }
  }
  if (a.fd < 0) {
    // Through a link the file it names may be made here: where it did not exist, it is the accept's.
    const bool dangling = stands && S_ISLNK(st.st_mode) && ::fstatat(folder.fd, name.c_str(), &st, 0) != 0 &&
                          errno == ENOENT;
    a.fd = files::OpenRegularDescriptor(folder.fd, name, mode.c_str());
    if (a.fd < 0) return a;
    if (dangling) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", a.fd);
      std::string real(PATH_MAX, '\0');
      const ssize_t n = ::readlink(link, real.data(), real.size());
      if (n > 0 && size_t(n) < real.size()) {
        real.resize(size_t(n));
        a.target = HeldFolder::Open(FolderOf(real));
        a.folder = a.target.get();
        a.made = files::BaseNameOf(real);
      }
    }
  }
  if (::fstat(a.fd, &st) != 0) {
    a.identityError = errno;
    return a;
  }
  a.regular = S_ISREG(st.st_mode);
  a.device = st.st_dev;
  a.inode = st.st_ino;
  return a;
}

}  // namespace

void RunFiles::Accept() {
  if (accepted_) return;
  accepted_ = true;
  // All or nothing: every held output is opened, and the space of every byte is reserved, before any file
  // is cut or written, so that one that cannot be opened (a folder gone, a symlink into nowhere, no right
  // to write) or written (a full disk, the file size limit) leaves every file as it was. Every file is
  // opened and made in the folder the run holds for it since its claim: one renamed, replaced or swapped
  // with another under its name while the set-up went on takes none of the files, and what stands under its
  // name now is never touched.
  std::vector<AcceptedFile> files(held_.size());
  // A failure: the files opened are closed (from `from` on: the earlier ones went to their streams), and
  // the files made are removed again, each in the folder it was made in and only while it is the file made.
  auto fail = [&](size_t from, const std::string& path, const std::string& reason) {
    for (size_t j = from; j < files.size(); ++j)
      if (files[j].fd >= 0) ::close(files[j].fd);
    for (AcceptedFile& f : files) f.RemoveMade();
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the output file ", path, " cannot be written (", reason, ")");
  };
  // Every held folder still under its name (looked at before each file is opened, before any is cut and
  // once all are written): the first that is not ends the accept.
  auto inPlace = [&](size_t from) {
    for (const auto& h : held_)
      if (!h->dropped)
        if (const HeldFolder* folder = HeldFolderOf(h->path))
          if (const std::string moved = folder->Moved("the set-up"); !moved.empty()) fail(from, h->path, moved);
  };
  // Each held output must reach the file its claim found under its name at set-up (or, for a file still to
  // be made, one this accept makes): a link or a file put there while the set-up went on is refused before
  // anything is written into it.
  std::vector<std::pair<dev_t, ino_t>> made;
  for (size_t i = 0; i < held_.size(); ++i) {
    Held& h = *held_[i];
    h.accepted = true;
    if (h.dropped) continue;
    const HeldFolder* folder = HeldFolderOf(h.path);
    if (!folder) fail(0, h.path, std::strerror(ENOENT));
    if (const std::string moved = folder->Moved("the set-up"); !moved.empty()) fail(0, h.path, moved);
    files[i] = OpenUncut(*folder, files::BaseNameOf(h.path), h.mode);
    if (files[i].fd < 0) {
      // A log is no result of the run: one that cannot be opened takes no record, as later in the run.
      if (ClaimedLog(h.path)) {
        NoteLogFailure(h.path, OpenFailure(), false);
        std::string().swap(h.bytes);
        h.dropped = true;
        continue;
      }
      fail(0, h.path, OpenFailure());
    }
    // Without what the file is, it cannot be compared with what the claim found: the accept stops here.
    if (files[i].identityError != 0) fail(0, h.path, std::strerror(files[i].identityError));
    if (files[i].Made()) made.emplace_back(files[i].device, files[i].inode);
    for (const Claim& c : claims_) {
      if (!c.Output() || c.path != h.path) continue;
      bool found = true;
      if (c.identity.kind == FileIdentity::Kind::Existing) {
        found = c.identity.device == files[i].device && c.identity.inode == files[i].inode;
      } else if (c.identity.kind == FileIdentity::Kind::ToBeMade) {
        // Made here, where the claim's folder and name said (a link put there since would have it made
        // elsewhere), or by an earlier held output of the name.
        found = std::find(made.begin(), made.end(), std::make_pair(files[i].device, files[i].inode)) != made.end();
        if (found && files[i].Made())
          found = files[i].folder && files[i].folder->device == c.identity.device &&
                  files[i].folder->inode == c.identity.inode && files[i].made == c.identity.name;
      }
      const char* const put = kPutDuringSetUp;
      if (!found && c.kind == Kind::Log) {
        ::close(files[i].fd);
        files[i].fd = -1;
        files[i].RemoveMade();
        NoteLogFailure(h.path, put, true);
        std::string().swap(h.bytes);
        h.dropped = true;
      } else if (!found) {
        fail(0, h.path, put);
      }
      break;
    }
    if (acceptObserver_) acceptObserver_(h.path);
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
    if (const int error = files::Reserve(files[i].fd, start, off_t(h.bytes.size())))
      fail(0, h.path, std::strerror(error));
  }
  // The last look before any file is cut or written.
  inPlace(0);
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
  // A folder moved while the files were written went with them: the set-up ends all the same, and what
  // the accept made in it goes again.
  inPlace(files.size());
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
  // What every output name holds now is what the run writes from here on (OpenClaimed), in the folder the
  // set-up held for it.
  names_.Clear();
  for (const Claim& c : claims_) {
    if (!c.Output() || c.kind == Kind::Diagnostics) continue;
    folders_.Hold(FolderOf(c.path));
    if (const HeldFolder* folder = HeldFolderOf(c.path))
      names_.Record(*folder, files::BaseNameOf(c.path), c.kind == Kind::Log);
  }
  for (const Family& f : families_) {
    folders_.Hold(f.folderPath);
    if (const HeldFolder* folder = folders_.Find(f.folderPath))
      names_.RecordFolder(*folder, [&f](const std::string& name) { return f.names.Forms(name, f.dates); });
  }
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

bool DiscardedOutput(const std::string& path) {
  if (RunFiles* r = RunFiles::Current()) return r->Discards(path);
  return files::IsNullDevice(path);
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
  if (!f) {
    // A log is no result of the run: at set-up and while the run goes on alike, a record it cannot take is
    // left out, the first time with a WARNING, and the run goes on.
    const std::string reason = OpenFailure();
    const bool refused = NotTheClaimedFile();
    // At set-up, a folder or a FIFO under the log's name ends the run with the log's claim (103): no
    // WARNING says that the run goes on.
    if (r->Accepted() || !NotRegularFile(path)) r->NoteLogFailure(path, reason, refused);
    // The caller's test of NotTheClaimedFile() and its OpenFailure() still see the reason, and the caller
    // goes on without the record.
    files::NoteRefusal(reason, refused ? EEXIST : EIO);
  }
  return f;
}

bool WriteFormedFile(const std::string& path, const void* data, size_t size) {
  // In the folder the run holds for the name: a folder put under its name since takes none of its files.
  int folder = AT_FDCWD;
  std::string name = path;
  if (RunFiles* r = RunFiles::Current())
    if (const HeldFolder* held = r->HeldFolderOf(path)) {
      if (const std::string moved = held->Moved(); !moved.empty()) {
        files::NoteRefusal(moved, ENOENT);
        return false;
      }
      folder = held->fd;
      name = files::BaseNameOf(path);
    }
  int fd = files::MakeNewFile(folder, name, O_WRONLY);
  int openError = fd < 0 ? errno : 0;
  struct stat st {};
  if (openError == EEXIST && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // A dump of an earlier run under the name: this one takes its place. Only the name goes (a hard link's
    // other name keeps its file), and the file is made anew: what is put there meanwhile is refused.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      files::NoteFailure(errno);
      return false;
    }
    fd = files::MakeNewFile(folder, name, O_WRONLY);
    openError = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    const int error = openError;
    if (error == EEXIST && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const char* kind = S_ISREG(st.st_mode) ? "another file" : files::KindOf(st);
      files::NoteFailure(error, std::string(kind) +
                                    " under its name: a file the run makes as it goes on is made anew, never written "
                                    "through a link or into what stands there, which stays as it was");
      return false;
    }
    files::NoteFailure(error);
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
  if (st.st_ino != 0 && ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino)
    ::unlinkat(folder, name.c_str(), 0);
  files::NoteFailure(error);
  return false;
}

void RemoveOutputFile(const std::string& path) {
  if (RunFiles* r = RunFiles::Current()) {
    r->Remove(path);
    return;
  }
  std::remove(path.c_str());
}
