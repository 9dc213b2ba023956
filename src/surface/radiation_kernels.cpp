#include "surface/radiation_kernels.h"

#include <cmath>

#include "framework/parallel.h"

SubstepDaylight DaylightOfSubstep(double sunrise, double sunset, double mid, double length) {
  const double t0 = mid - length / 2.0, t1 = mid + length / 2.0;
  SubstepDaylight d;
  d.beforeSunrise = (t0 <= sunrise && sunrise < t1) ? sunrise - t0 : 0.0;
  if (sunset > sunrise) {  // day within one calendar day
    if (sunrise < t1 && t1 < sunset) d.afterSunset = 0;
    else if (t0 < sunset && sunset < t1) d.afterSunset = t1 - sunset;
    else d.afterSunset = length;
  } else {  // sunset wrapped before sunrise (polar or shifted clock)
    if (sunset > t1) d.afterSunset = 0;
    else if (sunset > t0) d.afterSunset = t1 - sunset;
    else if (sunrise > t1) d.afterSunset = length;
    else d.afterSunset = 0;
  }
  double n = (d.beforeSunrise + d.afterSunset) / length;
  if (n > 1) n -= 1;
  if (n > 0.95) {
    d.night = true;
    d.nightFraction = 1;
    d.dayFraction = 0;
  } else {
    d.nightFraction = n;
    d.dayFraction = 1 - n;
    d.night = d.dayFraction < 0.05;
  }
  return d;
}

double ClearSkyRadiation(double lengthHours, double dayFraction, double elevation, double zenith) {
  if (!(elevation > 0.017)) return 0.0;
  return 1367.0 * lengthHours * dayFraction * std::pow(0.86, 0.9 / std::cos(zenith));
}

double CorrectedTemperature(double temperature, double factor, double horizontalSum, double scale,
                            double sunshine) {
  if (factor > 0.2) return temperature + scale * sunshine * std::log(factor);
  if (horizontalSum > 0) return temperature - 1.6094 * scale * sunshine;
  return temperature;
}

// ---------------------------------------------------------------- terrain shading

ShadingGeometry MakeShadingGeometry(double azimuth, double elevation, long nrows, long ncols, double cellsize) {
  ShadingGeometry geo;
  if (azimuth <= 1.570796326795) {
    geo.colStep = 1;
    geo.rowStep = 1;
  } else if (azimuth <= 3.14159265359) {
    geo.colStep = 1;
    geo.rowStep = -1;
  } else if (azimuth <= 4.7123889803850005) {
    geo.colStep = -1;
    geo.rowStep = -1;
  } else {
    geo.colStep = -1;
    geo.rowStep = 1;
  }
  const double s = std::sin(azimuth), c = std::cos(azimuth);
  // The major axis is the one the line crosses a cell of at every step; the drop per step is the
  // horizontal distance of one step times the tangent of the sun's elevation.
  if (std::fabs(c) > 0.707106781) {
    geo.rowsMajor = true;
    geo.minorIncrement = long(std::trunc(std::fabs(double(nrows) * s / c)));
    geo.majorIncrement = nrows;
    geo.drop = std::fabs(cellsize / c) * std::tan(elevation);
  } else {
    geo.rowsMajor = false;
    geo.minorIncrement = long(std::trunc(std::fabs(double(ncols) * c / s)));
    geo.majorIncrement = ncols;
    geo.drop = std::fabs(cellsize / s) * std::tan(elevation);
  }
  return geo;
}

void SightLineStart(const ShadingGeometry& geo, const ShadingGrids& g, long index, long& row, long& col) {
  const long edgeLines = g.nrows - 1;
  if (index < edgeLines) {
    // rows from the one farthest from the sun towards it, starting at the sun-facing column
    row = geo.rowStep > 0 ? g.nrows - index : 1 + index;
    col = geo.colStep > 0 ? g.ncols : 1;
  } else {
    const long j = index - edgeLines;
    row = geo.rowStep > 0 ? 1 : g.nrows;
    col = geo.colStep > 0 ? 1 + j : g.ncols - j;
  }
}

void ShadeSerial(const ShadingGeometry& geo, const ShadingGrids& g, double** shadow) {
  const long lines = SightLineCount(g);
  for (long i = 0; i < lines; ++i) {
    long row, col;
    SightLineStart(geo, g, i, row, col);
    WalkSightLine(geo, g, row, col, false, [&](long r, long c, bool shaded) { shadow[r][c] = shaded ? 1.0 : 0.0; });
  }
}

void ShadeParallel(const ShadingGeometry& geo, const ShadingGrids& g, double** shadow) {
  const long lines = SightLineCount(g);
  const long edgeLines = g.nrows - 1;  // lines from the sun-facing column, indices 0..edgeLines-1
  const long corner = lines - 1;       // the sun-facing row's line at the sun-facing column
  // Lines differ in length; small dynamic chunks balance them (the result does not depend on it).
#pragma omp parallel for schedule(dynamic, 8) num_threads(parallel::RowTeam(1, g.nrows, g.ncols))
  for (long i = 0; i < lines; ++i) {
    long row, col;
    SightLineStart(geo, g, i, row, col);
    const bool stacked = geo.rowsMajor ? i < edgeLines : (i >= edgeLines && i != corner);
    WalkSightLine(geo, g, row, col, stacked, [&](long r, long c, bool shaded) { shadow[r][c] = shaded ? 1.0 : 0.0; });
  }
}
