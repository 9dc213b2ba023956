// Runoff concentration of surface routing: flow-time zones per subbasin, the linear storages of direct
// runoff and interflow, the total runoff handed to routing, and the model's block of the state file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "framework/memhandl.h"

#include "framework/diaglog.h"
#include "framework/textformat.h"
#include "framework/zonalstat.h"
#include "lateral/surfrout.h"
#include "framework/runfiles.h"

namespace {
constexpr const char* kSection = "SurfaceRoutingModel";
// The last line of the block: the length of the run's soil sub-step. The water queues grow once per soil
// sub-step (their runoff times the sub-steps a step, their counts and weights by each sub-step's cells), so a
// warm start with another number of sub-steps a step takes their sums over to its own (the tracers' sums are
// weighted by the water itself and stay). A block written without the line is taken as written with the
// run's own sub-step.
constexpr const char* kSubstepLabel = "(seconds of the soil sub-step of the queues' sums)";
}

void surfaceroutingclass::InitTracers(int& error, int count, tracer_info_table* table,
                                      StatRegistryEntry* statReg, int statRegSize) {
  error = 0;
  if (flowControl == 0) return;
  teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
  if (error != 0) return;
  CaptureFailure(error, log, moduleName, [&] {
    ReadFlowTimeZones();
    if (tracerCount > 0) {
      if (FreeGridIndex() >= kRegistryFull)
        ThrowFatal(log, 12, "FATAL: no free grid anymore, allowed number of grids is ", kRegistryFull, "!");
      const size_t n = size_t(tracerCount) + 1;
      concQD.assign(n, nullptr);
      concQI.assign(n, nullptr);
      concStor.assign(n, nullptr);
      concStorIndex.assign(n, 0);
      concStorOutput.assign(n, 0);
      concSurface.assign(n, nullptr);
      concSurfaceOld.assign(n, nullptr);
      const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
      for (int k = 1; k <= tracerCount; ++k) {
        // The storage grid every model gets for a tracer is never written here: the surface water's
        // concentration is (silting-up's grid, or without silting-up the grid below under this model's
        // file name). Left with its write code it would be a second output of that file.
        if (const TracerRecord& t = tracers[size_t(k)]; t.storage)
          RegisterGrid(t.storageIndex, t.storageFileName.c_str(), t.storage, nullptr, 1,
                       grids::TracerStorageName(k, moduleName.c_str()), 0, 1, nrows);
        concQD[size_t(k)] = registry[FindGrid(grids::TracerRunoffName(grids::kConcDirectflow, k))].grid;
        concQI[size_t(k)] = registry[FindGrid(grids::TracerRunoffName(grids::kConcInterflow, k))].grid;
        const FormedGridName name = grids::TracerStorageName(k, grids::section::kSiltingUp);
        if (int i = LookupGrid(name, false)) {
          concStor[size_t(k)] = registry[i].grid;
          concStorOutput[size_t(k)] = i;
        } else {
          // Without silting-up this model keeps the surface water's concentration itself, and so also
          // its radioactive decay between soil sub-steps.
          concStor[size_t(k)] = NewGrid(0.0, nodata);
          // It is written under the file of the model's tracer storage, which a warm start has read into
          // that storage: the water a run left on the surface goes on with its concentration.
          if (const TracerRecord& t = tracers[size_t(k)]; stateFileReadMode == 1 && t.storage)
            for (long r = first; r <= last; ++r)
              for (long c = 1; c <= ncols; ++c)
                if (concStor[size_t(k)][r][c] != nodata) concStor[size_t(k)][r][c] = t.storage[r][c];
          const int index = FreeGridIndex();
          if (index >= kRegistryFull) {
            FreeMatrix(concStor[size_t(k)], first, last, 1, ncols);
            concStor[size_t(k)] = nullptr;
            ThrowFatal(log, 12, "FATAL: no free grid anymore, allowed number of grids is ", kRegistryFull, "!");
          }
          RegisterGrid(index, tracers[size_t(k)].storageFileName.c_str(), concStor[size_t(k)], nullptr, 1,
                       name, tracerTable[k].gridcode, first, last);
          concStorIndex[size_t(k)] = concStorOutput[size_t(k)] = index;
          tracerDecay = true;
        }
        concSurface[size_t(k)] = NewGrid(0.0, nodata);
        concSurfaceOld[size_t(k)] = NewGrid(0.0, nodata);
      }
    }
    auto make = [&](SubbasinFlowArray& a) {
      a = new double*[size_t(tracerCount) + 1];
      for (int r = 0; r <= tracerCount; ++r) a[r] = new double[size_t(zoneCount) + 1]();
    };
    make(qg);
    make(qdOut);
    make(qiOut);
    if (!qdIn) {
      make(qdIn);
      ownsQdIn_ = true;
    }
    if (!qiIn) {
      make(qiIn);
      ownsQiIn_ = true;
    }
  });
}

