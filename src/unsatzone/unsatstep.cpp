// One soil sub-step of the unsaturated zone: the column of every cell in a parallel loop over rows, then,
// on the main thread, the river water the cells took, the iteration lines of the module log, the response-
// unit copy, the statistics and the control point.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/signals.h"
#include "framework/weightedmean.h"
#include "tables/landusetable.h"
#include "unsatzone/pumping.h"
#include "unsatzone/unsatzon.h"
#include "framework/runfiles.h"

namespace {

// Clipped water below this amount (mm per cell and soil sub-step) is round-off, not worth a warning.
constexpr double kNegligibleClipping = 1e-6;

}  // namespace

unsatzonmodellklasse::ColumnThreadWork::ColumnThreadWork(int32_t layers, int32_t snowLayers, int32_t V,
                                                         int32_t tracers, const SoilDumpLayout* dump)
    : storage(layers, snowLayers),
      veg(size_t(V) + 1),
      demand(size_t(V) + 1, 0.0),
      real(size_t(V) + 1, 0.0),
      tracerValue(size_t(tracers), nullptr),
      tracerStart(size_t(tracers), nullptr),
      tracerStartStorage(size_t(tracers) * (size_t(layers) + 1), 0.0),
      inputConc(size_t(tracers), 0.0),
      arrivingConc(size_t(tracers), 0.0),
      siltingConc(size_t(tracers), 0.0),
      groundwaterConc(size_t(tracers), 0.0),
      work(size_t(tracers) * 4, 0.0),
      results(size_t(tracers) * 4, 0.0),
      landuse(size_t(V) + 1, 0.0),
      pumped(size_t(layers) + 1, 0.0) {
  for (int32_t k = 0; k < tracers; ++k) tracerStart[size_t(k)] = tracerStartStorage.data() + size_t(k) * (size_t(layers) + 1);
  if (dump) {
    snapshot = std::make_unique<SoilDumpRecord>(*dump);
    current = std::make_unique<SoilDumpRecord>(*dump);
  }
}

namespace {

// Reports the dump events of the cells of one row: with neither a maximum nor -closeAfterDump every
// event gets its files at once (their names differ by row, column and sub-step); otherwise the first events
// of the row are kept, for the main thread to choose among them in row order after the loop. No event
// beyond the maximum (or beyond the first, with -closeAfterDump) can be chosen, so a row keeps no more.
class RowDumpSink : public ColumnDumpSink {
public:
  RowDumpSink(const unsatzonmodellklasse& m, unsatzonmodellklasse::ColumnRowRecord& record, long row)
      : m_(m), record_(record), row_(row) {}
  long column = 0;
  void Event(const SoilDumpEvents& e, int substep, const SoilDumpRecord& snapshot, const SoilDumpRecord& current,
             double snapshotSurface) override {
    ++record_.dumpEvents;
    try {
      unsatzonmodellklasse::DumpCandidate d;
      d.column = int32_t(column);
      d.substep = substep;
      d.events = e;
      d.snapshotSurface = snapshotSurface;
      const bool atOnce = m_.maxDumpFiles == 0 && !m_.closeAfterDump;
      const int64_t keep = m_.closeAfterDump ? 1 : m_.maxDumpFiles;
      if (!atOnce && int64_t(record_.dumpCandidates.size()) >= keep) return;
      d.snapshot = std::make_unique<SoilDumpRecord>(snapshot);
      d.current = std::make_unique<SoilDumpRecord>(current);
      if (atOnce) {
        std::string failed;
        if (!m_.WriteDumpFiles(row_, d, failed) && record_.dumpWriteFailures++ == 0) record_.dumpWriteFailure = failed;
        return;
      }
      record_.dumpCandidates.push_back(std::move(d));
    } catch (...) {
      record_.failed = true;
    }
  }

private:
  const unsatzonmodellklasse& m_;
  unsatzonmodellklasse::ColumnRowRecord& record_;
  long row_;
};

}  // namespace

ColumnSettings unsatzonmodellklasse::ColumnSettingsOf() const {
  ColumnSettings s;
  s.layers = maxLayers;
  s.snowLayers = 0;
  s.groundwaterModel = groundwaterActive != 0;
  s.externalTable = externalTableInUse;
  s.surfaceWaterInteraction = surfaceWaterInteraction;
  s.lakeModel = lakeModel;
  s.kSatClay = kSatClay;
  s.reducedKsat = reducedKsat;
  s.seEffectiveness = dSEeffectiveness;
  s.seEffectivenessSoil = dSEeffectivenessSoil;
  s.drainageDensitySnow = dDrainageDensitiySnow;
  s.cellsize = cellsize;
  s.maxError = max_error;
  s.maxIterations = max_iterations;
  s.nodata = nodata;
  s.method = method;
  s.minStep = dParameterMinStep;
  s.soilSubsteps = std::max(1, int(substeps));
  s.modelStepSeconds = timeStep * 60.0;
  s.soilSubstepSeconds = s.modelStepSeconds / s.soilSubsteps;
  s.heat = heatTransferSwitch > 0;
  if (s.heat) s.heatParameters = HeatParametersOf(*this);
  // The layered snow pack runs only with heat transport (the construction refuses it without).
  if (layeredSnowSwitch > 0 && s.heat && snowLayers > 0 && snowLayerProperties.size() > 1) {
    s.snowLayers = snowLayers;
    s.snow = &snowLayerProperties[1];
    s.snowPack.snowLayers = snowLayers;
    s.snowPack.snow = s.snow;
    s.snowPack.waterHoldingCapacity = dWaterHoldingCapacity;
    s.snowPack.heat = s.heatParameters;
    s.snowPack.nodata = nodata;
  }
  s.dump.dumpMode = dumpMode != 0;
  s.dump.closeAfterDump = closeAfterDump != 0;
  s.dump.repairAfterDump = repairAfterDump != 0;
  s.dump.maxDumpFiles = maxDumpFiles;
  s.plainCurves = plainCurves;
  return s;
}

// The values the cells of a soil sub-step share: the n-factor of every land use for the date, and, once,
// the freezing thresholds of every soil type.
void unsatzonmodellklasse::PrepareHeatOfStep(long d, long m, long y) {
  if (heatTransferSwitch <= 0) return;
  if (freezingThresholds.empty()) {
    const int count = soilTable[0].code;
    freezingThresholds.assign(size_t(count) + 1, {});
    ColumnStorage work(maxLayers, 0);
    for (int i = 1; i <= count; ++i) {
      if (soilTable[i].layerCount != maxLayers) continue;  // no active cell has it
      FreezingThresholds(soilTable[i], dTModSEForStat, work.column);
      freezingThresholds[size_t(i)].assign(work.column.freezingThreshold, work.column.freezingThreshold + maxLayers + 1);
    }
  }
  const int count = landuseTable ? landuseTable[0].GetCode() : 0;
  nFactorOfDate.assign(size_t(count) + 1, -10000.0);
  for (int i = 1; i <= count; ++i) {
    double v = 0;
    LanduseFailure failure;
    if (landuseTable[i].TryNFactorForDate(d, m, y, v, failure)) nFactorOfDate[size_t(i)] = v;
  }
}

