// The output folder of a run as the run holds it: a lock that keeps a second run out while this one
// writes there, and a status file that tells a user or a batch system whether the run finished.
//
// "Tavrel_Run.lock" is locked (flock, folderlock.h) from the moment the output folder is known until the
// run ends; the kernel releases the lock of a process that dies, so a killed run never leaves the folder
// held. "Tavrel_Run.status" says "running" from the start of the run and is replaced, as the last file the
// run writes, by its end: "finished", "failed" or "cancelled" on the first line, "exit status <n>" on the
// second, then the control file (on one line, folderlock::OneLine); the same end gives the same bytes, so
// folders of runs compare whole. A run that is killed outright (SIGKILL, a power cut) leaves "running"
// behind in a folder whose lock nobody holds. The status file is replaced in one step of the file system
// (written under a temporary name, then renamed), so a reader never sees it half-written. A folder that
// takes no new file at the start (read-only, no inode or no space left) ends the run at once; when no new
// file can be made at the end (the disk filled up), the end is written in place into the status file made
// at the start. A refused run writes its end in place into the status file an earlier run left, so that
// it never goes on telling that run's end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "framework/filecodes.h"
#include "framework/folderlock.h"
#include "framework/heldfolders.h"

class DiagnosticsLog;

// The longest status text a signal handler can write: the control file's name as long as a path may be
// (4096 bytes on Linux), every byte of it escaped.
inline constexpr size_t kMaxStatusText = 2 * 4096 + 100;

class RunStatusFile {
public:
  // The output folder's lock is the one every folder a run writes into takes.
  static constexpr const char* kLockName = folderlock::kName;
  static constexpr const char* kStatusName = "Tavrel_Run.status";

  // Takes the lock of `outputDirectory` (the prefix of every relative output name, empty for the working
  // directory) and writes the status "running". Ends the run (FATAL) with kFolderHeldCode when another
  // process holds the lock, with kCannotWriteCode when the lock or the status file cannot be written or
  // the folder takes no new file, with kRefusedFileCode when the lock is no regular file of its own (a
  // link, a FIFO) or the status file no regular file. `held`: the output folder as the run holds it since
  // its first claim there; the lock and the status file are made in that folder, and one whose name leads
  // elsewhere by now (renamed, replaced, swapped with another) ends the run with kCannotWriteCode naming it.
  // Without it the folder is held from here on.
  RunStatusFile(DiagnosticsLog* log, const std::string& outputDirectory, const std::string& controlFile,
                const HeldFolder* held = nullptr);
  // Releases the lock (a run that never called End leaves "running" behind).
  ~RunStatusFile();
  RunStatusFile(const RunStatusFile&) = delete;
  RunStatusFile& operator=(const RunStatusFile&) = delete;

  // How writing the end went: written, or the code the run ends with for it and why.
  struct Ending {
    bool written = true;
    int code = 0;        // 18: another file (a folder, a link) stands under its name; kCannotWriteCode
    std::string reason;  // for 18: what stands there
    std::string path;    // the status file
  };
  // Writes the end of the run ("finished", "failed" or "cancelled" and the exit status) into the output
  // folder the run took at its start, wherever that folder is now (renamed while the run went on), and
  // releases the lock: a new file renamed onto the status file, only while the name holds the file of this
  // run's start, or else the end written in place into that file while it stands under its name. When
  // neither can be done (an ERROR entry says so) the file of this run's start is removed, so that no status
  // file under the name tells of another end than this run's; what another process put under the name (a
  // file, a hard link of one, a link, a FIFO, a folder) is never replaced and stays as it was: the run ends
  // with 18 for it.
  Ending End(const char* state, int exitStatus);

  // For the handler of an arithmetic trap, which ends the process at once: writes "failed" with the trap's
  // exit status into the status file of the running run, with async-signal-safe calls only.
  static void WriteTrapStatusFromSignalHandler();

  const std::string& StatusPath() const { return statusPath_; }
  const std::string& LockPath() const { return lockPath_; }

private:
  // Writes the status file anew (a temporary renamed into place): 0, or the system's reason why not. Once
  // the run has made its status file, only over that file: `refused` tells that another stood there.
  int Write(const std::string& text, bool* refused = nullptr);
  // Writes into the status file made at the start, while it stands under its name.
  bool WriteInPlace(const std::string& text);
  int OpenStatusInPlace() const;
  void FailInPlace(int code);
  void CloseStatus();
  void Unlock();

  DiagnosticsLog* log_;
  std::string statusPath_, lockPath_, controlFile_;
  // The output folder, held from the start of the run: the status file is written there to the end.
  std::unique_ptr<HeldFolder> folder_;
  int lockFd_ = -1;
  int statusFd_ = -1;  // the status file made at the start
  // The status file this run put in place (device and inode), once it has made one.
  bool made_ = false;
  bool discarded_ = false;  // the status file was given /dev/null at the start of the run
  dev_t ownDevice_ = 0;
  ino_t ownInode_ = 0;
};
