// The snow model's block of the state file (written, read back to the last bit, cold starts, mismatches,
// read modes, a failed write) and its lakes of [lake_model].
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/textformat.h"
#include "snow/glaciers.h"
#include "snowfixture.h"

using snowtest::Basin;
using snowtest::Model;
using snowtest::Section;
using testutil::Contains;

namespace {

Section MethodOne() {
  Section s;
  s.method = 1;
  return s;
}

// Three subbasins (zone codes 5, 7 and 9, positions 1..3) on 2 × 3 cells.
void ThreeSubbasins(Basin& b) {
  const double codes[2][3] = {{5, 5, 7}, {9, 9, 7}};
  double** g = b.Grid("zonegrid_soilmodel");
  for (long r = 1; r <= 2; ++r)
    for (long c = 1; c <= 3; ++c) g[r][c] = codes[r - 1][c - 1];
}

// The per-subbasin outflows of the glacier storages, as the glacier set-up would leave them.
void SetStorages(schneemodellklasse& m, const std::vector<GlacierStorageOutflows>& q) {
  m.glacier = std::make_unique<GlacierState>();
  m.glacier->Qice.assign(q.size() + 1, 0.0);
  m.glacier->Qfirn.assign(q.size() + 1, 0.0);
  m.glacier->Qsnow.assign(q.size() + 1, 0.0);
  for (size_t i = 0; i < q.size(); ++i) {
    m.glacier->Qice[i + 1] = q[i].Qice;
    m.glacier->Qfirn[i + 1] = q[i].Qfirn;
    m.glacier->Qsnow[i + 1] = q[i].Qsnow;
  }
}

GlacierStorageOutflows StoragesOf(const schneemodellklasse& m, size_t i) {
  return GlacierStorageOutflows{m.glacier->Qice[i], m.glacier->Qfirn[i], m.glacier->Qsnow[i]};
}

using testutil::CodeOf;

const char* const kNoFile = "in snow/glacier model: error opening storage content file ";
const char* const kColdStart = "glacier model will be run with cold start initialization values";

}  // namespace

// The block is appended after the blocks of the other models, holds the subbasin positions and every
// value with the digits it needs, and a later run reads back exactly what was written, also through a
// plain "%lf" reader. Relative names go under the output directory when written and the input directory
// when read.
TEST(SnowState, BlockIsAppendedAndReadBackToTheLastBit) {
  Basin b(2, 3, MethodOne());
  ThreeSubbasins(b);
  std::filesystem::create_directories(b.dir.file("out"));
  std::filesystem::create_directories(b.dir.file("in"));
  b.s.outputDirectory = b.dir.file("out") + "/";
  b.s.inputDirectory = b.dir.file("in") + "/";
  const std::vector<GlacierStorageOutflows> values = {
      {0.5, 0.1, 1.0 / 3.0},
      {2.0 / 3.0, 1e-300, -0.0},
      {123456.78901234567, std::numeric_limits<double>::denorm_min(), 7.0}};
  testutil::WriteFile(b.dir.file("out/state.ftz"), "[routing_model]\n1 (routing subbasin with tributaries\n\n");
  {
    Model first(b);
    ASSERT_EQ(first.error, 0) << b.console.str();
    ASSERT_EQ(first.m.subbasinCount, 3);
    SetStorages(first.m, values);
    first.m.ReadStorageFile("state.ftz", 0);  // mode 0: the name is kept, nothing is read
    first.m.SetInitFlag(1);
    first.m.DeleteModule();
  }
  const std::string text = testutil::ReadFile(b.dir.file("out/state.ftz"));
  const std::vector<std::string> lines = testutil::Lines(text);
  ASSERT_EQ(lines.size(), size_t(3 + 2 + 9 + 1));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "[snow_model]");
  EXPECT_EQ(lines[4], "3 (number of subasins)");
  EXPECT_EQ(lines[5], "1\t0.5(TG code and Qice_slr value)");
  EXPECT_EQ(lines[6], "1\t0.1(TG code and Qfirn_slr value)");
  EXPECT_EQ(lines[7], "1\t0.3333333333333333(TG code and Qsnow_slr value)");
  EXPECT_EQ(lines[8].substr(0, 2), "2\t");
  EXPECT_EQ(lines[13], "3\t7(TG code and Qsnow_slr value)");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(text.back(), '\n');

  // Every value line read by "%d\t%lf" gives the value written.
  for (size_t k = 0; k < 9; ++k) {
    int code = 0;
    double v = 0;
    ASSERT_EQ(std::sscanf(lines[5 + k].c_str(), "%d\t%lf", &code, &v), 2) << lines[5 + k];
    const GlacierStorageOutflows& q = values[k / 3];
    const double expected = k % 3 == 0 ? q.Qice : (k % 3 == 1 ? q.Qfirn : q.Qsnow);
    EXPECT_EQ(code, int(k / 3 + 1));
    EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0) << lines[5 + k];
  }

  // The next run reads the block from the input directory.
  std::filesystem::copy_file(b.dir.file("out/state.ftz"), b.dir.file("in/state.ftz"));
  Model second(b);
  ASSERT_EQ(second.error, 0);
  SetStorages(second.m, {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}});
  second.m.ReadStorageFile("state.ftz", 1);
  for (size_t i = 0; i < 3; ++i) {
    const GlacierStorageOutflows read = StoragesOf(second.m, i + 1);
    EXPECT_EQ(std::memcmp(&read, &values[i], sizeof(GlacierStorageOutflows)), 0) << i;
  }
  EXPECT_FALSE(Contains(b.console.str(), "cold start"));
  second.m.DeleteModule();  // init flag 0: nothing more is written
  EXPECT_EQ(testutil::ReadFile(b.dir.file("out/state.ftz")), text);
}

