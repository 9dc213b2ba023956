// The step of a meteorological input: the station values (or the ready grid) of the model date become
// the result grid that the sub-models read under the input's name during the same step.
//
// Order within a step: the date check and progress line; the scenario data of the day; the grid-wide
// preparation of the method (spline fit, grid read) on the main thread; the parallel cell loop of the
// method; the post-processing (scaling factor, limits, scenario, scaling grid), also parallel over rows;
// the WARNING entries of cells without a station within reach, in row and column order; the statistics
// row on the main thread.
#include <omp.h>

#include <cmath>
#include <iomanip>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/responseunit.h"
#include "framework/signals.h"
#include "framework/textformat.h"
#include "meteo/meteoint.h"

namespace {
// Month lengths of the scenario values of the day (February 28, whatever the year).
constexpr int32_t kScenarioMonthLengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// A grid-list row that names no grid: the last grid read is read again.
constexpr const char* kKeepLastGrid = "-9999";
// A cell whose response unit is not in the table (the set-up puts every unit there).
constexpr int kResponseUnitError = 1030;

bool IsSplineMethod(int m) {
  return m == meteointerpol::kSpline || m == meteointerpol::kSplineGradientsResiduals;
}
}  // namespace

void meteointerpol::Interpolate(long h, long d, long mo, long y) {
  CheckStepDate(h, d, mo, y);
  // The date of the step dates the output by write code and the statistics row.
  hour = h;
  day = d;
  month = mo;
  year = y;
  WriteProgressLine(h, d, mo, y);
  if (scenarioUse == 1) RefreshScenarios(d, mo);

  // The station data of the step, gathered once for every cell.
  for (int k = 0; k < 2; ++k) {
    if (UsesStations() && k < stationFileCount) preparedStations[k].Prepare(StationView(k), dataNodata);
    else preparedStations[k].Prepare(meteo::StationFileView{}, dataNodata);
  }
  const meteo::PreparedStations& first = preparedStations[0];
  // No valid value at all: every cell keeps the (already post-processed) value of the previous step.
  // (The regression methods decide by their coefficients, the lapse rate method still yields values.)
  const bool stationsSilent = UsesStations() && method != kThiessenLapseRate && method != kStationRegression &&
                              first.file.allEqual && first.count == 0;

  // Grid-wide preparation on the main thread. With all values equal the cells take that value and the
  // spline surface is not needed; without any value it would overwrite the values the cells keep.
  if (IsSplineMethod(method) && !first.file.allEqual) {
    FillSplineGrid(0, result);
    if (method == kSplineGradientsResiduals) FillSplineGrid(1, secondResultGrid);
  }
  if (method == kReadGrid) ReadStepGrid();

  if (!mpiRegions)
    if (const int i = LookupGrid("MPIRegions", false)) mpiRegions = registry[i].grid;
  const meteo::CellDomain domain = StepDomain();

  meteo::StepInputs in;
  in.first = &preparedStations[0];
  in.second = stationFileCount == 2 ? &preparedStations[1] : nullptr;
  if (method == kRegression || method == kIdwRegression || method == kStationRegression ||
      method == kIdwStationRegression) {
    GetRegressionCoefficients(stepCoefficients);
    in.regression = &stepCoefficients;
  }
  meteo::CellGrids cells;
  cells.x = interpX;
  cells.y = interpY;
  cells.X = coordX;
  cells.Y = coordY;
  cells.elevation = elevation;
  if (method == kBilinear || method == kBilinearGradientsResiduals) cells.lookup = &lookup;
  cells.secondSpline = secondResultGrid;
  stepReport.collectNoStation =
      warningFlag != 0 && (method == kIdw || method == kIdwRegression || method == kIdwStationRegression);

  if (statistics) statistics->ResetStep();
  const meteo::KernelStatus status =
      meteo::InterpolateStationGrid(MethodSettingsOf(), in, domain, cells, result, stepReport);
  if (!status.ok()) ThrowFatal(log, status.code, status.message);

  // A cell that kept its value (regression coefficients missing, no valid station value) holds the
  // post-processed value of an earlier step: processing it again would scale it once more every step.
  if (stepReport.postProcess && !stationsSilent) PostProcessCells(domain);
  if (stepReport.collectNoStation) WriteNoStationWarnings();
  AddStepStatistics(h, d, mo, y);
}

