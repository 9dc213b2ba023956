/*
 * Checks the reading of the multilayer land-use table and the steps that build on it.
 * CheckLanduseCodes replaces the codes in the land-use grid, and the layer codes of multilayer
 * entries, by positions in their tables. MakeLayerLanduseGrids then uses these positions to write
 * one land-use grid per layer, so it needs a grid and entries that are already renumbered. The
 * tests follow this order, and compare grids, registry entries and console text after each step.
 */
#include <gtest/gtest.h>

#include "tables/codecheck.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "tablestest.h"

using testutil::Cells;
using testutil::GridWorld;
using testutil::kRule;
using testutil::ModelFixture;
using testutil::X;

namespace {

// Builds a table in the layout the check expects: element 0 carries the number of entries and code
// k of the list sits at position k + 1. That position is what later replaces the code.
std::unique_ptr<LanduseTableEntry[]> LanduseCodes(const std::vector<int32_t>& codes) {
  std::unique_ptr<LanduseTableEntry[]> t(new LanduseTableEntry[codes.size() + 1]);
  t[0].SetCode(int32_t(codes.size()));
  for (size_t k = 0; k < codes.size(); ++k) t[k + 1].SetCode(codes[k]);
  return t;
}

// Takes over the array returned by the reader. The result is null if the control file has no such
// section.
std::unique_ptr<MultilayerLanduseEntry[]> ReadMultilayer(ModelFixture& f, const std::string& text) {
  f.UseControlFile(text);
  return std::unique_ptr<MultilayerLanduseEntry[]>(ReadMultilayerLanduseTable(f.model));
}

}  // namespace

// ---------------------------------------------------------------- multilayer table

// A key no reader of the entry takes is said once in a WARNING, with or without the entry's "{", and the
// value it would have set stays the default.
TEST(MultilayerTable, KeysNoReaderTakesAreSaid) {
  // Both forms misspell LAI_scale, and do so twice. Just one warning may come of it, and the value
  // must stay at its default of 10.
  for (const char* entry : {"100 forest Landuse_Layers = 12; LAI_scal = 6; LAI_scal = 7; }\n",
                            "100 forest { Landuse_Layers = 12;\n LAI_scal = 6; LAI_scal = 7; }\n"}) {
    ModelFixture f;
    auto t = ReadMultilayer(f, std::string("[multilayer_landuse]\n1\n") + entry);
    ASSERT_TRUE(t);
    EXPECT_EQ(t[1].LAI_scale, 10) << entry;
    EXPECT_EQ(f.TakeConsole(),
              "WARNING: multilayer land use 100 (forest) of [multilayer_landuse]: no reader takes the key "
              "\"LAI_scal\" (the keys read there: Landuse_Layers, k_extinct, LAI_scale); its item is passed over\n")
        << entry;
  }
}

