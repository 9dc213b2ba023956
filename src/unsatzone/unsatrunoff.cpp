// The frame of a step of the unsaturated zone: the travel-time queues of every subbasin, the flow arrays and
// the river exchange set up once (InitTracers), the start of a step (date, progress line, the one-time
// temperature profiles, the queues moving one zone towards the outlet), the sums a soil sub-step adds to
// the queues, statistics and control point, and the end of a step: the runoff concentration through the
// linear storages into the arrays routing, irrigation, groundwater and snow borrow, the statistics rows and
// the grid output.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/parallel.h"
#include "framework/runfiles.h"
#include "unsatzone/gwtable.h"
#include "unsatzone/rootuptake.h"
#include "unsatzone/unsatzon.h"

namespace {

// The flow-time zone of a cell of travel time v (steps) in a queue of Z zones: runoff without a zone of its
// own (no travel time, or one the queue does not reach) goes to zone 1, a longer one to the last zone.
int QueueZoneOfTravelTime(double v, int Z) { return v >= 1 ? (v < Z ? int(v) : Z) : 1; }

}  // namespace

// ---------------------------------------------------------------- set-up after construction

void unsatzonmodellklasse::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry*,
                                       int) {
  error = 0;
  if (!flowControl) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerCount = std::max(count, 0);
    tracerTable = table;
    // The travel times become zones once: a second set-up would take the zones for seconds.
    if (maxzeit.empty()) ReadFlowTimeZones();
    if (tracerCount > 0 && columnTracers.empty()) {
      SetUpColumnTracers();
      InitialTracerConcentrations();
    }
    // Only the tracers read the water a pack's store held: a run without them keeps no grid of it.
    if (tracerCount > 0 && snowSolid) NotePackStoreWater();
    if (groundwaterActive) CreateRiverExchange();
    // The flow arrays lent to routing, irrigation, groundwater, snow and surface routing: row 0 water,
    // rows 1..T tracers, columns 1..n subbasins.
    const long rows = tracerCount, columns = zoneCount;
    for (SubbasinFlowArray* a : {&Qg, &QBb, &QD, &QDd, &QI, &QIi})
      if (!*a) *a = matrix(0, rows, 0, columns, rows);
    baseflowSums.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
    InitialBaseflow();
    BuildOutputOrder();
    if (readStorageMode == 1) {
      ReadStorageFile();
      // A warm start goes on with the concentration grids the last step of the earlier run left: those of
      // the top layers of the stacks it wrote (the set-up values above only made the first runoff).
      for (int t = 1; t <= tracerCount; ++t) TopLayerConcentrations(t);
    }
  });
}

void unsatzonmodellklasse::CreateRiverExchange() {
  if (riverInfiltration) return;
  if (surfaceWaterInteraction != 0) {
    riverDepth = Bind(grids::kRiverDepth);
    riverWidth = Bind(grids::kRiverWidth);
    riverLinks = Bind(grids::kRiverLinks);
    kolmation = Bind(grids::kKolmation);
  }
  CreateStatistic(kStatGWIN, "re-infiltration from rivers [mm per Zone]", 7);
  CreateStatistic(kStatGWEX, "base flow (exfiltration into rivers, only with gw-module active) [mm per Zone]", 7);
  riverInfiltration = NewGrid(0.0, nodata);
  RegisterOwned(riverInfiltration, gridFiles[kGridGWIN], grids::kRiverInfiltration);
  riverExfiltration = NewGrid(0.0, nodata);
  RegisterOwned(riverExfiltration, gridFiles[kGridGWEX], grids::kRiverExfiltration);
  gwStorageCoeff1 = Bind(LayerGridName(grids::kGwStorageCoeff, 1));
  riverExchange.assign(size_t(zoneCount) + 1, RiverExchangeRecord{});
}

// The total runoff before the first end of step is the mean initial baseflow of each subbasin.
void unsatzonmodellklasse::InitialBaseflow() {
  const int n = zoneCount;
  std::vector<double> sum(size_t(n) + 1, 0.0), weight(size_t(n) + 1, 0.0);
  const double stepMs = 1000.0 * timeStep * 60.0;  // turns m/s into mm per model step
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      const int j = SubbasinOf(r, c);
      if (j == 0) continue;
      // The grid holds a rate (m/s), the total runoff mm per step. With the groundwater model the grid keeps
      // what that model or the state grids gave it; without it the cell's recession gives mm per step, which
      // the grid holds as the rate over the step.
      double q;
      if (groundwaterActive) {
        q = baseflow[r][c] * stepMs;
      } else {
        q = BaseflowAtTable(qbRedFactor[size_t(j)], kelsqlat[size_t(j)], groundwaterDistance[r][c]);
        baseflow[r][c] = q / stepMs;
      }
      const double w = CellAreaWeight(r, c);
      sum[size_t(j)] += w * q;
      weight[size_t(j)] += w;
      AddInitialTracerBaseflow(j, w, q, r, c);
    }
  // A subbasin without cells of this process has no mean: its runoff starts at 0.
  for (int j = 1; j <= n; ++j) Qg[0][j] = weight[size_t(j)] > 0 ? sum[size_t(j)] / weight[size_t(j)] : 0.0;
  for (int t = 1; t <= tracerCount; ++t)
    for (int j = 1; j <= n; ++j) {
      ZoneRecord& z = columnTracers[size_t(t)].baseflowSums[size_t(j)];
      Qg[t][j] = z.areaSum2 > 0 ? z.cellCount / z.areaSum2 : 0.0;
      z.cellCount = z.areaSum = z.areaSum2 = 0;
    }
}

