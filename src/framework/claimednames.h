// What stood under the name of each output of a run when the set-up accepted it, so that every later
// opening writes the file the set-up claimed and nothing put under the name since: a table's rows, a grid
// or stack written again, a dated or period grid the run makes as it goes on. A name is known by its
// folder (device and inode) and its name there, not by the file it leads to now, which is what is checked.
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
// without following a link (O_CREAT | O_NOFOLLOW), or the regular file another run made there meanwhile,
// unless that file has another name too (a hard link). It is that file from then on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

class ClaimedNames {
public:
  // A name: its folder's device and inode and its last component.
  struct Key {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool operator<(const Key& o) const {
      return std::tie(device, inode, name) < std::tie(o.device, o.inode, o.name);
    }
  };
  // The key of `path`; false when its folder cannot be found (the open then says why).
  static bool KeyOf(const std::string& path, Key& key);

  // Notes what stands under `path` now as the claimed state of its name (a log's with `log`). A device
  // (/dev/null) is no claimed name: it is opened as it is.
  void Record(const std::string& path, bool log = false);
  // Records every file of `folder` whose name `formed` says the run forms.
  void RecordFolder(const std::string& folder, const std::function<bool(const std::string&)>& formed);
  void Clear();

  struct Opened {
    int fd = -1;
    bool claimed = true;   // false: no claimed name (the caller opens it as any file)
    bool refused = false;  // the name leads to another file than the claimed one now (or to none)
    int error = 0;         // errno of the failure
    std::string reason;    // the failure's text
  };
  // Opens `path` (key `key`) in `mode` (std::fopen's modes "w", "a", with "+", "b", "t") as described
  // above; `formed()`, asked of a name not recorded: whether the run forms it (made anew then). The
  // descriptor is blocking, and a "w" file is empty.
  Opened Open(const Key& key, const std::string& path, const char* mode, const std::function<bool()>& formed);

  // Before a file made under a temporary name is renamed onto `path` (the end state): the write error's
  // reason when something else stands there now than the name held (a link, another file, a folder put
  // there since), which the rename would take away; none when it holds what it held, nothing (a file
  // removed since is made anew whole), or the name is none the run claimed.
  std::optional<std::string> PutSince(const std::string& path);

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
  Opened OpenThroughLink(Entry& e, const std::string& path, int access, bool whole);
  Opened OpenClaimedFile(Entry& e, const std::string& path, int access, bool whole);
  Opened MakeAnew(Entry& e, const std::string& path, int access);
  // Makes `path` anew (O_EXCL): whatever stands there by then is refused; -1 with `refused` or errno set.
  static int CreateNew(const std::string& path, int access, bool log, std::optional<Opened>& refused);
  // The claim follows the file `fd` opened: later writes compare with it.
  static Opened Holding(Entry& e, int fd, const struct stat& st);

  std::mutex mutex_;
  std::map<Key, Entry> names_;
};
