#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "routing/abfluss.h"
#include "routing/coldstart.h"
#include "routingfixture.h"

using routingtest::Basin;
using routingtest::Channel;
using routingtest::Contains;
using routingtest::Control;
using routingtest::Head;

namespace {

// The passes of the cold start, worked by hand: a description waits for the descriptions it reads and is
// then routed its own fill passes; a circle fills as one, for the sum of its members' hours.
TEST(ColdStart, PassesFollowTheLongestChain) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> reads;  // [k]: the descriptions k reads from
    std::vector<double> hours;                 // [k]: fill hours
    double step;                               // minutes
    long passes;
    std::vector<coldstart::Window> windows;    // [k]: first, last, hand on until
    std::vector<char> startsFilled;
  } cases[] = {
      // 1 -> 2 -> 3 in their order: 3 starts in the pass that fills 2.
      {"chain", {{}, {}, {1}, {2}}, {0, 10, 5, 7}, 60, 20, {{}, {1, 10, 14}, {10, 14, 20}, {14, 20, 0}}, {0, 0, 1, 1}},
      // The same fill hours written downstream first: each waits one pass more for what the other left.
      {"downstream first", {{}, {2}, {3}, {}}, {0, 10, 5, 7}, 60, 22,
       {{}, {13, 22, 0}, {8, 12, 22}, {1, 7, 12}}, {0, 1, 1, 0}},
      // Two tributaries of one outlet fill side by side; the outlet waits for the slower one.
      {"two tributaries", {{}, {}, {}, {1, 2}}, {0, 30, 12, 4}, 60, 33,
       {{}, {1, 30, 33}, {1, 12, 33}, {30, 33, 0}}, {0, 0, 0, 1}},
      // 1 and 2 read each other (an abstraction feeding an inflow upstream): 1 + 12 hours as one; 3 reads 2.
      {"circle", {{}, {2}, {1}, {2}}, {0, 1, 12, 4}, 60, 16, {{}, {1, 13, 0}, {1, 13, 16}, {13, 16, 0}}, {0, 0, 0, 1}},
      // Daily steps: every description fills in one pass, all in the first.
      {"daily steps", {{}, {}, {1}, {2}}, {0, 10, 5, 7}, 1440, 1, {{}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}}, {0, 0, 1, 1}},
      // A channel of less than an hour still takes its pass; a description reading itself is no circle.
      {"short", {{}, {1}, {1, 1}}, {0, 0, 0.9}, 60, 1, {{}, {1, 1, 1}, {1, 1, 0}}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<coldstart::Source>> sources(c.reads.size());
    for (size_t k = 1; k < c.reads.size(); ++k)
      for (int32_t j : c.reads[k]) sources[k].push_back({j});
    const coldstart::Schedule s = coldstart::Plan(sources, c.hours, c.step);
    EXPECT_EQ(s.passes, c.passes);
    long routings = 0;
    for (size_t k = 1; k < c.reads.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(s.window[k].first, c.windows[k].first);
      EXPECT_EQ(s.window[k].last, c.windows[k].last);
      EXPECT_EQ(s.window[k].handOnUntil, c.windows[k].handOnUntil);
      EXPECT_EQ(s.startsFilled[k], c.startsFilled[k]);
      routings += c.windows[k].last - c.windows[k].first + 1;
    }
    EXPECT_EQ(s.Routings(), routings);
  }
}