void unsatzonmodellklasse::RunStep(long hour, long day, long month, long year) {
  if (!flowControl) return;
  const ColumnSettings settings = ColumnSettingsOf();
  const int threads = std::max(1, omp_get_max_threads());
  // Cells in step need a work storage each (SoilColumnSteps); a dump shows one cell at a time.
  const int together = settings.heat && settings.heatParameters.method >= 11 && !dumpMode ? kColumnsInStep : 1;
  if (int(columnWork.size()) != threads * together) {
    SoilDumpLayout layout;
    layout.snowLayers = settings.snowLayers;
    layout.soilLayers = maxLayers;
    layout.vegLayers = vegetationLayers;
    layout.heat = settings.heat;
    layout.layeredSnow = settings.snowLayers > 0;
    columnWork.clear();
    for (int t = 0; t < threads * together; ++t)
      columnWork.push_back(std::make_unique<ColumnThreadWork>(maxLayers, settings.snowLayers, vegetationLayers,
                                                              tracerCount, dumpMode ? &layout : nullptr));
  }
  if (rowRecords.empty()) {
    rowRecords.resize(size_t(nrows) + 1);
    for (ColumnRowRecord& r : rowRecords) {
      r.unconverged.reserve(size_t(ncols) + 1);
      r.limiterUnsettled.reserve(size_t(ncols) + 1);
    }
    controlCell.extraction.assign(size_t(maxLayers) + 1, 0.0);
    controlCell.interflow.assign(size_t(maxLayers) + 1, 0.0);
  }
  if (settings.snowLayers > 0 && !packInput) {
    packInput = NewGrid(0.0, nodata);
    slots.push_back(Slot{packInput, nullptr, 0, true});
    packRain = NewGrid(0.0, nodata);
    slots.push_back(Slot{packRain, nullptr, 0, true});
    if (tracerCount > 0 && siltingUpGrid && !siltingUpIsStorage) {
      packSiltedShare = NewGrid(0.0, nodata);
      slots.push_back(Slot{packSiltedShare, nullptr, 0, true});
    }
  }
  ++substepOfStep;
  // The date of the step, for the n-factors and the dump files (BeginStep stores the same).
  this->hour = hour;
  this->day = day;
  this->month = month;
  this->year = year;
  // With response units the water on the surface, which overland flow left on a unit's cells as the flow
  // brought it, is offered to the unit's column at its master cell, whose remainder every cell then takes.
  if (masterResponseUnits && siltingUpIsStorage && siltingUpGrid)
    MeanOverResponseUnits(*this, responseUnitGrid, siltingUpGrid, unitSums_);
  PrepareRiverShares();
  PrepareHeatOfStep(day, month, year);
  controlCell.computed = false;

  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel num_threads(std::min(threads, parallel::RowTeam(first, last, ncols, parallel::Work::kColumn)))
  {
    ColumnThreadWork* work[kColumnsInStep] = {};
    for (int i = 0; i < together; ++i) work[i] = columnWork[size_t(omp_get_thread_num() * together + i)].get();
#pragma omp for schedule(dynamic, 1)
    for (long r = first; r <= last; ++r) {
      // A run asked to end stops within its current rows (a column may take many sub-steps).
      if (TerminationRequested()) continue;
      ColumnRowRecord& record = rowRecords[size_t(r)];
      // Nothing may leave the parallel region: a row that fails is recorded and ends the run afterwards.
      try {
        SoilColumnRow(r, work, together, record, settings);
      } catch (...) {
        record.failed = true;
      }
    }
  }

  ThrowIfTerminated(log);
  for (long r = first; r <= last; ++r)
    if (rowRecords[size_t(r)].failed) MemoryError(9);
  FinishColumnLoop(hour, day, month);
  if (dumpMode) FinishDumps(hour, day, month, year);
  if (masterResponseUnits) CopyResponseUnits();
  AddSubstepToStatistics();
  AppendControlCellRows();
  AppendControlPointRecords();
  exchangeTracerMoved = false;
}

// ---------------------------------------------------------------- rivers

// The river water of a soil sub-step is shared out before the loop: every cell that can take water from a
// river gets the same part of what the river still offers. The cells of a river then never compete for its
// last litre, whatever the order in which the threads reach them, and together they never take more than
// the river holds.
void unsatzonmodellklasse::PrepareRiverShares() {
  if (!groundwaterActive || surfaceWaterInteraction <= 1 || riverExchange.empty() || !riverLinks) return;
  if (!riverCellsFound) {
    riverCellsFound = true;
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
        if (!IsActive(r, c) || !(riverLinks[r][c] > 0)) continue;
        const double link = riverLinks[r][c];
        const long code = long(link);
        const int index = code >= 1 && code <= largestZoneCode ? subbasinCodeMap[size_t(code)] : 0;
        if (index < 1 || index > zoneCount) {
          *log << "FATAL: \n\n -------- error! ---------------------------------------------\n\nThere is a river link \""
               << code << "\" from the river link grid\nwhich is not valid for the current routing structure -> "
               << "there is no routing \ndescription for a river with code " << code << "\n"
               << "Please check your River link grid if there are cells defined as routing link " << code
               << " and replace those values by nodata (-9999).\n"
               << "-------------------------------------------------------------\n\n"
               << "[end-entry]";
          throw 199;
        }
        long mr = r, mc = c;
        if (masterResponseUnits && masterResponseUnits[r][c] == nodata &&
            !MasterCellOf(static_cast<const ResponseUnitTable*>(responseUnits), responseUnitGrid[r][c], mr, mc))
          continue;  // no master: the response-unit copy ends the run, naming the cell
        riverCells.push_back({int32_t(r), int32_t(c), int32_t(index), int32_t(mr), int32_t(mc)});
      }
    if (!riverCells.empty()) riverTaken = matrix(1, nrows, 1, ncols, nrows);
  }
  riverShare.assign(size_t(zoneCount) + 1, 0.0);
  if (riverCells.empty()) return;
  // Only cells whose groundwater table lies at or below the river bed can take river water.
  std::vector<int32_t> losing(size_t(zoneCount) + 1, 0);
  for (const RiverCellRef& rc : riverCells) {
    riverTaken[rc.row][rc.column] = 0;
    const long r = rc.masterRow, c = rc.masterColumn;
    if (riverDepth[r][c] > 0 && riverWidth[r][c] > 0 && groundwaterDistance[r][c] <= -riverDepth[r][c])
      ++losing[size_t(rc.subbasin)];
  }
  for (int s = 1; s <= zoneCount; ++s) {
    if (losing[size_t(s)] == 0) continue;
    const RiverExchangeRecord& river = riverExchange[size_t(s)];
    // At most what the river carries and what its channel releases in the step whatever runs into it
    // (routing's offer, less what irrigation took), so that routing always has what the soil took.
    const double offer = std::min(river.flowm3s, river.soil_offer_m3s);
    riverShare[size_t(s)] = std::max(0.0, offer - river.taken_m3s) / losing[size_t(s)];
  }
}

// ---------------------------------------------------------------- the cells of one row

