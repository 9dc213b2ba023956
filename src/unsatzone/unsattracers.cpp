// The tracers of the soil columns: their storages (a stack of the layers per cell, level 0 the surface
// store), input and runoff concentration grids, statistics tables and control-point files set up once; the
// tracer of every cell's runoff added to the travel-time queues and the baseflow sums of its subbasin; and
// at the end of a step the tracer concentrations of the runoff components of every subbasin.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/textformat.h"
#include "unsatzone/unsatzon.h"
#include "framework/runfiles.h"

// ---------------------------------------------------------------- set-up

void unsatzonmodellklasse::SetUpColumnTracers() {
  const int T = tracerCount, N = maxLayers;
  columnTracers.clear();
  columnTracers.resize(size_t(T) + 1);
  columnTracerInfo.assign(size_t(T), TracerInfo{});
  const double S = std::max(1, int(substeps));
  char name[kMaxLine + 1];
  for (int t = 1; t <= T; ++t) {
    TracerInfo& info = tracerTable[t];
    ColumnTracer& ct = columnTracers[size_t(t)];
    // The decay of a soil sub-step (half-life in days, the step in minutes).
    if (info.radioactive == 1) info.decayFactor = std::exp(-(timeStep / S) / 60 / 24 / (1.442695041111 * info.half_time));
    columnTracerInfo[size_t(t) - 1] = info;

    ct.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
    for (int z = 0; z <= zoneCount; ++z) {
      ct.zones[size_t(z)].code = zoneTable[z].code;
      ct.zones[size_t(z)].relArea = zoneTable[z].relArea;
    }
    ct.baseflowSums = ct.zones;
    CopyName(log, ct.statisticsPath.data(), ct.statisticsPath.size(),
             FormatText("%s%.3s%.5s.%s", info.path.c_str(), info.name.c_str(), moduleName.c_str(),
                        info.statext.c_str()),
             "the statistics table of tracer " + info.name);
    int result = 0;
    ct.table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                                ct.zones.data(), zoneCount, info.statcode, 99,
                                                ct.statisticsPath.data(), outputDirectory.c_str(), outputListCount,
                                                outputListCodes);
    if (result != 0) throw result;
    std::snprintf(name, sizeof name, "tracer concentration for tracer %d (%s) ", t, info.name.c_str());
    ct.table->WriteHeader(name, moduleName.c_str(), statRegistry, statRegistrySize);
    // The soil water's own concentration beside it: the runoff's table holds what leaves the columns.
    ct.soilZones = ct.zones;
    CopyName(log, ct.soilStatisticsPath.data(), ct.soilStatisticsPath.size(),
             FormatText("%s%.3ssoilw.%s", info.path.c_str(), info.name.c_str(), info.statext.c_str()),
             "the soil-water table of tracer " + info.name);
    ct.soilTable = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, nullptr, nrows, ncols,
                                                    ct.soilZones.data(), zoneCount, info.statcode, 99,
                                                    ct.soilStatisticsPath.data(), outputDirectory.c_str(),
                                                    outputListCount, outputListCodes);
    if (result != 0) throw result;
    char soilName[kMaxLine + 1];
    std::snprintf(soilName, sizeof soilName, "tracer concentration in the soil water for tracer %d (%s) ", t,
                  info.name.c_str());
    ct.soilTable->WriteHeader(soilName, moduleName.c_str(), statRegistry, statRegistrySize);

    ct.input = registry[FindWaterInputTracer(grids::WaterTaker::kSoil, interceptionFirst, t)].grid;

    if (controlPointActive) {
      ControlPointBuffer& b = ct.point;
      b.valueCount = N + 1;
      b.capacity = std::max<int64_t>(1, int64_t(output::BufferBytes()) / (int64_t(b.valueCount) * 8 + 32));
      b.dates.assign(size_t(b.capacity) * 4, 0);
      b.steps.assign(size_t(b.capacity), 0);
      b.values.assign(size_t(b.capacity) * size_t(b.valueCount), 0.0);
      ct.pointFile = FormatText("%s%.3s%.5s.%s", info.path.c_str(), info.name.c_str(), "point", info.statext.c_str());
      PrefixPath(outputDirectory.c_str(), ct.pointFile);
      FILE* f = OpenOutputFile(ct.pointFile, "wt", "the control-point file of tracer " + info.name);
      if (!f) ThrowFatal(log, kCannotWriteCode, "FATAL: error opening tracer concentration file ", ct.pointFile, " (", OpenFailure(), ")");
      std::fprintf(f, "YY\tMM\tDD\tHH\t%s[%d][%d]", name, controlRow, controlColumn);
      for (int l = 1; l <= N; ++l) std::fprintf(f, "[%d]\t", l);
      std::fprintf(f, "\n");
      if (std::ferror(f) != 0 || std::fclose(f) != 0) WriteError(ct.pointFile, std::strerror(errno));
    }

    if (FreeGridIndex() >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: no free grid left. please contact the author to set the number of grids to a larger value ",
                 kRegistryFull);
    const std::string file =
        FormatText("%s%.3s%.5s.%s", info.path.c_str(), info.name.c_str(), moduleName.c_str(), info.gridext.c_str());
    const bool evaporating = info.evaporating != 0;
    if (readStorageMode == 1) {
      // A warm start goes on from the storages the earlier run wrote.
      double*** s = nullptr;
      const int32_t levels = ReadStack(file, &s, true);
      if (levels != N) {
        if (s) FreeMatrix3D(s, 1, nrows);
        ThrowFatal(log, 13, "FATAL: wrong number of levels in stack ", file, " (there are ", levels,
                   " levels, it must be ", N);
      }
      try {
        // An amount (or the concentration of an evaporating tracer) below 0 was written by no run.
        CheckStateValues(file, nullptr, s, N, kStoredAmount, false,
                         "the stored tracer " + std::to_string(t) + " (" + info.name + ") of the soil columns");
      } catch (...) {
        FreeMatrix3D(s, 1, nrows);
        throw;
      }
      ct.storage = s;
    } else {
      ct.storage = NewStack(N, 0.0, nodata);
      for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
        for (long c = 1; c <= ncols; ++c) {
          if (!IsActive(r, c)) continue;
          double* v = ct.storage[r][c];
          const SoilTableEntry& soil = SoilOf(r, c);
          // The soil's concentration above the groundwater layer, the groundwater's from it down.
          const int g = int(groundwaterLevel[r][c]);
          for (int l = 1; l <= N; ++l) {
            const double conc = l < g ? info.soilini : info.gwini;
            v[l] = evaporating ? conc : 1000 * theta[r][c][l] * soil.thickness[size_t(l)] * conc;
          }
        }
    }
    ct.concentration = NewGrid(0.0, nodata);
    Register(ct.concentration, ct.storage, N, file, grids::TracerStorageName(t, moduleName.c_str()),
             info.gridcode);

    // The silting-up water offered to the soil is the water the surface holds, at the storage's
    // concentration; as direct runoff it leaves at silting-up's flux concentration. Without silting-up
    // surface routing creates the storage grid after this set-up: BeginStep binds it then.
    ct.silting = BindIfPresent(siltingUpIsStorage ? grids::TracerStorageName(t, grids::section::kSiltingUp)
                                                  : grids::TracerFluxName(t, grids::section::kSiltingUp));
    const FormedGridName directflowName = grids::TracerRunoffName(grids::kConcDirectflow, t);
    ct.directflow = NewGrid(0.0, nodata);
    Register(ct.directflow, nullptr, 1, directflowName.str(), directflowName, 0);
    const FormedGridName interflowName = grids::TracerRunoffName(grids::kConcInterflow, t);
    ct.interflow = NewGrid(0.0, nodata);
    Register(ct.interflow, nullptr, 1, interflowName.str(), interflowName, 0);
    // Not registered: the statistics read it after the loop.
    ct.baseflow = NewGrid(0.0, nodata);
    slots.push_back(Slot{ct.baseflow, nullptr, 0, true});
  }
}

