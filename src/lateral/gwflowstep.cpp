// The groundwater sub-step: leakage, layer set-up, transmissivities, the solvers of every layer, flows,
// baseflow to the soil column and the balance of every cell.
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/signals.h"
#include "lateral/gwflow.h"
#include "lateral/gwflow_kernels.h"

namespace {
// Largest of two errors, where a NaN stays: a diverged solution must end the iteration.
inline double MaxError(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a > b ? a : b;
}
}  // namespace

void gwflowclass::BeginStep(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  stepShortfall = 0;
  stepShortfallCells = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) boundaryOut[r][c] = Own(r, c) ? 0.0 : nodata;
  if (omp_in_parallel()) {
    hour = h, day = d, month = m, year = y;
    return;
  }
  teilmodellklasse::RunStep(h, d, m, y);
}

bool gwflowclass::ProgressDue() const {
  if (reportInterval <= 0 || omp_in_parallel()) return false;
  return reportInterval == 1 || (hour + long(minToIntEndHours)) % reportInterval == 0;
}

double gwflowclass::EffectiveThickness(int L, long r, long c) const {
  const double D = layers[size_t(L)].D[r][c];
  if (L != 1) return D;
  if (frozenSoil) {
    const double f = frozenSoil[r][c];
    return f > nodata ? std::max(0.0, D - f * frozenDepthScaling) : D;
  }
  if (thawDepth) {
    const double t = thawDepth[r][c];  // depth below the surface, negative
    if (t > nodata && -t < D) return -t;
  }
  return D;
}

void gwflowclass::RunStep(long, long, long, long) {
  if (flowControl == 0) return;
  CountShortfall();
  for (size_t t = 1; t < gwTracers.size(); ++t)
    for (size_t L = 1; L < gwTracers[t].layers.size(); ++L)
      if (gwTracers[t].layers[L].statistics) gwTracers[t].layers[L].statistics->ResetStep();

  // The line solver moves no water between layers, so none is booked or mixed: its leakage grids stay 0.
  if (method == 1)
    for (int L = 1; L < layerCount; ++L) ComputeLeakage(L);
  for (int L = 1; L <= layerCount; ++L) SetUpLayer(L);
  ComputeTransmissivities();

  const bool progress = ProgressDue();
  for (int L = 1; L <= layerCount; ++L) {
    if (progress) *log << "GWlevel " << L << ", MPI-rank " << processNumber << ", Steps ";
    iterations = 0;
    lastError = 0;
    factorSum = factorCount = 0;
    if (method == 1) {
      do {
        ++iterations;
        lastError = SorSweep(L);
        if (StopRequested()) AnswerStopRequest(log);
      } while (iterations < maxiter && lastError > maxErrorAllowed);
    } else if (method == 2) {
      iterations = 1;
      lastError = DirectSolve(L);
    }
    // The oscillations are only reported.
    const int oscillating = progress ? CountOscillations(L) : 0;
    if (progress) {
      if (method == 1) {
        const double factor = adaptiveRelaxation ? (factorCount > 0 ? factorSum / factorCount : 0.0) : sorParameter;
        *log << iterations << " err " << lastError << ", SOR " << factor << ", osc. at " << oscillating
             << " points (av: " << (oscillating > 0 ? oscSum / oscillating : 0.0) << ", max " << oscMax << ")"
             << "[end-entry]";
      } else {
        // The line solver makes one pass: its count and largest change end the entry.
        *log << iterations << " err " << lastError << "[end-entry]";
      }
    }
    FinishLayer(L);
  }
  ComputeFlows();
  ComputeBaseflow();
  for (int L = 1; L <= layerCount; ++L) Balance(L);
  MixTracers();
  RecordControlPoint();
}

