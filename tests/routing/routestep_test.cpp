#include <gtest/gtest.h>

#include <cmath>

#include "routing/abfluss.h"
#include "channelstorage.h"
#include "routingfixture.h"

using routingtest::Basin;
using routingtest::Channel;
using routingtest::Contains;
using routingtest::Control;
using routingtest::Head;

namespace {

// The channel line of the balance tests: no flood plain flow (banks 50 m high), equal storage constants.
std::string BalanceChannel(double k, double length, double area) {
  std::ostringstream s;
  s << "(kh = " << k << ", kv = " << k << ", Bh = 10, Bv = 50, Th = 50, Mh = 30, Mv = 20, I = 0.001, L = " << length
    << ", AE = " << area << ")";
  return s.str();
}

// A channel length whose table has the wanted number of sub-channels, one delay (at least `minDelta`
// sub-intervals) for every discharge and no flood plain flow, so that no water is displaced when the
// discharge changes and the water held can be counted exactly.
double LengthFor(int subchannels, const std::string& limits, double area, int minDelta = 0) {
  double qmin = 0, qmax = 0, N = 0;
  int nsub = 0;
  std::sscanf(limits.c_str(), "%lf%lf%lf%d", &qmin, &qmax, &N, &nsub);
  for (double length = 100; length < 200000; length += 25) {
    ChannelParameters p;
    p.storageMean = p.storageFlood = 1.5;
    p.widthMean = 10;
    p.widthFlood = 50;
    p.depthMean = 50;
    p.manningMean = 30;
    p.manningFlood = 20;
    p.slope = 0.001;
    p.channelLength = length;
    p.catchmentArea = area;
    const WqTable w = BuildWqTable(p, TableLimits{qmin, qmax, N, nsub, 60.0}, 0);
    bool still = w.delta[1] >= minDelta;
    for (int i = 1; i <= w.rows; ++i) still = still && w.delta[i] == w.delta[1] && w.flood_share[i] == 0;
    if (still && w.SubchannelCount() == subchannels) return length;
  }
  return -1;
}


}  // namespace

// One tributary with a short channel (no delay) and a storage constant of 2 h: a pulse of 10 mm leaves
// the linear storage as (1 - c) c^(t-1) 10 with c = exp(-1/2), weighted by the tributary's share of the
// outlet's catchment (0.2 / (0.2 + 0.3)).
TEST(RoutingStep, PulseThroughOneLinearStorage) {
  Basin b;
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 1, 6) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  const WqTable& w = m.Description(1)->Element(1).table;
  for (int i = 1; i <= w.rows; ++i) ASSERT_EQ(w.delta[i], 0);
  ASSERT_EQ(w.SubchannelCount(), 1);
  const double c = std::exp(-0.5);
  for (int t = 1; t <= 8; ++t) {
    b.Runoff(t == 1 ? 10.0 : 0.0, 0, 0);
    m.RunStep(t, 1, 3, 2001);
    const double expected = 0.4 * (1 - c) * std::pow(c, t - 1) * 10.0;
    EXPECT_NEAR(m.StepDischarge()[0][2], expected, 1e-14) << t;
    EXPECT_DOUBLE_EQ(m.StepDischarge()[0][1], t == 1 ? 10.0 : 0.0);  // an unrouted subbasin keeps its runoff
  }
}

