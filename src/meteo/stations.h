// Station geometry of a meteorological input: rotation for anisotropy, the orientation and spacing of a
// station mesh, the four mesh stations around every cell (bilinear methods), the mesh rows and columns
// (spline methods) and the scenario values that modify results.
//
// These are kernels: plain functions of explicit inputs with no registry, control-file or log access.
// The interpolator fills their inputs from its section and grids, writes their messages and throws their
// codes on the main thread. Station arrays are indexed 1..n (entry 0 unused), like the station files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/memhandl.h"
#include "framework/modelobject.h"

namespace meteo {

// Outcome of a kernel that can end the run: code 0 is success; otherwise `message` is the whole FATAL
// text ("FATAL: " included) that the caller hands to ThrowFatal with `code` on the main thread.
struct KernelStatus {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};
inline KernelStatus Fail(int code, std::string message) { return KernelStatus{code, std::move(message)}; }

inline constexpr double kHalfPi = 1.570796326795;
inline constexpr double kPiDirections = 3.14159265359;  // pi as the mesh-direction fold uses it
inline constexpr double kDegreesToRadians = 0.017453292519944444;
// Steps in the station mesh search windows of +-25 % of the mean spacing around the expected neighbour.
inline constexpr double kMeshTolerance = 0.25;
// Mean spacing when no station has a neighbour in that direction.
inline constexpr double kNoSpacing = -9999.0;

// ---- station data --------------------------------------------------------------------------------------

// Missing station values: the reader stores a value outside [-N, N] (N the input's nodata) as the marker
// -1 - N; every value below -N counts as missing and is never used as data.
inline double MissingMarker(double stationNodata) { return -1.0 - stationNodata; }
inline bool IsValidValue(double v, double stationNodata) { return v >= -stationNodata; }  // NaN is missing

// One station file as the interpolator holds it: arrays 1..n, not owned.
struct StationFileView {
  int n = 0;
  const double* z = nullptr;   // altitude, m
  const double* x = nullptr;   // map coordinates of the station
  const double* y = nullptr;
  const double* xr = nullptr;  // rotated coordinates (equal to x, y without anisotropy)
  const double* yr = nullptr;
  const double* v = nullptr;   // values of the current step; missing ones hold the marker
  bool allEqual = false;       // the reader's flag: all valid values equal, or none valid
};

// The reader's all-equal flag of a step: the smallest and largest valid value are equal, or no value is
// valid.
bool StationValuesAllEqual(int n, const double* v, double stationNodata);

// ---- model grid ----------------------------------------------------------------------------------------

struct GridGeometry {
  int32_t ncols = 0, nrows = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 0;
  double nodata = kNodata;  // model nodata
};

// The cells a step computes: process rows, each row's column range, zone data, the process's region and,
// while response units are in use, master cells only. Grids are indexed [row][column] from 1; the
// optional ones are null when not in use.
struct CellDomain {
  long firstRow = 1, lastRow = 0;
  const RowExtent* rowExtents = nullptr;       // indexed by row
  const double* const* zone = nullptr;          // zone grid; data where above the model nodata
  const double* const* regions = nullptr;       // "MPIRegions" or null (then every cell belongs here)
  double processNumber = 0;
  const double* const* masterUnits = nullptr;   // "MasterHydrologicResponseUnits" or null
  double nodata = kNodata;

