#include "framework/parallel.h"
#include "meteo/interpmethods.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace meteo {

IdwSettings MakeIdwSettings(double weight, double maxDistance, double ratio) {
  IdwSettings p;
  p.weight = weight;
  p.weightCode = int32_t(std::floor(1000.0 * weight));
  p.maxDistance = maxDistance;
  p.maxDistanceSquared = maxDistance * maxDistance;
  p.ratio = ratio;
  return p;
}

LapseRateSettings MakeLapseRateSettings(double lapseRate, double inversionHeight, double upperLapseRate,
                                        bool pType) {
  LapseRateSettings p;
  p.lapseRate = lapseRate;
  p.pType = pType;
  if (upperLapseRate > -9998) {
    p.inversionHeight = inversionHeight;
    p.upperLapseRate = upperLapseRate;
  } else {
    p.inversionHeight = p.upperLapseRate = -9999;
  }
  return p;
}

void RegressionCoefficients::SetMissing(double marker) {
  for (int i = 0; i < 4; ++i) a[i] = b[i] = marker;
  h1 = h2 = c0 = cx = cy = marker;
}

void PreparedStations::Prepare(const StationFileView& f, double stationNodata) {
  file = f;
  threshold = -stationNodata;
  marker = meteo::MissingMarker(stationNodata);
  const size_t n = size_t(f.n > 0 ? f.n : 0);
  index.resize(n);
  x.resize(n);
  y.resize(n);
  xr.resize(n);
  yr.resize(n);
  z.resize(n);
  v.resize(n);
  count = 0;
  for (int i = 1; i <= f.n; ++i) {
    if (!IsValid(f.v[i])) continue;
    index[count] = i;
    x[count] = f.x[i];
    y[count] = f.y[i];
    xr[count] = f.xr ? f.xr[i] : f.x[i];
    yr[count] = f.yr ? f.yr[i] : f.y[i];
    z[count] = f.z ? f.z[i] : 0.0;
    v[count] = f.v[i];
    ++count;
  }
}

// ---- inverse distance ----------------------------------------------------------------------------------

namespace {

// Sums of the weights 1/d² and of the weighted values of L points; d² is compared with the squared
// bound and a station on the point weighs as one at 1 m. The inverse is formed for every station so that
// the choice is a select. Each lane does exactly the operations of the one-point form, in the same order.
template <bool Anisotropic, int L>
inline void InverseSquareSums(int n, const double* __restrict sx, const double* __restrict sy,
                              const double* __restrict sv, const double* __restrict px,
                              const double* __restrict py, double ratio, double bound, double* __restrict sumW,
                              double* __restrict sumWV) {
  if constexpr (L % 2 == 0) {
    // Two points per 16-byte vector.
    typedef double V2 __attribute__((vector_size(16)));
    constexpr int K = L / 2;
    V2 X[K], Y[K], W[K], WV[K];
    const V2 zero = {0, 0}, one = {1, 1}, b = {bound, bound}, r = {ratio, ratio};
    for (int k = 0; k < K; ++k) {
      X[k] = V2{px[2 * k], px[2 * k + 1]};
      Y[k] = V2{py[2 * k], py[2 * k + 1]};
      W[k] = WV[k] = zero;
    }
    for (int i = 0; i < n; ++i) {
      const V2 xi = {sx[i], sx[i]}, yi = {sy[i], sy[i]}, vi = {sv[i], sv[i]};
      for (int k = 0; k < K; ++k) {
        V2 dx = xi - X[k];
        if constexpr (Anisotropic) dx = r * dx;
        const V2 dy = yi - Y[k];
        V2 d2 = dx * dx + dy * dy;
        d2 = d2 == zero ? one : d2;
        const V2 inverse = one / d2;
        const V2 w = d2 <= b ? inverse : zero;
        W[k] += w;
        WV[k] += w * vi;
      }
    }
    for (int k = 0; k < K; ++k) {
      sumW[2 * k] = W[k][0];
      sumW[2 * k + 1] = W[k][1];
      sumWV[2 * k] = WV[k][0];
      sumWV[2 * k + 1] = WV[k][1];
    }
  } else {
    for (int j = 0; j < L; ++j) sumW[j] = sumWV[j] = 0;
    for (int i = 0; i < n; ++i) {
      const double xi = sx[i], yi = sy[i], vi = sv[i];
      for (int j = 0; j < L; ++j) {
        double dx = xi - px[j];
        if constexpr (Anisotropic) dx = ratio * dx;
        const double dy = yi - py[j];
        double d2 = dx * dx + dy * dy;
        d2 = d2 == 0 ? 1.0 : d2;
        const double inverse = 1.0 / d2;
        const double w = d2 <= bound ? inverse : 0.0;
        sumW[j] += w;
        sumWV[j] += w * vi;
      }
    }
  }
}

// Weighted means of the valid stations around L points (px[j], py[j]) at once. With `Anisotropic` the
// station coordinates are the rotated ones and the x difference (along the main axis) is shortened by
// the ratio b/a. Every point sums its stations in station order, so its value does not depend on how
// many points share the pass; a station out of reach adds a weight of exactly 0, which leaves the sums
// unchanged. The points of one pass run as independent chains (and SIMD lanes).
template <bool Anisotropic, int L>
inline void WeightedMeans(const PreparedStations& s, const IdwSettings& p, const double* __restrict px,
                          const double* __restrict py, double* __restrict out) {
  const int n = s.count;
  const double* __restrict sx = Anisotropic ? s.xr.data() : s.x.data();
  const double* __restrict sy = Anisotropic ? s.yr.data() : s.y.data();
  const double* __restrict sv = s.v.data();
  const double ratio = p.ratio;
  double sumW[L], sumWV[L];
  for (int j = 0; j < L; ++j) sumW[j] = sumWV[j] = 0;
  if (p.weightCode == 2000) {  // 1/d²: the common case, in SIMD lanes
    InverseSquareSums<Anisotropic, L>(n, sx, sy, sv, px, py, ratio, p.maxDistanceSquared, sumW, sumWV);
  } else {
    const bool linear = p.weightCode == 1000;
    const double bound = p.maxDistance, exponent = -p.weight;
    for (int i = 0; i < n; ++i) {
      const double xi = sx[i], yi = sy[i], vi = sv[i];
      for (int j = 0; j < L; ++j) {
        const double dx = Anisotropic ? ratio * (xi - px[j]) : xi - px[j];
        const double dy = yi - py[j];
        double d2 = dx * dx + dy * dy;
        d2 = d2 <= 0 ? 1.0 : d2;  // (d2 is never negative: the same as d2 == 0)
        const double d = std::sqrt(d2);
        double w = 0.0;
        if (d <= bound) w = linear ? 1.0 / d : std::pow(d, exponent);
        sumW[j] += w;
        sumWV[j] += w * vi;
      }
    }
  }
  for (int j = 0; j < L; ++j) out[j] = sumW[j] == 0 ? s.marker : sumWV[j] / sumW[j];
}

template <bool Anisotropic>
inline double WeightedMean(const PreparedStations& s, const IdwSettings& p, double px, double py) {
  double out;
  WeightedMeans<Anisotropic, 1>(s, p, &px, &py, &out);
  return out;
}

}  // namespace

