// The frame of a step of the unsaturated zone, driven through a small basin with the column's output grids
// set by hand: travel-time queues and linear storages against hand-computed runoff, runoff without a travel
// time, glacierized subbasins, the state block written and read back, the failures of the queues and the
// state block, the response-unit copy, the temperature profiles of the first step and of the pre-SpinUp,
// and a subbasin without lateral drainage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/responseunit.h"
#include "framework/textformat.h"
#include "unsatfixture.h"
#include "unsatzone/gwtable.h"

using unsattest::Basin;
using unsattest::Contains;
using unsattest::Model;
using unsattest::Section;

namespace {

// One subbasin of four cells in a row.
Section OneSubbasin() {
  Section sec;
  // Strings moved in whole: g++ 12 warns falsely (-Wrestrict) where a short literal is copied over a member.
  using std::string;
  sec.codes = string("1");
  sec.kelsqd = string("2");  // 120 minutes
  sec.kelsqi = string("3");  // 180 minutes
  sec.density = string("0.5");
  sec.kelsqlat = string("4");
  sec.qbRed = string("1");
  sec.snowFraction = string("0.1");
  return sec;
}

int InitTracers(unsatzonmodellklasse& m, int tracers = 0) {
  int error = -1;
  m.InitTracers(error, tracers, nullptr, nullptr, 0);
  return error;
}

// One model step: every sub-step the column's outputs are set by `fill` (sub-step 1..S), then added.
void Step(unsatzonmodellklasse& m, long day, const std::function<void(int)>& fill) {
  m.BeginStep(1, day, 1, 2000);
  for (int s = 1; s <= m.substeps; ++s) {
    fill(s);
    m.AddSubstepToStatistics();
    m.AppendControlPointRecords();
  }
  m.EndStep(1, day, 1, 2000);
}

void Fill(double** g, long rows, long cols, double v) {
  for (long r = 1; r <= rows; ++r)
    for (long c = 1; c <= cols; ++c) g[r][c] = v;
}

}  // namespace

// Direct flow of 1 mm per sub-step from every cell in the first step only, interflow of 0.5 mm per sub-step
// in every step, two sub-steps per hourly step. Cells 1 and 2 reach the outlet within the step (zone 1),
// cells 3 and 4 one step later (zone 2). QD is the mean over the subbasin of what arrives: 1 mm in each of
// the first two steps; the storages (f = exp(-dt/k)) smooth it.
TEST(UnsatRunoff, LinearStoragesOfTwoTravelTimeZones) {
  struct Case {
    bool surfaceRouting;
  };
  for (const Case& k : {Case{false}, Case{true}}) {
    SCOPED_TRACE(k.surfaceRouting);
    Basin b(1, 4, {1, 1, 1, 1}, OneSubbasin());
    testutil::ChangeDir cd(b.dir.path());
    double** ft = b.Add("flow_times", 3600);
    ft[1][3] = ft[1][4] = 7200;
    b.s.substeps = 2;
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    if (k.surfaceRouting) m.SetSurfaceRoutingActive(1);
    ASSERT_EQ(InitTracers(m), 0) << b.Console();
    EXPECT_EQ(m.maxzeit[1], 2.0);
    EXPECT_DOUBLE_EQ(m.zoneFZT_QD[0][1][1].rel, 0.5);
    EXPECT_DOUBLE_EQ(m.zoneFZT_QI[0][1][2].rel, 0.5);
    EXPECT_EQ(ft[1][1], 1.0);  // the grid holds the zones from now on
    EXPECT_EQ(ft[1][4], 2.0);
    EXPECT_NE(testutil::ReadFile(b.dir.file("modell_0.log")).find("flow time distribution:\nTG\t   1\t(  2\tZonen):\t0.500\t0.500\n"),
              std::string::npos);

    const double f = std::exp(-60.0 / 120.0), g = std::exp(-60.0 / 180.0);
    const double QD[] = {1, 1, 0, 0};
    const double QI[] = {0.5, 1, 1, 1};
    double QDd = 0, QIi = 0;
    for (int step = 0; step < 4; ++step) {
      Step(m, step + 1, [&](int) {
        Fill(b.Grid("directflow"), 1, 4, step == 0 ? 1.0 : 0.0);
        Fill(b.Grid("interflow"), 1, 4, 0.5);
        Fill(b.Grid("baseflow_given"), 1, 4, 0.25);
      });
      if (k.surfaceRouting) {
        // Every cell feeds zone 1 and nothing is delayed here: the outflow is the inflow.
        EXPECT_EQ(m.GetQD()[0][1], m.QDd[0][1]);
        EXPECT_EQ(m.GetQI()[0][1], m.QIi[0][1]);
        continue;
      }
      QDd = QD[step] * (1 - f) + QDd * f;
      QIi = QI[step] * (1 - g) + QIi * g;
      EXPECT_NEAR(m.GetQD()[0][1], QD[step], 1e-14) << step;
      EXPECT_NEAR(m.GetQI()[0][1], QI[step], 1e-14) << step;
      EXPECT_NEAR(m.QDd[0][1], QDd, 1e-14) << step;
      EXPECT_NEAR(m.QIi[0][1], QIi, 1e-14) << step;
      EXPECT_NEAR(m.GetQBb()[0][1], 0.5, 1e-14);  // 0.25 mm per sub-step
      EXPECT_NEAR(m.GetQg()[0][1], QDd + QIi + 0.5, 1e-14);
      // The statistics rows show the subbasin's values.
      const ZoneRecord& z = m.statistics[unsatzonmodellklasse::kStatQD].zones[1];
      EXPECT_NEAR(z.cellCount / z.areaSum2, QDd, 1e-14);
    }
  }
}

