#include "driver/submodel/specout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "basinfixture.h"
#include "framework/diaglog.h"
#include "framework/zonalstat.h"
#include "testutil.h"

namespace {

// A 3 x 4 grid (cell size 10, origin 0/0) with zone grid, a grid "temperature", a flux grid "baseflow" and a
// stack "soil_moisture" of 2 levels.
struct OutputFixture : testutil::BasinFixture {
  double** zones;
  double** temperature;
  double** baseflow;
  double*** moisture;

  OutputFixture() : BasinFixture(3, 4, 10, {{11, 11, 1, 0.11, 0}, {11, 11, 1, 1, 11}}) {
    zones = NewGrid(1);
    temperature = NewGrid(0);
    baseflow = NewGrid(0);
    moisture = mem.Matrix3D(1, 3, 1, 4, 2, 3);
    stacks.push_back(moisture);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        temperature[r][c] = 10 * r + c;
        moisture[r][c][1] = 0.1 * c;
        moisture[r][c][2] = 0.2 * c;
      }
    zones[1][4] = -9999;
    Register(1, "zonegrid.grd", "zonegrid", zones);
    Register(2, "temperature.grd", "temperature", temperature);
    Register(3, "baseflow.grd", "baseflow", baseflow);
    Register(4, "soil_moisture.grd", "soil_moisture", temperature);
    registry[4].stack = moisture;
    registry[4].levels = 2;
    s.substeps = 3;
  }
  std::unique_ptr<SpecialOutputClass> Make(const std::string& control, int& result) {
    WriteControl(control);
    return std::make_unique<SpecialOutputClass>(result, s);
  }
};

const std::string kHead = "[special_output]\n1 flow\n60 interval\n";

}  // namespace

