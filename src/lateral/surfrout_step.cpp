// The soil sub-step of surface routing: flow geometry and velocity per cell, the adaptive sub-step loop,
// the explicit update of methods 1 to 5 and the water-level iteration of method 6.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/signals.h"
#include "framework/zonalstat.h"
#include "lateral/surfrout.h"
#include "tables/landusetable.h"
#include "framework/runfiles.h"

using surfrout::kColOffset;
using surfrout::kOpposite;
using surfrout::kRowOffset;

// ---------------------------------------------------------------- geometry

void surfaceroutingclass::FillWindow(long r, long c, surfrout::Window& w) const {
  const bool withDepth = set.method >= 3 && set.method <= 5;
  w.z[0] = elevation[r][c];
  w.s[0] = w.z[0] + (withDepth ? head[r][c] : 0.0);
  w.valid[0] = w.present[0] = true;
  for (int d = 1; d <= 8; ++d) {
    const long rr = r + kRowOffset[d], cc = c + kColOffset[d];
    const bool inside = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols;
    const double zone = inside ? zoneGrid[rr][cc] : nodata;
    w.valid[d] = inside && zone > 0;
    w.present[d] = inside && zone != nodata;
    w.z[d] = inside ? elevation[rr][cc] : 0.0;
    w.s[d] = w.z[d] + (withDepth && w.valid[d] ? head[rr][cc] : 0.0);
  }
}

int surfaceroutingclass::CellKind(long r, long c, const surfrout::Window& w) const {
  if (IsRiver(r, c)) return 1;
  if (r == 1 || r == nrows || c == 1 || c == ncols) return 3;
  for (int d = 1; d <= 8; ++d)
    if (!w.valid[d]) return 3;
  return 2;
}

void surfaceroutingclass::SlopeAndAspect(long r, long c, double& slope, double& aspect, int& kind) {
  slope = 0;
  aspect = 0;
  surfrout::Window w;
  FillWindow(r, c, w);
  kind = CellKind(r, c, w);
  if (kind == 2) surfrout::SlopeAndAspect(w, cellsize, slope, aspect);
}

void surfaceroutingclass::FlowWeights(long r, long c, int& kind, long counter, double slope, double aspect) {
  if (kind == 1) return;
  double* share = weights[r][c];
  double old[9];
  for (int d = 1; d <= 8; ++d) old[d] = share[d];
  surfrout::Window w;
  FillWindow(r, c, w);
  const int main = surfrout::FlowWeights(w, set.method, kind, slope, aspect, planCurvature[r][c], share);
  velocity[r][c][0] = main;
  velocityGrid[r][c] = main;
  velocity[r][c][9] = surfaceStorage[r][c] / 1000 + elevation[r][c];
  int unchanged = 0;
  if (counter > 0)
    for (int d = 1; d <= 8; ++d)
      if (std::fabs(old[d] - share[d]) <= 0.01) ++unchanged;
  share[0] = unchanged;
}

// ---------------------------------------------------------------- velocity

bool surfaceroutingclass::CellRoughness(long r, long c, surfrout::Roughness& k, double& cover,
                                        LanduseFailure& failure) const {
  k = surfrout::Roughness{};
  cover = 0.5;
  const int count = landuseTable ? std::max<int32_t>(0, landuseTable[0].GetCode()) : 0;
  int entry = 0, layer = 0;
  for (size_t l = landuse.size() - 1; l >= 1; --l)
    if (landuse[l][r][c] != -9999) {
      entry = int(landuse[l][r][c]);
      layer = int(l);
      break;
    }
  if (entry < 1 || entry > count) return true;  // no land use: fixed roughness of 10
  const LanduseTableEntry& e = landuseTable[entry];
  k.cultivation = e.GetSrCultivation();
  k.kLanduse = e.GetSrKSt();
  e.GetSrRoughCoeff1(k.a1, k.b1, k.e1);
  e.GetSrRoughCoeff2(k.a2, k.b2, k.e2);
  k.cropDistX = e.GetSrCropDistX();
  k.cropDistY = e.GetSrCropDistY();
  k.dragHighRe = e.GetSrCWr();
  const double z = elevation[r][c];
  if (k.cultivation == 1 || k.cultivation == 2) {
    if (!e.TryEvaluateForDate(LanduseParameter::kResidueCover, day, month, year, layer, z, r, c, cover, failure))
      return false;
  }
  if (k.cultivation == 2) {
    if (!e.TryEvaluateForDate(LanduseParameter::kStemDiameter, day, month, year, layer, z, r, c, k.stemDiameter,
                              failure))
      return false;
  }
  return true;
}

void surfaceroutingclass::FlowVelocity(long r, long c, long counter, long R, int kind) {
  double* v = velocity[r][c];
  double* q = fluxes[r][c];
  const double* share = weights[r][c];
  // Unchanged shares between refresh sub-steps keep the velocities and fluxes of the last computation.
  if (!(share[0] >= 8 && counter != 0 && counter != R && set.method != 5)) {
    surfrout::Roughness k;
    double cover = 0.5;
    LanduseFailure failure;
    if (!CellRoughness(r, c, k, cover, failure)) {
#pragma omp critical
      if (loopFailure_.code == 0) loopFailure_ = failure;
      return;
    }
    surfrout::Window w;
    FillWindow(r, c, w);
    const double L = cellsize;
    const double h = head[r][c];
    q[0] = 0;
    fluxGrid[r][c] = 0;
    double qLev = 0;
    for (int j = 1; j <= 8; ++j) {
      if (share[j] <= 0 || h <= 0) {
        v[j] = 0;
        q[j] = 0;
        continue;
      }
      if (v[j] <= 0) v[j] = 0.1;
      q[j] = 0.1;
      const double distance = (j % 2 == 1) ? L : L * 1.4142135;
      const double width = distance;
      const double dh = w.s[0] - w.s[j];
      double s;
      if (kind == 2 && !(w.z[0] > w.s[j])) {
        const int opposite = j > 4 ? j - 4 : j + 4;
        s = (w.s[opposite] - w.s[j]) / (2 * distance);
      } else {
        s = dh / distance;
      }
      const double root = s > 0 ? std::sqrt(s) : 0;
      const double qDep = L * L * share[j] * h / set.dtMax;
      qLev = dh * share[j] * 2 * L * L / set.dtMax;
      const double qMax = std::min(qDep, qLev);
      if (set.method == 5) {
        v[j] = surfrout::SimpleVelocity(params, h, root, distance);
        q[j] = v[j] * width * h;
      } else {
        double vel = v[j];
        q[j] = surfrout::ManningOutflow(params, k, qMax, width, h, root, cover, criticalShear[r][c], vel);
        v[j] = vel;
      }
      q[0] += q[j];
    }
    if (set.method != 5) {
      fluxGrid[r][c] = q[0];
      if (q[0] > 0) {
        // The cell cannot give more within the longest sub-step than its water or the head difference allow.
        const double f = std::min(qLev, L * L * h / set.dtMax) / q[0];
        if (f < 1) {
          double sum = 0;
          for (int j = 1; j <= 8; ++j) {
            if (q[j] > 0) q[j] *= f;
            sum += q[j];
          }
          q[0] = sum;
          fluxGrid[r][c] = sum;
        }
      }
    }
  }
  const int main = int(v[0]);
  if (main >= 1 && main <= 8) q[0] = q[main];
  fluxGrid[r][c] = q[0];
}