double InverseDistance(const PreparedStations& s, const IdwSettings& p, double x, double y) {
  return WeightedMean<false>(s, p, x, y);
}

double AnisotropicInverseDistance(const PreparedStations& s, const IdwSettings& p, double xr, double yr) {
  return WeightedMean<true>(s, p, xr, yr);
}

// ---- nearest station -----------------------------------------------------------------------------------

double Thiessen(const PreparedStations& s, double x, double y) {
  int best = -1;
  double bestD = 0;
  for (int i = 0; i < s.count; ++i) {
    const double dx = s.x[i] - x, dy = s.y[i] - y;
    const double d = dx * dx + dy * dy;
    if (best < 0 || d <= bestD) {  // the later station wins a tie
      best = i;
      bestD = d;
    }
  }
  return best < 0 ? s.marker : s.v[best];
}

double ThiessenWithLapseRate(const PreparedStations& s, const LapseRateSettings& p, double x, double y,
                             double t) {
  int best = -1;
  double bestD = 0;
  for (int i = 0; i < s.count; ++i) {
    const double dx = s.x[i] - x, dy = s.y[i] - y;
    const double d = dx * dx + dy * dy;
    if (best < 0 || d < bestD) {  // the earlier station keeps a tie
      best = i;
      bestD = d;
    }
  }
  if (best < 0) return s.marker;
  const double m = s.v[best], u = s.z[best];
  if (p.pType && m == 0) return 0;  // no precipitation appears by elevation alone
  const double g = p.lapseRate, gu = p.upperLapseRate, hi = p.inversionHeight;
  if (hi <= -9998) return m + (t - u) * g;
  if (u <= hi) {
    if (t <= hi) return m + (t - u) * g;
    return m + (hi - u) * g + (t - hi) * gu;
  }
  if (t > hi) return m + (t - u) * gu;
  return m + (hi - u) * gu + (t - hi) * g;
}

// ---- regression ----------------------------------------------------------------------------------------

double AltitudeRegression(const RegressionCoefficients& k, double stationNodata, double modelNodata, double x,
                          double y, double z) {
  if (!IsValidValue(k.a[1], stationNodata)) return MissingMarker(stationNodata);
  double v;
  if (z > k.h2) v = k.a[3] + k.b[3] * z;
  else if (z < k.h1) v = k.a[1] + k.b[1] * z;
  else v = k.a[2] + k.b[2] * z;
  if (IsValidValue(k.c0, stationNodata) && x != modelNodata && y != modelNodata)
    v += (k.c0 + k.cx * x + k.cy * y) - k.a[1];
  return v;
}

double Determinant3(const double r1[3], const double r2[3], const double r3[3]) {
  return r1[0] * (r2[1] * r3[2] - r2[2] * r3[1]) - r1[1] * (r2[0] * r3[2] - r2[2] * r3[0]) +
         r1[2] * (r2[0] * r3[1] - r2[1] * r3[0]);
}

