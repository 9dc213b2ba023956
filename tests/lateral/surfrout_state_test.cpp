#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lateral/surfrout.h"
#include "surfrout_fixture.h"
#include "framework/textformat.h"
#include "testutil.h"

using srtest::Basin;
using srtest::Logged;
using srtest::Model;
using srtest::OverlandSection;

namespace {

// A 3 x 3 subbasin drained by a river cell in the middle of the bottom row; the storage constants are set
// by the test, the unsaturated zone's baseflow is 0.25 mm.
struct Concentration {
  Basin b;
  std::vector<double> kd{0, 0}, ki{0, 0};
  std::vector<double> baseRow{0, 0.25};
  double* base[1] = {baseRow.data()};
  Model m;
  explicit Concentration(bool flowTimes = false, OverlandSection s = OverlandSection(), int substeps = 1)
      : b(3, 3, 10, s), m(Build(*this, flowTimes), substeps) {}
  static Basin& Build(Concentration& c, bool flowTimes) {
    c.b.River(3, 2);
    if (flowTimes) {
      double** ft = c.b.Add("flow_times", 1);
      for (int r = 1; r <= 3; ++r)
        for (int col = 1; col <= 3; ++col) ft[r][col] = r;  // zone = row
    }
    return c.b;
  }
  void Init() {
    ASSERT_EQ(m.error, 0) << b.console.str();
    int error = -1;
    m.m.InitTracers(error, 0, nullptr, b.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0) << b.console.str();
    m.m.SetKelsqd(kd.data());
    m.m.SetKelsqi(ki.data());
    m.m.SetQBb(base);
    m.m.SetInitFlag(1);
  }
  // One model step of `substeps` soil sub-steps in each of which the river cell gets `river` mm and every
  // cell `inter` mm of interflow.
  void Step(double river, double inter = 0, int substeps = 1) {
    m.m.BeginStep(12, 1, 6, 2000);
    for (int i = 0; i < substeps; ++i) {
      b.direct[3][2] = river;
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) b.inter[r][c] = inter;
      m.m.RunStep(12, 1, 6, 2000);
    }
    m.m.EndStep(12, 1, 6, 2000);
  }
};

}  // namespace

TEST(SurfaceRoutingConcentration, WithoutFlowTimesRunoffReachesTheStorageInTheSameStep) {
  Concentration c;
  c.Init();
  c.Step(9, 2);  // 9 mm delivered on one of 9 cells: 1 mm over the subbasin
  SubbasinFlowArray qg = c.m.m.GetQg();
  EXPECT_DOUBLE_EQ(c.m.m.qdOut[0][1], 1);
  EXPECT_DOUBLE_EQ(c.m.m.qiOut[0][1], 2);
  EXPECT_DOUBLE_EQ(qg[0][1], 1 + 2 + 0.25);
}

// With glaciers the snow model sets each subbasin's glacier runoff at every end of step; routing takes this
// model's runoff, which holds it once each step whatever the step before held (the arrays are formed anew).
TEST(SurfaceRoutingConcentration, TheGlacierRunoffOfTheStepJoinsTheTotalRunoffOnce) {
  Concentration c;
  c.Init();
  std::vector<double> glacier{0, 0.5};
  c.m.m.SetGlacierRunoff({std::span<const double>(glacier)});
  for (double g : {0.5, 0.5, 0.0, 1.5}) {
    glacier[1] = g;
    c.Step(9, 2);
    EXPECT_DOUBLE_EQ(c.m.m.GetQg()[0][1], 1 + 2 + 0.25 + g) << g;
    EXPECT_DOUBLE_EQ(c.m.m.qdOut[0][1], 1) << g;  // its own storages never hold the glaciers' water
  }
}

// Direct runoff and interflow are millimetres per soil sub-step: a model step hands routing the sum of its
// sub-steps, of both alike.
TEST(SurfaceRoutingConcentration, RoutingGetsTheRunoffOfEverySoilSubstep) {
  for (int substeps : {1, 4}) {
    Concentration c(false, OverlandSection(), substeps);
    c.Init();
    c.Step(9, 2, substeps);  // per sub-step 1 mm of direct runoff over the subbasin and 2 mm of interflow
    EXPECT_DOUBLE_EQ(c.m.m.qdOut[0][1], 1.0 * substeps) << substeps;
    EXPECT_DOUBLE_EQ(c.m.m.qiOut[0][1], 2.0 * substeps) << substeps;
    EXPECT_DOUBLE_EQ(c.m.m.GetQg()[0][1], 3.0 * substeps + 0.25) << substeps;
  }
}

