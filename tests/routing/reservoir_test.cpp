// Reservoirs, abstractions and their operating rules at the outlet of a routing description, and the
// routing block of the state file read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "routing/abstraction.h"
#include "routing/elemoutput.h"
#include "routing/reservoir.h"
#include "routing/rules.h"
#include "routingfixture.h"

using namespace routingtest;

namespace {

std::string Reservoir(const std::string& extra = "", double v0 = 20000) {
  std::ostringstream s;
  s << "   SP 1 (file = res1.txt V0 = " << v0 << ", C0 = 0 0 0 0 0 0 0 0 0" << extra << ")\n";
  return s.str();
}

// Volume 0..10000 m³ releases 0..1 m³/s, 10000..100000 m³ releases 1..2 m³/s.
const std::string kRules = "[abstraction_rule_reservoir_1]\n3 single column\n0 0\n10000 1\n100000 2\n\n";

double RuleOutflow(double U) {
  if (U > 10000) return 1 + (U - 10000) / 90000;
  return U > 0 ? U / 10000 : 0.0;
}

std::vector<std::vector<double>> TableRows(const std::string& file) {
  std::vector<std::vector<double>> rows;
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(file));
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<double> v;
    double x = 0;
    while (in >> x) v.push_back(x);
    if (!v.empty()) rows.push_back(v);
  }
  return rows;
}

}  // namespace

// Rule tables: two columns weighted by the day of the year, the weekday window and the Flow orientation.
TEST(OperatingRules, ColumnsWindowAndOrientation) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  testutil::WriteFile(dir.file("c.txt"),
                      "[other]\nx\n[abstraction_rule_abstraction_4]\n3 1 182\n0 0 0\n10 1 3\n20 3 5\n"
                      "WeekDays = 12345 67\nstart_hour = 8 0\nstop_hour = 18 24\nTargetCap = 2.5 -1\n"
                      "TargetCapacity = 9 9\n\n");
  std::FILE* f = std::fopen(dir.file("c.txt").c_str(), "r");
  RuleTable t;
  ReadRuleSection(f, "abstraction_rule_abstraction_4", t, &log);
  std::fclose(f);
  ASSERT_EQ(t.n, 3);
  ASSERT_EQ(t.m, 2);
  EXPECT_EQ(t.days[1], 1);
  EXPECT_EQ(t.days[2], 182);
  EXPECT_DOUBLE_EQ(t.targetCap[1], 2.5);  // "TargetCapacity" is another key, which no reader takes
  EXPECT_NE(console.str().find("WARNING: [abstraction_rule_abstraction_4]: no reader takes the key "
                               "\"TargetCapacity\""), std::string::npos) << console.str();
  EXPECT_DOUBLE_EQ(t.slope[2][2], 0.2);
  // 1 April is day 91: column 2 weighs (91 - 1) / (182 - 1).
  const RuleColumns c = ColumnsOfDate(t, 4, 1);
  EXPECT_EQ(c.i, 2);
  EXPECT_DOUBLE_EQ(c.P, 90.0 / 181.0);
  EXPECT_DOUBLE_EQ(RuleTableValue(t, c, 15), c.P * 4 + (1 - c.P) * 2);
  EXPECT_DOUBLE_EQ(RuleTableValue(t, c, 0), 0.0);
  // Day 300 extrapolates beyond the last fixpoint.
  EXPECT_DOUBLE_EQ(ColumnsOfDate(t, 10, 27).P, 299.0 / 181.0);
  // 1 March 2001 was a Thursday; hour 0 belongs to the Wednesday.
  EXPECT_EQ(RuleWeekday(2001, 3, 1, 1), 4);
  EXPECT_EQ(RuleWeekday(2001, 3, 1, 0), 3);
  EXPECT_EQ(RuleWeekday(2001, 3, 4, 12), 7);
  EXPECT_TRUE(RuleWindowOpen(t, 1, 2001, 3, 1, 8));
  EXPECT_TRUE(RuleWindowOpen(t, 1, 2001, 3, 1, 18));
  EXPECT_FALSE(RuleWindowOpen(t, 1, 2001, 3, 1, 19));
  EXPECT_FALSE(RuleWindowOpen(t, 1, 2001, 3, 3, 12));  // Saturday
  EXPECT_TRUE(RuleWindowOpen(t, 2, 2001, 3, 3, 12));
  EXPECT_FALSE(RuleWindowOpen(t, 2, 2001, 0, 0, 0));  // set-up: always closed

  // "TableIndex Flow": the columns hold the argument, the key the result.
  testutil::WriteFile(dir.file("d.txt"), "[abstraction_rule_reservoir_2]\n2\n0 0\n100 4\nTableIndex = Flow\n");
  f = std::fopen(dir.file("d.txt").c_str(), "r");
  RuleTable flow;
  ReadRuleSection(f, "abstraction_rule_reservoir_2", flow, &log);
  std::fclose(f);
  ASSERT_TRUE(flow.flow);
  EXPECT_DOUBLE_EQ(RuleTableValue(flow, RuleColumns{}, 1), 25.0);
  EXPECT_DOUBLE_EQ(RuleTableValue(flow, RuleColumns{}, 8), 200.0);  // the last segment extends
}

// Rule tables that no look-up can use end the set-up with 34, naming the row and the value: keys (volumes
// or discharges) that do not rise, values below 0, numbers that are none, and with "TableIndex Flow" a
// column that falls.
TEST(OperatingRules, BadTablesAreRefused) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  const std::string section = "section [abstraction_rule_reservoir_1]: ";
  const struct {
    const char* table;
    std::string message;
  } cases[] = {
      {"3\n0 0\n5000 0.01\n4000 0.5\n", "table row 3, key: value 4000 out of range (5000..inf)"},
      {"3\n0 0\n5000 0.01\n5000 0.5\n", "table row 3, key: value 5000 out of range (5000..inf)"},
      {"2\n-10 0\n100 1\n", "table row 1, key: value -10 out of range [0..inf)"},
      {"2\nnan 0\n100 1\n", "table row 1, key: value nan out of range [0..inf)"},
      {"2\n0 0\n100 -1\n", "table row 2, value: value -1 out of range [0..inf)"},
      {"2\n0 0\n100 1e999\n", "table row 2, value: value inf out of range [0..inf)"},
      {"3\n0 0\n100 4\n200 3\nTableIndex = Flow\n",
       "table row 3, value of column 1 (TableIndex Flow): value 3 out of range [4..inf)"},
      {"2\n0 0\n100 4\nTargetCap = 1e999\n", "TargetCap of column 1: value inf out of range (-inf..inf)"},
  };
  for (const auto& c : cases) {
    console.str("");
    testutil::WriteFile(dir.file("c.txt"), std::string("[abstraction_rule_reservoir_1]\n") + c.table + "\n");
    std::FILE* f = std::fopen(dir.file("c.txt").c_str(), "r");
    RuleTable t;
    EXPECT_EQ(testutil::CodeOf([&] { ReadRuleSection(f, "abstraction_rule_reservoir_1", t, &log); }), 34) << c.table;
    std::fclose(f);
    EXPECT_EQ(console.str(), section + c.message + "\n") << c.table;
  }
}

