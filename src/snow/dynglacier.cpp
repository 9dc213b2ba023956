/*
 * Keeps the area and ice volume of each glacier on a grid in step with its mass balance.
 * BuildGlacierList and InitialiseRecords set the glaciers up; UpdateGlaciers then measures them
 * again from the grids, turns the balance into volume, volume into area through volume = c *
 * area^gamma, and the area difference into changed cell fractions. The grids are the shared state:
 * elevation bands hold pointers into them, so ChangeCells writes fractions and codes directly and
 * the next rebuild reads them back. Glaciers sit in one vector with a map from code to index, so a
 * pointer to a glacier lasts only until another is entered. RedistributeLostMassBalance compares
 * old and current grids to spread the balance of vanished ice.
 */
#include "snow/dynglacier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"

namespace {

// Being negative, it fails the "code >= 0" tests, and being below -1 it is skipped by the full
// rebuild instead of being resolved as new ice.
constexpr double kNoCode = -9999.0;  // code of a cell that left its glacier

// Codes are kept as doubles in the grids; rounding rather than truncating keeps a value such as
// 6.9999999 from naming glacier 6.
int CodeOf(double v) { return int(std::lround(v)); }

}  // namespace

// ---------------------------------------------------------------- bands

long GlacierElevationBand::CountChangeable(double n) {
  // The sign of n picks the test: growth needs cells below 1, shrinking needs cells above 0, and n
  // = 0 leaves none. The result is also stored in each cell's full flag, which ChangeCells relies
  // on, so this must run with the right sign before ChangeCells does.
  long count = 0;
  for (GlacierCell& cell : cells) {
    const double f = *cell.fraction;
    const bool changeable = n > 0.0 ? f < 1.0 : (n < 0.0 ? f > 0.0 : false);
    cell.full = changeable ? 0 : 1;
    if (changeable) ++count;
  }
  return count;
}

double GlacierElevationBand::ChangeCells(double x) {
  // Asks k * x from the band, k being its changeable cells, and returns the part that could not be
  // placed. Each sweep shares the remainder among the cells that still had room in the sweep
  // before. Example: fractions 0.9 and 0.5 with x = 0.2 give T = 0.4; the first cell stops at 1
  // having taken 0.1, the second reaches 0.7, and 0.1 remains. The next sweep gives that 0.1 to
  // the second cell, which ends at 0.8, and the result is about 0.
  long k = 0;
  for (const GlacierCell& cell : cells)
    if (!cell.full) ++k;
  double T = double(k) * x;
  double R = T;
  for (int sweep = 1; sweep <= 5; ++sweep) {
    // When every cell hit its limit in the last sweep, k is 0 and so is d; the sweep then changes
    // nothing and the no-progress test below ends the loop.
    const double d = k > 0 ? T / double(k) : 0.0;
    R = T;
    k = 0;
    for (GlacierCell& cell : cells) {
      if (cell.full) continue;
      const double f = *cell.fraction + d;
      const bool ofGlacier = *cell.code >= 0.0;
      if (f < 0.0 && ofGlacier) {
        // R is negative while shrinking, so adding the fraction moves it towards 0.
        R += *cell.fraction;  // the cell gives what it has, not what d asked of it
        *cell.fraction = 0.0;
        *cell.code = kNoCode;  // the cell leaves the glacier
      } else if (f > 1.0 && ofGlacier) {
        *cell.fraction = 1.0;
        // Only the part of d up to the limit counts: from 0.9 with d = 0.2, f is 1.1 and 0.1 is
        // booked. A cell already at 1 books 0 in later sweeps.
        R -= d - (f - 1.0);
      } else if (ofGlacier) {
        *cell.fraction = f;
        R -= d;
        ++k;
      }
    }
    // Ends when the remainder is within tolerance or when the sweep placed nothing, in which case
    // further sweeps could not help either.
    if (sweep < 5 && (std::fabs(R) <= GlacierList::kTolerance || std::fabs(T - R) <= GlacierList::kTolerance))
      return R;
    T = R;
  }
  std::fprintf(stderr, "error: could not remove or add the required number of cells for the glacier\n");
  return R;
}

// ---------------------------------------------------------------- one glacier