namespace {

// Sums of one altitude group of stations.
struct StationGroup {
  int n = 0;
  double sz = 0, sv = 0, svz = 0, szz = 0, zmin = 0, zmax = 0;
  void Add(double z, double v) {
    if (n == 0) {
      zmin = zmax = z;
    } else {
      if (z < zmin) zmin = z;
      if (z > zmax) zmax = z;
    }
    ++n;
    sz += z;
    sv += v;
    svz += v * z;
    szz += z * z;
  }
  void Merge(const StationGroup& o) {
    if (o.n == 0) return;
    if (n == 0) {
      *this = o;
      return;
    }
    n += o.n;
    sz += o.sz;
    sv += o.sv;
    svz += o.svz;
    szz += o.szz;
    if (o.zmin < zmin) zmin = o.zmin;
    if (o.zmax > zmax) zmax = o.zmax;
  }
  // Stations spread over less than the cluster range act as one station at their mean altitude.
  void Cluster(double range) {
    if (n > 1 && zmax - zmin < range) {
      const double z = sz / n, v = sv / n;
      *this = StationGroup{};
      Add(z, v);
    }
  }
  // Least-squares line v = a + b z; false for fewer than two stations or stations at one altitude.
  bool Fit(double& a, double& b) const {
    if (n <= 1) return false;
    const double den = szz - sz * sz / n;
    if (den == 0) return false;
    b = (svz - sz * sv / n) / den;
    a = (sv - b * sz) / n;
    return true;
  }
};

}  // namespace

void ComputeStationRegression(const StationFileView& f, double stationNodata, const RegressionSettings& p,
                              RegressionCoefficients& out) {
  const double marker = MissingMarker(stationNodata);
  const double H1 = p.lowerInversion, H2 = p.upperInversion;
  out.SetMissing(marker);

  // Groups below and above the lower inversion.
  StationGroup lower, upper;
  int valid = 0;
  for (int i = 1; i <= f.n; ++i) {
    if (!IsValidValue(f.v[i], stationNodata)) continue;
    ++valid;
    (f.z[i] <= H1 ? lower : upper).Add(f.z[i], f.v[i]);
  }
  if (valid == 0) return;  // no values this step

  // Overlap: the stations next to H1 on either side (over all stations of the file) may join the group
  // on the other side.
  bool haveBelow = false, haveAbove = false;
  double zb = 0, za = 0;
  for (int i = 1; i <= f.n; ++i) {
    const double z = f.z[i];
    if (z < H1 && (!haveBelow || z > zb)) {
      zb = z;
      haveBelow = true;
    }
    if (z > H1 && (!haveAbove || z < za)) {
      za = z;
      haveAbove = true;
    }
  }
  if (haveBelow)
    for (int i = 1; i <= f.n; ++i)
      if (f.z[i] == zb && IsValidValue(f.v[i], stationNodata) && (p.overlap > 0 || upper.n == 1))
        upper.Add(f.z[i], f.v[i]);
  if (haveAbove)
    for (int i = 1; i <= f.n; ++i)
      if (f.z[i] == za && IsValidValue(f.v[i], stationNodata) && (p.overlap > 0 || lower.n == 1))
        lower.Add(f.z[i], f.v[i]);

  lower.Cluster(p.clusterRange);
  upper.Cluster(p.clusterRange);

  // Two single stations: close in altitude they are one station; otherwise one line through both.
  if (lower.n == 1 && upper.n == 1) {
    if (upper.zmax - lower.zmin < p.clusterRange) {
      upper = StationGroup{};
    } else {
      StationGroup both = lower;
      both.Merge(upper);
      lower = upper = both;
    }
  }

  double a1 = marker, b1 = marker, a2 = marker, b2 = marker;
  const bool lowerFit = lower.Fit(a1, b1);
  const bool upperFit = upper.Fit(a2, b2);
  // A group without a line of its own (no station, or all at one altitude) takes what the other offers.
  const bool lowerSingle = lower.n == 1, upperSingle = upper.n == 1;
  bool haveLower = lowerFit, haveUpper = upperFit;
  if (!lowerFit && !lowerSingle) {
    if (upperSingle) {
      a1 = a2 = upper.sv;
      b1 = b2 = 0;
      haveLower = haveUpper = true;
    } else if (upperFit) {
      a1 = a2;
      b1 = b2;
      haveLower = true;
    }
  } else if (!upperFit && !upperSingle) {
    if (lowerFit) {
      a2 = a1;
      b2 = b1;
      haveUpper = true;
    } else {  // one lower station: a constant
      a1 = a2 = lower.sv;
      b1 = b2 = 0;
      haveLower = haveUpper = true;
    }
  } else if (lowerFit && upperSingle) {
    // The upper line runs from the lower regression's value at H1 through the upper station.
    b2 = (b1 * H1 + a1 - upper.sv) / (H1 - upper.sz);
    a2 = (b1 - b2) * H1 + a1;
    haveUpper = true;
  } else if (lowerSingle && upperFit) {
    if (H1 - lower.sz != 0) {
      // The lower line runs through the lower station and the upper regression's value at H1.
      b1 = (b2 * H1 + a2 - lower.sv) / (H1 - lower.sz);
      a1 = (b2 - b1) * H1 + a2;
    } else {  // a station right at H1 gives no direction: the upper line continues downwards
      a1 = a2;
      b1 = b2;
    }
    haveLower = true;
  }
  if (!haveLower) return;  // a1 missing: no values this step

  // Boundaries: where the lines cross, unless that lies outside the inversion band widened by T.
  double h1 = 0, h2;
  if (!haveUpper || b1 == b2) h2 = H1;
  else h2 = (a2 - a1) / (b1 - b2);
  const bool inversionBand = h2 < H1 - p.tolerance || h2 > H2 + p.tolerance;
  if (inversionBand) {
    h1 = H1;
    h2 = H2;
  }
  RegressionCoefficients& k = out;
  k.a[3] = a2;
  k.b[3] = b2;
  if (!inversionBand) {
    // Below 0 m the constant a1; from 0 m to the crossing the lower regression; above it the upper one.
    k.a[2] = a1;
    k.b[2] = b1;
    k.a[1] = a1;
    k.b[1] = 0;
  } else {
    // Within the inversion band the line from the lower regression at H1 to the upper one at H2.
    k.a[1] = a1;
    k.b[1] = b1;
    if (h2 != h1) {
      k.b[2] = (k.b[3] * h2 + k.a[3] - a1 - b1 * h1) / (h2 - h1);
      k.a[2] = (b1 - k.b[2]) * h1 + a1;
    } else {
      k.a[2] = a1;
      k.b[2] = b1;
    }
  }
  k.h1 = h1;
  k.h2 = h2;

  // A fixed gradient above the upper boundary, continuous at h2.
  if (p.lapseAbove > -9998) {
    k.a[3] += (k.b[3] - p.lapseAbove) * h2;
    k.b[3] = p.lapseAbove;
  }

  // Plane of the horizontal residuals, by least squares over x and y (Cramer's rule).
  if (valid > 3) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, se = 0, sxe = 0, sye = 0;
    for (int i = 1; i <= f.n; ++i) {
      if (!IsValidValue(f.v[i], stationNodata)) continue;
      const double z = f.z[i], x = f.x[i], y = f.y[i];
      double layer;
      if (z > k.h2) layer = k.a[3] + k.b[3] * z;
      else if (z < k.h1) layer = k.a[1] + k.b[1] * z;
      else layer = k.a[2] + k.b[2] * z;
      const double e = f.v[i] - layer + k.a[1];
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      syy += y * y;
      se += e;
      sxe += x * e;
      sye += y * e;
    }
    const double m1[3] = {n, sx, sy}, m2[3] = {sx, sxx, sxy}, m3[3] = {sy, sxy, syy};
    const double rhs[3] = {se, sxe, sye};
    const double det = Determinant3(m1, m2, m3);
    if (det != 0 && std::isfinite(det)) {  // stations on one line give no plane
      k.cx = Determinant3(m1, rhs, m3) / det;
      k.cy = Determinant3(m1, m2, rhs) / det;
      k.c0 = (se - k.cx * sx - k.cy * sy) / n;
    }
  }
}