// After a layer's solution. A head that is no number would pass into the soil columns as their baseflow
// and on into every model after them: the run ends here, at the first such cell in row order.
// Water that crosses the layer's boundary conditions in the sub-step, as outflow in mm of the cell: a fixed
// head gives up what the storage of its own cell gained (at layer 1 its soil column, by the baseflow) and,
// with the relaxation, the leakage it received from the layers next to it and what flowed from it into
// its free neighbours, with the time-weighted heads of their equations (the line solver adds its lateral
// part pass by pass). A fixed inflow brings its water into every free cell the solvers compute.
void gwflowclass::FinishLayer(int L) {
  Layer& l = layers[size_t(L)];
  const Layer& l1 = layers[1];
  const Layer* above = L > 1 ? &layers[size_t(L - 1)] : nullptr;
  const Layer* below = L < layerCount ? &layers[size_t(L + 1)] : nullptr;
  const double dt = SubstepSeconds(), w = alpha;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  auto weighted = [&](long r, long c) { return (1 - w) * l.h0[r][c] + w * l.h[r][c]; };
  auto free = [&](long r, long c) { return Computed(r, c) && l.fixh[r][c] == nodata; };
  std::vector<long> rowFirst(size_t(nrows) + 2, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols))
  for (long r = r1; r <= r2; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!Computed(r, c)) continue;
      if (!std::isfinite(l.h[r][c]) && rowFirst[size_t(r)] == 0) rowFirst[size_t(r)] = c;
      if (l.fixh[r][c] == nodata) {
        if (l.fixq[r][c] > nodata) boundaryOut[r][c] -= l.fixq[r][c] * dt * 1000.0;
        continue;
      }
      const double A = Dx(r, c) * Dy(r, c);
      const double S = method == 1 && l.h0[r][c] < l.top[r][c] ? l1.S[r][c] : l.S[r][c];
      double out = -S * (l.h[r][c] - l.h0[r][c]);  // m
      if (method == 1) {
        if (above) out -= above->leak[r][c] * dt;
        if (below) out += l.leak[r][c] * dt;
        const double hf = weighted(r, c);
        double taken = 0;  // m³/s
        if (r < nrows && free(r + 1, c))
          taken += Dx(r + 1, c) / Dy(r + 1, c) * l.TY[r][c] * (hf - weighted(r + 1, c));
        if (r > 1 && free(r - 1, c))
          taken += Dx(r - 1, c) / Dy(r - 1, c) * l.TY[r - 1][c] * (hf - weighted(r - 1, c));
        if (c < ncols && free(r, c + 1))
          taken += Dy(r, c + 1) / Dx(r, c + 1) * l.TX[r][c] * (hf - weighted(r, c + 1));
        if (c > 1 && free(r, c - 1))
          taken += Dy(r, c - 1) / Dx(r, c - 1) * l.TX[r][c - 1] * (hf - weighted(r, c - 1));
        out -= taken * dt / A;
      }
      boundaryOut[r][c] += out * 1000.0;
      l.bal[r][c] += out * 1000.0;
    }
  }
  for (long r = r1; r <= r2; ++r) {
    const long c = rowFirst[size_t(r)];
    if (c == 0) continue;
    ThrowFatal(log, kFloatingPointTrapCode, "FATAL: in modul ", moduleName, ":\n", "the hydraulic head of layer ", L,
               " at row ", r, ", column ", c, " is no finite number (", l.h[r][c], ") at ", day, ".", month, ".",
               year, " ", hour, " h: the groundwater flow cannot be computed");
  }
}

// Leakage between layer L and L + 1 from the heads of the end of the previous sub-step.
void gwflowclass::ComputeLeakage(int L) {
  const Layer& u = layers[size_t(L)];
  const Layer& d = layers[size_t(L + 1)];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      if (zoneGrid[r][c] == nodata) {
        u.leak[r][c] = 0;
        continue;
      }
      if (!Own(r, c)) continue;
      u.leak[r][c] = Glacier(r, c) >= 1 ? 0.0 : gwflow::Leakage(u.h[r][c], d.h[r][c], d.top[r][c], u.K[r][c]);
    }
  }
}

void gwflowclass::SetUpLayer(int L) {
  Layer& l = layers[size_t(L)];
  const size_t tracerCountHere = gwTracers.size();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!Computed(r, c)) continue;
      l.h00[r][c] = l.h0[r][c];
      // The balance grid of a fixed head gathers what crosses it while the layer is solved (mm of the
      // cell, as outflow); the balance of the sub-step then books it as the cell's boundary flux.
      if (l.fixh[r][c] != nodata) l.bal[r][c] = 0;
      if (L == 1) {
        // Layer 1 starts at the soil column's table, with the surface water when the table is at the surface.
        const double gd = gwDistance[r][c];
        double hs = elevation[r][c] + gd;
        if (std::fabs(gd) < 0.001) {
          if (pondsInUse) hs += ponding[r][c] / 1000.0;
          else if (surfaceStorage && surfaceStorage[r][c] > 0) hs += surfaceStorage[r][c] / 1000.0;
        }
        l.h[r][c] = l.hit[r][c] = l.h0[r][c] = hs;
      } else {
        l.hit[r][c] = l.h0[r][c] = l.h[r][c];
      }
      for (size_t t = 1; t < tracerCountHere; ++t)
        if (tracerTable[t].radioactive == 1) gwTracers[t].layers[size_t(L)].conc[r][c] *= tracerTable[t].decayFactor;
    }
  }
}

