// The files of one run: every file it reads and every file it writes, claimed at set-up with the use the
// run makes of it and compared by what they are on disk, not by the text of their names. An output that
// is an input of the run, or two outputs that are one file, end the run with kRefusedFileCode before
// anything of the run is written: a table named like a grid would write over the grid, and two tables in
// one file mix their rows.
//
// Outputs opened while the set-up runs are held in memory and reach their files only once the set-up has
// accepted every input and every name (Accept): a run refused at set-up, whatever the reason, leaves the
// files of an earlier run in its output folder as they were.
//
// Only regular files (and /dev/null) are files of a run: a FIFO, a socket, a device or a folder named as
// one ends the run at its claim with kRefusedFileCode, and every open here is made without waiting (a
// FIFO nobody writes or reads never holds the run). Every folder the run writes an output into is held for
// it (HoldFolders), as its output folder is: an output in a folder that another run writes into ends the
// run with kFolderHeldCode, naming that run. A folder the run must make new files in (an output still to be
// made in a held folder, the end state, formed names, the notify file) and that does not exist or takes
// none ends the run with kCannotWriteCode at the claim: it would otherwise fail only when the file is
// written, after every step, its tables rewritten. The folder of every output is held from its claim to the
// end of the run (heldfolders): once the run is accepted every file is opened, made, renamed and removed
// relative to the folder the set-up claimed, and a folder renamed, removed or replaced under its name ends
// the run with the write error (18) at the next file written there.
//
// The room is split along its concerns: what a name is known by (fileidentity), how a file is opened or
// made anew (regularfiles), the folders held (heldfolders), the files written under a temporary name
// (temporaryfile), the names held once the run is accepted (claimednames); here the claims, the opening of
// outputs and the end state (endstate.cpp).
//
// One registry is the current one of the process (the run being set up and run); the free functions below
// act on it, and without one they open and remove files at once, as a model used on its own does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/claimednames.h"
#include "framework/filecodes.h"
#include "framework/fileidentity.h"
#include "framework/formednames.h"
#include "framework/heldfolders.h"
#include "framework/regularfiles.h"
#include "framework/temporaryfile.h"

class DiagnosticsLog;

class RunFiles {
public:
  // Claims the diagnostics file of `log` (when it is a file) as an output of the run.
  explicit RunFiles(DiagnosticsLog* log);
  // Held outputs of a run that was never accepted are dropped: their files stay as they were.
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  // Empties and releases the locks of the folders held for the run besides the output folder (whose lock
  // the status file holds): at the end of the run, whichever way it ends.
  void ReleaseFolders();

  // The registry the free functions use, until another one is made current or this one is destroyed.
  void MakeCurrent();
  static RunFiles* Current();