void meteointerpol::CheckStepDate(long h, long d, long mo, long y) {
  if (y == currentYear && mo == currentMonth && d == currentDay && h == currentHour) return;
  ThrowFatal(log, 52,
             "FATAL: -----------------------------------------------------------------------------\nerror in date "
             "columns of ",
             name, "\n\nfirst Meteo data set (this is the set from which data is get:\n", d, ".", mo, ".", y, " ", h,
             ". h\n\nbut in ", name, ":\n", currentDay, ".", currentMonth, ".", currentYear, " ", currentHour,
             ". h\n\n-----------------------------------------------------------------------------\n");
}

void meteointerpol::WriteProgressLine(long h, long d, long mo, long y) {
  if (omp_in_parallel() || reportInterval <= 0) return;  // no division by a report interval of 0
  const long shift = long(stampShift);
  if (reportInterval != 1 && (h + shift) % reportInterval != 0) return;
  *log << std::setw(20) << name << " " << d << "." << mo << "." << y << " " << h << ". h ";
  if (scenarioUse == 1) *log << "using scenarios!";
  *log << "[end-entry]";
}

void meteointerpol::RefreshScenarios(long d, long mo) {
  if (scenarioMethod == 5 || scenarioMethod == 6) {
    long m = (mo - 1) % 12;
    if (m < 0) m += 12;
    if (m + 1 != scenarioMonthLoaded) LoadScenarioMonthGrid(mo);
    return;
  }
  for (int i = 1; i <= scenarioCount; ++i) {
    meteo::ScenarioPoint& p = scenarioPoints[size_t(i)];
    p.today = meteo::ScenarioDayValue(p.monthly, d, mo, kScenarioMonthLengths);
  }
}

double meteointerpol::ScenarioValue(long row, long column, double x, double y) const {
  if (scenarioMethod == 5 || scenarioMethod == 6) return scenarioGrid ? scenarioGrid[row][column] : 0.0;
  if (scenarioCount <= 0) return 0.0;
  return meteo::NearestScenarioValue(scenarioPoints.data() + 1, scenarioCount, x, y);
}

void meteointerpol::FillSplineGrid(int k, double** target) {
  if (!target || !splineSurface) return;
  const meteo::StationFile& f = stations[k];
  // A spline through a missing marker would bend the whole surface towards it.
  bool complete = true;
  for (int64_t i = 1; i <= f.n && complete; ++i) complete = IsValid(f.values[size_t(i)]);
  if (!complete) {
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) target[r][c] = nodata;
    return;
  }
  const meteo::KernelStatus s = meteo::FillGridFromMeshSplines(*splineSurface, f.values.data(), target);
  if (!s.ok()) ThrowFatal(log, s.code, s.message);
}

void meteointerpol::ReadStepGrid() {
  std::string file = gridList.currentGrid;
  if (file == kKeepLastGrid) {
    if (gridList.lastValidGrid.empty())
      ThrowFatal(log, 1050,
                 "FATAL: interpolation method 9 (read from grid) no valid grid name was found (-9999 as input) and "
                 "no last valid grid name present (i.e., simulation starts, when input list file contains -9999 "
                 "only)");
    file = gridList.lastValidGrid;
  }
  RestoreDefaultCtrlC();
  ReadGrid(file, &result, 0, false, false, 0.0, false, true, false);
  gridList.lastValidGrid = file;
  InstallCtrlCHandler();
}

meteo::CellDomain meteointerpol::StepDomain() const {
  meteo::CellDomain d;
  d.firstRow = firstRowOfProcess;
  d.lastRow = lastRowOfProcess;
  d.rowExtents = rowExtents;
  d.zone = zoneGrid;
  d.regions = mpiRegions;
  d.processNumber = processNumber;
  d.masterUnits = spinUpSwitch != 0 ? masterResponseUnitGrid : nullptr;
  d.nodata = nodata;
  return d;
}

