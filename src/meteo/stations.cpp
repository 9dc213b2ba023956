/*
 * Finds the regular mesh behind a list of stations and derives from it the station choices for
 * interpolation, along with scenario values. Coordinates are rotated first when anisotropy is on,
 * MeanStationDistances then measures the spacing along both axes, and MeshStep uses that spacing
 * to walk from a station to its neighbour. ChooseLookupStations and BuildStationMesh both rest on
 * such steps, so they must be given the spacing measured on the same rotated coordinates. Station
 * number 0 stands for "none" throughout, which lets steps be chained without a test after each
 * one. The functions keep no state between calls; results go to the return value or to objects of
 * the caller.
 */
#include "framework/parallel.h"
#include "meteo/stations.h"

#include <cmath>
#include <deque>

namespace meteo {

bool StationValuesAllEqual(int n, const double* v, double stationNodata) {
  bool any = false;
  double lo = 0, hi = 0;
  for (int i = 1; i <= n; ++i) {
    if (!IsValidValue(v[i], stationNodata)) continue;
    if (!any) {
      // The range starts from the first valid value; starting from 0 would wrongly widen it for
      // data that are, say, all 5.
      lo = hi = v[i];
      any = true;
    } else if (v[i] < lo) {
      lo = v[i];
    } else if (v[i] > hi) {
      hi = v[i];
    }
  }
  return !any || lo == hi;
}

// ---- anisotropy ----------------------------------------------------------------------------------------

void RotatePoint(double xllcorner, double yllcorner, double slope, double x, double y, double& xr, double& yr) {
  const double dx = x - xllcorner, dy = y - yllcorner;
  const double rho = std::sqrt(dx * dx + dy * dy);
  double theta;
  // On the vertical through the corner the angle is set directly. For the corner itself rho is 0,
  // so the angle has no effect and the point stays in place.
  if (dx == 0) theta = dy > 0 ? kHalfPi : -kHalfPi;
  else theta = std::atan2(dy, dx);
  // With a slope of 45 degrees, a point 1 right of and 1 above the corner has angle 45 and ends
  // 1.414 to the right at the corner's height.
  theta -= slope;
  xr = xllcorner + rho * std::cos(theta);
  yr = yllcorner + rho * std::sin(theta);
}

// With fewer than two stations there is no direction, and the default of slope 0 and ratio 1 is
// returned.
MeshOrientation DetectMeshOrientation(int n, const double* x, const double* y) {
  MeshOrientation result;
  if (n < 2) return result;
  std::vector<int> neighbour(size_t(n) + 1, 0);
  std::vector<double> direction(size_t(n) + 1, 0.0);  // degrees, folded into [-90, 90]

  // Nearest neighbour of every station; a pair that already points at each other is avoided when another
  // station is almost as near, so that the directions are not all taken twice from the same pairs.
  for (int i = 1; i <= n; ++i) {
    int taken = 0, last = 0;
    double takenDist = 0, lastDist = 0;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = x[j] - x[i], dy = y[j] - y[i];
      const double s = dx * dx + dy * dy;
      if (taken != 0 && !(s < takenDist)) continue;
      last = j;
      lastDist = s;
      if (neighbour[j] != i) {
        taken = j;
        takenDist = s;
      }
    }
    // The distances are squared, so 1.01 is about half a percent in length. With takenDist 1.00
    // and lastDist 0.95 the limit is 0.9595, and the nearer station is used after all.
    if (taken != 0 && takenDist > 1.01 * lastDist) taken = last;
    neighbour[i] = taken;
    // Stations are handled in file order, so only earlier ones can already point here. Of two
    // stations, the second finds only the first, which points at it, and contributes no direction.
    if (taken == 0) continue;
    double theta = std::atan2(y[taken] - y[i], x[taken] - x[i]);
    // A line has no sense of direction, so opposite angles are folded together: 135 degrees
    // becomes -45.
    if (theta > kPiDirections / 2) theta -= kPiDirections;
    else if (theta < -kPiDirections / 2) theta += kPiDirections;
    direction[i] = theta * 180.0 / kPiDirections;
  }

