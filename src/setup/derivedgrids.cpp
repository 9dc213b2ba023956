// Grids the set-up derives from the zone grid and the elevation model and publishes under fixed names:
// cell sizes and relative cell areas, cell coordinates, slope angle and aspect; also the fill of a
// nodata cell from its neighbours and the maximum of a registered grid.
#include <algorithm>
#include <cmath>

#include "framework/diaglog.h"
#include "setup/defltuzr.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951307855;

}  // namespace

std::string defaultini::DerivedFileName(const std::string& source, const char* suffix) {
  // Only a '.' of the file name itself starts an extension; one in a directory name does not.
  const size_t slash = source.rfind('/');
  const size_t dot = source.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string name = hasExtension ? source.substr(0, dot) : source;
  name += suffix;
  if (name.size() > kMaxLine) name.resize(kMaxLine);
  return name;
}

// ---------------------------------------------------------------- cell sizes

void defaultini::MakeCellSizeGrids() {
  double** zone = ZoneGridEntry().grid;
  const std::string& zoneFile = ZoneGridEntry().fileName;
  const double cs2 = cellsize * cellsize;

  cellSizeXIndex = SetupGridIndex(grids::kCellSizeX);
  cellSizeYIndex = SetupGridIndex(grids::kCellSizeY);
  relCellAreaIndex = SetupGridIndex(grids::kRelCellArea);
  cellSizeXGiven = cellSizeXIndex > 0;
  cellSizeYGiven = cellSizeYIndex > 0;
  relCellAreaGiven = relCellAreaIndex > 0;
  // One size alone cannot give the area of a cell, and the other size would have to be guessed.
  if (cellSizeXGiven != cellSizeYGiven && !relCellAreaGiven) {
    const int given = cellSizeXGiven ? cellSizeXIndex : cellSizeYIndex;
    ThrowFatal(log, 66, "FATAL: only ", cellSizeXGiven ? "CellSizeX" : "CellSizeY", " is given (from ",
               registry[given].fileName, "); the cell areas need ", cellSizeXGiven ? "CellSizeY" : "CellSizeX",
               " or RelCellArea as well\n");
  }

  // The grids made here take consecutive entries from the first free one on.
  int next = 0;
  auto create = [&](const char* suffix, RegistryGridName name, int& index) {
    if (next == 0) {
      next = FreeGridIndex();
      if (next >= kRegistryFull)
        ThrowFatal(log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull, ")");
    }
    index = next++;
    return RegisterSetupGrid(index, DerivedFileName(zoneFile, suffix), name);
  };
  double** csx = cellSizeXGiven ? registry[cellSizeXIndex].grid : create(".$csx", grids::kCellSizeX, cellSizeXIndex);
  double** csy = cellSizeYGiven ? registry[cellSizeYIndex].grid : create(".$csy", grids::kCellSizeY, cellSizeYIndex);
  double** rca =
      relCellAreaGiven ? registry[relCellAreaIndex].grid : create(".$rca", grids::kRelCellArea, relCellAreaIndex);
  *log << "Checking cell sizes for variable Cells..." << "[end-entry]";
  const bool nominal = !relCellAreaGiven && !cellSizeXGiven && !cellSizeYGiven;

  const std::string& fileX = registry[cellSizeXIndex].fileName;
  const std::string& fileY = registry[cellSizeYIndex].fileName;
  const std::string& fileA = registry[relCellAreaIndex].fileName;
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (zone[r][c] == nodata) {
        csx[r][c] = csy[r][c] = rca[r][c] = nodata;
        continue;
      }
      if (nominal) rca[r][c] = 1.0;
      if (cellSizeXGiven && csx[r][c] == 0.0)
        ThrowFatal(log, 66, "FATAL: cell size in x direction is zero at row ", r, ", column ", c, ",\nread from file ",
                   fileX, "\n");
      // Tested whenever it is given: a zero height would make the relative area 0 as well.
      if (cellSizeYGiven && csy[r][c] == 0.0)
        ThrowFatal(log, 66, "FATAL: cell size in y direction is zero at row ", r, ", column ", c, ",\nread from file ",
                   fileY);
      // A given relative area divides and takes roots below: it must be a positive area.
      if (relCellAreaGiven && !(rca[r][c] > 0.0))
        ThrowFatal(log, 66, "FATAL: relative cell area is not above zero at row ", r, ", column ", c,
                   ",\nread from file ", fileA, "\n");
      if (relCellAreaGiven && cellSizeXGiven && cellSizeYGiven) {
        const double product = csx[r][c] * csy[r][c] / cs2;
        // Only an excess of the given relative area over the cell sizes is refused.
        if (rca[r][c] - product > 0.00001)
          ThrowFatal(log, 66, "FATAL: Cell size Y (", csy[r][c], ", from ", fileY, ") times\ncell size X (", csx[r][c],
                     ", from ", fileX, ") \ndivided by the mean cell area is ", product,
                     " and differs from \nthe relative grid cell size ", rca[r][c], " (from ", fileA,
                     ") by more than 0.001%\n");
      } else if (cellSizeXGiven && cellSizeYGiven) {
        rca[r][c] = csx[r][c] * csy[r][c] / cs2;
      } else if (cellSizeXGiven) {
        csy[r][c] = rca[r][c] * cs2 / csx[r][c];
      } else if (cellSizeYGiven) {
        csx[r][c] = rca[r][c] * cs2 / csy[r][c];
      } else {
        csx[r][c] = csy[r][c] = std::sqrt(cs2 * rca[r][c]);
      }
    }
  cellSizeX = csx;
  cellSizeY = csy;
  relCellArea = rca;

  if (!relCellAreaGiven) WriteOnce(relCellAreaIndex);
  if (!cellSizeXGiven) WriteOnce(cellSizeXIndex);
  if (!cellSizeYGiven) WriteOnce(cellSizeYIndex);
}

