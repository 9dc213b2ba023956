// tavrelrzo on the example basin with heat transport and a tracer in the soil columns: the frost of 2 and 3
// June freezes the top of the soil, and the nitrate of the rain reaches the runoff; irrigation in frost, and
// the cold winter with soil sub-steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "coldwinter.h"
#include "examplecopy.h"
#include "sharedrun.h"
#include "testutil.h"
#include "tracerlevels.h"
#include "warmstart.h"

namespace {

// The example's station temperatures 20 degrees colder on its first two days: the rain of the second
// evening falls as snow and builds basin_full.ctl's layered pack.
void ColdFirstDays(const std::string& temperatureFile) {
  std::string cold;
  for (const std::string& row : testutil::Lines(testutil::ReadFile(temperatureFile))) {
    int y, m, d, h;
    double t[5];
    if (std::sscanf(row.c_str(), "%d %d %d %d %lf %lf %lf %lf %lf", &y, &m, &d, &h, &t[0], &t[1], &t[2], &t[3],
                    &t[4]) != 9) {
      cold += row + "\n";
      continue;
    }
    char line[200];
    const double shift = d <= 2 ? -20.0 : 0.0;
    std::snprintf(line, sizeof line, "%d\t%d\t%d\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n", y, m, d, h, t[0] + shift,
                  t[1] + shift, t[2] + shift, t[3] + shift, t[4] + shift);
    cold += line;
  }
  testutil::WriteFile(temperatureFile, cold);
}

// The state a warm start of basin_full.ctl reads: the example's files and those of its layered pack.
std::vector<std::string> FullStateFiles() {
  std::vector<std::string> files = testutil::ExampleStateFiles();
  for (const char* f : {"swes.stk", "swel.stk", "temperSnow.stk", "thetaSnow.stk", "hhydSnow.stk", "hgeoSnow.stk",
                        "thickSnow.stk", "densSnow.stk", "upperIndexSnow.bin"})
    files.push_back(f);
  return files;
}

// The values of a binary stack the programs write (a header of 12 doubles, then each cell's levels) that lie
// below 0 and are not nodata, as "row r, column c, level l: value".
std::vector<std::string> NegativesInStack(const std::string& path) {
  const std::string bytes = testutil::ReadFile(path);
  std::vector<double> all(bytes.size() / 8);
  std::memcpy(all.data(), bytes.data(), all.size() * 8);
  std::vector<std::string> found;
  if (all.size() <= 12) return {"no stack in " + path};
  const size_t ncols = size_t(all[0]), cells = ncols * size_t(all[1]), levels = (all.size() - 12) / cells;
  for (size_t k = 0; k < cells; ++k)
    for (size_t L = 0; L < levels; ++L)
      if (const double x = all[12 + k * levels + L]; x < 0 && x != -9999)
        found.push_back("row " + std::to_string(k / ncols + 1) + ", column " + std::to_string(k % ncols + 1) +
                        ", level " + std::to_string(L) + ": " + std::to_string(x));
  return found;
}

}  // namespace