// ---------------------------------------------------------------- travel-time zones

void unsatzonmodellklasse::ReadFlowTimeZones() {
  *log << "looking for longest flow travel time" << "[end-entry]";
  const int n = zoneCount;
  const double dt = timeStep;
  const double S = substeps;
  maxzeit.assign(size_t(n) + 1, flowTimes ? 0.0 : 1.0);
  // A cell's travel time in seconds becomes its zone, the number of steps to the outlet. A time of 0 s
  // reaches the outlet within the step, like zone 1; nodata (the only time below 0 the set-up lets
  // through) is none and does not count in the distribution, though the cell's runoff still goes to zone 1
  // at every sub-step.
  auto zoneOf = [](double seconds, double zone) { return seconds >= 0 ? std::max(1.0, zone) : 0.0; };
  std::vector<double> seconds;  // the travel times of this process's active cells, row by row
  if (flowTimes) {
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
        if (!IsActive(r, c)) continue;
        const double v = flowTimes[r][c];
        seconds.push_back(v);
        flowTimes[r][c] = std::ceil(v / 60.0 / dt);
        const int j = SubbasinOf(r, c);
        if (j != 0) maxzeit[size_t(j)] = std::max(maxzeit[size_t(j)], zoneOf(v, flowTimes[r][c]));
      }
  }
  zoneFZT_QD.Allocate(size_t(tracerCount) + 1, maxzeit);
  zoneFZT_QI.Allocate(size_t(tracerCount) + 1, maxzeit);

  const FlowTimeTexts texts = ModelLogFlowTimeTexts(
      "flow time distribution:\n",
      "flow time distribution will not be calculated since no flow time grid was provided\n",
      flowTimes ? registry[LookupGrid(grids::kFlowTimes, false)].fileName : std::string());
  if (flowTimes) {
    size_t k = 0;
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      *log << ".";
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
        if (!IsActive(r, c)) continue;
        const double v = seconds[k++];
        const int j = SubbasinOf(r, c);
        const double z = zoneOf(v, flowTimes[r][c]);
        if (j == 0 || z < 1) continue;
        // Every sub-step of a step adds a cell's weight once, so the weights already on their way to the
        // outlet count as many times: the first steps then give the same mean runoff as the later ones.
        const double w = S * CellAreaWeight(r, c);
        zoneFZT_QD.Count(size_t(j), size_t(z), w);
        zoneFZT_QI.Count(size_t(j), size_t(z), w);
      }
    }
    *log << "[end-entry]";
    // The direct-flow counts start anew; the interflow queue keeps its counts.
    ShareZones(log, texts, subbasins.data(), zoneFZT_QD, {&zoneFZT_QI}, true, processNumber == 0);
  } else {
    ShareWithoutZones(log, texts, {&zoneFZT_QD, &zoneFZT_QI}, processNumber == 0);
  }
  // Element z starts with the weights of the zones z..maxzeit: runoff of 0 already on its way, so the
  // first steps reach the outlet as a mean over the whole subbasin. With overland flow, which concentrates
  // the runoff itself, every cell's runoff goes to zone 1 in the step it forms and nothing is on its way:
  // weights of runoff of 0 would dilute the first steps of the direct-flow and interflow tables, which show
  // the runoff the columns formed.
  for (FlowTimeQueue* q : {&zoneFZT_QD, &zoneFZT_QI}) {
    if (!surfaceRoutingActive) {
      q->SumTowardsTheLast();
      continue;
    }
    for (int j = 1; j <= n; ++j)
      for (FlowTimeZoneRecord& zone : (*q)[0][size_t(j)]) zone.n = zone.RelCellSum = 0;
  }
}

// ---------------------------------------------------------------- begin of a step

