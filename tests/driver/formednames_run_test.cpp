// The names a run forms while it goes on (dated grids and stacks, the period grids, the grids beside the
// state file) are claimed at set-up from the write codes and the run's dates: an input or another output
// under such a name ends the run with 103 before anything is written, and a name the run will not form
// refuses nothing. The accept of the set-up's outputs is all or nothing: a held output that cannot be
// opened leaves every file of the earlier run byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "examplecopy.h"
#include "filesnapshot.h"
#include "testutil.h"

namespace formednamesrun {

namespace fs = std::filesystem;

// The result grid of the temperature input, named and coded as a case needs.
std::string TemperatureGrid(const std::string& name, const std::string& code) {
  return name + "   result grid\n" + code + "      write code of the result grid";
}
const std::string kTemperatureGrid = TemperatureGrid("temperature.asc", "0");
std::string Elevation(const std::string& name) { return "[elevation_model]\n" + name; }
const std::string kElevation = Elevation("dem.asc");
// The runs of these tests end after their first day: what they show needs no more steps.
const std::pair<std::string, std::string> kOneDay{"5     end day", "1     end day"};

struct FormedCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> edits;   // of basin.ctl
  std::vector<std::pair<std::string, std::string>> copies;  // a file of the copy to another name
  int status;
  std::string text;  // a piece of the output
  std::vector<std::string> folders = {}, fifos = {};  // made in the copy before the run
};

}  // namespace formednamesrun

