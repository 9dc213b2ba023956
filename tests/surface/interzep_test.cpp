#include "surface/interzep.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "basinfixture.h"
#include "framework/formednames.h"
#include "framework/diaglog.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "testutil.h"
#include "threads.h"

namespace {

constexpr double kNd = -9999;

struct InterceptionSection {
  int flow = 1;
  double interval = 60;
  int method = 2;
  int outflowCode = 0, evaporationCode = 0, storageCode = 0;
  std::string outflowStat = "tf.sta", evaporationStat = "ei.sta", storageStat = "si.sta";
  int outflowStatCode = 0, evaporationStatCode = 0, storageStatCode = 0;
  double maxLayer = 0.2;
  int readGrid = 0;

  std::string Text() const {
    std::ostringstream s;
    s << "[interception_model]\n"
      << flow << " flow control parameter\n"
      << interval << " time interval\n"
      << method << " method\n"
      << "tf.asc name outflow grid\n"
      << outflowCode << " write code\n"
      << outflowStat << " " << outflowStatCode << " outflow statistics\n"
      << "ei.asc name interception evaporation grid\n"
      << evaporationCode << " write code\n"
      << evaporationStat << " " << evaporationStatCode << " statistics\n"
      << "si.asc name storage grid\n"
      << storageCode << " write code\n"
      << storageStat << " " << storageStatCode << " statistics\n"
      << maxLayer << " maximum water layer thickness\n"
      << readGrid << " readgrid\n";
    return s.str();
  }
};

// The keys a land-use block needs.
const std::string kRequired =
    " RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;\n"
    " JulDays = 1, 120 240\t366;\n"
    " Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;\n"
    " VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0.02 0.02 -0.02 -0.01;\n";

// A basin of rows x cols cells of zone 1 with every grid the model finds by name: per vegetation layer
// land use 1 (capacity 0.25 mm per unit of leaf area index), leaf area index 6 and cover 0.6; potential
// transpiration 2 mm and potential interception evaporation 0.4 mm in every layer 0..n; 10 mm of
// precipitation. Land use 2 gives no capacity of its own.
struct InterceptionBasin : testutil::BasinFixture {
  int layers;
  std::vector<LanduseTableEntry> landuse = std::vector<LanduseTableEntry>(3);
  std::vector<MultilayerLanduseEntry> multilayer;
  double** zones;

  InterceptionBasin(int rows, int cols, int n = 1, const InterceptionSection& section = InterceptionSection())
      : BasinFixture(rows, cols, 100, {{1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}}), layers(n) {
    zones = Add("zonegrid", 1);
    Add("[elevation_model]", 800);
    for (int l = 1; l <= n; ++l) {
      Add(Name("landuse", l), 1);
      Add(Name("leaf_area_index", l), 6);
      Add(Name("vegetation_coverage_degree", l), 0.6);
    }
    for (int k = 0; k <= n; ++k) {
      Add(Name("pot_transpiration", k), 2);
      Add(Name("potential_InterceptionEvap", k), 0.4);
      Add(Name("real_transpiration", k), 0);
    }
    Add("precipitation", 10);
    landuse[0].SetCode(2);
    landuse[1].ParseBlock(&log, "10 forest method = VariableDayCount {\n" + kRequired + " IntercepCap = 0.25;\n}",
                          "VariableDayCount");
    landuse[2].ParseBlock(&log, "20 meadow method = VariableDayCount {\n" + kRequired + "}", "VariableDayCount");
    if (n > 1) {
      multilayer.assign(2, MultilayerLanduseEntry{});
      multilayer[0].code = 1;
      multilayer[1].code = 5;
      multilayer[1].layerCount = n;
      s.multilayerLanduseTable = multilayer.data();
    }
    s.landuseTable = landuse.data();
    s.inputDirectory = dir.path() + "/";
    Control(section);
  }

  static std::string Name(const char* stem, int k) { return stem + std::to_string(k); }

  void Control(const InterceptionSection& section) { WriteControl(section.Text()); }

  using BasinFixture::Grid;
  double** Grid(const char* stem, int k) const { return Grid(Name(stem, k)); }

  // An ASCII grid file of the basin's extent with every value `value`.
  void WriteGridFile(const std::string& name, double value) const {
    std::ostringstream t;
    t << "ncols " << ncols << "\nnrows " << nrows << "\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (long r = 1; r <= nrows; ++r) {
      for (long c = 1; c <= ncols; ++c) t << value << " ";
      t << "\n";
    }
    testutil::WriteFile(dir.file(name), t.str());
  }
};

struct InterceptionModel {
  int error = -1;
  interzeptionsmodellklasse m;
  explicit InterceptionModel(InterceptionBasin& b) : m(error, b.s) {}
  ~InterceptionModel() { m.DeleteModule(); }
};

int CodeOf(InterceptionBasin& b) {
  try {
    InterceptionModel model(b);
    return model.error;
  } catch (int code) {
    return code;
  }
}

}  // namespace

// ---------------------------------------------------------------- section, grids, names