void unsatzonmodellklasse::ZeroGlacierCellOutputs(long r, long c) {
  for (double** g : {drainageFlow, riverInfiltration, riverExfiltration, realEvaporation, infiltrationExcess,
                     totalInfiltration, directflow, interflow, percolation, capillarUprise, groundwaterRecharge,
                     macroporeInfiltration, numberOfSubsteps, unconvergedSubsteps, baseflowGiven, lakeInflow,
                     lakeEvapotranspiration, lakeGroundExchange})
    if (g) g[r][c] = 0;
  if (!groundwaterActive) baseflow[r][c] = 0;
  if (maxPondingStorage && pondingStorage) pondingStorage[r][c] = 0;
  for (double** g : realTranspiration)
    if (g) g[r][c] = 0;
}

namespace {

// A row's record starts empty at every soil sub-step; its vectors keep their capacity, so the loop does
// not allocate.
void StartRowRecord(unsatzonmodellklasse::ColumnRowRecord& record) {
  record.unconverged.clear();
  record.limiterUnsettled.clear();
  record.clippedCells = 0;
  record.clipped = record.unaccounted = record.largest = 0;
  record.largestColumn = 0;
  record.unpumpedCells = 0;
  record.unpumped = 0;
  record.dumpEvents = 0;
  record.dumpCandidates.clear();
  record.dumpWriteFailures = 0;
  record.tracerFaultColumn = record.tracerFaultLayer = record.tracerFaultTracer = 0;
  record.failed = false;
  record.picardIterations = record.waterSubsteps = record.cells = 0;
  record.mostIterations = 0;
  record.mostColumn = 0;
}

}  // namespace

// What the cells of one row share in a soil sub-step: the row's record and the switches of the step, set once
// per row so that a cell's stages test nothing the row already knows.
struct unsatzonmodellklasse::ColumnRowContext {
  long r;
  const ColumnSettings& settings;
  ColumnRowRecord& record;
  int S;              // soil sub-steps of the model step
  bool heat, pack;    // heat transport, the layered snow pack
  bool firstSubstep;  // the first soil sub-step of the model step
  int T;              // tracers
  ColumnDumpCell* dumpCell;  // dump mode only
};

// One cell through the column step: built afresh for every cell, so nothing of the previous cell reaches it.
// The stages below are defined inline: each runs once per cell from the row's loop, into which they fold
// back, so that the cut costs no calls and no reloading of the grids per cell.
struct unsatzonmodellklasse::ColumnCellStep {
  long c = 0;
  ColumnThreadWork* work = nullptr;  // the cell's work storage and arrays
  CellHydraulics cell;
  CellForcing f;
  CellState state;
  CellResult res;
};

void unsatzonmodellklasse::SoilColumnRow(long r, ColumnThreadWork* const* work, int together,
                                         ColumnRowRecord& record, const ColumnSettings& settings) {
  StartRowRecord(record);
  RowDumpSink sink(*this, record, r);
  ColumnDumpCell dumpCell;
  if (dumpMode) {
    dumpCell.sink = &sink;
    dumpCell.snapshot = work[0]->snapshot.get();
    dumpCell.current = work[0]->current.get();
    dumpCell.landuse = work[0]->landuse.data();
    dumpCell.hour = int32_t(hour);
    dumpCell.day = int32_t(day);
    dumpCell.month = int32_t(month);
    dumpCell.year = int32_t(year);
  }
  const ColumnRowContext x{r,
                           settings,
                           record,
                           settings.soilSubsteps,
                           settings.heat,
                           settings.snowLayers > 0,
                           substepOfStep <= 1,
                           tracerCount,
                           &dumpCell};
  const RowExtent e = rowExtents[r];
  // Up to `together` neighbouring cells at a time, each with its own work storage, step together; their
  // outputs are written in column order.
  ColumnCellStep cells[kColumnsInStep];
  for (long c = e.first; c <= e.last;) {
    int count = 0;
    for (; c <= e.last && count < together; ++c) {
      if (!IsActive(r, c)) continue;
      if (masterResponseUnits && masterResponseUnits[r][c] == nodata) continue;
      if (GlacierFractionAt(r, c) >= 1) {
        ZeroGlacierCellOutputs(r, c);
        continue;
      }
      // Before anything else the column does in the step, as irrigation found it when it pumped.
      if (x.firstSubstep && pumpedIrrigation && pumpedIrrigation[r][c] > 0)
        PumpIrrigation(r, c, *work[count], record);

      ColumnCellStep& s = cells[count] = ColumnCellStep{};
      s.c = c;
      s.work = work[count];
      ++count;
      GatherCellForcing(x, s);
      GatherVegetation(x, s);
      GatherCellState(x, s);
      if (x.heat) GatherHeatInputs(x, s);
      if (x.pack) GatherPackInputs(x, s);
      if (x.T > 0) GatherTracerInputs(x, s);
      if (dumpMode) {
        sink.column = c;
        GatherDumpInputs(x, s);
      }
    }
    StepCellColumns(x, cells, count);
    for (int i = 0; i < count; ++i) {
      WriteCellOutputs(x, cells[i]);
      WriteRootZoneState(x, cells[i]);
      AddCellToRowRecord(x, cells[i]);
    }
  }
}

// The soil, the drainage and what reaches the cell from above and from its subbasin and river.
inline void unsatzonmodellklasse::GatherCellForcing(const ColumnRowContext& x, ColumnCellStep& s) const {
  const long r = x.r, c = s.c;
  const int S = x.S;
  const int subbasin = SubbasinOf(r, c);
  CellHydraulics& cell = s.cell;
  cell.soil = &SoilOf(r, c);
  cell.drainageDensity = drainageDensity[size_t(subbasin)];
  cell.tanBeta = tangensBeta ? tangensBeta[r][c] : 0.0;
  cell.thawDepth = permafrostThawDepth ? permafrostThawDepth[r][c] : nodata;
  cell.drainageLayer = drainageLevel && drainageLevel[r][c] > nodata ? int32_t(drainageLevel[r][c]) : 0;
  cell.drainageDepth = drainageDepth && cell.drainageLayer > 0 ? drainageDepth[r][c] : 0.0;

  CellForcing& f = s.f;
  f.waterInput = inputGrid[r][c] / S;
  f.potentialEvaporation = potentialEvaporation[r][c] / S;
  if (siltingUpGrid) {
    // The surface storage is what the last soil sub-step left on the surface, all of it offered now; the
    // direct runoff of silting-up is mm per model step, shared out over its soil sub-steps.
    f.siltingWater = siltingUpIsStorage ? siltingUpGrid[r][c] : siltingUpGrid[r][c] / S;
    f.siltingIsStorage = siltingUpIsStorage;
  }
  f.maxPonding = maxPondingStorage ? maxPondingStorage[r][c] : 0.0;
  f.snowGrid = snowstorageSolid != nullptr;
  f.solidSnow = snowstorageSolid ? snowstorageSolid[r][c] : 0.0;
  f.snowRunoffFraction = snowRunoffFraction[size_t(subbasin)];
  f.qbRedFactor = qbRedFactor[size_t(subbasin)];
  f.kelsqlat = kelsqlat[size_t(subbasin)];
  f.drainageDistance = drainageDistance ? drainageDistance[r][c] : 0.0;
  f.lakeCell = lakeCodes && grids::IsLakeCode(lakeCodes[r][c]);
  f.lakeHoldsPond = routedLakeCells && routedLakeCells[r][c] > 0;
  f.clayDepth = clayDepth ? clayDepth[r][c] : 0.0;
  if (groundwaterActive && surfaceWaterInteraction > 0 && riverDepth) {
    f.river.depth = riverDepth[r][c];
    f.river.width = riverWidth[r][c];
    f.river.kolmation = kolmation[r][c];
    const double link = riverLinks[r][c];
    if (link > 0 && surfaceWaterInteraction > 1) {
      const long code = long(link);
      const int index = code <= largestZoneCode ? subbasinCodeMap[size_t(code)] : 0;
      f.river.record = &riverExchange[size_t(index)];
      f.riverShare = riverShare[size_t(index)];
    }
  }
}

