// The limit on outflows, the booking of the water and the flow-order mixing of the tracers of a box of
// groundwater cells (gwflow_kernels.h).
#include "lateral/gwflow_kernels.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "framework/parallel.h"

namespace gwflow {

namespace {

using Cell = MixWork::Cell;

// One sub-step's mixing of a box: the links of its cells, the levels of the flow order, the circles.
class FlowOrderWalk {
public:
  FlowOrderWalk(const CellBox& box, const MixFlows& flows, double** const* conc, int tracers, MixWork& work)
      : box_(box), f_(flows), conc_(conc), tracers_(tracers), w_(work), n_(box.layers), r1_(box.firstRow),
        r2_(box.lastRow), m_(box.columns), rows_(box.Rows()), layerNodes_(box.LayerNodes()), nodes_(box.Nodes()),
        stride_{1, size_t(0) - 1, size_t(m_), size_t(0) - size_t(m_), layerNodes_, size_t(0) - layerNodes_} {}

  // Per mixed cell what it receives, from where and to where its water goes, what it holds after the
  // sub-step (into waterAfter), and the first level: the cells that wait for no source.
  void Link(double** const* waterAfter);
  // The levels one after the other, from the first: every source of a cell lies on an earlier level.
  void MixLevels() {
    while (!w_.queue.empty()) MixLevel(w_.queue);
  }
  // What still waits after the levels lies on a circle of flow or below one.
  void MixCircles();

private:
  double Mix(size_t k, int L, long r, long c, const double* own);
  double MixNode(size_t k, const double* own) {
    const size_t inLayer = k % layerNodes_;
    return Mix(k, int(k / layerNodes_) + 1, long(inLayer / size_t(m_)) + r1_, long(inLayer % size_t(m_)) + 1, own);
  }
  // Calls g for every node that node k sends water to, in the order of its faces.
  template <class G>
  void Outflows(size_t k, G&& g) const {
    for (unsigned out = unsigned(w_.links[k]) >> 8; out != 0; out &= out - 1) g(k + stride_[std::countr_zero(out)]);
  }
  // The same for a cell of a level: the cell, and its node.
  template <class G>
  void OutflowCells(const Cell& cell, size_t k, G&& g) const {
    static constexpr int dL[6] = {0, 0, 0, 0, 1, -1}, dr[6] = {0, 0, 1, -1, 0, 0}, dc[6] = {1, -1, 0, 0, 0, 0};
    for (unsigned out = unsigned(w_.links[k]) >> 8; out != 0; out &= out - 1) {
      const int face = std::countr_zero(out);
      g(Cell{cell.layer + dL[face], cell.row + dr[face], cell.column + dc[face]}, k + stride_[face]);
    }
  }
  void MixLevel(std::vector<Cell>& level);
  // Tarjan's walk over the cells that still wait, from node `first` on: the circles, each as the run
  // members[starts[s]] .. members[starts[s + 1] - 1], every circle after the circles it sends water to.
  void FindCircles(size_t first, std::vector<size_t>& members, std::vector<size_t>& starts);

