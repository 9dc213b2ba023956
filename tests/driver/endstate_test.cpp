// A run's end state (the grids of the end of the run, the state file and the grids beside it) is whole or
// absent: a run that stops in its last step or while the end state is written leaves the end state of an
// earlier run in its folder as it was, never half of each (a warm start read both). And a run that stops
// early ends every table on the same step: the rows of the step it stopped in are not written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <map>
#include <sstream>
#include <string>

#include "examplecopy.h"
#include "process.h"
#include "sharedrun.h"
#include "testutil.h"

namespace endstate {

namespace fs = std::filesystem;

// The tables a run writes row by row: the statistics tables, special output and the control-point files.
bool IsRowTable(const std::string& name) {
  return name.ends_with(".sta") || name.ends_with(".txt");
}

// Every file of the output folder but the tables and the run's own files, with its bytes.
std::map<std::string, std::string> EndFiles(const testutil::ExampleCopy& copy) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(copy.dir.file("output"))) {
    const std::string name = e.path().filename().string();
    if (!IsRowTable(name) && !name.starts_with("Tavrel_Run.")) files[name] = testutil::ReadFile(e.path().string());
  }
  return files;
}

std::map<std::string, std::string> EndFiles(const std::map<std::string, std::string>& outputs) {
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : outputs)
    if (!IsRowTable(name) && !name.starts_with("Tavrel_Run.")) files[name] = bytes;
  return files;
}

// The date (year, month, day, hour) of a table's last row.
std::string LastRowDate(const std::string& text) {
  const auto lines = testutil::Lines(text);
  if (lines.empty()) return "";
  std::istringstream row(lines.back());
  long y = 0, m = 0, d = 0, h = 0;
  row >> y >> m >> d >> h;
  return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + " " + std::to_string(h) + "h";
}

// The example's control file ending the run with the day `days` (the example's runs five).
std::string EndingOnDay(const std::string& control, int days) {
  std::string text = control;
  const std::string end = "5     end day";
  text.replace(text.find(end), end.size(), std::to_string(days) + "     end day");
  return text;
}

}  // namespace endstate

// A stop in the last step or while the end of the run is written: the end state is this run's, whole, when
// the run ended as finished (0, or 130 for a Ctrl-C whose menu never came), and else the earlier run's, as
// it was, with no temporary file left. The earlier run ended a day sooner, so its end state differs.
TEST(EndState, AStopInTheLastStepLeavesTheEndStateWholeOrAbsent) {
  using namespace endstate;
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string full = r.Control();
  r.WriteControl("basin.ctl", EndingOnDay(full, 2));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const auto complete = EndFiles(r);
  r.WriteControl("basin.ctl", EndingOnDay(full, 1));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const auto earlier = EndFiles(r);
  ASSERT_NE(earlier, complete);
  r.WriteControl("basin.ctl", EndingOnDay(full, 2));
  struct Case {
    const char* label;
    int signal;
    int stopped;  // the status of a run the signal stopped
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 143}, {"Ctrl-C, no one to answer", SIGINT, 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, bytes] : earlier) testutil::WriteFile(r.Output(name), bytes);
    // The progress line of the last step (the end of the day, hour 23).
    const testutil::ProcessResult p =
        testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, r.dir.path(), "", "temperature 2.6.2005 23. h", 1, nullptr,
                             c.signal);
    const auto after = EndFiles(r);
    if (p.exitCode == 0 || p.exitCode == 130) {
      EXPECT_EQ(after, complete);
    } else {
      EXPECT_EQ(p.exitCode, c.stopped) << testutil::Tail(p.output);
      EXPECT_EQ(after, earlier);
    }
  }
}

