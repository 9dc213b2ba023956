// One steep hillslope at two cell sizes, with groundwater flow in the soil columns: every run gives a
// groundwater table that is a solution at its cell size (no cell left a metre below four saturated
// neighbours), and the same water at the outlet whichever the cell size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "process.h"
#include "tablebalance.h"
#include "testutil.h"

namespace steephillslope {

// The hillslope: 240 m across, 600 m from its crest down to the brook along its foot, falling at 20° there
// and ever steeper up to 50° at the crest, on the example basin's corner (so that its stations reach it).
// Under the sanitizers, which run the programs some twenty times slower, half as wide and its first three
// days (two storms) with groundwater flow only.
constexpr double kWidth = testutil::UnderSanitizers(120.0, 240.0);
constexpr int kDays = testutil::UnderSanitizers(3, 5), kFirstRunWithGroundwater = testutil::UnderSanitizers(1, 0);
// The share of the slope's cell-hours saturated with groundwater flow.
constexpr double kSaturated = testutil::UnderSanitizers(0.03, 0.2);
constexpr double kLength = 600;
double Elevation(double fromCrest) {
  const double a0 = 20 * M_PI / 180, a1 = 50 * M_PI / 180, k = (a1 - a0) / kLength;
  const double up = kLength - fromCrest;  // from the brook
  return 400.0 + (std::log(std::cos(a0)) - std::log(std::cos(a1 - k * up))) / k;
}

struct Hillslope {
  double cellsize;
  int rows, cols;
  explicit Hillslope(double size)
      : cellsize(size), rows(int(std::lround(kLength / size))), cols(int(std::lround(kWidth / size))) {}
  double Dem(int r, int c) const {
    (void)c;
    return Elevation((r - 0.5) * cellsize);
  }
  // An ESRI ASCII grid of the hillslope, cell (r, c) from 1 (row 1 along the crest).
  std::string Grid(const std::function<double(int, int)>& value) const {
    std::ostringstream s;
    s.precision(10);
    s << "ncols\t" << cols << "\nnrows\t" << rows << "\nxllcorner\t3456700\nyllcorner\t5432100\ncellsize\t" << cellsize
      << "\nnodata_value\t-9999\n";
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c) s << (c > 1 ? "\t" : "") << value(r, c);
      s << "\n";
    }
    return s.str();
  }
};

// A binary grid as the model writes it: 12 header doubles, then the rows, the northern first.
std::vector<double> ReadBinaryGrid(const std::string& path, int rows, int cols) {
  const std::string bytes = testutil::ReadFile(path);
  std::vector<double> v(size_t(rows) * size_t(cols), 0.0);
  EXPECT_EQ(bytes.size(), (12 + v.size()) * sizeof(double)) << path;
  if (bytes.size() == (12 + v.size()) * sizeof(double))
    std::memcpy(v.data(), bytes.data() + 12 * sizeof(double), v.size() * sizeof(double));
  return v;
}

struct RunResult {
  std::vector<double> outlet;  // mm per hour at the outlet
  long leftBehind = 0;         // cells at some hour a metre below four neighbours within 5 cm of the surface
  double saturated = 0;        // share of the cell-hours of the slope (the brook aside) with the table within 5 cm of the surface
};