// ---------------------------------------------------------------- sub-steps

double surfaceroutingclass::StableTimeStep() {
  double value = 1e36;
  const double L = cellsize;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  // A minimum is the same in any order, so the rows may be shared out.
#pragma omp parallel for schedule(dynamic, 8) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral)) reduction(min : value)
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!Valid(r, c)) continue;
      const double* v = velocity[r][c];
      for (int d = 1; d <= 8; ++d) {
        if (set.method == 6) {
          if (v[d] != 0) value = std::min(value, std::fabs(L / v[d]));
        } else if (weights[r][c][d] > 0.0001 && v[d] > 0.00001) {
          value = std::min(value, L / v[d]);
        }
      }
    }
  return value;
}

// A cell cannot give more in a sub-step than it holds at its start: where its fluxes would take more, they
// all shrink by the same factor, for the cell's outflow and for its neighbours' inflow alike. (Cutting the
// outflow of the emptied cell alone, after its neighbours received the full fluxes, would make water.)
void surfaceroutingclass::LimitOutflows(double step) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  const double area = cellsize * cellsize;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
      if (Valid(r, c)) outflowFactor[r][c] = surfrout::OutflowFactor(fluxes[r][c], step, area, surfaceStorage[r][c]);
}

void surfaceroutingclass::CellInflowOutflow(long r, long c, double step) {
  const int T = concSurface.empty() ? 0 : tracerCount;
  double inflow = 0, outflow = 0;
  double mass[kMaxTracers + 1] = {};  // tracer mass brought by the inflow, later the cell's mass
  for (int d = 1; d <= 8; ++d) {
    const long rr = r + kRowOffset[d], cc = c + kColOffset[d];
    if (rr < 1 || rr > nrows || cc < 1 || cc > ncols || zoneGrid[rr][cc] == nodata) continue;
    double q = fluxes[rr][cc][kOpposite[d]];
    if (const double f = outflowFactor[rr][cc]; f < 1) q *= f;
    inflow += q;
    // Neighbours' concentrations as they stood before this pass, so the update order does not matter.
    for (int k = 1; k <= T; ++k) mass[k] += q * concSurfaceOld[size_t(k)][rr][cc];
  }
  for (int k = 1; k <= T; ++k) mass[k] *= 1000 * step;
  inflow *= step;
  const double* q = fluxes[r][c];
  double own = 0;
  for (int d = 1; d <= 8; ++d)
    if (q[d] > 0) own += q[d];
  outflow = step * own;
  if (const double f = outflowFactor[r][c]; f < 1) outflow *= f;
  const double toMm = 1000 / (cellsize * cellsize);
  inflow *= toMm;
  outflow *= toMm;
  const double area = cellsize * cellsize;
  for (int k = 1; k <= T; ++k) {
    const double conc = concSurface[size_t(k)][r][c];
    mass[k] = surfaceStorage[r][c] * conc + mass[k] / area - conc * outflow;  // mm * concentration
  }
  double storage = surfaceStorage[r][c] + inflow - outflow;
  if (storage < 0) {
    outflow += storage;
    storage = 0;
  }
  qIn[r][c] = inflow;
  qOut[r][c] = outflow;
  for (int k = 1; k <= T; ++k) concSurface[size_t(k)][r][c] = storage > 0 ? mass[k] / storage : 0;
  if (IsRiver(r, c)) {
    // Water that reaches a river cell leaves the surface in the same sub-step; its tracers go with it as
    // mass, made a concentration again at the end of the soil sub-step.
    directflow[r][c] += storage;
    for (int k = 1; k <= T; ++k) {
      concQD[size_t(k)][r][c] += concSurface[size_t(k)][r][c] * storage;
      concSurface[size_t(k)][r][c] = 0;
    }
    storage = 0;
  } else {
    directflow[r][c] = 0;
    for (int k = 1; k <= T; ++k) concQD[size_t(k)][r][c] = 0;
  }
  surfaceStorage[r][c] = storage;
  head[r][c] = storage / 1000;
}

void surfaceroutingclass::ThrowLoopFailure() {
  if (loopFailure_.code != 0) {
    const LanduseFailure f = loopFailure_;
    loopFailure_ = LanduseFailure{};
    ThrowLanduseFailure(log, f);
  }
  if (dumpAbort_) {
    dumpAbort_ = false;
    ThrowFatal(log, 199,
               "FATAL: \n\n -------- command line option -closeAfterDump active! "
               "---------------------------------------------\n\n",
               " a dumpfile has been written and Tavrel aborts now.\n",
               "-------------------------------------------------------------\n\n");
  }
}