  const CellBox& box_;
  const MixFlows& f_;
  double** const* conc_;
  const int tracers_;
  MixWork& w_;
  const int n_;
  const long r1_, r2_, m_, rows_;
  const size_t layerNodes_, nodes_;
  const size_t stride_[6];  // the node a face of a node leads to, less the node
};

// The flows into a cell are summed in one fixed order of its faces (east, west, south, north, the layer
// below, the layer above), which the mixing keeps; a face without inflow adds 0 to the inflow, which leaves
// the sum as it is. A cell waits for the mixed cells that send it water; the first level lists the cells
// that wait for none, row by row.
void FlowOrderWalk::Link(double** const* waterAfter) {
  const long lines = long(n_) * rows_;
  const int lineTeam = parallel::Team(lines * m_, parallel::Work::kLateral);
#pragma omp parallel for schedule(dynamic, 1) num_threads(lineTeam)
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows_) + 1;
    const long r = r1_ + q % rows_;
    const size_t first = size_t(q) * size_t(m_);
    const double* east = f_.east.data() + first;
    const double* south = f_.south.data() + first;
    const double* north = r > r1_ ? south - m_ : f_.northEdge.data() + size_t(L - 1) * size_t(m_);
    const double* below = L < n_ ? f_.below.data() + first : nullptr;
    const double* above = L > 1 ? f_.below.data() + first - layerNodes_ : nullptr;
    const char* self = f_.mixed.data() + size_t(r - r1_) * size_t(m_);
    // The flags of the rows above and below, all 0 outside the box.
    const char* flagNorth = r > r1_ ? self - m_ : nullptr;
    const char* flagSouth = r < r2_ ? self + m_ : nullptr;
    const double* waterRow = f_.water.data() + first;
    double* afterRow = waterAfter[L - 1][r];
    int32_t* waitingRow = w_.waiting.data() + first;
    uint16_t* linksRow = w_.links.data() + first;
    double* denominatorRow = w_.denominator.data() + first;
    size_t ready = 0;
    for (long c = 1; c <= m_; ++c) {
      const size_t i = size_t(c - 1);
      if (!self[i]) {
        waitingRow[i] = -1;
        linksRow[i] = 0;
        continue;
      }
      const double V = waterRow[i];
      const double fe = east[i], fs = south[i], fn = r > 1 ? north[i] : 0.0;
      const double fw = c > 1 ? east[i - 1] : 0.0;
      const bool mixedEast = c < m_ && self[i + 1], mixedWest = c > 1 && self[i - 1];
      const bool mixedSouth = flagSouth && flagSouth[i], mixedNorth = flagNorth && flagNorth[i];
      double sum = 0, in = 0;
      int32_t sources = 0;
      unsigned links = 0;
      auto take = [&](int face, double volume, bool sourceMixed) {
        sum += volume;
        const bool inflow = volume > 0;
        in += inflow ? volume : 0.0;
        links |= unsigned(inflow) << face;
        sources += int32_t(inflow & sourceMixed);
      };
      take(MixWork::kEast, fe, mixedEast);
      if (c > 1) take(MixWork::kWest, -fw, mixedWest);
      take(MixWork::kSouth, fs, mixedSouth);
      if (r > 1) take(MixWork::kNorth, -fn, mixedNorth);
      if (below) take(MixWork::kBelow, below[i], true);
      if (above) take(MixWork::kAbove, -above[i], true);
      // Where the water goes, to cells that are mixed.
      links |= unsigned(fe < 0 && mixedEast) << (MixWork::kEast + 8);
      links |= unsigned(fw > 0 && mixedWest) << (MixWork::kWest + 8);
      links |= unsigned(fs < 0 && mixedSouth) << (MixWork::kSouth + 8);
      links |= unsigned(fn > 0 && mixedNorth) << (MixWork::kNorth + 8);
      if (below) links |= unsigned(below[i] < 0) << (MixWork::kBelow + 8);
      if (above) links |= unsigned(above[i] > 0) << (MixWork::kAbove + 8);
      linksRow[i] = uint16_t(links);
      denominatorRow[i] = V + in;
      afterRow[c] = V + sum;
      waitingRow[i] = sources;
      ready += sources == 0;
    }
    w_.lineStart[size_t(q) + 1] = ready;
  }
  w_.lineStart[0] = 0;
  for (long q = 0; q < lines; ++q) w_.lineStart[size_t(q) + 1] += w_.lineStart[size_t(q)];
  w_.queue.resize(w_.lineStart[size_t(lines)]);
#pragma omp parallel for schedule(dynamic, 1) num_threads(lineTeam)
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows_) + 1;
    const long r = r1_ + q % rows_;
    const size_t first = size_t(q) * size_t(m_);
    size_t at = w_.lineStart[size_t(q)];
    for (long c = 1; c <= m_; ++c)
      if (w_.waiting[first + size_t(c - 1)] == 0) w_.queue[at++] = Cell{L, int32_t(r), int32_t(c)};
  }
}

