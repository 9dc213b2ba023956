// The status file of a run's output folder says how the run ended, also when no new file can be made any
// more at its end (a full disk, no inode left) and when an arithmetic trap ends the process at once.
#include "framework/runstatus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "framework/diaglog.h"
#include "filesnapshot.h"
#include "framework/runfiles.h"
#include "readonly.h"
#include "testutil.h"

namespace {

struct Folder {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
  std::string Status() const { return testutil::ReadFile(dir.file("Tavrel_Run.status")); }
};

}  // namespace

TEST(RunStatus, EndIsWrittenWhateverTheFolderStillTakes) {
  // The end cannot be written beside the status file and renamed into place once the folder takes no new
  // file (as on a full disk or without a free inode): it goes into the file made at the start.
  for (const bool newFiles : {true, false}) {
    SCOPED_TRACE(newFiles ? "a folder that takes new files" : "no new file");
    Folder f;
    std::optional<testutil::ReadOnlyFolder> readOnly;
    {
      RunStatusFile status(&f.log, f.dir.path() + "/", "basin.ctl");
      EXPECT_EQ(f.Status(), "running\ncontrol file basin.ctl\n");
      if (!newFiles) {
        readOnly.emplace(f.dir.path());
        if (!readOnly->Made()) GTEST_SKIP() << "run as root without the right to give up its capabilities";
        ASSERT_EQ(NewFileRefusal(f.dir.path()), EACCES);
      }
      EXPECT_TRUE(status.End("failed", 18).written);
    }
    readOnly.reset();
    EXPECT_EQ(f.Status(), "failed\nexit status 18\ncontrol file basin.ctl\n");
    EXPECT_EQ(f.console.str(), "");
  }
}

