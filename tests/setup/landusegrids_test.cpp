#include "setup/landusegrids.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include "landuseworld.h"
#include "threads.h"

namespace {

using namespace landusetest;

const std::string kGrass = Block(10, "VariableDayCount",
                                 " JulDays = 100, 200, 300; Albedo = 0.2 0.25 0.3; rsc = 10 20 30;"
                                 " rs_interception = 5 6 7; rs_evaporation = 100 110 120; LAI = 1 3 2;"
                                 " Z0 = 0.01 0.02 0.03; VCF = 0.5 0.6 0.7; RootDepth = 0.2 0.4 0.3; AltDep = 0 0 0.01;"
                                 " StartVegetationPeriodForBalance = 2; StopVegetationPeriodForBalance = 3;\n");
const std::string kBare = Block(20, "VariableDayCount",
                                " JulDays = 100, 200, 300; Albedo = 0.3 0.3 0.3; rsc = -5 -5 -5;"
                                " rs_interception = -5 -5 -5; rs_evaporation = -5 -5 -5; LAI = 0 0 0; Z0 = 0 0 0;"
                                " VCF = 1 1 1; RootDepth = 0 0 0; AltDep = 0 0 0;\n");
const std::string kStages = Block(30, "DynamicPhenology_3",
                                  " JulDays = 1, 60, 120, 180, 240, 366; DP1_t1_dorm = 1; DP1_T_Bf = 5;"
                                  " JDReset_TStart = 1; maxStartJDforDP1 = 1; ForcingThreshold = -1 50 -1 80 -1 -1;\n"
                                  " Albedo = 0.1 0.2 0.3 0.4 0.5 0.6; rsc = 1 2 3 4 5 6; LAI = 1 2 3 4 5 6; Z0 = 1 2 3 4 5 6;"
                                  " VCF = 0 0 0 0 0 0; RootDepth = 1 2 3 4 5 6; AltDep = 0 0 0 0 0 0;\n");
const std::string kBeech = Block(40, "DynamicPhenology_4",
                                 " JulDays = 1, -1, 30, 300; F* = 100; DP1_t1_dorm = 60; DP1_T_Bf = 0;"
                                 " JDReset_TStart = 330; maxStartJDforDP1 = 150; DP4_t0_dorm = 305; DP4_t1_dorm = 40;"
                                 " DP4_T0 = 5; DP4_T1 = 5; DP4_Par_a = 300; DP4_Par_b = -30; DP4_T_xylstop = 8;"
                                 " DP4_t_xs1 = 200; DP4_SPSLF = 3;\n Albedo = 0.1 0.1 0.2 0.1; rsc = 50 50 40 50;"
                                 " LAI = 0.5 0.5 5 1; Z0 = 1 1 1 1; VCF = 0.9 0.9 0.9 0.9; RootDepth = 1 1 1 1;"
                                 " AltDep = 0 0 0 0;\n");

const Cells kZone = {{1, 1, 1, X}, {1, 1, 1, 1}};
// Positions: 1 grass, 2 bare, 3 stages, 4 beech; (2,2) a cell of the area without land use.
const Cells kLanduse = {{1, 2, 3, 1}, {4, X, 1, 4}};
const Cells kElevation = {{400, 400, 400, 400}, {400, 400, 1400, 400}};

}  // namespace

