#include "framework/runfiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filesnapshot.h"
#include "framework/diaglog.h"
#include "readonly.h"
#include "testutil.h"

// A look at an open file that fails, as a network file system may fail one: while armed, every fstat of a
// descriptor of the armed file reports EIO. Every other look is the system's.
namespace identityfault {
std::string path;  // the file as /proc/self/fd names it
std::atomic<bool> armed{false};
}  // namespace identityfault

extern "C" int fstat(int fd, struct stat* st) {
  using Look = int (*)(int, struct stat*);
  static const Look system = reinterpret_cast<Look>(::dlsym(RTLD_NEXT, "fstat"));
  if (identityfault::armed.load()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n > 0 && size_t(n) < sizeof target && identityfault::path == std::string(target, size_t(n))) {
      errno = EIO;
      return -1;
    }
  }
  return system(fd, st);
}

namespace {

struct Files {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};

  int CodeOf(const std::function<void()>& f) { return testutil::CodeOf(f); }
};

// Writes "new" into each of `names` as the files of the end state (under their temporary names, until the
// run commits them).
void WriteEndState(const std::vector<std::string>& names) {
  const RunFiles::EndStateScope endState;
  for (const std::string& name : names) {
    std::FILE* s = OpenOutputFile(name, "w");
    ASSERT_NE(s, nullptr) << name;
    std::fputs("new\n", s);
    EXPECT_EQ(std::fclose(s), 0);
  }
}

}  // namespace

// Names are compared by what they lead to: the same name, another spelling of it, a symlink, a hard link
// and a dangling symlink to a file still to be made are one file; a sibling name is another.
TEST(RunFiles, NamesThatLeadToOneFileAreOneFile) {
  testutil::ScratchDir dir;
  testutil::WriteFile(dir.file("grid.asc"), "x");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(dir.file("grid.asc"), dir.file("link.asc"));
  std::filesystem::create_hard_link(dir.file("grid.asc"), dir.file("hard.asc"));
  std::filesystem::create_symlink("new.sta", dir.file("dangling.sta"));
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"grid.asc", "grid.asc", true},     {"grid.asc", "sub/../grid.asc", true}, {"grid.asc", "link.asc", true},
      {"grid.asc", "hard.asc", true},     {"new.sta", "./new.sta", true},        {"new.sta", "dangling.sta", true},
      {"new.sta", "sub/../new.sta", true}, {"grid.asc", "new.sta", false},       {"new.sta", "sub/new.sta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(FileIdentity::Of(dir.file(c.a)) == FileIdentity::Of(dir.file(c.b)), c.same);
  }
}

