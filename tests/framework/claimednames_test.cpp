// Every write of a run once it is accepted goes to the file its set-up claimed: a link, another file or a
// removal under the name of a table, a grid written again or a name the run forms is found before a byte
// is written, and what the name leads to stays as it was.
#include <gtest/gtest.h>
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