// Mixes one cell (L, r, c), node k, from the present concentrations of its sources; `own` (null: the
// grids' value) holds its concentrations before the sub-step. With `own` it returns the largest change
// relative to the concentration. It writes only the cell's own concentrations.
double FlowOrderWalk::Mix(size_t k, int L, long r, long c, const double* own) {
  const unsigned links = w_.links[k];
  // The inflows in the order of the sums: source layer, row, column and volume.
  int sourceLayer[6];
  long sourceRow[6], sourceColumn[6];
  double volume[6];
  int count = 0;
  auto add = [&](int Ls, long rs, long cs, double q) {
    sourceLayer[count] = Ls;
    sourceRow[count] = rs;
    sourceColumn[count] = cs;
    volume[count++] = q;
  };
  if (links & (1u << MixWork::kEast)) add(L, r, c + 1, f_.east[k]);
  if (links & (1u << MixWork::kWest)) add(L, r, c - 1, -f_.east[k - 1]);
  if (links & (1u << MixWork::kSouth)) add(L, r + 1, c, f_.south[k]);
  if (links & (1u << MixWork::kNorth))
    add(L, r - 1, c, r > r1_ ? -f_.south[k - size_t(m_)] : -f_.northEdge[size_t(L - 1) * size_t(m_) + size_t(c - 1)]);
  if (links & (1u << MixWork::kBelow)) add(L + 1, r, c, f_.below[k]);
  if (links & (1u << MixWork::kAbove)) add(L - 1, r, c, -f_.below[k - layerNodes_]);
  const double V = f_.water[k], den = w_.denominator[k];
  double change = 0;
  for (int t = 0; t < tracers_; ++t) {
    double** const* tc = conc_ + size_t(t) * size_t(n_);  // tc[L - 1]: tracer t in layer L
    double& X = tc[L - 1][r][c];
    double M = (own ? own[t] : X) * V;
    for (int j = 0; j < count; ++j) M += tc[sourceLayer[j] - 1][sourceRow[j]][sourceColumn[j]] * volume[j];
    const double mixedX = den > 0 ? M / den : (own ? own[t] : X);
    if (own) change = std::max(change, std::fabs(mixedX - X) / std::max(std::fabs(mixedX), 1e-300));
    X = mixedX;
  }
  return change;
}

