// Dynamic glaciers: one record per glacier code of "GlacierCodes" with its area, volume and elevation
// bands. Once a year the accumulated mass balance changes each glacier's volume, the volume gives the
// new area by volume-area scaling (V = c·A^γ, V in 10⁶ m³, A in km²), and cells are added to or removed
// from the glacier band by band, the lower bands most, until the glacierized area matches.
//
// Each glacier keeps the grid positions of the cells that carry its code, so that the passes of the
// yearly update visit a glacier's own cells and their neighbours rather than the whole grid; only the
// rebuild of all glaciers, the volume change and the redistribution of lost mass balance walk the grid,
// a fixed number of times per year.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "framework/exchangegrids.h"
#include "framework/modelobject.h"

class DiagnosticsLog;

// A cell a band may change: its entries in "GlacierizedCells" (glacierized fraction) and "GlacierCodes".
struct GlacierCell {
  double* fraction = nullptr;
  double* code = nullptr;
  int full = 0;  // 1: may not change in the current direction
};

struct GlacierElevationBand {
  double lower = 0.0, upper = 0.0, width = 0.0;  // m
  long cellCount = 0;
  std::vector<GlacierCell> cells;  // in the order they were added: earlier cells change first

  // Sets the full flags for a change of n cells (n > 0 grows: fractions below 1 may change; n < 0
  // shrinks: fractions above 0 may; n = 0: none) and returns the number of cells that may change.
  long CountChangeable(double n);
  // Adds x to the fraction of every cell that may change, spreading what bounded cells could not take
  // over the others in up to five sweeps. A cell that drops below 0 leaves the glacier (code −9999) and
  // gives its whole fraction. Returns the change (cells) left over.
  double ChangeCells(double x);
};

struct Glacier {
  int code = 0;
  double cellsize = 0.0;  // m
  long cellCount = 0;
  double area = 0.0;    // km²
  double volume = 0.0;  // 10⁶ m³
  double referenceArea = 0.0, referenceVolume = 0.0;  // at the previous yearly update
  double c = 28.5, gamma = 1.36;                       // volume-area scaling
  double minElevation = 10000.0, maxElevation = -10000.0;
  int bandCount = 0;
  int extraWeightBand0 = 0;
  int subbasin = 0;  // subbasin zone value of the glacier's first cell
  double cellsToChange = 0.0, cellsChanged = 0.0;
  long changeableCount = 0;
  double lostMass = 0.0, oldArea = 0.0, newArea = 0.0, specificBalance = 0.0;
  std::vector<GlacierElevationBand> bands;  // lowest first
  // Grid positions (row × (ncols + 2) + column, row-major ascending) of the cells that carried the code
  // when last indexed; a position whose code has changed since is skipped where it is read.
  std::vector<long> cells;

  bool ElevationUnset() const { return minElevation > maxElevation; }
  void ResetElevation() {
    minElevation = 10000.0;
    maxElevation = -10000.0;
  }
  // A cell joins with `fraction` of its area (km²) at elevation z (m). The first cell sets the elevation
  // range; a later one widens it only when `widens` says so.
  void AddCell(double cellAreaKm2, double fraction, double z, bool widens) {
    ++cellCount;
    area += cellAreaKm2 * fraction;
    if (ElevationUnset()) {
      minElevation = maxElevation = z;
    } else if (widens) {
      if (z > maxElevation)
        maxElevation = z;
      else if (z < minElevation)
        minElevation = z;
    }
  }
  // Band k spans min + k·w to min + (k + 1)·w, w = (max − min)/number of bands; the bands start empty.
  void RebuildBands();
  // The band of a cell at elevation z: the first with lower ≤ z < upper, else the last when z is at or
  // above the maximum, the first when at or below the minimum; null when there is none.
  GlacierElevationBand* BandOf(double z);
  // Fraction per cell and pass for a change of n cells (the glacier's own cells to change when
  // useArgument is false): n/D, D = Σ c_b·(bands − b) + extra weight·c_0·bands, c_b the cells of band b
  // that may change; 0 when no cell may change. Sets the full flags of every band.
  double FractionPerPass(double n, bool useArgument);
};

// What a glacier carries from one yearly update to the next besides the grids: the state block of the
// snow model holds one record per glacier, in list order.
struct GlacierRecord {
  int code = 0;
  int subbasin = 0;
  double volume = 0.0;                                 // 10⁶ m³
  double referenceArea = 0.0, referenceVolume = 0.0;  // km², 10⁶ m³
};

