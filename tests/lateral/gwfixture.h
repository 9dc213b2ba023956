// A small aquifer for the groundwater model: the grids it binds, a soil table giving the soil depth of
// layer 1, the [groundwater_flow] section as text, and the part of the soil column the model relies on
// (the table "groundwater_distance" follows the layer-1 heads from sub-step to sub-step).
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "basinfixture.h"
#include "lateral/gwflow.h"
#include "tables/soiltable.h"

namespace gwtest {

struct Section {
  int flow = 1;
  double interval = 60;  // minutes
  int method = 1;
  int maxiter = 2000;
  double maxError = 1e-12;
  double alpha = 1.0;
  double sor = 1.0;
  int gridRead = 0;
  int layers = 1;
  std::string controlPoint = "0 0";
  std::string controlFile = "cp.txt";
  std::string pondLine;  // "" = absent
  std::string tuning;    // lines of [groundwater_tuning], "" = no section
  std::string lake;      // the [lake_model] section, "" = none
  int truncateAfter = -1;  // number of lines of [groundwater_flow] kept (-1 all)

  std::string Text() const {
    std::ostringstream s;
    s << flow << " flow control\n" << interval << " time interval\n" << method << " method\n" << maxiter
      << " maxiter\n" << maxError << " maxerror\n" << alpha << " alpha\n" << sor << " sor\n" << gridRead
      << " grid read\n" << layers << " layers\n" << controlPoint << " control point\n" << controlFile
      << " control point file\n";
    if (!pondLine.empty()) s << pondLine << "\n";
    for (int L = 1; L <= layers; ++L)
      s << "heads" << L << ".asc\n0 write code\nqx" << L << ".asc\n0\nqy" << L << ".asc\n0\nbal" << L
        << ".asc\n0\n";
    std::string body = s.str();
    if (truncateAfter >= 0) {
      size_t pos = 0;
      for (int i = 0; i < truncateAfter && pos != std::string::npos; ++i) pos = body.find('\n', pos) + 1;
      body = body.substr(0, pos);
    }
    std::string text = "[groundwater_flow]\n" + body;
    if (!tuning.empty()) text += "\n[groundwater_tuning]\n" + tuning;
    if (!lake.empty()) text += "\n" + lake;
    return text;
  }
};

// Rows x columns of 100 m cells, one zone (code 1), soil depth 5 m, ground at 10 m, table 3 m below it.
struct Aquifer : testutil::BasinFixture {
  std::vector<SoilTableEntry> soil;
  int layerCount;

  Aquifer(int rows, int cols, int layers = 1, double cell = 100)
      : BasinFixture(rows, cols, cell, {ZoneRecord{0, 0, 0, rows * cols * cell * cell / 1e6, 0},
                                        ZoneRecord{0, 0, 1, 1.0, 0}}),
        layerCount(0) {
    Add("zonegrid", 1);
    Add("[elevation_model]", 10);
    Add("groundwater_recharge", 0);
    Add("groundwater_distance", -3);
    Add("soil_types", 1);
    Add("baseflow", 0);
    Add("baseflow_given", 0);
    for (int L = 1; L <= layers; ++L) AddLayer();
    soil.assign(2, SoilTableEntry{});
    soil[0].code = 1;
    soil[1].code = 1;
    soil[1].totalThickness = 5;
    s.soilTable = soil.data();
    s.inputDirectory = dir.path() + "/";
  }

  // One tracer "cl_" whose initial concentration is `gwini`, its files in the fixture's folder, set up in
  // the model (the table lives with the fixture, as long as the model).
  std::vector<TracerInfo> chloride;
  void AddChloride(gwflowclass& m, double gwini) {
    chloride.assign(2, TracerInfo{});
    chloride[1].name = "cl_";
    chloride[1].gwini = gwini;
    chloride[1].path = dir.path() + "/";
    chloride[1].statext = "sta";
    chloride[1].gridext = "asc";
    int error = -1;
    m.InitTracers(error, 1, chloride.data(), statRegistry.data(), kStatRegistryCapacity);
    EXPECT_EQ(error, 0) << console.str();
  }

  // The grids of one more layer below the others (and the leakage coefficient between them, 0).
  void AddLayer() {
    if (layerCount > 0) Add("gw_kolmation_" + std::to_string(layerCount), 0);
    const std::string n = std::to_string(++layerCount);
    Add("aquifer_thickness_" + n, 5);
    Add("gw_k_x_" + n, 1e-4);
    Add("gw_k_y_" + n, 1e-4);
    Add("gw_storage_coeff_" + n, 0.1);
    Add("gw_boundary_fix_h_" + n, kNodata);
    Add("gw_boundary_fix_q_" + n, kNodata);
  }

  std::unique_ptr<gwflowclass> Make(const Section& section, int& error) {
    WriteControl(section.Text());
    return std::make_unique<gwflowclass>(error, s, "groundwater_flow");
  }
  std::unique_ptr<gwflowclass> Make(const Section& section) {
    int error = -1;
    auto m = Make(section, error);
    EXPECT_EQ(error, 0) << console.str();
    m->SetInitFlag(1);
    return m;
  }

  // One model step of `substeps` soil sub-steps; between them the soil column takes the table from the
  // layer-1 heads, as the exchange rate "baseflow" would make it (no lower than the column's bottom), and
  // gives or takes the whole exchange (the mm of the sub-step into "baseflow_given"). `give` (0..1) is the
  // share of an outflow it can give. The column of a fixed head is not the head: its table moves by the water
  // it gave or took, over the storage coefficient of layer 1.
  void Step(gwflowclass& m, int substeps = 1, double give = 1.0) {
    m.BeginStep(1, 1, 1, 2000);
    const double dtMm = m.SubstepSeconds() * 1000;
    for (int i = 0; i < substeps; ++i) {
      m.RunStep(1, 1, 1, 2000);
      double** gd = Grid("groundwater_distance");
      double** E = Grid("[elevation_model]");
      double** h = Grid("gw_head_1");
      double** b = Grid("baseflow");
      double** given = Grid("baseflow_given");
      double** fixh = Grid("gw_boundary_fix_h_1");
      double** S = Grid("gw_storage_coeff_1");
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c) {
          if (zoneGrid()[r][c] != kNodata) given[r][c] = b[r][c] * dtMm * (b[r][c] > 0 ? give : 1.0);
          if (h[r][c] == kNodata) continue;
          const double bottom = E[r][c] - soil[1].totalThickness;
          const double table = fixh[r][c] != kNodata ? E[r][c] + gd[r][c] - given[r][c] / 1000 / S[r][c] : h[r][c];
          gd[r][c] = std::max(table, bottom) - E[r][c];
        }
    }
    m.WriteGrids(1, 1, 1, 2000);
  }
  double** zoneGrid() const { return Grid("zonegrid"); }

  void Fill(const std::string& name, double value) {
    double** g = Grid(name);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) g[r][c] = value;
  }

  bool Logged(std::string text) const {
    if (text.rfind("FATAL: ", 0) == 0) text.erase(0, 7);
    if (text.rfind("INFO: ", 0) == 0) text.erase(0, 6);
    return console.str().find(text) != std::string::npos;
  }
};

}  // namespace gwtest