// The cells of a level read only mixed concentrations and write only their own; a successor whose last
// source is mixed here is on the next level. A level of few cells stays on the calling thread.
void FlowOrderWalk::MixLevel(std::vector<Cell>& level) {
  const long size = long(level.size());
  const int team = parallel::Team(size * kMixCellWeight);
  // Mixes a cell and hands each cell it feeds to `fed` with that cell's node.
  auto mix = [this](const Cell cell, auto&& fed) {
    const size_t k = box_.Node(cell.layer, cell.row, cell.column);
    Mix(k, cell.layer, cell.row, cell.column, nullptr);
    w_.waiting[k] = -1;
    OutflowCells(cell, k, fed);
  };
  if (team <= 1) {
    for (long i = 0; i < size; ++i)
      mix(level[size_t(i)], [&](const Cell& next, size_t j) {
        if (--w_.waiting[j] == 0) level.push_back(next);
      });
    level.erase(level.begin(), level.begin() + size);
    return;
  }
  if (w_.next.size() < size_t(team)) w_.next.resize(size_t(team));
#pragma omp parallel num_threads(team)
  {
    std::vector<Cell>& next = w_.next[size_t(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 64)
    for (long i = 0; i < size; ++i)
      mix(level[size_t(i)], [&](const Cell& successor, size_t j) {
        int32_t left;
#pragma omp atomic capture
        left = --w_.waiting[j];
        if (left == 0) next.push_back(successor);
      });
  }
  level.clear();
  for (int t = 0; t < team; ++t) {
    level.insert(level.end(), w_.next[size_t(t)].begin(), w_.next[size_t(t)].end());
    w_.next[size_t(t)].clear();
  }
}

void FlowOrderWalk::FindCircles(size_t first, std::vector<size_t>& members, std::vector<size_t>& starts) {
  // The walk's numbers are kept from the first circle on (a layer alone has none): every cell it numbers
  // is on the stack it empties, and its number goes back to -1 once mixed, so that the next sub-step finds
  // them all unnumbered.
  if (w_.index.size() != nodes_) {
    w_.index.assign(nodes_, -1);
    w_.low.assign(nodes_, 0);
    w_.onStack.assign(nodes_, 0);
  }
  std::vector<size_t> stack;
  std::vector<std::pair<size_t, int>> calls;  // cell and the number of its successors looked at
  int32_t counter = 0;
  auto successor = [&](size_t v, int i) {  // the i-th node v sends water to, or `nodes_` after the last
    size_t found = nodes_;
    int seen = 0;
    Outflows(v, [&](size_t j) {
      if (seen++ == i) found = j;
    });
    return found;
  };
  for (size_t v0 = first; v0 < nodes_; ++v0) {
    if (w_.waiting[v0] <= 0 || w_.index[v0] >= 0) continue;
    w_.index[v0] = w_.low[v0] = counter++;
    stack.push_back(v0);
    w_.onStack[v0] = 1;
    calls.emplace_back(v0, 0);
    while (!calls.empty()) {
      const size_t v = calls.back().first;
      const size_t x = successor(v, calls.back().second++);
      if (x != nodes_ && w_.waiting[x] > 0) {
        if (w_.index[x] < 0) {
          w_.index[x] = w_.low[x] = counter++;
          stack.push_back(x);
          w_.onStack[x] = 1;
          calls.emplace_back(x, 0);
        } else if (w_.onStack[x]) {
          w_.low[v] = std::min(w_.low[v], w_.index[x]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) w_.low[calls.back().first] = std::min(w_.low[calls.back().first], w_.low[v]);
      if (w_.low[v] == w_.index[v]) {
        starts.push_back(members.size());
        size_t y;
        do {
          y = stack.back();
          stack.pop_back();
          w_.onStack[y] = 0;
          members.push_back(y);
        } while (y != v);
      }
    }
  }
  starts.push_back(members.size());
}

// The circles (strongly connected cells) are mixed in the order of the flow, the cells of each together:
// their concentrations are iterated until they mix to themselves, each iterate between the concentrations
// it mixes.
void FlowOrderWalk::MixCircles() {
  size_t first = 0;
  while (first < nodes_ && w_.waiting[first] <= 0) ++first;
  if (first == nodes_) return;
  std::vector<size_t> members, starts;
  FindCircles(first, members, starts);

  // Tarjan's walk finds a circle after every circle it sends water to, so the circles in the reverse of
  // the order found follow the flow. A circle's level is 1 + the highest level of the circles that send
  // it water; its cells take its number (in index) and the circles of a level are mixed side by side.
  const long circles = long(starts.size()) - 1;
  for (long s = 0; s < circles; ++s)
    for (size_t i = starts[size_t(s)]; i < starts[size_t(s) + 1]; ++i) w_.index[members[i]] = int32_t(s);
  std::vector<int32_t> circleLevel(size_t(circles), 0);
  int32_t levels = 0;
  for (long s = circles; s-- > 0;) {
    const int32_t next = circleLevel[size_t(s)] + 1;
    levels = std::max(levels, next);
    for (size_t i = starts[size_t(s)]; i < starts[size_t(s) + 1]; ++i) {
      Outflows(members[i], [&](size_t j) {
        if (w_.waiting[j] <= 0) return;
        int32_t& level = circleLevel[size_t(w_.index[j])];
        if (w_.index[j] != int32_t(s)) level = std::max(level, next);
      });
    }
  }
  // The circles of each level, in the reverse of the order found.
  std::vector<size_t> levelStart(size_t(levels) + 1, 0);
  std::vector<size_t> byLevel(static_cast<size_t>(circles));
  for (long s = 0; s < circles; ++s) ++levelStart[size_t(circleLevel[size_t(s)]) + 1];
  for (int32_t v = 0; v < levels; ++v) levelStart[size_t(v) + 1] += levelStart[size_t(v)];
  {
    std::vector<size_t> at(levelStart.begin(), levelStart.end() - 1);
    for (long s = circles; s-- > 0;) byLevel[at[size_t(circleLevel[size_t(s)])]++] = size_t(s);
  }
  const size_t T = size_t(tracers_);
  auto mixCircle = [&](size_t s, std::vector<double>& own) {
    const size_t from = starts[s], to = starts[s + 1];
    if (to - from == 1) {
      MixNode(members[from], nullptr);
      return;
    }
    own.assign((to - from) * T, 0.0);
    for (size_t i = from; i < to; ++i) {
      const size_t k = members[i], inLayer = k % layerNodes_;
      const size_t L = k / layerNodes_ + 1;
      const long r = long(inLayer / size_t(m_)) + r1_, c = long(inLayer % size_t(m_)) + 1;
      for (size_t t = 0; t < T; ++t) own[(i - from) * T + t] = conc_[t * size_t(n_) + L - 1][r][c];
    }
    for (int sweep = 0; sweep < kMixSweeps; ++sweep) {
      double change = 0;
      for (size_t i = from; i < to; ++i) change = std::max(change, MixNode(members[i], &own[(i - from) * T]));
      if (change <= 1e-14) break;
    }
  };
  for (int32_t v = 0; v < levels; ++v) {
    const long from = long(levelStart[size_t(v)]), to = long(levelStart[size_t(v) + 1]);
    long cells = 0;
    for (long i = from; i < to; ++i) cells += long(starts[byLevel[size_t(i)] + 1] - starts[byLevel[size_t(i)]]);
#pragma omp parallel num_threads(parallel::Team(cells * kMixCellWeight))
    {
      std::vector<double> own;
#pragma omp for schedule(dynamic, 1)
      for (long i = from; i < to; ++i) mixCircle(byLevel[size_t(i)], own);
    }
  }
  for (size_t k : members) {
    w_.waiting[k] = -1;
    w_.index[k] = -1;
  }
}

}  // namespace

void MixInFlowOrder(const CellBox& box, const MixFlows& flows, double** const* conc, int tracers,
                    double** const* waterAfter, MixWork& work) {
  if (tracers < 1 || box.layers < 1 || box.lastRow < box.firstRow || box.columns < 1) return;
  FlowOrderWalk walk(box, flows, conc, tracers, work);
  walk.Link(waterAfter);
  walk.MixLevels();
  walk.MixCircles();
}


// ---------------------------------------------------------------- the water of a sub-step in a box of cells

namespace {

// Calls f(neighbour layer, row, column, water from the cell to it, m³) for the faces of a cell within the
// box: its row neighbours, the rows above and below within the box, the layers above and below.
template <class F>
inline void ForEachFace(const WaterBox& w, int L, long r, long c, F&& f) {
  const BoxLayer& l = w.Layer(L);
  const int n = w.box.layers;
  if (c < w.box.columns) f(L, r, c + 1, l.east[r][c]);
  if (c > 1) f(L, r, c - 1, -l.east[r][c - 1]);
  if (r < w.box.lastRow) f(L, r + 1, c, l.south[r][c]);
  if (r > w.box.firstRow) f(L, r - 1, c, -l.south[r - 1][c]);
  if (n > 1) {
    const double A = w.Dx(r, c) * w.Dy(r, c);
    if (L < n) f(L + 1, r, c, -l.leak[r][c] * A * w.dt);
    if (L > 1) f(L - 1, r, c, w.Layer(L - 1).leak[r][c] * A * w.dt);
  }
}

// What flowed into a cell across its faces within its layer, m³.
inline double LateralInflow(const BoxLayer& l, long firstRow, long r, long c) {
  double in = -l.east[r][c] - l.south[r][c];
  if (c > 1) in += l.east[r][c - 1];
  if (r > firstRow) in += l.south[r - 1][c];
  return in;
}

// The water a cell has of its own, m³.
inline double CellOwnWater(const WaterBox& w, int L, long r, long c) {
  const BoxLayer& l = w.Layer(L);
  const double A = w.Dx(r, c) * w.Dy(r, c);
  if (l.own) return l.own[r][c] * A;
  return l.store.D[r][c] != w.nodata ? std::max(0.0, l.store.Water(r, c, l.h0[r][c])) * A : 0.0;
}

}  // namespace

bool LimitOutflows(const WaterBox& w, LimitWork& work) {
  const CellBox& b = w.box;
  const int n = b.layers;
  const long r1 = b.firstRow, r2 = b.lastRow, m = b.columns, rows = b.Rows();
  const long lines = long(n) * rows;
  if (n < 1 || rows < 1 || m < 1) return false;
  const double dt = w.dt, nodata = w.nodata;
  const size_t perLine = size_t(m);
  // The shares of the last call that shrank, all 1 again.
  if (work.shared) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(lines * m, parallel::Work::kLateral))
    for (long q = 0; q < lines; ++q) {
      const size_t first = size_t(q) * perLine;
      std::fill(work.share.begin() + long(first), work.share.begin() + long(first + perLine), 1.0);
      std::fill(work.queued.begin() + long(first), work.queued.begin() + long(first + perLine), char(0));
    }
    work.shared = false;
  }
  // What reaches a cell from free cells, with their shares.
  auto sharedIn = [&](int L, long r, long c) {
    double in = 0;
    ForEachFace(w, L, r, c, [&](int Ln, long rn, long cn, double v) {
      if (v < 0 && w.Free(Ln, rn, cn)) in -= v * work.share[b.Node(Ln, rn, cn)];
    });
    return in;
  };
  // What a free cell sends away that may shrink, and what it has whatever the free cells around it give.
  auto account = [&](int L, long r, long c, double& out, double& have) {
    const BoxLayer& l = w.Layer(L);
    out = 0, have = CellOwnWater(w, L, r, c);
    ForEachFace(w, L, r, c, [&](int Ln, long rn, long cn, double v) {
      if (v > 0) out += v;
      else if (v < 0 && !w.Free(Ln, rn, cn)) have -= v;
    });
    if (l.fixq[r][c] > nodata) {
      const double q = l.fixq[r][c] * w.Dx(r, c) * w.Dy(r, c) * dt;
      if (q > 0) have += q;
      else out -= q;
    }
  };
  // Mostly no cell loses more than its own water with every flow as it is: then nothing shrinks.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(lines * m, parallel::Work::kLateral))
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows) + 1;
    const long r = r1 + q % rows;
    const BoxLayer& l = w.Layer(L);
    const BoxLayer* above = L > 1 ? &w.Layer(L - 1) : nullptr;
    const bool below = L < n;
    const double* east = l.east[r];
    const double* south = l.south[r];
    const double* north = r > r1 ? l.south[r - 1] : nullptr;
    char any = 0;
    for (long c = 1; c <= m && !any; ++c) {
      if (l.fixh[r][c] != nodata || w.Class(r, c) != kComputed) continue;
      const double A = w.Dx(r, c) * w.Dy(r, c);
      double in = (c > 1 ? east[c - 1] : 0.0) - east[c] - south[c] + (north ? north[c] : 0.0);
      double sources = l.fixq[r][c] > nodata ? l.fixq[r][c] : 0.0;  // m/s
      if (below) sources += l.leak[r][c];
      if (above) sources -= above->leak[r][c];
      in += sources * A * dt;
      any = char(-in > CellOwnWater(w, L, r, c));
    }
    work.lineShort[size_t(q)] = any;
  }
  bool anyShort = false;
  for (long q = 0; q < lines; ++q) anyShort |= work.lineShort[size_t(q)] != 0;
  if (!anyShort) return false;

