// The example's weather made into a winter and into frost, in a copy of the example basin: the station files
// of meteo/ rewritten row by row.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "testutil.h"

namespace testutil {

// A data row of a station file in June 2005: its day, hour and values (the tokens after the date).
struct StationRow {
  int day = 0, hour = 0;
  std::vector<std::string> values;
};

// Rewrites every station file of a copy's meteo folder: `rows` turns each data row (with its file's name)
// into the rows to write in its place (none to drop it), which are written in the order of their dates
// behind the head lines.
using StationRows = std::function<void(const std::string& file, const StationRow& row, std::vector<StationRow>& out)>;
inline void RewriteStations(const ScratchDir& dir, const StationRows& rows) {
  for (const char* name : {"temperature.txt", "precipitation.txt", "wind_speed.txt", "air_humidity.txt",
                           "global_radiation.txt", "sunshine_duration.txt"}) {
    const std::string path = dir.file(std::string("meteo/") + name);
    std::string text;
    std::vector<StationRow> out;
    for (const std::string& line : Lines(ReadFile(path))) {
      int y = 0, m = 0, used = 0;
      StationRow row;
      if (std::sscanf(line.c_str(), "%d %d %d %d%n", &y, &m, &row.day, &row.hour, &used) != 4 || y < 1000) {
        text += line + "\n";
        continue;
      }
      char value[64];
      for (int n = 0; std::sscanf(line.c_str() + used, "%63s%n", value, &n) == 1; used += n) row.values.push_back(value);
      rows(name, row, out);
    }
    std::stable_sort(out.begin(), out.end(), [](const StationRow& a, const StationRow& b) {
      return a.day != b.day ? a.day < b.day : a.hour < b.hour;
    });
    for (const StationRow& r : out) {
      text += "2005\t6\t" + std::to_string(r.day) + "\t" + std::to_string(r.hour);
      for (const std::string& v : r.values) text += "\t" + v;
      text += "\n";
    }
    WriteFile(path, text);
  }
}

// The cold winter: the example's five days of weather repeated to `days` days (June 1 to `days`, at most 20),
// the first ten 12 K colder, and the copy's control file ending with them. In basin_full.ctl its first
// days freeze the soil and build the layered pack, the field and the orchard are irrigated in frost, and
// the pack melts in the warm days after the tenth.
inline void MakeColdWinter(const ExampleCopy& copy, int days) {
  ASSERT_GE(days, 1);
  ASSERT_LE(days, 20);
  RewriteStations(copy.dir, [&](const std::string& file, const StationRow& row, std::vector<StationRow>& out) {
    for (int d = row.day; d <= days; d += 5) {
      StationRow r{d, row.hour, row.values};
      if (file == "temperature.txt" && d <= 10) {
        for (std::string& x : r.values) {
          char colder[32];
          std::snprintf(colder, sizeof colder, "%.1f", std::strtod(x.c_str(), nullptr) - 12.0);
          x = colder;
        }
      }
      out.push_back(r);
    }
  });
  std::string text = copy.Control();
  EndExampleAfterDay(text, days);
  copy.WriteControl(copy.control, text);
}

}  // namespace testutil
