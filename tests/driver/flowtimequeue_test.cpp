// The flow-time queue the soil columns, overland flow and tavreltkz's soil model share: a step of travel, the
// shares of the zones with their lines in the module log and the failures of a zone grid, the one rule of a
// log that cannot take them, and a zone's line of the state block read back to the bit.
#include "driver/submodel/flowtimequeue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "testutil.h"

namespace flowtimequeue {

// Zones of travel per subbasin (index 0 unused) as maxzeit gives them.
FlowTimeQueue Queue(size_t rows, const std::vector<double>& maxzeit) {
  FlowTimeQueue q;
  q.Allocate(rows, maxzeit);
  return q;
}

TEST(FlowTimeQueue, EachStepMovesEveryZoneOneNearerTheOutlet) {
  const struct {
    int zones;
    std::vector<double> sxBefore;  // zones 1..Z
    std::vector<double> sxAfter;
  } cases[] = {
      {3, {10, 20, 30}, {20, 30, 0}},
      {2, {10, 20}, {20, 0}},
      {1, {5}, {0}},  // the one zone starts each step empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zones);
    FlowTimeQueue q = Queue(2, {0, double(c.zones)});
    for (size_t row = 0; row < 2; ++row)
      for (int z = 1; z <= c.zones; ++z)
        q[row][1][size_t(z)] = FlowTimeZoneRecord{double(z), c.sxBefore[size_t(z) - 1] * (row + 1), double(z),
                                                  0.1 * z, 100.0 * z};
    q.Advance();
    for (size_t row = 0; row < 2; ++row)
      for (int z = 1; z <= c.zones; ++z) {
        const FlowTimeZoneRecord& e = q[row][1][size_t(z)];
        const bool last = z == c.zones;
        EXPECT_EQ(e.sx, c.sxAfter[size_t(z) - 1] * (row + 1)) << row << " " << z;
        EXPECT_EQ(e.n, last ? 0 : z + 1);
        EXPECT_EQ(e.RelCellSum, last ? 0 : 100.0 * (z + 1));
        // The zone numbers and the shares of the cells stay with their zones.
        EXPECT_EQ(e.zonenwert, z);
        EXPECT_DOUBLE_EQ(e.rel, 0.1 * z);
      }
  }
}

// Two subbasins of three and one zones: the shares are the zones' counts over the subbasin's, every row and
// every queue takes them, the module log gets a line per subbasin, and the counts summed from the last zone
// let zone 1 hold the whole subbasin.
TEST(FlowTimeQueue, TheSharesOfTheZonesAndTheirLog) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);
  const std::vector<ZoneRecord> subbasins = {{0, 0, 0, 0, 0}, {0, 0, 7, 0, 0}, {0, 0, 12, 0, 0}};
  const FlowTimeTexts texts{dir.file("m.log"), "distribution:\n", "none\n", "FATAL: no cells in subbasin ",
                            " at all!", "FATAL: zone 1 empty in subbasin "};
  for (const bool recount : {false, true}) {
    SCOPED_TRACE(recount);
    std::filesystem::remove(texts.logName);
    FlowTimeQueue direct = Queue(2, {0, 3, 1}), inter = Queue(2, {0, 3, 1});
    for (const auto& [j, z, w] : {std::tuple{1, 1, 1.0}, {1, 1, 1.0}, {1, 2, 0.5}, {1, 3, 1.5}, {2, 1, 2.0}}) {
      direct.Count(size_t(j), size_t(z), w);
      inter.Count(size_t(j), size_t(z), w);
    }
    ShareZones(&log, texts, subbasins.data(), direct, {&inter}, recount, true);
    EXPECT_EQ(testutil::ReadFile(texts.logName),
              "distribution:\nTG\t   7\t(  3\tZonen):\t0.500\t0.125\t0.375\nTG\t  12\t(  1\tZonen):\t1.000\n");
    const double shares[] = {0.5, 0.125, 0.375};
    for (const FlowTimeQueue* q : {&direct, &inter})
      for (size_t row = 0; row < 2; ++row)
        for (size_t z = 1; z <= 3; ++z) {
          EXPECT_EQ((*q)[row][1][z].rel, shares[z - 1]);
          EXPECT_EQ((*q)[row][1][z].zonenwert, double(z));
        }
    inter.SumTowardsTheLast();
    direct.SumTowardsTheLast();
    const double summed[] = {4, 2, 1.5};
    for (size_t z = 1; z <= 3; ++z) {
      EXPECT_EQ(inter[0][1][z].n, summed[z - 1]);
      EXPECT_EQ(inter[0][1][z].RelCellSum, summed[z - 1]);
      EXPECT_EQ(direct[0][1][z].RelCellSum, summed[z - 1]);
      // Counted anew by the steps, or kept.
      EXPECT_EQ(direct[0][1][z].n, recount ? 0 : summed[z - 1]);
    }
  }
  ShareWithoutZones(&log, texts, {}, true);
  EXPECT_EQ(testutil::ReadFile(texts.logName).substr(testutil::ReadFile(texts.logName).size() - 5), "none\n");
}

