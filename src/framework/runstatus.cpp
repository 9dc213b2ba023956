#include "framework/runstatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/folderlock.h"
#include "framework/runfiles.h"
#include "framework/signals.h"

namespace {

// For WriteTrapStatusFromSignalHandler: the status file of the running run and the text of its end by an
// arithmetic trap, made in advance (a signal handler may not format or allocate).
std::atomic<int> g_trapStatusFd{-1};
char g_trapText[kMaxStatusText];
std::atomic<size_t> g_trapTextLength{0};

}  // namespace

void RunStatusFile::WriteTrapStatusFromSignalHandler() {
  const int fd = g_trapStatusFd.load();
  const size_t length = g_trapTextLength.load();
  if (fd < 0 || length == 0) return;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, g_trapText + done, length - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
  [[maybe_unused]] const int truncated = ::ftruncate(fd, off_t(length));
}

RunStatusFile::RunStatusFile(DiagnosticsLog* log, const std::string& outputDirectory, const std::string& controlFile,
                             const HeldFolder* held)
    : log_(log), controlFile_(controlFile) {
  // Output names are the directory exactly as configured followed by the name; so are these two.
  lockPath_ = outputDirectory + kLockName;
  statusPath_ = outputDirectory + kStatusName;
  // The folder the run claimed first: the lock and the status file are made in it, never in a folder put
  // under its name since.
  folder_ = held ? held->Duplicate() : HeldFolder::Open(outputDirectory.empty() ? std::string(".") : outputDirectory);
  const std::string runText = folderlock::RunText(controlFile_);
  folderlock::Result lock =
      folder_ ? folderlock::TakeIn(folder_->fd, kLockName, runText) : folderlock::Take(lockPath_, runText);
  if (lock.outcome == folderlock::Outcome::HeldByOther)
    ThrowFatal(log_, kFolderHeldCode, "FATAL: the output folder of ", controlFile_,
               " is held by another run (its lock file ", lockPath_, " is locked)",
               lock.holder.empty() ? std::string() : " by " + lock.holder,
               ": two runs writing into one folder would mix their files; wait for the other run "
               "to end or give this one another DefaultOutputDirectory");
  if (lock.outcome != folderlock::Outcome::Taken) {
    // A refusal in a folder that takes no new file still says so in the status file of the earlier run
    // when that file can be written (no other run holds the folder: none could make its lock either).
    const int code = lock.holder.empty() ? kCannotWriteCode : kRefusedFileCode;
    FailInPlace(code);
    if (!lock.holder.empty())
      ThrowFatal(log_, code, "FATAL: the lock file ", lockPath_, " of the output folder is ", lock.holder,
                 ": a run takes its lock only in a regular file of its own, never through a link; remove it");
    if (lock.outcome == folderlock::Outcome::Failed && (lock.error == EACCES || lock.error == EPERM))
      ThrowFatal(log_, code, "FATAL: the lock file ", lockPath_, " of the output folder cannot be opened (",
                 std::strerror(lock.error), "): ",
                 folder_ ? folderlock::DeniedText(folder_->fd, kLockName) : folderlock::DeniedText(lockPath_));
    ThrowFatal(log_, code, "FATAL: the lock file ", lockPath_, " of the output folder cannot be ",
               lock.outcome == folderlock::Outcome::NotMade ? "created (" : "locked (", std::strerror(lock.error), ")");
  }
  lockFd_ = lock.fd;
  // The folder renamed, replaced or swapped with another since the run claimed it: the run makes no file
  // in what stands under its name now, and its own folder, wherever it is, says how the run ended.
  if (const std::string moved = folder_ ? folder_->Moved("the set-up") : std::string(); !moved.empty()) {
    FailInPlace(kCannotWriteCode);
    Unlock();
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the output folder ", folder_->text, " cannot be written: ", moved);
  }
  const std::string running = "running\ncontrol file " + folderlock::OneLine(controlFile_) + "\n";
  struct stat named {};
  if (const char* kind = folder_ && ::fstatat(folder_->fd, kStatusName, &named, 0) == 0 ? NotRegularFile(named)
                         : !folder_                                                   ? NotRegularFile(statusPath_)
                                                                                      : nullptr) {
    Unlock();
    ThrowFatal(log_, kRefusedFileCode, "FATAL: the status file ", statusPath_, " of the run is ", kind,
               ": a run reads and writes regular files only; remove it");
  }
  // A folder that takes no new file (read-only, no inode or no space left) would take none of the end
  // state's files or of the run's new tables either: the run ends before anything is written there (it
  // would otherwise compute every step, rewrite the earlier run's tables and fail at its end). The status
  // file of the earlier run is written in place, so that it never goes on saying how that run ended.
  const std::string folder = outputDirectory.empty() ? std::string(".") : outputDirectory;
  int error = folder_ ? NewFileRefusal(*folder_) : ENOENT;
  if (error == 0) error = Write(running);
  if (error != 0) {
    FailInPlace(kCannotWriteCode);
    Unlock();
    ThrowFatal(log_, kCannotWriteCode, "FATAL: the output folder ", folder, " takes no new file (",
               std::strerror(error), "): a run makes its status file, the files of its end state and its new "
               "tables there; let the folder take new files (its permissions, the space and the inodes of its "
               "disk) or give the run another DefaultOutputDirectory");
  }
  statusFd_ = OpenStatusInPlace();
  // The file as it stands now is kept open: on a disk that fills up during the run (no block, no inode
  // for a new file) the end of the run is still written into it in place.
  // Its block is taken now (a file system that allocates at write-back would otherwise need one then).
  if (statusFd_ >= 0) ::fsync(statusFd_);
  const std::string trap = std::string("failed\nexit status ") + std::to_string(kFloatingPointTrapCode) +
                           "\ncontrol file " + folderlock::OneLine(controlFile_) + "\n";
  if (statusFd_ >= 0 && trap.size() <= sizeof g_trapText) {
    g_trapStatusFd.store(-1);
    std::memcpy(g_trapText, trap.data(), trap.size());
    g_trapTextLength.store(trap.size());
    g_trapStatusFd.store(statusFd_);
  }
}

