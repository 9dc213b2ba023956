// The soil columns of the unsaturated zone driven through the model class step by step: a year of hourly
// steps whose water balance closes for every cell and every subbasin from the model's own outputs, the
// same bits on 1 and 4 threads, drain grids holding 0 where no drains lie, fully glacierized cells,
// irrigation pumping from the saturated zone, and the failures of the column loop (an invalid river link, a
// module log that cannot take the iteration line).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tables/irrigationtable.h"
#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Contains;
using unsattest::Model;
using unsattest::Section;

namespace {

constexpr long kRows = 4, kCols = 5;
// Subbasin 1 in the two western columns, subbasin 2 in the three eastern ones.
const std::vector<double> kCodes = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 1, 1, 2, 2, 2};

Section Columns() {
  Section sec;
  sec.method = 3;
  sec.minStep = 60;
  sec.pond = 1;
  sec.kelsqlat = "4 2";
  sec.qbRed = "0.3 0.5";
  return sec;
}

// The basin with travel times of one to three steps, hollows that pond on the eastern cells and two soil
// sub-steps per hourly step.
struct ColumnBasin {
  Basin b;
  testutil::ChangeDir cd{b.dir.path()};
  explicit ColumnBasin(const Section& sec = Columns()) : b(kRows, kCols, kCodes, sec) {
    double** ft = b.Add("flow_times", 0);
    double** pond = b.Add("max_ponding_storage", 0);  // m
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        ft[r][c] = 900.0 * double(r + c);  // 1 to 3 steps, zone 1 in both subbasins
        pond[r][c] = c >= 4 ? 0.004 : 0.0;
      }
    b.Fill("landuse1", -9999);  // bare soil: the soil evaporates
    b.s.substeps = 2;
  }
};

// Rain in bursts, evaporation by day.
double Rain(long step, long r, long c) {
  const long hour = step % 24, day = step / 24;
  if (day % 5 == 0 && hour < 6) return 3.0 + 0.5 * double(r) + 0.2 * double(c);
  if (day % 11 == 3 && hour < 2) return 25.0;  // a storm that ponds
  return 0.0;
}
double Evaporation(long step) {
  const long hour = step % 24;
  return hour >= 7 && hour < 19 ? 0.12 : 0.0;
}

// The column's water (mm) in its layers and its pond.
double CellWater(const Basin& b, long r, long c) {
  const double* theta = b.Stack("theta")[r][c];
  double w = 0;
  for (int l = 1; l <= 4; ++l) w += 1000 * 0.1 * theta[l];
  return w + b.Grid("ponding_storage")[r][c];
}

// The application's set-up calls of a run without tracers (the travel-time queues, the water input grid).
void Prepare(unsatzonmodellklasse& m, const Basin& b) {
  int error = -1;
  m.InitTracers(error, 0, nullptr, nullptr, 0);
  EXPECT_EQ(error, 0) << b.Console();
  m.SelectInputGrid(false);
}

// One hourly step; `perCell` sees the summed outputs of the step's soil sub-steps of every cell.
struct StepOutputs {
  std::vector<double> runoff, baseflow, drainage;  // per cell, mm of the step
};
StepOutputs Hour(Basin& b, unsatzonmodellklasse& m, long step) {
  const long day = 1 + step / 24, hour = step % 24;
  double** precipitation = b.Grid("precipitation");
  double** evaporation = b.Grid("potential_evaporation");
  for (long r = 1; r <= kRows; ++r)
    for (long c = 1; c <= kCols; ++c) {
      precipitation[r][c] = Rain(step, r, c);
      evaporation[r][c] = Evaporation(step);
    }
  // The real evapotranspiration grids are summed over a step's sub-steps; evapotranspiration clears them.
  b.Fill("real_transpiration0", 0);
  b.Fill("real_transpiration1", 0);
  b.Fill("real_evaporation", 0);
  StepOutputs out{std::vector<double>(kRows * kCols, 0.0), std::vector<double>(kRows * kCols, 0.0),
                  std::vector<double>(kRows * kCols, 0.0)};
  double** drained = b.Grid("drainage_flow");
  m.BeginStep(hour, day, 1, 2001);
  for (int s = 1; s <= m.substeps; ++s) {
    m.RunStep(hour, day, 1, 2001);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        const size_t k = size_t((r - 1) * kCols + (c - 1));
        out.runoff[k] += b.Grid("directflow")[r][c] + b.Grid("interflow")[r][c];
        if (drained) out.drainage[k] += drained[r][c];
        const double given = b.Grid("baseflow_given")[r][c];  // mm of the sub-step
        out.baseflow[k] += given;
        // The grid of the exchange holds the same water as a rate over the sub-step of 1800 s.
        EXPECT_NEAR(b.Grid("baseflow")[r][c] * 1000.0 * 1800.0, given, 1e-12 * (1 + std::fabs(given)));
      }
  }
  m.EndStep(hour, day, 1, 2001);
  return out;
}