// The vegetation layers present at the cell, their roots and their demand of the soil sub-step.
inline void unsatzonmodellklasse::GatherVegetation(const ColumnRowContext& x, ColumnCellStep& s) const {
  const long r = x.r, c = s.c;
  ColumnThreadWork& work = *s.work;
  for (int K = 1; K <= vegetationLayers; ++K) {
    VegetationUptake& v = work.veg[size_t(K)];
    const double code = landuse[size_t(K)][r][c];
    v.present = code > nodata;
    work.demand[size_t(K)] = potTranspiration[size_t(K)][r][c] / x.S;
    if (!v.present) continue;
    const LanduseTableEntry& lu = landuseTable[long(code)];
    v.params = {lu.GetRootDist(), lu.GetHReduDry(), lu.GetTReduWet(), lu.GetLimitReduWet()};
    v.rootDepth = rootDepth[size_t(K)][r][c];
    v.coverage = vegetationCoverage[size_t(K)][r][c];
  }
}

// The column's stacks and its groundwater table and pond, which the step changes in place.
inline void unsatzonmodellklasse::GatherCellState(const ColumnRowContext& x, ColumnCellStep& s) const {
  const long r = x.r, c = s.c;
  CellState& state = s.state;
  state.theta = theta[r][c];
  state.hydraulicHeads = hydraulicHeads[r][c];
  state.geodeticHeads = geodeticHeads[r][c];
  state.qDown = qDown[r][c];
  state.table.baseflow = baseflow[r][c];
  state.table.level = groundwaterLevel[r][c];
  state.table.thetaInLevel = thetaInGwLevel[r][c];
  state.table.distance = groundwaterDistance[r][c];
  state.ponding = pondingStorage && s.f.maxPonding > 0 ? pondingStorage[r][c] : 0.0;
  state.packStoreWater = packStoreWater ? packStoreWater[r][c] : -1.0;
}

// Heat transport: the air temperature with the n-factor of the step, the lower boundary, the soil type's
// freezing thresholds and the soil temperatures.
inline void unsatzonmodellklasse::GatherHeatInputs(const ColumnRowContext& x, ColumnCellStep& s) const {
  const long r = x.r, c = s.c;
  CellForcing& f = s.f;
  const double Ta = temperature[r][c];
  f.airTemperature = Ta;
  // The n-factor of the land use of the first vegetation layer for the date, else its freezing or
  // thawing value, else the configured one.
  double ofDate = -10000, freezing = -10000, thawing = -10000;
  const double code = landuse[1][r][c];
  if (code >= 1 && size_t(code) < nFactorOfDate.size()) {
    ofDate = nFactorOfDate[size_t(code)];
    freezing = landuseTable[long(code)].GetNfFreezing(nullptr, 0, 0);
    thawing = landuseTable[long(code)].GetNfThawing(nullptr, 0, 0);
  }
  f.nFactor = NFactor(ofDate, freezing, thawing, Ta, x.settings.heatParameters);
  f.lower.temperature = lowerBoundaryTemperature[r][c];
  f.lower.isFlux = heatFluxLowerBoundary != 0 && heatFluxLowerBoundaryGrid;
  f.lower.flux = f.lower.isFlux ? heatFluxLowerBoundaryGrid[r][c] : 0.0;
  f.freezingThresholds = freezingThresholds[size_t(soilTypes[r][c])].data();
  s.state.temperature = soilTemperature[r][c];
}

// The layered snow pack: its stacks and surface, and the water it receives, kept at the first soil
// sub-step of the model step for the later ones.
inline void unsatzonmodellklasse::GatherPackInputs(const ColumnRowContext& x, ColumnCellStep& s) {
  const long r = x.r, c = s.c;
  CellForcing& f = s.f;
  CellState& state = s.state;
  state.snow = {thetaSnow[r][c],      hydraulicHeadsSnow[r][c], geodeticHeightSnow[r][c],
                qDownSnow[r][c],      snowTemperature ? snowTemperature[r][c] : nullptr,
                snowSolid[r][c],      snowLiquid[r][c],         snowThickness[r][c],
                snowDensity[r][c]};
  f.energyBalance = snowEnergyBalance ? &snowEnergyBalance[r][c] : nullptr;
  f.surfaceTemperatureK = snowSurfTemp ? snowSurfTemp[r][c] : 273.16;
  // The pack receives the liquid water the snow model collected and the rain of the step, shared out
  // over the soil sub-steps. The models between the snow cover and the soil take their water from the
  // snow cover's outflow, which holds that rain: what they kept of it (interception's storage gain and
  // evaporation, silting-up's direct runoff less the surface water it handed on) never reaches the
  // pack. Interception that runs after the snow model hands the soil its throughfall (the input grid,
  // which silting-up has changed since); where the input grid is the outflow itself, silting-up changed
  // it in place and says by how much. Interception that runs first hands the snow model its
  // throughfall, whose rain is the rain fraction already.
  if (x.firstSubstep) {
    double rain = snowRainFraction ? snowRainFraction[r][c] : 0.0;
    if (inputGrid == snowOutflow) {
      if (siltingUpInputTaken) rain -= siltingUpInputTaken[r][c];
    } else if (!interceptionFirst && snowOutflow) {
      rain -= snowOutflow[r][c] - inputGrid[r][c];
    }
    // Where they kept more than the collected water and the rain, the layers give the rest.
    const double collected = snowLiquid[r][c][0];
    const double input = PackWaterInput(x.settings.snowPack, state.snow, rain);
    packRain[r][c] = input - collected;
    packInput[r][c] = input;
    // Silting-up hands on in the input grid, at its own concentration, the water it let through and the
    // surface water it offered the soil again: up to what that grid holds the pack's water comes at it.
    if (packSiltedShare)
      packSiltedShare[r][c] = input > 0 && inputGrid[r][c] > 0 ? std::min(1.0, inputGrid[r][c] / input) : 0.0;
  }
  f.waterInput = packInput[r][c] / x.S;
  f.packRainShare = packInput[r][c] > 0 ? std::clamp(packRain[r][c] / packInput[r][c], 0.0, 1.0) : 0.0;
}

