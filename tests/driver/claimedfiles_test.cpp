// A run writes, to its end, the files its set-up claimed: a link, another file or a removal under the name
// of a table, a dated grid or a stack while the run goes on, or a link or another file under a name of its
// end state, ends the run with the write error (18) naming the file, and what the name leads to stays byte
// for byte. The run is held in its Ctrl-C menu at its second step while the test changes the file (rows
// are written at every step).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "examplecopy.h"
#include "process.h"
#include "testutil.h"

namespace claimedfilestest {

namespace fs = std::filesystem;
using testutil::Tail;

// The example over its first day, with the grid "temperature" written at every step under a dated name
// (tq_<yyyy><mm><dd>.<hhh>), the water contents as dated stacks (thet_...) and the hydraulic heads as a
// stack written at every step (hh.stk).
const std::pair<std::string, std::string> kEdits[] = {
    {"temperature.asc   result grid\n0", "tq.asc   result grid\n2"},
    {"theta.stk       water contents of the layers\n3", "theta.stk       water contents of the layers\n2"},
    {"hh.stk          hydraulic heads\n3", "hh.stk          hydraulic heads\n1"},
    {"5     end day", "1     end day"}};

enum class Change { Link, OtherFile, Removed };

struct Case {
  const char* label;
  const char* name;  // in the output folder
  Change change;
  bool earlierRun;  // the output folder holds the files of a run before
  int status;
  const char* reason;  // what the write error says of the file, null without one
};

}  // namespace claimedfilestest

TEST(ClaimedFiles, AFileChangedUnderAnOutputMidRunIsNeverWrittenThrough) {
  using namespace claimedfilestest;
  const char* const link = "a symbolic link put under its name while the run went on";
  const char* const other = "another file put under its name while the run went on";
  const char* const removed = "removed while the run went on";
  const Case all[] = {
      {"a table, a link", "qg.sta", Change::Link, false, 18, link},
      {"a table, another file", "qg.sta", Change::OtherFile, false, 18, other},
      {"a table removed", "qg.sta", Change::Removed, false, 18, removed},
      {"a dated grid, a link", "tq_20050601.005", Change::Link, false, 18, link},
      {"a dated grid, a file", "tq_20050601.005", Change::OtherFile, false, 18, other},
      {"an earlier run's dated grid removed: written anew", "tq_20050601.005", Change::Removed, true, 0, nullptr},
      {"a dated stack, a link", "thet_20050601.005", Change::Link, false, 18, link},
      {"a stack written at every step, a link", "hh.stk", Change::Link, false, 18, link},
      {"a stack written at every step, another file", "hh.stk", Change::OtherFile, false, 18, other},
      {"a stack written at every step removed: written anew", "hh.stk", Change::Removed, false, 0, nullptr},
      // The end state is renamed into place at the end: over the earlier run's file, never over what was
      // put under its name since, and then none of it.
      {"the earlier run's state file, a link", "storage.ftz_0", Change::Link, true, 18, link},
      {"the earlier run's state file, another file", "storage.ftz_0", Change::OtherFile, true, 18, other},
      {"an end-state stack still to be made, a link", "hgeo.stk", Change::Link, false, 18, link},
      {"the earlier run's state file removed: put in place", "storage.ftz_0", Change::Removed, true, 0, nullptr},
  };
  // The sanitizers run each case some twenty times slower: there a link under each kind of output.
  const std::vector<Case> cases = testutil::UnderSanitizers(
      std::vector<Case>{all[0], all[3], all[7], all[11]}, std::vector<Case>(std::begin(all), std::end(all)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    std::string text = r.Control();
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, kEdits));
    r.WriteControl("basin.ctl", text);
    std::string before;  // the earlier run's file
    if (c.earlierRun) {
      const testutil::ProcessResult p = r.Run({"basin.ctl"});
      ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
      before = testutil::ReadFile(r.Output(c.name));
    }
    const std::string name = r.Output(c.name), victim = r.dir.file("victim.txt");
    testutil::WriteFile(victim, "a file of the user's\n");
    std::string put;  // what the name holds after the change
    const testutil::ProcessResult p = testutil::RunThroughMenu(
        r.program, {"basin.ctl"}, r.dir.path(), "buffer-bytes)", "choose one of the above options",
        [&] {
          switch (c.change) {
            case Change::Link:
              fs::remove(name);
              fs::create_symlink(victim, name);
              put = testutil::ReadFile(victim);
              break;
            case Change::OtherFile:
              testutil::WriteFile(r.dir.file("other"), "another file\n");
              fs::rename(r.dir.file("other"), name);
              put = "another file\n";
              break;
            case Change::Removed: fs::remove(name); break;
          }
        },
        "0\n", {"TAVREL_FLUSH_SECONDS=0"});
    EXPECT_EQ(p.exitCode, c.status) << Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(victim), "a file of the user's\n");
    if (c.reason) {
      const std::string entry = "write error examples/basin/output/" + std::string(c.name) + ": " + c.reason;
      EXPECT_NE(p.output.find("\n" + entry), std::string::npos) << Tail(p.output);
      EXPECT_EQ(r.Status(), "failed\nexit status 18");
      if (c.change == Change::Removed) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
      } else {
        EXPECT_EQ(testutil::ReadFile(name), put);
      }
    } else {
      // Made anew, whole: the bytes of the run before, or those the end of this run put in place.
      EXPECT_EQ(r.Status(), "finished\nexit status 0");
      EXPECT_FALSE(fs::is_symlink(name));
      if (c.earlierRun) EXPECT_EQ(testutil::ReadFile(name), before);
      else EXPECT_GT(fs::file_size(name), 1000u);
    }
  }
}

