// The example's first two days of weather moved to the turn of the year (31 December 2005 and 1 January
// 2006): the dates of the run's entries carry their year on both sides of it, and progress entries come at a
// report interval beyond a day.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "testutil.h"

namespace yearsend {

// The station files of the copy with the rows of 1 June as 31 December 2005 and those of 2 June as 1 January
// 2006; the other days are dropped.
void MoveToTheYearsEnd(const testutil::ExampleCopy& r) {
  for (const char* name : {"temperature.txt", "precipitation.txt", "wind_speed.txt", "air_humidity.txt",
                           "global_radiation.txt", "sunshine_duration.txt"}) {
    const std::string path = r.dir.file(std::string("meteo/") + name);
    std::string text;
    for (const std::string& line : testutil::Lines(testutil::ReadFile(path))) {
      int y = 0, m = 0, d = 0, used = 0;
      if (std::sscanf(line.c_str(), "%d %d %d%n", &y, &m, &d, &used) != 3 || y < 1000) {
        text += line + "\n";
        continue;
      }
      if (d == 1) text += "2005\t12\t31" + line.substr(size_t(used)) + "\n";
      if (d == 2) text += "2006\t1\t1" + line.substr(size_t(used)) + "\n";
    }
    testutil::WriteFile(path, text);
  }
}

// An iteration that never meets its tolerance (max_error below 0) is said in a WARNING at every step, dated
// by the step: the steps of both years are told apart by their year (without it a run of three years would
// have three entries "at 31.12. 23 h" and three "at 1.1. 0 h"). The run's report interval of 48 hours, above
// a day, gives progress entries too.
TEST(YearsEnd, ADatedWarningCarriesItsYear) {
  const testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  MoveToTheYearsEnd(r);
  std::string control = r.Control();
  testutil::ReplaceEach(control, testutil::Edits{
                                     {"24        report interval", "48        report interval"},
                                     {"1     start day\n6     start month\n2005  start year\n23    end hour\n5     end "
                                      "day\n6     end month\n2005  end year",
                                      "31    start day\n12    start month\n2005  start year\n23    end hour\n1     "
                                      "end day\n1     end month\n2006  end year"},
                                 });
  r.WriteControl("basin.ctl", control + "\n[unsatzon_tuning]\nmax_error = -1\nmax_iterations = 3\n");
  const testutil::ProcessResult p = r.Run({"basin.ctl"});
  ASSERT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  const std::string diagnostics = testutil::ReadFile(r.dir.file("Tavrel_Diag.xml"));
  for (const char* date : {"31.12.2005 23 h", "1.1.2006 0 h"}) {
    const std::string warning = "unsatzon_model: the soil water iteration stopped at max_iterations (3) above its "
                                "tolerance (-1) in 664 water sub-step(s) of 332 cell(s) at " + std::string(date) + ";";
    EXPECT_TRUE(testutil::Contains(p.output, warning)) << warning << "\n" << testutil::Tail(p.output);
    EXPECT_TRUE(testutil::Contains(diagnostics, warning)) << warning;
  }
  EXPECT_FALSE(testutil::Contains(p.output, "at 1.1. ")) << testutil::Tail(p.output);
  // Every other day at 23 h, the end of the day (the stamps mark the start of their hour): once in the run.
  EXPECT_TRUE(testutil::Contains(p.output, "(time of meteo data)")) << testutil::Tail(p.output);
}

}  // namespace yearsend
