/*
 * Exercises the superposition of input grids into new grids, where each cell is the sum of input
 * values times the input's weight in a region times the cell's transition weight for that region.
 * The fixture registers the grids, and a test changes cells, writes a control section and builds
 * the module from it, so parsing and checking happen in the constructor. RunStep then fills the
 * result grids, which the tests read directly, through the registry or as a statistics row. Grids
 * and control text have to be in place before Build, while cell values may still change between
 * steps. Refused sections are observed as a thrown code plus text on the console.
 */
#include "meteo/superpos.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "basinfixture.h"
#include "framework/diaglog.h"
#include "testutil.h"

namespace {

// A basin of rows x cols cells of zone 1 (the last cell outside), two input grids A and B, three region
// layers and the process-region grid; region codes 3 and 7 are regions 1 and 2.
struct SuperFixture : testutil::BasinFixture {
  // Rows and columns count from 1, so the last cell is [nrows][ncols].
  double **zones, **rel, **A, **B, **mpi;
  // Indexed by layer 1 to 3; element 0 stays null.
  double **codes[4] = {}, **weights[4] = {};
  // Indexed by region code and giving the region's position: regionMap[3] is 1, regionMap[7] is 2,
  // and 0 marks a code that is no region. It needs 8 elements because the highest code is 7.
  std::vector<int32_t> regionMap = {0, 0, 0, 1, 0, 0, 0, 2};
  // Two regions, highest code 7. The map pointer is filled in at the end of the constructor.
  RegionRanking ranking{2, 7, nullptr};

  explicit SuperFixture(int r = 3, int c = 4) : BasinFixture(r, c, 100, {{0, 0, 0, 1, 0}, {0, 0, 1, 1, 0}}) {
    zones = NewGrid(1);
    zones[nrows][ncols] = -9999;
    rel = NewGrid(1);
    A = NewGrid(10);
    B = NewGrid(20);
    mpi = NewGrid(0);
    for (int k = 1; k <= 3; ++k) {
      // Code 0 means that the layer names no region for the cell, so layers 2 and 3 add nothing
      // until a test fills them.
      codes[k] = NewGrid(0);
      weights[k] = NewGrid(0);
    }
    // Every cell in region 3 alone unless a test says otherwise.
    for (int i = 1; i <= nrows; ++i)
      for (int j = 1; j <= ncols; ++j) {
        codes[1][i][j] = 3;
        weights[1][i][j] = 1;
      }
    // The order fixes the registry positions tests rely on: A is 4, B is 5, the three layers take
    // 7 to 12, and the first free position is 13. Inserting a grid here shifts them.
    int i = 1;
    Register(i++, "zones.asc", "zonegrid", zones);
    Register(i++, "dem.asc", "[elevation_model]", NewGrid(500));
    Register(i++, "rel.asc", "RelCellArea", rel);
    Register(i++, "a.asc", "A", A);
    Register(i++, "b.asc", "B", B);
    Register(i++, "mpi.asc", "MPIRegions", mpi);
    for (int k = 1; k <= 3; ++k) {
      // The first layer's code grid has no number in its name, whereas the weight grids are
      // numbered from 1.
      Register(i++, "c.asc", k == 1 ? "regression_regions" : ("regression_regions" + std::to_string(k)).c_str(),
               codes[k]);
      Register(i++, "w.asc", ("regression_weights" + std::to_string(k)).c_str(), weights[k]);
    }
    // Points into this fixture's own vector, so regionMap must not be resized afterwards, and a
    // copy of the fixture would still point at the original's data.
    ranking.map = regionMap.data();
  }
  void Control(const std::string& body, const std::string& head = "1 flow control\n60 interval\n") {
    // Sections before and after make the module find its own section and stop at the next header.
    WriteControl("[other]\n1\n[RegionalSuperposition]\n" + head + body + "[next]\n");
  }
  std::unique_ptr<RegionalSuperposition> Build() { return std::make_unique<RegionalSuperposition>(s, ranking); }
  // The module built here is destroyed at once without DeleteModule; only the thrown code, the
  // console and the registry remain to be checked.
  int CodeOf() { return testutil::CodeOf([&] { Build(); }); }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }
};