  // `use` names the file's part in the run ("the control file", "the statistics table \"qg\""). A claim
  // whose file is claimed already with another use, one of them an output, ends the run with
  // kRefusedFileCode in a FATAL entry naming both uses and the file. The same use may claim its file again.
  // A file that exists and is no regular file (or /dev/null) ends the run with kRefusedFileCode.
  // The folder of an output is held for the run (see HoldFolders) unless `holdFolder` is false.
  // A held folder where the output is still to be made must take a new file: one that cannot (read-only,
  // no inode or no space left) ends the run with kCannotWriteCode before anything is written there.
  void ClaimInput(const std::string& path, const std::string& use);
  void ClaimOutput(const std::string& path, const std::string& use, bool holdFolder = true);
  // An output of the end state (the grids and stacks of the write codes, the state file and the grids
  // beside it): made anew at the end of the run under a temporary name beside it, so its folder must
  // exist and take a new file, whether the file is there or not.
  void ClaimEndStateOutput(const std::string& path, const std::string& use);
  // An output written whole under a temporary name beside it and renamed onto it while the run goes on
  // (the notify file of a coupled run): refused over an input or another output as any output is, and its
  // folder must take a new file, as for ClaimEndStateOutput. Its folder is not held: it is the folder the
  // run shares with the model it is coupled to, where two runs coupled from one folder each write a
  // notify file of their own.
  void ClaimRenamedOutput(const std::string& path, const std::string& use);
  // A log the run appends to record by record (the module log, in the working directory): refused over an
  // input or another output as any output is; its folder is not held (the runs of one working directory
  // share their module log). Once the run is accepted each record goes only to the file the set-up found
  // under the name, or to one made without following a link where that was removed or nothing stood
  // (ClaimedNames); a record refused so is not written, and the run goes on (OpenLogForRecord).
  void ClaimLog(const std::string& path, const std::string& use);
  // After a rename onto `path` (a new file under its name): the claims `before` named (the key of the name
  // before the rename) follow that file.
  void Replaced(const ClaimKey& before, const std::string& path);
  // The folder the run holds for the name `path` (its folder as the name gives it, held since the claim of
  // an output there), null when it holds none.
  const HeldFolder* HeldFolderOf(const std::string& path) const;
  bool ClaimedAsOutput(const std::string& path) const;
  // Whether the run claims the file `path` for any use, or a family of its folder forms its name.
  bool Claimed(const std::string& path) const;
  // Claims every file of `folder` that the run may write under `family` (names formed from a date as the
  // run goes on): an input or another output of the run among them, a file of the folder that is one
  // (through a link too), or another family that forms one of its names, ends the run with kRefusedFileCode,
  // and so does a file of the folder under one of the names that is no regular file (a folder, a FIFO). The
  // folder must take new files, as for ClaimEndStateOutput.
  void ClaimOutputFamily(const std::string& folder, const formednames::NameFamily& family,
                         const formednames::RunDates& dates, const std::string& use);
  // The folder of `path` must take new files now, for a file the run does not make itself there (the
  // semaphore file of the coupled model, which the run removes): one that does not exist or takes none ends
  // the run with kCannotWriteCode, the entry saying `why` the run needs it.
  void RequireFolderOf(const std::string& path, const std::string& use, const char* why);
  // An output whose name is formed only as it is written (a dump file), once the run is accepted: the
  // text of the refusal when the file is claimed (an input, another output, a name of a family), which it
  // must not be written over; empty when it may be written. Reads the claims only: any thread may ask.
  std::string LateOutputRefusal(const std::string& path, const std::string& use) const;
  // A refusal found by a thread that cannot end the run: the first one is kept, and the main thread ends
  // the run with it (kRefusedFileCode) at its next ThrowIfLateRefusal.
  void NoteLateRefusal(const std::string& text);
  void ThrowIfLateRefusal();
  // A record of the log `path` that could not be written (`reason`; `refused`: another file stands under its
  // name): the first failure of each log writes a WARNING, the later ones nothing. Any thread may call it.
  void NoteLogFailure(const std::string& path, const std::string& reason, bool refused);

  // Whether the output `path` is discarded: whether the name led to /dev/null when the set-up first asked
  // after it (its claim, or the registration of the grid it names). Decided once: every name the run forms
  // from it, the claims and every opening of it follow that answer to the end of the run, whatever the
  // name leads to later (a name of /dev/null that leads to a file since is never written, nor one formed
  // from it; a name of a file that leads to /dev/null since is written as a name of a file, and refused
  // there). A name the set-up never asked after answers with what it leads to now. Any thread may ask.
  bool Discards(const std::string& path);

  // fopen for writing ("w", "a", with "b" or "t" or "+"): before Accept the bytes are held in memory and
  // the file is not touched; null (errno set) when the file could not be opened for writing at all, so
  // that the caller reports it as before. After Accept: in the end state under its temporary name; an
  // output claimed at set-up (a name the run forms too) as ClaimedNames opens it, so that only the file
  // the set-up claimed is written (NotTheClaimedFile() tells such a refusal); any other name of a held
  // folder is refused the same way, since the set-up never looked at what stands under it; a name in a
  // folder the set-up held none of with OpenRegularFile, never through a link. A discarded output (Discards), before and after
  // Accept, goes to /dev/null only while its name still leads there (files::OpenNullDevice).
  std::FILE* OpenForWriting(const std::string& path, const char* mode);
  // Removes a file the run wrote: before Accept only what is held for it is dropped.
  void Remove(const std::string& path);