namespace {

// A glacier list as the set-up of dynamic glaciers would leave it: glaciers of the given codes and
// subbasins, every value v.
void SetGlaciers(schneemodellklasse& m, DiagnosticsLog& log, const std::vector<std::pair<int, int>>& glaciers, double v) {
  m.glacier->list = std::make_unique<GlacierList>(GlacierGrids{}, GlacierListSettings{}, &log);
  GlacierList& list = *m.glacier->list;
  for (const auto& [code, subbasin] : glaciers) {
    Glacier gl;
    gl.code = code;
    gl.subbasin = subbasin;
    gl.volume = gl.referenceArea = gl.referenceVolume = v;
    list.map[code] = int(list.glaciers.size());
    list.glaciers.push_back(gl);
  }
}

}  // namespace

// Dynamic glaciers: after the outflows the block holds one record per glacier of the list, in list order,
// with its volume and reference area and volume to the last bit. Reading it gives the list that order and
// those values; a glacier the grids did not show is entered, one without a record keeps its values and
// follows. A block without records leaves the list as the grids built it.
TEST(SnowState, GlacierRecordsAreCarriedInListOrder) {
  Basin b(2, 3, MethodOne());
  ThreeSubbasins(b);
  {
    Model first(b);
    ASSERT_EQ(first.error, 0) << b.console.str();
    SetStorages(first.m, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
    SetGlaciers(first.m, b.log, {{7, 2}, {3, 1}}, 0.0);
    first.m.glacier->list->glaciers[0].volume = 1.0 / 3.0;
    first.m.glacier->list->glaciers[0].referenceArea = 0.0543;
    first.m.glacier->list->glaciers[0].referenceVolume = 28.5 * std::pow(0.0543, 1.36);
    first.m.glacier->list->glaciers[1].volume = 2.0;
    first.m.ReadStorageFile("state.ftz", 0);
    first.m.SetInitFlag(1);
    first.m.DeleteModule();
  }
  const std::string text = testutil::ReadFile(b.dir.file("state.ftz"));
  const std::vector<std::string> lines = testutil::Lines(text);
  ASSERT_EQ(lines.size(), size_t(2 + 9 + 3 + 1)) << text;
  EXPECT_EQ(lines[11], "2 (number of glaciers)");
  std::string volume;
  AppendExact(volume, 28.5 * std::pow(0.0543, 1.36));
  EXPECT_EQ(lines[12], "7\t2\t0.3333333333333333\t0.0543\t" + volume +
                           "\t(glacier code, subbasin, volume, reference area and reference volume)");
  EXPECT_EQ(lines[13].substr(0, 8), "3\t1\t2\t0\t");
  EXPECT_EQ(lines[14], "");

  Model second(b);
  ASSERT_EQ(second.error, 0);
  SetStorages(second.m, {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}});
  SetGlaciers(second.m, b.log, {{3, 1}, {5, 3}}, 9.0);
  std::filesystem::copy_file(b.dir.file("state.ftz"), b.dir.file("in.ftz"));
  second.m.ReadStorageFile("in.ftz", 1);
  const GlacierList& list = *second.m.glacier->list;
  ASSERT_EQ(list.glaciers.size(), 3u);
  const std::vector<GlacierRecord> read = list.Records();
  EXPECT_EQ(read[0].code, 7);
  EXPECT_EQ(read[0].subbasin, 2);
  EXPECT_EQ(read[0].volume, 1.0 / 3.0);
  EXPECT_EQ(read[0].referenceVolume, 28.5 * std::pow(0.0543, 1.36));
  EXPECT_EQ(read[1].code, 3);
  EXPECT_EQ(read[1].volume, 2.0);
  EXPECT_EQ(read[1].referenceArea, 0.0);
  EXPECT_EQ(read[2].code, 5);
  EXPECT_EQ(read[2].volume, 9.0);
  EXPECT_EQ(list.map.at(7), 0);
  EXPECT_EQ(list.map.at(5), 2);
  EXPECT_EQ(StoragesOf(second.m, 2).Qfirn, 2.0);

  // The block of an earlier version: outflows only.
  std::string old;
  for (size_t i = 0; i < 11; ++i) old += lines[i] + "\n";
  testutil::WriteFile(b.dir.file("old.ftz"), old + "\n[unsatzon_model]\n");
  SetGlaciers(second.m, b.log, {{3, 1}, {5, 3}}, 9.0);
  second.m.ReadStorageFile("old.ftz", 1);
  ASSERT_EQ(second.m.glacier->list->glaciers.size(), 2u);
  EXPECT_EQ(second.m.glacier->list->glaciers[0].code, 3);
  EXPECT_EQ(second.m.glacier->list->glaciers[0].volume, 9.0);
  EXPECT_EQ(StoragesOf(second.m, 3).Qsnow, 3.0);
  second.m.DeleteModule();
}

