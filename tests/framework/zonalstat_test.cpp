#include "framework/zonalstat.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/routstat.h"
#include "framework/signals.h"
#include "testutil.h"

// A close that fails after every byte was written, as a network file system or a quota may fail one: the
// next fclose of a stream of the armed file closes it and reports EIO. Every other close is the system's.
namespace closefault {
dev_t device = 0;
ino_t inode = 0;
bool armed = false;
void Arm(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  device = st.st_dev;
  inode = st.st_ino;
  armed = true;
}
}  // namespace closefault

extern "C" int fclose(FILE* stream) {
  using Close = int (*)(FILE*);
  static const Close system = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "fclose"));
  struct stat st {};
  if (closefault::armed && stream && ::fstat(::fileno(stream), &st) == 0 && st.st_dev == closefault::device &&
      st.st_ino == closefault::inode) {
    closefault::armed = false;
    system(stream);
    errno = EIO;
    return EOF;
  }
  return system(stream);
}

namespace {

// Zone table of three zones, codes 3, 7 and 9, entry 0 for the whole area.
std::vector<ZoneRecord> ThreeZones() {
  return {{0, 0, 0, 2.5, 0}, {0, 0, 3, 0.25, 0}, {0, 0, 7, 0.5, 0}, {0, 0, 9, 0.25, 0}};
}

struct StatFixture {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
  std::vector<StatRegistryEntry> registry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  std::vector<ZoneRecord> zones = ThreeZones();
  char fileName[1201] = "stat.txt";

  std::string Path() const { return fileName; }
  std::string OutDir() const { return dir.path() + "/"; }