// ---------------------------------------------------------------- coordinates

void defaultini::MakeCoordinateGrids() {
  const int first = FreeGridIndex();
  if (first >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull, ")");
  const std::string& zoneFile = ZoneGridEntry().fileName;
  coordXIndex = first;
  double** x = RegisterSetupGrid(first, DerivedFileName(zoneFile, ".$cx"), grids::kCoordX);
  coordX = x;
  coordYIndex = first + 1;
  double** y = RegisterSetupGrid(first + 1, DerivedFileName(zoneFile, ".$cy"), grids::kCoordY);
  coordY = y;

  // Lower left corners of the nominal cells; row 1 is the top row.
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      x[r][c] = xllcorner + (c - 1) * cellsize;
      y[r][c] = yllcorner + (nrows - r) * cellsize;
    }

  if (relCellArea) {
    // With actual cell sizes the corners are the sums of the widths to the west and the heights to the
    // south, starting from the bottom row and the first column.
    double** sx = cellSizeX ? cellSizeX : (cellSizeXIndex > 0 ? registry[cellSizeXIndex].grid : nullptr);
    double** sy = cellSizeY ? cellSizeY : (cellSizeYIndex > 0 ? registry[cellSizeYIndex].grid : nullptr);
    auto wx = [&](int32_t r, int32_t c) { return sx && sx[r][c] > nodata ? sx[r][c] : cellsize; };
    auto wy = [&](int32_t r, int32_t c) { return sy && sy[r][c] > nodata ? sy[r][c] : cellsize; };
    const int32_t bottom = nrows;
    const int32_t firstActive = rowExtents ? rowExtents[bottom].first : 1;
    for (int32_t c = std::max(2, firstActive + 1); c <= ncols; ++c) x[bottom][c] = x[bottom][c - 1] + wx(bottom, c - 1);
    for (int32_t r = nrows - 1; r >= 1; --r) {
      x[r][1] = xllcorner;
      for (int32_t c = 2; c <= ncols; ++c) {
        x[r][c] = x[r][c - 1] + wx(r, c - 1);
        y[r][c] = y[r + 1][c] + wy(r + 1, c);
      }
    }
  }

  double** zone = ZoneGridEntry().grid;
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c)
      if (zone[r][c] == nodata) x[r][c] = y[r][c] = nodata;

  WriteOnce(coordXIndex);
  WriteOnce(coordYIndex);
}