void Glacier::RebuildBands() {
  // Assigning fresh bands also drops their cell lists, so AssignChangeableCells has to follow
  // before the bands are used again.
  bands.assign(size_t(std::max(bandCount, 0)), GlacierElevationBand{});
  // Bands are equally high: from 2000 to 2500 with 5 bands, w is 100 and band 1 covers 2100 to
  // 2200.
  const double w = bandCount > 0 ? (maxElevation - minElevation) / double(bandCount) : 0.0;
  for (int k = 0; k < bandCount; ++k) {
    GlacierElevationBand& b = bands[size_t(k)];
    b.lower = minElevation + double(k) * w;
    b.upper = minElevation + double(k + 1) * w;
    b.width = w;
  }
}

// Bands are closed below and open above, so a cell on a shared limit belongs to the upper band.
// The highest elevation thus lies in no interval and is caught by the test after the loop. Cells
// outside the range, which cells with firn can be because they do not widen it, go to the end
// bands. An elevation that is not a number gives nullptr.
GlacierElevationBand* Glacier::BandOf(double z) {
  if (bands.empty()) return nullptr;
  for (GlacierElevationBand& b : bands)
    if (b.lower <= z && z < b.upper) return &b;
  if (z >= maxElevation) return &bands.back();
  if (z <= minElevation) return &bands.front();
  return nullptr;
}

double Glacier::FractionPerPass(double n, bool useArgument) {
  // Solves for the fraction x that makes one pass of ChangeArea ask for n cells in total. That
  // pass changes band b (nb - b) times, so D counts each changeable cell once per change. Example:
  // bands of 10, 10 and 5 cells with an extra weight of 1 give D = 30 + 30 + 20 + 5 = 85, so n =
  // 8.5 yields x = 0.1. CountChangeable also refreshes the full flags for the sign of n.
  if (!useArgument) n = cellsToChange;
  const double nb = double(bands.size());
  double D = 0.0;
  for (size_t b = 0; b < bands.size(); ++b) {
    const double cb = double(bands[b].CountChangeable(n));
    D += cb * (nb - double(b));
    // The lowest band changes extra-weight times more in every pass.
    if (b == 0) D += double(extraWeightBand0) * cb * nb;
  }
  // With no changeable cell D is 0, and 0 is returned instead of dividing.
  return D > 0.0 ? n / D : 0.0;
}

// ---------------------------------------------------------------- the list

double GlacierList::VolumeOfArea(double a) const { return s_.c * std::pow(a, s_.gamma); }

bool GlacierList::InBasin(long r, long c) const {
  // The row is used as an index before anything is tested, so r must be a valid row; GrowGlacier
  // checks InGrid first for that reason.
  const RowExtent e = g_.extents[r];
  return c >= e.first && c <= e.last && g_.subbasins[r][c] != kNodata;
}

Glacier* GlacierList::Find(double code) {
  // The returned pointer goes into the glaciers vector and becomes invalid when Enter makes it
  // grow, so look the glacier up again after any call that may enter one.
  const auto it = map.find(CodeOf(code));
  return it == map.end() ? nullptr : &glaciers[size_t(it->second)];
}

Glacier GlacierList::NewGlacier(int code, int subbasin) const {
  Glacier gl;
  gl.code = code;
  gl.cellsize = g_.cellsize;
  gl.c = s_.c;
  gl.gamma = s_.gamma;
  gl.bandCount = s_.bandCount;
  gl.extraWeightBand0 = s_.extraWeightBand0;
  gl.subbasin = subbasin;
  return gl;
}

Glacier& GlacierList::Enter(int code, int subbasin) {
  // The index is taken before push_back, so it is the new glacier's own position. Callers make
  // sure the code is unknown; entering a known one would redirect the map and leave the older
  // glacier unreachable through Find.
  map[code] = int(glaciers.size());
  glaciers.push_back(NewGlacier(code, subbasin));
  return glaciers.back();
}

std::vector<GlacierRecord> GlacierList::Records() const {
  std::vector<GlacierRecord> records;
  for (const Glacier& gl : glaciers)
    records.push_back(GlacierRecord{gl.code, gl.subbasin, gl.volume, gl.referenceArea, gl.referenceVolume});
  return records;
}

