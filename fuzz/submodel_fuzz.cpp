// The sections of the sub-models, each built in the example basin: the first byte of an input chooses the
// section, the rest is its text behind the heading, placed into the example's compiled control file. The
// sub-model is constructed in the settings the application gives its own (with the tracers of the example
// where the application sets them up), then deleted. [soil_model] and [infiltration_model] are the soil
// model of tavreltkz, built in the world of basin_tkz.ctl; every other section is built in basin.ctl's.
#include <vector>

#include "driver/modapuzr.h"
#include "exampleworld.h"
#include "lateral/gwflow.h"
#include "lateral/surfrout.h"
#include "meteo/meteoint.h"
#include "meteo/precicor.h"
#include "snow/snowmod.h"
#include "surface/etpetr.h"
#include "surface/expokorr.h"
#include "surface/interzep.h"
#include "surface/irrigate.h"
#include "topmodel/app/modappli.h"
#include "topmodel/infilt.h"
#include "unsatzone/unsatzon.h"

namespace {

using fuzz::ExampleWorld;

// The base set-up of the tracers of the example, as the application gives it to the model.
template <class Model>
int WithTracers(Model& m, ExampleWorld& w, const SubmodelSettings& s) {
  int error = 0;
  m.InitTracers(error, w.App().tracerCount, w.App().tracerTable, s.statRegistry, s.statRegistrySize);
  return error;
}

// The soil columns' settings: the irrigation table too.
SubmodelSettings SoilSettings(ExampleWorld& w, SubmodelSettings s) {
  s.irrigationTable = w.App().settings.irrigationTable;
  return s;
}

// Irrigation and groundwater work on the subbasins of the soil columns.
SubmodelSettings SubbasinSettings(ExampleWorld& w, const SubmodelSettings& s) {
  SubmodelSettings t = SoilSettings(w, s);
  const unsatzonmodellklasse& soil = *w.RzoApp().unsatzone;
  t.zoneCodeMap = soil.zoneCodeMap;
  t.zoneTable = soil.zoneTable;
  t.zoneCount = soil.zoneCount;
  t.largestZoneCode = soil.largestZoneCode;
  return t;
}

// Constructs a model whose constructor reports in its first argument, sets up its tracers when asked, and
// deletes it; the code of the first failure is returned.
template <class Model, bool kTracers, class... Args>
int Build(ExampleWorld& w, const SubmodelSettings& s, Args&&... args) {
  int error = 0;
  Model m(error, s, std::forward<Args>(args)...);
  if (error != 0) return error;
  if constexpr (kTracers)
    if ((error = WithTracers(m, w, s)) != 0) return error;
  m.DeleteModule();
  return 0;
}

struct Section {
  const char* name;
  bool tkz;            // built in the world of tavreltkz
  const char* until;   // the input's text ends before this line instead of the next heading
  int (*build)(ExampleWorld& w, const SubmodelSettings& s);
};

const Section kSections[] = {
    {"snow_model", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) { return Build<schneemodellklasse, true>(w, s, "snow_model"); }},
    {"interception_model", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<interzeptionsmodellklasse, true>(w, s, "interception_model");
     }},
    {"evapotranspiration", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<verdunstungsmodellklasse, false>(w, s, "evapotranspiration");
     }},
    {"radiation_correction", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<expokorrklasse, false>(w, s, "radiation_correction");
     }},
    {"precipitation_correction", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       std::vector<meteointerpol*> inputs;
       for (auto& in : w.App().inputs) inputs.push_back(in.get());
       return Build<precicorrclass, false>(w, s, inputs.data(), int(inputs.size()), w.App().setup->regionCount);
     }},
    {"unsatzon_model", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<unsatzonmodellklasse, true>(w, SoilSettings(w, s), "unsatzon_model");
     }},
    {"heat_transfer", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<unsatzonmodellklasse, true>(w, SoilSettings(w, s), "unsatzon_model");
     }},
    {"SurfaceRoutingModel", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<surfaceroutingclass, true>(w, s, "SurfaceRoutingModel", w.App().substeps);
     }},
    {"groundwater_flow", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<gwflowclass, true>(w, SubbasinSettings(w, s), "groundwater_flow");
     }},
    {"irrigation", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<irrigationclass, true>(w, SubbasinSettings(w, s), "irrigation");
     }},
    {"temperature", false, "",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       int index = 1;
       while (index < kRegistryFull && !w.App().registry[size_t(index)].gridName.empty()) ++index;
       int error = 0;
       meteointerpol m(s, "temperature", index, error);
       if (error == 0) m.DeleteModule();
       return error;
     }},
    {"soil_model", true, "[routing_model]",
     [](ExampleWorld& w, const SubmodelSettings& s) {
       return Build<infiltrationsmodellklasse, true>(w, s, "infiltration_model");
     }},
};
constexpr size_t kSectionCount = sizeof kSections / sizeof kSections[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || fuzz::NamesPathOutside(data + 1, size - 1)) return 0;
  const Section& section = kSections[data[0] % kSectionCount];
  ExampleWorld& world = section.tkz ? ExampleWorld::Tkz() : ExampleWorld::Rzo();
  fuzz::InWorld in(world, true);  // the soil columns prepare grids of the set-up (flow times, conductivity)
  const std::string control = world.ControlWith(section.name, data + 1, size - 1, section.until);
  const SubmodelSettings s = world.Settings(in.log.get(), control);
  fuzz::Attempt(in.log, [&] { return section.build(world, s); });
  return 0;
}