namespace {

// The tracer concentrations of the storages' outflows, as InitTracers and a step would leave them:
// tracer t, subbasin i holds firn t + i/3 and snow t·i/7.
void SetStorageConcentrations(schneemodellklasse& m, int tracers) {
  m.glacier->storageConcentration.assign(size_t(tracers) + 1, std::vector<GlacierStorageConcentrations>(4));
  for (int t = 1; t <= tracers; ++t)
    for (int i = 1; i <= 3; ++i) m.glacier->storageConcentration[size_t(t)][size_t(i)] = {t + i / 3.0, t * i / 7.0};
}

}  // namespace

// With tracers the block carries, after the outflows, the concentration of each tracer in the outflows of
// the firn's storage and of the snow melt's storage of every subbasin (the melted ice's storage holds none),
// to the last bit, and a warm start takes them back with the outflows: the tracer the storages' water holds.
// A block without them (written by a run without tracers) starts that water without tracer and says so; a
// block of another number of tracers, or whose lines do not fit, ends the run (71) and nothing is taken.
TEST(SnowState, TheTracerTheGlacierStoragesHoldGoesAcrossAWarmStart) {
  Basin b(2, 3, MethodOne());
  ThreeSubbasins(b);
  {
    Model first(b);
    ASSERT_EQ(first.error, 0) << b.console.str();
    SetStorages(first.m, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
    SetStorageConcentrations(first.m, 2);
    first.m.ReadStorageFile("state.ftz", 0);
    first.m.SetInitFlag(1);
    first.m.DeleteModule();
  }
  const std::string text = testutil::ReadFile(b.dir.file("state.ftz"));
  const std::vector<std::string> lines = testutil::Lines(text);
  ASSERT_EQ(lines.size(), size_t(2 + 9 + 1 + 6 + 1)) << text;
  EXPECT_EQ(lines[11], "2 (number of tracers of the glacier storages)");
  std::string firn;
  AppendExact(firn, 1 + 1 / 3.0);
  EXPECT_EQ(lines[12], "1\t1\t" + firn + "\t0.14285714285714285\t(tracer, TG code and its concentrations in the outflows "
                                          "Qfirn_slr and Qsnow_slr)");
  EXPECT_EQ(lines[17].substr(0, 4), "2\t3\t");
  EXPECT_EQ(lines[18], "");

  auto reading = [&](const std::string& block, int tracers) {
    testutil::WriteFile(b.dir.file("in.ftz"), block);
    auto model = std::make_unique<Model>(b);
    EXPECT_EQ(model->error, 0);
    SetStorages(model->m, {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}});
    model->m.glacier->storageConcentration.assign(size_t(tracers) + 1, std::vector<GlacierStorageConcentrations>(4));
    b.console.str("");
    return model;
  };
  {
    auto next = reading(text, 2);
    next->m.ReadStorageFile("in.ftz", 1);
    for (int t = 1; t <= 2; ++t)
      for (int i = 1; i <= 3; ++i) {
        const GlacierStorageConcentrations c = next->m.glacier->storageConcentration[size_t(t)][size_t(i)];
        EXPECT_EQ(c.firn, t + i / 3.0) << t << " " << i;
        EXPECT_EQ(c.snow, t * i / 7.0) << t << " " << i;
      }
    EXPECT_EQ(StoragesOf(next->m, 2).Qsnow, 2.0);
    EXPECT_EQ(b.console.str(), "");
    next->m.DeleteModule();
  }
  {
    // The block of a run without tracers.
    std::string without;
    for (size_t i = 0; i < 11; ++i) without += lines[i] + "\n";
    auto next = reading(without + "\n", 1);
    next->m.ReadStorageFile("in.ftz", 1);
    EXPECT_EQ(StoragesOf(next->m, 3).Qfirn, 3.0);
    EXPECT_EQ(next->m.glacier->storageConcentration[1][3].snow, 0.0);
    EXPECT_EQ(b.console.str(), "WARNING: in snow/glacier model: no tracers of the glacier storages in storage content "
                               "file " + b.dir.file("in.ftz") + ": their water starts without tracer\n");
    next->m.DeleteModule();
  }
  std::string head;
  for (size_t i = 0; i < 11; ++i) head += lines[i] + "\n";
  const std::string label = "\t(tracer, TG code and its concentrations in the outflows Qfirn_slr and Qsnow_slr)\n";
  struct Case {
    std::string tracerLines;
    int tracers;
    std::string message;
  } cases[] = {
      {"2 (number of tracers of the glacier storages)\n", 1,
       "reading number of tracers:\nvalue in actual control is:   1\nbut value in storage file is: 2\n"},
      {"1 (number of tracers of the glacier storages)\n1\t1\t0\t0" + label + "2\t2\t0\t0" + label, 1,
       "reading tracer:\nvalue in actual control is:   1\nbut value in storage file is: 2\n"},
      {"1 (number of tracers of the glacier storages)\n1\t1\t0\t0" + label + "1\t3\t0\t0" + label, 1,
       "reading subbasin code:\nvalue in actual control is:   2\nbut value in storage file is: 3\n"},
      {"1 (number of tracers of the glacier storages)\n1\t1\t0\t-2" + label, 1,
       "reading glacier storage concentration:\nvalue -2 out of range [-1e-06..inf)"},
      {"1 (number of tracers of the glacier storages)\n1\t1\t0" + label, 1,
       "reading glacier storage concentration:\nno value could be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto next = reading(head + c.tracerLines + "\n", c.tracers);
    EXPECT_EQ(CodeOf([&] { next->m.ReadStorageFile("in.ftz", 1); }), 71);
    EXPECT_TRUE(Contains(b.console.str(), "(snow model) error in storage file content " + c.message)) << b.console.str();
    EXPECT_EQ(StoragesOf(next->m, 1).Qice, 9.0);
    EXPECT_EQ(next->m.glacier->storageConcentration[1][1].firn, 0.0);
    next->m.DeleteModule();
  }
}

TEST(SnowState, MissingFileOrBlockIsAColdStart) {
  Basin b(2, 3, MethodOne());
  ThreeSubbasins(b);
  const std::vector<GlacierStorageOutflows> initial = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}};
  Model model(b);
  ASSERT_EQ(model.error, 0);
  SetStorages(model.m, initial);
  model.m.ReadStorageFile("absent.ftz", 1);
  std::string log = b.console.str();
  EXPECT_TRUE(Contains(log, kNoFile + b.dir.file("absent.ftz")));
  EXPECT_TRUE(Contains(log, kColdStart));
  testutil::WriteFile(b.dir.file("other.ftz"), "[routing_model]\n1 2 3\n[unsatzon_model]\n3 (number of subasins)\n");
  model.m.ReadStorageFile("other.ftz", 3);
  log = b.console.str();
  EXPECT_TRUE(Contains(log, "in snow/glacier model: [snow_model] not found in storage content file " +
                                b.dir.file("other.ftz")));
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(StoragesOf(model.m, i).Qice, 1.0);
    EXPECT_EQ(StoragesOf(model.m, i).Qsnow, 3.0);
  }
  EXPECT_EQ(model.m.storageFile, nullptr);
  model.m.DeleteModule();
}

