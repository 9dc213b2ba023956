#include "lateral/siltingup.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "allocationcount.h"
#include "basinfixture.h"
#include "tables/landusetable.h"
#include "tables/soiltable.h"
#include "testutil.h"
#include "threads.h"

namespace {


// [SiltingUpModel] with its lines in order; `methodLine` empty leaves the optional method line out.
struct SiltingSection {
  int flow = 1;
  double interval = 60;
  std::string methodLine = "1";
  std::string dispositionStats = "sdisp.sta 1001";
  std::string runoffStats = "qdsu.sta 1001";
  std::string codes = "1 2";
  std::string pauses = "3 3";
  std::string readGrids = "0";
  std::string tail;  // parameters of method 2 or the formula block of method 3

  std::string Text() const {
    std::ostringstream s;
    s << "[SiltingUpModel]\n" << flow << " flow control\n" << interval << " time interval\n";
    if (!methodLine.empty()) s << methodLine << " method\n";
    s << dispositionStats << " statistics of the disposition\n" << runoffStats << " statistics of the runoff\n";
    for (const char* g : {"disp.asc", "pause.asc", "ekin.asc", "tsbb.asc", "qdsu.asc"})
      s << g << " grid\n0 write code\n";
    s << codes << "\n" << pauses << "\n" << readGrids << " read grids\n" << tail;
    return s.str();
  }
};

std::vector<ZoneRecord> Zones(int n) {
  std::vector<ZoneRecord> z(1, ZoneRecord{0, 0, 0, 1, 0});
  for (int k = 1; k <= n; ++k) z.push_back(ZoneRecord{1, 1, double(k), 1.0 / n, 0});
  return z;
}

const std::string kLanduseKeys =
    " RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;\n JulDays = 1, 120 240\t366;\n"
    " Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;\n"
    " VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0 0 0 0;\n"
    " SR_ResidCovrg = 0.1 0.1 0.1 0.1;\n";

// A field of rows x cols cells of zone 1 (of `zones` zones): land use 1 is tilled on days 100 and 250, land
// use 2 never; residue cover 0.1 all year, vegetation cover 0.2; one loamy soil (sand 0.4, silt 0.4,
// clay 0.2). The water reaching the ground is "throughfall0".
struct Field : testutil::BasinFixture {
  std::vector<LanduseTableEntry> landuse = std::vector<LanduseTableEntry>(3);
  std::vector<SoilTableEntry> soils = std::vector<SoilTableEntry>(2);
  std::unique_ptr<siltingupclass> model;
  int error = 0;

  Field(int rows, int cols, const SiltingSection& section = SiltingSection(), int zones = 2)
      : BasinFixture(rows, cols, 100, Zones(zones)) {
    Add("zonegrid", 1);
    Add("[elevation_model]", 500);
    Add("landuse1", 1);
    Add("vegetation_coverage_degree1", 0.2);
    Add("soil_types", 1);
    Add("SurfStorSiltingUp", 0);
    Add("throughfall0", 0);
    landuse[0].SetCode(2);
    landuse[1].ParseBlock(&log, "10 field method = VariableDayCount {\n" + kLanduseKeys + " SoilTillage = 100, 250;\n}",
                          "VariableDayCount");
    landuse[2].ParseBlock(&log, "20 meadow method = VariableDayCount {\n" + kLanduseKeys + "}", "VariableDayCount");
    soils[0].code = 1;
    soils[1].code = 1;
    soils[1].sand = 0.4;
    soils[1].silt = 0.4;
    soils[1].clay = 0.2;
    for (int p = 1; p <= 10; ++p) soils[1].SU_PAR[p] = p;
    s.landuseTable = landuse.data();
    s.soilTable = soils.data();
    s.inputDirectory = dir.path() + "/";
    WriteControl(section.Text());
  }

