/*
 * Runs the radiation correction sub-model on small synthetic basins and compares its grids with
 * geometry worked out independently. A test fills a Section, builds a Basin from it, edits the
 * basin's elevation, slope, aspect, zones or registry, and only then constructs the Model, which
 * reads the control section and finds its grids by name. RunStep then fills the factor, shadow and
 * maximum radiation grids that the assertions read. Grids are indexed from 1, and a registry index
 * of 0 means that a name is not registered.
 */
#include "surface/expokorr.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "radfixture.h"

using radtest::Basin;
using radtest::Model;
using radtest::Radians;
using radtest::Section;

namespace {

// Puts solar noon at 12 o'clock local time for the day by the longitude.
void NoonAtTwelve(expokorrklasse& m, int day, int month) {
  // The sun moves 15 degrees an hour, so an equation of time of 0.1 h shifts the longitude by 1.5
  // degrees. This reads the meridian from the model, so it has to follow construction, and it must
  // precede RunStep to have an effect there.
  m.longitude = m.meridian - 15.0 * m.EquationOfTime(day, month);
}

// A north-south ridge with symmetric bumps: column c mirrors column ncols + 1 - c; the east flank faces
// east, the west flank west.
void Ridge(Basin& b) {
  // With 12 columns the centre is 6.5, between columns 6 and 7. An even column count is needed:
  // with an odd one the middle column would be its own mirror image and yet get the western
  // aspect.
  const double centre = (b.ncols + 1) / 2.0;
  for (long r = 1; r <= b.nrows; ++r)
    for (long c = 1; c <= b.ncols; ++c) {
      // x is the same for mirrored columns and 2x is a whole number, so both flanks get
      // bit-identical heights and slopes. Columns 6 and 7 of 12 have x = 0.5, long(2x) = 1 and
      // slope 29; columns 5 and 8 have x = 1.5, long(2x) = 3 and slope 25.
      const double x = std::fabs(c - centre);
      b.dem[r][c] = 1500 - 95.0 * x + 17.0 * ((r * 7 + long(2 * x) * 3) % 5) + 3.1 * std::sin(double(r));
      b.slope[r][c] = 25 + 4.0 * (long(2 * x) % 3);
      b.aspect[r][c] = c > centre ? 90 : 270;
    }
}

std::vector<double> Copy(double** g, long rows, long cols) {
  std::vector<double> v;
  // Skips the unused column 0 and takes columns 1 to cols, so cell (r, c) ends up at index (r - 1)
  // * cols + (c - 1).
  for (long r = 1; r <= rows; ++r) v.insert(v.end(), g[r] + 1, g[r] + cols + 1);
  return v;
}

int CodeOf(Basin& b) {
  // A failed construction shows either as the model's error value or as a thrown int; both come
  // back as one code. An exception of another type passes through and fails the test.
  try {
    Model model(b);
    return model.error;
  } catch (int code) {
    return code;
  }
}

}  // namespace

// ---------------------------------------------------------------- section and grids