TEST(SurfaceRoutingConcentration, LargeStorageConstantKeepsMostOfThePreviousOutflow) {
  Concentration c;
  c.kd[1] = 6000;  // minutes, against 60-minute steps
  c.Init();
  c.Step(9);
  const double a = std::exp(-60.0 / 6000);
  EXPECT_NEAR(c.m.m.qdOut[0][1], 1 - a, 1e-15);
  c.Step(0);
  EXPECT_NEAR(c.m.m.qdOut[0][1], (1 - a) * a, 1e-15);
}

TEST(SurfaceRoutingConcentration, RunoffOfZoneThreeArrivesTwoStepsLater) {
  Concentration c(true);
  c.Init();
  EXPECT_EQ(c.m.m.maxzeit[1], 3);
  c.Step(9);
  EXPECT_EQ(c.m.m.qdOut[0][1], 0);
  c.Step(0);
  EXPECT_EQ(c.m.m.qdOut[0][1], 0);
  c.Step(0);
  EXPECT_DOUBLE_EQ(c.m.m.qdOut[0][1], 1);
  c.Step(0);
  EXPECT_EQ(c.m.m.qdOut[0][1], 0);
}

// The runoff concentration holds water between the cells and the outlet: in the flow-time zones still on
// their way and in the two linear storages. What came in is what went out plus what is in transit, after
// every step, and the table "Runoff_in_Transit_Surface_Routing" carries it.
TEST(SurfaceRoutingConcentration, WaterInTransitClosesTheBalanceAndIsWritten) {
  for (int substeps : {1, 3}) {
    SCOPED_TRACE("soil sub-steps " + std::to_string(substeps));
    OverlandSection s;
    s.storageLine = "ss.sta 0 storage statistics\ntransit.sta 2001 statistics of the runoff in transit\n";
    Concentration c(true, s, substeps);
    c.kd[1] = 600;
    c.ki[1] = 900;
    c.Init();
    double in = 0, out = 0;
    for (int step = 0; step < 12; ++step) {
      const double river = step < 4 ? 9.0 * (step + 1) : 0, inter = step < 6 ? 0.5 : 0;
      c.Step(river, inter, substeps);
      in += substeps * (river / 9 + inter);  // mm over the subbasin
      out += c.m.m.qdOut[0][1] + c.m.m.qiOut[0][1];
      EXPECT_NEAR(in, out + c.m.m.transit[1], 1e-12 * in) << "step " << step;
    }
    EXPECT_GT(c.m.m.transit[1], 0.1);
    c.m.m.FlushStatistics();
    const std::string table = testutil::ReadFile(c.b.dir.file("transit.sta"));
    EXPECT_NE(table.find("Runoff_in_Transit_Surface_Routing"), std::string::npos) << table;
    char last[32];
    std::snprintf(last, sizeof last, "%.6f\n", c.m.m.transit[1]);
    EXPECT_EQ(table.substr(table.size() - std::strlen(last)), last) << table;
  }
}

TEST(SurfaceRoutingConcentration, FlowTimeGridWithoutFirstZoneIsRefused) {
  Basin b(2, 2);
  double** ft = b.Add("flow_times", 2);
  Model m(b);
  ASSERT_EQ(m.error, 0);
  int error = 0;
  m.m.InitTracers(error, 0, nullptr, b.statRegistry.data(), kStatRegistryCapacity);
  EXPECT_EQ(error, 61);
  EXPECT_TRUE(Logged(b, "FATAL: in flow-travel-time grid: the first time zone of subbasin 1 has no cells!"));
  (void)ft;
}