  // Constructs the model; the code thrown by the base part or handed back by the constructor.
  int Build() {
    error = 0;
    const int thrown = CodeOf([&] { model = std::make_unique<siltingupclass>(error, s, "SiltingUpModel"); });
    if (thrown) return thrown;
    if (error == 0) model->SelectInputGrid(false);
    return error;
  }
  void Set(const std::string& name, long r, long c, double v) { Grid(name)[r][c] = v; }
  double At(const std::string& name, long r, long c) const { return Grid(name)[r][c]; }
  bool Logged(std::string piece) const {
    if (piece.rfind("FATAL: ", 0) == 0) piece.erase(0, 7);
    return console.str().find(piece) != std::string::npos;
  }
};

const std::string kHelp =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first AND the last "
    "subbasin code have\nto be specified with all their parameters like this:\n(if the smallest code is 1 and the "
    "largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all "
    "subcatchments with zone-codes ranging from 1 to 7 the \nparameters of subbasin 1 will be assigned!";

// ---------------------------------------------------------------- section

TEST(SiltingUpSection, BadInputEndsWithItsMessageAndCode) {
  struct Case {
    const char* what;
    SiltingSection section;
    int code;
    std::string message;  // with the control-file path in place of "%p"
  };
  auto with = [](auto change) {
    SiltingSection s;
    change(s);
    return s;
  };
  const std::string help = kHelp;
  const std::vector<Case> cases = {
      {"no method, no statistics line", with([](SiltingSection& s) { s.methodLine = "sdisp.sta nocode"; }), 17,
       "error in control file, name of the statistics for silting disposition SDISP ; SiltingUpModelnot found!"},
      // A method number beyond int32 (4294967298 would wrap to method 2) is neither a method nor a
      // statistics line.
      {"method beyond its type", with([](SiltingSection& s) { s.methodLine = "4294967298"; }), 17,
       "error in control file, name of the statistics for silting disposition SDISP ; SiltingUpModelnot found!"},
      // Any other number runs as method 1: said, not refused.
      {"method none of the three", with([](SiltingSection& s) { s.methodLine = "9"; }), 0,
       "method 9 of [SiltingUpModel] is none of 1 (built-in parameters), 2 (parameters A to H) and 3 "
       "(formulas): it runs as method 1"},
      {"statistics code beyond its type", with([](SiltingSection& s) { s.runoffStats = "qdsu.sta 99999999999"; }), 17,
       "error in control file, name of the statistics for direct runoff from silting up model (QDSU) ; "
       "SiltingUpModelnot found!"},
      {"code beyond its type", with([](SiltingSection& s) { s.codes = "1 4294967298"; }), 10,
       "\n-----------------error------------\nerror reading code[1] (from %p, line 17) for SiltingUpModel" + help},
      {"runoff statistics without code", with([](SiltingSection& s) { s.runoffStats = "qdsu.sta"; }), 17,
       "error in control file, name of the statistics for direct runoff from silting up model (QDSU) ; "
       "SiltingUpModelnot found!"},
      // Codes that end before the largest code, a line with fewer values than codes: the run ends.
      {"codes ended by a word", with([](SiltingSection& s) { s.codes = "1 x"; }), 10,
       "/zonegrid holds subbasin code 2: it lists codes of the zone grid rising up to its largest one, each once (a "
       "code left out takes the values of the code before it); the run ends"},
      {"codes ended by the values", with([](SiltingSection& s) {
         s.codes = "1";
         s.pauses = "0.5 0.5";
       }),
       10,
       "[SiltingUpModel]: the line of subbasin codes of the table per subbasin ends after code 1, but the zone grid "},
      {"code of no subbasin", with([](SiltingSection& s) { s.codes = "1 9"; }), 10,
       "\n-----------------error------------\nerror! there is no code 9 (from %p, line 17) for a subbasin in SiltingUpModel" +
           help},
      {"a code after the largest", with([](SiltingSection& s) { s.codes = "1 2 3   subbasin codes"; }), 10,
       "\n-----------------error------------\nerror! there is no code 3 (from %p, line 17) for a subbasin in SiltingUpModel" +
           help},
      {"a code after the largest, over a \"&\"", with([](SiltingSection& s) { s.codes = "1 &\n2 3"; }), 10,
       "\n-----------------error------------\nerror! there is no code 3 (from %p, line 18) for a subbasin in SiltingUpModel" +
           help},
      {"code 0", with([](SiltingSection& s) { s.codes = "0 2"; }), 10,
       "\n-----------------error------------\nerror! there is no code 0 (from %p, line 17) for a subbasin in SiltingUpModel" +
           help},
      {"a rain pause missing", with([](SiltingSection& s) { s.pauses = "3 x"; }), 10,
       "[SiltingUpModel]: the line of RainPause (minimum rainpause) in the table "
       "per subbasin holds 1 value, but the line of subbasin codes gives 2 codes: a line holds one value for each "
       "code given; the run ends"},
      {"rain pause below 0", with([](SiltingSection& s) { s.pauses = "3 -1"; }), 10,
       "FATAL: error in RainPause[2] for SiltingUpModel (%p, line 18): value -1 out of range [0..inf)!"},
      {"rain pause no number", with([](SiltingSection& s) { s.pauses = "nan 3"; }), 10,
       "FATAL: error in RainPause[1] for SiltingUpModel (%p, line 18): value nan out of range [0..inf)!"},
      {"read control parameter missing", with([](SiltingSection& s) { s.readGrids = "yes"; }), 10,
       "\n-----------------error------------\nerror reading readgrid-Parameter for SiltingUpModel\npossible reason: "
       "parameter missing or a linefeed \nbefore the end of the parameter block"},
      {"method 2 short of parameters", with([](SiltingSection& s) {
         s.methodLine = "2";
         s.tail = "60\n12\n0.5\n";
       }),
       17, "error in control file, parameter D for method 2 (I_inf) ; SiltingUpModelnot found!"},
      {"method 3 without block", with([](SiltingSection& s) { s.methodLine = "3"; }), 402,
       "no SiltingUpExpressios found (at least X, Y and Z must be initialized) in control file \"%p\""},
      {"method 3, empty line before the keyword", with([](SiltingSection& s) {
         s.methodLine = "3";
         s.tail = "\nSiltingUpExpressions {X=1;V=2;}\n";
       }),
       402, "no SiltingUpExpressios found (at least X, Y and Z must be initialized) in control file \"%p\""},
      {"method 3, block without statements until the end", with([](SiltingSection& s) {
         s.methodLine = "3";
         s.tail = "SiltingUpExpressions { X = 1 }\n";
       }),
       402, "no SiltingUpExpressios found (at least X, Y and Z must be initialized) in control file \"%p\""},
      {"method 3, text before the brace", with([](SiltingSection& s) {
         s.methodLine = "3";
         s.tail = "SiltingUpExpressions x {X=1;}\n";
       }),
       400, "error looking for opening bracket \"{\" after \"SiltingUpExpressions\" in control file \"%p\""},
      {"method 3, no brace before the end", with([](SiltingSection& s) {
         s.methodLine = "3";
         s.tail = "SiltingUpExpressions\n\n  \n";
       }),
       400, "error looking for opening bracket \"{\" after \"SiltingUpExpressions\" in control file \"%p\""},
      {"method 3, block not closed", with([](SiltingSection& s) {
         s.methodLine = "3";
         s.tail = "SiltingUpExpressions\n{\nX = 1;\nV = 2;\n";
       }),
       401, "error looking for closing bracket \"}\" after \"SiltingUpExpressions\" in control file \"%p\""},
  };
  for (const Case& c : cases) {
    Field f(1, 2, c.section);
    EXPECT_EQ(f.Build(), c.code) << c.what;
    std::string message = c.message;
    if (const size_t at = message.find("%p"); at != std::string::npos) message.replace(at, 2, f.s.controlFile);
    EXPECT_TRUE(f.Logged(message)) << c.what << "\n" << f.console.str();
  }
}

TEST(SiltingUpSection, MissingGridsAndGlaciersAreRefused) {
  {
    // Water on the surface below 0 (a grid of an earlier run or of the grid list) is none.
    Field f(1, 2);
    f.registry[size_t(f.Index("SurfStorSiltingUp"))].grid[1][2] = -500;
    EXPECT_EQ(f.Build(), 22);
    EXPECT_TRUE(f.Logged("FATAL: the water on the surface in " + f.dir.path() +
                         "/SurfStorSiltingUp at row 1, column 2: value -500 out of range [-1e-06..inf)!"))
        << f.console.str();
  }
  {
    Field f(1, 2);
    f.registry[size_t(f.Index("SurfStorSiltingUp"))].gridName = "other";
    EXPECT_EQ(f.Build(), 33);
    EXPECT_TRUE(f.Logged("SurfStorSiltingUp not found in memory,\nThese data are needed within SiltingUpModel"));
  }
  {
    Field f(1, 2);
    f.Add("GlacierCodes", 0);
    EXPECT_EQ(f.Build(), 2);
    EXPECT_TRUE(f.Logged("FATAL: error: Silting-Up module cannot be used when glacier model is active. Remove grids "
                         "for glacier codes and glaciated cell fractions from the grid list"));
  }
  {
    // Switched off: nothing of the section is read, the step does nothing.
    SiltingSection off;
    off.flow = 0;
    Field g(1, 2, off);
    EXPECT_EQ(g.Build(), 0);
    EXPECT_FALSE(g.model->Active());
    g.model->RunStep(12, 1, 5, 2021);
    g.model->DeleteModule();
  }
}

TEST(SiltingUpSection, MethodLineIsOptionalAndZonesTakeTheValueBelow) {
  SiltingSection s;
  s.methodLine = "";
  s.codes = "3\n8";  // the codes may run over several lines
  s.pauses = "0.5 2.5";
  Field f(1, 2, s, 8);
  ASSERT_EQ(f.Build(), 0) << f.console.str();
  const siltingupclass& m = *f.model;
  EXPECT_EQ(m.method, 1);
  EXPECT_EQ(m.params.A, 65.0);
  EXPECT_EQ(m.params.H, -0.19);
  // Zones up to the first listed code take its value, the others the value of the zone before them.
  EXPECT_EQ(m.minRainPause, (std::vector<double>{0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 2.5}));
  EXPECT_EQ(m.listedCode, (std::vector<int32_t>{-1, -1, -1, 3, -1, -1, -1, -1, 8}));

  SiltingSection t;
  t.methodLine = "2";
  t.tail = "60\n12\n0.5\n-0.6\n0.01\n-1\n0.7\n-0.2\n";
  Field g(1, 2, t);
  ASSERT_EQ(g.Build(), 0) << g.console.str();
  EXPECT_EQ(g.model->method, 2);
  EXPECT_EQ(g.model->params.A, 60);
  EXPECT_EQ(g.model->params.H, -0.2);
}

TEST(SiltingUpSection, FormulaBlockIsSplitIntoStatements) {
  SiltingSection s;
  s.methodLine = "3";
  // A block without statements does not count; the next one is taken over several lines, blanks removed
  // and the text after the last ";" ignored. Before the brace, white space is what the control file knows as
  // such (a vertical tab, a form feed too).
  s.tail = "comment line\nSiltingUpExpressions {no statements}\nSiltingUpExpressions\n\n \v\n\f {  X = 65 ;\n"
           "Y = 12.2 *\tK;\nZ = 1; W = 2;\n V = X + Y; trailing } rest\n";
  Field f(1, 2, s);
  ASSERT_EQ(f.Build(), 0) << f.console.str();
  EXPECT_EQ(f.model->formulas, (std::vector<std::string>{"X=65", "Y=12.2*K", "Z=1", "W=2", "V=X+Y"}));
  EXPECT_EQ(f.model->capacityStatement, 4u);
}

TEST(SiltingUpSection, OwnGridsStartAtZeroInsideTheBasin) {
  Field f(2, 2);
  f.Set("zonegrid", 2, 2, -9999);
  const int first = f.FirstFree();
  ASSERT_EQ(f.Build(), 0) << f.console.str();
  for (int g = 0; g < siltingupclass::kGridCount; ++g) {
    EXPECT_EQ(f.Index(siltingupclass::kGridNames[g].name), first + g);
    EXPECT_EQ(f.At(siltingupclass::kGridNames[g].name, 1, 1), 0.0);
    EXPECT_EQ(f.At(siltingupclass::kGridNames[g].name, 2, 2), -9999.0);
  }
  EXPECT_EQ(f.Index(siltingupclass::kInputTakenName), first + siltingupclass::kGridCount);
  EXPECT_EQ(f.At(siltingupclass::kInputTakenName, 1, 1), 0.0);
  EXPECT_EQ(f.At(siltingupclass::kInputTakenName, 2, 2), -9999.0);
  f.model->DeleteModule();
  for (int g = 0; g < siltingupclass::kGridCount; ++g) EXPECT_EQ(f.Index(siltingupclass::kGridNames[g].name), 0);
  EXPECT_EQ(f.Index(siltingupclass::kInputTakenName), 0);
}

// ---------------------------------------------------------------- kernels

TEST(SiltingUpKernels, DaysSinceTillage) {
  const int32_t days[3] = {250 - 366, 100, 250};
  const int32_t none[1] = {-9999};
  struct Case {
    int32_t day;
    double expected;
  };
  for (const Case& c : {Case{50, 166}, Case{99, 215}, Case{100, 0.3}, Case{120, 20}, Case{250, 0.3}, Case{300, 50}})
    EXPECT_EQ(siltingup::DaysSinceTillage(c.day, 2, days), c.expected) << c.day;
  EXPECT_EQ(siltingup::DaysSinceTillage(120, 0, none), 0.0);
}

TEST(SiltingUpKernels, RainEnergyAndKineticEnergy) {
  EXPECT_EQ(siltingup::RainEnergyPerMm(0.05), 0.0);  // exactly the threshold is no rain
  EXPECT_NEAR(siltingup::RainEnergyPerMm(10), 20.62, 1e-12);
  EXPECT_EQ(siltingup::RainEnergyPerMm(76.2), 28.33);
  EXPECT_EQ(siltingup::RainEnergyPerMm(500), 28.33);
  // Energy 10 mm/h x 20 J/m²/mm x (1 - 0.25) over 30 minutes = 75 J/m².
  EXPECT_EQ(siltingup::KineticEnergy(100, 5, 3, 1, 10, 20, 0.25, 30), 175.0);  // short pause: grows
  EXPECT_EQ(siltingup::KineticEnergy(100, 5, 3, 3, 10, 20, 0.25, 30), 75.0);   // long pause: restarts
  EXPECT_EQ(siltingup::KineticEnergy(100, 0, 3, 1, 10, 20, 0.25, 30), 0.0);    // untilled
  EXPECT_EQ(siltingup::KineticEnergy(100, 5, 3, 1, 10, 20, 1.0, 30), 100.0);   // fully covered soil
}

// ---------------------------------------------------------------- step

// Hand computation for the loamy soil (sand 0.4, silt 0.4, clay 0.2) with the built-in parameters:
// K = 10^(0.5 (5.1004 0.4 + 2.1004 0.4 - 1.0969 0.2)) = 21.4022; I_inf = 12.2 K^0.52 40^-0.64 = 5.66083 mm/h;
// on day 121 (May 1st, 21 days after the tillage on day 100) C_v = 0.013 40^-1.03 K^0.7 21^-0.19 =
// 0.00139290; 80 mm in an hour (>= 76.2 mm/h: 28.33 J/m²/mm) on soil covered by 0.1 + 0.2 give
// KE = 80 x 28.33 x 0.7 = 1586.48 J/m², so the capacity is (65 - I_inf) e^(-C_v KE) + I_inf = 12.1716 mm.
TEST(SiltingUpStep, HandComputedCells) {
  Field f(1, 3);
  f.Set("landuse1", 1, 2, 2);  // never tilled
  f.Set("throughfall0", 1, 1, 80);
  f.Set("throughfall0", 1, 2, 80);
  f.Set("throughfall0", 1, 3, 0.05);  // exactly 0.05 mm/h: no rain
  ASSERT_EQ(f.Build(), 0) << f.console.str();
  f.model->RunStep(12, 1, 5, 2021);

  const double capacity = 12.17159340061561;
  EXPECT_NEAR(f.At("TimeSinceLastSoilTillage", 1, 1), 21, 1e-12);
  EXPECT_NEAR(f.At("SiltingUpDisposition", 1, 1), 0.0013929027796496522, 1e-15);
  EXPECT_NEAR(f.At("KineticEnergy", 1, 1), 1586.48, 1e-9);
  EXPECT_EQ(f.At("RainPause", 1, 1), 0.0);
  EXPECT_NEAR(f.At("DirectRunoffSiltingUp", 1, 1), 80 - capacity, 1e-9);
  EXPECT_NEAR(f.At("throughfall0", 1, 1), capacity, 1e-9);
  EXPECT_EQ(f.At("SurfStorSiltingUp", 1, 1), 80.0);

  // No tillage: nothing silts up and all water goes on into the soil.
  for (const char* g : {"TimeSinceLastSoilTillage", "SiltingUpDisposition", "KineticEnergy", "DirectRunoffSiltingUp"})
    EXPECT_EQ(f.At(g, 1, 2), 0.0) << g;
  EXPECT_EQ(f.At("throughfall0", 1, 2), 80.0);

  // No rain: the pause grows by the step, the soil gets no energy and keeps its initial capacity.
  EXPECT_NEAR(f.At("RainPause", 1, 3), 1.0 / 24.0, 1e-15);
  EXPECT_EQ(f.At("KineticEnergy", 1, 3), 0.0);
  EXPECT_EQ(f.At("DirectRunoffSiltingUp", 1, 3), 0.0);
  EXPECT_EQ(f.At("throughfall0", 1, 3), 0.05);

  // A dry next day: the crust keeps its energy (pause 1/24 day, shorter than the 3 days of the zone),
  // the surface storage is rebuilt from the input alone.
  f.Set("throughfall0", 1, 1, 0);
  f.model->RunStep(12, 2, 5, 2021);
  EXPECT_NEAR(f.At("KineticEnergy", 1, 1), 1586.48, 1e-9);
  EXPECT_NEAR(f.At("SiltingUpDisposition", 1, 1), 0.0013806454363440314, 1e-15);
  EXPECT_EQ(f.At("SurfStorSiltingUp", 1, 1), 0.0);
  EXPECT_EQ(f.At("DirectRunoffSiltingUp", 1, 1), 0.0);

  // The statistics of the first step: zone 1 holds all three cells.
  f.model->FlushStatistics();
  const auto rows = testutil::Lines(testutil::ReadFile(f.dir.file("qdsu.sta")));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3], "2021\t 5\t 1\t12\t22.6095");  // (80 - capacity) / 3
}

