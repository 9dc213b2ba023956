#include "surface/irrigate.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "tables/irrigationtable.h"
#include "testutil.h"

namespace {

struct IrrigationSection {
  int flow = 1;
  double interval = 1440;
  std::string gwFile = "gw_irr.sta", swFile = "sw_irr.sta";
  int gwCode = 2001, swCode = 2001;
  bool complete = true;
  std::string after = "unmet_irr.sta 2001 the demand not met\n";  // what follows the two tables

  std::string Text() const {
    std::ostringstream s;
    s << "[irrigation]\n" << flow << " irrigation switch\n" << interval << " time interval\n";
    s << gwFile << " " << gwCode << " Name des GWSTANDstatfiles fuer groundwater\n";
    if (complete) s << swFile << " " << swCode << " Name des GWSTANDstatfiles fuer surface water\n" << after;
    return s.str();
  }
};

IrrigationTableEntry Entry(int method, int origin, std::vector<std::array<double, 3>> rows = {}, double minRatio = 0) {
  IrrigationTableEntry e;
  e.method = method;
  e.origin = origin;
  e.minEtrEtp = minRatio;
  if (method == 1 || method == 2) {
    e.months.assign(1, 0);
    e.days.assign(1, 0);
    e.amounts.assign(1, 0.0);
    for (const auto& r : rows) {
      e.months.push_back(int64_t(r[0]));
      e.days.push_back(int64_t(r[1]));
      e.amounts.push_back(r[2]);
    }
    e.tabcnt = int32_t(rows.size());
  }
  return e;
}

void SetDescription(RiverExchangeRecord& r, int32_t description, int32_t element) {
  r.description_no = description;
  r.element_no = element;
}

// A basin of rows x cols cells with the grids irrigation reads, its subbasins ("zonegrid_soilmodel" codes),
// the irrigation table, and routing's arrays for one tracer. Cell size 100 m: a cell is 0.01 km².
struct Farm {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  long nrows, ncols;
  std::vector<double**> grids;
  std::vector<RowExtent> extents;
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  std::vector<IrrigationTableEntry> table;
  SubmodelSettings s;
  int32_t n = 0;

  // Routing's side: rows 0 (water) and 1 (tracer) of n + 1 subbasins.
  std::vector<double> mi0, mi1, mf0, mf1, ab0, ab1;
  std::vector<int32_t> upstream, targets, descriptions;
  double* mi[2] = {};
  double* mf[2] = {};
  double* abfrel[2] = {};
  int32_t* routing[3] = {};
  std::vector<RiverExchangeRecord> rivers;

  Farm(long rows, long cols, const IrrigationSection& section = IrrigationSection())
      : nrows(rows), ncols(cols), extents(size_t(rows) + 1, RowExtent{1, int32_t(cols)}) {
    Add("zonegrid", 1);
    for (const char* name : {"zonegrid_soilmodel", "RelCellArea", "precipitation", "irrigation_codes", "Max_Pumping",
                             "irrigation_pumped", "irrigation_amounts", "SB_1_grid", "SBLOW_grid", "SBHIGH_grid", "ETR2ETP", "root_depth1"})
      Add(name, 0);
    Fill("RelCellArea", 1);
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.rowExtents = extents.data();
    s.ncols = int32_t(cols);
    s.nrows = int32_t(rows);
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = int32_t(rows);
    s.cellsize = 100;
    s.reportInterval = 1;
    s.inputDirectory = s.outputDirectory = dir.path() + "/";
    testutil::WriteFile(dir.file("c.$$$"), section.Text());
    s.controlFile = dir.file("c.$$$");
  }
  ~Farm() {
    for (double** g : grids) mem.FreeMatrix(g, 1, nrows, 1, ncols);
    for (double*** st : stacks) mem.FreeMatrix3D(st, 1, nrows);
  }
  std::vector<double***> stacks;