TEST(Interception, ReadsSectionAndRegistersEveryLayer) {
  InterceptionSection sec;
  sec.method = 12;
  sec.maxLayer = 0.3;
  sec.outflowStatCode = sec.evaporationStatCode = sec.storageStatCode = 2001;
  InterceptionBasin b(2, 3, 2, sec);
  b.zones[2][3] = kNd;
  InterceptionModel model(b);
  interzeptionsmodellklasse& m = model.m;
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_EQ(m.GetMethod(), 12);
  EXPECT_EQ(m.layerCount, 2);
  EXPECT_EQ(m.maxWaterLayer, 0.3);
  EXPECT_EQ(m.readGrid, 0);
  EXPECT_NE(b.console.str().find("file interzep, compiled at "), std::string::npos);

  // Storage, evaporation and throughfall of every layer in consecutive entries.
  const int k0 = b.Index("interception_storage0");
  ASSERT_GT(k0, 0);
  const char* stems[3] = {"interception_storage", "interception_evaporation", "throughfall"};
  for (int k = 0; k <= 2; ++k)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(b.Index(InterceptionBasin::Name(stems[j], k)), k0 + 3 * k + j) << stems[j] << k;
  EXPECT_EQ(b.registry[k0].fileName, "si.asc");
  EXPECT_EQ(b.registry[b.Index("throughfall1")].fileName, "tf_Layer_1.asc");
  EXPECT_EQ(b.registry[b.Index("interception_evaporation2")].fileName, "ei_Layer_2.asc");
  EXPECT_EQ(b.registry[k0].grid[2][3], kNd);
  EXPECT_EQ(b.registry[k0].grid[2][2], 0);

  const std::string header = testutil::ReadFile(b.dir.file("tf_Layer_1.sta"));
  EXPECT_NE(header.find("throughfall_in_mm_layer_1__submodel:interception_model"), std::string::npos) << header;
  EXPECT_NE(testutil::ReadFile(b.dir.file("ei.sta")).find("interception_evaporation_in_mm_layer_0_"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(b.dir.file("si_Layer_2.sta")));

  m.DeleteModule();
  for (int k = 0; k <= 2; ++k)
    for (const char* stem : stems) EXPECT_EQ(b.Index(InterceptionBasin::Name(stem, k)), 0) << stem << k;
}

TEST(Interception, FlowControlAndMethod) {
  {
    InterceptionSection sec;
    sec.flow = 0;
    sec.method = 11;
    InterceptionBasin b(1, 2, 1, sec);
    InterceptionModel model(b);
    ASSERT_EQ(model.error, 0);
    EXPECT_EQ(model.m.GetMethod(), 0);  // interception then runs after snow
    EXPECT_EQ(b.Index("throughfall0"), 0);
    model.m.RunStep(1, 1, 1, 2001);
    int error = -1;
    model.m.InitTracers(error, 0, nullptr, b.statRegistry.data(), kStatRegistryCapacity);
    EXPECT_EQ(error, 0);
  }
  {
    InterceptionSection sec;
    sec.flow = -1;
    sec.method = 11;
    InterceptionBasin b(1, 2, 1, sec);
    InterceptionModel model(b);
    ASSERT_EQ(model.error, 0);
    EXPECT_EQ(model.m.GetMethod(), 0);
  }
}

// Methods 1 and 2 run after snow and take its outflow, falling back to precipitation; the others take
// precipitation.
TEST(Interception, InputByMethod) {
  struct Case {
    int method;
    bool snow, precipitation;
    const char* expected;  // null: construction fails with 33
  };
  const Case cases[] = {
      {1, true, true, "snowcover_outflow"}, {2, false, true, "precipitation"}, {11, true, true, "precipitation"},
      {12, true, false, nullptr},           {1, false, false, nullptr},        {7, true, true, "precipitation"},
  };
  for (const Case& c : cases) {
    InterceptionSection sec;
    sec.method = c.method;
    InterceptionBasin b(1, 2, 1, sec);
    if (c.snow) b.Add("snowcover_outflow", 3);
    if (!c.precipitation) b.registry[b.Index("precipitation")].gridName = "rain";
    InterceptionModel model(b);
    if (!c.expected) {
      EXPECT_EQ(model.error, 33) << c.method;
      continue;
    }
    ASSERT_EQ(model.error, 0) << c.method;
    EXPECT_EQ(model.m.input, b.Grid(c.expected)) << c.method;
  }
}

TEST(Interception, ConstructionErrors) {
  {
    // A missing value names its label.
    InterceptionBasin b(1, 2);
    std::string text = InterceptionSection().Text();
    text.resize(text.find("0 readgrid"));
    testutil::WriteFile(b.dir.file("c.$$$"), text);
    EXPECT_EQ(CodeOf(b), 17);
    EXPECT_NE(b.console.str().find("error in control file, readgrid parameter for ; interception_modelnot found!"),
              std::string::npos)
        << b.console.str();
  }
  {
    // A statistics item needs its code on the same line.
    InterceptionSection sec;
    sec.evaporationStat = "ei.sta x";
    InterceptionBasin b(1, 2, 1, sec);
    EXPECT_EQ(CodeOf(b), 17);
    EXPECT_NE(b.console.str().find("error in control file, name potential interception statistics file for ; "
                                   "interception_modelnot found!"),
              std::string::npos)
        << b.console.str();
  }
  {
    InterceptionBasin b(1, 2);
    testutil::WriteFile(b.dir.file("c.$$$"), "[other]\n1\n60\n");
    EXPECT_EQ(CodeOf(b), 17);
  }
  for (const auto& [layer, shown] : {std::pair{-0.2, "-0.2"}, std::pair{std::nan(""), "nan"}}) {
    // A water layer below 0 (or none at all) holds no water.
    InterceptionSection sec;
    sec.maxLayer = layer;
    InterceptionBasin b(1, 2, 1, sec);
    EXPECT_EQ(CodeOf(b), 17) << shown;
    EXPECT_NE(b.console.str().find(std::string("error in control file, parameter interception storage maximum water "
                                               "layer thickness for ; interception_model: value ") +
                                   shown + " out of range [0..inf)!"),
              std::string::npos)
        << b.console.str();
  }
  {
    // A warm start from a storage below 0 (a file no run wrote) ends with the state's code, naming the cell.
    InterceptionSection sec;
    sec.readGrid = 1;
    InterceptionBasin b(1, 2, 1, sec);
    for (int k = 0; k <= 1; ++k) b.WriteGridFile(formednames::LayerFileName("si.asc", k), -0.5);
    EXPECT_EQ(CodeOf(b), 71);
    EXPECT_NE(b.console.str().find("the interception storage (mm) in " + b.dir.path() +
                                   "/si.asc at row 1, column 1: value -0.5 out of range [-1e-06..inf)!"),
              std::string::npos)
        << b.console.str();
  }
  {
    InterceptionBasin b(1, 2, 2);
    b.registry[b.Index("potential_InterceptionEvap1")].gridName = "x";
    EXPECT_EQ(CodeOf(b), 33);
    EXPECT_NE(b.console.str().find("potential_InterceptionEvap1 not found in memory"), std::string::npos);
  }
  {
    InterceptionBasin b(1, 2, 2);
    b.registry[b.Index("leaf_area_index2")].gridName = "x";
    EXPECT_EQ(CodeOf(b), 33);
    EXPECT_NE(b.console.str().find("leaf_area_index2 not found in memory"), std::string::npos);
  }
  {
    InterceptionBasin b(1, 2);
    for (int i = 1; i < kRegistryFull; ++i)
      if (b.registry[i].gridName.empty()) b.registry[i].gridName = b.registry[i].fileName = "filler";
    EXPECT_EQ(CodeOf(b), 12);
    EXPECT_NE(b.console.str().find("no free grid left1000"), std::string::npos) << b.console.str();
  }
  {
    // Response units in use need their grids.
    InterceptionBasin b(1, 2);
    b.s.spinUpSwitch = 1;
    EXPECT_EQ(CodeOf(b), 33);
    EXPECT_NE(b.console.str().find("HydrologicResponseUnits not found in memory"), std::string::npos);
    b.Add("HydrologicResponseUnits", 1);
    b.Add("MasterHydrologicResponseUnits", 1);
    EXPECT_EQ(CodeOf(b), 0);
  }
  {
    // A statistics file that cannot be created ends the construction with the table's code.
    InterceptionSection sec;
    sec.storageStat = "missing_dir/si.sta";
    sec.storageStatCode = 2001;
    InterceptionBasin b(1, 2, 1, sec);
    EXPECT_EQ(CodeOf(b), 15);
  }
  {
    // An exception that is no code (here of an impossible zone count) is named in a FATAL entry with the
    // model and comes back as 250, the status of such exceptions. It came back as 103, the code of an
    // invalid statistics file name.
    InterceptionBasin b(1, 2);
    b.s.zoneCount = -2;
    EXPECT_EQ(CodeOf(b), 250);
    EXPECT_NE(b.console.str().find("unexpected exception in interception_model: cannot create std::vector larger "
                                   "than max_size()\n"),
              std::string::npos)
        << b.console.str();
  }
}

// ---------------------------------------------------------------- one step by hand

// Cell 1: capacity 0.25 · 6 = 1.5 mm: 4 mm through the gaps, 4.5 mm spill, 0.4 mm evaporate: throughfall
// 8.5, storage 1.1, potential transpiration 2 − 0.4. Cell 2: a land use without capacity takes the
// maximum water layer, 0.2 · 5 = 1 mm: throughfall 9, storage 0.6. Cell 3 lies outside the basin.
TEST(Interception, OneLayerStepByHand) {
  InterceptionBasin b(1, 3);
  b.Grid("landuse", 1)[1][2] = 2;
  b.Grid("leaf_area_index", 1)[1][2] = 5;
  b.zones[1][3] = kNd;
  InterceptionModel model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.RunStep(12, 1, 6, 2001);
  struct Expect {
    long c;
    double throughfall, storage, evaporation, transpiration;
  };
  for (const Expect& e : {Expect{1, 8.5, 1.1, 0.4, 1.6}, Expect{2, 9.0, 0.6, 0.4, 1.6}})
    for (int k = 0; k <= 1; ++k) {
      EXPECT_NEAR(b.Grid("throughfall", k)[1][e.c], e.throughfall, 1e-12) << e.c << k;
      EXPECT_NEAR(b.Grid("interception_storage", k)[1][e.c], e.storage, 1e-12) << e.c << k;
      EXPECT_NEAR(b.Grid("interception_evaporation", k)[1][e.c], e.evaporation, 1e-12) << e.c << k;
      EXPECT_NEAR(b.Grid("pot_transpiration", k)[1][e.c], e.transpiration, 1e-12) << e.c << k;
    }
  for (int k = 0; k <= 1; ++k) {
    EXPECT_EQ(b.Grid("throughfall", k)[1][3], kNd);
    EXPECT_EQ(b.Grid("interception_evaporation", k)[1][3], kNd);
    EXPECT_EQ(b.Grid("interception_storage", k)[1][3], kNd);
    EXPECT_EQ(b.Grid("pot_transpiration", k)[1][3], 2);
  }
}

// Two layers. Cell 1: layer 1 as above (8.5 through, 1.1 stored); layer 2 receives 8.5: 3.4 through
// the gaps, 3.6 spill, 0.4 evaporate: 7.0 through, 1.1 stored. Cell 2: layer 2 is empty and passes
// layer 1's 8.5 on. Cell 3: layer 1 is empty and passes the 10 mm of precipitation to layer 2.
TEST(Interception, CascadePassesEmptyLayersOn) {
  InterceptionBasin b(1, 3, 2);
  b.Grid("landuse", 2)[1][2] = kNd;
  b.Grid("landuse", 1)[1][3] = kNd;
  InterceptionModel model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.RunStep(12, 1, 6, 2001);
  struct Expect {
    long c;
    int k;
    double throughfall, storage, evaporation, transpiration;
  };
  const Expect expected[] = {
      {1, 1, 8.5, 1.1, 0.4, 1.6},  {1, 2, 7.0, 1.1, 0.4, 1.6},  {1, 0, 7.0, 2.2, 0.8, 1.2},
      {2, 1, 8.5, 1.1, 0.4, 1.6},  {2, 2, 8.5, 0.0, 0.0, 2.0},  {2, 0, 8.5, 1.1, 0.4, 1.6},
      {3, 1, 10.0, 0.0, 0.0, 2.0}, {3, 2, 8.5, 1.1, 0.4, 1.6},  {3, 0, 8.5, 1.1, 0.4, 1.6},
  };
  for (const Expect& e : expected) {
    EXPECT_NEAR(b.Grid("throughfall", e.k)[1][e.c], e.throughfall, 1e-12) << e.c << " " << e.k;
    EXPECT_NEAR(b.Grid("interception_storage", e.k)[1][e.c], e.storage, 1e-12) << e.c << " " << e.k;
    EXPECT_NEAR(b.Grid("interception_evaporation", e.k)[1][e.c], e.evaporation, 1e-12) << e.c << " " << e.k;
    EXPECT_NEAR(b.Grid("pot_transpiration", e.k)[1][e.c], e.transpiration, 1e-12) << e.c << " " << e.k;
  }
}

// Glacier fractions 0, 0.3 and 1. The ice-covered cell intercepts nothing: every layer's throughfall is
// the precipitation, which snow takes as its input when interception runs first. The statistics count
// the ice-free share of a cell with its values and the glaciated share with 0.
TEST(Interception, GlacierCellsAndStatistics) {
  InterceptionSection sec;
  sec.method = 12;
  sec.outflowStatCode = sec.evaporationStatCode = sec.storageStatCode = 2001;
  InterceptionBasin b(1, 3, 2, sec);
  double** g = b.Add("GlacierizedCells", 0);
  g[1][2] = 0.3;
  g[1][3] = 1.7;  // above 1 counts as 1
  InterceptionModel model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_EQ(model.m.glacier, g);
  model.m.RunStep(12, 1, 6, 2001);
  for (int k = 0; k <= 2; ++k) {
    EXPECT_EQ(b.Grid("throughfall", k)[1][3], 10.0) << k;
    EXPECT_EQ(b.Grid("interception_storage", k)[1][3], 0.0) << k;
    EXPECT_EQ(b.Grid("interception_evaporation", k)[1][3], 0.0) << k;
    EXPECT_EQ(b.Grid("pot_transpiration", k)[1][3], 2.0) << k;
    EXPECT_NEAR(b.Grid("throughfall", k)[1][2], b.Grid("throughfall", k)[1][1], 1e-15) << k;
  }
  // Weights 1, 0.7 + 0.3, 1: the means are 1.7/3 of the ice-free cell's values.
  auto latest = [&](const interzeptionsmodellklasse::StatTable& t, int column) {
    return t.table->RegistryBlock().latest[column];
  };
  const interzeptionsmodellklasse::Layer& l0 = model.m.layers[0];
  const interzeptionsmodellklasse::Layer& l1 = model.m.layers[1];
  for (int column : {1, 2}) {
    EXPECT_NEAR(latest(l0.throughfallStats, column), 7.0 * 1.7 / 3, 1e-12);
    EXPECT_NEAR(latest(l0.storageStats, column), 2.2 * 1.7 / 3, 1e-12);
    EXPECT_NEAR(latest(l0.evaporationStats, column), 0.8 * 1.7 / 3, 1e-12);
    EXPECT_NEAR(latest(l1.throughfallStats, column), 8.5 * 1.7 / 3, 1e-12);
  }
  model.m.FlushStatistics();
  const std::vector<std::string> rows = testutil::Lines(testutil::ReadFile(b.dir.file("tf.sta")));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], "2001\t 6\t 1\t12\t3.96667\t3.96667");
}