// basin.ctl on the hillslope: one subbasin draining to its brook along the foot (the outlet in its middle,
// where groundwater is held 1 m below the ground), a deep clay-rich soil, groundwater conductivity 1e-5
// m/s, twelve soil sub-steps, the example's rain twenty times over (three storms of 130 to 390 mm) on a table
// that starts 0.8 m deep.
RunResult RunHillslope(double cellsize, bool groundwater, int days) {
  const Hillslope h(cellsize);
  const testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
  const int outletCol = h.cols / 2;
  auto put = [&](const char* name, const std::function<double(int, int)>& value) {
    testutil::WriteFile(r.dir.file(std::string("grids/") + name), h.Grid(value));
  };
  // The brook is the last 60 m of the slope at both cell sizes: the same river cells' area and place.
  auto brook = [&](int row, double v) { return (h.rows - row + 1) * cellsize <= 60 ? v : -9999.0; };
  put("dem.asc", [&](int row, int c) { return h.Dem(row, c); });
  for (const char* one : {"soil.asc", "landuse.asc", "zones.asc"})
    put(one, [](int, int) { return 1.0; });
  // The two regions of the precipitation's superposition: the upper and the lower half.
  put("regions.asc", [&](int row, int) { return row <= h.rows / 2 ? 1.0 : 2.0; });
  put("irrigation.asc", [](int, int) { return 0.0; });
  put("ponding.asc", [](int, int) { return 0.0; });
  put("flow_times.asc", [&](int row, int c) { return ((h.rows - row) + std::abs(c - outletCol)) * cellsize; });
  put("river_depth.asc", [&](int row, int) { return brook(row, 1); });
  put("river_width.asc", [&](int row, int) { return brook(row, 2); });
  put("river_links.asc", [&](int row, int) { return brook(row, 1); });
  put("gw_fixed_head.asc",
      [&](int row, int c) { return row == h.rows && c == outletCol ? h.Dem(row, c) - 1 : -9999.0; });

  std::string text = r.Control();
  testutil::EndExampleAfterDay(text, days);
  const double km2 = kWidth * kLength / 1e6;
  {
    const size_t at = text.find("TG 2 (");
    const size_t end = text.find("\n\n", at);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, end - at, "TG 1 (AE = " + std::to_string(km2) + ", AF = 1)");
    const size_t rule = text.find("[abstraction_rule_reservoir_1]");
    text.erase(rule, text.find("\n\n", rule) + 2 - rule);
  }
  {
    const size_t at = text.find("[soil_table]");
    text.replace(at, text.find("\n}\n", at) + 3 - at,
                 "[soil_table]\n1\n1 clay method = MultipleHorizons {\n layers = 3 5 10; thickness = 0.1 0.2 0.5;\n"
                 " ksat = 4e-5 2e-5 1e-5; theta_sat = 0.55 0.52 0.50; theta_res = 0.15 0.15 0.15;\n"
                 " alpha = 1.5 1.2 1.0; Par_n = 1.3 1.25 1.2;\n EvapMaxDepth = 0.2;\n}\n");
  }
  testutil::ReplaceEach(text, testutil::Edits{
      {"1 2             subbasin codes", "1  subbasin codes"},
      {"2 1.5           kelsqd", "2  kelsqd"},
      {"12 8            kelsqi", "12  kelsqi"},
      {"0.5 0.5         drainage", "0.5  drainage"},
      {"0.5 0.5         kelsqlat", "0.5  kelsqlat"},
      {"0.05 0.08       QB-Red", "0.05  QB-Red"},
      {"0.2 0.2         surface", "0.2  surface"},
      {"1 2             subbasin codes", "1  subbasin codes"},
      {"0.25 0.25       minimum", "0.25  minimum"},
      {"10 12           control point", "1 1  control point"},
      {"2      ini_gw_level", "4      ini_gw_level"},
      {"10 12  control point", "1 1  control point"},
      {"[soil_surface_groundwater_substeps]\n1", "[soil_surface_groundwater_substeps]\n12"},
      {"1      flow control: a field", "0      flow control: a field"},
      {"1      heat transport", "0      heat transport"},
      {"[special_output]\n1", "[special_output]\n0"},
      {"gw_k_x_1    1 readcode = 0 defaultValue = 1e-4", "gw_k_x_1    1 readcode = 0 defaultValue = 1e-5"},
      {"gw_k_y_1    1 readcode = 0 defaultValue = 1e-4", "gw_k_y_1    1 readcode = 0 defaultValue = 1e-5"},
      {"gwstand.bin     groundwater distance\n3", "gwstand.bin     groundwater distance\n2"},
  });
  if (::testing::Test::HasFatalFailure()) return {};
  // The rain of both precipitation inputs twenty times over.
  for (const char* section : {"[precipitation_idw]", "[precipitation_nearest]"}) {
    const size_t at = text.find(section);
    const size_t factor = text.find("1.0    scaling factor", at);
    EXPECT_NE(factor, std::string::npos);
    text.replace(factor, 3, "20.0");
  }
  if (!groundwater) {
    const std::string on = "1      flow control: one layer";
    text.replace(text.find(on), 1, "0");
  }
  r.WriteControl("hillslope.ctl", text);
  const testutil::ProcessResult p = r.Run({"hillslope.ctl"});
  RunResult res;
  EXPECT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
  if (p.exitCode != 0) return res;
  const std::string out = r.Output("");
  res.outlet = testutil::ReadBasinTable(out, "routed.sta", true).mm;
  // The table of every hour.
  long hours = 0, slopeCells = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("gwstand_", 0) != 0) continue;
    const std::vector<double> d = ReadBinaryGrid(entry.path().string(), h.rows, h.cols);
    auto at = [&](int row, int c) { return d[size_t(row - 1) * size_t(h.cols) + size_t(c - 1)]; };
    ++hours;
    for (int row = 1; row <= h.rows; ++row)
      for (int c = 1; c <= h.cols; ++c) {
        if ((h.rows - row + 1) * cellsize > 60) {
          ++slopeCells;
          if (at(row, c) > -0.05) ++res.saturated;
        }
        if (!(at(row, c) < -1) || row == 1 || row == h.rows || c == 1 || c == h.cols) continue;
        if (at(row - 1, c) > -0.05 && at(row + 1, c) > -0.05 && at(row, c - 1) > -0.05 && at(row, c + 1) > -0.05)
          ++res.leftBehind;
      }
  }
  EXPECT_EQ(hours, long(days) * 24);
  res.saturated /= std::max(1L, slopeCells);
  return res;
}