void surfaceroutingclass::ReadFlowTimeZones() {
  *log << "looking for longest flow travel time" << "[end-entry]";
  const int n = zoneCount;
  maxzeit.assign(size_t(n) + 1, flowTimes ? 0.0 : 1.0);
  if (flowTimes) {
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
        if (Valid(r, c)) {
          const size_t i = size_t(ZoneIndex(r, c));
          // A cell of no travel time (0, or nodata) counts with zone 1 below: its subbasin has that zone.
          if (i > 0) maxzeit[i] = std::max(maxzeit[i], std::max(1.0, flowTimes[r][c]));
        }
  }
  zoneQD.Allocate(size_t(tracerCount) + 1, maxzeit);
  zoneQI.Allocate(size_t(tracerCount) + 1, maxzeit);
  zoneWeight.assign(size_t(n) + 1, {});
  for (int i = 1; i <= n; ++i) zoneWeight[size_t(i)].assign(size_t(std::max(0, int(maxzeit[size_t(i)]))) + 1, 0.0);
  transit.assign(size_t(n) + 1, 0.0);
  // The weights every soil sub-step adds to a zone's sums (AccumulateFlowTimes).
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      size_t i = 0, z = 0;
      if (FlowTimeZoneOf(r, c, i, z) && z < zoneWeight[i].size())
        zoneWeight[i][z] += relCellArea ? relCellArea[r][c] : 1.0;
    }
  const FlowTimeTexts texts = ModelLogFlowTimeTexts(
      "Flow time distribution:\n", "flow time distribution will not be calculated (no flow time grid provided)\n",
      flowTimes ? registry[LookupGrid(grids::kFlowTimes, false)].fileName : std::string());
  if (flowTimes) {
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      *log << ".";
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
        if (!Valid(r, c)) continue;
        const size_t i = size_t(ZoneIndex(r, c));
        if (i == 0) continue;  // a zone value without a subbasin has no runoff concentration
        // Zone 0 (no travel time) or below names no record that ever drains; such cells count with zone 1.
        const int z = std::max(1, int(flowTimes[r][c]));
        const double w = relCellArea ? relCellArea[r][c] : 1.0;
        zoneQD.Count(i, size_t(z), w);
        zoneQI.Count(i, size_t(z), w);
      }
    }
    *log << "[end-entry]";
    ShareZones(log, texts, zoneTable, zoneQD, {&zoneQI}, true, processNumber == 0);
  } else {
    ShareWithoutZones(log, texts, {&zoneQD, &zoneQI}, processNumber == 0);
  }
  // The zone at the outlet starts with the weights of the whole subbasin, as if earlier runoff had been 0.
  // Every soil sub-step adds the weights of its cells to a zone, so earlier steps would have left them
  // there once per soil sub-step: with fewer, the first steps would hand on more water than came in.
  const double S = std::max(1, substeps);
  for (FlowTimeQueue* z : {&zoneQD, &zoneQI}) {
    z->SumTowardsTheLast();
    for (int i = 1; i <= n; ++i) {
      FlowTimeQueue::Zones& rec = (*z)[0][size_t(i)];
      for (size_t m = 1; m < rec.size(); ++m) rec[m].RelCellSum *= S;
    }
  }
}

