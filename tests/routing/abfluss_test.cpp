#include "routing/abfluss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "routingfixture.h"

using routingtest::Basin;
using routingtest::Channel;
using routingtest::Contains;
using routingtest::Control;
using routingtest::Head;
using routingtest::kRel;

// A keyword names an element only as a word of its own, with nothing or its number glued to it; its letters
// inside a file name, a path or another word are text. "&" counts where it joins a subbasin to a SUMTRIB.
TEST(RoutingSection, CountTokenCountsKeywordsAsWordsOnly) {
  Basin b;
  abflussmodellklasse& m = b.Build("[routing_model]\n0\n60\n");
  const struct {
    std::string text;
    const char* token;
    int32_t count;
  } cases[] = {
      {"", "OL", 0},
      {"TOOL OL SOLAR OLD", "OL", 1},
      {"ZL 1 (mode = extern file = /tmp/xZLx/ZL1.txt line = 1", "ZL", 1},
      {"ZL1 (mode = intern)ZL 2(mode = intern) ZL", "ZL", 3},
      {"(SP 1) SPILL aSP.txt SP_1", "SP", 1},
      {"AL 1 (mode = extern ALout.txt VAL = 1) AL+2", "AL", 2},
      {"TG 2 (AE = 1, AF = 1) TGV", "TG", 1},
      {"SUMTRIB 1&2 SUMTRIB3&4&5 (kh", "SUMTRIB", 2},
      {"SUMTRIB 1&2 SUMTRIB3&4&5 (kh", "&", 3},
      {"SUMTRIB 1 &2 (kh", "&", 0},
      {"SP 1 (file = a&b.txt", "&", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(m.CountToken(c.text, c.token), c.count) << c.token << " in " << c.text;
  // Lines are joined without a separator: a keyword at the start of a line follows the number that ends the
  // line before.
  const std::string joined = "TG 2 AE = 15, AF = 1ZL 1 (mode = intern";
  const std::vector<size_t> lineStarts = {0, joined.find("ZL")};
  EXPECT_EQ(m.CountToken(joined, "ZL", &lineStarts), 1);
  EXPECT_EQ(m.CountToken(joined, "ZL"), 0);
}

// Descriptions whose file names, paths and words hold the letters of keywords read every element they
// name and no other: a path through a folder "xZLx" to a file "ZL1.txt", words such as "OLD", files of a
// reservoir and an abstraction named with keywords, and an inflow on the line after a number.
TEST(RoutingSection, KeywordLettersInFileNamesAndWordsNameNoElement) {
  const std::string rules =
      "[abstraction_rule_reservoir_1]\n3 single column\n0 0\n10000 1\n100000 2\n\n"
      "[abstraction_rule_abstraction_1]\n2\n0 0.5\n100000 0.5\n\n";
  struct Case {
    const char* name;
    std::string routing;  // $ stands for the test's folder
    int32_t nOL, nZL, nAL, nSP;
    std::string after = "";  // sections after [routing_model]
  } cases[] = {
      {"path with ZL",
       "TG 2 OLD (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) +
           "\n   ZL 1 (mode = extern file = $/xZLx/ZL1.txt line = 1, col = 5, " + Channel(0.01, 0.01, 1, 12).substr(1) +
           "\n   ZL 2 (mode = constant Q = 2, " + Channel(0.01, 0.01, 1, 4).substr(1) + "\n",
       1, 2, 0, 0},
      {"files of a reservoir and abstractions",
       "TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = intern_with_rule_from_reservoir)\n"
       "   AL 2 (mode = extern $/ZL_SP_OL_out.txt Qmin = 0.001, f = 0.2, Qmax = 0.01 m3/s)\n"
       "   SP 1 (file = SPILL_ALTG.txt V0 = 20000, C0 = 0 0 0 0 0 0 0 0 0)\n"
       "TG 3 (AE = 15, AF = 1)\n   ZL 1 (mode = intern " + Channel(0.01, 0.01, 1, 5).substr(1) + "\n",
       0, 1, 2, 1, rules},
      {"inflow on the line after a number", "TG 2 AE = 15, AF = 1\nZL 1 (mode = constant Q = 2, " +
                                                Channel(0.01, 0.01, 1, 4).substr(1) + "\n",
       0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Basin b;
    std::filesystem::create_directory(b.dir.file("xZLx"));
    testutil::WriteFile(b.dir.file("xZLx/ZL1.txt"), "inflow\nYY MM DD HH Q\n2001 3 1 1 3.0\n");
    std::string routing = c.routing;
    for (size_t at = routing.find('$'); at != std::string::npos; at = routing.find('$', at))
      routing.replace(at, 1, b.dir.path());
    abflussmodellklasse& m = b.Start(Control(Head() + routing) + c.after);
    EXPECT_EQ(b.error, 0) << b.Console();
    if (b.error != 0) continue;
    const std::string log = b.Console();
    const std::pair<const char*, int32_t> counts[] = {{"OL", c.nOL}, {"ZL", c.nZL}, {"AL", c.nAL}, {"SP", c.nSP}};
    for (const auto& [keyword, n] : counts) {
      const std::string line = "(" + std::string(keyword) + ")  : " + std::to_string(n) + "\n";
      EXPECT_TRUE(Contains(log, line)) << line << log;
    }
    int32_t inflows = 0, abstractions = 0, reservoirs = 0;
    for (int32_t k = 1; k <= m.DescriptionCount(); ++k) {
      inflows += m.Description(k)->InflowCount();
      abstractions += m.Description(k)->AbstractionCount();
      reservoirs += m.Description(k)->ReservoirCount();
    }
    EXPECT_EQ(inflows, c.nZL);
    EXPECT_EQ(abstractions, c.nAL);
    EXPECT_EQ(reservoirs, c.nSP);
  }
  // The inflows of the path case: the series read from the file in the folder "xZLx" and the constant.
  Basin b;
  std::filesystem::create_directory(b.dir.file("xZLx"));
  testutil::WriteFile(b.dir.file("xZLx/ZL1.txt"), "inflow\nYY MM DD HH Q\n2001 3 1 1 3.0\n");
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 9, AF = 1)\n   ZL 1 (mode = extern file = " +
                                           b.dir.file("xZLx/ZL1.txt") + " line = 1, col = 5, " +
                                           Channel(0.01, 0.01, 1, 12).substr(1) + "\n   ZL 2 (mode = constant Q = 2, " +
                                           Channel(0.01, 0.01, 1, 4).substr(1) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_EQ(m.Description(1)->Inflow(1).fileName, b.dir.file("xZLx/ZL1.txt"));
  EXPECT_DOUBLE_EQ(m.StepDischarge()[0][4], 3.0 * 0.06 * 60 / 12);
  EXPECT_DOUBLE_EQ(m.StepDischarge()[0][5], 2.0 * 0.06 * 60 / 4);
}

// Switched off, nothing after the first two lines is read and nothing is created.
TEST(RoutingSection, InactiveModelReadsNothing) {
  Basin b;
  abflussmodellklasse& m = b.Build("[routing_model]\n0 flow\n60 dt\nnot a number\n");
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_EQ(m.GetMaxIrrigation(), nullptr);
  EXPECT_EQ(m.GetRoutingTargets(), nullptr);
  EXPECT_EQ(m.GetAbfrel(), nullptr);
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"PrecOnLakes"}, false), 0);
  m.SetQg(nullptr);  // a setter of an inactive model does nothing, not even refuse
  m.RunStep(1, 1, 3, 2001);
}