// A chain of rivers filled by the cold start carries the discharge of its runoff at rest: the steps after it
// with the same runoff route exactly what flows in, at every outlet, however slowly the channels' storages
// let go (long storage constants relax over hundreds of passes, far more than the channels' travel times).
// The outlets' discharges are worked by hand from the areas (0.2, 0.3, 0.5 of the basin): 2 carries
// (0.2 q1 + 0.3 q2) / 0.5, 3 the whole basin's runoff. The passes are those of the chain: 2's channel fills
// in its hours, 3's in its own from the last of them. A channel fed by a group of subbasins (SUMTRIB) and an
// inflow fed by an abstraction of half the discharge at outlet 2 (which rejoins the river at 3) are filled
// the same way.
TEST(ColdStart, FilledNetworkIsAtRest) {
  const double q1 = 1.0, q2 = 3.0, q3 = 0.5;
  const double at2 = (0.2 * q1 + 0.3 * q2) / 0.5, at3 = 0.2 * q1 + 0.3 * q2 + 0.5 * q3;
  struct Case {
    const char* name;
    std::string descriptions;
    double outlet2, outlet3;
  } cases[] = {
      {"chain, storages of 2 h",
       "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " +
           Channel(2, 2, 3000, 15) + "\n",
       at2, at3},
      {"chain, storages of 20 and 50 h",
       "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(20, 50, 3000, 6) + "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " +
           Channel(20, 50, 3000, 15) + "\n",
       at2, at3},
      {"group joining at the start",
       "TG 2 (AE = 15, AF = 1)\nTG 3 (AE = 30, AF = 1)\n   SUMTRIB 2&1 " + Channel(20, 20, 3000, 15) + "\n", q2,
       at3},
      {"abstraction to an inflow",
       "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) +
           "\n   AL 1 (mode = intern Qmin = 0, f = 0.5, Qmax = 1000 m3/s)\nTG 3 (AE = 30, AF = 1)\n   OL 2 " +
           Channel(2, 2, 3000, 15) + "\n   ZL 1 (mode = intern " + Channel(20, 20, 2000, 15).substr(1) + "\n",
       at2 / 2, at3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Basin b;
    b.Runoff(q1, q2, q3);
    abflussmodellklasse& m = b.Start(Control(Head() + c.descriptions));
    ASSERT_EQ(b.error, 0) << b.Console();
    for (int t = 1; t <= 6; ++t) {
      SCOPED_TRACE(t);
      m.RunStep(t, 1, 3, 2001);
      EXPECT_NEAR(m.StepDischarge()[0][2], c.outlet2, 1e-12 * c.outlet2);
      EXPECT_NEAR(m.StepDischarge()[0][3], c.outlet3, 1e-12 * c.outlet3);
    }
  }
  // The passes of the first chain, from its channels' travel times at the lowest discharge.
  Basin b;
  b.Runoff(q1, q2, q3);
  abflussmodellklasse& m = b.Start(Control(Head() + cases[0].descriptions));
  const long first = long(std::trunc(m.Description(1)->Element(1).table.t[1]));
  const long second = long(std::trunc(m.Description(2)->Element(1).table.t[1]));
  ASSERT_GT(first, 2);
  ASSERT_GT(second, 2);
  EXPECT_TRUE(Contains(b.Console(), "routing the initialization discharges (" + std::to_string(first + second - 1) +
                                        " times)"))
      << b.Console();
}

// Irrigation takes river water at a subbasin's outlet from what flows into it: a channel (OL, SUMTRIB) or
// an inflow (ZL). A headwater's description, a subbasin named only as a tributary and one no description
// names have none.
TEST(RoutingNetwork, OutletsWithARiver) {
  struct Case {
    std::string descriptions;
    std::vector<char> river;  // [1..3]
  } cases[] = {
      {"TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\nTG 3 (AE = 30, AF = 1)\n", {0, 0, 1, 0}},
      {"TG 1 (AE = 6, AF = 1)\nTG 3 (AE = 24, AF = 1)\n   SUMTRIB 2&1 " + Channel(2, 2, 3000, 15) + "\n",
       {0, 0, 0, 1}},
      {"TG 2 (AE = 9, AF = 1)\n   ZL 1 (mode = constant Q = 2, " + Channel(2, 2, 300, 4).substr(1) + "\n",
       {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptions);
    Basin b;
    abflussmodellklasse& m = b.Build(Control(Head() + c.descriptions));
    ASSERT_EQ(b.error, 0) << b.Console();
    EXPECT_EQ(m.OutletsWithRiver(), c.river);
  }
}

}  // namespace