TEST(SiltingUpStep, LongRainPauseRestartsTheCrust) {
  SiltingSection s;
  s.pauses = "0.5 3";  // zone 1: half a day
  Field f(1, 1, s);
  f.Set("throughfall0", 1, 1, 10);
  ASSERT_EQ(f.Build(), 0);
  f.model->RunStep(12, 1, 5, 2021);
  const double first = f.At("KineticEnergy", 1, 1);
  EXPECT_NEAR(first, 10 * 20.62 * 0.7, 1e-9);
  // Rain again after a pause: the pause of the step is 0, below the zone's half day, so the energy grows.
  f.model->RunStep(13, 1, 5, 2021);
  EXPECT_NEAR(f.At("KineticEnergy", 1, 1), 2 * first, 1e-9);
  // A dry day (24 dry steps are a day of pause) and then rain: the crust starts again.
  f.Set("throughfall0", 1, 1, 0);
  for (int h = 14; h < 38; ++h) f.model->RunStep(h % 24, 1 + h / 24, 5, 2021);
  EXPECT_NEAR(f.At("RainPause", 1, 1), 1.0, 1e-12);
  f.Set("throughfall0", 1, 1, 10);
  f.model->RunStep(14, 2, 5, 2021);
  EXPECT_NEAR(f.At("KineticEnergy", 1, 1), first, 1e-9);
}

