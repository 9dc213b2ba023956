// The groundwater sub-step: leakage, layer set-up, transmissivities, the solvers of every layer, flows,
// baseflow to the soil column and the balance of every cell.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/responseunit.h"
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
  // A tracer table's row shows the groundwater as the step's last sub-step leaves it: the step is counted
  // once, here, and each sub-step's mixing fills the sums anew.
  for (size_t t = 1; t < gwTracers.size(); ++t)
    for (size_t L = 1; L < gwTracers[t].layers.size(); ++L)
      if (gwTracers[t].layers[L].statistics) gwTracers[t].layers[L].statistics->ResetStep();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      boundaryOut[r][c] = Own(r, c) ? 0.0 : nodata;
      for (size_t t = 1; t < gwTracers.size(); ++t)
        if (gwTracers[t].boundary) gwTracers[t].boundary[r][c] = 0.0;
    }
  if (omp_in_parallel()) {
    hour = h, day = d, month = m, year = y;
    return;
  }
  teilmodellklasse::RunStep(h, d, m, y);
}

bool gwflowclass::ProgressDue() const {
  if (omp_in_parallel()) return false;
  return ::ProgressDue(reportInterval, hour, day, month, year, long(minToIntEndHours));
}

double gwflowclass::EffectiveThickness(int L, long r, long c) const {
  const double D = layers[size_t(L)].D[r][c];
  if (L != 1) return D;
  if (frozenSoil) {
    const double f = frozenSoil[r][c];
    return f > nodata ? std::max(0.0, D - f * frozenDepthScaling) : D;
  }
  if (thawDepth) {
    // The snow model's permafrost thaw depth: m below the ground, positive (0: frozen to the top).
    const double t = thawDepth[r][c];
    if (t > nodata && t < D) return std::max(0.0, t);
  }
  return D;
}

void gwflowclass::RunStep(long, long, long, long) {
  if (flowControl == 0) return;
  StartSubstep();
  water.dt = SubstepSeconds();

  for (int L = 1; L <= layerCount; ++L) SetUpLayer(L);
  // The line solver moves no water between layers, so none is booked or mixed: its leakage grids stay 0.
  if (method == 1 && layerCount > 1) ComputeLeakage();
  ComputeTransmissivities();

  const bool progress = ProgressDue();
  iterations = 0;
  lastError = 0;
  factorSum = factorCount = 0;
  if (method == 1) {
    // The layers of a cell are solved together, joined by their leakage (gwflow::SolveColumn): a layer of
    // small storage then follows the layers around it within the sweeps instead of swinging on its own.
    const size_t work = size_t(std::max(1, omp_get_max_threads())) * kColumnWork * size_t(layerCount + 1);
    if (columnWork.size() < work) columnWork.resize(work);
    const size_t perLayer = work / kColumnWork;
    if (columnCells.size() < perLayer) columnCells.resize(perLayer);
    if (columnLeak.size() < perLayer) columnLeak.resize(perLayer);
    do {
      ++iterations;
      lastError = SorSweep();
      if (StopRequested()) AnswerStopRequest(log);
    } while (iterations < maxiter && lastError > maxErrorAllowed);
    sweepsOfRun_ += iterations;
    for (int L = 1; L <= layerCount; ++L) RelaxationFlows(L);
    if (layerCount > 1) SetLeakage();
    gwflow::LimitOutflows(water, limitWork);
  }
  for (int L = 1; L <= layerCount; ++L) {
    if (progress) *log << "GWlevel " << L << ", MPI-rank " << processNumber << ", Steps ";
    if (method == 2) {
      iterations = 1;
      lastError = DirectSolve(L);
      sweepsOfRun_ += iterations;
    }
    // The oscillations are only reported.
    const int oscillating = progress ? CountOscillations(L) : 0;
    if (progress) {
      if (method == 1) {
        const double factor = adaptiveRelaxation ? (factorCount > 0 ? factorSum / factorCount : 0.0) : sorParameter;
        *log << iterations << " err " << layerError[size_t(L)] << ", SOR " << factor << ", osc. at " << oscillating
             << " points (av: " << (oscillating > 0 ? oscSum / oscillating : 0.0) << ", max " << oscMax << ")"
             << "[end-entry]";
      } else {
        // The line solver makes one pass: its count and largest change end the entry.
        *log << iterations << " err " << lastError << "[end-entry]";
      }
    }
  }
  // The water of every layer: no cell gives more than it has, then each layer's heads where it leaves them.
  if (method != 1) gwflow::LimitOutflows(water, limitWork);
  for (int L = 1; L <= layerCount; ++L) FinishLayer(L);
  if (responseUnitGrid) ShareExchangeOverResponseUnits();
  ComputeFlows();
  for (int L = 1; L <= layerCount; ++L) Balance(L);
  MixTracers();
  RecordControlPoint();
}