TEST(RadiationCorrection, ReadsSectionAndRegistersItsGrids) {
  Section sec;
  sec.method = 2;
  sec.factorCode = 1;
  sec.shadowCode = 2;
  sec.temperatureCode = 1;
  sec.stepInterval = 3;
  sec.substeps = 4;
  Basin b(4, 5, sec);
  b.Add("temperature", 10);
  Model model(b);
  expokorrklasse& m = model.m;
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_EQ(m.params.method, 2);
  EXPECT_EQ(m.params.temperatureScale, 2);
  EXPECT_EQ(m.params.stepInterval, 3);
  EXPECT_EQ(m.params.substeps, 4);
  // The counter starts at the interval and not at 0, which goes with the first step being a
  // computing one, as RecomputesEveryNthStepOnly checks.
  EXPECT_EQ(m.stepCounter, 3);
  EXPECT_NE(b.console.str().find("file expokorr, compiled at "), std::string::npos);

  // The four grids take consecutive registry entries, so the checks below address them as k to k +
  // 3. The units digits repeat the write codes set above, 1 for the factor and 2 for the shadow.
  const int k = b.Index("radiation_correction");
  ASSERT_GT(k, 0);
  EXPECT_EQ(b.Index("Shadow"), k + 1);
  EXPECT_EQ(b.Index("Ieff_max"), k + 2);
  EXPECT_EQ(b.Index("corr_temperature"), k + 3);
  EXPECT_EQ(b.Index("temperature_night"), 0);  // 60-minute steps
  EXPECT_EQ(b.registry[k].fileName, "exkorr.grd");
  EXPECT_EQ(b.registry[k].unitsDigit, 1);
  EXPECT_EQ(b.registry[k + 1].fileName, "shadow.grd");
  EXPECT_EQ(b.registry[k + 1].unitsDigit, 2);
  EXPECT_EQ(b.registry[k + 1].firstRow, 1);
  EXPECT_EQ(b.registry[k + 1].lastRow, 4);
  EXPECT_EQ(b.registry[k + 2].fileName, "Ieff_max");
  EXPECT_EQ(b.registry[k + 2].unitsDigit, 0);
  EXPECT_EQ(b.registry[k + 3].fileName, "tkorr.grd");
  EXPECT_EQ(m.GetCorrectionGrid(), b.registry[k].grid);

  m.DeleteModule();
  for (const char* name : {"radiation_correction", "Shadow", "Ieff_max", "corr_temperature"})
    EXPECT_EQ(b.Index(name), 0) << name;
}

TEST(RadiationCorrection, MethodsAndFlowControl) {
  struct Case {
    int flow, method, expectedMethod;
    bool temperature, corrected, correctionGrid;
  };
  // Methods 0 and 7 fall back to 2. A corrected temperature grid appears for methods 2 and 4 only,
  // and for method 2 not without a temperature grid.
  const Case cases[] = {
      {1, 0, 2, true, true, true},   {1, 7, 2, true, true, true},     {1, 4, 4, true, true, true},
      {1, 3, 3, true, false, true},  {1, 1, 1, true, false, true},    {1, 2, 2, false, false, true},
      {2, 1, 1, true, false, false},  // computes, but hands no grid to the other models
  };
  for (const Case& c : cases) {
    Section sec;
    sec.flow = c.flow;
    sec.method = c.method;
    Basin b(3, 3, sec);
    // The name carries a suffix here, so the rows that expect a corrected temperature also show
    // that the model accepts such a name.
    if (c.temperature) b.Add("temperature_14", 5);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    EXPECT_EQ(model.m.params.method, c.expectedMethod) << c.method;
    EXPECT_EQ(b.Index("corr_temperature") != 0, c.corrected) << c.method;
    EXPECT_EQ(model.m.GetCorrectionGrid() != nullptr, c.correctionGrid) << c.flow;
    EXPECT_NE(b.Index("radiation_correction"), 0);
  }
}

// Every sub-step hands the shadow grid to the output, every computing step the factor: with a dated
// write code two sub-steps of one step give two names of the same date.
TEST(RadiationCorrection, WritesItsGridsByWriteCode) {
  Section sec;
  sec.substeps = 2;
  sec.factorCode = 1;
  sec.shadowCode = 2;
  Basin b(3, 4, sec);
  b.s.writeAsciiGrids = true;
  // A single tilted cell makes one value differ from 1, so a swapped row or column in the written
  // file would be noticed.
  b.slope[2][2] = 30;
  b.aspect[2][2] = 180;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  model.m.RunStep(12, 21, 3, 2001);
  const std::string factor = testutil::ReadFile(b.dir.file("exkorr.grd"));
  EXPECT_EQ(factor.rfind("ncols", 0), 0u) << factor;
  const std::vector<std::string> lines = testutil::Lines(factor);
  // Six header lines and three rows: lines[6] is row 1 and lines[7] is row 2.
  ASSERT_EQ(lines.size(), 9u) << factor;
  char row2[64];
  std::snprintf(row2, sizeof row2, "1\t%g\t1\t1", model.m.correctionFactor[2][2]);
  EXPECT_EQ(lines[6], "1\t1\t1\t1");
  EXPECT_EQ(lines[7], row2);
  EXPECT_GT(model.m.correctionFactor[2][2], 1.2);
  // Write code 1 keeps the plain file name, while code 2 puts the date and hour into it. The
  // second sub-step has the same date and hour and is told apart by the suffix _001.
  EXPECT_TRUE(std::filesystem::exists(b.dir.file("shadow_20010321.012")));
  EXPECT_TRUE(std::filesystem::exists(b.dir.file("shadow_20010321.012_001")));
  EXPECT_FALSE(std::filesystem::exists(b.dir.file("Ieff_max")));
}