// An output over an input or over another output ends the run with 103 and an entry naming both uses;
// two inputs of one file, and the same use claiming its file again, are no conflict.
TEST(RunFiles, AnOutputIsNoInputAndNoOtherOutput) {
  Files f;
  testutil::WriteFile(f.dir.file("dem.asc"), "dem");
  std::filesystem::create_hard_link(f.dir.file("dem.asc"), f.dir.file("hard.sta"));
  RunFiles run(&f.log);
  run.ClaimInput(f.dir.file("dem.asc"), "a grid read by defaultini");
  run.ClaimInput(f.dir.file("dem.asc"), "a grid read by snow");
  run.ClaimOutput(f.dir.file("q.sta"), "the statistics table \"q\"");
  run.ClaimOutput(f.dir.file("q.sta"), "the statistics table \"q\"");
  struct Case {
    const char* name;
    bool output;
    std::string text;
  };
  const Case cases[] = {
      {"hard.sta", true,
       "the file " + f.dir.file("hard.sta") + " would be both a grid read by defaultini (named " +
           f.dir.file("dem.asc") + " there) and the table \"t\": an output of a run is never one of its "
           "inputs or another of its outputs; name another file\n"},
      {"./q.sta", false, "would be both the statistics table \"q\" (named " + f.dir.file("q.sta") +
                             " there) and the table \"t\""},
      {"q.sta", true, "would be both the statistics table \"q\" and the table \"t\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.console.str("");
    const std::string path = f.dir.path() + "/" + c.name;
    const std::string use = "the table \"t\"";
    EXPECT_EQ(f.CodeOf([&] { c.output ? run.ClaimOutput(path, use) : run.ClaimInput(path, use); }),
              kRefusedFileCode);
    EXPECT_NE(f.console.str().find(c.text), std::string::npos) << f.console.str();
  }
  EXPECT_EQ(testutil::ReadFile(f.dir.file("dem.asc")), "dem");
}

// What a run writes before its set-up is accepted is held: a run that is never accepted leaves the files
// of an earlier run as they were (a removal included); once accepted the bytes reach their files in the
// order they were written, and a file still open goes on writing to its file. Accepted, a name of the
// output folder that no claim holds and the run does not form is refused, whatever stands there (a file of
// the user's the set-up never looked at was opened "all the same" and cut).
TEST(RunFiles, OutputsReachTheirFilesOnlyOnceAccepted) {
  Files f;
  const std::string a = f.dir.file("a.sta"), b = f.dir.file("b.sta"), log = f.dir.file("modell.log");
  for (const std::string& p : {a, b, log}) testutil::WriteFile(p, "earlier run\n");
  auto writeAll = [&](RunFiles& run) {
    std::FILE* fa = run.OpenForWriting(a, "w");
    std::FILE* fl = run.OpenForWriting(log, "a");
    std::FILE* fb = run.OpenForWriting(b, "wb");
    EXPECT_TRUE(fa && fl && fb);
    std::fputs("head a\n", fa);
    std::fputs("line\n", fl);
    std::fputs("head b\n", fb);
    EXPECT_EQ(std::fclose(fa), 0);
    EXPECT_EQ(std::fclose(fl), 0);
    run.Remove(b);
    return fb;
  };
  {
    RunFiles refused(&f.log);
    std::FILE* fb = writeAll(refused);
    EXPECT_EQ(std::fclose(fb), 0);
  }
  for (const std::string& p : {a, b, log}) EXPECT_EQ(testutil::ReadFile(p), "earlier run\n") << p;

  RunFiles run(&f.log);
  run.ClaimOutput(a, "the statistics table \"a\"");
  std::FILE* fb = writeAll(run);
  std::fputs("dropped\n", fb);
  EXPECT_EQ(testutil::ReadFile(a), "earlier run\n");
  run.Accept();
  EXPECT_EQ(testutil::ReadFile(a), "head a\n");
  EXPECT_EQ(testutil::ReadFile(log), "earlier run\nline\n");
  EXPECT_EQ(testutil::ReadFile(b), "earlier run\n");  // removed before the accept: nothing of it is written
  // A stream open across the accept writes on, into a file of its own mode.
  std::FILE* fa = run.OpenForWriting(a, "a");
  std::fputs("row\n", fa);
  EXPECT_EQ(std::fclose(fa), 0);
  EXPECT_EQ(std::fclose(fb), 0);
  EXPECT_EQ(testutil::ReadFile(a), "head a\nrow\n");
  // Names no claim holds: one where a file of the user's stands, one where nothing does.
  const std::string users = f.dir.file("users.sta"), unclaimed = f.dir.file("unclaimed.sta");
  testutil::WriteFile(users, "a file of the user's\n");
  for (const std::string& name : {users, unclaimed}) {
    for (const char* mode : {"w", "a"}) {
      SCOPED_TRACE(name + " " + mode);
      EXPECT_EQ(run.OpenForWriting(name, mode), nullptr);
      EXPECT_TRUE(NotTheClaimedFile());
      EXPECT_EQ(OpenFailure(), "a name the set-up never claimed: the run writes only the files it claimed at set-up");
    }
  }
  EXPECT_EQ(testutil::ReadFile(users), "a file of the user's\n");
  EXPECT_FALSE(std::filesystem::exists(unclaimed));
  // A name that cannot be opened for writing fails at once, as std::fopen would.
  EXPECT_EQ(RunFiles(&f.log).OpenForWriting(f.dir.file("no/such/folder.sta"), "w"), nullptr);
}

// The accept is all or nothing: a held output that cannot be opened (its folder removed), whose bytes
// cannot be written (the process's file size limit stands for a full disk), or whose file cannot be looked
// at once opened (what it is unknown, it cannot be told from a file put under its name) ends the run with 65
// and the reason, and leaves every file of the earlier run byte for byte, those before it too; the file the
// accept made is removed again, but for one it cannot tell from another, which stays as made, empty. The
// failed look once let the accept carry on with device and inode 0 and write the file. Accepted, a file
// written over is cut to its new length, and the rows a second stream appends follow the head the first one
// wrote.
TEST(RunFiles, TheAcceptWritesEveryHeldOutputOrNone) {
  enum class Fault { None, Write, Open, Identity };
  struct Output {
    const char* name;
    const char* mode;
    const char* bytes;
  };
  // a.sta shrinks, b.log is appended to, d.sta is made, a.sta takes a second stream.
  const Output outputs[] = {{"a.sta", "w", "head a\n"},
                            {"b.log", "a", "line b\n"},
                            {"d.sta", "w", "head d\n"},
                            {"a.sta", "a", "row a\n"},
                            {"c.sta", "w", "head c\n"}};
  const std::pair<const char*, const char*> earlier[] = {
      {"a.sta", "earlier a, a longer line than its head\n"}, {"b.log", "earlier b\n"}, {"c.sta", "earlier c\n"}};
  struct Case {
    const char* name;
    Fault fault;
    size_t at;
  };
  const Case cases[] = {{"accepted", Fault::None, 0},
                        {"write fails at the first", Fault::Write, 0},
                        {"write fails at a middle one", Fault::Write, 3},
                        {"write fails at the last", Fault::Write, 4},
                        {"open fails at the last", Fault::Open, 4},
                        {"the file made cannot be looked at", Fault::Identity, 2}};
  const size_t limit = 100;  // every file of the case is smaller, but the one that fails
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    for (const auto& [name, text] : earlier) testutil::WriteFile(f.dir.file(name), text);
    std::filesystem::create_directory(f.dir.file("sub"));
    RunFiles run(&f.log);
    std::string failing;
    for (size_t i = 0; i < std::size(outputs); ++i) {
      const bool fails = c.fault != Fault::None && i == c.at;
      const std::string path = f.dir.file(std::string(fails && c.fault == Fault::Open ? "sub/" : "") + outputs[i].name);
      if (fails) failing = path;
      std::FILE* out = run.OpenForWriting(path, outputs[i].mode);
      ASSERT_NE(out, nullptr);
      std::fputs(fails && c.fault == Fault::Write ? std::string(2 * limit, 'x').c_str() : outputs[i].bytes, out);
      ASSERT_EQ(std::fclose(out), 0);
    }
    if (c.fault == Fault::Open) std::filesystem::remove(f.dir.file("sub"));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = limit;
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    if (c.fault == Fault::Write) ::setrlimit(RLIMIT_FSIZE, &small);
    if (c.fault == Fault::Identity) {
      identityfault::path = std::filesystem::weakly_canonical(failing).string();
      identityfault::armed = true;
    }
    const int code = f.CodeOf([&] { run.Accept(); });
    identityfault::armed = false;
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    if (c.fault == Fault::None) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(testutil::ReadFile(f.dir.file("a.sta")), "head a\nrow a\n");
      EXPECT_EQ(testutil::ReadFile(f.dir.file("b.log")), "earlier b\nline b\n");
      EXPECT_EQ(testutil::ReadFile(f.dir.file("c.sta")), "head c\n");
      EXPECT_EQ(testutil::ReadFile(f.dir.file("d.sta")), "head d\n");
      continue;
    }
    EXPECT_EQ(code, kCannotWriteCode);
    const std::string removed = "the folder " + f.dir.file("sub") + " was renamed or removed while the set-up went on";
    const std::string reason = c.fault == Fault::Write      ? "File too large"
                               : c.fault == Fault::Identity ? std::strerror(EIO)
                                                            : removed;
    EXPECT_NE(f.console.str().find("the output file " + failing + " cannot be written (" + reason),
              std::string::npos)
        << f.console.str();
    for (const auto& [name, text] : earlier) EXPECT_EQ(testutil::ReadFile(f.dir.file(name)), text) << name;
    if (c.fault == Fault::Identity) EXPECT_EQ(testutil::ReadFile(f.dir.file("d.sta")), "");
    else EXPECT_FALSE(std::filesystem::exists(f.dir.file("d.sta")));
  }
}

