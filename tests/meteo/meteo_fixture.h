// A small basin with the grids a meteorological input needs, a control file and station files written
// into a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "basinfixture.h"
#include "framework/diaglog.h"
#include "meteo/meteoint.h"
#include "testutil.h"

namespace meteotest {

// 4 rows x 5 columns (or as given) of 100 m, lower-left corner (1000, 2000); the lower-right cell lies
// outside the basin.
struct Basin : testutil::BasinFixture {
  double** zones = nullptr;
  double** dem = nullptr;
  double** rel = nullptr;
  double** cx = nullptr;  // cell centres: where the interpolation evaluates
  double** cy = nullptr;
  double** cornerX = nullptr;  // lower-left corners, registered as "CoordX" and "CoordY" as the set-up does
  double** cornerY = nullptr;

  explicit Basin(bool withRelCellArea = true, bool withCoordinates = true, int rows = 4, int cols = 5)
      : BasinFixture(rows, cols, 100, {{19, 19, 0, 0.19, 0}, {19, 19, 1, 1, 19}}) {
    for (double*** g : {&zones, &dem, &rel, &cx, &cy, &cornerX, &cornerY}) *g = NewGrid(0);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        zones[r][c] = 1;
        dem[r][c] = 500 + 100 * r;
        rel[r][c] = 1;
        cornerX[r][c] = 1000 + (c - 1) * 100;
        cornerY[r][c] = 2000 + (nrows - r) * 100;
        cx[r][c] = 1000 + (c - 0.5) * 100;
        cy[r][c] = 2000 + (nrows - r + 0.5) * 100;
      }
    zones[nrows][ncols] = -9999;
    cx[nrows][ncols] = cy[nrows][ncols] = -9999;
    cornerX[nrows][ncols] = cornerY[nrows][ncols] = -9999;
    int i = 1;
    Register(i++, "zones.asc", "zonegrid", zones);
    Register(i++, "dem.asc", "[elevation_model]", dem);
    if (withRelCellArea) Register(i++, "rel.asc", "RelCellArea", rel);
    if (withCoordinates) {
      Register(i++, "cx.asc", "CoordX", cornerX);
      Register(i++, "cy.asc", "CoordY", cornerY);
    }
    s.xllcorner = 1000;
    s.yllcorner = 2000;
    s.inputDirectory = dir.path() + "/";
    SetStart(2000, 1, 1, 0);
    SetEnd(2001, 1, 1, 0);
  }

  void SetStart(long y, long m, long d, long h) {
    s.startYear = y;
    s.startMonth = m;
    s.startDay = d;
    s.startHour = h;
  }
  void SetEnd(long y, long m, long d, long h) {
    s.endYear = y;
    s.endMonth = m;
    s.endDay = d;
    s.endHour = h;
  }
  void Write(const std::string& name, const std::string& text) { testutil::WriteFile(dir.file(name), text); }
  std::string Console() const { return console.str(); }
  // True when the console shows the text; the console receives entries without their level prefix.
  bool Logged(std::string text) const {
    if (text.rfind("FATAL: ", 0) == 0) text.erase(0, 7);
    return console.str().find(text) != std::string::npos;
  }
};

// A section of an input; the method and the lines in between are replaceable pieces.
struct Section {
  std::string name = "temperature";
  std::string method = "1";
  std::string stationLines = "stations.txt\n";
  std::string thirdLine = "regress.txt\n";
  std::string result = "temperature.asc";
  std::string writeCode = "0";
  std::string scaling = "1.0";
  std::string statistics = "temperature.sta 1001";
  std::string nodata = "9999";
  std::string idwWeight = "2";
  std::string fraction = "0.5";
  std::string maxDistance = "3000";
  std::string slope = "0";
  std::string ratio = "1";
  std::string limits = "-40 lower limit\n-41 lower replacement\n50 upper limit\n51 upper replacement\n";
  std::string scenarios = "0 SzenUse\n";

  std::string Text() const {
    std::string t = "[other]\n1\n[" + name + "]\n" + method + " method\n" + stationLines + thirdLine;
    t += result + " result grid\n" + writeCode + " write code\n" + scaling + " scaling factor\n" + statistics +
         " statistics\n" + nodata + " nodata\n" + idwWeight + " idw weight\n" + fraction + " fraction\n" +
         maxDistance + " maximum distance\n" + slope + " slope\n" + ratio + " ratio\n";
    t += limits + scenarios;
    t += "[next_section]\n";
    return t;
  }
};

// A station file: header lines, then rows. Stations given as altitude, x, y.
struct Station {
  double h, x, y;
};
inline std::string StationHeader(const std::vector<Station>& st, int additional = 0) {
  std::string t = "station data\n";
  const char* labels[3] = {"YY MM DD HH", "YY MM DD HH", "YY MM DD HH"};
  for (int line = 0; line < 3; ++line) {
    t += labels[line];
    for (int a = 0; a < additional; ++a) t.append(" add").append(std::to_string(a));
    for (const Station& s : st) {
      std::ostringstream v;
      v.precision(12);
      v << (line == 0 ? s.h : line == 1 ? s.x : s.y);
      t.append(" ").append(v.str());
    }
    t += "\n";
  }
  t += "names";
  for (size_t i = 0; i < st.size(); ++i) t.append(" S").append(std::to_string(i + 1));
  return t + "\n";
}

// Hourly rows from a start date, with the value of station i at row k given by f(k, i).
template <class F>
std::string HourlyRows(long year, long month, long day, long hour, int rows, int stations, F f) {
  std::ostringstream t;
  for (int k = 0; k < rows; ++k) {
    t << year << " " << month << " " << day << " " << hour;
    for (int i = 1; i <= stations; ++i) t << " " << f(k, i);
    t << "\n";
    if (++hour == 24) {
      hour = 0;
      NextDay(day, month, year);
    }
  }
  return t.str();
}

inline const std::vector<Station> kFourStations = {
    {600, 1050, 2350}, {700, 1450, 2350}, {800, 1050, 2050}, {900, 1450, 2050}};

using testutil::CodeOf;

}  // namespace meteotest
