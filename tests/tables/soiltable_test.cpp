#include "tables/soiltable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tablestest.h"

using testutil::ModelFixture;

namespace {

std::unique_ptr<SoilTableEntry[]> ReadSoil(ModelFixture& f, const std::string& text, int kind) {
  return testutil::ReadTable<SoilTableEntry>(f, text, [kind](modelobject& m) { return ReadSoilTable(m, kind); });
}

// The required keys of a block with two horizons of 2 and 3 layers.
const std::string kBlockKeys =
    "layers = 2 3; ksat = 1e-5 1e-6; theta_sat = 0.45 0.40; theta_res = 0.05 0.03; alpha = 2.0 3.5; "
    "Par_n = 1.4 1.8; thickness = 0.1 0.2;";

std::string SoilBlock(const std::string& extra, const std::string& keys = kBlockKeys) {
  return "[soil_table]\n1\n1 loam method = MultipleHorizons {\n" + keys + "\n" + extra + "\n}\n";
}

// Van Genuchten relative saturation and Mualem relative conductivity, written out here on their own.
double Se(double s, double alpha, double n) { return std::pow(1 + std::pow(alpha * s, n), -(1 - 1 / n)); }
double Mualem(double se, double n, double tau) {
  const double m = 1 - 1 / n;
  return std::pow(se, tau) * std::pow(1 - std::pow(1 - std::pow(se, 1 / m), m), 2);
}
const double kScale[31] = {0,   0,   0.0005, 0.001, 0.002, 0.005, 0.007, 0.01, 0.02, 0.03, 0.05,
                           0.07, 0.1, 0.15,   0.2,   0.3,   0.4,   0.6,   0.8,  1.2,  1.6,  2.6,
                           3.45, 6.9, 20,     35,    50,    75,    100,   125,  150};

}  // namespace

TEST(SoilTable, OldFormatKind2LayersAndKsat) {
  ModelFixture f;
  // d = 0.3 m, n = 4, k0 = 1e-5, b = 0.5; and d = 1.0, n = 5, where layers deeper than 2 m keep the ksat
  // of the layer above.
  auto t = ReadSoil(f,
                    "[soil_table]\n2  # two types\n"
                    "1 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n"
                    "7 sand 10 30 2e-5 100 1 0.40 0.02 3.0 2.0 4 1.0 500 0.8\n",
                    2);
  ASSERT_EQ(t[0].code, 2);
  const SoilTableEntry& a = t[1];
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.name, "loam");
  EXPECT_EQ(a.layerCount, 4);
  EXPECT_DOUBLE_EQ(a.storageFraction, 0.1);
  const double thick[] = {0.3, 0.05, 0.25, 0.3, 0.3};
  for (int i = 0; i <= 4; ++i) EXPECT_DOUBLE_EQ(a.thickness[size_t(i)], thick[i]) << i;
  EXPECT_DOUBLE_EQ(a.totalThickness, 0.9);
  EXPECT_DOUBLE_EQ(a.ksat[1], 1e-5 * std::pow(0.5, 0.025));
  EXPECT_DOUBLE_EQ(a.ksat[2], 1e-5 * std::pow(0.5, 0.15));
  EXPECT_DOUBLE_EQ(a.ksat[3], 1e-5 * std::pow(0.5, 0.45));
  EXPECT_DOUBLE_EQ(a.ksat[4], 1e-5 * std::pow(0.5, 0.75));
  EXPECT_EQ(a.ksat[0], a.ksat[1]);  // index 0 is defined: a copy of the top layer
  EXPECT_DOUBLE_EQ(a.Par_m[3], 1 - 1 / 1.4);
  EXPECT_EQ(a.Par_tau[0], 0.5);
  EXPECT_EQ(a.maxratio, 1000);
  EXPECT_EQ(a.tablePoints, 30);
  EXPECT_EQ(a.DryHeatCapacity[2], -1.0);  // not given: the unsaturated zone's default applies

  const SoilTableEntry& b = t[2];
  EXPECT_EQ(b.code, 7);
  // Centres: layer 3 at 1.5 m, layer 4 at 2.5 m (> 2 m: as layer 3).
  EXPECT_DOUBLE_EQ(b.ksat[3], 2e-5 * std::pow(0.8, 1.5));
  EXPECT_EQ(b.ksat[4], b.ksat[3]);
}

TEST(SoilTable, OldFormatKind1ReadsSixTokensOnly) {
  ModelFixture f;
  auto t = ReadSoil(f, "[soil_table]\n2\n1 loam 25 35 1e-5 300 1 0.45\n2 clay 30 45 1e-6 500\n", 1);
  EXPECT_EQ(t[1].layerCount, 0);
  EXPECT_EQ(t[2].layerCount, 0);
  EXPECT_EQ(t[2].name, "clay");
  EXPECT_DOUBLE_EQ(t[2].storageFraction, 0.15);
  EXPECT_EQ(t[1].ksat_topmodel, 1e-5);
  EXPECT_EQ(t[1].suction, 300);
}