// The tracers: the cell's stack rows and the concentrations of its inputs, with the thread's work arrays
// for the transport and its results.
inline void unsatzonmodellklasse::GatherTracerInputs(const ColumnRowContext& x, ColumnCellStep& s) const {
  const long r = x.r, c = s.c;
  const int T = x.T;
  ColumnThreadWork& work = *s.work;
  CellTracers& tr = s.state.tracers;
  tr.count = T;
  tr.info = columnTracerInfo.data();
  // Silting-up hands the soil its water input in the input grid, at the concentration of the water at
  // the surface (with surface routing that holds what it left there too), the one of its direct runoff.
  const bool siltingInput = siltingUpGrid && !siltingUpIsStorage && !x.pack && columnTracers[1].silting;
  // Under a layered pack the input's concentration is the snow cover's: the water that silting-up handed on
  // brings its own (the surface water it offered again among it).
  const double silted = x.pack && packSiltedShare ? packSiltedShare[r][c] : 0.0;
  bool arriving = false;
  for (int k = 0; k < T; ++k) {
    const ColumnTracer& ct = columnTracers[size_t(k) + 1];
    work.tracerValue[size_t(k)] = ct.storage[r][c];
    work.inputConc[size_t(k)] = siltingInput ? ct.silting[r][c] : ct.input[r][c];
    double& a = work.arrivingConc[size_t(k)];
    a = ct.input[r][c];
    if (silted > 0 && ct.silting && ct.silting[r][c] != a) {
      a = ::WeightedMean(a, ct.silting[r][c], 1.0 - silted, silted);
      arriving = true;
    }
    work.siltingConc[size_t(k)] = ct.silting ? ct.silting[r][c] : 0.0;
    work.groundwaterConc[size_t(k)] = ct.groundwater ? ct.groundwater[r][c] : 0.0;
  }
  tr.value = work.tracerValue.data();
  tr.start = work.tracerStart.data();
  tr.inputConc = work.inputConc.data();
  tr.arrivingConc = arriving ? work.arrivingConc.data() : nullptr;
  tr.siltingConc = columnTracers[1].silting ? work.siltingConc.data() : nullptr;
  tr.groundwaterConc = groundwaterActive ? work.groundwaterConc.data() : nullptr;
  tr.exchangeMoved = exchangeTracerMoved;
  double* workArrays = work.work.data();
  double* results = work.results.data();
  tr.interflowWork = workArrays;
  tr.baseflowWork = workArrays + T;
  tr.exfiltrationWork = workArrays + 2 * T;
  tr.risenWork = workArrays + 3 * T;
  tr.directflow = results;
  tr.interflow = results + T;
  tr.baseflow = results + 2 * T;
  tr.exfiltration = results + 3 * T;
}

// Dump mode: what a dump file shows of the cell besides its column.
inline void unsatzonmodellklasse::GatherDumpInputs(const ColumnRowContext& x, ColumnCellStep& s) const {
  const long r = x.r, c = s.c;
  ColumnDumpCell& dumpCell = *x.dumpCell;
  dumpCell.soilType = int32_t(soilTypes[r][c]);
  for (int K = 1; K <= vegetationLayers; ++K) s.work->landuse[size_t(K)] = landuse[size_t(K)][r][c];
  dumpCell.snowStorageSolid = snowstorageSolid ? snowstorageSolid[r][c] : 0.0;
  dumpCell.snowStorageLiquid = snowstorageLiquid ? snowstorageLiquid[r][c] : 0.0;
  dumpCell.snowStorageTotal = snowStorageTotal ? snowStorageTotal[r][c] : 0.0;
  s.f.dump = &dumpCell;
}

// The columns' soil sub-step, and the lake's terms of a lake cell, whose pond is the lake.
inline void unsatzonmodellklasse::StepCellColumns(const ColumnRowContext& x, ColumnCellStep* cells, int count) {
  ColumnStepCell steps[kColumnsInStep];
  double pondBefore[kColumnsInStep] = {};
  for (int i = 0; i < count; ++i) {
    ColumnCellStep& s = cells[i];
    ColumnThreadWork& work = *s.work;
    pondBefore[i] = s.state.ponding;
    steps[i] = ColumnStepCell{&s.cell,      &s.f,    work.veg.data(),           work.demand.data(),
                              work.real.data(), &s.state, &work.storage.column, &s.res};
  }
  SoilColumnSteps(x.settings, steps, count, vegetationLayers);
  if (!lakeInflow) return;
  for (int i = 0; i < count; ++i) {
    const ColumnCellStep& s = cells[i];
    if (!s.f.lakeCell) continue;
    const long r = x.r, c = s.c;
    const CellResult& res = s.res;
    // The lake's terms of the model step, summed over its soil sub-steps.
    if (x.firstSubstep) lakeInflow[r][c] = lakeEvapotranspiration[r][c] = lakeGroundExchange[r][c] = 0;
    lakeInflow[r][c] += res.pondInflow;
    lakeEvapotranspiration[r][c] += res.pondEvaporation;
    lakeGroundExchange[r][c] += s.state.ponding - pondBefore[i] - res.pondInflow + res.pondEvaporation;
  }
}

// The cell's grids after the step: the surface storage taken, the frozen soil, the snow pack, the tracers'
// outflows, the groundwater table and the flows of the soil sub-step.
inline void unsatzonmodellklasse::WriteCellOutputs(const ColumnRowContext& x, const ColumnCellStep& s) {
  const long r = x.r, c = s.c;
  const CellResult& res = s.res;
  const CellState& state = s.state;
  // The column took the whole surface storage: it is not offered again in the next soil sub-step, unless
  // surface routing leaves new water there.
  if (siltingUpIsStorage) siltingUpGrid[r][c] = 0;
  if (x.heat) {
    if (thawDepthTMod) thawDepthTMod[r][c] = res.thawDepth;
    if (frozenSoilInGroundwater && groundwaterActive) frozenSoilInGroundwater[r][c] = res.frozenInGroundwater;
  }
  if (x.pack) WritePackOutputs(x, s);
  WriteTracerOutputs(x, s);

  baseflowGiven[r][c] = res.baseflow;
  // Without the groundwater model the column's own recession set its rate: "baseflow" holds it as the mean
  // rate of the sub-step (m/s), the unit groundwater asks in, so that every reader of the grid (a warm start,
  // groundwater's first sub-step, the lakes) takes one quantity whatever the run.
  if (!groundwaterActive) baseflow[r][c] = res.baseflow / (1000.0 * x.settings.soilSubstepSeconds);
  groundwaterLevel[r][c] = state.table.level;
  thetaInGwLevel[r][c] = state.table.thetaInLevel;
  groundwaterDistance[r][c] = state.table.distance;
  if (pondingStorage && s.f.maxPonding > 0) pondingStorage[r][c] = state.ponding;
  if (packStoreWater) packStoreWater[r][c] = state.packStoreWater;
  directflow[r][c] = res.directflow;
  interflow[r][c] = res.interflow;
  infiltrationExcess[r][c] = res.infiltrationExcess;
  totalInfiltration[r][c] = res.totalInfiltration;
  macroporeInfiltration[r][c] = res.macropore;
  groundwaterRecharge[r][c] = res.recharge;
  percolation[r][c] = res.percolation;
  capillarUprise[r][c] = res.capillaryRise;
  if (drainageFlow) drainageFlow[r][c] = res.drainage;
  if (riverInfiltration) riverInfiltration[r][c] = res.riverInfiltration;
  if (riverExfiltration) riverExfiltration[r][c] = res.riverExfiltration;
  if (numberOfSubsteps) numberOfSubsteps[r][c] = res.substeps;
  unconvergedSubsteps[r][c] = res.unconverged;
  if (riverTaken && s.f.river.record) riverTaken[r][c] = res.riverTaken;
  for (int K = 0; K <= vegetationLayers; ++K) realTranspiration[size_t(K)][r][c] += s.work->real[size_t(K)];
  realEvaporation[r][c] += res.soilEvaporation;
}

