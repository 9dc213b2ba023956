// Physics of the radiation correction: the daylight of one sub-step, clear-sky radiation, the incidence
// that counts on a slope, the correction factor and the corrected temperature, and the terrain shading
// by sight lines. Plain functions of their inputs; no registry, file or log access.
#pragma once

#include <cmath>
#include <cstdint>

// Settings of [radiation_correction] after the flow control parameter and the time interval.
struct RadiationCorrectionParams {
  int32_t method = 2;                  // 1 shading, 2 shading + temperature, 3 none, 4 temperature only
  double temperatureScale = 0;         // K per unit of ln(correction factor)
  int32_t stepInterval = 1;            // the correction is recomputed every n-th model step
  int32_t substeps = 1;                // sub-steps per computing step (at least 1)
  int32_t temperatureWriteCode = 0;
  int32_t factorWriteCode = 0;
  int32_t shadowWriteCode = 0;

  bool Shades() const { return method == 1 || method == 2; }
  bool ModifiesTemperature() const { return method == 2 || method == 4; }
};

// Daylight within one sub-step [mid - length/2, mid + length/2] (hours of local clock time).
struct SubstepDaylight {
  double beforeSunrise = 0;  // hours of the sub-step before sunrise
  double afterSunset = 0;    // hours of the sub-step after sunset
  double nightFraction = 0;
  double dayFraction = 1;
  bool night = false;
};

// Sunrise and sunset must already lie in [0, 24). A sub-step with less than 5 % daylight is night.
SubstepDaylight DaylightOfSubstep(double sunrise, double sunset, double mid, double length);

// Clock time at which the sun is taken for a sub-step: the middle of its daylit part.
inline double DaylitMidTime(double mid, double length, const SubstepDaylight& d) {
  return mid + d.beforeSunrise + (length / 2.0) * (d.dayFraction - 1.0);
}

// Clear-sky radiation on a plane normal to the beam over a sub-step (Wh/m²): the solar constant
// 1367 W/m² through an atmosphere of transmissivity 0.86 per air mass (0.9 / cos Z); nothing while the
// sun stands less than 0.017 rad (one degree) above the horizon.
double ClearSkyRadiation(double lengthHours, double dayFraction, double elevation, double zenith);

// Cosine of the angle between the sun (zenith Z, azimuth) and the normal of a slope (slope and aspect in
// radians): the value of teilmodellklasse::IncidenceCosine(aspect, slope, azimuth, Z), bit for bit, with
// the sun's cos Z and sin Z taken once per sub-step instead of once per cell.
inline double SlopeIncidence(double cosZenith, double sinZenith, double azimuth, double slope, double aspect) {
  return cosZenith * std::cos(slope) + sinZenith * std::sin(slope) * std::cos(azimuth - aspect);
}

// The incidence cosine that a lit cell counts: none for a slope facing away from the sun; under a
// nearly overcast sky (relative sunshine below 0.1, `diffuse`) the slope receives what a horizontal
// surface does; never more than five times the horizontal value (grazing sun on a steep slope).
inline double CountedIncidence(double incidence, double cosZenith, bool diffuse) {
  if (incidence <= 0) return 0;
  if (diffuse) incidence = cosZenith;
  const double cap = 5.0 * cosZenith;
  return incidence < cap ? incidence : cap;
}

// Ratio of the radiation on the inclined surface to that on a horizontal one (0 without any sun).
inline double CorrectionFactor(double inclinedSum, double horizontalSum) {
  return horizontalSum > 0 ? inclinedSum / horizontalSum : 0.0;
}

// Air temperature raised on sunny and lowered on shady slopes, more so the sunnier the step
// (`sunshine`: relative sunshine duration, 0.5 when unknown). A factor of 0.2 or below (a slope that
// hardly sees the sun) is lowered by ln(5) = 1.6094 times the scale; without any sun nothing changes.
double CorrectedTemperature(double temperature, double factor, double horizontalSum, double scale,
                            double sunshine);

// ---------------------------------------------------------------- terrain shading

