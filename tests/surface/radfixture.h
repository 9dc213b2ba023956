// A small basin for the radiation correction: zone grid at registry entry 1, the elevation model at 2,
// the slope grids the set-up derives, optional temperature and sunshine inputs, and a control file.
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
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

struct Basin {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  long nrows, ncols;
  std::vector<double**> grids;
  std::vector<RowExtent> extents;
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  SubmodelSettings s;
  double** zones;
  double** dem;
  double** slope;
  double** aspect;

  Basin(long rows, long cols, const Section& section = Section(), double cell = 100)
      : nrows(rows), ncols(cols), extents(size_t(rows) + 1, RowExtent{1, int32_t(cols)}) {
    zones = Add("zonegrid", 1);
    dem = Add("[elevation_model]", 0);
    slope = Add("slope_angle", 0);
    aspect = Add("slope_aspect", 0);
    codeMap[1] = 1;
    zoneTable = {{1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}};
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = 1;
    s.largestZoneCode = 1;
    s.ncols = int32_t(cols);
    s.nrows = int32_t(rows);
    s.firstRow = 1;
    s.lastRow = int32_t(rows);
    s.cellsize = cell;
    s.reportInterval = 1;
    s.latitude = 45;
    s.meridian = 15;
    s.longitude = 15;
    s.outputDirectory = dir.path() + "/";
    Control(section);
  }
  ~Basin() {
    for (double** g : grids) mem.FreeMatrix(g, 1, nrows, 1, ncols);
  }

  void Control(const Section& section) {
    testutil::WriteFile(dir.file("c.$$$"), section.Text());
    s.controlFile = dir.file("c.$$$");
  }

  // Registers a grid of all rows filled with `value` at the next free entry.
  double** Add(const char* name, double value) {
    double** g = mem.matrix(1, nrows, 1, ncols, nrows);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = value;
    grids.push_back(g);
    int i = 1;
    while (!registry[i].gridName.empty()) ++i;
    registry[i].fileName = name;
    registry[i].gridName = name;
    registry[i].grid = g;
    return g;
  }

  int Index(const char* name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[i].gridName == name) return i;
    return 0;
  }
  double** Grid(const char* name) const {
    const int i = Index(name);
    return i ? registry[i].grid : nullptr;
  }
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
