#include "framework/runfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "framework/diaglog.h"

namespace {

RunFiles* current = nullptr;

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

// Whether `path` could be opened for writing, without touching it.
bool Writable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    return ::access(path.c_str(), W_OK) == 0;
  }
  if (errno != ENOENT) return false;
  const std::string folder = FolderOf(path);
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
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
  if (log_ && !log_->fileName().empty()) {
    ClaimOutput(log_->fileName(), "the diagnostics file");
    if (!claims_.empty()) claims_.back().diagnostics = true;
  }
}

RunFiles::~RunFiles() {
  if (current == this) current = nullptr;
  DiscardEndState();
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
void RunFiles::ClaimOutput(const std::string& path, const std::string& use) { Add(path, use, true); }

bool RunFiles::ClaimedAsOutput(const std::string& path) const {
  const FileIdentity id = FileIdentity::Of(path);
  for (const Claim& c : claims_)
    if (c.output && c.identity == id) return true;
  return false;
}

void RunFiles::Add(const std::string& path, const std::string& use, bool output) {
  // Files a run opens later (a grid re-read, the rows of its tables) were known at set-up or are its own.
  if (path.empty() || accepted_) return;
  const FileIdentity id = FileIdentity::Of(path);
  if (id.kind == FileIdentity::Kind::Device) return;
  for (const Claim& c : claims_) {
    if (!(c.identity == id)) continue;
    if (c.use == use) return;
    if (!output && !c.output) continue;  // a file may be read for several uses
    Refuse(path, c, use);
  }
  // A name that a family of the folder forms (claimed before this name).
  if (output && !families_.empty()) {
    const size_t slash = path.rfind('/');
    const FileIdentity folder = FileIdentity::Of(FolderOf(path));
    for (const Family& f : families_)
      if (f.use != use && InFamily(f, folder, slash == std::string::npos ? path : path.substr(slash + 1)))
        RefuseFamilyName(path, f.use, use);
  }
  claims_.push_back({id, path, use, output, false});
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
  ThrowFatal(log_, kSharedFileCode, RefusalText(path, c, use));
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
      const FileIdentity id = FileIdentity::Of(path);
      for (const Claim& c : claims_)
        if (c.identity == id && c.use != use) Refuse(path, c, use);
    }
  }
  families_.push_back(std::move(f));
}

std::string RunFiles::LateOutputRefusal(const std::string& path, const std::string& use) const {
  if (!accepted_) return std::string();
  const FileIdentity id = FileIdentity::Of(path);
  if (id.kind == FileIdentity::Kind::Device) return std::string();
  // Outputs made since their claim were claimed as a name in their folder.
  const size_t slash = path.rfind('/');
  const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);
  const FileIdentity folder = FileIdentity::Of(FolderOf(path));
  FileIdentity asMade;
  if (folder.kind == FileIdentity::Kind::Existing) {
    asMade.kind = FileIdentity::Kind::ToBeMade;
    asMade.device = folder.device;
    asMade.inode = folder.inode;
    asMade.name = baseName;
  }
  for (const Claim& c : claims_)
    if (c.use != use && (c.identity == id || (asMade.kind == FileIdentity::Kind::ToBeMade && c.identity == asMade)))
      return RefusalText(path, c, use);
  for (const Family& f : families_)
    if (f.use != use && InFamily(f, folder, baseName)) {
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

void RunFiles::ThrowIfLateRefusal() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lateRefusalMutex_);
    text = lateRefusal_;
  }
  if (!text.empty()) ThrowFatal(log_, kSharedFileCode, text);
}

std::FILE* RunFiles::OpenForWriting(const std::string& path, const char* mode) {
  if (accepted_) {
    for (const auto& [name, temporary] : endState_)
      if (name == path) return std::fopen(temporary.c_str(), mode);
    if (endStateDepth_ > 0 && mode[0] == 'w' && FileIdentity::Of(path).kind != FileIdentity::Kind::Device) {
      const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
      endState_.emplace_back(path, temporary);
      // "b" and "t" mean nothing here: a file made anew, for reading too with "+".
      return std::fopen(temporary.c_str(), std::strchr(mode, '+') ? "w+" : "w");
    }
    return std::fopen(path.c_str(), mode);
  }
  if (FileIdentity::Of(path).kind == FileIdentity::Kind::Device) return std::fopen(path.c_str(), mode);
  if (!Writable(path)) return nullptr;
  auto held = std::make_unique<Held>();
  held->path = path;
  held->mode = mode;
  cookie_io_functions_t io{};
  io.write = &Held::Write;
  io.seek = &Held::Seek;
  io.close = &Held::Close;
  std::FILE* f = ::fopencookie(held.get(), "w", io);
  if (!f) return nullptr;
  held_.push_back(std::move(held));
  return f;
}