TEST(SoilTable, EmptyTableHoldsOnlyEntryZero) {
  ModelFixture f;
  auto t = ReadSoil(f, "[soil_table]\n0\n", 2);
  EXPECT_EQ(t[0].code, 0);
}

TEST(SoilTable, BlockHorizonsLayersAndDefaults) {
  ModelFixture f;
  auto t = ReadSoil(f, SoilBlock(""), 2);
  const SoilTableEntry& e = t[1];
  EXPECT_EQ(e.name, "loam");
  EXPECT_EQ(e.horizonCount, 2);
  EXPECT_EQ(e.layerCount, 5);
  EXPECT_EQ(e.layersPerHorizon, (std::vector<int32_t>{5, 2, 3}));
  EXPECT_EQ(e.ksat, (std::vector<double>{1e-5, 1e-5, 1e-5, 1e-6, 1e-6, 1e-6}));
  EXPECT_EQ(e.thickness, (std::vector<double>{0.1, 0.1, 0.1, 0.2, 0.2, 0.2}));
  EXPECT_DOUBLE_EQ(e.totalThickness, 0.8);  // also without thickness scaling
  EXPECT_EQ(e.EvapMaxDepth, 0.1);
  EXPECT_DOUBLE_EQ(e.Par_m[4], 1 - 1 / 1.8);
  EXPECT_EQ(e.Par_tau[5], 0.5);
  EXPECT_EQ(e.k_recession[5], 1.0);
  EXPECT_EQ(e.DryDensity[0], -1.0);
  EXPECT_EQ(e.FCap, 25);
  EXPECT_EQ(e.mSB, 35);
  EXPECT_DOUBLE_EQ(e.storageFraction, 0.1);
  EXPECT_EQ(e.ksat_topmodel, 0.00001);
  EXPECT_EQ(e.suction, 300);
  EXPECT_EQ(e.maxratio, 1000.0);
  EXPECT_EQ(e.MaxInterflowDepth, 2);
  EXPECT_DOUBLE_EQ(e.PMacroThresh, 1000 / 3600000.0);
  EXPECT_EQ(e.MacroCapacity, 0);
  EXPECT_EQ(e.MacroDepth, 1.0);
  EXPECT_EQ(e.CapacityRedu, 1.0);
  EXPECT_EQ(e.sand, 0.3333);
  EXPECT_EQ(e.clay, 0.3334);
  EXPECT_EQ(e.KMinFrozenSoil, -1.0);
  EXPECT_EQ(e.logKMinFrozenSoil, -20.0);
  EXPECT_EQ(e.SU_PAR[10], 0);
  EXPECT_EQ(f.TakeConsole(), "");  // no INFO without thickness scaling
}

TEST(SoilTable, BlockOptionalKeys) {
  ModelFixture f;
  auto t = ReadSoil(f,
                    SoilBlock("ThicknessScaling = 0.5; GrainSizeDist = 0.5 0.3 0.2 0 0 0 0; SU_PAR03 = 4.5;\n"
                              "PMacroThresh = 36; MacroCapacity = 7.2; KMinFrozenSoil = 0; FCap = 20; mSB = 44;\n"
                              "DryDensity = 1500; Par_tau = 0.3 0.7; Par_m = 0.5; maxratio = 20;"),
                    2);
  const SoilTableEntry& e = t[1];
  EXPECT_EQ(f.TakeConsole(), "Soil layers for landuse 1 will be scaled by a factor of 0.5\n");
  EXPECT_EQ(e.thickness, (std::vector<double>{0.05, 0.05, 0.05, 0.1, 0.1, 0.1}));
  EXPECT_DOUBLE_EQ(e.totalThickness, 0.4);
  EXPECT_EQ(e.EvapMaxDepth, 0.1);  // the thickness of layer 1 as written
  EXPECT_EQ(e.sand, 0.5);
  EXPECT_EQ(e.stones4, 0);
  EXPECT_EQ(e.SU_PAR[3], 4.5);
  EXPECT_DOUBLE_EQ(e.PMacroThresh, 1e-5);
  EXPECT_DOUBLE_EQ(e.MacroCapacity, 2e-6);
  EXPECT_EQ(e.logKMinFrozenSoil, -27.631);
  EXPECT_DOUBLE_EQ(e.storageFraction, 0.24);
  EXPECT_EQ(e.DryDensity, std::vector<double>(6, 1500.0));
  EXPECT_EQ(e.Par_tau, (std::vector<double>{0.3, 0.3, 0.3, 0.7, 0.7, 0.7}));
  EXPECT_EQ(e.Par_m[4], 0.5);
  EXPECT_EQ(e.maxratio, 20);
}