double Sum(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to && i < v.size(); ++i) s += v[i];
  return s;
}

}  // namespace steephillslope

using namespace steephillslope;

// The hillslope at 30 m and at 60 m cells, with groundwater flow and without (the columns' own baseflow):
// three storms of 190, 390 and 130 mm on a table 0.8 m deep bring a quarter of the slope's cell-hours of
// the groundwater runs to saturation (26 and 27 %). At no hour does a cell's table stand a metre deep
// beside four face neighbours within 5 cm of the surface, at either size; the water at the outlet agrees
// between the sizes, day by day within 5 % (the run within 1.5 % without groundwater flow, within 3 % with
// it: 52.7 and 51.5 mm of the five days). A coupling that gave the columns three times the water that
// groundwater moved ran off 11 % more at 30 m than at 60 m on the first day.
TEST(SteepHillslope, GroundwaterGivesASolutionAtEachCellSize) {
  const int days = kDays;
  RunResult run[2][2];  // [30 m, 60 m cells][groundwater flow off, on]
  for (int size = 0; size < 2; ++size)
    for (int gw = kFirstRunWithGroundwater; gw < 2; ++gw) {
      const double cellsize = size == 0 ? 30 : 60;
      SCOPED_TRACE(testing::Message() << cellsize << " m cells, groundwater flow " << (gw ? "on" : "off"));
      run[size][gw] = RunHillslope(cellsize, gw == 1, days);
      EXPECT_EQ(run[size][gw].leftBehind, 0);
      if (gw == 1) {
        EXPECT_GT(run[size][gw].saturated, kSaturated);
      }
    }
  for (int gw = kFirstRunWithGroundwater; gw < 2; ++gw) {
    SCOPED_TRACE(gw ? "groundwater flow on" : "groundwater flow off");
    const std::vector<double>& fine = run[0][gw].outlet;
    const std::vector<double>& coarse = run[1][gw].outlet;
    ASSERT_EQ(fine.size(), size_t(days) * 24);
    ASSERT_EQ(coarse.size(), fine.size());
    for (size_t day = 0; day < size_t(days); ++day) {
      const double a = Sum(fine, 24 * day, 24 * day + 24), b = Sum(coarse, 24 * day, 24 * day + 24);
      EXPECT_NEAR(a, b, 0.05 * b) << "day " << day + 1;
    }
    const double a = Sum(fine, 0, fine.size()), b = Sum(coarse, 0, coarse.size());
    EXPECT_GT(b, 10.0);
    EXPECT_NEAR(a, b, (gw ? 0.03 : 0.015) * b);
  }
}
