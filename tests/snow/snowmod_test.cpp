// The snow model class: its section with the extra block of the energy-balance codes and their bounds,
// the grids it binds and creates, the elevation order of slides, a water balance over a season through
// the class, one thread against several, the layered-snow hand-over and the dump files.
#include "snow/snowmod.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "allocationcount.h"  // the cell loop is shown to make no allocation
#include "framework/calendar.h"
#include "snowfixture.h"

using snowtest::Basin;
using snowtest::Model;
using snowtest::Section;
using testutil::Contains;

namespace {

// A grid file of the basin's extent in ASCII.
std::string AsciiGrid(long rows, long cols, const std::vector<double>& values) {
  std::ostringstream s;
  s << "ncols " << cols << "\nnrows " << rows << "\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
  for (long r = 0; r < rows; ++r) {
    for (long c = 0; c < cols; ++c) s << values[size_t(r * cols + c)] << ' ';
    s << '\n';
  }
  return s.str();
}

}  // namespace

// ------------------------------------------------------------------------------------------ section

TEST(SnowModel, ReadsTheSectionAndTheExtraBlockOfTheEnergyBalanceCodes) {
  Section sec;
  sec.method = 5;
  Basin b(3, 4, sec);
  b.zones[3][4] = -9999;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  const schneemodellklasse& m = model.m;
  EXPECT_EQ(model.m.GetMethod(), 5);
  EXPECT_EQ(m.params.transzone, 1.0);
  EXPECT_EQ(m.params.CWH, 0.1);
  EXPECT_EQ(m.params.C2, 0.4);
  EXPECT_EQ(m.params.z0, 0.01);
  EXPECT_EQ(m.params.rmf.mean, 2.0);
  EXPECT_EQ(m.params.rmf.halfRange, 1.0);
  EXPECT_EQ(m.params.ALBsnow_max, 0.9);
  EXPECT_EQ(m.rainSpec.fileName, "rain.asc");
  EXPECT_EQ(m.totalSpec.fileName, "total.asc");
  EXPECT_EQ(m.statistics[schneemodellklasse::kStatOutflow].fileName, "outflow.sta");
  EXPECT_EQ(m.snowTempSpec.fileName, "snowtemp.asc");
  EXPECT_EQ(m.depositionSpec.fileName, "depo.asc");
  EXPECT_EQ(m.maxDepositionSlope, 50);
  EXPECT_EQ(m.maxDepositionFactor, 2);
  EXPECT_EQ(m.minSlideSlope, 25);
  EXPECT_EQ(m.slideMassFrac, 0.05);
  EXPECT_EQ(m.params.LWINcorr, 1.1);
  EXPECT_EQ(m.params.LWOUTcorr, 0.9);
  EXPECT_EQ(m.params.EnBalScaling, 0.8);
  EXPECT_TRUE(Contains(b.console.str(), "file snowmod, compiled at "));

  // Storages start empty inside the basin, nodata outside; unset temperatures are nodata; the energy
  // balance starts at 0 everywhere.
  for (const char* name : {"snowstorage_solid", "snowstorage_liquid", "snow_storage_total", "days_snow", "snow_age",
                           "snow_fraction", "rain_fraction", "snowcover_outflow", "melt_from_snowcover"}) {
    double** g = b.Grid(name);
    ASSERT_NE(g, nullptr) << name;
    EXPECT_EQ(g[1][1], 0.0) << name;
    EXPECT_EQ(g[3][4], -9999.0) << name;
  }
  EXPECT_EQ(b.Grid("snowtemp")[1][1], -9999.0);
  EXPECT_EQ(b.Grid("surftemp")[2][2], -9999.0);
  EXPECT_EQ(b.Grid("EnergyBalance")[3][4], 0.0);
  EXPECT_EQ(b.registry[size_t(b.Index("snowtemp"))].fileName, "snowtemp.asc");
  EXPECT_EQ(b.Grid("max_deposition"), nullptr);  // no slides with code 5
  EXPECT_EQ(model.m.GetSolidSnowStorage(), b.Grid("snowstorage_solid"));
  model.m.DeleteModule();
  EXPECT_EQ(b.Index("snowstorage_solid"), 0);
  EXPECT_EQ(b.Index("EnergyBalance"), 0);
}

TEST(SnowModel, CodesBelowFiveKeepTheDefaultsOfTheExtraBlock) {
  Section sec;
  sec.method = 2;
  Basin b(2, 2, sec);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_EQ(model.m.maxDepositionSlope, 55.0);
  EXPECT_EQ(model.m.maxDepositionFactor, 1.0);
  EXPECT_EQ(model.m.minSlideSlope, 30.0);
  EXPECT_EQ(model.m.slideMassFrac, 0.01);
  EXPECT_EQ(model.m.params.LWINcorr, 1.0);
  EXPECT_EQ(model.m.params.EnBalScaling, 1.0);
  for (const char* name : {"snowtemp", "surftemp", "EnergyBalance", "input_mass", "elev_order_row"})
    EXPECT_EQ(b.Grid(name), nullptr) << name;
  model.m.DeleteModule();
}

TEST(SnowModel, InactiveModelReadsNothingAndOffersNothing) {
  Section sec;
  sec.flow = 0;
  Basin b(2, 2, sec);
  Model model(b);
  EXPECT_EQ(model.error, 0);
  EXPECT_EQ(model.m.GetMethod(), 0);
  EXPECT_EQ(model.m.GetSolidSnowStorage(), nullptr);
  EXPECT_EQ(b.Grid("snowstorage_solid"), nullptr);
  model.m.ComputeStep(1, 1, 1, 2004);
  model.m.EndStep(1, 1, 1, 2004);
  model.m.DeleteModule();
}