// The layered snow pack's storages and melt, and the water that left it for the soil.
inline void unsatzonmodellklasse::WritePackOutputs(const ColumnRowContext& x, const ColumnCellStep& s) {
  const long r = x.r, c = s.c;
  const CellResult& res = s.res;
  upperIndexSnow[r][c] = s.state.upperIndexSnow;
  const double solid = res.snow.solid, liquid = res.snow.liquid;
  if (snowMelt) snowMelt[r][c] = snowStorageTotal ? SnowPackMelt(snowStorageTotal[r][c], res.snow) : 0.0;
  if (snowstorageSolid) snowstorageSolid[r][c] = solid;
  if (snowstorageLiquid) snowstorageLiquid[r][c] = liquid;
  if (snowStorageTotal) snowStorageTotal[r][c] = solid + liquid;
  // The water input grid shows what left the pack in the step: released, run off, and the rain.
  const double out = res.packReleased + res.packRunoff + packRain[r][c] / x.S;
  inputGrid[r][c] = x.firstSubstep ? out : inputGrid[r][c] + out;
}

// The tracers leaving with the cell's flows, and the first tracer value of the row that was no number.
inline void unsatzonmodellklasse::WriteTracerOutputs(const ColumnRowContext& x, const ColumnCellStep& s) {
  const long c = s.c;
  const int T = x.T;
  const double* results = s.work->results.data();
  for (int k = 0; k < T; ++k) {
    const ColumnTracer& ct = columnTracers[size_t(k) + 1];
    ct.directflow[x.r][c] = results[k];
    ct.interflow[x.r][c] = results[T + k];
    // What leaves with the baseflow: into the rivers with the groundwater model, else the column's.
    ct.baseflow[x.r][c] = groundwaterActive ? results[3 * T + k] : results[2 * T + k];
  }
  const CellResult& res = s.res;
  if (res.tracerFaultLayer != 0 && x.record.tracerFaultLayer == 0) {
    x.record.tracerFaultColumn = int32_t(c);
    x.record.tracerFaultLayer = res.tracerFaultLayer;
    x.record.tracerFaultTracer = res.tracerFaultTracer;
  }
}

// State of the root zone and the profile after the last water sub-step, and the ratio of real to
// potential transpiration that irrigation reads.
inline void unsatzonmodellklasse::WriteRootZoneState(const ColumnRowContext& x, const ColumnCellStep& s) {
  const long r = x.r, c = s.c;
  const SoilColumn& w = s.work->storage.column;
  const SoilTableEntry& soil = *s.cell.soil;
  const double rd = s.res.rootDepth;
  sb1[r][c] = rd > 0 ? WaterContentBetweenDepths(soil, w.thickness, w.theta, maxLayers, 1, 0, rd, nodata) / rd
                     : w.theta[1];
  meanThetaInRootZone[r][c] =
      soil.SuctionFromTheta(1, WaterContentBetweenDepths(soil, w.thickness, w.theta, maxLayers, 0, 0, rd, nodata));
  sb2[r][c] = 1000 * WaterContentBetweenDepths(soil, w.thickness, w.theta, maxLayers, 1, 0, 9999, nodata);
  rootGrid[r][c] = 1000 * rd;
  if (gwStorageCoeff1) gwStorageCoeff1[r][c] = s.res.storageCoefficient;
  if (irrigationTable && etr2etp) {
    double real = 0, potential = 0;
    for (int K = 1; K <= vegetationLayers; ++K) {
      real += realTranspiration[size_t(K)][r][c];
      potential += potTranspiration[size_t(K)][r][c];
    }
    etr2etp[r][c] = sbHigh && sbHigh[r][c] > sb1[r][c] && potential > 0 ? real / potential : 1.0;
  }
}

// The row's sums, in column order (the main thread adds the rows in row order), and the values of the
// control cell.
inline void unsatzonmodellklasse::AddCellToRowRecord(const ColumnRowContext& x, const ColumnCellStep& s) {
  const long c = s.c;
  const CellResult& res = s.res;
  ColumnRowRecord& record = x.record;
  record.picardIterations += res.totalIterations;
  record.waterSubsteps += res.substeps;
  if (res.totalIterations > record.mostIterations) {
    record.mostIterations = res.totalIterations;
    record.mostColumn = int32_t(c);
  }
  ++record.cells;
  if (res.unconverged > 0)
    record.unconverged.push_back({int32_t(c), res.unconverged, res.unconvergedIterations, res.unconvergedChange});
  if (res.limiterUnsettled > 0) record.limiterUnsettled.push_back(int32_t(c));
  if (std::fabs(res.clipped) > kNegligibleClipping) {
    ++record.clippedCells;
    record.clipped += res.clipped;
    record.unaccounted += res.unaccounted;
    if (std::fabs(res.clipped) > std::fabs(record.largest)) {
      record.largest = res.clipped;
      record.largestColumn = int32_t(c);
    }
  }
  if (x.r == controlRow && c == controlColumn) {
    const SoilColumn& w = s.work->storage.column;
    const double dtms = 1000.0 * x.settings.soilSubstepSeconds / res.substeps;
    controlCell.computed = true;
    controlCell.surfaceFlux = res.surfaceFlux;
    for (int j = 0; j <= maxLayers; ++j) {
      controlCell.extraction[size_t(j)] = w.extraction[j] * dtms;
      controlCell.interflow[size_t(j)] = w.D[j] * dtms;
    }
  }
}

