#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "framework/formednames.h"
#include "framework/modelobject.h"
#include "framework/runfiles.h"
#include "gridtest.h"
#include "threads.h"

using testutil::DoublesAt;
using testutil::GridFixture;
using testutil::ReadFile;

namespace {

constexpr double kNd = -9999;

// The grid's value at a cell in step s (step 0 is the grid as registered); the cell (2, 3) has no data
// in every fifth step.
double Value(int step, int r, int c) {
  if (r == 2 && c == 3 && step % 5 == 0) return kNd;
  return (step % 7) * 1.5 + r * 10 + c - 20;
}

struct Date {
  int64_t year, month, day, hour;
};

// Hourly steps from a first date; with min_to_int_end of one hour the hours of a day run 0..23.
struct StepRun {
  Date first;
  int steps;
  double minToIntEndHours;
  std::vector<Date> Dates() const {
    std::vector<Date> dates{first};
    const int64_t lastHour = minToIntEndHours >= 1 ? 23 : 24;
    while (int(dates.size()) < steps) {
      Date d = dates.back();
      if (++d.hour > lastHour) {
        d.hour = lastHour - 23;
        long day = long(d.day), month = long(d.month), year = long(d.year);
        NextDay(day, month, year);
        d = {year, month, day, d.hour};
      }
      dates.push_back(d);
    }
    return dates;
  }
};

const StepRun kRuns[] = {
    {{2011, 12, 30, 1}, 72, 0},  // A: 30 Dec 2011 to 1 Jan 2012, hour 24
    {{2012, 2, 28, 1}, 60, 0},   // B: 28 Feb 2012 to 1 Mar 2012, hour 12 (the last day unfinished)
    {{2010, 3, 15, 23}, 2, 0},   // C: 15 Mar 2010, hours 23 and 24
    {{2011, 12, 31, 0}, 48, 1},  // D: days end at hour 23
};

enum Kind { Inst, Sum, Mean, Min, Max, VegSum, VegMean, StackInst };

struct Expected {
  std::string name;
  Kind kind;
  int first, last;  // steps taken in
};

struct Case {
  const char* label;
  int run;
  int code;
  const char* file;
  std::vector<Expected> files;
  bool stack = false;          // a registered stack, written with WriteRegisteredStack
  bool gridFromStack = false;  // a grid with a stack whose level 1 is its value
  bool regions = true;         // "MPIRegions" registered (cell (3, 4) of another process)
  bool repeatFirst = false;    // the first step is output twice
  int vegetationStart = 0, vegetationEnd = 0;  // steps before which the land-use update sets the flags
};

std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.insert(std::filesystem::relative(e.path(), dir).string());
  return names;
}

}  // namespace

