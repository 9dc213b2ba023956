#include "framework/splines.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

#include "framework/diaglog.h"
#include "framework/parallel.h"

namespace {

// Below every abscissa: the bracket search may step down to entry 0 and must be able to climb back up
// whatever sign the coordinates have.
constexpr double kBelowAll = std::numeric_limits<double>::lowest();
// Truncation toward zero is only taken of values that fit a long comfortably; farther points lie off
// every raster anyway.
constexpr double kFarAway = 1e15;

}  // namespace

TSplines::TSplines(double** meshX, double** meshY, double** cellX, double** cellY, long n, double x0, double y0,
                   double dx, double dy, double missing, double cx, double cy, double cellSize, long m,
                   long gridRows, long gridCols, double fill, double angle, double divisor, int32_t extension,
                   double** mask, DiagnosticsLog* diagLog)
    : meshX_(meshX), meshY_(meshY), cellX_(cellX), cellY_(cellY), mask_(mask), n_(n), m_(m),
      gridRows_(gridRows), gridCols_(gridCols), x0_(x0), y0_(y0), dx_(dx), dy_(dy), missing_(missing), cx_(cx),
      cy_(cy), cellSize_(cellSize), fill_(fill), angle_(angle), divisor_(divisor), extension_(extension) {
  log = diagLog;
  if (n_ < 1 || m_ < 1)
    ThrowFatal(log, 82, "FATAL: the station mesh for spline interpolation is empty (", n_, " rows, ", m_,
               " columns)");
  // The raster spans the mesh: west to the first column, east to the last, south to the last row, north to
  // the first row, and always the reference node.
  xmin_ = xmax_ = x0;
  ymin_ = ymax_ = y0;
  for (long i = 1; i <= n_; ++i) {
    xmin_ = std::min(xmin_, meshX_[i][1]);
    xmax_ = std::max(xmax_, meshX_[i][m_]);
  }
  for (long j = 1; j <= m_; ++j) {
    ymin_ = std::min(ymin_, meshY_[n_][j]);
    ymax_ = std::max(ymax_, meshY_[1][j]);
  }
  s_ = cellSize_ / divisor_;
  const double rows = std::floor((ymax_ - ymin_) / s_ + 0.49999) + 1;
  const double cols = std::floor((xmax_ - xmin_) / s_ + 0.49999) + 1;
  // A raster that cannot be held (no positive step, or more nodes than any machine holds) is bad input.
  if (!(s_ > 0) || !(rows >= 1 && rows < 1e9) || !(cols >= 1 && cols < 1e9))
    ThrowFatal(log, 82, "FATAL: the spline raster of the station mesh cannot be built (raster step ", s_,
               ", ", rows, " rows, ", cols, " columns)");
  G_ = long(rows);
  K_ = long(cols);

  ComputeRasterWindow();
  windowRows_ = lastRow_ - firstRow_ + 3;
  windowCols_ = lastCol_ - firstCol_ + 3;
  window_ = matrix(1, windowRows_, 1, windowCols_, 0);
  flagStride_ = windowCols_;
  flags_ = static_cast<uint16_t*>(Allocate(size_t(windowRows_) * size_t(flagStride_) * sizeof(uint16_t), 8201));
  MarkRasterNodes();

  colValue_ = matrix(1, G_ + 2, 1, m_ + 2, 0);
  colX_ = matrix(1, G_ + 2, 1, m_ + 2, 0);
  colY_ = matrix(1, G_ + 2, 1, m_ + 2, 0);
  workLength_ = std::max(n_, m_) + 3;
  prepX_ = static_cast<double*>(Allocate(size_t(workLength_) * sizeof(double), 8202));
  prepY_ = static_cast<double*>(Allocate(size_t(workLength_) * sizeof(double), 8203));
  prepY2_ = static_cast<double*>(Allocate(size_t(workLength_) * sizeof(double), 8204));
  prepU_ = static_cast<double*>(Allocate(size_t(workLength_) * sizeof(double), 8205));
  // One work space per thread that a parallel pass may use; the passes never ask for more threads.
  workCount_ = std::max(1, omp_get_max_threads());
  work_ = static_cast<Work*>(Allocate(size_t(workCount_) * sizeof(Work), 8206));
  for (int t = 0; t < workCount_; ++t) {
    auto* block = static_cast<double*>(Allocate(5 * size_t(workLength_) * sizeof(double), 8207));
    work_[t] = Work{block, block + workLength_, block + 2 * workLength_, block + 3 * workLength_,
                    block + 4 * workLength_};
  }

  cosA_ = std::cos(angle_);
  sinA_ = std::sin(angle_);
  x0r_ = x0_;
  y0r_ = y0_;
  RotatePoint(x0r_, y0r_);
}

