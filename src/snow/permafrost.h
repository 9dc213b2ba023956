// Permafrost thaw of the snow model: the active layer thaws while the ground lies free of snow, its depth
// growing as α × √(snow-free days); a lasting snow cover lets it refreeze. The thaw depth limits the root
// depth of the first vegetation layer, so roots reach no deeper than the thawed soil.
//
// The settings and grids are filled by the set-up of [permafrost]; the thaw itself is a plain function
// of one cell's values, called from the snow step's parallel row loop.
#pragma once

#include <cstdint>

// Settings of [permafrost].
struct PermafrostSettings {
  int32_t method = 1;              // 1: thaw depth = α × √(snow-free days), the only method
  double minSnowAgeRefreeze = 0.0;  // days of snow cover after which the active layer has refrozen
  double maxSweSnowFree = 0.0;      // mm; a snow cover of at most this much counts as snow-free
  double reducedKsat = 0.0;         // m/s, saturated conductivity of frozen ground (read for the soil model)
};

// Grids of the thaw, bound or created by the set-up of [permafrost]; all null while permafrost is off.
// The step updates the thaw only where "SnowFreeDaysGrid" exists.
struct PermafrostGrids {
  double** snowFreeDays = nullptr;     // "SnowFreeDaysGrid", days since the last lasting snow cover
  double** snowCoverDays = nullptr;    // "SnowCoverDaysGrid", days of the present snow cover
  double** thawCoefficient = nullptr;  // "ThawCoeffPermaFrost", α in m per √day
  double** thawDepth = nullptr;        // "PermafrostThawDepth", m
  double** rootDepth = nullptr;        // "root_depth1", m (a land-use parameter grid)
};

// One cell's values of the thaw, in and out.
struct PermafrostCell {
  double snowCoverDays = 0.0;
  double snowFreeDays = 0.0;
  double thawDepth = 0.0;  // m
  double rootDepth = 0.0;  // m
};

// The snow-free days after which the thaw of a cell with coefficient α (m per √day) has reached
// `thawDepth` (m below the ground): (thawDepth / α)²; 0 where α is 0 (the ground never thaws) or the ground
// is not thawed.
double SnowFreeDaysOfThawDepth(double thawDepth, double alpha);

// One step of the thaw of a cell whose snow storage (solid + liquid, after this step's melt) holds
// `storedSwe` mm; α the cell's thaw coefficient, spd the steps per day. The root depth is only ever
// lowered here.
void PermafrostThawStep(const PermafrostSettings& s, double stepsPerDay, double storedSwe, double alpha,
                        PermafrostCell& cell);