TEST(LanduseGrids, CreatedAndFilledForTheStartDate) {
  World w(kZone, {kLanduse}, kElevation, kGrass + kBare + kStages + kBeech, 4);
  w.ini.generateMultiLayerParameterGrids(1);
  for (const char* name : {"root_depth1", "vegetation_coverage_degree1", "leaf_area_index1", "SurfaceCanopyResistance1",
                           "SurfaceIntercepResistance1", "RoughnessLength1", "VegetationStart1", "VegetationStop1",
                           "VegetationDuration1", "SumOfForcingUnits1", "Pheno_start1", "SumOfChillingUnits1",
                           "FStar_ForcingThreshold1", "MultipleStartTimes1", "SurfaceEvaporationResistance",
                           "TemperatureAVG", "StartDayOfLeaveFall", "TemperatureMOVAVG7"})
    EXPECT_NE(w.Grid(name), nullptr) << name;
  EXPECT_EQ(w.Grid("root_depth"), nullptr);
  EXPECT_EQ(w.ini.standardGridCount, 18);

  // Day 200: grass on its fixpoint 2 (also at 1400 m, where only its fixpoint 3 moves); bare soil at the
  // limits; the stage land use (5 of 6 stages due) from its stage days: 1/3 of the way from stage 4 (day
  // 180) to stage 5 (day 240); beech from its stage days before the start (fixpoint 1's value).
  const double staged = 40.0 / 60 * 4 + 20.0 / 60 * 5;
  const struct {
    const char* name;
    Cells values;
  } expected[] = {
      {"root_depth1", {{0.4, 0.01, staged, X}, {1, X, 0.4, 1}}},
      {"leaf_area_index1", {{3, 0, staged, X}, {0.5, X, 3, 0.5}}},
      {"vegetation_coverage_degree1", {{0.6, 1, 0, X}, {0.9, X, 0.6, 0.9}}},
      {"SurfaceCanopyResistance1", {{20, 0, staged, X}, {50, X, 20, 50}}},
      {"SurfaceIntercepResistance1", {{6, 0, 20, X}, {20, X, 6, 20}}},
      {"RoughnessLength1", {{0.02, 0.01, staged, X}, {1, X, 0.02, 1}}},
      {"SurfaceEvaporationResistance", {{110, 0, 200, X}, {200, X, 110, 200}}},
      {"albedo", {{0.25, 0.3, staged / 10, 0.77}, {0.1, X, 0.25, 0.1}}},  // left alone outside the area
      {"VegetationStart1", {{200, 0, 0, X}, {0, X, 200, 0}}},
      {"VegetationStop1", {{-1, -1, -1, X}, {-1, X, -1, -1}}},
      {"VegetationDuration1", {{0, 0, 0, X}, {0, X, 0, 0}}},
      // A cold start: the vegetation has not started (the beech at its preset start), no chilling is known
      // (the beech keeps its first season) and the beech's threshold is its F*.
      {"Pheno_start1", {{-1, -1, -1, X}, {120, X, -1, 120}}},
      {"SumOfChillingUnits1", {{-1, -1, -1, X}, {0, X, -1, 0}}},
      {"SumOfForcingUnits1", {{0, 0, 0, X}, {0, X, 0, 0}}},
      {"FStar_ForcingThreshold1", {{-1, -1, -1, X}, {100, X, -1, 100}}},
      {"TemperatureMOVAVG7", {{0, 0, 0, X}, {0, 0, 0, 0}}},
  };
  for (const auto& e : expected) {
    const Cells v = w.Values(e.name);
    for (size_t r = 0; r < 2; ++r)
      for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(v[r][c], e.values[r][c], 1e-12) << e.name << " " << r + 1 << "," << c + 1;
  }

  // The stage stack holds levels 0..M (M = 6, the largest fixpoint count): 7 values per cell.
  const GridEntry& stages = w.registry[size_t(w.ini.LookupGrid(RegistryGridName{"MultipleStartTimes1"}, false))];
  EXPECT_EQ(stages.levels, 6);
  EXPECT_EQ(stages.unitsDigit, 3);
  EXPECT_EQ(w.ini.landuseGrids.stageDaysIndex, w.ini.LookupGrid(RegistryGridName{"MultipleStartTimes1"}, false));
  auto levels = [&](int r, int c) { return std::vector<double>(stages.stack[r][c], stages.stack[r][c] + 7); };
  EXPECT_EQ(levels(1, 3), (std::vector<double>{80, 1, 60, 120, 180, 240, 366}));  // forcing stages due by day 200
  EXPECT_EQ(levels(2, 1), (std::vector<double>{0, 1, -1, 30, 300, X, X}));  // 4 fixpoints
  EXPECT_EQ(levels(2, 3), (std::vector<double>{0, 100, 200, 310, X, X, X}));  // shifted with elevation
  EXPECT_EQ(levels(2, 2), (std::vector<double>{0, X, X, X, X, X, X}));
  // The 7-day history: level 0 the cold days, 1..7 the daily means.
  const GridEntry& mean = w.registry[size_t(w.ini.landuseGrids.movingMean7Index)];
  EXPECT_EQ(mean.levels, 7);
  EXPECT_EQ(std::vector<double>(mean.stack[1][4], mean.stack[1][4] + 8), std::vector<double>(8, X));
  EXPECT_EQ(std::vector<double>(mean.stack[2][2], mean.stack[2][2] + 8), std::vector<double>(8, 0.0));

  // Entries of methods 3 to 6 read their cells' state; the beech's start falls before the run's start.
  const LanduseTableEntry* t = w.table.get();
  EXPECT_EQ(t[1].GetStageDays(), nullptr);
  EXPECT_EQ(t[3].GetStageDays(), w.ini.landuseGrids.stageDays.data());
  EXPECT_EQ(t[4].GetStageDayLevels(), 6);
  EXPECT_EQ(t[4].GetTStart(), 150 - 30);
  EXPECT_TRUE(t[4].GetFirstSeasonFlag());  // no chilling sum known
  EXPECT_EQ(w.TakeConsole(), "");
}

