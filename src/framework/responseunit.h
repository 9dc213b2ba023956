// Response units of a SpinUp: cells with the same properties are grouped so that each unit is computed at
// one cell, its master cell, and the result is copied to the unit's other cells. The set-up builds the
// table; every model object keeps a pointer to it (modelobject::responseUnits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ResponseUnit {
  int64_t number = 0;  // 1..units (0 for the placeholder entry)
  std::string key;     // the classes the unit was built from
  int32_t row = 0;     // master cell: the unit's first cell in row-major order
  int32_t column = 0;
};

// Entry 0 is a placeholder; entry i is unit number i.
using ResponseUnitTable = std::vector<ResponseUnit>;

// The master cell of unit `number`; false when the table has no such unit.
inline bool MasterCellOf(const ResponseUnitTable* table, double number, long& row, long& column) {
  if (!table || !(number >= 1) || !(number < double(table->size()))) return false;
  const ResponseUnit& u = (*table)[size_t(number)];
  row = u.row;
  column = u.column;
  return true;
}