// The runoff of subbasin j still on its way: in the travel-time queues beyond the zone released this step,
// and in the linear storages (a storage whose outflow is M over a step with f = exp(-dt/k) holds f/(1-f)·M).
double InTransit(const unsatzonmodellklasse& m, int j) {
  double transit = 0;
  for (const auto* queue : {&m.zoneFZT_QD, &m.zoneFZT_QI}) {
    const auto& e = (*queue)[0][size_t(j)];
    for (size_t z = 2; z < e.size(); ++z) transit += e[z].sx;
  }
  // The queues sum each cell's runoff times the sub-steps, over the subbasin's cells.
  const double cells = j == 1 ? 8.0 : 12.0;
  transit /= cells * m.substeps;
  const double fd = std::exp(-m.timeStep / m.kelsqd[size_t(j)]), fi = std::exp(-m.timeStep / m.kelsqi[size_t(j)]);
  return transit + fd / (1 - fd) * m.QDd[0][j] + fi / (1 - fi) * m.QIi[0][j];
}

// Every cell's water input equals its evapotranspiration, runoff, baseflow and the change of its column and
// pond, every step; every subbasin's mean input equals its evapotranspiration, its total runoff Qg and the
// change of its storages, runoff in transit included.
void ExpectTheWaterOfEveryCellAndSubbasinKept(long steps, void (*prepare)(Basin&)) {
  ColumnBasin basin;
  Basin& b = basin.b;
  prepare(b);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  Prepare(m, b);

  std::vector<double> start(kRows * kCols);
  for (long r = 1; r <= kRows; ++r)
    for (long c = 1; c <= kCols; ++c) start[size_t((r - 1) * kCols + (c - 1))] = CellWater(b, r, c);
  double subbasinIn[3] = {}, subbasinOut[3] = {};
  double ponded = 0;
  for (long step = 0; step < steps; ++step) {
    std::vector<double> before(kRows * kCols);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) before[size_t((r - 1) * kCols + (c - 1))] = CellWater(b, r, c);
    const StepOutputs out = Hour(b, m, step);
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        const size_t k = size_t((r - 1) * kCols + (c - 1));
        const double in = Rain(step, r, c);
        const double et = b.Grid("real_transpiration0")[r][c];
        const double change = CellWater(b, r, c) - before[k];
        ASSERT_NEAR(in - et - out.runoff[k] - out.baseflow[k], change, 1e-9 * (1 + in + before[k]))
            << "step " << step << " cell " << r << " " << c;
        const int j = kCodes[k] == 1 ? 1 : 2;
        subbasinIn[j] += in / (j == 1 ? 8.0 : 12.0);
        subbasinOut[j] += et / (j == 1 ? 8.0 : 12.0);
        ponded = std::max(ponded, b.Grid("ponding_storage")[r][c]);
      }
    for (int j = 1; j <= 2; ++j) subbasinOut[j] += m.GetQg()[0][j];
  }
  if (steps >= 24 * 40) {
    EXPECT_GT(ponded, 1.0);  // the storms filled the hollows
  }
  for (int j = 1; j <= 2; ++j) {
    double change = 0;
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) {
        const size_t k = size_t((r - 1) * kCols + (c - 1));
        if ((kCodes[k] == 1) == (j == 1)) change += (CellWater(b, r, c) - start[k]) / (j == 1 ? 8.0 : 12.0);
      }
    EXPECT_NEAR(subbasinIn[j], subbasinOut[j] + change + InTransit(m, j), 1e-8 * subbasinIn[j]) << "subbasin " << j;
  }
  m.FinishRun(false);
}

}  // namespace

