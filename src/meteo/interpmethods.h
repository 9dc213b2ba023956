// Interpolation methods of a meteorological input: inverse distance (plain and anisotropic), nearest
// station (with and without a lapse rate), the three-layer elevation regression (read or computed from
// the stations with an inversion), bilinear interpolation in a station mesh, the per-step grid of every
// method and the value at one point.
//
// Kernels only: the interpolator fills the settings from its section, hands in its station arrays and
// grids, and does the logging, post-processing (scaling, limits, scenarios) and statistics itself.
// Station values below -N (N the input's nodata) are missing everywhere: they never take part in a
// weight, a nearest-station choice, a regression or a mesh corner, and a method that finds no valid data
// returns the missing marker -1 - N.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "meteo/stations.h"

namespace meteo {

// ---- settings ------------------------------------------------------------------------------------------

struct IdwSettings {
  double weight = 2;              // exponent p of the distance
  int32_t weightCode = 2000;      // floor(1000 p): 2000 -> 1/s, 1000 -> 1/d, else d^-p
  double maxDistance = 0;         // m; stations farther away do not count
  double maxDistanceSquared = 0;  // m², the bound of the squared-distance branch (weight code 2000)
  double ratio = 1;               // anisotropy b/a; below 1 the anisotropic form is used
};
// `maxDistance` is the distance in metres as written in the section, never squared beforehand: the
// squared bound is derived here for every exponent whose code takes the squared-distance branch.
IdwSettings MakeIdwSettings(double weight, double maxDistance, double ratio);

struct LapseRateSettings {
  double lapseRate = 0;           // g, per m
  double inversionHeight = -9999; // Hi, m; at or below -9998 there is no inversion
  double upperLapseRate = -9999;  // gu, per m, above the inversion
  bool pType = false;             // precipitation: a dry nearest station stays dry at every elevation
};
// The settings as the methods use them: without a fixed upper lapse rate (gu at or below -9998) the
// inversion is switched off.
LapseRateSettings MakeLapseRateSettings(double lapseRate, double inversionHeight, double upperLapseRate,
                                        bool pType);

// Parameters of the regression computed from the station data (methods 10 and 11).
struct RegressionSettings {
  double lowerInversion = 0;   // H1, m
  double upperInversion = 0;   // H2, m
  double tolerance = 0;        // T, m
  int32_t overlap = 0;         // > 0: the stations next to H1 join the other group too
  double clusterRange = 0;     // C, m: a group spread over less than this acts as one station
  double lapseAbove = -9999;   // L, per m, fixed gradient above the upper boundary; <= -9998: none
};

// Three elevation layers and the plane of the horizontal residual. a[1..3], b[1..3] (index 0 unused):
// intercept and gradient (per m) of the layer below h1, from h1 to h2 inclusive, and above h2.
struct RegressionCoefficients {
  double a[4] = {}, b[4] = {};
  double h1 = 0, h2 = 0;
  double c0 = 0, cx = 0, cy = 0;  // residual plane c0 + cx x + cy y
  // All fields set to the missing marker.
  void SetMissing(double marker);
};

// Everything a method needs besides the step's data.
struct MethodSettings {
  int32_t method = 1;
  double stationNodata = 9999;  // N of the section
  double modelNodata = kNodata;
  IdwSettings idw;
  double idwFraction = 0;       // f: share of the inverse distance in methods 3 and 11
  LapseRateSettings lapse;      // method 12
  double MissingMarker() const { return meteo::MissingMarker(stationNodata); }
};

// ---- one step's station data ---------------------------------------------------------------------------

// The valid stations of one file at one step, gathered once per step on the main thread so that the cell
// loop neither tests validity nor skips missing stations per cell. Reused from step to step.
class PreparedStations {
public:
  void Prepare(const StationFileView& file, double stationNodata);