  // A stack of `levels` values per cell (levels 1..levels, as the soil columns register theirs).
  double*** AddStack(const std::string& name, int levels, double value) {
    double*** st = mem.Matrix3D(1, nrows, 1, ncols, levels, nrows);
    stacks.push_back(st);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c)
        for (int l = 0; l <= levels; ++l) st[r][c][l] = value;
    Add(name, 0);
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[i].gridName == name) registry[i].stack = st, registry[i].levels = levels;
    return st;
  }

  double** Add(const std::string& name, double value) {
    double** g = mem.matrix(1, nrows, 1, ncols, nrows);
    grids.push_back(g);
    int i = 1;
    while (!registry[i].gridName.empty()) ++i;
    registry[i].fileName = name;
    registry[i].gridName = name;
    registry[i].grid = g;
    Fill(name, value);
    return g;
  }
  double** Grid(const std::string& name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[i].gridName == name) return registry[i].grid;
    return nullptr;
  }
  void Fill(const std::string& name, double value) { Set(name, [value](long, long) { return value; }); }
  void Set(const std::string& name, const std::function<double(long, long)>& f) {
    double** g = Grid(name);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = f(r, c);
  }
  void Unregister(const std::string& name) {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[i].gridName == name) registry[i].gridName = "unused_" + name;
  }

  // The soil model's zone table of the subbasin codes, as the ranking builds it, and routing's arrays.
  void Rank() {
    double** codes = Grid("zonegrid_soilmodel");
    double** w = Grid("RelCellArea");
    std::vector<double> sums(kZoneMapSize, 0.0);
    std::vector<bool> present(kZoneMapSize, false);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) {
        present[size_t(codes[r][c])] = true;
        sums[size_t(codes[r][c])] += w[r][c];
      }
    zoneTable.assign(1, ZoneRecord{0, 0, 0, double(nrows * ncols) * 0.01, 0});
    n = 0;
    for (int k = 0; k < kZoneMapSize; ++k)
      if (present[size_t(k)]) {
        codeMap[size_t(k)] = ++n;
        zoneTable.push_back(ZoneRecord{0, 0, double(k), sums[size_t(k)] / double(nrows * ncols), 0});
      }
    s.zoneTable = zoneTable.data();
    s.zoneCount = n;
    s.largestZoneCode = int32_t(zoneTable.back().code);
    const size_t m = size_t(n) + 1;
    mi0.assign(m, 0), mi1.assign(m, 0), mf0.assign(m, 0), mf1.assign(m, 0), ab0.assign(m, 0), ab1.assign(m, 1);
    upstream.assign(2 * m, 0), targets.assign(m, 0), descriptions.assign(m, 0);
    mi[0] = mi0.data(), mi[1] = mi1.data(), mf[0] = mf0.data(), mf[1] = mf1.data();
    abfrel[0] = ab0.data(), abfrel[1] = ab1.data();
    routing[0] = upstream.data(), routing[1] = targets.data(), routing[2] = descriptions.data();
    rivers.assign(m, RiverExchangeRecord{});
  }

  void UseTable(std::vector<IrrigationTableEntry> entries) {
    table.assign(1, IrrigationTableEntry{});
    table[0].code = int32_t(entries.size());
    for (auto& e : entries) table.push_back(e);
    s.irrigationTable = table.data();
  }

  void Wire(irrigationclass& m) {
    m.SetRiverExchangeTable(rivers.data());
    m.SetQg(nullptr);
    m.BindTracerStorage();
    m.SetMaxIrrigation(mi, mf);
    m.SetRoutingTargets(routing);
    m.SetAbfrel(abfrel);
  }

  // True when the console shows the text; the console receives entries without their level prefix.
  bool Logged(std::string text) const {
    if (text.rfind("FATAL: ", 0) == 0) text.erase(0, 7);
    return console.str().find(text) != std::string::npos;
  }

  std::vector<double> Values(const std::string& name) const {
    std::vector<double> v;
    double** g = Grid(name);
    for (long r = 1; r <= nrows; ++r) v.insert(v.end(), g[r] + 1, g[r] + ncols + 1);
    return v;
  }
};

struct IrrigationModel {
  int error = -1;
  irrigationclass m;
  explicit IrrigationModel(Farm& f) : m(error, f.s, "irrigation") {}
  ~IrrigationModel() {
    m.ReleaseTracers();
    m.DeleteModule();
  }
};

// 4 x 5 cells; columns 1-2 subbasin 10, columns 3-5 subbasin 20 (which subbasin 10 drains into); row 1
// has relative cell areas of 0.5. Columns 1-2 irrigate 12 mm on 15 June from surface water, column 3 by
// the soil-moisture rule from groundwater (250 mm asked, 2 mm pumped), column 4 30 mm from surface water,
// column 5 has code 0. Every cell has 1 mm of precipitation and 7 mm in "irrigation_amounts".
void BuildScenario(Farm& f) {
  f.Set("zonegrid_soilmodel", [](long, long c) { return c <= 2 ? 10.0 : 20.0; });
  f.Set("RelCellArea", [](long r, long) { return r == 1 ? 0.5 : 1.0; });
  f.Set("irrigation_codes", [](long, long c) { return c <= 2 ? 1.0 : (c == 3 ? 2.0 : (c == 4 ? 3.0 : 0.0)); });
  f.Fill("precipitation", 1);
  f.Fill("Max_Pumping", 2);
  f.Fill("SB_1_grid", 0.3);
  f.Fill("SBLOW_grid", 0.4);
  f.Fill("SBHIGH_grid", 0.8);
  f.Fill("root_depth1", 0.5);
  f.Fill("ETR2ETP", 1);
  f.Set("irrigation_amounts", [](long, long c) { return c == 3 ? 0.0 : 7.0; });
  f.UseTable({Entry(1, 2, {{6, 15, 12}}), Entry(3, 1), Entry(1, 2, {{6, 15, 30}})});
  f.Rank();
  f.targets[1] = 2;
  f.upstream[0] = 1;
  f.descriptions[2] = 1;
  f.mf0[1] = 5;  // the reservoirs of subbasin 10 can give 5 mm
  f.mf1 = {0, 9, 8};  // their concentration
  f.mi0[2] = 4;  // the river flowing into subbasin 20 can give 4 mm
  f.mi1 = {0, 5, 6};
  for (int i = 1; i <= 2; ++i) {
    f.rivers[size_t(i)].flowm3s = 20;
    f.rivers[size_t(i)].catchment_area = 5;
    f.rivers[size_t(i)].flow_mm[0] = 20.0 / 5 * 0.06 * 1440;
    SetDescription(f.rivers[size_t(i)], 1, i);
  }
}

