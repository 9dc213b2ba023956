#include "meteo/precicor.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "meteo/meteoint.h"
#include "meteo_fixture.h"

using meteotest::Basin;
using meteotest::Section;

namespace {

// T_s = 0, c_r = 1.05, s_r = 0.02, c_s = 1.2, s_s = 0.1.
const meteo::PrecipitationCorrectionSettings kSettings{1, 0, 1.05, 0.02, 1.2, 0.1};
const std::string kSection =
    "[precipitation_correction]\n1 do_it fuer\n0 Grenztemperatur\n1.05 Konstante Regen\n0.02 Anstieg Regen\n"
    "1.2 Konstante Schnee\n0.1 Anstieg Schnee\n";

// Regression of the three layers: 1 + 0.01 z up to 400 m, 4 + 0.0025 z up to 800 m, 2 + 0.005 z above
// (continuous at 400 and 800 m).
meteo::RegressionCoefficients ThreeLayers() {
  meteo::RegressionCoefficients k;
  k.a[1] = 1, k.b[1] = 0.01, k.h1 = 400;
  k.a[2] = 4, k.b[2] = 0.0025, k.h2 = 800;
  k.a[3] = 2, k.b[3] = 0.005;
  k.c0 = k.cx = k.cy = -10000;
  return k;
}

}  // namespace

// ---------------------------------------------------------------- kernels

TEST(PrecipitationCorrectionKernel, FactorByTemperatureAndWind) {
  struct Case {
    double t, u;
    bool noTemperature;
    double corrected;  // of 10 mm
  } cases[] = {
      {2, 3, false, 11.1},   // rain: 1.05 + 0.02 x 3
      {-1, 3, false, 15},    // snow: 1.2 + 0.1 x 3
      {0, 0, false, 12},     // at the threshold it snows
      {-1, 3, true, 11.1},   // without temperature always rain
      {5, 0, false, 10.5},   // without wind the constants
  };
  for (const Case& c : cases)
    EXPECT_NEAR(10 * meteo::CorrectionFactor(kSettings, c.t, c.u, c.noTemperature), c.corrected, 1e-12)
        << c.t << " " << c.u;
}

TEST(PrecipitationCorrectionKernel, RefitScalesSegmentsAndJoinsTheMiddle) {
  auto cold = [](double) { return -5.0; };
  auto wind = [](double) { return 2.0; };
  // One factor everywhere (no temperature, no wind): every segment scaled by 1.05, the joins unchanged.
  {
    meteo::RegressionCoefficients k = ThreeLayers();
    meteo::RefitPrecipitationRegression(kSettings, k, 1200, 9999, true, cold, [](double) { return 0.0; });
    const double expected[4][2] = {{0, 0}, {1.05, 0.0105}, {4.2, 0.002625}, {2.1, 0.00525}};
    for (int s = 1; s <= 3; ++s) {
      EXPECT_NEAR(k.a[s], expected[s][0], 1e-12) << s;
      EXPECT_NEAR(k.b[s], expected[s][1], 1e-14) << s;
    }
    EXPECT_EQ(k.h1, 400);
    EXPECT_EQ(k.h2, 800);
    EXPECT_EQ(k.c0, -10000);
  }
  // Rain up to 400 m (factor 1.09 at 2 m/s), snow above (1.4): the lower segment is 1.09 (1 + 0.01 z), the
  // upper 1.4 (2 + 0.005 z); the middle runs from 5.45 at 400 m to 8.4 at 800 m.
  {
    meteo::RegressionCoefficients k = ThreeLayers();
    meteo::RefitPrecipitationRegression(kSettings, k, 1200, 9999, false,
                                        [](double z) { return z <= 400 ? 5.0 : -5.0; }, wind);
    EXPECT_NEAR(k.a[1], 1.09, 1e-12);
    EXPECT_NEAR(k.b[1], 0.0109, 1e-14);
    EXPECT_NEAR(k.a[3], 2.8, 1e-12);
    EXPECT_NEAR(k.b[3], 0.007, 1e-14);
    EXPECT_NEAR(k.b[2], 2.95 / 400, 1e-14);
    EXPECT_NEAR(k.a[2], 2.5, 1e-12);
  }
  // A missing a1 (below -N): nothing changes.
  {
    meteo::RegressionCoefficients k = ThreeLayers();
    k.a[1] = -10000;
    const meteo::RegressionCoefficients before = k;
    meteo::RefitPrecipitationRegression(kSettings, k, 1200, 9999, false, cold, wind);
    EXPECT_EQ(std::memcmp(&k, &before, sizeof k), 0);
  }
}

