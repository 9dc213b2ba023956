// /dev/null discards every kind of output a run writes: a table with its layers, grids and stacks written
// at every step, dated or at the end, the sums, means and extremes of a day, a month, the vegetation period
// and the run, the state file with the blocks and grids beside it, control-point files and the diagnostics
// file. Each runs as with any other name, and nothing is ever made in /dev: no dated name, no sum, no lock,
// no probe or temporary, no "/dev/null_<pid>", as root and as another user. The runs see a private /dev (a
// folder of the test over /dev in a mount namespace of their own), so that what they would make there is
// seen by the test and never reaches the machine's /dev.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "examplecopy.h"
#include "privatedev.h"
#include "process.h"
#include "testutil.h"

namespace {

using testutil::PrivateDev;

struct Kind {
  const char* label;
  testutil::Edits edits;      // of the example's control file
  std::string option = {};    // a command-line option
  bool topmodel = false;      // tavreltkz and its example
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
  };
  // Every kind of rzo's at once, two grids of one write code among them.
  Kind all{"every kind at once", {}, "-diagfile:/dev/null"};
  for (const Kind& k : kinds)
    if (!k.topmodel)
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
    testutil::ExampleCopy r(k.topmodel ? TAVRELTKZ : TAVRELRZO, k.topmodel ? "basin_tkz.ctl" : "basin.ctl");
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