// Under the sanitizers forty days, through four of the storms.
TEST(UnsatColumns, AYearOfHourlyStepsKeepsTheWaterOfEveryCellAndSubbasin) {
  ExpectTheWaterOfEveryCellAndSubbasinKept(testutil::UnderSanitizers(24 * 40, 8760), [](Basin&) {});
}

// A glacier grid while no glacier model runs (the snow model off): no model would give the water falling on
// the glacierized shares or place their runoff in Qg, so the columns take every cell's water whole and
// the balance of cells and subbasins closes as without the grid.
TEST(UnsatColumns, AGlacierGridWithoutAGlacierModelLosesNoWater) {
  ExpectTheWaterOfEveryCellAndSubbasinKept(24 * 40, [](Basin& b) {
    double** ice = b.Add("ice_firn", 0);
    ice[2][2] = 1.0;
    ice[2][3] = 0.4;
    ice[3][4] = 2.0;  // firn
  });
}

// Many steps of the same basin with 1 and with 4 threads: every grid and stack of the model is the same,
// bit for bit.
TEST(UnsatColumns, OneThreadEqualsFourThreads) {
  auto run = [](int threads) {
    ColumnBasin basin;
    Basin& b = basin.b;
    Model model(b);
    EXPECT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    Prepare(m, b);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (long step = 0; step < 300; ++step) Hour(b, m, step);
    omp_set_num_threads(saved);
    std::vector<double> values;
    for (int i = 1; i < kRegistryFull; ++i) {
      const GridEntry& e = b.registry[size_t(i)];
      if (e.gridName.empty()) continue;
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) {
          if (e.grid) values.push_back(e.grid[r][c]);
          if (e.stack)
            for (int l = 0; l <= e.levels; ++l) values.push_back(e.stack[r][c][l]);
        }
    }
    for (int j = 1; j <= 2; ++j) values.push_back(m.GetQg()[0][j]);
    m.FinishRun(false);
    return values;
  };
  const std::vector<double> one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(std::memcmp(&one[i], &four[i], sizeof(double)), 0) << i;
}

// Drain grids made with 0 where no drains lie: the cells with 0 in either grid (in both, a depth of 0 under a
// spacing, a spacing of 0 under a depth) run bit for bit as in a run without drains and book no drains' water,
// while the eastern column, whose cells have both, drains its table (0.25 m deep at the start, the drains at
// 0.35 m) and keeps its water with the drains' in its runoff.
TEST(UnsatColumns, DrainGridsHold0WhereNoDrainsLie) {
  struct Run {
    std::vector<double> theta, runoff, drainage;
  };
  auto run = [](bool drains) {
    Section sec = Columns();
    sec.drainage = drains ? 1 : 0;
    ColumnBasin basin(sec);
    Basin& b = basin.b;
    if (drains) {
      double** depth = b.Add("drainage_depth", 0);
      double** spacing = b.Add("drainage_distance", 0);
      for (long r = 1; r <= kRows; ++r) {
        depth[r][5] = depth[r][4] = 0.35;
        spacing[r][5] = spacing[r][3] = 10;
      }
    }
    Model model(b);
    EXPECT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    Prepare(m, b);
    Run out;
    for (long step = 0; step < 48; ++step) {
      std::vector<double> before(kRows * kCols);
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) before[size_t((r - 1) * kCols + (c - 1))] = CellWater(b, r, c);
      const StepOutputs o = Hour(b, m, step);
      for (long r = 1; r <= kRows; ++r)
        for (long c = 1; c <= kCols; ++c) {
          const size_t k = size_t((r - 1) * kCols + (c - 1));
          const double in = Rain(step, r, c), et = b.Grid("real_transpiration0")[r][c];
          EXPECT_NEAR(in - et - o.runoff[k] - o.baseflow[k], CellWater(b, r, c) - before[k],
                      1e-9 * (1 + in + before[k]));
          for (int l = 1; l <= 4; ++l) out.theta.push_back(b.Stack("theta")[r][c][l]);
        }
      out.runoff.insert(out.runoff.end(), o.runoff.begin(), o.runoff.end());
      out.drainage.insert(out.drainage.end(), o.drainage.begin(), o.drainage.end());
    }
    m.FinishRun(false);
    return out;
  };
  const Run without = run(false), with = run(true);
  double drained = 0;
  for (size_t i = 0; i < with.runoff.size(); ++i) {
    const long c = long(i % kCols) + 1;
    if (c == 5) {
      drained += with.drainage[i];
      continue;
    }
    ASSERT_EQ(with.drainage[i], 0.0) << i;
    ASSERT_EQ(std::memcmp(&with.runoff[i], &without.runoff[i], sizeof(double)), 0) << i;
    for (int l = 0; l < 4; ++l)
      ASSERT_EQ(std::memcmp(&with.theta[i * 4 + size_t(l)], &without.theta[i * 4 + size_t(l)], sizeof(double)), 0)
          << i << " " << l;
  }
  EXPECT_GT(drained, 1.0);
}

