/*
 * Exercises the behaviour that models inherit from teilmodellklasse, on a basin of 3 by 4 cells
 * built in memory. A test sets up the fixture, changes its settings or control text where needed,
 * and then constructs the model, because the constructor reads the control section and checks the
 * time step. Refusals during construction or zone ranking are compared as numeric codes through
 * CodeOf, while tracer set-up hands its code back in an argument. Messages are read from the
 * fixture's captured console. The solar tests set date, hour and position on the model by hand
 * before they ask for daylight.
 */
#include "driver/submodel/teilmod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>

#include "basinfixture.h"
#include "framework/diaglog.h"
#include "testutil.h"

namespace {

// A 3 x 4 basin with its zone grid registered at index 1 and a control file.
struct SubmodelFixture : testutil::BasinFixture {
  double** zones = nullptr;

  explicit SubmodelFixture(const std::string& control = "[snow_model]\n1 flow\n60 interval\n")
      : BasinFixture(3, 4, 1000, {{11, 11, 1, 0.11, 0}, {11, 11, 1, 1, 11}}) {
    zones = NewGrid(1);
    // Grids count rows and columns from 1, so this is the last cell. It lies outside the basin,
    // which leaves 11 cells inside; the tracer tests rely on it to see nodata kept there.
    zones[3][4] = -9999;
    Register(1, "zones.grd", "zonegrid", zones);
    WriteControl(control);
  }
};

// An active model keeps its control file open after construction so that reading can go on, so the
// test's model has to drop it at its end. When the base constructor ends early this destructor
// does not run, and the base has to close the file itself.
struct Submodel : teilmodellklasse {
  using teilmodellklasse::teilmodellklasse;
  ~Submodel() override { DropControlFile(); }
};

}  // namespace

// A derived model reads its own parameters from where the base stopped, so the value after the
// interval must come next. 60 minutes give 1440 / 60 = 24 steps a day.
TEST(SubmodelBase, ActiveSectionLeavesFilePositionedAfterInterval) {
  SubmodelFixture f("[snow_model]\n2 flow control\n60 interval\n7.5 next value\n");
  Submodel m(f.s, "snow_model");
  EXPECT_EQ(m.GetFlowControlParameter(), 2);
  EXPECT_EQ(m.GetTimeStep(), 60);
  EXPECT_EQ(m.stepsPerDay, 24);
  ASSERT_NE(m.controlFile, nullptr);
  double next = 0;
  m.ReadValue(m.controlFile, "%lf", &next, "next");
  EXPECT_EQ(next, 7.5);
  EXPECT_NE(f.console.str().find("initializing module snow_model\n"), std::string::npos);
}

// With flow control 0 the step returns before it stores its time: hour stays 0 although RunStep
// was given hour 5.
TEST(SubmodelBase, InactiveSectionClosesFileAndStepDoesNothing) {
  SubmodelFixture f("[snow_model]\n0\n60\n");
  Submodel m(f.s, "snow_model");
  EXPECT_EQ(m.GetFlowControlParameter(), 0);
  EXPECT_EQ(m.controlFile, nullptr);
  m.RunStep(5, 1, 2, 2000);
  EXPECT_EQ(m.hour, 0);
}

TEST(SubmodelBase, NoZoneTableMeansInactiveWithoutReading) {
  SubmodelFixture f("");
  // Must be cleared before the model is constructed. The control text has no section at all, so
  // flow control 0 and a silent console show that the section was not even looked for.
  f.s.zoneCodeMap = nullptr;
  Submodel m(f.s, "snow_model");
  EXPECT_EQ(m.GetFlowControlParameter(), 0);
  EXPECT_EQ(f.console.str(), "");
}