// Descriptions with every kind of channel and an inflow: the totals, the links between subbasins, the
// areas, the table files and the set-up entries.
TEST(RoutingSection, DescriptionsBuildNetworkAndTables) {
  Basin b;
  const std::string routing = Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) +
                              "\nTG 3 (AE = 28, AF = 1)\n   SUMTRIB 2 " + Channel(2, 2, 3000, 15) +
                              "\n   ZL 1 (mode = constant Q = 2.5, " + Channel(1, 1, 500, 7).substr(1) + "\n";
  abflussmodellklasse& m = b.Start(Control(routing));
  ASSERT_EQ(b.error, 0) << b.Console();
  const std::string log = b.Console();
  for (const char* line : {"number inbetween areas (routings)    : 2\n", "number tributaries  total      (OL)  : 2\n",
                           " - flowing into another at the end   : 1\n", " - flowing into another at the start : 1\n",
                           "so the total of routingchannels is   : 2\n", "number of inflows              (ZL)  : 1\n",
                           "number of abstractions         (AL)  : 0\n", "number reservoirs              (SP)  : 0\n",
                           "reading routing description 1\n", "reading routing description 2\n",
                           "error opening none.txt\nRouting will be done without comparison to observed discharge "
                           "data!\n",
                           "Basin 3: area in contr.file: 28 <-> zone-grid 30 (adjusted to the latter)\n",
                           "no LAKE-grid was found in routing_model\nLake modelling is switched off for routing_model.\n",
                           "checking connection of internal inflows and abstractions\n"})
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  ASSERT_EQ(m.DescriptionCount(), 2);

  int32_t** t = m.GetRoutingTargets();
  EXPECT_EQ(t[0][1], 1);  // tributaries in the order parsed
  EXPECT_EQ(t[0][2], 2);
  EXPECT_EQ(t[0][3], 0);
  EXPECT_EQ(t[1][1], 2);  // subbasin 1 flows into 2, 2 into 3
  EXPECT_EQ(t[1][2], 3);
  EXPECT_EQ(t[1][3], 0);
  EXPECT_EQ(t[2][2], 1);  // outlets and their descriptions
  EXPECT_EQ(t[2][3], 2);
  double** a = m.GetAbfrel();
  EXPECT_DOUBLE_EQ(a[0][0], 30);
  EXPECT_DOUBLE_EQ(a[0][1], 0.2);
  EXPECT_DOUBLE_EQ(a[0][2], 0.5);  // catchment of outlet 2
  EXPECT_DOUBLE_EQ(a[0][3], 1.0);
  routingclass& d2 = *m.Description(2);
  EXPECT_DOUBLE_EQ(d2.CatchmentArea(), 30);
  EXPECT_DOUBLE_EQ(d2.Share(0), 0.5);
  EXPECT_DOUBLE_EQ(d2.Share(1), 0.5);
  EXPECT_DOUBLE_EQ(m.Description(1)->Share(1), 0.4);
  EXPECT_EQ(d2.Inflow(1).mode, kInflowConstant);
  EXPECT_DOUBLE_EQ(d2.Inflow(1).startValues[0], 2.5);
  // The constant inflow enters as depth over its own channel's area.
  EXPECT_DOUBLE_EQ(m.StepDischarge()[0][4], 2.5 * 0.06 * 60 / 7);

  // One table file per routed element in the working directory, numbered by subbasin index or inflow.
  const std::string t1 = testutil::ReadFile("wq_table.001");
  EXPECT_EQ(t1, "waterlevel-discharge-table for the channel of subbasin 1 to the outlet of subbasin 2\n" +
                    WqTableBody(m.Description(1)->Element(1).table));
  EXPECT_EQ(testutil::Lines(testutil::ReadFile("wq_table.002"))[0],
            "waterlevel-discharge-table for the channel of subbasin 2 to the outlet of subbasin 3");
  EXPECT_EQ(testutil::Lines(testutil::ReadFile("wq_tabZL.001"))[0],
            "waterlevel-discharge-table for the channel of inflow 1 to the outlet of subbasin 3");
  EXPECT_EQ(testutil::Lines(t1).size(), 1u + 2u + 16u + 4u + 21u);
  EXPECT_GT(m.LookupGrid(RegistryGridName{"PrecOnLakes"}, false), 0);
  EXPECT_NE(m.GetMaxIrrigation(), nullptr);
}

// The descriptions are routed in the order they stand: one below the description its subbasin flows into
// is refused with both named (whether it joins at the end or at the start), never reordered.
TEST(RoutingSection, ADescriptionBelowItsOutletsIsRefused) {
  const struct {
    const char* what;
    std::string routing;
    std::string fatal;
  } cases[] = {
      {"channel", Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\nTG 1 (AE = 6, AF = 1)\n",
       "routing description 2 (TG 1) stands below routing description 1 (TG 2), which names subbasin 1 as its "
       "tributary: a tributary's description stands before the description of the subbasin it flows into"},
      {"joined at the start", Head() + "TG 3 (AE = 28, AF = 1)\n   SUMTRIB 2 " + Channel(2, 2, 3000, 15) +
                                  "\nTG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\n",
       "routing description 2 (TG 2) stands below routing description 1 (TG 3), which names subbasin 2 as its "
       "tributary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Basin b;
    b.Start(Control(c.routing));
    EXPECT_EQ(b.error, 38) << b.Console();
    EXPECT_TRUE(Contains(b.Console(), "[routing_model]: " + c.fatal)) << b.Console();
  }
}

// A water-level/discharge table that cannot be written ends the run: a FATAL entry is never followed by a
// run that ends as a success.
TEST(RoutingSection, AnUnwritableTableEndsTheRun) {
  Basin b;
  std::filesystem::create_directory("wq_table.001");
  b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\n"));
  EXPECT_EQ(b.error, 65) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "error opening file wq_table.001 (check user rights or disk space): the "
                                    "water-level/discharge table of every channel is written into the working "
                                    "directory at set-up\n"))
      << b.Console();
}

