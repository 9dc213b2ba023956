// The files and folders of a run, through the program: a FIFO, a folder or a device named as an input or
// an output ends the run at set-up with 103 and never holds it in open; the status file says how a run
// refused in a folder that takes no new file ended; an output in a folder another run holds is refused,
// naming that run; the output folder renamed, replaced or swapped while the run goes on is never written
// through; a control file's path runs as long as the system takes it and stays on its line of the status
// file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "filesnapshot.h"
#include "framework/folderlock.h"
#include "process.h"
#include "readonly.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// The example run over its first step only: it writes every file of a run.
std::string OneStep(const testutil::ExampleCopy& r) {
  return r.Replaced("23    end hour\n5     end day", "0     end hour\n1     end day");
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The example over its first day, with a line of progress at every step ("radiation_correction 1.6.2005 11.
// h" once the step of 11 h is done), at which a test holds the run in its Ctrl-C menu at the next step.
std::string OneDayHourByHour(const testutil::ExampleCopy& r) {
  std::string text = Replace(r.Control(), "24        report interval of progress lines in hours",
                             "1         report interval of progress lines in hours");
  testutil::EndExampleAfterDay(text, 1);
  return text;
}

}  // namespace

TEST(RunFolders, AFifoAFolderOrADeviceEndsTheRunAtSetUp) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string oneStep = OneStep(r);
  for (const std::string& fifo : {r.dir.file("meteo/t.fifo"), r.Output("t.fifo"), r.dir.file("d.fifo")})
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << fifo;
  fs::create_directory(r.Output("dir.sta"));
  const std::string station = "../meteo/temperature.txt", table = "etp.sta 2001";
  const std::string etp = " (the statistics table \"pot_transpiration0(Penman/Monteith)__submodel:evapotranspiration\") is ";
  const std::string rule = ": a run reads and writes regular files only (and /dev/null); name a regular file";
  struct Change {
    std::string label, from, to, option;
    int status;
    std::string text;
  };
  const Change cases[] = {
      {"a station file nobody writes", station, "../meteo/t.fifo", "", 103,
       "the file examples/basin/grids/../meteo/t.fifo (a station file) is a FIFO" + rule},
      {"a station file that is a device", station, "/dev/zero", "", 103,
       "the file /dev/zero (a station file) is a device" + rule},
      {"a grid that is a folder", "soil.asc    soil_types", "../meteo    soil_types", "", 103,
       "the file examples/basin/grids/../meteo (a grid read by defaults) is a folder" + rule},
      {"a table nobody reads", table, "t.fifo 2001", "", 103, "the file examples/basin/output/t.fifo" + etp + "a FIFO"},
      {"a table that is a folder", table, "dir.sta 2001", "", 103,
       "the file examples/basin/output/dir.sta" + etp + "a folder"},
      {"a table on a device", table, "/dev/full 2001", "", 103, "the file /dev/full" + etp + "a device"},
      {"a table on /dev/null", table, "/dev/null 2001", "", 0, "o.k."},
      {"a diagnostics file nobody reads", "", "", "-diagfile:d.fifo", 0,
       "WARNING: the diagnostics file d.fifo (a FIFO that no process reads) cannot be created"},
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.label);
    r.WriteControl("basin.ctl", c.from.empty() ? oneStep : Replace(oneStep, c.from, c.to));
    std::vector<std::string> args{"basin.ctl"};
    if (!c.option.empty()) args.push_back(c.option);
    const testutil::ProcessResult p = r.Run(args);
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << testutil::Tail(p.output);
    EXPECT_EQ(r.Status(), c.status == 0 ? "finished\nexit status 0" : "failed\nexit status " + std::to_string(c.status));
  }
  // The table's vegetation layers went to /dev/null with it: nothing was made in /dev (nor its lock, which
  // two runs at once would have fought over).
  EXPECT_FALSE(std::filesystem::exists("/dev/null_Layer_1"));
}

