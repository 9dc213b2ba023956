/*
 * Builds the soil-water model through a fixed chain of set-up steps, writes its buffered results
 * to their files and frees what it owns. Later set-up steps rest on the zone table, layer count
 * and grids that earlier ones leave in the members. During the run, control-point rows collect in
 * buffers and the flush methods append them to one file per quantity, next to the statistics
 * tables. A single release routine serves both an orderly end and the destructor, and a flag keeps
 * the destructor from releasing twice. With flowControl at 0, construction stops before any of
 * this exists.
 */
#include "unsatzone/unsatzon.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/signals.h"
#include "tables/multilayertable.h"
#include "unsatzone/pumping.h"
#include "framework/runfiles.h"

// ---------------------------------------------------------------- construction

unsatzonmodellklasse::unsatzonmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name) {
  error = 0;
  // An inactive model is a valid object with error 0 but without zone table or grids, which is why
  // later methods test flowControl before they touch either.
  if (flowControl == 0 || !registry) return;
  // Failures in the block come back through error instead of leaving the constructor, so the
  // object counts as built and its destructor still runs on whatever was set up.
  CaptureFailure(error, log, moduleName, [&] {
    *log << "file " << "unsatzon" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    elevation = ElevationModelEntry().grid;
    if (!mpiRegions) {
      mpiRegions = BindIfPresent(grids::kMPIRegions);
      mpiHelper = BindIfPresent(grids::kMPIHelper);
    }
    vegetationLayers = 1;
    // Entry 0 is tested before entry 1 is read, and the result never falls below 1: a layer count
    // of 0 gives 1, a count of 3 gives 3.
    if (multilayerLanduseTable && multilayerLanduseTable[0].code >= 1)
      vegetationLayers = std::max(1, multilayerLanduseTable[1].layerCount);

    // The subbasins of the soil model: every per-subbasin array, statistics table and the models that
    // borrow them (irrigation, groundwater, routing) use this table.
    int32_t count = 0, largest = 0;
    RankZones(subbasinGrid, subbasins, subbasinCodeMap, count, largest);
    // The base part gets raw pointers into the two vectors, so neither may be resized after this
    // point or those pointers would dangle.
    zoneTable = subbasins.data();
    zoneCodeMap = subbasinCodeMap.data();
    zoneCount = count;
    largestZoneCode = largest;

    ReadSection();
    ReadHeatTransfer();
    ReadTuning();
    ReadPermafrost();
    BindGrids();
    CreateStatistics();
    // The state stacks reach from level 0 to maxLayers, so the layer count has to be known before
    // SetUpState creates them.
    ComputeMaxLayers();
    CheckSoilTypes();
    NextIndex();
    SetUpState();
    CreateOutputGrids();
    InitLakeModel("[lake_model]");
    SetUpControlPoint();
    BuildMethodTag();
    if (heatTransferSwitch > 0) {
      CompleteSoilHeatParameters();
      CheckLowerBoundaryTemperature();
    }
    SetUpGlacierCoupling();
    WriteSoilWaterLines("model-start");
    if (spinUpSwitch != 0 && !responseUnitGrid) {
      responseUnitGrid = Bind(grids::kHydrologicResponseUnits);
      masterResponseUnits = Bind(grids::kMasterHydrologicResponseUnits);
    }
    if (ReadLayeredSnowModel() > 0) {
      ReadLayeredSnowProperties();
      BindSnowLayerGrids();
    }
  });
}

unsatzonmodellklasse::~unsatzonmodellklasse() {
  DropControlFile();
  // A model never finished through FinishRun (a failed construction or run) still frees what it owns; the
  // registry may already be gone, so it is not touched.
  if (!released_) ReleaseAll(false);
}

void unsatzonmodellklasse::SelectInputGrid(bool first) {
  if (!flowControl) return;
  interceptionFirst = first;
  // The first choice of grid stays: a later call changes interceptionFirst but neither the water
  // input nor the tracer inputs.
  if (inputGrid) return;
  inputGrid = registry[FindWaterInput(grids::WaterTaker::kSoil, first)].grid;
  // Tracers set up before the water was chosen follow it.
  for (size_t t = 1; t < columnTracers.size(); ++t)
    columnTracers[t].input = registry[FindWaterInputTracer(grids::WaterTaker::kSoil, first, int(t))].grid;
}

void unsatzonmodellklasse::SetDumpOptions(int32_t mode, int32_t close, int32_t repair, int64_t maxFiles) {
  dumpMode = mode;
  closeAfterDump = close;
  repairAfterDump = repair;
  maxDumpFiles = maxFiles;
}