// The initial stage days are the fixpoint days the table's own altitude correction gives, the ones its
// fixpoint search uses; an elevation that is no number gives days far before the year, not NaN stage days.
TEST(LanduseGrids, StageDaysTakeTheTablesAltitudeCorrection) {
  Cells elevation = kElevation;
  elevation[0][2] = std::numeric_limits<double>::quiet_NaN();
  World w(kZone, {kLanduse}, elevation, kGrass + kBare + kStages + kBeech, 4);
  w.ini.generateMultiLayerParameterGrids(1);
  const GridEntry& stages = w.registry[size_t(w.ini.LookupGrid(RegistryGridName{"MultipleStartTimes1"}, false))];
  const double* S = stages.stack[1][3];
  EXPECT_EQ(S[0], 80);
  const double table[] = {1, 60, 120, 180, 240, 366};
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(S[i], table[i - 1] - 1e9) << i;
    EXPECT_EQ(S[i], w.table[3].AltitudeCorrectedDay(i, elevation[0][2])) << i;
  }
}

TEST(LanduseGrids, GridsOfTheUserAreTakenOver) {
  const std::string kept = Block(20, "VariableDayCount",
                                 " useInternalParameters = 10111111; JulDays = 100, 200, 300; Albedo = 0.3 0.3 0.3;"
                                 " rsc = 1 1 1; LAI = 1 1 1; Z0 = 1 1 1; VCF = 1 1 1; RootDepth = 9 9 9;"
                                 " AltDep = 0 0 0;\n");
  World w(kZone, {{{1, 2, 3, 1}, {3, 2, 1, 3}}}, kElevation, kGrass + kept + kBeech, 3);
  w.Register(w.ini.FreeGridIndex(), "root_depth1", {{0.3, 0.005, 0.3, 0.3}, {0.3, 0.8, 0.3, 0.3}});
  w.Register(w.ini.FreeGridIndex(), "Pheno_start1", Cells(2, std::vector<double>(4, -1)));
  w.Register(w.ini.FreeGridIndex(), "SumOfChillingUnits1", Cells(2, std::vector<double>(4, -1)));
  w.ini.generateMultiLayerParameterGrids(1);
  // Bit 64 clear: the user's root depths stay, limited below; bit 64 set: the table's.
  EXPECT_EQ(w.Values("root_depth1"), (Cells{{0.4, 0.01, 1, X}, {1, 0.8, 0.4, 1}}));
  // A start day not yet known takes the preset start; an unknown chilling sum starts at 0 and keeps the
  // first season.
  EXPECT_EQ(w.Values("Pheno_start1"), (Cells{{-1, -1, 120, X}, {120, -1, -1, 120}}));
  EXPECT_EQ(w.Values("SumOfChillingUnits1"), (Cells{{-1, -1, 0, X}, {0, -1, -1, 0}}));
  EXPECT_TRUE(w.table[3].GetFirstSeasonFlag());
  EXPECT_EQ(w.ini.standardGridCount, 18 - 3);
}

TEST(LanduseGrids, WithoutPhenologyNoStateGrids) {
  World w(kZone, {{{1, 1, 1, 1}, {1, X, 1, 1}}}, kElevation, kGrass, 1);
  w.ini.generateMultiLayerParameterGrids(1);
  for (const char* name : {"TemperatureAVG", "StartDayOfLeaveFall", "TemperatureMOVAVG7", "SumOfForcingUnits1",
                           "Pheno_start1", "MultipleStartTimes1"})
    EXPECT_EQ(w.Grid(name), nullptr) << name;
  EXPECT_NE(w.Grid("root_depth1"), nullptr);
  EXPECT_EQ(w.ini.standardGridCount, 10);

  // No layer grids: nothing is created.
  World none(kZone, {}, kElevation, kGrass, 1);
  none.ini.generateMultiLayerParameterGrids(1);
  EXPECT_EQ(none.Grid("root_depth1"), nullptr);
  EXPECT_EQ(none.ini.standardGridCount, 0);
}

