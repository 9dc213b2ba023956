// Regions of the basin (for example regions of their own regression of a meteorological variable) and
// the weights with which a cell near a region border blends its own region with up to two neighbouring
// ones, so that the regional superposition of the interpolation has no seams.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "setup/defltuzr.h"

namespace {

constexpr int32_t kMaxRegionCode = 32767;
constexpr int32_t kMaxRegions = 30;

}  // namespace

void defaultini::MakeRegionWeightGrids() {
  regionCount = 0;
  largestRegionCode = 0;
  regionCodeMap.clear();
  regionTable.clear();
  regionGrid = nullptr;
  regionGridIndex = 0;
  for (int k = 0; k < 4; ++k) {
    regionWeights[k] = regionNeighbours[k] = nullptr;
    regionWeightIndex[k] = regionNeighbourIndex[k] = 0;
  }

  double** zone = ZoneGridEntry().grid;
  int index = SetupGridIndex(grids::kRegressionRegions);
  if (index == 0) {
    // Without a region grid the whole basin is one region.
    index = FreeGridIndex();
    if (index >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull, ")\n");
    double** g =
        RegisterSetupGrid(index, DerivedFileName(ZoneGridEntry().fileName, ".$r1"), grids::kRegressionRegions);
    for (int32_t r = 1; r <= nrows; ++r)
      for (int32_t c = 1; c <= ncols; ++c) g[r][c] = zone[r][c] == nodata ? nodata : 1.0;
  }
  regionGridIndex = index;
  regionGrid = registry[index].grid;

  {
    ControlFileScope control(*this);
    // Every run reads the section, whether or not a region grid splits the basin; with no region grid it
    // is one region and the distance changes nothing, so the message says what to write.
    if (!SeekKeyword("[region_transition_distance]", false))
      ThrowFatal(log, 17, "FATAL: error in control file, [region_transition_distance]; (EOF)not found!\n"
                          "The section is required with or without a region grid (\"regression_regions\"); "
                          "without one the whole basin is one region and the distance has no effect, e.g.:\n"
                          "[region_transition_distance]\n0    transition distance between regions (m)");
    // A width in map units; 0 means sharp borders (the weights take 0.01), a negative width none at all.
    ReadValue(control.get(), "%lf", &transitionDistance, "transition distance (if or if not using a region grid) ",
              kNonNegative);
    control.Close();
  }

  RankRegionCodes(index);

  const std::string stemSource = registry[index].fileName;
  int next = FreeGridIndex();
  if (next >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid found in memory (at position ", kRegistryFull, ")");
  auto add = [&](const char* suffix, RegistryGridName name, int& slot, double**& grid) {
    slot = next++;
    grid = RegisterSetupGrid(slot, DerivedFileName(stemSource, suffix), name);
  };
  add(".$w1", grids::kRegressionWeights1, regionWeightIndex[1], regionWeights[1]);
  if (regionCount > 1) {
    add(".$r2", grids::kRegressionRegions2, regionNeighbourIndex[2], regionNeighbours[2]);
    add(".$w2", grids::kRegressionWeights2, regionWeightIndex[2], regionWeights[2]);
  }
  if (regionCount > 2) {
    add(".$r3", grids::kRegressionRegions3, regionNeighbourIndex[3], regionNeighbours[3]);
    add(".$w3", grids::kRegressionWeights3, regionWeightIndex[3], regionWeights[3]);
  }

  GenerateRegionWeights();

  WriteOnce(regionWeightIndex[1]);
  if (regionCount > 1) {
    WriteOnce(regionNeighbourIndex[2]);
    WriteOnce(regionWeightIndex[2]);
  }
  if (regionCount > 2) {
    WriteOnce(regionNeighbourIndex[3]);
    WriteOnce(regionWeightIndex[3]);
  }
}

void defaultini::RankRegionCodes(int32_t index) {
  const std::string file = registry[index].fileName;
  *log << "ranking regions from " << file << " for " << moduleName << "[end-entry]";
  if (processNumber != 0) return;
  double** region = registry[index].grid;
  double** zone = ZoneGridEntry().grid;

  std::vector<uint8_t> present(size_t(kMaxRegionCode) + 1, 0);
  int32_t count = 0, largest = 0;
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (zone[r][c] == nodata) continue;
      // Region grids hold whole numbers; a fraction is cut off here and in the weight search alike.
      const double code = std::trunc(region[r][c]);
      if (!(code >= 1 && code <= kMaxRegionCode))
        ThrowFatal(log, 3, "FATAL: invalid region code in ", file, "!\n (codes has to be between 1 and ",
                   kMaxRegionCode, ")!\n");
      const int32_t k = int32_t(code);
      if (present[size_t(k)]) continue;
      present[size_t(k)] = 1;
      if (++count > kMaxRegions) ThrowFatal(log, 4, "FATAL: too much zones in ", file, ", (max. ", kMaxRegions, ")!\n");
      largest = std::max(largest, k);
    }

  regionCodeMap.assign(size_t(largest) + 1, 0);
  for (int32_t k = 0, n = 0; k <= largest; ++k)
    if (present[size_t(k)]) regionCodeMap[size_t(k)] = ++n;

  struct Sums {
    int64_t rows = 0, columns = 0;
    double rowsExact = 0, columnsExact = 0, cells = 0;
  };
  std::vector<Sums> sums(size_t(count) + 1);
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (zone[r][c] == nodata || region[r][c] == nodata) continue;
      Sums& s = sums[size_t(regionCodeMap[size_t(std::trunc(region[r][c]))])];
      s.rows += r;
      s.columns += c;
      s.rowsExact += r;
      s.columnsExact += c;
      s.cells += 1;
    }
  regionTable.assign(size_t(count) + 1, RegionRecord{});
  for (int32_t i = 1; i <= count; ++i) {
    const Sums& s = sums[size_t(i)];
    if (s.cells <= 0) continue;
    RegionRecord& t = regionTable[size_t(i)];
    t.meanRow = int32_t(s.rows / int64_t(s.cells));
    t.meanColumn = int32_t(s.columns / int64_t(s.cells));
    t.meanRowExact = s.rowsExact / s.cells;
    t.meanColumnExact = s.columnsExact / s.cells;
    t.cellCount = s.cells;
  }
  regionCount = count;
  largestRegionCode = largest;
}

