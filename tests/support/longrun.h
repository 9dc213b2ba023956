// The example basin driven by one long temperature series, so that a Ctrl-C or a signal surely arrives
// during the run: "long.ctl" in a copy of the example, hourly temperature from 1.6.2005 and only the models
// that need no other input switched on. Its progress line comes every step.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "testutil.h"

namespace testutil {

// meteo/long_temperature.txt in `directory`, a copy of the example basin: the example's station header and
// `days` days of hourly values from 1.6.2005.
inline void WriteLongTemperature(const std::string& directory, int days) {
  std::string series = ReadFile(directory + "/meteo/temperature.txt");
  series.resize(series.find("\n2005") + 1);  // the header lines
  long d = 1, m = 6, y = 2005;
  for (int day = 0; day < days; ++day) {
    for (int h = 0; h < 24; ++h) {
      char row[128];
      std::snprintf(row, sizeof row, "%ld\t%ld\t%ld\t%d\t8.5\t8.0\t9.6\t10.1\t10.1\n", y, m, d, h);
      series += row;
    }
    NextDay(d, m, y);
  }
  WriteFile(directory + "/meteo/long_temperature.txt", series);
}

// The sections of tavrelrzo's example that need more input than temperature.
inline const std::vector<const char*> kSectionsBeyondTemperature = {
    "[radiation_correction]\n1", "[evapotranspiration]\n1", "[interception_model]\n1", "[snow_model]\n1",
    "[unsatzon_model]\n1",       "[routing_model]\n1",      "[irrigation]\n1",        "[SiltingUpModel]\n1",
    "[SurfaceRoutingModel]\n1",  "[groundwater_flow]\n1",   "[RegionalSuperposition]\n1"};

// Writes long.ctl, the example's `control` driven by `days` days of temperature alone with the `switchedOff`
// sections switched off, and meteo/long_temperature.txt into `directory`, a copy of the example basin. The
// run ends at the end of the year after the data (with code 51, the data end before the run).
inline void MakeLongRun(const std::string& directory, const std::string& control = "basin.ctl",
                        const std::vector<const char*>& switchedOff = kSectionsBeyondTemperature, int days = 1500) {
  std::string text = ReadFile(directory + "/" + control);
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("[meteo_data_count]\n7\n", "[meteo_data_count]\n1\n");
  replace("temperature\nprecipitation_idw\nwind_speed\nair_humidity\nglobal_radiation\nsunshine_duration\n"
          "precipitation_nearest\n",
          "temperature\n");
  replace("23    end hour\n5     end day\n6     end month\n2005  end year",
          "23 end hour\n31 end day\n12 end month\n" + std::to_string(2005 + days / 365 + 1) + " end year");
  replace("../meteo/temperature.txt", "../meteo/long_temperature.txt");
  replace("24        report interval", "1        report interval");
  for (const char* section : switchedOff) {
    std::string off = section;
    off.back() = '0';
    replace(section, off);
  }
  WriteFile(directory + "/long.ctl", text);
  WriteLongTemperature(directory, days);
}

}  // namespace testutil