TEST(SnowModel, BadValuesOfTheExtraBlockEndTheRunWithTheirCodeAndMessage) {
  struct Case {
    std::function<void(Section&)> change;
    int code;
    std::string message;
  } cases[] = {
      {[](Section& s) { s.extraLine = ""; }, 404,
       "cannot read additional parameters for snow model methods 5 to 11 from "},
      {[](Section& s) { s.extraLine = std::string(1, 'a'); }, 404, "cannot read additional parameters"},
      {[](Section& s) { s.maxDepositionSlope = 91; }, 405,
       "maxDepositionSlope not within parameter bounds of [0...90] Here: 91"},
      {[](Section& s) { s.maxDepositionFactor = 0; }, 406,
       "maxDepositionFactor not within parameter bounds of (0...inf). Here: 0"},
      {[](Section& s) { s.minSlideSlope = 0; }, 407,
       "minSlideSlope not within parameter bounds of [0...90]. Here: 0"},
      {[](Section& s) { s.slideMassFrac = 1.5; }, 408,
       "slideMassFrac not within parameter bounds of (0...1.0]. Here: 1.5"},
      {[](Section& s) { s.LWINcorr = 0; }, 408,
       "incoming long wave radiation correction factor LWINcorr not within parameter bounds of (0...3.0]. "
       "Here: 0"},
      {[](Section& s) { s.LWOUTcorr = 3.0001; }, 408,
       "outgoing long wave radiation correction factor LWOUTcorr not within parameter bounds of (0...3.0]. "
       "Here: 3.0001"},
      {[](Section& s) { s.method = 10, s.minSlideSlope = 91; }, 407, "minSlideSlope not within"},
      // Accepted edges.
      {[](Section& s) { s.LWOUTcorr = 3.0; }, 0, ""},
      {[](Section& s) { s.maxDepositionSlope = 0; }, 0, ""},
      {[](Section& s) { s.slideMassFrac = 1.0; }, 0, ""},
  };
  for (const Case& c : cases) {
    Section sec;
    c.change(sec);
    Basin b(2, 2, sec);
    Model model(b);
    EXPECT_EQ(model.error, c.code) << c.message;
    if (!c.message.empty()) {
      EXPECT_TRUE(Contains(b.console.str(), c.message)) << b.console.str();
    }
    if (c.code == 404) {
      EXPECT_TRUE(Contains(b.console.str(), b.s.controlFile));
    }
    if (c.code == 0) model.m.DeleteModule();
  }
}

TEST(SnowModel, MissingValueIsAControlFileError) {
  Section sec;
  sec.method = 1;
  Basin b(2, 2, sec);
  std::string text = sec.Text();
  text.replace(text.find("0.1 CWH"), 7, "wet CWH");
  testutil::WriteFile(b.s.controlFile, text);
  Model model(b);
  EXPECT_EQ(model.error, 17);
  EXPECT_TRUE(Contains(b.console.str(), "error in control file, CWH for ; snow_modelnot found!"));
}

// Values no snow pack can have end the run as values of the section out of their range (17); so does a
// number that is none.
TEST(SnowModel, ValuesOutOfTheirRangeAreControlFileErrors) {
  struct Case {
    std::function<void(Section&)> change;
    std::string message;  // "" for a value that is read
  } cases[] = {
      {[](Section& s) { s.CWH = 1.5; }, "error in control file, CWH for ; snow_model: value 1.5 out of range [0..1]!"},
      {[](Section& s) { s.C0 = -2.5; }, "error in control file, C0 for ; snow_model: value -2.5 out of range [0..inf)!"},
      {[](Section& s) { s.transzone = -1; },
       "error in control file, transzone for ; snow_model: value -1 out of range [0..inf)!"},
      {[](Section& s) { s.ALBmax = 1.2; },
       "error in control file, ALBsnow_max for ; snow_model: value 1.2 out of range [0..1]!"},
      {[](Section& s) { s.T0 = std::nan(""); },
       "error in control file, T0 for ; snow_model: value nan out of range (-inf..inf)!"},
      {[](Section& s) { s.enBalScaling = "-1"; },
       "error in control file, EnBalScaling for ; snow_model: value -1 out of range [0..inf)!"},
      {[](Section& s) { s.enBalScaling = "inf"; },
       "error in control file, EnBalScaling for ; snow_model: value inf out of range [0..inf)!"},
      {[](Section& s) { s.T0R = -3; }, ""},  // temperatures may lie below 0
  };
  for (const Case& c : cases) {
    Section sec;
    c.change(sec);
    Basin b(2, 2, sec);
    Model model(b);
    EXPECT_EQ(model.error, c.message.empty() ? 0 : 17) << c.message << b.console.str();
    EXPECT_TRUE(Contains(b.console.str(), c.message)) << b.console.str();
    if (c.message.empty()) model.m.DeleteModule();
  }
}