// The tables of reservoirs and abstractions start the same way: the column line with the tracer names, the
// element's name, the column line again. A table that cannot be created is FATAL 37.
TEST(ElementTables, HeadNamesTheElementBetweenTwoColumnLines) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::vector<TracerInfo> tracers(3);
  tracers[1].name = "cl_";
  tracers[2].name = "o18";
  WriteElementTableHead(&log, dir.file("r.txt"), "YY\tMM\tDD\tHH\tW[m]", tracers.data(), 2, "reservoir", 3);
  EXPECT_EQ(testutil::ReadFile(dir.file("r.txt")),
            "YY\tMM\tDD\tHH\tW[m]\tcl_\to18\nreservoir_3\nYY\tMM\tDD\tHH\tW[m]\tcl_\to18\n");
  WriteElementTableHead(&log, dir.file("a.txt"), "YY\tm^3/s", nullptr, 1, "abstraction", 12);
  EXPECT_EQ(testutil::ReadFile(dir.file("a.txt")), "YY\tm^3/s\t\nabstraction_12\nYY\tm^3/s\t\n");
  const std::string missing = dir.file("no/such/dir/r.txt");
  EXPECT_EQ(testutil::CodeOf([&] { WriteElementTableHead(&log, missing, "YY", nullptr, 0, "reservoir", 4); }), 37);
  EXPECT_TRUE(Contains(console.str(), "error opening " + missing + " for reservoir 4 (No such file or directory)\n")) << console.str();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Abstracted amounts by hand: the residual flow never falls below the minimum flow, and no abstraction
// takes more than is left or adds water.
TEST(Abstractions, AmountsByHandNeverMoreThanIsThere) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  struct Case {
    double qmax, total, available, expected, totalAfter;
  } cases[] = {
      {3, 0, 10, 3, 3},    // min(3, (10 - 2) * 0.5)
      {5, 0, 10, 4, 4},    // the fraction of the whole available discharge
      {5, 7, 10, 1, 8},    // cut to R - Qmin with R = 3
      {5, 9, 10, 0, 9},    // R below Qmin
      {5, 12, 10, 0, 12},  // more than available already taken
  };
  for (const Case& c : cases) {
    AL_class al;
    al.BindArrays(&log, nullptr, 0, 3, 100, 1, 60, dir.path() + "/");
    al.mode = kAbstractionIntern;
    al.qmin = 2;
    al.fraction = 0.5;
    al.qmax = c.qmax;
    double total = c.total;
    EXPECT_DOUBLE_EQ(al.ComputeAbstraction(nullptr, total, c.available, 2001, 3, 1, 1), c.expected) << c.qmax;
    EXPECT_DOUBLE_EQ(total, c.totalAfter);
  }
  // A unit in m³/s: 1 m³/s over 100 km² in an hour is 0.036 mm.
  const std::string text = "AL 2 (mode = extern out.txt Qmin = 1, f = 0.5, Qmax = 2 m3/s)";
  DescriptionCursor cur{text};
  cur.Find("AL 2");
  AL_class ext;
  ext.BindArrays(&log, nullptr, 0, 3, 100, 1, 60, dir.path() + "/");
  ext.ReadParameters(2, cur, 2001, 3, 1, 1);
  EXPECT_EQ(ext.mode, kAbstractionExtern);
  EXPECT_NEAR(ext.qmin, 0.036, 1e-12);
  EXPECT_NEAR(ext.qmax, 0.072, 1e-12);
  // Without a unit word the next element is not taken for one.
  const std::string two = "AL 1 (mode = intern Qmin = 1 f = 0.5 Qmax = 2   AL 3 (mode = intern";
  DescriptionCursor c2{two};
  c2.Find("AL 1");
  AL_class first;
  first.BindArrays(&log, nullptr, 0, 3, 100, 1, 60, dir.path() + "/");
  first.ReadParameters(1, c2, 2001, 3, 1, 1);
  EXPECT_DOUBLE_EQ(first.qmax, 2);
  EXPECT_NE(two.find("AL 3", c2.pos), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(dir.file("out.txt")),
            "YY\tMM\tDD\tHH\tm^3/s\nabstraction_2\nYY\tMM\tDD\tHH\tm^3/s\n");

  // A series: a value above what is left takes what is left; a missing or negative value takes nothing.
  testutil::WriteFile(dir.file("series.txt"), "Q\n2001 3 1 1 10\n2001 3 1 2 -9999\n2001 3 1 3 -4\n2001 3 1 4 1\n");
  const std::string fromFile = "AL 5 (mode = from_file input_file = " + dir.file("series.txt") + " col = 0 out = s.txt)";
  DescriptionCursor cf{fromFile};
  cf.Find("AL 5");
  AL_class series;
  series.BindArrays(&log, nullptr, 0, 3, 100, 1, 60, dir.path() + "/");
  series.ReadParameters(5, cf, 2001, 3, 1, 1);
  const double expected[] = {0.3, 0, 0, 0.036};
  for (int h = 1; h <= 4; ++h) {
    double total = 0.2;
    EXPECT_NEAR(series.ComputeAbstraction(nullptr, total, 0.5, 2001, 3, 1, h), expected[h - 1], 1e-12) << h;
  }
}

// The rule outflow of a reservoir by hand, step after step (one rule sub-step per step), with its target
// capacity and its overflow above the table.
TEST(Reservoirs, RuleOutflowByHand) {
  struct Case {
    std::string extra, rules;
    double v0;
    double runoff;  // mm on the outlet's subbasin
    double cap;
  } cases[] = {
      {", dTmin = 3600", kRules, 20000, 0, -1},
      {", dTmin = 3600", kRules.substr(0, kRules.size() - 1) + "TargetCap = 1.05\n\n", 20000, 0, 1.05},
      {", dTmin = 3600", kRules, 15000, 0.6, -1},
  };
  for (const Case& c : cases) {
    Basin b;
    abflussmodellklasse& m =
        b.Start(Control(Head() + "TG 2 (AE = 9, AF = 1)\n" + Reservoir(c.extra, c.v0)) + c.rules);
    ASSERT_EQ(b.error, 0) << b.Console();
    SP_class& sp = m.Description(1)->Reservoir(1);
    ASSERT_DOUBLE_EQ(sp.dTmin, 3600);
    double V = c.v0;
    const double qin = Cms(c.runoff, 9);
    for (int t = 1; t <= 6; ++t) {
      b.Runoff(0, c.runoff, 0);
      m.RunStep(t, 1, 3, 2001);
      const double U = V + qin * 3600;
      double q = RuleOutflow(U);
      if (c.cap > 0) q = std::min(q, c.cap);
      V = U - q * 3600;
      EXPECT_NEAR(sp.outflow, q, 1e-12) << t;
      EXPECT_NEAR(sp.content[0], V, 1e-7) << t;
      EXPECT_NEAR(m.StepDischarge()[0][2], q * 0.06 * 60 / 9, 1e-12) << t;
      EXPECT_NEAR(sp.balance[kResInM3s], qin, 1e-12);
    }
  }
  // Above the table's last key a reservoir that is no lake passes its inflow on.
  Basin b;
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 9, AF = 1)\n" + Reservoir("", 200000)) + kRules);
  ASSERT_EQ(b.error, 0) << b.Console();
  b.Runoff(0, 0.6, 0);
  m.RunStep(1, 1, 3, 2001);
  EXPECT_NEAR(m.Description(1)->Reservoir(1).outflow, 1.5, 1e-12);
  EXPECT_NEAR(m.Description(1)->Reservoir(1).content[0], 200000, 1e-6);
}

