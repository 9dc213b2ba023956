// A run's end state (the grids of the end of the run, the state file and the grids beside it) is whole or
// absent: a run that stops in its last step or while the end state is written leaves the end state of an
// earlier run in its folder as it was, never half of each (a warm start read both). And a run that stops
// early ends every table on the same step: the rows of the step it stopped in are not written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "process.h"
#include "sharedrun.h"
#include "signalsweep.h"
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

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The example's control file ending the run with the day `days` (the example's runs five).
std::string EndingOnDay(const std::string& control, int days) {
  std::string text = control;
  const std::string end = "5     end day";
  text.replace(text.find(end), end.size(), std::to_string(days) + "     end day");
  return text;
}

// The files of the output folder whose names end with ".tmp": an end state half written.
std::vector<std::string> Temporaries(const testutil::ExampleCopy& copy) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copy.dir.file("output")))
    if (e.path().filename().string().ends_with(".tmp")) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace endstate

// A stop in the last step or while the end of the run is written: the end state is this run's, whole, when
// the run ended as finished (0, or 130 for a Ctrl-C whose menu never came), and else the earlier run's, as
// it was, with no temporary file left. The earlier run ended a day sooner, so its end state differs. The
// signals come at the progress line of the last step, once it has begun to write the end state: SIGTERM
// cancels the run, a Ctrl-C gets no menu there and the run ends normally with 130 (it got the menu in a
// loop of the step, and no answer ended it with 98, without its end state and its last rows).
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
    int stopped;  // the status of a run the signal stopped, 0 when it ends normally
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 143}, {"Ctrl-C, no one to answer", SIGINT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, bytes] : earlier) testutil::WriteFile(r.Output(name), bytes);
    // The progress line of the last step (the end of the day, hour 23), which comes after the step has
    // written its first grid of the end state.
    const testutil::ProcessResult p =
        testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, r.dir.path(), "", "radiation_correction 2.6.2005 23. h", 1,
                             nullptr, c.signal);
    const auto after = EndFiles(r);
    if (p.exitCode == 0 || p.exitCode == 130) {
      EXPECT_EQ(after, complete);
    } else {
      EXPECT_EQ(p.exitCode, c.stopped) << testutil::Tail(p.output);
      EXPECT_EQ(after, earlier);
    }
  }
}

