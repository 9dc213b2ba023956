/*
 * Multiplies measured precipitation in place by a factor of temperature and wind speed, either at
 * the stations or cell by cell in the grid. The constructor reads the settings and binds the
 * inputs by name; that binding settles the indices, the missing rules and gridCorrection, on which
 * both correction methods build. CorrectStations changes the step's station record and elevation
 * regression, so it has to run before these are interpolated, while CorrectGrid works on the
 * interpolated result. Both overwrite their data, so a second call in the same step would apply
 * the factor again. With doIt 0 neither does anything.
 */
#include "meteo/precicor.h"

#include <cstdio>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "meteo/meteoint.h"
#include "framework/runfiles.h"

namespace {
constexpr const char* kModuleName = "precipitation_correction";

// The methods whose elevation regression CorrectStations refits. For the two IDW variants the
// station values are corrected as well; kRegression and kStationRegression have the regression
// alone corrected.
bool RegressionMethod(int32_t method) {
  return method == meteointerpol::kRegression || method == meteointerpol::kIdwRegression ||
         method == meteointerpol::kStationRegression || method == meteointerpol::kIdwStationRegression;
}
}  // namespace

precicorrclass::precicorrclass(int& error, const SubmodelSettings& s, meteointerpol** inputList, int inputCount,
                               int regions)
    : modelobject(s.log, s.controlFile.c_str(), 0, s.writeAsciiGrids, s.writeDoubleGrids, s.inputDirectory.c_str(),
                  s.outputDirectory.c_str(), s.rowRanges[0], s.rowRanges[1], s.rowRanges[2], s.spinUpSwitch,
                  s.responseUnits) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    moduleName = kModuleName;
    *log << "DEBUG: file " << "precicor" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    ApplyRunSettings(*this, s);
    if (registry) zoneGrid = ZoneGridEntry().grid;
    for (int i = 0; i < inputCount && inputList; ++i) inputs.push_back(inputList[i]);

    ReadSection();
    // This leaves the lambda, not the constructor. No input is bound then, so precipitationIndex
    // stays -1 and precipitationGrid null, and both correction methods return on doIt before using
    // them.
    if (params.doIt == 0) return;
    regionCount = regions > 1 ? regions : 1;
    // Regions are counted from 1, so one element more is needed and index 0 stays unused; 4
    // regions give 5 elements.
    regionRegressions.assign(size_t(regionCount) + 1, meteo::RegressionCoefficients{});
    BindInputs();
  });
  DropControlFile();  // left open only by a failure while reading the section
}

precicorrclass::~precicorrclass() { DropControlFile(); }

void precicorrclass::ReadSection() {
  OpenControlFile();
  const std::string section = std::string("[") + kModuleName + "]";
  SeekKeyword(section.c_str(), true);
  FILE* f = controlFile;
  // The values are taken one after the other from the same open file, so the order of these calls
  // has to match their order in the section.
  ReadValue(f, "%d", &params.doIt, "do_it fuer ");
  ReadValue(f, "%lf", &params.thresholdTemperature, "Grenztemperatur fuer ");
  ReadValue(f, "%lf", &params.rainConstant, "Konstante Regen fuer ");
  ReadValue(f, "%lf", &params.rainSlope, "Anstieg Regen fuer ");
  ReadValue(f, "%lf", &params.snowConstant, "Konstante Schnee fuer ");
  ReadValue(f, "%lf", &params.snowSlope, "Anstieg Schnee fuer ");
  CloseControlFile("FATAL: error closing");
}

// Scans the list in order, skipping null entries, so the first of two inputs with the same name
// wins.
int precicorrclass::InputNamed(const char* name) const {
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i] && inputs[i]->name == name) return int(i);
  return -1;
}