// ---- bilinear ------------------------------------------------------------------------------------------

double Bilinear(const PreparedStations& s, const IdwSettings& p, const int32_t corners[4], double xr,
                double yr) {
  const StationFileView& f = s.file;
  const int k1 = corners[0], k2 = corners[1], k3 = corners[2], k4 = corners[3];
  auto absent = [&](int k) { return k == 0 || !s.IsValid(f.v[k]); };
  if (k1 == k2 && k2 == k3 && k3 == k4) {
    if (absent(k1)) return AnisotropicInverseDistance(s, p, xr, yr);
    return f.v[k1];
  }
  if (absent(k1) || absent(k2) || absent(k3) || absent(k4)) return AnisotropicInverseDistance(s, p, xr, yr);
  const double* sx = f.xr ? f.xr : f.x;
  const double* sy = f.yr ? f.yr : f.y;
  if (sx[k1] == sx[k2] || sy[k3] == sy[k2]) return AnisotropicInverseDistance(s, p, xr, yr);
  const double u = (xr - sx[k2]) / (sx[k1] - sx[k2]);
  const double w = (yr - sy[k2]) / (sy[k3] - sy[k2]);
  return (1 - u) * (1 - w) * f.v[k2] + u * (1 - w) * f.v[k1] + (1 - u) * w * f.v[k3] + u * w * f.v[k4];
}

double IdwWithRegression(const PreparedStations& s, const MethodSettings& m, const RegressionCoefficients& k,
                         double x, double y, double X, double Y, double z, bool& idwMissing) {
  const double I = IdwAt(s, m.idw, x, y);
  idwMissing = !s.IsValid(I);
  if (!IsValidValue(k.a[1], m.stationNodata)) return I;
  const double R = AltitudeRegression(k, m.stationNodata, m.modelNodata, X, Y, z);
  if (idwMissing) return R;
  return (1 - m.idwFraction) * R + m.idwFraction * I;
}

// ---- the grid of one step ------------------------------------------------------------------------------

KernelStatus CheckMethod(int32_t method) {
  if (method >= 1 && method <= 12) return {};
  return Fail(53, "FATAL: error! interpolation method has to range from 1..12 (here: " + std::to_string(method) +
                      ")\n");
}

namespace {

// Runs `cell`(row, column, value, noStation) over the computed cells of the process rows in parallel;
// other cells of each row's column range get the model nodata. Each row stores how many of its cells
// found no station within reach in report.noStationRows.
template <class CellFn>
void ForComputedCells(const CellDomain& d, double** result, GridStepReport& report, const CellFn& cell) {
  int32_t* const rowCounts = report.noStationRows.data();
  const int team = parallel::ExtentTeam(d.firstRow, d.lastRow, d.rowExtents);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    double* __restrict out = result[r];
    int32_t missed = 0;
    for (int c = e.first; c <= e.last; ++c) {
      if (!d.IsComputedCell(r, c)) {
        out[c] = d.nodata;
        continue;
      }
      bool none = false;
      cell(r, c, out[c], none);
      missed += none ? 1 : 0;
    }
    rowCounts[r - d.firstRow] = missed;
  }
}

