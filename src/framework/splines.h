// Cubic-spline interpolation of values known at the nodes of a station mesh (n mesh rows from north to
// south, m mesh columns from west to east, each node with its own coordinates) onto the cells of the model
// grid: natural cubic splines first along every mesh column, then along lines of constant y across the
// columns. The work is done on an internal raster of square nodes (step = cell size / divisor); only the
// raster nodes that some model cell maps to are evaluated, and then copied to the cells.
#pragma once

#include <cstdint>

#include "framework/memhandl.h"

class DiagnosticsLog;

class TSplines : public memory_handling {
public:
  // meshX/meshY: n x m matrices of node coordinates ([1..n][1..m], row 1 northernmost); cellX/cellY: the
  // cell coordinates in the frame of the mesh ([1..gridRows][1..gridCols]); mask: a grid whose cells at or
  // below fill + 0.01 take no part, or null. (x0, y0) is mesh node (n, 1); dx, dy the mesh spacings; a value
  // at or below missing + 0.01 is missing; (cx, cy) the centre the angle (radians) turns about. None of the
  // matrices is owned and all must outlive the object unchanged. `log` receives allocation failures.
  TSplines(double** meshX, double** meshY, double** cellX, double** cellY, long n, double x0, double y0,
           double dx, double dy, double missing, double cx, double cy, double cellSize, long m, long gridRows,
           long gridCols, double fill, double angle, double divisor, int32_t extension, double** mask,
           DiagnosticsLog* log = nullptr);
  ~TSplines();
  TSplines(const TSplines&) = delete;
  TSplines& operator=(const TSplines&) = delete;

  // Turns (x, y) about (cx, cy) by minus the angle.
  virtual void RotatePoint(double& x, double& y);
  // Second derivatives y2[lo..hi] of the cubic spline through (x[i], y[i]), i = lo..hi; an end derivative
  // above 9.9e29 gives a natural end. The abscissae may decrease.
  virtual void SplineSetup(const double* x, const double* y, long lo, long hi, double* y2, double yp1,
                           double ypn);
  // Spline value at x from the nodes 1..n (entries 0 and n + 1 must exist); klo is the bracket to start the
  // search from and is updated. Missing nodes around x or x outside the nodes give `fill`. Two equal
  // bracketing abscissae write the console message and throw 82.
  virtual void Evaluate(const double* xa, double* ya, long& klo, long& khi, double* y2, double x,
                        double missing, double fill, long n, double& result);
  // Second derivatives of the column splines of this step's node values (both n x m, mesh layout).
  virtual void PrepareColumns(double** values, double** y2);
  // Writes every cell of `target` from the node values and the second derivatives of PrepareColumns.
  virtual void InterpolateGrid(double** values, double** y2, double** target);
  virtual void ComputeRasterWindow();
  virtual void RasterToGrid(double** target);
  virtual void MarkRasterNodes();

  // The raster and its window, for callers that want to know what is computed.
  long RasterRows() const { return G_; }
  long RasterColumns() const { return K_; }
  double RasterStep() const { return s_; }
  long WindowFirstRow() const { return firstRow_; }
  long WindowLastRow() const { return lastRow_; }
  long WindowFirstColumn() const { return firstCol_; }
  long WindowLastColumn() const { return lastCol_; }
  // x at which the row splines are evaluated for raster column C: the middle of the cells it stands for.
  double RasterColumnX(long C) const { return xmin_ + (double(C) - 0.5) * s_; }
  // y of raster row R.
  double RasterRowY(long R) const { return ymin_ + double(G_ - R) * s_; }

private:
  // Per-thread work space of the interpolation passes, so the parallel loops allocate nothing.
  struct Work {
    double* xa;  // column pass: abscissae, positions 0..n+1
    double* ya;
    double* y2;
    double* rowY2;  // row pass: second derivatives, 0..m+1
    double* u;      // decomposition work of the spline set-up
  };
  // The first equal-abscissae fault of a pass, in serial order, reported after the parallel loop.
  struct Fault {
    long order = -1;
    double xlo = 0, xhi = 0;
    long klo = 0, khi = 0;
  };

  // Threads of a parallel pass over `cells` raster cells: as many as the cells pay for, never more than have
  // work space.
  int Team(long cells) const;
  bool TakesPart(long row, long col) const;
  bool RasterNode(double x, double y, long& R, long& C) const;
  bool InWindow(long R, long C) const {
    return R >= firstRow_ && R <= lastRow_ && C >= firstCol_ && C <= lastCol_;
  }
  uint16_t& Flag(long R, long C) {
    return flags_[(R - firstRow_ + 1) * flagStride_ + (C - firstCol_ + 1)];
  }
  // Evaluate without throwing: false (and the bracket in klo/khi) on equal abscissae.
  bool SplineValue(const double* xa, double* ya, long& klo, long& khi, double* y2, double x, double missing,
                   double fill, long n, double& result) const;
  static void SplineKernel(const double* x, const double* y, long lo, long hi, double* y2, double yp1,
                           double ypn, double* u);
  [[noreturn]] static void EqualAbscissae(double xlo, long klo, double xhi, long khi);
  void ColumnPass(double** values, double** y2);
  void RowPass();

  // mesh and cells (not owned)
  double** meshX_;
  double** meshY_;
  double** cellX_;
  double** cellY_;
  double** mask_;
  long n_, m_, gridRows_, gridCols_;
  double x0_, y0_, dx_, dy_, missing_, cx_, cy_, cellSize_, fill_, angle_, divisor_;
  int32_t extension_;
  // raster
  double xmin_ = 0, xmax_ = 0, ymin_ = 0, ymax_ = 0, s_ = 1;
  long G_ = 0, K_ = 0;
  // window of the raster that the cells need
  long firstRow_ = 0, lastRow_ = -1, firstCol_ = 0, lastCol_ = -1;
  long windowRows_ = 1, windowCols_ = 1;  // allocated extents of the window matrices
  double** window_ = nullptr;
  uint16_t* flags_ = nullptr;
  long flagStride_ = 0;
  // column-pass results [raster row][mesh column], rows 1..G+2, columns 0..m+2
  double** colValue_ = nullptr;
  double** colX_ = nullptr;
  double** colY_ = nullptr;
  // serial work arrays (PrepareColumns and the public SplineSetup)
  double* prepX_ = nullptr;
  double* prepY_ = nullptr;
  double* prepY2_ = nullptr;
  double* prepU_ = nullptr;
  long workLength_ = 0;
  Work* work_ = nullptr;
  int workCount_ = 0;
  double cosA_ = 1, sinA_ = 0, x0r_ = 0, y0r_ = 0;
};
