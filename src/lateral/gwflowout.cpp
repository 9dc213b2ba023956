// Around the groundwater flow: tracers, per-step output, the control point file, the lake check and the
// release at the end of the run.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/signals.h"
#include "framework/textformat.h"
#include "framework/zonalstat.h"
#include "lateral/gwflow.h"
#include "framework/runfiles.h"

// ---------------------------------------------------------------- control point

void gwflowclass::CreateControlPointFile() {
  // A row or column below 1 means no control point is wanted. Where a region map exists, only the
  // process whose number stands in the control cell goes on, so one file is made. The others set
  // no capacity here, and RecordControlPoint does nothing while the capacity is below 1.
  if (controlRow < 1 || controlColumn < 1) return;
  if (mpiRegions && mpiRegions[controlRow][controlColumn] != double(processNumber)) return;
  const int n = std::max(0, layerCount);
  // A record is counted as six doubles of 8 bytes per layer plus 40 bytes for date and step tag.
  // With 3 layers that is 3 * 48 + 40 = 184 bytes, so a buffer of 1,000,000 bytes holds 5434
  // records. At least one record always fits, however small the buffer setting is.
  controlCapacity = std::max<int64_t>(1, int64_t(output::BufferBytes()) / (int64_t(n) * 6 * 8 + 40));
  controlDates.assign(size_t(controlCapacity), ControlRecord{});
  // The values lie in one flat array: record i starts at i * 6n, and layer L at 6 * (L - 1) within
  // it. With 3 layers, layer 3 of record 2 takes the elements 48 to 53. RecordControlPoint and
  // WriteControlPointRows both rely on this layout.
  controlValues.assign(size_t(controlCapacity) * size_t(6 * n), 0.0);
  controlCount = 0;
  // Opening with "wt" empties an existing file. Only the header is written here; the rows follow
  // later through the RowBatch in WriteControlPointRows.
  FILE* f = OpenOutputFile(controlPointFile, "wt", "the control-point file of groundwater flow");
  if (!f)
    ThrowFatal(log, 62, "FATAL: error opening file for gw-fluxes (single point) \n-> check disk space or user rights\n",
               controlPointFile, " (", OpenFailure(), ")");
  // The result of each write is gathered in ok, so one failed write is still known after the later
  // ones have succeeded.
  int ok = std::fprintf(f, "YY\tMM\tDD\tHH\tcontrol_point_fluxes[%d][%d]", controlRow, controlColumn) >= 0;
  for (int L = 1; L <= layerCount; ++L)
    ok &= std::fprintf(f, "[lr: %d, 1]\t[lr: %d, 2]\t[lr: %d, 3]\t[lr: %d, 4]\t[lr: %d, up]\t[lr: %d, down]\t", L, L, L,
                       L, L, L) >= 0;
  ok &= std::fputc('\n', f) != EOF;
  // The error number is saved before fclose, which may set errno itself. A failure to close is
  // reported with its own number, a failed write with the saved one.
  const int error = errno;
  if (std::fclose(f) != 0) WriteError(controlPointFile, std::strerror(errno));
  if (!ok) WriteError(controlPointFile, std::strerror(error));
}

// Puts one record into the buffer for the current model time: for each layer the head of the cell,
// then the heads of the row above, the next column, the row below and the previous column, and
// last the baseflow of the cell, which is the same for each layer. A neighbour outside the grid
// gets -8888.
void gwflowclass::RecordControlPoint() {
  if (controlCapacity < 1 || controlRow < 1) return;
  const long r = controlRow, c = controlColumn;
  // A full buffer makes room when the next record comes: it writes the records of whole steps only.
  if (controlCount >= controlCapacity)
    WriteControlPointRows(int64_t(output::RoomRows(uint64_t(controlCount), [&](uint64_t i) { return controlDates[i].step; })),
                          true);
  // The step tag marks which step a record belongs to. RoomRows and WholeStepRows are given it to
  // decide how many of the leading records may be written.
  controlDates[size_t(controlCount)] = ControlRecord{long(year), long(month), long(day), long(hour), output::StepTag()};
  double* v = controlValues.data() + size_t(controlCount) * size_t(6 * std::max(0, layerCount));
  for (int L = 1; L <= layerCount; ++L) {
    double** h = layers[size_t(L)].h;
    *v++ = h[r][c];
    *v++ = r > 1 ? h[r - 1][c] : -8888.0;
    *v++ = c < ncols ? h[r][c + 1] : -8888.0;
    *v++ = r < nrows ? h[r + 1][c] : -8888.0;
    *v++ = c > 1 ? h[r][c - 1] : -8888.0;
    *v++ = baseflow[r][c];
  }
  // The count goes up only when date and values are both in place, because it is also the index of
  // the next free record.
  ++controlCount;
}