TEST(FormedNames, AnInputOrAnotherOutputUnderANameTheRunFormsEndsTheRunAtSetUp) {
  using namespace formednamesrun;
  const std::string dem = "grids/dem.asc";
  // Grids written into the input folder (../grids/) meet the elevation model read there.
  auto over = [&](const std::string& code, const std::string& input) {
    return std::vector<std::pair<std::string, std::string>>{
        {kTemperatureGrid, TemperatureGrid("../grids/dem.asc", code)}, {kElevation, Elevation(input)}};
  };
  auto read = [](const std::string& name, const std::string& use) {
    return "grids/" + name + " would be both a grid read by defaults (named examples/basin/grids/" + name +
           " there) and " + use + " of the grid \"temperature\"";
  };
  const std::string theta = "theta.stk       water contents of the layers\n3";
  const std::string qd = "qd.sta 2001     direct flow";
  const FormedCase cases[] = {
      {"dated grids", over("2", "dem_20050601.000"), {{dem, "grids/dem_20050601.000"}}, 103,
       read("dem_20050601.000", "the dated grids")},
      {"the last step's dated grid", over("2", "dem_20050601.023"), {{dem, "grids/dem_20050601.023"}}, 103,
       read("dem_20050601.023", "the dated grids")},
      {"dated grids of the end of a day", over("5", "dem_20050601.023"), {{dem, "grids/dem_20050601.023"}}, 103,
       read("dem_20050601.023", "the dated grids")},
      {"a date after the run", over("2", "dem_20050602.000"), {{dem, "grids/dem_20050602.000"}}, 0, ""},
      {"the sum over the run", over("10", "dem.sum"), {{dem, "grids/dem.sum"}}, 103,
       read("dem.sum", "the sum over the run")},
      {"the mean over the run", over("50", "dem.mit"), {{dem, "grids/dem.mit"}}, 103,
       read("dem.mit", "the mean over the run")},
      {"the maximum over the run", over("200", "dem.max"), {{dem, "grids/dem.max"}}, 103,
       read("dem.max", "the maximum over the run")},
      {"the sums of each day", over("40", "dem_0506.01s"), {{dem, "grids/dem_0506.01s"}}, 103,
       read("dem_0506.01s", "the sums of each day")},
      {"the dated stacks of a stack (four letters of the stem)",
       {{theta, "../grids/theta.stk       water contents of the layers\n5"}, {kElevation, Elevation("thet_20050601.023")}},
       {{dem, "grids/thet_20050601.023"}}, 103,
       "grids/thet_20050601.023 would be both a grid read by defaults (named examples/basin/grids/thet_20050601.023 "
       "there) and the dated stacks of the stack"},
      {"a grid beside the state file", {{kElevation, Elevation("../output/storage.ftz_0_albedo")}},
       {{dem, "output/storage.ftz_0_albedo"}}, 103,
       "storage.ftz_0_albedo would be both a grid read by defaults (named examples/basin/grids/../output/"
       "storage.ftz_0_albedo there) and the grid albedo beside the state file written at the end of the run"},
      {"two grids of one sum", {{kTemperatureGrid, TemperatureGrid("x.a", "10")},
                                {"precipitation_idw.asc   result grid\n0", "x.b   result grid\n10"}},
       {}, 103, "output/x.sum would be both the sum over the run of the grid \"temperature\" and the sum over the run "
                "of the grid \"precipitation_idw\""},
      {"a table under a dated name", {{kTemperatureGrid, TemperatureGrid("qd.asc", "2")},
                                      {qd, "qd_20050601.000 2001     direct flow"}},
       {}, 103, "output/qd_20050601.000 would be both the statistics table"},
      {"a table under the name of a grid beside the state file", {{qd, "storage.ftz_0_SSDTemp 2001     direct flow"}},
       {}, 103, "and the grid SSDTemp beside the state file written at the end of the run"},
      {"dated grids and dated stacks of one stem",
       {{kTemperatureGrid, TemperatureGrid("thet.asc", "5")}, {theta, "theta.stk       water contents of the layers\n2"}},
       {}, 103,
       "output/thet_<yyyy><mm><dd>.<hhh> would be both the dated grids of the grid \"temperature\" and the dated "
       "stacks of the stack"},
      // A folder or a FIFO under a name the run forms, found at set-up, not when the name is written.
      {"a folder under a dated name", {{kTemperatureGrid, TemperatureGrid("qd.asc", "2")}}, {}, 103,
       "the file examples/basin/output/qd_20050601.005 (the dated grids of the grid \"temperature\") is a folder: "
       "a run reads and writes regular files only (and /dev/null); move it away",
       {"output/qd_20050601.005"}, {}},
      {"a FIFO under the name of a day's sums", {{kTemperatureGrid, TemperatureGrid("qd.asc", "40")}}, {}, 103,
       "the file examples/basin/output/qd_0506.01s (the sums of each day of the grid \"temperature\") is a FIFO",
       {}, {"output/qd_0506.01s"}},
      // Names the run does not form: the end of a day is hour 23 (min_to_int_end 60), the run is of 2005.
      {"a stamp that ends no day", over("5", "dem_20050601.000"), {{dem, "grids/dem_20050601.000"}}, 0, ""},
      {"a date before the run", over("2", "dem_20040601.000"), {{dem, "grids/dem_20040601.000"}}, 0, ""},
  };
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const std::string original = r.Control();
  r.WriteControl("basin.ctl", r.Replaced(kOneDay.first, kOneDay.second));
  const std::string oneDay = r.Control();
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  for (const FormedCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = oneDay;
    for (const auto& [from, to] : c.edits) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    r.WriteControl("basin.ctl", text);
    for (const auto& [from, to] : c.copies)
      fs::copy_file(r.dir.file(from), r.dir.file(to), fs::copy_options::overwrite_existing);
    for (const std::string& folder : c.folders) fs::create_directory(r.dir.file(folder));
    for (const std::string& fifo : c.fifos) ASSERT_EQ(::mkfifo(r.dir.file(fifo).c_str(), 0666), 0);
    const auto before = testutil::Snapshot(r.dir.path());
    const testutil::ProcessResult result = r.Run({"basin.ctl"});
    EXPECT_EQ(result.exitCode, c.status) << testutil::Tail(result.output);
    if (c.status != 0) {
      EXPECT_NE(result.output.find(c.text), std::string::npos) << testutil::Tail(result.output);
      testutil::ExpectSameFiles(before, testutil::Snapshot(r.dir.path()));
    }
    for (const auto& [from, to] : c.copies) fs::remove(r.dir.file(to));
    for (const std::string& made : c.folders) fs::remove(r.dir.file(made));
    for (const std::string& made : c.fifos) fs::remove(r.dir.file(made));
    // A run that went through wrote the temperature into the input folder: dem.asc must stay the input.
    if (c.status == 0) fs::copy_file(fs::path(TAVREL_SOURCE_DIR) / "examples/basin" / dem, r.dir.file(dem),
                                     fs::copy_options::overwrite_existing);
  }
  r.WriteControl("basin.ctl", original);
}