TEST(SubmodelBase, SectionErrors) {
  {
    SubmodelFixture f("[other]\n1\n60\n");
    EXPECT_EQ(f.CodeOf([&] { Submodel m(f.s, "snow_model"); }), 17);
    // The third argument makes the section optional: the same control file that ended with code 17
    // above now yields an inactive model.
    Submodel optional(f.s, "snow_model", false);
    EXPECT_EQ(optional.GetFlowControlParameter(), 0);
  }
  {
    SubmodelFixture f("[snow_model]\n1\nsixty\n");
    EXPECT_EQ(f.CodeOf([&] { Submodel m(f.s, "snow_model"); }), 17);
    EXPECT_NE(f.console.str().find("error in control file, time interval for ; snow_modelnot found!"),
              std::string::npos);
  }
  {
    SubmodelFixture f;
    f.s.controlFile = f.dir.file("missing.$$$");
    EXPECT_EQ(f.CodeOf([&] { Submodel m(f.s, "snow_model"); }), 28);
  }
  // A time interval that is no number is refused; one of 0 minutes or less, or longer than a leap year,
  // only where the model runs. The step sizes tables: "inf" (as "infex.sta" reads when a line is missing) or
  // 1e300 minutes would ask the evapotranspiration for more daylight hours than a size_t holds.
  const std::tuple<const char*, int, const char*> intervals[] = {
      {"[snow_model]\n1\nnan\n", 17,
       "error in control file, time interval for ; snow_model: value nan out of range (-inf..inf)!"},
      {"[snow_model]\n1\ninfex.sta\n", 17,
       "error in control file, time interval for ; snow_model: value inf out of range (-inf..inf)!"},
      {"[snow_model]\n1\n0\n", 63,
       "error in control file, time interval for ; snow_model: value 0 out of range (0..527040]!"},
      {"[snow_model]\n1\n-60\n", 63,
       "error in control file, time interval for ; snow_model: value -60 out of range (0..527040]!"},
      {"[snow_model]\n1\n527040\n", 0, ""},
      {"[snow_model]\n1\n527041\n", 63,
       "error in control file, time interval for ; snow_model: value 527041 out of range (0..527040]!"},
      {"[snow_model]\n1\n1e300\n", 63,
       "error in control file, time interval for ; snow_model: value 1e+300 out of range (0..527040]!"},
      {"[snow_model]\n0\n0\n", 0, ""},
      {"[snow_model]\n0\n1e300\n", 0, ""},
  };
  // The upper limit is 366 days of 1440 minutes, 527040, and is itself allowed, while 0 is not.
  // Values that are not finite end with 17 whatever the range; finite ones outside it end with 63,
  // and only if flow control is not 0.
  for (const auto& [control, code, message] : intervals) {
    SubmodelFixture f(control);
    EXPECT_EQ(f.CodeOf([&] { Submodel m(f.s, "snow_model"); }), code) << control;
    EXPECT_NE(f.console.str().find(message), std::string::npos) << f.console.str();
  }
}

// The step may equal the shift: 60 against 60 passes, 61 against 60 ends with code 63. The third
// case has flow control 0 and still ends, so this check does not depend on the model running.
TEST(SubmodelBase, TimeStepShorterThanStampShiftIs63EvenWhenInactive) {
  const std::tuple<std::string, double, int> cases[] = {
      {"[snow_model]\n1\n60\n", 60, 0}, {"[snow_model]\n1\n60\n", 61, 63}, {"[snow_model]\n0\n60\n", 61, 63}};
  for (const auto& [control, shift, code] : cases) {
    SubmodelFixture f(control);
    f.s.minToIntEnd = shift;
    EXPECT_EQ(f.CodeOf([&] { Submodel m(f.s, "snow_model"); }), code) << shift;
    if (code) {
      EXPECT_NE(f.console.str().find("is shorter than the parameter min_to_int_end with 61 minutes"),
                std::string::npos);
    }
  }
}

// A section that ends the construction with a code in the base part (the model is then never destroyed as
// itself) leaves no control file open: a program that builds models again and again would run out of files.
TEST(SubmodelBase, ConstructionEndedByACodeLeavesNoFileOpen) {
  auto openFiles = [] {
    namespace fs = std::filesystem;
    // Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor
    // is counted too, but equally in both calls, so it cancels out in the comparison.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const std::tuple<std::string, double, int> cases[] = {
      {"[snow_model]\none\n60\n", 0, 17}, {"[snow_model]\n1\nsixty\n", 0, 17}, {"[snow_model]\n1\n60\n", 61, 63}};
  for (const auto& [control, shift, code] : cases) {
    SubmodelFixture f(control);
    f.s.minToIntEnd = shift;
    // Taken after the fixture is built, so that whatever the fixture holds open is not mistaken
    // for a file left by the model.
    const auto before = openFiles();
    EXPECT_EQ(f.CodeOf([&] { Submodel m(f.s, "snow_model"); }), code) << control;
    EXPECT_EQ(openFiles(), before) << control;
  }
}