// A fully glacierized cell is not computed: its outputs are 0 and its soil keeps its water.
TEST(UnsatColumns, AFullyGlacierizedCellKeepsItsSoil) {
  ColumnBasin basin;
  Basin& b = basin.b;
  double** ice = b.Add("ice_firn", 0);
  ice[2][2] = 1.0;
  ice[2][3] = 0.4;
  b.Add("melt_from_ice", 0);  // the snow model's glacier part runs
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  Prepare(m, b);
  const double before = CellWater(b, 2, 2);
  for (long step = 0; step < 48; ++step) Hour(b, m, step);
  EXPECT_EQ(CellWater(b, 2, 2), before);
  for (const char* g : {"directflow", "interflow", "baseflow", "real_transpiration0", "total_infiltration"})
    EXPECT_EQ(b.Grid(g)[2][2], 0.0) << g;
  EXPECT_NE(CellWater(b, 2, 3), CellWater(b, 2, 4));  // partly glacierized cells are computed
  m.FinishRun(false);
}

// Irrigation pumps from groundwater at two cells: at one half of what its saturated zone holds above the
// drained water contents ("Max_Pumping"), at the other 5 mm more than all of it. In the first soil sub-step
// the columns give it, as far as they hold it, and their tables fall; "irrigation_pumped" then shows what
// they gave, which every cell's water balance counts as leaving, and the step says what they could not give.
TEST(UnsatColumns, IrrigationPumpsFromTheSaturatedZone) {
  ColumnBasin basin;
  Basin& b = basin.b;
  std::vector<IrrigationTableEntry> table(2);
  table[0].code = 1;
  table[1].method = 1;
  table[1].origin = 1;
  b.s.irrigationTable = table.data();
  b.Add("irrigation_codes", 0);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  Prepare(m, b);
  m.ComputeStorageBelowGroundwaterTable();
  double** capacity = b.Grid("Max_Pumping");
  double** pumped = b.Grid("irrigation_pumped");
  ASSERT_GT(capacity[2][2], 10);
  const double half = 0.5 * capacity[2][2], all = capacity[3][4];
  pumped[2][2] = half;
  pumped[3][4] = all + 5;
  const double tableBefore = b.Grid("groundwater_distance")[2][2];
  std::vector<double> before(kRows * kCols);
  for (long r = 1; r <= kRows; ++r)
    for (long c = 1; c <= kCols; ++c) before[size_t((r - 1) * kCols + (c - 1))] = CellWater(b, r, c);
  const long dry = 10;  // an hour without rain
  const StepOutputs out = Hour(b, m, dry);
  EXPECT_NEAR(pumped[2][2], half, 1e-12);
  EXPECT_NEAR(pumped[3][4], all, 1e-9);
  EXPECT_LT(b.Grid("groundwater_distance")[2][2], tableBefore);
  for (long r = 1; r <= kRows; ++r)
    for (long c = 1; c <= kCols; ++c) {
      const size_t k = size_t((r - 1) * kCols + (c - 1));
      const double et = b.Grid("real_transpiration0")[r][c];
      EXPECT_NEAR(-et - out.runoff[k] - out.baseflow[k] - pumped[r][c], CellWater(b, r, c) - before[k], 1e-9)
          << r << " " << c;
    }
  EXPECT_TRUE(Contains(b.Console(), "unsatzon_model: irrigation pumped 5 mm more than the saturated zone of 1 cells "
                                    "held at 1.1.2001 10 h"))
      << b.Console();
  m.FinishRun(false);
}