TEST(LanduseGrids, FailuresGiveTheirTextAndCode) {
  World noAlbedo(kZone, {kLanduse}, kElevation, kGrass + kBare + kStages + kBeech, 4, false);
  EXPECT_EQ(noAlbedo.CodeOf([&] { noAlbedo.ini.generateMultiLayerParameterGrids(1); }), 12);
  EXPECT_EQ(noAlbedo.TakeConsole(),
            "Albedo Grid not found for use within Landuse-Table.\n This grid must be read in as standard or variable "
            "grid (there, it can be created automatically)\n");

  // The grass's last fixpoint moved by 96 days leaves the year; the first such cell in row order is named,
  // whatever the number of threads.
  const testutil::ScopedThreads four(4);
  World high(kZone, {kLanduse}, {{10000, 400, 400, 400}, {400, 400, 10000, 400}}, kGrass + kBare + kStages + kBeech, 4);
  EXPECT_EQ(high.CodeOf([&] { high.ini.generateMultiLayerParameterGrids(1); }), 152);
  EXPECT_EQ(high.TakeConsole(),
            "\n---ERROR--\naltitude correction resulted in a Julian day of 396 for fix point 3 (JD should be between 1 "
            "and 366)\nland use 10 \"lu10\": JulDays 300 + AltDep 0.01 days/m x (altitude 10000 m - reference "
            "altitude 400 m), cut toward zero: the table days hold at the reference altitude\nCoordinates: i=1, j=1\n"
            "Layer=1\nAltitude=10000m\nJulday=200\nLanduse Code=10\nTStart=-1\n");

  World late(kZone, {kLanduse}, kElevation, kGrass, 1);
  late.ini.startDay = 40;
  late.ini.startMonth = 12;
  EXPECT_EQ(late.CodeOf([&] { late.ini.generateMultiLayerParameterGrids(1); }), 150);
}

// Two layers on a larger area: the fill gives the same grids with one thread and with several.
TEST(LanduseGrids, OneThreadEqualsSeveral) {
  const testutil::ScopedThreads restoredAtEnd(1);
  std::mt19937 rng(7);
  const int rows = 30, cols = 40;
  Cells zone(rows, std::vector<double>(cols)), layer1 = zone, layer2 = zone, elevation = zone;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      zone[size_t(r)][size_t(c)] = rng() % 10 == 0 ? X : 1;
      layer1[size_t(r)][size_t(c)] = 1 + rng() % 4;
      layer2[size_t(r)][size_t(c)] = rng() % 3 == 0 ? X : double(1 + rng() % 4);
      elevation[size_t(r)][size_t(c)] = double(rng() % 2000);
    }
  const std::string entries = kGrass + kBare + kStages + kBeech;
  omp_set_num_threads(1);
  World one(zone, {layer1, layer2}, elevation, entries, 4);
  one.ini.generateMultiLayerParameterGrids(2);
  omp_set_num_threads(4);
  World four(zone, {layer1, layer2}, elevation, entries, 4);
  four.ini.generateMultiLayerParameterGrids(2);
  EXPECT_NE(one.Grid("root_depth2"), nullptr);
  EXPECT_EQ(one.ini.standardGridCount, 4 + 2 * 14);
  for (int i = 1; i < kRegistryFull && one.registry[size_t(i)].grid; ++i) {
    const GridEntry& a = one.registry[size_t(i)];
    const GridEntry& b = four.registry[size_t(i)];
    ASSERT_EQ(a.gridName, b.gridName);
    EXPECT_EQ(one.Values(a.gridName.c_str()), four.Values(b.gridName.c_str())) << a.gridName;
    if (!a.stack) continue;
    ASSERT_EQ(a.levels, b.levels);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c)
        for (int l = 0; l <= a.levels; ++l) ASSERT_EQ(a.stack[r][c][l], b.stack[r][c][l]) << a.gridName;
  }
}