  // Code thrown by f, 0 when it returned.
  template <class F>
  static int CodeOf(F f) { return testutil::CodeOf(f); }
};

// Two steps of contributions: step 1 gives zone 3 the values 1 and 3, zone 7 the value 4 and zone 9
// nothing; step 2 gives zone 3 the value 6, zone 7 twice 2 and zone 9 the value 1 (all weights 1).
void RunTwoSteps(zonalstatistic& t) {
  t.ResetStep();
  t.Add(1, 1, 1, 1.0, 1.0);
  t.Add(1, 2, 1, 3.0, 1.0);
  t.Add(1, 3, 2, 4.0, 1.0);
  t.WriteStep(2001, 1, 1, 0);
  t.ResetStep();
  t.Add(1, 1, 1, 6.0, 1.0);
  t.Add(1, 2, 2, 2.0, 1.0);
  t.Add(1, 3, 2, 2.0, 1.0);
  t.Add(1, 4, 3, 1.0, 1.0);
  t.WriteStep(2001, 1, 1, 1);
}

struct ModeCase {
  const char* name;
  int code;
  int precision;
  std::vector<int> list;  // codes, written from index 1
  std::string file;
};

const std::string kHead3 = "YY\tMM\tDD\tHH\t\"3\"\t\"7\"\t\"9\"\ttot_average\nq_submodel:mod\n"
                           "--\t--\t--\t--\t0.2500000\t0.5000000\t0.2500000\t1.0000\n";
const std::string kHeadTotal = "YY\tMM\tDD\tHH\ttot_average\nq_submodel:mod\n--\t--\t--\t--\t1.0000\n";

class ZonalStatisticModes : public ::testing::TestWithParam<ModeCase> {};

// Step 1: means 2, 4, 0 and total 8/3; step 2: means 6, 2, 1 and total 11/4. Over both steps the mean
// modes give S/W of all contributions (10/3, 8/3, 1, total 19/7); the sum modes carry S over and divide by
// the W of the last step (10/1, 8/2, 1/1, total 19/4).
TEST_P(ZonalStatisticModes, GoldenFile) {
  const ModeCase& c = GetParam();
  StatFixture f;
  std::vector<int> list = {0};
  list.insert(list.end(), c.list.begin(), c.list.end());
  int result = -1;
  zonalstatistic t(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1, 4, f.zones.data(), 3,
                   c.code, c.precision, f.fileName, f.OutDir().c_str(), int(c.list.size()), list.data());
  ASSERT_EQ(result, 0);
  EXPECT_EQ(t.WriteHeader("q", "mod", f.registry.data(), kStatRegistryCapacity), 0);
  RunTwoSteps(t);
  t.Release();
  EXPECT_EQ(testutil::ReadFile(f.Path()), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ZonalStatisticModes,
    ::testing::Values(
        ModeCase{"zones_mean_every_step", 2001, 99, {},
                 kHead3 + "2001\t 1\t 1\t 0\t2\t4\t0\t2.66667\n2001\t 1\t 1\t 1\t6\t2\t1\t2.75\n"},
        ModeCase{"three_decimals", 2001, 3, {},
                 kHead3 + "2001\t 1\t 1\t 0\t2.000\t4.000\t0.000\t2.667\n2001\t 1\t 1\t 1\t6.000\t2.000\t1.000\t2.750\n"},
        ModeCase{"zones_mean_two_steps", 2002, 99, {}, kHead3 + "2001\t 1\t 1\t 1\t3.33333\t2.66667\t1\t2.71429\n"},
        ModeCase{"zones_sum_two_steps", 4002, 99, {}, kHead3 + "2001\t 1\t 1\t 1\t10\t4\t1\t4.75\n"},
        ModeCase{"total_mean", 1001, 99, {}, kHeadTotal + "2001\t 1\t 1\t 0\t2.66667\n2001\t 1\t 1\t 1\t2.75\n"},
        ModeCase{"total_sum_two_steps", 3002, 99, {}, kHeadTotal + "2001\t 1\t 1\t 1\t4.75\n"},
        ModeCase{"mode_7_is_total_sum", 7002, 99, {3, 9}, kHeadTotal + "2001\t 1\t 1\t 1\t4.75\n"},
        ModeCase{"listed_mean", 5001, 99, {3, 9},
                 "YY\tMM\tDD\tHH\t\"3\"\t\"9\"\ttot_average\nq_submodel:mod\n--\t--\t--\t--\t0.2500000\t0.2500000\t1.0000\n"
                 "2001\t 1\t 1\t 0\t2\t0\t2.66667\n2001\t 1\t 1\t 1\t6\t1\t2.75\n"},
        // Rows take their columns where the head row does: in list order, also for a list that the
        // construction accepts out of the zones' order.
        ModeCase{"listed_in_list_order", 5001, 99, {9, 7},
                 "YY\tMM\tDD\tHH\t\"9\"\t\"7\"\ttot_average\nq_submodel:mod\n--\t--\t--\t--\t0.2500000\t0.5000000\t1.0000\n"
                 "2001\t 1\t 1\t 0\t0\t4\t2.66667\n2001\t 1\t 1\t 1\t1\t2\t2.75\n"},
        ModeCase{"listed_sum_two_steps", 6002, 99, {7},
                 "YY\tMM\tDD\tHH\t\"7\"\ttot_average\nq_submodel:mod\n--\t--\t--\t--\t0.5000000\t1.0000\n"
                 "2001\t 1\t 1\t 1\t4\t4.75\n"},
        ModeCase{"interval_0_never_writes", 2000, 99, {}, kHead3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZonalStatistic, SwitchedOffTableDoesNothing) {
  StatFixture f;
  int result = -1;
  zonalstatistic t(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1, 4, f.zones.data(), 3,
                   1000, 99, f.fileName, f.OutDir().c_str(), 0, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(t.constructed, 1);
  EXPECT_EQ(std::string(f.fileName), "stat.txt");  // no directory put in front
  f.zones[1].cellCount = 42;
  EXPECT_EQ(t.WriteHeader("q", "mod", f.registry.data(), kStatRegistryCapacity), -1);
  RunTwoSteps(t);
  t.Flush();
  t.Release();
  EXPECT_FALSE(std::filesystem::exists(f.OutDir() + "stat.txt"));
  EXPECT_EQ(f.registry[0].latest, nullptr);
  EXPECT_EQ(f.zones[1].cellCount, 42);  // the zone table is not touched
  EXPECT_EQ(f.console.str(), "");
}

// A weight-grid cell of nodata, and a cell outside the grid, count with their own weight.
TEST(ZonalStatistic, WeightGridCellsWeighTheValues) {
  StatFixture f;
  std::vector<ZoneRecord> zones = {{0, 0, 0, 1, 0}, {0, 0, 4, 1, 0}};
  double row1[3] = {0, 0.5, -9999};
  double* grid[2] = {nullptr, row1};
  int result = -1;
  zonalstatistic t(result, &f.log, nullptr, 0, grid, 1, 2, zones.data(), 1, 2001, 99, f.fileName, nullptr, 0,
                   nullptr);
  ASSERT_EQ(result, 0);
  t.ResetStep();
  t.Add(1, 1, 1, 4.0, 1.0);   // weight 0.5: S += 2, W += 0.5
  t.Add(1, 2, 1, 2.0, 1.0);   // nodata weight: S += 2, W += 1
  t.Add(5, 5, 1, 10.0, 2.0);  // outside the grid: S += 20, W += 2
  EXPECT_DOUBLE_EQ(zones[1].areaSum, 4.0);
  EXPECT_DOUBLE_EQ(zones[1].areaSum2, 3.5);
  EXPECT_DOUBLE_EQ(zones[1].cellCount, 24.0);
  t.WriteStep(2001, 1, 1, 0);
  EXPECT_DOUBLE_EQ(t.RegistryBlock().latest[1], 24.0 / 3.5);
  EXPECT_DOUBLE_EQ(t.RegistryBlock().latest[2], 24.0 / 3.5);
}

// Zones added side by side on four threads, each by its own adder over its cells in grid order, give the
// sums of Add cell by cell, to the bit (values of very different size make the order of the sums count),
// and the same file; an adder of a table that is off changes nothing.
TEST(ZonalStatistic, ZoneAddersOnThreadsGiveTheSumsOfAdd) {
  constexpr int kRows = 7, kCols = 9;
  std::vector<std::vector<double>> weights(kRows + 1, std::vector<double>(kCols + 1, 0.0));
  std::vector<double*> grid(kRows + 1, nullptr);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) weights[size_t(r)][size_t(c)] = (r * c) % 5 == 0 ? -9999 : 0.1 * ((r + 3 * c) % 7);
    grid[size_t(r)] = weights[size_t(r)].data();
  }
  auto zoneOf = [](int r, int c) { return 1 + (r * 7 + c * 3) % 3; };
  auto valueOf = [](int r, int c) { return ((r + c) % 2 ? 1e16 : 0.1) * (1 + r - c); };
  StatFixture a, b;
  std::string files[2];
  std::vector<ZoneRecord> sums[2];
  for (int k = 0; k < 2; ++k) {
    StatFixture& f = k == 0 ? a : b;
    int result = -1;
    zonalstatistic t(result, &f.log, nullptr, 0, grid.data(), kRows, kCols, f.zones.data(), 3, 2001, 99, f.fileName,
                     f.OutDir().c_str(), 0, nullptr);
    ASSERT_EQ(result, 0);
    t.WriteHeader("Sums", "test", nullptr, 0);
    t.ResetStep();
    if (k == 0) {
      for (int r = 1; r <= kRows; ++r)
        for (int c = 1; c <= kCols; ++c) t.Add(r, c, zoneOf(r, c), valueOf(r, c), 1.5);
    } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
      for (int z = 1; z <= 3; ++z) {
        zonalstatistic::ZoneAdder adder(t, z);
        for (int r = 1; r <= kRows; ++r)
          for (int c = 1; c <= kCols; ++c)
            if (zoneOf(r, c) == z) adder.Add(r, c, valueOf(r, c), 1.5);
      }
    }
    sums[k] = f.zones;
    t.WriteStep(2001, 1, 1, 0);
    t.Release();
    files[k] = testutil::ReadFile(f.Path());
  }
  ASSERT_EQ(sums[0].size(), sums[1].size());
  EXPECT_EQ(std::memcmp(sums[0].data(), sums[1].data(), sums[0].size() * sizeof(ZoneRecord)), 0);
  EXPECT_EQ(files[0], files[1]);

  StatFixture off;
  const std::vector<ZoneRecord> untouched = off.zones;
  int result = -1;
  zonalstatistic t(result, &off.log, nullptr, 0, nullptr, 1, 4, off.zones.data(), 3, 0, 99, off.fileName, nullptr, 0,
                   nullptr);
  ASSERT_EQ(result, 0);
  {
    zonalstatistic::ZoneAdder adder(t, 2);
    adder.Add(1, 1, 5.0, 1.0);
  }
  EXPECT_EQ(std::memcmp(off.zones.data(), untouched.data(), untouched.size() * sizeof(ZoneRecord)), 0);
}

// A zone whose cells all weigh 0 in the weight grid has no mean: its column and, when no other zone
// weighs anything, the total hold nodata instead of nan; a zone without contributions stays 0.
TEST(ZonalStatistic, ZeroWeightsGiveNodataNotNan) {
  StatFixture f;
  double row1[4] = {0, 0.0, 0.0, 1.0};
  double* grid[2] = {nullptr, row1};
  for (const bool othersWeigh : {false, true}) {
    SCOPED_TRACE(othersWeigh);
    std::vector<ZoneRecord> zones = ThreeZones();
    std::strcpy(f.fileName, "zero.txt");
    int result = -1;
    zonalstatistic t(result, &f.log, nullptr, 0, grid, 1, 3, zones.data(), 3, 2001, 2, f.fileName,
                     f.OutDir().c_str(), 0, nullptr);
    ASSERT_EQ(result, 0);
    t.WriteHeader("q", "mod", nullptr, 0);
    t.ResetStep();
    t.Add(1, 1, 1, 4.0, 1.0);  // zone 3: weight 0
    t.Add(1, 2, 1, 5.0, 1.0);  // zone 3: weight 0
    if (othersWeigh) t.Add(1, 3, 2, 6.0, 1.0);  // zone 7: weight 1
    t.WriteStep(2001, 1, 1, 0);
    t.Release();
    const std::string row = othersWeigh ? "2001\t 1\t 1\t 0\t-9999.00\t6.00\t0.00\t6.00\n"
                                        : "2001\t 1\t 1\t 0\t-9999.00\t0.00\t0.00\t-9999.00\n";
    EXPECT_EQ(testutil::ReadFile(f.Path()), kHead3.substr(0, kHead3.find('\n') + 1) + "q_submodel:mod\n" +
                                                 kHead3.substr(kHead3.find("--")) + row);
  }
  // Routing statistics likewise.
  std::vector<ZoneRecord> zones = ThreeZones();
  double areas[4] = {0, 1, 1, 1};
  std::strcpy(f.fileName, "routed.txt");
  int result = -1;
  routstatistic t(result, &f.log, nullptr, 0, grid, 1, 3, zones.data(), areas, 3, 2001, 2, f.fileName,
                  f.OutDir().c_str(), 0, nullptr);
  ASSERT_EQ(result, 0);
  t.ResetStep();
  t.Add(1, 1, 1, 4.0, 1.0);
  t.Add(1, 3, 2, 6.0, 1.0);
  t.WriteRoutedStep(2001, 1, 1, 0, 3);
  EXPECT_EQ(t.RegistryBlock().latest[1], -9999.0);
  EXPECT_EQ(t.RegistryBlock().latest[2], 6.0);
  EXPECT_EQ(t.RegistryBlock().latest[3], 0.0);
  t.Release();
}

// Signed weights (water out less water in) give each zone the concentration of its net water, S / W of
// either sign, and nodata where the water in and out cancel: by hand, zone 3 passes 2 mm out at 5 mg/l and
// takes 3 mm in at 1 (net 1 mm in, net tracer 7 out: -7), zone 7 takes 2 mm in at 3 (3), zone 9 passes 1 mm
// out at 4 and takes 1 mm in at 2 (no net water: nodata); the basin -3 mm with 3 out: -1. The net water
// times that concentration is the net tracer, whatever the signs.
TEST(ZonalStatistic, SignedWeightsGiveTheConcentrationOfTheNetWater) {
  StatFixture f;
  double row1[4] = {0, 1.0, 1.0, 1.0};
  double* grid[2] = {nullptr, row1};
  std::vector<ZoneRecord> zones = ThreeZones();
  std::strcpy(f.fileName, "net.txt");
  int result = -1;
  zonalstatistic t(result, &f.log, nullptr, 0, grid, 1, 3, zones.data(), 3, 2001, 2, f.fileName,
                   f.OutDir().c_str(), 0, nullptr);
  ASSERT_EQ(result, 0);
  t.SetSignedWeights();
  t.WriteHeader("q", "mod", nullptr, 0);
  t.ResetStep();
  t.Add(1, 1, 1, 5.0, 2.0);
  t.Add(1, 1, 1, 1.0, -3.0);
  t.Add(1, 2, 2, 3.0, -2.0);
  t.Add(1, 3, 3, 4.0, 1.0);
  t.Add(1, 3, 3, 2.0, -1.0);
  t.WriteStep(2001, 1, 1, 0);
  t.Release();
  EXPECT_EQ(testutil::ReadFile(f.Path()), kHead3.substr(0, kHead3.find('\n') + 1) + "q_submodel:mod\n" +
                                               kHead3.substr(kHead3.find("--")) +
                                               "2001\t 1\t 1\t 0\t-7.00\t3.00\t-9999.00\t-1.00\n");
}

// A table writes a file of its own among the tables of its run (those entering one registry): a second
// table of the run that would write the same file (the same name, or a path that leads to it) ends the
// run before it writes anything; the file is free again once the first table is released, and a table of
// another run, or one that writes no file, may name it.
TEST(ZonalStatistic, EachTableOfARunWritesAFileOfItsOwn) {
  StatFixture f;
  std::vector<StatRegistryEntry> otherRun(kStatRegistryCapacity + 1);
  auto make = [&](const char* name, int code) {
    int result = -1;
    char file[1201];
    std::snprintf(file, sizeof file, "%s", name);
    auto t = std::make_unique<zonalstatistic>(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1,
                                              4, f.zones.data(), 3, code, 99, file, f.OutDir().c_str(), 0, nullptr);
    EXPECT_EQ(result, 0);
    return t;
  };
  auto first = make("q.sta", 2001);
  ASSERT_EQ(first->WriteHeader("first", "one", f.registry.data(), kStatRegistryCapacity), 0);
  EXPECT_EQ(first->WriteHeader("first", "one", f.registry.data(), kStatRegistryCapacity), 1);  // its own file
  const std::string header = testutil::ReadFile(f.dir.file("q.sta"));
  for (const char* same : {"q.sta", "./q.sta", "sub/../q.sta"}) {
    SCOPED_TRACE(same);
    auto second = make(same, 4001);
    EXPECT_EQ(StatFixture::CodeOf(
                  [&] { second->WriteHeader("second", "two", f.registry.data(), kStatRegistryCapacity); }),
              kRefusedFileCode);
    EXPECT_EQ(testutil::ReadFile(f.dir.file("q.sta")), header);  // nothing written
  }
  EXPECT_TRUE(testutil::Contains(f.console.str(), "q.sta of the table \"second_submodel:two\" is written by the "
                                                  "table \"first_submodel:one\" already: each table of a run needs a "
                                                  "file of its own!\n"))
      << f.console.str();
  auto off = make("q.sta", 0);
  EXPECT_EQ(off->WriteHeader("off", "two", f.registry.data(), kStatRegistryCapacity), -1);
  auto another = make("q.sta", 2001);
  EXPECT_EQ(StatFixture::CodeOf(
                [&] { another->WriteHeader("another run", "one", otherRun.data(), kStatRegistryCapacity); }),
            0);
  another->Release();
  first->Release();
  auto after = make("q.sta", 2001);
  EXPECT_EQ(StatFixture::CodeOf([&] { after->WriteHeader("after", "two", f.registry.data(), kStatRegistryCapacity); }),
            0);
  after->Release();
}

TEST(ZonalStatistic, HeaderEntersTheTableInTheRegistry) {
  StatFixture f;
  double taken = 0;
  f.registry[0].latest = &taken;
  f.registry[1].latest = &taken;
  int result = -1;
  {
    zonalstatistic t(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1, 4, f.zones.data(), 3,
                     2001, 99, f.fileName, f.OutDir().c_str(), 0, nullptr);
    ASSERT_EQ(t.WriteHeader("evapo ration", "etp", f.registry.data(), kStatRegistryCapacity), 2);
    const StatRegistryEntry& e = f.registry[2];
    EXPECT_STREQ(e.name, "evapo ration_submodel:etp");
    EXPECT_EQ(e.columns, 4u);
    EXPECT_EQ(std::vector<uint64_t>(e.codes + 1, e.codes + 5), (std::vector<uint64_t>{3, 7, 9, 0}));
    EXPECT_EQ(std::vector<double>(e.areas + 1, e.areas + 5), (std::vector<double>{0.25, 0.5, 0.25, 1.0}));
    RunTwoSteps(t);
    // The arrays are shared: the registry sees the latest row.
    EXPECT_EQ(std::vector<double>(e.latest + 1, e.latest + 5), (std::vector<double>{6, 2, 1, 2.75}));
    t.Release();
    EXPECT_EQ(f.registry[2].latest, nullptr);  // no pointer to freed arrays is left behind
  }

  // A registry whose entries within its size are all taken: the table works on unregistered.
  for (int i = 0; i < kStatRegistryCapacity; ++i) f.registry[i].latest = &taken;
  zonalstatistic t(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1, 4, f.zones.data(), 3,
                   2001, 99, f.fileName, nullptr, 0, nullptr);
  EXPECT_EQ(t.WriteHeader("q", "mod", f.registry.data(), kStatRegistryCapacity), -1);
  EXPECT_EQ(f.registry[kStatRegistryCapacity].latest, nullptr);
}

TEST(ZonalStatistic, RelativeNameTakesTheOutputDirectoryInTheCallersBuffer) {
  StatFixture f;
  struct Case {
    const char* name;
    const char* dir;
    std::string expected;
  };
  for (const Case& c : {Case{"a.txt", "out/", "out/a.txt"}, Case{"/abs/a.txt", "out/", "/abs/a.txt"},
                        Case{"~/a.txt", "out/", "~/a.txt"}, Case{"a.txt", "", "a.txt"}}) {
    char buffer[1201];
    std::strcpy(buffer, c.name);
    int result = -1;
    zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, f.zones.data(), 3, 2001, 99, buffer, c.dir, 0,
                     nullptr);
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(t.FileName(), c.expected);
  }
}

TEST(ZonalStatistic, ListedCodeWithoutZoneFailsConstruction) {
  StatFixture f;
  const int list[] = {0, 3, 8};
  int result = -1;
  zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, f.zones.data(), 3, 5001, 99, f.fileName, nullptr, 2,
                   list);
  // A code of its own (it was 1, the status of a memory error), and a FATAL entry in the file.
  EXPECT_EQ(result, 97);
  EXPECT_EQ(t.constructed, 0);
  EXPECT_EQ(f.console.str(),
            "\n\n ------ error ------\n\n there is a code in the output list which no zone exists for (8)\n");
  EXPECT_NE(testutil::ReadFile(f.log.fileName()).find("<line level=\"0\" description= \";; -- error --;; "
                                                     "there is a code in the output list which no zone exists for (8)"),
            std::string::npos);
}

