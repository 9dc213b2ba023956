// The blocks of routing in a state file: "[routing_model]" (the channel registers, storages and river
// records of every description, the reservoirs, irrigation's limits and the debts of the subbasins) and
// "[SurfaceRoutingModel]". The input is read as the state file by
//  - a routing network built once in the example basin of tavrelrzo, with every kind of element (a channel
//    joining at the end and one at the start, constant, external and internal inflows, an internal and a
//    file abstraction, a reservoir) and the example's nitrate tracer, so that its block has every part;
//  - the example's overland flow in that basin;
//  - the example's routing in the basin of tavreltkz (one channel, no tracers).
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "exampleworld.h"
#include "framework/runfiles.h"
#include "routingworld.h"
#include "testutil.h"
#include "topmodel/app/modappli.h"

namespace {

using fuzz::ExampleWorld;

constexpr const char* kChannel =
    "kh = 0.5, kv = 1, Bh = 4, Bv = 40, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 800, AE = 0.5)";

std::string Network() {
  return std::string("1 flow control\n60 time interval\n") +
         "0.1 1000 20 2   qmin qmax (l/s/km2), table intervals, sub-intervals per step\n"
         "routed.sta 2001\nnone.txt\n0\n0\n"
         "TG 1 (AE = 1.66, AF = 1)\n"
         "   ZL 2 (mode = constant Q = 0.01, " + kChannel + "\n"
         "   AL 1 (mode = intern Qmin = 0.001 f = 0.2 Qmax = 0.01 m3/s)\n"
         "TG 2 (AE = 3.32, AF = 1)\n"
         "   SUMTRIB 1 (" + kChannel + "\n"
         "   ZL 1 (mode = intern " + kChannel + "\n"
         "   ZL 3 (mode = extern file = series.txt line = 3, col = 5, " + kChannel + "\n"
         "   AL 2 (mode = from_file input_file = series.txt column = 6 output = al2.txt)\n"
         "   SP 1 (file = reservoir1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)\n"
         "\n[abstraction_rule_reservoir_1]\n3\n0 0\n5000 0.01\n100000 0.5\n\n";
}

// The network, built at the first input; its own log lives as long as the process.
abflussmodellklasse& BuiltNetwork(ExampleWorld& world) {
  static abflussmodellklasse* network = nullptr;
  if (network) return *network;
  static std::ostream none(nullptr);
  static DiagnosticsLog log(fuzz::Path("network.xml"), DiagnosticsLog::WARNING, &none);
  fuzz::InWorld in(world);
  ModellApplication& app = world.RzoApp();
  fuzz::RoutingArrays arrays(app);
  fuzz::WriteSeries(world.Dir() + "/series.txt");
  const std::string text = Network();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int error = 0;
  const std::string control = world.ControlWith("routing_model", bytes, text.size(), "[special_output]");
  // The example's run was accepted with the files it claimed, which are not this network's (its tables of
  // channels and abstractions): the network is set up as a run of its own that is never accepted, so its
  // outputs are held and nothing of it is written into the example.
  static RunFiles ownRun(&log);
  RunFiles* const exampleRun = RunFiles::Current();
  ownRun.MakeCurrent();
  network = new abflussmodellklasse(error, fuzz::RoutingSettings(world, &log, control), "routing_model", 0,
                                    app.tracerCount, app.tracerTable);
  if (exampleRun) exampleRun->MakeCurrent();
  if (error != 0) {
    std::fprintf(stderr, "the routing network cannot be built: code %d\n", error);
    std::abort();
  }
  fuzz::WireRouting(*network, app);
  return *network;
}

// Reads the input with the routing model and its descriptions writing to the input's log.
void ReadRouting(abflussmodellklasse& m, const fuzz::Log& log, DiagnosticsLog* to) {
  std::vector<std::unique_ptr<fuzz::LogOf>> logs;
  logs.push_back(std::make_unique<fuzz::LogOf>(m, to));
  for (int32_t k = 1; k <= m.DescriptionCount(); ++k)
    logs.push_back(std::make_unique<fuzz::LogOf>(*m.Description(k), to));
  fuzz::Attempt(log, [&] {
    m.ReadStorageFile("routing.ftz", 1);
    return 0;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    ExampleWorld& world = ExampleWorld::Rzo();
    abflussmodellklasse& network = BuiltNetwork(world);
    fuzz::InWorld in(world);
    testutil::WriteFile(world.Dir() + "/grids/routing.ftz", input);
    ReadRouting(network, in.log, in.log.get());
    surfaceroutingclass& overland = *world.RzoApp().surfaceRouting;
    fuzz::LogOf logOf(overland, in.log.get());
    fuzz::Attempt(in.log, [&] {
      overland.ReadStorageFile("routing.ftz", 1);
      return 0;
    });
  }
  ExampleWorld& world = ExampleWorld::Tkz();
  fuzz::InWorld in(world);
  testutil::WriteFile(world.Dir() + "/grids/routing.ftz", input);
  ReadRouting(*world.TkzApp().routing, in.log, in.log.get());
  return 0;
}