// A subbasin without counted cells ends the run with 6, one whose first zone holds none with 61; the log
// keeps what was written, up to that zone's share.
TEST(FlowTimeQueue, AZoneGridWithoutCellsEndsTheRun) {
  const std::vector<ZoneRecord> subbasins = {{0, 0, 0, 0, 0}, {0, 0, 7, 0, 0}};
  const struct {
    std::vector<double> counts;  // zones 1..Z
    int code;
    const char* entry;  // as the console shows it, without its level
    const char* logged;
  } cases[] = {
      {{0, 0}, 6, "no cells in subbasin 7 at all!", "distribution:\nTG\t   7\t(  2\tZonen):"},
      {{0, 3}, 61, "zone 1 empty in subbasin 1 has no cells!", "distribution:\nTG\t   7\t(  2\tZonen):\t0.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    testutil::ScratchDir dir;
    std::ostringstream console;
    DiagnosticsLog log(dir.file("d.xml"), 4, &console);
    const FlowTimeTexts texts{dir.file("m.log"), "distribution:\n", "none\n", "FATAL: no cells in subbasin ",
                              " at all!", "FATAL: zone 1 empty in subbasin "};
    FlowTimeQueue q = Queue(1, {0, double(c.counts.size())});
    for (size_t z = 1; z <= c.counts.size(); ++z) q.Count(1, z, c.counts[z - 1]);
    EXPECT_EQ(testutil::CodeOf([&] { ShareZones(&log, texts, subbasins.data(), q, {}, true, true); }), c.code);
    EXPECT_NE(console.str().find(c.entry), std::string::npos) << console.str();
    EXPECT_EQ(testutil::ReadFile(texts.logName), c.logged);
  }
}

// A log is no result of the run: one that cannot be opened or written is left without its record, said once
// in a WARNING, and the zones are built all the same.
TEST(FlowTimeQueue, ALogThatCannotTakeTheDistributionCostsAWarning) {
  const std::vector<ZoneRecord> subbasins = {{0, 0, 0, 0, 0}, {0, 0, 7, 0, 0}};
  const struct {
    const char* what;
    const char* name;  // in the scratch folder, or a path
    bool folder;       // a folder stands under the name
    const char* reason;
  } cases[] = {
      {"a folder under its name", "m.log", true, "cannot be written ("},
      {"a full disk", "/dev/full", false, "cannot be written (No space left on device)"},
      {"a log that takes it", "m.log", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScratchDir dir;
    std::ostringstream console;
    DiagnosticsLog log(dir.file("d.xml"), 4, &console);
    const std::string name = c.name[0] == '/' ? c.name : dir.file(c.name);
    if (c.folder) std::filesystem::create_directory(name);
    const FlowTimeTexts texts{name, "distribution:\n", "none\n", "FATAL: no cells ", "", "FATAL: first zone "};
    FlowTimeQueue q = Queue(1, {0, 2});
    q.Count(1, 1, 3);
    q.Count(1, 2, 1);
    EXPECT_EQ(testutil::CodeOf([&] { ShareZones(&log, texts, subbasins.data(), q, {}, false, true); }), 0);
    EXPECT_EQ(q[0][1][2].rel, 0.25);
    if (c.reason) {
      EXPECT_NE(console.str().find("WARNING: the log file " + name + " " + c.reason), std::string::npos)
          << console.str();
      EXPECT_EQ(testutil::MarkedWarnings(console.str()), 1);
    } else {
      EXPECT_EQ(testutil::MarkedWarnings(console.str()), 0) << console.str();
      EXPECT_EQ(testutil::ReadFile(name), "distribution:\nTG\t   7\t(  2\tZonen):\t0.750\t0.250\n");
    }
  }
}

// A zone's line of the state block reads back to the same bits; a line short of fields says how many it held.
TEST(FlowTimeQueue, AZoneOfTheStateBlockReadsBackExactly) {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);
  const FlowTimeZoneRecord zone{1.0 / 3, 2e-17, 4, 0.1, 7.25e300};
  std::string text;
  AppendFlowTimeZone(text, zone, "(zone)\n");
  text += "1 2 3 (short)\n";
  testutil::WriteFile(dir.file("s.ftz"), text);
  std::FILE* f = std::fopen(dir.file("s.ftz").c_str(), "r");
  ASSERT_NE(f, nullptr);
  FlowTimeZoneRecord read{}, shortOne{};
  EXPECT_EQ(ReadFlowTimeZone(f, read, &log, "zone", "s.ftz"), 5);
  EXPECT_EQ(std::memcmp(&read, &zone, sizeof zone), 0) << text;
  EXPECT_EQ(ReadFlowTimeZone(f, shortOne, &log, "zone", "s.ftz"), 3);
  std::fclose(f);
}

}  // namespace flowtimequeue
