// Dynamic phenology of one cell and vegetation layer for one day: forcing units (warmth after dormancy)
// and chilling units (cold during dormancy) are summed, the vegetation starts when the forcing passes its
// threshold, the stage days of the cell follow, the state is reset on the reset day of the year, and
// (method 6) leaf fall begins after a cold spell or on its stage day.
//
// A plain kernel: the caller hands it the entry, the day's weather and pointers to the cell's state.
#pragma once

#include <cstdint>

class LanduseTableEntry;

// The state of one cell and layer, as pointers into the phenology grids of the set-up.
struct PhenologyCell {
  double* forcingSum = nullptr;        // "SumOfForcingUnits"
  double* startDay = nullptr;          // "Pheno_start": day of the year of the start, -1 before it
  double* chillingSum = nullptr;       // "SumOfChillingUnits"
  double* forcingThreshold = nullptr;  // "FStar_ForcingThreshold": F* of the cell (methods 4 and 6)
  // "MultipleStartTimes": S[0] the forcing level at which the current stage began (method 5), S[1..n] the
  // day on which stage i began or is due; null when the table has no stage methods.
  double* stageDays = nullptr;
  int32_t stageLevels = 0;        // highest level of stageDays
  double* leafFallDay = nullptr;  // "StartDayOfLeaveFall" of the cell, 0 or less before leaf fall; may be null
  double* coldDays = nullptr;     // days in a row with a 7-day mean below DP4_T_xylstop (shared by the layers)
};

// The weather of the day at the cell.
struct PhenologyWeather {
  double temperature = 0;   // mean of the day
  double movingMean7 = 0;   // mean of the last seven daily means
  double waterStress = 0;   // 0..1, see WaterStressFactor
};

// Sigmoid forcing rate of a daily temperature above the base Tb: 28.4 / (1 + exp(-0.185 (T - Tb - 18.4))).
double SigmoidForcing(double temperature, double base);
// (suction - HReduDry) / (150 - HReduDry) when the root zone is drier than HReduDry, else 0; 150 is the
// suction of the driest point of the soil tables.
double WaterStressFactor(double suction, double hReduDry);
// Chilling unit of method 4: rises linearly from 0 at offset1 to 1 at the optimum and falls back to 0 at
// offset2.
double ChillingUnit(double temperature, double offset1, double optimum, double offset2);

// The first-season flag of an entry is cleared on its dormancy start day (methods 4 and 6); call once per
// entry before the cells of the day.
void ClearFirstSeasonOnDormancy(LanduseTableEntry& entry, int32_t day);

// One day of one cell and layer of a dynamic-phenology land use (methods 3 to 6; others are left alone).
// While its first-season flag is set, an entry of method 4 or 6 follows method 3, which needs no chilling
// history. Never writes a stage above n of the entry or above stageLevels.
void PhenologyStep(const LanduseTableEntry& entry, int32_t day, const PhenologyWeather& weather, PhenologyCell& cell);