namespace claimedfilestest {

// The example over its first day, coupled to another model once over the run (its semaphore stands ready
// in the output folder): at the end of the run it hands over the running total of the precipitation
// (p.asc in the output folder, with its copy of the day's end) and the rows of the total runoff (x.txt in
// the working directory). The module log takes its last records at the end of the run.
const char kCoupling[] =
    "[ExternalCoupling]\n1\nexamples/basin/output/exchange.sem\n100\nY\n60\n0\n"
    "1\np.asc precipitation SumTotal_D\n"
    "1\nx.txt total_runoff Sum\n"
    "ready.sem\nready\n\n";

struct LateCase {
  const char* label;
  const char* name;  // in the working directory
  int status;
  const char* entry;  // what the run says of the file
};

}  // namespace claimedfilestest

// A link put under the name of the module log, of an exchange grid, of the running total it keeps at the
// end of a day, or of an exchange table while the run goes on is never written through, and the file it
// leads to stays byte for byte: the exchange files end the run with the write error (18), the module log,
// which is no result, takes no record and says so once, and the run ends as it would.
TEST(ClaimedFiles, ALinkUnderALogOrAnExchangeFileMidRunIsNeverWrittenThrough) {
  using namespace claimedfilestest;
  const char* const link = ": a symbolic link put under its name while the run went on";
  const LateCase all[] = {
      {"the module log", "modell_0.log", 0, "WARNING: the log file modell_0.log takes no records while another "
                                            "file stands under its name"},
      {"an exchange grid", "output/p.asc", 18, "write error examples/basin/output/p.asc"},
      {"the running total of a day", "output/SumTotal_EndOf_Day_2005_06_01_p.asc", 18,
       "write error examples/basin/output/SumTotal_EndOf_Day_2005_06_01_p.asc"},
      {"an exchange table", "x.txt", 18, "write error x.txt"},
  };
  const std::vector<LateCase> cases = testutil::UnderSanitizers(
      std::vector<LateCase>{all[0], all[2]}, std::vector<LateCase>(std::begin(all), std::end(all)));
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    std::string text = r.Replaced("[special_output]", std::string(kCoupling) + "[special_output]");
    const size_t end = text.find("5     end day");
    ASSERT_NE(end, std::string::npos);
    text.replace(end, 1, "1");
    r.WriteControl("basin.ctl", text);
    testutil::WriteFile(r.Output("exchange.sem"), "go");
    const std::string name = r.dir.file(c.name), victim = r.dir.file("victim.txt");
    testutil::WriteFile(victim, "a file of the user's\n");
    const testutil::ProcessResult p = testutil::RunThroughMenu(
        r.program, {"basin.ctl"}, r.dir.path(), "buffer-bytes)", "choose one of the above options",
        [&] {
          fs::remove(name);
          fs::create_symlink(victim, name);
        },
        "0\n", {"TAVREL_FLUSH_SECONDS=0"});
    EXPECT_EQ(p.exitCode, c.status) << Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(victim), "a file of the user's\n");
    EXPECT_TRUE(fs::is_symlink(name));
    EXPECT_NE(p.output.find("\n" + std::string(c.entry) + link), std::string::npos) << Tail(p.output);
    if (c.status == 0) {
      EXPECT_EQ(r.Status(), "finished\nexit status 0");
      // Said once, though the end of the run brings several records.
      const size_t at = p.output.find(c.entry);
      EXPECT_EQ(p.output.find(c.entry, at + 1), std::string::npos) << Tail(p.output);
      // The other outputs are whole: the coupling handed its files over.
      EXPECT_TRUE(fs::exists(r.Output("SumTotal_EndOf_Day_2005_06_01_p.asc")));
      EXPECT_TRUE(fs::exists(r.dir.file("ready.sem")));
    } else {
      EXPECT_EQ(r.Status(), "failed\nexit status 18");
    }
  }
}