// A cell with a travel time of 0 s reaches the outlet within the step, like zone 1; a cell without a
// travel time (nodata) does not count in the distribution, but its runoff reaches the outlet in zone 1
// instead of being lost.
TEST(UnsatRunoff, RunoffWithoutATravelTimeGoesToZoneOne) {
  Basin b(1, 4, {1, 1, 1, 1}, OneSubbasin());
  testutil::ChangeDir cd(b.dir.path());
  double** ft = b.Add("flow_times", 0);
  ft[1][2] = -9999;
  ft[1][3] = 7200;
  ft[1][4] = 3600;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  ASSERT_EQ(InitTracers(m), 0) << b.Console();
  EXPECT_DOUBLE_EQ(m.zoneFZT_QD[0][1][1].rel, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(m.zoneFZT_QD[0][1][2].rel, 1.0 / 3.0);
  Step(m, 1, [&](int) {
    Fill(b.Grid("directflow"), 1, 4, 0.0);
    b.Grid("directflow")[1][2] = 1.0;  // the cell without a travel time
  });
  // 1 mm from one of four cells.
  EXPECT_DOUBLE_EQ(m.GetQD()[0][1], 0.25);
  Step(m, 2, [&](int) { Fill(b.Grid("directflow"), 1, 4, 0.0); });
  EXPECT_DOUBLE_EQ(m.GetQD()[0][1], 0.0);
  // Nothing was written outside the queues: element 0 stays empty.
  EXPECT_EQ(m.zoneFZT_QD[0][1][0].sx, 0.0);
  EXPECT_EQ(m.zoneFZT_QD[0][1][0].RelCellSum, 0.0);
}

// The snow model places the glacier runoff of a glacierized subbasin in Qg during the step, before the
// soil's end of step: it is kept and the soil's runoff added; another subbasin's Qg is the soil's runoff
// alone. The glacierized share of a cell counts with no runoff. A step in which the snow model places
// nothing (the subbasin's glaciers are gone) gives the soil's runoff alone, not that added onto the
// runoff of the step before.
TEST(UnsatRunoff, GlacierizedSubbasinsAccumulateOntoQg) {
  Basin b(1, 4, {1, 1, 2, 2});
  testutil::ChangeDir cd(b.dir.path());
  double** ice = b.Add("ice_firn", 0);
  ice[1][2] = 0.5;
  b.Add("melt_from_ice", 0);  // the snow model's glacier part runs
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  ASSERT_EQ(InitTracers(m), 0) << b.Console();
  auto soil = [&](int s, bool glacierRunoff) {
    if (s == 1 && glacierRunoff) {
      m.GetQg()[0][1] = 5;
      m.GetQg()[0][2] = 7;
    }
    Fill(b.Grid("directflow"), 1, 4, 1.0);
    Fill(b.Grid("interflow"), 1, 4, 0.0);
    Fill(b.Grid("baseflow_given"), 1, 4, 0.0);
  };
  Step(m, 1, [&](int s) { soil(s, true); });
  // Subbasin 1: one open cell and half a cell with 1 mm over two cells.
  EXPECT_DOUBLE_EQ(m.GetQD()[0][1], 0.75);
  EXPECT_DOUBLE_EQ(m.GetQD()[0][2], 1.0);
  EXPECT_DOUBLE_EQ(m.GetQg()[0][1], 5 + m.QDd[0][1]);
  EXPECT_DOUBLE_EQ(m.GetQg()[0][2], m.QDd[0][2]);
  for (long day = 2; day <= 4; ++day) {
    Step(m, day, [&](int s) { soil(s, false); });
    EXPECT_DOUBLE_EQ(m.GetQg()[0][1], m.QDd[0][1]) << day;
    EXPECT_DOUBLE_EQ(m.GetQg()[0][2], m.QDd[0][2]) << day;
  }
}

// The glacier runoff comes with its own concentrations, which the snow model places in the tracer rows of Qg
// beside its water: the runoff routing takes carries the tracer of each water, the soil's runoff of q_s mm at
// c_s and the glacier's of q_g mm at c_g mixing to (q_s c_s + q_g c_g) / (q_s + q_g); a subbasin without
// glacier, and a step in which the snow model places none, keep the soil's concentration.
TEST(UnsatRunoff, TheGlacierRunoffBringsItsOwnConcentration) {
  Basin b(1, 4, {1, 1, 2, 2});
  testutil::ChangeDir cd(b.dir.path());
  double** ice = b.Add("ice_firn", 0);
  ice[1][2] = 0.5;
  b.Add("melt_from_ice", 0);  // the snow model's glacier part runs
  b.Add("concflux_tracer_1_input", 0);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  std::vector<TracerInfo> tracers(2);
  tracers[1].name = "tr1";
  tracers[1].evaporating = 1;  // handed on as concentrations
  tracers[1].max_conc = 1e9;
  tracers[1].statext = "sta";
  tracers[1].gridext = "stk";
  int error = -1;
  m.InitTracers(error, 1, tracers.data(), b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.Console();
  const double qg = 5, cg = 0.4, cs = 3;
  auto soil = [&](int s, bool glacierRunoff) {
    if (s == 1 && glacierRunoff) {
      m.GetQg()[0][1] = qg;
      m.GetQg()[1][1] = cg;
    }
    Fill(b.Grid("directflow"), 1, 4, 1.0);
    Fill(b.Grid("_CONC_QD_1_"), 1, 4, cs);
    Fill(b.Grid("interflow"), 1, 4, 0.0);
    Fill(b.Grid("baseflow_given"), 1, 4, 0.0);
  };
  Step(m, 1, [&](int s) { soil(s, true); });
  const double qs = m.QDd[0][1];
  ASSERT_GT(qs, 0.0);
  EXPECT_DOUBLE_EQ(m.QDd[1][1], cs);
  EXPECT_DOUBLE_EQ(m.GetQg()[0][1], qs + qg);
  EXPECT_DOUBLE_EQ(m.GetQg()[1][1], (qs * cs + qg * cg) / (qs + qg));
  EXPECT_DOUBLE_EQ(m.GetQg()[1][2], cs);
  Step(m, 2, [&](int s) { soil(s, false); });
  EXPECT_DOUBLE_EQ(m.GetQg()[0][1], m.QDd[0][1]);
  EXPECT_DOUBLE_EQ(m.GetQg()[1][1], cs);
  m.ReleaseTracers();
}

// A glacier grid without a glacier model (the snow model off): nothing would give the water of the
// glacierized shares or place their runoff in Qg, so the soil columns use no glacier fraction (the water
// balance of such a basin is that of the columns, see the column tests) and Qg is their runoff alone.
TEST(UnsatRunoff, AGlacierGridWithoutAGlacierModelIsNotUsed) {
  Basin b(1, 4, {1, 1, 2, 2});
  testutil::ChangeDir cd(b.dir.path());
  double** ice = b.Add("ice_firn", 0);
  ice[1][1] = 1;
  ice[1][2] = 0.5;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  EXPECT_TRUE(Contains(b.Console(), "unsatzon_model: the glacier grid is not used, no glacier model runs "
                                    "(snow model off): the soil of every cell takes all of its water"))
      << b.Console();
  unsatzonmodellklasse& m = *model.m;
  ASSERT_EQ(InitTracers(m), 0) << b.Console();
  for (long day = 1; day <= 3; ++day) {
    Step(m, day, [&](int) {
      Fill(b.Grid("directflow"), 1, 4, 1.0);
      Fill(b.Grid("interflow"), 1, 4, 0.0);
      Fill(b.Grid("baseflow_given"), 1, 4, 0.0);
    });
    // Every cell of subbasin 1 gives its whole runoff.
    EXPECT_DOUBLE_EQ(m.GetQD()[0][1], 1.0) << day;
    EXPECT_DOUBLE_EQ(m.GetQg()[0][1], m.QDd[0][1]) << day;
  }
}

TEST(UnsatRunoff, FailuresOfTheQueues) {
  struct Case {
    const char* what;
    std::function<void(Basin&)> prepare;
    bool initTracers;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"subbasin 2 without travel times",
       [](Basin& b) {
         double** ft = b.Add("flow_times", 3600);
         ft[1][3] = ft[1][4] = -9999;
       },
       true, 6, "FATAL: all cells in flow_times, subbasin 2 are NODATA!"},
      {"no cell in zone 1",
       [](Basin& b) { b.Add("flow_times", 7200); }, true, 61,
       "FATAL: in flow-travel-time grid: the first time zone of subbasin 1 has no cells!"},
      {"end of step before the set-up", [](Basin&) {}, false, 57,
       "FATAL: Qg[1] not initialized (may be, tracer module not linked? -> programmers error!)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Basin b(1, 4, {1, 1, 2, 2});
    testutil::ChangeDir cd(b.dir.path());
    k.prepare(b);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    int code = 0;
    if (k.initTracers) {
      code = InitTracers(*model.m);
    } else {
      try {
        model->EndStep(1, 1, 1, 2000);
      } catch (int thrown) {
        code = thrown;
      }
    }
    EXPECT_EQ(code, k.code);
    EXPECT_TRUE(Contains(b.Console(), k.message)) << b.Console();
  }
}

// ---------------------------------------------------------------- state block

namespace {

// A model over two subbasins with travel times, after three steps of varied runoff.
struct StateRun {
  Basin b;
  testutil::ChangeDir cd;  // the module log goes to the basin's directory
  Model model;
  explicit StateRun(const Section& sec, int tracers = 0)
      : b(1, 4, {1, 1, 2, 2}, sec), cd(b.dir.path()), model(Prepare(b)) {
    EXPECT_EQ(model.error, 0) << b.Console();
    EXPECT_EQ(InitTracers(*model.m, tracers), 0) << b.Console();
  }
  static Basin& Prepare(Basin& b) {
    double** ft = b.Add("flow_times", 3600);
    ft[1][2] = 10000;  // zone 3
    ft[1][4] = 7000;   // zone 2
    return b;
  }
  void Run(int steps) {
    for (int s = 1; s <= steps; ++s)
      Step(*model.m, s, [&](int) {
        for (long c = 1; c <= 4; ++c) {
          b.Grid("directflow")[1][c] = 1.0 / (3 * s + c);
          b.Grid("interflow")[1][c] = 0.1 / (s + c);
        }
      });
  }
};

}  // namespace

// A continued run starts from exactly the queues and storages the first run ended with: the block read
// back and written again gives the same file to the byte.
TEST(UnsatState, StateBlockIsReadBackExactly) {
  Section sec;
  StateRun first(sec);
  first.Run(3);
  unsatzonmodellklasse& a = *first.model.m;
  a.WriteStorageFile(false);
  const std::string written = testutil::ReadFile(first.b.dir.file("storage.ftz_0"));
  EXPECT_EQ(written.rfind("[unsatzon_model]\n2 (number of subasins)\n1\t2\t(code)\n120 0.06 (kelsqd in min)\n", 0), 0u)
      << written;
  EXPECT_NE(written.find("1 3 (zone 1 and maxzeit)\n"), std::string::npos);
  EXPECT_NE(written.find(" (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n"), std::string::npos);
  // The block ends with the soil sub-step (s) its queues' sums and the baseflow rates are for, and with how
  // the columns' tracer holds the exchange of the baseflow rates: not yet, the columns move it with the water.
  const std::string substep = FormatText("%g (seconds of the soil sub-step of the queues' sums and the baseflow "
                                         "grid's rates)\n1 (the soil columns move the tracer of the baseflow "
                                         "grid's exchange with its water: 1, or it moved already: 0)\n\n",
                                         a.SoilSubstepSeconds());
  EXPECT_NE(written.find(" (QIi[0][2])\n" + substep), std::string::npos) << written;

  StateRun second(sec);
  testutil::WriteFile(second.b.dir.file("storage.ftz_0"), "[routing_model]\nwhatever\n" + written);
  unsatzonmodellklasse& m = *second.model.m;
  m.readStorageMode = 1;
  m.ReadStorageFile();
  EXPECT_FALSE(m.exchangeTracerMoved);
  for (int j = 1; j <= 2; ++j) {
    EXPECT_EQ(std::memcmp(&m.QDd[0][j], &a.QDd[0][j], sizeof(double)), 0) << j;
    EXPECT_EQ(std::memcmp(&m.QIi[0][j], &a.QIi[0][j], sizeof(double)), 0) << j;
    for (size_t z = 1; z < a.zoneFZT_QD[0][size_t(j)].size(); ++z) {
      EXPECT_EQ(std::memcmp(&m.zoneFZT_QD[0][size_t(j)][z], &a.zoneFZT_QD[0][size_t(j)][z], sizeof(FlowTimeZoneRecord)), 0);
      EXPECT_EQ(std::memcmp(&m.zoneFZT_QI[0][size_t(j)][z], &a.zoneFZT_QI[0][size_t(j)][z], sizeof(FlowTimeZoneRecord)), 0);
    }
  }
  m.WriteStorageFile(false);
  EXPECT_EQ(testutil::ReadFile(second.b.dir.file("storage.ftz_0")), written);

  // A block written with six significant digits (by an earlier version) still reads; its columns' tracer
  // holds the exchange of the baseflow rates already (that version's groundwater moved it into them).
  const std::string old =
      "[unsatzon_model]\n2 (number of subasins)\n1\t2\t(code)\n120 0.06 (kelsqd in min)\n180 240 (kelsqi in min)\n"
      "0.5 0.6 (drainage density)\n0.25 -1 (inverse)\n1 2 (max. baseflow)\n0.1 0.2 (surface runoff)\n"
      "0 (number of tracers)\n0 (0=runoff, 1...9 = tracers)\n1 3 (zone 1 and maxzeit)\n"
      "0 0.333333 1 0.5 2 (zoneFZT_QD)\n0 0 1 0.5 2 (zoneFZT_QI)\n0 0 2 0 1 (zoneFZT_QD)\n0 0 2 0 1 (zoneFZT_QI)\n"
      "0 0 3 0.5 1 (zoneFZT_QD)\n0 0 3 0.5 1 (zoneFZT_QI)\n0.123457 (QDd[0][1])\n0 (QIi[0][1])\n"
      "2 2 (zone 2 and maxzeit)\n0 0 1 0.5 2 (zoneFZT_QD)\n0 0 1 0.5 2 (zoneFZT_QI)\n0 0 2 0.5 1 (zoneFZT_QD)\n"
      "0 0 2 0.5 1 (zoneFZT_QI)\n1 (QDd[0][2])\n2 (QIi[0][2])\n\n";
  testutil::WriteFile(second.b.dir.file("storage.ftz_0"), old);
  m.ReadStorageFile();
  EXPECT_EQ(m.zoneFZT_QD[0][1][1].sx, 0.333333);
  EXPECT_EQ(m.QDd[0][1], 0.123457);
  EXPECT_EQ(m.QIi[0][2], 2.0);
  EXPECT_TRUE(m.exchangeTracerMoved);

  // A block written with sub-steps twice as long (half as many a step): the queues' water sums, counts and
  // weights grew by half as much a step, so they come over doubled, and so does the groundwater exchange the
  // columns owe (its rate is for a sub-step half as long now); the storages' outflows are mm per step.
  testutil::WriteFile(second.b.dir.file("storage.ftz_0"), written);
  m.substeps = 2;
  m.groundwaterActive = 1;
  m.baseflow[1][1] = 2e-8;
  m.ReadStorageFile();
  EXPECT_DOUBLE_EQ(m.baseflow[1][1], 4e-8);
  for (int j = 1; j <= 2; ++j) {
    EXPECT_EQ(m.QDd[0][j], a.QDd[0][j]);
    for (size_t z = 1; z < a.zoneFZT_QD[0][size_t(j)].size(); ++z)
      for (const auto& [got, had] : {std::pair{&m.zoneFZT_QD[0][size_t(j)][z], &a.zoneFZT_QD[0][size_t(j)][z]},
                                     std::pair{&m.zoneFZT_QI[0][size_t(j)][z], &a.zoneFZT_QI[0][size_t(j)][z]}}) {
        EXPECT_EQ(got->sx, 2 * had->sx);
        EXPECT_EQ(got->n, 2 * had->n);
        EXPECT_EQ(got->RelCellSum, 2 * had->RelCellSum);
        EXPECT_EQ(got->rel, had->rel);
      }
  }
}

TEST(UnsatState, StateFileFailures) {
  Section sec;
  StateRun first(sec);
  first.Run(2);
  first.model->WriteStorageFile(false);
  const std::string written = testutil::ReadFile(first.b.dir.file("storage.ftz_0"));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string zone2 = "2 2 (zone 2 and maxzeit)";
  // The last line, the soil sub-step of the queues' sums and the baseflow rates (absent from a block written
  // before it was kept: that is taken as written with the run's own sub-step).
  const std::string label = " (seconds of the soil sub-step of the queues' sums and the baseflow grid's rates)\n";
  const size_t labelAt = written.find(label);
  ASSERT_NE(labelAt, std::string::npos);
  const size_t lineAt = written.rfind('\n', labelAt) + 1;
  const std::string substepLine = written.substr(lineAt, labelAt + label.size() - lineAt);
  // Then how the columns' tracer holds the exchange of the baseflow rates: 1, not yet; 0 (or no line, as the
  // version before wrote), moved already.
  const std::string exchangeLabel =
      " (the soil columns move the tracer of the baseflow grid's exchange with its water: 1, or it moved already: 0)\n";
  const std::string exchangeLine = "1" + exchangeLabel;
  ASSERT_NE(written.find(substepLine + exchangeLine + "\n"), std::string::npos);
  struct Case {
    const char* what;
    std::string file;  // empty: no file
    int code;
    std::string message;
    bool exchangeTracerMoved = false;
  };
  const Case cases[] = {
      {"no file", "", 64, "FATAL: error opening storage content file <dir>/storage.ftz_0"},
      {"no block", "[routing_model]\n1\n", 71, "FATAL: error locking for the section [unsatzon_model] in <dir>/storage.ftz_0"},
      {"kelsqd differs", replaced("120 0.06 (kelsqd", "120.01 0.06 (kelsqd"), 71,
       "FATAL: error in storage file content reading m:\nvalue in actual control is:   120\nbut value in storage "
       "file is: 120.01\nTavrel throws..."},
      {"kelsqd within 1 in 100000", replaced("120 0.06 (kelsqd", "120.001 0.06 (kelsqd"), 0, ""},
      {"kelsqd no number", replaced("120 0.06 (kelsqd", "nan 0.06 (kelsqd"), 71, "value nan out of range (-inf..inf)"},
      {"stored 0 and configured 0.5", replaced("0.5 0.6 (drainage", "0 0.6 (drainage"), 71,
       "FATAL: error in storage file content reading flussdichte:\nvalue in actual control is:   0.5\nbut value in "
       "storage file is: 0\nTavrel throws..."},
      {"tracer count", replaced("0 (number of tracers)", "1 (number of tracers)"), 71,
       "FATAL: error in storage file content reading number of tracers:\nvalue in actual control is:   0\nbut value "
       "in storage file is: 1\nTavrel throws..."},
      {"maxzeit", replaced(zone2, "2 3 (zone 2 and maxzeit)"), 71,
       "FATAL: error in storage file content reading maxzeit of actual subbasin:\nvalue in actual control is:   2\nbut "
       "value in storage file is: 3\nTavrel throws..."},
      {"short element", written.substr(0, written.find(zone2)) + zone2 + "\n1 2 3\n", 71,
       "FATAL: error in storage file content reading number of fields for zonal statistics QD:\nvalue in actual "
       "control is:   5\nbut value in storage file is: 3\nTavrel throws..."},
      {"ends early", written.substr(0, written.find(zone2)), 71,
       "FATAL: error in storage file content reading actual zone:\nno value could be read from storage file "
       "storage.ftz_0\nTavrel throws..."},
      {"without the sub-step line", replaced(substepLine + exchangeLine, ""), 0, "", true},
      {"without the line of the exchange's tracer", replaced(exchangeLine, ""), 0, "", true},
      {"the exchange's tracer moved already", replaced(exchangeLine, "0" + exchangeLabel), 0, "", true},
      {"the exchange's tracer 0.5", replaced(exchangeLine, "0.5" + exchangeLabel), 71,
       "FATAL: error in storage file content reading tracer of the exchange:\nvalue 0.5 is neither 1 nor 0 in "
       "storage file storage.ftz_0\nTavrel throws..."},
      {"text in place of the exchange's tracer", replaced(exchangeLine, "1 (QIi[0][3])\n"), 71,
       "FATAL: error in storage file content reading tracer of the exchange:\nno value could be read from storage "
       "file storage.ftz_0\nTavrel throws..."},
      {"text in place of the sub-step", replaced(substepLine, "x" + label), 71,
       "FATAL: error in storage file content reading soil sub-step:\nno value could be read from storage file "
       "storage.ftz_0\nTavrel throws..."},
      {"a line of another kind in its place", replaced(substepLine, "3600 (QIi[0][3])\n"), 71,
       "FATAL: error in storage file content reading soil sub-step:\nno value could be read from storage file "
       "storage.ftz_0\nTavrel throws..."},
      // The sub-step must lie in the range of those a run of this step can have: from the step over 1440
      // sub-steps to the whole step. Any other would scale the water on its way and the exchange owed by a
      // ratio no run has; within the range a length is taken as it stands.
      {"a sub-step of 0 s", replaced(substepLine, "0" + label), 71,
       "FATAL: error in storage file content reading the soil sub-step of the block [unsatzon_model]:\nvalue 0 out "
       "of range [2.5..3600] s: no run with the time interval of 60 minutes writes it (its step over 1 to 1440 soil "
       "sub-steps), in storage file storage.ftz_0\nTavrel throws..."},
      {"a sub-step of 1e-300 s", replaced(substepLine, "1e-300" + label), 71,
       "[unsatzon_model]:\nvalue 1e-300 out of range [2.5..3600] s"},
      {"a sub-step of 1e300 s", replaced(substepLine, "1e300" + label), 71,
       "[unsatzon_model]:\nvalue 1e+300 out of range [2.5..3600] s"},
      {"a sub-step just beyond the step", replaced(substepLine, "3600.001" + label), 71,
       "[unsatzon_model]:\nvalue 3600.001 out of range [2.5..3600] s"},
      {"a sub-step of the whole step", replaced(substepLine, "3600" + label), 0, ""},
      {"a sub-step of 1/1440 of the step", replaced(substepLine, "2.5" + label), 0, ""},
      {"a sub-step within the range that is no whole share of the step", replaced(substepLine, "2000" + label), 0,
       ""},
      {"a sub-step just short of 1/1440 of the step", replaced(substepLine, "2.499" + label), 71,
       "[unsatzon_model]:\nvalue 2.499 out of range [2.5..3600] s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StateRun second(sec);
    if (!k.file.empty()) testutil::WriteFile(second.b.dir.file("storage.ftz_0"), k.file);
    const double before = second.model->QDd[0][1];
    unsatzonmodellklasse& m = *second.model.m;
    m.readStorageMode = 1;
    int code = 0;
    try {
      m.ReadStorageFile();
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, k.code);
    if (k.code == 0) {
      EXPECT_EQ(m.exchangeTracerMoved, k.exchangeTracerMoved);
      continue;
    }
    std::string message = k.message;
    if (const size_t at = message.find("<dir>"); at != std::string::npos) message.replace(at, 5, second.b.dir.path());
    EXPECT_TRUE(Contains(second.b.Console(), message)) << second.b.Console();
    EXPECT_EQ(m.QDd[0][1], before);  // nothing taken over from a broken block
  }
  // The set-up reads the block with read mode 1 and hands its failure back.
  StateRun third(sec);
  third.model->readStorageMode = 1;
  EXPECT_EQ(InitTracers(*third.model.m), 64);
}

// At the end of a completed run the block is written and the end-of-run lines follow the start lines.
TEST(UnsatState, FinishRunWritesTheBlockAndTheEndLines) {
  Section sec;
  sec.controlRow = 1;
  sec.controlColumn = 2;
  StateRun run(sec);
  run.model->SetInitFlag(1);
  run.Run(2);
  run.model->FinishRun(false);
  EXPECT_NE(testutil::ReadFile(run.b.dir.file("storage.ftz_0")).find("[unsatzon_model]\n"), std::string::npos);
  const std::string lines = testutil::ReadFile(run.b.dir.file("modell_0.log"));
  EXPECT_NE(lines.find("(mpi_rank 0) soil water content (control point r=1 c=2) at model-end: "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("mean soil water content for partly or completely glacierized cells at model-end: 0.000000 "
                       "m^3/m^2\n"),
            std::string::npos);
  // Two steps of one sub-step: two rows of the column at the control point.
  const auto rows = testutil::Lines(testutil::ReadFile(run.b.dir.file("theta.txt")));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].rfind("2000\t1\t2\t1\t", 0), 0u) << rows[2];
  EXPECT_EQ(run.b.Index("theta"), 0);
}

// ---------------------------------------------------------------- response units, temperatures

TEST(UnsatSpinUp, MemberCellsOfAResponseUnitTakeTheMastersValues) {
  ResponseUnitTable units(3);
  units[1].row = 1;
  units[1].column = 1;
  units[2].row = 2;
  units[2].column = 4;
  Basin b(2, 4, {1, 1, 1, 1, 2, 2, 2, 2});
  testutil::ChangeDir cd(b.dir.path());
  double** unit = b.Add("HydrologicResponseUnits", 1);
  double** master = b.Add("MasterHydrologicResponseUnits", -9999);
  for (long c = 1; c <= 4; ++c) unit[2][c] = 2;
  master[1][1] = 1;
  master[2][4] = 2;
  b.zones[1][3] = -9999;  // outside the basin: untouched
  b.s.spinUpSwitch = 1;
  b.s.responseUnits = &units;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  double** q = b.Grid("directflow");
  double*** w = b.Stack("theta");
  q[1][1] = 3;
  q[2][4] = 4;
  w[1][1][2] = 0.11;
  w[2][4][4] = 0.22;
  m.CopyResponseUnits();
  EXPECT_EQ(q[1][2], 3.0);
  EXPECT_EQ(q[1][4], 3.0);
  EXPECT_EQ(q[2][1], 4.0);
  EXPECT_EQ(q[1][3], -9999.0);
  EXPECT_EQ(w[1][4][2], 0.11);
  EXPECT_EQ(w[2][2][4], 0.22);
  EXPECT_EQ(q[1][1], 3.0);  // masters keep their own
  EXPECT_EQ(q[2][4], 4.0);

  unit[2][2] = 7;  // no such unit
  int code = 0;
  try {
    m.CopyResponseUnits();
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 1030);
  EXPECT_TRUE(Contains(b.Console(), "FATAL: response unit 7 of cell (row 2, column 2) is not in the response-unit "
                                    "table; unsatzon_model"));
}

// The first step of a computed state sets a linear profile from the air at the surface to the lower
// boundary (5 °C at 1000 m) at the bottom of the 0.4 m profile, taken at the middle of each layer.
TEST(UnsatSpinUp, FirstStepSetsTheSoilTemperatureProfile) {
  Section sec;
  sec.more = unsattest::HeatSection();
  Basin b(1, 4, {1, 1, 2, 2}, sec);
  testutil::ChangeDir cd(b.dir.path());
  b.Add("temperature", -3);
  b.s.reportInterval = 1;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  ASSERT_EQ(InitTracers(*model.m), 0);
  model->BeginStep(5, 1, 1, 2000);
  double*** T = b.Stack("Soil_Temperature_Stack");
  const double expected[] = {5, -2, 0, 2, 4};
  for (int l = 0; l <= 4; ++l) EXPECT_NEAR(T[1][3][l], expected[l], 1e-9) << l;
  EXPECT_TRUE(Contains(b.Console(), "1.1.2000 5. h (time of meteo data)")) << b.Console();
  // Only once: the next step keeps what the column made of it.
  T[1][3][1] = 1;
  model->BeginStep(6, 1, 1, 2000);
  EXPECT_EQ(T[1][3][1], 1.0);
}

// Two days of -10 °C and +4 °C, or of +5 °C and +7 °C, at daily steps.
TEST(UnsatSpinUp, PreSpinUpSetsTheProfileFromDegreeDays) {
  Section sec;
  sec.more = unsattest::HeatSection();
  struct Case {
    double day1, day2;
  };
  for (const Case& k : {Case{-10, 4}, Case{5, 7}}) {
    SCOPED_TRACE(k.day1);
    Basin b(1, 4, {1, 1, 2, 2});
    std::string text = sec.Text();
    text.replace(text.find("60 time interval"), 16, "1440 time interval");
    b.ControlText(text);
    testutil::ChangeDir cd(b.dir.path());
    double** air = b.Add("temperature", k.day1);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    m.PreSpinUpStep(24, 1, 1, 2000);
    Fill(air, 1, 4, k.day2);
    m.PreSpinUpStep(24, 2, 1, 2000);
    const double FDD = k.day1 < 0 ? -k.day1 : 0, TDD = (k.day1 > 0 ? k.day1 : 0) + k.day2, A = (k.day1 + k.day2) / 2;
    EXPECT_EQ(b.Grid("FreezingDegreeDays")[1][2], FDD);
    EXPECT_EQ(b.Grid("thawingDegreeDays")[1][2], TDD);
    m.FinishPreSpinUp();
    EXPECT_EQ(b.Index("FreezingDegreeDays"), 0);
    EXPECT_TRUE(std::filesystem::exists(b.dir.file("AnnualTemperature"))) << b.Console();

    // Conductivities of the layer water content (layer 1 conducts: the profile is thinner than 1 m).
    const SoilTableEntry& soil = b.soil[1];
    double*** w = b.Stack("theta");
    auto lambda = [&](int l, double lamWater) {
      const double th = w[1][2][l], ts = soil.theta_sat[size_t(l)], S = th + 1 - ts;
      return (ts - th) * 0.0262 + S * std::pow(0.58, (1 - ts) / S) * std::pow(lamWater, th / S);
    };
    const double lu = lambda(1, 0.5562), lf = lambda(1, 2.33);
    const double Ttop = (lu * TDD - lf * FDD) / (lf * (2 * 1440.0 / 525600) * 365);
    double*** T = b.Stack("Soil_Temperature_Stack");
    double*** z = b.Stack("geodetic_heads");
    if (Ttop < 0) {
      // Permafrost at the reference layer 4, linear up to the mean air temperature at the surface.
      EXPECT_NEAR(T[1][2][4], Ttop, 1e-9);
      EXPECT_NEAR(T[1][2][0], A, 1e-9);
      for (int l = 1; l <= 3; ++l)
        EXPECT_NEAR(T[1][2][l], A + (Ttop - A) * (z[1][2][0] - z[1][2][l]) / (z[1][2][0] - z[1][2][4]), 1e-9);
    } else {
      // No permafrost: the mean air temperature in layer 1, then the geothermal gradient.
      EXPECT_NEAR(T[1][2][1], A, 1e-12);
      for (int l = 2; l <= 4; ++l) EXPECT_NEAR(T[1][2][l] - T[1][2][l - 1], 0.1 * 0.06 / lambda(l, 0.5562), 1e-12);
    }
  }
  // Without heat transport there is no soil temperature to set.
  Basin b(1, 4, {1, 1, 2, 2});
  testutil::ChangeDir cd(b.dir.path());
  b.Add("temperature", 1);
  Model model(b);
  int code = 0;
  try {
    model->PreSpinUpStep(24, 1, 1, 2000);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 1040);
  EXPECT_TRUE(Contains(b.Console(), "FATAL: heat transfer model not active in unsatzon_model. This is required for "
                                    "pre-SpinUp!"));
}

// ---------------------------------------------------------------- lateral drainage

// Subbasin 2 is configured with a recession constant of 0: no lateral drainage, so no baseflow, also with
// the groundwater table at the surface (where an infinite rate times 0 gave no number).
TEST(UnsatRunoff, NoLateralDrainageGivesNoBaseflow) {
  Basin b(1, 4, {1, 1, 2, 2});  // kelsqlat "4 0", QB-Red.Faktor "1 2"
  testutil::ChangeDir cd(b.dir.path());
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  double** d = b.Grid("groundwater_distance");
  d[1][1] = d[1][3] = 0;
  d[1][2] = d[1][4] = -0.4;
  ASSERT_EQ(InitTracers(m), 0);
  // "baseflow" holds the initial baseflow as a rate over the hourly step (1 mm in 3600 s), the subbasin's
  // total runoff the mm of the step.
  double** q = b.Grid("baseflow");
  EXPECT_DOUBLE_EQ(q[1][1], 1.0 / 3.6e6);
  EXPECT_DOUBLE_EQ(q[1][2], std::exp(-0.1) / 3.6e6);
  EXPECT_EQ(q[1][3], 0.0);
  EXPECT_EQ(q[1][4], 0.0);
  EXPECT_DOUBLE_EQ(m.GetQg()[0][1], (1 + std::exp(-0.1)) / 2);
  EXPECT_EQ(m.GetQg()[0][2], 0.0);
  // The rate the column takes per water sub-step.
  EXPECT_EQ(ExponentialBaseflow(2.0, m.kelsqlat[2], 0.0, 4, 1000 * 60.0, 3), 0.0);
  EXPECT_EQ(ExponentialBaseflow(2.0, m.kelsqlat[2], -1.0, 4, 1000 * 60.0, 3), 0.0);
}

// With the groundwater model "baseflow" keeps the rate (m/s) it starts with (that of a warm start's state
// grid); the total runoff before the first end of step is that rate as mm of the hourly step, as without it.
TEST(UnsatRunoff, InitialBaseflowWithGroundwaterIsMmPerStep) {
  Basin b(1, 4, {1, 1, 2, 2});
  b.Add("aquifer_thickness_1", 5);
  b.Add("gw_storage_coeff_1", 0.1);
  testutil::ChangeDir cd(b.dir.path());
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  m.groundwaterActive = 1;
  double** q = b.Grid("baseflow");
  q[1][1] = q[1][2] = 1.0 / 3.6e6;
  q[1][3] = 2.0 / 3.6e6;
  q[1][4] = 4.0 / 3.6e6;
  ASSERT_EQ(InitTracers(m), 0);
  EXPECT_DOUBLE_EQ(m.GetQg()[0][1], 1.0);
  EXPECT_DOUBLE_EQ(m.GetQg()[0][2], 3.0);
  EXPECT_DOUBLE_EQ(q[1][4], 4.0 / 3.6e6);  // the rate itself stays for the columns' first sub-step
}