void unsatzonmodellklasse::BeginStep(long h, long d, long m, long y) {
  if (!flowControl) return;
  if (!stepLookupsDone) {
    stepLookupsDone = true;
    if (!mpiRegions) mpiRegions = BindIfPresent(grids::kMPIRegions);
    groundwaterHead1 = BindIfPresent(LayerGridName(grids::kGwHead, 1));
    // Overland flow registers its grid after the soil's set-up.
    if (surfaceRoutingActive && !surfaceOffered) {
      surfaceOffered = BindIfPresent(grids::kSurfaceWaterOffered);
      if (surfaceOffered && !siltingUpInputTaken) siltingUpInputTaken = BindIfPresent(grids::kSiltingUpInputTaken);
      if (surfaceOffered) {
        formedDirectflow = NewGrid(0.0, nodata);
        slots.push_back(Slot{formedDirectflow, nullptr, 0, true});
        surfaceConcentration.assign(size_t(tracerCount) + 1, nullptr);
        offeredTracer.assign(size_t(tracerCount) + 1, nullptr);
        for (int t = 1; t <= tracerCount; ++t) {
          surfaceConcentration[size_t(t)] = BindIfPresent(grids::TracerStorageName(t, grids::section::kSiltingUp));
          offeredTracer[size_t(t)] = NewGrid(0.0, nodata);
          slots.push_back(Slot{offeredTracer[size_t(t)], nullptr, 0, true});
        }
      }
    }
    if (siltingUpIsStorage)
      for (int t = 1; t <= tracerCount; ++t)
        if (ColumnTracer& ct = columnTracers[size_t(t)]; !ct.silting)
          ct.silting = BindIfPresent(grids::TracerStorageName(t, grids::section::kSiltingUp));
    // Groundwater sets up its tracers after the soil's.
    if (groundwaterActive)
      for (int t = 1; t <= tracerCount; ++t)
        columnTracers[size_t(t)].groundwater =
            BindIfPresent(grids::TracerStorageName(t, grids::section::kGroundwater, 1));
  }
  hour = h;
  day = d;
  month = m;
  year = y;
  hardestCellOfStep = HardestCell{};
  WriteProgress(moduleName.c_str(), h, d, m, y, methodTag.c_str());
  if (heatTransferSwitch != 0) {
    if (soilTemperaturesPending) {
      InitialiseSoilTemperatures();
      soilTemperaturesPending = false;
    }
    if (layeredSnowSwitch > 0 && snowTemperaturesPending) {
      InitialiseSnowTemperatures();
      snowTemperaturesPending = false;
    }
  }
  // Every zone moves one step closer to the outlet; the farthest zone starts empty.
  zoneFZT_QD.Advance();
  zoneFZT_QI.Advance();
  for (StatisticTable& s : statistics)
    if (s.table) s.table->ResetStep();
  for (ColumnTracer& t : columnTracers) {
    if (t.table) t.table->ResetStep();
    if (t.soilTable) t.soilTable->ResetStep();
    for (ZoneRecord& q : t.baseflowSums) q.areaSum = q.cellCount = q.areaSum2 = 0;
  }
  for (ZoneRecord& q : baseflowSums) q.areaSum = q.cellCount = q.areaSum2 = 0;
  // The glacier runoff of a glacierized subbasin is what the snow model places in Qg during this step;
  // where it places none (its glaciers are gone), the runoff of the step before must not stay and grow.
  if (Qg && Qg[0])
    for (int j = 1; j <= zoneCount && size_t(j) < glacierZones.size(); ++j)
      if (glacierZones[size_t(j)].hasGlacier)
        for (int t = 0; t <= tracerCount; ++t) Qg[t][j] = 0;
  substepOfStep = 0;
}

// A linear profile from the air temperature at the surface to the lower boundary temperature at the bottom
// of the profile, taken at the middle of each layer.
void unsatzonmodellklasse::InitialiseSoilTemperatures() {
  const int N = maxLayers;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) {
      double* T = soilTemperature[r][c];
      if (!IsActive(r, c)) {
        for (int l = 1; l <= N; ++l) T[l] = nodata;
        continue;
      }
      const double* z = geodeticHeads[r][c];
      const double Tb = lowerBoundaryTemperature[r][c];
      const double Ta = temperature[r][c];
      T[0] = Tb;
      for (int l = 1; l <= N; ++l) {
        const double v = (z[0] - (z[l - 1] + z[l]) / 2) / (z[0] - z[N]);
        T[l] = Tb * v + Ta * (1 - v);
      }
    }
}

// A concentration-form tracer's surface store holds the concentration of the pack's water as the last step
// left it; what the snow model adds to the pack in the next step comes at the input's concentration. That
// water is the pack after the snow model's end of the step (its slides and deposition), and at the start of
// a run the pack the run starts with: on a warm start the pack of the state, which the run that wrote it
// left at the end of its last step. (Between the soil sub-steps of a step the columns keep it themselves.)
void unsatzonmodellklasse::NotePackStoreWater() {
  if (!packStoreWater) {
    packStoreWater = NewGrid(0.0, nodata);
    slots.push_back(Slot{packStoreWater, nullptr, 0, true});
  }
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (IsActive(r, c))
        packStoreWater[r][c] = PackWater(SnowLevels{snowSolid[r][c], snowLiquid[r][c], nullptr}, snowLayers);
}