TEST(SnowState, ContentThatDoesNotFitTheModelEndsTheRun) {
  const std::string head = "[routing_model]\n\n[snow_model]\n";
  auto subbasinLines = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i)
      for (const char* q : {"Qice", "Qfirn", "Qsnow"})
        s += std::to_string(i) + "\t0.25(TG code and " + q + "_slr value)\n";
    return s;
  };
  struct Case {
    std::string block;
    std::string message;
  } cases[] = {
      {"2 (number of subasins)\n" + subbasinLines(2),
       "(snow model) error in storage file content reading number of subbasins:\nvalue in actual control "
       "is:   3\nbut value in storage file is: 2\nTavrel throws..."},
      {"3 (number of subasins)\n" + subbasinLines(1) + "3\t0.1(TG code and Qice_slr value)\n",
       "error in storage file content reading subbasin code:\nvalue in actual control is:   2\nbut value in "
       "storage file is: 3\n"},
      {"3 (number of subasins)\n" + subbasinLines(2) + "3\t0.1(TG code and Qice_slr value)\n",
       "error in storage file content reading subbasin code:\nno value could be read from storage file state.ftz"},
      {"3 (number of subasins)\n1\tlots(TG code and Qice_slr value)\n",
       "error in storage file content reading glacier storage outflow:\nno value could be read"},
      {"three (number of subasins)\n", "error in storage file content reading number of subbasins:\nno value"},
      {"3 (number of subasins)\n" + subbasinLines(3) + "1 (number of glaciers)\n7\t2\tnone\n",
       "error in storage file content reading glacier record:\nno value could be read"},
      // Numbers that are none, and outflows or glaciers below 0.
      {"3 (number of subasins)\n1\tnan(TG code and Qice_slr value)\n",
       "(snow model) error in storage file content reading glacier storage outflow:\nvalue nan out of range "
       "[-1e-06..inf) in storage file state.ftz\nTavrel throws..."},
      {"3 (number of subasins)\n1\t1e999(TG code and Qice_slr value)\n",
       "error in storage file content reading glacier storage outflow:\nvalue inf out of range [-1e-06..inf)"},
      {"3 (number of subasins)\n1\t-0.5(TG code and Qice_slr value)\n",
       "error in storage file content reading glacier storage outflow:\nvalue -0.5 out of range [-1e-06..inf)"},
      {"3 (number of subasins)\n" + subbasinLines(3) + "1 (number of glaciers)\n7\t2\t-1e6\t1\t1\n",
       "error in storage file content reading glacier record:\nvalue -1e+06 out of range [-1e-06..inf)"},
  };
  for (const Case& c : cases) {
    Basin b(2, 3, MethodOne());
    ThreeSubbasins(b);
    testutil::WriteFile(b.dir.file("state.ftz"), head + c.block);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    SetStorages(model.m, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
    EXPECT_EQ(CodeOf([&] { model.m.ReadStorageFile("state.ftz", 1); }), 71) << c.message;
    EXPECT_TRUE(Contains(b.console.str(), c.message)) << b.console.str();
    // Nothing of a block that does not fit is taken over.
    EXPECT_EQ(StoragesOf(model.m, 1).Qice, 1.0);
    EXPECT_EQ(model.m.storageFile, nullptr);
    model.m.DeleteModule();
  }
}