// A seasonal rule of columns for 1 June (day 152: 2.5 m³/s at 30 hm³) and 1 October (day 274: 0.6 m³/s)
// holds its first column before its first fixpoint day, weighs the two between them and goes on along them
// beyond the last: 2.5 - 1.9 P with P = (d - 152) / 122, below 0 from day 313 (9 November) on. The reservoir
// then lets nothing out, and one WARNING at set-up says so.
TEST(OperatingRules, SeasonalRuleBeyondItsLastFixpointDay) {
  const std::string seasonal =
      "[abstraction_rule_reservoir_1]\n3 152 274\n0 0 0\n30000000 2.5 0.6\n60000000 5 1.2\n\n";
  Basin b;
  abflussmodellklasse& m =
      b.Start(Control(Head() + "TG 2 (AE = 9, AF = 1)\n" + Reservoir(", dTmin = 3600", 30e6)) + seasonal);
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "WARNING: section [abstraction_rule_reservoir_1]: after its last fixpoint day "
                                    "(274) the rule goes on along its last two columns (days 152 and 274), and "
                                    "from day 313 (9 November) on its values fall below 0 (-1.63443 on day 365 at "
                                    "the key of table row 3): nothing is let out or taken by the rule there; a "
                                    "column for the end of the year holds it\n"))
      << b.Console();
  SP_class& sp = m.Description(1)->Reservoir(1);
  struct Day {
    long month, day;
    double outflow;  // m³/s at 30 hm³
  } days[] = {{1, 10, 2.5}, {5, 31, 2.5}, {8, 1, 2.5 - 1.9 * 61 / 122}, {10, 1, 0.6},
              {11, 8, 2.5 - 1.9 * 160 / 122}, {11, 9, 0}, {12, 1, 0}};
  for (const Day& d : days) {
    SCOPED_TRACE(std::to_string(d.day) + "." + std::to_string(d.month));
    sp.content[0] = 30e6;
    b.Runoff(0, 0, 0);
    m.RunStep(12, d.day, d.month, 2001);
    EXPECT_NEAR(sp.outflow, d.outflow, 1e-12);
    EXPECT_NEAR(sp.content[0], 30e6 - 3600 * d.outflow, 1e-6);
  }

  // Where the extrapolation stays at or above 0 all year, or there is none, nothing is said.
  struct Case {
    const char* table;
    int32_t firstDay, row;
    double lowest;
  } cases[] = {
      {"3 152 274\n0 0 0\n30000000 2.5 0.6\n60000000 5 1.2\n", 313, 3, 5 - 3.8 * 213 / 122.0},
      {"3 152 274\n0 0 0\n30000000 1 0.6\n60000000 5 2\n", 356, 3, 5 - 3.0 * 213 / 122.0},
      {"2 152 274\n0 1 0.8\n30000000 1.5 1.2\n", 0, 0, 0},   // falls, but not below 0 by day 365
      {"2 152 274\n0 0 0\n30000000 0.6 2.5\n", 0, 0, 0},     // rises
      {"2 152 365\n0 0 0\n30000000 2.5 0\n", 0, 0, 0},        // a column for the end of the year
      {"2\n0 0\n30000000 2.5\n", 0, 0, 0},                    // one column
      {"2 152 274\n0 0 0\n30000000 2.5 0.6\nTableIndex = Flow\n", 0, 0, 0},
  };
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    testutil::WriteFile(dir.file("c.txt"), std::string("[abstraction_rule_abstraction_1]\n") + c.table + "\n");
    std::FILE* f = std::fopen(dir.file("c.txt").c_str(), "r");
    RuleTable t;
    const long before = log.EntriesOfLevel(DiagnosticsLog::WARNING);
    ReadRuleSection(f, "abstraction_rule_abstraction_1", t, &log);
    std::fclose(f);
    const NegativeExtrapolation x = FindNegativeExtrapolation(t);
    EXPECT_EQ(x.firstDay, c.firstDay);
    EXPECT_EQ(x.row, c.row);
    EXPECT_NEAR(x.lowest, c.lowest, 1e-12);
    EXPECT_EQ(log.EntriesOfLevel(DiagnosticsLog::WARNING) - before, c.firstDay > 0 ? 1 : 0) << console.str();
  }
}

// Over many steps with changing runoff and an abstraction from the store the reservoir's balance closes:
// inflow = change of storage + outflow + abstraction, step by step in memory and in its table.
TEST(Reservoirs, WaterBalanceOverManySteps) {
  Basin b;
  abflussmodellklasse& m = b.Start(
      Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(2, 2, 3000, 6) + "\n" +
              "   AL 1 (mode = extern abstr.txt Qmin = 0.2 f = 0.3 Qmax = 0.5 mm)\n" + Reservoir(", dTmin = 600")) +
      kRules);
  ASSERT_EQ(b.error, 0) << b.Console();
  routingclass& d = *m.Description(1);
  SP_class& sp = d.Reservoir(1);
  double in = 0, out = 0, abstracted = 0;
  const double v0 = sp.content[0];
  double before = v0;
  for (int t = 1; t <= 120; ++t) {
    b.Runoff(3.0 * (1 + std::sin(t * 0.3)), 1.5 * (1 + std::cos(t * 0.2)), 0);
    m.RunStep(t % 24, 1 + t / 24, 3, 2001);
    const auto& x = sp.balance;
    EXPECT_NEAR(sp.content[0] - before, x[kResInM3] - x[kResOutM3] - x[kResAbstrM3] - x[kResIrrigM3], 1e-6) << t;
    EXPECT_GE(sp.content[0], 0);
    EXPECT_NEAR(x[kResAbstrM3], 3600 * Cms(d.GetAbstractedTotal(), 15), 1e-6);
    before = sp.content[0];
    in += x[kResInM3];
    out += x[kResOutM3];
    abstracted += x[kResAbstrM3];
  }
  EXPECT_GT(abstracted, 0);
  EXPECT_GT(out, 0);
  EXPECT_NEAR(in, sp.content[0] - v0 + out + abstracted, 1e-5 * in);
  m.FlushStatistics();
  const auto rows = TableRows(b.dir.file("res1.txt"));
  ASSERT_EQ(rows.size(), 120u);
  double prev = v0;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 34u);
    // V, Qin, Qout, Irrig and Abstr in m³ (printed with six digits).
    EXPECT_NEAR(r[6] - prev, r[7] - r[10] - r[13] - r[28], 1e-4 * (r[7] + r[10] + 1));
    prev = r[6];
  }
  const auto abstr = TableRows(b.dir.file("abstr.txt"));
  ASSERT_EQ(abstr.size(), 120u);
}

// The end of the routing model writes the rows that its reservoir and abstraction tables still buffer,
// also for a run that ended without completing (no flush before); a table that can no longer be written
// (its folder gone) ends with the write error after the other tables have been written.
TEST(Reservoirs, EndOfRunWritesBufferedTableRows) {
  const std::string routing =
      "TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = extern abstr.txt Qmin = 0 f = 0.5 Qmax = 1 mm)\n"
      "   SP 1 (file = out/res1.txt V0 = 20000, C0 = 0 0 0 0 0 0 0 0 0)\n"
      "TG 2 (AE = 9, AF = 1)\n   SP 2 (file = res2.txt V0 = 20000, C0 = 0 0 0 0 0 0 0 0 0)\n";
  std::string rules2 = kRules;
  rules2.replace(rules2.find("reservoir_1"), 11, "reservoir_2");
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost);
    Basin b;
    std::filesystem::create_directory(b.dir.file("out"));
    abflussmodellklasse& m = b.Start(Control(Head() + routing) + kRules + rules2);
    ASSERT_EQ(b.error, 0) << b.Console();
    for (int t = 1; t <= 5; ++t) {
      b.Runoff(1.0 + t, 2.0, 0);
      m.RunStep(t, 1, 3, 2001);
    }
    m.SetInitFlag(0);  // the run did not complete
    if (lost) std::filesystem::remove_all(b.dir.file("out"));
    EXPECT_EQ(testutil::CodeOf([&] { m.DeleteModule(); }), lost ? 18 : 0);
    b.model.reset();
    if (lost)
      EXPECT_TRUE(Contains(b.Console(), "write error " + b.dir.file("out/res1.txt") + ": No such file or directory\n"))
          << b.Console();
    else
      EXPECT_EQ(TableRows(b.dir.file("out/res1.txt")).size(), 5u);
    EXPECT_EQ(TableRows(b.dir.file("res2.txt")).size(), 5u);
    EXPECT_EQ(TableRows(b.dir.file("abstr.txt")).size(), 5u);
  }
}

