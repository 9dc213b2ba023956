// Root base of every model object: zeroed memory with a coded failure, grids (2-D matrices of doubles
// indexed by global row number) and stacks (3-D matrices), and their release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DiagnosticsLog;

// A grid: row table indexed by global row number, rows from 1, columns 0..last column (column 0 unused).
using Grid = double**;
// A stack: [row][column][level], levels 0..L, so the levels of a cell are contiguous.
using Stack = double***;

// No single allocation may exceed this many bytes; large grids are split into blocks below it.
inline constexpr long long kMaxBlockBytes = 2147480000LL;

// How `matrix` divides rows first..last of a grid with the given last column into blocks: the number of
// rows of each block, largest first. `FreeMatrix` walks the same division to find each block's first row,
// so both must agree; the result is empty when a row (plus 24 bytes) exceeds kMaxBlockBytes.
std::vector<long> MatrixBlockRows(long firstRow, long lastRow, long lastColumn);

class memory_handling {
public:
  virtual ~memory_handling() = default;

  // Level table with `levelCapacity` + 1 entries (or lastLevel + 1 when the capacity is 0); each level
  // first..last gets a row table of lastRow + 1 entries and one zeroed block of
  // (lastRow + 1) x (lastColumn + 1) doubles whose address row-table entry 0 keeps.
  // A stack of the model is Matrix3D(firstRow, lastRow, 1, ncols, L, nrows).
  virtual double*** Matrix3D(long firstLevel, long lastLevel, long firstRow, long lastRow, long lastColumn,
                             long levelCapacity);
  virtual void FreeMatrix3D(double*** levels, long firstLevel, long lastLevel);
  // Zeroed rows first..last holding columns 0..lastColumn; the row table has rowCapacity + 1 entries
  // (lastRow + 1 when the capacity is 0), so a matrix of a row range is still indexed by global rows.
  // The first column is accepted for the callers' sake and ignored.
  virtual double** matrix(long firstRow, long lastRow, long firstColumn, long lastColumn, long rowCapacity);
  // Must be given the row range and last column the matrix was allocated with.
  virtual void FreeMatrix(double** rows, long firstRow, long lastRow, long firstColumn, long lastColumn);
  virtual void* Allocate(size_t bytes, int failureCode);
  [[noreturn]] virtual void MemoryError(int code);
  // Number of halvings until x is not above 1: 0 for x <= 1, else the smallest n with x <= 2^n.
  virtual double CeilLog2(double x);

  int32_t initFlag = 0;
  DiagnosticsLog* log = nullptr;  // not owned
  std::string moduleName;         // used in messages; at most 100 characters
};