// A whole number of the block that does not fit its type is read as a word in its place is: the same
// entry, code 71, and nothing taken over, never a wrapped count or code.
TEST(SnowState, NumberBeyondItsTypeEndsAsAWordInItsPlace) {
  const std::string head = "[routing_model]\n\n[snow_model]\n";
  std::string subbasins;
  for (int i = 1; i <= 3; ++i)
    for (const char* q : {"Qice", "Qfirn", "Qsnow"})
      subbasins += std::to_string(i) + "\t0.25(TG code and " + q + "_slr value)\n";
  struct Case {
    std::string block;  // '@' stands for the value
    const char* label;
  } cases[] = {
      {"@ (number of subasins)\n" + subbasins, "number of subbasins"},
      {"3 (number of subasins)\n1\t0.25(TG code and Qice_slr value)\n@\t0.25(TG code and Qfirn_slr value)\n",
       "subbasin code"},
      {"3 (number of subasins)\n" + subbasins + "@ (number of glaciers)\n7\t2\t1\t2\t3\n", "number of glaciers"},
      {"3 (number of subasins)\n" + subbasins + "1 (number of glaciers)\n7\t@\t1\t2\t3\n", "glacier record"},
  };
  for (const Case& c : cases) {
    for (const char* value : {"x", "99999999999", "-99999999999999999999"}) {
      SCOPED_TRACE(std::string(c.label) + " " + value);
      Basin b(2, 3, MethodOne());
      ThreeSubbasins(b);
      std::string block = c.block;
      block.replace(block.find('@'), 1, value);
      testutil::WriteFile(b.dir.file("state.ftz"), head + block);
      Model model(b);
      ASSERT_EQ(model.error, 0);
      SetStorages(model.m, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
      b.console.str("");
      EXPECT_EQ(CodeOf([&] { model.m.ReadStorageFile("state.ftz", 1); }), 71);
      EXPECT_EQ(b.console.str(), std::string("(snow model) error in storage file content reading ") + c.label +
                                     ":\nno value could be read from storage file state.ftz\nTavrel throws...\n");
      EXPECT_EQ(StoragesOf(model.m, 1).Qice, 1.0);
      model.m.DeleteModule();
    }
  }
}

// Mode 2 (and 4) neither reads nor writes; without glaciers nothing is read and zeros are written, which a
// run with glaciers reads as outflows 0; a run that did not complete (init flag 0) writes nothing.
TEST(SnowState, ReadModesGlaciersAndTheInitFlag) {
  Basin b(2, 3, MethodOne());
  ThreeSubbasins(b);
  {
    Model model(b);
    model.m.ReadStorageFile("state.ftz", 2);
    EXPECT_TRUE(model.m.storageFileName.empty());
    model.m.SetInitFlag(1);
    model.m.DeleteModule();
    EXPECT_FALSE(std::filesystem::exists(b.dir.file("state.ftz")));
  }
  {
    Model model(b);
    model.m.ReadStorageFile("state.ftz", 1);  // no glaciers: the name only
    EXPECT_EQ(model.m.storageFileName, "state.ftz");
    EXPECT_FALSE(Contains(b.console.str(), "cold start"));
    model.m.SetInitFlag(0);
    model.m.DeleteModule();
    EXPECT_FALSE(std::filesystem::exists(b.dir.file("state.ftz")));
  }
  {
    Model model(b);
    model.m.ReadStorageFile("state.ftz", 1);
    model.m.SetInitFlag(1);
    model.m.DeleteModule();
  }
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(b.dir.file("state.ftz")));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "[snow_model]");
  EXPECT_EQ(lines[8], "3\t0(TG code and Qice_slr value)");
  Model glaciers(b);
  SetStorages(glaciers.m, {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}});
  glaciers.m.ReadStorageFile("state.ftz", 1);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(StoragesOf(glaciers.m, i).Qfirn, 0.0);
  glaciers.m.DeleteModule();
}