void precicorrclass::BindInputs() {
  precipitationIndex = InputNamed(grids::kPrecipitation);
  if (precipitationIndex < 0) {
    // Without precipitation there is nothing to correct: a note in the module log, and the module is off.
    char logName[32];
    std::snprintf(logName, sizeof logName, "modell_%d.log", 0);
    FILE* f = OpenLogForRecord(logName);
    if (!f && !NotTheClaimedFile())
      ThrowFatal(log, kCannotWriteCode, "FATAL: error opening log-file ", logName, " (", OpenFailure(), ")");
    if (f) {
      std::fprintf(f, "no precipitation correction will be done since %s was not found in %s!\n\n", "precipitation",
                   controlFilePath.c_str());
      std::fclose(f);
    }
    params.doIt = 0;
    return;
  }
  precipitationGrid = registry[FindGrid(grids::kPrecipitation)].grid;
  meteointerpol& precipitation = *inputs[size_t(precipitationIndex)];
  precipitationMethod = precipitation.method;

  // Temperature and wind speed: an input of that name, or else a grid read by the set-up (then only the
  // grid can be corrected), or nothing at all.
  temperatureIndex = InputNamed(grids::kTemperature);
  // A temperature that exists only as a grid has no input to interpolate to the stations, hence
  // the switch to grid correction; wind speed below is treated alike.
  if (temperatureIndex < 0) {
    if (LookupGrid(grids::kTemperature, false)) gridCorrection = 1;
    else temperatureMissing = true;
  }
  if (!temperatureMissing) temperatureGrid = registry[FindGrid(grids::kTemperature)].grid;
  windIndex = InputNamed(grids::kWindSpeed);
  if (windIndex < 0) {
    if (LookupGrid(grids::kWindSpeed, false)) gridCorrection = 1;
    else windMissing = true;
  }
  if (!windMissing) windGrid = registry[FindGrid(grids::kWindSpeed)].grid;
  if (temperatureIndex >= 0) temperatureNodata_ = inputs[size_t(temperatureIndex)]->dataNodata;
  if (windIndex >= 0) windNodata_ = inputs[size_t(windIndex)]->dataNodata;

  // Inputs that read ready grids have no station values to correct.
  if (windIndex >= 0 && inputs[size_t(windIndex)]->method == meteointerpol::kReadGrid) gridCorrection = 1;
  // Returning here or below leaves stationCount 0 and the station vectors empty. That holds
  // together because CorrectStations tests gridCorrection before it touches them.
  if (temperatureIndex >= 0 && inputs[size_t(temperatureIndex)]->method == meteointerpol::kReadGrid) {
    gridCorrection = 1;
    return;
  }
  if (gridCorrection) return;
  if (precipitationMethod == meteointerpol::kReadGrid) {
    gridCorrection = 1;
    return;
  }
  if (precipitationMethod == meteointerpol::kRegression || precipitationMethod == meteointerpol::kStationRegression)
    stationCount = 1;
  else
    stationCount = precipitation.stations[0].n;
  stationTemperature.assign(size_t(stationCount) + 1, 0.0);
  stationWind.assign(size_t(stationCount) + 1, 0.0);
}

double precicorrclass::TemperatureAt(double x, double y, double z) const {
  // One degree above the threshold selects the rain line whatever the threshold is: with 0.5 it
  // gives 1.5, and 1.5 > 0.5.
  if (temperatureIndex < 0) return params.thresholdTemperature + 1;
  const double t = temperaturePoint_.Value(x, y, z);
  return t < -temperatureNodata_ ? params.thresholdTemperature + 1 : t;  // missing: counted as rain
}

double precicorrclass::WindAt(double x, double y, double z) const {
  // With wind 0 the slope drops out: a rain constant of 1.02 and a slope of 0.01 give the factor
  // 1.02, at 5 m/s 1.07.
  if (windIndex < 0) return 0;
  const double u = windPoint_.Value(x, y, z);
  return u < -windNodata_ ? 0 : u;
}

