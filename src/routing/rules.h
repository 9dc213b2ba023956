// Operating rules of reservoirs and abstractions: a table that maps a key (a volume or a discharge) to a
// value, one value column per fixpoint day of the year, with a target capacity and a time window by
// weekday and hour for every column.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class DiagnosticsLog;

struct RuleTable {
  int32_t n = 0;  // table rows
  int32_t m = 0;  // value columns, at least 1
  std::vector<int32_t> days;        // [1..m] fixpoint day of the year of each column
  std::vector<int64_t> weekDays;    // [1..m] digits of the weekdays (1 Monday .. 7 Sunday); -1 not given
  std::vector<int32_t> startHour;   // [1..m]; -1 not given
  std::vector<int32_t> stopHour;    // [1..m]; -1 not given
  std::vector<double> key;          // [1..n]
  std::vector<std::vector<double>> column;  // [1..m][1..n]
  std::vector<std::vector<double>> slope;   // [1..m][1..n]; slope[i][n] = 0
  std::vector<double> targetCap;    // [1..m]; -1 not given
  bool flow = false;                // "TableIndex ... Flow": the columns hold the argument, the key the result
  bool present = false;
};

// The columns that apply on a day: column i with weight P, column i - 1 with 1 - P (i = 1: column 1 alone).
struct RuleColumns {
  int32_t i = 1;
  double P = 1;
};

// Reads the section "[name]" of the control file (searched from its start). A missing section is FATAL
// with code 34; a table of fewer than two rows too, since a rule needs at least one segment.
void ReadRuleSection(std::FILE* controlFile, const std::string& name, RuleTable& table, DiagnosticsLog* log);

// Where the columns' extrapolation beyond the last fixpoint day falls below 0 (keys to values): the first
// day of the year (a February of 28 days) on which a value of some row is below 0, 0 when none; the row
// with the lowest value on day 365 and that value.
struct NegativeExtrapolation {
  int32_t firstDay = 0;
  int32_t row = 0;
  double lowest = 0;
};
NegativeExtrapolation FindNegativeExtrapolation(const RuleTable& table);

// Day of the year with a February of 28 days, as the fixpoint days are written.
int32_t RuleDayOfYear(long month, long day);
RuleColumns ColumnsOfDate(const RuleTable& table, long month, long day);
// Weekday 1 (Monday) .. 7 (Sunday) of the date at hour - 1 (hour 0 belongs to the day before).
int32_t RuleWeekday(long year, long month, long day, long hour);
// Closed for month below 1 (set-up and initialisation calls); open without a weekday list, or on a listed
// weekday within start_hour..stop_hour.
bool RuleWindowOpen(const RuleTable& table, int32_t i, long year, long month, long day, long hour);
// Column entry k (and its slope) mixed over the columns of the date.
double MixedColumn(const RuleTable& table, const RuleColumns& c, int32_t k);
double MixedSlope(const RuleTable& table, const RuleColumns& c, int32_t k);
// Table value at x over the segments of rows 1..n-1; 0 at or below the first segment.
double RuleTableValue(const RuleTable& table, const RuleColumns& c, double x);