void GlacierList::RestoreRecords(const std::vector<GlacierRecord>& records) {
  // Puts the glaciers in the order of the records, followed by those no record names, and builds
  // the map anew because positions change. A known glacier keeps its cells and bands; an unknown
  // code gets a new glacier that has none until a rebuild.
  std::vector<Glacier> ordered;
  std::vector<bool> taken(glaciers.size(), false);
  std::map<int, int> restored;
  for (const GlacierRecord& rec : records) {
    // Skipping repeats also keeps a glacier from being moved out of the old vector twice; the
    // first record of a code wins.
    if (restored.count(rec.code)) continue;  // a code names one glacier
    const auto it = map.find(rec.code);
    Glacier gl;
    if (it != map.end()) {
      gl = std::move(glaciers[size_t(it->second)]);
      taken[size_t(it->second)] = true;
    } else {
      gl = NewGlacier(rec.code, rec.subbasin);
    }
    gl.subbasin = rec.subbasin;
    gl.volume = rec.volume;
    gl.referenceArea = rec.referenceArea;
    gl.referenceVolume = rec.referenceVolume;
    restored[rec.code] = int(ordered.size());
    ordered.push_back(std::move(gl));
  }
  for (size_t i = 0; i < glaciers.size(); ++i)
    if (!taken[i]) ordered.push_back(std::move(glaciers[i]));
  glaciers = std::move(ordered);
  map.clear();
  for (size_t i = 0; i < glaciers.size(); ++i) map[glaciers[i].code] = int(i);
}

void GlacierList::BuildGlacierList() {
  glaciers.clear();
  map.clear();
  const double cellArea = g_.cellsize * g_.cellsize / 1e6;  // km²
  for (long r = 1; r <= g_.nrows; ++r) {
    const RowExtent e = g_.extents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (g_.subbasins[r][c] == kNodata) continue;
      const double f = g_.fraction[r][c];
      const double code = g_.codes[r][c];
      // Written as a negated condition so that a fraction or code that is not a number is rejected
      // too.
      if (!(f > 0.0 && code > 0.0)) continue;
      const int subbasin = CodeOf(g_.subbasins[r][c]);
      Glacier* gl = Find(code);
      if (!gl) gl = &Enter(CodeOf(code), subbasin);
      // The glacier's runoff goes to one subbasin: a glacier across a divide cannot be routed.
      if (gl->subbasin != subbasin)
        ThrowFatal(log_, 84, "FATAL: \n\n=======================================\n", "!!!! ERROR !!!! \n\n",
                   "glacier ", gl->code, " is located in more than one subbasin:\n",
                   "First cell was found in subbasin ", gl->subbasin, ",\n", "whereas the cell in row ", r,
                   " and col ", c, " belongs to subbasin ", subbasin,
                   ".\nPlease make sure that each single glacier belongs to one specific subbasin only.");
      // Only firn-free cells widen the elevation range.
      gl->AddCell(cellArea, f, g_.elevation[r][c], g_.firnTotal[r][c] == 0.0);
      gl->referenceVolume += (g_.oldMassBalance[r][c] - g_.massBalance[r][c]) * f / 1000.0 * cellArea;
    }
  }
  // Index every basin cell carrying a known code (also cells of fraction 0 or nodata).
  for (long r = 1; r <= g_.nrows; ++r) {
    const RowExtent e = g_.extents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (g_.subbasins[r][c] == kNodata) continue;
      // Cells are appended row by row, which gives the sorted order InsertCell needs for its
      // binary search.
      if (Glacier* gl = Find(g_.codes[r][c])) gl->cells.push_back(Position(r, c));
    }
  }
}

void GlacierList::InitialiseRecords() {
  const double vmin = VolumeOfArea(kMinimumArea);
  for (Glacier& gl : glaciers) {
    if (gl.area <= kMinimumStartArea) gl.area = kMinimumStartArea;
    // Start volume follows from the measured area, after very small areas were raised to the
    // minimum.
    gl.volume = gl.c * std::pow(gl.area, gl.gamma);
    gl.referenceVolume = gl.volume;
    if (gl.referenceVolume <= vmin) {
      gl.referenceVolume = vmin;
      gl.referenceArea = kMinimumArea;
    } else {
      // Inverse of the power law, so reference area and reference volume describe the same point
      // on the curve.
      gl.referenceArea = std::pow(gl.referenceVolume / gl.c, 1.0 / gl.gamma);
    }
    // Bands must exist before AssignChangeableCells below can sort cells into them.
    gl.RebuildBands();
  }
  AssignChangeableCells(-1);
}