TEST(LanduseGrids, DailyPhenologyOnTheGrids) {
  World w(kZone, {kLanduse}, kElevation, kGrass + kBare + kStages + kBeech, 4);
  w.ini.generateMultiLayerParameterGrids(1);
  LanduseParameterGrids& g = w.ini.landuseGrids;
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 4; ++c) g.temperatureAvg[r][c] = g.movingMean7[r][c] = 20;
  w.table[4].SetFirstSeasonFlag(true);
  w.ini.UpdatePhenology(305, 1);  // the beech's dormancy begins: its first season is over
  EXPECT_FALSE(w.table[4].GetFirstSeasonFlag());
  w.ini.UpdatePhenology(330, 1);  // the beech's reset day
  EXPECT_EQ(w.Values("Pheno_start1"), (Cells{{-1, -1, -1, X}, {-1, X, -1, -1}}));
  w.ini.UpdatePhenology(331, 1);
  // Without chilling days the beech's threshold is DP4_Par_a (set on the reset day, once the start was
  // cleared); degree days above DP4_T1 = 5 accumulate towards it, and its stage days are the table's
  // again. The stage land use sums degree days above 5 every day.
  EXPECT_EQ(w.Values("Pheno_start1"), (Cells{{-1, -1, -1, X}, {-1, X, -1, -1}}));
  EXPECT_EQ(w.Values("FStar_ForcingThreshold1"), (Cells{{-1, -1, -1, X}, {300, X, -1, 300}}));
  EXPECT_EQ(w.Values("SumOfForcingUnits1"), (Cells{{0, 0, 45, X}, {15, X, 0, 15}}));
  const double* S = g.stageDays[1][2][4];
  EXPECT_EQ(std::vector<double>(S, S + 7), (std::vector<double>{0, 1, -1, 30, 300, X, X}));
  // A threshold passed: the start, and the stage after it by its table distance (362). Past DP4_t_xs1 and
  // the leaf-fall stage's table day (30), leaves fall the same day: stage 3 moves to 332 and stage 4
  // keeps its distance from it (300 - 362 + 332).
  g.Grid(LayerGrid::kForcingThreshold, 1)[2][4] = 20;
  w.ini.UpdatePhenology(332, 1);
  EXPECT_EQ(g.Grid(LayerGrid::kStartDay, 1)[2][4], 332);
  EXPECT_EQ(std::vector<double>(S, S + 7), (std::vector<double>{0, 1, 332, 332, 270, X, X}));
  EXPECT_EQ(g.leafFallDay[2][4], 332);
  EXPECT_EQ(g.leafFallDay[2][1], 0);
  EXPECT_EQ(g.Grid(LayerGrid::kStartDay, 1)[2][1], -1);
}

// The stage days written at the end of the run read back with all their levels.
TEST(LanduseGrids, FinalStageDaysReadBack) {
  for (bool ascii : {true, false}) {
    World w(kZone, {kLanduse}, kElevation, kGrass + kBare + kStages + kBeech, 4);
    w.ini.outputDirectory = w.ini.inputDirectory = w.dir.file("");
    w.ini.writeAsciiGrids = ascii;
    w.ini.writeDoubleGrids = true;
    w.ini.generateMultiLayerParameterGrids(1);
    w.ini.WriteFinalStageDays();
    double*** read = nullptr;
    const int32_t levels = w.ini.ReadStack("MultipleStartTimes1_End", &read, true);
    EXPECT_EQ(levels, 6);
    double*** S = w.ini.landuseGrids.stageDays[1];
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 4; ++c)
        EXPECT_EQ(std::vector<double>(read[r][c], read[r][c] + 7), std::vector<double>(S[r][c], S[r][c] + 7))
            << r << "," << c;
    w.ini.FreeMatrix3D(read, 1, 2);
  }
  // Without stage methods nothing is written.
  World none(kZone, {kLanduse}, kElevation, kGrass + kBare, 2);
  none.ini.outputDirectory = none.dir.file("");
  none.ini.generateMultiLayerParameterGrids(1);
  none.ini.WriteFinalStageDays();
  EXPECT_FALSE(std::ifstream(none.dir.file("MultipleStartTimes1_End")).good());
  // Beside a stack whose name leads to /dev/null (a link in the output folder) they go there too: no name
  // is formed from it.
  World discarded(kZone, {kLanduse}, kElevation, kGrass + kBare + kStages + kBeech, 4);
  discarded.ini.outputDirectory = discarded.dir.file("");
  std::filesystem::create_symlink("/dev/null", discarded.dir.file("MultipleStartTimes1"));
  discarded.ini.generateMultiLayerParameterGrids(1);
  discarded.ini.WriteFinalStageDays();
  EXPECT_FALSE(std::filesystem::exists(discarded.dir.file("MultipleStartTimes1_End")));
  EXPECT_EQ(std::filesystem::read_symlink(discarded.dir.file("MultipleStartTimes1")), "/dev/null");
}