std::vector<TracerInfo> OneTracer() {
  std::vector<TracerInfo> t(2);
  t[1].name = "no3";
  t[1].statcode = 2001;
  t[1].statext = "sta";
  t[1].gridext = "asc";
  return t;
}

}  // namespace

// Subbasin 10 asks 12 mm, its reservoirs give 5, no river flows into it: its cells get 5 mm, at the
// reservoirs' concentration (9, not the river's 5). Subbasin 20 asks 30 · 3.5 / 10.5 = 10 mm (weighted over
// all its cells), the river gives 4: its surface-water cells get 0.4 · 30 = 12 mm at the river's 6. The
// groundwater cells get their 2 mm of pump; the cell with code 0 gets nothing, whatever stood in the input
// grid.
TEST(Irrigation, StepGrantsWhatTheSourcesGive) {
  Farm f(4, 5);
  BuildScenario(f);
  f.Add("concflux_tracer_1_input", 2);
  f.Add("concstor_tracer_1_unsatzon_model", 8);
  IrrigationModel model(f);
  ASSERT_EQ(model.error, 0) << f.console.str();
  std::vector<TracerInfo> tracers = OneTracer();
  int error = -1;
  model.m.InitTracers(error, 1, tracers.data(), f.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << f.console.str();
  f.Wire(model.m);
  const std::vector<double> before = f.Values("precipitation");
  model.m.RunStep(24, 15, 6, 2001);

  const double granted[] = {0, 5, 5, 2, 12, 0};
  double** amounts = f.Grid("irrigation_amounts");
  double** p = f.Grid("precipitation");
  double** flux = f.Grid("concflux_tracer_1_irrigation");
  const double concentration[] = {0, (2 + 5 * 9) / 6.0, (2 + 5 * 9) / 6.0, 6, (2 + 12 * 6) / 13.0, 2};
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c) {
      EXPECT_NEAR(amounts[r][c], granted[c], 1e-12) << r << "," << c;
      EXPECT_NEAR(p[r][c], 1 + granted[c], 1e-12) << r << "," << c;
      EXPECT_NEAR(flux[r][c], concentration[c], 1e-12) << r << "," << c;
    }

  // Records as routing reads them: count, Σ surface water · weight, code, area value, Σ weight.
  const IrrigationRecord* rec = model.m.GetIrrigationRecords();
  ASSERT_NE(rec, nullptr);
  const double expected[3][5] = {{20, 77, 0, 0.2, 17.5}, {8, 35, 10, 0.35, 7}, {12, 42, 20, 0.525, 10.5}};
  for (int i = 0; i <= 2; ++i) {
    const IrrigationRecord& x = rec[i];
    const double got[5] = {x.cell_count, x.demand_mm, x.zone_code, x.relative_area, x.weight_sum};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], expected[i][k], 1e-12) << i << " " << k;
  }
  EXPECT_EQ(f.mf0[1], 5);     // taken from the reservoirs of subbasin 10
  EXPECT_EQ(f.mf0[2], 0);
  EXPECT_NEAR(f.mi0[2], 0.4, 1e-12);  // share of the river demand met
  EXPECT_EQ(f.mi0[1], 0);
  // The river of subbasin 20 lost 4 mm over 0.105 km² in a day; subbasin 10's river nothing.
  const double m3s = 4 * 0.2 * 0.525 / (0.06 * 1440);
  EXPECT_NEAR(f.rivers[2].flowm3s, 20 - m3s, 1e-12);
  EXPECT_NEAR(f.rivers[2].flow_mm[0], (20 - m3s) / 5 * 0.06 * 1440, 1e-9);
  EXPECT_EQ(f.rivers[1].flowm3s, 20);

  // Balance: the water added to precipitation is the water pumped plus the water routing withdraws from
  // reservoirs and rivers, (demand / weight sum) · Σ weight per subbasin.
  double added = 0, pumped = 0;
  const std::vector<double> after = f.Values("precipitation");
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c) {
      const size_t k = size_t((r - 1) * 5 + (c - 1));
      const double w = r == 1 ? 0.5 : 1.0;
      added += (after[k] - before[k]) * w;
      if (c == 3) pumped += amounts[r][c] * w;
    }
  double taken = 0;
  for (int i = 1; i <= 2; ++i) taken += rec[i].demand_mm / rec[i].weight_sum * rec[i].weight_sum;
  EXPECT_NEAR(taken, (5 + 0) * 7 + (0 + 4) * 10.5, 1e-9);
  EXPECT_NEAR(added, pumped + taken, 1e-9);

  // The soil columns are to give the pumped water: 2 mm at the groundwater cells, nothing elsewhere.
  double** pumping = f.Grid("irrigation_pumped");
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c) EXPECT_EQ(pumping[r][c], c == 3 ? 2.0 : 0.0) << r << "," << c;

  // Statistics of the step: means per subbasin over all of its cells.
  const StatRegistryEntry& gw = model.m.groundwaterStats.table->RegistryBlock();
  const StatRegistryEntry& sw = model.m.surfaceStats.table->RegistryBlock();
  EXPECT_NEAR(gw.latest[1], 0, 1e-12);
  EXPECT_NEAR(gw.latest[2], 2 * 3.5 / 10.5, 1e-12);
  EXPECT_NEAR(sw.latest[1], 5, 1e-12);
  EXPECT_NEAR(sw.latest[2], 4, 1e-12);
  EXPECT_NEAR(sw.latest[3], 77 / 17.5, 1e-12);
  // Not met: subbasin 10 7 of 12 mm; in subbasin 20 the pump's cells 248 of 250 mm, the surface-water
  // cells 18 of 30 mm.
  const StatRegistryEntry& unmet = model.m.unmetStats.table->RegistryBlock();
  EXPECT_NEAR(unmet.latest[1], 7, 1e-12);
  EXPECT_NEAR(unmet.latest[2], (248 * 3.5 + 18 * 3.5) / 10.5, 1e-12);
  EXPECT_TRUE(f.Logged("irrigation: the saturated zone of 4 cells held less groundwater than their "
                       "irrigation asked for at 15.6.2001 24 h: 992 mm were not pumped (largest 248 mm at row 1, "
                       "column 3)"))
      << f.console.str();
  model.m.FlushStatistics();
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(f.dir.file("sw_irr.sta")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("irrigation water amount from  surface water [mm]_submodel:irrigation"), std::string::npos);
  EXPECT_NE(lines[3].find("5.0000\t4.0000\t4.4000"), std::string::npos) << lines[3];
  EXPECT_NE(testutil::ReadFile(f.dir.file("gw_irr.sta")).find("irrigation water amount from groundwater [mm]_submodel"),
            std::string::npos);
  EXPECT_NE(testutil::ReadFile(f.dir.file("unmet_irr.sta")).find("irrigation water demand not met [mm]_submodel"),
            std::string::npos);
}