void meteointerpol::PostProcessCells(const meteo::CellDomain& d) {
  const double N = dataNodata, scaling = scalingFactor;
  const double lower = lowerLimit, lowerValue = lowerReplacement, upper = upperLimit, upperValue = upperReplacement;
  const bool scenario = scenarioUse == 1;
  const bool addScenario = scenarioMethod == 1 || scenarioMethod == 6;
  // A ready grid marks a cell without data with the model nodata.
  const bool gridNodata = method == kReadGrid;
  const double modelNodata = nodata;
  auto missing = [=](double v) { return !meteo::IsValidValue(v, N) || (gridNodata && v == modelNodata); };
  double** const out = result;
  const double* const* const X = coordX;
  const double* const* const Y = coordY;
  const double* const* const scale = scalingGrid;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::ExtentTeam(d.firstRow, d.lastRow, d.rowExtents))
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    double* __restrict row = out[r];
    for (int c = e.first; c <= e.last; ++c) {
      if (!d.IsComputedCell(r, c)) continue;
      double v = row[c];
      // A missing value is never scaled: a scaled marker could look like a valid value.
      if (!missing(v)) v *= scaling;
      // The limits replace any value beyond them, a missing one too (the usual fate of a cell out of reach).
      if (v < lower) v = lowerValue;
      else if (v > upper) v = upperValue;
      if (!missing(v)) {
        if (scenario) {
          const double s = ScenarioValue(r, c, X[r][c], Y[r][c]);
          v = addScenario ? v + s : v * s;
        }
        if (scale) v *= scale[r][c];
      }
      row[c] = v;
    }
  }
}

void meteointerpol::WriteNoStationWarnings() {
  if (stepReport.noStationCount == 0) return;
  const char* head = method == kIdw ? meteo::kMsgNoStationIdw : meteo::kMsgNoStationCombined;
  // The order a serial loop over rows and columns gives.
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const size_t k = size_t(r - firstRowOfProcess);
    if (k >= stepReport.noStationColumns.size()) break;
    for (const int32_t c : stepReport.noStationColumns[k]) {
      // Coordinates in full: six digits of a map coordinate cannot name a cell.
      std::string x, y;
      AppendExact(x, interpX[r][c]);
      AppendExact(y, interpY[r][c]);
      *log << head << x << meteo::kMsgNoStationY << y << " " << meteo::kMsgNoStationText << "[end-entry]";
    }
  }
}

void meteointerpol::AddStepStatistics(long h, long d, long mo, long y) {
  const bool units = spinUpSwitch != 0 && masterResponseUnitGrid && responseUnitGrid;
  const auto* table = static_cast<const ResponseUnitTable*>(responseUnits);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const double z = zoneGrid[r][c];
      if (!(z > nodata) || (mpiRegions && mpiRegions[r][c] != processNumber)) continue;
      if (units && masterResponseUnitGrid[r][c] == nodata) {
        // A member cell of a response unit takes the result of the unit's master cell.
        long mr = 0, mc = 0;
        const double unit = responseUnitGrid[r][c];
        if (!MasterCellOf(table, unit, mr, mc) || mr < resultFirstRow || mr > resultLastRow || mc < 1 || mc > ncols)
          ThrowFatal(log, kResponseUnitError, "FATAL: response unit ", unit, " of cell (row ", r, ", column ", c,
                     ") is not in the response-unit table; interpolation of ", name);
        result[r][c] = result[mr][mc];
      }
      if (!statistics) continue;
      const int32_t zone = ZoneIndexOf(zoneCodeMap, largestZoneCode, z);
      if (zone > 0) statistics->Add(r, c, zone, result[r][c], 1.0);
    }
  }
  if (statistics) statistics->WriteStep(y, mo, d, h, 1);
}

void meteointerpol::ComputeStationRegression(int fileIndex) {
  if (method != kStationRegression && method != kIdwStationRegression) return;
  if (fileIndex < 0 || fileIndex >= stationFileCount) return;
  meteo::RegressionSettings p;
  p.lowerInversion = lowerInversion;
  p.upperInversion = upperInversion;
  p.tolerance = inversionTolerance;
  p.overlap = inversionOverlap;
  p.clusterRange = clusterRange;
  p.lapseAbove = upperLapseRateFixed;
  meteo::RegressionCoefficients k;
  meteo::ComputeStationRegression(StationView(fileIndex), dataNodata, p, k);
  SetRegressionCoefficients(k);
}
