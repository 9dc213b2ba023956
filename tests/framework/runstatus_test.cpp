// The status file of a run's output folder says how the run ended, also when no new file can be made any
// more at its end (a full disk, no inode left) and when an arithmetic trap ends the process at once.
#include "framework/runstatus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "framework/diaglog.h"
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
  struct Case {
    const char* what;
    // Done to the folder while the run is under way.
    std::function<void(const Folder&)> during;
  };
  const Case cases[] = {
      {"a folder that takes new files", [](const Folder&) {}},
      // The end cannot be written beside the status file and renamed into place (as on a full disk or
      // without a free inode): it goes into the file made at the start.
      {"no new file", [](const Folder& f) { std::filesystem::create_directory(f.dir.file("Tavrel_Run.status.tmp")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    {
      RunStatusFile status(&f.log, f.dir.path() + "/", "basin.ctl");
      EXPECT_EQ(f.Status(), "running\ncontrol file basin.ctl\n");
      c.during(f);
      EXPECT_TRUE(status.End("failed", 18));
    }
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