void unsatzonmodellklasse::PumpIrrigation(long r, long c, ColumnThreadWork& work, ColumnRowRecord& record) {
  const SoilTableEntry& soil = SoilOf(r, c);
  const int N = maxLayers;
  double* th = theta[r][c];
  double* taken = work.pumped.data();
  std::fill(work.pumped.begin(), work.pumped.end(), 0.0);
  GroundwaterTableState table;
  table.level = groundwaterLevel[r][c];
  table.thetaInLevel = thetaInGwLevel[r][c];
  table.distance = groundwaterDistance[r][c];
  // Irrigation pumps mm over the cell, which reach the whole cell; the column of a partly glacierized cell
  // lies under its unglacierized share u and gives them as 1/u as much per area of its soil.
  const double g = GlacierFractionAt(r, c), u = 1 - g;
  const double asked = g > 0 ? pumpedIrrigation[r][c] / u : pumpedIrrigation[r][c];
  const double given = PumpFromColumn(soil, asked, N, geodeticHeads[r][c], th, table, taken);
  groundwaterLevel[r][c] = table.level;
  thetaInGwLevel[r][c] = table.thetaInLevel;
  groundwaterDistance[r][c] = table.distance;
  pumpedIrrigation[r][c] = g > 0 ? given * u : given;
  // A tracer held as an amount leaves with the water, each layer's at its own concentration.
  for (int k = 1; k <= tracerCount; ++k) {
    if (columnTracerInfo[size_t(k) - 1].evaporating != 0) continue;
    double* amount = columnTracers[size_t(k)].storage[r][c];
    for (int l = 1; l <= N; ++l) {
      if (!(taken[l] > 0)) continue;
      const double before = taken[l] + 1000.0 * soil.thickness[size_t(SoilLayer(soil, l))] * th[l];
      amount[l] *= before > 0 ? 1.0 - taken[l] / before : 0.0;
    }
  }
  if (asked - given > 1e-9 * std::max(1.0, asked)) {
    ++record.unpumpedCells;
    record.unpumped += g > 0 ? (asked - given) * u : asked - given;
  }
}

double unsatzonmodellklasse::PumpedConcentration(long r, long c, double amount, int t) const {
  if (t < 1 || t > tracerCount || size_t(t) >= columnTracers.size() || !(amount > 0)) return 0.0;
  const SoilTableEntry& soil = SoilOf(r, c);
  const double* th = theta[r][c];
  const double* stored = columnTracers[size_t(t)].storage[r][c];
  const bool evaporating = columnTracerInfo[size_t(t) - 1].evaporating != 0;
  // The amount is mm over the cell; the column gives it from under the cell's unglacierized share.
  const double g = GlacierFractionAt(r, c);
  if (g >= 1) return 0.0;
  const double fromColumn = g > 0 ? amount / (1 - g) : amount;
  double water = 0, mass = 0;
  WalkPumpedLayers(soil, fromColumn, maxLayers, th, int(groundwaterLevel[r][c]), [&](int l, double x, double) {
    if (!(x > 0)) return;
    // A tracer held as an amount leaves in proportion to the layer's water (PumpIrrigation), one held as
    // a concentration at that concentration.
    const double layerWater = 1000.0 * soil.thickness[size_t(SoilLayer(soil, l))] * th[l];
    water += x;
    mass += evaporating ? x * stored[l] : (layerWater > 0 ? stored[l] * x / layerWater : 0.0);
  });
  return water > 0 ? mass / water : 0.0;
}

// ---------------------------------------------------------------- after the loop, in row order

void unsatzonmodellklasse::FinishColumnLoop(long hour, long day, long month) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  // River water taken, booked in row order; a cell of a response unit takes what its master took, whose
  // column the copy after the loop gives it.
  for (const RiverCellRef& rc : riverCells)
    riverExchange[size_t(rc.subbasin)].taken_m3s += riverTaken[rc.masterRow][rc.masterColumn];

  for (long r = first; r <= last; ++r) {
    const ColumnRowRecord& rec = rowRecords[size_t(r)];
    flowWork.picardIterations += rec.picardIterations;
    flowWork.waterSubsteps += rec.waterSubsteps;
    flowWork.cells += rec.cells;
    if (rec.mostIterations > hardestCellOfStep.iterations)
      hardestCellOfStep = HardestCell{rec.mostIterations, r, rec.mostColumn};
  }

  // Cells whose iteration stopped at max_iterations above its tolerance: a line per cell and soil sub-step
  // in the module log, and at the end of the model step a WARNING with the number of such water sub-steps
  // and cells and the largest last change. Their water contents are those of the last iterate, so their
  // balance still closes, but the flow is less accurate than asked for.
  UnconvergedOfStep& step = unconvergedOfStep;
  if (substepOfStep <= 1) {
    step.cells.clear();
    step.substeps = 0;
    step.worst = 0;
    step.worstRow = step.worstColumn = 0;
  }
  bool any = false;
  for (long r = first; r <= last; ++r)
    for (const ColumnRowRecord::Unconverged& u : rowRecords[size_t(r)].unconverged) {
      any = true;
      step.cells.emplace_back(r, u.column);
      step.substeps += u.substeps;
      if (u.change > step.worst) {
        step.worst = u.change;
        step.worstRow = r;
        step.worstColumn = u.column;
      }
    }
  if (any && processNumber == 0) {
    char name[64];
    std::snprintf(name, sizeof name, "modell_%d.log", 0);
    FILE* f = OpenLogForRecord(name);
    // Another file under the log's name takes none of its lines (a WARNING said so): the run goes on.
    if (!f && !NotTheClaimedFile())
      ThrowFatal(log, 5, "FATAL: error opening log-file ", name, " (", OpenFailure(), ")");
    if (f) {
      for (long r = first; r <= last; ++r)
        for (const ColumnRowRecord::Unconverged& u : rowRecords[size_t(r)].unconverged)
          std::fprintf(f, "%2d.%2d., %2d h r=%3d, c=%3d : ziter=%3d, max_err = %lg \n", int(day), int(month),
                       int(hour), int(r), int(u.column), int(u.iterations), u.change);
      std::fclose(f);
    }
  }
  if (substepOfStep >= substeps && !step.cells.empty()) {
    std::sort(step.cells.begin(), step.cells.end());
    const long cells = long(std::unique(step.cells.begin(), step.cells.end()) - step.cells.begin());
    // From the 21st iteration on the tolerance is five times max_error.
    const double tolerance = max_iterations > 20 ? 5 * max_error : max_error;
    *log << "WARNING: " << moduleName << ": the soil water iteration stopped at max_iterations (" << max_iterations
         << ") above its tolerance (" << tolerance << ") in " << step.substeps << " water sub-step(s) of " << cells
         << " cell(s) at " << day << "." << month << "." << year << " " << hour << " h; largest last change of a water content "
         << step.worst << " at row " << step.worstRow << ", column " << step.worstColumn << "[end-entry]";
    step.cells.clear();
  }

  // Cells whose flux limiting stopped at its bound of sweeps with fluxes still changing: their water
  // balance closes, but some flux was not tested against the final fluxes around it. Said once per model
  // step with the number of such cells.
  if (substepOfStep <= 1) limiterUnsettledOfStep.clear();
  for (long r = first; r <= last; ++r)
    for (const int32_t column : rowRecords[size_t(r)].limiterUnsettled) limiterUnsettledOfStep.emplace_back(r, column);
  if (substepOfStep >= substeps && !limiterUnsettledOfStep.empty()) {
    std::vector<std::pair<long, int32_t>>& cells = limiterUnsettledOfStep;
    std::sort(cells.begin(), cells.end());
    const long count = long(std::unique(cells.begin(), cells.end()) - cells.begin());
    *log << "WARNING: " << moduleName << ": the flux limiting of the soil water flow stopped at its bound of "
         << kLimiterSweeps << " sweeps in " << count << " cell(s) at " << day << "." << month << "." << year << " " << hour
         << " h, first at row " << cells.front().first << ", column " << cells.front().second << "[end-entry]";
    cells.clear();
  }

  // Water contents the limits [0, 1] had to clip: the water was moved to or taken from the direct flow; a
  // hydrologist learns of it, and of any part no runoff could give.
  long cells = 0;
  double clipped = 0, unaccounted = 0, largest = 0;
  long largestRow = 0, largestColumn = 0;
  for (long r = first; r <= last; ++r) {
    const ColumnRowRecord& rec = rowRecords[size_t(r)];
    if (rec.clippedCells == 0) continue;
    cells += rec.clippedCells;
    clipped += rec.clipped;
    unaccounted += rec.unaccounted;
    if (std::fabs(rec.largest) > std::fabs(largest)) {
      largest = rec.largest;
      largestRow = r;
      largestColumn = rec.largestColumn;
    }
  }
  if (cells > 0)
    *log << "WARNING: " << moduleName << ": soil water contents outside 0..1 were clipped in " << cells
         << " cells at " << day << "." << month << "." << year << " " << hour << " h: " << clipped
         << " mm in all, moved to or taken from the direct flow (" << unaccounted
         << " mm of it not taken); largest " << largest << " mm at row " << largestRow << ", column "
         << largestColumn << "[end-entry]";

  // Irrigation that pumped more than the columns held: the water reached the ground all the same.
  long unpumpedCells = 0;
  double unpumped = 0;
  for (long r = first; r <= last; ++r) {
    unpumpedCells += rowRecords[size_t(r)].unpumpedCells;
    unpumped += rowRecords[size_t(r)].unpumped;
  }
  if (unpumpedCells > 0)
    *log << "WARNING: " << moduleName << ": irrigation pumped " << unpumped << " mm more than the saturated zone of "
         << unpumpedCells << " cells held at " << day << "." << month << "." << year << " " << hour << " h" << "[end-entry]";

  // A tracer that became no number: the first cell in row order is named.
  for (long r = first; r <= last; ++r) {
    const ColumnRowRecord& rec = rowRecords[size_t(r)];
    if (rec.tracerFaultLayer == 0) continue;
    *log << "WARNING: " << moduleName << ": the concentration of tracer " << rec.tracerFaultTracer << " in layer "
         << rec.tracerFaultLayer << " of the cell (row " << r << ", column " << rec.tracerFaultColumn
         << ") is no number at " << day << "." << month << "." << year << " " << hour << " h" << "[end-entry]";
    break;
  }
}