void gwflowclass::ComputeTransmissivities() {
  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      for (long c = 1; c <= ncols; ++c) {
        if (!Computed(r, c)) {
          l.TX[r][c] = l.TY[r][c] = 0;
          continue;
        }
        const double g = Glacier(r, c);
        const double h = l.h[r][c], top = l.top[r][c], D = l.D[r][c];
        const double De = EffectiveThickness(L, r, c);
        // One direction: the cell (k), the neighbour (rn, cn), the cell's unconfined test.
        auto face = [&](long rn, long cn, bool inside, double** k, bool unconfined) {
          double Tc = g > 0 ? 0.0 : gwflow::CellTransmissivity(unconfined, h, top, De, D, k[r][c]);
          const bool valid = inside && zoneGrid[rn][cn] != nodata && !ZoneBlocked(r, c, rn, cn);
          double Tn = 0, hn = 0, kn = 0, gn = 1;
          if (valid) {
            hn = l.h[rn][cn];
            kn = k[rn][cn];
            gn = Glacier(rn, cn);
            if (gn <= 0) {
              const double topn = l.top[rn][cn];
              Tn = gwflow::CellTransmissivity(hn < topn + 0.01, hn, topn, EffectiveThickness(L, rn, cn), l.D[rn][cn], kn);
            }
          }
          // A dry cell takes the wet neighbour's transmissivity when water flows into it.
          if (Tc <= 0) Tc = (valid && Tn > 0 && hn > h && k[r][c] > 0 && g == 0) ? Tn : 0.0;
          if (Tn <= 0) Tn = (valid && Tc > 0 && hn < h && kn > 0 && gn == 0) ? Tc : 0.0;
          return inside ? gwflow::FaceTransmissivity(Tc, Tn) : 0.0;
        };
        l.TX[r][c] = face(r, c + 1, c < ncols, l.kx, h <= top + 0.01);
        l.TY[r][c] = face(r + 1, c, r < nrows, l.ky, h < top + 0.01);
      }
    }
  }
}

// One sweep of successive over-relaxation. Rows are swept in two colours, odd rows first, then even rows:
// the rows of one colour see only rows of the other, so the sweep gives the same heads with any number
// of threads, while each row still reads the freshest heads of its neighbour rows.
double gwflowclass::SorSweep(int L) {
  Layer& l = layers[size_t(L)];
  const Layer& l1 = layers[1];
  const Layer* above = L > 1 ? &layers[size_t(L - 1)] : nullptr;
  const double dt = SubstepSeconds();
  const double w = alpha;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  std::vector<double> rowError(size_t(nrows) + 2, 0.0), rowSum(size_t(nrows) + 2, 0.0),
      rowCount(size_t(nrows) + 2, 0.0);
  for (int colour = 0; colour < 2; ++colour) {
    const long rows = r2 - (r1 + colour) >= 0 ? (r2 - (r1 + colour)) / 2 + 1 : 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(rows * ncols))
    for (long k = 0; k < rows; ++k) {
      const long r = r1 + colour + 2 * k;
      const RowExtent e = rowExtents[r];
      double err = 0, sum = 0, count = 0;
      for (long c = e.first; c <= e.last; ++c) {
        if (!Computed(r, c)) continue;
        if (l.fixh[r][c] != nodata) {
          l.h[r][c] = l.h0[r][c] = l.h00[r][c] = l.fixh[r][c];
          continue;
        }
        const double dx = Dx(r, c), dy = Dy(r, c), A = dx * dy;
        const double hc = l.h[r][c], h0 = l.h0[r][c];
        const double hN = r > 1 ? (1 - w) * l.h0[r - 1][c] + w * l.h[r - 1][c] : hc;
        const double hS = r < nrows ? (1 - w) * l.h0[r + 1][c] + w * l.h[r + 1][c] : hc;
        const double hE = c < ncols ? (1 - w) * l.h0[r][c + 1] + w * l.h[r][c + 1] : hc;
        const double hW = c > 1 ? (1 - w) * l.h0[r][c - 1] + w * l.h[r][c - 1] : hc;
        const double cN = r > 1 ? dx / dy * l.TY[r - 1][c] : 0.0;
        const double cS = dx / dy * l.TY[r][c];
        const double cE = dy / dx * l.TX[r][c];
        const double cW = c > 1 ? dy / dx * l.TX[r][c - 1] : 0.0;
        const double C = cN + cS + cE + cW;
        const double top = l.top[r][c];
        // Unconfined storage is the drainable porosity of the soil column's layer.
        const double Ss = h0 < top ? l1.S[r][c] : l.S[r][c];
        double R = Ss / dt * h0 + l.leak[r][c];
        if (above) R -= above->leak[r][c];
        if (l.fixq[r][c] > nodata) R += l.fixq[r][c];
        const double hn = (R * A + cN * hN + cS * hS + cE * hE + cW * hW - (1 - w) * h0 * C) / (w * C + A * Ss / dt);
        double e1 = std::fabs(hn - hc);
        if (top <= h0) e1 /= 5;
        err = MaxError(err, e1);
        if (!adaptiveRelaxation) {
          l.h[r][c] = sorParameter == 1 ? hn : hc + sorParameter * (hn - hc);
        } else {
          const double f = gwflow::AdaptiveFactor(l.hit[r][c], hc, hn);
          l.h[r][c] = hc + f * (hn - hc);
          l.hit[r][c] = hc;
          sum += f;
          count += 1;
        }
      }
      rowError[size_t(r)] = err;
      rowSum[size_t(r)] = sum;
      rowCount[size_t(r)] = count;
    }
  }
  double err = 0;
  factorSum = factorCount = 0;
  for (long r = r1; r <= r2; ++r) {
    err = MaxError(err, rowError[size_t(r)]);
    factorSum += rowSum[size_t(r)];
    factorCount += rowCount[size_t(r)];
  }
  return err;
}

