#include "framework/formednames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "framework/diaglog.h"
#include "framework/runfiles.h"
#include "testutil.h"

using formednames::NameFamily;
using formednames::RunDates;

namespace formednamestest {

// Hourly steps from 1 June 2005, hour 0, to 5 June, hour 23, stamps 0 to 23 with min_to_int_end 60 (the
// example basin), and the same days stamped 1 to 24 with min_to_int_end 0.
const RunDates kStartStamps(2005, 6, 1, 0, 2005, 6, 5, 23, 60, 60);
const RunDates kEndStamps(2005, 6, 1, 1, 2005, 6, 5, 24, 60, 0);

NameFamily Family(NameFamily::Kind kind, int digit) {
  NameFamily f;
  f.kind = kind;
  f.digit = digit;
  f.stem = "qd";
  return f;
}

}  // namespace formednamestest

// The files of interception's and evapotranspiration's vegetation layers. A dot of a folder is not the base
// name's ("../out/etp" once gave "._Layer_1./out/etp"), and a table discarded into /dev/null discards its
// layers too (it once made /dev/null_Layer_1, a file in /dev that only root may make and that two runs
// writing their tables into /dev/null then both claimed).
TEST(FormedNames, TheFileOfAVegetationLayer) {
  const struct {
    const char* name;
    int layer;
    const char* file;
  } cases[] = {
      {"et.grd", 2, "et_Layer_2.grd"},           {"out/b.c.asc", 1, "out/b.c_Layer_1.asc"},
      {"plain", 12, "plain_Layer_12"},           {"plain.asc", 0, "plain.asc"},
      {"../out/etp", 1, "../out/etp_Layer_1"},   {"./o.d/si.bin", 3, "./o.d/si_Layer_3.bin"},
      {"/dev/null", 1, "/dev/null"},
  };
  for (const auto& k : cases) EXPECT_EQ(formednames::LayerFileName(k.name, k.layer), k.file) << k.name;
}

// The steps of a run by their stamps: a midnight as hour 0 or as hour 24 of the day before, steps longer
// and shorter than an hour, nothing before the start or after the step that reaches the end.
TEST(FormedNames, TheRunsStepsByTheirStamps) {
  using formednamestest::kStartStamps;
  const RunDates threeHours(2005, 6, 1, 0, 2005, 6, 2, 0, 180, 60);
  const RunDates halfHours(2005, 6, 1, 0, 2005, 6, 1, 5, 30, 0);
  struct Case {
    const char* label;
    const RunDates& dates;
    int64_t y, m, d, h;
    bool step;
  };
  const Case cases[] = {
      {"the first step", kStartStamps, 2005, 6, 1, 0, true},
      {"the first step as hour 24", kStartStamps, 2005, 5, 31, 24, true},
      {"a midnight as hour 24", kStartStamps, 2005, 6, 3, 24, true},
      {"the last step", kStartStamps, 2005, 6, 5, 23, true},
      {"after the last step", kStartStamps, 2005, 6, 5, 24, false},
      {"before the first step", kStartStamps, 2005, 5, 31, 23, false},
      {"no date", kStartStamps, 2005, 6, 31, 0, false},
      {"three-hour steps", threeHours, 2005, 6, 1, 3, true},
      {"between three-hour steps", threeHours, 2005, 6, 1, 4, false},
      {"an end at midnight, written as hour 24", threeHours, 2005, 6, 1, 24, true},
      {"half-hour steps share their hour", halfHours, 2005, 6, 1, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.dates.IsStep(c.y, c.m, c.d, c.h), c.step);
  }
}

