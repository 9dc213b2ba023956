// What the soil columns' tracer outputs show where a layer holds little or no water: the control cell's
// file and the top layer's concentration grid hold nodata for a layer without water, never a huge ratio
// of an amount to no water; the soil water's table is the tracer of the layers above the groundwater
// tables over their water, by subbasin and for the basin, nodata where the soil holds none above them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "unsatfixture.h"

using namespace unsattest;

namespace {

constexpr long kRows = 3, kCols = 4;  // subbasin 1 in columns 1 and 2, subbasin 2 in columns 3 and 4
constexpr double kNoValue = -9999;
constexpr double kDry = 5e-5;  // m³/m³: layer 1 of the control cell, below what has a concentration to show

struct TracerBasin {
  Basin b;
  std::vector<TracerInfo> tracers = std::vector<TracerInfo>(3);
  Model model;

  static Section Sec() {
    Section sec;
    sec.controlRow = 2;
    sec.controlColumn = 2;
    return sec;
  }
  TracerBasin() : b(kRows, kCols, kTwoZones, Sec()), model(b) {
    b.Add("concflux_tracer_1_input", 0);
    b.Add("concflux_tracer_2_input", 0);
    for (int t = 1; t <= 2; ++t) {
      TracerInfo& i = tracers[size_t(t)];
      i.name = t == 1 ? "nit" : "chl";
      i.evaporating = t == 2;  // "nit" kept as amounts, "chl" as concentrations
      i.max_conc = 1e9;
      i.statcode = 2001;
      i.statext = "sta";
      i.gridext = "stk";
    }
  }
  void SetUp() {
    ASSERT_EQ(model.error, 0) << b.Console();
    model->SelectInputGrid(false);
    int error = -1;
    model->InitTracers(error, 2, tracers.data(), b.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0) << b.Console();
  }
  double*** Theta() const { return b.Stack("theta"); }
  double*** Tracer(int t) const {
    return b.Stack(t == 1 ? "concstor_tracer_1_unsatzon_model" : "concstor_tracer_2_unsatzon_model");
  }
  // Sets a layer of a cell: its water content and the tracers at concentration c (mg/l).
  void Layer(long r, long c, int l, double theta, double conc) {
    Theta()[r][c][l] = theta;
    Tracer(1)[r][c][l] = conc * theta * 1000 * 0.1;  // an amount: mg/l x mm of the 0.1 m layer
    Tracer(2)[r][c][l] = conc;
  }
};

// The values of a control-point file's rows after their dates.
std::vector<std::vector<double>> PointRows(const std::string& path) {
  std::vector<std::vector<double>> rows;
  for (const std::string& line : testutil::Lines(testutil::ReadFile(path))) {
    std::istringstream in(line);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    if (v.size() == 8 && v[0] > 1000) rows.emplace_back(v.begin() + 4, v.end());
  }
  return rows;
}

}  // namespace