// A failure while the end state is written (the stacks of the end of the run, 41.7 kB each, beyond a file
// size limit of 32 kB that every other file of the run keeps to; written after the last step's grids of the
// blend and of interception) leaves the earlier end state whole: those grids of this run are not put into
// place. (A stack into a folder that does not exist, which this test once used, is refused at set-up.)
TEST(EndState, AFailureWhileTheEndStateIsWrittenLeavesTheEarlierOne) {
  using namespace endstate;
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string full = r.Control();
  r.WriteControl("basin.ctl", EndingOnDay(full, 1));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const auto earlier = EndFiles(r);
  r.WriteControl("basin.ctl", EndingOnDay(full, 2));
  const auto limited = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    limit.rlim_cur = 32 * 1024;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  };
  const testutil::ProcessResult p = testutil::RunProcess(r.program, {"basin.ctl", "-diaglevel:FATAL"}, r.dir.path(),
                                                         "", "", 1, nullptr, SIGINT, {}, limited);
  EXPECT_EQ(p.exitCode, 18) << testutil::Tail(p.output);
  EXPECT_NE(p.output.find("write error examples/basin/output/"), std::string::npos) << testutil::Tail(p.output);
  EXPECT_NE(p.output.find(".stk: File too large"), std::string::npos) << testutil::Tail(p.output);
  EXPECT_EQ(EndFiles(r), earlier);
  EXPECT_EQ(r.Status(), "failed\nexit status 18");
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
// A write that fails costs only the file it failed on. The file size limit of the process is lowered while
// a two-day run of the example stands at a Ctrl-C menu of its first day, below the size one file reaches: a
// control-point file of the soil columns (its buffered rows fail at the end of the run; the stacks of the
// end state are not written), or the stacks of the end state (which fail in the last step). Every other
// table holds the rows of every step the run finished, the failed file its whole rows only, and the earlier
// run's end state stays byte for byte. One failing table of the soil columns left their other 21 tables
// without a row (its model stopped flushing at it), the tables were written while the end state's
// temporaries still filled the disk, and special output wrote the row of the step the run stopped in.
TEST(EndState, AWriteThatFailsCostsOnlyItsFile) {
  using namespace endstate;
  // The tables of the run hold the first two days of those of the whole example.
  const auto& example = testutil::ExampleRunOn(1).outputs;
  const size_t exampleSteps = testutil::Lines(example.at("temperature.sta")).size() - 3, steps = 48;
  std::map<std::string, std::vector<std::string>> complete;  // the lines of each table of two days
  size_t largestOther = 0;
  for (const auto& [name, text] : example) {
    if (!IsRowTable(name)) continue;
    const auto lines = testutil::Lines(text);
    const size_t head = lines.size() - exampleSteps;
    complete[name].assign(lines.begin(), lines.begin() + ptrdiff_t(head + steps));
    size_t bytes = 0;
    for (const std::string& line : complete[name]) bytes += line.size() + 1;
    if (name != "cp_other.txt") largestOther = std::max(largestOther, bytes);
  }
  size_t cpOther = 0;
  for (const std::string& line : complete["cp_other.txt"]) cpOther += line.size() + 1;
  ASSERT_GT(cpOther, largestOther + 2);
  const std::map<std::string, std::string> earlier = EndFiles(example);
  struct Case {
    const char* label;
    bool stacks;   // the stacks of the end state are written
    rlim_t limit;  // bytes, below the stacks' 41696
    const char* failing;
    size_t rowsMissing;  // the steps the tables miss
  };
  const Case cases[] = {
      {"a control-point file of the soil columns", false, rlim_t((cpOther + largestOther) / 2), "cp_other.txt", 0},
      {"the stacks of the end state", true, 32768, "theta.stk", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    std::istringstream in(EndingOnDay(r.Control(), 2));
    std::string control;
    for (std::string line; std::getline(in, line);) {
      if (!c.stacks && line.starts_with("3 ") && line.find("rite") != std::string::npos) line[0] = '0';
      if (const size_t at = line.find("gridcode = 3"); !c.stacks && at != std::string::npos) line[at + 11] = '0';
      control += line + "\n";
    }
    r.WriteControl("basin.ctl", control);
    for (const auto& [name, bytes] : earlier) testutil::WriteFile(r.Output(name), bytes);
    // Only FATAL entries: the diagnostics file stays below the limit.
    const testutil::ProcessResult p =
        // Held in its Ctrl-C menu (the run stands still, however busy the machine is) while its file size
        // limit is lowered, then continued ("0").
        testutil::RunThroughMenu(
            TAVRELRZO, {"basin.ctl", "-diaglevel:FATAL"}, r.dir.path(), "temperature 1.6.2005 23. h",
            "choose one of the above options",
            std::function<void(pid_t)>([&](pid_t pid) {
              const struct rlimit limit{c.limit, c.limit};
              EXPECT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
            }),
            "0\n");
    EXPECT_EQ(p.exitCode, 18) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find("The run failed: write error examples/basin/output/" + std::string(c.failing) +
                            ": File too large\n"),
              std::string::npos)
        << testutil::Tail(p.output);
    EXPECT_EQ(r.Status(), "failed\nexit status 18");
    EXPECT_EQ(EndFiles(r), earlier);
    EXPECT_TRUE(Temporaries(r).empty());
    for (const auto& [name, lines] : complete) {
      SCOPED_TRACE(name);
      // The head rows (one in a control-point file, three in the others), then a row per step.
      const size_t rows = name == c.failing ? 0 : steps - c.rowsMissing;
      std::string expected;
      for (size_t k = 0; k < lines.size() - steps + rows; ++k) expected += lines[k] + "\n";
      EXPECT_EQ(testutil::ReadFile(r.Output(name)), expected);
    }
  }
}

