// Slides and deposition (plain functions over the grids) and the end-of-step parts of the snow model
// that move snow between cells: the response-unit copy, slides with deposition and the alignment of the
// layered snow pack of the soil model with the changed storages.
#include "snow/snowslides.h"

#include <algorithm>
#include <cmath>

#include "framework/diaglog.h"
#include "framework/responseunit.h"
#include "snow/snowmod.h"

namespace {

// A member cell whose unit has no master cell: the set-up's unit table and grids disagree.

// Takes the share `frac` of a pair's total; the liquid water keeps its share of what remains.
void ReducePair(const SnowPairGrids& p, long r, long c, double frac) {
  const double old = p.total[r][c];
  const double now = old - frac * old;
  const double liquid = p.liquid[r][c] / old * now;
  p.liquid[r][c] = liquid;
  p.solid[r][c] = now - liquid;
  p.total[r][c] = now;
}

// Adds a mm to a pair; an empty pair receives it as solid snow.
void AddToPair(const SnowPairGrids& p, long r, long c, double a) {
  const double old = p.total[r][c];
  if (old <= 0.0) {
    p.liquid[r][c] = 0.0;
    p.solid[r][c] = a;
    p.total[r][c] = a;
    return;
  }
  const double now = old + a;
  const double liquid = p.liquid[r][c] / old * now;
  p.liquid[r][c] = liquid;
  p.solid[r][c] = now - liquid;
  p.total[r][c] = now;
}

}  // namespace

double SlideGlacierShare(const SlideGrids& g, long r, long c) {
  if (!g.glacierFraction || !g.glacier.exists()) return 0.0;
  return std::clamp(g.glacierFraction[r][c], 0.0, 1.0);
}

void SnowSlides(const SlideSettings& s, SlideGrids& g) {
  const double nodata = g.nodata;
  double** zone = g.zone;
  for (long r = 1; r <= g.nrows; ++r)
    for (long c = 1; c <= g.ncols; ++c) {
      const double v = zone[r][c] == nodata ? nodata : 0.0;
      g.deposition[r][c] = v;
      g.inputMass[r][c] = v;
      g.mobileMass[r][c] = v;
    }

  for (long pr = 1; pr <= g.nrows; ++pr)
    for (long pc = 1; pc <= g.ncols; ++pc) {
      if (zone[pr][pc] == nodata) continue;
      // The k-th basin position names the k-th lowest cell: the walk goes uphill.
      const long r = long(g.orderRow[pr][pc]);
      const long c = long(g.orderCol[pr][pc]);
      const double z = zone[r][c];
      // Snow slides only to neighbours of the same zone, never across a zone border.
      struct Neighbour {
        long r, c;
        bool open;
        double f;
      } nb[4] = {{r - 1, c, r > 1, 0.0},
                 {r, c - 1, c > 1, 0.0},
                 {r, c + 1, c < g.ncols, 0.0},
                 {r + 1, c, r < g.nrows, 0.0}};
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) {
        Neighbour& n = nb[k];
        n.open = n.open && zone[n.r][n.c] != nodata && zone[n.r][n.c] == z;
        n.f = n.open ? g.fraction[k + 1][r][c] : 0.0;
        sum += n.f;
      }
      if (sum > 0.0)
        for (Neighbour& n : nb) n.f /= sum;

      const double share = SlideGlacierShare(g, r, c);
      const bool glacierPair = g.glacier.exists();
      const double ownTotal = g.own.total[r][c];
      const double glacierTotal = glacierPair ? g.glacier.total[r][c] : 0.0;
      double input = 0.0;
      if (!((ownTotal <= 0.0 && (!glacierPair || glacierTotal <= 0.0)) || g.slope[r][c] < s.minSlideSlope)) {
        // Each pair is a depth over its own part of the cell; what leaves it counts over the whole cell.
        if (share < 1.0 && ownTotal > 0.0) {
          input = ownTotal * s.slideMassFrac * (1.0 - share);
          ReducePair(g.own, r, c, s.slideMassFrac);
        }
        if (glacierPair && glacierTotal > 0.0 && share > 0.0) {
          input += glacierTotal * s.slideMassFrac * share;
          ReducePair(g.glacier, r, c, s.slideMassFrac);
        }
      }
      g.inputMass[r][c] = input;

      if (sum > 0.0) {
        const double m = input + g.mobileMass[r][c];
        g.mobileMass[r][c] = 0.0;
        for (const Neighbour& n : nb) {
          if (!n.open || !(n.f * m > 0.0)) continue;
          // A neighbour keeps up to its maximum deposition; the rest moves on from there.
          const double d = g.deposition[n.r][n.c] + n.f * m;
          const double limit = g.maxDeposition[n.r][n.c];
          if (d > limit) {
            g.mobileMass[n.r][n.c] += d - limit;
            g.deposition[n.r][n.c] = limit;
          } else {
            g.deposition[n.r][n.c] = d;
          }
        }
      } else {
        g.mobileMass[r][c] += input;  // nowhere to slide: the snow stays
      }
    }
}