#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::Team(lines * m, parallel::Work::kLateral))
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows) + 1;
    const long r = r1 + q % rows;
    char any = 0;
    for (long c = 1; c <= m; ++c) {
      const size_t k = b.Node(L, r, c);
      work.out[k] = work.have[k] = 0;
      if (!w.Free(L, r, c)) continue;
      account(L, r, c, work.out[k], work.have[k]);
      any |= char(work.out[k] > work.have[k]);
    }
    work.lineShort[size_t(q)] = any;
  }

  // The cells that give too much even with every inflow, layer by layer in row order; then, one by one, the
  // cells whose inflow shrank below what they give.
  auto tooMuch = [&](int L, long r, long c) {
    const size_t k = b.Node(L, r, c);
    const double out = work.out[k] * work.share[k];
    return out > 0 && out - (work.have[k] + sharedIn(L, r, c)) > 1e-12 * out;
  };
  work.shared = true;
  work.queue.clear();
  for (long q = 0; q < lines; ++q) {
    if (!work.lineShort[size_t(q)]) continue;
    const int L = int(q / rows) + 1;
    const long r = r1 + q % rows;
    for (long c = 1; c <= m; ++c)
      if (w.Free(L, r, c) && tooMuch(L, r, c)) {
        work.queue.push_back(b.Node(L, r, c));
        work.queued[b.Node(L, r, c)] = 1;
      }
  }
  // Each turn lowers a share; water that circles through cells with little water of their own lowers them
  // ever less. Past this many turns every cell that still would give too much gives no more than its own
  // water and the inflows that do not shrink, which holds whatever the others give.
  const size_t turns = 64 * work.queue.size() + 100000;
  const size_t layerNodes = b.LayerNodes();
  size_t next = 0;
  for (; next < work.queue.size() && next < turns; ++next) {
    const size_t k = work.queue[next];
    work.queued[k] = 0;
    const int L = int(k / layerNodes) + 1;
    const long r = r1 + long(k % layerNodes / perLine), c = long(k % perLine) + 1;
    const double share = OutflowShare(work.out[k], work.have[k] + sharedIn(L, r, c));
    if (!(share < work.share[k])) continue;
    work.share[k] = share;
    ForEachFace(w, L, r, c, [&](int Ln, long rn, long cn, double v) {
      if (v <= 0 || !w.Free(Ln, rn, cn)) return;
      const size_t j = b.Node(Ln, rn, cn);
      if (!work.queued[j] && tooMuch(Ln, rn, cn)) {
        work.queue.push_back(j);
        work.queued[j] = 1;
      }
    });
  }
  if (next < work.queue.size()) {
    for (int L = 1; L <= n; ++L)
      for (long r = r1; r <= r2; ++r)
        for (long c = 1; c <= m; ++c) {
          if (!w.Free(L, r, c)) continue;
          const size_t k = b.Node(L, r, c);
          work.share[k] = std::min(work.share[k], OutflowShare(work.out[k], work.have[k]));
        }
  }

  // Every outflow shrinks with the share of the cell it leaves.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(r1, r2, m, parallel::Work::kLateral))
  for (long r = r1; r <= r2; ++r) {
    for (int L = 1; L <= n; ++L) {
      const BoxLayer& l = w.Layer(L);
      const double* share = work.share.data() + b.Node(L, r, 1);
      const double* shareSouth = r < r2 ? work.share.data() + b.Node(L, r + 1, 1) : nullptr;
      const double* shareBelow = L < n ? work.share.data() + b.Node(L + 1, r, 1) : nullptr;
      for (long c = 1; c <= m; ++c) {
        const size_t i = size_t(c - 1);
        double& east = l.east[r][c];
        if (east > 0) east *= share[i];
        else if (east < 0 && c < m) east *= share[i + 1];
        double& south = l.south[r][c];
        if (south > 0) south *= share[i];
        else if (south < 0 && shareSouth) south *= shareSouth[i];
        if (shareBelow) {
          double& leak = l.leak[r][c];
          if (leak < 0) leak *= share[i];
          else if (leak > 0) leak *= shareBelow[i];
        }
      }
    }
  }
  return true;
}