// A full buffer is appended at once when the next row comes; the log names the file and the bytes of row
// data written.
TEST(ZonalStatistic, FullBufferIsAppendedWithItsByteCount) {
  StatFixture f;
  std::vector<ZoneRecord> zones = {{0, 0, 0, 1, 0}, {0, 0, 1, 1, 0}};
  int result = -1;
  zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, zones.data(), 1, 1024, 99, f.fileName,
                   f.OutDir().c_str(), 0, nullptr);
  ASSERT_EQ(t.Capacity(), zonalstatistic::kTotalOnlyRows);
  t.WriteHeader("q", "mod", nullptr, 0);
  const long steps = 24 * long(zonalstatistic::kTotalOnlyRows);  // one row per 24 steps
  for (long s = 1; s <= steps; ++s) {
    t.ResetStep();
    t.Add(1, 1, 1, 1.5, 1.0);
    t.WriteStep(2000 + s / 100000, 1, 1, s % 24);
  }
  EXPECT_EQ(t.BufferedRows(), zonalstatistic::kTotalOnlyRows);
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(f.Path())).size(), 3u);

  // The next row appends the full buffer; the rows after it are appended behind it.
  t.ResetStep();
  t.WriteStep(2011, 2, 3, 4);  // not due yet
  for (int s = 0; s < 23; ++s) {
    t.ResetStep();
    t.WriteStep(2011, 2, 3, 5);
  }
  EXPECT_EQ(t.BufferedRows(), 1u);
  const auto lines = testutil::Lines(testutil::ReadFile(f.Path()));
  ASSERT_EQ(lines.size(), 3 + zonalstatistic::kTotalOnlyRows);
  EXPECT_EQ(lines[0], "YY\tMM\tDD\tHH\ttot_average");
  EXPECT_EQ(lines[2], "--\t--\t--\t--\t1.0000");
  EXPECT_EQ(lines[3], "2000\t 1\t 1\t 0\t1.5");
  const std::string flushed = "write " + f.Path() + "(1747600 of 2097152 buffer-bytes)\n";  // 43690 × 8 × 5
  EXPECT_EQ(f.console.str(), flushed);
  t.Release();
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(f.Path())).back(), "2011\t 2\t 3\t 5\t0");
  EXPECT_EQ(f.console.str(), flushed + "write " + f.Path() + "(40 of 2097152 buffer-bytes)\n");
}

