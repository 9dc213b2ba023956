// The names a registered grid or stack forms while the run goes on: dated names, the sums and means of a
// year, a month or a day, the vegetation periods, and the fixed names beside them (.sum, .mit, .min,
// .max, .filled). The writer forms its names here (writecode.cpp), and the set-up claims them from here
// before anything is written, from the write codes and the run's dates: so the names claimed are the
// names written, and an input or another output under one of them ends the run at set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GridEntry;
class RunFiles;

namespace formednames {

struct NameParts {
  std::string directory;  // up to and including the last '/'
  std::string stem;       // the base name up to its first '.'
};
NameParts SplitName(const std::string& fileName);
// The parts of a stack's file name for its dated names, which keep at most four characters of the stem.
NameParts StackParts(const std::string& fileName);

// The file of layer `layer` of a per-layer output or state (interception's and evapotranspiration's
// vegetation layers): "_Layer_<layer>" before the last '.' of the base name, appended to a base name without
// one; layer 0 keeps the name, and so does /dev/null, whose layers are discarded with it.
std::string LayerFileName(const std::string& fileName, int layer);

// The copy a grid of units digit 8 writes at every call: "<name>.filled".
std::string Filled(const std::string& baseFileName);
// The minimum and the maximum over the run: "<stem>.min", "<stem>.max".
std::string Minimum(const std::string& stem);
std::string Maximum(const std::string& stem);

// "<stem>_<yyyy><mm><dd>.<hhh>", with "_<count>" (at least three digits) for a count above 0.
std::string Dated(const std::string& stem, long year, long month, long day, long hour, long count);
// The name of the sum or mean of the tens digit (1 to 8) for the period that ends on that date.
std::string Period(int tensDigit, const std::string& stem, long year, long month, long day);
// The sum (thousands digit 1) or mean (2) over the vegetation period ending in that year.
std::string Vegetation(int thousandsDigit, const std::string& stem, long year);
// The running total of an exchange grid of [ExternalCoupling] (file `baseName`, without its folder) kept at
// the end of a day (period 1), a month (2) or a year (3), dated by the coupling's last exchange:
// "SumTotal_EndOf_Day_<yyyy>_<mm>_<dd>_<baseName>", "SumTotal_EndOf_Month_<yyyy>_<mm>_<baseName>",
// "SumTotal_EndOf_Year_<yyyy>_<baseName>".
std::string CouplingTotal(int period, const std::string& baseName, long year, long month, long day);

// The hour stamps of a run's steps: from the start of [model_time] one step after another until the step
// that reaches its end. A step's stamp is the whole hour in which it begins (steps shorter than an hour
// share a stamp); a stamp at midnight may be written as hour 0 of the day or hour 24 of the day before,
// as the station data write it, and either is taken for the step.
class RunDates {
public:
  RunDates() = default;
  // Dates as in [model_time]; `stepMinutes` the time interval of the models (an hour when unknown);
  // `minToIntEndMinutes` min_to_int_end.
  RunDates(int64_t startYear, int64_t startMonth, int64_t startDay, int64_t startHour, int64_t endYear,
           int64_t endMonth, int64_t endDay, int64_t endHour, double stepMinutes, double minToIntEndMinutes);

  // Whether a step of the run carries this date (hour 0 to 24).
  bool IsStep(int64_t year, int64_t month, int64_t day, int64_t hour) const;
  // Whether the step that ends that day (its hour plus min_to_int_end comes to 24) is a step of the run.
  bool DayEnds(int64_t year, int64_t month, int64_t day) const;
  // Whether a step of this hour stamp ends its day.
  bool EndsDay(int64_t hour) const;
  // Whether a step of the run may carry a date of the days from (year, month, day) to (lastYear,
  // lastMonth, lastDay), hours 0 to 24.
  bool SpansDays(int64_t year, int64_t month, int64_t day, int64_t lastYear, int64_t lastMonth,
                 int64_t lastDay) const;
  bool Known() const { return known_; }
  int64_t FirstYear() const { return firstYear_; }
  int64_t LastYear() const { return lastYear_; }
  // Calls f(year, month, day) for every day from the first step's to the last step's.
  template <class F>
  void ForEachDay(F&& f) const;

private:
  bool known_ = false;
  double startMinutes_ = 0, stepMinutes_ = 60;
  int64_t firstStamp_ = 0, lastStamp_ = -1;
  int64_t minToIntEndHours_ = 0;
  int64_t firstYear_ = 0, firstMonth_ = 0, firstDay_ = 0, lastYear_ = 0;
};

// A family of names one registered grid or stack forms in one folder with one pattern.
struct NameFamily {
  enum class Kind { Dated, Period, Vegetation, CouplingTotal };
  Kind kind = Kind::Dated;
  // Dated: the units digit (2, 5, 6, 7); Period: the tens digit; Vegetation: the thousands; CouplingTotal:
  // the period (1 day, 2 month, 3 year)
  int digit = 0;
  std::string stem;  // CouplingTotal: the exchange grid's file name without its folder

  // Whether the run may write a file of this base name (no folder) under the family.
  bool Forms(const std::string& baseName, const RunDates& dates) const;
  // Whether the run writes any file of the family at all.
  bool FormsAny(const RunDates& dates) const;
  // Whether two families of one folder may form one name.
  bool Meets(const NameFamily& other, const RunDates& dates) const;
  // The pattern of the names, as the README writes it ("qd_<yyyy><mm><dd>.<hhh>").
  std::string Pattern() const;
};

// Claims every name that the grids and stacks of `registry` with a write code will write into
// `outputDirectory` (the prefix of relative names), with the run's dates: the fixed names one by one, the
// dated and period names as families of their folder.
void ClaimRegistryOutputs(RunFiles& files, const std::vector<GridEntry>& registry,
                          const std::string& outputDirectory, const RunDates& dates);

}  // namespace formednames
