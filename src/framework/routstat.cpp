#include "framework/routstat.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/signals.h"

namespace {
// Sample variance from the count, the sum and the sum of squares; 0 with too few values to tell, and 0
// for a series without variance. Σx² − (Σx)²/n cancels: for n equal values it leaves only the rounding of
// the two sums, which may be of either sign and reach about n units in the last place of Σx² (the bound
// of summing n terms one after the other). Whatever lies within twice that is no variance of the data;
// taken as one, it made a constant series of observations print an R-square of 1e14.
double SampleVariance(double n, double sum, double squares) {
  if (!(n > 2)) return 0.0;
  const double spread = squares - sum * sum / n;
  const double rounding = 2.0 * n * std::numeric_limits<double>::epsilon() * std::fabs(squares);
  return spread > rounding ? spread / (n - 1) : 0.0;
}
double ObservedVariance(const GoodnessOfFitSums& s) {
  return SampleVariance(s.observedCount, s.observedSum, s.observedSquares);
}
}  // namespace

// R-square compares the mean squared residual with the variance of the observations.
double RSquare(const GoodnessOfFitSums& s) {
  const double vo = ObservedVariance(s);
  const double n = s.residualCount;
  const double e = n > 2 ? s.residualSquares / (n - 1) : 0.0;
  return (vo == 0.0 || e == 0.0) ? 1.0 : 1.0 - e / vo;
}

// The explained variance ignores a constant bias: it compares the variance of the residuals instead.
double ExplainedVariance(const GoodnessOfFitSums& s) {
  const double vo = ObservedVariance(s);
  const double vr = SampleVariance(s.residualCount, s.residualSum, s.residualSquares);
  return (vo == 0.0 || vr == 0.0) ? 1.0 : 1.0 - vr / vo;
}

routstatistic::routstatistic(int& result, DiagnosticsLog* log, StatRegistryEntry* registry, int registrySize,
                             double** weightGrid, int rows, int columns, ZoneRecord* zones, const double* areaValues,
                             int zoneCount, int code, int precision, char* fileName, const char* outputDirectory,
                             int listLength, const int* list)
    : zonalstatistic(result, log, registry, registrySize, weightGrid, rows, columns, zones, zoneCount, code,
                     precision, fileName, outputDirectory, listLength, list),
      areaValues_(areaValues) {
  if (code <= 1000 || !constructed) return;
  block_.columns -= 1;  // no total column
  const uint64_t count = (mode_ == 1 || mode_ == 3) ? 1 : zoneColumnCount_;
  try {
    observedValues_.assign(count + 2, 0.0);
    observedSecond_.assign(count + 2, 0.0);
    observedAreas_.assign(count + 2, 0.0);
    observedCodes_.assign(count + 2, 0);
    observedName_.assign(kObservedNameBytes, '\0');
  } catch (const std::bad_alloc&) {
    if (log_) *log_ << "FATAL: no free memory in zonalstatistik::zonalstatistik " << "[end-entry]";
    result = kNoMemoryCode;
    constructed = 0;
    return;
  }
  std::strcpy(observedName_.data(), "observed Runoff");
  observed_ = StatRegistryEntry{0, 0, 0, 0, count, observedValues_.data(), observedSecond_.data(),
                                observedAreas_.data(), observedName_.data(), observedCodes_.data()};
}

routstatistic::~routstatistic() { Unregister(observedValues_.data()); }

int routstatistic::WriteHeader(const char* statisticName, const char* moduleName, StatRegistryEntry* registry,
                               int registrySize) {
  if (!on_ || !constructed) return 0;
  ClaimFile(registry, statisticName, moduleName);
  Open();

  // The coupling finds the observed values right behind the routed ones.
  int index = 0;
  int e = -1;
  for (int i = 0; registry && i < registrySize; ++i)
    if (!registry[i].latest) {
      e = i;
      break;
    }
  if (e >= 0) {
    registry_ = registry;
    registrySize_ = registrySize;
    if (!latest_.empty()) registry[e] = block_;
    if (e + 1 < registrySize && !registry[e + 1].latest && !observedValues_.empty()) {
      registry[e + 1] = observed_;
      index = e + 1;
    }
  }

  std::string text;
  const uint64_t columns =
      HeadRows(text, statisticName, moduleName, [&](int z) { return areaValues_ ? areaValues_[z] : 0.0; }, false);
  for (uint64_t j = 1; j <= columns; ++j) {
    observedValues_[j] = 0.0;
    observedCodes_[j] = codes_[j];
    observedAreas_[j] = areas_[j];
  }

  WriteBytes(text.data(), text.size());
  FinishFile();
  return index;
}