// Rows are solved implicitly along the row, a tridiagonal system per run of connected free cells, with
// the exchange across rows taken from the heads at the start of the pass. That explicit part keeps every
// head between the heads it mixes only while a pass is no longer than S / (TY_N / (dy dy_N) + TY_S /
// (dy dy_S)) at every solved cell; beyond it a confined layer's small storage lets the heads swing ever
// further (a storage coefficient of 1e-3 under 2e-3 m²/s on 100 m cells allows 2500 s). The sub-step is
// therefore split into as many equal passes as the tightest cell needs; each pass moves exactly the water
// its fluxes say, so the layer's water is kept whatever the number.
double gwflowclass::DirectSolve(int L) {
  Layer& l = layers[size_t(L)];
  const double dt = SubstepSeconds();
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  auto connected = [&](long r, long c) {
    return l.TX[r][c] > 0 || l.TY[r][c] > 0 || (c > 1 && l.TX[r][c - 1] > 0) || (r > 1 && l.TY[r - 1][c] > 0);
  };
  auto solvable = [&](long r, long c) {
    return Own(r, c) && Glacier(r, c) < 1 && l.fixh[r][c] == nodata && connected(r, c);
  };
  // A neighbour that no water of this cell reaches.
  auto blocked = [&](long r, long c, long rn, long cn) {
    return zoneGrid[rn][cn] == nodata || (glacier && glacier[rn][cn] == 1) || ZoneBlocked(r, c, rn, cn);
  };
  auto otherProcess = [&](long r, long c) {
    return mpiRegions && zoneGrid[r][c] != nodata && mpiRegions[r][c] != double(processNumber);
  };
  // Conductances across rows of a solved cell (1/s times its storage coefficient): north and south.
  auto acrossNorth = [&](long r, long c) {
    return (r > 1 && !blocked(r, c, r - 1, c)) ? l.TY[r - 1][c] / (Dy(r, c) * Dy(r - 1, c)) : 0.0;
  };
  auto acrossSouth = [&](long r, long c) {
    return (r < nrows && !blocked(r, c, r + 1, c)) ? l.TY[r][c] / (Dy(r, c) * Dy(r + 1, c)) : 0.0;
  };

  // Which cells are solved and their conductances across rows, kept for the passes (none of them
  // depends on the heads); the longest stable pass of every row, then of the layer, in row order.
  const size_t stride = size_t(ncols) + 1;
  auto at = [&](long r, long c) { return size_t(r - r1) * stride + size_t(c); };
  if (lineSolvable.size() < size_t(r2 - r1 + 1) * stride) {  // sized at construction for the line solver
    lineSolvable.assign(size_t(r2 - r1 + 1) * stride, 0);
    lineAcrossNorth.assign(lineSolvable.size(), 0.0);
    lineAcrossSouth.assign(lineSolvable.size(), 0.0);
  }
  std::vector<double> rowStable(size_t(nrows) + 2, std::numeric_limits<double>::infinity());
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols))
  for (long r = r1; r <= r2; ++r) {
    const RowExtent e = rowExtents[r];
    double stable = std::numeric_limits<double>::infinity();
    char* solvableRow = lineSolvable.data() + at(r, 0);
    double* northRow = lineAcrossNorth.data() + at(r, 0);
    double* southRow = lineAcrossSouth.data() + at(r, 0);
    for (long c = 1; c <= ncols; ++c) {
      solvableRow[c] = solvable(r, c) ? 1 : 0;
      if (!solvableRow[c]) continue;
      northRow[c] = acrossNorth(r, c);
      southRow[c] = acrossSouth(r, c);
      if (c < e.first || c > e.last) continue;
      const double across = northRow[c] + southRow[c];
      if (across > 0) stable = std::min(stable, l.S[r][c] / across);
    }
    rowStable[size_t(r)] = stable;
  }
  // The same from what is kept, for rows of this process.
  auto solved = [&](long r, long c) { return r >= r1 && r <= r2 ? lineSolvable[at(r, c)] != 0 : solvable(r, c); };
  auto keptNorth = [&](long r, long c) { return r >= r1 && r <= r2 ? lineAcrossNorth[at(r, c)] : acrossNorth(r, c); };
  auto keptSouth = [&](long r, long c) { return r >= r1 && r <= r2 ? lineAcrossSouth[at(r, c)] : acrossSouth(r, c); };
  double stable = std::numeric_limits<double>::infinity();
  for (long r = r1; r <= r2; ++r) stable = std::min(stable, rowStable[size_t(r)]);
  const int passes = gwflow::LinePasses(dt, stable);
  const double dtp = dt / passes;
  if (passes > kManyLinePasses && !manyPassesReported[size_t(L)]) {
    manyPassesReported[size_t(L)] = true;
    *log << "WARNING: " << moduleName << ": the line solver splits the sub-step of layer " << L << " into " << passes
         << " passes (its storage coefficient is small against its transmissivity across rows); the run takes "
            "that much longer"
         << "[end-entry]";
  }

  // Nothing may leave the parallel region: a thread without memory for its work rows solves no row, and
  // the failure ends the run after the loop.
  bool noMemory = false;
  std::vector<double> rowChange(size_t(nrows) + 2, 0.0);
  for (int pass = 0; pass < passes && !noMemory; ++pass) {
    if (pass > 0 && StopRequested()) AnswerStopRequest(log);
    const bool last = pass == passes - 1;
    // The heads at the start of the pass, from which the exchange across rows is taken: the start heads
    // of the sub-step in its first pass.
    if (pass > 0) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols))
      for (long r = r1; r <= r2; ++r) {
        const RowExtent e = rowExtents[r];
        for (long c = e.first; c <= e.last; ++c)
          if (Computed(r, c)) l.hit[r][c] = l.h[r][c];
      }
    }
    double** hs = pass == 0 ? l.h0 : l.hit;