// ---------------------------------------------------------------- maximum

double defaultini::GridMaximum(int32_t index) {
  double maximum = nodata;
  if (index < 1 || index >= kRegistryFull || !registry[index].grid) return maximum;
  double** g = registry[index].grid;
  const GridEntry& e = registry[index];
  const int32_t first = std::max<int32_t>({1, firstRowOfProcess, int32_t(e.firstRow)});
  const int32_t last = std::min<int32_t>({nrows, lastRowOfProcess > 0 ? lastRowOfProcess : nrows, int32_t(e.lastRow)});
  for (int32_t r = first; r <= last; ++r) {
    const int32_t c0 = rowExtents ? std::max(1, rowExtents[r].first) : 1;
    const int32_t c1 = rowExtents ? std::min(ncols, rowExtents[r].last) : ncols;
    for (int32_t c = c0; c <= c1; ++c)
      if (g[r][c] > maximum) maximum = g[r][c];  // a NaN cell compares false
  }
  return maximum;
}

// ---------------------------------------------------------------- slope and aspect

void defaultini::FillNodataByNeighbours(int32_t row, int32_t column, double** grid) {
  double sum = 0;
  int count = 0;
  for (int32_t r = std::max(1, row - 1); r <= std::min(nrows, row + 1); ++r)
    for (int32_t c = std::max(1, column - 1); c <= std::min(ncols, column + 1); ++c) {
      if (r == row && c == column) continue;
      if (grid[r][c] != nodata) {
        sum += grid[r][c];
        ++count;
      }
    }
  if (count > 0) grid[row][column] = sum / count;
}