// An output folder that takes no new file from the start (read-only, no inode or no space left) would
// take none of the end state's files either: the run ends at once with 65, before anything is written,
// and the status file an earlier run left says "failed" (written in place), unless it is no file of its
// own: through a symlink or a hard link, or holding another text, it stays byte for byte.
TEST(RunStatus, AnOutputFolderThatTakesNoNewFileEndsTheRunAtOnce) {
  enum class Earlier { Status, Symlink, HardLink, OtherText };
  struct Case {
    const char* label;
    Earlier earlier;
  };
  const Case cases[] = {{"the status of an earlier run", Earlier::Status},
                        {"a symlink to a file of the user's", Earlier::Symlink},
                        {"a hard link of a grid", Earlier::HardLink},
                        {"a file with another text", Earlier::OtherText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Folder f;
    const std::string status = f.dir.file("Tavrel_Run.status"), grid = f.dir.file("soil.asc");
    const std::string earlier = "finished\nexit status 0\ncontrol file earlier.ctl\n";
    testutil::WriteFile(grid, c.earlier == Earlier::OtherText ? "ncols 1\n" : earlier);
    switch (c.earlier) {
      case Earlier::Status: testutil::WriteFile(status, earlier); break;
      case Earlier::Symlink: std::filesystem::create_symlink(grid, status); break;
      case Earlier::HardLink: std::filesystem::create_hard_link(grid, status); break;
      case Earlier::OtherText: testutil::WriteFile(status, "ncols 1\n"); break;
    }
    testutil::WriteFile(f.dir.file("Tavrel_Run.lock"), "");
    // The files of the folder but the diagnostics file, which the fixture keeps there.
    const auto files = [&] {
      auto all = testutil::Snapshot(f.dir.path());
      all.erase("diag.xml");
      return all;
    };
    const auto before = files();
    int code = 0;
    {
      testutil::ReadOnlyFolder readOnly(f.dir.path());
      if (!readOnly.Made()) GTEST_SKIP() << "run as root without the right to give up its capabilities";
      code = testutil::CodeOf([&] { RunStatusFile refused(&f.log, f.dir.path() + "/", "basin.ctl"); });
    }
    EXPECT_EQ(code, kCannotWriteCode);
    EXPECT_NE(f.console.str().find("the output folder " + f.dir.path() + "/ takes no new file (Permission denied): a run "
                                   "makes its status file, the files of its end state and its new tables there"),
              std::string::npos)
        << f.console.str();
    testutil::ExpectSameFiles(before, files());
    EXPECT_EQ(f.Status(), c.earlier == Earlier::Status      ? "failed\nexit status 65\ncontrol file basin.ctl\n"
                          : c.earlier == Earlier::OtherText ? "ncols 1\n"
                                                            : earlier);
    EXPECT_EQ(std::filesystem::is_symlink(status), c.earlier == Earlier::Symlink);
  }
}

// The handler of an arithmetic trap ends the process without unwinding: the status file of the running run
// says "failed" with the trap's status, and a run that has ended is not touched by a later trap.
TEST(RunStatus, ArithmeticTrapEndsTheRunningRunAsFailed) {
  Folder f;
  {
    RunStatusFile status(&f.log, f.dir.path() + "/", "basin.ctl");
    RunStatusFile::WriteTrapStatusFromSignalHandler();
    EXPECT_EQ(f.Status(), "failed\nexit status 136\ncontrol file basin.ctl\n");
    EXPECT_TRUE(status.End("finished", 0).written);
  }
  RunStatusFile::WriteTrapStatusFromSignalHandler();
  EXPECT_EQ(f.Status(), "finished\nexit status 0\ncontrol file basin.ctl\n");
}

// A folder another run holds is refused naming that run; a name that holds a line end stays on its line of
// the status file.
TEST(RunStatus, HeldFolderNamesItsRunAndNamesStayOnTheirLine) {
  Folder f;
  {
    RunStatusFile first(&f.log, f.dir.path() + "/", "a\nb.ctl");
    EXPECT_EQ(f.Status(), "running\ncontrol file a\\nb.ctl\n");
    EXPECT_EQ(testutil::CodeOf([&] { RunStatusFile second(&f.log, f.dir.path() + "/", "c.ctl"); }),
              kFolderHeldCode);
    EXPECT_NE(f.console.str().find("the output folder of c.ctl is held by another run (its lock file " + f.dir.path() +
                                   "/Tavrel_Run.lock is locked) by the run of a\\nb.ctl, process " +
                                   std::to_string(::getpid()) + ": "),
              std::string::npos)
        << f.console.str();
    EXPECT_TRUE(first.End("finished", 0).written);
  }
  EXPECT_EQ(f.Status(), "finished\nexit status 0\ncontrol file a\\nb.ctl\n");
}

// The lock is taken before the run has checked its files, so it is opened only as a regular file of its
// own: a symlink (to a file of the user's outside the run) or a hard link of another file (a grid the run
// reads) under its name ends the run with 103 naming it, and the file it leads to stays byte for byte; a
// file with a text of its own under the name is locked as it is and left as it was. A symlink of another
// user in a sticky folder such as /tmp is a link all the same (the kernel refuses to create through it with
// "Permission denied" first, and the run took the "Too many levels of symbolic links" of its next open for
// a lock it could not take: 65); run by another user than root, the link is the run's own there. A lock
// file the run may not open (another user's run left it, mode 0600) ends the run with 65 and says whether a
// process holds it or it may be removed. A refused run leaves the earlier run's status saying how it ended.
TEST(RunStatus, TheLockIsARegularFileOfItsOwn) {
  enum class Standing { Symlink, StickySymlink, HardLink, OwnText, Denied, DeniedAndHeld };
  struct Case {
    const char* label;
    Standing standing;
    int code;
    std::string text;
  };
  const std::string rule = ": a run takes its lock only in a regular file of its own, never through a link; remove it";
  const std::string denied = " of the output folder cannot be opened (Permission denied): it is the lock file of an "
                             "earlier run, a file of user " + std::to_string(long(::geteuid())) + ", and ";
  const Case cases[] = {
      {"a symlink to a file of the user's", Standing::Symlink, kRefusedFileCode,
       " of the output folder is a symbolic link" + rule},
      {"another user's symlink in a sticky folder", Standing::StickySymlink, kRefusedFileCode,
       " of the output folder is a symbolic link" + rule},
      {"a hard link of a grid", Standing::HardLink, kRefusedFileCode,
       " of the output folder is a hard link of another file" + rule},
      {"a file with a text of its own", Standing::OwnText, 0, ""},
      {"a lock file the run may not open", Standing::Denied, kCannotWriteCode,
       denied + "no process holds it now: no run writes into the folder, and the file may be removed"},
      {"a lock file the run may not open, held", Standing::DeniedAndHeld, kCannotWriteCode,
       denied + "process " + std::to_string(long(::getpid())) + " holds it: that run writes into the folder; wait for "
                "it to end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Folder f;
    const std::string lock = f.dir.file("Tavrel_Run.lock"), grid = f.dir.file("soil.asc");
    testutil::WriteFile(grid, "ncols 1\n");
    testutil::WriteFile(f.dir.file("Tavrel_Run.status"), "finished\nexit status 0\ncontrol file earlier.ctl\n");
    int holder = -1;
    std::optional<testutil::PermissionsCount> permissions;
    switch (c.standing) {
      case Standing::Symlink: std::filesystem::create_symlink(grid, lock); break;
      case Standing::StickySymlink:
        std::filesystem::create_symlink(grid, lock);
        std::filesystem::permissions(f.dir.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        if (::geteuid() == 0) {
          ASSERT_EQ(::lchown(lock.c_str(), 65534, 65534), 0);
        }
        break;
      case Standing::HardLink: std::filesystem::create_hard_link(grid, lock); break;
      case Standing::OwnText: testutil::WriteFile(lock, "ncols 1\n"); break;
      case Standing::Denied:
      case Standing::DeniedAndHeld:
        testutil::WriteFile(lock, "");
        if (c.standing == Standing::DeniedAndHeld) {
          holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        std::filesystem::permissions(lock, std::filesystem::perms::none);
        permissions.emplace();
        if (!permissions->Made()) GTEST_SKIP() << "run as root without the right to give up its capabilities";
        break;
    }
    const int code = testutil::CodeOf([&] {
      RunStatusFile status(&f.log, f.dir.path() + "/", "basin.ctl");
      EXPECT_TRUE(status.End("finished", 0).written);
    });
    permissions.reset();
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(f.console.str().find(c.code == 0 ? "" : "the lock file " + lock + c.text), std::string::npos)
        << f.console.str();
    EXPECT_EQ(testutil::ReadFile(grid), "ncols 1\n");
    if (c.standing == Standing::OwnText) {
      EXPECT_EQ(testutil::ReadFile(lock), "ncols 1\n");
    }
    EXPECT_EQ(f.Status(), c.code == 0 ? "finished\nexit status 0\ncontrol file basin.ctl\n"
                                      : "failed\nexit status " + std::to_string(c.code) + "\ncontrol file basin.ctl\n");
  }
}

// The status file is replaced at the end of the run only while its name holds the file the run made at its
// start: another process's file renamed onto it, a hard link of a file of the user's, a symlink, a FIFO or
// a folder put under its name while the run goes on takes no end, and stays as it was; the end says so
// (18 and what stands there). A hard link the user made of the run's own status file is no other file: the
// end is written, and the other name keeps what it held. An end written by the name would replace all but
// the folder: the run would say "finished" in a new file, and what stood there would be gone. A status file
// given /dev/null at the start is written there, and never into what is put under its name since: the run
// made no file of its own there.
TEST(RunStatus, TheEndNeverReplacesWhatAnotherPutUnderItsName) {
  namespace fs = std::filesystem;
  enum class Put { OtherFile, HardLink, Symlink, Fifo, Folder, LinkOfOwn };
  const struct {
    const char* label;
    Put put;
    const char* kind;  // what the end says stands there, null when the end is written
    bool discarded = false;  // the status file leads to /dev/null at the start
  } cases[] = {
      {"another process's file renamed onto it", Put::OtherFile, "another file"},
      {"a hard link of a file of the user's", Put::HardLink, "another file"},
      {"a symlink to a file of the user's", Put::Symlink, "a symbolic link"},
      {"a FIFO", Put::Fifo, "a FIFO"},
      {"a folder", Put::Folder, "a folder"},
      {"a hard link of the run's own status file", Put::LinkOfOwn, nullptr},
      {"another process's file renamed onto a status file given /dev/null", Put::OtherFile, "another file", true},
      {"a symlink to a file of the user's put for a status file given /dev/null", Put::Symlink, "a symbolic link", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Folder f;
    const std::string status = f.dir.file("Tavrel_Run.status"), user = f.dir.file("notes.txt");
    testutil::WriteFile(user, "a file of the user's\n");
    if (c.discarded) fs::create_symlink("/dev/null", status);
    RunStatusFile run(&f.log, f.dir.path() + "/", "basin.ctl");
    switch (c.put) {
      case Put::OtherFile:
        testutil::WriteFile(f.dir.file("other"), "another process's status\n");
        fs::rename(f.dir.file("other"), status);
        break;
      case Put::HardLink:
        fs::remove(status);
        fs::create_hard_link(user, status);
        break;
      case Put::Symlink:
        fs::remove(status);
        fs::create_symlink(user, status);
        break;
      case Put::Fifo:
        fs::remove(status);
        ASSERT_EQ(::mkfifo(status.c_str(), 0666), 0);
        break;
      case Put::Folder:
        fs::remove(status);
        fs::create_directory(status);
        testutil::WriteFile(status + "/inside", "a file of the user's\n");
        break;
      case Put::LinkOfOwn: fs::create_hard_link(status, f.dir.file("copy.status")); break;
    }
    const auto before = testutil::Snapshot(f.dir.path());
    const RunStatusFile::Ending ending = run.End("finished", 0);
    if (!c.kind) {
      EXPECT_TRUE(ending.written);
      EXPECT_EQ(f.Status(), "finished\nexit status 0\ncontrol file basin.ctl\n");
      EXPECT_EQ(testutil::ReadFile(f.dir.file("copy.status")), "running\ncontrol file basin.ctl\n");
      continue;
    }
    EXPECT_FALSE(ending.written);
    EXPECT_EQ(ending.code, 18);
    EXPECT_EQ(ending.reason, std::string(c.kind) + " put under its name while the run went on: the run cannot "
                                                    "write how it ended there, and leaves that as it was");
    auto after = testutil::Snapshot(f.dir.path());
    after.erase("diag.xml");
    auto kept = before;
    kept.erase("diag.xml");
    testutil::ExpectSameFiles(kept, after);
    EXPECT_EQ(testutil::ReadFile(user), "a file of the user's\n");
    const fs::file_status what = fs::symlink_status(status);
    switch (c.put) {
      case Put::OtherFile: EXPECT_EQ(testutil::ReadFile(status), "another process's status\n"); break;
      case Put::HardLink: EXPECT_EQ(fs::hard_link_count(user), 2u); break;
      case Put::Symlink: EXPECT_EQ(fs::read_symlink(status), user); break;
      case Put::Fifo: EXPECT_TRUE(fs::is_fifo(what)); break;
      case Put::Folder: EXPECT_TRUE(fs::is_directory(what)); break;
      case Put::LinkOfOwn: break;
    }
    // Nothing of the run's is left beside it: no temporary, no "running".
    for (const auto& e : fs::directory_iterator(f.dir.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}