void surfaceroutingclass::BeginStep(long h, long d, long m, long y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  if (flowControl == 0) return;
  firstSoilSubstep = true;
  for (Table* t : {&qdTable, &qiTable, &qbTable, &qgTable, &storageTable, &transitTable})
    if (t->table) t->table->ResetStep();
  for (size_t i = 1; i < tracers.size(); ++i)
    if (tracers[i].statistics) tracers[i].statistics->ResetStep();
  // Every zone moves one step closer to the outlet.
  zoneQD.Advance();
  zoneQI.Advance();
}

bool surfaceroutingclass::FlowTimeZoneOf(long r, long c, size_t& subbasin, size_t& zone) const {
  if (!Valid(r, c)) return false;
  subbasin = size_t(ZoneIndex(r, c));
  zone = size_t(std::max(1, flowTimes ? int(flowTimes[r][c]) : 1));
  return subbasin != 0;
}

// Each subbasin's records grow over its own cells in grid order, whichever thread takes the subbasin.
void surfaceroutingclass::AccumulateFlowTimes() {
  if (zoneQD.empty()) return;
  const double S = substeps;
  ListZoneRuns();
#pragma omp parallel for schedule(dynamic, 1) num_threads(zoneRuns.Team())
  for (int subbasin = 1; subbasin <= zoneCount; ++subbasin)
    for (const ZoneRuns::Run& run : zoneRuns.Of(subbasin))
      for (long c = run.first; c <= run.last; ++c) {
        // The runs hold the valid cells of this subbasin: FlowTimeZoneOf's zone without its cell checks.
        const long r = run.row;
        const size_t i = size_t(subbasin), z = size_t(std::max(1, flowTimes ? int(flowTimes[r][c]) : 1));
        if (z >= zoneQD[0][i].size()) continue;
        const double w = relCellArea ? relCellArea[r][c] : 1.0;
        FlowTimeZoneRecord& d = zoneQD[0][i][z];
        FlowTimeZoneRecord& q = zoneQI[0][i][z];
        // Both flows are mm of this soil sub-step while the area sums grow by w every sub-step: times S the
        // zone's ratio is the runoff of the whole model step.
        if (IsRiver(r, c)) d.sx += w * directflow[r][c] * S;
        d.n += 1;
        d.RelCellSum += w;
        q.sx += w * interflow[r][c] * S;
        q.n += 1;
        q.RelCellSum += w;
        const double qD = directflow[r][c], qI = interflow[r][c];
        for (int k = 1; k < int(concQD.size()); ++k) {
          const bool F = tracerTable[k].evaporating != 0;
          FlowTimeZoneRecord& td = zoneQD[size_t(k)][i][z];
          FlowTimeZoneRecord& ti = zoneQI[size_t(k)][i][z];
          // Tracer sums are weighted by the flow itself, which already grows with every sub-step.
          if (IsRiver(r, c)) td.sx += w * concQD[size_t(k)][r][c] * (F ? qD : 1.0);
          td.n += qD;
          td.RelCellSum += w * qD;
          ti.sx += w * concQI[size_t(k)][r][c] * (F ? qI : 1.0);
          ti.n += qI;
          ti.RelCellSum += w * qI;
        }
      }
}