// Every cell holds 2 mg/l above its table in subbasin 1 and 4 (layer 1) and 6 (layer 2) in subbasin 2, 100
// below the tables (layers 3 and 4), the water contents 0.2, 0.3, 0.4, 0.45; the control cell's layer 1 has
// nearly dried out (5e-5 m³/m³), its nitrate amount left in it. The control-point file writes -9999 for
// that layer of the amount-kept nitrate and the concentration of every other layer; the evaporating
// tracer's concentration is its own. The soil water's table, by hand, in two cases: the tables in layer 3
// everywhere, and subbasin 2's tables at the surface (its soil water is groundwater's: nodata, and the
// basin is subbasin 1's).
TEST(UnsatTracerTables, DriedLayersAndTheSoilWater) {
  struct Case {
    const char* name;
    double tableOfSubbasin2;  // the groundwater layer of subbasin 2's cells
  };
  for (const Case& k : {Case{"tables in layer 3", 3}, Case{"subbasin 2's tables at the surface", 1}}) {
    SCOPED_TRACE(k.name);
    TracerBasin tb;
    testutil::ChangeDir cd(tb.b.dir.path());
    tb.SetUp();
    if (HasFatalFailure()) return;
    unsatzonmodellklasse& m = *tb.model.m;
    m.BeginStep(12, 2, 6, 2005);
    double** level = tb.b.Grid("groundwater_level");
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        const bool second = c >= 3;
        tb.Layer(r, c, 1, 0.2, second ? 4 : 2);
        tb.Layer(r, c, 2, 0.3, second ? 6 : 2);
        tb.Layer(r, c, 3, 0.4, 100);
        tb.Layer(r, c, 4, 0.45, 100);
        level[r][c] = second ? k.tableOfSubbasin2 : 3;
      }
    // The control cell: 0.01 mg/l x mm of nitrate in 0.005 mm of water; the evaporating tracer at 2.
    tb.Theta()[2][2][1] = kDry;
    tb.Tracer(1)[2][2][1] = 0.01;

    m.AppendTracerPoints();
    m.FlushTracerPoints();
    for (int t = 1; t <= 2; ++t) {
      const auto rows = PointRows(tb.b.dir.file(t == 1 ? "nitpoint.sta" : "chlpoint.sta"));
      ASSERT_EQ(rows.size(), 1u) << t;
      const std::vector<double> expected = {t == 1 ? kNoValue : 2.0, 2, 100, 100};
      for (size_t l = 0; l < 4; ++l) EXPECT_NEAR(rows[0][l], expected[l], 1e-9) << "tracer " << t << " layer " << l + 1;
    }

    // The top layer's grid, which irrigation from groundwater may fall back on: nodata where it dried.
    m.TopLayerConcentrations(1);
    m.TopLayerConcentrations(2);
    double** top1 = tb.b.Grid("concstor_tracer_1_unsatzon_model");
    double** top2 = tb.b.Grid("concstor_tracer_2_unsatzon_model");
    EXPECT_EQ(top1[2][2], kNoValue);
    EXPECT_NEAR(top1[1][1], 2.0, 1e-12);
    EXPECT_NEAR(top1[3][4], 4.0, 1e-12);
    EXPECT_NEAR(top2[2][2], 2.0, 1e-12);

    // The soil water: mg/l x mm over mm, by subbasin. Subbasin 1: five cells of 20 + 30 mm at 2, the control
    // cell's 0.005 mm with 0.01 and 30 mm at 2; subbasin 2: 20 mm at 4 and 30 mm at 6 in each of six cells.
    const double tracer1 = 5 * 100 + 0.01 + 60, water1 = 5 * 50 + 0.005 + 30;
    const double tracer2 = 6 * (80 + 180), water2 = 6 * 50.0;
    const bool none2 = k.tableOfSubbasin2 <= 1;
    const double sub1 = tracer1 / water1, sub2 = none2 ? kNoValue : tracer2 / water2;
    const double basin = none2 ? sub1 : (tracer1 + tracer2) / (water1 + water2);
    m.SoilWaterConcentrations(1);
    const double* row = m.columnTracers[1].soilTable->RegistryBlock().latest;
    EXPECT_NEAR(row[1], sub1, 1e-12);
    EXPECT_NEAR(row[2], sub2, 1e-12);
    EXPECT_NEAR(row[3], basin, 1e-12);
    // The evaporating tracer by the same water: its layers hold concentrations.
    m.SoilWaterConcentrations(2);
    const double* evaporating = m.columnTracers[2].soilTable->RegistryBlock().latest;
    EXPECT_NEAR(evaporating[1], (5 * 100 + kDry * 100 * 2 + 60) / water1, 1e-12);
    EXPECT_NEAR(evaporating[2], sub2, 1e-12);
  }
}