// The entity of the worked example: A weighs 1.0 in region 3 and 0.25 in region 7, B 0.0 and 0.75.
std::string TwoInputEntity(const std::string& name = "tmix", const std::string& weightsA = "1.0, 0.25",
                           const std::string& weightsB = "0.0, 0.75") {
  // Each entityinputgrid is followed by its own regions and weights. The defaults add up to 1 over
  // the inputs in each region: 1.0 + 0.0 in region 3 and 0.25 + 0.75 in region 7. The file names
  // stay the same whatever name is passed.
  return name + " {\n entityinputgrid = A;\n regions = 3, 7;\n weights = " + weightsA +
         ";\n entityinputgrid = B;\n regions = 3, 7;\n weights = " + weightsB +
         ";\n outputgrid = tmix.asc;\n writecode = 0;\n outputtable = tmix.txt;\n statcode = 1001;\n}\n";
}

}  // namespace

TEST(RegionalSuperposition, WorkedExampleAndCellsThatKeepTheirValue) {
  SuperFixture f;
  // Cell (1, 1): first region 7 with transition weight 0.6, second region 3 with 0.4.
  f.codes[1][1][1] = 7;
  f.weights[1][1][1] = 0.6;
  f.codes[2][1][1] = 3;
  f.weights[2][1][1] = 0.4;
  f.mpi[2][2] = 1;  // computed by another process
  f.Control("NumberOfEntities = 1;\n" + TwoInputEntity());
  auto m = f.Build();
  ASSERT_EQ(m->entities.size(), 1u);
  cSuperposition& e = *m->entities[0];
  EXPECT_EQ(e.name, "tmix");
  // Position 0 stands for not found, so the index is asserted positive before it is used on the
  // registry.
  const int index = m->LookupGrid(RegistryGridName{"tmix"}, false);
  ASSERT_GT(index, 0);
  EXPECT_EQ(f.registry[index].fileName, "tmix.asc");
  EXPECT_EQ(e.layers, 2);  // nr = 2: the third layer is never bound
  EXPECT_EQ(e.transitionWeight[3], nullptr);

  // The arguments are hour, day, month and year.
  m->RunStep(5, 2, 3, 2001);
  double** g = f.registry[index].grid;
  EXPECT_DOUBLE_EQ(g[1][1], 14.5);  // 10 x 0.25 x 0.6 + 20 x 0.75 x 0.6 + 10 x 1.0 x 0.4 + 20 x 0 x 0.4
  EXPECT_DOUBLE_EQ(g[1][2], 10);    // region 3 alone, second and third codes 0
  EXPECT_EQ(g[2][2], 0);            // another process's cell keeps its value
  EXPECT_EQ(g[3][4], -9999);        // outside the basin
  EXPECT_EQ(m->hour, 5);
  EXPECT_EQ(e.year, 2001);

  // Everything read through e has to be checked before this call, which empties the entity list
  // and takes the result grid out of the registry.
  m->DeleteModule();
  EXPECT_EQ(m->LookupGrid(RegistryGridName{"tmix"}, false), 0);
  EXPECT_TRUE(m->entities.empty());
}

TEST(RegionalSuperposition, NodataInputLeavesTheCellNodata) {
  SuperFixture f;
  // B weighs 0.0 in region 3, the only region of this cell, and still its missing value makes the
  // result nodata: a zero weight does not excuse an input.
  f.B[1][3] = -9999;
  f.A[2][1] = -10000;  // a missing marker of an input is no value either
  f.Control("NumberOfEntities = 1;\n" + TwoInputEntity());
  auto m = f.Build();
  m->RunStep(0, 1, 1, 2001);
  double** g = m->entities[0]->result;
  EXPECT_EQ(g[1][3], -9999);
  // The result carries the basin's own marker -9999, not the -10000 of the input.
  EXPECT_EQ(g[2][1], -9999);
  EXPECT_DOUBLE_EQ(g[1][1], 10);
  // A later step with values again computes the cell.
  f.B[1][3] = 20;
  // No rebuild is needed: the module sees the changed cell of B, and g still points at the grid it
  // writes. The value is 10 x 1.0 + 20 x 0.0.
  m->RunStep(1, 1, 1, 2001);
  EXPECT_DOUBLE_EQ(g[1][3], 10);
}