// The formulas of method 1 (for rain below 76.2 mm/h), written so that dry steps and untilled soil give 0.
const char* const kMethod1Formulas =
    "SiltingUpExpressions\n{\n X = 65;\n Y = 12.2 * K^0.52 * (100*L)^(-0.64);\n"
    " Z = 0.013 * (100*L)^(-1.03) * K^0.7 * (O + (O <= 0))^(-0.19) * (O > 0);\n"
    " W = (P > 0.05) * (8.73 * LOG10(P + (P <= 0.05)) + 11.89);\n"
    " V = ((X - Y) * EXP(-Z * Q) + Y) * R / 60;\n}\n";

TEST(SiltingUpStep, FormulasOfMethodOneGiveItsResults) {
  SiltingSection s1, s3;
  s3.methodLine = "3";
  s3.tail = kMethod1Formulas;
  Field a(3, 4, s1), b(3, 4, s3);
  for (Field* f : {&a, &b}) {
    for (long r = 1; r <= 3; ++r)
      for (long c = 1; c <= 4; ++c) f->Set("throughfall0", r, c, 1.0 + 5.0 * r + 3.0 * c);
    ASSERT_EQ(f->Build(), 0) << f->console.str();
  }
  for (int h = 0; h < 3; ++h) {
    a.model->RunStep(h, 1, 5, 2021);
    b.model->RunStep(h, 1, 5, 2021);
  }
  for (const char* g : {"SiltingUpDisposition", "KineticEnergy", "DirectRunoffSiltingUp", "throughfall0"})
    for (long r = 1; r <= 3; ++r)
      for (long c = 1; c <= 4; ++c) EXPECT_NEAR(b.At(g, r, c), a.At(g, r, c), 1e-9 * (1 + std::fabs(a.At(g, r, c)))) << g;
  EXPECT_GT(a.At("DirectRunoffSiltingUp", 3, 4), 0.0);
}