TEST(SoilTable, BlockListsOfOneValue) {
  ModelFixture f;
  // One ksat value for three horizons fills them all; without Par_m each layer's is 1 - 1/Par_n.
  auto t = ReadSoil(f,
                    SoilBlock("",
                              "layers = 1 2 1; ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05; alpha = 2; "
                              "Par_n = 1.5 1.25 1.25; thickness = 0.1 0.2 0.3; KMinFrozenSoil = 1e-8;"),
                    2);
  EXPECT_EQ(t[1].layerCount, 4);
  EXPECT_EQ(t[1].ksat, std::vector<double>(5, 1e-5));
  EXPECT_DOUBLE_EQ(t[1].Par_m[4], 0.2);
  EXPECT_EQ(t[1].Par_n[4], 1.25);
  EXPECT_DOUBLE_EQ(t[1].logKMinFrozenSoil, std::log(1e-8));
}

// Keys are whole words: a key inside a longer one is none ("ksat" of "ksat_topmodel" is not the ksat list), a
// misspelt key is never taken for the key it resembles, and every key the block does not know is said once in
// a WARNING while its value stays the default.
TEST(SoilTable, BlockKeysAreWholeWordsAndUnknownOnesAreSaid) {
  const std::string warning =
      "WARNING: soil type 1 (loam) of [soil_table]: no reader takes the key \"%s\" (the keys read there: layers, "
      "thickness, ksat, theta_sat, theta_res, alpha, Par_n, Par_m, Par_tau, k_recession, EvapMaxDepth, "
      "ThicknessScaling, GrainSizeDist, SU_PAR00, SU_PAR01, SU_PAR02, SU_PAR03, SU_PAR04, SU_PAR05, SU_PAR06, "
      "SU_PAR07, SU_PAR08, SU_PAR09, SU_PAR10, PMacroThresh, MacroCapacity, CapacityRedu, MacroDepth, "
      "DryHeatCapacity, DryDensity, DryThermalConduct, KMinFrozenSoil, maxratio, FCap, mSB, ksat_topmodel, "
      "suction, MaxInterflowDepth); its item is passed over\n";
  const struct {
    std::string extra;
    double evapMaxDepth, ksat1, ksatTopmodel;
    std::vector<std::string> unknown;  // in the order the block holds them
  } cases[] = {
      {"ksat_topmodel = 3e-5;", 0.1, 1e-5, 3e-5, {}},
      {"EvapMaxDept = 0.2;", 0.1, 1e-5, 0.00001, {"EvapMaxDept"}},
      {"EvapMaxDept = 0.2; EvapMaxDepth = 0.3;", 0.3, 1e-5, 0.00001, {"EvapMaxDept"}},
      {"EvapMaxDepth = 0.3; EvapMaxDept = 0.2; EvapMaxDept = 0.4;", 0.3, 1e-5, 0.00001, {"EvapMaxDept"}},
      {"XEvapMaxDepth = 0.2; kSat = 1; Ksat_topmodel = 2;", 0.1, 1e-5, 0.00001,
       {"XEvapMaxDepth", "kSat", "Ksat_topmodel"}},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    auto t = ReadSoil(f, SoilBlock(c.extra), 2);
    EXPECT_EQ(t[1].EvapMaxDepth, c.evapMaxDepth) << c.extra;
    EXPECT_EQ(t[1].ksat[1], c.ksat1) << c.extra;
    EXPECT_EQ(t[1].ksat[4], 1e-6) << c.extra;
    EXPECT_EQ(t[1].ksat_topmodel, c.ksatTopmodel) << c.extra;
    std::string expected;
    for (const std::string& key : c.unknown) {
      std::string w = warning;
      expected += w.replace(w.find("%s"), 2, key);
    }
    EXPECT_EQ(f.TakeConsole(), expected) << c.extra;
  }
}

TEST(SoilTable, KsatRecessionWithinHorizons) {
  ModelFixture f;
  // Centres of the layers 0.05, 0.15, 0.3, 0.5, 0.7 m; depths below the top of their horizon 0.05, 0.15,
  // 0.1, 0.3, 0.5 m. Layer 4 lies below the interflow depth 0.45 m: it and layer 5 keep their ksat.
  auto t = ReadSoil(f, SoilBlock("k_recession = 0.5 0.8; MaxInterflowDepth = 0.45;"), 2);
  const std::vector<double>& k = t[1].ksat;
  EXPECT_DOUBLE_EQ(k[1], 1e-5 * std::pow(0.5, 0.05));
  EXPECT_DOUBLE_EQ(k[2], 1e-5 * std::pow(0.5, 0.15));
  EXPECT_DOUBLE_EQ(k[3], 1e-6 * std::pow(0.8, 0.1));
  EXPECT_EQ(k[4], 1e-6);
  EXPECT_EQ(k[5], 1e-6);
}

struct FailureCase {
  std::string text;
  int kind;
  int code;
  std::string console;
};