// With flow 0 the model registers no correction grid, but for daily steps it still has to provide
// the night temperature, here a copy of the temperature grid. Hourly steps get no such grid.
TEST(RadiationCorrection, NightTemperatureForLongStepsEvenWhenInactive) {
  for (const double interval : {1440.0, 60.0}) {
    Section sec;
    sec.flow = 0;
    sec.interval = interval;
    Basin b(3, 4, sec);
    double** t = b.Add("temperature", 0);
    b.zones[3][4] = -9999;
    for (long r = 1; r <= 3; ++r)
      for (long c = 1; c <= 4; ++c) t[r][c] = r * 10 + c;
    Model model(b);
    ASSERT_EQ(model.error, 0);
    EXPECT_EQ(model.m.GetCorrectionGrid(), nullptr);
    EXPECT_EQ(b.Index("radiation_correction"), 0);
    const int k = b.Index("temperature_night");
    if (interval <= 720) {
      EXPECT_EQ(k, 0);
      continue;
    }
    ASSERT_GT(k, 0);
    EXPECT_EQ(b.registry[k].fileName, "$$temperature_night$$");
    model.m.RunStep(24, 1, 7, 2001);
    double** night = b.registry[k].grid;
    // The temperatures r * 10 + c differ from cell to cell, so a shifted or transposed copy would
    // fail. Cell (3, 4) lies outside the zones and must hold nodata although its temperature is
    // 34.
    for (long r = 1; r <= 3; ++r)
      for (long c = 1; c <= 4; ++c) EXPECT_EQ(night[r][c], r == 3 && c == 4 ? -9999 : t[r][c]) << r << c;
    model.m.DeleteModule();
    EXPECT_EQ(b.Index("temperature_night"), 0);
  }
}

TEST(RadiationCorrection, ConstructionErrors) {
  {
    Basin b(3, 3);
    std::string text = Section().Text();
    // Cuts the section just before the step interval, so that value is the first one missing. The
    // label must match the text Section writes: if it were not found, resize would throw.
    text.resize(text.find("1 step interval"));
    testutil::WriteFile(b.dir.file("c.$$$"), text);
    EXPECT_EQ(CodeOf(b), 17);
    EXPECT_NE(b.console.str().find("error in control file, number if timesteps for ; radiation_correctionnot found!"),
              std::string::npos)
        << b.console.str();
  }
  {
    Basin b(3, 3);
    // Grids are looked up by gridName, so renaming the entry hides the slope grid from the model.
    b.registry[b.Index("slope_angle")].gridName = "slope";
    EXPECT_EQ(CodeOf(b), 33);
    EXPECT_NE(b.console.str().find("slope_angle not found in memory"), std::string::npos);
  }
  {
    Section sec;
    sec.interval = 0;
    Basin b(3, 3, sec);
    // A running model with a step of 0 minutes is refused by the sub-model base as an invalid time step.
    EXPECT_EQ(CodeOf(b), 63);
    EXPECT_NE(b.console.str().find(
                  "error in control file, time interval for ; radiation_correction: value 0 out of range (0..527040]!"),
              std::string::npos)
        << b.console.str();
  }
  {
    Basin b(3, 3);
    testutil::WriteFile(b.dir.file("c.$$$"), "[radiation]\n1\n60\n");
    EXPECT_EQ(CodeOf(b), 17);  // the section is required
  }
  {
    Basin b(3, 3);
    // Marks entries 5 to kRegistryFull - 2 as taken, which leaves kRegistryFull - 1 free: the
    // first grid fits and the next one fails with 12.
    for (int i = 5; i < kRegistryFull - 1; ++i) {
      b.registry[i].fileName.assign(1, 'x');
      b.registry[i].gridName.assign(1, 'x');
    }
    EXPECT_EQ(CodeOf(b), 12);  // room for one grid only
    EXPECT_NE(b.console.str().find("no free grid left1000"), std::string::npos);
  }
}