// An internal abstraction hands its water to the internal inflow with its number: what leaves one outlet
// arrives at the inflow as the same m³/s.
TEST(Abstractions, InternalAbstractionFeedsItsInflow) {
  Basin b;
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = intern Qmin = 0.5 f = 0.5 "
                                                    "Qmax = 100 mm)\nTG 3 (AE = 15, AF = 1)\n   ZL 1 (mode = intern " +
                                           Channel(0.01, 0.01, 1, 5).substr(1) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  for (int t = 1; t <= 5; ++t) {
    b.Runoff(4.0 + t, 0, 0);
    m.RunStep(t, 1, 3, 2001);
    const double x = (4.0 + t - 0.5) * 0.5;  // mm over subbasin 1
    EXPECT_NEAR(m.StepDischarge()[0][1], 4.0 + t - x, 1e-12);
    // Column n + 1 holds the inflow in mm over the inflow element's 5 km².
    EXPECT_NEAR(Cms(m.StepDischarge()[0][4], 5), Cms(x, 6), 1e-12 * Cms(x, 6)) << t;
  }
}

// Connection checks and bad abstractions or reservoirs end the run with their message and code.
TEST(Abstractions, BadConnectionsAndElementsAreRefused) {
  const std::string zl = "   ZL 1 (mode = intern " + Channel(0.01, 0.01, 1, 5).substr(1) + "\n";
  const std::string al = "   AL 1 (mode = intern Qmin = 0 f = 0.5 Qmax = 1 mm)\n";
  const std::string prefix = "\n ---> Error in connecting internal abstractions with internal inflows:\n";
  struct Case {
    std::string routing;
    int code;
    std::string message;
    bool atNetwork;
  } cases[] = {
      {"TG 1 (AE = 6, AF = 1)\n" + al + "TG 2 (AE = 9, AF = 1)\n" + al + "TG 3 (AE = 15, AF = 1)\n" + zl, 300,
       prefix + "in routing description 2 for TG 2:\nInflow 1 is already connected to an internal abstraction.\n"
                "Each abstaction (AL-element) must be conencted to exactly one internal inflow(ZL-element)\n",
       true},
      {"TG 3 (AE = 15, AF = 1)\n" + zl + al, 301,
       prefix + "Abstraction AL 1 from routing description 1 and inflow ZL 1 are both defined for the same "
                "routing-subbasin TG 3.\nthis is not allowed\n",
       true},
      {"TG 3 (AE = 15, AF = 1)\n" + zl, 302,
       prefix + "in routing description 1 for TG 3:\nInternal Inflow ZL 1 has no conenction to an internal "
                "abstraction.\nthis is not allowed\n",
       true},
      {"TG 1 (AE = 6, AF = 1)\n" + al, 303,
       prefix + "in routing description 1 for TG 1:\nInternal abstraction AL 1 is not connected to any internal "
                "inflow.\n",
       true},
      {"TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = Intern)\n", 44,
       "the modus \"Intern\" is not supported for abstraction 1\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = extern_with_rule out.txt)\n", 34,
       "section [abstraction_rule_abstraction_1] not found in control file\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (V0 = 1, C0 = 0 0 0 0 0 0 0 0 0)\n", 35,
       "for reservoir 1: no \"file =\" found!\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt C0 = 0 0 0 0 0 0 0 0 0)\n", 35,
       "for reservoir 1: no \"V0 =\" found!\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = 1, C0 = 0 0)\n", 35,
       "for reservoir 1: no \"C0 =\" found!\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = 1, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 0)\n", 35,
       "for reservoir 1: \"dTmin =\" value 0 out of range (0..inf)\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = 1, C0 = 0 0 0 0 0 0 0 0 0)\n", 34,
       "section [abstraction_rule_reservoir_1] not found in control file\n", false},
      // Values out of their range: an abstraction takes a share of the flow, a store holds water.
      {"TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = extern out.txt Qmin = 0.002, f = 1.5, Qmax = 0.01 m3/s)\n", 38,
       "error in the routing description of subbasin 1: the fraction of abstraction 1: value 1.5 out of range [0..1]\n",
       false},
      {"TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = extern out.txt Qmin = -1, f = 0.2, Qmax = 0.01 m3/s)\n", 38,
       "error in the routing description of subbasin 1: the minimum flow of abstraction 1: value -1 out of range "
       "[0..inf)\n",
       false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = -5, C0 = 0 0 0 0 0 0 0 0 0)\n", 35,
       "for reservoir 1: \"V0 =\" value -5 out of range [0..1e+14]\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = 1e999, C0 = 0 0 0 0 0 0 0 0 0)\n", 35,
       "for reservoir 1: \"V0 =\" value inf out of range [0..1e+14]\n", false},
      // More than the largest lakes of the world hold.
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = 1e300, C0 = 0 0 0 0 0 0 0 0 0)\n", 35,
       "for reservoir 1: \"V0 =\" value 1e+300 out of range [0..1e+14]\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = r.txt V0 = 1, C0 = 0 nan 0 0 0 0 0 0 0)\n", 35,
       "for reservoir 1: \"C0 =\" value nan out of range (-inf..inf)\n", false},
      {"TG 1 (AE = 6, AF = 1)\n   SP 1 (file = nodir/r.txt V0 = 1, C0 = 0 0 0 0 0 0 0 0 0)\n", 37,
       "/nodir/r.txt for reservoir 1 (No such file or directory)\n", false},
  };
  for (const Case& c : cases) {
    Basin b;
    b.Build(Control(Head() + c.routing));
    if (c.atNetwork) {
      ASSERT_EQ(b.error, 0) << c.routing << b.Console();
      b.model->SetQg(b.qg.get());
      EXPECT_EQ(testutil::CodeOf([&] { b.model->InitNetwork(); }), c.code) << c.routing;
    } else {
      EXPECT_EQ(b.error, c.code) << c.routing << b.Console();
    }
    EXPECT_TRUE(Contains(b.Console(), c.message)) << c.routing << "\n" << b.Console();
  }
}

namespace {

// A tributary through two sub-interval steps, a constant inflow, an abstraction from a reservoir at the
// outlet: everything that carries state from step to step.
std::string StatefulNetwork() {
  return Control(Head("5 5 4 2") + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.5, 1, 3000, 6, 0.5) + "\n" +
                 "   ZL 1 (mode = constant Q = 0.4 " + Channel(1, 1, 4000, 2).substr(1) + "\n" +
                 "   AL 1 (mode = extern abstr.txt Qmin = 0.2 f = 0.3 Qmax = 0.5 mm)\n" + Reservoir(", dTmin = 900")) +
         kRules;
}

// The state file a network writes after `steps` steps of the runoff above.
std::string StateAfter(const std::string& control, int steps, tracer_info_table* tracers = nullptr, int count = 1) {
  Basin b(tracers ? count : 0);
  abflussmodellklasse& m = b.Start(control, tracers ? count : 0, tracers);
  EXPECT_EQ(b.error, 0) << b.Console();
  for (int t = 1; t <= steps; ++t) {
    b.Runoff(RunoffAt(t), 1 + RunoffAt(t + 1), 3 * RunoffAt(t + 2));
    m.RunStep(t, 1, 3, 2001);
  }
  m.DeleteModule();
  b.model.reset();
  return testutil::ReadFile(b.dir.file("storage.ftz"));
}

}  // namespace