void CloseLeakageRow(const WaterBox& w, long r, const double* conductance, const double* rate) {
  const CellBox& b = w.box;
  const int n = b.layers;
  const double dt = w.dt, nodata = w.nodata;
  for (long c = 1; c <= b.columns; ++c) {
    const char cell = w.Class(r, c);
    if (cell == kForeign) continue;
    const bool computed = cell == kComputed;
    const double A = computed ? w.Dx(r, c) * w.Dy(r, c) : 0.0;
    for (int L = n - 1; L >= 1; --L) {
      const size_t k = b.Node(L, r, c);
      const double g = conductance[k];
      const BoxLayer& upper = w.Layer(L);
      const BoxLayer& lower = w.Layer(L + 1);
      double q = 0;  // a layer without leakage keeps a head that is no number to itself
      if (g > 0 || rate[k] != 0) {
        if (!computed || lower.fixh[r][c] != nodata) {
          q = rate[k];
          if (g > 0) q += g * (lower.h[r][c] - upper.h[r][c]);
          // At most what the leakage coefficient passes, as the sweeps took it (SolveColumn).
          const double most = upper.K[r][c];
          if (most > 0) q = std::clamp(q, -most, most);
        } else {
          double in = LateralInflow(lower, b.firstRow, r, c);  // m³
          if (L + 1 < n) in += lower.leak[r][c] * A * dt;
          if (lower.fixq[r][c] > nodata) in += lower.fixq[r][c] * A * dt;
          const double stored = A * (lower.store.Water(r, c, lower.h[r][c]) - lower.store.Water(r, c, lower.h0[r][c]));
          q = (in - stored) / (A * dt);
        }
      }
      upper.leak[r][c] = q;
    }
  }
}