// A folder the run must make new files in and cannot (read-only: the output folder, whose files the user
// still owns, or a folder a new table goes into) ends the run at set-up with 65, before anything is
// written: every file of the earlier run stays byte for byte, and its status file says "failed" (written
// in place) instead of the earlier run's "finished". A diagnostics file named like the status file or the
// lock is refused before either is written, and the status file, one of its two uses, stays as it was.
TEST(RunFolders, TheStatusFileSaysHowARefusedRunEnded) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string oneStep = OneStep(r);
  struct Refusal {
    std::string label;
    std::string readOnly;  // a folder of the copy made read-only
    bool lockGone;
    std::string option, newTable;
    int status;
    std::string text;
    bool statusKept;  // the earlier run's end stays
  };
  const Refusal cases[] = {
      {"diagnostics into the status file", "", false, "-diagfile:examples/basin/output/Tavrel_Run.status", "", 103,
       "the file examples/basin/output/Tavrel_Run.status would be both the diagnostics file and the status file of "
       "the run",
       true},
      {"diagnostics into the lock", "", false, "-diagfile:examples/basin/output/Tavrel_Run.lock", "", 103,
       "would be both the diagnostics file and the lock of the output folder", true},
      {"a read-only output folder", "output", false, "", "", 65,
       "the output folder examples/basin/output/ takes no new file (Permission denied): a run makes its status file, "
       "the files of its end state and its new tables there",
       false},
      {"a new table in a read-only folder", "other", false, "", "../other/etpnew.sta", 65,
       "the folder examples/basin/output/../other takes no new file (Permission denied), but the run makes new "
       "files there (the statistics table",
       false},
      {"no lock in a read-only folder", "output", true, "", "", 65,
       "the lock file examples/basin/output/Tavrel_Run.lock of the output folder cannot be created (Permission "
       "denied)",
       false},
  };
  fs::create_directory(r.dir.file("other"));
  r.WriteControl("basin.ctl", oneStep);
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    r.WriteControl("basin.ctl", oneStep);
    const std::string earlier = testutil::ReadFile(r.Output("Tavrel_Run.status"));
    if (!c.newTable.empty()) r.WriteControl("basin.ctl", Replace(oneStep, "etp.sta 2001", c.newTable + " 2001"));
    if (c.lockGone) fs::remove(r.Output("Tavrel_Run.lock"));
    const auto before = testutil::Snapshot(r.dir.path());
    const std::string folder = r.dir.file(c.readOnly);
    if (!c.readOnly.empty()) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
    std::vector<std::string> args{"basin.ctl"};
    if (!c.option.empty()) args.push_back(c.option);
    const testutil::ProcessResult p =
        testutil::RunProcess(r.program, args, r.dir.path(), "", "", 1, nullptr, SIGINT, {},
                             c.readOnly.empty() ? std::function<void()>() : testutil::PermissionsCountInChild);
    if (!c.readOnly.empty()) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    if (p.exitCode == testutil::kPermissionsIgnored)
      GTEST_SKIP() << "run as root, and the capability that lets root write into a read-only folder could not be "
                      "dropped: a read-only folder cannot be made here";
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << testutil::Tail(p.output);
    testutil::ExpectSameFiles(before, testutil::Snapshot(r.dir.path()));
    if (c.statusKept) EXPECT_EQ(testutil::ReadFile(r.Output("Tavrel_Run.status")), earlier);
    else EXPECT_EQ(r.Status(), "failed\nexit status " + std::to_string(c.status));
  }
}