// After a layer's solution, the water itself (gwflow::BookLayerRow): every face carries what the solver moved
// across it as far as the cells that give it have it, each free cell's head is where the water that stays
// puts it, every fixed head passes on what reaches it through the model's boundary, and layer 1 gives the
// soil columns their baseflow. A head that is no number would pass into the soil columns as their baseflow
// and on into every model after them: the run ends here, at the first such cell in row order.
void gwflowclass::FinishLayer(int L) {
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  std::vector<long> rowFirst(size_t(nrows) + 2, 0);
  // With tracers the water each layer's fixed heads pass is kept for the mixing, which gives it its tracer.
  double* const* passed = size_t(L) < boundaryOfLayer.size() ? boundaryOfLayer[size_t(L)] : nullptr;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    if (passed) std::copy(boundaryOut[r] + 1, boundaryOut[r] + ncols + 1, boundaryBefore[r] + 1);
    rowFirst[size_t(r)] = gwflow::BookLayerRow(water, L, r, limitWork);
    if (passed)
      for (long c = 1; c <= ncols; ++c) passed[r][c] = Own(r, c) ? boundaryOut[r][c] - boundaryBefore[r][c] : 0.0;
  }
  const Layer& l = layers[size_t(L)];
  for (long r = r1; r <= r2; ++r) {
    const long c = rowFirst[size_t(r)];
    if (c == 0) continue;
    ThrowFatal(log, kFloatingPointTrapCode, "FATAL: in modul ", moduleName, ":\n", "the hydraulic head of layer ", L,
               " at row ", r, ", column ", c, " is no finite number (", l.h[r][c], ") at ", day, ".", month, ".",
               year, " ", hour, " h: the groundwater flow cannot be computed");
  }
}

// SpinUp's response units compute the soil column of each unit at its master cell, and every other cell of
// the unit takes the master's column after each sub-step (with the rate in "baseflow" the master applied).
// Groundwater moves water cell by cell, so the rate of the master alone would make every cell of its unit
// give or take what the master's position in the flow field gives it: a unit's columns would lose or gain
// water that no cell moved, and the basin's balance would not close. So every cell of a unit gets the
// mean over the unit's cells, by area, of the rate each was given: the unit's columns then give or take,
// together, just what groundwater moved at them. A fixed head of layer 1 is a unit of its own (the
// set-up makes it one), so what it passes through the model's boundary is its own column's.
void gwflowclass::ShareExchangeOverResponseUnits() {
  MeanOverResponseUnits(*this, responseUnitGrid, baseflow, unitSums);
}

// The relaxation moves water across a face with the time-weighted heads of both cells, reckoned with the
// widths of the free cell whose equation holds the face.
void gwflowclass::RelaxationFlows(int L) {
  Layer& l = layers[size_t(L)];
  const double dt = SubstepSeconds(), w = alpha;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  auto weighted = [&](long r, long c) { return (1 - w) * l.h0[r][c] + w * l.h[r][c]; };
  auto free = [&](long r, long c) { return Computed(r, c) && l.fixh[r][c] == nodata; };
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      double east = 0, south = 0;
      if (Computed(r, c)) {
        const bool self = l.fixh[r][c] == nodata;
        const double hw = weighted(r, c);
        if (c < ncols && l.TX[r][c] > 0) {
          const long cf = self ? c : c + 1;  // the free cell of the face
          if (self || free(r, c + 1)) east = Dy(r, cf) / Dx(r, cf) * l.TX[r][c] * (hw - weighted(r, c + 1)) * dt;
        }
        if (r < nrows && l.TY[r][c] > 0) {
          const long rf = self ? r : r + 1;
          if (self || free(r + 1, c)) south = Dx(rf, c) / Dy(rf, c) * l.TY[r][c] * (hw - weighted(r + 1, c)) * dt;
        }
      }
      l.flowEast[r][c] = east;
      l.flowSouth[r][c] = south;
    }
  }
}

