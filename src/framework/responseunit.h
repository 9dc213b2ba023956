// Response units of a SpinUp: cells with the same properties are grouped so that each unit is computed at
// one cell, its master cell, and the result is copied to the unit's other cells. The set-up builds the
// table; every model object keeps a pointer to it (modelobject::responseUnits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/modelobject.h"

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

// A grid (and, for a stack, its levels 0..levels) that a member cell of a response unit takes from the
// unit's master cell.
struct ResponseUnitCopy {
  double** grid = nullptr;
  double*** stack = nullptr;
  int levels = 0;
};

// The cells a model copies: every cell of the rows firstRow..lastRow within its row's extent whose zone
// value is data, whose region (when there is a region grid) is the process's and that is no master.
struct ResponseUnitCells {
  const ResponseUnitTable* table = nullptr;
  double** unitGrid = nullptr;    // "HydrologicResponseUnits"
  double** masterGrid = nullptr;  // "MasterHydrologicResponseUnits": nodata except on master cells
  double** zoneGrid = nullptr;
  double** regions = nullptr;     // "MPIRegions" or null
  int32_t processNumber = 0;
  const RowExtent* rowExtents = nullptr;
  long firstRow = 1, lastRow = 0;
  int32_t ncols = 0;
  double nodata = kNodata;
};

// The first member cell (in row order) whose unit has no master cell within the rows.
struct ResponseUnitFailure {
  long row = 0, column = 0;
  double unit = 0;
};

// Every member cell takes the values of its unit's master cell in each grid and stack of `copies`, as a
// parallel loop over the rows (masters are never written, so no cell is both read and written). Returns
// false, with the first failing cell, when a cell's unit has no master within the rows; the other cells are
// copied all the same.
bool CopyFromMasterCells(const ResponseUnitCells& cells, const std::vector<ResponseUnitCopy>& copies,
                         ResponseUnitFailure& failure);

// The member cells of a model object's process rows (its zone grid, region grid and process number), their
// unit and master grids and the object's response-unit table. A member cell whose unit has no master ends
// the run (code 1030, naming the module) after every other cell has been copied.
void CopyFromMasterCells(modelobject& model, double** unitGrid, double** masterGrid,
                         const std::vector<ResponseUnitCopy>& copies);

// Water that a lateral model moves cell by cell (groundwater's exchange with the soil columns, the water
// standing on the surface) reaches a unit's columns only at its master cell, whose results every other cell
// then takes. So before a unit's master is computed, every cell of the unit takes the mean of `grid` over
// the unit's cells (weighted by `weights`, the relative cell areas, when given): what the cells hold
// together stays, and each holds as much. The cells are those of CopyFromMasterCells, masters included; a
// cell whose unit is not in the table keeps its value. Sums run in row order whatever the threads; `work`
// holds them between calls.
void MeanOverResponseUnits(const ResponseUnitCells& cells, double** grid, double** weights,
                           std::vector<double>& work);
// The same over a model object's process rows with its relative cell areas.
void MeanOverResponseUnits(modelobject& model, double** unitGrid, double** grid, std::vector<double>& work);
