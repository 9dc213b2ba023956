#include "framework/modelobject.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "modeltest.h"

using testutil::ModelFixture;

namespace {
double g_cells[4][4];
double* g_rows[4] = {g_cells[0], g_cells[1], g_cells[2], g_cells[3]};

// A grid is registered under the names it is looked up by: a name of the catalogue, one formed from it or
// one a user gave, never a bare literal or character pointer.
template <class Name>
concept RegistersUnder = requires(modelobject& m, Name name) {
  m.RegisterGrid(1, "f.asc", nullptr, nullptr, 1, name, 0, 1, 1);
};
template <class Name>
concept LooksUp = requires(modelobject& m, Name name) { m.LookupGrid(name, false); };
static_assert(!RegistersUnder<const char*> && !RegistersUnder<const char (&)[5]> && !RegistersUnder<std::string>);
static_assert(!LooksUp<const char*> && !LooksUp<const char (&)[5]>);
static_assert(RegistersUnder<RegistryGridName> && RegistersUnder<FormedGridName>);
static_assert(LooksUp<RegistryGridName> && LooksUp<FormedGridName>);
}  // namespace

TEST(Registry, RegisterFindAndUnregister) {
  ModelFixture f;
  modelobject& m = f.model;
  m.ncols = m.nrows = 3;
  m.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
  m.RegisterGrid(2, "dem.grd", g_rows, nullptr, 1, RegistryGridName{"elevation"}, 0, 1, 3);
  m.RegisterGrid(3, "t.grd", g_rows, nullptr, 1, RegistryGridName{"temperature"}, 0, 1, 3);
  EXPECT_EQ(m.FreeGridIndex(), 4);
  EXPECT_EQ(m.FindGrid(RegistryGridName{"temperature"}), 3);
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"elevation"}, false), 2);
  m.UnregisterGrid(2);
  EXPECT_EQ(f.registry[2].fileName, "");
  EXPECT_EQ(f.registry[2].grid, nullptr);
  EXPECT_EQ(m.FreeGridIndex(), 2);
  // A grid behind a freed entry is still found.
  EXPECT_EQ(m.FindGrid(RegistryGridName{"temperature"}), 3);
  EXPECT_EQ(m.FindGridOf3(RegistryGridName{"nothing"}, RegistryGridName{"none"}, RegistryGridName{"temperature"}), 3);
}

TEST(Registry, LookupStopsAtGridlessEntryUnlessByFileName) {
  ModelFixture f;
  modelobject& m = f.model;
  m.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
  m.RegisterGrid(2, "names.txt", nullptr, nullptr, 1, RegistryGridName{"listed"}, 0, 1, 3);  // a file name but no grid
  m.RegisterGrid(3, "t.grd", g_rows, nullptr, 1, RegistryGridName{"temperature"}, 0, 1, 3);
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"temperature"}, true), 3);
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"temperature"}, false), 0);
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"zones"}, false), 1);
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"absent"}, true), 0);
  // A model binds what FindGrid would find, behind such an entry too; an absent grid is none.
  EXPECT_EQ(m.BindIfPresent(RegistryGridName{"temperature"}), g_rows);
  EXPECT_EQ(m.Bind(RegistryGridName{"temperature"}), g_rows);
  EXPECT_EQ(m.BindIfPresent(RegistryGridName{"absent"}), nullptr);
}

// A grid registered behind an entry freed at the end of an earlier run is still found by name.
TEST(Registry, LookupPassesOverFreedEntries) {
  ModelFixture f;
  modelobject& m = f.model;
  m.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
  m.RegisterGrid(2, "a.grd", g_rows, nullptr, 1, RegistryGridName{"a"}, 0, 1, 3);
  m.RegisterGrid(3, "b.grd", g_rows, nullptr, 1, RegistryGridName{"b"}, 0, 1, 3);
  m.UnregisterGrid(2);
  for (bool byFileName : {false, true}) {
    EXPECT_EQ(m.LookupGrid(RegistryGridName{"b"}, byFileName), 3);
    EXPECT_EQ(m.LookupGrid(RegistryGridName{"a"}, byFileName), 0);  // the freed entry itself never matches
  }
}