// Storage constants of 0.01 h make the storages pass water on at once: the outlet sees the input delayed
// by the element's delay in sub-intervals (two per step here).
TEST(RoutingStep, NegligibleStorageDelaysByTheTableDelay) {
  Basin b;
  const std::string limits = "5 5 4 2";  // one discharge for the whole table: one delay
  abflussmodellklasse& m =
      b.Start(Control(Head(limits) + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.01, 0.01, 700, 6) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  const WqTable& w = m.Description(1)->Element(1).table;
  const int delta = w.delta[1];
  ASSERT_GE(delta, 3);
  ASSERT_LE(delta, 10);
  ASSERT_EQ(w.SubchannelCount(), 1);
  const double input[] = {0, 4, 6, 0, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  auto sub = [&](int j) { return j >= 1 ? input[(j + 1) / 2] : 0.0; };  // sub-interval j of the run
  for (int t = 1; t <= 12; ++t) {
    b.Runoff(input[t], 0, 0);
    m.RunStep(t, 1, 3, 2001);
    const double expected = 0.4 * (sub(2 * t - 1 - delta) + sub(2 * t - delta)) / 2;
    EXPECT_NEAR(m.StepDischarge()[0][2], expected, 1e-12) << t;
  }
}

// A group of two subbasins joining at the start of the outlet's subbasin through two sub-channels, and a
// constant inflow: in every step the water entering equals the water leaving the outlet plus the change
// of what the channels hold.
TEST(RoutingStep, MassBalanceClosesEveryStep) {
  const std::string limits = "0.1 1000 20 1";
  const double length = LengthFor(2, limits, 15);
  ASSERT_GT(length, 0);
  Basin b;
  std::ostringstream routing;
  routing << Head(limits) << "TG 3 (AE = 30, AF = 1)\n   SUMTRIB 1&2 " << BalanceChannel(1.5, length, 15) << "\n"
          << "   ZL 1 (mode = constant Q = 2.5, " << BalanceChannel(3, 1, 7).substr(1) << "\n";
  abflussmodellklasse& m = b.Start(Control(routing.str()));
  ASSERT_EQ(b.error, 0) << b.Console();
  routingclass& d = *m.Description(1);
  ASSERT_EQ(d.Element(1).table.SubchannelCount(), 2);
  // Outlet units: the group counts with its areal weight 0.5, the inflow with its area over the outlet's.
  auto held = [&]() { return 0.5 * testutil::ChannelElementStorage(d, 1, 1) + 7.0 / 30.0 * testutil::ChannelElementStorage(d, 2, 1); };
  const double inflow = 2.5 * 0.06 * 60 / 30;  // mm per step over the basin
  double before = held();
  double totalIn = 0, totalOut = 0;
  const double runoff[][3] = {{0, 0, 0}, {5, 1, 2}, {12, 3, 0}, {0.5, 0, 7}, {0, 0, 0}, {30, 20, 1}, {0, 0, 0},
                              {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1},  {0, 0, 0}};
  for (int t = 1; t < 12; ++t) {
    b.Runoff(runoff[t][0], runoff[t][1], runoff[t][2]);
    m.RunStep(t, 1, 3, 2001);
    const double in = 0.2 * runoff[t][0] + 0.3 * runoff[t][1] + 0.5 * runoff[t][2] + inflow;
    const double out = m.StepDischarge()[0][3];
    const double after = held();
    EXPECT_NEAR(in, out + (after - before), 1e-12 * (1 + in)) << t;
    before = after;
    totalIn += in;
    totalOut += out;
  }
  EXPECT_GT(totalOut, 0.5 * totalIn);
}

// Storage routing through a chain of two descriptions over many steps, with delays of whole sub-intervals
// in the registers, sub-channels in series and sub-intervals of the step: from a filled initial state,
// everything that runs off the three subbasins either left the basin's outlet or is still held in the
// registers and storages of the two channels, step by step and in the sum of 300 steps.
TEST(RoutingStep, StorageRoutingBalanceOverManySteps) {
  struct Case {
    std::string limits;
    int subchannels;  // of the upper channel
  } cases[] = {{"10 40 10 1", 2}, {"10 12 4 3", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    const double upper = LengthFor(c.subchannels, c.limits, 6, 1), lower = LengthFor(1, c.limits, 15, 1);
    ASSERT_GT(upper, 0);
    ASSERT_GT(lower, 0);
    Basin b;
    b.Runoff(3, 1, 2);  // the initialisation passes fill the channels with this runoff
    abflussmodellklasse& m = b.Start(Control(Head(c.limits) + "TG 2 (AE = 15, AF = 1)\n   OL 1 " +
                                             BalanceChannel(1.5, upper, 6) + "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " +
                                             BalanceChannel(4, lower, 15) + "\n"));
    ASSERT_EQ(b.error, 0) << b.Console();
    const int nsub = m.SubIntervals();
    const routingclass& d1 = *m.Description(1);
    const routingclass& d2 = *m.Description(2);
    ASSERT_EQ(d1.Element(1).table.SubchannelCount(), c.subchannels);
    ASSERT_GE(d1.Element(1).table.delta[1], 1);
    ASSERT_GE(d2.Element(1).table.delta[1], 1);
    // Basin units (mm over the whole basin): the upper channel carries depths over subbasin 1 (0.2 of the
    // basin), the lower one the outflow of outlet 2 over its catchment (0.5 of the basin).
    auto held = [&]() { return 0.2 * testutil::ChannelElementStorage(d1, 1, nsub) + 0.5 * testutil::ChannelElementStorage(d2, 1, nsub); };
    const double start = held();
    ASSERT_GT(start, 0);
    double before = start, totalIn = 0, totalOut = 0;
    unsigned seed = 12345;
    auto next = [&]() {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % 1000 < 300 ? double((seed >> 8) % 2000) / 100.0 : 0.0;  // showers, mostly dry
    };
    for (int t = 1; t <= 300; ++t) {
      const double q1 = next(), q2 = next(), q3 = next();
      b.Runoff(q1, q2, q3);
      m.RunStep(t % 24 + 1, 1 + t / 24, 3, 2001);
      const double in = 0.2 * q1 + 0.3 * q2 + 0.5 * q3, out = m.StepDischarge()[0][3];
      const double after = held();
      ASSERT_NEAR(in, out + (after - before), 1e-11 * (1 + in)) << t;
      before = after;
      totalIn += in;
      totalOut += out;
    }
    EXPECT_GT(totalIn, 100);
    EXPECT_NEAR(totalIn + start, totalOut + held(), 1e-9 * totalIn);
  }
}

// A mean channel and a flood plain with different storage constants, the flood plain's share of the
// water changing with the discharge from step to step (a short channel: no delay, one sub-channel): each
// storage keeps its own content, so that over many steps the water entering equals the water leaving
// plus the change of both contents, step by step and in the sum.
TEST(RoutingStep, MeanChannelAndFloodPlainConserveWater) {
  struct Case {
    double km, kf;  // h
  } cases[] = {{1, 6}, {8, 0.5}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.km << " " << c.kf);
    Basin b;
    b.Runoff(1, 1, 0);
    abflussmodellklasse& m =
        b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(c.km, c.kf, 1, 6, 0.3) + "\n"));
    ASSERT_EQ(b.error, 0) << b.Console();
    const routingclass& d = *m.Description(1);
    const WqTable& w = d.Element(1).table;
    ASSERT_EQ(w.SubchannelCount(), 1);
    for (int i = 1; i <= w.rows; ++i) ASSERT_EQ(w.delta[i], 0);
    // Small discharges stay in the mean channel, large ones spread over the flood plain.
    ASSERT_EQ(w.flood_share[TableIndex(w, 0.05)], 0);
    ASSERT_GT(w.flood_share[TableIndex(w, 20)], 0.3);
    auto held = [&]() { return 0.4 * testutil::ChannelElementStorage(d, 1, 1); };  // the tributary's share of the outlet
    const double start = held();
    double before = start, totalIn = 0, totalOut = 0, floodOut = 0;
    unsigned seed = 4711;
    auto next = [&]() {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % 1000 < 300 ? double((seed >> 8) % 3000) / 100.0 : 0.0;  // showers, mostly dry
    };
    for (int t = 1; t <= 400; ++t) {
      const double q1 = next(), q2 = next();
      b.Runoff(q1, q2, 0);
      m.RunStep(t % 24 + 1, 1 + t / 24, 3, 2001);
      const double in = 0.4 * q1 + 0.6 * q2, out = m.StepDischarge()[0][2];
      const double after = held();
      ASSERT_NEAR(in, out + (after - before), 1e-12 * (1 + in)) << t;
      before = after;
      totalIn += in;
      totalOut += out;
      floodOut += w.QausFlood[1][1];
    }
    EXPECT_GT(floodOut, 0.1 * totalOut);  // the flood plain carried a good part
    EXPECT_NEAR(totalIn + start, totalOut + held(), 1e-10 * totalIn);
  }
}