// ---------------------------------------------------------------- changeable cells

bool GlacierList::OnEdge(long r, long c) const {
  // Only the four direct neighbours count, and any other code makes an edge, be it another glacier
  // or no glacier. A side that lies outside the grid does not.
  const double code = g_.codes[r][c];
  static constexpr int dr[4] = {-1, 0, 1, 0}, dc[4] = {0, 1, 0, -1};
  for (int k = 0; k < 4; ++k) {
    const long nr = r + dr[k], nc = c + dc[k];
    if (InGrid(nr, nc) && g_.codes[nr][nc] != code) return true;
  }
  return false;
}

bool GlacierList::Changeable(long r, long c, int code, bool relaxed) const {
  if (!InBasin(r, c) || OnLake(r, c)) return false;
  const double cd = g_.codes[r][c];
  if (!(cd > 0.0) || CodeOf(cd) != code) return false;
  const double f = g_.fraction[r][c];
  // Partly covered cells qualify anywhere in the glacier, full ones only at its margin. A negative
  // fraction passes only through the edge test.
  const bool partOrEdge = (f >= 0.0 && f < 1.0) || OnEdge(r, c);
  if (relaxed) return partOrEdge;
  // Cells under firn keep their ice: only bare glacier cells at the margin or partly covered change.
  return f > 0.0 && g_.firnTotal[r][c] <= 0.0 && partOrEdge;
}

void GlacierList::AddToBand(Glacier& gl, long r, long c) {
  GlacierElevationBand* band = gl.BandOf(g_.elevation[r][c]);
  if (!band) return;
  // The band stores addresses of the grid values, so changes made through the band land in the
  // grids at once. The grids must therefore not be reallocated while bands are filled.
  band->cells.push_back(GlacierCell{&g_.fraction[r][c], &g_.codes[r][c], 0});
  ++band->cellCount;
  ++gl.changeableCount;
}

void GlacierList::ClearBands(Glacier& gl) {
  // Band limits stay as they are; only the contents go.
  for (GlacierElevationBand& b : gl.bands) {
    b.cells.clear();
    b.cellCount = 0;
  }
  gl.changeableCount = 0;
}

void GlacierList::AssignChangeableCells(int code) {
  // The code -1 stands for all glaciers. An unknown code leaves targets empty, and nothing
  // happens.
  std::vector<Glacier*> targets;
  if (code == -1) {
    for (Glacier& gl : glaciers) targets.push_back(&gl);
  } else if (Glacier* gl = Find(code)) {
    targets.push_back(gl);
  }
  bool lacking = false;
  for (Glacier* gl : targets) {
    ClearBands(*gl);
    for (long p : gl->cells)
      if (Changeable(RowOf(p), ColOf(p), gl->code, false)) AddToBand(*gl, RowOf(p), ColOf(p));
    lacking = lacking || gl->changeableCount == 0;
  }
  if (!lacking) return;
  // A glacier without changeable cells takes cells of any firn and fraction 0 too. The relaxed test
  // covers the strict one, so the cells added here are those the strict test left out: a band never
  // holds a cell twice.
  for (Glacier* gl : targets) {
    // A call for one code adds cells only if that glacier has none. A call with -1 adds them to
    // all glaciers as soon as one of them lacks cells.
    if (code != -1 && gl->changeableCount != 0) continue;
    for (long p : gl->cells) {
      const long r = RowOf(p), c = ColOf(p);
      if (Changeable(r, c, gl->code, true) && !Changeable(r, c, gl->code, false)) AddToBand(*gl, r, c);
    }
  }
}

void GlacierList::InsertCell(Glacier& gl, long p) {
  // Keeps the index sorted and free of duplicates, since a joining cell may already be listed.
  const auto it = std::lower_bound(gl.cells.begin(), gl.cells.end(), p);
  if (it == gl.cells.end() || *it != p) gl.cells.insert(it, p);
}