void surfaceroutingclass::RunStep(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  hour = h;
  day = d;
  month = m;
  year = y;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  const bool m6 = set.method == 6;
  const int nt = concSurface.empty() ? 0 : tracerCount;
  std::fill(before.begin(), before.end(), 0.0);
  std::fill(after.begin(), after.end(), 0.0);
  std::fill(riverIn.begin(), riverIn.end(), 0.0);

  // Without silting-up the surface starts from this soil sub-step's direct runoff alone: what stayed on the
  // surface last time went into the soil's water input. With silting-up the soil does not take it: it stays
  // on the surface with the new direct runoff, except in the first soil sub-step of a model step, where
  // silting-up has just offered it to the soil.
  const bool keep = siltingUpPresent && !firstSoilSubstep;
  firstSoilSubstep = false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!Valid(r, c)) continue;
      const double left = keep ? surfaceStorage[r][c] : 0.0;
      const double water = left + directflow[r][c];
      head[r][c] = water / 1000;
      if (m6) {
        head[r][c] += elevation[r][c];
        headOld[r][c] = head[r][c];
      }
      for (int k = 1; k <= nt; ++k) {
        // The surface water starts with the concentration that came with the direct runoff, mixed with
        // that of the water kept on the surface. The soil hands a tracer that does not evaporate as its
        // amount (concentration times mm), one that evaporates as its concentration.
        double conc = concQD[size_t(k)][r][c];
        if (tracerTable[k].evaporating == 0) conc = directflow[r][c] > 0 ? conc / directflow[r][c] : 0.0;
        if (tracerDecay && tracerTable[k].radioactive) conc *= tracerTable[k].decayFactor;
        concSurface[size_t(k)][r][c] = WeightedMean(concStor[size_t(k)][r][c], conc, left, directflow[r][c]);
        concStor[size_t(k)][r][c] = 0;
        concQD[size_t(k)][r][c] = 0;
      }
      surfaceStorage[r][c] = water;
      directflow[r][c] = 0;
      if (m6 && IsRiver(r, c)) {
        // The water on a river cell (its own direct runoff) is in the river: it leaves in the first
        // sub-step from this cell, whether or not any water flows in from the land around it. (The
        // iteration holds a river cell's level at its ground, so later sub-steps find none there.)
        const double own = std::max(0.0, head[r][c] - elevation[r][c]) * 1000;
        directflow[r][c] += own;
        for (int k = 1; k <= nt; ++k) {
          concQD[size_t(k)][r][c] += concSurface[size_t(k)][r][c] * own;
          concSurface[size_t(k)][r][c] = 0;
        }
        head[r][c] = headOld[r][c] = elevation[r][c];
        surfaceStorage[r][c] = 0;
      }
    }
  if (m6) {
    ListZoneRuns();
    ClassifyCells();
  }

  const double T = SoilSubstepSeconds();
  dt = set.dtMin;
  double dtUsed = set.dtMin;
  double t = 0;
  long counter = 0, refresh = 0, perLength = 0;
  substepCount = 0;
  simulated = 0;
  while (t < T - 0.5 * set.dtMin) {
    // A soil sub-step may hold thousands of these sub-steps.
    if (counter > 0 && StopRequested()) AnswerStopRequest(log);
    // Method 6 moves the water of a sub-step with the length current when it begins; methods 1 to 5 with
    // the length current at their update, which the first sub-step sets.
    const double length = dt;
    if (m6) {
      Substep6(dt, dtUsed, counter == 0);
    } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
      for (long r = first; r <= last; ++r)
        for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
          if (!Valid(r, c)) continue;
          double slope = 0, aspect = 0;
          int kind = 0;
          SlopeAndAspect(r, c, slope, aspect, kind);
          FlowWeights(r, c, kind, counter, slope, aspect);
          FlowVelocity(r, c, counter, refresh, kind);
        }
      ThrowLoopFailure();
    }
    if (counter == 0) {
      // One Courant search per soil sub-step; the sub-steps must cover T exactly.
      const double stable = StableTimeStep();
      if (m6) {
        // The first sub-step has already moved the water for the shortest length: the stable length
        // shares out the rest of the soil sub-step.
        dt = surfrout::RemainingSubstep(T - length, stable, set.dtMin, set.dtMax);
      } else {
        const double n = std::floor(T / stable);
        dt = T / (n + 1);
        if (dt < set.dtMin) dt = set.dtMin;
        else if (dt > set.dtMax) dt = set.dtMax;
      }
      perLength = long(T / dt) + 1;
    }
    if (counter == refresh) refresh = long(counter + perLength / (T / set.dtMax));
    if (m6) {
      for (int i = 0; i <= zoneCount; ++i) {
        const double l = 1000 * (before[2 * size_t(i) + 1] - after[2 * size_t(i) + 1]);
        loss[size_t(i)] = l < 0 ? 0 : l;
      }
      DeliveryShares();
      if (nt > 0) CarryTracers6(dtUsed);
      DeliverToRivers(dtUsed);
    } else {
      const double step = dt;
      SnapshotTracers();
      LimitOutflows(step);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
      for (long r = first; r <= last; ++r)
        for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
          if (Valid(r, c)) CellInflowOutflow(r, c, step);
    }
    // The clock advances by the time the sub-step moved water for.
    const double moved = m6 ? length : dt;
    dtUsed = dt;
    // The delivery lifts every level to at least its ground, so the storage left after this sub-step,
    // max(level - ground, 0) per cell, is the storage before the next one, level - ground.
    for (size_t i = 0; i < before.size(); ++i) {
      before[i] = after[i];
      after[i] = riverIn[i] = 0;
    }
    t += moved;
    simulated = t;
    ++counter;
    ++substepCount;
  }
  work_.substeps += substepCount;

  if (nt > 0) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
    for (long r = first; r <= last; ++r)
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
        if (!Valid(r, c)) continue;
        const bool river = IsRiver(r, c);
        for (int k = 1; k <= nt; ++k) {
          // What stays on the surface keeps its concentration for the soil; river cells hand on what the
          // soil would: the amount delivered of a tracer that does not evaporate, the concentration of the
          // water delivered of one that does.
          concStor[size_t(k)][r][c] = concSurface[size_t(k)][r][c];
          concSurface[size_t(k)][r][c] = 0;
          if (river && tracerTable[k].evaporating != 0) {
            double& q = concQD[size_t(k)][r][c];
            q = directflow[r][c] > 0 ? q / directflow[r][c] : 0;
          }
        }
      }
  }
  if (!siltingUpPresent) NoteOfferedWater();
  AccumulateFlowTimes();
}

// What stays on the surface goes back to the soil: the soil's next direct runoff holds it again, so the
// runoff that forms on a cell is that direct runoff less this water.
void surfaceroutingclass::NoteOfferedWater() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
      if (Valid(r, c)) offered[r][c] = std::max(0.0, surfaceStorage[r][c]);
}

// The water on the surface as the last soil sub-step left it: a store shows as it stands at the end of the
// step, whatever the number of sub-steps, so that the basin's balance closes with the flows of the step.
void surfaceroutingclass::AddStorageToStatistics() {
  if (!storageTable.table) return;
  ListZoneRuns();
  zonalstatistic& table = *storageTable.table;
#pragma omp parallel for schedule(dynamic, 1) num_threads(zoneRuns.Team())
  for (int z = 0; z <= zoneCount; ++z) {
    zonalstatistic::ZoneAdder adder(table, z);
    for (const ZoneRuns::Run& run : zoneRuns.Of(z))
      for (long c = run.first; c <= run.last; ++c) adder.Add(run.row, c, surfaceStorage[run.row][c], 1);
  }
}

void surfaceroutingclass::ListZoneRuns() {
  if (zoneRuns.Built()) return;
  zoneRuns.Build(firstRowOfProcess, lastRowOfProcess, rowExtents, zoneCount,
                 [&](long r, long c) { return Valid(r, c) ? ZoneIndex(r, c) : -1; });
}

void surfaceroutingclass::ClassifyCells() {
  const size_t size = size_t(nrows + 2) * size_t(ncols + 2);
  if (cellKinds.size() != size) cellKinds.assign(size, 0);  // the border rows and columns stay 0
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, nrows, ncols, parallel::Work::kLateral))
  for (long r = 1; r <= nrows; ++r) {
    uint8_t* kind = cellKinds.data() + size_t(r) * size_t(ncols + 2);
    for (long c = 1; c <= ncols; ++c) {
      const bool inProcess = r >= firstRowOfProcess && r <= lastRowOfProcess && c >= rowExtents[r].first &&
                             c <= rowExtents[r].last && Valid(r, c);
      kind[c] = uint8_t((inProcess ? kValidCell : 0) | (IsRiver(r, c) ? kRiverCell : 0));
    }
  }
}

