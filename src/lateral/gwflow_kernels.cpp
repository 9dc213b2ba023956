// The flow-order mixing of the groundwater tracers (gwflow_kernels.h).
#include "lateral/gwflow_kernels.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "framework/parallel.h"

namespace gwflow {

void MixInFlowOrder(const MixBox& box, const MixFlows& f, double** const* conc, int tracers,
                    double** const* waterAfter, MixWork& w) {
  using Cell = MixWork::Cell;
  const int n = box.layers;
  const long r1 = box.firstRow, r2 = box.lastRow, m = box.columns;
  if (tracers < 1 || n < 1 || r2 < r1 || m < 1) return;
  const long rows = box.Rows();
  const size_t layerNodes = box.LayerNodes(), nodes = box.Nodes();
  const long lines = long(n) * rows;
  const int lineTeam = parallel::Team(lines * m);

  // Per mixed cell what it receives, from where and to where its water goes. The flows into a cell are
  // summed in one fixed order of its faces (east, west, south, north, the layer below, the layer above),
  // which the mixing keeps; a face without inflow adds 0 to the inflow, which leaves the sum as it is. A
  // cell waits for the mixed cells that send it water; the first level lists the cells that wait for none,
  // row by row.
#pragma omp parallel for schedule(dynamic, 1) num_threads(lineTeam)
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows) + 1;
    const long r = r1 + q % rows;
    const size_t first = size_t(q) * size_t(m);
    const double* east = f.east.data() + first;
    const double* south = f.south.data() + first;
    const double* north = r > r1 ? south - m : f.northEdge.data() + size_t(L - 1) * size_t(m);
    const double* below = L < n ? f.below.data() + first : nullptr;
    const double* above = L > 1 ? f.below.data() + first - layerNodes : nullptr;
    const char* self = f.mixed.data() + size_t(r - r1) * size_t(m);
    // The flags of the rows above and below, all 0 outside the box.
    const char* flagNorth = r > r1 ? self - m : nullptr;
    const char* flagSouth = r < r2 ? self + m : nullptr;
    const double* waterRow = f.water.data() + first;
    double* afterRow = waterAfter[L - 1][r];
    int32_t* waitingRow = w.waiting.data() + first;
    uint16_t* linksRow = w.links.data() + first;
    double* denominatorRow = w.denominator.data() + first;
    size_t ready = 0;
    for (long c = 1; c <= m; ++c) {
      const size_t i = size_t(c - 1);
      if (!self[i]) {
        waitingRow[i] = -1;
        linksRow[i] = 0;
        continue;
      }
      const double V = waterRow[i];
      const double fe = east[i], fs = south[i], fn = r > 1 ? north[i] : 0.0;
      const double fw = c > 1 ? east[i - 1] : 0.0;
      const bool mixedEast = c < m && self[i + 1], mixedWest = c > 1 && self[i - 1];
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
    w.lineStart[size_t(q) + 1] = ready;
  }
  w.lineStart[0] = 0;
  for (long q = 0; q < lines; ++q) w.lineStart[size_t(q) + 1] += w.lineStart[size_t(q)];
  w.queue.resize(w.lineStart[size_t(lines)]);
#pragma omp parallel for schedule(dynamic, 1) num_threads(lineTeam)
  for (long q = 0; q < lines; ++q) {
    const int L = int(q / rows) + 1;
    const long r = r1 + q % rows;
    const size_t first = size_t(q) * size_t(m);
    size_t at = w.lineStart[size_t(q)];
    for (long c = 1; c <= m; ++c)
      if (w.waiting[first + size_t(c - 1)] == 0) w.queue[at++] = Cell{L, int32_t(r), int32_t(c)};
  }

