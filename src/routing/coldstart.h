// The passes of routing's cold start: which descriptions each pass routes. The cold start routes the
// runoff of the first step through the network again and again until every channel carries it. A
// description is full once it has been routed for its own fill time (the longest travel time of its
// elements at the lowest discharge) with the final inflow of every description it reads from; before that
// it waits, and afterwards it only hands on what it gave last. So the passes follow the longest chain of
// descriptions, not the sum of all their fill times, and each description is routed its own fill time
// alone: the work grows with the descriptions, not with their square.
//
// Descriptions that read from each other in a circle (an abstraction that feeds an inflow upstream of
// itself and reads the receiving channel) fill together: a circle is routed as one, for the sum of its
// members' fill times, since none of them has its final inflow before the others.
//
// Plain kernel: descriptions are numbered 1..n in the order of the control file, in which each pass routes
// them.
#pragma once

#include <cstdint>
#include <vector>

namespace coldstart {

// What description k reads from description j: its outlet or its delivery in the same pass when j stands
// before k, else what j left in the pass before.
struct Source {
  int32_t description = 0;
};

// The passes (1-based, inclusive) in which a description is routed, and the last pass in which a
// description routed then reads what it gives (it hands that on until then).
struct Window {
  long first = 1, last = 0;
  long handOnUntil = 0;
};

struct Schedule {
  long passes = 1;             // all passes of the cold start
  std::vector<Window> window;  // [1..n]
  // [1..n] a description that reads other descriptions outside a circle: its inflows are final from its
  // first pass on, and its channels start full of them there.
  std::vector<char> startsFilled;
  long Routings() const;       // description routings in all passes
};

// `sources[k]` (k = 1..n): the descriptions k reads from (duplicates and k itself allowed);
// `fillHours[k]`: k's fill time in whole hours; `stepMinutes`: the model step. A description fills in
// max(1, ceil(hours * 60 / step)) passes, a circle in max(1, ceil(sum of its hours * 60 / step)).
Schedule Plan(const std::vector<std::vector<Source>>& sources, const std::vector<double>& fillHours,
              double stepMinutes);

}  // namespace coldstart
