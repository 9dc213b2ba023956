// Small hand-made stations and grids for the interpolation kernels.
#pragma once

#include <cmath>
#include <vector>

#include "meteo/interpmethods.h"
#include "meteo/stations.h"

namespace meteotest {

constexpr double N = 9999;           // nodata of the station data
constexpr double kMissing = -10000;  // its missing marker

// A grid indexed [row][column] from 1 (row 0 and column 0 unused), like the model's grids.
struct TestGrid {
  int nrows = 0, ncols = 0;
  std::vector<double> data;
  std::vector<double*> rows;
  TestGrid(int r, int c, double fill = 0) : nrows(r), ncols(c), data(size_t(r + 1) * (c + 1), fill), rows(r + 1) {
    for (int i = 0; i <= r; ++i) rows[i] = data.data() + size_t(i) * (c + 1);
  }
  TestGrid(const TestGrid& o) : TestGrid(o.nrows, o.ncols) { data = o.data; }
  double** g() { return rows.data(); }
  double* operator[](int r) { return rows[r]; }
};

// One station file: arrays 1..n.
struct TestStations {
  std::vector<double> z{0}, x{0}, y{0}, xr{0}, yr{0}, v{0};
  int n() const { return int(x.size()) - 1; }
  void Add(double xx, double yy, double zz, double vv) {
    x.push_back(xx);
    y.push_back(yy);
    z.push_back(zz);
    xr.push_back(xx);
    yr.push_back(yy);
    v.push_back(vv);
  }
  meteo::StationFileView View(bool allEqual = false) const {
    meteo::StationFileView f;
    f.n = n();
    f.z = z.data();
    f.x = x.data();
    f.y = y.data();
    f.xr = xr.data();
    f.yr = yr.data();
    f.v = v.data();
    f.allEqual = allEqual;
    return f;
  }
};

// Model geometry with coordinate grids (here the lower-left cell corners): the kernels evaluate at the
// coordinates they are handed, which an input makes the centres of its cells.
struct TestModel {
  meteo::GridGeometry geo;
  TestGrid X, Y, zone, elevation;
  std::vector<RowExtent> extents;
  TestModel(int nrows, int ncols, double xll, double yll, double cs)
      : X(nrows, ncols), Y(nrows, ncols), zone(nrows, ncols, 1), elevation(nrows, ncols), extents(nrows + 1) {
    geo.nrows = nrows;
    geo.ncols = ncols;
    geo.xllcorner = xll;
    geo.yllcorner = yll;
    geo.cellsize = cs;
    for (int r = 1; r <= nrows; ++r) {
      extents[r] = RowExtent{1, ncols};
      for (int c = 1; c <= ncols; ++c) {
        X[r][c] = xll + (c - 1) * cs;
        Y[r][c] = yll + (nrows - r) * cs;
        elevation[r][c] = 300 + 40 * r + 15 * c;
      }
    }
  }
  meteo::CellDomain Domain() {
    meteo::CellDomain d;
    d.firstRow = 1;
    d.lastRow = geo.nrows;
    d.rowExtents = extents.data();
    d.zone = zone.g();
    return d;
  }
  meteo::CellGrids Cells() {
    meteo::CellGrids c;
    c.x = X.g();
    c.y = Y.g();
    c.X = X.g();
    c.Y = Y.g();
    c.elevation = elevation.g();
    return c;
  }
};

}  // namespace meteotest