TEST(MultilayerTable, ReadsEntries) {
  ModelFixture f;
  // An entry ends at its "}", not at the line end: the first one goes on over a second line.
  auto t = ReadMultilayer(f,
                          "[multilayer_landuse]\n3\n"
                          "100 forest Landuse_Layers = 12, 30; k_extinct = 0.5;\nLAI_scale = 6; }\n"
                          "200 meadow Landuse_Layers = 30,-9999; }\n"
                          "300 odd Landuse_Layers = x, 7 ,12; }\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t[0].code, 3);
  EXPECT_EQ(t[1].code, 100);
  EXPECT_EQ(t[1].codeAsRead, 100);
  EXPECT_EQ(t[1].name, "forest");
  EXPECT_EQ(t[1].layerCount, 2);
  // Element 0 of the layer codes is the number of layers, so layer k is at index k.
  EXPECT_EQ(t[1].layerCodes, (std::vector<int32_t>{2, 12, 30}));
  // The codes as read are kept in a second list, since the code check later overwrites layerCodes.
  EXPECT_EQ(t[1].layerCodesAsRead, t[1].layerCodes);
  EXPECT_EQ(t[1].k_extinct, 0.5);
  EXPECT_EQ(t[1].LAI_scale, 6);
  // -9999 stands for a layer without land use. It still counts as a layer, which lets entries with
  // fewer land uses reach the common number of layers.
  EXPECT_EQ(t[2].layerCodes, (std::vector<int32_t>{2, 30, -9999}));
  // Neither key is given for this entry, so 0.3 and 10 are the defaults.
  EXPECT_EQ(t[2].k_extinct, 0.3);
  EXPECT_EQ(t[2].LAI_scale, 10.0);
  EXPECT_EQ(t[3].layerCodes, (std::vector<int32_t>{2, 7, 12}));  // a piece that is no integer is skipped
  t[3].Release();
  EXPECT_TRUE(t[3].layerCodes.empty());

  // Codes separated by a blank count as one.
  ModelFixture g;
  auto u = ReadMultilayer(g, "[multilayer_landuse]\n1\n100 forest Landuse_Layers = 12 30; }\n");
  // Only a comma separates codes. From "12 30" the 12 is taken and the rest is dropped without a
  // message, leaving one layer.
  EXPECT_EQ(u[1].layerCodes, (std::vector<int32_t>{1, 12}));

  ModelFixture h;
  // The section is optional: without it there is no table and no message.
  EXPECT_FALSE(ReadMultilayer(h, "[landuse_table]\n0\n"));
  EXPECT_EQ(h.TakeConsole(), "");
}

TEST(MultilayerTable, FailuresGiveTheirTextAndCode) {
  struct Case {
    std::string entries;
    int code;
    std::string console;
  };
  // Besides bad values these cover rules of the whole table and of the entry form: equal layer
  // counts, with the first entry as the measure (111), a missing Landuse_Layers (112) and an entry
  // without its "}" (17).
  const Case cases[] = {
      {"2\n100 forest Landuse_Layers = 12, 30; }\n200 meadow Landuse_Layers = 30; }\n", 111,
       "\nThe numbers of landuse layers has to be equal for all multilayer-landuse types\n(here: multilayer-landuse "
       "type 200: 1 layers, but multilayer-landuse type 100: 2 layers)\n\n\n"},
      {"1\n100 forest Layers = 12, 30; }\n", 112,
       "multiple landuse table: parameter Landuse_Layers not found 100 forest Layers = 12, 30; }\n\n"},
      {"1\n100 forest Landuse_Layers 12, 30 }\n", 110,
       "multilayer_landuse_table code 100: some parameters could not be read\n100 forest Landuse_Layers 12, 30 }\n\n"},
      {"1\n100 forest Landuse_Layers = x; }\n", 110,
       "multilayer_landuse_table code 100: some parameters could not be read\n100 forest Landuse_Layers = x; }\n\n"},
      {"1\n100 forest Landuse_Layers = 12; k_extinct = nan; }\n", 110,
       "multilayer_landuse_table code 100: some parameters could not be read\n"
       "100 forest Landuse_Layers = 12; k_extinct = nan; }\n\n"},
      {"1\n100 forest Landuse_Layers = 12; k_extinct = -0.5; }\n", 110,
       "multilayer_landuse_table code 100: k_extinct: value -0.5 out of range [0..inf)!\n"},
      {"1\n100 forest Landuse_Layers = 12; LAI_scale = -6; }\n", 110,
       "multilayer_landuse_table code 100: LAI_scale: value -6 out of range [0..inf)!\n"},
      {"1\n100 forest Landuse_Layers = 12,\n", 17,
       "error in control file, [multilayer_landuse]; \"}\" of multilayer land use 1 not found!\n"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.UseControlFile("[multilayer_landuse]\n" + c.entries);
    // On failure the delete is not reached; it is there so that a table returned against
    // expectation is freed.
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadMultilayerLanduseTable(f.model); }), c.code) << c.entries;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.entries;
  }
}

// ---------------------------------------------------------------- land-use code check

