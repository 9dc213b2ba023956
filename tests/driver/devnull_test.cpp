// /dev/null discards every kind of output a run writes: a table with its layers, grids and stacks written
// at every step, dated or at the end, the sums, means and extremes of a day, a month, the vegetation period
// and the run, the state file with the blocks and grids beside it, control-point files, the diagnostics
// file, and every name formed from a name of /dev/null (the heads at the start of a step, a table named
// after another). Each runs as with any other name, and nothing is ever made in /dev: no dated name, no
// sum, no lock, no probe or temporary, no "/dev/null_<pid>", as root and as another user. The runs see a
// private /dev (a folder of the test over /dev in a mount namespace of their own), so that what they would
// make there is seen by the test and never reaches the machine's /dev.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "examplecopy.h"
#include "privatedev.h"
#include "process.h"
#include "readmesnippet.h"
#include "testutil.h"

namespace {

using testutil::PrivateDev;

struct Kind {
  const char* label;
  testutil::Edits edits;      // of the example's control file
  std::string option = {};    // a command-line option
  bool topmodel = false;      // tavreltkz and its example
  const char* control = "basin.ctl";  // tavrelrzo's control file
  bool dynamicGlaciers = false;       // with the README's dynamic glaciers pasted in
  bool alone = false;                 // not among every kind at once (another control file, or a line taken)
};

// The example over the last two steps of its first day: each output by write code is written at least once
// (the dated ones twice, the daily ones at the end of the day), and the state at the end.
std::string TwoSteps(const testutil::ExampleCopy& r) {
  std::string text = r.Control();
  testutil::ReplaceEach(text, testutil::Edits{{"0     start hour", "22    start hour"},
                                              {"23    end hour\n5     end day", "23    end hour\n1     end day"}});
  return text;
}

const char* AsText(PrivateDev::As as) { return as == PrivateDev::As::Root ? "as root" : "as another user"; }

}  // namespace

TEST(DevNull, EveryKindOfOutputIsDiscardedAndNothingIsMadeInDev) {
  if (!PrivateDev::Available()) GTEST_SKIP() << "no mount namespaces here: a private /dev cannot be made";
  const std::vector<Kind> kinds = {
      {"a statistics table and its layer's", {{"etp.sta 2001", "/dev/null 2001"}}},
      {"a control-point file", {{"cp_theta.txt\n", "/dev/null\n"}}},
      {"a grid at every step", {{"temperature.asc   result grid\n0", "/dev/null   result grid\n1"}}},
      {"a grid at the end of the run",
       {{"si.bin interception storage grid\n3", "/dev/null interception storage grid\n3"}}},
      {"a dated grid at every step", {{"throughfall.asc   throughfall grid\n0", "/dev/null   throughfall grid\n2"}}},
      {"a dated grid each day",
       {{"ei.asc interception evaporation grid\n0", "/dev/null interception evaporation grid\n5"}}},
      {"the copy of a grid as filled", {{"qdrain.asc      drainage\n0", "/dev/null      drainage\n8"}}},
      {"the sum over the run", {{"sb05.asc        SB05 grid\n0", "/dev/null        SB05 grid\n10"}}},
      {"the sums of each day, the minimum and the maximum",
       {{"sb1.asc         SB1 grid\n0", "/dev/null   SB1 grid\n340"}}},
      {"the mean over the run", {{"root.asc        root grid\n0", "/dev/null        root grid\n50"}}},
      {"the sums of each month", {{"gwn.asc         groundwater recharge\n0", "/dev/null   groundwater recharge\n30"}}},
      {"the sum over the vegetation period", {{"satt.asc        saturation\n0", "/dev/null        saturation\n1000"}}},
      {"a stack at every step", {{"hh.stk          hydraulic heads\n3", "/dev/null          hydraulic heads\n1"}}},
      {"a dated stack", {{"hgeo.stk        geodetic heads\n3", "/dev/null        geodetic heads\n2"}}},
      {"a stack at the end of the run",
       {{"theta.stk       water contents of the layers\n3", "/dev/null       water contents of the layers\n3"}}},
      {"the state file, the blocks and the grids beside it", {{"storage.ftz     name", "/dev/null     name"}}},
      {"the diagnostics file", {}, "-diagfile:/dev/null"},
      {"the state file of tavreltkz and the grids beside it",
       {{"state_tkz.ftz   storage", "/dev/null   storage"}},
       "",
       true},
      // A name formed from a name of /dev/null goes there too: the heads at the start of each step, and a
      // table named after another.
      {"the groundwater heads, dated at every step, with those at the start of each step",
       {{"gwhead.bin  heads of layer 1 (and gwhead_old.bin, the heads at the start of the step)\n3",
         "/dev/null  heads of layer 1\n2"}}},
      {"the groundwater heads at the end of the run, with those at the start of the last step",
       {{"gwhead.bin  heads of layer 1 (and gwhead_old.bin, the heads at the start of the step)\n3",
         "/dev/null  heads of layer 1\n3"}},
       "", false, "basin.ctl", false, true},
      {"the soil water table with the table of glacier resizing beside it",
       {{"sb2.sta 2001", "/dev/null 2001"}}, "", false, "basin.ctl", true, true},
      {"the glacier runoff table with the table of snow melt on ice beside it",
       {{"qglac.sta 2001", "/dev/null 2001"}}, "", false, "basin_glacier.ctl", false, true},
  };
  // Every kind of rzo's at once, two grids of one write code among them.
  Kind all{"every kind at once", {}, "-diagfile:/dev/null"};
  for (const Kind& k : kinds)
    if (!k.topmodel && !k.alone)
      for (const auto& edit : k.edits) all.edits.push_back(edit);
  all.edits.push_back({"total.bin       total snow storage grid\n3", "/dev/null       total snow storage grid\n3"});
  // Each kind as root, and every kind at once as root and as another user (the sanitizers, which run each
  // case some twenty times slower, run only those two).
  std::vector<std::pair<Kind, PrivateDev::As>> cases;
  if (!testutil::kSanitized)
    for (const Kind& k : kinds) cases.emplace_back(k, PrivateDev::As::Root);
  cases.emplace_back(all, PrivateDev::As::Root);
  cases.emplace_back(all, PrivateDev::As::OtherUser);
  for (const auto& [k, as] : cases) {
    SCOPED_TRACE(std::string(k.label) + ", " + AsText(as));
    testutil::ExampleCopy r(k.topmodel ? TAVRELTKZ : TAVRELRZO, k.topmodel ? "basin_tkz.ctl" : k.control);
    if (k.dynamicGlaciers) {
      ASSERT_NO_FATAL_FAILURE(testutil::PasteReadmeDynamicGlaciers(r.dir.path(), {}, r.control));
    }
    std::string text = TwoSteps(r);
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(text, k.edits));
    r.WriteControl(r.control, text);
    PrivateDev dev(r.dir.file("dev"), as);
    dev.GiveToChild(r.dir.path());
    std::vector<std::string> args{r.control};
    if (!k.option.empty()) args.push_back(k.option);
    const testutil::ProcessResult p =
        testutil::RunProcess(r.program, args, r.dir.path(), "", "", 1, nullptr, SIGINT, {}, dev.InChild());
    ASSERT_NE(p.exitCode, testutil::kNoPrivateDev) << "the child could not have its private /dev";
    EXPECT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    EXPECT_EQ(r.Status(), "finished\nexit status 0");
    EXPECT_EQ(dev.Made(), std::vector<std::string>{});
    EXPECT_TRUE(dev.NullUntouched());
    if (!k.option.empty()) {
      EXPECT_NE(p.output.find(testutil::WarningCountLine(0, "/dev/null")), std::string::npos)
          << testutil::Tail(p.output);
    }
  }
}