void GlacierList::GrowGlacier(int code) {
  Glacier* found = Find(code);
  if (!found) return;
  Glacier& gl = *found;
  // The bands are emptied so that afterwards they hold only the cells that join here.
  ClearBands(gl);
  // Only cells next to a fully glacierized cell of the glacier can join: they are the neighbours of the
  // glacier's own cells, visited in row-major order as a scan of the grid would meet them.
  std::vector<long> candidates;
  static constexpr int dr[4] = {-1, 0, 1, 0}, dc[4] = {0, 1, 0, -1};
  for (long p : gl.cells) {
    const long r = RowOf(p), c = ColOf(p);
    // The index may still list cells that have since left the glacier or gone to another one, so
    // the code in the grid decides, here as in Changeable and in the rebuild.
    if (g_.fraction[r][c] != 1.0 || CodeOf(g_.codes[r][c]) != code || g_.codes[r][c] <= kNoCode) continue;
    for (int k = 0; k < 4; ++k) {
      const long nr = r + dr[k], nc = c + dc[k];
      if (InGrid(nr, nc) && InBasin(nr, nc) && !OnLake(nr, nc)) candidates.push_back(Position(nr, nc));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  // A cell touching several full cells is collected once for each; duplicates are dropped so that
  // it is tried once per scan.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const int m = g_.firnLevels;
  // Each scan loosens the conditions, and the first that adds a cell ends the search. Scan 1 wants
  // fraction 0, a negative code and a neighbour without firn; scan 2 accepts any code and any
  // firn; scans 3 and 4 repeat these two but also take negative fractions.
  for (int scan = 1; scan <= 4; ++scan) {
    const bool bareNeighbour = scan == 1 || scan == 3;  // the touching cell must be free of firn
    long added = 0;
    for (long p : candidates) {
      const long r = RowOf(p), c = ColOf(p);
      const double f = g_.fraction[r][c];
      const bool empty = scan <= 2 ? f == 0.0 : f <= 0.0;
      const bool codeTest = scan == 2 || scan == 4 || g_.codes[r][c] < 0.0;
      if (!empty || !codeTest) continue;
      long nbRow = 0, nbCol = 0;
      // Rows count from 1, so nbRow = 0 can mean "none found yet".
      for (int k = 0; k < 4 && !nbRow; ++k) {
        const long nr = r + dr[k], nc = c + dc[k];
        if (!InGrid(nr, nc)) continue;
        if (g_.subbasins[nr][nc] != g_.subbasins[r][c] || g_.fraction[nr][nc] != 1.0) continue;
        if (g_.codes[nr][nc] != double(code)) continue;
        if (bareNeighbour && !(g_.firnTotal[nr][nc] < 0.0001)) continue;
        nbRow = nr;
        nbCol = nc;
      }
      if (!nbRow) continue;
      // The cell joins without ice. As only cells of fraction 1 can be grown from, it cannot pull
      // in its own neighbours, and one call adds at most a ring one cell wide.
      g_.fraction[r][c] = 0.0;
      g_.codes[r][c] = double(code);
      double* levels = g_.firn[r][c];
      if (bareNeighbour) {
        g_.firnTotal[r][c] = 0.0;
        for (int k = 0; k <= m; ++k) levels[k] = 0.0;
      } else {
        // The new cell takes the firn of the cell it grows from, spread evenly over the levels.
        const double t = g_.firnTotal[nbRow][nbCol];
        g_.firnTotal[r][c] = t;
        for (int k = 1; k <= m; ++k) levels[k] = t / double(m);
        // Level 0 holds the total, levels 1 to m the shares: a total of 300 over 3 levels gives
        // 300, then 100 each.
        levels[0] = t;
      }
      AddToBand(gl, r, c);
      InsertCell(gl, p);
      ++added;
    }
    if (added > 0) break;
  }
}

// ---------------------------------------------------------------- rebuild from the grids

void GlacierList::ScaleNewCell(Glacier& gl, double fraction) {
  // Moves the reference along the power law by the area of the new ice and raises the volume by
  // the same amount. The difference between volume and reference volume, which is the change still
  // to be turned into area, is therefore untouched by ice that is merely discovered.
  const double a = gl.referenceArea + g_.cellsize * g_.cellsize / 1e6 * fraction;
  const double v = gl.c * std::pow(a, gl.gamma);
  gl.volume += v - gl.referenceVolume;
  gl.referenceVolume = v;
  gl.referenceArea = a;
}

void GlacierList::CountCell(Glacier& gl, long r, long c, bool extremes) {
  const double cellArea = g_.cellsize * g_.cellsize / 1e6;
  double f = g_.fraction[r][c];
  const bool taken = f <= kNodata;
  if (taken) {
    // A cell of the glacier without a fraction is new ice of the glacier.
    g_.codesOld[r][c] = g_.codes[r][c];
    f = g_.fraction[r][c] = s_.relSizeNewGlacier;
  }
  gl.AddCell(cellArea, f, g_.elevation[r][c], extremes);
  if (taken && gl.volume > 0.0) ScaleNewCell(gl, f);
}

void GlacierList::ResolveCell(long r, long c) {
  double code = g_.codes[r][c];
  if (code == -1.0) {
    // New ice joins the glacier of a neighbour in the same subbasin, else starts a glacier of its own.
    static constexpr int dr[8] = {-1, 0, 1, 0, -1, 1, 1, -1}, dc[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    int taken = 0;
    // The four direct neighbours are tried before the diagonal ones, and the first with a positive
    // code wins.
    for (int k = 0; k < 8 && !taken; ++k) {
      const long nr = r + dr[k], nc = c + dc[k];
      if (!InGrid(nr, nc) || g_.subbasins[nr][nc] != g_.subbasins[r][c]) continue;
      if (g_.codes[nr][nc] > 0.0) taken = CodeOf(g_.codes[nr][nc]);
    }
    // The map is ordered by code, so its last key is the highest: with glaciers 3 and 7 the new
    // one is 8. An empty map starts at 1.
    if (!taken) taken = map.empty() ? 1 : map.rbegin()->first + 1;
    code = double(taken);
    g_.codes[r][c] = code;
  }
  g_.codesOld[r][c] = code;
  const double f = g_.fraction[r][c] = s_.relSizeNewGlacier;
  Glacier* gl = Find(code);
  // Reached for a newly made code, but also for a positive code that stands in the grid without
  // being in the list.
  if (!gl) gl = &Enter(CodeOf(code), CodeOf(g_.subbasins[r][c]));
  if (gl->volume > 0.0) ScaleNewCell(*gl, f);
  gl->AddCell(g_.cellsize * g_.cellsize / 1e6, f, g_.elevation[r][c], g_.firnTotal[r][c] == 0.0);
}

void GlacierList::RebuildGlacierFromMap(int code, bool extremes) {
  if (code >= 0) {
    // One glacier: its indexed cells (every cell marked −1 or of an unknown code was resolved by the
    // last rebuild of all glaciers, so none waits outside the index).
    Glacier* gl = Find(double(code));
    if (!gl) return;
    const std::vector<long> cells = gl->cells;
    for (long p : cells) {
      const long r = RowOf(p), c = ColOf(p);
      // Cells that lost this code stay in the index and are passed over here; the next rebuild of
      // all glaciers clears them out.
      if (!InBasin(r, c) || g_.codes[r][c] != double(code)) continue;
      CountCell(*gl, r, c, extremes);
    }
    return;
  }
  // The index of all glaciers is made anew by the scan below, whose row order keeps each list
  // sorted.
  for (Glacier& gl : glaciers) gl.cells.clear();
  for (long r = 1; r <= g_.nrows; ++r) {
    const RowExtent e = g_.extents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (g_.subbasins[r][c] == kNodata) continue;
      const double cd = g_.codes[r][c];
      if (cd < -1.0) continue;
      Glacier* gl = Find(cd);
      // Code 0 names no glacier: list building and new codes never use it.
      if (gl && cd >= 0.0) {
        CountCell(*gl, r, c, extremes);
      } else if (cd == -1.0 || cd > 0.0) {
        ResolveCell(r, c);
        // Looked up again because ResolveCell may have written a new code and entered a glacier,
        // which can move the vector.
        gl = Find(g_.codes[r][c]);
      } else {
        continue;
      }
      gl->cells.push_back(Position(r, c));
    }
  }
}

// ---------------------------------------------------------------- yearly update

void GlacierList::RebuildOne(Glacier& gl) {
  // The order matters: the rebuild supplies the elevation range, RebuildBands divides it, and only
  // then can cells be assigned to bands.
  gl.area = 0.0;
  gl.ResetElevation();
  RebuildGlacierFromMap(gl.code, gl.cellCount == 0);
  gl.RebuildBands();
  AssignChangeableCells(gl.code);
}

void GlacierList::ChangeArea(size_t i) {
  Glacier& gl = glaciers[i];
  const double cellArea = g_.cellsize * g_.cellsize / 1e6;
  const double vmin = gl.c * std::pow(kMinimumArea, gl.gamma);
  // A glacier without volume gets volume and reference from its present area, so it starts with no
  // change pending from the volume.
  if (gl.volume == 0.0) {
    const double a = gl.area > 0.0 ? gl.area : kMinimumArea;
    gl.volume = gl.referenceVolume = gl.c * std::pow(a, gl.gamma);
    gl.referenceArea = a;
  }
  if (gl.volume <= vmin) {
    gl.volume = vmin;
    gl.area = kMinimumArea;
  } else {
    gl.area = std::pow(gl.volume / gl.c, 1.0 / gl.gamma);
  }
  // The wanted change, in cells and not rounded: with cells of 0.01 km², going from 1.00 to 0.95
  // km² gives N = -5.
  double N = (gl.area - gl.referenceArea) / cellArea;
  gl.cellsToChange = N;
  gl.cellsChanged = 0.0;
  gl.FractionPerPass(N, false);
  *log_ << "DEBUG: " << "Glacier:\t" << long(i) << "\n" << "Old Volume:\t" << gl.referenceVolume << "\n"
        << "New Volume:\t" << gl.volume << "\n" << "Old Area:\t" << gl.referenceArea << "\n" << "New Area:\t"
        << gl.area << "\n" << "[end-entry]";

  bool done = false;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (std::fabs(N) <= kTolerance) {
      done = true;
      break;
    }
    long changeable = 0;
    for (GlacierElevationBand& b : gl.bands) changeable += b.CountChangeable(N);
    // With no cell left to change, the pass only looks for new cells when growing, measures the
    // glacier again and tries once more; kMaxPasses bounds such repeats.
    if (gl.bands.empty() || changeable == 0) {
      if (N <= 0.0) {
        *log_ << "DEBUG: " << "shrinking the glacier..." << "[end-entry]";
      } else {
        *log_ << "DEBUG: " << "growing the glacier..." << "[end-entry]";
        GrowGlacier(gl.code);
      }
      RebuildOne(gl);
      continue;
    }
    const double x = gl.FractionPerPass(N, pass > 0);
    *log_ << "DEBUG: " << "number of cells to add: \t" << N << "\n" << "number of changeable cells: \t" << changeable
          << "\n" << "fraction of cells to add per iteration: \t" << x << "[end-entry]";
    // Band b is changed (bands − b) times per pass, band 0 extra-weight times more in each round: the
    // tongue of a glacier reacts most.
    double left = 0.0;
    for (size_t b = 0; b < gl.bands.size(); ++b)
      for (size_t lower = 0; lower <= b; ++lower) {
        // The full flags stay fixed during the pass, so each call asks for the same share and the
        // calls together ask for N. The sum of their remainders is thus what is still to be done.
        left += gl.bands[lower].ChangeCells(x);
        if (lower == 0)
          for (int extra = 0; extra < gl.extraWeightBand0; ++extra) left += gl.bands[0].ChangeCells(x);
      }
    gl.cellsChanged += N - left;
    N = left;
    // Cells may have left the glacier or reached their limit, so the bands are filled again before
    // the next pass.
    if (std::fabs(N) > kTolerance) RebuildOne(gl);
  }
  if (!done)
    *log_ << "WARNING: \n----------- WARNING: ----------\nThere were too many iterations when trying to remove or add "
             "glacier areas for glacier"
          << long(i) << "\n-----------------------------\n" << "[end-entry]";
  *log_ << "DEBUG: " << "---------------------------------\n\n" << "[end-entry]";
  gl.referenceArea = gl.area;
  gl.referenceVolume = gl.volume;
}

void GlacierList::UpdateGlaciers() {
  for (Glacier& gl : glaciers) {
    gl.cellCount = 0;
    gl.area = 0.0;
    gl.ResetElevation();
    // Starting from the reference makes the difference between the two the change of this update
    // alone.
    gl.volume = gl.referenceVolume;
  }
  // Runs before the balance is applied, so that new ice already has a glacier when volumes are
  // summed.
  RebuildGlacierFromMap(-1, false);
  for (Glacier& gl : glaciers) {
    if (gl.cellCount == 0) {
      // Cleared again so that nothing of the first measurement remains when the glacier is
      // measured a second time.
      gl.area = 0.0;
      gl.ResetElevation();
      RebuildGlacierFromMap(gl.code, true);
    }
    gl.RebuildBands();
  }
  AssignChangeableCells(-1);

  // The mass balance of the year (mm water equivalent) changes the ice volume of each glacier.
  const double cellArea = g_.cellsize * g_.cellsize / 1e6;
  for (long r = 1; r <= g_.nrows; ++r) {
    const RowExtent e = g_.extents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (g_.subbasins[r][c] == kNodata) continue;
      const double f = g_.fraction[r][c];
      if (!(f >= 0.0) || !(g_.codes[r][c] >= 0.0)) continue;
      Glacier* gl = Find(g_.codes[r][c]);
      if (!gl) continue;
      // Only the balance added since the old grid counts. It is converted from water to ice depth,
      // from mm to m, and weighted by the ice-covered area of the cell.
      gl->volume += (g_.massBalance[r][c] - g_.oldMassBalance[r][c]) / kIceDensityRatio * f / 1000.0 * cellArea;
    }
  }
  *log_ << "DEBUG: Glacierbalance\n" << "[end-entry]";
  for (size_t i = 0; i < glaciers.size(); ++i) ChangeArea(i);
}

