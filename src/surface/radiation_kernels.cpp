#include "surface/radiation_kernels.h"

#include <atomic>
#include <cmath>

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
    WalkSightLine(geo, g, row, col, [&](long r, long c, bool shaded) { shadow[r][c] = shaded ? 1.0 : 0.0; });
  }
}

void ShadeParallel(const ShadingGeometry& geo, const ShadingGrids& g, double** shadow, std::vector<uint32_t>& owner) {
  const long lines = SightLineCount(g);
  const long stride = g.ncols + 1;
  // A rating is (rank + 1) * 2 + shaded; ranks beyond 31 bits cannot be packed, and such a grid is
  // walked in order instead.
  if (lines >= (1L << 30) || owner.size() < size_t((g.nrows + 1) * stride)) {
    ShadeSerial(geo, g, shadow);
    return;
  }
  uint32_t* own = owner.data();
  // Neighbouring lines cross neighbouring cells: static blocks of lines keep a thread in its own band.
#pragma omp parallel for schedule(static)
  for (long i = 0; i < lines; ++i) {
    long row, col;
    SightLineStart(geo, g, i, row, col);
    const uint32_t rank = uint32_t(i + 1) << 1;
    WalkSightLine(geo, g, row, col, [&](long r, long c, bool shaded) {
      const uint32_t rating = rank | (shaded ? 1u : 0u);
      std::atomic_ref<uint32_t> cell(own[r * stride + c]);
      uint32_t seen = cell.load(std::memory_order_relaxed);
      while (seen < rating && !cell.compare_exchange_weak(seen, rating, std::memory_order_relaxed)) {
      }
    });
  }
#pragma omp parallel for schedule(runtime)
  for (long r = 1; r <= g.nrows; ++r) {
    uint32_t* o = own + r * stride;
    double* s = shadow[r];
    for (long c = 1; c <= g.ncols; ++c) {
      if (o[c] == 0) continue;
      s[c] = (o[c] & 1u) ? 1.0 : 0.0;
      o[c] = 0;
    }
  }
}