void surfaceroutingclass::EndStep(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  hour = h;
  day = d;
  month = m;
  year = y;
  AddStorageToStatistics();
  // With silting-up the water left at the end of the step is what silting-up offers the soil at the next.
  if (siltingUpPresent) NoteOfferedWater();
  if (processNumber == 0 && qg) {
    for (int i = 1; i <= zoneCount; ++i) {
      const FlowTimeZoneRecord& zd = zoneQD[0][size_t(i)][1];
      const FlowTimeZoneRecord& zi = zoneQI[0][size_t(i)][1];
      qdIn[0][i] = zd.RelCellSum > 0 ? zd.sx / zd.RelCellSum : 0;
      qiIn[0][i] = zi.RelCellSum > 0 ? zi.sx / zi.RelCellSum : 0;
      // Linear storages with the subbasin's storage constants (minutes).
      const double a = kelsqd && kelsqd[i] > 0 ? std::exp(-timeStep / kelsqd[i]) : 0;
      const double b = kelsqi && kelsqi[i] > 0 ? std::exp(-timeStep / kelsqi[i]) : 0;
      const double oldD = qdOut[0][i], oldI = qiOut[0][i];
      qdOut[0][i] = qdIn[0][i] * (1 - a) + a * oldD;
      qiOut[0][i] = qiIn[0][i] * (1 - b) + b * oldI;
      transit[size_t(i)] = WaterInTransit(i, a, b);
      for (int k = 1; k <= tracerCount; ++k) {
        // Tracers mix in the same storages: mass in plus mass kept over the water that leaves.
        const FlowTimeZoneRecord& td = zoneQD[size_t(k)][size_t(i)][1];
        const FlowTimeZoneRecord& ti = zoneQI[size_t(k)][size_t(i)][1];
        qdIn[k][i] = td.RelCellSum > 0 ? td.sx / td.RelCellSum : 0;
        qiIn[k][i] = ti.RelCellSum > 0 ? ti.sx / ti.RelCellSum : 0;
        qdOut[k][i] = qdOut[0][i] > 0 ? (qdIn[0][i] * qdIn[k][i] * (1 - a) + oldD * qdOut[k][i] * a) / qdOut[0][i] : 0;
        qiOut[k][i] = qiOut[0][i] > 0 ? (qiIn[0][i] * qiIn[k][i] * (1 - b) + oldI * qiOut[k][i] * b) / qiOut[0][i] : 0;
      }
      const double base = qbb ? qbb[0][i] : 0;
      // The glacier runoff passed the glaciers' own storages: it joins at the outlet, in its step.
      const double glacier = GlacierRunoff(0, i);
      qg[0][i] = qdOut[0][i] + qiOut[0][i] + base + glacier;
      const double w = zoneTable[i].relArea;
      // Row 0 lies outside the weight grid, so each subbasin counts with its relative area alone.
      auto add = [&](Table& t, double v) {
        if (t.table) t.table->Add(0, 0, i, v, w);
      };
      add(qdTable, qdOut[0][i]);
      add(qiTable, qiOut[0][i]);
      add(qbTable, base);
      add(qgTable, qg[0][i]);
      add(transitTable, transit[size_t(i)]);
    }
    for (Table* t : {&qdTable, &qiTable, &qgTable, &qbTable, &storageTable, &transitTable})
      if (t->table) t->table->WriteStep(y, m, d, h);
    // The glacier runoff brings its own concentrations: each water carries its tracer into the mix.
    for (int k = 1; k <= tracerCount; ++k) {
      TracerRecord& tr = tracers[size_t(k)];
      for (int i = 1; i <= zoneCount; ++i) {
        const double base = qbb ? qbb[0][i] : 0, cBase = qbb ? qbb[k][i] : 0;
        const double s = base + qiOut[0][i] + qdOut[0][i];
        const double glacier = GlacierRunoff(0, i);
        if (glacier > 0) {
          const double formed = base * cBase + qiOut[0][i] * qiOut[k][i] + qdOut[0][i] * qdOut[k][i];
          qg[k][i] = (formed + glacier * GlacierRunoff(k, i)) / (s + glacier);
        } else {
          qg[k][i] = s > 0 ? (base * cBase + qiOut[0][i] * qiOut[k][i] + qdOut[0][i] * qdOut[k][i]) / s : 0;
        }
        // By the water handed to routing (over the subbasin's share of the basin): the basin's column is the
        // concentration of all of it; a subbasin without runoff shows 0.
        if (tr.statistics) tr.statistics->Add(0, 0, i, qg[k][i], std::max(0.0, s + glacier) * zoneTable[i].relArea);
      }
      if (tr.statistics) tr.statistics->WriteStep(y, m, d, h);
    }
  }
  // The storage grid, silting-up's too, holds the concentration of the water left on the surface only once
  // this model's last soil sub-step has run: it is written here, for a warm start to go on from it.
  for (size_t k = 1; k < concStorOutput.size(); ++k)
    if (concStorOutput[k] != 0) AggregateGrid(concStorOutput[k], 0, false);
  for (size_t k = 0; k < ownedIndex.size(); ++k) {
    const int i = ownedIndex[k];
    if (registry[i].stack == velocity || registry[i].stack == fluxes) WriteRegisteredStack(i);
  }
}