// A folder the run would make files in only late in the run and that does not exist ends the set-up with 65,
// before the first step, naming the folder and the file: the end state's (the state file of either program,
// a stack and a grid of the end of the run), the folder of grids named by their dates (the sums of each
// month), the notify file and the exchange grids and tables of a coupled run, and the folder of the coupled
// model's semaphore file, which the run waits for and removes. They were found only when written: the state file after all the steps, the
// notify file at the end of the first interval; the run waited for ever for a semaphore there. Every file of
// the earlier run stays as it was (nothing is computed), and its status file says how the refused run ended.
TEST(RunFolders, AFolderThatDoesNotExistEndsTheSetUp) {
  // A coupled run exchanges its semaphore and notify files and the grids and tables a case gives.
  const auto coupling = [](const std::string& semaphore, const std::string& notify, const std::string& grids,
                           const std::string& tables) {
    return "\n[ExternalCoupling]\n1       coupling mode\n" + semaphore +
           "   semaphore file\n100     wait interval\nD       each day\n60      the other model's step\n"
           "0       grids to read\n" +
           (grids.empty() ? "0" : grids) + "\n" + (tables.empty() ? "0" : tables) + "\n" + notify +
           "   notify file\ndone           its content\n";
  };
  struct Case {
    const char* label;
    const char* program;
    const char* control;
    std::string from, to;           // a change of the control file
    std::string semaphore, notify;  // a coupled run's files, when it is one
    std::string folder, file;       // the folder the entry names, and the file it names after it
    std::string grids = {}, tables = {};  // the exchange grids and tables a coupled run writes (count, entries)
  };
  const std::string missing = " does not exist (No such file or directory), but ";
  const Case cases[] = {
      {"the state file", TAVRELRZO, "basin.ctl", "storage.ftz     name", "nope/storage.ftz     name", "", "",
       "examples/basin/output/nope", "examples/basin/output/nope/storage.ftz"},
      {"a stack of the end of the run", TAVRELRZO, "basin.ctl", "theta.stk       water", "nope/theta.stk       water",
       "", "", "examples/basin/output/nope", "examples/basin/output/nope/theta.stk)"},
      {"a grid of the end of the run", TAVRELRZO, "basin.ctl", "si.bin interception storage grid\n3",
       "nope/si.bin interception storage grid\n3", "", "", "examples/basin/output/nope",
       "examples/basin/output/nope/si.bin)"},
      {"grids named by their dates", TAVRELRZO, "basin.ctl", "si.bin interception storage grid\n3",
       "nope/si.bin interception storage grid\n30", "", "", "examples/basin/output/nope",
       "(the sums of each month of the grid \"interception_storage0\": examples/basin/output/nope/si"},
      {"the state file of tavreltkz", TAVRELTKZ, "basin_tkz.ctl", "state_tkz.ftz   storage",
       "nope/state_tkz.ftz   storage", "", "", "examples/basin/output_tkz/nope",
       "examples/basin/output_tkz/nope/state_tkz.ftz"},
      {"the notify file", TAVRELRZO, "basin.ctl", "", "", "exchange.sem", "nope/ready.sem", "nope",
       "the run makes new files there (the notify file for the external model: nope/ready.sem)"},
      {"the folder of the semaphore file", TAVRELRZO, "basin.ctl", "", "", "nope/exchange.sem", "ready.sem", "nope",
       "the external model makes its semaphore file there and the run removes it (the semaphore file of the "
       "external model: nope/exchange.sem)"},
      {"an exchange grid", TAVRELRZO, "basin.ctl", "", "", "exchange.sem", "ready.sem", "examples/basin/output/nope",
       "the run makes the file there at the end of the first coupling interval (the grid \"precipitation\" handed "
       "to the external model (SumTotal_D): examples/basin/output/nope/p.asc)",
       "1\nnope/p.asc precipitation SumTotal_D"},
      {"an exchange table", TAVRELRZO, "basin.ctl", "", "", "exchange.sem", "ready.sem", "nope",
       "the run makes the file there at the end of the first coupling interval (the table of \"total_runoff\" "
       "handed to the external model (Sum): nope/x.txt)",
       "", "1\nnope/x.txt total_runoff Sum"},
  };
  // One copy of the example per program, with the files of an earlier run: a refused run leaves them all.
  std::map<std::string, std::pair<std::unique_ptr<testutil::ExampleCopy>, std::string>> copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto& [copy, oneStep] = copies[c.program];
    if (!copy) {
      copy = std::make_unique<testutil::ExampleCopy>(c.program, c.control);
      oneStep = OneStep(*copy);
      copy->WriteControl(c.control, oneStep);
      ASSERT_EQ(copy->Run({c.control}).exitCode, 0);
    }
    const testutil::ExampleCopy& r = *copy;
    std::string changed = c.from.empty() ? oneStep : Replace(oneStep, c.from, c.to);
    if (!c.notify.empty()) {
      changed += coupling(c.semaphore, c.notify, c.grids, c.tables);
      // Its semaphore is there, so that a run past the set-up would not wait for it.
      testutil::WriteFile(r.dir.file("exchange.sem"), "go\n");
    }
    r.WriteControl(c.control, changed);
    const auto before = testutil::Snapshot(r.dir.path());
    const testutil::ProcessResult p = r.Run({c.control});
    EXPECT_EQ(p.exitCode, 65) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find("the folder " + c.folder + missing), std::string::npos) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.file), std::string::npos) << testutil::Tail(p.output);
    testutil::ExpectSameFiles(before, testutil::Snapshot(r.dir.path()));
    EXPECT_EQ(r.Status(), "failed\nexit status 65");
  }
}