// Which names a family forms: only names the writer forms (the same letters), at dates the run has, at
// the moments of the write code.
TEST(FormedNames, AFamilyFormsTheNamesTheWriterWritesAtTheRunsDates) {
  using namespace formednamestest;
  using K = NameFamily::Kind;
  struct Case {
    K kind;
    int digit;
    const RunDates& dates;
    const char* name;
    bool formed;
  };
  const Case cases[] = {
      {K::Dated, 2, kStartStamps, "qd_20050601.000", true},
      {K::Dated, 2, kStartStamps, "qd_20050601.000_001", true},  // a second write at one date
      {K::Dated, 2, kStartStamps, "qd_20050531.024", true},
      {K::Dated, 2, kStartStamps, "qd_20040601.000", false},
      {K::Dated, 2, kStartStamps, "qd_20050606.000", false},
      {K::Dated, 2, kStartStamps, "qd_20050601.00", false},
      {K::Dated, 2, kStartStamps, "qd_20050601.000x", false},
      {K::Dated, 2, kStartStamps, "qdx_20050601.000", false},
      {K::Dated, 5, kStartStamps, "qd_20050601.023", true},
      {K::Dated, 5, kStartStamps, "qd_20050601.000", false},
      {K::Dated, 5, kEndStamps, "qd_20050601.024", true},
      {K::Dated, 5, kEndStamps, "qd_20050602.000", false},  // hour 0 plus no minutes never ends a day
      {K::Dated, 6, kStartStamps, "qd_20050601.023", false},
      {K::Period, 4, kStartStamps, "qd_0506.01s", true},
      {K::Period, 8, kStartStamps, "qd_0506.05m", true},
      {K::Period, 4, kStartStamps, "qd_0506.06s", false},
      {K::Period, 3, kStartStamps, "qd_0506.sum", false},  // June does not end in the run
      {K::Period, 2, kStartStamps, "qd_0500.sum", false},
      {K::Vegetation, 1, kStartStamps, "qd_0005_vegper.sum", true},
      {K::Vegetation, 2, kStartStamps, "qd_0005_vegper.sum", false},
      {K::Vegetation, 1, kStartStamps, "qd_0004_vegper.sum", false},
      // The running totals of an exchange grid "qd" of [ExternalCoupling], dated by the days of the run.
      {K::CouplingTotal, 1, kStartStamps, "SumTotal_EndOf_Day_2005_06_01_qd", true},
      {K::CouplingTotal, 1, kStartStamps, "SumTotal_EndOf_Day_2005_06_05_qd", true},
      {K::CouplingTotal, 1, kStartStamps, "SumTotal_EndOf_Day_2005_06_06_qd", false},
      {K::CouplingTotal, 1, kStartStamps, "SumTotal_EndOf_Day_2005_6_01_qd", false},
      {K::CouplingTotal, 1, kStartStamps, "SumTotal_EndOf_Day_2005_06_01_qdx", false},
      {K::CouplingTotal, 1, kStartStamps, "SumTotal_EndOf_Month_2005_06_qd", false},
      {K::CouplingTotal, 2, kStartStamps, "SumTotal_EndOf_Month_2005_06_qd", true},
      {K::CouplingTotal, 2, kStartStamps, "SumTotal_EndOf_Month_2005_07_qd", false},
      {K::CouplingTotal, 3, kStartStamps, "SumTotal_EndOf_Year_2005_qd", true},
      {K::CouplingTotal, 3, kStartStamps, "SumTotal_EndOf_Year_2004_qd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Family(c.kind, c.digit).Forms(c.name, c.dates), c.formed);
  }
  const RunDates monthEnd(2005, 6, 29, 0, 2005, 7, 2, 23, 60, 60);
  EXPECT_TRUE(Family(K::Period, 3).Forms("qd_0506.sum", monthEnd));
  // The writer forms the running totals' names from the same function.
  EXPECT_EQ(formednames::CouplingTotal(1, "qd", 2005, 6, 1), "SumTotal_EndOf_Day_2005_06_01_qd");
  EXPECT_EQ(formednames::CouplingTotal(2, "qd", 2005, 7, 1), "SumTotal_EndOf_Month_2005_07_qd");
  EXPECT_TRUE(Family(K::CouplingTotal, 2).Forms("SumTotal_EndOf_Month_2005_07_qd", monthEnd));
}

// Two families of one stem meet where their dates do: every day's end is a step, but no month ends.
TEST(FormedNames, TwoFamiliesMeetWhereTheirDatesDo) {
  using namespace formednamestest;
  using K = NameFamily::Kind;
  EXPECT_TRUE(Family(K::Dated, 2).Meets(Family(K::Dated, 5), kStartStamps));
  EXPECT_FALSE(Family(K::Dated, 2).Meets(Family(K::Dated, 6), kStartStamps));
  EXPECT_TRUE(Family(K::Period, 4).Meets(Family(K::Period, 4), kStartStamps));
  EXPECT_FALSE(Family(K::Period, 4).Meets(Family(K::Period, 8), kStartStamps));
  EXPECT_FALSE(Family(K::Dated, 2).Meets(Family(K::Period, 4), kStartStamps));
}

// A dump file, named only as it is written, is never written over a file of the run: not over an input,
// an output made since its claim, or a name of a family; the main thread then ends the run with 103.
TEST(FormedNames, ALateOutputIsNeverWrittenOverAClaimedFile) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
  testutil::WriteFile(dir.file("dem.asc"), "dem");
  RunFiles run(&log);
  run.MakeCurrent();
  run.ClaimInput(dir.file("dem.asc"), "a grid read by defaultini");
  run.ClaimOutput(dir.file("end.bin"), "the grid \"end\"");
  run.ClaimOutputFamily(dir.path(), formednamestest::Family(NameFamily::Kind::Dated, 2), formednamestest::kStartStamps,
                        "the dated grids of the grid \"qd\"");
  run.Accept();
  testutil::WriteFile(dir.file("end.bin"), "made at the end of the run");
  struct Case {
    const char* name;
    bool allowed;
  };
  for (const Case& c : {Case{"dump.dmp", true}, Case{"dem.asc", false}, Case{"end.bin", false},
                        Case{"qd_20050602.013", false}, Case{"qd_20070602.013", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LateOutputAllowed(dir.file(c.name), "a dump file"), c.allowed);
  }
  EXPECT_EQ(testutil::CodeOf([] { ThrowIfLateOutputRefused(); }), kRefusedFileCode);
  EXPECT_NE(console.str().find("dem.asc would be both a grid read by defaultini and a dump file"), std::string::npos)
      << console.str();
}

// A folder, a FIFO or a socket under a name the run forms would end the run in mid-course, when the name is
// written (after the earlier run's tables were rewritten): the claim of the family ends the run at set-up
// with 103 naming it. One under a name the run does not form refuses nothing.
TEST(FormedNames, ANameTheRunFormsThatIsNoRegularFileEndsTheRunAtSetUp) {
  using namespace formednamestest;
  using K = NameFamily::Kind;
  struct Case {
    const char* name;
    K kind;
    int digit;
    const char* made;  // "folder", "fifo", "socket" or "link" (a symlink to a folder)
    const char* refusal;
  };
  const Case cases[] = {
      {"qd_20050601.005", K::Dated, 2, "folder", "a folder"},
      {"qd_0506.01s", K::Period, 4, "fifo", "a FIFO"},
      {"qd_20050603.023", K::Dated, 5, "socket", "a socket"},
      {"qd_20050602.013", K::Dated, 2, "link", "a folder"},
      {"qd_20040601.005", K::Dated, 2, "folder", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir dir;
    std::ostringstream console;
    DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
    const std::string path = dir.file(c.name);
    const std::string made = c.made;
    if (made == "folder") std::filesystem::create_directory(path);
    if (made == "link") std::filesystem::create_symlink(dir.path(), path);
    if (made == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    }
    if (made == "socket") {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(s);
    }
    RunFiles run(&log);
    const std::string use = "the dated grids of the grid \"qd\"";
    const int code =
        testutil::CodeOf([&] { run.ClaimOutputFamily(dir.path(), Family(c.kind, c.digit), kStartStamps, use); });
    EXPECT_EQ(code, c.refusal ? kRefusedFileCode : 0);
    if (c.refusal) {
      EXPECT_NE(console.str().find("the file " + path + " (" + use + ") is " + c.refusal +
                                   ": a run reads and writes regular files only (and /dev/null); move it away"),
                std::string::npos)
          << console.str();
    }
  }
}