// The end state is written under temporary names and reaches its files only when committed: a discarded
// one leaves the earlier state as it was and no temporary file behind. Whatever stands under the first
// temporary name (a link to an input, a hard link of it, a file of the user's, a file a killed run left)
// is neither written through nor removed: the end state takes another name.
TEST(RunFiles, TheEndStateIsWholeOrAbsent) {
  enum class Standing { Nothing, Symlink, HardLink, File };
  struct Case {
    const char* label;
    Standing standing;
  };
  const Case cases[] = {{"nothing under the temporary name", Standing::Nothing},
                        {"a symlink to an input", Standing::Symlink},
                        {"a hard link of an input", Standing::HardLink},
                        {"a file of the user's", Standing::File}};
  for (const Case& c : cases)
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (commit ? ", committed" : ", discarded"));
      Files f;
      const std::string state = f.dir.file("state.ftz"), input = f.dir.file("input.asc");
      const std::string temporary = state + "." + std::to_string(::getpid()) + ".tmp";
      testutil::WriteFile(state, "earlier state\n");
      testutil::WriteFile(input, "input\n");
      RunFiles run(&f.log);
      run.MakeCurrent();
      run.ClaimEndStateOutput(state, "the state file");
      run.Accept();
      switch (c.standing) {
        case Standing::Nothing: break;
        case Standing::Symlink: std::filesystem::create_symlink(input, temporary); break;
        case Standing::HardLink: std::filesystem::create_hard_link(input, temporary); break;
        case Standing::File: testutil::WriteFile(temporary, "the user's\n"); break;
      }
      const auto before = testutil::Snapshot(f.dir.path());
      {
        const RunFiles::EndStateScope endState;
        std::FILE* s = OpenOutputFile(state, "w");
        ASSERT_NE(s, nullptr);
        std::fputs("new state\n", s);
        EXPECT_EQ(std::fclose(s), 0);
        // A block appended to it later goes to the same temporary file.
        s = OpenOutputFile(state, "a");
        ASSERT_NE(s, nullptr);
        std::fputs("block\n", s);
        EXPECT_EQ(std::fclose(s), 0);
      }
      EXPECT_EQ(testutil::ReadFile(state), "earlier state\n");
      if (commit) run.CommitEndState();
      else run.DiscardEndState();
      auto after = testutil::Snapshot(f.dir.path());
      EXPECT_EQ(after["state.ftz"], commit ? "new state\nblock\n" : "earlier state\n");
      after["state.ftz"] = "earlier state\n";
      after.erase("diag.xml");
      auto expected = before;
      expected.erase("diag.xml");
      EXPECT_EQ(after, expected);
    }
}