TEST(FrostRun, TheFrostAndTheTracerShow) {
  const testutil::SharedExampleRun& run = testutil::ExampleRunOn(1);
  const std::string& console = run.result.output;
  ASSERT_EQ(run.result.exitCode, 0) << console.substr(console.size() > 3000 ? console.size() - 3000 : 0);
  const std::map<std::string, std::string>& one = run.outputs;

  // The soil temperatures of the control point: the top layer goes below 0 °C during the frost and is
  // warm again at the end.
  ASSERT_EQ(one.count("cp_temperature.txt"), 1u);
  const auto rows = testutil::Lines(one.at("cp_temperature.txt"));
  ASSERT_EQ(rows.size(), 1u + 120u);
  double coldest = 100, last = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    double y, m, d, h, t1;
    ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lf %lf %lf %lf %lf", &y, &m, &d, &h, &t1), 5) << rows[i];
    coldest = std::min(coldest, t1);
    last = t1;
  }
  EXPECT_LT(coldest, 0.0);
  EXPECT_GT(last, 5.0);

  // The nitrate of the runoff of both subbasins: one row per step, between the concentrations of the rain
  // (2.5 mg/l) and of the soil and groundwater at the start (4 and 2 mg/l); the water that evaporates from
  // the soil leaves its nitrate behind, which over the five days raises the soil water a few per cent
  // above its 4 mg/l.
  ASSERT_EQ(one.count("nitunsat.sta"), 1u);
  const auto nitrate = testutil::Lines(one.at("nitunsat.sta"));
  ASSERT_EQ(nitrate.size(), 3u + 120u);
  for (size_t i = 3; i < nitrate.size(); ++i) {
    double y, m, d, h, c1, c2;
    ASSERT_EQ(std::sscanf(nitrate[i].c_str(), "%lf %lf %lf %lf %lf %lf", &y, &m, &d, &h, &c1, &c2), 6);
    for (double c : {c1, c2}) {
      EXPECT_GE(c, 2.0) << nitrate[i];
      EXPECT_LE(c, 4.2) << nitrate[i];
    }
  }
  // The state of the soil temperatures and the tracer storage are written at the end for a warm start.
  EXPECT_EQ(one.count("temper.stk"), 1u);
  EXPECT_EQ(one.count("nitunsat.stk"), 1u);
}