// The albedo the snow cover left in the last step (what evapotranspiration sees first in the next run) is
// written beside the state file and read back, to the bit, when the next run reads the snow cover's state
// grids (readgrid 1); with readgrid 0 the albedo of the set-up stays. Without the file the set-up's albedo
// stays too, with WARNING entries.
TEST(SnowState, TheAlbedoOfTheLastStepGoesAcrossAWarmStart) {
  Basin b(2, 3, MethodOne());
  b.s.writeDoubleGrids = true;
  double** albedo = b.Grid("albedo");
  for (long r = 1; r <= 2; ++r)
    for (long c = 1; c <= 3; ++c) albedo[r][c] = 0.45 + 0.9 / double(r + 2 * c);
  auto values = [&] {
    std::vector<double> v;
    for (long r = 1; r <= 2; ++r)
      for (long c = 1; c <= 3; ++c) v.push_back(b.Grid("albedo")[r][c]);
    return v;
  };
  const std::vector<double> left = values();
  {
    Model first(b);
    ASSERT_EQ(first.error, 0) << b.console.str();
    first.m.ReadStorageFile("state.ftz", 0);
    first.m.SetInitFlag(1);
    first.m.DeleteModule();
  }
  ASSERT_TRUE(std::filesystem::exists(b.dir.file("state.ftz_albedo")));
  for (const int readGrid : {1, 0}) {
    b.Fill("albedo", 0.2);  // the land use's albedo of the set-up
    Model next(b);
    ASSERT_EQ(next.error, 0);
    next.m.readGrid = readGrid;
    next.m.ReadStorageFile("state.ftz", 1);
    const std::vector<double> read = values();
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], readGrid == 1 ? left[i] : 0.2) << readGrid << " " << i;
    next.m.DeleteModule();
  }
  std::filesystem::remove(b.dir.file("state.ftz_albedo"));
  b.Fill("albedo", 0.2);
  Model without(b);
  ASSERT_EQ(without.error, 0);
  without.m.readGrid = 1;
  without.m.ReadStorageFile("state.ftz", 1);
  EXPECT_EQ(b.Grid("albedo")[1][1], 0.2);
  EXPECT_TRUE(Contains(b.console.str(), "in snow model: no albedo grid beside the storage content file"));
  without.m.DeleteModule();
}