// A table computed by hand: one specific discharge for all rows (1000 l/s/km² over 10 km², 10 m³/s), a
// 10 m wide mean channel whose roughness and slope make 1 m/s the velocity at 1 m depth (radius 10/12 m),
// so that the iteration starting at 1 m/s stops at once; 3960 m take 1.1 h, i.e. 4 of 4 sub-intervals.
TEST(RoutingSection, TableFileMatchesHandComputedTable) {
  Basin b;
  b.Start(Control(Head("1000 1000 2 4") + "TG 2 (AE = 15, AF = 1)\n   OL 1 (kh = 2, kv = 3, Bh = 10, Bv = 40, "
                  "Th = 2, Mh = 112.9247, Mv = 15, I = 0.0001, L = 3960, AE = 10)\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  const std::string rule(79, '-');
  std::string expected =
      "waterlevel-discharge-table for the channel of subbasin 1 to the outlet of subbasin 2\n"
      "input parameters from the control file:\n" +
      std::string(42, '-') +
      "\n"
      "storage constant mean channel [h] :    2.00\n"
      "storage constant flood plain [h]  :    3.00\n"
      "width of the mean channel [m]     :   10.00\n"
      "width of flood plains  [m]        :   40.00\n"
      "depth of mean channel  [m]        :    2.00\n"
      "Manning-coef. mean chan[m^(1/3)/s]:  112.92\n"
      "Manning-ceof. flood pl.[m^(1/3)/s]:   15.00\n"
      "slope angle            [1/1]      :  0.0001\n"
      "channel length         [m]        :  3960.0\n"
      "catchment area         [km^2]     :   10.00\n"
      "min. spec. discharge   [l/s/km^2] :  1000.0\n"
      "max. spec. discharge   [l/s/km^2] :  1000.0\n"
      "intervals for w-q-table[-]        :       3\n"
      "sub-intervals (time)   [-]        :       4  \n"
      "number of sub-channels            :       1\n"
      "total number of storage elements  :      12  \n" +
      rule +
      "\n"
      "  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q \n"
      "     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]\n" +
      rule + "\n";
  for (const char* row : {"  1", "  2", "  3"})
    expected += std::string(row) + "  3.600 1000.0   10.00   1.00  0.00  1.00   1.00   0.00   1.10    4   0.000\n";
  EXPECT_EQ(testutil::ReadFile("wq_table.001"), expected);
  // The register holds the 8 positions of the delay and sub-intervals plus the 4 of the step.
  const WqTable& w = b.model->Description(1)->Element(1).table;
  EXPECT_EQ(w.buffer_length, 8);
  EXPECT_EQ(w.fill_position[1], 4 + 4);
}

TEST(RoutingSection, SumtribJoinsSubbasinsWithAmpersand) {
  Basin b;
  const std::string routing = Head() + "TG 3 (AE = 30, AF = 1)\n   SUMTRIB 1&2 " + Channel(2, 2, 3000, 15) + "\n";
  abflussmodellklasse& m = b.Start(Control(routing));
  ASSERT_EQ(b.error, 0) << b.Console();
  const RoutingElement& e = m.Description(1)->Element(1);
  ASSERT_EQ(e.ampCodes.size(), 1u);
  EXPECT_EQ(e.ampCodes[0], 2);
  int32_t** t = m.GetRoutingTargets();
  EXPECT_EQ(t[0][1], 1);
  EXPECT_EQ(t[0][2], 2);
  EXPECT_EQ(t[1][1], 3);
  EXPECT_EQ(t[1][2], 3);
  EXPECT_DOUBLE_EQ(m.Description(1)->Share(1), 0.5);
  EXPECT_EQ(testutil::Lines(testutil::ReadFile("wq_table.001"))[0],
            "waterlevel-discharge-table for the channel of subbasins 1 and 2 to the outlet of subbasin 3");
  // With a blank before "&" nothing is joined.
  Basin c;
  c.Start(Control(Head() + "TG 3 (AE = 30, AF = 1)\n   SUMTRIB 1 &2 " + Channel(2, 2, 3000, 15) + "\n"));
  ASSERT_EQ(c.error, 0) << c.Console();
  EXPECT_TRUE(c.model->Description(1)->Element(1).ampCodes.empty());
}

// A description without elements is a subbasin whose outlet takes only its own runoff: what runs off is
// what leaves, with one sub-interval or several, alone or as the headwater of a channel, whose network
// then routes as it does without the headwater's own description.
TEST(RoutingSection, ADescriptionWithoutElementsPassesItsRunoff) {
  const std::string channel = "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\n";
  struct Case {
    const char* name;
    std::string limits, routing;
    std::string reference;  // the same network without the element-less descriptions; empty: none routes
  } cases[] = {
      {"lone_outlet", "0.1 1000 20 1", "TG 2 (AE = 9, AF = 1)\n", ""},
      {"lone_outlets_with_sub_intervals", "0.1 1000 20 4", "TG 1 (AE = 6, AF = 1)\nTG 3 (AE = 15, AF = 1)\n", ""},
      {"headwater_before_its_outlet", "0.1 1000 20 1", "TG 1 (AE = 6, AF = 1)\n" + channel, channel},
      {"headwater_with_sub_intervals", "0.1 1000 20 3", "TG 1 (AE = 6, AF = 1)\n" + channel, channel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Basin b, reference;
    b.Start(Control(Head(c.limits) + c.routing));
    ASSERT_EQ(b.error, 0) << b.Console();
    if (!c.reference.empty()) {
      reference.Start(Control(Head(c.limits) + c.reference));
      ASSERT_EQ(reference.error, 0) << reference.Console();
    }
    for (int t = 1; t <= 6; ++t) {
      const double q[4] = {0, 0.1 * t, 0.4 + 0.05 * t, 1.5 - 0.2 * t};
      b.Runoff(q[1], q[2], q[3]);
      b.model->RunStep(t, 1, 3, 2001);
      if (!c.reference.empty()) {
        reference.Runoff(q[1], q[2], q[3]);
        reference.model->RunStep(t, 1, 3, 2001);
      }
      for (int i = 1; i <= 3; ++i) {
        const double expected = c.reference.empty() ? q[i] : reference.model->StepDischarge()[0][i];
        EXPECT_DOUBLE_EQ(b.model->StepDischarge()[0][i], expected) << "step " << t << " subbasin " << i;
      }
    }
  }
}

// Bad sections and descriptions end the construction with their message and code.
TEST(RoutingSection, BadInputIsRefusedWithItsMessage) {
  const std::string ch = Channel(2, 2, 3000, 6);
  const std::string extern1 = "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = extern file = in.txt line = ";
  struct Case {
    std::string control;
    int code;
    std::string message;
    std::string inflowFile = "";  // written as in.txt into the working directory
  } cases[] = {
      {Control(Head("0.1 1000 20")), 17,
       "values for min/max specific discharge and/or discharge and time interval splitting   \nnot found in "
       "control file\n"},
      {Control("1 flow control\n0 time interval\n"), 63,
       "error in control file, time interval for ; routing_model: value 0 out of range (0..527040]!\n"},
      {Control(Head("0 1000 20 1")), 17,
       "values for min/max specific discharge and/or discharge and time interval splitting   \nnot valid in control "
       "file (0 1000 20 1; both discharges and the number of intervals must be positive, the intervals at least 1)\n"},
      {Control(Head("1000 0.1 20 1")), 17,
       "values for min/max specific discharge and/or discharge and time interval splitting   \nnot valid in control "
       "file (1000 0.1 20 1; the minimum specific discharge must not lie above the maximum)\n"},
      {Control(Head("0.1 inf 20 1")), 17,
       "values for min/max specific discharge and/or discharge and time interval splitting   \nnot valid in control "
       "file (0.1 inf 20 1; both discharges and the number of intervals must be positive, the intervals at least 1)\n"},
      {Control(Head("0.1 1000 20 1", "none.txt", "1\nx 1")), 17,
       "error reading a subbasin index for column indexing in routing model\n"},
      {Control(Head("0.1 1000 20 1", "none.txt", "1\n3 y")), 17,
       "error reading a column number for column indexing in routing model\n"},
      {Control(Head("0.1 1000 20 1", "none.txt", "1\n9 1")), 17, "error reading a subbasin index for column indexing in routing model (there is no subbasin with code 9)\n"},
      {"[output_interval]\n1\n1\n0\n[routing_model]\n" + Head() + "TG 2 (AE = 15, AF = 1)\n", 38,
       "error reading a routing description from control file! (eof reached).\n"},
      {Control(Head() + "TG 7 (AE = 15, AF = 1)\n  OL 1 " + ch), 41, "there is no subbasin with code 7\n"},
      // Depths are converted with the area over this factor.
      {Control(Head() + "TG 2 (AE = 15, AF = 0)\n  OL 1 " + ch), 38,
       "error in routing description 1: area factor of the outlet: value 0 out of range (0..inf) in\nTG 2 (AE = 15, "
       "AF = 0)  OL 1 " + ch + "\n"},
      // One outlet, two descriptions: the second would route the first one's outflow as its own runoff.
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\nTG 2 (AE = 15, AF = 1)\n  OL 1 " + ch), 41,
       "subbasin 2 is the outlet of routing descriptions 1 and 2: a subbasin has one description, which lists all "
       "its tributaries, inflows, abstractions and reservoirs\n"},
      {Control(Head() + "TG 1 (AE = 6, AF = 1)\nTG 2 (AE = 15, AF = 1)\n  OL 1 " + ch + "\nTG 1 (AE = 6, AF = 1)\n"),
       41,
       "subbasin 1 is the outlet of routing descriptions 1 and 3: a subbasin has one description, which lists all "
       "its tributaries, inflows, abstractions and reservoirs\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 9 " + ch), 41,
       "there cant be a tributary with code 9 for no subbasin (according to zones)\n\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 2 " + ch), 41,
       "subbasin 2: code of tributary 1 (2) is equal to subbasin code!\nIt is not allowed to rout the outflow of a "
       "subbasin back into \nthe same subbasin. Use a reservoir instead.\n\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  SUMTRIB 2 " + ch), 41,
       "subbasin 2: code of tributary 1 (2) is equal to subbasin code!\nIt is not allowed to rout the outflow of a "
       "subbasin back into \nthe same subbasin. Use a reservoir instead.\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  SUMTRIB 1&8 " + ch), 41,
       "there cant be a tributary with code 8 for no subbasin (according to zones)\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 3 (mode = constant Q = 1, " + ch.substr(1)), 42,
       "there is/are only 1 inflow(s) for the entire basin,\n but the codes ranges from 1 to at least 3! in "
       "routing_model\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = pumped " + ch.substr(1)), 42,
       "the modus \"pumped\" is not supported for inflow 1\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = extern file = missing.txt line = 1, col = 5, " +
               ch.substr(1)),
       37, "error opening missing.txt for inflow 1 (No such file or directory)\n"},
      {Control(Head() + extern1 + "1, col = 5, " + ch.substr(1)), 38,
       "starting date 1.3.2001, 1. h in in.txt not found (search started at row 1)\n", "Q\n2001 3 1 2 1.0\n"},
      {Control(Head() + extern1 + "10, col = 5, " + ch.substr(1)), 38,
       "error searching in in.txt for row 10\nactual reached row: 1\n", "Q\n2001 3 1 1 1.0\n"},
      {Control(Head() + extern1 + "1, col = 7, " + ch.substr(1)), 38,
       "there is not the required number of columns in in.txt for reading ZL[1] and the follwoing 0 tracer values "
       "starting from column 7\n",
       "Q\n2001 3 1 1 1.0\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = constant Q = 1, " + ch.substr(1) +
               "\n  ZL 1 (mode = constant Q = 1, " + ch.substr(1)),
       42, "inflow number 1 is used twice\n"},
      // Values out of their range: a channel of no length, a slope that is no number, a negative inflow.
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 0, 6)), 38,
       "error in routing description 1: channel_length: value 0 out of range (0..inf) in\nTG 2 (AE = 15, AF = 1)  OL 1 " +
           Channel(2, 2, 0, 6) + "\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 (kh = 2, kv = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, Mv = 20, I = nan, "
                        "L = 3000, AE = 6)"),
       38, "error in routing description 1: slope: value nan out of range (0..inf) in\nTG 2 (AE = 15, AF = 1)  OL 1 (kh = 2, "
           "kv = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, Mv = 20, I = nan, L = 3000, AE = 6)\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 (kh = -2, kv = 2)"), 38,
       "error in routing description 1: storage_mean: value -2 out of range [0..inf) in\nTG 2 (AE = 15, AF = 1)  OL 1 (kh = "
       "-2, kv = 2)\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = constant Q = -1, " + ch.substr(1)), 38,
       "error in routing description 1: constant inflow: value -1 out of range [0..inf) in\nTG 2 (AE = 15, AF = 1)  ZL 1 "
       "(mode = constant Q = -1, " + ch.substr(1) + "\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 (kh = 2, kv = 2)"), 38,
       "error reading routing description 1: width_mean missing or not a number in\nTG 2 (AE = 15, AF = 1)  OL 1 (kh "
       "= 2, kv = 2)\n"},
      // A code beyond int32 is no number, not the largest one.
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 99999999999 (kh = 2, kv = 2)"), 38,
       "error reading routing description 1: subbasin code behind OL missing or not a number in\nTG 2 (AE = 15, "
       "AF = 1)  OL 99999999999 (kh = 2, kv = 2)\n"},
      // A keyword standing as a word where the reading does not take it as an element: an "OL" in front of
      // the outlet's values, and a "ZL" or "AL" that an element's values run past (which once put the
      // reservoir behind such an abstraction at element 0, an empty one, read into).
      {Control(Head() + "TG 2 OL (AE = 15, AF = 1)\n  OL 1 " + ch), 38,
       "error reading routing description 1: 2 times \"OL\" in the text, but 1 tributaries behind the values of TG 2\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = constant Q = 1 ZL, " + ch.substr(1)), 38,
       "error reading routing description 1: 2 times \"ZL\" in the text, but 1 inflows read\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + ch +
               "\n  AL 1 (mode = intern Qmin = 0.001 AL f = 0.2 Qmax = 0.01 m3/s)\n  SP 1 (file = sp1.txt V0 = 0, "
               "C0 = 0 0 0 0 0 0 0 0 0)"),
       38, "error reading routing description 1: 2 times \"AL\" in the text, but 1 abstractions read\n"},
      // A reservoir's keys stand before the next element.
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + ch +
               "\n  SP 1 (file = sp1.txt V0 = 0 SP, C0 = 0 0 0 0 0 0 0 0 0)"),
       35, "for reservoir 1: no \"C0 =\" found!\n"},
      // A channel of 1e40 m: its travel times spread over more sub-channels than any register holds (the count
      // of them once ran beyond int32).
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 1e40, 6)), 1,
       "error allocating memory for flow-arrays (channel register of element 1 of subbasin 2 too long)\n"},
      // 15,000 km at 2 cm/s: a register of some 400,000 positions, but 210,000 sub-channels, each with its
      // own rows of outflows (with one position each, gigabytes of rows).
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 1.5e7, 6)), 1,
       "error allocating memory for flow-arrays (channel register of element 1 of subbasin 2 too long)\n"},
      // One tributary in two channels: both would share one register, sized for the second (read beyond by
      // the first), and its outflow would be routed twice.
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  SUMTRIB 1 " + ch + "\n  SUMTRIB 1 " + Channel(2, 2, 30, 6)), 41,
       "subbasin 1 is named as a tributary twice (the second time in the routing description of subbasin 2): its "
       "outflow would be routed twice\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + ch + "\nTG 3 (AE = 15, AF = 1)\n  SUMTRIB 2&1 " + ch), 41,
       "subbasin 1 is named as a tributary twice (the second time in the routing description of subbasin 3): its "
       "outflow would be routed twice\n"},
      {Control(Head() + "TG 3 (AE = 15, AF = 1)\n  AL 1 (mode = sideways)"), 44,
       "the modus \"sideways\" is not supported for abstraction 1\n"},
      // Each value stands behind its own key, in its order: two keys swapped, a key misspelt or left out, and
      // an element list without its ")" are refused, never read into the wrong parameter.
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 (kv = 1, kh = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, Mv = 20, "
                        "I = 0.001, L = 3000, AE = 6)"),
       38, "error reading routing description 1 (TG 2), OL 1: key \"kh\" (storage_mean) expected before the next "
           "\"=\", found \"kv\" in\nTG 2 (AE = 15, AF = 1)  OL 1 (kv = 1, kh = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, "
           "Mv = 20, I = 0.001, L = 3000, AE = 6)\n"},
      {Control(Head() + "TG 2 (A = 15, AF = 1)\n  OL 1 " + ch), 38,
       "error reading routing description 1 (TG 2), TG 2: key \"AE\" (catchment area of the outlet) expected before "
       "the next \"=\", found \"A\" in\nTG 2 (A = 15, AF = 1)  OL 1 " + ch + "\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = constant Q = 1, kh = 2, kv = 2, Bh = 10, Bv = 50, "
                        "Th = 50, Mh = 30, = 20, I = 0.001, L = 3000, AE = 6)"),
       38, "error reading routing description 1 (TG 2), ZL 1: key \"Mv\" (manning_flood) expected before the next "
           "\"=\", found \"\" in\nTG 2 (AE = 15, AF = 1)  ZL 1 (mode = constant Q = 1, kh = 2, kv = 2, Bh = 10, "
           "Bv = 50, Th = 50, Mh = 30, = 20, I = 0.001, L = 3000, AE = 6)\n"},
      {Control(Head() + "TG 3 (AE = 15, AF = 1)\n  SUMTRIB 1&2 (kh = 2, kv = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, "
                        "Mv = 20, L = 3000, I = 0.001, AE = 6)"),
       38, "error reading routing description 1 (TG 3), SUMTRIB 1: key \"I\" (slope) expected before the next \"=\", "
           "found \"L\" in\nTG 3 (AE = 15, AF = 1)  SUMTRIB 1&2 (kh = 2, kv = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, "
           "Mv = 20, L = 3000, I = 0.001, AE = 6)\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + ch.substr(0, ch.size() - 1)), 38,
       "error reading routing description 1 (TG 2): the \"(\" of OL 1 is not closed by \")\" in\nTG 2 (AE = 15, "
       "AF = 1)  OL 1 " + ch.substr(0, ch.size() - 1) + "\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1\n  OL 1 " + ch), 38,
       "error reading routing description 1 (TG 2): the \"(\" of TG 2 is not closed by \")\" in\nTG 2 (AE = 15, "
       "AF = 1  OL 1 " + ch + "\n"},
      {Control(Head() + "TG 2 AE = 15, AF = 1)\n  OL 1 " + ch), 38,
       "error reading routing description 1 (TG 2): a \")\" without its \"(\" after TG 2 AE = 15, AF = 1 in\nTG 2 "
       "AE = 15, AF = 1)  OL 1 " + ch + "\n"},
      {Control(Head() + "TG 2 (AE = 15, AF = 1)   " + std::string(1300, ' ') + "OL 1 " + ch), 40,
       "string is too long (max. 1200 chars):\n" + ("TG 2 (AE = 15, AF = 1)   " + std::string(1300, ' ')).substr(0, 1200) +
           "\n"},
  };
  for (const Case& c : cases) {
    Basin b;
    if (!c.inflowFile.empty()) testutil::WriteFile(b.dir.file("in.txt"), c.inflowFile);
    // The sub-model base throws what it refuses (the step length) out of the constructor.
    try {
      b.Build(c.control);
    } catch (int code) {
      b.error = code;
    }
    EXPECT_EQ(b.error, c.code) << c.control << "\n" << b.Console();
    // The FATAL entry is the last thing written, in full.
    const std::string console = b.Console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.message.size())), c.message) << c.control;
  }
}

