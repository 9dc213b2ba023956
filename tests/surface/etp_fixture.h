// A small basin for the evapotranspiration model: zone grid, elevation, process regions, the input grids
// the model binds (registered by name as the set-up and the meteorological inputs would), a control file
// with an [evapotranspiration] section built from editable items, and the settings record.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "basinfixture.h"
#include "surface/etpetr.h"
#include "tables/multilayertable.h"
#include "testutil.h"

namespace etptest {

constexpr double kNo = -9999;  // nodata

// The items of [evapotranspiration] as text, one line each unless noted.
struct EtpSection {
  int flow = 1;
  double interval = 60;
  int method = 1;
  std::string pec = "0.30 0.32 0.34 0.36 0.38 0.40 0.42 0.44 0.46 0.48 0.50 0.52";
  std::string fh = "0.22 0.22 0.22 0.29 0.29 0.28 0.26 0.25 0.23 0.22 0.22 0.22";
  std::string fk = "0.5";
  std::string potGrid = "etp.grd", potCode = "0", potStat = "etp.sta 0";
  std::string realGrid = "etr.grd", realCode = "0", realStat = "etr.sta 0";
  std::string evapGrid = "evap.grd", evapCode = "0", evapStat = "evap.sta 0";
  std::string evarGrid = "evar.grd", evarCode = "0", evarStat = "evar.sta 0";
  std::string snowGrid = "snowev.grd", snowCode = "0", snowStat = "snowev.sta 0";
  std::string eipGrid = "eip.grd", eipCode = "0", eipStat = "eip.sta 0";
  std::string rgexStat = "rgex.sta 0";
  std::string c = "0.23 0.1 0.6 0.07";
  std::string cs = "0.072 -0.808 1.749 -0.239";
  std::string tau = "0.7 0.1";
  std::string zA = "5000";
  std::string amplitude = "4 5 6 7 8 9 9 8 7 6 5 4";
  std::string split = "0.7 0.1";
  std::string last = "cloud.sta 0\n";  // item 30 with its line end; "" for none

  std::string Text() const {
    std::ostringstream s;
    s << "[evapotranspiration]\n"
      << flow << " flow control parameter\n"
      << interval << " time interval\n"
      << method << " Methode fuer ETP\n"
      << pec << "\n"
      << fh << "\n"
      << fk << " fk - Coastfactor (WENDLING) for\n"
      << potGrid << " Name of the ETP-Grids\n" << potCode << " Writegrid ETP\n" << potStat << " ETP-stat\n"
      << realGrid << " ETR-Grids\n" << realCode << " Writegrid ETR\n" << realStat << " ETR-stat\n"
      << evapGrid << " EVAP-grid\n" << evapCode << " Writegrid EVAP\n" << evapStat << " EVAP-stat\n"
      << evarGrid << " EVAR-grid\n" << evarCode << " Writegrid EVAR\n" << evarStat << " EVAR-stat\n"
      << snowGrid << " snow evaporation grid\n" << snowCode << " Writegrid snow\n" << snowStat << " snow-stat\n"
      << eipGrid << " EIP-Grids\n" << eipCode << " Writegrid EIP\n" << eipStat << " EIP-stat\n"
      << rgexStat << " RGEX-stat\n"
      << c << " c0 c1 c2 c3\n"
      << cs << " CS0..CS3\n"
      << tau << " tau_a tau_b\n"
      << zA << " z_A\n"
      << amplitude << " monthly amplitudes\n"
      << split << " amplitude_fraction_day, variability\n"
      << last;
    return s.str();
  }
};

// Rows x columns; zone 1 in every row but the last, zone 2 in the last; the last cell has no zone data and
// the cell (1, 2) belongs to another process.
struct EtpBasin : testutil::BasinFixture {
  std::vector<MultilayerLanduseEntry> multilayer;
  double** zone = nullptr;

  explicit EtpBasin(int rows = 3, int cols = 4) : BasinFixture(rows, cols, 1000, Zones(rows, cols)) {
    zone = NewGrid(1.0);
    for (int c = 1; c <= cols; ++c) zone[rows][c] = 2.0;
    zone[rows][cols] = -9999;
    Register(1, "zones.asc", "zonegrid", zone);
    Register(2, "dem.asc", "[elevation_model]", NewGrid(500.0));
    double** regions = Add("MPIRegions", 0.0);
    regions[1][2] = 1;  // another process's cell
    s.latitude = 47.0;
    s.longitude = 8.0;
    s.meridian = 15.0;
  }

