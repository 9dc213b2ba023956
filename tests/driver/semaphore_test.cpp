#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "filesnapshot.h"
#include "framework/signals.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// The first name the semaphore is made under: beside the notify file, with this process's number.
std::string FirstTemporary(const std::string& notify) { return notify + "." + std::to_string(::getpid()) + ".tmp"; }

}  // namespace

// The semaphore is written whole beside the notify file and renamed onto it, over an earlier one too:
// nothing stays beside it and nothing is made in the working directory. A file that cannot be made or
// renamed ends the run with the write error, its entries naming the file and the system's reason, and
// leaves no temporary behind.
TEST(Semaphore, WrittenBesideItsNameThenRenamedOrReported) {
  testutil::ScratchDir dir;
  fs::create_directories(dir.file("run/exch/folder/inside"));
  testutil::ChangeDir cd(dir.file("run"));
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);

  WriteSemaphore(&log, "exch/ready.sem", "done");
  WriteSemaphore(&log, "exch/ready.sem", "again");
  WriteSemaphore(&log, "exch/empty.sem", nullptr);
  const auto written = testutil::Snapshot(dir.file("run"));
  const std::map<std::string, std::string> expected = {{"exch/ready.sem", "again"}, {"exch/empty.sem", ""}};
  EXPECT_EQ(written, expected);

  struct Case {
    const char* notify;
    std::string error, fatal;
  };
  const std::string absent = FirstTemporary("no/such/dir/ready.sem");
  const Case cases[] = {
      {"no/such/dir/ready.sem", "ERROR: could not write the semaphore file " + absent,
       "write error " + absent + ": No such file or directory"},
      {"exch/folder", "ERROR: could not move the semaphore file to exch/folder",
       "write error exch/folder: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify);
    console.str("");
    EXPECT_EQ(testutil::CodeOf([&] { WriteSemaphore(&log, c.notify, "done"); }), 18);
    EXPECT_NE(console.str().find(c.error), std::string::npos) << console.str();
    EXPECT_NE(console.str().find(c.fatal), std::string::npos) << console.str();
    EXPECT_EQ(testutil::Snapshot(dir.file("run")), written);
    EXPECT_TRUE(fs::is_directory(dir.file("run/exch/folder/inside")));
  }
}