// The regular write, called from FlushStatistics and DeleteModule. Unlike the write from a full
// buffer it passes keepRest as false, so the buffer counts as empty afterwards.
void gwflowclass::WriteControlPoint() {
  WriteControlPointRows(
      int64_t(output::WholeStepRows(uint64_t(controlCount), [&](uint64_t i) { return controlDates[i].step; })), false);
}

// Writes the first rows records as text lines and then either moves the remaining ones to the
// front or sets the count to 0. The rows must not exceed controlCount, since they index the buffer
// directly. An empty buffer returns before the log entry and before the file is touched.
void gwflowclass::WriteControlPointRows(int64_t rows, bool keepRest) {
  if (controlCount == 0) return;
  *log << "write " << controlPointFile;
  // The batch shares controlWriteFailed with the WrittenAfterAll call below, so the state of a
  // failed write outlasts this one call.
  output::RowBatch batch(log, controlPointFile, controlWriteFailed, true);
  FILE* f = batch.File();
  bool ok = true;
  // The loop ends at the first failed write, and the result is handed to the batch, which has to
  // be ended before the buffer is moved.
  for (int64_t i = 0; i < rows && ok; ++i) {
    const ControlRecord& d = controlDates[size_t(i)];
    ok = std::fprintf(f, "%ld\t%ld\t%ld\t%ld", d.year, d.month, d.day, d.hour) >= 0;
    const double* v = controlValues.data() + size_t(i) * size_t(6 * std::max(0, layerCount));
    for (int L = 1; L <= layerCount && ok; ++L, v += 6)
      ok = std::fprintf(f, "\t%g\t%g\t%g\t%g\t%g\t%g", v[0], v[1], v[2], v[3], v[4], v[5]) >= 0;
    ok = ok && std::fputc('\n', f) != EOF;
  }
  batch.End(ok);
  *log << "(" << (int64_t(std::max(0, layerCount)) * 6 * 8 + 40) * controlCount << " of "
       << static_cast<long long>(output::BufferBytes()) << " buffer-bytes)" << "[end-entry]";
  output::WrittenAfterAll(log, controlPointFile, controlWriteFailed);
  const size_t width = size_t(6 * std::max(0, layerCount));
  // The kept records move to the front in rising order, so no record is overwritten before it has
  // been copied. With 5 records and 3 rows written, records 3 and 4 become 0 and 1 and the count
  // drops to 2. Dates and values have to move together. The log entry above uses the count from
  // before this step.
  if (keepRest)
    for (int64_t i = rows; i < controlCount; ++i) {
      controlDates[size_t(i - rows)] = controlDates[size_t(i)];
      std::copy_n(controlValues.data() + size_t(i) * width, width, controlValues.data() + size_t(i - rows) * width);
    }
  controlCount = keepRest ? controlCount - rows : 0;
}

// ---------------------------------------------------------------- store tables

void gwflowclass::ReadStoreTableLines() {
  // The order of the optional lines decides their meaning: the first names the table of the
  // pending exchange, the second that of the lower layers. The loop indexes this array by line, so
  // it relies on getting no more than the two lines asked for. A table without a line keeps its
  // file name as it was, and CreateStoreTables skips it if that is empty.
  StoreTable* tables[] = {&pendingTable, &lowerLayersTable};
  const std::vector<TableLine> lines = ReadOptionalTableLines(2, "the lines of the last layer");
  for (size_t k = 0; k < lines.size(); ++k) {
    tables[k]->fileName = lines[k].name;
    tables[k]->code = lines[k].code;
  }
}