// A block that cannot be written ends the run with the write error once the model has released its grids.
TEST(SnowState, FailedWriteIsReported) {
  Basin b(2, 3, MethodOne());
  b.s.outputDirectory = b.dir.file("no/such/dir") + "/";
  Model model(b);
  ASSERT_EQ(model.error, 0);
  model.m.ReadStorageFile("state.ftz", 0);
  model.m.SetInitFlag(1);
  EXPECT_EQ(CodeOf([&] { model.m.DeleteModule(); }), 18);
  EXPECT_TRUE(
      Contains(b.console.str(), "write error " + b.dir.file("no/such/dir/state.ftz") + ": No such file or directory"));
  EXPECT_EQ(b.Index("snowstorage_solid"), 0);
}

TEST(SnowState, CheckStorageValueAllowsARelativeDifferenceOfOneIn100000) {
  struct Case {
    const char* stored;
    double control;
    bool mismatch;
  } cases[] = {{"100", 100.0009, false}, {"100", 100.0011, true}, {"-50", -50.0, false},
               {"0", 0.0, false},        {"0", 1e-12, true},       {"2.5e-3", 2.5000249e-3, false}};
  for (const Case& c : cases) {
    Basin b(1, 1, MethodOne());
    testutil::WriteFile(b.dir.file("v.txt"), std::string(c.stored) + " (value)\n");
    Model model(b);
    model.m.storageFile = std::fopen(b.dir.file("v.txt").c_str(), "r");
    const int code = CodeOf([&] { model.m.CheckStorageValue(c.control, "kice"); });
    EXPECT_EQ(code, c.mismatch ? 71 : 0) << c.stored << " " << c.control;
    if (c.mismatch) {
      EXPECT_TRUE(Contains(b.console.str(), "error in storage file content reading kice:\n"));
    }
    std::fclose(model.m.storageFile);
    model.m.storageFile = nullptr;
    model.m.DeleteModule();
  }
}