// A regression with a residual plane: the value at a point is the layer plus (c0 + cx x + cy y) - a1. With
// one factor everywhere the corrected regression gives 1.05 times the measured one at every point and
// elevation, plane included, with a lower boundary (a1 refitted) and without one (the middle segment
// refitted, a1 kept).
TEST(PrecipitationCorrectionKernel, ResidualPlaneTakesTheCorrection) {
  auto value = [](const meteo::RegressionCoefficients& k, double x, double y, double z) {
    const double layer = z > k.h2 ? k.a[3] + k.b[3] * z : z < k.h1 ? k.a[1] + k.b[1] * z : k.a[2] + k.b[2] * z;
    return layer + (k.c0 + k.cx * x + k.cy * y) - k.a[1];
  };
  meteo::RegressionCoefficients withLower = ThreeLayers();
  meteo::RegressionCoefficients withoutLower;
  withoutLower.a[1] = 1, withoutLower.b[1] = 0, withoutLower.h1 = 0;
  withoutLower.a[2] = 1, withoutLower.b[2] = 0.01, withoutLower.h2 = 800;
  withoutLower.a[3] = 3, withoutLower.b[3] = 0.0075;  // meets the middle segment at 800 m
  for (meteo::RegressionCoefficients k : {withLower, withoutLower}) {
    k.c0 = 2.5, k.cx = 0.001, k.cy = -0.0005;
    const meteo::RegressionCoefficients measured = k;
    meteo::RefitPrecipitationRegression(kSettings, k, 1200, 9999, true, nullptr, [](double) { return 0.0; });
    EXPECT_NEAR(k.cx, 0.00105, 1e-15);
    EXPECT_NEAR(k.cy, -0.000525, 1e-15);
    for (double z : {100.0, 600.0, 1000.0})
      for (auto [x, y] : {std::pair{1000.0, 2000.0}, {3000.0, 500.0}})
        EXPECT_NEAR(value(k, x, y, z), 1.05 * value(measured, x, y, z), 1e-9) << k.h1 << " " << z << " " << x;
  }
}

// Without a lower boundary the middle segment is refitted from the ground to h2 and h2 moves to where it
// meets the top segment: 1 + 0.01 z and 3 + 0.004 z meet at 333.33 m, scaled or not.
TEST(PrecipitationCorrectionKernel, WithoutLowerBoundaryTheUpperBoundaryMovesToTheIntersection) {
  meteo::RegressionCoefficients k;
  k.a[1] = 1, k.b[1] = 0, k.h1 = 0;
  k.a[2] = 1, k.b[2] = 0.01, k.h2 = 500;
  k.a[3] = 3, k.b[3] = 0.004;
  meteo::RefitPrecipitationRegression(kSettings, k, 1500, 9999, true, nullptr, [](double) { return 0.0; });
  EXPECT_NEAR(k.a[2], 1.05, 1e-12);
  EXPECT_NEAR(k.b[2], 0.0105, 1e-14);
  EXPECT_NEAR(k.a[3], 3.15, 1e-12);
  EXPECT_NEAR(k.h2, 1000.0 / 3, 1e-9);
  EXPECT_EQ(k.a[1], 1);  // the constant below the ground is not refitted
  EXPECT_EQ(k.h1, 0);
}

// Segment 1 is sampled at 0, h1/10, ..., h1; segment 3 from h2 in steps of a tenth of the rest of the
// basin, up to the top or, when that lies lower, up to twice h2.
TEST(PrecipitationCorrectionKernel, SampledElevations) {
  std::vector<double> sampled;
  auto record = [&](double z) {
    sampled.push_back(z);
    return 5.0;
  };
  meteo::RegressionCoefficients k = ThreeLayers();
  k.h2 = 500;
  meteo::RefitPrecipitationRegression(kSettings, k, 700, 9999, false, record, [](double) { return 0.0; });
  std::vector<double> expected;
  for (int i = 0; i <= 10; ++i) expected.push_back(40.0 * i);
  for (int i = 0; i <= 25; ++i) expected.push_back(500 + 20.0 * i);
  ASSERT_EQ(sampled.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sampled[i], expected[i], 1e-9) << i;
}

// ---------------------------------------------------------------- the object