void RunFiles::Remove(const std::string& path) {
  if (accepted_) {
    for (auto it = endState_.begin(); it != endState_.end(); ++it)
      if (it->first == path) {
        std::remove(it->second.c_str());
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

// A held output opened for the accept: its descriptor, and the file the open made (to be removed again
// when the accept fails), empty when the file was there before.
struct AcceptedFile {
  int fd = -1;
  std::string made;
};

// Opens `path` for writing in the way `mode` asks, but without cutting it: nothing of an earlier run's file
// changes until every held output could be opened. O_NONBLOCK: an open that would wait (a pipe nobody
// reads) fails instead.
AcceptedFile OpenUncut(const std::string& path, const std::string& mode) {
  AcceptedFile a;
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  int flags = (mode.find('+') != std::string::npos ? O_RDWR : O_WRONLY) | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  if (mode[0] == 'a') flags |= O_APPEND;
  a.fd = ::open(path.c_str(), flags, 0666);
  if (a.fd < 0) return a;
  ::fcntl(a.fd, F_SETFL, ::fcntl(a.fd, F_GETFL) & ~O_NONBLOCK);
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

}  // namespace

void RunFiles::Accept() {
  if (accepted_) return;
  accepted_ = true;
  // All or nothing: every held output is opened before any is cut or written, so that one that cannot be
  // opened (a folder gone, a symlink into nowhere, no right to write) leaves every file as it was.
  std::vector<AcceptedFile> files(held_.size());
  for (size_t i = 0; i < held_.size(); ++i) {
    Held& h = *held_[i];
    h.accepted = true;
    if (h.dropped) continue;
    files[i] = OpenUncut(h.path, h.mode);
    if (files[i].fd >= 0) continue;
    const int error = errno;
    for (AcceptedFile& f : files) {
      if (f.fd >= 0) ::close(f.fd);
      if (!f.made.empty()) ::unlink(f.made.c_str());
    }
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the output file ", h.path, " cannot be written (",
               std::strerror(error), ")");
  }
  for (size_t i = 0; i < held_.size(); ++i) {
    Held& h = *held_[i];
    if (h.dropped) continue;
    bool ok = h.Appending() || ::ftruncate(files[i].fd, 0) == 0;
    std::FILE* f = ok ? ::fdopen(files[i].fd, h.mode.c_str()) : nullptr;
    if (!f) {
      ok = false;
      ::close(files[i].fd);
    }
    if (ok && !h.bytes.empty()) ok = std::fwrite(h.bytes.data(), 1, h.bytes.size(), f) == h.bytes.size();
    std::string().swap(h.bytes);
    // Written out now: another held stream of the same file (a head, then rows appended) follows it.
    if (ok) ok = std::fflush(f) == 0;
    if (ok && h.open && !h.Appending()) ok = ::fseeko(f, off_t(h.position), SEEK_SET) == 0;
    if (ok && h.open) {
      h.file = f;  // the caller goes on writing
      continue;
    }
    const int error = errno;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      for (size_t j = i + 1; j < held_.size(); ++j)
        if (!held_[j]->dropped) ::close(files[j].fd);
      ThrowFatal(log_, kCannotWriteCode, "FATAL: the output file ", h.path, " cannot be written (",
                 std::strerror(error), ")");
    }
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

RunFiles::EndStateScope::EndStateScope() : files_(RunFiles::Current()) {
  if (files_) ++files_->endStateDepth_;
}

RunFiles::EndStateScope::~EndStateScope() {
  if (files_) --files_->endStateDepth_;
}

void RunFiles::CommitEndState() {
  // In the order they were made; a rename within one folder is one step of the file system.
  std::vector<std::pair<std::string, std::string>> files;
  files.swap(endState_);
  for (size_t i = 0; i < files.size(); ++i) {
    if (std::rename(files[i].second.c_str(), files[i].first.c_str()) == 0) continue;
    const int error = errno;
    for (size_t j = i; j < files.size(); ++j) std::remove(files[j].second.c_str());
    ThrowFatal(log_, 18, "FATAL: write error: the file ", files[i].first, " of the end state cannot be put in place (",
               std::strerror(error), ")");
  }
}

void RunFiles::DiscardEndState() {
  for (const auto& file : endState_) std::remove(file.second.c_str());
  endState_.clear();
}

void ClaimInputFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimInput(path, use);
}

void ClaimOutputFile(const std::string& path, const std::string& use) {
  if (RunFiles* r = RunFiles::Current()) r->ClaimOutput(path, use);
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
  return std::fopen(path.c_str(), mode);
}

void RemoveOutputFile(const std::string& path) {
  if (RunFiles* r = RunFiles::Current()) {
    r->Remove(path);
    return;
  }
  std::remove(path.c_str());
}
