// A basin of three subbasins (codes 1, 2, 3 on a 1 x 3 grid) for the routing model, with the runoff
// arrays that the soil model would lend built in the test.
#pragma once

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "routing/abfluss.h"
#include "testutil.h"

namespace routingtest {

// Relative areas of the subbasins and the basin's area in km².
inline constexpr double kRel[4] = {30.0, 0.2, 0.3, 0.5};

inline std::string Control(const std::string& routing, int outputUnit = 0) {
  return "[output_interval]\n24 report interval\n1 warnings\n" + std::to_string(outputUnit) +
         " unit of routed discharge\n0 min_to_int_end\n\n[routing_model]\n" + routing + "\n# end\n";
}

// The settings lines of [routing_model] before the descriptions.
inline std::string Head(const std::string& limits = "0.1 1000 20 1", const std::string& observed = "none.txt",
                        const std::string& columns = "0", int flow = 1) {
  return std::to_string(flow) + " flow control\n60 time interval\n" + limits +
         " qmin qmax intervals subintervals\nrouted.txt 2001\n" + observed + "\n" + columns + "\n0 R-square offset\n";
}

// m³/s of a depth in mm per hour step over `area` km² (as the soil columns book what they took).
inline double Cms(double mm, double area) { return mm * area / (0.06 * 60.0); }

// One channel line: storage constants (h), widths, depth, roughness, slope, length (m), area (km²).
inline std::string Channel(double km, double kf, double length, double area, double depth = 50) {
  std::ostringstream s;
  s << "(kh = " << km << ", kv = " << kf << ", Bh = 10, Bv = 50, Th = " << depth << ", Mh = 30, Mv = 20, I = 0.001, L = "
    << length << ", AE = " << area << ")";
  return s.str();
}

struct Basin {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd{dir.path()};
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> statRegistry = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  memory_handling mem;
  double** zones = nullptr;
  std::vector<RowExtent> extents = std::vector<RowExtent>(2, RowExtent{1, 3});
  std::vector<int32_t> codeMap = std::vector<int32_t>(kZoneMapSize, 0);
  std::vector<ZoneRecord> zoneTable;
  SubmodelSettings s;
  RoutingMatrix qg;
  int error = -1;
  std::unique_ptr<abflussmodellklasse> model;

  explicit Basin(int tracers = 0) {
    zones = mem.matrix(1, 1, 1, 3, 1);
    for (int c = 1; c <= 3; ++c) zones[1][c] = c;
    registry[1].fileName = "zones.grd";
    registry[1].gridName = "zonegrid_soilmodel";
    registry[1].grid = zones;
    for (int c = 1; c <= 3; ++c) codeMap[c] = c;
    zoneTable = {{3, 3, 0, kRel[0], 0}, {1, 1, 1, kRel[1], 0}, {1, 1, 2, kRel[2], 0}, {1, 1, 3, kRel[3], 0}};
    s.log = &log;
    s.statRegistry = statRegistry.data();
    s.controlFile = dir.file("c.$$$");
    s.registry = registry.data();
    s.zoneCodeMap = codeMap.data();
    s.zoneTable = zoneTable.data();
    s.rowExtents = extents.data();
    s.zoneCount = 3;
    s.largestZoneCode = 3;
    s.ncols = 3;
    s.nrows = 1;
    s.firstRowOfProcess = 1;
    s.lastRowOfProcess = 1;
    s.cellsize = 1000;
    s.reportInterval = 1;
    s.startYear = 2001;
    s.startMonth = 3;
    s.startDay = 1;
    s.startHour = 1;
    s.outputDirectory = dir.path() + "/";
    qg.Assign(size_t(tracers) + 1, 4);
  }
  ~Basin() {
    if (model) model->DeleteModule();
    model.reset();
    mem.FreeMatrix(zones, 1, 1, 1, 3);
  }

  // Constructs the routing model from the control text; the code comes back in `error`.
  abflussmodellklasse& Build(const std::string& control, int readMode = 0, int tracerCount = 0,
                             tracer_info_table* table = nullptr) {
    testutil::WriteFile(dir.file("c.$$$"), control);
    model = std::make_unique<abflussmodellklasse>(error, s, "routing_model", readMode, tracerCount, table);
    return *model;
  }
  // Construction, the wiring of the application and the network set-up.
  abflussmodellklasse& Start(const std::string& control, int tracerCount = 0, tracer_info_table* table = nullptr) {
    Build(control, 0, tracerCount, table);
    if (error == 0 && model->GetFlowControlParameter() > 0) {
      model->SetQg(qg.get());
      model->InitLakeModel(false);
      model->InitNetwork();
      model->SetInitFlag(1);
    }
    return *model;
  }
  void Runoff(double q1, double q2, double q3) {
    qg.rows[0][1] = q1;
    qg.rows[0][2] = q2;
    qg.rows[0][3] = q3;
  }
  std::string Console() const { return console.str(); }
};

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runoff (mm) of step t: a flood every third step, little between.
inline double RunoffAt(int t) { return t % 3 == 0 ? 2.0 : 0.02 + 0.01 * std::sin(t * 0.7); }

}  // namespace routingtest