// Surface-water irrigation, hand-computed for one step of two descriptions in a chain (outlet 2 with
// tributary 1, outlet 3 with tributary 2; no storage, no delay): the withdrawals are scaled by their
// divisors and debited from the tributary's input and from the outlets. Channels that store nothing carry
// nothing for sure in the next step: irrigation is offered nothing there, and an upstream withdrawal is
// no offer downstream.
TEST(RoutingStep, IrrigationWithdrawalsAndLimitsByHand) {
  Basin b;
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.01, 0.01, 1, 6) +
                                           "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " + Channel(0.01, 0.01, 1, 15) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  // Per subbasin: withdrawal (mm over the irrigated area), irrigated relative area, divisor.
  std::vector<IrrigationRecord> records(4, IrrigationRecord{0, 0, 0, 0, 0});
  records[1] = {0, 1.0, 0, 0.1, 2};
  records[2] = {0, 0.6, 0, 0.15, 1};
  records[3] = {0, 0.8, 0, 0.2, -1};  // no positive divisor: nothing is withdrawn
  m.SetIrrigationRecords(records.data());
  double** maxirrig = m.GetMaxIrrigation();
  maxirrig[0][3] = 99;  // the limits are rebuilt every step
  b.Runoff(4, 2, 6);
  m.RunStep(1, 1, 3, 2001);
  EXPECT_DOUBLE_EQ(records[1].demand_mm, 0.5);
  EXPECT_DOUBLE_EQ(records[2].demand_mm, 0.6);
  EXPECT_DOUBLE_EQ(records[3].demand_mm, 0.0);
  // Outlet 2: 0.6 * 2 of its own runoff and 0.4 * (4 - 0.5) from subbasin 1, less 0.15 / 0.5 * 0.6.
  const double q2 = 0.6 * 2 + 0.4 * 3.5;
  EXPECT_NEAR(m.StepDischarge()[0][2], q2 - 0.18, 1e-12);
  const double q3 = 0.5 * 6 + 0.5 * (q2 - 0.18);
  EXPECT_NEAR(m.StepDischarge()[0][3], q3, 1e-12);
  EXPECT_DOUBLE_EQ(maxirrig[0][1], 4);  // the tributary's input before its debit
  EXPECT_NEAR(maxirrig[0][2], 0, 1e-12);
  EXPECT_NEAR(maxirrig[0][3], 0, 1e-12);
}

