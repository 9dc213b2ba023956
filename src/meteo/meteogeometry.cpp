// Station geometry of a meteorological input, prepared once at construction: the anisotropy (a rotation of
// stations and cells about the grid's lower-left corner), the orientation and spacing of a station mesh,
// the four mesh stations around every cell (bilinear methods) and the station mesh of the spline methods.
#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/diaglog.h"
#include "meteo/meteoint.h"

namespace {
constexpr double kHalfPi = 1.570796326795;
constexpr double kPiMesh = 3.14159265359;
constexpr double kRadiansPerDegree = 0.017453292519944444;
bool IsMeshMethod(int m) { return m >= meteointerpol::kBilinear && m <= meteointerpol::kSplineGradientsResiduals; }
}  // namespace

void meteointerpol::PrepareStationGeometry() {
  if (IsMeshMethod(method)) DetectMeshOrientation();
  anisotropySlope *= kRadiansPerDegree;
  MakeRotatedCoordinateGrids();
  SetUpAnisotropy();
  MeanStationDistances();
  if (method == kBilinear || method == kBilinearGradientsResiduals) ChooseLookupStations(stationFileCount);
  if (method == kSpline || method == kSplineGradientsResiduals) BuildStationMesh();
}

void meteointerpol::RotatePoint(double x, double y, double& xr, double& yr) const {
  const double dx = x - xllcorner;
  const double dy = y - yllcorner;
  const double rho = std::sqrt(dx * dx + dy * dy);
  const double theta = dx == 0 ? (dy > 0 ? kHalfPi : -kHalfPi) : std::atan2(dy, dx);
  const double turned = theta - anisotropySlope;
  xr = xllcorner + rho * std::cos(turned);
  yr = yllcorner + rho * std::sin(turned);
}

void meteointerpol::DetectMeshOrientation() {
  const meteo::StationFile& f = stations[0];
  const int64_t n = f.n;
  // 1. Nearest neighbour of every station, avoiding pairs that point at each other.
  std::vector<int64_t> neighbour(size_t(n + 1), 0);
  for (int64_t i = 1; i <= n; ++i) {
    int64_t taken = 0, lastCandidate = 0;
    double takenD = 0, lastD = 0;
    for (int64_t j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = f.x[j] - f.x[i], dy = f.y[j] - f.y[i];
      const double d = dx * dx + dy * dy;
      if (taken != 0 && !(d < takenD)) continue;
      lastCandidate = j;
      lastD = d;
      if (neighbour[j] != i) {
        taken = j;
        takenD = d;
      }
    }
    if (taken != 0 && takenD > 1.01 * lastD) taken = lastCandidate;
    neighbour[i] = taken;
  }
  // 2., 3. Directions folded into -90..90 degrees and their histogram of 18 classes of 10 degrees.
  std::vector<double> direction(size_t(n + 1), 0.0);
  int histogram[18] = {};
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t j = neighbour[i];
    if (j == 0) continue;
    double a = std::atan2(f.y[j] - f.y[i], f.x[j] - f.x[i]);
    if (a > kPiMesh / 2) a -= kPiMesh;
    if (a < -kPiMesh / 2) a += kPiMesh;
    direction[i] = a * 180.0 / kPiMesh;
    ++histogram[int(std::fmod(direction[i] + 365.0, 360.0) / 10.0) % 18];
  }
  int best = 0;
  for (int k = 1; k < 18; ++k)
    if (histogram[k] > histogram[best]) best = k;
  // 4. Mean direction of the winning class.
  double sum = 0;
  int count = 0;
  for (int64_t i = 1; i <= n; ++i) {
    if (neighbour[i] == 0) continue;
    if (int(std::fmod(direction[i] + 365.0, 360.0) / 10.0) % 18 != best) continue;
    double m = std::fmod(direction[i] + 360.0, 180.0);
    if (best == 0) {
      if (m > 5) m -= 180;
      if (m < -5) m += 180;
    }
    if (m >= 10.0 * best - 5 && m <= 10.0 * best + 5) {
      sum += m;
      ++count;
    }
  }
  // 5. A mesh turned against the axes switches anisotropy on, so that the rotated coordinates are used.
  double slope = count > 0 ? sum / count : 0.0;
  if (slope > 45) slope -= 90;
  if (count > 0 && std::fabs(slope) > 0.001) {
    anisotropySlope = slope;
    anisotropyRatio = 0.995;
  } else {
    anisotropySlope = 0;
    anisotropyRatio = 1;
  }
}

