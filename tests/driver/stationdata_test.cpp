// Station data with the mistakes a user makes with a basin of their own, run by both programs on the example
// basin: the run ends naming the file that is wrong with the code of the README, or it goes on with the
// faulty value left out and says so; it never finishes with numbers made from the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "process.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::ProcessResult;
using testutil::Tail;

namespace {

// The lines of a file of the copy, changed by `edit`, written back.
void EditLines(const testutil::ExampleCopy& copy, const std::string& file,
               const std::function<void(std::vector<std::string>&)>& edit) {
  std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(copy.dir.file(file)));
  edit(lines);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  testutil::WriteFile(copy.dir.file(file), text);
}

// The index of the row of a station file that begins with `date` (tab-separated year, month, day, hour).
size_t RowOf(const std::vector<std::string>& lines, const std::string& date) {
  for (size_t i = 5; i < lines.size(); ++i)
    if (lines[i].starts_with(date + "\t")) return i;
  ADD_FAILURE() << date;
  return 0;
}

// Station `station` (1..5) of the row dated `date` set to `value`.
void SetValue(std::vector<std::string>& lines, const std::string& date, int station, const std::string& value) {
  std::string& row = lines[RowOf(lines, date)];
  size_t at = 0;
  for (int tab = 0; tab < 3 + station; ++tab) at = row.find('\t', at) + 1;
  const size_t end = row.find('\t', at);
  row.replace(at, end == std::string::npos ? std::string::npos : end - at, value);
}

}  // namespace

// Each case changes one thing of the example's data or control file; the run ends with the status given and
// the console (which carries every entry) holds the words given.
TEST(StationData, MistakesInStationDataEndTheRunNamingTheFile) {
  struct Case {
    const char* what;
    bool topmodel;  // tavreltkz with basin_tkz.ctl, else tavrelrzo with basin.ctl
    std::function<void(const testutil::ExampleCopy&)> change;
    int status;
    std::vector<std::string> words;
  };
  const auto degrees = [](const testutil::ExampleCopy& c) {
    for (const char* f : {"temperature", "precipitation", "wind_speed", "air_humidity", "global_radiation",
                          "sunshine_duration"})
      EditLines(c, std::string("meteo/") + f + ".txt", [](std::vector<std::string>& l) {
        l[2] = "YY\tMM\tDD\tHH\t11.49\t11.52\t11.505\t11.49\t11.52";
        l[3] = "YY\tMM\tDD\tHH\t49.05\t49.05\t49.04\t49.03\t49.03";
      });
  };
  const auto daily = [](const testutil::ExampleCopy& c) {
    testutil::WriteFile(c.dir.file(c.control), c.Replaced("$set $time = 60", "$set $time = 1440"));
  };
  // The first input built ends the run, whatever its method (the example's temperature takes method 10,
  // which has no search radius): the stations lie some 6400 km from the basin.
  const std::vector<std::string> degreeWords = {
      "]: every station of ",
      ".txt lies ",
      " m or more from the nearest cell of the basin, farther than ten times the diagonal of the zone grid and than "
      "100 km (100000 m): are the station coordinates (lines 3 and 4) in the unit and system of the grids, in "
      "metres?"};
  const std::vector<std::string> dailyWords = {
      "[temperature]: the rows of ",
      "temperature.txt lie 60 minutes apart (1.6.2005 0. h, then 1.6.2005 1. h), but the time interval of "
      "[radiation_correction] is 1440 minutes"};
  const std::vector<Case> cases = {
      {"a row missing from the temperature file (the first input)", false,
       [](const testutil::ExampleCopy& c) {
         EditLines(c, "meteo/temperature.txt",
                   [](std::vector<std::string>& l) { l.erase(l.begin() + long(RowOf(l, "2005\t6\t3\t7"))); });
       },
       52,
       {"[temperature]: the row of ", "temperature.txt after the one dated 3.6.2005 6. h is dated 3.6.2005 8. h, "
                                      "where the time step of 60 minutes comes to 3.6.2005 7. h"}},
      {"the temperature file ending three rows early", false,
       [](const testutil::ExampleCopy& c) {
         EditLines(c, "meteo/temperature.txt", [](std::vector<std::string>& l) { l.resize(l.size() - 3); });
       },
       51,
       {"[temperature]: the data of ", "temperature.txt end with the row dated 5.6.2005 20. h, before the end of "
                                       "the run (5.6.2005 23 h in [model_time]), while the other inputs go on"}},
      {"the wind file without its last row", true,
       [](const testutil::ExampleCopy& c) {
         EditLines(c, "meteo/wind_speed.txt", [](std::vector<std::string>& l) { l.pop_back(); });
       },
       51, {"[wind_speed]: the data of ", "wind_speed.txt end with the row dated 5.6.2005 22. h"}},
      {"a sixth value in a five-station row", false,
       [](const testutil::ExampleCopy& c) {
         EditLines(c, "meteo/wind_speed.txt",
                   [](std::vector<std::string>& l) { l[RowOf(l, "2005\t6\t2\t1")] += "\t2.2"; });
       },
       49,
       {"[wind_speed]: the row of ", "wind_speed.txt dated 2.6.2005 1. h holds more than the 5 station values of "
                                     "its header"}},
      {"a daily step with hourly data", false, daily, 52, dailyWords},
      {"a daily step with hourly data", true, daily, 52, dailyWords},
      {"station coordinates in degrees", false, degrees, 49, degreeWords},
      {"station coordinates in degrees", true, degrees, 49, degreeWords},
      {"a short last row", false,
       [](const testutil::ExampleCopy& c) {
         EditLines(c, "meteo/wind_speed.txt", [](std::vector<std::string>& l) {
           l.back() = "2005\t6\t5\t23\t2.1\t2.2\t2.0";
         });
       },
       0,
       {"wind_speed at 5.6.2005 23. h: 2 station values of ",
        "wind_speed.txt are no number or absent and count as missing"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.what) + (t.topmodel ? " (tavreltkz)" : " (tavrelrzo)"));
    const testutil::ExampleCopy copy(t.topmodel ? TAVRELTKZ : TAVRELRZO, t.topmodel ? "basin_tkz.ctl" : "basin.ctl");
    t.change(copy);
    const ProcessResult p = copy.Run({copy.control});
    EXPECT_EQ(p.exitCode, t.status) << Tail(p.output);
    for (const std::string& w : t.words) EXPECT_NE(p.output.find(w), std::string::npos) << w << "\n" << Tail(p.output);
    EXPECT_EQ(copy.Status(), (t.status == 0 ? "finished" : "failed") + std::string("\nexit status ") +
                                 std::to_string(t.status));
  }
}