// basin_full.ctl with its nitrate made evaporating (held as concentrations) and at 2.5 mg/l in the rain, the
// soil and the groundwater, through two days 20 degrees colder than the example's (snow builds the layered
// pack) and the thaw of the third: at the end every layer of every soil column and groundwater hold 2.5, as
// do groundwater's table and the control cell's layers every step, within 0.5 %. The brook exchanges water
// with the columns (where it loses water into them, that water brings the river's nitrate: it came without,
// and the columns fell below 2.5); irrigation stays off.
TEST(FrostRun, AnEvaporatingTracerAtOneConcentrationStaysAtIt) {
  testutil::ExampleCopy copy(TAVRELRZO, "basin_full.ctl");
  auto replace = [&](const std::string& from, const std::string& to) {
    copy.WriteControl(copy.control, copy.Replaced(from, to));
  };
  replace("Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 4 gwini = 2",
          "Nitrate non_radioactive evaporating min_conc = 0 max_conc = 50 mg/l soilini = 2.5 gwini = 2.5");
  replace("[irrigation]\n1      flow control", "[irrigation]\n0      flow control");
  replace("23    end hour\n5     end day", "23    end hour\n3     end day");
  ColdFirstDays(copy.dir.file("meteo/temperature.txt"));
  const testutil::ProcessResult run = copy.Run({copy.control});
  ASSERT_EQ(run.exitCode, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
  // The lowest and highest value of a set, within 0.5 % of 2.5.
  auto expectNearC = [](const std::vector<double>& v, const std::string& what) {
    ASSERT_FALSE(v.empty()) << what;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    EXPECT_GT(*lo, 0.995 * 2.5) << what;
    EXPECT_LT(*hi, 1.005 * 2.5) << what;
  };

  for (const auto& [name, first] : {std::pair{"nitunsat.stk", 1}, std::pair{"nit1grou.stk", 0}}) {
    const std::vector<double> v = tracerlevels::StackValues(copy.Output(name), size_t(first));
    EXPECT_GT(v.size(), 300u) << name;
    expectNearC(v, name);
  }
  // The tables of every step: groundwater by subbasin, the control cell's layers.
  for (const char* name : {"nitgrou1.sta", "nitpoint.sta"}) {
    const auto rows = tracerlevels::TableRows(copy.Output(name));
    std::vector<double> v;
    for (const auto& row : rows) v.insert(v.end(), row.begin(), row.end());
    EXPECT_EQ(rows.size(), 72u) << name;
    expectNearC(v, name);
  }
  // The pack held snow and lost it again.
  const std::string snow = testutil::ReadFile(copy.Output("storage.sta"));
  double most = 0, last = 0;
  for (const std::string& row : testutil::Lines(snow)) {
    double y, m, d, h, s;
    if (std::sscanf(row.c_str(), "%lf %lf %lf %lf %lf", &y, &m, &d, &h, &s) == 5 && y > 2000) most = std::max(most, last = s);
  }
  EXPECT_GT(most, 5.0);
  EXPECT_LT(last, most);
}

// Irrigation is water given on the ground or the crop, never snow. basin.ctl's second day alone at -5 °C
// everywhere: the orchard pumps its 24 mm of 2 June from groundwater in the frost (method 1 irrigates on its
// dates whatever the weather), the field takes river water until its soil freezes, and the rain of the
// evening falls as snow. With irrigation on and off the snowfall of every subbasin is the same
// in every step, and the rain grows by exactly the water irrigation gave (it fell as snow: 24 mm of snow
// on the orchard's cells).
TEST(FrostRun, IrrigationInFrostReachesTheGroundAsWater) {
  std::map<bool, std::map<std::string, std::vector<std::vector<double>>>> tables;
  for (const bool irrigated : {true, false}) {
    SCOPED_TRACE(irrigated ? "irrigation on" : "irrigation off");
    testutil::ExampleCopy copy(TAVRELRZO, "basin.ctl");
    std::string text = copy.Control();
    testutil::EndExampleAfterDay(text, 2);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"1     start day", "2     start day"},
                                   {"prain.sta 0 ", "prain.sta 2001 "},
                                   {"[irrigation]\n1 ", irrigated ? "[irrigation]\n1 " : "[irrigation]\n0 "}}) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    copy.WriteControl(copy.control, text);
    testutil::RewriteStations(copy.dir, [](const std::string& file, const testutil::StationRow& row,
                                           std::vector<testutil::StationRow>& out) {
      out.push_back(row);
      if (file == "temperature.txt")
        for (std::string& v : out.back().values) v = "-5.0";
    });
    const testutil::ProcessResult run = copy.Run({copy.control});
    ASSERT_EQ(run.exitCode, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
    for (const char* name : {"psnow.sta", "prain.sta", "irrig_gw.sta", "irrig_sw.sta"}) {
      if (!irrigated && std::string(name).starts_with("irrig")) continue;  // irrigation off writes none
      tables[irrigated][name] = tracerlevels::TableRows(copy.Output(name));
      ASSERT_EQ(tables[irrigated][name].size(), 24u) << name;
    }
  }
  auto& on = tables[true];
  auto& off = tables[false];
  double snow = 0, given = 0;
  for (size_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    EXPECT_EQ(on["psnow.sta"][i], off["psnow.sta"][i]);
    for (size_t z = 0; z < on["prain.sta"][i].size(); ++z) {
      const double irrigation = on["irrig_gw.sta"][i][z] + on["irrig_sw.sta"][i][z];
      EXPECT_NEAR(on["prain.sta"][i][z] - off["prain.sta"][i][z], irrigation, 2e-3) << "column " << z;
      given += irrigation;
    }
    snow += on["psnow.sta"][i].back();
  }
  EXPECT_GT(snow, 1.0);   // the rain of the evening of 2 June fell as snow
  EXPECT_GT(given, 1.0);  // the orchard's 24 mm of 2 June on its 16 cells, as means over the subbasins
}