TEST(SubmodelBase, ProgressLineByReportInterval) {
  SubmodelFixture f;
  f.s.reportInterval = 24;
  Submodel m(f.s, "snow_model");
  // Drops the messages of the construction, so that the comparison below sees the progress output
  // alone.
  f.console.str("");
  // Of these 24 hourly steps only the one at hour 24 prints, as the report interval is 24.
  for (long h = 1; h <= 24; ++h) m.RunStep(h, 3, 9, 2001);
  EXPECT_EQ(f.console.str(), "          snow_model 3.9.2001 24. h (time of meteo data)\n");
  m.reportInterval = 0;  // no division by zero, no line
  f.console.str("");
  m.RunStep(24, 3, 9, 2001);
  EXPECT_EQ(f.console.str(), "");
}

TEST(SolarGeometry, DayLengthAgreesWithFao56) {
  SubmodelFixture f;
  Submodel m(f.s, "snow_model");
  double rise, set;
  m.SunriseSunset(3, 9, &rise, &set, -20, 0);
  EXPECT_NEAR(set - rise, 11.7, 0.06);  // FAO-56 example: 3 September, 20 degrees south
  m.SunriseSunset(21, 6, &rise, &set, 80, 0);
  // At 80 degrees north the sun does not set on this day, which is reported as rise 24 and set 0.
  // Their difference would be -24, so a caller has to treat this pair separately and not take it
  // for a day length.
  EXPECT_EQ(rise, 24);
  EXPECT_EQ(set, 0);
}

TEST(SolarGeometry, DaylightFractionOfADailyStep) {
  SubmodelFixture f("[snow_model]\n1\n1440\n");
  Submodel m(f.s, "snow_model");
  m.day = 15;
  m.month = 4;
  // The hour is the end of the step: with 1440 minutes the step runs from 0 to 24 h and holds the
  // night on both sides of the day.
  m.hour = 24;
  m.latitude = 0;
  // Place the cell so that solar noon is at 12 local time: sunrise 6, sunset 18.
  m.longitude = m.meridian - 15 * m.EquationOfTime(15, 4);
  m.DaylightFraction();
  EXPECT_NEAR(m.sunrise, 6, 1e-9);
  EXPECT_NEAR(m.sunset, 18, 1e-9);
  EXPECT_NEAR(m.nightBeforeSunrise, 6, 1e-9);
  EXPECT_NEAR(m.nightAfterSunset, 6, 1e-9);
  // 6 h before sunrise and 6 h after sunset make 12 of the step's 24 hours.
  EXPECT_NEAR(m.nightFraction, 0.5, 1e-9);
  EXPECT_NEAR(m.dayFraction, 0.5, 1e-9);
  EXPECT_EQ(m.nightFlag, 0);
}

TEST(SolarGeometry, PolarDayIsAllDayAndPolarNightHasNoDaylight) {
  SubmodelFixture f;
  Submodel m(f.s, "snow_model");
  m.latitude = 80;
  m.hour = 12;
  m.day = 21;
  m.month = 6;
  m.DaylightFraction();
  EXPECT_EQ(m.dayFraction, 1);
  EXPECT_EQ(m.nightFlag, 0);
  // Only the month changes on the same model, so the second call has to replace the fractions and
  // the flag of the polar day. Even the hour that ends at noon has no daylight here in December.
  m.month = 12;
  m.DaylightFraction();
  EXPECT_EQ(m.dayFraction, 0);
  EXPECT_EQ(m.nightFraction, 1);
  EXPECT_EQ(m.nightFlag, 1);
}

TEST(SolarGeometry, ElevationAndAzimuthAgree) {
  SubmodelFixture f;
  Submodel m(f.s, "snow_model");
  for (double h : {8.0, 12.0, 15.5}) {
    double az, el;
    m.SunAzimuthElevation(21, 3, &az, &el, 45, 10, h);
    // SunAzimuthElevation gives radians and SunElevation degrees, hence the conversion.
    EXPECT_NEAR(el * m.kDegreesPerRadian, m.SunElevation(21, 3, 45, 10, h), 1e-6) << h;
    // Azimuth runs clockwise from north, so values above pi are west. 10 degrees of longitude at
    // 15 degrees an hour bring solar noon 40 minutes forward, and the equation of time shifts it
    // by a few minutes more; 12.0 therefore already counts as afternoon.
    EXPECT_EQ(az > m.kPi, h > 12 - 10.0 / 15 - m.EquationOfTime(21, 3)) << "afternoon sun stands in the west";
  }
  EXPECT_NEAR(m.IncidenceCosine(0, 0.3, 1.0, 0.5), std::cos(0.5) * std::cos(0.3) + std::sin(0.5) * std::sin(0.3) * std::cos(1.0),
              1e-15);
  // Weights that sum to 0 give 0 instead of a division by zero. The next line is (3 * 1 + 5 * 3) /
  // 4 = 4.5.
  EXPECT_EQ(m.WeightedMean(3, 5, 0, 0), 0);
  EXPECT_EQ(m.WeightedMean(3, 5, 1, 3), 4.5);
  EXPECT_EQ(m.ScaledRatio(2, 4, 4), 0);
  EXPECT_EQ(m.ScaledRatio(2, 4, 2), 4);
}

