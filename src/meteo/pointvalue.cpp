/*
 * Evaluates one meteorological input at single points in two stages. Prepare copies or points to
 * the input's stations, coefficients, grids and limits and bundles them into a point context;
 * Value runs the interpolation method on that context, looks up a scenario value and hands both to
 * the finishing step. Scaling factor, scenario grid and scenario points are still read from the
 * input on every Value call, so Prepare has to run first and again after each new record.
 */
#include "meteo/pointvalue.h"

#include <algorithm>

#include "meteo/meteoint.h"

namespace meteo {

namespace {
// Month lengths of the scenario day values (February always 28).
constexpr int32_t kScenarioMonthLengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Wider than the input's UsesRegressionFile: methods 10 and 11 also need coefficients, though
// theirs are computed from station values.
bool UsesRegression(int32_t method) { return method == 2 || method == 3 || method == 10 || method == 11; }
}  // namespace

void InputAtPoint::Prepare(meteointerpol& input) {
  input_ = &input;
  settings_ = input.MethodSettingsOf();
  const double N = settings_.stationNodata;
  if (input.UsesStations()) {
    first_.Prepare(input.StationView(0), N);
    if (input.stationFileCount == 2) second_.Prepare(input.StationView(1), N);
  } else {
    first_.Prepare(StationFileView{}, N);  // no stations: the methods then find no valid one
  }
  // Starting from empty inputs drops the second-file and regression pointers of an earlier
  // Prepare, which the new method may not set.
  inputs_ = StepInputs{};
  inputs_.first = &first_;
  inputs_.second = input.stationFileCount == 2 ? &second_ : nullptr;
  if (UsesRegression(input.method)) {
    input.GetRegressionCoefficients(coefficients_);
    inputs_.regression = &coefficients_;
  }
  geometry_ = input.Geometry();
  cells_ = CellGrids{};
  cells_.x = input.interpX;
  cells_.y = input.interpY;
  cells_.X = input.coordX;
  cells_.Y = input.coordY;
  cells_.elevation = input.elevation;
  if (input.method == meteointerpol::kBilinear || input.method == meteointerpol::kBilinearGradientsResiduals)
    cells_.lookup = &input.lookup;
  // The context points at members of this object, so a copied object needs its own Prepare before
  // Value.
  context_ = PointContext{};
  context_.settings = &settings_;
  context_.inputs = &inputs_;
  context_.geometry = &geometry_;
  context_.slope = input.anisotropySlope;
  context_.cells = &cells_;
  context_.result = input.result;
  limits_[0] = input.lowerLimit;
  limits_[1] = input.lowerReplacement;
  limits_[2] = input.upperLimit;
  limits_[3] = input.upperReplacement;
  useScenario_ = input.scenarioUse == 1;
  addScenario_ = input.scenarioMethod == 1 || input.scenarioMethod == 6;
  scenarioGrid_ = input.scenarioMethod == 5 || input.scenarioMethod == 6;
  // The scenario points carry the value of the day of the input's current record.
  if (useScenario_ && !scenarioGrid_)
    for (int i = 1; i <= input.scenarioCount && i < int(input.scenarioPoints.size()); ++i) {
      ScenarioPoint& p = input.scenarioPoints[size_t(i)];
      p.today = ScenarioDayValue(p.monthly, input.currentDay, input.currentMonth, kScenarioMonthLengths);
    }
}

double InputAtPoint::Value(double x, double y, double t) const {
  const double raw = InterpolateAtPoint(context_, x, y, t);
  double scenario = 0;
  if (useScenario_) {
    if (scenarioGrid_) {
      long row;
      int column;
      PointCell(geometry_, x, y, row, column);
      if (input_->scenarioGrid) scenario = input_->scenarioGrid[row][column];
    } else if (input_->scenarioPoints.size() > 1) {
      // Element 0 is unused, so a vector of 4 holds at most 3 points, starting at data() + 1.
      const int count = std::min(input_->scenarioCount, int(input_->scenarioPoints.size()) - 1);
      scenario = NearestScenarioValue(input_->scenarioPoints.data() + 1, count, x, y);
    }
  }
  return FinishPointValue(raw, settings_.stationNodata, input_->scalingFactor, limits_, useScenario_, addScenario_,
                          scenario);
}

}  // namespace meteo