// With the flow control parameter 2 an observed discharge (0 or more) replaces the routed input of a
// single tributary; a group joined at the start mixes the observation of its member instead.
TEST(RoutingStep, ObservedDischargeReplacesTheTributary) {
  struct Case {
    std::string element;
    double (*expected)(double q1, double q2, double q3, double obs);  // obs < 0: not observed
  } cases[] = {
      {"OL 2 ",
       [](double, double q2, double q3, double obs) { return 0.625 * q3 + 0.375 * (obs >= 0 ? obs : q2); }},
      {"SUMTRIB 2&1 ",
       [](double q1, double q2, double q3, double obs) {
         return 0.5 * q3 + 0.5 * (0.3 * (obs >= 0 ? obs : q2) + 0.2 * q1) / 0.5;
       }},
  };
  const double observed[] = {4.0, -1, 0.0, 6.0};
  const double runoff[][3] = {{1, 2, 3}, {2, 8, 1}, {0, 5, 5}, {3, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    Basin b;
    testutil::WriteFile(b.dir.file("obs.txt"), "observed\nYY MM DD HH a\n2001 3 1 1 4.0\n2001 3 1 2 -1\n"
                                               "2001 3 1 3 0.0\n2001 3 1 4 6.0\n2001 3 1 5 1\n");
    abflussmodellklasse& m = b.Start(Control(Head("0.1 1000 20 1", b.dir.file("obs.txt"), "1\n2 1", 2) +
                                             "TG 3 (AE = 30, AF = 1)\n   " + c.element + Channel(0.01, 0.01, 1, 24) +
                                             "\n"));
    ASSERT_EQ(b.error, 0) << b.Console();
    for (int t = 0; t < 4; ++t) {
      b.Runoff(runoff[t][0], runoff[t][1], runoff[t][2]);
      m.RunStep(t + 1, 1, 3, 2001);
      EXPECT_NEAR(m.StepDischarge()[0][3], c.expected(runoff[t][0], runoff[t][1], runoff[t][2], observed[t]), 1e-12)
          << t;
    }
  }
}

// The channels start from the observation of the start date, unless it is missing (seen before any
// initialisation pass: the state is to be read, read mode 1).
TEST(RoutingStep, ObservedDischargeFillsTheChannelAtTheStart) {
  for (const std::string first : {"4.5", "-9999"}) {
    Basin b;
    testutil::WriteFile(b.dir.file("obs.txt"), "YY MM DD HH a\n2001 3 1 1 " + first + "\n2001 3 1 2 1\n");
    b.Runoff(1, 2, 3);
    abflussmodellklasse& m = b.Build(Control(Head("0.1 1000 20 1", b.dir.file("obs.txt"), "1\n2 1", 2) +
                                             "TG 3 (AE = 30, AF = 1)\n   OL 2 " + Channel(1, 1, 3000, 15) + "\n"),
                                     1);
    ASSERT_EQ(b.error, 0) << b.Console();
    m.SetQg(b.qg.get());
    m.InitNetwork();
    EXPECT_FALSE(Contains(b.Console(), "routing the initialization discharges"));
    const routingclass& d = *m.Description(1);
    const double* h = d.Register(0, 2);
    const WqTable& w = d.Element(1).table;
    for (int p = 1; p <= w.RegisterLength(); ++p) EXPECT_EQ(h[p], first == "4.5" ? 4.5 : 2.0) << first << " " << p;
  }
}

// Concentrations: the outlet carries the flow-weighted mean of its own runoff and the tributary's input;
// in the channel register a tracer with a half-life decays over the delay, and one without keeps nothing.
TEST(RoutingStep, TracersMixAtTheOutletAndDecayInTheRegister) {
  std::vector<TracerInfo> table(3);
  table[1].name = "cl_";
  table[2].name = "tri";
  table[2].radioactive = 1;
  table[2].half_time = 2;  // days
  Basin b(2);
  b.Runoff(5, 2.5, 0);
  for (int r = 1; r <= 2; ++r) {
    b.qg.rows[r][1] = 10 * r;
    b.qg.rows[r][2] = 40 * r;
  }
  const std::string limits = "5 5 4 2";  // one delay for every discharge
  abflussmodellklasse& m = b.Start(
      Control(Head(limits) + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.01, 0.01, 700, 6) + "\n"), 2,
      table.data());
  ASSERT_EQ(b.error, 0) << b.Console();
  for (int r = 1; r <= 2; ++r) b.qg.rows[r][1] = 20 * r;  // the tributary's water changes its concentration
  m.RunStep(1, 1, 3, 2001);
  // The water leaving the channel is the initial 5 mm; it enters the outlet with share 0.4.
  EXPECT_NEAR(m.StepDischarge()[0][2], 0.6 * 2.5 + 0.4 * 5, 1e-12);
  for (int r = 1; r <= 2; ++r)
    EXPECT_NEAR(m.StepDischarge()[r][2], (1.5 * 40 * r + 2 * 20 * r) / 3.5, 1e-12) << r;
  const routingclass& d = *m.Description(1);
  const int delta = d.Element(1).table.delta[1];
  ASSERT_GE(delta, 1);
  // This step's input waits at positions delta + 1 .. delta + 2, decayed over delta half-hour sub-intervals.
  const double k = std::exp(-delta * 30.0 / 60 / 24 / (2 * 1.442695041111));
  for (int p = delta + 1; p <= delta + 2; ++p) {
    EXPECT_EQ(d.Register(1, 1)[p], 0.0) << p;
    EXPECT_NEAR(d.Register(2, 1)[p], 40 * k, 1e-12) << p;
    EXPECT_EQ(d.Register(0, 1)[p], 5.0) << p;
  }
}