// The grids the glacier list reads and changes, and the extent they cover.
struct GlacierGrids {
  double** fraction = nullptr;        // "GlacierizedCells", 0..1
  double** codes = nullptr;           // "GlacierCodes"
  double** fractionOld = nullptr;     // "GlacierizedCellsOld"
  double** codesOld = nullptr;        // "GlacierCodesOld"
  double** massBalance = nullptr;     // "GlacierMassBalance", mm water equivalent since the start
  double** oldMassBalance = nullptr;  // "OldGlacierMassBalance", its value at the previous update
  double*** firn = nullptr;           // firn stack, levels 0..firnLevels (0 the sum)
  double** firnTotal = nullptr;       // total firn water equivalent (mm)
  int firnLevels = 0;
  double** elevation = nullptr;  // m
  double** subbasins = nullptr;  // subbasin zone grid
  const RowExtent* extents = nullptr;
  long nrows = 0, ncols = 0;
  double cellsize = 0.0;  // m
  double** lakes = nullptr;  // "lake_codes" with lakes on (a lake where 0 or more), else none
};

struct GlacierListSettings {
  double c = 28.5, gamma = 1.36;  // VAscaling, VAexponent
  int bandCount = 1;              // numElevBands
  int extraWeightBand0 = 0;       // extraWeightFactorBand0
  double relSizeNewGlacier = 0.25;
};

class GlacierList {
public:
  static constexpr double kMinimumArea = 0.0543;        // km², smallest glacier of the yearly update
  static constexpr double kMinimumStartArea = 0.01;     // km², smallest glacier at the start
  static constexpr double kIceDensityRatio = 0.85;      // water equivalent per ice thickness
  static constexpr double kTolerance = 1e-5;            // cells
  static constexpr int kMaxPasses = 31;

  GlacierList(const GlacierGrids& grids, const GlacierListSettings& settings, DiagnosticsLog* log)
      : g_(grids), s_(settings), log_(log) {}

  std::vector<Glacier> glaciers;
  std::map<int, int> map;  // glacier code -> index in `glaciers`

  // The list and the map from the grids (cells with a fraction and a code above 0). A glacier whose
  // cells lie in two subbasins ends the run (code 84).
  void BuildGlacierList();
  // Start values after BuildGlacierList: area at least 0.01 km², volume by volume-area scaling, the
  // reference volume and area, the bands and their changeable cells.
  void InitialiseRecords();
  // Counts cells, area and elevation range of the glacier of `code` (all glaciers for −1) from the
  // grids; resolves cells marked −1 and cells of unknown codes into glaciers.
  void RebuildGlacierFromMap(int code, bool extremes);
  // Fills the bands of the glacier of `code` (all for −1) with the cells that may change.
  void AssignChangeableCells(int code);
  // Adds the empty cells next to the glacier's fully glacierized cells.
  void GrowGlacier(int code);
  // The yearly volume and area update of every glacier.
  void UpdateGlaciers();
  // Spreads the mass balance of lost glacier area over the area left.
  void RedistributeLostMassBalance(int code);

  // With lakes on: no glacier takes a lake cell (a lake's water is the pond over its whole cells, which a
  // glacier share would split).
  void KeepOffLakes(double** lakeCodes) { g_.lakes = lakeCodes; }
  bool OnLake(long r, long c) const { return g_.lakes && grids::IsLakeCode(g_.lakes[r][c]); }

  // Volume of a glacier of area a (km²) by the scaling of the settings.
  double VolumeOfArea(double a) const;

  // The records of the glaciers in list order, and their restoration at a warm start: the list takes the
  // order, subbasins, volumes and reference values of the records (a glacier the grids do not show is
  // entered); glaciers without a record follow in their own order with the values they have.
  std::vector<GlacierRecord> Records() const;
  void RestoreRecords(const std::vector<GlacierRecord>& records);

private:
  long Position(long r, long c) const { return r * (g_.ncols + 2) + c; }
  long RowOf(long p) const { return p / (g_.ncols + 2); }
  long ColOf(long p) const { return p % (g_.ncols + 2); }
  bool InGrid(long r, long c) const { return r >= 1 && r <= g_.nrows && c >= 1 && c <= g_.ncols; }
  bool InBasin(long r, long c) const;
  Glacier* Find(double code);
  Glacier NewGlacier(int code, int subbasin) const;
  Glacier& Enter(int code, int subbasin);
  bool OnEdge(long r, long c) const;
  bool Changeable(long r, long c, int code, bool relaxed) const;
  void AddToBand(Glacier& gl, long r, long c);
  void ClearBands(Glacier& gl);
  void InsertCell(Glacier& gl, long p);
  // A known glacier's cell during the rebuild.
  void CountCell(Glacier& gl, long r, long c, bool extremes);
  // A cell marked −1 or of an unknown code: resolved into a glacier and counted.
  void ResolveCell(long r, long c);
  void ScaleNewCell(Glacier& gl, double fraction);
  void RebuildOne(Glacier& gl);
  void ChangeArea(size_t i);

  GlacierGrids g_;
  GlacierListSettings s_;
  DiagnosticsLog* log_;
};