// The water of subbasin i that has reached the runoff concentration and not yet left it, in mm over the
// subbasin, once zone 1 has been drained: a zone m > 1 holds the sums sx of runoff on its way, and
// reaches the outlet as sx over its area sum then, which by that time has grown by what the cells of the
// zones 1..m-1 add in each soil sub-step; a linear storage with outflow Q and recession factor a per step
// holds a / (1 - a) Q, which changes by exactly its inflow minus its outflow from step to step.
double surfaceroutingclass::WaterInTransit(int i, double a, double b) const {
  const std::vector<double>& weight = zoneWeight[size_t(i)];
  double water = QueueWaterInTransit(zoneQI[0][size_t(i)], weight, substeps,
                                     QueueWaterInTransit(zoneQD[0][size_t(i)], weight, substeps));
  if (a < 1) water += a / (1 - a) * qdOut[0][i];
  if (b < 1) water += b / (1 - b) * qiOut[0][i];
  return water;
}

// ---------------------------------------------------------------- state file

void surfaceroutingclass::WriteStorageFile(bool append) {
  if (flowControl == 0 || stateFileName.empty() || zoneQD.empty()) return;
  std::string path = stateFileName;
  PrefixPath(outputDirectory.c_str(), path);
  // Every number as the shortest text that reads back to the same bits: a run continued from the file
  // goes on exactly as an uninterrupted one ("%lg" kept six digits of the queues and storages).
  std::string text = FormatText("[%s]\n%d (number of subasins)\n%d (number of tracers)\n", kSection, zoneCount,
                                tracerCount);
  auto numbers = [&](std::initializer_list<double> values, const char* label) {
    for (double v : values) {
      AppendExact(text, v);
      text += ' ';
    }
    text += label;
  };
  for (int r = 0; r <= tracerCount; ++r) {
    text += FormatText("%d (0=runoff, 1...9 = tracers)\n", r);
    for (int i = 1; i <= zoneCount; ++i) {
      const int M = int(maxzeit[size_t(i)]);
      text += FormatText("%d %d (zone %d and maxzeit)\n", i, M, i);
      for (int m = 1; m <= M; ++m) {
        AppendFlowTimeZone(text, zoneQD[size_t(r)][size_t(i)][size_t(m)], "(zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)\n");
        AppendFlowTimeZone(text, zoneQI[size_t(r)][size_t(i)][size_t(m)], "(zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n");
      }
      numbers({qdOut[r][i]}, FormatText("(QDd[%d][%d])\n", r, i).c_str());
      numbers({qiOut[r][i]}, FormatText("(QIi[%d][%d])\n", r, i).c_str());
    }
  }
  numbers({SoilSubstepSeconds()}, kSubstepLabel);
  text += "\n\n";
  WriteStateBlock(path, append, text);
}

void surfaceroutingclass::StorageMismatchError(const char* label, double expected, double stored) {
  StoredValueMismatch(log, "", label, expected, stored);
}

void surfaceroutingclass::CheckStorageValue(double expected, const char* label) {
  double stored = 0;
  const RealScan r = stateFile_ ? ScanReal(stateFile_, stored) : RealScan::Missing;
  if (r == RealScan::Missing) StorageMismatchError(label, expected, stored);
  if (r == RealScan::NotFinite) StoredValueOutOfRange(log, "", label, stored, kAnyFinite, stateFileName);
  if (!StoredValueMatches(stored, expected)) StorageMismatchError(label, expected, stored);
}