// The leakage of every boundary between layers. Leakage taken from the heads at the start of a sub-step
// would give a layer of small storage many times what brings it to the other layer's head, and its heads
// would swing by hundreds of metres, below its bottom. So the water the two layers of a boundary would
// exchange on their own in the sub-step, each as its head moves with the water (gwflow::LeakageExchange,
// from the start heads, layer 1 the soil column's table), fixes the conductance through which the sweeps
// let the end heads of the sub-step exchange (gwflow::LeakageLinearised): alone, the two layers then
// exchange just that, with the lateral flow they never pass their common head, and at a difference lateral
// flow holds they pass the leakage coefficient times it. A fixed head holds its head whatever it gives or
// takes.
void gwflowclass::ComputeLeakage() {
  const double dt = SubstepSeconds();
  const double fixed = std::numeric_limits<double>::infinity();
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      const bool computed = Computed(r, c);
      for (int L = 1; L < layerCount; ++L) {
        const size_t k = water.box.Node(L, r, c);
        leakConductance[k] = leakRate[k] = 0;
        if (!computed) continue;
        const Layer& u = layers[size_t(L)];
        const Layer& d = layers[size_t(L + 1)];
        const double su = u.fixh[r][c] != nodata ? fixed : StartStorage(L, r, c);
        const double sl = d.fixh[r][c] != nodata ? fixed : StartStorage(L + 1, r, c);
        const double canGive = L == 1 && !std::isinf(su) ? available[r][c] : fixed;
        const gwflow::LeakageTerms t =
            gwflow::LeakageLinearised(u.h0[r][c], d.h0[r][c], d.top[r][c], su, sl, u.K[r][c], dt, canGive);
        leakConductance[k] = t.conductance;
        leakRate[k] = t.rate;
      }
    }
  }
}

// What the sweeps' heads exchange, booked from the lowest layer up: below layer 1 a free cell's leakage to
// the layer above is what closes its own water with the head the sweeps solved (its storage change less its
// lateral inflow and what rises into it from below). The conductance's exchange differs from that by what is
// left of the sweeps' convergence, which a layer of small storage booked from its water would turn into
// metres of head: under leakage that holds a layer of 1e-6 to the layer above within seconds, a millionth
// of a metre between the two heads moves some 5 litres an hour through a 100 m cell, half a metre of that
// layer's head. So the lower layers keep the sweeps' heads and the leakage carries what is left up to layer
// 1, whose storage takes it. A fixed head gives or takes what the conductance says; a layer that would give
// more than it has gives less with its other outflows (gwflow::LimitOutflows).
void gwflowclass::SetLeakage() {
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) gwflow::CloseLeakageRow(water, r, leakConductance.data(), leakRate.data());
}

double gwflowclass::StartStorage(int L, long r, long c) const {
  const Layer& l = layers[size_t(L)];
  if (!Convertible(L)) return l.S[r][c];
  const double h0 = l.h0[r][c], top = l.top[r][c];
  if (L == 1) return h0 <= top ? l.S[r][c] : 1.0;
  return h0 < top ? drainable[r][c] : l.S[r][c];
}

double gwflowclass::ColumnHead(long r, long c) const {
  const double gd = gwDistance[r][c];
  double hs = elevation[r][c] + gd;
  if (std::fabs(gd) < 0.001) {
    if (pondsInUse) hs += ponding[r][c] / 1000.0;
    else if (surfaceStorage && surfaceStorage[r][c] > 0) hs += surfaceStorage[r][c] / 1000.0;
  }
  return hs;
}

double gwflowclass::ColumnCanGive(long r, long c, double startHead) const {
  const Layer& l = layers[1];
  if (columnTheta) {
    const long k = std::lround(soilTypes[r][c]);
    if (soilTypes[r][c] == nodata || k < 1 || k > soilTable[0].code) return 0.0;
    return gwflow::ColumnDrainableWater(soilTable[k], columnTheta[r][c], columnLayers);
  }
  if (l.D[r][c] == nodata) return 0.0;
  return l.S[r][c] * std::max(0.0, startHead - (l.top[r][c] - l.D[r][c]));
}

double gwflowclass::FixedHeadGives(int L, long r, long c, double startHead) const {
  const Layer& l = layers[size_t(L)];
  if (L == 1) return OwnColumnGives(r, c, startHead);
  const double bottom = l.D[r][c] != nodata ? l.top[r][c] - l.D[r][c] : -std::numeric_limits<double>::infinity();
  const double drop = std::max(startHead, bottom) - std::max(l.fixh[r][c], bottom);  // m
  const double gives = Convertible(L) && l.D[r][c] != nodata
                           ? Water(L, r, c, std::max(startHead, bottom)) - Water(L, r, c, std::max(l.fixh[r][c], bottom))
                           : l.S[r][c] * drop;
  return gives;
}

