// The step of a meteorological input: the station values (or the ready grid) of the model date become
// the result grid that the sub-models read under the input's name during the same step.
//
// Order within a step: the date check and progress line; the scenario data of the day; the grid-wide
// preparation of the method (spline fit, grid read) on the main thread; the parallel cell loop of the
// method; the post-processing (scaling factor, limits, scenario, scaling grid), also parallel over rows;
// the WARNING entries of cells without a station within reach, in row and column order; the statistics
// row on the main thread.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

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
// A step of an input without any valid value: the code of station data that cannot be used.
constexpr int kNoValueCode = 51;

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

  if (!mpiRegions)
    if (const int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
  const meteo::CellDomain domain = StepDomain();

  // The station data of the step, gathered once for every cell.
  for (int k = 0; k < 2; ++k) {
    if (UsesStations() && k < stationFileCount) preparedStations[k].Prepare(StationView(k), dataNodata);
    else preparedStations[k].Prepare(meteo::StationFileView{}, dataNodata);
  }
  if (!reachReported) {
    reachReported = true;
    ReportCellsOutOfReach(domain);
  }
  ReportUnreadableValues(h, d, mo, y);
  if (method == kRegression || method == kIdwRegression || method == kStationRegression ||
      method == kIdwStationRegression)
    GetRegressionCoefficients(stepCoefficients);
  CheckStationOutage(h, d, mo, y);
  const meteo::PreparedStations& first = preparedStations[0];

  // Grid-wide preparation on the main thread. With all values equal the cells take that value and the
  // spline surface is not needed.
  if (IsSplineMethod(method) && !first.file.allEqual) {
    FillSplineGrid(0, result);
    if (method == kSplineGradientsResiduals) FillSplineGrid(1, secondResultGrid);
  }
  if (method == kReadGrid) {
    ReadStepGrid();
    FillGridHoles(domain, h, d, mo, y);
  }

  meteo::StepInputs in;
  in.first = &preparedStations[0];
  in.second = stationFileCount == 2 ? &preparedStations[1] : nullptr;
  if (method == kRegression || method == kIdwRegression || method == kStationRegression ||
      method == kIdwStationRegression)
    in.regression = &stepCoefficients;
  meteo::CellGrids cells;
  cells.x = interpX;
  cells.y = interpY;
  cells.X = coordX;
  cells.Y = coordY;
  cells.elevation = elevation;
  if (method == kBilinear || method == kBilinearGradientsResiduals) cells.lookup = &lookup;
  cells.secondSpline = secondResultGrid;

  if (statistics) statistics->ResetStep();
  const meteo::KernelStatus status =
      meteo::InterpolateStationGrid(MethodSettingsOf(), in, domain, cells, result, stepReport);
  if (!status.ok()) ThrowFatal(log, status.code, status.message);

  if (stepReport.postProcess) {
    meteo::PostProcessGrid(PostProcessSettingsOf(), domain, coordX, coordY, result, postReport);
    haveValues = true;
    WriteCellWarnings(h, d, mo, y);
  } else {
    // No regression this step (methods 2 and 10): the cells keep the already post-processed values of the
    // previous step, which processing again would scale once more. Without a previous step there is no
    // value to keep: the grid would hand its initial nodata to the models as data.
    KeepPreviousGrid(h, d, mo, y);
  }
  AddStepStatistics(h, d, mo, y);
}

std::string meteointerpol::StepDateText(long h, long d, long mo, long y) {
  return std::to_string(d) + "." + std::to_string(mo) + "." + std::to_string(y) + " " + std::to_string(h) + ". h";
}

namespace {
// Every station of a file, whatever its value at any step: the geometry alone decides which cells it reaches.
meteo::PreparedStations EveryStation(const meteo::StationFileView& view, std::vector<double>& anyValue) {
  anyValue.assign(size_t(view.n + 1), 0.0);
  meteo::StationFileView all = view;
  all.v = anyValue.data();
  meteo::PreparedStations every;
  every.Prepare(all, std::numeric_limits<double>::max());  // whatever the section's nodata: all valid
  return every;
}
}  // namespace