void unsatzonmodellklasse::ComputeStorageBelowGroundwaterTable() {
  if (!flowControl || !maxPumping) return;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) {
        maxPumping[r][c] = nodata;
        continue;
      }
      // What the saturated part of the column holds for a pump: exactly what the column gives it in the next
      // soil sub-step, mm over the cell (a glacier cell's column does not run, so its pump gives nothing; the
      // column of a partly glacierized cell lies under its unglacierized share).
      const double g = GlacierFractionAt(r, c);
      const double pumpable =
          g >= 1 ? 0.0 : PumpableWater(SoilOf(r, c), theta[r][c], int(groundwaterLevel[r][c]), maxLayers);
      // The column's water counts only for the ice-free share: with g = 0.25 and 40 mm pumpable
      // the cell offers 40 * 0.75 = 30 mm.
      maxPumping[r][c] = g > 0 ? pumpable * (1 - g) : pumpable;
    }
}

// Separates two cases for callers: an inactive model yields null, which they must expect, while an
// active one whose array or its row 0 is absent ends with code 57.
SubbasinFlowArray unsatzonmodellklasse::CheckedFlow(SubbasinFlowArray a, const char* name) {
  if (!flowControl) return nullptr;
  if (!a) ThrowFatal(log, 57, "FATAL: ", name, " not initialized (may be, tracer module not linked? -> programmers error!)");
  if (!a[0])
    ThrowFatal(log, 57, "FATAL: ", name, "[0] not initialized (may be, tracer module not linked? -> programmers error!)");
  return a;
}

// ---------------------------------------------------------------- output and end of run

void unsatzonmodellklasse::FlushControlPoint(ControlFile which, int first, int last, bool makeRoom) {
  FlushControlPointBuffer(controlPoint[size_t(which)], controlPointFiles[which], first, last, makeRoom);
}

void unsatzonmodellklasse::FlushControlPointBuffer(ControlPointBuffer& b, const std::string& name, int first,
                                                   int last, bool makeRoom) {
  if (b.fill == 0) return;
  // A last column of 0 stands for maxLayers, so a caller cannot ask for column 0 alone.
  if (last == 0) last = maxLayers;
  *log << "write " << name << "[end-entry]";
  output::RowBatch batch(log, name, b.writeFailed);
  FILE* f = batch.File();
  const auto stepOf = [&](uint64_t i) { return b.steps[i]; };
  // Only the first `rows` rows are written, and whole steps decide where that cut falls; the step
  // tags in b.steps are what it is judged by.
  const int64_t rows = int64_t(makeRoom ? output::RoomRows(uint64_t(b.fill), stepOf)
                                        : output::WholeStepRows(uint64_t(b.fill), stepOf));
  for (int64_t i = 0; i < rows; ++i) {
    // Rows lie back to back, four date numbers and valueCount values each: with valueCount 11, row
    // 2 starts at dates[8] and values[22].
    const int64_t* d = &b.dates[size_t(i) * 4];
    std::fprintf(f, "%ld\t%ld\t%ld\t%ld", long(d[0]), long(d[1]), long(d[2]), long(d[3]));
    const double* v = &b.values[size_t(i) * size_t(b.valueCount)];
    // The second bound keeps a wide column request inside the row, since the next value would
    // already belong to the following one.
    for (int k = first; k <= last && k < b.valueCount; ++k) std::fprintf(f, "\t%g", v[k]);
    std::fprintf(f, "\n");
  }
  batch.End();
  *log << "(" << (long long)((int64_t(maxLayers) * 8 + 32) * b.fill) << " of "
       << static_cast<long long>(output::BufferBytes()) << " buffer-bytes)" << "[end-entry]";
  output::WrittenAfterAll(log, name, b.writeFailed);
  if (makeRoom) {
    const size_t width = size_t(b.valueCount);
    // The unwritten rows move to the front in all three arrays alike, as a row is found by the
    // same index in each: with fill 100 and 90 rows written, rows 90 to 99 become 0 to 9.
    std::copy(b.dates.begin() + rows * 4, b.dates.begin() + b.fill * 4, b.dates.begin());
    std::copy(b.steps.begin() + rows, b.steps.begin() + b.fill, b.steps.begin());
    std::copy(b.values.begin() + ptrdiff_t(size_t(rows) * width), b.values.begin() + ptrdiff_t(size_t(b.fill) * width),
              b.values.begin());
  }
  // Without makeRoom the buffer is emptied even if fewer rows than fill were written, so the
  // remainder is dropped.
  b.fill = makeRoom ? b.fill - rows : 0;
}