// The worked amounts over two daily steps. On 15 June the soil-suction rule refills the root zone of a
// cell at SB_1 0.3 (SBLOW 0.4, SBHIGH 0.8, roots 0.5 m) with 250 mm, from the subbasin's reservoirs or by a
// pump that can give it; a date list asking 5 mm from a pump of 2 mm grants 2 mm. On 16 June, with SB_1 at
// 0.5 and a date not in the list, nothing is given, although the running amounts stand in the grid.
TEST(Irrigation, WorkedAmountsOverTwoDays) {
  Farm f(1, 3);
  f.Fill("zonegrid_soilmodel", 1);
  f.Set("irrigation_codes", [](long, long c) { return double(c); });
  f.Set("Max_Pumping", [](long, long c) { return c == 2 ? 2.0 : 1000.0; });
  f.Fill("SBLOW_grid", 0.4);
  f.Fill("SBHIGH_grid", 0.8);
  f.Fill("root_depth1", 0.5);
  f.Fill("ETR2ETP", 1);
  f.UseTable({Entry(3, 2), Entry(1, 1, {{6, 15, 5}}), Entry(3, 1)});
  f.Rank();
  IrrigationModel model(f);
  ASSERT_EQ(model.error, 0) << f.console.str();
  f.Wire(model.m);
  const struct {
    long day;
    double sb1;
    double granted[4];  // per column
  } days[] = {{15, 0.3, {0, 250, 2, 250}}, {16, 0.5, {0, 0, 0, 0}}};
  for (const auto& d : days) {
    SCOPED_TRACE(d.day);
    f.Fill("precipitation", 1);
    f.Fill("SB_1_grid", d.sb1);
    f.mf0[1] = 1000;  // the reservoirs can give the field's demand
    model.m.RunStep(24, d.day, 6, 2001);
    for (long c = 1; c <= 3; ++c) {
      EXPECT_NEAR(f.Grid("irrigation_amounts")[1][c], d.granted[c], 1e-12) << c;
      EXPECT_NEAR(f.Grid("precipitation")[1][c], 1 + d.granted[c], 1e-12) << c;
    }
    // Routing takes from the reservoirs what the surface-water cell received, over the subbasin's cells.
    EXPECT_NEAR(f.mf0[1], d.granted[1] / 3, 1e-12);
  }
}