TEST(SoilTable, FailuresGiveTheirTextAndCode) {
  const std::string keys = "{ " + kBlockKeys;
  const FailureCase cases[] = {
      {"[soil_table]\n1\n1 loam method = Brooks { layers = 1; }\n", 2, 29,
       "soil table definition method unknown 1 loam method = Brooks { layers = 1; }\n\n"},
      // The first entry names the key (or the part of the entry) and the text that could not be read.
      {"[soil_table]\n1\n1 loam method = MultipleHorizons { layers = 2; ksat = 1e-5; }\n", 2, 29,
       "soil table code 1, \"theta_sat\": expected the item \"theta_sat = ...;\", found no such key\n"
       "Soil table code 1: some values could not be read\n{ layers = 2; ksat = 1e-5; }\n\n"},
      {"[soil_table]\n1\n3 loam MultipleHorizons layers = 2; }\n", 2, 29,
       "soil table code 3, its block: expected the \"{\" that opens the keys after the code and name, found none\n"
       "Soil table code 3: some values could not be read\n3 loam MultipleHorizons layers = 2; }\n\n"},
      {"[soil_table]\n1\n1 loam MultipleHorizons " + keys + " GrainSizeDist = 0 0.5 0.5 0 0 0 0; }\n", 2, 29,
       "Grainsize distribution: fraction of sand must be > 0 \nsoil type: 1\n" + keys +
           " GrainSizeDist = 0 0.5 0.5 0 0 0 0; }\n\n"
           "Soil table code 1: some values could not be read\n" +
           keys + " GrainSizeDist = 0 0.5 0.5 0 0 0 0; }\n\n"},
      {"[soil_table]\n1\n1 loam MultipleHorizons " + keys + " GrainSizeDist = 0.5 0.6 -0.1 0 0 0 0; }\n", 2, 29,
       "Grainsize distribution: all grain size fractions must be >= 0 (sand must be >0)\nsoil type: 1\n" + keys +
           " GrainSizeDist = 0.5 0.6 -0.1 0 0 0 0; }\n\n"
           "Soil table code 1: some values could not be read\n" +
           keys + " GrainSizeDist = 0.5 0.6 -0.1 0 0 0 0; }\n\n"},
      {"[soil_table]\n1\n1 loam MultipleHorizons " + keys + " GrainSizeDist = 0.5 0.3 0.3 0 0 0 0; }\n", 2, 29,
       "Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) must be 1.0\n soil type: 1\n" +
           keys + " GrainSizeDist = 0.5 0.3 0.3 0 0 0 0; }\n\n"
           "Soil table code 1: some values could not be read\n" +
           keys + " GrainSizeDist = 0.5 0.3 0.3 0 0 0 0; }\n\n"},
      {"[soil_table]\n1\n4 loam 25 35 1e-5 300 2 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n", 2, 30,
       "error reading soil parameters for soil type 4: only old method 1 (van-Genuchten Parameter) is supported "
       "in Tavrel newer than 6.4.\nUse the new soil type table format instead.\n"
       "soil table code 4: some values could not be read\n"
       "4 loam 25 35 1e-5 300 2 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n\n"},
      {"[soil_table]\n1\n4 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.08 1000 0.5\n", 2, 30,
       "\nerror soil type 4:\nthickness of single layers (here 0.08 m)\nhas to be at minimum twice as thick as the\n"
       "thickness of the top layer (here 0.05 m)\n"
       "soil table code 4: some values could not be read\n"
       "4 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.08 1000 0.5\n\n"},
      {"[soil_table]\n1\n4 loam 25 35 1e-5 300 1 0.45 x\n", 2, 30,
       "soil table code 4, theta_res (word 9 of the line): expected a finite number, found \"x\"\n"
       "soil table code 4: some values could not be read\n4 loam 25 35 1e-5 300 1 0.45 x\n\n"},
      {"[soil_table]\n2\n1 a 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n"
       "9 b 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 5 0.3 1000 0.5\n",
       2, 30,
       "the numbers of soil layers has to be equal for all soil types\n(here: soil type 9: 5 layers, but soil "
       "type 1: 4 layers)\n\n\n"},
      {"[soil_table]\n2\n3 a 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n"
       "3 b 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n",
       2, 30, "soil type 3 is given twice in [soil_table] (entries 1 and 2)!\n"},
      // A list holds a value per horizon or one for all: one short would give the last horizon the value of
      // the one above it, one too many belongs to no horizon.
      {SoilBlock("", "layers = 1 2 1; ksat = 1e-5; theta_sat = 0.4; theta_res = 0.05; alpha = 2; Par_n = 1.5; "
                     "thickness = 0.1 0.15;"),
       2, 30,
       "soil table code 1: \"thickness\" holds 2 values for 3 horizons (\"layers\" has one count per horizon): give "
       "one value per horizon, or a single value for all of them!\n"},
      {SoilBlock("Par_tau = 0.5 0.5 0.5;"), 2, 30,
       "soil table code 1: \"Par_tau\" holds 3 values for 2 horizons (\"layers\" has one count per horizon): give "
       "one value per horizon, or a single value for all of them!\n"},
      {"[landuse_table]\n0\n", 2, 17, "error in control file, [soil_table]; (EOF)not found!\n"},
      {"[soil_table]\n1\n1 loam MultipleHorizons {\nlayers = 1;\n", 2, 17,
       "error in control file, [soil_table]; \"}\" of soil type 1 not found!\n"},
      {"[soil_table]\n2\n1 a 25 35 1e-5 300\n", 1, 17, "error in control file, [soil_table]; soil type 2 not found!\n"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.UseControlFile(c.text);
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadSoilTable(f.model, c.kind); }), c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
  }
}