void surfaceroutingclass::ReadStorageFile(const char* name, int32_t mode) {
  if (flowControl == 0 || !name || !*name) return;
  stateFileName = name;
  if (mode == 0 || mode == 2 || mode == 4) return;
  std::string path = name;
  PrefixPath(inputDirectory.c_str(), path);
  const char* continuation =
      ". This means that the actual model run will not initialize the flow travel time zones for direct runoff and "
      "interflow, as it was before version 9.08.06.";
  ClaimInputFile(path, "the state file a warm start reads");
  FILE* f = OpenInputFile(path.c_str(), "r");
  if (!f) {
    *log << "WARNING: error opening storage content file " << path << " (" << OpenFailure() << ")" << continuation
         << "[end-entry]";
    return;
  }
  char line[kMaxLine + 1];
  bool found = false;
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, kSection)) {
      found = true;
      break;
    }
  if (!found) {
    std::fclose(f);
    *log << "WARNING: error locking for the section [" << kSection << "] in " << path << continuation
         << "[end-entry]";
    return;
  }
  stateFile_ = f;
  auto skipLine = [&] {
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
    }
  };
  auto readInt = [&](int expected, const char* label) {
    int v = 0;
    const int got = ScanInteger(f, v) == IntegerScan::Read ? 1 : 0;
    if (got != 1 || v != expected) {
      std::fclose(f);
      stateFile_ = nullptr;
      StorageMismatchError(label, expected, got == 1 ? v : 0);
    }
  };
  auto readReals = [&](std::initializer_list<double*> targets, const char* label) {
    int got = 0;
    try {
      got = ReadStoredValues(f, targets, log, "", label, path);
    } catch (int) {
      std::fclose(f);
      stateFile_ = nullptr;
      throw;
    }
    if (got != int(targets.size())) {
      std::fclose(f);
      stateFile_ = nullptr;
      StorageMismatchError(label, double(targets.size()), got);
    }
    skipLine();
  };
  auto readRecord = [&](FlowTimeZoneRecord& rec, const char* label) {
    int got = 0;
    try {
      got = ReadFlowTimeZone(f, rec, log, label, path);
    } catch (int) {
      std::fclose(f);
      stateFile_ = nullptr;
      throw;
    }
    if (got != 5) {
      std::fclose(f);
      stateFile_ = nullptr;
      StorageMismatchError(label, 5, got);
    }
  };
  // The outflows of the two storages: water (mm per step) in row 0, concentrations in the tracer rows.
  auto readOutflow = [&](double& v, const char* label, int row) {
    readReals({&v}, label);
    const ValueRange& range = row == 0 ? kStepOutflow : kStoredAmount;
    if (range.Contains(v)) return;
    std::fclose(f);
    stateFile_ = nullptr;
    StoredValueOutOfRange(log, "", label, v, range, path);
  };
  readInt(zoneCount, "number of subbasins");
  skipLine();
  readInt(tracerCount, "number of tracers");
  skipLine();
  for (int r = 0; r <= tracerCount; ++r) {
    readInt(r, "actual tracers(0=runoff)");
    skipLine();
    for (int i = 1; i <= zoneCount; ++i) {
      readInt(i, "actual zone");
      readInt(int(maxzeit[size_t(i)]), "maxzeit of actual subbasin");
      skipLine();
      for (int m = 1; m <= int(maxzeit[size_t(i)]); ++m) {
        readRecord(zoneQD[size_t(r)][size_t(i)][size_t(m)], "number of fields for zonal statistics QD");
        readRecord(zoneQI[size_t(r)][size_t(i)][size_t(m)], "number of fields for zonal statistics QI");
      }
      readOutflow(qdOut[r][i], "QDd", r);
      readOutflow(qiOut[r][i], "QIi", r);
    }
  }
  double writtenFor = 0;
  try {
    if (ReadOptionalStoredLine(f, log, "", "soil sub-step", kSubstepLabel, path, kAnyFinite, writtenFor))
      RequireWritableSubstep(writtenFor, kSection, path);
  } catch (int) {
    std::fclose(f);
    stateFile_ = nullptr;
    throw;
  }
  std::fclose(f);
  stateFile_ = nullptr;
  if (writtenFor > 0 && !StoredValueMatches(writtenFor, SoilSubstepSeconds())) {
    const double scale = writtenFor / SoilSubstepSeconds();  // the ratio of the sub-steps a step, now to then
    for (auto* queue : {&zoneQD, &zoneQI})
      for (std::vector<FlowTimeZoneRecord>& zones : (*queue)[0])
        for (FlowTimeZoneRecord& e : zones) {
          e.n *= scale;
          e.sx *= scale;
          e.RelCellSum *= scale;
        }
  }
}
