// What stood under the name of each output of a run when the set-up accepted it, so that every later
// opening writes the file the set-up claimed and nothing put under the name since: a table's rows, a grid
// or stack written again, a dated or period grid the run makes as it goes on. A name is known by its held
// folder (heldfolders: device and inode) and its name there (NameKey), not by the file it leads to now,
// which is what is checked; every look and opening goes through the folder's descriptor.
//
// An opening of a claimed name (RunFiles, once the run is accepted):
// - a file that was there: opened without following a link (O_NOFOLLOW) and without creating anything,
//   and refused unless it is still that file (device and inode); one written over from its start ("w")
//   is emptied only then. A link put under the name, another file moved there, or a folder, FIFO or
//   device is refused before a byte is written, and what the name leads to stays as it was. A file
//   removed since is made anew only by a whole write ("w"); rows appended ("a") to a file made anew would
//   stand without its head and earlier rows, so that is refused.
// - a name with nothing under it (a file still to be made, a name the run forms from a date): made anew,
//   O_CREAT | O_EXCL | O_NOFOLLOW, so that whatever was put there since (a link, a file) is refused.
// - a name that was a symbolic link at set-up (the user's: outputs kept on another disk): the same link
//   (its device and inode) must still stand there, and the file it leads to, when there was one, must
//   still be that file; a file it leads to that did not exist yet is made through it.
// What the run makes or renames into place becomes the claimed file of its name from then on.
//
// A log (the module log, appended to record by record, a file the runs of one working directory share):
// the same, but a log removed since, or one found where nothing stood, is taken as it is then: made anew
// (O_CREAT | O_EXCL | O_NOFOLLOW), or the regular file another run made there meanwhile, opened without
// following a link,
// unless that file has another name too (a hard link). It is that file from then on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/fileidentity.h"
#include "framework/heldfolders.h"

class ClaimedNames {
public:
  // Notes what stands under the name `name` of the held folder `folder` now as the claimed state of the
  // name (a log's with `log`). A name the set-up found leading to /dev/null is no claimed name (RunFiles
  // opens it as it is); /dev/null found under a claimed name since holds nothing of the run's.
  void Record(const HeldFolder& folder, const std::string& name, bool log = false);
  // Records every file of `folder` whose name `formed` says the run forms.
  void RecordFolder(const HeldFolder& folder, const std::function<bool(const std::string&)>& formed);
  void Clear();

  struct Opened {
    int fd = -1;
    bool claimed = true;   // false: no claimed name, and none formed (the caller refuses it)
    bool refused = false;  // the name leads to another file than the claimed one now (or to none)
    int error = 0;         // errno of the failure
    std::string reason;    // the failure's text
  };
  // Opens the name `name` of `folder` in `mode` (std::fopen's modes "w", "a", with "+", "b", "t") as
  // described above, relative to the folder's descriptor; `formed()`, asked of a name not recorded: whether
  // the run forms it (made anew then). The descriptor is blocking, and a "w" file is empty.
  Opened Open(const HeldFolder& folder, const std::string& name, const char* mode, const std::function<bool()>& formed);

  // Before a file made under a temporary name is renamed onto the name `name` of `folder` (the end state):
  // the write error's reason when something else stands there now than the name held (a link, another
  // file, a folder put there since), which the rename would take away, also under a name that held nothing
  // or that the run never claimed; none when it holds what it held or nothing (a file removed since is made
  // anew whole). `nothingHeld` tells whether the name held no file: the rename then must not replace one.
  std::optional<std::string> PutSince(const HeldFolder& folder, const std::string& name, bool& nothingHeld);

private:
  // A name that was a symbolic link at set-up (rare: kept apart, so that the many names of dated grids
  // a long run makes cost a few words each).
  struct Link {
    dev_t device = 0;
    ino_t inode = 0;
    std::string target;  // its text (a link made anew may take the inode of one removed)
  };
  struct Entry {
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    bool file = false;           // a regular file stood under the name (through the link)
    bool log = false;            // a log: a file removed since is taken anew (see above)
    std::unique_ptr<Link> link;  // the name was a symbolic link
  };
  // Through a link claimed at set-up, and a name claimed with a file under it or none.
  Opened OpenThroughLink(Entry& e, int folder, const std::string& name, int access, bool whole);
  Opened OpenClaimedFile(Entry& e, int folder, const std::string& name, int access, bool whole);
  Opened MakeAnew(Entry& e, int folder, const std::string& name, int access);
  // The claim follows the file `fd` opened: later writes compare with it.
  static Opened Holding(Entry& e, int fd, const struct stat& st);

  std::mutex mutex_;
  std::map<NameKey, Entry> names_;
};