  // The end of the set-up: the held outputs are written to their files in the order they were opened (a
  // file still open goes on writing to its file), and the diagnostics file takes its held entries. A
  // file that cannot be opened or written ends the run with kCannotWriteCode; every held file is opened
  // and the space of its bytes reserved first, so that such a file leaves every file as it was (and
  // the files the accept made are removed again).
  void Accept();
  bool Accepted() const { return accepted_; }
  // Test hook: called with the name of each held output once the accept has opened (or made) its file, so
  // that a test can move a folder at that moment of the accept; unset outside the tests.
  void ObserveAccept(std::function<void(const std::string&)> observer) { acceptObserver_ = std::move(observer); }

  // From here on every folder the run writes an output into is held for it: a folder that another run
  // writes into (its output folder, or one it holds so) ends the run with kFolderHeldCode, naming the
  // file and that run. `ownLock` is the lock the run holds on its output folder already; `controlFile`
  // names the run in the locks it takes. The folders of the outputs claimed before are taken at once.
  void HoldFolders(const std::string& ownLock, const std::string& controlFile);

  struct Held;

  // The end state of a run (the grids of the end of the run, the state file and the grids beside it) is
  // whole or absent: while an EndStateScope lives, a file the run makes anew (opened with "w") is written
  // under a temporary name (TemporaryFile), and so is every later opening of that name (the blocks
  // appended to the state file); CommitEndState renames them all into place, once the last of them is
  // complete, DiscardEndState removes them (a run that stops before).
  class EndStateScope {
  public:
    EndStateScope();
    ~EndStateScope();
    EndStateScope(const EndStateScope&) = delete;
    EndStateScope& operator=(const EndStateScope&) = delete;

  private:
    RunFiles* files_;
  };
  // A file that cannot be put into place ends the run with the write error (18).
  void CommitEndState();
  void DiscardEndState();
  // Whether a file of the end state has been made since the last commit or discard: the run has begun to
  // write its end.
  bool EndStateBegun() const { return !endState_.empty(); }

private:
  // What a claim is of: a file read, an output (its folder locked for the run or, for the lock and the
  // status file, not), an output made anew under a temporary name beside it (the end state, whose folder
  // is locked, and a renamed output, whose is not), a log, the diagnostics file.
  enum class Kind { Input, Output, OutputUnlocked, EndState, Renamed, Log, Diagnostics };
  struct Claim {
    FileIdentity identity;
    std::string path;
    std::string use;
    Kind kind = Kind::Input;
    bool Output() const { return kind != Kind::Input; }
    bool LocksFolder() const { return kind == Kind::Output || kind == Kind::EndState; }
    bool MadeAnew() const { return kind == Kind::EndState || kind == Kind::Renamed; }
  };
  struct Family {
    FileIdentity folder;
    std::string folderPath;
    formednames::NameFamily names;
    formednames::RunDates dates;
    std::string use;
  };
  void Add(const std::string& path, const std::string& use, Kind kind);
  void LockFolderOf(const std::string& path);
  // A held folder whose name leads elsewhere since the run claimed it (renamed, replaced, swapped with
  // another) ends the run with kCannotWriteCode, naming the folder and `path`, the file of `use` there.
  void RequireInPlace(const HeldFolder* folder, const std::string& path, const std::string& use);
  // The folder where the run makes the file of `claim`, when it makes one there: it must take a new file.
  void ProbeFolderOf(const Claim& claim);
  // A folder that does not exist or takes no new file ends the run with kCannotWriteCode.
  void ProbeFolder(const std::string& folder, const std::string& path, const std::string& use,
                   const char* why = "the run makes new files there");
  [[noreturn]] void Refuse(const std::string& path, const Claim& claim, const std::string& use);
  static std::string RefusalText(const std::string& path, const Claim& claim, const std::string& use);
  // The same for a name of the family that claimed with `familyUse`.
  [[noreturn]] void RefuseFamilyName(const std::string& path, const std::string& familyUse, const std::string& use);
  // Whether the file `id` (a name `baseName` in the folder `folder`) is a name of family f.
  static bool InFamily(const Family& f, const FileIdentity& folder, const std::string& baseName);
  // Whether a family forms the name `name` of the held folder `folder`.
  bool Forms(const HeldFolder& folder, const std::string& name) const;
  // An output opened once the run is accepted, outside its end state.
  std::FILE* OpenClaimed(const std::string& path, const char* mode);
  // The held folder of `path` once the run is accepted, null when the set-up held none; `refused` says why
  // the file may not be written when the folder was moved since.
  const HeldFolder* AcceptedFolderOf(const std::string& path, std::string& refused) const;
  // Whether `path` is claimed as a log.
  bool ClaimedLog(const std::string& path) const;

