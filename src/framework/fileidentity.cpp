/*
 * Reduces a path to an identity that different spellings of one file can share, so that claims are
 * compared with == instead of by text. IdentityOf tries four answers in turn: what stat finds, the
 * target of a dangling link, a new name in an existing folder, and last the normalised text.
 * ClaimKey pairs that identity with the name in its folder.
 */
#include "framework/fileidentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "framework/regularfiles.h"

namespace {

// `depth` counts links followed and normalised retries together; at 16 neither recurses again, so
// a ring of links ends.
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
    // One byte more than the link's length: readlink adds no terminator, so a result that fills
    // the buffer may be cut and is not followed.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n > 0 && size_t(n) < target.size()) {
      target.resize(size_t(n));
      if (target[0] != '/') target = files::FolderOf(path) + "/" + target;
      return IdentityOf(target, depth + 1);
    }
  }
  const std::string folder = files::FolderOf(path);
  if (!path.empty() && path.back() != '/' && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    id.kind = FileIdentity::Kind::ToBeMade;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.name = files::BaseNameOf(path);
    return id;
  }
  // A folder that does not exist ("sub/../q.sta" without "sub"): the name as it reads.
  std::error_code error;
  std::filesystem::path p = std::filesystem::absolute(path, error);
  if (error) p = path;
  const std::string normal = p.lexically_normal().string();
  // Normalising can make the folder resolvable: "sub/../q.sta" loses its "sub/..". A path that is
  // already normal is not tried again.
  if (depth < 16 && normal != path) return IdentityOf(normal, depth + 1);
  id.name = normal;
  return id;
}

}  // namespace

FileIdentity FileIdentity::Of(const std::string& path) { return IdentityOf(path, 0); }

ClaimKey::ClaimKey(const std::string& path)
    : file(FileIdentity::Of(path)), folder(FileIdentity::Of(files::FolderOf(path))) {
  name.name = files::BaseNameOf(path);
  if (folder.kind == FileIdentity::Kind::Existing && !path.empty() && path.back() != '/') {
    named = true;
    name.device = folder.device;
    name.inode = folder.inode;
  }
}

FileIdentity ClaimKey::AsMade() const {
  FileIdentity id;
  if (!named) return id;
  id.kind = FileIdentity::Kind::ToBeMade;
  id.device = name.device;
  id.inode = name.inode;
  id.name = name.name;
  return id;
}

bool ClaimKey::Names(const FileIdentity& claimed) const {
  return claimed == file || (named && claimed.kind == FileIdentity::Kind::ToBeMade && claimed.device == name.device &&
                             claimed.inode == name.inode && claimed.name == name.name);
}