// Method 6, per subbasin: the storage of its land cells (count, sum of depths in m) before a sub-step
// (level - ground) or after it (max(level - ground, 0)); after it the flow into its river cells (count, mm
// over each cell in the sub-step of dtUsed s). Each sum runs over the subbasin's cells in row order,
// whichever thread of the enclosing team takes the subbasin; the threads go on without waiting.
void surfaceroutingclass::SumLandStorage(bool beforeSubstep) {
  std::vector<double>& target = beforeSubstep ? before : after;
#pragma omp for schedule(dynamic, 1) nowait
  for (int z = 0; z <= zoneCount; ++z) {
    double count = 0, sum = 0;
    for (const ZoneRuns::Run& run : zoneRuns.Of(z)) {
      const uint8_t* kind = KindRow(run.row);
      const double* h = head[run.row];
      const double* ground = elevation[run.row];
      for (long c = run.first; c <= run.last; ++c) {
        if (kind[c] & kRiverCell) continue;
        const double depth = h[c] - ground[c];
        count += 1;
        sum += beforeSubstep ? depth : std::max(depth, 0.0);
      }
    }
    target[2 * size_t(z)] = count;
    target[2 * size_t(z) + 1] = sum;
  }
}

void surfaceroutingclass::SumRiverInflow(double dtUsed) {
#pragma omp for schedule(dynamic, 1) nowait
  for (int z = 0; z <= zoneCount; ++z) {
    double count = 0, sum = 0;
    for (const ZoneRuns::Run& run : zoneRuns.Of(z)) {
      const uint8_t* kind = KindRow(run.row);
      for (long c = run.first; c <= run.last; ++c) {
        if (!(kind[c] & kRiverCell)) continue;
        count += 1;
        sum += 1000 * fluxes[run.row][c][0] * dtUsed / (CellX(run.row, c) * CellY(run.row, c));
      }
    }
    riverIn[2 * size_t(z)] = count;
    riverIn[2 * size_t(z) + 1] = sum;
  }
}

// A sub-step of method 6 of `step` s (the last one was `dtUsed` s long) in one team: a team started for
// each of its loops and sweeps would spend more time waking its threads than a loop over a small basin takes.
// The sums of the subbasins run beside the loops that do not change what they read: the storage before
// the first sub-step beside the conductances, the storage after it beside the fluxes of the land cells.
void surfaceroutingclass::Substep6(double step, double dtUsed, bool firstSubstep) {
  double largest[3] = {0, 0, 0};
#pragma omp parallel num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  {
    // The storage of each subbasin before the sub-step; after the first it is what the last one left.
    if (firstSubstep) SumLandStorage(true);
    SnapshotLevels();  // complete once the conductances' loop has ended
    ConductanceRows();
    StepShares(step);
    Sweeps(step, largest);
    if (!dumpAbort_) {
      SumLandStorage(false);
      FluxRows();
      SumRiverInflow(dtUsed);
    }
  }
  ThrowLoopFailure();
}

void surfaceroutingclass::SnapshotTracers() {
  const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
  for (size_t k = 1; k < concSurface.size(); ++k) {
    double** from = concSurface[k];
    double** to = concSurfaceOld[k];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
    for (long r = first; r <= last; ++r) std::copy(from[r] + 1, from[r] + ncols + 1, to[r] + 1);
  }
}

// ---------------------------------------------------------------- method 6

bool surfaceroutingclass::Neighbour6(long r, long c, long rr, long cc) const {
  if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) return false;
  const double zone = zoneGrid[rr][cc];
  if (zone == nodata) return false;
  return flowControl != 3 || zone == zoneGrid[r][c];
}

void surfaceroutingclass::ComputeConductances() {
  ClassifyCells();  // the conductances read the kinds of the cells
#pragma omp parallel num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  ConductanceRows();
}

// By every thread of the enclosing team; all wait for the whole grid.
void surfaceroutingclass::ConductanceRows() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp for schedule(dynamic, 1)
  for (long r = first; r <= last; ++r) {
    // The kinds of the cells (classified at the start of the soil sub-step) stand in for the river grids.
    const uint8_t* kinds[2] = {KindRow(r), KindRow(r + 1)};
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!(kinds[0][c] & kValidCell)) {
        roughnessX[r][c] = 0;
        roughnessY[r][c] = 0;
        stepEast[r][c] = stepSouth[r][c] = 0;
        continue;
      }
      // Water-depth-weighted Strickler coefficients; a river cell conducts with its bare coefficient.
      auto coefficient = [&](long rr, long cc) {
        if (kinds[rr - r][cc] & kRiverCell) return manning[rr][cc];
        return (head[rr][cc] - elevation[rr][cc]) * manning[rr][cc];
      };
      const bool east = Neighbour6(r, c, r, c + 1), south = Neighbour6(r, c, r + 1, c);
      double a = coefficient(r, c);
      double b = east ? coefficient(r, c + 1) : 0.0;
      double s = south ? coefficient(r + 1, c) : 0.0;
      // Upwind rule: a dry face takes the wet side's coefficient when water stands higher there.
      if (a <= 0) {
        a = 0;
        if (b > 0 && head[r][c + 1] > head[r][c]) a = manning[r][c] > 0 ? b : 0;
      }
      if (b <= 0 && east) {
        b = 0;
        if (a > 0 && head[r][c] > head[r][c + 1]) b = manning[r][c + 1] > 0 ? a : 0;
      }
      if (s <= 0 && south) {
        s = 0;
        if (a > 0 && head[r][c] > head[r + 1][c]) s = manning[r + 1][c] > 0 ? a : 0;
      }
      roughnessX[r][c] = a + b > 0 ? 2 * a * b / (a + b) : 0;
      roughnessY[r][c] = a + s > 0 ? 2 * a * s / (a + s) : 0;
      // A face over a step carries its flow by itself, outside the levels the sweeps solve.
      double q = 0;
      stepEast[r][c] = stepSouth[r][c] = 0;
      if (east && StepRate(r, c, r, c + 1, true, q)) stepEast[r][c] = q;
      else if (east && StepRate(r, c + 1, r, c, true, q)) stepEast[r][c] = -q;
      if (south && StepRate(r, c, r + 1, c, false, q)) stepSouth[r][c] = q;
      else if (south && StepRate(r + 1, c, r, c, false, q)) stepSouth[r][c] = -q;
      if (stepEast[r][c] != 0) roughnessX[r][c] = 0;
      if (stepSouth[r][c] != 0) roughnessY[r][c] = 0;
    }
  }
}