// The cold winter of basin_full.ctl (its five days repeated, the first ten 12 K colder; here its first
// five days with 4 soil sub-steps, two with 2 under the sanitizers) and its nitrate made evaporating, at 2.5 mg/l
// in the rain, the soil and groundwater: every tracer table gets its row every step, the groundwater's too
// (with more than one sub-step it held its heads alone), and rain, soil, groundwater and irrigation water
// stay at 2.5 within 1e-4 of it, the tables every step and every layer of every column and of groundwater
// at the end. (The water of the orchard's irrigation that overland flow left on the cells below it
// entered their columns under the pack without its nitrate: their top layers fell to 2.47 by noon of
// 2 June, the soil's table to 2.4989 in the 20 days.)
TEST(FrostRun, TheColdWinterKeepsAnEvaporatingTracerWithSoilSubsteps) {
  const int days = testutil::UnderSanitizers(2, 5), substeps = testutil::UnderSanitizers(2, 4);
  testutil::ExampleCopy copy(TAVRELRZO, "basin_full.ctl");
  auto replace = [&](const std::string& from, const std::string& to) {
    copy.WriteControl(copy.control, copy.Replaced(from, to));
  };
  replace("Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 4 gwini = 2",
          "Nitrate non_radioactive evaporating min_conc = 0 max_conc = 50 mg/l soilini = 2.5 gwini = 2.5");
  replace("[soil_surface_groundwater_substeps]\n1", "[soil_surface_groundwater_substeps]\n" + std::to_string(substeps));
  testutil::MakeColdWinter(copy, days);
  const testutil::ProcessResult run = copy.Run({copy.control});
  ASSERT_EQ(run.exitCode, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
  size_t values = 0;
  for (const char* name : {"nitunsat.sta", "nitgrou1.sta", "nitinter.sta", "nitsnow_.sta", "nitirrig.sta",
                           "nitSilti.sta", "nitSurfa.sta"}) {
    SCOPED_TRACE(name);
    const auto rows = tracerlevels::TableRows(copy.Output(name));
    EXPECT_EQ(rows.size(), size_t(24 * days));
    values += tracerlevels::ExpectTableAt(rows, 2.5, 1e-4);
  }
  EXPECT_GT(values, size_t(24 * days * 5));
  tracerlevels::ExpectNitrateStacksAt(copy, 2.5, 1e-4);
}

// The same cold evening with the example's nitrate made evaporating (the rain at 2.5 mg/l, the soil at 4,
// groundwater at 2), from noon of the second day on, whole and split at 18 h: snow falls then on the pack
// the two hours before built. The part after the split finds in the state the pack the part before left
// and counts the new snow at the snow cover's concentration, as the whole run does, so it writes the whole
// run's rows and ends with its state.
TEST(FrostRun, AWarmStartUnderThePackCarriesAnEvaporatingTracerOnExactly) {
  const testutil::WarmStartRuns runs(
      testutil::ExampleProgram{TAVRELRZO, "basin_full.ctl"},
      {{"Nitrate non_radioactive non_evaporating", "Nitrate non_radioactive evaporating"}},
      testutil::ExampleStateReading(), FullStateFiles(), {{2, 18}}, {2, 12}, {3, 2},
      [](const testutil::ScratchDir& d) { ColdFirstDays(d.file("meteo/temperature.txt")); });
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // Snow lay at the split and fell in the step after it.
  const std::string snow = testutil::ReadFile(runs.whole.file("output_full/storage.sta"));
  double before = 0, after = 0;
  for (const std::string& row : testutil::Lines(snow)) {
    double y, m, d, h, s;
    if (std::sscanf(row.c_str(), "%lf %lf %lf %lf %lf", &y, &m, &d, &h, &s) != 5 || y < 2000) continue;
    if (d == 2 && h == 17) before = s;
    if (d == 2 && h == 18) after = s;
  }
  EXPECT_GT(before, 1.0);
  EXPECT_GT(after, before);
}

// The same cold start at noon of the second day with the example's nitrate as it is (amounts): in its
// second hour the baseflow drains most of the water of layer 6 at the outlet row before the flow. The
// amounts the columns hold stay at or above 0 (the layer was charged with tracer of the layer above that
// never passed through it, -132), so the warm start from the state of 13 h goes on and writes what the
// whole run writes.
TEST(FrostRun, AColdStartDrainedByTheBaseflowLeavesAmountsAWarmStartTakes) {
  const testutil::WarmStartRuns runs(
      testutil::ExampleProgram{TAVRELRZO, "basin_full.ctl"}, {}, testutil::ExampleStateReading(),
      FullStateFiles(), {{2, 14}}, {2, 12}, {2, 15},
      [](const testutil::ScratchDir& d) { ColdFirstDays(d.file("meteo/temperature.txt")); });
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  for (const std::string& stack : {runs.split.file("output_full_part1/nitunsat.stk"),
                                   runs.whole.file("output_full/nitunsat.stk")})
    for (const std::string& negative : NegativesInStack(stack)) ADD_FAILURE() << stack << ": " << negative;
}