void meteointerpol::ReportCellsOutOfReach(const meteo::CellDomain& domain) {
  if (warningFlag == 0 || !UsesStations() || !InterpolatesByDistance()) return;
  std::vector<double> anyValue;
  const meteo::PreparedStations every = EveryStation(StationView(0), anyValue);
  const long out = meteo::CountCellsOutOfReach(every, MethodSettingsOf().idw, domain, interpX, interpY);
  if (out == 0) return;
  *log << "WARNING: " << name << ": " << out << " of " << ComputedCellCount(domain)
       << " cells of the basin lie beyond the search radius (" << maxDistanceRead << " m) of every station of "
       << stations[0].fileName << "; they take "
       << (method == kIdw ? "the value of the nearest station that reports"
                          : "the elevation regression alone (without one the value of the nearest station that "
                            "reports)")
       << "[end-entry]";
}

namespace {
// A distance in whole metres, rounded up; one beyond any integer (from coordinates of another unit or
// system) is written as the number it is rather than converted.
std::string MetresText(double metres) {
  if (metres >= 0 && metres < 1e15) return std::to_string((long long)std::ceil(metres));
  return NumberText(metres);
}
}  // namespace

void meteointerpol::CheckStationsReachTheBasin() {
  if (!UsesStations() || stations[0].n == 0) return;
  if (!mpiRegions)
    if (const int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
  const meteo::CellDomain domain = StepDomain();
  const long cells = ComputedCellCount(domain);
  if (cells == 0) return;
  std::vector<double> anyValue;
  const meteo::PreparedStations every = EveryStation(StationView(0), anyValue);
  // A station beyond ten times the extent of the grid and beyond 100 km of every cell is not the basin's
  // (coordinates in degrees, in another system or zone).
  const double diagonal = std::hypot(double(ncols) * cellsize, double(nrows) * cellsize);
  const double bound = std::max(10 * diagonal, 100000.0);
  const std::vector<double> distances =
      meteo::NearestCellDistances(every, meteo::IdwSettings{}, domain, coordX, coordY);
  const double nearest = *std::min_element(distances.begin(), distances.end());
  // One such station among stations of the basin is never a cell's nearest station and weighs next to
  // nothing by distance: its data would be left out without a sign of it.
  if (!(nearest > bound))
    for (size_t i = 0; i < distances.size(); ++i)
      if (distances[i] > bound)
        *log << "WARNING: [" << name << "]: station " << every.index[i] << " of " << stations[0].fileName
             << " (x " << NumberText(every.x[i]) << ", y " << NumberText(every.y[i]) << ") lies "
             << MetresText(distances[i]) << " m from the nearest cell of the basin, farther than ten times the "
             << "diagonal of the zone grid and than 100 km (" << MetresText(bound)
             << " m), while other stations of the file lie within that: no cell takes it as its nearest station "
                "and the methods that weight by distance give it next to no weight. Are its coordinates (lines 3 and "
                "4) in the unit and system of the grids?"
             << "[end-entry]";
  if (!InterpolatesByDistance()) {
    // The other methods take a value from a station however far it lies: a network beyond the bound would
    // give every cell one station's weather with no sign of it.
    if (!(nearest > bound)) return;
    ThrowFatal(log, 49, "FATAL: [", name, "]: every station of ", stations[0].fileName, " lies ",
               MetresText(nearest), " m or more from the nearest cell of the basin, farther than ten times the "
               "diagonal of the zone grid and than 100 km (", MetresText(bound),
               " m): are the station coordinates (lines 3 and 4) in the unit and system of the grids, in metres?");
  }
  const meteo::IdwSettings idw = MethodSettingsOf().idw;
  if (meteo::CountCellsOutOfReach(every, idw, domain, interpX, interpY) < cells) return;
  const double reach = meteo::NearestStationDistance(every, idw, domain, interpX, interpY);
  ThrowFatal(log, 49, "FATAL: [", name, "]: no station of ", stations[0].fileName,
             " lies within the maximum distance (", maxDistanceRead, " m) of any cell of the basin: the nearest "
             "cell would need a maximum distance of ", MetresText(reach), " m",
             idw.ratio < 1 ? " (along the shortened axis of the anisotropy)" : "",
             ". Are the station coordinates (lines 3 and 4) in the unit and system of the grids, in metres?");
}

void meteointerpol::CheckStationHeights() {
  if (!elevation || !(cellsize > 0)) return;
  // A station's height that lies far from the ground of the cell it stands on (feet for metres, a digit
  // too many) moves every elevation regression and lapse rate of the input: a basin of its stations'
  // weather at other heights, with no other sign of it.
  for (int k = 0; k < stationFileCount; ++k) {
    const meteo::StationFile& f = stations[k];
    int far = 0, first = 0, onGround = 0;
    double firstGround = 0;
    for (int i = 1; i <= f.n; ++i) {
      const double col = std::floor((f.x[size_t(i)] - xllcorner) / cellsize) + 1;
      const double row = double(nrows) - std::floor((f.y[size_t(i)] - yllcorner) / cellsize);
      if (!(col >= 1 && col <= double(ncols) && row >= 1 && row <= double(nrows))) continue;
      const double ground = elevation[long(row)][long(col)];
      if (ground == nodata) continue;
      ++onGround;
      if (!(std::fabs(f.altitude[size_t(i)] - ground) > kStationHeightBound)) continue;
      if (far++ == 0) {
        first = i;
        firstGround = ground;
      }
    }
    if (far == 0) continue;
    *log << "WARNING: [" << name << "]: " << far << " of the " << onGround << " stations of " << f.fileName
         << " that stand on a cell of the elevation model lie more than " << kStationHeightBound
         << " m above or below its ground, the first station " << first << " (x " << NumberText(f.x[size_t(first)])
         << ", y " << NumberText(f.y[size_t(first)]) << ") at " << NumberText(f.altitude[size_t(first)])
         << " m over ground at " << NumberText(firstGround)
         << " m: are the heights (line 2 of the file) in metres above sea level?" << "[end-entry]";
  }
}

long meteointerpol::ComputedCellCount(const meteo::CellDomain& domain) {
  if (computedCells >= 0) return computedCells;
  long n = 0;
  for (long r = domain.firstRow; r <= domain.lastRow; ++r) {
    const RowExtent e = domain.rowExtents[r];
    for (int c = e.first; c <= e.last; ++c) n += domain.IsComputedCell(r, c) ? 1 : 0;
  }
  computedCells = n;
  return n;
}

std::string meteointerpol::LimitsText() const {
  std::ostringstream t;
  t << lowerLimit << " to " << upperLimit;
  return t.str();
}

void meteointerpol::ReportUnreadableValues(long h, long d, long mo, long y) {
  if (!UsesStations()) return;
  for (int k = 0; k < stationFileCount; ++k) {
    const meteo::StationFile& f = stations[k];
    if (f.unreadable != 0)
      *log << "WARNING: " << name << " at " << StepDateText(h, d, mo, y) << ": " << long(f.unreadable)
           << " station values of " << f.fileName << " are no number or absent and count as missing"
           << "[end-entry]";
    if (f.outOfLimits != 0)
      *log << "WARNING: " << name << " at " << StepDateText(h, d, mo, y) << ": " << long(f.outOfLimits)
           << " station values of " << f.fileName << " lie outside the limits of the section (" << LimitsText()
           << " after the scaling factor " << scalingFactor << ") and count as missing" << "[end-entry]";
  }
}

void meteointerpol::CheckStationOutage(long h, long d, long mo, long y) {
  if (!UsesStations()) return;
  for (int k = 0; k < stationFileCount; ++k) {
    if (preparedStations[k].count > 0) continue;
    const meteo::StationFile& f = stations[k];
    // The regression file of method 3 is a value of its own: the cells take it alone, as a cell without a
    // station within reach does.
    if (method == kIdwRegression && meteo::IsValidValue(stepCoefficients.a[1], dataNodata)) {
      *log << "WARNING: " << name << " at " << StepDateText(h, d, mo, y) << ": every station of " << f.fileName
           << " is missing; the cells take the regression of " << regression.fileName << " alone" << "[end-entry]";
      continue;
    }
    // A step without any value has nothing to interpolate: a value kept from the previous step or a
    // limit replacement would pass an outage of the stations off as weather.
    ThrowFatal(log, kNoValueCode, "FATAL: [", name, "]: every station of ", f.fileName, " is missing at ",
               StepDateText(h, d, mo, y), " (nodata ", dataNodata, " of the section, ",
               LimitsBoundStationValues() ? "outside its limits " + LimitsText() + ", " : std::string(),
               "no number or absent); a step without any valid value cannot be interpolated");
  }
}

void meteointerpol::KeepPreviousGrid(long h, long d, long mo, long y) {
  const std::string& source = method == kRegression ? regression.fileName : stations[0].fileName;
  if (!haveValues)
    ThrowFatal(log, kNoValueCode, "FATAL: [", name, "]: no regression at ", StepDateText(h, d, mo, y), " from ",
               source, " (a1 missing), and no earlier step left a grid to keep");
  *log << "WARNING: " << name << " at " << StepDateText(h, d, mo, y) << ": no regression from " << source
       << " (a1 missing); the cells keep the values of the previous step" << "[end-entry]";
}

void meteointerpol::WriteCellWarnings(long h, long d, long mo, long y) {
  const std::string date = StepDateText(h, d, mo, y);
  if (warningFlag != 0) {
    const bool combined = method == kIdwRegression || method == kIdwStationRegression;
    // The station methods count the cells that found no station within the search radius (where their
    // mesh or spline fell back to the inverse distance too); a ready grid has no value where it holds
    // nodata.
    const long cellsWithout = method == kReadGrid ? filledCells : stepReport.noStationCount;
    if (cellsWithout > 0) {
      *log << "WARNING: " << name << " at " << date << ": " << cellsWithout << " cells ";
      if (method == kReadGrid) *log << "are nodata in " << gridList.lastValidGrid;
      else *log << "have no station within the search radius (" << maxDistanceRead << " m)";
      *log << " and took ";
      if (method == kReadGrid)
        *log << "the value of the nearest cell of that grid that holds one";
      else if (combined && meteo::IsValidValue(stepCoefficients.a[1], dataNodata))
        *log << "the elevation regression alone";
      else if (stationFileCount == 2)
        *log << "the values of the nearest stations that report, the second times the elevation";
      else
        *log << "the value of the nearest station that reports";
      *log << "[end-entry]";
    }
  }
  if (postReport.clipped > 0)
    *log << "WARNING: " << name << " at " << date << ": " << postReport.clipped << " cells above the upper limit "
         << upperLimit << " took " << upperReplacement << "[end-entry]";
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
  if (omp_in_parallel() || !ProgressDue(reportInterval, h, d, mo, y, long(stampShift))) return;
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

void meteointerpol::FillGridHoles(const meteo::CellDomain& domain, long h, long d, long mo, long y) {
  // Missing data is never data: a hole of the grid takes what the grid holds nearby, never a limit value.
  filledCells = meteo::FillFromNearestValue(domain, result, nrows, ncols, dataNodata, nodata);
  if (filledCells >= 0) return;
  filledCells = 0;
  ThrowFatal(log, kNoValueCode, "FATAL: [", name, "]: the grid ", gridList.lastValidGrid,
             " holds no value in any cell of the basin at ", StepDateText(h, d, mo, y),
             "; a step without any valid value cannot be used");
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
  ReadGrid(file, &result, 0, false, false, 0.0, false, true, false);
  gridList.lastValidGrid = file;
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

meteo::PostProcessSettings meteointerpol::PostProcessSettingsOf() const {
  meteo::PostProcessSettings p;
  p.stationNodata = dataNodata;
  p.modelNodata = nodata;
  // A ready grid marks a cell without data with the model nodata.
  p.gridNodataMissing = method == kReadGrid;
  p.scaling = scalingFactor;
  p.limits[0] = lowerLimit;
  p.limits[1] = lowerReplacement;
  p.limits[2] = upperLimit;
  p.limits[3] = upperReplacement;
  if (scenarioUse == 1) {
    p.scenario = (scenarioMethod == 1 || scenarioMethod == 6) ? 2 : 1;
    if (scenarioMethod == 5 || scenarioMethod == 6) {
      p.scenarioGrid = scenarioGrid;
    } else if (scenarioCount > 0) {
      p.scenarioPoints = scenarioPoints.data() + 1;
      p.scenarioCount = scenarioCount;
    }
  }
  p.scalingGrid = scalingGrid;
  return p;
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