TEST(SiltingUpStep, FormulasWithoutCapacityLetAllWaterRunOff) {
  SiltingSection s;
  s.methodLine = "3";
  s.tail = "SiltingUpExpressions { Z = A + J; W = 1; }\n";
  Field f(1, 1, s);
  f.Set("throughfall0", 1, 1, 7);
  ASSERT_EQ(f.Build(), 0);
  f.model->RunStep(12, 1, 5, 2021);
  EXPECT_EQ(f.At("SiltingUpDisposition", 1, 1), 11.0);  // SU_PAR01 + SU_PAR10
  EXPECT_EQ(f.At("DirectRunoffSiltingUp", 1, 1), 7.0);
  EXPECT_EQ(f.At("throughfall0", 1, 1), 0.0);
}

TEST(SiltingUpStep, FormulaThatCannotBeEvaluatedEndsTheRun) {
  SiltingSection s;
  s.methodLine = "3";
  s.tail = "SiltingUpExpressions { Z = 1; W = 2 * nothing; V = 1; }\n";
  Field f(4, 5, s);
  ASSERT_EQ(f.Build(), 0);
  const testutil::ScopedThreads four(4);
  EXPECT_EQ(f.CodeOf([&] { f.model->RunStep(12, 1, 5, 2021); }), 403);
  EXPECT_TRUE(f.Logged("FATAL: \n-----------------error------------\nin instance SiltingUpModel\nexpression W=2*nothing "
                       "could not be parsed correctly. Parser message: Error: Unknown variable nothing (col 5)"))
      << f.console.str();
}

