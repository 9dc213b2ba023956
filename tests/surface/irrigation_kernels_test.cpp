#include "surface/irrigation_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr double kNoValue = -9999;

IrrigationRule Rule(int method, int origin, double minRatio = 0) {
  IrrigationRule r;
  r.method = method;
  r.origin = origin;
  r.minEtrEtp = minRatio;
  return r;
}

IrrigationCell Cell(double amount, double sb1, double low, double high, double depth, double etr = 1,
                    double pump = 1000) {
  IrrigationCell c;
  c.amount = amount;
  c.sb1 = sb1;
  c.sbLow = low;
  c.sbHigh = high;
  c.rootDepth = depth;
  c.etrEtp = etr;
  c.maxPumping = pump;
  return c;
}

// The same cell on frozen or snow-covered ground.
IrrigationCell Frozen(IrrigationCell c) {
  c.frozenOrSnow = true;
  return c;
}

void SetRiverLink(RiverExchangeRecord& r, int32_t description, int32_t element) {
  r.description_no = description;
  r.element_no = element;
}

// Shares the demands on the subbasins 1..n (targets, areas as in SurfaceWaterNetwork) over a step of
// `minutes`; the upstream-first order lands in `order` when given.
std::vector<SubbasinSupply> Share(int32_t n, const int32_t* target, const double* area, double minutes,
                                  const double* demand, const double* capacity, const double* available,
                                  RiverExchangeRecord* rivers, std::vector<int32_t>* order = nullptr) {
  SurfaceWaterNetwork net;
  net.n = n;
  net.target = target;
  net.area = area;
  net.stepMinutes = minutes;
  std::vector<SubbasinSupply> s(size_t(n) + 1);
  std::vector<int32_t> o(size_t(n) + 1), depth(size_t(n) + 1);
  std::vector<uint8_t> drained(size_t(n) + 1);
  ShareSurfaceWater(net, demand, capacity, available, rivers, s.data(), o.data(), depth.data(), drained.data());
  if (order) *order = o;
  return s;
}

}  // namespace