  // Histogram of 18 classes of 10 degrees; class k holds 10k - 5 .. 10k + 5 degrees modulo 180.
  auto classOf = [](double theta) { return int(std::fmod(theta + 365.0, 360.0) / 10.0) % 18; };
  int count[18] = {};
  for (int i = 1; i <= n; ++i)
    if (neighbour[i] != 0) ++count[classOf(direction[i])];
  int best = 0;
  for (int k = 1; k < 18; ++k)
    if (count[k] > count[best]) best = k;

  double sum = 0;
  int counted = 0;
  for (int i = 1; i <= n; ++i) {
    if (neighbour[i] == 0 || classOf(direction[i]) != best) continue;
    // Brings both ends of the fold together before averaging: -88 becomes 92, next to 88, so their
    // mean is 90 and not 0.
    double m = std::fmod(direction[i] + 360.0, 180.0);
    // Class 0 lies on both sides of zero. A direction of -3 arrives here as 177 and must return to
    // -3, or its mean with 3 would be 90.
    if (best == 0) {
      if (m > 5) m -= 180;
      else if (m < -5) m += 180;
    }
    if (m >= 10.0 * best - 5 && m <= 10.0 * best + 5) {
      sum += m;
      ++counted;
    }
  }
  if (counted == 0) return result;
  double slope = sum / counted;
  // Mesh rows and columns are at right angles, so a mean of 88 describes the same mesh as -2,
  // which needs the smaller turn.
  if (slope > 45) slope -= 90;
  if (std::fabs(slope) > 0.001) {
    result.slopeDegrees = slope;
    result.ratio = 0.995;  // just below 1 so that the rotated coordinates are used
  }
  return result;
}

KernelStatus SetUpAnisotropy(const GridGeometry& g, double slope, double ratio, int n, const double* x,
                             const double* y, double* xr, double* yr) {
  // Written as a negated range so that NaN fails as well; the ratio test below does the same.
  if (!(slope >= -kHalfPi && slope <= kHalfPi)) return Fail(54, kMsgSlopeRange);
  if (!(ratio > 0 && ratio <= 1)) return Fail(54, kMsgRatioRange);
  for (int i = 1; i <= n; ++i) {
    // With ratio 1 the slope has no effect and the coordinates are copied unchanged.
    if (ratio < 1) {
      RotatePoint(g.xllcorner, g.yllcorner, slope, x[i], y[i], xr[i], yr[i]);
    } else {
      xr[i] = x[i];
      yr[i] = y[i];
    }
  }
  return {};
}

// Rows can be computed in parallel because each iteration writes only its own row of the two
// outputs.
void CellCentres(const GridGeometry& g, long firstRow, long lastRow, const double* const* X, const double* const* Y,
                 const double* const* sizeX, const double* const* sizeY, double** centreX, double** centreY) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, g.ncols))
  for (long r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (X[r][c] == g.nodata || Y[r][c] == g.nodata) {
        centreX[r][c] = centreY[r][c] = g.nodata;
        continue;
      }
      const double wx = sizeX && sizeX[r][c] > g.nodata ? sizeX[r][c] : g.cellsize;
      const double wy = sizeY && sizeY[r][c] > g.nodata ? sizeY[r][c] : g.cellsize;
      // A corner at 100 with a cell width of 50 gives the centre 125.
      centreX[r][c] = X[r][c] + 0.5 * wx;
      centreY[r][c] = Y[r][c] + 0.5 * wy;
    }
  }
}

// The slope must be the one given to SetUpAnisotropy for the stations, or distances between cells
// and stations mean nothing. No ratio is looked at here, so any slope is applied.
void MakeRotatedCoordinates(const GridGeometry& g, long firstRow, long lastRow, const double* const* X,
                            const double* const* Y, double slope, double** Xr, double** Yr) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, g.ncols))
  for (long r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (X[r][c] == g.nodata) {
        Xr[r][c] = Yr[r][c] = g.nodata;
      } else {
        RotatePoint(g.xllcorner, g.yllcorner, slope, X[r][c], Y[r][c], Xr[r][c], Yr[r][c]);
      }
    }
  }
}