// A formula result that is no number, or a disposition, energy or capacity below 0, ends the run with the
// formula block, the statement, the value and the first such cell in row order, on four threads. The
// field has rain of 1 + r + c mm except 0.01 mm on (3, 4) and (4, 2), and untilled land on (2, 3) and (4, 5).
TEST(SiltingUpStep, FormulaResultsOutsideTheirRangeEndTheRun) {
  struct Case {
    const char* block;
    const char* says;
  } cases[] = {
      {"V = LOG(P-P)+10;", "give V = -inf in the cell of row 1, column 1 (statement V=LOG(P-P)+10): a formula result "
                           "must be a finite number"},
      {"V = 1/0;", "give V = inf in the cell of row 1, column 1 (statement V=1/0): a formula result must be a finite "
                   "number"},
      {"V = 0/0;", "give V = nan in the cell of row 1, column 1 (statement V=0/0): a formula result must be a finite "
                   "number"},
      {"Z = 0.05/O; W = 1; V = 1;", "give Z = inf in the cell of row 2, column 3 (statement Z=0.05/O): a formula "
                                    "result must be a finite number"},
      {"T = SQRT(P-1); V = T;", "give T = nan in the cell of row 3, column 4 (statement T=SQRT(P-1)): a formula "
                                  "result must be a finite number"},
      {"1/(P-4); V = 1;", "give inf in the cell of row 1, column 2 (statement 1/(P-4)): a formula result must be a "
                          "finite number"},
      {"V = -5;", "give V = -5 in the cell of row 1, column 1 (statement V=-5): the infiltration capacity V must not "
                  "be negative"},
      {"v = 2; V = v - 3 * (O = 0);", "give V = -1 in the cell of row 2, column 3 (statement V=v-3*(O=0)): the "
                                      "infiltration capacity V must not be negative"},
      {"Z = 0.01; W = 8.73 * LOG10(P) + 11.89; Z = 0; V = 1;",
       "give W = -5.57 in the cell of row 3, column 4 (statement W=8.73*LOG10(P)+11.89): the kinetic energy per mm "
       "of rain W must not be negative"},
      {"Z = 1; z = -0.5 * (O = 0); W = 1; V = 1;", "give Z = -0.5 in the cell of row 2, column 3 (statement "
                                                   "z=-0.5*(O=0)): the disposition Z must not be negative"},
  };
  const testutil::ScopedThreads four(4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.block);
    SiltingSection s;
    s.methodLine = "3";
    s.tail = std::string("SiltingUpExpressions { ") + k.block + " }\n";
    Field f(4, 5, s);
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) f.Set("throughfall0", r, c, 1.0 + double(r + c));
    f.Set("throughfall0", 3, 4, 0.01);
    f.Set("throughfall0", 4, 2, 0.01);
    f.Set("landuse1", 2, 3, 2);
    f.Set("landuse1", 4, 5, 2);
    ASSERT_EQ(f.Build(), 0) << f.console.str();
    EXPECT_EQ(f.CodeOf([&] { f.model->RunStep(12, 1, 5, 2021); }), 403);
    EXPECT_TRUE(f.Logged("FATAL: \n-----------------error------------\nin instance SiltingUpModel\nthe formulas of "
                         "SiltingUpExpressions in control file \"" + f.s.controlFile + "\" " + k.says))
        << f.console.str();
  }
}