// The status file as it is, for writing in place: never waiting in open, never through a link, and only
// a regular file of its own that is empty or holds the status of a run. At a refusal it is written before
// the run has checked its other files, and a file of another kind under its name (a user's file the run
// reads, say) is not the run's to write.
int RunStatusFile::OpenStatusInPlace() const {
  if (!folder_) return -1;
  const int fd = ::openat(folder_->fd, kStatusName, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  char text[16] = {};
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 ? ::pread(fd, text, sizeof text, 0)
                                                                                       : -1;
  const std::string start(text, n > 0 ? size_t(n) : 0);
  bool status = n == 0;
  for (const char* state : {"running\n", "finished\n", "failed\n", "cancelled\n"})
    if (start.compare(0, std::strlen(state), state) == 0) status = true;
  if (!status) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RunStatusFile::FailInPlace(int code) {
  statusFd_ = OpenStatusInPlace();
  // A status file of a run that cannot take this run's end either goes: an earlier run's "finished" never
  // stands for this one.
  if (statusFd_ >= 0 && !WriteInPlace("failed\nexit status " + std::to_string(code) + "\ncontrol file " +
                                      folderlock::OneLine(controlFile_) + "\n"))
    ::unlinkat(folder_->fd, kStatusName, 0);
  CloseStatus();
}

RunStatusFile::~RunStatusFile() {
  CloseStatus();
  Unlock();
}

void RunStatusFile::CloseStatus() {
  if (statusFd_ < 0) return;
  int mine = statusFd_;
  g_trapStatusFd.compare_exchange_strong(mine, -1);
  ::close(statusFd_);
  statusFd_ = -1;
}

void RunStatusFile::Unlock() { folderlock::Release(lockFd_); }

RunStatusFile::Ending RunStatusFile::End(const char* state, int exitStatus) {
  const std::string text = std::string(state) + "\nexit status " + std::to_string(exitStatus) + "\ncontrol file " +
                           folderlock::OneLine(controlFile_) + "\n";
  Ending ending;
  bool refused = false;
  bool written = Write(text, &refused) == 0;
  // Another file put under the name takes the end neither way: it is not this run's to write.
  if (!written && !refused) written = WriteInPlace(text);
  if (!written) {
    ending.written = false;
    ending.code = kCannotWriteCode;
    ending.path = statusPath_;
    struct stat st {};
    const bool stands = folder_ && ::fstatat(folder_->fd, kStatusName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool ours = stands && made_ && S_ISREG(st.st_mode) && st.st_dev == ownDevice_ && st.st_ino == ownInode_;
    if (stands && !ours) {
      // Put there by another process while the run went on: the run cannot say how it ended, and says why.
      ending.code = 18;
      ending.reason = std::string(S_ISREG(st.st_mode) ? "another file" : files::KindOf(st)) +
                      " put under its name while the run went on: the run cannot write how it ended there, and "
                      "leaves that as it was";
    } else if (ours) {
      // This run's "running" would outlive it as the state of a run nobody runs: it goes.
      ::unlinkat(folder_->fd, kStatusName, 0);
    }
    if (log_) *log_ << "ERROR: the status file " << statusPath_ << " of the run cannot be written" << "[end-entry]";
  }
  CloseStatus();
  Unlock();
  return ending;
}

// The few bytes of the end of a run lie in the block that "running" took at the start, so writing them
// there needs no new block: a disk that has filled up during the run still takes them.
bool RunStatusFile::WriteInPlace(const std::string& text) {
  if (statusFd_ < 0) return false;
  // Only while it is the file under the name: written into a file taken away, the end would reach nobody.
  struct stat st {}, own {};
  if (!folder_ || ::fstatat(folder_->fd, kStatusName, &st, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(statusFd_, &own) != 0 ||
      st.st_dev != own.st_dev || st.st_ino != own.st_ino)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(statusFd_, text.data() + done, text.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return ::ftruncate(statusFd_, off_t(text.size())) == 0 && ::fsync(statusFd_) == 0;
}

int RunStatusFile::Write(const std::string& text, bool* refused) {
  if (!folder_) return ENOENT;
  // A status file given /dev/null at the start of the run takes every later status there, and only while
  // its name still leads there: no file of this run's stands under its name to be replaced, and what is
  // put there since is another's.
  if (discarded_) {
    FILE* f = files::OpenNullDevice(statusPath_, "w");
    if (!f) {
      const int error = errno;
      if (refused) *refused = NotTheClaimedFile();
      return error;
    }
    int error = std::fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : errno;
    if (std::fclose(f) != 0 && error == 0) error = errno;
    return error;
  }
  TemporaryFile temporary(statusPath_, folder_.get());
  FILE* f = temporary.Open("w");
  if (!f) return errno;
  // The reason is that of the first call that failed; not put into place, the temporary goes with
  // `temporary`.
  int error = std::fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : errno;
  if (std::fflush(f) != 0 && error == 0) error = errno;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  // The status the run made at its start is the only file it replaces: what stood there then (an earlier
  // run's status) was the run's to replace, what another process puts there since is not.
  const dev_t device = temporary.Device();
  const ino_t inode = temporary.Inode();
  if (error == 0 && !(made_ ? temporary.PutInPlaceOf(ownDevice_, ownInode_) : temporary.PutInPlace())) {
    error = errno;
    if (refused) *refused = NotTheClaimedFile();
  }
  // A status file given /dev/null makes no file (and has no device and inode of its own): there is none
  // of this run's to replace later.
  if (error == 0 && temporary.Discarded()) {
    discarded_ = true;
  } else if (error == 0) {
    made_ = true;
    ownDevice_ = device;
    ownInode_ = inode;
  }
  return error;
}