// ---------------------------------------------------------------- correction factor

TEST(RadiationCorrection, SlopeIncidenceIsTheBaseIncidenceCosine) {
  Basin b(1, 1);
  Model model(b);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 1000; ++i) {
    // Angles are in radians. The zenith reaches just past pi / 2, so some suns stand below the
    // horizon, and azimuth and aspect run slightly past a full circle.
    const double zenith = 1.6 * u(rng), azimuth = 6.3 * u(rng), slope = 1.5 * u(rng), aspect = 6.3 * u(rng);
    // The two functions take their arguments in a different order: slope before aspect here,
    // aspect before slope in IncidenceCosine. The results must be equal exactly, not just close.
    EXPECT_EQ(SlopeIncidence(std::cos(zenith), std::sin(zenith), azimuth, slope, aspect),
              model.m.IncidenceCosine(aspect, slope, azimuth, zenith));
  }
}

// 45 degrees north, 21 March, one sub-step centred on solar noon: the sun stands due south at elevation
// 90 - (45 - declination). The factor of a plane is the cosine of the incidence angle (the dot product
// of the sun vector and the plane's normal) over the sine of the elevation.
TEST(RadiationCorrection, TiltedPlanesAtNoonGetTheRatioOfIncidenceCosines) {
  struct Plane {
    double slope, aspect;
  };
  // With the sun at about 45 degrees, the 45-degree south slope gets 1 / sin 45 = 1.41, the
  // 20-degree north slope sin 25 / sin 45 = 0.60, and the 60-degree north slope faces away and
  // gets 0. East and west slopes get the cosine of their slope, 0.87 for 30 degrees.
  const Plane planes[] = {{45, 180}, {30, 180}, {20, 0}, {60, 0}, {0, 0}, {30, 90}, {10, 270}};
  const long n = std::size(planes);
  Basin b(2, n);
  b.s.timeShift = 0.5;  // hour 12 of an hourly step is centred on 12 o'clock
  for (long c = 1; c <= n; ++c) {
    b.slope[1][c] = planes[c - 1].slope;
    b.aspect[1][c] = planes[c - 1].aspect;
  }
  Model model(b);
  ASSERT_EQ(model.error, 0);
  NoonAtTwelve(model.m, 21, 3);
  model.m.RunStep(12, 21, 3, 2001);

  const double e = Radians(90 - (45 - radtest::Declination(21, 3)));
  const double sun[3] = {0, -std::cos(e), std::sin(e)};  // east, north, up
  // The exponent grows as the sun sinks, from 0.9 at the zenith to 1.8 at 30 degrees, and weakens
  // the beam accordingly.
  const double I = 1367 * std::pow(0.86, 0.9 / std::sin(e));
  for (long c = 1; c <= n; ++c) {
    const double s = Radians(planes[c - 1].slope), a = Radians(planes[c - 1].aspect);
    const double normal[3] = {std::sin(a) * std::sin(s), std::cos(a) * std::sin(s), std::cos(s)};
    // A negative product means that the sun stands behind the plane, which then receives nothing.
    const double incidence = std::max(0.0, sun[0] * normal[0] + sun[1] * normal[1] + sun[2] * normal[2]);
    EXPECT_NEAR(model.m.correctionFactor[1][c], incidence / std::sin(e), 1e-7) << c;
    EXPECT_NEAR(model.m.ieffMax[1][c], I * incidence, 1e-5) << c;
    EXPECT_NEAR(model.m.correctionFactor[2][c], 1.0, 1e-12);  // flat cells
  }
  EXPECT_NEAR(model.m.horizontalSum, I * std::sin(e), 1e-5);
}