// Hourly steps of the soil-suction rule (SBLOW 0.4, SBHIGH 0.8, roots 0.5 m) on five cells of one subbasin
// watered from its reservoirs, with the top soil layer's temperature and the snow cover as the soil and
// the snow model leave them:
// - column 1 lies frozen under 12 mm of snow with a dry root zone: never irrigated;
// - column 2 is thawed: starting at SB_1 0.3 its rule asks (0.8 - 0.3) · 0.5 · 1000 / 24 = 10.417 mm an
//   hour and keeps that amount while SB_1 rises past SBLOW towards SBHIGH, until SB_1 reaches 0.8; a
//   dusting of 5 mm, through which the water passes, does not stop it;
// - column 3 starts at SB_1 0.2 (12.5 mm an hour), waits under 6 mm of new snow, starts anew from the soil
//   it then finds (SB_1 0.35: 9.375 mm an hour) and waits again once its top layer freezes (-0.2 °C);
// - column 4 lies frozen under snow too, but its date list (24 mm on 15 June, pumped) irrigates as given;
// - column 5 (ETR/ETP rule, 0.3 below its 0.5) has a frozen top layer (-0.01 °C) without snow: waits.
// In hour 3 the reservoirs give half of the demand: the cells get half of their amounts, and the rules ask
// for the whole amounts again in hour 4. Continued from the state written after hour 2, a second model
// gives the same amounts.
TEST(Irrigation, SoilWaterRulesWaitForThawedGroundAndRefillToSBHigh) {
  const double r2 = 0.5 * 0.5 * 1000 / 24, r3 = 0.6 * 0.5 * 1000 / 24, r3again = 0.45 * 0.5 * 1000 / 24;
  struct Hour {
    double sb2, snow2, sb3, t3, snow3;
    bool shortage;
    double granted[6];  // per column
  };
  const Hour hours[] = {
      {0.3, 0, 0.2, 1.0, 0, false, {0, 0, r2, r3, 1, 0}},
      {0.45, 0, 0.3, 1.0, 6, false, {0, 0, r2, 0, 1, 0}},
      {0.6, 5, 0.35, 0.5, 0, false, {0, 0, r2, r3again, 1, 0}},
      {0.7, 0, 0.5, 0.5, 0, true, {0, 0, r2 / 2, r3again / 2, 1, 0}},
      {0.75, 0, 0.6, 0.5, 0, false, {0, 0, r2, r3again, 1, 0}},
      {0.8, 0, 0.6, -0.2, 0, false, {0, 0, 0, 0, 1, 0}},
  };
  IrrigationSection sec;
  sec.interval = 60;
  Farm f(1, 5, sec);
  f.s.writeDoubleGrids = true;  // as the state of the examples: a float grid would not read back the amounts
  f.Fill("zonegrid_soilmodel", 1);
  f.Set("irrigation_codes", [](long, long c) { return c == 4 ? 2.0 : (c == 5 ? 3.0 : 1.0); });
  f.Fill("Max_Pumping", 1000);
  f.Fill("SBLOW_grid", 0.4);
  f.Fill("SBHIGH_grid", 0.8);
  f.Fill("root_depth1", 0.5);
  f.Fill("ETR2ETP", 0.3);
  f.UseTable({Entry(3, 2), Entry(1, 1, {{6, 15, 24}}), Entry(4, 2, {}, 0.5)});
  f.Rank();
  double*** temperature = f.AddStack("Soil_Temperature_Stack", 3, 1.0);
  double** snow = f.Add("snow_storage_total", 0);

  auto model = std::make_unique<IrrigationModel>(f);
  ASSERT_EQ(model->error, 0) << f.console.str();
  f.Wire(model->m);
  model->m.ReadStorageFile("state.ftz_0", 0);
  model->m.SetInitFlag(1);
  for (int h = 0; h < 6; ++h) {
    SCOPED_TRACE(h);
    const Hour& k = hours[h];
    if (h == 3) {
      // The state after hour 2 goes on in a second model: the first writes it as a run ends.
      model.reset();
      model = std::make_unique<IrrigationModel>(f);
      ASSERT_EQ(model->error, 0) << f.console.str();
      f.Wire(model->m);
      model->m.ReadStorageFile("state.ftz_0", 1);
      EXPECT_FALSE(f.Logged("start anew")) << f.console.str();
    }
    // Only the top layer counts: the layers below are frozen throughout.
    for (long c = 1; c <= 5; ++c) temperature[1][c][2] = temperature[1][c][3] = -3;
    temperature[1][1][1] = -0.5, temperature[1][4][1] = -1, temperature[1][5][1] = -0.01;
    temperature[1][3][1] = k.t3;
    snow[1][1] = 12, snow[1][4] = 30, snow[1][2] = k.snow2, snow[1][3] = k.snow3;
    f.Set("SB_1_grid", [&](long, long c) { return c == 2 ? k.sb2 : (c == 3 ? k.sb3 : 0.2); });
    f.Fill("precipitation", 0);
    const double demand = (k.granted[2] + k.granted[3]) * (k.shortage ? 2 : 1) / 5;
    f.mf0[1] = k.shortage ? demand / 2 : 1000;
    model->m.RunStep(h, 15, 6, 2001);
    for (long c = 1; c <= 5; ++c) {
      EXPECT_NEAR(f.Grid("irrigation_amounts")[1][c], k.granted[c], 1e-12) << c;
      EXPECT_NEAR(f.Grid("precipitation")[1][c], k.granted[c], 1e-12) << c;
    }
    // What the reservoirs did not give counts as not met; a waiting rule asks for nothing.
    EXPECT_NEAR(model->m.unmetStats.table->RegistryBlock().latest[1], k.shortage ? demand / 2 : 0.0, 1e-12);
  }

  // A state without the grid (written by an earlier version): the rules start anew, so column 2, above
  // SBLOW, is not irrigated.
  model.reset();
  std::filesystem::remove(f.dir.file("state.ftz_0_irrigation_running"));
  model = std::make_unique<IrrigationModel>(f);
  ASSERT_EQ(model->error, 0) << f.console.str();
  f.Wire(model->m);
  model->m.ReadStorageFile("state.ftz_0", 1);
  EXPECT_TRUE(f.Logged("the soil-water rules of irrigation start anew")) << f.console.str();
  f.Set("SB_1_grid", [](long, long c) { return c == 2 ? 0.7 : 0.9; });
  model->m.RunStep(6, 15, 6, 2001);
  EXPECT_EQ(f.Grid("irrigation_amounts")[1][2], 0.0);
}

