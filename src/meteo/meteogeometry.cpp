// Station geometry of a meteorological input, prepared once at construction on the main thread: the
// anisotropy (a rotation of stations and cells about the grid's lower-left corner), the orientation and
// spacing of a station mesh, the four mesh stations around every cell (bilinear methods) and the station
// mesh with its spline surface (spline methods). The geometry itself is computed by the station kernels;
// this object registers grids, writes the messages and throws the codes.
#include <cmath>
#include <cstdint>

#include "framework/diaglog.h"
#include "meteo/meteoint.h"

namespace {
bool IsMeshMethod(int m) { return m >= meteointerpol::kBilinear && m <= meteointerpol::kSplineGradientsResiduals; }
}  // namespace

meteo::GridGeometry meteointerpol::Geometry() const {
  meteo::GridGeometry g;
  g.ncols = ncols;
  g.nrows = nrows;
  g.xllcorner = xllcorner;
  g.yllcorner = yllcorner;
  g.cellsize = cellsize;
  g.nodata = nodata;
  return g;
}

meteo::StationFileView meteointerpol::StationView(int k) const {
  const meteo::StationFile& f = stations[k];
  meteo::StationFileView v;
  v.n = int(f.n);
  v.z = f.altitude.data();
  v.x = f.x.data();
  v.y = f.y.data();
  v.xr = f.xRot.data();
  v.yr = f.yRot.data();
  v.v = f.values.data();
  v.allEqual = f.allEqual != 0;
  return v;
}

void meteointerpol::PrepareStationGeometry() {
  if (IsMeshMethod(method)) DetectMeshOrientation();
  anisotropySlope *= meteo::kDegreesToRadians;
  MakeRotatedCoordinateGrids();
  SetUpAnisotropy();
  MeanStationDistances();
  if (method == kBilinear || method == kBilinearGradientsResiduals) ChooseLookupStations(stationFileCount);
  if (method == kSpline || method == kSplineGradientsResiduals) BuildStationMesh();
}

void meteointerpol::RotatePoint(double x, double y, double& xr, double& yr) const {
  meteo::RotatePoint(xllcorner, yllcorner, anisotropySlope, x, y, xr, yr);
}

void meteointerpol::DetectMeshOrientation() {
  const meteo::StationFile& f = stations[0];
  const meteo::MeshOrientation o = meteo::DetectMeshOrientation(int(f.n), f.x.data(), f.y.data());
  anisotropySlope = o.slopeDegrees;
  anisotropyRatio = o.ratio;
}

void meteointerpol::MakeRotatedCoordinateGrids() {
  if (!(anisotropyRatio < 1)) return;
  const int first = FreeGridIndex();
  if (first >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no more free grids in memeory, (max. ", kRegistryFull, ")!");
  const long r0 = firstRowOfProcess, r1 = lastRowOfProcess;
  rotatedX = matrix(r0, r1, 1, ncols, nrows);
  rotatedY = matrix(r0, r1, 1, ncols, nrows);
  meteo::MakeRotatedCoordinates(Geometry(), r0, r1, coordX, coordY, anisotropySlope, rotatedX, rotatedY);
  const FormedGridName xName = grids::InputGridName(grids::kCoordXRot, name),
                       yName = grids::InputGridName(grids::kCoordYRot, name);
  RegisterGrid(first, xName.c_str(), rotatedX, nullptr, 1, xName, 0, r0, r1);
  rotatedXIndex = first;
  // The next entry, unless another grid holds it already.
  const int second = FreeGridIndex();
  RegisterGrid(second, yName.c_str(), rotatedY, nullptr, 1, yName, 0, r0, r1);
  rotatedYIndex = second;
  interpX = rotatedX;
  interpY = rotatedY;
}

void meteointerpol::SetUpAnisotropy() {
  // Saturated: a weight of 1e12 is a number the control file may hold, its code no int32 (nan the largest).
  const double code = std::floor(1000.0 * idwWeight);
  idwWeightCode = !(code < double(INT32_MAX)) ? INT32_MAX : code < double(INT32_MIN) ? INT32_MIN : int32_t(code);
  for (int k = 0; k < stationFileCount; ++k) {
    meteo::StationFile& f = stations[k];
    const meteo::KernelStatus s = meteo::SetUpAnisotropy(Geometry(), anisotropySlope, anisotropyRatio, int(f.n),
                                                         f.x.data(), f.y.data(), f.xRot.data(), f.yRot.data());
    if (!s.ok()) ThrowFatal(log, s.code, s.message);
    for (int64_t i = 1; i <= f.n; ++i) f.distance[i] = std::hypot(f.x[i] - xllcorner, f.y[i] - yllcorner);
  }
}

void meteointerpol::MeanStationDistances() {
  *log << meteo::kMsgMeanDistances << "[end-entry]";
  const meteo::StationFile& f = stations[0];
  spacing = meteo::MeanStationDistances(int(f.n), f.xRot.data(), f.yRot.data());
  *log << meteo::kMsgAvgHorizontal << spacing.horizontal << meteo::kMsgMetres << "[end-entry]";
  *log << meteo::kMsgAvgVertical << spacing.vertical << meteo::kMsgMetres << "[end-entry]";
}

int meteointerpol::FindStationInRectangle(double x0, double y0, double xmin, double xmax, double ymin, double ymax) {
  const meteo::StationFile& f = stations[0];
  return meteo::FindStationInRectangle(int(f.n), f.xRot.data(), f.yRot.data(), x0, y0, xmin, xmax, ymin, ymax);
}

int meteointerpol::AnyNonZero(const int32_t* array, int64_t n) { return meteo::AnyNonZero(array, int(n)); }

void meteointerpol::ChooseLookupStations(int /*fileCount*/) {
  *log << meteo::kMsgChoosingLookup;
  if (!mpiRegions)
    if (const int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
  // Lookup stations are chosen for every cell of the process, response-unit master or not.
  meteo::CellDomain domain = StepDomain();
  domain.masterUnits = nullptr;
  lookup.Allocate(firstRowOfProcess, lastRowOfProcess, ncols);
  meteo::ChooseLookupStations(StationView(0), spacing, domain, interpX, interpY, lookup);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) *log << ".";
  *log << "[end-entry]";
}

void meteointerpol::BuildStationMesh() {
  const meteo::KernelStatus s = meteo::BuildStationMesh(StationView(0), spacing, mesh);
  if (!s.ok()) ThrowFatal(log, s.code, s.message);
  if (method == kSplineGradientsResiduals)
    secondResultGrid = matrix(firstRowOfProcess, lastRowOfProcess, 1, ncols, nrows);
  meteo::MeshSplineSetup setup;
  setup.mesh = &mesh;
  setup.cellX = interpX;
  setup.cellY = interpY;
  setup.zone = zoneGrid;
  setup.geometry = Geometry();
  setup.spacing = spacing;
  setup.slope = anisotropySlope;
  splineSurface = std::make_unique<meteo::MeshSplineSurface>(setup);
  // The spline object is built now, so that a mesh it cannot take ends the construction.
  splineSurface->Splines();
}