// The step-face law (surfrout::StepFaceRate) between the upper cell (ur, uc) and the lower one (lr, lc).
// Four calls per cell and sub-step, nearly all for an upper cell without water: that answer is settled
// before the river grids and the lower cell are read.
[[gnu::always_inline]] inline bool surfaceroutingclass::StepRate(long ur, long uc, long lr, long lc,
                                                                 bool acrossColumns, double& rate) const {
  if (!(head[ur][uc] > elevation[ur][uc])) return false;
  const surfrout::FaceSide upper{elevation[ur][uc], head[ur][uc], manning[ur][uc],
                                 (KindRow(ur)[uc] & kRiverCell) != 0};
  const surfrout::FaceSide lower{elevation[lr][lc], head[lr][lc], manning[lr][lc],
                                 (KindRow(lr)[lc] & kRiverCell) != 0};
  return surfrout::StepFaceRate(upper, lower, CellX(ur, uc), CellY(ur, uc), acrossColumns, rate);
}

// What each land cell gives over its steps in a sub-step of `step` s may not exceed what it held at the
// start of the sub-step: where the rates would take more, all its step outflows shrink alike. By every
// thread of the enclosing team; all wait for the whole grid.
void surfaceroutingclass::StepShares(double step) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp for schedule(dynamic, 1)
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      stepShare[r][c] = 1;
      if (!Valid(r, c) || IsRiver(r, c)) continue;
      double out = std::max(stepEast[r][c], 0.0) + std::max(stepSouth[r][c], 0.0);
      if (c >= 2) out += std::max(-stepEast[r][c - 1], 0.0);
      if (r >= 2) out += std::max(-stepSouth[r - 1][c], 0.0);
      if (!(out > 0)) continue;  // gives nothing over steps, whatever it holds: most cells
      const double held = std::max(0.0, headOld[r][c] - elevation[r][c]) * CellX(r, c) * CellY(r, c);
      stepShare[r][c] = surfrout::GivenShare(out * step, held);
    }
}

// The flow over the east face of a cell and over its south face in the sub-step (m³/s, positive towards
// east and south), 0 where the face is no step.
[[gnu::always_inline]] inline double surfaceroutingclass::EastStep(long r, long c) const {
  const double e = stepEast[r][c];
  return e == 0 ? 0.0 : e * (e > 0 ? stepShare[r][c] : stepShare[r][c + 1]);
}
[[gnu::always_inline]] inline double surfaceroutingclass::SouthStep(long r, long c) const {
  const double f = stepSouth[r][c];
  return f == 0 ? 0.0 : f * (f > 0 ? stepShare[r][c] : stepShare[r + 1][c]);
}

namespace {

// The faces of the cells of row r as the sweeps and the fluxes read them for every cell: the rows of the
// roughness and step grids around it, loaded once per row (a level or flux written per cell could be any of
// them for all the compiler knows, so through the grids it would load each again for every cell).
struct FaceRows {
  FaceRows(long r, long nrows, long ncols, double** roughnessX, double** roughnessY, double** stepEast,
           double** stepSouth)
      : up(r >= 2), down(r < nrows), ncols(ncols), rxR(roughnessX[r]), ryR(roughnessY[r]),
        ryU(up ? roughnessY[r - 1] : nullptr), seR(stepEast[r]), ssR(stepSouth[r]),
        ssU(up ? stepSouth[r - 1] : nullptr) {}
  // A cell with no face that conducts (by roughness or over a step) is left as it is.
  bool Conducts(long c) const {
    return (c >= 2 && (rxR[c - 1] > 0 || seR[c - 1] != 0)) || (c < ncols && (rxR[c] > 0 || seR[c] != 0)) ||
           (up && (ryU[c] > 0 || ssU[c] != 0)) || (down && (ryR[c] > 0 || ssR[c] != 0));
  }
  // The coefficients of the north, east, south and west faces; xy = X / Y and yx = Y / X of the cell, which
  // on a grid of equal cells are divided once, not per cell.
  void Coefficients(long c, double xy, double yx, double k[4]) const {
    k[0] = up ? xy * ryU[c] : ryR[c];
    k[1] = yx * rxR[c];
    k[2] = xy * ryR[c];
    k[3] = c >= 2 ? yx * rxR[c - 1] : rxR[c];
  }
  const bool up, down;
  const long ncols;
  const double *const rxR, *const ryR, *const ryU, *const seR, *const ssR, *const ssU;
};

}  // namespace

double surfaceroutingclass::UpdateHead(int k, double step) {
  ClassifyCells();  // the sweep reads the kinds of the cells
  double largest = 0;
#pragma omp parallel num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  {
    SnapshotLevels();
    StepShares(step);
    SweepLevels(k, step, largest, headSweep, nullptr);
  }
  ThrowLoopFailure();
  return largest;
}

// All sweeps of a sub-step, by every thread of the enclosing team. Each thread decides after the sweep's
// last barrier, from the same shared values, so all leave the loop together. The largest change of a sweep
// has its slot among three (all 0 at the start). A sweep's only barrier is the one that ends it, so the slot
// of the next sweep is cleared during this one: its last reader was the decision two sweeps back, which every
// thread took before the barrier that ended the sweep before this one, and its first writer comes after this
// sweep's barrier. With two slots, clearing one could meet a thread that still decides on it or one that has
// already added its change to it.
void surfaceroutingclass::Sweeps(double step, double largest[3]) {
  double** const start[2] = {headSweep, headSweepNext};
  int k = 1;
  for (;; ++k) {
#pragma omp master
    largest[(k + 1) % 3] = 0;
    // The last sweep allowed leaves no levels for a next one.
    SweepLevels(k, step, largest[k % 3], start[(k - 1) % 2], k < set.kV ? start[k % 2] : nullptr);
    if (!(k < set.kV && largest[k % 3] > set.epsV) || dumpAbort_ || sweepsStopped_) break;
  }
#pragma omp master
  work_.sweeps += k;
}

// The levels before the first sweep of a sub-step, into the levels the first sweep reads; by every thread of
// the enclosing team, without waiting: a barrier must follow before a sweep. Rows beyond the process's own
// do not move during the sweeps, so both buffers hold them.
void surfaceroutingclass::SnapshotLevels() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  const long copyFirst = std::max<long>(1, first - 1), copyLast = std::min<long>(nrows, last + 1);
#pragma omp for schedule(static) nowait
  for (long r = copyFirst; r <= copyLast; ++r) {
    std::copy(head[r] + 1, head[r] + ncols + 1, headSweep[r] + 1);
    if ((r < first || r > last) && headSweepNext)
      std::copy(head[r] + 1, head[r] + ncols + 1, headSweepNext[r] + 1);
  }
}