TEST(SnowModel, EnergyBalanceScalingIsOptional) {
  for (const std::string& line : {std::string("text"), std::string()}) {
    Section sec;
    sec.enBalScaling = line;
    Basin b(2, 2, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.console.str();
    EXPECT_EQ(model.m.params.EnBalScaling, 1.0);
    EXPECT_TRUE(Contains(b.console.str(), "Could not read the optional parameter EnBalScaling (double),\n"));
    EXPECT_TRUE(Contains(b.console.str(), "Setting default values of 1.0"));
    model.m.DeleteModule();
  }
}

TEST(SnowModel, MeltThresholdAboveRainSnowThresholdRaisesT0R) {
  struct Case {
    double T0R, T0;
    bool entry;
    double T0Rafter;
  } cases[] = {{0.5, 1.0, true, 1.0}, {1.0, 1.0, false, 1.0}, {2.0, 0.0, false, 2.0}};
  for (const Case& c : cases) {
    Section sec;
    sec.method = 1;
    sec.T0R = c.T0R;
    sec.T0 = c.T0;
    Basin b(2, 2, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    EXPECT_EQ(Contains(b.console.str(), "T0R (threshold temperature rain/snow) < T0 (threshold temperature snow melt)"),
              c.entry);
    EXPECT_EQ(model.m.params.T0R, c.T0Rafter);
    model.m.DeleteModule();
  }
}

TEST(SnowModel, NightTemperatureIsRequiredAbove720Minutes) {
  for (double interval : {720.0, 721.0}) {
    Section sec;
    sec.interval = interval;
    Basin b(2, 2, sec, false);
    Model model(b);
    if (interval == 720.0) {
      ASSERT_EQ(model.error, 0);
      EXPECT_EQ(model.m.nightTemperature, model.m.temperature);
      model.m.DeleteModule();
    } else {
      EXPECT_EQ(model.error, 33);
      EXPECT_TRUE(Contains(b.console.str(), "temperature_night not found in memory"));
    }
  }
}

TEST(SnowModel, InputsOfTheMethodCodeMustExist) {
  Section sec;
  sec.method = 4;
  Basin b(2, 2, sec);
  b.registry[size_t(b.Index("vapor_pressure"))].gridName = "vapour";
  Model model(b);
  EXPECT_EQ(model.error, 33);
  EXPECT_TRUE(Contains(b.console.str(), "vapor_pressure not found in memory"));
}

// Glacier or permafrost grids switch their sections on: without the section the run ends.
TEST(SnowModel, GlacierAndPermafrostGridsRequireTheirSections) {
  for (const char* grid : {"GlacierizedCells", "ThawCoeffPermaFrost"}) {
    Section sec;
    Basin b(2, 2, sec);
    b.Add(grid, 0.5);
    if (std::string(grid) == "ThawCoeffPermaFrost") {
      b.Add("PermafrostThawDepth", 0);
      b.Add("root_depth1", 1);
    }
    Model model(b);
    EXPECT_EQ(model.error, 17) << grid;
    EXPECT_TRUE(Contains(b.console.str(), "(EOF)not found!")) << grid;
  }
}

TEST(SnowModel, StateGridsAreBoundOrReadWithAValueAtEveryCell) {
  Section sec;
  sec.method = 1;
  sec.readgrid = 1;
  Basin b(2, 3, sec);
  double** registered = b.Add("snowstorage_solid", 7.0);
  const int registeredIndex = b.Index("snowstorage_solid");
  for (const char* file : {"liquid.asc", "total.asc", "days.asc", "age.asc"})
    testutil::WriteFile(b.dir.file(file), AsciiGrid(2, 3, {1, 2, 3, 4, 5, 6}));
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_EQ(model.m.solid, registered);  // found registered: no file named solid.asc is read
  double** liquid = b.Grid("snowstorage_liquid");
  ASSERT_NE(liquid, nullptr);
  EXPECT_EQ(liquid[1][3], 3.0);
  EXPECT_EQ(liquid[2][2], 5.0);
  EXPECT_EQ(b.registry[size_t(b.Index("snow_age"))].fileName, "age.asc");
  model.m.DeleteModule();
  EXPECT_EQ(b.Index("snowstorage_solid"), registeredIndex);  // the other model's grid stays registered

  // A state no run wrote ends the warm start with the state's code, naming the cell: snow below none, and
  // no value at a cell of the basin (which would start as no snow, and the snow of the cell lost).
  const struct {
    double value;
    std::string message;
  } cases[] = {{-5, "/liquid.asc at row 2, column 2: value -5 out of range [-1e-06..inf)!"},
               {-9999, "/liquid.asc at row 2, column 2: nodata inside the basin, where the run that wrote it computed "
                       "a value: a state read for a warm start needs a value at every cell of the basin!"}};
  for (const auto& c : cases) {
    Basin bad(2, 3, sec);
    for (const char* file : {"solid.asc", "total.asc", "days.asc", "age.asc"})
      testutil::WriteFile(bad.dir.file(file), AsciiGrid(2, 3, {1, 2, 3, 4, 5, 6}));
    testutil::WriteFile(bad.dir.file("liquid.asc"), AsciiGrid(2, 3, {1, 2, 3, 4, c.value, 6}));
    Model refused(bad);
    EXPECT_EQ(refused.error, 71);
    EXPECT_NE(bad.console.str().find("the liquid snow storage (mm) in " + bad.dir.path() + c.message),
              std::string::npos)
        << bad.console.str();
  }
}

TEST(SnowModel, ElevationOrderOfSlidesKeepsRowOrderForEqualElevations) {
  Section sec;
  sec.method = 8;
  Basin b(2, 3, sec);
  double** dem = b.Grid("[elevation_model]");
  const double z[2][3] = {{300, 100, 200}, {100, 50, 300}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) dem[r + 1][c + 1] = z[r][c];
  b.zones[2][3] = -9999;  // the 300 of row 2 is outside
  double** slope = b.Grid("slope_angle");
  slope[1][1] = 0;
  slope[1][2] = 27.5;
  slope[1][3] = 55;
  slope[2][1] = 60;
  slope[2][2] = 11;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_TRUE(model.m.wholeGrid);
  double** rows = b.Grid("elev_order_row");
  double** cols = b.Grid("elev_order_col");
  // Lowest first: (2,2) 50; (1,2) 100 before (2,1) 100; (1,3) 200; (1,1) 300.
  const double expectRow[5] = {2, 1, 2, 1, 1}, expectCol[5] = {2, 2, 1, 3, 1};
  const int pos[5][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(rows[pos[k][0]][pos[k][1]], expectRow[k]) << k;
    EXPECT_EQ(cols[pos[k][0]][pos[k][1]], expectCol[k]) << k;
  }
  EXPECT_EQ(rows[2][3], -9999.0);
  // Maximum deposition (code 8 reads the extra block too): factor 2 over 50 degrees.
  double** maxDep = b.Grid("max_deposition");
  EXPECT_EQ(maxDep[1][1], 2.0);
  EXPECT_DOUBLE_EQ(maxDep[1][2], 2.0 * (1.0 - 27.5 / 50.0));
  EXPECT_EQ(maxDep[1][3], 0.0);
  EXPECT_EQ(maxDep[2][1], 0.0);
  EXPECT_EQ(maxDep[2][3], -9999.0);
  EXPECT_EQ(b.Grid("input_mass")[1][1], 0.0);
  EXPECT_EQ(b.Grid("deposition")[2][3], -9999.0);
  model.m.DeleteModule();
}

TEST(SnowModel, BindsThroughfallWhenInterceptionRunsFirst) {
  Section sec;
  sec.method = 1;
  Basin b(1, 2, sec);
  double** throughfall = b.Add("throughfall0", 0);
  Model first(b);
  ASSERT_EQ(first.error, 0);
  first.m.BindPrecipitation(true);
  EXPECT_EQ(first.m.precipitation, throughfall);
  Model second(b);
  ASSERT_EQ(second.error, 0);
  second.m.BindPrecipitation(false);
  EXPECT_EQ(second.m.precipitation, b.Grid("precipitation"));
  second.m.DeleteModule();
  first.m.DeleteModule();
}

// ------------------------------------------------------------------------------------------ step

// Long steps: a night part with the night temperature, then a day part; the split written is the day's.
TEST(SnowModel, DailyStepComputesNightThenDay) {
  Section sec;
  sec.method = 1;
  sec.interval = 1440;
  Basin b(1, 1, sec);
  b.Fill("temperature_night", -5.0);  // all snow
  b.Fill("temperature", 3.0);         // all rain, melt (3 − 0) × 2.5 per day
  b.Fill("precipitation", 10.0);
  Model model(b);
  ASSERT_EQ(model.error, 0);
  model.m.BindPrecipitation(false);
  model.m.ComputeStep(24, 15, 3, 2004);
  const double wn = model.m.nightFraction, wd = model.m.dayFraction;
  ASSERT_GT(wn, 0.2);
  ASSERT_GT(wd, 0.2);
  EXPECT_NEAR(wn + wd, 1.0, 1e-12);
  double solid = 10.0 * wn, liquid = 10.0 * wd;
  const double melt = std::min(3.0 * 2.5 * wd, solid);
  solid -= melt;
  liquid += melt;
  const double out = liquid - 0.1 * solid;
  EXPECT_NEAR(b.Grid("snowstorage_solid")[1][1], solid, 1e-12);
  EXPECT_NEAR(b.Grid("snowstorage_liquid")[1][1], 0.1 * solid, 1e-12);
  EXPECT_NEAR(b.Grid("snowcover_outflow")[1][1], out, 1e-12);
  EXPECT_NEAR(b.Grid("melt_from_snowcover")[1][1], out, 1e-12);
  EXPECT_EQ(b.Grid("snow_fraction")[1][1], 0.0);
  EXPECT_EQ(b.Grid("rain_fraction")[1][1], 10.0);
  EXPECT_NEAR(b.Grid("snow_storage_total")[1][1], 1.1 * solid, 1e-12);
  model.m.DeleteModule();
}

namespace {

// A season of weather over the basin: cold with snowfall first, then a thaw. Returns per cell the sums
// of water input, outflow and snow evaporation.
struct SeasonSums {
  std::vector<double> input, out, evaporation;
};

void SetWeather(Basin& b, long step, long stepsPerDay, long days, long hour) {
  const double season = double(step) / double(stepsPerDay * days);  // 0..1
  const double dayCycle = std::sin(2.0 * M_PI * (double(hour) - 9.0) / 24.0);
  for (long r = 1; r <= b.nrows; ++r)
    for (long c = 1; c <= b.ncols; ++c) {
      const double base = -9.0 + 18.0 * season + 0.7 * double(c) - 0.5 * double(r);
      b.Grid("temperature")[r][c] = base + (stepsPerDay == 1 ? 4.0 : 5.0 * dayCycle);
      b.Grid("temperature_night")[r][c] = base - 4.0;
      const bool wet = (step + r + c) % (stepsPerDay == 1 ? 3 : 7) == 0;
      b.Grid("precipitation")[r][c] = wet ? (stepsPerDay == 1 ? 9.0 : 1.5) * (1.0 + 0.1 * double(c)) : 0.0;
      b.Grid("AspectCorrectedGlobalRadiation")[r][c] =
          stepsPerDay == 1 ? 3500.0 + 2000.0 * season : std::max(0.0, 500.0 * dayCycle) * (1.0 + 0.05 * double(r));
      b.Grid("wind_speed")[r][c] = 1.0 + 0.3 * double(c);
      b.Grid("cloudiness")[r][c] = wet ? 0.9 : 0.3;
      b.Grid("air_humidity")[r][c] = wet ? 0.95 : 0.6 + 0.05 * double(r);
      b.Grid("vapor_pressure")[r][c] = 5.0;
      b.Grid("deposition_index")[r][c] = 0.1 * double(c % 3);
      b.Grid("[elevation_model]")[r][c] = 800.0 + 150.0 * double(r);
    }
}

SeasonSums RunSeason(Basin& b, schneemodellklasse& m, long stepsPerDay, long days) {
  const size_t cells = size_t(b.nrows * b.ncols);
  SeasonSums sums{std::vector<double>(cells), std::vector<double>(cells), std::vector<double>(cells)};
  const bool eb = IsEnergyBalanceMethod(m.params.method);
  long day = 1, month = 12, year = 2003, step = 0;
  for (long d = 0; d < days; ++d) {
    for (long h = 1; h <= stepsPerDay; ++h, ++step) {
      const long hour = stepsPerDay == 1 ? 24 : h * 24 / stepsPerDay;
      SetWeather(b, step, stepsPerDay, days, hour);
      if (!eb) b.Fill("snow_evaporation", 0.0);  // the evaporation model takes none in this basin
      m.ComputeStep(hour, day, month, year);
      m.EndStep(hour, day, month, year);
      size_t i = 0;
      for (long r = 1; r <= b.nrows; ++r)
        for (long c = 1; c <= b.ncols; ++c, ++i) {
          sums.input[i] += b.Grid("precipitation")[r][c];  // after the deposition raise
          sums.out[i] += b.Grid("snowcover_outflow")[r][c];
          sums.evaporation[i] += eb ? b.Grid("snow_evaporation")[r][c] : 0.0;
        }
    }
    NextDay(day, month, year);
  }
  return sums;
}

}  // namespace

// Water that falls on the snow cover leaves it as outflow or by sublimation, or stays in it: over a season
// of snowfall and thaw, for every method group and for hourly and daily steps.
TEST(SnowModel, WaterBalanceOfTheCoverClosesOverASeason) {
  struct Case {
    int method;
    double interval;
    long days;
  } cases[] = {{1, 60, 40}, {2, 1440, 150}, {3, 60, 40}, {4, 360, 90}, {5, 60, 40},
               {5, 1440, 150}, {11, 60, 40}, {13, 60, 40}};
  for (const Case& c : cases) {
    Section sec;
    sec.method = c.method;
    sec.interval = c.interval;
    sec.storageStatCode = 1001;
    sec.outflowStatCode = 2001;
    Basin b(3, 4, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.console.str();
    model.m.BindPrecipitation(false);
    const long spd = long(1440 / c.interval);
    const SeasonSums s = RunSeason(b, model.m, spd, c.days);
    double outflow = 0, maxStored = 0;
    size_t i = 0;
    for (long r = 1; r <= b.nrows; ++r)
      for (long col = 1; col <= b.ncols; ++col, ++i) {
        const double stored = b.Grid("snowstorage_solid")[r][col] + b.Grid("snowstorage_liquid")[r][col];
        EXPECT_NEAR(s.input[i], s.out[i] + s.evaporation[i] + stored, 1e-9 * (1.0 + s.input[i]))
            << "method " << c.method << " dt " << c.interval << " cell " << r << "," << col;
        EXPECT_EQ(b.Grid("snow_storage_total")[r][col], stored);
        outflow += s.out[i];
        maxStored = std::max(maxStored, s.input[i] - s.out[i]);
      }
    EXPECT_GT(outflow, 0.0) << c.method;
    EXPECT_GT(maxStored, 0.0) << c.method;
    // The storage table's latest row is the mean storage of the basin.
    double mean = 0;
    for (long r = 1; r <= b.nrows; ++r)
      for (long col = 1; col <= b.ncols; ++col) mean += b.Grid("snow_storage_total")[r][col];
    mean /= double(b.nrows * b.ncols);
    const double* latest = b.Latest("snow_storage_in_mm____submodel:snow_model");
    ASSERT_NE(latest, nullptr);
    EXPECT_NEAR(latest[1], mean, 1e-9 * (1.0 + mean)) << c.method;
    model.m.FlushStatistics();
    model.m.DeleteModule();
    const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(b.dir.file("outflow.sta")));
    ASSERT_EQ(lines.size(), size_t(3 + spd * c.days)) << c.method;
    EXPECT_EQ(lines[1], "snow_melt_(effective_outflow_from_snow_cover)____submodel:snow_model");
  }
}

// Each cell is computed on its own, so the number of threads changes nothing.
TEST(SnowModel, OneThreadEqualsSeveral) {
  std::vector<double> results[2];
  const int threads = omp_get_max_threads();
  for (int pass = 0; pass < 2; ++pass) {
    omp_set_num_threads(pass == 0 ? 1 : 4);
    Section sec;
    sec.method = 5;
    sec.interval = 180;
    Basin b(23, 17, sec);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    model.m.BindPrecipitation(false);
    RunSeason(b, model.m, 8, 12);
    for (const char* name : {"snowstorage_solid", "snowstorage_liquid", "snowcover_outflow", "snowtemp", "surftemp",
                             "snow_evaporation", "albedo", "snow_age", "melt_from_snowcover"}) {
      double** g = b.Grid(name);
      for (long r = 1; r <= b.nrows; ++r) results[pass].insert(results[pass].end(), g[r] + 1, g[r] + 1 + b.ncols);
    }
    model.m.DeleteModule();
  }
  omp_set_num_threads(threads);
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
}

// The step allocates nothing per cell: a basin of 400 cells costs as many allocations as one of 4.
TEST(SnowModel, StepMakesNoAllocationPerCell) {
#ifndef TAVREL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocation counting is off in the sanitizer build";
#else
  long counts[2];
  const long sizes[2] = {2, 20};
  for (int i = 0; i < 2; ++i) {
    Section sec;
    sec.method = 5;
    Basin b(sizes[i], sizes[i], sec);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    model.m.BindPrecipitation(false);
    SetWeather(b, 5, 24, 10, 12);
    model.m.ComputeStep(12, 3, 1, 2004);  // the thread team is set up once
    const long before = gAllocations.load();
    model.m.ComputeStep(13, 3, 1, 2004);
    counts[i] = gAllocations.load() - before;
    model.m.DeleteModule();
  }
  EXPECT_EQ(counts[0], counts[1]);
#endif
}

// ------------------------------------------------------------------------------------------ layered snow

namespace {

struct LayeredBasin {
  Basin b;
  std::vector<SoilTableEntry> properties;
  double*** solid;
  double*** liquid;
  double*** thickness;
  double*** density;
  double*** temperature;
  double** upper;

  LayeredBasin(const Section& sec, long rows, long cols, int layers, double nominalThickness, double freshDensity)
      : b(rows, cols, sec), properties(snowtest::SnowLayerProperties(layers, nominalThickness, freshDensity)) {
    solid = b.AddStack("SnowWaterEquivalentSolid", layers, 0.0);
    liquid = b.AddStack("SnowWaterEquivalentLiquid", layers, 0.0);
    thickness = b.AddStack("SnowLayerThickness", layers, -9999.0);
    density = b.AddStack("SnowDensity", layers, -9999.0);
    temperature = b.AddStack("Temperature_Stack_Snow", layers, -9999.0);
    upper = b.Add("upperIndexSnow", layers + 1);
  }
};

}  // namespace

TEST(SnowModel, AddToSnowLayersFillsFromBelowAndTakesFromTheTop) {
  Section sec;
  sec.method = 1;
  LayeredBasin lb(sec, 1, 1, 5, 0.5, 100.0);  // 100 kg/m³: 0.5 m holds 50 mm
  Model model(lb.b);
  ASSERT_EQ(model.error, 0);
  model.m.SetHeatTransferActive(1);
  model.m.BindSnowLayers(1, lb.properties.data(), -1.0);
  double* s = lb.solid[1][1];
  double* th = lb.thickness[1][1];
  double* t = lb.temperature[1][1];

  // Layer 5 holds 40 mm (10 mm of room left), layer 4 is empty with room for 50 mm.
  s[5] = 40.0;
  th[5] = 0.4;
  lb.density[1][1][5] = 0.1;
  t[5] = -2.0;
  lb.upper[1][1] = 5;
  model.m.AddToSnowLayers(1, 1, false, 1.0, 30.0, -3.0);
  EXPECT_DOUBLE_EQ(s[5], 50.0);
  EXPECT_DOUBLE_EQ(s[4], 20.0);
  EXPECT_DOUBLE_EQ(th[4], 0.2);
  EXPECT_DOUBLE_EQ(lb.density[1][1][4], 0.1);
  EXPECT_EQ(lb.upper[1][1], 4.0);
  EXPECT_DOUBLE_EQ(s[0], 70.0);
  // Fresh snow enters at air temperature plus the offset: −3 − 1 = −4 °C.
  EXPECT_DOUBLE_EQ(t[4], -4.0);
  EXPECT_DOUBLE_EQ(t[5], (-2.0 * 40.0 - 4.0 * 10.0) / 50.0);

  // Taking 25 mm empties layer 4 (20 mm, its liquid water to the collector) and takes 5 mm from layer 5.
  lb.liquid[1][1][4] = 1.5;
  model.m.AddToSnowLayers(1, 1, false, 1.0, -25.0, 0.0);
  EXPECT_EQ(s[4], 0.0);
  EXPECT_EQ(th[4], -9999.0);
  EXPECT_EQ(t[4], -9999.0);
  EXPECT_DOUBLE_EQ(lb.liquid[1][1][0], 1.5);
  EXPECT_DOUBLE_EQ(s[5], 45.0);
  EXPECT_DOUBLE_EQ(th[5], 0.45);
  EXPECT_EQ(lb.upper[1][1], 5.0);
  EXPECT_DOUBLE_EQ(s[0], 45.0);

  // Second calls (snow on a glacier part) are not handed on; warm air gives fresh snow of 0 °C.
  model.m.AddToSnowLayers(1, 1, true, 1.0, 10.0, 5.0);
  EXPECT_DOUBLE_EQ(s[0], 45.0);
  lb.upper[1][1] = 6;  // no snow layer
  s[5] = 0;
  model.m.AddToSnowLayers(1, 1, false, 1.0, -5.0, 2.0);  // nothing to take
  EXPECT_EQ(lb.upper[1][1], 6.0);
  model.m.AddToSnowLayers(1, 1, false, 0.5, 8.0, 2.0);  // starts in the lowest layer
  EXPECT_DOUBLE_EQ(s[5], 4.0);
  EXPECT_DOUBLE_EQ(t[5], 0.0);
  EXPECT_EQ(lb.upper[1][1], 5.0);
  model.m.DeleteModule();
}

// A snow type without DryDensity gives fresh snow the dry soil's density (1500 kg/m³): new snow is then
// added as dense as water, never denser, so that no layer is thinner than its water (the pack's compaction
// caps the density the same way). 30 mm fill 0.03 m of the lowest of two layers of 0.5 m; 600 mm fill it
// (500 mm) and leave 100 mm, 0.1 m, to the top layer.
TEST(SnowModel, FreshSnowDenserThanWaterEntersAsDenseAsWater) {
  struct Case {
    double mm, lower, upper;  // added; then the water of layers 2 and 1
  };
  for (const Case& k : {Case{30.0, 30.0, 0.0}, Case{600.0, 500.0, 100.0}}) {
    SCOPED_TRACE(k.mm);
    Section sec;
    sec.method = 1;
    LayeredBasin lb(sec, 1, 1, 2, 0.5, 1500.0);
    Model model(lb.b);
    ASSERT_EQ(model.error, 0);
    model.m.BindSnowLayers(1, lb.properties.data(), 0.0);
    lb.upper[1][1] = 3;  // no snow yet
    model.m.AddToSnowLayers(1, 1, false, 1.0, k.mm, -5.0);
    const double* s = lb.solid[1][1];
    EXPECT_DOUBLE_EQ(s[2], k.lower);
    EXPECT_DOUBLE_EQ(s[1], k.upper);
    for (int l = 1; l <= 2; ++l) {
      if (!(s[l] > 0)) continue;
      EXPECT_DOUBLE_EQ(lb.thickness[1][1][l], s[l] / 1000.0) << l;
      EXPECT_DOUBLE_EQ(lb.density[1][1][l], 1.0) << l;
    }
    model.m.DeleteModule();
  }
}

// The step hands new snow and melt to the layers: their solid total follows the snow model's storage.
TEST(SnowModel, LayeredSnowFollowsTheSnowCover) {
  Section sec;
  sec.method = 1;
  LayeredBasin lb(sec, 2, 2, 4, 0.3, 150.0);
  Model model(lb.b);
  ASSERT_EQ(model.error, 0);
  model.m.BindSnowLayers(1, lb.properties.data(), 0.0);
  model.m.BindPrecipitation(false);
  const double temps[4] = {-4.0, -2.0, 3.0, 6.0};
  for (int step = 0; step < 4; ++step) {
    lb.b.Fill("temperature", temps[step]);
    lb.b.Fill("precipitation", step < 2 ? 20.0 : 0.0);
    model.m.ComputeStep(step + 1, 10, 2, 2004);
    EXPECT_NEAR(lb.solid[1][2][0], lb.b.Grid("snowstorage_solid")[1][2], 1e-12) << step;
  }
  EXPECT_GT(lb.liquid[1][2][0], 0.0);  // melt of the last step in the collector
  model.m.DeleteModule();
}

// Slides move snow between cells after the step; the layers of every cell are brought in line with the
// storage that slides and deposition left.
TEST(SnowModel, LayeredSnowFollowsSlidesAndDeposition) {
  Section sec;
  sec.method = 8;
  LayeredBasin lb(sec, 3, 3, 4, 0.3, 150.0);
  Basin& b = lb.b;
  for (long r = 1; r <= 3; ++r)
    for (long c = 1; c <= 3; ++c) {
      b.Grid("[elevation_model]")[r][c] = 1500.0 - 100.0 * double(r) + 10.0 * double(c);
      b.Grid("slope_angle")[r][c] = 40.0;
      b.Grid("slidefraction4")[r][c] = 1.0;  // downhill to the next row
      b.Grid("slidefraction2")[r][c] = 0.5;
    }
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindSnowLayers(1, lb.properties.data(), 0.0);
  model.m.BindPrecipitation(false);
  double moved = 0;
  for (int step = 0; step < 12; ++step) {
    b.Fill("temperature", step < 8 ? -4.0 : 4.0);
    b.Fill("precipitation", step < 6 ? 15.0 : 0.0);
    model.m.ComputeStep(step + 1, 10, 2, 2004);
    model.m.EndStep(step + 1, 10, 2, 2004);
    for (long r = 1; r <= 3; ++r)
      for (long c = 1; c <= 3; ++c) {
        moved += b.Grid("input_mass")[r][c];
        EXPECT_NEAR(lb.solid[r][c][0], b.Grid("snowstorage_solid")[r][c], 0.0005) << step << " " << r << "," << c;
      }
  }
  EXPECT_GT(moved, 1.0);
  EXPECT_GT(b.Grid("snowstorage_solid")[3][1], b.Grid("snowstorage_solid")[1][3]);  // lowest over highest
  model.m.DeleteModule();
}

// ------------------------------------------------------------------------------------------ dump files

namespace {

// A basin whose cells (1,2) and (2,1) hold inconsistent layered snow: snow above an empty layer, and
// liquid water in a layer without snow.
struct DumpBasin : LayeredBasin {
  explicit DumpBasin(long rows = 2, long cols = 3) : LayeredBasin(MethodOne(), rows, cols, 3, 0.3, 150.0) {
    solid[1][2][1] = 5.0;  // layer 2 below it empty
    liquid[2][1][2] = 1.0;
    solid[2][1][3] = 4.0;
    b.Fill("temperature", -5.0);
    b.Fill("precipitation", 2.0);
  }
  static Section MethodOne() {
    Section s;
    s.method = 1;
    return s;
  }
  std::vector<std::string> DumpFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(b.dir.path()))
      if (e.path().extension() == ".dmp") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

int StepCode(schneemodellklasse& m, long h, long d, long mo, long y) {
  try {
    m.ComputeStep(h, d, mo, y);
  } catch (int code) {
    return code;
  }
  return 0;
}

}  // namespace

// Every allocation of a step that writes dump files fails in turn, on four threads (a dump file's name
// and bytes are built inside the cell loop). None may end the program: a failure inside the loop ends in
// the memory entry of the model and code 81 after the loop.
TEST(SnowModel, AFailedAllocationForADumpFileEndsWithItsCode) {
#ifndef TAVREL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "operator new is replaced only without the sanitizers";
#else
  struct State {
    DumpBasin db;
    testutil::ChangeDir cd{db.b.dir.path()};
    Model model{db.b};
  };
  const long inTheLoop = StepsEndingInMemoryEntry(
      [] {
        auto st = std::make_unique<State>();
        EXPECT_EQ(st->model.error, 0);
        st->model.m.BindSnowLayers(1, st->db.properties.data(), 0.0);
        st->model.m.BindPrecipitation(false);
        st->model.m.SetDumpOptions(1, 0, 1, 0);
        return st;
      },
      [](State& st) { st.model.m.ComputeStep(6, 7, 3, 2004); },
      [](const State& st) { return st.db.b.console.str(); }, "memory allocation error in snow_model (20");
  EXPECT_GT(inTheLoop, 0);
#endif
}

TEST(SnowModel, DumpFileOfInconsistentLayeredSnow) {
  DumpBasin db;
  testutil::ChangeDir cd(db.b.dir.path());
  Model model(db.b);
  ASSERT_EQ(model.error, 0);
  model.m.BindSnowLayers(1, db.properties.data(), 0.0);
  model.m.BindPrecipitation(false);
  model.m.SetDumpOptions(1, 0, 1, 0);
  ASSERT_EQ(StepCode(model.m, 6, 7, 3, 2004), 0);
  const std::vector<std::string> files = db.DumpFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "MPI_0_swel(2)_dump_row_2_col_1_2004030706.dmp");
  EXPECT_EQ(files[1], "MPI_0_swes(1)_dump_row_1_col_2_2004030706.dmp");
  EXPECT_EQ(model.m.dumpCounter, 2);
  // No maximum: neither the repair entry nor the end-of-dumps entry.
  EXPECT_FALSE(Contains(db.b.console.str(), "repairAfterDump active"));
  EXPECT_FALSE(Contains(db.b.console.str(), "has now be written"));

  // Layers 0..3 of solid, liquid, thickness and density, the upper index, the six cell values, the land
  // use, elevation and water input (method 1: no wind), then hour, day, month and year as 4-byte integers.
  const std::string bytes = testutil::ReadFile(db.b.dir.file(files[0]));
  ASSERT_EQ(bytes.size(), size_t(26 * 8 + 4 * 4));
  std::vector<double> d(26);
  std::memcpy(d.data(), bytes.data(), 26 * 8);
  EXPECT_EQ(d[4 + 2], 1.0);                        // liquid of layer 2
  EXPECT_EQ(d[3], 6.0);                            // solid of layer 3 with the step's 2 mm of snow
  EXPECT_EQ(d[16], 3.0);                           // upper index: the new snow went into layer 3
  EXPECT_DOUBLE_EQ(d[18], 2.0);                    // snowstorage_solid after 2 mm of snow
  EXPECT_EQ(d[21], -5.0);                          // temperature
  EXPECT_EQ(d[24], 1000.0);                        // elevation
  EXPECT_EQ(d[25], 2.0);                           // water input
  int32_t date[4];
  std::memcpy(date, bytes.data() + 26 * 8, sizeof date);
  EXPECT_EQ(date[0], 6);
  EXPECT_EQ(date[1], 7);
  EXPECT_EQ(date[2], 3);
  EXPECT_EQ(date[3], 2004);
  model.m.DeleteModule();
}

TEST(SnowModel, DumpFilesStopAtTheirMaximumWhileTheCounterGoesOn) {
  DumpBasin db;
  testutil::ChangeDir cd(db.b.dir.path());
  db.solid[2][3][1] = 1.0;  // a third cell
  Model model(db.b);
  ASSERT_EQ(model.error, 0);
  model.m.BindSnowLayers(1, db.properties.data(), 0.0);
  model.m.BindPrecipitation(false);
  model.m.SetDumpOptions(1, 0, 1, 2);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);  // the detections in row order: the counter reaches the maximum at the second
  ASSERT_EQ(StepCode(model.m, 1, 2, 1, 2004), 0);
  omp_set_num_threads(threads);
  EXPECT_EQ(db.DumpFiles().size(), 2u);
  EXPECT_EQ(model.m.dumpCounter, 3);
  const std::string log = db.b.console.str();
  EXPECT_TRUE(Contains(log, "---- Snow model: command line option -repairAfterDump active! --------\nnothing to here"));
  EXPECT_TRUE(Contains(log, "-dumpmode:<maxDumpFiles> with maxDumpFiles=2 active! --------\n\n 2 has now be written. "
                            "Continuing from now on without writing dump files for this instance and MPI-rank..."));
  ASSERT_EQ(StepCode(model.m, 2, 2, 1, 2004), 0);
  EXPECT_EQ(db.DumpFiles().size(), 2u);
  EXPECT_EQ(model.m.dumpCounter, 6);
  model.m.DeleteModule();
}

