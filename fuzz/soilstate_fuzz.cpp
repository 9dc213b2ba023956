// The blocks of the soil models in a state file: "[unsatzon_model]" of the soil columns of tavrelrzo (the
// parameters of every subbasin it ran with, the travel-time queues and storage outflows of every subbasin
// and tracer) and "[soil_model]" of the TOPMODEL-type soil model of tavreltkz (the parameters, the queues
// of the direct flow and its storage). The input is read as the state file by the soil model of the
// example basin of each program.
#include <string>

#include "driver/modapuzr.h"
#include "exampleworld.h"
#include "testutil.h"
#include "topmodel/app/modappli.h"
#include "topmodel/infilt.h"
#include "unsatzone/unsatzon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    fuzz::ExampleWorld& world = fuzz::ExampleWorld::Rzo();
    fuzz::InWorld in(world);
    unsatzonmodellklasse& soil = *world.RzoApp().unsatzone;
    testutil::WriteFile(world.Dir() + "/grids/" + soil.GetStorageFileName(), input);
    fuzz::LogOf logOf(soil, in.log.get());
    fuzz::Attempt(in.log, [&] {
      soil.ReadStorageFile();
      return 0;
    });
  }
  fuzz::ExampleWorld& world = fuzz::ExampleWorld::Tkz();
  fuzz::InWorld in(world);
  infiltrationsmodellklasse& soil = *world.TkzApp().soil;
  testutil::WriteFile(world.Dir() + "/grids/" + soil.GetStorageFileName(), input);
  fuzz::LogOf logOf(soil, in.log.get());
  fuzz::Attempt(in.log, [&] {
    soil.ReadStorageFile();
    return 0;
  });
  return 0;
}