// A run makes its status file as soon as it has read its output folder from the control file (compiled in
// memory), before it writes anything else: whatever ends it after that, the compiled control file that
// cannot be written (a file size limit, a folder that takes no new file), a diagnostics file that takes no
// entry, a section read after [output_interval], the status file says "failed" with the run's exit status,
// and an earlier run's "finished" never stands for it.
TEST(RunFolders, NoEarlierFinishedOutlivesARunThatFailsBeforeItsStatusFile) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string oneStep = OneStep(r);
  std::filesystem::create_directory(r.dir.file("ctl"));
  const std::string temporary = "ctl/basin.ctl.$$$.";  // and the process number
  const auto smallFiles = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    limit.rlim_cur = 8 * 1024;  // the compiled control file takes 23 kB
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  };
  struct Case {
    const char* label;
    std::string option, from, to;
    std::function<void()> inChild;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"a file size limit below the compiled control file", "-diaglevel:FATAL", "", "", smallFiles, 18,
       "write error " + temporary},
      {"a folder of the control file that takes no new file", "", "", "", testutil::PermissionsCountInChild, 28,
       "error opening " + temporary},
      {"a diagnostics file that takes no entry", "-diagfile:/dev/full", "", "", {}, 237,
       "the diagnostics file /dev/full cannot be written (disk full or a write error): its entries are lost"},
      {"a section read after [output_interval]", "", "48.2     latitude", "98.2     latitude", {}, 17,
       "geographic latitude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    r.WriteControl("ctl/basin.ctl", oneStep);
    ASSERT_EQ(r.Run({"ctl/basin.ctl"}).exitCode, 0);
    ASSERT_EQ(r.Status(), "finished\nexit status 0");
    if (!c.from.empty()) r.WriteControl("ctl/basin.ctl", Replace(oneStep, c.from, c.to));
    const bool readOnly = c.status == 28;
    if (readOnly) fs::permissions(r.dir.file("ctl"), fs::perms::owner_write, fs::perm_options::remove);
    std::vector<std::string> args{"ctl/basin.ctl"};
    if (!c.option.empty()) args.push_back(c.option);
    const testutil::ProcessResult p =
        testutil::RunProcess(r.program, args, r.dir.path(), "", "", 1, nullptr, SIGINT, {}, c.inChild);
    if (readOnly) fs::permissions(r.dir.file("ctl"), fs::perms::owner_write, fs::perm_options::add);
    if (p.exitCode == testutil::kPermissionsIgnored) {
      std::cout << "[ SKIPPED  ] " << c.label << ": run as root without the right to give up its capabilities\n";
      continue;
    }
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << testutil::Tail(p.output);
    EXPECT_EQ(r.Status(), "failed\nexit status " + std::to_string(c.status));
  }
}

// The lock and the status file's temporary are the run's own files, made or taken before it has checked
// its other files: a lock that is a symlink to a file of the user's outside the run, or a hard link of a
// grid the run reads, ends the run with 103 naming it, and every file stays byte for byte; a link left under
// the status file's temporary name is passed over (the run takes another name) and stays, with the file it
// leads to, as it was. A lock file that another user's run left (mode 0600) ends the run with 65, saying
// that no process holds it and that it may be removed.
TEST(RunFolders, TheLockAndTheTemporariesAreTheRunsOwn) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  r.WriteControl("basin.ctl", OneStep(r));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const std::string lock = r.Output("Tavrel_Run.lock"), user = r.dir.file("user.txt");
  testutil::WriteFile(user, "a file of the user's\n");
  enum class Standing { LockSymlink, LockHardLink, LockOfAnotherUser, StatusTemporarySymlink };
  struct Case {
    const char* label;
    Standing standing;
    int status;
    std::string text;
  };
  const std::string rule = ": a run takes its lock only in a regular file of its own, never through a link; remove it";
  const Case cases[] = {
      {"a lock that is a symlink to a file of the user's", Standing::LockSymlink, 103,
       "the lock file examples/basin/output/Tavrel_Run.lock of the output folder is a symbolic link" + rule},
      {"a lock that is a hard link of a grid", Standing::LockHardLink, 103,
       "the lock file examples/basin/output/Tavrel_Run.lock of the output folder is a hard link of another file" +
           rule},
      {"a lock file another user's run left", Standing::LockOfAnotherUser, 65,
       "the lock file examples/basin/output/Tavrel_Run.lock of the output folder cannot be opened (Permission "
       "denied): it is the lock file of an earlier run, a file of user "},
      {"a symlink under the status file's temporary name", Standing::StatusTemporarySymlink, 0, "o.k."},
  };
  // The status file's first temporary name, "<name>.<process number>.tmp", made in the child before it
  // starts the program (which keeps its process number).
  const std::string statusPath = r.Output("Tavrel_Run.status");
  const auto linkUnderTemporary = [&] {
    char name[4200];
    std::snprintf(name, sizeof name, "%s.%ld.tmp", statusPath.c_str(), long(::getpid()));
    if (::symlink(user.c_str(), name) != 0) ::_exit(126);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(lock);
    std::function<void()> inChild;
    switch (c.standing) {
      case Standing::LockSymlink: fs::create_symlink(user, lock); break;
      case Standing::LockHardLink: fs::create_hard_link(r.dir.file("grids/soil.asc"), lock); break;
      case Standing::LockOfAnotherUser:
        testutil::WriteFile(lock, "");
        // Another user's file as root; as any other user a file its owner may not open either.
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
        }
        fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        if (::geteuid() != 0) fs::permissions(lock, fs::perms::none);
        inChild = testutil::PermissionsCountInChild;
        break;
      case Standing::StatusTemporarySymlink: inChild = linkUnderTemporary; break;
    }
    const auto before = testutil::Snapshot(r.dir.path());
    const testutil::ProcessResult p =
        testutil::RunProcess(r.program, {"basin.ctl"}, r.dir.path(), "", "", 1, nullptr, SIGINT, {}, inChild);
    if (p.exitCode == testutil::kPermissionsIgnored)
      GTEST_SKIP() << "run as root, and the capabilities that let root open any file could not be given up";
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << testutil::Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(user), "a file of the user's\n");
    if (c.status != 0) {
      testutil::ExpectSameFiles(before, testutil::Snapshot(r.dir.path()));
      EXPECT_EQ(r.Status(), "failed\nexit status " + std::to_string(c.status));
    } else {
      EXPECT_EQ(r.Status(), "finished\nexit status 0");
    }
    if (c.standing == Standing::LockOfAnotherUser) {
      EXPECT_NE(p.output.find("and no process holds it now: no run writes into the folder, and the file may be "
                              "removed"),
                std::string::npos);
    }
    for (const auto& e : fs::directory_iterator(r.Output("")))
      if (e.path().filename().string().ends_with(".tmp")) fs::remove(e.path());
  }
}