// Whatever stands under a name the semaphore could be made under is never opened, written or removed, and
// no link is followed: a link or a file planted under the fixed name of the working directory that an
// earlier version made the semaphore under, or under the notify file's first temporary name, leaves every
// file as it was, and the semaphore still arrives whole. A notify name that is itself a symlink is
// replaced by the semaphore; the file it led to stays as it was.
TEST(Semaphore, APlantedLinkOrFileUnderATemporaryNameIsLeftAsItIs) {
  enum class Plant { Symlink, DanglingSymlink, HardLink, File };
  struct Case {
    const char* label;
    std::string name;  // in the working directory
    Plant plant;
  };
  const std::string notify = "exch/ready.sem", first = FirstTemporary(notify);
  const Case cases[] = {
      {"a symlink under the old fixed name", "Tavrel_Zemb_temporary_semaphore.file", Plant::Symlink},
      {"a symlink under the first temporary name", first, Plant::Symlink},
      {"a symlink to a file still to be made under the first temporary name", first, Plant::DanglingSymlink},
      {"a hard link of a user's file under the first temporary name", first, Plant::HardLink},
      {"a user's file under the first temporary name", first, Plant::File},
      {"the notify name a symlink to a user's file", notify, Plant::Symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ScratchDir dir;
    fs::create_directories(dir.file("run/exch"));
    testutil::ChangeDir cd(dir.file("run"));
    std::ostringstream console;
    DiagnosticsLog log(dir.file("d.xml"), 4, &console);
    testutil::WriteFile("user.txt", "the user's own\n");
    switch (c.plant) {
      case Plant::Symlink: fs::create_symlink(dir.file("run/user.txt"), c.name); break;
      case Plant::DanglingSymlink: fs::create_symlink(dir.file("run/absent.txt"), c.name); break;
      case Plant::HardLink: fs::create_hard_link("user.txt", c.name); break;
      case Plant::File: testutil::WriteFile(c.name, "a file of its own\n"); break;
    }
    auto expected = testutil::Snapshot(dir.file("run"));
    for (int round = 0; round < 2; ++round) WriteSemaphore(&log, notify.c_str(), "done");
    expected[notify] = "done";
    EXPECT_EQ(testutil::Snapshot(dir.file("run")), expected);
    EXPECT_EQ(fs::symlink_status(notify).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count("user.txt"), c.plant == Plant::HardLink ? 2u : 1u);
  }
}

// On another file system than the working directory, the semaphore is made in the notify file's folder
// and renamed there: the other model never sees its name before the file is complete, the rename never
// crosses a file system, and the working directory takes nothing.
TEST(Semaphore, MadeInTheFolderOfItsNameOnAnotherFileSystem) {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd(dir.path());
  struct stat here {}, shm {};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char pattern[] = "/dev/shm/tavrel_semaphore_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/ready.sem";
  const std::string temporary = fs::path(FirstTemporary(target)).filename().string();
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(inotify_add_watch(watch, pattern, IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);
  for (int round = 0; round < 2; ++round) WriteSemaphore(&log, target.c_str(), "done");  // also over an old one
  int temporaryWritten = 0, movedThere = 0;
  bool createdUnderItsName = false;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = e->len ? e->name : "";
      if (name == temporary && (e->mask & IN_CLOSE_WRITE)) ++temporaryWritten;
      if (name == "ready.sem" && (e->mask & (IN_CREATE | IN_CLOSE_WRITE))) createdUnderItsName = true;
      if (name == "ready.sem" && (e->mask & IN_MOVED_TO)) ++movedThere;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  close(watch);
  EXPECT_EQ(temporaryWritten, 2);
  EXPECT_EQ(movedThere, 2);
  EXPECT_FALSE(createdUnderItsName);
  EXPECT_EQ(testutil::ReadFile(target), "done");
  EXPECT_EQ(std::distance(fs::directory_iterator(pattern), fs::directory_iterator()), 1);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "d.xml");
  fs::remove_all(pattern);
}

// The coupling wait shows its menu for a new Ctrl-C only: a pending "cancel with next interval" is kept,
// and an answer other than 2 goes on waiting without the menu coming back at every poll.
TEST(Semaphore, CouplingWaitAnswersOnlyANewCtrlC) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);
  const std::string path = dir.file("exchange.sem");
  const std::string menu = "Ctrl-C pressed while waiting for " + path;
  struct Case {
    int state;            // the Ctrl-C state when the wait begins
    int reply;            // the answer given to the menu
    int menus;            // times the menu is shown
    int stateAfter;
    int code;             // thrown
  };
  const Case cases[] = {{99, 0, 0, 99, 0}, {0, 0, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 1, 1, 0, 0},
                        {1, 3, 1, 0, 0},   {1, 7, 1, 0, 0}, {1, 2, 1, 2, 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " answered " + std::to_string(c.reply));
    std::filesystem::remove(path);
    console.str("");
    volatile std::sig_atomic_t state = c.state;
    int polls = 0, asked = 0;
    // The file appears after a few polls.
    auto pause = [&] {
      if (++polls == 5) testutil::WriteFile(path, "go");
    };
    auto answer = [&] {
      ++asked;
      return c.reply;
    };
    const int code = testutil::CodeOf([&] { EXPECT_EQ(WaitForSemaphore(&log, state, path.c_str(), answer, pause), 1); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(asked, c.menus);
    EXPECT_EQ(int(state), c.stateAfter);
    size_t shown = 0;
    for (size_t at = 0; (at = console.str().find(menu, at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(int(shown), c.menus);
    if (c.code == 0) {
      EXPECT_NE(console.str().find("found it! "), std::string::npos);
    }
  }
}