// A run that stops in a step writes the rows of its whole steps only, also when the row of that step filled
// the buffer: the buffer makes room when the next row comes, not when it fills. Buffers of 1 to 3 rows, the
// stop in each of the first five steps.
TEST(ZonalStatistic, FullBufferKeepsTheRowOfAStepAStopEnds) {
  for (const uint64_t capacity : {1u, 2u, 3u})
    for (int stop = 1; stop <= 5; ++stop) {
      SCOPED_TRACE(testing::Message() << capacity << " rows, stop in step " << stop);
      StatFixture f;
      std::vector<ZoneRecord> zones = {{0, 0, 0, 1, 0}, {0, 0, 1, 1, 0}};
      output::SetBufferBytes(48 * capacity);  // a table with the total column only
      int result = -1;
      zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, zones.data(), 1, 1001, 99, f.fileName,
                       f.OutDir().c_str(), 0, nullptr);
      output::SetBufferBytes(output::kBufferBytes);
      ASSERT_EQ(t.Capacity(), capacity);
      t.WriteHeader("q", "mod", nullptr, 0);
      std::string expected;
      for (int s = 1; s <= stop; ++s) {
        t.ResetStep();
        t.Add(1, 1, 1, double(s), 1.0);
        t.WriteStep(2001, 1, s, 0);
        if (s == stop) break;
        output::StepFinished();
        expected += "2001\t 1\t " + std::to_string(s) + "\t 0\t" + std::to_string(s) + "\n";
      }
      output::SetAbandoned(true);
      t.Flush();
      output::SetAbandoned(false);
      t.Release();
      const std::string text = testutil::ReadFile(f.Path());
      EXPECT_EQ(text.substr(text.find("1.0000\n") + 7), expected);
    }
}