// Every lock a run holds is emptied at its end, whichever way it ends: the output folder's and the working
// directory's, which routing's water-level/discharge tables make the run hold. A run that ended early (its
// precipitation data end on the first day: 51 after six steps) left the working directory's lock naming its
// process and control file, as though it still held the folder.
TEST(RunFolders, ARunEmptiesEveryLockItHeldAtItsEnd) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string precipitation = testutil::ReadFile(r.dir.file("meteo/precipitation.txt"));
  std::string firstHours;
  {
    const std::vector<std::string> lines = testutil::Lines(precipitation);
    for (size_t k = 0; k < lines.size() && k < 5 + 6; ++k) firstHours += lines[k] + "\n";
  }
  const struct {
    const char* label;
    const std::string& stations;
    int status;
  } cases[] = {{"a run that finishes", precipitation, 0}, {"a run whose data end early", firstHours, 51}};
  r.WriteControl("basin.ctl", Replace(r.Control(), "23    end hour\n5     end day", "11    end hour\n1     end day"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::WriteFile(r.dir.file("meteo/precipitation.txt"), c.stations);
    const testutil::ProcessResult p = r.Run({"basin.ctl"});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    for (const std::string& lock : {r.Output("Tavrel_Run.lock"), r.dir.file("Tavrel_Run.lock")}) {
      ASSERT_TRUE(fs::exists(lock)) << lock;
      EXPECT_EQ(testutil::ReadFile(lock), "") << lock;
    }
  }
}

// Run B, with an output folder of its own, names a table in the output folder of run A, which is running:
// refused before it writes anything, naming the file, run A and its lock by the folder's real path, for a
// table there and for one still to be made (in the copy examples/basin is a link to the copy itself; the
// lock was named "examples/basin/output_full/../output/Tavrel_Run.lock", or by its absolute path).
TEST(RunFolders, AnOutputInAFolderAnotherRunHoldsIsRefused) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string oneStep = OneStep(r);
  r.WriteControl("basin.ctl", oneStep);
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  const std::string table = testutil::ReadFile(r.Output("qd.sta"));
  const std::string lock = r.Output("Tavrel_Run.lock");
  for (const char* name : {"qd.sta", "qdnew.sta"}) {
    SCOPED_TRACE(name);
    r.WriteControl("b.ctl", Replace(Replace(oneStep, "$set $out = examples/basin/output/",
                                            "$set $out = examples/basin/output_full/"),
                                    "qd.sta 2001", std::string("../output/") + name + " 2001"));
    folderlock::Result running = folderlock::Take(lock, folderlock::RunText("a.ctl"));
    ASSERT_EQ(running.outcome, folderlock::Outcome::Taken);
    const testutil::ProcessResult p = r.Run({"b.ctl"});
    folderlock::Release(running.fd);
    EXPECT_EQ(p.exitCode, 68) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(std::string("the file examples/basin/output_full/../output/") + name +
                            " lies in a folder that another run writes into (the run of a.ctl, process " +
                            std::to_string(::getpid()) + " holds its lock file output/Tavrel_Run.lock)"),
              std::string::npos)
        << testutil::Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(r.Output("qd.sta")), table);
    EXPECT_FALSE(fs::exists(r.Output("qdnew.sta")));
    EXPECT_EQ(testutil::Lines(testutil::ReadFile(r.dir.file("output_full/Tavrel_Run.status")))[0], "failed");
  }
}

