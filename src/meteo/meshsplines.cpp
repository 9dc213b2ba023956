/*
 * Fills a model grid with spline values from a station mesh. Each fill first loads the step's
 * station values into the mesh, then fetches the spline object, which is built at the first
 * request and kept for later fills.
 */
#include "meteo/meshsplines.h"

namespace meteo {

TSplines& MeshSplineSurface::Splines() {
  if (!splines_) {
    const MeshSplineSetup& s = setup_;
    StationMesh& mesh = *s.mesh;
    const GridGeometry& g = s.geometry;
    // The spline object only reads the coordinate grids; it takes them as plain row tables.
    auto rows = [](const double* const* p) { return const_cast<double**>(p); };
    splines_ = std::make_unique<TSplines>(mesh.x.Rows(), mesh.y.Rows(), rows(s.cellX), rows(s.cellY), mesh.rows,
                                          mesh.x.At(mesh.rows, 1), mesh.y.At(mesh.rows, 1), s.spacing.horizontal,
                                          s.spacing.vertical, -9999.0, g.xllcorner, g.yllcorner, g.cellsize,
                                          mesh.cols, g.nrows, g.ncols, g.nodata, s.slope, 1.0, 0, rows(s.zone));
  }
  return *splines_;
}

KernelStatus FillGridFromMeshSplines(MeshSplineSurface& surface, const double* v, double** target) {
  StationMesh& mesh = *surface.Setup().mesh;
  mesh.LoadValues(v);
  TSplines& splines = surface.Splines();
  // The column pass works on the values just loaded and the grid pass on its second derivatives,
  // so this order is fixed and both run at every fill.
  splines.PrepareColumns(mesh.values.Rows(), mesh.secondDerivatives.Rows());
  splines.InterpolateGrid(mesh.values.Rows(), mesh.secondDerivatives.Rows(), target);
  return {};
}

}  // namespace meteo