// The soil runoff's table (nitunsat.sta) with overland flow, whose direct runoff of a step is net of the water
// it offered the soil again and may be negative, its tracer too. Subbasin 1 in a table of cases, then a step
// of clearly positive runoff; subbasin 2 always 0.5 mm of baseflow at 2 mg/l; mm and mg/l, by hand. The
// table shows a subbasin's net tracer over its net water where the net runoff is more than a millionth of
// the water it is the balance of, else nodata, which then has no weight in the basin's; the tracer of such a
// step waits for the next step with runoff, which routing takes and the table shows with that step's water.
// So over the two steps the tracer routing takes and qg x nitunsat both are what left the soil, net.
TEST(UnsatTracerTables, NetRunoffOfNearlyNoneOrBelowShowsNodataAndItsTracerWaits) {
  struct Case {
    const char* name;
    double qb, cb, qi, ci, qd, cd;  // baseflow, interflow and net direct runoff of subbasin 1 at their tracer
    double shown;                   // the concentration the table shows
  };
  const double eps = 1e-8;  // mm of net runoff the balance of 0.6 mm leaves
  const Case cases[] = {
      {"clearly positive", 0.2, 3, 0.1, 6, 0.3, 1, 1.5 / 0.6},
      // the soil took back more tracer than it gave, with less water: a negative concentration
      {"positive water, negative tracer", 0.2, 1, 0, 0, -0.1, 5, -0.3 / 0.1},
      // 0.3 mm given back at 4 mg/l of 0.3 mm at 2 and 6: the net is round-off of 0 (5.6e-17 mm), its tracer
      // too (2.2e-16), a ratio of 4 mg/l of nothing
      {"none net", 0.2, 3, 0.1, 6, -0.3, 4, kNoValue},
      // 0.3 mg/l x mm of tracer with no water to carry it
      {"negative", 0.1, 3, 0, 0, -0.4, 2, kNoValue},
      {"negative, negative tracer", 0.1, 1, 0, 0, -0.4, 2, kNoValue},
      // 1e-8 mm left of 0.6 mm, with -0.3 mg/l x mm of tracer: -3e7 mg/l
      {"nearly none", 0.2, 3, 0.1, 6, -0.3 + eps, 5, kNoValue},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TracerBasin tb;
    testutil::ChangeDir cd(tb.b.dir.path());
    tb.SetUp();
    if (HasFatalFailure()) return;
    unsatzonmodellklasse& m = *tb.model.m;
    const double a1 = m.columnTracers[1].zones[1].relArea, a2 = m.columnTracers[1].zones[2].relArea;
    // mg/l x mm of subbasin 1: what left its soil net, what routing took, what qg x nitunsat books.
    double left = 0, routed = 0, booked = 0;
    const Case next = {"", 0.2, 3, 0.1, 6, 0.3, 1, 0};
    for (const Case* step : {&k, &next}) {
      const Case& s = *step;
      m.BeginStep(step == &k ? 12 : 13, 2, 6, 2005);
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c)
          for (int l = 1; l <= 4; ++l) tb.Layer(r, c, l, 0.3, 2);
      // The baseflow's tracer comes as the cells' sums: an amount for "nit" (mg/l x mm), by its water.
      auto baseflow = [&](int j, double q, double conc) {
        m.QBb[0][j] = q;
        ZoneRecord& z = m.columnTracers[1].baseflowSums[size_t(j)];
        z.cellCount = q * conc;
        z.areaSum = z.areaSum2 = q;
      };
      baseflow(1, s.qb, s.cb);
      baseflow(2, 0.5, 2);
      m.QIi[0][1] = s.qi;
      m.QIi[1][1] = s.ci;
      m.QDd[0][1] = s.qd;
      m.QDd[1][1] = s.cd;
      m.QIi[0][2] = m.QDd[0][2] = 0;
      const double net = s.qb + s.qi + s.qd, tracer = s.qb * s.cb + s.qi * s.ci + s.qd * s.cd;
      m.Qg[0][1] = net;
      m.Qg[0][2] = 0.5;
      m.ConcentrateTracers();
      left += tracer;
      routed += net * m.Qg[1][1];
      EXPECT_EQ(m.Qg[1][2], 2.0);
      const double* row = m.columnTracers[1].table->RegistryBlock().latest;
      EXPECT_EQ(row[2], 2.0);
      if (step == &k) {
        EXPECT_NEAR(row[1], k.shown, 1e-12);
        if (k.shown == kNoValue) {
          EXPECT_EQ(m.Qg[1][1], 0.0);  // the water, if any, leaves without it
          EXPECT_NEAR(m.heldRunoffTracer[1][1], tracer, 1e-15);
        }
        const double basin = k.shown != kNoValue ? (a1 * tracer + a2 * 0.5 * 2) / (a1 * net + a2 * 0.5) : 2.0;
        EXPECT_NEAR(row[3], basin, 1e-12);
      } else {
        EXPECT_EQ(m.heldRunoffTracer[1][1], 0.0);
        const double carried = left - tracer;  // what the case's step left for this one
        EXPECT_NEAR(row[1], (k.shown == kNoValue ? tracer + carried : tracer) / net, 1e-12);
        EXPECT_NEAR(row[3], (a1 * row[1] * net + a2 * 0.5 * 2) / (a1 * net + a2 * 0.5), 1e-12);
      }
      if (row[1] != kNoValue) booked += net * row[1];
    }
    EXPECT_NEAR(routed, left, 1e-14);
    EXPECT_NEAR(booked, left, 1e-12);
  }
}