// The flag goes from 1 to 2 with the printed report, and the second call, with zeros throughout,
// sets it back to 0 so that a later exception can be reported again.
TEST(SubmodelBase, ReportFpeOnceThenRearms) {
  SubmodelFixture f;
  Submodel m(f.s, "snow_model");
  f.console.str("");
  m.fpeFlag = 1;
  m.ReportFpe(1, 2, 3, 4, 0.5, 1, 2, 3, 4);
  EXPECT_EQ(f.console.str(), "fpe in i1: 1, i2: 2, i3: 3, i4: 4\na1: 0.5 a2: 1 a3: 2 a4: 3 a5: 4 \n");
  EXPECT_EQ(m.fpeFlag, 2);
  m.ReportFpe(0, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(m.fpeFlag, 0);
}

// One row of zone codes and the code RankZones is expected to end with, 0 for success. The row
// needs four values, because fill reads that many.
struct RankCase {
  std::vector<double> cells;  // 4 cells in one row
  int code;
};

TEST(SubmodelBase, RankZones) {
  SubmodelFixture f;
  Submodel m(f.s, "snow_model");
  memory_handling mem;
  double** grid = mem.matrix(1, 3, 1, 4, 3);
  auto fill = [&](std::vector<double> row1) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) grid[r][c] = r == 1 ? row1[c - 1] : -9999;
  };
  // Entered by hand under the soil model's name. The fixture's own "zonegrid" stays at index 1, so
  // getting this grid back shows that RankZones prefers the soil model's.
  f.registry[5].fileName = "sub.grd";
  f.registry[5].gridName = "zonegrid_soilmodel";
  f.registry[5].grid = grid;

  // Codes are ranked in ascending order from 1: 2, 5 and 9 become zones 1, 2 and 3, and the map
  // leads from code to rank. Code 2 fills two of the four valid cells, a share of 0.5.
  fill({5, 2, 2, 9});
  double** out = nullptr;
  std::vector<ZoneRecord> zones;
  std::vector<int32_t> map;
  int32_t count = 0, largest = 0;
  m.RankZones(out, zones, map, count, largest);
  EXPECT_EQ(out, grid);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(largest, 9);
  EXPECT_EQ(zones[1].code, 2);
  EXPECT_EQ(zones[2].code, 5);
  EXPECT_EQ(zones[3].code, 9);
  EXPECT_EQ(zones[1].cellCount, 2);
  EXPECT_EQ(zones[1].relArea, 0.5);
  EXPECT_EQ(zones[3].relArea, 0.25);
  EXPECT_EQ(map[2], 1);
  EXPECT_EQ(map[5], 2);
  EXPECT_EQ(map[9], 3);
  // Entry 0 is no zone: its relArea holds the whole area in km², here 4 cells of 1 km², and not a
  // share.
  EXPECT_EQ(zones[0].relArea, 4 * 1000.0 * 1000.0 / 1e6);

  // 32767 is the largest code accepted; one more, or a negative code other than nodata, ends with
  // 3. A grid with no valid cell ends with 7.
  const RankCase cases[] = {{{32767, 1, 1, 1}, 0}, {{32768, 1, 1, 1}, 3}, {{-1, 1, 1, 1}, 3},
                            {{-9999, -9999, -9999, -9999}, 7}};
  for (const auto& c : cases) {
    fill(c.cells);
    EXPECT_EQ(f.CodeOf([&] { m.RankZones(out, zones, map, count, largest); }), c.code) << c.cells[0];
  }
  mem.FreeMatrix(grid, 1, 3, 1, 4);
}