  bool IsComputedCell(long r, int c) const {
    if (!(zone[r][c] > nodata)) return false;
    if (regions && regions[r][c] != processNumber) return false;
    if (masterUnits && masterUnits[r][c] == nodata) return false;
    return true;
  }
};

// The centre of every cell from the set-up's "CoordX"/"CoordY", which hold the lower-left corners: the
// corner plus half the cell's own size ("CellSizeX"/"CellSizeY" where they hold a value above the model
// nodata, else the nominal cell size; either may be null). A corner without a value gives nodata in both.
void CellCentres(const GridGeometry& g, long firstRow, long lastRow, const double* const* X, const double* const* Y,
                 const double* const* sizeX, const double* const* sizeY, double** centreX, double** centreY);

// ---- anisotropy ----------------------------------------------------------------------------------------

// Turns (x, y) by -slope (radians) about the grid's lower-left corner, so that the main axis of the
// anisotropy ellipse becomes parallel to the x axis.
void RotatePoint(double xllcorner, double yllcorner, double slope, double x, double y, double& xr, double& yr);

struct MeshOrientation {
  double slopeDegrees = 0;  // direction of the mesh, positive counter-clockwise from the x axis
  double ratio = 1;         // 0.995 when the mesh is turned (anisotropy on), else 1
};
// Orientation of a station mesh from the direction of every station to its nearest neighbour
// (unrotated coordinates): the fullest 10-degree class of directions and the mean direction in it.
MeshOrientation DetectMeshOrientation(int n, const double* x, const double* y);

// Checks the anisotropy of one station file (slope in radians) and computes its rotated coordinates
// xr, yr (1..n; the plain x, y when ratio is 1). Codes: 54 for a slope outside +-90 degrees or a ratio
// outside (0, 1].
KernelStatus SetUpAnisotropy(const GridGeometry& g, double slope, double ratio, int n, const double* x,
                             const double* y, double* xr, double* yr);
inline constexpr const char* kMsgSlopeRange = "FATAL: anisotropy slope has to range from -90 to +90 degree \n";
inline constexpr const char* kMsgRatioRange = "FATAL: ratio of anisotropy has to range from +1 to >0 liegen";

// Fills the rotated cell coordinate grids over rows firstRow..lastRow, columns 1..ncols, from the cell
// coordinates X, Y; cells whose X is the model nodata get nodata in both.
void MakeRotatedCoordinates(const GridGeometry& g, long firstRow, long lastRow, const double* const* X,
                            const double* const* Y, double slope, double** Xr, double** Yr);

// ---- mesh spacing and steps ----------------------------------------------------------------------------

struct MeanSpacing {
  double horizontal = kNoSpacing;  // H: mean distance to the next station to the right, m
  double vertical = kNoSpacing;    // V: mean distance to the next station above, m
};
MeanSpacing MeanStationDistances(int n, const double* xr, const double* yr);
inline constexpr const char* kMsgMeanDistances =
    "calculating average horizontal and vertical distance to the next station...";
inline constexpr const char* kMsgAvgHorizontal = "avg. horizontal distance: ";
inline constexpr const char* kMsgAvgVertical = "avg. vertical   distance: ";
inline constexpr const char* kMsgMetres = " m";

// First station i (file order) with x0 + xmin < xr[i] < x0 + xmax and y0 + ymin < yr[i] < y0 + ymax;
// 0 when none.
int FindStationInRectangle(int n, const double* xr, const double* yr, double x0, double y0, double xmin,
                           double xmax, double ymin, double ymax);

enum class MeshDirection { Left, Right, Down, Up };
// The station one mesh step from station `from` (0 when there is none or `from` is 0).
int MeshStep(int n, const double* xr, const double* yr, const MeanSpacing& s, int from, MeshDirection d);

// 1 when any of a[1..n] is not 0.
int AnyNonZero(const int32_t* a, int n);

// ---- bilinear look-up stations -------------------------------------------------------------------------

// Per cell of the process rows, the station numbers of the mesh corners 1 (upper right), 2 (upper left),
// 3 (lower left) and 4 (lower right); 0 = absent.
class LookupGrid {
public:
  void Allocate(long firstRow, long lastRow, int32_t ncols);
  const int32_t* Corners(long r, int c) const { return &data_[Offset(r, c)]; }
  int32_t* Corners(long r, int c) { return &data_[Offset(r, c)]; }
  bool Contains(long r, int c) const { return r >= firstRow_ && r <= lastRow_ && c >= 1 && c <= ncols_; }

private:
  size_t Offset(long r, int c) const { return 4 * (size_t(r - firstRow_) * size_t(ncols_ + 1) + size_t(c)); }
  std::vector<int32_t> data_;
  long firstRow_ = 1, lastRow_ = 0;
  int32_t ncols_ = 0;
};

// Chooses the corner stations of every cell of the domain (zone and region tests only) from the
// nearest station of the first file to the cell's interpolation coordinates (x, y: rotated when
// anisotropy is on) and steps in the mesh; other cells get no corners.
void ChooseLookupStations(const StationFileView& first, const MeanSpacing& s, const CellDomain& domain,
                          const double* const* x, const double* const* y, LookupGrid& out);
inline constexpr const char* kMsgChoosingLookup = "choosing look-up-stations...";

// ---- spline station mesh -------------------------------------------------------------------------------

// A rows x cols matrix of doubles indexed [row][column] from 1, with a row table so that it can be handed
// on as double**.
class MeshMatrix {
public:
  void Resize(int rows, int cols);
  double** Rows() { return rowTable_.data(); }
  const double* const* Rows() const { return rowTable_.data(); }
  double& At(int r, int c) { return rowTable_[r][c]; }
  double At(int r, int c) const { return rowTable_[r][c]; }

private:
  std::vector<double> data_;
  std::vector<double*> rowTable_;
};

// Stations sorted into mesh rows (from the top, largest yr, down) and columns (left to right).
struct StationMesh {
  int rows = 0, cols = 0;
  std::vector<int32_t> station;  // station number of node (r, c) at r * (cols + 1) + c
  MeshMatrix x, y;               // rotated coordinates of the nodes
  MeshMatrix values;             // station values of the step
  MeshMatrix secondDerivatives;  // filled by the spline fit

  int32_t StationAt(int r, int c) const { return station[size_t(r) * size_t(cols + 1) + size_t(c)]; }
  // Copies the values of a station file (1..n) into `values` by station number.
  void LoadValues(const double* v);
};
// Sorts the stations of the first file into a mesh. Code 70 when the columns differ in length.
KernelStatus BuildStationMesh(const StationFileView& first, const MeanSpacing& s, StationMesh& mesh);
inline constexpr const char* kMsgIrregularMesh =
    "FATAL: Error converting the station coordinates into a grid:\nThe actual version of Tavrel-Zemb accepts "
    "only station meshs\nwith an equal number of more or less equally spaced stations\nin each column, whereas "
    "the total number of both, rows \nand columns, are each virtually unlimited\n";

// ---- scenarios -----------------------------------------------------------------------------------------

// A scenario point: position, its values for months 1..12 and the value of the current day.
struct ScenarioPoint {
  double x = 0, y = 0;
  double monthly[13] = {};
  double today = 0;
};
// The value of the day interpolated between the mid-months; monthLength[1..12] in days (February 28).
double ScenarioDayValue(const double monthly[13], int64_t day, int64_t month, const int32_t monthLength[13]);
// The value of the day of the point nearest to (x, y) (squared distance below 1e15; on equal distance
// the later point); 0 when no point qualifies.
double NearestScenarioValue(const ScenarioPoint* points, int count, double x, double y);

}  // namespace meteo