// Outlet 2 with tributary 1 and an internal inflow through its own channel, outlet 3 with tributary 2 and
// the internal abstraction that feeds the inflow: the inflow's description is routed before its source,
// so the inflow takes what the abstraction delivered in the step before. One tracer.
std::string InternalInflowNetwork() {
  return Control(Head("1 1000 20 2") + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.5, 1, 3000, 6, 0.5) + "\n" +
                 "   ZL 1 (mode = intern " + Channel(1, 2, 400, 2, 0.5).substr(1) + "\n" +
                 "TG 3 (AE = 30, AF = 1)\n   OL 2 " + Channel(2, 1, 2000, 15, 0.5) + "\n" +
                 "   AL 1 (mode = intern Qmin = 0.01 f = 0.4 Qmax = 3 mm)\n");
}

// A run continued from the state file that an earlier run wrote goes on exactly as the run that never
// stopped: the channel registers, the storages, the fill positions, the reservoir's store, the inflow
// that an internal inflow keeps and the balance of displaced water with its tracers come back bit for bit.
TEST(RoutingState, WrittenThenReadContinuesBitForBit) {
  constexpr int kSteps = 24, kStop = 8;
  std::vector<TracerInfo> tracerTable(2);
  tracerTable[1].name = "cl_";
  struct Case {
    std::string name, control;
    int tracers;
  } cases[] = {{"reservoir", StatefulNetwork(), 0}, {"internal inflow", InternalInflowNetwork(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runoff = [&](Basin& b, int t) {
      b.Runoff(RunoffAt(t), 0.05 + RunoffAt(t + 1), 0.5 + RunoffAt(t + 2));
      if (c.tracers) b.qg.rows[1][3] = 50;  // only subbasin 3 carries the tracer
    };
    auto start = [&](Basin& b) -> abflussmodellklasse& {
      return b.Start(c.control, c.tracers, c.tracers ? tracerTable.data() : nullptr);
    };
    // Every column and row of the step discharge after each step, and the reservoir's store.
    std::vector<std::vector<double>> continuous;
    int displacedSeen = 0;
    auto record = [&](abflussmodellklasse& m) {
      std::vector<double> v;
      for (int r = 0; r <= c.tracers; ++r)
        for (int i = 1; i <= 4; ++i) v.push_back(m.StepDischarge()[r][i]);
      if (m.Description(1)->ReservoirCount() > 0) v.push_back(m.Description(1)->Reservoir(1).content[0]);
      // The balance of the water a changing delay displaced, with its tracers.
      for (int k = 1; k <= m.DescriptionCount(); ++k)
        for (int e = 1; e <= m.Description(k)->ElementCount(); ++e) {
          const WqTable& w = m.Description(k)->Element(e).table;
          for (int r = 0; r <= c.tracers; ++r)
            for (int P = 1; P <= w.SubchannelCount(); ++P) {
              v.push_back(w.displaced[size_t(r)][size_t(P)]);
              displacedSeen += w.displaced[size_t(r)][size_t(P)] != 0;
            }
        }
      return v;
    };
    {
      Basin a(c.tracers);
      abflussmodellklasse& m = start(a);
      ASSERT_EQ(a.error, 0) << a.Console();
      // Water stays in the register for more than a step.
      ASSERT_GE(m.Description(1)->Element(1).table.delta[1], 2);
      for (int t = 1; t <= kSteps; ++t) {
        runoff(a, t);
        m.RunStep(t, 1, 3, 2001);
        continuous.push_back(record(m));
        if (c.tracers) {
          // The delivered water keeps its concentration until the inflow takes it at the next step.
          EXPECT_GT(m.StepDischarge()[0][4], 0) << t;
          EXPECT_EQ(m.StepDischarge()[1][4], m.StepDischarge()[1][3]) << t;
          EXPECT_GT(m.StepDischarge()[1][3], 0) << t;
          if (t > 1) {
            EXPECT_GT(m.StepDischarge()[1][2], 0) << t << " " << m.StepDischarge()[0][4];  // by the inflow alone
          }
        }
      }
    }
    std::string state;
    {
      Basin b(c.tracers);
      abflussmodellklasse& m = start(b);
      ASSERT_EQ(b.error, 0) << b.Console();
      m.ReadStorageFile("storage.ftz", 0);  // read mode 0: the name is kept for writing only
      for (int t = 1; t <= kStop; ++t) {
        runoff(b, t);
        m.RunStep(t, 1, 3, 2001);
      }
      m.DeleteModule();
      b.model.reset();
      state = testutil::ReadFile(b.dir.file("storage.ftz"));
    }
    ASSERT_TRUE(Contains(state, " (number of reservoirs)\n")) << state;
    Basin d(c.tracers);
    testutil::WriteFile(d.dir.file("storage.ftz"), state);
    abflussmodellklasse& m = d.Build(c.control, 1, c.tracers, c.tracers ? tracerTable.data() : nullptr);
    ASSERT_EQ(d.error, 0) << d.Console();
    m.SetQg(d.qg.get());
    m.InitLakeModel(false);
    m.InitNetwork();
    EXPECT_FALSE(Contains(d.Console(), "routing the initialization discharges"));
    m.ReadStorageFile("storage.ftz", 1);
    m.SetInitFlag(1);
    for (int t = kStop + 1; t <= kSteps; ++t) {
      runoff(d, t);
      m.RunStep(t, 1, 3, 2001);
      const std::vector<double> v = record(m);
      for (size_t k = 0; k < v.size(); ++k) EXPECT_EQ(v[k], continuous[size_t(t - 1)][k]) << t << " " << k;
    }
    // The channels still carry water of the steps before the stop: the registers matter.
    EXPECT_NE(continuous[kStop + 2][1], continuous[kStop + 5][1]);
    if (c.tracers) {
      EXPECT_GT(displacedSeen, 0);  // the delays changed while water was in the register
    }
  }
}

// State files of the earlier layouts are read. Written before the flood plain's part of the storage
// outflows and the kept inflow of an internal inflow were stored: the flood plain part follows from the
// flood share of the step before, the inflow keeps the value of the set-up. Written before the balance of
// displaced water: the balance starts at 0.
TEST(RoutingState, FilesOfEarlierLayoutsAreRead) {
  const std::string state = StateAfter(InternalInflowNetwork(), 6);
  const std::regex flood(
      R"((\S+ \d+)( \S+)+ \((wqtab\[local tributary \d+\]\.qvzuq\[subchannel \d+\]), fill position, .*\))");
  const std::regex kept(R"((\d+ \d+) \S+ \(tracer/flow index and external inflow, inflow kept between steps\))");
  std::string old = std::regex_replace(state, flood, "$1 ($3)");
  old = std::regex_replace(old, kept, "$1 (tracer/flow index and external inflow)");
  ASSERT_NE(old, state);
  ASSERT_FALSE(Contains(old, "fill position")) << old;
  ASSERT_FALSE(Contains(old, "kept")) << old;
  Basin c;
  testutil::WriteFile(c.dir.file("storage.ftz"), old);
  abflussmodellklasse& m = c.Build(InternalInflowNetwork(), 1);
  ASSERT_EQ(c.error, 0) << c.Console();
  m.SetQg(c.qg.get());
  m.InitNetwork();
  const double inflow = m.StepDischarge()[0][4];
  m.ReadStorageFile("storage.ftz", 1);
  EXPECT_EQ(m.StepDischarge()[0][4], inflow);
  int split = 0;
  for (int k = 1; k <= 2; ++k)
    for (int e = 1; e <= m.Description(k)->ElementCount(); ++e) {
      const WqTable& w = m.Description(k)->Element(e).table;
      for (int P = 1; P <= w.SubchannelCount(); ++P)
        for (int s = 1; s <= m.SubIntervals(); ++s) {
          EXPECT_EQ(w.QausFlood[P][s], w.qvzuq[P] * w.Qaus[P][s]);
          split += w.QausFlood[P][s] > 0;
        }
    }
  EXPECT_GT(split, 0);  // flood plains carried water when the file was written

  // A file written before the balance of displaced water was stored keeps its flood plain parts; the
  // balance starts at 0, as in a run from the set-up. (The file with the balance gets one of 7.5 to show it.)
  const std::regex displaced(R"( \S+ (\(wqtab[^\n]*), displaced water and tracers\[0\.\.0\]\))");
  const std::string withBalance = std::regex_replace(state, displaced, " 7.5 $1, displaced water and tracers[0..0])");
  const std::string withoutBalance = std::regex_replace(state, displaced, " $1)");
  ASSERT_FALSE(Contains(withoutBalance, "displaced")) << withoutBalance;
  // Each basin works in its own directory, so the files are read one after the other.
  std::vector<std::vector<double>> floodParts[2];
  for (int older = 0; older <= 1; ++older) {
    Basin b;
    testutil::WriteFile(b.dir.file("storage.ftz"), older ? withoutBalance : withBalance);
    abflussmodellklasse& x = b.Build(InternalInflowNetwork(), 1);
    ASSERT_EQ(b.error, 0) << b.Console();
    x.SetQg(b.qg.get());
    x.InitNetwork();
    x.ReadStorageFile("storage.ftz", 1);
    for (int k = 1; k <= 2; ++k)
      for (int e = 1; e <= x.Description(k)->ElementCount(); ++e) {
        const WqTable& w = x.Description(k)->Element(e).table;
        for (int P = 1; P <= w.SubchannelCount(); ++P) {
          floodParts[older].push_back(w.QausFlood[size_t(P)]);
          EXPECT_EQ(w.displaced[0][size_t(P)], older ? 0.0 : 7.5);
        }
      }
  }
  EXPECT_FALSE(floodParts[0].empty());
  EXPECT_EQ(floodParts[0], floodParts[1]);
}

// The state block is written and read by one walk over its parts: a file read back and written again is
// the same file to the byte, with tributaries joined by "&", a kept internal inflow with its tracer rows,
// a constant inflow, a reservoir and the records of the river exchange table.
TEST(RoutingState, ReadBackAndWrittenAgainIsTheSameFile) {
  std::vector<TracerInfo> tracerTable(2);
  tracerTable[1].name = "cl_";
  const std::string joined = Control(Head("1 1000 20 2") + "TG 3 (AE = 30, AF = 1)\n   SUMTRIB 1&2 " +
                                     Channel(0.5, 1, 3000, 15, 0.5) + "\n");
  struct Case {
    std::string name, control;
    int tracers;
  } cases[] = {{"joined tributaries", joined, 0},
               {"internal inflow", InternalInflowNetwork(), 1},
               {"reservoir", StatefulNetwork(), 0}};
  for (const Case& c : cases) {
    // The river records outlive the models, which write them into the state file at their end.
    std::vector<RiverExchangeRecord> rivers(4, RiverExchangeRecord{});
    auto start = [&](Basin& b, int readMode) -> abflussmodellklasse& {
      abflussmodellklasse& m =
          b.Build(c.control, readMode, c.tracers, c.tracers ? tracerTable.data() : nullptr);
      EXPECT_EQ(b.error, 0) << c.name << b.Console();
      m.SetQg(b.qg.get());
      m.InitLakeModel(false);
      m.InitNetwork();
      m.SetRiverExchangeTable(rivers.data());
      m.SetInitFlag(1);
      return m;
    };
    std::string state;
    {
      Basin a(c.tracers);
      abflussmodellklasse& m = start(a, 0);
      m.ReadStorageFile("storage.ftz", 0);
      for (int t = 1; t <= 6; ++t) {
        a.Runoff(RunoffAt(t), 1 + RunoffAt(t + 1), 3 * RunoffAt(t + 2));
        if (c.tracers) a.qg.rows[1][1] = a.qg.rows[1][3] = 0.5 * t;
        m.RunStep(t, 1, 3, 2001);
      }
      m.DeleteModule();
      a.model.reset();
      state = testutil::ReadFile(a.dir.file("storage.ftz"));
    }
    ASSERT_TRUE(Contains(state, "(riverflow_table[")) << c.name << state;
    Basin b(c.tracers);
    testutil::WriteFile(b.dir.file("storage.ftz"), state);
    abflussmodellklasse& m = start(b, 1);
    m.ReadStorageFile("storage.ftz", 1);
    m.DeleteModule();
    b.model.reset();
    EXPECT_EQ(testutil::ReadFile(b.dir.file("storage.ftz")), state) << c.name;
  }
}

// What a reservoir owes irrigation and abstractions (a lake whose water the soil took as well) stands
// behind its content in the state file, is read back and written again the same; a debt that is no
// volume of 0 or more ends the run.
TEST(RoutingState, AReservoirsDebtIsCarried) {
  const std::string state = StateAfter(StatefulNetwork(), 4);
  const size_t at = state.find(" (reservoir 1)\n");
  ASSERT_NE(at, std::string::npos) << state;
  auto owing = [&](const std::string& debt) {
    std::string text = state;
    text.replace(at, 15, debt + "  (reservoir 1, then what it owes irrigation and abstractions, m3)\n");
    return text;
  };
  struct Case {
    std::string debt;
    int code;
    double irrigation, abstraction;
  } cases[] = {{"2.5 0.25", 0, 2.5, 0.25}, {"0 0.125", 0, 0, 0.125}, {"-1 0", 71, 0, 0}, {"2 nan", 71, 0, 0},
               {"1e400 0", 71, 0, 0}, {"3", 71, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debt);
    Basin b;
    testutil::WriteFile(b.dir.file("storage.ftz"), owing(c.debt));
    abflussmodellklasse& m = b.Build(StatefulNetwork(), 1);
    ASSERT_EQ(b.error, 0) << b.Console();
    m.SetQg(b.qg.get());
    m.InitNetwork();
    EXPECT_EQ(testutil::CodeOf([&] { m.ReadStorageFile("storage.ftz", 1); }), c.code) << b.Console();
    if (c.code != 0) {
      EXPECT_TRUE(Contains(b.Console(), "error reading ")) << b.Console();
      continue;
    }
    const SP_class& sp = m.Description(1)->Reservoir(1);
    EXPECT_EQ(sp.owedIrrigation, c.irrigation);
    EXPECT_EQ(sp.owedAbstraction, c.abstraction);
    m.SetInitFlag(1);
    m.DeleteModule();
    b.model.reset();
    EXPECT_EQ(testutil::ReadFile(b.dir.file("storage.ftz")), owing(c.debt));
  }
  // With a tracer the debt to irrigation comes with the concentration irrigation received that water at; a
  // state written without it owes water at the reservoir's concentration. Then, where the lake owes tracer
  // beyond that water (or keeps some without water), that tracer, with or without a water debt.
  std::vector<TracerInfo> tracerTable(2);
  tracerTable[1].name = "cl_";
  const std::string traced = StateAfter(StatefulNetwork(), 4, tracerTable.data());
  const size_t tracedAt = traced.find(" (reservoir 1)\n");
  ASSERT_NE(tracedAt, std::string::npos) << traced;
  auto tracedOwing = [&](const std::string& debt) {
    std::string text = traced;
    text.replace(tracedAt, 15,
                 debt + "  (reservoir 1, then what it owes irrigation and abstractions, m3, and the tracers of what it "
                        "owes irrigation)\n");
    return text;
  };
  struct TracedCase {
    std::string debt;
    bool concGiven;
    double tracer;
  } tracedCases[] = {{"2.5 0.25 7", true, 0}, {"2.5 0.25", false, 0}, {"2.5 0.25 7 3.5", true, 3.5},
                     {"0 0 0 -1.5", true, -1.5}};
  for (const TracedCase& c : tracedCases) {
    SCOPED_TRACE(c.debt);
    Basin b(1);
    testutil::WriteFile(b.dir.file("storage.ftz"), tracedOwing(c.debt));
    abflussmodellklasse& m = b.Build(StatefulNetwork(), 1, 1, tracerTable.data());
    ASSERT_EQ(b.error, 0) << b.Console();
    m.SetQg(b.qg.get());
    m.InitNetwork();
    EXPECT_EQ(testutil::CodeOf([&] { m.ReadStorageFile("storage.ftz", 1); }), 0) << b.Console();
    const SP_class& sp = m.Description(1)->Reservoir(1);
    const double owedConc = c.concGiven ? sp.owedIrrigationConc[1] : sp.content[1];
    EXPECT_EQ(sp.owedIrrigationConc[1], owedConc);
    EXPECT_EQ(sp.owedTracer[1], c.tracer);
    m.SetInitFlag(1);
    m.DeleteModule();
    b.model.reset();
    std::string debt = c.debt;
    if (!c.concGiven) {
      char conc[40];
      std::snprintf(conc, sizeof conc, " %.17lg", owedConc);
      debt += conc;
    }
    EXPECT_EQ(testutil::ReadFile(b.dir.file("storage.ftz")), tracedOwing(debt));
  }
  // A tracer debt of a second tracer missing is no debt of the file's layout.
  std::vector<TracerInfo> twoTracers(3);
  twoTracers[1].name = "cl_";
  twoTracers[2].name = "no3";
  const std::string two = StateAfter(StatefulNetwork(), 4, twoTracers.data(), 2);
  const size_t twoAt = two.find(" (reservoir 1)\n");
  ASSERT_NE(twoAt, std::string::npos) << two;
  std::string broken = two;
  broken.replace(twoAt, 15, " 1 0 7 8 2.5 (reservoir 1)\n");
  Basin b(2);
  testutil::WriteFile(b.dir.file("storage.ftz"), broken);
  abflussmodellklasse& m = b.Build(StatefulNetwork(), 1, 2, twoTracers.data());
  ASSERT_EQ(b.error, 0) << b.Console();
  m.SetQg(b.qg.get());
  m.InitNetwork();
  EXPECT_EQ(testutil::CodeOf([&] { m.ReadStorageFile("storage.ftz", 1); }), 71) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "error reading the debt of a reservoir")) << b.Console();
}