// A value of a description is a number alone: a unit, a percent sign or a decimal comma glued to it would
// be read as the number before it (1.5 m for "1.5km", a slope of 1 for "1%", 0 for "0,5"), so it is
// refused with the description's code, naming key and value; so is a word where the number stands. A unit the abstraction reads after its
// maximum may stand glued to it, and the initial concentrations are a list that commas may separate.
TEST(RoutingSection, DescriptionValuesAreNumbersAlone) {
  const std::string tg = "TG 2 (AE = 15, AF = 1)";
  const std::string ol =
      "OL 1 (kh = 2, kv = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, Mv = 20, I = 0.001, L = 3000, AE = 6)";
  const std::string al = "AL 1 (mode = extern abs1.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)";
  const std::string sp = "SP 1 (file = res1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)";
  const std::string rules = "\n[abstraction_rule_reservoir_1]\n2 rows\n0 0\n100000 0.5\n";
  const std::string alone = "; a value is a number alone, in the unit of its key, in\n";
  struct Case {
    std::string from, to;  // in the description
    int code;
    std::string message;  // the end of the console; with the description's text behind "in\n" when `joined`
    bool joined;
  } cases[] = {
      {"L = 3000", "L = 1.5km", 38,
       "error in routing description 1: \"L = 1.5km\" (channel_length of OL 1) is no number: \"km\" follows the "
       "number 1.5" + alone, true},
      {"I = 0.001", "I = 1%", 38,
       "error in routing description 1: \"I = 1%\" (slope of OL 1) is no number: \"%\" follows the number 1" + alone,
       true},
      {"kh = 2", "kh = 0,5", 38,
       "error in routing description 1: \"kh = 0,5\" (storage_mean of OL 1) is no number: \",5\" follows the number 0" +
           alone, true},
      {"AE = 15", "AE = 15km2", 38,
       "error in routing description 1: \"AE = 15km2\" (catchment area of the outlet of TG 2) is no number: \"km2\" "
       "follows the number 15" + alone, true},
      {"f = 0.2", "f = 0.2x", 38,
       "error in the routing description of subbasin 2: \"f = 0.2x\" (the fraction of abstraction 1) is no number: "
       "\"x\" follows the number 0.2; a value is a number alone\n", false},
      {"V0 = 3000", "V0 = 3000abc", 38,
       "error in the routing description of subbasin 2: \"V0 = 3000abc\" of reservoir 1 is no number: \"abc\" follows "
       "the number 3000; a value is a number alone\n", false},
      {"dTmin = 600", "dTmin = 600s", 38,
       "error in the routing description of subbasin 2: \"dTmin = 600s\" of reservoir 1 is no number: \"s\" follows "
       "the number 600; a value is a number alone\n", false},
      // A word where a number stands: a sub-step length that is none once fell back to 60 s unseen, an initial
      // volume that is none was said to be missing.
      {"dTmin = 600", "dTmin = abc", 38,
       "error in the routing description of subbasin 2: \"dTmin = abc\" of reservoir 1 is no number; a value is a "
       "number alone\n", false},
      {"dTmin = 600", "dTmin = ", 38,
       "error in the routing description of subbasin 2: \"dTmin =\" of reservoir 1 is no number; a value is a number "
       "alone\n", false},
      {"dTmin = 600", "dTmin = 600, dTmin = abc", 38,
       "error in the routing description of subbasin 2: \"dTmin = abc\" of reservoir 1 is no number; a value is a "
       "number alone\n", false},
      {"V0 = 3000", "V0 = x1", 38,
       "error in the routing description of subbasin 2: \"V0 = x1\" of reservoir 1 is no number; a value is a number "
       "alone\n", false},
      {"C0 = 0 0 0", "C0 = 0 zero 0", 38,
       "error in the routing description of subbasin 2: \"C0 = zero\" of reservoir 1 is no number; a value is a "
       "number alone\n", false},
      {"kh = 2", "kh = abc", 38, "error reading routing description 1: storage_mean missing or not a number in\n", true},
      {"L = 3000", "L = x", 38, "error reading routing description 1: channel_length missing or not a number in\n",
       true},
      {"f = 0.2", "f = none", 38,
       "error reading the routing description of subbasin 2: the fraction of abstraction 1 missing or not readable\n",
       false},
      // An area factor of 0 is a value outside its range, as every other one.
      {"AF = 1", "AF = 0", 38,
       "error in routing description 1: area factor of the outlet: value 0 out of range (0..inf) in\n", true},
      {"Qmax = 0.01 m3/s", "Qmax = 0.01m3/s", 0, "", false},
      {"dTmin = 600", "dTmin = 900", 0, "", false},
      {"C0 = 0 0 0 0 0 0 0 0 0", "C0 = 0,0,0,0,0,0,0,0,0", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string description = tg + "\n  " + ol + "\n  " + al + "\n  " + sp;
    const size_t at = description.find(c.from);
    ASSERT_NE(at, std::string::npos);
    description.replace(at, c.from.size(), c.to);
    Basin b;
    b.Build(Control(Head() + description + rules));
    EXPECT_EQ(b.error, c.code) << b.Console();
    if (c.code == 0) continue;
    std::string text = description;
    for (size_t nl; (nl = text.find('\n')) != std::string::npos;) text.erase(nl, 1);
    const std::string message = c.message + (c.joined ? text + "\n" : "");
    const std::string console = b.Console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), message.size())), message);
  }
}