TEST(RadiationCorrection, EastAndWestSlopesAreMirrorImages) {
  // A whole day of 24 sub-steps centred on solar noon: the daily factor of the ridge is symmetric, to
  // the precision of the model's pi (3.141592653), which the aspects are converted with.
  {
    Section sec;
    sec.interval = 1440;
    sec.substeps = 24;
    Basin b(9, 12, sec);
    Ridge(b);
    b.s.latitude = 47;
    Model model(b);
    ASSERT_EQ(model.error, 0);
    NoonAtTwelve(model.m, 10, 5);
    model.m.RunStep(24, 10, 5, 2003);
    double** f = model.m.correctionFactor;
    for (long r = 1; r <= 9; ++r)
      for (long c = 1; c <= 6; ++c) EXPECT_NEAR(f[r][c], f[r][13 - c], 1e-8) << r << " " << c;
    // A grid of zeros would be symmetric as well; this makes sure that there is a factor to
    // compare.
    EXPECT_GT(f[5][8], 0.1);
  }
  // Hourly steps at 7 and 17 o'clock: the low sun shades the far flank, mirrored cell for cell.
  Basin b(9, 12);
  Ridge(b);
  b.s.latitude = 47;
  b.s.timeShift = 0.5;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  NoonAtTwelve(model.m, 10, 5);
  model.m.RunStep(7, 10, 5, 2003);
  // The model reuses its grids in the next RunStep, so the morning values have to be copied first.
  // Hours 7 and 17 both lie five hours from solar noon, which makes the two suns mirror images.
  const std::vector<double> morningShadow = Copy(model.m.shadow, 9, 12);
  const std::vector<double> morningFactor = Copy(model.m.correctionFactor, 9, 12);
  model.m.RunStep(17, 10, 5, 2003);
  int shaded = 0;
  for (long r = 1; r <= 9; ++r)
    for (long c = 1; c <= 12; ++c) {
      const size_t i = size_t((r - 1) * 12 + (c - 1));
      EXPECT_EQ(model.m.shadow[r][13 - c], morningShadow[i]) << r << " " << c;
      EXPECT_NEAR(model.m.correctionFactor[r][13 - c], morningFactor[i], 1e-9) << r << " " << c;
      shaded += morningShadow[i] == 1;
    }
  EXPECT_GT(shaded, 10);  // the case does exercise the shading
}

TEST(RadiationCorrection, WallShadesTheRowsTheSunElevationGives) {
  const int dates[][2] = {{21, 3}, {21, 6}, {21, 12}};
  for (const auto& date : dates) {
    const int day = date[0], month = date[1];
    Basin b(30, 4);
    b.s.timeShift = 0.5;
    const double wall = 600;
    for (long c = 1; c <= 4; ++c) b.dem[25][c] = wall;
    Model model(b);
    ASSERT_EQ(model.error, 0);
    NoonAtTwelve(model.m, day, month);
    model.m.RunStep(12, day, month, 2001);
    // The sight line from the wall's top drops cellsize * tan(elevation) per row northwards.
    const double e = Radians(90 - (45 - radtest::Declination(day, month)));
    int shadedRows = 0;
    for (long r = 1; r <= 30; ++r) {
      // Row numbers grow southwards, so the noon shadow falls on rows below 25, over ground at
      // height 0. In June, at about 68 degrees, the line drops some 253 per row: it is at 347 over
      // row 24, at 94 over row 23 and below the ground at row 22, so two rows are shaded.
      const bool shaded = r < 25 && wall - (25 - r) * 100 * std::tan(e) > 0;
      shadedRows += shaded;
      for (long c = 1; c <= 4; ++c) {
        EXPECT_EQ(model.m.shadow[r][c], shaded ? 1 : 0) << month << " row " << r;
        if (shaded) {
          EXPECT_EQ(model.m.correctionFactor[r][c], 0);
        }
      }
    }
    // Fixed counts keep the test from passing with no shade at all. In December the line drops
    // about 40 per row, and 600 / 40 gives 15 rows.
    EXPECT_EQ(shadedRows, month == 3 ? 6 : month == 6 ? 2 : 15);
  }
}