TEST(LanduseCodeCheck, CodesBecomePositions) {
  // Cells marked X lie outside the model area.
  GridWorld w({{1, 1, 1}, {1, 1, X}});
  // 99 outside the model area passes and keeps its value; 10 outside is replaced like the others.
  double** lu = w.Register(2, "lu.asc", "landuse", {{10, 20, 30}, {12, 30, 99}});
  // The positions follow the order of the table and not the size of the codes, so 12 becomes 4.
  auto table = LanduseCodes({10, 20, 30, 12});
  std::vector<double**> layers;
  CheckLanduseCodes(w.model, 2, table.get(), nullptr, layers);
  EXPECT_EQ(w.Values(lu), (Cells{{1, 2, 3}, {4, 3, 99}}));
  // Without a multilayer table the list holds the land-use grid itself and nothing else.
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0], lu);
  EXPECT_EQ(w.TakeConsole(),
            "1.: checking codes in land use grid\n2.:replacing codes in land use grid lu.asc\n"
            "10 replaced by 1 ...\n20 replaced by 2 ...\n30 replaced by 3 ...\n12 replaced by 4 ...\n");

  GridWorld v({{1, 1, 1}});
  // Old and new values overlap here. Replacing one code after the other in place would turn 2 into
  // 1 and then every 1 into 2, leaving 2, 2, 2 instead of 1, 2, 1.
  double** swapped = v.Register(2, "lu.asc", "landuse", {{2, 1, 2}});
  auto table21 = LanduseCodes({2, 1});
  CheckLanduseCodes(v.model, 2, table21.get(), nullptr, layers);
  EXPECT_EQ(v.Values(swapped), (Cells{{1, 2, 1}}));

  GridWorld u({{1}});
  u.Register(2, "lu.asc", "landuse", {{1}});
  auto table123 = LanduseCodes({1, 2, 3});
  // Index 0 means that there is no land-use grid, so the call returns without any output, although
  // one is registered at 2.
  CheckLanduseCodes(u.model, 0, table123.get(), nullptr, layers);  // no land-use grid
  EXPECT_EQ(u.TakeConsole(), "");
  CheckLanduseCodes(u.model, 2, table123.get(), nullptr, layers);
  // Code 1 is already at position 1, so no line about a replacement appears.
  EXPECT_EQ(u.TakeConsole(), "1.: checking codes in land use grid\n2.:replacing codes in land use grid lu.asc\n");
}

TEST(LanduseCodeCheck, UnknownCodes) {
  std::vector<double**> layers;
  {
    GridWorld w({{1, 1}});
    w.Register(2, "lu.asc", "landuse", {{10, 11}});
    auto table = LanduseCodes({10});
    EXPECT_EQ(w.CodeOf([&] { CheckLanduseCodes(w.model, 2, table.get(), nullptr, layers); }), 31);
    // The line starting with "2.:" is missing from the expected text: an unknown code ends the run
    // before any replacement begins.
    EXPECT_EQ(w.TakeConsole(), "1.: checking codes in land use grid\n\n" + kRule +
                                   "\nland use 11 in grid lu.asc (landuse)\nis not present in the land use table in "
                                   "the control file \n" +
                                   kRule + "\n\n\n");
  }
  {
    // A code with a fraction is none of the table's.
    GridWorld w({{1, 1}});
    // If the cell were cut to an integer before the search, 10.5 would pass as 10.
    w.Register(2, "lu.asc", "landuse", {{10, 10.5}});
    auto table = LanduseCodes({10});
    EXPECT_EQ(w.CodeOf([&] { CheckLanduseCodes(w.model, 2, table.get(), nullptr, layers); }), 31);
    EXPECT_NE(w.TakeConsole().find("\nland use 10.5 in grid lu.asc (landuse)\n"), std::string::npos);
  }
  struct Case {
    std::string multilayer;
    int code;
    std::string message;
  };
  // With a multilayer table the grid code is looked up there (311 if absent), and the layer codes
  // are looked up in the land-use table (312). The last case has only known codes but starts with
  // -9999, which is refused for the first layer.
  const Case cases[] = {
      {"100 a Landuse_Layers = 10; }\n", 311,
       "\n" + kRule + "\nland use 200 in grid lu.asc (landuse)\nis not present in the multilayer-landuse-table in the "
                      "control file \n" +
           kRule + "\n\n\n"},
      {"200 a Landuse_Layers = 10, 7; }\n", 312,
       "\n" + kRule + "\nError: not all layer codes from landuse 200 from MultiLayer_Landuse-Table\nare present in "
                      "the landuse-table in the control file: Here, code 7 is missing.\n" +
           kRule + "\n\n\n"},
      {"200 a Landuse_Layers = -9999, 10; }\n", 312,
       "\n\n" + kRule + "\nError: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid entry (not "
                        "9999 or larger):\nHere, line 1 contains -9999 as first layer code.\n" +
           kRule + "\n\n\n"},
  };
  for (const auto& c : cases) {
    GridWorld w({{1}});
    auto ml = ReadMultilayer(w, "[multilayer_landuse]\n1\n" + c.multilayer);
    w.Register(2, "lu.asc", "landuse", {{200}});
    auto table = LanduseCodes({10});
    // Drops whatever has been written so far, so that the text below comes from the check alone.
    w.TakeConsole();
    EXPECT_EQ(w.CodeOf([&] { CheckLanduseCodes(w.model, 2, table.get(), ml.get(), layers); }), c.code);
    const std::string console = w.TakeConsole();
    // Compares only the end of the output, as progress lines may come before the message. The
    // minimum keeps the start position from wrapping below zero when the output is shorter than
    // the message.
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.message.size())), c.message);
  }
}

