// How a run of tavrelrzo ends when it does not end normally, as a user and a batch system meet it: the rows
// of the steps it computed are written, its output folder says how it ended, a second run never writes
// into a folder a running one holds, and every end has its own status and entry.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "examplecopy.h"
#include "longrun.h"
#include "process.h"
#include "sharedrun.h"
#include "signalsweep.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::ProcessResult;
using testutil::Tail;

namespace {

struct Basin : testutil::ExampleCopy {
  Basin() : ExampleCopy(TAVRELRZO, "basin.ctl") {}
  ProcessResult RunWith(const std::vector<std::string>& environment = {}) const {
    return testutil::RunProcess(program, {control}, dir.path(), "", "", 1, nullptr, SIGINT, environment);
  }
  void Replace(const std::string& file, const std::string& from, const std::string& to) const {
    std::string text = testutil::ReadFile(dir.file(file));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    testutil::WriteFile(dir.file(file), text);
  }
  // Every file of the output folder by name, with its content.
  std::map<std::string, std::string> Outputs() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir.file("output")))
      files[e.path().filename().string()] = testutil::ReadFile(e.path().string());
    return files;
  }
};

// The statistics tables and the special output: the files written row by row during a run.
bool IsTable(const std::string& name) {
  return name.size() > 4 && (name.compare(name.size() - 4, 4, ".sta") == 0 || name == "points.txt");
}

// The outputs of one complete run of the example, to compare with.
const std::map<std::string, std::string>& CompleteRun() {
  const testutil::SharedExampleRun& run = testutil::ExampleRunOn(1);
  EXPECT_EQ(run.result.exitCode, 0) << Tail(run.result.output);
  EXPECT_EQ(run.copy.Status(), "finished\nexit status 0");
  return run.outputs;
}

