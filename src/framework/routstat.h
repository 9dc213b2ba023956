// The statistics table of the discharge routing: one column per subbasin and no total, the routing model's
// per-subbasin values in the third head row, and at the end of the run four tables of goodness of fit of
// routed against observed discharge for time shifts of -10 to +10 steps.
#pragma once

#include "framework/zonalstat.h"

// Sums of one subbasin and one time shift for the goodness of fit. A residual is the simulated minus the
// observed value; the logarithmic table holds the same sums of natural logarithms.
struct GoodnessOfFitSums {
  double residualCount;
  double residualSum;
  double residualSquares;
  double observedCount;
  double observedSum;
  double observedSquares;
};
static_assert(sizeof(GoodnessOfFitSums) == 6 * sizeof(double), "six doubles per subbasin and shift");

// Measures of one subbasin and shift. Both are 1 where the variance of the observations or the residual
// term vanishes (too few observations, or a perfect simulation).
double RSquare(const GoodnessOfFitSums& s);
double ExplainedVariance(const GoodnessOfFitSums& s);

class routstatistic : public zonalstatistic {
public:
  static constexpr int kShifts = 21;  // -10..+10 steps
  static constexpr size_t kObservedNameBytes = 500;

  // As zonalstatistic, with `areaValues` (one per zone from index 1) written in the third head row in place
  // of the relative areas. The routing model passes no weight grid, 1 row, 1 column and precision 5.
  routstatistic(int& result, DiagnosticsLog* log, StatRegistryEntry* registry, int registrySize, double** weightGrid,
                int rows, int columns, ZoneRecord* zones, const double* areaValues, int zoneCount, int code,
                int precision, char* fileName, const char* outputDirectory, int listLength, const int* list);
  ~routstatistic() override;

  // Creates the file with its head rows (no total column) and enters the table and, right after it, its
  // observed block "observed Runoff" in the registry. Returns the index of the observed block, 0 when the
  // two could not be entered side by side or the table is off.
  int WriteHeader(const char* statisticName, const char* moduleName, StatRegistryEntry* registry,
                  int registrySize) override;
  void Release() override;

  // Appends the four goodness-of-fit blocks. `linear` and `logarithmic` each hold 21 pointers, index i for
  // the shift i - 10, each to zoneCount + 1 records (record z for zone z). Afterwards every zone of the zone
  // table holds C = 1 and S = its explained variance at shift 0.
  virtual void WriteGoodnessOfFit(GoodnessOfFitSums* const* linear, GoodnessOfFitSums* const* logarithmic);
  // The step end of a routing table: the zone records' S / W per subbasin, no total. The zone count is
  // accepted for the callers that pass one and not used.
  virtual void WriteRoutedStep(long year, long month, long day, long hour, int zoneCount = 0);

  // The observed block (date, column count and the shared observed-values arrays).
  const StatRegistryEntry& ObservedBlock() const { return observed_; }

private:
  const double* areaValues_ = nullptr;
  StatRegistryEntry observed_;
  std::vector<double> observedValues_, observedSecond_, observedAreas_;
  std::vector<uint64_t> observedCodes_;
  std::vector<char> observedName_;
};