// Closing after a dump ends the run with 199 once the loop has finished: every cell still gets its step.
TEST(SnowModel, CloseAfterDumpIsRaisedAfterTheParallelLoop) {
  DumpBasin db(12, 9);
  testutil::ChangeDir cd(db.b.dir.path());
  Model model(db.b);
  ASSERT_EQ(model.error, 0);
  model.m.BindSnowLayers(1, db.properties.data(), 0.0);
  model.m.BindPrecipitation(false);
  model.m.SetDumpOptions(1, 1, 0, 0);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  const int code = StepCode(model.m, 1, 2, 1, 2004);
  omp_set_num_threads(threads);
  EXPECT_EQ(code, 199);
  EXPECT_TRUE(Contains(db.b.console.str(),
                       "\n\n -------- Snowm odel: command line option -closeAfterDump active! ------------"));
  EXPECT_TRUE(Contains(db.b.console.str(), " a dumpfile has been written and Tavrel aborts now.\n"));
  EXPECT_EQ(db.DumpFiles().size(), 2u);
  for (long r = 1; r <= 12; ++r)
    for (long c = 1; c <= 9; ++c) EXPECT_EQ(db.b.Grid("snowstorage_solid")[r][c], 2.0) << r << "," << c;
  model.m.DeleteModule();
}