TEST(RadiationCorrection, MethodsThreeAndFourNeverShade) {
  for (int method : {3, 4}) {
    Section sec;
    sec.method = method;
    Basin b(30, 2, sec);
    b.s.timeShift = 0.5;
    // The same wall as in the shading test. Only the elevation is raised and the slope grid stays
    // flat, so a factor of 1 is expected on the wall row too.
    for (long c = 1; c <= 2; ++c) b.dem[25][c] = 600;
    Model model(b);
    ASSERT_EQ(model.error, 0);
    NoonAtTwelve(model.m, 21, 3);
    model.m.RunStep(12, 21, 3, 2001);
    for (long r = 1; r <= 30; ++r) {
      EXPECT_EQ(model.m.shadow[r][1], 0);
      EXPECT_NEAR(model.m.correctionFactor[r][1], 1, 1e-12);
    }
  }
}

TEST(RadiationCorrection, OvercastSlopeCountsLikeTheHorizontal) {
  Basin b(1, 3);
  b.s.timeShift = 0.5;
  double** sunshine = b.Add("sunshine_duration", 0.05);
  b.slope[1][1] = 40;  // facing the sun
  b.aspect[1][1] = 180;
  b.slope[1][2] = 70;  // facing away
  b.aspect[1][2] = 0;
  b.slope[1][3] = 40;  // facing the sun under a clear sky
  b.aspect[1][3] = 180;
  // Cells 1 and 3 have the same slope and aspect and differ only in sunshine. With 0.05 the gain
  // of the sunny slope is cut back to 1, with 0.8 it stays; the slope facing away keeps its 0
  // under the overcast sky.
  sunshine[1][3] = 0.8;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  NoonAtTwelve(model.m, 21, 3);
  model.m.RunStep(12, 21, 3, 2001);
  EXPECT_NEAR(model.m.correctionFactor[1][1], 1, 1e-12);
  EXPECT_EQ(model.m.correctionFactor[1][2], 0);
  EXPECT_GT(model.m.correctionFactor[1][3], 1.2);
}

TEST(RadiationCorrection, CorrectedTemperature) {
  Section sec;
  sec.method = 2;
  sec.scale = 3;
  Basin b(1, 3, sec);
  b.s.timeShift = 0.5;
  b.Add("temperature", 12);
  b.slope[1][1] = 40;
  b.aspect[1][1] = 180;
  b.slope[1][2] = 70;
  b.aspect[1][2] = 0;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  NoonAtTwelve(model.m, 21, 3);
  model.m.RunStep(12, 21, 3, 2001);
  double** t = b.Grid("corr_temperature");
  const double f = model.m.correctionFactor[1][1];
  ASSERT_GT(f, 1);
  // The change is scale times sunshine times ln f. For the 40-degree south slope f is about 1.41,
  // so the temperature rises by about 3 * 0.5 * 0.34 = 0.5 degrees.
  EXPECT_NEAR(t[1][1], 12 + 3 * 0.5 * std::log(f), 1e-12);  // no sunshine grid: 0.5
  // The factor is 0 here and ln 0 is not finite, so a fixed value takes its place: 12 - 2.4141 =
  // 9.5859.
  EXPECT_NEAR(t[1][2], 12 - 1.6094 * 3 * 0.5, 1e-12);       // the north slope sees no sun
  EXPECT_NEAR(t[1][3], 12, 1e-12);                          // flat: ln 1 = 0

  model.m.RunStep(2, 22, 3, 2001);  // night: no sun at all leaves the temperature as it is
  EXPECT_EQ(model.m.horizontalSum, 0);
  // The factor is 0 at night as well, but without any sun on the horizontal the cooling for shaded
  // slopes must not apply; the cell returns from 9.5859 to 12.
  EXPECT_EQ(t[1][2], 12);
  EXPECT_EQ(model.m.correctionFactor[1][1], 0);
}