// ---- mesh spacing and steps ----------------------------------------------------------------------------

MeanSpacing MeanStationDistances(int n, const double* xr, const double* yr) {
  double sumH = 0, sumV = 0;
  int countH = 0, countV = 0;
  for (int i = 1; i <= n; ++i) {
    // -1 marks that no neighbour has been found yet; real distances are not negative.
    double bestH = -1, bestV = -1;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = xr[j] - xr[i], dy = yr[j] - yr[i];
      const double d = std::sqrt(dx * dx + dy * dy);
      // Splits the surroundings along the diagonals: a station at (3, 100) counts as above, one at
      // (100, 3) as right, and an exact diagonal as right. Stations below or to the left are
      // passed over.
      if (std::fabs(dy) > std::fabs(dx)) {
        if (dy > 0 && (bestV < 0 || d < bestV)) bestV = d;
      } else if (dx > 0 && (bestH < 0 || d < bestH)) {
        bestH = d;
      }
    }
    if (bestH >= 0) {
      sumH += bestH;
      ++countH;
    }
    if (bestV >= 0) {
      sumV += bestV;
      ++countV;
    }
  }
  MeanSpacing s;
  // Stations without a neighbour on that side, such as the top row for the vertical, do not enter
  // the mean. If none has one, kNoSpacing remains.
  if (countH > 0) s.horizontal = sumH / countH;
  if (countV > 0) s.vertical = sumV / countV;
  return s;
}

int FindStationInRectangle(int n, const double* xr, const double* yr, double x0, double y0, double xmin,
                           double xmax, double ymin, double ymax) {
  // The bounds are strict, so a window whose lower limit is not below its upper one finds nothing.
  for (int i = 1; i <= n; ++i)
    if (x0 + xmin < xr[i] && xr[i] < x0 + xmax && y0 + ymin < yr[i] && yr[i] < y0 + ymax) return i;
  return 0;
}

int MeshStep(int n, const double* xr, const double* yr, const MeanSpacing& s, int from, MeshDirection d) {
  if (from == 0) return 0;
  // An unknown spacing is negative and turns the window limits round. With H = -9999, Right would
  // search from about -7499 to -12499, which no station satisfies. Each direction uses both H and
  // V, so one unknown spacing stops every step.
  const double H = s.horizontal, V = s.vertical;
  // With H = V = 100, a step to the right looks for a station 75 to 125 to the right and at most
  // 25 above or below.
  const double near = kMeshTolerance, lo = 1 - kMeshTolerance, hi = 1 + kMeshTolerance;
  const double x0 = xr[from], y0 = yr[from];
  switch (d) {
    case MeshDirection::Left: return FindStationInRectangle(n, xr, yr, x0, y0, -hi * H, -lo * H, -near * V, near * V);
    case MeshDirection::Right: return FindStationInRectangle(n, xr, yr, x0, y0, lo * H, hi * H, -near * V, near * V);
    case MeshDirection::Down: return FindStationInRectangle(n, xr, yr, x0, y0, -near * H, near * H, -hi * V, -lo * V);
    case MeshDirection::Up: return FindStationInRectangle(n, xr, yr, x0, y0, -near * H, near * H, lo * V, hi * V);
  }
  return 0;
}

int AnyNonZero(const int32_t* a, int n) {
  for (int i = 1; i <= n; ++i)
    if (a[i] != 0) return 1;
  return 0;
}

// ---- bilinear look-up stations -------------------------------------------------------------------------

void LookupGrid::Allocate(long firstRow, long lastRow, int32_t ncols) {
  firstRow_ = firstRow;
  lastRow_ = lastRow;
  ncols_ = ncols;
  // An empty row range gives 0 rows; the plain difference could turn negative and become huge as
  // size_t.
  const long rows = lastRow >= firstRow ? lastRow - firstRow + 1 : 0;
  // Four numbers per cell, with an unused column 0 so that columns count from 1. Zero means that
  // all corners are absent.
  data_.assign(4 * size_t(rows) * size_t(ncols + 1), 0);
}