// Key words are matched as keys only: grid and file names may contain them.
TEST(RegionalSuperposition, KeyWordsInsideNamesAndBlocksOverSeveralLines) {
  SuperFixture f;
  // Positions 4 and 5 are A and B, renamed before Build so that the control text can refer to
  // them.
  f.registry[4].gridName = "p_regions";
  f.registry[5].gridName = "weights_entityinputgrid";
  f.Control(
      "NumberOfEntities = 2;\n"
      "first\n{ entityinputgrid = p_regions;\n"
      "  regions = 3,\n 7;  weights = 1, 1;\n"
      "  outputgrid = regions_out.asc; writecode=0;\n  outputtable = weights.txt;\n  statcode = 1001;\n}\n"
      "  second{entityinputgrid=weights_entityinputgrid;regions=3 7;weights=1 1;"
      "statcode=1001;outputtable=statcode.txt;writecode=0;outputgrid=outputgrid.asc;}\n");
  auto m = f.Build();
  ASSERT_EQ(m->entities.size(), 2u);
  const cSuperposition& a = *m->entities[0];
  EXPECT_EQ(a.name, "first");
  ASSERT_EQ(a.inputs.size(), 1u);
  EXPECT_EQ(a.inputs[0].gridName, "p_regions");
  // The list continues over a line break after its comma; the second block separates the same
  // codes by a blank and gives its keys in another order.
  EXPECT_EQ(a.inputs[0].regionCodes, (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(a.outputGridName, "regions_out.asc");
  EXPECT_EQ(a.statisticsName, "weights.txt");
  const cSuperposition& b = *m->entities[1];
  EXPECT_EQ(b.name, "second");
  EXPECT_EQ(b.inputs[0].gridName, "weights_entityinputgrid");
  EXPECT_EQ(b.outputGridName, "outputgrid.asc");
  EXPECT_EQ(b.statisticsName, "statcode.txt");
  m->RunStep(0, 1, 1, 2001);
  // The cell lies in region 3, where the second entity takes B = 20 with weight 1.
  EXPECT_DOUBLE_EQ(m->entities[1]->result[1][1], 20);
}

TEST(RegionalSuperposition, InactiveOrWithoutEntitiesDoesNothing) {
  {
    SuperFixture f;
    // The body lacks the NumberOfEntities key, which would end an active module with code 133;
    // flow control 0 stops the reading before it.
    f.Control("this line is never read\n", "0 flow control\n60 interval\n");
    auto m = f.Build();
    m->RunStep(3, 1, 1, 2001);
    EXPECT_EQ(m->hour, 3);  // the date is stored also when inactive
    EXPECT_TRUE(m->entities.empty());
    // Output, flush and deletion must also work with no entity behind them.
    m->WriteOutput();
    m->FlushStatistics();
    m->DeleteModule();
  }
  {
    SuperFixture f;
    f.Control("NumberOfEntities = 0;\n");
    auto m = f.Build();
    // Zero entities is a valid count and does not switch the module off.
    EXPECT_EQ(m->GetFlowControlParameter(), 1);
    EXPECT_TRUE(m->entities.empty());
    m->RunStep(3, 1, 1, 2001);
    m->DeleteModule();
  }
}

// One section body and what its construction must end with.
struct SuperErrorCase {
  const char* what;
  std::string body;
  // 0 means that the construction succeeds.
  int code;
  // Any part of the console text; empty where no message is expected.
  std::string message;
};

TEST(RegionalSuperposition, BadSectionsEndWithTheirMessageAndCode) {
  const std::string e = "error reading regions in RegionalSuperposition entity: tmix, inputgrid A\n";
  const std::string w = "error reading weights for regions in RegionalSuperposition entity: tmix, inputgrid A\n";
  // Region and weight cases may leave out the output keys because those checks end the
  // construction first. The sums bracket the tolerance: 0.25 + 0.7498 misses 1 by 0.0002 and is
  // refused, 0.25 + 0.74995 misses it by 0.00005 and passes. Messages count regions by position,
  // so region 2 is code 7. 4294967297 is 2^32 + 1, which cut to 32 bits would be a plausible 1, so
  // only a real range check refuses it.
  const std::vector<SuperErrorCase> cases = {
      {"keyword", "Entities = 1;\n" + TwoInputEntity(), 133,
       "could not read \"NumberOfEntities\" keyword in section [RegionalSuperposition]\n\n"},
      {"region count", "NumberOfEntities = 1;\ntmix { entityinputgrid = A; regions = 3; weights = 1; }\n", 134,
       e + "The number of regions here (1) does not equal the number of\nregions in the regiongrid (2)\n"},
      {"valid", "NumberOfEntities = 1;\n" + TwoInputEntity(), 0, ""},
      {"region order", "NumberOfEntities = 1;\ntmix { entityinputgrid = A; regions = 7, 3; weights = 1, 1; }\n",
       134,
       e + "region on position 1 in the region list should have value 3\nbut was read as 7\nAll regions must be "
           "listet in ascending order here\nregardless of their actual weight for this superposition instance\n"},
      {"region code", "NumberOfEntities = 1;\ntmix { entityinputgrid = A; regions = 3, 5; weights = 1, 1; }\n", 134,
       e + "region on position 2 was read as 5\nThere is now region with this code in the region grid\n\nOnly the "
           "region codes from the region grid must be listet in ascending order here\nregardless of their actual "
           "weight for this superposition instance\n"},
      {"weight count", "NumberOfEntities = 1;\ntmix { entityinputgrid = A; regions = 3, 7; weights = 1; }\n", 135,
       w + "The number of regions (2) does not equal the number of weights (1)\n"},
      {"weight sum", "NumberOfEntities = 1;\n" + TwoInputEntity("tmix", "0.5, 0.25", "0.5, 0.7498"), 135,
       "error reading weights for regions in RegionalSuperposition\nentity: tmix\nregion 2: The sum of all weights "
       "is not 1.0 but 0.9998 \n"},
      {"sum within tolerance", "NumberOfEntities = 1;\n" + TwoInputEntity("tmix", "0.5, 0.25", "0.5, 0.74995"), 0, ""},
      {"no input", "NumberOfEntities = 1;\ntmix { outputgrid = t.asc; writecode = 0; outputtable = t.txt; "
                   "statcode = 1001; }\n",
       135, "region 1: The sum of all weights is not 1.0 but 0 \n"},
      {"input grid", "NumberOfEntities = 1;\ntmix { entityinputgrid = C; regions = 3, 7; weights = 1, 1; }\n", 33,
       "C not found in memory"},
      {"block end", "NumberOfEntities = 1;\ntmix { entityinputgrid = A;\n", 17,
       "error in control file, \"}\" closing entity block 1 in ; [RegionalSuperposition] not found!"},
      {"output key", "NumberOfEntities = 1;\ntmix { entityinputgrid = A; regions = 3, 7; weights = 1, 1; "
                     "writecode = 0; outputtable = t.txt; statcode = 1001; }\n",
       17, "\"outputgrid\" of entity tmix in "},
      // A result under a name that is taken would never be found by the models that look for it.
      {"name of an input", "NumberOfEntities = 1;\n" + TwoInputEntity("A"), 17,
       "error in control file, entity A in [RegionalSuperposition]: a grid named A is registered already, the "
       "models would not read the entity's result!"},
      {"name of an earlier entity", "NumberOfEntities = 2;\n" + TwoInputEntity() + TwoInputEntity(), 17,
       "entity tmix in [RegionalSuperposition]: a grid named tmix is registered already"},
      // Numbers beyond 32 bits are refused, not cut to another number.
      {"entity count beyond 32 bits", "NumberOfEntities = 4294967297;\n" + TwoInputEntity(), 133,
       "could not read \"NumberOfEntities\" keyword in section [RegionalSuperposition]\n\n"},
      {"write code beyond 32 bits", "NumberOfEntities = 1;\ntmix { entityinputgrid = A; regions = 3, 7; "
                                    "weights = 1, 1; outputgrid = t.asc; writecode = 4294967297; "
                                    "outputtable = t.txt; statcode = 1001; }\n",
       17, "error in control file, \"writecode\" of entity tmix in ; [RegionalSuperposition] value out of range "
           "-2147483648..2147483647!"},
  };
  for (const SuperErrorCase& c : cases) {
    // A new fixture for each case, since a successful one leaves tmix registered and the console
    // collects text.
    SuperFixture f;
    f.Control(c.body);
    EXPECT_EQ(f.CodeOf(), c.code) << c.what << "\n" << f.console.str();
    if (!c.message.empty()) {
      EXPECT_TRUE(f.Logged(c.message)) << c.what << "\n" << f.console.str();
    }
    // Entities built before the failure leave nothing registered.
    EXPECT_EQ(f.registry[13].gridName, c.code == 0 ? "tmix" : "") << c.what;
  }
}

// Without a region grid the inputs cannot be weighted by regions: an entity is refused.
TEST(RegionalSuperposition, EntityWithoutRegionGridIsRefused) {
  SuperFixture f;
  // The code and weight grids stay registered; only the ranking is empty, and that alone must lead
  // to the refusal.
  f.ranking = RegionRanking{};
  f.Control("NumberOfEntities = 1;\n" + TwoInputEntity());
  EXPECT_EQ(f.CodeOf(), 134);
  EXPECT_TRUE(f.Logged("entity: tmix\nthe run has no region grid"));
}

TEST(RegionalSuperposition, FullRegistryEndsWithCode12) {
  SuperFixture f;
  // Fills the free positions with names that differ from each other and from tmix, so the entity
  // fails for lack of room and not over a taken name.
  for (int i = 1; i < kRegistryFull; ++i)
    if (f.registry[i].gridName.empty()) f.registry[i].gridName = "taken" + std::to_string(i);
  f.Control("NumberOfEntities = 1;\n" + TwoInputEntity());
  EXPECT_EQ(f.CodeOf(), 12);
  EXPECT_TRUE(f.Logged("no free grid anymore, allowed number of grids is 1000!"));
}

TEST(RegionalSuperposition, StatisticsRowIsTheMeanOfTheStep) {
  SuperFixture f;
  f.codes[1][1][1] = 7;  // 10 x 0.25 + 20 x 0.75 = 17.5 there, 10 elsewhere
  f.Control("NumberOfEntities = 1;\n" + TwoInputEntity());
  auto m = f.Build();
  m->RunStep(6, 2, 3, 2001);
  // WriteOutput and then FlushStatistics come before the file is read.
  m->WriteOutput();
  m->FlushStatistics();
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(f.dir.file("tmix.txt")));
  ASSERT_EQ(lines.size(), 4u) << testutil::ReadFile(f.dir.file("tmix.txt"));
  EXPECT_EQ(lines[1], "tmix_submodel:RegionalSuperposition");
  // Eleven cells in the basin: (17.5 + 10 x 10) / 11.
  EXPECT_EQ(lines[3], "2001\t 3\t 2\t 6\t10.6818");
  m->DeleteModule();
}

TEST(RegionalSuperposition, OneThreadEqualsEight) {
  SuperFixture f(37, 29);
  for (int r = 1; r <= 37; ++r)
    for (int c = 1; c <= 29; ++c) {
      f.A[r][c] = std::sin(r * 0.37 + c * 1.3) * 12;
      f.B[r][c] = std::cos(r * 0.11 - c * 0.7) * 7;
      // The second layer gets the other region of the two, or 0 where r x c is a multiple of 4, so
      // cells with one and with two regions are mixed. The first weight runs from 0.5 to 0.99 and
      // the second is its complement.
      f.codes[1][r][c] = (r + c) % 3 == 0 ? 7 : 3;
      f.weights[1][r][c] = 0.5 + 0.01 * ((r * c) % 50);
      f.codes[2][r][c] = (r * c) % 4 == 0 ? 0 : ((r + c) % 3 == 0 ? 3 : 7);
      f.weights[2][r][c] = 1 - f.weights[1][r][c];
    }
  f.Control("NumberOfEntities = 1;\n" + TwoInputEntity());
  auto m = f.Build();
  auto run = [&](int threads) {
    // Handing out single iterations makes the split among threads vary; it acts on loops with a
    // runtime schedule.
    omp_set_schedule(omp_sched_dynamic, 1);
    omp_set_num_threads(threads);
    m->RunStep(0, 1, 1, 2001);
    std::vector<double> out;
    // Copies columns 1 to 29 of each row, the end pointer being exclusive. A copy is needed
    // because the next run writes into the same grid.
    for (int r = 1; r <= 37; ++r) out.insert(out.end(), m->entities[0]->result[r] + 1, m->entities[0]->result[r] + 30);
    return out;
  };
  // Kept so that the tests that follow run with the thread count they would otherwise have.
  const int threads = omp_get_max_threads();
  const std::vector<double> one = run(1), eight = run(8);
  omp_set_num_threads(threads);
  // Compares bits, not values within a tolerance: the thread count may not change even the last
  // digit.
  EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(double)), 0);
  m->DeleteModule();
}