// Values no soil can have, in either format, end the run with code 29 and the value and its range; values
// that are no finite number cannot be read at all.
TEST(SoilTable, ValuesOutOfTheirRangeAreRefused) {
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const std::string line = "4 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n";
  const std::string old = "[soil_table]\n1\n" + line;
  auto unreadable = [](const std::string& keys) {
    return "Soil table code 1: some values could not be read\n{\n" + keys + "\n}\n\n";
  };
  struct Case {
    std::string text;
    int kind;
    int code;
    std::string console;  // the end of the console text
  };
  const Case cases[] = {
      {SoilBlock("", replace(kBlockKeys, "ksat = 1e-5 1e-6", "ksat = 1e-5 -1e-6")), 2, 29,
       "soil table code 1: ksat of layer 3: value -1e-06 out of range [0..inf)!\n"},
      {SoilBlock("", replace(kBlockKeys, "theta_res = 0.05 0.03", "theta_res = 0.5 0.03")), 2, 29,
       "soil table code 1: theta_res of layer 1: value 0.5 out of range [0..0.45]!\n"},
      {SoilBlock("", replace(kBlockKeys, "theta_sat = 0.45 0.40", "theta_sat = 0.45 1.5")), 2, 29,
       "soil table code 1: theta_sat of layer 3: value 1.5 out of range (0..1]!\n"},
      {SoilBlock("", replace(kBlockKeys, "thickness = 0.1 0.2", "thickness = 0.1 0")), 2, 29,
       "soil table code 1: thickness of layer 3: value 0 out of range (0..inf)!\n"},
      // 1 / alpha scales the suctions: a curve with alpha 0 has none that is finite.
      {SoilBlock("", replace(kBlockKeys, "alpha = 2.0 3.5", "alpha = 2.0 0")), 2, 29,
       "soil table code 1: alpha of layer 3: value 0 out of range (0..inf)!\n"},
      {SoilBlock("", replace(kBlockKeys, "Par_n = 1.4 1.8", "Par_n = 1.4 1")), 2, 29,
       "soil table code 1: Par_n of layer 3: value 1 out of range (1..inf)!\n"},
      {SoilBlock("Par_m = 0.5 0.4;", replace(kBlockKeys, "Par_n = 1.4 1.8", "Par_n = 1.4 0.9")), 2, 0, ""},
      {SoilBlock("Par_m = 0.5 -0.4;"), 2, 29,
       "soil table code 1: Par_m of layer 3: value -0.4 out of range (0..inf)!\n"},
      {SoilBlock("k_recession = 0.5 -0.8;"), 2, 29,
       "soil table code 1: k_recession of layer 3: value -0.8 out of range (0..inf)!\n"},
      {SoilBlock("ThicknessScaling = 0;"), 2, 29,
       "soil table code 1: ThicknessScaling: value 0 out of range (0..inf)!\n"},
      {SoilBlock("MacroCapacity = -5;"), 2, 29, "soil table code 1: MacroCapacity: value -5 out of range [0..inf)!\n"},
      {SoilBlock("FCap = 40;"), 2, 29, "soil table code 1: mSB: value 35 out of range [40..100]!\n"},
      {SoilBlock("Par_tau = -1;"), 2, 0, ""},          // a negative tortuosity exponent is a soil's
      {SoilBlock("DryDensity = -1 1500;"), 2, 0, ""},  // negative: not given
      {SoilBlock("ksat = nan;"), 2, 29, unreadable(kBlockKeys + "\nksat = nan;")},  // the last "ksat" is the list
      {SoilBlock("MacroDepth = 1e999;"), 2, 29, unreadable(kBlockKeys + "\nMacroDepth = 1e999;")},
      {replace(old, "1e-5", "-1e-5"), 2, 29, "soil table code 4: ksat_topmodel: value -1e-05 out of range [0..inf)!\n"},
      {replace(old, "0.45 0.05", "0.45 0.46"), 2, 29,
       "soil table code 4: theta_res of layer 1: value 0.46 out of range [0..0.45]!\n"},
      {replace(old, "1000 0.5", "1000 -0.5"), 2, 29,
       "soil table code 4: k reduction: value -0.5 out of range (0..inf)!\n"},
      {replace(old, "25 35", "25 15"), 1, 29, "soil table code 4: mSB: value 15 out of range [25..100]!\n"},
      {replace(old, "1000 0.5", "nan 0.5"), 2, 30,
       "soil table code 4: some values could not be read\n" + replace(line, "1000 0.5", "nan 0.5") + "\n"},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.UseControlFile(c.text);
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadSoilTable(f.model, c.kind); }), c.code) << c.text;
    const std::string console = f.TakeConsole();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.console.size())), c.console) << c.text;
  }
}