TSplines::~TSplines() {
  if (work_)
    for (int t = 0; t < workCount_; ++t) std::free(work_[t].xa);
  std::free(work_);
  std::free(prepX_);
  std::free(prepY_);
  std::free(prepY2_);
  std::free(prepU_);
  FreeMatrix(colValue_, 1, G_ + 2, 1, m_ + 2);
  FreeMatrix(colX_, 1, G_ + 2, 1, m_ + 2);
  FreeMatrix(colY_, 1, G_ + 2, 1, m_ + 2);
  FreeMatrix(window_, 1, windowRows_, 1, windowCols_);
  std::free(flags_);
}

void TSplines::RotatePoint(double& x, double& y) {
  const double ddx = x - cx_;
  const double ddy = y - cy_;
  double a;
  if (ddx == 0)
    a = ddy > 0 ? 1.570796326795 : -1.570796326795;
  else
    a = std::atan2(ddy, ddx);
  const double r = std::sqrt(ddx * ddx + ddy * ddy);
  x = cx_ + r * std::cos(a - angle_);
  y = cy_ + r * std::sin(a - angle_);
}

int TSplines::Team(long cells) const { return std::max(1, std::min(workCount_, parallel::Team(cells))); }

bool TSplines::TakesPart(long row, long col) const {
  const double limit = fill_ + 0.01;
  if (mask_ && !(mask_[row][col] > limit)) return false;
  return cellX_[row][col] > limit && cellY_[row][col] > limit;
}

// Raster rows sit exactly at y = ymin + (G - R) s and a cell goes to the nearest one; raster column C
// collects the cells with xmin + (C - 1) s <= x < xmin + C s.
bool TSplines::RasterNode(double x, double y, long& R, long& C) const {
  const double ty = (y - ymin_) / s_ + 0.4999;
  const double tx = (x - xmin_) / s_;
  if (!(std::fabs(ty) < kFarAway && std::fabs(tx) < kFarAway)) return false;
  R = G_ - long(ty);
  C = long(tx) + 1;
  return true;
}

void TSplines::ComputeRasterWindow() {
  long fr = G_, lr = 1, fc = K_, lc = 1;
  bool any = false;
  for (long r = 1; r <= gridRows_; ++r)
    for (long c = 1; c <= gridCols_; ++c) {
      long R, C;
      if (!TakesPart(r, c) || !RasterNode(cellX_[r][c], cellY_[r][c], R, C)) continue;
      // Columns west of the raster can only get the fill value; leaving them out keeps the window small.
      if (R < 1 || R > G_ || C < 1 || C > K_) continue;
      any = true;
      fr = std::min(fr, R);
      lr = std::max(lr, R);
      fc = std::min(fc, C);
      lc = std::max(lc, C);
    }
  if (!any) {  // no cell needs the raster: an empty window
    firstRow_ = firstCol_ = 1;
    lastRow_ = lastCol_ = 0;
    return;
  }
  // One node more on each side, inside the raster.
  if (fc > 1) --fc;
  if (lc < K_) ++lc;
  if (fr > 1) --fr;
  if (lr < G_) ++lr;
  firstRow_ = fr;
  lastRow_ = lr;
  firstCol_ = fc;
  lastCol_ = lc;
}

void TSplines::MarkRasterNodes() {
  for (long r = 1; r <= gridRows_; ++r)
    for (long c = 1; c <= gridCols_; ++c) {
      long R, C;
      if (TakesPart(r, c) && RasterNode(cellX_[r][c], cellY_[r][c], R, C) && InWindow(R, C)) Flag(R, C) = 1;
    }
}

