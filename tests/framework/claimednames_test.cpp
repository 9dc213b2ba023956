// Every write of a run once it is accepted goes to the file its set-up claimed: a link, another file or a
// removal under the name of a table, a grid written again or a name the run forms is found before a byte
// is written, and what the name leads to stays as it was. The module log takes no record but in its own file,
// and a file formed as it is written (a dump file) is made anew, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "framework/diaglog.h"
#include "framework/formednames.h"
#include "framework/runfiles.h"
#include "testutil.h"

namespace claimednamestest {

namespace fs = std::filesystem;

struct Files {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
};

// What stands under the name as the set-up claims it, and what happens to the name while the run goes on.
enum class AtSetUp { Nothing, EarlierFile, UsersLink };
enum class MidRun { Nothing, Link, OtherFile, HardLink, Removed };

struct Case {
  const char* label;
  bool formed;       // a name the run forms from a date (a dated grid), else an output with a head
  AtSetUp atSetUp;
  const char* mode;  // of the opening mid-run
  MidRun midRun;
  const char* refusal;  // the start of the reason, null when the file is written
};

}  // namespace claimednamestest

TEST(ClaimedNames, EveryWriteAfterTheSetUpGoesToTheFileItClaimed) {
  using namespace claimednamestest;
  const char* const link = "a symbolic link put under its name while the run went on";
  const char* const other = "another file put under its name while the run went on";
  const char* const removed = "removed while the run went on";
  const Case cases[] = {
      {"a table's rows", false, AtSetUp::Nothing, "a+", MidRun::Nothing, nullptr},
      {"a table over an earlier run's", false, AtSetUp::EarlierFile, "a+", MidRun::Nothing, nullptr},
      {"a table, a link put there", false, AtSetUp::Nothing, "a+", MidRun::Link, link},
      {"a table, another file moved there", false, AtSetUp::Nothing, "a+", MidRun::OtherFile, other},
      {"a table, a hard link of another file", false, AtSetUp::EarlierFile, "a+", MidRun::HardLink, other},
      {"a table removed", false, AtSetUp::Nothing, "a+", MidRun::Removed, removed},
      {"a grid written again, a link put there", false, AtSetUp::Nothing, "wb", MidRun::Link, link},
      {"a grid written again after its removal", false, AtSetUp::EarlierFile, "wb", MidRun::Removed, nullptr},
      {"a table through the user's link", false, AtSetUp::UsersLink, "a+", MidRun::Nothing, nullptr},
      {"a table, the user's link replaced", false, AtSetUp::UsersLink, "a+", MidRun::Link, link},
      {"a dated grid", true, AtSetUp::Nothing, "wb", MidRun::Nothing, nullptr},
      {"a dated grid, a link put there", true, AtSetUp::Nothing, "wb", MidRun::Link, link},
      {"a dated grid, a file put there", true, AtSetUp::Nothing, "wb", MidRun::OtherFile, other},
      {"a dated grid over an earlier run's", true, AtSetUp::EarlierFile, "wb", MidRun::Nothing, nullptr},
      {"a dated grid, an earlier run's replaced", true, AtSetUp::EarlierFile, "wb", MidRun::OtherFile, other},
      {"a dated grid, an earlier run's replaced by a link", true, AtSetUp::EarlierFile, "wb", MidRun::Link, link},
      {"a dated grid, an earlier run's removed", true, AtSetUp::EarlierFile, "wb", MidRun::Removed, nullptr},
  };
  const formednames::RunDates dates(2005, 6, 1, 0, 2005, 6, 1, 23, 60, 60);
  formednames::NameFamily family;
  family.kind = formednames::NameFamily::Kind::Dated;
  family.digit = 2;
  family.stem = "tq";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Files f;
    fs::create_directory(f.dir.file("out"));
    fs::create_directory(f.dir.file("disk"));
    const std::string name = f.dir.file(c.formed ? "out/tq_20050601.005" : "out/q.sta");
    const std::string victim = f.dir.file("victim.txt"), elsewhere = f.dir.file("disk/q.sta");
    testutil::WriteFile(victim, "the user's file\n");
    if (c.atSetUp == AtSetUp::EarlierFile) testutil::WriteFile(name, "an earlier run's\n");
    if (c.atSetUp == AtSetUp::UsersLink) fs::create_symlink(elsewhere, name);

    RunFiles run(&f.log);
    std::string head;
    if (c.formed) {
      run.ClaimOutputFamily(f.dir.file("out"), family, dates, "the dated grids of the grid \"tq\"");
    } else {
      head = "head\n";
      run.ClaimOutput(name, "the table");
      std::FILE* out = run.OpenForWriting(name, "w");
      ASSERT_NE(out, nullptr);
      std::fputs(head.c_str(), out);
      ASSERT_EQ(std::fclose(out), 0);
    }
    ASSERT_EQ(testutil::CodeOf([&] { run.Accept(); }), 0) << f.console.str();

    // What the name holds now, to stay as it is when the run refuses it.
    std::string put;
    switch (c.midRun) {
      case MidRun::Nothing: break;
      case MidRun::Link:
        fs::remove(name);
        fs::create_symlink(victim, name);
        put = testutil::ReadFile(victim);
        break;
      case MidRun::OtherFile:
        testutil::WriteFile(f.dir.file("other"), "another file\n");
        fs::rename(f.dir.file("other"), name);
        put = "another file\n";
        break;
      case MidRun::HardLink:
        fs::remove(name);
        fs::create_hard_link(victim, name);
        put = testutil::ReadFile(victim);
        break;
      case MidRun::Removed: fs::remove(name); break;
    }
    std::FILE* out = run.OpenForWriting(name, c.mode);
    if (c.refusal) {
      EXPECT_EQ(out, nullptr);
      if (out) std::fclose(out);
      EXPECT_TRUE(NotTheClaimedFile());
      EXPECT_EQ(OpenFailure().rfind(c.refusal, 0), 0u) << OpenFailure();
      EXPECT_EQ(testutil::ReadFile(victim), "the user's file\n");
      if (c.midRun == MidRun::Removed) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
      } else {
        EXPECT_EQ(testutil::ReadFile(name), put);
      }
      continue;
    }
    ASSERT_NE(out, nullptr) << OpenFailure();
    std::fputs("more\n", out);
    ASSERT_EQ(std::fclose(out), 0);
    const bool whole = c.mode[0] == 'w';
    EXPECT_EQ(testutil::ReadFile(name), whole ? "more\n" : head + "more\n");
    EXPECT_EQ(fs::is_symlink(name), c.atSetUp == AtSetUp::UsersLink);
    if (c.atSetUp == AtSetUp::UsersLink) {
      EXPECT_EQ(testutil::ReadFile(elsewhere), head + "more\n");
    }
    // The file the run wrote is its own from then on: written again, it is that file.
    out = run.OpenForWriting(name, c.mode);
    ASSERT_NE(out, nullptr) << OpenFailure();
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_EQ(testutil::ReadFile(victim), "the user's file\n");
  }
}