// ---------------------------------------------------------------- hydraulic tables

class SoilHydraulics : public ::testing::Test {
protected:
 void SetUp() override { table = ReadSoil(f, SoilBlock(""), 2); }
 ModelFixture f;
 std::unique_ptr<SoilTableEntry[]> table;
 // Layers 1 and 4 lie in different horizons with their own parameters.
 struct Layer {
   int index;
   double ts, tr, alpha, n;
  };
  const Layer layers[2] = {{1, 0.45, 0.05, 2.0, 1.4}, {4, 0.40, 0.03, 3.5, 1.8}};
};

TEST_F(SoilHydraulics, NodesEqualTheClosedForm) {
  SoilTableEntry& e = table[1];
  for (const Layer& l : layers) {
    const RetentionTable& t = e.retention[size_t(l.index)];
    for (int i = 1; i <= 29; ++i) {
      const double se = Se(kScale[i], l.alpha, l.n);
      const double theta = l.tr + (l.ts - l.tr) * se;
      EXPECT_EQ(t.suction[i], kScale[i]);
      EXPECT_NEAR(t.thetaAtSuction[i], theta, 1e-14) << i;
      EXPECT_NEAR(t.relK[i], Mualem(se, l.n, 0.5), 1e-14) << i;
      // The lookups return the node values at the nodes.
      EXPECT_NEAR(e.SuctionFromTheta(l.index, theta), i == 1 ? 0.0 : kScale[i], 1e-12) << i;
      if (i >= 4) {
        EXPECT_NEAR(e.ThetaFromSuction(l.index, kScale[i]), theta, 1e-14) << i;
      }
      EXPECT_NEAR(e.RelativeConductivity(l.index, theta, l.ts), i == 1 ? 1.0 : Mualem(se, l.n, 0.5), 1e-14) << i;
    }
    EXPECT_EQ(t.thetaAtSuction[0], l.ts);
    EXPECT_EQ(t.thetaAtSuction[30], l.tr);  // the dry end: residual water, no conductivity
    EXPECT_EQ(t.relK[30], 0.0);
    EXPECT_EQ(t.relK[1], 1.0);
  }
  // Index 0 holds the tables of layer 1.
  EXPECT_EQ(e.retention[0].thetaAtSuction[10], e.retention[1].thetaAtSuction[10]);
}

TEST_F(SoilHydraulics, InterpolationBetweenNodesAndEnds) {
  SoilTableEntry& e = table[1];
  const RetentionTable& t = e.retention[1];
  const double* T = t.thetaAtSuction;
  EXPECT_DOUBLE_EQ(e.SuctionFromTheta(1, (T[21] + T[22]) / 2), (2.6 + 3.45) / 2);
  EXPECT_EQ(e.SuctionFromTheta(1, 0.45), 0.0);
  EXPECT_EQ(e.SuctionFromTheta(1, 0.05), 150.0);
  EXPECT_EQ(e.SuctionFromTheta(1, 0.01), 150.0);
  EXPECT_DOUBLE_EQ(e.ThetaFromSuction(1, (6.9 + 20) / 2), (T[23] + T[24]) / 2);
  EXPECT_DOUBLE_EQ(e.ThetaFromSuction(1, 0.003), T[4] + (T[5] - T[4]) / 3);
  // The first points are too close to interpolate: 0.0004 gives theta_sat, 0.0007 the value at 0.0005.
  EXPECT_EQ(e.ThetaFromSuction(1, 0.0004), 0.45);
  EXPECT_EQ(e.ThetaFromSuction(1, 0.0007), T[2]);
  EXPECT_EQ(e.ThetaFromSuction(1, -1), 0.45);
  EXPECT_EQ(e.ThetaFromSuction(1, 150), 0.05);
  EXPECT_EQ(e.ThetaFromSuction(1, 1000), 0.05);
  const double* K = t.relK;
  EXPECT_DOUBLE_EQ(e.RelativeConductivity(1, 0.45, (T[10] + T[11]) / 2), (K[10] + K[11]) / 2);
  EXPECT_EQ(e.RelativeConductivity(1, 0.45, 0.04), 0.0);
  EXPECT_EQ(e.RelativeConductivity(1, 0.45, 0.05), 0.0);
  EXPECT_EQ(e.RelativeConductivity(1, 0.50, 0.45), 1.0);
}