void TSplines::SplineKernel(const double* x, const double* y, long lo, long hi, double* y2, double yp1,
                            double ypn, double* u) {
  if (hi <= lo) {  // a single point: a straight (constant) line
    if (hi == lo) y2[lo] = 0;
    return;
  }
  if (yp1 > 9.9e29) {
    y2[lo] = u[lo] = 0;
  } else {
    y2[lo] = -0.5;
    u[lo] = (3.0 / (x[lo + 1] - x[lo])) * ((y[lo + 1] - y[lo]) / (x[lo + 1] - x[lo]) - yp1);
  }
  // Forward sweep of the tridiagonal system for the second derivatives.
  for (long i = lo + 1; i <= hi - 1; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    const double p = sig * y2[i - 1] + 2.0;
    y2[i] = (sig - 1.0) / p;
    u[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    u[i] = (6.0 * u[i] / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }
  double qn, un;
  if (ypn > 9.9e29) {
    qn = un = 0;
  } else {
    qn = 0.5;
    un = (3.0 / (x[hi] - x[hi - 1])) * (ypn - (y[hi] - y[hi - 1]) / (x[hi] - x[hi - 1]));
  }
  y2[hi] = (un - qn * u[hi - 1]) / (qn * y2[hi - 1] + 1.0);
  for (long k = hi - 1; k >= lo; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

void TSplines::SplineSetup(const double* x, const double* y, long lo, long hi, double* y2, double yp1,
                           double ypn) {
  if (hi < workLength_) {
    SplineKernel(x, y, lo, hi, y2, yp1, ypn, prepU_);
  } else {
    std::vector<double> u(size_t(hi) + 1);
    SplineKernel(x, y, lo, hi, y2, yp1, ypn, u.data());
  }
}

bool TSplines::SplineValue(const double* xa, double* ya, long& klo, long& khi, double* y2, double x,
                           double missing, double fill, long n, double& result) const {
  klo = std::clamp(klo, 0L, std::max(n, 0L));
  // From the previous bracket: down while the node lies above x, then up while the next one does not.
  while (klo > 0 && xa[klo] > x) --klo;
  while (xa[klo] <= x && klo < n && xa[klo + 1] <= x) ++klo;
  khi = klo + 1;
  while (khi <= n && x > xa[khi]) ++khi;

  const double limit = missing + 0.01;
  bool borrowed = false;
  if (extension_ > 0 && klo >= 0 && khi <= n + 1 && (ya[khi] <= limit || y2[khi] <= limit)) {
    // Continue the last valid node flat into a missing neighbour for this evaluation; the neighbour is
    // left marked missing.
    ya[khi] = ya[klo];
    y2[khi] = y2[klo];
    borrowed = true;
  }
  bool ok = true;
  if (klo < 1 || khi > n + 1 || klo > n || khi < 2 || ya[klo] <= limit || ya[khi] <= limit || y2[klo] <= limit ||
      y2[khi] <= limit) {
    result = fill;
  } else {
    const double h = xa[khi] - xa[klo];
    if (h == 0) {
      ok = false;
    } else {
      const double A = (xa[khi] - x) / h;
      const double B = (x - xa[klo]) / h;
      result = A * ya[klo] + B * ya[khi] + ((A * A * A - A) * y2[klo] + (B * B * B - B) * y2[khi]) * (h * h) / 6.0;
    }
  }
  if (borrowed) {
    ya[khi] = missing;
    y2[khi] = missing;
  }
  return ok;
}

void TSplines::EqualAbscissae(double xlo, long klo, double xhi, long khi) {
  std::cout << "The two input coordinates " << xlo << " (index " << klo << ") \n"
            << "and " << xhi << " (index " << khi << ") for the 1-D-Splineevaluation are the same!" << std::endl;
  throw 82;
}

void TSplines::Evaluate(const double* xa, double* ya, long& klo, long& khi, double* y2, double x, double missing,
                        double fill, long n, double& result) {
  if (!SplineValue(xa, ya, klo, khi, y2, x, missing, fill, n, result)) EqualAbscissae(xa[klo], klo, xa[khi], khi);
}

void TSplines::PrepareColumns(double** values, double** y2) {
  const double limit = missing_ + 0.01;
  for (long j = 1; j <= m_; ++j) {
    for (long i = 1; i <= n_; ++i) {
      prepX_[i] = meshY_[i][j];
      prepY_[i] = values[i][j];
      if (values[i][j] <= limit) y2[i][j] = fill_;
    }
    // Each run of consecutive valid rows is a spline of its own; a gap separates them.
    for (long i = 1; i <= n_;) {
      if (values[i][j] <= limit) {
        ++i;
        continue;
      }
      const long lo = i;
      while (i + 1 <= n_ && values[i + 1][j] > limit) ++i;
      const long hi = i;
      long top = hi;
      if (extension_ > 0) {  // one more node a mesh spacing beyond the run's southern end
        top = hi + 1;
        prepX_[top] = meshY_[hi][j] - dy_;
        prepY_[top] = values[hi][j];
      }
      SplineKernel(prepX_, prepY_, lo, top, prepY2_, 1e30, 1e30, prepU_);
      for (long k = lo; k <= hi; ++k) y2[k][j] = prepY2_[k];
      if (top > hi && top <= n_) y2[top][j] = prepY2_[top];
      i = hi + 1;
    }
  }
}

void TSplines::ColumnPass(double** values, double** y2m) {
  const long n = n_;
  const double e = extension_ > 0 ? 1.0 : 0.0;
  const double limit = missing_ + 0.01;
  Fault fault;
#pragma omp parallel for schedule(dynamic, 1) num_threads(Team(m_ * (lastRow_ - firstRow_ + 1)))
  for (long d = 1; d <= m_; ++d) {
    const Work& w = work_[omp_get_thread_num()];
    double* xa = w.xa;
    double* ya = w.ya;
    double* y2 = w.y2;
    // Positions in increasing y: position k is mesh row n + 1 - k.
    xa[0] = kBelowAll;
    ya[0] = y2[0] = fill_;
    for (long k = 1; k <= n; ++k) {
      const long i = n + 1 - k;
      const double yy = meshY_[i][d];
      xa[k] = yy > missing_ ? yy : y0r_ + double(k - 1) * dy_;
      ya[k] = values[i][d];
      y2[k] = y2m[i][d];
    }
    if (extension_ > 0 && n >= 1 && ya[n] > limit) {
      xa[n + 1] = xa[n] + dy_;
      ya[n + 1] = values[1][d];
      y2[n + 1] = y2m[1][d];
    } else {
      xa[n + 1] = ya[n + 1] = y2[n + 1] = fill_;
    }
    long klo = 1, khi = 1, i = 2;
    for (long r = firstRow_; r <= lastRow_; ++r) {
      const double y = ymin_ + (double(G_) + e - double(r)) * s_;
      colY_[r][d] = y;
      // Where the column crosses this raster row: linear between the mesh rows around y.
      if (n >= 2) {
        while (i < n && meshY_[i][d] > y) ++i;
        const double u = (y - meshY_[i - 1][d]) / (meshY_[i][d] - meshY_[i - 1][d]);
        colX_[r][d] = (1.0 - u) * meshX_[i - 1][d] + u * meshX_[i][d];
      } else {
        colX_[r][d] = meshX_[1][d];
      }
      if (!SplineValue(xa, ya, klo, khi, y2, y, missing_, fill_, n, colValue_[r][d])) {
        const long order = (d - 1) * (G_ + 2) + r;
#pragma omp critical
        if (fault.order < 0 || order < fault.order) fault = Fault{order, xa[klo], xa[khi], klo, khi};
        break;
      }
    }
  }
  if (fault.order >= 0) EqualAbscissae(fault.xlo, fault.klo, fault.xhi, fault.khi);
}

void TSplines::RowPass() {
  const long m = m_;
  const double limit = missing_ + 0.01;
  Fault fault;
#pragma omp parallel for schedule(dynamic, 1) num_threads(Team((lastRow_ - firstRow_ + 1) * (lastCol_ - firstCol_ + 1)))
  for (long b = firstRow_; b <= lastRow_; ++b) {
    const Work& w = work_[omp_get_thread_num()];
    double* xa = colX_[b];
    double* ya = colValue_[b];
    double* y2 = w.rowY2;
    double* u = w.u;
    xa[0] = kBelowAll;
    ya[0] = y2[0] = fill_;
    xa[m + 1] = y2[m + 1] = fill_;
    ya[m + 1] = fill_;
    for (long d = 1; d <= m;) {
      if (ya[d] <= limit) {
        y2[d] = fill_;
        ++d;
        continue;
      }
      const long lo = d;
      while (d + 1 <= m && ya[d + 1] > limit) ++d;
      const long hi = d;
      if (extension_ > 0 && hi == m) {  // one more node a mesh spacing east of the last column
        xa[m + 1] = x0r_ + double(hi) * dx_;
        ya[m + 1] = ya[m];
        SplineKernel(xa, ya, lo, m + 1, y2, 1e30, 1e30, u);
      } else {
        SplineKernel(xa, ya, lo, hi, y2, 1e30, 1e30, u);
      }
      d = hi + 1;
    }
    long klo = 1, khi = 1;
    double* out = window_[b - firstRow_ + 1];
    const uint16_t* flag = flags_ + (b - firstRow_ + 1) * flagStride_;
    for (long c = firstCol_; c <= lastCol_; ++c) {
      const long k = c - firstCol_ + 1;
      if (!flag[k]) continue;
      if (!SplineValue(xa, ya, klo, khi, y2, RasterColumnX(c), missing_, fill_, m, out[k])) {
        const long order = b;
#pragma omp critical
        if (fault.order < 0 || order < fault.order) fault = Fault{order, xa[klo], xa[khi], klo, khi};
        break;
      }
    }
  }
  if (fault.order >= 0) EqualAbscissae(fault.xlo, fault.klo, fault.xhi, fault.khi);
}

void TSplines::InterpolateGrid(double** values, double** y2, double** target) {
  ColumnPass(values, y2);
  RowPass();
  RasterToGrid(target);
}

void TSplines::RasterToGrid(double** target) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, gridRows_, gridCols_))
  for (long r = 1; r <= gridRows_; ++r) {
    double* out = target[r];
    for (long c = 1; c <= gridCols_; ++c) {
      long R, C;
      if (TakesPart(r, c) && RasterNode(cellX_[r][c], cellY_[r][c], R, C) && InWindow(R, C))
        out[c] = window_[R - firstRow_ + 1][C - firstCol_ + 1];
      else
        out[c] = fill_;
    }
  }
}