// A gauge that reads -5 mm in a rainy hour (3.6.2005 7 h, station "Mitte") is a missing value like one
// marked with the nodata value: both runs write the same outputs, and the first says why the value was
// left out. Taken as rain it pulled the rain of every cell around it to the lower limit.
TEST(StationData, AValueOutsideTheLimitsIsAMissingValue) {
  std::map<std::string, std::map<std::string, std::string>> outputs;
  for (const char* value : {"-5", "9999"}) {
    SCOPED_TRACE(value);
    const testutil::ExampleCopy copy(TAVRELRZO, "basin.ctl");
    EditLines(copy, "meteo/precipitation.txt",
              [value](std::vector<std::string>& l) { SetValue(l, "2005\t6\t3\t7", 3, value); });
    const ProcessResult p = copy.Run({copy.control});
    ASSERT_EQ(p.exitCode, 0) << Tail(p.output);
    const bool warned =
        p.output.find("precipitation_idw at 3.6.2005 7. h: 1 station values of ") != std::string::npos &&
        p.output.find("precipitation.txt lie outside the limits of the section (0 to 500 after the scaling factor "
                      "1) and count as missing") != std::string::npos;
    EXPECT_EQ(warned, std::string(value) == "-5");
    for (const auto& e : fs::directory_iterator(copy.dir.file("output")))
      if (e.path().filename() != "Tavrel_Run.status" && e.path().filename() != "Tavrel_Run.lock")
        outputs[value][e.path().filename().string()] = testutil::ReadFile(e.path().string());
  }
  EXPECT_GT(outputs["-5"].size(), 30u);
  EXPECT_TRUE(outputs["-5"] == outputs["9999"]);
}
