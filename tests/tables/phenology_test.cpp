#include "tables/phenology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tables/landusetable.h"
#include "tablestest.h"

using testutil::ModelFixture;
using testutil::X;

namespace {

std::unique_ptr<LanduseTableEntry[]> PhenologyEntry(ModelFixture& f, const std::string& method,
                                                    const std::string& keys) {
  f.UseControlFile("[landuse_table]\n1\n10 crop method = " + method +
                   " {\n RootDist = 1; TReduWet = 0.9; HReduDry = 50;\n" + keys +
                   " Albedo = 0 0 0 0 0; rsc = 0 0 0 0 0; LAI = 0 0 0 0 0; Z0 = 0 0 0 0 0; VCF = 0 0 0 0 0;"
                   " RootDepth = 0 0 0 0 0; AltDep = 0 0 0 0 0;\n}\n");
  return std::unique_ptr<LanduseTableEntry[]>(ReadLanduseTable(f.model, 2));
}

// A smooth year of daily mean temperatures, coldest in mid-January, warmest in mid-July.
double Temperature(int day, double offset = 0) {
  return offset + 8.0 - 12.0 * std::cos(2.0 * M_PI * (day - 15) / 365.0);
}
double MovingMean7(int day, double offset = 0) {
  double s = 0;
  for (int k = 0; k < 7; ++k) s += Temperature(day - k, offset);
  return s / 7;
}
// The sigmoid forcing rate, written out here.
double Sigmoid(double T, double base) { return T > base ? 28.4 / (1 + std::exp(-0.185 * (T - base - 18.4))) : 0; }

// One cell and layer: the state the phenology step works on, with a guard value above the stage stack.
struct Cell {
  explicit Cell(int levels) : stack(size_t(levels) + 2, 0.0), levels(levels) { stack.back() = 12345; }
  double F = 0, P = -1, K = 0, Fstar = 0, leafFall = 0, cold = 0;
  std::vector<double> stack;
  int levels;
  PhenologyCell Refs() {
    PhenologyCell c;
    c.forcingSum = &F;
    c.startDay = &P;
    c.chillingSum = &K;
    c.forcingThreshold = &Fstar;
    c.stageDays = stack.data();
    c.stageLevels = levels;
    c.leafFallDay = &leafFall;
    c.coldDays = &cold;
    return c;
  }
  double Guard() const { return stack.back(); }
};

// Runs the step for days first..last and calls check after each day.
void RunDays(const LanduseTableEntry& e, Cell& cell, int first, int last, double offset, double stress,
         const std::function<void(int)>& check) {
  for (int d = first; d <= last; ++d) {
    PhenologyWeather w;
    w.temperature = Temperature(d, offset);
    w.movingMean7 = MovingMean7(d, offset);
    w.waterStress = stress;
    PhenologyCell refs = cell.Refs();
    PhenologyStep(e, d, w, refs);
    check(d);
  }
}

}  // namespace

TEST(Phenology, Rates) {
  EXPECT_NEAR(SigmoidForcing(5 + 18.4, 5), 14.2, 1e-12);
  EXPECT_EQ(SigmoidForcing(5, 5), 0);
  EXPECT_EQ(WaterStressFactor(100, 50), 0.5);
  EXPECT_EQ(WaterStressFactor(40, 50), 0);
  struct Case {
    double T, unit;
  };
  for (const Case& c : {Case{5, 1}, Case{0.8, 0.5}, Case{8.5, 0.5}, Case{12, 0}, Case{-3.4, 0}, Case{20, 0}})
    EXPECT_NEAR(ChillingUnit(c.T, -3.4, 5, 12), c.unit, 1e-12) << c.T;
}

// Method 3: forcing from DP1_t1_dorm until the sum passes F*; reset on JDReset_TStart.
TEST(Phenology, Method3StartsWhenTheForcingSumPassesFStar) {
  ModelFixture f;
  auto t =
      PhenologyEntry(f, "DynamicPhenology_1",
                     " JulDays = 1, -1, 30, 250, 300; F* = 150; DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 330;"
                     " maxStartJDforDP1 = 180; StressFactorDynPhen = 2;\n");
  const LanduseTableEntry& e = t[1];
  for (double stress : {0.0, 0.5}) {
    // Independently: the sum of the rates from day 60, doubled under half stress with a factor of 2.
    int expected = -1;
    double sum = 0;
    for (int d = 60; d <= 365 && expected < 0; ++d) {
      sum += Sigmoid(Temperature(d), 0) * (1 + 2 * stress);
      if (sum > 150) expected = d;
    }
    ASSERT_GT(expected, 60);
    Cell cell(0);
    cell.stack.clear();
    RunDays(e, cell, 1, 365, 0, stress, [&](int d) {
      if (d < expected) {
        EXPECT_EQ(cell.P, -1) << d;
      } else if (d < 330) {
        EXPECT_EQ(cell.P, expected) << d;
      }
      if (d == 330) {
        EXPECT_EQ(cell.P, -1);
        EXPECT_EQ(cell.F, 0);
      }
    });
  }
}