TEST(SurfaceRoutingState, BlockWrittenAndReadBackIsIdentical) {
  std::string first;
  Concentration c(true);
  c.kd[1] = 600;
  c.ki[1] = 900;
  c.Init();
  c.Step(9, 1.5);
  c.Step(3.3, 0.7);
  c.m.m.ReadStorageFile("state.ftz", 0);  // remembers the name, reads nothing
  c.m.m.WriteStorageFile(false);
  first = testutil::ReadFile(c.b.dir.file("state.ftz"));
  EXPECT_EQ(first.rfind("[SurfaceRoutingModel]\n1 (number of subasins)\n0 (number of tracers)\n0 (0=runoff, 1...9 = "
                        "tracers)\n1 3 (zone 1 and maxzeit)\n",
                        0),
            0u)
      << first;

  Concentration d(true);
  d.Init();
  d.m.m.ReadStorageFile(c.b.dir.file("state.ftz").c_str(), 1);
  EXPECT_NEAR(d.m.m.qdOut[0][1], c.m.m.qdOut[0][1], 1e-5 * c.m.m.qdOut[0][1]);
  for (int m = 1; m <= 3; ++m) {
    EXPECT_EQ(d.m.m.zoneQD[0][1][size_t(m)].RelCellSum, c.m.m.zoneQD[0][1][size_t(m)].RelCellSum);
    EXPECT_NEAR(d.m.m.zoneQI[0][1][size_t(m)].sx, c.m.m.zoneQI[0][1][size_t(m)].sx, 1e-9);  // "%lg" keeps six digits
  }
  d.m.m.stateFileName = d.b.dir.file("again.ftz");
  d.m.m.WriteStorageFile(false);
  EXPECT_EQ(testutil::ReadFile(d.b.dir.file("again.ftz")), first);
}

