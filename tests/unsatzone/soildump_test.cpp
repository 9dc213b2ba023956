// Dump files of the soil column: the binary file written and read back exactly, its size for each layout,
// the file names, the checks at the edges of their ranges, the repair, the counting of events and the
// readable file.
#include "unsatzone/soildump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::ScratchDir;

// A record with a distinct value in every place.
SoilDumpRecord Filled(const SoilDumpLayout& l) {
  SoilDumpRecord r(l);
  double v = 0.125;
  auto fill = [&v](std::vector<double>& b) {
    for (double& x : b) x = (v += 1.0 / 3);
  };
  r.rootLayer = 3;
  r.meanSuction = -1.0 / 7;
  r.inputFlux = 2e-7;
  r.baseflow = -3.5e-8;
  fill(r.realTranspiration);
  for (auto& b : r.column) fill(b);
  if (l.heat)
    for (auto& b : r.heatColumn) fill(b);
  r.heatStepSeconds = 450;
  if (l.layeredSnow)
    for (auto& b : r.snow) fill(b);
  r.upperIndexSnow = -2;
  r.snowStorageSolid = 12.5;
  r.snowStorageLiquid = 0.75;
  r.snowStorageTotal = 13.25;
  r.soilType = 7;
  fill(r.landuse);
  r.hour = 6;
  r.day = 1;
  r.month = 2;
  r.year = 2020;
  r.waterSubsteps = 4;
  r.dt = 900;
  r.top = -1;
  r.heatSteps = 8;
  r.heatPerWater = 2;
  r.airTemperature = -3.25;
  r.surfaceTemperature = -1.5;
  return r;
}

bool SameBits(const SoilDumpRecord& a, const SoilDumpRecord& b) {
  auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
  };
  bool ok = a.rootLayer == b.rootLayer && a.meanSuction == b.meanSuction && a.inputFlux == b.inputFlux &&
            a.baseflow == b.baseflow && same(a.realTranspiration, b.realTranspiration) && a.soilType == b.soilType &&
            same(a.landuse, b.landuse) && a.hour == b.hour && a.day == b.day && a.month == b.month &&
            a.year == b.year && a.waterSubsteps == b.waterSubsteps && a.dt == b.dt && a.top == b.top;
  for (int k = 0; k < kDumpColumnBlocks; ++k) ok = ok && same(a.column[k], b.column[k]);
  if (a.layout.heat) {
    for (int k = 0; k < kDumpHeatBlocks; ++k) ok = ok && same(a.heatColumn[k], b.heatColumn[k]);
    ok = ok && a.heatStepSeconds == b.heatStepSeconds && a.heatSteps == b.heatSteps &&
         a.heatPerWater == b.heatPerWater && a.airTemperature == b.airTemperature &&
         a.surfaceTemperature == b.surfaceTemperature;
  }
  if (a.layout.layeredSnow) {
    for (int k = 0; k < kDumpSnowBlocks; ++k) ok = ok && same(a.snow[k], b.snow[k]);
    ok = ok && a.upperIndexSnow == b.upperIndexSnow && a.snowStorageSolid == b.snowStorageSolid &&
         a.snowStorageLiquid == b.snowStorageLiquid && a.snowStorageTotal == b.snowStorageTotal;
  }
  return ok;
}