// ------------------------------------------------------------------------------------------ lakes

namespace {

void WithLakeSection(Basin& b, const Section& sec, const std::string& lake) {
  testutil::WriteFile(b.s.controlFile, sec.Text() + lake);
}

}  // namespace

TEST(SnowLakes, WithoutALakeGridLakesAreOff) {
  Basin b(1, 2, MethodOne());
  WithLakeSection(b, MethodOne(), "[lake_model]\n1 flow control parameter\n");
  Model model(b);
  model.m.InitLakeModel("[lake_model]");
  EXPECT_TRUE(Contains(b.console.str(),
                       "no LAKE-grid was found in snow_model\nLake modelling is switched off for snow_model."));
  EXPECT_EQ(model.m.lakeFlowControl, 0);
  model.m.DeleteModule();
}

// A lake cell with ponding water takes all precipitation as rain, even at −20 °C; the ponding grid of the
// top layer serves when there is no "ponding_storage".
TEST(SnowLakes, LakeCellWithPondingWaterGetsRain) {
  Basin b(1, 2, MethodOne());
  WithLakeSection(b, MethodOne(), "[lake_model]\n1 flow control parameter\n");
  double** lake = b.Add("lake_codes", 0);
  double** pond = b.Add("ponding_storage_top", 0);
  lake[1][1] = 3;
  pond[1][1] = 0.2;
  Model model(b);
  ASSERT_EQ(model.error, 0);
  model.m.InitLakeModel("[lake_model]");
  EXPECT_EQ(model.m.lakeFlowControl, 1);
  EXPECT_EQ(model.m.pondingStorage, pond);
  model.m.BindPrecipitation(false);
  b.Fill("temperature", -20);
  b.Fill("precipitation", 10);
  model.m.ComputeStep(3, 5, 1, 2004);
  EXPECT_EQ(b.Grid("rain_fraction")[1][1], 10.0);
  EXPECT_EQ(b.Grid("snow_fraction")[1][2], 10.0);
  model.m.DeleteModule();
}

TEST(SnowLakes, SetUpFailures) {
  struct Case {
    std::string lakeSection;
    bool pond;
    int code;
    std::string message;
  } cases[] = {
      {"[lake_model]\n1 flow control parameter\n", false, 28,
       "\n\n=======================================\n!!!! ERROR !!!! \n\n\nLAKE-grid was found, but no "
       "POND-Grid. For using lakes,\nboth grids as well as the MAXPOND grid must be present.\n\n"
       "=======================================\n"},
      {"", true, 17, "error in control file, [lake_model]; (EOF)not found!"},
      {"[lake_model]\nnone\n", true, 17, "error in control file, flow control parameter for ; snow_modelnot found!"},
      {"[lake_model]\n0 flow control parameter\n", false, 0, ""},  // off: no ponding grid needed
  };
  for (const Case& c : cases) {
    Basin b(1, 2, MethodOne());
    WithLakeSection(b, MethodOne(), c.lakeSection);
    b.Add("lake_codes", 1);
    if (c.pond) b.Add("ponding_storage", 1);
    Model model(b);
    ASSERT_EQ(model.error, 0);
    EXPECT_EQ(CodeOf([&] { model.m.InitLakeModel("[lake_model]"); }), c.code) << c.message;
    EXPECT_TRUE(Contains(b.console.str(), c.message)) << b.console.str();
    EXPECT_EQ(model.m.controlFile, nullptr);  // closed in every case
    model.m.DeleteModule();
  }
}