  StationFileView file;      // a copy of the view; the station arrays it points to must outlive the step
  double threshold = -9999;  // -N: below it a value is missing
  double marker = -10000;    // -1 - N
  int count = 0;             // valid stations, in file order
  std::vector<int32_t> index;
  std::vector<double> x, y, xr, yr, z, v;
  bool IsValid(double value) const { return value >= threshold; }
};

// ---- methods at one point ------------------------------------------------------------------------------

// Inverse distance at (x, y) with the unrotated station coordinates; the missing marker when no valid
// station is within reach.
double InverseDistance(const PreparedStations& s, const IdwSettings& p, double x, double y);
// The same in rotated coordinates with the distance along the main axis shortened by the ratio b/a.
double AnisotropicInverseDistance(const PreparedStations& s, const IdwSettings& p, double xr, double yr);
// The plain form when ratio is 1, the anisotropic one otherwise (x, y then rotated coordinates).
inline double IdwAt(const PreparedStations& s, const IdwSettings& p, double x, double y) {
  return p.ratio < 1 ? AnisotropicInverseDistance(s, p, x, y) : InverseDistance(s, p, x, y);
}
// Value of the nearest valid station (the later one on equal distance).
double Thiessen(const PreparedStations& s, double x, double y);
// Value of the nearest valid station (the earlier one on equal distance) shifted from its altitude to the
// elevation t by the lapse rates.
double ThiessenWithLapseRate(const PreparedStations& s, const LapseRateSettings& p, double x, double y,
                             double t);
// The layered regression at elevation z plus the residual plane at the unrotated (x, y); the missing
// marker when a1 is missing.
double AltitudeRegression(const RegressionCoefficients& k, double stationNodata, double modelNodata, double x,
                          double y, double z);
// Bilinear interpolation between the four corner stations (corners[0..3] = corners 1..4, 0 = absent) at
// the rotated point (xr, yr), with this file's values; the anisotropic inverse distance of this file
// when a corner is absent or missing or the corner rectangle is degenerate.
double Bilinear(const PreparedStations& s, const IdwSettings& p, const int32_t corners[4], double xr, double yr);
double Determinant3(const double r1[3], const double r2[3], const double r3[3]);
// Inverse distance combined with the regression (methods 3 and 11): (1 - f) R + f I; R alone when I is
// missing; I alone when a1 is missing. `idwMissing` tells whether I was missing.
double IdwWithRegression(const PreparedStations& s, const MethodSettings& m, const RegressionCoefficients& k,
                         double x, double y, double X, double Y, double z, bool& idwMissing);

// Elevation regression with inversion from the valid stations of one file (methods 10 and 11).
void ComputeStationRegression(const StationFileView& file, double stationNodata, const RegressionSettings& p,
                              RegressionCoefficients& out);

// ---- the grid of one step ------------------------------------------------------------------------------

struct StepInputs {
  const PreparedStations* first = nullptr;
  const PreparedStations* second = nullptr;            // methods 6 and 8
  const RegressionCoefficients* regression = nullptr;  // methods 2, 3, 10 and 11
};

struct CellGrids {
  const double* const* x = nullptr;  // interpolation coordinates: rotated when anisotropy is on
  const double* const* y = nullptr;
  const double* const* X = nullptr;  // "CoordX", "CoordY"
  const double* const* Y = nullptr;
  const double* const* elevation = nullptr;  // m
  const LookupGrid* lookup = nullptr;        // methods 5 and 6
  const double* const* secondSpline = nullptr;  // method 8: spline grid of the second file
};

struct GridStepReport {
  // Cleared when the regression coefficients of the step are missing (methods 2 and 10): the computed
  // cells then keep their previous values and must not be post-processed again.
  bool postProcess = true;
  // The cells that found no station within reach (methods 1, 3 and 11: their inverse distance; methods 5
  // to 8: the inverse distance they fell back to), counted per row (index row - firstRow) and summed in row
  // order, so the count does not depend on the threads. Keep one report per input: the room for the rows
  // is reused every step.
  std::vector<int32_t> noStationRows;
  long noStationCount = 0;
};

// Computes the raw values (before scaling, limits and scenarios) of every cell of the process rows into
// `result` for one step; cells that are not computed cells get the model nodata. Parallel over rows.
// A cell that no station with a value reaches (the inverse distance of methods 1, 3 and 11 without a
// regression, the fallback of the mesh and spline methods) takes the value of the nearest station that
// has one (as method 4 chooses it, at the cell centre X, Y; methods 6 and 8: the nearest of each file,
// the second times the elevation) and is counted in report.noStationRows.
// Expects in `result`: method 7 the spline grid of the first file, method 8 that of the first file (the
// second in cells.secondSpline), method 9 the grid read for the step. A cell is left as it is when the
// first file's all-equal flag is set and no value is valid, and, for methods 2 and 10, when a1 is
// missing. Code 53 for a method outside 1..12.
KernelStatus InterpolateStationGrid(const MethodSettings& m, const StepInputs& in, const CellDomain& domain,
                                    const CellGrids& cells, double** result, GridStepReport& report);

KernelStatus CheckMethod(int32_t method);

// The computed cells that no station of `s` can reach by the inverse distance of `p` (at the
// interpolation coordinates x, y: rotated when anisotropy is on), whatever the stations' values are:
// such a cell never has a value of its own. Counted per row in parallel, summed in row order.
long CountCellsOutOfReach(const PreparedStations& s, const IdwSettings& p, const CellDomain& d,
                          const double* const* x, const double* const* y);

// For every station of `s` (in its order), the distance to the nearest computed cell, measured as
// NearestStationDistance measures it. Per row in parallel, combined in row order.
std::vector<double> NearestCellDistances(const PreparedStations& s, const IdwSettings& p, const CellDomain& d,
                                         const double* const* x, const double* const* y);

// The smallest distance from a computed cell (at the interpolation coordinates x, y) to a station of `s`,
// measured as the inverse distance of `p` measures it (along the shortened axis with anisotropy; a station
// on the point at 1 m): the maximum distance that would reach the nearest cell.
double NearestStationDistance(const PreparedStations& s, const IdwSettings& p, const CellDomain& d,
                              const double* const* x, const double* const* y);

// ---- one point -----------------------------------------------------------------------------------------

struct PointContext {
  const MethodSettings* settings = nullptr;
  const StepInputs* inputs = nullptr;
  const GridGeometry* geometry = nullptr;
  double slope = 0;                     // anisotropy slope, radians
  const CellGrids* cells = nullptr;     // X, Y, elevation and look-up grids of the model
  const double* const* result = nullptr;  // method 9: the grid of the step
};
// The cell holding (x, y): row = nrows - int((y - yllcorner)/cellsize), column = int((x - xllcorner)/
// cellsize) + 1, both limited to the grid.
void PointCell(const GridGeometry& g, double x, double y, long& row, int& column);
// The raw value of the method at one point (x, y unrotated, t its elevation); the missing marker when
// there is no valid data.
double InterpolateAtPoint(const PointContext& ctx, double x, double y, double t);

// A value above the upper limit by no more than 1e-5 of the limit has reached the limit, not passed it:
// that is the precision of a number written with six digits, as scaling factors are written in the control
// file (0.0166667 for 1/60 makes 60 minutes of sunshine 1.000002). Such a value takes the limit itself; only
// a value beyond passes the limit, takes its replacement and counts as clipped.
inline bool PassesUpperLimit(double value, double upper) { return value > upper + 1e-5 * std::fabs(upper); }

// Post-processing of a point value: a missing value is returned unchanged (never scaled); otherwise it
// is scaled, replaced by limits[1] when below limits[0], else by limits[3] when it passes limits[2] (the
// limit itself when it reaches it, PassesUpperLimit), and combined with the scenario value (added or
// multiplied) when `useScenario` is set.
double FinishPointValue(double value, double stationNodata, double scaling, const double limits[4],
                        bool useScenario, bool addScenario, double scenario);

// ---- post-processing of the grid of one step ----------------------------------------------------------

struct PostProcessSettings {
  double stationNodata = 9999;   // N: a value below -N is missing
  double modelNodata = kNodata;
  bool gridNodataMissing = false;  // ready grids: the model nodata marks a cell without a value too
  double scaling = 1;
  // Lower limit, its replacement, upper limit, its replacement: used by position.
  double limits[4] = {-1e300, -1e300, 1e300, 1e300};
  // 0 no scenario; 1 the scenario value multiplies, 2 it is added.
  int scenario = 0;
  const double* const* scenarioGrid = nullptr;  // month grid of scenario methods 5 and 6, else null
  const ScenarioPoint* scenarioPoints = nullptr;  // the points of the other scenario methods, 0-based
  int scenarioCount = 0;
  const double* const* scalingGrid = nullptr;   // "ScalingGrid_<name>" or null
};

// What the post-processing met, counted per row (index row - firstRow) and summed in row order.
struct PostProcessReport {
  std::vector<int32_t> missingRows, clippedRows;
  long missing = 0;  // cells without a value: they took what the limits give a missing value
  long clipped = 0;  // cells whose value passed the upper limit and took its replacement
};

// Post-processing of every computed cell of the step, in parallel over rows: a value that is not missing
// is multiplied by the scaling factor; a value below the lower limit takes its replacement, otherwise one
// that passes the upper limit takes that replacement (a missing value too: the usual fate of a cell out of
// reach) and one that only reaches it the limit (PassesUpperLimit); a value that is then not missing is
// combined with the scenario value at the cell's unrotated centre (X, Y) and multiplied by the scaling grid.
void PostProcessGrid(const PostProcessSettings& p, const CellDomain& d, const double* const* X,
                     const double* const* Y, double** result, PostProcessReport& report);

// A ready grid (method 9) at the computed cells of `d` where it holds no value (below -stationNodata, or
// the model nodata): each such cell takes the value of the nearest cell of the grid (rows 1..rows, columns
// 1..cols, in or outside the basin) that holds one, by the distance between cell centres in cells, the
// first in row order among equally near ones; filled cells never serve as a source. Returns the number of
// cells filled, or -1 (nothing filled) when no computed cell holds a value.
long FillFromNearestValue(const CellDomain& d, double** grid, long rows, int cols, double stationNodata,
                          double modelNodata);

// What a missing value becomes through the limits: the replacement of the limit it passes, or itself.
double MissingValueAfterLimits(double missing, const double limits[4]);

}  // namespace meteo
