#include "snow/permafrost.h"

#include <algorithm>
#include <cmath>

#include "snow/snowmod.h"

double SnowFreeDaysOfThawDepth(double thawDepth, double alpha) {
  if (!(alpha > 0) || !(thawDepth > 0)) return 0.0;
  const double x = thawDepth / alpha;
  return x * x;
}

void PermafrostThawStep(const PermafrostSettings& s, double stepsPerDay, double storedSwe, double alpha,
                        PermafrostCell& cell) {
  const double dayPerStep = 1.0 / stepsPerDay;
  // A thin cover does not insulate the ground: it counts as snow-free and ends a running snow cover.
  if (storedSwe > s.maxSweSnowFree) {
    cell.snowCoverDays += dayPerStep;
  } else {
    cell.snowCoverDays = 0.0;
  }
  if (cell.snowCoverDays == 0.0) {
    cell.snowFreeDays += dayPerStep;
    if (cell.snowFreeDays > 0.0) cell.thawDepth = alpha * std::sqrt(cell.snowFreeDays);
  } else if (cell.snowCoverDays >= s.minSnowAgeRefreeze) {
    // The cover has lasted long enough for the active layer to refreeze.
    cell.snowFreeDays = 0.0;
    cell.thawDepth = 0.0;
  }
  // A short cover neither thaws nor refreezes: the count resumes where it was once the snow is gone.
  cell.rootDepth = std::min(cell.rootDepth, cell.thawDepth);
}

void schneemodellklasse::UpdatePermafrost(long r, long c) {
  const PermafrostGrids& g = permafrostGrids;
  if (!g.snowFreeDays) return;
  PermafrostCell cell{g.snowCoverDays[r][c], g.snowFreeDays[r][c], g.thawDepth[r][c], g.rootDepth[r][c]};
  PermafrostThawStep(permafrostSettings, params.stepsPerDay, solid[r][c] + liquid[r][c], g.thawCoefficient[r][c],
                     cell);
  g.snowCoverDays[r][c] = cell.snowCoverDays;
  g.snowFreeDays[r][c] = cell.snowFreeDays;
  g.thawDepth[r][c] = cell.thawDepth;
  g.rootDepth[r][c] = cell.rootDepth;
}