// The tracer concentration of layer l of a cell (a content-form value divided by the layer's water).
static double LayerConcentration(const TracerInfo& info, double value, double theta, double thickness) {
  if (info.evaporating != 0) return value;
  const double water = theta * 1000 * thickness;
  return water > 0 ? value / water : 0.0;
}

void unsatzonmodellklasse::InitialTracerConcentrations() {
  const int T = tracerCount;
  for (int t = 1; t <= T; ++t) {
    const TracerInfo& info = tracerTable[t];
    ColumnTracer& ct = columnTracers[size_t(t)];
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (zoneGrid[r][c] == nodata) continue;
        // A cell without a table in its profile starts at the groundwater's concentration.
        const int g = std::clamp(int(groundwaterLevel[r][c]), 0, maxLayers);
        double conc = info.gwini;
        if (g >= 1) {
          const SoilTableEntry& soil = SoilOf(r, c);
          conc = LayerConcentration(info, ct.storage[r][c][g], theta[r][c][g], soil.thickness[size_t(g)]);
          if (info.max_conc > 0 && conc > info.max_conc) conc = info.max_conc;
        }
        ct.concentration[r][c] = conc;
      }
  }
}

void unsatzonmodellklasse::AddInitialTracerBaseflow(int j, double w, double q, long r, long c) {
  for (int t = 1; t <= tracerCount; ++t) {
    ZoneRecord& z = columnTracers[size_t(t)].baseflowSums[size_t(j)];
    z.cellCount += w * q * columnTracers[size_t(t)].concentration[r][c];
    z.areaSum += q;
    z.areaSum2 += w * q;
  }
}