// Every layer of an ordinary soil is falling, its slope the steepest of the suction curve between two
// points; a layer whose water content cannot change (theta_sat = theta_res) is not, and neither is its
// soil type. On falling tables the look-ups without branches give the bits
// of the plain ones for water contents at, next to and between the points, beyond both ends and NaN,
// whatever interval they are told to try first.
TEST_F(SoilHydraulics, FallingTablesAndTheirLookups) {
  SoilTableEntry& e = table[1];
  EXPECT_TRUE(e.fallingCurves);
  for (int l = 0; l <= e.layerCount; ++l) {
    const RetentionTable& t = e.retention[size_t(l)];
    ASSERT_TRUE(t.falling) << l;
    const double* T = t.thetaAtSuction;
    double steepest = 0;
    for (int i = 1; i < 30; ++i) steepest = std::max(steepest, (t.suction[i + 1] - t.suction[i]) / (T[i] - T[i + 1]));
    EXPECT_EQ(t.suctionSlope, steepest) << l;
  }
  for (const std::string& flat : {std::string("theta_res = 0.05 0.40;")}) {
    std::string keys = kBlockKeys;
    const std::string key = flat.substr(0, flat.find('='));
    const size_t at = keys.find(key);
    keys.replace(at, keys.find(';', at) + 1 - at, flat);
    ModelFixture g;
    const auto other = ReadSoil(g, SoilBlock("", keys), 2);
    EXPECT_FALSE(other[1].fallingCurves) << flat;
    EXPECT_TRUE(other[1].retention[1].falling) << flat;
    EXPECT_FALSE(other[1].retention[3].falling) << flat;
  }

  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  for (const Layer& l : layers) {
    const double* T = e.retention[size_t(l.index)].thetaAtSuction;
    std::vector<double> contents = {l.tr - 0.01, l.ts + 0.01, std::nan(""), -0.0, 1.0};
    for (int i = 1; i <= 30; ++i) {
      contents.push_back(T[i]);
      contents.push_back(std::nextafter(T[i], 0.0));
      contents.push_back(std::nextafter(T[i], 1.0));
      if (i < 30) contents.push_back((T[i] + T[i + 1]) / 2);
    }
    // Every guess: the bracketing interval itself, its neighbours on either side and those farther away.
    for (const double theta : contents) {
      for (int guess = 0; guess <= 29; ++guess) {
        int interval = guess;
        const double plain = e.SuctionFromTheta(l.index, theta);
        ASSERT_EQ(bits(e.SuctionFromThetaNear(l.index, theta, interval)), bits(plain)) << theta << " " << guess;
        if (theta > T[30] && theta < T[1]) {
          ASSERT_TRUE(T[interval] > theta && theta >= T[interval + 1]) << theta;
        }
      }
      for (const double other : {theta, l.ts, l.tr, (l.ts + l.tr) / 2})
        for (int guess = 0; guess <= 29; ++guess) {
          int interval = guess;
          ASSERT_EQ(bits(e.RelativeConductivityNear(l.index, theta, other, interval)),
                    bits(e.RelativeConductivity(l.index, theta, other))) << theta << " " << other << " " << guess;
        }
    }
  }
}

TEST_F(SoilHydraulics, FreezingTables) {
  SoilTableEntry& e = table[1];
  const int R = e.resolution;
  const double L = e.satLowerLimit;
  for (double x : {1.0, 2.5}) {
    for (const Layer& l : layers) {
      e.BuildSuctionTables(l.index, x);
      const double* sat = e.SatRow(l.index);
      const double* cap = e.CapRow(l.index);
      const double* sh = e.ShiftRow(l.index);
      const double m = 1 - 1 / l.n;
      int peak = 0;
      for (int i = 1; i <= R; ++i) {
        const double u = std::fabs(x * i * L / R) * l.alpha;
        EXPECT_NEAR(sat[i], std::pow(1 + std::pow(u, l.n), -m), 1e-14);
        EXPECT_NEAR(cap[i], m * l.n * l.alpha * x * std::pow(u, l.n - 1) * std::pow(1 + std::pow(u, l.n), -1 - m),
                    1e-12);
        if (cap[i] > cap[peak]) peak = i;
      }
      // The capacity peaks at the inflection of the retention curve, u^n = m: the node found is one of
      // the two grid nodes around it.
      const double inflection = -std::pow(m, 1 / l.n) / (l.alpha * x);
      EXPECT_LT(std::fabs(peak * L / R - inflection), std::fabs(L / R)) << x << " " << l.index;

      // The shift table against a plain search over the whole capacity table for every level.
      const double hp = peak * L / R, cmax = cap[peak];
      for (int j = 0; j <= R; ++j) {
        const double c = double(j) / R * cmax;
        double tj = L;
        if (!(cap[R] >= c)) {
          int k = R - 1;
          while (k >= 1 && !(cap[k] >= c)) --k;
          if (k < 1) k = 0;
          const double w = (c - cap[k + 1]) / (cap[k] - cap[k + 1]);
          tj = w * k * L / R + (1 - w) * (k + 1) * L / R;
        }
        double expected = tj - 1.15 * hp;
        if (tj >= hp)
          expected = 0;
        else if (1.2999999999999998 * hp <= tj)
          expected = tj - ((tj - hp) * 0.1499999999999999 / (hp * 0.2999999999999998) + 1) * hp;
        ASSERT_EQ(sh[j], expected) << j;
      }
      EXPECT_EQ(sh[R], 0.0);  // at the full peak capacity the head is the peak's: no shift
      EXPECT_DOUBLE_EQ(sh[0], L - 1.15 * hp);
    }
  }
}