// Inverse distance over the computed cells of the process rows, kIdwLanes neighbouring cells per pass
// (cells outside the basin in a pass are computed and dropped). Returns the cells out of reach.
constexpr int kIdwLanes = 8;

template <bool Anisotropic>
void InverseDistanceCells(const CellDomain& d, const PreparedStations& s, const IdwSettings& p,
                          const double* const* x, const double* const* y, const double* const* X,
                          const double* const* Y, double** result, GridStepReport& report) {
  int32_t* const rowCounts = report.noStationRows.data();
  const double threshold = s.threshold;
  const int team = parallel::ExtentTeam(d.firstRow, d.lastRow, d.rowExtents);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    double* __restrict out = result[r];
    const double* xr = x[r];
    const double* yr = y[r];
    int32_t missed = 0;
    double px[kIdwLanes], py[kIdwLanes], v[kIdwLanes];
    for (int c0 = e.first; c0 <= e.last; c0 += kIdwLanes) {
      const int lanes = e.last - c0 + 1 < kIdwLanes ? e.last - c0 + 1 : kIdwLanes;
      for (int j = 0; j < kIdwLanes; ++j) {
        const int c = j < lanes ? c0 + j : c0;
        px[j] = xr[c];
        py[j] = yr[c];
      }
      WeightedMeans<Anisotropic, kIdwLanes>(s, p, px, py, v);
      for (int j = 0; j < lanes; ++j) {
        const int c = c0 + j;
        if (!d.IsComputedCell(r, c)) {
          out[c] = d.nodata;
          continue;
        }
        if (v[j] >= threshold) {
          out[c] = v[j];
        } else {  // no station within reach: the nearest one that reports
          out[c] = Thiessen(s, X[r][c], Y[r][c]);
          ++missed;
        }
      }
    }
    rowCounts[r - d.firstRow] = missed;
  }
}

// The per-row counts of a step summed in row order.
long SumRows(const std::vector<int32_t>& rows) {
  long sum = 0;
  for (const int32_t n : rows) sum += n;
  return sum;
}

}  // namespace