TEST(ZonalStatistic, BufferCapacityFollowsTheColumns) {
  StatFixture f;
  struct Case {
    int code;
    uint64_t capacity;
  };
  const int list[] = {0, 3, 9};
  for (const Case& c : {Case{1001, 43690}, Case{3001, 43690}, Case{2001, 2097152 / 64},
                        Case{5001, 2097152 / 56}, Case{7001, 2097152 / 56}}) {
    int result = -1;
    zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, f.zones.data(), 3, c.code, 99, f.fileName,
                     nullptr, 2, list);
    EXPECT_EQ(t.Capacity(), c.capacity) << c.code;
  }
}

// Rows that cannot be written end the run with the write error instead of being lost.
TEST(ZonalStatistic, FailedWriteEndsTheRunWithTheWriteError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (bool header : {true, false}) {
    StatFixture f;
    std::strcpy(f.fileName, "/dev/full");
    int result = -1;
    zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 4, f.zones.data(), 3, 2001, 99, f.fileName,
                     f.OutDir().c_str(), 0, nullptr);
    RunTwoSteps(t);
    const int code = StatFixture::CodeOf([&] {
      if (header) t.WriteHeader("q", "mod", nullptr, 0);
      else t.Flush();
    });
    EXPECT_EQ(code, 18);
    const std::string message = "write error /dev/full: No space left on device\n";
    ASSERT_GE(f.console.str().size(), message.size());
    EXPECT_EQ(f.console.str().substr(f.console.str().size() - message.size()), message);
  }
}