void gwflowclass::CreateStoreTables() {
  const std::pair<StoreTable*, const char*> tables[] = {
      {&pendingTable, "groundwater exchange the soil columns still have to make, as a store [mm per zone]"},
      {&lowerLayersTable, "water stored in the groundwater layers below layer 1 [mm per zone]"}};
  for (const auto& [s, title] : tables) {
    if (s->fileName.empty()) continue;
    // Means over the zones of the soil model's subbasins, like the boundary table.
    s->zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
    // Entry 0 is filled as well, since the zone table is indexed from 0 to zoneCount. The cells
    // are booked under indices from 1 only, see WriteStoreTables.
    for (int z = 0; z <= zoneCount; ++z) {
      s->zones[size_t(z)].code = zoneTable[z].code;
      s->zones[size_t(z)].relArea = zoneTable[z].relArea;
    }
    // The name is copied into a zero-filled buffer of fixed size, which cuts it at kMaxLine
    // characters.
    std::vector<char> name(kMaxLine + 1, '\0');
    std::snprintf(name.data(), name.size(), "%s", s->fileName.c_str());
    int result = 0;
    s->table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                                s->zones.data(), zoneCount, s->code, 6, name.data(),
                                                outputDirectory.c_str(), outputListCount, outputListCodes);
    // The constructor reports failure through result, and the number itself is thrown, so no
    // header is written to a table that could not be set up.
    if (result != 0) throw result;
    s->table->WriteHeader(title, moduleName.c_str(), statRegistry, statRegistrySize);
  }
}

// Fills both tables in one pass over the cells of this process. Each table is reset, filled and
// written in that order, once per call; a table that was not asked for is a null pointer and is
// skipped throughout.
void gwflowclass::WriteStoreTables() {
  zonalstatistic* pending = pendingTable.table.get();
  zonalstatistic* lower = lowerLayersTable.table.get();
  if (!pending && !lower) return;
  // Turns a rate in metres per second into millimetres per sub-step. For 3600 s the factor is
  // 3,600,000, so a baseflow of -1e-8 enters the table as +0.036 mm: the sign is turned when the
  // value is added.
  const double substepMm = SubstepSeconds() * 1000.0;
  for (zonalstatistic* t : {pending, lower})
    if (t) t->ResetStep();
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!Own(r, c)) continue;
      const long zone = ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]);
      // A zone index of 0 or less means that the cell belongs to no zone of the table, so it is
      // left out of the sums.
      if (zone <= 0) continue;
      if (pending) {
        // The exchange is the soil column's, which lies under the unglacierized share of the cell: the share
        // under a glacier holds none, as the soil columns' tables count it.
        const double g = Glacier(r, c);
        // The two weights add up to 1, so a partly glacierized cell still counts with its whole
        // area. With g = 0.25 the value enters with weight 0.75 and zero with 0.25, which gives
        // 0.75 of the value as the mean of the cell.
        if (g > 0) {
          pending->Add(r, c, zone, -baseflow[r][c] * substepMm, 1.0 - g);
          pending->Add(r, c, zone, 0.0, g);
        } else {
          pending->Add(r, c, zone, -baseflow[r][c] * substepMm, 1.0);
        }
      }
      if (lower) {
        // The sum starts at layer 2. In a model with a single layer it stays 0, and the cell is
        // still added with that value.
        double stored = 0;
        for (int L = 2; L <= layerCount; ++L) {
          const Layer& l = layers[size_t(L)];
          // A fixed head below the layer's bottom has drained its cell to the bottom.
          const double bottom = l.top[r][c] - l.D[r][c];
          // Only cells with a fixed head are limited. With the top at 100, a thickness of 20 and a
          // head of 75, the bottom is 80 and the storage is computed for 80. Other cells use their
          // head as it stands.
          const double h = l.fixh[r][c] != nodata ? std::max(l.h[r][c], bottom) : l.h[r][c];
          stored += Water(L, r, c, h) * 1000.0;
        }
        lower->Add(r, c, zone, stored, 1.0);
      }
    }
  }
  for (zonalstatistic* t : {pending, lower})
    if (t) t->WriteStep(long(year), long(month), long(day), long(hour));
}