#pragma omp parallel num_threads(parallel::RowTeam(r1, r2, ncols))
    {
      std::vector<double> work;
      try {
        work.resize(5 * (size_t(ncols) + 1));
      } catch (...) {
#pragma omp atomic write
        noMemory = true;
      }
      const bool hasWork = !work.empty();
      double* sub = work.data();
      double* diag = hasWork ? sub + ncols + 1 : nullptr;
      double* sup = hasWork ? diag + ncols + 1 : nullptr;
      double* rhs = hasWork ? sup + ncols + 1 : nullptr;
      double* x = hasWork ? rhs + ncols + 1 : nullptr;
#pragma omp for schedule(dynamic, 1)
      for (long r = r1; r <= r2; ++r) {
        if (!hasWork) continue;
        const RowExtent e = rowExtents[r];
        const char* solvableRow = lineSolvable.data() + at(r, 0);
        const double* northRow = lineAcrossNorth.data() + at(r, 0);
        const double* southRow = lineAcrossSouth.data() + at(r, 0);
        double change = 0;
        for (long c = e.first; c <= e.last; ++c) {
          if (!solvableRow[c]) {
            if (l.fixh[r][c] != nodata) l.h[r][c] = l.fixh[r][c];
            if (l.fixq[r][c] != nodata && !connected(r, c)) l.h[r][c] += l.fixq[r][c] * dtp / l.S[r][c];
            continue;
          }
          const long c1 = c;
          long c2 = c;
          while (c2 + 1 <= e.last && solvableRow[c2 + 1] && !ZoneBlocked(r, c1, r, c2 + 1)) ++c2;
          for (long cc = c1; cc <= c2; ++cc) {
            const long k = cc - c1;
            const double dx = Dx(r, cc), S = l.S[r][cc];
            const double aW = (cc > 1 && !blocked(r, cc, r, cc - 1)) ? l.TX[r][cc - 1] / Dx(r, cc - 1) : 0.0;
            const double aE = (cc < ncols && !blocked(r, cc, r, cc + 1)) ? l.TX[r][cc] / Dx(r, cc + 1) : 0.0;
            const double fN = r > 1 ? northRow[cc] * (hs[r][cc] - hs[r - 1][cc]) : 0.0;
            const double fS = r < nrows ? southRow[cc] * (hs[r + 1][cc] - hs[r][cc]) : 0.0;
            diag[k] = -dx * S / dtp - aW - aE;
            double b = -S * l.h[r][cc] / dtp - fS + fN;
            if (l.fixq[r][cc] != nodata) b -= l.fixq[r][cc];
            b *= dx;
            sub[k] = aW;
            sup[k] = aE;
            // Known row neighbours go to the right-hand side: a fixed head is its fixed value whatever the
            // head grid holds before that cell is reached in the scan.
            if (cc > 1 && aW != 0) {
              if (l.fixh[r][cc - 1] != nodata) b -= aW * l.fixh[r][cc - 1], sub[k] = 0;
              else if (otherProcess(r, cc - 1)) b -= aW * l.h[r][cc - 1], sub[k] = 0;
            }
            if (cc < ncols && aE != 0) {
              if (l.fixh[r][cc + 1] != nodata) b -= aE * l.fixh[r][cc + 1], sup[k] = 0;
              else if (otherProcess(r, cc + 1)) b -= aE * l.h[r][cc + 1], sup[k] = 0;
            }
            rhs[k] = b;
          }
          const int m = int(c2 - c1);
          sub[0] = 0;
          sup[m] = 0;
          gwflow::ThomasSolve(sub, diag, sup, rhs, x, m);
          for (long cc = c1; cc <= c2; ++cc) {
            // The change over the sub-step: a solved cell's head before the solve is its start head.
            if (last) change = MaxError(change, std::fabs(x[cc - c1] - l.h0[r][cc]));
            l.h[r][cc] = x[cc - c1];
          }
          c = c2;
        }
        if (last) rowChange[size_t(r)] = change;
        // What the solved neighbours of the row's fixed heads took from them in the pass (mm of the fixed
        // cell, as outflow), with the very fluxes of their equations: along the row from the new heads,
        // across rows from the heads at the start of the pass.
        for (long c = e.first; c <= e.last; ++c) {
          if (l.fixh[r][c] == nodata || !Computed(r, c)) continue;
          const double hf = l.fixh[r][c];
          double taken = 0;  // m³/s
          if (c < ncols && solvableRow[c + 1] && !blocked(r, c + 1, r, c))
            taken += Dy(r, c + 1) * l.TX[r][c] / Dx(r, c) * (hf - l.h[r][c + 1]);
          if (c > 1 && solvableRow[c - 1] && !blocked(r, c - 1, r, c))
            taken += Dy(r, c - 1) * l.TX[r][c - 1] / Dx(r, c) * (hf - l.h[r][c - 1]);
          if (r < nrows && solved(r + 1, c))
            taken += Dx(r + 1, c) * Dy(r + 1, c) * keptNorth(r + 1, c) * (hs[r][c] - hs[r + 1][c]);
          if (r > 1 && solved(r - 1, c))
            taken += Dx(r - 1, c) * Dy(r - 1, c) * keptSouth(r - 1, c) * (hs[r][c] - hs[r - 1][c]);
          if (taken != 0) {
            const double mm = taken * dtp / (Dx(r, c) * Dy(r, c)) * 1000.0;
            boundaryOut[r][c] -= mm;
            l.bal[r][c] -= mm;
          }
        }
      }
    }
  }
  if (noMemory) MemoryError(23);
  iterations = passes;
  double change = 0;
  for (long r = r1; r <= r2; ++r) change = MaxError(change, rowChange[size_t(r)]);
  return change;
}