// A linear profile through the snow resting on the soil, from the air temperature at its surface to the
// temperature of the first soil layer at its bottom, never above 0 °C.
void unsatzonmodellklasse::InitialiseSnowTemperatures() {
  const int Ns = snowLayers;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) {
      double* Tsn = snowTemperature[r][c];
      if (!IsActive(r, c)) {
        upperIndexSnow[r][c] = nodata;
        for (int k = 0; k <= Ns; ++k) Tsn[k] = nodata;
        continue;
      }
      const double* w = geodeticHeightSnow[r][c];
      const double* d = snowThickness[r][c];
      const double* S = snowSolid[r][c];
      // The uppermost layer of the unbroken run of layers with solid snow on the soil; Ns + 1: no snow.
      int u = Ns + 1;
      if (Ns > 0 && S[Ns] > 0) {
        u = Ns;
        while (u - 1 >= 1 && S[u - 1] > 0) --u;
      }
      upperIndexSnow[r][c] = u;
      if (u <= Ns) {
        const double Tsoil = soilTemperature[r][c][1];
        const double Ta = temperature[r][c];
        const double top = w[u] + d[u];
        const double D = top - w[Ns];
        for (int k = u; k <= Ns; ++k) {
          const double v = k == u ? d[u] / 2 : top - (w[k] + w[k - 1]) / 2;
          Tsn[k] = std::min(0.0, Tsoil * v / D + Ta * (1 - v / D));
        }
      }
      for (int k = 0; k < std::min(u, Ns + 1); ++k) Tsn[k] = nodata;
    }
}

// ---------------------------------------------------------------- sums of a soil sub-step