// ---------------------------------------------------------------- per-step output

void gwflowclass::WriteGrids(long, long, long, long) {
  // The date arguments are unnamed and unused: the steps are written with the date members of the
  // class. With the flow switched off nothing has been set up to write.
  if (flowControl == 0) return;
  if (boundaryStatistics) {
    boundaryStatistics->ResetStep();
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      const RowExtent e = rowExtents[r];
      for (long c = e.first; c <= e.last; ++c) {
        if (!Own(r, c)) continue;
        const long zone = ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]);
        if (zone > 0) boundaryStatistics->Add(r, c, zone, boundaryOut[r][c], 1.0);
      }
    }
    boundaryStatistics->WriteStep(long(year), long(month), long(day), long(hour));
  }
  AggregateGrid(boundaryOutIndex, 1, false);
  WriteStoreTables();
  // "baseflow" is the soil columns' output (its file and write code are theirs): they write it once.
  for (int L = 1; L <= layerCount; ++L) {
    const Layer& l = layers[size_t(L)];
    for (int slot : {0, 1, 6, 7, 8}) AggregateGrid(l.index[size_t(slot)], 1, false);
  }
  // Tracers and layers both count from 1, and element 0 of each vector is a placeholder, so the
  // loops start at 1.
  for (size_t t = 1; t < gwTracers.size(); ++t) {
    for (size_t L = 1; L < gwTracers[t].layers.size(); ++L) {
      TracerLayer& tl = gwTracers[t].layers[L];
      AggregateGrid(tl.index, 1, false);
      // The layer table is only written here, without a reset or added values, whereas the
      // boundary table below is reset, filled and written in this function.
      if (tl.statistics) tl.statistics->WriteStep(long(year), long(month), long(day), long(hour));
    }
    // The concentration of the water the fixed heads passed, each cell by that water, out less in: the net
    // tracer over the net water (a zone whose heads passed none on balance has no concentration).
    Tracer& tr = gwTracers[t];
    if (!tr.boundaryStatistics) continue;
    tr.boundaryStatistics->ResetStep();
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      const RowExtent e = rowExtents[r];
      for (long c = e.first; c <= e.last; ++c) {
        if (!Own(r, c)) continue;
        const long zone = ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]);
        const double out = boundaryOut[r][c];
        // The concentration is weighted with the signed water flow. A cell passing 4 out with
        // tracer 8 gives 2 at weight 4, one with water -1 and tracer -3 gives 3 at weight -1;
        // together (8 - 3) / (4 - 1) = 1.67. Cells without flow are left out, which also avoids
        // dividing by zero.
        if (zone > 0 && out != 0) tr.boundaryStatistics->Add(r, c, zone, tr.boundary[r][c] / out, out);
      }
    }
    tr.boundaryStatistics->WriteStep(long(year), long(month), long(day), long(hour));
  }
}

void gwflowclass::FlushStatistics() {
  if (flowControl == 0) return;
  // All flushes go through this one object, and Done has to follow the last of them.
  output::FlushEach each;
  if (boundaryStatistics) each([&] { boundaryStatistics->Flush(); });
  for (StoreTable* s : {&pendingTable, &lowerLayersTable})
    if (s->table) each([&] { s->table->Flush(); });
  for (size_t t = 1; t < gwTracers.size(); ++t) {
    for (size_t L = 1; L < gwTracers[t].layers.size(); ++L)
      if (gwTracers[t].layers[L].statistics) each([&] { gwTracers[t].layers[L].statistics->Flush(); });
    if (gwTracers[t].boundaryStatistics) each([&] { gwTracers[t].boundaryStatistics->Flush(); });
  }
  // The control row is set on processes that do not own the cell too. Their record count is 0, so
  // the write returns at once there.
  if (controlRow >= 1) each([&] { WriteControlPoint(); });
  each.Done();
}