// A reservoir whose stored volume is below 0 would release negative outflow.
TEST(RoutingState, AReservoirBelowZeroIsRefused) {
  std::string state = StateAfter(StatefulNetwork(), 4);
  const size_t at = state.find(" (reservoir 1)\n");
  ASSERT_NE(at, std::string::npos) << state;
  const size_t start = state.rfind('\n', at) + 1;
  state.replace(start, state.find(' ', start) - start, "-500");
  Basin b;
  testutil::WriteFile(b.dir.file("storage.ftz"), state);
  abflussmodellklasse& m = b.Build(StatefulNetwork(), 1);
  ASSERT_EQ(b.error, 0) << b.Console();
  m.SetQg(b.qg.get());
  m.InitNetwork();
  EXPECT_EQ(testutil::CodeOf([&] { m.ReadStorageFile("storage.ftz", 1); }), 71);
  EXPECT_TRUE(Contains(b.Console(), "in file storage.ftz (position ")) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "): value -500 out of range [-1e-06..inf)\n")) << b.Console();
}

// A state file that does not fit the descriptions ends the run with its message.
TEST(RoutingState, MismatchingStateIsRefused) {
  struct Case {
    std::string file;  // null text: no file
    int code;
    std::string message;
  } cases[] = {
      {"", 64, "error opening storage content file storage.ftz (No such file or directory)\n"},
      {"[unsatzon_model]\n1 2 3\n[routing_model]", 71,
       "error looking for the section routing_model in storage.ftz\n"},
      {"[routing_model]\n3 (routing subbasin with tributaries 1\n", 71,
       "error reading subbasin code in file storage.ftz (position 1)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n1 1 (tracer/flow index and tributary subbasin)\n", 71,
       "error reading tracer code in file storage.ftz (position 2)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n0 3 (tracer/flow index and tributary subbasin)\n", 71,
       "error reading tributary index in file storage.ftz (position 2)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n0 1 (tracer/flow index and tributary subbasin)\n1 x\n",
       71, "error reading the values behind a code in file storage.ftz (position 2)\n"},
      // Numbers that are none, and water below 0.
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n0 1 (tracer/flow index and tributary subbasin)\nnan\n",
       71, "error reading the values behind a code in file storage.ftz (position 2): value nan out of range [-1e-06..inf)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n0 1 (tracer/flow index and tributary subbasin)\n"
       "1 1e999\n",
       71, "error reading the values behind a code in file storage.ftz (position 2): value inf out of range [-1e-06..inf)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n0 1 (tracer/flow index and tributary subbasin)\n-500\n",
       71, "error reading the values behind a code in file storage.ftz (position 2): value -500 out of range [-1e-06..inf)\n"},
      // Numbers beyond int32 are refused as a word is, also where they would wrap to the expected value.
      {"[routing_model]\n99999999999 (routing subbasin with tributaries 1\n", 71,
       "error reading subbasin code in file storage.ftz (position 1)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n"
       "4294967296 1 (tracer/flow index and tributary subbasin)\n",
       71, "error reading tracer code in file storage.ftz (position 2)\n"},
      {"[routing_model]\n2 (routing subbasin with tributaries 1\n"
       "0 4294967297 (tracer/flow index and tributary subbasin)\n",
       71, "error reading tributary index in file storage.ftz (position 2)\n"},
  };
  for (const Case& k : cases) {
    Basin b;
    if (!k.file.empty()) testutil::WriteFile(b.dir.file("storage.ftz"), k.file);
    abflussmodellklasse& m = b.Build(StatefulNetwork(), 1);
    ASSERT_EQ(b.error, 0) << b.Console();
    m.SetQg(b.qg.get());
    m.InitNetwork();
    EXPECT_EQ(testutil::CodeOf([&] { m.ReadStorageFile("storage.ftz", 1); }), k.code) << k.file;
    const std::string console = b.Console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), k.message.size())), k.message) << console;
  }
}

