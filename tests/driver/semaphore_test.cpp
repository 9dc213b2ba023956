#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "framework/signals.h"
#include "testutil.h"

TEST(Semaphore, WrittenThenMovedOrReported) {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd(dir.path());
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);

  WriteSemaphore(&log, "ready.sem", "done");
  EXPECT_EQ(testutil::ReadFile(dir.file("ready.sem")), "done");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Tavrel_Zemb_temporary_semaphore.file")));
  WriteSemaphore(&log, "empty.sem", nullptr);
  EXPECT_EQ(testutil::ReadFile(dir.file("empty.sem")), "");

  int code = 0;
  try {
    WriteSemaphore(&log, "no/such/dir/ready.sem", "done");
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 18);
  EXPECT_NE(console.str().find("could not move the semaphore file to no/such/dir/ready.sem"), std::string::npos);
}

// On another file system the semaphore is copied beside its target under a temporary name and renamed
// there: the other model never sees its name before the file is complete.
TEST(Semaphore, MovedAcrossFileSystemsAppearsWhole) {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd(dir.path());
  struct stat here {}, shm {};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char pattern[] = "/dev/shm/tavrel_semaphore_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/ready.sem";
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(inotify_add_watch(watch, pattern, IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);
  for (int round = 0; round < 2; ++round) WriteSemaphore(&log, target.c_str(), "done");  // also over an old one
  bool createdUnderItsName = false, movedThere = false;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = e->len ? e->name : "";
      if (name == "ready.sem" && (e->mask & (IN_CREATE | IN_CLOSE_WRITE))) createdUnderItsName = true;
      if (name == "ready.sem" && (e->mask & IN_MOVED_TO)) movedThere = true;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  close(watch);
  EXPECT_TRUE(movedThere);
  EXPECT_FALSE(createdUnderItsName);
  EXPECT_EQ(testutil::ReadFile(target), "done");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Tavrel_Zemb_temporary_semaphore.file")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pattern), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(pattern);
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