// Every allocation of a step with formulas fails in turn, on four threads (each row builds its own
// evaluator). None may end the program: a failure inside the cell loop ends in the memory entry of the
// model and code 81 after the loop.
TEST(SiltingUpStep, AFailedAllocationInTheCellLoopEndsWithItsCode) {
#ifndef TAVREL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "operator new is replaced only without the sanitizers";
#else
  SiltingSection s;
  s.methodLine = "3";
  s.tail = kMethod1Formulas;
  const long inTheLoop = StepsEndingInMemoryEntry(
      [&s] {
        auto f = std::make_unique<Field>(4, 5, s);
        for (long r = 1; r <= 4; ++r)
          for (long c = 1; c <= 5; ++c) f->Set("throughfall0", r, c, 2.0 * double(r + c));
        EXPECT_EQ(f->Build(), 0) << f->console.str();
        return f;
      },
      [](Field& f) { f.model->RunStep(12, 1, 5, 2021); }, [](const Field& f) { return f.console.str(); },
      "memory allocation error in SiltingUpModel (21");
  EXPECT_GT(inTheLoop, 0);
#endif
}

// Water balance of every cell and step: the water at the surface is the input plus the stored water, and
// it leaves as direct runoff or goes on into the soil, and the model passes on what it took from the input
// grid; 1 thread gives the same grids as 4.
TEST(SiltingUpStep, WaterBalanceClosesAndThreadsAgree) {
  struct Run {
    std::vector<double> grids;
    std::string tables;
    double largestImbalance = 0;
  };
  auto run = [](const SiltingSection& s, int threads) {
    omp_set_num_threads(threads);
    Field f(13, 17, s, 3);
    f.Add("SurfaceRoutingWeights", 1);  // the storage carries over from step to step
    for (long r = 1; r <= 13; ++r)
      for (long c = 1; c <= 17; ++c) {
        f.Set("zonegrid", r, c, 1 + (r * 5 + c) % 3);  // three zones that interleave in every row
        f.Set("landuse1", r, c, 1 + (r + c) % 2);
        f.Set("vegetation_coverage_degree1", r, c, 0.05 * double((r * c) % 7));
      }
    EXPECT_EQ(f.Build(), 0) << f.console.str();
    Run out;
    for (int step = 0; step < 6; ++step) {
      std::vector<double> before, stored;
      for (long r = 1; r <= 13; ++r)
        for (long c = 1; c <= 17; ++c) {
          const double rain = double((r * 31 + c * 17 + step * 7) % 23) * (step % 3 == 2 ? 0.0 : 4.0);
          f.Set("throughfall0", r, c, rain);
          before.push_back(rain);
          stored.push_back(f.At("SurfStorSiltingUp", r, c) * 0.5);
          f.Set("SurfStorSiltingUp", r, c, stored.back());
        }
      f.model->RunStep(step, 2, 5, 2021);
      size_t i = 0;
      for (long r = 1; r <= 13; ++r)
        for (long c = 1; c <= 17; ++c, ++i) {
          const double total = before[i] + stored[i];
          const double d = f.At("DirectRunoffSiltingUp", r, c), soil = f.At("throughfall0", r, c);
          out.largestImbalance = std::max(out.largestImbalance, std::fabs(total - d - soil));
          out.largestImbalance = std::max(out.largestImbalance, std::fabs(total - f.At("SurfStorSiltingUp", r, c)));
          // What it says it took from the input grid is what the grid lost (less than nothing where the stored
          // water went on with it).
          out.largestImbalance =
              std::max(out.largestImbalance, std::fabs(before[i] - soil - f.At("SiltingUpInputTaken", r, c)));
          EXPECT_GE(d, 0.0);
        }
    }
    for (const char* g : {"SiltingUpDisposition", "RainPause", "KineticEnergy", "TimeSinceLastSoilTillage",
                          "DirectRunoffSiltingUp", "throughfall0", "SurfStorSiltingUp", "SiltingUpInputTaken"})
      for (long r = 1; r <= 13; ++r)
        for (long c = 1; c <= 17; ++c) out.grids.push_back(f.At(g, r, c));
    f.model->FlushStatistics();
    out.tables = testutil::ReadFile(f.dir.file("sdisp.sta")) + testutil::ReadFile(f.dir.file("qdsu.sta"));
    return out;
  };
  SiltingSection s1, s3;
  s3.methodLine = "3";
  s3.tail = kMethod1Formulas;
  for (SiltingSection* s : {&s1, &s3}) {
    s->dispositionStats = "sdisp.sta 2001";
    s->runoffStats = "qdsu.sta 2001";
    s->codes = "1 3";
    const Run one = run(*s, 1), four = run(*s, 4);
    EXPECT_LT(one.largestImbalance, 1e-12);
    EXPECT_EQ(one.grids, four.grids);
    EXPECT_GT(one.tables.size(), 500u);
    EXPECT_EQ(one.tables, four.tables);
  }
}

}  // namespace

