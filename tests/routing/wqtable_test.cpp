#include "routing/wqtable.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testutil.h"

namespace {

// Depth of a rectangular channel carrying Q by bisection of Manning-Strickler with the model's exponent,
// independent of the fixed-point iteration of the table builder.
double DepthByBisection(double Q, double width, double k, double rootSlope) {
  auto flow = [&](double h) {
    const double area = width * h;
    return k * area * std::pow(area / (2 * h + width), 0.66667) * rootSlope;
  };
  double lo = 0, hi = 1;
  while (flow(hi) < Q) hi *= 2;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (flow(mid) < Q ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

ChannelParameters Channel(double length, double depthMean) {
  ChannelParameters p;
  p.storageMean = 2;
  p.storageFlood = 4;
  p.widthMean = 8;
  p.widthFlood = 40;
  p.depthMean = depthMean;
  p.manningMean = 30;
  p.manningFlood = 15;
  p.slope = 0.002;
  p.channelLength = length;
  p.catchmentArea = 150;
  return p;
}

}  // namespace

// Rows of a channel that never leaves its mean bed: depth and velocity match the bisection of Manning's
// formula (within what the velocity tolerance of 0.005 m/s allows), discharges follow the logarithmic
// scale exactly, and travel times, delays and the register length follow from them.
TEST(WqTable, MeanChannelRowsMatchIndependentSolution) {
  const TableLimits limits{1.0, 2000.0, 10, 2, 60.0};
  const WqTable w = BuildWqTable(Channel(20000, 100), limits, 0);
  ASSERT_EQ(w.rows, 11);
  const double step = std::log(2000.0) / 10;
  for (int i = 1; i <= 11; ++i) {
    const double q = 1.0 * std::exp((i - 1) * step);
    EXPECT_NEAR(w.q_spec[i], q, 1e-9 * q);
    EXPECT_NEAR(w.q_mm[i], q * 0.0036, 1e-12 * q);  // 60-minute step
    EXPECT_NEAR(w.Q[i], q / 1000 * 150, 1e-9 * q);
    const double h = DepthByBisection(w.Q[i], 8, 30, std::sqrt(0.002));
    const double v = w.Q[i] / (8 * h);
    EXPECT_NEAR(w.vm[i], v, 0.01) << i;
    EXPECT_NEAR(w.dm[i], h, 0.02 * h) << i;
    EXPECT_EQ(w.df[i], 0);
    EXPECT_EQ(w.flood_share[i], 0);
    EXPECT_DOUBLE_EQ(w.v[i], w.vm[i]);
    EXPECT_DOUBLE_EQ(w.t[i], 20000 / w.v[i] / 3600);
  }
  int expectedChannels = 1;
  while (w.t[1] / expectedChannels > w.t[11] / expectedChannels + 1.0) ++expectedChannels;
  EXPECT_EQ(w.SubchannelCount(), expectedChannels);
  EXPECT_GT(expectedChannels, 1);
  int largest = 0;
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(w.delta[i], int(w.t[i] / expectedChannels / 60 * 60 * 2)) << i;
    largest = std::max(largest, w.delta[i]);
  }
  EXPECT_EQ(w.buffer_length, (largest + 2) * expectedChannels);
  EXPECT_DOUBLE_EQ(w.params.storageMean, std::exp(-1.0 / 2));
  EXPECT_DOUBLE_EQ(w.params.storageFlood, std::exp(-1.0 / 4));
}

// Above bank-full depth the levels of the mean channel and the flood plain meet, the two parts carry the
// whole discharge, and the velocity is their discharge-weighted mean.
TEST(WqTable, FloodPlainTakesWaterAboveBankFullDepth) {
  const TableLimits limits{1.0, 2000.0, 10, 1, 60.0};
  const WqTable w = BuildWqTable(Channel(5000, 0.3), limits, 0);
  int flooded = 0;
  for (int i = 1; i <= w.rows; ++i) {
    if (w.df[i] == 0) {
      EXPECT_LE(w.dm[i], 0.3 + 1e-9);
      continue;
    }
    ++flooded;
    EXPECT_NEAR(w.dm[i] - w.df[i], 0.3, 0.0101) << i;
    const double phi = w.flood_share[i];
    EXPECT_GT(phi, 0);
    EXPECT_LT(phi, 1);
    EXPECT_NEAR(w.v[i], (1 - phi) * w.vm[i] + phi * w.vf[i], 1e-12);
    // The flood plain's own flow equation holds for its share of the discharge.
    const double hf = DepthByBisection(phi * w.Q[i], 40, 15, std::sqrt(0.002));
    EXPECT_NEAR(w.df[i], hf, 0.05 * hf + 1e-3) << i;
  }
  EXPECT_GT(flooded, 3);
}

TEST(WqTable, TableIndexFollowsTheLogarithmicScale) {
  const TableLimits limits{1.0, 1000.0, 30, 1, 60.0};
  const WqTable w = BuildWqTable(Channel(1000, 100), limits, 0);
  struct Case {
    double mm;
    int row;
  } cases[] = {
      {0.0, 1},                 // looked up as 1e-7 l/s/km²
      {-5.0, 1},                // below qmin
      {0.0036 * 0.5, 1},        // half of qmin
      {0.0036 * 1000.0, 31},    // qmax
      {0.0036 * 5000.0, 31},    // above qmax
      {w.q_mm[7] * 1.001, 7},   // between rows 7 and 8: the row below
      {w.q_mm[7] * 0.999, 6},
      {1e300, 31},
  };
  for (const Case& c : cases) EXPECT_EQ(TableIndex(w, c.mm), c.row) << c.mm;
  // One discharge for the whole table: every discharge is row 1.
  const WqTable flat = BuildWqTable(Channel(1000, 100), TableLimits{5.0, 5.0, 4, 1, 60.0}, 0);
  EXPECT_EQ(TableIndex(flat, 100.0), 1);
}

// Parameters of 0 take their defaults; the slope is printed as the square of its kept root.
TEST(WqTable, DefaultsAndTableText) {
  const TableLimits limits{2.0, 200.0, 2, 3, 60.0};
  const WqTable w = BuildWqTable(ChannelParameters{}, limits, 1);
  EXPECT_DOUBLE_EQ(w.params.slope, 0.0316);
  EXPECT_DOUBLE_EQ(w.params.widthMean, 0.1);
  EXPECT_DOUBLE_EQ(w.params.catchmentArea, 1e-6);
  EXPECT_DOUBLE_EQ(w.params.storageMean, std::exp(-100.0));
  EXPECT_EQ(w.displaced.size(), 2u);
  const std::vector<std::string> lines = testutil::Lines(WqTableBody(w));
  ASSERT_EQ(lines.size(), 2u + 16u + 4u + 3u);
  EXPECT_EQ(lines[0], "input parameters from the control file:");
  EXPECT_EQ(lines[1], std::string(42, '-'));
  EXPECT_EQ(lines[2], "storage constant mean channel [h] :    0.01");
  EXPECT_EQ(lines[9], "slope angle            [1/1]      :  0.0010");
  EXPECT_EQ(lines[10], "channel length         [m]        :     1.0");
  EXPECT_EQ(lines[14], "intervals for w-q-table[-]        :       3");
  EXPECT_EQ(lines[15], "sub-intervals (time)   [-]        :       3  ");
  EXPECT_EQ(lines[18], std::string(79, '-'));
  EXPECT_EQ(lines[19], "  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q ");
  char row[200];
  std::snprintf(row, sizeof row, "%3d  %5.3f %6.1f %7.2f  %5.2f %5.2f %5.2f  %5.2f  %5.2f  %5.2f  %3d   %5.3f", 3,
                w.q_mm[3], 200.0, w.Q[3], w.dm[3], w.df[3], w.v[3], w.vm[3], w.vf[3], w.t[3], w.delta[3],
                w.flood_share[3]);
  EXPECT_EQ(lines[24], row);
  EXPECT_DOUBLE_EQ(StorageConstantOfFactor(1.0), 0);
  EXPECT_DOUBLE_EQ(StorageConstantOfFactor(0.0), -9999);
}

TEST(WqTable, ManningFlowReachesTheFixedPoint) {
  double h = 0, r = 0, v = 1.0;
  ManningFlow(12.0, 6.0, h, r, v, 35.0, std::sqrt(0.001), 1e-12, 500);
  EXPECT_NEAR(v, 35.0 * std::pow(r, 0.66667) * std::sqrt(0.001), 1e-10);
  EXPECT_NEAR(h * 6.0 * v, 12.0, 1e-9);
  EXPECT_NEAR(r, 6.0 * h / (2 * h + 6.0), 1e-12);
  // No discharge: no depth, no velocity.
  v = 1.0;
  ManningFlow(0.0, 6.0, h, r, v, 35.0, std::sqrt(0.001), 0.005, 50);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(h, 0);
}
