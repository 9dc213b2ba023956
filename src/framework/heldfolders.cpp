/*
 * Pins folders by descriptor and records device and inode numbers at opening, so that Moved can
 * compare them with a fresh stat of the same path, while HeldFolders keeps one entry per path
 * text.
 */
#include "framework/heldfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<HeldFolder> HeldFolder::Open(const std::string& text) {
  // O_PATH gives a reference to the folder without needing read permission on it.
  const int fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto held = std::make_unique<HeldFolder>();
  held->text = text;
  held->fd = fd;
  held->device = st.st_dev;
  held->inode = st.st_ino;
  return held;
}

std::unique_ptr<HeldFolder> HeldFolder::Duplicate() const {
  // A plain dup would drop the close-on-exec flag that Open set.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  auto held = std::make_unique<HeldFolder>();
  held->text = text;
  held->fd = copy;
  held->device = device;
  held->inode = inode;
  return held;
}

HeldFolder::~HeldFolder() {
  if (fd >= 0) ::close(fd);
}

std::string HeldFolder::Moved(const char* during) const {
  struct stat st {};
  const std::string rule = std::string(" while ") + during +
                           " went on: the run writes only into the folder its set-up claimed, never into what stands "
                           "under its name since, and leaves that as it was";
  if (::stat(text.c_str(), &st) != 0) return "the folder " + text + " was renamed or removed" + rule;
  // Inode numbers are unique only within one device, so both must match; stat follows links, so a
  // link leading to the held folder also passes.
  if (st.st_dev == device && st.st_ino == inode) return std::string();
  return std::string("the folder ") + text + " was replaced (" + (S_ISDIR(st.st_mode) ? "another folder" : "a file") +
         " put under its name)" + rule;
}

void HeldFolders::Hold(const std::string& folderText) {
  // A repeated claim keeps the first descriptor; opening the name again could pick up a folder put
  // there since.
  if (Find(folderText)) return;
  if (std::unique_ptr<HeldFolder> f = HeldFolder::Open(folderText)) folders_.push_back(std::move(f));
}

const HeldFolder* HeldFolders::Find(const std::string& folderText) const {
  for (const auto& f : folders_)
    if (f->text == folderText) return f.get();
  return nullptr;
}