// The control file's path reaches every file of the run whole, however long, and a line end in it stays
// on its line of the status file; a path the system refuses ends the run with the system's reason.
TEST(RunFolders, AControlFileIsNamedAsTheSystemAllows) {
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string oneStep = OneStep(r);
  std::string folder = "deep";
  while (folder.size() < 1300) folder += "/" + std::string(200, 'd');
  fs::create_directories(r.dir.file(folder));
  std::string beyond;
  while (beyond.size() < 4200) beyond += "deep/../";
  struct Named {
    std::string label, path;
    int status;
    std::string text, statusLine;
  };
  const Named cases[] = {
      {"a path of more than 1200 characters with a line end", folder + "/a\nb.ctl", 0, "o.k.",
       "control file " + folder + "/a\\nb.ctl"},
      {"a path beyond the system's limit", beyond + "basin.ctl", 28, "basin.ctl (File name too long)", ""},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.status == 0) r.WriteControl(c.path, oneStep);
    const testutil::ProcessResult p = r.Run({c.path});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(c.text), std::string::npos) << testutil::Tail(p.output);
    if (!c.statusLine.empty()) {
      EXPECT_EQ(testutil::Lines(testutil::ReadFile(r.Output("Tavrel_Run.status"))).at(2), c.statusLine);
    }
  }
}

namespace {

// Swaps two folders in one step of the file system, as another process may while a run goes on.
void Exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

}  // namespace