void unsatzonmodellklasse::AddSubstepToStatistics() {
  if (!flowControl || zoneFZT_QD.empty()) return;
  const double S = substeps;
  // The tables a cell adds a grid value to, with the factor that makes it an amount of the step.
  struct Feed {
    zonalstatistic* table;
    double** grid;
    double factor;
  };
  std::array<Feed, kStatCount> feeds{};
  int feedCount = 0;
  auto feed = [&](Statistic s, double** grid, double factor) {
    if (statistics[s].table && grid) feeds[size_t(feedCount++)] = Feed{statistics[s].table.get(), grid, factor};
  };
  // A state (the water a column or its pond holds, the table's depth) shows as it stands at the end of the
  // step, which the last sub-step leaves: a mean over the sub-steps would not close the basin's balance
  // with the flows of the step.
  int pondFeed = -1;  // the ponds' table, which leaves out the ponds of routing's lakes
  if (substepOfStep >= substeps) {
    feed(kStatSB1, sb1, 1);
    feed(kStatSB2, sb2, 1);
    feed(kStatROOT, rootGrid, 1);
    feed(kStatGWSTAND, groundwaterDistance, 1);
    if (maxPondingStorage) {
      if (routedLakeCells && statistics[kStatPOND].table && pondingStorage) pondFeed = feedCount;
      feed(kStatPOND, pondingStorage, 1);
    }
    if (heatTransferSwitch > 0) feed(kStatThawDepth, thawDepthTMod, 1);
  }
  feed(kStatINFEX, infiltrationExcess, S);
  feed(kStatGWN, groundwaterRecharge, S);
  feed(kStatMACRO, macroporeInfiltration, S);
  if (method == 3) feed(kStatSUBSTEPS, numberOfSubsteps, 1);
  feed(kStatUNCONV, unconvergedSubsteps, S);
  feed(kStatINFILT, totalInfiltration, S);
  if (groundwaterActive) {
    feed(kStatGWIN, riverInfiltration, S);
    feed(kStatGWEX, riverExfiltration, S);
  }
  if (drainageDepth && drainageDistance) feed(kStatQDRAIN, drainageFlow, S);
  // The water moved by the last glacier resizing is the subbasin's: every part of every cell shows it.
  zonalstatistic* immobile = columnGlacierShare ? statistics[kStatImmobile].table.get() : nullptr;
  zonalstatistic* qbTable = statistics[kStatQB].table.get();
  // Silting-up mixed the step's input into the water overland flow offers the soil (see below); under a
  // layered pack the input grid holds the pack's water, not the input silting-up found.
  const bool inputMixedIn = !siltingUpIsStorage && siltingUpInputTaken && !IsLayeredSnowActive();

  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsActive(r, c)) continue;
      // With overland flow the soil's direct runoff holds the water overland flow left on the cell again
      // (every soil sub-step without silting-up, over the step's sub-steps with it): the runoff of the step
      // is the water that left the surface, counted once, negative where run-on soaks in. Its tracer is
      // the tracer that left less that water's, at the concentration overland flow held it at when it
      // offered it (which silting-up mixes into the water it hands on).
      double direct = directflow[r][c];
      if (surfaceOffered) {
        const double offered = siltingUpIsStorage ? surfaceOffered[r][c] : surfaceOffered[r][c] / S;
        direct -= offered;
        formedDirectflow[r][c] = direct;
        if (siltingUpIsStorage || substepOfStep <= 1)
          for (int t = 1; t <= tracerCount; ++t) {
            double& booked = offeredTracer[size_t(t)][r][c];
            const double* held = surfaceConcentration[size_t(t)] ? surfaceConcentration[size_t(t)][r] : nullptr;
            booked = held ? offered * held[c] : 0.0;
            // Silting-up has mixed the step's input into that water before the first soil sub-step: what the
            // water held is the mix less what the input brought (irrigation's water, pumped from the column,
            // comes at another concentration than the rain).
            const double input = inputMixedIn && held ? inputGrid[r][c] + siltingUpInputTaken[r][c] : 0.0;
            if (input > 0)
              booked = ((surfaceOffered[r][c] + input) * held[c] - input * columnTracers[size_t(t)].input[r][c]) / S;
          }
      }
      int o = 0;
      const int z = QueueZoneOfCell(r, c, o);
      if (z == 0) continue;
      const double f = GlacierFractionAt(r, c), u = 1 - f;
      const double w = CellAreaWeight(r, c);
      FlowTimeZoneRecord& qd = zoneFZT_QD[0][size_t(o)][size_t(z)];
      FlowTimeZoneRecord& qi = zoneFZT_QI[0][size_t(o)][size_t(z)];
      ZoneRecord& qb = baseflowSums[size_t(o)];
      // Baseflow of the step: what leaves into the rivers with the groundwater model, else the column's
      // (water pumped for irrigation left the column's storage, not its baseflow).
      double base = 0;
      if (f < 1) base = S * (groundwaterActive ? riverExfiltration[r][c] : baseflowGiven[r][c]);
      // The unglacierized share with its values, the glacierized share with 0: the glaciers' own runoff
      // comes from the snow model.
      if (f < 1) {
        qd.n += u;
        qd.sx += w * direct * u * S;
        qd.RelCellSum += w * u;
        qi.n += u;
        qi.sx += w * interflow[r][c] * u * S;
        qi.RelCellSum += w * u;
        if (tracerCount > 0) AddTracersOfCell(r, c, o, z, u, w, direct);
        // A lake's water is routing's, which books it once, as the lake stands after the step's outflow.
        const bool lakePond = pondFeed >= 0 && routedLakeCells[r][c] > 0;
        for (int k = 0; k < feedCount; ++k)
          feeds[size_t(k)].table->Add(r, c, o,
                                      k == pondFeed && lakePond ? 0.0
                                                                : feeds[size_t(k)].factor * feeds[size_t(k)].grid[r][c],
                                      u);
        if (immobile) immobile->Add(r, c, o, resizedWater[size_t(o)], u);
        if (qbTable) qbTable->Add(r, c, o, base, u);
        qb.areaSum += u;
        qb.areaSum2 += w * u;
        qb.cellCount += base * w * u;
      }
      if (f > 0) {
        qd.n += f;
        qd.RelCellSum += w * f;
        qi.n += f;
        qi.RelCellSum += w * f;
        for (int k = 0; k < feedCount; ++k) feeds[size_t(k)].table->Add(r, c, o, 0.0, f);
        if (immobile) immobile->Add(r, c, o, resizedWater[size_t(o)], f);
        if (qbTable) qbTable->Add(r, c, o, 0.0, f);
        qb.areaSum += f;
        qb.areaSum2 += w * f;
      }
    }
  }
}

double* unsatzonmodellklasse::NextControlPointRecord(ControlFile which) {
  if (!controlPointActive) return nullptr;
  // A full buffer makes room before its next row, writing the rows of whole steps only.
  const ControlPointBuffer& b = controlPoint[size_t(which)];
  if (b.capacity > 0 && b.fill >= b.capacity) {
    if (which == kCpOther) FlushControlPoint(which, 1, 6 * vegetationLayers + 18, true);
    else if (which == kCpEtr) FlushControlPoint(which, 0, 0, true);
    else FlushControlPoint(which, 1, 0, true);
  }
  return NextRecord(controlPoint[size_t(which)]);
}

double* unsatzonmodellklasse::NextRecord(ControlPointBuffer& b) {
  if (b.capacity == 0 || b.fill >= b.capacity) return nullptr;
  int64_t* d = &b.dates[size_t(b.fill) * 4];
  d[0] = year;
  d[1] = month;
  d[2] = day;
  d[3] = hour;
  b.steps[size_t(b.fill)] = output::StepTag();
  double* v = &b.values[size_t(b.fill) * size_t(b.valueCount)];
  std::fill(v, v + b.valueCount, 0.0);
  ++b.fill;
  return v;
}

