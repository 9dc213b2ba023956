// A small basin for the unsaturated zone: the zone grid at registry entry 1, the elevation model at 2, the
// soil-model zone grid, the land-use and evapotranspiration grids the model binds, a soil table of one
// type with four layers of 0.1 m, and the control file written from a Section.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "tables/soiltable.h"
#include "testutil.h"
#include "unsatzone/unsatzon.h"

namespace unsattest {

// One soil type: four layers of 0.1 m, van Genuchten alpha 2/m and n 1.4.
inline const char* kSoilBlock =
    "1 loam method = MultipleHorizons { layers = 4; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; "
    "alpha = 2.0; Par_n = 1.4; thickness = 0.1; }";

// Zone codes of a basin of 3 x 4 cells: subbasin 1 in the two western columns, 2 in the two eastern.
inline const std::vector<double> kTwoZones = {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2};

// Whether the console holds a log entry's text; the console shows an entry without its level prefix.
inline bool Contains(const std::string& text, std::string piece) {
  for (const char* level : {"FATAL: ", "ERROR: ", "INFO: "})
    if (piece.rfind(level, 0) == 0) piece.erase(0, std::string(level).size());
  return text.find(piece) != std::string::npos;
}

struct Section {
  int flow = 1;
  int method = 2;
  int surfaceWaterInteraction = 0, pond = 0, drainage = 0, clay = 0;
  double kSatClay = 1e-8, iniGwLevel = 2;
  int controlRow = 0, controlColumn = 0;
  // The per-subbasin block: the code line and the six parameter lines.
  std::string codes = "1 2";
  std::string kelsqd = "2 0.0005", kelsqi = "3 4", density = "0.5 0.6", kelsqlat = "4 0", qbRed = "1 2",
              snowFraction = "0.1 0.2";
  int readMode = 0;
  std::string storage = "storage.ftz";
  double minStep = 30;
  std::string unconverged;  // the optional last line: statistics of unconverged water sub-steps
  std::string more;         // further sections

  // The table per subbasin of a basin that is subbasin 1 alone: its code and the first value of each line.
  void OneSubbasin() {
    codes = "1";
    for (std::string* line : {&kelsqd, &kelsqi, &density, &kelsqlat, &qbRed, &snowFraction})
      line->erase(line->find(' '));
  }

  std::string Text() const {
    std::ostringstream s;
    s << "[unsatzon_model]\n"
      << flow << " flow control\n60 time interval\n"
      << method << " method\n"
      << surfaceWaterInteraction << " surface water interaction\n"
      << pond << " pond\n"
      << drainage << " drainage\n"
      << clay << " clay\n"
      << kSatClay << " k_sat clay\n"
      << iniGwLevel << " ini_gw_level\n";
    for (const char* stat : {"QDRAIN", "GWSTAND", "GWN", "SB_1_", "SB_2_", "ROOT", "INFEX", "POND", "QD", "QI", "QB",
                             "Qg", "GWIN", "GWEX", "MACRO", "INFILT"})
      s << stat << ".sta 0 statistics\n";
    for (const char* grid : {"sb05", "sb1", "wurz", "theta", "hh", "hgeo", "qunten", "gwstand", "gwtheta", "gwn",
                             "gwlevel", "qdrain", "satt", "infex", "qd", "qi", "deltagw", "gwin", "gwex", "pond",
                             "uprise", "percol", "macro", "irrig"})
      s << grid << ".asc grid\n0 write code\n";
    s << controlRow << " " << controlColumn << " control point\n"
      << "qbottom.txt\ntheta.txt\nhhyd.txt\nother.txt\netr.txt\ninterflow.txt\n"
      << codes << "  codes\n"
      << kelsqd << "  kelsqd\n"
      << kelsqi << "  kelsqi\n"
      << density << "  density\n"
      << kelsqlat << "  kelsqlat\n"
      << qbRed << "  QB-Red\n"
      << snowFraction << "  SnowRunoff\n"
      << readMode << " read mode\n"
      << storage << " storage file\n";
    if (method == 3) s << minStep << " minimum step\nsubsteps.sta 0 statistics\nsubsteps.asc grid\n0 write code\n";
    if (!unconverged.empty()) s << unconverged << "\n";
    s << "\n" << more;
    return s.str();
  }
};

// [heat_transfer] switched on with the default constants.
inline std::string HeatSection(int method = 11) {
  return "[heat_transfer]\n1\n" + std::to_string(method) +
         " method\n0\n0\n12.0\n-0.007\n800\n1500\n0.58\n1e-10\n0.5562\n2.33\n4187\n1940\n2090\n334000\n1000\n1.22\n0.5\n"
         "60\n1800\n1.0\n1.0\ntemper.txt\nthaw.sta 0\ntemper.stk\n0\nthaw.asc\n0\n\n";
}

struct Basin {
  testutil::ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  long nrows, ncols;
  std::vector<double**> grids;
  std::vector<RowExtent> extents;
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  std::unique_ptr<SoilTableEntry[]> soil;
  SubmodelSettings s;
  double** zones;