namespace {

// Precipitation, temperature and wind-speed inputs at the four stations of the basin, and the correction.
struct Correction {
  Basin b;
  std::vector<std::unique_ptr<meteointerpol>> owned;
  std::vector<meteointerpol*> inputs;
  std::unique_ptr<precicorrclass> pc;
  int error = -1;
  std::string sections;
  std::vector<Section> list;

  // Station values of one input: the same in every row.
  void AddStations(const std::string& name, const std::string& method, std::vector<double> values) {
    Section sec;
    sec.name = name;
    sec.method = method;
    sec.stationLines = name + ".txt\n";
    sec.statistics = name + ".sta 1001";
    sec.result = name + ".asc";
    b.Write(name + ".txt", meteotest::StationHeader(meteotest::kFourStations) +
                               meteotest::HourlyRows(2000, 1, 1, 0, 3, 4, [&](int, int i) { return values[size_t(i - 1)]; }));
    Add(sec);
  }
  void Add(const Section& sec) {
    list.push_back(sec);
    sections += sec.Text();
  }
  // Writes the control file, builds the inputs in order and the correction.
  void Build(const std::string& correctionSection = kSection) {
    b.Write("c.$$$", sections + correctionSection);
    for (const Section& sec : list) {
      int e = 0;
      owned.push_back(std::make_unique<meteointerpol>(b.s, sec.name.c_str(), b.FirstFree(), e));
      inputs.push_back(owned.back().get());
    }
    pc = std::make_unique<precicorrclass>(error, b.s, inputs.data(), int(inputs.size()), 1);
  }
  meteointerpol& Input(const std::string& name) {
    for (meteointerpol* m : inputs)
      if (m->name == name) return *m;
    throw 0;
  }
  ~Correction() {
    if (pc) pc->DeleteModule();
    for (meteointerpol* m : inputs) m->DeleteModule();
  }
};

}  // namespace

TEST(PrecipitationCorrection, CorrectsStationValuesByTemperatureAndWindAtTheStations) {
  Correction c;
  c.AddStations("precipitation", "1", {10, 10, 10, 99999});
  c.AddStations("temperature", "4", {2, -1, 2, -1});
  c.AddStations("wind_speed", "4", {3, 3, 0, 0});
  c.Build();
  ASSERT_EQ(c.error, 0) << c.b.Console();
  precicorrclass& pc = *c.pc;
  EXPECT_EQ(pc.gridCorrection, 0);
  EXPECT_EQ(pc.precipitationIndex, 0);
  EXPECT_EQ(pc.temperatureIndex, 1);
  EXPECT_EQ(pc.windIndex, 2);
  EXPECT_EQ(pc.stationCount, 4);
  EXPECT_EQ(pc.params.snowSlope, 0.1);
  for (meteointerpol* m : c.inputs) m->NextRecord();
  meteo::StationFile& p = c.Input("precipitation").stations[0];
  EXPECT_EQ(p.allEqual, 1);  // 10, 10, 10 and a missing value

  pc.CorrectStations();
  EXPECT_NEAR(p.values[1], 11.1, 1e-12);  // 2 °C, 3 m/s
  EXPECT_NEAR(p.values[2], 15, 1e-12);    // -1 °C, 3 m/s
  EXPECT_NEAR(p.values[3], 10.5, 1e-12);  // 2 °C, calm
  EXPECT_EQ(p.values[4], -10000);         // missing values are never multiplied
  EXPECT_EQ(pc.stationTemperature[2], -1);
  EXPECT_EQ(pc.stationWind[1], 3);
  EXPECT_EQ(p.allEqual, 0);  // no longer one value for the whole grid
}

TEST(PrecipitationCorrection, MissingTemperatureOrWindReducesTheFactor) {
  {
    Correction c;
    c.AddStations("precipitation", "1", {10, 10, 10, 10});
    c.AddStations("wind_speed", "4", {3, 3, 0, 0});
    c.Build();
    ASSERT_EQ(c.error, 0);
    EXPECT_TRUE(c.pc->temperatureMissing);
    EXPECT_EQ(c.pc->gridCorrection, 0);
    c.pc->CorrectStations();
    const meteo::StationFile& p = c.Input("precipitation").stations[0];
    EXPECT_NEAR(p.values[2], 11.1, 1e-12);  // rain factor whatever the temperature
    EXPECT_NEAR(p.values[4], 10.5, 1e-12);
  }
  {
    Correction c;
    c.AddStations("temperature", "4", {2, -1, 2, -1});
    c.AddStations("precipitation", "1", {10, 10, 10, 10});
    c.Build();
    ASSERT_EQ(c.error, 0);
    EXPECT_TRUE(c.pc->windMissing);
    EXPECT_EQ(c.pc->precipitationIndex, 1);
    c.pc->CorrectStations();
    const meteo::StationFile& p = c.Input("precipitation").stations[0];
    EXPECT_NEAR(p.values[1], 10.5, 1e-12);
    EXPECT_NEAR(p.values[2], 12, 1e-12);
  }
}

