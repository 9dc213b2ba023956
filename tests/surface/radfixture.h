// A small basin for the radiation correction: zone grid at registry entry 1, the elevation model at 2,
// the slope grids the set-up derives, optional temperature and sunshine inputs, and a control file.
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "basinfixture.h"
#include "surface/expokorr.h"
#include "testutil.h"

namespace radtest {

struct Section {
  int flow = 1;
  double interval = 60;
  int method = 1;
  double scale = 2;
  int stepInterval = 1;
  int substeps = 1;
  int factorCode = 0, shadowCode = 0, temperatureCode = 0;

  std::string Text() const {
    std::ostringstream s;
    s << "[radiation_correction]\n"
      << flow << " flow control\n"
      << interval << " time interval\n"
      << method << " method\n"
      << "tkorr.grd name of corrected temperature\n"
      << temperatureCode << " write code\n"
      << scale << " scaling factor\n"
      << "exkorr.grd name of correction grid\n"
      << factorCode << " write code\n"
      << "shadow.grd name of shadow grid\n"
      << shadowCode << " write code\n"
      << stepInterval << " step interval\n"
      << substeps << " splittings\n";
    return s.str();
  }
};

struct Basin : testutil::BasinFixture {
  double** zones;
  double** dem;
  double** slope;
  double** aspect;

  Basin(int rows, int cols, const Section& section = Section(), double cell = 100)
      : BasinFixture(rows, cols, cell, {{1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}}) {
    zones = Add("zonegrid", 1);
    dem = Add("[elevation_model]", 0);
    slope = Add("slope_angle", 0);
    aspect = Add("slope_aspect", 0);
    s.latitude = 45;
    s.meridian = 15;
    s.longitude = 15;
    Control(section);
  }

  void Control(const Section& section) { WriteControl(section.Text()); }
};

// Constructs the model and fails the test on a construction error.
struct Model {
  int error = -1;
  expokorrklasse m;
  explicit Model(Basin& b) : m(error, b.s, "radiation_correction") {}
};

inline double Radians(double degrees) { return degrees * M_PI / 180.0; }

// Declination (degrees) of a day: the cosine fit over the 365-day year that the model's solar
// geometry uses.
inline double Declination(int day, int month) {
  static const int before[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return -23.4 * std::cos((before[month] + day + 10) / 58.09155423);
}

}  // namespace radtest
