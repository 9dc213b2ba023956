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

#include <cstddef>
#include <string>

#include "framework/filecodes.h"
#include "framework/folderlock.h"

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
  // link, a FIFO) or the status file no regular file.
  RunStatusFile(DiagnosticsLog* log, const std::string& outputDirectory, const std::string& controlFile);
  // Releases the lock (a run that never called End leaves "running" behind).
  ~RunStatusFile();
  RunStatusFile(const RunStatusFile&) = delete;
  RunStatusFile& operator=(const RunStatusFile&) = delete;

  // Writes the end of the run ("finished", "failed" or "cancelled" and the exit status) and releases the
  // lock. Returns false when the status file cannot be written (an ERROR entry says so).
  bool End(const char* state, int exitStatus);

  // For the handler of an arithmetic trap, which ends the process at once: writes "failed" with the trap's
  // exit status into the status file of the running run, with async-signal-safe calls only.
  static void WriteTrapStatusFromSignalHandler();

  const std::string& StatusPath() const { return statusPath_; }
  const std::string& LockPath() const { return lockPath_; }

private:
  // Writes the status file anew (a temporary renamed into place): 0, or the system's reason why not.
  int Write(const std::string& text);
  bool WriteInPlace(const std::string& text);
  int OpenStatusInPlace() const;
  void FailInPlace(int code);
  void CloseStatus();
  void Unlock();

  DiagnosticsLog* log_;
  std::string statusPath_, lockPath_, controlFile_;
  int lockFd_ = -1;
  int statusFd_ = -1;  // the status file made at the start
};
