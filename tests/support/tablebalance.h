// The water balance of a basin closed from a run's statistics tables alone, as a hydrologist would close
// it: from one row to the next the stores change by the precipitation less what evaporated, left at the
// outlet or left the basin otherwise. A table's value for the basin is the sum of its zone columns
// weighted by the area shares of its third head row ("--"); routing's table of the routed discharge gives
// the outlet's column as a depth over the outlet's catchment, whose share is its last.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

struct BasinSeries {
  std::string name;
  std::vector<double> mm;  // per row, mm over the basin
  double rounding = 0;     // half a unit of the last digit the table prints, mm
};

// A statistics table read as the basin's series: the zone columns weighted by their area shares, or, with
// `lastColumnOnly`, the last column alone (the outlet of routing's table, whose share is 1).
inline BasinSeries ReadBasinTable(const std::string& directory, const std::string& name, bool lastColumnOnly = false) {
  BasinSeries s{name, {}, 0};
  const std::vector<std::string> lines = Lines(ReadFile(directory + "/" + name));
  EXPECT_GT(lines.size(), 3u) << name;
  if (lines.size() < 4) return s;
  std::vector<double> shares;
  {
    std::istringstream head(lines[2]);
    std::string field;
    for (int f = 0; head >> field; ++f)
      if (f >= 4) shares.push_back(std::strtod(field.c_str(), nullptr));
  }
  // Zone columns, then the total (absent from routing's table, whose columns are all zones).
  const bool hasTotal = lines[0].find("tot_average") != std::string::npos;
  const size_t zones = hasTotal ? shares.size() - 1 : shares.size();
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    std::vector<std::string> fields;
    for (std::string f; row >> f;) fields.push_back(f);
    if (fields.size() < 4 + zones) break;
    const size_t point = fields[4].find('.');
    const int decimals = point == std::string::npos ? 0 : int(fields[4].size() - point - 1);
    s.rounding = std::max(s.rounding, 0.5 * std::pow(10.0, -decimals));
    double mm = 0;
    if (lastColumnOnly) {
      mm = std::strtod(fields[4 + zones - 1].c_str(), nullptr);
    } else {
      for (size_t z = 0; z < zones; ++z) mm += std::strtod(fields[4 + z].c_str(), nullptr) * shares[z];
    }
    s.mm.push_back(mm);
  }
  return s;
}

// A table of an abstraction leaving the basin (m³/s in its column "m^3/s", after three head lines) as mm
// per step over the basin of `basinKm2`.
inline BasinSeries ReadAbstraction(const std::string& directory, const std::string& name, double basinKm2,
                                   double stepSeconds) {
  BasinSeries s{name, {}, 0};
  const std::vector<std::string> lines = Lines(ReadFile(directory + "/" + name));
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    double y = 0, m = 0, d = 0, h = 0, m3s = 0;
    if (!(row >> y >> m >> d >> h >> m3s)) break;
    s.mm.push_back(m3s * stepSeconds / (basinKm2 * 1e6) * 1000.0);
  }
  return s;
}

// Checks that the stores (`negated`: tables whose value counts against the water held) change from each
// row to the next by the precipitation less the outflows, within 1e-6 of the precipitation so far and the
// rounding of the digits the tables print; over the run as well. Returns the largest step residual (mm).
inline double ExpectBalanceCloses(const BasinSeries& precipitation, const std::vector<BasinSeries>& stores,
                                  const std::vector<BasinSeries>& negated, const std::vector<BasinSeries>& outflows) {
  const size_t n = precipitation.mm.size();
  for (const auto* group : {&stores, &negated, &outflows})
    for (const BasinSeries& s : *group) EXPECT_EQ(s.mm.size(), n) << s.name;
  auto stored = [&](size_t t) {
    double w = 0;
    for (const BasinSeries& s : stores) w += t < s.mm.size() ? s.mm[t] : 0.0;
    for (const BasinSeries& s : negated) w -= t < s.mm.size() ? s.mm[t] : 0.0;
    return w;
  };
  double storeRounding = 0, fluxRounding = precipitation.rounding;
  for (const auto* group : {&stores, &negated})
    for (const BasinSeries& s : *group) storeRounding += 2 * s.rounding;
  for (const BasinSeries& s : outflows) fluxRounding += s.rounding;
  double rain = 0, sum = 0, worst = 0;
  bool stepReported = false, runReported = false;  // the first row that fails tells enough
  for (size_t t = 1; t < n; ++t) {
    double out = 0;
    for (const BasinSeries& s : outflows) out += t < s.mm.size() ? s.mm[t] : 0.0;
    rain += precipitation.mm[t];
    const double residual = stored(t) - stored(t - 1) - (precipitation.mm[t] - out);
    sum += residual;
    worst = std::max(worst, std::fabs(residual));
    if (!stepReported && !(std::fabs(residual) <= 1e-6 * rain + storeRounding + fluxRounding)) {
      stepReported = true;
      ADD_FAILURE() << "row " << t + 1 << " of " << n << ": the stores changed by " << stored(t) - stored(t - 1)
                    << " mm, precipitation less outflows " << precipitation.mm[t] - out << " mm";
    }
    if (!runReported && !(std::fabs(sum) <= 1e-6 * rain + storeRounding + double(t) * fluxRounding)) {
      runReported = true;
      ADD_FAILURE() << "rows 2 to " << t + 1 << ": residual " << sum << " mm of " << rain << " mm of precipitation";
    }
  }
  EXPECT_GT(rain, 10.0);
  return worst;
}

}  // namespace testutil