// Descriptions run in their order: the second reads the outlet of the first, so the basin's outlet
// carries the area-weighted mean of all runoff; the statistics table holds it per subbasin, in mm and in
// m³/s.
TEST(RoutingStep, TributaryDescriptionsFeedTheirOutletsInOrder) {
  for (int unit : {0, 1}) {
    Basin b;
    const std::string routing = Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.01, 0.01, 1, 6) +
                                "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " + Channel(0.01, 0.01, 1, 15) + "\n";
    abflussmodellklasse& m = b.Start(Control(routing, unit));
    ASSERT_EQ(b.error, 0) << b.Console();
    const double q[3][3] = {{1, 2, 3}, {4, 0, 8}, {0.5, 0.25, 0}};
    for (int t = 0; t < 3; ++t) {
      b.Runoff(q[t][0], q[t][1], q[t][2]);
      m.RunStep(t + 1, 1, 3, 2001);
      EXPECT_NEAR(m.StepDischarge()[0][2], (0.2 * q[t][0] + 0.3 * q[t][1]) / 0.5, 1e-12);
      EXPECT_NEAR(m.StepDischarge()[0][3], 0.2 * q[t][0] + 0.3 * q[t][1] + 0.5 * q[t][2], 1e-12);
    }
    m.FlushStatistics();
    const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(b.dir.file("routed.txt")));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH\t\"1\"\t\"2\"\t\"3\"");
    EXPECT_EQ(lines[1], unit == 0 ? "routed discharge [mm per subbasin] _submodel:routing_model"
                                  : "routed discharge [ m3 per sec ] _submodel:routing_model");
    // mm per step over each subbasin's catchment, or m³/s of that catchment (30 km² times its share).
    auto value = [&](double mm, double rel) { return unit == 1 ? mm * 30 * rel / (0.06 * 60) : mm; };
    char row[300];
    std::snprintf(row, sizeof row, "2001\t 3\t 1\t 2\t%.5f\t%.5f\t%.5f", value(4, 0.2), value(0.8 / 0.5, 0.5),
                  value(0.2 * 4 + 0.5 * 8, 1.0));
    EXPECT_EQ(lines[4], row);
  }
}