// A water sub-step whose Picard iteration stops at max_iterations above its tolerance is counted: a line
// per cell and soil sub-step in the module log, one WARNING per model step with the number of such
// sub-steps and cells and the largest last change, and, with the optional last line of the section, the
// statistics table of the water sub-steps per cell and step (UNCONV). The line is written at the limit of
// max_iterations (more than the limit never happens). A negative tolerance is never met:
// every water sub-step of the 20 cells stops at 25 iterations, one per soil sub-step with method 2, two
// per hourly step.
TEST(UnsatColumns, AnIterationStoppedAtItsLimitIsCountedAndReported) {
  for (const bool converging : {false, true}) {
    SCOPED_TRACE(converging);
    Section sec = Columns();
    sec.method = 2;
    sec.unconverged = "unconv.sta 2001  water sub-steps of unconverged iterations";
    if (!converging) sec.more = "[unsatzon_tuning]\nmax_error = -1\nmax_iterations = 25\n\n";
    ColumnBasin basin(sec);
    Basin& b = basin.b;
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    Prepare(m, b);
    for (long step = 0; step < 3; ++step) Hour(b, m, step);
    m.FinishRun(false);
    const std::string warning = "unsatzon_model: the soil water iteration stopped at max_iterations (25) above its "
                                "tolerance (-5) in 40 water sub-step(s) of 20 cell(s) at 1.1.2001 0 h; largest last "
                                "change of a water content ";
    const std::vector<std::string> rows = testutil::Lines(testutil::ReadFile(b.dir.file("unconv.sta")));
    ASSERT_EQ(rows.size(), 6u);  // three head rows, three steps
    EXPECT_EQ(rows[1], "Number_of_Unconverged_Substeps_per_Time_Step[-] _submodel:unsatzon_model");
    const std::string log = testutil::ReadFile(b.dir.file("modell_0.log"));  // empty when not written
    if (converging) {
      EXPECT_FALSE(Contains(b.Console(), "the soil water iteration stopped")) << b.Console();
      EXPECT_EQ(log.find("ziter"), std::string::npos);
      EXPECT_EQ(rows[3], "2001\t 1\t 1\t 0\t0.000000\t0.000000\t0.000000");
      continue;
    }
    EXPECT_TRUE(Contains(b.Console(), warning)) << b.Console();
    EXPECT_TRUE(Contains(b.Console(), warning.substr(0, warning.find("at 1.1.")) + "at 1.1.2001 2 h"));
    size_t warnings = 0;  // one per step, not one per soil sub-step
    const std::string console = b.Console();
    for (size_t at = console.find("the soil water iteration stopped"); at != std::string::npos;
         at = console.find("the soil water iteration stopped", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 3u);
    // A line per cell and soil sub-step: 20 cells, two soil sub-steps, three steps.
    size_t lines = 0;
    for (size_t at = log.find("ziter= 25"); at != std::string::npos; at = log.find("ziter= 25", at + 1)) ++lines;
    EXPECT_EQ(lines, 120u);
    EXPECT_NE(log.find(" 1. 1.,  0 h r=  1, c=  1 : ziter= 25, max_err = "), std::string::npos) << log;
    for (int hour = 0; hour < 3; ++hour)
      EXPECT_EQ(rows[size_t(3 + hour)], "2001\t 1\t 1\t " + std::to_string(hour) + "\t2.000000\t2.000000\t2.000000");
  }
  // The line names a table and its write code, like every statistics line of the section.
  Section sec = Columns();
  sec.unconverged = "unconv.sta";
  ColumnBasin basin(sec);
  Model model(basin.b);
  EXPECT_EQ(model.error, 17);
  EXPECT_TRUE(Contains(basin.b.Console(), "[unsatzon_model]: the line \"unconv.sta\" is no line of a statistics table"))
      << basin.b.Console();
}

// Cells whose flux limiting stopped at its bound of sweeps are counted once per model step: every cell of
// a basin of 100 layers of 0.02 m whose water content falls from the top to the bottom limits its fluxes down
// the whole column, and the changes still climb when the sweeps reach their bound (the kernel's own test
// shows the column); one WARNING of the step names the number of cells and the first in row order.
TEST(UnsatColumns, ALimitingStoppedAtItsBoundIsReportedOncePerStep) {
  constexpr int N = 100;
  Section sec = Columns();
  ColumnBasin basin(sec);
  Basin& b = basin.b;
  b.soil[1] = SoilTableEntry(1);
  b.soil[1].ParseMultipleHorizons(&b.log,
                                  "1 loam method = MultipleHorizons { layers = 100; ksat = 1e-5; theta_sat = 0.45; "
                                  "theta_res = 0.05; alpha = 2.0; Par_n = 1.4; thickness = 0.02; }",
                                  "MultipleHorizons");
  b.s.substeps = 1;  // hourly, as in the kernel's test
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.Console();
  unsatzonmodellklasse& m = *model.m;
  Prepare(m, b);
  double*** theta = b.Stack("theta");
  for (long r = 1; r <= kRows; ++r)
    for (long c = 1; c <= kCols; ++c) {
      for (int j = 1; j <= N; ++j) theta[r][c][j] = 0.44 - 0.3 * j / N;
      b.Grid("groundwater_level")[r][c] = N;
      b.Grid("groundwater_distance")[r][c] = -0.02 * N;
    }
  m.BeginStep(10, 1, 1, 2001);
  for (int s = 1; s <= m.substeps; ++s) m.RunStep(10, 1, 1, 2001);
  m.EndStep(10, 1, 1, 2001);
  const std::string console = b.Console();
  const std::string warning = "unsatzon_model: the flux limiting of the soil water flow stopped at its bound of 64 "
                              "sweeps in " +
                              std::to_string(kRows * kCols) + " cell(s) at 1.1.2001 10 h, first at row 1, column 1";
  EXPECT_TRUE(Contains(console, warning)) << console;
  EXPECT_EQ(console.find("stopped at its bound"), console.rfind("stopped at its bound"));  // once, not per sub-step
  m.FinishRun(false);
}

// Failures of the column loop: a river link that names no subbasin, and a module log that cannot take the
// line of a cell whose iteration stopped at max_iterations (a negative tolerance is never met).
TEST(UnsatColumns, FailuresOfTheColumnLoop) {
  struct Case {
    const char* what;
    void (*prepare)(Section&, Basin&);
    int code;
    std::string message;
  } cases[] = {
      {"river link",
       [](Section& sec, Basin& b) {
         sec.surfaceWaterInteraction = 2;
         for (const char* g : {"river_depth", "river_width", "kolmation", "aquifer_thickness_1", "gw_storage_coeff_1"})
           b.Add(g, 1);
         b.Add("river_links", -9999)[3][4] = 7;  // no subbasin has code 7
       },
       199,
       "\n\n -------- error! ---------------------------------------------\n\nThere is a river link \"7\" from the river "
       "link grid\nwhich is not valid for the current routing structure -> there is no routing \ndescription for a "
       "river with code 7\nPlease check your River link grid if there are cells defined as routing link 7 and "
       "replace those values by nodata (-9999).\n-------------------------------------------------------------\n\n"},
      {"module log",
       [](Section& sec, Basin& b) {
         sec.more = "[unsatzon_tuning]\nmax_error = -1\nmax_iterations = 150\n\n";
         std::filesystem::create_directory(b.dir.file("modell_0.log"));  // cannot be opened as a file
         b.Fill("precipitation", 5);
       },
       5, "FATAL: error opening log-file modell_0.log"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Section sec = Columns();
    ColumnBasin basin(sec);
    Basin& b = basin.b;
    k.prepare(sec, b);
    b.Control(sec);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.Console();
    unsatzonmodellklasse& m = *model.m;
    m.groundwaterActive = sec.surfaceWaterInteraction > 0;
    Prepare(m, b);
    m.BeginStep(1, 1, 1, 2001);
    EXPECT_EQ(testutil::CodeOf([&] { m.RunStep(1, 1, 1, 2001); }), k.code);
    EXPECT_TRUE(Contains(b.Console(), k.message)) << b.Console();
    m.FinishRun(false);
  }
}