int gwflowclass::CountOscillations(int L) {
  const Layer& l = layers[size_t(L)];
  const double tol = maxErrorAllowed;
  int count = 0;
  oscSum = oscMax = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!Own(r, c)) continue;
      const double d1 = l.h0[r][c] - l.h00[r][c];
      const double d2 = l.h[r][c] - l.h0[r][c];
      if ((d1 > tol && d2 < -tol) || (d1 < -tol && d2 > tol)) {
        ++count;
        oscSum += std::fabs(d2);
        oscMax = std::max(oscMax, std::fabs(d2));
      }
    }
  }
  return count;
}

void gwflowclass::ComputeFlows() {
  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      for (long c = 1; c <= ncols; ++c) {
        if (zoneGrid[r][c] == nodata) {
          l.qx[r][c] = l.qy[r][c] = 0;
          continue;
        }
        if (!Own(r, c)) continue;
        if (Glacier(r, c) >= 1) {
          l.qx[r][c] = l.qy[r][c] = 0;
          continue;
        }
        // The cell's own conductivity: the flux as the cell sees it.
        if (c == ncols) l.qx[r][c] = 0;
        else if (zoneGrid[r][c + 1] == nodata) l.qx[r][c] = nodata;
        else if (Glacier(r, c + 1) >= 1) l.qx[r][c] = 0;
        else l.qx[r][c] = (l.h[r][c] - l.h[r][c + 1]) * l.kx[r][c] / Dx(r, c);
        if (r == nrows) l.qy[r][c] = 0;
        else if (zoneGrid[r + 1][c] == nodata) l.qy[r][c] = nodata;
        else if (Glacier(r + 1, c) >= 1) l.qy[r][c] = 0;
        else l.qy[r][c] = (l.h[r][c] - l.h[r + 1][c]) * l.ky[r][c] / Dy(r, c);
      }
    }
  }
}

// The lowering of the layer-1 heads by lateral flow leaves the soil column as a rate (m/s).
void gwflowclass::ComputeBaseflow() {
  if (layerCount < 1) return;
  const Layer& l = layers[1];
  const double dt = SubstepSeconds();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      if (!Own(r, c)) continue;
      baseflow[r][c] = Glacier(r, c) < 1 ? (l.h0[r][c] - l.h[r][c]) * l.S[r][c] / dt : 0.0;
      demanded[r][c] = baseflow[r][c];
    }
  }
}

// Before the new rate overwrites it, "baseflow" holds the mm each column gave in the sub-step just ended,
// against the rate of the sub-step before. Water entering a column from below always finds a place (what
// the column cannot hold rises to the surface); only an outflow can fall short.
void gwflowclass::CountShortfall() {
  if (!demanded) return;
  const double dtMm = SubstepSeconds() * 1000.0;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  std::vector<double> rowSum(size_t(r2 - r1) + 1, 0.0);
  std::vector<long> rowCells(size_t(r2 - r1) + 1, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols))
  for (long r = r1; r <= r2; ++r) {
    double sum = 0;
    long cells = 0;
    for (long c = 1; c <= ncols; ++c) {
      if (!Own(r, c)) continue;
      const double due = demanded[r][c] * dtMm;
      double missing = due > 0 ? due - baseflow[r][c] : 0.0;
      // What the sum over the column's water sub-steps differs from the product by is round-off.
      if (!(missing > 1e-9 * std::max(1.0, due))) missing = 0;
      shortfall[r][c] = missing;
      if (missing > 0) {
        sum += missing;
        ++cells;
      }
    }
    rowSum[size_t(r - r1)] = sum;
    rowCells[size_t(r - r1)] = cells;
  }
  for (size_t k = 0; k < rowSum.size(); ++k) {
    stepShortfall += rowSum[k];
    stepShortfallCells += rowCells[k];
  }
}

