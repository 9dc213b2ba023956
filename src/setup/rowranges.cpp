// How the rows and cells of the grid are shared out among the processes of a run ("MPIRegions",
// "MPIHelper", "MPIHalo"), and two small readers of the control file: the [radiation_correction] check
// and the number of soil, surface and groundwater sub-steps.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"
#include "setup/defltuzr.h"

void defaultini::MakeMpiRegions(std::vector<int64_t>& cells, std::vector<int64_t>& exchange1,
                                std::vector<int64_t>& exchange2, int32_t& firstRow, int32_t& lastRow) {
  firstRow = 1;
  lastRow = nrows;
  const int32_t processes = processCount > 0 ? processCount : 1;
  cells.assign(size_t(processes), 0);
  exchange1.clear();
  exchange2.clear();
  if (processNumber != 0) return;

  const int first = FreeGridIndex();
  if (first >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: when trying to create MPI-Regions: no free grid found in memory (at position ",
               kRegistryFull, ")");
  // The grids carry their names as file names too: a registry lookup ends at the first entry without a
  // file name, and these entries stand before the variable and derived grids. They are never written.
  double** regions = RegisterSetupGrid(first, grids::kMPIRegions.name, grids::kMPIRegions);
  mpiRegionsIndex = first;
  // A run of owners takes two values; a row that changes owner at every cell needs twice its columns.
  double** helper = RegisterSetupGrid(first + 1, grids::kMPIHelper.name, grids::kMPIHelper, 2 * ncols);
  mpiHelperIndex = first + 1;
  double** halo = RegisterSetupGrid(first + 2, grids::kMPIHalo.name, grids::kMPIHalo);
  mpiHaloIndex = first + 2;
  mpiHalo = halo;
  for (int32_t r = 1; r <= nrows; ++r) {
    std::fill(regions[r], regions[r] + ncols + 1, nodata);
    std::fill(halo[r], halo[r] + ncols + 1, nodata);
  }

  double** zone = ZoneGridEntry().grid;
  const int riverIndex = LookupGrid(grids::kRiverLinks, true);
  double** river = riverIndex > 0 ? registry[riverIndex].grid : nullptr;
  int64_t regular = 0, riverCells = 0;
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (!(zone[r][c] > nodata)) continue;
      if (river && river[r][c] > 0) {
        ++riverCells;
      } else {
        ++regular;
      }
    }
  *log << "MPI regular cells: " << long(regular) << "\nMPI river cells: " << long(riverCells) << "[end-entry]";

  // Equal shares; these programs run as one process, which receives every cell.
  const int64_t total = regular + riverCells;
  int64_t given = 0;
  for (int32_t p = 0; p + 1 < processes; ++p) {
    cells[size_t(p)] = int64_t(std::floor(double(total) / processes + 0.4999));
    given += cells[size_t(p)];
  }
  cells[size_t(processes - 1)] = total - given;
  for (int32_t p = 0; p < processes; ++p)
    *log << "MPI num cells: " << long(cells[size_t(p)]) << " for instance: " << p << "[end-entry]";

  // Ownership: the last process takes the first cells; river cells always belong to process 0.
  std::vector<int64_t> remaining = cells;
  int32_t current = processes - 1;
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (!(zone[r][c] > nodata)) continue;
      const bool isRiver = river && river[r][c] > 0;
      regions[r][c] = isRiver ? 0 : current;
      if (--remaining[size_t(current)] <= 0 && current > 0) --current;
    }

  // Runs of equal owners along each row: column 0 counts the leading nodata cells, then value and
  // length of each further run.
  for (int32_t r = 1; r <= nrows; ++r) {
    double* run = helper[r];
    double previous = nodata;
    int32_t k = 0;  // number of runs after the leading one
    for (int32_t c = 1; c <= ncols; ++c) {
      const double v = regions[r][c];
      if (v == previous) {
        run[k == 0 ? 0 : 2 * k] += 1;
      } else {
        ++k;
        run[2 * k - 1] = v;
        run[2 * k] = 1;
        previous = v;
      }
    }
  }

  // Cells of other processes next to this process's cells.
  const double self = processNumber;
  for (int32_t r = firstRow; r <= lastRow; ++r)
    for (int32_t c = 1; c <= ncols; ++c) {
      if (regions[r][c] != self) continue;
      for (int32_t q = std::max(1, r - 1); q <= std::min(nrows, r + 1); ++q)
        for (int32_t p = std::max(1, c - 1); p <= std::min(ncols, c + 1); ++p) {
          const double v = regions[q][p];
          if (v != regions[r][c] && v != nodata) halo[q][p] = v;
        }
    }

  std::fill(cells.begin(), cells.end(), 0);
  for (int32_t r = 1; r <= nrows; ++r)
    for (int32_t c = 1; c <= ncols; ++c)
      if (zone[r][c] > nodata && regions[r][c] > nodata) {
        const int64_t owner = int64_t(regions[r][c]);
        if (owner >= 0 && owner < processes) ++cells[size_t(owner)];
      }
}

void defaultini::ReadRadiationCorrection() {
  // Only its presence is checked here, so that a missing section ends the run during the set-up; the
  // radiation correction reads it itself.
  SeekKeyword("[radiation_correction]", true);
}

int32_t defaultini::ReadSubsteps() {
  ControlFileScope control(*this, "FATAL: Error opening ");
  int32_t count = 1;
  if (SeekKeyword("[soil_surface_groundwater_substeps]", false)) {
    const IntegerScan r = ScanInteger(control.get(), count);
    if (r == IntegerScan::OutOfRange)
      ControlFileRangeError("sub step counter from [soil_surface_groundwater_substeps]", "", 1, kMaxSubsteps);
    if (r != IntegerScan::Read)
      ControlFileError("sub step counter from [soil_surface_groundwater_substeps] not found", "");
    // No sub-step would leave soil, surface and groundwater without a single computation per step.
    if (count < 1)
      ThrowFatal(log, 17, "FATAL: error in control file, sub step counter from [soil_surface_groundwater_substeps] is ",
                 count, "; it must be 1 or more!");
    // Every sub-step repeats the soil, surface and groundwater computations of the whole grid: a count in
    // the millions is a typing error that would keep the run busy for ever, not a finer resolution.
    if (count > kMaxSubsteps)
      ThrowFatal(log, 17, "FATAL: error in control file, sub step counter from [soil_surface_groundwater_substeps] is ",
                 count, "; it must be at most ", kMaxSubsteps, "!");
  }
  control.Close();
  return count;
}
