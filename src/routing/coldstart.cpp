#include "routing/coldstart.h"

#include <algorithm>
#include <cmath>

namespace coldstart {

long Schedule::Routings() const {
  long n = 0;
  for (size_t k = 1; k < window.size(); ++k) n += std::max(0L, window[k].last - window[k].first + 1);
  return n;
}

namespace {

// The circles of the graph (Tarjan's strongly connected components, without recursion, since a river of
// thousands of descriptions would be as deep). `readers[j]`: the descriptions that read from j. Returns the
// circle of every description; circles are numbered so that a circle is completed after every circle it
// feeds, i.e. from the outlets up.
std::vector<int32_t> Circles(const std::vector<std::vector<int32_t>>& readers, int32_t& count) {
  const int32_t n = int32_t(readers.size()) - 1;
  std::vector<int32_t> index(size_t(n) + 1, -1), low(size_t(n) + 1, 0), circle(size_t(n) + 1, -1);
  std::vector<char> onStack(size_t(n) + 1, 0);
  std::vector<int32_t> stack;
  struct Frame {
    int32_t node;
    size_t next;
  };
  std::vector<Frame> path;
  int32_t counter = 0;
  count = 0;
  for (int32_t root = 1; root <= n; ++root) {
    if (index[size_t(root)] >= 0) continue;
    path.push_back({root, 0});
    index[size_t(root)] = low[size_t(root)] = counter++;
    stack.push_back(root);
    onStack[size_t(root)] = 1;
    while (!path.empty()) {
      Frame& f = path.back();
      const std::vector<int32_t>& out = readers[size_t(f.node)];
      if (f.next < out.size()) {
        const int32_t w = out[f.next++];
        if (index[size_t(w)] < 0) {
          index[size_t(w)] = low[size_t(w)] = counter++;
          stack.push_back(w);
          onStack[size_t(w)] = 1;
          path.push_back({w, 0});
        } else if (onStack[size_t(w)]) {
          low[size_t(f.node)] = std::min(low[size_t(f.node)], index[size_t(w)]);
        }
        continue;
      }
      const int32_t v = f.node;
      path.pop_back();
      if (!path.empty()) low[size_t(path.back().node)] = std::min(low[size_t(path.back().node)], low[size_t(v)]);
      if (low[size_t(v)] == index[size_t(v)]) {
        for (;;) {
          const int32_t w = stack.back();
          stack.pop_back();
          onStack[size_t(w)] = 0;
          circle[size_t(w)] = count;
          if (w == v) break;
        }
        ++count;
      }
    }
  }
  return circle;
}

long FillPasses(double hours, double stepMinutes) {
  return std::max(1L, long(std::ceil(hours * 60.0 / stepMinutes)));
}

}  // namespace

Schedule Plan(const std::vector<std::vector<Source>>& sources, const std::vector<double>& fillHours,
              double stepMinutes) {
  const int32_t n = int32_t(sources.size()) - 1;
  Schedule s;
  s.window.assign(size_t(std::max(0, n)) + 1, Window{});
  if (n < 1) return s;
  std::vector<std::vector<int32_t>> readers(size_t(n) + 1);
  for (int32_t k = 1; k <= n; ++k)
    for (const Source& j : sources[size_t(k)])
      if (j.description >= 1 && j.description <= n && j.description != k)
        readers[size_t(j.description)].push_back(k);
  int32_t circles = 0;
  const std::vector<int32_t> circle = Circles(readers, circles);
  // Members of each circle; circles numbered from the outlets up are planned from the sources down.
  std::vector<std::vector<int32_t>> members(static_cast<size_t>(circles));
  for (int32_t k = 1; k <= n; ++k) members[size_t(circle[size_t(k)])].push_back(k);
  std::vector<long> last(static_cast<size_t>(circles), 0L);
  s.startsFilled.assign(size_t(n) + 1, 0);
  for (int32_t c = circles - 1; c >= 0; --c) {
    double hours = 0;
    long first = 1;
    bool readsOthers = false;
    for (int32_t k : members[size_t(c)]) {
      hours += fillHours[size_t(k)];
      for (const Source& j : sources[size_t(k)]) {
        if (j.description < 1 || j.description > n || circle[size_t(j.description)] == c) continue;
        readsOthers = true;
        // A description routed before k in a pass gives k its last output in that same pass.
        first = std::max(first, last[size_t(circle[size_t(j.description)])] + (j.description < k ? 0 : 1));
      }
    }
    last[size_t(c)] = first + FillPasses(hours, stepMinutes) - 1;
    if (members[size_t(c)].size() == 1) s.startsFilled[size_t(members[size_t(c)][0])] = readsOthers;
    for (int32_t k : members[size_t(c)]) s.window[size_t(k)] = Window{first, last[size_t(c)], 0};
    s.passes = std::max(s.passes, last[size_t(c)]);
  }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t k : readers[size_t(j)])
      if (circle[size_t(k)] != circle[size_t(j)])
        s.window[size_t(j)].handOnUntil = std::max(s.window[size_t(j)].handOnUntil, s.window[size_t(k)].last);
  return s;
}

}  // namespace coldstart
