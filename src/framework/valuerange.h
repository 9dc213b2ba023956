// The physical range of a value read from outside (a control-file section, a table, a state file, a grid):
// what no hydrologist could mean (a negative conductivity, a fraction above 1, a latitude beyond 90) is
// refused where it is read, with the reader's own code, instead of running on with it.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// An interval with bounds that may be open; an infinite bound is always open, so no range holds NaN or an
// infinity.
struct ValueRange {
  double lower = -kInfinity;
  double upper = kInfinity;
  bool lowerOpen = true;
  bool upperOpen = true;

  constexpr bool Contains(double v) const {
    return (lowerOpen ? v > lower : v >= lower) && (upperOpen ? v < upper : v <= upper);
  }
};

// Any finite number.
inline constexpr ValueRange kAnyFinite{};
constexpr ValueRange AtLeast(double lower) { return {lower, kInfinity, false, true}; }
constexpr ValueRange Above(double lower) { return {lower, kInfinity, true, true}; }
constexpr ValueRange AtMost(double upper) { return {-kInfinity, upper, true, false}; }
constexpr ValueRange Between(double lower, double upper) { return {lower, upper, false, false}; }
inline constexpr ValueRange kNonNegative = AtLeast(0);
inline constexpr ValueRange kPositive = Above(0);
inline constexpr ValueRange kFraction = Between(0, 1);
// An amount a run keeps in its state (a store, an outflow): never below 0, but what a run wrote may carry
// a rounding error just below it.
inline constexpr ValueRange kStoredAmount = AtLeast(-1e-6);
// What a store gives off in one step (mm): 100 m of water is more than any basin gives in a step, however
// long the step; a run's rounding may leave a trace below 0.
inline constexpr ValueRange kStepOutflow{-1e-6, 1e5, false, false};
// A travel time of runoff to its outlet (s): a year of 366 days is more than the slowest basin needs, and
// every step of it costs a flow-time zone in memory.
inline constexpr ValueRange kTravelTime = Between(0, 31622400);

// A number as the messages show it: the shortest text that reads back as the same double ("0.1", "1e-05",
// "nan", "inf"), so that a value just beyond a bound does not look like the bound.
inline std::string NumberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// "[0..1]", "(0..inf)": a square bracket for a bound that belongs to the range, a round one for an open
// bound.
inline std::string RangeText(const ValueRange& r) {
  std::string text(1, r.lowerOpen ? '(' : '[');
  text.append(NumberText(r.lower)).append("..").append(NumberText(r.upper));
  text.push_back(r.upperOpen ? ')' : ']');
  return text;
}

// The words every range failure ends with: "value -0.5 out of range [0..1]".
inline std::string OutOfRangeText(double v, const ValueRange& r) {
  std::string text("value ");
  text.append(NumberText(v)).append(" out of range ").append(RangeText(r));
  return text;
}