// An abstraction by rule from the reservoir's store: the reservoir gives 0.5 m³/s to the internal inflow
// with its number and its store falls by that volume and its rule outflow.
TEST(Reservoirs, RuleAbstractionFromTheStoreFeedsItsInflow) {
  Basin b;
  abflussmodellklasse& m = b.Start(
      Control(Head() + "TG 1 (AE = 6, AF = 1)\n   AL 1 (mode = intern_with_rule_from_reservoir)\n" +
              Reservoir(", dTmin = 3600") + "TG 3 (AE = 15, AF = 1)\n   ZL 1 (mode = intern " +
              Channel(0.01, 0.01, 1, 5).substr(1) + "\n") +
      kRules + "[abstraction_rule_abstraction_1]\n2\n0 0.5\n100000 0.5\n\n");
  ASSERT_EQ(b.error, 0) << b.Console();
  SP_class& sp = m.Description(1)->Reservoir(1);
  double V = 20000;
  for (int t = 1; t <= 4; ++t) {
    m.RunStep(t, 1, 3, 2001);
    const double q = RuleOutflow(V);  // evaluated on the store before the abstraction
    V = V - 1800 - q * 3600;
    EXPECT_NEAR(sp.content[0], V, 1e-7) << t;
    EXPECT_NEAR(sp.balance[kResAbstrM3], 1800, 1e-9);
    EXPECT_NEAR(m.Description(1)->Abstraction(1).values[0], 0.5, 1e-12);
    EXPECT_NEAR(Cms(m.StepDischarge()[0][4], 5), 0.5, 1e-8);  // the inflow column, back in m³/s
  }
}