  DiagnosticsLog* log_;
  bool accepted_ = false;
  std::vector<Claim> claims_;
  std::vector<Family> families_;
  std::mutex lateRefusalMutex_;
  std::string lateRefusal_;
  std::vector<std::string> refusedLogs_;  // the logs whose refusal was said (under lateRefusalMutex_)
  std::vector<std::unique_ptr<Held>> held_;
  int endStateDepth_ = 0;
  std::vector<TemporaryFile> endState_;
  // The folders locked for the run (by device and inode), with the descriptors of their locks (-1 for the
  // output folder, whose lock the status file holds, and for a folder where no lock can be made).
  struct LockedFolder {
    dev_t device;
    ino_t inode;
    int fd;
  };
  std::vector<LockedFolder> locks_;
  // The folder of every output, held from its claim (descriptors).
  HeldFolders folders_;
  // What the set-up decided for each output name it asked after: whether it is discarded (Discards).
  std::mutex discardsMutex_;
  std::map<std::string, bool> discards_;
  // The folders found to take a new file (by device and inode).
  std::vector<std::pair<dev_t, ino_t>> probed_;
  bool holdingFolders_ = false;
  std::string runText_;
  // What stood under the name of each output as the run was accepted, followed as the run makes files.
  ClaimedNames names_;
  std::function<void(const std::string&)> acceptObserver_;
};

// The current registry's claims and openings; without a current registry the claims are not made and
// the files are opened and removed at once.
void ClaimInputFile(const std::string& path, const std::string& use);
void ClaimOutputFile(const std::string& path, const std::string& use, bool holdFolder = true);
void ClaimEndStateFile(const std::string& path, const std::string& use);
void ClaimRenamedOutputFile(const std::string& path, const std::string& use);
void ClaimLogFile(const std::string& path, const std::string& use);
// The current registry's RunFiles::RequireFolderOf.
void RequireFolderOfFile(const std::string& path, const std::string& use, const char* why);
// The current registry's RunFiles::Discards; without one, whether `path` leads to /dev/null now.
bool DiscardedOutput(const std::string& path);
// A file opened with "w" is claimed as an output with `use`; without a use, as "an output file" unless
// another use claimed it as an output before (a table claims its file before it writes its head).
std::FILE* OpenOutputFile(const std::string& path, const char* mode, const std::string& use = std::string());
// Whether an output whose name is formed as it is written (a dump file) may be written: false when the
// current registry refuses it (RunFiles::LateOutputRefusal), which is then noted for the main thread to end
// the run with (ThrowIfLateOutputRefused). Any thread may ask.
bool LateOutputAllowed(const std::string& path, const std::string& use);
// On the main thread, after the writers of such outputs: ends the run with a refusal noted by then.
void ThrowIfLateOutputRefused();
void RemoveOutputFile(const std::string& path);
// Opens a log (claimed with ClaimLogFile) to append one record. Null when it cannot be opened (OpenFailure
// says why) or, once the run is accepted, when another file than the one its set-up found stands under the
// name (NotTheClaimedFile(): a link, another file moved there, a hard link, a folder): the record is not
// written, the first such refusal of the log is said in a WARNING, and the caller goes on without the
// record; a later record is written once the log's own file stands there again.
std::FILE* OpenLogForRecord(const std::string& path);
// Writes `size` bytes of `data` as a whole file under `path`, a name formed only as it is written (a dump
// file), allowed by LateOutputAllowed: the file is made anew (O_CREAT | O_EXCL | O_NOFOLLOW), never through
// a link. A regular file under the name (a dump of an earlier run) is written over: removed, and the new
// file made in its place; a link, a folder, a FIFO, a socket or a device under it is left as it is and
// nothing is written. A file that cannot be written whole is removed again (while it is still the file
// made), so that no half-written file looks like a whole one. False (OpenFailure says why) when the file
// was not written whole.
bool WriteFormedFile(const std::string& path, const void* data, size_t size);