TEST(RadiationCorrection, NightSubstepHasNoSunAndNoShadow) {
  Basin b(30, 2);
  b.s.timeShift = 0.5;
  for (long c = 1; c <= 2; ++c) b.dem[25][c] = 600;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  NoonAtTwelve(model.m, 21, 3);
  // The noon step first leaves shadows in the grid, so the night step has to clear them and cannot
  // pass on untouched zeros.
  model.m.RunStep(12, 21, 3, 2001);
  ASSERT_EQ(model.m.shadow[24][1], 1);
  model.m.RunStep(23, 21, 3, 2001);
  EXPECT_EQ(model.m.nightFlag, 1);
  EXPECT_EQ(model.m.clearSky, 0);
  for (long r = 1; r <= 30; ++r) {
    EXPECT_EQ(model.m.shadow[r][1], 0);
    EXPECT_EQ(model.m.correctionFactor[r][1], 0);
    EXPECT_EQ(model.m.ieffMax[r][1], 0);
  }
}

TEST(RadiationCorrection, RecomputesEveryNthStepOnly) {
  Section sec;
  sec.stepInterval = 3;
  Basin b(2, 2, sec);
  b.slope[1][1] = 30;
  // A south-east slope gets a different factor before and after noon, so the computing steps at
  // hours 8, 11 and 14 give different results.
  b.aspect[1][1] = 135;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  std::vector<double> last;
  for (long step = 1; step <= 7; ++step) {
    // Emptied before each step, so whatever the console holds afterwards was written by this step.
    b.console.str("");
    model.m.RunStep(7 + step, 21, 6, 2001);
    const bool computes = step % 3 == 1;  // steps 1, 4, 7
    EXPECT_EQ(b.console.str().empty(), !computes) << step;  // the progress line marks a computing step
    const std::vector<double> now = Copy(model.m.correctionFactor, 2, 2);
    if (!computes) {
      EXPECT_EQ(now, last) << step;
    } else if (step > 1) {
      EXPECT_NE(now, last) << step;
    }
    last = now;
  }
}

TEST(RadiationCorrection, OneThreadEqualsFourThreads) {
  Section sec;
  sec.method = 2;
  sec.substeps = 6;
  sec.interval = 360;
  Basin b(40, 36, sec);
  Ridge(b);
  b.Add("temperature", 8);
  // Takes one cell per row out of the basin, in columns 1 to 7: row 6 loses column 7, row 7 column
  // 1. The threads thus meet nodata cells too.
  for (long r = 1; r <= 40; ++r) b.zones[r][1 + r % 7] = -9999;
  std::vector<double> results[2];
  // omp_set_num_threads outlasts this test, so the earlier setting is kept and put back after the
  // two passes.
  const int threads = omp_get_max_threads();
  for (int pass = 0; pass < 2; ++pass) {
    Model model(b);
    ASSERT_EQ(model.error, 0);
    omp_set_num_threads(pass == 0 ? 1 : 4);
    model.m.RunStep(12, 10, 11, 2003);
    for (double** g : {model.m.correctionFactor, model.m.shadow, model.m.ieffMax, b.Grid("corr_temperature")}) {
      const std::vector<double> v = Copy(g, 40, 36);
      results[pass].insert(results[pass].end(), v.begin(), v.end());
    }
    // Both passes use the same basin; removing the grids here lets the second model register its
    // own under the same names.
    model.m.DeleteModule();
  }
  omp_set_num_threads(threads);
  ASSERT_EQ(results[0].size(), results[1].size());
  // Compares bits, which is stricter than ==: even 0.0 against -0.0 would fail. The size check
  // before it keeps memcmp within both vectors.
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
}