// A file of the end state that cannot be put in place (its temporary taken away while the run went on)
// ends the run with 18, and the files put in place before it go again: the folder never holds half of this
// end state beside half of an earlier one.
TEST(RunFiles, AnEndStateThatCannotBePutInPlaceLeavesNoHalfOfIt) {
  Files f;
  const std::string first = f.dir.file("state.ftz"), second = f.dir.file("grid.asc");
  testutil::WriteFile(first, "earlier state\n");
  RunFiles run(&f.log);
  run.MakeCurrent();
  run.ClaimEndStateOutput(first, "the state file");
  run.ClaimEndStateOutput(second, "a grid of the end state");
  run.Accept();
  ASSERT_NO_FATAL_FAILURE(WriteEndState({first, second}));
  std::filesystem::remove(second + "." + std::to_string(::getpid()) + ".tmp");
  EXPECT_EQ(f.CodeOf([&] { run.CommitEndState(); }), 18);
  EXPECT_NE(f.console.str().find("the file " + second +
                                  " of the end state cannot be put in place (No such file or directory); the files of "
                                  "the end state put in place before it are removed"),
            std::string::npos)
      << f.console.str();
  EXPECT_FALSE(std::filesystem::exists(first));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"diag.xml"}));
}

// A folder the run makes new files in must take them: an output still to be made, a file of the end state
// or an output renamed onto while the run goes on (made anew beside its name, whether it is there or not,
// and whether its folder is held or not) or a family of formed names in a folder that takes no new file
// ends the run with 65 at its claim, before anything is written, naming
// the folder, the use and the file. A file that is there and is only written in place (a table), an
// output whose folder the run does not hold, and a folder that does not exist (whose open says so) are
// no reason to refuse.
TEST(RunFiles, AFolderThatTakesNoNewFileIsRefusedAtItsClaim) {
  enum class Claim { ToBeMade, EndState, Renamed, Family, InPlace, NotHeld, NoFolder };
  struct Case {
    const char* label;
    Claim claim;
    bool beforeHolding;  // claimed before the run holds its folders
    int code;
  };
  const Case cases[] = {{"a table still to be made", Claim::ToBeMade, false, kCannotWriteCode},
                        {"a table still to be made, claimed before the folders are held", Claim::ToBeMade, true,
                         kCannotWriteCode},
                        {"a grid of the end state that is there", Claim::EndState, false, kCannotWriteCode},
                        {"a notify file that is there", Claim::Renamed, false, kCannotWriteCode},
                        {"a notify file that is there, claimed before the folders are held", Claim::Renamed, true,
                         kCannotWriteCode},
                        {"dated grids", Claim::Family, false, kCannotWriteCode},
                        {"a table that is there", Claim::InPlace, false, 0},
                        {"an output whose folder is not held", Claim::NotHeld, false, 0},
                        {"a folder that does not exist", Claim::NoFolder, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Files f;
    for (const char* folder : {"own", "closed"}) std::filesystem::create_directory(f.dir.file(folder));
    testutil::WriteFile(f.dir.file("closed/there.asc"), "earlier\n");
    const std::string use = "the output \"x\"";
    const bool there = c.claim == Claim::EndState || c.claim == Claim::Renamed || c.claim == Claim::InPlace;
    const std::string path =
        f.dir.file(c.claim == Claim::NoFolder ? "closed/no/x.sta" : there ? "closed/there.asc" : "closed/x.sta");
    RunFiles run(&f.log);
    const auto claim = [&] {
      switch (c.claim) {
        case Claim::EndState: run.ClaimEndStateOutput(path, use); break;
        case Claim::Renamed: run.ClaimRenamedOutput(path, use); break;
        case Claim::Family: {
          formednames::NameFamily family;
          family.stem = "qd";
          family.digit = 2;
          run.ClaimOutputFamily(f.dir.file("closed"), family,
                                formednames::RunDates(2005, 6, 1, 0, 2005, 6, 1, 23, 60, 60), use);
          break;
        }
        case Claim::NotHeld: run.ClaimOutput(path, use, false); break;
        default: run.ClaimOutput(path, use); break;
      }
    };
    const auto before = testutil::Snapshot(f.dir.file("closed"));
    testutil::ReadOnlyFolder readOnly(f.dir.file("closed"));
    if (!readOnly.Made()) GTEST_SKIP() << "run as root without the right to give up its capabilities";
    const int code = f.CodeOf([&] {
      if (c.beforeHolding) claim();
      run.HoldFolders(f.dir.file("own/Tavrel_Run.lock"), "b.ctl");
      if (!c.beforeHolding) claim();
    });
    EXPECT_EQ(code, c.code);
    if (c.code != 0) {
      const std::string shown = c.claim == Claim::Family ? f.dir.file("closed/qd_<yyyy><mm><dd>.<hhh>") : path;
      EXPECT_NE(f.console.str().find("the folder " + f.dir.file("closed") + " takes no new file (Permission denied), "
                                     "but the run makes new files there (" + use + ": " + shown + "): "),
                std::string::npos)
          << f.console.str();
    }
    testutil::ExpectSameFiles(before, testutil::Snapshot(f.dir.file("closed")));
  }
}

// The diagnostics file holds its entries until the run is accepted; a file that is one of two uses of a
// file of the run is dropped: it stays as it was and the refusal reaches the console alone.
TEST(RunFiles, TheDiagnosticsFileIsWrittenOnlyOnceAccepted) {
  testutil::ScratchDir dir;
  const std::string diag = dir.file("diag.xml"), control = dir.file("basin.ctl");
  testutil::WriteFile(diag, "earlier diagnostics\n");
  testutil::WriteFile(control, "[output_interval]\n");
  {
    std::ostringstream console;
    DiagnosticsLog log(diag, DiagnosticsLog::DEBUG, &console);
    log << "INFO: set-up" << "[end-entry]";
    EXPECT_EQ(testutil::ReadFile(diag), "earlier diagnostics\n");
    RunFiles run(&log);
    run.Accept();
    EXPECT_NE(testutil::ReadFile(diag).find("description= \"set-up\"/>"), std::string::npos);
  }
  {
    std::ostringstream console;
    DiagnosticsLog log(control, DiagnosticsLog::DEBUG, &console);
    RunFiles run(&log);
    int code = 0;
    try {
      run.ClaimInput(control, "the control file");
    } catch (int c) {
      code = c;
    }
    EXPECT_EQ(code, kRefusedFileCode);
    EXPECT_TRUE(log.Close());
    EXPECT_EQ(testutil::ReadFile(control), "[output_interval]\n");
    EXPECT_NE(console.str().find("would be both the diagnostics file and the control file: "),
              std::string::npos)
        << console.str();
  }
}

// When the end begins, the end state (here a state file over an earlier run's and a grid the run forms
// only now) goes into place only in the folder the set-up held and only over what the set-up found under
// its names: a file put under the new grid's name after its temporary was made, or the folder swapped with
// another one, ends the run with 18 naming the file; what was put there stays, nothing is made in the
// folder swapped in, and none of the end state is put in place (its temporaries are removed from the
// folder the run held). Under a name where nothing stands a rename without replace takes nothing away.
TEST(RunFiles, TheEndStateGoesOnlyIntoTheFolderAndNamesTheSetUpHeld) {
  enum class Change { None, FilePut, FolderSwapped, FolderRenamed };
  struct Case {
    const char* label;
    Change change;
    const char* reason;  // the start of the write error's reason, null when the end state is put in place
  };
  const Case cases[] = {
      {"nothing changed", Change::None, nullptr},
      {"a file put under the new grid's name", Change::FilePut, "another file put under its name while the run went on"},
      {"the folder swapped", Change::FolderSwapped, "the folder "},
      {"the folder renamed", Change::FolderRenamed, "the folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Files f;
    namespace fs = std::filesystem;
    const std::string out = f.dir.file("out"), other = f.dir.file("other");
    fs::create_directory(out);
    fs::create_directory(other);
    const std::string state = out + "/state.ftz", grid = out + "/grid_20050601.023";
    testutil::WriteFile(state, "earlier state\n");
    RunFiles run(&f.log);
    run.MakeCurrent();
    run.ClaimEndStateOutput(state, "the state file");
    run.Accept();
    ASSERT_NO_FATAL_FAILURE(WriteEndState({state, grid}));
    std::string held = out;  // where the folder the run held is now
    switch (c.change) {
      case Change::None: break;
      case Change::FilePut: testutil::WriteFile(grid, "another process's\n"); break;
      case Change::FolderSwapped:
        ASSERT_EQ(::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
        held = other;
        break;
      case Change::FolderRenamed:
        fs::rename(out, other + "/moved");
        held = other + "/moved";
        break;
    }
    const auto standing = c.change == Change::FolderRenamed ? std::map<std::string, std::string>()
                                                             : testutil::Snapshot(out);
    const int code = f.CodeOf([&] { run.CommitEndState(); });
    if (!c.reason) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(testutil::ReadFile(state), "new\n");
      EXPECT_EQ(testutil::ReadFile(grid), "new\n");
      continue;
    }
    EXPECT_EQ(code, 18);
    EXPECT_NE(f.console.str().find(": " + std::string(c.reason)), std::string::npos) << f.console.str();
    EXPECT_EQ(testutil::ReadFile(held + "/state.ftz"), "earlier state\n");
    if (c.change == Change::FilePut) {
      EXPECT_EQ(testutil::ReadFile(grid), "another process's\n");
    } else {
      EXPECT_FALSE(fs::exists(held + "/grid_20050601.023"));
      if (c.change == Change::FolderSwapped) testutil::ExpectSameFiles(standing, testutil::Snapshot(out));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(held)) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), c.change == Change::FilePut ? 2u : 1u) << testutil::Tail(f.console.str());
  }
}