// A batch of rows that cannot be written whole (here beyond the file size limit) costs the file only those
// rows, and only until there is room: the file is cut back to its last whole row, the rows stay in the
// table, a second failure names the file no second time, and a later flush writes the rows once, after an
// INFO entry that says so. The file held the part of the batch that fitted, and a later flush wrote the
// whole batch after it.
TEST(ZonalStatistic, ARowBatchThatFailsIsCutOffAndWrittenWhenThereIsRoom) {
  StatFixture f;
  auto table = [&](const char* name, std::vector<ZoneRecord>& zones) {
    std::strcpy(f.fileName, name);
    int result = -1;
    auto t = std::make_unique<zonalstatistic>(result, &f.log, nullptr, 0, nullptr, 1, 4, zones.data(), 3, 2001, 5,
                                              f.fileName, f.OutDir().c_str(), 0, nullptr);
    t->WriteHeader("q", "mod", nullptr, 0);
    for (int k = 0; k < 100; ++k) RunTwoSteps(*t);
    return t;
  };
  std::vector<ZoneRecord> zonesOfReference = ThreeZones();
  auto reference = table("reference.txt", zonesOfReference);
  reference->Flush();
  const std::string whole = testutil::ReadFile(f.dir.file("reference.txt"));
  auto t = table("stat.txt", f.zones);
  const std::string head = testutil::ReadFile(f.dir.file("stat.txt"));
  ASSERT_GT(whole.size(), 4096u + head.size());

  void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit limit = before;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int first = StatFixture::CodeOf([&] { t->Flush(); });
  const std::string afterFirst = f.console.str();
  const int second = StatFixture::CodeOf([&] { t->Flush(); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, handler);

  EXPECT_EQ(first, 18);
  EXPECT_EQ(second, 18);
  const std::string entry = "write error " + f.dir.file("stat.txt") + ": File too large\n";
  ASSERT_GE(afterFirst.size(), entry.size());
  EXPECT_EQ(afterFirst.substr(afterFirst.size() - entry.size()), entry);
  EXPECT_EQ(f.console.str().find(entry), f.console.str().rfind(entry));  // named once
  EXPECT_EQ(testutil::ReadFile(f.dir.file("stat.txt")), head);
  EXPECT_EQ(t->BufferedRows(), 200u);

  EXPECT_EQ(StatFixture::CodeOf([&] { t->Flush(); }), 0);
  EXPECT_EQ(testutil::ReadFile(f.dir.file("stat.txt")), whole);
  EXPECT_NE(f.console.str().find(f.dir.file("stat.txt") + " took its rows after all, written again after its write "
                                                          "error\n"),
            std::string::npos)
      << f.console.str();
}

// The one end of a batch of rows of every table (output::RowBatch): a batch that fails, at a write (beyond
// the file size limit), in the caller's own writes, or at its close after every byte was written (as a
// network file system or a quota may fail it), is cut back to where it began, so that the file ends on its
// head; the write error names the file once however often the batch fails; a batch that fits then writes
// the rows once.
TEST(OutputBatches, AFailedBatchIsCutBackAndNamedOnce) {
  enum class Fault { FileSizeLimit, OwnWrites, Close };
  const struct {
    const char* what;
    Fault fault;
    const char* reason;
  } cases[] = {{"beyond the file size limit", Fault::FileSizeLimit, "File too large"},
               {"the caller's own writes failed", Fault::OwnWrites, nullptr},
               {"the close fails after the bytes are written", Fault::Close, "Input/output error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatFixture f;
    const std::string name = f.dir.file("batch.txt");
    const std::string head = "YY\tMM\tDD\tHH\tq\n";
    testutil::WriteFile(name, head);
    const std::string rows(8192, 'x');
    bool failed = false;
    auto batch = [&](bool written) {
      return StatFixture::CodeOf([&] {
        output::RowBatch b(&f.log, name, failed);
        b.Write(rows.data(), rows.size());
        if (!written) errno = EIO;
        b.End(written);
      });
    };
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    limit.rlim_cur = 4096;
    if (c.fault == Fault::FileSizeLimit) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    int codes[2];
    for (int& code : codes) {
      if (c.fault == Fault::Close) closefault::Arm(name);
      code = batch(c.fault != Fault::OwnWrites);
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(codes[0], 18);
    EXPECT_EQ(codes[1], 18);
    if (c.reason) {
      const std::string entry = "write error " + name + ": " + c.reason + "\n";
      EXPECT_NE(f.console.str().find(entry), std::string::npos) << f.console.str();
    }
    EXPECT_EQ(testutil::Lines(f.console.str()).size(), 1u) << f.console.str();  // named once
    EXPECT_EQ(testutil::ReadFile(name), head);
    EXPECT_TRUE(failed);

    EXPECT_EQ(batch(true), 0);
    EXPECT_EQ(testutil::ReadFile(name), head + rows);
  }
}

// A statistics table ends its batches of rows the same way: a close that fails after the rows were
// written (before, status 16 "a statistics file cannot be closed", and the rows stayed in the file while
// the table kept them, so the retry at the end of the run wrote every row twice) cuts the file back and is
// the write error; the retry writes each row once. The console's "write" line ends before the entry.
TEST(ZonalStatistic, AFailedCloseCutsTheRowsBackAndTheRetryWritesThemOnce) {
  StatFixture f;
  std::vector<ZoneRecord> zonesOfReference = ThreeZones();
  char referenceName[1201] = "reference.txt";
  int result = -1;
  zonalstatistic reference(result, &f.log, nullptr, 0, nullptr, 1, 4, zonesOfReference.data(), 3, 2001, 5,
                           referenceName, f.OutDir().c_str(), 0, nullptr);
  reference.WriteHeader("q", "mod", nullptr, 0);
  RunTwoSteps(reference);
  reference.Flush();
  const std::string whole = testutil::ReadFile(referenceName);
  zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 4, f.zones.data(), 3, 2001, 5, f.fileName,
                   f.OutDir().c_str(), 0, nullptr);
  t.WriteHeader("q", "mod", nullptr, 0);
  RunTwoSteps(t);
  const std::string head = testutil::ReadFile(f.Path());
  f.console.str("");
  closefault::Arm(f.Path());
  EXPECT_EQ(StatFixture::CodeOf([&] { t.Flush(); }), 18);
  EXPECT_EQ(f.console.str(),
            "write " + f.Path() + "\nwrite error " + f.Path() + ": Input/output error\n");
  EXPECT_EQ(testutil::ReadFile(f.Path()), head);
  EXPECT_EQ(t.BufferedRows(), 2u);

  EXPECT_EQ(StatFixture::CodeOf([&] { t.Flush(); }), 0);
  EXPECT_EQ(testutil::ReadFile(f.Path()), whole);
  EXPECT_GT(whole.size(), head.size());
}

TEST(ZonalStatistic, FileThatCannotBeCreatedEndsTheRun) {
  StatFixture f;
  std::strcpy(f.fileName, "no/such/dir/stat.txt");
  int result = -1;
  zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 4, f.zones.data(), 3, 2001, 99, f.fileName,
                   f.OutDir().c_str(), 0, nullptr);
  EXPECT_EQ(StatFixture::CodeOf([&] { t.WriteHeader("q", "mod", nullptr, 0); }), 15);
  EXPECT_EQ(f.console.str(), "error opening \n" + f.Path() + " (No such file or directory)\n");
}

// Writing a table leaves the model's Ctrl-C handler in place: the header left SIGINT at its default
// action, so that a Ctrl-C during the set-up ended the process and left its status file "running".
TEST(ZonalStatistic, SigintKeepsItsHandlerAcrossHeaderAndFlush) {
  StatFixture f;
  int result = -1;
  zonalstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 4, f.zones.data(), 3, 2001, 99, f.fileName,
                   f.OutDir().c_str(), 0, nullptr);
  auto handler = [] {
    struct sigaction sa {};
    sigaction(SIGINT, nullptr, &sa);
    return sa.sa_handler;
  };
  struct sigaction model {}, before {};
  model.sa_handler = OnCtrlC;
  sigaction(SIGINT, &model, &before);
  t.WriteHeader("q", "mod", nullptr, 0);
  EXPECT_EQ(handler(), &OnCtrlC);
  RunTwoSteps(t);
  t.Flush();
  EXPECT_EQ(handler(), &OnCtrlC);
  sigaction(SIGINT, &before, nullptr);
}

// ------------------------------------------------------------------------------------------------------
// Routing statistics

struct RoutFixture : StatFixture {
  // Three subbasins, codes 1, 2 and 5, with the routing model's per-subbasin values.
  std::vector<ZoneRecord> subbasins = {{0, 0, 0, 1, 0}, {0, 0, 1, 0.2, 0}, {0, 0, 2, 0.3, 0}, {0, 0, 5, 0.5, 0}};
  double areas[4] = {0, 10.5, 20.25, 3};

  // The routing model puts one value per subbasin into its zone table before each row.
  static void Step(routstatistic& t, std::vector<ZoneRecord>& z, const std::vector<double>& q, long hour) {
    t.ResetStep();
    for (size_t i = 1; i < z.size(); ++i) {
      z[i].areaSum += 1;
      z[i].areaSum2 += 1;
      z[i].cellCount += q[i - 1];
    }
    t.WriteRoutedStep(2001, 5, 17, hour, int(z.size()) - 1);
  }
};

TEST(RoutStatistic, GoldenFileWithoutTotal) {
  RoutFixture f;
  struct Case {
    int code;
    std::vector<int> list;
    std::string file;
  };
  const std::string head = "YY\tMM\tDD\tHH\t\"1\"\t\"2\"\t\"5\"\nrouted discharge [ m3 per sec ] _submodel:routing_model\n"
                           "--\t--\t--\t--\t10.5000000\t20.2500000\t3.0000000\n";
  for (const Case& c :
       {Case{2001, {}, head + "2001\t 5\t17\t 0\t1.50000\t2.25000\t0.12500\n2001\t 5\t17\t 1\t3.00000\t4.00000\t5.00000\n"},
        Case{2002, {}, head + "2001\t 5\t17\t 1\t2.25000\t3.12500\t2.56250\n"},
        Case{6001, {2, 5},
             "YY\tMM\tDD\tHH\t\"2\"\t\"5\"\nrouted discharge [ m3 per sec ] _submodel:routing_model\n"
             "--\t--\t--\t--\t20.2500000\t3.0000000\n2001\t 5\t17\t 0\t2.25000\t0.12500\n"
             "2001\t 5\t17\t 1\t4.00000\t5.00000\n"},
        Case{6001, {5, 2},  // list order, as the head row
             "YY\tMM\tDD\tHH\t\"5\"\t\"2\"\nrouted discharge [ m3 per sec ] _submodel:routing_model\n"
             "--\t--\t--\t--\t3.0000000\t20.2500000\n2001\t 5\t17\t 0\t0.12500\t2.25000\n"
             "2001\t 5\t17\t 1\t5.00000\t4.00000\n"},
        Case{1001, {},
             "YY\tMM\tDD\tHH\nrouted discharge [ m3 per sec ] _submodel:routing_model\n--\t--\t--\t--\n"
             "2001\t 5\t17\t 0\n2001\t 5\t17\t 1\n"}}) {
    std::vector<int> list = {0};
    list.insert(list.end(), c.list.begin(), c.list.end());
    std::vector<ZoneRecord> zones = f.subbasins;
    std::strcpy(f.fileName, "routed.txt");
    int result = -1;
    routstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, zones.data(), f.areas, 3, c.code, 5, f.fileName,
                    f.OutDir().c_str(), int(c.list.size()), list.data());
    ASSERT_EQ(result, 0);
    t.WriteHeader("routed discharge [ m3 per sec ] ", "routing_model", nullptr, 0);
    RoutFixture::Step(t, zones, {1.5, 2.25, 0.125}, 0);
    RoutFixture::Step(t, zones, {3, 4, 5}, 1);
    t.Release();
    EXPECT_EQ(testutil::ReadFile(f.Path()), c.file) << c.code;
  }
}