// ---------------------------------------------------------------- tracers

void gwflowclass::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                              int statRegSize) {
  // The error is cleared before the early return, so a run without groundwater flow or without
  // tracers reports success.
  error = 0;
  if (flowControl == 0 || count < 1) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerCount = count;
    tracerTable = table;
    // One element more than there are tracers, because tracers are numbered from 1. The same holds
    // for the layers below.
    gwTracers.resize(size_t(count) + 1);
    const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
    for (int t = 1; t <= count; ++t) {
      TracerInfo& info = table[t];
      Tracer& tr = gwTracers[size_t(t)];
      tr.layers.resize(size_t(layerCount) + 1);
      for (int L = 1; L <= layerCount; ++L) {
        // The decay factor equals 2 to the power of minus sub-step over half-life. With a time
        // step of 1440 minutes, 4 sub-steps and a half-life of 0.5 days, the sub-step is 0.25 days
        // and the factor 0.707. A sub-step count of 0 or less is taken as 1. The factor belongs to
        // the tracer, so each layer sets the same value.
        TracerLayer& tl = tr.layers[size_t(L)];
        // Decay over one soil sub-step (days); 1.442695041111 is 1 / ln 2.
        if (info.radioactive == 1)
          info.decayFactor =
              std::exp(-(timeStep / double(substeps > 0 ? substeps : 1) / 60.0 / 24.0) / (1.442695041111 * info.half_time));
        // The table is handed a pointer into this vector, so the vector must not be resized while
        // the table exists.
        tl.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
        for (int z = 0; z <= zoneCount; ++z) {
          tl.zones[size_t(z)].code = zoneTable[z].code;
          tl.zones[size_t(z)].relArea = zoneTable[z].relArea;
        }
        // Only three characters of the tracer name and four of the module name go into the file
        // name. Tracer "chloride" in module "groundwater", layer 2, extension "sta", gives
        // "chlgrou2.sta". Tracers with the same path and extension are told apart by those first
        // three characters alone. The grid file further down puts the layer before the module
        // name.
        CopyName(log, tl.statisticsFileName, sizeof tl.statisticsFileName,
                 FormatText("%s%.3s%.4s%.1d.%s", info.path.c_str(), info.name.c_str(), moduleName.c_str(), L,
                            info.statext.c_str()),
                 "the statistics table of tracer " + info.name);
        int result = 0;
        tl.statistics = std::make_unique<zonalstatistic>(result, log, statReg, statRegSize, relCellArea, nrows, ncols,
                                                         tl.zones.data(), zoneCount, info.statcode, 99,
                                                         tl.statisticsFileName, outputDirectory.c_str(),
                                                         outputListCount, outputListCodes);
        if (result != 0) throw result;
        char header[200];
        std::snprintf(header, sizeof header, "tracer concentration for tracer %d in layer %d (%s) ", t, L,
                      info.name.c_str());
        tl.statistics->WriteHeader(header, moduleName.c_str(), statReg, statRegSize);

        // The index is taken here but filled only by RegisterGrid below, so no other grid may be
        // registered in between.
        const int free = FreeGridIndex();
        if (free >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid left ", kRegistryFull);
        char file[kMaxLine + 1];
        std::snprintf(file, sizeof file, "%s%.3s%.1d%.4s.%s", info.path.c_str(), info.name.c_str(), L,
                      moduleName.c_str(), info.gridext.c_str());
        tl.fileName = file;
        if (gridReadParameter == 1) {
          ReadGrid(tl.fileName, &tl.conc, 0, true, true, 0.0, false, true, false);
          // A grid read from file covers all rows, one created here only the rows of this process.
          // The bounds are kept because FreeTracers must release the matrix with the same ones.
          tl.firstRow = 1, tl.lastRow = nrows;
          RequireStateValues(tl.conc, nullptr, 0, 1, nrows, headerBuffer[5],
                             "the tracer concentration of groundwater layer " + std::to_string(L), tl.fileName,
                             zoneGrid);
          CheckGridValues(tl.conc, 1, nrows, kStoredAmount, 71,
                          "the tracer concentration of groundwater layer " + std::to_string(L), tl.fileName);
        } else {
          tl.conc = matrix(r1, r2, 1, ncols, nrows);
          tl.firstRow = r1, tl.lastRow = r2;
          // The grid holds the concentration of the stored water for every kind of tracer: the mixing
          // weighs it with the volumes, and the soil column turns it into the amount of its layers. An
          // amount here (thickness times storage coefficient times gwini) would be taken for a
          // concentration by both, and would hang on the file's storage coefficient of layer 1, which
          // the soil column replaces by its drainable porosity in its first sub-step.
          for (long r = r1; r <= r2; ++r)
            for (long c = 1; c <= ncols; ++c) tl.conc[r][c] = zoneGrid[r][c] == nodata ? nodata : info.gwini;
        }
        RegisterGrid(free, file, tl.conc, nullptr, 1, grids::TracerStorageName(t, moduleName.c_str(), L),
                     info.gridcode, tl.firstRow, tl.lastRow);
        tl.index = free;
      }
      // The tracer of the water leaving through fixed heads, by zone with the water "gwbound.sta" books.
      tr.boundaryZones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
      for (int z = 0; z <= zoneCount; ++z) {
        tr.boundaryZones[size_t(z)].code = zoneTable[z].code;
        tr.boundaryZones[size_t(z)].relArea = zoneTable[z].relArea;
      }
      CopyName(log, tr.boundaryStatisticsFileName, sizeof tr.boundaryStatisticsFileName,
               FormatText("%s%.3sbound.%s", info.path.c_str(), info.name.c_str(), info.statext.c_str()),
               "the statistics table of tracer " + info.name);
      int result = 0;
      tr.boundaryStatistics = std::make_unique<zonalstatistic>(
          result, log, statReg, statRegSize, relCellArea, nrows, ncols, tr.boundaryZones.data(), zoneCount,
          info.statcode, 99, tr.boundaryStatisticsFileName, outputDirectory.c_str(), outputListCount, outputListCodes);
      if (result != 0) throw result;
      // Net fixed inflow has its concentration as net outflow does: gwbound.sta times it is the tracer passed.
      tr.boundaryStatistics->SetSignedWeights();
      char header[200];
      std::snprintf(header, sizeof header,
                    "tracer concentration for tracer %d of the groundwater leaving through fixed heads less fixed "
                    "inflow (%s) ",
                    t, info.name.c_str());
      tr.boundaryStatistics->WriteHeader(header, moduleName.c_str(), statReg, statRegSize);
      tr.boundary = matrix(r1, r2, 1, ncols, nrows);
      const FormedGridName name = grids::TracerFluxName(t, moduleName.c_str());
      tr.mixing = matrix(r1, r2, 1, ncols, nrows);
      // The mixing grid is registered under the tracer's flux name, so that other models can find
      // it in the registry. The index is kept for taking it out again before the matrix is freed.
      tr.mixingIndex = FreeGridIndex();
      RegisterGrid(tr.mixingIndex, name.c_str(), tr.mixing, nullptr, 1, name, 0, r1, r2);
    }
    // The soil columns set up their tracers before this model (the application's order): layer 1 is theirs.
    columnTracer.clear();
    if (columnTheta && soilTable) {
      std::vector<double***> stacks(size_t(count) + 1, nullptr);
      bool all = true;
      for (int t = 1; t <= count && all; ++t) {
        const int i = LookupGrid(grids::TracerStorageName(t, grids::section::kUnsatzon), false);
        all = i > 0 && registry[i].stack && registry[i].levels == columnLayers;
        // The pointer is borrowed from the registry, and FreeTracers therefore drops it without
        // freeing the stack.
        if (all) stacks[size_t(t)] = registry[i].stack;
      }
      const int level = LookupGrid(grids::kGroundwaterLevel, false);
      if (all && level > 0) {
        columnTracer = std::move(stacks);
        columnTableLayer = registry[level].grid;
        // Entry 0 of the soil table carries the number of soils in its code, and the soils
        // themselves follow from 1.
        columnLayersOfSoil.assign(size_t(soilTable[0].code) + 1, gwflow::ColumnLayers{});
        for (long k = 1; k <= soilTable[0].code; ++k)
          columnLayersOfSoil[size_t(k)] = gwflow::LayersOfColumn(soilTable[k], columnLayers);
        // One entry per cell of the process's rows: rows 11 to 20 with 50 columns make 500.
        saturatedParts.assign(size_t(r2 - r1 + 1) * size_t(ncols), SaturatedPart{});
      }
    }
    // Element 0 stays null in both per-layer vectors, which is why FreeTracers tests each pointer
    // before freeing it.
    mixVolumes.assign(size_t(layerCount) + 1, nullptr);
    for (int L = 1; L <= layerCount; ++L) mixVolumes[size_t(L)] = matrix(r1, r2, 1, ncols, nrows);
    boundaryOfLayer.assign(size_t(layerCount) + 1, nullptr);
    for (int L = 1; L <= layerCount; ++L) boundaryOfLayer[size_t(L)] = matrix(r1, r2, 1, ncols, nrows);
    boundaryBefore = matrix(r1, r2, 1, ncols, nrows);
    // The work storage of the mixing, once for the run.
    const gwflow::CellBox box{layerCount, r1, r2, ncols};
    mixFlows.Size(box);
    mixWork.Size(box);
  });
}