void defaultini::GenerateRegionWeights() {
  *log << "generating region weight grids" << "[end-entry]";
  if (processNumber != 0) return;
  if (!(transitionDistance > 0)) transitionDistance = 0.01;
  const double w = transitionDistance / cellsize;  // half-width of the transition in cells
  const int32_t n = regionCount;
  double** zone = ZoneGridEntry().grid;
  double** r1 = regionGrid;
  double** w1 = regionWeights[1];
  double** r2 = n > 1 ? regionNeighbours[2] : nullptr;
  double** w2 = n > 1 ? regionWeights[2] : nullptr;
  double** r3 = n > 2 ? regionNeighbours[3] : nullptr;
  double** w3 = n > 2 ? regionWeights[3] : nullptr;

  // The codes the search compares, one per cell with a frame of one cell; 0 marks a cell outside the
  // basin (codes are 1 or more). The region grid keeps whole codes in the basin and nodata outside.
  const long stride = long(ncols) + 2;
  std::vector<int32_t> codes(size_t(stride) * size_t(nrows + 2), 0);
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      // The grids say nodata outside the basin and the row extents, as their header does (the loop below
      // visits the row extents only).
      w1[r][c] = nodata;
      if (r2) r2[r][c] = w2[r][c] = nodata;
      if (r3) r3[r][c] = w3[r][c] = nodata;
      if (!(zone[r][c] > nodata)) {
        r1[r][c] = nodata;
        continue;
      }
      const double code = std::trunc(r1[r][c]);
      r1[r][c] = code;
      codes[size_t(r * stride + c)] = code > 0 ? int32_t(code) : 0;
    }

  // No cell lies farther than the grid's diagonal: the search disk is cut there, so a transition distance
  // of any size gives whole numbers of rows and columns (the weights keep using w itself).
  const double diagonal = std::ceil(std::hypot(double(nrows), double(ncols)));
  const double reach = std::min(w, diagonal);
  const int32_t k = int32_t(reach);
  const double ww = reach * reach;
  const int32_t rows = nrows, cols = ncols;
  const double nd = nodata;
  const int32_t* code = codes.data();
  // Rows are independent: each writes only its own cells of the weight grids and reads the fixed codes.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, rows, cols))
  for (int32_t r = 1; r <= rows; ++r) {
    const int32_t c0 = rowExtents ? std::max(1, rowExtents[r].first) : 1;
    const int32_t c1 = rowExtents ? std::min(cols, rowExtents[r].last) : cols;
    for (int32_t c = c0; c <= c1; ++c) {
      if (!(zone[r][c] > nd)) {
        w1[r][c] = nd;
        if (r2) r2[r][c] = w2[r][c] = nd;
        if (r3) r3[r][c] = w3[r][c] = nd;
        continue;
      }
      if (n == 1) {
        w1[r][c] = 1.0;
        continue;
      }
      const int32_t own = code[r * stride + c];
      double weight1 = w, weight2 = w, weight3 = w;
      int32_t region2 = 0, region3 = 0;
      int32_t q2 = r, p2 = c, q3 = r, p3 = c;  // nearest cells found of the two neighbouring regions
      for (int32_t q = std::max(1, r - k); q <= std::min(rows, r + k); ++q) {
        const double dq = double(r - q);
        const int32_t h = int32_t(std::sqrt(ww - dq * dq));
        const int32_t* row = code + q * stride;
        for (int32_t p = std::max(1, c - h); p <= std::min(cols, c + h); ++p) {
          const int32_t v = row[p];
          if (v == own || v == 0) continue;
          if (region2 == 0) region2 = v;
          const double dp = double(c - p);
          const double d = std::trunc(std::sqrt(dq * dq + dp * dp));
          if (v == region2) {
            if (weight1 >= d) {
              weight1 = weight2 = d;
              q2 = q;
              p2 = p;
            }
            continue;
          }
          if (region3 == 0) region3 = v;
          if (v == region3) {
            if (weight3 >= d) {
              weight3 = d;
              q3 = q;
              p3 = p;
            }
          } else if (weight3 > weight2) {
            // A further region replaces the farther of the two found so far when it is nearer.
            if (weight3 > d) {
              region3 = v;
              weight3 = d;
              q3 = q;
              p3 = p;
            }
          } else if (weight2 > d) {
            region2 = v;
            weight2 = d;
            q2 = q;
            p2 = p;
          }
        }
      }
      // Own weight from the distance to the nearest other region: 1/2 at the border, 1 from w on.
      weight1 = std::clamp(weight1 / (2 * w) + 0.5, 0.5, 1.0);
      if (n == 2) {
        weight2 = 1 - weight1;
      } else if (region3 > 0) {
        // Three regions near the cell: blend by inverse distances, damped near the transition edge.
        const double d2 = std::sqrt(double(r - q2) * (r - q2) + double(c - p2) * (c - p2));
        const double d3 = std::sqrt(double(r - q3) * (r - q3) + double(c - p3) * (c - p3));
        double a = w - std::min(d2, d3), b2 = w + d2, b3 = w + d3;
        if (a <= 0) a = 1;
        if (b2 <= 0) b2 = 1;
        if (b3 <= 0) b3 = 1;
        const double m = std::min({a, b2, b3});
        const double t = (0.9 - 0.5 * std::cos(m / w * 1.5707963)) / (2 * w);
        const double g1 = std::max(0.0, 1 / a - t), g2 = std::max(0.0, 1 / b2 - t), g3 = std::max(0.0, 1 / b3 - t);
        const double g = g1 + g2 + g3;
        weight1 = g1 / g;
        weight2 = g2 / g;
        if (weight1 + weight2 > 1) weight2 = 1 - weight1;
        weight3 = 1 - weight1 - weight2;
      } else {
        weight3 = 0;
        weight2 = region2 > 0 ? 1 - weight1 : 0;
      }
      w1[r][c] = weight1;
      r2[r][c] = region2;
      w2[r][c] = weight2;
      if (r3) {
        r3[r][c] = region3;
        w3[r][c] = weight3;
      }
    }
  }
  *log << std::string(size_t(nrows), '.') << "[end-entry]";
}
