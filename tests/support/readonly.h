// A folder that takes no new file, also for tests run as root. Root passes over the permissions of files
// and folders through two capabilities (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): a folder without write
// permission still takes new files from it. So the calling thread gives them up while a ReadOnlyFolder
// lives (they stay permitted and come back at its end), and a child process started to run a program
// drops them from its bounding set before it starts the program, which then runs as any other user does.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testutil {

// The status a child ends with when it cannot drop the capabilities (PermissionsCountInChild).
inline constexpr int kPermissionsIgnored = 125;

// In a child before it starts a program: without the capabilities that pass over permissions.
inline void PermissionsCountInChild() {
  if (::geteuid() != 0) return;
  if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
    ::_exit(kPermissionsIgnored);
}

// For the scope the calling thread's permissions count, also as root: Made() is false when root cannot
// give up its capabilities (the test says so and is skipped).
class PermissionsCount {
public:
  PermissionsCount() {
    if (::geteuid() != 0) {
      made_ = true;
      return;
    }
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, reduced) != 0) return;
    dropped_ = made_ = true;
  }
  ~PermissionsCount() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionsCount(const PermissionsCount&) = delete;
  PermissionsCount& operator=(const PermissionsCount&) = delete;
  bool Made() const { return made_; }

private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false, made_ = false;
};

// `path` without write permission for the scope, and the permissions counting (PermissionsCount).
class ReadOnlyFolder {
public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    namespace fs = std::filesystem;
    fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  ~ReadOnlyFolder() {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool Made() const { return permissions_.Made(); }

private:
  std::string path_;
  PermissionsCount permissions_;
};

}  // namespace testutil
