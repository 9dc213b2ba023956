// The routing model in the example basin of tavrelrzo, wired as the application wires its own: the runoff
// it routes, lakes, the network's initial passes, irrigation's records and the soil columns' river
// exchange table, and the state file named by the soil columns.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "exampleworld.h"
#include "lateral/surfrout.h"
#include "routing/abfluss.h"
#include "surface/irrigate.h"
#include "unsatzone/unsatzon.h"

namespace fuzz {

// The settings of routing: the subbasins of the soil columns, dated from the start of the run.
inline SubmodelSettings RoutingSettings(ExampleWorld& world, DiagnosticsLog* log, const std::string& control) {
  SubmodelSettings s = world.Settings(log, control);
  const unsatzonmodellklasse& soil = *world.RzoApp().unsatzone;
  s.irrigationTable = world.App().settings.irrigationTable;
  s.zoneCodeMap = soil.zoneCodeMap;
  s.zoneTable = soil.zoneTable;
  s.zoneCount = soil.zoneCount;
  s.largestZoneCode = soil.largestZoneCode;
  s.endHour = s.startHour;
  s.endDay = s.startDay;
  s.endMonth = s.startMonth;
  s.endYear = s.startYear;
  // A network built here runs beside the example's own routing, whose tables hold their files in the
  // application's registry: its tables enter a registry of their own, as those of another run would.
  static std::vector<StatRegistryEntry> ownRun(kStatRegistryCapacity);
  s.statRegistry = ownRun.data();
  return s;
}

// What follows the construction in the application (the state file is read only in read mode 1).
inline void WireRouting(abflussmodellklasse& m, ModellApplication& app) {
  if (m.GetFlowControlParameter() != 0)
    m.SetQg(IsActive(app.surfaceRouting.get()) ? app.surfaceRouting->GetQg() : app.unsatzone->GetQg());
  m.InitLakeModel(app.interceptionFirst);
  if (m.GetFlowControlParameter() == 0) return;
  m.InitNetwork();
  m.SetIrrigationRecords(app.irrigation->GetIrrigationRecords());
  m.SetRiverExchangeTable(app.unsatzone->GetRiverExchangeTable());
  m.ReadStorageFile(app.unsatzone->GetStorageFileName(), app.unsatzone->stateFileReadMode);
  m.SetInitFlag(1);
}

// The tables of the world that routing writes into (the river exchange table, irrigation's records), set
// back at the end of the scope.
class RoutingArrays {
public:
  explicit RoutingArrays(ModellApplication& app)
      : river_(app.unsatzone->GetRiverExchangeTable()), irrigation_(app.irrigation->GetIrrigationRecords()),
        n_(size_t(app.unsatzone->zoneCount) + 1) {
    if (river_) riverCopy_.assign(river_, river_ + n_);
    if (irrigation_) irrigationCopy_.assign(irrigation_, irrigation_ + n_);
  }
  ~RoutingArrays() {
    if (river_) std::copy(riverCopy_.begin(), riverCopy_.end(), river_);
    if (irrigation_) std::copy(irrigationCopy_.begin(), irrigationCopy_.end(), irrigation_);
  }
  RoutingArrays(const RoutingArrays&) = delete;
  RoutingArrays& operator=(const RoutingArrays&) = delete;

private:
  RiverExchangeRecord* river_;
  IrrigationRecord* irrigation_;
  size_t n_;
  std::vector<RiverExchangeRecord> riverCopy_;
  std::vector<IrrigationRecord> irrigationCopy_;
};

// Hourly values over the example's period (1 June 2005 0 h to 5 June 2005 23 h) behind a title and a
// column line: the file an input's inflows, abstractions and observed discharge may name ("series.txt",
// "observed.txt" in the basin's directory), written for each input since the world keeps no file an input
// did not find there.
inline void WriteSeries(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "hourly series of the example\nYY MM DD HH Q1 Q2 Q3\n");
  for (int day = 1; day <= 5; ++day)
    for (int hour = 0; hour < 24; ++hour)
      std::fprintf(f, "2005 6 %d %d %.3f %.3f %.3f\n", day, hour, 0.01 * (hour + 1), 0.5 + 0.01 * day, 0.002 * hour);
  std::fclose(f);
}

}  // namespace fuzz