void precicorrclass::CorrectStations() {
  if (params.doIt == 0 || gridCorrection || precipitationIndex < 0) return;
  meteointerpol& p = *inputs[size_t(precipitationIndex)];
  // Prepared anew on each call, before TemperatureAt and WindAt evaluate the points. The index
  // tests are the same as in those two methods, so an unprepared point is never evaluated.
  if (temperatureIndex >= 0) temperaturePoint_.Prepare(*inputs[size_t(temperatureIndex)]);
  if (windIndex >= 0) windPoint_.Prepare(*inputs[size_t(windIndex)]);
  const double N = p.dataNodata;

  // Station values: each measured value with the temperature and wind interpolated to its station.
  if (precipitationMethod != meteointerpol::kRegression && precipitationMethod != meteointerpol::kStationRegression) {
    meteo::StationFile& f = p.stations[0];
    // The work vectors were sized when the inputs were bound; the smaller count keeps the loop
    // inside them.
    const int64_t n = f.n < stationCount ? f.n : stationCount;
    for (int64_t i = 1; i <= n; ++i) {
      const double t = TemperatureAt(f.x[i], f.y[i], f.altitude[i]);
      const double u = WindAt(f.x[i], f.y[i], f.altitude[i]);
      stationTemperature[size_t(i)] = t;
      stationWind[size_t(i)] = u;
      // Missing values lie below -N and are left alone. A valid 10 mm at a factor of 1.07 becomes
      // 10.7 mm.
      if (f.values[i] >= -N) f.values[i] *= meteo::CorrectionFactor(params, t, u, temperatureMissing);
    }
    // Equal measured values may differ once corrected, and the interpolation takes an all-equal record as
    // one value for the whole grid.
    f.allEqual = meteo::StationValuesAllEqual(int(f.n), f.values.data(), N) ? 1 : 0;
  }

  // The elevation regression of region 1, refitted to corrected values along the basin's elevations.
  if (RegressionMethod(precipitationMethod)) {
    meteo::RegressionCoefficients& k = regionRegressions[1];
    p.GetRegressionCoefficients(k);
    const double anywhere = nodata;  // no position: the inputs give their values for the elevation alone
    meteo::RefitPrecipitationRegression(
        params, k, maxElevation, N, temperatureMissing,
        [&](double z) { return TemperatureAt(anywhere, anywhere, z); },
        [&](double z) { return WindAt(anywhere, anywhere, z); });
    p.SetRegressionCoefficients(k);
  }
}

void precicorrclass::CorrectGrid() {
  if (params.doIt == 0 || !precipitationGrid) return;
  // An index of 0 from LookupGrid counts as not found; mpiRegions then stays null, the region test
  // below is skipped and the lookup is repeated on the next call.
  if (!mpiRegions && registry)
    if (const int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
  const double N = inputs[size_t(precipitationIndex)]->dataNodata;
  // A temperature or wind cell at or below the model nodata, or below -N of its input, is missing.
  const double temperatureFloor = temperatureIndex >= 0 ? -temperatureNodata_ : nodata;
  const double windFloor = windIndex >= 0 ? -windNodata_ : nodata;
  const meteo::PrecipitationCorrectionSettings p = params;
  const bool noTemperature = temperatureMissing || !temperatureGrid;
  double** P = precipitationGrid;
  double** T = temperatureGrid;
  double** U = windGrid;
  double** regions = mpiRegions;
  double** zones = zoneGrid;
  const double process = processNumber;
  const double model = nodata;
  const RowExtent* extents = rowExtents;

#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  // Each iteration writes to row r of the precipitation grid alone, so the rows need no locking
  // and their order does not matter.
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = extents[r];
    double* __restrict pr = P[r];
    const double* z = zones[r];
    const double* reg = regions ? regions[r] : nullptr;
    const double* tr = noTemperature ? nullptr : T[r];
    const double* ur = U ? U[r] : nullptr;
    for (int c = e.first; c <= e.last; ++c) {
      if (!(z[c] > model)) continue;
      if (reg && reg[c] != process) continue;
      // Measured: not below -N, and not the grid's nodata either.
      if (!(pr[c] >= -N) || !(pr[c] > model)) continue;
      // Starts as rain and calm; a missing temperature or wind cell leaves these defaults, the
      // same rule as at the stations.
      double t = p.thresholdTemperature + 1;
      if (tr && tr[c] >= temperatureFloor && tr[c] > model) t = tr[c];
      double u = 0;
      if (ur && ur[c] >= windFloor && ur[c] > model) u = ur[c];
      pr[c] *= meteo::CorrectionFactor(p, t, u, noTemperature);
    }
  }
}

void precicorrclass::DeleteModule() {
  if (params.doIt > 0) {
    stationTemperature.clear();
    stationTemperature.shrink_to_fit();
    stationWind.clear();
    stationWind.shrink_to_fit();
    regionRegressions.clear();
    regionRegressions.shrink_to_fit();
  }
  modelobject::DeleteModule();
}