// One sweep, by every thread of the enclosing team. Rows are relaxed in place along the row; the rows above
// and below are read as they stood at the start of the sweep (`start`), so the result does not depend on
// how rows are spread over threads. A relaxed row goes whole into `next` (when given), the start of the next
// sweep: the buffer this sweep reads is written again only after the barrier that ends it, so a sweep costs
// one barrier. The largest level change joins `largest` (a maximum, in any order); every thread returns
// after the sweep.
void surfaceroutingclass::SweepLevels(int k, double step, double& largest, double** start, double** next) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  double mine = 0;
  // The cell's geometry terms, the same expressions per cell; on a grid of equal cells computed once here
  // (the level written per cell could be the cell size for all the compiler knows, so it would not hoist them).
  const bool equalCells = !cellSizeX && !cellSizeY;
  const double X0 = cellsize, Y0 = cellsize;
  const double xy0 = X0 / Y0, yx0 = Y0 / X0, area0 = X0 * Y0, areaStep0 = X0 * Y0 / step;
#pragma omp for schedule(dynamic, 1) nowait
  for (long r = first; r <= last; ++r) {
    const uint8_t* kinds[3] = {KindRow(r - 1), KindRow(r), KindRow(r + 1)};
    // The rows a cell reads, loaded once per row (as FaceRows does for the faces).
    const bool up = r >= 2, down = r < nrows;
    double* const hR = head[r];
    double* const oR = headOld[r];
    const double* const zR = elevation[r];
    const double* const zU = up ? elevation[r - 1] : nullptr;
    const double* const zD = down ? elevation[r + 1] : nullptr;
    const double* const sU = up ? start[r - 1] : nullptr;
    const double* const sD = down ? start[r + 1] : nullptr;
    const FaceRows faces(r, nrows, ncols, roughnessX, roughnessY, stepEast, stepSouth);
    const double* const seR = faces.seR;
    const double* const ssR = faces.ssR;
    const double* const ssU = faces.ssU;
    const double* const shR = stepShare[r];
    const double* const shU = up ? stepShare[r - 1] : nullptr;
    const double* const shD = down ? stepShare[r + 1] : nullptr;
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      const uint8_t kind = kinds[1][c];
      if (!(kind & kValidCell)) continue;
      const double z = zR[c];
      if (kind & kRiverCell) {
        hR[c] = oR[c] = z;
        continue;
      }
      if (!faces.Conducts(c)) continue;
      const bool west = c >= 2, east = c < ncols;
      double xy = xy0, yx = yx0, area = area0, areaStep = areaStep0;
      if (!equalCells) {
        const double X = CellX(r, c), Y = CellY(r, c);
        xy = X / Y;
        yx = Y / X;
        area = X * Y;
        areaStep = X * Y / step;
      }
      double kf[4];
      faces.Coefficients(c, xy, yx, kf);
      const double H = hR[c];
      auto face = [&](double Hn, double zn, uint8_t neighbour) {
        if (neighbour & kRiverCell) return z;
        if (H < zn) return (Hn - zn) + H;
        return std::max(z, Hn);
      };
      const double hf[4] = {up ? face(sU[c], zU[c], kinds[0][c]) : H,
                            east ? face(hR[c + 1], zR[c + 1], kinds[1][c + 1]) : H,
                            down ? face(sD[c], zD[c], kinds[2][c]) : H,
                            west ? face(hR[c - 1], zR[c - 1], kinds[1][c - 1]) : H};
      double sk = 0, skh = 0;
      for (int f = 0; f < 4; ++f) {
        sk += kf[f];
        skh += kf[f] * hf[f];
      }
      // The net flow over the steps into the cell (m³/s): out over its own east and south faces, in over
      // those of its west and north neighbours, as EastStep and SouthStep give them, on the rows loaded above
      // (a share is read only where the face's direction asks for it: the rows beyond the grid are null).
      const double eOwn = seR[c], sOwn = ssR[c];
      double in = -(eOwn == 0 ? 0.0 : eOwn * (eOwn > 0 ? shR[c] : shR[c + 1])) -
                  (sOwn == 0 ? 0.0 : sOwn * (sOwn > 0 ? shR[c] : shD[c]));
      if (west) {
        const double e = seR[c - 1];
        in += e == 0 ? 0.0 : e * (e > 0 ? shR[c - 1] : shR[c]);
      }
      if (up) {
        const double f = ssU[c];
        in += f == 0 ? 0.0 : f * (f > 0 ? shU[c] : shR[c]);
      }
      const double D = areaStep + sk;
      const double updated = D != 0 ? (area * oR[c] / step + skh + in) / D : z;
      if (dumpMode && (std::isnan(updated) || std::fabs(updated) > DBL_MAX)) {
#pragma omp critical(surfrout_dump)
        DumpCell(r, c, k, step, kf, hf, sk, skh, D, updated, start);
      }
      hR[c] = updated;
      mine = std::max(mine, std::fabs(updated - H));
    }
    if (next) std::copy(head[r] + 1, head[r] + ncols + 1, next[r] + 1);
  }
#pragma omp critical(surfrout_sweep)
  largest = std::max(largest, mine);
  // A run asked to end leaves the sweeps: one thread samples the request before the barrier, so that every
  // thread decides on the same value.
#pragma omp master
  sweepsStopped_ = TerminationRequested();
#pragma omp barrier
}

void surfaceroutingclass::DumpCell(long r, long c, int k, double step, const double kf[4], const double hf[4],
                                   double sk, double skh, double D, double updated, double** start) {
  if (dumpCount < maxDumpFiles || maxDumpFiles == 0) {
    std::cout << "NaN or Inf found for HEAD[" << r << "][" << c << "] (value: " << updated << ") in rank "
              << processNumber << "\n"
              << "writing dump file..." << "\n";
    char name[160];
    std::snprintf(name, sizeof name, "surfrout_dump_row_%ld_col_%ld_iteration_%d_%lld%02lld%02lld%02lld.dmp", r, c,
                  k, (long long)year, (long long)month, (long long)day, (long long)hour);
    if (LateOutputAllowed(name, "a dump file of overland flow")) {
      std::vector<double> values;
      auto put = [&](double v) { values.push_back(v); };
      auto five = [&](double** g) {
        put(g[r][c]);
        const long rr[4] = {r - 1, r, r + 1, r}, cc[4] = {c, c + 1, c, c - 1};
        for (int i = 0; i < 4; ++i)
          put(rr[i] >= 1 && rr[i] <= nrows && cc[i] >= 1 && cc[i] <= ncols ? g[rr[i]][cc[i]] : -9999.0);
      };
      put(step);
      five(elevation);
      five(roughnessX);
      five(roughnessY);
      five(riverDepth);
      five(riverWidth);
      five(start);
      put(updated);
      for (int i = 0; i < 4; ++i) put(hf[i]);
      for (int i = 0; i < 4; ++i) put(kf[i]);
      for (int i = 0; i < 4; ++i) put(kf[i] * hf[i]);
      put(CellX(r, c));
      put(CellY(r, c));
      put(start[r][c]);
      put(sk);
      put(skh);
      put(D);
      // Made anew, never through a link; one that cannot be written whole is removed again.
      WriteFormedFile(name, values.data(), values.size() * sizeof(double));
    }
  }
  ++dumpCount;
  if (closeAfterDump) dumpAbort_ = true;
}