// ---------------------------------------------------------------- dump files

bool unsatzonmodellklasse::WriteDumpFiles(long r, const DumpCandidate& d, std::string& failedName) const {
  const SoilDumpRecord& snap = *d.snapshot;
  const std::string binary = SoilDumpFileName(d.events, processNumber, r, d.column, d.substep, snap.year, snap.month,
                                              snap.day, snap.hour, ".dmp");
  if (!WriteSoilDump(binary.c_str(), snap)) {
    failedName = binary;
    return false;
  }
  if (snap.layout.heat || snap.layout.layeredSnow) {
    const std::string text = SoilDumpFileName(d.events, processNumber, r, d.column, d.substep, snap.year, snap.month,
                                              snap.day, snap.hour, ".dmp_asc");
    if (!WriteSoilDumpText(text.c_str(), *d.current, snap, d.snapshotSurface)) {
      failedName = text;
      return false;
    }
  }
  return true;
}

void unsatzonmodellklasse::FinishDumps(long, long, long, long) {
  // A dump whose name is a file of the run was not written: the run ends before its warning.
  ThrowIfLateOutputRefused();
  const SoilDumpOptions o{dumpMode != 0, closeAfterDump != 0, repairAfterDump != 0, maxDumpFiles};
  int64_t failures = 0;
  std::string failedName;
  // The events of the loop in row order, each row's in column and sub-step order: the counter decides
  // which get files and which repair message is written, whatever thread computed the row.
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    ColumnRowRecord& rec = rowRecords[size_t(r)];
    if (rec.dumpWriteFailures > 0) {
      if (failures == 0) failedName = rec.dumpWriteFailure;
      failures += rec.dumpWriteFailures;
    }
    int64_t kept = 0;
    for (DumpCandidate& d : rec.dumpCandidates) {
      const bool files = SoilDumpWritesFiles(o, dumpCounter);
      ++dumpCounter;
      ++kept;
      std::string failed;
      if (files && !WriteDumpFiles(r, d, failed) && failures++ == 0) failedName = failed;
      const SoilDumpAction action = SoilDumpAfterEvent(o, dumpCounter);
      if (action == SoilDumpAction::kClose) {
        *log << kSoilDumpCloseText << "[end-entry]";
        throw kSoilDumpCloseCode;
      }
      if (action == SoilDumpAction::kRepairWithMessage) *log << kSoilDumpRepairText << "[end-entry]";
      if (action == SoilDumpAction::kRepairWithLastMessage)
        *log << kSoilDumpRepairText << kSoilDumpRepairLastText << "[end-entry]";
    }
    // Events beyond those a row keeps get no files and no message: they are only counted.
    dumpCounter += rec.dumpEvents - kept;
    rec.dumpCandidates.clear();
  }
  if (failures > 0)
    *log << "WARNING: " << moduleName << ": " << failures << " dump file(s) could not be written, the first "
         << failedName << "[end-entry]";
}

// The other-data, transpiration/evaporation and interflow rows of the control cell, from the values of its
// last water sub-step and its grids (a grid that does not exist gives nodata). AppendControlPointRecords
// writes out the buffers that are full.
void unsatzonmodellklasse::AppendControlCellRows() {
  if (!controlCell.computed || masterResponseUnits) return;
  const long r = controlRow, c = controlColumn;
  auto at = [&](double** g) { return g ? g[r][c] : nodata; };
  if (double* v = NextControlPointRecord(kCpOther)) {
    const double fixed[18] = {at(directflow),       at(interflow),         at(baseflowGiven),
                              controlCell.surfaceFlux, at(riverInfiltration), at(riverExfiltration),
                              at(groundwaterRecharge), at(capillarUprise),   at(percolation),
                              at(macroporeInfiltration), at(drainageFlow),   at(pondingStorage),
                              at(infiltrationExcess), at(groundwaterDistance), at(groundwaterLevel),
                              at(rootGrid),           at(albedo),            at(surfaceEvaporationResistance)};
    for (int k = 0; k < 18; ++k) v[k + 1] = fixed[k];
    for (int K = 1; K <= vegetationLayers; ++K) {
      double* p = v + 18 + 6 * (K - 1) + 1;
      p[0] = at(leafAreaIndex[size_t(K)]);
      p[1] = at(vegetationCoverage[size_t(K)]);
      p[2] = at(canopyResistance[size_t(K)]);
      p[3] = at(intercepResistance[size_t(K)]);
      p[4] = at(rootDepth[size_t(K)]);
      p[5] = at(roughnessLength[size_t(K)]);
    }
  }
  if (double* v = NextControlPointRecord(kCpEtr))
    for (int j = 0; j <= maxLayers; ++j) v[j] = controlCell.extraction[size_t(j)];
  if (double* v = NextControlPointRecord(kCpInterflow))
    for (int j = 1; j <= maxLayers; ++j) v[j] = controlCell.interflow[size_t(j)];
}