// Registering an entry again releases the aggregation grids of its earlier registration (the sanitizer
// build reports any that are lost).
TEST(Registry, ReRegisteringReleasesEarlierAggregationGrids) {
  ModelFixture f;
  modelobject& m = f.model;
  m.ncols = m.nrows = 3;
  m.RegisterGrid(4, "etr.grd", g_rows, nullptr, 1, RegistryGridName{"etr"}, 1313, 1, 3);
  m.RegisterGrid(4, "etr.grd", g_rows, nullptr, 1, RegistryGridName{"etr"}, 1313, 1, 3);  // same code: fresh grids, none lost
  m.RegisterGrid(4, "etr.grd", g_rows, nullptr, 1, RegistryGridName{"etr"}, 0, 1, 3);
  const GridEntry& e = f.registry[4];
  for (double** g : {e.aggregateGrid, e.minimumGrid, e.maximumGrid, e.vegetationGrid}) EXPECT_EQ(g, nullptr);
  m.RegisterGrid(4, "etr.grd", g_rows, nullptr, 1, RegistryGridName{"etr"}, 10, 1, 3);
  ASSERT_NE(e.aggregateGrid, nullptr);
  EXPECT_EQ(e.aggregateGrid[2][2], 0.0);
  m.UnregisterGrid(4);
  EXPECT_EQ(e.aggregateGrid, nullptr);
}

TEST(Registry, FindGridOfNamesHonoursArgumentOrder) {
  ModelFixture f;
  modelobject& m = f.model;
  m.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
  m.RegisterGrid(3, "c.grd", g_rows, nullptr, 1, RegistryGridName{"c"}, 0, 1, 3);
  m.RegisterGrid(7, "b.grd", g_rows, nullptr, 1, RegistryGridName{"b"}, 0, 1, 3);
  EXPECT_EQ(m.FindGridOf3(RegistryGridName{"a"}, RegistryGridName{"b"}, RegistryGridName{"c"}), 7);
  EXPECT_EQ(m.FindGridOf4(RegistryGridName{"a"}, RegistryGridName{"x"}, RegistryGridName{"y"}, RegistryGridName{"c"}),
            3);
}

TEST(Registry, FullRegistryIsFatal12) {
  ModelFixture f;
  for (int i = 1; i < kRegistryFull; ++i) {
    std::string name = std::to_string(i);
    f.model.RegisterGrid(i, "g.grd", g_rows, nullptr, 1, RegistryGridName{name.c_str()}, 0, 1, 3);
  }
  const int index = f.model.FreeGridIndex();
  EXPECT_EQ(index, kRegistryFull);
  EXPECT_EQ(f.CodeOf([&] { f.model.RegisterGrid(index, "x", g_rows, nullptr, 1, RegistryGridName{"x"}, 0, 1, 3); }), 12);
  EXPECT_EQ(f.TakeConsole(), "no free grid in memory,(max. 1000)!\n");
}

TEST(Registry, MissingGridMessages) {
  ModelFixture f;
  f.model.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
  EXPECT_EQ(f.CodeOf([&] { f.model.FindGrid(RegistryGridName{"precipitation"}); }), 33);
  EXPECT_EQ(f.TakeConsole(),
            "\n---------------- !!! ERROR !!!  --------------------------\n"
            "precipitation not found in memory,\nThese data are needed within testmodel \n"
            "if they are interpolated data, please specify an interpolator for\n"
            "precipitation in the control file or read it in as a standardfile,\n"
            "-----------------------------------------------------------\n\n");
  EXPECT_EQ(
      f.CodeOf([&] { f.model.FindGridOf3(RegistryGridName{"a"}, RegistryGridName{"b"}, RegistryGridName{"c"}); }),
      33);
  EXPECT_EQ(f.TakeConsole(),
            "\n---------------- !!! ERROR !!!  ------------------------------------\n"
            "Wether a, b or c \nwhere found in memory,\n"
            "One of these data sets has to be present within testmodel \n"
            "If the data are to be interpolated, please specify an interpolatior for\n"
            "a, b or c in the control file,\nor read it as a standard grid \n"
            "-----------------------------------------------------------------------\n\n");
}