// A Ctrl-C at any moment of the end of a run ends it normally, with 130 and its end state whole, as soon as
// the last step has begun to write the end state; before that its menu ends the run as "cancel now" (98,
// nobody can answer), and the end state of an earlier run stays as it was. Swept over a run of one step at
// 23 h, whose console shows when the Ctrl-C came (the handler's line) and when the step had written its
// first grid of the end state (the progress line of the radiation correction comes after it); its soil
// sub-steps, whose loop showed the menu, fill much of the run after the set-up. A Ctrl-C there ended the
// run with 98, without its end state and the rows of its last step.
TEST(EndState, ACtrlCAtAnyMomentOfTheEndEndsTheRunWithItsEndStateWhole) {
  using namespace endstate;
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
#ifdef __SANITIZE_ADDRESS__
  const char* substeps = "40";
  const int moments = 6;
#else
  const char* substeps = "150";
  const int moments = 8;
#endif
  const std::string oneDay =
      Replace(EndingOnDay(r.Control(), 1), "[soil_surface_groundwater_substeps]\n1\n",
              std::string("[soil_surface_groundwater_substeps]\n") + substeps + "\n");
  // The earlier run: the last two steps of the day, so that its end state differs.
  r.WriteControl("basin.ctl", Replace(oneDay, "0     start hour\n", "22    start hour\n"));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const auto earlier = EndFiles(r);
  r.WriteControl("basin.ctl", Replace(oneDay, "0     start hour\n", "23    start hour\n"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(testutil::LaunchProgram(TAVRELRZO, {"basin.ctl"}, r.dir.path(), {}), 0)
      << testutil::ReadFile(r.dir.file("console.txt"));
  const double millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const auto complete = EndFiles(r);
  ASSERT_NE(earlier, complete);
  const std::string endBegun = "radiation_correction 1.6.2005 23. h";
  // From the set-up's end (about a third of the run) to past the run's end, whatever the build and the
  // machine's load: the moments only decide how many runs the Ctrl-C meets in the end.
  int inTheEnd = 0;
  for (int k = 0; k < moments; ++k) {
    const int at = int(millis * (0.3 + 0.75 * k / (moments - 1)));
    SCOPED_TRACE("Ctrl-C at " + std::to_string(at) + " ms");
    for (const auto& [name, bytes] : earlier) testutil::WriteFile(r.Output(name), bytes);
    const int status = testutil::LaunchProgram(TAVRELRZO, {"basin.ctl"}, r.dir.path(), {SIGINT, at, 0, 0});
    const std::string console = testutil::ReadFile(r.dir.file("console.txt"));
    const size_t begun = console.find(endBegun), pressed = console.find("Cntr-C pressed!");
    const bool duringTheEnd = begun != std::string::npos && pressed != std::string::npos && pressed > begun;
    inTheEnd += duringTheEnd ? 1 : 0;
    EXPECT_TRUE(r.WellFormed());
    EXPECT_TRUE(Temporaries(r).empty());
    if (status == 98) {
      EXPECT_FALSE(duringTheEnd) << testutil::Tail(console);
      EXPECT_EQ(r.Status(), "cancelled\nexit status 98");
      EXPECT_EQ(EndFiles(r), earlier);
    } else {
      EXPECT_TRUE(status == 130 || status == 0) << status << testutil::Tail(console);
      EXPECT_EQ(r.Status(), "finished\nexit status " + std::to_string(status));
      EXPECT_EQ(EndFiles(r), complete);
    }
  }
  RecordProperty("CtrlCDuringTheEnd", inTheEnd);
}