TEST(SoilDump, BinaryFileIsWrittenAndReadBackExactly) {
  ScratchDir dir;
  // Size in bytes: integers R, soil type, 4 date values, top (+ heat steps per water sub-step with heat),
  // doubles as listed in the file layout.
  struct Case {
    SoilDumpLayout layout;
    size_t bytes;
  };
  // S = 3, N = 5, V = 2: column blocks of 9 values, snow blocks of 4.
  const size_t plain = 4 + 8 * 3 + 8 * 3 + 8 * 14 * 9 + 4 + 8 * 2 + 4 * 4 + 8 * 2 + 4;
  const Case cases[] = {
      {{0, 5, 2, false, false}, 4 + 8 * 3 + 8 * 3 + 8 * 14 * 6 + 4 + 8 * 2 + 4 * 4 + 8 * 2 + 4},
      {{3, 5, 2, false, false}, plain},
      {{3, 5, 2, true, false}, plain + 8 * 7 * 9 + 8 + 8 + 4 + 8 + 8},
      {{3, 5, 2, true, true}, plain + 8 * 7 * 9 + 8 + 8 + 4 + 8 + 8 + 8 * 4 * 4 + 8 * 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    const SoilDumpRecord written = Filled(k.layout);
    const std::string path = dir.file("x.dmp");
    ASSERT_TRUE(WriteSoilDump(path.c_str(), written));
    EXPECT_EQ(std::filesystem::file_size(path), k.bytes);
    SoilDumpRecord read(k.layout);
    ASSERT_TRUE(ReadSoilDump(path.c_str(), read));
    EXPECT_TRUE(SameBits(written, read));
    // A file of another layout is refused: too short or too long.
    SoilDumpLayout other = k.layout;
    other.soilLayers += 1;
    SoilDumpRecord longer(other);
    EXPECT_FALSE(ReadSoilDump(path.c_str(), longer));
    other.soilLayers -= 2;
    SoilDumpRecord shorter(other);
    EXPECT_FALSE(ReadSoilDump(path.c_str(), shorter));
  }
  SoilDumpRecord r(cases[0].layout);
  EXPECT_FALSE(ReadSoilDump(dir.file("missing.dmp").c_str(), r));
  EXPECT_FALSE(WriteSoilDump(dir.file("no/such/dir.dmp").c_str(), r));
}

TEST(SoilDump, FileNamesListTheEventsInTheirOrder) {
  SoilDumpEvents e;
  e.theta = true;
  e.thetaIndex = 3;
  EXPECT_EQ(SoilDumpFileName(e, 0, 12, 40, 2, 2020, 1, 1, 6, ".dmp"),
            "MPI_0_theta(3)_dump_row_12_col_40_substep_2_2020010106.dmp");
  e.heat = true;
  e.heatIndex = -1;
  e.dgw = true;
  e.thetaSnow = true;
  e.thetaSnowIndex = 0;
  EXPECT_EQ(SoilDumpFileName(e, 0, 1, 2, 1, 987, 12, 31, 23, ".dmp_asc"),
            "MPI_0_heat(-1)_theta(3)_dgw_thetasnow(0)_dump_row_1_col_2_substep_1_987123123.dmp_asc");
}

// A column of 2 snow and 3 soil layers: indices -2..3 at elements 0..5, the layers -1..3 checked.
struct CheckColumn {
  double theta[6] = {-9999, 0.2, 0.3, 0.3, 0.3, 0.3};
  double sat[6] = {0.9, 0.9, 0.9, 0.45, 0.45, 0.45};
  double T[6] = {-9999, -2.0, -1.0, 0.5, 1.0, 1.5};
  double T0[6] = {-9999, -2.0, -1.0, 0.5, 1.0, 1.5};
  SoilDumpCheckInput Input() {
    SoilDumpCheckInput in;
    in.snowLayers = 2;
    in.soilLayers = 3;
    in.theta = theta + 2;
    in.thetaSat = sat + 2;
    in.temperature = T + 2;
    in.temperatureStart = T0 + 2;
    in.top = -2;  // the top layer of the column is index -1
    in.surfaceBound = -3;
    return in;
  }
};

TEST(SoilDump, ChecksAtTheEdgesOfTheirRanges) {
  struct Case {
    const char* what;
    int index;  // column index to change (-2..3), or 9 for the baseflow
    bool temperature;
    double value;
    bool dgw, theta, snow, heat;
    int noted;
  };
  const Case cases[] = {
      {"quiet column", 1, false, 0.3, false, false, false, false, 0},
      {"exactly saturation plus 0.001", 2, false, 0.451, false, false, false, false, 0},
      {"above saturation", 2, false, 0.4512, false, true, false, false, 2},
      {"negative", 3, false, -1e-9, false, true, false, false, 3},
      {"nodata in the empty top snow layer", -1, false, -9999, false, false, false, false, 0},
      {"snow above an empty layer", 0, false, -9999, false, false, true, false, 0},
      {"baseflow 10", 9, false, 10, false, false, false, false, 0},
      {"baseflow below -10", 9, false, -10.5, true, false, false, false, 0},
      {"temperature exactly 70 is in range but a local extreme", 3, true, 70, false, false, false, true, 3},
      {"temperature 70.5", 3, true, 70.5, false, false, false, true, 3},
      {"local minimum in layer 2", 2, true, -5, false, false, false, true, 2},
      {"within the neighbours", 2, true, 0.9, false, false, false, false, 0},
      {"top layer above its bounds", -1, true, 0.5, false, false, false, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CheckColumn c;
    SoilDumpCheckInput in = c.Input();
    if (k.index == 9)
      in.baseflow = k.value;
    else if (k.temperature)
      c.T[k.index + 2] = k.value;
    else
      c.theta[k.index + 2] = k.value;
    const SoilDumpEvents e = CheckSoilColumn(in);
    EXPECT_EQ(e.dgw, k.dgw);
    EXPECT_EQ(e.theta, k.theta);
    EXPECT_EQ(e.thetaSnow, k.snow);
    EXPECT_EQ(e.heat, k.heat);
    EXPECT_EQ(e.Any(), k.dgw || k.theta || k.snow || k.heat);
    if (k.theta) {
      EXPECT_EQ(e.thetaIndex, k.noted);
    }
    if (k.snow) {
      EXPECT_EQ(e.thetaSnowIndex, k.noted);
    }
    if (k.heat) {
      EXPECT_EQ(e.heatIndex, k.noted);
    }
  }
}

TEST(SoilDump, RepairPutsValuesBackInRange) {
  double baseflow = -12;
  double theta[4] = {0, -0.01, 0.47, 0.3};
  double sat[4] = {0, 0.45, 0.45, 0.45};
  double T[4] = {0, 80, 5.0, 1.0};  // layer 2 a local maximum: neighbours 80 (start 1), 1
  double T0[4] = {0, 1.0, 0.5, 0.8};
  SoilDumpEvents e;
  e.dgw = e.theta = e.heat = true;
  SoilDumpRepairInput in{3, &baseflow, theta, sat, T, T0, -1.0};
  RepairSoilColumn(e, in);
  EXPECT_EQ(baseflow, -10);
  EXPECT_EQ(theta[1], 0);
  EXPECT_EQ(theta[2], 0.45);
  EXPECT_EQ(theta[3], 0.3);
  EXPECT_EQ(T[1], 70);
  // Layer 2 lies below layer 1 (now 70) and stays; the deepest layer, 1.0 between its start 0.8 and the
  // layer above (0.5 at the start, 5 now), stays too.
  EXPECT_EQ(T[2], 5.0);
  EXPECT_EQ(T[3], 1.0);
  double T2[4] = {0, 0.0, 9.0, 1.0};
  double T20[4] = {0, 0.0, 0.5, 0.8};
  SoilDumpRepairInput in2{3, &baseflow, theta, sat, T2, T20, -1.0};
  baseflow = 11;
  RepairSoilColumn(e, in2);
  EXPECT_EQ(baseflow, 10);
  EXPECT_EQ(T2[2], 1.0);  // the largest of 0.5, 0 (start and current above), 0.8 and 1.0 below
}

TEST(SoilDump, EventsAreCountedAndTheOptionsDecide) {
  SoilDumpOptions o{true, false, true, 3};
  // Events 1..5 with a maximum of 3: files for the first three, messages for the first two, the third
  // with the closing line, later events repaired without a message.
  const SoilDumpAction expected[] = {SoilDumpAction::kRepairWithMessage, SoilDumpAction::kRepairWithMessage,
                                     SoilDumpAction::kRepairWithLastMessage, SoilDumpAction::kRepair,
                                     SoilDumpAction::kRepair};
  int64_t count = 0;
  int files = 0;
  for (SoilDumpAction a : expected) {
    files += SoilDumpWritesFiles(o, count);
    ++count;
    EXPECT_EQ(SoilDumpAfterEvent(o, count), a) << count;
  }
  EXPECT_EQ(files, 3);
  o.maxDumpFiles = 0;  // no limit: every event writes, repair without a message
  EXPECT_TRUE(SoilDumpWritesFiles(o, 1000));
  EXPECT_EQ(SoilDumpAfterEvent(o, 1), SoilDumpAction::kRepair);
  o.closeAfterDump = true;  // closing wins over repair
  EXPECT_EQ(SoilDumpAfterEvent(o, 1), SoilDumpAction::kClose);
  o = SoilDumpOptions{true, false, false, 0};
  EXPECT_EQ(SoilDumpAfterEvent(o, 1), SoilDumpAction::kNothing);
}

TEST(SoilDump, ReadableFileSetsCurrentBesideStartValues) {
  ScratchDir dir;
  const SoilDumpLayout l{1, 2, 1, true, true};  // column indices 0..2 at elements 1..3
  SoilDumpRecord now(l), then(l);
  now.column[kDumpTheta] = {9, 0.25, 0.5, 0.125};
  then.column[kDumpTheta] = {9, 0.3, 0.4, 0.1};
  now.snow[kDumpSweSolid] = {7, 12.5};
  then.snow[kDumpSweSolid] = {7, 13};
  now.surfaceTemperature = -1.5;
  const std::string path = dir.file("x.dmp_asc");
  ASSERT_TRUE(WriteSoilDumpText(path.c_str(), now, then, -2));
  const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(path));
  ASSERT_EQ(lines.size(), 1u + 8 + 12 + 2);
  EXPECT_EQ(lines[0],
            "this file contains some values in human readabel format for layered snow model and heat transfer model");
  EXPECT_EQ(lines[1], "     swes 12.5\t");
  EXPECT_EQ(lines[2], "dump.swes 13\t");
  EXPECT_EQ(lines[9], "     theta_sl 0.25\t0.5\t0.125\t");
  EXPECT_EQ(lines[10], "dump.theta_sl 0.3\t0.4\t0.1\t");
  EXPECT_EQ(lines[21], "    Tsurf -1.5\t");
  EXPECT_EQ(lines[22], "dump.Tsurf -2\t");
  // Without heat transport and layered snow no readable file.
  const SoilDumpLayout plain{0, 2, 1, false, false};
  SoilDumpRecord p(plain);
  ASSERT_TRUE(WriteSoilDumpText(dir.file("none.dmp_asc").c_str(), p, p, 0));
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.dmp_asc")));
}

}  // namespace