// Statistics switched off by their codes change nothing of the irrigation: the records are the module's own.
// Nor does the table of the demand not met, which comes with a third line of [irrigation]: a section that
// ends after the two tables (the next section, a comment or the end of the file follows) has none.
TEST(Irrigation, SurfaceWaterWithoutStatistics) {
  struct Case {
    int code;
    std::string after;
    bool unmetTable;
  } cases[] = {{2001, "unmet_irr.sta 2001\n", true},
               {0, "unmet_irr.sta 0\n", true},
               {2001, "", false},
               {2001, "\n[irrigation_table]\n2 irrigation types\n", false},
               {2001, "# unmet_irr.sta 2001\n", false}};
  std::vector<double> first;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.after);
    IrrigationSection sec;
    sec.gwCode = sec.swCode = k.code;
    sec.after = k.after;
    Farm f(4, 5, sec);
    BuildScenario(f);
    IrrigationModel model(f);
    ASSERT_EQ(model.error, 0) << f.console.str();
    f.Wire(model.m);
    model.m.RunStep(24, 15, 6, 2001);
    model.m.FlushStatistics();
    std::vector<double> results = f.Values("precipitation");
    for (int i = 1; i <= 2; ++i) results.push_back(model.m.GetIrrigationRecords()[i].demand_mm);
    if (first.empty()) first = results;
    EXPECT_EQ(results, first);
    EXPECT_NEAR(results[3], 13, 1e-12);
    EXPECT_EQ(model.m.unmetStats.table != nullptr, k.unmetTable);
    EXPECT_EQ(std::filesystem::exists(f.dir.file("unmet_irr.sta")), k.unmetTable && k.code > 1000);
  }
}

// Without reservoirs and with a river offering half of the demand the surface-water cells get half of
// their amount; on a day not in their list nothing at all.
TEST(Irrigation, HalfTheRiverDemandMet) {
  Farm f(3, 4);
  f.Set("zonegrid_soilmodel", [](long, long c) { return c <= 2 ? 1.0 : 2.0; });
  f.Fill("irrigation_codes", 1);
  f.Fill("precipitation", 0.5);
  f.UseTable({Entry(2, 2, {{7, 1, 20}})});
  f.Rank();
  f.targets[1] = 2;
  IrrigationModel model(f);
  ASSERT_EQ(model.error, 0) << f.console.str();
  f.Wire(model.m);
  f.mi0[2] = 5;  // 5 mm of the 10 asked for (20 mm a day over a 12-hour step)
  model.m.RunStep(12, 1, 7, 2001);
  double** a = f.Grid("irrigation_amounts");
  for (long r = 1; r <= 3; ++r) {
    EXPECT_EQ(a[r][1], 0);  // subbasin 1: nothing flows into it, no reservoirs
    EXPECT_NEAR(a[r][3], 5, 1e-12);
    EXPECT_NEAR(f.Grid("precipitation")[r][4], 5.5, 1e-12);
  }
  f.mi0[2] = 5;
  model.m.RunStep(12, 2, 7, 2001);
  EXPECT_EQ(a[1][3], 0);
  EXPECT_NEAR(f.Grid("precipitation")[1][3], 5.5, 1e-12);
}