void unsatzonmodellklasse::AppendControlPointRecords() {
  if (!flowControl || !controlPointActive) return;
  const long r = controlRow, c = controlColumn;
  auto layers = [&](ControlFile which, double*** stack) {
    if (!stack) return;
    if (double* v = NextControlPointRecord(which))
      for (int l = 1; l <= maxLayers; ++l) v[l] = stack[r][c][l];
  };
  layers(kCpQBottom, qDown);
  layers(kCpTheta, theta);
  layers(kCpHead, hydraulicHeads);
  if (heatTransferSwitch > 0 && heatTransferMethod > 0) layers(kCpTemperature, soilTemperature);
  AppendTracerPoints();
}

// ---------------------------------------------------------------- end of a step

void unsatzonmodellklasse::EndStep(long, long, long, long) {
  if (!flowControl) return;
  if (processNumber == 0) ConcentrateRunoff();
  const Statistic rows[] = {kStatGWSTAND, kStatGWN,  kStatINFILT, kStatMACRO, kStatSUBSTEPS, kStatSB1,
                            kStatSB2,     kStatImmobile, kStatROOT, kStatINFEX, kStatQD,    kStatQI,
                            kStatQB,      kStatGWIN, kStatGWEX,   kStatQg,    kStatQDRAIN,  kStatPOND,
                            kStatThawDepth, kStatUNCONV, kStatTransit};
  for (Statistic s : rows)
    if (statistics[s].table) statistics[s].table->WriteStep(long(year), long(month), long(day), long(hour));
  if (formedDirectflow) {
    // The grid shows where runoff formed (overland flow has put what it delivered to the rivers there).
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
        if (IsActive(r, c)) directflow[r][c] = formedDirectflow[r][c];
  }
  WriteStepOutput(outputOrder_);
  if (processNumber == 0 && tracerCount > 0) ConcentrateTracers();
  if (!columnGlacierShare) EndPackStep();
  // Booked: the next resizing starts from none.
  std::fill(resizedWater.begin(), resizedWater.end(), 0.0);
}

void unsatzonmodellklasse::EndPackStep() {
  WriteStepOutput(packOutputOrder_);
  if (packStoreWater && tracerCount > 0) NotePackStoreWater();
}

void unsatzonmodellklasse::FollowGlaciers() {
  if (!flowControl || !columnGlacierShare) return;
  // The yearly update took the snow that turned into glacier from the pack as well: the pack's grids and
  // the water its store holds are those the next step starts from, a warm start's too.
  EndPackStep();
  const size_t n1 = size_t(zoneCount) + 1;
  // Per subbasin the water (mm times cell weight) the tables' stores gain with the ground that changed
  // hands and the weight of its cells, as the tables count them: the soil profile, its pond (a lake's pond
  // is routing's) and the groundwater exchange the column still has to make over the unglacierized share
  // of a cell, the leaves as interception counts them (none on a cell it takes for ice-covered).
  std::vector<double> moved(n1, 0.0), weight(n1, 0.0), thickness(size_t(maxLayers) + 1, 0.0);
  bool changed = false;
  const double owedMm = double(timeStep) * 60.0 / double(substeps > 0 ? substeps : 1) * 1000.0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsActive(r, c)) continue;
      int o = 0;
      if (QueueZoneOfCell(r, c, o) == 0) continue;
      const double w = CellAreaWeight(r, c);
      weight[size_t(o)] += w;
      const double g0 = columnGlacierShare[r][c], g1 = GlacierFractionAt(r, c);
      if (g1 == g0) continue;
      changed = true;
      // A column under a whole cell of ice sat out every step since the glacier took it: its water is
      // what its layers hold, which no step wrote into the profile's grid.
      double soil = g0 >= 1 ? ProfileWaterMm(r, c, thickness) : sb2[r][c];
      if (maxPondingStorage && pondingStorage && !(routedLakeCells && routedLakeCells[r][c] > 0))
        soil += pondingStorage[r][c];
      if (groundwaterActive) soil -= baseflow[r][c] * owedMm;
      double v = (g0 - g1) * soil;
      if (interceptionStorage) {
        auto leaves = [&](double g) {
          return g >= grids::kFullyGlaciated ? 0.0 : (1.0 - g) * interceptionStorage[r][c];
        };
        v += leaves(g1) - leaves(g0);
      }
      moved[size_t(o)] += v * w;
      columnGlacierShare[r][c] = g1;
    }
  }
  if (!changed) return;
  for (size_t k = 1; k < n1; ++k)
    if (weight[k] > 0.0) resizedWater[k] += moved[k] / weight[k];
  // A subbasin whose first glacier appeared passes the glacier runoff on from now on, one whose last
  // glacier is gone no longer waits for it; a pump reaches the column under the new unglacierized share.
  CountGlacierZones();
  ComputeStorageBelowGroundwaterTable();
}