TEST(SurfaceRoutingState, MismatchingBlocksEndWithCode71) {
  const std::string good =
      "[routing_model]\nx\n[SurfaceRoutingModel]\n1 (number of subasins)\n0 (number of tracers)\n"
      "0 (0=runoff, 1...9 = tracers)\n1 1 (zone 1 and maxzeit)\n"
      "1 2 1 1 9 (zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)\n"
      "1 2 1 1 9 (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n0.5 (QDd[0][1])\n0.25 (QIi[0][1])\n\n";
  struct Case {
    const char* what;
    std::string from, to;
    const char* message;
  } cases[] = {
      {"subbasins", "1 (number of subasins)", "2 (number of subasins)",
       "FATAL: error in storage file content reading number of subbasins:\nvalue in actual control is:   1\nbut value "
       "in storage file is: 2\nTavrel throws..."},
      {"tracers", "0 (number of tracers)", "1 (number of tracers)", "reading number of tracers:"},
      {"zones", "1 1 (zone 1 and maxzeit)", "1 2 (zone 1 and maxzeit)", "reading maxzeit of actual subbasin:"},
      {"four fields", "1 2 1 1 9 (zoneFZT_QD", "1 2 1 1 (zoneFZT_QD",
       "FATAL: error in storage file content reading number of fields for zonal statistics QD:\nvalue in actual "
       "control is:   5\nbut value in storage file is: 4\n"},
      {"text in place of the soil sub-step", "0.25 (QIi[0][1])\n\n",
       "0.25 (QIi[0][1])\nx (seconds of the soil sub-step of the queues' sums)\n\n",
       "FATAL: error in storage file content reading soil sub-step:\nno value could be read from storage file "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Concentration c;
    c.Init();
    std::string text = good;
    text.replace(text.find(k.from), k.from.size(), k.to);
    testutil::WriteFile(c.b.dir.file("s.ftz"), text);
    const int code = testutil::CodeOf([&] { c.m.m.ReadStorageFile(c.b.dir.file("s.ftz").c_str(), 1); });
    EXPECT_EQ(code, 71);
    EXPECT_TRUE(Logged(c.b, k.message)) << c.b.console.str();
  }
  // The good block is taken over.
  Concentration c;
  c.Init();
  testutil::WriteFile(c.b.dir.file("s.ftz"), good);
  c.m.m.ReadStorageFile(c.b.dir.file("s.ftz").c_str(), 1);
  EXPECT_EQ(c.m.m.qdOut[0][1], 0.5);
  EXPECT_EQ(c.m.m.zoneQD[0][1][1].sx, 2);
  // Written with soil sub-steps twice as long as this run's (half as many a step), the water queue's sums,
  // counts and weights grew by half as much a step: they come over doubled, the storages' outflows as they are.
  Concentration halves(false, OverlandSection(), 2);
  halves.Init();
  std::string longer = good;
  longer.replace(longer.size() - 1, 1,
                 FormatText("%g (seconds of the soil sub-step of the queues' sums)\n\n",
                            2 * halves.m.m.timeStep / halves.m.m.substeps * 60.0));
  testutil::WriteFile(c.b.dir.file("s.ftz"), longer);
  halves.m.m.ReadStorageFile(c.b.dir.file("s.ftz").c_str(), 1);
  EXPECT_EQ(halves.m.m.qdOut[0][1], 0.5);
  for (const FlowTimeZoneRecord* e : {&halves.m.m.zoneQD[0][1][1], &halves.m.m.zoneQI[0][1][1]}) {
    EXPECT_EQ(e->n, 2);
    EXPECT_EQ(e->sx, 4);
    EXPECT_EQ(e->RelCellSum, 18);
    EXPECT_EQ(e->rel, 1);
  }
  // A missing file is a warning only.
  c.m.m.ReadStorageFile(c.b.dir.file("none.ftz").c_str(), 1);
  EXPECT_TRUE(Logged(c.b, "WARNING: error opening storage content file "));
}

// The block's soil sub-step must be one a run of this step (60 minutes) writes, the step over 1 to 1440
// sub-steps: its sums per sub-step come over by the ratio of the two, which would scale the water on its way
// to nothing or to a flood.
TEST(SurfaceRoutingState, TheBlocksSubstepIsOneARunOfItsStepWrites) {
  const std::string block =
      "[SurfaceRoutingModel]\n1 (number of subasins)\n0 (number of tracers)\n0 (0=runoff, 1...9 = tracers)\n"
      "1 1 (zone 1 and maxzeit)\n1 2 1 1 9 (zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)\n"
      "1 2 1 1 9 (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n0.5 (QDd[0][1])\n0.25 (QIi[0][1])\n";
  const struct {
    const char* seconds;
    double sx;  // the water queue's sum taken over (2 written for a sub-step of 3600 s)
  } cases[] = {{"1e-300", -1}, {"0", -1}, {"1e300", -1}, {"3600.001", -1}, {"3600", 2}, {"2.5", 2.0 / 1440}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.seconds);
    Concentration c;
    c.Init();
    const std::string file = c.b.dir.file("s.ftz");
    testutil::WriteFile(file, block + k.seconds + " (seconds of the soil sub-step of the queues' sums)\n\n");
    const int code = testutil::CodeOf([&] { c.m.m.ReadStorageFile(file.c_str(), 1); });
    if (k.sx < 0) {
      EXPECT_EQ(code, 71);
      EXPECT_TRUE(Logged(c.b, "FATAL: error in storage file content reading the soil sub-step of the block "
                              "[SurfaceRoutingModel]:\nvalue " + NumberText(std::strtod(k.seconds, nullptr)) +
                              " out of range [2.5..3600] s: no run with the time interval of 60 minutes writes it "
                              "(its step over 1 to 1440 soil sub-steps), in storage file " + file +
                              "\nTavrel throws..."))
          << c.b.console.str();
    } else {
      EXPECT_EQ(code, 0) << c.b.console.str();
      EXPECT_DOUBLE_EQ(c.m.m.zoneQD[0][1][1].sx, k.sx);
    }
  }
}

TEST(SurfaceRoutingConcentration, TotalRunoffBeforeTheTracerSetUpIsAProgrammingError) {
  Basin b(2, 2);
  Model m(b);
  ASSERT_EQ(m.error, 0);
  EXPECT_EQ(testutil::CodeOf([&] { m.m.GetQg(); }), 57);
  EXPECT_TRUE(Logged(b, "FATAL: Qg (surface routing) not initialized (may be, tracer module not linked? -> "
                        "programmers error!)"));
}

// Travel times of 0 everywhere (the runoff of every cell reaches the outlet within the step): each cell
// counts with zone 1, which its subbasin has, instead of a record past the subbasin's zones.
TEST(SurfaceRoutingConcentration, TravelTimesOfZeroFallInZoneOne) {
  Basin b(2, 2);
  b.Add("flow_times", 0);
  Model m(b);
  ASSERT_EQ(m.error, 0);
  int error = -1;
  m.m.InitTracers(error, 0, nullptr, b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.console.str();
  EXPECT_EQ(m.m.maxzeit[1], 1);
  EXPECT_EQ(m.m.zoneQD[0][1][1].rel, 1.0);
  EXPECT_EQ(m.m.zoneQI[0][1][1].rel, 1.0);
}
