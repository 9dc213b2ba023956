// [routing_model] in the example basin of tavrelrzo: the input is the section's text behind its heading up
// to [special_output] (the settings, the routing descriptions and the rule tables of reservoirs and
// abstractions behind them). The routing model is constructed and wired as the application wires it,
// routes three steps and is deleted, which writes its state file. An input's descriptions may name the
// series "series.txt" (and "observed.txt"): hourly values in columns 5 to 7 over the example's period.
#include <algorithm>

#include "routingworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::NamesPathOutside(data, size)) return 0;
  fuzz::ExampleWorld& world = fuzz::ExampleWorld::Rzo();
  fuzz::InWorld in(world);
  ModellApplication& app = world.RzoApp();
  fuzz::RoutingArrays arrays(app);
  fuzz::WriteSeries(world.Dir() + "/series.txt");
  fuzz::WriteSeries(world.Dir() + "/observed.txt");
  const SubmodelSettings s =
      fuzz::RoutingSettings(world, in.log.get(), world.ControlWith("routing_model", data, size, "[special_output]"));
  fuzz::Attempt(in.log, [&] {
    int error = 0;
    abflussmodellklasse m(error, s, "routing_model", app.unsatzone->stateFileReadMode, app.tracerCount,
                          app.tracerTable);
    if (error != 0) return error;
    fuzz::WireRouting(m, app);
    if (m.GetFlowControlParameter() != 0)
      for (long hour = 0; hour < 3; ++hour) m.RunStep(hour, 1, 6, 2005);
    m.DeleteModule();
    return 0;
  });
  return 0;
}