// A registered grid or stack driven through hourly steps across month and year ends and 29 February:
// the exact set of files, their names and their values against sums, means and extremes computed here.
TEST(WriteCodes, FilesAndValuesOverRuns) {
  const std::vector<Case> cases = {
      // Units digit.
      {"units 1", 0, 1, "t.grd", {{"t.grd", Inst, 72, 72}}},
      {"units 2 repeated date", 2, 2, "t.grd",
       {{"t_20100315.023", Inst, 1, 1}, {"t_20100315.023_001", Inst, 1, 1}, {"t_20100315.024", Inst, 2, 2}, {"t.grd", Inst, 2, 2}},
       false, false, true, true},
      {"units 2 directory", 2, 2, "sub/t.grd",
       {{"sub/t_20100315.023", Inst, 1, 1}, {"sub/t_20100315.024", Inst, 2, 2}, {"sub/t.grd", Inst, 2, 2}}},
      {"units 2 no dot", 2, 2, "temp", {{"temp_20100315.023", Inst, 1, 1}, {"temp_20100315.024", Inst, 2, 2}, {"temp", Inst, 2, 2}}},
      // A grid keeps its whole stem, though its name ends as a stack's (a tracer's storage grid).
      {"units 2 of a grid named .stk", 2, 2, "nit1grou.stk",
       {{"nit1grou_20100315.023", Inst, 1, 1}, {"nit1grou_20100315.024", Inst, 2, 2}, {"nit1grou.stk", Inst, 2, 2}}},
      {"units 3", 0, 3, "t.grd", {{"t.grd", Inst, 72, 72}}},
      {"units 4", 0, 4, "t.grd", {{"t.grd", Inst, 72, 72}}},
      {"units 5", 0, 5, "t.grd",
       {{"t_20111230.024", Inst, 24, 24}, {"t_20111231.024", Inst, 48, 48}, {"t_20120101.024", Inst, 72, 72}, {"t.grd", Inst, 72, 72}}},
      {"units 6", 0, 6, "t.grd", {{"t_20111231.024", Inst, 48, 48}}},
      {"units 7", 0, 7, "t.grd", {{"t_20111231.024", Inst, 48, 48}}},
      {"units 8", 0, 8, "t.grd", {{"t.grd.filled", Inst, 72, 72}, {"t.grd", Inst, 72, 72}}},
      {"code 0", 0, 0, "t.grd", {}},
      // Tens digit.
      {"tens 1", 0, 10, "t.grd", {{"t.sum", Sum, 1, 72}}},
      {"tens 2", 0, 20, "t.grd", {{"t_1100.sum", Sum, 1, 48}}},
      {"tens 3", 0, 30, "t.grd", {{"t_1112.sum", Sum, 1, 48}}},
      {"tens 4", 0, 40, "t.grd", {{"t_1112.30s", Sum, 1, 24}, {"t_1112.31s", Sum, 25, 48}, {"t_1201.01s", Sum, 49, 72}}},
      {"tens 5", 0, 50, "t.grd", {{"t.mit", Mean, 1, 72}}},
      {"tens 6", 0, 60, "t.grd", {{"t_1100.mit", Mean, 1, 48}}},
      {"tens 7", 0, 70, "t.grd", {{"t_1112.mit", Mean, 1, 48}}},
      {"tens 8", 0, 80, "t.grd", {{"t_1112.30m", Mean, 1, 24}, {"t_1112.31m", Mean, 25, 48}, {"t_1201.01m", Mean, 49, 72}}},
      {"tens 1 without regions", 0, 10, "t.grd", {{"t.sum", Sum, 1, 72}}, false, false, false},
      {"tens 5 of stack level 1", 0, 50, "t.grd", {{"t.mit", Mean, 1, 72}}, false, true},
      // Hundreds and thousands digits.
      {"hundreds 1", 0, 100, "t.grd", {{"t.min", Min, 1, 72}}},
      {"hundreds 2", 0, 200, "t.grd", {{"t.max", Max, 1, 72}}},
      {"hundreds 3", 0, 300, "t.grd", {{"t.min", Min, 1, 72}, {"t.max", Max, 1, 72}}},
      {"thousands 1", 0, 1000, "t.grd", {{"t_0011_vegper.sum", VegSum, 11, 40}}, false, false, true, false, 10, 40},
      {"thousands 2 layer 2", 0, 2000, "out/etr_Layer_2.grd", {{"out/etr_Layer_2_0011_vegper.mit", VegMean, 11, 40}},
       false, false, true, false, 10, 40},
      {"all digits", 0, 2375, "t.grd",
       {{"t_20111230.024", Inst, 24, 24}, {"t_20111231.024", Inst, 48, 48}, {"t_20120101.024", Inst, 72, 72},
        {"t.grd", Inst, 72, 72}, {"t_1112.mit", Mean, 1, 48}, {"t.min", Min, 1, 72}, {"t.max", Max, 1, 72},
        {"t_0011_vegper.mit", VegMean, 11, 40}},
       false, false, true, false, 10, 40},
      // 29 February ends February; the unfinished 1 March writes nothing.
      {"leap month", 1, 36, "t.grd", {{"t_20120229.024", Inst, 48, 48}, {"t_1202.sum", Sum, 1, 48}}},
      {"leap days, units 8", 1, 48, "t.grd",
       {{"t.grd.filled", Inst, 60, 60}, {"t.grd", Inst, 60, 60}, {"t_1202.28s", Sum, 0, 24}, {"t_1202.29s", Sum, 25, 48}}},
      {"leap days, means", 1, 80, "t.grd", {{"t_1202.28m", Mean, 1, 24}, {"t_1202.29m", Mean, 25, 48}}},
      // min_to_int_end of one hour: the day ends at hour 23.
      {"day end at hour 23", 3, 45, "t.grd",
       {{"t_20111231.023", Inst, 24, 24}, {"t_20120101.023", Inst, 48, 48}, {"t.grd", Inst, 48, 48},
        {"t_1112.31s", Sum, 1, 24}, {"t_1201.01s", Sum, 25, 48}}},
      {"year end at hour 23", 3, 7, "t.grd", {{"t_20111231.023", Inst, 24, 24}}},
      // Stacks: units 1 to 5; dated names keep four characters of the stem.
      {"stack 1", 0, 1, "soiltemp.stk", {{"soiltemp.stk", StackInst, 72, 72}}, true},
      {"stack 2", 2, 2, "soiltemp.stk",
       {{"soil_20100315.023", StackInst, 1, 1}, {"soil_20100315.023_001", StackInst, 1, 1},
        {"soil_20100315.024", StackInst, 2, 2}, {"soiltemp.stk", StackInst, 2, 2}},
       true, false, true, true},
      {"stack 3", 0, 3, "soiltemp.stk", {{"soiltemp.stk", StackInst, 72, 72}}, true},
      {"stack 4", 3, 4, "soiltemp.stk", {{"soiltemp.stk", StackInst, 48, 48}}, true},
      {"stack 5", 0, 5, "soiltemp.stk",
       {{"soil_20111230.024", StackInst, 24, 24}, {"soil_20111231.024", StackInst, 48, 48},
        {"soil_20120101.024", StackInst, 72, 72}, {"soiltemp.stk", StackInst, 72, 72}},
       true},
      {"stack tens only", 0, 30, "soiltemp.stk", {}, true},
      {"stack 6", 0, 6, "soiltemp.stk", {}, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GridFixture f(4, 3);
    modelobject& m = f.model;
    m.writeAsciiGrids = false;
    m.writeDoubleGrids = true;
    std::filesystem::create_directories(f.Path("out/sub"));
    std::filesystem::create_directories(f.Path("out/out"));
    m.outputDirectory = f.Path("out") + "/";
    f.zone[1][1] = kNd;
    f.extents[2] = {2, 4};
    if (c.regions) {
      double** regions = f.NewGrid(0);
      regions[3][4] = 1;
      m.RegisterGrid(m.FreeGridIndex(), "mpi.asc", regions, nullptr, 1, RegistryGridName{"MPIRegions"}, 0, 1, 3);
    }
    // Vegetation grids of layers 1 and 2: (1,2) starts late, (1,3) stopped, (3,2) has no duration in
    // layer 1; (3,3) starts late in layer 2.
    double** start1 = f.NewGrid(1);
    double** stop1 = f.NewGrid(-1);
    double** duration1 = f.NewGrid(5);
    double** start2 = f.NewGrid(1);
    double** stop2 = f.NewGrid(-1);
    double** duration2 = f.NewGrid(4);
    start1[1][2] = -1;
    stop1[1][3] = 1;
    duration1[3][2] = 0;
    start2[3][3] = -1;
    const std::pair<const char*, double**> vegetationGrids[] = {
        {"VegetationStart1", start1}, {"VegetationStop1", stop1}, {"VegetationDuration1", duration1},
        {"VegetationStart2", start2}, {"VegetationStop2", stop2}, {"VegetationDuration2", duration2}};
    for (auto [name, g] : vegetationGrids) m.RegisterGrid(m.FreeGridIndex(), "veg.asc", g, nullptr, 1, RegistryGridName{name}, 0, 1, 3);
    const bool layer2 = std::string(c.file).find("_Layer_2") != std::string::npos;
    double** vegStart = layer2 ? start2 : start1;
    double** vegStop = layer2 ? stop2 : stop1;
    double** vegDuration = layer2 ? duration2 : duration1;

    const StepRun& run = kRuns[c.run];
    const std::vector<Date> dates = run.Dates();
    m.minToIntEndHours = run.minToIntEndHours;
    m.SetEndDate(dates.back().year, dates.back().month, dates.back().day, dates.back().hour);
    auto setDate = [&](const Date& d) {
      m.year = d.year;
      m.month = d.month;
      m.day = d.day;
      m.hour = d.hour;
    };
    // The value a valid cell takes in a step: the grid's, or level 1 of the stack.
    auto stepValue = [&](int s, int r, int col) {
      const double v = Value(s, r, col);
      return c.gridFromStack && v > kNd ? v + 100 : v;
    };
    double** grid = f.NewGrid(0);
    double*** stack = c.stack || c.gridFromStack ? m.Matrix3D(1, 3, 1, 4, 2, 3) : nullptr;
    auto fill = [&](int s) {
      for (int r = 1; r <= 3; ++r)
        for (int col = 1; col <= 4; ++col) {
          grid[r][col] = c.gridFromStack ? -1 : Value(s, r, col);
          if (stack)
            for (int l = 0; l <= 2; ++l) stack[r][col][l] = Value(s, r, col) > kNd ? Value(s, r, col) + 100 * l : kNd;
        }
    };
    fill(0);
    setDate(dates[0]);
    // The files of a run: the names the writer will form are claimed at set-up from the write code and the
    // run's dates (units 8 writes its ".filled" copy as it registers the grid, claimed by that write), and
    // what the end of the run writes is its end state.
    RunFiles files(&f.log);
    files.MakeCurrent();
    const int index = m.FreeGridIndex();
    m.RegisterGrid(index, c.file, c.stack ? nullptr : grid, stack, stack ? 2 : 1, RegistryGridName{"g"}, c.code, 1, 3);
    GridEntry& e = f.registry[size_t(index)];
    const Date& last = dates.back();
    formednames::ClaimRegistryOutputs(files, f.registry, m.outputDirectory,
                                      formednames::RunDates(run.first.year, run.first.month, run.first.day,
                                                            run.first.hour, last.year, last.month, last.day, last.hour,
                                                            60, run.minToIntEndHours * 60));
    files.Accept();
    for (int s = 1; s <= run.steps; ++s) {
      setDate(dates[size_t(s - 1)]);
      fill(s);
      if (s == c.vegetationStart) e.vegetationStartFlag = 1;
      if (s == c.vegetationEnd) e.vegetationEndFlag = 1;
      for (int k = 0; k < (c.repeatFirst && s == 1 ? 2 : 1); ++k) {
        if (c.stack) {
          m.WriteRegisteredStack(index);
        } else {
          m.AggregateGrid(index, 1, false);
        }
      }
    }
    if (c.code == 0) {
      EXPECT_EQ(e.stepCount, 0);
    }
    files.CommitEndState();

    std::set<std::string> expectedNames;
    for (const Expected& x : c.files) expectedNames.insert(x.name);
    EXPECT_EQ(FilesBelow(f.Path("out")), expectedNames);
    // Every name the writer formed was claimed before anything was written.
    for (const std::string& name : FilesBelow(f.Path("out"))) EXPECT_TRUE(files.Claimed(f.Path("out/" + name))) << name;

    for (const Expected& x : c.files) {
      SCOPED_TRACE(x.name);
      const std::string bytes = ReadFile(f.Path("out/" + x.name));
      if (x.kind == StackInst) {
        ASSERT_EQ(bytes.size(), 96u + 12 * 3 * 8);
        const auto v = DoublesAt(bytes, 96, 36);
        for (int r = 1; r <= 3; ++r)
          for (int col = 1; col <= 4; ++col)
            for (int l = 0; l <= 2; ++l) {
              const double base = Value(x.last, r, col);
              EXPECT_EQ(v[size_t(((r - 1) * 4 + col - 1) * 3 + l)], base > kNd ? base + 100 * l : kNd);
            }
        continue;
      }
      ASSERT_EQ(bytes.size(), 96u + 12 * 8);
      const auto v = DoublesAt(bytes, 96, 12);
      for (int r = 1; r <= 3; ++r)
        for (int col = 1; col <= 4; ++col) {
          const double got = v[size_t((r - 1) * 4 + col - 1)];
          if (x.kind == Inst) {
            EXPECT_EQ(got, Value(x.last, r, col)) << r << "," << col;
            continue;
          }
          const bool inExtent = col >= f.extents[r].first && col <= f.extents[r].last;
          const bool valid = inExtent && f.zone[r][col] > kNd && !(c.regions && r == 3 && col == 4);
          if (!valid) {
            EXPECT_EQ(got, kNd) << r << "," << col;
            continue;
          }
          double sum = 0, count = 0, lo = kNd, hi = kNd;
          for (int s = x.first; s <= x.last; ++s) {
            const double value = stepValue(s, r, col);
            if (value <= kNd) continue;
            sum += value;
            count += 1;
            lo = lo <= kNd ? value : std::min(lo, value);
            hi = std::max(hi, value);
          }
          double expected = 0;
          switch (x.kind) {
            case Sum: expected = sum; break;
            case Mean: expected = count > 0 ? sum / count : kNd; break;
            case Min: expected = lo; break;
            case Max: expected = hi; break;
            case VegSum:
            case VegMean: {
              const double total = vegStart[r][col] >= 0 && vegStop[r][col] <= 0 ? sum : 0;
              expected = x.kind == VegSum ? total : vegDuration[r][col] > 0 ? total / vegDuration[r][col] : kNd;
              break;
            }
            default: break;
          }
          EXPECT_DOUBLE_EQ(got, expected) << r << "," << col;
        }
    }
    m.UnregisterGrid(index);
    if (stack) m.FreeMatrix3D(stack, 1, 3);
  }
}

// A vegetation grid that is not registered ends the run with the registry's message.
TEST(WriteCodes, MissingVegetationGridIsFatal33) {
  GridFixture f(2, 2);
  double** g = f.NewGrid(1);
  f.model.RegisterGrid(2, "etr_Layer_3.grd", g, nullptr, 1, RegistryGridName{"etr"}, 1000, 1, 2);
  EXPECT_EQ(f.CodeOf([&] { f.model.AggregateGrid(2, 1, false); }), 33);
  EXPECT_NE(f.TakeConsole().find("VegetationStart3 not found in memory"), std::string::npos);
  f.model.UnregisterGrid(2);
}

// With no period output the sums go on and nothing of the tens and hundreds digits is written; the
// rows are shared among threads without changing a single bit.
TEST(WriteCodes, NoPeriodOutputAndThreadCount) {
  const testutil::ScopedThreads restoredAtEnd(1);
  std::string files[2];
  for (int threads : {1, 4}) {
    GridFixture f(300, 120);  // large enough to be shared among threads
    modelobject& m = f.model;
    m.writeAsciiGrids = false;
    for (int r = 1; r <= 120; ++r) f.extents[size_t(r)] = {r % 7 + 1, 300 - r % 5};
    for (int r = 1; r <= 120; ++r)
      for (int c = 1; c <= 300; ++c)
        if ((r + c) % 13 == 0) f.zone[r][c] = kNd;
    double** g = f.NewGrid(0);
    m.RegisterGrid(2, "t.grd", g, nullptr, 1, RegistryGridName{"t"}, 350, 1, 120);
    m.SetEndDate(2000, 1, 1, 3);
    m.year = 2000, m.month = 1, m.day = 1;
    omp_set_num_threads(threads);
    for (int s = 1; s <= 3; ++s) {
      m.hour = s;
      for (int r = 1; r <= 120; ++r)
        for (int c = 1; c <= 300; ++c) g[r][c] = (r * 31 + c * 17 + s * 7) % 101 == 0 ? kNd : 0.1 * ((r * c + s) % 97);
      m.AggregateGrid(2, 1, s < 3);
      if (s < 3) {
        EXPECT_FALSE(std::filesystem::exists(f.Path("t.mit")));
      }
    }
    files[threads == 1 ? 0 : 1] = ReadFile(f.Path("t.mit")) + ReadFile(f.Path("t.min")) + ReadFile(f.Path("t.max"));
    m.UnregisterGrid(2);
  }
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
}