// Holds the lock of a folder as a running run does.
struct FolderLock {
  int fd;
  explicit FolderLock(const std::string& lockFile) : fd(::open(lockFile.c_str(), O_RDWR | O_CREAT, 0666)) {}
  bool Take() const { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A run that ends with a FATAL entry after some steps keeps the rows of every step before it (they were
// held in memory to the end of the run and lost: the tables had their head rows only), and its status file
// says "failed" with the exit status. Data that end before the end of the run are such an end (the run
// ended with 0, without its end state, and a chain of warm starts went on from older state files).
TEST(EarlyEnd, FailedRunKeepsTheRowsOfEveryFinishedStep) {
  struct Case {
    const char* what;
    std::function<void(Basin&)> change;
    int status;
    const char* text;
    bool allSteps;  // the failure comes after the last step
  };
  const Case cases[] = {
      {"a station row missing",
       [](Basin& b) { b.Replace("meteo/wind_speed.txt", "2005\t6\t3\t12\t4.6\t4.9\t4.3\t3.9\t4.1\n", ""); }, 52,
       "wind_speed", false},
      {"data ending before the end of the run",
       [](Basin& b) { b.Replace("basin.ctl", "5     end day", "6     end day"); }, 51,
       "the data of the meteorological inputs end with the step of 5.6.2005 23 h, before the end of the run "
       "(6.6.2005 23 h in [model_time]): the outputs of the end of the run and its end state are written only in "
       "the step dated with the end of the run",
       true},
  };
  const auto& complete = CompleteRun();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Basin b;
    c.change(b);
    const ProcessResult p = b.RunWith();
    EXPECT_EQ(p.exitCode, c.status) << Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << Tail(p.output);
    EXPECT_EQ(b.Status(), "failed\nexit status " + std::to_string(c.status));
    EXPECT_TRUE(b.WellFormed());
    const auto outputs = b.Outputs();
    int tables = 0;
    for (const auto& [name, text] : complete) {
      if (!IsTable(name)) continue;
      ++tables;
      SCOPED_TRACE(name);
      ASSERT_TRUE(outputs.count(name));
      const std::string& early = outputs.at(name);
      // The rows of the complete run, as far as the run came, and more than the head rows.
      EXPECT_EQ(text.compare(0, early.size(), early), 0);
      EXPECT_GT(testutil::Lines(early).size(), 3u + 40u);
      if (c.allSteps && name != "routed.sta") {
        EXPECT_EQ(early, text);  // routing adds its fit at the end
      }
    }
    EXPECT_GT(tables, 30);
    // The end state is not written: nothing looks like the end of a run that did not end.
    EXPECT_FALSE(outputs.count("theta.stk"));
  }
}

// Rows written at the end of every step (TAVREL_FLUSH_SECONDS=0) give the same files as rows written at the
// end of the run.
TEST(EarlyEnd, RowsWrittenEveryStepGiveTheSameFiles) {
  Basin b;
  const ProcessResult p = b.RunWith({"TAVREL_FLUSH_SECONDS=0"});
  ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
  auto outputs = b.Outputs();
  auto complete = CompleteRun();
  // The status files differ in their process and times only.
  EXPECT_EQ(outputs["Tavrel_Run.status"].substr(0, 23), "finished\nexit status 0\n");
  outputs.erase("Tavrel_Run.status");
  complete.erase("Tavrel_Run.status");
  EXPECT_EQ(outputs, complete);
}

// SIGTERM (a batch system ending a job) and SIGHUP (a closed terminal) end the run as "cancel now" does:
// with a FATAL entry, a closed diagnostics file, the rows of its steps, "cancelled" in its status file and
// the status of the signal. They ended the process without an entry and left the tables with their heads.
TEST(EarlyEnd, TerminationSignalsEndTheRunAsCancelNow) {
  const std::pair<int, const char*> cases[] = {{SIGTERM, "SIGTERM (signal 15)"}, {SIGHUP, "SIGHUP (signal 1)"}};
  for (const auto& [signal, name] : cases) {
    SCOPED_TRACE(name);
    Basin b;
    testutil::MakeLongRun(b.dir.path());
    const ProcessResult p =
        testutil::RunProcess(TAVRELRZO, {"long.ctl"}, b.dir.path(), "", "temperature 1.6.2005 5. h", 1, nullptr, signal);
    EXPECT_EQ(p.exitCode, 128 + signal) << Tail(p.output);
    EXPECT_NE(p.output.find(std::string("the run was stopped by ") + name +
                            ": it ends as with \"cancel now\", its tables written up to the last finished step\n"),
              std::string::npos)
        << Tail(p.output);
    EXPECT_TRUE(b.WellFormed());
    EXPECT_EQ(b.Status(), "cancelled\nexit status " + std::to_string(128 + signal));
    // The steps before the one of the progress line were whole.
    EXPECT_GE(testutil::Lines(testutil::ReadFile(b.dir.file("output/temperature.sta"))).size(), 3u + 5u);
  }
}

namespace {

// The example driven by a temperature series that lasts far longer than a sweep: every run of it is ended
// by its signal, at a moment between the program's start and a step some two seconds on.
struct SweptBasin : testutil::ExampleCopy {
  SweptBasin() : ExampleCopy(TAVRELRZO, "basin.ctl") {}
};
void MakeSweptRun(SweptBasin& b) {
  testutil::MakeLongRun(b.dir.path(), "basin.ctl", testutil::kSectionsBeyondTemperature, 20000);
}

}  // namespace

// A stop signal at any moment from the program's start ends the run as "cancel now" does: before and
// during the restart that chooses the wait policy, in the set-up, in a step. A Ctrl-C in the set-up ended
// the process with 130 and left "running" and a cut diagnostics file, and one at 0.2 s was lost (readers
// and writers set SIGINT to be ignored). Every 50 ms of the first two seconds (the first second under the
// sanitizers) for SIGINT and SIGTERM, and SIGHUP at a few moments; three copies run at once.
TEST(EarlyEnd, CtrlCAtAnyMomentEndsTheRunAsCancelNow) {
  const auto moments = testutil::SweepMoments({SIGINT}, testutil::kSweepStepMillis, testutil::kSweepLastMillis, {}, {});
  testutil::ExpectEveryRunCancelled(
      testutil::RunSweep<SweptBasin>(moments, 3, TAVRELRZO, {"long.ctl"}, "output/Tavrel_Run.status", MakeSweptRun));
}

TEST(EarlyEnd, TerminationSignalAtAnyMomentEndsTheRunAsCancelNow) {
  const auto moments = testutil::SweepMoments({SIGTERM}, testutil::kSweepStepMillis, testutil::kSweepLastMillis, {SIGHUP}, {0, 20, 700, 1400});
  testutil::ExpectEveryRunCancelled(
      testutil::RunSweep<SweptBasin>(moments, 3, TAVRELRZO, {"long.ctl"}, "output/Tavrel_Run.status", MakeSweptRun));
}

// Standard streams closed at the start are opened on /dev/null before any file (the console's lines landed
// inside Tavrel_Diag.xml, the first file opened), and a stop signal the program was started with ignored
// (nohup) passes the run by: both runs write what a plain one writes.
TEST(EarlyEnd, ClosedStreamsAndAnIgnoredHangupLeaveTheRunAsItIs) {
  Basin b;
  b.WriteControl("oneday.ctl", b.Replaced("23    end hour\n5     end day", "23    end hour\n1     end day"));
  testutil::ExpectSameRunAsAPlainOne(b, "oneday.ctl",
                                     testutil::kClosedStreamsAndAnIgnoredHangup);
}

// A run killed outright leaves "running" in its status file and its output folder free for the next run;
// the rows it wrote as it went stay.
TEST(EarlyEnd, KilledRunLeavesItsFolderFree) {
  Basin b;
  testutil::MakeLongRun(b.dir.path());
  const ProcessResult p = testutil::RunProcess(TAVRELRZO, {"long.ctl"}, b.dir.path(), "", "temperature 2.6.2005 5. h",
                                               1, nullptr, SIGKILL, {"TAVREL_FLUSH_SECONDS=0"});
  EXPECT_EQ(p.exitCode, 128 + SIGKILL);
  EXPECT_EQ(testutil::ReadFile(b.dir.file("output/Tavrel_Run.status")).rfind("running\n", 0), 0u);
  EXPECT_TRUE(FolderLock(b.dir.file("output/Tavrel_Run.lock")).Take());
  EXPECT_GE(testutil::Lines(testutil::ReadFile(b.dir.file("output/temperature.sta"))).size(), 3u + 24u);
}

// A run into an output folder that another run holds is refused with its own code before it writes anything
// there (two runs of one control file gave tables with every step twice); once the folder is free it runs.
TEST(EarlyEnd, SecondRunIntoAHeldFolderIsRefused) {
  Basin b;
  {
    FolderLock running(b.dir.file("output/Tavrel_Run.lock"));
    ASSERT_TRUE(running.Take());
    const ProcessResult p = b.RunWith();
    EXPECT_EQ(p.exitCode, 68) << Tail(p.output);
    EXPECT_NE(p.output.find("the output folder of basin.ctl is held by another run (its lock file "
                            "examples/basin/output/Tavrel_Run.lock is locked)"),
              std::string::npos)
        << Tail(p.output);
    EXPECT_TRUE(b.WellFormed());
    EXPECT_EQ(b.Outputs().size(), 1u);  // the lock file alone
  }
  const ProcessResult p = b.RunWith();
  EXPECT_EQ(p.exitCode, 0) << Tail(p.output);
  EXPECT_EQ(b.Status(), "finished\nexit status 0");
}

// Runs started in one working directory keep their own records. A second run of the same control file,
// refused because the first holds the output folder, must neither empty the first run's Tavrel_Diag.xml
// (NUL bytes, two closing tags) nor lose its own FATAL entry when the first writes on: it writes its own
// file, named with its process number, while the first run's file and module log stay whole.
TEST(EarlyEnd, RunsOfOneWorkingDirectoryKeepTheirOwnRecords) {
  Basin b;
  testutil::MakeLongRun(b.dir.path());
  std::atomic<int> firstPid{0};
  ProcessResult first;
  std::thread running([&] {
    first = testutil::RunProcess(TAVRELRZO, {"long.ctl"}, b.dir.path(), "", "", 1, &firstPid);
  });
  // Until the first run holds its output folder (a bound only against a run that never gets there).
  const std::string status = b.dir.file("output/Tavrel_Run.status");
  for (int i = 0; i < 60000 && testutil::ReadFile(status).rfind("running\n", 0) != 0; ++i) ::usleep(10000);
  const std::string moduleLog = testutil::ReadFile(b.dir.file("modell_0.log"));

  std::atomic<int> secondPid{0};
  const ProcessResult second = testutil::RunProcess(TAVRELRZO, {"long.ctl"}, b.dir.path(), "", "", 1, &secondPid);
  ::kill(firstPid.load(), SIGTERM);
  running.join();

  EXPECT_EQ(second.exitCode, 68) << Tail(second.output);
  EXPECT_EQ(first.exitCode, 128 + SIGTERM) << Tail(first.output);
  EXPECT_EQ(b.Status(), "cancelled\nexit status 143");
  const std::string own = "Tavrel_Diag_" + std::to_string(secondPid.load()) + ".xml";
  const std::string firstXml = testutil::ReadFile(b.dir.file("Tavrel_Diag.xml"));
  const std::string secondXml = testutil::ReadFile(b.dir.file(own));
  EXPECT_TRUE(b.WellFormed());
  EXPECT_TRUE(b.WellFormed(own));
  EXPECT_NE(firstXml.find("<line level=\"0\" description= \"the run was stopped by SIGTERM"), std::string::npos);
  EXPECT_EQ(firstXml.find("is held by another run"), std::string::npos);
  EXPECT_NE(secondXml.find("<line level=\"2\" description= \"the diagnostics file Tavrel_Diag.xml is held by another "
                           "run that is still writing it (in the same working directory): the entries of this "
                           "process are written to " + own),
            std::string::npos)
      << secondXml;
  EXPECT_NE(secondXml.find("<line level=\"0\" description= \"the output folder of long.ctl is held by another run"),
            std::string::npos)
      << secondXml;
  EXPECT_EQ(testutil::ReadFile(b.dir.file("modell_0.log")).rfind(moduleLog, 0), 0u);
}

// Outputs that cannot take what is written end the run with a write error and an entry instead of a
// silent end: standard output closed by its reader (SIGPIPE ended the process), a file beyond the file
// size limit (SIGXFSZ ended it); a diagnostics file that takes nothing is a failure (the run ended with 0).
TEST(EarlyEnd, OutputsThatCannotBeWrittenEndTheRun) {
  struct Case {
    const char* what;
    const char* script;  // bash, with the program as $0
    int status;
    const char* entry;  // in the diagnostics file, or on the console when it is lost
    bool diagnosticsLost;
  };
  const Case cases[] = {
      {"standard output closed", "\"$0\" basin.ctl | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}", 18,
       "write error on standard output (the console): its reader has gone or its file cannot take more", false},
      {"file size limit", "ulimit -f 32; exec \"$0\" basin.ctl -diaglevel:FATAL >/dev/null", 18, "write error ",
       false},
      {"diagnostics file full", "exec \"$0\" basin.ctl -diagfile:/dev/full", 237,
       "the diagnostics file /dev/full cannot be written (disk full or a write error): its entries are lost\n"
       "Program aborted with exit code 321 (exit status 237)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Basin b;
    const ProcessResult p = testutil::RunProcess("/bin/bash", {"-c", c.script, TAVRELRZO}, b.dir.path());
    EXPECT_EQ(p.exitCode, c.status) << Tail(p.output);
    if (c.diagnosticsLost) {
      EXPECT_NE(p.output.find(c.entry), std::string::npos) << Tail(p.output);
      continue;
    }
    const std::string xml = testutil::ReadFile(b.dir.file("Tavrel_Diag.xml"));
    EXPECT_NE(xml.find(std::string("<line level=\"0\" description= \"") + c.entry), std::string::npos) << Tail(xml);
    EXPECT_TRUE(b.WellFormed());
    EXPECT_EQ(b.Status(), "failed\nexit status 18");
  }
}