KernelStatus InterpolateStationGrid(const MethodSettings& m, const StepInputs& in, const CellDomain& domain,
                                    const CellGrids& cells, double** result, GridStepReport& report) {
  KernelStatus status = CheckMethod(m.method);
  if (!status.ok()) return status;
  report.postProcess = true;
  report.noStationCount = 0;
  // One count per row, sized on the main thread; the room stays for the next steps.
  const long rows = domain.lastRow >= domain.firstRow ? domain.lastRow - domain.firstRow + 1 : 0;
  report.noStationRows.assign(size_t(rows), 0);

  const int method = m.method;
  const double N = m.stationNodata, nodata = m.modelNodata;
  const IdwSettings& idw = m.idw;
  const PreparedStations* first = in.first;
  const double* const* x = cells.x;
  const double* const* y = cells.y;
  const double* const* X = cells.X;
  const double* const* Y = cells.Y;
  const double* const* Z = cells.elevation;
  auto keep = [](long, int, double&, bool&) {};

  // Methods 2 and 10 need the regression of the step; without a1 every computed cell keeps its value.
  if (method == 2 || method == 10) {
    const RegressionCoefficients* k = in.regression;
    if (!k || !IsValidValue(k->a[1], N)) {
      report.postProcess = false;
      ForComputedCells(domain, result, report, keep);
      return {};
    }
    ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool&) {
      out = AltitudeRegression(*k, N, nodata, X[r][c], Y[r][c], Z[r][c]);
    });
    return {};
  }
  if (method == 9) {  // the grid read for the step stays as it is in the computed cells
    ForComputedCells(domain, result, report, keep);
    return {};
  }
  // All valid values equal (or none valid): every method but the lapse rate takes the first valid value.
  // Without any valid value the cells keep theirs, except where the regression of methods 3 and 11 gives
  // one: there a cell without a station takes the regression alone, as a cell out of reach does.
  const bool regressionAlone =
      (method == 3 || method == 11) && in.regression && IsValidValue(in.regression->a[1], N);
  if (method != 12 && first->file.allEqual && !(first->count == 0 && regressionAlone)) {
    if (first->count == 0) {
      ForComputedCells(domain, result, report, keep);
    } else {
      const double value = first->v[0];
      ForComputedCells(domain, result, report, [value](long, int, double& out, bool&) { out = value; });
    }
    return {};
  }

  static const int32_t kNoCorners[4] = {0, 0, 0, 0};
  auto corners = [&](long r, int c) -> const int32_t* {
    return cells.lookup ? cells.lookup->Corners(r, c) : kNoCorners;
  };
  switch (method) {
    case 1:
      if (idw.ratio < 1) InverseDistanceCells<true>(domain, *first, idw, x, y, X, Y, result, report);
      else InverseDistanceCells<false>(domain, *first, idw, x, y, X, Y, result, report);
      break;
    case 3:
    case 11: {
      const RegressionCoefficients* k = in.regression;
      RegressionCoefficients absentCoefficients;
      absentCoefficients.SetMissing(m.MissingMarker());
      const RegressionCoefficients& kk = k ? *k : absentCoefficients;
      ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool& none) {
        out = IdwWithRegression(*first, m, kk, x[r][c], y[r][c], X[r][c], Y[r][c], Z[r][c], none);
        if (!first->IsValid(out)) out = Thiessen(*first, X[r][c], Y[r][c]);  // neither: the nearest station
      });
      break;
    }
    case 4:
      ForComputedCells(domain, result, report,
                       [&](long r, int c, double& out, bool&) { out = Thiessen(*first, X[r][c], Y[r][c]); });
      break;
    case 5:
      ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool& none) {
        out = Bilinear(*first, idw, corners(r, c), x[r][c], y[r][c]);
        none = !first->IsValid(out);
        if (none) out = Thiessen(*first, X[r][c], Y[r][c]);
      });
      break;
    case 6: {
      const PreparedStations* second = in.second;
      ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool& none) {
        const int32_t* k = corners(r, c);
        double base = Bilinear(*first, idw, k, x[r][c], y[r][c]);
        double gradient = second ? Bilinear(*second, idw, k, x[r][c], y[r][c]) : first->marker;
        none = !first->IsValid(base) || !first->IsValid(gradient);
        if (!first->IsValid(base)) base = Thiessen(*first, X[r][c], Y[r][c]);
        if (second && !first->IsValid(gradient)) gradient = Thiessen(*second, X[r][c], Y[r][c]);
        // A missing part never enters the sum as a number.
        if (!first->IsValid(base) || !first->IsValid(gradient)) out = first->marker;
        else out = base + Z[r][c] * gradient;
      });
      break;
    }
    case 7:
      ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool& none) {
        if (out != nodata) return;
        out = IdwAt(*first, idw, x[r][c], y[r][c]);
        none = !first->IsValid(out);
        if (none) out = Thiessen(*first, X[r][c], Y[r][c]);
      });
      break;
    case 8: {
      const double* const* S2 = cells.secondSpline;
      const PreparedStations* second = in.second;
      ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool& none) {
        const double s2 = S2 ? S2[r][c] : nodata;
        if (out != nodata && s2 != nodata) {
          out += Z[r][c] * s2;
          return;
        }
        out = IdwAt(*first, idw, x[r][c], y[r][c]);
        none = !first->IsValid(out);
        if (!none) return;
        // Out of reach: the nearest stations that report, combined by the elevation as the method does.
        const double base = Thiessen(*first, X[r][c], Y[r][c]);
        const double gradient = second ? Thiessen(*second, X[r][c], Y[r][c]) : first->marker;
        if (!first->IsValid(base) || !first->IsValid(gradient)) out = first->marker;
        else out = base + Z[r][c] * gradient;
      });
      break;
    }
    case 12: {
      const LapseRateSettings& lapse = m.lapse;
      ForComputedCells(domain, result, report, [&](long r, int c, double& out, bool&) {
        out = ThiessenWithLapseRate(*first, lapse, X[r][c], Y[r][c], Z[r][c]);
      });
      break;
    }
    default:
      break;
  }
  report.noStationCount = SumRows(report.noStationRows);
  return {};
}

long CountCellsOutOfReach(const PreparedStations& s, const IdwSettings& p, const CellDomain& d,
                          const double* const* x, const double* const* y) {
  const long rows = d.lastRow >= d.firstRow ? d.lastRow - d.firstRow + 1 : 0;
  std::vector<int32_t> counts(size_t(rows), 0);
  int32_t* const rowCounts = counts.data();
  const bool anisotropic = p.ratio < 1;
  const double* sx = anisotropic ? s.xr.data() : s.x.data();
  const double* sy = anisotropic ? s.yr.data() : s.y.data();
  const int n = s.count;
  // The weights of the inverse distance: a station counts when its distance (1 m for one on the point)
  // lies within the bound, squared for the weight 2 as the grid compares it.
  const bool squared = p.weightCode == 2000;
  const double bound = squared ? p.maxDistanceSquared : p.maxDistance;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::ExtentTeam(d.firstRow, d.lastRow, d.rowExtents))
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    int32_t out = 0;
    for (int c = e.first; c <= e.last; ++c) {
      if (!d.IsComputedCell(r, c)) continue;
      bool reached = false;
      for (int i = 0; i < n && !reached; ++i) {
        const double dx = anisotropic ? p.ratio * (sx[i] - x[r][c]) : sx[i] - x[r][c];
        const double dy = sy[i] - y[r][c];
        double d2 = dx * dx + dy * dy;
        if (d2 == 0) d2 = 1;
        reached = squared ? d2 <= bound : std::sqrt(d2) <= bound;
      }
      out += reached ? 0 : 1;
    }
    rowCounts[r - d.firstRow] = out;
  }
  return SumRows(counts);
}