void unsatzonmodellklasse::ReleaseTracers() {
  if (!flowControl) return;
  if (initFlag != 0) FlushTracerPoints();
  for (ColumnTracer& t : columnTracers)
    for (std::unique_ptr<zonalstatistic>* table : {&t.table, &t.soilTable})
      if (*table) {
        (*table)->Release();
        table->reset();
      }
}

// ---------------------------------------------------------------- the sums of a soil sub-step

void unsatzonmodellklasse::AddTracersOfCell(long r, long c, int o, int z, double u, double w, double direct) {
  const double S = substeps;
  const double qd = directflow[r][c], qi = interflow[r][c];
  // The water that leaves with the baseflow: into the rivers with the groundwater model, else the column's.
  const double qb = std::max(0.0, groundwaterActive ? riverExfiltration[r][c] : baseflowGiven[r][c]);
  for (int t = 1; t <= tracerCount; ++t) {
    const ColumnTracer& ct = columnTracers[size_t(t)];
    const bool evaporating = columnTracerInfo[size_t(t) - 1].evaporating != 0;
    // A tracer (concentration times mm) with its water: a concentration weighs with its water, an amount
    // is that already.
    auto add = [&](FlowTimeZoneRecord& e, double tracer, double water) {
      e.n += water * u;
      e.sx += w * tracer * u * S;
      e.RelCellSum += w * water * u * S;
    };
    double formed = evaporating ? ct.directflow[r][c] * qd : ct.directflow[r][c];
    if (!offeredTracer.empty()) formed -= offeredTracer[size_t(t)][r][c];
    add(zoneFZT_QD[size_t(t)][size_t(o)][size_t(z)], formed, direct);
    add(zoneFZT_QI[size_t(t)][size_t(o)][size_t(z)], evaporating ? ct.interflow[r][c] * qi : ct.interflow[r][c], qi);
    ZoneRecord& b = columnTracers[size_t(t)].baseflowSums[size_t(o)];
    const double v = ct.baseflow[r][c];
    b.cellCount += w * (evaporating ? v * qb : v) * u;
    b.areaSum += qb * u;
    b.areaSum2 += w * qb * u;
  }
}

