/*
 * Runs tracer_ini_class on small control files and checks the result code, the tracer count, the
 * table and the console text it leaves behind. Every run goes through TracerRun, which writes the
 * section to a scratch file, constructs the parser on it and keeps the out values together with
 * the log. Two tests look at accepted sections, the other at refused ones, mostly made by altering
 * one piece of two valid tracer lines and then compared by code and last console line.
 */
#include "setup/tracerini.h"

#include <gtest/gtest.h>

#include "modeltest.h"

namespace {

// Member order matters: log is built from dir and console, and object, declared last, is destroyed
// first, while the log it was given still exists.
struct TracerRun {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  int result = -1;
  // No section here asks for -100 tracers, so finding it after a run shows that the parser left
  // count alone.
  int count = -100;
  tracer_info_table* table = nullptr;
  std::unique_ptr<tracer_ini_class> object;

  explicit TracerRun(const std::string& section) {
    const std::string path = dir.file("c.$$$");
    testutil::WriteFile(path, "[model_time]\n1\n[substance_transport]\n" + section);
    // path ends with this constructor, so the file name pointer is good only while the object is
    // being constructed.
    object = std::make_unique<tracer_ini_class>(result, &log, path.c_str(), 0, count, table, true, true, "", "");
  }
  // The destructor body runs before the members are destroyed, so DeleteModule still has a live
  // object, log and scratch directory.
  ~TracerRun() { object->DeleteModule(); }
  // The last non-empty console line.
  std::string LastLine() const {
    auto lines = testutil::Lines(console.str());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.empty() ? "" : lines.back();
  }
};

// The error cases search this text for literal pieces such as "50 mg/l", so a change of spelling
// or spacing here has to be made there too.
const std::string kNitrate =
    "Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 1.5 gwini = 2 "
    "statcode = 2001 gridcode = 1 path = out/ statext = sta gridext = grd\n";
// Takes the opposite branches of kNitrate and puts max_conc at the end, so both lines together
// show that this key is found in either position.
const std::string kTritium =
    "H3 radioactive half_time = 4500 d evaporating min_conc = 0.1 soilini = 3 gwini = 4 statcode = 1 "
    "gridcode = 2 path = tr/ statext = s gridext = g max_conc = 9\n";

}  // namespace

TEST(TracerSettings, ReadsEveryKey) {
  TracerRun r("2 number of tracers\n" + kNitrate + kTritium);
  ASSERT_EQ(r.result, 0) << r.console.str();
  ASSERT_EQ(r.count, 2);
  ASSERT_NE(r.table, nullptr);
  // Tracers are stored from index 1, in the order of their lines.
  const TracerInfo& a = r.table[1];
  // The stored name is lower case and three characters long: "Nitrate" becomes "nit", and the
  // shorter "H3" is padded to "h3_".
  EXPECT_EQ(a.name, "nit");
  EXPECT_EQ(a.radioactive, 0);
  // -9999 marks a half time that does not apply, as the tracer is not radioactive.
  EXPECT_EQ(a.half_time, -9999);
  EXPECT_EQ(a.evaporating, 0);
  EXPECT_EQ(a.max_conc, 50);
  EXPECT_EQ(a.soilini, 1.5);
  EXPECT_EQ(a.gwini, 2);
  EXPECT_EQ(a.statcode, 2001);
  EXPECT_EQ(a.gridcode, 1);
  EXPECT_EQ(a.path, "out/");
  EXPECT_EQ(a.statext, "sta");
  EXPECT_EQ(a.gridext, "grd");
  const TracerInfo& b = r.table[2];
  EXPECT_EQ(b.name, "h3_");
  EXPECT_EQ(b.radioactive, 1);
  EXPECT_EQ(b.half_time, 4500);
  EXPECT_EQ(b.evaporating, 1);
  EXPECT_EQ(b.min_conc, 0.1);
  EXPECT_EQ(b.max_conc, 9);  // no unit: taken as kg/kg
  EXPECT_NE(r.console.str().find("reading parameters for tracer 2 ...\ndone.\n"), std::string::npos);
}