void gwflowclass::ReleaseTracers() {
  if (flowControl == 0) return;
  FreeTracers(true);
}

// Frees everything InitTracers has set up. With writePending the tables are released before they
// are destroyed, without it they are just destroyed. Each pointer is tested first, so a setup that
// stopped halfway can be freed too, as can one already freed.
void gwflowclass::FreeTracers(bool writePending) {
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  for (size_t t = 1; t < gwTracers.size(); ++t) {
    Tracer& tr = gwTracers[t];
    for (size_t L = 1; L < tr.layers.size(); ++L) {
      TracerLayer& tl = tr.layers[L];
      if (tl.conc) {
        // The grid leaves the registry before its memory is freed, or the registry would keep a
        // pointer to freed memory. The comparison makes sure that the entry still belongs to this
        // grid and not to another one registered under the index since.
        if (tl.index > 0 && registry[tl.index].grid == tl.conc) UnregisterGrid(tl.index);
        FreeMatrix(tl.conc, tl.firstRow, tl.lastRow, 1, ncols);
        tl.conc = nullptr;
      }
      if (tl.statistics) {
        if (writePending) tl.statistics->Release();
        // The table goes before its zones are cleared, since it was built on a pointer to them.
        tl.statistics.reset();
      }
      tl.zones.clear();
    }
    if (tr.mixing) {
      if (tr.mixingIndex > 0 && registry[tr.mixingIndex].grid == tr.mixing) UnregisterGrid(tr.mixingIndex);
      FreeMatrix(tr.mixing, r1, r2, 1, ncols);
      tr.mixing = nullptr;
    }
    if (tr.boundaryStatistics) {
      if (writePending) tr.boundaryStatistics->Release();
      tr.boundaryStatistics.reset();
    }
    if (tr.boundary) FreeMatrix(tr.boundary, r1, r2, 1, ncols);
    tr.boundary = nullptr;
  }
  for (double**& v : boundaryOfLayer)
    if (v) FreeMatrix(v, r1, r2, 1, ncols);
  boundaryOfLayer.clear();
  if (boundaryBefore) FreeMatrix(boundaryBefore, r1, r2, 1, ncols);
  boundaryBefore = nullptr;
  // The zones of the boundary tables are destroyed here with their tracers, after the tables
  // themselves have gone in the loop above.
  gwTracers.clear();
  for (double**& v : mixVolumes)
    if (v) {
      FreeMatrix(v, r1, r2, 1, ncols);
      v = nullptr;
    }
  mixVolumes.clear();
  mixFlows = {};
  mixWork = {};
  mixConc = {};
  columnTracer.clear();
  columnTableLayer = nullptr;
  // Swapping with an empty vector gives the memory back, which clear alone need not do.
  std::vector<gwflow::ColumnLayers>().swap(columnLayersOfSoil);
  std::vector<SaturatedPart>().swap(saturatedParts);
}