TEST(RoutStatistic, RegistersTheObservedRunoffRightBehind) {
  RoutFixture f;
  int result = -1;
  routstatistic t(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1, 1, f.subbasins.data(),
                  f.areas, 3, 2001, 5, f.fileName, f.OutDir().c_str(), 0, nullptr);
  EXPECT_EQ(t.WriteHeader("routed discharge [mm per subbasin] ", "routing_model", f.registry.data(),
                          kStatRegistryCapacity),
            1);
  EXPECT_STREQ(f.registry[0].name, "routed discharge [mm per subbasin] _submodel:routing_model");
  EXPECT_STREQ(f.registry[1].name, "observed Runoff");
  EXPECT_EQ(f.registry[0].columns, 3u);
  EXPECT_EQ(f.registry[1].columns, 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::vector<uint64_t>(f.registry[i].codes + 1, f.registry[i].codes + 4),
              (std::vector<uint64_t>{1, 2, 5}));
    EXPECT_EQ(std::vector<double>(f.registry[i].areas + 1, f.registry[i].areas + 4),
              (std::vector<double>{10.5, 20.25, 3}));
  }
  RoutFixture::Step(t, f.subbasins, {1, 2, 3}, 6);
  EXPECT_EQ(t.ObservedBlock().hour, 6);
  EXPECT_EQ(std::vector<double>(f.registry[0].latest + 1, f.registry[0].latest + 4), (std::vector<double>{1, 2, 3}));
  t.Release();
  EXPECT_EQ(f.registry[0].latest, nullptr);
  EXPECT_EQ(f.registry[1].latest, nullptr);

  // Only the last entry within the size is free: the table is entered, its observed block is not.
  double taken = 0;
  for (int i = 0; i < kStatRegistryCapacity - 1; ++i) f.registry[i].latest = &taken;
  std::vector<ZoneRecord> zones = f.subbasins;
  routstatistic u(result, &f.log, f.registry.data(), kStatRegistryCapacity, nullptr, 1, 1, zones.data(), f.areas,
                  3, 2001, 5, f.fileName, nullptr, 0, nullptr);
  EXPECT_EQ(u.WriteHeader("r", "routing_model", f.registry.data(), kStatRegistryCapacity), 0);
  EXPECT_STREQ(f.registry[kStatRegistryCapacity - 1].name, "r_submodel:routing_model");
  EXPECT_EQ(f.registry[kStatRegistryCapacity].latest, nullptr);
}

struct FitCase {
  const char* name;
  GoodnessOfFitSums sums;
  double rSquare, explained;
};

class GoodnessOfFitMeasures : public ::testing::TestWithParam<FitCase> {};

TEST_P(GoodnessOfFitMeasures, HandComputed) {
  const FitCase& c = GetParam();
  EXPECT_NEAR(RSquare(c.sums), c.rSquare, 1e-12);
  EXPECT_NEAR(ExplainedVariance(c.sums), c.explained, 1e-12);
}