// The output folder renamed away, replaced by a folder of another's, or swapped in one step with a folder
// prepared beforehand (its qg.sta and a control-point file links to a file of the user's) while the run
// goes on: at the first step, in the middle, at the last step and when the end begins (a run that writes
// its rows only at its end, so that its end state is the first file written after the change). Every file
// the run writes later is opened, made and renamed in the folder the set-up claimed, never in what stands
// under its name since: the run ends with 18 naming the folder, the user's file and whatever stands under
// the folder's name stay byte for byte (no table made anew there without its head and earlier rows, no
// status file), and the folder the run took, wherever it is now, says "failed". A swapped folder was
// written through: status 0, the user's file grown by the rows of qg.sta, 62 tables made anew in the other
// folder with their last rows only, the run's own folder left "running".
TEST(RunFolders, AnOutputFolderMovedWhileTheRunGoesOnIsNeverWrittenThrough) {
  enum class Change { Renamed, Replaced, Swapped };
  // The run is held in its Ctrl-C menu before its first step (the set-up is accepted then), or at a step
  // after the one of 11 h; the last step is held so in a run of that step alone (23 h), where it writes its
  // rows at its end, or where the rows wait for the end of the run, so that the end state is written first.
  struct Moment {
    const char* label;
    const char* at;  // the console text after which the run gets its Ctrl-C
    bool rowsEveryStep, lastStepOnly;
  };
  const Moment moments[] = {
      {"at the first step", "end of initialization reached", true, false},
      {"in the middle", "radiation_correction 1.6.2005 11. h", true, false},
      {"at the last step", "end of initialization reached", true, true},
      {"when the end begins", "end of initialization reached", false, true},
  };
  struct Case {
    Change change;
    const Moment& moment;
  };
  const std::vector<Case> all = {
      {Change::Swapped, moments[0]}, {Change::Swapped, moments[1]}, {Change::Swapped, moments[2]},
      {Change::Swapped, moments[3]}, {Change::Renamed, moments[0]}, {Change::Renamed, moments[1]},
      {Change::Renamed, moments[2]}, {Change::Renamed, moments[3]}, {Change::Replaced, moments[0]},
      {Change::Replaced, moments[1]}, {Change::Replaced, moments[2]}, {Change::Replaced, moments[3]},
  };
  // The sanitizers run each case some twenty times slower: there each change once.
  const std::vector<Case> cases = testutil::UnderSanitizers(std::vector<Case>{all[1], all[7], all[10]}, all);
  const char* const words[] = {"was renamed or removed", "was replaced (another folder put under its name)",
                               "was replaced (another folder put under its name)"};
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string oneDay = OneDayHourByHour(r), lastStep = Replace(oneDay, "0     start hour", "23    start hour");
  const std::string output = r.dir.file("output"), other = r.dir.file("other"), moved = r.dir.file("moved");
  const std::string victim = r.dir.file("victim.txt");
  for (const Case& c : cases) {
    const char* change = c.change == Change::Swapped ? "swapped" : c.change == Change::Renamed ? "renamed" : "replaced";
    SCOPED_TRACE(std::string(change) + " " + c.moment.label);
    fs::remove_all(output);
    fs::remove_all(other);
    fs::remove_all(moved);
    fs::create_directory(output);
    r.WriteControl("basin.ctl", c.moment.lastStepOnly ? lastStep : oneDay);
    testutil::WriteFile(victim, "a file of the user's\n");
    // What stands under the folder's name after the change, and where the run's own folder is then.
    std::map<std::string, std::string> standing;
    std::string own = output;
    const testutil::ProcessResult p = testutil::RunThroughMenu(
        r.program, {"basin.ctl"}, r.dir.path(), c.moment.at, "choose one of the above options",
        [&] {
          switch (c.change) {
            case Change::Renamed: fs::rename(output, moved); own = moved; break;
            case Change::Replaced:
              fs::rename(output, moved);
              own = moved;
              fs::create_directory(output);
              fs::create_symlink(victim, output + "/qg.sta");
              break;
            case Change::Swapped:
              fs::create_directory(other);
              fs::create_symlink(victim, other + "/qg.sta");
              fs::create_symlink(victim, other + "/cp_theta.txt");
              Exchange(output, other);
              own = other;
              break;
          }
          if (fs::exists(output)) standing = testutil::Snapshot(output);
        },
        "0\n", c.moment.rowsEveryStep ? std::vector<std::string>{"TAVREL_FLUSH_SECONDS=0"} : std::vector<std::string>{});
    EXPECT_EQ(p.exitCode, 18) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find(": the folder examples/basin/output " + std::string(words[int(c.change)]) +
                            " while the run went on: the run writes only into the folder its set-up claimed"),
              std::string::npos)
        << testutil::Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(victim), "a file of the user's\n");
    if (c.change == Change::Renamed) {
      EXPECT_FALSE(fs::exists(output));
    } else {
      testutil::ExpectSameFiles(standing, testutil::Snapshot(output));
      EXPECT_FALSE(fs::exists(output + "/Tavrel_Run.status"));
    }
    const auto lines = testutil::Lines(testutil::ReadFile(own + "/Tavrel_Run.status"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n" + lines[1], "failed\nexit status 18");
    // Nothing of the end state was put in place, and no temporary of it is left.
    EXPECT_FALSE(fs::exists(own + "/theta.stk"));
    for (const auto& e : fs::directory_iterator(own)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// The output folder moved while the set-up goes on (the run held in its Ctrl-C menu at a stage of the
// set-up: early, and once the set-up's grids are read): swapped in one step with a folder of the user's
// that holds an earlier run's files, put aside for that folder with two plain renames, renamed away, or
// replaced by a folder with a link to a file of the user's. The set-up ends with 65 naming the folder, at
// the first file it claims or makes there afterwards; its lock, its status file and its outputs go only
// into the folder it holds, which says "failed" wherever it is now, and the user's folder and file, and
// whatever stands under the output folder's name, stay byte for byte. A set-up that made its files by the
// folder's name would leave the run's lock in the user's folder after the swap, and end with 65, 103 or 26
// by the moment.
TEST(RunFolders, AnOutputFolderMovedDuringTheSetUpEndsItWith65) {
  enum class Change { Exchanged, PlainMoves, Renamed, Replaced };
  const struct {
    Change change;
    const char* label;
    const char* words;
  } changes[] = {
      {Change::Exchanged, "swapped with the user's folder", "was replaced (another folder put under its name)"},
      {Change::PlainMoves, "put aside for the user's folder", "was replaced (another folder put under its name)"},
      {Change::Renamed, "renamed away", "was renamed or removed"},
      {Change::Replaced, "replaced by a folder with a link", "was replaced (another folder put under its name)"},
  };
  const struct {
    const char* label;
    const char* at;  // the console text after which the run gets its Ctrl-C
  } moments[] = {{"early", "ranking zones from zones.asc"}, {"once the grids are read", "make_Slope_and_Aspect"}};
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  r.WriteControl("basin.ctl", OneStep(r));
  const std::string output = r.dir.file("output"), user = r.dir.file("user"), aside = r.dir.file("aside");
  const std::string victim = r.dir.file("victim.txt");
  // The user's folder: the files of an earlier run, without a lock or a status file of its own.
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  fs::rename(output, user);
  fs::remove(user + "/Tavrel_Run.lock");
  fs::remove(user + "/Tavrel_Run.status");
  for (const auto& change : changes)
    for (const auto& moment : moments) {
      if (testutil::kSanitized && &moment != &moments[0] && change.change != Change::Exchanged) continue;
      SCOPED_TRACE(std::string(change.label) + ", " + moment.label);
      fs::remove_all(output);
      fs::remove_all(aside);
      fs::create_directory(output);
      testutil::WriteFile(victim, "a file of the user's\n");
      const auto users = testutil::Snapshot(user);
      std::string own = output, userNow = user;  // where the run's folder and the user's stand after the change
      std::map<std::string, std::string> standing;  // what stands under the output folder's name then
      const testutil::ProcessResult p = testutil::RunThroughMenu(
          r.program, {"basin.ctl"}, r.dir.path(), moment.at, "choose one of the above options",
          [&] {
            switch (change.change) {
              case Change::Exchanged:
                Exchange(output, user);
                own = user;
                userNow = output;
                break;
              case Change::PlainMoves:
                fs::rename(output, aside);
                fs::rename(user, output);
                own = aside;
                userNow = output;
                break;
              case Change::Renamed:
                fs::rename(output, aside);
                own = aside;
                break;
              case Change::Replaced:
                fs::rename(output, aside);
                own = aside;
                fs::create_directory(output);
                fs::create_symlink(victim, output + "/qb.sta");
                standing = testutil::Snapshot(output);
                break;
            }
          },
          "0\n");
      EXPECT_EQ(p.exitCode, 65) << testutil::Tail(p.output);
      EXPECT_NE(p.output.find(": the folder examples/basin/output " + std::string(change.words) +
                              " while the set-up went on: the run writes only into the folder its set-up claimed"),
                std::string::npos)
          << testutil::Tail(p.output);
      testutil::ExpectSameFiles(users, testutil::Snapshot(userNow));
      EXPECT_EQ(testutil::ReadFile(victim), "a file of the user's\n");
      if (change.change == Change::Replaced) testutil::ExpectSameFiles(standing, testutil::Snapshot(output));
      for (const std::string& folder : {userNow, output}) {
        if (folder == own) continue;
        for (const char* name : {"Tavrel_Run.lock", "Tavrel_Run.status"}) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + name))) << folder << "/" << name;
        }
      }
      const auto lines = testutil::Lines(testutil::ReadFile(own + "/Tavrel_Run.status"));
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0] + "\n" + lines[1], "failed\nexit status 65");
      // Put back for the next case: the user's folder under its name.
      if (userNow != user) {
        fs::rename(userNow, aside + ".user");
        fs::remove_all(own);
        fs::rename(aside + ".user", user);
      }
    }
}

