#include "framework/memhandl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "framework/diaglog.h"
#include "testutil.h"

namespace {

struct LoggedObject {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  memory_handling mem;
  LoggedObject() {
    mem.log = &log;
    mem.moduleName = "soil";
  }
  // Code thrown by f, 0 when it returned.
  template <class F>
  int CodeOf(F f) { return testutil::CodeOf(f); }
};

}  // namespace

struct BlockCase {
  long firstRow, lastRow, lastColumn;
  std::vector<long> blocks;
};

TEST(MatrixBlocks, DivisionTable) {
  const BlockCase cases[] = {
      {1, 100, 100, {81, 10, 9}},
      {1, 1000, 1000, {523, 261, 130, 86}},
      {1, 1, 100, {1}},
      {5, 5, 5000, {1}},
      {1, 10, 10, {5, 2, 2, 1}},  // small grids split too: the rule only looks at powers of two
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatrixBlockRows(c.firstRow, c.lastRow, c.lastColumn), c.blocks)
        << c.firstRow << ".." << c.lastRow << " x " << c.lastColumn;
}

TEST(MatrixBlocks, EveryBlockBelowTheLimitAndRowsAddUp) {
  // A grid wide enough that the division must split: 40000 rows of 10000 columns (3.2 GB).
  auto blocks = MatrixBlockRows(1, 40000, 10000);
  long total = 0;
  for (long b : blocks) {
    EXPECT_LE(double(b) * 8 * 10001, double(kMaxBlockBytes));
    total += b;
  }
  EXPECT_EQ(total, 40000);
  EXPECT_GT(blocks.size(), 1u);
  for (size_t i = 1; i + 1 < blocks.size(); ++i) EXPECT_LE(blocks[i], blocks[i - 1]);
}

TEST(Matrix, RowsAreZeroedContiguousPerBlockAndFreedExactly) {
  LoggedObject o;
  double** g = o.mem.matrix(1, 100, 1, 100, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g[0], nullptr);
  for (long r = 1; r <= 100; ++r)
    for (long c = 0; c <= 100; ++c) ASSERT_EQ(g[r][c], 0.0);
  // Rows 1..81, 82..91 and 92..100 are three blocks.
  for (long r = 1; r < 100; ++r) {
    const bool contiguous = g[r + 1] == g[r] + 101;
    EXPECT_EQ(contiguous, r != 81 && r != 91) << "row " << r;
  }
  for (long r = 1; r <= 100; ++r) g[r][100] = double(r);  // writes to the last column stay in the block
  // The sanitizer build reports any block not released or released twice.
  o.mem.FreeMatrix(g, 1, 100, 1, 100);
}

TEST(Matrix, LargeGridIsHeldInItsFourBlocks) {
  LoggedObject o;
  double** g = o.mem.matrix(1, 1000, 1, 1000, 0);
  // Rows 1..523, 524..784, 785..914 and 915..1000.
  for (long r = 1; r < 1000; ++r) {
    const bool contiguous = g[r + 1] == g[r] + 1001;
    EXPECT_EQ(contiguous, r != 523 && r != 784 && r != 914) << "row " << r;
  }
  o.mem.FreeMatrix(g, 1, 1000, 1, 1000);
}

TEST(Matrix, CapacityKeepsGlobalRowIndexing) {
  LoggedObject o;
  double** g = o.mem.matrix(5, 10, 1, 7, 20);
  for (long r = 1; r <= 4; ++r) EXPECT_EQ(g[r], nullptr);
  for (long r = 5; r <= 10; ++r) EXPECT_NE(g[r], nullptr);
  for (long r = 11; r <= 20; ++r) EXPECT_EQ(g[r], nullptr);
  o.mem.FreeMatrix(g, 5, 10, 1, 7);
  o.mem.FreeMatrix(nullptr, 5, 10, 1, 7);  // nothing to do
}

TEST(Matrix, TooLongRowsIsFatalAlsoWhenFreeing) {
  LoggedObject o;
  const long huge = kMaxBlockBytes / 8;
  EXPECT_EQ(o.CodeOf([&] { o.mem.matrix(1, 1, 1, huge, 0); }), 1);
  double* row[2] = {nullptr, nullptr};
  EXPECT_EQ(o.CodeOf([&] { o.mem.FreeMatrix(row, 1, 1, 1, huge); }), 1);
  EXPECT_NE(o.console.str().find("too long matrix rows\n"), std::string::npos);
}

TEST(Matrix3D, StackLevelsOfACellAreContiguous) {
  LoggedObject o;
  // A stack of 4 rows, 3 columns and levels 0..2, as the grid files allocate it.
  double*** s = o.mem.Matrix3D(1, 4, 1, 3, 2, 4);
  EXPECT_EQ(s[0], nullptr);
  for (long r = 1; r <= 4; ++r) {
    EXPECT_EQ(s[r][0], s[r][1] - 3);  // entry 0 keeps the block of the row
    for (long c = 1; c <= 3; ++c) {
      EXPECT_EQ(s[r][c] + 3, c < 3 ? s[r][c + 1] : s[r][0] + 12);
      for (long l = 0; l <= 2; ++l) EXPECT_EQ(s[r][c][l], 0.0);
    }
  }
  o.mem.FreeMatrix3D(s, 1, 4);
  o.mem.FreeMatrix3D(nullptr, 1, 4);
}

TEST(MemoryHandling, CeilLog2) {
  memory_handling m;
  const std::pair<double, double> cases[] = {{0.5, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1000, 10}, {1024, 10}};
  for (auto [x, n] : cases) EXPECT_EQ(m.CeilLog2(x), n) << x;
}

TEST(MemoryHandling, AllocateZeroesAndMemoryErrorHasNoClosingParenthesis) {
  LoggedObject o;
  auto* p = static_cast<unsigned char*>(o.mem.Allocate(64, 5));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  std::free(p);
  EXPECT_EQ(o.CodeOf([&] { o.mem.MemoryError(7); }), 81);
  EXPECT_EQ(o.console.str(), "memory allocation error in soil (7\n");
}