namespace claimedfilestest {

// The last hour of the example's first day alone, with names a run forms only in its last step: the grid
// "SB1" under a dated name at every step (sb1_<date>), the daily sums of the root depth (root_<yymm>.<dd>s)
// and the water contents as a daily dated stack (thet_<date>); the last step's names come into place with
// its end state. A run of that step alone is held in its menu before the step however busy the machine is
// (a Ctrl-C given late in a longer run could reach it only after its last step).
const std::pair<std::string, std::string> kLastStepNames[] = {
    {"sb1.asc         SB1 grid\n0", "sb1.asc         SB1 grid\n2"},
    {"root.asc        root grid\n0", "root.asc        root grid\n40"},
    {"theta.stk       water contents of the layers\n3", "theta.stk       water contents of the layers\n5"},
    {"24        report interval of progress lines in hours", "1         report interval of progress lines in hours"},
    {"5     end day", "1     end day"},
    {"0     start hour", "23    start hour"}};

}  // namespace claimedfilestest

// A file another process puts under a name the run forms in its last step (a dated grid, the sums of a
// day, a daily dated stack) while that step goes on is never renamed over: the end state goes into place
// only where nothing stands under such a name, so the run ends with 18 naming the file, the other file
// stays byte for byte and none of the end state is put in place. The run is held in its Ctrl-C menu at
// the start of its last step while the file is put there. The other file was renamed over (status 0).
TEST(ClaimedFiles, AFilePutUnderANameFormedInTheLastStepIsNeverRenamedOver) {
  using namespace claimedfilestest;
  const char* const names[] = {"sb1_20050601.023", "root_0506.01s", "thet_20050601.023"};
  const std::vector<const char*> cases = testutil::UnderSanitizers(
      std::vector<const char*>{names[0]}, std::vector<const char*>(std::begin(names), std::end(names)));
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  std::string text = r.Control();
  ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, kLastStepNames));
  r.WriteControl("basin.ctl", text);
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(r.dir.file("output"));
    fs::create_directory(r.dir.file("output"));
    const std::string planted = r.Output(name);
    const testutil::ProcessResult p = testutil::RunThroughMenu(
        r.program, {"basin.ctl"}, r.dir.path(), "end of initialization reached", "choose one of the above options",
        [&] {
          testutil::WriteFile(r.dir.file("other"), "another process's file\n");
          fs::rename(r.dir.file("other"), planted);
        },
        "0\n");
    EXPECT_EQ(p.exitCode, 18) << Tail(p.output);
    EXPECT_NE(p.output.find("\nwrite error examples/basin/output/" + std::string(name) +
                            ": another file put under its name while the run went on"),
              std::string::npos)
        << Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(planted), "another process's file\n");
    EXPECT_EQ(r.Status(), "failed\nexit status 18");
    EXPECT_FALSE(fs::exists(r.Output("theta.stk")));
  }
}