double unsatzonmodellklasse::ProfileWaterMm(long r, long c, std::vector<double>& thickness) const {
  // As the step writes the profile's grid (sb2): the soil type's layers, its last one repeated down to the
  // deepest layer of the model.
  const SoilTableEntry& soil = SoilOf(r, c);
  for (int l = 1; l <= maxLayers; ++l) thickness[size_t(l)] = soil.thickness[size_t(SoilLayer(soil, l))];
  return 1000 * WaterContentBetweenDepths(soil, thickness.data(), theta[r][c], maxLayers, 1, 0, 9999, nodata);
}

void unsatzonmodellklasse::ConcentrateRunoff() {
  const double dt = timeStep;
  // A table row shows the subbasin's value and the area-weighted mean of the basin.
  auto show = [&](Statistic s, int j, double value) {
    std::vector<ZoneRecord>& zones = statistics[s].zones;
    if (size_t(j) >= zones.size()) return;
    ZoneRecord& z = zones[size_t(j)];
    z.areaSum = z.areaSum2 = z.relArea;
    z.cellCount = value * z.relArea;
  };
  // What reaches the outlet (zone 1 of the queue) passes the subbasin's linear storage of constant k
  // (minutes); surface routing, when active, delays the runoff itself.
  auto concentrate = [&](FlowTimeQueue& queue, SubbasinFlowArray in,
                         SubbasinFlowArray out, double k, Statistic s, int j) {
    // With overland flow the direct runoff that formed is net of the water it offered the soil again and may
    // be negative, its tracer too: a concentration over water of either sign carries the tracer.
    for (int t = 0; t <= tracerCount; ++t) {
      const FlowTimeZoneRecord& e = queue[size_t(t)][size_t(j)][1];
      in[t][j] = e.RelCellSum != 0 ? e.sx / e.RelCellSum : 0.0;
    }
    const double f = surfaceRoutingActive ? 0.0 : std::exp(-dt / k);
    const double M = in[0][j] * (1 - f) + out[0][j] * f;
    // Tracers mix in the storage: what enters plus what it held, over the water that leaves.
    for (int t = 1; t <= tracerCount; ++t)
      out[t][j] = M != 0 ? (in[0][j] * in[t][j] * (1 - f) + out[0][j] * out[t][j] * f) / M : 0.0;
    out[0][j] = M;
    show(s, j, M);
  };
  const bool transit = statistics[kStatTransit].table != nullptr;
  if (transit && zoneWeights.empty()) ComputeZoneWeights();
  for (int j = 1; j <= zoneCount; ++j) {
    if (!Qg || !Qg[0] || !QD || !QI || !QDd || !QIi || !QBb || zoneFZT_QD.empty())
      ThrowFatal(log, 57, "FATAL: Qg[", j, "] not initialized (may be, tracer module not linked? -> programmers error!)");
    concentrate(zoneFZT_QD, QD, QDd, kelsqd[size_t(j)], kStatQD, j);
    const ZoneRecord& q = baseflowSums[size_t(j)];
    const double base = q.areaSum2 > 0 ? q.cellCount / q.areaSum2 : 0.0;
    QBb[0][j] = base > 0 ? base : 0.0;
    show(kStatQB, j, QBb[0][j]);
    concentrate(zoneFZT_QI, QI, QIi, kelsqi[size_t(j)], kStatQI, j);
    // The snow model has placed the glacier runoff of this step of a glacierized subbasin here already
    // (and the concentrations of its tracers, which ConcentrateTracers mixes with the soil's).
    const double soil = QDd[0][j] + QIi[0][j] + QBb[0][j];
    const bool glacier = size_t(j) < glacierZones.size() && glacierZones[size_t(j)].hasGlacier;
    if (glacier) glacierZones[size_t(j)].runoff = Qg[0][j];
    Qg[0][j] = glacier ? Qg[0][j] + soil : soil;
    show(kStatQg, j, Qg[0][j]);
    if (transit) {
      const double a = surfaceRoutingActive ? 0.0 : std::exp(-dt / kelsqd[size_t(j)]);
      const double b = surfaceRoutingActive ? 0.0 : std::exp(-dt / kelsqi[size_t(j)]);
      show(kStatTransit, j, RunoffInTransit(j, a, b));
    }
  }
}

int unsatzonmodellklasse::QueueZoneOfCell(long r, long c, int& o) const {
  o = SubbasinOf(r, c);
  if (o == 0) return 0;
  const int Z = int(maxzeit[size_t(o)]);
  if (Z < 1) return 0;
  return flowTimes && !surfaceRoutingActive ? QueueZoneOfTravelTime(flowTimes[r][c], Z) : 1;
}