// A batch system reads how a run ended from its status file whenever that can be written at all. Another
// file put under its name while the run goes on (a folder, another process's file renamed onto it, a
// symlink or a hard link of a file of the user's, a FIFO) takes no end: the run ends with 18 instead of 0
// and its console says why, and what stands there stays as it was: a folder would otherwise end the run 0
// "the end." with no status file saying so, and the others would be replaced by "finished".
TEST(RunFolders, AFileReplacingTheStatusFileEndsTheRunSayingWhy) {
  enum class Put { Folder, OtherFile, Symlink, HardLink, Fifo };
  const struct {
    Put put;
    const char* kind;
  } all[] = {{Put::Folder, "a folder"},
             {Put::OtherFile, "another file"},
             {Put::Symlink, "a symbolic link"},
             {Put::HardLink, "another file"},
             {Put::Fifo, "a FIFO"}};
  const auto cases = testutil::UnderSanitizers(std::vector(std::begin(all), std::begin(all) + 2),
                                               std::vector(std::begin(all), std::end(all)));
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  r.WriteControl("basin.ctl", OneDayHourByHour(r));
  const std::string status = r.Output("Tavrel_Run.status"), user = r.dir.file("notes.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(status);
    testutil::WriteFile(user, "a file of the user's\n");
    const testutil::ProcessResult p = testutil::RunThroughMenu(
        r.program, {"basin.ctl"}, r.dir.path(), "radiation_correction 1.6.2005 11. h",
        "choose one of the above options",
        [&] {
          if (c.put != Put::OtherFile) fs::remove(status);
          switch (c.put) {
            case Put::Folder:
              fs::create_directory(status);
              testutil::WriteFile(status + "/inside", "a file of the user's\n");
              break;
            case Put::OtherFile:
              testutil::WriteFile(r.dir.file("other.status"), "another process's status\n");
              fs::rename(r.dir.file("other.status"), status);
              break;
            case Put::Symlink: fs::create_symlink(user, status); break;
            case Put::HardLink: fs::create_hard_link(user, status); break;
            case Put::Fifo: ASSERT_EQ(::mkfifo(status.c_str(), 0666), 0); break;
          }
        },
        "0\n");
    EXPECT_EQ(p.exitCode, 18) << testutil::Tail(p.output);
    EXPECT_NE(p.output.find("\nThe run failed: write error examples/basin/output/Tavrel_Run.status: " +
                            std::string(c.kind) +
                            " put under its name while the run went on: the run cannot write how it ended there"),
              std::string::npos)
        << testutil::Tail(p.output);
    EXPECT_EQ(p.output.find("the end."), std::string::npos) << testutil::Tail(p.output);
    EXPECT_EQ(testutil::ReadFile(user), "a file of the user's\n");
    const fs::file_status what = fs::symlink_status(status);
    switch (c.put) {
      case Put::Folder: EXPECT_EQ(testutil::ReadFile(status + "/inside"), "a file of the user's\n"); break;
      case Put::OtherFile: EXPECT_EQ(testutil::ReadFile(status), "another process's status\n"); break;
      case Put::Symlink: EXPECT_EQ(fs::read_symlink(status), user); break;
      case Put::HardLink: EXPECT_EQ(fs::hard_link_count(user), 2u); break;
      case Put::Fifo: EXPECT_TRUE(fs::is_fifo(what)); break;
    }
  }
}