  // Zone codes per cell (row by row) of the soil-model zone grid; the zone grid holds 1 on every cell.
  Basin(long rows, long cols, const std::vector<double>& codes, const Section& section = Section())
      : nrows(rows), ncols(cols), extents(size_t(rows) + 1, RowExtent{1, int32_t(cols)}) {
    zones = Add("zonegrid", 1);
    Add("[elevation_model]", 1000);
    double** soilZones = Add("zonegrid_soilmodel", 0);
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= cols; ++c) soilZones[r][c] = codes[size_t((r - 1) * cols + (c - 1))];
    for (const char* name : {"landuse1", "root_depth1", "vegetation_coverage_degree1", "leaf_area_index1",
                             "SurfaceCanopyResistance1", "SurfaceIntercepResistance1", "RoughnessLength1",
                             "pot_transpiration0", "pot_transpiration1", "real_transpiration0", "real_transpiration1",
                             "SurfaceEvaporationResistance", "albedo", "potential_evaporation", "real_evaporation",
                             "slope_angle", "precipitation"})
      Add(name, 0);
    Add("soil_types", 1);
    soil.reset(new SoilTableEntry[2]);
    soil[0].code = 1;
    soil[1].code = 1;
    soil[1].ParseMultipleHorizons(&log, kSoilBlock, "MultipleHorizons");
    codeMap[1] = 1;
    zoneTable = {{0, 0, 0, 1, 0}, {double(rows * cols), double(rows * cols), 1, 1, 0}};
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = 1;
    s.largestZoneCode = 1;
    s.ncols = int32_t(cols);
    s.nrows = int32_t(rows);
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = int32_t(rows);
    s.cellsize = 100;
    s.soilTable = soil.get();
    s.inputDirectory = s.outputDirectory = dir.path() + "/";
    Control(section);
  }
  ~Basin() {
    for (double** g : grids) mem.FreeMatrix(g, 1, nrows, 1, ncols);
  }

  void Control(const Section& section) { ControlText(section.Text()); }
  void ControlText(const std::string& text) {
    testutil::WriteFile(dir.file("c.$$$"), text);
    s.controlFile = dir.file("c.$$$");
  }

  int NextFree() const {
    int i = 1;
    while (!registry[i].gridName.empty()) ++i;
    return i;
  }
  double** Add(const char* name, double value) {
    double** g = mem.matrix(1, nrows, 1, ncols, nrows);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = value;
    grids.push_back(g);
    const int i = NextFree();
    registry[i].fileName = name;
    registry[i].gridName = name;
    registry[i].grid = g;
    registry[i].firstRow = 1;
    registry[i].lastRow = nrows;
    return g;
  }
  void Fill(const char* name, double value) {
    double** g = Grid(name);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = value;
  }
  int Index(const char* name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[i].gridName == name) return i;
    return 0;
  }
  double** Grid(const char* name) const {
    const int i = Index(name);
    return i ? registry[i].grid : nullptr;
  }
  double*** Stack(const char* name) const {
    const int i = Index(name);
    return i ? registry[i].stack : nullptr;
  }
  std::string Console() const { return console.str(); }
};

// Constructs the model; a construction error stays in `error`. The model releases what it owns when it is
// destroyed, so a test may end at any point.
struct Model {
  int error = -1;
  std::unique_ptr<unsatzonmodellklasse> m;
  explicit Model(Basin& b) { m = std::make_unique<unsatzonmodellklasse>(error, b.s, "unsatzon_model"); }
  unsatzonmodellklasse* operator->() { return m.get(); }
};

}  // namespace unsattest
