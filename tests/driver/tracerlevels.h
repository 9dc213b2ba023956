#pragma once
// The tracer outputs of a run as values: statistics tables by row, the stacks of its end by cell.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "testutil.h"

namespace tracerlevels {

// A statistics table's data rows: per row the values after its date columns.
inline std::vector<std::vector<double>> TableRows(const std::string& path) {
  std::vector<std::vector<double>> rows;
  for (const std::string& line : testutil::Lines(testutil::ReadFile(path))) {
    std::istringstream in(line);
    std::vector<double> cols;
    for (double x; in >> x;) cols.push_back(x);
    if (cols.size() < 5 || cols[0] < 2000) continue;
    rows.emplace_back(cols.begin() + 4, cols.end());
  }
  return rows;
}

// The values of a stack of the run's end (binary doubles: a header of 12, then per cell its levels) from
// `firstLevel` on, nodata left out. Level 0 of the soil's stack is its surface store, which holds no water
// on most cells.
inline std::vector<double> StackValues(const std::string& path, size_t firstLevel) {
  const std::string bytes = testutil::ReadFile(path);
  std::vector<double> all(bytes.size() / 8);
  std::memcpy(all.data(), bytes.data(), all.size() * 8);
  std::vector<double> values;
  if (all.size() <= 12) return values;
  const size_t cells = size_t(all[0]) * size_t(all[1]), levels = cells ? (all.size() - 12) / cells : 0;
  for (size_t k = 0; k < cells; ++k)
    for (size_t L = firstLevel; L < levels; ++L)
      if (const double x = all[12 + k * levels + L]; x != -9999) values.push_back(x);
  return values;
}

// Every value of a tracer table that stands for water lies within `relative` of `c` (0 and -9999: no water
// of that kind in the zone); returns how many stood for water.
inline size_t ExpectTableAt(const std::vector<std::vector<double>>& rows, double c, double relative) {
  size_t values = 0, off = 0;
  for (const auto& row : rows)
    for (double x : row) {
      if (x == 0 || x == -9999) continue;
      ++values;
      if (!(std::fabs(x - c) <= relative * c)) ++off;
    }
  EXPECT_EQ(off, 0u);
  return values;
}

// The nitrate of every layer of every soil column and of groundwater at the run's end lies within
// `relative` of `c`.
inline void ExpectNitrateStacksAt(const testutil::ExampleCopy& copy, double c, double relative) {
  for (const auto& [name, firstLevel] : {std::pair{"nitunsat.stk", size_t(1)}, std::pair{"nit1grou.stk", size_t(0)}}) {
    const std::vector<double> v = StackValues(copy.Output(name), firstLevel);
    EXPECT_FALSE(v.empty()) << name;
    double worst = 0;
    for (double x : v) worst = std::max(worst, std::fabs(x - c));
    EXPECT_LE(worst, relative * c) << name;
  }
}

}  // namespace tracerlevels