// The demand of every rule, computed by hand: (SBHIGH − SB_1) · root depth · 1000 · Δ/1440 to start a
// demand rule, the running amount while it runs, the daily amount of a listed date spread over the step.
// On frozen or snow-covered ground the demand rules ask for nothing, whatever they ran with; the dates
// the user gave are kept.
TEST(IrrigationKernels, DemandByRule) {
  static const int64_t months[] = {0, 6, 6};
  static const int64_t days[] = {0, 1, 15};
  static const double amounts[] = {0, 12, 24};
  IrrigationRule list = Rule(1, 2);
  list.rows = 2;
  list.months = months;
  list.days = days;
  list.amounts = amounts;
  IrrigationRule rules2 = list;
  rules2.method = 2;

  struct Case {
    const char* what;
    IrrigationRule rule;
    IrrigationCell cell;
    long month, day;
    double dt, expected;
  };
  const double subDailyRefill = 0.4 * 0.5 * 1000 * 60 / 1440;  // 8.333 mm
  const Case cases[] = {
      {"method 3, dry, daily start", Rule(3, 1), Cell(0, 0.3, 0.4, 0.8, 0.5), 6, 2, 1440, 250},
      {"method 3, above SBLOW on a daily step", Rule(3, 1), Cell(250, 0.5, 0.4, 0.8, 0.5), 6, 2, 1440, 0},
      {"method 3, dry, running amount kept", Rule(3, 1), Cell(40, 0.3, 0.4, 0.8, 0.5), 6, 2, 1440, 40},
      {"method 3, dry, hourly start", Rule(3, 1), Cell(0, 0.4, 0.5, 0.8, 0.5), 6, 2, 60, subDailyRefill},
      {"method 3, hourly between SBLOW and SBHIGH keeps", Rule(3, 1), Cell(8, 0.6, 0.5, 0.8, 0.5), 6, 2, 60, 8},
      {"method 3, hourly between thresholds without a run", Rule(3, 1), Cell(0, 0.6, 0.5, 0.8, 0.5), 6, 2, 60, 0},
      {"method 3, hourly at SBHIGH ends", Rule(3, 1), Cell(8, 0.8, 0.5, 0.8, 0.5), 6, 2, 60, 0},
      {"method 3, SBLOW above SBHIGH asks for nothing", Rule(3, 1), Cell(0, 0.5, 0.6, 0.4, 0.5), 6, 2, 1440, 0},
      {"method 3, missing saturation", Rule(3, 1), Cell(0, kNoValue, 0.4, 0.8, 0.5), 6, 2, 1440, 0},
      {"method 3, missing root depth", Rule(3, 1), Cell(0, 0.3, 0.4, 0.8, kNoValue), 6, 2, 1440, 0},
      {"method 4, ETR/ETP low, daily start", Rule(4, 1, 0.5), Cell(0, 0.3, 0, 0.8, 0.5, 0.3), 6, 2, 1440, 250},
      {"method 4, ETR/ETP recovered, daily", Rule(4, 1, 0.5), Cell(250, 0.3, 0, 0.8, 0.5, 0.9), 6, 2, 1440, 0},
      {"method 4, ETR/ETP recovered, hourly below SBHIGH", Rule(4, 1, 0.5), Cell(10, 0.5, 0, 0.8, 0.5, 0.9), 6, 2, 60,
       10},
      {"method 4, ETR/ETP low but soil above SBHIGH", Rule(4, 1, 0.5), Cell(0, 0.9, 0, 0.8, 0.5, 0.3), 6, 2, 1440, 0},
      {"method 4, missing ETR/ETP", Rule(4, 1, 0.5), Cell(0, 0.3, 0, 0.8, 0.5, kNoValue), 6, 2, 1440, 0},
      {"method 3, dry but frozen or under snow", Rule(3, 1), Frozen(Cell(0, 0.3, 0.4, 0.8, 0.5)), 6, 2, 1440, 0},
      {"method 3, running amount on frozen ground", Rule(3, 1), Frozen(Cell(8, 0.4, 0.5, 0.8, 0.5)), 6, 2, 60, 0},
      {"method 4, ETR/ETP low but frozen or under snow", Rule(4, 1, 0.5), Frozen(Cell(0, 0.3, 0, 0.8, 0.5, 0.3)), 6,
       2, 1440, 0},
      {"method 4, running amount on frozen ground", Rule(4, 1, 0.5), Frozen(Cell(10, 0.5, 0, 0.8, 0.5, 0.9)), 6, 2,
       60, 0},
      {"method 1, listed date on frozen ground", list, Frozen(Cell(0, 0, 0, 0, 0)), 6, 15, 360, 6},
      {"method 1, listed date, quarter day", list, Cell(5, 0, 0, 0, 0), 6, 15, 360, 6},
      {"method 1, listed date, daily", list, Cell(5, 0, 0, 0, 0), 6, 1, 1440, 12},
      {"method 1, other date", list, Cell(5, 0, 0, 0, 0), 6, 2, 1440, 0},
      {"method 1, same day of another month", list, Cell(5, 0, 0, 0, 0), 7, 15, 1440, 0},
      {"method 2, listed date", rules2, Cell(0, 0, 0, 0, 0), 6, 15, 720, 12},
      {"method 5 takes the amount in the grid", Rule(5, 2), Cell(7, 0, 0, 0, 0), 6, 2, 1440, 7},
      {"method 5 with a missing amount", Rule(5, 2), Cell(kNoValue, 0, 0, 0, 0), 6, 2, 1440, 0},
      {"method 0 irrigates nothing", Rule(0, 2), Cell(7, 0, 0, 0, 0), 6, 2, 1440, 0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(IrrigationDemand(c.rule, c.cell, c.month, c.day, c.dt, kNoValue), c.expected, 1e-9) << c.what;
}

TEST(IrrigationKernels, SourcesLimitTheDemand) {
  // Origin 1 pumps at most "Max_Pumping": 2 mm of a demand of 5 mm; the cell still asked for 5 mm.
  struct Case {
    IrrigationRule rule;
    IrrigationCell cell;
    double asked, granted;
  } cases[] = {
      {Rule(5, 1), Cell(5, 0, 0, 0, 0, 1, 2), 5, 2},
      {Rule(5, 1), Cell(1, 0, 0, 0, 0, 1, 2), 1, 1},
      {Rule(5, 1), Cell(5, 0, 0, 0, 0, 1, kNoValue), 5, 0},
      {Rule(5, 1), Cell(5, 0, 0, 0, 0, 1, -3), 5, 0},
      // Surface water is limited later, per subbasin; a rule of an unknown origin asks for nothing.
      {Rule(5, 2), Cell(5, 0, 0, 0, 0, 1, 2), 5, 5},
      {Rule(5, 3), Cell(5, 0, 0, 0, 0, 1, 2), 0, 0},
  };
  for (const Case& c : cases) {
    const CellRequest q = CellIrrigation(c.rule, c.cell, 1, 1, 1440, kNoValue);
    EXPECT_DOUBLE_EQ(q.asked, c.asked) << c.rule.origin << " " << c.cell.maxPumping;
    EXPECT_DOUBLE_EQ(q.granted, c.granted) << c.rule.origin << " " << c.cell.maxPumping;
  }
}

TEST(IrrigationKernels, ConcentrationOfTheWaterReachingTheGround) {
  EXPECT_DOUBLE_EQ(IrrigatedConcentration(10, 30, 2, 6), (10 * 2 + 30 * 6) / 40.0);
  EXPECT_DOUBLE_EQ(IrrigatedConcentration(0, 30, 2, 6), 6);
  EXPECT_DOUBLE_EQ(IrrigatedConcentration(10, 0, 2, 6), 2);
  EXPECT_DOUBLE_EQ(IrrigatedConcentration(0, 0, 2, 6), 0);
}

// Subbasins 1 and 2 drain into 3, 3 and 5 into 4 (the outlet). Total area 100 km², relative areas
// 0.1, 0.2, 0.3, 0.25, 0.15; daily step. Subbasin 3 asks 10 mm, its reservoirs give 4, the river 3 (of the
// 6 still missing). Subbasin 4 takes the 5 mm its outlet carries in any case of its 8: what 3 took upstream
// had left the river before, it is no part of that offer. Subbasin 5, into which nothing drains, finds no
// river water.
TEST(IrrigationKernels, SurfaceWaterUpstreamFirst) {
  const int32_t target[] = {0, 3, 3, 4, 0, 4};
  const double area[] = {100, 0.1, 0.2, 0.3, 0.25, 0.15};
  const double demand[] = {0, 0, 0, 10, 8, 4};
  const double capacity[] = {0, 7, 0, 4, 0, 0};
  const double available[] = {0, 0, 0, 3, 5, 0};
  std::vector<RiverExchangeRecord> rivers(6);
  for (int i = 1; i <= 5; ++i) {
    rivers[size_t(i)].flowm3s = 50;  // m³/s
    rivers[size_t(i)].catchment_area = 30;  // km²
    rivers[size_t(i)].flow_mm[0] = 50.0 / 30 * 0.06 * 1440;
    SetRiverLink(rivers[size_t(i)], i == 5 ? 0 : 1, i);
  }
  std::vector<int32_t> order;
  const std::vector<SubbasinSupply> s = Share(5, target, area, 1440, demand, capacity, available, rivers.data(), &order);

  EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + 5), (std::vector<int32_t>{1, 2, 3, 5, 4}));
  struct Expected {
    double reservoir, river, ratio, scale;
  };
  const Expected expected[] = {{}, {0, 0, 1, 1}, {0, 0, 1, 1}, {4, 3, 0.5, 0.7}, {0, 5, 0.625, 0.625}, {0, 0, 0, 0}};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NEAR(s[size_t(i)].reservoir, expected[i].reservoir, 1e-12) << i;
    EXPECT_NEAR(s[size_t(i)].river, expected[i].river, 1e-12) << i;
    EXPECT_NEAR(s[size_t(i)].ratio, expected[i].ratio, 1e-12) << i;
    EXPECT_NEAR(s[size_t(i)].scale, expected[i].scale, 1e-12) << i;
    // Granted = taken: the cells' share of the demand is what the reservoirs and the river gave.
    EXPECT_NEAR(s[size_t(i)].scale * s[size_t(i)].demand, s[size_t(i)].reservoir + s[size_t(i)].river, 1e-12) << i;
  }

  // Each withdrawal leaves the river of its subbasin and of every subbasin below once, as a discharge of
  // v · A0 · a / (0.06 · Δ): subbasin 3's 3 mm are 90 000 m³ a day, although two subbasins drain into it.
  const double from3 = 3 * 100 * 0.3 / (0.06 * 1440), from4 = 5 * 100 * 0.25 / (0.06 * 1440);
  EXPECT_NEAR(rivers[3].flowm3s, 50 - from3, 1e-12);
  EXPECT_NEAR(rivers[4].flowm3s, 50 - from3 - from4, 1e-12);
  EXPECT_NEAR(rivers[4].flow_mm[0], rivers[4].flowm3s / 30 * 0.06 * 1440, 1e-12);
  EXPECT_EQ(rivers[1].flowm3s, 50);
  EXPECT_EQ(rivers[5].flowm3s, 50);  // routed by no description
  // The volume the rivers lost equals the river water granted.
  const double lost = (50 - rivers[3].flowm3s) + (50 - rivers[4].flowm3s) - from3;
  EXPECT_NEAR(lost * 0.06 * 1440, (3 * 0.3 + 5 * 0.25) * 100, 1e-9);
}

