/*
 * Allocates zeroed tables of doubles that callers index by their own row and level numbers, and
 * frees them again. A two-dimensional matrix is a table of row pointers into several larger
 * blocks, and MatrixBlockRows computes how many rows go into each block. No block list is stored:
 * matrix and FreeMatrix both derive it from the bounds, so a matrix must be freed with the bounds
 * it was made with. Three-dimensional tables use one block per level instead.
 */
#include "framework/memhandl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "framework/diaglog.h"

// Counts the halvings needed to bring x down to 1 or below: 5 gives 3 and 8 gives 3, while values
// up to 1 give 0.
double memory_handling::CeilLog2(double x) {
  double n = 0;
  while (x > 1.0) {
    x *= 0.5;
    n += 1;
  }
  return n;
}

// Splits the rows into blocks that, with 24 bytes added, fit the power of two below the remaining
// size. Rows 0 to 9 with last column 9 take 80 bytes each, so total is 880; if kMaxBlockBytes
// exceeds 512, the blocks hold 6, 2, 1 and 1 rows. An empty row range gives no blocks.
std::vector<long> MatrixBlockRows(long firstRow, long lastRow, long lastColumn) {
  std::vector<long> blocks;
  const long long rowBytes = 8LL * (lastColumn + 1);
  if (rowBytes + 24 > kMaxBlockBytes || lastRow < firstRow) return blocks;
  // One row more than allocated: the division has always been sized that way, and its block sizes are
  // what FreeMatrix must reproduce.
  const double total = double(rowBytes) * double(lastRow - firstRow + 2);
  const long long tenth = static_cast<long long>(0.1 * total);
  memory_handling m;
  long start = firstRow;
  double remaining = total;
  for (;;) {
    const double p = std::ceil(m.CeilLog2(remaining + 24));
    const double pow2 = std::ldexp(1.0, int(p));
    const double halfPow2 = std::ldexp(1.0, int(p) - 1);
    // The rest goes into one last block once it is at most a tenth of the total, or when half the
    // power of two cannot hold even one row.
    if ((remaining <= double(tenth) && pow2 < double(kMaxBlockBytes)) || double(rowBytes + 24) > halfPow2) {
      blocks.push_back(lastRow - start + 1);
      break;
    }
    const long rows = static_cast<long>(std::min(halfPow2 - 24, double(kMaxBlockBytes)) / double(rowBytes));
    blocks.push_back(rows);
    remaining = double(rowBytes) * double(lastRow + 1 - start - rows);
    if (remaining <= 0) break;
    start += rows;
  }
  return blocks;
}

void* memory_handling::Allocate(size_t bytes, int failureCode) {
  // calloc may return null for zero bytes, which would look like a failure, so at least one byte
  // is requested.
  void* p = std::calloc(bytes ? bytes : 1, 1);
  if (!p) MemoryError(failureCode);
  return p;
}

void memory_handling::MemoryError(int code) {
  ThrowFatal(log, 81, "FATAL: memory allocation error in ", moduleName, " (", code);
}

double** memory_handling::matrix(long firstRow, long lastRow, long /*firstColumn*/, long lastColumn,
                                 long rowCapacity) {
  const long long rowBytes = 8LL * (lastColumn + 1);
  if (rowBytes + 24 > kMaxBlockBytes) ThrowFatal(log, 1, "FATAL: too long matrix rows");
  // Pointers are indexed by the row number itself, hence the extra entry; entries outside firstRow
  // to lastRow stay null.
  const long tableSize = (rowCapacity > 0 ? rowCapacity : lastRow) + 1;
  auto** rows = static_cast<double**>(std::calloc(size_t(tableSize), sizeof(double*)));
  if (!rows) ThrowFatal(log, 1, "FATAL: memory allocation error 1 in matrix()");
  long start = firstRow;
  for (long count : MatrixBlockRows(firstRow, lastRow, lastColumn)) {
    auto* block = static_cast<double*>(std::calloc(size_t(count) * size_t(lastColumn + 1), sizeof(double)));
    if (!block) ThrowFatal(log, 1, "FATAL: memory allocation error 2 in matrix()");
    for (long r = 0; r < count; ++r) rows[start + r] = block + r * (lastColumn + 1);
    start += count;
  }
  return rows;
}

void memory_handling::FreeMatrix(double** rows, long firstRow, long lastRow, long /*firstColumn*/,
                                 long lastColumn) {
  if (!rows) return;
  if (8LL * (lastColumn + 1) + 24 > kMaxBlockBytes) ThrowFatal(log, 1, "FATAL: too long matrix rows");
  long start = firstRow;
  for (long count : MatrixBlockRows(firstRow, lastRow, lastColumn)) {
    // Only the first row of a block holds an address that calloc returned; the other rows point
    // inside it.
    std::free(rows[start]);
    rows[start] = nullptr;
    start += count;
  }
  std::free(rows);
}

double*** memory_handling::Matrix3D(long firstLevel, long lastLevel, long firstRow, long lastRow, long lastColumn,
                                    long levelCapacity) {
  const long tableSize = (levelCapacity > 0 ? levelCapacity : lastLevel) + 1;
  auto*** levels = static_cast<double***>(std::calloc(size_t(tableSize), sizeof(double**)));
  if (!levels) ThrowFatal(log, 1, "FATAL: memory allocation error (1) in 3_d_matrix()");
  for (long l = firstLevel; l <= lastLevel; ++l) {
    auto** rows = static_cast<double**>(std::calloc(size_t(lastRow + 1), sizeof(double*)));
    if (!rows) ThrowFatal(log, 1, "FATAL: memory allocation error (2) in 3_d_matrix()");
    levels[l] = rows;
    auto* block = static_cast<double*>(std::calloc(size_t(lastRow + 1) * size_t(lastColumn + 1), sizeof(double)));
    if (!block) ThrowFatal(log, 1, "FATAL: memory allocation error (3) in 3_d_matrix()");
    // Row 0 holds the block's address even when firstRow is larger, because FreeMatrix3D releases
    // the block through it.
    rows[0] = block;
    for (long r = std::max(firstRow, 1L); r <= lastRow; ++r) rows[r] = block + r * (lastColumn + 1);
  }
  return levels;
}

void memory_handling::FreeMatrix3D(double*** levels, long firstLevel, long lastLevel) {
  if (!levels) return;
  for (long l = firstLevel; l <= lastLevel; ++l) {
    if (!levels[l]) continue;
    std::free(levels[l][0]);
    std::free(levels[l]);
  }
  std::free(levels);
}