  // Entry 0 holds the number of cells with zone data, entries 1 and 2 the zones' shares of them.
  static std::vector<ZoneRecord> Zones(int rows, int cols) {
    const double total = rows * cols - 1;
    return {{0, 0, 0, total, 0}, {0, 0, 1, (rows - 1) * cols / total, 0}, {0, 0, 2, (cols - 1) / total, 0}};
  }
  void Control(const std::string& text) { WriteControl(text); }

  // The set-up's response units of a SpinUp: unit u has its master cell at masters[u - 1] (row, column);
  // every cell takes unit `fill` until the test says otherwise.
  ResponseUnitTable units;
  std::pair<double**, double**> ResponseUnits(const std::vector<std::pair<int, int>>& masters, double fill = 1) {
    units.assign(masters.size() + 1, ResponseUnit{});
    double** unit = Add("HydrologicResponseUnits", fill);
    double** master = Add("MasterHydrologicResponseUnits", -9999);
    for (size_t u = 1; u <= masters.size(); ++u) {
      units[u].number = int64_t(u);
      units[u].row = masters[u - 1].first;
      units[u].column = masters[u - 1].second;
      master[units[u].row][units[u].column] = double(u);
    }
    s.spinUpSwitch = 1;
    s.responseUnits = &units;
    return {unit, master};
  }


  // Land use and the Penman-Monteith vegetation grids of layers 1..n.
  void AddVegetation(int layers = 1) {
    for (int k = 1; k <= layers; ++k) {
      const std::string n = std::to_string(k);
      Add("landuse" + n, 1);
      Add("leaf_area_index" + n, 3.0 / k);
      Add("root_depth" + n, 0.5);
      Add("vegetation_coverage_degree" + n, 0.8);
      Add("SurfaceCanopyResistance" + n, 60.0 * k);
      Add("SurfaceIntercepResistance" + n, 10.0 * k);
      Add("RoughnessLength" + n, 0.5 / k);
    }
    Add("SurfaceEvaporationResistance", 250.0);
    Add("albedo", 0.2);
    if (layers > 1) {
      Add("landuse", 1);
      multilayer.assign(2, MultilayerLanduseEntry{});
      multilayer[0].code = 1;
      multilayer[1].code = 1;
      multilayer[1].layerCount = layers;
      multilayer[1].k_extinct = 0.5;
      multilayer[1].LAI_scale = 8.0;
      s.multilayerLanduseTable = multilayer.data();
    }
  }
  // The inputs of Penman-Monteith with the given radiation inputs.
  void AddPenmanInputs(bool netRadiation, bool globalRadiation, bool sunshineDuration) {
    Add("temperature", 15.0);
    Add("wind_speed", 2.0);
    Add("vapor_pressure", 10.0);
    if (netRadiation) Add("net_radiation", 300.0);
    if (globalRadiation) Add("global_radiation", 500.0);
    if (sunshineDuration) Add("sunshine_duration", 0.6);
  }

  // The values of the named grids, row by row.
  std::vector<double> Values(std::initializer_list<const char*> names) const {
    std::vector<double> out;
    for (const char* name : names)
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c) out.push_back(Grid(name)[r][c]);
    return out;
  }
  // The texts of the named files of the scratch directory, one after the other.
  std::string Texts(std::initializer_list<const char*> files) const {
    std::string text;
    for (const char* file : files) text += testutil::ReadFile(dir.file(file));
    return text;
  }

  std::unique_ptr<verdunstungsmodellklasse> Make(const EtpSection& section, int& error) {
    Control(section.Text());
    return std::make_unique<verdunstungsmodellklasse>(error, s, "evapotranspiration");
  }
};

// The value of a registered grid at a cell.
inline double At(EtpBasin& b, const std::string& name, int r, int c) { return b.Grid(name)[r][c]; }

// Runs run(threads), which returns the grid values and statistics tables of a run, with 1 and with 4
// threads, restores the thread count and schedule, and checks that both runs agree bit for bit. The tables
// of the run with one thread are left in `tables`.
template <class Run>
void ExpectOneThreadEqualsMany(Run run, std::string& tables) {
  const int saved = omp_get_max_threads();
  omp_sched_t kind;
  int chunk = 0;
  omp_get_schedule(&kind, &chunk);
  const auto [one, oneTables] = run(1);
  const auto [many, manyTables] = run(4);
  omp_set_num_threads(saved);
  omp_set_schedule(kind, chunk);
  tables = oneTables;
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(std::memcmp(&one[i], &many[i], sizeof(double)), 0) << i;
  EXPECT_EQ(oneTables, manyTables);
}

}  // namespace etptest