TEST(IrrigationKernels, RiverRunsDryAndNetworkFaults) {
  RiverExchangeRecord r{};
  r.flowm3s = 1;
  r.catchment_area = 2;
  WithdrawFromRiver(r, 3, 60);
  EXPECT_EQ(r.flowm3s, 0);
  EXPECT_EQ(r.flow_mm[0], 0);
  // Without an element area the flow cannot be derived, but the discharge still never turns negative.
  RiverExchangeRecord noArea{};
  noArea.flowm3s = 1;
  WithdrawFromRiver(noArea, 3, 60);
  EXPECT_EQ(noArea.flowm3s, 0);
  EXPECT_EQ(noArea.flow_mm[0], 0);

  // A cycle in the targets ends the walks: every subbasin is ordered once and the shares stay finite.
  const int32_t target[] = {0, 2, 1, 7};
  const double area[] = {10, 0.5, 0.3, 0.2};
  const double demand[] = {0, 5, 5, 5};
  const double capacity[] = {0, 0, 0, 0};
  const double available[] = {0, 4, 4, 4};
  std::vector<int32_t> order;
  const std::vector<SubbasinSupply> s = Share(3, target, area, 60, demand, capacity, available, nullptr, &order);
  std::vector<int32_t> sorted(order.begin(), order.begin() + 3);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{1, 2, 3}));
  for (int i = 1; i <= 3; ++i) EXPECT_LE(s[size_t(i)].scale, 1.0);
  EXPECT_EQ(s[3].river, 0);  // drains into no subbasin (target 7 is none) and receives nothing
}

