// tavrelrzo on the example basin with the README's two vegetation layers ([multilayer_landuse]: the forest
// under a grass layer) and a tracer: each layer's interception storage keeps the tracer of its own water and
// passes the rest on to the layer below and the ground, and a warm start goes on with what each layer held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "readmesnippet.h"
#include "testutil.h"
#include "tracerlevels.h"
#include "warmstart.h"

namespace {

// The README's snippet of [multilayer_landuse] at the end of the control file `control` of the basin in `dir`.
void AppendVegetationLayers(const std::string& dir, const std::string& control) {
  const std::string path = dir + "/" + control;
  testutil::WriteFile(path, testutil::ReadFile(path) + "\n" + testutil::SnippetOf("[multilayer_landuse]").text);
}

}  // namespace

// basin_full.ctl with the two layers and its nitrate made evaporating, at 2.5 mg/l in the rain, the soil,
// groundwater and the reservoir (five days, three under the sanitizers, the rain of days 2 and 3 in them):
// every tracer table stays at 2.5 within 1e-4 of it every step, the outlet's too, as does every layer of the
// soil columns and of groundwater at the end. (Before the layers carried the tracer, the throughfall
// brought none: the soil fell to 0.29 mg/l in places and the outlet to 0.19 in the five days.)
TEST(VegetationLayers, AnEvaporatingTracerAtOneConcentrationStaysAtIt) {
  const int days = testutil::UnderSanitizers(3, 5);
  testutil::ExampleCopy copy(TAVRELRZO, "basin_full.ctl");
  auto replace = [&](const std::string& from, const std::string& to) {
    copy.WriteControl(copy.control, copy.Replaced(from, to));
  };
  replace("Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 4 gwini = 2",
          "Nitrate non_radioactive evaporating min_conc = 0 max_conc = 50 mg/l soilini = 2.5 gwini = 2.5");
  replace("C0 = 0 0 0 0 0 0 0 0 0", "C0 = 2.5 0 0 0 0 0 0 0 0");
  replace("23    end hour\n5     end day", "23    end hour\n" + std::to_string(days) + "     end day");
  AppendVegetationLayers(copy.dir.path(), copy.control);
  const testutil::ProcessResult run = copy.Run({copy.control});
  ASSERT_EQ(run.exitCode, 0) << testutil::Tail(run.output);

  // Both layers hold water at times, and the lower one passes less on than it takes.
  for (const char* name : {"si_Layer_1.sta", "si_Layer_2.sta"}) {
    double most = 0;
    for (const auto& row : tracerlevels::TableRows(copy.Output(name)))
      for (double x : row) most = std::max(most, x);
    EXPECT_GT(most, 0.05) << name;
  }
  size_t values = 0;
  for (const char* name : {"nitinter.sta", "nitsnow_.sta", "nitunsat.sta", "nitgrou1.sta", "nitSilti.sta",
                           "nitSurfa.sta", "nitirrig.sta", "nitrouti.sta", "nitpoint.sta"}) {
    SCOPED_TRACE(name);
    const auto rows = tracerlevels::TableRows(copy.Output(name));
    EXPECT_GE(rows.size(), size_t(24 * days));
    values += tracerlevels::ExpectTableAt(rows, 2.5, 1e-4);
  }
  EXPECT_GT(values, size_t(24 * days * 8));
  tracerlevels::ExpectNitrateStacksAt(copy, 2.5, 1e-4);
}

// basin.ctl with the two layers and its nitrate as it is (amounts), split in the rain of the evening of day 2
// (at 18 h) and of the afternoon of day 3 (at 14 h), while both layers hold water and nitrate: the part after
// a split reads each layer's storage and the nitrate it holds from the files the part before wrote
// (si_Layer_2.bin, nitinter_Layer_1.stk and nitinter_Layer_2.stk beside the example's state), so it writes
// the whole run's rows and ends with its state.
TEST(VegetationLayers, AWarmStartGoesOnWithEachLayersTracer) {
  std::vector<std::string> files = testutil::ExampleStateFiles();
  for (const char* f : {"si_Layer_2.bin", "nitinter_Layer_1.stk", "nitinter_Layer_2.stk"}) files.push_back(f);
  const testutil::WarmStartRuns runs(
      testutil::ExampleProgram{TAVRELRZO, "basin.ctl"}, {}, testutil::ExampleStateReading(), files, {{2, 18}, {3, 14}},
      {2, 12}, {3, 20}, [](const testutil::ScratchDir& d) { AppendVegetationLayers(d.path(), "basin.ctl"); });
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
  // Each layer's state at each split holds nitrate.
  for (int part : {1, 2})
    for (const char* name : {"nitinter_Layer_1.stk", "nitinter_Layer_2.stk"}) {
      const std::string bytes =
          testutil::ReadFile(runs.split.file("output_part" + std::to_string(part) + "/" + name));
      std::vector<double> all(bytes.size() / 8);
      std::memcpy(all.data(), bytes.data(), all.size() * 8);
      double most = 0;
      for (size_t k = 12; k < all.size(); ++k) most = std::max(most, all[k]);
      EXPECT_GT(most, 0.01) << "part " << part << " " << name;
    }
}

// An end state of the version whose interception followed no tracer through several layers has no layer
// files of the tracer: the warm start says so once and starts those layers' water without tracer.
TEST(VegetationLayers, AStateWithoutTheLayersTracerStartsThemWithout) {
  testutil::ScratchDir first, second;
  for (const testutil::ScratchDir* d : {&first, &second}) {
    testutil::CopyExampleBasin(d->path());
    AppendVegetationLayers(d->path(), "basin.ctl");
  }
  ASSERT_TRUE(testutil::SetModelTime(first.file("basin.ctl"), {1, 0}, {1, 5}));
  const testutil::ProcessResult made = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, first.path());
  ASSERT_EQ(made.exitCode, 0) << testutil::Tail(made.output);
  testutil::CopyOutputsToGrids(first.file("output"), second.path());
  for (const char* f : {"nitinter_Layer_1.stk", "nitinter_Layer_2.stk"}) {
    ASSERT_TRUE(std::filesystem::exists(second.file(std::string("grids/") + f))) << f;
    std::filesystem::remove(second.file(std::string("grids/") + f));
  }
  for (const std::string& missing : testutil::EditFile(second.file("basin.ctl"), testutil::ExampleStateReading()))
    ADD_FAILURE() << missing;
  ASSERT_TRUE(testutil::SetModelTime(second.file("basin.ctl"), {1, 6}, {1, 8}));
  const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, second.path());
  ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  EXPECT_EQ(testutil::MarkedWarnings(p.output), 1) << p.output;
  EXPECT_NE(p.output.find("the state read has no tracer storage of the vegetation layers (examples/basin/grids/./"
                          "nitinter_Layer_1.stk is missing)"),
            std::string::npos)
      << testutil::Tail(p.output);
}