// The net runoff's tracer no water carried yet goes over to the next run with the state block, after the
// exchange's line: a run split after a step of negative net runoff carries it with the next step's water, as
// the whole run does; the block read back and written again is the same to the byte; a block without the
// line (nothing held, or a version before) holds none; a marker other than 1 or a line short of a value ends
// the run with 71.
TEST(UnsatTracerTables, HeldRunoffTracerGoesOverToTheNextRun) {
  // Subbasin 1's net runoff at its tracer (mg/l), subbasin 2 always 0.5 mm at 2 mg/l.
  auto step = [](unsatzonmodellklasse& m, long hour, double net, double conc) {
    m.BeginStep(hour, 2, 6, 2005);
    for (int j = 1; j <= 2; ++j) {
      m.QBb[0][j] = j == 1 ? 0.125 : 0.5;
      ZoneRecord& z = m.columnTracers[1].baseflowSums[size_t(j)];
      z.cellCount = m.QBb[0][j] * 2;
      z.areaSum = z.areaSum2 = m.QBb[0][j];
      m.QIi[0][j] = 0;
    }
    m.QDd[0][1] = net - 0.125;
    m.QDd[1][1] = conc;
    m.QDd[0][2] = 0;
    m.Qg[0][1] = net;
    m.Qg[0][2] = 0.5;
    m.ConcentrateTracers();
    return net * m.Qg[1][1];  // what routing takes
  };
  TracerBasin whole;
  testutil::ChangeDir cd(whole.b.dir.path());
  whole.SetUp();
  if (HasFatalFailure()) return;
  // The first step's -0.25 mg/l x mm wait for the second's 1.75.
  whole.model->SetSurfaceRoutingActive(1);
  const double routedWhole = step(*whole.model.m, 12, -0.375, 1) + step(*whole.model.m, 13, 0.5, 4);
  EXPECT_EQ(routedWhole, 1.5);

  TracerBasin first;
  testutil::ChangeDir cd1(first.b.dir.path());
  first.SetUp();
  if (HasFatalFailure()) return;
  unsatzonmodellklasse& a = *first.model.m;
  a.SetSurfaceRoutingActive(1);
  a.WriteStorageFile(false);
  const std::string none = testutil::ReadFile(first.b.dir.file("storage.ftz_0"));
  const std::string exchange = "it moved already: 0)\n";
  ASSERT_NE(none.find(exchange + "\n"), std::string::npos) << none;
  const double routedFirst = step(a, 12, -0.375, 1);
  a.heldRunoffTracer[2][2] = 1.0 / 3;  // the second tracer's, by hand
  a.WriteStorageFile(false);
  const std::string written = testutil::ReadFile(first.b.dir.file("storage.ftz_0"));
  const std::string label = " (the net runoff's tracer no water carried yet follows: per tracer a line of the "
                            "subbasins' mg/l x mm)\n";
  const std::string lines = "1" + label + "-0.25 0 (tracer 1)\n0 0.3333333333333333 (tracer 2)\n\n";
  ASSERT_NE(written.find(exchange + lines), std::string::npos) << written;

  TracerBasin second;
  testutil::ChangeDir cd2(second.b.dir.path());
  second.SetUp();
  if (HasFatalFailure()) return;
  unsatzonmodellklasse& m = *second.model.m;
  m.readStorageMode = 1;
  // With overland flow the direct runoff's outflow the block keeps is the last step's net, here -0.5 mm.
  m.SetSurfaceRoutingActive(1);
  const std::string file = second.b.dir.file("storage.ftz_0");
  testutil::WriteFile(file, written);
  m.ReadStorageFile();
  m.WriteStorageFile(false);
  EXPECT_EQ(testutil::ReadFile(file), written);
  testutil::WriteFile(file, written);
  m.ReadStorageFile();
  EXPECT_EQ(routedFirst + step(m, 13, 0.5, 4), routedWhole);

  testutil::WriteFile(file, none);
  m.ReadStorageFile();
  for (const std::vector<double>& t : m.heldRunoffTracer)
    for (double v : t) EXPECT_EQ(v, 0.0);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  for (const auto& [broken, message] :
       {std::pair{replaced("1" + label, "2" + label), "reading held tracer:\nvalue 2 is not 1 in storage file"},
        std::pair{replaced("0 0.3333333333333333 (tracer 2)", "0 (tracer 2)"),
                  "reading held tracer:\nno value could be read"}}) {
    SCOPED_TRACE(message);
    testutil::WriteFile(file, broken);
    int code = 0;
    try {
      m.ReadStorageFile();
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, 71);
    EXPECT_NE(second.b.Console().find(message), std::string::npos) << second.b.Console();
  }
  // Without overland flow the direct runoff leaves its storage: an outflow below 0 was written by no run.
  m.SetSurfaceRoutingActive(0);
  testutil::WriteFile(file, written);
  int code = 0;
  try {
    m.ReadStorageFile();
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 71);
  EXPECT_NE(second.b.Console().find("reading QDd:\nvalue -0.5 out of range [-1e-06..1e+05]"), std::string::npos);
}
