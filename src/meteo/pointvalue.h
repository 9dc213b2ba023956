// The value of a meteorological input at an arbitrary point of the current step, as its interpolation
// would give it there: the method at that point, then scaling, limits and scenario. The precipitation
// correction asks the temperature and wind-speed inputs for their values at the precipitation stations
// and along the elevation range of the basin.
//
// The step's data are gathered once (Prepare), then any number of points can be asked for. Main thread
// only: Prepare refreshes the value of the day of the input's scenario points.
#pragma once

#include "meteo/interpmethods.h"

class meteointerpol;

namespace meteo {

class InputAtPoint {
public:
  // Gathers the valid stations, the regression coefficients and the settings of the input's current
  // record. The input must outlive the following calls of Value and must not advance in between.
  void Prepare(meteointerpol& input);
  // The value at (x, y) (map coordinates, unrotated; the model nodata for "anywhere") and elevation t (m):
  // the method's value scaled, limited and combined with the scenario; a missing value (below -N of the
  // input) is returned unchanged.
  double Value(double x, double y, double t) const;
  // N of the input's section: values below -N are missing.
  double StationNodata() const { return settings_.stationNodata; }

private:
  const meteointerpol* input_ = nullptr;
  MethodSettings settings_;
  PreparedStations first_, second_;
  RegressionCoefficients coefficients_;
  StepInputs inputs_;
  GridGeometry geometry_;
  CellGrids cells_;
  PointContext context_;
  double limits_[4] = {};
  bool useScenario_ = false, addScenario_ = false, scenarioGrid_ = false;
};

}  // namespace meteo