// ---------------------------------------------------------------- end of a step

// The concentration grid of a tracer holds, between steps, the concentration of the top soil layer of every
// active cell: irrigation pumps groundwater of that concentration in the next step.
void unsatzonmodellklasse::TopLayerConcentrations(int t) {
  const TracerInfo& info = columnTracerInfo[size_t(t) - 1];
  ColumnTracer& ct = columnTracers[size_t(t)];
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      const double v = ct.storage[r][c][1], w = theta[r][c][1];
      const double d = SoilOf(r, c).thickness[1];
      ct.concentration[r][c] = info.evaporating != 0 ? v : (w > kDryLayerTheta ? v / (w * 1000 * d) : nodata);
    }
}

void unsatzonmodellklasse::HoldRunoffTracerSized() {
  if (heldRunoffTracer.size() != size_t(tracerCount) + 1)
    heldRunoffTracer.assign(size_t(tracerCount) + 1, std::vector<double>(size_t(zoneCount) + 1, 0.0));
}

void unsatzonmodellklasse::ConcentrateTracers() {
  const int T = tracerCount, n = zoneCount;
  HoldRunoffTracerSized();
  for (int t = 1; t <= T; ++t) {
    ColumnTracer& ct = columnTracers[size_t(t)];
    TopLayerConcentrations(t);
    if (const int i = OwnedIndex(ct.storage)) WriteRegisteredStack(i);
    for (int j = 1; j <= n; ++j) {
      ZoneRecord& b = ct.baseflowSums[size_t(j)];
      QBb[t][j] = b.areaSum2 > 0 ? b.cellCount / b.areaSum2 : 0.0;
      // Each component weighs with its water; with overland flow the direct runoff of a step is net of the
      // water overland flow offered the soil again, with its tracer, and may be negative: the total runoff's
      // tracer is what left the soil net, like its water.
      const double qb = std::max(0.0, QBb[0][j]), qi = std::max(0.0, QIi[0][j]), qd = QDd[0][j];
      const double Q = qb + qi + qd;
      const double G = size_t(j) < glacierZones.size() && glacierZones[size_t(j)].hasGlacier
                           ? std::max(0.0, glacierZones[size_t(j)].runoff)
                           : 0.0;
      // The glacier runoff joined the soil's in Qg with the concentrations the snow model placed there: the
      // water routing takes carries the tracer of both, each with its own water.
      double& held = heldRunoffTracer[size_t(t)][size_t(j)];
      const double tracer = qb * QBb[t][j] + qi * QIi[t][j] + qd * QDd[t][j] + (G > 0 ? G * Qg[t][j] : 0.0) + held;
      const double water = Q + G;
      // A subbasin without runoff, or whose net runoff is the round-off of the water it is the net of, has no
      // concentration: its tracer (and what waited before) waits for the next step with runoff to carry it,
      // which routing takes and the table books with that step's water. Routing takes this step's water,
      // if any, without tracer.
      const bool shown = water > kNetRunoffShare * (qb + qi + std::fabs(qd) + G);
      Qg[t][j] = shown ? tracer / water : 0.0;
      held = shown ? 0.0 : tracer;
      b.cellCount = b.areaSum = b.areaSum2 = 0;
      // The table row shows the concentration of the subbasin's runoff and that of the basin's, each by its
      // water; a subbasin without one shows nodata and has no weight in the basin's.
      ZoneRecord& z = ct.zones[size_t(j)];
      const double weight = shown ? water * z.relArea : 0.0;
      z.areaSum = z.relArea;
      z.areaSum2 = weight;
      z.cellCount = Qg[t][j] * weight;
    }
    if (ct.table) ct.table->WriteStep(long(year), long(month), long(day), long(hour));
    if (ct.soilTable) SoilWaterConcentrations(t);
  }
}