TEST(PrecipitationCorrection, RegressionOfThePrecipitationInputIsRefitted) {
  Correction c;
  Section sec;
  sec.name = "precipitation";
  sec.method = "2";
  sec.thirdLine = "reg.txt\n";
  c.b.Write("reg.txt", "jr mo regression\n2000 1 1 0 1 0.01 400 4 0.0025 800 2 0.005 -10000 0 0\n");
  c.Add(sec);
  c.Build();
  ASSERT_EQ(c.error, 0) << c.b.Console();
  EXPECT_EQ(c.pc->stationCount, 1);
  c.pc->SetMaxElevation(1200);
  c.pc->CorrectStations();
  meteo::RegressionCoefficients k;
  c.Input("precipitation").GetRegressionCoefficients(k);
  EXPECT_NEAR(k.a[1], 1.05, 1e-12);
  EXPECT_NEAR(k.b[1], 0.0105, 1e-14);
  EXPECT_NEAR(k.a[2], 4.2, 1e-12);
  EXPECT_NEAR(k.b[2], 0.002625, 1e-14);
  EXPECT_NEAR(k.a[3], 2.1, 1e-12);
  EXPECT_NEAR(k.b[3], 0.00525, 1e-14);
  EXPECT_EQ(k.h1, 400);
  EXPECT_EQ(k.h2, 800);
}

// Temperature only as a grid of the set-up: the station values stay, the interpolated grid is corrected.
TEST(PrecipitationCorrection, GridCorrection) {
  Correction c;
  c.AddStations("precipitation", "1", {10, 10, 10, 10});
  c.AddStations("wind_speed", "4", {3, 3, 3, 3});
  double** t = c.b.mem.matrix(1, c.b.nrows, 1, c.b.ncols, c.b.nrows);
  double** mpi = c.b.mem.matrix(1, c.b.nrows, 1, c.b.ncols, c.b.nrows);
  for (int r = 1; r <= c.b.nrows; ++r)
    for (int col = 1; col <= c.b.ncols; ++col) t[r][col] = col % 2 ? 2 : -1;
  t[3][3] = -9999;  // no temperature there: rain
  mpi[1][5] = 1;    // another process's cell
  c.b.Register(c.b.FirstFree(), "t.asc", "temperature", t);
  c.b.Register(c.b.FirstFree(), "mpi.asc", "MPIRegions", mpi);
  c.Build();
  ASSERT_EQ(c.error, 0) << c.b.Console();
  precicorrclass& pc = *c.pc;
  EXPECT_EQ(pc.gridCorrection, 1);
  EXPECT_FALSE(pc.temperatureMissing);
  EXPECT_EQ(pc.stationTemperature.size(), 0u);
  pc.CorrectStations();
  EXPECT_EQ(c.Input("precipitation").stations[0].values[1], 10);

  meteointerpol& p = c.Input("precipitation");
  double** u = c.Input("wind_speed").result;
  auto fill = [&] {
    for (int r = 1; r <= c.b.nrows; ++r)
      for (int col = 1; col <= c.b.ncols; ++col) {
        p.result[r][col] = c.b.zones[r][col] == -9999 ? -9999 : 10;
        u[r][col] = c.b.zones[r][col] == -9999 ? -9999 : 3;
      }
    p.result[2][2] = -10000;  // missing
    p.result[2][3] = -9999;   // nodata inside the basin
  };
  auto run = [&](int threads) {
    fill();
    omp_set_schedule(omp_sched_dynamic, 1);
    omp_set_num_threads(threads);
    pc.CorrectGrid();
    std::vector<double> out;
    for (int r = 1; r <= c.b.nrows; ++r) out.insert(out.end(), p.result[r] + 1, p.result[r] + c.b.ncols + 1);
    return out;
  };
  const int threads = omp_get_max_threads();
  const std::vector<double> one = run(1), four = run(4);
  omp_set_num_threads(threads);
  EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
  EXPECT_NEAR(p.result[1][1], 11.1, 1e-12);
  EXPECT_NEAR(p.result[1][2], 15, 1e-12);
  EXPECT_EQ(p.result[1][5], 10);  // not this process's cell
  EXPECT_EQ(p.result[2][2], -10000);
  EXPECT_EQ(p.result[2][3], -9999);
  EXPECT_NEAR(p.result[3][3], 11.1, 1e-12);
  EXPECT_EQ(p.result[4][5], -9999);  // outside the basin
  c.pc->DeleteModule();
  c.pc.reset();
  c.b.mem.FreeMatrix(t, 1, c.b.nrows, 1, c.b.ncols);
  c.b.mem.FreeMatrix(mpi, 1, c.b.nrows, 1, c.b.ncols);
}