TEST(LanduseCodeCheck, MultilayerCodesAndLayerGrids) {
  GridWorld w({{1, 1, X}, {1, 1, 1}});
  // Land uses 30 and 12 sit at positions 1 and 2: layer codes are renumbered by their values as read.
  auto ml = ReadMultilayer(w,
                           "[multilayer_landuse]\n2\n"
                           "100 forest Landuse_Layers = 12, 30; }\n"
                           "200 meadow Landuse_Layers = 30, -9999; }\n");
  double** lu = w.Register(2, "lu.asc", "landuse", {{200, 100, 100}, {100, 200, 200}});
  // Only the layer grids below take notice of the regions; the replacement of codes covers all
  // cells.
  double** regions = w.NewGrid({{0, 0, 0}, {0, 0, 1}});  // the last cell belongs to another process
  w.model.mpiRegions = regions;
  auto table = LanduseCodes({30, 12});
  std::vector<double**> layers;
  w.TakeConsole();
  CheckLanduseCodes(w.model, 2, table.get(), ml.get(), layers);
  // The cell outside the model area and the one of the other process are renumbered too.
  EXPECT_EQ(w.Values(lu), (Cells{{2, 1, 1}, {1, 2, 2}}));
  // Code 12 is at position 2 and code 30 at position 1, so 12, 30 becomes 2, 1. The leading 2 is
  // the layer count and must not be renumbered.
  EXPECT_EQ(ml[1].layerCodes, (std::vector<int32_t>{2, 2, 1}));
  EXPECT_EQ(ml[2].layerCodes, (std::vector<int32_t>{2, 1, -9999}));
  EXPECT_EQ(ml[1].layerCodesAsRead, (std::vector<int32_t>{2, 12, 30}));
  // The messages go by land use and not by entry: first 30 in both multilayer entries, then 12.
  EXPECT_EQ(w.TakeConsole(),
            "1.: checking codes in land use grid\n2.:replacing codes in land use grid lu.asc\n"
            "100 replaced by 1 ...\n200 replaced by 2 ...\n"
            "Code replacement in MultiLayer-Landuse 1: changed Layer-Code #2 from 30 to 1\n"
            "Code replacement in MultiLayer-Landuse 2: changed Layer-Code #1 from 30 to 1\n"
            "Code replacement in MultiLayer-Landuse 1: changed Layer-Code #1 from 12 to 2\n");

  // Counts up by one for each new grid, here from 4 to 6.
  int32_t standardGrids = 4;
  const std::vector<double**> grids = MakeLayerLanduseGrids(w.model, ml.get(), standardGrids);
  // Element 0 is the grid registered above, so only the new grids from index 1 on are handed to
  // the fixture.
  for (size_t k = 1; k < grids.size(); ++k) w.Own(grids[k]);
  ASSERT_EQ(grids.size(), 3u);
  EXPECT_EQ(grids[0], lu);
  EXPECT_EQ(standardGrids, 6);
  EXPECT_EQ(w.registry[3].gridName, "landuse1");
  EXPECT_EQ(w.registry[3].fileName, "landuse1");
  EXPECT_EQ(w.registry[3].grid, grids[1]);
  EXPECT_EQ(w.registry[3].unitsDigit, 0);
  EXPECT_EQ(w.registry[4].gridName, "landuse2");
  // The first cell holds 2, so layer 1 takes the first layer code of entry 2, which is 1. Cells
  // outside the area or of another process stay X.
  EXPECT_EQ(w.Values(grids[1]), (Cells{{1, 2, X}, {2, 1, X}}));
  // The -9999 of entry 2 is written to its cells as it stands.
  EXPECT_EQ(w.Values(grids[2]), (Cells{{-9999, 1, X}, {1, -9999, X}}));
}

