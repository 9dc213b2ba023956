// Failed allocations of routing descriptions and their tables end with the number of what could not be
// allocated. One allocation after the other is made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "allocationcount.h"  // one chosen allocation fails
#include "routing/routingdesc.h"
#include "routing/wqtable.h"
#include "routingfixture.h"

using namespace routingtest;

namespace {

// Runs f with allocation k failing (counted from the start of f); the count is cleared afterwards.
template <class F>
void WithFailingAllocation(long k, F&& f) {
  gAllocations = 0;
  gFailingAllocation = k;
  try {
    f();
  } catch (...) {
    gFailingAllocation = 0;
    throw;
  }
  gFailingAllocation = 0;
}

[[maybe_unused]] ChannelParameters FloodingChannel() {
  ChannelParameters p;
  p.storageMean = 1;
  p.storageFlood = 4;
  p.widthMean = 10;
  p.widthFlood = 50;
  p.depthMean = 0.3;
  p.manningMean = 30;
  p.manningFlood = 20;
  p.slope = 0.001;
  p.channelLength = 20000;
  p.catchmentArea = 6;
  return p;
}

}  // namespace

// Every allocation of a table fails in turn: each failure names its array, the numbers come in the order
// in which the arrays are allocated, and every array has its number.
TEST(RoutingAllocation, EveryTableArrayFailsWithItsNumber) {
#ifndef TAVREL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "operator new is replaced only without the sanitizers";
#else
  const TableLimits limits{0.1, 1000, 20, 2, 60.0};
  ASSERT_GT(BuildWqTable(FloodingChannel(), limits, 2).SubchannelCount(), 1);
  std::vector<int32_t> numbers;
  for (long k = 1; k < 10000; ++k) {
    bool built = false;
    try {
      WithFailingAllocation(k, [&] { BuildWqTable(FloodingChannel(), limits, 2); });
      built = true;
    } catch (const WqAllocationError& e) {
      numbers.push_back(e.number);
    }
    if (built) break;
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  std::vector<int32_t> distinct = numbers;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<int32_t> expected;
  for (int32_t n = 1017; n <= 1033; ++n) expected.push_back(n);
  EXPECT_EQ(distinct, expected);
#endif
}

// The description reports the failed table array with its message and ends with code 1; so do its own
// arrays of elements (2), area shares (3) and the work rows of its step (17). No other failure of its
// construction is a crash: it is code 250, named in a FATAL entry (it was 103, the code of an invalid
// statistics file name), or the failure escapes as std::bad_alloc before the description's own code runs.
TEST(RoutingAllocation, DescriptionReportsItsNumbers) {
#ifndef TAVREL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "operator new is replaced only without the sanitizers";
#else
  {
    Basin b;
    abflussmodellklasse& m =
        b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(1, 4, 3000, 6) + "\n"));
    ASSERT_EQ(b.error, 0) << b.Console();
    int code = 0;
    WithFailingAllocation(1, [&] {
      code = testutil::CodeOf(
          [&] { m.Description(1)->BuildWqTables(1, 1, nullptr, 1, 0, FloodingChannel(), 0.1, 1000, 20); });
    });
    EXPECT_EQ(code, 1);
    const std::string console = b.Console(), message = "\nmemory allocation error 1017 \n";
    EXPECT_EQ(console.substr(console.size() - message.size()), message) << console;
  }
  Basin b;
  double* abfrel[2] = {nullptr, nullptr};
  std::vector<double> rel(kRel, kRel + 4), fac(4, 1.0);
  abfrel[0] = rel.data();
  abfrel[1] = fac.data();
  routingclass::Settings s;
  s.log = &b.log;
  s.zoneCount = 3;
  s.routing.timeStep = 60;
  s.routing.abfrel = abfrel;
  s.outline.catchmentArea = 15;
  s.outline.nOL = 1;
  s.outline.nZL = 1;
  s.outline.tgCode = 2;
  s.zoneCodeMap = b.codeMap.data();
  s.largestZoneCode = 3;
  s.registry = b.registry.data();
  s.rowExtents = b.extents.data();
  std::vector<int> codes;
  std::vector<std::string> messages;
  for (long k = 1; k < 1000; ++k) {
    b.console.str("");
    int error = -1;
    try {
      WithFailingAllocation(k, [&] { routingclass d(error, s); });
    } catch (const std::bad_alloc&) {
      error = -2;
    }
    if (error == 0) break;
    codes.push_back(error);
    if (error == 1) {
      messages.push_back(b.Console());
    } else {
      EXPECT_TRUE(error == 250 || error == -2) << k << " " << error;
    }
  }
  ASSERT_FALSE(codes.empty());
  // An array of rows fails at each of its allocations with the same number.
  messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"routing: memory allocation error 2 \n",
                                                "routing: memory allocation error 3 \n",
                                                "routing: memory allocation error 17 \n"}));
#endif
}
