// [SiltingUpModel] in the example basin: the input is the section's text behind its heading, the block of
// "SiltingUpExpressions" included. Silting-up is constructed as the application builds it (its input grid,
// the example's nitrate tracer), computes one step, which evaluates the formulas for every cell, and is
// deleted.
#include "driver/modapuzr.h"
#include "exampleworld.h"
#include "lateral/siltingup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::NamesPathOutside(data, size)) return 0;
  fuzz::ExampleWorld& world = fuzz::ExampleWorld::Rzo();
  fuzz::InWorld in(world, true);  // the step may write into grids of the set-up (the surface storage)
  const SubmodelSettings s = world.Settings(in.log.get(), world.ControlWith("SiltingUpModel", data, size));
  ModellApplication& app = world.RzoApp();
  fuzz::Attempt(in.log, [&] {
    int error = 0;
    siltingupclass m(error, s, "SiltingUpModel");
    if (error != 0) return error;
    m.SelectInputGrid(app.interceptionFirst);
    m.InitTracers(error, app.tracerCount, app.tracerTable, s.statRegistry, s.statRegistrySize);
    if (error != 0) return error;
    m.SetInitFlag(1);
    m.RunStep(0, 1, 6, 2005);
    m.DeleteModule();
    return 0;
  });
  return 0;
}