TEST(SpecialOutput, OffWithoutSectionAndWithoutFiles) {
  OutputFixture f;
  int result = -1;
  auto off = f.Make("[other]\n1\n", result);
  EXPECT_EQ(result, 0);
  // The section is optional: its absence is no failure and leaves no FATAL entry.
  EXPECT_EQ(f.console.str().find("not found"), std::string::npos) << f.console.str();
  EXPECT_EQ(off->files.size(), 0u);
  off->RecordStep(1, 1, 1, 2000, 0, 0);
  auto none = f.Make(kHead + "numfiles = 0;\n", result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(none->GetFlowControlParameter(), 1);
  EXPECT_EQ(none->files.size(), 0u);
}

// Each case once more with a flush inside the step (the Ctrl-C answer "flush buffers and go on" in a loop
// of the step): the row of the running step waits for the rest of its sub-steps. It was written with the
// sums so far, and the sub-steps after it were lost.
TEST(SpecialOutput, HeadLinesRowsFluxSumsAndMissingGrids) {
  for (const bool flushWithinStep : {false, true}) {
    SCOPED_TRACE(flushWithinStep ? "a flush within the step" : "flushes at its end");
    OutputFixture f;
    int result = -1;
    auto so = f.Make(kHead +
                         "numfiles = 1;\n"
                         "{\n"
                         "header = points; filename = points.txt;\n"
                         "entity { ID = temperature; Symbol = T; Xcoords = 5, 35; Ycoords = 25 5; }\n"
                         "entity { ID = baseflow; Symbol = Q; Xcoords = 15; Ycoords = 15; }\n"
                         "entity { ID = soil_moisture; Symbol = W; Xcoords = 25 25; Ycoords = 5 5; Level = 1 2; }\n"
                         "entity { ID = nothing_here; Symbol = N; Xcoords = 5; Ycoords = 5; }\n"
                         "}\n",
                     result);
    ASSERT_EQ(result, 0) << f.console.str();
    ASSERT_EQ(so->files.size(), 1u);
    EXPECT_EQ(so->files[0]->P, 6);
    EXPECT_NE(f.console.str().find("special output: grid nothing_here is not registered"), std::string::npos);

    // One step with three soil sub-steps: the flux point sums them, the others take the step-end value.
    for (int k = 1; k <= 3; ++k) {
      f.baseflow[2][2] = k;
      so->RecordStep(6, 2, 3, 2001, 1, k);
      if (flushWithinStep && k == 2) so->FlushFiles();
    }
    f.temperature[1][1] = 99;
    so->RecordStep(6, 2, 3, 2001, 0, 0);
    so->FlushFiles();
    so->DeleteModule();
    EXPECT_EQ(testutil::ReadFile(f.dir.file("points.txt")),
              "YY\tMM\tDD\tHH\tT/1/1\tT/4/3\tQ/2/2\tW/3/3/1\tW/3/3/2\tN/1/3\n"
              "points\n"
              "YY\tMM\tDD\tHH\tT/5/25\tT/35/5\tQ/15/15\tW/25/5/1\tW/25/5/2\tN/5/5\n"
              "2001\t3\t2\t6\t99\t34\t6\t0.3\t0.6\t-9999\n");
  }
}

// A grid registered behind an entry freed at the end of an earlier run is found by its entity.
TEST(SpecialOutput, EntityFindsAGridBehindAFreedEntry) {
  OutputFixture f;
  f.registry[3] = GridEntry{};  // baseflow's entry freed
  f.registry[3].levels = 1;
  int result = -1;
  auto so = f.Make(kHead +
                       "numfiles = 1;\n{\nheader = h; filename = behind.txt;\n"
                       "entity { ID = soil_moisture; Symbol = W; Xcoords = 25; Ycoords = 5; Level = 2; }\n}\n",
                   result);
  ASSERT_EQ(result, 0) << f.console.str();
  EXPECT_EQ(f.console.str().find("is not registered"), std::string::npos) << f.console.str();
  so->RecordStep(6, 2, 3, 2001, 0, 0);
  so->FlushFiles();
  so->DeleteModule();
  const auto lines = testutil::Lines(testutil::ReadFile(f.dir.file("behind.txt")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "2001\t3\t2\t6\t0.6");
}

struct EntityError {
  std::string entity;
  int code;
  std::string message;
};

TEST(SpecialOutput, EntityErrors) {
  const EntityError cases[] = {
      {"entity { ID = temperature; Symbol = T; Xcoords = 5 15; Ycoords = 5; }", 1006,
       "count of X coordinates dos not match the number of Y coordinates for entity temperature"},
      {"entity { ID = temperature; Symbol = T; Xcoords = 5 15; Ycoords = 5 5; Level = 1; }", 1007,
       "EIther each point has a level or none has."},
      {"entity { ID = temperature; Symbol = T; Xcoords = 0; Ycoords = 5; }", 1008,
       "x-coordinate 0, defined as point 0 for entity temperature, is located outside the actual grid."},
      {"entity { ID = temperature; Symbol = T; Xcoords = 5; Ycoords = 31; }", 1008, "y-coordinate 31"},
      {"entity { Symbol = T; Xcoords = 5; Ycoords = 5; }", 104, "no key \"ID\""},
      {"entity { ID = temperature; Symbol = T; Xcoords = 5; Ycoords = 5; ", 104,
       "the control file ends inside the block of file 1"},
      // Coordinates and levels that are no finite numbers pass every range comparison: format errors.
      {"entity { ID = temperature; Symbol = T; Xcoords = nan 5; Ycoords = 5 5; }", 104,
       "Error in section [special_output]: x-coordinate nan, defined as point 0 for entity temperature, is no "
       "finite number."},
      {"entity { ID = temperature; Symbol = T; Xcoords = 5 5; Ycoords = 5 -inf; }", 104,
       "Error in section [special_output]: y-coordinate -inf, defined as point 1 for entity temperature, is "
       "no finite number."},
      {"entity { ID = soil_moisture; Symbol = W; Xcoords = 5; Ycoords = 5; Level = 1e20; }", 104,
       "Error in section [special_output]: level 1e+20 for entity soil_moisture is no level number."},
  };
  for (const auto& c : cases) {
    OutputFixture f;
    int result = -1;
    f.Make(kHead + "numfiles = 1;\n{\nheader = h; filename = e.txt;\n" + c.entity + "\n}\n", result);
    EXPECT_EQ(result, c.code) << c.entity;
    EXPECT_NE(f.console.str().find(c.message), std::string::npos) << f.console.str();
  }
  OutputFixture f;
  int result = -1;
  f.Make(kHead + "numfiles = 2;\n{\nheader = h; filename = e.txt;\n}\n", result);
  EXPECT_EQ(result, 104);
  EXPECT_NE(f.console.str().find("the control file ends inside the block of file 2"), std::string::npos);
  f.Make(kHead + "files = 2;\n", result);
  EXPECT_EQ(result, 104);
}

// Blocks found by fuzzing, kept in tests/data/fuzz: each ends with its FATAL entry and code.
TEST(SpecialOutput, InputsFoundByFuzzing) {
  struct Finding {
    const char* file;
    int code;
    std::string message;
  };
  const Finding findings[] = {
      // A level beyond any integer ("Level = 1 26666666666666666666666") was converted to one regardless.
      {"specout-level-overflow.txt", 104, "level 2.66667e+22 for entity s\177il_moisture is no level number."},
  };
  for (const Finding& c : findings) {
    OutputFixture f;
    int result = -1;
    f.Make(kHead + testutil::ReadFile(std::string(TAVREL_TEST_DATA) + "/fuzz/" + c.file), result);
    EXPECT_EQ(result, c.code) << c.file;
    EXPECT_NE(f.console.str().find("Error in section [special_output]: " + c.message), std::string::npos)
        << f.console.str();
    EXPECT_NE(testutil::ReadFile(f.dir.file("d.xml")).find("<line level=\"0\""), std::string::npos) << c.file;
  }
}

TEST(SpecialOutput, FullBufferIsAppendedAtOnce) {
  OutputFixture f;
  // 1000 points give a buffer of 2097152 / (1001 * 8 + 32) = 260 rows.
  std::string xs, ys;
  for (int i = 0; i < 1000; ++i) {
    xs += " 5";
    ys += " 5";
  }
  int result = -1;
  auto so = f.Make(kHead + "numfiles = 1;\n{\nheader = h; filename = big.txt;\nentity { ID = temperature; "
                           "Symbol = T; Xcoords =" + xs + "; Ycoords =" + ys + "; }\n}\n",
                   result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(so->files[0]->capacity, 260u);
  for (int step = 0; step < 261; ++step) so->RecordStep(1, 1, 1, 2000, 0, 0);
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(f.dir.file("big.txt"))).size(), 3u + 260u);
  EXPECT_EQ(so->files[0]->rowsBuffered, 1u);
  so->DeleteModule();
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(f.dir.file("big.txt"))).size(), 3u + 261u);
}

