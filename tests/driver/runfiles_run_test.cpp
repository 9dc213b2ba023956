// A run owns only its outputs: an output named like an input of the run (the control file, a grid, a
// station file, the state a warm start reads) or like another output of it (its log too), by the same
// name, a symlink or a hard link, ends the run at set-up with 103; and a run refused at set-up, with any
// code, leaves every input and every file of the earlier run in its output folder byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "filesnapshot.h"
#include "testutil.h"
#include "warmstart.h"

namespace {

namespace fs = std::filesystem;

struct Program {
  const char* executable;
  const char* control;
  const char* stateFile;  // in the output folder
  const char* log;        // the program's own log in the working directory
};

const Program kPrograms[] = {{TAVRELRZO, "basin.ctl", "storage.ftz_0", "modell_0.log"},
                             {TAVRELTKZ, "basin_tkz.ctl", "state_tkz.ftz", "modell.log"}};

using testutil::ExpectSameFiles;
using testutil::Snapshot;

struct Case {
  std::string label;
  std::string from, to;             // a change of the control file ("" for none)
  std::string link, linkTarget;     // a link made in the output folder ("" for none), to a path of the copy
  bool hard = false;                // a hard link, else a symlink
  std::vector<std::string> options; // before the control file
  int status;
  std::string text;  // a piece of the output
  bool firstProgramOnly = false;  // a section of tavrelrzo's control file alone
};

// {control}, {output}, {state} and {log} in the texts stand for the program's control file, its output
// folder, its state file and its log.
std::string Fill(std::string text, const Program& p) {
  const std::pair<std::string, std::string> names[] = {{"{control}", p.control},
                                                       {"{output}", testutil::ExampleOutputFolder(p.control)},
                                                       {"{state}", p.stateFile},
                                                       {"{log}", p.log}};
  for (const auto& [key, value] : names)
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// A section that couples the run to another model, whose notify file is `notify`, once over the whole run.
// The other model's semaphore stands ready in the output folder (a case's link): a run that took the
// notify name would run through and fail the case, where it would otherwise wait for ever.
std::string Coupled(const std::string& notify) {
  return "[ExternalCoupling]\n1\n{output}/exchange.sem\n100\nY\n60\n0\n0\n0\n" + notify + "\nready\n\n";
}

}  // namespace

TEST(RunFiles, NoOutputIsAnInputOrAnotherOutputAndARefusedRunLeavesEveryFile) {
  // The first table of the line "etp.sta 2001" is that of the potential transpiration of layer 0.
  const std::string table = "etp.sta 2001";
  const std::string etp = "the statistics table \"pot_transpiration0(Penman/Monteith)__submodel:evapotranspiration\"";
  const Case cases[] = {
      {"table over the control file", table, "../{control} 2001", "", "", false, {}, 103,
       "would be both the control file (named {control} there) and the statistics table"},
      {"table over a grid", table, "../grids/soil.asc 2001", "", "", false, {}, 103,
       "examples/basin/{output}/../grids/soil.asc would be both a grid read by"},
      {"table over a station file", table, "../meteo/temperature.txt 2001", "", "", false, {}, 103,
       "examples/basin/{output}/../meteo/temperature.txt would be both a station file"},
      {"grid over a grid", "si.bin interception storage grid", "../grids/dem.asc interception storage grid", "", "",
       false, {}, 103, "examples/basin/{output}/../grids/dem.asc would be both a grid read by"},
      {"diagnostics file over the control file", "", "", "", "", false, {"-diagfile:{control}"}, 103,
       "the file {control} would be both the diagnostics file and the control file: "},
      {"table through a symlink to a station file", table, "alias.sta 2001", "alias.sta", "meteo/precipitation.txt",
       false, {}, 103, "alias.sta would be both a station file"},
      {"table through a hard link to a grid", table, "hard.sta 2001", "hard.sta", "grids/dem.asc", true, {}, 103,
       "hard.sta would be both a grid read by"},
      {"table over the state file", table, "{state} 2001", "", "", false, {}, 103,
       "{state} would be both " + etp + " and the state file written at the end of the run: "},
      {"table over a grid output", table, "si.bin 2001", "", "", false, {}, 103,
       "si.bin would be both " + etp + " and the grid \"interception_storage0\": "},
      {"table over the program's log", table, "../{log} 2001", "", "", false, {}, 103,
       "the file {log} would be both " + etp + " (named examples/basin/{output}/../{log} there) and the "},
      {"table over the status file", table, "Tavrel_Run.status 2001", "", "", false, {}, 103,
       "Tavrel_Run.status would be both the status file of the run and the statistics table"},
      {"table through a symlink to another table", table, "alias.sta 2001", "alias.sta", "{output}/qg.sta", false,
       {}, 103, "is written by the table \"pot_transpiration0(Penman/Monteith)__submodel:evapotranspiration\" already"},
      {"abstraction table over the control file", "extern abstraction1.txt", "extern ../{control}", "", "", false,
       {}, 103, "would be both the control file (named {control} there) and the table of abstraction 1", true},
      {"control-point file over a table", "cp_theta.txt", "qg.sta", "", "", false, {}, 103,
       "qg.sta would be both the statistics table", true},
      {"reservoir table over a control-point file", "file = reservoir1.txt", "file = cp_gw.txt", "", "", false, {},
       103, "cp_gw.txt would be both the control-point file of groundwater flow and the table of reservoir 1", true},
      {"notify file of the coupling over a grid", "[special_output]", Coupled("grids/soil.asc") + "[special_output]",
       "exchange.sem", "grids/dem.asc", false, {}, 103,
       "the file grids/soil.asc would be both a grid read by defaults (named examples/basin/grids/soil.asc there) "
       "and the notify file for the external model: ",
       true},
      {"notify file of the coupling over a table", "[special_output]", Coupled("{output}/qg.sta") + "[special_output]",
       "exchange.sem", "grids/dem.asc", false, {}, 103,
       "{output}/qg.sta would be both the statistics table \"total runoff [mm per zone] (sum of QB, QI und "
       "QD)_submodel:unsatzon_model\" (named examples/basin/{output}/qg.sta there) and the notify file for the "
       "external model: ",
       true},
      {"routing table with a bad line", "network.sta 2001", "network.sta 20x1", "", "", false, {}, 38,
       "[routing_model]: the line \"network.sta 20x1"},
  };
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.control);
    testutil::ExampleCopy r(p.executable, p.control);
    ASSERT_EQ(r.Run({p.control}).exitCode, 0);
    const std::string original = r.Control();
    const std::string output = r.dir.file(testutil::ExampleOutputFolder(p.control));
    for (const Case& c : cases) {
      if (c.firstProgramOnly && &p != &kPrograms[0]) continue;
      SCOPED_TRACE(c.label);
      if (!c.from.empty()) r.WriteControl(p.control, r.Replaced(Fill(c.from, p), Fill(c.to, p)));
      const std::string link = output + "/" + c.link;
      if (!c.link.empty()) {
        if (c.hard) fs::create_hard_link(r.dir.file(Fill(c.linkTarget, p)), link);
        else fs::create_symlink(r.dir.file(Fill(c.linkTarget, p)), link);
      }
      const auto before = Snapshot(r.dir.path());
      std::vector<std::string> args;
      for (const std::string& o : c.options) args.push_back(Fill(o, p));
      args.push_back(p.control);
      const testutil::ProcessResult result = r.Run(args);
      EXPECT_EQ(result.exitCode, c.status) << testutil::Tail(result.output);
      EXPECT_NE(result.output.find(Fill(c.text, p)), std::string::npos) << testutil::Tail(result.output);
      ExpectSameFiles(before, Snapshot(r.dir.path()));
      EXPECT_EQ(r.Status(), "failed\nexit status " + std::to_string(c.status));
      if (!c.link.empty()) fs::remove(link);
      r.WriteControl(p.control, original);
    }
  }
}