// Observations 10, 20, 30: vo = 100. Residuals 1, -1, 1: e = 3/2, vr = (3 - 1/3)/2.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoodnessOfFitMeasures,
    ::testing::Values(FitCase{"example", {3, 1, 3, 3, 60, 1400}, 0.985, 1 - (4.0 / 3.0) / 100},
                      FitCase{"perfect_simulation", {3, 0, 0, 3, 60, 1400}, 1, 1},
                      FitCase{"two_observations", {2, 1, 2, 2, 30, 500}, 1, 1},
                      FitCase{"constant_bias_explains_all", {3, 6, 12, 3, 60, 1400}, 1 - 6.0 / 100, 1},
                      FitCase{"nothing", {0, 0, 0, 0, 0, 0}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Observed and simulated series summed up step by step as the routing model sums them. A series of
// observations without variance (every value the same) leaves Σo² − (Σo)²/n at the rounding of the two
// sums, of either sign: it has no variance, and both measures are those of a zero variance. A small true
// spread still counts: its measures are those of the two-pass variance.
struct SeriesCase {
  const char* name;
  int n;
  double (*observed)(int);
  double (*simulated)(int);
  bool noVariance;
};

class GoodnessOfFitOfSeries : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(GoodnessOfFitOfSeries, AsTheTwoPassVariance) {
  const SeriesCase& c = GetParam();
  GoodnessOfFitSums lin{}, lg{};
  std::vector<double> obs, res;
  for (int i = 0; i < c.n; ++i) {
    const double o = c.observed(i), s = c.simulated(i);
    obs.push_back(o);
    res.push_back(s - o);
    lin.residualCount += 1, lin.residualSum += s - o, lin.residualSquares += (s - o) * (s - o);
    lin.observedCount += 1, lin.observedSum += o, lin.observedSquares += o * o;
    const double ls = std::log(s), lo = std::log(o);
    lg.residualCount += 1, lg.residualSum += ls - lo, lg.residualSquares += (ls - lo) * (ls - lo);
    lg.observedCount += 1, lg.observedSum += lo, lg.observedSquares += lo * lo;
  }
  if (c.noVariance) {
    for (const GoodnessOfFitSums* s : {&lin, &lg}) {
      EXPECT_EQ(RSquare(*s), 1.0);
      EXPECT_EQ(ExplainedVariance(*s), 1.0);
    }
    return;
  }
  auto variance = [](const std::vector<double>& x) {
    double mean = 0, v = 0;
    for (double a : x) mean += a / double(x.size());
    for (double a : x) v += (a - mean) * (a - mean);
    return v / double(x.size() - 1);
  };
  double e = 0;
  for (double r : res) e += r * r / double(c.n - 1);
  const double vo = variance(obs), vr = variance(res);
  EXPECT_NEAR(RSquare(lin), 1 - e / vo, 1e-6 * std::fabs(e / vo));
  EXPECT_NEAR(ExplainedVariance(lin), 1 - vr / vo, 1e-6 * std::fabs(vr / vo));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoodnessOfFitOfSeries,
    ::testing::Values(
        SeriesCase{"constant_0_1_over_a_day", 24, [](int) { return 0.1; },
                   [](int i) { return 0.1 * (1 + 0.1 * std::sin(i)); }, true},
        SeriesCase{"constant_1_3_over_five_days", 120, [](int) { return 1.3; },
                   [](int i) { return 1.3 + 0.2 * std::cos(i); }, true},
        SeriesCase{"constant_12_345_over_a_year", 8760, [](int) { return 12.345; },
                   [](int i) { return 12.345 * (1 + 0.05 * std::sin(0.3 * i)); }, true},
        SeriesCase{"constant_simulated_too", 500, [](int) { return 0.0123; }, [](int) { return 0.0123; }, true},
        SeriesCase{"small_true_spread", 1000, [](int i) { return 1000 + 0.01 * std::sin(i); },
                   [](int i) { return 1000 + 0.01 * std::sin(i) + 0.001 * std::cos(3 * i); }, false},
        SeriesCase{"ordinary_series", 120, [](int i) { return 2 + std::sin(0.2 * i); },
                   [](int i) { return 2.1 + 0.9 * std::sin(0.2 * i + 0.1); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoutStatistic, GoodnessOfFitBlocks) {
  RoutFixture f;
  std::vector<ZoneRecord> zones = {{0, 0, 0, 1, 0}, {0, 0, 4, 1, 0}};
  double area[2] = {0, 1};
  std::vector<GoodnessOfFitSums> lin(21 * 2, GoodnessOfFitSums{}), lg(21 * 2, GoodnessOfFitSums{});
  GoodnessOfFitSums* linear[21];
  GoodnessOfFitSums* logarithmic[21];
  for (int i = 0; i < 21; ++i) {
    linear[i] = &lin[2 * i];
    logarithmic[i] = &lg[2 * i];
  }
  lin[2 * 10 + 1] = {3, 1, 3, 3, 60, 1400};  // shift 0
  lg[2 * 12 + 1] = {3, 1, 3, 3, 60, 1400};   // shift +2
  int result = -1;
  routstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, zones.data(), area, 1, 2001, 5, f.fileName,
                  f.OutDir().c_str(), 0, nullptr);
  t.WriteHeader("q", "routing_model", nullptr, 0);
  t.ResetStep();
  zones[1] = {1, 7, 4, 1, 1};
  t.WriteRoutedStep(2001, 1, 1, 0);  // still buffered: the fit appends it first
  t.WriteGoodnessOfFit(linear, logarithmic);

  const auto lines = testutil::Lines(testutil::ReadFile(f.Path()));
  ASSERT_EQ(lines.size(), 3u + 1 + 4 * 22 + 1);
  EXPECT_EQ(lines[3], "2001\t 1\t 1\t 0\t7.00000");
  std::vector<std::string> expected;
  const char* labels[4][2] = {{"lin. R-square", "LIN. R-SQUARE"},
                              {"log. R-square", "LOG. R-SQUARE"},
                              {"coeff.var.lin", "COEFF.VAR.LIN"},
                              {"coeff.var.log", "COEFF.VAR.LOG"}};
  for (int b = 0; b < 4; ++b) {
    expected.push_back("----------------------");
    for (int s = -10; s <= 10; ++s) {
      std::string value = "1.0000";
      if (b == 0 && s == 0) value = "0.9850";
      if (b == 2 && s == 0) value = "0.9867";
      if (b == 1 && s == 2) value = "0.9850";
      if (b == 3 && s == 2) value = "0.9867";
      expected.push_back(std::string(labels[b][s == 0]) + "\t" + std::to_string(s) + "\t" + value);
    }
  }
  expected.push_back("----------------------");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), expected);
  // The routing model reads the explained variance at shift 0 back from its zone table.
  EXPECT_EQ(zones[1].areaSum, 1.0);
  EXPECT_NEAR(zones[1].cellCount, 0.9866666666666667, 1e-15);
}

TEST(RoutStatistic, TotalOnlyModeWritesLabelsOnly) {
  RoutFixture f;
  std::vector<GoodnessOfFitSums> sums(21 * 4, GoodnessOfFitSums{});
  GoodnessOfFitSums* table[21];
  for (int i = 0; i < 21; ++i) table[i] = &sums[4 * i];
  int result = -1;
  routstatistic t(result, &f.log, nullptr, 0, nullptr, 1, 1, f.subbasins.data(), f.areas, 3, 1001, 5, f.fileName,
                  f.OutDir().c_str(), 0, nullptr);
  t.WriteHeader("q", "routing_model", nullptr, 0);
  t.WriteGoodnessOfFit(table, table);
  const auto lines = testutil::Lines(testutil::ReadFile(f.Path()));
  ASSERT_EQ(lines.size(), 3u + 4 * 22 + 1);
  EXPECT_EQ(lines[4], "lin. R-square\t-10");
  EXPECT_EQ(lines[14], "LIN. R-SQUARE\t0");
  EXPECT_EQ(lines.back(), "----------------------");
  // Every subbasin still gets its explained variance, written or not.
  for (int z = 1; z <= 3; ++z) EXPECT_EQ(f.subbasins[z].cellCount, 1.0);
}

}  // namespace

// One conversion from zone-grid values to zone-table entries for every user of the set-up's table.
TEST(ZoneCodes, ValuesToCodesAndEntries) {
  const std::pair<double, int32_t> codes[] = {{0, 0},  {-0.5, 0}, {-1.9, 0}, {2.6, 2},      {7, 7},
                                              {-2, -1}, {32767, 32767}, {32768, -1}, {std::nan(""), -1}};
  for (auto [value, code] : codes) EXPECT_EQ(ZoneCodeOf(value), code) << value;
  const int32_t map[3] = {0, 1, 2};  // codes 0..2
  EXPECT_EQ(ZoneIndexOf(map, 2, 2.6), 2);
  EXPECT_EQ(ZoneIndexOf(map, 2, -1), 0);
  EXPECT_EQ(ZoneIndexOf(map, 2, 3), 0);  // beyond the map: no entry, never a read past it
  EXPECT_EQ(ZoneIndexOf(nullptr, 2, 1), 0);
}