std::vector<double> NearestCellDistances(const PreparedStations& s, const IdwSettings& p, const CellDomain& d,
                                         const double* const* x, const double* const* y) {
  const long rows = d.lastRow >= d.firstRow ? d.lastRow - d.firstRow + 1 : 0;
  const int n = s.count;
  // The squared distances per row and station, combined in row order after the loop.
  std::vector<double> nearest(size_t(rows) * size_t(n), HUGE_VAL);
  double* const rowNearest = nearest.data();
  const bool anisotropic = p.ratio < 1;
  const double* sx = anisotropic ? s.xr.data() : s.x.data();
  const double* sy = anisotropic ? s.yr.data() : s.y.data();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::ExtentTeam(d.firstRow, d.lastRow, d.rowExtents))
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    double* best = rowNearest + size_t(r - d.firstRow) * size_t(n);
    for (int c = e.first; c <= e.last; ++c) {
      if (!d.IsComputedCell(r, c)) continue;
      for (int i = 0; i < n; ++i) {
        const double dx = anisotropic ? p.ratio * (sx[i] - x[r][c]) : sx[i] - x[r][c];
        const double dy = sy[i] - y[r][c];
        double d2 = dx * dx + dy * dy;
        if (d2 == 0) d2 = 1;  // a station on the point weighs as one at 1 m
        if (d2 < best[i]) best[i] = d2;
      }
    }
  }
  std::vector<double> distances(size_t(n), HUGE_VAL);
  for (long r = 0; r < rows; ++r)
    for (int i = 0; i < n; ++i)
      distances[size_t(i)] = std::min(distances[size_t(i)], nearest[size_t(r) * size_t(n) + size_t(i)]);
  for (double& v : distances) v = std::sqrt(v);
  return distances;
}

double NearestStationDistance(const PreparedStations& s, const IdwSettings& p, const CellDomain& d,
                              const double* const* x, const double* const* y) {
  double best = HUGE_VAL;
  for (const double v : NearestCellDistances(s, p, d, x, y)) best = std::min(best, v);
  return best;
}

// ---- one point -----------------------------------------------------------------------------------------

void PointCell(const GridGeometry& g, double x, double y, long& row, int& column) {
  double r = double(g.nrows) - std::trunc((y - g.yllcorner) / g.cellsize);
  if (!(r >= 1)) r = 1;
  if (r > g.nrows) r = g.nrows;
  const double qx = (x - g.xllcorner) / g.cellsize;
  double c = qx < 0 ? 1 : std::trunc(qx) + 1;
  if (!(c >= 1)) c = 1;
  if (c > g.ncols) c = g.ncols;
  row = long(r);
  column = int(c);
}

double InterpolateAtPoint(const PointContext& ctx, double x, double y, double t) {
  const MethodSettings& m = *ctx.settings;
  const StepInputs& in = *ctx.inputs;
  const GridGeometry& g = *ctx.geometry;
  const PreparedStations& first = *in.first;
  const double N = m.stationNodata, marker = m.MissingMarker();
  // Distance-based methods work in rotated coordinates when anisotropy is on.
  double px = x, py = y;
  if (m.idw.ratio < 1 && x != g.nodata && y != g.nodata) RotatePoint(g.xllcorner, g.yllcorner, ctx.slope, x, y, px, py);
  long row;
  int col;
  PointCell(g, x, y, row, col);
  const CellGrids* cells = ctx.cells;
  auto corners = [&]() -> const int32_t* {
    static const int32_t none[4] = {0, 0, 0, 0};
    if (cells && cells->lookup && cells->lookup->Contains(row, col)) return cells->lookup->Corners(row, col);
    return none;
  };
  RegressionCoefficients absentCoefficients;
  absentCoefficients.SetMissing(marker);
  const RegressionCoefficients& k = in.regression ? *in.regression : absentCoefficients;

  // A point that no station reaches takes the nearest station that reports, as a cell does.
  auto nearest = [&](double v) { return IsValidValue(v, N) ? v : Thiessen(first, x, y); };
  switch (m.method) {
    case 1: return nearest(IdwAt(first, m.idw, px, py));
    case 2:
    case 10: return AltitudeRegression(k, N, m.modelNodata, x, y, t);
    case 3:
    case 11: {
      const double I = IdwAt(first, m.idw, px, py);
      const double R = AltitudeRegression(k, N, m.modelNodata, x, y, t);
      const bool iValid = IsValidValue(I, N), rValid = IsValidValue(R, N);
      if (iValid && rValid) return m.idwFraction * I + (1 - m.idwFraction) * R;
      if (iValid) return I;
      if (rValid) return R;
      return nearest(marker);
    }
    case 4: return Thiessen(first, x, y);
    case 5: return nearest(Bilinear(first, m.idw, corners(), px, py));
    case 6: {
      double base = Bilinear(first, m.idw, corners(), px, py);
      double gradient = in.second ? Bilinear(*in.second, m.idw, corners(), px, py) : marker;
      base = nearest(base);
      if (in.second && !IsValidValue(gradient, N)) gradient = Thiessen(*in.second, x, y);
      if (!IsValidValue(base, N) || !IsValidValue(gradient, N)) return marker;
      return base + cells->elevation[row][col] * gradient;
    }
    case 7:
    case 8: return Thiessen(first, cells->X[row][col], cells->Y[row][col]);
    case 9: return ctx.result[row][col];
    case 12: return ThiessenWithLapseRate(first, m.lapse, x, y, t);
    default: return marker;
  }
}

