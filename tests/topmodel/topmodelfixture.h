// A small basin for the TOPMODEL-type soil model: the zone grid at registry entry 1, the elevation model at
// 2, the subbasins of "zonegrid_soilmodel", the set-up grids the soil and infiltration models find by name
// (soil-derived grids, topographic index, root depth, soil storage, the water input), a two-entry soil
// table, and a control file made of [soil_model], [infiltration_model] and optionally [lake_model].
#pragma once

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/diaglog.h"
#include "tables/soiltable.h"
#include "testutil.h"
#include "topmodel/infilt.h"

namespace topmodeltest {

// The items of [soil_model]; the subbasin table is the code line and its 14 parameter lines.
struct SoilSection {
  int flow = 1;
  double interval = 60;
  int method = 1;
  std::array<std::string, 8> gridNames = {"sd.asc", "suz.asc", "sif.asc", "sbia.asc",
                                          "nfkia.asc", "ssp.asc", "qd.asc",  "qi.asc"};
  std::array<int, 8> gridCodes = {0, 0, 0, 0, 0, 0, 0, 0};
  std::string peakflow = "peak.asc";
  std::array<std::string, 9> statNames = {"qd.sta", "qi.sta", "qb.sta",  "qbb.sta", "qg.sta",
                                          "sb.sta", "suz.sta", "sif.sta", "sd.sta"};
  std::array<int, 9> statCodes = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string codes = "1";
  // m, Tkorr, Kkorr, k_ELS_QD, SHmax, k_ELS_QI, k_ELS_QBB, alpha, QBBini, SUZini, SDini, Pgrenz, Rrueck,
  // QDsnow: one line each, one value per listed code.
  std::array<std::string, 14> values = {"0.01", "1e-5", "1", "2", "5", "10", "50", "0.01", "0", "1", "0.5", "5",
                                        "0.4",  "0.3"};
  int readMode = 0;
  std::string stateFile = "state.ftz";
  bool cutAfterLines = false;  // leave out everything after line `keepLines`
  int keepLines = 0;

  std::string Text() const {
    std::ostringstream s;
    s << "[soil_model]\n" << flow << " flow control parameter\n" << interval << " time interval\n";
    s << method << " Methode\n";
    static const char* const kNameNotes[8] = {"SD grid", "SUZ grid", "SIF grid", "SBia grid",
                                              "nFKia grid", "SSP grid", "QD grid", "QI grid"};
    for (size_t i = 0; i < 8; ++i)
      s << gridNames[i] << " " << kNameNotes[i] << "\n" << gridCodes[i] << " write code\n";
    s << peakflow << " peak flow grid\n";
    for (size_t i = 0; i < 9; ++i) s << statNames[i] << " " << statCodes[i] << " statistics\n";
    s << codes << "\tcodes\n";
    for (const std::string& v : values) s << v << "\tparameter\n";
    s << readMode << " read control parameter\n" << stateFile << " storage content file\n";
    if (!cutAfterLines) return s.str();
    std::istringstream in(s.str());
    std::string out, line;
    for (int i = 0; i < keepLines && std::getline(in, line); ++i) out += line + "\n";
    return out;
  }
};

struct InfiltrationSection {
  int flag = 1;
  double interval = 60;
  std::string infex = "infex.asc";
  int infexCode = 0;
  std::string stat = "infex.sta 0";
  std::string marker = "marker.asc";
  int markerCode = 0;
  double P = 0.2;
  bool present = true;

  std::string Text() const {
    if (!present) return "";
    std::ostringstream s;
    s << "[infiltration_model]\n" << flag << " ignoranzparameter\n";
    if (flag != 0)
      s << interval << " Intervall\n" << infex << " INFEX grid\n" << infexCode << " write code\n" << stat
        << " statistics\n" << marker << " marker grid\n" << markerCode << " write code\n" << P << " P\n";
    return s.str();
  }
};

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
  std::vector<SoilTableEntry> soil;
  SubmodelSettings s;
  SoilSection soilSection;
  InfiltrationSection infiltrationSection;
  std::string extraSections;  // appended to the control file ([lake_model] and the like)
  double** zones;
  double** subbasins;