// Observed discharge: the window starts at the start date, the sums of the goodness of fit grow while
// observations remain, and the end of the table is reported.
TEST(RoutingStep, ObservedDischargeIsComparedOverShifts) {
  Basin b;
  testutil::WriteFile(b.dir.file("obs.txt"), "observed discharge\nYY MM DD HH a b\n2001 2 28 24 9 9\n"
                                             "2001 3 1 1 1.0 2.0\n2001 3 1 2 1.5 -1\n2001 3 1 3 2.5 4.0\n");
  const std::string routing = Head("0.1 1000 20 1", b.dir.file("obs.txt"), "1\n3 2") + "TG 3 (AE = 30, AF = 1)\n"
                              "   OL 2 " + Channel(0.01, 0.01, 1, 15) + "\n";
  abflussmodellklasse& m = b.Start(Control(routing));
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_EQ(m.ObservedColumns(), 2);
  double** w = m.ObservedWindow();
  for (int r = 0; r <= 10; ++r) EXPECT_EQ(w[r][2], 2.0) << r;
  EXPECT_EQ(w[11][2], -1.0);
  EXPECT_EQ(w[12][2], 4.0);
  EXPECT_EQ(w[20][2], 4.0);  // past the end the last row repeats
  EXPECT_EQ(m.EndCounter(), 8);

  const double q3[] = {3.0, 2.0, 6.0};
  double sim[3];
  for (int t = 0; t < 3; ++t) {
    b.Runoff(0, q3[t], 2 * q3[t]);
    m.RunStep(t + 1, 1, 3, 2001);
    sim[t] = m.StepDischarge()[0][3];
  }
  // Shift 0: steps 1 (obs 2.0) and 2 (obs -1, left out); step 3 comes after the end counter reached 10.
  const GoodnessOfFitSums& s = m.LinearSums(10, 3);
  EXPECT_EQ(s.residualCount, 1);
  EXPECT_NEAR(s.residualSum, sim[0] - 2.0, 1e-12);
  EXPECT_NEAR(s.observedSquares, 4.0, 1e-12);
  const GoodnessOfFitSums& g = m.LogarithmicSums(10, 3);
  EXPECT_NEAR(g.residualSum, std::log(sim[0]) - std::log(2.0), 1e-12);
  // Shift +1 looks one step ahead: obs -1 at step 1 (left out), 4.0 at step 2.
  const GoodnessOfFitSums& ahead = m.LinearSums(11, 3);
  EXPECT_EQ(ahead.observedCount, 1);
  EXPECT_NEAR(ahead.residualSum, sim[1] - 4.0, 1e-12);
  EXPECT_EQ(m.LinearSums(10, 1).residualCount, 0);  // subbasin 1 has no observed column
  EXPECT_EQ(m.StepCounter(), 2);
  const std::string log = b.Console();
  size_t count = 0;
  for (size_t p = log.find("end of discharge file reached!"); p != std::string::npos;
       p = log.find("end of discharge file reached!", p + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(Contains(log, "observed runoff: actual date 1.3.2001 3h not found (end of discharge file at 1.3.2001, 3h)\n"))
      << log;
  // The goodness-of-fit tables follow the routed discharge at the end of the run.
  m.DeleteModule();
  b.model.reset();
  const std::string table = testutil::ReadFile(b.dir.file("routed.txt"));
  EXPECT_TRUE(Contains(table, "LIN. R-SQUARE\t0")) << table;
}

// A table without the start date: the window holds its last row everywhere and nothing is compared.
TEST(RoutingStep, ObservedTableWithoutTheStartDate) {
  Basin b;
  testutil::WriteFile(b.dir.file("obs.txt"), "YY MM DD HH a\n95 2 28 23 1.0\n95 2 28 24 3.0\n");
  abflussmodellklasse& m = b.Start(Control(Head("0.1 1000 20 1", b.dir.file("obs.txt"), "1\n3 1") +
                                           "TG 3 (AE = 30, AF = 1)\n   OL 2 " + Channel(1, 1, 1, 15) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  for (int r = 0; r <= 20; ++r) EXPECT_EQ(m.ObservedWindow()[r][1], 3.0) << r;
  EXPECT_GT(m.EndCounter(), 9);
  b.Runoff(1, 1, 1);
  m.RunStep(1, 1, 3, 2001);
  EXPECT_EQ(m.StepCounter(), 0);
  EXPECT_EQ(m.LinearSums(10, 3).observedCount, 0);
  EXPECT_TRUE(Contains(b.Console(), "observed runoff: actual date 1.3.2001 1h not found (end of discharge file at "
                                    "28.2.1995, 24h)\n"))
      << b.Console();
}

// "none" is no file name: nothing is opened (not even a table of that name in the working directory), the
// run is told once that there is nothing to compare with, and routing runs without the comparison.
TEST(RoutingStep, NoneNamesNoObservedTable) {
  Basin b;
  testutil::WriteFile(b.dir.file("none"), "YY MM DD HH a\n2001 3 1 1 1.0\n2001 3 1 2 2.0\n");
  abflussmodellklasse& m = b.Start(Control(Head("0.1 1000 20 1", "none", "1\n3 1") + "TG 3 (AE = 30, AF = 1)\n   OL 2 " +
                                           Channel(1, 1, 1, 15) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_EQ(m.ObservedWindow(), nullptr);
  EXPECT_EQ(m.EndCounter(), 10);
  b.Runoff(1, 1, 1);
  m.RunStep(1, 1, 3, 2001);
  EXPECT_EQ(m.StepCounter(), 0);
  EXPECT_TRUE(Contains(b.Console(), "\nno observed discharge (none)\nRouting will be done without comparison to "
                                    "observed discharge data!\n"))
      << b.Console();
  EXPECT_FALSE(Contains(b.Console(), "error opening")) << b.Console();
}

TEST(RoutingStep, UnreadableObservedTableIsFatal) {
  Basin b;
  testutil::WriteFile(b.dir.file("obs.txt"), "header\n2001 3 1 1 1.0 2.0\n2001 3 1 2 x\n");
  b.Build(Control(Head("0.1 1000 20 1", b.dir.file("obs.txt"), "1\n3 2") + "TG 3 (AE = 30, AF = 1)\n   OL 2 " +
                  Channel(1, 1, 1, 15) + "\n"));
  EXPECT_EQ(b.error, 203);
  EXPECT_TRUE(Contains(b.Console(), "error analysing or reading " + b.dir.file("obs.txt") + " at row 2 or before \n(e.g. "
                                    "due to wrong formatting or wrong number of columns or start date not found)\n"))
      << b.Console();
}

// An external inflow is read row by row at the step's date and enters as depth over its channel's area.
TEST(RoutingStep, ExternalInflowFollowsItsSeries) {
  Basin b;
  testutil::WriteFile(b.dir.file("in.txt"), "inflow\nYY MM DD HH Q\n2001 3 1 1 3.0\n2001 3 1 2 6.0\n2001 3 1 4 1\n");
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 9, AF = 1)\n   ZL 1 (mode = extern file = " +
                                           b.dir.file("in.txt") + " line = 1, col = 5, " +
                                           Channel(0.01, 0.01, 1, 12).substr(1) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_DOUBLE_EQ(m.StepDischarge()[0][4], 3.0 * 0.06 * 60 / 12);
  m.RunStep(1, 1, 3, 2001);
  EXPECT_DOUBLE_EQ(m.StepDischarge()[0][4], 3.0 * 0.06 * 60 / 12);
  // The inflow's depth over 12 km² counts over the outlet's 9 km².
  EXPECT_NEAR(m.StepDischarge()[0][2], 3.0 * 0.06 * 60 / 9, 1e-12);
  m.RunStep(2, 1, 3, 2001);
  EXPECT_DOUBLE_EQ(m.StepDischarge()[0][4], 6.0 * 0.06 * 60 / 12);
  int code = 0;
  try {
    m.RunStep(3, 1, 3, 2001);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 36);
  EXPECT_TRUE(Contains(b.Console(), "     read: 2001.3.1, 4. h,\nshould be: 2001.3.1, 3. h.\n")) << b.Console();
}

// At the end of a completed run the routing block opens the state file: the outlet with its tributaries,
// then each register row, then the storages of every sub-channel.
TEST(RoutingStep, StateBlockStartsTheStateFile) {
  Basin b;
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 1, 6) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  b.Runoff(10, 0, 0);
  m.RunStep(1, 1, 3, 2001);
  const double out = m.Description(1)->Element(1).table.Qaus[1][1];
  m.DeleteModule();
  b.model.reset();
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(b.dir.file("storage.ftz")));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[routing_model]");
  EXPECT_EQ(lines[1], "2 (routing subbasin with tributaries 1");
  EXPECT_EQ(lines[2], "0 1 (tracer/flow index and tributary subbasin)");
  EXPECT_EQ(lines[3], "10 10 ");  // the register of subbasin 1: buffer length 1 plus one sub-interval
  char storage[200];
  std::snprintf(storage, sizeof storage, "%.17g  (wqtab[local tributary 1].Qaus[subchannel 1][1..1])", out);
  EXPECT_EQ(lines[4], storage);
  // The flood share, the fill position of the sub-channel's register, the flood plain's outflow and the
  // water the changing delay displaced (none here).
  EXPECT_EQ(lines[5],
            "0 1 0 0 (wqtab[local tributary 1].qvzuq[subchannel 1], fill position, flood plain Qaus[1..1], displaced "
            "water and tracers[0..0])");
  EXPECT_EQ(lines[6], "0 (number of reservoirs)");
}