// The diagnostics file of a process is locked so that a second run leaves it alone, but /dev/null is one
// device for every process of the machine: two runs at once, each with its entries on /dev/null (the
// benchmark programs write theirs there too), both write there. Were the lock taken on the device, the second
// run would write "/dev/null_<pid>" into /dev and say that another run held the file.
TEST(DevNull, TwoRunsAtOnceBothDiscardTheirDiagnostics) {
  if (!PrivateDev::Available()) GTEST_SKIP() << "no mount namespaces here: a private /dev cannot be made";
  testutil::ExampleCopy first(TAVRELRZO, "basin.ctl"), second(TAVRELRZO, "basin.ctl");
  for (const testutil::ExampleCopy* r : {&first, &second}) r->WriteControl("basin.ctl", TwoSteps(*r));
  PrivateDev firstDev(first.dir.file("dev"), PrivateDev::As::Root);
  PrivateDev secondDev(second.dir.file("dev"), PrivateDev::As::Root);
  testutil::ProcessResult during;
  // The first run waits in its Ctrl-C menu, its diagnostics file open, while the second runs from start to end.
  const testutil::ProcessResult p = testutil::RunThroughMenu(
      first.program, {"basin.ctl", "-diagfile:/dev/null"}, first.dir.path(), "end of initialization reached",
      "choose one of the above options",
      [&] {
        during = testutil::RunProcess(second.program, {"basin.ctl", "-diagfile:/dev/null"}, second.dir.path(), "", "",
                                      1, nullptr, SIGINT, {}, secondDev.InChild());
      },
      "0\n", {}, firstDev.InChild());
  for (const testutil::ProcessResult* run : {&p, static_cast<const testutil::ProcessResult*>(&during)}) {
    EXPECT_EQ(run->exitCode, 0) << testutil::Tail(run->output);
    EXPECT_EQ(run->output.find("is held by another run"), std::string::npos) << testutil::Tail(run->output);
    EXPECT_NE(run->output.find(testutil::WarningCountLine(0, "/dev/null")), std::string::npos)
        << testutil::Tail(run->output);
  }
  for (const PrivateDev* dev : {&firstDev, &secondDev}) EXPECT_EQ(dev->Made(), std::vector<std::string>{});
}