// A grid that a sub-model registers is missing because that model does not run: the entry before the
// FATAL one names it, and the FATAL text stays as it is. Inputs and control-file grids get no such entry.
TEST(Registry, MissingSubmodelGridNamesItsModel) {
  ModelFixture f;
  f.model.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
  EXPECT_EQ(f.CodeOf([&] { f.model.FindGrid(grids::kBaseflow); }), 33);
  const std::string console = f.TakeConsole();
  EXPECT_EQ(console.substr(0, console.find("\n---")),
            "the grid baseflow is registered by the model of section [unsatzon_model], which must be switched on "
            "and set up to compute it\n");
  EXPECT_NE(console.find("baseflow not found in memory,\nThese data are needed within testmodel \n"),
            std::string::npos);
  using namespace grids;
  EXPECT_EQ(f.CodeOf([&] { f.model.FindGridOf3(kThroughfallTotal, kSnowcoverOutflow, kPrecipitation); }), 33);
  const std::string alternatives = f.TakeConsole();
  EXPECT_EQ(alternatives.substr(0, alternatives.find("\n---")),
            "the grid throughfall0 is registered by the model of section [interception_model], which must be "
            "switched on and set up to compute it\n"
            "the grid snowcover_outflow is registered by the model of section [snow_model], which must be switched "
            "on and set up to compute it\n");
}

// A look-up takes a name of the catalogue, one formed from it or one a user gave, each made explicitly: a bare
// literal or string does not pass for a grid name.
static_assert(!std::is_convertible_v<const char*, RegistryGridName>);
static_assert(!std::is_convertible_v<const char (&)[12], RegistryGridName>);
static_assert(!std::is_convertible_v<std::string, RegistryGridName>);
static_assert(std::is_convertible_v<FormedGridName, RegistryGridName>);

// Names formed from the catalogue are the registered names letter for letter (they are also special-output
// IDs and coupling names), and keep the section of the model that registers them; an input given in the
// control file has none.
TEST(Registry, FormedGridNames) {
  using namespace grids;
  struct Case {
    FormedGridName name;
    const char* text;
    const char* section;
  };
  const Case cases[] = {
      {LayerGridName(kGwHead, 1), "gw_head_1", "groundwater_flow"},
      {LayerGridName(kRealTranspiration, 0), "real_transpiration0", "evapotranspiration"},
      {LayerGridName(kVegetationStart, std::string_view("12")), "VegetationStart12", ""},
      {TracerStorageName(3, section::kUnsatzon), "concstor_tracer_3_unsatzon_model", "unsatzon_model"},
      {TracerStorageName(2, section::kGroundwater, 1), "concstor_tracer_2_layer_1_groundwater_flow", "groundwater_flow"},
      {TracerFluxName(1, section::kSnow), "concflux_tracer_1_snow_model", "snow_model"},
      {TracerFluxName(9, kTracerInput), "concflux_tracer_9_input", ""},
      {TracerRunoffName(kConcDirectflow, 4), "_CONC_QD_4_", "unsatzon_model"},
      {InputGridName(kScalingGrid, "temperature"), "ScalingGrid_temperature", ""},
  };
  for (const Case& c : cases) {
    const RegistryGridName n = c.name;
    EXPECT_STREQ(n.name, c.text);
    EXPECT_STREQ(n.registeredBy ? n.registeredBy : "", c.section) << c.text;
  }
}