double FinishPointValue(double value, double stationNodata, double scaling, const double limits[4],
                        bool useScenario, bool addScenario, double scenario) {
  if (!IsValidValue(value, stationNodata)) return value;
  value *= scaling;
  if (value < limits[0]) value = limits[1];
  else if (value > limits[2]) value = PassesUpperLimit(value, limits[2]) ? limits[3] : limits[2];
  if (useScenario) value = addScenario ? value + scenario : value * scenario;
  return value;
}

double MissingValueAfterLimits(double missing, const double limits[4]) {
  if (missing < limits[0]) return limits[1];
  if (missing > limits[2]) return PassesUpperLimit(missing, limits[2]) ? limits[3] : limits[2];
  return missing;
}

long FillFromNearestValue(const CellDomain& d, double** grid, long rows, int cols, double stationNodata,
                          double modelNodata) {
  const double threshold = -stationNodata;
  auto missing = [=](double v) { return !(v >= threshold) || v == modelNodata; };
  struct Hole {
    long r;
    int c;
  };
  std::vector<Hole> holes;
  long computed = 0;
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    for (int c = e.first; c <= e.last; ++c) {
      if (!d.IsComputedCell(r, c)) continue;
      ++computed;
      if (missing(grid[r][c])) holes.push_back({r, c});
    }
  }
  if (holes.empty()) return 0;
  if (long(holes.size()) == computed) return -1;

  // Rings of growing distance around the hole; a cell of ring k lies at least k cells away, so the search
  // ends after the ring beyond which nothing nearer can lie. Sources are read from the grid as read: the
  // values are gathered first and set afterwards.
  const long n = long(holes.size());
  std::vector<double> fill(size_t(n), modelNodata);
  const long reach = std::max<long>(rows, cols);
#pragma omp parallel for schedule(dynamic, 16) num_threads(parallel::Team(n))
  for (long i = 0; i < n; ++i) {
    const long r0 = holes[size_t(i)].r;
    const int c0 = holes[size_t(i)].c;
    long best = std::numeric_limits<long>::max();
    double value = modelNodata;
    for (long k = 1; k <= reach && best > k * k; ++k) {
      for (long dr = -k; dr <= k; ++dr) {
        const long r = r0 + dr;
        if (r < 1 || r > rows) continue;
        const bool edge = dr == -k || dr == k;
        for (long dc = -k; dc <= k; dc += edge ? 1 : 2 * k) {
          const long c = c0 + dc;
          if (c < 1 || c > cols) continue;
          const double v = grid[r][c];
          if (missing(v)) continue;
          const long d2 = dr * dr + dc * dc;
          if (d2 < best) {
            best = d2;
            value = v;
          }
        }
      }
    }
    fill[size_t(i)] = value;
  }
  for (long i = 0; i < n; ++i) grid[holes[size_t(i)].r][holes[size_t(i)].c] = fill[size_t(i)];
  return n;
}

void PostProcessGrid(const PostProcessSettings& p, const CellDomain& d, const double* const* X,
                     const double* const* Y, double** result, PostProcessReport& report) {
  const long rows = d.lastRow >= d.firstRow ? d.lastRow - d.firstRow + 1 : 0;
  report.missingRows.assign(size_t(rows), 0);
  report.clippedRows.assign(size_t(rows), 0);
  int32_t* const missingRows = report.missingRows.data();
  int32_t* const clippedRows = report.clippedRows.data();
  const double threshold = -p.stationNodata, modelNodata = p.modelNodata, scaling = p.scaling;
  const bool gridNodata = p.gridNodataMissing;
  const double lower = p.limits[0], lowerValue = p.limits[1], upper = p.limits[2], upperValue = p.limits[3];
  const bool scenario = p.scenario != 0, addScenario = p.scenario == 2;
  const double* const* scenarioGrid = p.scenarioGrid;
  const ScenarioPoint* points = p.scenarioPoints;
  const int pointCount = p.scenarioCount;
  const double* const* scale = p.scalingGrid;
  auto missing = [=](double v) { return !(v >= threshold) || (gridNodata && v == modelNodata); };
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::ExtentTeam(d.firstRow, d.lastRow, d.rowExtents))
  for (long r = d.firstRow; r <= d.lastRow; ++r) {
    const RowExtent e = d.rowExtents[r];
    double* __restrict row = result[r];
    int32_t missed = 0, clipped = 0;
    for (int c = e.first; c <= e.last; ++c) {
      if (!d.IsComputedCell(r, c)) continue;
      double v = row[c];
      const bool none = missing(v);
      // A missing value is never scaled: a scaled marker could look like a valid value.
      if (!none) v *= scaling;
      if (v < lower) {
        v = lowerValue;
      } else if (v > upper) {
        const bool passes = PassesUpperLimit(v, upper);
        v = passes ? upperValue : upper;
        clipped += passes && !none ? 1 : 0;
      }
      missed += none ? 1 : 0;
      if (!missing(v)) {
        if (scenario) {
          double s = 0;
          if (scenarioGrid) s = scenarioGrid[r][c];
          else if (pointCount > 0) s = NearestScenarioValue(points, pointCount, X[r][c], Y[r][c]);
          v = addScenario ? v + s : v * s;
        }
        if (scale) v *= scale[r][c];
      }
      row[c] = v;
    }
    missingRows[r - d.firstRow] = missed;
    clippedRows[r - d.firstRow] = clipped;
  }
  report.missing = SumRows(report.missingRows);
  report.clipped = SumRows(report.clippedRows);
}

}  // namespace meteo