// River water reaches a subbasin only from the channels and inflows that flow into its outlet: the
// scenario's surface-water cells lie in subbasins 10 (columns 1-2) and 20 (column 4); the groundwater cell
// of 20 and the cell without irrigation count for nothing. One WARNING names the subbasins without a river.
TEST(Irrigation, SubbasinsWithoutARiverAreNamed) {
  struct Case {
    std::vector<char> river;  // [1..2]: subbasins 10 and 20
    std::string warning;      // "" for none
  } cases[] = {
      {{0, 1, 1}, ""},
      {{0, 0, 1},
       "WARNING: irrigation: cells irrigated from surface water in subbasin 10 can take no river water: no channel "
       "or inflow of routing flows into its outlet, and river water comes only from those; a reservoir at the "
       "outlet alone gives them water\n"},
      {{0, 0, 0}, "in subbasins 10, 20 can take no river water: no channel or inflow of routing flows into their outlets"},
      {{}, "in subbasins 10, 20 can take no river water"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Farm f(4, 5);
    BuildScenario(f);
    IrrigationModel model(f);
    ASSERT_EQ(model.error, 0) << f.console.str();
    f.Wire(model.m);
    model.m.WarnOfSubbasinsWithoutRiver(c.river);
    EXPECT_EQ(f.log.EntriesOfLevel(DiagnosticsLog::WARNING), c.warning.empty() ? 0 : 1) << f.console.str();
    if (!c.warning.empty()) {
      EXPECT_TRUE(f.Logged(c.warning)) << f.console.str();
    }
  }
}

// Per thread count the same grids, records and routing arrays, bit for bit, over a few steps.
TEST(Irrigation, OneThreadEqualsFourThreads) {
  std::vector<double> results[2];
  int cut = 0;  // subbasins whose surface-water cells got part of their amount
  const int threadsBefore = omp_get_max_threads();
  for (int run = 0; run < 2; ++run) {
    omp_set_num_threads(run == 0 ? 1 : 4);
    IrrigationSection sec;
    sec.interval = 360;
    Farm f(37, 29, sec);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    f.Set("zonegrid_soilmodel", [](long r, long c) { return double(1 + (c * 3) / 30 + (r > 30 ? 3 : 0)); });
    f.Set("RelCellArea", [&](long, long) { return 0.5 + u(rng); });
    f.Set("irrigation_codes", [&](long, long) { return double(int(u(rng) * 7) - 1); });
    f.Set("Max_Pumping", [&](long, long) { return 3 * u(rng); });
    f.Set("SB_1_grid", [&](long, long) { return u(rng); });
    f.Fill("SBLOW_grid", 0.4);
    f.Fill("SBHIGH_grid", 0.7);
    f.Set("ETR2ETP", [&](long, long) { return u(rng); });
    f.Set("root_depth1", [&](long, long) { return 0.2 + u(rng); });
    f.Add("concflux_tracer_1_input", 2);
    f.Add("concstor_tracer_1_unsatzon_model", 8);
    f.UseTable({Entry(1, 2, {{3, 1, 10}, {3, 2, 4}}), Entry(3, 1), Entry(3, 2), Entry(4, 2, {}, 0.5), Entry(4, 1, {}, 0.6),
                Entry(5, 2)});
    f.Rank();
    f.targets = {0, 3, 3, 0, 6, 6, 0};
    for (int i = 1; i <= 6; ++i) {
      f.rivers[size_t(i)].flowm3s = 2 + i;
      f.rivers[size_t(i)].catchment_area = 3;
      SetDescription(f.rivers[size_t(i)], 1, i);
    }
    IrrigationModel model(f);
    ASSERT_EQ(model.error, 0) << f.console.str();
    std::vector<TracerInfo> tracers = OneTracer();
    int error = -1;
    model.m.InitTracers(error, 1, tracers.data(), f.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0);
    f.Wire(model.m);
    for (int step = 0; step < 4; ++step) {
      f.Set("precipitation", [&](long, long) { return u(rng) < 0.3 ? 0.0 : 4 * u(rng); });
      if (step == 0) f.Fill("irrigation_amounts", 3);
      for (int i = 1; i <= 6; ++i) {
        f.mi0[size_t(i)] = 6 * u(rng);
        f.mi1[size_t(i)] = u(rng);
        f.mf0[size_t(i)] = u(rng) < 0.5 ? 0.0 : 3 * u(rng);
      }
      model.m.RunStep(6 * step, 1 + step / 4, 3, 2001);
      for (const char* g : {"irrigation_amounts", "precipitation", "concflux_tracer_1_irrigation"}) {
        const std::vector<double> v = f.Values(g);
        results[run].insert(results[run].end(), v.begin(), v.end());
      }
      for (int i = 0; i <= 6; ++i) {
        const IrrigationRecord& rec = model.m.GetIrrigationRecords()[i];
        results[run].insert(results[run].end(),
                            {rec.cell_count, rec.demand_mm, rec.zone_code, rec.relative_area, rec.weight_sum});
        results[run].insert(results[run].end(), {f.mi0[size_t(i)], f.mf0[size_t(i)], f.rivers[size_t(i)].flowm3s});
      }
      for (int i = 1; i <= 6; ++i) cut += model.m.supply[size_t(i)].scale > 0 && model.m.supply[size_t(i)].scale < 1;
      results[run].push_back(model.m.surfaceStats.table->RegistryBlock().latest[2]);
      results[run].push_back(model.m.tracers[1].statistics->RegistryBlock().latest[1]);
    }
  }
  omp_set_num_threads(threadsBefore);
  EXPECT_GT(cut, 4);
  ASSERT_EQ(results[0].size(), results[1].size());
  size_t differing = 0;
  for (size_t i = 0; i < results[0].size(); ++i) differing += std::memcmp(&results[0][i], &results[1][i], sizeof(double)) != 0;
  EXPECT_EQ(differing, 0u);
}

// Bad input: a missing grid, an unreadable statistics line, and routing that is not modelled.
TEST(Irrigation, ConstructionFailures) {
  struct Case {
    const char* missing;
    bool completeSection;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"ETR2ETP", true, 33, "ETR2ETP not found in memory,\nThese data are needed within irrigation"},
      {"root_depth1", true, 33, "root_depth1 not found in memory"},
      {"irrigation_amounts", true, 33, "irrigation_amounts not found in memory"},
      {nullptr, false, 17, "FATAL: error in control file, Name des GWSTANDstatfiles fuer ; irrigationnot found!"},
  };
  for (const Case& c : cases) {
    IrrigationSection sec;
    sec.complete = c.completeSection;
    Farm f(2, 2, sec);
    f.Rank();
    if (c.missing) f.Unregister(c.missing);
    int code = 0;
    try {
      IrrigationModel model(f);
      code = model.error;
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, c.code) << c.message;
    EXPECT_TRUE(f.Logged(c.message)) << f.console.str();
  }
}

