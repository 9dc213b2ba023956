/*
 * Checks how the set-up object reads the control file's run-wide sections: output settings,
 * coordinates, meteorological names, model time and the lists of grids. Each reader test writes a
 * control text through a fixture, runs one reader and compares the code it ends with, the console
 * text and the fields or registry entries it fills. ReadOutputSettings takes the path as an
 * argument and ReadVariableGrids uses the path kept in the object, and both leave controlFile
 * null; ReadModelTime and ReadGridLists read a file that OpenControl has opened before. Messages
 * are compared whole, so even a corrected spelling in the program fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "setupfixture.h"

using testutil::SetupFixture;

namespace {

// The smallest content ReadOutputSettings accepts for its other sections: no codes, no names, and
// coordinates within their ranges. A test can then vary [output_interval] alone, and may put it
// before or behind this text, since the sections are found in either order.
const std::string kOtherSections =
    "[output_list]\n0\n[coordinates]\n47\n8\n15\n0\n[meteo_data_count]\n0\n[meteo_names]\n";

// The detail stands directly before "not found!" with no space between. "(EOF)" belongs to a
// section heading that is missing altogether and gives "; (EOF)not found!"; an empty detail gives
// "; not found!".
std::string ControlError(const std::string& what, const std::string& detail) {
  return "error in control file, " + what + "; " + detail + "not found!\n";
}

}  // namespace

// ---------------------------------------------------------------- output settings

TEST(OutputSettings, AllSectionsAndKeyLines) {
  SetupFixture f;
  // Four values come first, one per line, then key lines up to the first blank line; a line of
  // spaces and tabs counts as blank. In the line with two keys, WriteDoubleGrids stands before
  // DefaultOutputDirectory in the key table (the order shown in the warning below), so the line
  // sets writeDoubleGrids although the folder is written first.
  const std::string path = f.Control(
      "[output_interval]\n"
      "24   # report interval in hours\n"
      "1\n"
      "1\n"
      "60.0\n"
      "WriteAsciiGrids = 1\n"
      "InitialStateDirectory = /in/\n"
      "a line without any key\n"  // passed over, named by its first word
      "DefaultOutputDirectory=out/ WriteDoubleGrids = 1\n"  // the first key of the table counts
      "DefaultOutputDirectory = results/ ; comment\n"
      "  \t \n"
      "WriteAsciiGrids = 0\n"  // behind the first empty line: not seen
      "[output_list]\n3 2\n5\n9\n"
      "[coordinates]\n47.5\n8.25\n15\n1\n"
      "[meteo_data_count]\n2\n"
      "[meteo_names]\nprecipitation  rest\ntemperature\n");
  // Google Test evaluates the streamed part only when the assertion fails, so the console text is
  // still there for the comparison at the end of the test.
  ASSERT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(path); }), 0) << f.TakeConsole();
  EXPECT_EQ(f.ini.outputReportInterval, 24);
  EXPECT_EQ(f.ini.stationWarningSwitch, 1);
  EXPECT_EQ(f.ini.thirdOutputValue, 1);
  EXPECT_EQ(f.ini.minToIntEnd, 60.0);
  EXPECT_EQ(f.ini.minToIntEndHours, 1.0);
  EXPECT_TRUE(f.ini.writeAsciiGrids);
  EXPECT_TRUE(f.ini.writeDoubleGrids);
  EXPECT_EQ(f.ini.inputDirectory, "/in/");
  EXPECT_EQ(f.ini.outputDirectory, "results/");
  EXPECT_EQ(f.ini.outputListCount, 3);
  // The list counts from 1 and element 0 is an unused 0, so a count of 3 gives 4 elements. The
  // meteorological names below follow the same rule with an empty string in front, and take only
  // the first word of their line.
  EXPECT_EQ(f.ini.outputListCodes, (std::vector<int32_t>{0, 2, 5, 9}));  // the first code on the count's line
  EXPECT_EQ(f.ini.latitude, 47.5);
  EXPECT_EQ(f.ini.longitude, 8.25);
  EXPECT_EQ(f.ini.referenceMeridian, 15.0);
  EXPECT_EQ(f.ini.timeShift, 1.0);
  EXPECT_EQ(f.ini.meteoCount, 2);
  EXPECT_EQ(f.ini.meteoNames, (std::vector<std::string>{"", "precipitation", "temperature"}));
  EXPECT_EQ(f.ini.controlFile, nullptr);
  // One warning in all: the second WriteAsciiGrids line behind the blank line neither changes the
  // value nor leaves a message.
  EXPECT_EQ(f.TakeConsole(),
            "WARNING: [output_interval]: no reader takes the key \"a\" (the keys read there: WriteAsciiGrids, "
            "WriteDoubleGrids, InitialStateDirectory, DefaultOutputDirectory); its line is passed over\n");
}

TEST(OutputSettings, IntervalValueRules) {
  struct Case {
    const char* values;
    int32_t warning, third;
    double minutes;
  };
  // The first number of each text is the report interval, then come the switch, the third value
  // and the minutes. The first row thus turns switch 5 into 1, third value 5 into 0 and -3 minutes
  // into 0.0; in the last row the file ends after the switch, and the two values behind it stay 0.
  const Case cases[] = {
      {"1\n5\n5\n-3\n", 1, 0, 0.0},   // any switch but 0 is 1; a third value other than 0/1 is 0; no negative time
      {"1\n0\n1\n30\n", 0, 1, 30.0},
      {"1\n-1\n0\n15.5\n", 1, 0, 15.5},
      {"1\n", 0, 0, 0.0},              // missing values leave 0
      {"1\n1\n", 1, 0, 0.0},
  };
  for (const Case& c : cases) {
    // A new object for each case: with a reused one, values left by the case before could pass for
    // the zeros that missing values must give.
    SetupFixture f;
    // [output_interval] last, so that the optional values meet the end of the file.
    const std::string path = f.Control(kOtherSections + "[output_interval]\n" + c.values);
    ASSERT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(path); }), 0) << c.values << f.TakeConsole();
    EXPECT_EQ(f.ini.outputReportInterval, 1);
    EXPECT_EQ(f.ini.stationWarningSwitch, c.warning) << c.values;
    EXPECT_EQ(f.ini.thirdOutputValue, c.third) << c.values;
    EXPECT_EQ(f.ini.minToIntEnd, c.minutes) << c.values;
    // The comparison is exact, without tolerance. 15.5 / 60 has no exact binary form, so the
    // reader has to divide the minutes by 60 in double precision too; another way of computing the
    // hours may differ in the last bit.
    EXPECT_EQ(f.ini.minToIntEndHours, c.minutes / 60) << c.values;
  }
}

// Relative file names are the folder followed by the name: a folder written without its final '/' gets
// it, so that "output" + "runoff.sta" is "output/runoff.sta" and not "outputrunoff.sta" beside the folder.
TEST(OutputSettings, FoldersEndWithTheirSeparator) {
  struct Case {
    const char* written;
    const char* folder;
  };
  // Just the missing final '/' is added: "/" does not become "//", "." becomes "./", and "~" and
  // ".." are kept as text and not resolved.
  const Case cases[] = {
      {"output", "output/"},          {"output/", "output/"},   {"examples/basin/output", "examples/basin/output/"},
      {"../runs/a", "../runs/a/"},    {"/data/run1", "/data/run1/"}, {"/data/run1/", "/data/run1/"},
      {"/", "/"},                     {".", "./"},               {"~/out", "~/out/"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    // The same folder goes to both keys, so the input and the output side are held to one rule.
    // The empty line ends the key lines before the other sections begin.
    const std::string path = f.Control("[output_interval]\n1\n0\n0\n0\nInitialStateDirectory = " +
                                       std::string(c.written) + "\nDefaultOutputDirectory = " + c.written + "\n\n" +
                                       kOtherSections);
    ASSERT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(path); }), 0) << c.written << f.TakeConsole();
    EXPECT_EQ(f.ini.inputDirectory, c.folder) << c.written;
    EXPECT_EQ(f.ini.outputDirectory, c.folder) << c.written;
    std::string name = "runoff.sta";
    // PrefixPath changes the name in place by putting the folder in front without a separator of
    // its own. For "output" the result is "output/runoff.sta" only because the reader has already
    // added the '/'.
    modelobject::PrefixPath(f.ini.outputDirectory.c_str(), name);
    EXPECT_EQ(name, std::string(c.folder) + "runoff.sta") << c.written;
  }
  // Without the keys both are empty: names stay relative to the working directory.
  SetupFixture f;
  const std::string path = f.Control("[output_interval]\n1\n0\n0\n0\n\n" + kOtherSections);
  ASSERT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(path); }), 0) << f.TakeConsole();
  // An empty folder must not get the separator: "/" in front of a name would move the files to the
  // root of the file system.
  EXPECT_EQ(f.ini.inputDirectory, "");
  EXPECT_EQ(f.ini.outputDirectory, "");
}

TEST(OutputSettings, BadInput) {
  // Four valid pieces that together make a complete file. Each case below leaves out, cuts short
  // or replaces one of them, so the expected message can come from that piece alone.
  const std::string interval = "[output_interval]\n1\n0\n0\n0\n\n";
  const std::string list = "[output_list]\n0\n";
  const std::string coordinates = "[coordinates]\n47\n8\n15\n0\n";
  const std::string meteo = "[meteo_data_count]\n1\n[meteo_names]\nprecipitation\n";
  struct Case {
    std::string text;
    int code;
    std::string console;
  };
  // Code 17 stands for a missing, unreadable or out-of-range value, 97 for output codes that do
  // not strictly ascend: 1 3 2 fails, and so does the repeated 4 4. The whole numbers sit just
  // beyond a type's limit or would wrap to a harmless value: 4294967297 is 2^32 + 1 and
  // 18446744073709551617 is 2^64 + 1, both of which would turn into a count of 1 and be read on
  // without notice.
  const Case cases[] = {
      {list + coordinates + meteo, 17, ControlError("[output_interval]", "(EOF)")},
      {"[output_interval]\nhours\n" + list + coordinates + meteo, 17, ControlError("output control", "")},
      {"[output_interval]\n1\n0\n0\n0\nWriteAsciiGrids = yes\n\n" + list + coordinates + meteo, 17,
       ControlError("value of WriteAsciiGrids in [output_interval]", "")},
      {"[output_interval]\n1\n0\n0\n0\nDefaultOutputDirectory\n\n" + list + coordinates + meteo, 17,
       ControlError("value of DefaultOutputDirectory in [output_interval]", "")},
      {interval + coordinates + meteo, 17, ControlError("[output_list]", "(EOF)")},
      {interval + "[output_list]\nsome\n" + coordinates + meteo, 17,
       ControlError("number of subbasins in output list", "")},
      {interval + "[output_list]\n3\n4\n5\n" + coordinates + meteo, 17, ControlError("codes in output-list", "")},
      {interval + "[output_list]\n3\n1\n3\n2\n" + coordinates + meteo, 97,
       "\nError in control file: order of subbasin codes in output_list!\n"
       "if output should be written for a specified set of subbasins,\n"
       "(specified by a statcode of 5 for averaging in time or 6 for summing in time)\n"
       "than the codes has to be arranged in ascendend order\n.look in [output_list]\n\n"},
      {interval + "[output_list]\n2\n4\n4\n" + coordinates + meteo, 97,
       "\nError in control file: order of subbasin codes in output_list!\n"
       "if output should be written for a specified set of subbasins,\n"
       "(specified by a statcode of 5 for averaging in time or 6 for summing in time)\n"
       "than the codes has to be arranged in ascendend order\n.look in [output_list]\n\n"},
      {interval + list + "[coordinates]\n47\n", 17, ControlError("geographic longitude", "")},
      {interval + list + "[coordinates]\n47\n8\nx\n", 17, ControlError("reference meridian", "")},
      {interval + list + "[coordinates]\n47\n8\n15\n", 17, ControlError("time shift of data time to lokal time", "")},
      {interval + list + "[coordinates]\nnorth\n", 17, ControlError("geographic latitude", "")},
      {interval + list + coordinates + "[meteo_data_count]\nmany\n", 17,
       ControlError("number of meteorological variables", "")},
      {interval + list + coordinates + "[meteo_data_count]\n2\n[meteo_names]\nprecipitation\n", 17,
       ControlError("name of meteorological variable 2 (at most 200 characters)", "")},
      {interval + list + coordinates + "[meteo_data_count]\n1\n[meteo_names]\n" + std::string(201, 'n') + "\n", 17,
       ControlError("name of meteorological variable 1 (at most 200 characters)", "")},
      // Real numbers that are no finite number or lie beyond what a place on earth or a clock can mean.
      {"[output_interval]\n1\n0\n0\nnan\n" + list + coordinates + meteo, 17,
       "error in control file, minutes to the end of the interval in [output_interval]; value nan out of range "
       "(-inf..inf)!\n"},
      {interval + list + "[coordinates]\n95\n8\n15\n0\n" + meteo, 17,
       "error in control file, geographic latitude; value 95 out of range [-90..90]!\n"},
      {interval + list + "[coordinates]\n-90.5\n8\n15\n0\n" + meteo, 17,
       "error in control file, geographic latitude; value -90.5 out of range [-90..90]!\n"},
      {interval + list + "[coordinates]\n47\n1e999\n15\n0\n" + meteo, 17,
       "error in control file, geographic longitude; value inf out of range [-360..360]!\n"},
      {interval + list + "[coordinates]\n47\n8\nnan\n0\n" + meteo, 17,
       "error in control file, reference meridian; value nan out of range [-360..360]!\n"},
      {interval + list + "[coordinates]\n47\n8\n15\n25\n" + meteo, 17,
       "error in control file, time shift of data time to lokal time; value 25 out of range [-24..24]!\n"},
      // Whole numbers beyond their type are refused, not wrapped or cut.
      {"[output_interval]\n99999999999999999999\n" + list + coordinates + meteo, 17,
       "error in control file, output control; value out of range -2147483648..2147483647!\n"},
      {"[output_interval]\n2147483648\n" + list + coordinates + meteo, 17,
       "error in control file, output control; value out of range -2147483648..2147483647!\n"},
      {"[output_interval]\n1\n-2147483649\n" + list + coordinates + meteo, 17,
       "error in control file, station warning switch in [output_interval]; value out of range "
       "-2147483648..2147483647!\n"},
      {interval + "[output_list]\n4294967297\n" + coordinates + meteo, 17,
       "error in control file, number of subbasins in output list; value out of range -2147483648..2147483647!\n"},
      {interval + list + coordinates + "[meteo_data_count]\n18446744073709551617\n", 17,
       "error in control file, number of meteorological variables; value out of range -2147483648..2147483647!\n"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    const std::string path = f.Control(c.text);
    EXPECT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(path); }), c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
    EXPECT_EQ(f.ini.controlFile, nullptr) << c.text;  // closed on the way out
  }
  // A file that cannot be opened has its own code, 28, and the system's error text in brackets.
  // This message starts with a capital "Error", unlike the one ReadVariableGrids gives for the
  // same failure.
  SetupFixture f;
  const std::string missing = f.dir.file("none.txt");
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(missing); }), 28);
  EXPECT_EQ(f.TakeConsole(), "Error opening " + missing + " (No such file or directory)\n");
}

TEST(OutputSettings, EmptyListsAndNamesOfFullWidth) {
  SetupFixture f;
  // 200 characters is the longest name accepted; the cases above refuse one of 201.
  const std::string name(200, 'n');
  // The negative count is taken as 0. The codes 7 6 behind it descend, so reading them would end
  // in code 97; the result 0 shows that they are passed over.
  const std::string path = f.Control("[output_interval]\n1\n0\n0\n0\n\n[output_list]\n-2\n7 6\n[coordinates]\n"
                                     "1\n2\n3\n4\n[meteo_data_count]\n1\n[meteo_names]\n" + name + "\n");
  ASSERT_EQ(f.CodeOf([&] { f.ini.ReadOutputSettings(path); }), 0) << f.TakeConsole();
  EXPECT_EQ(f.ini.outputListCount, 0);  // no codes read, none handed on
  EXPECT_EQ(f.ini.outputListCodes.size(), 1u);
  EXPECT_EQ(f.ini.meteoNames.at(1), name);
}

// ---------------------------------------------------------------- model time

TEST(ModelTime, DatesAreMadeValid) {
  struct Case {
    const char* section;  // hour day month year of the start, then of the end
    int64_t start[4], end[4];
  };
  // Leap years: 2000 is divisible by 400 and keeps 29 February, 1900 is divisible by 100 only and
  // gets 28. Years below 1000 have 1900 added, so 95 gives 1995 and 999 gives 2899, while 1000
  // stays. The day's limit is that of the corrected month: day 40 of month 0 becomes 31 January.
  // The row with both dates on 28 February 1900 also shows that an end equal to the start is
  // accepted.
  const Case cases[] = {
      {"0 1 2 2000  0 31 3 2000", {0, 1, 2, 2000}, {0, 31, 3, 2000}},
      // February follows the Gregorian calendar, each date in its own year.
      {"0 29 2 2000  0 1 3 2000", {0, 29, 2, 2000}, {0, 1, 3, 2000}},
      {"0 30 2 2000  0 31 12 2001", {0, 29, 2, 2000}, {0, 31, 12, 2001}},
      {"0 29 2 1900  0 29 2 1900", {0, 28, 2, 1900}, {0, 28, 2, 1900}},
      {"0 29 2 2004  0 29 2 2005", {0, 29, 2, 2004}, {0, 28, 2, 2005}},
      // Two-digit years, clamped months and days; hours stay as given.
      {"7 1 1 95  25 31 4 99", {7, 1, 1, 1995}, {25, 30, 4, 1999}},
      {"0 0 13 2010  0 40 0 999", {0, 1, 12, 2010}, {0, 31, 1, 2899}},
      {"0 15 -3 1000  0 -5 6 2020", {0, 15, 1, 1000}, {0, 1, 6, 2020}},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    std::string values = c.section;  // one value per line; the blank lines between are skipped
    std::replace(values.begin(), values.end(), ' ', '\n');
    f.OpenControl("[model_time]\n" + values + "\n");
    ASSERT_EQ(f.CodeOf([&] { f.ini.ReadModelTime(); }), 0) << c.section << f.TakeConsole();
    EXPECT_EQ(f.ini.startHour, c.start[0]) << c.section;
    EXPECT_EQ(f.ini.startDay, c.start[1]) << c.section;
    EXPECT_EQ(f.ini.startMonth, c.start[2]) << c.section;
    EXPECT_EQ(f.ini.startYear, c.start[3]) << c.section;
    EXPECT_EQ(f.ini.endHour, c.end[0]) << c.section;
    EXPECT_EQ(f.ini.endDay, c.end[1]) << c.section;
    EXPECT_EQ(f.ini.endMonth, c.end[2]) << c.section;
    EXPECT_EQ(f.ini.endYear, c.end[3]) << c.section;
  }
}

TEST(ModelTime, MissingValuesAndSection) {
  // A missing value is reported with the line found in its place: the next section's heading, the
  // unreadable word, or nothing at the end of the file. End and start are compared by date first
  // and by hour only on the same day, so hour 23 on 1 June still lies before hour 0 on 2 June. The
  // message names 1998 for the written 98, so the dates are corrected before they are compared.
  const std::pair<std::string, std::string> cases[] = {
      {"[model_time]\n0\n1\n1\n2000\n0\n31\n12\n[output_list]\n",
       "--> In .\n  Next line in Tavrel control file: \n[output_list]\n" + ControlError("end year in ", "defaults")},
      {"[model_time]\n0\n1\n1\n2000\n0\n", "--> In .\n  Next line in Tavrel control file: \n" +
                                               ControlError("and day in ", "defaults")},
      {"[model_time]\nzero\n", "--> In .\n  Next line in Tavrel control file: \nzero\n" +
                                   ControlError("starting hour in ", "defaults")},
      {"[model]\n", ControlError("[model_time]", "(EOF)")},
      // An end before the start, also by an hour or once the dates are made valid; numbers beyond 64 bits.
      {"[model_time]\n0\n2\n6\n2005\n23\n1\n6\n2005\n",
       "error in control file, [model_time]; the end 1.6.2005 hour 23 lies before the start 2.6.2005 hour 0!\n"},
      {"[model_time]\n5\n1\n6\n2005\n4\n1\n6\n2005\n",
       "error in control file, [model_time]; the end 1.6.2005 hour 4 lies before the start 1.6.2005 hour 5!\n"},
      {"[model_time]\n0\n1\n1\n2005\n0\n31\n12\n98\n",
       "error in control file, [model_time]; the end 31.12.1998 hour 0 lies before the start 1.1.2005 hour 0!\n"},
      {"[model_time]\n0\n1\n1\n2005\n0\n31\n12\n99999999999999999999\n",
       "error in control file, end year in ; defaults: value out of range -9223372036854775808..9223372036854775807!\n"},
  };
  for (const auto& [text, console] : cases) {
    SetupFixture f;
    f.OpenControl(text);
    EXPECT_EQ(f.CodeOf([&] { f.ini.ReadModelTime(); }), 17) << text;
    EXPECT_EQ(f.TakeConsole(), console) << text;
  }
}

// ---------------------------------------------------------------- grid lists

TEST(GridLists, StandardGridsInBothForms) {
  SetupFixture f;
  // The zone grid and the elevation model take registry entries 1 and 2, the standard grids follow
  // from 3 in file order. The old form gives the fill code as a bare third word, the new form as
  // "fillcode = n"; where the landuse line has both, the key wins and 3 replaces 2. Spaces around
  // '=' are optional, and blank lines between grids are skipped.
  f.OpenControl(
      "[zone_grid]\nzones.asc  zones of the subbasins\n"
      "[elevation_model]\ndem.asc\n"
      "[standard_grids]\n5   grids\n"
      "soil.asc soil_types 1\n"
      "lu.asc landuse 2 fillcode = 3 readcode = 0 defaultValue = 2.5 writecode = 1011 outname = lu_out "
      "statfile = lu.stat statcode = 2001\n"
      "\n"
      "temp.asc temperature fillcode=0 periodicity = 2 D 3 persistent = 0 4\n"
      "alb.asc albedo fillcode = -1 persistent = 1 readcode=-2\n"
      "slope.asc slope 1; writecode = 0\n");
  ASSERT_EQ(f.CodeOf([&] { f.ini.ReadGridLists(); }), 0) << f.TakeConsole();
  const auto& r = f.registry;
  EXPECT_EQ(r[1].fileName, "zones.asc");
  EXPECT_EQ(r[1].gridName, "[zone_grid]");
  EXPECT_EQ(r[2].fileName, "dem.asc");
  EXPECT_EQ(r[2].gridName, "[elevation_model]");
  EXPECT_EQ(f.ini.standardGridCount, 5);

  struct Expected {
    const char* file;
    const char* name;
    int32_t fill, read;
    double value;
    int32_t write;
    const char* outName;
    const char* statFile;
    int32_t statCode, periodN;
    const char* unit;
    int32_t periodM;
    bool persistent;
    int32_t persistSteps;
  };
  // Where a key is absent the entry gets read code 1, default value 0, write code 0, the input
  // file's name as output name, no statistics, no periodicity (-1, "", -1) and persistence on with
  // 0 steps. The temperature row shows the keys with several values: "2 D 3" fills count, unit and
  // step, "0 4" switches persistence off and sets 4 steps.
  const Expected expected[] = {
      {"soil.asc", "soil_types", 1, 1, 0.0, 0, "soil.asc", "", 0, -1, "", -1, true, 0},
      {"lu.asc", "landuse", 3, 0, 2.5, 1011, "lu_out", "lu.stat", 2001, -1, "", -1, true, 0},
      {"temp.asc", "temperature", 0, 1, 0.0, 0, "temp.asc", "", 0, 2, "D", 3, false, 4},
      {"alb.asc", "albedo", -1, -2, 0.0, 0, "alb.asc", "", 0, -1, "", -1, true, 0},
      {"slope.asc", "slope", 1, 1, 0.0, 0, "slope.asc", "", 0, -1, "", -1, true, 0},
  };
  for (int i = 0; i < 5; ++i) {
    const GridEntry& e = r[i + 3];
    const Expected& x = expected[i];
    SCOPED_TRACE(x.name);
    EXPECT_EQ(e.fileName, x.file);
    EXPECT_EQ(e.gridName, x.name);
    EXPECT_EQ(e.fillCode, x.fill);
    EXPECT_EQ(e.readCode, x.read);
    EXPECT_EQ(e.defaultValue, x.value);
    EXPECT_EQ(e.unitsDigit, x.write);
    EXPECT_EQ(e.baseFileName, x.outName);
    EXPECT_EQ(e.statisticsFileName, x.statFile);
    EXPECT_EQ(e.statisticsCode, x.statCode);
    EXPECT_EQ(e.periodicityCount, x.periodN);
    EXPECT_EQ(e.periodicityUnit, x.unit);
    EXPECT_EQ(e.periodicityStep, x.periodM);
    EXPECT_EQ(e.persistent, x.persistent);
    EXPECT_EQ(e.persistenceSteps, x.persistSteps);
    EXPECT_EQ(e.periodCounter, 0);
    EXPECT_EQ(e.stepCounter, 0);
    EXPECT_EQ(e.lastWatchedDate, 9999);
    // Reading the list only registers the grids; no cell data is attached yet.
    EXPECT_EQ(e.grid, nullptr);
  }
  // Five grids fill entries 3 to 7, so entry 8 must still be free.
  EXPECT_TRUE(r[8].fileName.empty());
}

TEST(GridLists, BadInput) {
  const std::string head = "[zone_grid]\nzones.asc\n[elevation_model]\ndem.asc\n[standard_grids]\n";
  // The number in these messages counts the standard grids from 1 and is not the registry index,
  // which is 2 higher.
  auto gridError = [](int n) {
    return ControlError("\nerror reading a grid name or identifier " + std::to_string(n) + " in\n", "defaults");
  };
  auto valueError = [](const char* key, int n) {
    return ControlError("\nerror reading the value of " + std::string(key) + " for standard grid " +
                            std::to_string(n) + " in\n",
                        "defaults");
  };
  struct Case {
    std::string text;
    int code;
    std::string console;
  };
  // Identifiers may have 100 characters at most, and a key with too few values is refused:
  // periodicity needs three, persistent two. A number that is not finite or too large is reported
  // as an unreadable value, without the range text of the other sections. In the last row entries
  // 3 to 999 leave room for 997 grids; the 998th would need position 1000, and this is noticed
  // before any grid line is read, as none follows.
  const Case cases[] = {
      {"[elevation_model]\ndem.asc\n", 17, ControlError("[zone_grid]", "(EOF)")},
      {"[zone_grid]\n", 17, "--> In .\n  Next line in Tavrel control file: \n" + ControlError(" Name for ", "defaults")},
      {"[zone_grid]\nzones.asc\n[standard_grids]\n0\n", 17, ControlError("[elevation_model]", "(EOF)")},
      {head + "two\n", 17,
       "--> In .\n  Next line in Tavrel control file: \ntwo\n" + ControlError("couner/number of grids ", "defaults")},
      {head + "1\na.asc ident\n", 17,
       ControlError("\nerror reading the fillcode for standard grid 1 (found neither in old nor in new style "
                    "standard grid definition) in\n",
                    "defaults")},
      {head + "1\nonlyword\n", 17, gridError(1)},
      {head + "2\na.asc a 1\n", 17, gridError(2)},
      {head + "1\na.asc " + std::string(101, 'i') + " 1\n", 17, gridError(1)},
      {head + "1\na.asc a readcode = x fillcode = 1\n", 17, valueError("readcode", 1)},
      {head + "1\na.asc a fillcode\n", 17, valueError("fillcode", 1)},
      {head + "1\na.asc a 1 defaultValue = none\n", 17, valueError("defaultValue", 1)},
      {head + "1\na.asc a 1 defaultValue = nan\n", 17, valueError("defaultValue", 1)},
      {head + "1\na.asc a 1 defaultValue = 1e999\n", 17, valueError("defaultValue", 1)},
      {head + "1\na.asc a 1 periodicity = 1 D\n", 17, valueError("periodicity", 1)},
      {head + "1\na.asc a 1 persistent = 0\n", 17, valueError("persistent", 1)},
      {head + "1\na.asc a 1 writecode = 99999999999\n", 17, valueError("writecode", 1)},
      {head + "998\n", 12, "no free grid found in memory (an Position 1000)\n\n"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    f.OpenControl(c.text);
    EXPECT_EQ(f.CodeOf([&] { f.ini.ReadGridLists(); }), c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
  }
}

TEST(GridLists, VariableGridsFollowInTheFirstFreeEntries) {
  SetupFixture f;
  f.registry[1].fileName = "zones.asc";
  f.registry[2].fileName = "dem.asc";
  f.registry[3].fileName = "soil.asc";
  f.registry[4].gridName = "MPIRegions";  // registered without a file name: not free
  // Each variable grid takes three lines: file, name, fill code and default value on the first,
  // then the write code and the read code on lines of their own. Text behind these values is
  // ignored.
  f.Control(
      "[variable_grids]\n2\n"
      "snow.asc snow_storage 1 0.5  # comment\n1011\n1\n"
      "soil_store.asc soil_storage 0 -1\n0\n0\n");
  ASSERT_EQ(f.CodeOf([&] { EXPECT_EQ(f.ini.ReadVariableGrids(), 2); }), 0) << f.TakeConsole();
  // Entries 1 to 3 have file names and entry 4 has a grid name, so 5 is the first entry that is
  // free in both respects.
  EXPECT_EQ(f.ini.firstVariableGridIndex, 5);
  EXPECT_EQ(f.ini.variableGridCount, 2);
  EXPECT_EQ(f.ini.controlFile, nullptr);
  const GridEntry& a = f.registry[5];
  EXPECT_EQ(a.fileName, "snow.asc");
  EXPECT_EQ(a.gridName, "snow_storage");
  EXPECT_EQ(a.fillCode, 1);
  EXPECT_EQ(a.defaultValue, 0.5);
  EXPECT_EQ(a.unitsDigit, 1011);
  EXPECT_EQ(a.readCode, 1);
  const GridEntry& b = f.registry[6];
  EXPECT_EQ(b.fileName, "soil_store.asc");
  EXPECT_EQ(b.gridName, "soil_storage");
  EXPECT_EQ(b.fillCode, 0);
  EXPECT_EQ(b.defaultValue, -1.0);
  EXPECT_EQ(b.unitsDigit, 0);
  EXPECT_EQ(b.readCode, 0);
  EXPECT_EQ(f.registry[4].gridName, "MPIRegions");

  SetupFixture none;
  none.Control("[variable_grids]\n0\n");
  EXPECT_EQ(none.ini.ReadVariableGrids(), 0);
  // With no variable grids the index stays 0, which cannot be mistaken for a grid because the
  // registry's entries count from 1.
  EXPECT_EQ(none.ini.firstVariableGridIndex, 0);
}

TEST(GridLists, VariableGridsBadInput) {
  struct Case {
    std::string text;
    int usedEntries;
    int code;
    std::string console;
  };
  // Any fault in the first line of a grid gives this one message, whichever value is wrong. The
  // cases that use it break the second grid after a good first one, which shows that the number
  // follows the grid being read.
  const std::string vargridError =
      ControlError("\nfile for vargrid 2 or the identifier or the fillcode or the defaultvalue (which is new in "
                   "version 7.7) in ",
                   "defaults");
  // The last three rows run out of registry entries. With 999 in use not one grid fits; with 997
  // in use two entries remain for three grids, and the refusal comes although only one grid is
  // described, so the room is checked before the lines are read. The largest 32-bit count must
  // give the same answer, which a sum of index and count that overflows would miss.
  const Case cases[] = {
      {"[standard_grids]\n0\n", 0, 17, ControlError("[variable_grids]", "(EOF)")},
      {"[variable_grids]\nsome\n", 0, 17,
       "--> In .\n  Next line in Tavrel control file: \nsome\n" +
           ControlError(" number of variable grids ", "defaults")},
      {"[variable_grids]\n2\na.asc a 1 0\n0\n1\nb.asc b x 0\n0\n1\n", 0, 17, vargridError},
      {"[variable_grids]\n2\na.asc a 1 0\n0\n1\nb.asc b 1\n", 0, 17, vargridError},
      {"[variable_grids]\n2\na.asc a 1 0\n0\n1\nb.asc b 1 -inf\n0\n1\n", 0, 17, vargridError},
      {"[variable_grids]\n1\na.asc a 1 0\n\nread\n", 0, 17,
       "--> In .\n  Next line in Tavrel control file: \nread\n" +
           ControlError("Writegrid for a variable grid ", "defaults")},
      {"[variable_grids]\n1\na.asc a 1 0\n1\n", 0, 17,
       "--> In .\n  Next line in Tavrel control file: \n" + ControlError("Readgrid for a variable grid ", "defaults")},
      {"[variable_grids]\n1\na.asc a 1 0\n0\n1\n", 999, 12, "no free grid found in memory (an Position 1000)\n\n"},
      {"[variable_grids]\n3\na.asc a 1 0\n0\n1\n", 997, 12, "no free grid found in memory (an Position 1000)\n\n"},
      {"[variable_grids]\n2147483647\n", 0, 12, "no free grid found in memory (an Position 1000)\n\n"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    // A file name is enough to mark an entry as used.
    for (int i = 1; i <= c.usedEntries; ++i) f.registry[i].fileName = "used";
    f.Control(c.text);
    EXPECT_EQ(f.CodeOf([&] { f.ini.ReadVariableGrids(); }), c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
    EXPECT_EQ(f.ini.controlFile, nullptr) << c.text;
  }
  SetupFixture f;
  // The path is set on the object because ReadVariableGrids takes no argument and opens the file
  // itself.
  f.ini.controlFilePath = f.dir.file("none.txt");
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadVariableGrids(); }), 28);
  EXPECT_EQ(f.TakeConsole(), "error opening " + f.dir.file("none.txt") + " (No such file or directory)\n");
}

TEST(SetupObject, Construction) {
  SetupFixture f;
  int32_t error = -1;
  // The statistics table is null here, so construction alone has to manage without it. The error
  // variable starts at -1 to prove that the constructor writes its 0.
  defaultini ini(&error, &f.log, "run.ctl", nullptr, 200, 1, f.registry.data());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ini.moduleName, "defaults");
  EXPECT_EQ(ini.controlFilePath, "run.ctl");
  EXPECT_EQ(ini.soilModelKind, 1);
  EXPECT_EQ(ini.setupState, 0);
  EXPECT_EQ(ini.layerGrids.size(), 1u);
  // "file defltuzr, compiled at Mmm dd yyyy, hh:mm:ss"
  const std::string console = f.TakeConsole();
  // rfind with position 0 can match only at the start of the text, so this is a test for the
  // prefix.
  EXPECT_EQ(console.rfind("file defltuzr, compiled at ", 0), 0u) << console;
  // Date and time change with every build, so only the length is compared. It holds on each day of
  // the month as long as a one-digit day is padded to two characters, as in __DATE__.
  EXPECT_EQ(console.size(), std::string("file defltuzr, compiled at Dec 14 2026, 13:46:17\n").size()) << console;
}