// A value at an "=" that no element's reader takes (a misspelt key, a key after an element's last value) is
// said once in a WARNING naming the key and the description; the run goes on without it.
TEST(RoutingSection, AKeyNoReaderTakesIsSaid) {
  const std::string tg = "TG 2 (AE = 15, AF = 1)";
  const std::string ol =
      "OL 1 (kh = 2, kv = 2, Bh = 10, Bv = 50, Th = 50, Mh = 30, Mv = 20, I = 0.001, L = 3000, AE = 6)";
  const std::string al = "AL 1 (mode = extern abs1.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)";
  const std::string sp = "SP 1 (file = res1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)";
  const std::string rules = "\n[abstraction_rule_reservoir_1]\n2 rows\n0 0\n100000 0.5\n";
  const std::string said = "WARNING: routing description 1 (TG 2) of [routing_model]: no reader takes the key \"";
  const std::string read = "\" (the keys read there: AE, AF, kh, kv, Bh, Bv, Th, Mh, Mv, I, L, mode, Qmin, f, Qmax, "
                           "file, V0, C0";
  struct Case {
    std::string from, to;  // in the description
    std::vector<std::string> warnings;
  } cases[] = {
      {"", "", {}},
      {"dTmin = 600", "dTmn = 600", {said + "dTmn" + read + "); its value is passed over"}},
      {"dTmin = 600", "dTminx = 600", {said + "dTminx" + read + "); its value is passed over"}},
      {"AE = 6)", "AE = 6, Lx = 5, Lx = 6)", {said + "Lx" + read + ", dTmin); its value is passed over"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string description = tg + "\n  " + ol + "\n  " + al + "\n  " + sp;
    if (!c.from.empty()) description.replace(description.find(c.from), c.from.size(), c.to);
    Basin b;
    abflussmodellklasse& m = b.Build(Control(Head() + description + rules));
    ASSERT_EQ(b.error, 0) << b.Console();
    for (const std::string& w : c.warnings) EXPECT_TRUE(Contains(b.Console(), w)) << w << "\n" << b.Console();
    // and the WARNING on subbasin 3, which these descriptions leave unnamed
    EXPECT_EQ(testutil::MarkedWarnings(b.Console()), long(c.warnings.size()) + 1) << b.Console();
    // Without its key the reservoir takes its rules by the default sub-step of 60 s.
    EXPECT_EQ(m.Description(1)->Reservoir(1).dTmin, c.from == "dTmin = 600" ? 60.0 : 600.0);
  }
}

// The line after the R-square offset is the first description, or the table of the water the network
// holds with the first description after it. Anything else there ended the descriptions before the first
// (the network vanished, the run went on with a WARNING): it is refused, naming the line.
TEST(RoutingSection, OnlyTheTableLineStandsBeforeTheFirstDescription) {
  const std::string tg = "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 3000, 6) + "\n";
  const std::string neither =
      "\" after the R-square offset is neither the first routing description (a line with \"TG\") nor the table of "
      "the water the network holds (a statistics file name and its write code, a whole number 0 to 2147483647)!\n";
  struct Case {
    std::string before;  // the lines between the R-square offset and the first description
    int code;
    std::string message;
  } cases[] = {
      {"network.sta 20x1\n", 38, "error in control file, [routing_model]: the line \"network.sta 20x1" + neither},
      {"network.sta 99999999999\n", 38, "[routing_model]: the line \"network.sta 99999999999" + neither},
      {"net work.sta 2001\n", 38, "[routing_model]: the line \"net work.sta 2001" + neither},
      {"network.sta\n", 38, "[routing_model]: the line \"network.sta" + neither},
      {"Routing:\n", 38, "[routing_model]: the line \"Routing:" + neither},
      {"\n", 38, "[routing_model]: the line \"" + neither},
      {"network.sta 2001\nnetwork.sta 2001\n", 38,
       "error in control file, [routing_model]: the line \"network.sta 2001\" after the table line \"network.sta "
       "2001\" is no routing description: the first routing description (a line with \"TG\") follows the table "
       "line!\n"},
      {"network.sta 2001 water held\n", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Basin b;
    b.Build(Control(Head() + c.before + tg));
    EXPECT_EQ(b.error, c.code) << b.Console();
    const std::string console = b.Console();
    if (c.code != 0)
      EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.message.size())), c.message);
    else
      EXPECT_EQ(b.model->DescriptionCount(), 1);
  }
}

