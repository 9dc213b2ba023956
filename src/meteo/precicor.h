// Precipitation correction: measured precipitation is raised for the catch error of the gauges, by a
// factor that grows with the wind speed, one line for rain and one for snow (told apart by a threshold
// temperature). The correction works either on the station values of the precipitation input before they
// are interpolated (with its elevation regression refitted segment by segment), or on the interpolated
// precipitation grid when the station values cannot be corrected or regional superposition is on.
//
// Not a sub-model of the step chain: its section [precipitation_correction] has no flow control parameter
// and no time interval. The application calls, after construction, SetMaxElevation once; then every step
// CorrectStations (after the station regressions of the inputs, before they interpolate; only without
// regional superposition) or CorrectGrid (after regional superposition, when that is active or
// `gridCorrection` is set); DeleteModule at the end of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/modelobject.h"
#include "meteo/pointvalue.h"
#include "meteo/precicorkernels.h"

class meteointerpol;

class precicorrclass : public modelobject {
public:
  // `inputs` holds the `inputCount` meteorological inputs in the order of the input list (index 0 the
  // first); they must live as long as this object. `regionCount` is the number of regions of the run's
  // region grid. A failure leaves its code in `error` (250 for anything that is not an integer code); the
  // object is then unusable and the application ends the run with the code.
  precicorrclass(int& error, const SubmodelSettings& settings, meteointerpol** inputs, int inputCount,
                 int regionCount);
  ~precicorrclass() override;
  precicorrclass(const precicorrclass&) = delete;
  precicorrclass& operator=(const precicorrclass&) = delete;

  void DeleteModule() override;
  // Corrects the station values (and the elevation regression) of the precipitation input in place.
  virtual void CorrectStations();
  // Corrects the grid "precipitation" in place. Parallel over rows.
  virtual void CorrectGrid();
  // Highest elevation of the basin's active cells (m): the top of the regression's upper segment.
  virtual void SetMaxElevation(double metres) { maxElevation = metres; }

  // ---- members ----
  meteo::PrecipitationCorrectionSettings params;  // the six values of the section
  // 1 when the correction works on the grid: temperature or wind speed exists only as a grid, or one of
  // the precipitation, temperature and wind-speed inputs reads ready grids. Read by the application.
  uint8_t gridCorrection = 0;

  std::vector<meteointerpol*> inputs;  // not owned
  int precipitationIndex = -1;         // into `inputs`
  int temperatureIndex = -1;           // -1: no temperature input
  int windIndex = -1;                  // -1: no wind-speed input
  double** precipitationGrid = nullptr;  // mm per step
  double** temperatureGrid = nullptr;    // °C; null when missing
  double** windGrid = nullptr;           // m/s; null when missing
  bool temperatureMissing = false;  // neither an input nor a grid: all precipitation counts as rain
  bool windMissing = false;         // neither an input nor a grid: the factors reduce to the constants
  int32_t precipitationMethod = 0;
  int64_t stationCount = 0;  // precipitation stations (1 for the regression-only methods 2 and 10)
  // Temperature (°C) and wind speed (m/s) interpolated to every precipitation station, 1..stationCount.
  std::vector<double> stationTemperature, stationWind;
  int32_t regionCount = 1;
  // Work copies of the precipitation regression per region 1..regionCount; only region 1 has one.
  std::vector<meteo::RegressionCoefficients> regionRegressions;
  double maxElevation = 0;  // m
  double** zoneGrid = nullptr;

private:
  void ReadSection();
  void BindInputs();
  // Index of the input of that exact name, -1 when there is none.
  int InputNamed(const char* name) const;
  // Temperature and wind speed at a point, the missing rules applied.
  double TemperatureAt(double x, double y, double z) const;
  double WindAt(double x, double y, double z) const;

  meteo::InputAtPoint temperaturePoint_, windPoint_;
  double temperatureNodata_ = 0, windNodata_ = 0;  // N of the two inputs' sections
};
