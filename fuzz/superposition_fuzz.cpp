// [RegionalSuperposition] in the example basin: the input is the section's text behind its heading (flow
// control, time interval, "NumberOfEntities" and the entity blocks). The superposition is constructed on
// the example's regions, blends one step from the grids of the example's inputs, writes its outputs and is
// deleted.
#include "driver/common/appcore.h"
#include "exampleworld.h"
#include "meteo/superpos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::NamesPathOutside(data, size)) return 0;
  fuzz::ExampleWorld& world = fuzz::ExampleWorld::Rzo();
  fuzz::InWorld in(world);
  const SubmodelSettings s = world.Settings(in.log.get(), world.ControlWith("RegionalSuperposition", data, size));
  const defaultini& setup = *world.App().setup;
  const RegionRanking regions{setup.regionCount, setup.largestRegionCode,
                              setup.regionCodeMap.empty() ? nullptr : setup.regionCodeMap.data()};
  fuzz::Attempt(in.log, [&] {
    RegionalSuperposition m(s, regions);
    m.RunStep(0, 1, 6, 2005);
    m.WriteOutput();
    m.DeleteModule();
    return 0;
  });
  return 0;
}