void unsatzonmodellklasse::FlushColumnControlPoints(bool withTemperature) {
  if (!controlPointActive) return;
  output::FlushEach each;
  each([&] { FlushControlPoint(kCpQBottom, 1, 0); });
  each([&] { FlushControlPoint(kCpTheta, 1, 0); });
  each([&] { FlushControlPoint(kCpHead, 1, 0); });
  // This record's width follows the vegetation layers, not the soil layers, so its last column is
  // given outright: two vegetation layers make 6 * 2 + 18 = 30.
  each([&] { FlushControlPoint(kCpOther, 1, 6 * vegetationLayers + 18); });
  // Unlike the other files, this one is written from column 0 on.
  each([&] { FlushControlPoint(kCpEtr, 0, 0); });
  each([&] { FlushControlPoint(kCpInterflow, 1, 0); });
  if (withTemperature) each([&] { FlushControlPoint(kCpTemperature, 1, 0); });
  each.Done();
}

void unsatzonmodellklasse::FlushStatistics() {
  if (!flowControl) return;
  output::FlushEach each;
  each([&] { FlushColumnControlPoints(heatTransferSwitch > 0); });
  each([&] { FlushTracerPoints(); });
  // The list fixes the order of writing and names every Statistic before kStatCount; a new one
  // must be added here too, or this method will not flush it. Tables that were not created are
  // skipped below.
  const Statistic order[] = {kStatQD,    kStatQI,  kStatQB,   kStatGWIN,     kStatGWEX,   kStatQg,
                             kStatSB1,   kStatSB2, kStatImmobile, kStatROOT, kStatGWSTAND, kStatGWN,
                             kStatINFILT, kStatMACRO, kStatSUBSTEPS, kStatINFEX, kStatPOND, kStatQDRAIN,
                             kStatThawDepth, kStatUNCONV, kStatTransit};
  for (Statistic s : order)
    if (statistics[s].table) each([&] { statistics[s].table->Flush(); });
  for (size_t t = 1; t < columnTracers.size(); ++t)
    for (zonalstatistic* table : {columnTracers[t].table.get(), columnTracers[t].soilTable.get()})
      if (table) each([table] { table->Flush(); });
  each.Done();
}

void unsatzonmodellklasse::ReleaseAll(bool unregister) {
  // Set before anything is freed, so the destructor does not start a second release even if this
  // one is cut short.
  released_ = true;
  // The tracers' tables write their pending rows as they are released; their grids and stacks are slots.
  for (ColumnTracer& t : columnTracers)
    for (std::unique_ptr<zonalstatistic>* table : {&t.table, &t.soilTable})
      if (*table) {
        if (unregister) (*table)->Release();
        table->reset();
      }
  columnTracers.clear();
  columnTracerInfo.clear();
  for (StatisticTable& s : statistics)
    if (s.table) {
      if (unregister) s.table->Release();
      s.table.reset();
    }
  // Slots go in reverse order of registration. A slot that is not owned loses its registry entry
  // here but keeps its memory, and index 0 marks one without an entry.
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (unregister && it->index > 0 && registry) UnregisterGrid(it->index);
    if (!it->owned) continue;
    if (it->stack) FreeMatrix3D(it->stack, 1, nrows);
    if (it->grid) FreeMatrix(it->grid, 1, nrows, 1, ncols);
  }
  slots.clear();
  for (SubbasinFlowArray* a : {&Qg, &QBb, &QD, &QDd, &QI, &QIi})
    if (*a) {
      // The bounds must equal those of the allocation, so tracerCount and zoneCount may not change
      // while these arrays exist.
      FreeMatrix(*a, 0, tracerCount, 0, zoneCount);
      *a = nullptr;
    }
  riverExchange.clear();
  if (riverTaken) {
    FreeMatrix(riverTaken, 1, nrows, 1, ncols);
    riverTaken = nullptr;
  }
  if (columnGlacierShare) {
    FreeMatrix(columnGlacierShare, 1, nrows, 1, ncols);
    columnGlacierShare = nullptr;
  }
  resizedWater.clear();
  riverCells.clear();
  riverShare.clear();
  // Reset together with the cleared list, which would otherwise count as found while empty.
  riverCellsFound = false;
  for (ControlPointBuffer& b : controlPoint) b = ControlPointBuffer{};
  glacierZones.clear();
  zoneFZT_QD.clear();
  zoneFZT_QI.clear();
  maxzeit.clear();
  baseflowSums.clear();
  outputOrder_.clear();
  packOutputOrder_.clear();
  unitCopies_.clear();
  for (PreSpinUpGrid& g : preSpinUpGrids) {
    // A grid borrowed from the registry is only forgotten by the reset below; one created here is
    // unregistered first and then freed, so no entry is left pointing at freed memory.
    if (g.owned && g.grid) {
      if (unregister && g.index > 0 && registry) UnregisterGrid(g.index);
      FreeMatrix(g.grid, 1, nrows, 1, ncols);
    }
    g = PreSpinUpGrid{};
  }
  riverInfiltration = riverExfiltration = nullptr;
}
