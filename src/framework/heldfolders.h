// The folders a run writes into, held from set-up to the end of the run: a descriptor of each folder is
// kept from the claim of its first output on, and every later file of the run there is opened, made,
// renamed and removed relative to that descriptor, never by the folder's name again. A folder renamed,
// removed or replaced (another folder swapped in under its name) while the run goes on is found before
// each opening: the write ends the run with 18 naming the folder, and nothing is written into what stands
// under the folder's name now (a file made anew there would stand without its head and earlier rows, a
// link there would lead into a user's file).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct HeldFolder {
  std::string text;  // the folder as the names of its files give it ("examples/basin/output", ".")
  int fd = -1;       // O_PATH | O_DIRECTORY of the folder itself
  dev_t device = 0;
  ino_t inode = 0;

  // Opens the folder `text` (which must exist and be a folder); null when it cannot be held.
  static std::unique_ptr<HeldFolder> Open(const std::string& text);
  // Another descriptor of this folder, under the same text: for an owner that outlives the registry that
  // held it (the status file of the output folder); null when none can be made.
  std::unique_ptr<HeldFolder> Duplicate() const;
  ~HeldFolder();
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Empty while `text` still names this folder; else why not, as the write error of a file there says it
  // ("the folder examples/basin/output was renamed or removed while the run went on: ..."); `during` names
  // the part of the run it happened in ("the set-up").
  std::string Moved(const char* during = "the run") const;
};

// The folders held for a run, each under the text its claims gave it. A name of a folder that is another
// text of a held folder ("out/." beside "out") is held as its own entry.
class HeldFolders {
public:
  // Holds the folder of a claimed name; the folder that does not exist (yet) is not held.
  void Hold(const std::string& folderText);
  // The held folder named `folderText`, null when none is.
  const HeldFolder* Find(const std::string& folderText) const;
  void Clear() { folders_.clear(); }

private:
  std::vector<std::unique_ptr<HeldFolder>> folders_;
};