// out must already be allocated for the rows of the domain and the columns in rowExtents. Threads
// share it without locks because each one writes only the cells of its own rows.
void ChooseLookupStations(const StationFileView& first, const MeanSpacing& s, const CellDomain& domain,
                          const double* const* x, const double* const* y, LookupGrid& out) {
  const int n = first.n;
  const double* xr = first.xr;
  const double* yr = first.yr;
  using D = MeshDirection;
  const int team = parallel::ExtentTeam(domain.firstRow, domain.lastRow, domain.rowExtents);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (long r = domain.firstRow; r <= domain.lastRow; ++r) {
    const RowExtent e = domain.rowExtents[r];
    for (int c = e.first; c <= e.last; ++c) {
      int32_t* k = out.Corners(r, c);
      // Cleared before the tests, so a cell that is skipped holds no corners from an earlier call.
      k[0] = k[1] = k[2] = k[3] = 0;
      if (!(domain.zone[r][c] > domain.nodata)) continue;
      if (domain.regions && domain.regions[r][c] != domain.processNumber) continue;
      // Nearest station in rotated coordinates; the earlier one on equal distance.
      int nearest = 0;
      double best = 0;
      for (int i = 1; i <= n; ++i) {
        const double dx = xr[i] - x[r][c], dy = yr[i] - y[r][c];
        const double d = dx * dx + dy * dy;
        if (nearest == 0 || d < best) {
          nearest = i;
          best = d;
        }
      }
      if (nearest == 0) continue;
      const double dx = xr[nearest] - x[r][c], dy = yr[nearest] - y[r][c];
      int c1, c2, c3, c4;
      auto step = [&](int from, D d) { return MeshStep(n, xr, yr, s, from, d); };
      // The side on which the nearest station lies decides which corner it is, and the others are
      // reached by steps. For a cell at (40, 30) among stations at 0 and 100 on both axes, the
      // nearest is (0, 0), so dx and dy are negative and it is corner 3; up gives (0, 100), then
      // right (100, 100) and (100, 0). A difference of exactly 0 counts as left or below.
      if (dx > 0 && dy > 0) {
        c1 = nearest;
        c2 = step(c1, D::Left);
        // Corner 3 is reached through corner 2, so a gap at 2 leaves 3 absent as well, while 4 is
        // still sought from 1.
        c3 = step(c2, D::Down);
        c4 = step(c1, D::Down);
      } else if (dx > 0) {
        c4 = nearest;
        c3 = step(c4, D::Left);
        c2 = step(c3, D::Up);
        c1 = step(c4, D::Up);
      } else if (dy > 0) {
        c2 = nearest;
        c3 = step(c2, D::Down);
        c4 = step(c3, D::Right);
        c1 = step(c2, D::Right);
      } else {
        c3 = nearest;
        c2 = step(c3, D::Up);
        c1 = step(c2, D::Right);
        c4 = step(c3, D::Right);
      }
      k[0] = c1;
      k[1] = c2;
      k[2] = c3;
      k[3] = c4;
    }
  }
}

// ---- spline station mesh -------------------------------------------------------------------------------

void MeshMatrix::Resize(int rows, int cols) {
  data_.assign(size_t(rows + 1) * size_t(cols + 1), 0.0);
  rowTable_.assign(size_t(rows + 1), nullptr);
  // The row pointers refer to data_ and must be set again after each assign, which may move the
  // storage. Pointers taken from Rows() earlier are void then.
  for (int r = 0; r <= rows; ++r) rowTable_[r] = data_.data() + size_t(r) * size_t(cols + 1);
}

void StationMesh::LoadValues(const double* v) {
  // Needs a mesh filled by BuildStationMesh. v must number its stations like the file the mesh was
  // built from, since values are fetched by station number.
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) values.At(r, c) = v[StationAt(r, c)];
}