// The table of a reservoir or an abstraction of a run that stops in a step ends on the last whole step, also
// when the row of that step filled the buffer (it makes room when the next row comes).
TEST(ElementOutputTable, FullBufferKeepsTheRowOfAStepAStopEnds) {
  for (const size_t capacity : {1u, 2u, 3u})
    for (int stop = 1; stop <= 4; ++stop) {
      SCOPED_TRACE(testing::Message() << capacity << " rows, stop in step " << stop);
      testutil::ScratchDir dir;
      std::ostringstream console;
      DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
      ElementOutput table;
      table.path = dir.file("reservoir.txt");
      table.Allocate(capacity, 1);
      std::string expected;
      for (int s = 1; s <= stop; ++s) {
        const double value = s;
        table.Add(&log, 2001, 1, s, 0, &value);
        if (s == stop) break;
        output::StepFinished();
        expected += "2001\t 1\t " + std::to_string(s) + "\t 0\t" + std::to_string(s) + "\n";
      }
      output::SetAbandoned(true);
      table.Flush(&log);
      output::SetAbandoned(false);
      table.Flush(&log);
      EXPECT_EQ(std::filesystem::exists(table.path) ? testutil::ReadFile(table.path) : "", expected);
    }
}

// Each reservoir of a description reads its own keys: one without "dTmin" keeps the default of 60 s though
// the reservoir behind it names one, and one without "V0" is refused, not given the next one's values.
TEST(Reservoirs, EachReservoirReadsItsOwnKeys) {
  const std::string rules = kRules + "[abstraction_rule_reservoir_2]\n3 single column\n0 0\n10000 1\n100000 2\n\n";
  Basin b;
  const std::string second = "   SP 2 (file = res2.txt V0 = 500, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)\n";
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 9, AF = 1)\n" + Reservoir() + second) + rules);
  ASSERT_EQ(b.error, 0) << b.Console();
  EXPECT_DOUBLE_EQ(m.Description(1)->Reservoir(1).dTmin, 60);
  EXPECT_DOUBLE_EQ(m.Description(1)->Reservoir(2).dTmin, 600);
  EXPECT_DOUBLE_EQ(m.Description(1)->Reservoir(2).content[0], 500);
  Basin c;
  c.Build(Control(Head() + "TG 2 (AE = 9, AF = 1)\n   SP 1 (file = res1.txt C0 = 0 0 0 0 0 0 0 0 0)\n" +
                  "   SP 2 (file = res2.txt V0 = 500, C0 = 0 0 0 0 0 0 0 0 0)\n") +
          rules);
  EXPECT_EQ(c.error, 35) << c.Console();
  EXPECT_TRUE(Contains(c.Console(), "for reservoir 1: no \"V0 =\" found!\n")) << c.Console();
}

// A key given more than once in an element counts with its last value, as in the other blocks of keys
// (the first one counted, and the second was said to be a key no reader takes), and one WARNING says so:
// the run equals the run given the last value alone, step by step, table and state alike.
TEST(RoutingSection, AKeyGivenTwiceCountsWithItsLastValue) {
  const std::string outlet = "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.5, 1, 3000, 6, 0.5) + "\n";
  const std::string reservoir = "   SP 1 (file = res1.txt V0 = 20000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 900)\n";
  struct Run {
    std::string console, table, state;
    bool firstFile = false;  // a table under the name given first
  };
  auto run = [&](const std::string& routing) {
    Basin b;
    abflussmodellklasse& m = b.Start(Control(Head("5 5 4 2") + routing) + kRules);
    EXPECT_EQ(b.error, 0) << b.Console();
    if (b.error != 0) return Run{};
    for (int t = 1; t <= 6; ++t) {
      b.Runoff(RunoffAt(t), 1 + RunoffAt(t + 1), 3 * RunoffAt(t + 2));
      m.RunStep(t, 1, 3, 2001);
    }
    m.DeleteModule();
    b.model.reset();
    return Run{b.Console(), testutil::ReadFile(b.dir.file("res1.txt")), testutil::ReadFile(b.dir.file("storage.ftz")),
               std::filesystem::exists(b.dir.file("res0.txt"))};
  };
  struct Case {
    std::string key, from, twice, alone;  // in the description: `from` given twice, and its last value alone
  } cases[] = {
      {"dTmin", "dTmin = 900", "dTmin = 600, dTmin = 1200", "dTmin = 1200"},
      {"dTmin", "dTmin = 900", "dTmin = 600, dTmin = 1800 dTmin=1200", "dTmin = 1200"},
      {"V0", "V0 = 20000,", "V0 = 20000, V0 = 5000,", "V0 = 5000,"},
      // after the keys that follow it
      {"V0", "dTmin = 900", "dTmin = 900, V0 = 5000", "dTmin = 900"},
      {"C0", "dTmin = 900", "dTmin = 900, C0 = 1 0 0 0 0 0 0 0 0", "dTmin = 900"},
      {"file", "file = res1.txt", "file = res0.txt file = res1.txt", "file = res1.txt"},
      {"AE", "AE = 6)", "AE = 6, AE = 9)", "AE = 9)"},
      {"AF", "AF = 1)", "AF = 1, AF = 2)", "AF = 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.twice);
    auto with = [&](const std::string& to) {
      std::string routing = outlet + reservoir;
      routing.replace(routing.find(c.from), c.from.size(), to);
      return routing;
    };
    const Run twice = run(with(c.twice));
    std::string aloneText = with(c.alone);
    // the cases of a key after the keys that follow it: the last value stands in its own place
    if (c.key == "V0" && c.from == "dTmin = 900") aloneText.replace(aloneText.find("V0 = 20000"), 10, "V0 = 5000");
    if (c.key == "C0") aloneText.replace(aloneText.find("C0 = 0"), 6, "C0 = 1");
    const Run alone = run(aloneText);
    EXPECT_EQ(twice.table, alone.table);
    EXPECT_EQ(twice.state, alone.state);
    const std::string warning = "WARNING: routing description 1 (TG 2) of [routing_model]: the key \"" + c.key +
                                "\" is given more than once: the last of its values counts, the others are passed "
                                "over\n";
    const size_t at = twice.console.find(warning);
    EXPECT_NE(at, std::string::npos) << twice.console;
    EXPECT_EQ(twice.console.find(warning, at + 1), std::string::npos) << twice.console;
    EXPECT_EQ(testutil::MarkedWarnings(twice.console), testutil::MarkedWarnings(alone.console) + 1) << twice.console;
    EXPECT_FALSE(twice.firstFile);
  }
}