void surfaceroutingclass::FinishSubstep() {
  ClassifyCells();  // the fluxes read the kinds of the cells
#pragma omp parallel num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  FluxRows();
}

// By every thread of the enclosing team; all wait for the land cells, and again for the river cells.
void surfaceroutingclass::FluxRows() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  static constexpr long dr[4] = {-1, 0, 1, 0}, dc[4] = {0, 1, 0, -1};
  // On a grid of equal cells the two ratios of the sides are divided once, not per cell.
  const bool equalCells = !cellSizeX && !cellSizeY;
  const double X0 = cellsize, Y0 = cellsize, xy0 = X0 / Y0, yx0 = Y0 / X0;
  // The kinds of the cells (classified at the start of the soil sub-step) stand in for the zone, region and
  // river grids: one byte per cell instead of two or three doubles for the cell and each neighbour.
#pragma omp for schedule(dynamic, 1)
  for (long r = first; r <= last; ++r) {
    const uint8_t* kinds[3] = {KindRow(r - 1), KindRow(r), KindRow(r + 1)};
    // The rows a cell reads, loaded once per row (as FaceRows does for the faces).
    const bool up = r >= 2, down = r < nrows;
    const double* const levels[3] = {up ? head[r - 1] : nullptr, head[r], down ? head[r + 1] : nullptr};
    const double* const grounds[3] = {up ? elevation[r - 1] : nullptr, elevation[r], down ? elevation[r + 1] : nullptr};
    const FaceRows faces(r, nrows, ncols, roughnessX, roughnessY, stepEast, stepSouth);
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      const uint8_t kind = kinds[1][c];
      if (!(kind & kValidCell) || (kind & kRiverCell)) continue;
      double* q = fluxes[r][c];
      double* v = velocity[r][c];
      if (!faces.Conducts(c)) {
        for (int l = 0; l <= 8; ++l) q[l] = v[l] = 0;
        fluxGrid[r][c] = velocityGrid[r][c] = 0;
        continue;
      }
      const double X = equalCells ? X0 : CellX(r, c), Y = equalCells ? Y0 : CellY(r, c);
      const double z = grounds[1][c], H = levels[1][c], depth = H - z;
      const double xy = equalCells ? xy0 : X / Y, yx = equalCells ? yx0 : Y / X;
      double kf[4], hf[4], df[4];
      faces.Coefficients(c, xy, yx, kf);
      for (int f = 0; f < 4; ++f) {
        const long rr = r + dr[f], cc = c + dc[f];
        if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) {
          hf[f] = H;
          df[f] = depth;
          continue;
        }
        if (kinds[rr - r + 1][cc] & kRiverCell) {
          hf[f] = z;
          df[f] = 0;
          continue;
        }
        const double Hn = levels[rr - r + 1][cc], zn = grounds[rr - r + 1][cc], dn = Hn - zn;
        if (H < zn) {
          hf[f] = dn + H;
          df[f] = dn;
        } else if (Hn < z) {
          hf[f] = z;
          df[f] = 0;
        } else {
          hf[f] = Hn;
          df[f] = dn;
        }
      }
      for (int l = 0; l <= 8; ++l) q[l] = v[l] = 0;
      q[1] = kf[0] * X * (hf[0] - H) / Y;
      q[3] = kf[1] * Y * (H - hf[1]) / X;
      q[5] = kf[2] * X * (H - hf[2]) / Y;
      q[7] = kf[3] * Y * (hf[3] - H) / X;
      auto speed = [&](int f, double flux, double width, bool edge) {
        const double m = (depth + df[f]) / 2;
        return (kf[f] == 0 || edge || m == 0) ? 0.0 : flux / (m * width);
      };
      v[1] = speed(0, q[1], X, r == 1);
      v[3] = speed(1, q[3], Y, c == ncols);
      v[5] = speed(2, q[5], X, r == nrows);
      v[7] = speed(3, q[7], Y, c == 1);
      // The steps: the flow they carried, at the speed of the upper cell's water as the sub-step began.
      auto overStep = [&](int level, double flow, long ur, long uc, double width) {
        if (flow == 0) return;
        q[level] = flow;
        const double d = headOld[ur][uc] - elevation[ur][uc];
        v[level] = d > 0 ? flow / (d * width) : 0.0;
      };
      if (r >= 2) overStep(1, SouthStep(r - 1, c), stepSouth[r - 1][c] > 0 ? r - 1 : r, c, X);
      overStep(3, EastStep(r, c), r, stepEast[r][c] > 0 ? c : c + 1, Y);
      overStep(5, SouthStep(r, c), stepSouth[r][c] > 0 ? r : r + 1, c, X);
      if (c >= 2) overStep(7, EastStep(r, c - 1), r, stepEast[r][c - 1] > 0 ? c - 1 : c, Y);
      auto resultant = [](const double* x) {
        const double a = (std::fabs(x[1]) + std::fabs(x[5])) / 2, b = (std::fabs(x[3]) + std::fabs(x[7])) / 2;
        return std::sqrt(a * a + b * b);
      };
      q[0] = resultant(q);
      v[0] = resultant(v);
      fluxGrid[r][c] = q[0];
      velocityGrid[r][c] = v[0];
    }
  }
  // River cells take what their neighbours exchange with them; the first pass has ended. A neighbour that
  // is a river cell itself exchanges nothing over the land: its record is written in this very pass, by
  // whichever thread has its row.
#pragma omp for schedule(dynamic, 1)
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!Valid(r, c) || !IsRiver(r, c)) continue;
      auto from = [&](double*** st, long rr, long cc, int level) {
        if (!Neighbour6(r, c, rr, cc)) return 0.0;
        if (IsRiver(rr, cc)) return 0.0;
        const double x = st[rr][cc][level];
        return x == nodata ? 0.0 : x;
      };
      for (double*** st : {fluxes, velocity}) {
        double* x = st[r][c];
        for (int l = 0; l <= 8; ++l) x[l] = 0;
        x[1] = from(st, r - 1, c, 5);
        x[3] = from(st, r, c + 1, 7);
        x[5] = from(st, r + 1, c, 1);
        x[7] = from(st, r, c - 1, 3);
        const double a = std::fabs(x[1]) + std::fabs(x[5]), b = std::fabs(x[3]) + std::fabs(x[7]);
        x[0] = std::sqrt(a * a + b * b);
      }
      fluxGrid[r][c] = fluxes[r][c][0];
      velocityGrid[r][c] = velocity[r][c][0];
    }
}

