// The status file of a run's output folder says how the run ended, also when no new file can be made any
// more at its end (a full disk, no inode left) and when an arithmetic trap ends the process at once.
#include "framework/runstatus.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "framework/diaglog.h"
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
  enum class NoNewFile { Never, DuringTheRun, FromTheStart };
  struct Case {
    const char* what;
    NoNewFile noNewFile;
  };
  const Case cases[] = {
      {"a folder that takes new files", NoNewFile::Never},
      // The end cannot be written beside the status file and renamed into place (as on a full disk or
      // without a free inode): it goes into the file made at the start.
      {"no new file", NoNewFile::DuringTheRun},
      // A folder that takes no new file from the start (read-only, full) with the status file of an earlier
      // run in it: "running" and the end go into that file, which never goes on telling the earlier end.
      {"no new file from the start", NoNewFile::FromTheStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    std::optional<testutil::ReadOnlyFolder> readOnly;
    if (c.noNewFile == NoNewFile::FromTheStart) {
      testutil::WriteFile(f.dir.file("Tavrel_Run.lock"), "");
      testutil::WriteFile(f.dir.file("Tavrel_Run.status"), "finished\nexit status 0\ncontrol file earlier.ctl\n");
      readOnly.emplace(f.dir.path());
      if (!readOnly->Made()) GTEST_SKIP() << "run as root without the right to give up its capabilities";
      ASSERT_EQ(NewFileRefusal(f.dir.path()), EACCES);
    }
    {
      RunStatusFile status(&f.log, f.dir.path() + "/", "basin.ctl");
      EXPECT_EQ(f.Status(), "running\ncontrol file basin.ctl\n");
      if (c.noNewFile == NoNewFile::DuringTheRun) {
        readOnly.emplace(f.dir.path());
        if (!readOnly->Made()) GTEST_SKIP() << "run as root without the right to give up its capabilities";
        ASSERT_EQ(NewFileRefusal(f.dir.path()), EACCES);
      }
      EXPECT_TRUE(status.End("failed", 18));
    }
    readOnly.reset();
    EXPECT_EQ(f.Status(), "failed\nexit status 18\ncontrol file basin.ctl\n");
    EXPECT_EQ(f.console.str(), "");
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
    EXPECT_TRUE(status.End("finished", 0));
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
    EXPECT_TRUE(first.End("finished", 0));
  }
  EXPECT_EQ(f.Status(), "finished\nexit status 0\ncontrol file a\\nb.ctl\n");
}
