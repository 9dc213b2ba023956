// A run reads and writes regular files only (and /dev/null), and nothing waits in open: a FIFO nobody
// writes or reads, a socket, a folder and, in a run, a device are refused at once with what they are, by
// the open and by the claim of set-up. A folder a run writes into is held for it: a run that would write
// into a folder another run holds is refused, naming the file and that run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "framework/diaglog.h"
#include "framework/folderlock.h"
#include "framework/runfiles.h"
#include "testutil.h"

namespace {

struct KindsFolder {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};

  KindsFolder() {
    testutil::WriteFile(dir.file("file"), "bytes");
    ::mkfifo(dir.file("fifo").c_str(), 0666);
    std::filesystem::create_directory(dir.file("folder"));
    // A socket bound to a name in the folder (its path must fit sockaddr_un: relative to the folder).
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "socket");
    testutil::ChangeDir here(dir.path());
    if (s >= 0) {
      [[maybe_unused]] const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(s);
    }
  }
  std::string Path(const std::string& name) const { return name[0] == '/' ? name : dir.file(name); }
};

}  // namespace

TEST(RegularFiles, OpenRefusesWhatIsNoRegularFileWithoutWaiting) {
  KindsFolder f;
  struct Case {
    const char* name;
    const char* mode;
    bool inRun;           // a run's registry is current
    const char* failure;  // empty: the file opens
  };
  const Case cases[] = {
      {"file", "rb", true, ""},
      {"/dev/null", "w", true, ""},
      {"fifo", "rb", false, "a FIFO, not a regular file"},  // nobody writes it: the open must not wait
      {"fifo", "w", true, "a FIFO, not a regular file"},    // nobody reads it
      {"fifo", "a", true, "a FIFO, not a regular file"},
      {"socket", "rb", true, "a socket, not a regular file"},
      {"folder", "rb", true, "a folder, not a regular file"},
      {"folder", "w", false, "a folder, not a regular file"},
      {"/dev/zero", "rb", true, "a device, not a regular file"},
      {"/dev/zero", "rb", false, ""},  // a model used on its own (the tests' /dev/full)
      {"missing/file", "w", true, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode + (c.inRun ? " in a run" : ""));
    RunFiles run(&f.log);
    if (c.inRun) run.MakeCurrent();
    std::FILE* file = OpenRegularFile(f.Path(c.name), c.mode);
    EXPECT_EQ(file != nullptr, *c.failure == '\0') << OpenFailure();
    if (file) std::fclose(file);
    else EXPECT_EQ(OpenFailure(), c.failure);
  }
  EXPECT_EQ(testutil::ReadFile(f.dir.file("file")), "bytes");
}

// At set-up the claim refuses such a file before anything opens it, whatever its use; /dev/null may be
// an output.
TEST(RegularFiles, TheClaimRefusesWhatIsNoRegularFile) {
  KindsFolder f;
  RunFiles run(&f.log);
  run.ClaimOutput("/dev/null", "the statistics table \"q\"");
  struct Case {
    const char* name;
    bool output;
    const char* kind;
  };
  const Case cases[] = {{"fifo", false, "a FIFO"}, {"socket", true, "a socket"}, {"folder", true, "a folder"},
                        {"/dev/zero", false, "a device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.console.str("");
    const std::string use = c.output ? "the statistics table \"q\"" : "a station file";
    EXPECT_EQ(testutil::CodeOf([&] { c.output ? run.ClaimOutput(f.Path(c.name), use) : run.ClaimInput(f.Path(c.name), use); }),
              kRefusedFileCode);
    EXPECT_EQ(f.console.str(), "the file " + f.Path(c.name) + " (" + use + ") is " + c.kind +
                                   ": a run reads and writes regular files only (and /dev/null); name a regular "
                                   "file\n");
  }
}

// Outputs in a folder another run holds are refused, also through a symlink that leads there; the folders
// a run takes name it in their lock until it ends.
TEST(RegularFiles, AFolderAnotherRunWritesIntoIsRefusedNamingThatRun) {
  KindsFolder f;
  for (const char* folder : {"own", "other", "third"}) std::filesystem::create_directory(f.dir.file(folder));
  std::filesystem::create_symlink(f.dir.file("other/q.sta"), f.dir.file("own/alias.sta"));
  const std::string otherLock = f.dir.file("other/Tavrel_Run.lock"), thirdLock = f.dir.file("third/Tavrel_Run.lock");
  folderlock::Result other = folderlock::Take(otherLock, folderlock::RunText("a.ctl"));
  ASSERT_EQ(other.outcome, folderlock::Outcome::Taken);
  folderlock::Result own = folderlock::Take(f.dir.file("own/Tavrel_Run.lock"), folderlock::RunText("b.ctl"));
  ASSERT_EQ(own.outcome, folderlock::Outcome::Taken);
  {
    RunFiles run(&f.log);
    run.ClaimOutput(f.dir.file("third/r.sta"), "the statistics table \"r\"");  // before the folders are held
    run.HoldFolders(f.dir.file("own/Tavrel_Run.lock"), "b.ctl");
    run.ClaimOutput(f.dir.file("own/q.sta"), "the statistics table \"q\"");
    EXPECT_EQ(testutil::ReadFile(thirdLock), folderlock::RunText("b.ctl"));
    const std::string holder =
        "another run writes into (the run of a.ctl, process " + std::to_string(::getpid()) + " holds its lock file ";
    for (const char* name : {"other/q.sta", "own/alias.sta"}) {
      SCOPED_TRACE(name);
      f.console.str("");
      EXPECT_EQ(testutil::CodeOf([&] { run.ClaimOutput(f.dir.file(name), std::string("the table ") + name); }),
                kFolderHeldCode);
      EXPECT_NE(f.console.str().find("the file " + f.dir.file(name) + " lies in a folder that " + holder), std::string::npos)
          << f.console.str();
    }
    // The notify file of a coupled run lies in the folder it shares with the model it is coupled to, where
    // another run may write its own: that folder is not held.
    EXPECT_EQ(testutil::CodeOf([&] { run.ClaimRenamedOutput(f.dir.file("other/ready.sem"), "the notify file"); }), 0);
  }
  // Released and emptied with the run: free for the next one.
  EXPECT_EQ(testutil::ReadFile(thirdLock), "");
  folderlock::Result next = folderlock::Take(thirdLock, folderlock::RunText("c.ctl"));
  EXPECT_EQ(next.outcome, folderlock::Outcome::Taken);
  for (folderlock::Result* r : {&other, &own, &next}) folderlock::Release(r->fd);
}
