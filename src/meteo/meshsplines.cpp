#include "meteo/meshsplines.h"

namespace meteo {

// The station-mesh splines of the framework are not part of this build yet. Once they are, this is the
// only function to complete: create the spline object once (keep it in the surface), from
//   mesh x and y matrices (setup.mesh->x.Rows(), ->y.Rows()), the cell coordinate grids, mesh rows,
//   x and y of the lower-left mesh node (mesh->x.At(rows, 1), mesh->y.At(rows, 1)), spacing H and V,
//   missing threshold -9999.0, rotation centre (xllcorner, yllcorner), cellsize, mesh columns, nrows,
//   ncols, fill value = model nodata, slope, refinement divisor 1.0, extension flag 0 and the zone grid;
// then every step: mesh->LoadValues(v), fit the columns (values -> second derivatives) and fill target.
KernelStatus FillGridFromMeshSplines(MeshSplineSurface& surface, const double* v, double** target) {
  (void)target;
  if (surface.Setup().mesh) surface.Setup().mesh->LoadValues(v);
  return Fail(kSplinesUnavailableCode, kMsgSplinesUnavailable);
}

}  // namespace meteo