// Whether an output is discarded is decided once, by what its name led to as the set-up claimed it, and
// the claims and every write of the run follow that answer to its end. A name that changes kind while the
// run goes on, held in its Ctrl-C menu meanwhile (a link to /dev/null replaced by a file of the user's, or
// an output replaced by a link to /dev/null), is never written through: the run ends with 18 naming the
// file, and what stands under the name stays as it was. The writer asked again at every write: a name of
// /dev/null that had become a file had its dated names formed, never claimed, and opened "all the same"
// (cutting the user's files under them), and a table's rows went into the user's file; an output that had
// become a link to /dev/null silently lost its dated grids and its table's rows, and the run ended 0.
TEST(DevNull, AnOutputWhoseNameChangesKindMidRunIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  enum class Swap { NullToFile, FileToNull };
  struct Case {
    const char* label;
    bool datedGrid;     // throughfall.asc written at every step under dated names
    const char* name;   // the output, in the output folder
    Swap swap;
  };
  const Case cases[] = {
      {"a dated grid given /dev/null", true, "throughfall.asc", Swap::NullToFile},
      {"a statistics table given /dev/null", false, "etp.sta", Swap::NullToFile},
      {"the state file given /dev/null", false, "storage.ftz", Swap::NullToFile},
      {"a dated grid", true, "throughfall.asc", Swap::FileToNull},
      {"a statistics table", false, "etp.sta", Swap::FileToNull},
      {"the state file", false, "storage.ftz_0", Swap::FileToNull},
  };
  const std::string users = "a file of the user's\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    // The last eight steps of the first day.
    std::string text = r.Control();
    ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(
        text, testutil::Edits{{"0     start hour", "16    start hour"}, {"23    end hour\n5     end day", "23    end hour\n1     end day"}}));
    if (c.datedGrid) {
      ASSERT_NO_FATAL_FAILURE(testutil::ReplaceEach(
          text, testutil::Edits{{"throughfall.asc   throughfall grid\n0", "throughfall.asc   throughfall grid\n2"}}));
    }
    r.WriteControl(r.control, text);
    const std::string output = r.Output(c.name);
    // Files of the user's under every dated name a writer of the grid could form.
    std::vector<std::string> planted;
    if (c.swap == Swap::NullToFile) {
      fs::create_symlink("/dev/null", output);
      if (c.datedGrid)
        for (int hour = 16; hour <= 23; ++hour) {
          planted.push_back(r.Output("throughfall_20050601.0" + std::to_string(hour)));
          testutil::WriteFile(planted.back(), users);
        }
    }
    // Held in its menu once the set-up has accepted its outputs (routing, the last model that answers a
    // Ctrl-C while it is built, has done so), before the first step ends.
    const testutil::ProcessResult p = testutil::RunThroughMenu(
        r.program, {r.control}, r.dir.path(), "initializing module special_output", "choose one of the above options",
        [&] {
          fs::remove(output);
          if (c.swap == Swap::NullToFile) testutil::WriteFile(output, users);
          else fs::create_symlink("/dev/null", output);
        },
        "0\n");
    EXPECT_EQ(p.exitCode, 18) << testutil::Tail(p.output);
    EXPECT_EQ(r.Status(), "failed\nexit status 18");
    const std::string entry =
        c.swap == Swap::NullToFile
            ? "another file put under its name while the run went on: the set-up found /dev/null under its name, so "
              "the run discards what it writes there and never writes into another file, which stays as it was"
            : "a symbolic link put under its name while the run went on: the run writes only the file it claimed at "
              "set-up, never through a link";
    EXPECT_NE(p.output.find("write error examples/basin/output/" + std::string(c.name) + ": " + entry), std::string::npos)
        << testutil::Tail(p.output);
    if (c.swap == Swap::NullToFile) {
      EXPECT_EQ(testutil::ReadFile(output), users);
      for (const std::string& file : planted) EXPECT_EQ(testutil::ReadFile(file), users) << file;
      // No dated name of the grid was formed, and none made.
      for (const auto& e : fs::directory_iterator(r.Output(""))) {
        if (e.path().filename().string().starts_with("throughfall_2005")) {
          EXPECT_NE(std::find(planted.begin(), planted.end(), e.path().string()), planted.end()) << e.path();
        }
      }
    } else {
      EXPECT_EQ(fs::read_symlink(output), "/dev/null");
      // The dated grids went on to the step before the last (the last step's belong to the end, written
      // with the grid's own name or not at all).
      if (c.datedGrid) {
        EXPECT_TRUE(fs::exists(r.Output("throughfall_20050601.022")));
        EXPECT_FALSE(fs::exists(r.Output("throughfall_20050601.023")));
      }
    }
  }
}