namespace {

// Tracer 1 (chloride) does not evaporate, tracer 2 (oxygen-18) does.
std::vector<TracerInfo> TwoTracers() {
  std::vector<TracerInfo> table(3);
  for (int t = 1; t <= 2; ++t) {
    table[size_t(t)].name = t == 1 ? "cl_" : "o18";
    table[size_t(t)].max_conc = 1000;
    table[size_t(t)].statext = "sta";
    table[size_t(t)].gridext = "asc";
  }
  table[2].evaporating = 1;
  return table;
}

// The direct runoff leaves at the concentration of the water at the surface, for a non-evaporating tracer
// as for an evaporating one: 80 mm at 2 give runoff at 2 (not the 80 x 160 / (runoff + 80) mm of tracer,
// several times the concentration of the water, that an amount taken for a concentration gave).
TEST(SiltingUpStep, TracersLeaveWithTheRunoff) {
  Field f(1, 1);
  f.Set("throughfall0", 1, 1, 80);
  f.Add("concflux_tracer_1_interception_model", 2);
  f.Add("concflux_tracer_2_interception_model", 5);
  ASSERT_EQ(f.Build(), 0);
  std::vector<TracerInfo> table = TwoTracers();
  int error = 0;
  f.model->InitTracers(error, 2, table.data(), f.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << f.console.str();
  f.model->RunStep(12, 1, 5, 2021);
  const double runoff = f.At("DirectRunoffSiltingUp", 1, 1);
  ASSERT_GT(runoff, 0.0);
  EXPECT_EQ(f.At("concstor_tracer_1_SiltingUpModel", 1, 1), 2.0);
  EXPECT_EQ(f.At("concflux_tracer_1_SiltingUpModel", 1, 1), 2.0);
  EXPECT_EQ(f.At("concstor_tracer_2_SiltingUpModel", 1, 1), 5.0);
  EXPECT_EQ(f.At("concflux_tracer_2_SiltingUpModel", 1, 1), 5.0);
  // A non-evaporating tracer leaves at no more than its max_conc.
  EXPECT_EQ(siltingup::TracerLeavingTheSurface(false, 1.5, 2.0), 1.5);
  EXPECT_EQ(siltingup::TracerLeavingTheSurface(true, 1.5, 2.0), 2.0);
  f.model->ReleaseTracers();
  f.model->DeleteModule();
}

// With surface routing the water it left on the surface (20 mm at 4) joins the input (10 mm at 1): what
// goes on to the soil in the input grid is that mixture, and the flux grid, from which the soil columns take
// it, holds its concentration; the input's concentration grid, interception's, stays as it was.
TEST(SiltingUpStep, TheWaterLeftOnTheSurfaceGoesToTheSoilWithItsTracer) {
  Field f(1, 2);
  f.Add("SurfaceRoutingWeights", 1);
  for (long c = 1; c <= 2; ++c) {
    f.Set("throughfall0", 1, c, 10);
    f.Set("SurfStorSiltingUp", 1, c, c == 1 ? 20 : 0);
  }
  f.Add("concflux_tracer_1_interception_model", 1);
  f.Add("concflux_tracer_2_interception_model", 1);
  ASSERT_EQ(f.Build(), 0);
  std::vector<TracerInfo> table = TwoTracers();
  int error = 0;
  f.model->InitTracers(error, 2, table.data(), f.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << f.console.str();
  for (int t = 1; t <= 2; ++t) f.Set("concstor_tracer_" + std::to_string(t) + "_SiltingUpModel", 1, 1, 4);
  f.model->RunStep(12, 1, 5, 2021);
  ASSERT_GT(f.At("throughfall0", 1, 1), 0.0);
  for (int t = 1; t <= 2; ++t) {
    const std::string flux = "concflux_tracer_" + std::to_string(t) + "_SiltingUpModel";
    EXPECT_DOUBLE_EQ(f.At(flux, 1, 1), (20 * 4 + 10 * 1) / 30.0) << t;
    EXPECT_EQ(f.At(flux, 1, 2), 1.0) << t;  // nothing was left on the surface there
    for (long c = 1; c <= 2; ++c)
      EXPECT_EQ(f.At("concflux_tracer_" + std::to_string(t) + "_interception_model", 1, c), 1.0);
  }
  f.model->ReleaseTracers();
  f.model->DeleteModule();
}

}  // namespace

namespace {

// A warm start: with read control parameter 1 the four state grids come from the files an earlier run
// wrote, the direct runoff starts at 0.
TEST(SiltingUpSection, StateGridsOfAWarmStartAreRead) {
  Field a(2, 3);
  a.Set("throughfall0", 1, 2, 30);
  ASSERT_EQ(a.Build(), 0);
  a.model->RunStep(12, 1, 5, 2021);
  const char* const files[4] = {"disp.asc", "pause.asc", "ekin.asc", "tsbb.asc"};
  SiltingSection warm;
  warm.readGrids = "1";
  Field b(2, 3, warm);
  for (int g = 0; g < 4; ++g)
    a.model->WriteGrid(b.dir.file(files[g]), a.Grid(siltingupclass::kGridNames[g].name), true, false);
  ASSERT_EQ(b.Build(), 0) << b.console.str();
  for (int g = 0; g < siltingupclass::kGridCount; ++g)
    for (long r = 1; r <= 2; ++r)
      for (long c = 1; c <= 3; ++c) {
        const double expected = g == siltingupclass::kGridDirectRunoff ? 0.0 : a.At(siltingupclass::kGridNames[g].name, r, c);
        EXPECT_NEAR(b.At(siltingupclass::kGridNames[g].name, r, c), expected, 1e-5 * (1 + std::fabs(expected)))
            << siltingupclass::kGridNames[g].name;
      }
  EXPECT_GT(b.At("KineticEnergy", 1, 2), 0.0);
  b.model->DeleteModule();
}

}  // namespace