// The rivers receive exactly what the land around them lost in the sub-step, shared by the flow into
// each river cell. With closed subbasin borders (flow control parameter 3) each subbasin hands its own rivers its
// own loss. With open borders water also moves from one subbasin's land to another's: a subbasin's loss
// then includes what its neighbour received and still holds, so the shares are drawn from the loss of the
// whole basin, which the moves between subbasins do not change.
void surfaceroutingclass::DeliveryShares() {
  share.assign(size_t(zoneCount) + 1, 0.0);
  if (flowControl == 3) {
    for (int i = 0; i <= zoneCount; ++i) {
      const double in = riverIn[2 * size_t(i) + 1];
      share[size_t(i)] = in > 0 ? loss[size_t(i)] / in : 0;
    }
    return;
  }
  // Cells whose zone value names no subbasin gather under index 0.
  double lost = 0, in = 0;
  for (int i = 0; i <= zoneCount; ++i) {
    lost += 1000 * (before[2 * size_t(i) + 1] - after[2 * size_t(i) + 1]);
    in += riverIn[2 * size_t(i) + 1];
  }
  const double f = in > 0 && lost > 0 ? lost / in : 0;
  for (int i = 0; i <= zoneCount; ++i) share[size_t(i)] = f;
}

// Water delivered to a river cell in the sub-step (mm): its flux level 0 scaled by its subbasin's share.
double surfaceroutingclass::Delivered6(long r, long c, double dtUsed) const {
  return std::fabs(fluxes[r][c][0]) * 1000 * dtUsed / (CellY(r, c) * CellX(r, c)) * share[size_t(ZoneIndex(r, c))];
}

// Tracers of method 6, before the delivery changes the storages, as methods 1 to 5 carry them: across
// every face the water that flows takes the concentration of the cell it leaves (as that cell stood before
// the pass), so the mass a cell loses is the mass its neighbour gains; the mass left in a cell over the
// water it holds after the sub-step is its new concentration. A river cell passes the mixture of its inflow
// on with the water it delivers, as mass until the end of the soil sub-step.
void surfaceroutingclass::CarryTracers6(double dtUsed) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  const int T = int(concSurface.size()) - 1;
  SnapshotTracers();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      const uint8_t kind = KindRow(r)[c];  // classified at the start of the soil sub-step
      if (!(kind & kValidCell)) continue;
      const bool river = kind & kRiverCell;
      // A land cell left without water keeps no mass, whatever came and went: most cells of a basin, so
      // their neighbours are not read.
      if (!river && !(head[r][c] - elevation[r][c] > 0)) {
        for (int k = 1; k <= T; ++k) concSurface[size_t(k)][r][c] = 0;
        continue;
      }
      // Inflow across the four faces, m³ (positive flux levels 1 and 7 point into the cell, 3 and 5 out).
      const double* q = fluxes[r][c];
      const double in[4] = {std::max(q[1], 0.0) * dtUsed, std::max(-q[3], 0.0) * dtUsed,
                            std::max(-q[5], 0.0) * dtUsed, std::max(q[7], 0.0) * dtUsed};
      const double out = (std::max(-q[1], 0.0) + std::max(q[3], 0.0) + std::max(q[5], 0.0) + std::max(-q[7], 0.0)) * dtUsed;
      static constexpr long dr[4] = {-1, 0, 1, 0}, dc[4] = {0, 1, 0, -1};
      double volume = 0;
      double mass[kMaxTracers + 1] = {};
      // The lowest and highest concentration of the water that came together in the cell.
      double lo[kMaxTracers + 1], hi[kMaxTracers + 1];
      for (int k = 1; k <= T; ++k) lo[k] = hi[k] = concSurfaceOld[size_t(k)][r][c];
      const bool heldWater = headOld[r][c] > elevation[r][c];
      for (int f = 0; f < 4; ++f) {
        const long rr = r + dr[f], cc = c + dc[f];
        if (!(in[f] > 0) || rr < 1 || rr > nrows || cc < 1 || cc > ncols) continue;
        for (int k = 1; k <= T; ++k) {
          const double x = concSurfaceOld[size_t(k)][rr][cc];
          mass[k] += in[f] * x;
          if (!heldWater && volume == 0) lo[k] = hi[k] = x;
          lo[k] = std::min(lo[k], x);
          hi[k] = std::max(hi[k], x);
        }
        volume += in[f];
      }
      if (river) {
        const double delivered = Delivered6(r, c, dtUsed);
        for (int k = 1; k <= T; ++k) {
          if (volume > 0) concQD[size_t(k)][r][c] += delivered * mass[k] / volume;
          concSurface[size_t(k)][r][c] = 0;
        }
        continue;
      }
      const double area = CellX(r, c) * CellY(r, c);
      const double held = std::max(0.0, headOld[r][c] - elevation[r][c]) * area;  // m³ at the sub-step start
      const double kept = std::max(0.0, head[r][c] - elevation[r][c]) * area;     // m³ after it
      // The water kept is a difference of two levels, heights above the datum, and so only as exact as the
      // last digits of a level: a cell that gave all it held keeps at most a residue of them, whose mass over
      // it could be any concentration, and a shallow cell's concentration carries their error. Where the
      // mixture would leave the concentrations that came together by no more than that error, or the cell
      // keeps no more than a residue, it takes the nearest of them.
      const double z = elevation[r][c];
      const double level = 1e-13 * std::max(1.0, std::fabs(z));  // m, some units of a level's last digit
      const bool residue = head[r][c] - z <= 1000 * level;
      const double noise = kept > 0 ? 4 * level * CellX(r, c) * CellY(r, c) / kept : 0.0;
      for (int k = 1; k <= T; ++k) {
        const double own = concSurfaceOld[size_t(k)][r][c];
        const double m = std::max(0.0, (held - out) * own + mass[k]);
        double x = kept > 0 ? m / kept : 0.0;
        const double tolerance = noise * std::max(std::fabs(lo[k]), std::fabs(hi[k]));
        if (kept > 0 && (residue || (x >= lo[k] - tolerance && x <= hi[k] + tolerance))) x = std::clamp(x, lo[k], hi[k]);
        concSurface[size_t(k)][r][c] = x;
      }
    }
}

void surfaceroutingclass::DeliverToRivers(double dtUsed) {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
  for (long r = first; r <= last; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      const uint8_t kind = KindRow(r)[c];  // classified at the start of the soil sub-step
      if (!(kind & kValidCell)) continue;
      if (kind & kRiverCell) {
        directflow[r][c] += Delivered6(r, c, dtUsed);
      } else {
        directflow[r][c] = 0;
      }
      const double z = elevation[r][c];
      head[r][c] = std::max(head[r][c], z);
      surfaceStorage[r][c] = (head[r][c] - z) * 1000;
      headOld[r][c] = head[r][c];
      // The last drop of a cell carries no tracer on.
      if (!(surfaceStorage[r][c] > 0))
        for (size_t k = 1; k < concSurface.size(); ++k) concSurface[k][r][c] = 0;
    }
}