// The soil column of a fixed head of layer 1 is a store of its own beside the head: it drains towards the
// head, or fills up towards it, at the rate of the cell's own conductance (gwflow::OwnColumnConductance)
// with the saturated thickness between the two heads (the mean of the thicknesses at both, as unconfined
// flow between two heads passes), its head moving with its water over the sub-step: by the soil's drainable
// porosity in the ground and by 1 above it, where the water stands in its pond (a pond on a saturated
// column fills it again as fast as the column gives). Drained down to the head at the start of every
// sub-step, a column that a lake or a pond fills again within the sub-step would give its pond's water away
// by some 10 mm per sub-step whatever the sub-step's length. No lower than the layer's bottom, and no more
// than the column can give.
double gwflowclass::OwnColumnGives(long r, long c, double startHead) const {
  const Layer& l = layers[1];
  if (l.D[r][c] == nodata) return 0.0;
  const double top = l.top[r][c], bottom = top - l.D[r][c];
  const double from = std::max(startHead, bottom), to = std::max(l.fixh[r][c], bottom);
  const double De = EffectiveThickness(1, r, c), wet = top - De;  // the bottom the water flows above
  auto saturated = [&](double h) { return std::clamp(h - wet, 0.0, std::max(0.0, De)); };
  const double conductance =
      gwflow::OwnColumnConductance(l.kx[r][c], l.ky[r][c], Dx(r, c), Dy(r, c), 0.5 * (saturated(from) + saturated(to)));
  const double gives = gwflow::ApproachFixedHead(from, to, top, l.S[r][c], 1.0, conductance, SubstepSeconds());
  return gives > 0 ? std::min(gives, std::max(0.0, available[r][c])) : gives;
}

void gwflowclass::SetUpLayer(int L) {
  Layer& l = layers[size_t(L)];
  const size_t tracerCountHere = gwTracers.size();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!Computed(r, c)) continue;
      l.h00[r][c] = l.h0[r][c];
      // Layer 1 starts at the soil column's table, with the surface water when the table is at the
      // surface; a lower layer where it ended.
      const double start = L == 1 ? ColumnHead(r, c) : l.h[r][c];
      if (L == 1) available[r][c] = ColumnCanGive(r, c, start) - Owed(r, c);
      if (l.fixh[r][c] != nodata) {
        // A fixed head is its fixed value from the start of the sub-step on, in its transmissivities and
        // in every equation that sees it; what its own storage gives up to get there waits in its balance
        // grid until the layer is booked.
        l.bal[r][c] = FixedHeadGives(L, r, c, start);
        l.h[r][c] = l.hit[r][c] = l.h0[r][c] = l.fixh[r][c];
      } else {
        l.h[r][c] = l.hit[r][c] = l.h0[r][c] = start;
      }
      for (size_t t = 1; t < tracerCountHere; ++t)
        if (tracerTable[t].radioactive == 1) gwTracers[t].layers[size_t(L)].conc[r][c] *= tracerTable[t].decayFactor;
    }
  }
}

