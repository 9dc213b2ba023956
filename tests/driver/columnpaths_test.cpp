// The soil columns of a whole run on their fast path and on the plain one (unsatzonmodellklasse::
// plainCurves): the example basin, with heat transport and frost, ponding, groundwater and river exchange,
// silting-up and the nitrate, writes the same files byte for byte either way over its first three days.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "examplerun.h"
#include "testutil.h"
#include "unsatzone/unsatzon.h"

namespace fs = std::filesystem;

TEST(ColumnPaths, TheExampleWritesTheSameFilesOnTheFastAndThePlainPath) {
  testutil::ExampleBasin fast, plain;
  for (auto [basin, plainCurves] : {std::pair{&fast, false}, std::pair{&plain, true}}) {
    // Three days: rain, and the frost of the second and third night.
    basin->Replace("23    end hour\n5     end day", "23    end hour\n3     end day");
    const bool wanted = plainCurves;
    basin->Run([](ModellApplication&, const std::string&) {}, [](ModellApplication&) {},
               [wanted](ModellApplication& app) { app.unsatzone->plainCurves = wanted; });
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(fast.dir.file("output"))) {
    const std::string name = e.path().filename().string();
    ++files;
    EXPECT_TRUE(testutil::ReadFile(e.path().string()) == testutil::ReadFile(plain.dir.file("output/" + name))) << name;
  }
  EXPECT_GT(files, 20u);
}