// A failure while the end state is written (a stack of the end of the run into a folder that does not
// exist, written after the last step's grids of the blend and of interception) leaves the earlier end
// state whole: those grids of this run are not put into place.
TEST(EndState, AFailureWhileTheEndStateIsWrittenLeavesTheEarlierOne) {
  using namespace endstate;
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string full = r.Control();
  r.WriteControl("basin.ctl", EndingOnDay(full, 1));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const auto earlier = EndFiles(r);
  std::string failing = EndingOnDay(full, 2);
  const std::string theta = "theta.stk       water";
  failing.replace(failing.find(theta), theta.size(), "nosuch/" + theta);
  r.WriteControl("basin.ctl", failing);
  const testutil::ProcessResult p = r.Run({"basin.ctl"});
  EXPECT_EQ(p.exitCode, 26) << testutil::Tail(p.output);
  EXPECT_NE(p.output.find("examples/basin/output/nosuch/theta.stk"), std::string::npos) << testutil::Tail(p.output);
  EXPECT_EQ(EndFiles(r), earlier);
  EXPECT_EQ(r.Status(), "failed\nexit status 26");
}

// A run stopped in the middle of a step (a signal, "cancel now") writes the rows of its whole steps only:
// every table that has a row per step ends on the same step (the meteorological inputs, interception and
// evapotranspiration carried the step the run stopped in, one row more than the rest).
TEST(EndState, ARunStoppedEarlyEndsEveryTableOnTheSameStep) {
  using namespace endstate;
  const auto& complete = testutil::ExampleRunOn(1).outputs;
  const size_t steps = testutil::Lines(complete.at("temperature.sta")).size();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, r.dir.path(), "2\n",
                                                           "temperature 2.6.2005 23. h", 1, nullptr, signal);
    ASSERT_EQ(p.exitCode, signal == SIGTERM ? 143 : 98) << testutil::Tail(p.output);
    std::map<std::string, std::string> lastRows;
    for (const auto& [name, text] : complete) {
      if (!IsRowTable(name) || testutil::Lines(text).size() != steps) continue;
      const std::string early = testutil::ReadFile(r.Output(name));
      EXPECT_EQ(text.compare(0, early.size(), early), 0) << name;
      lastRows[LastRowDate(early)] += name + " ";
    }
    EXPECT_EQ(lastRows.size(), 1u) << [&] {
      std::string s;
      for (const auto& [date, names] : lastRows) s += date + ": " + names + "\n";
      return s;
    }();
  }
}

// Nothing under a temporary name of the end state is removed or written: a table of the user's named like
// the state file's first temporary name (a run that is process 1 meets storage.ftz_0.1.tmp), or a symlink
// there to a grid the run reads, stays as it was, and the end state takes another name and is put into
// place whole.
TEST(EndState, NothingUnderATemporaryNameOfTheEndStateIsRemovedOrWritten) {
  using namespace endstate;
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  r.WriteControl("basin.ctl", r.Replaced("23    end hour\n5     end day", "0     end hour\n1     end day"));
  const std::string state = r.Output("storage.ftz_0"), grid = r.dir.file("grids/soil.asc");
  const std::string gridBytes = testutil::ReadFile(grid);
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a symlink to a grid the run reads" : "a table of the user's");
    // Made in the child before it starts the program, which keeps its process number.
    const auto plant = [&] {
      char name[4200];
      std::snprintf(name, sizeof name, "%s.%ld.tmp", state.c_str(), long(::getpid()));
      if (link) {
        if (::symlink(grid.c_str(), name) != 0) ::_exit(126);
        return;
      }
      const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(fd, "a table of the user's\n", 22) != 22) ::_exit(126);
      ::close(fd);
    };
    const testutil::ProcessResult p =
        testutil::RunProcess(r.program, {"basin.ctl"}, r.dir.path(), "", "", 1, nullptr, SIGINT, {}, plant);
    EXPECT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    std::vector<std::string> temporaries;
    for (const auto& e : fs::directory_iterator(r.Output("")))
      if (e.path().filename().string().ends_with(".tmp")) temporaries.push_back(e.path().string());
    ASSERT_EQ(temporaries.size(), 1u);
    if (link) EXPECT_EQ(fs::read_symlink(temporaries[0]), grid);
    else EXPECT_EQ(testutil::ReadFile(temporaries[0]), "a table of the user's\n");
    EXPECT_EQ(testutil::ReadFile(grid), gridBytes);
    EXPECT_EQ(testutil::Lines(testutil::ReadFile(state)).empty(), false);
    EXPECT_EQ(r.Status(), "finished\nexit status 0");
    fs::remove(temporaries[0]);
  }
}