void unsatzonmodellklasse::ComputeZoneWeights() {
  zoneWeights.assign(size_t(zoneCount) + 1, {});
  for (int j = 1; j <= zoneCount; ++j) zoneWeights[size_t(j)].assign(size_t(std::max(0.0, maxzeit[size_t(j)])) + 1, 0.0);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsActive(r, c)) continue;
      int o = 0;
      const int z = QueueZoneOfCell(r, c, o);
      if (z > 0) zoneWeights[size_t(o)][size_t(z)] += CellAreaWeight(r, c);
    }
  }
}

// The queues as QueueWaterInTransit counts them; a linear storage with outflow Q and recession factor a per
// step holds a / (1 - a) Q, which changes by exactly its inflow minus its outflow from step to step.
double unsatzonmodellklasse::RunoffInTransit(int j, double a, double b) const {
  const std::vector<double>& weight = zoneWeights[size_t(j)];
  double water = QueueWaterInTransit(zoneFZT_QI[0][size_t(j)], weight, substeps,
                                     QueueWaterInTransit(zoneFZT_QD[0][size_t(j)], weight, substeps));
  if (a < 1) water += a / (1 - a) * QDd[0][j];
  if (b < 1) water += b / (1 - b) * QIi[0][j];
  return water;
}

void unsatzonmodellklasse::BuildOutputOrder() {
  outputOrder_.clear();
  packOutputOrder_.clear();
  auto grid = [&](const void* p) {
    if (const int i = OwnedIndex(p)) outputOrder_.emplace_back(i, false);
  };
  auto stack = [&](const void* p) {
    if (const int i = OwnedIndex(p)) outputOrder_.emplace_back(i, true);
  };
  for (const void* p : {(const void*)sb1, (const void*)sb2, (const void*)rootGrid}) grid(p);
  for (const void* p : {(const void*)theta, (const void*)hydraulicHeads, (const void*)geodeticHeads, (const void*)qDown})
    stack(p);
  for (double** g : {groundwaterDistance, thetaInGwLevel, groundwaterRecharge, macroporeInfiltration,
                     method == 3 ? numberOfSubsteps : nullptr, capillarUprise, percolation, groundwaterLevel,
                     infiltrationExcess, infiltrationSaturation, directflow, interflow, baseflow})
    if (g) grid(g);
  if (groundwaterActive) {
    grid(riverInfiltration);
    grid(riverExfiltration);
  }
  if (pondParameter == 1) grid(pondingStorage);
  if (drainageParameter == 1) grid(drainageFlow);
  if (heatTransferSwitch > 0 && heatTransferMethod > 0) {
    stack(soilTemperature);
    grid(thawDepthTMod);
  }
  if (layeredSnowSwitch > 0) {
    // With dynamic glaciers the pack is written once the snow model's yearly update has taken its share.
    std::vector<std::pair<int, bool>>& order = columnGlacierShare ? packOutputOrder_ : outputOrder_;
    if (const int i = OwnedIndex(upperIndexSnow)) order.emplace_back(i, false);
    for (double*** s : {snowSolid, snowLiquid, thetaSnow, hydraulicHeadsSnow, geodeticHeightSnow, qDownSnow,
                        snowThickness, snowDensity, heatTransferMethod > 0 ? snowTemperature : nullptr})
      if (const int i = OwnedIndex(s)) order.emplace_back(i, true);
  }
}

int unsatzonmodellklasse::OwnedIndex(const void* p) const {
  if (!p) return 0;
  for (const Slot& s : slots)
    if ((const void*)s.grid == p || (const void*)s.stack == p) return s.index;
  return 0;
}

void unsatzonmodellklasse::WriteStepOutput(const std::vector<std::pair<int, bool>>& order) {
  for (const auto& [index, isStack] : order) {
    if (isStack) WriteRegisteredStack(index);
    else AggregateGrid(index, 1, false);
  }
}

// ---------------------------------------------------------------- external groundwater table

void unsatzonmodellklasse::ApplyExternalGroundwaterTable(double) {
  if (!flowControl) return;
  if (!externalTableLookedUp) {
    externalTableLookedUp = true;
    externalTable = BindIfPresent(grids::kGWTableExtern);
  }
  // From now on the columns take their table from outside, also when no table was delivered.
  externalTableInUse = true;
  if (!externalTable) return;
  ExternalTableGrids g;
  g.firstRow = firstRowOfProcess;
  g.lastRow = lastRowOfProcess;
  g.ncols = ncols;
  g.layers = maxLayers;
  g.nodata = nodata;
  g.zone = zoneGrid;
  g.soilTypes = soilTypes;
  g.soilTable = soilTable;
  g.external = externalTable;
  g.theta = theta;
  g.geodeticHeads = geodeticHeads;
  g.balance = balance;
  g.level = groundwaterLevel;
  g.distance = groundwaterDistance;
  g.baseflow = baseflow;
  ::ApplyExternalGroundwaterTable(g);
  // Irrigation pumps from the columns as the external table left them.
  ComputeStorageBelowGroundwaterTable();
}