TEST(SnowModel, NoDumpFilesWithoutLayeredSnow) {
  DumpBasin db;
  testutil::ChangeDir cd(db.b.dir.path());
  Model model(db.b);
  ASSERT_EQ(model.error, 0);
  model.m.BindPrecipitation(false);
  model.m.SetDumpOptions(1, 1, 0, 0);
  EXPECT_EQ(StepCode(model.m, 1, 2, 1, 2004), 0);
  EXPECT_TRUE(db.DumpFiles().empty());
  model.m.DeleteModule();
}

// ------------------------------------------------------------------------------------------ tracers

TEST(SnowModel, TracersOfTheSnowCover) {
  Section sec;
  sec.method = 1;
  Basin b(1, 2, sec);
  double** input = b.Add("concflux_tracer_1_input", 3.0);
  b.Add("concflux_tracer_2_input", 4.0);
  Model model(b);
  ASSERT_EQ(model.error, 0);
  model.m.BindPrecipitation(false);
  std::vector<TracerInfo> table(3);
  for (int i = 1; i <= 2; ++i) {
    table[size_t(i)].name = i == 1 ? "cl_" : "o18";
    table[size_t(i)].statext = "sta";
    table[size_t(i)].gridext = "grd";
    table[size_t(i)].max_conc = 0.0;
  }
  table[2].evaporating = 1;
  int error = -1;
  model.m.InitTracers(error, 2, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.console.str();
  b.Fill("temperature", -3.0);
  b.Fill("precipitation", 10.0);
  model.m.ComputeStep(1, 5, 1, 2004);
  double** amount = model.m.tracers[1].storage;
  double** conc = model.m.tracers[2].storage;
  EXPECT_DOUBLE_EQ(amount[1][1], 30.0);  // P × input
  EXPECT_DOUBLE_EQ(conc[1][1], 4.0);     // the mean of the (empty) cover and the input
  // Thaw: a non-evaporating tracer with max_conc 0 keeps its whole amount in the snow.
  b.Fill("temperature", 30.0);
  b.Fill("precipitation", 0.0);
  input[1][1] = 0.0;
  model.m.ComputeStep(2, 5, 1, 2004);
  EXPECT_GT(b.Grid("snowcover_outflow")[1][1], 0.0);
  EXPECT_DOUBLE_EQ(amount[1][1], 30.0);
  EXPECT_EQ(model.m.tracers[1].flux[1][1], 0.0);
  EXPECT_DOUBLE_EQ(model.m.tracers[2].flux[1][1], 4.0);  // an evaporating tracer leaves at its concentration
  model.m.ReleaseTracers();
  model.m.DeleteModule();
}

// Snow takes the water and its tracer from the same giver: interception's throughfall (12 mm at 2) when
// interception runs first, else the precipitation (10 mm) at irrigation's concentration (6) where irrigation
// runs, at the given input's (3) without it. Cold: all of it is kept, as amount P × concentration.
TEST(SnowModel, TheTracerOfTheSnowfallIsThatOfItsWater) {
  struct Case {
    bool interceptionFirst, irrigation;
    double amount;
  } cases[] = {{true, true, 24.0}, {false, true, 60.0}, {false, false, 30.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.interceptionFirst ? "interception first" : "snow first") +
                 (k.irrigation ? ", irrigation" : ""));
    Section sec;
    sec.method = 1;
    Basin b(1, 2, sec);
    b.Add("throughfall0", 12.0);
    b.Add("concflux_tracer_1_interception_model", 2.0);
    b.Add("concflux_tracer_1_input", 3.0);
    if (k.irrigation) b.Add("concflux_tracer_1_irrigation", 6.0);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    model.m.BindPrecipitation(k.interceptionFirst);
    std::vector<TracerInfo> table(2);
    table[1].name = "cl_";
    table[1].statext = "sta";
    table[1].gridext = "grd";
    int error = -1;
    model.m.InitTracers(error, 1, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0) << b.console.str();
    b.Fill("temperature", -3.0);
    b.Fill("precipitation", 10.0);
    model.m.ComputeStep(1, 5, 1, 2004);
    EXPECT_DOUBLE_EQ(model.m.tracers[1].storage[1][1], k.amount);
    model.m.ReleaseTracers();
    model.m.DeleteModule();
  }
}