// Method 6: chilling days set the threshold, forcing degree days start the vegetation and its next stage,
// leaf fall moves its stage, and the state is reset on the named days.
TEST(Phenology, Method6StagesChillingAndLeafFall) {
  for (int spslf : {4, 5}) {
    ModelFixture f;
    auto t =
        PhenologyEntry(f, "DynamicPhenology_4",
                       " JulDays = 1, -1, 30, 250, 300; F* = 100; DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 330;"
                       " maxStartJDforDP1 = 180; DP4_t0_dorm = 305; DP4_t1_dorm = 40; DP4_T0 = 5; DP4_T1 = 5;"
                       " DP4_Par_a = 300; DP4_Par_b = -30; DP4_T_xylstop = 8; DP4_t_xs1 = 200; DP4_SPSLF = " +
                           std::to_string(spslf) + ";\n");
    const LanduseTableEntry& e = t[1];
    ASSERT_FALSE(e.GetFirstSeasonFlag());

    // Independently: chilling days (T <= 5) before the start, the threshold of the evening before, the
    // degree days above 5 from day 40.
    int start = -1;
    double chill = 0, threshold = 0, forcing = 0;
    for (int d = 1; d <= 365 && start < 0; ++d) {
      if (d >= 40) {
        forcing += std::max(Temperature(d) - 5, 0.0);
        if (forcing > threshold) {
          start = d;
          break;
        }
      }
      chill += Temperature(d) <= 5 ? 1 : 0;
      if (d >= 39) threshold = chill > 0 ? 300 - 30 * std::log(chill) : 300;
    }
    ASSERT_GT(start, 40);
    const double chillAtStart = chill;
    // Leaf fall: five days in a row from day 200 on with a 7-day mean below 8, or the stage's table day.
    const int stageDay = spslf == 4 ? 250 : 300;
    int leafFall = -1, run = 0;
    for (int d = 200; d <= 365 && leafFall < 0; ++d) {
      run = MovingMean7(d) < 8 ? run + 1 : 0;
      if (run >= 5 || d >= stageDay) leafFall = d;
    }

    Cell cell(5);
    cell.stack = {0, 1, -1, 30, 250, 300, 12345};
    RunDays(e, cell, 1, 365, 0, 0, [&](int d) {
      if (d == start) {
        EXPECT_EQ(cell.P, start);
        EXPECT_EQ(cell.K, chillAtStart);
        EXPECT_DOUBLE_EQ(cell.Fstar, 300 - 30 * std::log(chillAtStart));
        EXPECT_EQ(cell.stack[2], start);
        EXPECT_EQ(cell.stack[3], start + 30);
      }
      if (d == start - 1) {
        EXPECT_EQ(cell.P, -1);
      }
      if (d == leafFall) {
        EXPECT_EQ(cell.leafFall, leafFall);
        EXPECT_EQ(cell.stack[size_t(spslf)], leafFall);
        // The stage after leaf fall keeps its distance; past the last stage nothing is written.
        if (spslf == 4) {
          EXPECT_EQ(cell.stack[5], 300 + leafFall - 250);
        }
      }
      if (d == 304) {
        EXPECT_EQ(cell.K, 0);  // the day before dormancy
      }
      if (d == 330) {
        EXPECT_EQ(cell.F, 0);
        EXPECT_EQ(cell.P, -1);
        EXPECT_EQ(cell.leafFall, 0);
        EXPECT_EQ(std::vector<double>(cell.stack.begin() + 1, cell.stack.begin() + 6),
                  (std::vector<double>{1, -1, 30, 250, 300}));
      }
      EXPECT_EQ(cell.Guard(), 12345) << d;
    });
    EXPECT_GT(leafFall, 200);
  }
}

