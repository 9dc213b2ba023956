// Files written whole under a temporary name beside their place and put into place by one rename, so that a
// reader never sees one half-written: the end state, the compiled control file, the status file and the
// notify file of a coupled run.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "framework/heldfolders.h"

// The temporary is always a file made anew, "<name>.<process number>.tmp" or, when anything stands under
// that name already (a file of a run killed outright, a user's file, a link) or the run claims it,
// "<name>.<process number>.<n>.tmp": what stands under a name is never opened, cut, written or removed,
// and no link is followed. It is made, opened again, renamed and removed in the folder the run holds for
// its name (the registry's held folder, or one given), or else in the folder its name gives as the
// temporary is made: never in a folder put under that name later. A later opening (a block appended to the
// state file) takes the temporary only while it is still the file made; the temporary that is never put
// into place is removed, again only while it is the file made. A file given /dev/null (as the set-up
// found it, DiscardedOutput) is written there at once, and only while its name still leads there: no
// temporary is made in /dev, and nothing is renamed onto /dev/null.
class TemporaryFile {
public:
  // `folder`: the folder the file is written in whatever stands under its name later (the status file's);
  // null for the held folder of the current registry, which must still be under its name (a folder moved
  // while the run went on refuses the file, NotTheClaimedFile()).
  explicit TemporaryFile(std::string path, const HeldFolder* folder = nullptr);
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // std::fopen's modes: the first call makes the temporary, a later one opens it again ("w" empties it,
  // "a" appends). Null when it cannot be made or opened; OpenFailure() says why.
  std::FILE* Open(const char* mode);
  // Renames the temporary to its name; false (errno set, OpenFailure() saying why) when it cannot be. With
  // `overWhatStands` false only onto a name where nothing stands (rename without replace): whatever was
  // put there meanwhile stays, and the failure says what it is (NotTheClaimedFile()). The claims of the name
  // follow the new file (RunFiles::Replaced).
  bool PutInPlace(bool overWhatStands = true);
  // Renames the temporary onto its name only while the name holds the regular file `device`/`inode` (the
  // one the caller put there before) or nothing: whatever another process put there meanwhile (another
  // file, a hard link of one, a link, a FIFO, a folder) is never replaced, and stays as it was; false then,
  // with NotTheClaimedFile() and OpenFailure() saying what stands there. The file put there before is taken
  // away in the same step of the file system as the temporary comes into place (and looked at after it:
  // where another stood by then, the two are exchanged back), then removed.
  bool PutInPlaceOf(dev_t device, ino_t inode);
  // The file made (its device and inode), zero before it is made and for a file given /dev/null, which
  // makes none (Discarded).
  dev_t Device() const { return device_; }
  ino_t Inode() const { return inode_; }
  bool Discarded() const { return discarded_; }
  // Removes the temporary unless it was put into place.
  void Discard();

  const std::string& Path() const { return path_; }
  // The temporary's name (the first one tried until it is made).
  const std::string& Name() const { return name_; }

private:
  // The folder the temporary lies in, null when none can be found; with `refused` the reason it may not be
  // written there now (the held folder moved).
  const HeldFolder* Folder(std::string& refused);
  // The folder in which the temporary made is put into place; null (the failure noted, OpenFailure()) when
  // none was made or its folder refuses it now.
  const HeldFolder* FolderToPutInPlace();

  std::string path_, name_;
  std::string base_, temporaryBase_;  // the names in the folder
  std::unique_ptr<HeldFolder> own_;   // the folder opened here (no held one)
  const HeldFolder* folder_ = nullptr;
  bool held_ = false;  // folder_ is the registry's, whose name is checked before each use
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool made_ = false;
  bool discarded_ = false;  // the name leads to /dev/null
};

// Whether a new file can be made in `folder`: 0, or the system's reason why not (errno: a read-only folder,
// no inode or no space left). A file of the run's own is made there under a name no file has, the space
// of a byte reserved in it, and removed again; nothing else in the folder is touched.
int NewFileRefusal(const std::string& folder);
// The same in a folder the run holds: made relative to its descriptor, whatever stands under its name since.
int NewFileRefusal(const HeldFolder& folder);