// The descriptions follow each other line by line: the first line without an element ends them, and a
// line among them (blank, what a comment leaves, a note) once dropped every element below it, channels,
// abstractions, reservoirs and whole descriptions, with status 0. An element after that line, up to the
// next section, is refused naming both lines; what stands there without an element is not read.
TEST(RoutingSection, NoOtherLineStandsAmongTheDescriptions) {
  const std::string ol = "  OL 1 " + Channel(2, 2, 3000, 6) + "\n";
  const std::string tg3 = "TG 3 (AE = 30, AF = 1)\n  OL 2 " + Channel(2, 2, 3000, 15) + "\n";
  const std::string among = "\" after it holds an element (\"TG\", \"OL\", \"SUMTRIB\", \"ZL\", \"AL\" or \"SP\"): "
                            "the lines of the descriptions follow each other without any other line, a blank one or "
                            "one of a comment, among them!\n";
  struct Case {
    const char* name;
    std::string descriptions;
    int code;
    std::string message;  // the end of the console
    int descriptionCount;
  } cases[] = {
      {"blank_between_descriptions", "TG 2 (AE = 15, AF = 1)\n" + ol + "\n" + tg3, 38,
       "error in control file, [routing_model]: the line \"\" ends the routing descriptions, but the line \"TG 3 "
       "(AE = 30, AF = 1)" + among, 0},
      {"note_before_an_element", "TG 2 (AE = 15, AF = 1)\nthe channel from the west:\n" + ol + tg3, 38,
       "[routing_model]: the line \"the channel from the west:\" ends the routing descriptions, but the line \"  OL 1 " +
           Channel(2, 2, 3000, 6) + among,
       0},
      {"rest_of_a_comment", "TG 2 (AE = 15, AF = 1)\n" + ol + "   \n" + tg3, 38,
       "[routing_model]: the line \"   \" ends the routing descriptions, but the line \"TG 3 (AE = 30, AF = 1)" + among,
       0},
      // Below the last element a note or a blank line is not read, and the next section holds what it holds.
      {"note_after_the_last", "TG 2 (AE = 15, AF = 1)\n" + ol + tg3 + "\nthe network ends at the east outlet\n", 0, "",
       2},
      {"next_section", "TG 2 (AE = 15, AF = 1)\n" + ol + tg3 + "\n[other]\nSP OL TG\n", 0, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Basin b;
    b.Build(Control(Head() + c.descriptions));
    EXPECT_EQ(b.error, c.code) << b.Console();
    const std::string console = b.Console();
    if (c.code != 0)
      EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.message.size())), c.message);
    else
      EXPECT_EQ(b.model->DescriptionCount(), c.descriptionCount);
  }
}

