/*
 * Turns the models' running counters into the cost of single steps and condenses an interval of
 * steps into one line of text. Begin keeps the counters and the clock reading that End subtracts,
 * so the two must be called in pairs around a step. The duration of each step is kept for the
 * median, but work, cell and date only for the slowest. Report reads both and empties them.
 */
#include "driver/stepwork.h"

#include <algorithm>
#include <cstdio>

namespace {
// "1 sweep", "12 sweeps".
std::string Counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
}  // namespace

void StepWork::Begin(const Counts& now) {
  before_ = now;
  start_ = std::chrono::steady_clock::now();
}

void StepWork::End(const Counts& now, const HardestCell& hardest, long h, long d, long m, long y, double seconds) {
  if (seconds < 0) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  seconds_.push_back(seconds);
  // An interval's first step is taken even at 0 seconds, and a tie keeps the earlier step: of 2, 5
  // and 5 s the second stays.
  if (seconds_.size() > 1 && !(seconds > slowest_.seconds)) return;
  slowest_.seconds = seconds;
  slowest_.work = Counts{now.picardIterations - before_.picardIterations,
                         now.waterSubsteps - before_.waterSubsteps,
                         now.columnCells - before_.columnCells,
                         now.surfaceSubsteps - before_.surfaceSubsteps,
                         now.surfaceSweeps - before_.surfaceSweeps,
                         now.groundwaterSweeps - before_.groundwaterSweeps};
  slowest_.hardest = hardest;
  slowest_.h = h, slowest_.d = d, slowest_.m = m, slowest_.y = y;
}

std::string StepWork::Report() {
  if (seconds_.empty()) return "";
  // A copy is sorted; with an even count the two middle values are averaged, so 1, 2, 4, 9 give 3.
  std::vector<double> sorted = seconds_;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double median = n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
  const Step& s = slowest_;
  char buffer[512];
  std::string text;
  if (n == 1) {
    std::snprintf(buffer, sizeof buffer, "the step %ld.%ld.%ld %ld h took %.3g s", s.d, s.m, s.y, s.h, s.seconds);
  } else {
    std::snprintf(buffer, sizeof buffer, "%zu steps, the median %.3g s; the slowest, %ld.%ld.%ld %ld h, took %.3g s",
                  n, median, s.d, s.m, s.y, s.h, s.seconds);
    text = buffer;
    if (median > 0) {
      std::snprintf(buffer, sizeof buffer, " (%.2g times the median)", s.seconds / median);
      text += buffer;
    }
    // The append after the branch serves both cases; a buffer left filled would put its text into
    // the line twice.
    buffer[0] = '\0';
  }
  text += buffer;
  const Counts& w = s.work;
  if (w.columnCells > 0) {
    std::snprintf(buffer, sizeof buffer, ": soil columns %.3g water sub-steps and %.3g Picard iterations per cell",
                  double(w.waterSubsteps) / double(w.columnCells), double(w.picardIterations) / double(w.columnCells));
    text += buffer;
    if (s.hardest.iterations > 0) {
      std::snprintf(buffer, sizeof buffer, ", the most %lld in one soil sub-step at row %ld, column %ld",
                    static_cast<long long>(s.hardest.iterations), s.hardest.row, s.hardest.column);
      text += buffer;
    }
  }
  // The first part present follows a colon, later ones a semicolon.
  if (w.surfaceSubsteps > 0) {
    text += std::string(w.columnCells > 0 ? ";" : ":") + " overland flow " +
            Counted(w.surfaceSubsteps, "sub-step", "sub-steps");
    if (w.surfaceSweeps > 0) text += " and " + Counted(w.surfaceSweeps, "sweep", "sweeps");
  }
  if (w.groundwaterSweeps > 0)
    text += std::string(w.columnCells > 0 || w.surfaceSubsteps > 0 ? ";" : ":") + " groundwater " +
            Counted(w.groundwaterSweeps, "sweep", "sweeps");
  // Without this reset the next interval would compare its steps with the old slowest one.
  seconds_.clear();
  slowest_ = Step{};
  return text;
}