long BookLayerRow(const WaterBox& w, int L, long r, const LimitWork& limit) {
  const CellBox& b = w.box;
  const BoxLayer& l = w.Layer(L);
  const BoxLayer* above = L > 1 ? &w.Layer(L - 1) : nullptr;
  const bool below = L < b.layers;
  const double dt = w.dt, nodata = w.nodata;
  const double* share = limit.share.data() + b.Node(L, r, 1);
  double* boundaryOut = w.boundaryOut[r];
  long first = 0;
  for (long c = 1; c <= b.columns; ++c) {
    const char cell = w.Class(r, c);
    if (cell != kComputed) {
      // No water moves under a glacier: its column owes what it owed (0.0 + makes an owed -0 a 0, so that
      // the grids written from it never hold a negative zero).
      if (L == 1 && cell == kIdle) w.soil[r][c] = (0.0 + w.owed[r][c] / 1000.0) / dt;
      continue;
    }
    const double A = w.Dx(r, c) * w.Dy(r, c);
    // What crosses the boundary of layer 1 (m over the column) counts over the share of the cell its soil
    // column lies under, as the column's water does.
    const double boundaryShare = L == 1 ? w.SoilShare(r, c) : 1.0;
    // What flowed in, m³.
    double in = LateralInflow(l, b.firstRow, r, c);
    if (below) in += l.leak[r][c] * A * dt;
    if (above) in -= above->leak[r][c] * A * dt;
    double gave;  // m of water the cell's store gave up
    if (l.fixh[r][c] != nodata) {
      gave = l.bal[r][c];  // m, since the layer's set-up
      boundaryOut[c] += boundaryShare * (gave + in / A) * 1000.0;
      l.bal[r][c] = 0;
    } else {
      if (l.fixq[r][c] > nodata) {
        const double q = l.fixq[r][c] * (l.fixq[r][c] < 0 ? share[c - 1] : 1.0);  // m/s
        in += q * A * dt;
        boundaryOut[c] -= boundaryShare * q * dt * 1000.0;
      }
      double h, stored;  // the head where the water that stays puts it, and the water it changed by (m)
      if (l.store.drained) {
        const double before = l.store.Water(r, c, l.h0[r][c]);
        h = l.store.Head(r, c, before + in / A);
        stored = l.store.Water(r, c, h) - before;
      } else {
        const double S = l.store.S[r][c];
        h = l.h0[r][c] + in / (S * A);
        stored = (h - l.h0[r][c]) * S;
      }
      if (!std::isfinite(l.h[r][c]) || !std::isfinite(h)) {
        if (first == 0) first = c;
        if (!std::isfinite(l.h[r][c])) continue;  // the solver's head is the one to name
      }
      l.h[r][c] = h;
      l.bal[r][c] = (stored - in / A) * 1000.0;
      gave = -stored;
    }
    if (L == 1) w.soil[r][c] = (gave + w.owed[r][c] / 1000.0) / dt;
  }
  return first;
}

}  // namespace gwflow