void SnowDeposition(SlideGrids& g) {
  const bool glacierPair = g.glacier.exists();
  for (long r = 1; r <= g.nrows; ++r)
    for (long c = 1; c <= g.ncols; ++c) {
      if (g.zone[r][c] == g.nodata) continue;
      const double a = g.deposition[r][c] + g.mobileMass[r][c];
      const double share = SlideGlacierShare(g, r, c);
      if (share < 1.0) AddToPair(g.own, r, c, a);
      if (share > 0.0 && glacierPair) AddToPair(g.glacier, r, c, a);
    }
}

// ---------------------------------------------------------------- the class

void schneemodellklasse::BindEndOfStepGrids() {
  // Slides: the grids of the walk and the two storage pairs. The snow on the glacier part belongs to
  // dynamic glaciers and exists only when they registered it.
  if (SlideMethod()) {
    SlideGrids& g = slideGrids;
    g.nrows = nrows;
    g.ncols = ncols;
    g.nodata = nodata;
    g.zone = zoneGrid;
    for (int k = 1; k <= 4; ++k) g.fraction[k] = slideFraction[k];
    g.slope = slopeAngle;
    g.maxDeposition = maxDeposition;
    g.orderRow = elevOrderRow;
    g.orderCol = elevOrderCol;
    g.inputMass = inputMass;
    g.mobileMass = mobileMass;
    g.deposition = deposition;
    g.own = SnowPairGrids{solid, liquid, total};
    if (glacierGrid) {
      g.glacier = SnowPairGrids{BindIfPresent(grids::kSolidSnowStorageOnGlacier),
                                BindIfPresent(grids::kLiquidSnowStorageOnGlacier),
                                BindIfPresent(grids::kTotalSnowStorageOnGlacier)};
      if (!g.glacier.exists()) g.glacier = SnowPairGrids{};
      g.glacierFraction = glacierGrid;
    }
  }

  // Response units: what a member cell takes from its unit's master cell at the end of the step.
  unitCopyGrids.clear();
  if (spinUpSwitch == 0) return;
  for (double** grid : {total, solid, liquid, daysSnow, snowAge, snowAmount, rainAmount, albedo, outflow, meltOutflow})
    unitCopyGrids.push_back(ResponseUnitCopy{grid, nullptr, 0});
  if (EnergyBalanceMethod())
    for (double** grid : {snowTemp, surfTemp}) unitCopyGrids.push_back(ResponseUnitCopy{grid, nullptr, 0});
  if (SlideMethod())
    for (double** grid : {inputMass, mobileMass, deposition})
      unitCopyGrids.push_back(ResponseUnitCopy{grid, nullptr, 0});
  if (!glacierGrid) return;
  // The glacier grids exist by method (dynamic glaciers, energy balance), so those registered are copied.
  using namespace grids;
  for (RegistryGridName name :
       {kMeltFromFirn, kMeltFromIce, kFirnWEStack, kGlacierMassBalance, kOldGlacierMassBalance,
        kSolidSnowStorageOnGlacier, kLiquidSnowStorageOnGlacier, kTotalSnowStorageOnGlacier, kSnowMeltOnGlacier,
        kSurftempOnGlacier, kSnowtempOnGlacier, kSnowEvaporationOnGlacier}) {
    const int i = RegisteredIndex(name);
    if (!i) continue;
    const GridEntry& e = registry[i];
    unitCopyGrids.push_back(ResponseUnitCopy{e.grid, e.stack, e.stack ? int(e.levels) : 0});
  }
}

void schneemodellklasse::CopyResponseUnits() {
  if (!responseUnitGrid || !masterResponseUnits) return;
  CopyFromMasterCells(*this, responseUnitGrid, masterResponseUnits, unitCopyGrids);
}

void schneemodellklasse::SlidesAndDeposition() {
  const SlideSettings s{minSlideSlope, slideMassFrac};
  SnowSlides(s, slideGrids);
  SnowDeposition(slideGrids);
  if (layeredSnow && layerSolid) AlignSnowLayers();
}

void schneemodellklasse::AlignSnowLayers() {
  const long n = snowLayerCount;
  ForOwnCells(firstRowOfProcess, lastRowOfProcess, [&](long r, long c) {
    // The layers follow the storage that slides and deposition left: snow added or taken.
    const double d = solid[r][c] - layerSolid[r][c][0];
    if (!(std::fabs(d) > 0.0005)) return;
    double T = std::min(0.0, temperature[r][c]);
    if (heatTransferActive && layerTemperature) {
      const long u = long(upperIndexSnow[r][c]);
      if (u >= 1 && u <= n) T = layerTemperature[r][c][(u + n) / 2];
    }
    AddToSnowLayers(r, c, false, 1.0, d, T);
  });
}