TEST(LanduseCodeCheck, SwappedLayerCodesAreReplacedOnce) {
  GridWorld w({{1}});
  auto ml = ReadMultilayer(w, "[multilayer_landuse]\n1\n5 mix Landuse_Layers = 1, 2; }\n");
  w.Register(2, "lu.asc", "landuse", {{5}});
  auto table = LanduseCodes({2, 1});
  std::vector<double**> layers;
  CheckLanduseCodes(w.model, 2, table.get(), ml.get(), layers);
  // Each code is matched by its value as read. Matching the changed values would turn 1, 2 first
  // into 1, 1 and then into 2, 2.
  EXPECT_EQ(ml[1].layerCodes, (std::vector<int32_t>{2, 2, 1}));
}

TEST(LayerLanduseGrids, ThreeLayersInTheFirstFreeEntriesAndAFullRegistry) {
  GridWorld w({{1, X}});
  // The grid below already holds position 1, so the layer grids can be made without running the
  // code check.
  auto ml = ReadMultilayer(w, "[multilayer_landuse]\n1\n1 mix Landuse_Layers = 3, 2, 1; }\n");
  w.Register(2, "lu.asc", "landuse", {{1, 1}});
  w.Register(4, "other.asc", "other", {{0, 0}});  // index 3 is free
  int32_t standardGrids = 0;
  const std::vector<double**> grids = MakeLayerLanduseGrids(w.model, ml.get(), standardGrids);
  for (size_t k = 1; k < grids.size(); ++k) w.Own(grids[k]);
  EXPECT_EQ(standardGrids, 3);
  EXPECT_EQ(w.registry[3].gridName, "landuse1");
  // Index 4 is taken by the other grid, so the search passes over it and the layers land at 3, 5
  // and 6.
  EXPECT_EQ(w.registry[5].gridName, "landuse2");
  EXPECT_EQ(w.registry[6].gridName, "landuse3");
  EXPECT_EQ(w.Values(grids[3]), (Cells{{1, X}}));

  GridWorld v({{1}});
  double** g = v.Register(2, "lu.asc", "landuse", {{1}});
  // Fills the registry by entering the same grid again and again, so no further grids have to be
  // made.
  for (int i = 3; i < kRegistryFull; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "g%d", i);
    v.model.RegisterGrid(i, "x.asc", g, nullptr, 1, RegistryGridName{name}, 0, 1, 1);
  }
  EXPECT_EQ(v.CodeOf([&] { MakeLayerLanduseGrids(v.model, ml.get(), standardGrids); }), 12);
  EXPECT_EQ(v.TakeConsole(), "no free grid found in memory (at position 1000)\n\n");

  // Without a land-use grid the list holds only a null element 0.
  GridWorld u({{1}});
  const std::vector<double**> none = MakeLayerLanduseGrids(u.model, ml.get(), standardGrids);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], nullptr);
}