TEST_F(SoilHydraulics, SaturationFromSuction) {
  SoilTableEntry& e = table[1];
  for (int l = 1; l <= e.layerCount; ++l) e.BuildSuctionTables(l, 1.0);
  // Offset 2: layer i of the entry is element 2 + i of the caller's arrays.
  const int o = 2;
  double sat[8], cap[8];
  std::fill(sat, sat + 8, 7.0);
  std::fill(cap, cap + 8, 7.0);
  const double heads[8] = {0, 0, 0, 0.1, -10.0, -11.0, -0.5, -0.5};
  const double theta[8] = {0, 0, 0, 0.3, 0.45, 0.40, 0.20, 0.40};
  e.SaturationFromSuction(o, sat, cap, nullptr, theta, 1.0);
  EXPECT_EQ(sat[3], 7.0);  // no heads: untouched
  e.SaturationFromSuction(o, sat, cap, heads, theta, 1.0);
  EXPECT_EQ(sat[2], 7.0);
  EXPECT_EQ(sat[3], 1.0);  // saturated
  EXPECT_EQ(cap[3], 0.0);
  // At the lower limit of the tables their last node; below it the van Genuchten curve they hold (layers 2
  // and 3 at theta_sat, so unshifted): the curve goes on where the tables end. (Read as 0 there, the liquid
  // share of a soil cooled through -10 degrees C jumped from a third of its water to none.)
  EXPECT_DOUBLE_EQ(sat[4], e.SatRow(2)[e.resolution]);
  EXPECT_DOUBLE_EQ(cap[4], e.CapRow(2)[e.resolution]);
  const double m3 = 1 - 1 / 1.8, u = 3.5 * 11;
  EXPECT_NEAR(sat[5], std::pow(1 + std::pow(u, 1.8), -m3), 1e-14);
  EXPECT_NEAR(cap[5], m3 * 1.8 * 3.5 * std::pow(u, 0.8) * std::pow(1 + std::pow(u, 1.8), -1 - m3), 1e-14);
  // Below saturation too (shifted): no jump across the limit, and the inverse finds heads beyond it.
  for (int l : {1, 4})
    for (double th : {0.15, 0.3}) {
      double c1 = 0, c2 = 0;
      const double wetSide = e.SaturationAtHead(l, -10 + 1e-9, th, c1);
      const double drySide = e.SaturationAtHead(l, -10 - 1e-9, th, c2);
      EXPECT_NEAR(wetSide, drySide, 1e-8) << l << " " << th;
      EXPECT_GT(drySide, 0.0);
      EXPECT_NEAR(c1, c2, 1e-6 * c1);
      const double v = 0.5 * drySide;
      const double h = e.HeadOfSaturation(l, v, th);
      EXPECT_LT(h, -10.0);
      EXPECT_NEAR(e.SaturationAtHead(l, h, th, c1), v, 1e-9);
    }
  // Layer 5 at theta_sat: the shift is that of the full table end, 0, and the head -0.5 m is node 50.
  EXPECT_EQ(e.ShiftRow(5)[e.resolution], 0.0);
  EXPECT_DOUBLE_EQ(sat[7], e.SatRow(5)[50]);
  EXPECT_DOUBLE_EQ(cap[7], e.CapRow(5)[50]);
  // Layer 4 below saturation: shifted towards the wet side, so wetter than the unshifted table says.
  EXPECT_GT(sat[6], e.SatRow(4)[50]);
}

TEST_F(SoilHydraulics, LayerHeatCapacity) {
  SoilTableEntry& e = table[1];
  for (int i = 0; i <= e.layerCount; ++i) {
    e.DryHeatCapacity[size_t(i)] = 800 + i;
    e.DryDensity[size_t(i)] = 1000 + i;
  }
  const int o = 1;
  const double temps[7] = {99, 99, -10, -20, -30, 5, 0};
  const double f[7] = {0, 0.5, 0.5, 0, 1, 0.2, 0};
  const double add[7] = {0, 1, 2, 3, 4, 5, 0};
  const double theta[7] = {0, 0.3, 0.3, 0.2, 0.1, 0.4, 0};
  double result[7] = {};
  const double a = 1000, b = 4.2, c = 4.2, d = 2.1;
  e.LayerHeatCapacity(o, temps, result, f, add, a, b, c, d, theta);
  const double g[6] = {0, (c + d) / 2, d, d, c, c};
  for (int i = 1; i <= 5; ++i)
    EXPECT_DOUBLE_EQ(result[o + i], theta[o + i] * a * (f[o + i] * b + (1 - f[o + i]) * g[i]) +
                                        (800.0 + i) * (1000.0 + i) + add[o + i])
        << i;
}