// A count of zero or less is no error: it is handed out as read, even -2, and no table is created.
TEST(TracerSettings, CountsWithoutTable) {
  TracerRun none("0\n");
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.table, nullptr);
  TracerRun negative("-2\n");
  EXPECT_EQ(negative.result, 0);
  EXPECT_EQ(negative.count, -2);
  EXPECT_EQ(negative.table, nullptr);
}

// lastLine is compared as a whole with the last non-empty console line, so for a message of
// several lines only its end is given.
struct TracerError {
  std::string section;
  int code;
  std::string lastLine;
};

TEST(TracerSettings, Errors) {
  // Changes the first match only, in a copy. The piece must occur: otherwise find gives npos and
  // std::string::replace throws std::out_of_range.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // Code 59 comes from names that are equal once shortened: "Nitrate" and "nitrogen" both become
  // "nit".
  const TracerError cases[] = {
      {"10\n", 58, "not more than 9 tracer species are allowed at one time (they need a very lot of memory!)"},
      {"2\n" + kNitrate + replace(kNitrate, "Nitrate", "nitrogen"), 59,
       "--------------------------------------------------"},
      {"1\n" + replace(kNitrate, "non_radioactive", ""), 56, "(may be, the number of tracers (1) is wrong?"},
      {"1\n" + replace(kNitrate, "non_evaporating", ""), 56, "(may be, the number of tracers (1) is wrong?"},
      {"1\n" + replace(kTritium, "4500 d", "0 d"), 56, "error in half_time for tracer 1: must be greater than 0!"},
      {"1\n" + replace(kTritium, "4500 d", "12.3 days"), 56,
       "error reading half_time for tracer 1: no \"d\" for measure found!"},
      {"1\n" + replace(kTritium, "half_time = 4500 d", ""), 56,
       "error in tracer_info_table tracer 1: need a \"half_time = xxxx d\" sequence!"},
      {"1\n" + replace(kNitrate, "50 mg/l", "5 mmol"), 56, "read here: mmol"},
      {"1\n" + replace(kNitrate, "min_conc = 0", ""), 56, "need a key word \"min_conc = xxxx\""},
      {"1\n" + replace(kNitrate, "soilini = 1.5", "soilini = x"), 56, "error reading soilini for tracer 1!"},
      // Numbers that are none, and concentrations below 0.
      {"1\n" + replace(kNitrate, "soilini = 1.5", "soilini = nan"), 56,
       "error in soilini for tracer 1: value nan out of range [0..inf)!"},
      {"1\n" + replace(kNitrate, "min_conc = 0", "min_conc = -0.1"), 56,
       "error in min_conc for tracer 1: value -0.1 out of range [0..inf)!"},
      {"1\n" + replace(kNitrate, "50 mg/l", "1e999 mg/l"), 56,
       "error in max_conc for tracer 1: value inf out of range [0..inf)!"},
      {"1\n" + replace(kNitrate, "min_conc = 0", "min_conc = 60"), 56,
       "error in tracer_info_table tracer 1: min_conc 60 is above max_conc 50!"},
      {"1\n" + replace(kTritium, "4500 d", "inf d"), 56, "error in half_time for tracer 1: value inf out of range (0..inf)!"},
      {"1\n" + replace(kTritium, "gwini = 4", "gwini = -4"), 56, "error in gwini for tracer 1: value -4 out of range [0..inf)!"},
      {"1\n" + replace(kNitrate, "statcode = 2001", ""), 56, "need a key word \"statcode = xxxx\""},
      {"1\n" + replace(kNitrate, "gridcode = 1", "gridcode = one"), 56, "error reading gridcode for tracer 1!"},
      {"2\n" + kNitrate, 17, "error in control file, [substance_transport]; line of tracer 2 not found!"},
      {"", 17, "error in control file,  number of tracers in ; tracer_ininot found!"},
  };
  for (const auto& c : cases) {
    TracerRun r(c.section);
    EXPECT_EQ(r.result, c.code) << c.section;
    // This holds even where the count itself was read well, as with two announced tracers and only
    // one line.
    EXPECT_EQ(r.count, -100) << "out values are not written on failure";
    EXPECT_EQ(r.LastLine(), c.lastLine) << c.section;
  }
}