void defaultini::make_Slope_and_Aspect() {
  const int demIndex = SetupGridIndex(grids::kElevationModel);
  if (demIndex == 0) return;
  double** z = registry[demIndex].grid;
  const std::string demFile = registry[demIndex].fileName;

  slopeAngleIndex = SetupGridIndex(grids::kSlopeAngle);
  slopeAspectIndex = SetupGridIndex(grids::kSlopeAspect);
  const bool computeAngle = slopeAngleIndex == 0;
  const bool computeAspect = slopeAspectIndex == 0;
  if (computeAngle) {
    const int i = FreeGridIndex();
    if (i >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: no free grid found in memeory (at position ", kRegistryFull, ")");
    RegisterSetupGrid(i, DerivedFileName(demFile, ".$sl"), grids::kSlopeAngle);
    slopeAngleIndex = i;
  }
  if (computeAspect) {
    const int i = FreeGridIndex();
    if (i >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid left (at position ", kRegistryFull, ")\n");
    RegisterSetupGrid(i, DerivedFileName(demFile, ".$ex"), grids::kSlopeAspect);
    slopeAspectIndex = i;
  }
  slopeAngle = registry[slopeAngleIndex].grid;
  slopeAspect = registry[slopeAspectIndex].grid;
  // Radiation, snow and soil read both at every cell of the basin: a given one must hold a value at each.
  if (!computeAngle) RequireBasinValues(slopeAngle, grids::kSlopeAngle.name, registry[slopeAngleIndex].fileName);
  if (!computeAspect) RequireBasinValues(slopeAspect, grids::kSlopeAspect.name, registry[slopeAspectIndex].fileName);
  if (!computeAngle && !computeAspect) return;
  *log << "calculating the lokal topography (aspect, slope ...).. " << "[end-entry]";

  double** angle = computeAngle ? slopeAngle : nullptr;
  double** aspect = computeAspect ? slopeAspect : nullptr;
  auto setNodata = [&](int32_t r, int32_t c) {
    if (angle) angle[r][c] = nodata;
    if (aspect) aspect[r][c] = nodata;
  };
  for (int32_t c = 1; c <= ncols; ++c) {
    setNodata(1, c);
    setNodata(nrows, c);
  }
  for (int32_t r = 2; r < nrows; ++r) {
    setNodata(r, 1);
    setNodata(r, ncols);
  }

  auto setFromGradients = [&](int32_t r, int32_t c, double dzdx, double dzdy) {
    if (angle) angle[r][c] = (dzdx == 0 && dzdy == 0) ? 0.0 : std::atan(std::sqrt(dzdx * dzdx + dzdy * dzdy)) * kDegreesPerRadian;
    if (aspect) {
      // Clockwise from north, the direction the slope faces: a plane rising to the east faces west (270).
      if (dzdx != 0) {
        aspect[r][c] = 180 - std::atan(dzdy / dzdx) * kDegreesPerRadian + 90 * dzdx / std::fabs(dzdx);
      } else {
        aspect[r][c] = dzdy > 0 ? 180.0 : 0.0;
      }
    }
  };
  const double twoCells = 2 * cellsize;
  for (int32_t r = 2; r < nrows; ++r)
    for (int32_t c = 2; c < ncols; ++c) {
      const double north = z[r - 1][c], west = z[r][c - 1], east = z[r][c + 1], south = z[r + 1][c];
      if (north == nodata || west == nodata || east == nodata || south == nodata) {
        setNodata(r, c);
        continue;
      }
      setFromGradients(r, c, (east - west) / twoCells, (north - south) / twoCells);
    }

  // Cells of the elevation model without a full stencil (its border) take the mean of their computed
  // neighbours; a second pass reaches those whose neighbours were all empty in the first.
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t r = 1; r <= nrows; ++r)
      for (int32_t c = 1; c <= ncols; ++c) {
        if (z[r][c] == nodata) continue;
        if (aspect && aspect[r][c] == nodata) FillNodataByNeighbours(r, c, aspect);
        if (angle && angle[r][c] == nodata) FillNodataByNeighbours(r, c, angle);
      }

  // What the passes cannot reach (a strip one cell wide, a cell whose neighbours lie all outside the
  // elevation model) takes its gradients from the neighbours it has: a central difference where both sides
  // exist, a one-sided one against the cell's own elevation where one does, none along an axis without
  // either. A cell of the basin with no neighbour at all is taken as flat, and the user is told.
  double** zone = ZoneGridEntry().grid;
  long isolated = 0;
  int32_t isolatedRow = 0, isolatedColumn = 0;
  auto valid = [&](int32_t r, int32_t c) { return r >= 1 && r <= nrows && c >= 1 && c <= ncols && z[r][c] != nodata; };
  auto gradient = [&](double here, bool hasLow, double low, bool hasHigh, double high) {
    if (hasLow && hasHigh) return (high - low) / twoCells;
    if (hasHigh) return (high - here) / cellsize;
    if (hasLow) return (here - low) / cellsize;
    return 0.0;
  };
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (z[r][c] == nodata) continue;
      // The passes fill both computed grids at the same cells.
      if ((angle ? angle : aspect)[r][c] != nodata) continue;
      const bool hasWest = valid(r, c - 1), hasEast = valid(r, c + 1);
      const bool hasSouth = valid(r + 1, c), hasNorth = valid(r - 1, c);
      const double dzdx = gradient(z[r][c], hasWest, hasWest ? z[r][c - 1] : 0.0, hasEast, hasEast ? z[r][c + 1] : 0.0);
      const double dzdy =
          gradient(z[r][c], hasSouth, hasSouth ? z[r + 1][c] : 0.0, hasNorth, hasNorth ? z[r - 1][c] : 0.0);
      setFromGradients(r, c, dzdx, dzdy);
      if (!hasWest && !hasEast && !hasSouth && !hasNorth && zone[r][c] != nodata && isolated++ == 0) {
        isolatedRow = r;
        isolatedColumn = c;
      }
    }
  if (isolated > 0) {
    std::string path = demFile;
    PrefixPath(inputDirectory.c_str(), path);
    *log << "WARNING: " << isolated << (isolated == 1 ? " cell" : " cells")
         << " of the basin without a neighbour to the north, south, east or west in the elevation model " << path
         << " (the first at row " << isolatedRow << ", column " << isolatedColumn << ") "
         << (isolated == 1 ? "takes" : "take") << " the slope 0 (flat)" << "[end-entry]";
  }

  if (aspect) WriteOnce(slopeAspectIndex);
  if (angle) WriteOnce(slopeAngleIndex);
}