// Descriptions held against the zone grid (subbasins of 6, 9 and 15 km²): an area AE far from the zone
// grid's area upstream, and a subbasin that no description names, are each said in a WARNING; the run goes
// on with the zone grid's outlet area.
TEST(RoutingSection, DescriptionsAreHeldAgainstTheZoneGrid) {
  const std::string tg2 = "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 3000, 6) + "\n";
  const std::string unnamed3 = "subbasin 3 is named by no routing description, neither as an outlet (TG) "
                               "nor as a tributary (OL, SUMTRIB, \"&\"): its runoff reaches no outlet downstream\n";
  struct Case {
    const char* name;
    std::string descriptions;
    std::vector<std::string> warnings;  // whole console lines
    double outletArea;                  // of the last description, km², after the check
  } cases[] = {
      {"all_fit", tg2 + "TG 3 (AE = 30, AF = 1)\n  OL 2 " + Channel(2, 2, 3000, 15) + "\n", {}, 30},
      // Within a tenth of the zone grid's area: adjusted with the INFO entry, no WARNING.
      {"small_difference", "TG 2 (AE = 16, AF = 1)\n  OL 1 " + Channel(2, 2, 3000, 6.5) + "\nTG 3 (AE = 30, AF = 1)\n"
       "  OL 2 " + Channel(2, 2, 3000, 15) + "\n", {}, 30},
      {"outlet_ten_times", "TG 2 (AE = 150, AF = 1)\n  OL 1 " + Channel(2, 2, 3000, 6) + "\n",
       {"Basin 2: catchment area AE of the outlet in contr.file: 150 km2 <-> zone-grid 15 km2 of the "
        "subbasins upstream (adjusted to the latter; more than 10 % off: is AE in km2, are all subbasins upstream "
        "named?)\n",
        unnamed3},
       15},
      {"channel_ten_times", "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 3000, 60) + "\n",
       {"Basin 2: catchment area AE of OL 1 in contr.file: 60 km2 <-> zone-grid 6 km2 upstream of its "
        "outlet: the channel is routed with the former\n",
        unnamed3},
       15},
      {"two_unnamed", "TG 2 (AE = 9, AF = 1)\n",
       {"subbasins 1, 3 are named by no routing description, neither as an outlet (TG) nor as a tributary "
        "(OL, SUMTRIB, \"&\"): their runoff reaches no outlet downstream\n"},
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Basin b;
    abflussmodellklasse& m = b.Build(Control(Head() + c.descriptions));
    ASSERT_EQ(b.error, 0) << b.Console();
    for (const std::string& w : c.warnings) EXPECT_TRUE(Contains(b.Console(), w)) << w << "\n" << b.Console();
    const std::string xml = testutil::ReadFile(b.dir.file("d.xml"));
    size_t entries = 0;
    for (size_t at = xml.find("level=\"2\""); at != std::string::npos; at = xml.find("level=\"2\"", at + 1)) ++entries;
    EXPECT_EQ(entries, c.warnings.size()) << xml;
    EXPECT_NEAR(m.Description(m.DescriptionCount())->CatchmentArea(), c.outletArea, 1e-9);
  }
}

TEST(RoutingSection, InternalInflowWithoutAbstractionIsRefused) {
  Basin b;
  b.Build(Control(Head() + "TG 2 (AE = 15, AF = 1)\n  ZL 1 (mode = intern " + Channel(2, 2, 300, 6).substr(1) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  b.model->SetQg(b.qg.get());
  int code = 0;
  try {
    b.model->InitNetwork();
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 302);
  EXPECT_TRUE(Contains(b.Console(), "\n ---> Error in connecting internal abstractions with internal inflows:\nin routing "
                                    "description 1 for TG 2:\nInternal Inflow ZL 1 has no conenction to an internal "
                                    "abstraction.\nthis is not allowed\n"))
      << b.Console();
}

TEST(RoutingSection, MissingRunoffIsFatal) {
  Basin b;
  b.Build(Control(Head() + "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 300, 6) + "\n"));
  ASSERT_EQ(b.error, 0);
  int code = 0;
  try {
    b.model->SetQg(nullptr);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 43);
  EXPECT_TRUE(Contains(b.Console(), "No valid discharges for discharge routing!\nYou have to run the model including at "
                                    "least precipitation interpolation and soil model\nif discharges are wished.\n"));
}

// The initialisation routing shifts every register once per pass: the work of each channel (its own
// passes times its positions) is bounded; exactly at the bound it runs, beyond it the network is refused
// before the first pass, and a warm start, which routes no passes, is never refused. Two such channels one
// after the other run at the bound of one: the passes of the network add up, a channel's own do not.
TEST(RoutingSection, InitialisationBeyondItsWorkBoundIsRefused) {
  struct Limit {
    double kept = abflussmodellklasse::initialisationWorkLimit;
    ~Limit() { abflussmodellklasse::initialisationWorkLimit = kept; }
  } restore;
  const std::string one = "TG 2 (AE = 15, AF = 1)\n  OL 1 " + Channel(2, 2, 30000, 6) + "\n";
  const std::string two = one + "TG 3 (AE = 30, AF = 1)\n  OL 2 " + Channel(2, 2, 30000, 15) + "\n";
  long passes[2] = {0, 0};  // of each channel alone, hourly steps
  double positions[2] = {0, 0};
  {
    Basin b;
    b.Build(Control(Head("0.1 1000 20 3") + two));
    ASSERT_EQ(b.error, 0) << b.Console();
    for (int k = 0; k < 2; ++k) {
      const WqTable& w = b.model->Description(k + 1)->Element(1).table;
      passes[k] = long(std::trunc(w.t[1]));
      positions[k] = w.RegisterLength();
    }
  }
  const double work = passes[0] * positions[0];
  const double eitherWork = std::max(work, passes[1] * positions[1]);
  ASSERT_GT(passes[0], 10);
  ASSERT_GT((passes[0] + passes[1]) * (positions[0] + positions[1]), eitherWork);
  struct Case {
    std::string descriptions;
    double limit;
    int readMode, code;
  } cases[] = {{one, work, 0, 0}, {one, work - 1, 0, 38}, {one, 1, 1, 0}, {two, eitherWork, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.descriptions == two ? ", two channels" : ""));
    abflussmodellklasse::initialisationWorkLimit = c.limit;
    Basin b;
    b.Build(Control(Head("0.1 1000 20 3") + c.descriptions), c.readMode);
    ASSERT_EQ(b.error, 0) << b.Console();
    b.model->SetQg(b.qg.get());
    EXPECT_EQ(testutil::CodeOf([&] { b.model->InitNetwork(); }), c.code) << b.Console();
    EXPECT_EQ(Contains(b.Console(), "routing the initialization discharges ("), c.code == 0 && c.readMode == 0);
    if (c.code != 0) {
      EXPECT_TRUE(Contains(b.Console(), "routing the initialization discharges through the channel of element 1 of "
                                        "subbasin 2 would take " + std::to_string(passes[0]) + " passes over "))
          << b.Console();
    }
  }
}