void meteointerpol::MakeRotatedCoordinateGrids() {
  if (!(anisotropyRatio < 1)) return;
  const int first = FreeGridIndex();
  if (first >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no more free grids in memeory, (max. ", kRegistryFull, ")!");
  const long r0 = firstRowOfProcess, r1 = lastRowOfProcess;
  rotatedX = matrix(r0, r1, 1, ncols, nrows);
  rotatedY = matrix(r0, r1, 1, ncols, nrows);
  for (long r = r0; r <= r1; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (coordX[r][c] == nodata) {
        rotatedX[r][c] = rotatedY[r][c] = nodata;
      } else {
        RotatePoint(coordX[r][c], coordY[r][c], rotatedX[r][c], rotatedY[r][c]);
      }
    }
  const std::string xName = "CoordXRot_" + name, yName = "CoordYRot_" + name;
  RegisterGrid(first, xName.c_str(), rotatedX, nullptr, 1, xName.c_str(), 0, r0, r1);
  rotatedXIndex = first;
  // The next entry, unless another grid holds it already.
  const int second = FreeGridIndex();
  RegisterGrid(second, yName.c_str(), rotatedY, nullptr, 1, yName.c_str(), 0, r0, r1);
  rotatedYIndex = second;
  interpX = rotatedX;
  interpY = rotatedY;
}

void meteointerpol::SetUpAnisotropy() {
  idwWeightCode = int32_t(std::floor(1000.0 * idwWeight));
  for (int k = 0; k < stationFileCount; ++k) {
    if (anisotropySlope < -kHalfPi || anisotropySlope > kHalfPi)
      ThrowFatal(log, 54, "FATAL: anisotropy slope has to range from -90 to +90 degree \n");
    if (!(anisotropyRatio > 0 && anisotropyRatio <= 1))
      ThrowFatal(log, 54, "FATAL: ratio of anisotropy has to range from +1 to >0 liegen");
    meteo::StationFile& f = stations[k];
    for (int64_t i = 1; i <= f.n; ++i) {
      const double dx = f.x[i] - xllcorner, dy = f.y[i] - yllcorner;
      f.distance[i] = std::sqrt(dx * dx + dy * dy);
      if (anisotropyRatio < 1) {
        RotatePoint(f.x[i], f.y[i], f.xRot[i], f.yRot[i]);
      } else {
        f.xRot[i] = f.x[i];
        f.yRot[i] = f.y[i];
      }
    }
  }
}

void meteointerpol::MeanStationDistances() {
  *log << "calculating average horizontal and vertical distance to the next station..." << "[end-entry]";
  const meteo::StationFile& f = stations[0];
  double sumH = 0, sumV = 0;
  int64_t countH = 0, countV = 0;
  for (int64_t i = 1; i <= f.n; ++i) {
    double h = -1, v = -1;
    for (int64_t j = 1; j <= f.n; ++j) {
      if (j == i) continue;
      const double dx = f.xRot[j] - f.xRot[i], dy = f.yRot[j] - f.yRot[i];
      const double d = std::sqrt(dx * dx + dy * dy);
      if (std::fabs(dy) > std::fabs(dx) && dy > 0) {
        if (v < 0 || d < v) v = d;
      } else if (std::fabs(dy) <= std::fabs(dx) && dx > 0) {
        if (h < 0 || d < h) h = d;
      }
    }
    if (h >= 0) {
      sumH += h;
      ++countH;
    }
    if (v >= 0) {
      sumV += v;
      ++countV;
    }
  }
  meanHorizontalSpacing = countH > 0 ? sumH / double(countH) : -9999;
  meanVerticalSpacing = countV > 0 ? sumV / double(countV) : -9999;
  *log << "avg. horizontal distance: " << meanHorizontalSpacing << " m" << "[end-entry]";
  *log << "avg. vertical   distance: " << meanVerticalSpacing << " m" << "[end-entry]";
}

int meteointerpol::FindStationInRectangle(double x0, double y0, double xmin, double xmax, double ymin, double ymax) {
  const meteo::StationFile& f = stations[0];
  for (int64_t i = 1; i <= f.n; ++i)
    if (x0 + xmin < f.xRot[i] && f.xRot[i] < x0 + xmax && y0 + ymin < f.yRot[i] && f.yRot[i] < y0 + ymax)
      return int(i);
  return 0;
}

int meteointerpol::AnyNonZero(const int32_t* array, int64_t n) {
  for (int64_t i = 1; i <= n; ++i)
    if (array[i] != 0) return 1;
  return 0;
}

int meteointerpol::MeshStep(int station, int direction) {
  if (station == 0) return 0;
  const double H = meanHorizontalSpacing, V = meanVerticalSpacing, t = kSpacingTolerance;
  const double x0 = stations[0].xRot[station], y0 = stations[0].yRot[station];
  switch (direction) {
    case 0:  // left
      return FindStationInRectangle(x0, y0, -(1 + t) * H, -(1 - t) * H, -t * V, t * V);
    case 1:  // right
      return FindStationInRectangle(x0, y0, (1 - t) * H, (1 + t) * H, -t * V, t * V);
    case 2:  // down
      return FindStationInRectangle(x0, y0, -t * H, t * H, -(1 + t) * V, -(1 - t) * V);
    default:  // up
      return FindStationInRectangle(x0, y0, -t * H, t * H, (1 - t) * V, (1 + t) * V);
  }
}

void meteointerpol::ChooseLookupStations(int /*fileCount*/) {
  enum { kLeft = 0, kRight = 1, kDown = 2, kUp = 3 };
  *log << "choosing look-up-stations...";
  if (!mpiRegions)
    if (const int i = LookupGrid("MPIRegions", false)) mpiRegions = registry[i].grid;
  const size_t cells = size_t(nrows + 1) * size_t(ncols + 1);
  lookupStations.assign(5, std::vector<int32_t>(cells, 0));
  const meteo::StationFile& f = stations[0];
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (zoneGrid[r][c] == nodata) continue;
      if (mpiRegions && mpiRegions[r][c] != processNumber) continue;
      const double x = interpX[r][c], y = interpY[r][c];
      int nearest = 0;
      double best = std::numeric_limits<double>::infinity();
      for (int64_t i = 1; i <= f.n; ++i) {
        const double dx = f.xRot[i] - x, dy = f.yRot[i] - y;
        const double d = dx * dx + dy * dy;
        if (d < best) {
          best = d;
          nearest = int(i);
        }
      }
      int corner[5] = {};
      if (nearest != 0) {
        const double dx = f.xRot[nearest] - x, dy = f.yRot[nearest] - y;
        if (dx > 0 && dy > 0) {
          corner[1] = nearest;
          corner[2] = MeshStep(corner[1], kLeft);
          corner[3] = MeshStep(corner[2], kDown);
          corner[4] = MeshStep(corner[1], kDown);
        } else if (dx > 0) {
          corner[4] = nearest;
          corner[3] = MeshStep(corner[4], kLeft);
          corner[2] = MeshStep(corner[3], kUp);
          corner[1] = MeshStep(corner[4], kUp);
        } else if (dy > 0) {
          corner[2] = nearest;
          corner[3] = MeshStep(corner[2], kDown);
          corner[4] = MeshStep(corner[3], kRight);
          corner[1] = MeshStep(corner[2], kRight);
        } else {
          corner[3] = nearest;
          corner[2] = MeshStep(corner[3], kUp);
          corner[1] = MeshStep(corner[2], kRight);
          corner[4] = MeshStep(corner[3], kRight);
        }
      }
      const size_t at = size_t(r) * size_t(ncols + 1) + size_t(c);
      for (int k = 1; k <= 4; ++k) lookupStations[k][at] = corner[k];
    }
    *log << ".";
  }
  *log << "[end-entry]";
}