// The water a model takes is what left the nearest model above it that runs: the first registered grid of
// its list, in the order the interception method sets; none at all ends the run.
TEST(Registry, WaterInputIsTheOutflowOfTheNearestModelAbove) {
  using namespace grids;
  const std::vector<RegistryGridName> all = {kPrecipitation, kThroughfallTotal, kSnowcoverOutflow};
  struct Case {
    std::vector<RegistryGridName> registered;
    WaterTaker taker;
    bool interceptionFirst;
    const char* input;  // null: code 33
  };
  const Case cases[] = {
      {all, WaterTaker::kSoil, true, "snowcover_outflow"},
      {all, WaterTaker::kSoil, false, "throughfall0"},
      {{kPrecipitation, kThroughfallTotal}, WaterTaker::kSoil, true, "throughfall0"},        // snow off
      {{kPrecipitation, kSnowcoverOutflow}, WaterTaker::kSoil, false, "snowcover_outflow"},  // interception off
      {{kPrecipitation}, WaterTaker::kSoil, true, "precipitation"},
      {{}, WaterTaker::kSoil, false, nullptr},
      {all, WaterTaker::kSnow, true, "throughfall0"},
      {all, WaterTaker::kSnow, false, "precipitation"},
      {{kPrecipitation, kSnowcoverOutflow}, WaterTaker::kSnow, true, "precipitation"},  // interception off
      {{kThroughfallTotal}, WaterTaker::kSnow, false, nullptr},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.model.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
    int index = 2;
    for (RegistryGridName name : c.registered)
      f.model.RegisterGrid(index++, name, g_rows, nullptr, 1, RegistryGridName{name}, 0, 1, 3);
    const std::string what =
        std::string(c.input ? c.input : "none") + (c.interceptionFirst ? ", interception first" : "");
    if (!c.input) {
      EXPECT_EQ(f.CodeOf([&] { f.model.FindWaterInput(c.taker, c.interceptionFirst); }), 33) << what;
      continue;
    }
    EXPECT_EQ(f.registry[f.model.FindWaterInput(c.taker, c.interceptionFirst)].gridName, c.input) << what;
  }
}

// The tracer of a taker's water is the outflow concentration of the model that gave that water, found by
// the same rule: with interception first the soil's water and tracer are the snow cover's, snow's are
// interception's; "precipitation" carries irrigation's mix where irrigation runs, else the given input's.
// A giver whose tracer is missing ends the run, even when another model's is there.
TEST(Registry, WaterInputTracerIsThatOfTheModelThatGaveTheWater) {
  using namespace grids;
  const std::vector<RegistryGridName> water = {kPrecipitation, kThroughfallTotal, kSnowcoverOutflow};
  const std::vector<const char*> allTracers = {section::kInterception, section::kSnow, section::kIrrigation,
                                               kTracerInput};
  struct Case {
    std::vector<RegistryGridName> registered;
    std::vector<const char*> tracerOf;  // the sections with a registered tracer-2 flux concentration
    WaterTaker taker;
    bool interceptionFirst;
    const char* tracer;  // null: code 33
  };
  const Case cases[] = {
      // interception first, with tracers
      {water, allTracers, WaterTaker::kSoil, true, "concflux_tracer_2_snow_model"},
      {water, allTracers, WaterTaker::kSnow, true, "concflux_tracer_2_interception_model"},
      {{kPrecipitation, kThroughfallTotal}, allTracers, WaterTaker::kSoil, true,
       "concflux_tracer_2_interception_model"},  // snow off
      {{kPrecipitation, kSnowcoverOutflow}, allTracers, WaterTaker::kSnow, true,
       "concflux_tracer_2_irrigation"},  // interception off
      {water, {section::kInterception, kTracerInput}, WaterTaker::kSoil, true, nullptr},
      {water, {section::kSnow, kTracerInput}, WaterTaker::kSnow, true, nullptr},
      // snow first
      {water, allTracers, WaterTaker::kSoil, false, "concflux_tracer_2_interception_model"},
      {water, allTracers, WaterTaker::kSnow, false, "concflux_tracer_2_irrigation"},
      {{kPrecipitation, kSnowcoverOutflow}, allTracers, WaterTaker::kSoil, false, "concflux_tracer_2_snow_model"},
      {{kPrecipitation}, {section::kInterception, section::kSnow, kTracerInput}, WaterTaker::kSoil, false,
       "concflux_tracer_2_input"},
      {{kPrecipitation}, {section::kInterception, section::kSnow}, WaterTaker::kSnow, false, nullptr},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.model.RegisterGrid(1, "zone.grd", g_rows, nullptr, 1, RegistryGridName{"zones"}, 0, 1, 3);
    int index = 2;
    for (RegistryGridName name : c.registered)
      f.model.RegisterGrid(index++, name, g_rows, nullptr, 1, name, 0, 1, 3);
    for (const char* holder : c.tracerOf)
      f.model.RegisterGrid(index++, "c.grd", g_rows, nullptr, 1, TracerFluxName(2, holder), 0, 1, 3);
    const std::string what = std::string(c.tracer ? c.tracer : "none") +
                             (c.taker == WaterTaker::kSnow ? ", snow" : ", soil") +
                             (c.interceptionFirst ? ", interception first" : "");
    if (!c.tracer) {
      EXPECT_EQ(f.CodeOf([&] { f.model.FindWaterInputTracer(c.taker, c.interceptionFirst, 2); }), 33) << what;
      continue;
    }
    EXPECT_EQ(f.registry[f.model.FindWaterInputTracer(c.taker, c.interceptionFirst, 2)].gridName, c.tracer) << what;
  }
  static_assert(TracerSourcesOf("snowcover_outflow").nearest == section::kSnow);
  static_assert(InterceptionFirst(11) && InterceptionFirst(12) && !InterceptionFirst(10) && !InterceptionFirst(1));
}