// A folder or a FIFO under the name of the program's log ends the set-up with 103 naming it, and the
// console says nothing else of the log: a WARNING that the run went on without the log's records stood
// before the refusal, the two saying opposite things.
TEST(RunFiles, NoRegularFileUnderTheProgramsLogEndsTheSetUpAndPromisesNoRun) {
  const char* const uses[] = {"the module log", "the log of the soil model"};
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.control);
    testutil::ExampleCopy r(p.executable, p.control);
    const std::string log = r.dir.file(p.log);
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
      if (fifo) ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
      else fs::create_directory(log);
      const auto before = Snapshot(r.dir.path());
      const testutil::ProcessResult result = r.Run({p.control});
      EXPECT_EQ(result.exitCode, 103) << testutil::Tail(result.output);
      const std::string refusal = std::string("The run failed: the file ") + p.log + " (" + uses[&p - kPrograms] + ") is " +
                                  (fifo ? "a FIFO" : "a folder") +
                                  ": a run reads and writes regular files only (and /dev/null); name a regular file";
      EXPECT_NE(result.output.find(refusal), std::string::npos) << testutil::Tail(result.output);
      EXPECT_EQ(result.output.find("WARNING: the log file"), std::string::npos) << testutil::Tail(result.output);
      ExpectSameFiles(before, Snapshot(r.dir.path()));
      fs::remove(log);
    }
  }
}

// A warm start whose output folder is the folder it reads its state from would write its end state over
// the state it started from: refused before anything is written.
TEST(RunFiles, AWarmStartNeverWritesOverTheStateItReads) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.control);
    testutil::ExampleCopy r(p.executable, p.control);
    ASSERT_EQ(r.Run({p.control}).exitCode, 0);
    // The state of that run becomes the start of the next one, read from its own output folder.
    std::string text = r.Control();
    for (const auto& [from, to] : testutil::ExampleStateReading())
      if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    const std::string folder = "examples/basin/" + testutil::ExampleOutputFolder(p.control) + "/";
    const std::string inputs = "InitialStateDirectory = examples/basin/grids/";
    text.replace(text.find(inputs), inputs.size(), "InitialStateDirectory = " + folder);
    for (const auto& e : fs::directory_iterator(r.dir.file("grids")))
      fs::copy(e.path(), r.dir.file(testutil::ExampleOutputFolder(p.control)), fs::copy_options::skip_existing);
    // The TOPMODEL-type program starts from its state file when asked to.
    const std::string tkzRead = "0      read control parameter for storage grids: start from the values above";
    if (const size_t at = text.find(tkzRead); at != std::string::npos) text.replace(at, 1, "1");
    r.WriteControl(p.control, text);
    const auto before = Snapshot(r.dir.path());
    const testutil::ProcessResult result = r.Run({p.control});
    EXPECT_EQ(result.exitCode, 103) << testutil::Tail(result.output);
    EXPECT_NE(result.output.find("would be both the state file written at the end of the run"), std::string::npos)
        << testutil::Tail(result.output);
    ExpectSameFiles(before, Snapshot(r.dir.path()));
  }
}