void gwflowclass::Balance(int L) {
  Layer& l = layers[size_t(L)];
  const Layer& l1 = layers[1];
  const Layer* above = L > 1 ? &layers[size_t(L - 1)] : nullptr;
  const Layer* below = L < layerCount ? &layers[size_t(L + 1)] : nullptr;
  const double dt = SubstepSeconds();
  const size_t T = gwTracers.size();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      // A cell outside the zones has no head and no concentration (its neighbours' balances do not read
      // them: a face to such a cell carries nothing).
      if (zoneGrid[r][c] == nodata) {
        l.h[r][c] = nodata;
        for (size_t t = 1; t < T; ++t) gwTracers[t].layers[size_t(L)].conc[r][c] = nodata;
        continue;
      }
      if (!Own(r, c)) continue;
      if (Glacier(r, c) >= 1) {
        l.bal[r][c] = 0;
        continue;
      }
      const double dx = Dx(r, c), dy = Dy(r, c), A = dx * dy;
      const double h = l.h[r][c];
      const bool north = r > 1 && zoneGrid[r - 1][c] != nodata && l.qy[r - 1][c] != nodata;
      const bool south = r < nrows && zoneGrid[r + 1][c] != nodata && l.qy[r][c] != nodata;
      const bool east = c < ncols && zoneGrid[r][c + 1] != nodata && l.qx[r][c] != nodata;
      const bool west = c > 1 && zoneGrid[r][c - 1] != nodata && l.qx[r][c - 1] != nodata;
      // Inflow volumes of the sub-step, m³.
      const double QN = north ? (l.h[r - 1][c] - h) / dy * l.TY[r - 1][c] * dx * dt : 0.0;
      const double QS = south ? (l.h[r + 1][c] - h) / dy * l.TY[r][c] * dx * dt : 0.0;
      const double QE = east ? (l.h[r][c + 1] - h) / dx * l.TX[r][c] * dy * dt : 0.0;
      const double QW = west ? (l.h[r][c - 1] - h) / dx * l.TX[r][c - 1] * dy * dt : 0.0;
      const double QU = above ? -above->leak[r][c] * A * dt : 0.0;
      const double QD = below ? l.leak[r][c] * A * dt : 0.0;
      const double sumQ = QN + QS + QE + QW + QU + QD;
      // The storage change with the coefficient the solver used: relaxation takes the soil column's
      // drainable porosity where the layer is unconfined, the line solver always the layer's own. Both
      // solvers bring the fixed inflow in, so it is inflow here too, not imbalance.
      const double S = method == 1 && l.h0[r][c] < l.top[r][c] ? l1.S[r][c] : l.S[r][c];
      if (l.fixh[r][c] != nodata) {
        // A fixed head gives or takes whatever holds it, its fixed inflow included: the exchange its solver
        // booked (in the balance grid since the layer's set-up) is its boundary flux.
        l.bal[r][c] = ((h - l.h0[r][c]) * S - sumQ / A) * 1000.0 + l.bal[r][c];
        continue;
      }
      const double fixedIn = l.fixq[r][c] > nodata ? l.fixq[r][c] * A * dt : 0.0;  // m³
      l.bal[r][c] = ((h - l.h0[r][c]) * S - (sumQ + fixedIn) / A) * 1000.0;
    }
  }
}