TEST(SpecialOutput, FilesThatCannotBeCreatedOrAppended) {
  {
    OutputFixture f;
    int result = -1;
    f.Make(kHead + "numfiles = 1;\n{\nheader = h; filename = no/such/dir/p.txt;\n}\n", result);
    EXPECT_EQ(result, 1007);
    EXPECT_NE(f.console.str().find("error opening file for special output of file\n"), std::string::npos);
  }
  OutputFixture f;
  int result = -1;
  std::filesystem::create_directory(f.dir.file("sub"));
  auto so = f.Make(kHead + "numfiles = 1;\n{\nheader = h; filename = sub/p.txt;\n"
                           "entity { ID = temperature; Symbol = T; Xcoords = 5; Ycoords = 5; }\n}\n",
                   result);
  ASSERT_EQ(result, 0);
  so->RecordStep(1, 1, 1, 2000, 0, 0);
  std::filesystem::remove_all(f.dir.file("sub"));  // the file went away during the run
  int code = 0;
  try {
    so->FlushFiles();
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 18);
  EXPECT_NE(f.console.str().find("write error " + f.dir.file("sub/p.txt") + ": No such file or directory\n"),
            std::string::npos)
      << f.console.str();
}

// A point table writes a file of its own among the tables of its run: a second file of special output or
// a statistics table of the run with the same file ends the run (103) before the file is written again;
// the file is free once the special output is deleted.
TEST(SpecialOutput, EachFileIsATableOfItsOwn) {
  const std::string file = "{\nheader = h; filename = p.txt;\nentity { ID = temperature; Symbol = T; Xcoords = 5; "
                           "Ycoords = 5; }\n}\n";
  OutputFixture f;
  int result = -1;
  f.Make(kHead + "numfiles = 2;\n" + file + file, result);
  EXPECT_EQ(result, kRefusedFileCode);
  EXPECT_TRUE(testutil::Contains(f.console.str(), "p.txt of the special output \"h\" is written by the table "
                                                  "\"special output \"h\"\" already: each table of a run needs a "
                                                  "file of its own!"))
      << f.console.str();

  auto so = f.Make(kHead + "numfiles = 1;\n" + file, result);
  ASSERT_EQ(result, 0) << f.console.str();
  const std::string header = testutil::ReadFile(f.dir.file("p.txt"));
  int made = -1;
  char name[1201] = "p.txt";
  zonalstatistic table(made, &f.log, f.statRegistry.data(), kStatRegistryCapacity, nullptr, 1, 1, f.zoneTable.data(),
                       1, 2001, 3, name, f.s.outputDirectory.c_str(), 0, nullptr);
  ASSERT_EQ(made, 0);
  int code = 0;
  try {
    table.WriteHeader("water", "model", f.statRegistry.data(), kStatRegistryCapacity);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, kRefusedFileCode);
  EXPECT_EQ(testutil::ReadFile(f.dir.file("p.txt")), header);
  so->DeleteModule();
  so.reset();
  EXPECT_EQ(table.WriteHeader("water", "model", f.statRegistry.data(), kStatRegistryCapacity), 0);
  table.Release();
}
