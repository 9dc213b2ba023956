// A small basin for the snow model: the zone grid at registry entry 1, the elevation model at 2, the
// subbasin zones, the meteorological inputs and land-use grids the snow model finds by name, and a
// [snow_model] section written from its values.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "basinfixture.h"
#include "snow/snowmod.h"
#include "tables/soiltable.h"
#include "testutil.h"

namespace snowtest {

struct Section {
  int flow = 1;
  double interval = 60;
  int method = 5;
  double transzone = 1.0, T0R = 1.0, T0 = 0.0, CWH = 0.1, CRFR = 0.5, C0 = 2.5, C1 = 1.5, C2 = 0.4, z0 = 0.01;
  double RMFMIN = 1.0, RMFMAX = 3.0, ALBmin = 0.45, ALBmax = 0.9;
  int storageStatCode = 0, outflowStatCode = 0, snowTempStatCode = 0;
  int readgrid = 0;
  int solidWriteCode = 0;
  // The extra block of codes 5 and above; `extraLine` is its first line (the snow temperature grid).
  std::string extraLine = "snowtemp.asc name of the snow pack temperature grid";
  double maxDepositionSlope = 50, maxDepositionFactor = 2, minSlideSlope = 25, slideMassFrac = 0.05;
  double LWINcorr = 1.1, LWOUTcorr = 0.9;
  std::string enBalScaling = "0.8";  // empty: the line is left out

  std::string Text() const {
    std::ostringstream s;
    s << "[snow_model]\n"
      << flow << " flow control\n"
      << interval << " time interval\n"
      << method << " method\n"
      << transzone << " transzone\n"
      << T0R << " T0R\n"
      << T0 << " T0\n"
      << CWH << " CWH\n"
      << CRFR << " CRFR\n"
      << C0 << " C0\n"
      << C1 << " C1\n"
      << C2 << " C2\n"
      << z0 << " z0\n"
      << RMFMIN << " RMFMIN\n"
      << RMFMAX << " RMFMAX\n"
      << ALBmin << " ALBsnow_min\n"
      << ALBmax << " ALBsnow_max\n"
      << "rain.asc rain grid\n0 write code\nprain.sta 0 statistics\n"
      << "snow.asc snow grid\n0 write code\npsnow.sta 0 statistics\n"
      << "days.asc snowdays grid\n0 write code\ndays.sta 0 statistics\n"
      << "age.asc snow age grid\n0 write code\nage.sta 0 statistics\n"
      << "albedo.sta 0 albedo statistics\n"
      << "outflow.asc outflow grid\n0 write code\noutflow.sta " << outflowStatCode << " statistics\n"
      << "meltonly.asc melt only grid\n0 write code\nmeltonly.sta 0 statistics\n"
      << "solid.asc snow storage grid\n" << solidWriteCode << " write code\n"
      << "liquid.asc liquid storage grid\n0 write code\n"
      << "storage.sta " << storageStatCode << " total storage statistics\n"
      << "total.asc total storage grid\n0 write code\n"
      << readgrid << " readgrid\n";
    if (method >= 5) {
      s << extraLine << "\n"
        << "0 write code\nsnowtemp.sta " << snowTempStatCode << " statistics\n"
        << "surftemp.asc surface temperature grid\n0 write code\nsurftemp.sta 0 statistics\n"
        << "inmass.asc input mass\n0 write code\ninmass.sta 0 statistics\n"
        << "mobmass.asc mobile mass\n0 write code\nmobmass.sta 0 statistics\n"
        << "depo.asc deposition\n0 write code\ndepo.sta 0 statistics\n"
        << maxDepositionSlope << " maximum slope for deposition\n"
        << maxDepositionFactor << " maximum deposition factor\n"
        << minSlideSlope << " minimum slope for slides\n"
        << slideMassFrac << " slide mass fraction\n"
        << LWINcorr << " LWINcorr\n"
        << LWOUTcorr << " LWOUTcorr\n";
      if (!enBalScaling.empty()) s << enBalScaling << " EnBalScaling\n";
    }
    return s.str();
  }
};

struct Basin : testutil::BasinFixture {
  double** zones;

  // Every input the snow methods may ask for is registered; `withNight` adds "temperature_night".
  Basin(int rows, int cols, const Section& section = Section(), bool withNight = true)
      : BasinFixture(rows, cols, 100, {{0, 0, 0, 1, 0}, {double(rows * cols), double(rows * cols), 1, 1, 0}}) {
    registerRows = true;  // the snow model takes each grid's rows from its registry entry
    zones = Add("zonegrid", 1);
    Add("[elevation_model]", 1000);
    Add("zonegrid_soilmodel", 1);
    for (const char* name : {"albedo", "landuse1", "temperature", "precipitation", "wind_speed", "vapor_pressure",
                             "cloudiness", "air_humidity", "AspectCorrectedGlobalRadiation", "snow_evaporation",
                             "slope_angle", "slidefraction1", "slidefraction2", "slidefraction3", "slidefraction4",
                             "deposition_index"})
      Add(name, 0);
    if (withNight) Add("temperature_night", 0);
    s.reportInterval = 0;
    s.latitude = 47;
    s.longitude = 11;
    s.meridian = 15;
    s.inputDirectory = dir.path() + "/";
    Control(section);
  }

  void Control(const Section& section) { WriteControl(section.Text()); }

  void Fill(const char* name, double value) {
    double** g = Grid(name);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = value;
  }
  // The latest values of a statistics table, by its registry name.
  const double* Latest(const std::string& table) const {
    for (const StatRegistryEntry& e : statRegistry)
      if (e.name && table == e.name) return e.latest;
    return nullptr;
  }
};

// Constructs the model; a construction error stays in `error`.
struct Model {
  int error = -1;
  schneemodellklasse m;
  explicit Model(Basin& b) : m(error, b.s, "snow_model") {}
};

// Snow-layer property records: record 1 with `layers` layers of the given nominal thickness (m) and
// fresh-snow density (kg/m³).
inline std::vector<SoilTableEntry> SnowLayerProperties(int layers, double thickness, double density) {
  std::vector<SoilTableEntry> p(2);
  p[1].layerCount = layers;
  p[1].thickness.assign(size_t(layers) + 1, thickness);
  p[1].DryDensity.assign(size_t(layers) + 1, density);
  return p;
}

}  // namespace snowtest