// Subbasin 1 drains into 2, 2 into 3; area 100 km², relative areas 0.2, 0.4, 0.4; daily step. Routing
// offers what each outlet carries in any case, 8 and 9 mm: irrigation takes them whole, whatever the river
// exchange records of the last step said. The records lose the withdrawals, the soil along the rivers then
// finds them dry but never overdrawn.
TEST(IrrigationKernels, RoutingsOfferIsWhatTheRiverGives) {
  const int32_t target[] = {0, 2, 3, 0};
  const double area[] = {100, 0.2, 0.4, 0.4};
  const double demand[] = {0, 0, 10, 10};
  const double capacity[] = {0, 0, 0, 0};
  const double available[] = {0, 0, 8, 9};
  std::vector<RiverExchangeRecord> rivers(4);
  const double carried[] = {0, 5, 2, 3};  // m³/s
  for (int i = 1; i <= 3; ++i) {
    rivers[size_t(i)].flowm3s = carried[i];
    rivers[size_t(i)].catchment_area = 40;
    SetRiverLink(rivers[size_t(i)], 1, i);
  }
  const std::vector<SubbasinSupply> s = Share(3, target, area, 1440, demand, capacity, available, rivers.data());
  EXPECT_EQ(s[2].river, 8);
  EXPECT_EQ(s[3].river, 9);
  EXPECT_EQ(available[3], 9);
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(rivers[size_t(i)].flowm3s, 0) << i;
    EXPECT_NEAR(s[size_t(i)].scale, s[size_t(i)].river / 10, 1e-12) << i;
  }
  EXPECT_EQ(rivers[1].flowm3s, 5);
}