void routstatistic::WriteRoutedStep(long year, long month, long day, long hour, int /*zoneCount*/) {
  if (!on_ || !constructed) return;
  if (k_ >= 2 && zoneCount_ > 0) AddRunningSums(1);
  if (stepsSinceRow_ != k_) {
    if (k_ >= 2) KeepRunningSums();
    return;
  }
  BeginRow(year, month, day, hour);
  observed_.year = year;
  observed_.month = month;
  observed_.day = day;
  observed_.hour = hour;
  double* row = RowValues(rowsBuffered_);
  ForEachZoneColumn([&](uint64_t j, int z) {
    const ZoneRecord& e = zones_[z];
    row[j] = latest_[j] = !(e.areaSum > 0.0)     ? 0.0
                          : e.areaSum2 == 0.0 ? nodata_
                                              : (e.cellCount / e.areaSum) * (e.areaSum / e.areaSum2);
    columnsInRow_ = j;
  });
  EndRow();
}

void routstatistic::WriteGoodnessOfFit(GoodnessOfFitSums* const* linear, GoodnessOfFitSums* const* logarithmic) {
  if (!on_ || !constructed) return;
  Flush();
  output::RowBatch batch(log_, fileName_, writeFailed_);

  struct Block {
    GoodnessOfFitSums* const* sums;
    const char* label;
    const char* labelAtZero;
    double (*measure)(const GoodnessOfFitSums&);
  };
  const Block blocks[4] = {{linear, "lin. R-square\t%d", "LIN. R-SQUARE\t%d", RSquare},
                           {logarithmic, "log. R-square\t%d", "LOG. R-SQUARE\t%d", RSquare},
                           {linear, "coeff.var.lin\t%d", "COEFF.VAR.LIN\t%d", ExplainedVariance},
                           {logarithmic, "coeff.var.log\t%d", "COEFF.VAR.LOG\t%d", ExplainedVariance}};
  const GoodnessOfFitSums none{};
  auto sumsOf = [&](GoodnessOfFitSums* const* table, int shiftIndex, int z) -> const GoodnessOfFitSums& {
    return table && table[shiftIndex] ? table[shiftIndex][z] : none;
  };
  static const char kSeparator[] = "----------------------\n";
  const int decimals = precision_ - 1;
  std::string text;
  char buf[512];
  for (int b = 0; b < 4; ++b) {
    text += kSeparator;
    for (int i = 0; i < kShifts; ++i) {
      const int shift = i - 10;
      std::snprintf(buf, sizeof buf, shift == 0 ? blocks[b].labelAtZero : blocks[b].label, shift);
      text += buf;
      ForEachZoneColumn([&](uint64_t, int z) {
        std::snprintf(buf, sizeof buf, "\t%.*lf", decimals, blocks[b].measure(sumsOf(blocks[b].sums, i, z)));
        text += buf;
      });
      text += '\n';
      // The routing model reads the explained variance of every subbasin back from its zone table.
      if (b == 2 && shift == 0)
        for (int z = 1; z <= zoneCount_; ++z) {
          zones_[z].areaSum = 1.0;
          zones_[z].cellCount = ExplainedVariance(sumsOf(linear, i, z));
        }
    }
  }
  text += kSeparator;

  batch.Write(text.data(), text.size());
  batch.End();
}

void routstatistic::Release() {
  if (!on_) return;
  Unregister(observedValues_.data());
  auto drop = [](auto& v) { std::remove_reference_t<decltype(v)>().swap(v); };
  drop(observedValues_);
  drop(observedSecond_);
  drop(observedAreas_);
  drop(observedCodes_);
  drop(observedName_);
  observed_ = StatRegistryEntry{};
  zonalstatistic::Release();
}
