// Whole runs of the example basin compared with each other: a warm start continues a run exactly, and the
// thread count changes no output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "process.h"
#include "testutil.h"
#include "warmstart.h"

namespace fs = std::filesystem;

// The example with all it runs (soil columns with heat and frost, snow, interception, routing with its
// reservoir and abstraction, irrigation) and the nitrate all of them carry.
TEST(Runs, AWarmStartContinuesTheExampleExactly) {
  const testutil::WarmStartRuns runs({}, testutil::ExampleStateReading(), testutil::ExampleStateFiles(), 4);
  for (const std::string& p : runs.problems) ADD_FAILURE() << p;
}

TEST(Runs, OneThreadAndFourThreadsWriteTheSameFiles) {
  testutil::ScratchDir one, four;
  const char* saved = std::getenv("OMP_NUM_THREADS");
  const std::string restore = saved ? saved : "";
  for (auto [dir, threads] : {std::pair{&one, "1"}, std::pair{&four, "4"}}) {
    testutil::CopyExampleBasin(dir->path());
    setenv("OMP_NUM_THREADS", threads, 1);
    const testutil::ProcessResult p = testutil::RunProcess(TAVRELRZO, {"basin.ctl"}, dir->path());
    ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 2000 ? p.output.size() - 2000 : 0);
  }
  if (saved) setenv("OMP_NUM_THREADS", restore.c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(one.file("output"))) {
    const std::string name = e.path().filename().string();
    ++files;
    EXPECT_EQ(testutil::ReadFile(e.path().string()), testutil::ReadFile(four.file("output/" + name))) << name;
  }
  EXPECT_GT(files, 20u);
}