// Method 4: chilling units from DP2_t0_dorm over the turn of the year set F* the day before forcing may
// begin; the forcing sum runs from the reset day.
TEST(Phenology, Method4ChillingOverTheYearEnd) {
  ModelFixture f;
  auto t =
      PhenologyEntry(f, "DynamicPhenology_2",
                     " JulDays = 1, -1, 30, 250, 300; F* = 100; DP1_t1_dorm = 60; DP1_T_Bf = 0; JDReset_TStart = 300;"
                     " maxStartJDforDP1 = 180; DP2_t0_dorm = 280; DP2_t1_dorm = 50; DP2_T_Bf = 0; DP2_T_Bc = 5;"
                     " DP2_Par_a = 400; DP2_Par_b = -0.01; DP2_Offset_1 = -3.4; DP2_Offset_2 = 12;\n");
  const LanduseTableEntry& e = t[1];
  // Independently: chilling units on days 280..365 and 1..49, forcing from day 301 and from day 50.
  double chill = 0, forcing = 0;
  auto unit = [](double T) {
    if (T <= -3.4) return 0.0;
    return T <= 5 ? (T + 3.4) / 8.4 : (12 > T ? (T - 12) / (5 - 12) : 0.0);
  };
  for (int d = 280; d <= 365; ++d) chill += unit(Temperature(d));
  for (int d = 1; d <= 49; ++d) chill += unit(Temperature(d));
  const double threshold = 400 * std::exp(-0.01 * chill);
  for (int d = 301; d <= 365; ++d) forcing += Sigmoid(Temperature(d), 0);
  int start = -1;
  for (int d = 50; d <= 365 && start < 0; ++d) {
    forcing += Sigmoid(Temperature(d), 0);
    if (forcing > threshold) start = d;
  }
  ASSERT_GT(start, 50);

  Cell cell(0);
  cell.stack.clear();
  cell.P = 120;  // started last season
  cell.K = 7;
  cell.Fstar = 1e9;
  RunDays(e, cell, 270, 365, 0, 0, [&](int d) {
    if (d == 279) {
      EXPECT_EQ(cell.K, 0);
    }
    if (d == 300) {
      EXPECT_EQ(cell.P, -1);
    }
  });
  RunDays(e, cell, 1, 200, 0, 0, [&](int d) {
    if (d == 49) {
      EXPECT_NEAR(cell.K, chill, 1e-9);
      EXPECT_NEAR(cell.Fstar, threshold, 1e-9);
    }
    if (d == start - 1) {
      EXPECT_EQ(cell.P, -1);
    }
    if (d == start) {
      EXPECT_EQ(cell.P, start);
    }
  });
}

// Method 5: forcing stages begin when the degree-day sum reaches their threshold, at the latest on their
// table day; everything restarts on January 1.
TEST(Phenology, Method5ForcingStages) {
  ModelFixture f;
  f.UseControlFile(
      "[landuse_table]\n1\n10 crop method = DynamicPhenology_3 {\n RootDist = 1; TReduWet = 0.9; HReduDry = 50;\n"
      " JulDays = 1, 90, 150, 366; DP1_t1_dorm = 1; DP1_T_Bf = 5; JDReset_TStart = 1; maxStartJDforDP1 = 1;\n"
      " ForcingThreshold = -1 100 400 -1; Albedo = 0 0 0 0; rsc = 0 0 0 0; LAI = 0 0 0 0; Z0 = 0 0 0 0;"
      " VCF = 0 0 0 0; RootDepth = 0 0 0 0; AltDep = 0 0 0 0;\n}\n");
  std::unique_ptr<LanduseTableEntry[]> t(ReadLanduseTable(f.model, 2));
  const LanduseTableEntry& e = t[1];
  for (double offset : {0.0, 10.0}) {
    // Independently: degree days above 5 from day 2 (the sum restarts at the end of January 1).
    std::vector<double> sum(367, 0.0);
    for (int d = 2; d <= 366; ++d) sum[size_t(d)] = sum[size_t(d) - 1] + std::max(Temperature(d, offset) - 5, 0.0);
    int s2 = 90;
    for (int d = 2; d < 90; ++d)
      if (sum[size_t(d)] >= 100) {
        s2 = d;
        break;
      }
    int s3 = 150;
    for (int d = s2 + 1; d < 150; ++d)
      if (sum[size_t(d)] >= 400) {
        s3 = d;
        break;
      }
    Cell cell(6);
    cell.stack = {7, 1, -1, -1, 366, X, X, 12345};
    RunDays(e, cell, 1, 366, offset, 0, [&](int d) {
      if (d == 1) {
        EXPECT_EQ(cell.F, 0);
        EXPECT_EQ(std::vector<double>(cell.stack.begin(), cell.stack.begin() + 5), (std::vector<double>{0, 1, -1, -1, 366}));
      }
      if (d == s2) {
        EXPECT_EQ(cell.stack[2], s2);
        EXPECT_EQ(cell.stack[0], 100);
        EXPECT_EQ(cell.stack[3], -1);
      }
      if (d == s3) {
        EXPECT_EQ(cell.stack[3], s3);
        EXPECT_EQ(cell.stack[0], 400);
      }
      EXPECT_EQ(cell.stack[5], X);
      EXPECT_EQ(cell.Guard(), 12345);
    });
    if (offset == 0) {
      EXPECT_EQ(s2, 90);  // a cold spring: stage 2 on its table day
      EXPECT_EQ(s3, 150);
    } else {
      EXPECT_LT(s2, 90);  // a warm one: by the forcing sum
      EXPECT_LT(s3, 150);
    }
  }
}
