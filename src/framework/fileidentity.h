// What a name of a run's file is known by: the file it leads to and the name in its folder. One model of a
// name serves the claims of the set-up and the names the run holds afterwards (claimednames) alike.
#pragma once

#include <sys/types.h>

#include <string>
#include <tuple>

// What a name leads to on disk: an existing file by its device and inode (a symlink or a hard link is the
// file it leads to), a file still to be made by the device and inode of its folder and its name (a
// dangling symlink by the file it would create). A name whose folder does not exist keeps its normal text.
struct FileIdentity {
  enum class Kind { Existing, ToBeMade, Unresolved, Device } kind = Kind::Unresolved;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // ToBeMade: the name in its folder; Unresolved: the absolute normal path

  static FileIdentity Of(const std::string& path);
  bool operator==(const FileIdentity& o) const {
    return kind == o.kind && device == o.device && inode == o.inode && name == o.name;
  }
};

// A name in its folder: the folder's device and inode and the name's last component.
struct NameKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  bool operator<(const NameKey& o) const { return std::tie(device, inode, name) < std::tie(o.device, o.inode, o.name); }
  bool operator==(const NameKey& o) const { return device == o.device && inode == o.inode && name == o.name; }
};

// The one key of a name: the file under it, and the name in its folder (`named` when the folder exists),
// which the claim of a name still to be made holds (so a file made since that claim is the file it named)
// and which names the families the name may belong to and the name the run holds once it is accepted.
struct ClaimKey {
  FileIdentity file, folder;
  NameKey name;
  bool named = false;
  explicit ClaimKey(const std::string& path);
  // Whether the claim of `claimed` is a claim of this path.
  bool Names(const FileIdentity& claimed) const;
  // The name as a claim of a file still to be made holds it.
  FileIdentity AsMade() const;
};