// ---------------------------------------------------------------- tracers

// Cell 1 as in the step by hand (6 mm caught, 4.5 mm spill of 6 mm filled, 8.5 mm through). Tracer 1 is
// kept as an amount (input 3, irrigation's mix in the precipitation, which comes before the plain input;
// the snow model's flux is not of this water), tracer 2 as a concentration (input 5).
TEST(Interception, TracersOfASingleLayer) {
  InterceptionBasin b(1, 2);
  b.Add("concflux_tracer_1_input", 2);
  b.Add("concflux_tracer_1_snow_model", 7);
  b.Add("concflux_tracer_1_irrigation", 3);
  b.Add("concflux_tracer_2_irrigation", 5);
  InterceptionModel model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  std::vector<TracerInfo> table(3);
  for (int t = 1; t <= 2; ++t) {
    table[t].name = t == 1 ? "h3_" : "cl_";
    table[t].statext = "sta";
    table[t].gridext = "grd";
  }
  table[1].radioactive = 1;
  table[1].half_time = 10;
  table[1].max_conc = 100;
  table[2].evaporating = 1;
  int error = -1;
  model.m.InitTracers(error, 2, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.console.str();
  double** m1 = b.Grid("concstor_tracer_1_interception_model");
  double** f1 = b.Grid("concflux_tracer_1_interception_model");
  double** m2 = b.Grid("concstor_tracer_2_interception_model");
  double** f2 = b.Grid("concflux_tracer_2_interception_model");
  ASSERT_TRUE(m1 && f1 && m2 && f2);

  model.m.RunStep(12, 1, 6, 2001);
  // 18 caught; the spill takes 4.5/6 of it; the throughfall carries 3·4 + 13.5 over 8.5 mm.
  EXPECT_NEAR(m1[1][1], 4.5, 1e-12);
  EXPECT_NEAR(f1[1][1], 3.0, 1e-12);
  EXPECT_NEAR(m2[1][1], 5.0, 1e-12);
  EXPECT_NEAR(f2[1][1], 5.0, 1e-12);

  // Second step: 1.1 mm left, 6 mm more caught, 5.6 mm spill of 7.1 mm; the stored amount decayed first.
  b.Grid("concflux_tracer_2_irrigation")[1][1] = 1;
  model.m.RunStep(13, 1, 6, 2001);
  const double held = 4.5 * table[1].decayFactor + 18;
  const double moved = 5.6 / 7.1 * held;
  EXPECT_NEAR(m1[1][1], held - moved, 1e-12);
  EXPECT_NEAR(f1[1][1], (12 + moved) / 9.6, 1e-12);
  const double mixed = (1.1 * 5 + 6 * 1) / 7.1;
  EXPECT_NEAR(m2[1][1], mixed, 1e-12);
  EXPECT_NEAR(f2[1][1], (5.6 * mixed + 4 * 1) / 9.6, 1e-12);
  model.m.ReleaseTracers();
  EXPECT_EQ(b.Index("concstor_tracer_1_interception_model"), 0);
}

// Two layers of the reference cell (step 1 as in CascadePassesEmptyLayersOn: layer 1 catches 6 mm, spills 4.5
// and passes 8.5 mm on; layer 2 catches 5.1 of them, spills 3.6 and passes 7.0 mm; each keeps 1.1 mm after
// 0.4 mm evaporate). Each layer's storage keeps the tracer of its own water, the layer below takes the
// concentration of the throughfall above it, and what the rain brings is stored, evaporated with the water
// (tracer 2, a concentration) or passed on to the ground, never lost. Tracer 1 is kept as an amount (input 3,
// then 1), tracer 2 as a concentration (input 5, then 1).
TEST(Interception, TracersThroughTwoLayersByHand) {
  InterceptionBasin b(1, 1, 2);
  double** in1 = b.Add("concflux_tracer_1_irrigation", 3);
  double** in2 = b.Add("concflux_tracer_2_irrigation", 5);
  InterceptionModel model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  std::vector<TracerInfo> table(3);
  for (int t = 1; t <= 2; ++t) {
    table[t].name = t == 1 ? "no3" : "cl_";
    table[t].statext = "sta";
    table[t].gridext = "grd";
    table[t].statcode = 2001;
  }
  table[1].max_conc = 100;
  table[2].evaporating = 1;
  int error = -1;
  model.m.InitTracers(error, 2, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.console.str();
  // The storages of each layer are grids of their own; the tracer's grid holds the cell's total.
  double** m[3][3] = {};
  double* flux[3] = {};
  for (int t = 1; t <= 2; ++t) {
    const std::string k = std::to_string(t);
    m[t][0] = b.Grid("concstor_tracer_" + k + "_interception_model");
    for (int l = 1; l <= 2; ++l)
      m[t][l] = b.Grid("concstor_tracer_" + k + "_layer_" + std::to_string(l) + "_interception_model");
    flux[t] = b.Grid("concflux_tracer_" + k + "_interception_model")[1];
    ASSERT_TRUE(m[t][0] && m[t][1] && m[t][2] && flux[t]) << t;
  }
  double** through = b.Grid("throughfall", 0);

  model.m.RunStep(12, 1, 6, 2001);
  ASSERT_NEAR(through[1][1], 7.0, 1e-12);
  // Amounts: layer 1 holds 1.5/6 of the 18 it caught; layer 2 catches 5.1 mm at 3 and keeps 1.5/5.1 of it.
  EXPECT_NEAR(m[1][1][1][1], 4.5, 1e-12);
  EXPECT_NEAR(m[1][2][1][1], 4.5, 1e-12);
  EXPECT_NEAR(m[1][0][1][1], 9.0, 1e-12);
  EXPECT_NEAR(flux[1][1], 3.0, 1e-12);  // 30 in = 9 stored + 21 passed on
  for (int l = 0; l <= 2; ++l) EXPECT_NEAR(m[2][l][1][1], 5.0, 1e-12) << l;
  EXPECT_NEAR(flux[2][1], 5.0, 1e-12);

  // Step 2: 1.1 mm left in each layer. Layer 1 fills to 7.1 mm, spills 5.6 and passes 9.6 mm on; layer 2
  // takes 3.84 through its gaps, catches 5.76, fills to 6.86 mm and spills 5.36: 9.2 mm reach the ground.
  in1[1][1] = 1;
  in2[1][1] = 1;
  model.m.RunStep(13, 1, 6, 2001);
  ASSERT_NEAR(through[1][1], 9.2, 1e-12);
  const double moved1 = 5.6 / 7.1 * 10.5, f1 = (4 + moved1) / 9.6;
  const double held2 = 4.5 + 5.76 * f1, moved2 = 5.36 / 6.86 * held2, f2 = (3.84 * f1 + moved2) / 9.2;
  EXPECT_NEAR(m[1][1][1][1], 10.5 - moved1, 1e-12);
  EXPECT_NEAR(m[1][2][1][1], held2 - moved2, 1e-12);
  EXPECT_NEAR(m[1][0][1][1], 10.5 - moved1 + held2 - moved2, 1e-12);
  EXPECT_NEAR(flux[1][1], f2, 1e-12);
  // Tracer 1 stays behind when water evaporates: 9 held + 10 in = held now + passed on.
  EXPECT_NEAR(9.0 + 10.0, m[1][0][1][1] + 9.2 * flux[1][1], 1e-12);

  const double c1 = (1.1 * 5 + 6 * 1) / 7.1, g1 = (5.6 * c1 + 4 * 1) / 9.6;
  const double c2 = (1.1 * 5 + 5.76 * g1) / 6.86, g2 = (5.36 * c2 + 3.84 * g1) / 9.2;
  EXPECT_NEAR(m[2][1][1][1], c1, 1e-12);
  EXPECT_NEAR(m[2][2][1][1], c2, 1e-12);
  EXPECT_NEAR(m[2][0][1][1], (1.1 * c1 + 1.1 * c2) / 2.2, 1e-12);
  EXPECT_NEAR(flux[2][1], g2, 1e-12);
  // Tracer 2 leaves with the 0.4 mm each layer evaporates: 2.2 mm at 5 + 10 in = held + passed on + evaporated.
  EXPECT_NEAR(2.2 * 5 + 10.0, 1.1 * (c1 + c2) + 9.2 * g2 + 0.4 * (c1 + c2), 1e-12);
  // The tables show the concentration of all the water the leaves hold (2.2 mm): of the amount that stays
  // behind, and of the evaporating tracer's water.
  EXPECT_NEAR(model.m.tracers[1].statistics->RegistryBlock().latest[1], m[1][0][1][1] / 2.2, 1e-12);
  EXPECT_NEAR(model.m.tracers[2].statistics->RegistryBlock().latest[1], m[2][0][1][1], 1e-12);

  model.m.ReleaseTracers();
  EXPECT_EQ(b.Index("concstor_tracer_1_layer_2_interception_model"), 0);
  EXPECT_EQ(b.Index("concstor_tracer_2_interception_model"), 0);
}

// Interception takes the concentration of the water it takes: after snow (methods 1 and 2) the snow cover's
// outflow and its concentration; otherwise, or without snow, the precipitation at irrigation's mix.
TEST(Interception, TheTracerOfTheInputIsThatOfItsWater) {
  struct Case {
    int method;
    bool snow;
    const char* tracer;
  } cases[] = {{1, true, "concflux_tracer_1_snow_model"},
               {2, true, "concflux_tracer_1_snow_model"},
               {2, false, "concflux_tracer_1_irrigation"},
               {11, true, "concflux_tracer_1_irrigation"},
               {12, true, "concflux_tracer_1_irrigation"}};
  for (const Case& k : cases) {
    SCOPED_TRACE("method " + std::to_string(k.method) + (k.snow ? "" : ", snow off"));
    InterceptionSection sec;
    sec.method = k.method;
    InterceptionBasin b(1, 2, 1, sec);
    b.Add("concflux_tracer_1_irrigation", 5);
    if (k.snow) {
      b.Add("snowcover_outflow", 4);
      b.Add("concflux_tracer_1_snow_model", 3);
    }
    InterceptionModel model(b);
    ASSERT_EQ(model.error, 0) << b.console.str();
    ASSERT_EQ(model.m.input, b.Grid(k.snow && k.method <= 2 ? "snowcover_outflow" : "precipitation"));
    std::vector<TracerInfo> table(2);
    table[1].name = "cl_";
    int error = -1;
    model.m.InitTracers(error, 1, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
    ASSERT_EQ(error, 0) << b.console.str();
    EXPECT_EQ(model.m.tracerInput[1], b.Grid(k.tracer));
    model.m.ReleaseTracers();
  }
}

TEST(Interception, TracerWithoutInputConcentrationIsRefused) {
  InterceptionBasin b(1, 2);
  InterceptionModel model(b);
  ASSERT_EQ(model.error, 0);
  std::vector<TracerInfo> table(2);
  table[1].name = "cl_";
  int error = -1;
  model.m.InitTracers(error, 1, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
  EXPECT_EQ(error, 33);
  EXPECT_NE(b.console.str().find("Wether concflux_tracer_1_irrigation or concflux_tracer_1_input \nwhere found"),
            std::string::npos)
      << b.console.str();
  model.m.ReleaseTracers();
}

// ---------------------------------------------------------------- balance and threads

namespace {

// The grids of every layer 0..n, looked up once.
struct LayerGrids {
  std::vector<double**> throughfall, storage, evaporation, transpiration, potential, landuse, lai, cover;
  explicit LayerGrids(const InterceptionBasin& b) {
    for (int k = 0; k <= b.layers; ++k) {
      throughfall.push_back(b.Grid("throughfall", k));
      storage.push_back(b.Grid("interception_storage", k));
      evaporation.push_back(b.Grid("interception_evaporation", k));
      transpiration.push_back(b.Grid("pot_transpiration", k));
      potential.push_back(b.Grid("potential_InterceptionEvap", k));
      landuse.push_back(k ? b.Grid("landuse", k) : nullptr);
      lai.push_back(k ? b.Grid("leaf_area_index", k) : nullptr);
      cover.push_back(k ? b.Grid("vegetation_coverage_degree", k) : nullptr);
    }
  }
};

// Fills a basin with varied vegetation: land uses 1, 2 and empty layers, cover 0..1, leaf area index 0..7,
// glacier fractions 0, 0.4 and 1 (and nodata), and one cell outside.
void Vary(InterceptionBasin& b, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  double** glacier = b.Add("GlacierizedCells", 0);
  const LayerGrids g(b);
  for (long r = 1; r <= b.nrows; ++r)
    for (long c = 1; c <= b.ncols; ++c) {
      const double x = u(rng);
      glacier[r][c] = x < 0.1 ? 1.0 : (x < 0.2 ? 0.4 : (x < 0.25 ? kNd : 0.0));
      for (int l = 1; l <= b.layers; ++l) {
        const double y = u(rng);
        g.landuse[size_t(l)][r][c] = y < 0.15 ? kNd : (y < 0.5 ? 2 : 1);
        g.lai[size_t(l)][r][c] = 7 * u(rng);
        g.cover[size_t(l)][r][c] = u(rng);
      }
    }
  b.zones[1][1] = kNd;
}

// The step's inputs: showers with dry spells, potential values 0..1.5 mm.
void Weather(InterceptionBasin& b, const LayerGrids& g, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  double** p = b.Grid("precipitation");
  for (long r = 1; r <= b.nrows; ++r)
    for (long c = 1; c <= b.ncols; ++c) {
      p[r][c] = u(rng) < 0.4 ? 0.0 : 8 * u(rng);
      for (int k = 0; k <= b.layers; ++k) {
        g.transpiration[size_t(k)][r][c] = 1.5 * u(rng);
        g.potential[size_t(k)][r][c] = 1.5 * u(rng);
      }
    }
}

}  // namespace

// Over many steps the precipitation of every cell equals throughfall plus interception evaporation plus
// the change of storage, for the cell and for every layer (a layer's input being the throughfall of the
// layer above), whatever the method. The storages start from files, so the ice-covered cells drain too.
TEST(Interception, WaterBalanceOfEveryMethod) {
  for (const int n : {1, 3})
    for (const int method : {1, 2, 11, 12, 5}) {
      InterceptionSection sec;
      sec.method = method;
      sec.readGrid = 1;
      InterceptionBasin b(6, 7, n, sec);
      for (int k = 0; k <= n; ++k) b.WriteGridFile(formednames::LayerFileName("si.asc", k), 0.4);
      std::mt19937 rng(unsigned(17 * n + method));
      Vary(b, rng);
      InterceptionModel model(b);
      ASSERT_EQ(model.error, 0) << b.console.str();
      const LayerGrids g(b);
      double** p = b.Grid("precipitation");
      const size_t cells = size_t(b.nrows * b.ncols);
      auto cell = [&](long r, long c) { return size_t((r - 1) * b.ncols + (c - 1)); };
      // Per layer 0..n and cell: input, throughfall and evaporation summed over the steps, first storage.
      using Table = std::vector<std::vector<double>>;
      Table in(size_t(n) + 1, std::vector<double>(cells)), out = in, evap = in, start = in, before = in;
      for (long r = 1; r <= b.nrows; ++r)
        for (long c = 1; c <= b.ncols; ++c)
          for (int l = 1; l <= n; ++l) {
            start[size_t(l)][cell(r, c)] = g.storage[size_t(l)][r][c];
            start[0][cell(r, c)] += g.storage[size_t(l)][r][c];  // the cell's storage is that of its layers
          }
      EXPECT_EQ(start[1][cell(2, 2)], 0.4);
      for (int step = 0; step < 40; ++step) {
        Weather(b, g, rng);
        for (int k = 0; k <= n; ++k)
          for (long r = 1; r <= b.nrows; ++r)
            for (long c = 1; c <= b.ncols; ++c) before[size_t(k)][cell(r, c)] = g.transpiration[size_t(k)][r][c];
        model.m.RunStep(step % 24, 1 + step / 24, 7, 2001);
        for (long r = 1; r <= b.nrows; ++r)
          for (long c = 1; c <= b.ncols; ++c) {
            if (b.zones[r][c] == kNd) continue;
            const size_t i = cell(r, c);
            in[0][i] += p[r][c];
            double taken = 0;
            for (int k = 0; k <= n; ++k) {
              const double tf = g.throughfall[size_t(k)][r][c];
              const double e = g.evaporation[size_t(k)][r][c];
              ASSERT_GE(tf, 0);
              ASSERT_GE(e, 0);
              out[size_t(k)][i] += tf;
              evap[size_t(k)][i] += e;
              if (k >= 1) {
                in[size_t(k)][i] += k == 1 ? p[r][c] : g.throughfall[size_t(k) - 1][r][c];
                taken += before[size_t(k)][i] - g.transpiration[size_t(k)][r][c];
              }
            }
            // The cell's potential transpiration falls with its layers'.
            ASSERT_NEAR(before[0][i] - g.transpiration[0][r][c], taken, 1e-12);
          }
      }
      for (long r = 1; r <= b.nrows; ++r)
        for (long c = 1; c <= b.ncols; ++c) {
          if (b.zones[r][c] == kNd) continue;
          const size_t i = cell(r, c);
          for (int k = 0; k <= n; ++k) {
            const double change = g.storage[size_t(k)][r][c] - start[size_t(k)][i];
            EXPECT_NEAR(in[size_t(k)][i], out[size_t(k)][i] + evap[size_t(k)][i] + change, 1e-9)
                << "method " << method << " n " << n << " layer " << k << " cell " << r << "," << c;
          }
          if (method == 5) {
            EXPECT_EQ(evap[0][i], 0);
          }
        }
    }
}

// Over many steps of varied vegetation (empty layers, ice-covered cells that drain what they held) the
// tracer the precipitation brings to a cell equals the change of what its layers hold, plus what reaches the
// ground, plus what leaves with the evaporating water (for a tracer that evaporates with it); with one
// layer and with three. The storages and their tracers start from files, as at a warm start. Tracer 1 is
// kept as an amount whose spill is capped at 4 (the rain brings up to 8), tracer 2 as a concentration.
TEST(Interception, TracerBalanceOfEveryLayerCount) {
  for (const int n : {1, 3})
    for (const int method : {1, 12}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", method " + std::to_string(method));
      InterceptionSection sec;
      sec.method = method;
      sec.readGrid = 1;
      InterceptionBasin b(5, 6, n, sec);
      for (int k = 0; k <= n; ++k) {
        b.WriteGridFile(formednames::LayerFileName("si.asc", k), 0.4);
        b.WriteGridFile(formednames::LayerFileName("no3inter.asc", k), 0.8);
        b.WriteGridFile(formednames::LayerFileName("cl_inter.asc", k), 3);
      }
      std::mt19937 rng(unsigned(31 * n + method));
      Vary(b, rng);
      double** input[3] = {nullptr, b.Add("concflux_tracer_1_input", 0), b.Add("concflux_tracer_2_input", 0)};
      InterceptionModel model(b);
      ASSERT_EQ(model.error, 0) << b.console.str();
      std::vector<TracerInfo> table(3);
      for (int t = 1; t <= 2; ++t) {
        table[t].name = t == 1 ? "no3" : "cl_";
        table[t].gridext = "asc";
      }
      table[1].max_conc = 4;
      table[2].evaporating = 1;
      int error = -1;
      model.m.InitTracers(error, 2, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
      ASSERT_EQ(error, 0) << b.console.str();
      const LayerGrids g(b);
      double** p = b.Grid("precipitation");
      // Tracer t in layer l: with one layer the tracer's own grid.
      std::vector<std::vector<double**>> held(3, std::vector<double**>(size_t(n) + 1));
      for (int t = 1; t <= 2; ++t)
        for (int l = 1; l <= n; ++l) {
          const std::string k = std::to_string(t);
          held[size_t(t)][size_t(l)] =
              b.Grid(n == 1 ? "concstor_tracer_" + k + "_interception_model"
                            : "concstor_tracer_" + k + "_layer_" + std::to_string(l) + "_interception_model");
          ASSERT_TRUE(held[size_t(t)][size_t(l)]) << t << " " << l;
        }
      // What a cell's layers hold of tracer t: amounts as they are, concentrations times their water.
      auto stored = [&](int t, long r, long c) {
        double sum = 0;
        for (int l = 1; l <= n; ++l)
          sum += held[size_t(t)][size_t(l)][r][c] * (t == 2 ? g.storage[size_t(l)][r][c] : 1.0);
        return sum;
      };
      // Per tracer and cell: what the layers held at the start, plus what came in, less what went out.
      const size_t cells = size_t(b.nrows * b.ncols);
      auto cell = [&](long r, long c) { return size_t((r - 1) * b.ncols + (c - 1)); };
      std::vector<std::vector<double>> balance(3, std::vector<double>(cells));
      for (long r = 1; r <= b.nrows; ++r)
        for (long c = 1; c <= b.ncols; ++c) {
          if (b.zones[r][c] == kNd) continue;
          EXPECT_EQ(stored(1, r, c), 0.8 * n);
          EXPECT_NEAR(stored(2, r, c), 1.2 * n, 1e-15);
          for (int t = 1; t <= 2; ++t) balance[size_t(t)][cell(r, c)] = stored(t, r, c);
        }
      std::uniform_real_distribution<double> u(0, 8);
      double** flux[3] = {nullptr, b.Grid("concflux_tracer_1_interception_model"),
                          b.Grid("concflux_tracer_2_interception_model")};
      double passedOn = 0;
      for (int step = 0; step < 30; ++step) {
        Weather(b, g, rng);
        for (long r = 1; r <= b.nrows; ++r)
          for (long c = 1; c <= b.ncols; ++c) input[1][r][c] = u(rng), input[2][r][c] = u(rng);
        model.m.RunStep(step % 24, 1 + step / 24, 7, 2001);
        for (long r = 1; r <= b.nrows; ++r)
          for (long c = 1; c <= b.ncols; ++c) {
            if (b.zones[r][c] == kNd) continue;
            for (int t = 1; t <= 2; ++t) {
              double& x = balance[size_t(t)][cell(r, c)];
              x += p[r][c] * input[t][r][c] - g.throughfall[0][r][c] * flux[t][r][c];
              passedOn += g.throughfall[0][r][c] * flux[t][r][c];
              if (t == 2)
                for (int l = 1; l <= n; ++l) x -= g.evaporation[size_t(l)][r][c] * held[2][size_t(l)][r][c];
            }
          }
      }
      EXPECT_GT(passedOn, 100.0);
      for (long r = 1; r <= b.nrows; ++r)
        for (long c = 1; c <= b.ncols; ++c) {
          if (b.zones[r][c] == kNd) continue;
          for (int t = 1; t <= 2; ++t)
            EXPECT_NEAR(balance[size_t(t)][cell(r, c)], stored(t, r, c), 1e-9)
                << "tracer " << t << " cell " << r << "," << c;
          // The cell's total is what its layers hold.
          EXPECT_NEAR(b.Grid("concstor_tracer_1_interception_model")[r][c], stored(1, r, c), 1e-12);
          if (n > 1 && g.storage[0][r][c] > 0) {
            EXPECT_NEAR(b.Grid("concstor_tracer_2_interception_model")[r][c] * g.storage[0][r][c], stored(2, r, c),
                        1e-12);
          }
        }
      model.m.ReleaseTracers();
    }
}

// The same steps with one thread and with four give the same grids and statistics, bit for bit.
TEST(Interception, OneThreadEqualsFourThreads) {
  const testutil::ScopedThreads restoredAtEnd(1);
  for (const int n : {1, 2}) {
    std::vector<std::vector<double>> results[2];
    for (int run = 0; run < 2; ++run) {
      omp_set_num_threads(run == 0 ? 1 : 4);
      InterceptionSection sec;
      sec.method = n == 1 ? 11 : 2;
      sec.outflowStatCode = sec.evaporationStatCode = sec.storageStatCode = 2001;
      InterceptionBasin b(37, 29, n, sec);
      std::mt19937 rng(5);
      Vary(b, rng);
      b.Add("concflux_tracer_1_input", 2);
      InterceptionModel model(b);
      ASSERT_EQ(model.error, 0) << b.console.str();
      std::vector<TracerInfo> table(2);
      table[1].name = "no3";
      table[1].statcode = 2001;
      table[1].max_conc = 10;
      int error = -1;
      model.m.InitTracers(error, 1, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
      ASSERT_EQ(error, 0);
      const LayerGrids g(b);
      for (int step = 0; step < 6; ++step) {
        Weather(b, g, rng);
        b.Grid("concflux_tracer_1_input")[3][step + 2] = step;
        model.m.RunStep(step, 2, 7, 2001);
      }
      auto keep = [&](double** g) {
        std::vector<double> v;
        for (long r = 1; r <= b.nrows; ++r) v.insert(v.end(), g[r] + 1, g[r] + b.ncols + 1);
        results[run].push_back(v);
      };
      for (int k = 0; k <= n; ++k)
        for (const char* stem : {"throughfall", "interception_storage", "interception_evaporation", "pot_transpiration"})
          keep(b.Grid(stem, k));
      keep(b.Grid("concstor_tracer_1_interception_model"));
      keep(b.Grid("concflux_tracer_1_interception_model"));
      for (const interzeptionsmodellklasse::Layer& y : model.m.layers)
        for (const interzeptionsmodellklasse::StatTable* t : {&y.evaporationStats, &y.storageStats, &y.throughfallStats})
          results[run].push_back({t->table->RegistryBlock().latest[1], t->table->RegistryBlock().latest[2]});
      results[run].push_back({model.m.tracers[1].statistics->RegistryBlock().latest[1]});
      model.m.ReleaseTracers();
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << "n " << n << " item " << i;
  }
}