TEST(PrecipitationCorrection, InputsReadingReadyGridsSwitchToGridCorrection) {
  Correction c;
  Section sec;
  sec.name = "precipitation";
  sec.method = "9";
  sec.stationLines = "list.txt\n";
  sec.thirdLine = "8.916787e-5 0.0767528404 127 6e-6 0.098\n";
  sec.statistics = "precipitation.sta 1001";
  c.b.Write("list.txt", meteotest::StationHeader({{100, 1000, 2000}}) + "2000 1 1 0 p.asc\n2000 1 1 1 -9999\n");
  c.Add(sec);
  c.AddStations("temperature", "4", {2, -1, 2, -1});
  c.Build();
  ASSERT_EQ(c.error, 0) << c.b.Console();
  EXPECT_EQ(c.pc->gridCorrection, 1);
}

TEST(PrecipitationCorrection, WithoutPrecipitationInputANoteAndOff) {
  Correction c;
  testutil::ChangeDir cd(c.b.dir.path());
  c.AddStations("temperature", "4", {2, -1, 2, -1});
  c.Build();
  ASSERT_EQ(c.error, 0);
  EXPECT_EQ(c.pc->params.doIt, 0);
  EXPECT_EQ(testutil::ReadFile(c.b.dir.file("modell_0.log")),
            "no precipitation correction will be done since precipitation was not found in " + c.b.s.controlFile +
                "!\n\n");
  c.pc->CorrectStations();
  c.pc->CorrectGrid();
}

TEST(PrecipitationCorrection, BadSectionOrMissingGridEndsWithItsCode) {
  struct Case {
    const char* what;
    std::string section;
    int code;
    std::string message;
  } cases[] = {
      {"no section", "[precipitation_corr]\n1\n", 17, "[precipitation_correction]"},
      {"value", "[precipitation_correction]\n1 do_it\nwarm\n", 17,
       "error in control file, Grenztemperatur fuer ; precipitation_correctionnot found!"},
  };
  for (const Case& k : cases) {
    Correction c;
    c.AddStations("precipitation", "1", {10, 10, 10, 10});
    c.Build(k.section);
    EXPECT_EQ(c.error, k.code) << k.what;
    EXPECT_TRUE(c.b.Logged(k.message)) << k.what << "\n" << c.b.Console();
  }
  {
    Correction c;
    c.AddStations("precipitation", "1", {10, 10, 10, 10});
    c.Build();
    c.pc.reset();
    c.b.s.controlFile = c.b.dir.file("none.$$$");
    int error = 0;
    precicorrclass pc(error, c.b.s, c.inputs.data(), 1, 1);
    EXPECT_EQ(error, 28);
    EXPECT_TRUE(c.b.Logged("error opening " + c.b.dir.file("none.$$$")));
  }
  {
    // The input is there but its grid is not registered.
    Correction c;
    c.AddStations("precipitation", "1", {10, 10, 10, 10});
    c.Build();
    c.pc.reset();
    c.b.registry[size_t(c.inputs[0]->resultIndex)].gridName = "rain";
    int error = 0;
    precicorrclass pc(error, c.b.s, c.inputs.data(), 1, 1);
    EXPECT_EQ(error, 33);
    c.b.registry[size_t(c.inputs[0]->resultIndex)].gridName = "precipitation";
  }
  {
    // The module log cannot be written.
    Correction c;
    testutil::ChangeDir cd(c.b.dir.path());
    std::filesystem::create_directory(c.b.dir.file("modell_0.log"));
    c.AddStations("temperature", "4", {2, -1, 2, -1});
    c.Build();
    EXPECT_EQ(c.error, 65);
    EXPECT_TRUE(c.b.Logged("error opening log-file modell_0.log"));
  }
}