// Geometry of the sight lines that run away from the sun across the grid (rows numbered from the north
// edge, columns from the west edge). Lines step one cell along the major axis and, by an integer error
// term, now and then one along the minor axis; the sight line drops `drop` metres per step.
struct ShadingGeometry {
  int colStep = 1;  // +1: sun in the east half (lines start at the last column), -1: in the west half
  int rowStep = 1;  // +1: sun in the north half (lines start at row 1), -1: in the south half
  bool rowsMajor = true;
  long minorIncrement = 0;
  long majorIncrement = 1;
  double drop = 0;  // m per step
};

// Azimuth in radians clockwise from north, elevation in radians.
ShadingGeometry MakeShadingGeometry(double azimuth, double elevation, long nrows, long ncols, double cellsize);

// What the lines read: the elevation model (m) and the zone grid (cells where it holds nodata are
// stepped over and never rated), both [row][col] from 1.
struct ShadingGrids {
  const double* const* elevation = nullptr;
  const double* const* zone = nullptr;
  double nodata = -9999;
  long nrows = 0, ncols = 0;
};

// Number of sight lines: one from the sun-facing column of every row but the sun-facing one, and one
// from every column of the sun-facing row.
inline long SightLineCount(const ShadingGrids& g) { return g.nrows - 1 + g.ncols; }

// Start cell of line `index` (0-based, in the order the lines are laid: from the row farthest from the
// sun towards the sun, the sun-facing row last; a later line's rating of a cell replaces an earlier one's).
void SightLineStart(const ShadingGeometry& geo, const ShadingGrids& g, long index, long& row, long& col);

// Walks one sight line from its start cell (not rated itself) and calls rate(row, col, shaded) for every
// cell with zone data it crosses: shaded when the line passes above the terrain there; a lit cell raises
// the line to its own height. The walk ends where the line leaves the grid. With `lastOnly` the line
// rates a cell only where it takes a step along the minor axis next (see ShadeParallel).
template <class Rate>
void WalkSightLine(const ShadingGeometry& geo, const ShadingGrids& g, long row, long col, bool lastOnly,
                   Rate&& rate) {
  const double* const* dem = g.elevation;
  const double* const* zone = g.zone;
  const long dr = geo.rowStep, dc = -geo.colStep;
  const long minor = geo.minorIncrement, major = geo.majorIncrement;
  double h = dem[row][col];
  long e = -(major / 2);
  long r = row, c = col;
  for (;;) {
    if (geo.rowsMajor) {
      r += dr;
      e += minor;
      if (e >= 0) {
        e -= major;
        c += dc;
      }
    } else {
      c += dc;
      e += minor;
      if (e >= 0) {
        e -= major;
        r += dr;
      }
    }
    h -= geo.drop;
    if (r < 1 || r > g.nrows || c < 1 || c > g.ncols) return;
    if (zone[r][c] == g.nodata) continue;
    const double z = dem[r][c];
    const bool shaded = h > z;
    if (!shaded) h = z;
    if (!lastOnly || e + minor >= 0) rate(r, c, shaded);
  }
}

// The shadow grid of one sun position, line after line in order (1 shaded, 0 lit; cells no line rates
// keep their value). The reference the parallel walk must reproduce.
void ShadeSerial(const ShadingGeometry& geo, const ShadingGrids& g, double** shadow);

// The same grid with the lines walked in parallel, each cell written only by the line the in-order walk
// would leave there, so the result does not depend on the number of threads. All lines step through the
// same offsets. Lines started along the minor axis (a row for rows-major lines) never meet. Of the lines
// started one cell apart along the major axis, the one started a cell nearer the sun reaches the same
// minor offset one step later, so it passes over every cell of its neighbour except where the neighbour
// moves along the minor axis next; that later line is also the later one in the order. Those stacked
// lines therefore rate a cell only before a minor step, except the corner line, which is the last of all.
void ShadeParallel(const ShadingGeometry& geo, const ShadingGrids& g, double** shadow);
