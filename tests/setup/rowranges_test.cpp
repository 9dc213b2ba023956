/*
 * Runs a set-up object's loading and reading steps on small inputs and checks the thrown code, the
 * console text and the state left behind. The first test loads a 3 by 6 zone grid and follows its
 * cells into the ownership grids built from it; the other two feed control file text to single
 * section readers. CodeOf turns a thrown integer into a value, 0 meaning that nothing was thrown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zonefixture.h"

using namespace testutil;

TEST(ProcessGrids, OwnersRunsAndHalo) {
  ZoneFixture f;
  f.Zone({{ND, ND, 1, 1, 1, ND}, {1, ND, 1, ND, 1, ND}, {ND, ND, ND, ND, ND, ND}});
  // Listed as a standard grid, read with the zone grid so that river cells can be told apart.
  const int rivers = f.Standard("rivers.asc", "river_links", {{0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}});
  // Taken before loading, because LoadZoneGrid raises standardGridCount by the grids it adds.
  const int listed = f.ini.standardGridCount;
  // The streamed text is evaluated only on failure, so on success the console output is still
  // there for the next line.
  ASSERT_EQ(f.CodeOf([&] { f.ini.LoadZoneGrid(); }), 0) << f.TakeConsole();
  const std::string console = f.TakeConsole();
  // Six cells hold zone 1, three in each of the first two rows. The river link at row 1, column 3
  // lies on one of them, which leaves 5 regular cells.
  EXPECT_NE(console.find("MPI regular cells: 5\nMPI river cells: 1\n"), std::string::npos) << console;
  EXPECT_NE(console.find("MPI num cells: 6 for instance: 0\n"), std::string::npos) << console;
  defaultini& ini = f.ini;
  ASSERT_NE(f.registry[size_t(rivers)].grid, nullptr);
  EXPECT_EQ(ini.firstRowOfProcess, 1);
  EXPECT_EQ(ini.lastRowOfProcess, 3);
  EXPECT_EQ(ini.cellsPerProcess, (std::vector<int64_t>{6}));
  EXPECT_TRUE(ini.exchangeList1.empty() && ini.exchangeList2.empty());

  // The three grids follow the listed grids and are counted with them.
  EXPECT_EQ(f.Index("MPIRegions"), listed + 3);
  // Zone grid and elevation model take positions 1 and 2, so the last listed grid sits at listed +
  // 2.
  EXPECT_EQ(f.Index("MPIHelper"), listed + 4);
  EXPECT_EQ(f.Index("MPIHalo"), listed + 5);
  EXPECT_EQ(ini.standardGridCount, listed + 3);
  EXPECT_EQ(ini.mpiRegions, f.Grid("MPIRegions"));
  EXPECT_EQ(ini.mpiHelper, f.Grid("MPIHelper"));
  // Lookups see them and past them (they carry file names).
  EXPECT_EQ(ini.LookupGrid(RegistryGridName{"MPIHalo"}, true), listed + 5);

  double** regions = ini.mpiRegions;
  double** zone = f.registry[1].grid;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 6; ++c) {
      EXPECT_EQ(regions[r][c], zone[r][c] > ND ? 0.0 : ND) << r << "," << c;
      EXPECT_EQ(ini.mpiHalo[r][c], ND) << r << "," << c;  // one process has no neighbours
    }
  double** helper = ini.mpiHelper;
  // Starts at column 0, where a row keeps its count of leading nodata cells; pairs of owner and
  // run length follow.
  auto runs = [&](int r, int values) { return std::vector<double>(helper[r], helper[r] + values); };
  // 2 leading nodata cells, 3 cells of process 0, 1 nodata cell, then the closing pair 0, 0.
  EXPECT_EQ(runs(1, 7), (std::vector<double>{2, 0, 3, ND, 1, 0, 0}));
  // A row whose owner changes at every cell takes twice its columns.
  EXPECT_EQ(runs(2, 13), (std::vector<double>{0, 0, 1, ND, 1, 0, 1, ND, 1, 0, 1, ND, 1}));
  // With no active cell the leading count covers all 6 columns and the closing pair follows
  // directly.
  EXPECT_EQ(runs(3, 3), (std::vector<double>{6, 0, 0}));
}

TEST(SmallReaders, RadiationCorrectionMustBePresent) {
  SetupFixture f;
  f.OpenControl("[model_time]\n1\n[radiation_correction]\n1\n");
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadRadiationCorrection(); }), 0);
  f.OpenControl("[model_time]\n1\n");
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadRadiationCorrection(); }), 17);
  // The console was not emptied after the first read, so this also shows that the successful read
  // printed nothing.
  EXPECT_EQ(f.TakeConsole(), "error in control file, [radiation_correction]; (EOF)not found!\n");
}

TEST(SmallReaders, Substeps) {
  struct Case {
    std::string text;
    int code;
    int32_t count;
    std::string console;
  };
  // A missing section gives 1 silently, while a section with an unusable value throws 17.
  const Case cases[] = {
      {"[model_time]\n1\n", 0, 1, ""},
      {"[soil_surface_groundwater_substeps]\n4  # per step\n", 0, 4, ""},
      {"[soil_surface_groundwater_substeps]\nfour\n", 17, 0,
       "error in control file, sub step counter from [soil_surface_groundwater_substeps] not found; not found!\n"},
      {"[soil_surface_groundwater_substeps]\n0\n", 17, 0,
       "error in control file, sub step counter from [soil_surface_groundwater_substeps] is 0; it must be 1 or more!\n"},
      {"[soil_surface_groundwater_substeps]\n-3\n", 17, 0,
       "error in control file, sub step counter from [soil_surface_groundwater_substeps] is -3; it must be 1 or more!\n"},
      // At most one sub-step per minute of a daily step; a count that would run for ever is refused.
      {"[soil_surface_groundwater_substeps]\n1440\n", 0, 1440, ""},
      {"[soil_surface_groundwater_substeps]\n1441\n", 17, 0,
       "error in control file, sub step counter from [soil_surface_groundwater_substeps] is 1441; it must be at most "
       "1440!\n"},
      {"[soil_surface_groundwater_substeps]\n2147483647\n", 17, 0,
       "error in control file, sub step counter from [soil_surface_groundwater_substeps] is 2147483647; it must be at "
       "most 1440!\n"},
      {"[soil_surface_groundwater_substeps]\n99999999999\n", 17, 0,
       "error in control file, sub step counter from [soil_surface_groundwater_substeps]; value out of range 1..1440!\n"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    f.Control(c.text);
    int32_t count = 0;
    EXPECT_EQ(f.CodeOf([&] { count = f.ini.ReadSubsteps(); }), c.code) << c.text;
    // After a throw the assignment never happened, so count is compared only on success.
    if (c.code == 0) {
      EXPECT_EQ(count, c.count) << c.text;
    }
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
    // The reader opens the file itself and must leave it closed, also when it throws.
    EXPECT_EQ(f.ini.controlFile, nullptr) << c.text;
  }
  SetupFixture f;
  f.ini.controlFilePath = f.dir.file("none.txt");
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadSubsteps(); }), 28);
  EXPECT_EQ(f.TakeConsole(), "Error opening " + f.dir.file("none.txt") + " (No such file or directory)\n");
}
