// Spline surface of a station mesh over the model grid (interpolation methods 7 and 8): the stations,
// sorted into mesh rows and columns, carry the values of the step; cubic splines along the mesh columns
// and then across them give the value of every cell.
#pragma once

#include <memory>

#include "framework/splines.h"
#include "meteo/stations.h"

namespace meteo {

// What the spline surface of one input is built from; all grids and the mesh are owned by the
// interpolator and must stay valid and unchanged while the surface exists.
struct MeshSplineSetup {
  StationMesh* mesh = nullptr;
  const double* const* cellX = nullptr;  // interpolation coordinates of the cells (rotated with anisotropy)
  const double* const* cellY = nullptr;
  const double* const* zone = nullptr;   // cells at or below the model nodata get no value
  GridGeometry geometry;
  MeanSpacing spacing;                   // H between mesh columns, V between mesh rows, m
  double slope = 0;                      // mesh direction, radians
};

class MeshSplineSurface {
public:
  explicit MeshSplineSurface(const MeshSplineSetup& setup) : setup_(setup) {}
  const MeshSplineSetup& Setup() const { return setup_; }
  // The spline object, built at the first fill (its raster depends only on the mesh and the cells).
  TSplines& Splines();

private:
  MeshSplineSetup setup_;
  std::unique_ptr<TSplines> splines_;
};

// Fits the splines to the station values v[1..n] of one file (copied into the mesh by station number)
// and writes every cell of `target` (the model nodata where the splines give no value). Main thread only;
// equal abscissae in a mesh column or row end the run with the splines' own message and code 82.
KernelStatus FillGridFromMeshSplines(MeshSplineSurface& surface, const double* v, double** target);

}  // namespace meteo