// Tracers move with the water of the sub-step, cell by cell in the order of the flow
// (gwflow::MixInFlowOrder). A cell's water at the start is reckoned with the layer's own storage
// coefficient, with which its concentrations were set up; what crosses its faces is what the balance books.
void gwflowclass::MixTracers() {
  const size_t T = gwTracers.size();
  if (T <= 1 || layerCount < 1) return;
  const double dt = SubstepSeconds();
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  const long rows = r2 - r1 + 1;
  const int n = layerCount;
  const gwflow::MixBox box{n, r1, r2, ncols};
  gwflow::MixFlows& f = mixFlows;

  // Every face's volume once, in a pass over the rows of every layer, the water of every cell and which
  // cells are mixed: each volume is what enters the cell across its eastern (southern) face from the
  // neighbour, its negative enters the neighbour, reckoned with the western (northern) cell's widths.
  const long lines = long(n) * rows;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(lines * ncols))
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows) + 1;
    const long r = r1 + q % rows;
    const Layer& l = layers[size_t(L)];
    const size_t first = size_t(q) * size_t(ncols);
    double* east = f.east.data() + first;
    double* south = f.south.data() + first;
    double* water = f.water.data() + first;
    double* below = f.below.data() + first;
    const double* z = zoneGrid[r];
    const double* zs = r < nrows ? zoneGrid[r + 1] : nullptr;
    for (long c = 1; c <= ncols; ++c) {
      double fe = 0.0, fs = 0.0;
      if (c < ncols && z[c] != nodata && z[c + 1] != nodata && l.qx[r][c] != nodata)
        fe = (l.h[r][c + 1] - l.h[r][c]) / Dx(r, c) * l.TX[r][c] * Dy(r, c) * dt;
      if (zs && z[c] != nodata && zs[c] != nodata && l.qy[r][c] != nodata)
        fs = (l.h[r + 1][c] - l.h[r][c]) / Dy(r, c) * l.TY[r][c] * Dx(r, c) * dt;
      east[c - 1] = fe;
      south[c - 1] = fs;
      double V = 0.0, up = 0.0;
      if (Computed(r, c)) {
        const double A = Dx(r, c) * Dy(r, c);
        const double h0 = l.h0[r][c], top = l.top[r][c];
        V = l.S[r][c] * A * std::max(0.0, h0 < top ? h0 - top + l.D[r][c] : l.D[r][c]);
        if (L < n) up = l.leak[r][c] * A * dt;
      }
      water[c - 1] = V;
      below[c - 1] = up;
    }
    if (L == 1)
      for (long c = 1; c <= ncols; ++c) f.mixed[size_t(r - r1) * size_t(ncols) + size_t(c - 1)] = Computed(r, c) ? 1 : 0;
    // The face above the first row, which another process's row holds.
    if (r == r1 && r > 1) {
      const double* zn = zoneGrid[r - 1];
      for (long c = 1; c <= ncols; ++c) {
        double fn = 0.0;
        if (zn[c] != nodata && z[c] != nodata && l.qy[r - 1][c] != nodata)
          fn = (l.h[r][c] - l.h[r - 1][c]) / Dy(r - 1, c) * l.TY[r - 1][c] * Dx(r - 1, c) * dt;
        f.northEdge[size_t(L - 1) * size_t(ncols) + size_t(c - 1)] = fn;
      }
    }
  }

  mixConc.clear();
  for (size_t t = 1; t < T; ++t)
    for (int L = 1; L <= n; ++L) mixConc.push_back(gwTracers[t].layers[size_t(L)].conc);
  gwflow::MixInFlowOrder(box, f, mixConc.data(), int(T - 1), mixVolumes.data() + 1, mixWork);

  // The mixing grid of a tracer shows its lowest layer.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols))
  for (long r = r1; r <= r2; ++r) {
    const char* mixed = f.mixed.data() + size_t(r - r1) * size_t(ncols);
    for (size_t t = 1; t < T; ++t) {
      const double* lowest = gwTracers[t].layers[size_t(n)].conc[r];
      double* shown = gwTracers[t].mixing[r];
      for (long c = 1; c <= ncols; ++c)
        if (mixed[c - 1]) shown[c] = lowest[c];
    }
  }
  FinishMixing();
}

// The tables, each zone's sums over its cells in row order, the zones side by side.
void gwflowclass::FinishMixing() {
  const size_t T = gwTracers.size();
  const int n = layerCount;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  if (!mixZoneRuns.Built()) {
    // The own cells of each zone over whole rows (the zone grid and the process's cells do not change
    // during a run; a cell under a glacier is left out when the sums are taken, as glaciers may change).
    const std::vector<RowExtent> whole(size_t(r2) + 1, RowExtent{1, ncols});
    mixZoneRuns.Build(r1, r2, whole.data(), zoneCount, [&](long r, long c) {
      const int32_t z = Own(r, c) ? ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]) : 0;
      return z > 0 && z <= zoneCount ? int(z) : -1;
    });
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(mixZoneRuns.Team())
  for (int z = 1; z <= zoneCount; ++z)
    for (int L = 1; L <= n; ++L)
      for (size_t t = 1; t < T; ++t) {
        TracerLayer& tl = gwTracers[t].layers[size_t(L)];
        if (tl.zones.empty()) continue;
        ZoneRecord sums = tl.zones[size_t(z)];
        for (const ZoneRuns::Run& run : mixZoneRuns.Of(z)) {
          const long r = run.row;
          const double* g = glacier ? glacier[r] : nullptr;
          const double* conc = tl.conc[r];
          const double* volume = mixVolumes[size_t(L)][r];
          for (long c = run.first; c <= run.last; ++c) {
            if (g && g[c] >= 1) continue;
            const double w = relCellArea ? relCellArea[r][c] : 1.0;
            sums.cellCount += conc[c] * w;
            sums.areaSum += volume[c] * w;
            sums.areaSum2 += w;
          }
        }
        tl.zones[size_t(z)] = sums;
      }
}