TEST(FormedNames, TheTopmodelProgramClaimsItsGridsBesideTheStateFile) {
  testutil::ExampleCopy r(TAVRELTKZ, "basin_tkz.ctl");
  r.WriteControl("basin_tkz.ctl", r.Replaced("qd.sta 2001   direct flow statistics",
                                             "state_tkz.ftz_SBold 2001   direct flow statistics"));
  const testutil::ProcessResult result = r.Run({"basin_tkz.ctl"});
  EXPECT_EQ(result.exitCode, 103) << testutil::Tail(result.output);
  EXPECT_NE(result.output.find("state_tkz.ftz_SBold would be both the statistics table"), std::string::npos)
      << testutil::Tail(result.output);
  EXPECT_NE(result.output.find("and the grid SBold beside the state file"), std::string::npos)
      << testutil::Tail(result.output);
}

// Silting-up switched off, as the README allows, with the examples' tracer: surface routing keeps the
// concentration of the surface water itself and forms no name twice.
TEST(FormedNames, SiltingUpSwitchedOffWithATracerRuns) {
  using formednamesrun::kOneDay;
  namespace fs = std::filesystem;
  for (const char* control : {"basin.ctl", "basin_full.ctl"}) {
    SCOPED_TRACE(control);
    testutil::ExampleCopy r(TAVRELRZO, control);
    r.WriteControl(control, r.Replaced(kOneDay.first, kOneDay.second));
    r.WriteControl(control, r.Replaced("1      flow control: the rain seals", "0      flow control: the rain seals"));
    const testutil::ProcessResult result = r.Run({control});
    EXPECT_EQ(result.exitCode, 0) << testutil::Tail(result.output);
    EXPECT_TRUE(fs::exists(r.Output("nitSurfa.stk")));
    EXPECT_FALSE(fs::exists(r.Output("nitSilti.stk")));
  }
}

// The accept writes the held outputs only once every one of them could be opened: a symlink into a
// folder that does not exist, at the first, a middle and the last held output, leaves every file of the
// earlier run as it was (none of its tables cut to its head).
TEST(FormedNames, TheAcceptIsAllOrNothing) {
  using formednamesrun::kOneDay;
  namespace fs = std::filesystem;
  testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  r.WriteControl("basin.ctl", r.Replaced(kOneDay.first, kOneDay.second));
  ASSERT_EQ(r.Run({"basin.ctl"}).exitCode, 0);
  for (const char* held : {"zones.$rca", "macro.sta", "points.txt"}) {
    SCOPED_TRACE(held);
    const std::string link = r.Output(held);
    const std::string kept = link + ".kept";
    fs::rename(link, kept);
    fs::create_symlink("nosuchfolder/x", link);
    const auto before = testutil::Snapshot(r.dir.path());
    const testutil::ProcessResult result = r.Run({"basin.ctl"});
    EXPECT_EQ(result.exitCode, 65) << testutil::Tail(result.output);
    EXPECT_NE(result.output.find(std::string("the output file examples/basin/output/") + held +
                                 " cannot be written (No such file or directory)"),
              std::string::npos)
        << testutil::Tail(result.output);
    testutil::ExpectSameFiles(before, testutil::Snapshot(r.dir.path()));
    EXPECT_EQ(r.Status(), "failed\nexit status 65");
    fs::remove(link);
    fs::rename(kept, link);
  }
}