void meteointerpol::BuildStationMesh() {
  enum { kDown = 2, kUp = 3 };
  const meteo::StationFile& f = stations[0];
  std::vector<int32_t> unassigned(size_t(f.n + 1), 1);
  unassigned[0] = 0;
  std::vector<std::vector<int>> columns;
  while (AnyNonZero(unassigned.data(), f.n)) {
    // The leftmost unassigned station starts a column, which then grows downwards and upwards.
    int start = 0;
    for (int64_t i = 1; i <= f.n; ++i)
      if (unassigned[i] && (start == 0 || f.xRot[i] < f.xRot[start])) start = int(i);
    std::vector<int> column{start};
    unassigned[start] = 0;
    for (int s = MeshStep(start, kDown); s != 0 && unassigned[s]; s = MeshStep(s, kDown)) {
      column.push_back(s);
      unassigned[s] = 0;
    }
    for (int s = MeshStep(start, kUp); s != 0 && unassigned[s]; s = MeshStep(s, kUp)) {
      column.insert(column.begin(), s);
      unassigned[s] = 0;
    }
    columns.push_back(std::move(column));
  }
  for (const auto& column : columns)
    if (column.size() != columns.front().size())
      ThrowFatal(log, 70,
                 "FATAL: Error converting the station coordinates into a grid:\nThe actual version of Tavrel-Zemb "
                 "accepts only station meshs\nwith an equal number of more or less equally spaced stations\nin each "
                 "column, whereas the total number of both, rows \nand columns, are each virtually unlimited\n");
  meshRows = columns.empty() ? 0 : long(columns.front().size());
  meshColumns = long(columns.size());
  // One spare row and column around the mesh for the spline ends.
  for (double*** m : {&meshStation, &meshX, &meshY, &meshValues, &meshDerivatives})
    *m = matrix(0, meshRows + 1, 0, meshColumns + 1, meshRows + 1);
  for (long j = 1; j <= meshColumns; ++j)
    for (long i = 1; i <= meshRows; ++i) {
      const int s = columns[size_t(j - 1)][size_t(i - 1)];
      meshStation[i][j] = s;
      meshX[i][j] = f.xRot[s];
      meshY[i][j] = f.yRot[s];
    }
  if (method == kSplineGradientsResiduals) secondResultGrid = matrix(firstRowOfProcess, lastRowOfProcess, 1, ncols, nrows);
  splines = std::make_unique<TSplines>(meshX, meshY, interpX, interpY, meshRows, meshX[meshRows][1],
                                       meshY[meshRows][1], meanHorizontalSpacing, meanVerticalSpacing, -9999.0,
                                       xllcorner, yllcorner, cellsize, meshColumns, nrows, ncols, nodata,
                                       anisotropySlope, 1.0, 0, zoneGrid, log);
}