// A file put in place where nothing is to stand: over a file put there meanwhile the rename takes nothing
// away and says what stands there.
TEST(RunFiles, ARenameWithoutReplaceLeavesWhatStands) {
  Files f;
  const std::string name = f.dir.file("grid.asc");
  TemporaryFile t(name);
  std::FILE* s = t.Open("w");
  ASSERT_NE(s, nullptr);
  std::fputs("new\n", s);
  ASSERT_EQ(std::fclose(s), 0);
  testutil::WriteFile(name, "another process's\n");
  EXPECT_FALSE(t.PutInPlace(false));
  EXPECT_TRUE(NotTheClaimedFile());
  EXPECT_EQ(OpenFailure().rfind("another file put under its name", 0), 0u) << OpenFailure();
  EXPECT_EQ(testutil::ReadFile(name), "another process's\n");
  std::filesystem::remove(name);
  EXPECT_TRUE(t.PutInPlace(false));
  EXPECT_EQ(testutil::ReadFile(name), "new\n");
}

// The accept opens and makes every held output in the folder the run holds since its first claim there. The
// output folder (empty, as for a first run) moved at a moment of the accept, once it has made its first, a
// middle or its last file: swapped in one step with a folder of the user's that holds an earlier run's
// tables, put aside for that folder with two plain renames, renamed away, or replaced by a folder holding a
// link to a file of the user's. The accept ends with 65 naming the folder; the user's folder and file stay
// byte for byte, whatever stands under the output folder's name now is not touched, and what the accept made
// is removed again from the run's own folder, wherever it is now. Removed by their names, which lead into
// the user's folder after the exchange, the files the accept made would take the user's qd.sta, qi.sta and
// qb.sta with them.
TEST(RunFiles, TheAcceptWritesOnlyIntoTheFoldersTheRunHolds) {
  namespace fs = std::filesystem;
  enum class Change { Exchanged, PlainMoves, Renamed, Replaced };
  const char* const tables[] = {"qd.sta", "qi.sta", "qb.sta", "temperature.sta", "etp.sta"};
  const struct {
    const char* label;
    Change change;
    const char* words;  // how the entry says what became of the folder
  } changes[] = {
      {"swapped with the user's folder", Change::Exchanged, "was replaced (another folder put under its name)"},
      {"put aside for the user's folder by two renames", Change::PlainMoves, "was replaced (another folder put under"},
      {"renamed away", Change::Renamed, "was renamed or removed"},
      {"replaced by a folder with a link", Change::Replaced, "was replaced (another folder put under its name)"},
  };
  const struct {
    const char* label;
    size_t after;  // the files the accept has opened when the folder moves
  } moments[] = {{"at its first file", 1}, {"at a middle file", 3}, {"at its last file", std::size(tables)}};
  for (const auto& change : changes)
    for (const auto& moment : moments) {
      SCOPED_TRACE(std::string(change.label) + " " + moment.label);
      Files f;
      const std::string out = f.dir.file("output"), user = f.dir.file("user"), aside = f.dir.file("aside");
      const std::string victim = f.dir.file("victim.txt");
      fs::create_directory(out);
      fs::create_directory(user);
      for (const char* name : tables) testutil::WriteFile(user + "/" + name, std::string("the user's ") + name + "\n");
      testutil::WriteFile(victim, "a file of the user's\n");
      const auto users = testutil::Snapshot(user);
      RunFiles run(&f.log);
      for (const char* name : tables) {
        const std::string path = out + "/" + name;
        run.ClaimOutput(path, std::string("the statistics table ") + name);
        std::FILE* s = run.OpenForWriting(path, "w");
        ASSERT_NE(s, nullptr);
        std::fputs("head\n", s);
        ASSERT_EQ(std::fclose(s), 0);
      }
      std::string own = out, userNow = user;  // where the run's folder and the user's stand after the change
      size_t opened = 0;
      run.ObserveAccept([&](const std::string&) {
        if (++opened != moment.after) return;
        switch (change.change) {
          case Change::Exchanged:
            ASSERT_EQ(::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, user.c_str(), RENAME_EXCHANGE), 0);
            own = user;
            userNow = out;
            break;
          case Change::PlainMoves:
            fs::rename(out, aside);
            fs::rename(user, out);
            own = aside;
            userNow = out;
            break;
          case Change::Renamed:
            fs::rename(out, aside);
            own = aside;
            break;
          case Change::Replaced:
            fs::rename(out, aside);
            fs::create_directory(out);
            fs::create_symlink(victim, out + "/qb.sta");
            own = aside;
            break;
        }
      });
      EXPECT_EQ(f.CodeOf([&] { run.Accept(); }), kCannotWriteCode);
      EXPECT_NE(f.console.str().find("cannot be written (the folder " + out + " " + change.words), std::string::npos)
          << f.console.str();
      testutil::ExpectSameFiles(users, testutil::Snapshot(userNow));
      EXPECT_EQ(testutil::ReadFile(victim), "a file of the user's\n");
      if (change.change == Change::Replaced) {
        EXPECT_EQ(fs::read_symlink(out + "/qb.sta"), victim);
      }
      EXPECT_TRUE(fs::is_empty(own)) << own;
    }
}