TEST(Registry, WriteCodeDigitsAndAggregationGrids) {
  ModelFixture f;
  modelobject& m = f.model;
  m.ncols = 3;
  m.nrows = 3;
  m.RegisterGrid(4, "out/etr.grd", g_rows, nullptr, 1, RegistryGridName{"etr"}, 1313, 1, 3);
  const GridEntry& e = f.registry[4];
  EXPECT_EQ(e.unitsDigit, 3);
  EXPECT_EQ(e.tensDigit, 1);
  EXPECT_EQ(e.minimumFlag, 1);
  EXPECT_EQ(e.maximumFlag, 1);
  EXPECT_EQ(e.thousandsDigit, 1);
  for (double** g : {e.aggregateGrid, e.minimumGrid, e.maximumGrid, e.vegetationGrid}) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g[3][3], 0.0);
  }
  EXPECT_EQ(e.aggregateFileName, "out/etr.grd");
  // Registering again under another name keeps the first base file name.
  m.UnregisterGrid(4);
  m.RegisterGrid(5, "a.grd", g_rows, nullptr, 1, RegistryGridName{"a"}, 1, 1, 3);
  m.RegisterGrid(5, "b.grd", g_rows, nullptr, 1, RegistryGridName{"a"}, 1, 1, 3);
  EXPECT_EQ(f.registry[5].fileName, "b.grd");
  EXPECT_EQ(f.registry[5].baseFileName, "a.grd");
  EXPECT_EQ(f.registry[5].aggregateGrid, nullptr);
  m.RegisterGrid(6, "c.grd", g_rows, nullptr, 1, RegistryGridName{"c"}, 200, 1, 3);
  EXPECT_EQ(f.registry[6].minimumFlag, 0);
  EXPECT_EQ(f.registry[6].maximumFlag, 1);
  m.UnregisterGrid(6);  // the sanitizer build checks that aggregation grids are released
}

struct StatCase {
  std::vector<std::pair<double, double>> values;  // value, weight
  double weightSum, minimum, maximum, sum, mean, sd;
};

TEST(RunningStatistic, Table) {
  const StatCase cases[] = {
      {{{1, 1}, {2, 1}, {3, 1}}, 3, 1, 3, 6, 2, 1},
      {{{1, 1}, {2, 1}}, 2, 1, 2, 3, 1.5, -9999},
      {{}, 0, 0, 0, 0, -9999, -9999},
      {{{-9998, 1}, {5, 1}}, 1, 5, 5, 5, 5, -9999},  // threshold + 1 itself is not a value
      // Weights other than 1: the extremes are still those of the values.
      {{{4, 0.5}, {2, 0.5}, {9, 0.5}}, 1.5, 2, 9, 7.5, 5, -9999},
      {{{3, 2}, {7, 2}}, 4, 3, 7, 20, 5, std::sqrt(16.0 / 3)},
      // Constant values: a rounding variance below zero gives deviation 0.
      {{{0.1, 1}, {0.1, 1}, {0.1, 1}, {0.1, 1}}, 4, 0.1, 0.1, 0.4, 0.1, 0},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.model.ResetStatistic(-9999);
    for (auto [v, w] : c.values) f.model.AddToStatistic(v, w);
    double ws, mn, mx, s, mean, sd;
    f.model.GetStatistic(&ws, &mn, &mx, &s, &mean, &sd);
    EXPECT_DOUBLE_EQ(ws, c.weightSum);
    EXPECT_DOUBLE_EQ(mn, c.minimum);
    EXPECT_DOUBLE_EQ(mx, c.maximum);
    EXPECT_DOUBLE_EQ(s, c.sum);
    EXPECT_DOUBLE_EQ(mean, c.mean);
    EXPECT_NEAR(sd, c.sd, 1e-12);
  }
}