void GlacierList::RedistributeLostMassBalance(int code) {
  // Limits the work to one glacier if code is 0 or more; a negative code admits all known
  // glaciers.
  auto target = [&](double cd) -> Glacier* {
    Glacier* gl = Find(cd);
    if (!gl || !(cd >= 0.0) || (code >= 0 && gl->code != code)) return nullptr;
    return gl;
  };
  for (Glacier& gl : glaciers) gl.lostMass = gl.oldArea = gl.newArea = gl.specificBalance = 0.0;
  for (long r = 1; r <= g_.nrows; ++r) {
    const RowExtent e = g_.extents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (g_.subbasins[r][c] == kNodata) continue;
      const double oldCode = g_.codesOld[r][c], cd = g_.codes[r][c];
      if (Glacier* gl = target(oldCode)) {
        const double of = g_.fractionOld[r][c];
        // A cell that changed its code loses its whole old fraction, one that stayed only the
        // difference; a cell that grew counts as a negative loss.
        gl->lostMass += g_.massBalance[r][c] * (cd != oldCode ? of : of - g_.fraction[r][c]);
        gl->oldArea += of;
      }
      if (Glacier* gl = target(cd)) gl->newArea += g_.fraction[r][c];
    }
  }
  // Example: two full cells with a balance of 200 each, one shrinking to 0.5, lose 100 over a
  // remaining 1.5, so each gets 66.7 more. The total stays 266.7 * 1.5 = 400. A glacier without
  // remaining area gets 0, which avoids a division by zero.
  for (Glacier& gl : glaciers) gl.specificBalance = gl.newArea != 0.0 ? gl.lostMass / gl.newArea : 0.0;
  for (long r = 1; r <= g_.nrows; ++r) {
    const RowExtent e = g_.extents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (g_.subbasins[r][c] == kNodata) continue;
      // Needs a second scan, because the share is known only after all cells of the glacier have
      // been summed.
      if (Glacier* gl = target(g_.codes[r][c])) g_.massBalance[r][c] += gl->specificBalance;
    }
  }
}
