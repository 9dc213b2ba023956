/*
 * Spreads the values of master cells over their response units and levels a grid to each unit's
 * mean. Both jobs work on a ResponseUnitCells description, which the modelobject forms fill from
 * the model before calling the general ones. Copying runs in parallel by row and collects failures
 * per row, to be judged after the loop. Averaging first sums serially into `work`, then writes the
 * means back in parallel.
 */
#include "framework/responseunit.h"

#include "framework/diaglog.h"
#include "framework/parallel.h"

bool CopyFromMasterCells(const ResponseUnitCells& cells, const std::vector<ResponseUnitCopy>& copies,
                         ResponseUnitFailure& failure) {
  // An empty range (last below first) gives empty vectors, loops that do not run, and success.
  const long first = cells.firstRow, last = cells.lastRow;
  // The first member cell (row-major) without a master, decided in row order after the loop.
  std::vector<long> badColumn(size_t(last - first + 1 > 0 ? last - first + 1 : 0), 0);
  std::vector<double> badUnit(badColumn.size(), 0.0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::ExtentTeam(first, last, cells.rowExtents))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = cells.rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (cells.zoneGrid[r][c] == cells.nodata) continue;
      if (cells.regions && cells.regions[r][c] != double(cells.processNumber)) continue;
      if (cells.masterGrid[r][c] != cells.nodata) continue;
      long mr = 0, mc = 0;
      const double unit = cells.unitGrid[r][c];
      // The master must also lie within this process's rows and the grid's columns, because its
      // indices are used directly to read the grids below.
      if (!MasterCellOf(cells.table, unit, mr, mc) || mr < first || mr > last || mc < 1 || mc > cells.ncols) {
        // Column 0 stands for "no failure in this row", which relies on columns counting from 1.
        // Each row has its own slot and is handled by one thread, so no lock is needed, and the
        // first bad column is kept.
        if (badColumn[size_t(r - first)] == 0) {
          badColumn[size_t(r - first)] = c;
          badUnit[size_t(r - first)] = unit;
        }
        continue;
      }
      for (const ResponseUnitCopy& g : copies) {
        if (g.grid) g.grid[r][c] = g.grid[mr][mc];
        // Level `levels` is included: levels = 3 copies four values, 0 to 3.
        if (g.stack)
          for (int k = 0; k <= g.levels; ++k) g.stack[r][c][k] = g.stack[mr][mc][k];
      }
    }
  }
  // Going up the rows makes the reported cell independent of thread timing: with failures at row
  // 7, column 3 and row 6, column 9, row 6 is reported.
  for (long r = first; r <= last; ++r)
    if (badColumn[size_t(r - first)] != 0) {
      failure = ResponseUnitFailure{r, badColumn[size_t(r - first)], badUnit[size_t(r - first)]};
      return false;
    }
  return true;
}

void CopyFromMasterCells(modelobject& m, double** unitGrid, double** masterGrid,
                         const std::vector<ResponseUnitCopy>& copies) {
  const ResponseUnitCells cells{static_cast<const ResponseUnitTable*>(m.responseUnits), unitGrid, masterGrid,
                                m.registry ? m.ZoneGridEntry().grid : nullptr, m.mpiRegions, m.processNumber,
                                m.rowExtents, m.firstRowOfProcess, m.lastRowOfProcess, m.ncols, m.nodata};
  ResponseUnitFailure bad;
  // The set-up puts every unit into the table.
  if (!CopyFromMasterCells(cells, copies, bad))
    ThrowFatal(m.log, 1030, "FATAL: response unit ", bad.unit, " of cell (row ", bad.row, ", column ", bad.column,
               ") is not in the response-unit table; ", m.moduleName);
}

void MeanOverResponseUnits(const ResponseUnitCells& cells, double** grid, double** weights,
                           std::vector<double>& work) {
  const size_t units = cells.table ? cells.table->size() : 0;
  // A table of size 1 holds just the placeholder, so there is no unit to average.
  if (units < 2 || !grid || !cells.unitGrid) return;
  // Per unit: the weighted sum of the values, then the sum of the weights.
  work.assign(2 * units, 0.0);
  // Returns 0 for a cell that takes no part, which is free for this because units count from 1.
  // Summing and writing back both use it, so they cover the same cells.
  auto unitOf = [&](long r, long c) -> size_t {
    if (cells.zoneGrid[r][c] == cells.nodata) return 0;
    if (cells.regions && cells.regions[r][c] != double(cells.processNumber)) return 0;
    const double u = cells.unitGrid[r][c];
    return u >= 1 && u < double(units) ? size_t(u) : 0;
  };
  const long first = cells.firstRow, last = cells.lastRow;
  // Serial, because cells of one unit may lie in different rows and would add to the same two
  // slots from several threads.
  for (long r = first; r <= last; ++r) {
    const RowExtent e = cells.rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const size_t u = unitOf(r, c);
      if (u == 0) continue;
      const double w = weights ? weights[r][c] : 1.0;
      // If unit 3 has values 2 and 6 with weights 1 and 3, work[6] becomes 20 and work[7] becomes
      // 4. Both cells then get 5, and the weighted total is still 20.
      work[2 * u] += grid[r][c] * w;
      work[2 * u + 1] += w;
    }
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::ExtentTeam(first, last, cells.rowExtents))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = cells.rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const size_t u = unitOf(r, c);
      // A unit whose weights add up to 0 keeps its values instead of being divided by zero. `work`
      // is only read here, so rows can run in parallel.
      if (u != 0 && work[2 * u + 1] > 0) grid[r][c] = work[2 * u] / work[2 * u + 1];
    }
  }
}

void MeanOverResponseUnits(modelobject& m, double** unitGrid, double** grid, std::vector<double>& work) {
  // The master grid is null because averaging does not read it: masters take the mean like other
  // cells.
  const ResponseUnitCells cells{static_cast<const ResponseUnitTable*>(m.responseUnits), unitGrid, nullptr,
                                m.registry ? m.ZoneGridEntry().grid : nullptr, m.mpiRegions, m.processNumber,
                                m.rowExtents, m.firstRowOfProcess, m.lastRowOfProcess, m.ncols, m.nodata};
  MeanOverResponseUnits(cells, grid, m.relCellArea, work);
}