KernelStatus BuildStationMesh(const StationFileView& first, const MeanSpacing& s, StationMesh& mesh) {
  const int n = first.n;
  const double* xr = first.xr;
  const double* yr = first.yr;
  std::vector<int32_t> unassigned(size_t(n) + 1, 1);
  unassigned[0] = 0;
  std::vector<std::deque<int>> columns;
  // Each pass assigns at least its starting station, so the loop ends. Starting from the leftmost
  // one left over also puts the columns in order from left to right.
  while (AnyNonZero(unassigned.data(), n)) {
    // The leftmost unassigned station starts a column, which grows downwards, then upwards.
    int start = 0;
    for (int i = 1; i <= n; ++i)
      if (unassigned[i] && (start == 0 || xr[i] < xr[start])) start = i;
    std::deque<int> column{start};
    unassigned[start] = 0;
    // The test for 0 comes before the flag look-up, as 0 is no station. The flag stops the walk at
    // a station already placed, so none is used twice.
    for (int k = MeshStep(n, xr, yr, s, start, MeshDirection::Down); k != 0 && unassigned[k];
         k = MeshStep(n, xr, yr, s, k, MeshDirection::Down)) {
      column.push_back(k);
      unassigned[k] = 0;
    }
    for (int k = MeshStep(n, xr, yr, s, start, MeshDirection::Up); k != 0 && unassigned[k];
         k = MeshStep(n, xr, yr, s, k, MeshDirection::Up)) {
      // Added at the front, so the column runs from top to bottom whichever of its stations was
      // the start.
      column.push_front(k);
      unassigned[k] = 0;
    }
    columns.push_back(std::move(column));
  }
  // Tested before mesh is written, so a failure leaves it unchanged. Columns of 4, 4 and 3
  // stations end here with code 70.
  for (const auto& column : columns)
    if (column.size() != columns.front().size()) return Fail(70, kMsgIrregularMesh);

  mesh.rows = columns.empty() ? 0 : int(columns.front().size());
  mesh.cols = int(columns.size());
  mesh.station.assign(size_t(mesh.rows + 1) * size_t(mesh.cols + 1), 0);
  mesh.x.Resize(mesh.rows, mesh.cols);
  mesh.y.Resize(mesh.rows, mesh.cols);
  mesh.values.Resize(mesh.rows, mesh.cols);
  mesh.secondDerivatives.Resize(mesh.rows, mesh.cols);
  for (int c = 1; c <= mesh.cols; ++c) {
    for (int r = 1; r <= mesh.rows; ++r) {
      // The mesh counts from 1, the column lists from 0.
      const int i = columns[c - 1][r - 1];
      mesh.station[size_t(r) * size_t(mesh.cols + 1) + size_t(c)] = i;
      mesh.x.At(r, c) = xr[i];
      mesh.y.At(r, c) = yr[i];
    }
  }
  return {};
}

// ---- scenarios -----------------------------------------------------------------------------------------

double ScenarioDayValue(const double monthly[13], int64_t day, int64_t month, const int32_t monthLength[13]) {
  // Brings any month number into 1 to 12, also for negative ones: 0 becomes 12 and 13 becomes 1.
  const int m = int(((month - 1) % 12 + 12) % 12) + 1;
  const int prev = m == 1 ? 12 : m - 1;
  const int next = m == 12 ? 1 : m + 1;
  const double d = double(day);
  // Up to day 15 the value lies between the previous month and this one, later between this one
  // and the next; the two weights add up to 1. On day 1 after a month of 31 days, this month
  // weighs 16/31 and the previous one 15/31.
  if (day <= 15) {
    const double dp = monthLength[prev];
    return monthly[m] * (d + dp - 16) / dp + monthly[prev] * (16 - d) / dp;
  }
  const double dm = monthLength[m];
  return monthly[next] * (d - 15) / dm + monthly[m] * (dm + 15 - d) / dm;
}

double NearestScenarioValue(const ScenarioPoint* points, int count, double x, double y) {
  double bound = 1e15, value = 0;
  for (int i = 0; i < count; ++i) {
    const double dx = points[i].x - x, dy = points[i].y - y;
    const double d = dx * dx + dy * dy;
    // Each accepted point lowers the bound for those that follow. Only today is returned, so it
    // must have been set for the current day in every point beforehand.
    if (d <= bound) {
      bound = d;
      value = points[i].today;
    }
  }
  return value;
}

}  // namespace meteo
