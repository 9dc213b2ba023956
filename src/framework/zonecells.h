// The statistics pass of a sub-model: the cells it books in its statistics tables, each with its zone entry,
// found once, and the walk that fills several tables side by side. A table accumulates in zone records of
// its own, so one thread fills it, cell by cell in row order: its sums are the same for any number of
// threads, and tables that are on run on as many threads as there are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "framework/modelobject.h"
#include "framework/parallel.h"

class ZoneCells {
public:
  // The cells of rows first..last within the row extents for which `booked(r, c)` holds and `zoneOf(r, c)`
  // gives a zone entry above 0.
  template <class Booked, class ZoneOf>
  void Build(long first, long last, int32_t ncols, const RowExtent* extents, Booked&& booked, ZoneOf&& zoneOf) {
    first_ = first;
    last_ = last;
    stride_ = size_t(ncols) + 1;
    extents_ = extents;
    zone_.assign(size_t(last >= first ? last - first + 1 : 0) * stride_, -1);
    for (long r = first; r <= last; ++r) {
      const RowExtent e = extents[r];
      for (long c = e.first; c <= e.last; ++c) {
        if (!booked(r, c)) continue;
        const int32_t z = zoneOf(r, c);
        if (z > 0) zone_[size_t(r - first) * stride_ + size_t(c)] = z;
      }
    }
  }

  // body(job, r, c, zone) for every booked cell and every job 0..jobs-1 (a job fills one table, or a few
  // that no other job touches): the jobs side by side, one thread per job at a time, each job over the
  // cells in row order.
  template <class Body>
  void ForTables(int jobs, const Body& body) const {
    const int team = std::min(jobs, parallel::Team(long(jobs) * long(zone_.size())));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int job = 0; job < jobs; ++job) {
      for (long r = first_; r <= last_; ++r) {
        const RowExtent e = extents_[r];
        const int32_t* zone = &zone_[size_t(r - first_) * stride_];
        for (long c = e.first; c <= e.last; ++c)
          if (zone[c] > 0) body(job, r, c, zone[c]);
      }
    }
  }

private:
  long first_ = 1, last_ = 0;
  size_t stride_ = 1;
  const RowExtent* extents_ = nullptr;
  std::vector<int32_t> zone_;  // zone entry by [(row - first) * (ncols + 1) + column], -1 for other cells
};

// The cells of each zone 0..n as runs of neighbouring cells of one row, in the order of the grid: sums per
// zone run side by side, each over its own cells in that order whichever thread takes the zone, so they
// are the same for any number of threads.
class ZoneRuns {
public:
  struct Run {
    int32_t row, first, last;
  };
  // Rows first..last within their extents; zoneOf(r, c) gives a cell's zone 0..zones, or -1 to leave the
  // cell out.
  template <class ZoneOf>
  void Build(long first, long last, const RowExtent* extents, int zones, ZoneOf&& zoneOf) {
    runs_.assign(size_t(zones) + 1, {});
    cells_ = 0;
    for (long r = first; r <= last; ++r)
      for (long c = extents[r].first; c <= extents[r].last; ++c) {
        const int z = zoneOf(r, c);
        if (z < 0) continue;
        std::vector<Run>& runs = runs_[size_t(z)];
        if (!runs.empty() && runs.back().row == r && runs.back().last == c - 1)
          ++runs.back().last;
        else
          runs.push_back(Run{int32_t(r), int32_t(c), int32_t(c)});
        ++cells_;
      }
  }
  bool Built() const { return !runs_.empty(); }
  const std::vector<Run>& Of(int zone) const { return runs_[size_t(zone)]; }
  // The team of a loop over the zones: one thread per zone at most.
  int Team() const { return std::min(parallel::Team(cells_), int(runs_.size())); }

private:
  std::vector<std::vector<Run>> runs_;
  long cells_ = 0;
};