// The set-up holds what it writes until it accepts the run: a link or a file put under the name of a held
// output while the set-up went on (after the claim) is refused there with 65, before a byte is written,
// and the file it leads to stays as it was; a link to a file that does not exist leaves none made.
TEST(ClaimedNames, TheAcceptWritesOnlyTheFilesTheSetUpClaimed) {
  enum class Put { LinkToAFile, LinkToNoFile };
  const struct {
    const char* label;
    bool earlier;  // an earlier run's table stood under the name at the claim
    Put put;
  } cases[] = {{"a link where the table was to be made", false, Put::LinkToAFile},
               {"an earlier run's table replaced by a link", true, Put::LinkToAFile},
               {"a link to no file where the table was to be made", false, Put::LinkToNoFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    claimednamestest::Files f;
    std::filesystem::create_directory(f.dir.file("elsewhere"));
    const std::string name = f.dir.file("q.sta"), victim = f.dir.file("elsewhere/victim.txt");
    if (c.put == Put::LinkToAFile) testutil::WriteFile(victim, "the user's file\n");
    if (c.earlier) testutil::WriteFile(name, "an earlier run's\n");
    RunFiles run(&f.log);
    run.ClaimOutput(name, "the table");
    std::FILE* out = run.OpenForWriting(name, "w");
    ASSERT_NE(out, nullptr);
    std::fputs("head\n", out);
    ASSERT_EQ(std::fclose(out), 0);
    std::filesystem::remove(name);
    std::filesystem::create_symlink(victim, name);
    EXPECT_EQ(testutil::CodeOf([&] { run.Accept(); }), kCannotWriteCode);
    EXPECT_NE(f.console.str().find("the output file " + name + " cannot be written (another file than the set-up "
                                   "found under its name: a link or a file put there while the set-up went on"),
              std::string::npos)
        << f.console.str();
    if (c.put == Put::LinkToAFile) {
      EXPECT_EQ(testutil::ReadFile(victim), "the user's file\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(victim));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(name));
  }
}

// The module log takes each record only as the file the set-up found under its name, or as one made
// without following a link where it was removed or nothing stood (another run of the working directory
// may have made it meanwhile): a link, another file, a hard link of another file or a folder put there
// takes no record and stays as it was, one WARNING says so for the log, and the run goes on; a later
// record goes to the log once its own file stands there again.
TEST(ClaimedNames, ARecordOfTheLogGoesOnlyToTheLogsOwnFile) {
  namespace fs = std::filesystem;
  enum class Put { Nothing, Link, OtherFile, HardLink, Folder, Removed, MadeByAnotherRun, LinkWhereNoneStood };
  const struct {
    const char* label;
    bool earlier;  // an earlier run's log stands there at set-up
    Put put;
    bool taken;    // the record is written (else refused)
    const char* reason;
  } cases[] = {
      {"appended to the earlier runs' log", true, Put::Nothing, true, nullptr},
      {"made where none stood", false, Put::Nothing, true, nullptr},
      {"a link put there", true, Put::Link, false, "a symbolic link put under its name while the run went on"},
      {"another file moved there", true, Put::OtherFile, false, "another file put under its name while the run went on"},
      {"a hard link of another file", true, Put::HardLink, false, "another file put under its name while the run went on"},
      {"a folder put there", true, Put::Folder, false, "a folder put under its name while the run went on"},
      {"removed: made anew", true, Put::Removed, true, nullptr},
      {"another run's log where none stood", false, Put::MadeByAnotherRun, true, nullptr},
      {"a link where none stood", false, Put::LinkWhereNoneStood, false,
       "a symbolic link put under its name while the run went on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    claimednamestest::Files f;
    const std::string name = f.dir.file("modell_0.log"), victim = f.dir.file("victim.txt");
    testutil::WriteFile(victim, "the user's file\n");
    std::string before;  // what the log holds before the record
    if (c.earlier) {
      before = "an earlier run's record\n";
      testutil::WriteFile(name, before);
    }
    RunFiles run(&f.log);
    run.MakeCurrent();
    run.ClaimLog(name, "the module log");
    ASSERT_EQ(testutil::CodeOf([&] { run.Accept(); }), 0) << f.console.str();
    std::string saved;  // the log's own file while something else stands under its name
    switch (c.put) {
      case Put::Nothing: break;
      case Put::Link:
      case Put::LinkWhereNoneStood:
        if (c.earlier) fs::rename(name, saved = f.dir.file("saved.log"));
        fs::create_symlink(victim, name);
        break;
      case Put::OtherFile:
        fs::rename(name, saved = f.dir.file("saved.log"));
        testutil::WriteFile(name, "another file\n");
        break;
      case Put::HardLink:
        fs::rename(name, saved = f.dir.file("saved.log"));
        fs::create_hard_link(victim, name);
        break;
      case Put::Folder:
        fs::rename(name, saved = f.dir.file("saved.log"));
        fs::create_directory(name);
        break;
      case Put::Removed:
        fs::remove(name);
        before.clear();
        break;
      case Put::MadeByAnotherRun:
        before = "another run's record\n";
        testutil::WriteFile(name, before);
        break;
    }
    const std::string standing = fs::is_regular_file(name) ? testutil::ReadFile(name) : std::string();
    for (int record = 1; record <= 2; ++record) {
      std::FILE* log = OpenLogForRecord(name);
      if (!c.taken) {
        EXPECT_EQ(log, nullptr);
        if (log) std::fclose(log);
        EXPECT_TRUE(NotTheClaimedFile());
        continue;
      }
      ASSERT_NE(log, nullptr) << OpenFailure();
      std::fprintf(log, "record %d\n", record);
      ASSERT_EQ(std::fclose(log), 0);
    }
    EXPECT_EQ(testutil::ReadFile(victim), "the user's file\n");
    const std::string console = f.console.str();
    if (c.taken) {
      EXPECT_EQ(testutil::ReadFile(name), before + "record 1\nrecord 2\n");
      EXPECT_EQ(console.find("WARNING"), std::string::npos) << console;
      continue;
    }
    // What stands under the name stays as it was, and the refusal is said once for the log.
    if (fs::is_regular_file(name)) {
      EXPECT_EQ(testutil::ReadFile(name), standing);
    }
    const std::string warning = "WARNING: the log file " + name + " takes no records while another file stands "
                                "under its name: " + c.reason;
    const size_t at = console.find(warning);
    EXPECT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.find("WARNING", at + 1), std::string::npos) << console;
    // The log's own file put back takes the next record.
    if (!saved.empty()) {
      fs::remove(name);
      fs::rename(saved, name);
      std::FILE* log = OpenLogForRecord(name);
      ASSERT_NE(log, nullptr) << OpenFailure();
      std::fputs("record 3\n", log);
      ASSERT_EQ(std::fclose(log), 0);
      EXPECT_EQ(testutil::ReadFile(name), before + "record 3\n");
    }
  }
}

// A file formed as it is written (a dump file) is made anew whole, never through a link: an earlier run's
// dump under the name gives way (a hard link's other name keeps its file); a link, a folder or a FIFO is
// left as it is and nothing is written.
TEST(ClaimedNames, AFileFormedMidRunIsMadeAnewNeverThroughALink) {
  namespace fs = std::filesystem;
  enum class Stands { Nothing, EarlierDump, HardLink, Link, DanglingLink, Folder, Fifo };
  const struct {
    const char* label;
    Stands stands;
    const char* refusal;  // the start of the reason, null when written
  } cases[] = {
      {"nothing under the name", Stands::Nothing, nullptr},
      {"an earlier run's dump", Stands::EarlierDump, nullptr},
      {"a hard link of the user's file", Stands::HardLink, nullptr},
      {"a link to the user's file", Stands::Link, "a symbolic link under its name"},
      {"a link to no file", Stands::DanglingLink, "a symbolic link under its name"},
      {"a folder", Stands::Folder, "a folder under its name"},
      {"a FIFO", Stands::Fifo, "a FIFO under its name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    claimednamestest::Files f;
    const std::string name = f.dir.file("MPI_0_heat(3)_dump_row_2_col_5_substep_1_2000010101.dmp");
    const std::string victim = f.dir.file("victim.txt"), nowhere = f.dir.file("nowhere.txt");
    testutil::WriteFile(victim, "the user's file\n");
    switch (c.stands) {
      case Stands::Nothing: break;
      case Stands::EarlierDump: testutil::WriteFile(name, "an earlier run's dump, longer than this one\n"); break;
      case Stands::HardLink: fs::create_hard_link(victim, name); break;
      case Stands::Link: fs::create_symlink(victim, name); break;
      case Stands::DanglingLink: fs::create_symlink(nowhere, name); break;
      case Stands::Folder: fs::create_directory(name); break;
      case Stands::Fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
    }
    const std::string dump = "the dump\n";
    const bool written = WriteFormedFile(name, dump.data(), dump.size());
    EXPECT_EQ(testutil::ReadFile(victim), "the user's file\n");
    EXPECT_FALSE(fs::exists(nowhere));
    if (!c.refusal) {
      EXPECT_TRUE(written) << OpenFailure();
      EXPECT_FALSE(fs::is_symlink(name));
      EXPECT_EQ(testutil::ReadFile(name), dump);
      continue;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(OpenFailure().rfind(c.refusal, 0), 0u) << OpenFailure();
    const fs::file_status kept = fs::symlink_status(name);
    if (c.stands == Stands::Folder) {
      EXPECT_TRUE(fs::is_directory(kept));
    }
    if (c.stands == Stands::Fifo) {
      EXPECT_TRUE(fs::is_fifo(kept));
    }
    if (c.stands == Stands::Link || c.stands == Stands::DanglingLink) {
      EXPECT_TRUE(fs::is_symlink(kept));
    }
  }
}