TEST(ModelObject, SmallServices) {
  ModelFixture f;
  modelobject& m = f.model;
  EXPECT_EQ(m.LinearInterpolation(1, 10, 3, 30, 2), 20);
  EXPECT_EQ(m.LinearInterpolation(2, 10, 2, 30, 5), 10);

  const std::tuple<const char*, const char*, const char*> paths[] = {
      {"out/", "a.grd", "out/a.grd"}, {"out", "a.grd", "outa.grd"}, {"out/", "/abs/a.grd", "/abs/a.grd"},
      {"out/", "~/a.grd", "~/a.grd"}, {"", "a.grd", "a.grd"},         {nullptr, "a.grd", "a.grd"}};
  for (auto [dir, name, expected] : paths) {
    std::string s = name;
    modelobject::PrefixPath(dir, s);
    EXPECT_EQ(s, expected);
  }

  m.SetEndDate(1999, 12, 31, 24);
  EXPECT_EQ(m.endKey, 1999LL * 93000 + 12 * 7750 + 31 * 250 + 24);
}

TEST(ModelObject, CopyGridWhereValid) {
  ModelFixture f;
  modelobject& m = f.model;
  m.ncols = m.nrows = 2;
  double src[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 3, 4}};
  double mask[3][3] = {{0, 0, 0}, {0, 1, -9999}, {0, 1, 1}};
  double dst[3][3] = {};
  double* s[3] = {src[0], src[1], src[2]};
  double* k[3] = {mask[0], mask[1], mask[2]};
  double* d[3] = {dst[0], dst[1], dst[2]};
  RowExtent ext[3] = {{1, 0}, {1, 2}, {2, 2}};
  m.rowExtents = ext;
  m.RegisterGrid(1, "src", s, nullptr, 1, RegistryGridName{"src"}, 0, 1, 2);
  m.RegisterGrid(2, "mask", k, nullptr, 1, RegistryGridName{"mask"}, 0, 1, 2);
  m.CopyGridWhereValid(1, 2, d);
  EXPECT_EQ(dst[1][1], 1);
  EXPECT_EQ(dst[1][2], 0);  // masked
  EXPECT_EQ(dst[2][1], 0);  // outside the row extent
  EXPECT_EQ(dst[2][2], 4);
  m.CopyGridWhereValid(1, 2, nullptr);
}

TEST(ModelObject, ModuleLogRecord) {
  ModelFixture f;
  testutil::ChangeDir cd(f.dir.path());
  f.model.WriteModuleLog(0, "first");
  f.model.WriteModuleLog(0, "second");
  auto lines = testutil::Lines(testutil::ReadFile(f.dir.file("modell_0.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 24u);  // ctime text, e.g. "Mon Dec 14 13:29:47 2026"
  EXPECT_EQ(lines[1], ": first");
  EXPECT_EQ(lines[3], ": second");
}

// A state block that cannot be written ends the run with a write error that gives the system's reason: the
// file cannot be opened, the device is full, the file would pass the size the process may write.
TEST(StateBlock, FailedWriteGivesTheSystemsReason) {
  struct Case {
    const char* name;  // in the scratch folder unless absolute
    rlim_t sizeLimit;  // bytes; 0: none
    const char* reason;
  };
  for (const Case& c : {Case{"no/such/folder/state.txt", 0, "No such file or directory"},
                        Case{"/dev/full", 0, "No space left on device"},
                        Case{"state.txt", 8, "File too large"}}) {
    SCOPED_TRACE(c.name);
    if (c.name[0] == '/' && !std::filesystem::exists(c.name)) continue;
    ModelFixture f;
    const std::string name = c.name[0] == '/' ? std::string(c.name) : f.dir.file(c.name);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    if (c.sizeLimit > 0) {
      struct rlimit small = before;
      small.rlim_cur = c.sizeLimit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const int code = f.CodeOf([&] { f.model.WriteStateBlock(name, false, "[block]\n1 2 3 (numbers)\n\n"); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(code, 18);
    EXPECT_EQ(f.TakeConsole(), "write error " + name + ": " + c.reason + "\n");
  }
}