TEST(Irrigation, RoutingHasToBeModelled) {
  struct Case {
    std::function<void(irrigationclass&, Farm&)> call;
    const char* message;
  };
  const Case cases[] = {
      {[](irrigationclass& m, Farm& f) { m.SetMaxIrrigation(nullptr, f.mf); },
       "FATAL: if irrigation is modelled, also routing has to be modelled!\n(Adress of array maxirrig[] is NULL\n"},
      {[](irrigationclass& m, Farm& f) { m.SetMaxIrrigation(f.mi, nullptr); },
       "FATAL: if irrigation is modelled, also routing has to be modelled!\n(Adress of array maxirrigFromReservoirs[] is "
       "NULL\n"},
      {[](irrigationclass& m, Farm&) { m.SetRoutingTargets(nullptr); },
       "FATAL: if irrigation is modelled, also routing has to be modelled! \n(Adress of array routing-target is NULL)\n"},
      {[](irrigationclass& m, Farm&) { m.SetAbfrel(nullptr); },
       "FATAL: if irrigation is modelled, also routing has to be modelled! \n(Adress of array abfrel is NULL)\n"},
  };
  for (const Case& c : cases) {
    Farm f(2, 2);
    f.Rank();
    IrrigationModel model(f);
    ASSERT_EQ(model.error, 0) << f.console.str();
    int code = 0;
    try {
      c.call(model.m, f);
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, 60) << c.message;
    EXPECT_TRUE(f.Logged(c.message)) << f.console.str();
  }
}

// Switched off, or while SpinUp response units are in use, the module does nothing: no records, no
// demands on routing, precipitation untouched.
TEST(Irrigation, IdleModule) {
  for (const bool responseUnits : {false, true}) {
    IrrigationSection sec;
    sec.flow = responseUnits ? 1 : 0;
    Farm f(3, 3, sec);
    BuildScenario(f);
    f.s.spinUpSwitch = responseUnits ? 1 : 0;
    IrrigationModel model(f);
    ASSERT_EQ(model.error, 0) << f.console.str();
    EXPECT_FALSE(model.m.Active());
    EXPECT_EQ(model.m.GetIrrigationRecords(), nullptr);
    model.m.SetMaxIrrigation(nullptr, nullptr);
    model.m.SetRoutingTargets(nullptr);
    model.m.SetAbfrel(nullptr);
    int error = -1;
    model.m.InitTracers(error, 0, nullptr, f.statRegistry.data(), kStatRegistryCapacity);
    EXPECT_EQ(error, 0);
    model.m.RunStep(24, 15, 6, 2001);
    model.m.FlushStatistics();
    EXPECT_EQ(f.Values("precipitation"), std::vector<double>(9, 1.0));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("sw_irr.sta")));
  }
}