  // Mixes one cell (L, r, c), node k, from the present concentrations of its sources; `own` (null: the
  // grids' value) holds its concentrations before the sub-step. With `own` it returns the largest change
  // relative to the concentration. It writes only the cell's own concentrations.
  auto mix = [&](size_t k, int L, long r, long c, const double* own) {
    const unsigned links = w.links[k];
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
    if (links & (1u << MixWork::kEast)) add(L, r, c + 1, f.east[k]);
    if (links & (1u << MixWork::kWest)) add(L, r, c - 1, -f.east[k - 1]);
    if (links & (1u << MixWork::kSouth)) add(L, r + 1, c, f.south[k]);
    if (links & (1u << MixWork::kNorth))
      add(L, r - 1, c, r > r1 ? -f.south[k - size_t(m)] : -f.northEdge[size_t(L - 1) * size_t(m) + size_t(c - 1)]);
    if (links & (1u << MixWork::kBelow)) add(L + 1, r, c, f.below[k]);
    if (links & (1u << MixWork::kAbove)) add(L - 1, r, c, -f.below[k - layerNodes]);
    const double V = f.water[k], den = w.denominator[k];
    double change = 0;
    for (int t = 0; t < tracers; ++t) {
      double** const* tc = conc + size_t(t) * size_t(n);  // tc[L - 1]: tracer t in layer L
      double& X = tc[L - 1][r][c];
      double M = (own ? own[t] : X) * V;
      for (int j = 0; j < count; ++j) M += tc[sourceLayer[j] - 1][sourceRow[j]][sourceColumn[j]] * volume[j];
      const double mixedX = den > 0 ? M / den : (own ? own[t] : X);
      if (own) change = std::max(change, std::fabs(mixedX - X) / std::max(std::fabs(mixedX), 1e-300));
      X = mixedX;
    }
    return change;
  };
  // The node a face of a node leads to.
  const size_t stride[6] = {1, size_t(0) - 1, size_t(m), size_t(0) - size_t(m), layerNodes, size_t(0) - layerNodes};
  // Calls g for every node that node k sends water to, in the order of its faces.
  auto outflows = [&](size_t k, auto&& g) {
    for (unsigned out = unsigned(w.links[k]) >> 8; out != 0; out &= out - 1) g(k + stride[std::countr_zero(out)]);
  };
  // The same for a cell of a level: the cell, and its node.
  const int dL[6] = {0, 0, 0, 0, 1, -1}, dr[6] = {0, 0, 1, -1, 0, 0}, dc[6] = {1, -1, 0, 0, 0, 0};
  auto outflowCells = [&](const Cell& cell, size_t k, auto&& g) {
    for (unsigned out = unsigned(w.links[k]) >> 8; out != 0; out &= out - 1) {
      const int face = std::countr_zero(out);
      g(Cell{cell.layer + dL[face], cell.row + dr[face], cell.column + dc[face]}, k + stride[face]);
    }
  };