TEST(SubmodelBase, TracerStorageFluxAndStatistics) {
  SubmodelFixture f("[snow_model]\n1\n1440\n");
  Submodel m(f.s, "snow_model");
  std::vector<TracerInfo> table(2);
  table[1].name = "h3_";
  table[1].radioactive = 1;
  table[1].half_time = 10;
  table[1].path = "";
  table[1].statext = "sta";
  table[1].gridext = "grd";
  table[1].statcode = 2001;
  // Starts at a value that is not success, so the 0 checked below must have been written by
  // InitTracers.
  int error = -1;
  m.InitTracers(error, 1, table.data(), f.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << f.console.str();
  // The constant is 1 / ln 2, which turns a half-life into a mean lifetime. A daily step with a
  // half-life of 10 keeps about 0.933 of the tracer, and ten such steps keep half.
  EXPECT_NEAR(table[1].decayFactor, std::exp(-1.0 / (1.442695041111 * 10)), 1e-15);
  const int storage = m.LookupGrid(RegistryGridName{"concstor_tracer_1_snow_model"}, true);
  const int flux = m.LookupGrid(RegistryGridName{"concflux_tracer_1_snow_model"}, true);
  ASSERT_GT(storage, 0);
  EXPECT_EQ(flux, storage + 1);
  // The name joins the tracer's name, the first five characters of the model's name and the grid
  // extension: "h3_", "snow_" and ".grd".
  EXPECT_EQ(f.registry[storage].fileName, "h3_snow_.grd");
  EXPECT_EQ(f.registry[storage].grid[1][1], 0);
  EXPECT_EQ(f.registry[storage].grid[3][4], -9999);  // outside the zone grid
  EXPECT_STREQ(m.tracers[1].statisticsFileName, (f.dir.path() + "/h3_snow_.sta").c_str());
  m.ReleaseTracers();
  // Index 0 means not found: releasing the tracers also takes their grids out of the registry.
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"concstor_tracer_1_snow_model"}, true), 0);
}

// The stored concentration of a tracer read for a warm start: a value at every cell of the basin, never
// below 0 (but for the rounding of the run that wrote it); nodata outside the basin is fine.
TEST(SubmodelBase, StoredTracerConcentrationsWithinTheirRange) {
  struct Case {
    double cell22;  // the value at row 2, column 2
    int code;
    const char* words;  // after "<file> at row 2, column 2"
  };
  const Case cases[] = {
      {0.5, 0, ""},
      {-1e-7, 0, ""},
      {-0.5, 71, ": value -0.5 out of range [-1e-06..inf)!"},
      {-9999, 71, ": nodata inside the basin, where the run that wrote it computed a value"},
  };
  for (const Case& c : cases) {
    SubmodelFixture f("[snow_model]\n1\n1440\n");
    f.s.inputDirectory = f.dir.path() + "/";
    std::string grid = "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 1000\nnodata_value -9999\n";
    for (int r = 1; r <= 3; ++r)
      for (int col = 1; col <= 4; ++col)
        grid += (r == 2 && col == 2 ? std::to_string(c.cell22) : r == 3 && col == 4 ? "-9999" : "0.25") +
                std::string(col == 4 ? "\n" : " ");
    // The file must bear the name that InitTracers builds for this tracer and model, in the input
    // directory set above.
    testutil::WriteFile(f.dir.file("h3_snow_.grd"), grid);
    Submodel m(f.s, "snow_model");
    // Has to be set before InitTracers, which otherwise starts the storage at 0 inside the basin,
    // as in the test before.
    m.stateFileReadMode = 1;
    std::vector<TracerInfo> table(2);
    table[1].name = "h3_";
    table[1].statext = "sta";
    table[1].gridext = "grd";
    table[1].statcode = 0;
    int error = -1;
    m.InitTracers(error, 1, table.data(), f.statRegistry.data(), kStatRegistryCapacity);
    EXPECT_EQ(error, c.code) << c.cell22 << f.console.str();
    if (c.code != 0) {
      EXPECT_NE(f.console.str().find("the stored concentration of tracer 1 in " + f.dir.file("h3_snow_.grd") +
                                     " at row 2, column 2" + c.words),
                std::string::npos)
          << c.cell22 << f.console.str();
    }
    // Reached after a refused grid as well, so ReleaseTracers has to cope with an InitTracers that
    // ended with code 71.
    m.ReleaseTracers();
  }
}