void gwflowclass::ComputeTransmissivities() {
  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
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
// of threads, while each row still reads the freshest heads of its neighbour rows. The layers of a cell are
// one system, joined by their leakage and solved directly with their storage on the piece of its curve each
// head lies on (gwflow::SolveColumn; a fixed head is known), so that layers bound tightly by leakage move
// together within every sweep and a layer's storage switches where its head crosses its top within the
// sweep, not from one sweep to the next.
double gwflowclass::SorSweep() {
  const int n = layerCount;
  const double dt = SubstepSeconds();
  const double w = alpha;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  const size_t lines = (size_t(nrows) + 2) * size_t(n + 1);
  std::vector<double> rowError(lines, 0.0), rowSum(size_t(nrows) + 2, 0.0), rowCount(size_t(nrows) + 2, 0.0);
  // A free cell's equation with its lateral neighbours at their present heads: diagonal · h = rhs.
  auto equation = [&](const Layer& l, long r, long c, double dx, double dy, double Ss, double& rhs, double& diag) {
    const double A = dx * dy;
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
    double R = Ss / dt * h0;
    if (l.fixq[r][c] > nodata) R += l.fixq[r][c];
    rhs = R * A + cN * hN + cS * hS + cE * hE + cW * hW - (1 - w) * h0 * C;
    diag = w * C + A * Ss / dt;
  };
  // The relaxed step of a free cell towards its solution hn, with its weighted change into `error`.
  auto relax = [&](Layer& l, long r, long c, double hn, double& error, double& sum, double& count) {
    const double hc = l.h[r][c];
    double e1 = std::fabs(hn - hc);
    if (l.top[r][c] <= l.h0[r][c]) e1 /= 5;
    error = MaxError(error, e1);
    if (!adaptiveRelaxation) {
      l.h[r][c] = sorParameter == 1 ? hn : hc + sorParameter * (hn - hc);
    } else {
      const double f = gwflow::AdaptiveFactor(l.hit[r][c], hc, hn);
      l.h[r][c] = hc + f * (hn - hc);
      l.hit[r][c] = hc;
      sum += f;
      count += 1;
    }
  };
  for (int colour = 0; colour < 2; ++colour) {
    const long rows = r2 - (r1 + colour) >= 0 ? (r2 - (r1 + colour)) / 2 + 1 : 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(rows * ncols * n, parallel::Work::kLateral))
    for (long k = 0; k < rows; ++k) {
      const long r = r1 + colour + 2 * k;
      const RowExtent e = rowExtents[r];
      double* err = rowError.data() + size_t(r) * size_t(n + 1);
      double sum = 0, count = 0;
      if (n == 1) {
        Layer& l = layers[1];
        for (long c = e.first; c <= e.last; ++c) {
          if (!Computed(r, c)) continue;
          if (l.fixh[r][c] != nodata) {
            l.h[r][c] = l.h0[r][c] = l.h00[r][c] = l.fixh[r][c];
            continue;
          }
          double rhs = 0, diag = 0;
          equation(l, r, c, Dx(r, c), Dy(r, c), l.S[r][c], rhs, diag);
          relax(l, r, c, rhs / diag, err[1], sum, count);
        }
      } else {
        const size_t thread = size_t(omp_get_thread_num()) * size_t(n + 1);
        double* x = columnWork.data() + thread * kColumnWork;
        double* most = x + n + 1;
        double* work = most + n + 1;
        gwflow::ColumnLayer* column = columnCells.data() + thread;
        gwflow::LeakageTerms* leak = columnLeak.data() + thread;
        for (long c = e.first; c <= e.last; ++c) {
          if (!Computed(r, c)) continue;
          const double dx = Dx(r, c), dy = Dy(r, c), A = dx * dy;
          for (int L = 1; L <= n; ++L) {
            Layer& l = layers[size_t(L)];
            gwflow::ColumnLayer& cl = column[L - 1];
            cl.fixed = l.fixh[r][c] != nodata;
            if (cl.fixed) {
              l.h[r][c] = l.h0[r][c] = l.h00[r][c] = cl.head = l.fixh[r][c];
              continue;
            }
            // The lateral flow alone; the storage is the column's (layer 1 stores by the soil column's
            // drainable porosity at its table up to the ground and by 1 above it, a layer below it by the
            // soil's porosity up to its top and by its own coefficient above).
            equation(l, r, c, dx, dy, 0.0, cl.rhs, cl.diag);
            cl.h0 = l.h0[r][c];
            cl.guess = l.h[r][c];
            cl.top = l.top[r][c];
            cl.D = l.D[r][c];
            cl.below = L == 1 ? l.S[r][c] : drainable[r][c];
            cl.above = L == 1 ? 1.0 : l.S[r][c];
          }
          // The leakage of every boundary, with the end heads of both layers, at most what the leakage
          // coefficient passes.
          for (int L = 1; L < n; ++L) {
            const size_t at = water.box.Node(L, r, c);
            leak[L - 1] = {leakConductance[at], leakRate[at]};
            most[L - 1] = layers[size_t(L)].K[r][c];
          }
          gwflow::SolveColumn(n, column, leak, most, A, dt, work, x);
          for (int L = 1; L <= n; ++L)
            if (layers[size_t(L)].fixh[r][c] == nodata) relax(layers[size_t(L)], r, c, x[L - 1], err[L], sum, count);
        }
      }
      rowSum[size_t(r)] = sum;
      rowCount[size_t(r)] = count;
    }
  }
  double error = 0;
  factorSum = factorCount = 0;
  std::fill(layerError.begin(), layerError.end(), 0.0);
  for (long r = r1; r <= r2; ++r) {
    for (int L = 1; L <= n; ++L) {
      const double e = rowError[size_t(r) * size_t(n + 1) + size_t(L)];
      layerError[size_t(L)] = MaxError(layerError[size_t(L)], e);
      error = MaxError(error, e);
    }
    factorSum += rowSum[size_t(r)];
    factorCount += rowCount[size_t(r)];
  }
  return error;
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
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    const RowExtent e = rowExtents[r];
    double stable = std::numeric_limits<double>::infinity();
    char* solvableRow = lineSolvable.data() + at(r, 0);
    double* northRow = lineAcrossNorth.data() + at(r, 0);
    double* southRow = lineAcrossSouth.data() + at(r, 0);
    for (long c = 1; c <= ncols; ++c) {
      l.flowEast[r][c] = l.flowSouth[r][c] = 0;  // gathered pass by pass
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
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
      for (long r = r1; r <= r2; ++r) {
        const RowExtent e = rowExtents[r];
        for (long c = e.first; c <= e.last; ++c)
          if (Computed(r, c)) l.hit[r][c] = l.h[r][c];
      }
    }
    double** hs = pass == 0 ? l.h0 : l.hit;
#pragma omp parallel num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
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
        // The water of the pass across the row's faces goes with the very fluxes of the equations of the
        // solved cells: along the row with the new heads, across rows with the heads at the start of the pass.
        for (long c = e.first; c <= e.last; ++c) {
          if (!solvableRow[c]) {
            // A fixed head keeps its head; a free cell without neighbours takes its fixed inflow alone.
            if (l.fixh[r][c] != nodata) l.h[r][c] = l.fixh[r][c];
            else if (l.fixq[r][c] != nodata && Computed(r, c)) l.h[r][c] += l.fixq[r][c] * dtp / l.S[r][c];
            if (r < nrows && l.TY[r][c] > 0 && solved(r + 1, c))
              l.flowSouth[r][c] += Dx(r + 1, c) * Dy(r + 1, c) * keptNorth(r + 1, c) * (hs[r][c] - hs[r + 1][c]) * dtp;
            continue;
          }
          const long c1 = c;
          long c2 = c;
          while (c2 + 1 <= e.last && solvableRow[c2 + 1] && !ZoneBlocked(r, c1, r, c2 + 1)) ++c2;
          // Row neighbours of known head at the ends of the segment: their coefficient and head.
          double westA = 0, westHead = 0, eastA = 0, eastHead = 0;
          for (long cc = c1; cc <= c2; ++cc) {
            const long k = cc - c1;
            const double dx = Dx(r, cc), dy = Dy(r, cc), S = l.S[r][cc];
            const double aW = (cc > 1 && !blocked(r, cc, r, cc - 1)) ? l.TX[r][cc - 1] / Dx(r, cc - 1) : 0.0;
            const double aE = (cc < ncols && !blocked(r, cc, r, cc + 1)) ? l.TX[r][cc] / Dx(r, cc + 1) : 0.0;
            const double fN = r > 1 ? northRow[cc] * (hs[r][cc] - hs[r - 1][cc]) : 0.0;
            const double fS = r < nrows ? southRow[cc] * (hs[r + 1][cc] - hs[r][cc]) : 0.0;
            if (fS != 0) l.flowSouth[r][cc] -= fS * dx * dy * dtp;
            diag[k] = -dx * S / dtp - aW - aE;
            double b = -S * l.h[r][cc] / dtp - fS + fN;
            if (l.fixq[r][cc] != nodata) b -= l.fixq[r][cc];
            b *= dx;
            sub[k] = aW;
            sup[k] = aE;
            // Known row neighbours go to the right-hand side: a fixed head is its fixed value whatever the
            // head grid holds before that cell is reached in the scan.
            if (cc > 1 && aW != 0) {
              const bool fixed = l.fixh[r][cc - 1] != nodata;
              if (fixed || otherProcess(r, cc - 1)) {
                westA = aW;
                westHead = fixed ? l.fixh[r][cc - 1] : l.h[r][cc - 1];
                b -= aW * westHead, sub[k] = 0;
              }
            }
            if (cc < ncols && aE != 0) {
              const bool fixed = l.fixh[r][cc + 1] != nodata;
              if (fixed || otherProcess(r, cc + 1)) {
                eastA = aE;
                eastHead = fixed ? l.fixh[r][cc + 1] : l.h[r][cc + 1];
                b -= aE * eastHead, sup[k] = 0;
              }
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
          // Within the segment each face with the coefficient of the equation of its eastern cell.
          if (westA != 0) l.flowEast[r][c1 - 1] += westA * Dy(r, c1) * (westHead - x[0]) * dtp;
          for (int k = 0; k < m; ++k)
            if (sub[k + 1] != 0) l.flowEast[r][c1 + k] += sub[k + 1] * Dy(r, c1 + k + 1) * (x[k] - x[k + 1]) * dtp;
          if (eastA != 0) l.flowEast[r][c2] += eastA * Dy(r, c2) * (x[m] - eastHead) * dtp;
          c = c2;
        }
        if (last) rowChange[size_t(r)] = change;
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
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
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

// What each cell of the box is this sub-step (the glacier grid may change from step to step; the zones and
// the process's cells do not), and what each column gave in the sub-step just ended ("baseflow_given", mm)
// against the rate this model wrote into "baseflow" for it, which the columns apply and leave as it is.
// Water entering a column from below always finds a place (what the column cannot hold rises to the
// surface); only an outflow can fall short. One pass over the cells for both.
void gwflowclass::StartSubstep() {
  const double dtMm = SubstepSeconds() * 1000.0;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    char* cell = cellClass.data() + size_t(r - r1) * size_t(ncols);
    for (long c = 1; c <= ncols; ++c) {
      if (zoneGrid[r][c] == nodata || !Own(r, c)) {
        cell[c - 1] = zoneGrid[r][c] == nodata ? gwflow::kOutside : gwflow::kForeign;
        continue;
      }
      cell[c - 1] = Glacier(r, c) >= 1 ? gwflow::kIdle : gwflow::kComputed;
      const double due = baseflow[r][c] * dtMm;
      double missing = due > 0 ? due - baseflowGiven[r][c] : 0.0;
      // What the sum over the column's water sub-steps differs from the product by is round-off.
      if (!(missing > 1e-9 * std::max(1.0, due))) missing = 0;
      shortfall[r][c] = missing;
    }
  }
}

void gwflowclass::Balance(int L) {
  Layer& l = layers[size_t(L)];
  const size_t T = gwTracers.size();
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kLateral))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      // A cell outside the zones has no head and no concentration (its neighbours' balances do not read
      // them: a face to such a cell carries nothing).
      if (zoneGrid[r][c] == nodata) {
        l.h[r][c] = nodata;
        for (size_t t = 1; t < T; ++t) gwTracers[t].layers[size_t(L)].conc[r][c] = nodata;
        continue;
      }
      if (Own(r, c) && Glacier(r, c) >= 1) l.bal[r][c] = 0;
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
  const gwflow::CellBox box{n, r1, r2, ncols};
  gwflow::MixFlows& f = mixFlows;
  const bool columns = ColumnsHoldLayer1();

  // Every face's volume once, in a pass over the rows of every layer, the water of every cell and which
  // cells are mixed: each volume is what enters the cell across its eastern (southern) face from the
  // neighbour, its negative enters the neighbour. It is the water the solver moved across the face, so
  // the tracers travel with the very water each cell's balance books.
  const long lines = long(n) * rows;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(lines * ncols, parallel::Work::kLateral))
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
      east[c - 1] = c < ncols && z[c] != nodata && z[c + 1] != nodata ? -l.flowEast[r][c] : 0.0;
      south[c - 1] = zs && z[c] != nodata && zs[c] != nodata ? -l.flowSouth[r][c] : 0.0;
      double V = 0.0, up = 0.0;
      SaturatedPart* part = L == 1 && columns ? &saturatedParts[size_t(r - r1) * size_t(ncols) + size_t(c - 1)] : nullptr;
      if (part) *part = SaturatedPart{};
      if (Computed(r, c)) {
        const double A = Dx(r, c) * Dy(r, c);
        const double h0 = l.h0[r][c], top = l.top[r][c];
        if (part) {
          // The soil column's water from its groundwater layer down, under the share of the cell its soil
          // lies under, with the tracer it holds there, less the water it still owes groundwater (Owed):
          // groundwater moved that water on with its tracer already, and the column holds it, with its
          // tracer at the concentration it moved the exchange at (the layer's before this mixing), only until
          // it gives it. A column that owes all the water there is gives up that water's tracer the same
          // way and holds the rest of it beside the water, out of the mixing (ExchangeWithColumns).
          int g = 0;
          int32_t type = 0;
          if (const gwflow::ColumnLayers* layers = ColumnOf(r, c, g, type)) {
            const double* theta = columnTheta[r][c];
            const double* d = layers->thickness.data();
            const double W = gwflow::SaturatedWater(d, theta, columnLayers, g);
            const double owed = std::min(W, Owed(r, c));
            *part = SaturatedPart{W, type, g};
            V = (W - owed) * A * (1.0 - Glacier(r, c));
            for (size_t t = 1; t < T && W > 0; ++t) {
              const bool concentrationForm = tracerTable[t].evaporating != 0;
              double& X = gwTracers[t].layers[1].conc[r][c];
              double* value = columnTracer[t][r][c];
              const double held = gwflow::SaturatedTracer(d, theta, columnLayers, g, concentrationForm, value);
              if (owed < W)
                X = (held - X * owed) / (W - owed);
              else if (!concentrationForm && held > 0)
                gwflow::ScaleSaturatedTracer(columnLayers, g, std::max(0.0, held - X * owed) / held, value);
            }
          }
        } else {
          // Below layer 1 the water it holds (gwflow::LayerWater); layer 1 by its own coefficient.
          V = Convertible(L) && L > 1 ? A * std::max(0.0, Water(L, r, c, h0))
                                      : l.S[r][c] * A * std::max(0.0, h0 < top ? h0 - top + l.D[r][c] : l.D[r][c]);
        }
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
  if (columns) ExchangeWithColumns();

  // What the fixed heads passed in the sub-step takes the concentration its cell's layer mixed to.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r)
    for (int L = 1; L <= n; ++L) {
      const double* passed = boundaryOfLayer[size_t(L)][r];
      for (long c = 1; c <= ncols; ++c) {
        if (passed[c] == 0) continue;
        for (size_t t = 1; t < T; ++t) gwTracers[t].boundary[r][c] += gwTracers[t].layers[size_t(L)].conc[r][c] * passed[c];
      }
    }

  // The mixing grid of a tracer shows its lowest layer.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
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

const gwflow::ColumnLayers* gwflowclass::ColumnOf(long r, long c, int& g, int32_t& soil) const {
  const double type = soilTypes[r][c];
  const long k = std::lround(type);
  if (type == nodata || k < 1 || k > soilTable[0].code) return nullptr;
  soil = int32_t(k);
  const gwflow::ColumnLayers& layers = columnLayersOfSoil[size_t(k)];
  g = std::min(std::clamp(int(columnTableLayer[r][c]), 1, columnLayers),
               gwflow::ColumnGroundwaterLayer(layers, columnTheta[r][c], columnLayers));
  return &layers;
}

// The soil columns' tracer after the mixing: every column gives or takes in its next sub-step the water its
// layer 1 gave up or received in this one, with what it still owed from before ("baseflow"), and moves that
// water's tracer with it at the concentration to which its layer 1 mixed. Its saturated part holds that
// concentration until then (the water it owes too, which it holds with the rest), so the tracer goes with
// the very water groundwater moves: what a column gives leaves at the concentration of its cell, what it
// takes comes with the tracer of the cells it came from (mixed into its cell's), and what crosses the
// model's boundary (a fixed head, a fixed inflow) comes or goes at that concentration.
void gwflowclass::ExchangeWithColumns() {
  const size_t T = gwTracers.size();
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  const int n = columnLayers;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, ncols, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    const SaturatedPart* parts = saturatedParts.data() + size_t(r - r1) * size_t(ncols);
    for (long c = 1; c <= ncols; ++c) {
      // The mixing counted the column's saturated part (a computed cell with a soil type).
      const SaturatedPart& p = parts[c - 1];
      if (p.soil == 0) continue;
      const double* theta = columnTheta[r][c];
      const double* d = columnLayersOfSoil[size_t(p.soil)].thickness.data();
      const int g = p.first;
      const double W = p.water;
      // Without water below the table beside what it owes the mixing counted none of the tracer the layers
      // there hold.
      const bool mixed = W > Owed(r, c);
      for (size_t t = 1; t < T; ++t) {
        const bool concentrationForm = tracerTable[t].evaporating != 0;
        double* value = columnTracer[t][r][c];
        const double kept = mixed || concentrationForm ? 0.0 : gwflow::SaturatedTracer(d, theta, n, g, false, value);
        gwflow::ColumnTracerAfterMixing(d, theta, n, g, W, gwTracers[t].layers[1].conc[r][c], kept, concentrationForm,
                                        value);
      }
    }
  }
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
        sums.cellCount = sums.areaSum = sums.areaSum2 = 0;
        for (const ZoneRuns::Run& run : mixZoneRuns.Of(z)) {
          const long r = run.row;
          const double* g = glacier ? glacier[r] : nullptr;
          const double* conc = tl.conc[r];
          const double* volume = mixVolumes[size_t(L)][r];
          for (long c = run.first; c <= run.last; ++c) {
            if (g && g[c] >= 1) continue;
            // By water: a cell holding little water weighs little; a zone whose layer holds none shows nodata.
            const double w = relCellArea ? relCellArea[r][c] : 1.0, v = std::max(0.0, volume[c]) * w;
            sums.cellCount += conc[c] * v;
            sums.areaSum += w;
            sums.areaSum2 += v;
          }
        }
        tl.zones[size_t(z)] = sums;
      }
}