// The tracer of the soil water over that water: the layers above the groundwater table (from the layer that
// holds the table down the water is groundwater's, mixed with it and shown by groundwater's table), each
// subbasin's cells summed along their runs, the subbasins side by side; the unglacierized share of a cell
// counts, as for the soil water's table. A subbasin whose soil holds no water above its tables (a table
// at the surface everywhere) shows nodata.
void unsatzonmodellklasse::SoilWaterConcentrations(int t) {
  const bool evaporating = columnTracerInfo[size_t(t) - 1].evaporating != 0;
  ColumnTracer& ct = columnTracers[size_t(t)];
  if (!subbasinRuns_.Built())
    subbasinRuns_.Build(firstRowOfProcess, lastRowOfProcess, rowExtents, zoneCount,
                        [&](long r, long c) { return IsActive(r, c) ? SubbasinOf(r, c) : -1; });
  const int N = maxLayers;
#pragma omp parallel for schedule(dynamic, 1) num_threads(subbasinRuns_.Team())
  for (int j = 1; j <= zoneCount; ++j) {
    double tracer = 0, water = 0, area = 0;
    for (const ZoneRuns::Run& run : subbasinRuns_.Of(j)) {
      const long r = run.row;
      for (long c = run.first; c <= run.last; ++c) {
        const double u = 1 - GlacierFractionAt(r, c), w = CellAreaWeight(r, c) * u;
        if (!(w > 0)) continue;
        const SoilTableEntry& soil = SoilOf(r, c);
        const double* s = ct.storage[r][c];
        const double* th = theta[r][c];
        double m = 0, q = 0;
        const int g = std::clamp(int(groundwaterLevel[r][c]), 0, N + 1);
        const int last = g >= 1 ? g - 1 : N;
        for (int l = 1; l <= last; ++l) {
          const double mm = th[l] * 1000 * soil.thickness[size_t(l)];
          q += mm;
          m += evaporating ? s[l] * mm : s[l];
        }
        tracer += m * w;
        water += q * w;
        area += w;
      }
    }
    ZoneRecord& z = ct.soilZones[size_t(j)];
    z.cellCount = tracer;
    z.areaSum2 = water;
    z.areaSum = area;
  }
  ct.soilTable->WriteStep(long(year), long(month), long(day), long(hour));
}

// ---------------------------------------------------------------- control point

void unsatzonmodellklasse::AppendTracerPoints() {
  if (!controlPointActive || tracerCount < 1 || !IsActive(controlRow, controlColumn)) return;
  const long r = controlRow, c = controlColumn;
  const SoilTableEntry& soil = SoilOf(r, c);
  for (int t = 1; t <= tracerCount; ++t) {
    ColumnTracer& ct = columnTracers[size_t(t)];
    const bool evaporating = columnTracerInfo[size_t(t) - 1].evaporating != 0;
    if (ct.point.capacity > 0 && ct.point.fill >= ct.point.capacity)
      FlushControlPointBuffer(ct.point, ct.pointFile, 1, 0, true);
    if (double* v = NextRecord(ct.point))
      for (int l = 1; l <= maxLayers; ++l) {
        const double value = ct.storage[r][c][l], w = theta[r][c][l];
        v[l] = evaporating ? value : (w > kDryLayerTheta ? value / (soil.thickness[size_t(l)] * 1000 * w) : nodata);
      }
  }
}

void unsatzonmodellklasse::FlushTracerPoints() {
  if (!controlPointActive) return;
  output::FlushEach each;
  for (size_t t = 1; t < columnTracers.size(); ++t)
    each([&] { FlushControlPointBuffer(columnTracers[t].point, columnTracers[t].pointFile, 1, 0); });
  each.Done();
}