// A warm start reads the grids kept beside the state file, each optional (a state of an earlier version has
// none). A folder, a FIFO or a device under such a name is no missing grid, which a WARNING would pass over
// (the rules that were running starting anew, 5 and more outputs off): the run ends at set-up with 103
// naming it, as under every input name, and the file stays. A grid that is truly missing keeps its WARNING.
TEST(RunFiles, ASpecialFileUnderAGridBesideTheStateEndsTheWarmStart) {
  enum class Kind { Folder, Fifo, Device, DevNull, Missing };
  struct Case {
    const char* label;
    const Program& program;
    std::string grid;  // beside the state file, in the input folder
    Kind kind;
    std::string text;
  };
  const std::string rule = ": a warm start reads its state from regular files only; move it away";
  const Case cases[] = {
      {"irrigation's running amounts as a folder", kPrograms[0], "storage.ftz_0_irrigation_running", Kind::Folder,
       " (the grid irrigation_running kept beside the storage content file) is a folder" + rule},
      {"the albedo as a folder", kPrograms[0], "storage.ftz_0_albedo", Kind::Folder,
       " (the grid albedo kept beside the storage content file) is a folder" + rule},
      {"the daily sunshine as a FIFO", kPrograms[0], "storage.ftz_0_SSDTemp", Kind::Fifo,
       " (the grid SSDTemp kept beside the storage content file) is a FIFO" + rule},
      {"the albedo as a device", kPrograms[0], "storage.ftz_0_albedo", Kind::Device,
       " (the grid albedo kept beside the storage content file) is a device" + rule},
      {"the albedo as /dev/null", kPrograms[0], "storage.ftz_0_albedo", Kind::DevNull,
       " (the grid albedo kept beside the storage content file) is a device" + rule},
      {"tavreltkz's root zone as a folder", kPrograms[1], "state_tkz.ftz_SBold", Kind::Folder,
       " (the grid SBold kept beside the storage content file) is a folder" + rule},
      {"the albedo missing", kPrograms[0], "storage.ftz_0_albedo", Kind::Missing,
       "WARNING: in snow model: no albedo grid beside the storage content file: "},
  };
  // Per program a copy whose state, of one step, the next step starts from.
  std::map<const Program*, std::unique_ptr<testutil::ScratchDir>> copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Program& p = c.program;
    std::unique_ptr<testutil::ScratchDir>& dir = copies[&p];
    if (!dir) {
      dir = std::make_unique<testutil::ScratchDir>();
      testutil::CopyExampleBasin(dir->path());
      const std::string control = dir->file(p.control);
      ASSERT_TRUE(testutil::SetModelTime(control, {1, 0}, {1, 0}));
      ASSERT_EQ(testutil::RunProcess(p.executable, {p.control}, dir->path()).exitCode, 0);
      testutil::CopyOutputsToGrids(dir->file(testutil::ExampleOutputFolder(p.control)), dir->path());
      testutil::EditFile(control, testutil::ExampleStateReading());
      testutil::EditFile(control, {{"0      read control parameter for storage grids: start from the values above",
                                    "1      read control parameter for storage grids: start from the values above"}});
      ASSERT_TRUE(testutil::SetModelTime(control, {1, 1}, {1, 1}));
    }
    const std::string grid = dir->file("grids/" + c.grid), kept = grid + ".kept";
    ASSERT_TRUE(fs::exists(grid));
    fs::rename(grid, kept);
    switch (c.kind) {
      case Kind::Folder: fs::create_directory(grid); break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(grid.c_str(), 0666), 0); break;
      case Kind::Device: fs::create_symlink("/dev/zero", grid); break;
      case Kind::DevNull: fs::create_symlink("/dev/null", grid); break;
      case Kind::Missing: break;
    }
    const testutil::ProcessResult result = testutil::RunProcess(p.executable, {p.control}, dir->path());
    const bool refused = c.kind != Kind::Missing;
    EXPECT_EQ(result.exitCode, refused ? 103 : 0) << testutil::Tail(result.output);
    const std::string shown = "examples/basin/grids/" + c.grid;
    EXPECT_NE(result.output.find(refused ? "the file " + shown + c.text : c.text + shown), std::string::npos)
        << testutil::Tail(result.output);
    if (refused) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(grid))) << "the file stays";
    }
    fs::remove(grid);
    fs::rename(kept, grid);
  }
}