// ---------------------------------------------------------------- lakes

void gwflowclass::InitLakeModel(const char* section) {
  if (!LookupGrid(grids::kLakeCodes, false)) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n" << "Lake modelling is switched off for "
         << moduleName << ".\n" << "[end-entry]";
    return;
  }
  {
    // The control file is closed on every path, also when a FATAL leaves.
    ControlFileScope control(*this);
    // The values are read in the order of the control file: first the flow control, then the
    // initialization method. The second is read only when lakes stay switched on.
    SeekKeyword(section, true);
    ReadValue(controlFile, "%d", &lakeFlowControl, "flow control parameter for ");
    // A spin-up run switches the lakes off whatever the control file says.
    if (spinUpSwitch != 0) lakeFlowControl = 0;
    if (lakeFlowControl == 0) {
      control.Close();
      return;
    }
    if (pondFlag != 1)
      ThrowFatal(log, 214, "FATAL: \n=======================================\n", "!!!! ERROR !!!! \n\n",
                 "Error in initialization method for ", section, ".\n", "pond_use must be set in ", moduleName, "\n",
                 "for using the ", section, "\n\n=======================================\n");
    ReadValue(controlFile, "%d", &lakeInitMethod, "initialization method for ");
    control.Close("FATAL: error closing ", std::string("after reading initialization method for ") + section);
  }
  // The lookup at the top has already shown that this grid exists, so the index can be used
  // without another test.
  lakeCodes = registry[LookupGrid(grids::kLakeCodes, false)].grid;
  // Index 0 stands for a grid that was not found. Lakes cannot do without the ponding grid, so its
  // absence ends the run, while absent lake codes only switch the lakes off.
  const int pond = LookupGrid(grids::kPondingStorage, false);
  if (!pond)
    ThrowFatal(log, 28, "FATAL: \n=======================================\n", "!!!! ERROR !!!! \n\n",
               "\nLAKE-grid was found, but no POND-Grid. For using lakes,", "\nboth grids must be present.",
               "\n\n=======================================\n");
  ponding = registry[pond].grid;
  if (lakeInitMethod != 1 && lakeInitMethod != 2)
    ThrowFatal(log, 214, "FATAL: \n=======================================\n", "!!!! ERROR !!!! \n\n ",
               "Error in initialization method for ", section, ".\n", "Lake initialization method (", lakeInitMethod,
               ") not valid.\n", "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
               "In either case, theta_soil will be set to saturation,\n",
               "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n", "will be set to 0.",
               "\n\n=======================================\n");
}

// ---------------------------------------------------------------- release

void gwflowclass::DeleteModule() {
  // Output that is still buffered is written before the storage behind it goes: each table is
  // released and then destroyed, and the control point is written before its buffers are cleared.
  if (flowControl > 0) {
    if (boundaryStatistics) {
      boundaryStatistics->Release();
      boundaryStatistics.reset();
    }
    for (StoreTable* s : {&pendingTable, &lowerLayersTable})
      if (s->table) {
        s->table->Release();
        s->table.reset();
      }
    if (controlRow >= 1) {
      // Buffered records are written only if initFlag is 1; otherwise they are dropped with the
      // buffers.
      if (initFlag == 1) WriteControlPoint();
      controlDates.clear();
      controlValues.clear();
      // A capacity of 0 makes any later RecordControlPoint return before it touches the cleared
      // vectors.
      controlCapacity = controlCount = 0;
    }
    FreeLayerGrids();
  }
  // The base class is released last and also when the flow is switched off.
  teilmodellklasse::DeleteModule();
}