  // Level by level. Every source of a cell lies on an earlier level, so the cells of a level read only
  // mixed concentrations and write only their own; a successor whose last source is mixed here is on the
  // next level. A level of few cells stays on the calling thread.
  auto mixLevel = [&](std::vector<Cell>& level) {
    const long size = long(level.size());
    const int team = parallel::Team(size * kMixCellWeight);
    if (team <= 1) {
      for (long i = 0; i < size; ++i) {
        const Cell cell = level[size_t(i)];
        const size_t k = box.Node(cell.layer, cell.row, cell.column);
        mix(k, cell.layer, cell.row, cell.column, nullptr);
        w.waiting[k] = -1;
        outflowCells(cell, k, [&](const Cell& next, size_t j) {
          if (--w.waiting[j] == 0) level.push_back(next);
        });
      }
      level.erase(level.begin(), level.begin() + size);
      return;
    }
    if (w.next.size() < size_t(team)) w.next.resize(size_t(team));
#pragma omp parallel num_threads(team)
    {
      std::vector<Cell>& next = w.next[size_t(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 64)
      for (long i = 0; i < size; ++i) {
        const Cell cell = level[size_t(i)];
        const size_t k = box.Node(cell.layer, cell.row, cell.column);
        mix(k, cell.layer, cell.row, cell.column, nullptr);
        w.waiting[k] = -1;
        outflowCells(cell, k, [&](const Cell& successor, size_t j) {
          int32_t left;
#pragma omp atomic capture
          left = --w.waiting[j];
          if (left == 0) next.push_back(successor);
        });
      }
    }
    level.clear();
    for (int t = 0; t < team; ++t) {
      level.insert(level.end(), w.next[size_t(t)].begin(), w.next[size_t(t)].end());
      w.next[size_t(t)].clear();
    }
  };
  while (!w.queue.empty()) mixLevel(w.queue);

  // What still waits lies on a circle or below one. The circles (strongly connected cells, found by
  // Tarjan's walk) are mixed in the order of the flow, the cells of each together: their concentrations
  // are iterated until they mix to themselves, each iterate between the concentrations it mixes.
  size_t first = 0;
  while (first < nodes && w.waiting[first] <= 0) ++first;
  if (first == nodes) return;
  // The walk's numbers are kept from the first circle on (a layer alone has none): every cell it numbers
  // is on the stack it empties, and its number goes back to -1 once mixed, so that the next sub-step finds
  // them all unnumbered.
  if (w.index.size() != nodes) {
    w.index.assign(nodes, -1);
    w.low.assign(nodes, 0);
    w.onStack.assign(nodes, 0);
  }
  std::vector<size_t> stack, members, starts;
  std::vector<std::pair<size_t, int>> calls;  // cell and the number of its successors looked at
  int32_t counter = 0;
  auto successor = [&](size_t v, int i) {  // the i-th node v sends water to, or `nodes` after the last
    size_t found = nodes;
    int seen = 0;
    outflows(v, [&](size_t j) {
      if (seen++ == i) found = j;
    });
    return found;
  };
  for (size_t v0 = first; v0 < nodes; ++v0) {
    if (w.waiting[v0] <= 0 || w.index[v0] >= 0) continue;
    w.index[v0] = w.low[v0] = counter++;
    stack.push_back(v0);
    w.onStack[v0] = 1;
    calls.emplace_back(v0, 0);
    while (!calls.empty()) {
      const size_t v = calls.back().first;
      const size_t x = successor(v, calls.back().second++);
      if (x != nodes && w.waiting[x] > 0) {
        if (w.index[x] < 0) {
          w.index[x] = w.low[x] = counter++;
          stack.push_back(x);
          w.onStack[x] = 1;
          calls.emplace_back(x, 0);
        } else if (w.onStack[x]) {
          w.low[v] = std::min(w.low[v], w.index[x]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) w.low[calls.back().first] = std::min(w.low[calls.back().first], w.low[v]);
      if (w.low[v] == w.index[v]) {
        starts.push_back(members.size());
        size_t y;
        do {
          y = stack.back();
          stack.pop_back();
          w.onStack[y] = 0;
          members.push_back(y);
        } while (y != v);
      }
    }
  }
  starts.push_back(members.size());

  // Tarjan's walk finds a circle after every circle it sends water to, so the circles in the reverse of
  // the order found follow the flow. A circle's level is 1 + the highest level of the circles that send
  // it water; its cells take its number (in index) and the circles of a level are mixed side by side.
  const long circles = long(starts.size()) - 1;
  for (long s = 0; s < circles; ++s)
    for (size_t i = starts[size_t(s)]; i < starts[size_t(s) + 1]; ++i) w.index[members[i]] = int32_t(s);
  std::vector<int32_t> circleLevel(size_t(circles), 0);
  int32_t levels = 0;
  for (long s = circles; s-- > 0;) {
    const int32_t next = circleLevel[size_t(s)] + 1;
    levels = std::max(levels, next);
    for (size_t i = starts[size_t(s)]; i < starts[size_t(s) + 1]; ++i) {
      outflows(members[i], [&](size_t j) {
        if (w.waiting[j] <= 0) return;
        int32_t& level = circleLevel[size_t(w.index[j])];
        if (w.index[j] != int32_t(s)) level = std::max(level, next);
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
  // The layer, row and column of a node.
  auto mixNode = [&](size_t k, const double* own) {
    const size_t inLayer = k % layerNodes;
    const int L = int(k / layerNodes) + 1;
    const long r = long(inLayer / size_t(m)) + r1, c = long(inLayer % size_t(m)) + 1;
    return mix(k, L, r, c, own);
  };
  auto mixCircle = [&](size_t s, std::vector<double>& own) {
    const size_t from = starts[s], to = starts[s + 1];
    if (to - from == 1) {
      mixNode(members[from], nullptr);
      return;
    }
    const size_t T = size_t(tracers);
    own.assign((to - from) * T, 0.0);
    for (size_t i = from; i < to; ++i) {
      const size_t k = members[i], inLayer = k % layerNodes;
      const int L = int(k / layerNodes) + 1;
      const long r = long(inLayer / size_t(m)) + r1, c = long(inLayer % size_t(m)) + 1;
      for (size_t t = 0; t < T; ++t) own[(i - from) * T + t] = conc[t * size_t(n) + size_t(L - 1)][r][c];
    }
    for (int sweep = 0; sweep < kMixSweeps; ++sweep) {
      double change = 0;
      for (size_t i = from; i < to; ++i) change = std::max(change, mixNode(members[i], &own[(i - from) * T]));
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
    w.waiting[k] = -1;
    w.index[k] = -1;
  }
}

}  // namespace gwflow
