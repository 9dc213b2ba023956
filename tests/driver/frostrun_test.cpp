// tavrelrzo on the example basin with heat transport and a tracer in the soil columns: the frost of 2 and 3
// June freezes the top of the soil, the nitrate of the rain reaches the runoff, and the run gives the same
// files on one thread and on four.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "process.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Every output file of a run of the example basin on the given number of threads, by name.
std::map<std::string, std::string> RunExample(const char* threads, std::string& console) {
  testutil::ScratchDir dir;
  testutil::CopyExampleBasin(dir.path());
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  setenv("OMP_NUM_THREADS", threads, 1);
  const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, dir.path());
  if (before)
    setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else
    unsetenv("OMP_NUM_THREADS");
  console = p.output;
  EXPECT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir.file("output")))
    files[e.path().filename().string()] = testutil::ReadFile(e.path().string());
  return files;
}

}  // namespace

TEST(FrostRun, OneThreadEqualsFourThreadsAndTheFrostAndTracerShow) {
  std::string console1, console4;
  const auto one = RunExample("1", console1);
  const auto four = RunExample("4", console4);
  ASSERT_EQ(one.size(), four.size());
  for (const auto& [name, content] : one) {
    ASSERT_EQ(four.count(name), 1u) << name;
    EXPECT_TRUE(four.at(name) == content) << name;
  }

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