  // All cells in subbasin 1, every set-up grid the models need registered with plain values.
  Basin(long rows, long cols) : nrows(rows), ncols(cols), extents(size_t(rows) + 1, RowExtent{1, int32_t(cols)}) {
    zones = Add("zonegrid", 1);
    Add("[elevation_model]", 1000);
    subbasins = Add("zonegrid_soilmodel", 1);
    Add("hydraulic_conductivity", 1e-6);  // m/s
    Add("topographic_faktor", 6);
    Add("soil_storage", 0.5);
    Add("available_soil_moisture", 100);
    Add("root_depth1", 1);
    Add("soil_types", 1);
    Add("fillable_porosity", 0.1);
    Add("precipitation", 0);
    soil.resize(3);
    soil[0].code = 2;
    for (int i = 1; i <= 2; ++i) {
      soil[size_t(i)].code = i;
      soil[size_t(i)].FCap = 25;
      soil[size_t(i)].mSB = 35;
      soil[size_t(i)].storageFraction = 0.1;
      soil[size_t(i)].suction = 300;
    }
    soil[2].storageFraction = 0.05;
    soil[2].suction = 150;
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
    s.reportInterval = 0;
    s.soilTable = soil.data();
    s.endYear = 2020;
    s.endMonth = 1;
    s.endDay = 1;
    s.endHour = 24;
    s.inputDirectory = s.outputDirectory = dir.path() + "/";
  }
  ~Basin() {
    for (double** g : grids) mem.FreeMatrix(g, 1, nrows, 1, ncols);
  }

  // Writes the control file from the sections and points the settings at it.
  void Control() {
    testutil::WriteFile(dir.file("c.ctl"), soilSection.Text() + infiltrationSection.Text() + extraSections);
    s.controlFile = dir.file("c.ctl");
  }

  int NextFree() const {
    int i = 1;
    while (!registry[size_t(i)].gridName.empty()) ++i;
    return i;
  }
  // Registers a grid of all rows filled with `value` at the next free entry.
  double** Add(const char* name, double value) {
    double** g = mem.matrix(1, nrows, 1, ncols, nrows);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 0; c <= ncols; ++c) g[r][c] = value;
    grids.push_back(g);
    const int i = NextFree();
    registry[size_t(i)].fileName = name;
    registry[size_t(i)].gridName = name;
    registry[size_t(i)].grid = g;
    registry[size_t(i)].firstRow = 1;
    registry[size_t(i)].lastRow = nrows;
    return g;
  }
  int Index(const char* name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].gridName == name) return i;
    return 0;
  }
  double** Grid(const char* name) const {
    const int i = Index(name);
    return i ? registry[size_t(i)].grid : nullptr;
  }
  void Fill(const char* name, double value) {
    double** g = Grid(name);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = value;
  }
  // Sets a grid row by row from a table of values (rows × cols).
  void Set(const char* name, const std::vector<std::vector<double>>& values) {
    double** g = Grid(name);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = values[size_t(r - 1)][size_t(c - 1)];
  }
  // Subbasin codes of the soil model (the set-up's zone grid keeps its one zone).
  void Subbasins(const std::vector<std::vector<double>>& codes) { Set("zonegrid_soilmodel", codes); }
  // The latest values of a statistics table, by its registry name.
  const double* Latest(const std::string& table) const {
    for (const StatRegistryEntry& e : statRegistry)
      if (e.name && table == e.name) return e.latest;
    return nullptr;
  }
  std::string Console() const { return console.str(); }
  // Whether the console shows the entry text; the console leaves out the level prefix of an entry.
  bool Logged(std::string piece) const {
    for (const char* prefix : {"FATAL: ", "ERROR: ", "WARNING: ", "INFO: "})
      if (piece.rfind(prefix, 0) == 0) piece.erase(0, std::string(prefix).size());
    return console.str().find(piece) != std::string::npos;
  }
};

// Constructs the soil model (as its infiltration model, the way the application does); a construction
// error stays in `error`, a code thrown by the base part in `thrown`.
struct Model {
  int error = -1;
  int thrown = 0;
  std::unique_ptr<infiltrationsmodellklasse> m;
  explicit Model(Basin& b, bool writeControl = true) {
    if (writeControl) b.Control();
    try {
      m = std::make_unique<infiltrationsmodellklasse>(error, b.s);
    } catch (int code) {
      thrown = code;
    }
  }
  int Code() const { return thrown ? thrown : error; }
  infiltrationsmodellklasse* operator->() { return m.get(); }
};

inline bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace topmodeltest
