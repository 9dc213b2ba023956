// A private /dev for a child process: a folder of the test, holding a file "null" onto which the machine's
// /dev/null is bound, is mounted over /dev in a mount namespace of the child's own. What the child would make
// in /dev lands in that folder, where the test sees it afterwards, and never in the machine's /dev; /dev/null
// there is the machine's device, so the run writes into it as into the real one.
//
// The child runs as root (the test's user when that is root, else root of a user namespace of its own, which
// maps it to the test's user) or as another user (user 65534 when the test runs as root, else the test's
// user itself): one who may not make files in /dev, whose folder then takes none (mode 0555 for a test run
// by another user than root, which owns the folder).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// The status a child ends with when it cannot set up its private /dev.
inline constexpr int kNoPrivateDev = 124;

class PrivateDev {
public:
  enum class As { Root, OtherUser };
  static constexpr uid_t kOtherUser = 65534;

  // `folder` becomes the child's /dev: made here, with an empty file "null" in it.
  PrivateDev(std::string folder, As as) : folder_(std::move(folder)), null_(folder_ + "/null"), as_(as) {
    namespace fs = std::filesystem;
    fs::create_directories(folder_);
    WriteFile(null_, "");
    uid_ = ::geteuid();
    gid_ = ::getegid();
    // Only root may make files in the machine's /dev: so in this one.
    if (uid_ == 0) {
      [[maybe_unused]] const int owned = ::chown(folder_.c_str(), 0, 0);
    }
    ::chmod(folder_.c_str(), as_ == As::OtherUser && uid_ != 0 ? 0555 : 0755);
  }
  ~PrivateDev() { ::chmod(folder_.c_str(), 0755); }
  PrivateDev(const PrivateDev&) = delete;
  PrivateDev& operator=(const PrivateDev&) = delete;

  // Whether a child can have a private /dev here (mount namespaces, and user namespaces for a test that does
  // not run as root): tried in a child of its own.
  static bool Available() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(Enter(::geteuid(), ::getegid(), false) ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Makes `root` (a copy of a basin, say) the other user's, when the child runs as one and the test as root.
  void GiveToChild(const std::string& root) const {
    if (as_ != As::OtherUser || uid_ != 0) return;
    namespace fs = std::filesystem;
    [[maybe_unused]] int rc = ::chown(root.c_str(), kOtherUser, kOtherUser);
    for (const auto& e : fs::recursive_directory_iterator(root))
      rc = ::lchown(e.path().c_str(), kOtherUser, kOtherUser);
    // The private /dev stays root's.
    rc = ::chown(folder_.c_str(), 0, 0);
    rc = ::chown(null_.c_str(), 0, 0);
  }

  // For the child, before it starts its program: the namespace, the private /dev and the user; a child that
  // cannot have them ends with kNoPrivateDev.
  std::function<void()> InChild() const {
    return [this] {
      if (!Enter(uid_, gid_, as_ == As::OtherUser) ||
          ::mount("/dev/null", null_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(folder_.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        ::_exit(kNoPrivateDev);
      if (as_ == As::OtherUser && uid_ == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
           ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
        ::_exit(kNoPrivateDev);
    };
  }

  // What the child left in its /dev besides "null" (which stays the empty file of the folder).
  std::vector<std::string> Made() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      if (e.path().filename() != "null") names.push_back(e.path().filename().string());
    return names;
  }
  bool NullUntouched() const { return std::filesystem::is_regular_file(null_) && ReadFile(null_).empty(); }

private:
  // A mount namespace of its own whose mounts reach no other, for a test run by root; else with a user
  // namespace that maps the test's user to root (or to itself for another user).
  static bool Enter(uid_t uid, gid_t gid, bool otherUser) {
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      const unsigned inside = otherUser ? unsigned(uid) : 0, insideGroup = otherUser ? unsigned(gid) : 0;
      char map[64];
      std::snprintf(map, sizeof map, "%u %u 1\n", inside, unsigned(uid));
      if (!Write("/proc/self/uid_map", map)) return false;
      if (!Write("/proc/self/setgroups", "deny\n")) return false;
      std::snprintf(map, sizeof map, "%u %u 1\n", insideGroup, unsigned(gid));
      if (!Write("/proc/self/gid_map", map)) return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  static bool Write(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    ::close(fd);
    return written;
  }

  std::string folder_, null_;
  As as_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testutil
